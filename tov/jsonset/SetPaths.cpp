#include "tov/jsonset/detail/SetPaths.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace Tov::JsonSetPaths {

bool isAbsolute(const std::string& name) {
    return fs::path(name).has_root_directory();
}

bool isSafe(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) return false;
    const fs::path path(name);
    if (path.has_root_directory()) return true;
    for (const auto& part : path)
        if (part == "..") return false;
    // Without "..", normalisation cannot climb out; what is left to refuse is
    // a name of the folder itself or of a folder.
    const fs::path normal = path.lexically_normal();
    return !normal.empty() && normal != "." && !normal.filename().empty();
}

bool allSafe(const std::vector<std::string>& names, bool relativeOnly) {
    return std::all_of(names.begin(), names.end(), [relativeOnly](const std::string& name) {
        return isSafe(name) && !(relativeOnly && isAbsolute(name));
    });
}

std::string framePath(const std::string& documentPath, const std::string& name) {
    const fs::path path(name);
    if (path.has_root_directory()) return name;
    return fs::path(documentPath).replace_filename(path).string();
}

}  // namespace Tov::JsonSetPaths
