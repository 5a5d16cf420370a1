/*
 * Writes trees of named, typed values with the writer, loads the finished bytes into the reader
 * and checks what it finds there. The writer nests values between LevelBegin and LevelEnd, and
 * Finalize closes levels left open and hands the buffer over, plain or compressed. The reader
 * keeps a cursor and the levels it has entered: values are reached by stepping, through a level's
 * name-ordered offset table, or by a path starting with a backslash. Compressed buffers and the
 * older level form are turned into the plain current form when first used. Several tests compare
 * bytes exactly, so they also pin the stored format.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "legacy/test_lite_variant_support.h"
#include "tov/legacy/CZxByteArray.h"
#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/CZxLiteVariantW.h"
#include "tov/legacy/CZxString.h"

using TovLegacy::CZxByteArray;
using TovLegacy::CZxLiteVariantR;
using TovLegacy::CZxLiteVariantW;
using TovLegacy::CZxStringW;
using namespace LiteVariantTest;

namespace {

// Root level R holding the int32 b = 1 and then the bool a = true.
const Bytes kWorkedExample = {
    0x0b, 0x02, 0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x23, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x02, 0x02, 0x62, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x61, 0x00, 0x00, 0x00,
    0x01, 0x1c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Turns a returned string into a std::wstring, so that names compare by content.
std::wstring name(const CZxStringW& s) {
    return std::wstring(s.GetString());
}

// Root "root" { int i=7, level "sub" { text x="deep", bytes y=[1,2,3] }, double d=2.5 }
Bytes nestedTree() {
    // Root "root" ends up with three direct children, i, sub and d; x and y belong to sub alone.
    // Other tests rely on this order and count.
    CZxLiteVariantW w;
    w.LevelBegin(L"root");
    w.Set(7, L"i");
    w.LevelBegin(L"sub");
    w.Set(L"deep", L"x");
    const unsigned char y[] = {1, 2, 3};
    w.Set(y, 3ull, L"y");
    w.LevelEnd();
    w.Set(2.5, L"d");
    w.LevelEnd();
    return finalize(w);
}

}  // namespace

TEST(LiteVariant, WriterProducesTheWorkedExampleByteForByte) {
    CZxLiteVariantW w;
    ASSERT_EQ(w.LevelBegin(L"R"), 0);
    ASSERT_EQ(w.Set(1, L"b"), 0);
    ASSERT_EQ(w.Set(true, L"a"), 0);
    ASSERT_EQ(w.LevelEnd(), 0);
    // An item is a type byte, a name length in UTF-16 units with the NUL, the name and the value.
    // The level header takes 2 + 4 + 4 + 8 = 18 bytes, so b starts at 18 and a at 28, and the
    // children end at 35 (0x23). There the table lists 28 before 18, because a sorts before b
    // although it was written later.
    EXPECT_EQ(finalize(w), kWorkedExample);
}

TEST(LiteVariant, ReaderWalksTheWorkedExample) {
    CZxLiteVariantR r;
    load(r, kWorkedExample);
    EXPECT_EQ(r.GetCurrentType(), 11);
    EXPECT_EQ(name(r.GetCurrentName()), L"R");
    unsigned int count = 0;
    ASSERT_EQ(r.LevelBegin(L"R", &count), 0);
    EXPECT_EQ(count, 2u);
    // Entering a level puts the cursor on its first child, right after the 18-byte header.
    EXPECT_EQ(r.GetCurrentOffset(), 18u);
    EXPECT_EQ(name(r.GetCurrentName()), L"b");
    EXPECT_EQ(r.GetCurrentValue(0), 1);
    ASSERT_EQ(r.NextValue(), 0);
    EXPECT_EQ(r.GetCurrentType(), 1);
    EXPECT_EQ(r.GetCurrentValue(false), true);
    ASSERT_EQ(r.NextValue(), 0);
    EXPECT_EQ(r.GetCurrentOffset(), 35u);  // the level end
    EXPECT_FALSE(r.IsNextValue());
    // Stepping from the last child to the level end succeeds; only a further step from there
    // fails.
    EXPECT_EQ(r.NextValue(), -9);
    EXPECT_EQ(r.LevelEnd(), 0);
    // Leaving a level puts the cursor back on the level item itself, not after it, so the level
    // can be entered again.
    EXPECT_EQ(r.GetCurrentOffset(), 0u);
    // By name, in any order: the offset table is searched.
    ASSERT_EQ(r.LevelBegin(L"R", nullptr), 0);
    EXPECT_TRUE(r.Get(L"a", false));
    EXPECT_EQ(r.Get(L"b", 0), 1);
    // A name that is not found gives the caller's default.
    EXPECT_EQ(r.Get(L"c", 5), 5);
}

TEST(LiteVariant, OffsetTableIsInNameOrderAndLookupsBisectIt) {
    CZxLiteVariantW w;
    w.LevelBegin(L"L");
    w.Set(1, L"b");
    w.Set(2, L"a");
    w.Set(3, L"ab");
    w.Set(4, nullptr);  // nameless: orders before every named child
    Bytes b = finalize(w);
    CZxLiteVariantR r;
    load(r, b);
    ASSERT_EQ(r.LevelBegin(L"L", nullptr), 0);
    // The u64 that says where the table starts follows the type byte, the length byte, two name
    // units and the u32 count, so it lies at offset 10.
    const size_t z = get64(b, 2 + 2 * 2 + 4);
    std::vector<std::wstring> order;
    for (int i = 0; i < 4; ++i) {
        // Table entries are 8 bytes each. The root starts at offset 0, so its entries can serve
        // directly as cursor offsets.
        ASSERT_EQ(r.SetCurrentOffset(get64(b, z + 8 * i)), 0);
        order.push_back(name(r.GetCurrentName()));
    }
    EXPECT_EQ(order, (std::vector<std::wstring>{L"", L"a", L"ab", L"b"}));

    r.FirstValue();  // cursor on b: every other name needs the table
    unsigned long long offset = 0;
    // Find reports where the item is; the test then moves the cursor there itself.
    ASSERT_EQ(r.Find(L"ab", offset), 0);
    r.SetCurrentOffset(offset);
    EXPECT_EQ(r.GetCurrentValue(0), 3);
    r.FirstValue();
    EXPECT_EQ(r.Find(L"A", offset), -9);  // code units compare case-sensitively
    ASSERT_EQ(r.Find(L"", offset), 0);
    r.SetCurrentOffset(offset);
    EXPECT_EQ(r.GetCurrentValue(0), 4);
    // These names fall into different gaps of the table: "0" between the nameless child and a,
    // "aa" between a and ab, "abc" between ab and b, and "ba" and "c" after the last entry. A
    // bisection that stopped one entry off would show up here.
    for (const wchar_t* missing : {L"0", L"aa", L"abc", L"c", L"ba"}) {
        r.FirstValue();
        EXPECT_EQ(r.Find(missing, offset), -9) << std::wstring(missing).size();
    }
}

TEST(LiteVariant, EveryChildOfLargeLevelsIsFoundByName) {
    // Table sizes around the bisection's edges; each name found from a cursor elsewhere.
    for (int count : {1, 2, 3, 5, 8, 33, 100}) {
        CZxLiteVariantW w;
        w.LevelBegin(L"L");
        // Written from the highest number down, so the stored order differs from the table's. The
        // names sort as text, which puts n10 before n2.
        for (int i = count - 1; i >= 0; --i) w.Set(i, (L"n" + std::to_wstring(i)).c_str());
        CZxLiteVariantR r;
        load(r, finalize(w));
        unsigned int c = 0;
        ASSERT_EQ(r.LevelBegin(L"L", &c), 0);
        ASSERT_EQ(c, static_cast<unsigned>(count));
        for (int i = 0; i < count; ++i) {
            // The previous lookup may have moved the cursor, so each one starts over from the
            // root.
            r.Reset();
            r.LevelBegin(L"L", nullptr);
            // With a single child this step ends at the level's end, so the lookup must also work
            // with no item under the cursor.
            r.NextValue();  // off the first child
            EXPECT_EQ(r.Get((L"n" + std::to_wstring(i)).c_str(), -1), i) << count;
        }
    }
}

// The length byte holds at most 255 units. A name of up to 254 units is stored with its NUL; a
// longer one is cut to 255 units without a NUL, unless the cut would split a surrogate pair.
TEST(LiteVariant, NameLengthsAndLongNameLookups) {
    struct Case {
        const char* what;
        std::wstring name;
        unsigned storedLength;  // L
        bool endsWithNul;
    };
    const std::wstring u254(254, L'x'), u255(255, L'y'), u300(300, L'z');
    std::wstring cutInPair(254, L'p');
    // 254 units plus a pair make 256. Cutting at 255 would leave half a pair, so the whole pair is
    // dropped and the NUL fits again: 254 + 1 = 255.
    cutInPair += L'\U0001F600';  // units 254 and 255: a surrogate pair across the cut
    const Case cases[] = {
        {"254 units", u254, 255, true},
        {"255 units", u255, 255, false},
        {"300 units", u300, 255, false},
        {"a character above U+FFFF counts twice", L"a\U0001F600b", 5, true},
        {"a cut inside a surrogate pair keeps 254 units", cutInPair, 255, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CZxLiteVariantW w;
        w.Set(true, c.name.c_str());
        const Bytes b = finalize(w);
        ASSERT_EQ(b[1], c.storedLength);
        // Type and length bytes, two bytes per name unit and one byte for the bool: 254 units with
        // the NUL give 2 + 510 + 1 = 513.
        ASSERT_EQ(b.size(), 2 + 2 * c.storedLength + 1u);
        // The last name unit occupies the two bytes just before the value; both are zero only if
        // the name was stored with its NUL.
        EXPECT_EQ(b[2 + 2 * c.storedLength - 1] == 0 && b[2 + 2 * c.storedLength - 2] == 0, c.endsWithNul);
    }

    CZxLiteVariantW w;
    w.LevelBegin(L"L");
    w.Set(1, u300.c_str());
    w.Set(2, cutInPair.c_str());
    CZxLiteVariantR r;
    load(r, finalize(w));
    r.LevelBegin(L"L", nullptr);
    // The stored name is the cut one, and a lookup does not cut the name it is given: the first
    // 255 units match while all 300 do not.
    EXPECT_EQ(r.Get(u300.substr(0, 255).c_str(), 0), 1);
    EXPECT_EQ(r.Get(u300.c_str(), 0), 0);
    r.FirstValue();
    r.NextValue();
    EXPECT_EQ(name(r.GetCurrentName()), std::wstring(254, L'p'));
}

TEST(LiteVariant, NamesIntoBuffers) {
    CZxLiteVariantW w;
    w.Set(1, L"abcdef");
    CZxLiteVariantR r;
    load(r, finalize(w));
    wchar_t buffer[6];
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    ASSERT_EQ(r.GetCurrentName(buffer, 4), 0);
    // The capacity counts the NUL, so 4 leaves room for three characters, and the element after it
    // stays untouched.
    EXPECT_EQ(std::wstring(buffer, 4), std::wstring(L"abc\0", 4));
    EXPECT_EQ(buffer[4], L'#');
    EXPECT_EQ(r.GetCurrentName(nullptr, 4), -9);
    EXPECT_EQ(r.GetCurrentName(buffer, 0), -9);
    // The cursor may stand at the very end of the buffer. No item is there, so the buffer form
    // fails and the string form gives an empty name.
    r.SetCurrentOffset(r.GetSize());
    EXPECT_EQ(r.GetCurrentName(buffer, 4), -9);
    EXPECT_EQ(name(r.GetCurrentName()), L"");
}

TEST(LiteVariant, NamelessBoolAloneAtTheRoot) {
    CZxLiteVariantR r;
    // A name length of 0 means that not even a NUL is stored, so the value follows at once.
    load(r, Bytes{1, 0, 1});
    EXPECT_EQ(r.GetCurrentType(), 1);
    EXPECT_EQ(name(r.GetCurrentName()), L"");
    EXPECT_TRUE(r.GetCurrentValue(false));
    EXPECT_EQ(r.NextValue(), -9);  // within the last 4 bytes: never stepped over
    unsigned long long offset = 1;
    EXPECT_EQ(r.Find(L"", offset), -9);  // the cursor item is tried only with 4 bytes after it
}

TEST(LiteVariant, PathsEnterTheLevelsTheyName) {
    CZxLiteVariantR r;
    load(r, nestedTree());
    unsigned long long offset = 0;
    // Following a path enters the levels on the way, here root and sub, and the reader stays
    // inside them afterwards. That is what makes the two LevelEnd calls below meaningful.
    ASSERT_EQ(r.Find(L"\\root\\sub\\x", offset), 0);
    r.SetCurrentOffset(offset);
    CZxStringW text;
    EXPECT_EQ(name(r.GetCurrentValueCZxStringW(text, L"none")), L"deep");
    // Inside root and sub: leaving twice brings the cursor back to the root item.
    r.LevelEnd();
    r.LevelEnd();
    EXPECT_EQ(r.GetCurrentOffset(), 0u);
    EXPECT_EQ(r.LevelEnd(), 0);  // nothing entered: nothing changes
    EXPECT_EQ(r.GetCurrentOffset(), 0u);
    EXPECT_EQ(r.Find(L"\\other\\x", offset), -9);
    // No Reset is needed between these calls, since a path counts from the top of the tree and not
    // from the level entered.
    EXPECT_TRUE(r.IsValueSet(L"\\root\\d"));
    EXPECT_EQ(r.Get(L"\\root\\d", 0.0), 2.5);
    EXPECT_FALSE(r.IsValueSet(L"\\root\\sub\\z"));
    EXPECT_EQ(r.Get(L"\\root\\i", 0), 7);
}

TEST(LiteVariant, LevelsAreSteppedOverWhole) {
    CZxLiteVariantR r;
    load(r, nestedTree());
    unsigned int count = 0;
    ASSERT_EQ(r.LevelBegin(L"root", &count), 0);
    // Only direct children are counted, so sub is one child whatever it holds.
    EXPECT_EQ(count, 3u);
    std::vector<std::wstring> seen;
    for (unsigned i = 0; i < count; ++i) {
        seen.push_back(name(r.GetCurrentName()));
        // The step from d moves to the end of the level and still succeeds, which is why three
        // steps pass for three children.
        ASSERT_EQ(r.NextValue(), 0);
    }
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"i", L"sub", L"d"}));
    EXPECT_EQ(r.NextValue(), -9);
}

TEST(LiteVariant, ExtractedLevelReadsByItself) {
    CZxLiteVariantR r;
    load(r, nestedTree());
    r.LevelBegin(L"root", nullptr);
    CZxLiteVariantR sub;
    // The extracted level becomes the first item of a buffer of its own, with its table still
    // usable, so it can be entered and searched without the tree it came from.
    ASSERT_EQ(r.Extract(L"sub", sub), 0);
    EXPECT_EQ(name(r.GetCurrentName()), L"d");  // moved past the extracted item
    EXPECT_EQ(sub.GetCurrentType(), 11);
    ASSERT_EQ(sub.LevelBegin(L"sub", nullptr), 0);
    unsigned long long n = 0;
    const void* y = sub.Get(L"y", &n);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::memcmp(y, "\x01\x02\x03", 3), 0);
    // A reader extracting into itself keeps a sound buffer.
    sub.Reset();
    // Source and target are the same object here, so the item must not be lost when the target's
    // buffer is replaced. Reset has put the cursor back on the level item first.
    ASSERT_EQ(sub.ExtractCurrent(sub), 0);
    EXPECT_EQ(sub.LevelBegin(L"sub", nullptr), 0);
}

TEST(LiteVariant, CopyKeepsLevelsWithTheCursorAtTheStart) {
    CZxLiteVariantR r;
    load(r, nestedTree());
    r.LevelBegin(L"root", nullptr);
    r.NextValue();
    CZxLiteVariantR copy(r);
    // Only the cursor is set back. The copy still counts as being inside root, so FirstValue goes
    // to i without another LevelBegin.
    EXPECT_EQ(copy.GetCurrentOffset(), 0u);
    ASSERT_EQ(copy.FirstValue(), 0);
    EXPECT_EQ(name(copy.GetCurrentName()), L"i");
    CZxLiteVariantR assigned;
    assigned = r;
    assigned.FirstValue();
    EXPECT_EQ(assigned.Get(L"d", 0.0), 2.5);
}

TEST(LiteVariant, CompressedBufferInflatesOnFirstAccess) {
    CZxLiteVariantW w;
    w.LevelBegin(L"R");
    for (int i = 0; i < 200; ++i) w.Set(i % 3, (L"member" + std::to_wstring(i)).c_str());
    w.LevelEnd();
    // A second writer gets the same calls, so its plain result is what the compressed buffer must
    // inflate to.
    CZxLiteVariantW plainWriter;
    plainWriter.LevelBegin(L"R");
    for (int i = 0; i < 200; ++i) plainWriter.Set(i % 3, (L"member" + std::to_wstring(i)).c_str());
    const Bytes plain = finalize(plainWriter);

    CZxLiteVariantR r;
    // The returned address is that of the buffer now held by the reader.
    const std::uintptr_t address = w.Finalize(r, 1);
    EXPECT_EQ(address, reinterpret_cast<std::uintptr_t>(r.GetData()));
    static_assert(std::is_same_v<decltype(w.Finalize(r, 1)), std::uintptr_t>, "an address is not truncated");
    // The packed bytes are taken before any accessor runs, because the first one replaces them
    // with the inflated form.
    const Bytes packed = bytesOf(r);
    ASSERT_GT(packed.size(), 12u);
    EXPECT_EQ(std::memcmp(packed.data(), "LV0Z", 4), 0);
    // A compressed buffer is the four letters LV0Z, the plain size as a u64 at offset 4 and the
    // zlib stream from offset 12.
    EXPECT_EQ(get64(packed, 4), plain.size());
    EXPECT_LT(packed.size(), plain.size());

    EXPECT_EQ(r.GetCurrentType(), 11);
    EXPECT_EQ(r.GetCurrentOffset(), 0u);
    EXPECT_EQ(bytesOf(r), plain);

    // Every accessor inflates first, the byte-array getters too.
    CZxLiteVariantW bw;
    const Bytes blob(5000, 0xAB);
    bw.Set(blob.data(), static_cast<unsigned long long>(blob.size()), L"blob");
    CZxLiteVariantR br;
    bw.Finalize(br, 1);
    // GetData does not inflate: the first byte is still the L of the LV0Z mark.
    ASSERT_EQ(static_cast<const unsigned char*>(br.GetData())[0], 'L');
    CZxByteArray out;
    ASSERT_EQ(br.GetCurrentValue(out), 0);
    EXPECT_EQ(bytesOf(out), blob);

    // The cap on the stored size is zlib's own ratio: the best-compressing data passes.
    CZxLiteVariantW zw;
    // 4 MiB of zeros shrink to less than a 500th, about 8 KB. Deflate can reach roughly 1032 to 1,
    // so a stricter limit on the claimed size would refuse genuine data like this.
    const Bytes zeros(4 << 20, 0);
    zw.Set(zeros.data(), static_cast<unsigned long long>(zeros.size()), L"zeros");
    CZxLiteVariantR zr;
    ASSERT_NE(zw.Finalize(zr, 1), 0u);
    ASSERT_LT(zr.GetSize(), zeros.size() / 500);
    unsigned long long n = 0;
    EXPECT_NE(zr.GetCurrentValue(&n), nullptr);
    EXPECT_EQ(n, zeros.size());
}

TEST(LiteVariant, CompressionThatDoesNotPayHandsNothingOver) {
    CZxLiteVariantW w;
    w.Set(1, L"a");
    CZxLiteVariantR target;
    load(target, kWorkedExample);
    // The plain form is only 10 bytes, less than the 12-byte header of a compressed buffer. The
    // call returns 0 and leaves the target as it was, and the writer keeps its item, so the plain
    // Finalize below still works.
    EXPECT_EQ(w.Finalize(target, 1), 0u);
    EXPECT_EQ(bytesOf(target), kWorkedExample);
    EXPECT_EQ(finalize(w, 0), (Bytes{2, 2, 'a', 0, 0, 0, 1, 0, 0, 0}));
}

TEST(LiteVariant, StreamLongerThanItsStoredSizeFails) {
    const Bytes plain = nestedTree();
    uLongf packedSize = compressBound(plain.size());
    Bytes z(packedSize);
    ASSERT_EQ(compress2(z.data(), &packedSize, plain.data(), plain.size(), 6), Z_OK);
    // compress2 has set packedSize to the bytes it really wrote, and the rest of the worst-case
    // room must go.
    z.resize(packedSize);
    Bytes buffer = {'L', 'V', '0', 'Z', 0, 0, 0, 0, 0, 0, 0, 0};
    buffer.insert(buffer.end(), z.begin(), z.end());

    CZxLiteVariantR r;
    // The claim is one byte too small, so the stream would overrun the room announced for it.
    // Inflating fails and the reader ends up empty instead of holding a cut tree.
    put64(buffer, 4, plain.size() - 1);
    load(r, buffer);
    EXPECT_EQ(r.Decompress(), -9);
    EXPECT_EQ(r.GetSize(), 0u);
    EXPECT_EQ(r.GetCurrentType(), 0);

    // A stream shorter than its claim keeps only what it produced.
    put64(buffer, 4, plain.size() + 100);
    load(r, buffer);
    EXPECT_EQ(r.GetCurrentType(), 11);
    EXPECT_EQ(bytesOf(r), plain);
}

TEST(LiteVariant, OldLevelFormIsConvertedOnFirstUse) {
    const Bytes plain = nestedTree();
    Bytes old = plain;
    // Rewrites the tree into the older form, whose levels carry type 10 instead of 11.
    toOldForm(old, 0);
    ASSERT_EQ(old[0], 10);

    // Each step is a different first use of an old buffer and must convert it by itself. The
    // lambdas capture nothing, so they convert to plain function pointers.
    struct Step {
        const char* what;
        int (*run)(CZxLiteVariantR&);
    };
    const Step steps[] = {
        {"entry", [](CZxLiteVariantR& r) { return r.LevelBegin(L"root", nullptr); }},
        {"step over", [](CZxLiteVariantR& r) { return r.NextValue(); }},
        {"extraction",
         [](CZxLiteVariantR& r) {
             CZxLiteVariantR t;
             return r.ExtractCurrent(t);
         }},
        {"explicit", [](CZxLiteVariantR& r) { return r.ConvertLV31toLV32(); }},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        CZxLiteVariantR r;
        load(r, old);
        // Asking for the type does not convert, so the old type is still seen here.
        EXPECT_EQ(r.GetCurrentType(), 10);
        EXPECT_EQ(s.run(r), 0);
        // The conversion happens in the reader's own buffer and gives exactly the bytes of a tree
        // written in the current form.
        EXPECT_EQ(bytesOf(r), plain);
    }

    CZxLiteVariantR r;
    load(r, old);
    ASSERT_EQ(r.LevelBegin(L"root", nullptr), 0);
    EXPECT_EQ(r.Get(L"d", 0.0), 2.5);
    EXPECT_EQ(r.Get(L"i", 0), 7);
    unsigned int count = 0;
    ASSERT_EQ(r.LevelBegin(L"sub", &count), 0);
    // Nested levels are converted along with the root, so sub can be entered and counted as usual.
    EXPECT_EQ(count, 2u);
    CZxStringW text;
    EXPECT_EQ(name(r.GetCZxStringW(text, L"x", L"none")), L"deep");
}

// Asking for the wrong kind gives the default and no conversion. Integers of the same width are
// read with either signedness by name, and for the cursor item in the 32-bit case; a successful
// Get by name moves on to the next item.
TEST(LiteVariant, ScalarGettersAcceptTheirKinds) {
    CZxLiteVariantW w;
    w.LevelBegin(L"R");
    w.Set(7ull, L"u64");
    w.Set(-1, L"i32");
    w.Set(-5ll, L"i64");
    w.Set(3u, L"u32");
    int target = 0;
    w.Set(static_cast<void*>(&target), L"ptr");
    CZxLiteVariantR r;
    load(r, finalize(w));
    r.LevelBegin(L"R", nullptr);

    EXPECT_EQ(r.GetCurrentValue(1ll), 1);  // the 64-bit getters of the cursor item take only their own type
    EXPECT_EQ(r.GetCurrentValue(1ull), 7u);
    EXPECT_EQ(r.Get(L"u64", 1ll), 7);               // by name either signedness
    // The bits of -1 read as unsigned give 4294967295.
    EXPECT_EQ(r.GetCurrentValue(0u), 4294967295u);  // now on i32
    EXPECT_EQ(r.GetCurrentValue(0), -1);
    EXPECT_EQ(r.GetCurrentValue(1.5), 1.5);  // no conversion between kinds
    const size_t on = r.GetCurrentOffset();
    EXPECT_EQ(r.Get(L"i32", 1.5), 1.5);
    EXPECT_EQ(r.GetCurrentOffset(), on);  // a mismatch found by name leaves the cursor on the item
    EXPECT_EQ(r.Get(L"i64", 0ull), static_cast<unsigned long long>(-5ll));
    EXPECT_EQ(r.Get(L"u32", 0), 3);
    EXPECT_EQ(r.Get(L"ptr", static_cast<void*>(nullptr)), &target);
    EXPECT_EQ(r.Get(L"u32", false), false);

    long long raw = 0;
    r.FirstValue();
    EXPECT_EQ(r.ReadCurrentValue(&raw, 8), 0);
    EXPECT_EQ(raw, 7);
    // An int is stored as type 2, as in the worked example, and is still read when type 3 is asked
    // for.
    EXPECT_EQ(r.Read(3, L"i32", &raw, 4), 0);
}

TEST(LiteVariant, TextGetters) {
    CZxLiteVariantW w;
    w.LevelBegin(L"R");
    w.Set(true, L"odd");  // shifts the text to an odd address: read through memcpy
    w.Set(L"abcdef", L"t");
    w.Set(L"", L"empty");
    CZxLiteVariantR r;
    // The root header takes 18 bytes and the bool item 2 + 8 + 1 = 11, so t starts at 29 and its
    // text, after 6 more bytes, at the odd offset 35.
    load(r, finalize(w));
    r.LevelBegin(L"R", nullptr);

    wchar_t buffer[10];
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    EXPECT_EQ(r.GetStringIntoBuffer(buffer, 3, L"t", L"x"), 0);
    EXPECT_EQ(std::wstring(buffer, 4), L"abc#");  // no terminator when cut
    EXPECT_EQ(r.GetStringIntoBuffer(buffer, 10, L"t", L"x"), 0);
    // When the text is shorter than the buffer, the rest is filled with zeros and not just ended
    // by one.
    EXPECT_EQ(std::wstring(buffer, 10), std::wstring(L"abcdef\0\0\0\0", 10));

    CZxStringW text;
    r.FirstValue();
    const size_t before = r.GetCurrentOffset();
    // A lookup that finds nothing gives the fallback and leaves the cursor where it was.
    EXPECT_EQ(name(r.GetCZxStringW(text, L"missing", L"fallback")), L"fallback");
    EXPECT_EQ(r.GetCurrentOffset(), before);
    // A stored empty text is a value in its own right, so the fallback is not used.
    EXPECT_EQ(name(r.GetCZxStringW(text, L"empty", L"fallback")), L"");
    EXPECT_EQ(name(r.GetCurrentValueCZxStringW(text, L"not text")), L"not text");  // cursor on the bool

    r.FirstValue();
    r.NextValue();
    const char16_t* stored = r.GetCurrentValue(static_cast<const char16_t*>(nullptr));
    ASSERT_NE(stored, nullptr);
    char16_t first[3];
    // The pointer leads straight into the buffer, possibly to an odd address, so the units are
    // copied out before they are read as char16_t.
    std::memcpy(first, stored, sizeof first);
    EXPECT_EQ(std::u16string(first, 3), u"abc");
    EXPECT_EQ(r.GetCurrentValueIntoBuffer(buffer, 10, L"x"), 0);
    EXPECT_EQ(std::wstring(buffer), L"abcdef");
    // By name or at the cursor, the getter returns the same address: the stored text itself, not a
    // copy.
    EXPECT_EQ(r.Get(L"t", static_cast<const char16_t*>(nullptr)), stored);
}

TEST(LiteVariant, ByteArrayGetters) {
    CZxLiteVariantW w;
    w.LevelBegin(L"R");
    CZxByteArray none;
    w.Set(none, L"empty");
    const unsigned char ten[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    w.Set(ten, 10ull, L"ten");
    CZxLiteVariantR r;
    load(r, finalize(w));
    r.LevelBegin(L"R", nullptr);

    CZxByteArray out(ten, 10, 16);
    EXPECT_EQ(r.GetCurrentValue(out), 0);
    EXPECT_EQ(out.GetData(), nullptr);  // N = 0 frees the array
    // Starts at 99 so that a count of 0 has visibly been written.
    unsigned long long n = 99;
    const void* at = r.GetCurrentValue(&n);
    EXPECT_EQ(n, 0u);
    // Even with no bytes the pointer is not null: it points just past the type and length bytes,
    // the 12 bytes of name and the 8-byte count.
    EXPECT_EQ(static_cast<const unsigned char*>(at),
              static_cast<const unsigned char*>(r.GetData()) + r.GetCurrentOffset() + 2 + 12 + 8);

    unsigned char four[4] = {};
    // Asking for fewer bytes than are stored copies just that many.
    EXPECT_EQ(r.Get(L"ten", four, 4), 0);
    EXPECT_EQ(std::memcmp(four, ten, 4), 0);
    EXPECT_EQ(r.Get(L"ten", out), 0);
    EXPECT_EQ(bytesOf(out), Bytes(ten, ten + 10));
    EXPECT_EQ(r.Get(L"missing", out), -9);
    EXPECT_EQ(r.Get(L"missing", &n), nullptr);
    r.SetCurrentOffset(r.GetSize());
    EXPECT_EQ(r.GetCurrentValue(&n), nullptr);
}

TEST(LiteVariant, WriterLevelRules) {
    CZxLiteVariantW w;
    ASSERT_EQ(w.Set(1, L"top"), 0);
    // A level may be the first item at the top but may not follow another value there. The refused
    // call changes nothing, so plain values can still be added.
    EXPECT_EQ(w.LevelBegin(L"late"), -9);
    EXPECT_EQ(w.LevelEnd(), -9);
    EXPECT_EQ(w.Set(2, L"second"), 0);
    CZxLiteVariantR r;
    load(r, finalize(w));
    EXPECT_EQ(r.GetCurrentValue(0), 1);
    ASSERT_EQ(r.NextValue(), 0);
    EXPECT_EQ(r.GetCurrentValue(0), 2);

    // Further top-level values may follow a closed root.
    w.LevelBegin(L"R");
    w.LevelEnd();
    EXPECT_EQ(w.Set(3, L"after"), 0);
    EXPECT_EQ(w.Set(static_cast<const wchar_t*>(nullptr), L"t"), -9);
    load(r, finalize(w));
    ASSERT_EQ(r.NextValue(), 0);
    EXPECT_EQ(r.GetCurrentValue(0), 3);

    // An empty writer hands over nothing.
    load(r, kWorkedExample);
    // The target is emptied as well, unlike after a compression that does not pay, where it keeps
    // its old buffer.
    EXPECT_EQ(w.Finalize(r, 0), 0u);
    EXPECT_EQ(r.GetSize(), 0u);
}

TEST(LiteVariant, WriterGrowsChildListsAndLevelStack) {
    CZxLiteVariantW w;
    w.LevelBegin(L"R");
    // Starting at 100 gives all the names three digits, so their text order equals their numeric
    // order.
    for (int i = 0; i < 33; ++i) w.Set(i, (L"c" + std::to_wstring(100 + i)).c_str());
    for (int depth = 0; depth < 9; ++depth) w.LevelBegin((L"d" + std::to_wstring(depth)).c_str());
    w.Set(L"bottom", L"x");
    // Levels left open are closed by Finalize.
    CZxLiteVariantR r;
    load(r, finalize(w));
    unsigned int count = 0;
    ASSERT_EQ(r.LevelBegin(L"R", &count), 0);
    // The 33 values plus d0; the deeper levels are not direct children of R.
    EXPECT_EQ(count, 34u);
    for (int i = 0; i < 33; ++i) EXPECT_EQ(r.Get((L"c" + std::to_wstring(100 + i)).c_str(), -1), i);
    std::wstring path = L"\\R";
    for (int depth = 0; depth < 9; ++depth) path += L"\\d" + std::to_wstring(depth);
    CZxStringW text;
    EXPECT_EQ(name(r.GetCZxStringW(text, (path + L"\\x").c_str(), L"none")), L"bottom");
}

TEST(LiteVariant, AppendCopiesAWholeLevel) {
    CZxLiteVariantR source;
    load(source, nestedTree());
    source.LevelBegin(L"root", nullptr);
    source.NextValue();  // on sub

    CZxLiteVariantW w;
    w.LevelBegin(L"copy");
    // Copies the item under the source's cursor, here sub with everything in it, as a child of the
    // open level.
    ASSERT_EQ(w.Append(source), 0);
    w.Set(1, L"z");
    CZxLiteVariantR r;
    load(r, finalize(w));
    EXPECT_EQ(r.Get(L"\\copy\\sub\\x", static_cast<const char16_t*>(nullptr)) != nullptr, true);
    EXPECT_EQ(r.Get(L"\\copy\\z", 0), 1);

    CZxLiteVariantR empty;
    EXPECT_EQ(w.Append(empty), -9);

    // An old-form source is converted in a copy; the source stays as it is.
    Bytes old = nestedTree();
    toOldForm(old, 0);
    CZxLiteVariantR oldSource;
    load(oldSource, old);
    CZxLiteVariantW w2;
    ASSERT_EQ(w2.Append(oldSource), 0);
    EXPECT_EQ(bytesOf(oldSource), old);
    // The old-form root was appended at the top of an empty writer, so the result must equal the
    // tree written directly in the current form.
    EXPECT_EQ(finalize(w2), nestedTree());
}

TEST(LiteVariant, BadNameOrTextLeavesNoHalfItem) {
    // 0xD800 is the first half of a surrogate pair. The terminator follows instead of the second
    // half, so the name cannot be turned into valid UTF-16.
    const wchar_t badName[] = {L'a', static_cast<wchar_t>(0xD800), 0};
    CZxLiteVariantW w;
    w.LevelBegin(L"R");
    w.Set(1, L"ok");
    // Name, text and level name are each tried with the bad string. If an item were begun before
    // the exception, its leftover bytes would shift what follows; the count of 2 and both lookups
    // below would then fail.
    EXPECT_THROW(w.Set(2, badName), std::range_error);
    EXPECT_THROW(w.Set(badName, L"text"), std::range_error);
    EXPECT_THROW(w.LevelBegin(badName), std::range_error);
    w.Set(3, L"ok2");
    CZxLiteVariantR r;
    load(r, finalize(w));
    unsigned int count = 0;
    ASSERT_EQ(r.LevelBegin(L"R", &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(r.Get(L"ok2", 0), 3);
    EXPECT_EQ(r.Get(L"ok", 0), 1);
}
