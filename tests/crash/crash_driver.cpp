// The crash-state net: every write path of the library run once with the
// crash recorder preloaded (tests/fault/shim/crashrecorder.c), which writes down
// each call that changes a file or a folder; from the folder as it was
// before the operation, every state that a crash after any recorded call
// could leave on disk is built, under three models of the disk, and each
// file the operation names is read back through the library:
//
//   kill     every call that returned is on disk (a killed process);
//   ordered  names and sizes reach the disk in the order of the calls, a
//            file's data only as far as its last sync (bytes written since
//            read as they were synced, zeros past that), except that a rename
//            over an existing file first puts the renamed file's data out;
//   strict   data not followed by a sync of its file may be lost in any part
//            (each 512-byte sector the old or the new bytes, the size the
//            old or the new one); a create, rename, link or unlink not
//            followed by a sync of its folder (of both, for a rename between
//            two) may have happened or not, whatever the others did.
//
// A file the caller named must read as its old or its new content in every
// state (a new name whole, absent, or refused; the name a file moves from,
// and a deleted one, whole or gone), never as a set whose document opens
// over frames that fail; and once the operation has answered success, the
// state of the ordered disk and the state of the strict disk that lost
// everything not synced must both read as the new content. Where a model
// gives more states than the budget, they are sampled with a fixed seed.
//
//   crash_driver run GROUP...     every operation whose name starts with a
//                                 GROUP (exit 1 when a state fails)
//   crash_driver list             the operations and what is checked of them
//
// A state is written as files of the disk, one file for the names of one
// inode; the identities a set writer's journal recorded of the run's files
// (the recorder logs the device and inode of each file made, the driver looks
// at those there before) are made those of the files written for the state,
// so that the next writer's replay finds the files it recorded and only
// those.
//
// From every state of a set's write road, the driver then goes on as a user
// would, with one writer road on the set (an update, a write over it, a copy,
// a move, a delete, in turn from state to state), and judges the folders
// after it: names as a clean run leaves them (no hidden, fresh or journal
// name left, no frame file no document names, every document naming files
// that are there and reading whole), and a user's look-alike file (a frame
// name with ".tov-99-3" in it) planted before the operation kept. Before that
// writer a planter goes, a form in turn (kPlantNames): journals of another
// document of the folder naming files of another folder by absolute and by
// climbing paths, one of a one-digit mark beside files that look marked by
// it, a planted set whose commit record pairs an absolute name and links, a
// FIFO and an oversized sparse file at a journal's name, as root another
// user's journal naming root's files in a sticky and in a group's folder, or
// a set folder copied whole with its journal beside it (a move's other folder is then the
// copy's too), where a writer goes first and changes nothing out of the copy. Every file named
// keeps its bytes, the planted journals that are not obeyed stay, and the
// writers answer as before (those beside a FIFO in a child, under the hang
// deadline). From every
// state of a Qx5 file's update the user updates the file once more (a frame
// rewritten through the library; from a killed process's states also a
// writer that changes nothing), and the folder is judged the same way: the
// file reads as its old or its new content with that update made, no name
// but those there before the operation (no copy a killed compaction left),
// and the user's files of hidden names' forms planted beside it kept.
//
// With TOV_CRASH_CALLS set, a run also prints every recorded call.

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FaultOperations.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "tov/core/IoFileDevice.h"
#include "tov/core/detail/ByteDevice.h"
#include "tov/core/detail/Os.h"
#include "tov/facade/IoImageFile.h"
#include "tov/jsonset/detail/SetLock.h"

namespace {

namespace fs = std::filesystem;
using FaultNet::Answer;

// NOT YET SAFE: the write paths that still leave a state that is neither old
// nor new, or a result that a power cut can undo. Their states are built and
// judged and what fails is printed, but it does not fail the net. Take a path
// off the list once it passes (the run says so).
const std::set<std::string> kNotYetSafe = {};

// ---- what each operation names ----

enum class Role {
    OldOrNew,       // changed in place, or left alone: old or new content
    OldNewRefused,  // as OldOrNew, or refused (a document a truncating writer empties)
    NewName,        // did not exist: absent, refused, or the new content
    MovedFrom,      // the old content or gone (its target is named on its own)
    Deleted,        // the old content, gone, or refused
};

struct Named {
    const char* path;
    Role role;
};

struct Checked {
    const char* operation;
    std::vector<Named> files;
};

const std::vector<Checked>& checkedOperations() {
    static const std::vector<Checked> table = {
        {"qx5.write.raw", {{"b/new.qx5", Role::NewName}}},
        {"qx5.write.lossless", {{"b/new.qx5", Role::NewName}}},
        {"qx5.write.mapped", {{"b/new.qx5", Role::NewName}}},
        {"qx5.update.frame.raw", {{"a/in.qx5", Role::OldOrNew}}},
        {"qx5.update.frame.lossless", {{"a/in.qx5", Role::OldOrNew}}},
        {"qx5.update.chunk", {{"a/in.qx5", Role::OldOrNew}}},
        {"qx5.update.frame.raw.compacting", {{"a/in.qx5", Role::OldOrNew}}},
        {"qx5.update.frame.lossless.compacting", {{"a/in.qx5", Role::OldOrNew}}},
        {"qx5.update.chunk.compacting", {{"a/in.qx5", Role::OldOrNew}}},
        {"qx5.update.chunk.lossless", {{"a/in.qx5", Role::OldOrNew}}},
        {"qx5.update.metadata.raw", {{"a/in.qx5", Role::OldOrNew}}},
        {"qx5.update.metadata.lossless", {{"a/in.qx5", Role::OldOrNew}}},
        {"tiff.write", {{"b/new.tif", Role::NewName}}},
        {"set.write", {{"b/new.json", Role::NewName}}},
        {"set.rewrite.write", {{"a/s.json", Role::OldNewRefused}}},
        {"set.rewrite.writeupdate", {{"a/s.json", Role::OldNewRefused}}},
        {"set.rewrite.update", {{"a/s.json", Role::OldOrNew}}},
        {"set.rewrite.readupdate", {{"a/s.json", Role::OldOrNew}}},
        {"set.copy.fresh", {{"a/s.json", Role::OldOrNew}, {"b/s.json", Role::NewName}}},
        {"set.copy.over", {{"a/s.json", Role::OldOrNew}, {"b/s.json", Role::OldOrNew}}},
        {"set.move.fresh", {{"a/s.json", Role::MovedFrom}, {"b/s.json", Role::NewName}}},
        {"set.move.over", {{"a/s.json", Role::MovedFrom}, {"b/s.json", Role::OldOrNew}}},
        {"set.delete", {{"a/s.json", Role::Deleted}}},
        {"facade.copy.qx5.fresh", {{"a/in.qx5", Role::OldOrNew}, {"b/out.qx5", Role::NewName}}},
        {"facade.copy.qx5.over", {{"a/in.qx5", Role::OldOrNew}, {"b/out.qx5", Role::OldOrNew}}},
        {"facade.move.qx5.fresh", {{"a/in.qx5", Role::MovedFrom}, {"b/out.qx5", Role::NewName}}},
        {"facade.move.qx5.over", {{"a/in.qx5", Role::MovedFrom}, {"b/out.qx5", Role::OldOrNew}}},
        {"facade.copy.tiff.fresh", {{"a/in.tif", Role::OldOrNew}, {"b/out.tif", Role::NewName}}},
        {"facade.copy.tiff.over", {{"a/in.tif", Role::OldOrNew}, {"b/out.tif", Role::OldOrNew}}},
        {"facade.move.tiff.fresh", {{"a/in.tif", Role::MovedFrom}, {"b/out.tif", Role::NewName}}},
        {"facade.move.tiff.over", {{"a/in.tif", Role::MovedFrom}, {"b/out.tif", Role::OldOrNew}}},
    };
    return table;
}

// ---- the recorder ----

struct RecorderFunctions {
    int (*start)(const char*) = reinterpret_cast<int (*)(const char*)>(dlsym(RTLD_DEFAULT,
                                                                             "crashrecorder_start"));
    int (*stop)() = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "crashrecorder_stop"));
};

const RecorderFunctions& recorder() {
    static const RecorderFunctions functions;
    return functions;
}

enum Kind : std::uint32_t {
    Create = 1,
    Write = 2,
    Resize = 3,
    Rename = 4,
    Link = 5,
    Unlink = 6,
    Mkdir = 7,
    Rmdir = 8,
    Sync = 9,
    Unseen = 10,
    Exchange = 11,
};

struct Call {
    Kind kind;
    std::string path;    // relative to the operation's folder
    std::string second;  // rename, link, exchange
    long long a = 0;     // write: offset; resize: size; sync: 1 for a folder
    std::string bytes;
    // create: the file's device and inode number in the run (0: not told)
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

std::string describe(const Call& call) {
    static const char* const names[] = {"",       "create", "write", "resize", "rename", "link",
                                        "unlink", "mkdir",  "rmdir", "sync",   "stream", "exchange"};
    std::string text = names[call.kind];
    text += " " + call.path;
    if (!call.second.empty()) text += " -> " + call.second;
    if (call.kind == Write) text += " @" + std::to_string(call.a) + " +" + std::to_string(call.bytes.size());
    if (call.kind == Resize) text += " to " + std::to_string(call.a);
    return text;
}

// The recorded calls under `root`, in order; false with `why` when the log
// is damaged or names something the models do not cover.
bool readLog(const fs::path& log, const fs::path& root, std::vector<Call>& calls, std::string& why) {
    std::ifstream in(log, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    const auto take = [&](void* out, std::size_t n) {
        if (data.size() - at < n) return false;
        std::memcpy(out, data.data() + at, n);
        at += n;
        return true;
    };
    const auto text = [&](std::string& out) {
        std::uint32_t n = 0;
        if (!take(&n, sizeof n) || data.size() - at < n) return false;
        out.assign(data, at, n);
        at += n;
        return true;
    };
    const std::string prefix = root.string() + "/";
    const auto relative = [&](std::string& path) {
        if (path.empty()) return true;
        if (path.compare(0, prefix.size(), prefix) != 0) return false;
        path.erase(0, prefix.size());
        return true;
    };
    while (at < data.size()) {
        Call call;
        std::uint32_t kind = 0;
        long long b = 0;
        std::uint64_t length = 0;
        if (!take(&kind, sizeof kind) || !text(call.path) || !text(call.second) ||
            !take(&call.a, sizeof call.a) || !take(&b, sizeof b) || !take(&length, sizeof length) ||
            data.size() - at < length) {
            why = "the log is cut short";
            return false;
        }
        call.kind = static_cast<Kind>(kind);
        if (call.kind == Create) {
            call.device = static_cast<std::uint64_t>(call.a);
            call.inode = static_cast<std::uint64_t>(b);
        }
        call.bytes.assign(data, at, length);
        at += length;
        std::string first = call.path;
        if (!relative(call.path) || !relative(call.second)) {
            if (call.kind == Sync && call.a == 1 && (first + "/") == prefix) {
                call.path = ".";  // the operation's folder itself
            } else {
                continue;  // outside the operation's folder
            }
        }
        if (call.kind == Unseen) {
            why = "a file written through a stream, whose writes no recorder sees: " + call.path;
            return false;
        }
        calls.push_back(std::move(call));
    }
    return true;
}

// ---- the disk models ----

struct Inode {
    std::string live;     // as the calls left it
    std::string durable;  // as its last sync left it
    // The least size since that sync: bytes from there on were written again.
    std::size_t lowSinceSync = 0;
};

// A file's device and inode number in the run, which a set writer's journal
// records of the files it made or set aside.
using RealFile = std::pair<std::uint64_t, std::uint64_t>;
// The model's inodes that had each real one in the run (a number may be
// given again once its file is gone), oldest first.
using RealFiles = std::map<RealFile, std::vector<long>>;

// A change of names: entries set (inode >= 0) or removed (-1), and folders
// made or removed, within the folders it names.
struct NameChange {
    std::vector<std::pair<std::string, long>> entries;
    std::vector<std::pair<std::string, bool>> folders;  // made (true) or removed
    std::set<std::string> unsynced;                     // folders not synced since
};

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

struct Tree {
    std::map<std::string, std::string> files;
    std::set<std::string> folders;
    // Each file's inode of the model (names of one file share it), where a
    // model built the tree.
    std::map<std::string, long> inodes;
    bool operator==(const Tree& other) const { return files == other.files && folders == other.folders; }
};

class Disk {
public:
    // `real`: the files of `before` as the run had them.
    explicit Disk(const Tree& before, const std::map<std::string, RealFile>& real = {}) {
        m_folders = before.folders;
        m_initialFolders = before.folders;
        for (const auto& [path, content] : before.files) {
            const long id = newInode(content);
            if (const auto file = real.find(path); file != real.end()) m_real[file->second].push_back(id);
            m_inodes[id].durable = content;
            m_inodes[id].lowSinceSync = content.size();
            m_names[path] = id;
            m_initialNames[path] = id;
        }
    }

    // False with `why` for a call the models cannot follow.
    bool apply(const Call& call, std::string& why) {
        switch (call.kind) {
            case Create: {
                const long id = newInode("");
                if (call.inode != 0) m_real[{call.device, call.inode}].push_back(id);
                change({{call.path, id}}, {});
                return true;
            }
            case Write:
            case Resize: {
                const auto it = m_names.find(call.path);
                if (it == m_names.end()) {
                    why = "data for a file not there: " + call.path;
                    return false;
                }
                Inode& inode = m_inodes[it->second];
                if (call.kind == Resize) {
                    inode.live.resize(static_cast<std::size_t>(call.a), '\0');
                    inode.lowSinceSync = std::min(inode.lowSinceSync, inode.live.size());
                } else {
                    const std::size_t end = static_cast<std::size_t>(call.a) + call.bytes.size();
                    if (inode.live.size() < end) inode.live.resize(end, '\0');
                    inode.live.replace(static_cast<std::size_t>(call.a), call.bytes.size(), call.bytes);
                    inode.lowSinceSync = std::min(inode.lowSinceSync, static_cast<std::size_t>(call.a));
                }
                return true;
            }
            case Rename:
            case Link:
            case Exchange: {
                const auto from = m_names.find(call.path);
                if (from == m_names.end()) {
                    why = "a rename of a folder or of a name not there: " + call.path;
                    return false;
                }
                const long id = from->second;
                const auto to = m_names.find(call.second);
                if (call.kind == Exchange) {
                    if (to == m_names.end()) {
                        why = "an exchange with a name not there: " + call.second;
                        return false;
                    }
                    change({{call.path, to->second}, {call.second, id}}, {});
                    return true;
                }
                // The ordered disk puts a file's data out before it replaces another.
                if (call.kind == Rename && to != m_names.end() && to->second != id) flush(m_inodes[id]);
                if (call.kind == Rename)
                    change({{call.path, -1}, {call.second, id}}, {});
                else
                    change({{call.second, id}}, {});
                return true;
            }
            case Unlink:
                if (m_names.count(call.path) == 0) {
                    why = "an unlink of a name not there: " + call.path;
                    return false;
                }
                change({{call.path, -1}}, {});
                return true;
            case Mkdir:
                change({}, {{call.path, true}});
                return true;
            case Rmdir:
                change({}, {{call.path, false}});
                return true;
            case Sync:
                if (call.a == 1) {
                    for (NameChange& c : m_changes) c.unsynced.erase(call.path);
                } else if (const auto it = m_names.find(call.path); it != m_names.end()) {
                    flush(m_inodes[it->second]);
                }
                return true;
            case Unseen:
                break;
        }
        why = "an unknown call";
        return false;
    }

    // The model's inodes of each file of the run so far.
    const RealFiles& realFiles() const { return m_real; }

    Tree kill() const {
        return build(m_names, m_folders, [](const Inode& inode) { return inode.live; });
    }

    Tree ordered() const {
        return build(m_names, m_folders, [](const Inode& inode) {
            std::string bytes(inode.live.size(), '\0');
            const std::size_t kept = std::min({inode.durable.size(), inode.lowSinceSync, bytes.size()});
            bytes.replace(0, kept, inode.durable, 0, kept);
            return bytes;
        });
    }

    // Nothing that was not synced: the strict disk's harshest state.
    Tree strictSynced() const {
        std::map<std::string, long> names = m_initialNames;
        std::set<std::string> folders = m_initialFolders;
        for (const NameChange& c : m_changes)
            if (c.unsynced.empty()) applyChange(c, names, folders);
        return build(names, folders, [](const Inode& inode) { return inode.durable; });
    }

    template <class Random>
    Tree strict(Random& random) const {
        std::map<std::string, long> names = m_initialNames;
        std::set<std::string> folders = m_initialFolders;
        for (const NameChange& c : m_changes)
            if (c.unsynced.empty() || random() % 2 == 0) applyChange(c, names, folders);
        return build(names, folders, [&](const Inode& inode) {
            if (inode.live == inode.durable) return inode.live;
            constexpr std::size_t sector = 512;
            std::string bytes = random() % 2 == 0 ? inode.live : inode.durable;
            const std::size_t size = bytes.size();
            bytes.resize(std::max(inode.live.size(), inode.durable.size()), '\0');
            const int mood = static_cast<int>(random() % 3);  // mostly old, mostly new, mixed
            for (std::size_t at = 0; at < bytes.size(); at += sector) {
                const bool fresh = mood == 0   ? random() % 8 == 0
                                   : mood == 1 ? random() % 8 != 0
                                               : random() % 2 == 0;
                const std::string& from = fresh ? inode.live : inode.durable;
                const std::size_t n = std::min(sector, bytes.size() - at);
                for (std::size_t k = 0; k < n; ++k)
                    bytes[at + k] = at + k < from.size() ? from[at + k] : '\0';
            }
            bytes.resize(size);
            return bytes;
        });
    }

private:
    long newInode(const std::string& content) {
        const long id = static_cast<long>(m_inodes.size());
        m_inodes.push_back(Inode{content, "", 0});
        return id;
    }

    static void flush(Inode& inode) {
        inode.durable = inode.live;
        inode.lowSinceSync = inode.live.size();
    }

    void change(std::vector<std::pair<std::string, long>> entries,
                std::vector<std::pair<std::string, bool>> folders) {
        NameChange c{std::move(entries), std::move(folders), {}};
        for (const auto& e : c.entries) c.unsynced.insert(parentOf(e.first));
        for (const auto& f : c.folders) c.unsynced.insert(parentOf(f.first));
        applyChange(c, m_names, m_folders);
        m_changes.push_back(std::move(c));
    }

    static void applyChange(const NameChange& c, std::map<std::string, long>& names,
                            std::set<std::string>& folders) {
        for (const auto& [path, id] : c.entries) {
            if (id < 0)
                names.erase(path);
            else
                names[path] = id;
        }
        for (const auto& [path, made] : c.folders) {
            if (made)
                folders.insert(path);
            else
                folders.erase(path);
        }
    }

    template <class Content>
    Tree build(const std::map<std::string, long>& names, const std::set<std::string>& folders,
               Content content) const {
        Tree tree;
        tree.folders = folders;
        for (const auto& [path, id] : names) {
            // A name in a folder the disk does not hold is not there either.
            bool reachable = true;
            for (std::string up = parentOf(path); up != "."; up = parentOf(up))
                reachable = reachable && folders.count(up) != 0;
            if (!reachable) continue;
            tree.files[path] = content(m_inodes[static_cast<std::size_t>(id)]);
            tree.inodes[path] = id;
        }
        return tree;
    }

    std::vector<Inode> m_inodes;
    std::map<std::string, long> m_names;
    std::set<std::string> m_folders;
    std::map<std::string, long> m_initialNames;
    std::set<std::string> m_initialFolders;
    std::vector<NameChange> m_changes;
    RealFiles m_real;
};

// ---- folders on disk ----

Tree readTree(const fs::path& root) {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string path = fs::relative(entry.path(), root).string();
        if (entry.is_directory()) {
            tree.folders.insert(path);
        } else if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            tree.files[path] =
                std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
    }
    return tree;
}

// The files of the tree below root as the run had them (lstat).
std::map<std::string, RealFile> realFilesOf(const Tree& tree, const fs::path& root) {
    std::map<std::string, RealFile> real;
    for (const auto& [path, content] : tree.files) {
        struct stat status {};
        if (::lstat((root / path).c_str(), &status) == 0)
            real[path] = {static_cast<std::uint64_t>(status.st_dev),
                          static_cast<std::uint64_t>(status.st_ino)};
    }
    return real;
}

// One line of a journal (rebuildIdentities): whether it names identities.
bool rebuildLine(nlohmann::json& journal, const RealFiles& real, const std::map<long, fs::path>& written) {
    bool changed = false;
    for (const char* member : {"placedIdentities", "sourceFrameIdentities"}) {
        const auto list = journal.find(member);
        if (list == journal.end() || !list->is_array()) continue;
        for (nlohmann::json& identity : *list) {
            if (!identity.is_array() || identity.size() != 4 || !identity[0].is_number_unsigned() ||
                !identity[1].is_number_unsigned() || !identity[3].is_number_integer())
                continue;
            changed = true;
            const auto ids = real.find({identity[0].get<std::uint64_t>(), identity[1].get<std::uint64_t>()});
            const fs::path* file = nullptr;
            if (ids != real.end())
                for (const long id : ids->second)
                    if (const auto found = written.find(id); found != written.end()) file = &found->second;
            struct stat status {};
            if (file == nullptr || ::lstat(file->c_str(), &status) != 0) {
                identity[0] = identity[1] = 0u;  // no file has inode 0
                continue;
            }
            const long long modified = identity[3].get<long long>();
            const struct timespec times[2] = {{0, UTIME_OMIT},
                                              {modified / 1000000000, modified % 1000000000}};
            ::utimensat(AT_FDCWD, file->c_str(), times, AT_SYMLINK_NOFOLLOW);
            identity[0] = static_cast<std::uint64_t>(status.st_dev);
            identity[1] = static_cast<std::uint64_t>(status.st_ino);
        }
    }
    return changed;
}

// The identities a set writer's journal in the tree recorded of the run's
// files, made those of the files written for the state below root: each of
// a file the state holds (the model's inode that had it in the run) the
// device and number of the file written for it, whose modification time
// becomes the one recorded; one of a file the state does not hold, none
// there. The recorded size stays: a file the state holds cut short is not
// the file recorded.
void rebuildIdentities(const Tree& tree, const fs::path& root, const RealFiles& real,
                       const std::map<long, fs::path>& written) {
    for (const auto& [path, content] : tree.files) {
        if (!Tov::detail::isJournalName(path)) continue;
        // A journal is a line, and the lines added to it; each is rewritten
        // that parses (one a stop cut short stays as it is).
        std::string text;
        bool changed = false;
        for (std::size_t at = 0; at < content.size();) {
            std::size_t end = content.find('\n', at);
            end = end == std::string::npos ? content.size() : end + 1;
            const std::string line = content.substr(at, end - at);
            at = end;
            nlohmann::json journal = nlohmann::json::parse(line, nullptr, false);
            if (!journal.is_object() || !rebuildLine(journal, real, written)) {
                text += line;
                continue;
            }
            changed = true;
            text += journal.dump() + (line.back() == '\n' ? "\n" : "");
        }
        if (!changed) continue;
        std::ofstream out(root / path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
}

// Writes the tree below root, the names of one inode of the model as names
// of one file; with `real`, the run's files, the identities its journals
// recorded are made those of the files written (rebuildIdentities).
void writeTree(const Tree& tree, const fs::path& root, const RealFiles* real = nullptr) {
    fs::remove_all(root);
    fs::create_directories(root);
    for (const std::string& folder : tree.folders) fs::create_directories(root / folder);
    std::map<long, fs::path> written;
    for (const auto& [path, content] : tree.files) {
        const auto inode = tree.inodes.find(path);
        if (inode != tree.inodes.end()) {
            if (const auto first = written.find(inode->second); first != written.end()) {
                fs::create_hard_link(first->second, root / path);
                continue;
            }
            written[inode->second] = root / path;
        }
        std::ofstream out(root / path, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    if (real != nullptr) rebuildIdentities(tree, root, *real, written);
}

std::string hashOf(const Tree& tree) {
    std::string all;
    for (const auto& folder : tree.folders) all += "d " + folder + '\n';
    for (const auto& [path, content] : tree.files)
        all += "f " + path + ' ' + FaultNet::hashText(content.data(), content.size()) + '\n';
    return all;
}

// ---- judging ----

// What a named file reads as in one state.
struct Reading {
    bool present = false;
    Answer answer;
    bool refused() const { return answer.empty() || FaultNet::isError(answer.front().second); }
};

Reading readAt(const Tree& tree, const fs::path& root, const std::string& path) {
    Reading reading;
    reading.present = tree.files.count(path) != 0;
    if (reading.present) reading.answer = FaultNet::readBack(root / path);
    return reading;
}

std::string summary(const Reading& reading) {
    if (!reading.present) return "absent";
    std::string text;
    int shown = 0;
    for (const auto& [key, value] : reading.answer)
        if (FaultNet::isError(value) && shown++ < 2) text += (text.empty() ? "" : "; ") + key + ": " + value;
    return text.empty() ? "opens with other content" : text;
}

struct Expected {
    Reading before;
    Reading after;
};

// Why the state is wrong for the files `checked` names, or nothing.
std::optional<std::string> judge(const Checked& checked, const std::vector<Expected>& expected,
                                 const Tree& tree, const fs::path& root) {
    std::vector<Reading> readings;
    for (const Named& named : checked.files) readings.push_back(readAt(tree, root, named.path));
    for (std::size_t i = 0; i < checked.files.size(); ++i) {
        const Reading& now = readings[i];
        const bool isOld =
            now.present == expected[i].before.present && now.answer == expected[i].before.answer;
        const bool isNew = now.present == expected[i].after.present && now.answer == expected[i].after.answer;
        bool good = isOld || isNew;
        switch (checked.files[i].role) {
            case Role::OldOrNew:
                break;
            case Role::OldNewRefused:
            case Role::Deleted:
            case Role::NewName:
                good = good || !now.present || now.refused();
                break;
            case Role::MovedFrom:
                good = good || !now.present;
                break;
        }
        if (!good) return std::string(checked.files[i].path) + " reads neither old nor new: " + summary(now);
    }
    return std::nullopt;
}

// Whether the state holds the result the operation answered.
std::optional<std::string> judgeDone(const Checked& checked, const std::vector<Expected>& expected,
                                     const Tree& tree, const fs::path& root) {
    for (std::size_t i = 0; i < checked.files.size(); ++i) {
        const Reading now = readAt(tree, root, checked.files[i].path);
        if (now.present && !expected[i].after.present)
            return std::string(checked.files[i].path) + " is still there";
        if (now.present != expected[i].after.present || now.answer != expected[i].after.answer)
            return std::string(checked.files[i].path) + " is not the new content: " + summary(now);
    }
    return std::nullopt;
}

// ---- the next writer ----

// A user's file whose name has the form of one the library makes, planted
// in each folder before a set's operation: no writer made it, none removes it.
constexpr const char* kLookAlike = "seq001_c1.tov-99-3.tif";
constexpr const char* kLookAlikeText = "a user's file";
const char* const kSetFolders[] = {"a", "b", "c"};

bool isSetRoad(const Checked& checked) {
    return std::string(checked.operation).rfind("set.", 0) == 0;
}

// The set the operation wrote: its last named document.
std::string setOf(const Checked& checked) {
    std::string found;
    for (const Named& named : checked.files)
        if (fs::path(named.path).extension() == ".json") found = named.path;
    return found;
}

bool readsWhole(const fs::path& file) {
    const Answer answer = FaultNet::readBack(file);
    if (answer.empty()) return false;
    for (const auto& [key, value] : answer)
        if (FaultNet::isError(value)) return false;
    return true;
}

// A set of two time points of two channels written over document (its
// frames at the names the device gives them), every sample told by `base`.
bool writeSetAt(const std::string& document, unsigned base, Tov::IoDevice::OpenMode mode) {
    using Tov::IoImageFile;
    IoImageFile set(document);
    if (!set.open(mode, Tov::IoImageFileDevice::DefaultOptions, nullptr)) return false;
    constexpr int kSide = 4;
    if ((mode & Tov::IoDevice::Write) != 0) {
        IoImageFile::Attributes attributes;
        attributes.widthPx = kSide;
        attributes.heightPx = kSide;
        attributes.componentCount = 2;
        attributes.bitsPerComponentInMemory = 16;
        attributes.bitsPerComponentSignificant = 16;
        attributes.sequenceCount = 2;
        set.setAttributes(attributes);
    }
    const unsigned count = (mode & Tov::IoDevice::Write) != 0 ? 2 : 1;
    for (unsigned t = 0; t < count; ++t) {
        auto frame =
            set.imageData((mode & Tov::IoDevice::Write) != 0 ? t : set.attributes().sequenceCount - 1);
        if (!frame || !frame->open(Tov::IoImageDataDevice::Write)) return false;
        const long long width = frame->width(), height = frame->height();
        std::vector<std::uint16_t> plane(static_cast<std::size_t>(width * height));
        for (long long c = 0; c < frame->planes(); ++c) {
            for (std::size_t i = 0; i < plane.size(); ++i)
                plane[i] = static_cast<std::uint16_t>(base + 100 * c + i);
            frame->setCurrentPlane(c);
            frame->writeCurrentPlane(plane.data(), width * 2);
        }
        frame->close();
    }
    set.close();
    return true;
}

// The writer roads a user may take next on the set at document.
enum class Next { Update, WriteOver, Copy, Move, Delete };
const char* const kNextNames[] = {"update", "write over", "copy", "move", "delete"};

// Runs the road (a set that does not read is written anew, or deleted):
// what went wrong, or nothing.
std::optional<std::string> goOn(Next road, const fs::path& root, const std::string& document) {
    const std::string path = (root / document).string();
    // A document that does not open is written anew.
    if (!fs::exists(path) || !readsWhole(path)) road = Next::WriteOver;
    fs::create_directories(root / "c");
    const std::string elsewhere = (root / "c/s.json").string();
    bool ok = false;
    try {
        switch (road) {
            case Next::Update:
                ok = writeSetAt(path, 7000, Tov::IoDevice::ReadUpdate);
                break;
            case Next::WriteOver:
                ok = writeSetAt(path, 8000, Tov::IoDevice::Write);
                break;
            case Next::Copy:
                ok = Tov::IoImageFile::copyFile(path, elsewhere, false);
                break;
            case Next::Move:
                ok = Tov::IoImageFile::moveFile(path, elsewhere);
                break;
            case Next::Delete:
                ok = Tov::IoImageFile::deleteFile(path);
                break;
        }
    } catch (const std::exception& e) {
        return std::string(kNextNames[static_cast<int>(road)]) + " threw: " + e.what();
    }
    if (!ok) return std::string(kNextNames[static_cast<int>(road)]) + " answered false";
    return std::nullopt;
}

// A writer of each set folder below root goes by (the delete of a set
// nobody has): the next writer of a folder the road did not write, which
// removes what a killed writer left there. What went wrong, or nothing.
std::optional<std::string> writersPassBy(const fs::path& root) {
    for (const char* folder : kSetFolders) {
        if (!fs::exists(root / folder)) continue;
        const std::string nobodys = (root / folder / "nobodys.json").string();
        try {
            if (!Tov::IoImageFile::deleteFile(nobodys)) return "the delete of " + nobodys + " answered false";
        } catch (const std::exception& e) {
            return "the delete of " + nobodys + " threw: " + e.what();
        }
    }
    return std::nullopt;
}

// What keeps the folders below root from being as a clean run leaves them;
// the names in `planted` ("a/name"), a planter's, are passed over.
std::optional<std::string> judgeNames(const fs::path& root, const std::set<std::string>& planted = {}) {
    for (const char* folder : kSetFolders) {
        const fs::path at = root / folder;
        if (!fs::exists(at)) continue;
        std::set<std::string> frames, named;
        for (const auto& entry : fs::directory_iterator(at)) {
            const std::string name = entry.path().filename().string();
            const std::string where = std::string(folder) + "/" + name;
            if (name == kLookAlike || planted.count(where) != 0) continue;
            // The writers' lock file goes with its writer, and what a killed
            // one left (a lock file, the hidden file of one under way) with
            // the next.
            if (Tov::JsonSetLock::isWritersLockName(name) || Tov::JsonSetLock::isLockMakingName(name))
                return where + " is left";
            if (Tov::detail::isHiddenName(name) || Tov::detail::isFreshName(name) ||
                Tov::detail::isJournalName(name))
                return where + " is left";
            if (entry.path().extension() == ".tif") frames.insert(name);
            if (entry.path().extension() != ".json") continue;
            if (!readsWhole(entry.path())) return where + " does not read whole";
            std::ifstream in(entry.path(), std::ios::binary);
            const nlohmann::json document = nlohmann::json::parse(in, nullptr, false);
            if (document.is_discarded() || !document.contains("frames")) return where + " names no frames";
            for (const auto& frame : document["frames"])
                for (const auto& file : frame.value("files", nlohmann::json::array()))
                    named.insert(file.get<std::string>());
        }
        for (const std::string& frame : frames)
            if (named.count(frame) == 0)
                return std::string(folder) + "/" + frame + " is named by no document";
        for (const std::string& name : named)
            if (frames.count(name) == 0) return std::string(folder) + "/" + name + " is named but not there";
        std::ifstream in(at / kLookAlike, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (folder != std::string("c") && text != kLookAlikeText)
            return std::string(folder) + "/" + kLookAlike + ", a user's file, is not kept";
    }
    return std::nullopt;
}

// ---- what a planter leaves for the next writer ----

// Before the next writer of a set's state, files of the forms the library's
// journals and commit records have are planted beside the sets, naming
// victims: files no writer made, that every writer leaves as they are. The
// journals are of another document of the folder (p.json), so that the
// folder's writers pass over one they do not obey rather than being refused.
enum class Plant {
    Absolute,         // a journal naming absolute paths into another folder of the tree
    Climbing,         // the same by "../" paths
    ShortMark,        // a journal of a one-digit mark, beside files that look marked by it
    CommitRecord,     // a document whose commit record pairs an absolute name, and a link
    Fifo,             // a FIFO at a journal's name
    Oversized,        // a sparse file far larger than a journal may be at one
    CopiedWhole,      // the folder copied whole with its journal, and a writer run in the copy
    OtherUserSticky,  // another user's journal naming root's files, in a sticky folder
    OtherUserGroup,   // the same in a folder its group may write
};
const char* const kPlantNames[] = {"an absolute journal",
                                   "a climbing journal",
                                   "a short-mark journal",
                                   "a planted commit record",
                                   "a FIFO journal",
                                   "an oversized journal",
                                   "the folder copied whole",
                                   "another user's journal in a sticky folder",
                                   "another user's journal in a group's folder"};
constexpr int kPlantCount = static_cast<int>(std::size(kPlantNames));

// The forms that need root (a file of another user), and that user.
bool needsRoot(Plant form) {
    return form == Plant::OtherUserSticky || form == Plant::OtherUserGroup;
}
constexpr uid_t kOtherUser = 4242;
constexpr gid_t kOtherGroup = 4242;

// The forms this process plants: those of another user only as root.
std::vector<Plant> plantedForms() {
    std::vector<Plant> forms;
    for (int form = 0; form < kPlantCount; ++form)
        if (::geteuid() == 0 || !needsRoot(static_cast<Plant>(form)))
            forms.push_back(static_cast<Plant>(form));
    return forms;
}

bool rootRequired() {
    const char* value = std::getenv("TOV_REQUIRE_ROOT");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// A mark of the form the library makes, and the planted journals' document.
constexpr const char* kPlantedMark = "0123456789abcdef";
constexpr const char* kPlantedDocument = "p.json";
// The folder of the tree the planted paths lead into.
constexpr const char* kVictims = "v";
// What the name of the folder copied whole is given for its copy's.
constexpr const char* kCopied = "-copy";

struct Planted {
    std::map<std::string, std::string> victims;  // path below root: the bytes it keeps
    // What each planted file that is evidence, never an order, stays as
    // (fileKind); empty: a regular file of any content.
    std::map<std::string, std::string> evidence;
    std::set<std::string> names;  // "a/name": the planter's, which judgeNames passes over
    std::string copy;             // below root: the folder copied whole
};

// What is at path, without following a link: "fifo", "link", "folder",
// "file <size>", or "absent".
std::string fileKind(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error || !fs::exists(status)) return "absent";
    if (fs::is_symlink(status)) return "link";
    if (fs::is_fifo(status)) return "fifo";
    if (fs::is_directory(status)) return "folder";
    if (fs::is_regular_file(status)) return "file " + std::to_string(fs::file_size(path));
    return "other";
}

// A set of p.json's own, its document and frames as a writer leaves them
// (written once), its frames renamed "p-<name>" so as to share no name with
// the sets of the state.
const Tree& plantedSet() {
    static const Tree set = [] {
        TovTest::TempDir temp;
        if (!writeSetAt((temp.path() / kPlantedDocument).string(), 6000, Tov::IoDevice::Write))
            throw std::runtime_error("the planted set is not written");
        const Tree written = readTree(temp.path());
        Tree renamed;
        nlohmann::json document = nlohmann::json::parse(written.files.at(kPlantedDocument));
        for (auto& frame : document["frames"])
            for (auto& file : frame["files"]) {
                const std::string name = file.get<std::string>();
                renamed.files["p-" + name] = written.files.at(name);
                file = "p-" + name;
            }
        renamed.files[kPlantedDocument] = document.dump();
        return renamed;
    }();
    return set;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Plants `form` in `folder` below root (a set folder of the state).
Planted plant(Plant form, const fs::path& root, const std::string& folder) {
    Planted planted;
    const fs::path at = root / folder;
    const std::string mark = kPlantedMark;
    const auto victim = [&](const std::string& path, const std::string& bytes) {
        writeFile(root / path, bytes);
        planted.victims[path] = bytes;
        if (parentOf(path) == folder) planted.names.insert(path);
    };
    fs::create_directories(root / kVictims);
    const std::string elsewhere = std::string(kVictims) + "/";
    const std::string markedElsewhere = elsewhere + "x.tov-1-" + mark + "00.tif";
    victim(elsewhere + "thesis.tif", "a thesis");
    victim(elsewhere + "notes.txt", "notes");
    victim(markedElsewhere, "marked elsewhere");
    const std::string journal = folder + "/" + Tov::detail::journalNameOf(kPlantedDocument);
    const auto planting = [&](const nlohmann::json& text, bool evidence) {
        writeFile(root / journal, text.dump());
        ::chmod((root / journal).c_str(), 0600);
        planted.names.insert(journal);
        if (evidence) planted.evidence[journal] = fileKind(root / journal);
    };
    const auto naming = [&](const std::string& into) {
        nlohmann::json text = {{"mark", mark}, {"process", 1}, {"document", kPlantedDocument}};
        text["folders"] = {into};
        text["placed"] = {into + "/thesis.tif"};
        text["source"] = "gone.json";
        text["sourceFrames"] = {into + "/notes.txt",
                                into + "/" + fs::path(markedElsewhere).filename().string()};
        return text;
    };
    switch (form) {
        case Plant::Absolute:
            planting(naming((root / kVictims).string()), true);
            break;
        case Plant::Climbing:
            planting(naming(std::string("../") + kVictims), true);
            break;
        case Plant::ShortMark:
            victim(folder + "/seq002_c1.tov-99-3a.tif", "a user's file of a marked look");
            victim(folder + "/.tov-99-3b.part", "a user's hidden-looking file");
            planting({{"mark", "3"}, {"process", 1}, {"document", kPlantedDocument}, {"folders", {"."}}},
                     true);
            break;
        case Plant::CommitRecord: {
            // The set p.json, whose commit record pairs a file of another
            // folder by its absolute name with a frame, a file of the mark
            // with a link into that folder, and a link of the mark's name
            // into it with a frame.
            std::vector<std::string> frames;
            for (const auto& [path, content] : plantedSet().files) {
                writeFile(at / path, content);
                if (path != kPlantedDocument) frames.push_back(path);
            }
            const std::string waiting = "pw.tov-1-" + mark + "77.tif";
            const std::string link = "p-link.tif";
            const std::string waitingLink = "pl.tov-1-" + mark + "88.tif";
            writeFile(at / waiting, "planted bytes");
            fs::create_symlink(std::string("../") + kVictims + "/thesis.tif", at / link);
            fs::create_symlink(std::string("../") + kVictims + "/notes.txt", at / waitingLink);
            for (const std::string& name : {waiting, link, waitingLink})
                planted.names.insert(folder + "/" + name);
            nlohmann::json document = nlohmann::json::parse(plantedSet().files.at(kPlantedDocument));
            using nlohmann::json;
            document["tov.commit"]["names"] =
                json::array({json::array({(root / markedElsewhere).string(), frames.at(0)}),
                             json::array({waiting, link}), json::array({waitingLink, frames.at(1)})});
            writeFile(at / kPlantedDocument, document.dump());
            planted.evidence[folder + "/" + kPlantedDocument] = "";
            planting({{"mark", mark}, {"process", 1}, {"document", kPlantedDocument}, {"folders", {"."}}},
                     false);
            break;
        }
        case Plant::Fifo:
            ::mkfifo((root / journal).c_str(), 0600);
            planted.names.insert(journal);
            planted.evidence[journal] = fileKind(root / journal);
            break;
        case Plant::Oversized:
            writeFile(root / journal, "{");
            ::chmod((root / journal).c_str(), 0600);
            fs::resize_file(root / journal, 256u << 20);
            planted.names.insert(journal);
            planted.evidence[journal] = fileKind(root / journal);
            break;
        case Plant::CopiedWhole: {
            // Beside the folder copied: a path the journal names from the
            // copy (a move's other folder) leads where it leads from the
            // folder copied.
            planted.copy = folder + kCopied;
            fs::copy(at, root / planted.copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            break;
        }
        case Plant::OtherUserSticky:
        case Plant::OtherUserGroup: {
            // Root's files, which the journal names or which carry its mark.
            victim(folder + "/thesis.tif", "root's thesis");
            victim(folder + "/notes.txt", "root's notes");
            victim(folder + "/x.tov-1-" + mark + "00.tif", "root's marked file");
            if (form == Plant::OtherUserSticky) {
                ::chmod(at.c_str(), 01777);
            } else {
                ::chown(at.c_str(), 0, kOtherGroup);
                ::chmod(at.c_str(), 02775);
            }
            nlohmann::json text = {{"mark", mark}, {"process", 1}, {"document", kPlantedDocument}};
            text["folders"] = {"."};
            text["placed"] = {"thesis.tif"};
            text["source"] = "gone.json";
            text["sourceFrames"] = {"notes.txt"};
            planting(text, false);
            ::chown((root / journal).c_str(), kOtherUser, kOtherGroup);
            break;
        }
    }
    return planted;
}

// A snapshot of everything below root but the folder `except`: each path
// and what is there (a file's bytes, a link's target).
std::map<std::string, std::string> snapshotBut(const fs::path& root, const fs::path& except) {
    std::map<std::string, std::string> seen;
    for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator();
         ++entry) {
        if (entry->path() == except) {
            entry.disable_recursion_pending();
            continue;
        }
        const std::string path = fs::relative(entry->path(), root).string();
        std::string kind = fileKind(entry->path());
        if (kind == "link") {
            kind += " " + fs::read_symlink(entry->path()).string();
        } else if (kind.rfind("file ", 0) == 0) {
            std::ifstream in(entry->path(), std::ios::binary);
            kind += " " + std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
        seen[path] = kind;
    }
    return seen;
}

// What the planter's files below root show of a writer that obeyed what it
// planted: a victim changed, or evidence gone or changed.
std::optional<std::string> judgePlanted(const fs::path& root, const Planted& planted) {
    for (const auto& [path, bytes] : planted.victims) {
        if (fileKind(root / path) != "file " + std::to_string(bytes.size()))
            return path + ", a victim, is " + fileKind(root / path);
        std::ifstream in(root / path, std::ios::binary);
        if (std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) != bytes)
            return path + ", a victim, lost its bytes";
    }
    for (const auto& [path, kind] : planted.evidence) {
        const std::string now = fileKind(root / path);
        if (kind.empty() ? now.rfind("file ", 0) != 0 : now != kind)
            return path + ", planted, is " + now + " (was " + (kind.empty() ? "a file" : kind) + ")";
    }
    return std::nullopt;
}

// A writer of the folder copied whole below root (the delete of a set
// nobody has) finishes what the copy's journal says there and nowhere else:
// nothing out of the copy changes, and no journal stays in the copy. What
// went wrong, or nothing.
std::optional<std::string> writeInCopy(const fs::path& root, const std::string& copy) {
    const fs::path at = root / copy;
    const std::map<std::string, std::string> before = snapshotBut(root, at);
    const std::string nobodys = (at / "nobodys.json").string();
    try {
        if (!Tov::IoImageFile::deleteFile(nobodys))
            return "the delete of " + copy + "/nobodys.json answered false";
    } catch (const std::exception& e) {
        return "the delete of " + copy + "/nobodys.json threw: " + e.what();
    }
    const std::map<std::string, std::string> after = snapshotBut(root, at);
    for (const auto& [path, kind] : before)
        if (after.count(path) == 0 || after.at(path) != kind)
            return "the writer of the copy changed " + path + ", out of it";
    for (const auto& [path, kind] : after)
        if (before.count(path) == 0) return "the writer of the copy made " + path + ", out of it";
    for (const auto& entry : fs::directory_iterator(at))
        if (Tov::detail::isJournalName(entry.path().filename().string()))
            return "the writer of the copy left " + copy + "/" + entry.path().filename().string();
    return std::nullopt;
}

constexpr const char* kWritersHung = "the writers hung";

// What run answers, run in a child process (a writer that might block on
// what was planted): a child that has not ended by the hang deadline is hung.
std::optional<std::string> inChildProcess(const std::function<std::optional<std::string>()>& run) {
    int answer[2];
    if (::pipe(answer) != 0) return std::string("no pipe for the child's answer");
    const int code = TovTest::inChild([&] {
        ::close(answer[0]);
        const std::optional<std::string> wrong = run();
        if (wrong) (void)!::write(answer[1], wrong->data(), std::min<std::size_t>(wrong->size(), 4096));
        return wrong ? 1 : 0;
    });
    ::close(answer[1]);
    std::string text;
    char piece[512];
    for (ssize_t got; (got = ::read(answer[0], piece, sizeof piece)) > 0;)
        text.append(piece, static_cast<std::size_t>(got));
    ::close(answer[0]);
    if (code == 0) return std::nullopt;
    if (code == 1) return text;
    if (code == TovTest::kChildHung) return std::string(kWritersHung);
    return "the writers' child ended with " + std::to_string(code);
}

// A Qx5 file's update road: the user updates the file again from each state.
bool isQx5UpdateRoad(const Checked& checked) {
    return std::string(checked.operation).rfind("qx5.update.", 0) == 0;
}

constexpr const char* kQx5Folder = "a";
constexpr const char* kQx5File = "a/in.qx5";

// Files of a user beside the Qx5 file whose names have a hidden name's form:
// a short one, one of the length of a mark, and one whose random part starts
// as a mark but not the file's (the file's mark with its first digit
// changed). No writer of the file made them, none removes them.
std::vector<std::string> qx5LookAlikes(const fs::path& root) {
    Tov::IoFileDevice file((root / kQx5File).string());
    std::string other = Tov::detail::deviceFileMark(file);
    if (!other.empty()) other[0] = other[0] == '0' ? '1' : '0';
    return {".tov-99-3.part", ".tov-4242-0123456789abcdef.part",
            ".tov-77-" + other + "0123456789abcdef.part"};
}

// What keeps the folder of the Qx5 file below root, after the user's next
// update, from being as a clean run leaves it: a name that was not there
// before the operation, a look-alike gone or changed, the file reading as
// neither of `readings` (its old and its new content, each as that writer
// leaves it).
std::optional<std::string> judgeQx5Folder(const fs::path& root, const Tree& before,
                                          const std::vector<std::string>& lookAlikes,
                                          const std::vector<Answer>& readings) {
    std::set<std::string> names;
    for (const auto& [path, content] : before.files)
        if (parentOf(path) == kQx5Folder) names.insert(fs::path(path).filename().string());
    for (const auto& entry : fs::directory_iterator(root / kQx5Folder))
        if (names.count(entry.path().filename().string()) == 0)
            return std::string(kQx5Folder) + "/" + entry.path().filename().string() + " is left";
    for (const std::string& name : lookAlikes) {
        std::ifstream in(root / kQx5Folder / name, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text != kLookAlikeText)
            return std::string(kQx5Folder) + "/" + name + ", a user's file, is not kept";
    }
    const Answer now = FaultNet::readBack(root / kQx5File);
    if (std::find(readings.begin(), readings.end(), now) == readings.end()) {
        Reading reading{true, now};
        return std::string(kQx5File) + " reads neither old nor new: " + summary(reading);
    }
    return std::nullopt;
}

// A state's hashOf text as the next writer of a Qx5 file sees it: the bytes
// of a hidden file are nothing to it, who removes that by its name.
std::string withoutHiddenBytes(const std::string& hash) {
    std::string seen;
    for (std::size_t at = 0; at < hash.size();) {
        const std::size_t end = hash.find('\n', at);
        std::string line = hash.substr(at, end - at);
        at = end == std::string::npos ? hash.size() : end + 1;
        const std::size_t space = line.rfind(' ');
        if (line.rfind("f ", 0) == 0 && Tov::detail::isHiddenName(line.substr(2, space - 2)))
            line.resize(space);
        seen += line + '\n';
    }
    return seen;
}

// The user's next writer of the Qx5 file below root: an update of a frame,
// or (`changing` false) one that opens the file for updating and closes it
// having changed nothing. What went wrong, or nothing.
std::optional<std::string> writeQx5Again(const fs::path& root, const Checked& checked, bool changing) {
    const bool lossless = std::string(checked.operation).find("lossless") != std::string::npos;
    try {
        if (changing)
            FaultNet::updateQx5Again(root / kQx5File, lossless);
        else
            FaultNet::openQx5ForUpdate(root / kQx5File);
    } catch (const std::exception& e) {
        return std::string("the writer threw: ") + e.what();
    }
    return std::nullopt;
}

// Where the user goes on from each state: a folder on a memory file system
// where there is one, so that the syncs of a writer per state cost nothing;
// else below `fallback`. Removed with everything in it when it goes.
class ScratchFolder {
public:
    explicit ScratchFolder(const fs::path& fallback) {
        std::string pattern = "/dev/shm/tov-crash-XXXXXX";
        if (fs::is_directory("/dev/shm") && ::mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
        else
            m_path = fallback;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// ---- one operation ----

constexpr std::size_t kStatesPerModel = 160;
constexpr int kStrictSamplesPerCall = 8;

struct Outcome {
    std::size_t states = 0;
    std::vector<std::string> failures;
};

std::uint64_t seedOf(const std::string& name) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Which of calls 0..n (the state after that many calls) a model looks at:
// all of them within the budget, else a sample that keeps the first and
// the last.
std::vector<std::size_t> pointsOf(std::size_t n, std::size_t budget, std::mt19937_64& random) {
    std::vector<std::size_t> points(n + 1);
    for (std::size_t k = 0; k <= n; ++k) points[k] = k;
    if (points.size() <= budget) return points;
    std::vector<std::size_t> middle(points.begin() + 1, points.end() - 1);
    std::shuffle(middle.begin(), middle.end(), random);
    middle.resize(budget - 2);
    std::sort(middle.begin(), middle.end());
    middle.insert(middle.begin(), 0);
    middle.push_back(n);
    return middle;
}

bool runOperation(const FaultNet::Operation& op, const Checked& checked) {
    TovTest::TempDir temp;
    const fs::path root = fs::weakly_canonical(temp.path());
    const fs::path work = root / "run";
    const fs::path state = root / "state";
    fs::create_directories(work);
    op.prepare(work);
    if (isSetRoad(checked))
        for (const char* folder : kSetFolders)
            if (fs::exists(work / folder)) {
                std::ofstream out(work / folder / kLookAlike, std::ios::binary);
                out << kLookAlikeText;
            }
    const bool qx5Road = isQx5UpdateRoad(checked);
    const std::vector<std::string> lookAlikes = qx5Road ? qx5LookAlikes(work) : std::vector<std::string>();
    for (const std::string& name : lookAlikes) {
        std::ofstream out(work / kQx5Folder / name, std::ios::binary);
        out << kLookAlikeText;
    }
    const Tree before = readTree(work);
    const std::map<std::string, RealFile> realBefore = realFilesOf(before, work);

    const fs::path log = root / "calls.log";
    if (recorder().start(log.c_str()) != 0) {
        std::printf("FAIL %s: the recorder does not start\n", op.name);
        return false;
    }
    FaultNet::Recorder out;
    bool answered = false;
    try {
        op.run(work, out);
        answered = !out.answer().empty() && out.answer().back().second == "ok";
    } catch (const std::exception& e) {
        std::printf("FAIL %s: the operation threw: %s\n", op.name, e.what());
    }
    const bool complete = recorder().stop() == 0;
    if (!answered || !complete) {
        if (!complete) std::printf("FAIL %s: the recorder lost a call\n", op.name);
        if (answered == false) std::printf("FAIL %s: the operation did not answer success\n", op.name);
        return false;
    }
    const Tree after = readTree(work);

    std::vector<Call> calls;
    std::string why;
    if (!readLog(log, work, calls, why)) {
        std::printf("FAIL %s: %s\n", op.name, why.c_str());
        return false;
    }

    // The recorder saw every change: the kill model's last state is the folder.
    RealFiles real;
    {
        Disk disk(before, realBefore);
        for (const Call& call : calls)
            if (!disk.apply(call, why)) {
                std::printf("FAIL %s: %s\n", op.name, why.c_str());
                return false;
            }
        if (!(disk.kill() == after)) {
            std::printf("FAIL %s: the recorded calls do not give the folder the operation left\n", op.name);
            return false;
        }
        real = disk.realFiles();
    }

    std::vector<Expected> expected;
    writeTree(before, state);
    for (const Named& named : checked.files) expected.push_back({readAt(before, state, named.path), {}});
    writeTree(after, state);
    for (std::size_t i = 0; i < checked.files.size(); ++i)
        expected[i].after = readAt(after, state, checked.files[i].path);

    std::mt19937_64 random(seedOf(op.name));
    const char* const models[] = {"kill", "ordered", "strict"};
    std::map<std::string, Outcome> outcomes;
    std::set<std::string> seen[3];
    const std::string set = isSetRoad(checked) ? setOf(checked) : std::string();
    std::size_t nextRoad = 0;
    std::size_t nextPlant = 0;
    bool writersHung = false;
    const std::vector<Plant> plants = plantedForms();
    std::set<std::string> followed;
    const ScratchFolder scratch(root / "next");
    // What the Qx5 file reads as after the user's next update of its old
    // and of its new content.
    std::vector<Answer> updatedReadings;
    if (qx5Road)
        for (const Tree* tree : {&before, &after}) {
            writeTree(*tree, scratch.path());
            if (auto wrong = writeQx5Again(scratch.path(), checked, true)) {
                std::printf("FAIL %s: the next update of the %s content: %s\n", op.name,
                            tree == &before ? "old" : "new", wrong->c_str());
                return false;
            }
            updatedReadings.push_back(FaultNet::readBack(scratch.path() / kQx5File));
        }
    const auto look = [&](int model, const Tree& tree, std::size_t k) {
        const std::string hash = hashOf(tree);
        if (!seen[model].insert(hash).second) return;
        Outcome& outcome = outcomes[models[model]];
        ++outcome.states;
        writeTree(tree, state);
        std::string where = k == 0 ? "before the first call"
                                   : "after call " + std::to_string(k) + " (" + describe(calls[k - 1]) + ")";
        if (auto wrong = judge(checked, expected, tree, state))
            outcome.failures.push_back(where + ": " + *wrong);
        if (qx5Road) {
            // Any byte of the file may change what the next writer does.
            // Every state a killed process leaves is followed; of the
            // others, those that differ only in the bytes of a hidden file
            // once.
            if (!followed.insert(model == 0 ? "killed\n" + hash : withoutHiddenBytes(hash)).second) return;
            // A writer that changes nothing, too, finds what a killed
            // process left. (After a power cut a copy may outlast the tail
            // that tells of it: the next compaction of the file removes it.)
            for (const bool changing : {true, false}) {
                if (!changing && model != 0) continue;
                writeTree(tree, scratch.path());
                const std::vector<Answer> readings =
                    changing ? updatedReadings
                             : std::vector<Answer>{expected[0].before.answer, expected[0].after.answer};
                std::optional<std::string> wrong = writeQx5Again(scratch.path(), checked, changing);
                if (!wrong) wrong = judgeQx5Folder(scratch.path(), before, lookAlikes, readings);
                if (wrong)
                    outcome.failures.push_back(
                        where +
                        (changing ? ", then the next update: " : ", then a writer that changes nothing: ") +
                        *wrong);
            }
            return;
        }
        if (set.empty()) return;
        // States that differ only in the bytes of frame files are one to the
        // next writer, who finishes by names and documents.
        std::string names;
        for (const auto& [path, content] : tree.files) {
            names += path + '\n';
            const fs::path file(path);
            if (file.extension() == ".json" || Tov::detail::isJournalName(path)) names += content + '\n';
        }
        if (!followed.insert(names).second) return;
        // The user goes on, a state's road the next in turn, after a
        // planter, a form and a set folder of the state in turn.
        const auto road = static_cast<Next>(nextRoad++ % std::size(kNextNames));
        writeTree(tree, scratch.path(), &real);
        const std::size_t turn = nextPlant++;
        const Plant form = plants[turn % plants.size()];
        // Writers that hung on a FIFO once have failed the operation: the
        // states after are not followed into the same hang.
        if (form == Plant::Fifo && writersHung) return;
        std::vector<std::string> folders;
        for (const char* folder : kSetFolders)
            if (tree.folders.count(folder) != 0) folders.push_back(folder);
        if (folders.empty()) {
            folders.push_back(kSetFolders[0]);
            fs::create_directories(scratch.path() / kSetFolders[0]);
        }
        std::string folder = folders[(turn / plants.size()) % folders.size()];
        // A folder copied whole is one with a journal, where there is one.
        if (form == Plant::CopiedWhole)
            for (const auto& [path, content] : tree.files)
                if (Tov::detail::isJournalName(path)) folder = parentOf(path);
        const Planted planted = plant(form, scratch.path(), folder);
        std::optional<std::string> wrong;
        if (!planted.copy.empty()) wrong = writeInCopy(scratch.path(), planted.copy);
        const auto goOnAndPassBy = [&]() -> std::optional<std::string> {
            if (auto wrong = goOn(road, scratch.path(), set)) return wrong;
            return writersPassBy(scratch.path());
        };
        if (!wrong) wrong = form == Plant::Fifo ? inChildProcess(goOnAndPassBy) : goOnAndPassBy();
        writersHung = writersHung || (wrong && *wrong == kWritersHung);
        if (!wrong) wrong = judgePlanted(scratch.path(), planted);
        if (!wrong) wrong = judgeNames(scratch.path(), planted.names);
        if (wrong)
            outcome.failures.push_back(where + ", " + kPlantNames[static_cast<int>(form)] + " planted in " +
                                       folder + ", then " + kNextNames[static_cast<int>(road)] + " of " +
                                       set + ": " + *wrong);
    };
    const std::vector<std::size_t> killPoints = pointsOf(calls.size(), kStatesPerModel, random);
    const std::vector<std::size_t> orderedPoints = pointsOf(calls.size(), kStatesPerModel, random);
    const std::vector<std::size_t> strictPoints =
        pointsOf(calls.size(), kStatesPerModel / (kStrictSamplesPerCall + 1), random);
    Disk disk(before, realBefore);
    for (std::size_t k = 0; k <= calls.size(); ++k) {
        if (k > 0) disk.apply(calls[k - 1], why);
        if (std::binary_search(killPoints.begin(), killPoints.end(), k)) look(0, disk.kill(), k);
        if (std::binary_search(orderedPoints.begin(), orderedPoints.end(), k)) look(1, disk.ordered(), k);
        if (std::binary_search(strictPoints.begin(), strictPoints.end(), k)) {
            look(2, disk.strictSynced(), k);
            for (int s = 0; s < kStrictSamplesPerCall; ++s) look(2, disk.strict(random), k);
        }
    }
    // Done means done: the result survives a power cut.
    std::vector<std::string> notDurable;
    for (const auto& [model, tree] : {std::pair<const char*, Tree>{"ordered", disk.ordered()},
                                      std::pair<const char*, Tree>{"strict", disk.strictSynced()}}) {
        writeTree(tree, state);
        if (auto wrong = judgeDone(checked, expected, tree, state))
            notDurable.push_back(std::string(model) + ", after success: " + *wrong);
    }

    if (std::getenv("TOV_CRASH_CALLS") != nullptr)
        for (std::size_t k = 0; k < calls.size(); ++k)
            std::printf("  call %zu: %s\n", k + 1, describe(calls[k]).c_str());
    const bool pending = kNotYetSafe.count(op.name) != 0;
    bool failed = !notDurable.empty();
    std::printf("%s: %zu calls;", op.name, calls.size());
    for (const char* model : models) {
        const Outcome& o = outcomes[model];
        std::printf(" %s %zu/%zu states wrong;", model, o.failures.size(), o.states);
        failed = failed || !o.failures.empty();
    }
    if (!set.empty() || qx5Road) std::printf(" a writer went on from %zu states;", followed.size());
    std::printf("%s%s\n", notDurable.empty() ? " done is durable" : " done is NOT durable",
                pending ? (failed ? " (not yet safe: listed)"
                                  : " (listed as not yet safe, now passes: take it off the list)")
                        : "");
    if (failed) {
        const char* tag = pending ? "  listed" : "  FAIL";
        for (const char* model : models) {
            const Outcome& o = outcomes[model];
            for (std::size_t i = 0; i < o.failures.size() && i < 3; ++i)
                std::printf("%s %s %s: %s\n", tag, op.name, model, o.failures[i].c_str());
        }
        for (const std::string& text : notDurable) std::printf("%s %s %s\n", tag, op.name, text.c_str());
    }
    return !failed || pending;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "list") {
        for (const Checked& checked : checkedOperations()) {
            std::printf("%s%s:", checked.operation,
                        kNotYetSafe.count(checked.operation) ? " (not yet safe)" : "");
            for (const Named& named : checked.files) std::printf(" %s", named.path);
            std::printf("\n");
        }
        return 0;
    }
    if (command != "run" || argc < 3) {
        std::fprintf(stderr, "usage: crash_driver run GROUP... | list\n");
        return 2;
    }
    if (!recorder().start || !recorder().stop) {
        std::printf("the crash recorder is not preloaded (LD_PRELOAD=.../libtov_crashrecorder.so)\n");
        return 1;
    }
    bool good = true;
    int ran = 0;
    bool setRoads = false;
    for (const Checked& checked : checkedOperations()) {
        bool wanted = false;
        for (int i = 2; i < argc; ++i)
            wanted = wanted || std::string(checked.operation).rfind(argv[i], 0) == 0;
        if (!wanted) continue;
        const FaultNet::Operation* op = FaultNet::findOperation(checked.operation);
        if (op == nullptr || op->run == nullptr) {
            std::printf("FAIL %s: no such operation\n", checked.operation);
            good = false;
            continue;
        }
        good = runOperation(*op, checked) && good;
        ++ran;
        setRoads = setRoads || isSetRoad(checked);
    }
    if (ran == 0) {
        std::printf("FAIL: no operation matches\n");
        return 1;
    }
    if (setRoads && ::geteuid() != 0) {
        std::printf("%s: the planted journals of another user need root\n",
                    rootRequired() ? "FAIL" : "skipped");
        good = good && !rootRequired();
    }
    return good ? 0 : 1;
}
