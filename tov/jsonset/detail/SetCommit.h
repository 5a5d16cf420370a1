#pragma once
// How a set changes several files as one. The document is the set: a reader
// opens the frame files it names, so the one rename that puts a new document
// in place is the moment the set changes, and a frame file the live document
// names is never changed before it. Two ways keep it so:
// - a device updating a live document lets each frame file written
//   meanwhile wait under a fresh name beside its file (a detour), and writes
//   its document twice: first naming the waiting files (its rename over the
//   live document is the commit), then, once each file the set names has
//   taken its name (a second name of the waiting file renamed over it, so
//   the name holds the old file or the new one, whole) and the folders are
//   synced, naming the files by their own names; the fresh names go last;
// - a copy or move over a set gives the files of it that it replaces second
//   names, and swaps the live document for one naming those (the same detour
//   taken by the old set), before any of those files changes
//   (JsonSetFileOps.cpp).
// A crash at any point leaves the old set or the new one, plus at most files
// nobody names; a crash in the device's second step leaves the new set under
// fresh names, and one past a copy's or move's swap the old set under second
// names. The set's next writer finishes either, by the journal the stopped
// one kept (SetJournal.h).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/Export.h"

namespace Tov::detail {
class Folder;
}

namespace Tov::JsonSet {

// A document the library writes back keeps a commit record in one member,
// which the device takes out as it reads the document (no caller's contents
// show it):
// - "updates": the keys of the documents this one is an update of (their
//   texts' documentKey), the latest first, a few of them: a reader that
//   opened one of them reads on (an update keeps the set). A key of the text
//   rather than of the file, so that one update of one document writes one
//   text, whoever runs it;
// - "names": while a commit is under way, the pairs [name the document
//   gives a waiting file, the frame name it takes] (in a copy's or move's
//   swapped document, [second name, own name]): what the next writer
//   finishes when the commit was interrupted.
inline constexpr const char* kCommitRecordKey = "tov.commit";
inline constexpr const char* kUpdatesMember = "updates";
inline constexpr const char* kNamesMember = "names";
// How many documents back a record names.
inline constexpr std::size_t kRecordedUpdates = 8;

// The key of a document's text: its size and a 64-bit FNV-1a hash of it.
TOV_INTERNAL std::string documentKey(std::string_view text);

// The record's member, an array; null when it has none.
TOV_INTERNAL const nlohmann::json* commitRecordMember(const nlohmann::json& record, const char* member);
// Takes the record out of a document: the record, null when it had none.
TOV_INTERNAL nlohmann::json takeCommitRecord(nlohmann::json& document);
// The document with the record in it (as it is when the record is empty).
TOV_INTERNAL nlohmann::json withCommitRecord(nlohmann::json document, const nlohmann::json& record);

struct TOV_INTERNAL Detour {
    std::string path;    // the frame file as the document's names lead to it
    std::string target;  // the file whose name it stands for (path, resolved)
    std::string fresh;   // the name a document gives it meanwhile, beside target
    // The folder target and fresh lie in, as the writer opened it: every
    // step on them is relative to it. None: they are looked up by path.
    std::shared_ptr<const detail::Folder> folder = nullptr;
};

// `document` (for a file at documentPath) with every frame name that leads
// to a detour's path naming the detour's fresh file instead; each name so
// changed is added to `names` (when given) as the pair [new name, name].
TOV_INTERNAL nlohmann::json detoured(nlohmann::json document, const std::string& documentPath,
                                     const std::vector<Detour>& detours, nlohmann::json* names = nullptr);

// Step 2 up to the final document: every target becomes its fresh file, and
// the targets' folders are synced. Throws std::system_error, each target
// holding its old file or its new one.
TOV_INTERNAL void giveTargetsTheirFiles(const std::vector<Detour>& detours);

// Step 3: the fresh names go, and their folders are synced. Throws
// std::system_error after trying every one.
TOV_INTERNAL void removeFreshNames(const std::vector<Detour>& detours);
// The fresh name of one detour goes: 0, or the errno value.
TOV_INTERNAL int removeFresh(const Detour& detour) noexcept;

}  // namespace Tov::JsonSet
