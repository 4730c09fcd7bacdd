// The console report of a benchmark run, keeping each benchmark's CPU time
// per iteration (nanoseconds, by name) for the table a bench prints after
// it: its own figures and the ratio against the peer of the same run.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

using BenchCpuTimes = std::map<std::string, double>;

class CTableReporter : public benchmark::ConsoleReporter {
public:
    explicit CTableReporter(std::function<void(const BenchCpuTimes&)> Table) : m_Table(std::move(Table)) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (!run.error_occurred) {
                m_Nanoseconds[run.benchmark_name()] =
                    run.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        m_Table(m_Nanoseconds);
    }

private:
    std::function<void(const BenchCpuTimes&)> m_Table;
    BenchCpuTimes m_Nanoseconds;
};

// The CPU time of `name`, 0 when it did not run.
inline double CpuTimeOf(const BenchCpuTimes& Times, const char* Name) {
    const auto found = Times.find(Name);
    return found != Times.end() ? found->second : 0.0;
}

// Runs the benchmarks named on the command line (all by default) and prints
// `Table` after them.
inline int RunWithTable(int argc, char** argv, std::function<void(const BenchCpuTimes&)> Table) {
    benchmark::Initialize(&argc, argv);
    CTableReporter reporter(std::move(Table));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
