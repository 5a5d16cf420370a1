#pragma once
// Google Benchmark's console table followed by each benchmark's time as a
// ratio to its baseline's, both measured in the same run:
//
//     ratio = time of the benchmark / time of its baseline
//
// so below 1 is faster than the baseline and above 1 slower, in every
// benchmark of bench/. Names are as the console shows them (with their
// arguments, e.g. "LoadChunkMap/100000").

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace TovBench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Each pair: (benchmark, baseline), printed by printRatios().
    explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs = {})
        : m_pairs(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0)
                m_seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    // One line: `what`, the ratio, and the baseline's name; nothing when
    // either was not run.
    void printRatio(const std::string& what, const std::string& measured, const std::string& baseline) {
        const auto m = m_seconds.find(measured);
        const auto b = m_seconds.find(baseline);
        if (m == m_seconds.end() || b == m_seconds.end() || b->second <= 0) return;
        heading();
        std::printf("  %-48s %7.2f x %s\n", what.c_str(), m->second / b->second, baseline.c_str());
    }

    // Every pair given at construction, named by the benchmark.
    void printRatios() {
        for (const auto& [measured, baseline] : m_pairs) printRatio(measured, measured, baseline);
    }

private:
    void heading() {
        if (m_headed) return;
        m_headed = true;
        std::printf("\nTime relative to the baseline (below 1 is faster):\n");
    }

    std::vector<std::pair<std::string, std::string>> m_pairs;
    std::map<std::string, double> m_seconds;
    bool m_headed = false;
};

}  // namespace TovBench
