#pragma once
// Runs a loop body over [begin, end), on the calling thread or split into
// contiguous chunks over worker threads started (and joined) inside the call.
//
// The body takes either one index, body(i), called for every index in
// ascending order, or a range, body(b, e), called once per chunk.
//
// threads: 0 or 1 runs serially; negative means the hardware concurrency (a
// reported 1 runs serially). Otherwise, with T threads, chunk =
// max(1, round((end - begin + 1) / T)) (halves away from zero); up to T - 1
// workers take consecutive chunks and one more takes what remains, so a
// reported hardware concurrency of 0 gives one worker for the whole range.
// The caller processes nothing itself and joins every worker before it
// returns or rethrows the first (in start order) exception of a worker. A
// worker that cannot be started: the workers already running are joined,
// then the error is rethrown.

#include <cmath>
#include <cstddef>
#include <exception>
#include <limits>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace Tov {
namespace detail {

template <class Index, class Body>
void runParallelForRange(Body& body, Index first, Index last) {
    if constexpr (std::is_invocable_v<Body&, Index, Index>) {
        if (first < last) body(first, last);
    } else {
        static_assert(std::is_invocable_v<Body&, Index>,
                      "ParallelFor: body must take (index) or (begin, end)");
        for (Index i = first; i < last; ++i) body(i);
    }
}

struct StartStdThread {
    template <class F>
    std::thread operator()(F&& f) const {
        return std::thread(std::forward<F>(f));
    }
};

// ParallelFor with the hardware concurrency and the way threads are started
// given explicitly (tests use both).
template <class Index, class Body, class StartThread>
void parallelFor(Index begin, Index end, Body& body, int threads, unsigned hardwareConcurrency,
                 StartThread&& startThread) {
    static_assert(std::is_integral_v<Index>, "ParallelFor: the index must be an integer");
    if (!(begin < end)) return;

    long long workerCount = threads;
    if (threads < 0) workerCount = static_cast<long long>(hardwareConcurrency);
    if (threads == 0 || threads == 1 || (threads < 0 && hardwareConcurrency == 1)) {
        runParallelForRange(body, begin, end);
        return;
    }

    const double rounded = std::round((static_cast<double>(end) - static_cast<double>(begin) + 1.0) /
                                      static_cast<double>(workerCount));
    Index chunk = 1;
    if (rounded >= 1.0 && rounded < static_cast<double>(std::numeric_limits<Index>::max()))
        chunk = static_cast<Index>(rounded);

    struct Worker {
        Index first;
        Index last;
        std::exception_ptr error;
        std::thread thread;
    };
    std::vector<Worker> workers;
    // At most one worker per index, plus the one that takes the rest.
    const long long span = static_cast<long long>(end - begin);
    workers.reserve(static_cast<size_t>(workerCount < span ? workerCount : span) + 1);

    auto joinAll = [&workers] {
        for (Worker& w : workers)
            if (w.thread.joinable()) w.thread.join();
    };
    auto start = [&](Index first, Index last) {
        workers.push_back(Worker{first, last, nullptr, std::thread()});
        Worker* w = &workers.back();  // stable: capacity was reserved
        w->thread = startThread([w, &body] {
            try {
                runParallelForRange(body, w->first, w->last);
            } catch (...) {
                w->error = std::current_exception();
            }
        });
    };

    try {
        Index s = begin;
        long long started = 0;
        while (s < end && started < workerCount - 1) {
            const Index e = end - s > chunk ? static_cast<Index>(s + chunk) : end;
            start(s, e);
            ++started;
            s = e;
        }
        if (s < end) start(s, end);
    } catch (...) {
        joinAll();
        throw;
    }
    joinAll();
    for (Worker& w : workers)
        if (w.error) std::rethrow_exception(w.error);
}

}  // namespace detail

template <class Begin, class End, class Body>
void ParallelFor(Begin begin, End end, Body body, int threads) {
    using Index = std::common_type_t<Begin, End>;
    detail::parallelFor(static_cast<Index>(begin), static_cast<Index>(end), body, threads,
                        std::thread::hardware_concurrency(), detail::StartStdThread{});
}

}  // namespace Tov
