/*
 * Serves strips, tiles and plane rectangles by copying bytes out of (or into) one buffer per
 * plane. The setCurrent calls check a selection and keep it as an index, and the read calls then
 * work on whatever was selected last, starting from index 0. Strip, tile and plane reads note
 * themselves in the public vectors once their checks have passed, so a refused call leaves no
 * record. Every sample address comes from at(), which relies on its callers for the range of x, y
 * and c.
 */
#include "support/FakeFrame.h"

#include <algorithm>
#include <stdexcept>

namespace TovTest {

// m_shape must be set before the body runs, since rowSize() is computed from it. Buffers start
// zeroed and include each row's alignment padding.
FakeFrame::FakeFrame(const FakeShape& shape, OpenMode mode) : m_shape(shape) {
    for (long long p = 0; p < shape.planes; ++p)
        m_planes.emplace_back(static_cast<size_t>(rowSize() * shape.height), '\0');
    if (mode != NotOpen) open(mode);
}

void FakeFrame::fill(const Sample& value) {
    for (long long p = 0; p < m_shape.planes; ++p)
        for (long long y = 0; y < m_shape.height; ++y)
            for (long long x = 0; x < m_shape.width; ++x)
                for (long long c = 0; c < m_shape.components; ++c) {
                    const unsigned long long v = value(p, x, y, c);
                    // Copies the low element() bytes: 0x1FF stored in one byte becomes 0xFF.
                    std::memcpy(at(p, x, y, c), &v, static_cast<size_t>(element()));  // little endian
                }
}

unsigned long long FakeFrame::stored(long long p, long long x, long long y, long long c) const {
    // Zeroed first because memcpy fills only the low bytes; a negative sample is therefore not
    // sign-extended.
    unsigned long long v = 0;
    std::memcpy(&v, at(p, x, y, c), static_cast<size_t>(element()));
    return v;
}

const void* FakeFrame::memoryMappedPlane() const {
    return m_shape.storage == Storage::Mapped ? m_planes.at(static_cast<size_t>(m_plane)).data() : nullptr;
}

// Both pointers are written unconditionally for tiled storage, so they must be valid there;
// isStriped accepts null.
bool FakeFrame::isTiled(long long* tileWidth, long long* tileHeight) const {
    if (m_shape.storage != Storage::Tiled) return false;
    *tileWidth = m_shape.tileWidth;
    *tileHeight = m_shape.tileHeight;
    return true;
}

bool FakeFrame::isStriped(long long* rowsPerStrip) const {
    if (m_shape.storage != Storage::Striped) return false;
    if (rowsPerStrip) *rowsPerStrip = m_shape.rowsPerStrip;
    return true;
}

void FakeFrame::setCurrentPlane(long long plane) {
    if (plane < 0 || plane >= m_shape.planes) throw std::out_of_range("FakeFrame: no such plane");
    m_plane = plane;
    planesSelected.push_back(plane);
}

void FakeFrame::setCurrentTile(long long x, long long y) {
    checkPixel(x, y);
    // The shape may carry a zero tile size, so this guards the divisions below.
    if (m_shape.tileWidth < 1 || m_shape.tileHeight < 1) throw std::logic_error("FakeFrame: empty tiles");
    // The arguments are pixel coordinates, not tile indexes: with tiles of 4 x 3, pixel (5, 7)
    // selects tile (1, 2).
    m_tileX = x / m_shape.tileWidth;
    m_tileY = y / m_shape.tileHeight;
}

void FakeFrame::setCurrentStrip(long long row) {
    checkPixel(0, row);
    if (m_shape.rowsPerStrip < 1) throw std::logic_error("FakeFrame: strips without rows");
    m_strip = row / m_shape.rowsPerStrip;
}

void FakeFrame::readCurrentStrip(void* dst, long long stride) {
    if (stride < m_shape.width * pixelSize()) throw std::logic_error("FakeFrame: strip stride too small");
    stripsRead.push_back(m_strip);
    const long long first = m_strip * m_shape.rowsPerStrip;
    // The last strip may be short: with height 8 and 3 rows per strip, strip 2 starts at row 6 and
    // has 2 rows.
    const long long rows = std::min(m_shape.rowsPerStrip, m_shape.height - first);
    for (long long r = 0; r < rows; ++r)
        std::memcpy(static_cast<char*>(dst) + r * stride, at(m_plane, 0, first + r, 0),
                    static_cast<size_t>(m_shape.width * pixelSize()));
}

void FakeFrame::readCurrentTile(void* dst, long long stride) {
    if (stride < m_shape.tileWidth * pixelSize()) throw std::logic_error("FakeFrame: tile stride too small");
    tilesRead.emplace_back(m_tileX, m_tileY);
    for (long long r = 0; r < m_shape.tileHeight; ++r)
        for (long long i = 0; i < m_shape.tileWidth; ++i) {
            char* to = static_cast<char*>(dst) + r * stride + i * pixelSize();
            // Position in the plane, which can lie past its edge: at height 8 with tiles 3 high,
            // tile row 2 covers rows 6 to 8, and row 8 is padding.
            const long long x = m_tileX * m_shape.tileWidth + i;
            const long long y = m_tileY * m_shape.tileHeight + r;
            if (x < m_shape.width && y < m_shape.height)
                std::memcpy(to, at(m_plane, x, y, 0), static_cast<size_t>(pixelSize()));
            else
                std::memset(to, kTilePadding, static_cast<size_t>(pixelSize()));
        }
}

void FakeFrame::readCurrentPlane(void* dst, long long stride) {
    readCurrentPlaneRect(dst, stride, Tov::Rectangle{0, 0, m_shape.width, m_shape.height});
}

void FakeFrame::readCurrentPlaneRect(void* dst, long long stride, const Tov::Rectangle& rect) {
    checkPlaneAccess(rect);
    readDestinations.push_back(dst);
    // A stride shorter than the row crops it, so no row spills into the next; strip and tile reads
    // throw instead.
    const long long bytes = std::min(rect.width * pixelSize(), stride);
    for (long long y = 0; y < rect.height; ++y)
        std::memcpy(static_cast<char*>(dst) + y * stride, at(m_plane, rect.x, rect.y + y, 0),
                    static_cast<size_t>(bytes));
}

void FakeFrame::writeCurrentPlane(const void* src, long long stride) {
    writeCurrentPlaneRect(src, stride, Tov::Rectangle{0, 0, m_shape.width, m_shape.height});
}

void FakeFrame::writeCurrentPlaneRect(const void* src, long long stride, const Tov::Rectangle& rect) {
    checkPlaneAccess(rect);
    // Never more than the rectangle's own pixels, so the alignment padding of the stored rows is
    // left as it was.
    const long long bytes = std::min(rect.width * pixelSize(), stride);
    for (long long y = 0; y < rect.height; ++y)
        std::memcpy(at(m_plane, rect.x, rect.y + y, 0), static_cast<const char*>(src) + y * stride,
                    static_cast<size_t>(bytes));
}

void FakeFrame::unused() {
    throw std::logic_error("FakeFrame: not offered");
}

void FakeFrame::checkPixel(long long x, long long y) const {
    if (x < 0 || y < 0 || x >= m_shape.width || y >= m_shape.height)
        throw std::out_of_range("FakeFrame: selection outside the plane");
}

// Subtracting the size from the plane's, rather than adding it to the origin, avoids overflow for
// huge origins. An empty rectangle on the far edge passes: x 8, width 0 in a plane 8 wide.
void FakeFrame::checkPlaneAccess(const Tov::Rectangle& rect) const {
    if (m_shape.storage == Storage::None) unused();
    if (rect.x < 0 || rect.y < 0 || rect.width < 0 || rect.height < 0 ||
        rect.x > m_shape.width - rect.width || rect.y > m_shape.height - rect.height)
        throw std::out_of_range("FakeFrame: rectangle outside the plane");
}

// Rows are rowSize() bytes apart and components interleaved: with 3 components, component 1 of
// pixel 2 is element 2 * 3 + 1 = 7 of its row.
const char* FakeFrame::at(long long p, long long x, long long y, long long c) const {
    return m_planes.at(static_cast<size_t>(p)).data() + y * rowSize() +
           (x * m_shape.components + c) * element();
}

}  // namespace TovTest
