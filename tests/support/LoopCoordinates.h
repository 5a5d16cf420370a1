#pragma once
// Checks shared by the devices' tests of a file whose two loops of 4096 give
// 2^24 frames: the count, rows at both ends and inside, no row past the end,
// and coordinates that name no frame, all answered from the loop counts.

#include <vector>

#include <gtest/gtest.h>

#include "tov/core/IoImageFileDevice.h"

namespace TovTest {

inline void expectCoordinatesOf4096By4096(Tov::IoImageFileDevice& device) {
    EXPECT_EQ(device.sequenceCount(), 4096u * 4096u);
    struct Row {
        unsigned seq;
        std::vector<unsigned> coords;
    };
    for (const Row& row : {Row{0, {0, 0}}, Row{4097, {1, 1}}, Row{4096u * 4096u - 1, {4095, 4095}}}) {
        EXPECT_EQ(device.loopIndexes(row.seq), row.coords) << row.seq;
        unsigned seq = 0;
        EXPECT_TRUE(device.sequenceIndex(row.coords, &seq));
        EXPECT_EQ(seq, row.seq);
    }
    // Past the last frame: no coordinates.
    EXPECT_TRUE(device.loopIndexes(4096u * 4096u).empty());
    for (const std::vector<unsigned>& coords :
         std::vector<std::vector<unsigned>>{{4096, 0}, {0, 4096}, {1}, {1, 1, 0}})
        EXPECT_FALSE(device.sequenceIndex(coords, nullptr)) << coords.size();
}

}  // namespace TovTest
