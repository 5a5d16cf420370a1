// One allocation made to fail, at every place a C reading session of a
// small raw and lossless Qx5 file, a plain and a private-tag TIFF allocates
// (its getters, one frame read and close; from the open on, and after a
// session that kept every document). For each N the Nth allocation after
// arming throws (or, for the nothrow forms, gives null) and every later one
// succeeds: no call crashes, and each answers its failure value or what an
// undisturbed session answers; a call that fails must have met the failed
// allocation itself, so that no failure is kept on the handle and given
// again as an answer; and the same handle, read again with every allocation
// served, answers what the undisturbed session answers, so that nothing a
// failed call half built is kept either.
//
// The failing allocator of the suites (support/FailingAllocator.h) serves
// every test of this executable; a session counts only the library's
// allocations, those made while a call of it runs. It passes over the JSON
// library's destructor's own allocations (support/JsonDestructorRule.h). That
// needs the function out of line, as it is in a build without optimisation;
// optimised builds inline it into its callers, so there the sweeps are
// skipped (they run in the Debug sanitizer build). There the sanitizer's
// allocator serves the C requests (libtiff's among them) unseen: the fault
// net's C reads (tests/fault) fail those, in the plain build.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/ExampleTiff.h"
#include "support/FailingAllocator.h"
#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "support/TiffFixture.h"
#include "support/TovTiffFixture.h"
#include "tov/api/Tov.h"

namespace {

using TovTest::FailingAllocator;

// Whether the calls of a session count their allocations.
bool g_countThisCall = true;

// The Nth allocation of the library from now fails (N from 0); none after it.
void failAllocation(long long n) {
    FailingAllocator::setCounting(false);
    FailingAllocator::arm(static_cast<std::uint64_t>(n) + 1);
}

void disarm() {
    FailingAllocator::disarm();
    FailingAllocator::setCounting(true);
}

// The answer of one call of the library, its allocations counted.
template <class Call>
auto library(Call call) {
    struct Counting {
        Counting() { FailingAllocator::setCounting(g_countThisCall); }
        ~Counting() { FailingAllocator::setCounting(false); }
    } counting;
    return call();
}

// What one call answered: its text, and whether it was the failure value.
struct Answer {
    std::string text;
    bool failure = false;
    bool operator==(const Answer& o) const { return text == o.text && failure == o.failure; }
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
    return os << (a.failure ? "(failure) " : "") << a.text;
}

Answer textAnswer(char* text) {
    Answer a{text != nullptr ? std::string(text) : std::string(), text == nullptr};
    Tov_FileFreeString(text);
    return a;
}

Answer numberAnswer(unsigned long long value) {
    return Answer{std::to_string(value), value == 0};
}

// The calls of a session on an open handle, in order, each with its answer.
struct Call {
    const char* name;
    std::function<Answer(void* handle)> run;
};

// The frame `seq` the calls ask for, and its loop coordinates.
struct Frame {
    TOVUINT seq = 0;
    std::vector<TOVUINT> coords;
};

std::vector<Call> sessionCalls(const Frame& f) {
    return {
        {"Tov_FileGetSeqCount",
         [](void* h) { return numberAnswer(library([h] { return Tov_FileGetSeqCount(h); })); }},
        {"Tov_FileGetCoordSize",
         [](void* h) { return numberAnswer(library([h] { return Tov_FileGetCoordSize(h); })); }},
        {"Tov_FileGetCoordInfo",
         [](void* h) {
             char type[32] = "untouched";
             const TOVUINT count = library([&] { return Tov_FileGetCoordInfo(h, 0, type, sizeof type); });
             // A failure leaves the type as it was.
             return Answer{std::to_string(count) + " " + type, count == 0};
         }},
        {"Tov_FileGetCoordsFromSeqIndex",
         [f](void* h) {
             TOVUINT coords[8] = {};
             const size_t n = library([&] { return Tov_FileGetCoordsFromSeqIndex(h, f.seq, coords, 8); });
             std::string text = std::to_string(n) + ":";
             for (size_t i = 0; i < n; ++i) text += " " + std::to_string(coords[i]);
             return Answer{text, n == 0};
         }},
        {"Tov_FileGetSeqIndexFromCoords",
         [f](void* h) {
             TOVUINT seq = 12345;
             const int found = library(
                 [&] { return Tov_FileGetSeqIndexFromCoords(h, f.coords.data(), f.coords.size(), &seq); });
             return Answer{std::to_string(found) + " " + std::to_string(seq), found == 0};
         }},
        {"Tov_FileGetAttributes",
         [](void* h) { return textAnswer(library([h] { return Tov_FileGetAttributes(h); })); }},
        {"Tov_FileGetMetadata",
         [](void* h) { return textAnswer(library([h] { return Tov_FileGetMetadata(h); })); }},
        {"Tov_FileGetFrameMetadata",
         [f](void* h) { return textAnswer(library([h, f] { return Tov_FileGetFrameMetadata(h, f.seq); })); }},
        {"Tov_FileGetTextinfo",
         [](void* h) { return textAnswer(library([h] { return Tov_FileGetTextinfo(h); })); }},
        {"Tov_FileGetExperiment",
         [](void* h) { return textAnswer(library([h] { return Tov_FileGetExperiment(h); })); }},
        {"Tov_FileGetImageData",
         [f](void* h) {
             TovPicture picture{};
             const int code = library([&] { return Tov_FileGetImageData(h, f.seq, &picture); });
             if (code != TOV_OK) {
                 // A failed read gives the empty record back empty.
                 const bool empty = picture.buffer == nullptr && picture.size == 0 && picture.width == 0;
                 return Answer{std::to_string(code) + (empty ? "" : " (record not empty)"), true};
             }
             Answer a{std::to_string(picture.width) + "x" + std::to_string(picture.height) + "x" +
                          std::to_string(picture.components) + ":" +
                          std::string(static_cast<const char*>(picture.buffer), picture.size),
                      false};
             Tov_DestroyPicture(&picture);
             return a;
         }},
    };
}

// Where the failing allocation is counted from.
enum class Armed {
    FromTheOpen,        // the open and the first parse of every document included
    AfterAFullSession,  // on a handle that answered every call once: caches filled
};

// A session on the file with the Nth allocation failing (none when n < 0):
// one line per call that went wrong; *reachedFailure tells whether the
// failing allocation was met at all.
// The calls whose allocations a sweep fails; the others run undisturbed.
using Counted = std::function<bool(const std::string& call)>;

bool everyCall(const std::string&) {
    return true;
}

std::vector<std::string> session(const std::string& path, const Frame& frame, const std::vector<Answer>& want,
                                 Armed armed, const Counted& counted, long long n, bool* reachedFailure,
                                 std::vector<Answer>* answers = nullptr) {
    std::vector<std::string> wrong;
    const std::vector<Call> calls = sessionCalls(frame);
    if (n >= 0 && armed == Armed::FromTheOpen) failAllocation(n);
    void* handle = library([&] { return Tov_FileOpenForReadUtf8(path.c_str()); });
    if (handle == nullptr) {
        disarm();
        *reachedFailure = FailingAllocator::failed() || FailingAllocator::passedOver();
        if (!FailingAllocator::failed())
            wrong.push_back("Tov_FileOpenForReadUtf8 failed without a failed allocation");
        return wrong;
    }
    if (armed == Armed::AfterAFullSession) {
        for (const Call& call : calls) call.run(handle);
        if (n >= 0) failAllocation(n);
    }
    for (size_t i = 0; i < calls.size(); ++i) {
        const bool failedBefore = FailingAllocator::failed();
        g_countThisCall = counted(calls[i].name);
        const Answer got = calls[i].run(handle);
        g_countThisCall = true;
        const bool failedHere = FailingAllocator::failed() && !failedBefore;
        const int outcome = Tov_FileGetLastError(nullptr);
        if (answers != nullptr) answers->push_back(got);
        if (i >= want.size() || got == want[i]) continue;
        // A failure is right only from the call that met the failed
        // allocation, and says that an allocation failed.
        if (got.failure && failedHere && got.text.find("not empty") == std::string::npos &&
            outcome == TOV_ERR_OUTOFMEMORY)
            continue;
        std::ostringstream line;
        line << calls[i].name << (failedHere ? " (met the failed allocation)" : "") << ": answered "
             << got.text.substr(0, 200) << (got.failure ? " (failure, last error " : "")
             << (got.failure ? std::to_string(outcome) + ")" : "") << ", wanted "
             << want[i].text.substr(0, 200);
        wrong.push_back(line.str());
    }
    // With allocation working again the same handle answers what an
    // undisturbed session answers: nothing half-built was kept.
    disarm();
    *reachedFailure = FailingAllocator::failed() || FailingAllocator::passedOver();
    for (size_t i = 0; *reachedFailure && i < calls.size() && i < want.size(); ++i) {
        const Answer again = calls[i].run(handle);
        if (again == want[i]) continue;
        std::ostringstream line;
        line << calls[i].name << " read again unarmed: answered " << again.text.substr(0, 200) << ", wanted "
             << want[i].text.substr(0, 200);
        wrong.push_back(line.str());
    }
    library([handle] { Tov_FileClose(handle); });
    return wrong;
}

struct SweptFile {
    const char* name;
    std::function<void(const std::string& path)> write;
    const char* file;
    // The calls whose answer the metadata translation (or the TIFF device)
    // composes anew from the kept documents each time.
    std::vector<std::string> composedPerCall;
};

const std::vector<std::string> kComposedFrameAndAttributes = {"Tov_FileGetFrameMetadata",
                                                              "Tov_FileGetAttributes"};

void PrintTo(const SweptFile& c, std::ostream* os) {
    *os << c.name;
}

TovTest::Qx5Example small(bool lossless) {
    TovTest::Qx5Example e;
    e.width = 12;
    e.height = 5;
    e.zPlanes = 1;
    e.lossless = lossless;
    return e;
}

const SweptFile kFiles[] = {
    {"RawQx5", [](const std::string& p) { TovTest::writeExampleQx5(p, small(false)); }, "raw.qx5",
     kComposedFrameAndAttributes},
    {"LosslessQx5", [](const std::string& p) { TovTest::writeExampleQx5(p, small(true)); }, "lossless.qx5",
     kComposedFrameAndAttributes},
    {"PlainTiff",
     [](const std::string& p) {
         TovTest::TiffSpec spec;
         spec.bits = 16;
         TovTest::writeTiff(p, spec);
     },
     "plain.tif",
     {"Tov_FileGetFrameMetadata", "Tov_FileGetAttributes", "Tov_FileGetMetadata", "Tov_FileGetTextinfo",
      "Tov_FileGetExperiment", "Tov_FileGetCoordInfo"}},
    {"PrivateTagTiff", [](const std::string& p) { TovApiTest::writePrivateTagTiff(p, small(false), 0); },
     "private.tif", kComposedFrameAndAttributes},
    {"SixPagePrivateTagTiff",
     [](const std::string& p) {
         TovTest::Qx5Example e = small(false);
         e.zPlanes = 3;
         TovTest::writeExampleTiff(p, e);
     },
     "six.tif", kComposedFrameAndAttributes},
};

// Every N until a session meets no failed allocation (it allocates fewer).
void sweep(const SweptFile& file, Armed armed, const Counted& counted = everyCall) {
#ifdef NDEBUG
    GTEST_SKIP() << "an optimised build inlines the JSON library's allocating destructor";
#endif
    if (!FailingAllocator::available())
        GTEST_SKIP() << "the sanitizer's runtime owns the allocation functions";
    if (!FailingAllocator::findsJsonDestructor())
        GTEST_SKIP() << "no symbol table names the JSON library's destructor";
    TovTest::TempDir dir;
    const std::string path = dir.file(file.file);
    file.write(path);
    Frame frame;  // the last frame
    void* handle = Tov_FileOpenForReadUtf8(path.c_str());
    ASSERT_NE(handle, nullptr);
    frame.seq = Tov_FileGetSeqCount(handle) - 1;
    frame.coords.resize(Tov_FileGetCoordsFromSeqIndex(handle, frame.seq, nullptr, 0));
    Tov_FileGetCoordsFromSeqIndex(handle, frame.seq, frame.coords.data(), frame.coords.size());
    Tov_FileClose(handle);

    bool reached = false;
    std::vector<Answer> want;
    ASSERT_TRUE(session(path, frame, {}, armed, counted, -1, &reached, &want).empty());
    ASSERT_EQ(want.size(), sessionCalls(frame).size()) << "the file does not open";
    ASSERT_FALSE(want.back().failure) << "the frame is not read: " << want.back();

    for (long long n = 0;; ++n) {
        for (const std::string& line : session(path, frame, want, armed, counted, n, &reached))
            ADD_FAILURE() << "allocation " << n << " failed: " << line;
        if (!reached || ::testing::Test::HasFailure()) break;
    }
}

class FailedAllocation : public ::testing::TestWithParam<SweptFile> {};

// The calls that answer from the documents a handle keeps, and the frame
// read, after a session read every document once: the interface's own
// allocations (texts, loop lookups, the picture and its frame object) and
// the devices' frame reads. Regression: a failed allocation in the loop's
// type lookup of Tov_FileGetCoordInfo gave the loop's count with the type
// buffer untouched, as for a loop without a type.
TEST_P(FailedAllocation, OnKeptDocumentsAndFrameReadsIsAFailureOfTheCallThatMetIt) {
    const std::vector<std::string>& composed = GetParam().composedPerCall;
    sweep(GetParam(), Armed::AfterAFullSession, [&composed](const std::string& call) {
        return std::find(composed.begin(), composed.end(), call) == composed.end();
    });
}

// Every call, from the open on (the first parse of every document included),
// and every call after a full session.
TEST_P(FailedAllocation, EverywhereIsAFailureOfTheCallThatMetIt) {
    sweep(GetParam(), Armed::AfterAFullSession);
    sweep(GetParam(), Armed::FromTheOpen);
}

// The first allocation of a call on a handle that keeps its documents
// fails: the call gives its failure value and the last error says that an
// allocation failed; the same call then answers, with TOV_OK. (In every
// build with the hook: no JSON value is torn down before that allocation.)
TEST(FailedAllocationOutcome, IsOutOfMemory) {
    if (!FailingAllocator::available())
        GTEST_SKIP() << "the sanitizer's runtime owns the allocation functions";
    TovTest::TempDir dir;
    const std::string path = dir.file("raw.qx5");
    TovTest::writeExampleQx5(path, small(false));
    void* handle = Tov_FileOpenForReadUtf8(path.c_str());
    ASSERT_NE(handle, nullptr);
    const Frame frame;
    const std::vector<Call> calls = sessionCalls(frame);
    for (const Call& call : calls) call.run(handle);  // every document kept
    for (const char* name :
         {"Tov_FileGetMetadata", "Tov_FileGetCoordsFromSeqIndex", "Tov_FileGetImageData"}) {
        const Call& call = *std::find_if(calls.begin(), calls.end(),
                                         [name](const Call& c) { return std::string(c.name) == name; });
        failAllocation(0);
        const Answer failed = call.run(handle);
        disarm();
        EXPECT_TRUE(FailingAllocator::failed() && failed.failure) << name << " answered " << failed;
        EXPECT_EQ(Tov_FileGetLastError(nullptr), TOV_ERR_OUTOFMEMORY) << name;
        EXPECT_FALSE(call.run(handle).failure) << name;
        EXPECT_EQ(Tov_FileGetLastError(nullptr), TOV_OK) << name;
    }
    Tov_FileClose(handle);
}

INSTANTIATE_TEST_SUITE_P(Files, FailedAllocation, ::testing::ValuesIn(kFiles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
