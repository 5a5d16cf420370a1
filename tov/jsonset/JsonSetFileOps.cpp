// Copying, moving and deleting a set: its document and every frame file the
// document names. The document decides which files are touched, so its whole
// name list is checked before the first file-system call: every frame file,
// on both sides, must lie inside its set's folder as the system resolves the
// path (a link to a folder elsewhere leads elsewhere). The steps that
// overwrite, rename or remove act on files only, never on folders, and never
// write through a link.
//
// A copy or a move that answers false leaves every file on both sides as it
// was; one that is killed leaves each of the two sets as it was, as the
// finished operation leaves it, or without a document under its name, never a
// document over frames of another set. So nothing is overwritten in place:
//   1. a copy first makes every new file under a fresh name beside its
//      target (each distinct frame file once, however often it is named);
//   2. before any frame file changes, the destination's document is set
//      aside (renamed to a fresh name beside it), and a moved document waits
//      under a fresh name beside its destination, so neither set opens;
//   3. each frame file takes its name, an existing file of that name being
//      set aside first; the document comes last;
//   4. what was set aside is removed.
// A failure on the way renames everything back and removes what was made.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tov/core/detail/RegularFile.h"
#include "tov/jsonset/detail/JsonFileDeviceImpl.h"
#include "tov/jsonset/detail/SetLock.h"
#include "tov/jsonset/detail/SetPaths.h"

namespace Tov {
namespace {

namespace fs = std::filesystem;
using detail::namesNonRegularFile;
using JsonSetPaths::isDirectory;
using JsonSetPaths::Reach;
using JsonSetPaths::SetFolder;

// Something a copy would write through: a folder or a link.
bool isFolderOrLink(const std::string& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    return fs::is_directory(status) || fs::is_symlink(status);
}

// Whether anything (a dangling link included) has the name.
bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// The frame names of the set at documentPath, read by a device of its own
// that is gone before any file is touched; empty when it does not open. A
// document that does not parse throws here.
std::vector<std::string> frameNames(const std::string& documentPath) {
    JsonFileDevice set(documentPath);
    if (!set.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr)) return {};
    return set.allFrameFilenames();
}

struct Step {
    std::string from;
    std::string to;
    fs::path source;  // from, resolved
};

// The frame files of names beside from and beside to, each inside its own
// set's folder, one step per distinct destination file (names that lead to
// one file are one step); none when a name is refused or leads outside on
// either side (an absolute name, or a relative one leaving through ".." or a
// link), and none when two names would bring different files to one
// destination file.
std::optional<std::vector<Step>> ownFrameSteps(const std::vector<std::string>& names, const std::string& from,
                                               const std::string& to) {
    const SetFolder source(from);
    const SetFolder destination(to);
    std::vector<Step> steps;
    std::map<fs::path, fs::path> sourceOf;  // resolved destination -> resolved source
    for (const std::string& name : names) {
        Step step{JsonSetPaths::framePath(from, name), JsonSetPaths::framePath(to, name), {}};
        if (source.reach(name) != Reach::Own || !destination.holds(step.to)) return std::nullopt;
        const std::optional<fs::path> fromFile = JsonSetPaths::resolvedPath(step.from);
        const std::optional<fs::path> toFile = JsonSetPaths::resolvedPath(step.to);
        if (!fromFile || !toFile) return std::nullopt;
        const auto [known, added] = sourceOf.emplace(*toFile, *fromFile);
        if (!added) {
            if (known->second != *fromFile) return std::nullopt;
            continue;
        }
        step.source = *fromFile;
        steps.push_back(std::move(step));
    }
    return steps;
}

// The changes one operation makes: copies under fresh names, and renames
// that never replace a file. Unless the operation gets to its end, the
// renames are undone, last first, and the copies removed; at its end the
// files set aside are removed.
class Changes {
public:
    Changes() = default;
    Changes(const Changes&) = delete;
    Changes& operator=(const Changes&) = delete;
    ~Changes() {
        if (m_done) {
            removeAll(m_asides);
            return;
        }
        for (auto step = m_renames.rbegin(); step != m_renames.rend(); ++step) {
            std::error_code ignored;
            fs::rename(step->to, step->from, ignored);
        }
        removeAll(m_copies);
    }

    // A copy of source under a fresh name beside target.
    std::optional<std::string> copyBeside(const std::string& source, const std::string& target) {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            const std::string name = freshName(target);
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                return std::nullopt;
            }
            ::close(fd);
            m_copies.push_back(name);
            std::error_code ec;
            if (!fs::copy_file(source, name, fs::copy_options::overwrite_existing, ec) || ec)
                return std::nullopt;
            return name;
        }
        return std::nullopt;
    }

    // Renames from to a fresh name beside target; the name.
    std::optional<std::string> renameBeside(const std::string& from, const std::string& target) {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            const std::string name = freshName(target);
            const int error = renameNoReplace(from, name);
            if (error == 0) {
                m_renames.push_back({from, name});
                return name;
            }
            if (error != EEXIST) return std::nullopt;
        }
        return std::nullopt;
    }

    // Renames path, when anything has that name, beside itself, so that the
    // name is free and the old file can come back; it goes at the end.
    bool setAside(const std::string& path) {
        if (!exists(path)) return true;
        if (isDirectory(path)) return false;
        const std::optional<std::string> aside = renameBeside(path, path);
        if (aside) m_asides.push_back(*aside);
        return aside.has_value();
    }

    // from takes the name to, which must be free: a file that took it on the
    // way (a frame named like the document) is not replaced.
    bool place(const std::string& from, const std::string& to) {
        if (renameNoReplace(from, to) != 0) return false;
        m_renames.push_back({from, to});
        return true;
    }

    // from takes the name to; a file of that name is set aside first.
    bool replace(const std::string& from, const std::string& to) { return setAside(to) && place(from, to); }

    // The operation got to its end.
    void done() { m_done = true; }

private:
    static constexpr int kAttempts = 64;

    // A name in target's folder, short whatever target's own name is, so a
    // folder that holds the target holds it too.
    static std::string freshName(const std::string& target) {
        static std::atomic<unsigned> serial{0};
        const std::string name =
            ".tov-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1)) + ".part";
        return (fs::path(target).parent_path() / name).string();
    }

    // 0, or the error of a rename that never replaces a file.
    static int renameNoReplace(const std::string& from, const std::string& to) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // A file system without the flag: the name is free a moment before.
        if (exists(to)) return EEXIST;
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec.value();
    }

    static void removeAll(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            std::error_code ignored;
            fs::remove(name, ignored);
        }
    }

    struct Renamed {
        std::string from;
        std::string to;
    };
    std::vector<std::string> m_copies;
    std::vector<std::string> m_asides;
    std::vector<Renamed> m_renames;
    bool m_done = false;
};

}  // namespace

bool JsonFileDevice::Impl::copyFile(const std::string& from, const std::string& to, bool overwrite) const {
    // Nobody writes either set until the copy is over.
    JsonSetLock::FolderLocks locks;
    if (!locks.lock({from, to})) return false;
    if (namesNonRegularFile(from) || namesNonRegularFile(to)) return false;
    // The copied document is written under to's name: a link there must not
    // lead out of its folder.
    if (!SetFolder(to).holds(to)) return false;
    const std::vector<std::string> names = frameNames(from);
    if (JsonSetPaths::namesEitherDocument(names, from, to)) return false;
    // A frame outside the set would be copied onto itself, or out of it.
    const std::optional<std::vector<Step>> steps = ownFrameSteps(names, from, to);
    if (!steps || sameFile(from, to)) return false;
    if (!overwrite && exists(to)) return false;
    for (const Step& step : *steps) {
        if (namesNonRegularFile(step.from) || isFolderOrLink(step.to) || namesNonRegularFile(step.to) ||
            sameFile(step.from, step.to))
            return false;
        if (!overwrite && exists(step.to)) return false;
    }
    Changes changes;
    std::vector<std::string> copies;
    copies.reserve(steps->size());
    for (const Step& step : *steps) {
        std::optional<std::string> copy = changes.copyBeside(step.from, step.to);
        if (!copy) return false;
        copies.push_back(std::move(*copy));
    }
    const std::optional<std::string> document = changes.copyBeside(from, to);
    if (!document || !changes.setAside(to)) return false;
    for (std::size_t i = 0; i < steps->size(); ++i)
        if (!changes.replace(copies[i], (*steps)[i].to)) return false;
    if (!changes.place(*document, to)) return false;
    changes.done();
    return true;
}

bool JsonFileDevice::Impl::moveFile(const std::string& from, const std::string& to) const {
    JsonSetLock::FolderLocks locks;
    if (!locks.lock({from, to})) return false;
    if (namesNonRegularFile(from) || namesNonRegularFile(to)) return false;
    std::vector<std::string> names = frameNames(from);
    if (JsonSetPaths::namesEitherDocument(names, from, to)) return false;
    // A frame named by an absolute path is the same file beside either
    // document: it stays where it is. Any other name must move with the
    // document, or the moved document would name another file.
    const SetFolder source(from);
    std::erase_if(names, [&source](const std::string& name) {
        return JsonSetPaths::isAbsolute(name) && source.reach(name) == Reach::Foreign;
    });
    std::optional<std::vector<Step>> steps = ownFrameSteps(names, from, to);
    if (!steps) return false;
    if (!exists(from)) return false;
    // A set moved onto its own name stays as it is.
    if (sameFile(from, to)) return true;
    // Frames that already are where they go (the same folder) stay.
    std::erase_if(*steps, [](const Step& step) { return sameFile(step.from, step.to); });
    std::set<fs::path> moved;
    for (const Step& step : *steps) {
        if (namesNonRegularFile(step.from) || !exists(step.from) || namesNonRegularFile(step.to))
            return false;
        // One file cannot go to two places.
        if (!moved.insert(step.source).second) return false;
    }
    Changes changes;
    // Neither set opens while frames change: the source's document waits
    // beside its new name.
    if (!changes.setAside(to)) return false;
    const std::optional<std::string> document = changes.renameBeside(from, to);
    if (!document) return false;
    for (const Step& step : *steps)
        if (!changes.replace(step.from, step.to)) return false;
    if (!changes.place(*document, to)) return false;
    changes.done();
    return true;
}

bool JsonFileDevice::Impl::deleteFile(const std::string& path) const {
    JsonSetLock::FolderLocks locks;
    if (!locks.lock({path})) return false;
    if (namesNonRegularFile(path)) return false;
    // Frames outside the set (absolute, or reached through ".." or a link)
    // may belong to anything: a set with one is not deleted.
    const SetFolder folder(path);
    std::vector<std::string> frames;
    for (const std::string& name : frameNames(path)) {
        if (folder.reach(name) != Reach::Own) return false;
        frames.push_back(JsonSetPaths::framePath(path, name));
    }
    for (const std::string& frame : frames)
        if (namesNonRegularFile(frame)) return false;
    for (const std::string& frame : frames) {
        std::error_code ec;
        fs::remove(frame, ec);
        if (ec) return false;
    }
    std::error_code ec;
    fs::remove(path, ec);
    return !ec;
}

}  // namespace Tov
