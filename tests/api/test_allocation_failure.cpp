// One allocation made to fail, at every place a C reading session of a
// small raw and lossless Qx5 file, a plain and a private-tag TIFF allocates
// (its getters, one frame read and close; from the open on in the sweep that
// waits for the documents' builders). For each N the Nth allocation after
// arming throws (or, for the nothrow forms, gives null) and every later one
// succeeds: no call crashes, and each answers its failure value or what an
// undisturbed session answers; a call that fails must have met the failed
// allocation itself, so that no failure is kept on the handle and given
// again as an answer.
//
// The replaced global operators new and delete below serve every test of
// this executable (they only count until a test arms them). They sit on
// malloc and free, new and delete alike, so AddressSanitizer sees matching
// pairs and still checks every block and leak.
//
// The JSON library's destructor allocates (a stack of the values it tears
// down) and is noexcept: a failed allocation there ends the process in
// std::terminate, whoever calls it. Those allocations are left out of the
// net: the failing one is passed over when the JSON library's
// json_value::destroy is on the stack, found by its address range in the
// program's symbol table. That needs the function out of line, as it is in
// a build without optimisation; optimised builds inline it into its callers,
// so there the sweeps are skipped (they run in the Debug sanitizer build).

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/ExampleTiff.h"
#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "support/TiffFixture.h"
#include "tov/api/Tov.h"

namespace {

// Address ranges [first, second) of the functions whose allocations the net
// leaves out, read from the program's own symbol table.
std::vector<std::pair<uintptr_t, uintptr_t>> g_passedOver;

bool symbolIsPassedOver(const char* name) {
    return std::strstr(name, "10json_value7destroy") != nullptr;
}

int loadBase(dl_phdr_info* info, size_t, void* out) {
    *static_cast<uintptr_t*>(out) = info->dlpi_addr;  // the first object is the program
    return 1;
}

// False when the program has no symbol table to read.
bool findPassedOverFunctions() {
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    void* map = fstat(fd, &st) == 0 ? mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    close(fd);
    if (map == MAP_FAILED) return false;
    uintptr_t base = 0;
    dl_iterate_phdr(loadBase, &base);
    const auto* bytes = static_cast<const char*>(map);
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(bytes);
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(bytes + header->e_shoff);
    for (unsigned i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_SYMTAB) continue;
        const auto* symbols = reinterpret_cast<const Elf64_Sym*>(bytes + sections[i].sh_offset);
        const char* names = bytes + sections[sections[i].sh_link].sh_offset;
        for (size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym); ++k)
            if (ELF64_ST_TYPE(symbols[k].st_info) == STT_FUNC && symbols[k].st_size != 0 &&
                symbolIsPassedOver(names + symbols[k].st_name))
                g_passedOver.emplace_back(base + symbols[k].st_value,
                                          base + symbols[k].st_value + symbols[k].st_size);
    }
    munmap(map, st.st_size);
    return !g_passedOver.empty();
}

// Allocations left before the one that fails; negative when disarmed.
std::atomic<long long> g_allocationsBeforeFailure{-1};
// Set by the allocation that failed, or by the one that was to fail but was
// passed over.
std::atomic<bool> g_failed{false};
std::atomic<bool> g_passedOverOne{false};
// Only the library's allocations are counted: those made while a call of it
// runs, when the session counts that call.
std::atomic<bool> g_inLibrary{false};
bool g_countThisCall = true;

}  // namespace

// ThreadSanitizer's runtime defines the global allocation functions itself:
// there they are not replaced and the sweeps skip.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOV_TEST_NO_ALLOCATION_HOOK 1
#endif
#endif
#ifndef TOV_TEST_NO_ALLOCATION_HOOK
namespace {

bool calledFromPassedOverFunction() {
    void* frames[128];
    const int n = backtrace(frames, 128);
    for (int i = 0; i < n; ++i)
        for (const auto& range : g_passedOver)
            if (reinterpret_cast<uintptr_t>(frames[i]) > range.first &&
                reinterpret_cast<uintptr_t>(frames[i]) <= range.second)
                return true;
    return false;
}

bool allocationFails() {
    if (!g_inLibrary.load(std::memory_order_relaxed) ||
        g_allocationsBeforeFailure.load(std::memory_order_relaxed) < 0)
        return false;
    if (g_allocationsBeforeFailure.fetch_sub(1) != 0) return false;
    if (calledFromPassedOverFunction()) {
        g_passedOverOne = true;
        return false;
    }
    g_failed = true;
    return true;
}

void* allocate(size_t size) {
    if (allocationFails()) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* allocateOrNull(size_t size) noexcept {
    if (allocationFails()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(size_t size) {
    return allocate(size);
}
void* operator new[](size_t size) {
    return allocate(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return allocateOrNull(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return allocateOrNull(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
#endif

namespace {

// The Nth allocation from now fails (N from 0); none after it.
void failAllocation(long long n) {
    g_failed = false;
    g_passedOverOne = false;
    g_allocationsBeforeFailure = n;
}

void disarm() {
    g_allocationsBeforeFailure = -1;
}

// The answer of one call of the library, its allocations counted.
template <class Call>
auto library(Call call) {
    struct Counting {
        Counting() { g_inLibrary = g_countThisCall; }
        ~Counting() { g_inLibrary = false; }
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
        *reachedFailure = g_failed || g_passedOverOne;
        if (!g_failed) wrong.push_back("Tov_FileOpenForReadUtf8 failed without a failed allocation");
        return wrong;
    }
    if (armed == Armed::AfterAFullSession) {
        for (const Call& call : calls) call.run(handle);
        if (n >= 0) failAllocation(n);
    }
    for (size_t i = 0; i < calls.size(); ++i) {
        const bool failedBefore = g_failed;
        g_countThisCall = counted(calls[i].name);
        const Answer got = calls[i].run(handle);
        g_countThisCall = true;
        const bool failedHere = g_failed && !failedBefore;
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
    library([handle] { Tov_FileClose(handle); });
    disarm();
    *reachedFailure = g_failed || g_passedOverOne;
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
};

// Every N until a session meets no failed allocation (it allocates fewer).
void sweep(const SweptFile& file, Armed armed, const Counted& counted = everyCall) {
#ifdef NDEBUG
    GTEST_SKIP() << "an optimised build inlines the JSON library's allocating destructor";
#endif
#ifdef TOV_TEST_NO_ALLOCATION_HOOK
    GTEST_SKIP() << "the sanitizer's runtime owns the allocation functions";
#endif
    if (g_passedOver.empty() && !findPassedOverFunctions())
        GTEST_SKIP() << "no symbol table names the JSON library's destructor";
    void* warm[1];
    backtrace(warm, 1);  // its first call loads the unwinder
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
// and every call after a full session, where TOV_ALLOCATION_SWEEP is set:
//   TOV_ALLOCATION_SWEEP=1 build/asan/tests/test_api --gtest_filter='Files/FailedAllocation.Every*'
// Not yet a test of the suites: the documents are still built through
// operator[] on null JSON values, which a failed allocation leaves as an
// object without storage that ends the process when it is destroyed.
TEST_P(FailedAllocation, EverywhereIsAFailureOfTheCallThatMetIt) {
    if (std::getenv("TOV_ALLOCATION_SWEEP") == nullptr) GTEST_SKIP() << "TOV_ALLOCATION_SWEEP is not set";
    sweep(GetParam(), Armed::AfterAFullSession);
    sweep(GetParam(), Armed::FromTheOpen);
}

// The first allocation of a call on a handle that keeps its documents
// fails: the call gives its failure value and the last error says that an
// allocation failed; the same call then answers, with TOV_OK. (In every
// build with the hook: no JSON value is torn down before that allocation.)
TEST(FailedAllocationOutcome, IsOutOfMemory) {
#ifdef TOV_TEST_NO_ALLOCATION_HOOK
    GTEST_SKIP() << "the sanitizer's runtime owns the allocation functions";
#endif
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
        EXPECT_TRUE(g_failed && failed.failure) << name << " answered " << failed;
        EXPECT_EQ(Tov_FileGetLastError(nullptr), TOV_ERR_OUTOFMEMORY) << name;
        EXPECT_FALSE(call.run(handle).failure) << name;
        EXPECT_EQ(Tov_FileGetLastError(nullptr), TOV_OK) << name;
    }
    Tov_FileClose(handle);
}

INSTANTIATE_TEST_SUITE_P(Files, FailedAllocation, ::testing::ValuesIn(kFiles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
