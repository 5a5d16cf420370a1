// The image-file facade. It sits above every format, since it constructs their devices.

#include "tov/facade/IoImageFile.h"

#include <stdexcept>
#include <utility>

#include "tov/core/IoFile.h"
#include "tov/core/detail/DeviceOverImpl.h"
#include "tov/core/detail/RecordOf.h"
#include "tov/core/detail/RegularFile.h"
#include "tov/facade/detail/ImageFileFormats.h"
#include "tov/facade/detail/SingleFileOps.h"
#include "tov/jsonset/JsonFileDevice.h"
#include "tov/jsonset/detail/JsonFileDeviceImpl.h"
#include "tov/qx5/Qx5FileDevice.h"
#include "tov/qx5/detail/Qx5FileDeviceImpl.h"
#include "tov/tiff/TifFileDevice.h"
#include "tov/tiff/detail/TifFileDeviceImpl.h"

namespace Tov {
namespace {

using json = nlohmann::json;

// A record the facade could not convert (no memory for its JSON form) is a
// failed write of the file's writer, as a failure of the device's own would
// be: the device then commits nothing, rather than a file without it.
void failWriter(IoImageFileDevice& device) noexcept {
    // The casts try three device types in turn, because each reaches its failure flag by a
    // different way. A device of another type, handed in ready-made, matches none and stays
    // unmarked. Nothing here may throw: converted() calls this inside a catch block and still has
    // to rethrow.
    if (auto* set = dynamic_cast<JsonFileDevice*>(&device))
        DeviceOverImpl<JsonFileDevice>::implOf(*set).failWriter();
    else if (auto* qx5 = dynamic_cast<Qx5FileDevice*>(&device))
        ChunkedDeviceOutcome::of(qx5->chunkedDevice()).fail();
    else if (auto* tiff = dynamic_cast<TifFileDevice*>(&device))
        DeviceOverImpl<TifFileDevice>::implOf(*tiff).outcome.fail();
}

// Makes the JSON form before the device's setter is entered, so a failure here is outside the
// device's own calls and has to be marked from the facade.
template <class Record>
json converted(IoImageFileDevice& device, const Record& record) {
    try {
        // Parentheses matter: with braces the JSON library may take the record as the one element
        // of an array.
        return json(record);
    } catch (const std::logic_error&) {
        // Passed on unmarked, by the same rule as WriterOutcome::run. The JSON library's own
        // exceptions do not derive from std::logic_error, so they take the branch below and fail
        // the writer.
        throw;
    } catch (...) {
        failWriter(device);
        throw;
    }
}

}  // namespace

IoImageFile::IoImageFile(const std::wstring& filename) : m_device(createIoImageFileDevice(filename)) {}

IoImageFile::IoImageFile(const std::string& filenameUtf8) : m_device(createIoImageFileDevice(filenameUtf8)) {}

// Takes the device over as it is. A null pointer is accepted: isNull() then answers true, and
// members that go through device() throw.
IoImageFile::IoImageFile(std::unique_ptr<IoImageFileDevice>&& device) : m_device(std::move(device)) {}

IoImageFile::~IoImageFile() = default;

std::unique_ptr<IoImageFileDevice> IoImageFile::createIoImageFileDevice(const std::wstring& filename) {
    return detail::makeDeviceFor(detail::imageFileFormats(), filename);
}

std::unique_ptr<IoImageFileDevice> IoImageFile::createIoImageFileDevice(const std::string& filenameUtf8) {
    return detail::makeDeviceFor(detail::imageFileFormats(), filenameUtf8);
}

// Turns a missing device into an exception instead of a null dereference. Constness covers the
// pointer only: a const facade still reaches a changeable device.
IoImageFileDevice& IoImageFile::device() const {
    if (!m_device) throw std::logic_error("no image-file device");
    return *m_device;
}

// Does not go through device(): without one the && stops first, and *error keeps whatever the
// caller had in it.
bool IoImageFile::open(IoDevice::OpenMode mode, IoImageFileDevice::OpenOptions options, int* error) {
    return m_device && m_device->open(mode, options, error);
}
void IoImageFile::close() {
    device().close();
}
IoDevice::OpenMode IoImageFile::openMode() const {
    return device().openMode();
}
bool IoImageFile::isOpen() const {
    return openMode() != IoDevice::NotOpen;
}
bool IoImageFile::isOpenForRead() const {
    return (openMode() & IoDevice::Read) != 0;
}
// Tests single bits, so Append or Update alone is enough, and a mode that also carries Read
// answers true here and in isOpenForRead().
bool IoImageFile::isOpenForWrite() const {
    return (openMode() & (IoDevice::Write | IoDevice::Append | IoDevice::Update)) != 0;
}
std::string IoImageFile::filename() const {
    return device().filename();
}
unsigned IoImageFile::sequenceCount() const {
    return device().sequenceCount();
}
bool IoImageFile::sequenceIndex(const std::vector<unsigned>& loopIndexes, unsigned* index) const {
    return device().sequenceIndex(loopIndexes, index);
}
std::vector<unsigned> IoImageFile::loopIndexes(unsigned index) const {
    return device().loopIndexes(index);
}
std::vector<std::vector<unsigned>> IoImageFile::allLoopIndexes() const {
    return device().allLoopIndexes();
}
std::unique_ptr<IoImageDataDevice> IoImageFile::imageData(unsigned index) const {
    return device().imageData(index);
}

// The record is built anew on each call; a change to it reaches the device only through
// setAttributes().
IoImageFile::Attributes IoImageFile::attributes() const {
    return detail::recordOf<Attributes>(device().attributes());
}
IoImageFile::Metadata IoImageFile::metadata() const {
    return detail::recordOf<Metadata>(device().metadata());
}
IoImageFile::FrameMetadata IoImageFile::frameMetadata(unsigned index) const {
    return detail::recordOf<FrameMetadata>(device().frameMetadata(index, ""));
}
std::vector<IoImageFile::ExperimentLoop> IoImageFile::experiment() const {
    return detail::recordOf<std::vector<ExperimentLoop>>(device().experiment());
}
IoImageFile::TextInfo IoImageFile::textInfo() const {
    return detail::recordOf<TextInfo>(device().textInfo());
}
// Without a device, device() throws before anything is converted. When the conversion throws, the
// device's setter is not called.
void IoImageFile::setAttributes(const Attributes& attributes) {
    device().setAttributes(converted(device(), attributes));
}
void IoImageFile::setMetadata(const Metadata& metadata) {
    device().setMetadata(converted(device(), metadata));
}
// One frame's record that cannot be converted fails the writer of the whole file, not just that
// frame.
void IoImageFile::setFrameMetadata(unsigned index, const FrameMetadata& frameMetadata) {
    device().setFrameMetadata(index, converted(device(), frameMetadata));
}
void IoImageFile::setExperiment(const std::vector<ExperimentLoop>& experiment) {
    device().setExperiment(converted(device(), experiment));
}
void IoImageFile::setTextInfo(const TextInfo& textInfo) {
    device().setTextInfo(converted(device(), textInfo));
}

bool IoImageFile::copyFile(const std::string& from, const std::string& to, bool overwrite) {
    const detail::ImageFileFormat* format = detail::formatFor(detail::imageFileFormats(), from, to);
    if (format == nullptr) throw std::runtime_error("Unsupported format or from/to differ!");
    // Made without a file name, only to learn whether the format brings its own file operations.
    // It must live until the call through files returns, since files points into it.
    const auto device = format->makeUnbound();
    if (const auto* files = dynamic_cast<const IoFile*>(device.get()))
        return files->copyFile(from, to, overwrite);
    // Image files are regular files, on both sides.
    if (detail::namesNonRegularFile(from) || detail::namesNonRegularFile(to)) return false;
    // Reached only by formats whose device is no IoFile, where one name stands for one file.
    return detail::copySingleFile(from, to, overwrite);
}

bool IoImageFile::moveFile(const std::string& from, const std::string& to) {
    const detail::ImageFileFormat* format = detail::formatFor(detail::imageFileFormats(), from, to);
    if (format == nullptr) throw std::runtime_error("Unsupported format or from/to differ!");
    const auto device = format->makeUnbound();
    // Leaves before the check below, so a device with its own file operations has to judge both
    // names itself.
    if (const auto* files = dynamic_cast<const IoFile*>(device.get())) return files->moveFile(from, to);
    // A folder (or a FIFO, a device, ...) named like an image file is not an image file.
    if (detail::namesNonRegularFile(from) || detail::namesNonRegularFile(to)) return false;
    // A target name that nothing has passes the check above, as it must for a plain move to a new
    // name.
    return detail::moveSingleFile(from, to);
}

bool IoImageFile::deleteFile(const std::string& path) {
    const detail::ImageFileFormat* format = detail::formatFor(detail::imageFileFormats(), path);
    if (format == nullptr) throw std::runtime_error("Unsupported format!");
    const auto device = format->makeUnbound();
    if (const auto* files = dynamic_cast<const IoFile*>(device.get())) return files->deleteFile(path);
    // remove() would take an empty folder named like an image file with it.
    if (detail::namesNonRegularFile(path)) return false;
    // A missing file gets this far too, because namesNonRegularFile answers false for a name
    // nothing has.
    return detail::deleteSingleFile(path);
}

}  // namespace Tov
