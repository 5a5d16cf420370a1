#include "tov/facade/detail/SingleFileOps.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "tov/core/detail/Os.h"
#include "tov/core/detail/RegularFile.h"

namespace Tov::detail {
namespace {

// Whether step() got to its end; a failure of the system answers false with
// errno set to its error.
template <typename Step>
bool done(Step&& step) {
    try {
        return step();
    } catch (const std::system_error& e) {
        errno = e.code().value();
        return false;
    }
}

// false with errno set to error.
bool refuse(int error) {
    errno = error;
    return false;
}

}  // namespace

bool copySingleFile(const std::string& from, const std::string& to, bool overwrite) {
    return done([&] {
        const UniqueFd source(openRegularFile(from, O_RDONLY));
        if (!source) return false;
        const struct stat sourceStatus = statusOf(source.get());

        // The file that is replaced: `to`, or where the link `to` leads; the
        // folder it lies in is opened once, and every step is made in it.
        std::optional<Folder> folder(Folder::holding(to));
        std::string name = std::filesystem::path(to).filename().string();
        struct stat targetStatus {};
        const int look = folder->statusOf(name, targetStatus);
        if (look != 0 && look != ENOENT) return refuse(look);
        const bool exists = look == 0;
        if (exists && !overwrite) return false;
        if (exists && S_ISLNK(targetStatus.st_mode)) {
            std::string target;
            if (const int error = canonicalPath(folder->pathOf(name), target); error != 0)
                return refuse(error);
            folder.emplace(Folder::holding(target));
            name = std::filesystem::path(target).filename().string();
            if (const int error = folder->statusOf(name, targetStatus); error != 0) return refuse(error);
        }
        // A file copied onto itself.
        if (exists && targetStatus.st_dev == sourceStatus.st_dev &&
            targetStatus.st_ino == sourceStatus.st_ino)
            return false;

        // The copy has the source's permissions, as the platform's copy
        // gives them; over a file, that file's group and (where the process
        // may) owner, as an overwrite leaves them.
        FileReplacement copy(*folder, name, overwrite ? Replace::Over : Replace::Never,
                             sourceStatus.st_mode & 07777, Keeps::Owners);
        copyBytes(source.get(), copy.fd());
        copy.commit();
        return true;
    });
}

bool moveSingleFile(const std::string& from, const std::string& to) {
    return done([&] {
        // Each side's folder opened once: the rename and both syncs are made in them.
        moveOver(from, to);
        return true;
    });
}

bool deleteSingleFile(const std::string& path) {
    return done([&] {
        std::optional<Folder> folder;
        try {
            folder.emplace(Folder::holding(path));
        } catch (const std::system_error& e) {
            // No folder, so no file: nothing to delete.
            if (e.code().value() == ENOENT) return true;
            throw;
        }
        const int error = folder->remove(std::filesystem::path(path).filename().string());
        return error == 0 || error == ENOENT || refuse(error);
    });
}

}  // namespace Tov::detail
