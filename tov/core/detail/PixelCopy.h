#pragma once
// Sample copies between one plane and one component of packed pixels, shared
// by the pixel transfers of IoImageDataDevice. Internal to the library.
//
// Every routine takes: component c, components per packed pixel C, bits per
// component used (choosing 8-, 16- or 32-bit elements), source and its stride,
// destination and its stride, width w and height h in elements. Row y of a
// buffer with stride s starts at byte y * s taken down to a multiple of the
// element size. A width or height below 1 copies nothing.

#include <cstddef>
#include <cstdint>

#include "tov/core/IoImageDataDevice.h"

namespace Tov {
namespace detail {

// Destination packed element x * C + c of row y = source element x of row y.
void copyPlaneToComponent(long long c, long long C, long long bits, const void* src, long long srcStride,
                          void* dst, long long dstStride, long long w, long long h);
// Destination element x of row y = source packed element x * C + c of row y.
void copyComponentToPlane(long long c, long long C, long long bits, const void* src, long long srcStride,
                          void* dst, long long dstStride, long long w, long long h);
// As copyPlaneToComponent, each unsigned sample converted to the nearest float.
void copyPlaneToComponentFloat(long long c, long long C, long long bits, const void* src, long long srcStride,
                               float* dst, long long dstStride, long long w, long long h);

// The bytes / 2 16-bit samples at src, each ANDed with mask, stored at dst
// (an odd last byte is neither read nor written). Either side may have any
// alignment; dst may be src itself (masking in place) but must not overlap
// it otherwise. Runs at copy speed whatever the optimisation level: the
// 16-byte steps are written out, not left to the vectoriser.
void copyMasked16(void* dst, const void* src, size_t bytes, std::uint16_t mask);

// The packed component that plane p of a frame of several planes becomes:
// 2 - p for InterpretationRgb, 3 - p for InterpretationRgba, else p. Those
// orders need exactly three (four) planes; any other count throws
// std::logic_error rather than naming a component outside the pixel.
long long componentOfPlane(IoImageDataDevice::Interpretation interpretation, long long planes,
                           long long plane);

}  // namespace detail
}  // namespace Tov
