// Repairs and defaults of a set document, and where its frame names lead.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Expect.h"
#include "tov/core/IoImageFileRecords.h"
#include "tov/jsonset/detail/JsonFileDeviceImpl.h"
#include "tov/jsonset/detail/SetPaths.h"

namespace {

using nlohmann::json;
using Impl = Tov::JsonFileDevice::Impl;
using TovTest::expectThrowText;

// Both texts are parsed before they are compared, so the order of members and the white space
// don't matter. The JSON library also compares integers and floats by value: an expected 0 matches
// a 0.0, and these cases do not tell the two apart.
struct RepairCase {
    const char* name;
    const char* given;
    const char* expected;
};

TEST(SetDocument, AttributesRepairAddsOnlyWhatIsMissing) {
    // widthBytes is whole bytes per component times componentCount times widthPx. 12 bits round up
    // to 2 bytes, so 2 * 1 * 100 = 200. Floats lose their fraction first: 16.9, 2 and 3.5 count as
    // 16, 2 and 3, which gives 2 * 2 * 3 = 12. The clamped case is 2 * 2147483647 * -2147483648 =
    // -9223372032559808512, which still fits in 64 bits. A member that is there counts as present
    // even when it is null or of another type.
    const RepairCase cases[] = {
        {"widthBytesFromDepthComponentsWidth",
         R"({"bitsPerComponentInMemory": 12, "componentCount": 1, "widthPx": 100})",
         R"({"bitsPerComponentInMemory": 12, "componentCount": 1, "widthPx": 100, "compressionType": "none",
             "compressionLevel": 0.0, "pixelDataType": "unsigned", "tileWidthPx": 0, "tileHeightPx": 0,
             "widthBytes": 200})"},
        {"presentMembersKeepTheirValues",
         R"({"widthBytes": 7, "compressionType": 3, "tileWidthPx": "x", "compressionLevel": null,
             "pixelDataType": "float", "tileHeightPx": 16})",
         R"({"widthBytes": 7, "compressionType": 3, "tileWidthPx": "x", "compressionLevel": null,
             "pixelDataType": "float", "tileHeightPx": 16})"},
        {"noRowAlignment",
         R"({"bitsPerComponentInMemory": 8, "componentCount": 3, "widthPx": 5, "widthBytes": null})",
         R"({"bitsPerComponentInMemory": 8, "componentCount": 3, "widthPx": 5, "widthBytes": null,
             "compressionType": "none", "compressionLevel": 0.0, "pixelDataType": "unsigned", "tileWidthPx": 0,
             "tileHeightPx": 0})"},
        {"floatMembersTruncate", R"({"bitsPerComponentInMemory": 16.9, "componentCount": 2, "widthPx": 3.5})",
         R"({"bitsPerComponentInMemory": 16.9, "componentCount": 2, "widthPx": 3.5, "compressionType": "none",
             "compressionLevel": 0.0, "pixelDataType": "unsigned", "tileWidthPx": 0, "tileHeightPx": 0,
             "widthBytes": 12})"},
        // Clamped to the 32-bit range, as the records read them, not converted out of range.
        {"hugeFloatsClamp", R"({"bitsPerComponentInMemory": 16, "componentCount": 1e30, "widthPx": -1e30})",
         R"({"bitsPerComponentInMemory": 16, "componentCount": 1e30, "widthPx": -1e30, "compressionType": "none",
             "compressionLevel": 0.0, "pixelDataType": "unsigned", "tileWidthPx": 0, "tileHeightPx": 0,
             "widthBytes": -9223372032559808512})"},
    };
    const Impl impl;
    for (const auto& c : cases) {
        json attributes = json::parse(c.given);
        // The repair works in place, so the comparison below covers both what was added and what
        // had to stay untouched.
        impl.fixMissingAttributes(attributes);
        EXPECT_EQ(attributes, json::parse(c.expected)) << c.name;
    }
    // widthBytes needs its three members: the JSON library's own errors.
    json missing = json::parse(R"({"componentCount": 1, "widthPx": 100})");
    // bitsPerComponentInMemory is the absent one here. With no widthBytes given, the repair has to
    // read it and cannot fall back on a default.
    EXPECT_THROW(impl.fixMissingAttributes(missing), json::out_of_range);
    json text = json::parse(R"({"bitsPerComponentInMemory": "12", "componentCount": 1, "widthPx": 100})");
    // The text "12" is not converted to a number, although it looks like one.
    EXPECT_THROW(impl.fixMissingAttributes(text), json::type_error);
}

TEST(SetDocument, ExperimentRepairFillsNestingAndParameters) {
    // A loop without a nestingLevel takes the next value of a counter, and only such loops advance
    // it: of three loops whose second brings its own 9, the first gets 0 and the third gets 1.
    // Default parameters depend on the type and on count: homeIndex is 5 / 2 = 2, and a time loop
    // of 4 steps with period 1.0 lasts 4.0 ms. Parameters that are present are kept whole, even
    // when they are empty.
    const RepairCase cases[] = {
        {"zStackHomeIndexIsHalfTheCount", R"([{"type": "ZStackLoop", "count": 5}])",
         R"([{"type": "ZStackLoop", "count": 5, "nestingLevel": 0,
              "parameters": {"bottomToTop": true, "deviceName": "ZDrive", "homeIndex": 2, "stepUm": 1.0}}])"},
        {"stagePointsTenMicrometresApart", R"([{"type": "XYPosLoop", "count": 2}])",
         R"([{"type": "XYPosLoop", "count": 2, "nestingLevel": 0, "parameters": {"isSettingZ": false, "points": [
              {"name": "#1", "hmxOffset": 0, "stagePositionUm": [0.0, 0.0, 0.0]},
              {"name": "#2", "hmxOffset": 0, "stagePositionUm": [10.0, 10.0, 0.0]}]}}])"},
        {"timeLoopsPeriodOne", R"([{"type": "NETimeLoop", "count": 4}])",
         R"([{"type": "NETimeLoop", "count": 4, "nestingLevel": 0, "parameters": {"startMs": 0, "periodMs": 1.0,
              "durationMs": 4.0, "periodDiff": [1.0, 1.0, 1.0]}}])"},
        {"ownNestingDoesNotAdvanceTheCounter",
         R"([{"type": "unknown"}, {"nestingLevel": 9, "parameters": {}}, {"type": "TimeLoop", "count": 1,
              "parameters": {"kept": 1}}])",
         R"([{"type": "unknown", "nestingLevel": 0}, {"nestingLevel": 9, "parameters": {}},
             {"type": "TimeLoop", "count": 1, "parameters": {"kept": 1}, "nestingLevel": 1}])"},
        {"nullLoopBecomesNestingOnly", R"([null])", R"([{"nestingLevel": 0}])"},
        // Regression: a "type" that is not a text threw the JSON library's type error.
        {"typeThatIsNoLoopNameGetsNoParameters", R"([{"type": 2, "count": 3}, {"type": null}])",
         R"([{"type": 2, "count": 3, "nestingLevel": 0}, {"type": null, "nestingLevel": 1}])"},
    };
    const Impl impl;
    for (const auto& c : cases) {
        json experiment = json::parse(c.given);
        // 100 is the sequence count, which limits the default stage points. It is above every
        // count in the cases, so it cuts none of their lists short.
        impl.fixMissingExperiment(experiment, 100);
        EXPECT_EQ(experiment, json::parse(c.expected)) << c.name;
    }
    json noCount = json::parse(R"([{"type": "TimeLoop"}])");
    // The default parameters of a time loop are worked out from its count, so a loop with neither
    // cannot be repaired.
    EXPECT_THROW(impl.fixMissingExperiment(noCount, 100), json::out_of_range);
    json notAnObject = json::parse(R"([3])");
    // Unlike null, which the JSON library turns into an object when a member is assigned, a number
    // cannot take members.
    EXPECT_THROW(impl.fixMissingExperiment(notAnObject, 100), json::type_error);
}

// Regressions: a crafted count made as many default stage points as it asked
// for; then a count beyond the sequence count made the repair throw instead
// of answering the repaired experiment.
TEST(SetDocument, DefaultStagePointsAreBounded) {
    const Impl impl;
    // The number of default points is the smallest of the loop's count, the sequence count and the
    // cap, and not below 0. A count of 2000000000 with 4 frames makes 4 points; a count of -3
    // makes none.
    const struct {
        const char* what;
        std::int64_t count;
        std::int64_t sequenceCount;
        std::int64_t points;
    } cases[] = {
        {"asManyAsSteps", 3, 6, 3},
        {"noMoreThanFrames", 2000000000, 4, 4},
        {"noMoreThanTheCap", 100000, 100000, Impl::kMaxDefaultStagePoints},
        {"noneForANegativeCount", -3, 6, 0},
    };
    for (const auto& c : cases) {
        // json::array keeps the outer braces a list. The inner braces become an object because
        // each of their elements is a pair that starts with a text.
        json experiment = json::array({{{"type", "XYPosLoop"}, {"count", c.count}}});
        impl.fixMissingExperiment(experiment, c.sequenceCount);
        // Only the list of points is bounded. The loop's count stays as the document gave it, even
        // where it is negative or far beyond the list.
        EXPECT_EQ(experiment[0]["count"], c.count) << c.what;
        const json& points = experiment[0]["parameters"]["points"];
        ASSERT_EQ(static_cast<std::int64_t>(points.size()), c.points) << c.what;
        // back() must not be called on an empty list, which is what the negative count leaves.
        if (c.points > 0) {
            // Point names count from 1, so the last name carries the size of the list.
            EXPECT_EQ(points.back()["name"], "#" + std::to_string(c.points)) << c.what;
        }
    }
}

// Regression: each stage-point loop without parameters had a cap of its own,
// so a few kilobytes of such loops made tens of millions of points.
TEST(SetDocument, DefaultStagePointsShareOneCap) {
    const Impl impl;
    json experiment = json::array({{{"type", "XYPosLoop"}, {"count", 40000}},
                                   {{"type", "TimeLoop"}, {"count", 2}},
                                   {{"type", "XYPosLoop"}, {"count", 40000}},
                                   {{"type", "XYPosLoop"}, {"count", 40000}}});
    // The sequence count is far above the loops' counts, which leaves the shared cap as the only
    // limit. The time loop in between takes nothing from it and does not start it afresh.
    impl.fixMissingExperiment(experiment, 2000000000);
    // The first loop takes its full 40000, the next stage loop gets what remains, and the last
    // gets nothing. These numbers hold only while the cap lies between 40000 and 80000; a change
    // of the cap beyond that needs other counts here.
    const std::int64_t left = Impl::kMaxDefaultStagePoints - 40000;
    EXPECT_EQ(experiment[0]["parameters"]["points"].size(), 40000u);
    EXPECT_EQ(static_cast<std::int64_t>(experiment[2]["parameters"]["points"].size()), left);
    // A loop that finds the cap used up still gets a points member, an empty list and not a
    // missing one.
    EXPECT_EQ(experiment[3]["parameters"]["points"], json::array());
    EXPECT_EQ(experiment[3]["count"], 40000);
}

// The device keeps the default stage points unbuilt: the frame defaults it
// computes from their number are those of the built list.
TEST(SetDocument, UnbuiltStagePointsGiveTheFramePositionsOfTheBuiltOnes) {
    const Impl impl;
    // The second loop needs default points. The third brings one stored point of its own, so it
    // needs none and must not show up among the unbuilt ones.
    const json given = json::parse(R"([{"type": "TimeLoop", "count": 2, "parameters": {"periodMs": 5.0}},
        {"type": "XYPosLoop", "count": 6}, {"type": "XYPosLoop", "count": 3,
        "parameters": {"points": [{"stagePositionUm": [7.0, 8.0, 9.0]}]}}])");
    json built = given;
    impl.fixMissingExperiment(built, 100);
    json unbuilt = given;
    // The last argument is the cap on points. At 4 it is below the loop's count of 6, so the
    // unbuilt list is shorter than the one fixMissingExperiment built above.
    const auto points = impl.repairExperiment(
        unbuilt, [] { return std::int64_t{100}; }, 4);
    ASSERT_EQ(points.size(), 1u);
    // The entry names the loop by its position in the experiment and says how many points it would
    // have; the loop itself is left without parameters.
    EXPECT_EQ(points[0].loop, 1u);
    EXPECT_EQ(points[0].points, 4);
    EXPECT_FALSE(unbuilt[1].contains("parameters"));
    // A copy gets the points, so that the same repaired experiment is at hand in both forms, with
    // and without its list.
    json answered = unbuilt;
    impl.addDefaultStagePoints(answered, points);
    EXPECT_EQ(answered[1]["parameters"]["points"].size(), 4u);

    Impl device;
    for (const std::vector<std::uint32_t>& indexes :
         std::vector<std::vector<std::uint32_t>>{{0, 0, 0}, {1, 3, 0}, {1, 3, 2}, {0, 5, 1}}) {
        // The third argument stands in for the points that the experiment lacks. The call after it
        // gets no such argument, as its experiment holds the list.
        json frame = device.defaultFrameMetadata(indexes, unbuilt, points);
        json expected = device.defaultFrameMetadata(indexes, answered);
        EXPECT_EQ(frame, expected) << indexes[1];
        // Past the points the cap allows, a step keeps the origin, as past a stored list.
        if (indexes[1] < 4) {
            // The built list has 6 points and the capped one 4, so the two agree only for steps
            // below 4. At step 5 the built list has a point where the capped one has none.
            EXPECT_EQ(frame, device.defaultFrameMetadata(indexes, built)) << indexes[1];
        }
    }
    // Step 3 of the second loop is the fourth default point, 3 * 10 micrometres along x and y.
    // Index 2 of the last loop is past its single stored point, so it does not replace that
    // position.
    EXPECT_EQ(device.defaultFrameMetadata({1, 3, 2}, unbuilt, points)["position"]["stagePositionUm"],
              json::array({30.0, 30.0, 0.0}));
}

TEST(SetDocument, DefaultExperimentIsOneTimeLoopOverTheSequence) {
    const Impl impl;
    // The count is the sequence count, and the duration is count times the default period: 5 *
    // 1000.0 = 5000.0 ms.
    EXPECT_EQ(impl.defaultExperiment(json{{"sequenceCount", 5}}),
              json::parse(R"([{"type": "TimeLoop", "count": 5, "nestingLevel": 0, "parameters": {"startMs": 0,
                  "periodMs": 1000.0, "durationMs": 5000.0, "periodDiff": [1000.0, 1000.0, 1000.0]}}])"));
}

TEST(SetDocument, DefaultMetadataChannelsAndColours) {
    const Impl impl;
    struct Case {
        int components;
        std::vector<std::string> names;
        std::vector<std::string> colours;
        int volumeComponents;
    };
    // Three components make a single "rgb" channel whose volume has 3 components; the other counts
    // here make one channel of one component each. The colours repeat after six, so ch6 has the
    // colour of ch0.
    const Case cases[] = {
        {1, {"ch0"}, {"#0000ff"}, 1},
        {3, {"rgb"}, {"#ffffff"}, 3},
        {7,
         {"ch0", "ch1", "ch2", "ch3", "ch4", "ch5", "ch6"},
         {"#0000ff", "#00ff00", "#ff0000", "#ffff00", "#ff00ff", "#00ffff", "#0000ff"},
         1},
    };
    for (const auto& c : cases) {
        json attributes = {
            {"sequenceCount", 2}, {"componentCount", c.components}, {"widthPx", 8},
            {"heightPx", 6},      {"bitsPerComponentInMemory", 16}, {"bitsPerComponentSignificant", 12}};
        const json metadata = impl.defaultGlobalMetadata(attributes, impl.defaultExperiment(attributes));
        // An assertion and not an expectation: the loop below indexes the channels, and reading
        // past the end of a const JSON array is undefined.
        ASSERT_EQ(metadata["channels"].size(), c.names.size()) << c.components;
        EXPECT_EQ(metadata["contents"]["frameCount"], 2);
        EXPECT_EQ(metadata["contents"]["channelCount"], c.names.size());
        // Exactly the metadata record's JSON form.
        EXPECT_EQ(json(metadata.get<Tov::IoImageFileRecords::Metadata>()), metadata) << c.components;
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            const json& channel = metadata["channels"][i];
            EXPECT_EQ(channel["channel"]["name"], c.names[i]);
            EXPECT_EQ(channel["channel"]["colorRGB"], c.colours[i]) << c.names[i];
            // Each loop type maps to the position of its loop in the experiment, here 0 for the
            // only one.
            EXPECT_EQ(channel["loops"], json({{"TimeLoop", 0}}));
            // Width, height and a depth of 1, in that order.
            EXPECT_EQ(channel["volume"]["voxelCount"], json({8, 6, 1}));
            EXPECT_EQ(channel["volume"]["componentCount"], c.volumeComponents);
            EXPECT_EQ(channel["volume"]["bitsPerComponentSignificant"], 12);
        }
    }
}

TEST(SetDocument, DefaultMetadataChecksTheLoopProduct) {
    const Impl impl;
    // Neither loop has a nestingLevel or parameters: the check and the loop positions need only
    // type and count. 10 * 5 = 50 has to equal the sequence count exactly, so 49 is refused.
    const json experiment =
        json::parse(R"([{"type": "TimeLoop", "count": 10}, {"type": "ZStackLoop", "count": 5}])");
    const json metadata =
        impl.defaultGlobalMetadata({{"sequenceCount", 50}, {"componentCount", 1}}, experiment);
    EXPECT_EQ(metadata["channels"][0]["loops"], json({{"TimeLoop", 0}, {"ZStackLoop", 1}}));
    expectThrowText<std::runtime_error>(
        [&] {
            impl.defaultGlobalMetadata({{"sequenceCount", 49}, {"componentCount", 1}}, experiment);
        },
        "JsonFileDevice: seqCount differs from count derived from experiment loops");
    // Three loops of 2^31 - 1 overflow 64 bits; they must not wrap onto the count.
    const json huge = json::parse(R"([{"count": 2147483647}, {"count": 2147483647}, {"count": 2147483647}])");
    // The product is about 9.9e27, while a signed 64-bit number ends near 9.2e18. The loops have
    // no type either, and their counts still take part in the product.
    EXPECT_THROW(impl.defaultGlobalMetadata({{"sequenceCount", 1}, {"componentCount", 1}}, huge),
                 std::runtime_error);
}

// Regression: a component count from a document made that many channel records.
TEST(SetDocument, DefaultMetadataRefusesComponentCountsOutOfRange) {
    const Impl impl;
    // 1LL << 40 has its low 32 bits all zero, so it checks the range on the full value, before any
    // narrowing.
    for (const long long components : {0LL, -3LL, 1LL << 40}) {
        const json attributes = {{"sequenceCount", 1}, {"componentCount", components}};
        // The text is checked as well as the type, because a loop product that does not match
        // throws a std::runtime_error too.
        expectThrowText<std::runtime_error>(
            [&] { impl.defaultGlobalMetadata(attributes, impl.defaultExperiment(attributes)); },
            "JsonFileDevice: componentCount out of range");
    }
}

TEST(SetDocument, DefaultFrameTimeAndPosition) {
    Impl impl;
    struct Case {
        const char* name;
        const char* experiment;
        std::vector<std::uint32_t> indexes;
        double timeMs;
        std::vector<double> position;
    };
    // The time is the sum of index times step over the loops. A time loop steps by its periodMs,
    // or by 1 ms without one; a ZStackLoop steps by 10 ms, an XYPosLoop by 100 and a NETimeLoop
    // without a period by 1000. So indexes 3 and 2 give 3 * 250 + 2 * 10 = 770, and 1 and 2 give 1
    // * 100 + 2 * 1000 = 2100. A stage point past the list leaves the position at the origin but
    // still adds its time, and loops without an index add nothing.
    const Case cases[] = {
        {"periodFromTheTimeLoop",
         R"([{"type": "TimeLoop", "parameters": {"periodMs": 250.0}}, {"type": "ZStackLoop"}])",
         {3, 2},
         770.0,
         {0.0, 0.0, 0.0}},
        {"timeLoopWithoutPeriod",
         R"([{"type": "TimeLoop"}, {"type": "ZStackLoop"}])",
         {3, 2},
         23.0,
         {0.0, 0.0, 0.0}},
        {"stagePointOfTheIndex",
         R"([{"type": "XYPosLoop", "parameters": {"points": [{}, {"stagePositionUm": [1.5, 2.5, 3.5, 9.0]}]}},
             {"type": "NETimeLoop"}])",
         {1, 2},
         2100.0,
         {1.5, 2.5, 3.5}},
        {"shortPositionLeavesTheRest",
         R"([{"type": "XYPosLoop", "parameters": {"points": [{"stagePositionUm": [4.0]}]}}])",
         {0},
         0.0,
         {4.0, 0.0, 0.0}},
        {"pointPastTheListIgnored",
         R"([{"type": "XYPosLoop", "parameters": {"points": [{"stagePositionUm": [4.0]}]}}])",
         {1},
         100.0,
         {0.0, 0.0, 0.0}},
        {"fewerIndexesThanLoops",
         R"([{"type": "ZStackLoop"}, {"type": "ZStackLoop"}])",
         {1},
         10.0,
         {0.0, 0.0, 0.0}},
    };
    for (const auto& c : cases) {
        const json frame = impl.defaultFrameMetadata(c.indexes, json::parse(c.experiment));
        EXPECT_DOUBLE_EQ(frame["time"]["relativeTimeMs"].get<double>(), c.timeMs) << c.name;
        // The position has three numbers whatever the stored point holds: a fourth is dropped, and
        // missing ones stay 0.0.
        EXPECT_EQ(frame["position"]["stagePositionUm"].get<std::vector<double>>(), c.position) << c.name;
    }
}

TEST(SetDocument, GeneratedFrameNames) {
    const Impl impl;
    struct Case {
        long long sequenceCount;
        int components;
        std::uint32_t index;
        // Empty for a set with too many names to list; then only the first and the last are
        // checked.
        std::vector<std::string> names;
    };
    // The index counts from 0 and the names from 1. The expected widths match log10 of the count
    // rounded to the nearest whole number, with at least 3 digits for the sequence: 20000 gives
    // 4.30 and so 4, 12 components give 1.08 and so 1, 99 give 1.996 and so 2. A number that needs
    // more digits is written in full, as in seq10000.
    const Case cases[] = {
        {20, 2, 0, {"seq001_c1.tif", "seq001_c2.tif"}},
        {20, 1, 19, {"seq020_c1.tif"}},
        {20000, 1, 0, {"seq0001_c1.tif"}},
        {20000, 1, 9999, {"seq10000_c1.tif"}},
        // Wc is 1 for twelve components: a minimum width, no zeros added.
        {1,
         12,
         0,
         {"seq001_c1.tif", "seq001_c2.tif", "seq001_c3.tif", "seq001_c4.tif", "seq001_c5.tif",
          "seq001_c6.tif", "seq001_c7.tif", "seq001_c8.tif", "seq001_c9.tif", "seq001_c10.tif",
          "seq001_c11.tif", "seq001_c12.tif"}},
        {1, 99, 98, {}},
    };
    for (const auto& c : cases) {
        const auto names = impl.generatedFrameNames(
            c.index, {{"sequenceCount", c.sequenceCount}, {"componentCount", c.components}});
        if (c.names.empty()) {
            // 99 components: two digits.
            EXPECT_EQ(names.front(), "seq099_c01.tif");
            EXPECT_EQ(names.back(), "seq099_c99.tif");
        } else {
            EXPECT_EQ(names, c.names) << c.sequenceCount << " " << c.components;
        }
    }
}

// Regression: counts of 0 or less reached log10 and a conversion to int.
TEST(SetDocument, GeneratedNamesNeedPositiveCounts) {
    const Impl impl;
    // Each pair has one count out of range and the other valid, so that neither check can hide
    // behind the other.
    for (const auto& [sequenceCount, components] :
         std::vector<std::pair<int, int>>{{0, 1}, {-5, 1}, {3, 0}, {3, -2}})
        EXPECT_THROW(
            impl.generatedFrameNames(0, {{"sequenceCount", sequenceCount}, {"componentCount", components}}),
            std::runtime_error)
            << sequenceCount << " " << components;
}

TEST(SetPaths, FramePathsAndSafeNames) {
    using Tov::JsonSetPaths::framePath;
    using Tov::JsonSetPaths::isSafe;
    // An absolute name is taken as it stands. A relative one is joined to the folder of the
    // document, and a document named without a folder adds nothing, not even "./".
    EXPECT_EQ(framePath("/sets/a.json", "/data/x.tif"), "/data/x.tif");
    EXPECT_EQ(framePath("/sets/a.json", "x.tif"), "/sets/x.tif");
    EXPECT_EQ(framePath("/sets/a.json", "sub/x.tif"), "/sets/sub/x.tif");
    EXPECT_EQ(framePath("a.json", "x.tif"), "x.tif");

    // isSafe asks whether a name can be that of a file, not where it leads: absolute names and
    // names that climb out of the folder pass. It refuses an empty name, one with a NUL inside,
    // and one that ends in "/", "." or "..".
    const struct {
        // A std::string, because the name with a NUL inside needs its length given; from a plain
        // literal it would end at "a" and pass as an ordinary name.
        std::string name;
        bool safe;
    } names[] = {
        {"x.tif", true},      {"sub/x.tif", true},
        {"./x.tif", true},    {"/abs/x.tif", true},
        {"", false},          {std::string("a\0b", 3), false},
        {"../x.tif", true},   {"a/../../x.tif", true},
        {"a/../x.tif", true}, {"..", false},
        {".", false},         {"sub/", false},
        {"sub/..", false},    {"../..", false},
    };
    for (const auto& n : names) EXPECT_EQ(isSafe(n.name), n.safe) << n.name;
}

}  // namespace
