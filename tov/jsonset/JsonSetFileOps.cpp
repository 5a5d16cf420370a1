// Copying, moving and deleting a set: its document and every frame file the
// document names. The document decides which files are touched, so its whole
// name list is checked before the first file-system call, and the steps that
// overwrite, rename or remove act on files only, never on folders, and never
// through a link.

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tov/jsonset/detail/JsonFileDeviceImpl.h"
#include "tov/jsonset/detail/SetPaths.h"

namespace Tov {
namespace {

namespace fs = std::filesystem;

bool isDirectory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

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

std::vector<Step> frameSteps(const std::vector<std::string>& names, const std::string& from,
                             const std::string& to) {
    std::vector<Step> steps;
    steps.reserve(names.size());
    for (const std::string& name : names)
        steps.push_back({JsonSetPaths::framePath(from, name), JsonSetPaths::framePath(to, name)});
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
    // An absolute frame would be copied onto itself: refused with the rest.
    const std::vector<std::string> names = frameNames(from);
    if (!JsonSetPaths::allSafe(names, true)) return false;
    const std::vector<Step> steps = frameSteps(names, from, to);
    for (const Step& step : steps)
        if (isDirectory(step.from) || isFolderOrLink(step.to)) return false;
    for (const Step& step : steps)
        if (!copyOne(step.from, step.to, overwrite)) return false;
    return copyOne(from, to, overwrite);
}

bool JsonFileDevice::Impl::moveFile(const std::string& from, const std::string& to) const {
    if (isDirectory(from)) return false;
    std::vector<std::string> names = frameNames(from);
    if (!JsonSetPaths::allSafe(names, false)) return false;
    // A frame named by an absolute path is the same file beside either
    // document: it stays where it is.
    std::erase_if(names, JsonSetPaths::isAbsolute);
    const std::vector<Step> steps = frameSteps(names, from, to);
    for (const Step& step : steps)
        if (isDirectory(step.from)) return false;
    std::vector<Step> done;
    done.reserve(steps.size() + 1);
    for (const Step& step : steps) {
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
    // Absolute frames may belong to anything: a set with one is not deleted.
    const std::vector<std::string> names = frameNames(path);
    if (!JsonSetPaths::allSafe(names, true)) return false;
    std::vector<std::string> frames;
    frames.reserve(names.size());
    for (const std::string& name : names) frames.push_back(JsonSetPaths::framePath(path, name));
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
