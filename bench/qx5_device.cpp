// Qx5 device costs against their baselines, measured in the same run:
// - sequenceCount against reading the size of a loop-index table already
//   held (the device keeps the table: a count must not copy it);
// - frame metadata and frame objects of N frames: the per-frame cost must
//   not grow with N (the fitted complexity is printed);
// - loading a chunk map of 10,000 and 100,000 entries (one bounded read and
//   a hinted, linear parse) against a plain copy of the same map bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "support/Qx5Fixture.h"
#include "tov/core/IoMemoryBuffer.h"
#include "tov/qx5/Qx5FileDevice.h"

namespace {

using nlohmann::json;
using Tov::IoDevice;
using Tov::IoImageFileDevice;
using Tov::Qx5FileDevice;

constexpr unsigned kFrames = 100000;

// A file image of one time loop of `frames` frames, with frame times and
// the metadata records but no pixels.
std::vector<char> timeLapseImage(unsigned frames) {
    const json raw = {
        {"Attributes_dic",
         {{"uiWidth_u32", 64},
          {"uiHeight_u32", 48},
          {"uiComp_u32", 1},
          {"uiBpcInMemory_u32", 16},
          {"uiBpcSignificant_u32", 16},
          {"uiSequenceCount_u32", frames},
          {"eCompression_i32", 2}}},
        {"Experiment_dic",
         {{"eType_u32", 1}, {"uLoopPars_dic", {{"uiCount_u32", frames}, {"dPeriod_dbl", 10.0}}}}},
        {"Metadata_dic",
         {{"sPicturePlanes_dic",
           {{"uiCount_u32", 1},
            {"sPlaneNew_dic",
             {{"i0000000000_dic", {{"sDescription_str", "Mono"}, {"uiCompCount_u32", 1}}}}}}}}},
        {"TextInfo_dic", {{"TextInfoItem_0_str", "bench"}}}};
    std::vector<double> times(frames);
    for (unsigned k = 0; k < frames; ++k) times[k] = 10.0 * k;
    return TovTest::qx5Image(raw, {}, {{"CustomData|AcqTimesCache!", TovTest::doubles(times)}});
}

const std::vector<char>& timeLapse() {
    static const std::vector<char> image = timeLapseImage(kFrames);
    return image;
}

std::unique_ptr<Qx5FileDevice> openedTimeLapse() {
    auto device = std::make_unique<Qx5FileDevice>(timeLapse().size(), timeLapse().data());
    device->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr);
    device->sequenceCount();  // fills the table once
    return device;
}

void SequenceCount(benchmark::State& state) {
    const auto device = openedTimeLapse();
    for (auto _ : state) benchmark::DoNotOptimize(device->sequenceCount());
}

// The same answer from a loop-index table the caller already holds: the
// floor of the work, so the ratio shows what the device's call adds to it.
void SequenceCountFromHeldTableBaseline(benchmark::State& state) {
    const auto device = openedTimeLapse();
    const std::vector<std::vector<unsigned>> table = device->allLoopIndexes();
    const auto* held = &table;
    for (auto _ : state) {
        benchmark::DoNotOptimize(held);  // the table is read anew every time
        benchmark::DoNotOptimize(static_cast<unsigned>(held->size()));
    }
}

void FrameMetadataOfNFrames(benchmark::State& state) {
    const auto device = openedTimeLapse();
    device->frameMetadata(0, "");
    const auto n = static_cast<unsigned>(state.range(0));
    for (auto _ : state)
        for (unsigned seq = 0; seq < n; ++seq)
            benchmark::DoNotOptimize(device->frameMetadata(seq, "/channels/0/time/relativeTimeMs"));
    state.SetComplexityN(state.range(0));
}

void FrameObjectsOfNFrames(benchmark::State& state) {
    const auto device = openedTimeLapse();
    device->imageData(0);
    const auto n = static_cast<unsigned>(state.range(0));
    for (auto _ : state)
        for (unsigned seq = 0; seq < n; ++seq) benchmark::DoNotOptimize(device->imageData(seq));
    state.SetComplexityN(state.range(0));
}

// A container image whose map lists `entries` frame chunks (the positions
// are made up: only the map is loaded), and the offset and size of the map.
struct MapImage {
    std::vector<char> bytes;
    size_t mapOffset = 0;
    size_t mapSize = 0;
};

MapImage mapImage(unsigned entries) {
    auto memory = std::make_unique<Tov::IoMemoryBuffer>();
    Tov::IoMemoryBuffer* bytes = memory.get();
    Qx5FileDevice::ChunkedDevice container(std::move(memory));
    container.open(IoDevice::WriteUpdate, IoImageFileDevice::DefaultOptions, nullptr);
    for (unsigned k = 0; k < entries; ++k)
        container.setChunkIntoMap("ImageDataSeq|" + std::to_string(k) + "!", 4096LL * (k + 1),
                                  8 + 64 * 48 * 2);
    const long long before = container.device()->size();
    container.close();
    MapImage image;
    const char* data = static_cast<const char*>(bytes->data());
    image.bytes.assign(data, data + bytes->size());
    image.mapOffset = static_cast<size_t>((before + 4095) / 4096 * 4096);
    image.mapSize = image.bytes.size() - image.mapOffset;
    return image;
}

const MapImage& mapOf(long long entries) {
    static const MapImage small = mapImage(10000);
    static const MapImage large = mapImage(kFrames);
    return entries == 10000 ? small : large;
}

void LoadChunkMap(benchmark::State& state) {
    const MapImage& image = mapOf(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto container = std::make_unique<Qx5FileDevice::ChunkedDevice>(
            std::make_unique<Tov::IoMemoryBuffer>(image.bytes.size(), image.bytes.data()));
        container->open(IoDevice::Read, IoImageFileDevice::NoOptions, nullptr);
        state.ResumeTiming();
        if (!container->loadChunkMap()) state.SkipWithError("map did not load");
        state.PauseTiming();
        container.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}

void ChunkMapCopyBaseline(benchmark::State& state) {
    const MapImage& image = mapOf(state.range(0));
    std::vector<char> copy(image.mapSize);
    for (auto _ : state) {
        std::memcpy(copy.data(), image.bytes.data() + image.mapOffset, image.mapSize);
        benchmark::DoNotOptimize(copy.data());
    }
}

BENCHMARK(SequenceCount)->Unit(benchmark::kMicrosecond);
BENCHMARK(SequenceCountFromHeldTableBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(FrameMetadataOfNFrames)->Arg(1000)->Arg(8000)->Complexity()->Unit(benchmark::kMillisecond);
BENCHMARK(FrameObjectsOfNFrames)->Arg(10000)->Arg(100000)->Complexity()->Unit(benchmark::kMillisecond);
BENCHMARK(LoadChunkMap)->Arg(10000)->Arg(100000)->Complexity()->Unit(benchmark::kMillisecond);
BENCHMARK(ChunkMapCopyBaseline)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TovBench::RatioReporter reporter({{"SequenceCount", "SequenceCountFromHeldTableBaseline"},
                                      {"LoadChunkMap/100000", "ChunkMapCopyBaseline/100000"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
