#pragma once
// A signal that arrives during a system call (a profiler's interval timer,
// a handler installed without SA_RESTART) makes the call fail with EINTR
// although nothing went wrong: the call is made again. Every system call of
// the library that can be interrupted goes through retryOnEintr, but for
// close(2): Linux releases the descriptor even when close is interrupted, so
// a close is never made again (another thread may already own the number).

#include <cerrno>
#include <utility>

namespace Tov::detail {

// Calls `call()` until it answers anything but -1 with errno EINTR; its last
// answer (errno as the call left it).
template <typename Call>
auto retryOnEintr(Call&& call) -> decltype(call()) {
    for (;;) {
        auto answer = call();
        if (answer == -1 && errno == EINTR) continue;
        return answer;
    }
}

}  // namespace Tov::detail
