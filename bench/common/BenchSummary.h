// One row of the closing summary scripts/bench prints after every benchmark
// has run: a ratio of ours against the peer of the same run. Speed rows are
// ours over the peer's throughput (above 1: ours ahead); time rows are our
// time over the peer's (below 1: ours ahead). The rows go to the file named
// by TIVEOX_BENCH_SUMMARY, nowhere when it is unset.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

enum class BenchRatio { Speed, Time };

inline void BenchSummaryRow(const char* Bench, const std::string& Case, const char* Peer, BenchRatio Kind,
                            double Ratio) {
    const char* path = std::getenv("TIVEOX_BENCH_SUMMARY");
    if (path == nullptr || *path == '\0' || !(Ratio > 0)) {
        return;
    }
    if (FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s\t%s\t%s\t%s\t%.4g\n", Bench, Case.c_str(), Peer,
                     Kind == BenchRatio::Speed ? "speed" : "time", Ratio);
        std::fclose(file);
    }
}
