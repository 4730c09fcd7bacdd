// The console report of a benchmark run, keeping each benchmark's figures in
// every repetition for the table a bench prints after it: its own figures
// (medians) and the ratio against the peer of the same run. scripts/bench
// runs each bench with repetitions taking turns with the other benchmarks
// (--benchmark_repetitions, --benchmark_enable_random_interleaving), so
// repetition k of ours and of the peer met the same spells of the machine.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchSummary.h"

// A benchmark's figure in each of its repetitions, in the order they ran.
using BenchFigures = std::vector<double>;
// CPU time per iteration (nanoseconds) of each benchmark that ran, by name.
using BenchCpuTimes = std::map<std::string, BenchFigures>;

// Keeps every repetition of every benchmark; the console shows one line a
// benchmark (with repetitions: their median and coefficient of variation).
class CBenchReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median" || run.aggregate_name == "cv") {
                    shown.push_back(run);
                }
                continue;
            }
            if (run.error_occurred) {
                if (shown.empty()) {
                    shown.push_back(run);
                }
                continue;
            }
            m_Runs[NameOf(run)].push_back(run);
            if (runs.size() == 1) {
                shown.push_back(run);
            }
        }
        ConsoleReporter::ReportRuns(shown);
    }

    // Name's counter Counter in each repetition, or its CPU time per
    // iteration in nanoseconds when Counter is null; empty when it did not run.
    BenchFigures Figures(const std::string& Name, const char* Counter = nullptr) const {
        BenchFigures figures;
        const auto found = m_Runs.find(Name);
        if (found == m_Runs.end()) {
            return figures;
        }
        for (const Run& run : found->second) {
            if (Counter == nullptr) {
                figures.push_back(run.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit));
            } else {
                const auto counter = run.counters.find(Counter);
                figures.push_back(counter != run.counters.end() ? double(counter->second.value) : 0.0);
            }
        }
        return figures;
    }

    const std::map<std::string, std::vector<Run>>& Runs() const { return m_Runs; }

    BenchCpuTimes CpuTimes() const {
        BenchCpuTimes times;
        for (const auto& [name, runs] : m_Runs) {
            times[name] = Figures(name);
        }
        return times;
    }

private:
    // The benchmark's name and arguments, without the run settings the
    // library appends (a fixed iteration count, say).
    static std::string NameOf(const Run& run) {
        return run.run_name.args.empty() ? run.run_name.function_name
                                         : run.run_name.function_name + "/" + run.run_name.args;
    }

    std::map<std::string, std::vector<Run>> m_Runs;
};

// The median CPU time of `name`, 0 when it did not run.
inline double CpuTimeOf(const BenchCpuTimes& Times, const char* Name) {
    const auto found = Times.find(Name);
    return found != Times.end() ? BenchMedian(found->second) : 0.0;
}

// The peer's CPU time over ours in each repetition.
inline BenchFigures SpeedRatios(const BenchCpuTimes& Times, const char* Ours, const char* Peer) {
    const auto ours = Times.find(Ours);
    const auto peer = Times.find(Peer);
    return ours != Times.end() && peer != Times.end() ? BenchRatios(peer->second, ours->second) : BenchFigures();
}

// Our CPU time over the peer's in each repetition.
inline BenchFigures TimeRatios(const BenchCpuTimes& Times, const char* Ours, const char* Peer) {
    return SpeedRatios(Times, Peer, Ours);
}

// A benchmark of ours and its peer doing the same work an iteration.
struct BenchPair {
    const char* Case;
    const char* Ours;
    const char* Peer;
    const char* PeerLabel;
};

// The closing summary's rows for the pairs that ran: the peer's CPU time
// over ours, repetition by repetition.
inline void SummarisePairs(const char* Bench, const BenchCpuTimes& Times, std::initializer_list<BenchPair> Pairs) {
    for (const BenchPair& pair : Pairs) {
        BenchSummaryRow(Bench, pair.Case, pair.PeerLabel, BenchRatio::Speed, SpeedRatios(Times, pair.Ours, pair.Peer));
    }
}

// Runs the benchmarks named on the command line (all by default) and prints
// `Table` after them.
inline int RunWithTable(int argc, char** argv, std::function<void(const BenchCpuTimes&)> Table) {
    benchmark::Initialize(&argc, argv);
    CBenchReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    Table(reporter.CpuTimes());
    return 0;
}
