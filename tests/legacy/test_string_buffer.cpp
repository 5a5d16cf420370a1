// Sharing, copy on write and capacities of the legacy strings.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "tov/legacy/CZxString.h"

namespace TovLegacy {
// Checks when legacy strings share one reference-counted buffer, when a change gives a string its
// own, and how capacities grow. The inspector reads buffer addresses and reference counts straight
// from the strings, so the tests can tell sharing from equal text. Typed tests run the same body
// for the wide and the narrow string, with make and holds turning ASCII literals into either
// width. The wide tests cover what is particular to that width or compares the two.
struct CZxStringInspector {
    template <class S>
    static const void* buffer(const S& s) {
        return s.m_buffer;
    }
    template <class S>
    static int refs(const S& s) {
        // Other threads may be copying or dropping strings on this buffer, so the count is read
        // under the mutex of its width.
        std::lock_guard lock(S::Buffer::recursiveMutex());
        return s.m_buffer->m_refCount;
    }
};
}  // namespace TovLegacy

namespace {

using TovLegacy::CZxStringA;
using TovLegacy::CZxStringInspector;
using TovLegacy::CZxStringW;
using TovLegacy::SZxStrBuffA;
using TovLegacy::SZxStrBuffW;

// Has no state; it exists to hand the string type to each test as TypeParam.
template <class S>
class StringSharing : public ::testing::Test {};
using Widths = ::testing::Types<CZxStringW, CZxStringA>;
TYPED_TEST_SUITE(StringSharing, Widths);

// One literal cannot serve both character types, so the text is widened character by character.
// That is right for ASCII only. An empty literal appends nothing, so the result still uses the
// shared empty buffer.
template <class S>
S make(const char* ascii) {
    S s;
    for (; *ascii; ++ascii) s += static_cast<typename S::CharType>(*ascii);
    return s;
}

template <class S>
bool holds(const S& s, const char* ascii) {
    // Compares text, not buffers: the right side is a new string each time.
    return s == make<S>(ascii);
}

TYPED_TEST(StringSharing, EmptyStringsShareTheStaticBuffer) {
    using S = TypeParam;
    S probe;
    const void* empty = CZxStringInspector::buffer(probe);
    // Measured rather than assumed, since other empty strings alive in the process count too. The
    // checks below look only at the difference.
    const int base = CZxStringInspector::refs(probe);
    EXPECT_GE(base, 2);  // the static keeps its own reference
    {
        S a;
        S b(0);
        EXPECT_EQ(CZxStringInspector::buffer(a), empty);
        EXPECT_EQ(CZxStringInspector::buffer(b), empty);
        EXPECT_EQ(CZxStringInspector::refs(probe), base + 2);
        EXPECT_EQ(a.GetBufferLength(), 15u);
        // The cast lets one check serve both widths: the first byte of a wide terminator is 0 as
        // well, so it reads as an empty narrow string.
        EXPECT_STREQ(reinterpret_cast<const char*>(a.GetString()), "");
    }
    EXPECT_EQ(CZxStringInspector::refs(probe), base);
    // The first change gives a private copy of capacity 15.
    S c;
    // Even emptying an already empty string counts as a change, so c leaves the shared buffer and
    // the count falls back to base.
    c.Empty();
    EXPECT_NE(CZxStringInspector::buffer(c), empty);
    EXPECT_EQ(c.GetBufferLength(), 15u);
    EXPECT_EQ(CZxStringInspector::refs(probe), base);
    S d;
    d.AddChars(nullptr, 5);
    d += make<S>("");
    EXPECT_EQ(CZxStringInspector::buffer(d), empty);  // nothing to add: still shared
}

TYPED_TEST(StringSharing, CapacityHintsRoundUpToPowersOfTwoMinusOne) {
    using S = TypeParam;
    // The capacity is the smallest power of two minus one that holds the hint, but at least 15: 15
    // still fits 15, 16 needs 31, and 100 needs 127.
    for (const auto& [hint, capacity] : {std::pair<size_t, size_t>{1, 15}, {15, 15}, {16, 31}, {100, 127}}) {
        S s(hint);
        EXPECT_EQ(s.GetBufferLength(), capacity) << hint;
        EXPECT_EQ(s.GetLength(), 0u);
    }
    S grow;
    grow.Preallocate(15);
    EXPECT_EQ(grow.GetBufferLength(), 15u);
    grow.Preallocate(16);
    EXPECT_EQ(grow.GetBufferLength(), 31u);
    grow.Preallocate(100);
    EXPECT_EQ(grow.GetBufferLength(), 127u);
    grow.Preallocate(3);  // never shrinks
    EXPECT_EQ(grow.GetBufferLength(), 127u);
    // Empty keeps the capacity of a buffer that is not shared, whereas Reset goes back to 15.
    grow.Empty();
    EXPECT_EQ(grow.GetBufferLength(), 127u);
    EXPECT_TRUE(grow.IsEmpty());
}

TYPED_TEST(StringSharing, CopiesShareUntilOneChanges) {
    using S = TypeParam;
    S a = make<S>("abc");
    S b(a);
    S c;
    c = a;
    EXPECT_EQ(b.GetString(), a.GetString());
    EXPECT_EQ(c.GetString(), a.GetString());
    // One reference each for a, b and c. The append takes b away, leaving 2, and emptying c leaves
    // 1.
    EXPECT_EQ(CZxStringInspector::refs(a), 3);
    b += static_cast<typename S::CharType>('d');
    EXPECT_NE(b.GetString(), a.GetString());
    EXPECT_TRUE(holds(a, "abc"));
    EXPECT_TRUE(holds(b, "abcd"));
    EXPECT_EQ(CZxStringInspector::refs(a), 2);
    c.Empty();
    EXPECT_EQ(CZxStringInspector::refs(a), 1);
    EXPECT_TRUE(holds(a, "abc"));
    // Preallocate on a shared buffer still makes the private copy.
    S d(a);
    d.Preallocate(1);
    EXPECT_NE(CZxStringInspector::buffer(d), CZxStringInspector::buffer(a));
    EXPECT_TRUE(holds(d, "abc"));
}

TYPED_TEST(StringSharing, SelfAssignmentAndSelfAppend) {
    using S = TypeParam;
    S a = make<S>("ab");
    const auto* text = a.GetString();
    S& alias = a;
    a = alias;
    EXPECT_EQ(a.GetString(), text);
    EXPECT_EQ(CZxStringInspector::refs(a), 1);
    // Source and target are the same buffer, so the append must not rely on a terminator that it
    // overwrites itself.
    a += alias;
    EXPECT_TRUE(holds(a, "abab"));
    a.AddString(alias);
    EXPECT_TRUE(holds(a, "abababab"));
    EXPECT_EQ(CZxStringInspector::refs(a), 1);
}

TYPED_TEST(StringSharing, ResetLeavesOtherSharersAlone) {
    using S = TypeParam;
    S a = make<S>("shared text");
    S b(a);
    b.Reset();
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.GetBufferLength(), 15u);
    // The static empty buffer would show at least 2 here, its own reference and b's, so 1 proves
    // that b has a buffer of its own.
    EXPECT_EQ(CZxStringInspector::refs(b), 1);
    EXPECT_TRUE(holds(a, "shared text"));
    EXPECT_EQ(CZxStringInspector::refs(a), 1);
}

TYPED_TEST(StringSharing, AppendsGrowTheCapacityByDoubling) {
    using S = TypeParam;
    S s;
    for (int i = 0; i < 40; ++i) s += static_cast<typename S::CharType>('x');
    EXPECT_EQ(s.GetLength(), 40u);
    // 40 characters exceed 31, so the next step, 63, is the capacity reached.
    EXPECT_EQ(s.GetBufferLength(), 63u);
    EXPECT_EQ(s.GetString()[40], 0);
}

// Regression: a reservation that cannot be had used to leave length and capacity
// at 0 with a null text pointer that later operations wrote through.
TYPED_TEST(StringSharing, ImpossibleReservationsFailWithoutWriting) {
    using S = TypeParam;
    S s = make<S>("keep");
    // A second sharer shows that the failed reservation damages neither the string nor the buffer
    // it shares.
    S shared(s);
    // Sizes whose block size cannot be represented (they never reach the allocator).
    if constexpr (std::is_same_v<S, CZxStringA>)
        s.Preallocate(static_cast<size_t>(-1));
    else
        s.Preallocate(-5);
    EXPECT_TRUE(holds(s, "keep"));
    EXPECT_NE(s.GetString(), nullptr);
    S hinted(static_cast<size_t>(-1));  // only a hint: the string starts empty
    EXPECT_TRUE(hinted.IsEmpty());
    hinted += make<S>("ok");
    EXPECT_TRUE(holds(hinted, "ok"));
    EXPECT_TRUE(holds(shared, "keep"));
}

TEST(StringSharingWide, NegativePreallocationFailsWithoutWriting) {
    CZxStringW s(L"abc", 0);
    CZxStringW other(s);
    s.Preallocate(-1);
    // Preallocate(1) on a shared buffer makes a private copy, but a refused size must return
    // before that step.
    EXPECT_EQ(s.GetString(), other.GetString());  // not even copied
    EXPECT_EQ(s, CZxStringW(L"abc", 0));
}

TEST(StringSharingWide, TheWidthsKeepApartBuffersAndMutexes) {
    EXPECT_NE(static_cast<void*>(&SZxStrBuffW::recursiveMutex()),
              static_cast<void*>(&SZxStrBuffA::recursiveMutex()));
    EXPECT_NE(static_cast<void*>(SZxStrBuffW::sharedEmpty()), static_cast<void*>(SZxStrBuffA::sharedEmpty()));
    EXPECT_EQ(SZxStrBuffW::sharedEmpty()->m_capacity, 15u);
}

// Copies of one string taken, changed and dropped from several threads at once:
// under the sanitizer build this checks the reference counting and cow.
TYPED_TEST(StringSharing, ConcurrentCopiesOfOneString) {
    using S = TypeParam;
    const S source = make<S>("the shared source text");
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it; the rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                S copy(source);
                S assigned;
                assigned = copy;
                // The uneven periods mix the cases: in some rounds copy or assigned alone leaves
                // the shared buffer, in some both (i = 0, 15, 30), and in others neither.
                if (i % 3 == 0) copy += static_cast<typename S::CharType>('!');
                if (i % 5 == 0) assigned.MakeUpper();
                // Takes and drops one more reference per round. Each thread counts in its own
                // element of failures, so the vector needs no lock.
                if (!holds(S(source), "the shared source text")) ++failures[t];
                if (i % 3 == 0 && copy.GetLength() != source.GetLength() + 1) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
    // Only meaningful after the joins: a lost release would leave more than 1, and a lost acquire
    // could have freed the buffer early.
    EXPECT_EQ(CZxStringInspector::refs(source), 1);
    EXPECT_TRUE(holds(source, "the shared source text"));
}

}  // namespace
