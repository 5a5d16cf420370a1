// A 4x nearest-sample downsample of a 4096 x 4096 16-bit frame held in
// memory, against the plain strided copy that the same picture costs with
// fixed steps (what plane[::4, ::4].copy() does in numpy). The ratios to that
// baseline, measured in the same run, are printed at the end.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench/RatioReporter.h"
#include "support/FakeFrame.h"

namespace {

constexpr long long kSide = 4096;
constexpr long long kScaled = kSide / 4;
constexpr const char* kBaseline = "StridedCopy";

TovTest::FakeFrame& frame() {
    static TovTest::FakeFrame* f = [] {
        auto* made = new TovTest::FakeFrame(TovTest::FakeShape{kSide, kSide, 16, 16});
        made->fill(TovTest::hashSample);
        return made;
    }();
    return *f;
}

void StridedCopy(benchmark::State& state) {
    TovTest::FakeFrame& f = frame();
    const char* plane = static_cast<const char*>(f.memoryMappedPlane());
    const long long rowSize = f.rowSize();
    std::vector<std::uint16_t> dst(static_cast<size_t>(kScaled * kScaled));
    for (auto _ : state) {
        for (long long j = 0; j < kScaled; ++j) {
            const char* row = plane + j * 4 * rowSize;
            std::uint16_t* out = dst.data() + j * kScaled;
            for (long long i = 0; i < kScaled; ++i) std::memcpy(out + i, row + i * 4 * 2, 2);
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kScaled * kScaled * 2);
}
BENCHMARK(StridedCopy)->Unit(benchmark::kMicrosecond);

// Argument: the frame's worker thread count (-1: the hardware concurrency).
void Downsample(benchmark::State& state) {
    TovTest::FakeFrame& f = frame();
    f.setPropertyInt(Tov::IoImageDataDevice::PropertyThreadCount, static_cast<int>(state.range(0)));
    std::vector<std::uint16_t> dst(static_cast<size_t>(kScaled * kScaled));
    for (auto _ : state) {
        f.readCurrentDownsampledRect(kScaled, kScaled, 0, 0, kScaled, kScaled, dst.data(), kScaled * 2);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kScaled * kScaled * 2);
}
BENCHMARK(Downsample)->Arg(1)->Arg(4)->Arg(-1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Also 12 bits used: the mapped plane is masked on the way.
void DownsampleMasked(benchmark::State& state) {
    static TovTest::FakeFrame* f = [] {
        auto* made = new TovTest::FakeFrame(TovTest::FakeShape{kSide, kSide, 12, 16});
        made->fill(TovTest::hashSample);
        made->setPropertyInt(Tov::IoImageDataDevice::PropertyThreadCount, 1);
        return made;
    }();
    std::vector<std::uint16_t> dst(static_cast<size_t>(kScaled * kScaled));
    for (auto _ : state) {
        f->readCurrentDownsampledRect(kScaled, kScaled, 0, 0, kScaled, kScaled, dst.data(), kScaled * 2);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kScaled * kScaled * 2);
}
BENCHMARK(DownsampleMasked)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TovBench::RatioReporter reporter({{"Downsample/1/real_time", kBaseline},
                                      {"Downsample/4/real_time", kBaseline},
                                      {"Downsample/-1/real_time", kBaseline},
                                      {"DownsampleMasked", kBaseline}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
