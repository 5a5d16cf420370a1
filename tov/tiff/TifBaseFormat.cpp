// The generic TIFF strategy: one frame through strips, tiles or libtiff's
// RGBA interface, and the writing of one new file.

#include "tov/tiff/detail/TifBaseFormat.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <tiffio.h>

#include "tov/core/IoImageFileRecords.h"
#include "tov/core/detail/ByteDevice.h"
#include "tov/core/detail/KeptBytes.h"
#include "tov/metadata/ChannelMetadata.h"
#include "tov/metadata/GlobalMetadata.h"
#include "tov/metadata/JsonMetadata.h"
#include "tov/tiff/detail/TifFileDeviceImpl.h"
#include "tov/tiff/detail/TifPixelConversion.h"

namespace Tov {

namespace {

// The largest buffer one strip, tile or raster may make us allocate; a
// hostile file can claim any size.
constexpr uint64_t maxWorkBuffer = uint64_t(2) << 30;

size_t bufferSize(uint64_t a, uint64_t b, uint64_t c, const char* what) {
    uint64_t n = 0;
    if (__builtin_mul_overflow(a, b, &n) || __builtin_mul_overflow(n, c, &n) || n > maxWorkBuffer)
        throw std::runtime_error(std::string(what) + ": buffer too large");
    return static_cast<size_t>(n);
}

size_t bufferSize(int64_t n, const char* what) {
    if (n <= 0) throw std::runtime_error(std::string(what) + ": no data size");
    return bufferSize(static_cast<uint64_t>(n), 1, 1, what);
}

IoDevice* byteDevice(TIFF* handle) {
    return clientState(handle).device.get();
}

bool handleIsWriting(TIFF* handle) {
    const IoDevice* device = byteDevice(handle);
    return device != nullptr &&
           (device->openMode() & (IoDevice::Write | IoDevice::Append | IoDevice::Update)) != 0;
}

}  // namespace

TifFileDevice::BaseFormat* TifFileDevice::BaseFormat::create(TIFF* handle) {
    if (handleIsWriting(handle)) return new BaseFormat(handle, Fields(), 0, noDirectory, true);
    // A format probe before us may have left another directory loaded.
    if (TIFFCurrentDirectory(handle) != 0 && TIFFSetDirectory(handle, 0) != 1) {
        clientState(handle).rethrowClientFailure();
        throw std::runtime_error("TIFFSetDirectory failed");
    }
    clientState(handle).rethrowClientFailure();
    return new BaseFormat(handle, Fields(handle), 1, 0, false);
}

void TifFileDevice::BaseFormat::rethrowClientFailure() const {
    clientState(handle).rethrowClientFailure();
}

void TifFileDevice::BaseFormat::writeError(const char* call) const {
    Impl& state = clientState(handle);
    state.outcome.fail();
    state.rethrowClientFailure();
    throw std::runtime_error(std::string(call) + " failed");
}

TifFileDevice::BaseFormat::BaseFormat(TIFF* handle, const Fields& fields, uint32_t directoryCount,
                                      uint32_t currentDirectory, bool writing)
    : handle(handle),
      fields(fields),
      directoryCount(directoryCount),
      currentDirectory(currentDirectory),
      writing(writing) {}

TifFileDevice::BaseFormat::~BaseFormat() {
    if (m_mapping != nullptr) {
        try {
            byteDevice(handle)->unmap(const_cast<char*>(m_mapping));
        } catch (const std::exception&) {
        }
    }
}

const char* TifFileDevice::BaseFormat::fileBytes(uint64_t offset, uint64_t length) {
    if (!m_mappingTried) {
        m_mappingTried = true;
        IoDevice* device = byteDevice(handle);
        try {
            const long long size = device->size();
            if (size > 0) {
                m_mapping = static_cast<const char*>(device->map(0, static_cast<size_t>(size)));
                m_mappingSize = m_mapping != nullptr ? static_cast<uint64_t>(size) : 0;
            }
        } catch (const std::exception&) {
            m_mapping = nullptr;
        }
    }
    if (m_mapping == nullptr || offset > m_mappingSize || length > m_mappingSize - offset) return nullptr;
    return m_mapping + offset;
}

bool TifFileDevice::BaseFormat::rowsAreFileRows(size_t stride) const {
    const bool plainSamples =
        fields.photometric == PHOTOMETRIC_MINISBLACK ||
        (fields.photometric == PHOTOMETRIC_RGB && fields.planarConfig == PLANARCONFIG_SEPARATE);
    const uint32_t bits = fields.bitsPerSample;
    const uint64_t scanline = TIFFScanlineSize64(handle);
    return plainSamples && (bits == 8 || bits == 16 || bits == 32) && scanline == stride &&
           scanline == frameRowBytes(fields.width);
}

bool TifFileDevice::BaseFormat::storedAsDecoded() const {
    uint16_t fillOrder = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(handle, TIFFTAG_FILLORDER, &fillOrder);
    return !writing && fields.compression == COMPRESSION_NONE && fillOrder == FILLORDER_MSB2LSB &&
           !(TIFFIsByteSwapped(handle) && fields.bitsPerSample > 8);
}

bool TifFileDevice::BaseFormat::planeInFile(unsigned plane, uint64_t* start) const {
    if (fields.rowsPerStrip == 0 || fields.height == 0 || fields.rgba || !storedAsDecoded()) return false;
    const uint64_t scanline = TIFFScanlineSize64(handle);
    const uint32_t first = TIFFComputeStrip(handle, 0, static_cast<uint16_t>(plane));
    const uint32_t count = (fields.height - 1) / fields.rowsPerStrip + 1;
    if (scanline == 0 || uint64_t(first) + count > TIFFNumberOfStrips(handle)) return false;
    int err = 0;
    *start = TIFFGetStrileOffsetWithErr(handle, first, &err);
    uint64_t next = *start;
    for (uint32_t s = 0; s < count && err == 0; ++s) {
        const uint64_t rows =
            std::min<uint64_t>(fields.rowsPerStrip, fields.height - uint64_t(s) * fields.rowsPerStrip);
        const uint64_t offset = TIFFGetStrileOffsetWithErr(handle, first + s, &err);
        const uint64_t stored = TIFFGetStrileByteCountWithErr(handle, first + s, &err);
        if (err != 0 || offset == 0 || offset != next || stored < rows * scanline) return false;
        next = offset + rows * scanline;
    }
    const uint64_t total = next - *start;
    return err == 0 && total == uint64_t(fields.height) * scanline &&
           *start + total <= uint64_t(byteDevice(handle)->size());
}

bool TifFileDevice::BaseFormat::readPlaneAtOnce(void* dst, size_t stride, unsigned plane, bool fromMapping) {
    // Colour samples side by side only need the frame's colour order.
    const unsigned bits = fields.bitsPerSample;
    const bool colourSwap = fields.photometric == PHOTOMETRIC_RGB &&
                            fields.planarConfig == PLANARCONFIG_CONTIG && fields.samplesPerPixel == 3 &&
                            (bits == 8 || bits == 16 || bits == 32) && floatSamplesServed() &&
                            TIFFScanlineSize64(handle) == stride;
    uint64_t start = 0;
    if (!(rowsAreFileRows(stride) || colourSwap) || !planeInFile(plane, &start)) return false;
    const uint64_t total = uint64_t(fields.height) * stride;
    if (fromMapping) {
        const char* from = fileBytes(start, total);
        if (from == nullptr) return false;
        std::memcpy(dst, from, static_cast<size_t>(total));
    } else {
        IoDevice* device = byteDevice(handle);
        device->seek(static_cast<long long>(start), IoDevice::Begin);
        if (device->readData(dst, static_cast<size_t>(total)) != total) return false;
    }
    // The caller's rows are the file's rows back to back: colour samples
    // side by side are put in the frame's order where they lie, while they
    // are still in the cache.
    if (colourSwap) swapFirstAndThirdInPlace(dst, size_t(fields.width) * fields.height, bits / 8);
    return true;
}

unsigned TifFileDevice::BaseFormat::bandRows(size_t rowBytes) const {
    return static_cast<unsigned>(std::clamp<size_t>((size_t(256) << 10) / rowBytes, 1, fields.height));
}

bool TifFileDevice::BaseFormat::readColourPlanesAtOnce(char* out, size_t stride, unsigned bytes) {
    uint64_t start[3] = {};
    for (unsigned p = 0; p < 3; ++p)
        if (!planeInFile(p, &start[p])) return false;
    // A band of rows of the three planes at a time, in a buffer that stays
    // in the cache.
    const size_t rowBytes = size_t(fields.width) * bytes;
    const unsigned bandRows = this->bandRows(rowBytes);
    // Each read starts and ends on a block of the stream's size: a buffered
    // stream then moves the band with a single read call, where a seek into
    // the middle of a block costs a read to fill the block and the end of
    // the band another.
    constexpr uint64_t block = 4096;
    const size_t bandBytes = bufferSize(rowBytes, bandRows, 1, "TIFF rows") + 2 * block;
    pieceBuffer.resize(bufferSize(bandBytes, 3, 1, "TIFF rows"));
    IoDevice* device = byteDevice(handle);
    for (uint32_t row = 0; row < fields.height; row += bandRows) {
        const unsigned rows = std::min(fields.height - row, bandRows);
        const char* plane[3] = {};
        for (unsigned p = 0; p < 3; ++p) {
            const uint64_t at = start[p] + uint64_t(row) * rowBytes, from = at / block * block;
            const size_t lead = static_cast<size_t>(at - from), wanted = lead + size_t(rows) * rowBytes;
            char* to = pieceBuffer.data() + p * bandBytes;
            device->seek(static_cast<long long>(from), IoDevice::Begin);
            if (device->readData(to, (wanted + block - 1) / block * block) < wanted) return false;
            plane[2 - p] = to + lead;
        }
        interleaveThree(plane, rowBytes, out + size_t(row) * stride, stride, fields.width, rows, bytes);
    }
    return true;
}

const char* TifFileDevice::BaseFormat::mappedPiece(uint32_t strile, uint64_t bytes) {
    if (!storedAsDecoded()) return nullptr;
    int err = 0;
    const uint64_t offset = TIFFGetStrileOffsetWithErr(handle, strile, &err);
    if (err != 0 || offset == 0) return nullptr;
    const uint64_t stored = TIFFGetStrileByteCountWithErr(handle, strile, &err);
    if (err != 0 || stored < bytes) return nullptr;
    return fileBytes(offset, bytes);
}

bool TifFileDevice::BaseFormat::copyMappedStrip(uint32_t strip, void* dst, uint64_t bytes) {
    const char* from = mappedPiece(strip, bytes);
    if (from == nullptr) return false;
    std::memcpy(dst, from, static_cast<size_t>(bytes));
    return true;
}

// --- Geometry ----------------------------------------------------------------------------------

bool TifFileDevice::BaseFormat::isTiled(long long* tileWidth, long long* tileHeight) const {
    if (tileWidth) *tileWidth = fields.tileWidth;
    if (tileHeight) *tileHeight = fields.tileLength;
    return fields.tileWidth != 0 && fields.tileLength != 0;
}

bool TifFileDevice::BaseFormat::isStriped(long long* rowsPerStrip) const {
    if (rowsPerStrip) *rowsPerStrip = fields.rowsPerStrip;
    return fields.rowsPerStrip != 0;
}

IoImageDataDevice::DataFormat TifFileDevice::BaseFormat::dataFormat() const {
    return fields.sampleFormat == SAMPLEFORMAT_IEEEFP ? IoImageDataDevice::DataFormatFloat
                                                      : IoImageDataDevice::DataFormatUnsigned;
}

IoImageDataDevice::Interpretation TifFileDevice::BaseFormat::interpretation() const {
    return fields.interpretation ? IoImageDataDevice::InterpretationRgb
                                 : IoImageDataDevice::InterpretationNone;
}

long long TifFileDevice::BaseFormat::width() const {
    return fields.width;
}

long long TifFileDevice::BaseFormat::height() const {
    return fields.height;
}

long long TifFileDevice::BaseFormat::bitsPerComponentUsed() const {
    return significantBits(fields);
}

long long TifFileDevice::BaseFormat::significantBits(const Fields& fields) {
    const uint32_t bits = fields.bitsPerSample;
    if (fields.rgba || bits <= 8) return 8;
    if (bits > 16 || fields.maxSampleValue == 0) return bits;
    uint32_t significant = fields.maxSampleValue & ((1u << bits) - 1);
    long long length = 0;
    for (; significant != 0; significant >>= 1) ++length;
    return length;
}

long long TifFileDevice::BaseFormat::bitsPerComponentStored() const {
    return 8 * sampleBytes();
}

long long TifFileDevice::BaseFormat::componentsPerPixel() const {
    if (fields.rgba) return 3;
    if (fields.planarConfig == PLANARCONFIG_SEPARATE) return 1;
    if (fields.interpretation) return 3;
    return fields.samplesPerPixel;
}

long long TifFileDevice::BaseFormat::planes() const {
    if (fields.rgba || fields.planarConfig != PLANARCONFIG_SEPARATE) return 1;
    if (fields.interpretation) return 3;
    return fields.samplesPerPixel;
}

// --- Frames and directories --------------------------------------------------------------------

void TifFileDevice::BaseFormat::readPlane(unsigned frame, unsigned plane, void* dst, size_t stride) {
    setCurrentDirectory(frame);
    readCurrentImage(dst, stride, plane);
}

void TifFileDevice::BaseFormat::readTile(unsigned frame, unsigned plane, unsigned x, unsigned y, void* dst,
                                         size_t stride) {
    setCurrentDirectory(frame);
    readCurrentTile(dst, stride, x, y, plane);
}

void TifFileDevice::BaseFormat::readStrip(unsigned frame, unsigned plane, unsigned row, void* dst,
                                          size_t stride) {
    setCurrentDirectory(frame);
    readCurrentStrip(dst, stride, row, plane);
}

// A write that fails (a failed allocation in a conversion too) marks the new
// file failed: its close links no directory, so it never reads as success.
void TifFileDevice::BaseFormat::writePlane(unsigned frame, unsigned plane, const void* src, size_t stride) {
    requireWriting("TifFileDevice::BaseFormat::writePlane");
    clientState(handle).outcome.run([&] {
        setCurrentDirectory(frame);
        writeCurrentImage(src, stride, plane);
    });
}

void TifFileDevice::BaseFormat::writeTile(unsigned frame, unsigned plane, unsigned x, unsigned y,
                                          const void* src, size_t stride) {
    requireWriting("TifFileDevice::BaseFormat::writeTile");
    clientState(handle).outcome.run([&] {
        setCurrentDirectory(frame);
        writeCurrentTile(src, stride, x, y, plane);
    });
}

void TifFileDevice::BaseFormat::writeStrip(unsigned frame, unsigned plane, unsigned row, const void* src,
                                           size_t stride) {
    requireWriting("TifFileDevice::BaseFormat::writeStrip");
    clientState(handle).outcome.run([&] {
        setCurrentDirectory(frame);
        writeCurrentStrip(src, stride, row, plane);
    });
}

void TifFileDevice::BaseFormat::setCurrentDirectory(uint32_t d) {
    if (d == currentDirectory) return;
    if (d < directoryCount) {
        // libtiff leaves the old directory as soon as it starts reading the
        // new one: until the selection has succeeded whole, the handle is on
        // no directory, so that a read after a failed one selects again
        // rather than taking the page libtiff was left on for the old one.
        currentDirectory = noDirectory;
        // A directory whose place is known is read from there: TIFFSetDirectory
        // walks the chain from the first, which makes page n cost n.
        const bool selected = d < directoryOffsets.size()
                                  ? TIFFSetSubDirectory(handle, directoryOffsets[d]) == 1
                                  : TIFFSetDirectory(handle, static_cast<tdir_t>(d)) == 1;
        // The colour map is the directory's own.
        palette.clear();
        // A directory read that met a failed read may still succeed, without
        // the tags it could not read.
        rethrowClientFailure();
        if (!selected) throw std::runtime_error("TIFFSetDirectory failed");
        currentDirectory = d;
        return;
    }
    if (!writing) throw std::out_of_range("TifFileDevice: frame index past the last directory");
    if (d != directoryCount)
        throw std::logic_error("TifFileDevice::setCurrentDirectory: must be set sequentially when writing");
    if (d > 0) {
        if (TIFFWriteDirectory(handle) != 1) writeError("TIFFWriteDirectory");
        // libtiff starts the new directory empty: it gets the same fields.
        if (!fields.write(handle)) {
            rethrowClientFailure();
            throw std::runtime_error("TIFF fields could not be set");
        }
    }
    currentDirectory = d;
    directoryCount = d + 1;
}

void TifFileDevice::BaseFormat::requireWriting(const char* operation) const {
    if (!writing) throw std::logic_error(std::string(operation) + ": the file is open for reading");
}

// --- Reading -----------------------------------------------------------------------------------

namespace {

// Calls onStrip(rows at, first row) for every strip or onTile(origin at, x,
// y) for every tile of a plane whose rows lie `stride` bytes apart at
// `base`; false when the file has neither.
template <class Char, class OnStrip, class OnTile>
bool forEachPiece(const TifFileDevice::Fields& f, long long sampleBytes, long long components, Char* base,
                  size_t stride, OnStrip onStrip, OnTile onTile) {
    if (f.rowsPerStrip != 0) {
        for (uint64_t row = 0; row < f.height; row += f.rowsPerStrip)
            onStrip(base + row * stride, static_cast<unsigned>(row));
        return true;
    }
    if (f.tileWidth == 0 || f.tileLength == 0) return false;
    const size_t pixel = size_t(sampleBytes) * size_t(components);
    for (uint64_t y = 0; y < f.height; y += f.tileLength)
        for (uint64_t x = 0; x < f.width; x += f.tileWidth)
            onTile(base + y * stride + x * pixel, static_cast<unsigned>(x), static_cast<unsigned>(y));
    return true;
}

}  // namespace

void TifFileDevice::BaseFormat::readCurrentImage(void* dst, size_t stride, unsigned plane) {
    // A plane read for the first time comes in one read call (a fresh
    // mapping would fault in every page); one read again is copied from the
    // mapping, whose pages then stay mapped: at once where its strips lie
    // back to back (a copy per strip costs the strip's questions to libtiff
    // each time), else strip by strip.
    requireStoredBytesFillPage();
    const bool again = m_lastPlaneRead == std::make_pair(currentDirectory, plane);
    m_lastPlaneRead = {currentDirectory, plane};
    const uint64_t before = m_pixelsWritten;
    if (readPlaneAtOnce(dst, stride, plane, again)) {
        m_pixelsWritten += uint64_t(fields.width) * fields.height;
    } else {
        forEachPiece(
            fields, sampleBytes(), BaseFormat::componentsPerPixel(), static_cast<char*>(dst), stride,
            [&](char* at, unsigned row) { readCurrentStrip(at, stride, row, plane); },
            [&](char* at, unsigned x, unsigned y) { readCurrentTile(at, stride, x, y, plane); });
    }
    requireWritten(before, 1);
}

void TifFileDevice::BaseFormat::requireWritten(uint64_t before, unsigned planeCount) const {
    // Every strip or tile read counts the pixels it wrote (converted or, after
    // a failure that is not thrown, zeroed); a geometry whose pieces do not
    // cover the image (no strips and no tiles) would leave the caller's
    // bytes as they were.
    if (m_pixelsWritten - before != uint64_t(fields.width) * fields.height * planeCount)
        throw std::runtime_error("TifFileDevice: the strips or tiles of the file do not cover the image");
}

void TifFileDevice::BaseFormat::readPackedFrame(unsigned frame, void* dst, size_t stride) {
    setCurrentDirectory(frame);
    readPagePacked(dst, stride, 0,
                   static_cast<unsigned>(BaseFormat::planes() * BaseFormat::componentsPerPixel()));
}

void TifFileDevice::BaseFormat::requireFrameFilled(unsigned frame) {
    setCurrentDirectory(frame);
    requireStoredBytesFillPage();
}

void TifFileDevice::BaseFormat::readPagePacked(void* dst, size_t stride, unsigned firstChannel,
                                               unsigned channels) {
    const auto planeCount = static_cast<unsigned>(BaseFormat::planes());
    const auto perPlane = static_cast<unsigned>(BaseFormat::componentsPerPixel());
    requireStoredBytesFillPage();
    // A page that is the whole frame in one plane is converted into the
    // caller's rows as they are.
    if (planeCount == 1 && firstChannel == 0 && channels == perPlane) return readCurrentImage(dst, stride, 0);
    const uint64_t before = m_pixelsWritten;
    readPlanesPacked(dst, stride, firstChannel, channels);
    requireWritten(before, planeCount);
}

void TifFileDevice::BaseFormat::readPlanesPacked(void* dst, size_t stride, unsigned firstChannel,
                                                 unsigned channels) {
    const auto planeCount = static_cast<unsigned>(BaseFormat::planes());
    const auto perPlane = static_cast<unsigned>(BaseFormat::componentsPerPixel());
    const auto bytes = static_cast<unsigned>(sampleBytes());
    char* out = static_cast<char*>(dst);
    if (planeCount == 3 && perPlane == 1 && channels == 3 && fields.interpretation &&
        fields.rowsPerStrip != 0)
        return readColourPlanesPacked(out, stride, bytes);
    // Each strip or tile of a plane is converted once into a piece of its
    // own rows, whose channels then go to their place in the pixels.
    const auto place = [&](unsigned channel, char* at, unsigned count, unsigned rows, size_t pieceStride) {
        copyChannels(pieceBuffer.data(), pieceStride, perPlane, 0, at, stride, channels, channel, perPlane,
                     count, rows, bytes);
    };
    for (unsigned p = 0; p < planeCount; ++p) {
        // Separate colour planes are red, green, blue; the frame's colours are
        // blue, green, red.
        const unsigned channel =
            firstChannel + (fields.interpretation && planeCount == 3 ? 2 - p : p) * perPlane;
        const bool pieces = forEachPiece(
            fields, sampleBytes(), channels, out, stride,
            [&](char* at, unsigned row) {
                const unsigned rows = std::min(fields.height - row, fields.rowsPerStrip);
                const size_t pieceStride = size_t(fields.width) * perPlane * bytes;
                pieceBuffer.resize(bufferSize(pieceStride, rows, 1, "TIFF strip"));
                readCurrentStrip(pieceBuffer.data(), pieceStride, row, p);
                place(channel, at, fields.width, rows, pieceStride);
            },
            [&](char* at, unsigned x, unsigned y) {
                const unsigned count = std::min(fields.width - x, fields.tileWidth);
                const unsigned rows = std::min(fields.height - y, fields.tileLength);
                const size_t pieceStride = size_t(count) * perPlane * bytes;
                pieceBuffer.resize(bufferSize(pieceStride, rows, 1, "TIFF tile"));
                readCurrentTile(pieceBuffer.data(), pieceStride, x, y, p);
                place(channel, at, count, rows, pieceStride);
            });
        if (!pieces) {
            const size_t pieceStride = size_t(fields.width) * perPlane * bytes;
            pieceBuffer.resize(bufferSize(pieceStride, fields.height, 1, "TIFF image"));
            readCurrentImage(pieceBuffer.data(), pieceStride, p);
            place(channel, out, fields.width, fields.height, pieceStride);
        }
    }
}

void TifFileDevice::BaseFormat::readColourPlanesPacked(char* out, size_t stride, unsigned bytes) {
    // The three colour planes' strips of the same rows, each straight from the
    // mapping when its samples need no conversion, else converted, go into
    // the pixels in one pass: blue, green, red from the red, green and blue
    // planes.
    const size_t rowBytes = size_t(fields.width) * bytes;
    const bool plain = fields.photometric == PHOTOMETRIC_RGB && rowsAreFileRows(rowBytes);
    // Read for the first time, the planes come through read calls (a fresh
    // mapping would fault in every page); read again, from the mapping.
    const std::pair<uint32_t, unsigned> packed{currentDirectory, kColourPlanesPacked};
    const bool again = m_lastPlaneRead == packed;
    m_lastPlaneRead = packed;
    if (!again && plain && readColourPlanesAtOnce(out, stride, bytes)) {
        m_pixelsWritten += uint64_t(fields.width) * fields.height * 3;
        return;
    }
    for (uint32_t row = 0; row < fields.height; row += fields.rowsPerStrip) {
        const unsigned rows = std::min(fields.height - row, fields.rowsPerStrip);
        const size_t planeBytes = bufferSize(rowBytes, rows, 1, "TIFF strip");
        const char* plane[3] = {};
        for (unsigned p = 0; p < 3; ++p) {
            if (plain) {
                plane[2 - p] =
                    mappedPiece(TIFFComputeStrip(handle, row, static_cast<uint16_t>(p)), planeBytes);
                if (plane[2 - p] != nullptr) m_pixelsWritten += uint64_t(rows) * fields.width;
            }
            if (plane[2 - p] == nullptr) {
                // Only planes that need it take the buffer: a large one that
                // is never touched costs its pages all the same.
                if (pieceBuffer.size() < 3 * planeBytes)
                    pieceBuffer.resize(bufferSize(planeBytes, 3, 1, "TIFF strips"));
                char* at = pieceBuffer.data() + p * planeBytes;
                readCurrentStrip(at, rowBytes, row, p);
                plane[2 - p] = at;
            }
        }
        interleaveThree(plane, rowBytes, out + size_t(row) * stride, stride, fields.width, rows, bytes);
    }
}

namespace {

constexpr const char* unservedFloat = "floating-point samples other than 32 bits are not supported";
// A strip or tile at offset 0, or one past the end of a short offsets array
// (libtiff fills those with 0), would decode the file's header as pixels.
constexpr const char* noStripData = "TIFF strip without data (offset 0)";
constexpr const char* noTileData = "TIFF tile without data (offset 0)";
constexpr const char* stripCannotFill = "TIFF strip stores too few bytes for its rows";
constexpr const char* tileCannotFill = "TIFF tile stores too few bytes for its rows";

}  // namespace

void TifFileDevice::BaseFormat::readCurrentStrip(void* dst, size_t stride, unsigned row, unsigned plane) {
    if (row >= fields.height || fields.rowsPerStrip == 0)
        throw std::out_of_range("TifFileDevice: strip row outside the image");
    const unsigned rows = std::min(fields.height - row, fields.rowsPerStrip);
    convertPiece(dst, stride, 0, row, fields.width, rows, plane, false);
    m_pixelsWritten += uint64_t(rows) * fields.width;
}

void TifFileDevice::BaseFormat::readCurrentTile(void* dst, size_t stride, unsigned x, unsigned y,
                                                unsigned plane) {
    if (x >= fields.width || y >= fields.height || fields.tileWidth == 0 || fields.tileLength == 0)
        throw std::out_of_range("TifFileDevice: tile origin outside the image");
    const unsigned count = std::min(fields.width - x, fields.tileWidth);
    const unsigned rows = std::min(fields.height - y, fields.tileLength);
    convertPiece(dst, stride, x, y, count, rows, plane, true);
    m_pixelsWritten += uint64_t(rows) * count;
}

bool TifFileDevice::BaseFormat::strileHasData(uint32_t strile) const {
    int err = 0;
    const uint64_t offset = TIFFGetStrileOffsetWithErr(handle, strile, &err);
    return err == 0 && offset != 0;
}

std::string TifFileDevice::BaseFormat::rgbaStrilesProblem(unsigned x, unsigned y, unsigned rows) const {
    const unsigned samplePlanes = fields.planarConfig == PLANARCONFIG_SEPARATE ? fields.samplesPerPixel : 1;
    const bool strips = fields.rowsPerStrip != 0;
    for (unsigned p = 0; p < samplePlanes; ++p) {
        const auto sample = static_cast<uint16_t>(p);
        const uint32_t strile =
            strips ? TIFFComputeStrip(handle, y, sample) : TIFFComputeTile(handle, x, y, 0, sample);
        std::string problem = strileProblem(strile, x, y, rows, !strips);
        if (!problem.empty()) return problem;
    }
    return {};
}

std::string TifFileDevice::BaseFormat::strileProblem(uint32_t strile, unsigned x, unsigned y, unsigned rows,
                                                     bool tiled) const {
    if (!strileHasData(strile)) return tiled ? noTileData : noStripData;
    if (!strileCanFill(strile, rows, fileSize()))
        return std::string(tiled ? tileCannotFill : stripCannotFill) + " (at row " + std::to_string(y) +
               ", column " + std::to_string(x) + ")";
    return {};
}

namespace {

// The most bytes one stored byte decodes to, by codec: sound bounds where
// the code has one.
struct CodecExpansion {
    uint16_t compression;
    uint64_t ratio;
};
constexpr CodecExpansion codecExpansions[] = {
    {COMPRESSION_NONE, 1},
    // A run takes two bytes and gives at most 128.
    {COMPRESSION_PACKBITS, 64},
    // A code takes at least 9 bits and gives one string of the decoder's
    // table, which holds 5119 entries, each one byte longer than an earlier.
    {COMPRESSION_LZW, 5119 * 8 / 9 + 1},
    // zlib's bound: a match of 258 bytes in two bits.
    {COMPRESSION_ADOBE_DEFLATE, 1032},
    {COMPRESSION_DEFLATE, 1032},
    // zlib over 16-bit values, which become floats of four bytes at most.
    {COMPRESSION_PIXARLOG, 2 * 1032},
};
// The fax codes give a row of one colour, however wide, in a bit, but
// never in less: every coded row takes at least one bit (a code word of its
// own, or a vertical mode for a row that repeats the one above), so their
// pieces are bound by their rows instead of their bytes.
constexpr uint16_t rowCodedCodecs[] = {COMPRESSION_CCITTRLE, COMPRESSION_CCITTRLEW, COMPRESSION_CCITTFAX3,
                                       COMPRESSION_CCITTFAX4};
// The other codecs have no bound a hostile stream cannot reach: JBIG gives
// a row that repeats the one above in a fraction of a bit, progressive and
// arithmetic JPEG give runs of empty blocks in a few bits, LZMA, ZSTD, WebP
// and LERC give a piece of one value in a handful of bytes. Their pieces
// may claim the ratio of ZSTD's run block (3 bytes of header and one of
// data for 128 KiB, the largest of the ratios such a codec reaches by
// design): a piece coded more tightly (one of a single value, or nearly) is
// refused, which is the price of bounding what a small file can make us
// allocate and walk.
constexpr uint64_t unboundedExpansion = uint64_t(1) << 15;

uint64_t expansionRatio(uint32_t compression) {
    for (const CodecExpansion& codec : codecExpansions)
        if (codec.compression == compression) return codec.ratio;
    return unboundedExpansion;
}

bool isRowCoded(uint32_t compression) {
    return std::find(std::begin(rowCodedCodecs), std::end(rowCodedCodecs), compression) !=
           std::end(rowCodedCodecs);
}

}  // namespace

bool TifFileDevice::BaseFormat::strileCanFill(uint32_t strile, unsigned rows, uint64_t fileSize) const {
    int err = 0;
    const uint64_t offset = TIFFGetStrileOffsetWithErr(handle, strile, &err);
    const uint64_t count = TIFFGetStrileByteCountWithErr(handle, strile, &err);
    if (err != 0 || offset == 0 || offset >= fileSize) return false;
    const uint64_t stored = std::min(count, fileSize - offset);
    // The decoded bytes of the rows in the image (a wrapped size gives 0).
    const uint64_t needed =
        fields.rowsPerStrip != 0 ? TIFFVStripSize64(handle, rows) : TIFFVTileSize64(handle, rows);
    if (needed == 0) return false;
    // A row-coded piece: at least a bit for each of its rows.
    if (isRowCoded(fields.compression)) return stored >= (uint64_t(rows) + 7) / 8;
    uint64_t most = 0;
    if (__builtin_mul_overflow(stored, expansionRatio(fields.compression), &most)) return true;
    return needed <= most;
}

void TifFileDevice::BaseFormat::requireStoredBytesFillPage() {
    if (!throwOnError || writing || pageFoundWhole(currentDirectory)) return;
    const unsigned samplePlanes = fields.planarConfig == PLANARCONFIG_SEPARATE ? fields.samplesPerPixel : 1;
    const auto require = [](const std::string& problem) {
        if (!problem.empty()) throw std::runtime_error(problem);
    };
    // The walk stops at the first piece that cannot fill its rows, so a
    // file claiming more pieces than it has is refused at once.
    for (unsigned p = 0; p < samplePlanes; ++p) {
        const auto sample = static_cast<uint16_t>(p);
        forEachPiece(
            fields, 0, 0, static_cast<const char*>(nullptr), 0,
            [&](const char*, unsigned row) {
                require(strileProblem(TIFFComputeStrip(handle, row, sample), 0, row,
                                      std::min(fields.height - row, fields.rowsPerStrip), false));
            },
            [&](const char*, unsigned x, unsigned y) {
                require(strileProblem(TIFFComputeTile(handle, x, y, 0, sample), x, y,
                                      std::min(fields.height - y, fields.tileLength), true));
            });
    }
    if (m_pagesFoundWhole.size() <= currentDirectory) m_pagesFoundWhole.resize(directoryCount);
    if (currentDirectory < m_pagesFoundWhole.size()) m_pagesFoundWhole[currentDirectory] = true;
}

void TifFileDevice::BaseFormat::convertPiece(void* dst, size_t stride, unsigned x, unsigned y, unsigned count,
                                             unsigned rows, unsigned plane, bool tiled) {
    const size_t rowBytes = frameRowBytes(count);
    if (fields.rgba) {
        if (!loadRGBA(x, y, count, rows)) return zeroRows(dst, stride, rows, rowBytes);
        return currentDataRGB(dst, stride, workBuffer.data(), size_t(count) * 4, count, rows);
    }
    if (!floatSamplesServed()) {
        runtimeError(unservedFloat);
        return zeroRows(dst, stride, rows, rowBytes);
    }
    const char* const call = tiled ? "TIFFReadEncodedTile" : "TIFFReadEncodedStrip";
    const std::string failed = std::string(call) + " failed";
    // A palette file has one sample plane; its planes are palette components.
    const uint16_t sample = fields.photometric == PHOTOMETRIC_PALETTE ? 0 : static_cast<uint16_t>(plane);
    const uint32_t strile =
        tiled ? TIFFComputeTile(handle, x, y, 0, sample) : TIFFComputeStrip(handle, y, sample);
    const uint64_t rowSize = tiled ? TIFFTileRowSize64(handle) : TIFFScanlineSize64(handle);
    // The decoded bytes of the piece's rows that lie in the image; a hostile
    // size could wrap.
    uint64_t rowsBytes = 0;
    if (strile >= (tiled ? TIFFNumberOfTiles(handle) : TIFFNumberOfStrips(handle)) || rowSize == 0 ||
        __builtin_mul_overflow(rowSize, uint64_t(rows), &rowsBytes)) {
        libtiffError(failed.c_str());
        return zeroRows(dst, stride, rows, rowBytes);
    }
    // What the whole piece decodes to: a strip holds the rows of the image
    // alone, a tile its full size.
    const uint64_t pieceBytes = tiled ? TIFFTileSize64(handle) : rowsBytes;
    const std::string problem = strileProblem(strile, x, y, rows, tiled);
    if (!problem.empty()) {
        // Not decoded; one larger than any piece we decode is refused as its
        // decode would be, strict or not.
        if (strileHasData(strile)) bufferSize(tiled ? pieceBytes : TIFFStripSize64(handle), call);
        runtimeError(problem.c_str());
        return zeroRows(dst, stride, rows, rowBytes);
    }
    // Strip samples that need no conversion are decoded straight into the
    // caller's rows.
    if (!tiled && rowsAreFileRows(stride)) {
        const auto wanted = static_cast<tmsize_t>(rowsBytes);
        // Uncompressed strips are copied from a mapping of the file: one
        // read call per strip costs more than the copy itself.
        if (copyMappedStrip(strile, dst, rowsBytes)) return;
        if (TIFFReadEncodedStrip(handle, strile, dst, wanted) != wanted) {
            libtiffError(failed.c_str());
            zeroRows(dst, stride, rows, rowBytes);
        }
        return;
    }
    // Uncompressed samples are converted straight from the mapping of the
    // file; the conversion writes into its source only for MinIsWhite.
    if (fields.photometric != PHOTOMETRIC_MINISWHITE) {
        if (const char* mapped = pieceBytes >= rowsBytes ? mappedPiece(strile, pieceBytes) : nullptr)
            return currentData(dst, stride, const_cast<char*>(mapped), static_cast<size_t>(pieceBytes),
                               static_cast<size_t>(rowSize), count, rows, static_cast<unsigned short>(plane));
    }
    const long long n = loadCurrentPiece(strile, tiled);
    if (n < 0 || uint64_t(n) < rowsBytes) {
        if (n >= 0) libtiffError(failed.c_str());
        return zeroRows(dst, stride, rows, rowBytes);
    }
    currentData(dst, stride, workBuffer.data(), static_cast<size_t>(n), static_cast<size_t>(rowSize), count,
                rows, static_cast<unsigned short>(plane));
}

bool TifFileDevice::BaseFormat::floatSamplesServed() const {
    if (fields.sampleFormat != SAMPLEFORMAT_IEEEFP) return true;
    uint16_t bits = 0;
    return TIFFGetFieldDefaulted(handle, TIFFTAG_BITSPERSAMPLE, &bits) == 1 && bits == 32;
}

long long TifFileDevice::BaseFormat::loadCurrentPiece(uint32_t strile, bool tiled) {
    const char* const call = tiled ? "TIFFReadEncodedTile" : "TIFFReadEncodedStrip";
    workBuffer.resize(bufferSize(tiled ? TIFFTileSize64(handle) : TIFFStripSize64(handle), call));
    const auto size = static_cast<tmsize_t>(workBuffer.size());
    const tmsize_t n = tiled ? TIFFReadEncodedTile(handle, strile, workBuffer.data(), size)
                             : TIFFReadEncodedStrip(handle, strile, workBuffer.data(), size);
    if (n <= 0) {
        libtiffError((std::string(call) + " failed").c_str());
        return -1;
    }
    return n;
}

bool TifFileDevice::BaseFormat::loadRGBA(unsigned x, unsigned y, unsigned count, unsigned rows) {
    workBuffer.resize(bufferSize(count, rows, 4, "TIFFRGBAImageGet"));
    const std::string problem = rgbaStrilesProblem(x, y, rows);
    if (!problem.empty()) {
        runtimeError(problem.c_str());
        return false;
    }
    // libtiff turns the rows to the orientation it is asked for (by default
    // lower-left first, one strip or tile at a time, so each piece would be
    // flipped or mirrored on its own): asked for the file's own orientation,
    // it gives the rows in the order they are stored, as every other page
    // is read.
    char message[1024] = "";
    TIFFRGBAImage image;
    if (TIFFRGBAImageOK(handle, message) != 1 ||
        TIFFRGBAImageBegin(&image, handle, throwOnError ? 1 : 0, message) != 1) {
        runtimeError((std::string("TIFFRGBAImageBegin failed: ") + message).c_str());
        return false;
    }
    image.req_orientation = image.orientation;
    image.row_offset = static_cast<int>(y);
    image.col_offset = static_cast<int>(x);
    const int ok = TIFFRGBAImageGet(&image, reinterpret_cast<uint32_t*>(workBuffer.data()), count, rows);
    TIFFRGBAImageEnd(&image);
    rethrowClientFailure();
    if (ok != 1) {
        libtiffError("TIFFRGBAImageGet failed");
        return false;
    }
    return true;
}

// --- Writing -----------------------------------------------------------------------------------

void TifFileDevice::BaseFormat::writePendingFields() {
    if (fields.modified && !fields.write(handle)) {
        rethrowClientFailure();
        throw std::runtime_error("TIFF fields could not be set");
    }
}

void TifFileDevice::BaseFormat::writeCurrentImage(const void* src, size_t stride, unsigned plane) {
    forEachPiece(
        fields, sampleBytes(), BaseFormat::componentsPerPixel(), static_cast<const char*>(src), stride,
        [&](const char* at, unsigned row) { writeCurrentStrip(at, stride, row, plane); },
        [&](const char* at, unsigned x, unsigned y) { writeCurrentTile(at, stride, x, y, plane); });
}

void TifFileDevice::BaseFormat::writeCurrentStrip(const void* src, size_t stride, unsigned row,
                                                  unsigned plane) {
    if (row >= fields.height || fields.rowsPerStrip == 0)
        throw std::out_of_range("TifFileDevice: strip row outside the image");
    const unsigned rows = std::min(fields.height - row, fields.rowsPerStrip);
    const uint64_t scanline = TIFFScanlineSize64(handle);
    const size_t stripSize = bufferSize(TIFFStripSize64(handle), "TIFFWriteEncodedStrip");
    // The last strip holds only the image's rows; nothing past them goes
    // into the file.
    const size_t bytes = static_cast<size_t>(std::min<uint64_t>(scanline * rows, stripSize));
    const unsigned fitting =
        std::min<unsigned>(rows, static_cast<unsigned>(bytes / std::max<uint64_t>(scanline, 1)));
    const auto strip = TIFFComputeStrip(handle, row, static_cast<uint16_t>(plane));
    // Rows that go to the file unchanged and back to back are handed to
    // libtiff as the caller holds them: an uncompressed strip in the
    // machine's order is written from the buffer it is given, unaltered.
    if (fields.compression == COMPRESSION_NONE && fitting == rows && (rows == 1 || stride == scanline) &&
        rowsStoredAsTheyAre(static_cast<size_t>(scanline), stride, fields.width)) {
        if (TIFFWriteEncodedStrip(handle, strip, const_cast<void*>(src), static_cast<tmsize_t>(bytes)) <= 0)
            writeError("TIFFWriteEncodedStrip");
        return;
    }
    const detail::KeptBytes block(stripSize);
    setCurrentData(block.data(), static_cast<size_t>(scanline), src, stride, fields.width, fitting);
    const size_t filled = size_t(fitting) * static_cast<size_t>(scanline);
    std::memset(block.data() + filled, 0, bytes - filled);
    if (TIFFWriteEncodedStrip(handle, strip, block.data(), static_cast<tmsize_t>(bytes)) <= 0)
        writeError("TIFFWriteEncodedStrip");
}

void TifFileDevice::BaseFormat::writeCurrentTile(const void* src, size_t stride, unsigned x, unsigned y,
                                                 unsigned plane) {
    if (x >= fields.width || y >= fields.height || fields.tileWidth == 0 || fields.tileLength == 0)
        throw std::out_of_range("TifFileDevice: tile origin outside the image");
    const unsigned rows = std::min(fields.height - y, fields.tileLength);
    const unsigned count = std::min(fields.width - x, fields.tileWidth);
    const uint64_t tileRow = TIFFTileRowSize64(handle);
    const size_t tileSize = bufferSize(TIFFTileSize64(handle), "TIFFWriteEncodedTile");
    const detail::KeptBytes block(tileSize);
    // The parts of an edge tile outside the image are written as zeros.
    const unsigned fitting =
        static_cast<unsigned>(std::min<uint64_t>(rows, tileSize / std::max<uint64_t>(tileRow, 1)));
    setCurrentData(block.data(), static_cast<size_t>(tileRow), src, stride, count, fitting);
    const size_t filled = size_t(fitting) * static_cast<size_t>(tileRow);
    std::memset(block.data() + filled, 0, tileSize - filled);
    if (TIFFWriteEncodedTile(handle, TIFFComputeTile(handle, x, y, 0, static_cast<uint16_t>(plane)),
                             block.data(), static_cast<tmsize_t>(tileSize)) <= 0)
        writeError("TIFFWriteEncodedTile");
}

void TifFileDevice::BaseFormat::setAttributes(const nlohmann::json& json) {
    requireWriting("TifFileDevice::setAttributes");
    IoImageFileRecords::Attributes a;
    json.get_to(a);
    // The caller's samples are written as they are: a depth without a
    // storage width of its own (12 bits in 16, 1 in 8) would be cut to the
    // packed row length under a BitsPerSample that reads other values, and
    // a float is 32 bits wide. Refused before any field is set.
    const bool isFloat = a.pixelDataType == IoImageFileRecords::PixelDataFormat::Float;
    const long long bits = a.bitsPerComponentInMemory;
    if (isFloat ? bits != 32 : bits != 8 && bits != 16 && bits != 32)
        throw std::invalid_argument("TifFileDevice::setAttributes: " + std::to_string(bits) + "-bit " +
                                    (isFloat ? "float" : "unsigned") +
                                    " samples cannot be stored as they are (8, 16 or 32 bits unsigned, "
                                    "32 bits float)");
    // SamplesPerPixel is a 16-bit field: more would wrap to another count.
    if (a.componentCount < 1 || a.componentCount > 0xFFFF)
        throw std::invalid_argument("TifFileDevice::setAttributes: " + std::to_string(a.componentCount) +
                                    " components cannot be stored (1 to 65535)");
    fields.width = static_cast<uint32_t>(a.widthPx);
    fields.height = static_cast<uint32_t>(a.heightPx);
    fields.bitsPerSample = static_cast<uint32_t>(a.bitsPerComponentInMemory);
    if (a.pixelDataType == IoImageFileRecords::PixelDataFormat::Float) {
        fields.maxSampleValue = 0;
        fields.sampleFormat = SAMPLEFORMAT_IEEEFP;
    } else {
        // 2^significant - 1; none for 32 significant bits and more (the
        // whole sample) or none at all, where a remainder would give another
        // maximum. The directory holds only one that fits its 16 bits.
        const long long s = a.bitsPerComponentSignificant;
        fields.maxSampleValue = s > 0 && s < 32 ? (1u << s) - 1 : 0;
        fields.sampleFormat = SAMPLEFORMAT_UINT;
    }
    fields.samplesPerPixel = static_cast<uint32_t>(a.componentCount);
    fields.planarConfig = PLANARCONFIG_CONTIG;
    fields.photometric = a.componentCount == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    fields.compression =
        a.compressionType != IoImageFileRecords::CompressionType::None ? COMPRESSION_LZW : COMPRESSION_NONE;
    if (a.tileWidthPx > 0 && a.tileWidthPx < a.widthPx && a.tileHeightPx > 0 && a.tileHeightPx < a.heightPx) {
        fields.tileWidth = static_cast<uint32_t>(a.tileWidthPx);
        fields.tileLength = static_cast<uint32_t>(a.tileHeightPx);
        fields.rowsPerStrip = 0;
    } else {
        fields.tileWidth = 0;
        fields.tileLength = 0;
        fields.rowsPerStrip = 1;
    }
    fields.modified = true;
}

void TifFileDevice::BaseFormat::setMetadata(const nlohmann::json& json) {
    requireWriting("TifFileDevice::setMetadata");
    IoImageFileRecords::Metadata m;
    json.get_to(m);
    setMetadataRecord(m);
}

void TifFileDevice::BaseFormat::setMetadataRecord(const IoImageFileRecords::Metadata& m) {
    requireWriting("TifFileDevice::setMetadata");
    const uint32_t photometric =
        fields.samplesPerPixel == 3 && m.channels.size() == 1 && m.channels.front().volume.componentCount == 3
            ? PHOTOMETRIC_RGB
            : PHOTOMETRIC_MINISBLACK;
    if (photometric != fields.photometric) {
        fields.photometric = photometric;
        fields.modified = true;
    }
}

// --- Metadata ----------------------------------------------------------------------------------

nlohmann::json TifFileDevice::BaseFormat::makeAttributes(unsigned sequenceCount) const {
    const uint32_t components = static_cast<uint32_t>(planes() * componentsPerPixel());
    const uint32_t stored = static_cast<uint32_t>(bitsPerComponentStored());
    // The frames' row rule at the 4-byte alignment of stored rows, in 64
    // bits (a 32-bit product wraps on wide rows).
    const uint64_t widthBytes = detail::boundedRowBytes(fields.width, static_cast<uint64_t>(sampleBytes()),
                                                        components, detail::kStoredRowAlignment);
    nlohmann::json a = {
        {"uiWidth_u32", fields.width},
        {"uiWidthBytes_u32", widthBytes},
        {"uiHeight_u32", fields.height},
        {"uiComp_u32", components},
        {"uiBpcInMemory_u32", stored},
        {"uiBpcSignificant_u32", static_cast<uint32_t>(bitsPerComponentUsed())},
        {"uiSequenceCount_u32", sequenceCount},
        {"eCompression_i32", 0},
        {"dCompressionParam_dbl", 1.0},
    };
    long long tw = 0, th = 0, rows = 0;
    if (isTiled(&tw, &th)) {
        a["uiTileWidth_u32"] = static_cast<uint32_t>(tw);
        a["uiTileHeight_u32"] = static_cast<uint32_t>(th);
    } else if (isStriped(&rows)) {
        a["uiTileWidth_u32"] = fields.width;
        a["uiTileHeight_u32"] = static_cast<uint32_t>(rows);
    }
    return a;
}

uint64_t TifFileDevice::BaseFormat::fileSize() const {
    // Asked once: a file device asks the system each time, and the pieces of
    // a frame are many.
    if (m_fileSize == noFileSize) {
        const long long size = byteDevice(handle)->size();
        m_fileSize = size > 0 ? static_cast<uint64_t>(size) : 0;
    }
    return m_fileSize;
}

double TifFileDevice::BaseFormat::fileCreationTime() const {
    return detail::deviceCreationTime(byteDevice(handle));
}

const JsonMetadata::LoopIndexTable& TifFileDevice::BaseFormat::loopTable() {
    return oneFrame;
}

JsonMetadata::LoopIndexTable::Rows TifFileDevice::BaseFormat::allLoopIndexes() {
    JsonMetadata::LoopIndexTable::Rows rows;
    loopTable().appendRows(rows);
    return rows;
}

nlohmann::json TifFileDevice::BaseFormat::rawMetadata() {
    return JsonMetadata::composeRawMetadata(nlohmann::json::array({makeAttributes(1)}), nullptr, nullptr,
                                            nullptr);
}

namespace {

// The keys that name the sample type in the attributes and the channel and
// frame metadata.
bool isSampleTypeKey(const std::string& key) {
    return key == "pixelDataType" || key == "componentDataType";
}

void replaceSampleType(nlohmann::json& value, const char* type) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (isSampleTypeKey(it.key()) && it->is_string())
                *it = type;
            else
                replaceSampleType(*it, type);
        }
    } else if (value.is_array()) {
        for (nlohmann::json& element : value) replaceSampleType(element, type);
    }
}

}  // namespace

nlohmann::json TifFileDevice::BaseFormat::withSampleType(nlohmann::json document,
                                                         const std::string& pointer) const {
    // The metadata translation takes 32 significant bits for floats; only a
    // file of unsigned 32-bit samples says otherwise.
    if (dataFormat() == IoImageDataDevice::DataFormatFloat || bitsPerComponentUsed() != 32) return document;
    const size_t slash = pointer.rfind('/');
    if (document.is_string() && slash != std::string::npos && isSampleTypeKey(pointer.substr(slash + 1)))
        return "unsigned";
    replaceSampleType(document, "unsigned");
    return document;
}

nlohmann::json TifFileDevice::BaseFormat::attributes() {
    return withSampleType(JsonMetadata::attributes(rawMetadata()));
}

nlohmann::json TifFileDevice::BaseFormat::metadata() {
    const nlohmann::json raw = rawMetadata();
    const nlohmann::json global = JsonMetadata::globalMetadata(raw, nullptr, nullptr, fileCreationTime());
    return withSampleType(JsonMetadata::metadata(raw, global, {}, {}));
}

ByteBuffer TifFileDevice::BaseFormat::customData(const std::string&) {
    return {};
}

ByteBuffer TifFileDevice::BaseFormat::customData(const std::string&, unsigned) {
    return {};
}

nlohmann::json TifFileDevice::BaseFormat::customMetadata(const std::string&) {
    return nullptr;
}

nlohmann::json TifFileDevice::BaseFormat::customMetadata(const std::string&, unsigned) {
    return nullptr;
}

nlohmann::json TifFileDevice::BaseFormat::experiment() {
    return nullptr;
}

nlohmann::json TifFileDevice::BaseFormat::frameMetadata(unsigned, const std::string&) {
    return nullptr;
}

nlohmann::json TifFileDevice::BaseFormat::textInfo() {
    return nullptr;
}

}  // namespace Tov
