/*
 * Checks a growable byte block that tracks three separate numbers: the bytes in use, the bytes
 * allocated and a cursor offset. Most cases go through SetData, whose two modes choose where the
 * new bytes go and how the block may grow; a null source reserves room without changing the bytes
 * in use. Failures are told by negative results, and the tests also check what the array still
 * holds afterwards. The helpers bytes and contents build inputs and read the used part back as
 * vectors.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tov/legacy/CZxByteArray.h"

using TovLegacy::CZxByteArray;

namespace {

constexpr auto kReplace = CZxByteArray::eZxByteArrayModeOpReplace;
constexpr auto kAppend = CZxByteArray::eZxByteArrayModeOpAppend;
constexpr auto kExact = CZxByteArray::eZxByteArrayModeAllocExact;
constexpr auto kFixed = CZxByteArray::eZxByteArrayModeAllocFixed;
constexpr auto kIncrement = CZxByteArray::eZxByteArrayModeAllocIncrement;

// Makes n bytes that count up from first and wrap at 256, so a misplaced or missing byte shows in
// a comparison.
std::vector<unsigned char> bytes(size_t n, unsigned char first = 1) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(first + i);
    return v;
}

std::vector<unsigned char> contents(const CZxByteArray& a) {
    const auto* p = static_cast<const unsigned char*>(a.GetData());
    // For an empty array p is null and the size is 0, which still forms a valid empty range.
    return std::vector<unsigned char>(p, p + a.GetSize());
}

}  // namespace

TEST(ByteArray, ConstructionStates) {
    CZxByteArray empty;
    EXPECT_EQ(empty.GetData(), nullptr);
    EXPECT_EQ(empty.GetSize(), 0u);
    EXPECT_EQ(empty.GetAllocated(), 0u);
    EXPECT_EQ(empty.GetCurrentOffset(), 0u);

    const auto src = bytes(10);
    CZxByteArray filled(src.data(), src.size(), 0);
    EXPECT_EQ(contents(filled), src);
    EXPECT_EQ(filled.GetAllocated(), 10u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(filled.GetData()) % 16, 0u);

    // A null source with a length only reserves: 10 bytes are allocated and none are in use.
    CZxByteArray reserved(nullptr, 10, 16);
    EXPECT_NE(reserved.GetData(), nullptr);
    EXPECT_EQ(reserved.GetSize(), 0u);
    EXPECT_EQ(reserved.GetAllocated(), 10u);
}

TEST(ByteArray, CopyAndAssignHoldExactlyTheBytesInUse) {
    const auto src = bytes(5);
    // Room for 100 bytes, 5 in use and the cursor at 3, so a copy that took over the allocation or
    // the cursor would be noticed.
    CZxByteArray a(nullptr, 100, 1024);
    a.SetData(src.data(), src.size(), kReplace, kExact);
    a.SetCurrentOffset(3);

    CZxByteArray copy(a);
    EXPECT_EQ(contents(copy), src);
    EXPECT_EQ(copy.GetAllocated(), 5u);
    EXPECT_EQ(copy.GetCurrentOffset(), 0u);
    EXPECT_TRUE(copy == a);

    CZxByteArray assigned(nullptr, 50, 7);
    assigned.SetCurrentOffset(20);
    assigned = a;
    EXPECT_EQ(contents(assigned), src);
    EXPECT_EQ(assigned.GetAllocated(), 5u);
    EXPECT_EQ(assigned.GetCurrentOffset(), 0u);

    const CZxByteArray& self = assigned;  // through a reference: compilers flag a plain x = x
    assigned = self;                      // self-assignment keeps the bytes
    EXPECT_EQ(contents(assigned), src);

    CZxByteArray e1, e2;
    EXPECT_TRUE(e1 == e2);
    EXPECT_FALSE(e1 != e2);
    EXPECT_TRUE(e1 != a);
    assigned = e1;
    EXPECT_EQ(assigned.GetData(), nullptr);
}

// Under kIncrement the block grows by (shortfall / increment + 1) increments in these rows: 1 byte
// short gives 1024, and 1024 short gives 2048, not 1024. Under kFixed the block does not grow: -8
// means that only part was copied, -9 that nothing was.
TEST(ByteArray, SetDataModes) {
    struct Case {
        const char* what;
        size_t reserve;  // bytes reserved first (null source)
        size_t preload;  // bytes in use before the call
        size_t length;   // bytes written
        CZxByteArray::EZxByteArrayModeOp op;
        CZxByteArray::EZxByteArrayModeAlloc alloc;
        size_t increment;
        int result;
        size_t size;
        size_t allocated;
    };
    const Case cases[] = {
        {"replace into a larger block keeps the block", 100, 100, 5, kReplace, kExact, 1024, 0, 5, 100},
        {"exact growth", 0, 0, 7, kReplace, kExact, 1024, 0, 7, 7},
        {"append grows exactly", 0, 4, 3, kAppend, kExact, 1024, 0, 7, 7},
        {"fixed with short room copies what fits", 3, 0, 5, kReplace, kFixed, 1024, -8, 3, 3},
        {"fixed with no room copies nothing", 0, 0, 5, kReplace, kFixed, 1024, -9, 0, 0},
        {"one byte by increment", 0, 0, 1, kReplace, kIncrement, 1024, 0, 1, 1024},
        {"a whole increment short grows by two", 0, 0, 1024, kReplace, kIncrement, 1024, 0, 1024, 2048},
        {"replacing with nothing leaves the size", 0, 4, 0, kReplace, kExact, 1024, 0, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CZxByteArray a(c.increment);
        if (c.reserve) {
            ASSERT_EQ(a.SetData(nullptr, c.reserve, kReplace, kExact), 0);
        }
        // Preloaded bytes start at 100 and new ones at 1, so the two cannot be confused: the
        // append row must end as 100 to 103, then 1 to 3.
        const auto pre = bytes(c.preload, 100);
        if (c.preload) {
            ASSERT_EQ(a.SetData(pre.data(), pre.size(), kReplace, kExact), 0);
        }
        const auto src = bytes(c.length);
        // For a zero length the pointer comes from pre, since data() of an empty vector may be
        // null and a null source would mean reserving.
        EXPECT_EQ(a.SetData(c.length ? src.data() : pre.data(), c.length, c.op, c.alloc), c.result);
        EXPECT_EQ(a.GetSize(), c.size);
        EXPECT_EQ(a.GetAllocated(), c.allocated);
        if (c.op == kAppend && c.result == 0) {
            auto expect = pre;
            expect.insert(expect.end(), src.begin(), src.end());
            EXPECT_EQ(contents(a), expect);
        } else if (c.length && c.size) {
            // Compares only the bytes now in use, because the row with short room stores 3 of its
            // 5.
            EXPECT_EQ(0, std::memcmp(a.GetData(), src.data(), c.size));
        }
    }
}

TEST(ByteArray, ReservingKeepsSizeAndContents) {
    const auto src = bytes(4);
    CZxByteArray a(src.data(), src.size(), 1024);
    // Under kReplace the length counts from the start of the block, so 64 bytes are allocated in
    // total, not 4 + 64.
    EXPECT_EQ(a.SetData(nullptr, 64, kReplace, kExact), 0);
    EXPECT_EQ(a.GetAllocated(), 64u);
    EXPECT_EQ(contents(a), src);
    // Integer modes as stored callers pass them.
    EXPECT_EQ(a.SetData(src.data(), 2, 0, 0), 0);
    // Replacing with fewer bytes shrinks the size in use from 4 to 2.
    EXPECT_EQ(a.GetSize(), 2u);
}

TEST(ByteArray, GrowthThatCannotBeRepresentedFails) {
    CZxByteArray a(bytes(4).data(), 4, 1024);
    // 4 + SIZE_MAX wraps round to 3, which would seem to fit the 4 bytes allocated. The sum has to
    // be checked for overflow, and a failure leaves size and allocation alone.
    EXPECT_EQ(a.SetData(nullptr, SIZE_MAX, kAppend, kExact), -3);
    EXPECT_EQ(a.SetData(nullptr, SIZE_MAX, kAppend, kIncrement), -3);
    EXPECT_EQ(a.GetAllocated(), 4u);
    EXPECT_EQ(a.GetSize(), 4u);
}

TEST(ByteArray, CursorAndSize) {
    CZxByteArray a(nullptr, 8, 0);
    // The cursor is bounded by the allocation, not by the size in use, which is still 0 here.
    // Offset 8, just past the block, is allowed; 9 is refused and the cursor stays put.
    EXPECT_EQ(a.SetCurrentOffset(8), 0);
    EXPECT_EQ(a.GetCurrentOffset(), 8u);
    EXPECT_EQ(a.SetCurrentOffset(9), -4);
    EXPECT_EQ(a.GetCurrentOffset(), 8u);
    EXPECT_EQ(a.GetCurrentOffsetPtr(), static_cast<unsigned char*>(a.GetData()) + 8);

    auto* base = static_cast<unsigned char*>(a.GetData());
    EXPECT_EQ(a.SetCurrentOffsetPtr(base + 2), 0);
    EXPECT_EQ(a.GetCurrentOffset(), 2u);
    EXPECT_EQ(a.SetCurrentOffsetPtr(nullptr), -4);
    EXPECT_EQ(a.SetCurrentOffsetPtr(base + 9), -4);
    CZxByteArray none;
    // An array without a block has no range for a pointer to fall in, so even a valid address
    // elsewhere is refused.
    EXPECT_EQ(none.SetCurrentOffsetPtr(base), -4);

    EXPECT_EQ(a.GetData(0), base);
    EXPECT_EQ(a.GetSize(), 0u);
    // GetData with a length also sets the size in use, but only when the length fits the
    // allocation. 9 exceeds 8, so the size stays 0 while the block is still returned.
    EXPECT_EQ(a.GetData(9), base);
    EXPECT_EQ(a.GetSize(), 0u);
    a.GetData(6);
    EXPECT_EQ(a.GetSize(), 6u);
    a.SetSize(9);
    EXPECT_EQ(a.GetSize(), 6u);
    a.SetSize(0);
    EXPECT_EQ(a.GetSize(), 0u);

    a.FreeData();
    EXPECT_EQ(a.GetData(), nullptr);
    EXPECT_EQ(a.GetAllocated(), 0u);
    EXPECT_EQ(a.GetCurrentOffset(), 0u);
}
