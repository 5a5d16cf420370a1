#include "tov/core/detail/Os.h"
#include "tov/core/detail/KeptBytes.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

#include "tov/core/detail/OsFallbacks.h"

namespace Tov::detail {
namespace {

// The largest piece of a transfer at `at`: no byte lies beyond the largest
// offset, so `at` plus the piece cannot overflow.
size_t pieceAt(long long at, size_t left) {
    return std::min<size_t>({left, static_cast<size_t>(std::numeric_limits<ssize_t>::max()),
                             static_cast<size_t>(std::numeric_limits<long long>::max() - at)});
}

// 0 when call() answered 0, else errno.
template <typename Call>
int errorOf(Call&& call) {
    return retryOnEintr(call) == 0 ? 0 : errno;
}

// Reads with `step(out, piece, at)` (-1 with errno, 0 at the end, or the
// bytes read) until n bytes or the end.
template <typename Step>
size_t readLoop(long long offset, char* out, size_t n, Step&& step) {
    size_t done = 0;
    while (done < n) {
        const long long at = offset + static_cast<long long>(done);
        const size_t piece = pieceAt(at, n - done);
        if (piece == 0) break;
        const ssize_t got = retryOnEintr([&] { return step(out + done, piece, at); });
        if (got < 0) throwErrno();
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

// Writes with `step(in, piece, at)` (-1 with errno, or the bytes written)
// until all n bytes are written.
template <typename Step>
void writeLoop(long long offset, const char* in, size_t n, Step&& step) {
    size_t done = 0;
    while (done < n) {
        const long long at = offset + static_cast<long long>(done);
        const size_t piece = pieceAt(at, n - done);
        if (piece == 0) throwSystemError(EFBIG);
        const ssize_t put = retryOnEintr([&] { return step(in + done, piece, at); });
        if (put < 0) throwErrno();
        if (put == 0) throwSystemError(EIO);
        done += static_cast<size_t>(put);
    }
}

}  // namespace

// ---- errors -----------------------------------------------------------------

void throwSystemError(int error, const std::string& what) {
    if (what.empty()) throw std::system_error(error, std::generic_category());
    throw std::system_error(error, std::generic_category(), what);
}

void throwErrno(const std::string& what) {
    throwSystemError(errno, what);
}

// ---- descriptors ------------------------------------------------------------

int closeChecked(int fd) noexcept {
    if (::close(fd) == 0 || errno == EINTR) return 0;
    return errno;
}

void closeQuietly(int fd) noexcept {
    const int saved = errno;  // the error that made a caller give up stays readable
    ::close(fd);
    errno = saved;
}

int openPath(const std::string& path, int flags, mode_t mode) {
    return retryOnEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
}

// ---- transfers --------------------------------------------------------------

size_t readAll(int fd, void* out, size_t n) {
    return readLoop(0, static_cast<char*>(out), n,
                    [fd](char* to, size_t piece, long long) { return ::read(fd, to, piece); });
}

size_t preadAll(int fd, long long offset, void* out, size_t n) {
    return readLoop(offset, static_cast<char*>(out), n, [fd](char* to, size_t piece, long long at) {
        return ::pread(fd, to, piece, static_cast<off_t>(at));
    });
}

void writeAll(int fd, const void* in, size_t n) {
    writeLoop(0, static_cast<const char*>(in), n,
              [fd](const char* from, size_t piece, long long) { return ::write(fd, from, piece); });
}

void pwriteAll(int fd, long long offset, const void* in, size_t n) {
    writeLoop(offset, static_cast<const char*>(in), n, [fd](const char* from, size_t piece, long long at) {
        return ::pwrite(fd, from, piece, static_cast<off_t>(at));
    });
}

void copyBytes(int from, int to) {
    constexpr size_t kPiece = size_t(1) << 20;
    bool copiedAny = false;
    for (;;) {
        const ssize_t n =
            retryOnEintr([&] { return ::copy_file_range(from, nullptr, to, nullptr, kPiece, 0); });
        // The end of the file, unless the first call moved nothing: some file
        // systems (and files such as those of /proc) answer 0 for what they
        // cannot copy in the kernel, and the buffer's reads tell the end.
        if (n == 0 && copiedAny) return;
        if (n == 0) break;
        if (n > 0) {
            copiedAny = true;
            continue;
        }
        // File systems that cannot copy in the kernel say so at the first call.
        if (copiedAny || (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP))
            throwErrno();
        break;
    }
    // The pieces go through a block the thread keeps: a copy of many files
    // would otherwise fault in fresh pages for each.
    const KeptBytes buffer(kPiece);
    for (;;) {
        const size_t got = readAll(from, buffer.data(), kPiece);
        if (got == 0) return;
        writeAll(to, buffer.data(), got);
    }
}

// ---- status, size, syncs ----------------------------------------------------

struct stat statusOf(int fd) {
    struct stat status {};
    if (retryOnEintr([&] { return ::fstat(fd, &status); }) != 0) throwErrno();
    return status;
}

int statusOf(const std::string& path, struct stat& status, bool followLinks) {
    return errorOf(
        [&] { return followLinks ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status); });
}

NameStatus nameStatusOf(const std::string& path) {
    NameStatus look;
    look.error = statusOf(path, look.status, false);
    return look;
}

void syncFile(int fd, Sync what) {
    if (retryOnEintr([&] { return what == Sync::Data ? ::fdatasync(fd) : ::fsync(fd); }) != 0) throwErrno();
}

namespace {

// The folder open for a sync of its names.
UniqueFd openFolder(const std::string& folder) {
    UniqueFd fd(openPath(folder, O_RDONLY | O_DIRECTORY));
    if (!fd) throwErrno("folder " + folder + " not opened to be synchronised");
    return fd;
}

void syncOpenFolder(const UniqueFd& fd, const std::string& folder) {
    if (retryOnEintr([&] { return ::fsync(fd.get()); }) != 0 && !fallback::folderSyncUnsupported(errno))
        throwErrno("folder " + folder + " not synchronised");
}

}  // namespace

void syncFolder(const std::string& folder) {
    syncOpenFolder(openFolder(folder), folder);
}

void truncateFile(int fd, long long size) {
    if (retryOnEintr([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }) != 0) throwErrno();
}

void reserveSpace(int fd, long long offset, long long length) {
    // Not posix_fallocate: where the file system has no fallocate, the C
    // library writes a byte every 4 KiB, a request each over FUSE.
    const int error =
        errorOf([&] { return ::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length)); });
    if (error == 0) return;
    if (!fallback::fallocateUnsupported(error)) throwSystemError(error);
    fallback::reserveByWriting(fd, offset, length);
}

// ---- names ------------------------------------------------------------------

int removeFile(const std::string& path) {
    return errorOf([&] { return ::unlink(path.c_str()); });
}

int renameOver(const std::string& from, const std::string& to) {
    return errorOf([&] { return ::rename(from.c_str(), to.c_str()); });
}

int renameNoReplace(const std::string& from, const std::string& to) {
    const int error =
        errorOf([&] { return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE); });
    return fallback::noReplaceUnsupported(error) ? fallback::renameNoReplace(from, to) : error;
}

int canonicalPath(const std::string& path, std::string& resolved) {
    std::error_code ec;
    std::filesystem::path found = std::filesystem::canonical(path, ec);
    if (ec) return ec.value();
    resolved = found.string();
    return 0;
}

int readLink(const std::string& path, std::string& target) {
    std::error_code ec;
    std::filesystem::path read = std::filesystem::read_symlink(path, ec);
    if (ec) return ec.value() != 0 ? ec.value() : EIO;
    target = read.string();
    return 0;
}

std::optional<std::string> absolutePath(const std::string& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return std::nullopt;
    return absolute.string();
}

int linkNoReplace(const std::string& from, const std::string& to) {
    const int error = errorOf([&] { return ::link(from.c_str(), to.c_str()); });
    return fallback::linksUnsupported(error) ? fallback::copyNoReplace(from, to) : error;
}

std::string folderOf(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

namespace {
// One count for every fresh name of this process, whatever its form.
unsigned nextNameSerial() {
    static std::atomic<unsigned> serial{0};
    return serial.fetch_add(1);
}
}  // namespace

std::string hiddenNameBeside(const std::string& target) {
    const std::string name =
        ".tov-" + std::to_string(::getpid()) + "-" + std::to_string(nextNameSerial()) + ".part";
    return (std::filesystem::path(target).parent_path() / name).string();
}

bool isHiddenName(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    return name.starts_with(".tov-") && name.ends_with(".part");
}

std::string freshNameBeside(const std::string& target) {
    const std::filesystem::path path(target);
    const std::string name = path.stem().string() + ".tov-" + std::to_string(::getpid()) + "-" +
                             std::to_string(nextNameSerial()) + path.extension().string();
    return (path.parent_path() / name).string();
}

std::string nameBeside(const std::string& target, Beside kind) {
    return kind == Beside::Hidden ? hiddenNameBeside(target) : freshNameBeside(target);
}

std::string renameBeside(const std::string& from, const std::string& target, Beside kind) {
    int error = 0;
    std::optional<std::string> name =
        giveNameBeside(target, kind, error, [&](const std::string& to) { return renameNoReplace(from, to); });
    if (!name) throwSystemError(error, from + " not renamed beside " + target);
    return std::move(*name);
}

std::string linkBeside(const std::string& from, const std::string& target, Beside kind) {
    int error = 0;
    std::optional<std::string> name =
        giveNameBeside(target, kind, error, [&](const std::string& to) { return linkNoReplace(from, to); });
    if (!name) throwSystemError(error, from + " not given a name beside " + target);
    return std::move(*name);
}

TemporaryFile::TemporaryFile(const std::string& target, mode_t mode) {
    int error = EEXIST;
    for (int attempt = 0; attempt < kHiddenNameAttempts && error == EEXIST; ++attempt) {
        std::string name = hiddenNameBeside(target);
        m_fd.reset(openPath(name, O_RDWR | O_CREAT | O_EXCL, mode));
        if (m_fd) {
            m_path = std::move(name);  // allocates nothing, so the file is owned at once
            return;
        }
        error = errno;
    }
    throwSystemError(error, "no file made beside " + target);
}

TemporaryFile::~TemporaryFile() {
    m_fd.reset();
    if (!m_path.empty()) (void)removeFile(m_path);
}

void TemporaryFile::reopen() {
    m_fd.reset(openPath(m_path, O_WRONLY));
    if (!m_fd) throwErrno(m_path + " not opened again");
}

void TemporaryFile::close() {
    if (const int error = m_fd.closeChecked(); error != 0) throwSystemError(error, m_path + " not closed");
}

// ---- the durable replace ----------------------------------------------------

namespace {

// Gives the file at fd the owner and group of `replaced`. The owner only
// where the process may; a group it cannot give refuses the write.
void keepOwnership(int fd, const struct stat& replaced, const std::string& target) {
    const struct stat made = statusOf(fd);
    if (made.st_uid == replaced.st_uid && made.st_gid == replaced.st_gid) return;
    if (retryOnEintr([&] { return ::fchown(fd, replaced.st_uid, replaced.st_gid); }) == 0) return;
    if (errno != EPERM) throwErrno(target + " not replaced");
    if (made.st_gid == replaced.st_gid) return;
    if (retryOnEintr([&] { return ::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid); }) == 0) return;
    if (errno != EPERM) throwErrno(target + " not replaced");
    throwSystemError(EPERM, target + " not replaced: its group cannot be kept by this user");
}

// The regular file target names, by the look at it, when a replace may
// replace one.
std::optional<struct stat> replacedFile(const std::string& target, Replace how, const NameStatus& look) {
    if (how == Replace::Never) return std::nullopt;
    if (look.error != 0 && look.error != ENOENT) throwSystemError(look.error, target + " not replaced");
    if (look.error != 0 || !S_ISREG(look.status.st_mode)) return std::nullopt;
    return look.status;
}

std::optional<struct stat> replacedFile(const std::string& target, Replace how) {
    return how == Replace::Never ? std::nullopt : replacedFile(target, how, nameStatusOf(target));
}

}  // namespace

FileReplacement::FileReplacement(const std::string& target, Replace how, std::optional<mode_t> newFileMode)
    : FileReplacement(target, how, replacedFile(target, how), newFileMode) {}

FileReplacement::FileReplacement(const std::string& target, Replace how, const NameStatus& looked)
    : FileReplacement(target, how, replacedFile(target, how, looked), std::nullopt) {}

FileReplacement::FileReplacement(const std::string& target, Replace how, std::optional<struct stat> replaced,
                                 std::optional<mode_t> newFileMode)
    : m_target(target),
      m_how(how),
      m_replaced(std::move(replaced)),
      m_mode(m_replaced ? std::optional<mode_t>(m_replaced->st_mode & 07777) : newFileMode),
      m_file(target, m_mode ? 0600 : 0666) {
    if (m_replaced) keepOwnership(m_file.fd(), *m_replaced, target);
}

void FileReplacement::finishFile() {
    if (m_syncedByWriter && !m_mode) {
        m_file.close();
        return;
    }
    if (m_file.fd() < 0) m_file.reopen();
    // The mode is given last: a write by a user other than root takes away
    // the set-user and set-group bits, and so does a change of owner.
    if (m_mode && retryOnEintr([&] { return ::fchmod(m_file.fd(), *m_mode); }) != 0)
        throwErrno(m_target + " not written");
    syncFile(m_file.fd(), Sync::All);
    m_file.close();
}

std::string FileReplacement::finishBeside() {
    finishFile();
    std::string path = m_file.path();
    m_file.kept();
    return path;
}

void FileReplacement::commit() {
    finishFile();
    const std::string folder = folderOf(m_target);
    const UniqueFd folderFd = openFolder(folder);  // before the rename: a failure here changes nothing
    const int error = m_how == Replace::Over ? renameOver(m_file.path(), m_target)
                                             : renameNoReplace(m_file.path(), m_target);
    if (error != 0) throwSystemError(error, m_target + " not written");
    m_file.kept();
    syncOpenFolder(folderFd, folder);
}

namespace {

// Whether a moved file must change to keep what the replaced file had.
bool differs(const struct stat& moved, const struct stat& replaced) {
    return moved.st_uid != replaced.st_uid || moved.st_gid != replaced.st_gid ||
           (moved.st_mode & 07777) != (replaced.st_mode & 07777);
}

// Gives an open file its own owner, group and mode back when a move did not
// happen, unless dismissed. Best effort: the failure that stopped the move is
// the one reported.
struct GivenBack {
    int fd = -1;
    struct stat own {};
    ~GivenBack() {
        if (fd < 0) return;
        const int saved = errno;
        (void)retryOnEintr([&] { return ::fchown(fd, own.st_uid, own.st_gid); });
        (void)retryOnEintr([&] { return ::fchmod(fd, own.st_mode & 07777); });
        errno = saved;
    }
};

}  // namespace

void moveOver(const std::string& from, const std::string& to) {
    const std::string failure = from + " not moved to " + to;
    struct stat replaced {};
    const int look = statusOf(to, replaced, false);
    if (look != 0 && look != ENOENT) throwSystemError(look, failure);
    UniqueFd moved;
    GivenBack givenBack;
    if (look == 0 && S_ISREG(replaced.st_mode)) {
        struct stat source {};
        if (const int error = statusOf(from, source, false); error != 0) throwSystemError(error, failure);
        if (S_ISREG(source.st_mode) && differs(source, replaced)) {
            moved.reset(openPath(from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
            if (!moved) throwErrno(failure);
            givenBack.own = statusOf(moved.get());
            givenBack.fd = moved.get();
            keepOwnership(moved.get(), replaced, to);
            if (retryOnEintr([&] { return ::fchmod(moved.get(), replaced.st_mode & 07777); }) != 0)
                throwErrno(failure);
        }
    }
    const std::string toFolder = folderOf(to);
    const std::string fromFolder = folderOf(from);
    // Opened before the rename: a failure here changes nothing.
    const UniqueFd toFolderFd = openFolder(toFolder);
    UniqueFd fromFolderFd;
    if (fromFolder != toFolder) fromFolderFd = openFolder(fromFolder);
    if (const int error = renameOver(from, to); error != 0) throwSystemError(error, failure);
    givenBack.fd = -1;
    syncOpenFolder(toFolderFd, toFolder);
    if (fromFolderFd) syncOpenFolder(fromFolderFd, fromFolder);
}

void giveAttributes(const std::string& path, const struct stat& replaced, const std::string& what) {
    const UniqueFd file(openPath(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!file) throwErrno(what);
    GivenBack givenBack{file.get(), statusOf(file.get())};
    if (!S_ISREG(givenBack.own.st_mode) || !differs(givenBack.own, replaced)) {
        givenBack.fd = -1;
        return;
    }
    keepOwnership(file.get(), replaced, what);
    if (retryOnEintr([&] { return ::fchmod(file.get(), replaced.st_mode & 07777); }) != 0) throwErrno(what);
    givenBack.fd = -1;
}

// ---- locks ------------------------------------------------------------------

int lockExclusive(int fd) {
    return errorOf([fd] { return ::flock(fd, LOCK_EX); });
}

int lockForWriting(int fd, LockWait how) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however it grows
    const int command = how == LockWait::Wait ? F_OFD_SETLKW : F_OFD_SETLK;
    const int error = errorOf([&] { return ::fcntl(fd, command, &range); });
    // A held lock answers EACCES on some systems, EAGAIN on others.
    return error == EACCES || error == EAGAIN ? EWOULDBLOCK : error;
}

// ---- memory maps ------------------------------------------------------------

Mapping& Mapping::operator=(Mapping&& other) noexcept {
    if (this != &other) {
        unmap();
        m_base = std::exchange(other.m_base, nullptr);
        m_length = std::exchange(other.m_length, 0);
    }
    return *this;
}

Mapping Mapping::of(int fd, long long offset, size_t length, bool writable) {
    Mapping mapping;
    const int protection = PROT_READ | (writable ? PROT_WRITE : 0);
    void* base = ::mmap(nullptr, length, protection, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (base == MAP_FAILED) return mapping;
    mapping.m_base = base;
    mapping.m_length = length;
    return mapping;
}

int Mapping::unmap() noexcept {
    if (m_base == nullptr) return 0;
    const int error = ::munmap(m_base, m_length) == 0 ? 0 : errno;
    m_base = nullptr;
    m_length = 0;
    return error;
}

long pageSize() {
    return ::sysconf(_SC_PAGESIZE);
}

}  // namespace Tov::detail
