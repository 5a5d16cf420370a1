// Regression: Tov_FileGetImageData sized an empty picture from the frame's
// significant bits, so a frame with 8 bits used in 16-bit storage got rows of
// half its stride and the read failed with TOV_ERR_FAIL. The picture holds
// the stored samples and names the stored bits whenever the significant ones
// fall in a smaller size class.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "tov/api/Tov.h"

namespace {

using TovTest::Qx5Example;

struct PictureCase {
    const char* name;
    unsigned bitsSignificant;
    unsigned channels;
    bool lossless;
    unsigned pictureBits;  // what the picture names
};

void PrintTo(const PictureCase& c, std::ostream* os) {
    *os << c.name;
}

class PictureOfStoredBits : public ::testing::TestWithParam<PictureCase> {};

TEST_P(PictureOfStoredBits, HoldsTheStoredRowsOfEveryFrame) {
    const PictureCase& param = GetParam();
    TovTest::TempDir dir;
    Qx5Example e;
    e.timePoints = 1;
    e.zPlanes = 2;
    e.width = 7;  // odd, so 16-bit rows are padded
    e.height = 3;
    e.channels = param.channels;
    e.bitsInMemory = 16;
    e.bitsSignificant = param.bitsSignificant;
    e.lossless = param.lossless;
    const std::string path = dir.file("picture.qx5");
    TovTest::writeExampleQx5(path, e);
    const std::unique_ptr<void, void (*)(void*)> handle(Tov_FileOpenForReadUtf8(path.c_str()), Tov_FileClose);
    ASSERT_NE(handle, nullptr);

    const std::vector<TovTest::Frame> stored = e.frames();
    TovPicture picture{};
    for (unsigned seq = 0; seq < e.sequenceCount(); ++seq) {
        ASSERT_EQ(Tov_FileGetImageData(handle.get(), seq, &picture), TOV_OK) << "seq " << seq;
        EXPECT_EQ(picture.bitsPerComponent, param.pictureBits);
        EXPECT_EQ(picture.components, param.channels);
        ASSERT_EQ(picture.widthBytes, e.rowSize());
        ASSERT_EQ(picture.size, stored[seq].size());
        EXPECT_EQ(std::memcmp(picture.buffer, stored[seq].data(), picture.size), 0) << "seq " << seq;
    }
    Tov_DestroyPicture(&picture);
}

INSTANTIATE_TEST_SUITE_P(SixteenBitStorage, PictureOfStoredBits,
                         ::testing::Values(PictureCase{"used8_oneChannel_raw", 8, 1, false, 16},
                                           PictureCase{"used8_threeChannels_lossless", 8, 3, true, 16},
                                           PictureCase{"used12_oneChannel_lossless", 12, 1, true, 12},
                                           PictureCase{"used12_threeChannels_raw", 12, 3, false, 12},
                                           PictureCase{"used16_oneChannel_raw", 16, 1, false, 16},
                                           PictureCase{"used16_threeChannels_lossless", 16, 3, true, 16}),
                         [](const ::testing::TestParamInfo<PictureCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
