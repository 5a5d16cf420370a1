// Variant trees in lite-variant form: CZxLiteVariantW::Set(const CZxVariant&)
// and CZxLiteVariantR::GetCurrentValue / Get into a CZxVariant.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "legacy/test_lite_variant_support.h"
#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/CZxLiteVariantW.h"
#include "tov/legacy/CZxRunTypeRegistry.h"
#include "tov/legacy/CZxVariant.h"

using namespace TovLegacy;
using namespace LiteVariantTest;

namespace {

std::string runtypeOf(const CZxVariant& v) {
    return v.GetRunType().GetName().GetString();
}

// name:runtype=text, lists as name:runtype{member,member,}.
std::string describe(const CZxVariant& v) {
    std::string s = v.GetName().GetUtf8() + ":" + runtypeOf(v);
    // A negative count marks a variant that is not a list. An empty list has count 0 and still
    // takes the brace form, so it prints as name:runtype{} and cannot be mistaken for a plain
    // value.
    const int count = v.GetCount();
    if (count < 0) {
        CZxStringW text;
        v.Write(text);
        return s + "=" + text.GetUtf8();
    }
    s += "{";
    // Each member is followed by a comma, the last one too, which is why the expected strings end
    // in ",}".
    for (int i = 0; i < count; ++i) s += describe(v[i]) + ",";
    return s + "}";
}

CZxVariant list(const wchar_t* name, std::initializer_list<CZxVariant> members) {
    CZxVariant v(CZxListVariant(), name);
    for (const CZxVariant& m : members) v.Append(m);
    return v;
}

// The null name makes Set store the variant under its own name. A failed Set is recorded as a test
// failure but does not stop the helper, which still returns whatever the writer holds.
Bytes written(const CZxVariant& v) {
    CZxLiteVariantW w;
    EXPECT_EQ(w.Set(v, nullptr), 0);
    return finalize(w);
}

// Reads the first item as a whole, without entering it, so for a level the entire tree below it
// comes back in one call.
CZxVariant readBack(const Bytes& bytes) {
    CZxLiteVariantR r;
    load(r, bytes);
    CZxVariant v;
    EXPECT_EQ(r.GetCurrentValue(v), 0);
    EXPECT_EQ(r.GetCurrentOffset(), 0u);  // the cursor stays on the item
    return v;
}

uint64_t bitsOf(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

// Lists nested depth deep: each holds the next one, the innermost an int.
CZxVariant nested(int depth) {
    // Builds from the inside out. Depth 0 gives the bare leaf, and depth 2 gives n{n{leaf}}, which
    // listDepth counts as 2 because the leaf is no list.
    CZxVariant v(1, L"leaf");
    for (int i = 0; i < depth; ++i) {
        CZxVariant outer(CZxListVariant(), L"n");
        outer.Append(v);
        // After the swap v is the new enclosing list, and the previous value leaves with outer at
        // the end of the pass.
        v.Swap(outer);
    }
    return v;
}

// Follows only the first member of each list, in a loop rather than by recursion, so it fits the
// single chains built in these tests.
int listDepth(const CZxVariant& v) {
    int depth = 0;
    const CZxVariant* at = &v;
    while (at->GetCount() >= 0) {
        ++depth;
        // An empty list counts as a level but has no member 0 to step into.
        if (at->GetCount() == 0) break;
        at = at->IndexPtr(0);
    }
    return depth;
}

}  // namespace

TEST(LiteVariantVariant, TreeComesBackWithItsShapeAndOrder) {
    const CZxVariant root = list(
        L"Root", {CZxVariant(5, L"a"), CZxVariant(L"hello", L"s"), list(L"L", {CZxVariant(true, L"b")})});
    const CZxVariant back = readBack(written(root));
    EXPECT_EQ(describe(back),
              "Root:CZxListVariant{a:zx_int32=5,s:CZxStringW=hello,L:CZxListVariant{b:bool=true,},}");
}

TEST(LiteVariantVariant, EveryKindKeepsItsKindAndValue) {
    // The zero byte in front would cut the data short if its length were taken from a terminator.
    const unsigned char raw[] = {0, 255, 7};
    const CZxVariant root =
        list(L"R", {CZxVariant(false, L"b"), CZxVariant(std::numeric_limits<int>::min(), L"i"),
                    CZxVariant(std::numeric_limits<unsigned int>::max(), L"u"),
                    CZxVariant(std::numeric_limits<long long>::min(), L"l"),
                    CZxVariant(std::numeric_limits<unsigned long long>::max(), L"ul"),
                    CZxVariant(static_cast<void*>(reinterpret_cast<char*>(0x1234)), L"p"),
                    CZxVariant(L"a\U0001F600", L"s"), CZxVariant(L"", L"empty"),
                    CZxVariant(CZxByteArray(raw, sizeof raw, 1024), L"bytes"),
                    CZxVariant(CZxByteArray(), L"none")});
    const CZxVariant back = readBack(written(root));
    // Must stop the test on a mismatch, since the loop indexes back by root's count.
    ASSERT_EQ(back.GetCount(), root.GetCount());
    for (int i = 0; i < root.GetCount(); ++i) {
        SCOPED_TRACE(root[i].GetName().GetUtf8());
        EXPECT_EQ(back[i].GetName(), root[i].GetName());
        // The runtype is checked apart from the value, so an equal value that came back under
        // another kind still fails.
        EXPECT_EQ(runtypeOf(back[i]), runtypeOf(root[i]));
        EXPECT_TRUE(back[i] == root[i]);
    }
}

// Regression: a stored double went through the kind-changing assignment, which
// stores NaN as 1.0; every bit pattern must come back as stored.
TEST(LiteVariantVariant, StoredDoublesReadBackBitForBit) {
    uint64_t payloadNan = 0x7ff8000000000abcull;
    double nanWithPayload;
    // Copies the bits instead of converting the number, so the low payload bits 0xabc are kept and
    // a plain quiet NaN in their place would be noticed.
    std::memcpy(&nanWithPayload, &payloadNan, sizeof nanWithPayload);
    const double values[] = {0.1,
                             -0.0,
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(),
                             nanWithPayload};
    for (const double d : values) {
        CZxLiteVariantW w;
        w.LevelBegin(L"R");
        w.Set(d, L"d");
        w.LevelEnd();
        const CZxVariant back = readBack(finalize(w));
        ASSERT_EQ(back.GetCount(), 1);
        EXPECT_EQ(runtypeOf(back[0]), "double");
        EXPECT_EQ(bitsOf(back[0].GetDouble()), bitsOf(d)) << d;
    }
}

TEST(LiteVariantVariant, RecordKeepsItsRuntypeInTheFirstChild) {
    constexpr SZxRunTypeMember kRecord[] = {
        {L"a", "zx_int32", 7}, {L"d", "double", 1.5}, {L"s", "CZxStringW", 0}};
    // The members have to be registered before the record is constructed and before any buffer
    // naming this runtype is read, because both take the defaults from here.
    ASSERT_EQ(RegisterRunTypeMembers(L"RZxLiteVariantTestRecord", kRecord), 0);
    CZxVariant record(CZxVariantRunType("RZxLiteVariantTestRecord"), L"rec");
    // Differs from the default 7, so a value lost on the way would show up as 7 instead of 3.
    record[L"a"] = 3;

    const Bytes bytes = written(record);
    CZxLiteVariantR r;
    load(r, bytes);
    unsigned int count = 0;
    ASSERT_EQ(r.LevelBegin(L"rec", &count), 0);
    // Three members plus the leading string that holds the runtype name. That string is used up on
    // reading and does not come back as a member.
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(r.GetCurrentType(), 8);
    EXPECT_EQ(std::wstring(r.GetCurrentName().GetString()), L"__m_runType");
    CZxStringW text;
    EXPECT_EQ(std::wstring(r.GetCurrentValueCZxStringW(text, L"").GetString()), L"RZxLiteVariantTestRecord");

    const CZxVariant back = readBack(bytes);
    EXPECT_EQ(runtypeOf(back), "RZxLiteVariantTestRecord");
    EXPECT_EQ(describe(back),
              "rec:RZxLiteVariantTestRecord{a:zx_int32=3,d:double=1.500000000000000,s:CZxStringW=,}");

    // A stored record with members missing takes the registered defaults.
    CZxLiteVariantW w;
    // Only a is stored: it reads as 9, while d falls back to 1.5 and s to the empty string.
    w.LevelBegin(L"rec");
    w.Set(L"RZxLiteVariantTestRecord", L"__m_runType");
    w.Set(9, L"a");
    w.LevelEnd();
    EXPECT_EQ(describe(readBack(finalize(w))),
              "rec:RZxLiteVariantTestRecord{a:zx_int32=9,d:double=1.500000000000000,s:CZxStringW=,}");
}

// Regression: a second top-level list could not open its level, was written
// as loose top-level members, and Set still reported success.
TEST(LiteVariantVariant, SecondTopLevelListFailsWithoutWriting) {
    CZxLiteVariantW w;
    ASSERT_EQ(w.Set(5, L"x"), 0);
    EXPECT_EQ(w.Set(list(L"L", {CZxVariant(1, L"m")}), nullptr), -9);
    // Under a name, a variant without value is written as a level too, so it is refused for the
    // same reason as the list.
    EXPECT_EQ(w.Set(CZxVariant(CZxVariantRunType(), L"empty"), nullptr), -9);

    // Reference writer that saw only the successful call. Equal bytes show that neither refused
    // Set left a trace.
    CZxLiteVariantW only;
    only.Set(5, L"x");
    EXPECT_EQ(finalize(w), finalize(only));
}

TEST(LiteVariantVariant, VariantWithoutValueIsAnEmptyLevelOnlyUnderAName) {
    CZxLiteVariantW w;
    w.LevelBegin(L"R");
    EXPECT_EQ(w.Set(CZxVariant(CZxVariantRunType(), L"x"), nullptr), 0);
    EXPECT_EQ(w.Set(CZxVariant(), L""), 0);  // nameless: nothing at all
    w.LevelEnd();
    const Bytes bytes = finalize(w);

    CZxLiteVariantR r;
    load(r, bytes);
    unsigned int count = 0;
    ASSERT_EQ(r.LevelBegin(L"R", &count), 0);
    // Only x is counted. It reads back as an empty list, so the stored form does not keep the
    // difference between no value and no members.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(describe(readBack(bytes)), "R:CZxListVariant{x:CZxListVariant{},}");
}

TEST(LiteVariantVariant, NamesAreMadeValid) {
    CZxLiteVariantW w;
    w.LevelBegin(L"R");
    // The leading digit is replaced, not prefixed: 9lives becomes _lives.
    w.Set(1, L"9lives");
    w.Set(2, nullptr);
    w.LevelEnd();
    EXPECT_EQ(describe(readBack(finalize(w))), "R:CZxListVariant{_lives:zx_int32=1,no_name:zx_int32=2,}");
}

TEST(LiteVariantVariant, GetFindsByNameAndLeavesTheVariantAloneOnFailure) {
    CZxLiteVariantW w;
    w.LevelBegin(L"R");
    w.Set(7ull, L"u");
    w.Set(reinterpret_cast<void*>(0x1234), L"p");
    w.LevelEnd();
    CZxLiteVariantR r;
    load(r, finalize(w));
    ASSERT_EQ(r.LevelBegin(L"R", nullptr), 0);

    // Starts with a name and a value of its own, so that a failed lookup that touched either would
    // be seen.
    CZxVariant v(42, L"keep");
    EXPECT_EQ(r.Get(L"missing", v), -9);
    EXPECT_EQ(describe(v), "keep:zx_int32=42");

    // Turns an int variant into a pointer although v does not permit type changes; the permission
    // is checked again afterwards.
    ASSERT_EQ(r.Get(L"p", v), 0);
    EXPECT_EQ(runtypeOf(v), "voidPtr");
    EXPECT_EQ(v.GetVoidPtr(), reinterpret_cast<void*>(0x1234));
    EXPECT_FALSE(v.IsEnabledTypeChange());  // the permission is restored
    // u is stored before p but asked for after it, so lookups do not depend on the stored order.
    ASSERT_EQ(r.Get(L"u", v), 0);
    EXPECT_EQ(describe(v), "u:zx_uint64=7");
}

TEST(LiteVariantVariant, OldLevelFormReadsLikeTheNewOne) {
    const CZxVariant root = list(L"R", {CZxVariant(1, L"a"), list(L"L", {CZxVariant(2.5, L"d")})});
    Bytes bytes = written(root);
    // Offset 0 is the root level's type byte. The conversion does not check the type of the item
    // it starts on, so the buffer has to begin with a level.
    toOldForm(bytes, 0);
    EXPECT_EQ(describe(readBack(bytes)), describe(root));
}

// Walks recurse once per level: both directions stop at 256 levels instead of
// running out of stack on deep input.
TEST(LiteVariantVariant, NestingIsCapped) {
    EXPECT_EQ(listDepth(readBack(written(nested(256)))), 256);

    CZxLiteVariantW w;
    EXPECT_EQ(w.Set(nested(257), nullptr), -9);
    EXPECT_TRUE(finalize(w).empty());  // refused before anything was written

    // A stored buffer nested far deeper: read down to the cap, the rest left out.
    CZxLiteVariantW deep;
    // The levels are left open on purpose; Finalize must still produce a readable buffer from
    // them. Unlike writing, reading past the cap is no error: readBack expects 0.
    for (int i = 0; i < 2000; ++i) deep.LevelBegin(L"n");
    const Bytes bytes = finalize(deep);
    EXPECT_EQ(listDepth(readBack(bytes)), 256);
}

TEST(LiteVariantVariant, UnknownItemTypeEndsTheLevelAsAMemberWithoutValue) {
    CZxLiteVariantW w;
    w.LevelBegin(L"R");
    w.Set(1, L"a");
    w.Set(2, L"b");
    w.Set(3, L"c");
    w.LevelEnd();
    Bytes bytes = finalize(w);
    // The header is type 1, name length 1, name 4, count 4 and table offset 8, together 18. Item a
    // is 1 + 1 + 4 and a 4-byte int, together 10, so b starts at 28.
    ASSERT_EQ(bytes[28], 2);  // b's type byte, after the header (18) and a (10)
    bytes[28] = 42;
    // The read still succeeds. b keeps its name but has no value, and c is left out although its
    // bytes are intact.
    EXPECT_EQ(describe(readBack(bytes)), "R:CZxListVariant{a:zx_int32=1,b:unknown=,}");
}

TEST(LiteVariantVariant, TruncatedAndCorruptedBuffersAreReadSafely) {
    const unsigned char raw[] = {1, 2, 3, 4};
    const CZxVariant root = list(L"Root", {CZxVariant(5, L"a"), CZxVariant(L"text", L"s"),
                                           CZxVariant(CZxByteArray(raw, sizeof raw, 1024), L"b"),
                                           list(L"L", {CZxVariant(2.5, L"d"), CZxVariant(true, L"t")})});
    const Bytes bytes = written(root);
    // Runs from the empty buffer to one byte short of the full one. A cut may still yield a value,
    // so v is compared only after a failure, when it must be unchanged.
    for (size_t n = 0; n < bytes.size(); ++n) {
        const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        CZxLiteVariantR r;
        load(r, cut);
        CZxVariant v(1, L"before");
        const int result = r.GetCurrentValue(v);
        if (result != 0) {
            EXPECT_EQ(describe(v), "before:zx_int32=1") << n;
        }
    }
    for (size_t at = 0; at < bytes.size(); ++at) {
        // 0x0b is the level type 11, so a patched type byte can make a plain value pose as a
        // level.
        for (const unsigned char patch : {0x00, 0x0b, 0x7f, 0xff}) {
            Bytes bad = bytes;
            bad[at] = patch;
            CZxLiteVariantR r;
            load(r, bad);
            CZxVariant v;
            r.GetCurrentValue(v);  // any result; no read outside the buffer
        }
    }
}
