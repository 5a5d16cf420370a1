// Downsampled rectangle reads: every destination pixel is the nearest source
// pixel of a virtual scaledWidth x scaledHeight view of the frame; nothing is
// averaged. The source is whatever the frame offers: a plane in memory
// (sampled by worker threads), strips (one kept at a time) or tiles (one row
// of tiles kept at a time, or one tile per sample when tiles are smaller than
// the sampling step).
//
// Element sizes, offsets and strides all follow the bits stored, so a frame
// that stores 16 bits but uses 8 is sampled in whole 16-bit containers.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tov/core/DefaultInitAllocator.h"
#include "tov/core/IoImageDataDevice.h"
#include "tov/core/ParallelFor.h"
#include "tov/core/detail/FrameGeometry.h"
#include "tov/core/detail/FrameModeCheck.h"
#include "tov/core/detail/PixelCopy.h"

namespace Tov {
namespace {

using detail::checkedProduct;
using detail::kBadGeometry;

constexpr const char* kWrongSize = "IoImageDataDevice::readCurrentDownsampledRect: wrong dst size";
constexpr const char* kNoRowsPerStrip = "IoImageDataDevice::readCurrentDownsampledRect: strips without rows";
constexpr const char* kEmptyTiles = "IoImageDataDevice::readCurrentDownsampledRect: tiles without pixels";

// A row of `bytes` bytes raised to the frame's line alignment.
long long alignedRow(const IoImageDataDevice& f, long long bytes) {
    return detail::alignedRow(bytes, f.lineAlignment());
}

// What one call needs to know of the frame and of the request.
struct Sampling {
    long long width = 0;       // of the frame
    long long height = 0;      // of the frame
    long long element = 0;     // bytes of one component, from the bits stored
    long long components = 0;  // per pixel
    long long pixel = 0;       // element * components
    long long lineSize = 0;    // distance between the frame's own rows
    long long scaledHeight = 0;
    long long y = 0;
    long long halfY = 0;
    long long stepX = 0;
    long long stepY = 0;
    std::vector<long long> columns;  // source column of every destination column

    // Source row of destination row j, the product taken in 128 bits (the
    // frame's height times a scaled row may not fit in 64).
    long long row(long long j) const {
        return static_cast<long long>(static_cast<__int128>(height) * (y + j) / scaledHeight) + halfY;
    }
};

// Refuses a request outside the scaled view, and destination rows that would
// overlap or run backwards (`pixel` bytes per destination pixel).
void checkRequest(long long scaledWidth, long long scaledHeight, long long x, long long y, long long w,
                  long long h, long long dstStride, long long width, long long height, long long pixel) {
    if (scaledWidth < 1 || scaledHeight < 1 || scaledWidth > width || scaledHeight > height)
        throw std::invalid_argument(kWrongSize);
    if (x < 0 || y < 0 || w < 0 || h < 0 || x > scaledWidth - w || y > scaledHeight - h)
        throw std::invalid_argument(kWrongSize);
    if (dstStride < 0) throw std::invalid_argument(kWrongSize);
    if (h > 1) {
        if (dstStride < checkedProduct<std::invalid_argument>(w, pixel, kWrongSize))
            throw std::invalid_argument(kWrongSize);
        checkedProduct<std::invalid_argument>(h, dstStride, kWrongSize);
    }
}

Sampling prepare(const IoImageDataDevice& f, long long scaledWidth, long long scaledHeight, long long x,
                 long long y, long long w) {
    Sampling s;
    s.width = f.width();
    s.height = f.height();
    s.element = f.bytesPerComponent();
    s.components = f.componentsPerPixel();
    if (s.components < 1) throw std::runtime_error(kBadGeometry);
    s.pixel = checkedProduct<std::runtime_error>(s.element, s.components, kBadGeometry);
    s.lineSize = detail::frameRowSize(f, s.width);
    checkedProduct<std::runtime_error>(s.height, s.lineSize, kBadGeometry);
    s.scaledHeight = scaledHeight;
    s.y = y;
    s.stepX = s.width / scaledWidth;
    s.stepY = s.height / scaledHeight;
    s.halfY = s.stepY / 2;
    const long long halfX = s.stepX / 2;
    s.columns.resize(static_cast<size_t>(w));
    for (long long i = 0; i < w; ++i)
        s.columns[static_cast<size_t>(i)] =
            static_cast<long long>(static_cast<__int128>(s.width) * (x + i) / scaledWidth) + halfX;
    return s;
}

// Row `row` of a buffer whose rows are `stride` bytes apart, taken down to a
// multiple of the element size.
template <class Byte>
Byte* rowStart(Byte* base, long long row, long long stride, long long element) {
    return base + static_cast<unsigned long long>(row * stride) / element * element;
}

// One line of samples: out pixel i = in pixel columns[i]. Unmasked lines copy
// whole pixels of a fixed size (the pixel size is all that matters for them);
// masked lines clear the bits above the significant ones of 16-bit samples.
using ScaleLine = void (*)(char* out, const char* in, const long long* columns, long long count,
                           long long pixel, std::uint16_t mask);

template <long long FixedPixel>
void scaleLine(char* out, const char* in, const long long* columns, long long count, long long pixel,
               std::uint16_t) {
    const long long size = FixedPixel > 0 ? FixedPixel : pixel;
    for (long long i = 0; i < count; ++i)
        std::memcpy(out + i * size, in + columns[i] * size, static_cast<size_t>(size));
}

template <long long FixedComponents>
void scaleLineMasked(char* out, const char* in, const long long* columns, long long count, long long pixel,
                     std::uint16_t mask) {
    const long long components = FixedComponents > 0 ? FixedComponents : pixel / 2;
    for (long long i = 0; i < count; ++i) {
        const char* from = in + columns[i] * components * 2;
        char* to = out + i * components * 2;
        for (long long k = 0; k < components; ++k) {
            std::uint16_t sample;
            std::memcpy(&sample, from + k * 2, 2);
            sample &= mask;
            std::memcpy(to + k * 2, &sample, 2);
        }
    }
}

// The line sampler for this frame, or null when no sample is copied (more
// than 32 bits stored, or pixels without bytes).
ScaleLine chooseScaleLine(long long element, long long components, std::uint16_t mask) {
    if ((element != 1 && element != 2 && element != 4) || components < 1) return nullptr;
    if (element == 2 && mask != 0) {
        switch (components) {
            case 1:
                return scaleLineMasked<1>;
            case 2:
                return scaleLineMasked<2>;
            case 3:
                return scaleLineMasked<3>;
            default:
                return scaleLineMasked<0>;
        }
    }
    return detail::pickForPixelSize(
        element * components, [](auto fixed) -> ScaleLine { return scaleLine<decltype(fixed)::value>; });
}

struct Destination {
    char* base;
    long long stride;
    long long h;
};

void sampleMappedPlane(const IoImageDataDevice& f, const Sampling& s, const char* plane, const Destination& d,
                       int threads) {
    std::uint16_t mask = 0;
    f.shouldFix16bitDataOverflow(&mask);
    const ScaleLine line = chooseScaleLine(s.element, s.components, mask);
    if (!line) return;
    const long long count = static_cast<long long>(s.columns.size());
    ParallelFor(
        0LL, d.h,
        [&](long long first, long long last) {
            for (long long j = first; j < last; ++j) {
                f.checkAbort();
                line(rowStart(d.base, j, d.stride, s.element),
                     rowStart(plane, s.row(j), s.lineSize, s.element), s.columns.data(), count, s.pixel,
                     mask);
            }
        },
        threads);
}

void sampleStrips(IoImageDataDevice& f, const Sampling& s, ScaleLine line, long long rowsPerStrip,
                  const Destination& d) {
    if (rowsPerStrip < 1) throw std::runtime_error(kNoRowsPerStrip);
    // No strip holds more rows than the plane, whatever the frame reports.
    ByteBuffer strip(static_cast<size_t>(std::min(rowsPerStrip, s.height) * s.lineSize));
    const long long count = static_cast<long long>(s.columns.size());
    long long cached = -1;
    for (long long j = 0; j < d.h; ++j) {
        f.checkAbort();
        const long long r = s.row(j);
        f.setCurrentStrip(r);
        if (f.currentStrip() != cached) {
            f.readCurrentStrip(strip.data(), s.lineSize);
            cached = f.currentStrip();
        }
        line(rowStart(d.base, j, d.stride, s.element),
             rowStart(strip.data(), r % rowsPerStrip, s.lineSize, s.element), s.columns.data(), count,
             s.pixel, 0);
    }
}

// Tiles at least as wide or as tall as the sampling step: the tiles of one
// tile row between the first and the last sampled column, side by side.
void sampleTileRows(IoImageDataDevice& f, const Sampling& s, ScaleLine line, long long tileWidth,
                    long long tileHeight, const Destination& d) {
    const long long first = s.columns.front();
    const long long last = s.columns.back();
    const long long x0 = first - first % tileWidth;
    const long long x1 = detail::checkedSum(last - last % tileWidth, tileWidth);
    const long long span = checkedProduct<std::runtime_error>(x1 - x0, s.pixel, kBadGeometry);
    ByteBuffer tiles(static_cast<size_t>(checkedProduct<std::runtime_error>(tileHeight, span, kBadGeometry)));
    std::vector<long long> columns(s.columns.size());
    for (size_t i = 0; i < columns.size(); ++i) columns[i] = s.columns[i] - x0;
    const long long count = static_cast<long long>(columns.size());
    long long cached = -1;
    for (long long j = 0; j < d.h; ++j) {
        f.checkAbort();
        const long long r = s.row(j);
        f.setCurrentTile(x0, r);
        if (f.currentTileY() != cached) {
            for (long long tx = x0; tx < x1; tx += tileWidth) {
                f.setCurrentTile(tx, r);
                f.readCurrentTile(tiles.data() + (tx - x0) * s.pixel, span);
            }
            cached = f.currentTileY();
        }
        line(rowStart(d.base, j, d.stride, s.element),
             rowStart(tiles.data(), r % tileHeight, span, s.element), columns.data(), count, s.pixel, 0);
    }
}

// Tiles smaller than the step both ways: neighbouring samples never share a
// tile, so one tile is read per sample and its pixel copied whole.
void sampleTilePerPixel(IoImageDataDevice& f, const Sampling& s, long long tileWidth, long long tileHeight,
                        const Destination& d) {
    const long long tileLine =
        alignedRow(f, checkedProduct<std::runtime_error>(tileWidth, s.pixel, kBadGeometry));
    ByteBuffer tile(
        static_cast<size_t>(checkedProduct<std::runtime_error>(tileHeight, tileLine, kBadGeometry)));
    for (long long j = 0; j < d.h; ++j) {
        f.checkAbort();
        const long long r = s.row(j);
        char* out = rowStart(d.base, j, d.stride, s.element);  // as every other path
        for (size_t i = 0; i < s.columns.size(); ++i) {
            const long long c = s.columns[i];
            f.setCurrentTile(c, r);
            f.readCurrentTile(tile.data(), tileLine);
            std::memcpy(out + static_cast<long long>(i) * s.pixel,
                        tile.data() + (r % tileHeight) * tileLine + (c % tileWidth) * s.pixel,
                        static_cast<size_t>(s.pixel));
        }
    }
}

// Samples the current plane from whatever storage the frame offers; false
// when it offers none, so that callers copying out of a temporary leave the
// destination alone instead of copying uninitialised bytes into it.
bool sampleCurrentPlane(IoImageDataDevice& f, const Sampling& s, const Destination& d, int threads) {
    if (s.columns.empty() || d.h == 0 || s.pixel == 0) return true;
    if (const void* plane = f.memoryMappedPlane()) {
        sampleMappedPlane(f, s, static_cast<const char*>(plane), d, threads);
        return true;
    }
    // Strips and tiles are copied as stored: only the mapped plane is masked.
    const ScaleLine line = chooseScaleLine(s.element, s.components, 0);
    long long rowsPerStrip = 0;
    if (f.isStriped(&rowsPerStrip)) {
        if (line) sampleStrips(f, s, line, rowsPerStrip, d);
        return true;
    }
    long long tileWidth = 0;
    long long tileHeight = 0;
    if (!f.isTiled(&tileWidth, &tileHeight)) return false;
    if (tileWidth < 1 || tileHeight < 1) throw std::runtime_error(kEmptyTiles);
    if (tileWidth < s.stepX && tileHeight < s.stepY)
        sampleTilePerPixel(f, s, tileWidth, tileHeight, d);
    else if (line)
        sampleTileRows(f, s, line, tileWidth, tileHeight, d);
    return true;
}

// Row size of the temporary that holds one plane's part of the rectangle.
long long planeRectRow(const Sampling& s, const IoImageDataDevice& f) {
    return alignedRow(f, checkedProduct<std::invalid_argument>(static_cast<long long>(s.columns.size()),
                                                               s.pixel, kWrongSize));
}

ByteBuffer temporaryRows(long long rowSize, long long rows) {
    return ByteBuffer(static_cast<size_t>(checkedProduct<std::invalid_argument>(rowSize, rows, kWrongSize)));
}

}  // namespace

void IoImageDataDevice::readCurrentDownsampledRect(long long scaledWidth, long long scaledHeight, long long x,
                                                   long long y, long long w, long long h, void* dst,
                                                   long long dstStride) {
    detail::requireReadable(*this, "readCurrentDownsampledRect");
    const long long pixel =
        checkedProduct<std::runtime_error>(bytesPerComponent(), componentsPerPixel(), kBadGeometry);
    checkRequest(scaledWidth, scaledHeight, x, y, w, h, dstStride, width(), height(), pixel);
    const int threads = propertyInt(PropertyThreadCount);
    if (w == 0 || h == 0) return;
    const Sampling s = prepare(*this, scaledWidth, scaledHeight, x, y, w);
    sampleCurrentPlane(*this, s, Destination{static_cast<char*>(dst), dstStride, h}, threads);
}

void IoImageDataDevice::packedDownsampledRect(long long scaledWidth, long long scaledHeight, long long x,
                                              long long y, long long w, long long h, void* dst,
                                              long long dstStride) {
    detail::requireReadable(*this, "packedDownsampledRect");
    const long long planeCount = planes();
    if (planeCount == 1) {
        setCurrentPlane(0);
        readCurrentDownsampledRect(scaledWidth, scaledHeight, x, y, w, h, dst, dstStride);
        return;
    }
    const long long pixel = checkedProduct<std::runtime_error>(bytesPerComponent(), planeCount, kBadGeometry);
    checkRequest(scaledWidth, scaledHeight, x, y, w, h, dstStride, width(), height(), pixel);
    const int threads = propertyInt(PropertyThreadCount);
    const Interpretation order = interpretation();
    detail::componentOfPlane(order, planeCount, 0);
    const Sampling s = prepare(*this, scaledWidth, scaledHeight, x, y, w);
    const long long rowSize = planeRectRow(s, *this);
    ByteBuffer buffer = temporaryRows(rowSize, h);
    for (long long p = 0; p < planeCount; ++p) {
        setCurrentPlane(p);
        if (!sampleCurrentPlane(*this, s, Destination{buffer.data(), rowSize, h}, threads)) continue;
        detail::copyPlaneToComponent(detail::componentOfPlane(order, planeCount, p), planeCount,
                                     bitsPerComponentStored(), buffer.data(), rowSize, dst, dstStride, w, h);
    }
}

void IoImageDataDevice::planarDownsampledRect(long long scaledWidth, long long scaledHeight, long long x,
                                              long long y, long long w, long long h, void* dst,
                                              long long dstStride) {
    detail::requireReadable(*this, "planarDownsampledRect");
    const long long components = componentsPerPixel();
    const long long blocks = components == 1 ? planes() : components;
    checkRequest(scaledWidth, scaledHeight, x, y, w, h, dstStride, width(), height(), bytesPerComponent());
    // Block k starts k frame heights of rows into the destination.
    const long long blockSize = checkedProduct<std::invalid_argument>(height(), dstStride, kWrongSize);
    if (blocks > 1) checkedProduct<std::invalid_argument>(blocks, blockSize, kWrongSize);
    const int threads = propertyInt(PropertyThreadCount);
    const Sampling s = prepare(*this, scaledWidth, scaledHeight, x, y, w);
    auto* out = static_cast<char*>(dst);
    if (components == 1) {
        for (long long p = 0; p < blocks; ++p) {
            setCurrentPlane(p);
            sampleCurrentPlane(*this, s, Destination{out + p * blockSize, dstStride, h}, threads);
        }
        return;
    }
    setCurrentPlane(0);
    const long long rowSize = planeRectRow(s, *this);
    ByteBuffer buffer = temporaryRows(rowSize, h);
    if (!sampleCurrentPlane(*this, s, Destination{buffer.data(), rowSize, h}, threads)) return;
    for (long long k = 0; k < components; ++k)
        detail::copyComponentToPlane(k, components, bitsPerComponentStored(), buffer.data(), rowSize,
                                     out + k * blockSize, dstStride, w, h);
}

}  // namespace Tov
