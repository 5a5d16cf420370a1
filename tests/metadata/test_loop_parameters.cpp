// Loop objects of legacy experiment records.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "metadata/test_codec_helpers.h"
#include "tov/metadata/JsonMetadata.h"
#include "tov/metadata/detail/Loops.h"

namespace {

using nlohmann::json;
using Tov::JsonMetadata::loadExperimentLoopOld;
using Tov::JsonMetadata::readTimePeriod;
using tov_test::J;

// One row of the table below: a legacy loop record and the loop object it must become, both as
// JSON text. The name becomes part of the test name, so it has to be unique and made of letters,
// digits or underscores.
struct LoopCase {
    const char* name;
    const char* record;
    const char* expected;
};

// Points used by the multipoint rows: (1, 2, 3), (4, 5, 6), (7, 8, 9) in both layouts.
#define TOV_POINTS_DIC                                                                             \
    R"("Points_dic": {"i0000000000_dic": {"dPosX_dbl": 1.0, "dPosY_dbl": 2.0, "dPosZ_dbl": 3.0},)" \
    R"("i0000000001_dic": {"dPosX_dbl": 4.0, "dPosY_dbl": 5.0, "dPosZ_dbl": 6.0,)"                 \
    R"("pPosName_str": "B", "dHMXOffset_dbl": 1.5},)"                                              \
    R"("i0000000002_dic": {"dPosX_dbl": 7.0, "dPosY_dbl": 8.0, "dPosZ_dbl": 9.0, "dHMXOffset_dbl": -2.0}})"
// The same points as parallel lists, one per member. The first name is empty and the third is
// missing, and neither may produce a name in the result. Keep the numbers in step with
// TOV_POINTS_DIC, because one expected text serves both layouts.
#define TOV_POINT_LISTS                                                                               \
    R"("dPosX_dic": {"i0000000000_dbl": 1.0, "i0000000001_dbl": 4.0, "i0000000002_dbl": 7.0},)"       \
    R"("dPosY_dic": {"i0000000000_dbl": 2.0, "i0000000001_dbl": 5.0, "i0000000002_dbl": 8.0},)"       \
    R"("dPosZ_dic": {"i0000000000_dbl": 3.0, "i0000000001_dbl": 6.0, "i0000000002_dbl": 9.0},)"       \
    R"("dHMXOffset_dic": {"i0000000000_dbl": 0.0, "i0000000001_dbl": 1.5, "i0000000002_dbl": -2.0},)" \
    R"("pPosName_dic": {"i0000000000_str": "", "i0000000001_str": "B"})"
// The first point shows an offset of 0.0, stored in the lists and merely absent in the records.
// The third has no hmxOffset because its stored -2.0 is negative, and a name appears just for the
// second point.
#define TOV_THREE_POINTS                                                      \
    R"([{"stagePositionUm": [1.0, 2.0, 3.0], "hmxOffset": 0.0},)"             \
    R"({"stagePositionUm": [4.0, 5.0, 6.0], "hmxOffset": 1.5, "name": "B"},)" \
    R"({"stagePositionUm": [7.0, 8.0, 9.0]}])"

// In the list layout the X list sets the number of points: with two X and one Y value, the second
// point takes Y as 0 and lands on the reference, 200. Z is 0.0 unless bUseZ_bol is set. Validity
// flags select points, and one without a flag is dropped, so false and true for three points leave
// the second. A time loop without a count loses its parameters, a plane count of 3 overrides the
// loop's 7, and the sum of valid periods stops at 2147483647 instead of wrapping.
const LoopCase kLoopCases[] = {
    {"KindBeyondTableIsNoLoop", R"({"eType_u32": 11, "uLoopPars_dic": {"uiCount_u32": 5}})", "null"},
    {"WithoutParametersIsNoLoop", R"({"eType_u32": 3})", "null"},
    {"NullParametersAreNoLoop", R"({"eType_u32": 3, "uLoopPars_dic": {"i0000000000_dic": null}})", "null"},
    {"DiscreteXY", R"({"eType_u32": 3, "uLoopPars_dic": {"uiCount_u32": 5}})",
     R"({"type": "XYDiscrLoop", "count": 5})"},
    {"ParametersUnderFirstItemName",
     R"({"eType_u32": 3, "uLoopPars_dic": {"i0000000000_dic": {"uiCount_u32": 5}, "uiCount_u32": 9}})",
     R"({"type": "XYDiscrLoop", "count": 5})"},
    {"MissingKindIsUnknown", R"({"uLoopPars_dic": {"uiCount_u32": 2}})",
     R"({"type": "Unknown", "count": 2})"},
    {"OtherKindsTakeTheCount", R"({"eType_u32": 10, "uLoopPars_dic": {"uiCount_u32": 4}})",
     R"({"type": "ZStackLoopAccurate", "count": 4})"},
    {"TimeLoopWithoutCount", R"({"eType_u32": 1, "uLoopPars_dic": {"dPeriod_dbl": 1000.0}})",
     R"({"type": "TimeLoop", "count": 0})"},
    {"TimeLoopPeriodOnly", R"({"eType_u32": 1, "uLoopPars_dic": {"uiCount_u32": 10, "dPeriod_dbl": 1000.0}})",
     R"({"type": "TimeLoop", "count": 10, "parameters": {"periodMs": 1000.0}})"},
    {"TimeLoopPeriodDiffKeepsNonNegative",
     R"({"eType_u32": 1, "uLoopPars_dic": {"uiCount_u32": 3, "dStart_dbl": 5.0, "dDuration_dbl": "x",
         "dMinPeriodDiff_dbl": -1.0, "dMaxPeriodDiff_dbl": 2.5, "dAvgPeriodDiff_dbl": "1"}})",
     R"({"type": "TimeLoop", "count": 3,
         "parameters": {"startMs": 5.0, "durationMs": "x", "periodDiff": {"max": 2.5}}})"},
    {"SpectralPlaneCount",
     R"({"eType_u32": 6, "uLoopPars_dic": {"uiCount_u32": 7, "pPlanes_dic": {"uiCount_u32": 3}}})",
     R"({"type": "SpectLoop", "count": 3})"},
    {"SpectralOwnCount", R"({"eType_u32": 6, "uLoopPars_dic": {"uiCount_u32": 7, "pPlanes_dic": {}}})",
     R"({"type": "SpectLoop", "count": 7})"},
    {"MultipointRecords", R"({"eType_u32": 2, "uLoopPars_dic": {"bUseZ_bol": true, )" TOV_POINTS_DIC "}}",
     R"({"type": "XYPosLoop", "count": 3, "parameters": {"isSettingZ": true, "points": )" TOV_THREE_POINTS
     "}}"},
    {"MultipointLists", R"({"eType_u32": 2, "uLoopPars_dic": {"bUseZ_bol": true, )" TOV_POINT_LISTS "}}",
     R"({"type": "XYPosLoop", "count": 3, "parameters": {"isSettingZ": true, "points": )" TOV_THREE_POINTS
     "}}"},
    {"MultipointRelativeWithoutZ",
     R"({"eType_u32": 2, "uLoopPars_dic": {"bRelativeXY_bol": true, "dReferenceX_dbl": 100.0,
         "dReferenceY_dbl": 200.0, "dPosX_dic": {"a_dbl": 1.0, "b_dbl": 2.0}, "dPosY_dic": {"a_dbl": 3.0},
         "dPosZ_dic": {"a_dbl": 9.0}}})",
     R"({"type": "XYPosLoop", "count": 2, "parameters": {"isSettingZ": false, "points": [
         {"stagePositionUm": [101.0, 203.0, 0.0]}, {"stagePositionUm": [102.0, 200.0, 0.0]}]}})"},
    {"MultipointRecordsRelative",
     R"({"eType_u32": 2, "uLoopPars_dic": {"bRelativeXY_bol": true, "dReferenceX_dbl": 100.0,
         "dReferenceY_dbl": 200.0, "Points_dic": {"p_dic": {"dPosX_dbl": 1.0, "dPosZ_dbl": 5.0}}}})",
     R"({"type": "XYPosLoop", "count": 1, "parameters": {"isSettingZ": false, "points": [
         {"stagePositionUm": [101.0, 200.0, 0.0], "hmxOffset": 0.0}]}})"},
    {"MultipointByteFlags",
     R"({"eType_u32": 2, "pItemValid_bar": "AQAB", "uLoopPars_dic": {"bUseZ_bol": true, )" TOV_POINTS_DIC
     "}}",
     R"({"type": "XYPosLoop", "count": 2, "parameters": {"isSettingZ": true, "points": [
         {"stagePositionUm": [1.0, 2.0, 3.0], "hmxOffset": 0.0}, {"stagePositionUm": [7.0, 8.0, 9.0]}]}})"},
    {"MultipointShortFlagsDropTheRest",
     R"({"eType_u32": 2, "pItemValid_bar": "AQE=", "uLoopPars_dic": {"bUseZ_bol": true, )" TOV_POINTS_DIC
     "}}",
     R"({"type": "XYPosLoop", "count": 2, "parameters": {"isSettingZ": true, "points": [
         {"stagePositionUm": [1.0, 2.0, 3.0], "hmxOffset": 0.0},
         {"stagePositionUm": [4.0, 5.0, 6.0], "hmxOffset": 1.5, "name": "B"}]}})"},
    {"MultipointZeroFlags",
     R"({"eType_u32": 2, "pItemValid_bar": "AAAA", "uLoopPars_dic": {"bUseZ_bol": true, )" TOV_POINTS_DIC
     "}}",
     R"({"type": "XYPosLoop", "count": 0, "parameters": {"isSettingZ": true, "points": null}})"},
    {"MultipointEmptyByteFlags",
     R"({"eType_u32": 2, "pItemValid_bar": null, "uLoopPars_dic": {"bUseZ_bol": true, )" TOV_POINTS_DIC "}}",
     R"({"type": "XYPosLoop", "count": 0, "parameters": {"isSettingZ": true, "points": null}})"},
    {"MultipointBooleanFlags",
     R"({"eType_u32": 2, "pItemValid_dic": {"i0000000000_bol": false, "i0000000001_bol": true},
         "uLoopPars_dic": {"bUseZ_bol": true, )" TOV_POINTS_DIC "}}",
     R"({"type": "XYPosLoop", "count": 1, "parameters": {"isSettingZ": true, "points": [
         {"stagePositionUm": [4.0, 5.0, 6.0], "hmxOffset": 1.5, "name": "B"}]}})"},
    {"MultipointWithoutPoints", R"({"eType_u32": 2, "uLoopPars_dic": {"dPosY_dic": {"a_dbl": 1.0}}})",
     R"({"type": "XYPosLoop", "count": 0})"},
    {"NonEquidistantTime",
     R"({"eType_u32": 8, "uLoopPars_dic": {"pPeriodValid_dic": {"a_bol": true, "b_bol": false},
         "pPeriod_dic": {"a_dic": {"uiCount_u32": 5, "dPeriod_dbl": 10.0},
                         "b_dic": {"uiCount_u32": 3, "dPeriod_dbl": 20.0}}}})",
     R"({"type": "NETimeLoop", "count": 5, "parameters": {"periods": [{"count": 5, "periodMs": 10.0}]}})"},
    {"NonEquidistantTimeByteFlags",
     R"({"eType_u32": 8, "uLoopPars_dic": {"pPeriodValid_bar": "AQE=",
         "pPeriod_dic": {"a_dic": {"uiCount_u32": 5, "dPeriod_dbl": 10.0},
                         "b_dic": {"uiCount_u32": 3}, "c_dic": {"uiCount_u32": 4, "dStart_dbl": 1.0}}}})",
     R"({"type": "NETimeLoop", "count": 5, "parameters": {"periods": [{"count": 5, "periodMs": 10.0}]}})"},
    {"NonEquidistantTimeWithoutFlags",
     R"({"eType_u32": 8, "uLoopPars_dic": {"pPeriod_dic": {"a_dic": {"uiCount_u32": 5, "dPeriod_dbl": 1.0}}}})",
     R"({"type": "NETimeLoop", "count": 0})"},
    {"NonEquidistantTimeSumSaturates",
     R"({"eType_u32": 8, "uLoopPars_dic": {"pPeriodValid_dic": {"a_bol": true, "b_bol": true},
         "pPeriod_dic": {"a_dic": {"uiCount_u32": 2147483647, "dPeriod_dbl": 1.0},
                         "b_dic": {"uiCount_u32": 2147483647, "dPeriod_dbl": 1.0}}}})",
     R"({"type": "NETimeLoop", "count": 2147483647, "parameters": {"periods": [
         {"count": 2147483647, "periodMs": 1.0}, {"count": 2147483647, "periodMs": 1.0}]}})"},
};

// Holds no state of its own; each case reaches the test through GetParam().
class LoopTable : public ::testing::TestWithParam<LoopCase> {};

TEST_P(LoopTable, GivesLoopObject) {
    // Both texts are parsed before comparing, so key order and spacing in the table do not matter,
    // while an extra or missing key fails the case.
    EXPECT_EQ(loadExperimentLoopOld(J(GetParam().record)), J(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(LoopParameters, LoopTable, ::testing::ValuesIn(kLoopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Input of a Z-stack record followed by the expected plane index and step. A step of 0 asks for
// the step to be worked out from the range, so stepUm can differ from step. The count is 64 bits
// wide so that it can hold the most negative 32-bit value without narrowing.
struct ZStackCase {
    const char* name;
    double low, high, step, home;
    std::int64_t count;
    int mode;
    bool inverted;
    std::int64_t homeIndex;
    double stepUm;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A zero step becomes (10 - 0) / (11 - 1) = 1.0, so home 4.03 lies 4.03 steps up and counts as
// plane 4, while 4.2 is too far off and moves to 5. Modes 6 and 7 measure from the top, (10 -
// 4.03) / 1 = 5.97, giving plane 6, and inversion swaps the reference. Modes 0, 1 and 5 ignore
// home and take (count - 1) / 2 cut toward zero: 6 planes give 2. Finite homes beyond the stack
// are clamped to the last plane, but NaN and infinity give 0.
const ZStackCase kZStackCases[] = {
    {"HomeWithinTolerance", 0, 10, 0, 4.03, 11, 2, false, 4, 1.0},
    {"HomeBeyondToleranceMovesUp", 0, 10, 0, 4.2, 11, 2, false, 5, 1.0},
    {"HomeAboveTopIsClamped", 0, 10, 0, 12, 11, 2, false, 10, 1.0},
    {"TopReferenced", 0, 10, 0, 4.03, 11, 6, false, 6, 1.0},
    {"InvertedBottomReferenced", 0, 10, 0, 4.03, 11, 3, true, 6, 1.0},
    {"InvertedTopReferenced", 0, 10, 0, 4.03, 11, 7, true, 4, 1.0},
    {"NegativeStepIsProportional", 0, 10, -1.0, 4, 11, 3, false, 4, -1.0},
    {"OtherModeTakesTheMiddle", 0, 10, 2.0, 9, 6, 0, false, 2, 2.0},
    {"OtherModeOfEmptyStack", 0, 10, 2.0, 9, 0, 5, false, 0, 2.0},
    {"OtherModeOfMostNegativeCount", 0, 10, 2.0, 9, -2147483648LL, 1, false, -1073741824LL, 2.0},
    // Values that used to reach an undefined double-to-integer conversion.
    {"FlatStackHasNoProportion", 5, 5, 0, 7, 11, 2, false, 0, 0.0},
    {"FlatStackAtHome", 5, 5, 0, 5, 11, 2, false, 0, 0.0},
    {"NaNHome", 0, 10, 0, kNaN, 11, 2, false, 0, 1.0},
    {"InfiniteHome", 0, 10, 1.0, kInf, 11, 2, false, 0, 1.0},
    {"HugeHomeIsClamped", 0, 10, 1e-10, 1e20, 11, 2, false, 10, 1e-10},
    {"EmptyStackGivesPlaneZero", 0, 10, 1.0, 4, 0, 2, false, 0, 1.0},
};

class ZStackTable : public ::testing::TestWithParam<ZStackCase> {};

TEST_P(ZStackTable, GivesHomeIndexAndStep) {
    const ZStackCase& c = GetParam();
    // JSON text has no notation for NaN or infinity, so this record is built from C++ values
    // instead of being parsed like the rows of the loop table.
    json p = {{"uiCount_u32", c.count},      {"dZLow_dbl", c.low},   {"dZHigh_dbl", c.high},
              {"dZStep_dbl", c.step},        {"dZHome_dbl", c.home}, {"iType_i32", c.mode},
              {"bZInverted_bol", c.inverted}};
    const json loop = loadExperimentLoopOld(json{{"eType_u32", 4}, {"uLoopPars_dic", p}});
    // Stops here if no loop object came back, since at() on a null value would throw and hide the
    // real failure.
    ASSERT_TRUE(loop.is_object());
    EXPECT_EQ(loop.at("type"), "ZStackLoop");
    // The count is passed on unchanged, even when it is 0 or negative; only the home index is
    // adjusted to the stack.
    EXPECT_EQ(loop.at("count"), c.count);
    const json& parameters = loop.at("parameters");
    EXPECT_EQ(parameters.at("homeIndex"), c.homeIndex);
    // Compared exactly, so the expected steps are values that the division yields without
    // rounding, or the stored step itself. A negative step keeps its sign here.
    EXPECT_EQ(parameters.at("stepUm").get<double>(), c.stepUm);
    // The direction follows the mode alone: bZInverted_bol changes the home index but not this
    // flag, so mode 3 reports true even when inverted.
    EXPECT_EQ(parameters.at("bottomToTop"), c.mode < 4);
    EXPECT_FALSE(parameters.contains("deviceName"));
}

INSTANTIATE_TEST_SUITE_P(LoopParameters, ZStackTable, ::testing::ValuesIn(kZStackCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty device name is treated like a missing one, so a reader can take the presence of the key
// as a sign that a name is known.
TEST(LoopParameters, ZStackDeviceNameWhenNotEmpty) {
    const json named = loadExperimentLoopOld(
        J(R"({"eType_u32": 4, "uLoopPars_dic": {"uiCount_u32": 2, "wsZDevice_str": "Piezo"}})"));
    EXPECT_EQ(named.at("parameters").at("deviceName"), "Piezo");
    const json unnamed = loadExperimentLoopOld(
        J(R"({"eType_u32": 4, "uLoopPars_dic": {"uiCount_u32": 2, "wsZDevice_str": ""}})"));
    EXPECT_FALSE(unnamed.at("parameters").contains("deviceName"));
}

// The count goes out through the pointer and the remaining members through the return value. The
// start value -7 shows that a missing count leaves the caller's variable untouched, so callers
// must initialise it. A lone dPeriod_dbl is not enough for the first call to return parameters, as
// its count is missing.
TEST(LoopParameters, ReadTimePeriodStoresCountOnlyWhenNotZero) {
    int count = -7;
    EXPECT_TRUE(readTimePeriod(J(R"({"dPeriod_dbl": 1.0})"), &count).is_null());
    EXPECT_EQ(count, -7);
    EXPECT_TRUE(readTimePeriod(J(R"({"uiCount_u32": 4})"), &count).is_null());  // nothing copied
    EXPECT_EQ(count, 4);
    // A null pointer is allowed when the count is not wanted. An average of 0 is kept, since only
    // negative or non-numeric differences are dropped.
    EXPECT_EQ(readTimePeriod(J(R"({"uiCount_u32": 4, "dAvgPeriodDiff_dbl": 0})"), nullptr),
              J(R"({"periodDiff": {"avg": 0}})"));
}

// A wrong type in a member that gets converted is not replaced by a default: the library's
// exception leaves loadExperimentLoopOld with its own id. In these cases 306 comes from looking up
// a member in something that is no object, and 302 from converting a value of the wrong type.
TEST(LoopParameters, MistypedMembersPassTheJsonErrorsThrough) {
    using tov_test::expectJsonError;
    expectJsonError<json::type_error>([] { loadExperimentLoopOld(J("[]")); }, 306);
    expectJsonError<json::type_error>(
        [] { loadExperimentLoopOld(J(R"({"eType_u32": 3, "uLoopPars_dic": 5})")); }, 306);
    // The number is given as text. Unlike a time loop's duration, which is copied through as it
    // stands, the count is converted and so has to be numeric.
    expectJsonError<json::type_error>(
        [] { loadExperimentLoopOld(J(R"({"eType_u32": 3, "uLoopPars_dic": {"uiCount_u32": "5"}})")); }, 302);
    expectJsonError<json::type_error>(
        [] { loadExperimentLoopOld(J(R"({"eType_u32": 2, "uLoopPars_dic": {"dPosX_dic": {"a": "1"}}})")); },
        302);
    // The X value is valid here, so the point is built as far as its name, which must be a string.
    expectJsonError<json::type_error>(
        [] {
            loadExperimentLoopOld(J(R"({"eType_u32": 2, "uLoopPars_dic": {"dPosX_dic": {"a": 1},
                                        "pPosName_dic": {"a": 2}}})"));
        },
        302);
    // The integer 1 is not accepted in place of true, so flags stored as a list must be real
    // booleans.
    expectJsonError<json::type_error>(
        [] {
            loadExperimentLoopOld(J(R"({"eType_u32": 2, "pItemValid_dic": {"a": 1},
                                        "uLoopPars_dic": {"dPosX_dic": {"a": 1}}})"));
        },
        302);
    // Byte flags are expected as a string. The null accepted in the table above means no flags
    // set, but a number is an error.
    expectJsonError<json::type_error>(
        [] {
            loadExperimentLoopOld(J(R"({"eType_u32": 2, "pItemValid_bar": 1,
                                        "uLoopPars_dic": {"dPosX_dic": {"a": 1}}})"));
        },
        302);
}

}  // namespace
