// The rows of the closing summary scripts/bench prints after every benchmark
// has run: ours against the peer of the same run, one line per repetition;
// the summary gives each row's median and its spread. Speed rows are ours
// over the peer's throughput (above 1: ours ahead); time rows are our time
// over the peer's (below 1: ours ahead); floor rows are our time over a
// plain copy of the same bytes, for work no peer does, which no way of doing
// it can beat; level rows put a figure of ours in dB beside the peer's. The rows go to the file named by
// TIVEOX_BENCH_SUMMARY, nowhere when it is unset.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

enum class BenchRatio { Speed, Time, Floor };

inline FILE* OpenBenchSummary() {
    const char* path = std::getenv("TIVEOX_BENCH_SUMMARY");
    return path != nullptr && *path != '\0' ? std::fopen(path, "a") : nullptr;
}

// One line for each repetition's ratio.
inline void BenchSummaryRow(const char* Bench, const std::string& Case, const char* Peer, BenchRatio Kind,
                            const std::vector<double>& Ratios) {
    FILE* file = OpenBenchSummary();
    if (file == nullptr) {
        return;
    }
    for (double ratio : Ratios) {
        if (ratio > 0) {
            std::fprintf(file, "%s\t%s\t%s\t%s\t%.4g\n", Bench, Case.c_str(), Peer,
                         Kind == BenchRatio::Speed  ? "speed"
                         : Kind == BenchRatio::Time ? "time"
                                                    : "floor",
                         ratio);
        }
    }
    std::fclose(file);
}

// A quality figure of ours in dB beside the peer's.
inline void BenchSummaryLevel(const char* Bench, const std::string& Case, const char* Peer, double Ours,
                              double Theirs) {
    if (FILE* file = OpenBenchSummary()) {
        std::fprintf(file, "%s\t%s\t%s\tdB\t%.4g\t%.4g\n", Bench, Case.c_str(), Peer, Ours, Theirs);
        std::fclose(file);
    }
}

inline double BenchMedian(std::vector<double> Values) {
    std::sort(Values.begin(), Values.end());
    const size_t n = Values.size();
    return n == 0 ? 0.0 : n % 2 ? Values[n / 2] : (Values[n / 2 - 1] + Values[n / 2]) / 2;
}

// Numerators[k] / Denominators[k] for each repetition k both have.
inline std::vector<double> BenchRatios(const std::vector<double>& Numerators, const std::vector<double>& Denominators) {
    std::vector<double> ratios;
    for (size_t k = 0; k < std::min(Numerators.size(), Denominators.size()); ++k) {
        if (Numerators[k] > 0 && Denominators[k] > 0) {
            ratios.push_back(Numerators[k] / Denominators[k]);
        }
    }
    return ratios;
}
