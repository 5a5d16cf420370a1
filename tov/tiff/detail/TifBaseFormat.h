#pragma once
// The format strategy of the TIFF device for any TIFF file: one frame, its
// geometry and sample layout, the pixels of a plane, strip or tile converted
// to the frame storage (8, 16 or 32 bits a sample, colour as blue, green,
// red, palettes expanded, MinIsWhite turned into MinIsBlack), minimal
// metadata derived from the fields, and the writing of one new file.
//
// A handle open for reading has its directory count from the file; a frame
// index past it throws std::out_of_range. A handle being written gets its
// directories in ascending order. The setters refuse (std::logic_error) on
// a handle open for reading.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/DefaultInitAllocator.h"
#include "tov/core/Export.h"
#include "tov/core/IoImageDataDevice.h"
#include "tov/core/IoImageFileRecords.h"
#include "tov/core/detail/FrameGeometry.h"
#include "tov/metadata/LoopIndexTable.h"
#include "tov/tiff/TifFileDevice.h"
#include "tov/tiff/detail/TifFields.h"

namespace Tov {

class TOV_INTERNAL TifFileDevice::BaseFormat {
public:
    // "No directory selected yet".
    static constexpr uint32_t noDirectory = 0xFFFFFFFFu;

    // A new strategy owned by the caller. For a handle open for reading the
    // fields are those of directory 0 (std::runtime_error for a missing
    // required field); for one being written they are all zero.
    static BaseFormat* create(TIFF* handle);

    virtual ~BaseFormat();

    BaseFormat(const BaseFormat&) = delete;
    BaseFormat& operator=(const BaseFormat&) = delete;

    virtual bool isTiled(long long* tileWidth, long long* tileHeight) const;
    virtual bool isStriped(long long* rowsPerStrip) const;
    virtual IoImageDataDevice::DataFormat dataFormat() const;
    virtual IoImageDataDevice::Interpretation interpretation() const;
    virtual long long width() const;
    virtual long long height() const;
    virtual long long bitsPerComponentUsed() const;
    // bitsPerComponentUsed of a directory of these fields.
    static long long significantBits(const Fields& fields);
    virtual long long bitsPerComponentStored() const;
    virtual long long componentsPerPixel() const;
    virtual long long planes() const;
    // x, y and row are pixel coordinates of the tile's origin or the strip's
    // first row; stride is the caller's row stride in bytes.
    virtual void readPlane(unsigned frame, unsigned plane, void* dst, size_t stride);
    virtual void readTile(unsigned frame, unsigned plane, unsigned x, unsigned y, void* dst, size_t stride);
    virtual void readStrip(unsigned frame, unsigned plane, unsigned row, void* dst, size_t stride);
    // The whole frame packed as IoImageDataDevice::packedImage stores it
    // (every channel of a pixel side by side, rows `stride` bytes apart),
    // each strip or tile decoded once.
    virtual void readPackedFrame(unsigned frame, void* dst, size_t stride);
    // requireStoredBytesFillPage for every page of the frame.
    virtual void requireFrameFilled(unsigned frame);
    virtual void writePlane(unsigned frame, unsigned plane, const void* src, size_t stride);
    virtual void writeTile(unsigned frame, unsigned plane, unsigned x, unsigned y, const void* src,
                           size_t stride);
    virtual void writeStrip(unsigned frame, unsigned plane, unsigned row, const void* src, size_t stride);
    // The loop coordinates of the frames: one frame without loops here.
    virtual const JsonMetadata::LoopIndexTable& loopTable();
    // Every row of loopTable(), where listing them is in proportion to the
    // file.
    virtual JsonMetadata::LoopIndexTable::Rows allLoopIndexes();
    virtual nlohmann::json attributes();
    virtual void setAttributes(const nlohmann::json& attributes);
    virtual ByteBuffer customData(const std::string& name);
    virtual ByteBuffer customData(const std::string& name, unsigned seq);
    virtual nlohmann::json customMetadata(const std::string& name);
    virtual nlohmann::json customMetadata(const std::string& name, unsigned seq);
    virtual nlohmann::json experiment();
    virtual nlohmann::json frameMetadata(unsigned seq, const std::string& pointer);
    virtual nlohmann::json metadata();
    virtual void setMetadata(const nlohmann::json& metadata);
    // setMetadata for metadata read as the record already.
    virtual void setMetadataRecord(const IoImageFileRecords::Metadata& metadata);
    virtual nlohmann::json rawMetadata();
    virtual nlohmann::json textInfo();

    // Bytes of one stored sample: the frames' size classes of the file's
    // bits, none above 32 bits (no frame storage holds them). The frame's own
    // rows have no padding: `pixels` pixels take frameRowBytes(pixels), which
    // cannot overflow (a TIFF row has at most 2^32 pixels of 65535 samples).
    long long sampleBytes() const {
        if (fields.rgba) return 1;
        return detail::storedSampleBytes(fields.bitsPerSample);
    }
    size_t frameRowBytes(uint64_t pixels) const {
        return static_cast<size_t>(
            detail::boundedRowBytes(pixels, static_cast<uint64_t>(sampleBytes()),
                                    static_cast<uint64_t>(BaseFormat::componentsPerPixel()), 1));
    }

    // The attribute record of the legacy metadata for this geometry.
    nlohmann::json makeAttributes(unsigned sequenceCount) const;
    // A document of the metadata translation (or the part of it `pointer`
    // selects) with its sample types ("pixelDataType", "componentDataType")
    // as the file's sample format says: the translation derives them from
    // the significant bits alone, which makes unsigned 32-bit samples floats.
    nlohmann::json withSampleType(nlohmann::json document, const std::string& pointer = "") const;

    // Set by the frame object before every read (its property 3).
    void setThrowOnError(bool on) { throwOnError = on; }
    bool throwsOnError() const { return throwOnError; }
    // Writes the fields when they were changed; std::runtime_error when
    // libtiff refuses one.
    void writePendingFields();

    // Conversion of one decoded strip or tile (`srcLength` valid bytes,
    // rows `srcRowSize` apart) into the caller's rows. May modify `src`
    // (MinIsWhite inversion). Rows that cannot be converted are zeroed.
    // std::invalid_argument for a null or empty buffer, and for a source
    // shorter than `rows` rows.
    void currentData(void* dst, size_t dstStride, void* src, size_t srcLength, size_t srcRowSize,
                     unsigned count, unsigned rows, unsigned short plane);
    // Builds the palette of a palette image once.
    void checkPaletteLoaded();
    // RGBA raster pixels (red, green, blue, alpha) to blue, green, red.
    void currentDataRGB(void* dst, size_t dstStride, const void* src, size_t srcStride, unsigned count,
                        unsigned rows);
    // Copies `rows` rows of `count` pixels (never more than either stride)
    // from the caller's rows into a strip or tile buffer, the rest of each
    // row zeroed; colour pixels go from blue, green, red to the file's red,
    // green, blue.
    void setCurrentData(void* dst, size_t dstStride, const void* src, size_t srcStride, unsigned count,
                        unsigned rows);
    // The bytes of each row setCurrentData copies.
    size_t storedRowBytes(size_t dstStride, size_t srcStride, unsigned count) const;
    // setCurrentData would copy each row whole and unchanged: the caller's
    // rows can go to the file as they are.
    bool rowsStoredAsTheyAre(size_t dstStride, size_t srcStride, unsigned count) const;
    // std::runtime_error with the text when throwOnError is set; first, and
    // whatever throwOnError says, a failure a client procedure met inside
    // libtiff (rethrowClientFailure).
    void runtimeError(const char* text) const;
    // The failure a client procedure or message handler met inside libtiff,
    // thrown as itself once libtiff has returned; nothing when none.
    void rethrowClientFailure() const;
    // Throws what a failed libtiff write call met (the client's failure, or
    // std::runtime_error "`call` failed"); the new file is then incomplete.
    [[noreturn]] void writeError(const char* call) const;
    // Where the device keeps libtiff's last error message; a failed libtiff
    // call then adds it to its own text ("TIFFReadEncodedStrip failed: ...").
    void setLibtiffMessage(std::string* message) { libtiffMessage = message; }
    // Forgets a message of an earlier call; the frame object does so before
    // every read.
    void forgetLibtiffMessage() {
        if (libtiffMessage != nullptr) libtiffMessage->clear();
    }
    // runtimeError for a libtiff call that failed, with libtiff's message,
    // which is then forgotten.
    void libtiffError(const char* call) const;

protected:
    BaseFormat(TIFF* handle, const Fields& fields, uint32_t directoryCount, uint32_t currentDirectory,
               bool writing);

    // Selects directory d: reading, d must be below the directory count
    // (std::out_of_range); writing, d may also be the next new directory.
    void setCurrentDirectory(uint32_t d);
    void readCurrentImage(void* dst, size_t stride, unsigned plane);
    // The current directory's image into packed rows: its channels (as one
    // page's frame holds them) at `firstChannel` of pixels of `channels`
    // channels.
    void readPagePacked(void* dst, size_t stride, unsigned firstChannel, unsigned channels);
    // readPagePacked for a page of several planes.
    void readPlanesPacked(void* dst, size_t stride, unsigned firstChannel, unsigned channels);
    // The three colour planes of a striped page into pixels of three
    // channels of `bytes` bytes.
    void readColourPlanesPacked(char* out, size_t stride, unsigned bytes);
    // Every pixel of the strip or tile is written: converted, or zeroed after
    // a failure that is not thrown.
    void readCurrentStrip(void* dst, size_t stride, unsigned row, unsigned plane);
    void readCurrentTile(void* dst, size_t stride, unsigned x, unsigned y, unsigned plane);
    // std::runtime_error unless the reads since the pixel count was `before`
    // wrote every pixel of `planeCount` planes of the image.
    void requireWritten(uint64_t before, unsigned planeCount) const;
    void writeCurrentImage(const void* src, size_t stride, unsigned plane);
    void writeCurrentStrip(const void* src, size_t stride, unsigned row, unsigned plane);
    void writeCurrentTile(const void* src, size_t stride, unsigned x, unsigned y, unsigned plane);
    // Bytes of strip or tile `strile` decoded into workBuffer, or -1 after a
    // failure that is not thrown.
    long long loadCurrentPiece(uint32_t strile, bool tiled);
    // `rows` rows of `count` pixels from (x, y) through libtiff's RGBA
    // interface into workBuffer (rows count x 4 bytes apart), in the order
    // the file stores them whatever its Orientation; false after a failure
    // that is not thrown.
    bool loadRGBA(unsigned x, unsigned y, unsigned count, unsigned rows);
    // The strip or tile has a place in the file: an offset of 0 (also what
    // libtiff gives for an entry a short offsets array lacks) has none.
    bool strileHasData(uint32_t strile) const;
    // Why a strip or tile of a sample plane that the RGBA interface reads for
    // the piece at (x, y) of `rows` rows cannot be read (strileHasData,
    // strileCanFill); empty when every one can.
    std::string rgbaStrilesProblem(unsigned x, unsigned y, unsigned rows) const;
    // The one check of a strip or tile before it is decoded: why strip or
    // tile `strile`, whose piece at (x, y) has `rows` rows in the image,
    // cannot be read (no data, or too few bytes for its rows:
    // strileHasData, strileCanFill), the text naming the piece; empty when
    // it can.
    std::string strileProblem(uint32_t strile, unsigned x, unsigned y, unsigned rows, bool tiled) const;
    // The stored bytes of strip or tile `strile` can decode to the `rows`
    // rows of it that lie in the image: its byte count, cut at the end of a
    // file of `fileSize` bytes, times the most the file's codec can expand a
    // byte to.
    bool strileCanFill(uint32_t strile, unsigned rows, uint64_t fileSize) const;
    // Before a read of the current page writes or allocates anything: with
    // throwOnError, std::runtime_error unless every strip or tile of the page
    // has data and can fill its rows (strileCanFill), so that what a small
    // file merely claims costs nothing. Without, each piece that cannot is
    // zeroed when it is read, without being decoded. A page found whole is
    // not walked again.
    void requireStoredBytesFillPage();
    bool pageFoundWhole(uint32_t directory) const {
        return directory < m_pagesFoundWhole.size() && m_pagesFoundWhole[directory];
    }
    // False for floating-point samples the file stores in other than 32 bits
    // (the fields name them 32-bit samples).
    bool floatSamplesServed() const;
    // std::logic_error unless the handle is being written.
    void requireWriting(const char* operation) const;
    // Bytes of the file being read, as it was at the first question.
    uint64_t fileSize() const;
    // Julian day of the byte device's file, 0.0 for a memory image.
    double fileCreationTime() const;

    TIFF* handle;
    Fields fields;
    uint32_t directoryCount;
    uint32_t currentDirectory;
    ByteBuffer workBuffer;
    // A strip or tile converted to frame storage on its way into packed rows.
    ByteBuffer pieceBuffer;
    ByteBuffer palette;
    JsonMetadata::LoopIndexTable oneFrame;
    // Where directory d starts in the file, when the strategy has walked the
    // chain; setCurrentDirectory then goes there at once.
    std::vector<uint64_t> directoryOffsets;
    bool throwOnError = false;
    bool writing;
    std::string* libtiffMessage = nullptr;

private:
    // The bytes [offset, offset + length) of the file being read, through
    // one read-only mapping of the whole file kept for the strategy's life;
    // null when the byte device does not map.
    const char* fileBytes(uint64_t offset, uint64_t length);
    // The caller's rows, `stride` apart, are the file's decoded rows: no
    // conversion, no padding.
    bool rowsAreFileRows(size_t stride) const;
    // Strips hold their decoded bytes as they are (no compression, bit
    // reversal or byte swapping).
    bool storedAsDecoded() const;
    // The start of sample plane `plane` in the file when its strips hold
    // their decoded rows as they are, back to back.
    bool planeInFile(unsigned plane, uint64_t* start) const;
    // A plane whose uncompressed strips lie back to back in the file, in one
    // read call or, `fromMapping`, one copy from the mapping; false when the
    // plane does not qualify.
    bool readPlaneAtOnce(void* dst, size_t stride, unsigned plane, bool fromMapping);
    // Rows of `rowBytes` bytes that a buffer read in bands takes at a time.
    unsigned bandRows(size_t rowBytes) const;
    // The three colour planes of such a file into pixels of three channels
    // of `bytes` bytes, through read calls; false when they do not qualify.
    bool readColourPlanesAtOnce(char* out, size_t stride, unsigned bytes);
    // The first `bytes` decoded bytes of strip or tile `strile`, straight
    // from the mapping of a file that stores them as they decode; null when
    // the piece does not qualify (libtiff then decodes it).
    const char* mappedPiece(uint32_t strile, uint64_t bytes);
    // Copies an uncompressed strip straight from the mapping; false when
    // the strip does not qualify (libtiff then decodes it).
    bool copyMappedStrip(uint32_t strip, void* dst, uint64_t bytes);

    // The strip at row y (x 0, count the width) or the tile at (x, y) of
    // `count` x `rows` pixels in the image, into the caller's rows.
    void convertPiece(void* dst, size_t stride, unsigned x, unsigned y, unsigned count, unsigned rows,
                      unsigned plane, bool tiled);

    // The directory and plane of the last whole-plane read (kColourPlanesPacked
    // for the three colour planes packed at once).
    static constexpr unsigned kColourPlanesPacked = 0xFFFFFFFFu;
    std::pair<uint32_t, unsigned> m_lastPlaneRead{noDirectory, 0};
    // Pixels the strip and tile reads have written, for requireWritten.
    uint64_t m_pixelsWritten = 0;
    // The pages requireStoredBytesFillPage found whole, by directory.
    std::vector<bool> m_pagesFoundWhole;
    static constexpr uint64_t noFileSize = ~uint64_t{0};
    mutable uint64_t m_fileSize = noFileSize;
    const char* m_mapping = nullptr;
    uint64_t m_mappingSize = 0;
    bool m_mappingTried = false;
};

}  // namespace Tov
