#include "tov/core/detail/Os.h"
#include "tov/core/detail/KeptBytes.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/random.h>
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

int linkNoReplaceAt(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
    const int error = errorOf([&] { return ::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0); });
    return fallback::linksUnsupported(error) ? fallback::copyNoReplace(fromFolder, from, toFolder, to)
                                             : error;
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

}  // namespace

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

int Folder::statusOf(const std::string& name, struct stat& status) const {
    return statusAt(fd(), name, status, false);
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

int Folder::linkNoReplace(const std::string& name, const Folder& to, const std::string& toName) const {
    return linkNoReplaceAt(fd(), name, to.fd(), toName);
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
    if (replaced && (keeps != Keeps::Owners || !asked)) return writableMode(replaced->st_mode);
    if (asked) return writableMode(*asked);
    return std::nullopt;
}

// Whether an error of fchown says the process may not give that owner (a
// network file system answers EACCES where a local one answers EPERM).
bool ownerRefused(int error) {
    return error == EPERM || error == EACCES;
}

// Whether an error of fchmod says the file system keeps no modes.
bool keepsNoModes(int error) {
    return error == ENOSYS || error == EOPNOTSUPP;
}

}  // namespace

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
      m_replaced(replacedFile(m_folder, m_targetName, how, looked)),
      m_mode(modeToGive(m_replaced, newFileMode, keeps)),
      m_file(m_folder, m_targetName, m_mode ? 0600 : 0666) {
    // The group now, so that one the process cannot give refuses the write
    // before anything is written; the file stays the writer's, and private,
    // so no other user can read, rename or replace it meanwhile. Its owner
    // comes when its data is whole.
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
    struct stat now = m_file.made();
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
        if (error != 0 && !ownerRefused(error)) throwSystemError(error, m_target + " not written");
        changed = changed || error == 0;
    }
    if (m_mode && (now.st_mode & 07777) != *m_mode) {
        const int error = changeMode(m_file.fd(), *m_mode);
        if (error != 0 && !keepsNoModes(error)) throwSystemError(error, m_target + " not written");
        changed = changed || error == 0;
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

bool isWritersLockName(const std::string& path) {
    return fileNameOf(path) == kWritersLockName;
}

namespace {
// The mark of the hidden names lock files are made under, where a file
// cannot be made without a name: the same in every process, since the
// next maker must know them (their random part still comes after it).
const std::string kLockMakingMark = "10c4f11e";
}  // namespace

bool isLockMakingName(const std::string& path) {
    return carriesMark(path, kLockMakingMark);
}

namespace {

// The lock file open at its name, when it is there: 0, or the errno value.
int openLockFile(const Folder& folder, UniqueFd& lock) {
    UniqueFd fd(folder.open(kWritersLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) return errno;
    struct stat status {};
    if (retryOnEintr([&] { return ::fstat(fd.get(), &status); }) != 0) return errno;
    if (!S_ISREG(status.st_mode)) return ELOOP;
    lock = std::move(fd);
    return 0;
}

// The read and write bits of a lock file for whoever may write folder: its
// group's only when the file has the folder's group (the bits of another
// group would open it to those who may not write the folder).
mode_t lockFileMode(const struct stat& folder, gid_t group) {
    mode_t mode = 0600;
    if ((folder.st_mode & S_IWGRP) != 0 && group == folder.st_gid) mode |= 0060;
    if ((folder.st_mode & S_IWOTH) != 0) mode |= 0006;
    return mode;
}

// Gives a new lock file the folder's group, then the bits of those who may
// write the folder: the file is never open to a group that is not the
// folder's. A group the process cannot give leaves the file the creator's
// group's, as a new file of the folder. 0, or the errno value.
int giveLockFileAccess(const struct stat& where, int fd, gid_t& group) {
    if (group != where.st_gid && changeOwner(fd, static_cast<uid_t>(-1), where.st_gid) == 0)
        group = where.st_gid;
    const int error = changeMode(fd, lockFileMode(where, group));
    return error != 0 && !keepsNoModes(error) ? error : 0;
}

// What makeUnnamedLockFile answers where the system makes no files without
// a name (or cannot give one a name later): the caller takes the other road.
constexpr int kNoUnnamedFiles = -1;

// Makes the lock file whole as a file of the folder with no name, and then
// links it to its name, so that a writer killed on the way leaves nothing
// behind: 0, EEXIST when another writer has made it meanwhile,
// kNoUnnamedFiles, or the errno value.
int makeUnnamedLockFile(const Folder& folder, const struct stat& where, UniqueFd& lock) {
    UniqueFd made(
        retryOnEintr([&] { return ::openat(folder.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }));
    if (!made) return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? kNoUnnamedFiles : errno;
    struct stat status {};
    if (retryOnEintr([&] { return ::fstat(made.get(), &status); }) != 0) return errno;
    gid_t group = status.st_gid;
    if (const int error = giveLockFileAccess(where, made.get(), group); error != 0) return error;
    // The descriptor's own entry under /proc leads to the file. Where there
    // is none, or the file system makes no second names (the link is how
    // the file gets its first one here), it cannot be given a name this way.
    char own[64];
    std::snprintf(own, sizeof own, "/proc/self/fd/%d", made.get());
    if (retryOnEintr(
            [&] { return ::linkat(AT_FDCWD, own, folder.fd(), kWritersLockName, AT_SYMLINK_FOLLOW); }) != 0) {
        const int error = errno;
        if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS) return kNoUnnamedFiles;
        return error == ENOENT && ::access("/proc/self/fd", F_OK) != 0 ? kNoUnnamedFiles : error;
    }
    lock = std::move(made);
    return 0;
}

// Makes the lock file and gives it its name, if nothing has that name yet:
// 0, EEXIST when another has, or the errno value. Where the system has no
// files without a name, it is made under a hidden name and renamed.
int makeLockFile(const Folder& folder, UniqueFd& lock) {
    try {
        const struct stat where = folder.status();
        if (const int error = makeUnnamedLockFile(folder, where, lock); error != kNoUnnamedFiles)
            return error;
        // A maker killed on the way left its hidden file, marked as a lock
        // file's: with no lock file there, no writer has one under way but
        // another maker, whose rename then finds its name gone and looks
        // again.
        std::vector<std::string> names;
        if (folder.names(names) == 0)
            for (const std::string& name : names)
                if (isLockMakingName(name)) (void)folder.remove(name);
        const NameMark marked(kLockMakingMark);
        TemporaryFile made(folder, kWritersLockName, 0600);
        gid_t group = made.made().st_gid;
        if (const int error = giveLockFileAccess(where, made.fd(), group); error != 0) return error;
        if (group != made.made().st_gid) made.givenGroup(group);
        if (const int error = folder.renameNoReplace(made.name(), folder, kWritersLockName); error != 0)
            return error;
        made.kept();
        lock.reset(made.release());
        return 0;
    } catch (const std::system_error& e) {
        return e.code().value();
    }
}

}  // namespace

int openWritersLock(const Folder& folder, UniqueFd& lock) {
    // Made and opened by turns: another writer may make it between a look
    // that finds none and a make that finds one.
    int error = ENOENT;
    for (int attempt = 0; attempt < kHiddenNameAttempts && (error == ENOENT || error == EEXIST); ++attempt) {
        error = openLockFile(folder, lock);
        if (error == ENOENT) error = makeLockFile(folder, lock);
    }
    return error;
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
