/*
 * Checks how an index range is cut into contiguous chunks, which thread runs them, and how an
 * exception from a body or from starting a thread reaches the caller. The chunking and
 * failed-start tests call Tov::detail::parallelFor, which takes the hardware count and the
 * thread-making callable as arguments, so they can fix the one and count or fail the other. The
 * remaining tests go through Tov::ParallelFor. Bodies record into captured locals that are read
 * without further synchronisation once the call has returned or thrown, so the tests depend on the
 * workers being joined by then.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tov/core/Exception.h"
#include "tov/core/ParallelFor.h"

namespace {

using Range = std::pair<long long, long long>;

// Runs the range form and returns the ranges the workers got, sorted.
std::vector<Range> rangesOf(long long begin, long long end, int threads, unsigned hardware = 8,
                            int* threadsStarted = nullptr) {
    // Workers append concurrently and in no fixed order, hence the lock here and the sort before
    // returning.
    std::mutex lock;
    std::vector<Range> ranges;
    auto body = [&](long long b, long long e) {
        std::lock_guard<std::mutex> hold(lock);
        ranges.emplace_back(b, e);
    };
    int started = 0;
    // The starter counts each thread it creates; a serial run never calls it and leaves the count
    // at 0.
    Tov::detail::parallelFor(begin, end, body, threads, hardware, [&](auto&& work) {
        ++started;
        return std::thread(std::forward<decltype(work)>(work));
    });
    if (threadsStarted) *threadsStarted = started;
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

// The expected rows fit a chunk of (n + 1) / threads rounded half up, at least 1, with the last
// range taking what is left. For 0..64 on 2 that is 32.5, so 33 and then 31; for 0..10 on 8 it is
// 1.375, so 1, and the eighth range gets 3.
TEST(ParallelFor, SplitsIntoTheDocumentedChunks) {
    const struct {
        long long begin, end;
        int threads;
        std::vector<Range> ranges;
    } cases[] = {
        {0, 10, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
        {0, 10, 8, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 10}}},
        {0, 3, 8, {{0, 1}, {1, 2}, {2, 3}}},
        {0, 2, 8, {{0, 1}, {1, 2}}},
        {0,
         1003,
         8,
         {{0, 126}, {126, 252}, {252, 378}, {378, 504}, {504, 630}, {630, 756}, {756, 882}, {882, 1003}}},
        {100, 110, 4, {{100, 103}, {103, 106}, {106, 109}, {109, 110}}},
        {0, 64, 2, {{0, 33}, {33, 64}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.begin << ".." << c.end << " on " << c.threads);
        int started = 0;
        EXPECT_EQ(rangesOf(c.begin, c.end, c.threads, 8, &started), c.ranges);
        // One thread per range: the caller takes no chunk itself, and short inputs such as 0..3 on
        // 8 start only three.
        EXPECT_EQ(started, static_cast<int>(c.ranges.size()));
    }
}

TEST(ParallelFor, HardwareConcurrencyForNegativeCounts) {
    // -1 can't be a real count, so a value that was never written would show.
    int started = -1;
    EXPECT_EQ(rangesOf(0, 10, -1, 8, &started), rangesOf(0, 10, 8));
    EXPECT_EQ(started, 8);
    EXPECT_EQ(rangesOf(0, 10, -1, 1, &started), (std::vector<Range>{{0, 10}}));
    EXPECT_EQ(started, 0);  // serial
    EXPECT_EQ(rangesOf(0, 10, -1, 0, &started), (std::vector<Range>{{0, 10}}));
    EXPECT_EQ(started, 1);  // a reported 0: one worker takes the whole range
}

TEST(ParallelFor, ZeroOrOneThreadRunsInOrderOnTheCaller) {
    for (int threads : {0, 1}) {
        std::vector<int> order;
        const auto caller = std::this_thread::get_id();
        Tov::ParallelFor(
            2, 7,
            [&](int i) {
                EXPECT_EQ(std::this_thread::get_id(), caller);
                order.push_back(i);
            },
            threads);
        EXPECT_EQ(order, (std::vector<int>{2, 3, 4, 5, 6}));
    }
}

TEST(ParallelFor, EmptyRangeStartsNothing) {
    for (int threads : {0, 4, -1}) {
        int started = -1;
        EXPECT_TRUE(rangesOf(5, 5, threads, 8, &started).empty());
        EXPECT_EQ(started, 0);
        // A reversed range counts as empty too.
        EXPECT_TRUE(rangesOf(6, 5, threads, 8, &started).empty());
        EXPECT_EQ(started, 0);
    }
}

TEST(ParallelFor, EveryIndexExactlyOnceWithMixedIndexTypes) {
    for (int threads : {-1, 1, 2, 3, 7, 64}) {
        const long long n = 1000;
        std::vector<std::atomic<int>> hits(n);
        Tov::ParallelFor(
            0, n, [&](long long i) { hits[i].fetch_add(1); }, threads);
        // Exactly 1 rules out both a gap and an overlap between neighbouring chunks.
        EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](const auto& h) { return h.load() == 1; }))
            << threads;
    }
}

// The other workers go on only once worker 1 has thrown, so the exception
// is out while they still run.
TEST(ParallelFor, WorkerExceptionArrivesAfterEveryWorkerEnded) {
    std::atomic<int> finished{0};
    std::atomic<bool> thrown{false};
    try {
        // Eight indices on eight threads give each worker one index. If indices 0 and 1 shared a
        // worker, index 0 would wait forever for a throw that comes after it.
        Tov::ParallelFor(
            0, 8,
            [&](int i) {
                if (i == 1) {
                    thrown = true;
                    thrown.notify_all();
                    throw Tov::Exception::Aborted();
                }
                // Returns at once if the flag is already true, so a worker that arrives after the
                // notify doesn't hang.
                thrown.wait(false);
                finished.fetch_add(1);
            },
            8);
        ADD_FAILURE() << "no exception";
    } catch (const Tov::Exception::Aborted& e) {
        EXPECT_STREQ(e.what(), "aborted");
        EXPECT_EQ(finished.load(), 7);
    }
}

// What a worker throws reaches the caller as itself, whatever its type: an
// allocation failure too, never std::terminate.
TEST(ParallelFor, AWorkersExceptionArrivesAsItself) {
    // The int is not derived from std::exception, so a handler for that base alone would miss it.
    const std::exception_ptr thrown[] = {
        std::make_exception_ptr(std::bad_alloc()),
        std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error))),
        std::make_exception_ptr(Tov::Exception::Aborted()),
        std::make_exception_ptr(42),
    };
    for (const std::exception_ptr& error : thrown) {
        for (int threads : {1, 4}) {
            std::exception_ptr arrived;
            try {
                Tov::ParallelFor(
                    0, 16,
                    [&](int i) {
                        if (i == 9) std::rethrow_exception(error);
                    },
                    threads);
            } catch (...) {
                arrived = std::current_exception();
            }
            // Pointers compare equal only for the same exception object, so a wrapped or replaced
            // one fails, as does a null when nothing was thrown.
            EXPECT_EQ(arrived, error) << threads << " threads";
        }
    }
}

TEST(ParallelFor, SerialExceptionStopsAtOnce) {
    std::vector<int> seen;
    EXPECT_THROW(Tov::ParallelFor(
                     0, 10,
                     [&](int i) {
                         seen.push_back(i);
                         if (i == 3) throw std::runtime_error("stop");
                     },
                     1),
                 std::runtime_error);
    // 3 is recorded because the push comes before the throw; 4 to 9 never run.
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
}

// A worker that could not be started left the running ones unjoined, and
// destroying a joinable std::thread terminates the process. The started
// workers go on only once the failed start has been made.
TEST(ParallelFor, FailedThreadStartJoinsTheStartedWorkers) {
    const std::exception_ptr failures[] = {
        std::make_exception_ptr(
            std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again))),
        std::make_exception_ptr(std::bad_alloc()),
    };
    for (const std::exception_ptr& failure : failures) {
        std::atomic<int> done{0};
        std::atomic<bool> failed{false};
        auto body = [&](int) {
            failed.wait(false);
            done.fetch_add(1);
        };
        int starts = 0;
        std::exception_ptr arrived;
        try {
            Tov::detail::parallelFor(0, 8, body, 8, 8, [&](auto&& work) {
                // Starts 1 and 2 succeed and the third throws, leaving two workers with one index
                // each.
                if (++starts == 3) {
                    // The flag must be set before the throw: the workers are joined before the
                    // error gets out, so releasing them in the catch block below would be too late
                    // and the join would never end.
                    failed = true;
                    failed.notify_all();
                    std::rethrow_exception(failure);
                }
                return std::thread(std::forward<decltype(work)>(work));
            });
        } catch (...) {
            arrived = std::current_exception();
        }
        EXPECT_EQ(arrived, failure);
        EXPECT_EQ(done.load(), 2);  // both started workers ran to the end before the error left
    }
}

}  // namespace
