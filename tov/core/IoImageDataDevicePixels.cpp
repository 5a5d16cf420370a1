// Pixel picking: the samples of a list of pixels, written in request order.
// The pixels are visited sorted so that a striped frame reads each strip
// once, and a tiled frame each tile once (sorted by tile, then row, then
// column), whatever order the request has.
//
// Sample sizes and offsets follow the bits stored; samples are copied as the
// frame stores them, without masking.

#include <algorithm>
#include <cstring>
#include <limits>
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

constexpr const char* kSizeTooSmall = "IoImageDataDevice::readCurrentPixels: size too small";
constexpr const char* kOutside = "IoImageDataDevice::readCurrentPixels: pixel outside the frame";
constexpr const char* kNoRowsPerStrip = "IoImageDataDevice::readCurrentPixels: strips without rows";
constexpr const char* kEmptyTiles = "IoImageDataDevice::readCurrentPixels: tiles without pixels";

using detail::checkedProduct;
using detail::kBadGeometry;

// Refuses a destination of dstSize bytes that cannot take `blocks` blocks of
// n samples of `bytes` bytes; sizes are compared as signed values, so a
// negative capacity is refused too.
void checkCapacity(long long dstSize, size_t n, long long bytes, long long blocks) {
    long long needed = 0;
    if (n > static_cast<size_t>(std::numeric_limits<long long>::max()) || bytes < 0 || blocks < 0 ||
        __builtin_mul_overflow(static_cast<long long>(n), bytes, &needed) ||
        __builtin_mul_overflow(needed, blocks, &needed) || dstSize < needed)
        throw std::invalid_argument(kSizeTooSmall);
}

struct Pick {
    long long tileY;  // 0 unless the frame is tiled
    long long tileX;
    long long y;
    long long x;
    size_t position;  // in the request
};

// One picking call: the requested pixels checked against the frame and
// sorted, then read from each plane the caller selects.
class Picker {
public:
    Picker(const IoImageDataDevice& f, const std::vector<IoImageDataDevice::Coordinates>& coordinates)
        : m_threads(f.propertyInt(IoImageDataDevice::PropertyThreadCount)) {
        m_width = f.width();
        m_height = f.height();
        m_element = f.bytesPerComponent();
        if (f.componentsPerPixel() < 1) throw std::runtime_error(kBadGeometry);
        m_pixel = checkedProduct(m_element, f.componentsPerPixel());
        m_lineSize = detail::frameRowSize(f, m_width);
        checkedProduct(m_height, m_lineSize);

        long long tileWidth = 0;
        long long tileHeight = 0;
        const bool tiled = f.isTiled(&tileWidth, &tileHeight) && tileWidth > 0 && tileHeight > 0;
        m_order.reserve(coordinates.size());
        for (size_t k = 0; k < coordinates.size(); ++k) {
            const auto [x, y] = coordinates[k];
            if (x < 0 || y < 0 || x >= m_width || y >= m_height) throw std::out_of_range(kOutside);
            m_order.push_back(Pick{tiled ? y / tileHeight : 0, tiled ? x / tileWidth : 0, y, x, k});
        }
        std::sort(m_order.begin(), m_order.end(), [](const Pick& a, const Pick& b) {
            if (a.tileY != b.tileY) return a.tileY < b.tileY;
            if (a.tileX != b.tileX) return a.tileX < b.tileX;
            if (a.y != b.y) return a.y < b.y;
            return a.x < b.x;
        });
    }

    long long pixelBytes() const { return m_pixel; }

    // The pixel of request position k goes to dst + k * pixelBytes(). False
    // when the frame offers no storage to pick from, so that callers copying
    // out of a temporary leave the destination alone.
    bool readCurrentPlane(IoImageDataDevice& f, char* dst) const {
        // Samples wider than 32 bits, or pixels without bytes, are not copied.
        if (m_order.empty() || m_pixel == 0 || (m_element != 1 && m_element != 2 && m_element != 4))
            return true;
        if (const void* plane = f.memoryMappedPlane()) {
            readMapped(f, static_cast<const char*>(plane), dst);
            return true;
        }
        long long rowsPerStrip = 0;
        if (f.isStriped(&rowsPerStrip)) {
            readStrips(f, rowsPerStrip, dst);
            return true;
        }
        long long tileWidth = 0;
        long long tileHeight = 0;
        if (!f.isTiled(&tileWidth, &tileHeight)) return false;
        readTiles(f, tileWidth, tileHeight, dst);
        return true;
    }

private:
    template <long long FixedPixel>
    static void copyPixels(const IoImageDataDevice& f, const Pick* first, const Pick* last, const char* plane,
                           long long lineSize, long long pixel, char* dst) {
        const long long size = FixedPixel > 0 ? FixedPixel : pixel;
        for (const Pick* p = first; p != last; ++p) {
            f.checkAbort();
            std::memcpy(dst + static_cast<long long>(p->position) * size,
                        plane + p->y * lineSize + p->x * size, static_cast<size_t>(size));
        }
    }

    void readMapped(const IoImageDataDevice& f, const char* plane, char* dst) const {
        const auto copy =
            detail::pickForPixelSize(m_pixel, [](auto fixed) { return &copyPixels<decltype(fixed)::value>; });
        const Pick* order = m_order.data();
        ParallelFor(
            0LL, static_cast<long long>(m_order.size()),
            [&](long long first, long long last) {
                copy(f, order + first, order + last, plane, m_lineSize, m_pixel, dst);
            },
            m_threads);
    }

    void readStrips(IoImageDataDevice& f, long long rowsPerStrip, char* dst) const {
        if (rowsPerStrip < 1) throw std::runtime_error(kNoRowsPerStrip);
        // No strip holds more rows than the plane, whatever the frame reports.
        ByteBuffer strip(static_cast<size_t>(std::min(rowsPerStrip, m_height) * m_lineSize));
        long long cached = -1;
        for (const Pick& p : m_order) {
            f.checkAbort();
            f.setCurrentStrip(p.y);
            if (f.currentStrip() != cached) {
                f.readCurrentStrip(strip.data(), m_lineSize);
                cached = f.currentStrip();
            }
            std::memcpy(dst + static_cast<long long>(p.position) * m_pixel,
                        strip.data() + (p.y % rowsPerStrip) * m_lineSize + p.x * m_pixel,
                        static_cast<size_t>(m_pixel));
        }
    }

    void readTiles(IoImageDataDevice& f, long long tileWidth, long long tileHeight, char* dst) const {
        if (tileWidth < 1 || tileHeight < 1) throw std::runtime_error(kEmptyTiles);
        const long long tileLine = detail::alignedRow(checkedProduct(tileWidth, m_pixel), f.lineAlignment());
        ByteBuffer tile(static_cast<size_t>(checkedProduct(tileHeight, tileLine)));
        long long cachedX = -1;
        long long cachedY = -1;
        for (const Pick& p : m_order) {
            f.checkAbort();
            f.setCurrentTile(p.x, p.y);
            if (f.currentTileX() != cachedX || f.currentTileY() != cachedY) {
                f.readCurrentTile(tile.data(), tileLine);
                cachedX = f.currentTileX();
                cachedY = f.currentTileY();
            }
            std::memcpy(dst + static_cast<long long>(p.position) * m_pixel,
                        tile.data() + (p.y % tileHeight) * tileLine + (p.x % tileWidth) * m_pixel,
                        static_cast<size_t>(m_pixel));
        }
    }

    int m_threads;
    long long m_width = 0;
    long long m_height = 0;
    long long m_element = 0;
    long long m_pixel = 0;
    long long m_lineSize = 0;
    std::vector<Pick> m_order;
};

}  // namespace

void IoImageDataDevice::readCurrentPixels(const std::vector<Coordinates>& coordinates, void* dst,
                                          long long dstSize) {
    detail::requireReadable(*this, "readCurrentPixels");
    checkCapacity(dstSize, coordinates.size(), checkedProduct(bytesPerComponent(), componentsPerPixel()), 1);
    const Picker picker(*this, coordinates);
    picker.readCurrentPlane(*this, static_cast<char*>(dst));
}

void IoImageDataDevice::packedPixels(const std::vector<Coordinates>& coordinates, void* dst,
                                     long long dstSize) {
    detail::requireReadable(*this, "packedPixels");
    const long long planeCount = planes();
    if (planeCount == 1) {
        setCurrentPlane(0);
        readCurrentPixels(coordinates, dst, dstSize);
        return;
    }
    checkCapacity(dstSize, coordinates.size(), bytesPerComponent(), planeCount);
    const Interpretation order = interpretation();
    detail::componentOfPlane(order, planeCount, 0);
    const Picker picker(*this, coordinates);
    const long long n = static_cast<long long>(coordinates.size());
    const long long size = checkedProduct(n, picker.pixelBytes());
    ByteBuffer samples(static_cast<size_t>(size));
    for (long long p = 0; p < planeCount; ++p) {
        setCurrentPlane(p);
        if (!picker.readCurrentPlane(*this, samples.data())) continue;
        // The n pixels form one row, so the strides do not matter.
        detail::copyPlaneToComponent(detail::componentOfPlane(order, planeCount, p), planeCount,
                                     bitsPerComponentStored(), samples.data(), size, dst, dstSize, n, 1);
    }
}

void IoImageDataDevice::planarPixels(const std::vector<Coordinates>& coordinates, void* dst,
                                     long long dstSize) {
    detail::requireReadable(*this, "planarPixels");
    const long long components = componentsPerPixel();
    const long long blocks = components == 1 ? planes() : components;
    const long long element = bytesPerComponent();
    checkCapacity(dstSize, coordinates.size(), element, blocks);
    const long long n = static_cast<long long>(coordinates.size());
    auto* out = static_cast<char*>(dst);
    if (components == 1) {
        const Picker picker(*this, coordinates);
        for (long long p = 0; p < blocks; ++p) {
            setCurrentPlane(p);
            picker.readCurrentPlane(*this, out + p * n * element);
        }
        return;
    }
    setCurrentPlane(0);
    const Picker picker(*this, coordinates);
    const long long size = checkedProduct(n, picker.pixelBytes());
    ByteBuffer samples(static_cast<size_t>(size));
    if (!picker.readCurrentPlane(*this, samples.data())) return;
    for (long long k = 0; k < components; ++k)
        detail::copyComponentToPlane(k, components, bitsPerComponentStored(), samples.data(), size,
                                     out + k * n * element, dstSize, n, 1);
}

}  // namespace Tov
