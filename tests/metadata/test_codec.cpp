// Type-suffixed JSON: names, Base64, and the way between lite variants and JSON.
#include <climits>
#include <cstdint>
#include <locale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metadata/test_codec_helpers.h"
#include "tov/legacy/CZxByteArray.h"
#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/CZxLiteVariantW.h"
#include "tov/legacy/CZxString.h"
#include "tov/metadata/JsonMetadata.h"

namespace {

using nlohmann::json;
using tov_test::J;
using TovLegacy::CZxByteArray;
using TovLegacy::CZxLiteVariantR;
using TovLegacy::CZxLiteVariantW;
namespace JM = Tov::JsonMetadata;

// The index is padded with zeros to ten digits, the width of INT_MAX, so the text order of
// generated keys is also their numeric order: i0000000042 sorts before i2147483647.
TEST(Codec, GeneratedNames) {
    EXPECT_EQ(JM::makeJsonArrayNameFromIndex(0), "i0000000000");
    EXPECT_EQ(JM::makeJsonArrayNameFromIndex(42), "i0000000042");
    EXPECT_EQ(JM::makeJsonArrayNameFromIndex(INT_MAX), "i2147483647");
    EXPECT_EQ(JM::makeJsonItemName("a", "u32"), "a_u32");
}

// The split takes the last underscore, so a name may hold underscores itself: a_b_c_i32 gives
// a_b_c and i32. A key without an underscore comes back whole both as name and as suffix, and one
// that ends in an underscore has an empty suffix.
TEST(Codec, KeysSplitAtTheLastUnderscore) {
    struct Row {
        const char* key;
        const char* name;
        const char* suffix;
    };
    for (const Row& row : {Row{"a_b_c_i32", "a_b_c", "i32"}, Row{"_i32", "", "i32"}, Row{"name_", "name", ""},
                           Row{"plain", "plain", "plain"}, Row{"__m_runType_str", "__m_runType", "str"}}) {
        // The suffix is an output argument. Starting it with other text proves that the call
        // overwrites it even when the result is empty, as for "name_".
        std::string suffix = "unchanged";
        EXPECT_EQ(JM::makeVariantItemName(row.key, suffix), row.name) << row.key;
        EXPECT_EQ(suffix, row.suffix) << row.key;
    }
}

// A numeric punctuation that groups every three digits, as some user locales do.
struct GroupingPunct : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    // The character with value 3 is a group size, and the last size repeats, so a stream using
    // this facet would print 1234567 as 1,234,567.
    std::string do_grouping() const override { return "\3"; }
};

TEST(Codec, ChunkNames) {
    EXPECT_EQ(JM::chunkName("ImageDataSeq|", 0u), "ImageDataSeq|0!");
    EXPECT_EQ(JM::chunkName("ImageDataSeq|", 5u), "ImageDataSeq|5!");
    EXPECT_EQ(JM::chunkName("ImageMetadataSeqLV|", 0u), "ImageMetadataSeqLV|0!");
    EXPECT_EQ(JM::chunkName("CustomData|", ""), "CustomData|!");
    EXPECT_EQ(JM::chunkName("CustomData|", "X"), "CustomData|X!");
    EXPECT_EQ(JM::chunkName("CustomDataVarSeq|", "A", 7u), "CustomDataVarSeq|A7!");
    // Two ways to one name: the builders do not prevent it.
    EXPECT_EQ(JM::chunkName("CustomDataSeq|", "X1", 2u), JM::chunkName("CustomDataSeq|", "X", 12u));
    // The largest 32-bit unsigned index must keep its value; passed through a signed int it would
    // typically print as -1.
    EXPECT_EQ(JM::chunkName("ImageDataSeq|", 4294967295u), "ImageDataSeq|4294967295!");
}

TEST(Codec, ChunkNamesIgnoreTheGlobalLocale) {
    // The new locale owns the facet through its reference count, so nothing here deletes it.
    // Streams made after this call start with the grouping locale, which is why both names are
    // built while it is installed.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
    const std::string plain = JM::chunkName("ImageDataSeq|", 1234567u);
    const std::string named = JM::chunkName("CustomDataSeq|", "X", 1000u);
    // The global locale belongs to the whole process, so it is put back before the comparisons and
    // later tests do not inherit the grouping.
    std::locale::global(previous);
    EXPECT_EQ(plain, "ImageDataSeq|1234567!");
    EXPECT_EQ(named, "CustomDataSeq|X1000!");
}

TEST(Codec, Base64) {
    // The zero byte shows that the given length ends the data, not a terminator, and 0xff shows
    // that high bytes are not treated as negative.
    const unsigned char bytes[] = {'a', 'b', 'c', 0, 0xff};
    EXPECT_EQ(JM::encodeBase64(bytes, 3), "YWJj");
    // Five bytes make one full group of three and a rest of two, so the eight characters end in a
    // single "=".
    EXPECT_EQ(JM::encodeBase64(bytes, 5), "YWJjAP8=");
    // No bytes give JSON null, not an empty string. A null pointer does the same even with a
    // length of 3.
    EXPECT_TRUE(JM::encodeBase64(bytes, 0).is_null());
    EXPECT_TRUE(JM::encodeBase64(nullptr, 3).is_null());
    EXPECT_EQ(JM::decodeBase64("YWJjAP8="), std::vector<unsigned char>(bytes, bytes + 5));
    // Line breaks inside the text are skipped: the four characters around them still decode to the
    // three bytes of "abc".
    EXPECT_EQ(JM::decodeBase64("YW\r\nJj"), std::vector<unsigned char>(bytes, bytes + 3));
    EXPECT_TRUE(JM::decodeBase64("").empty());
    // Null is what the encoder gives for no bytes: it reads back as none.
    EXPECT_TRUE(JM::decodeBase64(json()).empty());
    // Apart from null, a value that is not text is refused with the library's own type error
    // instead of being read as no bytes.
    tov_test::expectJsonError<json::type_error>([] { JM::decodeBase64(5); }, 302);
}

// The bytes of a reader, as a chunk buffer.
Tov::ByteBuffer bytesOf(const CZxLiteVariantR& reader) {
    // The range is copied, so the returned buffer does not depend on the life of the reader.
    const char* data = static_cast<const char*>(reader.GetData());
    return Tov::ByteBuffer(data, data + reader.GetSize());
}

// The reader that Finalize fills is local, so its bytes have to be copied out by bytesOf before it
// is destroyed. A writer that received nothing gives an empty buffer.
Tov::ByteBuffer finalize(CZxLiteVariantW& writer) {
    CZxLiteVariantR reader;
    writer.Finalize(reader, 0);
    return bytesOf(reader);
}

TEST(LiteVariantToJson, RecordWithOneText) {
    CZxLiteVariantW w;
    w.LevelBegin(L"R");
    w.Set(L"abc", L"T");
    w.LevelEnd();
    EXPECT_EQ(JM::jsonFromLiteVariant(finalize(w)), J(R"({"R_dic": {"T_str": "abc"}})"));
}

// Each value's type picks the suffix, and the name is kept as it is. An empty byte array and an
// empty level have no suffix to show, so their keys end in a bare underscore with null as the
// value. The unnamed child of N is its second member and therefore gets index 1.
TEST(LiteVariantToJson, EveryItemType) {
    const unsigned char three[] = {1, 2, 3};
    CZxLiteVariantW w;
    w.LevelBegin(L"L");
    w.Set(true, L"b");
    w.Set(-5, L"i");
    w.Set(7u, L"u");
    w.Set(-5000000000ll, L"l");
    // The largest 64-bit unsigned value does not fit a signed integer, so this item fails if the
    // conversion goes through one.
    w.Set(18446744073709551615ull, L"ul");
    w.Set(0.5, L"d");
    w.Set(L"\u00e9t\u00e9", L"s");
    w.Set(three, 3ull, L"y");
    w.Set(CZxByteArray(), L"empty");
    w.Set(9u, L"no_name");
    w.Set(L"x", L"with_underscore");
    w.LevelBegin(L"E");
    w.LevelEnd();
    w.LevelBegin(L"N");
    w.Set(1, L"a");
    w.Set(2, L"");
    w.LevelEnd();
    w.LevelEnd();
    EXPECT_EQ(JM::jsonFromLiteVariant(finalize(w)), J(R"({"L_dic": {
        "b_bol": true, "i_i32": -5, "u_u32": 7, "l_i64": -5000000000, "ul_u64": 18446744073709551615,
        "d_dbl": 0.5, "s_str": "\u00e9t\u00e9", "y_bar": "AQID", "empty_": null, "no_name_u32": 9,
        "with_underscore_str": "x", "E_": null, "N_dic": {"i0000000001_i32": 2, "a_i32": 1}}})"));
}

// The index counts all the children before the unnamed one, not just other unnamed ones: c0, c1
// and c2 take positions 0 to 2, so this child becomes i0000000003.
TEST(LiteVariantToJson, UnnamedChildTakesItsPosition) {
    CZxLiteVariantW w;
    w.LevelBegin(L"L");
    for (unsigned i = 0; i < 3; ++i) w.Set(i, (L"c" + std::to_wstring(i)).c_str());
    w.Set(7u, L"");
    w.LevelEnd();
    const json record = JM::jsonFromLiteVariant(finalize(w)).at("L_dic");
    EXPECT_EQ(record.at("i0000000003_u32"), 7);
}

TEST(LiteVariantToJson, ReaderWithoutBytesAddsNothingAndCursorComesBack) {
    CZxLiteVariantR empty;
    json out;
    // The output stays null instead of turning into an empty object, so a caller can tell that
    // nothing was read.
    JM::makeJsonFromCZxLiteVariantR(out, empty);
    EXPECT_TRUE(out.is_null());
    EXPECT_TRUE(JM::jsonFromLiteVariant({}).is_null());

    CZxLiteVariantW w;
    w.LevelBegin(L"R");
    w.Set(1, L"a");
    w.LevelEnd();
    CZxLiteVariantR reader;
    w.Finalize(reader, 0);
    JM::makeJsonFromCZxLiteVariantR(out, reader);
    EXPECT_EQ(out, J(R"({"R_dic": {"a_i32": 1}})"));
    // The conversion has to step into the record to reach a_i32. Afterwards the reader must stand
    // on R again, so that the caller can go on using it from where it was.
    EXPECT_EQ(reader.GetCurrentType(), 11);
    EXPECT_EQ(std::wstring(reader.GetCurrentName().GetString()), L"R");
}

TEST(LiteVariantToJson, DeepNestingIsRefused) {
    CZxLiteVariantW w;
    // The levels are finalized while still open. What counts is the depth: the conversion must
    // stop with a plain runtime error before it follows all 400 levels.
    for (int i = 0; i < 400; ++i) w.LevelBegin(L"n");
    w.Set(1, L"leaf");
    tov_test::expectRuntimeError([&] { JM::jsonFromLiteVariant(finalize(w)); }, "metadata nested too deeply");
}

// JSON -> writer -> reader -> JSON, through one record level.
json liteRoundTrip(const json& members) {
    // The wrapping key has no type suffix. An object value becomes a record whatever its key says,
    // so the members come back under R_dic.
    CZxLiteVariantW w;
    JM::makeCZxLiteVariantWFromJson(w, json{{"R", members}});
    return JM::jsonFromLiteVariant(finalize(w));
}

TEST(JsonToLiteVariant, ScalarsComeBackUnderTheirSuffixes) {
    EXPECT_EQ(liteRoundTrip(J(R"({"b_bol": false, "i_i32": -1, "u_u32": 4294967295, "l_i64": -9000000000,
                                  "ul_u64": 18446744073709551615, "d_dbl": 2, "s_str": "t", "y_bar": "AQID",
                                  "n_dic": {"x_u32": 1}})")),
              J(R"({"R_dic": {"b_bol": false, "i_i32": -1, "u_u32": 4294967295, "l_i64": -9000000000,
                              "ul_u64": 18446744073709551615, "d_dbl": 2.0, "s_str": "t", "y_bar": "AQID",
                              "n_dic": {"x_u32": 1}}})"));
    // The library compares 2 and 2.0 as equal, so the comparison above cannot tell whether the
    // value came back as a float. This line checks the stored type.
    EXPECT_TRUE(liteRoundTrip(J(R"({"d_dbl": 2})")).at("R_dic").at("d_dbl").is_number_float());
}

// A record returns with the suffix dic, so x_i32 comes back as x_dic, and an empty record returns
// as null under "empty_". Floats are cut toward zero, 3.9 to 3 and -2.5 to -2, and values out of
// range end at the nearest limit: 1e20 gives 2147483647 and -1.0 gives 0 for an unsigned item.
TEST(JsonToLiteVariant, ConversionsOfTheJsonLibrary) {
    // Nested records whatever the suffix; unknown suffixes, empty ones and scalars under "dic"
    // are not written; generated names are not recognised.
    EXPECT_EQ(liteRoundTrip(J(R"({"x_i32": {"y_u32": 1}, "x_foo": 5, "plain": 5, "z_dic": 5, "e_": 1,
                                  "p_ptr": "AQID", "i0000000003_i32": 4, "empty_dic": {}})")),
              J(R"({"R_dic": {"x_dic": {"y_u32": 1}, "i0000000003_i32": 4, "empty_": null}})"));
    // The 32-bit integers take a boolean and truncate a float; the 64-bit ones refuse a boolean.
    EXPECT_EQ(
        liteRoundTrip(J(R"({"a_i32": true, "b_u32": 3.9, "c_i64": -2.5, "d_i32": 1e20, "e_u64": -1.0})")),
        J(R"({"R_dic": {"a_i32": 1, "b_u32": 3, "c_i64": -2, "d_i32": 2147483647, "e_u64": 0}})"));
    using tov_test::expectJsonError;
    expectJsonError<json::type_error>([] { liteRoundTrip(J(R"({"x_i64": true})")); }, 302);
    expectJsonError<json::type_error>([] { liteRoundTrip(J(R"({"x_u64": false})")); }, 302);
    expectJsonError<json::type_error>([] { liteRoundTrip(J(R"({"x_dbl": true})")); }, 302);
    expectJsonError<json::type_error>([] { liteRoundTrip(J(R"({"x_str": 5})")); }, 302);
    expectJsonError<json::type_error>([] { liteRoundTrip(J(R"({"x_i32": null})")); }, 302);
    expectJsonError<json::type_error>([] { liteRoundTrip(J(R"({"x_i32": "1"})")); }, 302);
    // The conversion works one way only: a 32-bit integer item accepts a boolean, but a boolean
    // item refuses a number.
    expectJsonError<json::type_error>([] { liteRoundTrip(J(R"({"x_bol": 1})")); }, 302);
    // An array is walked like a record, but its elements have no keys, and asking for one raises
    // the library's error 207. The bare number below ends in the same error.
    expectJsonError<json::invalid_iterator>([] { liteRoundTrip(J(R"({"x_i32": [1]})")); }, 207);
    expectJsonError<json::invalid_iterator>(
        [] {
            CZxLiteVariantW w;
            JM::makeCZxLiteVariantWFromJson(w, 5);
        },
        207);
    // Null and an empty array write nothing.
    CZxLiteVariantW w;
    // Neither value has an element to visit, so no key is ever asked for and the error 207 of the
    // cases above does not arise.
    JM::makeCZxLiteVariantWFromJson(w, json());
    JM::makeCZxLiteVariantWFromJson(w, json::array());
    EXPECT_TRUE(finalize(w).empty());
}

// The null is written as an empty byte array, which the lite form reads back without its suffix,
// as "y_". The member after it shows that writing goes on past the null.
TEST(JsonToLiteVariant, EmptyByteArrayWrittenAsNullCanBeWrittenAgain) {
    // Regression: null under "_bar" used to fail the way back with type error 302.
    EXPECT_EQ(liteRoundTrip(J(R"({"y_bar": null, "z_u32": 1})")),
              J(R"({"R_dic": {"y_": null, "z_u32": 1}})"));
}

TEST(JsonToLiteVariant, DeepNestingIsRefused) {
    json deep = {{"leaf_i32", 1}};
    // Each pass wraps everything built so far, so the leaf ends up under 400 nested records, and
    // liteRoundTrip adds one more around them.
    for (int i = 0; i < 400; ++i) deep = json{{"n_dic", deep}};
    tov_test::expectRuntimeError([&] { liteRoundTrip(deep); }, "metadata nested too deeply");
}

TEST(JsonCopy, CopiesAcceptedMembers) {
    const json src = J(R"({"a": 1, "b": "x", "n": null})");
    // The first function decides whether a member is accepted, and the second makes the value to
    // store. The test must come first: for "x", the call to get<int> would throw.
    auto isNumber = [](const json& v) { return v.is_number(); };
    auto twice = [](const json& v) { return json(v.get<int>() * 2); };
    auto same = [](const json& v) { return v; };

    json dst;
    EXPECT_TRUE(JM::jcpy(dst, "A", src, "a", isNumber, twice));
    EXPECT_FALSE(JM::jcpy(dst, "B", src, "b", isNumber, twice));
    EXPECT_FALSE(JM::jcpy(dst, "C", src, "missing", isNumber, twice));
    EXPECT_FALSE(JM::jcpy(dst, "D", J("[1]"), "a", isNumber, twice));
    // Refused and missing members leave no key behind, not even one with null, and the false
    // result is the only sign of them.
    EXPECT_EQ(dst, J(R"({"A": 2})"));

    // Elements follow the order of the requested names, not that of the source, and missing names
    // are left out, which gives "x" and then 1.
    JM::jcpyarray(dst, "list", src, {"b", "missing", "a"});
    JM::jcpyarray(dst, "none", J("5"), {"a"});
    // With a default, each requested name yields an element, so positions stay fixed: a is
    // accepted as 1, b is refused and becomes 0, and the missing name also becomes 0.
    JM::jcpyarray(dst, "full", src, {"a", "b", "missing"}, json(0), isNumber, same);
    EXPECT_EQ(dst, J(R"({"A": 2, "list": ["x", 1], "none": [], "full": [1, 0, 0]})"));

    EXPECT_TRUE(JM::jgetnotnull(src, {"n", "a"}).is_null());  // a present null is returned
    // Names are tried in order and the first one present wins: "missing" is passed over and b is
    // returned before a is looked at.
    EXPECT_EQ(JM::jgetnotnull(src, {"missing", "b", "a"}), "x");
    EXPECT_TRUE(JM::jgetnotnull(src, {}).is_null());
    EXPECT_TRUE(JM::jgetnotnull(J("[1]"), {"a"}).is_null());
    // The member is accepted here, so the failure comes from storing it: a number cannot be
    // indexed by a key, which the library reports as 305.
    tov_test::expectJsonError<json::type_error>(
        [&] {
            json scalar = 5;
            JM::jcpy(scalar, "A", src, "a", isNumber, twice);
        },
        305);
}

}  // namespace
