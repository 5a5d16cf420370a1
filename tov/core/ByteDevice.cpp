#include "tov/core/detail/ByteDevice.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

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

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name still names the file open at fd.
bool stillNamed(const std::string& name, int fd) {
    struct stat named {};
    return statusOf(name, named, true) == 0 && sameFile(named, statusOf(fd));
}

}  // namespace

bool openLockedForWriting(IoDevice& device, IoDevice::OpenMode mode) {
    IoFileDevice* file = fileOf(&device);
    if (file == nullptr || mode == IoDevice::Read) return device.open(mode);
    const std::string name = file->fileNameUtf8();
    const auto heldByAnother = [](int fd) { return lockForWriting(fd, LockWait::Try) == EWOULDBLOCK; };
    // A writer renames a file over the name only while it holds the lock of
    // the file it replaces: a lock taken on a file the name no longer names
    // is let go and taken again on the one it names. A few rounds are
    // enough for any writer that finishes.
    for (int round = 0;; ++round) {
        if (mode == IoDevice::Write || mode == IoDevice::WriteUpdate) {
            // Opened without truncation: a writer refused must not have
            // emptied the file that the lock's holder writes.
            UniqueFd fd(openRegularFile(name, (mode == IoDevice::Write ? O_WRONLY : O_RDWR) | O_CREAT));
            if (!fd) return false;
            if (heldByAnother(fd.get())) {
                errno = EWOULDBLOCK;
                return false;
            }
            try {
                if (round < 8 && !stillNamed(name, fd.get())) continue;
                truncateFile(fd.get(), 0);
            } catch (const std::system_error& e) {
                errno = e.code().value();
                return false;
            }
            file->takeNewFile(fd.release());
            return file->open(mode);
        }
        if (!file->open(mode)) return false;
        bool again = false;
        if (heldByAnother(file->handle())) {
            errno = EWOULDBLOCK;
        } else {
            try {
                again = round < 8 && !stillNamed(name, file->handle());
            } catch (const std::system_error&) {
                // The name's file cannot be asked about: this one is taken.
            }
            if (!again) return true;
        }
        const int saved = errno;
        file->close();  // nothing was written through it
        errno = saved;
        if (!again) return false;
    }
}

bool deviceNamesItsFileAlone(IoDevice* device, std::string* resolved) {
    IoFileDevice* file = fileOf(device);
    if (file == nullptr || !file->isOpen()) return false;
    if (canonicalPath(file->fileNameUtf8(), *resolved) != 0) return false;
    struct stat named {};
    const struct stat open = statusOf(file->handle());
    if (statusOf(*resolved, named, false) != 0 || !sameFile(named, open) || open.st_nlink != 1 ||
        isMountRoot(file->handle()))
        return false;
    const Folder folder = Folder::holding(*resolved);
    return linkCountShowsNames(folder, std::filesystem::path(*resolved).filename().string(), file->handle());
}

int keepAttributesOf(IoDevice& device, int to) {
    IoFileDevice* file = fileOf(&device);
    return file == nullptr || !file->isOpen() ? ENOTSUP : keepAttributes(file->handle(), to);
}

void releaseWriteLock(IoDevice& device) noexcept {
    IoFileDevice* file = fileOf(&device);
    if (file != nullptr && file->isOpen() && device.openMode() != IoDevice::Read)
        unlockForWriting(file->handle());
}

void abandonDevice(IoDevice& device) noexcept {
    if (IoFileDevice* file = fileOf(&device)) return file->abandon();
    try {
        device.close();
    } catch (...) {
        // Nothing of a memory buffer is lost by its close.
    }
}

std::string deviceFileMark(IoDevice& device) {
    IoFileDevice* file = fileOf(&device);
    std::string resolved;
    if (file == nullptr || canonicalPath(file->fileNameUtf8(), resolved) != 0) return {};
    // FNV-1a of the name, as letters and digits.
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : std::filesystem::path(resolved).filename().string())
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

void removeMarkedBeside(IoDevice& device, const std::string& mark) noexcept {
    IoFileDevice* file = fileOf(&device);
    if (file == nullptr || mark.empty()) return;
    try {
        std::string resolved;
        if (canonicalPath(file->fileNameUtf8(), resolved) != 0) return;
        const Folder folder = Folder::holding(resolved);
        std::vector<std::string> names;
        if (folder.names(names) != 0) return;
        for (const std::string& name : names)
            if (isHiddenName(name) && carriesMark(name, mark)) (void)folder.remove(name);
    } catch (...) {
        // What stays is removed by a later writer.
    }
}

}  // namespace Tov::detail
