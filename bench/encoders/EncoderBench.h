// What the encoder benchmarks share: the per-call record of a timed loop,
// the console reporter that puts our encoder's speed beside each peer's in
// the same repetitions, and the FATE-style stddev of a decoded channel.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchReport.h"

namespace encoderbench {

constexpr int kRate = 48000;

// Microseconds on the steady clock (cheap enough to time every call).
inline double NowMicros() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Speed as a multiple of real time (from the benchmark's own timing), and the
// call-time percentiles: on a shared machine the longest calls mostly
// measure preemption, so the percentiles come with them.
inline void RecordCalls(benchmark::State& state, std::vector<double>& calls, double samplesPerCall) {
    state.counters["x_real_time"] =
        benchmark::Counter(double(state.iterations()) * samplesPerCall / kRate, benchmark::Counter::kIsRate);
    std::sort(calls.begin(), calls.end());
    state.counters["longest_call_us"] = calls.empty() ? 0.0 : calls.back();
    state.counters["p999_call_us"] = calls.empty() ? 0.0 : calls[calls.size() * 999 / 1000];
    state.counters["p99_call_us"] = calls.empty() ? 0.0 : calls[calls.size() * 99 / 100];
    state.counters["p50_call_us"] = calls.empty() ? 0.0 : calls[calls.size() / 2];
}

// After the runs, a table of every encoder's speed and ours against it
// (benchmarks named prefix + "tiveox" and prefix + each peer): the median
// over the repetitions of each one's speed and of our ratio in the same
// repetition, and the longest call of all the repetitions; then our
// call-time percentiles (medians of the repetitions'); `unit` names what one
// call encodes.
class RatioReporter : public CBenchReporter {
public:
    RatioReporter(std::string prefix, std::vector<std::string> peers, const char* unit)
        : prefix_(std::move(prefix)), peers_(std::move(peers)), unit_(unit) {}

    void Finalize() override {
        CBenchReporter::Finalize();
        const BenchFigures ours = Figures(prefix_ + "tiveox", "x_real_time");
        if (ours.empty()) {
            return;  // filtered out of this run
        }
        std::printf("\n%-22s %12s %14s %18s  (medians of %zu repetition(s))\n", "encoder", "x real time", "ours vs it",
                    "longest call us", ours.size());
        std::vector<std::string> names = {"tiveox"};
        names.insert(names.end(), peers_.begin(), peers_.end());
        for (const std::string& name : names) {
            const BenchFigures theirs = Figures(prefix_ + name, "x_real_time");
            if (theirs.empty()) {
                continue;
            }
            const BenchFigures ratios = BenchRatios(ours, theirs);
            std::printf("%-22s %12.1f %14.3f %18.1f\n", name.c_str(), BenchMedian(theirs), BenchMedian(ratios),
                        Longest(name));
            if (name != "tiveox") {
                BenchSummaryRow("encoders", prefix_ + "tiveox", name.c_str(), BenchRatio::Speed, ratios);
            }
        }
        BenchFigures tickShares = Figures(prefix_ + "tiveox", "longest_call_us");
        for (double& share : tickShares) {
            share /= 2000.0;
        }
        BenchSummaryRow("encoders", prefix_ + "tiveox longest " + unit_ + " call", "2 ms tick", BenchRatio::Time,
                        tickShares);
        std::printf("tiveox %s call (us): median %.1f, p99 %.1f, p99.9 %.1f, longest %.1f (2 ms tick)\n", unit_,
                    Median("p50_call_us"), Median("p99_call_us"), Median("p999_call_us"), Longest("tiveox"));
    }

private:
    double Median(const char* counter) const { return BenchMedian(Figures(prefix_ + "tiveox", counter)); }
    double Longest(const std::string& name) const {
        const BenchFigures calls = Figures(prefix_ + name, "longest_call_us");
        return calls.empty() ? 0.0 : *std::max_element(calls.begin(), calls.end());
    }

    std::string prefix_;
    std::vector<std::string> peers_;
    const char* unit_;
};

// The stddev of the difference in 16-bit steps from input sample `from`
// on, after alignment by `delay` and a least-squares level fit, as FATE's
// comparison reports it.
inline double FateStddev(const std::vector<double>& input, const std::vector<double>& decoded, size_t delay,
                         size_t from) {
    const size_t to = std::min(input.size(), decoded.size()) - std::min(std::min(input.size(), decoded.size()), delay);
    double dot = 0.0, power = 1e-300;
    for (size_t n = from; n < to; ++n) {
        dot += input[n] * decoded[n + delay];
        power += input[n] * input[n];
    }
    const double gain = dot / power;
    double sum = 0.0;
    for (size_t n = from; n < to; ++n) {
        const double d = (decoded[n + delay] - gain * input[n]) * 32768.0;
        sum += d * d;
    }
    return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
}

}  // namespace encoderbench
