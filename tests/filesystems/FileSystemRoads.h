#pragma once
// What the file-system tests share: the write roads of the fault nets' table
// (tests/fault/FaultOperations.h), each run in a fresh folder and judged by
// the files it leaves, every one read back through the library; the same
// road's outcome where nothing lacks, to compare with; and the lacking shim's
// controls (tests/fault/shim/lackingshim.c).

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "FaultOperations.h"

namespace TovFs {

// While it lives, the disk lacks what `spec` names (the shim's form: "link",
// "noreplace,link", "all", "" for nothing); nothing lacks afterwards.
class Lacking {
public:
    explicit Lacking(const char* spec);
    ~Lacking();
    Lacking(const Lacking&) = delete;
    Lacking& operator=(const Lacking&) = delete;
    // Calls refused, and writes made, since it began.
    unsigned long refused() const;
    unsigned long writes() const;
    // Whether the shim is preloaded.
    static bool loaded();
};

// Each file below a folder, by its name relative to it, as read back: through
// the library for a file of its formats, as a hash of its bytes otherwise.
using Listing = std::map<std::string, FaultNet::Answer>;
Listing listing(const std::filesystem::path& dir);
// The names of the files below dir; without the hidden names of unfinished
// writes when asked.
std::set<std::string> namesIn(const std::filesystem::path& dir, bool withoutHidden = false);

// What a road answered and the files it left.
struct Outcome {
    FaultNet::Answer answer;
    Listing files;
};

// The rows of the table that write (Qx5, TIFF and set writes, updates in
// place, set and facade file operations).
std::vector<const FaultNet::Operation*> writeRoads();
// The road run on fixtures of its own in a fresh folder below base.
Outcome runRoad(const FaultNet::Operation& op, const std::filesystem::path& base);
// The road's outcome on the temporary folder's file system, nothing lacking
// (made once per road).
const Outcome& reference(const FaultNet::Operation& op);
// Adds a test failure for each difference.
void expectSameOutcome(const Outcome& expected, const Outcome& actual);

}  // namespace TovFs
