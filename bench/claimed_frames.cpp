// What a reader costs for files and documents that claim more frames or
// channels than they hold, and for real large ones, each against the same
// queries of a small honest file measured in the same run. The queries are
// those of a reader opening a file: the sequence count, the documents, the
// coordinates of the last frame both ways, its frame metadata, the listed
// loop-index table and the first frame. Every row also gives the peak
// resident memory of its first, cold run ("peakMB").
//
// - Qx5 images of one stored frame whose loops claim 2^24 and 2^23 frames;
// - set documents of a few hundred bytes claiming 2^24 frames or 65535
//   channels;
// - a Qx5 file of 100,000 frames and a set of 1,000,000 frames, both written
//   through the library into a temporary folder.
// A claim must cost about what the honest file costs, far below a second.

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "support/PeakMemory.h"
#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "tov/jsonset/JsonFileDevice.h"
#include "tov/qx5/Qx5FileDevice.h"

namespace {

using nlohmann::json;
using Tov::IoDevice;
using Tov::IoImageFileDevice;
using TovTest::Qx5Example;

// The queries; a refusal (an exception) is an answer too.
void query(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception&) {
    }
}

void readerQueries(IoImageFileDevice& device) {
    if (!device.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr))
        throw std::runtime_error("benchmark file does not open");
    unsigned count = 0;
    query([&] { count = device.sequenceCount(); });
    const unsigned last = count > 0 ? count - 1 : 0;
    query([&] { benchmark::DoNotOptimize(device.attributes()); });
    query([&] { benchmark::DoNotOptimize(device.experiment()); });
    query([&] { benchmark::DoNotOptimize(device.metadata()); });
    query([&] {
        unsigned seq = 0;
        benchmark::DoNotOptimize(device.sequenceIndex(device.loopIndexes(last), &seq));
    });
    query([&] { benchmark::DoNotOptimize(device.frameMetadata(last, "")); });
    query([&] { benchmark::DoNotOptimize(device.allLoopIndexes()); });
    query([&] {
        const auto frame = device.imageData(0);
        if (frame->open(Tov::IoImageDataDevice::Read)) {
            std::vector<char> pixels(static_cast<size_t>(frame->packedLineSize(4) * frame->height()));
            frame->packedImage(pixels.data(), frame->packedLineSize(4));
        }
    });
}

// Runs `makeAndQuery` per iteration; its first run gives the peak memory.
void measure(benchmark::State& state, const std::function<void()>& makeAndQuery) {
    const std::optional<double> peak = TovTest::peakGrowthMb(makeAndQuery);
    for (auto _ : state) makeAndQuery();
    if (peak) state.counters["peakMB"] = *peak;
}

// --- Qx5 -----------------------------------------------------------------------------------

Qx5Example smallFrames(unsigned timePoints, unsigned zPlanes) {
    Qx5Example e;
    e.timePoints = timePoints;
    e.zPlanes = zPlanes;
    e.channels = 1;
    e.width = 4;
    e.height = 4;
    return e;
}

// The loops of `claimed` over the one frame stored.
std::vector<char> claimingImage(unsigned timePoints, unsigned zPlanes) {
    return TovTest::qx5Image(smallFrames(timePoints, zPlanes).rawMetadata(), smallFrames(1, 1).frames());
}

void queryImage(const std::vector<char>& image) {
    Tov::Qx5FileDevice device(image.size(), image.data());
    readerQueries(device);
}

void Qx5HonestBaseline(benchmark::State& state) {
    const std::vector<char> image = TovTest::exampleQx5Image(smallFrames(2, 3));
    measure(state, [&] { queryImage(image); });
}

void Qx5Claiming(benchmark::State& state) {
    const auto z = static_cast<unsigned>(state.range(1));
    const std::vector<char> image = claimingImage(static_cast<unsigned>(state.range(0)), z);
    measure(state, [&] { queryImage(image); });
}

void Qx5File100000Frames(benchmark::State& state) {
    static const TovTest::TempDir dir;
    static const std::string path = [] {
        const std::string file = dir.file("frames.qx5");
        const Qx5Example e = smallFrames(1000, 100);
        TovTest::writeQx5File(file, e.rawMetadata(), e.frames(), e.chunks());
        return file;
    }();
    measure(state, [] {
        Tov::Qx5FileDevice device(path);
        readerQueries(device);
    });
}

// --- Sets ----------------------------------------------------------------------------------

json setAttributes(int sequenceCount, int components) {
    return {{"bitsPerComponentInMemory", 16}, {"bitsPerComponentSignificant", 16},
            {"componentCount", components},   {"heightPx", 3},
            {"sequenceCount", sequenceCount}, {"widthPx", 4}};
}

json twoLoops(int outer, int inner) {
    return json::array(
        {{{"type", "TimeLoop"}, {"count", outer}}, {{"type", "ZStackLoop"}, {"count", inner}}});
}

void querySet(const std::string& path) {
    Tov::JsonFileDevice set(path);
    readerQueries(set);
}

// A document in a folder of its own, for the life of the benchmark.
class SetDocument {
public:
    explicit SetDocument(const json& document) : m_path(m_dir.file("set.json")) {
        Tov::JsonFileDevice set(m_path);
        set.open(IoDevice::Write, IoImageFileDevice::DefaultOptions, nullptr);
        set.setAttributes(document.at("attributes"));
        if (document.contains("experiment")) set.setExperiment(document.at("experiment"));
        const auto frames = document.find("frames");
        if (frames != document.end())
            for (unsigned k = 0; k < frames->get<unsigned>(); ++k)
                set.setFrameRef(k, json::array({"frame.tif"}));
        set.close();
    }
    const std::string& path() const { return m_path; }

private:
    TovTest::TempDir m_dir;
    std::string m_path;
};

void SetHonestBaseline(benchmark::State& state) {
    const SetDocument set(
        {{"attributes", setAttributes(6, 1)}, {"experiment", twoLoops(2, 3)}, {"frames", 6}});
    measure(state, [&] { querySet(set.path()); });
}

void SetClaiming2To24Frames(benchmark::State& state) {
    const SetDocument set(
        {{"attributes", setAttributes(4096 * 4096, 1)}, {"experiment", twoLoops(4096, 4096)}});
    measure(state, [&] { querySet(set.path()); });
}

void SetClaiming65535Channels(benchmark::State& state) {
    const SetDocument set(json::object({{"attributes", setAttributes(1, 65535)}}));
    measure(state, [&] { querySet(set.path()); });
}

void SetOf1000000Frames(benchmark::State& state) {
    static const SetDocument set({{"attributes", setAttributes(1000000, 1)},
                                  {"experiment", twoLoops(1000, 1000)},
                                  {"frames", 1000000}});
    measure(state, [&] { querySet(set.path()); });
}

}  // namespace

BENCHMARK(Qx5HonestBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(Qx5Claiming)->Args({4096, 4096})->Args({1 << 23, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(Qx5File100000Frames)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SetHonestBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(SetClaiming2To24Frames)->Unit(benchmark::kMillisecond);
BENCHMARK(SetClaiming65535Channels)->Unit(benchmark::kMillisecond);
BENCHMARK(SetOf1000000Frames)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TovBench::RatioReporter reporter({{"Qx5Claiming/4096/4096", "Qx5HonestBaseline"},
                                      {"Qx5Claiming/8388608/1", "Qx5HonestBaseline"},
                                      {"Qx5File100000Frames/iterations:3", "Qx5HonestBaseline"},
                                      {"SetClaiming2To24Frames", "SetHonestBaseline"},
                                      {"SetClaiming65535Channels", "SetHonestBaseline"},
                                      {"SetOf1000000Frames/iterations:3", "SetHonestBaseline"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
