// The fault driver: builds an operation's fixtures unarmed, runs the
// operation in a child process under one condition (the Nth call of a kind
// failed or cut short through the preloaded shim, a full disk, few
// descriptors, a busy signal timer), then checks in the parent, unarmed,
// what the child answered and what it left on disk.
//
//   fault_driver list
//   fault_driver fixture OP DIR        the fixtures of OP into DIR
//   fault_driver count OP              calls of each kind OP makes (needs the shim)
//   fault_driver run OP [CONDITION]    one run, one line of result
//   fault_driver direct OP [SPEC]      OP armed in this very process, unchecked:
//                                      for a debugger
//   fault_driver sweep SWEEP [GROUP|PREFIX...] [--budget N] [--least-fds K]
//                                      (a prefix of names: "set.copy", "c.read.tiff")
//   fault_driver selfcheck             the net's own check of the runs it leaves
//                                      out (needs the shim)
//   fault_driver leftout LOG STATUS [--system-error]
//                                      whether a child whose log is LOG, which ended
//                                      with the wait status STATUS (and answered
//                                      SystemError), is left out of the net (exit 0),
//                                      and why
// CONDITION: a shim spec (pread:6:EIO, write:2:short, alloc:40), disk=K
// (K free pages), fds=K (K descriptors left) or signal. SWEEP: eio, short,
// alloc, disk, fds, signal. A sweep prints one line per run that went wrong
// and a summary grouped by what went wrong; it exits 1 when anything did.
//
// What counts as wrong: a crash (signal or abnormal exit), a hang (no answer
// within the hang deadline), a descriptor left open, a file left behind that neither the
// fixtures nor an unfailed run have, an answer other than the unfailed run's
// that is not an error, files other than the unfailed run's after a reported
// success, and after a reported failure an existing file changed (files the
// operation updates in place may read as old or new; after a failed sync of
// a folder, which comes after the rename, every file may be as the unfailed
// run left it) or a new file that reads as success with other content; a
// writer's success after a failed sync, or after a failed close of a
// descriptor open for writing. Under the signal timer and with a short
// transfer (which is no error) every run must succeed. Left out, and
// counted apart: a terminate after a failed allocation of the JSON library's
// value destructor, a death in the TIFF library after a failed realloc of its
// own, and (for the Python sweep) a death in numpy after a failed allocation
// of its own (see leftOutReason); with few descriptors left, a sanitizer
// build's report of a dynamic type it could not probe (see
// sanitizersTypeProbeFailed).

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <tiffio.h>
#include <nlohmann/json.hpp>

#include "FaultOperations.h"
#include "support/HangDeadline.h"
#include "support/JsonDestructorRule.h"
#include "support/SystemLimits.h"
#include "support/TiffFixture.h"
#include "tov/core/detail/Os.h"
#include "tov/jsonset/detail/SetLock.h"

namespace {

namespace fs = std::filesystem;
using FaultNet::Answer;
using FaultNet::isError;
using FaultNet::Operation;
using FaultNet::Recorder;
using FaultNet::Shim;
using nlohmann::json;

// The operation child is one step; a disk-full trial's process also copies
// the fixtures and reads back what the operation left, three steps.
constexpr int kOpDeadlineSeconds = static_cast<int>(TovTest::kHangDeadline.count());
constexpr int kTrialDeadlineSeconds = 3 * kOpDeadlineSeconds;
constexpr int kResultFd = 3;

// ---- a condition ----

struct Condition {
    std::string spec;      // shim spec, "count", or empty
    int fdsLeft = -1;      // descriptors left below RLIMIT_NOFILE
    int freePages = -1;    // pages left free on a private tmpfs
    bool signals = false;  // a 50-microsecond interval timer without SA_RESTART

    std::string text() const {
        if (fdsLeft >= 0) return "fds=" + std::to_string(fdsLeft);
        if (freePages >= 0) return "disk=" + std::to_string(freePages);
        if (signals) return "signal";
        return spec.empty() ? "plain" : spec;
    }
};

Condition parseCondition(const std::string& text) {
    Condition c;
    if (text.rfind("fds=", 0) == 0)
        c.fdsLeft = std::stoi(text.substr(4));
    else if (text.rfind("disk=", 0) == 0)
        c.freePages = std::stoi(text.substr(5));
    else if (text == "signal")
        c.signals = true;
    else if (text != "plain")
        c.spec = text;
    return c;
}

// The operations that write image files themselves (not copies of them).
bool writesFiles(const Operation& op) {
    for (const char* prefix : {"qx5.write", "qx5.update", "tiff.write", "set.write"})
        if (std::string(op.name).rfind(prefix, 0) == 0) return true;
    return false;
}

bool shortTransfer(const Condition& cond) {
    const std::string mark = ":short";
    return cond.spec.size() > mark.size() &&
           cond.spec.compare(cond.spec.size() - mark.size(), mark.size(), mark) == 0;
}

// ---- files on disk ----

struct FileState {
    std::string bytes;  // hash of the contents
    long long size = 0;
    Answer readBack;  // through the library, for the library's files
};
using Snapshot = std::map<std::string, FileState>;

std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file below root. When every file's bytes (and no more files) are
// those of one of `known`, the read-backs are that one's; otherwise a file
// whose bytes equal those of the same name in one of `known` has that one's
// read-back, except a set document, whose read-back depends on its frame
// files too.
Snapshot snapshot(const fs::path& root, const std::vector<const Snapshot*>& known = {}) {
    Snapshot files;
    std::map<std::string, fs::path> paths;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory()) continue;
        const std::string rel = fs::relative(it->path(), root).generic_string();
        const std::string bytes = fileBytes(it->path());
        files[rel].bytes = FaultNet::hashText(bytes.data(), bytes.size());
        files[rel].size = static_cast<long long>(bytes.size());
        paths[rel] = it->path();
    }
    for (const Snapshot* other : known) {
        const bool same =
            other->size() == files.size() &&
            std::equal(files.begin(), files.end(), other->begin(), [](const auto& a, const auto& b) {
                return a.first == b.first && a.second.bytes == b.second.bytes;
            });
        if (same) return *other;
    }
    for (auto& [rel, state] : files) {
        bool found = false;
        if (paths[rel].extension() != ".json")
            for (const Snapshot* other : known) {
                const auto same = other->find(rel);
                if (!found && same != other->end() && same->second.bytes == state.bytes) {
                    state.readBack = same->second.readBack;
                    found = true;
                }
            }
        if (!found && FaultNet::readsThroughLibrary(paths[rel]))
            state.readBack = FaultNet::readBack(paths[rel]);
    }
    return files;
}

// ---- comparing answers ----

struct Comparison {
    bool equal = true;
    bool anyError = false;
    std::vector<std::string> wrong;  // keys whose values are neither the reference's nor errors
};

Comparison compare(const Answer& got, const Answer& want) {
    Comparison c;
    std::map<std::string, std::string> wanted(want.begin(), want.end());
    std::set<std::string> seen;
    for (const auto& [key, value] : got) {
        seen.insert(key);
        const auto it = wanted.find(key);
        // An error the unfailed run gives too (a document the file lacks) is its answer.
        if (isError(value) && (it == wanted.end() || it->second != value)) {
            c.anyError = true;
            c.equal = false;
            continue;
        }
        if (it == wanted.end()) {
            c.equal = false;
            c.wrong.push_back(key + " (not in the unfailed run)");
        } else if (it->second != value) {
            c.equal = false;
            c.wrong.push_back(key);
        }
    }
    for (const auto& [key, value] : want)
        if (!seen.count(key)) c.equal = false;  // not reached: wrong only without an error
    if (!c.equal && !c.anyError && c.wrong.empty()) c.wrong.push_back("answer stops early without an error");
    return c;
}

// An unfailed run may answer that a file lacks a document; it must not fail
// to open, throw or refuse its operation.
bool runFailed(const Answer& answer) {
    for (const auto& [key, value] : answer)
        if ((key == "open" || key == "error" || key == "result") && isError(value)) return true;
    return false;
}

std::string firstError(const Answer& answer) {
    for (const auto& [key, value] : answer)
        if (isError(value)) return key + ": " + value;
    return "";
}

// The wrong keys, numbers as "#" and each such shape once: "seqCount, frame #".
std::string describe(const std::vector<std::string>& wrong) {
    std::vector<std::string> shapes;
    for (const std::string& key : wrong) {
        std::string shape;
        for (char c : key)
            if (c < '0' || c > '9')
                shape += c;
            else if (shape.empty() || shape.back() != '#')
                shape += '#';
        if (std::find(shapes.begin(), shapes.end(), shape) == shapes.end()) shapes.push_back(shape);
    }
    std::string text;
    for (const std::string& shape : shapes) text += (text.empty() ? "" : ", ") + shape;
    return text;
}

std::string firstNewError(const Answer& got, const Answer& want) {
    const std::map<std::string, std::string> wanted(want.begin(), want.end());
    for (const auto& [key, value] : got) {
        const auto it = wanted.find(key);
        if (isError(value) && (it == wanted.end() || it->second != value)) return key + ": " + value;
    }
    return "";
}

// ---- the reference: an unfailed run ----

struct Reference {
    Answer answer;
    Snapshot after;
    std::string counts;
};

// ---- what a run left, judged ----

struct Verdict {
    std::string outcome;  // success, failure, crash, hang
    std::vector<std::string> problems;
    std::string counts;
    bool fired = false;
    bool folderSyncFailed = false;  // the injected fault was a folder's sync
    Answer answer;
    Snapshot after;
};

// A file under the hidden name an operation gives what it sets aside.
// A file a set operation leaves past its commit point when a removal fails:
// a hidden file, a frame file under a fresh name, or its journal, as the OS
// layer names them.
bool isLeftover(const std::string& name) {
    return Tov::detail::isHiddenName(name) || Tov::detail::isFreshName(name) ||
           Tov::detail::isJournalName(name);
}

// What keeps `after` from being the finished operation's result: a file of
// the reference missing or reading otherwise, or a file the reference lacks
// (hidden files set aside by the operation passed over when `hiddenAllowed`).
std::vector<std::string> differencesFromFinished(const Reference& ref, const Snapshot& after,
                                                 bool hiddenAllowed) {
    std::vector<std::string> problems;
    for (const auto& [name, want] : ref.after) {
        const auto it = after.find(name);
        if (it == after.end()) {
            problems.push_back(name + " missing");
            continue;
        }
        if (want.readBack.empty()) {
            if (it->second.bytes != want.bytes) problems.push_back(name + " differs");
            continue;
        }
        const Comparison c = compare(it->second.readBack, want.readBack);
        if (!c.equal)
            problems.push_back(
                name + " reads wrong: " +
                (c.wrong.empty() ? firstNewError(it->second.readBack, want.readBack) : describe(c.wrong)));
    }
    for (const auto& [name, state] : after)
        if (!ref.after.count(name) && !(hiddenAllowed && isLeftover(name)))
            problems.push_back("left behind: " + name);
    return problems;
}

// Whether `after` holds the files of `want`, byte for byte, and no others
// (but the hidden files the operation may leave).
bool sameFiles(const Snapshot& after, const Snapshot& want, const Operation& op) {
    for (const auto& [name, state] : want) {
        const auto it = after.find(name);
        if (it == after.end() || it->second.bytes != state.bytes) return false;
    }
    for (const auto& [name, state] : after)
        if (!want.count(name) && !(op.hiddenLeftovers && isLeftover(name))) return false;
    return true;
}

void judge(const Operation& op, const Reference& ref, const Snapshot& before, Verdict& v) {
    const Comparison answer = compare(v.answer, ref.answer);
    const bool failed = answer.anyError;
    v.outcome = failed ? "failure (" + firstNewError(v.answer, ref.answer) + ")" : "success";
    if (!answer.wrong.empty())
        v.problems.push_back((failed ? "wrong answer before the error: " : "wrong answer: ") +
                             describe(answer.wrong));
    // A folder is synchronised after the rename that gives a file its name:
    // when that sync fails, the operation reports the failure with its files
    // as the unfailed run left them (every byte), the names' durability being
    // what is in doubt.
    if (failed && v.folderSyncFailed && sameFiles(v.after, ref.after, op)) return;
    if (!failed) {
        for (const std::string& problem : differencesFromFinished(ref, v.after, false))
            v.problems.push_back(problem.rfind("left behind: ", 0) == 0 ? problem
                                                                        : "reported success, " + problem);
        return;
    }
    // Past its commit point the operation is done; a removal that fails then
    // leaves its hidden file and makes the answer false.
    if (op.hiddenLeftovers && differencesFromFinished(ref, v.after, true).empty()) return;
    const auto inPlace = [&](const std::string& name) {
        return std::find(op.inPlace.begin(), op.inPlace.end(), name) != op.inPlace.end();
    };
    for (const auto& [name, old] : before) {
        const auto it = v.after.find(name);
        if (it == v.after.end()) {
            v.problems.push_back("failure removed " + name);
            continue;
        }
        if (it->second.bytes == old.bytes) continue;
        const bool readsOld = !old.readBack.empty() && compare(it->second.readBack, old.readBack).equal;
        const auto refIt = ref.after.find(name);
        const bool readsNew = inPlace(name) && refIt != ref.after.end() && !refIt->second.readBack.empty() &&
                              compare(it->second.readBack, refIt->second.readBack).equal;
        if (!readsOld && !readsNew) {
            const std::string why = firstError(it->second.readBack);
            v.problems.push_back("failure changed " + name +
                                 (why.empty() ? " (reads other content)" : " (" + why + ")"));
        }
    }
    for (const auto& [name, state] : v.after) {
        if (before.count(name)) continue;
        const auto refIt = ref.after.find(name);
        if (refIt == ref.after.end()) {
            v.problems.push_back("left behind: " + name);
            continue;
        }
        if (refIt->second.readBack.empty()) continue;
        const Comparison c = compare(state.readBack, refIt->second.readBack);
        if (c.equal || (c.anyError && c.wrong.empty())) continue;  // whole, or refused
        v.problems.push_back("half-made " + name + " reads as success: " + describe(c.wrong));
    }
}

// ---- processes ----

std::string signalName(int sig) {
    const char* name = sigdescr_np(sig);
    return "signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
}

int openDescriptors() {
    int n = 0;
    for (int fd = 0; fd < 256; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Everything the child writes to fd, up to the deadline; false on a timeout.
bool readAllUntil(int fd, std::string& text, int seconds) {
    const long long deadline = static_cast<long long>(time(nullptr)) + seconds;
    char buffer[65536];
    for (;;) {
        const long long left = deadline - static_cast<long long>(time(nullptr));
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left * 1000));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return false;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::vector<std::vector<std::string>> lines(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            fields.push_back(line.substr(start, tab - start));
        fields.push_back(line.substr(start));
        rows.push_back(std::move(fields));
    }
    return rows;
}

std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\t') c = ' ';
    return text;
}

// The operation child: stdout and stderr to `log`, the result pipe on fd 3,
// nothing else open; the condition applied, the operation run, the answer
// written. Never returns.
[[noreturn]] void operationChild(const Operation& op, const Condition& cond, const fs::path& runDir,
                                 int resultFd, const fs::path& log) {
    const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFd >= 0) {
        dup2(logFd, 1);
        dup2(logFd, 2);
    }
    if (resultFd != kResultFd) {
        dup2(resultFd, kResultFd);
    }
    close_range(kResultFd + 1, ~0u, 0);
    if (chdir(runDir.c_str()) != 0) _exit(120);
    const int fdsBefore = openDescriptors();
    rlimit originalLimit{};
    getrlimit(RLIMIT_NOFILE, &originalLimit);
    if (cond.fdsLeft >= 0) {
        const rlimit limit{static_cast<rlim_t>(kResultFd + 1 + cond.fdsLeft),
                           originalLimit.rlim_max};  // the soft limit only, so that it can be raised again
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::optional<TovTest::BusySignalTimer> timer;
    if (cond.signals) timer.emplace();
    Recorder out;
    out.answer().reserve(256);
    Shim::notes(2);
    if (!cond.spec.empty() && !Shim::arm(cond.spec)) _exit(121);
    std::exception_ptr error;
    try {
        op.run(runDir, out);
    } catch (...) {
        error = std::current_exception();
    }
    const bool fired = Shim::disarm();
    timer.reset();
    // The error is recorded with the descriptors given back: the sanitizers'
    // checks of the recording need one (under UBSan the type check of the
    // caught exception fails without any).
    if (cond.fdsLeft >= 0) setrlimit(RLIMIT_NOFILE, &originalLimit);
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (...) {
            out.putCurrentError("error", -1);
        }
    }
    const int fdsAfter = openDescriptors();
    std::string text;
    for (const auto& [key, value] : out.answer()) text += "answer\t" + key + "\t" + value + "\n";
    text += "fds\t" + std::to_string(fdsBefore) + "\t" + std::to_string(fdsAfter) + "\n";
    text += "fired\t" + std::string(fired ? "1" : "0") + "\n";
    text += "counts\t" + Shim::counts() + "\n";
    text += "end\n";
    writeAll(kResultFd, text);
    _exit(0);
}

// The line of the child's log that says why it died, if any.
std::string deathNote(const fs::path& log) {
    std::ifstream in(log);
    std::string found;
    for (std::string line; std::getline(in, line);) {
        for (const char* mark :
             {"terminate called", "ERROR: AddressSanitizer", "runtime error:", "what():", "Assertion"})
            if (line.find(mark) != std::string::npos && found.size() < 300)
                found += (found.empty() ? "" : " / ") + line;
    }
    return found;
}

// What the shim noted of the injected fault in the child's log.
struct ShimNotes {
    std::vector<std::pair<std::string, std::string>> frames;  // the failed allocation's: object, offset
    std::vector<std::string> crashFrames;                     // a crash's after it, innermost first: object
    std::string failedAllocation;                             // its function: malloc, realloc, ...
    int readOnlyCloses = 0;
    int writtenCloses = 0;
    int folderSyncs = 0;  // failed syncs of a folder
};

ShimNotes shimNotes(const fs::path& log) {
    ShimNotes notes;
    std::ifstream in(log);
    const std::string frame = "faultshim: frame ";
    const std::string crashFrame = "faultshim: crash frame ";
    for (std::string line; std::getline(in, line);) {
        if (line == "faultshim: close of a read-only descriptor") ++notes.readOnlyCloses;
        if (line == "faultshim: close of a descriptor open for writing") ++notes.writtenCloses;
        if (line == "faultshim: sync of a folder") ++notes.folderSyncs;
        if (line.rfind("faultshim: failed ", 0) == 0) notes.failedAllocation = line.substr(18);
        const auto space = line.rfind(' ');
        if (line.rfind(frame, 0) == 0 && space > frame.size())
            notes.frames.emplace_back(line.substr(frame.size(), space - frame.size()),
                                      line.substr(space + 1));
        if (line.rfind(crashFrame, 0) == 0 && space > crashFrame.size())
            notes.crashFrames.push_back(line.substr(crashFrame.size(), space - crashFrame.size()));
    }
    return notes;
}

std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The (mangled) name of the function that holds a return address, from the
// object's symbol table; "??" when it has none there.
std::string functionAt(const std::string& object, const std::string& returnOffset) {
    const unsigned long long offset = std::stoull(returnOffset, nullptr, 16);
    char call[32];
    std::snprintf(call, sizeof call, "0x%llx", offset > 0 ? offset - 1 : 0);  // within the call, not after it
    const std::string command =
        "env -u LD_PRELOAD addr2line -f -e " + shellQuoted(object) + " " + call + " 2>/dev/null";
    // A busy machine may refuse the process (or addr2line may die) once: the
    // answer decides what a run is judged as, so it is asked again before a
    // frame is taken for one without a name.
    for (int attempt = 0; attempt < 5; ++attempt) {
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) continue;
        char line[8192];
        std::string name = std::fgets(line, sizeof line, pipe) ? line : "";
        const int status = pclose(pipe);
        if (name.empty() || status != 0) continue;
        if (name.back() == '\n') name.pop_back();
        return name;
    }
    return "??";
}

// The allocator and the standard containers' own allocating members, through
// which the frame that asked for the memory is reached.
bool isAllocatorFrame(const std::string& name) {
    for (const char* prefix :
         {"malloc", "calloc", "realloc", "memalign", "aligned_alloc", "posix_memalign", "_Znw", "_Zna",
          "_ZNSt6vector", "_ZNSt12_Vector_base", "_ZNSaI", "_ZNSt15__new_allocator",
          "_ZN9__gnu_cxx13new_allocator", "_ZNSt16allocator_traits"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

// The JSON library's value destructor's own failed allocation, by the rule of
// every allocation net (support/JsonDestructorRule.h): a run is left out only
// when a frame of the failed allocation's stack is that destructor and the
// process ended in the terminate. A crash after a failed allocation elsewhere
// (a value left without storage, destroyed later) stays wrong.
using TovTest::kJsonDestructorReason;

// The frame that asked for the failed allocation: the first outside the
// allocator, as object and (mangled) function name.
std::pair<std::string, std::string> allocatingFrame(const ShimNotes& notes) {
    for (const auto& [object, offset] : notes.frames) {
        std::string name = functionAt(object, offset);
        if (!isAllocatorFrame(name)) return {object, std::move(name)};
    }
    return {};
}

bool jsonDestructorsOwn(const fs::path& log) {
    std::ifstream in(log);
    bool terminated = false;
    for (std::string line; std::getline(in, line);)
        terminated = terminated || line == "terminate called after throwing an instance of 'std::bad_alloc'";
    if (!terminated) return false;
    for (const auto& [object, offset] : shimNotes(log).frames)
        if (TovTest::isJsonValueDestructor(functionAt(object, offset).c_str())) return true;
    return false;
}

// The TIFF library (4.5) keeps the count of an array it failed to grow with
// realloc (its table of fields, merged while a directory is read; a custom
// tag's list of values): it reports the failure, and then reads, or frees,
// entries that are not there, whatever its caller does. A run that dies of a
// signal in the TIFF library's code after a failed realloc of its own is left
// out. Its functions cannot be told apart by name (the library's private
// symbols are stripped), so the rule is the library's realloc, not the one
// call.
const char* const kTiffGrowthReason =
    "the failed allocation was a realloc of the TIFF library's, which keeps the count of the array it "
    "could not grow and which no caller survives";

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

std::string fileName(const std::string& object) {
    return fs::path(object).filename().string();
}

// The object whose code crashed: the first frame of the crash's stack outside
// the C and C++ runtimes (the signal's own frames, abort, the allocator's
// checks that abort on a bad free), as the shim noted it; empty without one.
std::string crashingObject(const ShimNotes& notes) {
    for (const std::string& object : notes.crashFrames) {
        const std::string name = fileName(object);
        bool runtime = false;
        for (const char* prefix : {"libc.so", "libstdc++.so", "libgcc_s.so", "ld-linux"})
            runtime = runtime || startsWith(name, prefix);
        if (!runtime) return name;
    }
    return {};
}

// The left-out failure must also be what crashed: the TIFF library's code
// after its own failed realloc, not ours after such a failure.
bool tiffGrowthsOwn(const ShimNotes& notes) {
    if (notes.failedAllocation != "realloc") return false;
    return startsWith(fileName(allocatingFrame(notes).first), "libtiff.so") &&
           startsWith(crashingObject(notes), "libtiff.so");
}

// numpy does not check every allocation it makes: in some of the array calls
// of the package's chunk-map reader a failed one crashes it, or it returns
// NULL without an exception, which the interpreter reports as SystemError.
// Left out: where the first frame of the failed allocation outside the
// interpreter (whose allocator numpy calls too) is in numpy's core module,
// and the run then died in numpy's code or answered SystemError.
const char* const kNumpyReason =
    "the failed allocation was numpy's own, which it does not check everywhere (it then crashes, or "
    "returns NULL without an exception: SystemError)";

bool isNumpyCore(const std::string& name) {
    return startsWith(name, "_multiarray_umath");
}

bool numpysOwn(const ShimNotes& notes, int status, bool answeredSystemError) {
    std::string allocating;
    for (const auto& [object, offset] : notes.frames) {
        const std::string name = fileName(object);
        if (startsWith(name, "python3") || startsWith(name, "libpython3")) continue;
        allocating = name;
        break;
    }
    if (!isNumpyCore(allocating)) return false;
    return answeredSystemError || (WIFSIGNALED(status) && isNumpyCore(crashingObject(notes)));
}

// UBSan checks a dynamic type it has not met before by reading the object's
// vtable, which it first probes through a pipe of its own; in a process with
// fewer than two descriptors left it cannot make one, takes the memory for
// unreadable and reports a type confusion that is not there ("invalid vptr",
// "<memory cannot be printed>": a real one would show the bytes). Left out,
// in runs with few descriptors only.
const char* const kTypeProbeReason =
    "the sanitizer's dynamic type check could not probe the object's memory: it needs a pipe, and the "
    "run had no descriptors left";

bool sanitizersTypeProbeFailed(const fs::path& log) {
    std::ifstream in(log);
    bool invalidVptr = false;
    for (std::string line; std::getline(in, line);) {
        if (line.find("note: object has invalid vptr") != std::string::npos) invalidVptr = true;
        if (invalidVptr && line.find("<memory cannot be printed>") != std::string::npos) return true;
    }
    return false;
}

// Why the net leaves out a run that failed an allocation (status: the
// operation child's; answeredSystemError: a Python run's answer), or null
// when it counts.
const char* leftOutReason(const fs::path& log, int status, bool answeredSystemError = false) {
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT && jsonDestructorsOwn(log))
        return kJsonDestructorReason;
    const ShimNotes notes = shimNotes(log);
    if (WIFSIGNALED(status) && tiffGrowthsOwn(notes)) return kTiffGrowthReason;
    if (numpysOwn(notes, status, answeredSystemError)) return kNumpyReason;
    return nullptr;
}

// Free pages of the tmpfs at `mount` brought down to `pages` with a filler file.
bool fillTo(const fs::path& mount, long long pages) {
    struct statvfs s {};
    if (statvfs(mount.c_str(), &s) != 0) return false;
    const long long freePages =
        static_cast<long long>(s.f_bavail) * static_cast<long long>(s.f_frsize) / 4096;
    if (freePages < pages) return false;
    const int fd = open((mount / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = (freePages == pages) || posix_fallocate(fd, 0, (freePages - pages) * 4096) == 0;
    close(fd);
    return ok && statvfs(mount.c_str(), &s) == 0 &&
           static_cast<long long>(s.f_bavail) * static_cast<long long>(s.f_frsize) / 4096 == pages;
}

long long pagesOf(const fs::path& dir) {
    long long pages = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) pages += (static_cast<long long>(it->file_size()) + 4095) / 4096 + 1;
    return pages;
}

struct Work {
    fs::path root;      // the sweep's own temporary folder
    Snapshot fixtures;  // the current operation's fixtures, as made
    fs::path templateOf(const Operation& op) const { return root / (std::string("fixture-") + op.name); }
};

void serialiseSnapshot(const Snapshot& files, std::string& text) {
    for (const auto& [name, state] : files) {
        text += "file\t" + name + "\t" + state.bytes + "\t" + std::to_string(state.size) + "\n";
        for (const auto& [key, value] : state.readBack)
            text += "rb\t" + name + "\t" + key + "\t" + value + "\n";
    }
}

// One trial: sets up the condition's file system, copies the fixtures, runs
// the operation child and judges what it did; the verdict as lines of text.
// A disk-full trial runs in a process of its own, whose private mount of the
// small tmpfs goes away with it.
std::string trialText(const Operation& op, const Condition& cond, const Work& work, const Reference* ref) {
    std::string text;
    const fs::path base = cond.freePages >= 0 ? work.root / "mnt" : work.root;
    const fs::path runDir = base / "run";
    std::error_code ec;
    const auto finish = [&](const std::string& outcome, const std::vector<std::string>& problems) {
        text += "outcome\t" + oneLine(outcome) + "\n";
        for (const std::string& p : problems) text += "problem\t" + oneLine(p) + "\n";
        text += "end\n";
        if (cond.freePages < 0) fs::remove_all(runDir, ec);
        return text;
    };
    if (cond.freePages >= 0) {
        const long long pages = pagesOf(work.templateOf(op)) + cond.freePages + 64;
        try {
            TovTest::mountPrivateTmpfs(base.string(), static_cast<std::size_t>(pages) * 4096);
        } catch (const std::system_error& e) {
            return finish("skip", {std::string("no private tmpfs: ") + e.what()});
        }
    }
    fs::remove_all(runDir, ec);
    fs::copy(work.templateOf(op), runDir, fs::copy_options::recursive, ec);
    if (ec) return finish("skip", {"cannot copy the fixtures: " + ec.message()});
    const Snapshot before = snapshot(runDir, {&work.fixtures});
    if (cond.freePages >= 0 && !fillTo(base, cond.freePages))
        return finish("skip", {"cannot fill the tmpfs"});

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return finish("skip", {"no pipe"});
    const fs::path log = work.root / "child.log";
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        operationChild(op, cond, runDir, fds[1], log);
    }
    close(fds[1]);
    std::string result;
    const bool answered = readAllUntil(fds[0], result, kOpDeadlineSeconds);
    close(fds[0]);
    if (!answered) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    fs::remove(base / "filler", ec);

    Verdict v;
    int fdsBefore = -1, fdsAfter = -1;
    bool ended = false;
    for (const auto& row : lines(result)) {
        if (row[0] == "answer" && row.size() == 3) v.answer.emplace_back(row[1], row[2]);
        if (row[0] == "fds" && row.size() == 3) {
            fdsBefore = std::stoi(row[1]);
            fdsAfter = std::stoi(row[2]);
        }
        if (row[0] == "fired" && row.size() == 2) v.fired = row[1] == "1";
        if (row[0] == "counts" && row.size() == 2) v.counts = row[1];
        if (row[0] == "end") ended = true;
    }
    // A child the fault killed could not say that it was injected; the shim's notes can.
    const ShimNotes notes = shimNotes(log);
    v.fired = v.fired || !notes.frames.empty() || notes.readOnlyCloses > 0 || notes.writtenCloses > 0 ||
              notes.folderSyncs > 0;
    v.folderSyncFailed = notes.folderSyncs > 0;
    v.after = ref ? snapshot(runDir, {&before, &ref->after}) : snapshot(runDir, {&before});
    // A set writer's lock file goes with its writer, but for a failed
    // removal, which leaves it to the next writer.
    if (cond.spec.rfind("unlink:", 0) == 0)
        std::erase_if(v.after,
                      [](const auto& file) { return Tov::JsonSetLock::isWritersLockName(file.first); });
    text += "counts\t" + v.counts + "\n";
    text += "fired\t" + std::string(v.fired ? "1" : "0") + "\n";
    if (!answered) return finish("hang", {"hang: no answer in " + std::to_string(kOpDeadlineSeconds) + " s"});
    if (cond.spec.rfind("alloc:", 0) == 0)
        if (const char* reason = leftOutReason(log, status)) {
            text += "reason\t" + std::string(reason) + "\n";
            return finish("left out", {});
        }
    if (cond.fdsLeft >= 0 && !ended && sanitizersTypeProbeFailed(log)) {
        text += "reason\t" + std::string(kTypeProbeReason) + "\n";
        return finish("left out", {});
    }
    if (WIFSIGNALED(status) || !ended || WEXITSTATUS(status) != 0) {
        std::string what = WIFSIGNALED(status) ? "crash: " + signalName(WTERMSIG(status))
                                               : "crash: exit " + std::to_string(WEXITSTATUS(status));
        const std::string note = deathNote(log);
        if (!note.empty()) what += ": " + note;
        return finish("crash", {what});
    }
    if (!ref) {
        for (const auto& [key, value] : v.answer) text += "answer\t" + key + "\t" + value + "\n";
        serialiseSnapshot(v.after, text);
        return finish(runFailed(v.answer) ? "failure (" + firstError(v.answer) + ")" : "success", {});
    }
    judge(op, *ref, before, v);
    if (fdsAfter != fdsBefore)
        v.problems.push_back("descriptors leaked: " + std::to_string(fdsBefore) + " open before, " +
                             std::to_string(fdsAfter) + " after");
    if (cond.signals && v.outcome != "success")
        v.problems.push_back("failed under the signal timer: " + v.outcome);
    // A writer's failed close or sync may have lost what it wrote: never a
    // success. A descriptor opened read-only carries nothing written, so the
    // failed close of one loses nothing (what is on disk is judged above).
    const bool closedReadOnly =
        cond.spec.rfind("close:", 0) == 0 && notes.readOnlyCloses > 0 && notes.writtenCloses == 0;
    if (writesFiles(op) && v.fired && v.outcome == "success" && !shortTransfer(cond) && !closedReadOnly &&
        (cond.spec.rfind("close:", 0) == 0 || cond.spec.rfind("fsync:", 0) == 0))
        v.problems.push_back("reported success although " + cond.spec.substr(0, cond.spec.find(':')) +
                             " failed");
    // A short transfer is no error: the call moved less and must be made again for the rest.
    if (shortTransfer(cond) && v.outcome != "success")
        v.problems.push_back("failed on a short transfer: " + v.outcome);
    return finish(v.outcome, v.problems);
}

struct TrialResult {
    std::string outcome;
    std::string reason;  // why a run is left out
    std::vector<std::string> problems;
    std::string counts;
    bool fired = false;
    Reference ref;  // when run as the reference
};

TrialResult trial(const Operation& op, const Condition& cond, const Work& work, const Reference* ref) {
    TrialResult r;
    std::string text;
    bool answered = true;
    int status = 0;
    if (cond.freePages < 0) {
        text = trialText(op, cond, work, ref);
    } else {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            writeAll(fds[1], trialText(op, cond, work, ref));
            _exit(0);
        }
        close(fds[1]);
        answered = readAllUntil(fds[0], text, kTrialDeadlineSeconds);
        close(fds[0]);
        if (!answered) kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    bool ended = false;
    for (const auto& row : lines(text)) {
        if (row[0] == "outcome" && row.size() == 2) r.outcome = row[1];
        if (row[0] == "reason" && row.size() == 2) r.reason = row[1];
        if (row[0] == "problem" && row.size() == 2) r.problems.push_back(row[1]);
        if (row[0] == "counts" && row.size() == 2) r.counts = row[1];
        if (row[0] == "fired" && row.size() == 2) r.fired = row[1] == "1";
        if (row[0] == "answer" && row.size() == 3) r.ref.answer.emplace_back(row[1], row[2]);
        if (row[0] == "file" && row.size() == 4) {
            r.ref.after[row[1]].bytes = row[2];
            r.ref.after[row[1]].size = std::stoll(row[3]);
        }
        if (row[0] == "rb" && row.size() == 4) r.ref.after[row[1]].readBack.emplace_back(row[2], row[3]);
        if (row[0] == "end") ended = true;
    }
    r.ref.counts = r.counts;
    if (!ended) {
        r.outcome = "verifier died";
        r.problems.push_back(answered ? "the checking process died (status " + std::to_string(status) + ")"
                                      : "the checking process did not answer");
    }
    return r;
}

// ---- the sweeps ----

std::map<std::string, unsigned long> parseCounts(const std::string& text) {
    std::map<std::string, unsigned long> counts;
    std::istringstream in(text);
    for (std::string item; in >> item;) {
        const auto eq = item.find('=');
        if (eq != std::string::npos) counts[item.substr(0, eq)] = std::stoul(item.substr(eq + 1));
    }
    return counts;
}

// 1..count, every N up to `budget`, beyond that the first half of the budget
// and the rest spread evenly up to the last.
std::vector<unsigned long> sampleNs(unsigned long count, unsigned long budget) {
    std::vector<unsigned long> ns;
    if (count <= budget) {
        for (unsigned long n = 1; n <= count; ++n) ns.push_back(n);
        return ns;
    }
    const unsigned long head = budget / 2;
    for (unsigned long n = 1; n <= head; ++n) ns.push_back(n);
    const unsigned long rest = budget - head;
    for (unsigned long k = 1; k <= rest; ++k) ns.push_back(head + (count - head) * k / rest);
    ns.erase(std::unique(ns.begin(), ns.end()), ns.end());
    return ns;
}

bool isTransfer(const std::string& kind) {
    return kind == "pread" || kind == "pwrite" || kind == "read" || kind == "write" || kind == "sendfile" ||
           kind == "copy_file_range";
}

// A problem without its numbers, so that runs that went wrong the same way group together.
std::string shapeOf(const std::string& problem) {
    std::string shape;
    bool digits = false;
    for (char c : problem) {
        if (c >= '0' && c <= '9') {
            if (!digits) shape += '#';
            digits = true;
        } else {
            shape += c;
            digits = false;
        }
    }
    return shape.substr(0, 220);
}

struct Tally {
    unsigned long runs = 0, bad = 0, printed = 0, skipped = 0;
    std::map<std::string, unsigned long> leftOut;            // reason -> runs
    std::map<std::string, std::vector<std::string>> groups;  // shape -> conditions
};

void report(const Operation& op, const Condition& cond, const TrialResult& r, Tally& tally) {
    ++tally.runs;
    if (r.outcome == "skip") {
        ++tally.skipped;
        if (tally.skipped == 1)
            std::printf("SKIP %s %s: %s\n", op.name, cond.text().c_str(),
                        r.problems.empty() ? "" : r.problems[0].c_str());
        return;
    }
    if (r.outcome == "left out") ++tally.leftOut[r.reason];
    if (r.problems.empty()) return;
    ++tally.bad;
    std::string all;
    for (const std::string& p : r.problems) all += (all.empty() ? "" : "; ") + p;
    if (tally.printed++ < 40)
        std::printf("FAIL %s %s: %s; %s\n", op.name, cond.text().c_str(), r.outcome.c_str(), all.c_str());
    const std::string kind = cond.spec.substr(0, cond.spec.find(':'));
    for (const std::string& p : r.problems) {
        std::vector<std::string>& runs = tally.groups[op.name + std::string(" ") + kind + ": " + shapeOf(p)];
        if (runs.empty() || runs.back() != cond.text()) runs.push_back(cond.text());
    }
}

std::vector<const Operation*> select(const std::vector<std::string>& names) {
    std::vector<const Operation*> ops;
    for (const Operation& op : FaultNet::operations()) {
        if (!op.run) continue;
        bool wanted = names.empty();
        for (const std::string& n : names)
            wanted = wanted || n == op.group || std::string(op.name).rfind(n, 0) == 0;
        if (wanted) ops.push_back(&op);
    }
    return ops;
}

void prepareFixture(const Operation& op, Work& work) {
    const fs::path dir = work.templateOf(op);
    fs::remove_all(dir);
    fs::create_directories(dir);
    op.prepare(dir);
    work.fixtures = snapshot(dir);
}

// The pages an operation writes: its new and changed files, each rounded up.
long long pagesWritten(const Snapshot& before, const Snapshot& after) {
    long long pages = 2;
    for (const auto& [name, state] : after) {
        const auto it = before.find(name);
        if (it == before.end() || it->second.bytes != state.bytes) pages += (state.size + 4095) / 4096;
    }
    return pages;
}

int sweep(const std::string& kind, const std::vector<std::string>& names, unsigned long budget, int leastFds,
          Work& work) {
    const bool needsShim = kind == "eio" || kind == "short" || kind == "alloc";
    if (needsShim && !Shim::loaded()) {
        std::printf(
            "SKIP: the fault shim is not preloaded (LD_PRELOAD=libtov_faultshim.so), nothing to sweep\n");
        return 0;
    }
    if (kind == "disk" && geteuid() != 0) {
        std::printf("SKIP: a private tmpfs needs root, nothing to sweep\n");
        return 0;
    }
    int status = 0;
    std::map<std::string, std::vector<std::string>> groups;
    for (const Operation* op : select(names)) {
        prepareFixture(*op, work);
        const Condition countCond{needsShim ? "count" : ""};
        const TrialResult refRun = trial(*op, countCond, work, nullptr);
        if (refRun.outcome != "success") {
            std::printf("FAIL %s: the unfailed run did not succeed: %s", op->name, refRun.outcome.c_str());
            for (const std::string& p : refRun.problems) std::printf("; %s", p.c_str());
            std::printf("\n");
            status = 1;
            continue;
        }
        const Reference& ref = refRun.ref;
        Tally tally;
        std::vector<Condition> conditions;
        if (needsShim) {
            for (const auto& [callKind, count] : parseCounts(ref.counts)) {
                if ((kind == "alloc") != (callKind == "alloc")) continue;
                if (kind == "short" && !isTransfer(callKind)) continue;
                for (unsigned long n : sampleNs(count, budget))
                    conditions.push_back({callKind + ":" + std::to_string(n) +
                                          (kind == "short" ? ":short"
                                           : kind == "eio" ? ":EIO"
                                                           : "")});
            }
        } else if (kind == "disk") {
            const long long pages = pagesWritten(work.fixtures, ref.after);
            for (long long k = 0; k <= pages; ++k) conditions.push_back({"", -1, static_cast<int>(k)});
        } else if (kind == "fds") {
            for (int k = leastFds; k <= 8; ++k) conditions.push_back({"", k});
        } else if (kind == "signal") {
            for (int k = 0; k < 3; ++k) conditions.push_back({"", -1, -1, true});
        } else {
            std::fprintf(stderr, "unknown sweep %s\n", kind.c_str());
            return 2;
        }
        for (const Condition& cond : conditions) report(*op, cond, trial(*op, cond, work, &ref), tally);
        std::printf("%s %s: %lu runs, %lu went wrong%s (calls: %s)\n", op->name, kind.c_str(), tally.runs,
                    tally.bad,
                    tally.skipped ? (", " + std::to_string(tally.skipped) + " skipped").c_str() : "",
                    ref.counts.c_str());
        for (const auto& [reason, runs] : tally.leftOut)
            std::printf("  %lu runs left out: %s\n", runs, reason.c_str());
        if (tally.bad) status = 1;
        for (auto& [shape, conds] : tally.groups) groups[shape] = conds;
    }
    if (!groups.empty()) {
        std::printf("\nWhat went wrong, grouped (conditions: the first few):\n");
        for (const auto& [shape, conds] : groups) {
            std::string some;
            for (std::size_t i = 0; i < conds.size() && i < 8; ++i) some += (i ? " " : "") + conds[i];
            std::printf("  %s  [%zu runs: %s%s]\n", shape.c_str(), conds.size(), some.c_str(),
                        conds.size() > 8 ? " ..." : "");
        }
    }
    return status;
}

int runOne(const Operation& op, const Condition& cond, Work& work) {
    prepareFixture(op, work);
    const bool needsShim = !cond.spec.empty();
    const TrialResult refRun = trial(op, Condition{needsShim ? "count" : ""}, work, nullptr);
    if (refRun.outcome != "success") {
        std::printf("%s plain: the unfailed run did not succeed: %s\n", op.name, refRun.outcome.c_str());
        return 1;
    }
    if (cond.spec == "count") {
        std::printf("%s: %s\n", op.name, refRun.counts.c_str());
        return 0;
    }
    const TrialResult r = trial(op, cond, work, &refRun.ref);
    std::string all;
    for (const std::string& p : r.problems) all += "; " + p;
    const std::string outcome = r.outcome == "left out" ? r.outcome + " (" + r.reason + ")" : r.outcome;
    std::printf("%s %s: %s%s%s\n", op.name, cond.text().c_str(), outcome.c_str(),
                needsShim ? (r.fired ? " [fault injected]" : " [fault not reached]") : "",
                all.empty() ? "; checks passed" : all.c_str());
    return r.problems.empty() ? 0 : 1;
}

// The operation armed in this very process, after the same unfailed run a
// sweep makes first (so that what the library makes lazily is made, and N
// names the same call), unchecked: for a debugger,
//   gdb -batch -ex run -ex bt --args fault_driver direct OP SPEC
int direct(const Operation& op, const std::string& spec, Work& work) {
    prepareFixture(op, work);
    trial(op, Condition{Shim::loaded() ? "count" : ""}, work, nullptr);
    const fs::path runDir = work.root / "run";
    fs::remove_all(runDir);
    fs::copy(work.templateOf(op), runDir, fs::copy_options::recursive);
    Recorder out;
    out.answer().reserve(256);
    if (!spec.empty() && !Shim::arm(spec))
        throw std::runtime_error("the shim is not preloaded or the fault condition is malformed");
    try {
        op.run(runDir, out);
    } catch (...) {
        out.putCurrentError("error", -1);
    }
    const bool fired = Shim::disarm();
    for (const auto& [key, value] : out.answer()) std::printf("%s\t%s\n", key.c_str(), value.c_str());
    std::printf("fault %s\n", fired ? "injected" : "not reached");
    return 0;
}

// The net's check of its own exclusions: for each rule of leftOutReason, a
// planted run it must leave out and one it must not. Every allocation of
// each planted operation is failed in turn; the check passes when each
// operation shows what it must and nothing it must not.
//
// The JSON library's value destructor: an operation whose allocations
// include that destructor's own (left out) beside two of this file's that
// crash: a value auto-vivified from null, which a failed first allocation
// leaves typed object without storage, so that its destruction dereferences
// null, and a noexcept function that allocates, so that the failure
// terminates as the destructor's does.
void jsonExclusionCase(const fs::path&, Recorder& out) {
    {
        json tree = json::array();
        for (int i = 0; i < 3; ++i) tree.push_back(json::object({{"k", json::array({i, i + 1})}}));
        out.put("tree", -1, std::to_string(tree.size()));
    }
    {
        json vivified;
        vivified["k"] = 1;
        out.put("vivified", -1, vivified.dump());
    }
    const auto copyNoexcept = [&]() noexcept {
        const std::string text(40, 'x');
        out.put("noexcept", -1, text);
    };
    copyNoexcept();
}

// A realloc of the TIFF library's own fails (its checked growth of an array,
// on a handle opened with the shim held, so that only that growth is swept),
// and the null block crashes the TIFF library's code (left out) or this
// file's (counted wrong). The block's address passes through a volatile, so
// that the compiler cannot see the null it writes through.
extern "C" void* _TIFFCheckRealloc(TIFF* tif, void* block, tmsize_t count, tmsize_t size, const char* what);

void tiffFixture(const fs::path& dir) {
    TovTest::writeTiff((dir / "a.tif").string(), TovTest::TiffSpec{});
}

template <class UseBlock>
void tiffGrowth(const fs::path& dir, Recorder& out, UseBlock use) {
    Shim::hold(true);
    TIFF* tif = TIFFOpen((dir / "a.tif").c_str(), "r");
    Shim::hold(false);
    if (!tif) throw std::runtime_error("the fixture does not open");
    void* volatile block = _TIFFCheckRealloc(tif, nullptr, 32, 2, "planted growth");
    use(static_cast<uint16_t*>(block));
    out.put("grown", -1, "64");
    Shim::hold(true);
    _TIFFfree(block);
    TIFFClose(tif);
    Shim::hold(false);
}

void tiffCrashesInTiff(const fs::path& dir, Recorder& out) {
    tiffGrowth(dir, out, [](uint16_t* block) { TIFFSwabArrayOfShort(block, 32); });
}

void tiffCrashesInOurs(const fs::path& dir, Recorder& out) {
    tiffGrowth(dir, out, [](uint16_t* block) {
        uint16_t* volatile target = block;
        target[0] = 1;
    });
}

// numpy's allocations come only in the Python sweep's interpreter: its rule is
// checked on logs as the shim writes them there (the rule reads the objects'
// names alone), numpy's core module having made the failed allocation.
struct PlantedLog {
    const char* name;
    const char* crashObject;  // the frame that crashed, or none
    bool answeredSystemError;
    const char* reason;  // what leftOutReason must answer, or null
};

int checkNumpyRule(const Work& work) {
    const std::string numpy =
        "/usr/lib/python3/dist-packages/numpy/core/_multiarray_umath.cpython-311-x86_64-linux-gnu.so";
    const std::string ours = "/build/python/qx5/_sdk/latest.cpython-311-x86_64-linux-gnu.so";
    const PlantedLog logs[] = {
        {"numpy crashes in numpy", numpy.c_str(), false, kNumpyReason},
        {"numpy answers SystemError", nullptr, true, kNumpyReason},
        {"ours crashes after numpy's failure", ours.c_str(), false, nullptr},
    };
    int status = 0;
    for (const PlantedLog& planted : logs) {
        const fs::path log = work.root / "planted.log";
        {
            std::ofstream out(log, std::ios::trunc);
            out << "faultshim: failed malloc\n"
                << "faultshim: frame /usr/bin/python3.11 0x1f2a3\n"
                << "faultshim: frame " << numpy << " 0x4b2c1\n"
                << "faultshim: frame " << ours << " 0x8d10\n"
                << "faultshim: frame /usr/bin/python3.11 0x2e011\n";
            if (planted.crashObject)
                out << "faultshim: crash frame /lib/x86_64-linux-gnu/libc.so.6 0x3c0a0\n"
                    << "faultshim: crash frame " << planted.crashObject << " 0x4b2f0\n"
                    << "faultshim: crash frame /usr/bin/python3.11 0x1f000\n";
        }
        const int died = planted.crashObject ? SIGSEGV : 0;  // a wait status: killed by it, or exit 0
        const char* reason = leftOutReason(log, died, planted.answeredSystemError);
        const bool right = planted.reason ? reason == planted.reason : reason == nullptr;
        std::printf("net.numpy, %s: %s%s\n", planted.name, reason ? "left out" : "counted",
                    right ? "" : " (wrong)");
        if (!right) status = 1;
    }
    return status;
}

// The sanitizer's type probe: its report with the memory it could not read
// is left out, one that shows the object's bytes (a real confusion) is not.
int checkTypeProbeRule(const Work& work) {
    const char* const report =
        "/usr/include/c++/12/bits/shared_ptr_base.h:604:51: runtime error: member call on address "
        "0x608000024ba0 which does not point to an object of type '_Sp_counted_ptr_inplace'\n"
        "0x608000024ba0: note: object has invalid vptr\n";
    const struct {
        const char* name;
        const char* memory;
        bool leftOut;
    } logs[] = {
        {"memory it could not read", " <memory cannot be printed>\n", true},
        {"memory it shows", " 00 00 00 00  be be be be  00 00 00 00\n              ^~~~~~~~~~~\n", false},
    };
    int status = 0;
    for (const auto& planted : logs) {
        const fs::path log = work.root / "planted.log";
        std::ofstream(log, std::ios::trunc) << report << planted.memory;
        const bool leftOut = sanitizersTypeProbeFailed(log);
        std::printf("net.type_probe, %s: %s%s\n", planted.name, leftOut ? "left out" : "counted",
                    leftOut == planted.leftOut ? "" : " (wrong)");
        if (leftOut != planted.leftOut) status = 1;
    }
    return status;
}

struct PlantedOperation {
    Operation op;
    std::vector<std::string> mustShow;
    std::vector<std::string> mustNotShow;
};

// What the net made of each run of `op`, with every allocation failed in
// turn -> the conditions; empty when the operation makes none the shim sees.
std::map<std::string, std::vector<std::string>> plantedRuns(const Operation& op, Work& work, bool* ok) {
    std::map<std::string, std::vector<std::string>> seen;
    prepareFixture(op, work);
    const TrialResult refRun = trial(op, Condition{"count"}, work, nullptr);
    if (refRun.outcome != "success") {
        std::printf("FAIL %s: the unfailed run did not succeed: %s\n", op.name, refRun.outcome.c_str());
        *ok = false;
        return seen;
    }
    const unsigned long count = parseCounts(refRun.counts)["alloc"];
    for (unsigned long n = 1; n <= count; ++n) {
        const Condition cond{"alloc:" + std::to_string(n)};
        const TrialResult r = trial(op, cond, work, &refRun.ref);
        std::string what = r.outcome == "left out" ? "left out (" + r.reason + ")"
                           : r.problems.empty()    ? "passed"
                                                   : "other problem";
        for (const std::string& p : r.problems) {
            if (p.find("Segmentation fault") != std::string::npos) what = "crash (SIGSEGV) counted wrong";
            if (p.find("terminate called") != std::string::npos) what = "crash (terminate) counted wrong";
        }
        seen[what].push_back(cond.text());
    }
    return seen;
}

int selfCheck(Work& work) {
    if (!Shim::loaded()) {
        std::printf(
            "SKIP: the fault shim is not preloaded (LD_PRELOAD=libtov_faultshim.so), nothing to check\n");
        return 0;
    }
    const std::string json = std::string("left out (") + kJsonDestructorReason + ")";
    const std::string tiff = std::string("left out (") + kTiffGrowthReason + ")";
    const std::string segv = "crash (SIGSEGV) counted wrong";
    const std::string terminate = "crash (terminate) counted wrong";
    const std::string other = "other problem";
    const auto none = [](const fs::path&) {};
    const PlantedOperation planted[] = {
        {{"net.json", "net", none, jsonExclusionCase, {}}, {json, segv, terminate}, {other, tiff}},
        {{"net.tiff.crashes-in-tiff", "net", tiffFixture, tiffCrashesInTiff, {}},
         {tiff},
         {segv, other, json}},
        {{"net.tiff.crashes-in-ours", "net", tiffFixture, tiffCrashesInOurs, {}},
         {segv},
         {tiff, other, json}},
    };
    int status = 0;
    for (const PlantedOperation& p : planted) {
        bool ok = true;
        const auto seen = plantedRuns(p.op, work, &ok);
        if (!ok) {
            status = 1;
            continue;
        }
        if (seen.empty()) {
            std::printf(
                "SKIP: the shim sees no allocation (a sanitizer's allocator answers them), nothing to "
                "check\n");
            return 0;
        }
        for (const auto& [what, conds] : seen) {
            std::string some;
            for (std::size_t i = 0; i < conds.size() && i < 8; ++i) some += (i ? " " : "") + conds[i];
            std::printf("%s, %s: %zu runs: %s%s\n", p.op.name, what.c_str(), conds.size(), some.c_str(),
                        conds.size() > 8 ? " ..." : "");
        }
        for (const std::string& want : p.mustShow)
            if (!seen.count(want)) {
                std::printf("FAIL %s: no run %s\n", p.op.name, want.c_str());
                status = 1;
            }
        for (const std::string& unwanted : p.mustNotShow)
            if (seen.count(unwanted)) {
                std::printf("FAIL %s: runs %s\n", p.op.name, unwanted.c_str());
                status = 1;
            }
    }
    if (checkNumpyRule(work) != 0) status = 1;
    if (checkTypeProbeRule(work) != 0) status = 1;
    return status;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: fault_driver list | fixture OP DIR | count OP | run OP [CONDITION] |\n"
        "       direct OP [SPEC] | selfcheck | leftout LOG STATUS [--system-error] |\n"
        "       sweep eio|short|alloc|disk|fds|signal [GROUP|PREFIX...] [--budget N] [--least-fds K]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    try {
        if (args[0] == "list") {
            for (const Operation& op : FaultNet::operations()) std::printf("%s\t%s\n", op.name, op.group);
            return 0;
        }
        if (args[0] == "fixture" && args.size() == 3) {
            const Operation* op = FaultNet::findOperation(args[1]);
            if (!op) return usage();
            fs::create_directories(args[2]);
            op->prepare(args[2]);
            return 0;
        }
        char pattern[] = "/tmp/faultnet-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) throw std::runtime_error("no temporary folder");
        Work work{made, {}};
        fs::create_directories(work.root / "mnt");
        int status = 2;
        if ((args[0] == "count" || args[0] == "run") && args.size() >= 2) {
            const Operation* op = FaultNet::findOperation(args[1]);
            if (!op || !op->run) {
                fs::remove_all(work.root);
                return usage();
            }
            const Condition cond = parseCondition(args[0] == "count" ? "count"
                                                  : args.size() > 2  ? args[2]
                                                                     : "plain");
            if (!cond.spec.empty() && !Shim::loaded()) {
                std::printf("SKIP: the fault shim is not preloaded\n");
                status = 0;
            } else {
                status = runOne(*op, cond, work);
            }
        } else if (args[0] == "sweep" && args.size() >= 2) {
            std::vector<std::string> names;
            unsigned long budget = 2000;
            int leastFds = 0;
            for (std::size_t i = 2; i < args.size(); ++i) {
                if (args[i] == "--budget" && i + 1 < args.size())
                    budget = std::stoul(args[++i]);
                else if (args[i] == "--least-fds" && i + 1 < args.size())
                    leastFds = std::stoi(args[++i]);
                else
                    names.push_back(args[i]);
            }
            status = sweep(args[1], names, budget, leastFds, work);
        } else if (args[0] == "leftout" &&
                   (args.size() == 3 || (args.size() == 4 && args[3] == "--system-error"))) {
            // For the Python sweep, whose children leave the same notes.
            const char* reason = leftOutReason(args[1], std::stoi(args[2]), args.size() == 4);
            status = reason ? 0 : 1;
            if (reason) std::printf("%s\n", reason);
        } else if (args[0] == "selfcheck" && args.size() == 1) {
            status = selfCheck(work);
        } else if (args[0] == "direct" && args.size() >= 2) {
            const Operation* op = FaultNet::findOperation(args[1]);
            if (!op || !op->run) {
                fs::remove_all(work.root);
                return usage();
            }
            status = direct(*op, args.size() > 2 ? args[2] : "", work);
        } else {
            status = usage();
        }
        std::error_code ec;
        fs::remove_all(work.root, ec);
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fault_driver: %s\n", e.what());
        return 2;
    }
}
