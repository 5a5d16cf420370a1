#pragma once
// The frame object of the Qx5 device, over the device's chunk container.

#include <functional>
#include <string>

#include "tov/core/DefaultInitAllocator.h"
#include "tov/core/Export.h"
#include "tov/core/IoImageDataDevice.h"
#include "tov/core/detail/WriterOutcome.h"
#include "tov/qx5/Qx5FileDevice.h"

namespace Tov {

// Pixel access to one frame chunk: one plane, interleaved components, rows
// padded to 4 bytes, one row per strip, no tiles. Refers to the container of
// the device that made it and must not outlive it. Programs reach it through
// IoImageDataDevice: like every frame class, its members are not exported.
class TOV_INTERNAL Qx5FileDevice::ImageData : public IoImageDataDevice {
public:
    enum Compression : int { None = 0, Lossless = 1 };

    ImageData(ChunkedDevice& container, const std::string& chunkName, long long width, long long height,
              long long bitsPerComponentUsed, long long bitsPerComponentStored, long long componentsPerPixel,
              Interpretation interpretation, DataFormat dataFormat, Compression compression, int zlibLevel);
    ~ImageData() override;

    ImageData(const ImageData&) = delete;
    ImageData& operator=(const ImageData&) = delete;

    bool open(OpenMode mode) override;
    // Recompresses and stores a modified lossless plane; a failure is thrown
    // and leaves the frame open (the destructor swallows it instead).
    void close() override;

    const void* memoryMappedPlane() const override;
    bool isTiled(long long* width, long long* height) const override;
    bool isStriped(long long* rows) const override;
    Interpretation interpretation() const override;
    DataFormat dataFormat() const override;
    long long width() const override;
    long long height() const override;
    long long bitsPerComponentUsed() const override;
    long long bitsPerComponentStored() const override;
    long long componentsPerPixel() const override;
    long long lineAlignment() const override;
    long long planes() const override;
    long long currentPlane() const override;
    void setCurrentPlane(long long plane) override;
    long long currentTileX() const override;
    long long currentTileY() const override;
    void setCurrentTile(long long x, long long y) override;
    long long currentStrip() const override;
    void setCurrentStrip(long long strip) override;
    void readCurrentPlane(void* buffer, long long stride) override;
    void readCurrentTile(void* buffer, long long stride) override;
    void readCurrentStrip(void* buffer, long long size) override;
    void writeCurrentPlane(const void* buffer, long long stride) override;
    void writeCurrentTile(const void* buffer, long long stride) override;
    void writeCurrentStrip(const void* buffer, long long size) override;
    void readCurrentPlaneRect(void* buffer, long long stride, const Rectangle& rect) override;
    void writeCurrentPlaneRect(const void* buffer, long long stride, const Rectangle& rect) override;

    Compression compression() const { return m_compression; }
    const std::string& chunkName() const { return m_chunkName; }
    // Bytes of one stored row: width x bytes per component x components,
    // rounded up to 4.
    long long rowSize() const;

    // A closed lossless frame inflates straight into `dst`; any other goes
    // the base's way. Stream faults throw as in open(). False, besides the
    // base's cases, for a frame without width or height and for a lossless
    // stream that ends before the plane is full: a whole-frame read must not
    // pass zeros off as pixels (an open frame still serves them).
    bool readPackedFrame(void* dst, size_t capacity) override;
    // The same in two steps: the closed lossless frame reads its stream, and
    // the step returned inflates it into `dst`.
    std::function<bool()> fetchPackedFrame(void* dst, size_t capacity) override;
    // Throws what a whole-frame read of the closed frame would fail with
    // where its chunk already tells: no frame chunk, a raw data area short of
    // the plane, a lossless stream too short to inflate to it.
    void checkBeforeRead() override;

private:
    bool openFrame(OpenMode mode);
    void closeFrame();
    struct RowRange;
    RowRange rowRange(const char* operation, long long stride, const Rectangle& rect) const;
    bool masks16bit(unsigned short* mask) const;
    int workerThreads(long long bytes) const;
    void checkGeometry() const;
    // open()'s roads: a lossless plane inflated into the frame's buffer (from
    // a mapping of the chunk, or through the file), a raw one in a new chunk,
    // a copy of the committed one or the chunk itself, mapped or not.
    void openLosslessPlane(OpenMode mode, bool chunkExists, bool mapAsked, long long dataOffset,
                           long long dataLength);
    // A lossless frame's plane made at its first need; a whole plane written
    // at level 0 made straight into the chunk; the chunk of the plane.
    char* planeInMemory();
    void streamWholePlane(const char* src, long long stride);
    ByteBuffer chunkOfPlane() const;
    bool inflateFromMapping(long long dataLength);
    void openRawPlane(OpenMode mode, bool chunkExists, bool mapAsked, long long dataOffset,
                      long long dataLength);
    void appendNewChunk(long long* dataOffset, long long* dataLength);
    void appendCopyOfChunk(long long* dataOffset, long long* dataLength);
    void mapRawPlane(long long dataOffset, long long dataLength);
    bool inflatesInOneCall() const;
    // Both return the bytes the stream filled; the rest of the plane is zero.
    size_t inflateInto(const char* data, size_t length, char* plane, size_t size);
    size_t inflateFromFile(long long dataOffset, long long streamSize, char* plane, size_t size);
    bool inflatesWhole(long long streamSize, size_t size) const;
    ByteBuffer readStream(long long dataStart, long long streamSize);
    // The data area of the frame's chunk (offset, and length as the map and
    // the header both allow), when the map names a chunk for the frame and
    // that chunk's header names a frame chunk, of this frame or another
    // (equal frames may share one chunk). False otherwise: a frame is never
    // read from, or written into, another chunk's data.
    bool frameChunk(long long* offset, long long* length);
    long long rowsInside(long long dataLength) const;
    void copyChunkData(long long from, long long to, long long length);
    // Runs a write through the file that answers whether all its bytes
    // arrived; one that did not, or threw, marks the frame's writes failed.
    template <class Transfer>
    bool failedWriteMarked(Transfer write);

    ChunkedDevice& m_container;
    std::string m_chunkName;
    long long m_width;
    long long m_height;
    long long m_bitsUsed;
    long long m_bitsStored;
    long long m_components;
    long long m_currentStrip = 0;
    long long m_lineAlignment;
    DataFormat m_dataFormat;
    Interpretation m_interpretation;
    Compression m_compression;
    int m_zlibLevel;
    long long m_fileOffset = -1;
    void* m_mapping = nullptr;
    char* m_plane = nullptr;
    // An open lossless frame holds its pixels in one of three ways: as the
    // plane in m_buffer (m_plane points to it; bytes no stream reached are
    // zeroed, the rest is never filled twice), as the chunk in m_stream (its
    // prefix and stream, made by a whole write straight from the caller's
    // rows), or as neither while the plane is all zeros and not made yet.
    ByteBuffer m_buffer;
    ByteBuffer m_stream;
    bool m_modified = false;
    // Rows of the plane that lie wholly inside the chunk's data area (all of
    // them for a mapped or inflated plane); rows past it are refused.
    long long m_availableRows = 0;
    // Stored row size, or -1 when the geometry overflows.
    long long m_rowSize = -1;
    // The position of a raw chunk this frame appended at open, which close
    // enters into the map unless a write through the file failed; -1 when
    // the frame writes into a chunk the map already names.
    long long m_pendingChunk = -1;
    // Whether a write of this open through the file failed.
    detail::WriterOutcome m_outcome;
};

}  // namespace Tov
