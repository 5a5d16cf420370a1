#pragma once
// A forked child process judged by a deadline: whatever the child does, the
// parent gets an answer within the deadline (see HangDeadline.h), and a child
// that has not ended by then is killed as hung.

#include <sys/types.h>

#include <chrono>
#include <functional>

#include "support/HangDeadline.h"

namespace TovTest {

// What a child ended with besides its own result (0 to 125).
constexpr int kChildHung = 126;
constexpr int kChildThrew = 127;
constexpr int kChildCrashed = 128;

// Runs call in a forked child process and gives its result (0 to 125), or
// one of the codes above (a child's exception is printed). A child that has
// not ended within `limit` is killed as hung.
int inChild(const std::function<int()>& call, std::chrono::milliseconds limit = kHangDeadline);

// Waits for the end of the child `child` (forked by the caller): its exit
// code, kChildCrashed when a signal ended it, or kChildHung when it had not
// ended within `limit` (it is then killed and reaped).
int waitForChild(pid_t child, std::chrono::milliseconds limit = kHangDeadline);

}  // namespace TovTest
