#include "tov/facade/detail/SingleFileOps.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "tov/core/detail/Os.h"
#include "tov/core/detail/RegularFile.h"

namespace Tov::detail {
namespace {

namespace fs = std::filesystem;

// A new file under a fresh hidden name in a folder. It is removed when the
// object goes, on every path, unless it was given its final name.
class HiddenCopy {
public:
    explicit HiddenCopy(const fs::path& folder) {
        static std::atomic<unsigned> serial{0};
        // A name left by a process that was killed (and whose number came
        // back) is passed over, never overwritten.
        for (int attempt = 0; attempt < 64; ++attempt) {
            fs::path name = folder / (".tov-" + std::to_string(::getpid()) + "-" +
                                      std::to_string(serial.fetch_add(1)) + ".part");
            m_fd.reset(retryOnEintr(
                [&] { return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }));
            if (m_fd) {
                m_path = std::move(name);  // allocates nothing, so the file is owned at once
                return;
            }
            if (errno != EEXIST) return;
        }
    }
    HiddenCopy(const HiddenCopy&) = delete;
    HiddenCopy& operator=(const HiddenCopy&) = delete;
    ~HiddenCopy() {
        m_fd.reset();
        if (!m_path.empty()) retryOnEintr([&] { return ::unlink(m_path.c_str()); });
    }

    bool made() const { return static_cast<bool>(m_fd); }
    int fd() const { return m_fd.get(); }
    const fs::path& path() const { return m_path; }
    // Closed: whether the close reported no failure.
    bool close() { return m_fd.closeChecked() == 0; }
    // It has its final name now.
    void kept() { m_path.clear(); }

private:
    UniqueFd m_fd;
    fs::path m_path;
};

// Copies every byte of `from` (at its start) to `to` (empty), or false
// with errno set.
bool copyAll(int from, int to) {
    try {
        copyBytes(from, to);
        return true;
    } catch (const std::system_error& e) {
        errno = e.code().value();
        return false;
    }
}

// What anything under the name is, links not followed: 0, or errno (ENOENT
// for nothing).
int lookAt(const std::string& path, struct stat& status) {
    return retryOnEintr([&] { return ::lstat(path.c_str(), &status); }) == 0 ? 0 : errno;
}

// The temporary file takes the name `to`; when `replace` is false only a name
// nothing has.
bool giveName(HiddenCopy& file, const std::string& to, bool replace) {
    const char* from = file.path().c_str();
    if (replace) {
        if (retryOnEintr([&] { return ::rename(from, to.c_str()); }) != 0) return false;
    } else if (retryOnEintr([&] {
                   return ::renameat2(AT_FDCWD, from, AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
               }) != 0) {
        // A file system without renames that never replace: a second name
        // (refused when the name is taken); the temporary name goes with the
        // object.
        if (errno != EINVAL && errno != ENOSYS) return false;
        return retryOnEintr([&] { return ::link(from, to.c_str()); }) == 0;
    }
    file.kept();
    return true;
}

}  // namespace

bool copySingleFile(const std::string& from, const std::string& to, bool overwrite) {
    const UniqueFd source(openRegularFile(from, O_RDONLY));
    if (!source) return false;
    struct stat sourceStatus {};
    if (retryOnEintr([&] { return ::fstat(source.get(), &sourceStatus); }) != 0) return false;

    // The file that is replaced: `to`, or where the link `to` leads.
    std::string target = to;
    struct stat targetStatus {};
    const int look = lookAt(to, targetStatus);
    if (look != 0 && look != ENOENT) return false;
    const bool exists = look == 0;
    if (exists && !overwrite) return false;
    if (exists && S_ISLNK(targetStatus.st_mode)) {
        std::error_code ec;
        target = fs::canonical(to, ec).string();
        if (ec || lookAt(target, targetStatus) != 0) return false;
    }
    // A file copied onto itself.
    if (exists && targetStatus.st_dev == sourceStatus.st_dev && targetStatus.st_ino == sourceStatus.st_ino)
        return false;

    fs::path folder = fs::path(target).parent_path();
    if (folder.empty()) folder = ".";
    HiddenCopy copy(folder);
    if (!copy.made() || !copyAll(source.get(), copy.fd())) return false;
    const mode_t permissions = sourceStatus.st_mode & 07777;
    if (retryOnEintr([&] { return ::fchmod(copy.fd(), permissions); }) != 0) return false;
    if (retryOnEintr([&] { return ::fsync(copy.fd()); }) != 0 || !copy.close()) return false;
    return giveName(copy, target, overwrite);
}

bool moveSingleFile(const std::string& from, const std::string& to) {
    return retryOnEintr([&] { return ::rename(from.c_str(), to.c_str()); }) == 0;
}

bool deleteSingleFile(const std::string& path) {
    return retryOnEintr([&] { return ::unlink(path.c_str()); }) == 0 || errno == ENOENT;
}

}  // namespace Tov::detail
