/*
 * Checks how frameMetadata builds the document of a single frame from a file-wide document, a
 * per-channel document, the experiment's loops, the frame's time and its row of loop indexes. The
 * builders supply small fixed documents whose global, XY and Z numbers differ, so an expected
 * coordinate shows which source it came from. The tests move from time to XY position, Z shift and
 * absent input. The last two compare the selection of a part with the JSON library's own pointer
 * access and bound it for huge array indexes.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tov/metadata/FrameMetadata.h"

namespace {

using nlohmann::json;
using Tov::JsonMetadata::frameMetadata;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The loops argument maps a loop type to its place in the experiment list, which is also its
// column in a frame's row; null stands for no loops. The stage position (10, 20, 100) lies away
// from the XY points used below, so a kept global value cannot be mistaken for a point.
json globalDoc(json loops) {
    return {
        {"contents", {{"frameCount", 15}}},
        {"loops", std::move(loops)},
        {"microscope", nullptr},
        {"position", {{"stagePositionUm", {10.0, 20.0, 100.0}}}},
        {"time",
         {{"absoluteJulianDayNumber", 2459000.5}, {"relativeTimeMs", 0.0}, {"timerSourceHardware", "NIDAQ"}}},
        {"volume", {{"voxelCount", {64, 32, 1}}}}};
}

// Neither channel has a time or a position, so those members in a result were put there by
// frameMetadata.
json channelDoc() {
    json channels = json::array();
    for (int i = 0; i < 2; ++i) {
        channels.push_back({{"channel", {{"index", i}, {"name", i == 0 ? "DAPI" : "GFP"}}},
                            {"loops", nullptr},
                            {"microscope", {{"modalityFlags", {"fluorescence"}}}},
                            {"volume", {{"componentCount", 1}}}});
    }
    return {{"contents", {{"frameCount", 15}, {"channelCount", 2}}}, {"channels", channels}};
}

// Three points are stored whatever count says, so a count of 5 declares iterations that have no
// point. Point i lies at (1000 + i, 2000 + i, 50 + i).
json xyLoop(bool settingZ, unsigned count = 3) {
    json points = json::array();
    for (int i = 0; i < 3; ++i) points.push_back({{"stagePositionUm", {1000.0 + i, 2000.0 + i, 50.0 + i}}});
    return {{"type", "XYPosLoop"},
            {"count", count},
            {"nestingLevel", 1},
            {"parameters", {{"points", points}, {"isSettingZ", settingZ}}}};
}

json zLoop(json parameters) {
    return {
        {"type", "ZStackLoop"}, {"count", 10}, {"nestingLevel", 0}, {"parameters", std::move(parameters)}};
}

const json kTimeLoop = {{"type", "TimeLoop"}, {"count", 5}, {"nestingLevel", 0}};

// Needs a first channel with a position, because operator[] on a const document must not be asked
// for a missing key. The result is a copy, so it outlives a temporary frame passed in.
json stageOf(const json& frame) {
    return frame["channels"][0]["position"]["stagePositionUm"];
}

// A finite time replaces the file's time object instead of merging into it: timerSourceHardware is
// gone from the expected value. Milliseconds become days through 86400000, so 1500 ms adds about
// 1.7e-8 day. The sum is written as an expression because the comparison is exact.
TEST(FrameMetadata, FiniteTimeIsAddedToTheAbsoluteTime) {
    const json frame = frameMetadata(globalDoc(nullptr), channelDoc(), nullptr, 1500.0, {}, "");
    const json expectedTime = {{"relativeTimeMs", 1500.0},
                               {"absoluteJulianDayNumber", 2459000.5 + 1500.0 / 86400000.0}};
    ASSERT_EQ(frame["channels"].size(), 2u);
    for (const json& channel : frame["channels"]) {
        EXPECT_EQ(channel["time"], expectedTime);
        EXPECT_EQ(channel["position"], globalDoc(nullptr)["position"]);
    }
    // The channel entries are kept as they are, the contents copied.
    json expected = channelDoc();
    for (json& channel : expected["channels"]) {
        channel["time"] = expectedTime;
        channel["position"] = globalDoc(nullptr)["position"];
    }
    EXPECT_EQ(frame, expected);

    json noAbsolute = globalDoc(nullptr);
    // Without an absolute file time the sum starts at 0, and 8.64e7 ms is exactly one day, hence
    // 1.0.
    noAbsolute["time"] = json::object();
    EXPECT_EQ(frameMetadata(noAbsolute, channelDoc(), nullptr, 8.64e7, {},
                            "/channels/1/time/absoluteJulianDayNumber"),
              1.0);
}

TEST(FrameMetadata, UnrecordedTimeReportsTheFileTime) {
    // NaN and both infinities count as no recorded time. The file's time object then comes back
    // whole, timerSourceHardware included.
    for (double t : {kNaN, kInf, -kInf}) {
        const json frame = frameMetadata(globalDoc(nullptr), channelDoc(), nullptr, t, {}, "");
        for (const json& channel : frame["channels"])
            EXPECT_EQ(channel["time"], globalDoc(nullptr)["time"]) << t;
    }
}

// The map puts XYPosLoop in column 1, so row {4, 2} picks point 2 at (1002, 2002, 52). With
// isSettingZ false, Z stays at the global 100; with true it becomes 52.
TEST(FrameMetadata, XYPositionLoop) {
    const json loops = {{"TimeLoop", 0}, {"XYPosLoop", 1}};
    EXPECT_EQ(
        stageOf(frameMetadata(globalDoc(loops), channelDoc(), {kTimeLoop, xyLoop(false)}, 0, {4, 2}, "")),
        json({1002.0, 2002.0, 100.0}));
    EXPECT_EQ(
        stageOf(frameMetadata(globalDoc(loops), channelDoc(), {kTimeLoop, xyLoop(true)}, 0, {4, 2}, "")),
        json({1002.0, 2002.0, 52.0}));
    // Every channel gets the same position.
    const json frame =
        frameMetadata(globalDoc(loops), channelDoc(), {kTimeLoop, xyLoop(false)}, 0, {4, 1}, "");
    EXPECT_EQ(frame["channels"][1]["position"]["stagePositionUm"], json({1001.0, 2001.0, 100.0}));
}

TEST(FrameMetadata, XYIndexOutsideTheLoopKeepsTheGlobalPosition) {
    const json loops = {{"TimeLoop", 0}, {"XYPosLoop", 1}};
    const json global = globalDoc(nullptr)["position"]["stagePositionUm"];
    struct Case {
        const char* what;
        json experiment;
        std::vector<unsigned> row;
    };
    // The XY loops here set Z as well, so a point used by mistake would show in all three
    // coordinates.
    const Case cases[] = {
        {"index not below the loop's count", {kTimeLoop, xyLoop(true)}, {0, 3}},
        // Regression: the row is not cut to the loop list; a short row was read past its end.
        {"row shorter than the loop list", {kTimeLoop, xyLoop(true)}, {0}},
        {"empty row", {kTimeLoop, xyLoop(true)}, {}},
        // Regression: the point list was indexed by the count without a bounds check.
        {"fewer points than the count", {kTimeLoop, xyLoop(true, 5)}, {0, 4}},
        {"experiment shorter than the loop map", {kTimeLoop}, {0, 1}},
        {"no experiment", nullptr, {0, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stageOf(frameMetadata(globalDoc(loops), channelDoc(), c.experiment, 0, c.row, "")), global)
            << c.what;
}

// The shift is (index - homeIndex) * stepUm on top of the global Z: index 7 gives 100 + 2 * 0.2 =
// 100.4 and index 3 gives 99.6. EXPECT_DOUBLE_EQ absorbs the rounding of 0.2, which has no exact
// binary form.
TEST(FrameMetadata, ZStackShiftsAroundTheHomeIndex) {
    const json loops = {{"ZStackLoop", 0}};
    const json stack = json::array({zLoop({{"homeIndex", 5}, {"stepUm", 0.2}})});
    EXPECT_DOUBLE_EQ(
        stageOf(frameMetadata(globalDoc(loops), channelDoc(), stack, 0, {7}, ""))[2].get<double>(), 100.4);
    EXPECT_DOUBLE_EQ(
        stageOf(frameMetadata(globalDoc(loops), channelDoc(), stack, 0, {3}, ""))[2].get<double>(), 99.6);
    // The loop's count is 10, so index 10 is already outside and leaves Z alone, as does an empty
    // row. Applied anyway, it would give 101.
    EXPECT_EQ(stageOf(frameMetadata(globalDoc(loops), channelDoc(), stack, 0, {10}, ""))[2], 100.0);
    EXPECT_EQ(stageOf(frameMetadata(globalDoc(loops), channelDoc(), stack, 0, {}, ""))[2], 100.0);

    // A missing stepUm counts as 1.0, giving 100 + 2, and a missing homeIndex as 0, giving 100 + 3
    // * 2.0 = 106.
    const json unitStep = json::array({zLoop({{"homeIndex", 5}})});
    EXPECT_EQ(stageOf(frameMetadata(globalDoc(loops), channelDoc(), unitStep, 0, {7}, ""))[2], 102.0);
    const json noHome = json::array({zLoop({{"stepUm", 2.0}})});
    EXPECT_EQ(stageOf(frameMetadata(globalDoc(loops), channelDoc(), noHome, 0, {3}, ""))[2], 106.0);
}

// Row {1, 2} first sets Z to 51 from point 1, then adds (2 - 0) * 1.5. In the opposite order the
// point would overwrite the shift.
TEST(FrameMetadata, ZStackShiftAppliesOnTopOfTheXYPoint) {
    const json loops = {{"XYPosLoop", 0}, {"ZStackLoop", 1}};
    const json experiment = {xyLoop(true), zLoop({{"homeIndex", 0}, {"stepUm", 1.5}})};
    EXPECT_EQ(stageOf(frameMetadata(globalDoc(loops), channelDoc(), experiment, 0, {1, 2}, "")),
              json({1001.0, 2001.0, 54.0}));
}

// Treated as a plain Z stack, index 4 with a step of 3.0 would raise Z from 100 to 112, so
// matching the type by prefix breaks this test.
TEST(FrameMetadata, OtherLoopsDoNotMoveTheStage) {
    const json accurate = {{"type", "ZStackLoopAccurate"}, {"count", 10}, {"parameters", {{"stepUm", 3.0}}}};
    const json frame = frameMetadata(globalDoc({{"ZStackLoopAccurate", 0}}), channelDoc(),
                                     json::array({accurate}), 0, {4}, "");
    for (const json& channel : frame["channels"])
        EXPECT_EQ(channel["position"], globalDoc(nullptr)["position"]);
}

// Time and position belong to channels, so without channels the contents come through alone. With
// neither part the result is null, not an empty object.
TEST(FrameMetadata, DocumentsWithoutChannelsOrContents) {
    EXPECT_TRUE(frameMetadata(globalDoc(nullptr), json::object(), nullptr, 0, {}, "").is_null());
    EXPECT_TRUE(frameMetadata(globalDoc(nullptr), nullptr, nullptr, 0, {}, "").is_null());
    const json contentsOnly = {{"contents", {{"frameCount", 1}}}};
    EXPECT_EQ(frameMetadata(globalDoc(nullptr), contentsOnly, nullptr, 0, {}, ""), contentsOnly);
}

// The selector must resolve as the JSON library's pointer access on the whole document does,
// results and errors alike.
TEST(FrameMetadata, SelectorsResolveLikeTheJsonLibrary) {
    const json loops = {{"TimeLoop", 0}, {"XYPosLoop", 1}};
    const json experiment = {kTimeLoop, xyLoop(false)};
    // The list mixes present members, absent keys, indexes past the end, the append token "-" and
    // malformed pointers. "channels" lacks the leading slash and "/~2" holds a bad escape, so
    // constructing the pointer already throws, which is why that happens inside the try block.
    const char* selectors[] = {
        "/channels/0/time",
        "/channels/1/time/relativeTimeMs",
        "/channels/0/time/x/y",
        "/channels/1/time/-",
        "/channels/0/position",
        "/channels/1",
        "/channels",
        "/contents",
        "/contents/channelCount",
        "/nothing",
        "/nothing/deeper/3",
        "/channels/2",
        "/channels/2/time",
        "/channels/-",
        "/channels/0/-",
        "/",
        "/channels/0/position/stagePositionUm/1",
        "/channels/0/position/stagePositionUm/7",
        "channels",
        "/~2",
        "/channels/01",
        "/channels/x",
        "/channels/1x",
        "/channels/-1",
        "/contents/frameCount/x",
        "/nothing/01",
        "/nothing/",
        "/channels/0/channel/name/0",
    };
    // One finite and one unrecorded time, so that selection is compared for both forms of the time
    // object.
    for (const double t : {250.0, kNaN}) {
        const json whole = frameMetadata(globalDoc(loops), channelDoc(), experiment, t, {2, 1}, "");
        for (const char* selector : selectors) {
            json expected;
            int expectedError = 0;
            try {
                // Non-const pointer access inserts nulls for missing members, so each selector
                // works on its own copy and leaves the reference document unchanged.
                json copy = whole;
                expected = copy[json::json_pointer(selector)];
            } catch (const json::exception& e) {
                expectedError = e.id;
            }
            // A mismatch fails either way: a value returned where the library threw trips the
            // check on expectedError, and an exception where it did not carries an id other than
            // 0.
            try {
                EXPECT_EQ(frameMetadata(globalDoc(loops), channelDoc(), experiment, t, {2, 1}, selector),
                          expected)
                    << selector;
                EXPECT_EQ(expectedError, 0) << selector;
            } catch (const json::exception& e) {
                EXPECT_EQ(e.id, expectedError) << selector << ": " << e.what();
            }
        }
    }
    // Both sides of the loop above come from frameMetadata, so a literal value is checked as well.
    EXPECT_EQ(frameMetadata(globalDoc(loops), channelDoc(), experiment, 250.0, {2, 1}, "/channels/0/time"),
              json({{"relativeTimeMs", 250.0}, {"absoluteJulianDayNumber", 2459000.5 + 250.0 / 86400000.0}}));
}

TEST(FrameMetadata, IndexFarPastTheEndIsNotFound) {
    // Regression: the library's pointer access grew the array to the index, billions of nulls.
    for (const char* selector : {"/channels/4000000000", "/nothing/4000000000", "/channels/4000000000/time"})
        EXPECT_TRUE(frameMetadata(globalDoc(nullptr), channelDoc(), nullptr, 0, {}, selector).is_null())
            << selector;
}

}  // namespace
