#include "tov/core/detail/Os.h"
#include "tov/core/detail/KeptBytes.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>

#include "tov/core/detail/Names.h"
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

// The test seam in place, if any.
std::atomic<const TestSeam*> g_seam{nullptr};

void pauseAt(ReplaceStep step, const std::string& hidden) {
    const TestSeam* seam = g_seam.load(std::memory_order_acquire);
    if (seam != nullptr && seam->pause != nullptr) seam->pause(step, hidden);
}

}  // namespace

void setTestSeam(const TestSeam* seam) {
    g_seam.store(seam, std::memory_order_release);
}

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

namespace {

// The name calls, relative to an open folder (AT_FDCWD: the working folder,
// for the calls that take paths).
int statusAt(int folder, const std::string& name, struct stat& status, bool followLinks) {
    return errorOf(
        [&] { return ::fstatat(folder, name.c_str(), &status, followLinks ? 0 : AT_SYMLINK_NOFOLLOW); });
}

// What the test seam makes a rename to `to` answer first: 0 to make it.
int seamRename(const std::string& to) {
    const TestSeam* seam = g_seam.load(std::memory_order_acquire);
    return seam != nullptr && seam->rename != nullptr ? seam->rename(to) : 0;
}

int removeAt(int folder, const std::string& name) {
    if (const TestSeam* seam = g_seam.load(std::memory_order_acquire);
        seam != nullptr && seam->remove != nullptr)
        seam->remove(name);
    return errorOf([&] { return ::unlinkat(folder, name.c_str(), 0); });
}

int renameOverAt(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
    if (const int error = seamRename(to); error != 0) return error;
    return errorOf([&] { return ::renameat(fromFolder, from.c_str(), toFolder, to.c_str()); });
}

int renameNoReplaceAt(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
    if (const int error = seamRename(to); error != 0) return error;
    const int error = errorOf(
        [&] { return ::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE); });
    return fallback::noReplaceUnsupported(error) ? fallback::renameNoReplace(fromFolder, from, toFolder, to)
                                                 : error;
}

// Whether link() answering EPERM for `from` refused that file only, on a
// file system that has hard links: the kernel's protected-hardlinks rule
// refuses a file of another owner that the process may not write. A file
// of the process's own, made and linked in toFolder, tells.
bool linkRefusedForFile(int fromFolder, const std::string& from, int toFolder) {
    struct stat status {};
    if (statusAt(fromFolder, from, status, false) != 0 || status.st_uid == ::geteuid() || ::geteuid() == 0)
        return false;
    const std::string probe = fileNameOf(hiddenNameBeside(from));
    const int made = retryOnEintr(
        [&] { return ::openat(toFolder, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
    // Nothing to tell by: the file may not be copied either.
    if (made < 0) return true;
    (void)::close(made);
    const std::string second = fileNameOf(hiddenNameBeside(from));
    const int linked =
        errorOf([&] { return ::linkat(toFolder, probe.c_str(), toFolder, second.c_str(), 0); });
    (void)::unlinkat(toFolder, probe.c_str(), 0);
    if (linked == 0) (void)::unlinkat(toFolder, second.c_str(), 0);
    return linked == 0;
}

int linkNoReplaceAt(int fromFolder, const std::string& from, int toFolder, const std::string& to,
                    SecondName kind = SecondName::FileOrCopy) {
    const int error = errorOf([&] { return ::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0); });
    if (!fallback::linksUnsupported(error)) return error;
    if (kind == SecondName::SameFile && error == EPERM && linkRefusedForFile(fromFolder, from, toFolder))
        return EPERM;
    return fallback::copyNoReplace(fromFolder, from, toFolder, to);
}

}  // namespace

int statusOf(const std::string& path, struct stat& status, bool followLinks) {
    return statusAt(AT_FDCWD, path, status, followLinks);
}

NameStatus nameStatusOf(const std::string& path) {
    NameStatus look;
    look.error = statusOf(path, look.status, false);
    return look;
}

void startWritingOut(int fd, long long offset, long long length) noexcept {
    (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

void syncFile(int fd, Sync what) {
    if (retryOnEintr([&] { return what == Sync::Data ? ::fdatasync(fd) : ::fsync(fd); }) != 0) throwErrno();
}

void syncFolder(const std::string& folder) {
    Folder(folder, FolderLink::Followed).sync();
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
    return removeAt(AT_FDCWD, path);
}

int renameOver(const std::string& from, const std::string& to) {
    return renameOverAt(AT_FDCWD, from, AT_FDCWD, to);
}

int renameNoReplace(const std::string& from, const std::string& to) {
    return renameNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to);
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
    return linkNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to);
}

std::string folderOf(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

std::string unforeseeableBits() {
    std::uint64_t bits = 0;
    for (size_t got = 0; got < sizeof bits;) {
        const ssize_t n = retryOnEintr(
            [&] { return ::getrandom(reinterpret_cast<char*>(&bits) + got, sizeof bits - got, 0); });
        if (n < 0) throwErrno("no random bits for a fresh name");
        got += static_cast<size_t>(n);
    }
    char text[2 * sizeof bits + 1];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

long processId() noexcept {
    return static_cast<long>(::getpid());
}

int atFork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
    return ::pthread_atfork(prepare, parent, child);
}

uid_t effectiveUser() noexcept {
    return ::geteuid();
}

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name in the open folder (links not followed) is the file
// `made`: 0, or ESTALE when another file (a link, say) has it, or the
// error of the look.
int nameHolds(int folder, const std::string& name, const struct stat& made) {
    struct stat now {};
    if (retryOnEintr([&] { return ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW); }) != 0)
        return errno;
    return sameFile(now, made) ? 0 : ESTALE;
}

// Whether the name in the open folder (links not followed) is a regular file.
bool nameIsRegularFile(int folder, const std::string& name) {
    struct stat now {};
    return retryOnEintr([&] { return ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW); }) == 0 &&
           S_ISREG(now.st_mode);
}

}  // namespace

// fchown and fchmod of the layer, through the test seam.
int changeOwner(int fd, uid_t owner, gid_t group) {
    const TestSeam* seam = g_seam.load(std::memory_order_acquire);
    if (seam != nullptr && seam->ownerError != 0) return seam->ownerError;
    return errorOf([&] { return ::fchown(fd, owner, group); });
}

int changeMode(int fd, mode_t mode) {
    const TestSeam* seam = g_seam.load(std::memory_order_acquire);
    if (seam != nullptr && seam->modeError != 0) return seam->modeError;
    return errorOf([&] { return ::fchmod(fd, mode); });
}

// ---- a folder opened once ----------------------------------------------------

Folder::Folder(const std::string& path, FolderLink link) : m_path(path == "." ? std::string() : path) {
    const int noFollow = link == FolderLink::Refused ? O_NOFOLLOW : 0;
    m_fd.reset(openPath(m_path.empty() ? std::string(".") : m_path, O_RDONLY | O_DIRECTORY | noFollow));
    if (!m_fd) throwErrno("folder " + this->path() + " not opened");
}

Folder Folder::holding(const std::string& path) {
    return Folder(std::filesystem::path(path).parent_path().string(), FolderLink::Followed);
}

Folder::Folder(const Folder& in, const std::string& name) : m_path(in.pathOf(name)) {
    m_fd.reset(in.open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!m_fd) throwErrno("folder " + path() + " not opened");
}

std::string Folder::pathOf(const std::string& name) const {
    return m_path.empty() ? name : (std::filesystem::path(m_path) / name).string();
}

int Folder::statusOf(const std::string& name, struct stat& status, bool followLinks) const {
    return statusAt(fd(), name, status, followLinks);
}

NameStatus Folder::nameStatusOf(const std::string& name) const {
    NameStatus look;
    look.error = statusOf(name, look.status);
    return look;
}

int Folder::open(const std::string& name, int flags, mode_t mode) const {
    return retryOnEintr([&] { return ::openat(fd(), name.c_str(), flags | O_CLOEXEC, mode); });
}

int Folder::remove(const std::string& name) const {
    return removeAt(fd(), name);
}

int Folder::renameOver(const std::string& name, const Folder& to, const std::string& toName) const {
    return renameOverAt(fd(), name, to.fd(), toName);
}

int Folder::renameNoReplace(const std::string& name, const Folder& to, const std::string& toName) const {
    return renameNoReplaceAt(fd(), name, to.fd(), toName);
}

int Folder::linkNoReplace(const std::string& name, const Folder& to, const std::string& toName,
                          SecondName kind) const {
    return linkNoReplaceAt(fd(), name, to.fd(), toName, kind);
}

int Folder::names(std::vector<std::string>& names) const {
    // A descriptor of its own, which the listing owns and closes.
    const int fd =
        retryOnEintr([&] { return ::openat(m_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return errno;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        const int error = errno;
        closeQuietly(fd);
        return error;
    }
    // Closed on every path, a failed allocation's too.
    const std::unique_ptr<DIR, int (*)(DIR*)> closing(listing, ::closedir);
    names.clear();
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(listing);
        if (entry == nullptr) return errno;
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

bool Folder::mayChangeNames() const {
    return retryOnEintr([&] { return ::faccessat(fd(), ".", W_OK | X_OK, AT_EACCESS); }) == 0;
}

struct stat Folder::status() const {
    return detail::statusOf(fd());
}

void Folder::sync() const {
    if (retryOnEintr([&] { return ::fsync(fd()); }) != 0 && !fallback::folderSyncUnsupported(errno))
        throwErrno("folder " + path() + " not synchronised");
}

// ---- hidden files -----------------------------------------------------------

TemporaryFile::TemporaryFile(const Folder& folder, const std::string& targetName, mode_t mode)
    : m_folder(folder) {
    int error = EEXIST;
    for (int attempt = 0; attempt < kHiddenNameAttempts && error == EEXIST; ++attempt) {
        std::string name = hiddenNameBeside(targetName);
        std::string path = folder.pathOf(name);
        m_fd.reset(folder.open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
        if (m_fd) {
            // Told from any file that may take its name later; a file whose
            // status cannot be read is removed at once (the destructor of an
            // object not made does not run).
            if (retryOnEintr([&] { return ::fstat(m_fd.get(), &m_made); }) != 0) {
                const int failed = errno;
                m_fd.reset();
                (void)folder.remove(name);
                throwSystemError(failed, "no file made beside " + folder.pathOf(targetName));
            }
            // Moves allocate nothing, so the file is owned at once.
            m_name = std::move(name);
            m_path = std::move(path);
            return;
        }
        error = errno;
    }
    throwSystemError(error, noFreshName("no file made beside " + folder.pathOf(targetName), error));
}

TemporaryFile::~TemporaryFile() {
    m_fd.reset();
    // Only the file made: another file found at its name stays (a look
    // that fails tells nothing of one).
    if (!m_name.empty() && nameHolds(m_folder.fd(), m_name, m_made) != ESTALE) (void)m_folder.remove(m_name);
}

struct stat TemporaryFile::reopen() {
    // The name may have been given to another file (a link to one) since:
    // no link is followed, and only the file made is taken.
    UniqueFd fd(m_folder.open(m_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) throwErrno(m_path + " not opened again");
    const struct stat now = statusOf(fd.get());
    if (!sameFile(now, m_made))
        throwSystemError(ESTALE, m_path + " is no longer the file written: another file took its name");
    m_fd = std::move(fd);
    return now;
}

int TemporaryFile::checkName() const {
    return nameHolds(m_folder.fd(), m_name, m_made);
}

void TemporaryFile::close() {
    if (const int error = m_fd.closeChecked(); error != 0) throwSystemError(error, m_path + " not closed");
}

// ---- the durable replace ----------------------------------------------------

namespace {

// The regular file target names, by the look at it, when a replace may
// replace one.
std::optional<struct stat> replacedFile(const std::string& target, Replace how, const NameStatus& look) {
    if (how == Replace::Never) return std::nullopt;
    if (look.error != 0 && look.error != ENOENT) throwSystemError(look.error, target + " not replaced");
    if (look.error != 0 || !S_ISREG(look.status.st_mode)) return std::nullopt;
    return look.status;
}

std::optional<struct stat> replacedFile(const Folder& folder, const std::string& name, Replace how,
                                        const NameStatus* looked) {
    if (how == Replace::Never) return std::nullopt;
    return replacedFile(folder.pathOf(name), how, looked != nullptr ? *looked : folder.nameStatusOf(name));
}

// The mode a file the library writes may have: permission bits and the
// sticky bit, never set-user-ID nor set-group-ID (an image file has no use
// for them).
mode_t writableMode(mode_t mode) {
    return mode & 01777;
}

std::optional<mode_t> modeToGive(const std::optional<struct stat>& replaced, std::optional<mode_t> asked,
                                 Keeps keeps) {
    if (replaced && keeps == Keeps::Exactly) return replaced->st_mode & 07777;
    if (replaced && (keeps != Keeps::Owners || !asked)) return writableMode(replaced->st_mode);
    if (asked) return writableMode(*asked);
    return std::nullopt;
}

// Whether an error of fchown says the process may not give that owner (a
// network file system answers EACCES where a local one answers EPERM).
bool ownerRefused(int error) {
    return error == EPERM || error == EACCES;
}

}  // namespace

bool keepsNoModes(int error) {
    return error == ENOSYS || error == EOPNOTSUPP;
}

FileReplacement::FileReplacement(const std::string& target, Replace how, std::optional<mode_t> newFileMode,
                                 Keeps keeps)
    : FileReplacement(Folder::holding(target), nullptr, target, how, nullptr, newFileMode, keeps) {}

FileReplacement::FileReplacement(const std::string& target, Replace how, const NameStatus& looked)
    : FileReplacement(Folder::holding(target), nullptr, target, how, &looked, std::nullopt, Keeps::All) {}

FileReplacement::FileReplacement(const Folder& folder, const std::string& targetName, Replace how,
                                 std::optional<mode_t> newFileMode, Keeps keeps)
    : FileReplacement(std::nullopt, &folder, folder.pathOf(targetName), how, nullptr, newFileMode, keeps) {}

FileReplacement::FileReplacement(const Folder& folder, const std::string& targetName, Replace how,
                                 const NameStatus& looked)
    : FileReplacement(std::nullopt, &folder, folder.pathOf(targetName), how, &looked, std::nullopt,
                      Keeps::All) {}

FileReplacement::FileReplacement(std::optional<Folder> own, const Folder* folder, const std::string& target,
                                 Replace how, const NameStatus* looked, std::optional<mode_t> newFileMode,
                                 Keeps keeps)
    : m_ownFolder(std::move(own)),
      m_folder(folder != nullptr ? *folder : *m_ownFolder),
      m_targetName(fileNameOf(target)),
      m_target(target),
      m_how(how),
      m_keeps(keeps),
      m_replaced(replacedFile(m_folder, m_targetName, how, looked)),
      m_mode(modeToGive(m_replaced, newFileMode, keeps)),
      m_file(m_folder, m_targetName, m_mode ? 0600 : 0666) {
    // The group now, so that one the process cannot give refuses the write
    // before anything is written; the file stays the writer's, and private,
    // so no other user can read, rename or replace it meanwhile. Its owner
    // comes when its data is whole.
    if (m_replaced && keeps == Keeps::Exactly && m_file.made().st_uid != m_replaced->st_uid &&
        ::geteuid() != 0)
        throwSystemError(EPERM, target + " not replaced: its owner cannot be kept by this user");
    if (!m_replaced || m_file.made().st_gid == m_replaced->st_gid) return;
    const int error = changeOwner(m_file.fd(), static_cast<uid_t>(-1), m_replaced->st_gid);
    if (ownerRefused(error) && keeps == Keeps::WhatItMay) return;
    if (ownerRefused(error))
        throwSystemError(EPERM, target + " not replaced: its group cannot be kept by this user");
    if (error != 0) throwSystemError(error, target + " not replaced");
    m_file.givenGroup(m_replaced->st_gid);
}

int FileReplacement::handOver() noexcept {
    return m_file.release();
}

int FileReplacement::lendHandle() noexcept {
    return ::fcntl(m_file.fd(), F_DUPFD_CLOEXEC, 0);
}

void FileReplacement::startWriteBack() noexcept {
    if (m_file.fd() >= 0) startWritingOut(m_file.fd());
}

void FileReplacement::finishFile() {
    pauseAt(ReplaceStep::Finish, m_file.path());
    // A file its writer has closed is opened again, only if it is still the
    // file made, to be given what it lacks.
    // A file still held is as the layer made it.
    // (One that keeps exactly is looked at again: its attributes, an ACL,
    // may have changed its mode since.)
    const bool exactly = m_keeps == Keeps::Exactly && m_replaced;
    struct stat now = exactly && m_file.fd() >= 0 ? statusOf(m_file.fd()) : m_file.made();
    if (m_file.fd() < 0) {
        if (m_syncedByWriter && !m_mode) return;
        now = m_file.reopen();
    }
    bool changed = false;
    // The owner after the data, the mode after the owner: a change of owner
    // takes away set-user and set-group bits, and the file is handed to
    // another user only when whole.
    if (m_replaced && now.st_uid != m_replaced->st_uid) {
        const int error = changeOwner(m_file.fd(), m_replaced->st_uid, static_cast<gid_t>(-1));
        if (error != 0 && (exactly || !ownerRefused(error)))
            throwSystemError(error, m_target + " not written");
        changed = changed || error == 0;
    }
    if (m_mode && ((exactly && changed) || (now.st_mode & 07777) != *m_mode)) {
        const int error = changeMode(m_file.fd(), *m_mode);
        if (error != 0 && (exactly || !keepsNoModes(error)))
            throwSystemError(error, m_target + " not written");
        changed = changed || error == 0;
    }
    if (exactly) {
        // A set-group-ID bit the process may not give is taken away without
        // a word, and a file system may keep no owners or modes.
        const struct stat given = statusOf(m_file.fd());
        if (given.st_uid != m_replaced->st_uid || given.st_gid != m_replaced->st_gid ||
            (given.st_mode & 07777) != (m_replaced->st_mode & 07777))
            throwSystemError(EPERM, m_target + " not written: its owner, group or mode cannot be kept");
    }
    if (!m_syncedByWriter || changed) syncFile(m_file.fd(), Sync::All);
    m_file.close();
}

std::string FileReplacement::finishBeside() {
    finishFile();
    if (const int error = m_file.checkName(); error != 0)
        throwSystemError(error,
                         m_target + " not written: its hidden file " + m_file.path() + " was taken away");
    std::string path = m_file.path();
    m_finished = m_file.name();
    m_file.kept();
    return path;
}

std::string FileReplacement::renameMade(const std::string& hidden, std::optional<Beside> fresh) {
    pauseAt(ReplaceStep::Rename, m_folder.pathOf(hidden));
    // Everything that may fail for want of memory comes before the rename,
    // which then changes nothing: the names, and the path answered.
    const std::string failure = m_target + " not written";
    // The hidden name is renamed only while it is the file written; the
    // name taken is looked at after the rename, in case another came between.
    if (const int error = nameHolds(m_folder.fd(), hidden, m_file.made()); error != 0)
        throwSystemError(error, failure + ": its hidden file " + m_folder.pathOf(hidden) + " was taken away");
    std::string name = m_targetName;
    std::string path = m_target;
    if (fresh) {
        int error = 0;
        std::optional<std::string> given =
            giveNameBeside(m_targetName, *fresh, error, [&](const std::string& to) {
                std::string named = m_folder.pathOf(to);
                const int renamed = m_folder.renameNoReplace(hidden, m_folder, to);
                if (renamed == 0) path = std::move(named);
                return renamed;
            });
        if (!given) throwSystemError(error, noFreshName(failure, error));
        name = std::move(*given);
    } else {
        const int error = m_how == Replace::Over ? m_folder.renameOver(hidden, m_folder, m_targetName)
                                                 : m_folder.renameNoReplace(hidden, m_folder, m_targetName);
        if (error != 0) throwSystemError(error, failure);
    }
    // A look that fails tells nothing of another file: only one found is,
    // and only one that is no regular file (a link, say). A regular file of
    // another number is taken for the file written: where renames never
    // replace by a second name, some file systems (FUSE ones without numbers
    // of their own) number each name apart.
    if (nameHolds(m_folder.fd(), name, m_file.made()) == ESTALE && !nameIsRegularFile(m_folder.fd(), name))
        throwSystemError(ESTALE, failure + ": another file has its name after the rename");
    return path;
}

std::string FileReplacement::renameFinished(std::optional<Beside> fresh) {
    try {
        std::string path = renameMade(m_finished, fresh);
        m_finished.clear();
        return path;
    } catch (...) {
        // Renamed when the name taken is what was found wrong.
        if (nameHolds(m_folder.fd(), m_finished, m_file.made()) != 0) m_finished.clear();
        throw;
    }
}

void FileReplacement::dropFinished() noexcept {
    if (!m_finished.empty() && nameHolds(m_folder.fd(), m_finished, m_file.made()) == 0)
        (void)m_folder.remove(m_finished);
    m_finished.clear();
}

void FileReplacement::commit() {
    finishFile();
    const std::string hidden = m_file.name();
    // The hidden file stays the object's to remove until its rename is made.
    try {
        renameMade(hidden, std::nullopt);
    } catch (...) {
        if (nameHolds(m_folder.fd(), hidden, m_file.made()) != 0) m_file.kept();
        throw;
    }
    m_file.kept();
    m_folder.sync();
}

void moveOver(const std::string& from, const std::string& to) {
    // Opened before the rename: a failure here changes nothing.
    const Folder toFolder = Folder::holding(to);
    if (folderOf(from) == folderOf(to)) return moveOver(toFolder, fileNameOf(from), toFolder, fileNameOf(to));
    moveOver(Folder::holding(from), fileNameOf(from), toFolder, fileNameOf(to));
}

void moveOver(const Folder& from, const std::string& name, const Folder& to, const std::string& toName) {
    // A rename: the moved file keeps its own mode, owner and group.
    if (const int error = from.renameOver(name, to, toName); error != 0)
        throwSystemError(error, from.pathOf(name) + " not moved to " + to.pathOf(toName));
    to.sync();
    if (&from != &to) from.sync();
}

// ---- locks ------------------------------------------------------------------

int lockForWriting(int fd, LockWait how) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however it grows
    const int command = how == LockWait::Wait ? F_OFD_SETLKW : F_OFD_SETLK;
    const int error = errorOf([&] { return ::fcntl(fd, command, &range); });
    // A held lock answers EACCES on some systems, EAGAIN on others.
    return error == EACCES || error == EAGAIN ? EWOULDBLOCK : error;
}

int makeUnnamedFile(const Folder& folder, mode_t mode, UniqueFd& made) {
    UniqueFd fd(
        retryOnEintr([&] { return ::openat(folder.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode); }));
    if (!fd) return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? EOPNOTSUPP : errno;
    made = std::move(fd);
    return 0;
}

int nameOpenedFile(int fd, const Folder& folder, const std::string& name) {
    // The descriptor's own entry under /proc leads to the file. Where there
    // is none, or the file system makes no second names (the link is how
    // the file gets its first one here), it cannot be given a name this way.
    char own[64];
    std::snprintf(own, sizeof own, "/proc/self/fd/%d", fd);
    if (retryOnEintr([&] { return ::linkat(AT_FDCWD, own, folder.fd(), name.c_str(), AT_SYMLINK_FOLLOW); }) ==
        0)
        return 0;
    const int error = errno;
    if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS) return EOPNOTSUPP;
    return error == ENOENT && ::access("/proc/self/fd", F_OK) != 0 ? EOPNOTSUPP : error;
}

// ---- what a file holds beside its bytes ------------------------------------

namespace {

// The names of the extended attributes of the file open at fd, into
// `names`: 0, or the errno value. A file system that keeps none has none.
int attributeNames(int fd, std::vector<std::string>& names) {
    names.clear();
    std::vector<char> list;
    for (;;) {
        const ssize_t size = retryOnEintr([&] { return ::flistxattr(fd, nullptr, 0); });
        if (size < 0) return errno == ENOTSUP ? 0 : errno;
        // None now (a second call of size 0 would only measure again).
        if (size == 0) return 0;
        list.resize(static_cast<size_t>(size) + 1);
        const ssize_t got = retryOnEintr([&] { return ::flistxattr(fd, list.data(), list.size() - 1); });
        if (got < 0 && errno == ERANGE) continue;  // a name came meanwhile
        if (got < 0) return errno;
        list[static_cast<size_t>(got)] = '\0';
        for (size_t at = 0; at < static_cast<size_t>(got); ++at) {
            std::string name(list.data() + at);
            at += name.size();
            if (!name.empty()) names.push_back(std::move(name));
        }
        return 0;
    }
}

// The value of the attribute `name` of the file open at fd: 0, or the errno value.
int attributeValue(int fd, const std::string& name, std::vector<char>& value) {
    for (;;) {
        const ssize_t size = retryOnEintr([&] { return ::fgetxattr(fd, name.c_str(), nullptr, 0); });
        if (size < 0) return errno;
        value.resize(static_cast<size_t>(size));
        if (size == 0) return 0;  // empty now: a second call of size 0 would only measure again
        const ssize_t got =
            retryOnEintr([&] { return ::fgetxattr(fd, name.c_str(), value.data(), value.size()); });
        if (got < 0 && errno == ERANGE) continue;  // it grew meanwhile
        if (got < 0) return errno;
        value.resize(static_cast<size_t>(got));
        return 0;
    }
}

int inodeFlags(int fd, int& flags) {
    return errorOf([&] { return ::ioctl(fd, FS_IOC_GETFLAGS, &flags); });
}

// Whether an error of FS_IOC_GETFLAGS says the file system has no flags.
bool keepsNoFlags(int error) {
    return error == ENOTTY || error == ENOTSUP || error == EINVAL || error == ENOSYS;
}

// Gives to from's flags that a process may change (the others tell how the
// file system stores it): 0, or the errno value.
int keepFlags(int from, int to) {
    int wanted = 0;
    int present = 0;
    if (const int error = inodeFlags(from, wanted); error != 0 && !keepsNoFlags(error)) return error;
    wanted &= FS_FL_USER_MODIFIABLE;
    if (const int error = inodeFlags(to, present); error != 0)
        return keepsNoFlags(error) && wanted == 0 ? 0 : error;
    if ((present & FS_FL_USER_MODIFIABLE) == wanted) return 0;
    int given = (present & ~FS_FL_USER_MODIFIABLE) | wanted;
    if (const int error = errorOf([&] { return ::ioctl(to, FS_IOC_SETFLAGS, &given); }); error != 0)
        return error;
    if (const int error = inodeFlags(to, present); error != 0) return error;
    return (present & FS_FL_USER_MODIFIABLE) == wanted ? 0 : EPERM;
}

}  // namespace

int keepAttributes(int from, int to) {
    std::vector<std::string> kept;
    std::vector<std::string> own;
    if (const int error = attributeNames(from, kept); error != 0) return error;
    std::vector<char> value;
    std::vector<char> present;
    for (const std::string& name : kept) {
        if (const int error = attributeValue(from, name, value); error != 0) return error;
        // One the new file has with that value already (an ACL its folder gave) stays as it is.
        if (attributeValue(to, name, present) == 0 && present == value) continue;
        if (const int error =
                errorOf([&] { return ::fsetxattr(to, name.c_str(), value.data(), value.size(), 0); });
            error != 0)
            return error;
    }
    if (const int error = attributeNames(to, own); error != 0) return error;
    for (const std::string& name : own) {
        if (std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
        if (const int error = errorOf([&] { return ::fremovexattr(to, name.c_str()); }); error != 0)
            return error;
    }
    return keepFlags(from, to);
}

bool isMountRoot(int fd) {
    struct statx status {};
    if (retryOnEintr([&] { return ::statx(fd, "", AT_EMPTY_PATH, 0, &status); }) != 0) return false;
    return (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

int takeSpaceAhead(int fd, long long length) {
    const int error = errorOf([&] { return ::fallocate(fd, 0, 0, static_cast<off_t>(length)); });
    return fallback::fallocateUnsupported(error) ? EOPNOTSUPP : error;
}

namespace {

// Whether the file system of fd keeps its link counts elsewhere than in this
// kernel (FUSE, network file systems), where a count may not show a name.
bool countsKeptElsewhere(int fd) {
    constexpr unsigned long kinds[] = {FUSE_SUPER_MAGIC, NFS_SUPER_MAGIC,  SMB_SUPER_MAGIC,
                                       SMB2_SUPER_MAGIC, CIFS_SUPER_MAGIC, V9FS_MAGIC,
                                       AFS_SUPER_MAGIC,  CODA_SUPER_MAGIC, 0x00c36400 /* ceph */};
    struct statfs where {};
    if (retryOnEintr([&] { return ::fstatfs(fd, &where); }) != 0) return true;
    return std::find(std::begin(kinds), std::end(kinds), static_cast<unsigned long>(where.f_type)) !=
           std::end(kinds);
}

}  // namespace

bool linkCountShowsNames(const Folder& folder, const std::string& name, int fd) {
    if (!countsKeptElsewhere(fd)) return true;
    struct stat before {};
    if (errorOf([&] { return ::fstat(fd, &before); }) != 0) return false;
    int error = EEXIST;
    for (int attempt = 0; attempt < kHiddenNameAttempts && error == EEXIST; ++attempt) {
        const std::string probe = fileNameOf(hiddenNameBeside(name));
        error = errorOf([&] { return ::linkat(folder.fd(), name.c_str(), folder.fd(), probe.c_str(), 0); });
        if (error != 0) continue;
        struct stat named {};
        struct stat after {};
        const bool shows = statusAt(folder.fd(), probe, named, false) == 0 && sameFile(named, before) &&
                           errorOf([&] { return ::fstat(fd, &after); }) == 0 &&
                           after.st_nlink == before.st_nlink + 1;
        return removeAt(folder.fd(), probe) == 0 && shows;
    }
    return fallback::linksUnsupported(error);
}

void unlockForWriting(int fd) noexcept {
    struct flock range {};
    range.l_type = F_UNLCK;
    range.l_whence = SEEK_SET;
    (void)retryOnEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &range); });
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
