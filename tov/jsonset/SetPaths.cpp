#include "tov/jsonset/detail/SetPaths.h"

#include <sys/stat.h>

#include <algorithm>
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

// Whether the component is a name ("x.tif"), not "." or "..".
bool isName(const fs::path& component) {
    return !component.empty() && component != "." && component != "..";
}

// Whether the last component of path is a name that is no link, by a look
// at it (`look`): nothing has it, or something other than a link. False
// when that cannot be told. A path whose folder is resolved already then
// resolves to that folder and this name, without the folder's walk.
bool namesNoLink(const fs::path& path, const detail::NameStatus& look) {
    return isName(path.filename()) && (look.error == ENOENT || (look.error == 0 && !look.isLink()));
}

bool namesNoLink(const fs::path& path) {
    return isName(path.filename()) && namesNoLink(path, detail::nameStatusOf(path.string()));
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

std::optional<std::string> replacedPath(const std::string& path, const detail::NameStatus& look) {
    const fs::path written(path);
    const fs::path relative = written.relative_path();
    const bool asWritten =
        namesNoLink(written, look) &&
        std::all_of(relative.begin(), relative.end(), [](const fs::path& c) { return isName(c); });
    if (asWritten) return detail::absolutePath(path);
    const std::optional<fs::path> resolved = resolvedPath(written);
    if (!resolved) return std::nullopt;
    return resolved->string();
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
    : m_document(documentPath), m_lexical(normalAbsolute(detail::folderOf(documentPath))) {}

const std::optional<fs::path>& SetFolder::resolvedFolder() const {
    if (!m_resolved) m_resolved = resolvedPath(detail::folderOf(m_document));
    return *m_resolved;
}

bool SetFolder::holds(const std::string& path) const {
    return holds(path, nullptr);
}

bool SetFolder::holds(const std::string& path, std::optional<detail::NameStatus>* plain) const {
    // A file right in the document's folder (a frame's plain name) resolves
    // from the folder's resolution: only its own name is looked up. The
    // system found the name in the folder, or found it missing there, so the
    // folder's path can be walked, and its own resolution is not needed
    // (unless the folder could not be made absolute). Every ancestor looked
    // up again for every frame cost a set of small frames more look-ups than
    // writes.
    const fs::path lexical(path);
    if (lexical.parent_path() == fs::path(m_document).parent_path() && isName(lexical.filename()) &&
        m_lexical.has_root_directory()) {
        const detail::NameStatus look = detail::nameStatusOf(path);
        if (namesNoLink(lexical, look)) {
            if (plain) *plain = look;
            return true;
        }
    }
    const std::optional<fs::path>& folder = resolvedFolder();
    if (!folder) return false;
    const std::optional<fs::path> resolved = resolvedPath(path);
    return resolved && strictlyBelow(*folder, *resolved);
}

SetFolder::Look SetFolder::look(const std::string& name) const {
    if (!isSafe(name)) return {Reach::Refused, std::nullopt};
    const std::string file = framePath(m_document, name);
    if (normalAbsolute(file) == m_lexical) return {Reach::Refused, std::nullopt};
    if (isAbsolute(name)) return {Reach::Foreign, std::nullopt};
    Look found{Reach::Foreign, std::nullopt};
    if (holds(file, &found.plain)) found.reach = Reach::Own;
    return found;
}

Reach SetFolder::reach(const std::string& name) const {
    return look(name).reach;
}

SetFolder::Frame SetFolder::frame(const std::string& name) const {
    const Look found = look(name);
    if (found.reach != Reach::Own || m_document.empty()) return {found.reach, false};
    const std::string file = framePath(m_document, name);
    return {Reach::Own,
            found.plain ? plainNameIsDocument(file, *found.plain) : namesDocument(m_document, name)};
}

// sameFile(path, document) for a name of the document's folder that is no
// link, from the look at it and one at the document: when the document is
// no link either, they are one file only as one name or as hard links.
bool SetFolder::plainNameIsDocument(const std::string& path, const detail::NameStatus& file) const {
    if (!m_documentLook) m_documentLook = detail::nameStatusOf(m_document);
    const detail::NameStatus& document = *m_documentLook;
    const fs::path documentPath(m_document);
    if (!namesNoLink(documentPath, document)) return sameFile(path, m_document);
    if (file.error == 0 && document.error == 0 && file.status.st_dev == document.status.st_dev &&
        file.status.st_ino == document.status.st_ino)
        return true;
    return fs::path(path).filename() == documentPath.filename();
}

}  // namespace Tov::JsonSetPaths
