#include "tov/jsonset/detail/SetCommit.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "tov/core/detail/Os.h"
#include "tov/jsonset/detail/SetPaths.h"

namespace Tov::JsonSet {
namespace {

// Each distinct folder of the detours, synced once (an opened one by its
// descriptor, another by the folder of the path); the first failure thrown.
template <class FolderOf>
void syncFolders(const std::vector<Detour>& detours, const FolderOf& folderOf) {
    std::set<const detail::Folder*> opened;
    std::set<std::string> named;
    for (const Detour& detour : detours) {
        if (detour.folder)
            opened.insert(detour.folder.get());
        else
            named.insert(detail::folderOf(folderOf(detour)));
    }
    for (const detail::Folder* folder : opened) folder->sync();
    for (const std::string& folder : named) detail::syncFolder(folder);
}

// The name of path within the folder it lies in.
std::string nameIn(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// Whether the two names hold one file (links not followed).
bool oneFile(const Detour& detour) {
    const auto look = [&detour](const std::string& path, struct stat& status) {
        return detour.folder ? detour.folder->statusOf(nameIn(path), status)
                             : detail::statusOf(path, status, false);
    };
    struct stat fresh {
    }, target{};
    return look(detour.fresh, fresh) == 0 && look(detour.target, target) == 0 &&
           fresh.st_dev == target.st_dev && fresh.st_ino == target.st_ino;
}

// The target takes the fresh file, through a second name of it renamed
// over the target, in the folder opened.
void giveInFolder(const Detour& detour) {
    const detail::Folder& folder = *detour.folder;
    const std::string fresh = nameIn(detour.fresh);
    const std::string target = nameIn(detour.target);
    int error = 0;
    const std::optional<std::string> second = detail::giveNameBeside(
        target, detail::Beside::Hidden, error,
        [&](const std::string& name) { return folder.linkNoReplace(fresh, folder, name); });
    if (!second) detail::throwSystemError(error, "frame file not given its name: " + detour.target);
    if (const int renamed = folder.renameOver(*second, folder, target); renamed != 0) {
        (void)folder.remove(*second);
        detail::throwSystemError(renamed, "frame file not given its name: " + detour.target);
    }
}

// The frame name `name` of a document, naming `fresh` (which lies in the
// folder the name leads to) instead.
std::string detouredName(const std::string& name, const std::string& fresh) {
    std::filesystem::path renamed(name);
    renamed.replace_filename(std::filesystem::path(fresh).filename());
    return renamed.generic_string();
}

}  // namespace

std::string documentKey(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return std::to_string(text.size()) + ":" + hex;
}

const nlohmann::json* commitRecordMember(const nlohmann::json& record, const char* member) {
    if (!record.is_object()) return nullptr;
    const auto found = record.find(member);
    return found != record.end() && found->is_array() ? &*found : nullptr;
}

nlohmann::json takeCommitRecord(nlohmann::json& document) {
    if (!document.is_object()) return nullptr;
    const auto found = document.find(kCommitRecordKey);
    if (found == document.end()) return nullptr;
    nlohmann::json record = std::move(*found);
    document.erase(found);
    return record;
}

nlohmann::json withCommitRecord(nlohmann::json document, const nlohmann::json& record) {
    if (document.is_object() && record.is_object() && !record.empty()) document[kCommitRecordKey] = record;
    return document;
}

nlohmann::json detoured(nlohmann::json document, const std::string& documentPath,
                        const std::vector<Detour>& detours, nlohmann::json* names) {
    if (!document.is_object() || !document.contains("frames") || !document["frames"].is_array())
        return document;
    for (nlohmann::json& entry : document["frames"]) {
        if (!entry.is_object() || !entry.contains("files") || !entry["files"].is_array()) continue;
        for (nlohmann::json& name : entry["files"]) {
            if (!name.is_string()) continue;
            const std::string path = JsonSetPaths::framePath(documentPath, name.get<std::string>());
            // The last detour for a file is the one that stands.
            for (auto detour = detours.rbegin(); detour != detours.rend(); ++detour)
                if (detour->path == path) {
                    std::string own = name.get<std::string>();
                    name = detouredName(own, detour->fresh);
                    if (names != nullptr) names->push_back(nlohmann::json::array({name, std::move(own)}));
                    break;
                }
        }
    }
    return document;
}

void giveTargetsTheirFiles(const std::vector<Detour>& detours) {
    std::set<std::string> done;
    for (auto detour = detours.rbegin(); detour != detours.rend(); ++detour) {
        if (!done.insert(detour->target).second) continue;
        // A commit tried again finds targets that are their files already;
        // a rename between two names of one file would do nothing and leave
        // the second name.
        if (oneFile(*detour)) continue;
        if (detour->folder) {
            giveInFolder(*detour);
            continue;
        }
        const std::string second = detail::linkBeside(detour->fresh, detour->target);
        if (const int error = detail::renameOver(second, detour->target); error != 0) {
            (void)detail::removeFile(second);
            detail::throwSystemError(error, "frame file not given its name: " + detour->target);
        }
    }
    syncFolders(detours, [](const Detour& detour) -> const std::string& { return detour.target; });
}

int removeFresh(const Detour& detour) noexcept {
    try {
        return detour.folder ? detour.folder->remove(nameIn(detour.fresh)) : detail::removeFile(detour.fresh);
    } catch (...) {
        return ENOMEM;
    }
}

void removeFreshNames(const std::vector<Detour>& detours) {
    int first = 0;
    std::string failed;
    for (const Detour& detour : detours) {
        const int error = removeFresh(detour);
        if (error != 0 && error != ENOENT && first == 0) {
            first = error;
            failed = detour.fresh;
        }
    }
    syncFolders(detours, [](const Detour& detour) -> const std::string& { return detour.fresh; });
    if (first != 0) detail::throwSystemError(first, "fresh frame file not removed: " + failed);
}

}  // namespace Tov::JsonSet
