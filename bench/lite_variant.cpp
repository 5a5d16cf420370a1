// Navigation of lite-variant chunks: the walk the metadata translation does
// (name, type, value of each item, entering and leaving levels) over chunks of
// 1,000 to 100,000 items. Google Benchmark fits the complexity: the walk must
// be O(N) (no rescans from the start per item). The baseline, measured in
// the same run over the same chunks, is one pass of std::accumulate over
// their bytes; the time ratios are printed after the table.

#include <benchmark/benchmark.h>

#include <numeric>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/CZxLiteVariantW.h"
#include "tov/legacy/CZxString.h"

using TovLegacy::CZxLiteVariantR;
using TovLegacy::CZxLiteVariantW;

namespace {

// A root holding N items: groups of 10 children (int, double, text, ...) in
// levels of their own, as the per-frame and loop records are stored.
std::vector<unsigned char> chunk(int items) {
    CZxLiteVariantW w;
    w.LevelBegin(L"SLxImageMetadata");
    int written = 0;
    for (int group = 0; written < items; ++group) {
        w.LevelBegin((L"i" + std::to_wstring(group)).c_str());
        ++written;
        for (int k = 0; k < 9 && written < items; ++k, ++written) {
            const std::wstring name = L"member" + std::to_wstring(k);
            switch (k % 3) {
                case 0:
                    w.Set(group * 10 + k, name.c_str());
                    break;
                case 1:
                    w.Set(group * 0.5, name.c_str());
                    break;
                default:
                    w.Set(L"some text value", name.c_str());
            }
        }
        w.LevelEnd();
    }
    CZxLiteVariantR r;
    w.Finalize(r, 0);
    const auto* p = static_cast<const unsigned char*>(r.GetData());
    return std::vector<unsigned char>(p, p + r.GetSize());
}

size_t walk(CZxLiteVariantR& r, unsigned count) {
    size_t seen = 0;
    TovLegacy::CZxStringW text;
    for (unsigned i = 0; i < count; ++i) {
        const TovLegacy::CZxStringW name = r.GetCurrentName();
        switch (r.GetCurrentType()) {
            case 11: {
                unsigned int children = 0;
                if (r.LevelBegin(name.GetString(), &children) == 0) {
                    r.FirstValue();
                    seen += walk(r, children);
                    r.LevelEnd();
                }
                break;
            }
            case 2:
                seen += static_cast<size_t>(r.GetCurrentValue(0));
                break;
            case 6:
                seen += static_cast<size_t>(r.GetCurrentValue(0.0));
                break;
            case 8:
                seen += r.GetCurrentValueCZxStringW(text, L"").GetLength();
                break;
        }
        ++seen;
        if (r.NextValue() != 0) break;
    }
    return seen;
}

void BM_Walk(benchmark::State& state) {
    const std::vector<unsigned char> bytes = chunk(static_cast<int>(state.range(0)));
    CZxLiteVariantR r;
    r.SetData(bytes.data(), bytes.size());
    for (auto _ : state) {
        r.Reset();
        benchmark::DoNotOptimize(walk(r, 1));
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["per_item"] =
        benchmark::Counter(static_cast<double>(state.range(0)),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Walk)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);

// Baseline: one plain pass over the bytes of the same chunk.
void BM_ScanBaseline(benchmark::State& state) {
    const std::vector<unsigned char> bytes = chunk(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes.data());
        benchmark::DoNotOptimize(std::accumulate(bytes.begin(), bytes.end(), 0ul));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ScanBaseline)->RangeMultiplier(10)->Range(1000, 100000);

// Lookups by name of every group, out of writing order: a bisection per lookup.
void BM_FindEveryGroup(benchmark::State& state) {
    const int items = static_cast<int>(state.range(0));
    const std::vector<unsigned char> bytes = chunk(items);
    CZxLiteVariantR r;
    r.SetData(bytes.data(), bytes.size());
    std::vector<std::wstring> names;
    for (int g = (items + 9) / 10 - 1; g >= 0; --g) names.push_back(L"i" + std::to_wstring(g));
    for (auto _ : state) {
        r.Reset();
        r.LevelBegin(L"SLxImageMetadata", nullptr);
        unsigned long long offset = 0;
        for (const std::wstring& n : names) benchmark::DoNotOptimize(r.Find(n.c_str(), offset));
    }
    state.SetComplexityN(items);
}
BENCHMARK(BM_FindEveryGroup)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oNLogN);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TovBench::RatioReporter reporter({{"BM_Walk/1000", "BM_ScanBaseline/1000"},
                                      {"BM_Walk/10000", "BM_ScanBaseline/10000"},
                                      {"BM_Walk/100000", "BM_ScanBaseline/100000"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
