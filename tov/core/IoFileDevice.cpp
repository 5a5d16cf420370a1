#include "tov/core/IoFileDevice.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "tov/core/StringConversions.h"
#include "tov/core/detail/IoBaseDeviceImpl.h"
#include "tov/core/detail/KeptBytes.h"
#include "tov/core/detail/Os.h"
#include "tov/core/detail/RegularFile.h"

namespace Tov {
namespace {

[[noreturn]] void throwError(int error) {
    detail::throwSystemError(error);
}

// The open(2) flags of the six modes ("rb", "wb", "ab", "r+b", "w+b",
// "a+b"); -1 for any other value.
int openFlags(IoDevice::OpenMode mode) {
    switch (static_cast<unsigned>(mode)) {
        case IoDevice::Read:
            return O_RDONLY;
        case IoDevice::Write:
            return O_WRONLY | O_CREAT | O_TRUNC;
        case IoDevice::Append:
            return O_WRONLY | O_CREAT | O_APPEND;
        case IoDevice::ReadUpdate:
            return O_RDWR;
        case IoDevice::WriteUpdate:
            return O_RDWR | O_CREAT | O_TRUNC;
        case IoDevice::AppendUpdate:
            return O_RDWR | O_CREAT | O_APPEND;
        default:
            return -1;
    }
}

}  // namespace

class TOV_INTERNAL IoFileDevice::Impl : public IoBaseDevice::Impl {
public:
    struct Mapping {
        std::int32_t delta;      // from the page-aligned start of the mapping to the address handed out
        detail::Mapping region;  // delta included
    };
    // Bytes read ahead for a short read; a read of at least kDirect bytes
    // that the read-ahead does not serve goes to the file directly.
    static constexpr size_t kBuffer = size_t(16) << 10;
    static constexpr size_t kDirect = 4096;
    // Written bytes are gathered up to kGather and go out in pieces that end
    // on a page boundary of the file: a file written as many small pieces
    // (a TIFF file's strips) costs its sync far more when pages are written
    // piecemeal. A write of kGather bytes or more goes to the file directly.
    // The buffer is one the thread keeps, taken while bytes are gathered:
    // a fresh one for each file written costs its pages each time.
    static constexpr size_t kGather = size_t(1) << 20;
    static constexpr long long kPage = 4096;

    std::wstring fileName;
    int fd = -1;
    int newFile = -1;  // taken by the next open that writes a new file
    long long position = 0;
    bool endReached = false;  // the last read ran into the end of the file
    bool appending = false;
    // File bytes [readStart, readStart + readLength), read ahead.
    std::unique_ptr<char[]> readAhead;
    long long readStart = 0;
    size_t readLength = 0;
    // Bytes written to [writeStart, writeStart + pendingSize), not yet in the
    // file, at the front of `gather` (held only while there are some).
    detail::KeptBytes gather;
    size_t pendingSize = 0;
    long long writeStart = 0;
    std::map<const char*, Mapping> mappings;

    int openFd() const {
        requireOpen(fd >= 0);
        return fd;
    }

    long long gatheredEnd() const { return writeStart + static_cast<long long>(pendingSize); }

    void dropGathered() noexcept {
        pendingSize = 0;
        gather.giveBack();
    }

    // Appends n bytes (at most kGather - pendingSize) to the gathered ones.
    void gatherBytes(const char* in, size_t n) {
        if (!gather) gather = detail::KeptBytes(kGather);
        std::memcpy(gather.data() + pendingSize, in, n);
        pendingSize += n;
    }

    // Gathers the n bytes of a write at `at` that does not follow the
    // gathered ones, when it lands among them or a little past their end
    // (a TIFF file's header and directory, written after its strips, land
    // there): false when it does not, and the gathered bytes must go out
    // first. Bytes skipped past the end are zeros, which is what the file
    // reads there only when nothing lies there yet: a gap is taken only
    // past the file's stored end.
    bool gatherAmong(long long at, const char* in, size_t n) {
        if (pendingSize == 0 || at < writeStart) return false;
        const auto offset = static_cast<unsigned long long>(at - writeStart);
        if (offset > kGather || n > kGather - offset) return false;
        if (at > gatheredEnd()) {
            if (at - gatheredEnd() > kPage || detail::statusOf(fd).st_size > gatheredEnd()) return false;
            std::memset(gather.data() + pendingSize, 0, static_cast<size_t>(at - gatheredEnd()));
        }
        std::memcpy(gather.data() + offset, in, n);
        pendingSize = std::max(pendingSize, static_cast<size_t>(offset + n));
        return true;
    }

    // Puts the gathered bytes into the file. They are gone from the buffer
    // either way: a failure is reported once.
    void writeOut() {
        if (pendingSize == 0) return;
        struct Emptied {
            Impl& device;
            ~Emptied() { device.dropGathered(); }
        } emptied{*this};
        detail::pwriteAll(fd, writeStart, gather.data(), pendingSize);
    }

    // Puts the gathered bytes into the file up to the last page boundary
    // they reach; the few bytes past it stay gathered, at the front.
    void writeOutWholePages() {
        const long long stop = gatheredEnd() / kPage * kPage;
        if (stop <= writeStart) return writeOut();
        const auto whole = static_cast<size_t>(stop - writeStart);
        try {
            detail::pwriteAll(fd, writeStart, gather.data(), whole);
        } catch (...) {
            dropGathered();
            throw;
        }
        pendingSize -= whole;
        std::memmove(gather.data(), gather.data() + whole, pendingSize);
        writeStart = stop;
    }

    // The size of the file with the bytes still gathered.
    long long end() const {
        const long long stored = detail::statusOf(openFd()).st_size;
        return pendingSize == 0 ? stored : std::max(stored, gatheredEnd());
    }

    // Read-ahead bytes that [at, at + n) overwrites are stale.
    void written(long long at, size_t n) {
        if (readLength > 0 && at < readStart + static_cast<long long>(readLength) &&
            readStart < at + static_cast<long long>(n))
            readLength = 0;
    }

    void forget() {
        fd = -1;
        mode = NotOpen;
        position = 0;
        endReached = false;
        readLength = 0;
        dropGathered();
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
    if (d.fd >= 0) {
        try {
            d.writeOut();
        } catch (const std::exception&) {
        }
        detail::closeQuietly(d.fd);
    }
    if (d.newFile >= 0) detail::closeQuietly(d.newFile);
    // The mappings go with the map that owns them.
}

void IoFileDevice::takeNewFile(int fd) noexcept {
    Impl& d = impl();
    if (d.newFile >= 0) detail::closeQuietly(d.newFile);
    d.newFile = fd;
}

void IoFileDevice::abandon() noexcept {
    Impl& d = impl();
    const int fd = d.fd;
    d.forget();
    if (fd >= 0) detail::closeQuietly(fd);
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
    return static_cast<double>(detail::statusOf(handle()).st_ctime) / 86400.0 + 2440587.5;
}

int IoFileDevice::handle() const {
    return impl().openFd();
}

void IoFileDevice::flush() {
    Impl& d = impl();
    d.openFd();
    d.writeOut();
}

bool IoFileDevice::atEnd() const {
    const Impl& d = impl();
    d.openFd();
    return d.endReached;
}

void IoFileDevice::close() {
    Impl& d = impl();
    if (d.fd < 0) {
        d.mode = NotOpen;
        return;
    }
    detail::UniqueFd fd(d.fd);  // released whatever happens below
    // What is still gathered goes out now; a failure there is lost data, and
    // so is a failed close (a file system that reports a write only then).
    int error = 0;
    try {
        d.writeOut();
    } catch (const std::system_error& e) {
        error = e.code().value();
    }
    d.forget();
    if (const int closeError = fd.closeChecked(); error == 0) error = closeError;
    if (error != 0) throwError(error);
}

bool IoFileDevice::open(OpenMode mode) {
    Impl& d = impl();
    if (d.fd >= 0) throw std::logic_error("already open");
    const int flags = openFlags(mode);
    if (flags < 0) return false;
    // A new file made already (empty, regular, readable and writable) is
    // what opening its name to write it afresh would give.
    detail::UniqueFd fd;
    if (d.newFile >= 0 && (mode == Write || mode == WriteUpdate))
        fd.reset(std::exchange(d.newFile, -1));
    else
        fd.reset(detail::openRegularFile(StringConversions::wstring_to_utf8(d.fileName), flags));
    if (!fd) return false;
    // A stream opened only to append stands at the end of the file; one that
    // also reads stands at 0, where its reads begin.
    long long position = 0;
    if (mode == Append) {
        try {
            position = detail::statusOf(fd.get()).st_size;
        } catch (const std::system_error& e) {
            errno = e.code().value();
            return false;
        }
    }
    d.forget();
    d.fd = fd.release();
    d.mode = mode;
    d.position = position;
    d.appending = (flags & O_APPEND) != 0;
    return true;
}

long long IoFileDevice::pos() const {
    const Impl& d = impl();
    d.openFd();
    return d.position;
}

void IoFileDevice::seek(long long offset, Origin origin) {
    Impl& d = impl();
    d.openFd();
    long long from = 0;
    switch (origin) {
        case Begin:
            break;
        case Current:
            from = d.position;
            break;
        case End:
            from = d.end();
            break;
        default:
            throwError(EINVAL);
    }
    long long target = 0;
    if (__builtin_add_overflow(from, offset, &target)) throwError(EOVERFLOW);
    if (target < 0) throwError(EINVAL);
    d.position = target;
    d.endReached = false;
}

long long IoFileDevice::size() {
    return impl().end();
}

size_t IoFileDevice::readData(void* dst, size_t n) {
    Impl& d = impl();
    d.requireReadable(d.fd >= 0);
    // No bytes: dst may be null, and the end is not reached.
    if (n == 0) return 0;
    d.writeOut();  // a read sees what was written before it
    char* out = static_cast<char*>(dst);
    size_t done = 0;
    if (d.readLength > 0 && d.position >= d.readStart &&
        d.position - d.readStart < static_cast<long long>(d.readLength)) {
        const size_t skip = static_cast<size_t>(d.position - d.readStart);
        done = std::min(n, d.readLength - skip);
        std::memcpy(out, d.readAhead.get() + skip, done);
    }
    if (done < n) {
        const long long at = d.position + static_cast<long long>(done);
        const size_t left = n - done;
        // A writer reads only what it asks for: reading ahead of a chunk
        // header it just wrote pulls the not yet written pages behind it into
        // the page cache as small pages, and the finished file then reads
        // from the cache at a third of the speed of one written straight.
        if (left >= Impl::kDirect || isWritable()) {
            done += detail::preadAll(d.fd, at, out + done, left);
        } else {
            if (!d.readAhead) d.readAhead = std::make_unique_for_overwrite<char[]>(Impl::kBuffer);
            d.readLength = 0;
            d.readLength = detail::preadAll(d.fd, at, d.readAhead.get(), Impl::kBuffer);
            d.readStart = at;
            const size_t taken = std::min(left, d.readLength);
            std::memcpy(out + done, d.readAhead.get(), taken);
            done += taken;
        }
    }
    d.position += static_cast<long long>(done);
    d.endReached = done < n;
    return done;
}

size_t IoFileDevice::writeData(const void* src, size_t n) {
    Impl& d = impl();
    d.requireWritable(d.fd >= 0);
    const char* in = static_cast<const char*>(src);
    d.endReached = false;
    // Appended bytes go to the end whatever the position; gathered ones are
    // the end already.
    long long at = d.position;
    if (d.appending) at = d.pendingSize == 0 ? d.end() : d.gatheredEnd();
    if (n > static_cast<size_t>(std::numeric_limits<long long>::max() - at)) throwError(EFBIG);
    const bool follows = at == d.gatheredEnd();
    if (!follows && n < Impl::kGather && d.gatherAmong(at, in, n)) {
        // The bytes wait with the others.
    } else if (n >= Impl::kGather) {
        d.writeOut();
        detail::pwriteAll(d.fd, at, in, n);
        // A piece this large starts going out to the disk at once: the
        // library syncs every file it writes, and the disk works meanwhile
        // instead of all at that sync.
        detail::startWritingOut(d.fd, at, static_cast<long long>(n));
    } else {
        if (!follows) d.writeOut();
        if (d.pendingSize == 0) d.writeStart = at;
        for (size_t done = 0; done < n;) {
            const size_t piece = std::min(n - done, Impl::kGather - d.pendingSize);
            d.gatherBytes(in + done, piece);
            done += piece;
            if (d.pendingSize == Impl::kGather) d.writeOutWholePages();
        }
    }
    d.written(at, n);
    d.position = at + static_cast<long long>(n);
    return n;
}

void* IoFileDevice::map(long long position, size_t length) {
    Impl& d = impl();
    d.requireReadable(d.fd >= 0);
    if (position < 0) throw std::logic_error("cannot map before the start of the file");
    // The mapping must see what was written, and must lie inside the file:
    // touching a page past its end raises SIGBUS. Bytes written through a
    // writable mapping make the read-ahead stale.
    if (isWritable()) {
        d.writeOut();
        d.readLength = 0;
    }
    const auto fileSize = static_cast<unsigned long long>(detail::statusOf(d.fd).st_size);
    const auto offset = static_cast<unsigned long long>(position);
    if (offset > fileSize || length > fileSize - offset) return nullptr;
    // A store into a page the file system has no room for raises SIGBUS: the
    // space a writable mapping may touch is taken now, or the mapping refused
    // with the system's error.
    if (isWritable() && length > 0) detail::reserveSpace(d.fd, position, static_cast<long long>(length));

    const long page = detail::pageSize();
    if (page <= 0) return nullptr;
    const long long delta = position % page;
    // Owned from the moment it exists: a failure to record it unmaps it.
    detail::Mapping region =
        detail::Mapping::of(d.fd, position - delta, length + static_cast<size_t>(delta), isWritable());
    if (!region) return nullptr;
    char* address = region.base() + delta;
    d.mappings.insert_or_assign(address, Impl::Mapping{static_cast<std::int32_t>(delta), std::move(region)});
    return address;
}

void IoFileDevice::unmap(void* address) {
    Impl& d = impl();
    const auto found = d.mappings.find(static_cast<const char*>(address));
    if (found == d.mappings.end()) throw std::logic_error("invalid address");
    const int error = found->second.region.unmap();
    d.mappings.erase(found);
    if (error != 0) throw std::logic_error("invalid address");
    d.readLength = 0;
}

}  // namespace Tov
