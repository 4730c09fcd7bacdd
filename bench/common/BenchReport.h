// The console report of a benchmark run, keeping each benchmark's CPU time
// per iteration (nanoseconds, by name) for the table a bench prints after
// it: its own figures and the ratio against the peer of the same run.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchSummary.h"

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

// A benchmark of ours and its peer doing the same work an iteration.
struct BenchPair {
    const char* Case;
    const char* Ours;
    const char* Peer;
    const char* PeerLabel;
};

// The closing summary's rows for the pairs that ran: the peer's CPU time
// over ours.
inline void SummarisePairs(const char* Bench, const BenchCpuTimes& Times, std::initializer_list<BenchPair> Pairs) {
    for (const BenchPair& pair : Pairs) {
        const double ours = CpuTimeOf(Times, pair.Ours);
        const double peer = CpuTimeOf(Times, pair.Peer);
        if (ours > 0 && peer > 0) {
            BenchSummaryRow(Bench, pair.Case, pair.PeerLabel, BenchRatio::Speed, peer / ours);
        }
    }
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
