/*
 * Replaces malloc, calloc and realloc for the test program with versions that can fail one chosen
 * request, and runs test bodies in forked children so that a crash costs one result. While armed,
 * the replacements number the requests of all threads in shared atomics and refuse the one that
 * matches the target. runIsolated finds the destructor ranges before its first fork, because the
 * children inherit them. A child sends its results through a pipe, and the parent starts a new
 * child behind the point that killed the last.
 */
#include "legacy/FailingAllocator.h"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "tov/core/detail/Os.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// Clang announces sanitizers here, GCC by the macros below; they bring their own malloc, so the
// replacements stay out.
#define TOV_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOV_TEST_SANITIZED 1
#endif

namespace {

std::atomic<bool> gArmed{false};
std::atomic<std::uint64_t> gCount{0};
std::atomic<std::uint64_t> gTarget{0};
std::atomic<bool> gFailed{false};

// fetch_add returns the old count, so adding 1 numbers requests from 1: with target 3 the third
// fails and the fourth succeeds again. Nothing here may allocate, as it runs inside malloc.
[[maybe_unused]] bool shouldFail() {
    if (!gArmed.load(std::memory_order_relaxed)) return false;
    if (gCount.fetch_add(1, std::memory_order_relaxed) + 1 != gTarget.load(std::memory_order_relaxed))
        return false;
    gFailed.store(true, std::memory_order_relaxed);
    errno = ENOMEM;
    return true;
}

// The address ranges of the JSON library's value destructor in this program, from its own
// symbol table (the symbol is local, so no dynamic lookup finds it).
struct Range {
    std::uintptr_t begin, end;
};
std::vector<Range> gJsonDestructors;

int mainProgramBias(struct dl_phdr_info* info, size_t, void* out) {
    *static_cast<std::uintptr_t*>(out) = info->dlpi_addr;
    return 1;  // the first entry is the program itself
}

// A program file that cannot be read, or has no symbol table, gives no ranges; onTerminate then
// aborts and the run counts as Crashed.
std::vector<Range> findJsonDestructors() {
    std::vector<Range> ranges;
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ranges;
    struct stat st {};
    void* map = fstat(fd, &st) == 0
                    ? mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                    : MAP_FAILED;
    close(fd);
    if (map == MAP_FAILED) return ranges;
    // Symbol values are link-time addresses; a position-independent program needs its load offset
    // added before they compare with return addresses.
    std::uintptr_t bias = 0;
    dl_iterate_phdr(mainProgramBias, &bias);
    const auto* base = static_cast<const unsigned char*>(map);
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(base);
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + header->e_shoff);
    for (unsigned i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_SYMTAB) continue;
        const auto* symbols = reinterpret_cast<const Elf64_Sym*>(base + sections[i].sh_offset);
        const char* names = reinterpret_cast<const char*>(base + sections[sections[i].sh_link].sh_offset);
        const size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
        for (size_t k = 0; k < count; ++k) {
            const Elf64_Sym& s = symbols[k];
            if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_size == 0) continue;
            const char* name = names + s.st_name;
            // Mangled names carry lengths: json_value has 10 characters, destroy 7. Matching
            // pieces leaves the template arguments open.
            if (std::strstr(name, "nlohmann") && std::strstr(name, "10json_value7destroy"))
                ranges.push_back({bias + s.st_value, bias + s.st_value + s.st_size});
        }
    }
    munmap(map, static_cast<size_t>(st.st_size));
    return ranges;
}

bool jsonDestructorOnStack() {
    void* frames[128];
    const int n = backtrace(frames, 128);
    for (int i = 0; i < n; ++i) {
        const auto pc = reinterpret_cast<std::uintptr_t>(frames[i]);
        // For a range 0x1000 to 0x1040, a call that ends the function returns to 0x1040 and still
        // counts; no call inside it returns to 0x1000.
        for (const Range& r : gJsonDestructors)
            if (pc > r.begin && pc <= r.end) return true;  // a return address lies past its call
    }
    return false;
}

constexpr int kExitFailed = 3;
constexpr int kExitInsideJson = 4;

// A crash is never the JSON library's: a container it left without storage was made by a
// write into a null value, which the library's callers must not do.
void onFatal(int signal) {
    // With the default action restored, the raised signal kills the child, and the parent reads it
    // from the wait status.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Tells a failure inside the JSON destructor from others by exit status. _exit skips the exit
// handlers and stream buffers copied from the parent.
void onTerminate() {
    if (jsonDestructorOnStack()) _exit(kExitInsideJson);
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

}  // namespace

#ifndef TOV_TEST_SANITIZED
// glibc's own entry points, which its malloc, calloc and realloc are aliases of.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);

// This definition takes the place of glibc's, for operator new too, where a refusal becomes
// std::bad_alloc. Calling plain malloc here would recurse.
void* malloc(std::size_t size) {
    return shouldFail() ? nullptr : __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    return shouldFail() ? nullptr : __libc_calloc(count, size);
}
// A refused realloc leaves the old block allocated and unchanged, as the standard function does.
void* realloc(void* block, std::size_t size) {
    // realloc(p, 0) frees: no request to fail.
    if (size != 0 && shouldFail()) return nullptr;
    return __libc_realloc(block, size);
}
}
#endif

namespace TovTest {

bool FailingAllocator::available() {
#ifdef TOV_TEST_SANITIZED
    return false;
#else
    return true;
#endif
}

void FailingAllocator::arm(std::uint64_t nth) {
    gFailed.store(false);
    gCount.store(0);
    gTarget.store(nth);
    gArmed.store(true);
}

std::uint64_t FailingAllocator::disarm() {
    gArmed.store(false);
    return gCount.load();
}

bool FailingAllocator::failed() {
    return gFailed.load();
}

bool runFailingAt(std::uint64_t nth, const std::function<void()>& operation) {
    // Disarms also when the operation throws, so that the caller's handling of the exception is
    // not counted.
    struct Disarm {
        ~Disarm() { FailingAllocator::disarm(); }
    } disarm;
    FailingAllocator::arm(nth);
    operation();
    return FailingAllocator::failed();
}

std::uint64_t countAllocations(const std::function<void()>& operation) {
    FailingAllocator::arm(0);  // request 0 never comes
    try {
        operation();
    } catch (...) {
        FailingAllocator::disarm();
        throw;
    }
    return FailingAllocator::disarm();
}

// Takes every request up to dense, then at most samples more, the last being count itself. With
// count 100, dense 10 and samples 9 the step is 90 / 9 + 1 = 11: 1 to 10, then 21, 32 and so on to
// 98, then 100. The added 1 keeps the step above 0; samples must not be 0 when count exceeds
// dense.
std::vector<std::uint64_t> sweepPoints(std::uint64_t count, std::uint64_t dense, std::uint64_t samples) {
    std::vector<std::uint64_t> points;
    for (std::uint64_t n = 1; n <= count && n <= dense; ++n) points.push_back(n);
    if (count > dense) {
        const std::uint64_t step = (count - dense) / samples + 1;
        for (std::uint64_t n = dense + step; n <= count; n += step) points.push_back(n);
        if (points.back() != count) points.push_back(count);
    }
    return points;
}

namespace {

// One child: runs the points from `first` on, writing one record per finished point
// (kind, text length, text) to `out`.
[[noreturn]] void runChild(int out, const std::vector<std::uint64_t>& points, size_t first,
                           const std::function<std::string(std::uint64_t)>& body) {
    std::signal(SIGSEGV, onFatal);
    std::signal(SIGBUS, onFatal);
    std::set_terminate(onTerminate);
    for (size_t i = first; i < points.size(); ++i) {
        std::string text;
        try {
            text = body(points[i]);
        } catch (const std::exception& e) {
            text = std::string("uncaught: ") + e.what();
        }
        // Empty text means passed. A failure "bad" goes out as 1, 3 and the three letters, 11
        // bytes.
        const std::uint32_t head[2] = {text.empty() ? 0u : 1u, static_cast<std::uint32_t>(text.size())};
        std::string record(reinterpret_cast<const char*>(head), sizeof head);
        record += text;
        // A pipe may take only part of a record at once.
        for (size_t done = 0; done < record.size();) {
            const ssize_t n = Tov::detail::retryOnEintr(
                [&] { return write(out, record.data() + done, record.size() - done); });
            if (n <= 0) _exit(kExitFailed);
            done += static_cast<size_t>(n);
        }
    }
    // Returning would run the rest of the parent's test program a second time in the child.
    _exit(0);
}

}  // namespace

std::vector<IsolatedRun> runIsolated(const std::vector<std::uint64_t>& points,
                                     const std::function<std::string(std::uint64_t)>& body) {
    static const bool prepared = [] {
        gJsonDestructors = findJsonDestructors();
        void* warm[1];
        backtrace(warm, 1);  // loads the unwinder now, not in a child that is out of memory
        return true;
    }();
    (void)prepared;
    std::vector<IsolatedRun> runs;
    // The size of runs is the index of the next point. If a child dies in the second of four
    // points, one record arrives, the death is added as the second result, and the next child
    // starts at index 2. Each turn adds at least one result, so the loop ends.
    while (runs.size() < points.size()) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            runs.push_back({IsolatedRun::Failed, "pipe failed"});
            continue;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(pipeFds[0]);
            runChild(pipeFds[1], points, runs.size(), body);
        }
        // While the parent held its own write end open, read would never report the end.
        close(pipeFds[1]);
        if (child < 0) {
            close(pipeFds[0]);
            runs.push_back({IsolatedRun::Failed, "fork failed"});
            continue;
        }
        std::string bytes;
        char buffer[4096];
        // The pipe is emptied before waitpid: a child blocked on a full pipe would never exit.
        for (;;) {
            const ssize_t n =
                Tov::detail::retryOnEintr([&] { return read(pipeFds[0], buffer, sizeof buffer); });
            if (n <= 0) break;
            bytes.append(buffer, static_cast<size_t>(n));
        }
        close(pipeFds[0]);
        int status = 0;
        Tov::detail::retryOnEintr([&] { return waitpid(child, &status, 0); });
        // 8 bytes are the two header words; a header cut short is dropped, and its point is judged
        // by the wait status below.
        for (size_t at = 0; at + 8 <= bytes.size();) {
            std::uint32_t head[2];
            std::memcpy(head, bytes.data() + at, sizeof head);
            at += sizeof head;
            runs.push_back(
                {head[0] == 0 ? IsolatedRun::Passed : IsolatedRun::Failed, bytes.substr(at, head[1])});
            at += head[1];
        }
        if (runs.size() == points.size()) break;
        // The child ended within the next point.
        if (WIFEXITED(status) && WEXITSTATUS(status) == kExitInsideJson) {
            runs.push_back({IsolatedRun::InsideJsonLibrary, {}});
        } else if (WIFSIGNALED(status)) {
            runs.push_back({IsolatedRun::Crashed, std::string("signal ") + strsignal(WTERMSIG(status))});
        } else {
            runs.push_back({IsolatedRun::Crashed, "the child ended early"});
        }
    }
    return runs;
}

}  // namespace TovTest
