#include "tov/jsonset/detail/SetJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "tov/core/StringConversions.h"
#include "tov/core/detail/RegularFile.h"
#include "tov/jsonset/detail/JsonFileDeviceImpl.h"
#include "tov/jsonset/detail/JsonSetFrames.h"
#include "tov/jsonset/detail/SetCommit.h"
#include "tov/jsonset/detail/SetLock.h"
#include "tov/jsonset/detail/SetPaths.h"

namespace Tov::JsonSet {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kMark = "mark";
constexpr const char* kProcess = "process";
constexpr const char* kDocument = "document";
constexpr const char* kFolders = "folders";
constexpr const char* kPlaced = "placed";
constexpr const char* kSource = "source";
constexpr const char* kSourceFrames = "sourceFrames";
constexpr const char* kOther = "other";
// The identities of the files of "placed" and "sourceFrames", one for each
// entry in its place: [device, inode, size, modification time in ns], or
// null for a file of none.
constexpr const char* kPlacedIdentities = "placedIdentities";
constexpr const char* kSourceFrameIdentities = "sourceFrameIdentities";

// The member that keeps the identities of member's files, if any.
const char* identitiesOf(const char* member) {
    if (std::string_view(member) == kPlaced) return kPlacedIdentities;
    if (std::string_view(member) == kSourceFrames) return kSourceFrameIdentities;
    return nullptr;
}

// A move's rename road (RenameRoad): {"aside": the hidden name of the source
// document, "document": its identity, "renamed": [[from, to, device, inode]]},
// from relative to the source document's folder, to to the destination's.
constexpr const char* kRoad = "road";
constexpr const char* kAside = "aside";
constexpr const char* kRenamed = "renamed";
// ... and "sides": the identities of the source's folder and the
// destination's, [[device, inode], [device, inode]].
constexpr const char* kSides = "sides";

// The most a journal may hold: a little, and a few times its document's size
// (a journal names each frame at most twice, by shorter paths than the
// document's), or, when that is not enough (its document set aside or not
// yet written), what it takes to name every file below its folder twice,
// each with an identity of at most kIdentityRoom bytes, looked for in
// folders at most kNamesDepth deep; read in pieces of kReadPiece.
constexpr off_t kJournalRoom = 4 << 20;
constexpr off_t kJournalPerDocumentByte = 16;
constexpr off_t kIdentityRoom = 96;
constexpr int kNamesDepth = 32;
constexpr std::size_t kReadPiece = 64 << 10;
// A mark as the library makes it (detail::newNameMark).
constexpr std::size_t kMarkDigits = 16;

// The marks of this process's operations under way: a journal of one of
// them belongs to a writer that nests inside it, not to one that stopped.
// (A move between two folders keeps two journals of one mark.)
struct LiveMarks {
    std::mutex mutex;
    std::multiset<std::string> marks;
};

LiveMarks& liveMarks() {
    // Never destroyed: a journal may finish while statics are torn down.
    static LiveMarks* live = new LiveMarks;
    return *live;
}

void listLive(const std::string& mark) {
    LiveMarks& live = liveMarks();
    const std::lock_guard<std::mutex> guard(live.mutex);
    live.marks.insert(mark);
}

void unlistLive(const std::string& mark) noexcept {
    LiveMarks& live = liveMarks();
    const std::lock_guard<std::mutex> guard(live.mutex);
    if (const auto found = live.marks.find(mark); found != live.marks.end()) live.marks.erase(found);
}

bool isLive(const json& journal) {
    if (journal[kProcess].get<long long>() != static_cast<long long>(detail::processId())) return false;
    LiveMarks& live = liveMarks();
    const std::lock_guard<std::mutex> guard(live.mutex);
    return live.marks.count(journal[kMark].get<std::string>()) != 0;
}

// A journal that is not obeyed, and why.
struct NotObeyed {
    int error;
    std::string why;
};

[[noreturn]] void refuse(int error, std::string why) {
    throw NotObeyed{error, std::move(why)};
}

std::string absolute(const std::string& path) {
    std::optional<std::string> made = detail::absolutePath(path);
    return made ? fs::path(*made).lexically_normal().string() : fs::path(path).lexically_normal().string();
}

// Whether a path the journal keeps stays in the journal's folder: relative,
// and climbing nowhere.
bool staysIn(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    const fs::path kept(path);
    if (kept.has_root_path()) return false;
    for (const fs::path& part : kept)
        if (part == "..") return false;
    return true;
}

// A path as the journal keeps it: relative to the document's folder, so
// that a folder moved (or copied) whole with its journal keeps it true;
// none for a path out of that folder, where the journal never acts.
std::optional<std::string> recorded(const std::string& path, const std::string& base) {
    const std::string relative = fs::path(absolute(path)).lexically_relative(base).string();
    if (!staysIn(relative)) return std::nullopt;
    return relative;
}

// A path the journal keeps, as a path again.
std::string fromRecord(const std::string& path, const std::string& base) {
    return (fs::path(base) / path).lexically_normal().string();
}

std::vector<std::string> strings(const json& journal, const char* member) {
    std::vector<std::string> found;
    const auto list = journal.find(member);
    if (list == journal.end()) return found;
    for (const json& item : *list) found.push_back(item.get<std::string>());
    return found;
}

json identityRecord(const FileIdentity& identity) {
    return json::array({identity.device, identity.inode, identity.size, identity.modified});
}

bool isIdentityRecord(const json& item) {
    return item.is_null() ||
           (item.is_array() && item.size() == 4 && item[0].is_number_unsigned() &&
            item[1].is_number_unsigned() && item[2].is_number_unsigned() && item[3].is_number_integer());
}

// A path the journal keeps in member, with the identity it recorded for the
// file there (none when it recorded none).
struct Entry {
    std::string path;
    std::optional<FileIdentity> identity;
};

std::vector<Entry> entries(const json& journal, const char* member) {
    std::vector<Entry> found;
    for (std::string& path : strings(journal, member)) found.push_back({std::move(path), std::nullopt});
    const auto identities = journal.find(identitiesOf(member));
    if (identities == journal.end()) return found;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const json& item = (*identities)[i];
        if (item.is_null()) continue;
        found[i].identity = FileIdentity{item[0].get<unsigned long long>(), item[1].get<unsigned long long>(),
                                         item[2].get<unsigned long long>(), item[3].get<long long>()};
    }
    return found;
}

bool isMark(const json& mark) {
    if (!mark.is_string()) return false;
    const std::string& text = mark.get_ref<const std::string&>();
    return text.size() == kMarkDigits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool isIdentity(const json& device, const json& inode) {
    return device.is_number_unsigned() && inode.is_number_unsigned();
}

// Whether a rename road, where the journal records one, is in the form
// Journal::recordRoad writes: a hidden name of the source's folder carrying
// the journal's mark, and paths that stay in their folders.
void checkRoad(const json& journal) {
    const auto road = journal.find(kRoad);
    if (road == journal.end()) return;
    const auto formed = [&journal](const json& made) {
        // The road of a move between folders, or within one.
        if (!journal.contains(kSource) && !journal.contains(kOther)) return false;
        if (!made.is_object() || !made.value(kAside, json()).is_string() ||
            !made.value(kDocument, json()).is_array() || !made.value(kRenamed, json()).is_array())
            return false;
        const std::string aside = made[kAside].get<std::string>();
        const json& document = made[kDocument];
        if (aside.find('/') != std::string::npos || !detail::isHiddenName(aside) ||
            !detail::carriesMark(aside, journal[kMark].get<std::string>()) || document.size() != 2 ||
            !isIdentity(document[0], document[1]))
            return false;
        const json sides = made.value(kSides, json());
        if (!sides.is_array() || sides.size() != 2 ||
            !std::all_of(sides.begin(), sides.end(), [](const json& side) {
                return side.is_array() && side.size() == 2 && isIdentity(side[0], side[1]);
            }))
            return false;
        return std::all_of(made[kRenamed].begin(), made[kRenamed].end(), [](const json& pair) {
            return pair.is_array() && pair.size() == 4 && pair[0].is_string() && pair[1].is_string() &&
                   staysIn(pair[0].get<std::string>()) && staysIn(pair[1].get<std::string>()) &&
                   isIdentity(pair[2], pair[3]);
        });
    };
    if (!formed(*road)) refuse(EINVAL, "its rename road is not in the form the library writes");
}

// Whether the journal has every member in the form the library writes.
void checkForm(const json& journal, const std::string& name) {
    if (!journal.is_object()) refuse(EINVAL, "it is not a journal");
    if (!isMark(journal.value(kMark, json()))) refuse(EINVAL, "its mark has not the form the library makes");
    if (!journal.value(kProcess, json()).is_number_integer()) refuse(EINVAL, "it names no process");
    const json document = journal.value(kDocument, json());
    if (!document.is_string() || document.get<std::string>().find('/') != std::string::npos ||
        !staysIn(document.get<std::string>()) || detail::journalNameOf(document.get<std::string>()) != name)
        refuse(EINVAL, "it is not the journal of the document it names");
    for (const char* member : {kFolders, kPlaced, kSourceFrames}) {
        const auto list = journal.find(member);
        if (list == journal.end()) continue;
        if (!list->is_array()) refuse(EINVAL, std::string("its ") + member + " are not a list");
        for (const json& item : *list)
            if (!item.is_string() || !staysIn(item.get<std::string>()))
                refuse(EINVAL, std::string("its ") + member + " name a path out of its folder");
    }
    for (const char* member : {kPlaced, kSourceFrames}) {
        const auto identities = journal.find(identitiesOf(member));
        if (identities == journal.end()) continue;
        const auto list = journal.find(member);
        if (!identities->is_array() || list == journal.end() || identities->size() != list->size() ||
            !std::all_of(identities->begin(), identities->end(), isIdentityRecord))
            refuse(EINVAL,
                   std::string("its ") + member + " are not given identities as the library gives them");
    }
    if (const auto source = journal.find(kSource); source != journal.end())
        if (!source->is_string() || !staysIn(source->get<std::string>()) ||
            source->get<std::string>().find('/') != std::string::npos)
            refuse(EINVAL, "its source is not a document of its folder");
    if (const auto other = journal.find(kOther); other != journal.end()) {
        const fs::path path = other->is_string() ? fs::path(other->get<std::string>()) : fs::path();
        if (path.empty() || path.is_absolute() || path.lexically_normal() != path || !path.has_filename() ||
            path.filename() == "..")
            refuse(EINVAL, "its other document is not named as the library names it");
    }
    checkRoad(journal);
}

// The journal at name in folder, as a writer of the library left it: its
// owner and what it says; none when there is none, or when it was cut short
// (its writer stopped while it wrote it, before it made any file: it goes).
// Throws NotObeyed, or std::system_error.
struct Read {
    json journal;
    uid_t owner = 0;
};

// What a journal in folder may take to name the files below it (none
// followed through a link), counted until it is `needed`.
off_t roomOfNames(const detail::Folder& folder, off_t needed) {
    struct Below {
        std::shared_ptr<const detail::Folder> folder;
        std::string path;
        int depth;
    };
    std::vector<Below> left{
        {std::shared_ptr<const detail::Folder>(std::shared_ptr<const detail::Folder>(), &folder), "", 0}};
    off_t room = 0;
    while (!left.empty() && room < needed) {
        const Below in = std::move(left.back());
        left.pop_back();
        std::vector<std::string> names;
        if (in.folder->names(names) != 0) continue;
        for (const std::string& name : names) {
            const std::string path = in.path + name;
            room +=
                2 *
                (static_cast<off_t>(json(path).dump(-1, ' ', false, json::error_handler_t::replace).size()) +
                 kIdentityRoom);
            struct stat status {};
            if (in.depth >= kNamesDepth || in.folder->statusOf(name, status) != 0 || !S_ISDIR(status.st_mode))
                continue;
            try {
                left.push_back(
                    {std::make_shared<const detail::Folder>(*in.folder, name), path + "/", in.depth + 1});
            } catch (const std::system_error&) {
            }
        }
    }
    return room;
}

// The members a line appended to a journal may add to (Journal::add).
bool isAddable(const std::string& member) {
    return member == kFolders || member == kPlaced || member == kPlacedIdentities;
}

// What a journal's text says: its first line, with the lists of each line
// appended to it added (a journal written whole on one line, with no line
// after it, is that line). A line that does not parse, and one with no end,
// is what a stop cut short while it was added; nothing of its names was
// given, and no line after it was written: the journal says what it said
// before. Discarded when the first line does not parse (cut short while the
// journal was made). Throws NotObeyed for a line in a form the library does
// not write.
json said(const std::string& text) {
    const std::size_t first = text.find('\n');
    json journal = json::parse(text.substr(0, first), nullptr, false);
    if (first == std::string::npos || journal.is_discarded() || !journal.is_object()) return journal;
    for (std::size_t at = first + 1; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        const json line = json::parse(text.substr(at, end - at), nullptr, false);
        if (line.is_discarded() || !line.is_object()) break;
        for (const auto& [member, added] : line.items()) {
            if (!isAddable(member) || !added.is_array())
                refuse(EINVAL, "a line added to it has not the form the library writes");
            json& list = journal[member];
            if (list.is_null()) list = json::array();
            if (!list.is_array()) refuse(EINVAL, "a line added to it has not the form the library writes");
            list.insert(list.end(), added.begin(), added.end());
        }
        at = end + 1;
    }
    return journal;
}

// Whether a journal cut short is removed when it is read: only by a writer
// that holds its folder.
enum class CutShort { Removed, Kept };

std::optional<Read> readJournal(const detail::Folder& folder, const std::string& name,
                                CutShort cutShort = CutShort::Removed) {
    // Without blocking (a FIFO there never hangs a writer), and never
    // through a link.
    const detail::UniqueFd fd(folder.open(name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) {
        const int error = errno;
        if (error == ENOENT) return std::nullopt;
        if (error == ELOOP) refuse(EINVAL, "it is a symbolic link");
        if (error == ENXIO || error == EOPNOTSUPP) refuse(EINVAL, "it is not a regular file");
        detail::throwSystemError(error, "set journal not read: " + folder.pathOf(name));
    }
    const struct stat status = detail::statusOf(fd.get());
    if (!S_ISREG(status.st_mode)) refuse(EINVAL, "it is not a regular file");
    if (status.st_nlink != 1) refuse(EINVAL, "it has another name");
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) refuse(EPERM, "others than its owner may write it");
    // Its document's size bounds it.
    off_t limit = kJournalRoom;
    const std::string documentName = name.substr(5, name.size() - 5 - 8);  // ".tov-" and ".journal"
    struct stat document {};
    if (folder.statusOf(documentName, document) == 0 && S_ISREG(document.st_mode))
        limit += kJournalPerDocumentByte * std::min<off_t>(document.st_size, kJournalRoom * 64);
    // Past the most any document allows, the names are not even counted.
    if (status.st_size > limit &&
        status.st_size <= kJournalRoom + kJournalPerDocumentByte * kJournalRoom * 64)
        limit = std::max(limit, kJournalRoom + roomOfNames(folder, status.st_size));
    if (status.st_size > limit) refuse(EFBIG, "it is larger than a journal of its set may be");
    std::string text;
    for (;;) {
        const std::size_t at = text.size();
        text.resize(at + kReadPiece);
        const std::size_t got = detail::readAll(fd.get(), text.data() + at, kReadPiece);
        text.resize(at + got);
        if (static_cast<off_t>(text.size()) > limit)
            refuse(EFBIG, "it is larger than a journal of its set may be");
        if (got < kReadPiece) break;
    }
    Read read{said(text), status.st_uid};
    if (read.journal.is_discarded()) {
        // One of the library's own, cut short, goes; another user's is not
        // taken for one.
        if (read.owner != detail::effectiveUser()) refuse(EINVAL, "it is not a journal");
        if (cutShort == CutShort::Kept) return std::nullopt;
        if (const int error = folder.remove(name); error != 0 && error != ENOENT)
            detail::throwSystemError(error, "set journal not removed: " + folder.pathOf(name));
        return std::nullopt;
    }
    checkForm(read.journal, name);
    return read;
}

// The file names in a document's frame list.
template <class Visit>
void forEachFrameName(json& document, const Visit& visit) {
    if (!document.is_object()) return;
    const auto frames = document.find("frames");
    if (frames == document.end() || !frames->is_array()) return;
    for (json& entry : *frames) {
        if (!entry.is_object()) continue;
        const auto files = entry.find("files");
        if (files == entry.end() || !files->is_array()) continue;
        for (json& name : *files)
            if (name.is_string()) visit(name);
    }
}

// The folders a replay acts in, each opened once: the journal's, which its
// writer holds, and subfolders of it, opened from it a component at a time
// with no link followed. Another user who swaps one of them for a link
// meanwhile gets nothing changed in the folder the link leads to; a folder
// out of the journal's is none.
class ReplayFolders {
public:
    ReplayFolders(const detail::Folder& held, std::string base)
        : m_held(std::shared_ptr<const detail::Folder>(), &held), m_base(std::move(base)) {}

    // The folder at path (absolute, normal), or null when there is none.
    std::shared_ptr<const detail::Folder> at(std::string path) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (path == m_base) return m_held;
        const std::string relative = fs::path(path).lexically_relative(m_base).string();
        if (!staysIn(relative) || relative == ".") return nullptr;
        auto found = m_opened.find(relative);
        if (found != m_opened.end()) return found->second;
        std::shared_ptr<const detail::Folder> in = m_held;
        for (const fs::path& part : fs::path(relative)) {
            if (part.empty() || part == ".") continue;
            try {
                in = std::make_shared<const detail::Folder>(*in, part.string());
            } catch (const std::system_error& e) {
                if (e.code().value() != ENOENT && e.code().value() != ENOTDIR && e.code().value() != ELOOP)
                    throw;
                in = nullptr;
                break;
            }
        }
        return m_opened.emplace(relative, in).first->second;
    }

    const std::string& base() const { return m_base; }

private:
    std::shared_ptr<const detail::Folder> m_held;
    const std::string m_base;
    std::map<std::string, std::shared_ptr<const detail::Folder>> m_opened;
};

// Whether the replay of a journal of `owner` may change the name in folder:
// its own user's journal may; another user's only a file of that user (or
// none).
bool mayChange(const detail::Folder& folder, const std::string& name, uid_t owner) {
    if (owner == detail::effectiveUser()) return true;
    struct stat status {};
    const int looked = folder.statusOf(name, status);
    return looked == ENOENT || (looked == 0 && status.st_uid == owner);
}

// The live document at documentPath names its own names again: when its
// commit record names waiting files, each frame file takes its own name
// (a second name of the waiting file renamed over it), the folders are
// synced, and the document is rewritten naming own names, the one it was
// recorded as an update. Only a pair from a regular file carrying the mark
// to a name in the same folder is followed. The frame files it names then,
// and the folders they lie in, are added to `named` and `folders`.
void ownNamesAgain(const detail::Folder& held, ReplayFolders& opened, const std::string& documentPath,
                   const std::string& mark, uid_t owner, std::set<std::string>& named,
                   std::set<std::string>& folders) {
    const std::string documentName = fs::path(documentPath).filename().string();
    struct stat there {};
    if (const int looked = held.statusOf(documentName, there); looked != 0) {
        if (looked == ENOENT || looked == ENOTDIR) return;
        detail::throwSystemError(looked, "set document not read: " + documentPath);
    }
    // Another user's journal rewrites none but that user's document.
    const bool mayRewrite =
        owner == detail::effectiveUser() || (S_ISREG(there.st_mode) && there.st_uid == owner);
    const std::optional<fs::path> resolved = JsonSetPaths::resolvedPath(documentPath);
    const std::string path = resolved ? resolved->string() : documentPath;
    // Read as the device reads it (a document nested too deeply refused
    // before it is parsed), its commit record apart; one that is no set
    // names nothing.
    json document;
    try {
        JsonFileDevice::Impl set(StringConversions::utf8_to_wstring(documentPath));
        if (!set.open(IoDevice::Read)) detail::throwErrno("set document not read: " + documentPath);
        document = set.cachedJson();
    } catch (const std::system_error&) {
        throw;
    } catch (const std::exception&) {
        return;
    }
    const std::optional<RecordedDocument> read = recordedDocumentAt(path);
    if (!read) detail::throwSystemError(EIO, "set document not read: " + documentPath);
    const json& record = read->record;
    const json* names = commitRecordMember(record, kNamesMember);
    if (names != nullptr && !names->empty() && mayRewrite) {
        std::vector<Detour> detours;
        std::vector<std::pair<std::string, std::string>> renamed;  // waiting name -> own name
        for (const json& pair : *names) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                continue;
            const std::string waiting = pair[0].get<std::string>();
            const std::string own = pair[1].get<std::string>();
            if (!staysIn(waiting) || !staysIn(own) || !detail::carriesMark(waiting, mark) ||
                fs::path(waiting).parent_path() != fs::path(own).parent_path())
                continue;
            Detour detour;
            detour.path = JsonSetPaths::framePath(documentPath, own);
            detour.target = detour.path;
            detour.fresh = JsonSetPaths::framePath(documentPath, waiting);
            detour.folder = opened.at(detail::folderOf(absolute(detour.path)));
            if (!detour.folder) continue;
            const std::string waitingName = fs::path(waiting).filename().string();
            const std::string ownName = fs::path(own).filename().string();
            // A waiting file already gone has given its name (an earlier
            // replay got that far); a link at a waiting name is never
            // followed.
            struct stat status {};
            const int looked = detour.folder->statusOf(waitingName, status);
            if (looked == 0 && !S_ISREG(status.st_mode)) continue;
            if (!mayChange(*detour.folder, waitingName, owner) || !mayChange(*detour.folder, ownName, owner))
                continue;
            renamed.emplace_back(waiting, own);
            if (looked == 0) detours.push_back(std::move(detour));
        }
        giveTargetsTheirFiles(detours);
        forEachFrameName(document, [&renamed](json& name) {
            for (const auto& [waiting, own] : renamed)
                if (name.get<std::string>() == waiting) {
                    name = own;
                    return;
                }
        });
        json kept = json::object();
        json updates = json::array({read->key});
        if (const json* earlier = commitRecordMember(record, kUpdatesMember))
            for (std::size_t i = 0; i < earlier->size() && updates.size() < kRecordedUpdates; ++i)
                updates.push_back((*earlier)[i]);
        kept[kUpdatesMember] = std::move(updates);
        const std::string own =
            withCommitRecord(document, kept).dump(2, ' ', false, json::error_handler_t::replace);
        // Rewritten in the folder the writer holds, unless the document is a
        // link, which is written where it leads.
        std::optional<detail::FileReplacement> next;
        if (S_ISREG(there.st_mode))
            next.emplace(held, documentName, detail::Replace::Over);
        else
            next.emplace(path, detail::Replace::Over);
        detail::writeAll(next->fd(), own.data(), own.size());
        next->commit();
    }
    forEachFrameName(document, [&](json& name) {
        const std::string frame = absolute(JsonSetPaths::framePath(documentPath, name.get<std::string>()));
        named.insert(frame);
        folders.insert(detail::folderOf(frame));
    });
}

// The files in folder carrying mark go (another user's journal: that
// user's only), and the folder is synced.
void removeMarked(const detail::Folder& folder, const std::string& mark, uid_t owner) {
    std::vector<std::string> names;
    if (const int error = folder.names(names); error != 0)
        detail::throwSystemError(error, "folder not listed: " + folder.path());
    for (const std::string& name : names) {
        if (!detail::carriesMark(name, mark) || !mayChange(folder, name, owner)) continue;
        const int error = folder.remove(name);
        if (error != 0 && error != ENOENT)
            detail::throwSystemError(error, "file not removed: " + folder.pathOf(name));
    }
    folder.sync();
}

// The file at path goes, in its folder as `folders` holds it, while it is
// the file of that identity (a link itself, not followed): one that took the
// name since, or a name of no identity, stays. The folder is added to
// `touched`.
void removeIn(ReplayFolders& folders, std::set<std::string>& touched, const std::string& path,
              const std::optional<FileIdentity>& identity, uid_t owner) {
    const std::string folderPath = detail::folderOf(path);
    touched.insert(folderPath);
    if (!identity) return;
    const std::shared_ptr<const detail::Folder> folder = folders.at(folderPath);
    if (!folder) return;
    const std::string name = fs::path(path).filename().string();
    struct stat status {};
    const int looked = folder->statusOf(name, status);
    if (looked == ENOENT || looked == ENOTDIR) return;
    if (looked != 0) detail::throwSystemError(looked, "file not looked at: " + path);
    if (!S_ISREG(status.st_mode) || identityOf(status) != *identity || !mayChange(*folder, name, owner))
        return;
    const int error = folder->remove(name);
    if (error != 0 && error != ENOENT) detail::throwSystemError(error, "file not removed: " + path);
}

// The replay, in the folder held (whose path is documentPath's folder), of
// the journal of the document at documentPath, on that folder's side.
void replaySide(const detail::Folder& held, const std::string& documentPath, const Read& read) {
    const json& journal = read.journal;
    const std::string base = detail::folderOf(absolute(documentPath));
    const std::string marked = journal[kMark].get<std::string>();
    // What the replay makes carries the same mark: a stop during it leaves
    // nothing the next replay does not find.
    const detail::NameMark named(marked);
    std::set<std::string> folders;
    folders.insert(base);
    for (const std::string& folder : strings(journal, kFolders)) folders.insert(fromRecord(folder, base));
    ReplayFolders opened(held, base);
    std::set<std::string> live;
    ownNamesAgain(held, opened, documentPath, marked, read.owner, live, folders);
    // A stop before the commit: what it put at names nothing had goes.
    for (const Entry& placed : entries(journal, kPlaced)) {
        const std::string path = fromRecord(placed.path, base);
        if (live.count(path) != 0) {
            folders.insert(detail::folderOf(path));
            continue;
        }
        removeIn(opened, folders, path, placed.identity, read.owner);
    }
    // A stop after the commit of a move or delete: what stays of the source goes.
    const auto source = journal.find(kSource);
    if (source != journal.end()) {
        struct stat status {};
        const int looked = held.statusOf(source->get<std::string>(), status);
        if (looked != 0 && looked != ENOENT && looked != ENOTDIR)
            detail::throwSystemError(
                looked, "set document not looked at: " + fromRecord(source->get<std::string>(), base));
        if (looked != 0)
            for (const Entry& frame : entries(journal, kSourceFrames))
                removeIn(opened, folders, fromRecord(frame.path, base), frame.identity, read.owner);
    }
    for (const std::string& folder : folders)
        if (const std::shared_ptr<const detail::Folder> in = opened.at(folder))
            removeMarked(*in, marked, read.owner);
}

// The other side of a move between two folders, from the side whose journal
// names it: acted on under that folder's lock, while the journal there has
// the same mark and names this side's document; that journal then goes.
// The caller holds its own folder, out of the order in which writers take
// two folders: the other is taken only when no other writer holds it (or
// this thread does), never waited for. One held is left to its writer, or
// the folder's next: each side's replay is whole on its own (the source
// goes only once the destination committed, and each side acts only on
// what its own journal records), but for a rename road's files going back,
// which needs both folders.
struct OtherSide {
    std::string path;                      // the other document
    std::optional<detail::Folder> folder;  // its folder, while this replay holds it
    JsonSetLock::FolderLocks lock;
    std::optional<Read> there;  // its journal, when it is the move's
};

// Whether the document `other` names from `from` (a move's other document,
// as its journal there names it) lies in the folder `held`: the folder
// itself, not a copy of it (a folder copied whole with its journal names the
// other folder, whose journal names the folder copied).
bool leadsTo(const detail::Folder& from, const std::string& other, const detail::Folder& held) {
    const std::string folder = (fs::path(from.path()) / other).lexically_normal().parent_path().string();
    try {
        const struct stat there = detail::Folder(folder, detail::FolderLink::Refused).status();
        const struct stat here = held.status();
        return there.st_dev == here.st_dev && there.st_ino == here.st_ino;
    } catch (const std::system_error& e) {
        if (e.code().value() == ENOENT || e.code().value() == ENOTDIR || e.code().value() == ELOOP)
            return false;
        throw;
    }
}

// Whether status is of the file (or folder) a journal recorded as device
// and inode.
bool isRecordedAs(const struct stat& status, const json& device, const json& inode) {
    return status.st_dev == device.get<dev_t>() && status.st_ino == inode.get<ino_t>();
}

// Whether folder is the one a move's rename road recorded as its source's
// (`source`) or its destination's.
bool isRoadSide(const detail::Folder& folder, const json& journal, bool source) {
    const json& side = journal[kRoad][kSides][source ? 0 : 1];
    return isRecordedAs(folder.status(), side[0], side[1]);
}

// Opens and takes the other side of the journal's move, if it has one, no
// other writer holds it, and its journal names this side's folder. Throws
// std::system_error.
void openOtherSide(OtherSide& side, const detail::Folder& held, const std::string& documentPath,
                   const Read& read) {
    const auto other = read.journal.find(kOther);
    if (other == read.journal.end()) return;
    side.path = (fs::path(detail::folderOf(absolute(documentPath))) / other->get<std::string>())
                    .lexically_normal()
                    .string();
    try {
        side.folder.emplace(detail::folderOf(side.path), detail::FolderLink::Refused);
    } catch (const std::system_error& e) {
        if (e.code().value() == ENOENT || e.code().value() == ENOTDIR || e.code().value() == ELOOP) return;
        throw;
    }
    // The move's other side is its journal there, naming a document of this
    // very folder; a folder where it is not is not even taken (as one a
    // copy of this folder names: the folder copied is the other's partner).
    const std::string name = detail::journalNameOf(side.path);
    const auto partner = [&](CutShort cutShort) -> std::optional<Read> {
        std::optional<Read> there;
        try {
            there = readJournal(*side.folder, name, cutShort);
        } catch (const NotObeyed&) {
            return std::nullopt;  // not the move's: nothing is done there
        }
        if (!there || there->owner != read.owner || there->journal[kMark] != read.journal[kMark] ||
            isLive(there->journal) ||
            fs::path(there->journal.value(kOther, std::string())).filename() !=
                fs::path(documentPath).filename() ||
            !leadsTo(*side.folder, there->journal[kOther].get<std::string>(), held))
            return std::nullopt;
        return there;
    };
    // A move's rename road acts in its other folder even where the journal
    // there is gone (its own end removes that one first), but only in the
    // folder it recorded.
    const bool road = read.journal.contains(kRoad);
    if (road ? !isRoadSide(*side.folder, read.journal, !read.journal.contains(kSource))
             : !partner(CutShort::Kept)) {
        side.folder.reset();
        return;
    }
    switch (side.lock.tryLockOpened(*side.folder)) {
        case JsonSetLock::FolderLocks::Tried::Taken:
            break;
        case JsonSetLock::FolderLocks::Tried::Held:
            side.folder.reset();
            return;
        case JsonSetLock::FolderLocks::Tried::Refused:
            detail::throwErrno("set folder not held: " + detail::folderOf(side.path));
    }
    // Looked at again under its lock.
    std::optional<Read> there = partner(CutShort::Removed);
    if (!there) return;
    side.there = std::move(there);
}

// Whether the file at name in folder is the one recorded (device, inode).
bool isRecorded(const detail::Folder& folder, const std::string& name, const json& device, const json& inode,
                const std::string& path) {
    struct stat status {};
    const int looked = folder.statusOf(name, status);
    if (looked == ENOENT || looked == ENOTDIR) return false;
    if (looked != 0) detail::throwSystemError(looked, "set file not looked at: " + path);
    return S_ISREG(status.st_mode) && isRecordedAs(status, device, inode);
}

// A move on the rename road that stopped before its commit (the
// destination's document is not the moved one): each file renamed goes back,
// last first, where it still is the file renamed and its own name is free,
// then the source document set aside takes its name again. The source's
// folder and the destination's are held (either may be the journal's):
// a replay that does not hold both, or may not rename a file back (another
// user's journal, for a file not that user's), changes nothing and throws,
// the journal left for the move's next writer. Each step can be made again.
void returnRoad(const detail::Folder& held, const std::string& documentPath, const Read& read,
                const OtherSide& other) {
    const json& journal = read.journal;
    const json& road = journal[kRoad];
    const std::string here = detail::folderOf(absolute(documentPath));
    const auto source = journal.find(kSource);
    // The source's side and the destination's: this one, or the other.
    const bool sourceHere = source != journal.end();
    const bool destinationHere = !sourceHere || other.path.empty();
    const std::string sourcePath = sourceHere ? fromRecord(source->get<std::string>(), here) : other.path;
    const std::string destinationPath = destinationHere ? documentPath : other.path;
    const detail::Folder* sourceFolder = sourceHere ? &held : other.folder ? &*other.folder : nullptr;
    const detail::Folder* destinationFolder = destinationHere ? &held
                                              : other.folder  ? &*other.folder
                                                              : nullptr;
    const auto notHeld = [&other] {
        detail::throwSystemError(EBUSY,
                                 "set folder of a move not held (another writer has it, or it is gone): " +
                                     detail::folderOf(other.path) + "; the move's next writer finishes it");
    };
    if (!destinationFolder) notHeld();
    const std::string destinationName = fs::path(destinationPath).filename().string();
    if (isRecorded(*destinationFolder, destinationName, road[kDocument][0], road[kDocument][1],
                   destinationPath))
        return;  // committed
    if (!sourceFolder) notHeld();
    const std::string sourceBase = detail::folderOf(absolute(sourcePath));
    const std::string destinationBase = detail::folderOf(absolute(destinationPath));
    ReplayFolders sources(*sourceFolder, sourceBase);
    ReplayFolders destinations(*destinationFolder, destinationBase);
    const auto mayRename = [&read](const detail::Folder& folder, const std::string& name,
                                   const std::string& path) {
        if (!mayChange(folder, name, read.owner))
            detail::throwSystemError(EPERM,
                                     "moved file not renamed back: " + path +
                                         " is not the mover's; the mover's next writer finishes the move");
    };
    // What goes back, each looked at before any is renamed.
    struct Back {
        std::shared_ptr<const detail::Folder> from, to;
        std::string fromName, toName;
    };
    std::vector<Back> back;
    const json& renamed = road[kRenamed];
    for (std::size_t i = renamed.size(); i-- > 0;) {
        const json& pair = renamed[i];
        const std::string from = fromRecord(pair[0].get<std::string>(), sourceBase);
        const std::string to = fromRecord(pair[1].get<std::string>(), destinationBase);
        Back file{sources.at(detail::folderOf(from)), destinations.at(detail::folderOf(to)),
                  fs::path(from).filename().string(), fs::path(to).filename().string()};
        if (!file.from || !file.to || !isRecorded(*file.to, file.toName, pair[2], pair[3], to)) continue;
        mayRename(*file.to, file.toName, to);
        back.push_back(std::move(file));
    }
    const std::string aside = road[kAside].get<std::string>();
    struct stat status {};
    const int looked = sourceFolder->statusOf(aside, status);
    if (looked != 0 && looked != ENOENT)
        detail::throwSystemError(looked, "set document not looked at: " + sourceFolder->pathOf(aside));
    if (looked == 0) mayRename(*sourceFolder, aside, sourceFolder->pathOf(aside));
    std::vector<std::shared_ptr<const detail::Folder>> touched;
    for (const Back& file : back) {
        // A file that took its name meanwhile keeps it; the moved one stays.
        const int error = file.to->renameNoReplace(file.toName, *file.from, file.fromName);
        if (error == EEXIST) continue;
        if (error != 0)
            detail::throwSystemError(error, "moved file not renamed back: " + file.to->pathOf(file.toName));
        touched.insert(touched.end(), {file.from, file.to});
    }
    for (std::size_t i = 0; i < touched.size(); ++i)
        if (std::find(touched.begin(), touched.begin() + i, touched[i]) == touched.begin() + i)
            touched[i]->sync();
    if (looked != 0) return;
    const int error =
        sourceFolder->renameNoReplace(aside, *sourceFolder, fs::path(sourcePath).filename().string());
    if (error != 0)
        detail::throwSystemError(error, "set document not put back: " + sourcePath + " (it waits at " +
                                            sourceFolder->pathOf(aside) + ")");
    sourceFolder->sync();
}

// The replay of a journal of the document at documentPath: a rename road's
// files back first, then its side, and a move's other side.
void replay(const detail::Folder& held, const std::string& documentPath, const Read& read) {
    // A rename road goes between the folders it was recorded in, not a copy
    // of either (a folder copied whole with its journal): it is not obeyed.
    if (read.journal.contains(kRoad) && !isRoadSide(held, read.journal, read.journal.contains(kSource)))
        refuse(EINVAL, "its move's folder is not the one it was written in (a folder copied with it?)");
    OtherSide other;
    openOtherSide(other, held, documentPath, read);
    if (read.journal.contains(kRoad)) returnRoad(held, documentPath, read, other);
    replaySide(held, documentPath, read);
    if (!other.there) return;
    replaySide(*other.folder, other.path, *other.there);
    const std::string name = detail::journalNameOf(other.path);
    if (const int error = other.folder->remove(name); error != 0 && error != ENOENT)
        detail::throwSystemError(error, "set journal not removed: " + other.folder->pathOf(name));
}

}  // namespace

FileIdentity identityOf(const struct stat& status) {
    return {static_cast<unsigned long long>(status.st_dev), static_cast<unsigned long long>(status.st_ino),
            static_cast<unsigned long long>(status.st_size),
            static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec};
}

namespace {

// The file a journal is (device and inode).
std::pair<unsigned long long, unsigned long long> fileOf(const struct stat& status) {
    return {status.st_dev, status.st_ino};
}

}  // namespace

// What a journal says, and for each list in it the paths it holds (made
// when the first path is added), so that adding a path costs no pass over
// the journal.
struct Journal::Said {
    json journal;
    std::map<std::string, std::set<std::string>> kept;

    std::set<std::string>& keptIn(const char* member) {
        const auto found = kept.find(member);
        if (found != kept.end()) return found->second;
        std::set<std::string>& made = kept[member];
        if (const auto list = journal.find(member); list != journal.end())
            for (const json& path : *list) made.insert(path.get<std::string>());
        return made;
    }
};

Journal::Journal(const detail::Folder& folder, const std::string& documentPath, const JournalPlan& plan,
                 Written when)
    : m_documentPath(documentPath),
      m_name(detail::journalNameOf(documentPath)),
      m_said(std::make_unique<Said>()) {
    begin(folder, plan);
    if (when == Written::Now) record();
}

void Journal::begin(const detail::Folder& folder, const JournalPlan& plan) {
    const std::string& documentPath = m_documentPath;
    std::string mark = plan.mark.empty() ? detail::newNameMark() : plan.mark;
    json journal = json::object();
    journal[kMark] = mark;
    journal[kProcess] = static_cast<long long>(detail::processId());
    const std::string base = detail::folderOf(absolute(documentPath));
    journal[kDocument] = fs::path(documentPath).filename().string();
    // Each path once, with its identity where the member keeps one.
    const auto paths = [&](const char* member, const std::vector<std::string>& given) {
        std::set<std::string> seen;
        json& kept = journal[member] = json::array();
        json* identities = identitiesOf(member) ? &(journal[identitiesOf(member)] = json::array()) : nullptr;
        for (const std::string& path : given) {
            std::optional<std::string> made = recorded(path, base);
            if (!made || !seen.insert(*made).second) continue;
            kept.push_back(std::move(*made));
            if (!identities) continue;
            const auto identity = plan.identities.find(path);
            identities->push_back(identity == plan.identities.end() ? json()
                                                                    : identityRecord(identity->second));
        }
    };
    paths(kFolders, plan.folders);
    paths(kPlaced, plan.placed);
    if (!plan.source.empty()) {
        journal[kSource] = fs::path(plan.source).filename().string();
        paths(kSourceFrames, plan.sourceFrames);
    }
    // The other document of a move, from this one's folder (which a folder
    // holding both, moved or copied whole, keeps true).
    if (!plan.other.empty())
        journal[kOther] = fs::path(absolute(plan.other)).lexically_relative(base).string();
    m_said->journal = std::move(journal);
    // finishInterrupted left only a journal of an operation still under way
    // in this process: the outer operation's, whose lock this one shares.
    struct stat status {};
    if (const int looked = folder.statusOf(m_name, status); looked != ENOENT) {
        if (looked == 0) return;
        detail::throwSystemError(looked, "set journal not looked for beside " + documentPath);
    }
    listLive(mark);
    m_mark = std::move(mark);
    m_folder = &folder;
}

void Journal::record() {
    const std::lock_guard<std::mutex> guard(m_recording);
    if (m_written || !m_folder) return;
    // One that fails leaves no journal, and may be tried again.
    write();
    m_written = true;
}

void Journal::write() {
    const detail::Folder& folder = *m_folder;
    const std::string text = m_said->journal.dump(-1, ' ', false, json::error_handler_t::replace) + '\n';
    // Readable by its owner only: it names the set's files and where they go.
    detail::UniqueFd fd(folder.open(m_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (!fd) detail::throwErrno("set journal not made beside " + m_documentPath);
    try {
        detail::writeAll(fd.get(), text.data(), text.size());
        detail::syncFile(fd.get(), detail::Sync::Data);
        m_file = fileOf(detail::statusOf(fd.get()));
        if (const int error = fd.closeChecked(); error != 0)
            detail::throwSystemError(error, "set journal not written beside " + m_documentPath);
        folder.sync();
    } catch (...) {
        (void)folder.remove(m_name);
        throw;
    }
    m_size = static_cast<long long>(text.size());
}

void Journal::recordFolder(const std::string& folder) {
    add(kFolders, {folder}, {});
}

void Journal::recordPlaced(const std::vector<std::string>& paths,
                           const std::map<std::string, FileIdentity>& identities) {
    add(kPlaced, paths, identities);
}

void Journal::add(const char* member, const std::vector<std::string>& paths,
                  const std::map<std::string, FileIdentity>& identities) {
    const std::lock_guard<std::mutex> guard(m_recording);
    if (!m_folder) return;
    const std::string base = detail::folderOf(absolute(m_documentPath));
    std::set<std::string>& kept = m_said->keptIn(member);
    const char* kin = identitiesOf(member);
    json line = json::object();
    json& list = line[member] = json::array();
    json* kinList = kin ? &(line[kin] = json::array()) : nullptr;
    std::vector<std::set<std::string>::iterator> taken;
    for (const std::string& path : paths) {
        const std::optional<std::string> made = recorded(path, base);
        if (!made || *made == ".") continue;
        const auto [at, added] = kept.insert(*made);
        if (!added) continue;
        taken.push_back(at);
        list.push_back(*made);
        if (kinList) {
            const auto identity = identities.find(path);
            kinList->push_back(identity == identities.end() ? json() : identityRecord(identity->second));
        }
    }
    if (list.empty()) return;
    try {
        if (m_written) append(line.dump(-1, ' ', false, json::error_handler_t::replace) + '\n');
    } catch (...) {
        for (const auto& at : taken) kept.erase(at);
        throw;
    }
    // What the journal says from now on (and, not written yet, what it will
    // say when it is).
    for (const auto& [name, added] : line.items()) {
        json& said = m_said->journal[name];
        if (said.is_null()) said = json::array();
        said.insert(said.end(), added.begin(), added.end());
    }
}

void Journal::append(const std::string& line) {
    if (m_broken) detail::throwSystemError(EIO, "set journal not kept beside " + m_documentPath);
    // Opened for each line (a writer keeps no descriptor meanwhile): the
    // file it wrote, which it holds the folder for.
    detail::UniqueFd fd(m_folder->open(m_name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) detail::throwErrno("set journal not opened beside " + m_documentPath);
    if (fileOf(detail::statusOf(fd.get())) != m_file)
        detail::throwSystemError(EIO, "set journal beside " + m_documentPath + " is not the one written");
    try {
        detail::pwriteAll(fd.get(), m_size, line.data(), line.size());
        detail::syncFile(fd.get(), detail::Sync::Data);
        if (const int error = fd.closeChecked(); error != 0)
            detail::throwSystemError(error, "set journal not written beside " + m_documentPath);
    } catch (...) {
        // A line cut short says nothing, but one after it would not be read:
        // it goes, or nothing more is added.
        try {
            detail::truncateFile(fd.get(), m_size);
            detail::syncFile(fd.get(), detail::Sync::Data);
        } catch (const std::system_error&) {
            m_broken = true;
        }
        throw;
    }
    m_size += static_cast<long long>(line.size());
}

void Journal::recordRoad(const RenameRoad& road) {
    const std::lock_guard<std::mutex> guard(m_recording);
    // Its replay is what brings a stopped move's files back.
    if (!m_folder) detail::throwSystemError(EBUSY, "set journal not kept beside " + m_documentPath);
    const std::string sourceBase = detail::folderOf(absolute(road.source));
    const std::string destinationBase = detail::folderOf(absolute(road.destination));
    json renamed = json::array();
    for (const RenameRoad::Renamed& file : road.renamed) {
        const std::optional<std::string> from = recorded(file.from, sourceBase);
        const std::optional<std::string> to = recorded(file.to, destinationBase);
        if (!from || !to) detail::throwSystemError(EXDEV, "set frame out of its set's folder: " + file.from);
        renamed.push_back(json::array({*from, *to, file.file.device, file.file.inode}));
    }
    json made = json::object();
    made[kAside] = road.aside;
    made[kDocument] = json::array({road.document.device, road.document.inode});
    made[kSides] = json::array({json::array({road.sourceFolder.device, road.sourceFolder.inode}),
                                json::array({road.destinationFolder.device, road.destinationFolder.inode})});
    made[kRenamed] = std::move(renamed);
    json journal = m_said->journal;
    journal[kRoad] = std::move(made);
    for (const char* member : {kPlaced, kPlacedIdentities, kSourceFrames, kSourceFrameIdentities})
        journal.erase(member);
    rewrite(std::move(journal));
}

void Journal::rewrite(json journal) {
    // Not written yet: what it will say when it is.
    if (!m_written) {
        m_said->journal = std::move(journal);
        m_said->kept.clear();
        return;
    }
    if (m_broken) detail::throwSystemError(EIO, "set journal not kept beside " + m_documentPath);
    const std::string text = journal.dump(-1, ' ', false, json::error_handler_t::replace) + '\n';
    // Its hidden file carries the mark: a stop meanwhile leaves nothing the
    // replay does not find.
    const detail::NameMark named(m_mark);
    detail::FileReplacement next(*m_folder, m_name, detail::Replace::Over);
    detail::writeAll(next.fd(), text.data(), text.size());
    m_file = fileOf(detail::statusOf(next.fd()));
    next.commit();
    m_size = static_cast<long long>(text.size());
    m_said->journal = std::move(journal);
    m_said->kept.clear();
}

Journal::~Journal() {
    (void)finish();
}

void Journal::replayNow() {
    if (!m_folder) return;
    try {
        replaySide(*m_folder, m_documentPath, Read{m_said->journal, detail::effectiveUser()});
    } catch (...) {
        // The journal stays: the next writer finishes it.
        forget();
        throw;
    }
    if (const int error = finish(); error != 0)
        detail::throwSystemError(error, "set journal not removed beside " + m_documentPath);
}

int Journal::finish() noexcept {
    if (!m_folder) return 0;
    const int error = m_written ? m_folder->remove(m_name) : 0;
    forget();
    return error == ENOENT ? 0 : error;
}

void Journal::forget() noexcept {
    if (!m_folder) return;
    unlistLive(m_mark);
    m_folder = nullptr;
}

namespace {

// Finishes the journal at name in folder (where documentPath lies): whether
// it was one left by a writer that stopped. Throws NotObeyed, or
// std::system_error.
bool finishOne(const detail::Folder& folder, const std::string& documentPath, const std::string& name) {
    const std::optional<Read> read = readJournal(folder, name);
    if (!read) return true;  // cut short, and gone
    if (isLive(read->journal)) return false;
    const std::string document =
        JsonSetPaths::framePath(documentPath, read->journal[kDocument].get<std::string>());
    replay(folder, document, *read);
    if (const int error = folder.remove(name); error != 0 && error != ENOENT)
        detail::throwSystemError(error, "set journal not removed beside " + document);
    return true;
}

}  // namespace

bool finishInterrupted(const detail::Folder& folder, const std::string& documentPath) {
    const std::string own = detail::journalNameOf(documentPath);
    std::vector<std::string> names;
    if (const int error = folder.names(names); error != 0)
        detail::throwSystemError(error, "folder not listed: " + folder.path());
    std::sort(names.begin(), names.end());
    bool finished = false;
    for (const std::string& name : names) {
        if (!detail::isJournalName(name)) continue;
        // The document's own journal is finished, or refuses its writer;
        // another set's is finished as far as it can be (one this process
        // may not read, another user's, is that user's writer's to finish).
        try {
            finished = finishOne(folder, documentPath, name) || finished;
        } catch (const NotObeyed& refused) {
            if (name != own) continue;
            detail::throwSystemError(refused.error,
                                     "set journal " + folder.pathOf(name) + " not obeyed: " + refused.why +
                                         "; it is not one the library wrote (remove it to go on)");
        } catch (const std::system_error&) {
            if (name == own) throw;
        }
    }
    return finished;
}

}  // namespace Tov::JsonSet
