// Copying, moving and deleting a set: its document and every frame file the
// document names. The document decides which files are touched, so its whole
// name list is checked before the first file-system call: every frame file,
// on both sides, must lie inside its set's folder as the system resolves the
// path (a link to a folder elsewhere leads elsewhere). The steps that
// overwrite, rename or remove act on files only, never on folders, and never
// write through a link.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tov/jsonset/detail/JsonFileDeviceImpl.h"
#include "tov/jsonset/detail/SetPaths.h"

namespace Tov {
namespace {

namespace fs = std::filesystem;
using JsonSetPaths::isDirectory;
using JsonSetPaths::Reach;
using JsonSetPaths::SetFolder;

// Something a copy would write through: a folder or a link.
bool isFolderOrLink(const std::string& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    return fs::is_directory(status) || fs::is_symlink(status);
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
};

// The frame files of names beside from and beside to, each inside its own
// set's folder; none when a name is refused or leads outside on either side
// (an absolute name, or a relative one leaving through ".." or a link).
std::optional<std::vector<Step>> ownFrameSteps(const std::vector<std::string>& names, const std::string& from,
                                               const std::string& to) {
    const SetFolder source(from);
    const SetFolder destination(to);
    std::vector<Step> steps;
    steps.reserve(names.size());
    for (const std::string& name : names) {
        Step step{JsonSetPaths::framePath(from, name), JsonSetPaths::framePath(to, name)};
        if (source.reach(name) != Reach::Own || !destination.holds(step.to)) return std::nullopt;
        steps.push_back(std::move(step));
    }
    return steps;
}

bool copyOne(const std::string& from, const std::string& to, bool overwrite) {
    std::error_code ec;
    const auto option = overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::skip_existing;
    return fs::copy_file(from, to, option, ec) && !ec;
}

// Renames done so far are renamed back, last first.
void undo(const std::vector<Step>& done) {
    for (auto step = done.rbegin(); step != done.rend(); ++step) {
        std::error_code ignored;
        fs::rename(step->to, step->from, ignored);
    }
}

}  // namespace

bool JsonFileDevice::Impl::copyFile(const std::string& from, const std::string& to, bool overwrite) const {
    if (isDirectory(from) || isDirectory(to)) return false;
    // The copied document is written through to's name: a link there must
    // not lead out of its folder.
    if (!SetFolder(to).holds(to)) return false;
    const std::vector<std::string> names = frameNames(from);
    if (JsonSetPaths::namesEitherDocument(names, from, to)) return false;
    // A frame outside the set would be copied onto itself, or out of it.
    const std::optional<std::vector<Step>> steps = ownFrameSteps(names, from, to);
    if (!steps) return false;
    for (const Step& step : *steps)
        if (isDirectory(step.from) || isFolderOrLink(step.to)) return false;
    for (const Step& step : *steps)
        if (!copyOne(step.from, step.to, overwrite)) return false;
    return copyOne(from, to, overwrite);
}

bool JsonFileDevice::Impl::moveFile(const std::string& from, const std::string& to) const {
    if (isDirectory(from)) return false;
    std::vector<std::string> names = frameNames(from);
    if (JsonSetPaths::namesEitherDocument(names, from, to)) return false;
    // A frame named by an absolute path is the same file beside either
    // document: it stays where it is. Any other name must move with the
    // document, or the moved document would name another file.
    const SetFolder source(from);
    std::erase_if(names, [&source](const std::string& name) {
        return JsonSetPaths::isAbsolute(name) && source.reach(name) == Reach::Foreign;
    });
    const std::optional<std::vector<Step>> steps = ownFrameSteps(names, from, to);
    if (!steps) return false;
    for (const Step& step : *steps)
        if (isDirectory(step.from)) return false;
    std::vector<Step> done;
    done.reserve(steps->size() + 1);
    for (const Step& step : *steps) {
        std::error_code ec;
        fs::rename(step.from, step.to, ec);
        if (ec) {
            undo(done);
            return false;
        }
        done.push_back(step);
    }
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) undo(done);
    return !ec;
}

bool JsonFileDevice::Impl::deleteFile(const std::string& path) const {
    if (isDirectory(path)) return false;
    // Frames outside the set (absolute, or reached through ".." or a link)
    // may belong to anything: a set with one is not deleted.
    const SetFolder folder(path);
    std::vector<std::string> frames;
    for (const std::string& name : frameNames(path)) {
        if (folder.reach(name) != Reach::Own) return false;
        frames.push_back(JsonSetPaths::framePath(path, name));
    }
    for (const std::string& frame : frames)
        if (isDirectory(frame)) return false;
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
