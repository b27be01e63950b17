// A console reporter that keeps the real time per iteration of every run by name, so that a
// benchmark program can print each figure beside its baseline as a ratio at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace benchcommon {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;

    // One line: the measured run beside its baseline and their ratio; nothing when either did
    // not run.
    void PrintRatio(const char* label, const std::string& measured, const std::string& base, const char* unit) const {
        auto m = times.find(measured), b = times.find(base);
        if (m == times.end() || b == times.end() || b->second <= 0) return;
        std::printf("%-52s %10.2f %s  baseline %10.2f %s  ratio %7.2f\n", label, m->second, unit, b->second, unit,
                    m->second / b->second);
    }
};

// Runs the benchmarks the command line selects through the reporter; false for arguments the
// library does not know (reported).
inline bool RunBenchmarks(int* argc, char** argv, RatioReporter* reporter) {
    benchmark::Initialize(argc, argv);
    if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks(reporter);
    return true;
}

}  // namespace benchcommon
