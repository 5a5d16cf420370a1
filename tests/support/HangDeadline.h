#pragma once
// How long a test waits for a child process or thread before it calls it
// hung. A hang never answers, so the figure only bounds how long a failing
// run takes: it lies far above any honest answer of one step (one call, one
// child's reads, one copy) on a machine loaded past its cores under a
// sanitizer, where a step that syncs to a busy disk can take seconds. Work of
// many such steps gets a deadline of its own, scaled to them. How fast an
// answer is, is a benchmark's figure.
//
// The figure is the build's (TOV_HANG_DEADLINE_SECONDS in the top
// CMakeLists.txt), which the Python tests read from their environment and
// from which ctest's time for an entry is derived: one figure everywhere.

#include <chrono>

#ifndef TOV_HANG_DEADLINE_SECONDS
#error "TOV_HANG_DEADLINE_SECONDS comes from the build: link tov_test_support"
#endif

namespace TovTest {

constexpr std::chrono::seconds kHangDeadline{TOV_HANG_DEADLINE_SECONDS};

}  // namespace TovTest
