// packedImage of a 2048 x 2048 16-bit frame held in memory against a plain
// memcpy of the same bytes; the time ratios are printed at the end.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/RatioReporter.h"
#include "support/FakeFrame.h"

namespace {

TovTest::FakeShape frameShape(long long planes, Tov::IoImageDataDevice::Interpretation interpretation) {
    TovTest::FakeShape shape;
    shape.width = 2048;
    shape.height = 2048;
    // All 16 stored bits are in use, unlike the 12-bit frame in bench/downsample.cpp, whose
    // samples need masking.
    shape.bitsUsed = shape.bitsStored = 16;
    shape.planes = planes;
    shape.storage = TovTest::Storage::Planes;
    shape.interpretation = interpretation;
    return shape;
}

void packed(benchmark::State& state, long long planes,
            Tov::IoImageDataDevice::Interpretation interpretation) {
    TovTest::FakeFrame frame(frameShape(planes, interpretation));
    // The same stride sizes the buffer and is passed to packedImage, so the rows written and the
    // room for them agree. Frame and buffer are made once, outside the timing.
    const long long stride = frame.packedLineSize(4);
    std::vector<char> out(static_cast<size_t>(stride * frame.height()));
    for (auto _ : state) {
        frame.packedImage(out.data(), stride);
        // Emptied on every pass so that entries left by one call cannot pile up over the
        // iterations. Both clears fall inside the timed loop.
        frame.readDestinations.clear();
        frame.planesSelected.clear();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(out.size()));
}

void memcpyOf(benchmark::State& state, long long planes) {
    // 2048 * 2048 pixels of 2 bytes are 8,388,608 bytes for one plane and 25,165,824 for three.
    const size_t bytes = static_cast<size_t>(2048 * 2048 * 2 * planes);
    // Both vectors are written when constructed, so their memory has already been touched before
    // the first timed copy.
    std::vector<char> in(bytes, 1), out(bytes);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), bytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(bytes));
}

void BM_Memcpy16bit(benchmark::State& state) {
    memcpyOf(state, 1);
}
void BM_PackedImage16bit(benchmark::State& state) {
    packed(state, 1, Tov::IoImageDataDevice::InterpretationNone);
}
void BM_Memcpy16bitRgb(benchmark::State& state) {
    memcpyOf(state, 3);
}
// Three planes, to match the three of BM_Memcpy16bitRgb. Each pair in main() needs equal plane
// counts, or its ratio would compare different amounts of data.
void BM_PackedImage16bitRgbPlanes(benchmark::State& state) {
    packed(state, 3, Tov::IoImageDataDevice::InterpretationRgb);
}

BENCHMARK(BM_Memcpy16bit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackedImage16bit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy16bitRgb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackedImage16bitRgbPlanes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // These strings must equal the registered function names; a pair with a misspelled name is
    // skipped without a message.
    TovBench::RatioReporter reporter(
        {{"BM_PackedImage16bit", "BM_Memcpy16bit"}, {"BM_PackedImage16bitRgbPlanes", "BM_Memcpy16bitRgb"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
