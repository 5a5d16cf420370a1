// What a small set document that claims millions of frames or tens of
// thousands of components costs: the answers stay in proportion to what the
// document holds, and the coordinates stay exact.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "jsonset/SetFixture.h"
#include "support/LoopCoordinates.h"
#include "support/PeakMemory.h"
#include "support/TempDir.h"
#include "tov/core/IoImageFileRecords.h"
#include "tov/core/StringConversions.h"
#include "tov/jsonset/JsonFileDevice.h"
#include "tov/jsonset/detail/JsonFileDeviceImpl.h"

namespace {

using nlohmann::json;
using Tov::IoDevice;
using Tov::IoImageFileDevice;
using Tov::JsonFileDevice;

constexpr double kBudgetMb = 256;

// Two loops of 4096 and the sequence count they multiply to, in a few hundred bytes.
json claimingDocument() {
    json document = {{"attributes", TovTest::setAttributes(4096 * 4096, 1)}};
    document["experiment"] = json::array({{{"type", "TimeLoop"}, {"count", 4096}, {"nestingLevel", 0}},
                                          {{"type", "ZStackLoop"}, {"count", 4096}, {"nestingLevel", 1}}});
    return document;
}

struct Claim {
    const char* name;
    json document;
};

class ClaimingSet : public ::testing::TestWithParam<Claim> {};

TEST_P(ClaimingSet, EveryQueryStaysWithinTheMemoryBudget) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    TovTest::writeText(path, GetParam().document.dump());
    JsonFileDevice set(path);
    ASSERT_TRUE(set.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    const auto growth = TovTest::peakGrowthMb([&] {
        const auto attempt = [](auto call) {
            try {
                call();
            } catch (const std::runtime_error&) {
            } catch (const std::logic_error&) {
            } catch (const json::exception&) {
            }
        };
        unsigned count = 0;
        attempt([&] { count = set.sequenceCount(); });
        attempt([&] { set.experiment(); });
        attempt([&] { set.metadata(); });
        attempt([&] { set.loopIndexes(count > 0 ? count - 1 : 0); });
        attempt([&] { set.frameMetadata(0, ""); });
        attempt([&] { set.allLoopIndexes(); });
    });
    if (!growth) GTEST_SKIP() << "the peak resident memory cannot be reset here";
    EXPECT_LT(*growth, kBudgetMb) << GetParam().name;
}

json manyComponents() {
    return {{"attributes", TovTest::setAttributes(1, 65535)}};
}

INSTANTIATE_TEST_SUITE_P(SmallDocument, ClaimingSet,
                         ::testing::Values(Claim{"LoopsOf4096By4096", claimingDocument()},
                                           Claim{"Components65535", manyComponents()}),
                         [](const auto& info) { return std::string(info.param.name); });

// Default channels past a few thousand are made only for a document whose
// frames name a file per component.
TEST(ClaimingSet, ManyDefaultChannelsNeedAFilePerComponent) {
    struct Case {
        const char* name;
        int components;
        int filesNamed;  // by the one frame entry; 0: no entry
        bool answered;
    };
    const Case cases[] = {
        {"FewChannelsWithoutFiles", 7, 0, true},
        {"ManyChannelsWithoutFiles", 5000, 0, false},
        {"ManyChannelsInOneFile", 5000, 1, false},
        {"ManyChannelsOneFileEach", 5000, 5000, true},
    };
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    for (const Case& c : cases) {
        json document = {{"attributes", TovTest::setAttributes(1, c.components)}};
        if (c.filesNamed > 0) {
            json files = json::array();
            for (int i = 0; i < c.filesNamed; ++i) files.push_back("c" + std::to_string(i) + ".tif");
            document["frames"] = json::array({{{"files", files}}});
        }
        TovTest::writeText(path, document.dump());
        JsonFileDevice set(path);
        ASSERT_TRUE(set.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
        if (c.answered) {
            EXPECT_EQ(set.metadata().at("channels").size(), static_cast<std::size_t>(c.components)) << c.name;
        } else {
            EXPECT_THROW(set.metadata(), std::runtime_error) << c.name;
        }
    }
}

// The nesting of a document is counted on its text before parsing: brackets
// inside strings, escaped quotes included, are not nesting.
TEST(ClaimingSet, BracketsInsideTextsAreNoNesting) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    const std::string brackets = std::string(600, '[') + "\\\"" + std::string(600, '{');
    TovTest::writeText(path, R"({"attributes": {}, "textInfo": {"author": ")" + brackets + R"("}})");
    JsonFileDevice set(path);
    ASSERT_TRUE(set.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    EXPECT_EQ(set.textInfo().at("author"), std::string(600, '[') + "\"" + std::string(600, '{'));
}

json listingFrames(json document, std::size_t frames) {
    document["frames"] = json::array();
    for (std::size_t i = 0; i < frames; ++i) document["frames"].push_back(json::object());
    return document;
}

json stagePointSet(int steps, std::size_t listedFrames) {
    json document = {{"attributes", TovTest::setAttributes(steps, 1)}};
    document["experiment"] = json::array({{{"type", "XYPosLoop"}, {"count", steps}}});
    return listingFrames(std::move(document), listedFrames);
}

// Regression: a stage-point loop without parameters had its default points
// (65,536 of them, some 30 MB) built for the loop-index table and copied
// again by every frame's defaults. They are built for the experiment's answer
// only; the frames' positions come from the point's index.
TEST(ClaimingSet, DefaultStagePointsAreBuiltOnlyForTheExperiment) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    TovTest::writeText(path, stagePointSet(65536, 2).dump());
    JsonFileDevice set(path);
    ASSERT_TRUE(set.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    json frame;
    const auto growth = TovTest::peakGrowthMb([&] {
        EXPECT_EQ(set.sequenceCount(), 65536u);
        EXPECT_EQ(set.loopIndexes(65535), std::vector<unsigned>{65535});
        set.metadata();
        frame = set.frameMetadata(1, "");
    });
    EXPECT_EQ(frame["channels"][0]["position"]["stagePositionUm"], json::array({10.0, 10.0, 0.0}));
    EXPECT_EQ(frame["channels"][0]["time"]["relativeTimeMs"], 100.0);
    if (!growth) GTEST_SKIP() << "the peak resident memory cannot be reset here";
    EXPECT_LT(*growth, 8.0);
}

// What counts alone may make: default stage points and listed rows up to a
// few thousand, more only for a document that lists that many frames.
TEST(ClaimingSet, ClaimsBeyondTheListedFramesAreBounded) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    const std::size_t floor = JsonFileDevice::Impl::kClaimedFramesFloor;
    const struct {
        const char* name;
        int steps;
        std::size_t listed;
        std::size_t points;
    } stagePoints[] = {
        {"asManyAsStepsWithinTheFloor", 3000, 0, 3000},
        {"theFloorWithoutListedFrames", 65536, 2, floor},
        {"asManyAsListedFrames", 65536, 6000, 6000},
    };
    for (const auto& c : stagePoints) {
        TovTest::writeText(path, stagePointSet(c.steps, c.listed).dump());
        JsonFileDevice set(path);
        ASSERT_TRUE(set.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
        EXPECT_EQ(set.experiment()[0]["parameters"]["points"].size(), c.points) << c.name;
        EXPECT_EQ(set.experiment()[0]["count"], c.steps) << c.name;
    }

    // Rows, and indexes per row, in proportion to the listed frames.
    const struct {
        const char* name;
        int frames;
        int loopsOfOne;  // loops of count 1 after a time loop of `frames`
        std::size_t listed;
        bool listable;
    } tables[] = {
        {"theFloorWithoutListedFrames", static_cast<int>(floor), 0, 0, true},
        {"pastTheFloorWithoutListedFrames", static_cast<int>(floor) + 1, 0, 0, false},
        {"asManyAsListedFrames", 5000, 0, 5000, true},
        {"tenIndexesPerListedFrame", 5000, 9, 5000, true},
        {"thirtyIndexesPerListedFrame", 5000, 29, 5000, false},
    };
    for (const auto& c : tables) {
        json document = {{"attributes", TovTest::setAttributes(c.frames, 1)}};
        document["experiment"] = json::array({{{"type", "TimeLoop"}, {"count", c.frames}}});
        for (int i = 0; i < c.loopsOfOne; ++i) document["experiment"].push_back({{"count", 1}});
        TovTest::writeText(path, listingFrames(std::move(document), c.listed).dump());
        JsonFileDevice set(path);
        ASSERT_TRUE(set.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
        if (c.listable) {
            const auto rows = set.allLoopIndexes();
            ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.frames)) << c.name;
            EXPECT_EQ(rows.back().front(), static_cast<unsigned>(c.frames - 1)) << c.name;
            EXPECT_EQ(rows.back().size(), static_cast<std::size_t>(c.loopsOfOne + 1)) << c.name;
        } else {
            EXPECT_THROW(set.allLoopIndexes(), std::runtime_error) << c.name;
        }
        EXPECT_EQ(set.sequenceCount(), static_cast<unsigned>(c.frames)) << c.name;
    }
}

// Default channels are made once per device: frame objects share the
// metadata they are given instead of holding a copy each (per part, for a
// file per component), so holding many costs little beyond the first.
TEST(ClaimingSet, FrameObjectsShareTheDefaultChannels) {
    const auto named = [](int files) {
        json names = json::array();
        for (int i = 0; i < files; ++i) names.push_back("c" + std::to_string(i) + ".tif");
        return names;
    };
    const struct {
        const char* name;
        int components;
        int filesPerFrame;
    } cases[] = {
        {"OneFileOf4096Channels", 4096, 1},
        {"FileEachOf5000Channels", 5000, 5000},
    };
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    for (const auto& c : cases) {
        json document = {{"attributes", TovTest::setAttributes(2, c.components)}};
        document["frames"] =
            json::array({{{"files", named(c.filesPerFrame)}}, {{"files", named(c.filesPerFrame)}}});
        TovTest::writeText(path, document.dump());
        JsonFileDevice set(path);
        ASSERT_TRUE(set.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
        std::vector<std::unique_ptr<Tov::IoImageDataDevice>> frames;
        frames.push_back(set.imageData(0));
        const auto growth = TovTest::peakGrowthMb([&] {
            for (unsigned seq : {0u, 1u}) frames.push_back(set.imageData(seq));
        });
        if (c.filesPerFrame > 1) {
            EXPECT_EQ(frames.back()->planes(), c.filesPerFrame) << c.name;
        }
        if (!growth) GTEST_SKIP() << "the peak resident memory cannot be reset here";
        // A sanitizer's redzones and quarantine outweigh ten thousand small
        // parts; the shared channels are still bounded by the one-file row.
        if (TovTest::kSanitized && c.filesPerFrame > 1) continue;
        EXPECT_LT(*growth, 16.0) << c.name;
    }
}

// What a frame object is given: the set's metadata read through the record,
// one frame, all channels or the first only, whether the channels are
// defaults or the document's own.
TEST(ClaimingSet, FrameObjectsGetTheMetadataRecordOfOneFrame) {
    json stored = {{"contents", {{"frameCount", 2}}},
                   {"channels",
                    json::array({{{"channel", {{"name", "dapi"}}}}, {{"volume", {{"componentCount", 1}}}}})}};
    const struct {
        const char* name;
        int components;
        json metadata;  // null: defaults
    } cases[] = {{"OneDefault", 1, nullptr},
                 {"Rgb", 3, nullptr},
                 {"SevenDefaults", 7, nullptr},
                 {"Stored", 2, stored}};
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    for (const auto& c : cases) {
        json document = {{"attributes", TovTest::setAttributes(2, c.components)}};
        if (!c.metadata.is_null()) document["metadata"] = c.metadata;
        TovTest::writeText(path, document.dump());
        JsonFileDevice::Impl impl(Tov::StringConversions::utf8_to_wstring(path));
        ASSERT_TRUE(impl.open(IoDevice::Read));
        for (const bool firstOnly : {false, true}) {
            auto expected = impl.metadata().get<Tov::IoImageFileRecords::Metadata>();
            expected.frameCount = 1;
            if (firstOnly) expected.channels.resize(1);
            EXPECT_EQ(*impl.cachedFrameMetadata(firstOnly), json(expected)) << c.name << " " << firstOnly;
        }
    }
}

TEST(ClaimingSet, CoordinatesComeFromTheLoopCounts) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    TovTest::writeText(path, claimingDocument().dump());
    JsonFileDevice set(path);
    ASSERT_TRUE(set.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    TovTest::expectCoordinatesOf4096By4096(set);
    // A document that lists no frame does not get 16 million rows listed.
    EXPECT_THROW(set.allLoopIndexes(), std::runtime_error);
}

}  // namespace
