#pragma once
// Small JSON sets made in a temporary folder: documents, plain files standing
// in for frames, and a sentinel that hostile documents must leave alone.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/IoImageDataDevice.h"

namespace TovTest {

void writeText(const std::filesystem::path& path, const std::string& text);
std::string readText(const std::filesystem::path& path);

// Every file below the folder (its path below it, in generic form) with its
// content.
std::map<std::string, std::string> filesBelow(const std::filesystem::path& folder);

// Attributes of a frame `width` x `height`, 16 bits, `components` components.
nlohmann::json setAttributes(int sequenceCount, int components, int width = 4, int height = 3);

// A document with those attributes and one entry per frame naming `files`.
nlohmann::json setDocument(int sequenceCount, int components,
                           const std::vector<std::vector<std::string>>& files);

// The member of a document in which the library keeps the record of its
// write-backs, and a document without it.
constexpr const char* kCommitRecord = "tov.commit";
nlohmann::json withoutCommitRecord(nlohmann::json document);

// A test's name made of a text: its letters and digits.
std::string testNameOf(const std::string& text);

// Every file and folder below root by its relative path: a file's contents,
// "<folder>", or "-> " and a link's target.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);
// How many entries of the folder are not a writer's journal.
long entriesBesideJournal(const std::filesystem::path& folder);
// The identity a set writer's journal records for the file at path (as
// the writer that made it would have): [device, inode, size, modification
// time in ns].
nlohmann::json recordedIdentity(const std::filesystem::path& path);

// Sets whose every sample of every frame is one pixel value, which the
// document's description repeats: kPixelSetFrames frames of kPixelSetSide
// squared 16-bit samples, files f1.tif, f2.tif, ... (with more than one
// component, one file per component: f1_c1.tif, ...).
constexpr int kPixelSetSide = 8;
constexpr int kPixelSetFrames = 4;
constexpr int kNoPixelSet = -1;
std::string pixelSetFrameName(int frame);
// The file names of one frame of such a set.
nlohmann::json pixelSetFrameRef(int frame, int components);
// Writes every plane of the frame (open for writing) with `pixel` and closes it.
void writePixelFrame(Tov::IoImageDataDevice& frame, int planes, int pixel);
// Written through the set device; false when an open answers false (a
// failure of a write throws).
bool writePixelSet(const std::string& path, int pixel, int components = 1, int frames = kPixelSetFrames);

// How one read of a pixel set went.
struct PixelSetRead {
    enum Outcome { Whole, Failed, Mixed } outcome;
    int pixel = kNoPixelSet;  // the document's, when it opened
};
// Opens the set, then reads each frame its document counts. A read that fails (the document does
// not open, a frame does not open or its read throws) is Failed; one that
// gives pixels other than the document's is Mixed.
PixelSetRead readPixelSet(const std::string& path);

}  // namespace TovTest
