#pragma once
// Means of putting a call under the limits a system sets: a small file
// system that is nearly full (a private tmpfs, mounted in a forked child's
// own mount namespace, which needs root) and a busy interval timer whose
// signals interrupt system calls.

#include <cstddef>
#include <initializer_list>
#include <string>

namespace TovTest {

// Why a private tmpfs cannot be mounted here (not root), or empty.
std::string whyNoPrivateTmpfs();

// In a child process (see inChild): moves it into a mount namespace of its
// own and mounts a tmpfs of `bytes` bytes on the existing folder. Throws
// std::system_error when it cannot.
void mountPrivateTmpfs(const std::string& folder, std::size_t bytes);

// Fills the file system of `folder` with the file `folder`/filler.bin so that
// exactly `pages` pages stay free; std::system_error when it cannot.
constexpr const char* kFillerName = "filler.bin";
void leaveFreePages(const std::string& folder, std::size_t pages);
std::size_t pagesFor(std::size_t bytes);

// In a child process only, for the rest of its life: every call of the
// system calls `calls` (their numbers, __NR_...) whose first argument is the
// descriptor `fd` fails with `error`, made to fail by a seccomp filter before
// the kernel sees it (so a close that fails leaves the descriptor open).
// kAnyArgument fails them whatever their first argument; AT_FDCWD picks the
// calls that look at a path. With `error` kKillTheProcess, the first such
// call kills the process instead (SIGSYS), as a crash at that moment would.
// Throws std::system_error when the filter cannot be installed.
constexpr long long kAnyArgument = -(1LL << 40);
constexpr int kKillTheProcess = -1;
void failCallsOn(std::initializer_list<long> calls, long long fd, int error);
// The number the n-th descriptor opened from now will get (n from 0), when
// nothing is closed in between.
int freeDescriptor(int n = 0);

// While it lives, SIGALRM arrives every 50 microseconds at a handler
// installed without SA_RESTART, as under a sampling profiler: a system call
// the signal catches fails with EINTR. Start it after the fixtures are
// written; the test's own calls are not made to retry.
class BusySignalTimer {
public:
    BusySignalTimer();
    ~BusySignalTimer();
    BusySignalTimer(const BusySignalTimer&) = delete;
    BusySignalTimer& operator=(const BusySignalTimer&) = delete;

    // Signals caught so far (by every timer of the process).
    static unsigned long signals();
};

}  // namespace TovTest
