// What the encoder benchmarks share: the per-call record of a timed loop,
// the console reporter that puts our encoder's speed beside each peer's in
// the same run, and the FATE-style stddev of a decoded channel.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchSummary.h"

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

// Each encoder runs in rounds, ours and the peers' taking turns, so that a
// busy spell of the machine falls on all of them; a benchmark named
// base + kRoundSuffix + k is round k of base.
constexpr const char* kRoundSuffix = "/round:";

// After the runs, a table of every encoder's speed and ours against it
// (benchmarks named prefix + "tiveox" and prefix + each peer, in rounds or
// not): the median over the rounds of each round's speed and ratio, and the
// longest call of all the rounds; then our call-time percentiles (medians of
// the rounds'); `unit` names what one call encodes.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter(std::string prefix, std::vector<std::string> peers, const char* unit)
        : prefix_(std::move(prefix)), peers_(std::move(peers)), unit_(unit) {}

    void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            std::string base = run.run_name.function_name;
            base = base.substr(0, base.find(kRoundSuffix));
            Counters& round = rounds_[base].emplace_back();
            for (const char* name : {"x_real_time", "longest_call_us", "p999_call_us", "p99_call_us", "p50_call_us"}) {
                const auto it = run.counters.find(name);
                round[name] = it != run.counters.end() ? it->second.value : 0.0;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const std::vector<Counters>& ours = rounds_[prefix_ + "tiveox"];
        if (ours.empty()) {
            return;  // filtered out of this run
        }
        std::printf("\n%-22s %12s %14s %18s  (medians of %zu round(s))\n", "encoder", "x real time", "ours vs it",
                    "longest call us", ours.size());
        std::vector<std::string> names = {"tiveox"};
        names.insert(names.end(), peers_.begin(), peers_.end());
        for (const std::string& name : names) {
            const std::vector<Counters>& theirs = rounds_[prefix_ + name];
            if (theirs.empty()) {
                continue;
            }
            std::vector<double> ratios;
            for (size_t k = 0; k < std::min(ours.size(), theirs.size()); ++k) {
                ratios.push_back(ours[k].at("x_real_time") / theirs[k].at("x_real_time"));
            }
            const double ratio = Median(ratios);
            std::printf("%-22s %12.1f %14.3f %18.1f\n", name.c_str(), Median(theirs, "x_real_time"), ratio,
                        Longest(theirs));
            if (name != "tiveox") {
                BenchSummaryRow("encoders", prefix_ + "tiveox", name.c_str(), BenchRatio::Speed, ratio);
            }
        }
        BenchSummaryRow("encoders", prefix_ + "tiveox longest " + unit_ + " call", "2 ms tick", BenchRatio::Time,
                        Longest(ours) / 2000.0);
        std::printf("tiveox %s call (us): median %.1f, p99 %.1f, p99.9 %.1f, longest %.1f (2 ms tick)\n", unit_,
                    Median(ours, "p50_call_us"), Median(ours, "p99_call_us"), Median(ours, "p999_call_us"),
                    Longest(ours));
    }

private:
    using Counters = std::map<std::string, double>;

    static double Median(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const size_t n = values.size();
        return n == 0 ? 0.0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }
    static double Median(const std::vector<Counters>& rounds, const char* name) {
        std::vector<double> values;
        for (const Counters& round : rounds) {
            values.push_back(round.at(name));
        }
        return Median(values);
    }
    static double Longest(const std::vector<Counters>& rounds) {
        double longest = 0.0;
        for (const Counters& round : rounds) {
            longest = std::max(longest, round.at("longest_call_us"));
        }
        return longest;
    }

    std::string prefix_;
    std::vector<std::string> peers_;
    const char* unit_;
    std::map<std::string, std::vector<Counters>> rounds_;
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
