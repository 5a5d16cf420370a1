// frameMetadata is called once per frame by callers that list the time stamps of every frame,
// from documents the device has cached. Measured per 100,000 calls against a baseline of the
// least the whole document needs: one copy of the cached channel metadata document.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/RatioReporter.h"
#include "tov/metadata/ChannelMetadata.h"
#include "tov/metadata/FrameMetadata.h"
#include "tov/metadata/GlobalMetadata.h"

namespace {

using nlohmann::json;

// Becomes part of the registered names: Iterations() makes Google Benchmark append
// "/iterations:100000", and main() spells that suffix out. Change the value here alone and the
// reporter finds no matching names, so it prints no ratios.
constexpr int kCalls = 100000;

// One channel's plane record. The index only varies the description and the wavelength, 405 + 80 *
// i, so the four channels get 405, 485, 565 and 645.
json plane(int i) {
    const json line = {
        {"pPoint_dic",
         {{"Point0_dic", {{"dTValue_dbl", 1.0}, {"dWavelength_dbl", 405.0 + 80 * i}, {"eType_u32", 4u}}}}}};
    return {{"sDescription_str", "Channel " + std::to_string(i)},
            {"uiColor_u32", 0xFF00u},
            {"uiCompCount_u32", 1u},
            {"uiSampleIndex_u32", 0u},
            {"dPinholeDiameter_dbl", 40.0},
            {"uiModalityMask_u64", 0x200201u},
            {"pFluorescentProbe_dic", {{"m_ExcitationSpectrum_dic", line}}}};
}

// The inputs shared by all the benchmarks here. The constructor's order matters: the experiment
// goes into the global metadata, and both the raw document and the global one go into the channel
// metadata.
struct Documents {
    json experiment, global, channels;
    // One row of loop indexes per frame, outermost loop first, in the order of the experiment's
    // loops.
    std::vector<std::vector<unsigned>> rows;

    Documents() {
        json points = json::array();
        for (int i = 0; i < 4; ++i) points.push_back({{"stagePositionUm", {100.0 * i, 50.0 * i, 10.0}}});
        // The loop counts multiply to 100 * 4 * 11 = 4400 frames. That product is repeated as
        // uiSequenceCount_u32 below and as the bounds of the nested loops that fill rows, so all
        // three have to change together.
        experiment = {{{"type", "TimeLoop"},
                       {"count", 100},
                       {"nestingLevel", 0},
                       {"parameters", {{"periodMs", 100.0}}}},
                      {{"type", "XYPosLoop"},
                       {"count", 4},
                       {"nestingLevel", 1},
                       {"parameters", {{"points", points}, {"isSettingZ", true}}}},
                      {{"type", "ZStackLoop"},
                       {"count", 11},
                       {"nestingLevel", 2},
                       {"parameters", {{"homeIndex", 5}, {"stepUm", 0.5}, {"bottomToTop", true}}}}};
        json planes = json::object();
        // Nine zeros and one digit give the ten-digit keys i0000000000_dic to i0000000003_dic; an
        // index above 9 would make the key longer. The bound must agree with uiCount_u32 below.
        for (int i = 0; i < 4; ++i) planes["i000000000" + std::to_string(i) + "_dic"] = plane(i);
        const json raw = {
            {"Attributes_dic",
             {{"uiWidth_u32", 2048u},
              {"uiHeight_u32", 2048u},
              {"uiSequenceCount_u32", 4400u},
              {"uiBpcSignificant_u32", 16u}}},
            {"Metadata_dic",
             {{"dCalibration_dbl", 0.108},
              {"bCalibrated_bol", true},
              {"dObjectiveMag_dbl", 60.0},
              {"dObjectiveNA_dbl", 1.4},
              {"dTimeAbsolute_dbl", 2459000.5},
              {"sPicturePlanes_dic",
               {{"uiCount_u32", 4u},
                {"sPlaneNew_dic", planes},
                {"sSampleSetting_dic",
                 {{"i0000000000_dic", {{"pObjectiveSetting_dic", {{"dObjectiveMag_dbl", 60.0}}}}}}}}}}}};
        global = Tov::JsonMetadata::globalMetadata(raw, experiment, nullptr, 2459000.5);
        channels = Tov::JsonMetadata::metadata(raw, global, {}, {});
        // The z index runs fastest, so frame t * 44 + p * 11 + z has row {t, p, z}; frame 57, for
        // example, has {1, 1, 2}.
        for (unsigned t = 0; t < 100; ++t)
            for (unsigned p = 0; p < 4; ++p)
                for (unsigned z = 0; z < 11; ++z) rows.push_back({t, p, z});
    }
};

const Documents& documents() {
    // Built on the first call and kept until exit. The benchmarks call this ahead of their timed
    // loops, so building the documents is not measured.
    static const Documents d;
    return d;
}

void BM_CopyChannelDocument(benchmark::State& state) {
    const Documents& d = documents();
    for (auto _ : state) {
        // A deep copy, destroyed at the end of each iteration, so allocating and freeing are both
        // timed, as they are for the result in frameMetadataCalls.
        json copy = d.channels;
        benchmark::DoNotOptimize(copy);
    }
}

void frameMetadataCalls(benchmark::State& state, const std::string& selector) {
    const Documents& d = documents();
    std::size_t frame = 0;
    for (auto _ : state) {
        // The row wraps after 4400 calls while the time keeps growing: call 4400 uses row 0 again,
        // but with 440000.0 as its time.
        json result = Tov::JsonMetadata::frameMetadata(d.global, d.channels, d.experiment, 100.0 * frame,
                                                       d.rows[frame % d.rows.size()], selector);
        benchmark::DoNotOptimize(result);
        ++frame;
    }
}

void BM_FrameMetadataWhole(benchmark::State& state) {
    frameMetadataCalls(state, "");
}
void BM_FrameMetadataTime(benchmark::State& state) {
    // Differs from the whole-document benchmark only in the selector, so the gap between their two
    // ratios is the effect of asking for one part.
    frameMetadataCalls(state, "/channels/0/time");
}

BENCHMARK(BM_CopyChannelDocument)->Iterations(kCalls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameMetadataWhole)->Iterations(kCalls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameMetadataTime)->Iterations(kCalls)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const std::string copy = "BM_CopyChannelDocument/iterations:100000";
    TovBench::RatioReporter reporter({{"BM_FrameMetadataWhole/iterations:100000", copy},
                                      {"BM_FrameMetadataTime/iterations:100000", copy}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Must follow the run, which is what fills the reporter's times. If a filter leaves out the
    // copy baseline, neither ratio is printed.
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
