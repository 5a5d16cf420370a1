#include "tov/tiff/detail/TifTovFormat.h"

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>

#include <tiffio.h>

#include "tov/core/IoDevice.h"
#include "tov/metadata/JsonMetadata.h"
#include "tov/metadata/detail/MetadataDocuments.h"
#include "tov/tiff/detail/TifFileDeviceImpl.h"
#include "tov/tiff/detail/TifPixelConversion.h"

namespace Tov {

namespace {

using nlohmann::json;

constexpr const char* kExperiment = "ExperimentTiffV1_0";
constexpr const char* kTextInfo = "TextInfoTiffV1_0";
constexpr const char* kMetadata = "MetadataTiffV1_0";
constexpr const char* kFrameTimes = "AcqTimesCache";

// --- Tags ---------------------------------------------------------------------

// The element count of a tag read with its values, in the width of the tag's
// definition: 32 bits for the definitions libtiff makes itself for the tags
// a directory carries (reading a directory drops registered definitions and
// makes these, with the file's type), 16 bits for one registered with a
// 16-bit variable count.
bool getCounted(TIFF* handle, const TIFFField* field, uint64_t* count, const void** values) {
    *count = 0;
    *values = nullptr;
    const uint32_t tag = TIFFFieldTag(field);
    int ok = 0;
    switch (TIFFFieldSetGetCountSize(field)) {
        case 4: {
            uint32_t n = 0;
            ok = TIFFGetField(handle, tag, &n, values);
            *count = n;
            break;
        }
        case 2: {
            uint16_t n = 0;
            ok = TIFFGetField(handle, tag, &n, values);
            *count = n;
            break;
        }
        default:
            return false;
    }
    return ok == 1 && *values != nullptr && *count != 0;
}

// The bytes of a blob tag of the current directory. A tag of a wider type
// than bytes holds count elements of that width.
ByteBuffer readBlob(TIFF* handle, uint32_t tag) {
    const TIFFField* field = TIFFFindField(handle, tag, TIFF_ANY);
    if (field == nullptr || !TIFFFieldPassCount(field)) return {};
    const int width = TIFFFieldSetGetSize(field);
    uint64_t count = 0;
    const void* values = nullptr;
    if (width <= 0 || !getCounted(handle, field, &count, &values)) return {};
    const char* bytes = static_cast<const char*>(values);
    return ByteBuffer(bytes, bytes + count * static_cast<uint64_t>(width));
}

template <class T>
double first(const void* values) {
    T v;
    std::memcpy(&v, values, sizeof v);
    return static_cast<double>(v);
}

// The first value of a tag, read as the type its definition stores (the
// file's own type for libtiff's definitions); NaN when absent or of a type
// without a plain number.
double readFirstNumber(TIFF* handle, uint32_t tag) {
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    const TIFFField* field = TIFFFindField(handle, tag, TIFF_ANY);
    if (field == nullptr || !TIFFFieldPassCount(field)) return none;
    uint64_t count = 0;
    const void* values = nullptr;
    if (!getCounted(handle, field, &count, &values)) return none;
    const int width = TIFFFieldSetGetSize(field);
    switch (TIFFFieldDataType(field)) {
        case TIFF_DOUBLE:
            return width == 8 ? first<double>(values) : none;
        case TIFF_FLOAT:
            return width == 4 ? first<float>(values) : none;
        case TIFF_BYTE:
        case TIFF_UNDEFINED:
            return width == 1 ? first<uint8_t>(values) : none;
        case TIFF_SBYTE:
            return width == 1 ? first<int8_t>(values) : none;
        case TIFF_SHORT:
            return width == 2 ? first<uint16_t>(values) : none;
        case TIFF_SSHORT:
            return width == 2 ? first<int16_t>(values) : none;
        case TIFF_LONG:
        case TIFF_IFD:
            return width == 4 ? first<uint32_t>(values) : none;
        case TIFF_SLONG:
            return width == 4 ? first<int32_t>(values) : none;
        case TIFF_LONG8:
        case TIFF_IFD8:
            return width == 8 ? first<uint64_t>(values) : none;
        case TIFF_SLONG8:
            return width == 8 ? first<int64_t>(values) : none;
        default:
            return none;
    }
}

// Pages per frame: the value truncated, when that is 1 to 65535; anything
// else (absent, 0, NaN, negative, huge) counts as 1.
uint16_t compPlanesOf(double value) {
    if (!std::isfinite(value)) return 1;
    const double whole = std::trunc(value);
    return whole >= 1 && whole <= 65535 ? static_cast<uint16_t>(whole) : 1;
}

bool imageSize(TIFF* handle, uint32_t* width, uint32_t* height) {
    *width = 0;
    *height = 0;
    return TIFFGetField(handle, TIFFTAG_IMAGEWIDTH, width) == 1 &&
           TIFFGetField(handle, TIFFTAG_IMAGELENGTH, height) == 1;
}

// --- Blobs ----------------------------------------------------------------------

// Reads the little-endian fields of a blob; every read is checked against
// the blob's end in 64 bits.
class BlobReader {
public:
    explicit BlobReader(const ByteBuffer& blob) : m_blob(blob) {}

    bool u32(uint32_t* value) {
        if (m_blob.size() - m_pos < 4) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(m_blob.data() + m_pos);
        *value = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        m_pos += 4;
        return true;
    }

    // A name of 16-bit units, of which each gives its low (first) byte.
    bool name(std::string* text) {
        uint32_t length = 0;
        if (!u32(&length) || (m_blob.size() - m_pos) / 2 < length) return false;
        text->resize(length);
        for (uint32_t i = 0; i < length; ++i) (*text)[i] = m_blob[m_pos + 2 * uint64_t(i)];
        m_pos += 2 * uint64_t(length);
        return true;
    }

    // Size, then offset of data that must lie inside the blob.
    bool span(uint64_t* offset, uint64_t* size) {
        uint32_t s = 0, o = 0;
        if (!u32(&s) || !u32(&o)) return false;
        if (o > m_blob.size() || s > m_blob.size() - o) return false;
        *offset = o;
        *size = s;
        return true;
    }

private:
    const ByteBuffer& m_blob;
    uint64_t m_pos = 0;
};

// --- The directory chain, without libtiff ------------------------------------------

// The bytes of the file through its byte device, a window of them at a
// time: the directories of a chain usually lie close together, so that one
// read serves many (a mapping would fault in a page for each).
class FileWindow {
public:
    explicit FileWindow(IoDevice& device) : m_device(device), m_size(device.size()) {}

    // The `length` bytes at `offset`; null when they reach past the end of
    // the file or cannot be read.
    const unsigned char* bytes(uint64_t offset, uint64_t length) {
        if (m_size < 0 || offset > uint64_t(m_size) || length > uint64_t(m_size) - offset) return nullptr;
        if (offset < m_start || offset - m_start > m_filled || length > m_filled - (offset - m_start)) {
            const uint64_t n =
                std::min<uint64_t>(std::max<uint64_t>(kWindow, length), uint64_t(m_size) - offset);
            m_window.resize(static_cast<size_t>(n));
            m_device.seek(static_cast<long long>(offset), IoDevice::Begin);
            m_start = offset;
            m_filled = m_device.readData(m_window.data(), static_cast<size_t>(n));
            if (length > m_filled) return nullptr;
        }
        return m_window.data() + (offset - m_start);
    }

private:
    static constexpr uint64_t kWindow = uint64_t(256) << 10;
    IoDevice& m_device;
    long long m_size;
    std::vector<unsigned char> m_window;
    uint64_t m_start = 0;
    uint64_t m_filled = 0;
};

// The unsigned number of `width` bytes in the file's byte order.
uint64_t numberAt(const unsigned char* bytes, unsigned width, bool bigEndian) {
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value = value << 8 | bytes[bigEndian ? i : width - 1 - i];
    return value;
}

bool isBlobTag(uint64_t tag) {
    return tag == TifTags::data || tag == TifTags::variant || tag == TifTags::dataSeq ||
           tag == TifTags::variantSeq;
}

// True when no directory of the file's chain has an entry of a blob tag, so
// that no directory libtiff can select gives a blob. False when one has, and
// whenever the chain is not plainly readable (a header or directory reaching
// past the end): libtiff then answers. Each directory is looked at once or
// twice: a chain that returns to itself is found without remembering every
// directory (Brent's cycle search).
bool chainWithoutBlobTags(FileWindow& file) {
    const unsigned char* header = file.bytes(0, 8);
    if (header == nullptr ||
        !((header[0] == 'I' && header[1] == 'I') || (header[0] == 'M' && header[1] == 'M')))
        return false;
    const bool bigEndian = header[0] == 'M';
    const uint64_t version = numberAt(header + 2, 2, bigEndian);
    const bool big = version == 43;
    if (!big && version != 42) return false;
    if (big && (numberAt(header + 4, 2, bigEndian) != 8 || numberAt(header + 6, 2, bigEndian) != 0))
        return false;
    const unsigned countWidth = big ? 8 : 2;
    const unsigned entryWidth = big ? 20 : 12;
    const unsigned offsetWidth = big ? 8 : 4;
    const unsigned char* first = file.bytes(big ? 8 : 4, offsetWidth);
    if (first == nullptr) return false;
    uint64_t directory = numberAt(first, offsetWidth, bigEndian);
    uint64_t mark = 0, power = 1, steps = 0;
    while (directory != 0) {
        if (directory == mark) return true;  // every directory of the loop was seen
        const unsigned char* count = file.bytes(directory, countWidth);
        if (count == nullptr) return false;
        const uint64_t entries = numberAt(count, countWidth, bigEndian);
        // The entries and the link to the next directory, all inside the
        // file; libtiff reads no directory of more than 4096 entries.
        if (entries > 4096) return false;
        const unsigned char* at = file.bytes(directory + countWidth, entries * entryWidth + offsetWidth);
        if (at == nullptr) return false;
        for (uint64_t e = 0; e < entries; ++e)
            if (isBlobTag(numberAt(at + e * entryWidth, 2, bigEndian))) return false;
        if (++steps == power) {
            mark = directory;
            power *= 2;
            steps = 0;
        }
        directory = numberAt(at + entries * entryWidth, offsetWidth, bigEndian);
    }
    return true;
}

// Whether the file may be one with private tags. A file without any blob tag
// is answered from its directory chain, which costs a glance at each
// directory instead of libtiff reading every one.
bool mayCarryBlobs(TIFF* handle) {
    IoDevice* device = clientState(handle).device.get();
    if (device == nullptr) return true;
    try {
        FileWindow file(*device);
        return !chainWithoutBlobTags(file);
    } catch (const std::exception&) {
        return true;
    }
}

// A directory read by libtiff; an allocation that failed in it is the
// read's failure. libtiff says so in most of its messages (the device keeps
// those), but not in all: the allocator's ENOMEM, errno cleared before the
// read, tells it too. A read that stopped there is no end of the chain, one
// that went on without a tag no directory without it.
template <class Read>
int readDirectory(Read read) {
    errno = 0;
    const int result = read();
    if (errno == ENOMEM) throw std::bad_alloc();
    return result;
}

}  // namespace

// --- Creation ---------------------------------------------------------------------

TifFileDevice::TovFormat* TifFileDevice::TovFormat::create(TIFF* handle) {
    if (TIFFGetMode(handle) != O_RDONLY) return nullptr;
    // A file of one page has its one directory loaded already; only a chain
    // of several is worth the glance.
    if (!TIFFLastDirectory(handle) && !mayCarryBlobs(handle)) return nullptr;

    // Pages of the first page's size; one of another size means the pages
    // are no acquisition, and the tags are taken from the first page alone.
    uint32_t width = 0, height = 0;
    imageSize(handle, &width, &height);
    uint64_t pages = 1;
    bool sameSize = true;
    // Where each page starts, so that a frame read goes to its page at once.
    std::vector<uint64_t> offsets{TIFFCurrentDirOffset(handle)};
    while (readDirectory([handle] { return TIFFReadDirectory(handle); }) == 1) {
        uint32_t w = 0, h = 0;
        if (!imageSize(handle, &w, &h) || w != width || h != height) {
            sameSize = false;
            break;
        }
        offsets.push_back(TIFFCurrentDirOffset(handle));
        ++pages;
    }
    if (!sameSize) {
        pages = 1;
        offsets.resize(1);
    }
    // A read that failed ended the chain early (or dropped a tag): that is
    // the device's failure, not the file's last page.
    clientState(handle).rethrowClientFailure();
    // A directory that failed to read leaves the handle in no defined state:
    // the tag directory is selected again.
    const bool selected =
        readDirectory([&] { return TIFFSetDirectory(handle, static_cast<tdir_t>(pages - 1)); }) == 1;
    clientState(handle).rethrowClientFailure();
    if (!selected) return nullptr;

    ByteBuffer data = readBlob(handle, TifTags::data);
    ByteBuffer variant = readBlob(handle, TifTags::variant);
    ByteBuffer dataSeq = readBlob(handle, TifTags::dataSeq);
    ByteBuffer variantSeq = readBlob(handle, TifTags::variantSeq);
    if (data.empty() && variant.empty() && dataSeq.empty() && variantSeq.empty()) return nullptr;

    const uint16_t compPlanes = compPlanesOf(readFirstNumber(handle, TifTags::compPlanes));
    const Fields fields(handle);
    auto* format = new TovFormat(handle, static_cast<uint32_t>(pages), compPlanes, fields, std::move(data),
                                 std::move(variant), std::move(dataSeq), std::move(variantSeq));
    format->directoryOffsets = std::move(offsets);
    return format;
}

namespace {

// Layout A: count, then per entry name, size and offset.
template <class Named, class Span>
void parseNamed(const ByteBuffer& blob, Named& entries) {
    BlobReader in(blob);
    uint32_t count = 0;
    if (!in.u32(&count)) return;
    for (uint32_t i = 0; i < count; ++i) {
        std::string name;
        Span span;
        if (!in.name(&name) || !in.span(&span.offset, &span.size)) return;
        entries.emplace(std::move(name), span);
    }
}

// Layout B: count, then per name the name and its sequence entries
// (sequence, size, offset).
template <class Sequenced, class Span>
void parseSequenced(const ByteBuffer& blob, Sequenced& entries) {
    BlobReader in(blob);
    uint32_t count = 0;
    if (!in.u32(&count)) return;
    for (uint32_t i = 0; i < count; ++i) {
        std::string name;
        uint32_t sequences = 0;
        if (!in.name(&name) || !in.u32(&sequences)) return;
        // A name's first entry wins as a whole; a later one is still read
        // through, since damage in it ends the blob too.
        auto [at, first] = entries.try_emplace(name);
        typename Sequenced::mapped_type later;
        auto& bySequence = first ? at->second : later;
        for (uint32_t k = 0; k < sequences; ++k) {
            uint32_t seq = 0;
            Span span;
            if (!in.u32(&seq) || !in.span(&span.offset, &span.size)) return;
            bySequence.emplace(seq, span);
        }
    }
}

}  // namespace

TifFileDevice::TovFormat::TovFormat(TIFF* handle, uint32_t pages, uint16_t compPlanes, const Fields& fields,
                                    ByteBuffer data, ByteBuffer variant, ByteBuffer dataSeq,
                                    ByteBuffer variantSeq)
    : BaseFormat(handle, fields, pages, noDirectory, false),
      m_frameFields(fields),
      m_compPlanes(compPlanes == 0 ? 1 : compPlanes),
      m_frameCount(pages / m_compPlanes == 0 ? 1 : pages / m_compPlanes),
      m_data(std::move(data)),
      m_variant(std::move(variant)),
      m_dataSeq(std::move(dataSeq)),
      m_variantSeq(std::move(variantSeq)) {
    JsonMetadata::Documents::Sources sources;
    // The attribute record describes a frame: all its pages' planes.
    sources.rawMetadata = [this] {
        return JsonMetadata::composeRawMetadata(json::array({makeAttributes(m_frameCount)}),
                                                namedRecord(kExperiment), sequencedRecord(kMetadata),
                                                namedRecord(kTextInfo));
    };
    sources.fileCreationTime = [this] { return fileCreationTime(); };
    sources.frameTimes = [this] { return customData(kFrameTimes); };
    sources.frameCapacity = [this] { return std::uint64_t{m_frameCount}; };
    m_documents = std::make_unique<JsonMetadata::Documents>("TovFormat", std::move(sources));
    parseNamed<Named, Span>(m_data, m_dataEntries);
    parseNamed<Named, Span>(m_variant, m_variantEntries);
    parseSequenced<Sequenced, Span>(m_dataSeq, m_dataSeqEntries);
    parseSequenced<Sequenced, Span>(m_variantSeq, m_variantSeqEntries);
}

TifFileDevice::TovFormat::~TovFormat() = default;

// --- Geometry and pixels ------------------------------------------------------------

unsigned TifFileDevice::TovFormat::samplePlanesPerPage() const {
    if (fields.rgba || fields.planarConfig != PLANARCONFIG_SEPARATE) return 1;
    return fields.interpretation ? 3 : fields.samplesPerPixel;
}

unsigned TifFileDevice::TovFormat::planesPerPage() const {
    // A frame of several pages gives every channel of a page as a plane.
    return m_compPlanes > 1 ? samplePlanesPerPage() * static_cast<unsigned>(BaseFormat::componentsPerPixel())
                            : samplePlanesPerPage();
}

long long TifFileDevice::TovFormat::planes() const {
    return static_cast<long long>(planesPerPage()) * m_compPlanes;
}

long long TifFileDevice::TovFormat::componentsPerPixel() const {
    return m_compPlanes > 1 ? 1 : BaseFormat::componentsPerPixel();
}

IoImageDataDevice::Interpretation TifFileDevice::TovFormat::interpretation() const {
    // Reversing the order of several pages, or of more than three planes,
    // would put a plane before the first component of the pixel.
    return planes() == 3 && samplePlanesPerPage() == 3 ? BaseFormat::interpretation()
                                                       : IoImageDataDevice::InterpretationNone;
}

void TifFileDevice::TovFormat::readPageFields(uint32_t page) {
    // A page is read with its own fields (its colour map, codec, predictor,
    // strips or tiles, MaxSampleValue, extra samples): those that shape the
    // frame must be the
    // ones the documents describe, or the page cannot be read as a frame.
    const Fields own(handle);
    static constexpr struct {
        const char* name;
        uint32_t Fields::*member;
    } shaping[] = {
        {"ImageWidth", &Fields::width},
        {"ImageLength", &Fields::height},
        {"BitsPerSample", &Fields::bitsPerSample},
        {"SampleFormat", &Fields::sampleFormat},
        {"SamplesPerPixel", &Fields::samplesPerPixel},
        {"PlanarConfiguration", &Fields::planarConfig},
    };
    const char* differs = nullptr;
    for (const auto& field : shaping)
        if (differs == nullptr && own.*field.member != m_frameFields.*field.member) differs = field.name;
    // MinIsWhite and MinIsBlack pages give the same frame; any other
    // interpretation is one of its own.
    const auto grey = [](uint32_t photometric) { return photometric <= PHOTOMETRIC_MINISBLACK; };
    if (differs == nullptr && own.photometric != m_frameFields.photometric &&
        !(grey(own.photometric) && grey(m_frameFields.photometric)))
        differs = "PhotometricInterpretation";
    if (differs == nullptr && significantBits(own) != significantBits(m_frameFields))
        differs = "MaxSampleValue";
    if (differs != nullptr)
        throw std::runtime_error("TovFormat: page " + std::to_string(page) +
                                 " has another sample layout than the file's frames (" + differs + ")");
    fields = own;
}

unsigned TifFileDevice::TovFormat::selectPage(unsigned frame, unsigned plane) {
    const unsigned k = planesPerPage();
    if (plane >= planes()) throw std::out_of_range("TovFormat: plane out of range");
    selectPageOfFrame(frame, plane / k);
    return plane % k;
}

void TifFileDevice::TovFormat::selectPageOfFrame(unsigned frame, unsigned index) {
    const uint64_t page = uint64_t(frame) * m_compPlanes + index;
    if (page >= directoryCount) throw std::out_of_range("TovFormat: frame past the last page");
    const auto d = static_cast<uint32_t>(page);
    if (d != currentDirectory) {
        setCurrentDirectory(d);
        try {
            readPageFields(d);
        } catch (...) {
            // Selected but unusable: the next read must look again.
            currentDirectory = noDirectory;
            throw;
        }
    }
}

void TifFileDevice::TovFormat::readPiece(unsigned frame, unsigned plane, void* dst, size_t stride,
                                         unsigned count, unsigned rows, PieceKey key,
                                         const std::function<void(void*, size_t, unsigned)>& read) {
    const unsigned inPage = selectPage(frame, plane);
    const auto components = static_cast<unsigned>(BaseFormat::componentsPerPixel());
    if (m_compPlanes == 1) return read(dst, stride, inPage);
    // The pages of a frame of several give their channels as planes, as a
    // one-page frame orders them: separate colour planes are red, green,
    // blue, the frame's colours blue, green, red.
    if (components == 1) return read(dst, stride, fields.interpretation ? 2 - inPage : inPage);
    // Channels side by side are converted once and the one asked for is
    // copied out.
    const auto bytes = static_cast<unsigned>(sampleBytes());
    const size_t pieceStride = size_t(count) * components * bytes;
    size_t pieceSize = 0;
    if (__builtin_mul_overflow(pieceStride, size_t(rows), &pieceSize))
        throw std::runtime_error("TovFormat: page too large");
    // A lenient read's zeros are no answer for a strict one: strictness is
    // part of the key.
    key.directory = currentDirectory;
    key.strict = throwsOnError();
    if (!(key == m_pieceKey) || m_piece.size() != pieceSize) {
        m_pieceKey = PieceKey{};
        m_piece.resize(pieceSize);
        read(m_piece.data(), pieceStride, 0);
        m_pieceKey = key;
    }
    copyChannels(m_piece.data(), pieceStride, components, inPage, dst, stride, 1, 0, 1, count, rows, bytes);
}

void TifFileDevice::TovFormat::readPlane(unsigned frame, unsigned plane, void* dst, size_t stride) {
    readPiece(frame, plane, dst, stride, fields.width, fields.height, PieceKey{},
              [this](void* to, size_t toStride, unsigned sample) { readCurrentImage(to, toStride, sample); });
}

bool TifFileDevice::TovFormat::isTiled(long long* tileWidth, long long* tileHeight) const {
    if (tileWidth) *tileWidth = m_frameFields.tileWidth;
    if (tileHeight) *tileHeight = m_frameFields.tileLength;
    return m_frameFields.tileWidth != 0 && m_frameFields.tileLength != 0;
}

bool TifFileDevice::TovFormat::isStriped(long long* rowsPerStrip) const {
    if (rowsPerStrip) *rowsPerStrip = m_frameFields.rowsPerStrip;
    return m_frameFields.rowsPerStrip != 0;
}

bool TifFileDevice::TovFormat::pageStoredAsFrames(unsigned frame, unsigned plane) {
    selectPage(frame, plane);
    return fields.rowsPerStrip == m_frameFields.rowsPerStrip && fields.tileWidth == m_frameFields.tileWidth &&
           fields.tileLength == m_frameFields.tileLength;
}

void TifFileDevice::TovFormat::readFromPlane(unsigned frame, unsigned plane, unsigned x, unsigned y,
                                             unsigned count, unsigned rows, void* dst, size_t stride) {
    // The page's pieces are not the frame's: the plane is read whole once
    // (strictness is part of the key, as for a piece) and the piece asked
    // for is copied out of it.
    const size_t pixel = static_cast<size_t>(componentsPerPixel() * sampleBytes());
    const size_t planeStride = size_t(fields.width) * pixel;
    size_t planeSize = 0;
    if (__builtin_mul_overflow(planeStride, size_t(fields.height), &planeSize))
        throw std::runtime_error("TovFormat: page too large");
    const PieceKey key{currentDirectory, 3, plane, 0, throwsOnError()};
    if (!(key == m_planeKey) || m_plane.size() != planeSize) {
        m_planeKey = PieceKey{};
        m_plane.resize(planeSize);
        readPlane(frame, plane, m_plane.data(), planeStride);
        m_planeKey = key;
    }
    char* out = static_cast<char*>(dst);
    for (unsigned r = 0; r < rows; ++r)
        std::memcpy(out + size_t(r) * stride,
                    m_plane.data() + size_t(y + r) * planeStride + size_t(x) * pixel, size_t(count) * pixel);
}

void TifFileDevice::TovFormat::readTile(unsigned frame, unsigned plane, unsigned x, unsigned y, void* dst,
                                        size_t stride) {
    // A piece of the frame's layout, whatever the page's own.
    const Fields& f = m_frameFields;
    const unsigned count = x < f.width ? std::min(f.width - x, f.tileWidth) : 0;
    const unsigned rows = y < f.height ? std::min(f.height - y, f.tileLength) : 0;
    if (!pageStoredAsFrames(frame, plane)) return readFromPlane(frame, plane, x, y, count, rows, dst, stride);
    readPiece(
        frame, plane, dst, stride, count, rows, PieceKey{noDirectory, 1, x, y, false},
        [&](void* to, size_t toStride, unsigned sample) { readCurrentTile(to, toStride, x, y, sample); });
}

void TifFileDevice::TovFormat::readStrip(unsigned frame, unsigned plane, unsigned row, void* dst,
                                         size_t stride) {
    const Fields& f = m_frameFields;
    const unsigned rows = row < f.height ? std::min(f.height - row, f.rowsPerStrip) : 0;
    if (!pageStoredAsFrames(frame, plane))
        return readFromPlane(frame, plane, 0, row, f.width, rows, dst, stride);
    readPiece(
        frame, plane, dst, stride, f.width, rows, PieceKey{noDirectory, 2, 0, row, false},
        [&](void* to, size_t toStride, unsigned sample) { readCurrentStrip(to, toStride, row, sample); });
}

void TifFileDevice::TovFormat::readPackedFrame(unsigned frame, void* dst, size_t stride) {
    // The pages of the frame in order, each with its channels as a one-page
    // frame has them.
    const auto pageChannels = static_cast<unsigned>(BaseFormat::planes() * BaseFormat::componentsPerPixel());
    // Every page must be able to fill its part before the first is written.
    if (m_compPlanes > 1) requireFrameFilled(frame);
    for (unsigned index = 0; index < m_compPlanes; ++index) {
        selectPageOfFrame(frame, index);
        readPagePacked(dst, stride, index * pageChannels, pageChannels * m_compPlanes);
    }
}

void TifFileDevice::TovFormat::requireFrameFilled(unsigned frame) {
    for (unsigned index = 0; index < m_compPlanes; ++index) {
        // A page found whole is not selected again for the question.
        if (pageFoundWhole(static_cast<uint32_t>(uint64_t(frame) * m_compPlanes + index))) continue;
        selectPageOfFrame(frame, index);
        requireStoredBytesFillPage();
    }
}

void TifFileDevice::TovFormat::writePlane(unsigned, unsigned, const void*, size_t) {
    throw std::logic_error("TovFormat::writePlane not implemented");
}

void TifFileDevice::TovFormat::writeTile(unsigned, unsigned, unsigned, unsigned, const void*, size_t) {
    throw std::logic_error("TovFormat::writeTile not implemented");
}

void TifFileDevice::TovFormat::writeStrip(unsigned, unsigned, unsigned, const void*, size_t) {
    throw std::logic_error("TovFormat::writeStrip not implemented");
}

void TifFileDevice::TovFormat::setAttributes(const json&) {
    throw std::logic_error("TovFormat::setAttributes not implemented");
}

void TifFileDevice::TovFormat::setMetadata(const json&) {
    throw std::logic_error("TovFormat::setMetadata not implemented");
}

void TifFileDevice::TovFormat::setMetadataRecord(const IoImageFileRecords::Metadata&) {
    throw std::logic_error("TovFormat::setMetadata not implemented");
}

// --- Blob entries -------------------------------------------------------------------

ByteBuffer TifFileDevice::TovFormat::copy(const ByteBuffer& blob, const Span& span) {
    const char* start = blob.data() + span.offset;
    return ByteBuffer(start, start + span.size);
}

const TifFileDevice::TovFormat::Span* TifFileDevice::TovFormat::find(const Named& entries,
                                                                     const std::string& name) const {
    const auto it = entries.find(name);
    return it == entries.end() ? nullptr : &it->second;
}

const TifFileDevice::TovFormat::Span* TifFileDevice::TovFormat::find(const Sequenced& entries,
                                                                     const std::string& name,
                                                                     unsigned seq) const {
    const auto it = entries.find(name);
    if (it == entries.end()) return nullptr;
    const auto at = it->second.find(seq);
    return at == it->second.end() ? nullptr : &at->second;
}

ByteBuffer TifFileDevice::TovFormat::customData(const std::string& name) {
    const Span* span = find(m_dataEntries, name);
    return span == nullptr ? ByteBuffer() : copy(m_data, *span);
}

ByteBuffer TifFileDevice::TovFormat::customData(const std::string& name, unsigned seq) {
    const Span* span = find(m_dataSeqEntries, name, seq);
    return span == nullptr ? ByteBuffer() : copy(m_dataSeq, *span);
}

json TifFileDevice::TovFormat::customMetadata(const std::string& name) {
    const Span* span = find(m_variantEntries, name);
    return span == nullptr ? json() : JsonMetadata::jsonFromSerializedVariant(copy(m_variant, *span));
}

json TifFileDevice::TovFormat::customMetadata(const std::string& name, unsigned seq) {
    const Span* span = find(m_variantSeqEntries, name, seq);
    return span == nullptr ? json() : JsonMetadata::jsonFromSerializedVariant(copy(m_variantSeq, *span));
}

// A record stored by name: the lite variant of "TOVData", else the XML form
// of "TOVVariant".
json TifFileDevice::TovFormat::namedRecord(const char* name) const {
    if (const Span* span = find(m_dataEntries, name))
        return JsonMetadata::jsonFromLiteVariant(copy(m_data, *span));
    if (const Span* span = find(m_variantEntries, name))
        return JsonMetadata::jsonFromSerializedVariant(copy(m_variant, *span));
    return nullptr;
}

// A record stored for sequence 0. The form is chosen by the name alone: a
// name of "TOVDataSeq" without sequence 0 gives no record, whatever
// "TOVVariantSeq" holds.
json TifFileDevice::TovFormat::sequencedRecord(const char* name) const {
    if (m_dataSeqEntries.count(name) != 0) {
        const Span* span = find(m_dataSeqEntries, name, 0);
        return span == nullptr ? json() : JsonMetadata::jsonFromLiteVariant(copy(m_dataSeq, *span));
    }
    if (m_variantSeqEntries.count(name) != 0) {
        const Span* span = find(m_variantSeqEntries, name, 0);
        return span == nullptr ? json() : JsonMetadata::jsonFromSerializedVariant(copy(m_variantSeq, *span));
    }
    return nullptr;
}

// --- Documents ------------------------------------------------------------------------

const JsonMetadata::LoopIndexTable& TifFileDevice::TovFormat::loopTable() {
    return m_documents->loopTable();
}

JsonMetadata::LoopIndexTable::Rows TifFileDevice::TovFormat::allLoopIndexes() {
    return m_documents->loopIndexes();
}

json TifFileDevice::TovFormat::rawMetadata() {
    return m_documents->rawMetadata();
}

json TifFileDevice::TovFormat::attributes() {
    return withSampleType(m_documents->attributes());
}

json TifFileDevice::TovFormat::experiment() {
    return m_documents->experiment();
}

json TifFileDevice::TovFormat::textInfo() {
    return m_documents->textInfo();
}

json TifFileDevice::TovFormat::metadata() {
    return withSampleType(m_documents->metadata());
}

json TifFileDevice::TovFormat::frameMetadata(unsigned seq, const std::string& pointer) {
    return withSampleType(m_documents->frameMetadata(seq, pointer), pointer);
}

}  // namespace Tov
