#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tov/core/detail/RegularFile.h"

namespace Tov::detail {
namespace {

// The error of a refused file type.
int notRegularError(mode_t mode) {
    return S_ISDIR(mode) ? EISDIR : ENOTSUP;
}

// -1 with errno set to `error`, fd closed.
int refuse(int fd, int error) {
    if (fd >= 0) ::close(fd);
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
    if (::stat(path.c_str(), &status) == 0) return typeError();
    // The name may have been given a file since (a set replaced by rename):
    // only a link that still leads nowhere is refused, being neither read
    // nor written through.
    if (::lstat(path.c_str(), &status) != 0) return 0;
    if (!S_ISLNK(status.st_mode)) return typeError();
    return ::stat(path.c_str(), &status) == 0 ? typeError() : ENOTSUP;
}

}  // namespace

int openRegularFile(const std::string& path, int flags) {
    // Looked at by name first, so that a device is not even opened (opening
    // one may act on it); the check on the descriptor below is the one that
    // counts, since the name may change hands in between.
    if (const int error = nameError(path); error != 0) return refuse(-1, error);
    const bool create = (flags & O_CREAT) != 0;
    const bool truncate = (flags & O_TRUNC) != 0;
    const int plain = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = -1;
    // A name taken between the two opens is looked at once more.
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        fd = ::open(path.c_str(), plain);
        if (fd >= 0 || errno != ENOENT || !create) break;
        fd = ::open(path.c_str(), plain | O_CREAT | O_EXCL, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return errno == EEXIST ? refuse(-1, ENOTSUP) : -1;
    struct stat status {};
    if (::fstat(fd, &status) != 0) return refuse(fd, errno);
    if (!S_ISREG(status.st_mode)) return refuse(fd, notRegularError(status.st_mode));
    if (truncate && ::ftruncate(fd, 0) != 0) return refuse(fd, errno);
    const int statusFlags = ::fcntl(fd, F_GETFL);
    if (statusFlags == -1 || ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) == -1) return refuse(fd, errno);
    return fd;
}

bool namesNonRegularFile(const std::string& path) {
    return nameError(path) != 0;
}

}  // namespace Tov::detail
