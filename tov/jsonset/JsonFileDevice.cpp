#include "tov/jsonset/JsonFileDevice.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "tov/core/StringConversions.h"
#include "tov/core/detail/ImageFileFormat.h"
#include "tov/core/detail/Os.h"
#include "tov/core/detail/RegularFile.h"
#include "tov/jsonset/detail/JsonFileDeviceImpl.h"
#include "tov/jsonset/detail/JsonSetFrames.h"
#include "tov/jsonset/detail/JsonSetNumbers.h"
#include "tov/jsonset/detail/SetPaths.h"

namespace Tov {
namespace {

using json = nlohmann::json;
using Records = IoImageFileRecords;

constexpr unsigned kOpenMask = IoDevice::Read | IoDevice::Write | IoDevice::Append | IoDevice::Update;
constexpr unsigned kReadMask = IoDevice::Read | IoDevice::Update;
constexpr unsigned kWriteMask = IoDevice::Write | IoDevice::Append | IoDevice::Update;

[[noreturn]] void throwSystemError(const std::string& what) {
    detail::throwErrno("JsonFileDevice: " + what);
}

// Writes text to the document at documentPath without ever leaving a partial
// file under its name: a new file beside it gets the text (with the
// document's mode, group and owner), is synchronised and then renamed over
// it, and the folder synchronised. On failure the new file is removed and
// the old file is left as it was.
//
// A writer's document is written in the folder the writer opened (`folder`,
// when given), whatever has the folder's name meanwhile. A document reached
// through a link is written where the link leads: the new file goes beside
// the link's final target and replaces it, so the link stays a link. A
// document with several hard links gets a new file under the name written
// to; its other names keep the old file and content.
void replaceFile(const detail::Folder* folder, const std::string& documentPath, const std::string& text) {
    try {
        const std::string name = std::filesystem::path(documentPath).filename().string();
        if (const detail::NameStatus look =
                folder != nullptr ? folder->nameStatusOf(name) : detail::NameStatus{};
            folder != nullptr && !look.isLink()) {
            detail::FileReplacement next(*folder, name, detail::Replace::Over, look);
            detail::writeAll(next.fd(), text.data(), text.size());
            next.commit();
            return;
        }
        const std::optional<std::filesystem::path> target = JsonSetPaths::resolvedPath(documentPath);
        detail::FileReplacement next(target ? target->string() : documentPath, detail::Replace::Over);
        detail::writeAll(next.fd(), text.data(), text.size());
        next.commit();
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "JsonFileDevice: document not written to " + documentPath);
    }
}

IoDevice::OpenMode fileMode(IoDevice::OpenMode mode) {
    switch (mode) {
        case IoDevice::Read:
        case IoDevice::Write:
        case IoDevice::ReadUpdate:
        case IoDevice::WriteUpdate:
            return mode;
        case IoDevice::Update:
            return IoDevice::AppendUpdate;
        default:
            throw std::logic_error("JsonFileDevice: Unrecognized open mode");
    }
}

// Copying and writing a JSON value recurse once per level: a document of a
// few hundred kilobytes of brackets would exhaust the stack. Sets nest a few
// levels deep.
constexpr int kMaxDocumentDepth = 512;

// Counted on the text before it is parsed: the parser's own callback would do
// it, but its bookkeeping scans the enclosing array at the end of every
// object, which makes a list of a million frames take hours. Brackets inside
// strings do not count; a text that is not JSON is left to the parser.
void refuseDeepNesting(const std::string& text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDocumentDepth)
                throw std::runtime_error("JsonFileDevice: document nested too deeply");
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

constexpr std::string_view kJsonSetExtensions[] = {".json"};

// Whether the text is well-formed UTF-8, the rule the document is written
// by: no stray continuation byte, overlong form, surrogate, value above
// U+10FFFF or cut sequence.
bool isUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t more = 0;
        unsigned char low = 0x80, high = 0xBF;  // the second byte's range
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (text.size() - i - 1 < more) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return false;
        }
        i += more + 1;
    }
    return true;
}

// Where a value lies in what a setter was given, one step a level, formatted
// as a JSON pointer only for an error.
struct ValueStep {
    const ValueStep* parent;
    const std::string* key;  // null for an array element
    std::size_t index;
};

std::string pointerOf(const ValueStep* step) {
    std::string pointer;
    for (; step != nullptr; step = step->parent) {
        std::string part = step->key != nullptr ? *step->key : std::to_string(step->index);
        for (std::size_t at = 0; (at = part.find_first_of("~/", at)) != std::string::npos; at += 2)
            part.replace(at, 1, part[at] == '~' ? "~0" : "~1");
        pointer.insert(0, "/" + part);
    }
    return pointer;
}

bool isNonFinite(const json& value) {
    return value.is_number_float() && !std::isfinite(value.get<double>());
}

std::string cannotHold(const json& number) {
    const double value = number.get<double>();
    return std::string("is ") +
           (std::isnan(value) ? "NaN"
            : value > 0       ? "infinity"
                              : "-infinity") +
           ", which a set document cannot hold";
}

// The member a setter sets: a document member, or one of a frame's entry.
struct SetMember {
    const char* key;
    std::optional<std::uint32_t> frame;
};

[[noreturn]] void refuseValue(const SetMember& member, const ValueStep* step, const std::string& why) {
    const std::string frame = member.frame ? "frame " + std::to_string(*member.frame) + " " : "";
    throw std::invalid_argument("JsonFileDevice: " + frame + member.key + " " + pointerOf(step) + " " + why);
}

// Makes a setter's value one the document holds as it was given. JSON has
// no NaN nor infinities (the library writes null for them, which no record
// reads back): an object member holding one is left out, so it reads back
// absent, as a Qx5 file's frame time that was never recorded does. An array
// element cannot be left out without moving the ones after it, so a value
// holding one there is refused, and so is text that is not UTF-8, here
// rather than when the document is written back.
void makeStorable(json& value, const SetMember& what, const ValueStep* step) {
    if (value.is_string()) {
        if (!isUtf8(value.get_ref<const std::string&>())) refuseValue(what, step, "is not UTF-8 text");
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end();) {
            const ValueStep inner{step, &it.key(), 0};
            if (!isUtf8(it.key())) refuseValue(what, &inner, "is a name that is not UTF-8 text");
            if (isNonFinite(*it)) {
                it = value.erase(it);
                continue;
            }
            makeStorable(*it, what, &inner);
            ++it;
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            const ValueStep inner{step, nullptr, i};
            if (isNonFinite(value[i])) refuseValue(what, &inner, cannotHold(value[i]));
            makeStorable(value[i], what, &inner);
        }
    } else if (isNonFinite(value)) {
        refuseValue(what, step, cannotHold(value));
    }
}

// A copy of a setter's value, made storable before anything of the document
// changes: a copy that fails, or a refused value, leaves no member behind.
json storableCopy(const json& value, const SetMember& what) {
    json copy = value;
    makeStorable(copy, what, nullptr);
    return copy;
}

// Default channels made for any set. Each is a record of its own, a few
// kilobytes of JSON, so more are made only for a document with a frame that
// names a file per component: a count alone in a small document must not cost
// hundreds of megabytes.
constexpr std::int64_t kDefaultChannelsFloor = 4096;

void requireDefaultChannelsHeld(const json& document, const json& attributes) {
    const std::int64_t components = JsonSet::recordOf<Records::Attributes>(attributes).componentCount;
    if (components <= kDefaultChannelsFloor) return;
    const auto frames = document.find("frames");
    if (frames != document.end() && frames->is_array()) {
        for (const json& entry : *frames) {
            const auto files = entry.is_object() ? entry.find("files") : entry.end();
            if (entry.is_object() && files != entry.end() && files->is_array() &&
                static_cast<std::int64_t>(files->size()) == components)
                return;
        }
    }
    throw std::runtime_error("JsonFileDevice: componentCount out of range");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Implementation: opening, writing back, access checks

JsonFileDevice::Impl::Impl(std::size_t, const void*) {
    throw std::logic_error("JsonFileDevice::Impl::Impl construction from memory not supported");
}

JsonFileDevice::Impl::~Impl() = default;

bool JsonFileDevice::Impl::open(IoDevice::OpenMode mode) {
    m_openMode = IoDevice::NotOpen;
    if (m_frameCommits) m_frameCommits->setJournal({});
    m_journal.reset();
    m_lock.unlock();
    // The frames of an earlier open keep reporting to its outcome.
    m_outcome = std::make_shared<detail::WriterOutcome>();
    m_unwritten = std::make_shared<JsonSet::UnwrittenFrames>();
    const IoDevice::OpenMode how = fileMode(mode);
    if (mode == IoDevice::Write && m_fileName.empty()) {
        // A document in memory only, never written.
        m_modified = false;
        m_openMode = mode;
        return true;
    }
    // A writer holds the set's folder before it touches a file (a rewrite
    // empties the document as it opens), and reads the document it updates
    // under the lock.
    // Every step of a writer is relative to the folder it opened here, and
    // the lock is taken on that folder: another user who puts a link (or
    // another folder) at its name meanwhile changes nothing of what it does.
    JsonSetLock::FolderLocks lock;
    std::shared_ptr<const detail::Folder> folder;
    // What a writer that stopped left is finished first, and this one
    // records what it is doing before it makes a file (SetJournal.h): not
    // at open, which needs no room on the disk, but before its first frame
    // file or write-back.
    std::shared_ptr<JsonSet::Journal> journal;
    if ((mode & kWriteMask) != 0) {
        try {
            folder = std::make_shared<const detail::Folder>(detail::Folder::holding(filename()));
        } catch (const std::system_error&) {
            return false;
        }
        // A second writer of the document on this thread is refused (EBUSY).
        if (!lock.lockOpened({folder.get()}, {{folder.get(), detail::fileNameOf(filename())}})) return false;
        try {
            if (JsonSet::finishInterrupted(*folder, filename())) m_document.valid = false;
            journal = std::make_shared<JsonSet::Journal>(*folder, filename(), JsonSet::JournalPlan{},
                                                         JsonSet::Journal::Written::Later);
        } catch (const std::system_error& e) {
            // A folder the writer may not write to refuses the open, as the
            // document's own open would; so does a journal not obeyed.
            errno = e.code().value();
            return false;
        }
    }
    if ((mode & IoDevice::Write) == 0 && !m_document.valid && !loadDocument()) return false;
    if (m_file.isOpen()) m_file.close();
    m_file.setFileName(m_fileName);
    // A document emptied by a truncating open is on the disk empty before
    // any frame file changes: never the old document over new frames.
    struct stat before {};
    const bool hadText = (mode & IoDevice::Write) != 0 && detail::statusOf(filename(), before, true) == 0 &&
                         before.st_size > 0;
    if (!m_file.open(how)) return false;
    if (hadText) {
        try {
            detail::syncFile(m_file.handle());
        } catch (const std::system_error& e) {
            m_file.close();
            throw std::system_error(e.code(), "JsonFileDevice: document not emptied: " + filename());
        }
    }
    if ((mode & kWriteMask) != 0) {
        if (!m_frameCommits) m_frameCommits = std::make_shared<JsonSet::FrameCommits>();
        // A document that is not emptied stays live while frames are
        // written: they wait for the document that commits them.
        m_frameCommits->setDeferring(true, (mode & IoDevice::Write) == 0);
        m_frameCommits->setMark(journal->mark());
        m_frameCommits->setJournal(journal);
    }
    m_lock = std::move(lock);
    m_journal = std::move(journal);
    m_folder = std::move(folder);
    m_subfolders.clear();
    m_modified = false;
    m_openMode = mode;
    return true;
}

namespace {

// The document open as fd, stamped, parsed. An empty or unparsable document
// throws std::runtime_error, one that cannot be read std::system_error.
struct ReadDocument {
    JsonSet::DocumentStamp stamp;
    std::string key;
    json document;
};

ReadDocument readDocument(int fd, const std::string& path) {
    std::optional<JsonSet::DocumentStamp> stamp = JsonSet::DocumentStamp::ofOpenFile(fd, path);
    if (!stamp) throwSystemError("document not read: " + path);
    std::string text;
    try {
        // No further than the size the file reports: a file of the system's
        // own (under /proc, say) reports none and would never end.
        const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(stamp->size, 0));
        char buffer[65536];
        while (text.size() < size) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, size - text.size()));
            const std::size_t got = detail::readAll(fd, buffer, want);
            if (got == 0) break;
            text.append(buffer, got);
        }
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "JsonFileDevice: document not read: " + path);
    }
    if (text.empty()) throw std::runtime_error("JsonFileDevice: document is empty: " + path);
    refuseDeepNesting(text);
    try {
        json document = json::parse(text);
        return {std::move(*stamp), JsonSet::documentKey(text), std::move(document)};
    } catch (const json::parse_error& e) {
        throw std::runtime_error("JsonFileDevice: document is not JSON: " + path + " (" + e.what() + ")");
    }
}

}  // namespace

std::optional<JsonSet::RecordedDocument> JsonSet::recordedDocumentAt(const std::string& path) {
    try {
        const detail::UniqueFd fd(detail::openRegularFile(path, O_RDONLY));
        if (!fd) return std::nullopt;
        ReadDocument read = readDocument(fd.get(), path);
        return RecordedDocument{std::move(read.stamp), std::move(read.key), takeCommitRecord(read.document)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The text is read from a descriptor of its own, whose file is the one
// stamped; an empty or unparsable document refuses the open. Its commit
// record is taken out and kept apart.
bool JsonFileDevice::Impl::loadDocument() {
    const std::string path = filename();
    const detail::UniqueFd fd(detail::openRegularFile(path, O_RDONLY));
    if (!fd) return false;
    ReadDocument read = readDocument(fd.get(), path);
    m_record = JsonSet::takeCommitRecord(read.document);
    m_document.value = std::move(read.document);
    m_document.valid = true;
    m_stamp = std::make_shared<const JsonSet::DocumentStamp>(std::move(read.stamp));
    m_textKey = std::move(read.key);
    m_watch.reset();
    return true;
}

// The document as it is written: without the files of a frame that a writer
// which emptied it has not written whole (the old files at their names are
// an earlier set's).
json JsonFileDevice::Impl::namedFrames() {
    const std::vector<std::uint32_t> unwritten =
        m_unwritten ? m_unwritten->frames() : std::vector<std::uint32_t>{};
    if (unwritten.empty()) return cachedJson();
    json document = cachedJson();
    const auto frames = document.find("frames");
    if (frames == document.end() || !frames->is_array()) return document;
    for (const std::uint32_t index : unwritten)
        if (index < frames->size() && (*frames)[index].is_object()) (*frames)[index].erase("files");
    return document;
}

// The document just written back (under the set's lock) is the one the next
// write-back is an update of.
void JsonFileDevice::Impl::restamp(json record, const std::string& text) {
    m_record = std::move(record);
    m_textKey = JsonSet::documentKey(text);
    const std::string path = filename();
    const detail::UniqueFd fd(detail::openRegularFile(path, O_RDONLY));
    std::optional<JsonSet::DocumentStamp> stamp =
        fd ? JsonSet::DocumentStamp::ofOpenFile(fd.get(), path) : std::nullopt;
    m_stamp = stamp ? std::make_shared<const JsonSet::DocumentStamp>(std::move(*stamp)) : nullptr;
    m_watch.reset();
}

// The record a write-back of the document keeps: an update of a document
// that was read names it, and those it was an update of.
json JsonFileDevice::Impl::writeBackRecord() const {
    json record = json::object();
    if ((m_openMode & IoDevice::Write) != 0 || m_textKey.empty()) return record;
    json updates = json::array({m_textKey});
    if (const json* earlier = JsonSet::commitRecordMember(m_record, JsonSet::kUpdatesMember))
        for (std::size_t i = 0; i < earlier->size() && updates.size() < JsonSet::kRecordedUpdates; ++i)
            updates.push_back((*earlier)[i]);
    record[JsonSet::kUpdatesMember] = std::move(updates);
    return record;
}

void JsonFileDevice::Impl::flush() {
    const bool writable = (m_openMode & kWriteMask) != 0;
    const std::vector<JsonSet::Detour> waiting =
        m_frameCommits ? m_frameCommits->detours() : std::vector<JsonSet::Detour>{};
    if (m_unwritten && m_unwritten->takeWritten()) m_modified = true;
    if ((!m_modified && waiting.empty()) || m_fileName.empty() || !m_file.isOpen() || !writable) {
        m_modified = false;
        return;
    }
    // Strict UTF-8: a string that is not valid UTF-8 throws before anything is written.
    const auto text = [](const json& document) {
        return document.dump(2, ' ', false, json::error_handler_t::strict);
    };
    // The journal is on the disk before the first file the write-back makes.
    if (m_journal) {
        try {
            m_journal->record();
        } catch (const std::system_error& e) {
            throw std::system_error(e.code(), "JsonFileDevice: document not written to " + filename());
        }
    }
    const detail::NameMark named(m_journal ? m_journal->mark() : std::string());
    json record = writeBackRecord();
    const std::string document = text(JsonSet::withCommitRecord(namedFrames(), record));
    // The frame files the document names are on the disk before it is.
    m_frameCommits->syncAll("document not written to " + filename());
    if (!waiting.empty()) {
        // Frames written under the live document: it is replaced by one that
        // names them where they wait, then they take their names (SetCommit.h).
        // Its record names the waiting files with their own names, for the
        // next writer should this one stop before they have them.
        json committing = record;
        json names = json::array();
        const json detoured = JsonSet::detoured(cachedJson(), filename(), waiting, &names);
        committing[JsonSet::kNamesMember] = std::move(names);
        replaceFile(m_folder.get(), filename(), text(JsonSet::withCommitRecord(detoured, committing)));
        m_frameCommits->detoursCommitted();
        try {
            JsonSet::giveTargetsTheirFiles(waiting);
        } catch (const std::system_error& e) {
            throw std::system_error(e.code(),
                                    "JsonFileDevice: frame files not given their names: " + filename());
        }
    }
    replaceFile(m_folder.get(), filename(), document);
    restamp(std::move(record), document);
    m_modified = false;
    if (waiting.empty()) return;
    m_frameCommits->clearDetours();
    try {
        JsonSet::removeFreshNames(waiting);
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(),
                                "JsonFileDevice: fresh frame files not removed beside " + filename());
    }
}

void JsonFileDevice::Impl::close() {
    // The frame files still waiting for a sync get theirs first: one that
    // fails fails the writer, and the document stays as it was.
    if (writing() && m_frameCommits && !writerFailed()) {
        try {
            m_frameCommits->commitBatch();
        } catch (...) {
            closeWithoutWriting();
            throw;
        }
    }
    if (writing() && writerFailed()) {
        const std::string path = filename();
        closeWithoutWriting();
        throw std::runtime_error("JsonFileDevice: document not written back, a write of the set failed: " +
                                 path);
    }
    flush();
    // Frames rewritten under a document that stays as it was.
    if (m_frameCommits && (m_openMode & kWriteMask) != 0)
        m_frameCommits->syncAll("frames not synced: " + filename());
    if (const int error = m_journal ? m_journal->finish() : 0; error != 0) {
        // Written whole: the journal that stays is the next writer's to remove.
        closeWithoutWriting();
        detail::throwSystemError(error, "JsonFileDevice: set journal not removed beside " + filename());
    }
    closeWithoutWriting();
}

bool JsonFileDevice::Impl::writing() const {
    return (m_openMode & kWriteMask) != 0;
}

void JsonFileDevice::Impl::closeWithoutWriting() {
    m_modified = false;
    m_openMode = IoDevice::NotOpen;
    // A commit that stopped half-way is finished now, as the next writer
    // would finish it (SetJournal.h); failing that, the journal stays for him.
    const bool unfinished = m_frameCommits && m_frameCommits->committedUnfinished();
    if (m_frameCommits) {
        m_frameCommits->setJournal({});
        m_frameCommits->setDeferring(false);
        m_frameCommits->discardBatch();
        m_frameCommits->discardDetours();
    }
    if (m_file.isOpen()) m_file.close();
    if (unfinished && m_journal) {
        try {
            m_journal->replayNow();
        } catch (...) {
            // Nothing to report it to here: the journal stays for the next writer.
        }
    }
    m_journal.reset();
    m_subfolders.clear();
    m_folder.reset();
    m_lock.unlock();
}

std::string JsonFileDevice::Impl::filename() const {
    return StringConversions::wstring_to_utf8(m_fileName);
}

void JsonFileDevice::Impl::checkOpen() const {
    if ((m_openMode & kOpenMask) == 0) throw std::logic_error("JsonFileDevice: not open");
}

void JsonFileDevice::Impl::checkReadAccess() const {
    if ((m_openMode & kReadMask) == 0) throw std::logic_error("JsonFileDevice: not open for reading");
}

void JsonFileDevice::Impl::checkWriteAccess() const {
    if ((m_openMode & kWriteMask) == 0) throw std::logic_error("JsonFileDevice: not open for writing");
}

// ---------------------------------------------------------------------------------------------
// Caches

json& JsonFileDevice::Impl::cachedJson() {
    // A mode that reads the document has read it at open.
    if (!m_document.valid) {
        m_document.value = json::object();
        m_document.valid = true;
    }
    return m_document.value;
}

const json& JsonFileDevice::Impl::cachedAttributes() {
    if (!m_attributes.valid) {
        const json& document = cachedJson();
        const auto found = document.find("attributes");
        if (found == document.end() || !found->is_object())
            throw std::runtime_error("JsonFileDevice: object attributes missing");
        json attributes = *found;
        fixMissingAttributes(attributes);
        m_attributes.value = std::move(attributes);
        m_attributes.valid = true;
    }
    return m_attributes.value;
}

const JsonFileDevice::Impl::FrameAttributes& JsonFileDevice::Impl::cachedFrameAttributes() {
    if (!m_frameAttributes.valid) {
        auto attributes = JsonSet::recordOf<Records::Attributes>(cachedAttributes());
        FrameAttributes frame;
        frame.componentCount = attributes.componentCount;
        attributes.sequenceCount = 1;
        attributes.widthBytes = 0;
        frame.wholeFrame = std::make_shared<const json>(attributes);
        attributes.componentCount = 1;
        frame.oneComponent = std::make_shared<const json>(attributes);
        m_frameAttributes.value = std::move(frame);
        m_frameAttributes.valid = true;
    }
    return m_frameAttributes.value;
}

const json& JsonFileDevice::Impl::cachedExperiment() {
    if (!m_experiment.valid) {
        const json& document = cachedJson();
        const auto found = document.find("experiment");
        json experiment;
        std::vector<DefaultStagePoints> points;
        if (found != document.end() && found->is_array() && !found->empty()) {
            experiment = *found;
            // Only default stage points depend on the attributes. They are
            // built for the experiment's answer only: the table and the frame
            // defaults need no list of them.
            const auto budget = static_cast<std::int64_t>(
                std::max<std::uint64_t>(listedFrames(), static_cast<std::uint64_t>(kClaimedFramesFloor)));
            points = repairExperiment(
                experiment,
                [this] { return JsonSet::recordOf<Records::Attributes>(cachedAttributes()).sequenceCount; },
                budget);
        } else {
            experiment = defaultExperiment(cachedAttributes());
        }
        m_experiment.value = std::move(experiment);
        m_experimentPoints = std::move(points);
        m_experiment.valid = true;
    }
    return m_experiment.value;
}

const std::vector<JsonFileDevice::Impl::DefaultStagePoints>& JsonFileDevice::Impl::cachedExperimentPoints() {
    cachedExperiment();
    return m_experimentPoints;
}

const json& JsonFileDevice::Impl::cachedMetadata() {
    if (!m_metadata.valid) {
        const json& document = cachedJson();
        const auto found = document.find("metadata");
        const bool stored = found != document.end() && found->is_object();
        if (!stored) requireDefaultChannelsHeld(document, cachedAttributes());
        if (stored) {
            m_metadata.value = *found;
        } else {
            DefaultChannels defaults = defaultChannels(cachedAttributes(), cachedExperiment());
            m_metadata.value = std::move(defaults.metadata);
            m_defaultChannels = defaults.channels;
        }
        m_metadataStored = stored;
        m_metadata.valid = true;
    }
    return m_metadata.value;
}

json JsonFileDevice::Impl::metadataAnswer() {
    const json& metadata = cachedMetadata();
    return m_metadataStored ? metadata : withChannels({metadata, m_defaultChannels});
}

bool JsonFileDevice::Impl::metadataStored() {
    cachedMetadata();
    return m_metadataStored;
}

std::shared_ptr<const json> JsonFileDevice::Impl::cachedFrameMetadata(bool firstChannelOnly) {
    Cache<std::shared_ptr<const json>>& cache = m_frameMetadata[firstChannelOnly ? 1 : 0];
    if (!cache.valid) {
        const json& source = cachedMetadata();
        if (m_metadataStored) {
            auto metadata = JsonSet::recordOf<Records::Metadata>(source);
            metadata.frameCount = 1;
            if (firstChannelOnly && metadata.channels.size() > 1) metadata.channels.resize(1);
            cache.value = std::make_shared<const json>(metadata);
        } else {
            // Default metadata is already the record's JSON form, kept with
            // its first channel only: it is not read through the record again.
            json frame = firstChannelOnly ? source : metadataAnswer();
            JsonSet::asObject(JsonSet::asObject(frame)["contents"])["frameCount"] = 1;
            cache.value = std::make_shared<const json>(std::move(frame));
        }
        cache.valid = true;
    }
    return cache.value;
}

std::shared_ptr<const IoImageFileRecords::Metadata> JsonFileDevice::Impl::cachedFrameMetadataRecord(
    bool firstChannelOnly) {
    Cache<std::shared_ptr<const Records::Metadata>>& cache = m_frameMetadataRecords[firstChannelOnly ? 1 : 0];
    if (!cache.valid) {
        const std::shared_ptr<const json> document = cachedFrameMetadata(firstChannelOnly);
        try {
            cache.value = document->is_null() ? nullptr
                                              : std::make_shared<const Records::Metadata>(
                                                    JsonSet::recordOf<Records::Metadata>(*document));
        } catch (const std::exception&) {
            cache.value = nullptr;
        }
        cache.valid = true;
    }
    return cache.value;
}

const json& JsonFileDevice::Impl::cachedTextInfo() {
    if (!m_textInfo.valid) {
        const json& document = cachedJson();
        const auto found = document.find("textInfo");
        m_textInfo.value = found != document.end() && found->is_object() ? *found : json();
        m_textInfo.valid = true;
    }
    return m_textInfo.value;
}

const JsonMetadata::LoopIndexTable& JsonFileDevice::Impl::cachedLoopIndexes() {
    if (!m_loopIndexes.valid) {
        const auto loops = JsonSet::loopRecordsWithoutParameters(cachedExperiment());
        const std::int64_t sequenceCount =
            JsonSet::recordOf<Records::Attributes>(cachedAttributes()).sequenceCount;
        const auto product = JsonSet::productOfCounts(loops);
        // Negative counts, overflowing products and tables past the limit never
        // match a sequence count that a set can have.
        if (!product || *product != sequenceCount || *product > kMaxSequenceCount)
            throw std::runtime_error("JsonFileDevice: LoopIndex count differs from SequenceCount");
        std::vector<std::uint32_t> counts;
        counts.reserve(loops.size());
        for (const Records::ExperimentLoop& loop : loops)
            counts.push_back(static_cast<std::uint32_t>(loop.count));
        m_loopIndexes.value = JsonMetadata::LoopIndexTable(std::move(counts));
        m_loopIndexes.valid = true;
    }
    return m_loopIndexes.value;
}

json& JsonFileDevice::Impl::cachedFrame(std::uint32_t index) {
    json& document = cachedJson();
    const auto found = document.find("frames");
    if (found != document.end() && found->is_array() && found->size() > index) return (*found)[index];
    if ((m_openMode & kWriteMask) == 0) throw std::runtime_error("JsonFileDevice: seqIndex out of range");
    // The list grows only to frames the set has, so a stray index cannot make
    // the document as long as it likes.
    const std::int64_t sequenceCount =
        JsonSet::recordOf<Records::Attributes>(cachedAttributes()).sequenceCount;
    if (index >= std::min(sequenceCount, kMaxSequenceCount))
        throw std::out_of_range("JsonFileDevice: seqIndex out of range");
    json& frames = JsonSet::asObject(document)["frames"];
    if (!frames.is_array()) frames = json::array();
    while (frames.size() <= index) frames.push_back(json::object());
    m_modified = true;
    return frames[index];
}

std::uint64_t JsonFileDevice::Impl::listedFrames() {
    const json& document = cachedJson();
    const auto frames = document.find("frames");
    return frames != document.end() && frames->is_array() ? frames->size() : 0;
}

// ---------------------------------------------------------------------------------------------
// Implementation: queries and setters

unsigned JsonFileDevice::Impl::sequenceCount() {
    checkReadAccess();
    return static_cast<unsigned>(cachedLoopIndexes().size());
}

bool JsonFileDevice::Impl::sequenceIndex(const std::vector<std::uint32_t>& indexes, std::uint32_t* out) {
    checkReadAccess();
    return cachedLoopIndexes().find(indexes, out);
}

std::vector<std::uint32_t> JsonFileDevice::Impl::loopIndexes(std::uint32_t index) {
    checkReadAccess();
    return cachedLoopIndexes().loopIndexes(index);
}

JsonFileDevice::Impl::LoopIndexTable JsonFileDevice::Impl::allLoopIndexes() {
    checkReadAccess();
    const JsonMetadata::LoopIndexTable& table = cachedLoopIndexes();
    // A set written through the library lists every frame it holds.
    const std::uint64_t listable = std::max<std::uint64_t>(listedFrames(), kClaimedFramesFloor);
    const std::uint64_t width = std::max<std::uint64_t>(table.counts().size(), 1);
    if (table.size() > listable || table.size() * width > listable * kIndexesPerFrame)
        throw std::runtime_error("JsonFileDevice: experiment loops give more frames than the set lists");
    LoopIndexTable rows;
    table.appendRows(rows);
    return rows;
}

json JsonFileDevice::Impl::contents() {
    checkReadAccess();
    return cachedJson();
}

json JsonFileDevice::Impl::rawMetadata() {
    checkReadAccess();
    const json& document = cachedJson();
    const auto found = document.find("rawMetadata");
    return found != document.end() ? *found : json();
}

json JsonFileDevice::Impl::attributes() {
    checkReadAccess();
    return cachedAttributes();
}

json JsonFileDevice::Impl::experiment() {
    checkReadAccess();
    json answer = cachedExperiment();
    addDefaultStagePoints(answer, cachedExperimentPoints());
    return answer;
}

json JsonFileDevice::Impl::metadata() {
    checkReadAccess();
    return metadataAnswer();
}

json JsonFileDevice::Impl::textInfo() {
    checkReadAccess();
    return cachedTextInfo();
}

json JsonFileDevice::Impl::customMetadata() {
    checkReadAccess();
    return json();
}

json JsonFileDevice::Impl::frameMetadata(std::uint32_t index) {
    checkReadAccess();
    // The entry is read in place: it may name thousands of files.
    const json& entry = cachedFrame(index);
    json result = metadataAnswer();
    const auto own = entry.is_object() ? entry.find("metadata") : entry.end();
    if (entry.is_object() && own != entry.end() && own->is_object()) {
        const auto channels = result.find("channels");
        const auto frameChannels = own->find("channels");
        // Sizes by the JSON library's count (null 0, a scalar 1): lists that
        // are not arrays but agree in size are indexed, which is its type error.
        if (channels == result.end() || frameChannels == own->end() ||
            channels->size() != frameChannels->size())
            return result;
        const json& from = *frameChannels;
        for (std::size_t i = 0; i < channels->size(); ++i) {
            const json& channel = from[i];
            for (const char* key : {"time", "position"})
                if (channel.contains(key)) JsonSet::asObject((*channels)[i])[key] = channel[key];
        }
        return result;
    }
    const json defaults =
        defaultFrameMetadata(loopIndexes(index), cachedExperiment(), cachedExperimentPoints());
    const auto channels = result.find("channels");
    if (channels != result.end() && channels->is_array()) {
        for (json& channel : *channels) {
            JsonSet::asObject(channel)["time"] = defaults["time"];
            channel["position"] = defaults["position"];
        }
    }
    return result;
}

void JsonFileDevice::Impl::setMember(const char* key, const json& value) {
    checkWriteAccess();
    // A copy that fails marks the writer failed (the document lacks what its
    // writer meant); a refused value (std::invalid_argument) does not.
    json copy = m_outcome->run([&] { return storableCopy(value, {key, std::nullopt}); });
    m_outcome->run([&] { JsonSet::asObject(cachedJson())[key] = std::move(copy); });
    m_modified = true;
    const std::string member = key;
    // Only the member's own cache: what was derived from it stays as it was.
    if (member == "attributes") {
        m_attributes.valid = false;
        m_frameAttributes.valid = false;
    }
    if (member == "experiment") m_experiment.valid = false;
    if (member == "metadata") {
        m_metadata.valid = false;
        for (auto& frameDocument : m_frameMetadata) frameDocument.valid = false;
        for (auto& frameRecord : m_frameMetadataRecords) frameRecord.valid = false;
    }
    if (member == "textInfo") m_textInfo.valid = false;
}

void JsonFileDevice::Impl::setFrameMember(std::uint32_t index, const char* key, const json& value) {
    checkWriteAccess();
    json copy = m_outcome->run([&] { return storableCopy(value, {key, index}); });
    m_outcome->run([&] { JsonSet::asObject(cachedFrame(index))[key] = std::move(copy); });
    m_modified = true;
}

json JsonFileDevice::Impl::frameRef(std::uint32_t index) {
    checkReadAccess();
    const json& entry = cachedFrame(index);
    if (entry.is_object() && entry.contains("files")) return entry["files"];
    return json();
}

std::vector<std::string> JsonFileDevice::Impl::allFrameFilenames() {
    const json& document = cachedJson();
    std::vector<std::string> names;
    const auto frames = document.find("frames");
    if (frames == document.end() || !frames->is_array()) return names;
    for (const json& entry : *frames) {
        if (!entry.is_object()) continue;
        const auto files = entry.find("files");
        if (files == entry.end() || !files->is_array()) continue;
        for (const json& name : *files) names.push_back(name.get<std::string>());
    }
    return names;
}

// ---------------------------------------------------------------------------------------------
// The device: forwards to its implementation

bool JsonFileDevice::isAcceptableFilename(const std::wstring& filename) {
    return detail::hasExtension(filename, kJsonSetExtensions);
}

bool JsonFileDevice::isAcceptableFilename(const std::string& filenameUtf8) {
    return detail::hasExtension(filenameUtf8, kJsonSetExtensions);
}

JsonFileDevice::JsonFileDevice() : m_impl(std::make_unique<Impl>()) {}

JsonFileDevice::JsonFileDevice(const std::wstring& path) : m_impl(std::make_unique<Impl>(path)) {}

JsonFileDevice::JsonFileDevice(const std::string& pathUtf8)
    : m_impl(std::make_unique<Impl>(StringConversions::utf8_to_wstring(pathUtf8))) {}

JsonFileDevice::JsonFileDevice(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {
    if (!m_impl) throw std::invalid_argument("JsonFileDevice: no implementation");
}

JsonFileDevice::JsonFileDevice(std::size_t size, const void* data)
    : m_impl(std::make_unique<Impl>(size, data)) {}

JsonFileDevice::~JsonFileDevice() {
    try {
        // After a failure of its writer's own (a setter, a frame's open,
        // write or close) the document holds only a part of the set, and
        // written back it would read as a whole one: the file keeps what it
        // had. An exception of the caller's passing by changes nothing.
        if (m_impl->writerFailed())
            m_impl->closeWithoutWriting();
        else
            m_impl->close();
    } catch (...) {
        // A destructor cannot report it; callers who need to know call
        // close(). The device gives up: the document stays as it is, and the
        // frame files that waited for it go.
        try {
            m_impl->closeWithoutWriting();
        } catch (...) {
        }
    }
}

bool JsonFileDevice::open(IoDevice::OpenMode mode, OpenOptions, int*) {
    return m_impl->open(mode);
}
void JsonFileDevice::close() {
    m_impl->close();
}
IoDevice::OpenMode JsonFileDevice::openMode() {
    return m_impl->openMode();
}
std::string JsonFileDevice::filename() {
    return m_impl->filename();
}
unsigned JsonFileDevice::sequenceCount() {
    return m_impl->sequenceCount();
}
bool JsonFileDevice::sequenceIndex(const std::vector<unsigned>& loopIndexes, unsigned* index) {
    return m_impl->sequenceIndex(loopIndexes, index);
}
std::vector<unsigned> JsonFileDevice::loopIndexes(unsigned index) {
    return m_impl->loopIndexes(index);
}
std::vector<std::vector<unsigned>> JsonFileDevice::allLoopIndexes() {
    return m_impl->allLoopIndexes();
}
nlohmann::json JsonFileDevice::rawMetadata() {
    return m_impl->rawMetadata();
}
nlohmann::json JsonFileDevice::attributes() {
    return m_impl->attributes();
}
void JsonFileDevice::setAttributes(const nlohmann::json& attributes) {
    m_impl->setMember("attributes", attributes);
}
nlohmann::json JsonFileDevice::metadata() {
    return m_impl->metadata();
}
void JsonFileDevice::setMetadata(const nlohmann::json& metadata) {
    m_impl->setMember("metadata", metadata);
}
nlohmann::json JsonFileDevice::frameMetadata(unsigned index, const std::string&) {
    return m_impl->frameMetadata(index);
}
void JsonFileDevice::setFrameMetadata(unsigned index, const nlohmann::json& frameMetadata) {
    m_impl->setFrameMember(index, "metadata", frameMetadata);
}
nlohmann::json JsonFileDevice::experiment() {
    return m_impl->experiment();
}
void JsonFileDevice::setExperiment(const nlohmann::json& experiment) {
    m_impl->setMember("experiment", experiment);
}
nlohmann::json JsonFileDevice::textInfo() {
    return m_impl->textInfo();
}
void JsonFileDevice::setTextInfo(const nlohmann::json& textInfo) {
    m_impl->setMember("textInfo", textInfo);
}
std::unique_ptr<IoImageDataDevice> JsonFileDevice::imageData(unsigned index) {
    return m_impl->imageData(index);
}
nlohmann::json JsonFileDevice::customMetadata(const std::string&) {
    return m_impl->customMetadata();
}
nlohmann::json JsonFileDevice::customMetadata(const std::string&, unsigned) {
    return m_impl->customMetadata();
}
bool JsonFileDevice::copyFile(const std::string& from, const std::string& to, bool overwrite) const {
    return m_impl->copyFile(from, to, overwrite);
}
bool JsonFileDevice::moveFile(const std::string& from, const std::string& to) const {
    return m_impl->moveFile(from, to);
}
bool JsonFileDevice::deleteFile(const std::string& path) const {
    return m_impl->deleteFile(path);
}
nlohmann::json JsonFileDevice::contents() {
    return m_impl->contents();
}
void JsonFileDevice::flush() {
    m_impl->flush();
}
nlohmann::json JsonFileDevice::frameRef(unsigned index) {
    return m_impl->frameRef(index);
}
void JsonFileDevice::setFrameRef(unsigned index, const nlohmann::json& files) {
    m_impl->setFrameMember(index, "files", files);
}
std::vector<std::string> JsonFileDevice::allFrameFilenames() {
    return m_impl->allFrameFilenames();
}

}  // namespace Tov
