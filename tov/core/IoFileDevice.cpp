#include "tov/core/IoFileDevice.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <system_error>

#include "tov/core/StringConversions.h"
#include "tov/core/detail/IoBaseDeviceImpl.h"

namespace Tov {
namespace {

[[noreturn]] void throwErrno() {
    throw std::system_error(errno, std::generic_category());
}

const char* stdioMode(IoDevice::OpenMode mode) {
    switch (static_cast<unsigned>(mode)) {
        case IoDevice::Read:
            return "rb";
        case IoDevice::Write:
            return "wb";
        case IoDevice::Append:
            return "ab";
        case IoDevice::ReadUpdate:
            return "r+b";
        case IoDevice::WriteUpdate:
            return "w+b";
        case IoDevice::AppendUpdate:
            return "a+b";
        default:
            return nullptr;
    }
}

}  // namespace

class TOV_INTERNAL IoFileDevice::Impl : public IoBaseDevice::Impl {
public:
    struct Mapping {
        std::int32_t delta;  // from the page-aligned start of the mapping to the address handed out
        size_t length;       // mapped bytes, delta included
    };
    // A stream may switch between reading and writing only after a seek or a
    // flush; the device inserts a null seek where the direction changes.
    enum class LastTransfer { None, Read, Write };

    std::wstring fileName;
    std::FILE* stream = nullptr;
    std::map<const char*, Mapping> mappings;
    LastTransfer last = LastTransfer::None;

    std::FILE* openStream() const {
        requireOpen(stream != nullptr);
        return stream;
    }
    void switchTo(LastTransfer next) {
        if (last != LastTransfer::None && last != next && fseeko(stream, 0, SEEK_CUR) != 0) throwErrno();
        last = next;
    }
};

IoFileDevice::IoFileDevice() : IoBaseDevice(std::make_unique<Impl>()) {}

IoFileDevice::IoFileDevice(const std::wstring& fileName) : IoFileDevice() {
    impl().fileName = fileName;
}

IoFileDevice::IoFileDevice(const std::string& fileNameUtf8) : IoFileDevice() {
    impl().fileName = StringConversions::utf8_to_wstring(fileNameUtf8);
}

IoFileDevice::~IoFileDevice() {
    Impl& d = impl();
    if (d.stream) std::fclose(d.stream);
    for (const auto& [address, mapping] : d.mappings)
        ::munmap(const_cast<char*>(address - mapping.delta), mapping.length);
}

IoFileDevice::Impl& IoFileDevice::impl() const {
    return static_cast<Impl&>(baseImpl());
}

void IoFileDevice::setFileName(const std::wstring& fileName) {
    impl().fileName = fileName;
}

void IoFileDevice::setFileName(const std::string& fileNameUtf8) {
    impl().fileName = StringConversions::utf8_to_wstring(fileNameUtf8);
}

std::wstring IoFileDevice::fileName() const {
    return impl().fileName;
}

std::string IoFileDevice::fileNameUtf8() const {
    return StringConversions::wstring_to_utf8(impl().fileName);
}

double IoFileDevice::fileCreationTime() const {
    struct stat status;
    if (::fstat(handle(), &status) != 0) throwErrno();
    return static_cast<double>(status.st_ctime) / 86400.0 + 2440587.5;
}

int IoFileDevice::handle() const {
    const int fd = ::fileno(impl().openStream());
    if (fd < 0) throwErrno();
    return fd;
}

void IoFileDevice::flush() {
    std::FILE* f = impl().openStream();
    if (std::fflush(f) != 0 && std::ferror(f)) throwErrno();
}

bool IoFileDevice::atEnd() const {
    return std::feof(impl().openStream()) != 0;
}

void IoFileDevice::close() {
    Impl& d = impl();
    if (!d.stream) {
        d.mode = NotOpen;
        return;
    }
    std::FILE* f = d.stream;
    d.stream = nullptr;
    d.mode = NotOpen;
    d.last = Impl::LastTransfer::None;
    // fclose writes out what is still buffered; a failure there is lost data.
    if (std::fclose(f) != 0) throwErrno();
}

bool IoFileDevice::open(OpenMode mode) {
    Impl& d = impl();
    if (d.stream) throw std::logic_error("already open");
    const char* how = stdioMode(mode);
    if (!how) return false;
    std::FILE* f = std::fopen(StringConversions::wstring_to_utf8(d.fileName).c_str(), how);
    if (!f) return false;
    d.stream = f;
    d.mode = mode;
    d.last = Impl::LastTransfer::None;
    return true;
}

long long IoFileDevice::pos() const {
    const off_t position = ftello(impl().openStream());
    if (position < 0) throwErrno();
    return position;
}

void IoFileDevice::seek(long long offset, Origin origin) {
    Impl& d = impl();
    if (fseeko(d.openStream(), offset, static_cast<int>(origin)) != 0) throwErrno();
    d.last = Impl::LastTransfer::None;
}

long long IoFileDevice::size() {
    Impl& d = impl();
    std::FILE* f = d.openStream();
    // Nothing of a read-only stream waits in its buffer, so the file's own
    // size is the answer; seeking to the end and back would also throw away
    // the buffer a reader is about to use.
    if (!isWritable()) {
        struct stat status;
        if (::fstat(fileno(f), &status) == 0 && S_ISREG(status.st_mode)) return status.st_size;
    }
    const off_t position = ftello(f);
    if (position < 0) throwErrno();
    if (fseeko(f, 0, SEEK_END) != 0) throwErrno();
    const off_t end = ftello(f);
    if (end < 0) throwErrno();
    if (fseeko(f, position, SEEK_SET) != 0) throwErrno();
    d.last = Impl::LastTransfer::None;
    return end;
}

size_t IoFileDevice::readData(void* dst, size_t n) {
    Impl& d = impl();
    d.requireReadable(d.stream != nullptr);
    d.switchTo(Impl::LastTransfer::Read);
    const size_t count = std::fread(dst, 1, n, d.stream);
    if (count < n && std::ferror(d.stream)) throwErrno();
    return count;
}

size_t IoFileDevice::writeData(const void* src, size_t n) {
    Impl& d = impl();
    d.requireWritable(d.stream != nullptr);
    d.switchTo(Impl::LastTransfer::Write);
    const size_t count = std::fwrite(src, 1, n, d.stream);
    if (count < n && std::ferror(d.stream)) throwErrno();
    return count;
}

void* IoFileDevice::map(long long position, size_t length) {
    Impl& d = impl();
    d.requireReadable(d.stream != nullptr);
    if (position < 0) throw std::logic_error("cannot map before the start of the file");
    const int fd = handle();
    // The mapping must see what was written through the stream, and must lie
    // inside the file: touching a page past its end raises SIGBUS.
    if (isWritable() && std::fflush(d.stream) != 0) throwErrno();
    struct stat status;
    if (::fstat(fd, &status) != 0) return nullptr;
    const auto fileSize = static_cast<unsigned long long>(status.st_size);
    const auto offset = static_cast<unsigned long long>(position);
    if (offset > fileSize || length > fileSize - offset) return nullptr;

    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return nullptr;
    const long long delta = position % page;
    const size_t total = length + static_cast<size_t>(delta);
    const int protection = PROT_READ | (isWritable() ? PROT_WRITE : 0);
    void* base = ::mmap(nullptr, total, protection, MAP_SHARED, fd, static_cast<off_t>(position - delta));
    if (base == MAP_FAILED) return nullptr;
    char* address = static_cast<char*>(base) + delta;
    d.mappings[address] = Impl::Mapping{static_cast<std::int32_t>(delta), total};
    return address;
}

void IoFileDevice::unmap(void* address) {
    Impl& d = impl();
    const auto found = d.mappings.find(static_cast<const char*>(address));
    if (found == d.mappings.end()) throw std::logic_error("invalid address");
    char* start = static_cast<char*>(address) - found->second.delta;
    if (::munmap(start, found->second.length) != 0) throw std::logic_error("invalid address");
    d.mappings.erase(found);
}

}  // namespace Tov
