// Sample unpacking and the conversions of decoded strips and tiles into the
// frame storage.

#include "tov/tiff/detail/TifPixelConversion.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <tiffio.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "tov/tiff/detail/TifBaseFormat.h"

namespace Tov {

namespace {

constexpr const char* unexpectedBits = "unexpected bits per sample";

// Samples of B bits (B < 16), most significant bit first, read through a
// small bit accumulator fed one byte at a time: never a byte past the last
// one holding bits of the row's last sample.
template <unsigned B, class Out>
void unpackBits(const uint8_t* s, Out* d, unsigned count, bool fill) {
    constexpr unsigned outBits = sizeof(Out) * 8;
    constexpr uint32_t mask = (1u << B) - 1;
    constexpr unsigned shift = outBits - B;
    constexpr uint32_t lowFill = (1u << shift) - 1;
    uint32_t acc = 0;
    unsigned have = 0;
    for (unsigned i = 0; i < count; ++i) {
        while (have < B) {
            acc = (acc << 8) | *s++;
            have += 8;
        }
        have -= B;
        const uint32_t v = (acc >> have) & mask;
        d[i] = static_cast<Out>(fill ? (v << shift) | lowFill : v);
    }
}

void unpackOneBit(const uint8_t* s, uint8_t* d, unsigned count) {
    for (unsigned i = 0; i < count; ++i) d[i] = (s[i >> 3] >> (7 - (i & 7))) & 1 ? 0xFF : 0x00;
}

// 24-bit samples as libtiff delivers them (native order) into 32 bits: the
// value itself, or with `fill` moved to the top with the low byte set.
void unpack24(const uint8_t* s, uint32_t* d, unsigned count, bool fill) {
    for (unsigned i = 0; i < count; ++i, s += 3) {
        uint32_t v = 0;
        std::memcpy(&v, s, 3);  // little-endian host: the low three bytes
        d[i] = fill ? (v << 8) | 0xFFu : v;
    }
}

bool supportedDepth(unsigned bits) {
    switch (bits) {
        case 1:
        case 2:
        case 4:
        case 6:
        case 8:
        case 10:
        case 12:
        case 14:
        case 16:
        case 24:
        case 32:
            return true;
        default:
            return false;
    }
}

size_t storageBytes(unsigned bits) {
    return static_cast<size_t>(detail::storedSampleBytes(bits));
}

// Bytes holding `samples` samples of `bits` bits.
uint64_t packedBytes(uint64_t samples, unsigned bits) {
    return (samples * bits + 7) / 8;
}

// MinIsWhite into MinIsBlack, in place: each grey sample taken from its
// maximum, which is the complement of its bits at any depth and byte order.
// Only the first sample of a pixel is grey; the others are extra samples
// (alpha, ...), which stay as stored, as does a plane other than the first.
void invertGreySamples(uint8_t* src, size_t srcRowSize, unsigned rows, unsigned count, unsigned bits,
                       unsigned perPixel) {
    // The bits of a row to complement, never past the row.
    const size_t rowBytes =
        static_cast<size_t>(std::min<uint64_t>(srcRowSize, packedBytes(uint64_t(count) * perPixel, bits)));
    if (perPixel == 1) {
        for (unsigned r = 0; r < rows; ++r) {
            uint8_t* row = src + size_t(r) * srcRowSize;
            for (size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
        }
        return;
    }
    // The grey bits of a row, each pixel's first sample.
    ByteBuffer mask(rowBytes, char(0));
    const uint64_t pixelBits = uint64_t(perPixel) * bits;
    for (uint64_t first = 0; first / 8 < rowBytes; first += pixelBits)
        for (uint64_t bit = first; bit < first + bits && bit / 8 < rowBytes; ++bit)
            mask[bit / 8] = static_cast<char>(mask[bit / 8] | (0x80 >> (bit % 8)));
    for (unsigned r = 0; r < rows; ++r) {
        uint8_t* row = src + size_t(r) * srcRowSize;
        for (size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(row[i] ^ uint8_t(mask[i]));
    }
}

}  // namespace

void unpackLine(void* dst, size_t dstStride, const void* src, size_t srcStride, size_t row, unsigned bits,
                unsigned count, bool fill, const std::function<void(const char*)>& onError) {
    if (bits > 32) return;
    if (!supportedDepth(bits)) {
        if (onError) onError(unexpectedBits);
        return;
    }
    if (packedBytes(count, bits) > srcStride) {
        if (onError) onError("samples past the end of the row");
        return;
    }
    const uint8_t* s = static_cast<const uint8_t*>(src) + row * srcStride;
    char* d = static_cast<char*>(dst) + row * dstStride;
    switch (bits) {
        case 1:
            unpackOneBit(s, reinterpret_cast<uint8_t*>(d), count);
            break;
        case 2:
            unpackBits<2>(s, reinterpret_cast<uint8_t*>(d), count, fill);
            break;
        case 4:
            unpackBits<4>(s, reinterpret_cast<uint8_t*>(d), count, fill);
            break;
        case 6:
            unpackBits<6>(s, reinterpret_cast<uint8_t*>(d), count, fill);
            break;
        case 8:
            std::memcpy(d, s, count);
            break;
        // Destination rows may start at any byte: the 16- and 32-bit stores go
        // through unaligned-safe types.
        case 10:
        case 12:
        case 14: {
            uint16_t tmp[256];
            for (unsigned done = 0; done < count;) {
                const unsigned n = std::min(count - done, 256u);
                // A run of 256 samples ends on a byte boundary for any depth.
                const uint8_t* runSrc = s + packedBytes(done, bits);
                if (bits == 10)
                    unpackBits<10>(runSrc, tmp, n, fill);
                else if (bits == 12)
                    unpackBits<12>(runSrc, tmp, n, fill);
                else
                    unpackBits<14>(runSrc, tmp, n, fill);
                std::memcpy(d + size_t(done) * 2, tmp, size_t(n) * 2);
                done += n;
            }
            break;
        }
        case 16:
            std::memcpy(d, s, size_t(count) * 2);
            break;
        case 24: {
            uint32_t tmp[256];
            for (unsigned done = 0; done < count;) {
                const unsigned n = std::min(count - done, 256u);
                unpack24(s + size_t(done) * 3, tmp, n, fill);
                std::memcpy(d + size_t(done) * 4, tmp, size_t(n) * 4);
                done += n;
            }
            break;
        }
        case 32:
            std::memcpy(d, s, size_t(count) * 4);
            break;
    }
}

void TifFileDevice::BaseFormat::runtimeError(const char* text) const {
    // A failure of the byte device or of an allocation behind it is thrown
    // as itself, strict or not: it says nothing about the file.
    rethrowClientFailure();
    if (throwOnError) throw std::runtime_error(text);
}

void TifFileDevice::BaseFormat::libtiffError(const char* call) const {
    std::string text = call;
    if (libtiffMessage != nullptr && !libtiffMessage->empty()) {
        text += ": " + *libtiffMessage;
        libtiffMessage->clear();
    }
    runtimeError(text.c_str());
}

namespace {

template <class T, unsigned N>
void copyChannelsOf(const char* src, size_t srcStride, unsigned srcStep, char* dst, size_t dstStride,
                    unsigned dstStep, unsigned n, unsigned count, unsigned rows) {
    const unsigned channels = N != 0 ? N : n;
    for (unsigned r = 0; r < rows; ++r) {
        const char* s = src + size_t(r) * srcStride;
        char* d = dst + size_t(r) * dstStride;
        for (unsigned i = 0; i < count; ++i)
            std::memcpy(d + size_t(i) * dstStep, s + size_t(i) * srcStep, sizeof(T) * channels);
    }
}

template <class T>
void copyChannelsOf(const char* src, size_t srcStride, unsigned srcStep, char* dst, size_t dstStride,
                    unsigned dstStep, unsigned n, unsigned count, unsigned rows) {
    // One channel (a plane) and three (a colour page) are the common moves.
    if (n == 1) return copyChannelsOf<T, 1>(src, srcStride, srcStep, dst, dstStride, dstStep, n, count, rows);
    if (n == 3) return copyChannelsOf<T, 3>(src, srcStride, srcStep, dst, dstStride, dstStep, n, count, rows);
    copyChannelsOf<T, 0>(src, srcStride, srcStep, dst, dstStride, dstStep, n, count, rows);
}

}  // namespace

void copyChannels(const void* src, size_t srcStride, unsigned srcChannels, unsigned srcFirst, void* dst,
                  size_t dstStride, unsigned dstChannels, unsigned dstFirst, unsigned n, unsigned count,
                  unsigned rows, unsigned bytes) {
    const char* s = static_cast<const char*>(src) + size_t(srcFirst) * bytes;
    char* d = static_cast<char*>(dst) + size_t(dstFirst) * bytes;
    const unsigned srcStep = srcChannels * bytes, dstStep = dstChannels * bytes;
    if (bytes == 1)
        copyChannelsOf<uint8_t>(s, srcStride, srcStep, d, dstStride, dstStep, n, count, rows);
    else if (bytes == 2)
        copyChannelsOf<uint16_t>(s, srcStride, srcStep, d, dstStride, dstStep, n, count, rows);
    else
        copyChannelsOf<uint32_t>(s, srcStride, srcStep, d, dstStride, dstStep, n, count, rows);
}

void zeroRows(void* dst, size_t stride, unsigned rows, size_t rowBytes) {
    for (unsigned r = 0; r < rows; ++r)
        std::memset(static_cast<char*>(dst) + size_t(r) * stride, 0, rowBytes);
}

namespace {

// Blue, green, red of the first three samples of every pixel, `Step`
// samples apart (0: `step` at run time); the fixed steps of the common
// layouts let the compiler vectorise the moves.
template <class T, unsigned Step>
void reorderRgb(const char* src, char* dst, unsigned count, unsigned step) {
    const unsigned n = Step != 0 ? Step : step;
    for (unsigned i = 0; i < count; ++i) {
        T px[3];
        std::memcpy(px, src + size_t(i) * n * sizeof(T), sizeof px);
        const T out[3] = {px[2], px[1], px[0]};
        std::memcpy(dst + size_t(i) * 3 * sizeof(T), out, sizeof out);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The byte shuffle that swaps the first and the third sample of each whole
// pixel of three `T` samples in 16 bytes, keeping the bytes after them.
template <class T>
struct SwapMask {
    alignas(16) signed char mask[16] = {};
    constexpr SwapMask() {
        constexpr unsigned pixels = 16 / (3 * sizeof(T));
        for (unsigned k = 0; k < 16; ++k) {
            const unsigned sample = k / sizeof(T), pixel = sample / 3;
            mask[k] = static_cast<signed char>(
                pixel < pixels ? (pixel * 3 + 2 - sample % 3) * sizeof(T) + k % sizeof(T) : k);
        }
    }
};
template <class T>
constexpr SwapMask<T> kSwapMask;

// Pixels of three 8- or 16-bit samples side by side with the first and the
// third sample swapped, 16 bytes at a time through one byte shuffle: five
// (8-bit) or two (16-bit) whole pixels a step, the bytes after them written
// again by the next step. Returns the pixels done; the caller does the rest.
template <class T>
__attribute__((target("ssse3"))) unsigned swapFirstAndThirdShuffled(const char* src, char* dst,
                                                                    unsigned count) {
    const __m128i order = _mm_load_si128(reinterpret_cast<const __m128i*>(kSwapMask<T>.mask));
    constexpr unsigned pixelsPerStep = sizeof(T) == 1 ? 5 : 2;
    constexpr size_t pixelBytes = 3 * sizeof(T);
    unsigned i = 0;
    // Each step reads and writes 16 bytes: it stops while they lie inside the row.
    for (; (size_t(i) + pixelsPerStep) * pixelBytes + (16 - pixelsPerStep * pixelBytes) <=
           size_t(count) * pixelBytes;
         i += pixelsPerStep) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + size_t(i) * pixelBytes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + size_t(i) * pixelBytes),
                         _mm_shuffle_epi8(v, order));
    }
    return i;
}

// The same swap within one buffer. Each step's 16-byte load is made before
// the store of the step before it, which rewrites (unchanged) the bytes the
// next load starts with: loading after that store would wait on it at every
// step. Returns the pixels done; the caller does the rest.
template <class T>
__attribute__((target("ssse3"))) size_t swapFirstAndThirdInPlaceShuffled(char* data, size_t count) {
    const __m128i order = _mm_load_si128(reinterpret_cast<const __m128i*>(kSwapMask<T>.mask));
    constexpr size_t pixelsPerStep = sizeof(T) == 1 ? 5 : 2;
    constexpr size_t step = pixelsPerStep * 3 * sizeof(T);
    const size_t total = count * 3 * sizeof(T);
    if (total < 16) return 0;
    size_t at = 0;
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
    for (; at + step + 16 <= total; at += step) {
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + step));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(data + at), _mm_shuffle_epi8(v, order));
        v = next;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(data + at), _mm_shuffle_epi8(v, order));
    return at / (3 * sizeof(T)) + pixelsPerStep;
}

// Two such runs of pixels a step, one in each 128-bit half of the wider
// registers; the high half's store comes after the low half's, whose last
// (unchanged) bytes it overwrites with their swapped values.
template <class T>
__attribute__((target("avx2"))) size_t swapFirstAndThirdInPlaceWide(char* data, size_t count) {
    const __m128i lane = _mm_load_si128(reinterpret_cast<const __m128i*>(kSwapMask<T>.mask));
    const __m256i order = _mm256_broadcastsi128_si256(lane);
    constexpr size_t half = (sizeof(T) == 1 ? 5 : 2) * 3 * sizeof(T);
    constexpr size_t step = 2 * half;
    const size_t total = count * 3 * sizeof(T);
    if (total < half + 16) return 0;
#define TOV_WIDE_LOAD(at)                                                     \
    _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(data + (at) + half), \
                        reinterpret_cast<const __m128i*>(data + (at)))
#define TOV_WIDE_STORE(at, v)                                                                       \
    do {                                                                                            \
        const __m256i swapped = _mm256_shuffle_epi8(v, order);                                      \
        _mm_storeu_si128(reinterpret_cast<__m128i*>(data + (at)), _mm256_castsi256_si128(swapped)); \
        _mm_storeu_si128(reinterpret_cast<__m128i*>(data + (at) + half),                            \
                         _mm256_extracti128_si256(swapped, 1));                                     \
    } while (false)
    size_t at = 0;
    __m256i v = TOV_WIDE_LOAD(0);
    for (; at + step + half + 16 <= total; at += step) {
        const __m256i next = TOV_WIDE_LOAD(at + step);
        TOV_WIDE_STORE(at, v);
        v = next;
    }
    TOV_WIDE_STORE(at, v);
#undef TOV_WIDE_LOAD
#undef TOV_WIDE_STORE
    return (at + step) / (3 * sizeof(T));
}

bool hasByteShuffle() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}

// The shuffles that make 48 bytes of pixels of three samples of `Bytes`
// bytes from 16 bytes of each of three planes: output block j takes byte
// mask[j][q][t] of plane q at its byte t (-1: none), and is the OR of the three.
template <unsigned Bytes>
struct InterleaveMasks {
    alignas(16) signed char mask[3][3][16] = {};
    constexpr InterleaveMasks() {
        for (unsigned j = 0; j < 3; ++j)
            for (unsigned t = 0; t < 16; ++t) {
                const unsigned k = 16 * j + t, sample = k / Bytes, pixel = sample / 3;
                for (unsigned q = 0; q < 3; ++q)
                    mask[j][q][t] = static_cast<signed char>(
                        sample % 3 == q ? static_cast<int>(pixel * Bytes + k % Bytes) : -1);
            }
    }
};

template <unsigned Bytes>
__attribute__((target("ssse3"))) unsigned interleaveShuffled(const char* const plane[3], char* dst,
                                                             unsigned count) {
    static constexpr InterleaveMasks<Bytes> masks;
    // Written out: the compiler keeps loops over three planes and three
    // blocks as loops, with the masks and loads in memory.
    const auto mask = [](unsigned j, unsigned q) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(masks.mask[j][q]));
    };
    const __m128i m00 = mask(0, 0), m01 = mask(0, 1), m02 = mask(0, 2);
    const __m128i m10 = mask(1, 0), m11 = mask(1, 1), m12 = mask(1, 2);
    const __m128i m20 = mask(2, 0), m21 = mask(2, 1), m22 = mask(2, 2);
    const char* const a = plane[0];
    const char* const b = plane[1];
    const char* const c = plane[2];
    constexpr unsigned pixelsPerStep = 16 / Bytes;
    unsigned i = 0;
    for (; i + pixelsPerStep <= count; i += pixelsPerStep) {
        const size_t at = size_t(i) * Bytes;
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
        const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + at));
        __m128i* out = reinterpret_cast<__m128i*>(dst + 3 * at);
        _mm_storeu_si128(out, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(x, m00), _mm_shuffle_epi8(y, m01)),
                                           _mm_shuffle_epi8(z, m02)));
        _mm_storeu_si128(out + 1,
                         _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(x, m10), _mm_shuffle_epi8(y, m11)),
                                      _mm_shuffle_epi8(z, m12)));
        _mm_storeu_si128(out + 2,
                         _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(x, m20), _mm_shuffle_epi8(y, m21)),
                                      _mm_shuffle_epi8(z, m22)));
    }
    return i;
}

// The same shuffles on two runs of pixels at once, one in each 128-bit half
// of the wider registers: half the shuffles and ORs per pixel.
template <unsigned Bytes>
__attribute__((target("avx2"))) unsigned interleaveShuffledWide(const char* const plane[3], char* dst,
                                                                unsigned count) {
    static constexpr InterleaveMasks<Bytes> masks;
#define TOV_WIDE_MASK(j, q) \
    _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(masks.mask[j][q])))
    const __m256i m00 = TOV_WIDE_MASK(0, 0), m01 = TOV_WIDE_MASK(0, 1), m02 = TOV_WIDE_MASK(0, 2);
    const __m256i m10 = TOV_WIDE_MASK(1, 0), m11 = TOV_WIDE_MASK(1, 1), m12 = TOV_WIDE_MASK(1, 2);
    const __m256i m20 = TOV_WIDE_MASK(2, 0), m21 = TOV_WIDE_MASK(2, 1), m22 = TOV_WIDE_MASK(2, 2);
#undef TOV_WIDE_MASK
    // Bytes 16 apart of one plane: the first run in the low half, the next in the high.
#define TOV_WIDE_LOAD(at) \
    _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>((at) + 16), reinterpret_cast<const __m128i*>(at))
#define TOV_WIDE_BLOCK(mx, my, mz)                                                           \
    _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(x, mx), _mm256_shuffle_epi8(y, my)), \
                    _mm256_shuffle_epi8(z, mz))
    constexpr unsigned pixelsPerStep = 32 / Bytes;
    unsigned i = 0;
    for (; i + pixelsPerStep <= count; i += pixelsPerStep) {
        const size_t at = size_t(i) * Bytes;
        const __m256i x = TOV_WIDE_LOAD(plane[0] + at);
        const __m256i y = TOV_WIDE_LOAD(plane[1] + at);
        const __m256i z = TOV_WIDE_LOAD(plane[2] + at);
        const __m256i b0 = TOV_WIDE_BLOCK(m00, m01, m02);
        const __m256i b1 = TOV_WIDE_BLOCK(m10, m11, m12);
        const __m256i b2 = TOV_WIDE_BLOCK(m20, m21, m22);
        // Output bytes 0-47 are the low halves, 48-95 the high ones.
        __m256i* out = reinterpret_cast<__m256i*>(dst + 3 * at);
        _mm256_storeu_si256(out, _mm256_permute2x128_si256(b0, b1, 0x20));
        _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(b2, b0, 0x30));
        _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(b1, b2, 0x31));
    }
#undef TOV_WIDE_LOAD
#undef TOV_WIDE_BLOCK
    return i;
}

bool hasWideByteShuffle() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

template <class T>
void interleaveThreeOf(const char* const plane[3], char* dst, unsigned count) {
    unsigned done = 0;
#if defined(__x86_64__) || defined(__i386__)
    if constexpr (sizeof(T) <= 2) {
        if (hasWideByteShuffle()) done = interleaveShuffledWide<sizeof(T)>(plane, dst, count);
        const char* const rest[3] = {plane[0] + size_t(done) * sizeof(T), plane[1] + size_t(done) * sizeof(T),
                                     plane[2] + size_t(done) * sizeof(T)};
        if (hasByteShuffle())
            done += interleaveShuffled<sizeof(T)>(rest, dst + size_t(done) * 3 * sizeof(T), count - done);
    }
#endif
    for (unsigned i = done; i < count; ++i)
        for (unsigned q = 0; q < 3; ++q)
            std::memcpy(dst + (size_t(i) * 3 + q) * sizeof(T), plane[q] + size_t(i) * sizeof(T), sizeof(T));
}

// Blue, green, red from red, green, blue pixels of three samples.
template <class T>
void swapFirstAndThird(const char* src, char* dst, unsigned count) {
    unsigned done = 0;
#if defined(__x86_64__) || defined(__i386__)
    if constexpr (sizeof(T) <= 2)
        if (hasByteShuffle()) done = swapFirstAndThirdShuffled<T>(src, dst, count);
#endif
    reorderRgb<T, 3>(src + size_t(done) * 3 * sizeof(T), dst + size_t(done) * 3 * sizeof(T), count - done, 3);
}

template <class T>
void swapFirstAndThirdInPlace(char* data, size_t count) {
    size_t done = 0;
#if defined(__x86_64__) || defined(__i386__)
    if constexpr (sizeof(T) <= 2) {
        if (hasWideByteShuffle()) done = swapFirstAndThirdInPlaceWide<T>(data, count);
        if (hasByteShuffle())
            done += swapFirstAndThirdInPlaceShuffled<T>(data + done * 3 * sizeof(T), count - done);
    }
#endif
    for (size_t i = done; i < count; ++i) {
        T px[3];
        std::memcpy(px, data + i * sizeof px, sizeof px);
        std::swap(px[0], px[2]);
        std::memcpy(data + i * sizeof px, px, sizeof px);
    }
}

template <class T>
void reorderRgb(const char* src, char* dst, unsigned count, unsigned step) {
    if (step == 3) return swapFirstAndThird<T>(src, dst, count);
    if (step == 4) return reorderRgb<T, 4>(src, dst, count, step);
    reorderRgb<T, 0>(src, dst, count, step);
}

void reorderRgb(size_t storage, const char* src, char* dst, unsigned count, unsigned step) {
    if (storage == 1)
        reorderRgb<uint8_t>(src, dst, count, step);
    else if (storage == 2)
        reorderRgb<uint16_t>(src, dst, count, step);
    else
        reorderRgb<uint32_t>(src, dst, count, step);
}

// The palette index of pixel i of a row.
template <unsigned B>
unsigned paletteIndex(const uint8_t* row, unsigned i) {
    if constexpr (B == 2)
        return (row[i / 4] >> (6 - 2 * (i % 4))) & 0x3;
    else if constexpr (B == 4)
        return (row[i / 2] >> (4 - 4 * (i % 2))) & 0xF;
    else if constexpr (B == 8)
        return row[i];
    else {
        uint16_t v;
        std::memcpy(&v, row + size_t(i) * 2, 2);
        return v;
    }
}

template <unsigned B, class T>
void expandPalette(const uint8_t* row, char* dst, unsigned count, const T* palette, int component) {
    for (unsigned i = 0; i < count; ++i) {
        const T* entry = palette + size_t(paletteIndex<B>(row, i)) * 3;
        if (component < 0)
            std::memcpy(dst + size_t(i) * 3 * sizeof(T), entry, 3 * sizeof(T));
        else
            std::memcpy(dst + size_t(i) * sizeof(T), entry + component, sizeof(T));
    }
}

}  // namespace

void swapFirstAndThirdInPlace(void* pixels, size_t count, unsigned bytes) {
    char* data = static_cast<char*>(pixels);
    if (bytes == 1)
        swapFirstAndThirdInPlace<uint8_t>(data, count);
    else if (bytes == 2)
        swapFirstAndThirdInPlace<uint16_t>(data, count);
    else
        swapFirstAndThirdInPlace<uint32_t>(data, count);
}

void interleaveThree(const char* const plane[3], size_t planeStride, void* dst, size_t dstStride,
                     unsigned count, unsigned rows, unsigned bytes) {
    for (unsigned r = 0; r < rows; ++r) {
        const char* const row[3] = {plane[0] + size_t(r) * planeStride, plane[1] + size_t(r) * planeStride,
                                    plane[2] + size_t(r) * planeStride};
        char* d = static_cast<char*>(dst) + size_t(r) * dstStride;
        if (bytes == 1)
            interleaveThreeOf<uint8_t>(row, d, count);
        else if (bytes == 2)
            interleaveThreeOf<uint16_t>(row, d, count);
        else
            interleaveThreeOf<uint32_t>(row, d, count);
    }
}

void TifFileDevice::BaseFormat::checkPaletteLoaded() {
    if (fields.photometric != PHOTOMETRIC_PALETTE) return;
    const unsigned bits = fields.bitsPerSample;
    if (bits > 16) {
        runtimeError("unsupported bitdepth");
        return;
    }
    const size_t entries = size_t(1) << bits;
    const size_t expected = storageBytes(bits) * 3 * entries;
    if (palette.size() == expected) return;
    uint16_t* red = nullptr;
    uint16_t* green = nullptr;
    uint16_t* blue = nullptr;
    if (TIFFGetField(handle, TIFFTAG_COLORMAP, &red, &green, &blue) != 1 || !red || !green || !blue) {
        runtimeError("missing colormap");
        return;
    }
    // Some writers store the colour map as 8-bit values; a map whose entries
    // all lie below 256 is taken as one (the test libtiff's own colour reader
    // makes), else it would come out black.
    bool eightBit = true;
    for (size_t k = 0; k < entries && eightBit; ++k)
        eightBit = red[k] < 256 && green[k] < 256 && blue[k] < 256;
    ByteBuffer built(expected);
    for (size_t k = 0; k < entries; ++k) {
        const uint16_t bgr[3] = {blue[k], green[k], red[k]};
        if (bits <= 8) {
            for (int c = 0; c < 3; ++c) built[k * 3 + c] = static_cast<char>(eightBit ? bgr[c] : bgr[c] >> 8);
        } else {
            const unsigned scale = eightBit ? 257 : 1;
            const uint16_t scaled[3] = {static_cast<uint16_t>(bgr[0] * scale),
                                        static_cast<uint16_t>(bgr[1] * scale),
                                        static_cast<uint16_t>(bgr[2] * scale)};
            std::memcpy(built.data() + k * 6, scaled, 6);
        }
    }
    palette = std::move(built);
}

void TifFileDevice::BaseFormat::currentDataRGB(void* dst, size_t dstStride, const void* src, size_t srcStride,
                                               unsigned count, unsigned rows) {
    for (unsigned r = 0; r < rows; ++r) {
        const uint8_t* s = static_cast<const uint8_t*>(src) + size_t(r) * srcStride;
        uint8_t* d = static_cast<uint8_t*>(dst) + size_t(r) * dstStride;
        for (unsigned i = 0; i < count; ++i) {
            d[3 * i] = s[4 * i + 2];
            d[3 * i + 1] = s[4 * i + 1];
            d[3 * i + 2] = s[4 * i];
        }
    }
}

namespace {

// The red and blue samples of a colour pixel change places on their way to
// the file, at whole-byte sample widths.
bool swapsRedBlue(const TifFileDevice::Fields& fields) {
    return fields.photometric == PHOTOMETRIC_RGB && fields.planarConfig == PLANARCONFIG_CONTIG &&
           fields.samplesPerPixel >= 3 && fields.bitsPerSample == storageBytes(fields.bitsPerSample) * 8;
}

}  // namespace

size_t TifFileDevice::BaseFormat::storedRowBytes(size_t dstStride, size_t srcStride, unsigned count) const {
    const uint64_t samples =
        uint64_t(count) * (fields.planarConfig == PLANARCONFIG_SEPARATE ? 1 : fields.samplesPerPixel);
    return static_cast<size_t>(
        std::min<uint64_t>({dstStride, srcStride, packedBytes(samples, fields.bitsPerSample)}));
}

bool TifFileDevice::BaseFormat::rowsStoredAsTheyAre(size_t dstStride, size_t srcStride,
                                                    unsigned count) const {
    return !swapsRedBlue(fields) && storedRowBytes(dstStride, srcStride, count) == dstStride;
}

void TifFileDevice::BaseFormat::setCurrentData(void* dst, size_t dstStride, const void* src, size_t srcStride,
                                               unsigned count, unsigned rows) {
    const size_t bytes = storedRowBytes(dstStride, srcStride, count);
    // Colour frames hold blue, green, red; the file takes red, green, blue.
    const size_t sample = storageBytes(fields.bitsPerSample);
    const bool swapRedBlue = swapsRedBlue(fields);
    const size_t pixel = sample * fields.samplesPerPixel;
    for (unsigned r = 0; r < rows; ++r) {
        char* row = static_cast<char*>(dst) + size_t(r) * dstStride;
        std::memcpy(row, static_cast<const char*>(src) + size_t(r) * srcStride, bytes);
        std::memset(row + bytes, 0, dstStride - bytes);
        if (swapRedBlue)
            for (size_t at = 0; at + pixel <= bytes; at += pixel)
                std::swap_ranges(row + at, row + at + sample, row + at + 2 * sample);
    }
}

void TifFileDevice::BaseFormat::currentData(void* dst, size_t dstStride, void* src, size_t srcLength,
                                            size_t srcRowSize, unsigned count, unsigned rows,
                                            unsigned short plane) {
    if (dst == nullptr || dstStride == 0)
        throw std::invalid_argument("TifFileDevice::BaseFormat::currentData got null dst argument");
    if (src == nullptr || srcLength == 0 || count == 0 || rows == 0)
        throw std::invalid_argument("TifFileDevice::BaseFormat::currentData got null src argument");
    uint64_t needed = 0;
    if (__builtin_mul_overflow(uint64_t(rows), uint64_t(srcRowSize), &needed) || needed > srcLength)
        throw std::invalid_argument(
            "TifFileDevice::BaseFormat::currentData got a src buffer shorter than its rows");

    checkPaletteLoaded();
    const unsigned bits = fields.bitsPerSample;
    const unsigned spp = fields.samplesPerPixel;
    const size_t storage = storageBytes(bits);
    const size_t dstRowBytes =
        size_t(count) * storage * static_cast<size_t>(BaseFormat::componentsPerPixel());
    const auto skip = [&](const char* text) {
        runtimeError(text);
        zeroRows(dst, dstStride, rows, dstRowBytes);
    };
    // Rows whose samples libtiff's buffer does not hold are never read.
    const auto fits = [&](uint64_t samples) { return packedBytes(samples, bits) <= srcRowSize; };
    bool failed = false;
    const std::function<void(const char*)> onError = [&](const char* text) {
        failed = true;
        runtimeError(text);
    };
    char* out = static_cast<char*>(dst);
    uint8_t* in = static_cast<uint8_t*>(src);

    unsigned photometric = fields.photometric;
    if (photometric == PHOTOMETRIC_MINISWHITE) {
        if (fields.planarConfig != PLANARCONFIG_SEPARATE || plane == 0)
            invertGreySamples(in, srcRowSize, rows, count, bits,
                              fields.planarConfig == PLANARCONFIG_SEPARATE ? 1 : spp);
        photometric = PHOTOMETRIC_MINISBLACK;
    }

    if (photometric == PHOTOMETRIC_RGB && fields.planarConfig == PLANARCONFIG_CONTIG) {
        if (bits > 32) return skip("unexpected bits per sample (RGB contig)");
        if (!supportedDepth(bits)) return skip(unexpectedBits);
        if (spp < 3) return skip("unexpected samples per pixel (RGB contig)");
        if (!fits(uint64_t(count) * spp)) return skip("samples past the end of the row");
        const bool direct = bits == 8 || bits == 16 || bits == 32;
        ByteBuffer scratch(direct ? 0 : size_t(count) * storage * spp);
        for (unsigned r = 0; r < rows; ++r) {
            const char* row = reinterpret_cast<const char*>(in) + size_t(r) * srcRowSize;
            if (!direct) {
                unpackLine(scratch.data(), 0, row, srcRowSize, 0, bits, count * spp, bits < 9, onError);
                row = scratch.data();
            }
            reorderRgb(storage, row, out + size_t(r) * dstStride, count, spp);
        }
        return;
    }
    if (photometric == PHOTOMETRIC_RGB && fields.planarConfig != PLANARCONFIG_SEPARATE)
        return skip("unknown planarconfig");

    if (photometric == PHOTOMETRIC_PALETTE) {
        if (bits != 2 && bits != 4 && bits != 8 && bits != 16)
            return skip("unexpected bits per sample (palette)");
        if (fields.planarConfig != PLANARCONFIG_CONTIG && fields.planarConfig != PLANARCONFIG_SEPARATE)
            return skip("unknown planarconfig");
        if (!fits(count)) return skip("samples past the end of the row");
        if (palette.empty()) return zeroRows(dst, dstStride, rows, dstRowBytes);  // raised when strict
        // Plane p of a separate-plane palette file is the component that
        // plane p of a separate-plane RGB file holds: red, green, blue.
        const int component = fields.planarConfig == PLANARCONFIG_SEPARATE ? 2 - std::min<int>(plane, 2) : -1;
        for (unsigned r = 0; r < rows; ++r) {
            const uint8_t* row = in + size_t(r) * srcRowSize;
            char* d = out + size_t(r) * dstStride;
            const auto* p8 = reinterpret_cast<const uint8_t*>(palette.data());
            const auto* p16 = reinterpret_cast<const uint16_t*>(palette.data());
            switch (bits) {
                case 2:
                    expandPalette<2>(row, d, count, p8, component);
                    break;
                case 4:
                    expandPalette<4>(row, d, count, p8, component);
                    break;
                case 8:
                    expandPalette<8>(row, d, count, p8, component);
                    break;
                default:
                    expandPalette<16>(row, d, count, p16, component);
                    break;
            }
        }
        return;
    }

    // Grey (and the sample planes of separate-plane files): samples in file
    // order, extra samples as further components.
    const unsigned perPixel = fields.planarConfig == PLANARCONFIG_CONTIG ? spp : 1;
    const uint64_t samples = uint64_t(count) * perPixel;
    if (samples > 0xFFFFFFFFu || !fits(samples)) return skip("samples past the end of the row");
    for (unsigned r = 0; r < rows; ++r) {
        failed = false;
        unpackLine(dst, dstStride, src, srcRowSize, r, bits, static_cast<unsigned>(samples), bits < 9,
                   onError);
        if (failed) std::memset(out + size_t(r) * dstStride, 0, dstRowBytes);
    }
}

}  // namespace Tov
