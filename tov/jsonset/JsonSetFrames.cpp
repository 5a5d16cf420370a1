// Frame objects of a set: one TIFF file per frame (ImageData) or one
// single-component TIFF file per component (ImageDataN), and the device's
// choice between them.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "tov/core/IoImageFileRecords.h"
#include "tov/core/detail/Os.h"
#include "tov/core/detail/RegularFile.h"
#include "tov/jsonset/JsonFileDevice.h"
#include "tov/jsonset/detail/JsonFileDeviceImpl.h"
#include "tov/jsonset/detail/JsonSetFrames.h"
#include "tov/jsonset/detail/JsonSetNumbers.h"
#include "tov/jsonset/detail/SetJournal.h"
#include "tov/jsonset/detail/SetPaths.h"
#include "tov/tiff/TifFileDevice.h"
#include "tov/tiff/detail/TifFileDeviceImpl.h"

namespace Tov {
namespace {

using json = nlohmann::json;
using Records = IoImageFileRecords;

constexpr const char* kNotAvailable = "JsonFileDevice::ImageData::idd imageDataDevice not available";
// The rectangle calls are refused under the whole-plane names; the texts are kept exactly
// (callers match them).
constexpr const char* kReadRectNotImplemented =
    "JsonFileDevice::ImageData::readCurrentPlane: not implemented";
constexpr const char* kWriteRectNotImplemented =
    "JsonFileDevice::ImageData::writeCurrentPlane: not implemented";

bool hasBoth(IoImageDataDevice::OpenMode mode) {
    return (mode & IoImageDataDevice::Read) != 0 && (mode & IoImageDataDevice::Write) != 0;
}

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

JsonSet::DocumentStamp stampOf(const struct stat& info, const std::string& path) {
    return {path, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim)};
}

// The frame files that wait for one sync: each holds a descriptor meanwhile,
// and their bytes wait in memory. Large frames gain little by waiting.
constexpr std::size_t kUnsyncedBatch = 64;
constexpr std::int64_t kUnsyncedBytes = std::int64_t(64) << 20;

}  // namespace

std::optional<JsonSet::DocumentStamp> JsonSet::DocumentStamp::ofOpenFile(int fd, const std::string& path) {
    try {
        return stampOf(detail::statusOf(fd), path);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

bool JsonSet::DocumentStamp::stillInPlace() const {
    struct stat info {};
    if (detail::statusOf(path, info, true) != 0) return false;
    const DocumentStamp now = stampOf(info, path);
    return now.device == device && now.inode == inode && now.size == size && now.modifiedNs == modifiedNs;
}

bool JsonSet::DocumentStamp::sameAs(const DocumentStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs;
}

JsonSet::DocumentWatch::DocumentWatch(DocumentStamp opened, std::vector<std::string> keys)
    : m_path(opened.path), m_keys(std::move(keys)) {
    m_accepted.push_back(std::move(opened));
}

// The set a reader opened: its document's, and while an update's commit
// was under way the document that update is of, whose write-back ends it.
std::vector<std::string> JsonFileDevice::Impl::watchedKeys() const {
    std::vector<std::string> keys{m_textKey};
    const json* updates = JsonSet::commitRecordMember(m_record, JsonSet::kUpdatesMember);
    if (JsonSet::commitRecordMember(m_record, JsonSet::kNamesMember) != nullptr && updates != nullptr &&
        !updates->empty() && updates->front().is_string())
        keys.push_back(updates->front().get<std::string>());
    return keys;
}

std::optional<JsonSet::DocumentStamp> JsonSet::DocumentWatch::setInPlace(bool settled) const {
    struct stat info {};
    if (detail::statusOf(m_path, info, true) != 0) return std::nullopt;
    const DocumentStamp now = stampOf(info, m_path);
    const auto among = [](const std::vector<DocumentStamp>& stamps, const DocumentStamp& stamp) {
        return std::any_of(stamps.begin(), stamps.end(),
                           [&](const DocumentStamp& s) { return s.sameAs(stamp); });
    };
    const std::lock_guard<std::mutex> guard(m_mutex);
    if (among(m_refused, now)) return std::nullopt;
    if (!among(m_accepted, now)) {
        const std::optional<RecordedDocument> found = recordedDocumentAt(m_path);
        if (!found) return std::nullopt;
        // An update's write-back names the documents it is an update of.
        bool update = false;
        const json* updates = commitRecordMember(found->record, kUpdatesMember);
        for (std::size_t i = 0; updates != nullptr && i < updates->size() && !update; ++i)
            update = (*updates)[i].is_string() &&
                     std::find(m_keys.begin(), m_keys.end(), (*updates)[i].get_ref<const std::string&>()) !=
                         m_keys.end();
        if (!update) {
            m_refused.push_back(found->stamp);
            return std::nullopt;
        }
        m_accepted.push_back(found->stamp);
        m_keys.push_back(found->key);
        if (commitRecordMember(found->record, kNamesMember) != nullptr) m_committing.push_back(found->stamp);
        if (!found->stamp.sameAs(now)) return std::nullopt;  // replaced again meanwhile: looked at next time
    }
    if (settled && among(m_committing, now)) return std::nullopt;
    return now;
}

JsonSet::FrameCommits::FrameCommits() = default;
JsonSet::FrameCommits::~FrameCommits() = default;

void JsonSet::FrameCommits::add(std::shared_ptr<const detail::Folder> opened, const std::string& folder) {
    const std::lock_guard<std::mutex> guard(m_mutex);
    if (m_deferring) {
        Listed listed{std::move(opened), folder};
        if (std::find(m_folders.begin(), m_folders.end(), listed) == m_folders.end())
            m_folders.push_back(std::move(listed));
        return;
    }
    if (opened)
        opened->sync();
    else
        detail::syncFolder(folder);
}

void JsonSet::FrameCommits::syncAll(const std::string& what) {
    const std::lock_guard<std::mutex> guard(m_mutex);
    commitBatchLocked();
    while (!m_folders.empty()) {
        try {
            const Listed& listed = m_folders.back();
            if (listed.opened)
                listed.opened->sync();
            else
                detail::syncFolder(listed.path);
        } catch (const std::system_error& e) {
            throw std::system_error(e.code(), "JsonFileDevice: " + what);
        }
        m_folders.pop_back();
    }
}

void JsonSet::FrameCommits::setDeferring(bool deferring, bool detouring) {
    const std::lock_guard<std::mutex> guard(m_mutex);
    m_deferring = deferring;
    m_detouring = deferring && detouring;
}

bool JsonSet::FrameCommits::batchesSyncs() const {
    const std::lock_guard<std::mutex> guard(m_mutex);
    return batchingLocked();
}

bool JsonSet::FrameCommits::addUnsynced(Unsynced& file) {
    const std::lock_guard<std::mutex> guard(m_mutex);
    if (!batchingLocked()) return false;
    std::int64_t bytes = kUnsyncedBytes;
    try {
        bytes = detail::statusOf(file.replacement->fd()).st_size;
    } catch (const std::system_error&) {
        // Synced at once, with what it is.
    }
    m_unsynced.reserve(kUnsyncedBatch);
    m_unsynced.push_back(std::move(file));
    m_unsyncedBytes += bytes;
    if (m_unsynced.size() >= kUnsyncedBatch || m_unsyncedBytes >= kUnsyncedBytes) commitBatchLocked();
    return true;
}

void JsonSet::FrameCommits::commitBatch() {
    const std::lock_guard<std::mutex> guard(m_mutex);
    commitBatchLocked();
}

void JsonSet::FrameCommits::commitBatchLocked() {
    if (m_unsynced.empty()) return;
    std::vector<Unsynced> batch = std::move(m_unsynced);
    m_unsynced.clear();
    m_unsyncedBytes = 0;
    const detail::NameMark named(m_mark);
    // Called with what the file at `at` threw: every file from `from` on
    // goes unnamed (the device writes no document over them), and the
    // failure is thrown with the frame's path.
    const auto failedAt = [&](std::size_t at, std::size_t from) {
        for (std::size_t i = from; i < batch.size(); ++i) {
            if (batch[i].frame) batch[i].frame->fail();
            if (batch[i].device) batch[i].device->fail();
            batch[i].replacement->dropFinished();
        }
        try {
            throw;
        } catch (const std::system_error& e) {
            throw std::system_error(e.code(), "JsonFileDevice: frame not written to " + batch[at].path);
        }
    };
    // Every file synced first, then every one named: no name changes in the
    // folder between the syncs. The writing out of all of them starts before
    // the first sync, which a journalling file system then commits with the
    // others' in one go.
    for (Unsynced& file : batch) file.replacement->startWriteBack();
    for (std::size_t at = 0; at < batch.size(); ++at) {
        try {
            batch[at].hidden = batch[at].replacement->finishBeside();
        } catch (...) {
            failedAt(at, 0);
        }
    }
    // The names that nothing had are in the journal before any is given,
    // each with the identity of the finished file that takes it.
    if (const std::shared_ptr<Journal> journal = m_journal.lock()) {
        try {
            std::vector<std::string> placed;
            std::map<std::string, FileIdentity> identities;
            const auto look = [](const Unsynced& file, const std::string& path, struct stat& status) {
                const std::string name = std::filesystem::path(path).filename().string();
                return file.opened ? file.opened->statusOf(name, status)
                                   : detail::statusOf(path, status, false);
            };
            for (const Unsynced& file : batch) {
                struct stat status {};
                if (look(file, file.path, status) != ENOENT) continue;
                placed.push_back(file.path);
                if (const int error = look(file, file.hidden, status); error != 0)
                    detail::throwSystemError(error, "frame file not looked at: " + file.hidden);
                identities[file.path] = identityOf(status);
            }
            journal->recordPlaced(placed, identities);
        } catch (...) {
            failedAt(0, 0);
        }
    }
    for (std::size_t at = 0; at < batch.size(); ++at) {
        Unsynced& file = batch[at];
        try {
            file.replacement->renameFinished();
            Listed listed{file.opened, file.folder};
            if (std::find(m_folders.begin(), m_folders.end(), listed) == m_folders.end())
                m_folders.push_back(std::move(listed));
        } catch (...) {
            failedAt(at, at);
        }
    }
}

void JsonSet::FrameCommits::discardBatch() noexcept {
    std::vector<Unsynced> batch;
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        batch.swap(m_unsynced);
        m_unsyncedBytes = 0;
    }
    // Each replacement removes its hidden file as it goes.
}

void JsonSet::FrameCommits::recordJournal() {
    std::shared_ptr<Journal> journal;
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        journal = m_journal.lock();
    }
    if (journal) journal->record();
}

bool JsonSet::FrameCommits::detouring() const {
    const std::lock_guard<std::mutex> guard(m_mutex);
    return m_detouring;
}

void JsonSet::FrameCommits::reserveDetour() {
    const std::lock_guard<std::mutex> guard(m_mutex);
    m_detours.reserve(m_detours.size() + 1);
}

void JsonSet::FrameCommits::addDetour(Detour detour) noexcept {
    const std::lock_guard<std::mutex> guard(m_mutex);
    const auto earlier = std::find_if(m_detours.begin(), m_detours.end(),
                                      [&](const Detour& d) { return d.target == detour.target; });
    if (earlier == m_detours.end()) {
        m_detours.push_back(std::move(detour));
        return;
    }
    // Nothing names the file that waited before (a document naming it would
    // have been committed and the list emptied).
    (void)detail::removeFile(earlier->fresh);
    *earlier = std::move(detour);
}

std::vector<JsonSet::Detour> JsonSet::FrameCommits::detours() const {
    const std::lock_guard<std::mutex> guard(m_mutex);
    return m_detours;
}

std::string JsonSet::FrameCommits::readPath(const std::string& path) const {
    const std::lock_guard<std::mutex> guard(m_mutex);
    for (const Detour& detour : m_detours)
        if (detour.path == path) return detour.fresh;
    return path;
}

void JsonSet::FrameCommits::detoursCommitted() {
    const std::lock_guard<std::mutex> guard(m_mutex);
    m_committed = true;
}

void JsonSet::FrameCommits::clearDetours() {
    const std::lock_guard<std::mutex> guard(m_mutex);
    m_detours.clear();
    m_committed = false;
}

void JsonSet::FrameCommits::discardDetours() noexcept {
    const std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_committed)
        for (const Detour& detour : m_detours) (void)removeFresh(detour);
    m_detours.clear();
    m_committed = false;
}

void JsonSet::UnwrittenFrames::opened(std::uint32_t index) {
    const std::lock_guard<std::mutex> guard(m_mutex);
    m_frames.insert(index);
}

void JsonSet::UnwrittenFrames::writtenWhole(std::uint32_t index) noexcept {
    const std::lock_guard<std::mutex> guard(m_mutex);
    if (m_frames.erase(index) != 0) m_written = true;
}

std::vector<std::uint32_t> JsonSet::UnwrittenFrames::frames() const {
    const std::lock_guard<std::mutex> guard(m_mutex);
    return {m_frames.begin(), m_frames.end()};
}

bool JsonSet::UnwrittenFrames::takeWritten() noexcept {
    const std::lock_guard<std::mutex> guard(m_mutex);
    return std::exchange(m_written, false);
}

IoDevice::OpenMode toFileOpenMode(IoImageDataDevice::OpenMode mode) {
    return (mode & IoImageDataDevice::Write) != 0 ? IoDevice::Write : IoDevice::Read;
}

// ---------------------------------------------------------------------------------------------
// The forwarding both frame classes share

IoImageDataDevice& JsonSet::ForwardingFrame::readingTarget() {
    IoImageDataDevice& to = target();
    to.setPropertyInt(PropertyStrictTiff, propertyInt(PropertyStrictTiff));
    return to;
}

void JsonSet::ForwardingFrame::watchDocument(std::shared_ptr<const DocumentWatch> watch) {
    m_document = std::move(watch);
}

void JsonSet::ForwardingFrame::reportFailuresTo(std::shared_ptr<detail::WriterOutcome> device) {
    m_device = std::move(device);
}

void JsonSet::ForwardingFrame::reportWritesTo(std::shared_ptr<UnwrittenFrames> frames, std::uint32_t index) {
    m_unwritten = std::move(frames);
    m_index = index;
}

// After the read: a document still in place means no frame file of the set
// had changed when the read was over, so the pixels are the old set's.
void JsonSet::ForwardingFrame::checkDocument() const {
    if (m_document && !m_document->setInPlace())
        throw std::runtime_error("JsonFileDevice: the set was replaced while a frame was read");
}

const void* JsonSet::ForwardingFrame::memoryMappedPlane() const {
    return target().memoryMappedPlane();
}
bool JsonSet::ForwardingFrame::isTiled(long long* tileWidth, long long* tileHeight) const {
    return target().isTiled(tileWidth, tileHeight);
}
bool JsonSet::ForwardingFrame::isStriped(long long* rowsPerStrip) const {
    return target().isStriped(rowsPerStrip);
}
IoImageDataDevice::Interpretation JsonSet::ForwardingFrame::interpretation() const {
    return target().interpretation();
}
IoImageDataDevice::DataFormat JsonSet::ForwardingFrame::dataFormat() const {
    return target().dataFormat();
}
long long JsonSet::ForwardingFrame::width() const {
    return target().width();
}
long long JsonSet::ForwardingFrame::height() const {
    return target().height();
}
long long JsonSet::ForwardingFrame::bitsPerComponentUsed() const {
    return target().bitsPerComponentUsed();
}
long long JsonSet::ForwardingFrame::bitsPerComponentStored() const {
    return target().bitsPerComponentStored();
}
long long JsonSet::ForwardingFrame::componentsPerPixel() const {
    return target().componentsPerPixel();
}
long long JsonSet::ForwardingFrame::lineAlignment() const {
    return target().lineAlignment();
}
long long JsonSet::ForwardingFrame::planes() const {
    return target().planes();
}
long long JsonSet::ForwardingFrame::currentPlane() const {
    return target().currentPlane();
}
void JsonSet::ForwardingFrame::setCurrentPlane(long long plane) {
    target().setCurrentPlane(plane);
}
long long JsonSet::ForwardingFrame::currentTileX() const {
    return target().currentTileX();
}
long long JsonSet::ForwardingFrame::currentTileY() const {
    return target().currentTileY();
}
void JsonSet::ForwardingFrame::setCurrentTile(long long x, long long y) {
    target().setCurrentTile(x, y);
}
long long JsonSet::ForwardingFrame::currentStrip() const {
    return target().currentStrip();
}
void JsonSet::ForwardingFrame::setCurrentStrip(long long row) {
    target().setCurrentStrip(row);
}
void JsonSet::ForwardingFrame::readCurrentPlane(void* dst, long long stride) {
    readingTarget().readCurrentPlane(dst, stride);
    checkDocument();
}
void JsonSet::ForwardingFrame::readCurrentTile(void* dst, long long stride) {
    readingTarget().readCurrentTile(dst, stride);
    checkDocument();
}
void JsonSet::ForwardingFrame::readCurrentStrip(void* dst, long long stride) {
    readingTarget().readCurrentStrip(dst, stride);
    checkDocument();
}
void JsonSet::ForwardingFrame::writeCurrentPlane(const void* src, long long stride) {
    target().writeCurrentPlane(src, stride);
}
void JsonSet::ForwardingFrame::writeCurrentTile(const void* src, long long stride) {
    target().writeCurrentTile(src, stride);
}
void JsonSet::ForwardingFrame::writeCurrentStrip(const void* src, long long stride) {
    target().writeCurrentStrip(src, stride);
}
void JsonSet::ForwardingFrame::readCurrentPlaneRect(void*, long long, const Rectangle&) {
    throw std::logic_error(kReadRectNotImplemented);
}
void JsonSet::ForwardingFrame::writeCurrentPlaneRect(const void*, long long, const Rectangle&) {
    throw std::logic_error(kWriteRectNotImplemented);
}

// ---------------------------------------------------------------------------------------------
// The device's frame objects

std::unique_ptr<IoImageDataDevice> JsonFileDevice::Impl::imageData(std::uint32_t index) {
    checkOpen();
    json& entry = cachedFrame(index);
    const FrameAttributes& attributes = cachedFrameAttributes();
    // A stored metadata document the record cannot read refuses every frame
    // object, whichever part of it the frame keeps.
    if (metadataStored()) cachedFrameMetadata(false);
    const std::string frame = std::to_string(index);

    const bool hasFiles = entry.is_object() && entry.contains("files") && entry["files"].is_array();
    if (!hasFiles) {
        if ((m_openMode & (IoDevice::Write | IoDevice::Append)) == 0)
            throw std::runtime_error("JsonFileDevice: files missing for frame #" + frame);
        json names = generatedFrameNames(index, cachedAttributes());
        JsonSet::asObject(entry)["files"] = std::move(names);
        m_modified = true;
    }
    const auto names = entry["files"].get<std::vector<std::string>>();
    // A frame outside the set's folder (named by an absolute path, or reached
    // through ".." or a link) may be anything: it is read, never written. Nor
    // is a frame that is the document itself, which closing would overwrite.
    const std::string document = filename();
    const JsonSetPaths::SetFolder folder(document);
    bool mayWrite = true;
    std::set<std::string_view> checked;  // a name listed again leads where it led
    for (const std::string& name : names) {
        if (!checked.insert(name).second) continue;
        const JsonSetPaths::SetFolder::Frame found = folder.frame(name);
        if (found.reach == JsonSetPaths::Reach::Refused)
            throw std::runtime_error("JsonFileDevice: unsafe file name for frame #" + frame);
        mayWrite =
            mayWrite && found.reach == JsonSetPaths::Reach::Own && !document.empty() && !found.isDocument;
    }

    // A reader holds no lock: its frames check that the set stays in place.
    // A writer holds the set's lock, so nobody replaces it meanwhile.
    auto watchedRead =
        [this](std::unique_ptr<JsonSet::ForwardingFrame> made) -> std::unique_ptr<IoImageDataDevice> {
        if (m_openMode == IoDevice::Read && m_stamp) {
            if (!m_watch) m_watch = std::make_shared<const JsonSet::DocumentWatch>(*m_stamp, watchedKeys());
            made->watchDocument(m_watch);
        }
        made->listRenamesIn(m_frameCommits);
        return made;
    };
    // A writer's frames tell it of their failures; those of a writer that
    // emptied its document keep a frame not written whole out of it.
    auto watched = [this, &watchedRead, index](
                       std::unique_ptr<JsonSet::ForwardingFrame> made) -> std::unique_ptr<IoImageDataDevice> {
        if (writing()) made->reportFailuresTo(m_outcome);
        if (emptiesDocument()) made->reportWritesTo(m_unwritten, index);
        return watchedRead(std::move(made));
    };
    // A reader of a document that named files where they waited for a
    // commit reads each by its own name once the commit has taken the
    // waiting name away.
    const auto ownName = [this, &names](std::size_t part) -> std::string {
        if (m_openMode != IoDevice::Read) return {};
        const json* pairs = JsonSet::commitRecordMember(m_record, JsonSet::kNamesMember);
        for (std::size_t i = 0; pairs != nullptr && i < pairs->size(); ++i) {
            const json& pair = (*pairs)[i];
            if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string() &&
                pair[0].get_ref<const std::string&>() == names[part] &&
                JsonSetPaths::isSafe(pair[1].get_ref<const std::string&>()))
                return absoluteFramePath(pair[1].get<std::string>());
        }
        return {};
    };
    if (names.size() == 1) {
        auto made = std::make_unique<JsonFileDevice::ImageData>(
            absoluteFramePath(names[0]), attributes.wholeFrame, cachedFrameMetadata(false), mayWrite);
        if (std::string own = ownName(0); !own.empty()) made->readOwnNameOnceGone(std::move(own));
        if (mayWrite) {
            if (auto [in, name] = frameFolder(names[0]); in) made->writeIn(std::move(in), std::move(name));
            made->useMetadataRecord(cachedFrameMetadataRecord(false));
        }
        return watched(std::move(made));
    }

    if (names.empty() || static_cast<std::int64_t>(names.size()) != attributes.componentCount)
        throw std::runtime_error("JsonFileDevice: unexpected number of files for frame #" + frame);
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const std::string& name : names) paths.push_back(absoluteFramePath(name));
    auto made = std::make_unique<JsonFileDevice::ImageDataN>(paths, attributes.oneComponent,
                                                             cachedFrameMetadata(true), mayWrite);
    for (std::size_t part = 0; part < names.size(); ++part)
        if (std::string own = ownName(part); !own.empty())
            made->partReadsOwnNameOnceGone(part, std::move(own));
    for (std::size_t part = 0; mayWrite && part < names.size(); ++part)
        if (auto [in, name] = frameFolder(names[part]); in)
            made->writePartIn(part, std::move(in), std::move(name));
    if (mayWrite) made->useMetadataRecord(cachedFrameMetadataRecord(true));
    return watched(std::move(made));
}

std::pair<std::shared_ptr<const detail::Folder>, std::string> JsonFileDevice::Impl::frameFolder(
    const std::string& name) {
    if (!m_folder || !writing()) return {};
    const std::filesystem::path path(name);
    std::string leaf = path.filename().string();
    const std::string sub = path.parent_path().string();
    if (sub.empty()) return {m_folder, std::move(leaf)};
    std::shared_ptr<const detail::Folder>& held = m_subfolders[sub];
    if (!held) {
        std::shared_ptr<const detail::Folder> opened;
        try {
            opened = std::make_shared<const detail::Folder>(*m_folder, sub);
        } catch (const std::system_error&) {
            m_subfolders.erase(sub);
            return {};
        }
        // The writer's journal names every folder it makes names in.
        if (m_journal) m_journal->recordFolder(detail::folderOf(absoluteFramePath(name)));
        held = std::move(opened);
    }
    return {held, std::move(leaf)};
}

// ---------------------------------------------------------------------------------------------
// ImageData

JsonFileDevice::ImageData::ImageData(const std::string& path, const json& attributes, const json& metadata,
                                     bool mayWrite)
    : ImageData(path, std::make_shared<const json>(attributes), std::make_shared<const json>(metadata),
                mayWrite) {}

JsonFileDevice::ImageData::ImageData(const std::string& path, std::shared_ptr<const json> attributes,
                                     std::shared_ptr<const json> metadata, bool mayWrite)
    : m_path(path),
      m_tiff(std::make_unique<TifFileDevice>(path)),
      m_attributes(std::move(attributes)),
      m_metadata(std::move(metadata)),
      m_mayWrite(mayWrite) {}

// A frame left open is closed (a write whole takes its file's name, whatever
// exception of the caller's may be passing by); the TIFF frame object goes
// first, then its device, which closes the file.
JsonFileDevice::ImageData::~ImageData() {
    try {
        if (!m_written.empty()) {
            finish();
            if (written()) {
                commit();
                noteWrittenWhole();
            }
        }
    } catch (...) {
        // A destructor cannot report it: the old file stays.
    }
    discardWritten();
    m_frame.reset();
    m_tiff.reset();
}

template <class Operation>
auto JsonFileDevice::ImageData::own(Operation operation) -> decltype(operation()) {
    try {
        return m_outcome->run(operation);
    } catch (...) {
        if (m_outcome->failed() && deviceOutcome()) deviceOutcome()->fail();
        throw;
    }
}

void JsonFileDevice::ImageData::abandon() noexcept {
    m_frame.reset();
    m_tiff.reset();
    discardWritten();
    if (openMode() != NotOpen) IoImageDataDevice::close();
}

void JsonFileDevice::ImageData::discardWritten() noexcept {
    if (m_written.empty()) return;
    m_frame.reset();
    m_tiff.reset();
    m_replacement.reset();  // removes the hidden file
    m_written.clear();
}

bool JsonFileDevice::ImageData::open(OpenMode mode) {
    // A TIFF is read or created, never both: "wb" on a file meant to be read
    // would empty it.
    if (hasBoth(mode) || ((mode & Write) != 0 && !m_mayWrite)) return false;
    if (openMode() != NotOpen) close();
    if ((mode & Write) == 0) return openFile(mode);
    // A write starts afresh: its open (the hidden file made, the new file's
    // fields written) is one of the frame's own operations.
    m_outcome->reset();
    m_pieces.clear();
    m_whole = false;
    const bool opened = own([&] { return openFile(mode); });
    if (opened) noteOpenedForWriting();
    return opened;
}

bool JsonFileDevice::ImageData::openFile(OpenMode mode) {
    const detail::NameMark named(m_commits ? m_commits->mark() : std::string());
    // Each open has a TIFF device of its own: over the file, or over the
    // hidden file a write goes to.
    m_frame.reset();
    m_tiff.reset();
    if ((mode & Write) != 0) {
        // Only a regular file is replaced (a folder, a device or a dangling
        // link named like a frame stays), as a write onto it would be refused.
        // The one look at the name answers that, where the file lies and
        // what it is.
        detail::NameStatus look;
        m_inFolder = m_folder && !(look = m_folder->nameStatusOf(m_name)).isLink();
        if (m_inFolder) {
            if (look.error == 0 ? !S_ISREG(look.status.st_mode) : look.error != ENOENT) return false;
        } else if (detail::namesNonRegularFile(m_path, look)) {
            return false;
        }
        // The hidden file goes in the folder the writer opened, or beside
        // the file a link leads to, and takes the mode, group and owner of
        // the file it replaces.
        std::string replaced = m_path;
        try {
            // The writer's journal is on the disk before its first file.
            if (m_commits) m_commits->recordJournal();
            if (m_inFolder) {
                m_replacement =
                    std::make_unique<detail::FileReplacement>(*m_folder, m_name, detail::Replace::Over, look);
                replaced = detail::absolutePath(m_path).value_or(m_path);
            } else {
                replaced = JsonSetPaths::replacedPath(m_path, look).value_or(m_path);
                m_replacement =
                    look.isLink() || replaced != m_path
                        ? std::make_unique<detail::FileReplacement>(replaced, detail::Replace::Over)
                        : std::make_unique<detail::FileReplacement>(replaced, detail::Replace::Over, look);
            }
        } catch (const std::system_error& e) {
            m_replacement.reset();
            throw std::system_error(e.code(), "JsonFileDevice: frame not written to " + m_path);
        }
        m_writtenTarget = std::move(replaced);
        m_written = m_replacement->path();
    }
    IoImageDataDevice::open(mode);
    auto fail = [this] {
        m_frame.reset();
        if (m_tiff && m_tiff->openMode() != IoDevice::NotOpen) m_tiff->close();
        if (openMode() != NotOpen) IoImageDataDevice::close();
        discardWritten();
        return false;
    };
    try {
        // A new file is written through the replacement's descriptor, which
        // the TIFF device takes: a frame holds one descriptor per file while
        // it is written, and the file is not opened twice. A read meanwhile
        // sees the frame as written, waiting or not.
        // A file synced in a batch keeps a descriptor of the replacement's
        // for it; the TIFF device writes through one of its own.
        m_syncBatched = false;
        int handle = -1;
        if (!m_written.empty()) {
            m_syncBatched =
                m_commits && m_commits->batchesSyncs() && (handle = m_replacement->lendHandle()) >= 0;
            if (!m_syncBatched) handle = m_replacement->handOver();
        } else if (m_commits) {
            // A frame read sees the frames written before it under their names.
            m_commits->commitBatch();
        }
        m_tiff = !m_written.empty() ? tiffDeviceOverNewFile(m_written, handle, !m_syncBatched)
                 : m_commits        ? std::make_unique<TifFileDevice>(m_commits->readPath(m_path))
                                    : std::make_unique<TifFileDevice>(m_path);
        bool opened = m_tiff->open(toFileOpenMode(mode), IoImageFileDevice::DefaultOptions, nullptr);
        if (!opened && m_written.empty() && !m_ownPath.empty()) {
            // The waiting name the reader's document gives is gone: the
            // file it held has its own name.
            struct stat status {};
            if (detail::statusOf(m_path, status, false) == ENOENT) {
                m_tiff = std::make_unique<TifFileDevice>(m_ownPath);
                opened = m_tiff->open(toFileOpenMode(mode), IoImageFileDevice::DefaultOptions, nullptr);
            }
        }
        if (!opened) return fail();
        if ((mode & Write) != 0) {
            // A new file learns its size, depth and channels before any pixel.
            if (!m_attributes->is_null()) m_tiff->setAttributes(*m_attributes);
            if (m_metadataRecord)
                setMetadataRecord(*m_tiff, *m_metadataRecord);
            else if (!m_metadata->is_null())
                m_tiff->setMetadata(*m_metadata);
        }
        m_frame = m_tiff->imageData(0);
        if (!m_frame->open(mode)) return fail();
    } catch (...) {
        try {
            fail();
        } catch (...) {
            discardWritten();
        }
        throw;
    }
    IoImageDataDevice::open(m_frame->openMode());
    m_planes = m_written.empty() ? 0 : m_frame->planes();
    return true;
}

void JsonFileDevice::ImageData::close() {
    finish();
    if (m_written.empty()) return;
    if (!written()) {
        const bool failed = m_outcome->failed();
        discardWritten();
        // The caller meant it written: the set must not name it as if it
        // were (a writer that lists its unwritten frames leaves it out).
        if (deviceOutcome() && !listsUnwritten()) deviceOutcome()->fail();
        throw std::runtime_error(
            std::string("JsonFileDevice::ImageData: frame not written to ") + m_path +
            (failed ? ": a write of the frame failed" : ": not every plane was written"));
    }
    commit();
    noteWrittenWhole();
}

void JsonFileDevice::ImageData::finish() {
    const bool writing = !m_written.empty();
    if (writing && m_frame) m_whole = everyPlaneWhole();
    IoImageDataDevice::close();
    const auto closeFile = [this] {
        // The frame refers to the device's format strategy, which closing the
        // device deletes: it goes first and is not kept.
        std::unique_ptr<IoImageDataDevice> frame = std::move(m_frame);
        if (frame && frame->openMode() != NotOpen) frame->close();
        frame.reset();
        if (m_tiff && m_tiff->openMode() != IoDevice::NotOpen) m_tiff->close();
    };
    try {
        if (writing)
            own(closeFile);
        else
            closeFile();
    } catch (...) {
        discardWritten();
        throw;
    }
}

void JsonFileDevice::ImageData::commit() {
    if (m_written.empty()) return;
    const detail::NameMark named(m_commits ? m_commits->mark() : std::string());
    // The file is on the disk whole (its header's link to the first
    // directory included) before it takes the frame's name; the folder is
    // synced with the others the device's frames changed, before the
    // document that names them. While the device's document stays live, the
    // file it names is left as it is: the new file waits under a fresh name
    // for the document that commits it.
    const std::string failure = "JsonFileDevice: frame not written to " + m_path;
    // A waiting file lies beside the file it becomes, in the same folder.
    const std::string folder = detail::folderOf(m_writtenTarget);
    bool batched = false;
    own([this, &failure, &folder, &batched] {
        bool waits = false;
        try {
            waits = waitsForDocument();
            if (m_syncBatched && !waits) {
                // Synced, named and its folder listed with the device's next batch.
                JsonSet::FrameCommits::Unsynced file{
                    nullptr, m_inFolder ? m_folder : nullptr, folder, m_path, m_outcome, deviceOutcome(), {}};
                file.replacement = std::move(m_replacement);
                if (m_commits->addUnsynced(file)) {
                    batched = true;
                    return;
                }
                // No batch comes any more: the file is synced here, by the
                // replacement's descriptor.
                m_replacement = std::move(file.replacement);
            }
            // The TIFF device synced the file when it closed it whole.
            if (!m_syncBatched) m_replacement->syncedByWriter();
            m_replacement->finishBeside();
        } catch (const std::system_error& e) {
            discardWritten();
            throw std::system_error(e.code(), failure);
        } catch (...) {
            discardWritten();
            throw;
        }
        // The rename is the replacement's, relative to the folder it made the
        // file in and only of the file it made: another user of the folder
        // who put a link at the hidden name meanwhile has it left there.
        try {
            if (waits) {
                // Everything that may fail comes before the rename.
                JsonSet::Detour detour{m_path, m_writtenTarget, {}, m_inFolder ? m_folder : nullptr};
                m_commits->reserveDetour();
                detour.fresh = m_replacement->renameFinished(detail::Beside::Visible);
                m_replacement.reset();
                m_written.clear();
                m_commits->addDetour(std::move(detour));
                return;
            }
            m_replacement->renameFinished();
            m_replacement.reset();
        } catch (const std::system_error& e) {
            dropFinished();
            throw std::system_error(e.code(), failure);
        } catch (...) {
            dropFinished();
            throw;
        }
    });
    m_written.clear();
    if (batched) return;
    try {
        if (m_commits)
            m_commits->add(m_inFolder ? m_folder : nullptr, folder);
        else if (m_inFolder)
            m_folder->sync();
        else
            detail::syncFolder(folder);
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), failure);
    }
}

// The finished file goes, if its hidden name still holds it.
void JsonFileDevice::ImageData::dropFinished() noexcept {
    if (m_replacement) m_replacement->dropFinished();
    m_replacement.reset();
    m_written.clear();
}

// A fresh name beside the file must lie in the folder the frame's name leads
// to, for the document to name it: a frame whose name is a link into another
// folder is replaced in place.
bool JsonFileDevice::ImageData::waitsForDocument() const {
    if (!m_commits || !m_commits->detouring()) return false;
    if (m_inFolder) return true;
    const std::optional<std::filesystem::path> folder = JsonSetPaths::resolvedPath(detail::folderOf(m_path));
    return folder && folder->string() == detail::folderOf(m_writtenTarget);
}

void JsonFileDevice::ImageData::listRenamesIn(std::shared_ptr<JsonSet::FrameCommits> commits) {
    m_commits = std::move(commits);
}

void JsonFileDevice::ImageData::writeIn(std::shared_ptr<const detail::Folder> folder, std::string name) {
    m_folder = std::move(folder);
    m_name = std::move(name);
}

void JsonFileDevice::ImageData::noteWritten(long long plane, long long row, long long column) {
    m_pieces.insert({plane, row, column});
}

bool JsonFileDevice::ImageData::everyPlaneWhole() const {
    long long rowsPerStrip = 0, tileWidth = 0, tileHeight = 0;
    const long long width = m_frame->width(), height = m_frame->height();
    // The pieces a plane is made of when it is not written at once.
    long long pieces = -1;
    if (m_frame->isStriped(&rowsPerStrip) && rowsPerStrip > 0)
        pieces = (height + rowsPerStrip - 1) / rowsPerStrip;
    else if (m_frame->isTiled(&tileWidth, &tileHeight) && tileWidth > 0 && tileHeight > 0)
        pieces = ((width + tileWidth - 1) / tileWidth) * ((height + tileHeight - 1) / tileHeight);
    for (long long plane = 0; plane < m_planes; ++plane) {
        if (m_pieces.count({plane, -1, -1}) != 0) continue;
        const auto first = m_pieces.lower_bound({plane, 0, 0});
        const auto end = m_pieces.lower_bound({plane + 1, -1, -1});
        if (pieces < 0 || std::distance(first, end) != pieces) return false;
    }
    return true;
}

void JsonFileDevice::ImageData::writeCurrentPlane(const void* src, long long stride) {
    own([&] {
        ForwardingFrame::writeCurrentPlane(src, stride);
        noteWritten(currentPlane(), -1, -1);
    });
}

void JsonFileDevice::ImageData::writeCurrentTile(const void* src, long long stride) {
    own([&] {
        ForwardingFrame::writeCurrentTile(src, stride);
        noteWritten(currentPlane(), currentTileY(), currentTileX());
    });
}

void JsonFileDevice::ImageData::writeCurrentStrip(const void* src, long long stride) {
    own([&] {
        ForwardingFrame::writeCurrentStrip(src, stride);
        noteWritten(currentPlane(), currentStrip(), 0);
    });
}

IoImageDataDevice& JsonFileDevice::ImageData::target() const {
    if (!m_frame) throw std::logic_error(kNotAvailable);
    return *m_frame;
}

// ---------------------------------------------------------------------------------------------
// ImageDataN

JsonFileDevice::ImageDataN::ImageDataN(const std::vector<std::string>& paths, const json& attributes,
                                       const json& metadata, bool mayWrite)
    : ImageDataN(paths, std::make_shared<const json>(attributes), std::make_shared<const json>(metadata),
                 mayWrite) {}

JsonFileDevice::ImageDataN::ImageDataN(const std::vector<std::string>& paths,
                                       const std::shared_ptr<const json>& attributes,
                                       const std::shared_ptr<const json>& metadata, bool mayWrite)
    : m_paths(paths) {
    if (paths.empty()) throw std::invalid_argument("JsonFileDevice::ImageDataN: no files");
    m_parts.reserve(paths.size());
    const auto outcome = std::make_shared<detail::WriterOutcome>();
    for (const std::string& path : paths) {
        m_parts.push_back(std::make_shared<ImageData>(path, attributes, metadata, mayWrite));
        m_parts.back()->shareOutcome(outcome);
    }
}

// A frame left open is closed as close() closes it: its files take their
// names only when all of them were written whole.
JsonFileDevice::ImageDataN::~ImageDataN() {
    try {
        closeParts(false);
    } catch (...) {
        // A destructor cannot report it: the old files stay.
    }
}

bool JsonFileDevice::ImageDataN::open(OpenMode mode) {
    // Two components written into one file would leave it holding the last
    // one only: refused before any file is created.
    if ((mode & Write) != 0 && JsonSetPaths::anyTwoNameOneFile(m_paths)) return false;
    IoImageDataDevice::open(mode);
    // A frame that could not be opened whole writes none of its files.
    auto closeAll = [this] {
        for (const auto& part : m_parts) part->abandon();
        if (openMode() != NotOpen) IoImageDataDevice::close();
    };
    try {
        // Files opened one after another: a commit that gives frame files
        // their names meanwhile would mix the old frame with the new one.
        const auto settled = [this, mode]() -> std::optional<JsonSet::DocumentStamp> {
            if ((mode & Write) != 0 || !documentWatch()) return JsonSet::DocumentStamp{};
            return documentWatch()->setInPlace(true);
        };
        const std::optional<JsonSet::DocumentStamp> before = settled();
        bool opened = before.has_value();
        for (std::size_t i = 0; opened && i < m_parts.size(); ++i) opened = m_parts[i]->open(mode);
        const std::optional<JsonSet::DocumentStamp> after = opened ? settled() : std::nullopt;
        if (!after || !after->sameAs(*before)) {
            closeAll();
            return false;
        }
        // A packed read sizes its buffer from the first file and reads every
        // file into it: files of another geometry would overrun it.
        checkPartsAgree();
    } catch (...) {
        closeAll();
        throw;
    }
    IoImageDataDevice::open(m_parts.front()->openMode());
    if ((mode & Write) != 0) noteOpenedForWriting();
    return true;
}

void JsonFileDevice::ImageDataN::checkPartsAgree() const {
    const ImageData& first = *m_parts.front();
    for (const auto& part : m_parts) {
        if (part->planes() != 1 || part->componentsPerPixel() != 1 || part->width() != first.width() ||
            part->height() != first.height() ||
            part->bitsPerComponentStored() != first.bitsPerComponentStored() ||
            part->bitsPerComponentUsed() != first.bitsPerComponentUsed() ||
            part->dataFormat() != first.dataFormat())
            throw std::runtime_error("JsonFileDevice::ImageDataN::open: component files differ in geometry");
    }
}

void JsonFileDevice::ImageDataN::close() {
    IoImageDataDevice::close();
    closeParts(true);
}

// Every part is finished, whatever became of the others; only when all of
// them left a whole file do they take their names. The first failure is
// thrown. A frame its caller closes that is not written whole is a failure
// of the set's writer; one its caller drops (its destructor) is not.
void JsonFileDevice::ImageDataN::closeParts(bool closing) {
    std::exception_ptr failure;
    bool writing = false, whole = true;
    for (const auto& part : m_parts) {
        try {
            if (part->openMode() == NotOpen) continue;
            const bool written = (part->openMode() & Write) != 0;
            writing = writing || written;
            part->finish();
            whole = whole && (!written || part->written());
        } catch (...) {
            whole = false;
            if (!failure) failure = std::current_exception();
        }
    }
    if (writing && !whole) {
        for (const auto& part : m_parts) part->abandon();
        if (failure) std::rethrow_exception(failure);
        if (closing && deviceOutcome() && !listsUnwritten()) deviceOutcome()->fail();
        throw std::runtime_error("JsonFileDevice::ImageDataN: frame not written to " + m_paths.front() +
                                 (m_parts.front()->failed() ? ": a write of the frame failed"
                                                            : ": not every file was written whole"));
    }
    for (const auto& part : m_parts) {
        try {
            if (part->written()) part->commit();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    if (writing) noteWrittenWhole();
}

IoImageDataDevice& JsonFileDevice::ImageDataN::target() const {
    if (m_currentPlane < 0 || static_cast<std::size_t>(m_currentPlane) >= m_parts.size())
        throw std::out_of_range("JsonFileDevice::ImageDataN: plane out of range");
    return *m_parts[static_cast<std::size_t>(m_currentPlane)];
}

long long JsonFileDevice::ImageDataN::planes() const {
    return static_cast<long long>(m_parts.size());
}
long long JsonFileDevice::ImageDataN::currentPlane() const {
    return m_currentPlane;
}
void JsonFileDevice::ImageDataN::setCurrentPlane(long long plane) {
    m_currentPlane = plane;
}
void JsonFileDevice::ImageDataN::watchDocument(std::shared_ptr<const JsonSet::DocumentWatch> watch) {
    ForwardingFrame::watchDocument(watch);
    for (const auto& part : m_parts) part->watchDocument(watch);
}
void JsonFileDevice::ImageDataN::writePartIn(std::size_t part, std::shared_ptr<const detail::Folder> folder,
                                             std::string name) {
    m_parts.at(part)->writeIn(std::move(folder), std::move(name));
}

void JsonFileDevice::ImageDataN::listRenamesIn(std::shared_ptr<JsonSet::FrameCommits> commits) {
    for (const auto& part : m_parts) part->listRenamesIn(commits);
}

void JsonFileDevice::ImageDataN::reportFailuresTo(std::shared_ptr<detail::WriterOutcome> device) {
    ForwardingFrame::reportFailuresTo(device);
    for (const auto& part : m_parts) part->reportFailuresTo(device);
}

}  // namespace Tov
