// Frame objects of a set: one TIFF file per frame (ImageData) or one
// single-component TIFF file per component (ImageDataN), and the device's
// choice between them.

#include <stdexcept>
#include <string>
#include <utility>

#include "tov/core/IoImageFileRecords.h"
#include "tov/jsonset/JsonFileDevice.h"
#include "tov/jsonset/detail/JsonFileDeviceImpl.h"
#include "tov/jsonset/detail/JsonSetFrames.h"
#include "tov/jsonset/detail/JsonSetNumbers.h"
#include "tov/jsonset/detail/SetPaths.h"
#include "tov/tiff/TifFileDevice.h"

namespace Tov {
namespace {

using json = nlohmann::json;
using Records = IoImageFileRecords;

constexpr const char* kNotAvailable = "JsonFileDevice::ImageData::idd imageDataDevice not available";
// The rectangle calls are refused under the whole-plane names; the texts are kept exactly
// (callers match them).
constexpr const char* kReadRectNotImplemented =
    "JsonFileDevice::ImageData::readCurrentPlane: not implemented";
constexpr const char* kWriteRectNotImplemented =
    "JsonFileDevice::ImageData::writeCurrentPlane: not implemented";

bool hasBoth(IoImageDataDevice::OpenMode mode) {
    return (mode & IoImageDataDevice::Read) != 0 && (mode & IoImageDataDevice::Write) != 0;
}

}  // namespace

IoDevice::OpenMode toFileOpenMode(IoImageDataDevice::OpenMode mode) {
    return (mode & IoImageDataDevice::Write) != 0 ? IoDevice::Write : IoDevice::Read;
}

// ---------------------------------------------------------------------------------------------
// The device's frame objects

std::unique_ptr<IoImageDataDevice> JsonFileDevice::Impl::imageData(std::uint32_t index) {
    checkOpen();
    json& entry = cachedFrame(index);
    auto attributes = JsonSet::recordOf<Records::Attributes>(cachedAttributes());
    auto metadata = JsonSet::recordOf<Records::Metadata>(cachedMetadata());
    const std::string frame = std::to_string(index);

    const bool hasFiles = entry.is_object() && entry.contains("files") && entry["files"].is_array();
    if (!hasFiles) {
        if ((m_openMode & (IoDevice::Write | IoDevice::Append)) == 0)
            throw std::runtime_error("JsonFileDevice: files missing for frame #" + frame);
        entry["files"] = generatedFrameNames(index, cachedAttributes());
        m_modified = true;
    }
    const auto names = entry["files"].get<std::vector<std::string>>();
    // A frame outside the set's folder (named by an absolute path, or reached
    // through ".." or a link) may be anything: it is read, never written.
    const JsonSetPaths::SetFolder folder(filename());
    bool mayWrite = true;
    for (const std::string& name : names) {
        const JsonSetPaths::Reach reach = folder.reach(name);
        if (reach == JsonSetPaths::Reach::Refused)
            throw std::runtime_error("JsonFileDevice: unsafe file name for frame #" + frame);
        mayWrite = mayWrite && reach == JsonSetPaths::Reach::Own;
    }

    attributes.sequenceCount = 1;
    attributes.widthBytes = 0;
    metadata.frameCount = 1;
    if (names.size() == 1)
        return std::make_unique<JsonFileDevice::ImageData>(absoluteFramePath(names[0]), json(attributes),
                                                           json(metadata), mayWrite);

    if (names.empty() || static_cast<std::int64_t>(names.size()) != attributes.componentCount)
        throw std::runtime_error("JsonFileDevice: unexpected number of files for frame #" + frame);
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const std::string& name : names) paths.push_back(absoluteFramePath(name));
    attributes.componentCount = 1;
    if (metadata.channels.size() > 1) metadata.channels.resize(1);
    return std::make_unique<JsonFileDevice::ImageDataN>(paths, json(attributes), json(metadata), mayWrite);
}

// ---------------------------------------------------------------------------------------------
// ImageData

JsonFileDevice::ImageData::ImageData(const std::string& path, const json& attributes, const json& metadata,
                                     bool mayWrite)
    : m_tiff(std::make_unique<TifFileDevice>(path)),
      m_attributes(attributes),
      m_metadata(metadata),
      m_mayWrite(mayWrite) {}

// Not closed here: the TIFF frame object goes first, then its device, which
// closes the file.
JsonFileDevice::ImageData::~ImageData() {
    m_frame.reset();
    m_tiff.reset();
}

bool JsonFileDevice::ImageData::open(OpenMode mode) {
    // A TIFF is read or created, never both: "wb" on a file meant to be read
    // would empty it.
    if (hasBoth(mode) || ((mode & Write) != 0 && !m_mayWrite)) return false;
    IoImageDataDevice::open(mode);
    auto fail = [this] {
        m_frame.reset();
        if (m_tiff->openMode() != IoDevice::NotOpen) m_tiff->close();
        if (openMode() != NotOpen) IoImageDataDevice::close();
        return false;
    };
    if (!m_tiff->open(toFileOpenMode(mode), IoImageFileDevice::DefaultOptions, nullptr)) return fail();
    try {
        if ((mode & Write) != 0) {
            // A new file learns its size, depth and channels before any pixel.
            if (!m_attributes.is_null()) m_tiff->setAttributes(m_attributes);
            if (!m_metadata.is_null()) m_tiff->setMetadata(m_metadata);
        }
        m_frame = m_tiff->imageData(0);
        if (!m_frame->open(mode)) return fail();
    } catch (...) {
        fail();
        throw;
    }
    IoImageDataDevice::open(m_frame->openMode());
    return true;
}

void JsonFileDevice::ImageData::close() {
    IoImageDataDevice::close();
    // The frame refers to the device's format strategy, which closing the
    // device deletes: it goes first and is not kept.
    std::unique_ptr<IoImageDataDevice> frame = std::move(m_frame);
    if (frame && frame->openMode() != NotOpen) frame->close();
    frame.reset();
    if (m_tiff->openMode() != IoDevice::NotOpen) m_tiff->close();
}

IoImageDataDevice& JsonFileDevice::ImageData::frame() const {
    if (!m_frame) throw std::logic_error(kNotAvailable);
    return *m_frame;
}

IoImageDataDevice& JsonFileDevice::ImageData::readingFrame() {
    IoImageDataDevice& tiff = frame();
    tiff.setPropertyInt(PropertyStrictTiff, propertyInt(PropertyStrictTiff));
    return tiff;
}

const void* JsonFileDevice::ImageData::memoryMappedPlane() const {
    return frame().memoryMappedPlane();
}
bool JsonFileDevice::ImageData::isTiled(long long* tileWidth, long long* tileHeight) const {
    return frame().isTiled(tileWidth, tileHeight);
}
bool JsonFileDevice::ImageData::isStriped(long long* rowsPerStrip) const {
    return frame().isStriped(rowsPerStrip);
}
IoImageDataDevice::Interpretation JsonFileDevice::ImageData::interpretation() const {
    return frame().interpretation();
}
IoImageDataDevice::DataFormat JsonFileDevice::ImageData::dataFormat() const {
    return frame().dataFormat();
}
long long JsonFileDevice::ImageData::width() const {
    return frame().width();
}
long long JsonFileDevice::ImageData::height() const {
    return frame().height();
}
long long JsonFileDevice::ImageData::bitsPerComponentUsed() const {
    return frame().bitsPerComponentUsed();
}
long long JsonFileDevice::ImageData::bitsPerComponentStored() const {
    return frame().bitsPerComponentStored();
}
long long JsonFileDevice::ImageData::componentsPerPixel() const {
    return frame().componentsPerPixel();
}
long long JsonFileDevice::ImageData::lineAlignment() const {
    return frame().lineAlignment();
}
long long JsonFileDevice::ImageData::planes() const {
    return frame().planes();
}
long long JsonFileDevice::ImageData::currentPlane() const {
    return frame().currentPlane();
}
void JsonFileDevice::ImageData::setCurrentPlane(long long plane) {
    frame().setCurrentPlane(plane);
}
long long JsonFileDevice::ImageData::currentTileX() const {
    return frame().currentTileX();
}
long long JsonFileDevice::ImageData::currentTileY() const {
    return frame().currentTileY();
}
void JsonFileDevice::ImageData::setCurrentTile(long long x, long long y) {
    frame().setCurrentTile(x, y);
}
long long JsonFileDevice::ImageData::currentStrip() const {
    return frame().currentStrip();
}
void JsonFileDevice::ImageData::setCurrentStrip(long long row) {
    frame().setCurrentStrip(row);
}
void JsonFileDevice::ImageData::readCurrentPlane(void* dst, long long stride) {
    readingFrame().readCurrentPlane(dst, stride);
}
void JsonFileDevice::ImageData::readCurrentTile(void* dst, long long stride) {
    readingFrame().readCurrentTile(dst, stride);
}
void JsonFileDevice::ImageData::readCurrentStrip(void* dst, long long stride) {
    readingFrame().readCurrentStrip(dst, stride);
}
void JsonFileDevice::ImageData::writeCurrentPlane(const void* src, long long stride) {
    frame().writeCurrentPlane(src, stride);
}
void JsonFileDevice::ImageData::writeCurrentTile(const void* src, long long stride) {
    frame().writeCurrentTile(src, stride);
}
void JsonFileDevice::ImageData::writeCurrentStrip(const void* src, long long stride) {
    frame().writeCurrentStrip(src, stride);
}
void JsonFileDevice::ImageData::readCurrentPlaneRect(void*, long long, const Rectangle&) {
    throw std::logic_error(kReadRectNotImplemented);
}
void JsonFileDevice::ImageData::writeCurrentPlaneRect(const void*, long long, const Rectangle&) {
    throw std::logic_error(kWriteRectNotImplemented);
}

// ---------------------------------------------------------------------------------------------
// ImageDataN

JsonFileDevice::ImageDataN::ImageDataN(const std::vector<std::string>& paths, const json& attributes,
                                       const json& metadata, bool mayWrite) {
    if (paths.empty()) throw std::invalid_argument("JsonFileDevice::ImageDataN: no files");
    m_parts.reserve(paths.size());
    for (const std::string& path : paths)
        m_parts.push_back(std::make_shared<ImageData>(path, attributes, metadata, mayWrite));
}

JsonFileDevice::ImageDataN::~ImageDataN() = default;

bool JsonFileDevice::ImageDataN::open(OpenMode mode) {
    IoImageDataDevice::open(mode);
    auto closeAll = [this] {
        for (const auto& part : m_parts)
            if (part->openMode() != NotOpen) part->close();
        if (openMode() != NotOpen) IoImageDataDevice::close();
    };
    try {
        for (const auto& part : m_parts)
            if (!part->open(mode)) {
                closeAll();
                return false;
            }
        // A packed read sizes its buffer from the first file and reads every
        // file into it: files of another geometry would overrun it.
        checkPartsAgree();
    } catch (...) {
        closeAll();
        throw;
    }
    IoImageDataDevice::open(m_parts.front()->openMode());
    return true;
}

void JsonFileDevice::ImageDataN::checkPartsAgree() const {
    const ImageData& first = *m_parts.front();
    for (const auto& part : m_parts) {
        if (part->planes() != 1 || part->componentsPerPixel() != 1 || part->width() != first.width() ||
            part->height() != first.height() ||
            part->bitsPerComponentStored() != first.bitsPerComponentStored() ||
            part->bitsPerComponentUsed() != first.bitsPerComponentUsed() ||
            part->dataFormat() != first.dataFormat())
            throw std::runtime_error("JsonFileDevice::ImageDataN::open: component files differ in geometry");
    }
}

void JsonFileDevice::ImageDataN::close() {
    IoImageDataDevice::close();
    for (const auto& part : m_parts)
        if (part->openMode() != NotOpen) part->close();
}

JsonFileDevice::ImageData& JsonFileDevice::ImageDataN::part() const {
    if (m_currentPlane < 0 || static_cast<std::size_t>(m_currentPlane) >= m_parts.size())
        throw std::out_of_range("JsonFileDevice::ImageDataN: plane out of range");
    return *m_parts[static_cast<std::size_t>(m_currentPlane)];
}

JsonFileDevice::ImageData& JsonFileDevice::ImageDataN::readingPart() {
    ImageData& current = part();
    current.setPropertyInt(PropertyStrictTiff, propertyInt(PropertyStrictTiff));
    return current;
}

const void* JsonFileDevice::ImageDataN::memoryMappedPlane() const {
    return part().memoryMappedPlane();
}
bool JsonFileDevice::ImageDataN::isTiled(long long* tileWidth, long long* tileHeight) const {
    return part().isTiled(tileWidth, tileHeight);
}
bool JsonFileDevice::ImageDataN::isStriped(long long* rowsPerStrip) const {
    return part().isStriped(rowsPerStrip);
}
IoImageDataDevice::Interpretation JsonFileDevice::ImageDataN::interpretation() const {
    return part().interpretation();
}
IoImageDataDevice::DataFormat JsonFileDevice::ImageDataN::dataFormat() const {
    return part().dataFormat();
}
long long JsonFileDevice::ImageDataN::width() const {
    return part().width();
}
long long JsonFileDevice::ImageDataN::height() const {
    return part().height();
}
long long JsonFileDevice::ImageDataN::bitsPerComponentUsed() const {
    return part().bitsPerComponentUsed();
}
long long JsonFileDevice::ImageDataN::bitsPerComponentStored() const {
    return part().bitsPerComponentStored();
}
long long JsonFileDevice::ImageDataN::componentsPerPixel() const {
    return part().componentsPerPixel();
}
long long JsonFileDevice::ImageDataN::lineAlignment() const {
    return part().lineAlignment();
}
long long JsonFileDevice::ImageDataN::planes() const {
    return static_cast<long long>(m_parts.size());
}
long long JsonFileDevice::ImageDataN::currentPlane() const {
    return m_currentPlane;
}
void JsonFileDevice::ImageDataN::setCurrentPlane(long long plane) {
    m_currentPlane = plane;
}
long long JsonFileDevice::ImageDataN::currentTileX() const {
    return part().currentTileX();
}
long long JsonFileDevice::ImageDataN::currentTileY() const {
    return part().currentTileY();
}
void JsonFileDevice::ImageDataN::setCurrentTile(long long x, long long y) {
    part().setCurrentTile(x, y);
}
long long JsonFileDevice::ImageDataN::currentStrip() const {
    return part().currentStrip();
}
void JsonFileDevice::ImageDataN::setCurrentStrip(long long row) {
    part().setCurrentStrip(row);
}
void JsonFileDevice::ImageDataN::readCurrentPlane(void* dst, long long stride) {
    readingPart().readCurrentPlane(dst, stride);
}
void JsonFileDevice::ImageDataN::readCurrentTile(void* dst, long long stride) {
    readingPart().readCurrentTile(dst, stride);
}
void JsonFileDevice::ImageDataN::readCurrentStrip(void* dst, long long stride) {
    readingPart().readCurrentStrip(dst, stride);
}
void JsonFileDevice::ImageDataN::writeCurrentPlane(const void* src, long long stride) {
    part().writeCurrentPlane(src, stride);
}
void JsonFileDevice::ImageDataN::writeCurrentTile(const void* src, long long stride) {
    part().writeCurrentTile(src, stride);
}
void JsonFileDevice::ImageDataN::writeCurrentStrip(const void* src, long long stride) {
    part().writeCurrentStrip(src, stride);
}
void JsonFileDevice::ImageDataN::readCurrentPlaneRect(void*, long long, const Rectangle&) {
    throw std::logic_error(kReadRectNotImplemented);
}
void JsonFileDevice::ImageDataN::writeCurrentPlaneRect(const void*, long long, const Rectangle&) {
    throw std::logic_error(kWriteRectNotImplemented);
}

}  // namespace Tov
