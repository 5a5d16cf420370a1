/*
 * Moves samples between single planes and interleaved pixels, row by row, and masks rows of 16-bit
 * samples. The copy functions turn a bit depth into an element type, then the component count into
 * a template argument, so the choice is made once per call and the inner loops stay free of it.
 * Strides are in bytes throughout, while component numbers and steps count elements. Depth and
 * component are checked before a pixel is touched, and the row loops rely on that. A separate
 * mapping gives the component a plane belongs to, reversing the order for RGB and RGBA. Nothing is
 * kept between calls.
 */
#include "tov/core/detail/PixelCopy.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Tov {
namespace detail {
namespace {

// Start of row y, with const carried over from the base pointer. The whole byte offset is rounded
// to a multiple of the element size, not the stride itself: with 2-byte elements and a stride of
// 7, row 1 starts at byte 6 (7 rounded down) and row 2 at byte 14.
template <class T, class Byte>
T* rowOf(Byte* base, long long y, long long stride) {
    constexpr long long size = sizeof(T);
    using Target = std::conditional_t<std::is_const_v<Byte>, const char, char>;
    return reinterpret_cast<T*>(reinterpret_cast<Target*>(base) + (y * stride) / size * size);
}

// One loop per element type and, for the common pixel widths, per component
// count, so that the inner loop has no branch and a fixed step.
template <class S, class D, long long FixedC>
void planeToComponentRows(long long c, long long C, const void* src, long long srcStride, void* dst,
                          long long dstStride, long long w, long long h) {
    const long long step = FixedC > 0 ? FixedC : C;
    for (long long y = 0; y < h; ++y) {
        const S* s = rowOf<const S>(src, y, srcStride);
        // Only every step-th element from here on is written, so the other components keep their
        // values: c = 1 with C = 3 writes elements 1, 4, 7 and so on.
        D* d = rowOf<D>(dst, y, dstStride) + c;
        // With one component per pixel the samples are contiguous and c can only be 0, so a row is
        // one block. memcpy requires that source and destination rows do not overlap.
        if constexpr (std::is_same_v<S, D> && FixedC == 1) {
            std::memcpy(d, s, static_cast<size_t>(w) * sizeof(S));
        } else {
            // A conversion to float keeps the number and does not scale it: 255 becomes 255.0f.
            // 32-bit values above 2^24 may be rounded, as float has 24 bits of precision.
            for (long long x = 0; x < w; ++x) d[x * step] = static_cast<D>(s[x]);
        }
    }
}

template <class S, class D>
void planeToComponent(long long c, long long C, const void* src, long long srcStride, void* dst,
                      long long dstStride, long long w, long long h) {
    switch (C) {
        case 1:
            return planeToComponentRows<S, D, 1>(c, C, src, srcStride, dst, dstStride, w, h);
        case 2:
            return planeToComponentRows<S, D, 2>(c, C, src, srcStride, dst, dstStride, w, h);
        case 3:
            return planeToComponentRows<S, D, 3>(c, C, src, srcStride, dst, dstStride, w, h);
        case 4:
            return planeToComponentRows<S, D, 4>(c, C, src, srcStride, dst, dstStride, w, h);
        // FixedC = 0 makes the row loop take its step from C at run time. After checkComponent
        // this is reached only for C of 5 or more.
        default:
            return planeToComponentRows<S, D, 0>(c, C, src, srcStride, dst, dstStride, w, h);
    }
}

// The inverse of planeToComponentRows, without conversion: c = 2 with C = 4 gathers elements 2, 6,
// 10 and so on into consecutive samples.
template <class T, long long FixedC>
void componentToPlaneRows(long long c, long long C, const void* src, long long srcStride, void* dst,
                          long long dstStride, long long w, long long h) {
    const long long step = FixedC > 0 ? FixedC : C;
    for (long long y = 0; y < h; ++y) {
        const T* s = rowOf<const T>(src, y, srcStride) + c;
        T* d = rowOf<T>(dst, y, dstStride);
        if constexpr (FixedC == 1) {
            std::memcpy(d, s, static_cast<size_t>(w) * sizeof(T));
        } else {
            for (long long x = 0; x < w; ++x) d[x] = s[x * step];
        }
    }
}

template <class T>
void componentToPlane(long long c, long long C, const void* src, long long srcStride, void* dst,
                      long long dstStride, long long w, long long h) {
    switch (C) {
        case 1:
            return componentToPlaneRows<T, 1>(c, C, src, srcStride, dst, dstStride, w, h);
        case 2:
            return componentToPlaneRows<T, 2>(c, C, src, srcStride, dst, dstStride, w, h);
        case 3:
            return componentToPlaneRows<T, 3>(c, C, src, srcStride, dst, dstStride, w, h);
        case 4:
            return componentToPlaneRows<T, 4>(c, C, src, srcStride, dst, dstStride, w, h);
        default:
            return componentToPlaneRows<T, 0>(c, C, src, srcStride, dst, dstStride, w, h);
    }
}

// Samples sit in the smallest of 1, 2 or 4 bytes that holds their bits, so 10 and 12 bits both use
// 2. Zero or negative depths count as 1 byte; above 32 it throws with the caller's message.
int elementBytes(long long bits, const char* unsupported) {
    if (bits <= 8) return 1;
    if (bits <= 16) return 2;
    if (bits <= 32) return 4;
    throw std::logic_error(unsupported);
}

// Also rejects C below 1, since no c then fits, so the row loops get a positive step.
void checkComponent(long long c, long long C) {
    if (c < 0 || c >= C) throw std::logic_error("pixel copy: component outside the pixel");
}

// The float variant throws this same text, so the function named in it need not be the one called.
constexpr const char* kPlaneToComponentBits = "copyPlaneToComponent: unsupported bitdepth for conversion";
constexpr const char* kComponentToPlaneBits = "copyComponentToPlane: unsupported bitdepth for conversion";

}  // namespace

void copyPlaneToComponent(long long c, long long C, long long bits, const void* src, long long srcStride,
                          void* dst, long long dstStride, long long w, long long h) {
    // The depth is checked before the empty-area return, so an unsupported one throws even when w
    // or h is 0; a bad component goes unreported in that case.
    const int size = elementBytes(bits, kPlaneToComponentBits);
    if (w < 1 || h < 1) return;
    checkComponent(c, C);
    switch (size) {
        case 1:
            return planeToComponent<std::uint8_t, std::uint8_t>(c, C, src, srcStride, dst, dstStride, w, h);
        case 2:
            return planeToComponent<std::uint16_t, std::uint16_t>(c, C, src, srcStride, dst, dstStride, w, h);
        default:
            return planeToComponent<std::uint32_t, std::uint32_t>(c, C, src, srcStride, dst, dstStride, w, h);
    }
}

void copyComponentToPlane(long long c, long long C, long long bits, const void* src, long long srcStride,
                          void* dst, long long dstStride, long long w, long long h) {
    const int size = elementBytes(bits, kComponentToPlaneBits);
    if (w < 1 || h < 1) return;
    checkComponent(c, C);
    switch (size) {
        case 1:
            return componentToPlane<std::uint8_t>(c, C, src, srcStride, dst, dstStride, w, h);
        case 2:
            return componentToPlane<std::uint16_t>(c, C, src, srcStride, dst, dstStride, w, h);
        default:
            return componentToPlane<std::uint32_t>(c, C, src, srcStride, dst, dstStride, w, h);
    }
}

// The destination stride is in bytes here too, although dst is a float pointer: rows of 4 pixels
// with 3 components take at least 48.
void copyPlaneToComponentFloat(long long c, long long C, long long bits, const void* src, long long srcStride,
                               float* dst, long long dstStride, long long w, long long h) {
    const int size = elementBytes(bits, kPlaneToComponentBits);
    if (w < 1 || h < 1) return;
    checkComponent(c, C);
    switch (size) {
        case 1:
            return planeToComponent<std::uint8_t, float>(c, C, src, srcStride, dst, dstStride, w, h);
        case 2:
            return planeToComponent<std::uint16_t, float>(c, C, src, srcStride, dst, dstStride, w, h);
        default:
            return planeToComponent<std::uint32_t, float>(c, C, src, srcStride, dst, dstStride, w, h);
    }
}

void copyMasked16(void* dst, const void* src, size_t bytes, std::uint16_t mask) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    // Only whole samples are processed. With an odd count the last byte of dst is left as it was:
    // 7 bytes handle 6.
    const size_t n = bytes & ~size_t{1};
    size_t i = 0;
#if defined(__SSE2__)
    // Four blocks loaded before any is stored: in place, each store only
    // overwrites bytes already read.
    const __m128i m = _mm_set1_epi16(static_cast<short>(mask));
    // Each loop carries on at the i where the one before stopped. With SSE2, 94 bytes go as 64,
    // then 16, then 8, then three single samples.
    for (; i + 64 <= n; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_and_si128(a, m));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 16), _mm_and_si128(b, m));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 32), _mm_and_si128(c, m));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 48), _mm_and_si128(e, m));
    }
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_and_si128(a, m));
    }
#endif
    // Eight bytes at a time through memcpy (a plain unaligned load and store):
    // the tail of the steps above, or the whole row without SSE2.
    const std::uint64_t wide = std::uint64_t{mask} * 0x0001000100010001ULL;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s + i, 8);
        word &= wide;
        std::memcpy(d + i, &word, 8);
    }
    for (; i < n; i += 2) {
        std::uint16_t sample;
        std::memcpy(&sample, s + i, 2);
        sample &= mask;
        std::memcpy(d + i, &sample, 2);
    }
}

// For RGB, planes 0, 1, 2 map to components 2, 1, 0; for RGBA, planes 0 to 3 map to 3 down to 0.
// Other interpretations keep the plane number and accept any plane count. The plane itself is not
// range-checked here.
long long componentOfPlane(IoImageDataDevice::Interpretation interpretation, long long planes,
                           long long plane) {
    long long last = -1;  // the highest plane index the reversed order is defined for
    if (interpretation == IoImageDataDevice::InterpretationRgb) last = 2;
    if (interpretation == IoImageDataDevice::InterpretationRgba) last = 3;
    if (last < 0) return plane;
    if (planes != last + 1)
        throw std::logic_error("IoImageDataDevice: the interpretation does not match the number of planes");
    return last - plane;
}

}  // namespace detail
}  // namespace Tov
