#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tov/core/Exception.h"
#include "tov/core/ParallelFor.h"
#include "tov/core/detail/FrameGeometry.h"
#include "tov/core/detail/FrameModeCheck.h"
#include "tov/core/detail/PixelCopy.h"
#include "tov/core/detail/ThreadOwned.h"
#include "tov/qx5/Qx5FileDevice.h"
#include "tov/qx5/detail/Qx5FileDeviceImpl.h"
#include "tov/qx5/detail/Qx5ImageData.h"
#include "tov/qx5/detail/Qx5PlaneRect.h"

namespace Tov {

namespace {

constexpr long long prefixSize = 8;
constexpr size_t inflateStep = 65536;
// Bytes one worker thread must have to copy before another thread pays for
// its start and join: row copies are bound by memory bandwidth, and on a
// busy machine extra threads for a frame of a few MiB cost more than they
// win (bench/qx5_frames.cpp).
constexpr long long bytesPerWorker = 8LL << 20;
// Deflate cannot expand a byte of its stream to more than 1032 bytes: a
// plane larger than that bound is a claim the chunk cannot back.
constexpr long long deflateMaxRatio = 1032;
// Raw rows read or written through the file in one call, at most.
constexpr long long bulkTransferBytes = 8LL << 20;
// Rows read through the file to be masked come in pieces that stay in the
// core's cache until the mask has passed over them, so the frame goes
// through memory once; larger pieces would leave the cache, smaller ones
// pay more in calls into the kernel than they save.
constexpr long long maskedTransferBytes = 1LL << 20;

const std::string className = "Qx5FileDevice::ImageData::";

// Every fault of a lossless stream, and of the chunk that should hold it.
[[noreturn]] void throwInflateFailed() {
    throw std::runtime_error("QX5 ImageData: zlib uncompress failed");
}

// zlib's want of memory is a failed allocation, whichever of its calls met it.
void throwIfOutOfMemory(int zlibResult) {
    if (zlibResult == Z_MEM_ERROR) throw std::bad_alloc();
}

// A frame stored losslessly without compression is one zlib stream of
// stored blocks. It is made here byte for byte as zlib's compress2 makes it
// at level 0 (the header, blocks of at most 65535 bytes, the last one
// flagged, the checksum), with libdeflate's checksum, which runs several
// times faster than zlib's: zlib's pass over the plane cost a large frame's
// write a fifth of its time.
constexpr size_t storedBlockMax = 65535;

size_t storedStreamSize(size_t size) {
    const size_t blocks = std::max<size_t>(1, (size + storedBlockMax - 1) / storedBlockMax);
    return 2 + 5 * blocks + size + 4;
}

// The bytes of a plane in the order its stream holds them: `rows` rows of
// `rowBytes` bytes, `stride` bytes apart (the caller's rows, or the frame's
// own plane as one row).
struct PlaneRows {
    const char* data;
    size_t rowBytes;
    size_t stride;
    size_t rows;
    size_t size() const { return rowBytes * rows; }
};

// Copies `n` bytes of 16-bit samples masked; `odd` when the first byte is
// a sample's high one (a stored block may end inside a sample).
void copyMaskedPiece(char* dst, const char* src, size_t n, bool odd, unsigned short mask) {
    if (n == 0) return;
    if (odd) {
        *dst++ = static_cast<char>(*src++ & (mask >> 8));
        --n;
    }
    detail::copyMasked16(dst, src, n, mask);
    if (n % 2 != 0) dst[n - 1] = static_cast<char>(src[n - 1] & (mask & 0xFF));
}

// Writes the stream of the plane to `out`, which holds
// storedStreamSize(plane.size()) bytes: each block's bytes are gathered from
// the rows (masked when asked) and summed while they are still in the cache,
// so the plane is read once. beforeBlock() runs before each block.
template <class BeforeBlock>
void writeStoredStream(const PlaneRows& plane, bool mask16, unsigned short mask, BeforeBlock beforeBlock,
                       char* out) {
    *out++ = 0x78;  // deflate, a 32 KiB window
    *out++ = 0x01;  // the fastest level, no dictionary; the header is a multiple of 31
    std::uint32_t adler = 1;
    size_t left = plane.size();
    size_t row = 0;
    size_t inRow = 0;
    do {
        beforeBlock();
        const size_t n = std::min(left, storedBlockMax);
        left -= n;
        *out++ = left == 0 ? 1 : 0;
        const unsigned char lengths[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                          static_cast<unsigned char>(~n),
                                          static_cast<unsigned char>(~n >> 8)};
        std::memcpy(out, lengths, 4);
        out += 4;
        for (size_t done = 0; done < n;) {
            const size_t piece = std::min(n - done, plane.rowBytes - inRow);
            const char* const src = plane.data + row * plane.stride + inRow;
            if (mask16)
                copyMaskedPiece(out + done, src, piece, inRow % 2 != 0, mask);
            else
                std::memcpy(out + done, src, piece);
            done += piece;
            inRow += piece;
            if (inRow == plane.rowBytes) {
                ++row;
                inRow = 0;
            }
        }
        if (n > 0) adler = libdeflate_adler32(adler, out, n);
        out += n;
    } while (left > 0);
    const unsigned char checksum[4] = {
        static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
        static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
    std::memcpy(out, checksum, 4);
}

// A chunk of `streamSize` bytes cannot inflate to a plane beyond deflate's
// ratio: refused before the plane is allocated on the file's word.
void refuseStreamTooShortFor(long long planeSize, long long streamSize) {
    if ((planeSize - static_cast<long long>(inflateStep)) / deflateMaxRatio >
        std::max<long long>(streamSize - prefixSize, 0))
        throwInflateFailed();
}

std::string where(const char* operation, const char* what) {
    return className + operation + ": " + what;
}

// The frame's kept texts of its mode check, "readible" included.
constexpr detail::FrameModeTexts modeTexts{"Qx5FileDevice::ImageData", "not readible", "not writable"};

void requireMode(const IoImageDataDevice& frame, IoImageDataDevice::OpenMode bit, const char* operation) {
    detail::requireFrameMode(frame, bit, modeTexts, operation);
}

void copyRow(char* dst, const char* src, size_t bytes, bool mask, unsigned short maskValue) {
    if (mask)
        detail::copyMasked16(dst, src, bytes, maskValue);
    else
        std::memcpy(dst, src, bytes);
}

class InflateStream {
public:
    InflateStream() {
        const int result = inflateInit(&m_stream);
        throwIfOutOfMemory(result);
        if (result != Z_OK) throwInflateFailed();
    }
    ~InflateStream() { inflateEnd(&m_stream); }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;
    z_stream& operator*() { return m_stream; }

private:
    z_stream m_stream{};
};

// What a thread keeps between its frame reads: the inflate buffers handed
// back by closed frames (reading frame after frame would otherwise allocate
// and release a whole plane each time, and the allocator gives fresh pages
// back to the system and faults them in again), the streams (read whole
// before one call of libdeflate, or made by a frame's close before they are
// stored), the pieces of a stream read in steps, and the thread's
// decompressor.
struct ThreadSpares {
    ByteBuffer plane;
    ByteBuffer stream;
    std::vector<char> steps;
    std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> decompressor{
        nullptr, &libdeflate_free_decompressor};
};
// Planes larger than this are not kept.
constexpr size_t spareBufferLimit = 64u << 20;
using SpareBuffer = ByteBuffer ThreadSpares::*;

using Spares = detail::ThreadOwned<ThreadSpares>;

ThreadSpares& threadSpares() {
    return Spares::get();
}

ByteBuffer takeBuffer(size_t size, SpareBuffer which = &ThreadSpares::plane) {
    ByteBuffer& spare = threadSpares().*which;
    ByteBuffer buffer;
    if (spare.capacity() >= size) buffer.swap(spare);
    buffer.resize(size);
    return buffer;
}

// Never allocates: a thread that has no spares (the buffer was taken in
// another) lets the buffer go.
void giveBack(ByteBuffer& buffer, SpareBuffer which = &ThreadSpares::plane) noexcept {
    if (ThreadSpares* const spares = Spares::ifMade(); spares != nullptr) {
        ByteBuffer& spare = spares->*which;
        if (buffer.capacity() <= spareBufferLimit && buffer.capacity() > spare.capacity()) buffer.swap(spare);
    }
    buffer.clear();
    ByteBuffer().swap(buffer);
}

// A stream goes back to its thread's spare after its inflate or its store.
struct GiveBackStream {
    ByteBuffer& stream;
    ~GiveBackStream() { giveBack(stream, &ThreadSpares::stream); }
};

// Inflates one zlib stream into the `size` bytes at `plane`, taking input from next(&bytes)
// (at most inflateStep bytes a call, nullptr when there is no more) and
// output in steps of at most inflateStep. A stream that ends early leaves
// the rest of the plane zero; the bytes it filled are returned.
template <class Next>
size_t inflatePlane(const IoImageDataDevice& frame, char* plane, size_t size, Next next) {
    InflateStream stream;
    z_stream& zs = *stream;
    char scratch = 0;
    char* out = size == 0 ? &scratch : plane;
    size_t outLeft = size == 0 ? 1 : size;
    zs.avail_in = 0;
    zs.avail_out = 0;
    for (;;) {
        frame.checkAbort();
        if (zs.avail_out == 0) {
            const size_t n = std::min(outLeft, inflateStep);
            zs.next_out = reinterpret_cast<Bytef*>(out);
            zs.avail_out = static_cast<uInt>(n);
            out += n;
            outLeft -= n;
        }
        if (zs.avail_in == 0) {
            size_t n = 0;
            const char* in = next(&n);
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in == nullptr ? &scratch : in));
            zs.avail_in = static_cast<uInt>(in == nullptr ? 0 : n);
        }
        const int result = inflate(&zs, Z_NO_FLUSH);
        if (result == Z_OK) continue;
        if (result == Z_STREAM_END) {
            const size_t filled = size == 0 ? 0 : static_cast<size_t>(zs.total_out);
            if (size != 0) std::memset(plane + filled, 0, size - filled);
            return filled;
        }
        throwIfOutOfMemory(result);
        throwInflateFailed();
    }
}

// Steps over a stream held in memory, for inflatePlane.
auto stepsOver(const char* data, size_t length) {
    return [data, length](size_t* n) mutable -> const char* {
        *n = std::min(length, inflateStep);
        const char* in = data;
        data += *n;
        length -= *n;
        return in;
    };
}

// The thread's decompressor; null when it cannot be allocated, and tried again at the next need.
libdeflate_decompressor* decompressor() {
    auto& d = threadSpares().decompressor;
    if (!d) d.reset(libdeflate_alloc_decompressor());
    return d.get();
}

// The whole stream inflated by libdeflate in one call, about twice as fast
// as zlib's steps. True when it held at most `size` bytes, the rest of the
// plane then zeroed as the stepped road leaves it and the bytes filled in
// *filled; false for whatever libdeflate refuses (a damaged stream, one cut
// short or longer than the plane), which the stepped road then decides with
// its own results and texts.
bool inflateInOneCall(const char* data, size_t length, char* plane, size_t size, size_t* filled) {
    libdeflate_decompressor* d = size == 0 ? nullptr : decompressor();
    size_t produced = 0;
    if (d == nullptr ||
        libdeflate_zlib_decompress(d, data, length, plane, size, &produced) != LIBDEFLATE_SUCCESS)
        return false;
    std::memset(plane + produced, 0, size - produced);
    *filled = produced;
    return true;
}

// A mapping of a chunk's data (from mapChunkData, or a mapping of the byte
// device the container gives back the same way), given back when it goes
// unless released. Given back early by unmap(), whose failure is thrown;
// the destructor, which may run while a failure unwinds, swallows one (a
// fault of the device in its own bookkeeping: nothing here can mend it).
class ChunkMapping {
public:
    explicit ChunkMapping(Qx5FileDevice::ChunkedDevice& container, void* address = nullptr)
        : m_container(container), m_address(address) {}
    ~ChunkMapping() {
        try {
            unmap();
        } catch (...) {
        }
    }
    ChunkMapping(const ChunkMapping&) = delete;
    ChunkMapping& operator=(const ChunkMapping&) = delete;

    explicit operator bool() const { return m_address != nullptr; }
    const char* data() const { return static_cast<const char*>(m_address); }
    void reset(void* address) {
        unmap();
        m_address = address;
    }
    void unmap() {
        if (m_address != nullptr) m_container.unmapChunkData(std::exchange(m_address, nullptr));
    }
    void* release() { return std::exchange(m_address, nullptr); }

private:
    Qx5FileDevice::ChunkedDevice& m_container;
    void* m_address;
};

}  // namespace

bool Qx5Chunks::isFrameChunkName(const std::string& name) {
    const size_t prefix = std::strlen(framePrefix);
    if (name.size() < prefix + 2 || name.compare(0, prefix, framePrefix) != 0 || name.back() != '!')
        return false;
    const size_t digits = name.size() - prefix - 1;
    if (digits > 10 || (digits > 1 && name[prefix] == '0')) return false;
    long long value = 0;
    for (size_t k = prefix; k < prefix + digits; ++k) {
        if (name[k] < '0' || name[k] > '9') return false;
        value = value * 10 + (name[k] - '0');
    }
    return value <= maxSequenceIndex;
}

struct Qx5FileDevice::ImageData::RowRange {
    long long first = 0;
    long long last = 0;  // exclusive
    long long startByte = 0;
    size_t bytes = 0;  // per row

    long long total() const { return static_cast<long long>(bytes) * (last - first); }

    // copy(r) for every row of a plane in memory, over worker threads, with
    // an abort check before each row.
    template <class Copy>
    void overPlane(const IoImageDataDevice& frame, int threads, Copy copy) const {
        ParallelFor(
            first, last,
            [&](long long begin, long long end) {
                for (long long r = begin; r < end; ++r) {
                    frame.checkAbort();
                    copy(r);
                }
            },
            threads);
    }

    // move(r, rows, bytes) for the rows inside the chunk's data area, in the
    // calling thread: rows that follow one another both in the file and in
    // the caller's buffer go in one call. False when a move came up short or
    // rows lie past the data area (the rows before are done).
    template <class Move>
    bool throughFile(const IoImageDataDevice& frame, long long rowBytes, long long stride,
                     long long availableRows, long long pieceBytes, Move move) const {
        const long long inside = std::min(last, availableRows);
        const bool contiguous =
            startByte == 0 && stride == rowBytes && static_cast<long long>(bytes) == rowBytes;
        for (long long r = first; r < inside;) {
            frame.checkAbort();
            const long long rows =
                contiguous ? std::min(inside - r, std::max(1LL, pieceBytes / rowBytes)) : 1;
            if (!move(r, rows, contiguous ? static_cast<size_t>(rows * rowBytes) : bytes)) return false;
            r += rows;
        }
        return inside >= last;
    }
};

Qx5FileDevice::ImageData::ImageData(ChunkedDevice& container, const std::string& chunkName, long long width,
                                    long long height, long long bitsPerComponentUsed,
                                    long long bitsPerComponentStored, long long componentsPerPixel,
                                    Interpretation interpretation, DataFormat dataFormat,
                                    Compression compression, int zlibLevel)
    : m_container(container),
      m_chunkName(chunkName),
      m_width(width),
      m_height(height),
      m_bitsUsed(bitsPerComponentUsed),
      m_bitsStored(bitsPerComponentStored),
      m_components(componentsPerPixel),
      m_lineAlignment(detail::kStoredRowAlignment),
      m_dataFormat(dataFormat),
      m_interpretation(interpretation),
      m_compression(compression),
      m_zlibLevel(zlibLevel) {
    // Geometry comes from the file: a size that overflows is remembered as
    // -1 and refused by open, before it sizes anything.
    std::uint64_t row = 0;
    long long plane = 0;
    if (width >= 0 && height >= 0 && componentsPerPixel >= 0 &&
        detail::rowBytes(static_cast<std::uint64_t>(width),
                         static_cast<std::uint64_t>(bytesPerComponent(bitsPerComponentStored)),
                         static_cast<std::uint64_t>(componentsPerPixel),
                         static_cast<std::uint64_t>(m_lineAlignment), &row) &&
        row <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max()) &&
        !__builtin_mul_overflow(static_cast<long long>(row), height, &plane) &&
        plane <= std::numeric_limits<std::ptrdiff_t>::max() - prefixSize)
        m_rowSize = static_cast<long long>(row);
    setPropertyInt(PropertyThreadCount, -1);
}

Qx5FileDevice::ImageData::~ImageData() {
    if (openMode() == NotOpen) return;
    try {
        close();
    } catch (...) {
        // Nothing can be reported from here; writers close explicitly.
    }
}

long long Qx5FileDevice::ImageData::rowSize() const {
    return m_rowSize < 0 ? 0 : m_rowSize;
}

void Qx5FileDevice::ImageData::checkGeometry() const {
    if (m_rowSize < 0) throw std::runtime_error(where("open", "invalid frame geometry"));
}

long long Qx5FileDevice::ImageData::rowsInside(long long dataLength) const {
    if (dataLength < prefixSize) return 0;
    if (m_rowSize == 0) return m_height;
    return std::min(m_height, (dataLength - prefixSize) / m_rowSize);
}

bool Qx5FileDevice::ImageData::masks16bit(unsigned short* mask) const {
    return bytesPerComponent(m_bitsStored) == 2 && shouldFix16bitDataOverflow(mask);
}

int Qx5FileDevice::ImageData::workerThreads(long long bytes) const {
    const int requested = propertyInt(PropertyThreadCount);
    if (requested == 0 || requested == 1) return requested;
    const long long useful = bytes / bytesPerWorker;
    if (useful < 2) return 1;
    const long long available =
        requested < 0 ? static_cast<long long>(std::thread::hardware_concurrency()) : requested;
    if (available <= 0) return requested;
    return static_cast<int>(std::min(available, useful));
}

template <class Transfer>
bool Qx5FileDevice::ImageData::failedWriteMarked(Transfer write) {
    const bool complete = m_outcome.run(write);
    if (!complete) m_outcome.fail();
    return complete;
}

bool Qx5FileDevice::ImageData::frameChunk(long long* offset, long long* length) {
    std::string carried;
    return m_container.chunkDataArea(m_chunkName, offset, length, &carried) &&
           Qx5Chunks::isFrameChunkName(carried);
}

// Copies `length` bytes of the file from `from` to `to` through the
// container, a piece at a time; one that does not arrive marks the
// container's writes failed and throws.
void Qx5FileDevice::ImageData::copyChunkData(long long from, long long to, long long length) {
    constexpr long long piece = 1 << 20;
    ByteBuffer bytes(static_cast<size_t>(std::min(length, piece)));
    for (long long done = 0; done < length;) {
        const size_t n = static_cast<size_t>(std::min(length - done, piece));
        if (m_container.readChunkData(from + done, bytes.data(), n) != n)
            throw std::runtime_error(where("open", "could not read all data"));
        if (m_container.writeChunkData(to + done, bytes.data(), n) != n)
            throw std::runtime_error(where("open", "could not write chunk"));
        done += static_cast<long long>(n);
    }
}

// A frame opened for writing is one of the device's writes: its open (a read
// of the old plane inside it too) and its close that fail mark the open of
// the file failed, whose close then stores no map.
bool Qx5FileDevice::ImageData::open(OpenMode mode) {
    if ((mode & Write) == 0) return openFrame(mode);
    return ChunkedDeviceOutcome::of(m_container).run([&] { return openFrame(mode); });
}

void Qx5FileDevice::ImageData::close() {
    if ((openMode() & Write) == 0) return closeFrame();
    ChunkedDeviceOutcome::of(m_container).run([&] { closeFrame(); });
}

bool Qx5FileDevice::ImageData::openFrame(OpenMode mode) {
    if (openMode() != NotOpen) throw std::logic_error(where("open", "already open"));
    if ((mode & Write) != 0 && !m_container.isWritable())
        throw std::logic_error(where("open", "write access denied"));
    if ((mode & Read) != 0 && !m_container.isReadible())
        throw std::logic_error(where("open", "read access denied"));
    // A map entry that leads to no frame chunk is no frame: reading fails as
    // for a missing chunk, writing makes the frame a chunk of its own.
    long long dataOffset = -1;
    long long dataLength = -1;
    const bool chunkExists = (mode & (Read | Write)) != 0 && frameChunk(&dataOffset, &dataLength);
    if ((mode & Read) != 0 && (mode & Write) == 0 && !chunkExists) return false;
    checkGeometry();

    m_modified = false;
    m_plane = nullptr;
    m_fileOffset = -1;
    m_availableRows = 0;
    m_pendingChunk = -1;
    m_outcome.reset();
    const bool mapAsked = (mode & Map) != 0 && (mode & NoMap) == 0;
    if (m_compression == Lossless)
        openLosslessPlane(mode, chunkExists, mapAsked, dataOffset, dataLength);
    else
        openRawPlane(mode, chunkExists, mapAsked, dataOffset, dataLength);

    unsigned recorded = static_cast<unsigned>(mode) & ~static_cast<unsigned>(PlaneMapped);
    if (m_mapping != nullptr) recorded |= PlaneMapped;
    return IoImageDataDevice::open(static_cast<OpenMode>(recorded));
}

// A frame opened for reading has its plane in its own buffer: inflated from
// the chunk (through a mapping of it when asked and possible, else through
// the file), or zeros for a chunk that does not exist yet. A frame opened
// only for writing makes its plane at the first transfer that needs one: a
// whole plane written at once needs none.
void Qx5FileDevice::ImageData::openLosslessPlane(OpenMode mode, bool chunkExists, bool mapAsked,
                                                 long long dataOffset, long long dataLength) {
    m_availableRows = m_height;
    if ((mode & Read) == 0) return;
    const long long planeSize = m_rowSize * m_height;
    if (!chunkExists) {
        planeInMemory();
        return;
    }
    refuseStreamTooShortFor(planeSize, dataLength);
    m_buffer = takeBuffer(static_cast<size_t>(planeSize));
    try {
        if (!(mapAsked && inflateFromMapping(dataLength)))
            inflateFromFile(dataOffset, dataLength, m_buffer.data(), m_buffer.size());
    } catch (...) {
        giveBack(m_buffer);
        throw;
    }
    m_plane = m_buffer.empty() ? nullptr : m_buffer.data();
}

// The plane of a lossless frame, made at its first need from what the frame
// holds: the stream a whole write made, else zeros. Any other frame's plane
// in memory as open() left it; nullptr for none and for an empty plane.
char* Qx5FileDevice::ImageData::planeInMemory() {
    if (m_plane != nullptr || m_compression != Lossless) return m_plane;
    const auto size = static_cast<size_t>(m_rowSize * m_height);
    if (size == 0) return nullptr;
    ByteBuffer plane = takeBuffer(size);
    try {
        if (!m_stream.empty())
            inflateInto(m_stream.data() + prefixSize, m_stream.size() - prefixSize, plane.data(), size);
        else
            std::fill(plane.begin(), plane.end(), '\0');
    } catch (...) {
        giveBack(plane);
        throw;
    }
    // The plane changes from now on: close makes the stream anew.
    giveBack(m_stream, &ThreadSpares::stream);
    m_buffer.swap(plane);
    m_plane = m_buffer.data();
    return m_plane;
}

// A whole plane written to a lossless frame stored without compression
// becomes its chunk at once, straight from the caller's rows: the frame fills
// no plane of its own, and close stores the chunk as it is. An abort leaves
// the frame as it was.
void Qx5FileDevice::ImageData::streamWholePlane(const char* src, long long stride) {
    const auto rowBytes = static_cast<size_t>(m_rowSize);
    const auto rows = static_cast<size_t>(m_height);
    // Rows that follow one another are one piece.
    const PlaneRows plane = static_cast<size_t>(stride) == rowBytes
                                ? PlaneRows{src, rowBytes * rows, rowBytes * rows, 1}
                                : PlaneRows{src, rowBytes, static_cast<size_t>(stride), rows};
    unsigned short mask = 0;
    const bool mask16 = masks16bit(&mask);
    ByteBuffer chunk =
        takeBuffer(static_cast<size_t>(prefixSize) + storedStreamSize(plane.size()), &ThreadSpares::stream);
    const GiveBackStream release{chunk};
    std::memset(chunk.data(), 0, static_cast<size_t>(prefixSize));
    writeStoredStream(
        plane, mask16, mask, [this] { checkAbort(); }, chunk.data() + prefixSize);
    chunk.swap(m_stream);  // a stream made before goes back with `release`
    giveBack(m_buffer);
    m_plane = nullptr;
    m_modified = true;
}

// The chunk of the frame's plane: its prefix and its stream.
ByteBuffer Qx5FileDevice::ImageData::chunkOfPlane() const {
    uLongf compressedSize = m_zlibLevel == 0 ? storedStreamSize(m_buffer.size())
                                             : compressBound(static_cast<uLong>(m_buffer.size()));
    ByteBuffer chunk = takeBuffer(static_cast<size_t>(prefixSize) + compressedSize, &ThreadSpares::stream);
    if (m_zlibLevel == 0) {
        writeStoredStream(
            PlaneRows{m_buffer.data(), m_buffer.size(), m_buffer.size(), 1}, false, 0, [] {},
            chunk.data() + prefixSize);
    } else {
        const int result = compress2(reinterpret_cast<Bytef*>(chunk.data() + prefixSize), &compressedSize,
                                     reinterpret_cast<const Bytef*>(m_buffer.data()),
                                     static_cast<uLong>(m_buffer.size()), m_zlibLevel);
        if (result != Z_OK) {
            giveBack(chunk, &ThreadSpares::stream);
            throwIfOutOfMemory(result);
            throw std::runtime_error("zlib compress2 failed");
        }
        chunk.resize(static_cast<size_t>(prefixSize) + compressedSize);
    }
    std::memset(chunk.data(), 0, static_cast<size_t>(prefixSize));
    return chunk;
}

// False when the chunk's data cannot be mapped.
bool Qx5FileDevice::ImageData::inflateFromMapping(long long dataLength) {
    size_t length = 0;
    ChunkMapping mapping(m_container, m_container.mapChunkData(m_chunkName, &length));
    if (!mapping) return false;
    length = std::min(length, static_cast<size_t>(dataLength));
    if (length < static_cast<size_t>(prefixSize)) throwInflateFailed();
    inflateInto(mapping.data() + prefixSize, length - prefixSize, m_buffer.data(), m_buffer.size());
    mapping.unmap();
    return true;
}

// A raw plane is written into a chunk of its own when the frame has none
// yet or the file's map names the one it has, else into that chunk; it is
// read and written through a mapping when asked and the data area holds the
// plane whole, else through the file.
void Qx5FileDevice::ImageData::openRawPlane(OpenMode mode, bool chunkExists, bool mapAsked,
                                            long long dataOffset, long long dataLength) {
    bool mapWanted = false;
    if ((mode & Write) != 0) {
        if (!chunkExists)
            appendNewChunk(&dataOffset, &dataLength);
        else if (m_container.isCommitted(dataOffset))
            appendCopyOfChunk(&dataOffset, &dataLength);
        mapWanted = mapAsked;
    } else {
        mapWanted = (mode & (Read | Map | NoMap)) == (Read | Map);
    }
    if (mapWanted) mapRawPlane(dataOffset, dataLength);
    if (m_mapping != nullptr) {
        m_plane = static_cast<char*>(m_mapping) + prefixSize;
        m_availableRows = m_height;
    } else {
        m_fileOffset = dataOffset + prefixSize;
        m_availableRows = rowsInside(dataLength);
    }
}

// The map names the new chunk only when the frame closes with every write
// done: a frame whose bytes did not all arrive is no frame, rather than one
// of zeros.
void Qx5FileDevice::ImageData::appendNewChunk(long long* dataOffset, long long* dataLength) {
    const size_t wanted = static_cast<size_t>(m_rowSize * m_height + prefixSize);
    m_pendingChunk = m_container.appendChunk(m_chunkName, nullptr, wanted, dataOffset);
    *dataLength = static_cast<long long>(wanted);
}

// The frame as the file's map names it stays as it is until the next map
// names the new one: a crash in between finds the old frame whole. The new
// chunk starts as its copy, so that rows this open does not write keep their
// pixels.
void Qx5FileDevice::ImageData::appendCopyOfChunk(long long* dataOffset, long long* dataLength) {
    const size_t wanted = static_cast<size_t>(m_rowSize * m_height + prefixSize);
    long long copyOffset = 0;
    const long long position = m_container.appendChunk(m_chunkName, nullptr, wanted, &copyOffset);
    copyChunkData(*dataOffset, copyOffset, std::min<long long>(*dataLength, static_cast<long long>(wanted)));
    m_pendingChunk = position;
    *dataOffset = copyOffset;
    *dataLength = static_cast<long long>(wanted);
}

// A short data area is served through the file, whose reads are bounded row
// by row; a mapped plane is always whole. A chunk appended at this open is
// mapped where it was appended (the map does not name it yet), and is not
// entered into the map when its mapping fails.
void Qx5FileDevice::ImageData::mapRawPlane(long long dataOffset, long long dataLength) {
    size_t length = 0;
    ChunkMapping mapping(m_container);
    try {
        if (m_pendingChunk >= 0) {
            length = static_cast<size_t>(dataLength);
            mapping.reset(m_container.device()->map(dataOffset, length));
        } else {
            mapping.reset(m_container.mapChunkData(m_chunkName, &length));
        }
    } catch (...) {
        m_pendingChunk = -1;
        throw;
    }
    if (mapping && std::min(length, static_cast<size_t>(dataLength)) >=
                       static_cast<size_t>(m_rowSize * m_height + prefixSize))
        m_mapping = mapping.release();
}

// A frame with an abort flag takes zlib's steps, which look at the flag
// every 64 KiB; one call of libdeflate cannot be stopped.
bool Qx5FileDevice::ImageData::inflatesInOneCall() const {
    return abortFlag() == nullptr;
}

size_t Qx5FileDevice::ImageData::inflateInto(const char* data, size_t length, char* plane, size_t size) {
    size_t filled = 0;
    if (inflatesInOneCall() && inflateInOneCall(data, length, plane, size, &filled)) return filled;
    return inflatePlane(*this, plane, size, stepsOver(data, length));
}

// A stream no longer than deflate makes of the plane is read whole, in one
// call, for one call of libdeflate. (Only a stream with bytes after its end
// is longer; it is read in steps.)
bool Qx5FileDevice::ImageData::inflatesWhole(long long streamSize, size_t size) const {
    return inflatesInOneCall() &&
           streamSize - prefixSize <= static_cast<long long>(compressBound(static_cast<uLong>(size)));
}

// The stream of a data area of `streamSize` (at least the prefix) bytes, in
// the calling thread's spare stream buffer.
ByteBuffer Qx5FileDevice::ImageData::readStream(long long dataStart, long long streamSize) {
    ByteBuffer stream = takeBuffer(static_cast<size_t>(streamSize - prefixSize), &ThreadSpares::stream);
    if (m_container.readChunkData(dataStart + prefixSize, stream.data(), stream.size()) != stream.size()) {
        giveBack(stream, &ThreadSpares::stream);
        throw std::runtime_error("could not read all chunk data");
    }
    return stream;
}

// `streamSize` is the chunk's data area as frameChunk bounds it: inside the
// file and inside the chunk.
size_t Qx5FileDevice::ImageData::inflateFromFile(long long dataStart, long long streamSize, char* plane,
                                                 size_t size) {
    if (streamSize < prefixSize) throwInflateFailed();
    if (inflatesWhole(streamSize, size)) {
        ByteBuffer stream = readStream(dataStart, streamSize);
        const GiveBackStream release{stream};
        return inflateInto(stream.data(), stream.size(), plane, size);
    }
    // Otherwise read in larger pieces than inflate takes them: fewer calls
    // into the file, and the piece still stays in cache.
    constexpr size_t readStep = 4 * inflateStep;
    std::vector<char>& input = threadSpares().steps;
    if (input.size() < readStep) input.resize(readStep);
    long long position = dataStart + prefixSize;
    long long left = streamSize - prefixSize;
    size_t held = 0;
    size_t used = 0;
    return inflatePlane(*this, plane, size, [&](size_t* n) -> const char* {
        if (used == held) {
            const size_t wanted = static_cast<size_t>(std::min<long long>(left, readStep));
            if (wanted == 0) return nullptr;
            if (m_container.readChunkData(position, input.data(), wanted) != wanted)
                throw std::runtime_error("could not read all chunk data");
            position += static_cast<long long>(wanted);
            left -= static_cast<long long>(wanted);
            held = wanted;
            used = 0;
        }
        *n = std::min(held - used, inflateStep);
        const char* in = input.data() + used;
        used += *n;
        return in;
    });
}

// A lossless plane laid out as the packed frame (one plane, rows of 4-byte
// multiples: always) is inflated straight into the caller's buffer, without
// the frame's own plane buffer and a copy out of it.
bool Qx5FileDevice::ImageData::readPackedFrame(void* dst, size_t capacity) {
    return fetchPackedFrame(dst, capacity)();
}

// The stream is read now and inflated by the step returned; a stream that
// is inflated as it is read (in zlib's steps) is done now too.
std::function<bool()> Qx5FileDevice::ImageData::fetchPackedFrame(void* dst, size_t capacity) {
    const auto answer = [](bool read) { return [read] { return read; }; };
    // Attributes that give no usable width or height describe no frame.
    if (m_width <= 0 || m_height <= 0) return answer(false);
    if (openMode() != NotOpen || m_compression != Lossless || m_rowSize < 0 || dst == nullptr ||
        !m_container.isReadible())
        return answer(IoImageDataDevice::readPackedFrame(dst, capacity));
    // One plane with rows of 4-byte multiples: the packed layout is the stored one.
    const auto planeSize = static_cast<size_t>(m_rowSize * m_height);
    if (capacity < planeSize) return answer(false);
    long long dataStart = 0;
    long long streamSize = 0;
    if (!frameChunk(&dataStart, &streamSize)) return answer(false);
    // The same bound and the same stream reader as open(): only the target differs.
    refuseStreamTooShortFor(static_cast<long long>(planeSize), streamSize);
    char* const plane = static_cast<char*>(dst);
    // The plane holds pixels only when the stream filled it.
    const auto masked = [this, plane, planeSize](size_t filled) {
        if (filled < planeSize) return false;
        unsigned short mask = 0;
        if (masks16bit(&mask)) detail::copyMasked16(plane, plane, planeSize, mask);
        return true;
    };
    if (streamSize < prefixSize || !inflatesWhole(streamSize, planeSize))
        return answer(masked(inflateFromFile(dataStart, streamSize, plane, planeSize)));
    return [this, masked, plane, planeSize, stream = readStream(dataStart, streamSize)]() mutable {
        const GiveBackStream release{stream};
        return masked(inflateInto(stream.data(), stream.size(), plane, planeSize));
    };
}

// The claim of the attributes is weighed against the chunk before the
// caller allocates the plane: a small file claiming a huge frame costs
// nothing, and fails the same way on every machine.
void Qx5FileDevice::ImageData::checkBeforeRead() {
    if (m_width <= 0 || m_height <= 0 || m_rowSize < 0 || openMode() != NotOpen || !m_container.isReadible())
        return;
    long long dataStart = 0;
    long long dataLength = 0;
    if (!frameChunk(&dataStart, &dataLength)) throw std::runtime_error(where("read", "no frame chunk"));
    if (m_compression == Lossless)
        refuseStreamTooShortFor(m_rowSize * m_height, dataLength);
    else if (rowsInside(dataLength) < m_height)
        throw std::runtime_error(where("readCurrentPlane", "could not read all data"));
}

void Qx5FileDevice::ImageData::closeFrame() {
    if (openMode() == NotOpen) throw std::logic_error(where("close", "already closed"));
    if (m_compression == Lossless) {
        // A failure here leaves the frame open, so the caller learns of it;
        // a plane is made into its chunk anew at each try.
        if (m_modified && !m_stream.empty()) {
            m_container.storeChunk(m_chunkName, m_stream.data(), m_stream.size());
        } else if (m_modified && !m_buffer.empty()) {
            ByteBuffer chunk = chunkOfPlane();
            const GiveBackStream release{chunk};
            m_container.storeChunk(m_chunkName, chunk.data(), chunk.size());
        }
        m_modified = false;
        giveBack(m_buffer);
        giveBack(m_stream, &ThreadSpares::stream);
    } else {
        if (m_pendingChunk >= 0 && !m_outcome.failed())
            m_container.setChunkIntoMap(m_chunkName, m_pendingChunk,
                                        static_cast<long long>(prefixSize) + m_rowSize * m_height);
        m_pendingChunk = -1;
        if (m_mapping != nullptr) {
            void* mapping = m_mapping;
            m_mapping = nullptr;
            m_container.unmapChunkData(mapping);
        }
    }
    m_plane = nullptr;
    m_fileOffset = -1;
    m_availableRows = 0;
    IoImageDataDevice::close();
}

const void* Qx5FileDevice::ImageData::memoryMappedPlane() const {
    if (openMode() == NotOpen) throw std::logic_error(where("memoryMappedPlane", "not open"));
    return (openMode() & PlaneMapped) != 0 ? m_plane : nullptr;
}

bool Qx5FileDevice::ImageData::isTiled(long long*, long long*) const {
    return false;
}

bool Qx5FileDevice::ImageData::isStriped(long long* rows) const {
    if (rows != nullptr) *rows = 1;
    return true;
}

IoImageDataDevice::Interpretation Qx5FileDevice::ImageData::interpretation() const {
    return m_interpretation;
}
IoImageDataDevice::DataFormat Qx5FileDevice::ImageData::dataFormat() const {
    return m_dataFormat;
}
long long Qx5FileDevice::ImageData::width() const {
    return m_width;
}
long long Qx5FileDevice::ImageData::height() const {
    return m_height;
}
long long Qx5FileDevice::ImageData::bitsPerComponentUsed() const {
    return m_bitsUsed;
}
long long Qx5FileDevice::ImageData::bitsPerComponentStored() const {
    return m_bitsStored;
}
long long Qx5FileDevice::ImageData::componentsPerPixel() const {
    return m_components;
}
long long Qx5FileDevice::ImageData::lineAlignment() const {
    return m_lineAlignment;
}
long long Qx5FileDevice::ImageData::planes() const {
    return 1;
}
long long Qx5FileDevice::ImageData::currentPlane() const {
    return 0;
}
void Qx5FileDevice::ImageData::setCurrentPlane(long long) {}
long long Qx5FileDevice::ImageData::currentTileX() const {
    throw std::logic_error("Illegal call");
}
long long Qx5FileDevice::ImageData::currentTileY() const {
    throw std::logic_error("Illegal call");
}
void Qx5FileDevice::ImageData::setCurrentTile(long long, long long) {
    throw std::logic_error("Illegal call");
}
long long Qx5FileDevice::ImageData::currentStrip() const {
    return m_currentStrip;
}
void Qx5FileDevice::ImageData::setCurrentStrip(long long strip) {
    m_currentStrip = strip;
}
void Qx5FileDevice::ImageData::readCurrentTile(void*, long long) {
    throw std::logic_error("Illegal call");
}
void Qx5FileDevice::ImageData::writeCurrentTile(const void*, long long) {
    throw std::logic_error("Illegal call");
}

void Qx5FileDevice::ImageData::readCurrentPlane(void* buffer, long long stride) {
    readCurrentPlaneRect(buffer, stride, Rectangle{0, 0, m_width, m_height});
}

void Qx5FileDevice::ImageData::writeCurrentPlane(const void* buffer, long long stride) {
    writeCurrentPlaneRect(buffer, stride, Rectangle{0, 0, m_width, m_height});
}

// Which rows and which bytes of each row a rectangle transfer moves: only
// bytes inside the row, at most `stride` of them.
Qx5FileDevice::ImageData::RowRange Qx5FileDevice::ImageData::rowRange(const char* operation, long long stride,
                                                                      const Rectangle& rect) const {
    if (stride < 0) throw std::invalid_argument(where(operation, "negative stride"));
    const detail::PlaneRectRows rows = detail::planeRectRows(
        m_width, m_height, bytesPerComponent(m_bitsStored) * m_components, rowSize(), stride, rect);
    RowRange range;
    range.first = rows.first;
    range.last = rows.last;
    range.startByte = rows.startByte;
    range.bytes = static_cast<size_t>(rows.bytes);
    return range;
}

void Qx5FileDevice::ImageData::readCurrentPlaneRect(void* buffer, long long stride, const Rectangle& rect) {
    requireMode(*this, Read, "readCurrentPlane");
    const RowRange range = rowRange("readCurrentPlane", stride, rect);
    char* const dst = static_cast<char*>(buffer);
    if (range.bytes == 0 || range.first >= range.last) return;
    const long long rowBytes = rowSize();
    unsigned short mask = 0;
    const bool mask16 = masks16bit(&mask);

    if (const char* const plane = planeInMemory()) {
        range.overPlane(*this, workerThreads(range.total()), [&](long long r) {
            copyRow(dst + (r - range.first) * stride, plane + rowBytes * r + range.startByte, range.bytes,
                    mask16, mask);
        });
    } else if (m_fileOffset >= 0) {
        const bool complete = range.throughFile(
            *this, rowBytes, stride, m_availableRows, mask16 ? maskedTransferBytes : bulkTransferBytes,
            [&](long long r, long long rows, size_t n) {
                char* const out = dst + (r - range.first) * stride;
                if (m_container.readChunkData(m_fileOffset + rowBytes * r + range.startByte, out, n) < n)
                    return false;
                for (long long k = 0; mask16 && k < rows; ++k)
                    detail::copyMasked16(out + k * stride, out + k * stride, range.bytes, mask);
                return true;
            });
        if (!complete) throw std::runtime_error(where("readCurrentPlane", "could not read all data"));
    }
}

void Qx5FileDevice::ImageData::writeCurrentPlaneRect(const void* buffer, long long stride,
                                                     const Rectangle& rect) {
    requireMode(*this, Write, "writeCurrentPlane");
    const RowRange range = rowRange("writeCurrentPlane", stride, rect);
    const char* const src = static_cast<const char*>(buffer);
    if (range.bytes == 0 || range.first >= range.last) return;
    const long long rowBytes = rowSize();

    if (m_compression == Lossless && m_zlibLevel == 0 && range.first == 0 && range.last == m_height &&
        range.startByte == 0 && static_cast<long long>(range.bytes) == rowBytes) {
        streamWholePlane(src, stride);
        return;
    }
    if (char* const plane = planeInMemory()) {
        unsigned short mask = 0;
        const bool mask16 = masks16bit(&mask);
        if (m_compression == Lossless) m_modified = true;
        range.overPlane(*this, workerThreads(range.total()), [&](long long r) {
            copyRow(plane + rowBytes * r + range.startByte, src + (r - range.first) * stride, range.bytes,
                    mask16, mask);
        });
    } else if (m_fileOffset >= 0) {
        // Samples written through the file are not masked.
        const bool complete = failedWriteMarked([&] {
            return range.throughFile(*this, rowBytes, stride, m_availableRows, bulkTransferBytes,
                                     [&](long long r, long long, size_t n) {
                                         return m_container.writeChunkData(
                                                    m_fileOffset + rowBytes * r + range.startByte,
                                                    src + (r - range.first) * stride, n) == n;
                                     });
        });
        if (!complete) throw std::runtime_error(where("writeCurrentStrip", "could not write all data"));
    }
}

void Qx5FileDevice::ImageData::readCurrentStrip(void* buffer, long long size) {
    requireMode(*this, Read, "readCurrentStrip");
    if (size < 0) throw std::invalid_argument(where("readCurrentStrip", "negative size"));
    if (m_currentStrip < 0 || m_currentStrip >= m_height)
        throw std::out_of_range(where("readCurrentStrip", "strip out of range"));
    const long long rowBytes = rowSize();
    const size_t n = static_cast<size_t>(std::min(rowBytes, size));
    char* const dst = static_cast<char*>(buffer);
    unsigned short mask = 0;
    const bool mask16 = masks16bit(&mask);
    if (const char* const plane = planeInMemory()) {
        copyRow(dst, plane + rowBytes * m_currentStrip, n, mask16, mask);
    } else if (m_fileOffset >= 0) {
        if (m_currentStrip >= m_availableRows ||
            m_container.readChunkData(m_fileOffset + rowBytes * m_currentStrip, dst, n) < n)
            throw std::runtime_error(where("readCurrentStrip", "could not read all data"));
        if (mask16) detail::copyMasked16(dst, dst, n, mask);
    }
}

void Qx5FileDevice::ImageData::writeCurrentStrip(const void* buffer, long long size) {
    requireMode(*this, Write, "writeCurrentStrip");
    if (size < 0) throw std::invalid_argument(where("writeCurrentStrip", "negative size"));
    if (m_currentStrip < 0 || m_currentStrip >= m_height)
        throw std::out_of_range(where("writeCurrentStrip", "strip out of range"));
    const long long rowBytes = rowSize();
    const size_t n = static_cast<size_t>(std::min(rowBytes, size));
    const char* const src = static_cast<const char*>(buffer);
    if (char* const plane = planeInMemory()) {
        unsigned short mask = 0;
        const bool mask16 = masks16bit(&mask);
        copyRow(plane + rowBytes * m_currentStrip, src, n, mask16, mask);
        if (m_compression == Lossless) m_modified = true;
    } else if (m_fileOffset >= 0) {
        if (m_currentStrip >= m_availableRows || !failedWriteMarked([&] {
                return m_container.writeChunkData(m_fileOffset + rowBytes * m_currentStrip, src, n) == n;
            }))
            throw std::runtime_error(where("writeCurrentStrip", "could not write all data"));
    }
}

}  // namespace Tov
