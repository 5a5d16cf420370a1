// Cost of ParallelFor for a 64-row job (one 4 KiB row copy per index) against
// the same rows copied by a plain loop on the calling thread.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/RatioReporter.h"
#include "tov/core/ParallelFor.h"

namespace {

constexpr long long kRows = 64;
constexpr size_t kRowBytes = 4096;

// Each index touches only its own 4096 bytes of out, and in is only read, so different rows can be
// copied at the same time without a lock. Row 63 covers bytes 258048 to 262143, the end of the
// buffers.
struct Rows {
    std::vector<char> in = std::vector<char>(kRows * kRowBytes, 3);
    std::vector<char> out = std::vector<char>(kRows * kRowBytes);
    void copy(long long row) { std::memcpy(&out[row * kRowBytes], &in[row * kRowBytes], kRowBytes); }
};

void BM_PlainLoop64Rows(benchmark::State& state) {
    Rows rows;
    for (auto _ : state) {
        for (long long r = 0; r < kRows; ++r) rows.copy(r);
        benchmark::ClobberMemory();
    }
}

void BM_ParallelFor64Rows(benchmark::State& state) {
    Rows rows;
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // The body is the same rows.copy call as in the plain loop, so the difference between the
        // two is what ParallelFor adds or saves.
        Tov::ParallelFor(
            0LL, kRows, [&](long long r) { rows.copy(r); }, threads);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_PlainLoop64Rows)->Unit(benchmark::kMicrosecond);
// UseRealTime() bases the iteration count on wall time, since the calling thread's CPU time would
// miss work done on other threads. It also appends "/real_time" to the names, which main() has to
// repeat.
BENCHMARK(BM_ParallelFor64Rows)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(-1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TovBench::RatioReporter reporter({{"BM_ParallelFor64Rows/1/real_time", "BM_PlainLoop64Rows"},
                                      {"BM_ParallelFor64Rows/2/real_time", "BM_PlainLoop64Rows"},
                                      {"BM_ParallelFor64Rows/4/real_time", "BM_PlainLoop64Rows"},
                                      {"BM_ParallelFor64Rows/-1/real_time", "BM_PlainLoop64Rows"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
