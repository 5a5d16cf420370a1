// The raw metadata document: composing it, and its way through lite-variant chunks and back.
#include <string>

#include <gtest/gtest.h>

#include "metadata/test_codec_helpers.h"
#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/CZxLiteVariantW.h"
#include "tov/metadata/JsonMetadata.h"

namespace {

using nlohmann::json;
using tov_test::J;
using TovLegacy::CZxLiteVariantR;
using TovLegacy::CZxLiteVariantW;
namespace JM = Tov::JsonMetadata;

// Copies the reader's data, so the result stays valid after the reader is gone, as recordChunk
// needs.
Tov::ByteBuffer bytesOf(const CZxLiteVariantR& reader) {
    const char* data = static_cast<const char*>(reader.GetData());
    return Tov::ByteBuffer(data, data + reader.GetSize());
}

// A record chunk: one level named `wrapper` holding the int32 member "v".
Tov::ByteBuffer recordChunk(const wchar_t* wrapper, int v) {
    // The level is closed before Finalize hands the finished data to the reader. An int is stored
    // as a signed 32-bit value, which is why the tests read the member back as v_i32.
    CZxLiteVariantW w;
    w.LevelBegin(wrapper);
    w.Set(v, L"v");
    w.LevelEnd();
    CZxLiteVariantR reader;
    w.Finalize(reader, 0);
    return bytesOf(reader);
}

TEST(RawMetadata, ComposeKeepsTheWrappedValues) {
    // The four arguments are told apart by position; wrapper names such as Any_dic and E_dic are
    // dropped and the fixed keys take their place.
    EXPECT_EQ(JM::composeRawMetadata(J(R"({"Any_dic": {"a_u32": 1}})"), J(R"({"E_dic": {"e": 2}})"),
                                     J(R"({"M_dic": {"m": 3}})"), J(R"({"T_dic": {"t": 4}})")),
              J(R"({"Attributes_dic": {"a_u32": 1}, "Experiment_dic": {"e": 2}, "Metadata_dic": {"m": 3},
                    "TextInfo_dic": {"t": 4}})"));
    // The first member in key order, the first element of an array, or the value itself.
    EXPECT_EQ(JM::composeRawMetadata(J(R"({"b": 2, "a": 1})"), J("[7, 8]"), J("5"), J("{}")),
              J(R"({"Attributes_dic": 1, "Experiment_dic": 7, "Metadata_dic": 5})"));
    // An array works as a wrapper too. null, [] and {} hold no value to take, so for the last
    // three arguments the key is left out.
    EXPECT_EQ(JM::composeRawMetadata(J(R"([{"x": 1}])"), J("null"), J("[]"), J("{}")),
              J(R"({"Attributes_dic": {"x": 1}})"));
    // The attributes are the one record that must be there: having an experiment does not save the
    // call.
    for (const char* attributes : {"null", "{}", "[]"}) {
        tov_test::expectRuntimeError(
            [&] { JM::composeRawMetadata(J(attributes), J(R"({"E_dic": {}})"), json(), json()); },
            "Cannot parse image attributes");
    }
}

TEST(RawMetadata, FromLiteVariantChunks) {
    // X and Y show that the experiment and text chunks are accepted whatever their level is
    // called.
    EXPECT_EQ(
        JM::readRawMetadataFromLiteVariants(recordChunk(L"SZxImageAttributes", 1), recordChunk(L"X", 2),
                                            recordChunk(L"SZxPictureMetadata", 3), recordChunk(L"Y", 4)),
        J(R"({"Attributes_dic": {"v_i32": 1}, "Experiment_dic": {"v_i32": 2}, "Metadata_dic": {"v_i32": 3},
                    "TextInfo_dic": {"v_i32": 4}})"));
    // Optional chunks of length 0 leave their keys out.
    EXPECT_EQ(JM::readRawMetadataFromLiteVariants(recordChunk(L"A", 1), {}, {}, {}),
              J(R"({"Attributes_dic": {"v_i32": 1}})"));
    tov_test::expectRuntimeError(
        [] { JM::readRawMetadataFromLiteVariants({}, recordChunk(L"E", 2), {}, {}); },
        "Cannot parse image attributes");

    // An attributes level without children is accepted, as a null record.
    CZxLiteVariantW w;
    w.LevelBegin(L"SZxImageAttributes");
    w.LevelEnd();
    CZxLiteVariantR empty;
    w.Finalize(empty, 0);
    // With no child to give the level a type, its key ends in a bare underscore and its value is
    // null. The wrapper member exists all the same, and that is enough for the attributes check,
    // unlike a document that is itself null.
    EXPECT_EQ(JM::jsonFromLiteVariant(bytesOf(empty)), J(R"({"SZxImageAttributes_": null})"));
    EXPECT_EQ(JM::readRawMetadataFromLiteVariants(bytesOf(empty), {}, {}, {}),
              J(R"({"Attributes_dic": null})"));
}

// Some values need the full width of their suffix: -4000000000 does not fit 32 bits and
// 18000000000000000000 exceeds the signed 64-bit range. The escape in wsName_str is left to the
// JSON parser, as a raw string literal does not resolve it. The nested loops have 3 and 2 steps,
// which makes the 6 of uiSequenceCount_u32.
const char* const kRawDocument = R"({
    "Attributes_dic": {"uiWidth_u32": 512, "uiHeight_u32": 256, "uiComp_u32": 1, "uiBpcInMemory_u32": 16,
                       "uiBpcSignificant_u32": 12, "uiSequenceCount_u32": 6, "eCompression_i32": 2,
                       "dCompressionParam_dbl": 0, "bFlag_bol": true, "iSigned_i32": -3, "lBig_i64": -4000000000,
                       "ulBig_u64": 18000000000000000000, "wsName_str": "caf\u00e9", "pData_bar": "AAEC/w=="},
    "Experiment_dic": {"eType_u32": 1, "uLoopPars_dic": {"i0000000000_dic": {"uiCount_u32": 3,
                       "dPeriod_dbl": 100.5}}, "ppNextLevelEx_dic": {"i0000000000_dic": {"eType_u32": 4,
                       "uLoopPars_dic": {"i0000000000_dic": {"uiCount_u32": 2, "dZStep_dbl": 1.5}}}}},
    "Metadata_dic": {"sPicturePlanes_dic": {"uiCount_u32": 1, "sPlaneNew_dic": {"a0_dic": {"uiCompCount_u32": 1}}}},
    "TextInfo_dic": {"TextInfoItem_4_str": "Author", "TextInfoItem_5_str": ""}
})";

TEST(RawMetadata, RoundTripThroughLiteVariants) {
    const json raw = J(kRawDocument);
    CZxLiteVariantR a, e, m, t;
    JM::writeRawMetadataToLiteVariants(raw, a, e, m, t);

    // Each record is one level at the root, named exactly like its wrapper.
    EXPECT_TRUE(JM::jsonFromLiteVariant(bytesOf(a)).contains("SZxImageAttributes_dic"));
    EXPECT_TRUE(JM::jsonFromLiteVariant(bytesOf(e)).contains("SZxExperiment_dic"));
    EXPECT_TRUE(JM::jsonFromLiteVariant(bytesOf(m)).contains("SZxPictureMetadata_dic"));
    EXPECT_TRUE(JM::jsonFromLiteVariant(bytesOf(t)).contains("SZxImageTextInfo_dic"));

    const json back = JM::readRawMetadataFromLiteVariants(bytesOf(a), bytesOf(e), bytesOf(m), bytesOf(t));
    // Numbers compare by value here, 0 equal to 0.0, so this cannot show a change of number type;
    // the next check does.
    EXPECT_EQ(back, raw);
    // A whole number under "dbl" comes back as a floating-point number.
    EXPECT_TRUE(back.at("Attributes_dic").at("dCompressionParam_dbl").is_number_float());

    // The public documents derived from both agree.
    EXPECT_EQ(JM::attributes(back), JM::attributes(raw));
    EXPECT_EQ(JM::textInfo(back), J(R"({"author": "Author"})"));
    std::vector<std::vector<std::uint32_t>> table;
    const json experiment = JM::experiment(back, JM::attributes(back), table);
    // Two nested loops give two entries, and 3 x 2 = 6 rows in the table.
    ASSERT_EQ(experiment.size(), 2u);
    EXPECT_EQ(table.size(), 6u);
}

TEST(RawMetadata, WritingLeavesReadersOfAbsentRecordsUntouched) {
    CZxLiteVariantR a, e, m, t;
    // The experiment reader starts with an older chunk, so that a write without an experiment can
    // be seen to leave its bytes alone.
    const Tov::ByteBuffer before = recordChunk(L"Old", 9);
    e.SetData(before.data(), before.size(), 0, 0);
    JM::writeRawMetadataToLiteVariants(J(R"({"Attributes_dic": {"x_u32": 1}})"), a, e, m, t);
    EXPECT_EQ(JM::jsonFromLiteVariant(bytesOf(a)), J(R"({"SZxImageAttributes_dic": {"x_u32": 1}})"));
    EXPECT_EQ(bytesOf(e), before);
    EXPECT_EQ(m.GetSize(), 0u);
    EXPECT_EQ(t.GetSize(), 0u);

    // An array has no records to look up; the call returns without throwing and the old experiment
    // chunk is still there.
    JM::writeRawMetadataToLiteVariants(J("[1, 2]"), a, e, m, t);
    EXPECT_EQ(bytesOf(e), before);

    // Members outside the table are not written; an empty record comes back as a null value.
    JM::writeRawMetadataToLiteVariants(
        J(R"({"Attributes_dic": {"k_": 1, "k_xyz": 2, "n_dic": {}, "w_u32": 3}})"), a, e, m, t);
    // The x_u32 from the first write is gone: a record that is present replaces the whole content
    // of its reader.
    EXPECT_EQ(JM::jsonFromLiteVariant(bytesOf(a)),
              J(R"({"SZxImageAttributes_dic": {"n_": null, "w_u32": 3}})"));
}

}  // namespace
