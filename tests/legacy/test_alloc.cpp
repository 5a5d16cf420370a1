/*
 * Pins down the contract of CZxAlloc: how sizes, alignments and flags are treated, and who owns a
 * block after each call. Each test allocates its own blocks, inspects them through Size and
 * IsBadPtr, and releases them again. A successful ReAlloc takes over the old block, while a
 * refused one leaves it with the caller.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "tov/legacy/CZxAlloc.h"

using TovLegacy::CZxAlloc;

namespace {

bool alignedTo(const void* p, uintptr_t alignment) {
    return reinterpret_cast<uintptr_t>(p) % alignment == 0;
}

TEST(CZxAlloc, NullAndZeroSizes) {
    EXPECT_EQ(CZxAlloc::Alloc(0, 0, 16), nullptr);
    CZxAlloc::Free(nullptr);
    EXPECT_EQ(CZxAlloc::Size(nullptr, 0), 0u);
    EXPECT_FALSE(CZxAlloc::IsBadPtr(nullptr, 0));
    EXPECT_TRUE(CZxAlloc::IsBadPtr(nullptr, 5));
    EXPECT_EQ(CZxAlloc::ReAlloc(nullptr, 0, 0, 16), nullptr);
    void* none = nullptr;
    CZxAlloc::FreeAndSetNull(&none);
    CZxAlloc::FreeAndSetNull(nullptr);
    EXPECT_EQ(CZxAlloc::CheckAllMemory(), 1);
    EXPECT_EQ(CZxAlloc::CheckAllMemoryInAllHeaps(), 1);
}

TEST(CZxAlloc, AlignmentIsAPowerOfTwoOfAtLeastSixteen) {
    struct Row {
        size_t asked;
        uintptr_t expected;
    };
    // The alignment is raised to the next power of two with a floor of 16: 0 and 1 give 16, 24
    // gives 32, and 100 gives 128.
    for (const Row row : {Row{0, 16}, Row{1, 16}, Row{16, 16}, Row{24, 32}, Row{64, 64}, Row{100, 128}}) {
        void* p = CZxAlloc::Alloc(0, 8, row.asked);
        ASSERT_NE(p, nullptr) << row.asked;
        EXPECT_TRUE(alignedTo(p, row.expected)) << row.asked;
        EXPECT_EQ(CZxAlloc::Size(p, 0), 8u);
        EXPECT_FALSE(CZxAlloc::IsBadPtr(p, 8));
        // The block records its requested 8 bytes, so a range of 9 is bad even where alignment
        // leaves room behind it.
        EXPECT_TRUE(CZxAlloc::IsBadPtr(p, 9));
        CZxAlloc::Free(p);
    }
}

TEST(CZxAlloc, ZeroFillFlagClearsTheBlockAndTheGrowth) {
    auto* p = static_cast<unsigned char*>(CZxAlloc::Alloc(CZxAlloc::kZeroFill, 100, 16));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0) << i;
    std::memset(p, 0xAB, 100);
    auto* q = static_cast<unsigned char*>(CZxAlloc::ReAlloc(p, 300, CZxAlloc::kZeroFill, 16));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(CZxAlloc::Size(q), 300u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(q[i], 0xAB) << i;
    for (int i = 100; i < 300; ++i) ASSERT_EQ(q[i], 0) << i;
    CZxAlloc::FreeAndSetNull(reinterpret_cast<void**>(&q));
    EXPECT_EQ(q, nullptr);
}

TEST(CZxAlloc, ReAllocAlwaysMovesAndKeepsTheCommonPrefix) {
    auto* p = static_cast<char*>(CZxAlloc::Alloc(0, 10, 16));
    std::memcpy(p, "abcdefghij", 10);
    auto* same = static_cast<char*>(CZxAlloc::ReAlloc(p, 10, 0, 16));
    ASSERT_NE(same, nullptr);
    // Even at an unchanged size the data moves, so callers must go on with the returned pointer.
    EXPECT_NE(same, p);
    EXPECT_EQ(std::memcmp(same, "abcdefghij", 10), 0);
    auto* shrunk = static_cast<char*>(CZxAlloc::ReAlloc(same, 4, 0, 64));
    ASSERT_NE(shrunk, nullptr);
    EXPECT_TRUE(alignedTo(shrunk, 64));
    EXPECT_EQ(CZxAlloc::Size(shrunk), 4u);
    EXPECT_EQ(std::memcmp(shrunk, "abcd", 4), 0);
    EXPECT_EQ(CZxAlloc::ReAlloc(shrunk, 0, 0, 16), nullptr);  // frees
}

// Regression: size + alignment used to wrap size_t and hand back a block of a few
// bytes for a request of almost 2^64.
TEST(CZxAlloc, RequestsThatWrapSizeAreRefused) {
    constexpr size_t huge = std::numeric_limits<size_t>::max();
    EXPECT_EQ(CZxAlloc::Alloc(0, huge, 16), nullptr);
    // With a 64-bit size_t this is 2^64 - 9, and adding an alignment of 16 would wrap to 7.
    EXPECT_EQ(CZxAlloc::Alloc(0, huge - 8, 16), nullptr);
    EXPECT_EQ(CZxAlloc::Alloc(0, 16, huge), nullptr);  // no power of two that large
    void* p = CZxAlloc::Alloc(0, 32, 16);
    ASSERT_NE(p, nullptr);
    // Here the sum would wrap to exactly 0: 2^64 - 16 plus 16.
    EXPECT_EQ(CZxAlloc::ReAlloc(p, huge - 15, 0, 16), nullptr);
    EXPECT_EQ(CZxAlloc::Size(p), 32u);  // the old block is still the caller's
    CZxAlloc::Free(p);
}

}  // namespace
