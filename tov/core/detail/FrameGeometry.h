#pragma once
// Frame-size arithmetic, the one home of the row rule (rowBytes) that frames,
// packed buffers, the C interface's pictures and the TIFF rows follow, with
// one set of limits for the pixel transfers: the products of sizes that a
// frame reports (and so, for a frame of a file, that the file states) checked
// for overflow, and rows raised to a line alignment.
// Also the pixel sizes that get a copy routine of their own. Internal to the
// library (not installed).

#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "tov/core/IoImageDataDevice.h"

namespace Tov {
namespace detail {

inline constexpr const char* kBadGeometry = "IoImageDataDevice: invalid frame geometry";

// No row of a frame or of a temporary holds more bytes than this, and no line
// alignment is larger, so raising a row to its alignment cannot overflow and
// a row count times a row stays a question of memory, not of wrapping.
inline constexpr long long kMaxRowBytes = 1LL << 61;
inline constexpr long long kMaxLineAlignment = 1LL << 40;

// a * b of two sizes; E(text) for a negative factor or a product that does
// not fit. Geometry a frame reports is data (std::runtime_error); sizes a
// caller asks for are arguments (the callers pass std::invalid_argument).
template <class E = std::runtime_error>
long long checkedProduct(long long a, long long b, const char* text = kBadGeometry) {
    long long result = 0;
    if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &result)) throw E(text);
    return result;
}

template <class E = std::runtime_error>
long long checkedSum(long long a, long long b, const char* text = kBadGeometry) {
    long long result = 0;
    if (__builtin_add_overflow(a, b, &result)) throw E(text);
    return result;
}

// `bytes` raised to a multiple of `alignment`, both within the limits above.
inline long long alignedRow(long long bytes, long long alignment) {
    if (bytes < 0 || bytes > kMaxRowBytes || alignment < 1 || alignment > kMaxLineAlignment)
        throw std::runtime_error(kBadGeometry);
    return IoImageDataDevice::align(bytes, alignment);
}

// The stored-row rule, in one place: rows of a stored frame (a Qx5 plane),
// of a packed frame and of the C interface's picture are raised to a
// multiple of this many bytes; a TIFF frame's own rows are not padded
// (alignment 1).
inline constexpr long long kStoredRowAlignment = 4;

// Bytes of one stored sample of `bits` bits: bytesPerComponent's size
// classes, none above 32 bits (no frame storage holds wider samples).
constexpr long long storedSampleBytes(long long bits) {
    return bits <= 32 ? IoImageDataDevice::bytesPerComponent(bits) : 0;
}

// The row rule of every frame, packed buffer and picture: `pixels` pixels of
// `samples` samples of `sampleBytes` bytes each (bytesPerComponent of the
// stored bits), raised to a multiple of `alignment` (at least 1). False, with
// *row untouched, when the row does not fit in 64 bits; the callers bound it
// further as they need.
[[nodiscard]] constexpr bool rowBytes(std::uint64_t pixels, std::uint64_t sampleBytes, std::uint64_t samples,
                                      std::uint64_t alignment, std::uint64_t* row) {
    std::uint64_t bytes = 0;
    if (alignment == 0 || __builtin_mul_overflow(pixels, sampleBytes, &bytes) ||
        __builtin_mul_overflow(bytes, samples, &bytes) ||
        __builtin_add_overflow(bytes, alignment - 1, &bytes))
        return false;
    *row = bytes / alignment * alignment;
    return true;
}

// rowBytes, for rows whose size the caller has bounded already (a TIFF row
// has at most 2^32 pixels of 65535 samples of 4 bytes): std::runtime_error
// "IoImageDataDevice: invalid frame geometry" should it not fit after all.
inline std::uint64_t boundedRowBytes(std::uint64_t pixels, std::uint64_t sampleBytes, std::uint64_t samples,
                                     std::uint64_t alignment) {
    std::uint64_t row = 0;
    if (!rowBytes(pixels, sampleBytes, samples, alignment, &row)) throw std::runtime_error(kBadGeometry);
    return row;
}

// A row by that rule of `pixels` pixels of the frame, `samples` stored samples
// each, within the limits above.
inline long long checkedRow(const IoImageDataDevice& f, long long pixels, long long samples,
                            long long alignment) {
    std::uint64_t bytes = 0;
    if (pixels < 0 || samples < 0 ||
        !rowBytes(static_cast<std::uint64_t>(pixels), static_cast<std::uint64_t>(f.bytesPerComponent()),
                  static_cast<std::uint64_t>(samples), 1, &bytes) ||
        bytes > static_cast<std::uint64_t>(kMaxRowBytes))
        throw std::runtime_error(kBadGeometry);
    return alignedRow(static_cast<long long>(bytes), alignment);
}

// A row of `width` pixels in the frame's own layout (elements of the bits
// stored, its components per pixel) at the frame's line alignment.
inline long long frameRowSize(const IoImageDataDevice& f, long long width) {
    return checkedRow(f, width, f.componentsPerPixel(), f.lineAlignment());
}

// packedLineSize(alignment) with every step checked: the frame's width of
// pixels holding all its channels (planes and components) interleaved.
inline long long packedRowSize(const IoImageDataDevice& f, long long alignment) {
    return checkedRow(f, f.width(), f.channels(), alignment);
}

// The pixel sizes in bytes whose copies are compiled for that size (a fixed
// memcpy becomes plain moves); any other size takes the routine for size 0,
// which copies `pixel` bytes at run time.
using FixedPixelSizes = std::integer_sequence<long long, 1, 2, 3, 4, 6, 8, 12>;

template <long long... Sizes, class Pick>
auto pickForPixelSize(std::integer_sequence<long long, Sizes...>, long long pixel, Pick pick) {
    auto chosen = pick(std::integral_constant<long long, 0>{});
    (void)((pixel == Sizes && (chosen = pick(std::integral_constant<long long, Sizes>{}), true)) || ...);
    return chosen;
}

// pick(std::integral_constant<long long, N>{}) for the fixed size N equal to
// `pixel`, else for N = 0; `pick` returns the routine compiled for N.
template <class Pick>
auto pickForPixelSize(long long pixel, Pick pick) {
    return pickForPixelSize(FixedPixelSizes{}, pixel, pick);
}

}  // namespace detail
}  // namespace Tov
