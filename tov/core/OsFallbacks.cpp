#include "tov/core/detail/OsFallbacks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "tov/core/detail/Os.h"

namespace Tov::detail::fallback {
namespace {

// 0 when call() answered 0, else errno.
template <typename Call>
int errorOf(Call&& call) {
    return retryOnEintr(call) == 0 ? 0 : errno;
}

int linkRaw(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
    return errorOf([&] { return ::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0); });
}

int removeRaw(int folder, const std::string& name) {
    return errorOf([&] { return ::unlinkat(folder, name.c_str(), 0); });
}

int openRaw(int folder, const std::string& name, int flags, mode_t mode) {
    return retryOnEintr([&] { return ::openat(folder, name.c_str(), flags | O_CLOEXEC, mode); });
}

// The error of what `step` threw, EIO for one without a value.
template <typename Step>
int errorOfStep(Step&& step) {
    try {
        step();
        return 0;
    } catch (const std::system_error& e) {
        return e.code().value() != 0 ? e.code().value() : EIO;
    }
}

}  // namespace

bool linksUnsupported(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

int copyNoReplace(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
    const UniqueFd in(openRaw(fromFolder, from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0));
    if (!in) return errno;
    struct stat source {};
    if (const int error = errorOfStep([&] { source = statusOf(in.get()); }); error != 0) return error;
    // What link() refuses on any file system.
    if (S_ISDIR(source.st_mode)) return EPERM;
    if (!S_ISREG(source.st_mode)) return EOPNOTSUPP;
    UniqueFd out(openRaw(toFolder, to, O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (!out) return errno;
    const int error = errorOfStep([&] {
        copyBytes(in.get(), out.get());
        const struct stat made = statusOf(out.get());
        // Owner and group only where the process may give them; the mode
        // where the file system keeps modes.
        if (made.st_uid != source.st_uid || made.st_gid != source.st_gid)
            (void)retryOnEintr([&] { return ::fchown(out.get(), source.st_uid, source.st_gid); });
        if ((made.st_mode & 07777) != (source.st_mode & 07777) &&
            retryOnEintr([&] { return ::fchmod(out.get(), source.st_mode & 07777); }) != 0 &&
            errno != ENOSYS && errno != EOPNOTSUPP)
            throwErrno();
        syncFile(out.get(), Sync::All);
        if (const int closed = out.closeChecked(); closed != 0) throwSystemError(closed);
    });
    if (error != 0) {
        out.reset();
        (void)removeRaw(toFolder, to);
    }
    return error;
}

bool noReplaceUnsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

int renameNoReplace(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
    // A second name, which the system refuses when the name is taken (never
    // a look and then a rename, which another process may come between),
    // then the first goes.
    const int linked = linkRaw(fromFolder, from, toFolder, to);
    if (linked == 0) {
        (void)removeRaw(fromFolder, from);
        return 0;
    }
    if (!linksUnsupported(linked)) return linked;
    // The name claimed by a file of this call's own, then replaced by from.
    UniqueFd claim(openRaw(toFolder, to, O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (!claim) return errno;
    claim.reset();
    const int renamed = errorOf([&] { return ::renameat(fromFolder, from.c_str(), toFolder, to.c_str()); });
    if (renamed != 0) (void)removeRaw(toFolder, to);
    return renamed;
}

bool fallocateUnsupported(int error) {
    return error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

void reserveByWriting(int fd, long long offset, long long length) {
    // Pieces large enough that a FUSE mount or a network share sees few
    // requests; the blocks of a piece that hold a byte stay as they are.
    constexpr long long kPiece = 1LL << 20;
    constexpr long long kBlock = 4096;
    const auto piece = std::make_unique<char[]>(kPiece);
    const auto zeros = std::make_unique<char[]>(kPiece);  // value-initialised: zeros
    const long long end = offset + length;
    for (long long at = offset; at < end;) {
        const long long size = std::min(kPiece, end - at);
        const size_t got = preadAll(fd, at, piece.get(), static_cast<size_t>(size));
        std::fill(piece.get() + got, piece.get() + size, '\0');
        // Runs of blocks that read as zeros (blocks aligned in the file),
        // each written at once.
        const long long pieceEnd = at + size;
        long long runStart = -1;
        for (long long block = at;;) {
            const bool inside = block < pieceEnd;
            const long long blockEnd = inside ? std::min(pieceEnd, (block / kBlock + 1) * kBlock) : pieceEnd;
            const bool zero = inside && std::all_of(piece.get() + (block - at), piece.get() + (blockEnd - at),
                                                    [](char c) { return c == '\0'; });
            if (zero && runStart < 0) runStart = block;
            if (!zero && runStart >= 0) {
                pwriteAll(fd, runStart, zeros.get(), static_cast<size_t>(block - runStart));
                runStart = -1;
            }
            if (!inside) break;
            block = blockEnd;
        }
        at += size;
    }
}

bool folderSyncUnsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

}  // namespace Tov::detail::fallback
