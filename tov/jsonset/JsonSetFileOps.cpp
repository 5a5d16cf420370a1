// Copying, moving and deleting a set: its document and every frame file the
// document names. The document decides which files are touched, so its whole
// name list is checked before the first file-system call: every frame file,
// on both sides, must lie inside its set's folder as the system resolves the
// path (a link to a folder elsewhere leads elsewhere). The steps that
// overwrite, rename or remove act on files only, never on folders, and never
// write through a link.
//
// An operation that answers false leaves every file on both sides as it was
// (or, when only the removal of a file set aside after the commit failed, is
// done but for that file, which nobody names); one that is killed leaves
// each of the two sets as it was, or as the finished operation leaves it (a
// set moved away, or deleted, may be gone), never a document over frames of
// another set. Every call's result is looked at: a look-up that cannot tell
// (an I/O error, no descriptor left) is an error, never "nothing there". So
// nothing a live document names is overwritten in place:
//   1. a copy first makes every new file under a fresh name beside its
//      target (each distinct frame file once, however often it is named); a
//      move gives each file a second name there;
//   2. when the destination's document names files the new set replaces,
//      each of them gets a second, visible name, and that document is
//      swapped (one rename) for one naming them by those names: the old set
//      reads whole while its files' own names change;
//   3. each frame file takes its name, an existing file of that name being
//      set aside first;
//   4. the new document takes its name: over the destination's document in
//      one rename, which keeps the replaced one under a second name, or onto
//      a name nothing had;
//   5. what was set aside is removed, the document first: until it is gone,
//      a failure still undoes everything (the documents put back before the
//      frames they name). A moved set's source is set aside before that.
// A move whose files the kernel refuses second names for permission renames
// them instead, onto names nothing has (moveByRenames).
// A delete sets the document aside first, then every frame file, and then
// removes them. A failure on the way renames everything back and removes
// what was made. Before it makes anything, each operation finishes what a
// writer that stopped left beside either document, and keeps a journal of
// its own beside the document it changes (the destination; a delete's
// document), so that the set's next writer finishes what a killed one
// leaves (SetJournal.h).

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tov/core/StringConversions.h"
#include "tov/core/detail/Os.h"
#include "tov/core/detail/RegularFile.h"
#include "tov/jsonset/detail/JsonFileDeviceImpl.h"
#include "tov/jsonset/detail/SetCommit.h"
#include "tov/jsonset/detail/SetJournal.h"
#include "tov/jsonset/detail/SetLock.h"
#include "tov/jsonset/detail/SetPaths.h"

namespace Tov {
namespace {

namespace fs = std::filesystem;
using detail::namesNonRegularFile;
using JsonSetPaths::Reach;
using JsonSetPaths::SetFolder;

// An error met on the way, with the errno value of its cause: the operation
// answers false (its Changes put every file back) with errno set to it. Not
// a std::exception, so that nothing else catches it.
struct StepFailed {
    int error;
};

[[noreturn]] void fail() {
    throw StepFailed{errno};
}

void require(bool ok) {
    if (!ok) fail();
}

// The status of path (of a link itself unless followLinks): none when
// nothing has the name; an error when it cannot be told.
std::optional<struct stat> statusOf(const std::string& path, bool followLinks) {
    struct stat info {};
    const int error = detail::statusOf(path, info, followLinks);
    if (error == 0) return info;
    if (error == ENOENT || error == ENOTDIR) return std::nullopt;
    fail();
}

std::optional<struct stat> lookUp(const std::string& path) {
    return statusOf(path, false);
}

// Whether anything (a dangling link included) has the name.
bool exists(const std::string& path) {
    return lookUp(path).has_value();
}

// Something a copy would write through: a folder or a link.
bool isFolderOrLink(const std::string& path) {
    const std::optional<struct stat> info = lookUp(path);
    return info && (S_ISDIR(info->st_mode) || S_ISLNK(info->st_mode));
}

// Whether both names lead to one existing file.
bool sameFile(const std::string& a, const std::string& b) {
    const std::optional<struct stat> first = statusOf(a, true);
    if (!first) return false;
    const std::optional<struct stat> second = statusOf(b, true);
    return second && first->st_dev == second->st_dev && first->st_ino == second->st_ino;
}

// A sync of the folder: 0, or the error (never thrown: it serves the undoing).
int syncFolder(const detail::Folder& folder) noexcept {
    try {
        folder.sync();
        return 0;
    } catch (const std::system_error& e) {
        return e.code().value() != 0 ? e.code().value() : EIO;
    } catch (...) {
        return ENOMEM;
    }
}

// The error of a std::system_error, as a step's failure.
[[noreturn]] void failWith(const std::system_error& e) {
    throw StepFailed{e.code().value() != 0 ? e.code().value() : EIO};
}

// A name in a folder the operation opened: every step on it is relative to
// that folder, whatever name the folder has by then.
struct Place {
    const detail::Folder* folder = nullptr;
    std::string name;
    std::string path() const { return folder->pathOf(name); }
};

// The path of a file made in a folder (as a replacement answers it) cut to
// its name there, allocating nothing: the file is the caller's to remove
// from the moment it is made.
void toNameIn(std::string& path) noexcept {
    if (const std::size_t slash = path.rfind('/'); slash != std::string::npos) path.erase(0, slash + 1);
}

// The status of the name (a link itself): none when nothing has it; an
// error when it cannot be told.
std::optional<struct stat> lookUp(const Place& place) {
    struct stat info {};
    const int error = place.folder->statusOf(place.name, info);
    if (error == 0) return info;
    if (error == ENOENT || error == ENOTDIR) return std::nullopt;
    errno = error;
    fail();
}

bool exists(const Place& place) {
    return lookUp(place).has_value();
}

// The identity of the regular file at place, which the journal records: none
// for anything else.
std::optional<JsonSet::FileIdentity> identityAt(const Place& place) {
    const std::optional<struct stat> info = lookUp(place);
    if (!info || !S_ISREG(info->st_mode)) return std::nullopt;
    return JsonSet::identityOf(*info);
}

// The folders one operation acts in, each opened once and held until it
// ends: the folder of each document, as the caller named it (a link there
// followed once, when opened), and each subfolder its frame names lead
// into, opened in it with no link at its last component followed. Another
// user who puts a link (or another folder) in place of one of them
// meanwhile changes nothing of what the operation does.
class Folders {
public:
    // Opens the folder of the document at documentPath (one folder reached
    // by two documents is opened once). Throws StepFailed.
    void open(const std::string& documentPath) {
        const std::optional<std::string> base = detail::absolutePath(detail::folderOf(documentPath));
        if (!base) fail();
        fs::path normal = fs::path(*base).lexically_normal();
        if (!normal.has_filename()) normal = normal.parent_path();  // "/set/." is "/set/"
        Document document{documentPath, nullptr, std::move(normal)};
        std::unique_ptr<detail::Folder> folder;
        try {
            folder = std::make_unique<detail::Folder>(detail::Folder::holding(documentPath));
            const struct stat opened = folder->status();
            for (const Document& known : m_documents) {
                const struct stat held = known.folder->status();
                if (held.st_dev == opened.st_dev && held.st_ino == opened.st_ino)
                    document.folder = known.folder;
            }
        } catch (const std::system_error& e) {
            failWith(e);
        }
        if (document.folder == nullptr) {
            m_folders.push_back(std::move(folder));
            document.folder = m_folders.back().get();
        }
        m_documents.push_back(std::move(document));
    }

    // The opened folders of the documents, each once.
    std::vector<const detail::Folder*> held() const {
        std::vector<const detail::Folder*> folders;
        for (const Document& document : m_documents)
            if (std::find(folders.begin(), folders.end(), document.folder) == folders.end())
                folders.push_back(document.folder);
        return folders;
    }

    // The document itself, in its folder.
    Place document(const std::string& documentPath) const {
        return {of(documentPath).folder, fs::path(documentPath).filename().string()};
    }

    // Where the frame name of the document at documentPath lies: in the
    // document's folder, or in a subfolder of it, opened the first time.
    // Throws StepFailed.
    Place frame(const std::string& documentPath, const std::string& name) {
        const Document& document = of(documentPath);
        fs::path within(name);
        if (within.has_root_directory()) {
            within = within.lexically_normal().lexically_relative(document.base);
            if (within.empty() || *within.begin() == "..") {
                errno = EXDEV;
                fail();
            }
        }
        const std::string sub = within.parent_path().string();
        Place place{document.folder, within.filename().string()};
        if (sub.empty()) return place;
        std::unique_ptr<detail::Folder>& held = m_subfolders[{document.folder, sub}];
        if (!held) {
            try {
                held = std::make_unique<detail::Folder>(*document.folder, sub);
            } catch (const std::system_error& e) {
                m_subfolders.erase({document.folder, sub});
                // A link at its name (refused as no folder) is never taken
                // for a subfolder that is not there.
                struct stat looked {};
                if (document.folder->statusOf(sub, looked) == 0 && S_ISLNK(looked.st_mode)) {
                    errno = ELOOP;
                    fail();
                }
                failWith(e);
            }
        }
        place.folder = held.get();
        return place;
    }

    // The same, or none when the subfolder is not there.
    std::optional<Place> frameIfThere(const std::string& documentPath, const std::string& name) {
        try {
            return frame(documentPath, name);
        } catch (const StepFailed& failed) {
            if (failed.error == ENOENT || failed.error == ENOTDIR) return std::nullopt;
            throw;
        }
    }

private:
    struct Document {
        std::string path;
        const detail::Folder* folder;
        fs::path base;  // the folder's path, absolute, for absolute frame names
    };
    const Document& of(const std::string& documentPath) const {
        for (const Document& document : m_documents)
            if (document.path == documentPath) return document;
        errno = EINVAL;
        fail();
    }

    std::vector<std::unique_ptr<detail::Folder>> m_folders;
    std::vector<Document> m_documents;
    std::map<std::pair<const detail::Folder*, std::string>, std::unique_ptr<detail::Folder>> m_subfolders;
};

// The set at documentPath (which is there), read by a device of its own that
// is gone before any file is touched: its document and frame names. A
// document that does not open is an error; one that does not parse throws
// here.
struct SourceSet {
    nlohmann::json document;
    std::vector<std::string> names;
};

SourceSet sourceSet(const std::string& documentPath) {
    JsonFileDevice::Impl set(StringConversions::utf8_to_wstring(documentPath));
    require(set.open(IoDevice::Read));
    return {set.cachedJson(), set.allFrameFilenames()};
}

// The set a document at documentPath is, when one is there: its document
// and, by the file each leads to (resolved), the frame names it holds: the
// files that must keep their content until the document that replaces it is
// in place. A document that is no set names none; one that cannot be read is
// an error.
struct LiveSet {
    nlohmann::json document;
    std::map<fs::path, std::vector<std::string>> names;
};

std::optional<LiveSet> liveSet(const std::string& documentPath) {
    if (!exists(documentPath)) return std::nullopt;
    LiveSet live;
    SourceSet set;
    try {
        set = sourceSet(documentPath);
    } catch (const std::system_error&) {
        fail();
    } catch (const std::exception&) {
        return live;
    }
    for (const std::string& name : set.names) {
        if (!JsonSetPaths::isSafe(name)) continue;
        const std::optional<fs::path> file =
            JsonSetPaths::resolvedPath(JsonSetPaths::framePath(documentPath, name));
        require(file.has_value());
        live.names[*file].push_back(name);
    }
    live.document = std::move(set.document);
    return live;
}

struct Step {
    std::string from;
    std::string to;
    fs::path source;  // from, resolved
    fs::path target;  // to, resolved
    Place fromPlace;  // from and to in the folders opened
    Place toPlace;
};

// The frame files of names beside from and beside to, each inside its own
// set's folder, one step per distinct destination file (names that lead to
// one file are one step); none when a name is refused or leads outside on
// either side (an absolute name, or a relative one leaving through ".." or a
// link), and none when two names would bring different files to one
// destination file.
std::optional<std::vector<Step>> ownFrameSteps(Folders& folders, const std::vector<std::string>& names,
                                               const std::string& from, const std::string& to) {
    const SetFolder source(from);
    const SetFolder destination(to);
    std::vector<Step> steps;
    std::map<fs::path, std::size_t> stepOf;  // resolved destination -> its step
    for (const std::string& name : names) {
        Step step{JsonSetPaths::framePath(from, name), JsonSetPaths::framePath(to, name), {}, {}, {}, {}};
        if (source.reach(name) != Reach::Own || !destination.holds(step.to)) return std::nullopt;
        const std::optional<fs::path> fromFile = JsonSetPaths::resolvedPath(step.from);
        const std::optional<fs::path> toFile = JsonSetPaths::resolvedPath(step.to);
        if (!fromFile || !toFile) return std::nullopt;
        const auto [known, added] = stepOf.emplace(*toFile, steps.size());
        if (!added) {
            if (steps[known->second].source != *fromFile) return std::nullopt;
            continue;
        }
        step.source = *fromFile;
        step.target = *toFile;
        step.fromPlace = folders.frame(from, name);
        step.toPlace = folders.frame(to, name);
        steps.push_back(std::move(step));
    }
    return steps;
}

// Syncs each distinct folder among folderAt(begin) .. folderAt(end - 1),
// allocating nothing (it serves the undoing too): 0, or the first error.
template <class FolderAt>
int syncDistinctFolders(std::size_t begin, std::size_t end, const FolderAt& folderAt) {
    int first = 0;
    for (std::size_t i = begin; i < end; ++i) {
        bool seen = false;
        for (std::size_t j = begin; j < i && !seen; ++j) seen = folderAt(j) == folderAt(i);
        if (seen) continue;
        const int error = syncFolder(*folderAt(i));
        if (first == 0) first = error;
    }
    return first;
}

// The changes one operation makes: copies under fresh names, and renames
// that never replace a file. Unless the operation gets to its end, the
// renames are undone, last first, and the copies removed; at its end the
// files set aside are removed. Each change is listed before it is made, so a
// failed allocation never leaves one unlisted; undoing allocates nothing.
//
// What reaches the disk, and in which order, is what a power cut leaves: a
// copy is synced before it takes a name, and sync() makes the folders of
// every change since the last one reach the disk before the next step, so
// that a step never lands without the steps it relies on. The undoing syncs
// the frames put back before a document is put back.
class Changes {
public:
    // A move's changes write nothing that refuses a group: a move is
    // never refused for one.
    // With `renamesLeft`, that flag is set when a rename is not undone (or
    // its undoing not on the disk).
    explicit Changes(bool moving = false, bool* renamesLeft = nullptr)
        : m_moving(moving), m_renamesLeft(renamesLeft) {}
    Changes(const Changes&) = delete;
    Changes& operator=(const Changes&) = delete;
    ~Changes() {
        if (m_done) return;
        // The undoing's own answers (a name already gone) are not the cause.
        const int cause = errno;
        const std::size_t count = m_renames.size();
        std::size_t synced = count;  // the renames from here on are undone and synced
        bool left = false;
        for (std::size_t i = count; i-- > 0;) {
            const Renamed& step = m_renames[i];
            if (!step.made) continue;
            if (step.document && synced != i + 1) {
                left = syncRenameFolders(i + 1, synced) != 0 || left;
                synced = i + 1;
            }
            // A document replaced comes back from the name that kept it.
            if (step.swap)
                left =
                    step.from.folder->renameOver(step.from.name, *step.to.folder, step.to.name) != 0 || left;
            else
                left =
                    step.to.folder->renameOver(step.to.name, *step.from.folder, step.from.name) != 0 || left;
        }
        for (const Made& copy : m_copies)
            if (copy.made) (void)copy.place.folder->remove(copy.place.name);
        left = syncRenameFolders(0, synced) != 0 || left;
        if (left && m_renamesLeft != nullptr) *m_renamesLeft = true;
        (void)syncDistinctFolders(0, m_copies.size(),
                                  [this](std::size_t i) { return m_copies[i].place.folder; });
        errno = cause;
    }

    // A copy of source under a fresh name beside target, synced, with
    // source's mode, as a copy has it; where it will replace a file, with
    // that file's group and, where the process may give it, owner.
    Place copyBeside(const Place& source, const Place& target) {
        // Never blocking on what is no regular file (checked on the descriptor).
        const detail::UniqueFd in(source.folder->open(source.name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
        require(static_cast<bool>(in));
        // Listed before the file is made, named once it is whole.
        m_copies.reserve(m_copies.size() + 1);
        Made& copy = m_copies.emplace_back(Made{{target.folder, {}}, false});
        try {
            const struct stat status = detail::statusOf(in.get());
            if (!S_ISREG(status.st_mode)) {
                m_copies.pop_back();
                errno = S_ISDIR(status.st_mode) ? EISDIR : ENOTSUP;
                fail();
            }
            detail::FileReplacement next(*target.folder, target.name, detail::Replace::Over,
                                         status.st_mode & 07777, detail::Keeps::Owners);
            detail::copyBytes(in.get(), next.fd());
            copy.place.name = next.finishBeside();
            toNameIn(copy.place.name);
        } catch (const std::system_error&) {
            m_copies.pop_back();
            fail();
        }
        copy.made = true;
        return copy.place;
    }

    // A second name for source, fresh, beside target: a file moved keeps
    // its first name until the move is done, and its own mode, owner and
    // group, as a rename keeps them.
    Place linkBeside(const Place& source, const Place& target) {
        m_copies.reserve(m_copies.size() + 1);
        Made& link = m_copies.emplace_back(Made{{target.folder, {}}, false});
        int error = 0;
        std::optional<std::string> name =
            detail::giveNameBeside(target.name, detail::Beside::Hidden, error, [&](const std::string& to) {
                link.place.name = to;
                return source.folder->linkNoReplace(source.name, *target.folder, to,
                                                    detail::SecondName::SameFile);
            });
        if (!name) {
            m_copies.pop_back();
            errno = error;
            fail();
        }
        link.made = true;
        return link.place;
    }

    // Renames from to a fresh name of that kind beside target; the name.
    Place renameBeside(const Place& from, const Place& target, bool document = false,
                       detail::Beside kind = detail::Beside::Hidden) {
        int error = 0;
        std::optional<std::string> name =
            detail::giveNameBeside(target.name, kind, error, [&](const std::string& to) {
                return renameNoReplace(from, {target.folder, to}, document);
            });
        if (!name) errno = error;
        require(name.has_value());
        return {target.folder, std::move(*name)};
    }

    // A new file under a fresh hidden name beside target holding text,
    // synced, with the mode, group and owner of the file it will replace
    // (in a move, those the process may give).
    Place writeBeside(const Place& target, const std::string& text) {
        m_copies.reserve(m_copies.size() + 1);
        Made& written = m_copies.emplace_back(Made{{target.folder, {}}, false});
        try {
            detail::FileReplacement next(*target.folder, target.name, detail::Replace::Over, std::nullopt,
                                         m_moving ? detail::Keeps::WhatItMay : detail::Keeps::All);
            detail::writeAll(next.fd(), text.data(), text.size());
            written.place.name = next.finishBeside();
            toNameIn(written.place.name);
        } catch (const std::system_error&) {
            m_copies.pop_back();
            fail();
        }
        written.made = true;
        return written.place;
    }

    // A second, fresh visible name for the file at place, which a document
    // names meanwhile; it goes at the end, or when the operation is undone.
    Place secondName(const Place& place) {
        m_copies.reserve(m_copies.size() + 1);
        m_asides.reserve(m_asides.size() + 1);
        Made& copy = m_copies.emplace_back(Made{{place.folder, {}}, false});
        Made& aside = m_asides.emplace_back(Made{{place.folder, {}}, false});
        int error = 0;
        const bool made =
            detail::giveNameBeside(place.name, detail::Beside::Visible, error, [&](const std::string& name) {
                copy.place.name = name;
                aside.place.name = name;
                return place.folder->linkNoReplace(place.name, *place.folder, name);
            }).has_value();
        if (!made) {
            m_copies.pop_back();
            m_asides.pop_back();
            errno = error;
            fail();
        }
        copy.made = aside.made = true;
        return copy.place;
    }

    // The set's document at `to` replaced, in one rename, by one holding
    // `text` (the same set under other names), once everything so far is on
    // the disk; the rename is on the disk before the next step.
    void swapDocument(const Place& to, const std::string& text) {
        replaceDocument(writeBeside(to, text), to);
        sync();
    }

    // The commit over a set's document: once every change so far is on the
    // disk, `document` replaces the one at `to` in one rename. The replaced
    // document is kept, and its removal is the step that commits.
    void commitOver(const Place& document, const Place& to) {
        replaceDocument(document, to);
        m_document = m_asides.size() - 1;
    }

    // Renames what has the name, when anything has, beside itself, so that
    // the name is free and the old file can come back; it goes at the end.
    void setAside(const Place& place, bool document = false) {
        const std::optional<struct stat> info = lookUp(place);
        if (!info) return;
        if (S_ISDIR(info->st_mode)) errno = EISDIR;
        require(!S_ISDIR(info->st_mode));
        m_asides.reserve(m_asides.size() + 1);
        m_asides.push_back(Made{renameBeside(place, place, document), true});
    }

    // from takes the name to, which must be free: a file that took it on the
    // way (a frame named like the document) is not replaced.
    void place(const Place& from, const Place& to, bool document = false) {
        const int error = renameNoReplace(from, to, document);
        if (error != 0) errno = error;
        require(error == 0);
    }

    // from takes the name to; a file of that name is set aside first.
    void replace(const Place& from, const Place& to) {
        setAside(to);
        place(from, to);
    }

    // setAside for a set's document: its removal is the step that commits
    // the operation. Whether there was one.
    bool setAsideDocument(const Place& document) {
        const std::size_t before = m_asides.size();
        setAside(document, true);
        if (m_asides.size() == before) return false;
        m_document = before;
        return true;
    }

    // Every change made so far reaches the disk before the next one.
    void sync() {
        std::vector<const detail::Folder*> folders;
        for (std::size_t i = m_syncedRenames; i < m_renames.size(); ++i)
            folders.insert(folders.end(), {m_renames[i].from.folder, m_renames[i].to.folder});
        for (std::size_t i = m_syncedCopies; i < m_copies.size(); ++i)
            folders.push_back(m_copies[i].place.folder);
        const int error = syncDistinctFolders(0, folders.size(), [&](std::size_t i) { return folders[i]; });
        if (error != 0) errno = error;
        require(error == 0);
        m_syncedRenames = m_renames.size();
        m_syncedCopies = m_copies.size();
        m_documentUnsynced = false;
    }

    // The operation got to its end: what was set aside goes, once the last
    // document that was set aside or put in place is on the disk. The document set aside goes first, and
    // until it is gone everything can still come back: when its removal fails, the answer is false and every
    // change is undone. Once it is gone the old set is no more, and the frame files set aside are removed as
    // far as they can be: one that stays keeps its hidden name, which no reader opens, and the answer is
    // false, as it is when the removals cannot be made to reach the disk.
    bool finish() {
        if (m_documentUnsynced) sync();
        if (m_document) {
            const Place& kept = m_asides[*m_document].place;
            if (const int error = kept.folder->remove(kept.name); error != 0) {
                errno = error;
                return false;
            }
        }
        m_done = true;
        bool removed = true;
        for (std::size_t i = 0; i < m_asides.size(); ++i) {
            if (i == m_document) continue;
            const Place& aside = m_asides[i].place;
            if (const int error = aside.folder->remove(aside.name); error != 0) {
                errno = error;
                removed = false;
            }
        }
        const int error = syncDistinctFolders(0, m_asides.size(),
                                              [this](std::size_t i) { return m_asides[i].place.folder; });
        if (error != 0) errno = error;
        return removed && error == 0;
    }

private:
    // `replacement` takes the name `to` from the document there, once every
    // change so far is on the disk; the replaced document keeps a second
    // name (listed with what is set aside), through which undoing puts it
    // back.
    void replaceDocument(const Place& replacement, const Place& to) {
        m_asides.reserve(m_asides.size() + 1);
        m_renames.reserve(m_renames.size() + 1);
        Made& kept = m_asides.emplace_back(Made{{to.folder, {}}, false});
        int error = 0;
        if (!detail::giveNameBeside(to.name, detail::Beside::Hidden, error, [&](const std::string& name) {
                kept.place.name = name;
                return to.folder->linkNoReplace(to.name, *to.folder, name);
            })) {
            m_asides.pop_back();
            errno = error;
            fail();
        }
        kept.made = true;
        // Until the rename the second name is all there is to undo.
        const auto dropKept = [this] {
            const Place& second = m_asides.back().place;
            (void)second.folder->remove(second.name);
            m_asides.pop_back();
        };
        try {
            sync();
            m_renames.emplace_back(Renamed{m_asides.back().place, to, true, false, true});
        } catch (...) {
            dropKept();
            throw;
        }
        if (const int renamed = replacement.folder->renameOver(replacement.name, *to.folder, to.name);
            renamed != 0) {
            m_renames.pop_back();
            dropKept();
            errno = renamed;
            fail();
        }
        m_renames.back().made = true;
        m_documentUnsynced = true;
    }

    // The folders of renames [begin, end), both sides, synced once each.
    int syncRenameFolders(std::size_t begin, std::size_t end) const {
        return syncDistinctFolders(2 * begin, 2 * end, [this](std::size_t i) {
            const Renamed& step = m_renames[i / 2];
            return i % 2 == 0 ? step.from.folder : step.to.folder;
        });
    }

    // 0, or the error of a rename that never replaces a file. A rename that
    // is made is listed for undoing.
    int renameNoReplace(const Place& from, const Place& to, bool document = false) {
        m_renames.reserve(m_renames.size() + 1);
        Renamed& step = m_renames.emplace_back(Renamed{from, to, document, false});
        const int error = from.folder->renameNoReplace(from.name, *to.folder, to.name);
        if (error != 0) {
            m_renames.pop_back();
            return error;
        }
        step.made = true;
        m_documentUnsynced = m_documentUnsynced || document;
        return 0;
    }

    struct Made {
        Place place;
        bool made;
    };
    struct Renamed {
        Place from;
        Place to;
        bool document;  // a set's document set aside or put in place
        bool made;
        bool swap = false;  // `from` kept the document `to` had, which another replaced
    };
    bool m_moving;
    bool* m_renamesLeft;
    std::vector<Made> m_copies;  // copies and second names, removed when undone
    std::vector<Made> m_asides;
    std::vector<Renamed> m_renames;
    std::size_t m_syncedRenames = 0;
    std::size_t m_syncedCopies = 0;
    bool m_documentUnsynced = false;        // a document set aside or put in place since the last sync
    std::optional<std::size_t> m_document;  // which of m_asides is a document
    bool m_done = false;
};

// The set's files made beside their destinations by `make` (each frame
// file, then the document), shown to `madeAll` (the frame files, a step's
// in its place), then given their names: every frame file in place before
// the new document takes its name. Over a set's document, the files of it
// that the new set replaces are first named otherwise by a document swapped
// in for it, so that it reads whole until the new one replaces it in one
// rename.
template <class Make, class MadeAll>
void bringIn(Changes& changes, const Folders& folders, const std::vector<Step>& steps,
             const std::string& from, const std::string& to, const Make& make, const MadeAll& madeAll) {
    const std::optional<LiveSet> live = liveSet(to);
    const Place destination = folders.document(to);
    std::vector<Place> made;
    made.reserve(steps.size());
    for (const Step& step : steps) made.push_back(make(step.fromPlace, step.toPlace));
    const Place document = make(folders.document(from), destination);
    madeAll(made);
    if (live) {
        std::vector<JsonSet::Detour> kept;
        for (const Step& step : steps) {
            const auto named = live->names.find(step.target);
            if (named == live->names.end() || !exists(step.toPlace)) continue;
            const std::string second = changes.secondName(step.toPlace).path();
            for (const std::string& name : named->second)
                kept.push_back({JsonSetPaths::framePath(to, name), step.to, second});
        }
        if (!kept.empty()) {
            // Its record names the files by their own names too, for the
            // next writer should this one stop before the commit (SetJournal.h).
            nlohmann::json names = nlohmann::json::array();
            nlohmann::json swapped = JsonSet::detoured(live->document, to, kept, &names);
            nlohmann::json record = nlohmann::json::object();
            record[JsonSet::kNamesMember] = std::move(names);
            changes.swapDocument(destination,
                                 JsonSet::withCommitRecord(std::move(swapped), record)
                                     .dump(2, ' ', false, nlohmann::json::error_handler_t::strict));
        }
    }
    for (std::size_t i = 0; i < steps.size(); ++i) changes.replace(made[i], steps[i].toPlace);
    if (live)
        changes.commitOver(document, destination);
    else {
        changes.sync();
        changes.place(document, destination, true);
    }
}

// What a writer that stopped left beside either document is finished
// first (SetJournal.h); a failure to is the operation's.
void finishInterrupted(const Folders& folders, const std::vector<std::string>& documents) {
    try {
        for (const std::string& document : documents)
            JsonSet::finishInterrupted(*folders.document(document).folder, document);
    } catch (const std::system_error& e) {
        failWith(e);
    }
}

// The folders of the documents opened and held: nobody else writes their
// sets until the operation is over. False when a folder is not there, or
// its writers cannot be kept apart; false with errno EBUSY when a writer on
// this thread writes one of the documents.
bool openAndLock(Folders& folders, JsonSetLock::FolderLocks& locks,
                 const std::vector<std::string>& documents) {
    std::vector<JsonSetLock::FolderLocks::Document> written;
    try {
        for (const std::string& document : documents) {
            folders.open(document);
            const Place place = folders.document(document);
            written.push_back({place.folder, place.name});
        }
    } catch (const StepFailed&) {
        return false;
    }
    return locks.lockOpened(folders.held(), written);
}

// What a copy (or move) of steps records before it makes a file: the
// folders it makes names in, and the destination names nothing had. A move
// records those now, each of its source file's identity (the second name
// made there is that file); a copy, given `placedLater`, once its copies
// are made (Journal::recordPlaced), and they are listed there.
JsonSet::JournalPlan plan(const std::vector<Step>& steps, std::set<std::string>* placedLater = nullptr) {
    JsonSet::JournalPlan made;
    for (const Step& step : steps) {
        made.folders.push_back(detail::folderOf(step.to));
        if (exists(step.toPlace)) continue;
        if (placedLater != nullptr) {
            placedLater->insert(step.to);
            continue;
        }
        made.placed.push_back(step.to);
        if (const std::optional<JsonSet::FileIdentity> identity = identityAt(step.fromPlace))
            made.identities[step.to] = *identity;
    }
    return made;
}

// A move's source side: the folders it sets files aside in, and the frames
// (each of its identity) that go once the source document has gone.
void planSource(JsonSet::JournalPlan& made, const std::vector<Step>& steps, const std::string& from) {
    made.source = from;
    for (const Step& step : steps) {
        made.folders.push_back(detail::folderOf(step.from));
        made.sourceFrames.push_back(step.from);
        if (const std::optional<JsonSet::FileIdentity> identity = identityAt(step.fromPlace))
            made.identities[step.from] = *identity;
    }
}

// The journal of an operation, written in the document's folder before it
// makes a file. With `roomless`, false when the disk has no room for it
// (ENOSPC, EDQUOT): the caller takes a road that needs none.
bool begin(std::optional<JsonSet::Journal>& journal, const Folders& folders, const std::string& document,
           const JsonSet::JournalPlan& plan, bool roomless = false) {
    try {
        journal.emplace(*folders.document(document).folder, document, plan);
    } catch (const std::system_error& e) {
        const int error = e.code().value();
        if (roomless && (error == ENOSPC || error == EDQUOT)) return false;
        failWith(e);
    }
    return true;
}

// A move whose files stay where they are (the documents share a folder)
// on a disk without room for a journal: one rename of the document, onto
// the destination's name or over its document, which a crash leaves
// before or after; the folder synced after it.
bool moveDocumentOnly(const Folders& folders, const std::string& from, const std::string& to) {
    const Place source = folders.document(from);
    const Place destination = folders.document(to);
    int error = exists(destination)
                    ? source.folder->renameOver(source.name, *destination.folder, destination.name)
                    : source.folder->renameNoReplace(source.name, *destination.folder, destination.name);
    if (error == 0) error = syncFolder(*destination.folder);
    if (error != 0) errno = error;
    return error == 0;
}

// A delete on a disk without room for a journal: the document goes, and is
// gone on the disk, before any frame file (a crash leaves the whole set, or
// frames without a document); then each frame file and the folders' syncs.
// A failure past the document's removal leaves the set deleted and the
// frames not yet removed under their names, and answers false.
bool deleteWithoutJournal(const Folders& folders, const std::string& path, const std::vector<Place>& frames) {
    const Place document = folders.document(path);
    int error = document.folder->remove(document.name);
    if (error == 0) error = syncFolder(*document.folder);
    for (std::size_t i = 0; error == 0 && i < frames.size(); ++i)
        if (const int removed = frames[i].folder->remove(frames[i].name); removed != ENOENT) error = removed;
    if (error == 0)
        error = syncDistinctFolders(0, frames.size(), [&frames](std::size_t i) { return frames[i].folder; });
    if (error != 0) errno = error;
    return error == 0;
}

// The operation's end: its journal goes once everything is done. One that
// answers false has undone what it made, or leaves only hidden files.
// A move between two folders: the journal in the other one (`other`, in
// otherFolder) goes first, and for good before the one that names it.
bool finished(Changes& changes, JsonSet::Journal& journal, JsonSet::Journal* other = nullptr,
              const detail::Folder* otherFolder = nullptr) {
    if (!changes.finish()) return false;
    // A journal that stays is the next writer's to remove.
    if (const int error = other != nullptr ? other->finish() : 0; error != 0) {
        errno = error;
        return false;
    }
    if (otherFolder != nullptr) {
        try {
            otherFolder->sync();
        } catch (const std::system_error& e) {
            errno = e.code().value();
            return false;
        }
    }
    if (const int error = journal.finish(); error != 0) {
        errno = error;
        return false;
    }
    return true;
}

// A move's files given second names beside their destinations, which take
// their names as a copy's files do; then the source goes, its document
// first. `refused` is set to the error of a second name the kernel refuses
// for permission (EPERM, EACCES). Throws StepFailed, every change undone.
bool moveByLinks(Folders& folders, const std::vector<Step>& steps, const std::string& from,
                 const std::string& to, JsonSet::Journal& journal, JsonSet::Journal* sourceJournal,
                 int& refused) {
    Changes changes(true);
    bringIn(
        changes, folders, steps, from, to,
        [&changes, &refused](const Place& source, const Place& target) {
            try {
                return changes.linkBeside(source, target);
            } catch (const StepFailed& failed) {
                if (failed.error == EPERM || failed.error == EACCES) refused = failed.error;
                throw;
            }
        },
        [](const std::vector<Place>&) {});
    changes.sync();
    if (changes.setAsideDocument(folders.document(from))) changes.sync();
    for (const Step& step : steps) changes.setAside(step.fromPlace);
    if (!sourceJournal) return finished(changes, journal);
    return finished(changes, journal, sourceJournal, folders.document(from).folder);
}

// The device and inode of the file at place, which a rename keeps.
JsonSet::RenameRoad::Identity identityOf(const Place& place) {
    const std::optional<struct stat> info = lookUp(place);
    if (!info) {
        errno = ENOENT;
        fail();
    }
    return {info->st_dev, info->st_ino};
}

// A move whose files the kernel refuses second names renames them (the
// rename road of SetJournal.h), onto names nothing has: only when the
// destination has no document and none of the frame names (nothing to
// replace, which the road cannot keep until its commit). Otherwise false
// with the link's error (`refused`), nothing changed. The journals record the road before the
// first rename; the source document is set aside under a hidden name, each
// frame file takes its name beside the destination, and the document set
// aside taking the destination's name commits (meanwhile neither name has
// the document). A failure on the way renames everything back; where that
// fails too, the journals stay, for the next writer to finish.
bool moveByRenames(const Folders& folders, const std::vector<Step>& steps, const std::string& from,
                   const std::string& to, JsonSet::Journal& journal, JsonSet::Journal* sourceJournal,
                   int refused) {
    const Place source = folders.document(from);
    const Place destination = folders.document(to);
    if (exists(destination) ||
        std::any_of(steps.begin(), steps.end(), [](const Step& step) { return exists(step.toPlace); })) {
        errno = refused;
        return false;
    }
    JsonSet::RenameRoad road;
    road.source = from;
    road.destination = to;
    road.aside = detail::hiddenNameBeside(source.name);
    toNameIn(road.aside);
    road.document = identityOf(source);
    try {
        const struct stat from = source.folder->status(), to = destination.folder->status();
        road.sourceFolder = {from.st_dev, from.st_ino};
        road.destinationFolder = {to.st_dev, to.st_ino};
    } catch (const std::system_error& e) {
        failWith(e);
    }
    for (const Step& step : steps) road.renamed.push_back({step.from, step.to, identityOf(step.fromPlace)});
    try {
        if (sourceJournal != nullptr) sourceJournal->recordRoad(road);
        journal.recordRoad(road);
    } catch (const std::system_error& e) {
        failWith(e);
    }
    const Place aside{source.folder, road.aside};
    bool renamesLeft = false;
    try {
        Changes changes(true, &renamesLeft);
        changes.place(source, aside, true);
        changes.sync();
        for (const Step& step : steps) changes.place(step.fromPlace, step.toPlace);
        changes.sync();
        changes.place(aside, destination, true);
        if (sourceJournal == nullptr) return finished(changes, journal);
        return finished(changes, journal, sourceJournal, source.folder);
    } catch (const StepFailed&) {
        // What could not be undone is the next writer's to finish.
        if (renamesLeft) {
            journal.keep();
            if (sourceJournal != nullptr) sourceJournal->keep();
        }
        throw;
    }
}

bool copySet(const std::string& from, const std::string& to, bool overwrite) {
    // Nobody writes either set until the copy is over.
    Folders folders;
    JsonSetLock::FolderLocks locks;
    if (!openAndLock(folders, locks, {from, to})) return false;
    finishInterrupted(folders, {from, to});
    if (namesNonRegularFile(from) || namesNonRegularFile(to) || !exists(from)) return false;
    // The copied document is written under to's name: a link there must not
    // lead out of its folder.
    if (!SetFolder(to).holds(to)) return false;
    const std::vector<std::string> names = sourceSet(from).names;
    if (JsonSetPaths::namesEitherDocument(names, from, to)) return false;
    // A frame outside the set would be copied onto itself, or out of it.
    const std::optional<std::vector<Step>> steps = ownFrameSteps(folders, names, from, to);
    if (!steps || sameFile(from, to)) return false;
    if (!overwrite && exists(to)) return false;
    for (const Step& step : *steps) {
        if (namesNonRegularFile(step.from) || isFolderOrLink(step.to) || namesNonRegularFile(step.to) ||
            sameFile(step.from, step.to))
            return false;
        if (!overwrite && exists(step.to)) return false;
    }
    // The names nothing had are recorded once their copies are made, with
    // the copies' identities; until then the copies' hidden names carry the
    // mark.
    std::set<std::string> placed;
    std::optional<JsonSet::Journal> journal;
    (void)begin(journal, folders, to, plan(*steps, &placed));
    const detail::NameMark named(journal->mark());
    Changes changes;
    bringIn(
        changes, folders, *steps, from, to,
        [&changes](const Place& source, const Place& target) { return changes.copyBeside(source, target); },
        [&](const std::vector<Place>& made) {
            std::vector<std::string> paths;
            std::map<std::string, JsonSet::FileIdentity> identities;
            for (std::size_t i = 0; i < made.size(); ++i) {
                if (placed.count((*steps)[i].to) == 0) continue;
                paths.push_back((*steps)[i].to);
                if (const std::optional<JsonSet::FileIdentity> identity = identityAt(made[i]))
                    identities[(*steps)[i].to] = *identity;
            }
            try {
                journal->recordPlaced(paths, identities);
            } catch (const std::system_error& e) {
                failWith(e);
            }
        });
    return finished(changes, *journal);
}

bool moveSet(const std::string& from, const std::string& to) {
    Folders folders;
    JsonSetLock::FolderLocks locks;
    if (!openAndLock(folders, locks, {from, to})) return false;
    finishInterrupted(folders, {from, to});
    if (namesNonRegularFile(from) || namesNonRegularFile(to) || !exists(from)) return false;
    std::vector<std::string> names = sourceSet(from).names;
    if (JsonSetPaths::namesEitherDocument(names, from, to)) return false;
    // A frame named by an absolute path is the same file beside either
    // document: it stays where it is. Any other name must move with the
    // document, or the moved document would name another file.
    const SetFolder source(from);
    std::erase_if(names, [&source](const std::string& name) {
        return JsonSetPaths::isAbsolute(name) && source.reach(name) == Reach::Foreign;
    });
    std::optional<std::vector<Step>> steps = ownFrameSteps(folders, names, from, to);
    if (!steps) return false;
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
    // The source stays whole until the destination holds the moved set:
    // each file first gets a second name beside its destination, those take
    // their names as a copy's files do, and only then does the source go,
    // its document first. Across file systems a second name cannot be made,
    // and the move answers false.
    // Between two folders, each keeps a journal of the move's side in it
    // (one mark): the replay of either finishes both.
    JsonSet::JournalPlan moving = plan(*steps);
    const bool apart = folders.document(from).folder != folders.document(to).folder;
    JsonSet::JournalPlan leaving;
    planSource(apart ? leaving : moving, *steps, from);
    if (apart) moving.other = from;
    std::optional<JsonSet::Journal> journal, sourceJournal;
    // A move of a document alone, on a disk with no room for a journal, is
    // one rename.
    if (!begin(journal, folders, to, moving, steps->empty())) return moveDocumentOnly(folders, from, to);
    if (apart) {
        leaving.other = to;
        leaving.mark = journal->mark();
        begin(sourceJournal, folders, from, leaving);
    }
    const detail::NameMark named(journal->mark());
    JsonSet::Journal* other = sourceJournal ? &*sourceJournal : nullptr;
    // A file the kernel refuses a second name for permission (another
    // owner's that the mover may not write) is renamed instead.
    int refused = 0;
    try {
        return moveByLinks(folders, *steps, from, to, *journal, other, refused);
    } catch (const StepFailed&) {
        if (refused == 0) throw;
    }
    return moveByRenames(folders, *steps, from, to, *journal, other, refused);
}

bool deleteSet(const std::string& path) {
    Folders folders;
    JsonSetLock::FolderLocks locks;
    // A folder that is not there holds nothing to delete.
    errno = 0;
    if (!openAndLock(folders, locks, {path})) return errno != EBUSY && !exists(path);
    finishInterrupted(folders, {path});
    if (!exists(path)) return true;
    if (namesNonRegularFile(path)) return false;
    // Frames outside the set (absolute, or reached through ".." or a link)
    // may belong to anything: a set with one is not deleted.
    const SetFolder folder(path);
    // A document that is no set (empty, as a killed Write leaves it, or
    // not JSON) names no frames: it goes alone.
    std::vector<std::string> names;
    try {
        names = sourceSet(path).names;
    } catch (const std::system_error& e) {
        failWith(e);
    } catch (const std::runtime_error&) {
    } catch (const nlohmann::json::exception&) {
    }
    std::vector<std::string> frames;
    std::vector<Place> places;
    JsonSet::JournalPlan deleting;
    for (const std::string& name : names) {
        if (folder.reach(name) != Reach::Own) return false;
        frames.push_back(JsonSetPaths::framePath(path, name));
        // A frame in a subfolder that is gone is gone too.
        if (std::optional<Place> place = folders.frameIfThere(path, name)) {
            if (const std::optional<JsonSet::FileIdentity> identity = identityAt(*place))
                deleting.identities[frames.back()] = *identity;
            places.push_back(std::move(*place));
        }
    }
    for (const std::string& frame : frames)
        if (namesNonRegularFile(frame)) return false;
    // The document goes first: a delete that stops half-way leaves frames
    // without a document, never a document over missing frames. A frame
    // named twice, or already gone, is passed over.
    deleting.source = path;
    for (const std::string& frame : frames) {
        deleting.folders.push_back(detail::folderOf(frame));
        deleting.sourceFrames.push_back(frame);
    }
    std::optional<JsonSet::Journal> journal;
    if (!begin(journal, folders, path, deleting, true)) return deleteWithoutJournal(folders, path, places);
    const detail::NameMark named(journal->mark());
    Changes changes;
    if (changes.setAsideDocument(folders.document(path))) changes.sync();
    for (const Place& frame : places) changes.setAside(frame);
    return finished(changes, *journal);
}

}  // namespace

bool JsonFileDevice::Impl::copyFile(const std::string& from, const std::string& to, bool overwrite) const {
    try {
        return copySet(from, to, overwrite);
    } catch (const StepFailed& failed) {
        if (failed.error != 0) errno = failed.error;
        return false;
    }
}

bool JsonFileDevice::Impl::moveFile(const std::string& from, const std::string& to) const {
    try {
        return moveSet(from, to);
    } catch (const StepFailed& failed) {
        if (failed.error != 0) errno = failed.error;
        return false;
    }
}

bool JsonFileDevice::Impl::deleteFile(const std::string& path) const {
    try {
        return deleteSet(path);
    } catch (const StepFailed& failed) {
        if (failed.error != 0) errno = failed.error;
        return false;
    }
}

}  // namespace Tov
