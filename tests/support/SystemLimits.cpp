/*
 * Makes system calls of the calling process fail on demand: for lack of space, through a seccomp
 * filter, or by interruption. For a full disk, mountPrivateTmpfs comes first and leaveFreePages
 * then works on the same folder, with pagesFor turning bytes into pages. For a descriptor not yet
 * opened, freeDescriptor supplies the number that failCallsOn is to match. The filter cannot be
 * taken off again, whereas the timer stops with its object.
 */
#include "support/SystemLimits.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

namespace TovTest {
namespace {

constexpr std::size_t kPage = 4096;

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Changed inside a signal handler, where a lock-free atomic is allowed; relaxed order is enough
// because nothing but the count is read from it.
std::atomic<unsigned long> caught{0};

void countSignal(int) {
    caught.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::string whyNoPrivateTmpfs() {
    return ::geteuid() == 0 ? std::string() : "a private tmpfs needs root";
}

void mountPrivateTmpfs(const std::string& folder, std::size_t bytes) {
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
    // A new namespace may still share mount events with the old one. Making the whole tree private
    // first keeps the tmpfs from appearing outside.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount private");
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) fail("mount tmpfs");
}

std::size_t pagesFor(std::size_t bytes) {
    // Rounds up: 4096 bytes need 1 page, 4097 need 2, and 0 need none.
    return (bytes + kPage - 1) / kPage;
}

void leaveFreePages(const std::string& folder, std::size_t pages) {
    const std::string path = folder + "/" + kFillerName;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("open filler");
    const std::vector<char> page(kPage, 'f');
    std::size_t written = 0;
    for (;;) {
        const ssize_t put = ::write(fd, page.data(), kPage);
        if (put == static_cast<ssize_t>(kPage)) {
            ++written;
            continue;
        }
        // A short write also means that space ran out. Its partial page is not counted in written,
        // so the truncation below removes it; EINTR simply tries again.
        if (put >= 0 || errno == ENOSPC) break;
        if (errno != EINTR) {
            ::close(fd);
            fail("fill");
        }
    }
    // With 10 pages written and 3 to be left free, 7 are kept. If fewer were written than asked
    // for, the file is emptied and the check below throws.
    const std::size_t keep = written > pages ? written - pages : 0;
    const bool truncated = ::ftruncate(fd, static_cast<off_t>(keep * kPage)) == 0;
    ::close(fd);
    if (!truncated) fail("truncate filler");
    struct statvfs status {};
    if (::statvfs(folder.c_str(), &status) != 0) fail("statvfs");
    if (status.f_bavail * status.f_frsize != pages * kPage) {
        // statvfs succeeded, so errno holds nothing useful for fail().
        errno = ENOSPC;
        fail("free pages: " + std::to_string(status.f_bavail) + " instead of " + std::to_string(pages));
    }
}

void failCallsOn(std::initializer_list<long> calls, long long fd, int error) {
    // System call numbers differ between architectures, so calls from anything but x86-64 are
    // allowed before a number is compared.
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const bool any = fd == kAnyArgument;
    for (const long call : calls) {
        // nr == call && (any || the low half of arg0 == fd): fail; else on to the next.
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        // The last operand is how many instructions to skip when the number differs: 1 passes over
        // the return alone, 3 over the argument load, its comparison and the return. It must
        // change with the instructions pushed below.
        program.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(call), 0, static_cast<__u8>(any ? 1 : 3)));
        if (!any) {
            // The offset of the 64-bit argument addresses its low half on little-endian x86-64,
            // which is enough for an int descriptor, negative ones such as AT_FDCWD included.
            program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
            program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(fd), 0, 1));
        }
        program.push_back(BPF_STMT(BPF_RET | BPF_K,
                                   error == kKillTheProcess
                                       ? SECCOMP_RET_KILL_PROCESS
                                       : SECCOMP_RET_ERRNO | (static_cast<__u32>(error) & SECCOMP_RET_DATA)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    // Without this, installing a filter would need privileges.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("no new privileges");
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) fail("seccomp");
}

int freeDescriptor(int n) {
    std::vector<int> taken;
    for (int i = 0; i <= n; ++i) {
        // The kernel gives out the lowest free number, so holding n + 1 duplicates makes the last
        // one the answer: with 0 to 3 and 5 in use, n = 1 takes 4 and 6 and returns 6. Descriptor
        // 0 must be open, as it is the one duplicated.
        const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) break;
        taken.push_back(fd);
    }
    for (const int fd : taken) ::close(fd);
    if (static_cast<int>(taken.size()) <= n) fail("dup");
    return taken.back();
}

BusySignalTimer::BusySignalTimer() {
    struct sigaction action {};
    action.sa_handler = countSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
    if (::sigaction(SIGALRM, &action, nullptr) != 0) fail("sigaction");
    // Armed only once the handler is in place, because the default action of SIGALRM ends the
    // process.
    const itimerval every{{0, 50}, {0, 50}};
    if (::setitimer(ITIMER_REAL, &every, nullptr) != 0) fail("setitimer");
}

// The handler stays: a signal still on its way must not end the process.
BusySignalTimer::~BusySignalTimer() {
    // An all-zero value disarms the timer.
    const itimerval stop{};
    ::setitimer(ITIMER_REAL, &stop, nullptr);
}

unsigned long BusySignalTimer::signals() {
    // The count is not reset between timers, so compare two readings to measure one stretch.
    return caught.load(std::memory_order_relaxed);
}

}  // namespace TovTest
