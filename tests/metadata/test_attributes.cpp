// The attributes and text information documents.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metadata/test_codec_helpers.h"
#include "tov/metadata/JsonMetadata.h"

namespace {

using nlohmann::json;
using tov_test::J;
namespace JM = Tov::JsonMetadata;

// The record of the worked example: uncompressed is absent, 2 is neither lossless nor lossy.
json exampleRecord() {
    // The row size fits the rest: 512 pixels of 1 component at 16 bits are 1024 bytes.
    return J(R"({"uiWidth_u32": 512, "uiHeight_u32": 256, "uiComp_u32": 1, "uiBpcInMemory_u32": 16,
                 "uiBpcSignificant_u32": 12, "uiSequenceCount_u32": 10, "uiWidthBytes_u32": 1024,
                 "eCompression_i32": 2})");
}

// Carries neither compression nor tile members, so a case that expects them has to add them in its
// patch. "unsigned" follows from the 12 significant bits; 32 would give "float".
json exampleDocument() {
    return J(R"({"widthPx": 512, "heightPx": 256, "componentCount": 1, "bitsPerComponentInMemory": 16,
                 "bitsPerComponentSignificant": 12, "sequenceCount": 10, "widthBytes": 1024,
                 "pixelDataType": "unsigned"})");
}

// One row of the table: a change to the record and the change it must cause in the document. An
// expected "{}" states that the document stays as it was.
struct AttributesCase {
    const char* name;
    const char* changes;   // merged into the example record (null members are removed)
    const char* expected;  // merged into the example document (null members are removed)
};

// The tile rows are compared with the frame of 512 by 256. An equal tile is left out, while one
// that differs is reported with both sides, even if one of them is 0. A frame width of 0 is
// dropped instead.
const AttributesCase kAttributesCases[] = {
    {"WorkedExample", "{}", "{}"},
    {"Significant32IsFloat", R"({"uiBpcSignificant_u32": 32})",
     R"({"bitsPerComponentSignificant": 32, "pixelDataType": "float"})"},
    {"Lossy", R"({"eCompression_i32": 1, "dCompressionParam_dbl": 0.5})",
     R"({"compressionType": "lossy", "compressionLevel": 0.5})"},
    {"AbsentCompressionCountsAsLossless", R"({"eCompression_i32": null, "dCompressionParam_dbl": 3.0})",
     R"({"compressionType": "lossless", "compressionLevel": 3.0})"},
    {"NegativeCompressionSetsNothing", R"({"eCompression_i32": -1})", "{}"},
    {"UnsignedWinsOverSigned", R"({"uiBpcInMemory_i32": 8})", "{}"},
    {"SignedAloneIsTaken", R"({"uiBpcInMemory_i32": 8, "uiBpcInMemory_u32": null})",
     R"({"bitsPerComponentInMemory": 8})"},
    {"NegativeSignedIsDropped", R"({"uiBpcInMemory_i32": -1, "uiBpcInMemory_u32": null})",
     R"({"bitsPerComponentInMemory": null})"},
    {"ZeroWidthIsDropped", R"({"uiWidth_u32": 0})", R"({"widthPx": null})"},
    {"StoredValueIsCopiedNotConverted", R"({"uiHeight_u32": 256.5})", R"({"heightPx": 256.5})"},
    {"TileAsLargeAsFrameIsNoTiling", R"({"uiTileWidth_u32": 512, "uiTileHeight_u32": 256})", "{}"},
    {"TileWithZeroHeight", R"({"uiTileWidth_u32": 256, "uiTileHeight_u32": 0})",
     R"({"tileWidthPx": 256, "tileHeightPx": 0})"},
    {"TileWithZeroWidth", R"({"uiTileWidth_u32": 0, "uiTileHeight_u32": 128})",
     R"({"tileWidthPx": 0, "tileHeightPx": 128})"},
};

class AttributesTable : public ::testing::TestWithParam<AttributesCase> {};

// Both documents are built anew for each row, so no row sees the patch of another. A merge patch
// cannot store a null, only remove a member, so the null rows test absence.
TEST_P(AttributesTable, GivesDocument) {
    json record = exampleRecord();
    record.merge_patch(J(GetParam().changes));
    json expected = exampleDocument();
    expected.merge_patch(J(GetParam().expected));
    EXPECT_EQ(JM::attributes(json{{"Attributes_dic", record}}), expected);
}

INSTANTIATE_TEST_SUITE_P(Attributes, AttributesTable, ::testing::ValuesIn(kAttributesCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Attributes, FailuresPassTheJsonErrorsThrough) {
    json losslessWithoutLevel = exampleRecord();
    // 0 means lossless, and the example record has no compression level, so looking up the missing
    // key gives error 403.
    losslessWithoutLevel["eCompression_i32"] = 0;
    tov_test::expectJsonError<json::out_of_range>(
        [&] {
            JM::attributes(json{{"Attributes_dic", losslessWithoutLevel}});
        },
        403);
    // None of the geometry keys: the document is still null when its significant bits are read.
    tov_test::expectJsonError<json::type_error>([] { JM::attributes(J(R"({"Attributes_dic": {}})")); }, 306);
    // A record that is a number fails with the same error as an empty one.
    tov_test::expectJsonError<json::type_error>([] { JM::attributes(J(R"({"Attributes_dic": 5})")); }, 306);
    // The width is text here, and reading it as a number is a type mismatch (302); strings are not
    // converted.
    tov_test::expectJsonError<json::type_error>(
        [] { JM::attributes(J(R"({"Attributes_dic": {"uiWidth_u32": "512"}})")); }, 302);
}

TEST(Attributes, WithoutAttributesRecordCannotParse) {
    // An object without the record, null and an array all end in the function's own runtime error,
    // not in a JSON one.
    for (const char* raw : {"{}", "null", "[]", R"({"Experiment_dic": {}})"}) {
        tov_test::expectRuntimeError([&] { JM::attributes(J(raw)); }, "Cannot parse image attributes");
    }
}

// A missing member and a null document both answer false. A compression type that is not a string
// throws instead of counting as "not lossless".
TEST(Attributes, IsCompressionLossLess) {
    EXPECT_TRUE(JM::isCompressionLossLess(J(R"({"compressionType": "lossless"})")));
    EXPECT_FALSE(JM::isCompressionLossLess(J(R"({"compressionType": "lossy"})")));
    EXPECT_FALSE(JM::isCompressionLossLess(J("{}")));
    EXPECT_FALSE(JM::isCompressionLossLess(J("null")));
    tov_test::expectJsonError<json::type_error>(
        [] { JM::isCompressionLossLess(J(R"({"compressionType": 1})")); }, 302);
}

// Item 13 has a key of its own but an empty text, so it is left out and the author remains alone.
TEST(TextInfo, KeepsNonEmptyItemsUnderTheirKeys) {
    EXPECT_EQ(JM::textInfo(J(R"({"TextInfo_dic": {"TextInfoItem_4_str": "A", "TextInfoItem_13_str": ""}})")),
              J(R"({"author": "A"})"));

    // Every position maps to its own key.
    const std::vector<std::string> keys = {"imageId",     "type",      "group",    "sampleId", "author",
                                           "description", "capturing", "sampling", "location", "date",
                                           "conclusion",  "info1",     "info2",    "optics",   "appVersion"};
    json record;
    json expected;
    // The position in `keys` is the item number, so item 4 with the text "t4" must come back as
    // "author": "t4".
    for (std::size_t i = 0; i < keys.size(); ++i) {
        record["TextInfoItem_" + std::to_string(i) + "_str"] = "t" + std::to_string(i);
        expected[keys[i]] = "t" + std::to_string(i);
    }
    // The 15 keys cover items 0 to 14, so item 15 has no key and must not appear.
    record["TextInfoItem_15_str"] = "ignored";
    EXPECT_EQ(JM::textInfo(json{{"TextInfo_dic", record}}), expected);
}

// The answer is null, not an empty object, whether the record is absent, holds just empty texts,
// is no object, or the document is an array. An item that is not a string still throws.
TEST(TextInfo, NothingToReportIsNull) {
    EXPECT_TRUE(JM::textInfo(J(R"({"Attributes_dic": {}})")).is_null());
    EXPECT_TRUE(JM::textInfo(J(R"({"TextInfo_dic": {"TextInfoItem_0_str": ""}})")).is_null());
    EXPECT_TRUE(JM::textInfo(J(R"({"TextInfo_dic": 7})")).is_null());
    EXPECT_TRUE(JM::textInfo(J("[1]")).is_null());
    tov_test::expectJsonError<json::type_error>(
        [] { JM::textInfo(J(R"({"TextInfo_dic": {"TextInfoItem_0_str": 5}})")); }, 302);
}

}  // namespace
