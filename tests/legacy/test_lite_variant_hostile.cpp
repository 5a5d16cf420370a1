// Hostile buffers: every one must give the reader's failure result (-9, the
// end, or the default) without reading or writing outside the buffer, looping
// or allocating on the buffer's say-so. Run under the sanitizer build too.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fuzz/LiteVariantExercise.h"
#include "legacy/test_lite_variant_support.h"
#include "tov/legacy/CZxByteArray.h"
#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/CZxLiteVariantW.h"
#include "tov/legacy/CZxString.h"

using TovLegacy::CZxByteArray;
using TovLegacy::CZxLiteVariantR;
using TovLegacy::CZxLiteVariantW;
using namespace LiteVariantTest;

namespace {

// Root "R" { int a = 1, text t = "hi", bytes b = [9, 9], level "s" { int x = 2 } }
Bytes sample() {
    // In this tree the children end at 92 and the root's four table entries bring the buffer to
    // 124 bytes. The table lists a, b, s, t, while the stored order is a, t, b, s.
    CZxLiteVariantW w;
    w.LevelBegin(L"R");
    w.Set(1, L"a");
    w.Set(L"hi", L"t");
    const unsigned char two[] = {9, 9};
    w.Set(two, 2ull, L"b");
    w.LevelBegin(L"s");
    w.Set(2, L"x");
    w.LevelEnd();
    w.LevelEnd();
    return finalize(w);
}

// Offsets inside sample(): the root's fields and children.
constexpr size_t kRootCount = 6, kRootSize = 10;  // u32 C and u64 Z of "R"
// Sizes add up as type, length, name and value: a takes 2 + 4 + 4 = 10 bytes, t 2 + 4 + 6 = 12 and
// b 2 + 4 + 8 + 2 = 16. The children therefore start at 18, 28, 40 and 56.
constexpr size_t kChildA = 18, kChildT = kChildA + 10, kChildB = kChildT + 12, kChildS = kChildB + 16;

// A type-10 root "R" holding one type-10 level "s" holding an int.
Bytes oldSample() {
    CZxLiteVariantW w;
    w.LevelBegin(L"R");
    w.LevelBegin(L"s");
    w.Set(2, L"x");
    // Finalize closes the two levels still open, so the buffer is complete before it is rewritten
    // into the old form.
    Bytes b = finalize(w);
    toOldForm(b, 0);
    return b;
}

// One row of the corpus: make builds the buffer anew on each call, and check gets a reader that
// has just been loaded with it.
struct Hostile {
    const char* what;
    std::function<Bytes()> make;
    std::function<void(CZxLiteVariantR&)> check;
};

void enterRoot(CZxLiteVariantR& r) {
    // A failed ASSERT returns from this helper only; the check that called it carries on.
    ASSERT_EQ(r.LevelBegin(L"R", nullptr), 0);
}

const std::vector<Hostile>& hostileBuffers() {
    // Built once on first use and shared by the tests that go through the corpus.
    static const std::vector<Hostile> rows = {
        {"root level cut short: its table lies past the end",
         [] {
             Bytes b = sample();
             // The table needs bytes 92 to 123 and now lacks the last one. The type byte can still
             // be read, but the level as a whole does not fit, so entering, stepping, extracting
             // and appending must all refuse it.
             b.resize(b.size() - 1);
             return b;
         },
         [](CZxLiteVariantR& r) {
             EXPECT_EQ(r.GetCurrentType(), 11);
             EXPECT_EQ(r.LevelBegin(L"R", nullptr), -9);
             EXPECT_EQ(r.NextValue(), -9);
             CZxLiteVariantR t;
             EXPECT_EQ(r.ExtractCurrent(t), -9);
             CZxLiteVariantW w;
             EXPECT_EQ(w.Append(r), -9);
         }},
        {"truncated int at the end of a bare buffer", [] { return Bytes{2, 2, 'a', 0, 0, 0, 7, 0}; },
         [](CZxLiteVariantR& r) {
             EXPECT_EQ(r.GetCurrentType(), 2);
             // Only two of the int's four bytes are there, so the default comes back and not a
             // value pieced together from what lies beyond.
             EXPECT_EQ(r.GetCurrentValue(-1), -1);
             EXPECT_EQ(r.Get(L"a", -1), -1);
             long long raw = 0;
             EXPECT_EQ(r.ReadCurrentValue(&raw, 8), -9);
             EXPECT_EQ(r.NextValue(), -9);
         }},
        {"text without its NUL before the end",
         [] {
             Bytes b = {8, 0};
             // Five units without a zero run right up to the end, so a search for the NUL must
             // stop at the end of the buffer.
             for (int i = 0; i < 5; ++i) b.insert(b.end(), {'x', 0});
             return b;
         },
         [](CZxLiteVariantR& r) {
             TovLegacy::CZxStringW text;
             EXPECT_EQ(std::wstring(r.GetCurrentValueCZxStringW(text, L"default").GetString()), L"default");
             EXPECT_EQ(r.GetCurrentValue(static_cast<const char16_t*>(nullptr)), nullptr);
             EXPECT_EQ(r.NextValue(), -9);
         }},
        {"name longer than the buffer", [] { return Bytes{1, 200, 'a', 0, 'b', 0, 1}; },
         [](CZxLiteVariantR& r) {
             // The length byte claims 200 units, 400 bytes, in a buffer of 7. Since the value's
             // position depends on the name's length, the value getter has to fail too.
             EXPECT_EQ(std::wstring(r.GetCurrentName().GetString()), L"");
             wchar_t buffer[4];
             EXPECT_EQ(r.GetCurrentName(buffer, 4), -9);
             EXPECT_EQ(r.GetCurrentValue(false), false);
             unsigned long long offset = 0;
             EXPECT_EQ(r.Find(L"ab", offset), -9);
         }},
        {"zero-size level",
         [] {
             Bytes b = sample();
             put64(b, kRootSize, 0);
             return b;
         },
         [](CZxLiteVariantR& r) {
             EXPECT_EQ(r.LevelBegin(L"R", nullptr), -9);
             EXPECT_EQ(r.NextValue(), -9);  // a zero-length step would never end a walk
             EXPECT_EQ(r.GetCurrentOffset(), 0u);
         }},
        {"nested zero-size level ends the walk of its parent",
         [] {
             Bytes b = sample();
             put64(b, kChildS + 8, 0);
             return b;
         },
         [](CZxLiteVariantR& r) {
             enterRoot(r);
             // Three steps lead from a over t and b to s, the damaged child.
             for (int i = 0; i < 3; ++i) ASSERT_EQ(r.NextValue(), 0);
             EXPECT_EQ(r.LevelBegin(L"s", nullptr), -9);
             EXPECT_EQ(r.NextValue(), -9);
         }},
        {"level size smaller than its own header",
         [] {
             Bytes b = sample();
             // The header alone takes 18 bytes, so a size of 10 would put the table inside it.
             put64(b, kRootSize, 10);
             return b;
         },
         [](CZxLiteVariantR& r) { EXPECT_EQ(r.LevelBegin(L"R", nullptr), -9); }},
        {"child count whose table cannot fit",
         [] {
             Bytes b = sample();
             // Such a table would take 8 * 4294967295 bytes, about 32 GiB. The count has to be
             // checked against the bytes that are there before it is used.
             put32(b, kRootCount, 0xFFFFFFFFu);
             return b;
         },
         [](CZxLiteVariantR& r) {
             EXPECT_EQ(r.LevelBegin(L"R", nullptr), -9);
             EXPECT_EQ(r.NextValue(), -9);
         }},
        {"child crossing the end of its level",
         [] {
             // Shrink the root so that its last child "s" runs past the root's end.
             Bytes b = sample();
             const uint64_t z = get64(b, kRootSize);
             Bytes table(b.begin() + z, b.end());
             // Cuts the last 4 bytes of s and moves the root's table up from 92 to 88. The level s
             // takes 36 bytes from 56 and so ends at 92: still inside the buffer, but past the end
             // of its parent.
             b.resize(z - 4);
             b.insert(b.end(), table.begin(), table.end());
             put64(b, kRootSize, z - 4);
             return b;
         },
         [](CZxLiteVariantR& r) {
             enterRoot(r);
             for (int i = 0; i < 3; ++i) ASSERT_EQ(r.NextValue(), 0);
             // Being inside the buffer is not enough; a child must also end within the level that
             // holds it.
             EXPECT_EQ(r.LevelBegin(L"s", nullptr), -9);
             EXPECT_EQ(r.NextValue(), -9);
         }},
        {"table entries outside the level",
         [] {
             Bytes b = sample();
             const uint64_t z = get64(b, kRootSize);
             // 2^64 - 8 is chosen so that adding a small length wraps round to a low offset. A
             // check of the form offset + length <= size would let it pass.
             put64(b, z, ~0ull - 7);  // far past the end
             put64(b, z + 8, 3);      // inside the root's own header
             put64(b, z + 16, z);     // the table itself
             put64(b, z + 24, z + 100);
             return b;
         },
         [](CZxLiteVariantR& r) {
             enterRoot(r);
             r.NextValue();  // off the first child: lookups go through the table
             // The cursor is on t, which is found without the table, but it is text and so gives
             // the int getter's default as well.
             for (const wchar_t* n : {L"a", L"b", L"s", L"t", L"zz"}) EXPECT_EQ(r.Get(n, -1), -1);
             r.FirstValue();
             EXPECT_EQ(r.Get(L"a", -1), 1);  // the cursor item needs no table
         }},
        {"unsorted table: the bisection still ends",
         [] {
             Bytes b = sample();
             const uint64_t z = get64(b, kRootSize);
             // All four entries name s, so "a" sorts before whatever the search looks at. The
             // range must still shrink at each step until nothing is left.
             for (int i = 0; i < 4; ++i) put64(b, z + 8 * i, kChildS);
             return b;
         },
         [](CZxLiteVariantR& r) {
             enterRoot(r);
             r.NextValue();
             EXPECT_EQ(r.Get(L"a", -1), -1);
         }},
        {"huge byte count",
         [] {
             Bytes b = sample();
             put64(b, kChildB + 4, ~0ull);
             return b;
         },
         [](CZxLiteVariantR& r) {
             enterRoot(r);
             // Two steps lead from a over t to b.
             for (int i = 0; i < 2; ++i) ASSERT_EQ(r.NextValue(), 0);
             unsigned long long n = 0;
             EXPECT_EQ(r.GetCurrentValue(&n), nullptr);
             CZxByteArray out;
             EXPECT_EQ(r.GetCurrentValue(out), -9);
             // The claimed count must be refused before any room is made for it, so the array is
             // left without a block.
             EXPECT_EQ(out.GetAllocated(), 0u);
             unsigned char four[4];
             EXPECT_EQ(r.GetCurrentValue(four, 4), -9);
             EXPECT_EQ(r.NextValue(), -9);
             EXPECT_EQ(r.Get(L"b", &n), nullptr);
         }},
        {"invalid type byte", [] { return Bytes{0x7F, 0, 0, 0, 0, 0, 0}; },
         [](CZxLiteVariantR& r) {
             EXPECT_EQ(r.GetCurrentType(), 0x7F);
             // The length of an item follows from its type, so an item of unknown type cannot be
             // stepped over or copied out.
             EXPECT_EQ(r.NextValue(), -9);
             CZxLiteVariantR t;
             EXPECT_EQ(r.ExtractCurrent(t), -9);
         }},
        {"LV0Z claiming 2^64-8 bytes",
         [] {
             Bytes b = {'L', 'V', '0', 'Z'};
             b.resize(12);
             // The claim alone must not lead to an allocation; it has to be weighed against the
             // few stream bytes that follow.
             put64(b, 4, ~0ull - 7);
             b.insert(b.end(), {0x78, 0x9c, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
             return b;
         },
         [](CZxLiteVariantR& r) {
             EXPECT_EQ(r.GetCurrentType(), 0);
             EXPECT_EQ(r.GetSize(), 0u);  // emptied: every access reports failure
             EXPECT_EQ(r.NextValue(), -9);
             EXPECT_EQ(r.LevelBegin(L"R", nullptr), -9);
         }},
        {"LV0Z over a stream that is no zlib data",
         [] {
             Bytes b = {'L', 'V', '0', 'Z', 64, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
             return b;
         },
         [](CZxLiteVariantR& r) {
             // Decompress reports the failure itself, while the accessors only show its result: an
             // emptied reader whose type is 0.
             EXPECT_EQ(r.Decompress(), -9);
             EXPECT_EQ(r.GetSize(), 0u);
             EXPECT_EQ(r.GetCurrentType(), 0);
         }},
        {"old form: table offset beyond the buffer",
         [] {
             Bytes b = oldSample();
             put64(b, kRootSize, b.size() + 1000);
             return b;
         },
         [](CZxLiteVariantR& r) {
             // A snapshot taken before the conversion, to show that a refused one changes no byte.
             const Bytes before = bytesOf(r);
             EXPECT_EQ(r.ConvertLV31toLV32(), -9);
             EXPECT_EQ(bytesOf(r), before);  // nothing written at the file's offsets
             EXPECT_EQ(r.LevelBegin(L"R", nullptr), -9);
             EXPECT_EQ(r.NextValue(), -9);
         }},
        {"old form: a level listing itself",
         [] {
             Bytes b = oldSample();
             // The root's only table entry now points to offset 0, the root itself. Following it
             // without a check would never end.
             put64(b, get64(b, kRootSize), 0);
             return b;
         },
         [](CZxLiteVariantR& r) {
             EXPECT_EQ(r.ConvertLV31toLV32(), -9);
             // The root keeps its old type, so it is not mistaken for a converted level
             // afterwards.
             EXPECT_EQ(r.GetCurrentType(), 10);
             EXPECT_EQ(r.LevelBegin(L"R", nullptr), -9);
         }},
        {"old form: a nested level pointing back at its parent",
         [] {
             Bytes b = oldSample();
             // Follows the offsets by hand: the root's table gives the nested level, whose own
             // table offset lies 10 bytes in, after type, length, two name units and the count.
             // The nested table's one entry is then set to the root.
             const size_t sub = get64(b, get64(b, kRootSize));
             const size_t subTable = get64(b, sub + 2 + 4 + 4);
             put64(b, subTable, 0);
             return b;
         },
         [](CZxLiteVariantR& r) {
             EXPECT_EQ(r.ConvertLV31toLV32(), -9);
             EXPECT_EQ(r.GetCurrentType(), 11);  // the root converts; its bad child does not
             enterRoot(r);
             EXPECT_EQ(r.GetCurrentType(), 10);
             // Not reached by the conversion: never stepped or entered as converted.
             EXPECT_EQ(r.LevelBegin(L"s", nullptr), -9);
             EXPECT_EQ(r.NextValue(), -9);
             CZxLiteVariantR t;
             EXPECT_EQ(r.ExtractCurrent(t), -9);
         }},
        {"old form: nesting deeper than any stored file",
         [] {
             CZxLiteVariantW w;
             // 400 levels nested in one another, far more than the conversion will follow. It has
             // to give up with -9 instead of recursing once per stored level.
             for (int i = 0; i < 400; ++i) w.LevelBegin(L"n");
             Bytes b = finalize(w);
             toOldForm(b, 0);
             return b;
         },
         [](CZxLiteVariantR& r) {
             EXPECT_EQ(r.ConvertLV31toLV32(), -9);
             // As with the bad child above, the outermost level has been converted before the
             // failure is met further down.
             EXPECT_EQ(r.GetCurrentType(), 11);
         }},
        {"old form: a level outside the tree at offset 0",
         [] {
             Bytes b = sample();
             Bytes old = oldSample();
             // Puts a whole old-form tree behind a valid current one. The conversion starts at
             // offset 0 and follows the tree there, so it does not come to this second root.
             b.insert(b.end(), old.begin(), old.end());
             return b;
         },
         [](CZxLiteVariantR& r) {
             // Steps over the first root as a whole, from offset 0 to 124, where the old tree
             // begins.
             ASSERT_EQ(r.NextValue(), 0);
             EXPECT_EQ(r.GetCurrentType(), 10);
             EXPECT_EQ(r.NextValue(), -9);
             EXPECT_EQ(r.CurrentLevelBegin(nullptr), -9);
             CZxLiteVariantW w;
             EXPECT_EQ(w.Append(r), -9);  // not the root of the copy either
         }},
    };
    return rows;
}

}  // namespace

TEST(LiteVariantHostile, EachBufferFailsSoundly) {
    for (const Hostile& h : hostileBuffers()) {
        SCOPED_TRACE(h.what);
        // Each row gets a new reader, so that no buffer, cursor or entered level carries over from
        // the row before.
        CZxLiteVariantR r;
        load(r, h.make());
        h.check(r);
    }
}

// The whole walk ends, and visits each stored item at most once: an item
// takes at least its type byte and its name's length byte, so a walk that
// visits more items than half the buffer's bytes went round a loop of
// offsets (a level listing itself, a child pointing back at its parent). The
// compressed buffers here inflate to nothing, so their stored bytes bound it.
TEST(LiteVariantHostile, ReplayOfTheCorpusEnds) {
    for (const Hostile& h : hostileBuffers()) {
        SCOPED_TRACE(h.what);
        const Bytes b = h.make();
        // For the intact sample of 124 bytes this bound would be 62, while its walk visits 6
        // items.
        EXPECT_LE(LiteVariantExercise::exercise(b.data(), b.size()), b.size() / 2);
    }
}

// Cuts a current, an old-form and a compressed buffer at every possible length, from nothing up to
// the whole buffer.
TEST(LiteVariantHostile, EveryPrefixOfValidBuffersIsSafe) {
    Bytes old = oldSample();
    CZxLiteVariantW w;
    w.LevelBegin(L"R");
    // Forty children with the same text compress well, so Finalize really hands over a compressed
    // buffer.
    for (int i = 0; i < 40; ++i) w.Set(L"text", (L"m" + std::to_wstring(i)).c_str());
    CZxLiteVariantR packed;
    w.Finalize(packed, 1);
    for (const Bytes& full : {sample(), old, bytesOf(packed)}) {
        for (size_t n = 0; n <= full.size(); ++n) {
            // The prefix gets its own copy instead of a shorter length on the full buffer. A read
            // past the cut then leaves the vector's elements, where the sanitizer build can notice
            // it.
            const Bytes prefix(full.begin(), full.begin() + n);
            const size_t visited = LiteVariantExercise::exercise(prefix.data(), prefix.size());
            if (n < full.size()) {
                EXPECT_LE(visited, 1u) << n;  // a cut root is not entered
            }
        }
    }
    // The intact sample holds six items: R, a, t, b, s and x. This shows that the low counts above
    // come from the cuts and not from a walk that visits nothing.
    EXPECT_EQ(LiteVariantExercise::exercise(sample().data(), sample().size()), 6u);
}
