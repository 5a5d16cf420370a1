// Variant values, construction, assignment, typed access, members and search.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tov/legacy/CZxVariant.h"

using namespace TovLegacy;

namespace VariantTest {

// What the legacy library printed on standard output while action ran.
std::string printed(const std::function<void()>& action) {
    // Google Test allows one capture of stdout at a time, so calls of this helper must not be
    // nested.
    testing::internal::CaptureStdout();
    // A failed ASSERT inside action leaves only that function, so the capture is still ended
    // below.
    action();
    return testing::internal::GetCapturedStdout();
}

// The name is copied into a std::string before the temporaries it comes from are destroyed.
std::string runtypeOf(const CZxVariant& v) {
    return v.GetRunType().GetName().GetString();
}

}  // namespace VariantTest

namespace {

using VariantTest::printed;
using VariantTest::runtypeOf;

std::string utf8(const CZxStringW& s) {
    return s.GetUtf8();
}
// Passes no ok flag, so a variant without value simply gives "". A list gives the texts of its
// leaves, which lets the tables check whole lists with one string.
std::string textOf(const CZxVariant& v) {
    return utf8(v.GetCZxStringW());
}

CZxByteArray bytesOf(std::initializer_list<unsigned char> bytes) {
    const std::vector<unsigned char> data(bytes);
    return CZxByteArray(data.data(), data.size(), 1024);
}

// Builds a plain list by appending each member under its own name; nested calls make trees. A test
// that needs a record relabels the result with SetRunType afterwards.
CZxVariant listOf(std::initializer_list<CZxVariant> members, const wchar_t* name = L"list") {
    CZxVariant list(CZxListVariant(), name);
    for (const CZxVariant& m : members) list.Append(m);
    return list;
}

// ---- text forms ----

struct WriteCase {
    const char* label;
    // A function and not a finished value, so that the variant is built while its test runs and
    // not when the table is registered.
    std::function<CZxVariant()> make;
    // When this is false, text must be the starting text of the output, since a refused Write may
    // not touch it.
    bool written;
    const char* text;
};

class VariantWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(VariantWrite, WritesTheKindsTextForm) {
    const CZxVariant v = GetParam().make();
    // A text that no row produces, so an output left alone can be told from one written as empty.
    CZxStringW text(L"unchanged", 0);
    EXPECT_EQ(v.Write(text), GetParam().written);
    EXPECT_EQ(utf8(text), GetParam().text);
}

// Doubles are written with fifteen decimals and no exponent, whatever their size, so 1e20 fills 21
// digits before the point. The integer rows sit at the ends of their ranges to catch a detour
// through a narrower or signed type.
INSTANTIATE_TEST_SUITE_P(
    Kinds, VariantWrite,
    testing::Values(
        WriteCase{"int32", [] { return CZxVariant(-5, L"v"); }, true, "-5"},
        WriteCase{"uint32", [] { return CZxVariant(4294967291u, L"v"); }, true, "4294967291"},
        WriteCase{"int64Min", [] { return CZxVariant(LLONG_MIN, L"v"); }, true, "-9223372036854775808"},
        WriteCase{"uint64Max", [] { return CZxVariant(ULLONG_MAX, L"v"); }, true, "18446744073709551615"},
        WriteCase{"doubleFifteenDecimals", [] { return CZxVariant(0.1, L"v"); }, true, "0.100000000000000"},
        WriteCase{"doubleLarge", [] { return CZxVariant(1e20, L"v"); }, true,
                  "100000000000000000000.000000000000000"},
        WriteCase{"boolTrue", [] { return CZxVariant(true, L"v"); }, true, "true"},
        WriteCase{"boolFalse", [] { return CZxVariant(false, L"v"); }, true, "false"},
        WriteCase{"text", [] { return CZxVariant(L"a b", L"v"); }, true, "a b"},
        WriteCase{"bytes",
                  [] {
                      // Base64 splits the 16 bits 00 01 into the values 0, 0 and 4, which gives
                      // "AAE" and one padding sign.
                      return CZxVariant(bytesOf({0x00, 0x01}), L"v");
                  },
                  true, "AAE="},
        WriteCase{"emptyBytesWriteNothing", [] { return CZxVariant(CZxByteArray(), L"v"); }, false,
                  "unchanged"},
        WriteCase{"noValue", [] { return CZxVariant(); }, false, "unchanged"},
        // Leaf texts joined by single spaces: the empty list adds an empty text.
        WriteCase{"listLeaves",
                  [] {
                      // The third member is an empty list, and its empty text leaves two spaces
                      // between "a b" and the number.
                      return listOf({CZxVariant(1, L"a"), CZxVariant(L"a b", L"b"),
                                     CZxVariant(CZxListVariant(), L"c"), CZxVariant(2.5, L"d")});
                  },
                  true, "1 a b  2.500000000000000"}),
    [](const auto& info) { return std::string(info.param.label); });

struct ReadCase {
    const char* label;
    // Starts with a value that differs from the one parsed, so that a kept value and a parsed one
    // can be told apart.
    std::function<CZxVariant()> make;
    const wchar_t* text;
    // The variant's text after the read, which also shows the decimals that a double gains when it
    // is written back.
    const char* after;
};

class VariantRead : public testing::TestWithParam<ReadCase> {};

TEST_P(VariantRead, ReadsLikeTheScanConversion) {
    CZxVariant v = GetParam().make();
    // Success does not mean that a number was found: "abc" read into an int32 of 7 returns true
    // and leaves the 7.
    EXPECT_TRUE(v.Read(GetParam().text));
    EXPECT_EQ(textOf(v), GetParam().after);
}

// The kinds treat awkward input differently. An int32 keeps the low 32 bits, 99999999999 - 23 *
// 2^32 = 1215752191, while an int64 stops at its largest value. Without a number the int32 keeps
// its value but the double becomes 0. A bool is true for the exact text "true" alone; other case,
// "1" or a leading blank give false.
INSTANTIATE_TEST_SUITE_P(
    Kinds, VariantRead,
    testing::Values(
        ReadCase{"int32StopsAtLetters", [] { return CZxVariant(7, L"v"); }, L"12abc", "12"},
        ReadCase{"int32NoNumberKeepsValue", [] { return CZxVariant(7, L"v"); }, L"abc", "7"},
        ReadCase{"int32LeadingBlanks", [] { return CZxVariant(7, L"v"); }, L"  -3", "-3"},
        ReadCase{"int32BeyondRangeKeepsLowBits", [] { return CZxVariant(7, L"v"); }, L"99999999999",
                 "1215752191"},
        ReadCase{"uint32Negative", [] { return CZxVariant(0u, L"v"); }, L"-5", "4294967291"},
        ReadCase{"int64Saturates", [] { return CZxVariant(0LL, L"v"); }, L"99999999999999999999",
                 "9223372036854775807"},
        ReadCase{"uint64", [] { return CZxVariant(0ULL, L"v"); }, L"18446744073709551615",
                 "18446744073709551615"},
        ReadCase{"double", [] { return CZxVariant(1.0, L"v"); }, L"2.5e3", "2500.000000000000000"},
        ReadCase{"doubleNoNumberIsZero", [] { return CZxVariant(1.0, L"v"); }, L"abc", "0.000000000000000"},
        ReadCase{"boolExactTrue", [] { return CZxVariant(false, L"v"); }, L"true", "true"},
        ReadCase{"boolUpperCase", [] { return CZxVariant(true, L"v"); }, L"TRUE", "false"},
        ReadCase{"boolOne", [] { return CZxVariant(true, L"v"); }, L"1", "false"},
        ReadCase{"boolLeadingBlank", [] { return CZxVariant(true, L"v"); }, L" true", "false"},
        ReadCase{"text", [] { return CZxVariant(L"old", L"v"); }, L"new", "new"},
        ReadCase{"bytesFromBase64", [] { return CZxVariant(CZxByteArray(), L"v"); }, L"AAE=", "AAE="}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(VariantRead, ListReadChangesNothingAndFails) {
    CZxVariant list = listOf({CZxVariant(1, L"a")});
    EXPECT_FALSE(list.Read(L"5"));
    EXPECT_EQ(list.GetCount(), 1);
    CZxVariant none;
    EXPECT_FALSE(none.Read(L"5"));
    // Reading does not give a kind to a variant that has none.
    EXPECT_EQ(none.GetData(), nullptr);
}

// ---- equality ----

struct DoubleCase {
    const char* label;
    double a, b;
    // Expected of the helper and of both operators alike, since they must agree on the tolerance.
    bool equal;
};

class VariantDoubleEquality : public testing::TestWithParam<DoubleCase> {};

TEST_P(VariantDoubleEquality, UsesThreeUlpsOrThreeSmallestNormals) {
    const auto& c = GetParam();
    EXPECT_EQ(AlmostEqual(c.a, c.b, 3), c.equal);
    // Different names on purpose: they must not influence the comparison.
    EXPECT_EQ(CZxVariant(c.a, L"a") == CZxVariant(c.b, L"b"), c.equal);
    EXPECT_EQ(CZxVariant(c.a, L"a") == c.b, c.equal);
}

// Around 1.0 a distance of three epsilons still counts as equal and four do not; at 1e300 the
// allowed distance grows with the values. Near zero the limit is three times the smallest normal
// double, about 6.7e-308, so 1e-310 equals 0 and 1e-307 does not. NaN equals nothing, itself
// included.
INSTANTIATE_TEST_SUITE_P(
    Tolerances, VariantDoubleEquality,
    testing::Values(DoubleCase{"twoEpsilon", 1.0, 1.0 + 2 * DBL_EPSILON, true},
                    DoubleCase{"threeEpsilon", 1.0, 1.0 + 3 * DBL_EPSILON, true},
                    DoubleCase{"fourEpsilon", 1.0, 1.0 + 4 * DBL_EPSILON, false},
                    DoubleCase{"negativeFourEpsilon", -1.0, -1.0 - 4 * DBL_EPSILON, false},
                    DoubleCase{"scalesWithMagnitude", 1e300, 1e300 * (1.0 + 2 * DBL_EPSILON), true},
                    DoubleCase{"belowTheNormalFloor", 0.0, 1e-310, true},
                    DoubleCase{"aboveTheNormalFloor", 0.0, 1e-307, false},
                    DoubleCase{"nanIsNotItself", NAN, NAN, false},
                    DoubleCase{"nanIsNotZero", NAN, 0.0, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(VariantEquality, KindsAndNamesAndLists) {
    // The kinds must match before values are looked at: 5 as int32 is not 5 as int64.
    EXPECT_FALSE(CZxVariant(5, L"a") == CZxVariant(5LL, L"a"));
    EXPECT_TRUE(CZxVariant(5, L"a") == CZxVariant(5, L"b"));  // names take no part
    EXPECT_TRUE(CZxVariant() == CZxVariant());
    // Having no value differs from holding 0.
    EXPECT_FALSE(CZxVariant() == CZxVariant(0, L"a"));

    // Named members match in any order, "no_name" members by position.
    EXPECT_TRUE(listOf({CZxVariant(1, L"a"), CZxVariant(2, L"b")}) ==
                listOf({CZxVariant(2, L"b"), CZxVariant(1, L"a")}));
    // The empty names were replaced by "no_name" at construction, so 1 meets 2 at the first
    // position.
    EXPECT_FALSE(listOf({CZxVariant(1, L""), CZxVariant(2, L"")}) ==
                 listOf({CZxVariant(2, L""), CZxVariant(1, L"")}));
    EXPECT_TRUE(listOf({CZxVariant(1, L""), CZxVariant(2, L"")}) ==
                listOf({CZxVariant(1, L""), CZxVariant(2, L"")}));

    CZxVariant record = listOf({CZxVariant(1, L"a")});
    // Only the label changes here, and that alone makes two lists with the same members unequal.
    record.GetData()->SetRunType("RZxVariantTestLabel");
    EXPECT_FALSE(record == listOf({CZxVariant(1, L"a")}));
}

TEST(VariantEquality, TypedComparisonsConvertFirst) {
    // The variant is converted to the type on the right, so unlike the comparison of two variants
    // the kinds may differ.
    EXPECT_TRUE(CZxVariant(12, L"v") == CZxStringW(L"12", 0));
    EXPECT_TRUE(CZxVariant(0.5, L"v") == CZxStringW(L"0.500000000000000", 0));
    // The double becomes text with all fifteen decimals, which "0.5" does not match.
    EXPECT_FALSE(CZxVariant(0.5, L"v") == CZxStringW(L"0.5", 0));
    // -1 converted to unsigned is 2^32 - 1.
    EXPECT_TRUE(CZxVariant(-1, L"v") == 4294967295u);
    EXPECT_TRUE(CZxVariant(true, L"v") == 1);
    EXPECT_TRUE(CZxVariant(3, L"v") != 4);
    EXPECT_TRUE(CZxVariant(bytesOf({1, 2}), L"v") == bytesOf({1, 2}));

    // A failed conversion makes the operands unequal and prints its message, even where the list
    // on the right is empty too.
    std::string out = printed([] { EXPECT_FALSE(CZxVariant(5, L"v") == CZxListVariant()); });
    EXPECT_EQ(out, "Error: invalid variant type for array operation.");
    // The inequality runs into the same failed conversion, so it is true and prints the same
    // message.
    out = printed([] { EXPECT_TRUE(CZxVariant(5, L"v") != CZxListVariant()); });
    EXPECT_EQ(out, "Error: invalid variant type for array operation.");
    out = printed([] { EXPECT_FALSE(CZxVariant(L"x", L"v") == 1.0); });
    EXPECT_EQ(out, "");  // a text converts (to 0.0) without a message
    // Here the list is on the left and cannot become a number, so the message comes from the
    // integer getter.
    out = printed([] { EXPECT_FALSE(CZxVariant(CZxListVariant(), L"v") == 1); });
    EXPECT_EQ(out, "Can't convert to zx_int32!");
}

// ---- value kinds directly ----

TEST(VariantData, RuntypesCopiesAndRelabels) {
    CZxVariantDataZx_int32 i(5);
    CZxVariantDataDouble d(2.5);
    EXPECT_EQ(printed([&] { i.GetValueCopy(d); }),
              "Error: CZxVariantDataZx_int32::GetValueCopy(), incompatible types!");
    // The refused copy must leave the other object's value as it was.
    EXPECT_EQ(d.Get(), 2.5);
    // A scalar's runtype is fixed. Even its own name is answered with -9, only without the message
    // that another kind's name brings.
    EXPECT_EQ(printed([&] { EXPECT_EQ(i.SetRunType(CZxVariantDataZx_int32::GetClassRunType()), -9); }), "");
    EXPECT_EQ(printed([&] { EXPECT_EQ(i.SetRunType(CZxVariantDataDouble::GetClassRunType()), -9); }),
              "Error: CZxVariantData::SetRunType(), can't set runtype!");

    CZxVariantDataCZxListVariant list;
    // A list takes any name, registered or not, and this is how the tests turn lists into records.
    EXPECT_EQ(list.SetRunType("AnyName"), 0);
    EXPECT_EQ(std::string(list.GetRunType().GetName().GetString()), "AnyName");
    EXPECT_EQ(printed([&] { list.GetValueCopy(d); }),
              "Error: CZxVariantDataCZxListVariant::GetValueCopy, can't get to this type of data!");

    // A list relabelled with a scalar kind's name is still no scalar.
    CZxVariantDataCZxListVariant disguised;
    // The label now claims int32 although the object is still a list. The copy must go by the real
    // kind, or it would treat a list's storage as an integer.
    disguised.SetRunType(CZxVariantDataZx_int32::GetClassRunType());
    EXPECT_EQ(printed([&] { i.GetValueCopy(disguised); }),
              "Error: CZxVariantDataZx_int32::GetValueCopy(), incompatible types!");
}

// Regression: a deep copy of a record whose runtype is not registered used to
// come back without value, losing every member.
TEST(VariantData, DeepCopyOfUnregisteredRecordKeepsMembers) {
    CZxVariant record = listOf({CZxVariant(1, L"x"), CZxVariant(L"t", L"y")}, L"rec");
    // The name must stay out of the registry, since another test registering it would stop this
    // one from taking the path without a sample.
    record.GetData()->SetRunType("RZxVariantTestNeverRegistered");
    std::string out = printed([&] {
        // The copy first looks for a registered sample, which prints the message, and must then
        // still copy the members.
        const CZxVariant copy(record);
        EXPECT_EQ(runtypeOf(copy), "RZxVariantTestNeverRegistered");
        // Ends the lambda if members are lost, as the lookups below would have nothing to find.
        ASSERT_EQ(copy.GetCount(), 2);
        EXPECT_EQ(copy[L"x"].GetZx_int32(), 1);
        EXPECT_EQ(textOf(copy[L"y"]), "t");
        EXPECT_TRUE(copy == record);
    });
    // Compared in full, so the copy may print the message once and nothing else.
    EXPECT_EQ(out,
              "Error: CZxVariant::GetRunTypeSample(), can't find: 'RZxVariantTestNeverRegistered' runtype!");
}

// ---- construction and names ----

TEST(VariantName, ValidationReplacesButNeverResizes) {
    // A digit or a dot is refused as first character but allowed later. Each bad character becomes
    // one underscore, so "1st value" keeps its nine characters. Only the empty name grows, into
    // "no_name".
    struct {
        const wchar_t* given;
        const char* valid;
        bool changed;
    } const cases[] = {
        {L"", "no_name", true},         {L"1st value", "_st_value", true},
        {L"a.b-c_d", "a.b-c_d", false}, {L"\u00e9t\u00e9", "_t_", true},
        {L"_9", "_9", false},           {L".x", "_x", true},
    };
    for (const auto& c : cases) {
        // The same name goes through the constructor and through SetName, which must apply the
        // same rules.
        EXPECT_EQ(utf8(CZxVariant(1, c.given).GetName()), c.valid);
        CZxVariant v;
        // The result tells whether the name had to be altered, so false is the good case.
        EXPECT_EQ(v.SetName(c.given), c.changed) << c.valid;
        EXPECT_EQ(utf8(v.GetName()), c.valid);
    }
    EXPECT_EQ(utf8(CZxVariant().GetName()), "");  // the default constructor does not validate
}

TEST(VariantConstruction, OverloadsPickTheKind) {
    // Where std::int64_t is long, it is a type of its own beside long long, and the same goes for
    // the unsigned pair. Such arguments must still reach the 64-bit kinds without an ambiguous
    // call.
    const std::int64_t i64 = -4;
    const std::uint64_t u64 = 4;
    const size_t size = 4;
    // A char pointer also converts to bool in C++, so this checks that the text overload wins for
    // a variable as well as for a literal.
    const char* narrow = "\xc3\xa9";
    struct {
        CZxVariant v;
        const char* runtype;
    } const cases[] = {
        {CZxVariant(1, L"v"), "zx_int32"},
        {CZxVariant(1u, L"v"), "zx_uint32"},
        {CZxVariant(1LL, L"v"), "zx_int64"},
        {CZxVariant(1ULL, L"v"), "zx_uint64"},
        {CZxVariant(i64, L"v"), "zx_int64"},
        {CZxVariant(u64, L"v"), "zx_uint64"},
        {CZxVariant(size, L"v"), "zx_uint64"},
        {CZxVariant(1.0, L"v"), "double"},
        {CZxVariant(true, L"v"), "bool"},
        {CZxVariant(static_cast<void*>(nullptr), L"v"), "voidPtr"},
        {CZxVariant("text", L"v"), "CZxStringW"},
        {CZxVariant(L"text", L"v"), "CZxStringW"},
        {CZxVariant(narrow, L"v"), "CZxStringW"},
        {CZxVariant(CZxByteArray(), L"v"), "CZxByteArray"},
        {CZxVariant(CZxListVariant(), L"v"), "CZxListVariant"},
        {CZxVariant(), "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runtypeOf(c.v), c.runtype);
        // Type change starts disabled for every kind built here, also for the variant without
        // value.
        EXPECT_FALSE(c.v.IsEnabledTypeChange());
    }
    EXPECT_EQ(textOf(CZxVariant(narrow, L"v")), "\xc3\xa9");
    // Assigning NaN with a change of kind gives 1.0 instead, as the assignment table shows;
    // construction does not.
    EXPECT_TRUE(std::isnan(CZxVariant(NAN, L"v").GetDouble()));  // stored unchanged

    CZxVariant source(7, L"src");
    // Copy construction takes over the permission and the name, unlike assignment, which takes the
    // value only.
    source.EnableTypeChange(true);
    const CZxVariant copy(source);
    EXPECT_TRUE(copy.IsEnabledTypeChange());
    EXPECT_EQ(utf8(copy.GetName()), "src");
}

// ---- assignment: permission matrix ----

struct AssignCase {
    const char* label;
    // Makes the variant that is assigned to; the test then sets its name and permission itself.
    std::function<CZxVariant()> target;
    // The permission under test. It is needed when the assignment would replace the kind or the
    // runtype label.
    bool typeChange;
    std::function<void(CZxVariant&)> assign;
    // For a refused assignment this and textAfter describe the target as it was before.
    const char* runtypeAfter;
    const char* textAfter;
    // The exact output, empty if the assignment must stay quiet.
    const char* message;
};

// Google Test finds this overload through the argument's namespace and prints the label; otherwise
// it would dump the bytes of the struct.
void PrintTo(const AssignCase& c, std::ostream* os) {
    *os << c.label;
}

class VariantAssign : public testing::TestWithParam<AssignCase> {};

TEST_P(VariantAssign, ChangesKindOnlyWithPermission) {
    const auto& c = GetParam();
    CZxVariant v = c.target();
    // Set to something that no source uses, so a name copied along with the value would be
    // noticed.
    v.SetName(L"target");
    v.EnableTypeChange(c.typeChange);
    EXPECT_EQ(printed([&] { c.assign(v); }), c.message);
    EXPECT_EQ(runtypeOf(v), c.runtypeAfter);
    EXPECT_EQ(textOf(v), c.textAfter);
    EXPECT_EQ(utf8(v.GetName()), "target");  // assignment copies the value only
    // The permission belongs to the target too and must survive both success and refusal.
    EXPECT_EQ(v.IsEnabledTypeChange(), c.typeChange);
}

// The wording depends on the overload: the text for int names the operator, the one for long long
// ends in a period, the last does not. The table compares whole outputs, so the three cannot be
// merged.
const char* const kRefusedInt = "Error: CZxVariant::operator=, can't do assignment - type change not enabled";
const char* const kRefusedLL = "Error: can't do assignment, type change not enabled.";
const char* const kRefused = "Error: can't do assignment, type change not enabled";

// The label is all that separates this record from a plain list. It is enough to make replacing or
// removing members subject to permission.
CZxVariant recordOfOne() {
    CZxVariant r = listOf({CZxVariant(1, L"a")});
    r.GetData()->SetRunType("RZxVariantTestLabel");
    return r;
}

// Most rows come in pairs, refused without permission and done with it. A refusal leaves kind and
// value alone, and an empty target refuses a value just as a filled one does. Only empty into
// empty or a value of the same kind passes without permission. NaN is stored as it is in a double,
// but becomes 1.0 if the assignment also has to change the kind.
INSTANTIATE_TEST_SUITE_P(
    Matrix, VariantAssign,
    testing::Values(
        AssignCase{"sameKindNeedsNoPermission", [] { return CZxVariant(0, L"v"); }, false,
                   [](CZxVariant& v) { v = 7; }, "zx_int32", "7", ""},
        AssignCase{"intRefused", [] { return CZxVariant(0.0, L"v"); }, false, [](CZxVariant& v) { v = 7; },
                   "double", "0.000000000000000", kRefusedInt},
        AssignCase{"intChangesKind", [] { return CZxVariant(0.0, L"v"); }, true, [](CZxVariant& v) { v = 7; },
                   "zx_int32", "7", ""},
        AssignCase{"longLongRefused", [] { return CZxVariant(0, L"v"); }, false,
                   [](CZxVariant& v) { v = 7LL; }, "zx_int32", "0", kRefusedLL},
        AssignCase{"int64PicksTheWideKind", [] { return CZxVariant(0, L"v"); }, true,
                   [](CZxVariant& v) { v = std::int64_t{-7}; }, "zx_int64", "-7", ""},
        AssignCase{"sizeTPicksUnsignedWide", [] { return CZxVariant(0, L"v"); }, true,
                   [](CZxVariant& v) { v = size_t{7}; }, "zx_uint64", "7", ""},
        AssignCase{"unsignedRefused", [] { return CZxVariant(0, L"v"); }, false,
                   [](CZxVariant& v) { v = 7u; }, "zx_int32", "0", kRefused},
        AssignCase{"doubleIntoNothingRefused", [] { return CZxVariant(); }, false,
                   [](CZxVariant& v) { v = 1.5; }, "unknown", "", kRefused},
        AssignCase{"doubleIntoNothing", [] { return CZxVariant(); }, true, [](CZxVariant& v) { v = 1.5; },
                   "double", "1.500000000000000", ""},
        AssignCase{"nanOnKindChangeBecomesOne", [] { return CZxVariant(0, L"v"); }, true,
                   [](CZxVariant& v) { v = std::nan(""); }, "double", "1.000000000000000", ""},
        AssignCase{"nanOnSameKindIsStored", [] { return CZxVariant(0.0, L"v"); }, false,
                   [](CZxVariant& v) { v = std::nan(""); }, "double", "nan", ""},
        AssignCase{"textLiteralIsText", [] { return CZxVariant(L"", L"v"); }, false,
                   [](CZxVariant& v) { v = L"abc"; }, "CZxStringW", "abc", ""},
        AssignCase{"memberListIntoRecordRefused", recordOfOne, false,
                   [](CZxVariant& v) { v = CZxListVariant(); }, "RZxVariantTestLabel", "1", kRefused},
        AssignCase{"memberListIntoPlainList", [] { return listOf({CZxVariant(1, L"a")}); }, false,
                   [](CZxVariant& v) {
                       // Both sides are plain lists, so no permission is needed. The old member 1
                       // is replaced, not joined by the new ones.
                       v = listOf({CZxVariant(2, L"b"), CZxVariant(3, L"c")}).GetCZxListVariant();
                   },
                   "CZxListVariant", "2 3", ""},
        AssignCase{"variantOtherKindRefused", [] { return CZxVariant(0.0, L"v"); }, false,
                   [](CZxVariant& v) { v = CZxVariant(5, L"src"); }, "double", "0.000000000000000",
                   "Error: can't do assignment from type: zx_int32 to: double, type change not enabled!"},
        AssignCase{"variantOtherKind", [] { return CZxVariant(0.0, L"v"); }, true,
                   [](CZxVariant& v) { v = CZxVariant(5, L"src"); }, "zx_int32", "5", ""},
        AssignCase{"variantIntoNothingRefused", [] { return CZxVariant(); }, false,
                   [](CZxVariant& v) { v = CZxVariant(5, L"src"); }, "unknown", "",
                   "Error: can't do assignment from type: zx_int32 to: unknown, type change not enabled!"},
        AssignCase{"nothingIntoNothing", [] { return CZxVariant(); }, false,
                   [](CZxVariant& v) { v = CZxVariant(); }, "unknown", "", ""},
        AssignCase{"nothingIntoValueRefused", [] { return CZxVariant(3, L"v"); }, false,
                   [](CZxVariant& v) { v = CZxVariant(); }, "zx_int32", "3",
                   "Error: can't do assignment, type change not enabled!"},
        AssignCase{"nothingIntoValue", [] { return CZxVariant(3, L"v"); }, true,
                   [](CZxVariant& v) { v = CZxVariant(); }, "unknown", "", ""},
        AssignCase{"variantSameKind", [] { return CZxVariant(L"old", L"v"); }, false,
                   [](CZxVariant& v) { v = CZxVariant(L"new", L"src"); }, "CZxStringW", "new", ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(VariantAssign, MakeNullNeedsPermission) {
    CZxVariant v(3, L"v");
    EXPECT_EQ(printed([&] { v.MakeNull(); }), "Error: CZxVariant::MakeNull()), type change not enabled!");
    // The refusal is known only from the printed message, so the value is checked as well.
    EXPECT_EQ(v.GetZx_int32(), 3);
    v.EnableTypeChange(true);
    v.MakeNull();
    // Nothing is left of the old kind: the data pointer itself is null.
    EXPECT_EQ(v.GetData(), nullptr);
}

TEST(VariantAssign, FromOwnMemberWithKindChange) {
    CZxVariant v = listOf({listOf({CZxVariant(1, L"x")}, L"inner")});
    // Needed for the last assignment, which turns the list into an int32; the list assignment
    // before it would pass without.
    v.EnableTypeChange(true);
    v = listOf({CZxVariant(1, L"x")}).GetCZxListVariant();  // same kind: deep copy
    v = v[0];                                               // the member outlives the old value
    // After the list assignment v[0] is the int32 member x, so v must end up as that kind with the
    // value 1.
    EXPECT_EQ(runtypeOf(v), "zx_int32");
    EXPECT_EQ(v.GetZx_int32(), 1);
}

// ---- typed getters: conversion matrix ----

template <class T>
struct Want {
    T value;
    // The defaults let a table entry such as {42} stand for a conversion that succeeds without
    // output.
    bool ok = true;
    bool message = false;  // a failure that prints the getter's message
};
template <class T>
Want<T> fails(T value) {
    // For kinds with no conversion to T at all: the getter returns its fallback value, clears ok
    // and prints.
    return {value, false, true};
}
template <class T>
Want<T> failsSilently(T value) {
    // For kinds that can convert but lack the data, such as a byte array that is too short: ok is
    // cleared and nothing is printed.
    return {value, false, false};
}

struct GetterCase {
    const char* label;
    std::function<CZxVariant()> make;
    // One expectation for each getter. The rows fill them by position, so the order here must
    // match the order in the table.
    Want<int> i32;
    Want<unsigned int> u32;
    Want<long long> i64;
    Want<unsigned long long> u64;
    Want<double> dbl;
    Want<bool> bl;
};

void PrintTo(const GetterCase& c, std::ostream* os) {
    *os << c.label;
}

class VariantGetters : public testing::TestWithParam<GetterCase> {};

// Runs one getter through a member pointer, first with an ok flag and then without. The message
// doubles as the label of failed checks, which tells the six getters of a row apart.
template <class T, class Getter>
void expectGetter(const CZxVariant& v, Getter get, const Want<T>& want, const char* message) {
    // Starts as the opposite of what is expected, so a getter that never sets the flag fails the
    // check.
    bool ok = !want.ok;
    T value{};
    const std::string out = printed([&] { value = (v.*get)(&ok); });
    if constexpr (std::is_same_v<T, double>) {
        // NaN is unequal to itself, so EXPECT_EQ could not confirm it.
        if (std::isnan(want.value)) {
            EXPECT_TRUE(std::isnan(value)) << message;
        } else {
            EXPECT_EQ(value, want.value) << message;
        }
    } else {
        EXPECT_EQ(value, want.value) << message;
    }
    EXPECT_EQ(ok, want.ok) << message;
    EXPECT_EQ(out, want.message ? message : "");
    // This call is not captured, so a failing conversion prints its message to the real output
    // here.
    const T again = (v.*get)(nullptr);  // a null ok flag is allowed
    if constexpr (std::is_same_v<T, double>) {
        // Leaves before the last comparison, which NaN could never pass.
        if (std::isnan(value)) return;
    }
    EXPECT_EQ(again, value);
}

TEST_P(VariantGetters, ConvertByTheValuesKind) {
    const CZxVariant v = GetParam().make();
    // The fallback values differ between the getters: the signed ones give -1, the unsigned ones
    // 0, double 0.0 and bool false.
    expectGetter(v, &CZxVariant::GetZx_int32, GetParam().i32, "Can't convert to zx_int32!");
    expectGetter(v, &CZxVariant::GetZx_uint32, GetParam().u32, "Can't convert to zx_uint32!");
    expectGetter(v, &CZxVariant::GetZx_int64, GetParam().i64, "Can't convert to zx_int64!");
    expectGetter(v, &CZxVariant::GetZx_uint64, GetParam().u64, "Can't convert to zx_uint64!");
    expectGetter(v, &CZxVariant::GetDouble, GetParam().dbl, "Can't convert to double!");
    expectGetter(v, &CZxVariant::GetBool, GetParam().bl, "Can't convert to bool!");
}

constexpr long long kI64Min = std::numeric_limits<long long>::min();
constexpr long long kI64Max = std::numeric_limits<long long>::max();

// Integers are cut to their low bits: 4294967297 is 2^32 + 1 and gives 1 in 32 bits. Doubles drop
// their fraction and stop at the ends of the signed ranges. For -2.7 the unsigned getters differ,
// as 32 bits wrap to 4294967294 and 64 bits give 0. NaN is 0 as an integer but true as a bool.
// Text without a number counts as a successful 0, and only "true" makes a text true.
INSTANTIATE_TEST_SUITE_P(
    Matrix, VariantGetters,
    testing::Values(
        GetterCase{"int32MinusOne",
                   [] { return CZxVariant(-1, L"v"); },
                   {-1},
                   {4294967295u},
                   {-1},
                   {ULLONG_MAX},
                   {-1.0},
                   {true}},
        GetterCase{"uint32Max",
                   [] { return CZxVariant(4294967295u, L"v"); },
                   {-1},
                   {4294967295u},
                   {4294967295LL},
                   {4294967295ULL},
                   {4294967295.0},
                   {true}},
        GetterCase{"int64KeepsLowBits",
                   [] { return CZxVariant(4294967297LL, L"v"); },
                   {1},
                   {1u},
                   {4294967297LL},
                   {4294967297ULL},
                   {4294967297.0},
                   {true}},
        GetterCase{"uint64Max",
                   [] { return CZxVariant(ULLONG_MAX, L"v"); },
                   {-1},
                   {4294967295u},
                   {-1},
                   {ULLONG_MAX},
                   {1.8446744073709552e19},
                   {true}},
        GetterCase{"doubleTruncates",
                   [] { return CZxVariant(-2.7, L"v"); },
                   {-2},
                   {4294967294u},
                   {-2},
                   {0},
                   {-2.7},
                   {true}},
        GetterCase{"doubleSaturatesHigh",
                   [] { return CZxVariant(1e30, L"v"); },
                   {INT_MAX},
                   {4294967295u},
                   {kI64Max},
                   {ULLONG_MAX},
                   {1e30},
                   {true}},
        GetterCase{"doubleSaturatesLow",
                   [] { return CZxVariant(-1e30, L"v"); },
                   {INT_MIN},
                   {0u},
                   {kI64Min},
                   {0},
                   {-1e30},
                   {true}},
        GetterCase{"doubleAtUint64Limit",
                   [] { return CZxVariant(18446744073709551616.0, L"v"); },
                   {INT_MAX},
                   {4294967295u},
                   {kI64Max},
                   {ULLONG_MAX},
                   {18446744073709551616.0},
                   {true}},
        GetterCase{"doubleNanIsZeroButTrue",
                   [] { return CZxVariant(NAN, L"v"); },
                   {0},
                   {0u},
                   {0},
                   {0},
                   {NAN},
                   {true}},
        GetterCase{"boolTrue", [] { return CZxVariant(true, L"v"); }, {1}, {1u}, {1}, {1}, {1.0}, {true}},
        GetterCase{"pointer",
                   [] { return CZxVariant(reinterpret_cast<void*>(std::uintptr_t{0x123456789}), L"v"); },
                   {0x23456789},
                   {0x23456789u},
                   {0x123456789LL},
                   {0x123456789ULL},
                   fails(0.0),
                   {true}},
        GetterCase{
            "textNumber", [] { return CZxVariant(L"42", L"v"); }, {42}, {42u}, {42}, {42}, {42.0}, {false}},
        GetterCase{"textTrue", [] { return CZxVariant(L"true", L"v"); }, {0}, {0u}, {0}, {0}, {0.0}, {true}},
        GetterCase{
            "textWithoutNumber", [] { return CZxVariant(L"x", L"v"); }, {0}, {0u}, {0}, {0}, {0.0}, {false}},
        GetterCase{"eightBytesLittleEndian",
                   [] {
                       // Least significant byte first, these are 0x8000000000000001: the smallest
                       // int64 plus 1. The 32-bit getters see the first four bytes, which make 1.
                       // Read as a double, the sign bit and the lowest mantissa bit give the
                       // negative value closest to zero.
                       return CZxVariant(bytesOf({1, 0, 0, 0, 0, 0, 0, 0x80}), L"v");
                   },
                   {1},
                   {1u},
                   {kI64Min + 1},
                   {9223372036854775809ULL},
                   {-4.9406564584124654e-324},
                   {true}},
        GetterCase{"threeBytesTooShort",
                   [] {
                       // Too short for any of the numbers, but bool needs just one byte. It looks
                       // at the first, 0, and succeeds with false although later bytes are set.
                       return CZxVariant(bytesOf({0, 0xff, 0xff}), L"v");
                   },
                   failsSilently(-1),
                   failsSilently(0u),
                   failsSilently(-1LL),
                   failsSilently(0ULL),
                   failsSilently(0.0),
                   {false}},
        GetterCase{"emptyBytes", [] { return CZxVariant(CZxByteArray(), L"v"); }, failsSilently(-1),
                   failsSilently(0u), failsSilently(-1LL), failsSilently(0ULL), failsSilently(0.0),
                   failsSilently(false)},
        GetterCase{"list", [] { return listOf({CZxVariant(1, L"a")}); }, fails(-1), fails(0u), fails(-1LL),
                   fails(0ULL), fails(0.0), fails(false)},
        GetterCase{"noValue", [] { return CZxVariant(); }, fails(-1), fails(0u), fails(-1LL), fails(0ULL),
                   fails(0.0), fails(false)}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(VariantGetters, PointerTextBytesAndLists) {
    bool ok = false;
    CZxVariant bytes(bytesOf({9, 8}), L"v");
    // For bytes the pointer leads to the array's contents, whereas GetValueVoidPtr gives the array
    // object that holds them.
    EXPECT_EQ(bytes.GetVoidPtr(&ok), static_cast<const CZxByteArray*>(bytes.GetValueVoidPtr())->GetData());
    EXPECT_TRUE(ok);
    EXPECT_EQ(printed([&] { EXPECT_EQ(CZxVariant(1, L"v").GetVoidPtr(&ok), nullptr); }),
              "Can't convert to void*!");
    EXPECT_FALSE(ok);

    EXPECT_EQ(utf8(CZxVariant(true, L"v").GetCZxStringW(&ok)), "true");
    EXPECT_TRUE(ok);
    // Empty bytes have no text form: the result is empty and only the flag tells this from a
    // genuine empty text.
    EXPECT_EQ(utf8(CZxVariant(CZxByteArray(), L"v").GetCZxStringW(&ok)), "");
    EXPECT_FALSE(ok);
    // Unlike the numeric getters, the text getter prints nothing for a variant without value.
    EXPECT_EQ(printed([&] { EXPECT_EQ(utf8(CZxVariant().GetCZxStringW(&ok)), ""); }), "");
    EXPECT_FALSE(ok);

    // Distinct bytes make the order visible: the array holds the int as it lies in memory, lowest
    // byte first on a little-endian machine.
    const int value = 0x04030201;
    EXPECT_TRUE(CZxVariant(value, L"v").GetCZxByteArray(&ok) == bytesOf({1, 2, 3, 4}));
    EXPECT_TRUE(ok);
    // An int converts to bytes but a double does not, and the failure returns an empty array.
    EXPECT_EQ(printed([&] { EXPECT_EQ(CZxVariant(1.0, L"v").GetCZxByteArray(&ok).GetSize(), 0u); }),
              "Can't convert to CZxByteArray!");
    EXPECT_FALSE(ok);

    EXPECT_EQ(listOf({CZxVariant(1, L"a")}).GetCZxListVariant(&ok).GetCount(), 1);
    EXPECT_TRUE(ok);
    // This getter fails without a message, so a caller has to look at the flag to tell the result
    // from a real empty list.
    EXPECT_EQ(printed([&] { EXPECT_EQ(CZxVariant(1, L"v").GetCZxListVariant(&ok).GetCount(), 0); }), "");
    EXPECT_FALSE(ok);
}

// ---- members ----

TEST(VariantMembers, CountsAndIndexedAccess) {
    // -1 means that there is no list at all, which 0 would confuse with an empty one.
    EXPECT_EQ(CZxVariant(1, L"v").GetCount(), -1);
    EXPECT_EQ(CZxVariant().GetCount(), -1);
    EXPECT_EQ(CZxVariant(CZxListVariant(), L"v").GetCount(), 0);

    const CZxVariant scalar(1, L"v");
    // A failed lookup returns a reference to one shared variant, so the tests compare addresses
    // and not values.
    EXPECT_EQ(printed([&] { EXPECT_EQ(&scalar[0], &undefVariant()); }),
              "Error: invalid variant runtype for array operation.");
    const CZxVariant list = listOf({CZxVariant(1, L"a"), CZxVariant(2, L"b")});
    // An index past the end also gives the shared variant, but quietly; the message is kept for
    // values that are no list.
    EXPECT_EQ(printed([&] { EXPECT_EQ(&list[5], &undefVariant()); }), "");
    // Unsigned and size_t indexes must reach the same member as an int would.
    EXPECT_EQ(list[size_t{1}].GetZx_int32(), 2);
    EXPECT_EQ(list[1u].GetZx_int32(), 2);
    EXPECT_EQ(list[L"a"].GetZx_int32(), 1);
    EXPECT_EQ(printed([&] { EXPECT_EQ(&scalar[L"a"], &undefVariant()); }), "");
    EXPECT_EQ(list.IndexOf(L"b"), 1);
    // Names are compared with their case. -9 means that the list has no such member, and -1 below
    // that the value is no list.
    EXPECT_EQ(list.IndexOf(L"B"), -9);
    EXPECT_EQ(scalar.IndexOf(L"b"), -1);
    // Searches by value: the name is ignored, but the kind counts, so 2.0 does not find the int32
    // 2.
    EXPECT_TRUE(list.Member(CZxVariant(2, L"other name")));
    EXPECT_FALSE(list.Member(CZxVariant(2.0, L"b")));
    EXPECT_EQ(printed([&] { EXPECT_FALSE(scalar.Member(scalar)); }),
              "Error: invalid variant type for array operation.");
}

TEST(VariantMembers, AppendTurnsIntoAPlainList) {
    CZxVariant none;
    // A variant without value becomes a list with no permission needed, and the result is the
    // member just added.
    EXPECT_EQ(none.Append(CZxVariant(1, L"a")).GetZx_int32(), 1);
    EXPECT_EQ(runtypeOf(none), "CZxListVariant");
    EXPECT_EQ(none.GetCount(), 1);

    CZxVariant scalar(5, L"v");
    EXPECT_EQ(printed([&] { EXPECT_EQ(&scalar.Append(CZxVariant(1, L"a")), &undefVariant()); }),
              "Error: invalid variant type (zx_int32) for array operation.");
    // Refusing the append must not cost the scalar its value.
    EXPECT_EQ(scalar.GetZx_int32(), 5);
    scalar.EnableTypeChange(true);
    // With permission the scalar turns into a list, and its old value 5 is dropped and not kept as
    // a first member.
    scalar.Append(CZxVariant(1, L"a"));
    EXPECT_EQ(scalar.GetCount(), 1);

    CZxVariant record = recordOfOne();
    EXPECT_EQ(printed([&] { record.Insert(CZxVariant(1, L"b"), 0); }),
              "Error: invalid variant type for array operation.");
    record.EnableTypeChange(true);
    // The record's own member survives the change to a plain list, so the count is 2 and only the
    // label is lost.
    record.Append(CZxVariant(2, L"b"));
    EXPECT_EQ(runtypeOf(record), "CZxListVariant");
    EXPECT_EQ(record.GetCount(), 2);

    // Appending a list to itself appends its old state.
    CZxVariant self = listOf({CZxVariant(1, L"a")});
    self.Append(self);
    ASSERT_EQ(self.GetCount(), 2);
    // The appended copy has the one member that the list had before; a copy taken after the growth
    // would have two.
    EXPECT_EQ(self[1].GetCount(), 1);
}

TEST(VariantMembers, InsertAlwaysReturnsTheUndefinedVariant) {
    CZxVariant list = listOf({CZxVariant(1, L"a"), CZxVariant(2, L"b")});
    // The result is the same after success and failure, so only the list itself shows what
    // happened.
    EXPECT_EQ(&list.Insert(CZxVariant(0, L"z"), 0), &undefVariant());
    EXPECT_EQ(utf8(list[0].GetName()), "z");
    // Index 3 equals the count after the first insertion, and inserting there is allowed and adds
    // at the end.
    EXPECT_EQ(&list.Insert(CZxVariant(9, L"end"), 3), &undefVariant());
    EXPECT_EQ(utf8(list[3].GetName()), "end");
    // With four members, 5 lies beyond the end and -1 before the start; both leave the list alone.
    list.Insert(CZxVariant(7, L"x"), 5);
    list.Insert(CZxVariant(7, L"x"), -1);
    EXPECT_EQ(list.GetCount(), 4);
}

TEST(VariantMembers, SetOrAppendReportsWhatItDid) {
    CZxVariant list = listOf({CZxVariant(1, L"a")});
    // 0 means that a member of this name was found. It keeps its name and takes only the value,
    // and the last check shows 0 even where that assignment is refused.
    EXPECT_EQ(list.SetOrAppend(L"a", CZxVariant(5, L"other")), 0);
    EXPECT_EQ(utf8(list[0].GetName()), "a");
    EXPECT_EQ(list[0].GetZx_int32(), 5);
    // -9 means that the member was missing and has been appended. It is named after the first
    // argument, not the variant's own name, and the blank becomes an underscore.
    EXPECT_EQ(list.SetOrAppend(L"new name", CZxVariant(6, L"other")), -9);
    EXPECT_EQ(utf8(list[1].GetName()), "new_name");

    CZxVariant none;
    // -1 means that there was no list yet; one was made and the member was added, so this is no
    // failure.
    EXPECT_EQ(none.SetOrAppend(L"x", CZxVariant(1, L"y")), -1);
    EXPECT_EQ(none.GetCount(), 1);
    EXPECT_EQ(utf8(none[0].GetName()), "x");

    // Overwriting a member of another kind needs the member's permission.
    EXPECT_EQ(printed([&] { EXPECT_EQ(list.SetOrAppend(L"a", CZxVariant(1.5, L"d")), 0); }),
              "Error: can't do assignment from type: double to: zx_int32, type change not enabled!");
}

TEST(VariantMembers, DeleteAndClear) {
    CZxVariant record = listOf({CZxVariant(1, L"a"), CZxVariant(2, L"b")});
    record.GetData()->SetRunType("RZxVariantTestLabel");
    EXPECT_EQ(printed([&] { EXPECT_FALSE(record.Delete(0)); }),
              "Error: can't delete member in this runtype.");
    // Permission alone changes nothing yet: the label goes only when a deletion succeeds.
    record.EnableTypeChange(true);
    // Index 2 equals the count and is one too far. It must be refused before the record is
    // relabelled, which the next line checks.
    EXPECT_EQ(printed([&] { EXPECT_FALSE(record.Delete(2)); }), "Error: invalid index to delete!");
    EXPECT_EQ(runtypeOf(record), "RZxVariantTestLabel");
    EXPECT_TRUE(record.Delete(0));
    // Without one of its members the value no longer fits its record label and becomes a plain
    // list.
    EXPECT_EQ(runtypeOf(record), "CZxListVariant");
    EXPECT_EQ(utf8(record[0].GetName()), "b");

    CZxVariant plain = listOf({CZxVariant(1, L"a")});
    // A plain list can be emptied without permission, since its kind stays the same.
    EXPECT_EQ(printed([&] { plain.ClearList(); }), "");
    EXPECT_EQ(plain.GetCount(), 0);
    CZxVariant scalar(3, L"v");
    EXPECT_EQ(printed([&] { scalar.ClearList(); }), "Error: can't ClearList in this runtype.");
    EXPECT_EQ(scalar.GetZx_int32(), 3);
    scalar.EnableTypeChange(true);
    // With permission clearing also works on a scalar: the value 3 gives way to an empty list.
    scalar.ClearList();
    EXPECT_EQ(runtypeOf(scalar), "CZxListVariant");
    EXPECT_EQ(scalar.GetCount(), 0);
}

// Regression: an index of 2^31 or more passed the count test as a negative
// number, relabelled the record as a plain list and only then failed.
TEST(VariantMembers, DeleteWithHugeIndexChangesNothing) {
    // As 32-bit signed numbers these are the smallest value and -1, both below the count of 1.
    for (unsigned int index : {0x80000000u, 0xFFFFFFFFu}) {
        CZxVariant record = recordOfOne();
        // With permission given, only the index test stands between the call and the relabelling.
        record.EnableTypeChange(true);
        EXPECT_EQ(printed([&] { EXPECT_FALSE(record.Delete(index)); }), "Error: invalid index to delete!");
        EXPECT_EQ(runtypeOf(record), "RZxVariantTestLabel");
        EXPECT_EQ(record.GetCount(), 1);
    }
}

// Regression: appending through a failed lookup used to turn the shared
// undefined variant into a list that every later failed lookup returned.
TEST(VariantMembers, UndefinedVariantStaysEmpty) {
    CZxVariant list = listOf({CZxVariant(1, L"a")});
    // A failed lookup returns the shared variant, and Append on it must hand that same object back
    // unchanged.
    EXPECT_EQ(&list[L"missing"].Append(CZxVariant(1, L"x")), &undefVariant());
    list[L"missing"].Insert(CZxVariant(1, L"x"), 0);
    // Permission must not stick either, or the assignment two lines below could give the shared
    // variant a value.
    list[L"missing"].EnableTypeChange(true);
    list[L"missing"].SetName(L"renamed");
    // The capture only keeps the output out of the test log; what is printed is not checked.
    printed([&] { list[L"missing"] = 5; });
    // Checked after all the attempts, since the shared variant would carry a change from any of
    // them into later lookups.
    EXPECT_EQ(undefVariant().GetData(), nullptr);
    EXPECT_EQ(utf8(undefVariant().GetName()), "");
    EXPECT_FALSE(undefVariant().IsEnabledTypeChange());
}

TEST(VariantSearch, BreadthFirstAndFixedPaths) {
    // Both a and b hold a member named c, with 1 and 2, so the value found tells which branch a
    // search took.
    CZxVariant root =
        listOf({listOf({CZxVariant(1, L"c")}, L"a"), listOf({CZxVariant(2, L"c")}, L"b")}, L"root");
    // The names end with nullptr. Each one is searched from the match of the name before it, so b
    // is found first and then the c inside it.
    const CZxVariant* found = root.Search(L"b", L"c", nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetZx_int32(), 2);
    // The search includes the variant it starts from, so the root finds itself.
    EXPECT_EQ(root.Search(L"root", nullptr), &root);
    EXPECT_EQ(root.Search(L"c", nullptr)->GetZx_int32(), 1);  // shallowest, then first in member order
    // For the same reason the second b matches the variant just found, and the result is b and not
    // null.
    EXPECT_EQ(root.Search(L"b", L"b", nullptr), root.SearchFixedOneLevel(L"b"));
    // The list form carries its own length and needs no closing nullptr.
    EXPECT_EQ(root.Search({L"b", L"c"}), found);
    EXPECT_EQ(root.Search(L"zz", nullptr), nullptr);
    EXPECT_EQ(root.Search(nullptr), nullptr);

    // Each name must be a direct member of the match before it, so a step that finds nothing ends
    // the search with null.
    EXPECT_EQ(root.SearchFixed(L"a", L"c", nullptr)->GetZx_int32(), 1);
    EXPECT_EQ(root.SearchFixed(L"a", L"missing", nullptr), nullptr);
    EXPECT_EQ(root.SearchFixed({L"b", L"c"}), found);
    EXPECT_EQ(root.SearchFixed(L"c", nullptr), nullptr);  // direct members only
}

TEST(VariantStructure, CompareStructure) {
    const CZxVariant x1 = listOf({CZxVariant(1, L"x")});
    // Only the shape counts: the members differ in name and value but are of the same kind.
    EXPECT_EQ(CZxVariant::CompareStructure(x1, listOf({CZxVariant(2, L"y")}), true), 0);
    // A member of another kind is a different shape, even with an equal number in it.
    EXPECT_EQ(CZxVariant::CompareStructure(x1, listOf({CZxVariant(1.0, L"x")}), true), -1);
    CZxVariant record = listOf({CZxVariant(1, L"x")});
    record.GetData()->SetRunType("RZxVariantTestLabel");
    // The last argument decides about labels: true lets a plain list match a record with the same
    // members, false does not.
    EXPECT_EQ(CZxVariant::CompareStructure(x1, record, true), 0);
    EXPECT_EQ(CZxVariant::CompareStructure(x1, record, false), -1);
    EXPECT_EQ(CZxVariant::CompareStructure(CZxVariant(), CZxVariant(), true), 0);
    // Signed and unsigned are separate kinds, although both hold 1 here.
    EXPECT_EQ(CZxVariant::CompareStructure(CZxVariant(1, L"a"), CZxVariant(1u, L"a"), true), -1);
    // A differing number of members is a difference as well.
    EXPECT_EQ(CZxVariant::CompareStructure(x1, listOf({}), true), -1);
}

}  // namespace
