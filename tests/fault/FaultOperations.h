#pragma once
// The operations the fault nets run, each on fixtures of its own, and what a
// run of one answers: a list of keyed values (a hash of a text or of pixels,
// a count, "ok"), where a value starting with "ERR" is an error the library
// reported. The same form serves the read-back of a file after a run, so one
// comparison judges both.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace FaultNet {

using Answer = std::vector<std::pair<std::string, std::string>>;

bool isError(const std::string& value);

// The shim's functions when it is preloaded, else calls that do nothing.
struct Shim {
    static bool loaded();
    static bool arm(const std::string& spec);
    static bool disarm();  // true when the fault was injected
    static std::string counts();
    static void hold(bool on);
    // Where the shim writes what an injected fault hit (see faultshim.c).
    static void notes(int fd);
};

// Records values while the shim neither counts nor fails this thread's calls,
// so that the bookkeeping is not part of the operation.
class Recorder {
public:
    void put(const char* key, long index, const std::string& value);
    void putHash(const char* key, long index, const void* data, std::size_t size);
    // The exception being handled, as "ERR <kind>: <text>" (kind: bad_alloc,
    // system_error, runtime_error, logic_error, exception, unknown).
    void putCurrentError(const char* key, long index);
    Answer& answer() { return m_answer; }

private:
    Answer m_answer;
};

struct Operation {
    const char* name;
    const char* group;  // read, qx5, tiff, set, facade
    // Writes the fixtures into an empty folder (unarmed).
    void (*prepare)(const std::filesystem::path& dir);
    // The operation itself, on a copy of the fixtures.
    void (*run)(const std::filesystem::path& dir, Recorder& out);
    // Files (relative paths) that the operation changes in place: after a
    // failure they may read as their old or their new content.
    std::vector<std::string> inPlace;
    // A failure may leave the finished result with files nobody names
    // (hidden ".tov-*.part" files, frame files under fresh
    // "<name>.tov-<process>-<n>.<ext>" names): once the new set's document
    // is in place the operation is done and cannot be undone, and a file
    // whose removal then fails stays, and makes the answer false. A success
    // leaves none.
    bool hiddenLeftovers = false;
};

const std::vector<Operation>& operations();
const Operation* findOperation(const std::string& name);

// A file read back through the library: every document, every frame's
// metadata and pixels (and a Qx5 file's custom chunks); "open" is an error
// when the file does not open.
Answer readBack(const std::filesystem::path& file);
bool readsThroughLibrary(const std::filesystem::path& file);

// What a user does next to a Qx5 file of the operations (lossless or raw):
// its frame 1 rewritten with frame 0's pixels through the library, in an
// update closed as usual. Throws what the library throws, and
// std::runtime_error when a call answers false.
void updateQx5Again(const std::filesystem::path& file, bool lossless);
// A writer of a Qx5 file that opens it for updating and closes it having
// changed nothing. Throws as updateQx5Again.
void openQx5ForUpdate(const std::filesystem::path& file);

std::string hashText(const void* data, std::size_t size);

}  // namespace FaultNet
