// Type-suffixed JSON from and to variant trees.
#include <string>

#include <gtest/gtest.h>

#include "metadata/test_codec_helpers.h"
#include "tov/legacy/CZxByteArray.h"
#include "tov/legacy/CZxString.h"
#include "tov/legacy/CZxVariant.h"
#include "tov/metadata/JsonMetadata.h"

namespace {

using nlohmann::json;
using tov_test::J;
using TovLegacy::CZxByteArray;
using TovLegacy::CZxStringW;
using TovLegacy::CZxVariant;
namespace JM = Tov::JsonMetadata;

CZxStringW W(const wchar_t* text) {
    return CZxStringW(text, 0);
}

// The output starts as null and is only filled by the conversion, so a null result means that
// nothing was added.
json toJson(const CZxVariant& v) {
    json out;
    JM::makeJsonFromCZxVariant(out, v);
    return out;
}

TEST(VariantToJson, RecordWithOneText) {
    CZxVariant record;
    record.SetName(W(L"R"));
    record.Append(CZxVariant(W(L"abc"), W(L"T")));
    EXPECT_EQ(toJson(record), J(R"({"R_dic": {"T_str": "abc"}})"));
}

// Members without a JSON form are left out but still hold their positions. The unnamed member
// follows ten others, the pointer among them, so its index is 10. The empty byte array keeps its
// suffix here and gives empty_bar, whereas the lite form gives "empty_".
TEST(VariantToJson, EveryKind) {
    const unsigned char three[] = {1, 2, 3};
    void* pointer = nullptr;
    CZxVariant inner;
    inner.Append(CZxVariant(pointer, W(L"p")));  // no JSON form: the list is skipped
    CZxVariant record;
    record.SetName(W(L"L"));
    record.Append(CZxVariant(true, W(L"b")));
    record.Append(CZxVariant(-5, W(L"i")));
    record.Append(CZxVariant(7u, W(L"u")));
    record.Append(CZxVariant(-5000000000ll, W(L"l")));
    record.Append(CZxVariant(18446744073709551615ull, W(L"ul")));
    record.Append(CZxVariant(0.5, W(L"d")));
    record.Append(CZxVariant(W(L"\u00e9"), W(L"s")));
    record.Append(CZxVariant(CZxByteArray(three, 3, 16), W(L"y")));
    record.Append(CZxVariant(CZxByteArray(), W(L"empty")));
    record.Append(CZxVariant(pointer, W(L"ptr")));
    record.Append(CZxVariant(9u, CZxStringW()));  // named "no_name": takes its position
    inner.SetName(W(L"onlyPointers"));
    // The name is set and the pointer added before this call, so the appended list is complete.
    // Its single member has no JSON form, and no key for the list appears in the expected record.
    record.Append(inner);
    EXPECT_EQ(toJson(record), J(R"({"L_dic": {
        "b_bol": true, "i_i32": -5, "u_u32": 7, "l_i64": -5000000000, "ul_u64": 18446744073709551615,
        "d_dbl": 0.5, "s_str": "\u00e9", "y_bar": "AQID", "empty_bar": null, "i0000000010_u32": 9}})"));
}

TEST(VariantToJson, NothingToConvertAddsNothing) {
    EXPECT_TRUE(toJson(CZxVariant()).is_null());
    // Appending a member and clearing the list leaves a named variant whose list has no members.
    // It still gets a key, while the default variant above adds nothing at all.
    CZxVariant emptyList;
    emptyList.Append(CZxVariant(1, W(L"x")));
    emptyList.ClearList();
    emptyList.SetName(W(L"E"));
    // A list without convertible members keeps an empty suffix: its key ends in "_".
    EXPECT_EQ(toJson(emptyList), J(R"({"E_": null})"));
}

TEST(VariantToJson, DeepNestingIsRefused) {
    CZxVariant deep;
    deep.SetName(W(L"n"));
    CZxVariant* level = &deep;
    for (int i = 0; i < 400; ++i) {
        CZxVariant inner;
        inner.SetName(W(L"n"));
        // The next level has to hang on the child stored in the tree, which Append returns by
        // reference. The local variant is gone at the end of each pass, so a pointer to it would
        // dangle.
        level = &level->Append(inner);
    }
    level->Append(CZxVariant(1, W(L"leaf")));
    tov_test::expectRuntimeError([&] { toJson(deep); }, "metadata nested too deeply");
}

// JSON -> variant -> JSON, through one record.
json variantRoundTrip(const json& members) {
    // The record is created and named before the conversion, which only fills in members. The name
    // R therefore does not come from the JSON, unlike in the lite round trip.
    CZxVariant record;
    record.SetName(W(L"R"));
    JM::makeCZxVariantFromJson(record, members);
    return toJson(record);
}

TEST(JsonToVariant, RoundTrip) {
    // An object becomes a record whatever its suffix, so x_i32 returns as x_dic. The members with
    // an unknown suffix or none, x_foo and plain, are dropped without an error.
    EXPECT_EQ(variantRoundTrip(J(R"({"b_bol": true, "i_i32": -1, "u_u32": 4294967295, "l_i64": -9000000000,
                                     "ul_u64": 18446744073709551615, "d_dbl": 2, "s_str": "t", "y_bar": "AQID",
                                     "n_dic": {"x_u32": 1}, "x_i32": {"y_u32": 2}, "x_foo": 5, "plain": 5})")),
              J(R"({"R_dic": {"b_bol": true, "i_i32": -1, "u_u32": 4294967295, "l_i64": -9000000000,
                              "ul_u64": 18446744073709551615, "d_dbl": 2.0, "s_str": "t", "y_bar": "AQID",
                              "n_dic": {"x_u32": 1}, "x_dic": {"y_u32": 2}}})"));
}

// The key comes back unchanged, because a variant keeps the byte array type even when it has no
// bytes. The lite form loses the suffix in the same case.
TEST(JsonToVariant, EmptyByteArrayWrittenAsNullCanBeWrittenAgain) {
    // Regression: the null that an empty byte array gives failed the way back with type error 302.
    EXPECT_EQ(variantRoundTrip(J(R"({"y_bar": null})")), J(R"({"R_dic": {"y_bar": null}})"));
}

TEST(JsonToVariant, ExistingMemberTakesTheValue) {
    CZxVariant record;
    record.SetName(W(L"R"));
    record.Append(CZxVariant(1u, W(L"a")));
    JM::makeCZxVariantFromJson(record, J(R"({"a_u32": 5, "b_u32": 6})"));
    // Two, not three: a_u32 is matched to the existing member a and replaces its value 1 with 5,
    // and only b is added.
    EXPECT_EQ(record.GetCount(), 2);
    EXPECT_EQ(toJson(record), J(R"({"R_dic": {"a_u32": 5, "b_u32": 6}})"));
}

TEST(JsonToVariant, JsonLibraryErrorsPassThrough) {
    using tov_test::expectJsonError;
    expectJsonError<json::type_error>([] { variantRoundTrip(J(R"({"x_str": 5})")); }, 302);
    expectJsonError<json::type_error>([] { variantRoundTrip(J(R"({"x_i64": true})")); }, 302);
    // The array is walked as if it were a record, and its element has no key to give, hence 207
    // instead of a type error. The bare number passed as members below fails the same way.
    expectJsonError<json::invalid_iterator>([] { variantRoundTrip(J(R"({"x_i32": [1]})")); }, 207);
    expectJsonError<json::invalid_iterator>([] { variantRoundTrip(J("5")); }, 207);
}

}  // namespace
