#pragma once
// A failing allocator for the allocation sweeps of the legacy and metadata suites: while armed,
// the Nth request to malloc, calloc or realloc of the process fails (and with it the Nth
// operator new, which takes its memory from malloc); every other request is served. It
// replaces the C allocator's entry points in the test program itself, so it sees the
// requests of the library, of zlib, expat and the JSON library alike.
//
// The sanitizers bring allocators of their own, which these replacements would shadow: there
// the allocator is not available and the sweeps skip.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace TovTest {

class FailingAllocator {
public:
    static bool available();
    // The `nth` request from now on (1: the next one) fails; counting starts at 0.
    static void arm(std::uint64_t nth);
    // Stops failing; returns the requests counted since arm().
    static std::uint64_t disarm();
    // Whether the armed request was reached and failed.
    static bool failed();
};

// Runs `operation` armed with the Nth request failing; disarmed again on every path.
// Returns whether the failure was reached.
bool runFailingAt(std::uint64_t nth, const std::function<void()>& operation);

// How many requests `operation` makes (it runs once, armed beyond reach).
std::uint64_t countAllocations(const std::function<void()>& operation);

// The N to sweep for an operation of `count` requests: every one up to `dense`, then samples
// spread over the rest.
std::vector<std::uint64_t> sweepPoints(std::uint64_t count, std::uint64_t dense = 3000,
                                       std::uint64_t samples = 1000);

// How one run of a sweep ended.
struct IsolatedRun {
    enum Kind {
        Passed,             // the body found nothing wrong
        Failed,             // the body reported what was wrong (text)
        InsideJsonLibrary,  // the JSON library itself could not survive the failure
        Crashed,            // a signal (text: which)
    };
    Kind kind = Passed;
    std::string text;
};

// Runs body(n) for every n of `points` in child processes and tells how each ended: a child
// runs them in turn until one crashes, and the next child goes on after that one. `body`
// returns an empty text when all was right, else what was wrong. A termination is put down to
// the JSON library when its value destructor is on the stack: it allocates, and std::terminate
// follows when that fails. A crash by a signal is always a fault of the caller's (a null value
// written into through operator[] or push_back is left a container without storage when the
// first allocation fails, which the destructor then dereferences).
std::vector<IsolatedRun> runIsolated(const std::vector<std::uint64_t>& points,
                                     const std::function<std::string(std::uint64_t)>& body);

}  // namespace TovTest
