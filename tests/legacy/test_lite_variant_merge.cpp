// Merging, replacement and removal of lite variants, and the shared readers
// (CZxRefLiteVariantR, CZxLiteVariantRHolder).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "legacy/test_lite_variant_support.h"
#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/CZxLiteVariantW.h"
#include "tov/legacy/CZxRefLiteVariantR.h"
#include "tov/legacy/CZxString.h"

using namespace TovLegacy;
using namespace LiteVariantTest;

namespace {

Bytes build(const std::function<void(CZxLiteVariantW&)>& items) {
    CZxLiteVariantW w;
    items(w);
    return finalize(w);
}

// a = R {x = 1, L1 {p = 1}}
Bytes treeA() {
    return build([](CZxLiteVariantW& w) {
        w.LevelBegin(L"R");
        w.Set(1, L"x");
        w.LevelBegin(L"L1");
        w.Set(1, L"p");
        w.LevelEnd();
        w.LevelEnd();
    });
}

// b = R {x = 2, y = 3, L1 {q = 4}}
Bytes treeB(const wchar_t* root = L"R") {
    return build([root](CZxLiteVariantW& w) {
        w.LevelBegin(root);
        w.Set(2, L"x");
        w.Set(3, L"y");
        w.LevelBegin(L"L1");
        w.Set(4, L"q");
        w.LevelEnd();
        w.LevelEnd();
    });
}

// A compact rendering: name=value for values, name{...} for levels.
std::string shape(CZxLiteVariantR& r) {
    std::string out;
    while (r.IsNextValue()) {
        out += r.GetCurrentName().GetUtf8();
        if (r.GetCurrentType() == 11) {
            r.CurrentLevelBegin(nullptr);
            out += "{" + shape(r) + "}";
            r.LevelEnd();
        } else if (r.GetCurrentType() == 8) {
            CZxStringW text;
            out += "='" + r.GetCurrentValueCZxStringW(text, L"").GetUtf8() + "'";
        } else if (r.GetCurrentType() == 9) {
            unsigned long long n = 0;
            r.GetCurrentValue(&n);
            out += "=[" + std::to_string(n) + "]";
        } else {
            const int type = r.GetCurrentType();
            long long value = 0;
            r.ReadCurrentValue(&value, type == 1 ? 1 : (type <= 3 ? 4 : 8));
            out += "=" + std::to_string(value);
        }
        out += " ";
        if (r.NextValue() != 0) break;
    }
    return out;
}

// Patches the type byte of the item named name inside the root level.
Bytes withTypeOf(Bytes bytes, const wchar_t* name, unsigned char type) {
    CZxLiteVariantR r;
    load(r, bytes);
    unsigned long long at = 0;
    EXPECT_EQ(r.LevelBegin(L"R", nullptr), 0);
    EXPECT_EQ(r.Find(name, at), 0);
    bytes[static_cast<size_t>(at)] = type;
    return bytes;
}

}  // namespace

TEST(LiteVariantMerge, MergeKeepsAsOrderThenAddsWhatOnlyBHas) {
    CZxLiteVariantR a;
    CZxLiteVariantR b;
    load(a, treeA());
    load(b, treeB());
    ASSERT_EQ(a.Merge(b), 0);
    EXPECT_EQ(a.GetCurrentOffset(), 0u);
    EXPECT_EQ(shape(a), "R{x=1 L1{p=1 q=4 } y=3 } ");
    EXPECT_EQ(bytesOf(b), treeB());  // the second reader keeps its bytes
}

TEST(LiteVariantMerge, MergeTakesAsMembersAndCopiesEveryKind) {
    const unsigned char raw[] = {1, 2, 3};
    const Bytes a = build([&](CZxLiteVariantW& w) {
        w.LevelBegin(L"R");
        w.Set(L"mine", L"s");
        w.LevelBegin(L"L2");  // a level in a, a value in b: a's level whole
        w.Set(1, L"k");
        w.LevelEnd();
        w.LevelBegin(L"Only");
        w.Set(5, L"o");
        w.LevelEnd();
        w.LevelEnd();
    });
    const Bytes b = build([&](CZxLiteVariantW& w) {
        w.LevelBegin(L"R");
        w.Set(L"theirs", L"s");
        w.Set(5, L"L2");
        w.Set(raw, 3ull, L"z");
        w.Set(9, nullptr);  // nameless members of b are never taken
        w.Set(true, L"t");
        w.Set(7ull, L"u");
        w.LevelBegin(L"Lb");
        w.Set(L"deep", L"v");
        w.LevelEnd();
        w.LevelEnd();
    });
    CZxLiteVariantR ra;
    CZxLiteVariantR rb;
    load(ra, a);
    load(rb, b);
    ASSERT_EQ(ra.Merge(rb), 0);
    EXPECT_EQ(shape(ra), "R{s='mine' L2{k=1 } Only{o=5 } z=[3] t=1 u=7 Lb{v='deep' } } ");
}

TEST(LiteVariantMerge, MergeFailsWithoutChangingTheBytes) {
    CZxLiteVariantR a;
    CZxLiteVariantR b;
    load(a, treeA());
    load(b, treeB(L"Other"));
    EXPECT_EQ(a.Merge(b), -9);
    EXPECT_EQ(bytesOf(a), treeA());

    const Bytes value = build([](CZxLiteVariantW& w) { w.Set(1, L"R"); });
    load(a, value);
    load(b, treeB());
    EXPECT_EQ(a.Merge(b), -9);  // a's first item is no level
    EXPECT_EQ(bytesOf(a), value);
}

TEST(LiteVariantMerge, ReplacePutsBsItemInPlaceOfTheNamedMember) {
    const Bytes z = build([](CZxLiteVariantW& w) { w.Set(7, L"z"); });
    struct Case {
        const wchar_t* path;
        std::string shape;
    };
    const Case cases[] = {
        {L"\\R\\x", "R{z=7 L1{p=1 } } "},     {L"\\R\\L1\\p", "R{x=1 L1{z=7 } } "},
        {L"\\R\\L1", "R{x=1 z=7 } "},         {L"\\R\\nothing", "R{x=1 L1{p=1 } } "},
        {L"\\Other\\x", "R{x=1 L1{p=1 } } "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(CZxStringW(c.path, 0).GetUtf8()));
        CZxLiteVariantR a;
        CZxLiteVariantR b;
        load(a, treeA());
        load(b, z);
        ASSERT_EQ(a.Replace(c.path, b), 0);
        EXPECT_EQ(shape(a), c.shape);
    }
}

TEST(LiteVariantMerge, RemoveLeavesTheNamedMemberOut) {
    CZxLiteVariantR a;
    load(a, treeA());
    ASSERT_EQ(a.Remove(L"\\R\\L1\\p"), 0);
    EXPECT_EQ(shape(a), "R{x=1 L1{} } ");

    load(a, treeA());
    ASSERT_EQ(a.Remove(L"\\R\\none"), 0);
    EXPECT_EQ(bytesOf(a), treeA());  // a path naming nothing leaves equal content

    for (const wchar_t* bad : {L"R\\x", L"", static_cast<const wchar_t*>(nullptr)}) {
        EXPECT_EQ(a.Remove(bad), -9);
        CZxLiteVariantR b;
        load(b, treeB());
        EXPECT_EQ(a.Replace(bad, b), -9);
        EXPECT_EQ(bytesOf(a), treeA());
    }
}

// Regression: the merge walk had no branch for some item types; its cursor
// then never moved and the call never returned. Such items fail the walks.
TEST(LiteVariantMerge, ItemsOfUnknownTypeFailTheWalks) {
    for (const unsigned char type : {0, 10, 12, 0x4c, 0xff}) {
        SCOPED_TRACE(type);
        const Bytes badA = withTypeOf(treeA(), L"x", type);
        const Bytes badB = withTypeOf(treeB(), L"y", type);
        CZxLiteVariantR a;
        CZxLiteVariantR b;

        load(a, badA);
        load(b, treeB());
        EXPECT_EQ(a.Merge(b), -9);
        EXPECT_EQ(bytesOf(a), badA);

        load(a, treeA());
        load(b, badB);
        EXPECT_EQ(a.Merge(b), -9);  // b's member that a lacks
        EXPECT_EQ(bytesOf(a), treeA());

        load(a, badA);
        EXPECT_EQ(a.Remove(L"\\R\\L1\\p"), -9);
        load(a, badA);
        load(b, treeB());
        EXPECT_EQ(a.Replace(L"\\R\\L1", b), -9);
        EXPECT_EQ(bytesOf(a), badA);
    }
}

namespace {

// A reader that tells how many levels it has entered.
struct LevelReader : CZxLiteVariantR {
    int entered() const { return m_levelIndex + 1; }
};

}  // namespace

// Every byte of a buffer patched, on either side of a merge, under a
// replacement and under a removal: each walk ends, and the reader it was
// called on keeps its bytes when the call fails, or holds the new buffer,
// cursor 0 and no level entered, when it succeeds.
TEST(LiteVariantMerge, CorruptedBuffersEndEveryWalk) {
    const Bytes good = treeA();
    enum Edit { Merge, Replace, Remove };
    for (size_t at = 0; at < good.size(); ++at) {
        for (const unsigned char patch : {0x00, 0x0b, 0x7f, 0xff}) {
            Bytes bad = good;
            bad[at] = patch;
            const struct {
                const char* name;
                Edit edit;
                Bytes self;
                Bytes other;
            } cases[] = {
                {"MergeIntoCorrupted", Merge, bad, treeB()},   {"MergeCorruptedIn", Merge, treeA(), bad},
                {"ReplaceInCorrupted", Replace, bad, treeB()}, {"ReplaceByCorrupted", Replace, treeA(), bad},
                {"RemoveFromCorrupted", Remove, bad, {}},
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at) + " patch " +
                             std::to_string(patch));
                LevelReader a;
                CZxLiteVariantR b;
                load(a, c.self);
                load(b, c.other);
                const int result = c.edit == Merge     ? a.Merge(b)
                                   : c.edit == Replace ? a.Replace(L"\\R\\L1", b)
                                                       : a.Remove(L"\\R\\L1\\p");
                if (result != 0) {
                    EXPECT_EQ(result, -9);
                    EXPECT_EQ(bytesOf(a), c.self);
                    continue;
                }
                EXPECT_EQ(a.GetCurrentOffset(), 0u);
                EXPECT_EQ(a.entered(), 0);
                if (c.edit == Merge) {
                    EXPECT_EQ(a.GetCurrentType(), 11);  // the merged root level
                }
            }
        }
    }
}

namespace {

// Records its own destruction.
class ProbeReader : public CZxRefLiteVariantR {
public:
    explicit ProbeReader(bool& destroyed) : m_destroyed(destroyed) {}
    ~ProbeReader() override { m_destroyed = true; }

private:
    bool& m_destroyed;
};

}  // namespace

TEST(RefLiteVariant, LastReleaseDestroys) {
    bool destroyed = false;
    (new ProbeReader(destroyed))->Release();  // count 0: destroyed at once
    EXPECT_TRUE(destroyed);

    destroyed = false;
    auto* shared = new ProbeReader(destroyed);
    EXPECT_EQ(shared->AddRef(), 1u);
    EXPECT_EQ(shared->AddRef(), 2u);
    EXPECT_TRUE(shared->IsReferencedNonUniquely());
    shared->Release();
    EXPECT_FALSE(destroyed);
    EXPECT_FALSE(shared->IsReferencedNonUniquely());
    shared->Release();
    EXPECT_TRUE(destroyed);
}

TEST(RefLiteVariant, CopyTakesTheBytesAndTheEnteredLevels) {
    CZxLiteVariantR source;
    load(source, treeA());
    ASSERT_EQ(source.LevelBegin(L"R", nullptr), 0);
    auto* copy = new CZxRefLiteVariantR(source);
    EXPECT_EQ(bytesOf(*copy), treeA());
    EXPECT_EQ(copy->GetCurrentOffset(), 0u);
    ASSERT_EQ(copy->FirstValue(), 0);
    EXPECT_EQ(copy->GetCurrentName().GetUtf8(), "x");
    auto* second = new CZxRefLiteVariantR(*copy);
    EXPECT_EQ(bytesOf(*second), treeA());
    copy->Release();
    second->Release();
}

TEST(RefLiteVariant, HoldersShareOneReaderAndNeverCopyItsBytes) {
    CZxLiteVariantRHolder first;
    EXPECT_FALSE(first.IsNotNull());
    first.MakeNotNull();
    ASSERT_TRUE(first.IsNotNull());
    CZxRefLiteVariantR* reader = first.Get();
    load(*reader, treeA());

    CZxLiteVariantRHolder second(first);
    EXPECT_EQ(second.Get(), reader);
    EXPECT_TRUE(reader->IsReferencedNonUniquely());
    const CZxLiteVariantRHolder& self = second;  // through a reference: compilers flag a plain x = x
    second = self;                               // self-assignment changes nothing
    EXPECT_EQ(second.Get(), reader);

    // Made unique, the second holder takes a new, empty reader.
    second.MakeNotNullAndUnique();
    ASSERT_NE(second.Get(), reader);
    EXPECT_EQ(second.Get()->GetSize(), 0u);
    EXPECT_FALSE(reader->IsReferencedNonUniquely());
    EXPECT_EQ(bytesOf(*first.Get()), treeA());

    first.MakeNotNullAndUnique();  // not shared: nothing changes
    EXPECT_EQ(first.Get(), reader);

    CZxLiteVariantRHolder third;
    third = first;
    first = CZxLiteVariantRHolder();
    EXPECT_EQ(third.Get(), reader);
    EXPECT_FALSE(reader->IsReferencedNonUniquely());
}
