#pragma once
// The one frame the pixel-transfer tests and benchmarks drive: planes held in
// memory in the frame's own row layout, offered as the test chooses (a plane
// in memory, strips, tiles, or plain plane reads only, or nothing at all).
// It records what was read (strips, tiles, the destinations of plane reads)
// and refuses selections and reads that leave the plane, so a transfer that
// strays fails loudly instead of reading garbage.

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "tov/core/DefaultInitAllocator.h"
#include "tov/core/IoImageDataDevice.h"

namespace TovTest {

// Mapped, Striped and Tiled offer that storage and plane reads besides;
// Planes offers plane reads only; None offers nothing.
enum class Storage { Mapped, Striped, Tiled, Planes, None };

struct FakeShape {
    long long width = 8;
    long long height = 8;
    long long bitsUsed = 8;
    long long bitsStored = 8;
    long long components = 1;
    long long planes = 1;
    long long lineAlignment = 4;
    Storage storage = Storage::Mapped;
    long long rowsPerStrip = 4;  // reported as is, also when nonsensical
    long long tileWidth = 4;
    long long tileHeight = 4;
    Tov::IoImageDataDevice::Interpretation interpretation = Tov::IoImageDataDevice::InterpretationNone;
    Tov::IoImageDataDevice::DataFormat dataFormat = Tov::IoImageDataDevice::DataFormatUnsigned;
};

// Bytes written where a tile reaches past the plane.
constexpr unsigned char kTilePadding = 0xEE;

class FakeFrame : public Tov::IoImageDataDevice {
public:
    using Sample = std::function<unsigned long long(long long p, long long x, long long y, long long c)>;

    // The frame starts open in `mode` (NotOpen for a frame as a device makes it).
    explicit FakeFrame(const FakeShape& shape, OpenMode mode = Read);

    const FakeShape& shape() const { return m_shape; }
    long long element() const { return bytesPerComponent(m_shape.bitsStored); }
    long long pixelSize() const { return element() * m_shape.components; }
    long long rowSize() const { return align(m_shape.width * pixelSize(), m_shape.lineAlignment); }

    // Every stored sample from `value`, truncated to the stored size.
    void fill(const Sample& value);
    // The stored sample, little endian.
    unsigned long long stored(long long p, long long x, long long y, long long c = 0) const;
    // Sample c of pixel (x, y) of plane p, as stored.
    template <class T>
    T& sample(long long p, long long x, long long y, long long c = 0) {
        return *reinterpret_cast<T*>(at(p, x, y, c));
    }
    Tov::ByteBuffer& plane(long long p) { return m_planes.at(static_cast<size_t>(p)); }

    void removeProperty(Property key) { properties().erase(key); }

    std::vector<long long> stripsRead;                       // strip indexes, in read order
    std::vector<std::pair<long long, long long>> tilesRead;  // (tile column, tile row), in read order
    std::vector<long long> planesSelected;
    std::vector<const void*> readDestinations;  // where every readCurrentPlane(Rect) went

    const void* memoryMappedPlane() const override;
    bool isTiled(long long* tileWidth, long long* tileHeight) const override;
    bool isStriped(long long* rowsPerStrip) const override;
    Interpretation interpretation() const override { return m_shape.interpretation; }
    DataFormat dataFormat() const override { return m_shape.dataFormat; }
    long long width() const override { return m_shape.width; }
    long long height() const override { return m_shape.height; }
    long long bitsPerComponentUsed() const override { return m_shape.bitsUsed; }
    long long bitsPerComponentStored() const override { return m_shape.bitsStored; }
    long long componentsPerPixel() const override { return m_shape.components; }
    long long lineAlignment() const override { return m_shape.lineAlignment; }
    long long planes() const override { return m_shape.planes; }
    long long currentPlane() const override { return m_plane; }
    void setCurrentPlane(long long plane) override;
    long long currentTileX() const override { return m_tileX; }
    long long currentTileY() const override { return m_tileY; }
    void setCurrentTile(long long x, long long y) override;
    long long currentStrip() const override { return m_strip; }
    void setCurrentStrip(long long row) override;

    // The strip's rows (fewer for the last strip), each width() pixels long.
    void readCurrentStrip(void* dst, long long stride) override;
    // A whole tile, padded where it reaches past the plane.
    void readCurrentTile(void* dst, long long stride) override;
    // Rows of the rectangle, at most `stride` bytes of each.
    void readCurrentPlane(void* dst, long long stride) override;
    void readCurrentPlaneRect(void* dst, long long stride, const Tov::Rectangle& rect) override;
    void writeCurrentPlane(const void* src, long long stride) override;
    void writeCurrentPlaneRect(const void* src, long long stride, const Tov::Rectangle& rect) override;
    void writeCurrentTile(const void*, long long) override { unused(); }
    void writeCurrentStrip(const void*, long long) override { unused(); }

private:
    [[noreturn]] static void unused();
    void checkPixel(long long x, long long y) const;
    void checkPlaneAccess(const Tov::Rectangle& rect) const;
    const char* at(long long p, long long x, long long y, long long c) const;
    char* at(long long p, long long x, long long y, long long c) {
        return const_cast<char*>(std::as_const(*this).at(p, x, y, c));
    }

    FakeShape m_shape;
    std::vector<Tov::ByteBuffer> m_planes;
    long long m_plane = 0;
    long long m_strip = 0;
    long long m_tileX = 0;
    long long m_tileY = 0;
};

// The storages every downsampled or picking read is driven through. Tiles of
// 1 x 1 are smaller than any step above 1, so a downsampled read takes the
// one-tile-per-sample path there and the row-of-tiles path at scale 1.
struct StorageCase {
    const char* name;
    Storage storage;
    long long rowsPerStrip;
    long long tileWidth;
    long long tileHeight;
};

inline constexpr StorageCase kStorages[] = {
    {"mapped plane", Storage::Mapped, 0, 0, 0},
    {"strips of 3 rows", Storage::Striped, 3, 0, 0},
    {"tiles of 4 x 3", Storage::Tiled, 0, 4, 3},
    {"tiles of 1 x 1", Storage::Tiled, 0, 1, 1},
};

inline FakeShape stored(FakeShape shape, const StorageCase& storage) {
    shape.storage = storage.storage;
    shape.rowsPerStrip = storage.rowsPerStrip;
    shape.tileWidth = storage.tileWidth;
    shape.tileHeight = storage.tileHeight;
    return shape;
}

// Distinct, irregular samples (FakeFrame::fill keeps the stored bytes).
inline unsigned long long hashSample(long long p, long long x, long long y, long long c) {
    return (static_cast<unsigned long long>(p * 97 + y * 31 + x * 7 + c * 3 + 1) * 2654435761u) >> 5;
}

// A destination prefilled with a marker, with room after its last row, so
// that stray writes show.
struct Output {
    static constexpr unsigned char kUntouched = 0xAB;

    Output(long long rows, long long rowStride)
        : stride(rowStride), bytes(static_cast<size_t>(rows * rowStride + 32), kUntouched) {}
    void* data() { return bytes.data(); }
    // The little-endian value of `size` bytes at `offset`.
    unsigned long long at(long long offset, long long size) const {
        unsigned long long v = 0;
        std::memcpy(&v, bytes.data() + offset, static_cast<size_t>(size));
        return v;
    }
    bool untouched(long long from, long long to) const {
        for (long long i = from; i < to; ++i)
            if (bytes[static_cast<size_t>(i)] != kUntouched) return false;
        return true;
    }
    bool untouched() const { return untouched(0, static_cast<long long>(bytes.size())); }

    long long stride;
    std::vector<unsigned char> bytes;
};

}  // namespace TovTest
