// A failed allocation anywhere under the metadata translation is an error, never an answer: the
// Nth allocation of each operation is made to fail, for every N (sampled beyond a few
// thousand), and each run must end in std::bad_alloc or give exactly what the unfailed run
// gives; a device's cached documents must then derive right on the next call.
//
// The failing allocator replaces malloc in the test program, which the sanitizers' own
// allocators forbid: these sweeps run in the plain builds and skip under the sanitizers.
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "metadata/test_codec_helpers.h"
#include "support/AllocationSweep.h"
#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/CZxSerializerXMLString.h"
#include "tov/legacy/CZxString.h"
#include "tov/legacy/CZxVariant.h"
#include "tov/metadata/JsonMetadata.h"
#include "tov/metadata/detail/MetadataDocuments.h"

namespace {

using nlohmann::json;
using Tov::ByteBuffer;
namespace JM = Tov::JsonMetadata;

// The key of list entry `i`, built with the library's own index naming, so the nested time loop,
// the planes and the samples are stored under names its readers look up.
std::string item(unsigned i) {
    return JM::makeJsonArrayNameFromIndex(static_cast<int>(i)) + "_dic";
}

// A lossless file of three channels, a time loop of 2 outside a Z stack of 3, with sample
// settings, calibration and texts: the records a microscope writes, small.
json acquisition() {
    // The numbers agree with each other: 64 pixels of 3 components at 2 bytes give 384 bytes a
    // row, and 2 time points of 3 Z positions give 6 frames. Lossless compression (0) needs the
    // level beside it, since the attributes document fails without one. The tile is as large as
    // the frame, which counts as no tiling.
    json attributes = {{"uiWidth_u32", 64u},           {"uiWidthBytes_u32", 384u},
                       {"uiHeight_u32", 48u},          {"uiComp_u32", 3u},
                       {"uiBpcInMemory_u32", 16u},     {"uiBpcSignificant_u32", 12u},
                       {"uiSequenceCount_u32", 6u},    {"eCompression_i32", 0},
                       {"dCompressionParam_dbl", 0.0}, {"uiTileWidth_u32", 64u},
                       {"uiTileHeight_u32", 48u},      {"ePixelType_i32", 0},
                       {"uiVirtualComponents_u32", 3u}};
    // Three positions from -2 to 2 in steps of 2: -2, 0 and 2, matching the count of 3. Keep
    // count, limits and step in agreement when changing one of them.
    const json zStack = {{"eType_u32", 4},
                         {"wsApplicationDesc_str", "Z stack"},
                         {"uLoopPars_dic",
                          {{"uiCount_u32", 3u},
                           {"dZLow_dbl", -2.0},
                           {"dZHigh_dbl", 2.0},
                           {"dZStep_dbl", 2.0},
                           {"bAbsolute_bol", false},
                           {"iType_i32", 0}}}};
    // The outer loop holds the Z stack as its one next level, so time varies slowest: frames 0 to
    // 2 are the first time point, 3 to 5 the second. The duration 3000 is 2 periods of 1500.
    const json time = {
        {"eType_u32", 1},
        {"wsApplicationDesc_str", "Time lapse"},
        {"uLoopPars_dic", {{"uiCount_u32", 2u}, {"dPeriod_dbl", 1500.0}, {"dDuration_dbl", 3000.0}}},
        {"uiNextLevelCount_u32", 1},
        {"ppNextLevelEx_dic", {{item(0), zStack}}}};
    static const char* const names[] = {"DAPI", "GFP", "mCherry"};
    json planes = json::object();
    json samples = json::object();
    // Each plane points to the sample entry of its own index. The shift moves the colour byte
    // down, giving 0xFF0000, 0x00FF00 and 0x0000FF, and the wavelengths rise with `c`: emission
    // 460, 520, 580 and excitation 400, 480, 560.
    for (unsigned c = 0; c < 3; ++c) {
        planes[item(c)] = {{"sDescription_str", names[c]},
                           {"uiColor_u32", 0xFF0000u >> (8 * c)},
                           {"uiCompCount_u32", 1u},
                           {"uiSampleIndex_u32", c},
                           {"uiModalityMask_u64", 16ull},
                           {"dEmissionWL_dbl", 460.0 + 60.0 * c},
                           {"dExcitationWL_dbl", 400.0 + 80.0 * c},
                           {"pFilterPath_dic", {{"m_uiCount_u32", 0u}}}};
        samples[item(c)] = {{"dObjectiveMag_dbl", 60.0},
                            {"dObjectiveNA_dbl", 1.4},
                            {"dRefractIndex1_dbl", 1.515},
                            {"pObjectiveSetting_dic",
                             {{"wsObjectiveName_str", "Plan Apo 60x Oil"},
                              {"dObjectiveMag_dbl", 60.0},
                              {"dObjectiveNA_dbl", 1.4},
                              {"dRefractIndex_dbl", 1.515}}},
                            {"pCameraSetting_dic", {{"CameraUserName_str", "Camera"}, {"Binning_u32", 1u}}},
                            {"sSpecSettings_dic", {{"Exposure_dbl", 100.0 + c}}}};
    }
    // The count must match the entries in the plane list: a plane that is counted but absent makes
    // the channel document throw instead of giving an answer.
    const json pictures = {{"uiCount_u32", 3u},
                           {"uiCompCount_u32", 3u},
                           {"sPlaneNew_dic", planes},
                           {"sSampleSetting_dic", samples}};
    // The values differ from one another where they can, and the list holds doubles, a boolean, an
    // integer, a string, a nested record and a byte array, so a sweep passes through the handling
    // of each kind.
    const json metadata = {{"dCalibration_dbl", 0.108},
                           {"bCalibrated_bol", true},
                           {"dAspect_dbl", 1.0},
                           {"dObjectiveMag_dbl", 60.0},
                           {"dObjectiveNA_dbl", 1.4},
                           {"wsObjectiveName_str", "Plan Apo 60x Oil"},
                           {"dTimeAbsolute_dbl", 2459000.75},
                           {"dXPos_dbl", 1200.5},
                           {"dYPos_dbl", -350.25},
                           {"dZPos_dbl", 4000.0},
                           {"dPinholeRadius_dbl", 25.0},
                           {"eTimeSource_i32", 1},
                           {"sPicturePlanes_dic", pictures},
                           {"Data_bar", "AAECAwQFBgcICQoLDA0ODxAREhM="}};
    // The item number decides the key in the text document: 0 is the image id, 4 the author, 5 the
    // description, 6 the capturing text and 9 the date.
    const json textInfo = {{"TextInfoItem_0_str", "image 17"},
                           {"TextInfoItem_4_str", "sweep"},
                           {"TextInfoItem_5_str", "three channels, time and Z"},
                           {"TextInfoItem_6_str", "Plan Apo 60x Oil, 1.40 NA"},
                           {"TextInfoItem_9_str", "2021-06-01 12:00:00"}};
    return {{"Attributes_dic", attributes},
            {"Experiment_dic", time},
            {"Metadata_dic", metadata},
            {"TextInfo_dic", textInfo}};
}

// Copies the bytes out, so the result stays valid after the reader that holds them is destroyed.
ByteBuffer bytesOf(const TovLegacy::CZxLiteVariantR& reader) {
    const auto* data = static_cast<const char*>(reader.GetData());
    return ByteBuffer(data, data + reader.GetSize());
}

// The four stored records of a file, as bytes. liteChunks() and xmlChunks() fill this by position,
// so the member order must stay the order of their return lists.
struct Chunks {
    ByteBuffer attributes, experiment, metadata, textInfo;
};

// Writes the four records in one call, each into its own variant, and copies the bytes before the
// variants go out of scope.
Chunks liteChunks(const json& raw) {
    TovLegacy::CZxLiteVariantR a, e, m, t;
    JM::writeRawMetadataToLiteVariants(raw, a, e, m, t);
    return {bytesOf(a), bytesOf(e), bytesOf(m), bytesOf(t)};
}

// Builds a named variant from the JSON members and saves it as UTF-8 XML. The serializer has no
// output argument: it finds its target string through a parameter list that holds a pointer named
// "stringUTF8", so `text` must live until Save has returned.
ByteBuffer xmlChunk(const wchar_t* name, const json& members) {
    TovLegacy::CZxVariant record;
    record.SetName(TovLegacy::CZxStringW(name, 0));
    JM::makeCZxVariantFromJson(record, members);
    TovLegacy::CZxStringA text;
    void* target = &text;
    TovLegacy::CZxVariant parameters;
    parameters.Append(TovLegacy::CZxVariant(target, TovLegacy::CZxStringW(L"stringUTF8", 0)));
    TovLegacy::CZxSerializerXMLString serializer;
    // A save that fails is reported here but does not stop the function, which still returns
    // whatever text there is.
    EXPECT_EQ(serializer.Save(parameters, record), 0);
    return ByteBuffer(text.GetString(), text.GetString() + text.GetLength());
}

// `raw` is const, so operator[] cannot add a missing member: all four records must be present, as
// they are in acquisition().
Chunks xmlChunks(const json& raw) {
    return {xmlChunk(L"Attributes", raw["Attributes_dic"]), xmlChunk(L"Experiment", raw["Experiment_dic"]),
            xmlChunk(L"Metadata", raw["Metadata_dic"]), xmlChunk(L"TextInfo", raw["TextInfo_dic"])};
}

// Fixes the result type to json, whose equality then compares whole documents. `after` stays empty
// for operations that keep no state between calls.
void sweep(const std::function<json()>& operation, const std::function<json()>& after = {}) {
    TovTest::sweepAllocations<json>(operation, after);
}

// The chunks are made before the sweep starts, so the allocations made to fail are those of
// decoding and not those of preparing the input.
TEST(AllocationFailures, DecodeLiteVariantRecords) {
    const Chunks chunks = liteChunks(acquisition());
    sweep([&] {
        return JM::readRawMetadataFromLiteVariants(chunks.attributes, chunks.experiment, chunks.metadata,
                                                   chunks.textInfo);
    });
}

// The same records as XML text, which takes the decoder through parsing instead of the binary
// variant format.
TEST(AllocationFailures, DecodeXmlRecords) {
    const Chunks chunks = xmlChunks(acquisition());
    sweep([&] {
        return JM::readRawMetadataFromVariants(chunks.attributes, chunks.experiment, chunks.metadata,
                                               chunks.textInfo);
    });
}

// Encoding runs inside the operation here, and the source document is built outside it. The four
// chunks are returned as one array, so a difference in any of them shows in a single comparison.
TEST(AllocationFailures, EncodeLiteVariantRecords) {
    const json raw = acquisition();
    sweep([&] {
        const Chunks chunks = liteChunks(raw);
        // The bytes as strings: json::binary() types its value before the bytes are allocated, and
        // a failure there leaves a binary value without storage.
        const auto bytes = [](const ByteBuffer& b) { return json(std::string(b.begin(), b.end())); };
        return json::array({bytes(chunks.attributes), bytes(chunks.experiment), bytes(chunks.metadata),
                            bytes(chunks.textInfo)});
    });
}

// The documents a device keeps, each derived through the whole road from the stored chunks: a
// failed derivation must leave nothing cached, so the next call on the same object answers right.
struct DocumentRow {
    // Also becomes the test's name suffix, so it must be unique in the table and made of letters,
    // digits or underscores.
    const char* name;
    // Returns by value: the answer is a copy that stays comparable after the Documents object has
    // been replaced.
    json (*derive)(JM::Documents&);
};

const DocumentRow kDocuments[] = {
    {"raw", [](JM::Documents& d) { return d.rawMetadata(); }},
    {"attributes", [](JM::Documents& d) { return d.attributes(); }},
    {"experiment", [](JM::Documents& d) { return d.experiment(); }},
    {"loopTable",
     [](JM::Documents& d) {
         // The table is no JSON value, so its rows are copied into an array, and the comparison
         // covers each row instead of just the size.
         const JM::LoopIndexTable& table = d.loopTable();
         json rows = json::array();
         for (std::uint64_t seq = 0; seq < table.size(); ++seq) rows.push_back(table.row(seq));
         return rows;
     }},
    {"loopIndexes", [](JM::Documents& d) { return json(d.loopIndexes()); }},
    {"textInfo", [](JM::Documents& d) { return d.textInfo(); }},
    {"globalMetadata", [](JM::Documents& d) { return d.globalMetadata(); }},
    {"channelMetadata", [](JM::Documents& d) { return d.metadata(); }},
    {"frameTimes",
     [](JM::Documents& d) {
         // NaN is unequal to itself, so two right answers holding one would compare as different.
         // The text "NaN" stands in for it.
         json times = json::array();
         for (const double t : d.frameTimes()) times.push_back(std::isnan(t) ? json("NaN") : json(t));
         return times;
     }},
    {"frameMetadata", [](JM::Documents& d) { return d.frameMetadata(4, ""); }},
};

// The callbacks a Documents object reads its input through. The first one keeps a reference to
// `chunks`, which must therefore outlive the object made from these sources.
JM::Documents::Sources sources(const Chunks& chunks) {
    JM::Documents::Sources s;
    s.rawMetadata = [&chunks] {
        return JM::readRawMetadataFromLiteVariants(chunks.attributes, chunks.experiment, chunks.metadata,
                                                   chunks.textInfo);
    };
    s.fileCreationTime = [] { return 2459000.5; };
    // One minimum and one maximum for each of the three components; lists of unequal length would
    // leave the ranges out of the channel document.
    s.componentRanges = [](std::vector<float>& minima, std::vector<float>& maxima) {
        minima.assign({0.0f, 1.0f, 2.0f});
        maxima.assign({4095.0f, 4000.0f, 3000.0f});
    };
    // Five times for six frames, so the last frame has no stored time. The fourth value, 1500, is
    // the start of the second time point. The bytes are copied because the array is local to the
    // callback.
    s.frameTimes = [] {
        const double times[] = {0.0, 250.0, 500.0, 1500.0, 1750.0};
        return ByteBuffer(reinterpret_cast<const char*>(times),
                          reinterpret_cast<const char*>(times) + sizeof times);
    };
    return s;
}

class DocumentAllocationFailures : public ::testing::TestWithParam<DocumentRow> {};

// `chunks` is declared before `documents`, so it is destroyed after it and the reference inside
// the sources stays valid throughout.
TEST_P(DocumentAllocationFailures, FailOrAnswerRightAndCacheNothingFailed) {
    const Chunks chunks = liteChunks(acquisition());
    const DocumentRow row = GetParam();
    std::unique_ptr<JM::Documents> documents;
    sweep(
        [&] {
            // A new object for each run, since an answer cached by the run before would skip the
            // allocations under test. If the construction itself throws, the assignment does not
            // happen and `documents` keeps the object it had.
            documents = std::make_unique<JM::Documents>("Device", sources(chunks));
            return row.derive(*documents);
        },
        [&] {
            // Every document of the same object, this one last: whatever a failure left
            // behind is asked for.
            for (const DocumentRow& other : kDocuments) {
                // The results are dropped; the calls matter for what they read from, and add to,
                // the shared caches before the document under test is asked for again.
                if (std::string(other.name) != row.name) other.derive(*documents);
            }
            return row.derive(*documents);
        });
}

INSTANTIATE_TEST_SUITE_P(Documents, DocumentAllocationFailures, ::testing::ValuesIn(kDocuments),
                         [](const ::testing::TestParamInfo<DocumentRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
