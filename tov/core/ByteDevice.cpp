#include "tov/core/detail/ByteDevice.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "tov/core/IoFileDevice.h"
#include "tov/core/IoMemoryBuffer.h"
#include "tov/core/detail/RegularFile.h"

namespace Tov::detail {
namespace {

// The one place that asks which byte device a format stands on.
IoFileDevice* fileOf(IoDevice* device) {
    return dynamic_cast<IoFileDevice*>(device);
}

const IoFileDevice* fileOf(const IoDevice* device) {
    return dynamic_cast<const IoFileDevice*>(device);
}

}  // namespace

void flushDevice(IoDevice& device) {
    if (IoFileDevice* file = fileOf(&device)) file->flush();
}

void syncDevice(IoDevice& device, Sync what) {
    IoFileDevice* file = fileOf(&device);
    if (file == nullptr) return;
    file->flush();
    syncFile(file->handle(), what);
}

void shrinkDevice(IoDevice& device, long long size) {
    if (size < 0) return;
    if (IoFileDevice* file = fileOf(&device)) {
        if (statusOf(file->handle()).st_size > size) truncateFile(file->handle(), size);
    } else if (auto* memory = dynamic_cast<IoMemoryBuffer*>(&device)) {
        if (memory->size() > size) memory->setData(static_cast<size_t>(size), nullptr);
    }
}

std::string deviceFileName(const IoDevice* device) {
    const IoFileDevice* file = fileOf(device);
    return file == nullptr ? std::string() : file->fileNameUtf8();
}

double deviceCreationTime(const IoDevice* device) {
    const IoFileDevice* file = fileOf(device);
    return file == nullptr ? 0.0 : file->fileCreationTime();
}

bool openLockedForWriting(IoDevice& device, IoDevice::OpenMode mode) {
    IoFileDevice* file = fileOf(&device);
    if (file == nullptr || mode == IoDevice::Read) return device.open(mode);
    const auto heldByAnother = [](int fd) { return lockForWriting(fd, LockWait::Try) == EWOULDBLOCK; };
    if (mode == IoDevice::Write || mode == IoDevice::WriteUpdate) {
        // Opened without truncation: a writer refused must not have emptied
        // the file that the lock's holder writes.
        UniqueFd fd(
            openRegularFile(file->fileNameUtf8(), (mode == IoDevice::Write ? O_WRONLY : O_RDWR) | O_CREAT));
        if (!fd) return false;
        if (heldByAnother(fd.get())) {
            errno = EWOULDBLOCK;
            return false;
        }
        try {
            truncateFile(fd.get(), 0);
        } catch (const std::system_error& e) {
            errno = e.code().value();
            return false;
        }
        file->takeNewFile(fd.release());
        return file->open(mode);
    }
    if (!file->open(mode)) return false;
    if (heldByAnother(file->handle())) {
        file->close();  // nothing was written through it
        errno = EWOULDBLOCK;
        return false;
    }
    return true;
}

}  // namespace Tov::detail
