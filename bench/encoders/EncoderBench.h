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

// After the runs, a table of every encoder's speed and ours against it
// (benchmarks named prefix + "tiveox" and prefix + each peer), then our
// call-time percentiles; `unit` names what one call encodes.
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
            for (const char* name : {"x_real_time", "longest_call_us", "p999_call_us", "p99_call_us", "p50_call_us"}) {
                const auto it = run.counters.find(name);
                if (it != run.counters.end()) {
                    values_[run.run_name.function_name + ":" + name] = it->second.value;
                }
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const std::string ours = prefix_ + "tiveox";
        if (values_[ours + ":x_real_time"] == 0) {
            return;  // filtered out of this run
        }
        std::printf("\n%-22s %12s %14s %18s\n", "encoder", "x real time", "ours vs it", "longest call us");
        std::vector<std::string> names = {"tiveox"};
        names.insert(names.end(), peers_.begin(), peers_.end());
        for (const std::string& name : names) {
            const std::string key = prefix_ + name;
            const double speed = values_[key + ":x_real_time"];
            if (speed == 0) {
                continue;
            }
            std::printf("%-22s %12.1f %14.3f %18.1f\n", name.c_str(), speed, values_[ours + ":x_real_time"] / speed,
                        values_[key + ":longest_call_us"]);
            if (name != "tiveox") {
                BenchSummaryRow("encoders", prefix_ + "tiveox", name.c_str(), BenchRatio::Speed,
                                values_[ours + ":x_real_time"] / speed);
            }
        }
        BenchSummaryRow("encoders", prefix_ + "tiveox longest " + unit_ + " call", "2 ms tick", BenchRatio::Time,
                        values_[ours + ":longest_call_us"] / 2000.0);
        std::printf("tiveox %s call (us): median %.1f, p99 %.1f, p99.9 %.1f, longest %.1f (2 ms tick)\n", unit_,
                    values_[ours + ":p50_call_us"], values_[ours + ":p99_call_us"], values_[ours + ":p999_call_us"],
                    values_[ours + ":longest_call_us"]);
    }

private:
    std::string prefix_;
    std::vector<std::string> peers_;
    const char* unit_;
    std::map<std::string, double> values_;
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
