#pragma once
// The state behind Tov::TifFileDevice: the byte device, the libtiff handle
// and the format strategy chosen when the file was opened.

#include <array>
#include <exception>
#include <memory>
#include <string>

#include "tov/core/DefaultInitAllocator.h"
#include "tov/core/Export.h"
#include "tov/core/IoDevice.h"
#include "tov/core/IoImageFileRecords.h"
#include "tov/core/detail/DeviceOverImpl.h"
#include "tov/core/detail/WriterOutcome.h"
#include "tov/tiff/TifFileDevice.h"

namespace Tov {

// The device's state. The device counts as open exactly when `format` is set.
class TOV_INTERNAL TifFileDevice::Impl {
public:
    Impl();
    explicit Impl(std::unique_ptr<IoDevice> device);
    // Closes the handle when set, as close() does (a file being written is
    // finished, and linked to its first directory only when whole), its
    // failures dropped.
    virtual ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // False for bytes that are no TIFF file; a failure of the byte device
    // (or of an allocation) met while the file is opened or probed is
    // thrown as itself.
    bool open(IoDevice::OpenMode mode);
    // A new file: std::runtime_error "TIFF file could not be written", or
    // the failure itself, unless every byte and the close were written.
    void close();
    bool isOpen() const { return format != nullptr; }
    // std::logic_error "device is not open" while closed.
    BaseFormat& strategy() const;

    ByteBuffer customData(const std::string& name);
    ByteBuffer customData(const std::string& name, unsigned seq);

    // The held link to the first directory, written after everything else.
    void writeFirstDirectoryLink();
    // A file written whole, to the disk with its name.
    void syncWrittenFile();
    // Throws, as itself, the first failure a client procedure or a message
    // handler met inside libtiff (libtiff was told only that its call
    // failed), and forgets it; nothing when there was none. Called once
    // libtiff has returned, whatever its call answered: libtiff takes some
    // failed reads for absent data.
    void rethrowClientFailure();
    // Called by the client procedures and handlers, inside libtiff: keeps
    // the exception being handled unless an earlier one is kept. Never throws.
    void keepClientFailure() noexcept;

    std::unique_ptr<IoDevice> device;
    TIFF* handle = nullptr;
    BaseFormat* format = nullptr;  // owned
    // libtiff's last error message on this handle (its warnings are dropped).
    std::string libtiffMessage;
    std::exception_ptr clientFailure;
    // A new file: the header's offset of the first directory, which libtiff
    // writes when it links that directory, is held back and written only
    // at a close after everything else was written, so that a file cut
    // short by a failure has no directory and is refused at open.
    bool writing = false;
    // A new file: where it ends, as far as its writes reached.
    long long end = 0;
    // A new file: whether a byte of it was not written, or one of the
    // device's writes (a setter, a frame's write) failed; its close then
    // links no directory.
    detail::WriterOutcome outcome;
    bool firstDirectoryHeld = false;
    // Whether the close of a file written whole syncs it (tiffDeviceOverNewFile).
    bool syncsWrittenFile = true;
    std::array<char, 4> firstDirectory{};
};

// The state of the device whose libtiff handle this is (the handle's client
// data).
TOV_INTERNAL TifFileDevice::Impl& clientState(TIFF* handle);

// TifFileDevice::setMetadata for metadata read as the record already (a
// set's frames share one).
TOV_INTERNAL void setMetadataRecord(TifFileDevice& device, const IoImageFileRecords::Metadata& metadata);

// A device over the file path whose open for writing (IoDevice::Write)
// writes the new file through fd, made already under that name (a
// replacement's hidden file, empty, open for reading and writing), instead
// of opening the name once more; the device owns fd. With `syncs` false its
// close writes every byte out but leaves the sync to the file's maker, who
// syncs it later by a descriptor of its own.
TOV_INTERNAL std::unique_ptr<TifFileDevice> tiffDeviceOverNewFile(const std::string& path, int fd,
                                                                  bool syncs = true);

}  // namespace Tov
