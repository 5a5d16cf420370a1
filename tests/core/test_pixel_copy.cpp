// The masked 16-bit row copy against a sample-by-sample reference, over the
// lengths and alignments that exercise every step of it (blocks of 64 and 16
// bytes, words of 8, single samples), out of place and in place.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tov/core/detail/PixelCopy.h"

namespace {

using Tov::detail::copyMasked16;

std::vector<unsigned char> noise(size_t size, unsigned seed) {
    std::vector<unsigned char> bytes(size);
    for (auto& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<unsigned char>(seed >> 16);
    }
    return bytes;
}

// What the copy must leave at dst: every whole sample masked, every other byte as it was.
std::vector<unsigned char> reference(std::vector<unsigned char> dst, size_t at, const unsigned char* src,
                                     size_t bytes, std::uint16_t mask) {
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        std::uint16_t sample;
        std::memcpy(&sample, src + i, 2);
        sample &= mask;
        std::memcpy(dst.data() + at + i, &sample, 2);
    }
    return dst;
}

}  // namespace

TEST(CopyMasked16, MatchesTheSampleLoopAtEveryLengthAndAlignment) {
    constexpr size_t guard = 32;  // bytes around the row that must stay untouched
    for (const std::uint16_t mask : {std::uint16_t{0x01FF}, std::uint16_t{0x0FFF}, std::uint16_t{0x7FFF}}) {
        for (size_t bytes = 0; bytes <= 300; ++bytes) {
            for (size_t srcOffset = 0; srcOffset < 4; ++srcOffset) {
                for (size_t dstOffset = 0; dstOffset < 4; ++dstOffset) {
                    SCOPED_TRACE(testing::Message() << "mask " << mask << " bytes " << bytes << " offsets "
                                                    << srcOffset << "/" << dstOffset);
                    const auto src = noise(bytes + srcOffset + guard, static_cast<unsigned>(bytes));
                    auto dst = noise(bytes + dstOffset + guard, 7);
                    const auto expected = reference(dst, dstOffset, src.data() + srcOffset, bytes, mask);
                    copyMasked16(dst.data() + dstOffset, src.data() + srcOffset, bytes, mask);
                    ASSERT_EQ(dst, expected);
                }
            }
        }
    }
}

TEST(CopyMasked16, MasksInPlace) {
    for (const size_t bytes :
         {size_t{0}, size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{1000}, size_t{4099}}) {
        for (size_t offset = 0; offset < 3; ++offset) {
            SCOPED_TRACE(testing::Message() << bytes << " bytes at " << offset);
            auto row = noise(bytes + offset + 8, 3);
            const auto expected = reference(row, offset, row.data() + offset, bytes, 0x0FFF);
            copyMasked16(row.data() + offset, row.data() + offset, bytes, 0x0FFF);
            ASSERT_EQ(row, expected);
        }
    }
}
