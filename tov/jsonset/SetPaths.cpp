#include "tov/jsonset/detail/SetPaths.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "tov/core/detail/Os.h"

namespace fs = std::filesystem;

namespace Tov::JsonSetPaths {
namespace {

// The system's own limit on links followed in one lookup (Linux: 40).
constexpr int kMaxLinks = 40;

// Every component of folder, then at least one more.
bool strictlyBelow(const fs::path& folder, const fs::path& path) {
    auto p = path.begin();
    for (const fs::path& part : folder) {
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return p != path.end();
}

fs::path normalAbsolute(const fs::path& path) {
    const std::optional<std::string> absolute = detail::absolutePath(path.string());
    return (absolute ? fs::path(*absolute) : path).lexically_normal();
}

// The file an existing path leads to (links followed), by device and inode.
std::optional<std::pair<dev_t, ino_t>> inodeOf(const std::string& path) {
    struct stat info {};
    if (detail::statusOf(path, info, true) != 0) return std::nullopt;
    return std::pair{info.st_dev, info.st_ino};
}

// Whether the last component of path is a name ("x.tif", not "." or "..")
// that is no link: nothing has it, or something other than a link. False
// when that cannot be told. A path whose folder is resolved already then
// resolves to that folder and this name, without the folder's walk.
bool namesNoLink(const fs::path& path) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return false;
    struct stat status {};
    const int error = detail::statusOf(path.string(), status, false);
    return error == ENOENT || (error == 0 && !S_ISLNK(status.st_mode));
}

}  // namespace

bool isAbsolute(const std::string& name) {
    return fs::path(name).has_root_directory();
}

bool isSafe(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) return false;
    const fs::path path(name);
    if (path.has_root_directory()) return true;
    const fs::path normal = path.lexically_normal();
    return !normal.empty() && normal != "." && !normal.filename().empty() && normal.filename() != "..";
}

std::optional<fs::path> resolvedPath(const fs::path& path) {
    const std::optional<std::string> made = detail::absolutePath(path.string());
    if (!made) return std::nullopt;
    const fs::path absolute(*made);
    // The components still to walk, the next one last.
    std::vector<fs::path> pending;
    auto walkLater = [&pending](const fs::path& p) {
        const fs::path relative = p.relative_path();
        const std::vector<fs::path> parts(relative.begin(), relative.end());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    walkLater(absolute);
    fs::path resolved = absolute.root_path();
    int links = 0;
    // Past a missing component nothing exists to be looked up: the rest is
    // the name of something yet to be created (or of nothing).
    bool missing = false;
    while (!pending.empty()) {
        const fs::path part = std::move(pending.back());
        pending.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            resolved = resolved.parent_path();
            continue;
        }
        fs::path next = resolved / part;
        if (!missing) {
            struct stat status {};
            const int error = detail::statusOf(next.string(), status, false);
            if (error == 0 && S_ISLNK(status.st_mode)) {
                if (++links > kMaxLinks) return std::nullopt;
                std::string written;
                if (detail::readLink(next.string(), written) != 0) return std::nullopt;
                const fs::path target(written);
                // A relative target continues from the link's own folder.
                if (target.has_root_directory()) resolved = target.root_path();
                walkLater(target);
                continue;
            }
            if (error == ENOENT || error == ENOTDIR)
                missing = true;
            else if (error != 0)
                return std::nullopt;
        }
        resolved = std::move(next);
    }
    return resolved;
}

bool sameFile(const std::string& a, const std::string& b) {
    const auto inodeA = inodeOf(a);
    if (inodeA && inodeA == inodeOf(b)) return true;
    // Two names in one folder, neither a link, resolve alike only when they
    // are one name.
    const fs::path pathA(a);
    const fs::path pathB(b);
    if (pathA.parent_path() == pathB.parent_path() && namesNoLink(pathA) && namesNoLink(pathB))
        return pathA.filename() == pathB.filename();
    const std::optional<fs::path> resolvedA = resolvedPath(a);
    return resolvedA && resolvedA == resolvedPath(b);
}

bool anyTwoNameOneFile(const std::vector<std::string>& paths) {
    std::set<fs::path> resolved;
    std::set<std::pair<dev_t, ino_t>> inodes;
    for (const std::string& path : paths) {
        const std::optional<fs::path> where = resolvedPath(path);
        if (where && !resolved.insert(*where).second) return true;
        const auto inode = inodeOf(path);
        if (inode && !inodes.insert(*inode).second) return true;
    }
    return false;
}

bool namesDocument(const std::string& documentPath, const std::string& name) {
    return sameFile(framePath(documentPath, name), documentPath);
}

bool namesEitherDocument(const std::vector<std::string>& names, const std::string& from,
                         const std::string& to) {
    for (const std::string& name : names)
        if (namesDocument(from, name) || namesDocument(to, name)) return true;
    return false;
}

std::string framePath(const std::string& documentPath, const std::string& name) {
    const fs::path path(name);
    if (path.has_root_directory()) return name;
    return fs::path(documentPath).replace_filename(path).string();
}

SetFolder::SetFolder(const std::string& documentPath)
    : m_document(documentPath),
      m_lexical(normalAbsolute(detail::folderOf(documentPath))),
      m_resolved(resolvedPath(detail::folderOf(documentPath))) {}

bool SetFolder::holds(const std::string& path) const {
    if (!m_resolved) return false;
    // A file right in the document's folder (a frame's plain name) resolves
    // from the folder's resolution: only its own name is looked up. Every
    // ancestor looked up again for every frame cost a set of small frames
    // more look-ups than writes.
    const fs::path lexical(path);
    if (lexical.parent_path() == fs::path(m_document).parent_path() && namesNoLink(lexical)) return true;
    const std::optional<fs::path> resolved = resolvedPath(path);
    return resolved && strictlyBelow(*m_resolved, *resolved);
}

Reach SetFolder::reach(const std::string& name) const {
    if (!isSafe(name)) return Reach::Refused;
    const std::string file = framePath(m_document, name);
    if (normalAbsolute(file) == m_lexical) return Reach::Refused;
    if (isAbsolute(name)) return Reach::Foreign;
    return holds(file) ? Reach::Own : Reach::Foreign;
}

}  // namespace Tov::JsonSetPaths
