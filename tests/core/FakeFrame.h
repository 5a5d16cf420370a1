/*
 * Gives transfer tests a source with known samples and a destination that reveals stray writes. A
 * test builds a FakeShape, often through stored() with an entry of kStorages, constructs a
 * FakeFrame from it and fills it, for instance with hashSample. The code under test then asks
 * which storage the frame offers, selects a plane, strip or tile, and reads it; the selection is
 * state in the frame that the next read uses. Afterwards the test compares an Output with stored()
 * samples and can look at the logs of what was read.
 */
#pragma once
// A frame whose plane storage is chosen by the test: a plane in memory, strips,
// tiles, or none of them. It keeps every plane in its own row layout, counts
// the strips and tiles read, and refuses selections and reads that leave the
// plane, so a transfer that strays fails loudly instead of reading garbage.

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tov/core/DefaultInitAllocator.h"
#include "tov/core/IoImageDataDevice.h"

namespace TovTest {

// With None the frame reports no mapped plane, no tiles and no strips.
enum class Storage { Mapped, Striped, Tiled, None };

// bitsStored decides how many bytes a sample takes; bitsUsed is only reported and masks nothing.
// The strip and tile sizes matter only to the matching storage.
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
};

// Bytes written where a tile reaches past the plane.
constexpr unsigned char kTilePadding = 0xEE;

class FakeFrame : public Tov::IoImageDataDevice {
public:
    using Sample = std::function<unsigned long long(long long p, long long x, long long y, long long c)>;

    // The shape is set first because rowSize() reads it. Planes start as zeros, and the frame is
    // opened for reading at once, so a test need not open it.
    explicit FakeFrame(const FakeShape& shape) : m_shape(shape) {
        for (long long p = 0; p < shape.planes; ++p)
            m_planes.emplace_back(static_cast<size_t>(rowSize() * shape.height), '\0');
        open(Read);
    }

    const FakeShape& shape() const { return m_shape; }
    long long element() const { return bytesPerComponent(m_shape.bitsStored); }
    long long pixelSize() const { return element() * m_shape.components; }
    // Seven pixels of three one-byte components take 21 bytes, which an alignment of 4 pads to 24.
    long long rowSize() const { return align(m_shape.width * pixelSize(), m_shape.lineAlignment); }

    // Every stored sample from `value`, truncated to the stored size.
    void fill(const Sample& value) {
        for (long long p = 0; p < m_shape.planes; ++p)
            for (long long y = 0; y < m_shape.height; ++y)
                for (long long x = 0; x < m_shape.width; ++x)
                    for (long long c = 0; c < m_shape.components; ++c) {
                        const unsigned long long v = value(p, x, y, c);
                        // Copies the low bytes of v: 0x1234 stored in one byte becomes 0x34.
                        std::memcpy(at(p, x, y, c), &v, static_cast<size_t>(element()));  // little endian
                    }
    }
    unsigned long long stored(long long p, long long x, long long y, long long c = 0) const {
        // Starting from zero leaves the bytes above the sample's size clear, so the result
        // compares directly with a truncated expected value.
        unsigned long long v = 0;
        std::memcpy(&v, at(p, x, y, c), static_cast<size_t>(element()));
        return v;
    }

    void removeProperty(Property key) { properties().erase(key); }

    std::vector<long long> stripsRead;                       // strip indexes, in read order
    std::vector<std::pair<long long, long long>> tilesRead;  // (tile column, tile row), in read order
    // Logs each successful setCurrentPlane, repeats included; the initial plane 0 is not in it
    // until it is selected.
    std::vector<long long> planesSelected;

    // The pointer belongs to the plane selected now, so a caller has to ask again after
    // setCurrentPlane.
    const void* memoryMappedPlane() const override {
        return m_shape.storage == Storage::Mapped ? m_planes.at(static_cast<size_t>(m_plane)).data()
                                                  : nullptr;
    }
    bool isTiled(long long* tileWidth, long long* tileHeight) const override {
        if (m_shape.storage != Storage::Tiled) return false;
        *tileWidth = m_shape.tileWidth;
        *tileHeight = m_shape.tileHeight;
        return true;
    }
    bool isStriped(long long* rowsPerStrip) const override {
        if (m_shape.storage != Storage::Striped) return false;
        if (rowsPerStrip) *rowsPerStrip = m_shape.rowsPerStrip;
        return true;
    }
    Interpretation interpretation() const override { return m_shape.interpretation; }
    DataFormat dataFormat() const override { return DataFormatUnsigned; }
    long long width() const override { return m_shape.width; }
    long long height() const override { return m_shape.height; }
    long long bitsPerComponentUsed() const override { return m_shape.bitsUsed; }
    long long bitsPerComponentStored() const override { return m_shape.bitsStored; }
    long long componentsPerPixel() const override { return m_shape.components; }
    long long lineAlignment() const override { return m_shape.lineAlignment; }
    long long planes() const override { return m_shape.planes; }
    long long currentPlane() const override { return m_plane; }
    void setCurrentPlane(long long plane) override {
        // Checked before anything changes, so a refused selection leaves both the current plane
        // and the log as they were.
        if (plane < 0 || plane >= m_shape.planes) throw std::out_of_range("FakeFrame: no such plane");
        m_plane = plane;
        planesSelected.push_back(plane);
    }
    long long currentTileX() const override { return m_tileX; }
    long long currentTileY() const override { return m_tileY; }
    // Takes a pixel position, not tile indexes: with tiles of 4 x 3, pixel (5, 7) selects tile (1,
    // 2). The size check comes before the divisions, which a zero tile size would break.
    void setCurrentTile(long long x, long long y) override {
        checkPixel(x, y);
        if (m_shape.tileWidth < 1 || m_shape.tileHeight < 1) throw std::logic_error("FakeFrame: empty tiles");
        m_tileX = x / m_shape.tileWidth;
        m_tileY = y / m_shape.tileHeight;
    }
    long long currentStrip() const override { return m_strip; }
    // Takes a row of the plane, not a strip index: with 3 rows per strip, row 7 selects strip 2.
    void setCurrentStrip(long long row) override {
        checkPixel(0, row);
        if (m_shape.rowsPerStrip < 1) throw std::logic_error("FakeFrame: strips without rows");
        m_strip = row / m_shape.rowsPerStrip;
    }

    // The strip's rows (fewer for the last strip), each width() pixels long.
    void readCurrentStrip(void* dst, long long stride) override {
        if (stride < m_shape.width * pixelSize()) throw std::logic_error("FakeFrame: strip stride too small");
        stripsRead.push_back(m_strip);
        const long long first = m_strip * m_shape.rowsPerStrip;
        // With 8 rows in strips of 3, strip 2 starts at row 6 and has 2 rows. Bytes between the
        // row's pixels and the stride are not written.
        const long long rows = std::min(m_shape.rowsPerStrip, m_shape.height - first);
        for (long long r = 0; r < rows; ++r)
            std::memcpy(static_cast<char*>(dst) + r * stride, at(m_plane, 0, first + r, 0),
                        static_cast<size_t>(m_shape.width * pixelSize()));
    }
    // A whole tile, padded where it reaches past the plane.
    void readCurrentTile(void* dst, long long stride) override {
        // The stride must hold a full tile row even when the tile reaches past the plane, because
        // padding pixels are written too.
        if (stride < m_shape.tileWidth * pixelSize())
            throw std::logic_error("FakeFrame: tile stride too small");
        tilesRead.emplace_back(m_tileX, m_tileY);
        for (long long r = 0; r < m_shape.tileHeight; ++r)
            for (long long i = 0; i < m_shape.tileWidth; ++i) {
                char* to = static_cast<char*>(dst) + r * stride + i * pixelSize();
                const long long x = m_tileX * m_shape.tileWidth + i;
                const long long y = m_tileY * m_shape.tileHeight + r;
                // In a plane 7 pixels wide, the second tile of width 4 covers x 4 to 7; the pixel
                // at x = 7 gets the padding bytes.
                if (x < m_shape.width && y < m_shape.height)
                    std::memcpy(to, at(m_plane, x, y, 0), static_cast<size_t>(pixelSize()));
                else
                    std::memset(to, kTilePadding, static_cast<size_t>(pixelSize()));
            }
    }

    // These overrides exist because the base class demands them; they throw, so a transfer that
    // takes such a route fails its test.
    void readCurrentPlane(void*, long long) override { unused(); }
    void writeCurrentPlane(const void*, long long) override { unused(); }
    void writeCurrentTile(const void*, long long) override { unused(); }
    void writeCurrentStrip(const void*, long long) override { unused(); }
    void readCurrentPlaneRect(void*, long long, const Tov::Rectangle&) override { unused(); }
    void writeCurrentPlaneRect(const void*, long long, const Tov::Rectangle&) override { unused(); }

private:
    [[noreturn]] static void unused() { throw std::logic_error("FakeFrame: not offered"); }
    void checkPixel(long long x, long long y) const {
        if (x < 0 || y < 0 || x >= m_shape.width || y >= m_shape.height)
            throw std::out_of_range("FakeFrame: selection outside the plane");
    }
    // Components lie interleaved within a pixel. The plane index is bounds-checked by the vector;
    // x, y and c are not, so callers must keep them inside the shape.
    const char* at(long long p, long long x, long long y, long long c) const {
        return m_planes.at(static_cast<size_t>(p)).data() + y * rowSize() +
               (x * m_shape.components + c) * element();
    }
    char* at(long long p, long long x, long long y, long long c) {
        // as_const selects the const overload; without it this function would call itself forever.
        // Casting const away is allowed because the frame itself is not const here.
        return const_cast<char*>(std::as_const(*this).at(p, x, y, c));
    }

    FakeShape m_shape;
    std::vector<Tov::ByteBuffer> m_planes;
    long long m_plane = 0;
    long long m_strip = 0;
    long long m_tileX = 0;
    long long m_tileY = 0;
};

// The storages every transfer is driven through. Tiles of 1 x 1 are smaller
// than any step above 1, so a downsampled read takes the one-tile-per-sample
// path there and the row-of-tiles path at scale 1.
struct StorageCase {
    const char* name;
    // Sizes that the storage does not use are 0 in the table below.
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

// Works on a copy, so one base shape can be combined with each storage while its size, bits and
// planes stay the same.
inline FakeShape stored(FakeShape shape, const StorageCase& storage) {
    shape.storage = storage.storage;
    shape.rowsPerStrip = storage.rowsPerStrip;
    shape.tileWidth = storage.tileWidth;
    shape.tileHeight = storage.tileHeight;
    return shape;
}

// Distinct, irregular samples (FakeFrame::fill keeps the stored bytes).
inline unsigned long long hashSample(long long p, long long x, long long y, long long c) {
    // The + 1 keeps the first sample from being zero like an unfilled plane: it is 2654435761 >> 5
    // = 82951117, whose low byte is 205.
    return (static_cast<unsigned long long>(p * 97 + y * 31 + x * 7 + c * 3 + 1) * 2654435761u) >> 5;
}

// A destination prefilled with a marker, with room after its last row, so
// that stray writes show.
struct Output {
    // Differs from kTilePadding, so tile padding copied into the output by mistake is not taken
    // for untouched bytes.
    static constexpr unsigned char kUntouched = 0xAB;

    // The 32 extra bytes catch writes past the last row: 3 rows with a stride of 28 give 84 + 32 =
    // 116 bytes.
    Output(long long rows, long long rowStride)
        : stride(rowStride), bytes(static_cast<size_t>(rows * rowStride + 32), kUntouched) {}
    void* data() { return bytes.data(); }
    // The little-endian value of `size` bytes at `offset`.
    unsigned long long at(long long offset, long long size) const {
        // `size` may be at most 8, and offset + size must stay within the buffer, as nothing here
        // checks it.
        unsigned long long v = 0;
        std::memcpy(&v, bytes.data() + offset, static_cast<size_t>(size));
        return v;
    }
    // The range excludes `to`, so an empty range counts as untouched.
    bool untouched(long long from, long long to) const {
        for (long long i = from; i < to; ++i)
            if (bytes[static_cast<size_t>(i)] != kUntouched) return false;
        return true;
    }
    // Covers the extra room after the last row as well.
    bool untouched() const { return untouched(0, static_cast<long long>(bytes.size())); }

    long long stride;
    std::vector<unsigned char> bytes;
};

}  // namespace TovTest
