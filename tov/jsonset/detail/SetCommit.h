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
// fresh names.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/Export.h"

namespace Tov::JsonSet {

struct TOV_INTERNAL Detour {
    std::string path;    // the frame file as the document's names lead to it
    std::string target;  // the file whose name it stands for (path, resolved)
    std::string fresh;   // the name a document gives it meanwhile, beside target
};

// `document` (for a file at documentPath) with every frame name that leads
// to a detour's path naming the detour's fresh file instead.
TOV_INTERNAL nlohmann::json detoured(nlohmann::json document, const std::string& documentPath,
                                     const std::vector<Detour>& detours);

// Step 2 up to the final document: every target becomes its fresh file, and
// the targets' folders are synced. Throws std::system_error, each target
// holding its old file or its new one.
TOV_INTERNAL void giveTargetsTheirFiles(const std::vector<Detour>& detours);

// Step 3: the fresh names go, and their folders are synced. Throws
// std::system_error after trying every one.
TOV_INTERNAL void removeFreshNames(const std::vector<Detour>& detours);

}  // namespace Tov::JsonSet
