#pragma once
// How a set changes several files as one. The document is the set: a reader
// opens the frame files it names, so the one rename that puts a new document
// in place is the moment the set changes, and a frame file the live document
// names is never changed before it. A new frame file whose name the live
// document still uses waits under a fresh name beside it (a detour), and the
// new document is written twice:
//   1. first naming the fresh files: its rename over the live document is
//      the commit (old frames and old document until then, new ones after);
//   2. then each file the new set names takes its name (a second name of the
//      fresh file renamed over it, so the name holds the old file or the new
//      one, whole), the folders are synced, and the document naming the
//      files by their own names is put in place;
//   3. the fresh names go.
// A crash at any point leaves the old set or the new one, plus at most files
// nobody names; a crash in step 2 leaves the new set under fresh names.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/Export.h"

namespace Tov::JsonSet {

struct TOV_INTERNAL Detour {
    std::string path;    // the frame file as the document's names lead to it
    std::string target;  // the file whose name it takes (path, resolved)
    std::string fresh;   // where it waits meanwhile, beside target
};

// The frame name `name` of a document, naming `fresh` (which lies in the
// folder the name leads to) instead.
TOV_INTERNAL std::string detouredName(const std::string& name, const std::string& fresh);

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
