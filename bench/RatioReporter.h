#pragma once
// Console output of Google Benchmark plus, at the end, the ratio of each
// benchmark's throughput to its baseline's, both measured in the same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace TovBench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Each pair: (benchmark, baseline); names as the console shows them.
    explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs)
        : m_pairs(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                m_seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const {
        for (const auto& [name, baseline] : m_pairs) {
            const auto a = m_seconds.find(name);
            const auto b = m_seconds.find(baseline);
            if (a == m_seconds.end() || b == m_seconds.end() || a->second <= 0) continue;
            std::printf("%s / %s throughput: %.2f\n", name.c_str(), baseline.c_str(), b->second / a->second);
        }
    }

private:
    std::vector<std::pair<std::string, std::string>> m_pairs;
    std::map<std::string, double> m_seconds;
};

}  // namespace TovBench
