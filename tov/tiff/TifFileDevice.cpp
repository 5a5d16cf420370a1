// The TIFF device over a byte device, and the one place where libtiff's C
// frames meet our exceptions: every client procedure and message handler
// catches everything, keeps it with the device and answers with libtiff's
// failure value; once libtiff has returned the exception is thrown again as
// itself. libtiff's messages go to handlers of the handle itself.

#include "tov/tiff/TifFileDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <tiffio.h>

#include "tov/core/IoFileDevice.h"
#include "tov/core/IoMemoryBuffer.h"
#include "tov/core/detail/ByteDevice.h"
#include "tov/core/detail/ImageFileFormat.h"
#include "tov/core/detail/Os.h"
#include "tov/metadata/JsonMetadata.h"
#include "tov/tiff/detail/TifBaseFormat.h"
#include "tov/tiff/detail/TifFields.h"
#include "tov/tiff/detail/TifFileDeviceImpl.h"
#include "tov/tiff/detail/TifImageData.h"
#include "tov/tiff/detail/TifTovFormat.h"

namespace Tov {

namespace {

// The most libtiff may allocate at once for one file (tag arrays, strip
// tables, raw strips): a hostile header can claim any count.
constexpr tmsize_t maxLibtiffAllocation = tmsize_t(1) << 30;

TifFileDevice::Impl& clientOf(thandle_t client) {
    return *static_cast<TifFileDevice::Impl*>(client);
}

// Runs a procedure body for libtiff; any exception is kept with the device,
// to be thrown again once libtiff has returned, and libtiff is told
// `failure`.
template <class Result, class Body>
Result guarded(thandle_t client, Result failure, Body body) noexcept {
    try {
        return body();
    } catch (...) {
        clientOf(client).keepClientFailure();
        return failure;
    }
}

// Where libtiff writes the first directory's offset into a classic header.
constexpr long long kFirstDirectoryField = 4;

tmsize_t ReadProc(thandle_t client, void* buffer, tmsize_t size) {
    return guarded<tmsize_t>(client, -1, [&] {
        return static_cast<tmsize_t>(clientOf(client).device->readData(buffer, static_cast<size_t>(size)));
    });
}

tmsize_t WriteProc(thandle_t client, void* buffer, tmsize_t size) {
    return guarded<tmsize_t>(client, -1, [&] {
        TifFileDevice::Impl& impl = clientOf(client);
        const long long at = impl.device->pos();
        // The link from the header to the first directory waits for the close.
        if (impl.writing && size == 4 && at == kFirstDirectoryField) {
            std::memcpy(impl.firstDirectory.data(), buffer, 4);
            impl.firstDirectoryHeld = true;
            return size;
        }
        const size_t written = impl.device->writeData(buffer, static_cast<size_t>(size));
        if (impl.writing) impl.end = std::max(impl.end, at + static_cast<long long>(written));
        return static_cast<tmsize_t>(written);
    });
}

// Where the file ends. A new file ends where its writes reached: libtiff
// asks before every strip it appends, and the device would ask the system.
long long endOf(TifFileDevice::Impl& impl) {
    return impl.writing ? impl.end : impl.device->size();
}

toff_t SeekProc(thandle_t client, toff_t offset, int whence) {
    IoDevice& device = *clientOf(client).device;
    // Where the end is must be known first: a size that could not be read is
    // a failure of the device, never a refused seek.
    const bool fromEnd = static_cast<IoDevice::Origin>(whence) == IoDevice::End;
    long long end = 0;
    if (fromEnd && !guarded<bool>(client, false, [&] {
            end = endOf(clientOf(client));
            return true;
        }))
        return static_cast<toff_t>(-1);
    // A seek only moves the position: a refused one (an offset no file has)
    // is libtiff's answer to give, not a failure of the device.
    try {
        // libtiff's whence values are the seek origins; offsets relative to
        // the current position or the end may be negative.
        const long long by = static_cast<long long>(offset);
        long long target = 0;
        if (!fromEnd)
            device.seek(by, static_cast<IoDevice::Origin>(whence));
        else if (__builtin_add_overflow(end, by, &target))
            return static_cast<toff_t>(-1);
        else
            device.seek(target, IoDevice::Begin);
        return static_cast<toff_t>(device.pos());
    } catch (...) {
        return static_cast<toff_t>(-1);
    }
}

int CloseProc(thandle_t client) {
    return guarded<int>(client, -1, [&] {
        clientOf(client).device->close();
        return 0;
    });
}

toff_t SizeProc(thandle_t client) {
    return guarded<toff_t>(client, 0, [&] { return static_cast<toff_t>(endOf(clientOf(client))); });
}

// Never called: every mode carries "m".
int MapFileProc(thandle_t, void**, toff_t*) {
    return 0;
}

void UnmapFileProc(thandle_t, void*, toff_t) {}

// libtiff tells of an allocation it could not make only by a message, an
// error or (where it goes on without the tag) a warning: that is kept as a
// failed allocation, never taken for what the file holds (a directory that
// ends the chain, a tag the file lacks). The message itself says so, with
// the allocator's ENOMEM behind it; errno alone says nothing, as whatever
// set it last may have been a call of the program's own before libtiff was
// entered ("Unknown field with tag ..." is warned with errno as it was). A
// refusal by the allocation limit of the open options is the file's claim,
// not a want of memory: libtiff reports it with errno as it was too.
// Some of its texts name only the step that could not grow its table: the
// directory loop check's maps (a directory read that stops there ends the
// chain early, a frame's pages lost), the field table a tag's definition or
// a codec's tags are merged into (a private tag read without its definition
// is dropped, as if the file lacked it).
constexpr std::string_view kAllocationFailureTexts[] = {
    "Out of memory",
    "Not enough memory",
    "Failed to allocate",
    "Cannot allocate",
    "Unable to allocate",
    "No space for",
    "No space to",
    "malloc(",
    "Insertion in tif_map_dir_",
    "Registering anonymous field",
    "codec-specific tags failed",
};

bool namesFailedAllocation(const char* format) {
    if (format == nullptr) return false;
    const std::string_view text(format);
    return std::any_of(
        std::begin(kAllocationFailureTexts), std::end(kAllocationFailureTexts),
        [&](std::string_view fragment) { return text.find(fragment) != std::string_view::npos; });
}

bool keptOutOfMemory(void* state, const char* format) {
    if (errno != ENOMEM || !namesFailedAllocation(format)) return false;
    guarded<int>(state, 0, []() -> int { throw std::bad_alloc(); });
    return true;
}

// Handled (1), the error's text kept in the device's state for the failure
// that libtiff's call then reports.
int KeepingHandler(TIFF*, void* state, const char* module, const char* format, va_list arguments) {
    if (keptOutOfMemory(state, format)) return 1;
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    guarded<int>(state, 0, [&] {
        static_cast<TifFileDevice::Impl*>(state)->libtiffMessage =
            module != nullptr && *module != '\0' ? std::string(module) + ": " + text : std::string(text);
        return 0;
    });
    return 1;
}

// Handled (1): the message stops here and never reaches the process-wide
// handlers.
int WarningHandler(TIFF*, void* state, const char*, const char* format, va_list) {
    keptOutOfMemory(state, format);
    return 1;
}

constexpr std::string_view kTiffExtensions[] = {".tiff", ".tif", ".stk"};

}  // namespace

// --- Impl --------------------------------------------------------------------------------------

TifFileDevice::Impl::Impl() = default;

TifFileDevice::Impl::Impl(std::unique_ptr<IoDevice> device) : device(std::move(device)) {}

TifFileDevice::Impl::~Impl() {
    // A new file is finished as close() finishes it (linked only when whole);
    // a failure has no one to go to here.
    if (format != nullptr) {
        try {
            close();
        } catch (...) {
        }
    }
    delete format;
    format = nullptr;
    if (handle != nullptr) TIFFClose(handle);
    handle = nullptr;
}

void TifFileDevice::Impl::keepClientFailure() noexcept {
    if (!clientFailure) clientFailure = std::current_exception();
    // Whatever failed while a new file was written, the file lacks it.
    if (writing) outcome.fail();
}

void TifFileDevice::Impl::rethrowClientFailure() {
    if (!clientFailure) return;
    const std::exception_ptr failure = std::exchange(clientFailure, nullptr);
    std::rethrow_exception(failure);
}

TifFileDevice::Impl& clientState(TIFF* handle) {
    return *static_cast<TifFileDevice::Impl*>(TIFFClientdata(handle));
}

TifFileDevice::BaseFormat& TifFileDevice::Impl::strategy() const {
    if (format == nullptr) throw std::logic_error("device is not open");
    return *format;
}

bool TifFileDevice::Impl::open(IoDevice::OpenMode mode) {
    // A refusal without a failed system call leaves errno 0, one of the
    // byte device errno as its failed call left it.
    errno = 0;
    if (!device) return false;
    // Appending cannot work (libtiff reads the header first, an appending
    // byte device refuses reads), and update modes are not served.
    const char* tiffMode = mode == IoDevice::Read ? "rm" : mode == IoDevice::Write ? "wm" : nullptr;
    if (tiffMode == nullptr) return false;
    // libtiff reads back what it wrote when it links a further directory:
    // a new file is opened readable too where the byte device allows it.
    if (!(mode == IoDevice::Write && device->open(IoDevice::WriteUpdate)) && !device->open(mode))
        return false;

    clientFailure = nullptr;
    writing = mode == IoDevice::Write;
    outcome.reset();
    firstDirectoryHeld = false;
    try {
        end = writing ? device->size() : 0;
    } catch (...) {
        // The size's failure is the open's; the byte device goes with it.
        writing = false;
        try {
            device->close();
        } catch (...) {
        }
        throw;
    }
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) {
        device->close();
        throw std::bad_alloc();
    }
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, maxLibtiffAllocation);
    TIFFOpenOptionsSetErrorHandlerExtR(options, KeepingHandler, this);
    TIFFOpenOptionsSetWarningHandlerExtR(options, WarningHandler, this);
    // The first directory is read here: an allocation that failed in it,
    // whatever libtiff's message named, is the open's failure (the
    // allocator's ENOMEM tells it, errno cleared before).
    errno = 0;
    TIFF* opened = TIFFClientOpenExt("", tiffMode, this, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc,
                                     MapFileProc, UnmapFileProc, options);
    if (errno == ENOMEM && !clientFailure) guarded<int>(this, 0, []() -> int { throw std::bad_alloc(); });
    TIFFOpenOptionsFree(options);
    if (opened == nullptr) {
        try {
            if (device->openMode() != 0) device->close();
        } catch (...) {
            keepClientFailure();
        }
        // A failure of the device is the open's; without one the bytes are
        // no TIFF file, and no system call failed.
        rethrowClientFailure();
        errno = 0;
        return false;
    }
    handle = opened;
    try {
        rethrowClientFailure();
        registerTifPrivateTags(handle);
        format = TovFormat::create(handle);
        if (format == nullptr) format = BaseFormat::create(handle);
        format->setLibtiffMessage(&libtiffMessage);
        // What the probe met is the open's failure, never a plainer file.
        rethrowClientFailure();
    } catch (...) {
        // Neither open nor half open: the handle goes, and the byte device
        // with it, so the device can be opened again.
        delete format;
        format = nullptr;
        TIFFClose(handle);
        handle = nullptr;
        clientFailure = nullptr;
        throw;
    }
    return true;
}

void TifFileDevice::Impl::writeFirstDirectoryLink() {
    // Everything else is on the device before the header points at it.
    device->seek(kFirstDirectoryField, IoDevice::Begin);
    if (device->writeData(firstDirectory.data(), firstDirectory.size()) != firstDirectory.size())
        detail::throwSystemError(EIO);
}

void TifFileDevice::Impl::syncWrittenFile() {
    // The file, link included, goes to the disk, and so does its name: a file
    // opened for writing is new (or emptied) here. A hidden name is a
    // replacement's, which syncs the folder when it gives the file its name.
    if (!syncsWrittenFile) {
        detail::flushDevice(*device);
        return;
    }
    detail::syncDevice(*device, detail::Sync::All);
    const std::string name = detail::deviceFileName(device.get());
    if (!name.empty() && !detail::isHiddenName(name)) detail::syncFolder(detail::folderOf(name));
}

void TifFileDevice::Impl::close() {
    strategy();
    delete format;
    format = nullptr;
    TIFF* closing = handle;
    handle = nullptr;
    if (!writing) {
        TIFFClose(closing);
        clientFailure = nullptr;
        return;
    }
    // A file being written is flushed first so that a failure is seen
    // (TIFFClose alone would swallow it); only a file written whole gets
    // the link to its first directory.
    std::exception_ptr failure;
    bool complete = !outcome.failed() && TIFFFlush(closing) == 1 && !outcome.failed();
    if (complete) {
        try {
            if (firstDirectoryHeld) writeFirstDirectoryLink();
            syncWrittenFile();
        } catch (...) {
            failure = std::current_exception();
            complete = false;
        }
    }
    // The byte device closes in TIFFClose: its failure (the gathered bytes
    // written out) is kept like any other.
    TIFFClose(closing);
    writing = false;
    if (!failure) failure = std::exchange(clientFailure, nullptr);
    clientFailure = nullptr;
    if (failure) std::rethrow_exception(failure);
    // A file closed before any frame was written keeps libtiff's header
    // alone, as ever.
    if (!complete) throw std::runtime_error("TIFF file could not be written");
}

ByteBuffer TifFileDevice::Impl::customData(const std::string&) {
    strategy();
    return {};
}

ByteBuffer TifFileDevice::Impl::customData(const std::string&, unsigned) {
    strategy();
    return {};
}

// --- Device ------------------------------------------------------------------------------------

bool TifFileDevice::isAcceptableFilename(const std::wstring& filename) {
    return detail::hasExtension(filename, kTiffExtensions);
}

bool TifFileDevice::isAcceptableFilename(const std::string& filenameUtf8) {
    return detail::hasExtension(filenameUtf8, kTiffExtensions);
}

TifFileDevice::TifFileDevice() : m_impl(std::make_unique<Impl>()) {}

TifFileDevice::TifFileDevice(const std::wstring& path)
    : m_impl(std::make_unique<Impl>(std::make_unique<IoFileDevice>(path))) {}

TifFileDevice::TifFileDevice(const std::string& pathUtf8)
    : m_impl(std::make_unique<Impl>(std::make_unique<IoFileDevice>(pathUtf8))) {}

TifFileDevice::TifFileDevice(size_t size, const void* data)
    : m_impl(std::make_unique<Impl>(std::make_unique<IoMemoryBuffer>(size, data))) {}

void setMetadataRecord(TifFileDevice& device, const IoImageFileRecords::Metadata& metadata) {
    TifFileDevice::Impl& impl = DeviceOverImpl<TifFileDevice>::implOf(device);
    impl.outcome.run([&] { impl.strategy().setMetadataRecord(metadata); });
}

std::unique_ptr<TifFileDevice> tiffDeviceOverNewFile(const std::string& path, int fd, bool syncs) {
    detail::UniqueFd owned(fd);
    auto file = std::make_unique<IoFileDevice>(path);
    file->takeNewFile(owned.release());
    auto impl = std::make_unique<TifFileDevice::Impl>(std::move(file));
    impl->syncsWrittenFile = syncs;
    return DeviceOverImpl<TifFileDevice>::make(std::move(impl));
}

TifFileDevice::TifFileDevice(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {
    if (!m_impl) throw std::invalid_argument("TifFileDevice: no implementation");
}

TifFileDevice::~TifFileDevice() = default;

bool TifFileDevice::open(IoDevice::OpenMode mode, OpenOptions, int*) {
    return m_impl->open(mode);
}

void TifFileDevice::close() {
    m_impl->close();
}

IoDevice::OpenMode TifFileDevice::openMode() {
    return m_impl->device ? m_impl->device->openMode() : IoDevice::NotOpen;
}

std::string TifFileDevice::filename() {
    return detail::deviceFileName(m_impl->device.get());
}

unsigned TifFileDevice::sequenceCount() {
    return static_cast<unsigned>(m_impl->strategy().loopTable().size());
}

bool TifFileDevice::sequenceIndex(const std::vector<unsigned>& coords, unsigned* seq) {
    return m_impl->strategy().loopTable().find(coords, seq);
}

std::vector<unsigned> TifFileDevice::loopIndexes(unsigned seq) {
    return m_impl->strategy().loopTable().loopIndexes(seq);
}

std::vector<std::vector<unsigned>> TifFileDevice::allLoopIndexes() {
    return m_impl->strategy().allLoopIndexes();
}

nlohmann::json TifFileDevice::rawMetadata() {
    return m_impl->strategy().rawMetadata();
}

nlohmann::json TifFileDevice::attributes() {
    return m_impl->strategy().attributes();
}

void TifFileDevice::setAttributes(const nlohmann::json& attributes) {
    m_impl->outcome.run([&] { m_impl->strategy().setAttributes(attributes); });
}

nlohmann::json TifFileDevice::metadata() {
    return m_impl->strategy().metadata();
}

void TifFileDevice::setMetadata(const nlohmann::json& metadata) {
    m_impl->outcome.run([&] { m_impl->strategy().setMetadata(metadata); });
}

nlohmann::json TifFileDevice::frameMetadata(unsigned seq, const std::string& pointer) {
    return m_impl->strategy().frameMetadata(seq, pointer);
}

void TifFileDevice::setFrameMetadata(unsigned, const nlohmann::json&) {
    throw std::logic_error("TifFileDevice::setFrameMetadata not implemented");
}

nlohmann::json TifFileDevice::experiment() {
    return m_impl->strategy().experiment();
}

void TifFileDevice::setExperiment(const nlohmann::json&) {
    throw std::logic_error("TifFileDevice::setExperiment not implemented");
}

nlohmann::json TifFileDevice::textInfo() {
    return m_impl->strategy().textInfo();
}

void TifFileDevice::setTextInfo(const nlohmann::json&) {
    throw std::logic_error("TifFileDevice::setTextInfo not implemented");
}

std::unique_ptr<IoImageDataDevice> TifFileDevice::imageData(unsigned seq) {
    BaseFormat& format = m_impl->strategy();
    format.writePendingFields();
    return std::make_unique<ImageData>(&format, seq);
}

nlohmann::json TifFileDevice::customMetadata(const std::string& name) {
    return m_impl->strategy().customMetadata(name);
}

nlohmann::json TifFileDevice::customMetadata(const std::string& name, unsigned seq) {
    return m_impl->strategy().customMetadata(name, seq);
}

}  // namespace Tov
