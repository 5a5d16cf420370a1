#pragma once
// The allocation sweep of one operation, for the suites that link the failing allocator: for
// every N (sampled beyond a few thousand) the operation either throws std::bad_alloc or answers
// what its unfailed run answers; `after` (unarmed, after every run) must then answer that too.
// Each run is a child process, so that a crash names its N; the N at which the JSON library
// itself cannot survive the failure are passed over (JsonDestructorRule.h says why) and
// counted apart. The first few wrong runs are test failures. It needs the C allocator's
// requests too, and skips where the failing allocator cannot see them.
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/FailingAllocator.h"

namespace TovTest {

template <class Answer>
void sweepAllocations(const std::function<Answer()>& operation, const std::function<Answer()>& after = {}) {
    if (!FailingAllocator::seesCAllocations()) {
        GTEST_SKIP() << "the failing allocator needs the plain allocator";
    }
    Answer expected;
    const std::uint64_t count = countAllocations([&] { expected = operation(); });
    ASSERT_GT(count, 0u);
    if (after) {
        ASSERT_EQ(after(), expected);
    }
    int failures = 0;
    std::uint64_t leftOut = 0;
    const std::vector<std::uint64_t> points = sweepPoints(count);
    const std::vector<IsolatedRun> runs = runIsolated(points, [&](std::uint64_t n) -> std::string {
        Answer answer;
        bool reached = false;
        try {
            reached = runFailingAt(n, [&] { answer = operation(); });
            if (answer != expected)
                return reached ? "a failed allocation gave another answer"
                               : "the unfailed run gave another answer";
        } catch (const std::bad_alloc&) {
        } catch (const std::exception& e) {
            return std::string("unexpected error: ") + e.what();
        }
        if (!after) return {};
        try {
            if (after() != expected) return "the call after the failure gave another answer";
        } catch (const std::exception& e) {
            return std::string("the call after the failure failed: ") + e.what();
        }
        return {};
    });
    for (size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].kind == IsolatedRun::InsideJsonLibrary) ++leftOut;
        if (runs[i].kind == IsolatedRun::Failed || runs[i].kind == IsolatedRun::Crashed) {
            ADD_FAILURE() << "allocation " << points[i] << " of " << count << ": " << runs[i].text;
            if (++failures == 5) return;  // the first few say enough
        }
    }
    std::cout << "  " << points.size() << " of " << count << " allocations failed in turn, " << leftOut
              << " left out inside the JSON library\n";
}

}  // namespace TovTest
