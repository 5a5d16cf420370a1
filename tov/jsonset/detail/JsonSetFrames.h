#pragma once
// The frame objects of a JSON image set, one TIFF file per frame (ImageData)
// or one per component (ImageDataN, component c is plane c). The device hands
// them out unopened; they hold paths and documents, not the device.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/Export.h"
#include "tov/core/IoDevice.h"
#include "tov/core/IoImageDataDevice.h"
#include "tov/core/IoImageFileRecords.h"
#include "tov/core/detail/WriterOutcome.h"
#include "tov/jsonset/JsonFileDevice.h"
#include "tov/jsonset/detail/SetCommit.h"

namespace Tov {

class TifFileDevice;
namespace detail {
class FileReplacement;
class Folder;
}  // namespace detail

// The byte-device mode a frame open mode needs: write (2) when the frame mode
// has the write bit, else read (1).
IoDevice::OpenMode toFileOpenMode(IoImageDataDevice::OpenMode mode);

namespace JsonSet {

class Journal;

// A set's document file as a reader found it: which file (device, inode),
// its size and its time of modification. Whatever replaces the set changes
// one of them first: a copy or a move sets the document aside (another file
// takes the name, or none) before any frame file changes, a delete does the
// same, a rewrite cuts it to nothing, a write-back renames a new file over
// it. What changes only the file's status (its permissions, a hard link, an
// extended attribute, its time of access) replaces nothing and is not
// looked at.
struct TOV_INTERNAL DocumentStamp {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;

    // The stamp of the file open as fd, found under path.
    static std::optional<DocumentStamp> ofOpenFile(int fd, const std::string& path);
    // Whether the file under path is still the one stamped.
    bool stillInPlace() const;
    // Whether the two stamps are of one file as it was (the path aside).
    bool sameAs(const DocumentStamp& other) const;
};

// The document now at path, looked at by a reader: its stamp, the key of its
// text (SetCommit.h) and the commit record it holds (null when it has none).
// None when it cannot be opened, read or parsed.
struct TOV_INTERNAL RecordedDocument {
    DocumentStamp stamp;
    std::string key;
    nlohmann::json record;
};
TOV_INTERNAL std::optional<RecordedDocument> recordedDocumentAt(const std::string& path);

// What the frames of a set open for reading check: whether the set is still
// the one opened. An update of the set keeps it (its frames change, each old
// or new whole, and the others stay as they were); a copy or move over it, a
// rewrite or a delete replaces it. The document now in place is the one
// opened, or one whose commit record says it is an update of a document the
// watch took for the set's (by the key of its text); each new document is
// read once.
class TOV_INTERNAL DocumentWatch {
public:
    // `keys`: of the document opened, and of any it stands for.
    DocumentWatch(DocumentStamp opened, std::vector<std::string> keys);

    // The stamp of the document in place when it is the set's; none when
    // the set was replaced. With `settled`, none too while an update's
    // commit is under way (frame files are taking their names).
    std::optional<DocumentStamp> setInPlace(bool settled = false) const;

private:
    mutable std::mutex m_mutex;
    std::string m_path;
    mutable std::vector<DocumentStamp> m_accepted;
    mutable std::vector<std::string> m_keys;          // of the documents accepted
    mutable std::vector<DocumentStamp> m_committing;  // accepted, with a commit under way
    mutable std::vector<DocumentStamp> m_refused;
};

// What the frames of one device leave for its document to commit. The
// folders whose entries they changed (a frame file renamed into place) and
// that have not reached the disk yet: while the device is open for writing
// it syncs them, all at once, before its document takes its name and at
// close, so that a document never lands before the frame files it names; a
// frame closed when nobody will sync after it syncs its folder itself. And,
// while the device updates a live document (which stays in place until
// close), the frame files written meanwhile: each waits under a fresh name
// (a detour, SetCommit.h) until the device's document commits it.
class TOV_INTERNAL FrameCommits {
public:
    FrameCommits();
    ~FrameCommits();
    FrameCommits(const FrameCommits&) = delete;
    FrameCommits& operator=(const FrameCommits&) = delete;

    // Lists the folder (the one opened when given, else the one at the
    // path), or syncs it now when no sync of the list will come
    // (std::system_error when it fails).
    void add(std::shared_ptr<const detail::Folder> opened, const std::string& folder);
    // Syncs every folder listed; the first failure is thrown (with `what`),
    // the folders staying listed.
    void syncAll(const std::string& what);
    // Whether a sync of the list will come (the device is open for writing),
    // and whether frame files wait for the document (it is live meanwhile).
    void setDeferring(bool deferring, bool detouring = false);
    bool detouring() const;

    // Room for one more waiting file, made before the file is renamed.
    void reserveDetour();
    // A frame file waiting under a fresh name; one that waited for the same
    // file before goes. Needs the room reserveDetour made.
    void addDetour(Detour detour) noexcept;
    std::vector<Detour> detours() const;
    // The file a read of path opens meanwhile: the one waiting for it, or path.
    std::string readPath(const std::string& path) const;
    // A document naming the waiting files is in place: they are the set's.
    void detoursCommitted();
    // The waiting files have their names (or are the set's under their
    // fresh names): the list is emptied.
    void clearDetours();
    // The device writes no document: the waiting files that no document in
    // place names go, and the list is emptied.
    void discardDetours() noexcept;
    // The mark the names of the device's writer operation carry (SetJournal.h).
    void setMark(std::string mark) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_mark = std::move(mark);
    }
    std::string mark() const {
        const std::lock_guard<std::mutex> guard(m_mutex);
        return m_mark;
    }
    // The journal of the device's writer operation: written before the
    // first file a frame makes, and recording the names a batch gives that
    // nothing had before it gives them.
    void setJournal(std::weak_ptr<Journal> journal) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_journal = std::move(journal);
    }
    // Writes it, if not yet written: std::system_error, and no file may be
    // made then.
    void recordJournal();
    // Whether waiting files are committed and not yet all given their names.
    bool committedUnfinished() const {
        const std::lock_guard<std::mutex> guard(m_mutex);
        return m_committed && !m_detours.empty();
    }

    // A frame file written whole under its hidden name and not yet synced.
    // While the device writes a document of its own (its frames are named
    // by nothing before it), files wait here and are synced a batch at a
    // time, then given their names: a file system syncs a run of new files
    // made one after the other far more cheaply than files made and synced
    // by turns. A batch goes before the document takes its name, before a
    // frame is read, and once it is full (64 files, or 64 MiB).
    struct Unsynced {
        std::unique_ptr<detail::FileReplacement> replacement;
        // The folder the replacement works in, when the writer opened it
        // (the replacement refers to it), and its path.
        std::shared_ptr<const detail::Folder> opened;
        std::string folder;
        std::string path;  // the frame's, for a failure's message
        // The frame's outcome and the device's, marked failed when the
        // file cannot be synced or named.
        std::shared_ptr<detail::WriterOutcome> frame;
        std::shared_ptr<detail::WriterOutcome> device;
        std::string hidden;  // the path of the hidden name it is finished under
    };
    // Whether frame files written now wait for a batch (the device is open
    // for writing and its document is no live one).
    bool batchesSyncs() const;
    // Takes the file to wait (moving it from `file`); false, leaving it the
    // caller's, when no batch will come any more (the caller syncs and
    // names it itself). A full batch is committed then (commitBatch()).
    bool addUnsynced(Unsynced& file);
    // Syncs every waiting file, then names each: the first failure is
    // thrown (std::system_error with the frame's path, or what was thrown),
    // and every file not yet named goes, its frame and the device marked
    // failed. A file named has its folder listed for syncAll.
    void commitBatch();
    // The waiting files go, unnamed.
    void discardBatch() noexcept;

private:
    // commitBatch() and batchesSyncs() with the mutex held.
    void commitBatchLocked();
    bool batchingLocked() const { return m_deferring && !m_detouring; }

    mutable std::mutex m_mutex;
    std::string m_mark;
    std::weak_ptr<Journal> m_journal;
    std::vector<Unsynced> m_unsynced;
    std::int64_t m_unsyncedBytes = 0;
    struct Listed {
        std::shared_ptr<const detail::Folder> opened;
        std::string path;
        bool operator==(const Listed& other) const {
            return opened ? opened == other.opened : !other.opened && path == other.path;
        }
    };
    std::vector<Listed> m_folders;
    std::vector<Detour> m_detours;
    bool m_deferring = false;
    bool m_detouring = false;
    bool m_committed = false;
};

// The frames that a writer which emptied its document (Write, WriteUpdate)
// has opened for writing and not written whole since: its document names
// none of them, so that it never names an earlier set's file at their names,
// nor a torn one.
class TOV_INTERNAL UnwrittenFrames {
public:
    void opened(std::uint32_t index);
    void writtenWhole(std::uint32_t index) noexcept;
    std::vector<std::uint32_t> frames() const;
    // Whether a frame was written whole since the last call: a document
    // written before left it out.
    bool takeWritten() noexcept;

private:
    mutable std::mutex m_mutex;
    std::set<std::uint32_t> m_frames;
    bool m_written = false;
};

// What the set's frames share: every slot but open and close goes unchanged
// to the frame object that holds the pixels (the TIFF file's frame, or the
// component file at the current plane), a read after handing on this frame's
// strictness switch (property 3). The rectangle slots are not served: they
// throw std::logic_error.
class TOV_INTERNAL ForwardingFrame : public IoImageDataDevice {
public:
    // For a frame of a set open for reading only: every later read of its
    // pixels checks, once it has read them, that the set is still the one
    // opened (DocumentWatch), and throws std::runtime_error otherwise, so
    // pixels of a set that replaced it are never handed out under the old
    // document.
    virtual void watchDocument(std::shared_ptr<const DocumentWatch> watch);
    // The folder of each frame file a write renames into place is listed
    // there rather than synced at once; while the device's document is live,
    // the file waits there under a fresh name.
    virtual void listRenamesIn(std::shared_ptr<FrameCommits> commits) = 0;
    // For a frame of a set open for writing: a write of the frame that fails
    // (its open, a plane, its close) marks the device's writer failed too,
    // so that the device writes no document over it.
    virtual void reportFailuresTo(std::shared_ptr<detail::WriterOutcome> device);
    // For a frame of a writer that emptied its document: an open for
    // writing lists the frame there until it is written whole, and a frame
    // its caller closes not written whole is no failure of the device's
    // (a failure of the frame's own still is).
    void reportWritesTo(std::shared_ptr<UnwrittenFrames> frames, std::uint32_t index);

    const void* memoryMappedPlane() const override;
    bool isTiled(long long* tileWidth, long long* tileHeight) const override;
    bool isStriped(long long* rowsPerStrip) const override;
    Interpretation interpretation() const override;
    DataFormat dataFormat() const override;
    long long width() const override;
    long long height() const override;
    long long bitsPerComponentUsed() const override;
    long long bitsPerComponentStored() const override;
    long long componentsPerPixel() const override;
    long long lineAlignment() const override;
    long long planes() const override;
    long long currentPlane() const override;
    void setCurrentPlane(long long plane) override;
    long long currentTileX() const override;
    long long currentTileY() const override;
    void setCurrentTile(long long x, long long y) override;
    long long currentStrip() const override;
    void setCurrentStrip(long long row) override;
    void readCurrentPlane(void* dst, long long stride) override;
    void readCurrentTile(void* dst, long long stride) override;
    void readCurrentStrip(void* dst, long long stride) override;
    void writeCurrentPlane(const void* src, long long stride) override;
    void writeCurrentTile(const void* src, long long stride) override;
    void writeCurrentStrip(const void* src, long long stride) override;
    // Not implemented: std::logic_error.
    void readCurrentPlaneRect(void* dst, long long stride, const Rectangle& rect) override;
    void writeCurrentPlaneRect(const void* src, long long stride, const Rectangle& rect) override;

protected:
    ForwardingFrame() = default;
    // The frame object the slots go to; it throws when there is none.
    virtual IoImageDataDevice& target() const = 0;

    // The device's writer outcome, when it asked to be told.
    const std::shared_ptr<detail::WriterOutcome>& deviceOutcome() const { return m_device; }
    const std::shared_ptr<const DocumentWatch>& documentWatch() const { return m_document; }
    bool listsUnwritten() const { return m_unwritten != nullptr; }
    void noteOpenedForWriting() {
        if (m_unwritten) m_unwritten->opened(m_index);
    }
    void noteWrittenWhole() noexcept {
        if (m_unwritten) m_unwritten->writtenWhole(m_index);
    }

private:
    IoImageDataDevice& readingTarget();
    void checkDocument() const;

    std::shared_ptr<const DocumentWatch> m_document;
    std::shared_ptr<detail::WriterOutcome> m_device;
    std::shared_ptr<UnwrittenFrames> m_unwritten;
    std::uint32_t m_index = 0;
};

}  // namespace JsonSet

// One frame in one TIFF file holding all its components. Every slot but open
// and close forwards to the TIFF file's frame object, which exists only while
// open: before, and after close, they throw std::logic_error
// "JsonFileDevice::ImageData::idd imageDataDevice not available".
class TOV_INTERNAL JsonFileDevice::ImageData : public JsonSet::ForwardingFrame {
public:
    // A frame opened for writing creates its TIFF file with the attributes and
    // metadata (unless null) before any pixel is written. With mayWrite false
    // (the device's choice for a frame outside the set's folder, or one that
    // is the set's document) a write open answers false.
    ImageData(const std::string& path, const nlohmann::json& attributes, const nlohmann::json& metadata,
              bool mayWrite = true);
    // The same on documents shared with other frame objects, never copied.
    ImageData(const std::string& path, std::shared_ptr<const nlohmann::json> attributes,
              std::shared_ptr<const nlohmann::json> metadata, bool mayWrite = true);
    ~ImageData() override;

    ImageData(const ImageData&) = delete;
    ImageData& operator=(const ImageData&) = delete;

    // Read or write, not both (a TIFF is either read or created): a mode with
    // both bits answers false. A failed open leaves the frame closed. A frame
    // open for writing is written to a hidden file beside its file (beside
    // the file a link leads to), which takes the file's name only when close
    // has written all of it: a reader of the file reads the old frame or the
    // new one, never a part of each.
    bool open(OpenMode mode) override;
    // The hidden file takes the file's name only when every plane was
    // written whole (at once, or strip by strip, tile by tile) and no call of
    // the frame's own failed; otherwise close throws and leaves the old file
    // as it was, as a close that fails (the TIFF file's last writes, or the
    // rename) does. The destructor closes a frame left open, and keeps the
    // old file when that fails or the frame was not written whole.
    void close() override;
    void listRenamesIn(std::shared_ptr<JsonSet::FrameCommits> commits) override;
    // For a frame of a writer: its file is `name` in `folder` (opened once by
    // the writer), and a write of it is made there, relative to that folder,
    // whatever has the folder's name meanwhile. A link at the name is
    // followed by its path, as for a frame that has no folder.
    void writeIn(std::shared_ptr<const detail::Folder> folder, std::string name);
    // For a frame of a reader whose document named its file by the name it
    // waited under while a commit was under way: the file's own name, which
    // a read opens once the waiting name is gone (the commit finished, the
    // file it held has the own name). The reads' check of the document then
    // tells whether what the name holds is still a frame of the set.
    void readOwnNameOnceGone(std::string own) { m_ownPath = std::move(own); }
    // The frame's metadata read as the record, which a new file is then
    // given in place of reading the document again (the device reads it
    // once for all its frames).
    void useMetadataRecord(std::shared_ptr<const IoImageFileRecords::Metadata> record) {
        m_metadataRecord = std::move(record);
    }

    // The writes, whose failure marks the frame failed.
    void writeCurrentPlane(const void* src, long long stride) override;
    void writeCurrentTile(const void* src, long long stride) override;
    void writeCurrentStrip(const void* src, long long stride) override;

    // The frame's outcome is shared with the other files of one frame: a
    // failure of any of them keeps every one of them from taking its name.
    void shareOutcome(std::shared_ptr<detail::WriterOutcome> frame) { m_outcome = std::move(frame); }
    // close in two steps, for a frame of several files: finish() closes the
    // TIFF file (throwing, the hidden file gone, when that fails) and
    // commit() gives the hidden file the file's name; written() tells
    // whether finish() left a whole file to commit.
    void finish();
    bool written() const { return !m_written.empty() && m_whole && !m_outcome->failed(); }
    bool failed() const { return m_outcome->failed(); }
    void commit();
    // Closes the frame and removes the hidden file of a write, whatever was
    // written: the old file stays.
    void abandon() noexcept;

protected:
    IoImageDataDevice& target() const override;

private:
    bool openFile(OpenMode mode);
    // Whether a file written now waits for the device's document.
    bool waitsForDocument() const;
    // The finished hidden file of a commit that failed goes.
    void dropFinished() noexcept;
    // The hidden file of a write under way goes.
    void discardWritten() noexcept;
    // Runs one of the frame's own operations: one that fails marks the
    // frame, and the device that asked for it, failed.
    template <class Operation>
    auto own(Operation operation) -> decltype(operation());
    // Notes a piece written (`plane`, then the row and column it starts at,
    // or -1, -1 for the whole plane), and whether every plane is whole.
    void noteWritten(long long plane, long long row, long long column);
    bool everyPlaneWhole() const;

    std::string m_path;
    std::string m_ownPath;  // readOwnNameOnceGone
    // The folder a write is made in, its name there, and whether the write
    // under way is made there.
    std::shared_ptr<const detail::Folder> m_folder;
    std::string m_name;
    bool m_inFolder = false;
    // While a frame is written: the file it becomes, and the hidden file it
    // is written to (empty otherwise).
    std::string m_writtenTarget;
    std::string m_written;
    std::unique_ptr<detail::FileReplacement> m_replacement;
    // Whether the file written is synced in a batch of the device's
    // (FrameCommits::Unsynced) rather than by the TIFF device's close.
    bool m_syncBatched = false;
    std::unique_ptr<TifFileDevice> m_tiff;
    std::shared_ptr<const nlohmann::json> m_attributes;
    std::shared_ptr<const nlohmann::json> m_metadata;
    std::shared_ptr<const IoImageFileRecords::Metadata> m_metadataRecord;
    std::unique_ptr<IoImageDataDevice> m_frame;
    bool m_mayWrite;
    std::shared_ptr<JsonSet::FrameCommits> m_commits;
    std::shared_ptr<detail::WriterOutcome> m_outcome = std::make_shared<detail::WriterOutcome>();
    // While a frame is written: the pieces written so far (plane, row,
    // column), and, once finished, whether they cover every plane.
    std::set<std::array<long long, 3>> m_pieces;
    long long m_planes = 0;
    bool m_whole = false;
};

// One frame in one single-component TIFF file per component: file p is plane
// p, so the base's packed transfers interleave the files into the components
// of each pixel. The files must agree (one plane, one component, the same
// width, height, depth and format); open refuses them otherwise.
class TOV_INTERNAL JsonFileDevice::ImageDataN : public JsonSet::ForwardingFrame {
public:
    // std::invalid_argument for an empty path list.
    ImageDataN(const std::vector<std::string>& paths, const nlohmann::json& attributes,
               const nlohmann::json& metadata, bool mayWrite = true);
    // The same, every part sharing the two documents.
    ImageDataN(const std::vector<std::string>& paths, const std::shared_ptr<const nlohmann::json>& attributes,
               const std::shared_ptr<const nlohmann::json>& metadata, bool mayWrite = true);
    ~ImageDataN() override;

    ImageDataN(const ImageDataN&) = delete;
    ImageDataN& operator=(const ImageDataN&) = delete;

    // Opens every part; a part that fails abandons those already open (none
    // of them takes its file's name) and answers false. Parts that disagree
    // in geometry throw std::runtime_error. A write open answers false,
    // creating nothing, when two of the paths name one file.
    bool open(OpenMode mode) override;
    // Every file of a frame written takes its name only when every one of
    // them was written whole and closed and no call of the frame failed:
    // otherwise close throws and leaves every old file as it was (a rename
    // that fails leaves the files before it new, the others old). The
    // destructor does the same for a frame left open, throwing nothing.
    void close() override;

    long long planes() const override;
    long long currentPlane() const override;
    // Planes past the last file are refused when used (std::out_of_range).
    void setCurrentPlane(long long plane) override;
    // Every part checks its own reads; a frame of several files read is
    // opened while no update's commit is under way, all its files under one
    // document, or its open answers false.
    void watchDocument(std::shared_ptr<const JsonSet::DocumentWatch> watch) override;
    void listRenamesIn(std::shared_ptr<JsonSet::FrameCommits> commits) override;
    void reportFailuresTo(std::shared_ptr<detail::WriterOutcome> device) override;
    // ImageData::readOwnNameOnceGone for one part.
    void partReadsOwnNameOnceGone(std::size_t part, std::string own) {
        m_parts.at(part)->readOwnNameOnceGone(std::move(own));
    }
    // The part's file is `name` in `folder` (ImageData::writeIn).
    void writePartIn(std::size_t part, std::shared_ptr<const detail::Folder> folder, std::string name);
    // ImageData::useMetadataRecord for every part.
    void useMetadataRecord(const std::shared_ptr<const IoImageFileRecords::Metadata>& record) {
        for (const auto& part : m_parts) part->useMetadataRecord(record);
    }

protected:
    // The part at the current plane.
    IoImageDataDevice& target() const override;

private:
    void checkPartsAgree() const;
    // finish() then commit() on every part, as close() says.
    void closeParts(bool closing);

    std::vector<std::string> m_paths;
    long long m_currentPlane = 0;
    std::vector<std::shared_ptr<ImageData>> m_parts;
};

}  // namespace Tov
