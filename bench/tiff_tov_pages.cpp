// Opening a multi-page TIFF with private metadata tags and asking for every
// frame's metadata must grow linearly with the page count: the device walks
// the page directories once at open and answers each frame from cached
// documents. One iteration opens the 1,000-page file once, its baseline
// opens a 100-page file ten times (the same number of pages and frames), so
// the printed time ratio is 1 for linear growth; 10x the pages in at most
// 12x the time is a ratio of at most 1.2.
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/RatioReporter.h"
#include "support/TovTiffFixture.h"
#include "tov/tiff/TifFileDevice.h"

namespace {

using nlohmann::json;

// A time-lapse of `frames` frames of one 16 x 16 channel, each frame one
// page carrying the records (as the acquisition software writes them); the
// frame times ride on the last page.
const TovTest::Bytes& image(unsigned frames) {
    static std::map<unsigned, TovTest::Bytes> images;
    TovTest::Bytes& bytes = images[frames];
    if (!bytes.empty()) return bytes;
    TovTest::RecordTags records;
    records.records = {
        {"Experiment_dic",
         {{"eType_u32", 1u}, {"uLoopPars_dic", {{"uiCount_u32", frames}, {"dPeriod_dbl", 100.0}}}}},
        {"Metadata_dic",
         {{"sPicturePlanes_dic",
           {{"uiCount_u32", 1u},
            {"sPlaneNew_dic",
             {{"i0000000000_dic",
               {{"sDescription_str", "GFP"},
                {"uiColor_u32", 0xFF00u},
                {"uiCompCount_u32", 1u},
                {"uiSampleIndex_u32", 0u}}}}}}}}},
        {"TextInfo_dic", {{"TextInfoItem_5_str", "benchmark"}}}};
    records.compPlanes = 1;
    std::vector<TovTest::TagValue> everyPage = records.tags();
    for (unsigned f = 0; f < frames; ++f) records.frameTimes.push_back(100.0 * f);
    std::vector<TovTest::Page> pages(frames);
    for (auto& page : pages) {
        page.width = 16;
        page.height = 16;
        page.tags = everyPage;
    }
    pages.back().tags = records.tags();
    bytes = TovTest::tiffImage(pages);
    return bytes;
}

void openAndListFrames(unsigned frames) {
    const TovTest::Bytes& bytes = image(frames);
    Tov::TifFileDevice device(bytes.size(), bytes.data());
    if (!device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr))
        throw std::runtime_error("benchmark file does not open");
    const unsigned count = device.sequenceCount();
    if (count != frames) throw std::runtime_error("benchmark file has the wrong frame count");
    for (unsigned seq = 0; seq < count; ++seq) benchmark::DoNotOptimize(device.frameMetadata(seq, ""));
}

void BM_Pages1000(benchmark::State& state) {
    for (auto _ : state) openAndListFrames(1000);
}

void BM_Pages100x10(benchmark::State& state) {
    for (auto _ : state)
        for (int i = 0; i < 10; ++i) openAndListFrames(100);
}

BENCHMARK(BM_Pages1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pages100x10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TovBench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("1,000 pages once", "BM_Pages1000", "BM_Pages100x10");
    std::printf("linear growth gives 1.00; 10x the pages in at most 12x the time needs at most 1.20\n");
    benchmark::Shutdown();
    return 0;
}
