#pragma once
// The lock that keeps set writers apart. Everything that writes a set (a
// device open for writing or updating, a copy, a move, a delete) holds the
// folder of each set it touches from before its first file until after its
// last, so that writers on one set, in any number of processes, run one after
// the other. The folder is the unit because the sets of one folder share the
// frame files of the same names.
//
// The lock is the write lock (an open-file-description record lock) of a
// lock file in the folder (kWritersLockName), which exists only while a
// writer holds it: the writer that takes a folder makes it where it is not
// there (for the folder's writers alone, see SetLock.cpp), or opens the one
// another writer holds and waits; the holder removes its name before it lets
// go, and one that waited, finding once it has the lock that the name is gone
// or leads to another file, starts again. What a killed writer left (its
// lock file, the hidden file of a lock file it was making) goes with the
// next writer of the folder; only a folder where the writer may not remove
// the name (another user's file in a folder whose names only their owners
// may remove) keeps the file, which keeps its writers apart as well. Only a
// process that may write the folder can open that file for writing, or make
// it, and so take the lock, and a reader never takes it. Whoever can only
// read the folder can neither take it nor keep a writer waiting. A lock dies
// with the process that held it (a killed writer leaves nothing locked). A
// writer that finds a folder held waits until it is free, with no time
// limit. The writers of one thread nest: a thread that holds a folder takes
// it again at once (it would otherwise wait for itself), so its own
// operations on other documents of the folder are not kept apart from each
// other; a second writer of a document the thread already writes is
// refused. A child made by fork holds none of its parent's folders, and
// removes none of their lock files.
//
// A writer that may write the folder and cannot open the lock file for
// writing (one a writer made narrower by hand, or a link or other file put
// at its name) is refused: it never runs unlocked beside writers that hold
// it. A process that cannot read the folder or make names in it goes
// unlocked (its writes of the set fail on their own), as do the writers on a
// file system that keeps no such locks or is read only; any other failure to
// take the lock refuses the writer.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "tov/core/Export.h"

namespace Tov::detail {
class Folder;
}

namespace Tov::JsonSetLock {

// The file in a folder whose write lock the folder's writers take, there
// while a writer holds the folder. Its name has the library's hidden form,
// so that readers of a folder pass it over, but it is neither a hidden nor a
// fresh name: it is never taken for a file a failed write left behind.
inline constexpr const char* kWritersLockName = ".tov-writers.lock";
// Whether path's file name is kWritersLockName.
TOV_INTERNAL bool isWritersLockName(const std::string& path);
// Whether path's file name is a hidden name lock files were once made under
// where the file system makes no file without a name: what a writer killed
// while it made a folder's lock file left there, which the next writer
// removes.
TOV_INTERNAL bool isLockMakingName(const std::string& path);

class TOV_INTERNAL FolderLocks {
public:
    FolderLocks() = default;
    ~FolderLocks();
    FolderLocks(FolderLocks&& other) noexcept;
    FolderLocks& operator=(FolderLocks&& other) noexcept;
    FolderLocks(const FolderLocks&) = delete;
    FolderLocks& operator=(const FolderLocks&) = delete;

    // Takes the folders of the documents, each once and all in one order (by
    // device and inode), so that two operations over the same two folders
    // cannot each hold one and wait for the other. Waits while another
    // process or thread holds one. False, holding nothing, when a folder is
    // not there or its writers cannot be kept apart (see above). A folder
    // whose writers go unlocked is passed over.
    bool lock(const std::vector<std::string>& documentPaths);
    // Takes the folder the caller opened, whatever name it has now: for a
    // writer whose every step is relative to that folder. False, holding
    // nothing, when its writers cannot be kept apart.
    bool lockOpened(const detail::Folder& folder);
    // The same for several folders the caller opened, each once and all in
    // the order lock() takes them, so that two operations over the same
    // folders, by names or opened, cannot each hold one and wait for the
    // other.
    bool lockOpened(const std::vector<const detail::Folder*>& folders);
    // Takes the folder the caller opened as lockOpened does, unless another
    // writer (another process, or another thread) holds it: then it holds
    // nothing and waits for nothing. For a writer that already holds
    // another folder out of lock()'s order.
    enum class Tried {
        Taken,    // held (the calling thread may have held it already)
        Held,     // another writer holds it
        Refused,  // its writers cannot be kept apart
    };
    Tried tryLockOpened(const detail::Folder& folder);
    // A set document a writer writes (or copies, moves, deletes): the folder
    // it is in, opened, and its name there.
    struct Document {
        const detail::Folder* folder;
        std::string name;
    };
    // The same, for a writer of these documents, whose folders are among
    // `folders`. A document that a writer on the calling thread already
    // writes refuses the writer at once (false, errno EBUSY, holding
    // nothing): waiting would wait for itself, and going on would let two
    // writers change one document. The documents are this writer's until
    // unlock().
    bool lockOpened(const std::vector<const detail::Folder*>& folders,
                    const std::vector<Document>& documents);
    // Lets go of every folder held.
    void unlock();

    struct Folder {
        dev_t device;
        ino_t inode;
        auto operator<=>(const Folder&) const = default;
    };

private:
    std::vector<Folder> m_held;
    // The documents written, by their folder and name.
    std::vector<std::pair<Folder, std::string>> m_documents;
    // ... and by their files (device and inode), where they are there.
    std::vector<Folder> m_files;
};

}  // namespace Tov::JsonSetLock
