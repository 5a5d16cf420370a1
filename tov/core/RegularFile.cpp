#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tov/core/detail/Os.h"
#include "tov/core/detail/RegularFile.h"

namespace Tov::detail {
namespace {

// The error of a refused file type.
int notRegularError(mode_t mode) {
    return S_ISDIR(mode) ? EISDIR : ENOTSUP;
}

// -1 with errno set to `error`.
int refuse(int error) {
    errno = error;
    return -1;
}

// Whether a failed look at a name says that nothing has it. Any other
// failure (EIO, EACCES, ...) is an error of its own, never an absence.
bool meansAbsent(int error) {
    return error == ENOENT || error == ENOTDIR;
}

// Whether a failed look through links says that they lead nowhere: to no
// file, or round in a loop.
bool leadsNowhere(int error) {
    return meansAbsent(error) || error == ELOOP;
}

// 0, or -1 with errno set.
int statOf(const std::string& path, struct stat& status, bool followLink) {
    const int error = statusOf(path, status, followLink);
    if (error == 0) return 0;
    errno = error;
    return -1;
}

// What the name alone tells: 0 for a regular file or a name nothing has,
// otherwise the error that refuses it.
int nameError(const std::string& path) {
    struct stat status {};
    const auto typeError = [&status] {
        return S_ISREG(status.st_mode) ? 0 : notRegularError(status.st_mode);
    };
    if (statOf(path, status, true) == 0) return typeError();
    if (!leadsNowhere(errno)) return errno;
    // The name may have been given a file since (a set replaced by rename):
    // only a link that still leads nowhere is refused, being neither read
    // nor written through.
    if (statOf(path, status, false) != 0) return meansAbsent(errno) ? 0 : errno;
    if (!S_ISLNK(status.st_mode)) return typeError();
    if (statOf(path, status, true) == 0) return typeError();
    return leadsNowhere(errno) ? ENOTSUP : errno;
}

}  // namespace

int openRegularFile(const std::string& path, int flags) {
    // Looked at by name first, so that a device is not even opened (opening
    // one may act on it); the check on the descriptor below is the one that
    // counts, since the name may change hands in between.
    if (const int error = nameError(path); error != 0) return refuse(error);
    const bool create = (flags & O_CREAT) != 0;
    const bool truncate = (flags & O_TRUNC) != 0;
    const int plain = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    UniqueFd fd;
    // A name taken between the two opens is looked at once more.
    for (int attempt = 0; attempt < 4 && !fd; ++attempt) {
        fd.reset(openPath(path, plain));
        if (fd || errno != ENOENT || !create) break;
        fd.reset(openPath(path, plain | O_CREAT | O_EXCL, 0666));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) return errno == EEXIST ? refuse(ENOTSUP) : -1;
    struct stat status {};
    if (retryOnEintr([&] { return ::fstat(fd.get(), &status); }) != 0) return -1;
    if (!S_ISREG(status.st_mode)) return refuse(notRegularError(status.st_mode));
    if (truncate && retryOnEintr([&] { return ::ftruncate(fd.get(), 0); }) != 0) return -1;
    const int statusFlags = ::fcntl(fd.get(), F_GETFL);
    if (statusFlags == -1 || ::fcntl(fd.get(), F_SETFL, statusFlags & ~O_NONBLOCK) == -1) return -1;
    return fd.release();
}

bool namesNonRegularFile(const std::string& path) {
    return nameError(path) != 0;
}

bool namesNonRegularFile(const std::string& path, NameStatus& look) {
    look = nameStatusOf(path);
    // A name that is no link is what a look through links would find.
    if (look.error == 0 && !look.isLink()) return !S_ISREG(look.status.st_mode);
    if (look.error != 0) return !meansAbsent(look.error);
    return nameError(path) != 0;
}

}  // namespace Tov::detail
