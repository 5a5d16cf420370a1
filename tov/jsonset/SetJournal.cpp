#include "tov/jsonset/detail/SetJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "tov/core/StringConversions.h"
#include "tov/core/detail/RegularFile.h"
#include "tov/jsonset/detail/JsonFileDeviceImpl.h"
#include "tov/jsonset/detail/JsonSetFrames.h"
#include "tov/jsonset/detail/SetCommit.h"
#include "tov/jsonset/detail/SetPaths.h"

namespace Tov::JsonSet {
namespace {

using json = nlohmann::json;

constexpr const char* kMark = "mark";
constexpr const char* kProcess = "process";
constexpr const char* kDocument = "document";
constexpr const char* kFolders = "folders";
constexpr const char* kPlaced = "placed";
constexpr const char* kSource = "source";
constexpr const char* kSourceFrames = "sourceFrames";

// The marks of this process's operations under way: a journal of one of
// them belongs to a writer that nests inside it, not to one that stopped.
struct LiveMarks {
    std::mutex mutex;
    std::set<std::string> marks;
};

LiveMarks& liveMarks() {
    // Never destroyed: a journal may finish while statics are torn down.
    static LiveMarks* live = new LiveMarks;
    return *live;
}

bool isLive(const json& journal) {
    const auto process = journal.find(kProcess);
    const auto mark = journal.find(kMark);
    if (process == journal.end() || !process->is_number_integer() || mark == journal.end() ||
        !mark->is_string() || process->get<long long>() != static_cast<long long>(detail::processId()))
        return false;
    LiveMarks& live = liveMarks();
    const std::lock_guard<std::mutex> guard(live.mutex);
    return live.marks.count(mark->get<std::string>()) != 0;
}

std::string absolute(const std::string& path) {
    std::optional<std::string> made = detail::absolutePath(path);
    return made ? std::filesystem::path(*made).lexically_normal().string()
                : std::filesystem::path(path).lexically_normal().string();
}

// A path as the journal keeps it: relative to the document's folder, so
// that a folder moved (or copied) whole with its journal keeps it true.
std::string recorded(const std::string& path, const std::string& base) {
    const std::filesystem::path relative = std::filesystem::path(absolute(path)).lexically_relative(base);
    return relative.empty() ? absolute(path) : relative.string();
}

// A path the journal keeps, as a path again.
std::string fromRecord(const std::string& path, const std::string& base) {
    const std::filesystem::path kept(path);
    return kept.is_absolute() ? path : (std::filesystem::path(base) / kept).lexically_normal().string();
}

std::vector<std::string> strings(const json& journal, const char* member) {
    std::vector<std::string> found;
    const auto list = journal.find(member);
    if (list == journal.end() || !list->is_array()) return found;
    for (const json& item : *list)
        if (item.is_string()) found.push_back(item.get<std::string>());
    return found;
}

// The bytes of the open file, no further than its size.
std::string contentOf(int fd) {
    const struct stat status = detail::statusOf(fd);
    std::string text(static_cast<std::size_t>(std::max<off_t>(status.st_size, 0)), '\0');
    text.resize(detail::readAll(fd, text.data(), text.size()));
    return text;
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

// The live document at documentPath names its own names again: when its
// commit record names waiting files, each frame file takes its own name
// (a second name of the waiting file renamed over it), the folders are
// synced, and the document is rewritten naming own names, the one it was
// recorded as an update. The frame files it names then, and the folders
// they lie in, are added to `named` and `folders`.
void ownNamesAgain(const detail::Folder& held, const std::string& documentPath, std::set<std::string>& named,
                   std::set<std::string>& folders) {
    const std::optional<std::filesystem::path> resolved = JsonSetPaths::resolvedPath(documentPath);
    const std::string path = resolved ? resolved->string() : documentPath;
    struct stat status {};
    if (const int looked = detail::statusOf(path, status, true); looked != 0) {
        if (looked == ENOENT || looked == ENOTDIR) return;
        detail::throwSystemError(looked, "set document not read: " + documentPath);
    }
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
    if (const json* names = commitRecordMember(record, kNamesMember); names != nullptr && !names->empty()) {
        std::vector<Detour> detours;
        std::vector<std::pair<std::string, std::string>> renamed;  // waiting name -> own name
        for (const json& pair : *names) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                continue;
            const std::string waiting = pair[0].get<std::string>();
            const std::string own = pair[1].get<std::string>();
            if (!JsonSetPaths::isSafe(waiting) || !JsonSetPaths::isSafe(own)) continue;
            renamed.emplace_back(waiting, own);
            Detour detour;
            detour.path = JsonSetPaths::framePath(documentPath, own);
            const std::optional<std::filesystem::path> target = JsonSetPaths::resolvedPath(detour.path);
            detour.target = target ? target->string() : detour.path;
            detour.fresh = JsonSetPaths::framePath(documentPath, waiting);
            // A waiting file already gone has given its name (an earlier
            // replay got that far).
            struct stat status {};
            if (detail::statusOf(detour.fresh, status, false) == 0) detours.push_back(std::move(detour));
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
        const std::string name = std::filesystem::path(documentPath).filename().string();
        struct stat there {};
        std::optional<detail::FileReplacement> next;
        if (held.statusOf(name, there) == 0 && S_ISREG(there.st_mode))
            next.emplace(held, name, detail::Replace::Over);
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

// The files in folder carrying mark go, and the folder is synced.
void removeMarked(const detail::Folder& folder, const std::string& mark) {
    std::vector<std::string> names;
    if (const int error = folder.names(names); error != 0)
        detail::throwSystemError(error, "folder not listed: " + folder.path());
    for (const std::string& name : names) {
        if (!detail::carriesMark(name, mark)) continue;
        const int error = folder.remove(name);
        if (error != 0 && error != ENOENT)
            detail::throwSystemError(error, "file not removed: " + folder.pathOf(name));
    }
    folder.sync();
}

// The folders a replay removes names in, each opened once: the document's,
// the one its writer holds, and the others from it (a subfolder of it with
// no link at the subfolder's name followed; another folder, such as a moved
// set's source, with no link at its last component followed). Another user
// who swaps one of them for a link meanwhile gets nothing removed in the
// folder the link leads to.
class ReplayFolders {
public:
    ReplayFolders(const detail::Folder& held, std::string base) : m_held(held), m_base(std::move(base)) {}

    // The folder at path (absolute, normal), or null when there is none.
    const detail::Folder* at(std::string path) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (path == m_base) return &m_held;
        auto found = m_opened.find(path);
        if (found == m_opened.end()) found = m_opened.emplace(path, open(path)).first;
        return found->second.get();
    }

private:
    std::unique_ptr<detail::Folder> open(const std::string& path) const {
        const std::filesystem::path relative = std::filesystem::path(path).lexically_relative(m_base);
        const bool inside = !relative.empty() && *relative.begin() != "..";
        try {
            return inside ? std::make_unique<detail::Folder>(m_held, relative.string())
                          : std::make_unique<detail::Folder>(path, detail::FolderLink::Refused);
        } catch (const std::system_error& e) {
            if (e.code().value() == ENOENT || e.code().value() == ENOTDIR) return nullptr;
            throw;
        }
    }

    const detail::Folder& m_held;
    const std::string m_base;
    std::map<std::string, std::unique_ptr<detail::Folder>> m_opened;
};

// The file at path goes, in its folder as `folders` holds it; the folder is
// added to `touched`.
void removeIn(ReplayFolders& folders, std::set<std::string>& touched, const std::string& path) {
    const std::string folderPath = detail::folderOf(path);
    touched.insert(folderPath);
    const detail::Folder* folder = folders.at(folderPath);
    if (folder == nullptr) return;
    const int error = folder->remove(std::filesystem::path(path).filename().string());
    if (error != 0 && error != ENOENT) detail::throwSystemError(error, "file not removed: " + path);
}

// The replay of the journal (SetJournal.h) of the document at documentPath.
void replay(const detail::Folder& held, const std::string& journalBeside, const json& journal) {
    // Two documents of a folder whose journal names are one (names too long
    // to be kept whole) share its lock: the journal says whose it is.
    const auto document = journal.find(kDocument);
    const std::string documentPath =
        document != journal.end() && document->is_string() && !document->get<std::string>().empty()
            ? JsonSetPaths::framePath(journalBeside,
                                      std::filesystem::path(document->get<std::string>()).filename().string())
            : journalBeside;
    const std::string base = detail::folderOf(absolute(documentPath));
    const auto mark = journal.find(kMark);
    if (mark == journal.end() || !mark->is_string() || mark->get<std::string>().empty()) return;
    const std::string marked = mark->get<std::string>();
    // What the replay makes carries the same mark: a stop during it leaves
    // nothing the next replay does not find.
    const detail::NameMark named(marked);
    std::set<std::string> folders;
    folders.insert(base);
    for (const std::string& folder : strings(journal, kFolders)) folders.insert(fromRecord(folder, base));
    std::set<std::string> live;
    ownNamesAgain(held, documentPath, live, folders);
    ReplayFolders opened(held, base);
    // A stop before the commit: what it put at names nothing had goes.
    for (const std::string& placed : strings(journal, kPlaced)) {
        const std::string path = fromRecord(placed, base);
        if (live.count(path) != 0) {
            folders.insert(detail::folderOf(path));
            continue;
        }
        removeIn(opened, folders, path);
    }
    // A stop after the commit of a move or delete: what stays of the source goes.
    const auto source = journal.find(kSource);
    if (source != journal.end() && source->is_string() && !source->get<std::string>().empty()) {
        const std::string sourcePath = fromRecord(source->get<std::string>(), base);
        struct stat status {};
        const int looked = detail::statusOf(sourcePath, status, false);
        if (looked != 0 && looked != ENOENT && looked != ENOTDIR)
            detail::throwSystemError(looked, "set document not looked at: " + sourcePath);
        if (looked != 0)
            for (const std::string& frame : strings(journal, kSourceFrames))
                removeIn(opened, folders, fromRecord(frame, base));
    }
    for (const std::string& folder : folders)
        if (const detail::Folder* in = opened.at(folder)) removeMarked(*in, marked);
}

}  // namespace

Journal::Journal(const detail::Folder& folder, const std::string& documentPath, const JournalPlan& plan,
                 Written when)
    : m_documentPath(documentPath), m_name(detail::journalNameOf(documentPath)) {
    begin(folder, plan);
    if (when == Written::Now) record();
}

void Journal::begin(const detail::Folder& folder, const JournalPlan& plan) {
    const std::string& documentPath = m_documentPath;
    std::string mark = detail::newNameMark();
    json journal = json::object();
    journal[kMark] = mark;
    journal[kProcess] = static_cast<long long>(detail::processId());
    const std::string base = detail::folderOf(absolute(documentPath));
    journal[kDocument] = std::filesystem::path(documentPath).filename().string();
    json folders = json::array();
    for (const std::string& folder : plan.folders) folders.push_back(recorded(folder, base));
    journal[kFolders] = std::move(folders);
    json placed = json::array();
    for (const std::string& path : plan.placed) placed.push_back(recorded(path, base));
    journal[kPlaced] = std::move(placed);
    if (!plan.source.empty()) {
        journal[kSource] = recorded(plan.source, base);
        json frames = json::array();
        for (const std::string& path : plan.sourceFrames) frames.push_back(recorded(path, base));
        journal[kSourceFrames] = std::move(frames);
    }
    m_text = journal.dump(-1, ' ', false, json::error_handler_t::replace);
    // finishInterrupted left only a journal of an operation still under way
    // in this process: the outer operation's, whose lock this one shares.
    struct stat status {};
    if (const int looked = folder.statusOf(m_name, status); looked != ENOENT) {
        if (looked == 0) return;
        detail::throwSystemError(looked, "set journal not looked for beside " + documentPath);
    }
    {
        LiveMarks& live = liveMarks();
        const std::lock_guard<std::mutex> guard(live.mutex);
        live.marks.insert(mark);
    }
    m_mark = std::move(mark);
    m_folder = &folder;
}

void Journal::record() {
    const std::lock_guard<std::mutex> guard(m_writing);
    if (m_written || !m_folder) return;
    // One that fails leaves no journal, and may be tried again.
    write();
    m_written = true;
}

void Journal::write() {
    const detail::Folder& folder = *m_folder;
    detail::UniqueFd fd(folder.open(m_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
    if (!fd) detail::throwErrno("set journal not made beside " + m_documentPath);
    try {
        detail::writeAll(fd.get(), m_text.data(), m_text.size());
        detail::syncFile(fd.get(), detail::Sync::Data);
        if (const int error = fd.closeChecked(); error != 0)
            detail::throwSystemError(error, "set journal not written beside " + m_documentPath);
        folder.sync();
    } catch (...) {
        (void)folder.remove(m_name);
        throw;
    }
}

Journal::~Journal() {
    (void)finish();
}

void Journal::replayNow() {
    if (!m_folder) return;
    try {
        replay(*m_folder, m_documentPath, json::parse(m_text));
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
    LiveMarks& live = liveMarks();
    live.mutex.lock();
    live.marks.erase(m_mark);
    live.mutex.unlock();
    m_folder = nullptr;
}

bool finishInterrupted(const detail::Folder& folder, const std::string& documentPath) {
    const std::string name = detail::journalNameOf(documentPath);
    const detail::UniqueFd fd(folder.open(name, O_RDONLY | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT) return false;
        detail::throwErrno("set journal not read beside " + documentPath);
    }
    const json journal = json::parse(contentOf(fd.get()), nullptr, false);
    // A journal cut short was not synced whole: its operation made nothing.
    if (!journal.is_discarded() && journal.is_object()) {
        if (isLive(journal)) return false;
        replay(folder, documentPath, journal);
    }
    if (const int error = folder.remove(name); error != 0 && error != ENOENT)
        detail::throwSystemError(error, "set journal not removed beside " + documentPath);
    return true;
}

}  // namespace Tov::JsonSet
