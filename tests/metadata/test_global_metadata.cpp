/*
 * Pins the document that globalMetadata derives from a raw record of attributes and picture
 * metadata, the experiment's loop list, a record holding the optics text and a creation time.
 * Small builders assemble such input, and the tests vary one group of members and look at the
 * section it feeds: contents, loops, volume, microscope, time or position. Much of it concerns
 * fallback: which stored value wins, what a missing, zero, negative or NaN value turns into, and
 * when a section is null. Wrongly typed members raise the JSON library's error, while missing
 * attributes give a std::runtime_error.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tov/metadata/GlobalMetadata.h"

namespace {

using nlohmann::json;
using Tov::JsonMetadata::globalMetadata;

// Differs from the absolute times stored by the records below, so a result shows whether the
// fallback was used.
constexpr double kCreated = 2459000.5;

json attributesOnly() {
    return {{"Attributes_dic",
             {{"uiWidth_u32", 512u},
              {"uiHeight_u32", 256u},
              {"uiSequenceCount_u32", 10u},
              {"uiBpcSignificant_u32", 12u}}}};
}

// Even an empty metadata object matters: its presence lets a Z-stack loop shape the volume, which
// the attributes alone do not allow.
json withMetadata(json metadata) {
    json raw = attributesOnly();
    raw["Metadata_dic"] = std::move(metadata);
    return raw;
}

// A null parameters argument leaves the key out altogether, so the loop looks like one recorded
// without parameters.
json loop(const char* type, unsigned count, json parameters = nullptr) {
    json l = {{"type", type}, {"count", count}, {"nestingLevel", 0}};
    if (!parameters.is_null()) l["parameters"] = std::move(parameters);
    return l;
}

json zStack(unsigned count, double stepUm) {
    return json::array({loop("ZStackLoop", count, {{"stepUm", stepUm}})});
}

// Width, height and sequence count become voxelCount and frameCount, and the rest shows the
// defaults: unit calibration marked as uncalibrated, a stage at the origin and the creation time
// passed in. The bit depth in memory is not stored, so it has no key instead of a default.
TEST(GlobalMetadata, AttributesOnly) {
    const json expected = R"({
        "contents": {"frameCount": 10},
        "loops": null,
        "microscope": null,
        "position": {"stagePositionUm": [0.0, 0.0, 0.0]},
        "time": {"absoluteJulianDayNumber": 2459000.5, "relativeTimeMs": 0.0},
        "volume": {
            "axesCalibrated": [false, false, false],
            "axesCalibration": [1.0, 1.0, 1.0],
            "axesInterpretation": ["distance", "distance", "distance"],
            "bitsPerComponentSignificant": 12,
            "componentDataType": "unsigned",
            "voxelCount": [512, 256, 1]
        }
    })"_json;
    EXPECT_EQ(globalMetadata(attributesOnly(), nullptr, nullptr, kCreated), expected);
    // Without the picture metadata a Z-stack loop changes nothing.
    json withStack = globalMetadata(attributesOnly(), zStack(21, 0.5), nullptr, kCreated);
    EXPECT_EQ(withStack["volume"], expected["volume"]);
    EXPECT_EQ(withStack["loops"], json({{"ZStackLoop", 0}}));
}

// The exact message is compared, so rewording it breaks this test.
TEST(GlobalMetadata, MissingOrEmptyAttributes) {
    try {
        globalMetadata(json::object(), nullptr, nullptr, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot parse image attributes");
    }
    // json::exception does not derive from std::runtime_error, so input that is no object has to
    // reach the same check and not fail inside the JSON library.
    EXPECT_THROW(globalMetadata(json::array(), nullptr, nullptr, 0), std::runtime_error);
    // An attributes record that is no object counts as one without members.
    const json g = globalMetadata({{"Attributes_dic", nullptr}}, nullptr, nullptr, 0);
    // Without a sequence count contents is null, while the volume still gets an extent of 1 on
    // each axis.
    EXPECT_TRUE(g["contents"].is_null());
    EXPECT_EQ(g["volume"]["voxelCount"], json({1, 1, 1}));
}

// Each type maps to its index in the experiment list. TimeLoop occurs at 0 and 3 and the later one
// wins. An empty list gives null, the same as no experiment.
TEST(GlobalMetadata, LoopPositions) {
    const json experiment = {loop("TimeLoop", 2), loop("XYPosLoop", 3), loop("ZStackLoop", 4),
                             loop("TimeLoop", 5)};
    EXPECT_EQ(globalMetadata(attributesOnly(), experiment, nullptr, 0)["loops"],
              json({{"TimeLoop", 3}, {"XYPosLoop", 1}, {"ZStackLoop", 2}}));
    EXPECT_TRUE(globalMetadata(attributesOnly(), json::array(), nullptr, 0)["loops"].is_null());

    // Picture metadata is present here, so the loop type alone keeps the Z axis at one
    // uncalibrated plane. ZStackLoopAccurate is listed under its own name but does not describe
    // the volume.
    const json accurate = json::array({loop("ZStackLoopAccurate", 7, {{"stepUm", 2.0}})});
    const json g = globalMetadata(withMetadata(json::object()), accurate, nullptr, 0);
    EXPECT_EQ(g["loops"], json({{"ZStackLoopAccurate", 0}}));
    EXPECT_EQ(g["volume"]["voxelCount"][2], 1);
    EXPECT_EQ(g["volume"]["axesCalibrated"][2], false);

    EXPECT_THROW(globalMetadata(attributesOnly(), json::array({{{"type", 4}}}), nullptr, 0),
                 json::type_error);
}

// The loop's count becomes the Z extent and the size of its step the calibration, so a downward
// step of -0.5 reports 0.5.
TEST(GlobalMetadata, ZStackAxis) {
    json volume = globalMetadata(withMetadata(json::object()), zStack(21, -0.5), nullptr, 0)["volume"];
    EXPECT_EQ(volume["voxelCount"], json({512, 256, 21}));
    EXPECT_EQ(volume["axesCalibration"][2], 0.5);
    EXPECT_EQ(volume["axesCalibrated"][2], true);

    // A zero step cannot scale an axis: the calibration falls back to 1.0 and the flag stays
    // false, though the 21 planes remain.
    volume = globalMetadata(withMetadata(json::object()), zStack(21, 0.0), nullptr, 0)["volume"];
    EXPECT_EQ(volume["axesCalibration"][2], 1.0);
    EXPECT_EQ(volume["axesCalibrated"][2], false);

    // NaN is passed on as the calibration but does not mark the axis as calibrated. It needs
    // std::isnan because NaN compares unequal to itself.
    volume = globalMetadata(withMetadata(json::object()), zStack(3, std::nan("")), nullptr, 0)["volume"];
    EXPECT_TRUE(std::isnan(volume["axesCalibration"][2].get<double>()));
    EXPECT_EQ(volume["axesCalibrated"][2], false);
}

// One calibration value serves both X and Y, while Z stays at 1.0 without a stack. The Y axis code
// changes only the second interpretation. The matrix is filled with 0.0 where the record has no
// member, so -1.0 and 1.0 on the diagonal give {-1, 0, 0, 1}.
TEST(GlobalMetadata, XYAxesAndMatrix) {
    json volume = globalMetadata(withMetadata({{"dCalibration_dbl", 0.108},
                                               {"bCalibrated_bol", true},
                                               {"ePictureYAxis_i32", 2},
                                               {"dStgLgCT11_dbl", -1.0},
                                               {"dStgLgCT22_dbl", 1.0}}),
                                 nullptr, nullptr, 0)["volume"];
    EXPECT_EQ(volume["axesCalibration"], json({0.108, 0.108, 1.0}));
    EXPECT_EQ(volume["axesCalibrated"], json({true, true, false}));
    EXPECT_EQ(volume["axesInterpretation"], json({"distance", "time", "distance"}));
    EXPECT_EQ(volume["cameraTransformationMatrix"], json({-1.0, 0.0, 0.0, 1.0}));

    // An uncalibrated axis reports 1.0 while the record's flag is kept.
    volume = globalMetadata(withMetadata({{"dCalibration_dbl", 0.0}, {"bCalibrated_bol", true}}), nullptr,
                            nullptr, 0)["volume"];
    EXPECT_EQ(volume["axesCalibration"], json({1.0, 1.0, 1.0}));
    EXPECT_EQ(volume["axesCalibrated"], json({true, true, false}));
}

// A significant depth of 32 bits selects float; 16 or no depth at all gives unsigned. The depth
// may be stored under a _u32 or an _i32 name, and with both present the _u32 member decides: 16
// beats 32, so the type is unsigned.
TEST(GlobalMetadata, PixelFormat) {
    struct Case {
        const char* what;
        json attributes;
        const char* type;
    };
    const Case cases[] = {
        {"32 significant bits", {{"uiBpcSignificant_u32", 32u}}, "float"},
        {"32 significant bits, signed member", {{"uiBpcSignificant_i32", 32}}, "float"},
        {"the unsigned member wins",
         {{"uiBpcSignificant_i32", 32}, {"uiBpcSignificant_u32", 16u}},
         "unsigned"},
        {"no bit depth", json::object(), "unsigned"},
    };
    for (const Case& c : cases) {
        const json volume = globalMetadata({{"Attributes_dic", c.attributes}}, nullptr, nullptr, 0)["volume"];
        EXPECT_EQ(volume["componentDataType"], c.type) << c.what;
    }
    // The depth in memory follows the same preference, 16 over 8. It does not stand in for the
    // significant depth, whose key stays absent.
    const json volume =
        globalMetadata({{"Attributes_dic", {{"uiBpcInMemory_i32", 8}, {"uiBpcInMemory_u32", 16u}}}}, nullptr,
                       nullptr, 0)["volume"];
    EXPECT_EQ(volume["bitsPerComponentInMemory"], 16);
    EXPECT_FALSE(volume.contains("bitsPerComponentSignificant"));
}

// A stored magnification of 0.0 does not count as a value, which sends the lookup on to the optics
// text. Null is returned both for a missing key and for a null microscope section, on which
// value() would throw.
json magnificationFromOptics(const std::string& optics) {
    const json microscope = globalMetadata(withMetadata({{"dObjectiveMag_dbl", 0.0}}), nullptr,
                                           {{"optics", optics}}, 0)["microscope"];
    return microscope.is_object() ? microscope.value("objectiveMagnification", json()) : json();
}

TEST(GlobalMetadata, MagnificationFromOpticsText) {
    struct Case {
        std::string optics;
        json magnification;
    };
    // The first number directly followed by x or X wins, so "1.5x relay, 40x objective" gives 1.5.
    // In "v1.2.3x" the start at 1 reads 1.2 and then meets a point, so the next start gives 2.3.
    // In "x40 0040x" the 40 follows its x, and the leading zeros of 0040 do not matter.
    const Case cases[] = {
        {"Dry 20x/0.75", 20.0},     {"Oil 60x", 60.0},
        {"Dry 10.5X", 10.5},        {"1.5x relay, 40x objective", 1.5},
        {"Dry objective", nullptr}, {"12.x then 4x", 4.0},  // "12." is no number before an x
        {"v1.2.3x", 2.3},                                   // the leftmost start that matches
        {"x40 0040x", 40.0},        {"", nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(magnificationFromOptics(c.optics), c.magnification) << c.optics;

    // A positive stored magnification takes precedence over the text, so 100.0 stands against the
    // 60x.
    const json stored = globalMetadata(withMetadata({{"dObjectiveMag_dbl", 100.0}}), nullptr,
                                       {{"optics", "Oil 60x"}}, 0)["microscope"];
    EXPECT_EQ(stored["objectiveMagnification"], 100.0);
    EXPECT_TRUE(globalMetadata(withMetadata(json::object()), nullptr, nullptr, 0)["microscope"].is_null());
}

TEST(GlobalMetadata, LongDigitRunsInOpticsTextAreCheap) {
    // Regression: a backtracking regular expression took seconds on 10,000 digits and
    // overflowed the stack on 30,000. Now a linear scan; a number too large for a double
    // gives no key.
    const std::string digits(30000, '7');
    EXPECT_EQ(magnificationFromOptics(digits), nullptr);
    // The number overflows as a whole. The scan must not retry from a later digit, where a shorter
    // run would fit a double.
    EXPECT_EQ(magnificationFromOptics(digits + "x"), nullptr);
    // Neither long run is followed by an x, so the scan has to get past both and still find 63.
    EXPECT_EQ(magnificationFromOptics(digits + "." + digits + " and 63x"), 63.0);
    // The value is positive on paper but far below the smallest double, and gives no key either.
    EXPECT_EQ(magnificationFromOptics("0." + std::string(30000, '0') + "5x"), nullptr);
    EXPECT_EQ(magnificationFromOptics(std::string(30000, '0') + "25x"), 25.0);
}

// The dropped zoom of -1.0 shows up because the whole object is compared. The pinhole is stored as
// a radius and reported as a diameter, 2 * 25 = 50. Refractive indexes of 1.0 and 1.515 report
// 1.515.
TEST(GlobalMetadata, MicroscopeKeysNeedPositiveValues) {
    json microscope = globalMetadata(withMetadata({{"wsObjectiveName_str", "Plan Apo 60x"},
                                                   {"dObjectiveNA_dbl", 1.4},
                                                   {"dProjectiveMag_dbl", 1.5},
                                                   {"dZoom_dbl", -1.0},
                                                   {"dRefractIndex1_dbl", 1.0},
                                                   {"dRefractIndex2_dbl", 1.515},
                                                   {"dPinholeRadius_dbl", 25.0}}),
                                     nullptr, nullptr, 0)["microscope"];
    EXPECT_EQ(microscope, json({{"objectiveName", "Plan Apo 60x"},
                                {"objectiveNumericalAperture", 1.4},
                                {"projectiveMagnification", 1.5},
                                {"immersionRefractiveIndex", 1.515},
                                {"pinholeDiameterUm", 50.0}}));

    // A second index of 1.515 is not enough when the first is 0.0. The empty name, the negative
    // radius and the NaN aperture are dropped too, and with no key left the section is null
    // instead of an empty object.
    microscope = globalMetadata(withMetadata({{"wsObjectiveName_str", ""},
                                              {"dRefractIndex1_dbl", 0.0},
                                              {"dRefractIndex2_dbl", 1.515},
                                              {"dPinholeRadius_dbl", -1.0},
                                              {"dObjectiveNA_dbl", std::nan("")}}),
                                nullptr, nullptr, 0)["microscope"];
    EXPECT_TRUE(microscope.is_null());

    // Text is not converted to a number, even when it reads like one.
    EXPECT_THROW(globalMetadata(withMetadata({{"dObjectiveMag_dbl", "60"}}), nullptr, nullptr, 0),
                 json::type_error);
}

// Stored values win over the defaults: the absolute time replaces kCreated, and the unstored Y
// coordinate becomes 0.0 between the two given ones.
TEST(GlobalMetadata, TimeAndPosition) {
    json g = globalMetadata(withMetadata({{"dTimeMSec_dbl", 12.5},
                                          {"eTimeSource_i32", 1},
                                          {"dTimeAbsolute_dbl", 2459100.25},
                                          {"dXPos_dbl", 1.0},
                                          {"dZPos_dbl", -3.0}}),
                            nullptr, nullptr, kCreated);
    EXPECT_EQ(g["time"], json({{"relativeTimeMs", 12.5},
                               {"timerSourceHardware", "NIDAQ"},
                               {"absoluteJulianDayNumber", 2459100.25}}));
    EXPECT_EQ(g["position"], json({{"stagePositionUm", {1.0, 0.0, -3.0}}}));

    // An absolute time of 0.0 counts as not recorded and yields the creation time. Timer source 0
    // has no name and so no key, and relativeTimeMs is left out as well, whereas a record without
    // picture metadata reports 0.0 for it.
    g = globalMetadata(withMetadata({{"eTimeSource_i32", 0}, {"dTimeAbsolute_dbl", 0.0}}), nullptr, nullptr,
                       kCreated);
    EXPECT_EQ(g["time"], json({{"absoluteJulianDayNumber", kCreated}}));
    // A device over a memory buffer passes 0 as creation time.
    g = globalMetadata(withMetadata({{"dTimeAbsolute_dbl", 0.0}}), nullptr, nullptr, 0.0);
    EXPECT_EQ(g["time"]["absoluteJulianDayNumber"], 0.0);
    // A NaN stored by the record stays.
    g = globalMetadata(withMetadata({{"dTimeAbsolute_dbl", std::nan("")}}), nullptr, nullptr, kCreated);
    EXPECT_TRUE(std::isnan(g["time"]["absoluteJulianDayNumber"].get<double>()));

    EXPECT_THROW(globalMetadata(withMetadata({{"eTimeSource_i32", "1"}}), nullptr, nullptr, 0),
                 json::type_error);
}

}  // namespace
