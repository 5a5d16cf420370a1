/*
 * Implements the abstract IoImageDataDevice on top of one byte buffer per plane. The constructor
 * sizes the buffers from a copied FrameShape, and sample() and the rectangle transfers all step
 * through them with the same rowSize(), so they agree on where a pixel lies. A transfer works on
 * the plane chosen beforehand with setCurrentPlane(), and the whole-plane calls forward to the
 * rectangle ones. Tiles and strips are reported as absent, and selecting or transferring one
 * throws.
 */
#pragma once
// A frame held in memory, in its own row layout, for tests and benchmarks of
// the pixel transfers. It records where its plane reads went so that tests can
// tell a direct read into the caller's buffer from one through a temporary.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tov/core/DefaultInitAllocator.h"
#include "tov/core/IoImageDataDevice.h"

namespace TovTest {

// The defaults describe a single 8-bit pixel. The buffer layout follows bitsStored, components and
// lineAlignment; bitsUsed, interpretation and dataFormat are merely reported to callers and change
// no byte here.
struct FrameShape {
    long long width = 1;
    long long height = 1;
    long long bitsUsed = 8;
    long long bitsStored = 8;
    long long components = 1;
    long long planes = 1;
    long long lineAlignment = 4;
    Tov::IoImageDataDevice::Interpretation interpretation = Tov::IoImageDataDevice::InterpretationNone;
    Tov::IoImageDataDevice::DataFormat dataFormat = Tov::IoImageDataDevice::DataFormatUnsigned;
};

class MemoryFrame : public Tov::IoImageDataDevice {
public:
    explicit MemoryFrame(const FrameShape& shape)
        : m_shape(shape), m_planes(static_cast<size_t>(shape.planes)) {
        for (auto& plane : m_planes) plane.assign(static_cast<size_t>(rowSize() * shape.height), '\0');
    }

    long long rowSize() const {
        // Five pixels of three 8-bit components take 15 bytes, which an alignment of 4 rounds up
        // to 16.
        return align(m_shape.width * bytesPerComponent(m_shape.bitsStored) * m_shape.components,
                     m_shape.lineAlignment);
    }
    // A negative index turns into a huge size_t, so at() throws for it just as for one past the
    // end.
    Tov::ByteBuffer& plane(long long p) { return m_planes.at(static_cast<size_t>(p)); }
    // Sample `component` of pixel (x, y) of plane p, as stored.
    template <class T>
    T& sample(long long p, long long x, long long y, long long component = 0) {
        // T must be as wide as a stored component, because the index counts elements of T: with
        // three components, x = 2 and component 1 is element 7 of the row. Coordinates inside the
        // plane are not checked.
        char* row = plane(p).data() + y * rowSize();
        return reinterpret_cast<T*>(row)[x * m_shape.components + component];
    }

    std::vector<const void*> readDestinations;  // where every readCurrentPlane(Rect) went

    const void* memoryMappedPlane() const override { return nullptr; }
    bool isTiled(long long*, long long*) const override { return false; }
    bool isStriped(long long*) const override { return false; }
    Interpretation interpretation() const override { return m_shape.interpretation; }
    DataFormat dataFormat() const override { return m_shape.dataFormat; }
    long long width() const override { return m_shape.width; }
    long long height() const override { return m_shape.height; }
    long long bitsPerComponentUsed() const override { return m_shape.bitsUsed; }
    long long bitsPerComponentStored() const override { return m_shape.bitsStored; }
    long long componentsPerPixel() const override { return m_shape.components; }
    long long lineAlignment() const override { return m_shape.lineAlignment; }
    long long planes() const override { return m_shape.planes; }
    long long currentPlane() const override { return m_current; }
    void setCurrentPlane(long long p) override {
        // Checked before the assignment, so a refused call leaves the earlier plane selected.
        if (p < 0 || p >= m_shape.planes) throw std::out_of_range("MemoryFrame: no such plane");
        m_current = p;
    }
    long long currentTileX() const override { return 0; }
    long long currentTileY() const override { return 0; }
    void setCurrentTile(long long, long long) override { throw std::logic_error("MemoryFrame: not tiled"); }
    long long currentStrip() const override { return 0; }
    void setCurrentStrip(long long) override { throw std::logic_error("MemoryFrame: not striped"); }

    void readCurrentPlane(void* dst, long long stride) override {
        readCurrentPlaneRect(dst, stride, Tov::Rectangle{0, 0, m_shape.width, m_shape.height});
    }
    void readCurrentPlaneRect(void* dst, long long stride, const Tov::Rectangle& rect) override {
        // Whole-plane reads are recorded here too, because they arrive through this method.
        readDestinations.push_back(dst);
        const long long pixel = bytesPerComponent(m_shape.bitsStored) * m_shape.components;
        // The stride caps the copy so that a row cannot run into the next one: three 2-byte pixels
        // with a stride of 4 copy 4 bytes, not 6. The rectangle itself must lie inside the frame.
        const long long bytes = std::min(rect.width * pixel, stride);
        const char* src = plane(m_current).data();
        for (long long y = 0; y < rect.height; ++y)
            std::memcpy(static_cast<char*>(dst) + y * stride, src + (rect.y + y) * rowSize() + rect.x * pixel,
                        static_cast<size_t>(bytes));
    }
    void writeCurrentPlane(const void* src, long long stride) override {
        writeCurrentPlaneRect(src, stride, Tov::Rectangle{0, 0, m_shape.width, m_shape.height});
    }
    void writeCurrentPlaneRect(const void* src, long long stride, const Tov::Rectangle& rect) override {
        const long long pixel = bytesPerComponent(m_shape.bitsStored) * m_shape.components;
        const long long bytes = std::min(rect.width * pixel, stride);
        char* dst = plane(m_current).data();
        // Source rows count from 0 while plane rows start at rect.y; plane bytes outside the
        // rectangle keep their values.
        for (long long y = 0; y < rect.height; ++y)
            std::memcpy(dst + (rect.y + y) * rowSize() + rect.x * pixel,
                        static_cast<const char*>(src) + y * stride, static_cast<size_t>(bytes));
    }
    void readCurrentTile(void*, long long) override { throw std::logic_error("MemoryFrame: not tiled"); }
    void readCurrentStrip(void*, long long) override { throw std::logic_error("MemoryFrame: not striped"); }
    void writeCurrentTile(const void*, long long) override {
        throw std::logic_error("MemoryFrame: not tiled");
    }
    void writeCurrentStrip(const void*, long long) override {
        throw std::logic_error("MemoryFrame: not striped");
    }

private:
    FrameShape m_shape;
    std::vector<Tov::ByteBuffer> m_planes;
    long long m_current = 0;
};

}  // namespace TovTest
