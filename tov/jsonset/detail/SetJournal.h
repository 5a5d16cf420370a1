#pragma once
// What a writer of a set that stopped half-way (killed, or the machine
// lost its power) leaves for the next writer. Every write road is old-or-new
// at any stop (SetCommit.h), but a stop past a commit point leaves the set
// under fresh or second names, and any stop leaves files nobody names; a
// name's form alone does not tell the library's file from a user's of the
// same form. So each writer operation, holding the set's lock, first writes
// and syncs a journal beside the document (detail::journalNameOf) before it
// makes any file: the mark that every name it makes carries
// (detail::NameMark), the folders it may make names in, the names it gives
// files that nothing had, and the document (with its frames) that goes once
// it has committed. A clean finish removes the journal last.
//
// The next writer of any set of the folder (under the folder's lock) finishes
// every journal it finds there before it starts, as a database's journal is
// replayed, so that no later write of a set sharing frame names is undone by
// an older operation's replay: a move on the rename road (RenameRoad) that
// stopped before its commit has its files renamed back; a document whose
// commit record names waiting files (its "names" pairs: an update's
// in-commit document, or a copy's or move's swapped one) has each frame file
// take its own name again and is rewritten naming its own names; a name the
// operation gave that the live document does not name goes (a stop before
// the commit); the frames of a document that went go; every file carrying
// the mark in the recorded folders goes; the folders are synced; then the
// journal goes. A name without the mark goes only while the file there has
// the identity the journal recorded for it (FileIdentity): one a user wrote
// again or replaced since, or a folder copied whole, keeps its files. Each
// step can be made again, so a stop during the replay leaves it for the
// next writer.
//
// A replay obeys only what it can tell the library wrote, and acts only in
// the journal's folder and the subfolders of it that the journal or the live
// document names (each opened from it, no link followed): the journal is a
// regular file with one link that nobody but its owner may write, of no more
// than the size a journal of the set may have, read without blocking; its
// mark has the form the library makes; its paths neither are absolute nor
// climb; a "names" pair is followed only from a regular file carrying the
// mark to a name of the same folder. A move between folders keeps a journal
// in each (one mark), and a replay of either acts in the other folder only
// under that folder's lock and while the other journal is there (but for a
// rename road's files going back, each only where it is still the file
// renamed). It holds its own folder then, out of the order writers take two
// folders in, so it never waits for the other: it takes it only when no
// other writer holds it (or its own thread does), and leaves a side another
// writer holds to that folder's writers. Each side's replay is whole on its
// own: the source goes only once the destination holds the moved set, and
// each side acts only on what its own journal records; a rename road's
// files go back only under both folders' locks, and a replay that cannot
// take the other folder leaves its journal. A journal of another user acts
// only on files that user owns (a rename road's files going back: it leaves
// its journal). A journal that fails
// any of this is not obeyed: it stays, every file stays, and a writer of its
// own document is refused (errno and a text saying why); writers of the
// folder's other sets pass it over.

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tov/core/Export.h"
#include "tov/core/detail/Os.h"

namespace Tov::JsonSet {

// What tells the file the library made (or set aside) from another that
// took its name later: a file written again, or replaced, by a user, or a
// folder copied whole (new numbers). Renames and second names keep all of
// it; a change of the bytes moves the modification time.
struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    unsigned long long size = 0;
    long long modified = 0;  // ns since the epoch
    bool operator==(const FileIdentity&) const = default;
};
TOV_INTERNAL FileIdentity identityOf(const struct stat& status);

// What an operation records beside its document before it makes a file.
struct JournalPlan {
    // Folders, beyond the document's own, where it makes names.
    std::vector<std::string> folders;
    // Files it gives names that nothing had: the live document names them
    // once it has committed, and none of them before.
    std::vector<std::string> placed;
    // A document it removes once it has committed (a moved set's source, a
    // deleted set), and the frame files that go with it.
    std::string source;
    std::vector<std::string> sourceFrames;
    // The other folder of a move between two folders (its document there),
    // whose journal carries the same mark; and that mark, for the journal
    // beside the other document (empty: a new one).
    std::string other;
    std::string mark;
    // The identities of files of `placed` and `sourceFrames`, by the path
    // given: the replay removes one only while the file at its name is the
    // one recorded, and none without an identity.
    std::map<std::string, FileIdentity> identities;
};

// A move whose files the kernel refuses to give second names (a file of
// another owner the mover may not write, under the protected-hard-links
// rule) renames them instead, onto names nothing has: the source document
// is first set aside under a hidden name (so that no document names a frame
// moved away), then each frame file takes its destination name, and the
// document set aside taking the destination's name is the commit. Until
// then a replay renames every file back, where it still is the file that
// was renamed (its device and inode, which a rename keeps) and its old name
// is free; once the destination's document is that document, nothing goes
// back.
struct RenameRoad {
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
    };
    struct Renamed {
        std::string from;  // a path of the source's frames
        std::string to;    // the path it takes beside the destination's document
        Identity file;
    };
    std::string source;       // the moved document's path
    std::string destination;  // the path it takes
    std::string aside;        // the hidden name the source document is set aside under, in its folder
    Identity document;
    // The source document's folder and the destination's: a copy of either
    // (a folder copied whole with its journal) is not where the road goes.
    Identity sourceFolder;
    Identity destinationFolder;
    std::vector<Renamed> renamed;
};

class TOV_INTERNAL Journal {
public:
    // When the journal is written: at once, or by record(), before the
    // operation's first file (a set device, which may make none: its open
    // needs no room on the disk).
    enum class Written { Now, Later };
    // Writes and syncs the journal beside the document at documentPath, in
    // the document's folder as the caller opened it (which outlives the
    // journal), under the set's lock, after finishInterrupted. A journal of
    // an operation of this process still under way there (a thread's
    // writers nest) is left to it: this one then records nothing, and its
    // names carry no mark of their own. Throws std::system_error (ENOSPC or
    // EDQUOT where the disk has no room for it), leaving no journal.
    Journal(const detail::Folder& folder, const std::string& documentPath, const JournalPlan& plan = {},
            Written when = Written::Now);
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    // As finish(): an operation that answers a failure has undone what it
    // made (a killed one leaves the journal).
    ~Journal();

    // The mark its names carry (empty when it records nothing).
    const std::string& mark() const { return m_mark; }
    // Writes and syncs the journal, unless it is written (or records
    // nothing); safe from several threads. Throws std::system_error, no
    // journal left: the caller makes no file then.
    void record();
    // The operation is to make names in folder too (a subfolder of the
    // document's), or to give the files at paths names that nothing had
    // (each of the identity given, when one is): the journal says so first
    // (once a folder). Written already, it says so by a line appended and
    // synced, so that recording batch after batch costs what each adds, not
    // the whole journal again; a line cut short by a stop is one whose
    // names were never given. Throws std::system_error, the journal as it
    // was.
    void recordFolder(const std::string& folder);
    void recordPlaced(const std::vector<std::string>& paths,
                      const std::map<std::string, FileIdentity>& identities = {});
    // The operation (a move) takes the rename road: the journal says so,
    // written and synced, before the first rename; it then names no files
    // placed and no source frames to remove (a rename leaves none). Throws
    // std::system_error.
    void recordRoad(const RenameRoad& road);
    // The operation got to its end, or undid what it made: the journal goes.
    // 0, or the error of its removal (the journal then stays, for the next
    // writer, whose replay finds nothing left to do).
    int finish() noexcept;
    // The operation failed and could not undo all it made: the journal
    // stays, for the next writer (of this process too) to finish.
    void keep() noexcept { forget(); }
    // The operation stopped past a commit point, with things left undone:
    // they are finished now, as the next writer would, and the journal goes.
    // Throws std::system_error, the journal left for the next writer.
    void replayNow();

private:
    // What the journal says, and whether one of this process's operations
    // under way keeps one there already.
    void begin(const detail::Folder& folder, const JournalPlan& plan);
    // Writes and syncs it in m_folder.
    void write();
    // Lets go of the journal, which stays.
    void forget() noexcept;
    // The paths (of the document's folder) added to the journal's member,
    // with their identities where the member keeps them.
    void add(const char* member, const std::vector<std::string>& paths,
             const std::map<std::string, FileIdentity>& identities);
    // The journal says this from now on: written over it (when it is
    // written already), under m_recording.
    void rewrite(nlohmann::json journal);
    // A line added to the journal written, and synced; under m_recording.
    void append(const std::string& line);

    std::string m_documentPath;
    std::string m_name;  // the journal's, in m_folder
    std::string m_mark;
    // Held while the journal is written or replaced (a device's frames may
    // be closed on several threads).
    std::mutex m_recording;
    // What the journal says (with, for each list, the paths in it).
    struct Said;
    std::unique_ptr<Said> m_said;
    const detail::Folder* m_folder = nullptr;  // where the journal is, while it is the operation's
    bool m_written = false;                    // under m_recording
    // Once written: the journal's file (device and inode) and its size; and
    // whether an addition that failed could not be taken back (nothing is
    // added then).
    std::pair<unsigned long long, unsigned long long> m_file;
    long long m_size = 0;
    bool m_broken = false;
};

// Under the lock of the document's folder, as the caller opened it:
// finishes what the writers that stopped left in that folder, by every
// journal there (SetJournal.h says which it obeys). Whether it finished one
// (the document may have been rewritten). Throws std::system_error, the
// journal kept for the next writer (among others, EINVAL, EFBIG or EPERM
// when the document's own journal is not obeyed).
TOV_INTERNAL bool finishInterrupted(const detail::Folder& folder, const std::string& documentPath);

}  // namespace Tov::JsonSet
