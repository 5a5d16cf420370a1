#pragma once
// State of a JSON-set device: the document, the caches derived from it, and
// the repairs and defaults that answer for what a document lacks. Repairs and
// defaults act on the caches only; the document keeps what was read plus what
// the setters, the lengthening of "frames" and the generated frame names add.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/IoFileDevice.h"
#include "tov/core/IoImageFileRecords.h"
#include "tov/core/detail/DeviceOverImpl.h"
#include "tov/core/detail/Os.h"
#include "tov/core/detail/WriterOutcome.h"
#include "tov/jsonset/JsonFileDevice.h"
#include "tov/jsonset/detail/SetJournal.h"
#include "tov/jsonset/detail/SetLock.h"
#include "tov/metadata/LoopIndexTable.h"

namespace Tov {

namespace JsonSet {
struct DocumentStamp;
class DocumentWatch;
class FrameCommits;
class UnwrittenFrames;
}  // namespace JsonSet

class TOV_INTERNAL JsonFileDevice::Impl {
public:
    using json = nlohmann::json;
    using LoopIndexTable = std::vector<std::vector<std::uint32_t>>;

    // Bounds on counts a document states: the loop-index table and the
    // default stage points are built from them, and a crafted document must
    // not ask for gigabytes. The frames are those of the loop-index table's
    // own limit; a TIFF sample count is 16-bit.
    static constexpr std::int64_t kMaxSequenceCount =
        static_cast<std::int64_t>(JsonMetadata::LoopIndexTable::kMaxRows);
    static constexpr std::int64_t kMaxComponentCount = 65535;
    // Default stage points of the loops without parameters, all loops of an
    // experiment together (some 30 MB of JSON): far more positions than a
    // multipoint acquisition visits.
    static constexpr std::int64_t kMaxDefaultStagePoints = std::int64_t{1} << 16;
    // What a document's counts alone may make: a set written through the
    // library lists every frame, so past a few thousand (some 2 MB of default
    // stage points or listed rows) the frames the document lists bound the
    // default stage points and the rows of the loop-index table it lists, and
    // a listed row has on average no more indexes than kIndexesPerFrame.
    static constexpr std::int64_t kClaimedFramesFloor = 4096;
    static constexpr std::int64_t kIndexesPerFrame = 16;

    // A stage-point loop of the experiment cache whose default points are
    // not built: `points` of them, at defaultStagePosition(0 .. points - 1).
    struct DefaultStagePoints {
        std::size_t loop;
        int points;
    };

    Impl() = default;
    explicit Impl(std::wstring path) : m_fileName(std::move(path)) {}
    Impl(std::size_t size, const void* data);
    virtual ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Device operations.
    bool open(IoDevice::OpenMode mode);
    // Writes the document back, then closes; once a write of the device's
    // own has failed (a setter, a frame's open, write or close), nothing is
    // written back: the document is left as a killed writer leaves it, and
    // close throws.
    void close();
    // As close, but nothing is written back and nothing thrown: for a
    // destructor, once the device's writer failed.
    void closeWithoutWriting();
    // Whether a write of the device's own failed since it was opened; the
    // facade's setters mark it too, when the record they convert cannot be.
    bool writerFailed() const { return m_outcome->failed(); }
    void failWriter() noexcept { m_outcome->fail(); }
    bool writing() const;
    // Whether the open emptied the document (Write, WriteUpdate).
    bool emptiesDocument() const { return (m_openMode & IoDevice::Write) != 0; }
    void flush();
    IoDevice::OpenMode openMode() const { return m_openMode; }
    std::string filename() const;
    unsigned sequenceCount();
    bool sequenceIndex(const std::vector<std::uint32_t>& indexes, std::uint32_t* out);
    std::vector<std::uint32_t> loopIndexes(std::uint32_t index);
    LoopIndexTable allLoopIndexes();
    json contents();
    json rawMetadata();
    json attributes();
    json experiment();
    json metadata();
    json textInfo();
    json frameMetadata(std::uint32_t index);
    void setMember(const char* key, const json& value);
    void setFrameMember(std::uint32_t index, const char* key, const json& value);
    json frameRef(std::uint32_t index);
    std::unique_ptr<IoImageDataDevice> imageData(std::uint32_t index);
    json customMetadata();
    std::vector<std::string> allFrameFilenames();

    bool copyFile(const std::string& from, const std::string& to, bool overwrite) const;
    bool moveFile(const std::string& from, const std::string& to) const;
    bool deleteFile(const std::string& path) const;

    // Access checks: std::logic_error unless the open mode has a bit of the mask.
    void checkOpen() const;
    void checkReadAccess() const;
    void checkWriteAccess() const;

    // Repairs and defaults.
    void fixMissingAttributes(json& attributes) const;
    // Loops without "parameters" get defaults built from their "count"; a
    // stage-point loop gets no more default points than the set has frames,
    // and all of them together no more than kMaxDefaultStagePoints.
    void fixMissingExperiment(json& experiment, std::int64_t sequenceCount) const;
    // The same, except that the default stage points are not built: the
    // stage-point loops that need them are left without "parameters" and
    // returned with their number of points, all loops together no more than
    // `pointBudget`. The sequence count is asked for only when a loop needs
    // default stage points.
    std::vector<DefaultStagePoints> repairExperiment(json& experiment,
                                                     const std::function<std::int64_t()>& sequenceCount,
                                                     std::int64_t pointBudget = kMaxDefaultStagePoints) const;
    // Gives the loops that repairExperiment left their default stage points.
    void addDefaultStagePoints(json& experiment, const std::vector<DefaultStagePoints>& loops) const;
    json defaultTimeLapseLoopParameters(int count, double periodMs) const;
    json defaultZStackLoopParameters(int homeIndex, double stepUm) const;
    json defaultMPointLoopParameters(int count) const;
    static std::array<double, 3> defaultStagePosition(std::uint32_t point);
    json defaultExperiment(const json& attributes) const;
    json defaultGlobalMetadata(const json& attributes, const json& experiment) const;
    // Default metadata as it is kept: the record's JSON form with its first
    // channel only, and how many channels the answer has. The others differ
    // from the first in name and colour only and are made when asked for.
    struct DefaultChannels {
        json metadata;
        std::size_t channels = 1;
    };
    DefaultChannels defaultChannels(const json& attributes, const json& experiment) const;
    // The whole default metadata document.
    static json withChannels(const DefaultChannels& defaults);
    // `unbuilt` names the loops of `experiment` whose default stage points
    // repairExperiment left to be computed here.
    json defaultFrameMetadata(const std::vector<std::uint32_t>& loopIndexes, const json& experiment,
                              const std::vector<DefaultStagePoints>& unbuilt = {});
    std::string absoluteFramePath(const std::string& name);
    // The folder a writer's frame name lies in, opened once, and the name in
    // it; no folder when the device holds none, or the name's folder cannot
    // be opened from it (then the frame goes by its path).
    std::pair<std::shared_ptr<const detail::Folder>, std::string> frameFolder(const std::string& name);
    // "seq001_c1.tif" ...: componentCount names for one frame.
    std::vector<std::string> generatedFrameNames(std::uint32_t index, const json& attributes) const;

    // Caches.
    json& cachedJson();
    const json& cachedAttributes();
    // The repaired experiment without the default stage points it is
    // answered with (cachedExperimentPoints lists them).
    const json& cachedExperiment();
    const std::vector<DefaultStagePoints>& cachedExperimentPoints();
    // The document's "metadata", or the default channels (built once, kept
    // with the first channel only: see metadataAnswer).
    const json& cachedMetadata();
    // The metadata the device answers: the stored document, or the default
    // channels made whole.
    json metadataAnswer();
    // The metadata a frame object is given: the metadata cache read through
    // the record with one frame, all channels or the first only. Built once
    // and shared by every frame object (and every part of one) handed out.
    std::shared_ptr<const json> cachedFrameMetadata(bool firstChannelOnly);
    // That metadata read as the record, for the new files of a writer's
    // frames; none when it does not read (a frame's open then refuses it).
    std::shared_ptr<const IoImageFileRecords::Metadata> cachedFrameMetadataRecord(bool firstChannelOnly);
    // Whether the metadata cache is the document's own rather than defaults.
    bool metadataStored();
    // The attributes a frame object is given (one sequence, no row width of
    // the set's), for a frame of one file and for each file of a frame of
    // one file per component (one component), with the set's component
    // count. Built once and shared like the frame metadata.
    struct FrameAttributes {
        std::int64_t componentCount = 0;
        std::shared_ptr<const json> wholeFrame;
        std::shared_ptr<const json> oneComponent;
    };
    const FrameAttributes& cachedFrameAttributes();
    const json& cachedTextInfo();
    const JsonMetadata::LoopIndexTable& cachedLoopIndexes();
    json& cachedFrame(std::uint32_t index);
    // The number of entries of the document's "frames" (0 when it has none).
    std::uint64_t listedFrames();

private:
    template <class T>
    struct Cache {
        bool valid = false;
        T value{};
    };

    // Reads and parses the document at open: false when it cannot be opened.
    bool loadDocument();
    json writeBackRecord() const;
    // The document just written, with this record and text, is the one in place.
    void restamp(json record, const std::string& text);
    std::vector<std::string> watchedKeys() const;
    json namedFrames();

    // The writer's outcome, marked by the setters and by the frames handed
    // out (which may outlive the device; a new open has an outcome of its own).
    std::shared_ptr<detail::WriterOutcome> m_outcome = std::make_shared<detail::WriterOutcome>();
    // The frames of this open not written whole, when it emptied the document.
    std::shared_ptr<JsonSet::UnwrittenFrames> m_unwritten;
    bool m_modified = false;
    IoDevice::OpenMode m_openMode = IoDevice::NotOpen;
    std::wstring m_fileName;
    // The open document file; a write-back goes to a new file renamed over it.
    IoFileDevice m_file;
    // Held from a writing open until close (SetLock.h): the lock on the
    // set's folder, opened once, which every write of the document and of a
    // frame file is relative to, and the subfolders frame names lead into,
    // each opened once from it when a frame first needs it.
    JsonSetLock::FolderLocks m_lock;
    std::shared_ptr<const detail::Folder> m_folder;
    std::map<std::string, std::shared_ptr<const detail::Folder>> m_subfolders;
    // Kept beside the document from a writing open until close (SetJournal.h).
    std::shared_ptr<JsonSet::Journal> m_journal;
    Cache<json> m_document;
    // The document file the cached document was read from.
    std::shared_ptr<const JsonSet::DocumentStamp> m_stamp;
    // What the document's commit record (SetCommit.h) said, taken out of
    // it, and the key of the document's text.
    json m_record;
    std::string m_textKey;
    // What the frames of a reader check (made when the first is handed out).
    std::shared_ptr<const JsonSet::DocumentWatch> m_watch;
    // The folders the frames handed out renamed files into, synced before
    // the document is written back and at close.
    std::shared_ptr<JsonSet::FrameCommits> m_frameCommits;
    Cache<json> m_attributes;
    Cache<FrameAttributes> m_frameAttributes;  // valid with m_attributes
    Cache<json> m_metadata;
    std::size_t m_defaultChannels = 1;  // valid with m_metadata when it is not stored
    bool m_metadataStored = false;      // valid with m_metadata
    std::array<Cache<std::shared_ptr<const json>>, 2> m_frameMetadata;  // valid with m_metadata
    // valid with m_metadata
    std::array<Cache<std::shared_ptr<const IoImageFileRecords::Metadata>>, 2> m_frameMetadataRecords;
    Cache<json> m_experiment;
    std::vector<DefaultStagePoints> m_experimentPoints;  // valid with m_experiment
    Cache<json> m_textInfo;
    Cache<JsonMetadata::LoopIndexTable> m_loopIndexes;
};

}  // namespace Tov
