#pragma once
// The lock that keeps set writers apart. Everything that writes a set (a
// device open for writing or updating, a copy, a move, a delete) holds the
// folder of each set it touches from before its first file until after its
// last, so that writers on one set, in any number of processes, run one after
// the other. The folder is the unit because the sets of one folder share the
// frame files of the same names.
//
// The lock is the file system's advisory lock (flock) on the folder itself:
// no lock file is made, and a lock dies with the process that held it (a
// killed writer leaves nothing locked). A writer that finds a folder held
// waits until it is free, with no time limit. The writers of one thread nest: a thread that holds
// a folder takes it again at once (it would otherwise wait for itself), so
// its own operations are not kept apart from each other. A child made by
// fork holds none of its parent's folders.

#include <sys/types.h>

#include <string>
#include <vector>

#include "tov/core/Export.h"

namespace Tov::JsonSetLock {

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
    // not there. A folder that cannot be locked (not readable, or on a file
    // system without such locks) is passed over: its writers go unlocked.
    bool lock(const std::vector<std::string>& documentPaths);
    // Lets go of every folder held.
    void unlock();

    struct Folder {
        dev_t device;
        ino_t inode;
        auto operator<=>(const Folder&) const = default;
    };

private:
    std::vector<Folder> m_held;
};

}  // namespace Tov::JsonSetLock
