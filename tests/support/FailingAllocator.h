#pragma once
// The failing allocator of the test suites: while armed, the Nth allocation
// request of the process fails and every other one is served. It replaces
// the global operator new and delete (the throwing and the nothrow forms) of
// the test program in every build but ThreadSanitizer's, whose runtime
// defines them itself; where no sanitizer brings an allocator of its own, it
// replaces the C allocator's malloc, calloc and realloc too, so that it sees
// the requests of the library's C code, zlib, expat and libtiff as well. A
// request of operator new is one request either way. Its objects are linked
// into a suite by the CMake target tov_failing_allocator (not part of
// tov_test_support, whose other users keep their allocator, the fault
// driver the preloaded shim's).
//
// The JSON library's value destructor's own requests are never failed: the
// one armed to fail is passed over, and no later one fails
// (JsonDestructorRule.h says why).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace TovTest {

class FailingAllocator {
public:
    // Whether operator new can be made to fail here.
    static bool available();
    // Whether malloc, calloc and realloc can be made to fail too.
    static bool seesCAllocations();
    // The `nth` counted request from now on (1: the next one) fails; counting starts at 0.
    static void arm(std::uint64_t nth);
    // Stops failing; returns the requests counted since arm().
    static std::uint64_t disarm();
    // Whether the armed request was reached and failed.
    static bool failed();
    // Whether the armed request was reached and passed over (the JSON library's destructor's).
    static bool passedOver();
    // Whether the program's symbol table names the JSON library's destructor,
    // whose requests are passed over (an optimised build may inline it).
    static bool findsJsonDestructor();
    // While off, requests (of every thread) are neither counted nor failed:
    // the test's own work between the calls it sweeps. On by default.
    static void setCounting(bool on);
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
        InsideJsonLibrary,  // the armed request was the JSON library's destructor's: passed over
        Crashed,            // a signal (text: which)
    };
    Kind kind = Passed;
    std::string text;
};

// Runs body(n) for every n of `points` in child processes and tells how each ended: a child
// runs them in turn until one crashes, and the next child goes on after that one. `body`
// returns an empty text when all was right, else what was wrong. A run that was right with
// its armed request passed over (see above) is told apart; a crash, by a signal or
// std::terminate, is a crash.
std::vector<IsolatedRun> runIsolated(const std::vector<std::uint64_t>& points,
                                     const std::function<std::string(std::uint64_t)>& body);

}  // namespace TovTest
