#pragma once
// Unpacking of TIFF sample rows into the frame storage: every sample in 8,
// 16 or 32 bits, native byte order.

#include <cstddef>
#include <functional>

#include "tov/core/Export.h"

namespace Tov {

// Unpacks `count` samples of depth `bits` (packed most significant bit
// first) of source row `row` (at src + row x srcStride) into destination row
// `row` (at dst + row x dstStride). With `fill` a value is moved to the top
// of its output sample with the freed low bits set (left-aligned), without it
// keeps its value. An unsupported depth, or samples that do not fit in
// srcStride bytes, call onError (when callable) and write nothing. No byte
// after the row's last sample is read.
TOV_INTERNAL void unpackLine(void* dst, size_t dstStride, const void* src, size_t srcStride, size_t row,
                             unsigned bits, unsigned count, bool fill,
                             const std::function<void(const char*)>& onError);

// Copies `n` channels, from channel `srcFirst` of pixels of `srcChannels`
// channels, to channel `dstFirst` of pixels of `dstChannels` channels, for
// `count` pixels of `rows` rows; every channel `bytes` (1, 2 or 4) wide.
TOV_INTERNAL void copyChannels(const void* src, size_t srcStride, unsigned srcChannels, unsigned srcFirst,
                               void* dst, size_t dstStride, unsigned dstChannels, unsigned dstFirst,
                               unsigned n, unsigned count, unsigned rows, unsigned bytes);

// Pixels of three channels, `bytes` (1, 2 or 4) wide, from three planes of
// one channel: channel q of pixel i of row r is element i of row r of
// plane[q], rows `planeStride` bytes apart.
TOV_INTERNAL void interleaveThree(const char* const plane[3], size_t planeStride, void* dst, size_t dstStride,
                                  unsigned count, unsigned rows, unsigned bytes);

// Swaps the first and the third channel of `count` pixels of three channels,
// `bytes` (1, 2 or 4) wide, stored back to back: red, green, blue to the
// frame's blue, green, red, in place.
TOV_INTERNAL void swapFirstAndThirdInPlace(void* pixels, size_t count, unsigned bytes);

// Zeroes the first `rowBytes` bytes of `rows` rows, `stride` bytes apart:
// the rows a failed decode or conversion leaves.
TOV_INTERNAL void zeroRows(void* dst, size_t stride, unsigned rows, size_t rowBytes);

}  // namespace Tov
