/*
 * Checks how the channel document is put together from a raw document, the already derived global
 * document and the component ranges. The helpers build a small valid input, and each test changes
 * the one part it is about, then reads the resulting channel entry. A channel starts from the
 * global sections, and the values of its plane and of the sample entry that plane refers to are
 * laid over them. Many expected values are therefore the global document with a few members
 * replaced. Malformed input is expected to throw, while optional data that is unusable falls back
 * to the global value or is left out.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tov/metadata/ChannelMetadata.h"

namespace {

using nlohmann::json;
using Tov::JsonMetadata::metadata;

// Passed for both minima and maxima by tests that are not about ranges; empty lists leave both
// members out of the volume.
const std::vector<float> kNoRanges;

// Little-endian doubles 0, 1, -1, 0 in Base64.
constexpr const char* kRotation = "AAAAAAAAAAAAAAAAAADwPwAAAAAAAPC/AAAAAAAAAAA=";

// Returned by value, so a test can change its copy freely. The calibration of 0.5 and the 100 by
// 200 voxels are the numbers behind the stage offsets in PixelToStageMatrix: half the extent is 25
// and 50.
json globalDoc() {
    return R"({
        "contents": {"frameCount": 4},
        "loops": {"TimeLoop": 0},
        "microscope": {"pinholeDiameterUm": 30.0, "objectiveMagnification": 20.0},
        "position": {"stagePositionUm": [0.0, 0.0, 0.0]},
        "time": {"absoluteJulianDayNumber": 0.0},
        "volume": {
            "axesCalibrated": [true, true, false],
            "axesCalibration": [0.5, 0.5, 1.0],
            "cameraTransformationMatrix": [1.0, 0.0, 0.0, 1.0],
            "componentDataType": "unsigned",
            "voxelCount": [100, 200, 1]
        }
    })"_json;
}

// `extra` is applied last and replaces members of the same name, so {"uiCompCount_u32": 2}
// overrides the 1 set here. No sample index is set by default, which makes the plane refer to
// sample entry 1.
json plane(const char* name, json extra = json::object()) {
    json p = {{"sDescription_str", name}, {"uiColor_u32", 0xFF00u}, {"uiCompCount_u32", 1u}};
    p.update(extra);
    return p;
}

// A raw document whose picture planes are listed under the generated item names.
json rawWithPlanes(const std::vector<json>& planes, const std::vector<json>& samples = {},
                   const char* listKey = "sPlaneNew_dic") {
    json planeList = json::object(), sampleList = json::object();
    // Nine zeros and the index make a name of ten digits, which holds for up to ten planes; an
    // eleventh would get a name one digit too long.
    for (std::size_t i = 0; i < planes.size(); ++i)
        planeList["i000000000" + std::to_string(i) + "_dic"] = planes[i];
    for (std::size_t i = 0; i < samples.size(); ++i)
        sampleList["i000000000" + std::to_string(i) + "_dic"] = samples[i];
    // The plane count is taken from the list, so the two agree unless a test changes one of them
    // afterwards.
    json pictures = {
        {"uiCount_u32", planes.size()}, {listKey, planeList}, {"sSampleSetting_dic", sampleList}};
    return {{"Attributes_dic", {{"uiComp_u32", 1u}}}, {"Metadata_dic", {{"sPicturePlanes_dic", pictures}}}};
}

// A sample entry with a camera matrix of two rows. `columns` is written as given and not checked
// against `data`, so a test can describe a matrix that is not 2 x 2. A null `device` leaves the
// device settings out altogether.
json sampleWithMatrix(int columns, const char* data, json device = nullptr) {
    json s = {{"matCameraToStage_dic", {{"Columns_u32", columns}, {"Rows_u32", 2}, {"Data_bar", data}}}};
    if (!device.is_null()) s["pDeviceSetting_dic"] = std::move(device);
    return s;
}

// Catches std::runtime_error alone. The JSON library's exceptions do not derive from it, so one of
// those leaves the function and fails the test instead of passing as the expected error.
void expectMessage(const json& raw, const char* message) {
    try {
        metadata(raw, globalDoc(), kNoRanges, kNoRanges);
        FAIL() << "no exception, expected " << message;
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

TEST(ChannelMetadata, SyntheticChannelWithoutPictureMetadata) {
    // Without a picture record all components go into one channel: 3 components give "RGB", the
    // colour 16777215 (0xFFFFFF) and a component count of 3. The global microscope section is not
    // copied into such a channel.
    json expected = {{"contents", {{"frameCount", 4}, {"channelCount", 1}}},
                     {"channels",
                      {{{"channel", {{"index", 0}, {"name", "RGB"}, {"colorRGB", 16777215}}},
                        {"loops", globalDoc()["loops"]},
                        {"volume", globalDoc()["volume"]}}}}};
    expected["channels"][0]["volume"]["componentCount"] = 3;
    EXPECT_EQ(metadata({{"Attributes_dic", {{"uiComp_u32", 3u}}}}, globalDoc(), kNoRanges, kNoRanges),
              expected);

    const json mono = metadata({{"Attributes_dic", {{"uiComp_u32", 1u}}}}, globalDoc(), kNoRanges, kNoRanges);
    EXPECT_EQ(mono["channels"][0]["channel"]["name"], "Mono");
    EXPECT_FALSE(mono["channels"][0].contains("microscope"));

    // A count of 0 and an absent count give the same message; an absent attributes record gives a
    // different one.
    expectMessage({{"Attributes_dic", {{"uiComp_u32", 0u}}}}, "Wrong component count");
    expectMessage({{"Attributes_dic", json::object()}}, "Wrong component count");
    expectMessage(json::object(), "Cannot parse image attributes");
}

// An existing metadata record without planes does not lead to the synthetic channel: the result
// has neither "channels" nor a channel count. With an empty global document there are no contents
// to copy either, and the result is null.
TEST(ChannelMetadata, NoPlanesGivesTheContentsAlone) {
    const json contentsOnly = {{"contents", {{"frameCount", 4}}}};
    EXPECT_EQ(metadata({{"Metadata_dic", json::object()}}, globalDoc(), kNoRanges, kNoRanges), contentsOnly);
    EXPECT_EQ(metadata(rawWithPlanes({}), globalDoc(), kNoRanges, kNoRanges), contentsOnly);
    EXPECT_TRUE(metadata({{"Metadata_dic", json::object()}}, json::object(), kNoRanges, kNoRanges).is_null());
}

TEST(ChannelMetadata, ChannelEntryFromPlaneAndGlobalSections) {
    const json doc = metadata(rawWithPlanes({plane("DAPI"), plane("GFP", {{"uiCompCount_u32", 2u}})}),
                              globalDoc(), kNoRanges, kNoRanges);
    // The channel count is the number of planes, 2, although the planes have 3 components
    // together.
    EXPECT_EQ(doc["contents"], json({{"frameCount", 4}, {"channelCount", 2}}));
    ASSERT_EQ(doc["channels"].size(), 2u);
    const json& first = doc["channels"][0];
    EXPECT_EQ(first["channel"], json({{"index", 0}, {"name", "DAPI"}, {"colorRGB", 0xFF00}}));
    EXPECT_EQ(first["loops"], globalDoc()["loops"]);
    json volume = globalDoc()["volume"];
    volume["componentCount"] = 1;
    EXPECT_EQ(first["volume"], volume);
    // The flags are present even when the plane names no modality, as an empty array.
    json microscope = globalDoc()["microscope"];
    microscope["modalityFlags"] = json::array();
    EXPECT_EQ(first["microscope"], microscope);
    EXPECT_EQ(doc["channels"][1]["channel"]["index"], 1);
    EXPECT_EQ(doc["channels"][1]["volume"]["componentCount"], 2);
}

TEST(ChannelMetadata, PlaneAndSampleListLookup) {
    // The new plane list wins over the old one.
    json raw = rawWithPlanes({plane("new")});
    // Both lists now hold an entry under the same name, so the channel's name tells which list was
    // read.
    raw["Metadata_dic"]["sPicturePlanes_dic"]["sPlane_dic"] = {{"i0000000000_dic", plane("old")}};
    EXPECT_EQ(metadata(raw, globalDoc(), kNoRanges, kNoRanges)["channels"][0]["channel"]["name"], "new");
    raw = rawWithPlanes({plane("old")}, {}, "sPlane_dic");
    EXPECT_EQ(metadata(raw, globalDoc(), kNoRanges, kNoRanges)["channels"][0]["channel"]["name"], "old");

    // Entries named "a" + index are found too.
    raw = rawWithPlanes({});
    // Replaces the whole picture record, so there is no sample list here; the channels are still
    // built.
    raw["Metadata_dic"]["sPicturePlanes_dic"] = {
        {"uiCount_u32", 2u}, {"sPlaneNew_dic", {{"a0_dic", plane("a0")}, {"a1_dic", plane("a1")}}}};
    const json doc = metadata(raw, globalDoc(), kNoRanges, kNoRanges);
    EXPECT_EQ(doc["channels"][0]["channel"]["name"], "a0");
    EXPECT_EQ(doc["channels"][1]["channel"]["name"], "a1");

    // Without "uiSampleIndex_u32" a plane refers to sample entry 1, not entry 0.
    const json objective0 = {{"pObjectiveSetting_dic", {{"dObjectiveMag_dbl", 10.0}}}};
    const json objective1 = {{"pObjectiveSetting_dic", {{"dObjectiveMag_dbl", 60.0}}}};
    // The objectives differ in magnification to show which entry was used: the first plane has no
    // index and gets 60 from entry 1, the second asks for entry 0 and gets 10.
    const json samples = metadata(
        rawWithPlanes({plane("DAPI"), plane("GFP", {{"uiSampleIndex_u32", 0u}})}, {objective0, objective1}),
        globalDoc(), kNoRanges, kNoRanges);
    EXPECT_EQ(samples["channels"][0]["microscope"]["objectiveMagnification"], 60.0);
    EXPECT_EQ(samples["channels"][1]["microscope"]["objectiveMagnification"], 10.0);
}

TEST(ChannelMetadata, AbsentPlaneFailsTheDocument) {
    json raw = rawWithPlanes({plane("DAPI")});
    // The count now promises a second plane that the list does not have. It is not skipped: the
    // whole call throws, and it does so too once the list itself is gone.
    raw["Metadata_dic"]["sPicturePlanes_dic"]["uiCount_u32"] = 2u;
    EXPECT_THROW(metadata(raw, globalDoc(), kNoRanges, kNoRanges), json::type_error);
    raw["Metadata_dic"]["sPicturePlanes_dic"].erase("sPlaneNew_dic");
    EXPECT_THROW(metadata(raw, globalDoc(), kNoRanges, kNoRanges), json::type_error);
}

TEST(ChannelMetadata, ComponentRanges) {
    // The braces around a single number make a JSON array of one element, so {10.0} is the
    // expected list [10.0]; nullptr stands for a member that must be absent.
    struct Case {
        const char* what;
        std::vector<float> minima, maxima;
        json first, second;  // componentMinima of both channels, null for none
    };
    // Lists of different length are ignored for both channels, even where values exist. Equal
    // lists that are too short serve the channels in order: the first takes the 10 and nothing is
    // left for the second.
    const Case cases[] = {
        {"one value per channel", {10, 20}, {100, 200}, {10.0}, {20.0}},
        {"no ranges", {}, {}, nullptr, nullptr},
        {"lengths differ", {10, 20}, {100, 200, 300}, nullptr, nullptr},
        {"too few for the second channel", {10}, {100}, {10.0}, nullptr},
    };
    const json raw = rawWithPlanes({plane("DAPI"), plane("GFP")});
    for (const Case& c : cases) {
        const json doc = metadata(raw, globalDoc(), c.minima, c.maxima);
        const json& v0 = doc["channels"][0]["volume"];
        const json& v1 = doc["channels"][1]["volume"];
        // value() returns null for a missing member, so presence and content are checked in one
        // comparison.
        EXPECT_EQ(v0.value("componentMinima", json()), c.first) << c.what;
        EXPECT_EQ(v1.value("componentMinima", json()), c.second) << c.what;
        // Maxima must be present exactly when minima are.
        EXPECT_EQ(v0.contains("componentMaxima"), !c.first.is_null()) << c.what;
    }
    const json doc = metadata(raw, globalDoc(), {10, 20}, {100, 200});
    EXPECT_EQ(doc["channels"][1]["volume"]["componentMaxima"], json({200.0}));

    // A channel of two components takes two values; a channel without components takes none.
    const json three = metadata(rawWithPlanes({plane("A", {{"uiCompCount_u32", 2u}}),
                                               plane("B", {{"uiCompCount_u32", 0u}}), plane("C")}),
                                globalDoc(), {1, 2, 3}, {4, 5, 6});
    // Values are handed out by a running position: A takes 1 and 2, B takes none and does not move
    // the position, so C gets the third pair, 3 and 6.
    EXPECT_EQ(three["channels"][0]["volume"]["componentMinima"], json({1.0, 2.0}));
    EXPECT_FALSE(three["channels"][1]["volume"].contains("componentMinima"));
    EXPECT_EQ(three["channels"][2]["volume"]["componentMaxima"], json({6.0}));
}

TEST(ChannelMetadata, CameraMatrixFromTheSample) {
    // The sample goes in as entry 1 because the plane has no sample index; entry 0 is an empty
    // filler to make that position right.
    const auto matrixOf = [](const json& sample) {
        return metadata(rawWithPlanes({plane("DAPI")}, {json::object(), sample}), globalDoc(), kNoRanges,
                        kNoRanges)["channels"][0]["volume"]["cameraTransformationMatrix"];
    };
    const json global = globalDoc()["volume"]["cameraTransformationMatrix"];
    EXPECT_EQ(matrixOf(sampleWithMatrix(2, kRotation)), json({0.0, 1.0, -1.0, 0.0}));
    // Three columns are not a 2 x 2 matrix, so the global one stays although the data holds four
    // doubles.
    EXPECT_EQ(matrixOf(sampleWithMatrix(3, kRotation)), global);
    // Bytes that form no whole double are left over; six doubles are no 2 x 2 matrix.
    EXPECT_EQ(matrixOf(sampleWithMatrix(2, "AAAAAAAAAAAAAAAAAADwPwAAAAAAAPC/AAAAAAAAAABhYmM=")),
              json({0.0, 1.0, -1.0, 0.0}));
    EXPECT_EQ(
        matrixOf(sampleWithMatrix(2, "AAAAAAAA8D8AAAAAAAAAQAAAAAAAAAhAAAAAAAAAEEAAAAAAAAAUQAAAAAAAABhA")),
        global);
    json noData = sampleWithMatrix(2, "");
    // With the shape stated but the data member missing, the global matrix stays as well.
    noData["matCameraToStage_dic"].erase("Data_bar");
    EXPECT_EQ(matrixOf(noData), global);
}

TEST(ChannelMetadata, PixelToStageMatrix) {
    const json device = {{"m_iXYUse0_i32", 1}, {"m_iXOrientation0_i32", 1}, {"m_iYOrientation0_i32", 1}};
    // Returns the whole volume, since several checks below ask whether the matrix is absent and
    // not what it holds.
    const auto volumeOf = [](const json& sample, json global) {
        return metadata(rawWithPlanes({plane("DAPI")}, {json::object(), sample}), global, kNoRanges,
                        kNoRanges)["channels"][0]["volume"];
    };
    // The global matrix [1, 0, 0, 1] stays: the sample's has three columns.
    EXPECT_EQ(
        volumeOf(sampleWithMatrix(3, kRotation, device), globalDoc())["pixelToStageTransformationMatrix"],
        json({0.5, 0.0, -25.0, 0.0, 0.5, -50.0}));
    // The sample's [0, 1, -1, 0] times the calibration 0.5 gives [0, 0.5, -0.5, 0]. The third
    // number of each row moves the image centre, pixel (50, 100), to the origin: -(0 * 50 + 0.5 *
    // 100) = -50 and -(-0.5 * 50 + 0 * 100) = 25.
    EXPECT_EQ(
        volumeOf(sampleWithMatrix(2, kRotation, device), globalDoc())["pixelToStageTransformationMatrix"],
        json({0.0, 0.5, -50.0, -0.5, 0.0, 25.0}));

    // The matrix depends on two conditions, checked one at a time from here: the device settings
    // must be in use, and the axis must be calibrated. If either fails, the member is left out and
    // no unscaled matrix appears.
    json unused = device;
    unused["m_iXYUse0_i32"] = 0;
    EXPECT_FALSE(volumeOf(sampleWithMatrix(3, kRotation, unused), globalDoc())
                     .contains("pixelToStageTransformationMatrix"));
    json uncalibrated = globalDoc();
    uncalibrated["volume"]["axesCalibrated"][0] = false;
    EXPECT_FALSE(volumeOf(sampleWithMatrix(3, kRotation, device), uncalibrated)
                     .contains("pixelToStageTransformationMatrix"));
    // The number 1 is not taken as true: the flag must be a JSON boolean, and another type throws.
    uncalibrated["volume"]["axesCalibrated"][0] = 1;
    EXPECT_THROW(volumeOf(sampleWithMatrix(3, kRotation, device), uncalibrated), json::type_error);
}

TEST(ChannelMetadata, PinholeAndObjectiveOverrideTheGlobalMicroscope) {
    // The negative refractive index counts as not set, so no member for it is expected below.
    const json objective = {
        {"pObjectiveSetting_dic",
         {{"dObjectiveMag_dbl", 60.0}, {"dObjectiveNA_dbl", 1.4}, {"dRefractIndex_dbl", -1.0}}}};
    const json doc =
        metadata(rawWithPlanes({plane("A", {{"dPinholeDiameter_dbl", 50.0}}),
                                plane("B", {{"dPinholeDiameter_dbl", -1.0}, {"uiSampleIndex_u32", 0u}})},
                               {json::object(), objective}),
                 globalDoc(), kNoRanges, kNoRanges);
    // The plane's pinhole and the objective of sample entry 1 replace the global 30 and 20, and
    // the numerical aperture is added although the global section has none.
    EXPECT_EQ(doc["channels"][0]["microscope"], json({{"pinholeDiameterUm", 50.0},
                                                      {"objectiveMagnification", 60.0},
                                                      {"objectiveNumericalAperture", 1.4},
                                                      {"modalityFlags", json::array()}}));
    // A negative pinhole leaves the global 30 in place, and the empty sample entry 0 leaves the
    // global magnification of 20.
    EXPECT_EQ(doc["channels"][1]["microscope"], json({{"pinholeDiameterUm", 30.0},
                                                      {"objectiveMagnification", 20.0},
                                                      {"modalityFlags", json::array()}}));
}

TEST(ChannelMetadata, ModalityFromMaskOrLegacyCode) {
    struct Case {
        const char* what;
        json members;
        json flags;
    };
    // A mask gives one flag for each of its set bits here: three for 0x200201, two for 0x3. The
    // code is used when the mask is missing or null, and codes above 12 share one result. It must
    // be stored as an unsigned number: the plain 2 is signed in JSON and gives no flags.
    const Case cases[] = {
        {"mask", {{"uiModalityMask_u64", 0x200201u}}, {"fluorescence", "laserScanConfocal", "spectral"}},
        {"mask wins over the code",
         {{"uiModalityMask_u64", 0x3u}, {"eModality_u32", 2u}},
         {"fluorescence", "brightfield"}},
        {"legacy code", {{"eModality_u32", 2u}}, {"fluorescence", "laserScanConfocal"}},
        {"null mask: the code",
         {{"uiModalityMask_u64", nullptr}, {"eModality_u32", 5u}},
         {"fluorescence", "laserScanConfocal", "multiphoton"}},
        {"code 12 on a colour plane", {{"eModality_u32", 12u}, {"uiCompCount_u32", 3u}}, {"brightfield"}},
        {"code above 12", {{"eModality_u32", 40u}}, {"fluorescence", "camera"}},
        {"signed code is ignored", {{"eModality_u32", 2}}, json::array()},
        {"neither", json::object(), json::array()},
    };
    for (const Case& c : cases) {
        const json doc = metadata(rawWithPlanes({plane("A", c.members)}), globalDoc(), kNoRanges, kNoRanges);
        EXPECT_EQ(doc["channels"][0]["microscope"]["modalityFlags"], c.flags) << c.what;
    }
}

TEST(ChannelMetadata, WavelengthsOfThePlane) {
    // A spectrum of a single point, whose wavelength is then the excitation wavelength of the
    // channel.
    const json line = {
        {"pPoint_dic",
         {{"Point0_dic", {{"dTValue_dbl", 1.0}, {"dWavelength_dbl", 488.0}, {"eType_u32", 4u}}}}}};
    const json probe = {{"pFluorescentProbe_dic", {{"m_ExcitationSpectrum_dic", line}}}};
    const json doc = metadata(rawWithPlanes({plane("A", probe)}), globalDoc(), kNoRanges, kNoRanges);
    EXPECT_EQ(doc["channels"][0]["channel"]["excitationLambdaNm"], 488.0);
    // The probe has no emission spectrum, so the emission member is left out, not set to 0 or
    // null.
    EXPECT_FALSE(doc["channels"][0]["channel"].contains("emissionLambdaNm"));
}

}  // namespace
