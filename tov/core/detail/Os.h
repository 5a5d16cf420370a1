#pragma once
// The library's one way to the operating system. Every system call of tov/
// is made here (and in the regular-file rule of detail/RegularFile.h, part of
// this layer), so that an interrupted call, a short transfer, a failed close
// and a replaced file are handled once, the same way for every format, and
// so that the next change to any of them is made in one place. The layering
// test fails on a system call anywhere else.
//
// How the calls answer:
// - Calls on a descriptor the caller already holds (transfers, syncs,
//   truncation, status) throw std::system_error with the errno value as its
//   code (generic category) and, where given, a text that names the file.
// - Calls that look up, remove or rename a name answer 0 or the errno value:
//   for them "nothing has that name" is often an answer, not a fault.
// - Every call is made again when a signal interrupted it (EINTR), except
//   close: Linux releases the descriptor even then, and its number may
//   already belong to another thread, so an interrupted close counts as done.
//
// How a new write of a file uses it: a file that is written whole (a
// document, a copy, a frame file) is never written under its own name, but
// through a FileReplacement:
//
//     detail::FileReplacement next(path, detail::Replace::Over);
//     detail::writeAll(next.fd(), bytes, size);   // or copyBytes, pwriteAll
//     next.commit();
//
// The bytes go to a hidden file beside the target (".tov-<process>-<random>.part",
// a name no reader opens and no other process foresees), private while it is
// written. It is given the replaced file's group at once, and once whole (by
// its descriptor, never by its name) the replaced file's owner where the
// process may, then its mode; it is synchronised, and renamed over the
// target (or, with Replace::Never, onto a name nothing has) while its hidden
// name still holds it; then the folder is synchronised. Until commit() returns, the target is the old file
// whole; a crash at any point leaves the old or the new file whole, plus at most the hidden file. When the
// group of the replaced file cannot be kept (the process is not a member of it), nothing is replaced: the
// constructor throws EPERM, and the file stays as it was. A file updated in place (a Qx5 file's chunks)
// writes through pwriteAll and syncFile instead.

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tov/core/Export.h"
#include "tov/core/detail/Names.h"

namespace Tov::detail {

// ---- errors -----------------------------------------------------------------

// std::system_error of the errno value `error` (generic category); its text
// begins with `what` when one is given.
[[noreturn]] TOV_INTERNAL void throwSystemError(int error, const std::string& what = {});
// The same for the current errno.
[[noreturn]] TOV_INTERNAL void throwErrno(const std::string& what = {});

// Calls `call()` until it answers anything but -1 with errno EINTR; its last
// answer (errno as the call left it). Used by this layer only; other files
// call the layer's functions.
template <typename Call>
auto retryOnEintr(Call&& call) -> decltype(call()) {
    for (;;) {
        auto answer = call();
        if (answer == -1 && errno == EINTR) continue;
        return answer;
    }
}

// ---- descriptors ------------------------------------------------------------

// Closes fd (released whatever the answer): 0, or the error of a close that
// failed (a write the file system could not finish, EIO). An interrupted
// close has released the descriptor on Linux and counts as done.
TOV_INTERNAL int closeChecked(int fd) noexcept;
// Closes fd, reporting nothing and leaving errno as it was: for a
// descriptor whose close cannot lose anything (read only, or given up).
TOV_INTERNAL void closeQuietly(int fd) noexcept;

// A file descriptor owned by one object, closed when the object goes on
// every path (an early return, an exception); release() hands it on. The
// close in the destructor reports nothing: a close whose failure matters
// (after writing) is made by closeChecked().
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1) {
        if (m_fd >= 0) closeQuietly(m_fd);
        m_fd = fd;
    }
    // Closes the descriptor (released whatever the answer): 0, or the error
    // of a close that failed.
    int closeChecked() { return m_fd < 0 ? 0 : detail::closeChecked(std::exchange(m_fd, -1)); }

private:
    int m_fd = -1;
};

// open(2) of path as it is (no check of the file's type: that is
// openRegularFile's), close-on-exec: the descriptor, or -1 with errno set.
// For the layer's own files (a folder, a hidden file); a file the library
// reads or writes is opened by openRegularFile.
TOV_INTERNAL int openPath(const std::string& path, int flags, mode_t mode = 0);

// ---- transfers --------------------------------------------------------------
// One rule for a call that moves no byte although bytes were asked for: a
// read has met the end of the file (the count so far is the answer); a write
// can make no progress and fails with EIO. A transfer that moves fewer bytes
// than asked is made again for the rest. Offsets past the largest file
// offset fail with EFBIG (writes) or read nothing.

// Reads up to n bytes from the descriptor's position; fewer only at the end.
TOV_INTERNAL size_t readAll(int fd, void* out, size_t n);
// Reads up to n bytes at offset without moving the position; fewer only at the end.
TOV_INTERNAL size_t preadAll(int fd, long long offset, void* out, size_t n);
// Writes all n bytes at the descriptor's position.
TOV_INTERNAL void writeAll(int fd, const void* in, size_t n);
// Writes all n bytes at offset (at the end for a descriptor opened to append).
TOV_INTERNAL void pwriteAll(int fd, long long offset, const void* in, size_t n);
// Copies every byte from `from`'s position on to `to` at its position: in the
// kernel where the file systems allow it, through a buffer where they do not.
TOV_INTERNAL void copyBytes(int from, int to);

// ---- status, size, syncs ----------------------------------------------------

// The status of the open file; a status that could not be read is never
// taken for an empty file.
TOV_INTERNAL struct stat statusOf(int fd);
// The status of path (through links when `followLinks`): 0, or the errno value.
TOV_INTERNAL int statusOf(const std::string& path, struct stat& status, bool followLinks);

// What one look at a name found, links not followed: error 0 and the
// status, or the errno value. Kept by a caller whose next steps ask about
// the same name, so that each of them need not look again.
struct NameStatus {
    int error = ENOENT;
    struct stat status {};
    bool isLink() const { return error == 0 && S_ISLNK(status.st_mode); }
};
TOV_INTERNAL NameStatus nameStatusOf(const std::string& path);

enum class Sync {
    Data,  // the bytes and what is needed to read them back (fdatasync)
    All,   // the bytes and every attribute (fsync)
};
TOV_INTERNAL void syncFile(int fd, Sync what = Sync::All);
// Starts writing `length` bytes of the file from `offset` out to the disk
// (all of it for a length of 0), without waiting for them: a writer whose
// sync comes later lets the disk work meanwhile, and a caller about to sync
// several files lets them go out together. A hint only: what fails here
// fails the sync that follows.
TOV_INTERNAL void startWritingOut(int fd, long long offset = 0, long long length = 0) noexcept;
// Makes the names in folder (a rename, a new or removed file) durable. A
// file system that answers that a folder has no sync (EINVAL, ENOSYS,
// EOPNOTSUPP, EPERM: some FUSE mounts and network shares) has nothing to sync.
TOV_INTERNAL void syncFolder(const std::string& folder);
// The file ends at size (bytes beyond it go; a shorter file grows with zeros).
TOV_INTERNAL void truncateFile(int fd, long long size);
// Takes the space of [offset, offset + length) on the disk now, so that a
// store into a mapping of it cannot find no room: fallocate, or, where the
// file system has none, large writes of zeros over what reads as zeros.
TOV_INTERNAL void reserveSpace(int fd, long long offset, long long length);

// ---- names ------------------------------------------------------------------

// Sixteen hexadecimal digits from the kernel's random source, which no other
// process (one with the same number, a neighbour who reads it) can foresee.
// Throws std::system_error.
TOV_INTERNAL std::string unforeseeableBits();
// The number of the calling process.
TOV_INTERNAL long processId() noexcept;
// Registers handlers that fork() runs (pthread_atfork): `prepare` in the
// parent before it, `parent` in the parent and `child` in the child after
// it (each may be null). 0, or the error number (ENOMEM).
TOV_INTERNAL int atFork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept;
// The effective user of the calling process.
TOV_INTERNAL uid_t effectiveUser() noexcept;

// Removes the name: 0, or the errno value.
TOV_INTERNAL int removeFile(const std::string& path);
// from takes the name to, replacing what had it: 0, or the errno value.
TOV_INTERNAL int renameOver(const std::string& from, const std::string& to);
// from takes the name to only when nothing has it (EEXIST otherwise),
// atomically: on a file system without such a rename, a second name is made
// (refused when taken) and the first removed; without hard links too, the
// name is claimed by a new empty file (refused when taken) that from is then
// renamed over. 0, or the errno value.
TOV_INTERNAL int renameNoReplace(const std::string& from, const std::string& to);
// The absolute name of what path names, every link followed and every "."
// and ".." resolved, into `resolved`: 0, or the errno value.
TOV_INTERNAL int canonicalPath(const std::string& path, std::string& resolved);
// What the link at path leads to, as written in it: 0, or the errno value.
TOV_INTERNAL int readLink(const std::string& path, std::string& target);
// path made absolute against the working folder (nothing resolved): none
// when the working folder cannot be told.
TOV_INTERNAL std::optional<std::string> absolutePath(const std::string& path);
// from gets the second name to, which nothing may have (EEXIST otherwise):
// 0, or the errno value. On a file system without hard links, to is a copy
// of from instead, synced whole before the answer (detail/OsFallbacks.h).
TOV_INTERNAL int linkNoReplace(const std::string& from, const std::string& to);
// The folder a path lies in ("." for a bare name).
TOV_INTERNAL std::string folderOf(const std::string& path);
// What a second name may be where link() refuses one: a copy wherever the
// file system has no hard links (FileOrCopy), or the same file only, a
// refusal for this file (a file of another owner) answered as such.
enum class SecondName { FileOrCopy, SameFile };
// ---- a folder opened once ----------------------------------------------------

// A folder opened once, and the names in it: every step of an operation that
// takes several is made relative to the folder it opened, so that another
// user who renames the folder away and puts a link (or another folder) under
// its name between two steps changes nothing of what the operation does:
// it goes on in the folder it opened, or fails. The path it was opened by
// is kept for messages only, never looked up again. Names given to its
// calls are names within it (a path with a "/" is still looked up from it).
// The name calls answer as the path calls above do: 0 or the errno value.
// Whether a link at the last component of a folder's path is followed.
enum class FolderLink {
    Refused,   // ELOOP (or ENOTDIR): the folder the library itself names
    Followed,  // once, when opened: a folder as a caller named it
};

class TOV_INTERNAL Folder {
public:
    // Opens the folder path names ("" or "." the working folder). Throws
    // std::system_error.
    explicit Folder(const std::string& path, FolderLink link = FolderLink::Refused);
    // The folder of the file path names, as the caller named it (a link
    // there followed once, now). Throws std::system_error.
    static Folder holding(const std::string& path);
    // The folder name names in `in` (a path with "/" looked up from it), no
    // link at its last component followed. Throws std::system_error.
    Folder(const Folder& in, const std::string& name);
    Folder(Folder&&) = default;
    Folder& operator=(Folder&&) = default;

    int fd() const { return m_fd.get(); }
    std::string path() const { return m_path.empty() ? std::string(".") : m_path; }
    // The path of name in it, for messages and for callers that take paths.
    std::string pathOf(const std::string& name) const;

    // The status of name, links not followed (or followed).
    int statusOf(const std::string& name, struct stat& status, bool followLinks = false) const;
    NameStatus nameStatusOf(const std::string& name) const;
    // openat(2) of name, close-on-exec: the descriptor, or -1 with errno set.
    int open(const std::string& name, int flags, mode_t mode = 0) const;
    // Removes the name (not a folder).
    int remove(const std::string& name) const;
    // name takes the name toName in folder `to` (this one, or another),
    // replacing what had it.
    int renameOver(const std::string& name, const Folder& to, const std::string& toName) const;
    // The same only when nothing has toName (EEXIST otherwise), with the
    // fallbacks of renameNoReplace.
    int renameNoReplace(const std::string& name, const Folder& to, const std::string& toName) const;
    // name gets the second name toName in `to`, which nothing may have, with
    // the copy of linkNoReplace where there are no hard links; with
    // SecondName::SameFile, a file the kernel refuses to link for this
    // process only (EPERM where the file system has hard links: the
    // protected-hardlinks rule for a file of another owner) is refused
    // (EPERM), never copied.
    int linkNoReplace(const std::string& name, const Folder& to, const std::string& toName,
                      SecondName kind = SecondName::FileOrCopy) const;
    // Makes its names durable (see syncFolder). Throws std::system_error.
    void sync() const;
    // The names it holds ("." and ".." left out), into `names`: 0, or the
    // errno value.
    int names(std::vector<std::string>& names) const;
    // Whether this process (by its effective user and groups) may make and
    // remove names in it.
    bool mayChangeNames() const;
    // Its device and number, which tell it from any other folder.
    struct stat status() const;

private:
    UniqueFd m_fd;
    std::string m_path;
};

// A new empty file under a fresh hidden name beside target, open for reading
// and writing (created with `mode`, less the umask). It is removed when the
// object goes, on every path, unless kept(), and only while its name still
// holds it: what another put at the name stays.
class TOV_INTERNAL TemporaryFile {
public:
    // Made in folder (which outlives the object), beside the name
    // targetName there; every later step is relative to folder. Throws
    // std::system_error when no such file can be made.
    TemporaryFile(const Folder& folder, const std::string& targetName, mode_t mode = 0600);
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    int fd() const { return m_fd.get(); }
    const std::string& path() const { return m_path; }
    // Closes the descriptor; throws std::system_error for a failed close.
    void close();
    // Hands the descriptor on (the file stays the object's to remove): -1
    // from then on, until reopen().
    int release() noexcept { return m_fd.release(); }
    // Opens the file made again, read only (enough to sync it and give it
    // its owner and mode), after release() or close(): its status. A link
    // at its name is not followed, and another file there is refused
    // (ESTALE): throws std::system_error.
    struct stat reopen();
    // Whether the name still holds the file made (links not followed): 0,
    // ESTALE when another file has it, or the error of the look.
    int checkName() const;
    // The status of the file when it was made (its device and number tell
    // it from any other), with the group the layer gave it since.
    const struct stat& made() const { return m_made; }
    void givenGroup(gid_t group) { m_made.st_gid = group; }
    // Its name in the folder it was made in.
    const std::string& name() const { return m_name; }
    // The file has another name now, or is another's to remove.
    void kept() {
        m_name.clear();
        m_path.clear();
    }

private:
    const Folder& m_folder;
    UniqueFd m_fd;
    std::string m_name;
    std::string m_path;
    struct stat m_made {};
};

// ---- the durable replace ----------------------------------------------------

enum class Replace {
    Over,   // the target's file, when there is one, is replaced
    Never,  // the name must be free when committed (EEXIST otherwise)
};

// What a file that replaces another takes from it.
enum class Keeps {
    // An update in place: the replaced file's mode, its group (refused,
    // EPERM, where the process cannot give it) and, where the process may,
    // its owner.
    All,
    // A copy over a file: the mode asked for (the source's), as the
    // platform's copy gives it; the replaced file's group (refused where it
    // cannot be given) and, where the process may, owner.
    Owners,
    // A step of a move that writes a passing file over one: the replaced
    // file's mode, group and owner, each where the process may; never refused.
    WhatItMay,
    // A file rewritten whole that must be the same file to everyone: the
    // replaced file's owner, group and mode bits (set-user-ID and
    // set-group-ID included, as it had them), each exactly or the replace is
    // refused (EPERM): an owner a process other than root cannot give is
    // refused at the constructor, before anything is written. Its extended
    // attributes and flags are the caller's (keepAttributes).
    Exactly,
};

// A file written whole under a hidden name beside target, then given the
// target's name (see the head of this file). Nothing is replaced before
// commit(); the hidden file goes when the object goes uncommitted.
// The target is the name given: a caller that replaces the file a link
// leads to resolves the link first.
class TOV_INTERNAL FileReplacement {
public:
    // Looks at the file target names now (one that is there is the one
    // replaced) and makes the hidden file: private (0600) while it is
    // written when it replaces a file or newFileMode is given, else of mode
    // 0666 less the umask, which a file that replaces nothing then keeps.
    // What it keeps of a replaced file is `keeps`; a file that replaces
    // nothing takes newFileMode. No mode given has set-user-ID or
    // set-group-ID bits. A replaced file's group is given to the new file
    // here, so that a group the process cannot keep refuses the write
    // before anything is written (EPERM); its owner, where the process may
    // give it, at the finish, once the data is whole. Throws
    // std::system_error.
    FileReplacement(const std::string& target, Replace how, std::optional<mode_t> newFileMode = std::nullopt,
                    Keeps keeps = Keeps::All);
    // The same, for a caller that has just looked at target itself
    // (nameStatusOf): that look is the one that tells what is replaced.
    FileReplacement(const std::string& target, Replace how, const NameStatus& looked);
    // The same, in a folder the caller opened (which outlives the object),
    // for the file targetName there: the hidden file is made in it, and
    // every step (the look at the target, the rename, the sync) is relative
    // to it. The constructors above open the folder of target once.
    FileReplacement(const Folder& folder, const std::string& targetName, Replace how,
                    std::optional<mode_t> newFileMode = std::nullopt, Keeps keeps = Keeps::All);
    // The same, for a caller that has just looked at targetName in the
    // folder itself (Folder::nameStatusOf).
    FileReplacement(const Folder& folder, const std::string& targetName, Replace how,
                    const NameStatus& looked);
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    ~FileReplacement() = default;

    // Where the new bytes go, and the hidden file's name.
    int fd() const { return m_file.fd(); }
    const std::string& path() const { return m_file.path(); }
    // Hands the descriptor (open for reading and writing) to a writer of
    // its own, a format device, which then owns and closes it: the
    // replacement holds none meanwhile, and finishing opens the file again
    // only when it must, and only the file it made (TemporaryFile::reopen).
    int handOver() noexcept;
    // A second descriptor of the file for such a writer, which owns and
    // closes it, while the replacement keeps its own: finishing then syncs
    // the file by that one, never opening it again. -1 (errno set) when no
    // descriptor is free.
    int lendHandle() noexcept;
    // Starts the writing out of the file's bytes, by the descriptor the
    // replacement keeps, without waiting: a caller about to sync several
    // files starts them all first, so that the file system places and
    // writes them together and each sync after finds its work done. A hint:
    // what fails here fails the sync that follows.
    void startWriteBack() noexcept;
    // Such a writer has synchronised the file whole (a format device syncs
    // every file it finishes): finishing it syncs it again only when it
    // gives the file an owner or mode, so a file written once is synced once.
    void syncedByWriter() { m_syncedByWriter = true; }
    // Whether a file was there to replace.
    bool replaces() const { return m_replaced.has_value(); }
    // Gives the file its owner (where the process may) and its mode, each
    // only where it differs, by its descriptor; synchronises and closes it;
    // renames it into place, if its hidden name still holds it, and
    // synchronises the folder. A file system that keeps no modes (fchmod
    // answers ENOSYS or EOPNOTSUPP) is no refusal. Throws std::system_error:
    // before the rename the target is untouched; after it, a failure (the
    // folder's sync, or another file found at the target) leaves the rename
    // made.
    void commit();
    // The first half of commit(), for a change of several files whose
    // renames come in an order of the caller's: the file is given its owner
    // and mode, synchronised and closed, and keeps its hidden name, which is
    // returned once checked to still hold it; renaming it (and syncing the
    // folder), or removing it, is the caller's.
    std::string finishBeside();
    // After finishBeside(), for a caller that renames the file itself but
    // keeps the replacement meanwhile: the file takes the target's name
    // (replacing what has it), or, with `fresh`, a fresh name of that kind
    // beside it (replacing nothing), relative to the folder, only while its
    // hidden name still holds the file made, and the name taken is looked at
    // after (as commit() does). The folder's sync is the caller's. The path
    // of the name taken. Throws std::system_error: the file keeps its hidden
    // name when the rename was not made.
    std::string renameFinished(std::optional<Beside> fresh = std::nullopt);
    // After finishBeside(), when the file is not to be renamed: its hidden
    // name goes, if it still holds the file made.
    void dropFinished() noexcept;

private:
    // What the constructors make. The folder is `folder`, or own when none is given; the file replaced
    // is the one looked at (`looked`), or the one the folder holds now.
    FileReplacement(std::optional<Folder> own, const Folder* folder, const std::string& target, Replace how,
                    const NameStatus* looked, std::optional<mode_t> newFileMode, Keeps keeps);
    // Gives the file its owner and mode, synchronises and closes it.
    void finishFile();
    // The rename of the finished file at `hidden`: to the target's name as
    // m_how says, or to a fresh name of kind `fresh`. The path of the name
    // taken.
    std::string renameMade(const std::string& hidden, std::optional<Beside> fresh);

    std::optional<Folder> m_ownFolder;  // the folder when the replacement opened it
    const Folder& m_folder;
    std::string m_targetName;
    std::string m_target;
    Replace m_how;
    Keeps m_keeps;
    std::optional<struct stat> m_replaced;
    std::optional<mode_t> m_mode;  // the mode commit() gives, if any
    bool m_syncedByWriter = false;
    TemporaryFile m_file;
    std::string m_finished;  // the hidden name finishBeside() left the file under
};

// from takes the name to, replacing what had it, in one rename: the moved
// file keeps its own mode, owner and group, as a rename does. Then the
// folders of both names are synchronised. A failure before the rename
// leaves both files as they were; one after it (a folder's sync) leaves the
// file moved. Throws std::system_error.
TOV_INTERNAL void moveOver(const std::string& from, const std::string& to);
// The same for name in folder `from`, which takes toName in folder `to`
// (the same folder or another), every step relative to the two.
TOV_INTERNAL void moveOver(const Folder& from, const std::string& name, const Folder& to,
                           const std::string& toName);

// ---- locks ------------------------------------------------------------------

// Whether a lock that another holds is waited for or answered at once.
enum class LockWait {
    Wait,  // until the holder lets go, however long that is
    Try,   // EWOULDBLOCK at once when another holds it
};
// Takes the write lock of the whole file open at fd for this open file
// description (an open-file-description record lock, F_OFD_SETLK[W] with
// F_WRLCK): fd must be open for writing, so only a process that may write
// the file can take it, and a reader, who opens it read-only, can neither
// take it nor be kept waiting by it. Two descriptions of one file conflict
// even within one process; the lock goes with the last descriptor of its
// description (a killed writer's with its process). 0, or the errno value
// (EWOULDBLOCK held by another with LockWait::Try; EBADF not open for
// writing; ENOLCK, EOPNOTSUPP or EINVAL where the file system keeps no such
// locks).
TOV_INTERNAL int lockForWriting(int fd, LockWait how);

// ---- files made without a name ----------------------------------------------

// A new regular file of folder with no name (O_TMPFILE), open for reading
// and writing, made with `mode` (less the umask), into `made`: 0,
// EOPNOTSUPP where the file system makes no such files, or the errno value.
TOV_INTERNAL int makeUnnamedFile(const Folder& folder, mode_t mode, UniqueFd& made);
// Gives the file open at fd (one made without a name, say) the name `name`
// in folder, which nothing may have (EEXIST otherwise): a link of the
// descriptor, through its own entry under /proc. 0, EOPNOTSUPP where a file
// cannot be named so (no /proc, a file system without second names), or the
// errno value.
TOV_INTERNAL int nameOpenedFile(int fd, const Folder& folder, const std::string& name);

// ---- owners and modes ---------------------------------------------------------

// fchown and fchmod of the file open at fd (through the test seam): 0, or
// the errno value.
TOV_INTERNAL int changeOwner(int fd, uid_t owner, gid_t group);
TOV_INTERNAL int changeMode(int fd, mode_t mode);
// Whether an error of changeMode says the file system keeps no modes.
TOV_INTERNAL bool keepsNoModes(int error);

// ---- what a file holds beside its bytes ------------------------------------
// For a file rewritten whole that must keep everything the old one had.

// Gives the file open at `to` exactly the extended attributes of the one
// open at `from` (every name from's list shows, its POSIX ACLs included:
// they are its system.posix_acl_access and system.posix_acl_default
// attributes), and takes from it every one from lacks (an ACL it took from
// its folder's default ACL); then from's inode flags (FS_IOC_GETFLAGS),
// where they differ. 0, or the errno value of the first that could not be
// kept (EPERM, or ENOTSUP where to's file system keeps none that from has);
// a file system without attributes or flags on either side has none to keep.
TOV_INTERNAL int keepAttributes(int from, int to);
// Whether the file open at fd is the root of a mount (a file bind-mounted
// over its name, which no rename can replace); false where the system
// cannot tell.
TOV_INTERNAL bool isMountRoot(int fd);
// Takes [0, length) of the file open at fd on the disk now where the file
// system can do so at once (fallocate): 0, or the errno value (ENOSPC,
// EDQUOT; EOPNOTSUPP where it cannot, and nothing is written instead).
TOV_INTERNAL int takeSpaceAhead(int fd, long long length);
// Whether the link count of the file open at fd, named `name` in folder,
// shows every name it has. Yes on a file system whose counts this kernel
// keeps (every local disk file system). On a FUSE or network file system
// (by statfs, the one tell there is) a second, hidden name of the file is
// made beside it and taken away again: yes when the count rose by one with
// it and that name shows the same file, or where the file system refuses
// second names, so that none can have been made through it; no otherwise
// (sshfs reports one link, and a number of its own for each name). The
// hidden name carries the thread's NameMark.
TOV_INTERNAL bool linkCountShowsNames(const Folder& folder, const std::string& name, int fd);
// Lets go of the write lock lockForWriting took on fd's open file
// description at once, whoever else (a forked child) holds a copy of fd.
TOV_INTERNAL void unlockForWriting(int fd) noexcept;

// ---- a seam for the tests ----------------------------------------------------

// The moments of a replacement's finish at which a test may act, as another
// user of the folder could (rename the hidden file away, put a link in its
// place).
enum class ReplaceStep {
    Finish,  // the data is written; nothing of the finish is done yet
    Rename,  // owner and mode are given; the rename comes next
};
// What a test makes the layer meet. Not for the library's callers.
struct TestSeam {
    // Called with the hidden name at each step of a replacement's finish.
    void (*pause)(ReplaceStep step, const std::string& hidden) = nullptr;
    // When not 0, what every fchown (ownerError) or fchmod (modeError) of the
    // layer answers, instead of being made: a file system that refuses them.
    int ownerError = 0;
    int modeError = 0;
    // Called before each rename of a name the layer makes, with the name
    // the file is to take; an answer other than 0 is the rename's error,
    // and the rename is not made: a step at which another may act, and a
    // rename the file system refuses.
    int (*rename)(const std::string& to) = nullptr;
    // Called before each removal of a file's name by the layer, with the
    // name as it is given (a path, or a name in a folder held).
    void (*remove)(const std::string& name) = nullptr;
};
// Puts seam in place (nullptr: none); it must outlive its use.
TOV_INTERNAL void setTestSeam(const TestSeam* seam);

// ---- memory maps ------------------------------------------------------------

// A region of a file mapped into memory, unmapped when the object goes: it
// owns the mapping from the moment the mapping exists.
class TOV_INTERNAL Mapping {
public:
    Mapping() = default;
    Mapping(Mapping&& other) noexcept
        : m_base(std::exchange(other.m_base, nullptr)), m_length(std::exchange(other.m_length, 0)) {}
    Mapping& operator=(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { unmap(); }

    // Maps [offset, offset + length) of fd (shared; writable when asked;
    // offset a multiple of pageSize()): the mapping, or an empty one with
    // errno set when the system refuses it.
    static Mapping of(int fd, long long offset, size_t length, bool writable);

    explicit operator bool() const { return m_base != nullptr; }
    char* base() const { return static_cast<char*>(m_base); }
    size_t length() const { return m_length; }
    // Unmaps: 0, or the errno value.
    int unmap() noexcept;

private:
    void* m_base = nullptr;
    size_t m_length = 0;
};

// The size of a memory page.
TOV_INTERNAL long pageSize();

}  // namespace Tov::detail
