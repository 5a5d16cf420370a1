#include "tov/jsonset/detail/SetLock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "tov/core/detail/Os.h"
#include "tov/jsonset/detail/SetPaths.h"

namespace Tov::JsonSetLock {

bool isWritersLockName(const std::string& path) {
    return detail::fileNameOf(path) == kWritersLockName;
}

namespace {
// The mark of the hidden names lock files were once made under, where a file
// cannot be made without a name: the same in every process, so that a
// writer knows them (their random part comes after it).
const std::string kLockMakingMark = "10c4f11e";
}  // namespace

bool isLockMakingName(const std::string& path) {
    return detail::carriesMark(path, kLockMakingMark);
}

namespace {

using Folder = FolderLocks::Folder;

// How sure a writer is that the lock file's name leads to the file it has open.
enum class Sure {
    Held,    // it holds the lock, and found the name leading to it
    Looked,  // it may not be the name's file: only a look says so
};
void removeLockFile(const detail::Folder& folder, int fd, Sure sure) noexcept;

// The folders this process holds: the lock file open (the lock lives on its
// descriptor) and the folder it is removed from, the thread that took it,
// and how often that thread took it.
struct Held {
    detail::UniqueFd lock;
    std::optional<detail::Folder> folder;
    std::thread::id owner;
    int count;
    // The documents its writers write, by name (the holding thread's only).
    std::multiset<std::string> documents;
};

class Registry {
public:
    static Registry& instance() {
        // Never destroyed: a lock may be let go of while statics are torn down.
        static Registry* registry = [] {
            auto* made = new Registry;
            (void)detail::atFork([] { instance().m_mutex.lock(); }, [] { instance().m_mutex.unlock(); },
                                 [] { instance().forgetInChild(); });
            return made;
        }();
        return *registry;
    }

    // Whether the calling thread holds the folder; if so it holds it once more.
    bool takeAgain(const Folder& folder) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        const auto found = m_held.find(folder);
        if (found == m_held.end() || found->second.owner != std::this_thread::get_id()) return false;
        ++found->second.count;
        return true;
    }

    // Whether a writer on the calling thread writes the document `name` of
    // the folder.
    bool writes(const Folder& folder, const std::string& name) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        const auto found = m_held.find(folder);
        return found != m_held.end() && found->second.owner == std::this_thread::get_id() &&
               found->second.documents.count(name) > 0;
    }

    // Whether a writer on the calling thread writes the document file
    // (a document of another name that is the same file: a second name).
    bool writesFile(const Folder& file) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        const auto [first, last] = m_files.equal_range(file);
        return std::any_of(first, last,
                           [](const auto& written) { return written.second == std::this_thread::get_id(); });
    }
    void claimFile(const Folder& file) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_files.emplace(file, std::this_thread::get_id());
    }
    void unclaimFile(const Folder& file) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        const auto [first, last] = m_files.equal_range(file);
        for (auto written = first; written != last; ++written)
            if (written->second == std::this_thread::get_id()) {
                m_files.erase(written);
                return;
            }
    }

    // The document `name` of a folder held is written, or no longer.
    void claim(const Folder& folder, const std::string& name) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        if (const auto found = m_held.find(folder); found != m_held.end())
            found->second.documents.insert(name);
    }
    void unclaim(const Folder& folder, const std::string& name) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        const auto found = m_held.find(folder);
        if (found == m_held.end()) return;
        if (const auto named = found->second.documents.find(name); named != found->second.documents.end())
            found->second.documents.erase(named);
    }

    // Lists the folder (open as `opened`) as held through lock; when the
    // list cannot grow (a failed allocation) the lock file goes, the lock is
    // let go of, and the failure thrown.
    void add(const Folder& folder, detail::Folder opened, detail::UniqueFd lock) {
        try {
            const std::lock_guard<std::mutex> guard(m_mutex);
            Held& held = m_held[folder];
            held.owner = std::this_thread::get_id();
            held.count = 1;
            held.folder.emplace(std::move(opened));
            held.lock = std::move(lock);
        } catch (...) {
            removeLockFile(opened, lock.get(), Sure::Held);
            throw;
        }
    }

    void release(const Folder& folder) {
        Held held;
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            const auto found = m_held.find(folder);
            if (found == m_held.end()) return;  // taken by the parent of a forked child
            if (--found->second.count > 0) return;
            held = std::move(found->second);
            m_held.erase(found);
        }
        // The name goes while the lock is held, and closing the descriptor
        // lets go of the lock, after the folder has left the list: a thread
        // that gets the lock next finds it free, and its name gone.
        removeLockFile(*held.folder, held.lock.get(), Sure::Held);
    }

private:
    Registry() = default;

    // In a forked child the descriptors are copies of the parent's, which
    // would keep the parent's locks alive for as long as the child lives.
    // The child removes none of the parent's lock files.
    void forgetInChild() {
        m_held.clear();
        m_files.clear();
        m_mutex.unlock();
    }

    std::mutex m_mutex;
    std::map<Folder, Held> m_held;
    // The document files written (device and inode), by the writing thread.
    std::multimap<Folder, std::thread::id> m_files;
};

// ---- the lock file ----------------------------------------------------------

// The lock file's name, made once: the removal of a writer that is done
// allocates nothing.
const std::string& lockFileName() {
    static const std::string name(kWritersLockName);
    return name;
}

// The lock file open at its name, when it is there: 0, or the errno value.
int openLockFile(const detail::Folder& folder, detail::UniqueFd& lock) {
    detail::UniqueFd fd(folder.open(lockFileName(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) return errno;
    try {
        if (!S_ISREG(detail::statusOf(fd.get()).st_mode)) return ELOOP;
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    lock = std::move(fd);
    return 0;
}

// The read and write bits of a lock file for whoever may write folder: its
// group's only when the file has the folder's group (the bits of another
// group would open it to those who may not write the folder).
mode_t lockFileMode(const struct stat& folder, gid_t group) {
    mode_t mode = 0600;
    if ((folder.st_mode & S_IWGRP) != 0 && group == folder.st_gid) mode |= 0060;
    if ((folder.st_mode & S_IWOTH) != 0) mode |= 0006;
    return mode;
}

// Gives a new lock file the folder's group, then the bits of those who may
// write the folder: the file is never open to a group that is not the
// folder's. A group the process cannot give leaves the file the creator's
// group's, as a new file of the folder. 0, or the errno value.
int giveLockFileAccess(const struct stat& where, int fd, gid_t& group) {
    if (group != where.st_gid && detail::changeOwner(fd, static_cast<uid_t>(-1), where.st_gid) == 0)
        group = where.st_gid;
    const int error = detail::changeMode(fd, lockFileMode(where, group));
    return error != 0 && !detail::keepsNoModes(error) ? error : 0;
}

// Makes the lock file whole as a file of the folder with no name, and then
// gives it its name, so that a writer killed on the way leaves nothing
// behind: 0, EEXIST when another writer has made it meanwhile, EOPNOTSUPP
// where the system makes no files without a name (or cannot give one a
// name later), or the errno value.
int makeUnnamedLockFile(const detail::Folder& folder, const struct stat& where, detail::UniqueFd& lock) {
    detail::UniqueFd made;
    if (const int error = detail::makeUnnamedFile(folder, 0600, made); error != 0) return error;
    gid_t group = detail::statusOf(made.get()).st_gid;
    if (const int error = giveLockFileAccess(where, made.get(), group); error != 0) return error;
    if (const int error = detail::nameOpenedFile(made.get(), folder, kWritersLockName); error != 0)
        return error;
    lock = std::move(made);
    return 0;
}

// Removes the hidden files that lock file makers killed on the way left,
// where the system has no files without a name (lock files were once made
// under hidden names there, and renamed). Called by a writer that holds the
// folder through a lock file it made at its name, or one a killed writer
// left (and where no lock can be taken); no writer makes such files now.
void removeKilledMakings(const detail::Folder& folder) noexcept {
    try {
        std::vector<std::string> names;
        if (folder.names(names) != 0) return;
        for (const std::string& name : names)
            if (isLockMakingName(name)) (void)folder.remove(name);
    } catch (const std::bad_alloc&) {
        // What stays goes with the next writer.
    }
}

// How a writer came to hold the lock file open.
enum class Came {
    Opened,      // another made it
    Made,        // made without a name, then named
    MadeAtName,  // made at its name, private, to be given its access once locked
};

// Makes the lock file and gives it its name, if nothing has that name yet:
// 0, EEXIST when another has, or the errno value. Where the system has no
// files without a name (or cannot name one later), it is made at its name,
// never over another: private, and open to others only where the folder is
// (never to a group that may not write the folder); the writer that locks
// it first gives it the rest of its access (giveMadeAccess). A file made
// under another name and renamed would not do: where there are neither
// second names nor renames that refuse a taken name, a rename replaces a
// file that claims the name first, which another writer could have locked.
int makeLockFile(const detail::Folder& folder, detail::UniqueFd& lock, Came& came) {
    try {
        const struct stat where = folder.status();
        came = Came::Made;
        if (const int error = makeUnnamedLockFile(folder, where, lock); error != EOPNOTSUPP) return error;
        came = Came::MadeAtName;
        const mode_t mode = 0600 | ((where.st_mode & S_IWOTH) != 0 ? 0006 : 0);
        detail::UniqueFd made(folder.open(
            lockFileName(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode));
        if (!made) return errno;
        lock = std::move(made);
        return 0;
    } catch (const std::system_error& e) {
        return e.code().value();
    }
}

// Gives a lock file made at its name, and locked by its maker, the access of
// a lock file: 0, or the errno value.
int giveMadeAccess(const detail::Folder& folder, int fd) {
    try {
        gid_t group = detail::statusOf(fd).st_gid;
        return giveLockFileAccess(folder.status(), fd, group);
    } catch (const std::system_error& e) {
        return e.code().value();
    }
}

// Opens the folder's writers' lock file for reading and writing, into
// `lock`: no link at its name is followed, and only a regular file is taken
// (ELOOP otherwise). Where there is none, one is made: without a name,
// private (0600), then given the folder's group and read and write bits for
// whoever may write the folder (its group, where the file has that group,
// and others, by the folder's own write bits), and only then given its name,
// never replacing one another writer made meanwhile (see makeLockFile for a
// system without such files). So only a process that may write the folder
// can open it for writing, and none other can make it.
// 0, or the errno value (EACCES where the file cannot be opened for writing,
// or the folder cannot be written to make it).
int openWritersLock(const detail::Folder& folder, detail::UniqueFd& lock, Came& came) {
    (void)lockFileName();  // made before any lock file is
    // Made and opened by turns: another writer may make it between a look
    // that finds none and a make that finds one, and remove it between a
    // make that finds one and a look that finds none.
    int error = ENOENT;
    for (int attempt = 0; attempt < detail::kHiddenNameAttempts && (error == ENOENT || error == EEXIST);
         ++attempt) {
        came = Came::Opened;
        error = openLockFile(folder, lock);
        if (error == ENOENT) error = makeLockFile(folder, lock, came);
    }
    return error;
}

// Whether the folder's lock file name leads to the file open at fd (no link
// followed): 0, ENOENT or ESTALE when it does not (no file has the name,
// another has it), or the error of a look.
int namesLockFile(const detail::Folder& folder, int fd) {
    try {
        const struct stat held = detail::statusOf(fd);
        struct stat named {};
        if (const int error = folder.statusOf(lockFileName(), named); error != 0) return error;
        return named.st_dev == held.st_dev && named.st_ino == held.st_ino ? 0 : ESTALE;
    } catch (const std::system_error& e) {
        return e.code().value();
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

// Removes the lock file's name, when it leads to the file open at fd: as a
// look finds, or, for the writer that holds it (no other writer changes what
// the name leads to meanwhile), unless a look finds otherwise. A removal
// refused (in a folder whose names only their owners may remove, a lock file
// another user's killed writer left) leaves the file, which keeps the
// writers of the folder apart as well.
void removeLockFile(const detail::Folder& folder, int fd, Sure sure) noexcept {
    const int named = namesLockFile(folder, fd);
    const bool ours = sure == Sure::Held ? named != ENOENT && named != ESTALE : named == 0;
    if (ours) (void)folder.remove(lockFileName());
}

// Takes the write lock of the folder's lock file, waiting while another
// writer holds it, into `lock`: 0, or the errno value. The lock file exists
// only while a writer holds it (or waits for it): its holder removes it
// before it lets go, so one that waited finds, once it has the lock, that
// the name has gone (or leads to a file another made since), and starts
// again. What a killed writer left (its lock file, unlocked by its death,
// and the hidden file of a lock file it was making) goes with the next.
// With LockWait::Try, EWOULDBLOCK at once while another writer holds it,
// whose lock file stays.
int takeLockFile(const detail::Folder& folder, detail::UniqueFd& lock, detail::LockWait how) {
    for (;;) {
        Came came = Came::Opened;
        if (const int error = openWritersLock(folder, lock, came); error != 0) return error;
        // A lock file that is free at once was made by this writer, or left
        // by a killed one.
        bool waited = false;
        int error = detail::lockForWriting(lock.get(), detail::LockWait::Try);
        if (error == EWOULDBLOCK && how == detail::LockWait::Try) {
            lock.reset();
            return error;
        }
        if (error == EWOULDBLOCK) {
            waited = true;
            error = detail::lockForWriting(lock.get(), detail::LockWait::Wait);
        }
        if (error != 0) {
            // Where no lock can be taken nobody holds a lock file: it goes.
            removeLockFile(folder, lock.get(), Sure::Looked);
            if (came != Came::Made) removeKilledMakings(folder);
            return error;
        }
        const int named = namesLockFile(folder, lock.get());
        if (named == 0) {
            if (!waited && came == Came::MadeAtName) {
                if (const int given = giveMadeAccess(folder, lock.get()); given != 0) {
                    removeLockFile(folder, lock.get(), Sure::Held);
                    return given;
                }
            }
            if (!waited && came != Came::Made) removeKilledMakings(folder);
            return 0;
        }
        // A look that failed refuses the writer; what the name leads to,
        // if still the file held, goes.
        if (named != ENOENT && named != ESTALE) {
            removeLockFile(folder, lock.get(), Sure::Looked);
            return named;
        }
        // The writer before let go of a file it removed.
        lock.reset();
    }
}

// ---- the folders held ---------------------------------------------------------

std::optional<Folder> identify(const struct stat& info) {
    if (!S_ISDIR(info.st_mode)) return std::nullopt;
    return Folder{info.st_dev, info.st_ino};
}

std::optional<Folder> folderNamed(const std::string& path) {
    struct stat info {};
    if (detail::statusOf(path, info, true) != 0) return std::nullopt;
    return identify(info);
}

// What taking a folder came to.
struct Taken {
    bool ok = false;             // false: the folder is not there, or its writers cannot be kept apart
    std::optional<Folder> held;  // none: a folder whose writers go unlocked
    bool busy = false;           // another writer holds it (a writer that does not wait)
};

// Whether the writers of a folder whose lock file could not be had, with
// this error, go ahead unlocked. Yes where no writer could be kept waiting
// by it: the file system keeps no such locks (some network file systems),
// or it is read only. And yes where this process cannot change the folder's
// names: every write of a set makes a file in its folder, so its writes
// fail on their own, and an outsider's file cannot keep it waiting. No
// otherwise: a process that may write the folder and cannot open its lock
// file (one a writer made narrower, or a link put at its name) must not run
// beside another writer unlocked.
bool goesUnlocked(int error, const detail::Folder& folder) {
    if (error == ENOLCK || error == EOPNOTSUPP || error == EINVAL || error == EROFS) return true;
    return (error == EACCES || error == EPERM) && !folder.mayChangeNames();
}

// Takes the folder open as `folder`, waiting while another writer holds it
// (or, with LockWait::Try, taking nothing then). With `path`, the
// folder must still have that name once taken (one renamed meanwhile is
// left): none when it has not.
std::optional<Taken> takeOpen(const detail::Folder& folder, const std::string* path,
                              detail::LockWait how = detail::LockWait::Wait) {
    const std::optional<Folder> held = identify(folder.status());
    if (!held) return Taken{};
    if (Registry::instance().takeAgain(*held)) return Taken{true, held};
    // The folder again, for the lock file's removal when the writer is
    // done: opened before the lock file is made, so that no lack of a
    // descriptor leaves one behind.
    detail::Folder opened(folder, ".");
    detail::UniqueFd lock;
    if (const int error = takeLockFile(opened, lock, how); error != 0) {
        if (error == EWOULDBLOCK && how == detail::LockWait::Try) return Taken{false, std::nullopt, true};
        return Taken{goesUnlocked(error, folder), std::nullopt};
    }
    if (path != nullptr && folderNamed(*path) != held) {
        removeLockFile(opened, lock.get(), Sure::Held);
        return std::nullopt;
    }
    Registry::instance().add(*held, std::move(opened), std::move(lock));
    return Taken{true, held};
}

// Takes the folder at path, waiting while another writer holds it.
Taken take(const std::string& path) {
    constexpr int kAttempts = 16;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::optional<detail::Folder> folder;
        try {
            folder.emplace(path, detail::FolderLink::Followed);
        } catch (const std::system_error& e) {
            // A folder that is there and not readable has writers that go
            // unlocked: every write of a set opens its folder, and fails
            // there. Any other failure (the folder not there, no descriptor
            // left, an error of the disk) takes nothing and lets nothing by.
            if (e.code().value() == EACCES) return {true, std::nullopt};
            return {};
        }
        try {
            if (std::optional<Taken> taken = takeOpen(*folder, &path)) return *taken;
        } catch (const std::system_error&) {
            return {};  // the folder's status could not be read
        }
        // The name was given to another folder while this one was waited for.
    }
    return {};
}

}  // namespace

FolderLocks::~FolderLocks() {
    unlock();
}

FolderLocks::FolderLocks(FolderLocks&& other) noexcept
    : m_held(std::exchange(other.m_held, {})),
      m_documents(std::exchange(other.m_documents, {})),
      m_files(std::exchange(other.m_files, {})) {}

FolderLocks& FolderLocks::operator=(FolderLocks&& other) noexcept {
    if (this != &other) {
        unlock();
        m_held = std::exchange(other.m_held, {});
        m_documents = std::exchange(other.m_documents, {});
        m_files = std::exchange(other.m_files, {});
    }
    return *this;
}

bool FolderLocks::lock(const std::vector<std::string>& documentPaths) {
    unlock();
    std::vector<std::pair<Folder, std::string>> folders;
    for (const std::string& document : documentPaths) {
        const std::string path = detail::folderOf(document);
        const std::optional<Folder> folder = folderNamed(path);
        if (!folder) return false;
        folders.emplace_back(*folder, path);
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }),
                  folders.end());
    // Listed as soon as taken: the list has room for every folder first.
    m_held.reserve(folders.size());
    for (const auto& [folder, path] : folders) {
        const Taken taken = take(path);
        if (!taken.ok) {
            unlock();
            return false;
        }
        if (taken.held) m_held.push_back(*taken.held);
    }
    return true;
}

bool FolderLocks::lockOpened(const detail::Folder& folder) {
    return lockOpened(std::vector<const detail::Folder*>{&folder});
}

bool FolderLocks::lockOpened(const std::vector<const detail::Folder*>& opened) {
    unlock();
    std::vector<std::pair<Folder, const detail::Folder*>> folders;
    try {
        for (const detail::Folder* folder : opened) {
            const std::optional<Folder> held = identify(folder->status());
            if (!held) return false;
            folders.emplace_back(*held, folder);
        }
    } catch (const std::system_error&) {
        return false;  // a folder's status could not be read
    }
    // In the order lock() takes folders, each once.
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    folders.erase(std::unique(folders.begin(), folders.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }),
                  folders.end());
    // Listed as soon as taken: the list has room for every folder first.
    m_held.reserve(folders.size());
    for (const auto& [id, folder] : folders) {
        std::optional<Taken> taken;
        try {
            taken = takeOpen(*folder, nullptr);
        } catch (const std::system_error&) {
            taken.reset();
        }
        if (!taken || !taken->ok) {
            unlock();
            return false;
        }
        if (taken->held) m_held.push_back(*taken->held);
    }
    return true;
}

FolderLocks::Tried FolderLocks::tryLockOpened(const detail::Folder& folder) {
    unlock();
    // Listed as soon as taken: the list has room for it first.
    m_held.reserve(1);
    std::optional<Taken> taken;
    try {
        taken = takeOpen(folder, nullptr, detail::LockWait::Try);
    } catch (const std::system_error&) {
        return Tried::Refused;  // the folder's status could not be read
    }
    if (taken && taken->busy) return Tried::Held;
    if (!taken || !taken->ok) return Tried::Refused;
    if (taken->held) m_held.push_back(*taken->held);
    return Tried::Taken;
}

bool FolderLocks::lockOpened(const std::vector<const detail::Folder*>& folders,
                             const std::vector<Document>& documents) {
    unlock();
    std::vector<std::pair<Folder, std::string>> written;
    std::vector<Folder> files;
    try {
        for (const Document& document : documents) {
            const std::optional<Folder> folder = identify(document.folder->status());
            if (!folder) return false;
            // The document is known by its file too: a second name of it,
            // there or in another folder, is the same document.
            struct stat status {};
            std::optional<Folder> file;
            if (document.folder->statusOf(document.name, status, true) == 0 && S_ISREG(status.st_mode))
                file = Folder{status.st_dev, status.st_ino};
            if (Registry::instance().writes(*folder, document.name) ||
                (file && Registry::instance().writesFile(*file))) {
                errno = EBUSY;
                return false;
            }
            written.emplace_back(*folder, document.name);
            if (file) files.push_back(*file);
        }
    } catch (const std::system_error&) {
        return false;  // a folder's status could not be read
    }
    m_documents.reserve(written.size());
    m_files.reserve(files.size());
    if (!lockOpened(folders)) return false;
    // Claimed once every folder is held: no other thread claims them meanwhile.
    for (auto& document : written) {
        Registry::instance().claim(document.first, document.second);
        m_documents.push_back(std::move(document));
    }
    for (const Folder& file : files) {
        Registry::instance().claimFile(file);
        m_files.push_back(file);
    }
    return true;
}

void FolderLocks::unlock() {
    for (const auto& [folder, name] : m_documents) Registry::instance().unclaim(folder, name);
    m_documents.clear();
    for (const Folder& file : m_files) Registry::instance().unclaimFile(file);
    m_files.clear();
    for (auto folder = m_held.rbegin(); folder != m_held.rend(); ++folder)
        Registry::instance().release(*folder);
    m_held.clear();
}

}  // namespace Tov::JsonSetLock
