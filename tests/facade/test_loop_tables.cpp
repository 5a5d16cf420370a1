// Every device answers its loop-index table by the table's one rule: the
// loop indexes of a sequence index below the frame count, none past it; the
// sequence index of coordinates that are a row, none (the out-parameter left
// alone) for any others. A table without rows, which only a set of no frames
// has, names no frame: no indexes for any sequence index, no sequence index
// for any coordinates.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsonset/SetFixture.h"
#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "support/TovTiffFixture.h"
#include "tov/jsonset/JsonFileDevice.h"
#include "tov/qx5/Qx5FileDevice.h"
#include "tov/tiff/TifFileDevice.h"

namespace {

using nlohmann::json;
using Tov::IoDevice;
using Tov::IoImageFileDevice;
using Rows = std::vector<std::vector<unsigned>>;

// The example's records with `timePoints` time points of `zPlanes` Z planes;
// no loops at all when `timePoints` is 0.
json records(unsigned timePoints, unsigned zPlanes) {
    TovTest::Qx5Example example;
    example.timePoints = timePoints == 0 ? 1 : timePoints;
    example.zPlanes = zPlanes;
    json raw = example.rawMetadata();
    if (timePoints == 0) raw["Experiment_dic"]["uLoopPars_dic"]["uiCount_u32"] = 0;
    return raw;
}

std::unique_ptr<IoImageFileDevice> opened(std::unique_ptr<IoImageFileDevice> device) {
    if (!device->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr))
        throw std::runtime_error("device does not open");
    return device;
}

std::unique_ptr<IoImageFileDevice> qx5(unsigned timePoints, unsigned zPlanes) {
    const std::vector<char> image = TovTest::qx5Image(records(timePoints, zPlanes), {});
    return opened(std::make_unique<Tov::Qx5FileDevice>(image.size(), image.data()));
}

// One page per frame, each with the private tags of the records; without
// loops a plain one-page TIFF.
std::unique_ptr<IoImageFileDevice> tiff(unsigned timePoints, unsigned zPlanes) {
    std::vector<TovTest::Page> pages(timePoints == 0 ? 1 : timePoints * zPlanes);
    if (timePoints != 0) {
        TovTest::RecordTags tags;
        tags.records = records(timePoints, zPlanes);
        tags.records.erase("Attributes_dic");
        for (TovTest::Page& page : pages) page.tags = tags.tags();
    }
    const TovTest::Bytes image = TovTest::tiffImage(pages);
    return opened(std::make_unique<Tov::TifFileDevice>(image.size(), image.data()));
}

// A set's loops are its experiment's; a set of no frames has a time loop of
// none by default.
std::unique_ptr<IoImageFileDevice> set(const TovTest::TempDir& dir, unsigned timePoints, unsigned zPlanes) {
    json document = {{"attributes", TovTest::setAttributes(static_cast<int>(timePoints * zPlanes), 1)}};
    if (timePoints != 0)
        document["experiment"] = {{{"type", "TimeLoop"}, {"count", timePoints}},
                                  {{"type", "ZStackLoop"}, {"count", zPlanes}}};
    const std::string path = dir.file("set" + std::to_string(timePoints) + ".json");
    TovTest::writeText(path, document.dump());
    return opened(std::make_unique<Tov::JsonFileDevice>(path));
}

void expectTable(IoImageFileDevice& device, const Rows& rows, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(device.sequenceCount(), rows.size());
    EXPECT_EQ(device.allLoopIndexes(), rows);
    for (unsigned seq = 0; seq < rows.size(); ++seq) {
        EXPECT_EQ(device.loopIndexes(seq), rows[seq]) << seq;
        unsigned found = 99;
        EXPECT_TRUE(device.sequenceIndex(rows[seq], &found)) << seq;
        EXPECT_EQ(found, seq);
        EXPECT_TRUE(device.sequenceIndex(rows[seq], nullptr)) << seq;
    }
    for (const unsigned past : {static_cast<unsigned>(rows.size()), 0xFFFFFFFFu})
        EXPECT_EQ(device.loopIndexes(past), std::vector<unsigned>()) << past;
    for (const std::vector<unsigned>& coords :
         Rows{{}, {0}, {2}, {0, 0}, {1, 2}, {2, 0}, {0, 3}, {0, 0, 0}}) {
        bool isRow = false;
        for (const std::vector<unsigned>& row : rows) isRow = isRow || row == coords;
        if (isRow) continue;
        unsigned untouched = 77;
        EXPECT_FALSE(device.sequenceIndex(coords, &untouched)) << coords.size();
        EXPECT_EQ(untouched, 77u);
    }
}

TEST(LoopTables, EveryDeviceAnswersByTheOneRule) {
    TovTest::TempDir dir;
    const Rows timeAndZ = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}};
    expectTable(*qx5(2, 3), timeAndZ, "Qx5, 2 x 3");
    expectTable(*tiff(2, 3), timeAndZ, "TIFF, 2 x 3");
    expectTable(*set(dir, 2, 3), timeAndZ, "set, 2 x 3");
    // Without loops: one frame with no indexes.
    expectTable(*qx5(0, 1), Rows{{}}, "Qx5 without loops");
    expectTable(*tiff(0, 1), Rows{{}}, "TIFF without loops");
    // No frames at all: a table without rows.
    expectTable(*set(dir, 0, 0), Rows{}, "set of no frames");
}

}  // namespace
