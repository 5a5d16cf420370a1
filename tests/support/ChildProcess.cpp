/*
 * Runs a callable in a forked process and reduces its ending, whether a return value, an
 * exception, a signal or an overrun, to one int. The child half leaves through _exit, so it never
 * runs on into the caller's code. The parent half alternates a non-blocking waitpid with a bounded
 * sleep, which is what lets it keep the deadline.
 */
#include "support/ChildProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

namespace TovTest {

int inChild(const std::function<int()>& call, std::chrono::milliseconds limit) {
    const pid_t child = ::fork();
    if (child < 0) return kChildCrashed;
    if (child == 0) {
        // Stays at this value through both handlers, as only a normal return of call() overwrites
        // it.
        int code = kChildThrew;
        try {
            code = call();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the child threw: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "the child threw\n");
        }
        ::_exit(code);
    }
    return waitForChild(child, limit);
}

int waitForChild(pid_t child, std::chrono::milliseconds limit) {
    // Waits for the child's end, or for the deadline: a process descriptor
    // becomes readable when the child ends.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Gives -1 where the kernel refuses a descriptor; the loop then sleeps in 1 ms steps.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            if (pidfd >= 0) ::close(pidfd);
            return kChildHung;
        }
        if (pidfd >= 0) {
            // The result is ignored because waitpid decides; the 1000 ms cap keeps a long limit
            // within poll's int.
            pollfd ended{pidfd, POLLIN, 0};
            ::poll(&ended, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // no process descriptors: look again
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : kChildCrashed;
}

}  // namespace TovTest
