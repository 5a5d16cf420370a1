/*
 * Presents a QX5 container as an image file: JSON documents, custom data and one image object per
 * frame, read from named chunks. Qx5FileDevice only forwards to its Impl, which owns the chunk
 * container and a set of documents, m_documents. The documents fetch what they need through
 * callbacks into the Impl, which load chunks and decode them by the file's major version. A frame
 * request turns the attributes into a geometry and hands the container on to an ImageData, which
 * moves the pixels itself. A device has to be opened before its queries; most of them check this
 * first and throw std::logic_error.
 */
#include "tov/qx5/detail/Qx5FileDeviceImpl.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "tov/core/IoFileDevice.h"
#include "tov/core/IoMemoryBuffer.h"
#include "tov/core/StringConversions.h"
#include "tov/core/detail/ByteDevice.h"
#include "tov/core/detail/ImageFileFormat.h"
#include "tov/metadata/JsonMetadata.h"
#include "tov/qx5/detail/Qx5ImageData.h"

namespace Tov {

namespace {

using nlohmann::json;

using Qx5Chunks::MetadataChunks;
// Version 2 and version 3 files keep the same documents under different chunk names;
// readRawMetadata() picks one of these two tables by the major version.
constexpr const MetadataChunks& version3Chunks = Qx5Chunks::version3;
constexpr const MetadataChunks& version2Chunks = Qx5Chunks::version2;
constexpr const char* frameChunkPrefix = Qx5Chunks::framePrefix;
// The first two prefixes lead to plain bytes, the two Var ones to serialized variants that are
// decoded to JSON. The Seq forms also take a frame index, so a name can be used for the whole file
// and for single frames without a clash.
constexpr const char* customDataPrefix = "CustomData|";
constexpr const char* customDataSeqPrefix = "CustomDataSeq|";
constexpr const char* customVariantPrefix = "CustomDataVar|";
constexpr const char* customVariantSeqPrefix = "CustomDataVarSeq|";

// Copies through memcpy because p may have any alignment, where a cast pointer would not be
// allowed. The caller guarantees sizeof(T) readable bytes; they are taken in the host's byte
// order.
template <class T>
T loadLe(const char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Whether a picture metadata record describes the planes it counts. A cut or
// overwritten chunk decodes to a record without them, which would give a
// document of no channels at all; such a record is dropped and reads as a
// missing one (one channel named after the components, one entry per frame).
bool describesPlanes(const json& record) {
    if (!record.is_object()) return false;
    const auto planes = record.find("sPicturePlanes_dic");
    if (planes == record.end() || !planes->is_object()) return false;
    const auto count = planes->find("uiCount_u32");
    if (count == planes->end() || !count->is_number_integer() || count->get<long long>() <= 0) return false;
    // The older key is consulted only when the newer one is absent; a newer list that is malformed
    // is not replaced by it.
    auto list = planes->find("sPlaneNew_dic");
    if (list == planes->end()) list = planes->find("sPlane_dic");
    // The list may be an object or an array, and may hold more entries than the count but not
    // fewer: a count of 3 passes with 4 entries and fails with 2.
    return list != planes->end() && list->is_structured() &&
           static_cast<long long>(list->size()) >= count->get<long long>();
}

// Callers run this before requireOpen(), so an empty name gives std::invalid_argument even on a
// closed device.
void requireName(const std::string& name) {
    if (name.empty()) throw std::invalid_argument("name is empty");
}

// A frame geometry value of the attributes. The documents carry the legacy
// numbers as stored, so a 32-bit unsigned value above INT_MAX would wrap when
// read as int: such a value, a negative one or a non-number is refused here
// instead of sizing a frame.
int geometryValue(const json& attributes, const char* key) {
    const auto it = attributes.find(key);
    // An absent key is not an error and reads as 0; only a value that is present and unusable
    // throws.
    if (it == attributes.end()) return 0;
    // Unsigned has to be tested first, because is_number_integer() is true for unsigned numbers as
    // well. For example 4294967295 enters here, exceeds 2147483647, and falls through to the throw
    // at the end. A floating-point 512.0 matches neither branch and is refused too.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(v);
    } else if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v >= 0 && v <= std::numeric_limits<int>::max()) return static_cast<int>(v);
    }
    throw std::runtime_error(std::string("Qx5FileDevice::imageData: invalid frame geometry: ") + key);
}

// Folds {minimum, maximum} float pairs into the running range.
void foldRanges(const ByteBuffer& pairs, size_t count, float& minimum, float& maximum) {
    // Each pair takes 8 bytes, the minimum at offset 0 and the maximum at offset 4. The buffer
    // must hold at least 8 * count bytes, which readComponentRanges() checks beforehand. A NaN
    // fails both comparisons and so leaves the running range alone.
    for (size_t k = 0; k < count; ++k) {
        const float lo = loadLe<float>(pairs.data() + 8 * k);
        const float hi = loadLe<float>(pairs.data() + 8 * k + 4);
        if (lo < minimum) minimum = lo;
        if (hi > maximum) maximum = hi;
    }
}

}  // namespace

// The callbacks made by documentSources() capture this, so the Impl has to stay at its address for
// as long as m_documents may call them.
Qx5FileDevice::Impl::Impl() : m_documents("Qx5FileDevice", documentSources()) {}

Qx5FileDevice::Impl::Impl(std::unique_ptr<IoDevice> device)
    : m_container(std::move(device)), m_documents("Qx5FileDevice", documentSources()) {}

Qx5FileDevice::Impl::~Impl() = default;

void Qx5FileDevice::Impl::requireOpen() const {
    if (!m_container.isOpen()) throw std::logic_error("device is not open");
}

// Tests for an open device first, so a closed one is reported as not open rather than as not
// writable.
void Qx5FileDevice::Impl::requireWritable() const {
    requireOpen();
    if (!m_container.isWritable()) throw std::logic_error("device is not writable");
}

bool Qx5FileDevice::Impl::open(IoDevice::OpenMode mode, IoImageFileDevice::OpenOptions options, int* error) {
    // The container has to be opened before its version can be judged. When it fails, its own
    // error value and errno are left for the caller.
    if (!m_container.open(mode, options, error)) return false;
    const int major = m_container.version()[0];
    if (major == 2 || major == 3) return true;
    // An unsupported file is closed again, so a failed open leaves no device open. errno is
    // cleared after this call, since closing may itself change it.
    m_container.close();
    errno = 0;  // a version the device does not read, not a failed call
    if (error != nullptr) *error = ChunkedDevice::UnsupportedVersion;
    return false;
}

void Qx5FileDevice::Impl::close() {
    m_container.close();
}

IoDevice::OpenMode Qx5FileDevice::Impl::openMode() {
    const IoDevice* device = m_container.device();
    return device == nullptr ? IoDevice::NotOpen : device->openMode();
}

std::string Qx5FileDevice::Impl::filename() {
    return detail::deviceFileName(m_container.device());
}

double Qx5FileDevice::Impl::fileCreationTime() const {
    return detail::deviceCreationTime(m_container.device());
}

// --- Documents ---------------------------------------------------------------

JsonMetadata::Documents::Sources Qx5FileDevice::Impl::documentSources() {
    // Callbacks rather than values, because the sources are put together in the constructor,
    // before any file is open.
    JsonMetadata::Documents::Sources sources;
    sources.rawMetadata = [this] { return readRawMetadata(); };
    sources.fileCreationTime = [this] { return fileCreationTime(); };
    sources.componentRanges = [this](std::vector<float>& minima, std::vector<float>& maxima) {
        readComponentRanges(minima, maxima);
    };
    // Goes through customData(), which brings its own check that the device is open.
    sources.frameTimes = [this] { return customData("AcqTimesCache"); };
    // Every frame is a chunk of its own: a 16-byte header and a name of at
    // least 15 bytes, and the name again in the chunk map, even where chunks
    // are packed without pages.
    sources.frameCapacity = [this] {
        // 16 bytes of header and 15 of name make 31, and the name's second copy in the map takes
        // the sum past 32, so the quotient is an upper bound on the frames. A file of 1 MiB can
        // hold at most 32768.
        constexpr long long kLeastFrameBytes = 32;
        IoDevice* device = m_container.device();
        const long long size = device == nullptr ? 0 : device->size();
        // A negative size is raised to 0 before the cast; -64 would otherwise become -2 and then a
        // huge unsigned count.
        return static_cast<std::uint64_t>(std::max(0LL, size) / kLeastFrameBytes);
    };
    return sources;
}

json Qx5FileDevice::Impl::readRawMetadata() {
    const int major = m_container.version()[0];
    if (major == 1) throw std::logic_error("QX5 File interface ver 1.0 not implemented");
    // open() accepts only versions 2 and 3, so this and the test above matter only when the
    // container is in another state; null then stands for no metadata.
    if (major != 2 && major != 3) return nullptr;
    const MetadataChunks& names = major == 3 ? version3Chunks : version2Chunks;
    const ByteBuffer attributes = m_container.loadChunk(names.attributes);
    const ByteBuffer experiment = m_container.loadChunk(names.experiment);
    // Only frame 0's picture metadata is read here, and it serves as the record for the whole
    // file.
    const ByteBuffer picture = m_container.loadChunk(JsonMetadata::chunkName(names.pictureMetadataPrefix, 0));
    const ByteBuffer text = m_container.loadChunk(names.textInfo);
    // The chunk names and the decoder must be chosen by the same version: version 3 stores lite
    // variants, version 2 the other variant encoding.
    json raw = major == 3
                   ? JsonMetadata::readRawMetadataFromLiteVariants(attributes, experiment, picture, text)
                   : JsonMetadata::readRawMetadataFromVariants(attributes, experiment, picture, text);
    if (const auto record = raw.find("Metadata_dic"); record != raw.end() && !describesPlanes(*record))
        raw.erase(record);
    return raw;
}

void Qx5FileDevice::Impl::readComponentRanges(std::vector<float>& minima, std::vector<float>& maxima) {
    // This runs as a callback of m_documents and asks it for the attributes in turn. Loading the
    // attributes must therefore never need the component ranges, or the two would call each other
    // without end.
    const json& attributes = m_documents.attributes();
    const int components = std::max(0, attributes.value("componentCount", 0));
    // Two floats per component are allocated on the file's word alone: a
    // count no file of this size could hold pixels for is refused.
    IoDevice* device = m_container.device();
    // This has to come before the two assign() calls below. A count of 1000000 in a file of 4096
    // bytes throws here instead of allocating; a missing or negative count has become 0 and
    // passes.
    if (components > 0 && (device == nullptr || components > device->size()))
        throw std::runtime_error("Qx5FileDevice: component count exceeds the file");
    // A count that reads as negative matches no cache (no cache has a
    // negative number of pairs); only 0 stands for one frame.
    const int sequences = attributes.value("sequenceCount", 0);
    const long long frames = sequences == 0 ? 1 : sequences;
    const auto matches = [frames](const ByteBuffer& pairs) {
        // The division ignores a trailing partial pair: for 3 frames, buffers of 24 to 31 bytes
        // match, while 16 or 32 bytes do not.
        return !pairs.empty() && static_cast<long long>(pairs.size() / 8) == frames;
    };
    // These zeros are the final result for a component that no cache covers.
    minima.assign(static_cast<size_t>(components), 0.0f);
    maxima.assign(static_cast<size_t>(components), 0.0f);

    int reached = 0;
    for (; reached < components; ++reached) {
        const ByteBuffer pairs = customData("FloatCompRangeCache" + std::to_string(reached));
        // The search ends at the first component without a usable cache; caches of later
        // components are not looked at.
        if (!matches(pairs)) break;
        float& minimum = minima[static_cast<size_t>(reached)];
        float& maximum = maxima[static_cast<size_t>(reached)];
        // Starting from the opposite extremes lets the first pair replace both ends. It is done
        // only after the cache has matched, so an uncovered component keeps its zeros. The maximum
        // starts from lowest() because min() is the smallest positive float and would hide
        // negative maxima.
        minimum = std::numeric_limits<float>::max();
        maximum = std::numeric_limits<float>::lowest();
        foldRanges(pairs, static_cast<size_t>(frames), minimum, maximum);
    }
    // The shared cache is folded into every component, those already filled included, so their
    // ranges can only widen. The others start from 0, which therefore stays inside their range: a
    // single pair {5, 10} gives 0 to 10.
    if (reached < components) {
        const ByteBuffer pairs = customData("FloatRangeCache");
        if (matches(pairs)) {
            for (int c = 0; c < components; ++c)
                foldRanges(pairs, static_cast<size_t>(frames), minima[static_cast<size_t>(c)],
                           maxima[static_cast<size_t>(c)]);
        }
    }
}

const Qx5FileDevice::Impl::FrameTimes& Qx5FileDevice::Impl::frameTimes() {
    return m_documents.frameTimes();
}

// Minima and maxima come out of the same pass of readComponentRanges(), so equal indexes in the
// two vectors belong to the same component.
const std::vector<float>& Qx5FileDevice::Impl::componentMinima() {
    requireOpen();
    return m_documents.componentMinima();
}

const std::vector<float>& Qx5FileDevice::Impl::componentMaxima() {
    requireOpen();
    return m_documents.componentMaxima();
}

// --- Queries -----------------------------------------------------------------

unsigned Qx5FileDevice::Impl::sequenceCount() {
    requireOpen();
    // The number of frames is the size of the loop table, the same table that sequenceIndex() and
    // loopIndexes() translate with, so the three agree.
    return static_cast<unsigned>(m_documents.loopTable().size());
}

bool Qx5FileDevice::Impl::sequenceIndex(const std::vector<unsigned>& coords, unsigned* seq) {
    requireOpen();
    return m_documents.loopTable().find(coords, seq);
}

std::vector<unsigned> Qx5FileDevice::Impl::loopIndexes(unsigned seq) {
    requireOpen();
    return m_documents.loopTable().loopIndexes(seq);
}

std::vector<std::vector<unsigned>> Qx5FileDevice::Impl::allLoopIndexes() {
    requireOpen();
    return m_documents.loopIndexes();
}

// The JSON getters return by value, so a caller may keep or change the result without touching
// what m_documents holds.
json Qx5FileDevice::Impl::rawMatadata() {
    requireOpen();
    return m_documents.rawMetadata();
}

json Qx5FileDevice::Impl::attributes() {
    requireOpen();
    return m_documents.attributes();
}

json Qx5FileDevice::Impl::experiment() {
    requireOpen();
    return m_documents.experiment();
}

json Qx5FileDevice::Impl::textInfo() {
    requireOpen();
    return m_documents.textInfo();
}

json Qx5FileDevice::Impl::metadata() {
    requireOpen();
    return m_documents.metadata();
}

json Qx5FileDevice::Impl::frameMetadata(unsigned seq, const std::string& pointer) {
    requireOpen();
    return m_documents.frameMetadata(seq, pointer);
}

// Builds a description of the frame without reading pixels or looking for its chunk. An index that
// has no chunk still yields an object, whose open for reading then returns false. The object works
// through m_container, so this Impl must outlive it.
std::unique_ptr<IoImageDataDevice> Qx5FileDevice::Impl::imageData(unsigned seq) {
    requireOpen();
    const std::string chunk = JsonMetadata::chunkName(frameChunkPrefix, seq);
    // Read in place: a copy of the whole attributes object per frame costs more than the frame header.
    const json& attributes = m_documents.attributes();
    const int width = geometryValue(attributes, "widthPx");
    const int height = geometryValue(attributes, "heightPx");
    const int components = geometryValue(attributes, "componentCount");
    const int bitsStored = geometryValue(attributes, "bitsPerComponentInMemory");
    const int bitsUsed = geometryValue(attributes, "bitsPerComponentSignificant");
    // Only the exact text "lossless" selects zlib streams; any other compression text, or none,
    // makes the frame's plane be treated as raw rows.
    const bool lossless = attributes.contains("compressionType") &&
                          attributes["compressionType"].get<std::string>() == "lossless";

    const json& channels = m_documents.metadata();
    // Set before the lookup, so that a lookup that throws leaves a usable answer behind.
    bool rgb = components == 3;
    try {
        // Three components are RGB only when they form a single channel. With a channelCount of 3
        // they are three separate channels, and a missing channelCount reads as 0, so neither is
        // marked RGB.
        rgb = channels.value(json::json_pointer("/contents/channelCount"), 0) == 1 && components == 3;
    } catch (const json::exception&) {
        // Metadata not shaped for the lookup: the component count decides.
    }
    // The sample format follows the significant bits, not the stored ones: 32 significant bits
    // mean float, while 24 significant bits in 32 stored ones stay unsigned. The final 0 is the
    // zlib level, at which a lossless plane is written as stored blocks without compression.
    return std::make_unique<ImageData>(
        m_container, chunk, width, height, bitsUsed, bitsStored, components,
        rgb ? IoImageDataDevice::InterpretationRgb : IoImageDataDevice::InterpretationNone,
        bitsUsed == 32 ? IoImageDataDevice::DataFormatFloat : IoImageDataDevice::DataFormatUnsigned,
        lossless ? ImageData::Lossless : ImageData::None, 0);
}

// --- Custom data -------------------------------------------------------------

ByteBuffer Qx5FileDevice::Impl::customData(const std::string& name) {
    requireName(name);
    requireOpen();
    return m_container.loadChunk(JsonMetadata::chunkName(customDataPrefix, name));
}

ByteBuffer Qx5FileDevice::Impl::customData(const std::string& name, unsigned seq) {
    requireName(name);
    requireOpen();
    return m_container.loadChunk(JsonMetadata::chunkName(customDataSeqPrefix, name, seq));
}

json Qx5FileDevice::Impl::customVariant(const std::string& chunk) {
    const ByteBuffer data = m_container.loadChunk(chunk);
    // A chunk without bytes becomes JSON null here, so the decoder is not handed an empty buffer.
    if (data.empty()) return nullptr;
    return JsonMetadata::jsonFromSerializedVariant(data);
}

json Qx5FileDevice::Impl::customMetadata(const std::string& name) {
    requireName(name);
    requireOpen();
    return customVariant(JsonMetadata::chunkName(customVariantPrefix, name));
}

json Qx5FileDevice::Impl::customMetadata(const std::string& name, unsigned seq) {
    requireName(name);
    requireOpen();
    return customVariant(JsonMetadata::chunkName(customVariantSeqPrefix, name, seq));
}

// The name is passed on exactly as given, with no prefix added and no check of the name or of the
// open state, unlike customData().
ByteBuffer Qx5FileDevice::Impl::chunkedData(const std::string& chunkName) {
    return m_container.loadChunk(chunkName);
}

// --- Public class --------------------------------------------------------------

namespace {

constexpr std::string_view kQx5Extensions[] = {".qx5"};

}  // namespace

// Only the name is judged; nothing is opened or read, so a match says nothing about the content.
bool Qx5FileDevice::isAcceptableFilename(const std::wstring& filename) {
    return detail::hasExtension(filename, kQx5Extensions);
}

bool Qx5FileDevice::isAcceptableFilename(const std::string& filenameUtf8) {
    return detail::hasExtension(filenameUtf8, kQx5Extensions);
}

Qx5FileDevice::Qx5FileDevice() : m_impl(std::make_unique<Impl>()) {}

// Constructing with a path, or with a buffer as below, only chooses the byte device; open() still
// has to be called before the queries.
Qx5FileDevice::Qx5FileDevice(const std::wstring& path)
    : m_impl(std::make_unique<Impl>(std::make_unique<IoFileDevice>(path))) {}

Qx5FileDevice::Qx5FileDevice(const std::string& pathUtf8)
    : m_impl(std::make_unique<Impl>(std::make_unique<IoFileDevice>(pathUtf8))) {}

Qx5FileDevice::Qx5FileDevice(size_t size, const void* data)
    : m_impl(std::make_unique<Impl>(std::make_unique<IoMemoryBuffer>(size, data))) {}

// A null implementation is refused here because the forwarding methods use m_impl without testing
// it.
Qx5FileDevice::Qx5FileDevice(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {
    if (!m_impl) throw std::invalid_argument("Qx5FileDevice: no implementation");
}

Qx5FileDevice::~Qx5FileDevice() = default;

bool Qx5FileDevice::open(IoDevice::OpenMode mode, OpenOptions options, int* error) {
    return m_impl->open(mode, options, error);
}
void Qx5FileDevice::close() {
    m_impl->close();
}
IoDevice::OpenMode Qx5FileDevice::openMode() {
    return m_impl->openMode();
}
std::string Qx5FileDevice::filename() {
    return m_impl->filename();
}
unsigned Qx5FileDevice::sequenceCount() {
    return m_impl->sequenceCount();
}
bool Qx5FileDevice::sequenceIndex(const std::vector<unsigned>& coords, unsigned* seq) {
    return m_impl->sequenceIndex(coords, seq);
}
std::vector<unsigned> Qx5FileDevice::loopIndexes(unsigned seq) {
    return m_impl->loopIndexes(seq);
}
std::vector<std::vector<unsigned>> Qx5FileDevice::allLoopIndexes() {
    return m_impl->allLoopIndexes();
}
nlohmann::json Qx5FileDevice::rawMetadata() {
    return m_impl->rawMatadata();
}
nlohmann::json Qx5FileDevice::attributes() {
    return m_impl->attributes();
}
nlohmann::json Qx5FileDevice::metadata() {
    return m_impl->metadata();
}
nlohmann::json Qx5FileDevice::frameMetadata(unsigned seq, const std::string& pointer) {
    return m_impl->frameMetadata(seq, pointer);
}
nlohmann::json Qx5FileDevice::experiment() {
    return m_impl->experiment();
}
nlohmann::json Qx5FileDevice::textInfo() {
    return m_impl->textInfo();
}
std::unique_ptr<IoImageDataDevice> Qx5FileDevice::imageData(unsigned seq) {
    return m_impl->imageData(seq);
}
nlohmann::json Qx5FileDevice::customMetadata(const std::string& name) {
    return m_impl->customMetadata(name);
}
nlohmann::json Qx5FileDevice::customMetadata(const std::string& name, unsigned seq) {
    return m_impl->customMetadata(name, seq);
}
ByteBuffer Qx5FileDevice::chunkedData(const std::string& chunkName) {
    return m_impl->chunkedData(chunkName);
}
// Hands out the container itself, so work done through it bypasses the Impl's checks, the version
// test of open() among them.
Qx5FileDevice::ChunkedDevice& Qx5FileDevice::chunkedDevice() {
    return m_impl->container();
}
const Qx5FileDevice::ChunkedDevice& Qx5FileDevice::chunkedDevice() const {
    return m_impl->container();
}

}  // namespace Tov
