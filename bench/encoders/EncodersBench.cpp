// Encode speed of CAc3Encoder on fixed-seed 5.1 material, as a multiple of
// real time, against a transform floor in the same run: the input copy and
// the one 128-point double FFT per channel and block that any encoder of
// this frame layout pays. Also reports the longest single block call (the
// encoder runs one block per 2 ms tick) and the decoded per-channel SNR.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Ac3Checker.h"
#include "Ac3Encoder.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 48000;
constexpr int kFrames = 40;  // 1.28 s of material, looped
constexpr int kSamples = kFrames * 1536;

// Six channels in encoder order (L, C, R, Ls, Rs, LFE): harmonic tones,
// noise bursts and clicks below 16 kHz; the LFE below 100 Hz.
std::vector<std::vector<double>> Material() {
    std::vector<std::vector<double>> m(6, std::vector<double>(kSamples, 0.0));
    std::mt19937 rng(2026);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const double fundamentals[5] = {110.0, 220.0, 164.8, 329.6, 246.9};
    for (int ch = 0; ch < 5; ++ch) {
        for (int n = 0; n < kSamples; ++n) {
            double v = 0.0;
            for (int h = 1; fundamentals[ch] * h < 16000.0; ++h) {
                v += 0.25 / h * std::sin(2 * kPi * fundamentals[ch] * h * n / kRate + h);
            }
            m[ch][n] = v;
        }
        // Noise bursts of 50 ms every 300 ms, smoothed to stay under 16 kHz.
        double previous = 0.0;
        for (int n = 0; n < kSamples; ++n) {
            const double x = (n + ch * 2400) % 14400 < 2400 ? 0.15 * gauss(rng) : 0.0;
            m[ch][n] += 0.5 * (x + previous);
            previous = x;
        }
        // A click every 250 ms.
        for (int n = ch * 1000; n + 32 < kSamples; n += 12000) {
            for (int k = 0; k < 32; ++k) {
                m[ch][n + k] += 0.5 * std::exp(-k / 6.0);
            }
        }
        for (double& s : m[ch]) {
            s = std::clamp(s, -1.0, 0.99);
        }
    }
    for (int n = 0; n < kSamples; ++n) {
        m[5][n] = 0.4 * std::sin(2 * kPi * 45.0 * n / kRate) + 0.3 * std::sin(2 * kPi * 80.0 * n / kRate);
    }
    return m;
}

const std::vector<std::vector<double>>& TheMaterial() {
    static const auto m = Material();
    return m;
}

struct Run {
    CAc3Encoder* encoder = nullptr;
    std::vector<uint16_t> frame = std::vector<uint16_t>(AC3_FRAME_WORDS);
    int block = 0;

    Run() { CAc3Encoder::Create(&encoder); }
    ~Run() { encoder->Free(); }

    // Encodes the next block of the looped material.
    AC3_ENCODE_RESULT Next() {
        const auto& m = TheMaterial();
        const int start = (block % (kSamples / 256)) * 256;
        double* in = encoder->InputBuffer();
        for (int n = 0; n < 256; ++n) {
            for (int ch = 0; ch < 6; ++ch) {
                in[6 * n + ch] = m[ch][start + n];
            }
        }
        AC3_ENCODE_PARAMS params = {};
        params.Version = AC3_ENCODE_PARAMS_VERSION;
        for (int ch = 0; ch < 6; ++ch) {
            params.Channels[ch] = {in + ch, 6};
        }
        params.ModeWord = AC3_MODE_3_2_LFE_48K;
        params.BsiWord = AC3_BSI_DIALNORM31_BW9;
        params.pOutput = frame.data();
        params.BlockIndex = ULONG(block % 6);
        ++block;
        return encoder->EncodeAudioBlock(&params);
    }
};

void SetRealTime(benchmark::State& state, double blocks) {
    state.counters["x_real_time"] = benchmark::Counter(blocks * 256.0 / kRate, benchmark::Counter::kIsRate);
}

void Ac3Encode(benchmark::State& state) {
    Run run;
    std::vector<double> calls;
    calls.reserve(1 << 20);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(run.Next());
        calls.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    SetRealTime(state, double(state.iterations()));
    // On a shared machine the longest calls mostly measure preemption, so the
    // percentiles come with them.
    std::sort(calls.begin(), calls.end());
    state.counters["longest_block_us"] = calls.empty() ? 0.0 : calls.back();
    state.counters["p999_block_us"] = calls.empty() ? 0.0 : calls[calls.size() * 999 / 1000];
    state.counters["p99_block_us"] = calls.empty() ? 0.0 : calls[calls.size() * 99 / 100];
    state.counters["p50_block_us"] = calls.empty() ? 0.0 : calls[calls.size() / 2];
}

void TransformFloor(benchmark::State& state) {
    FftSpecC64f* spec = nullptr;
    FftCreateComplex64f(&spec, 7, KIT_FFT_NODIV_BY_ANY, KIT_ALG_HINT_ACCURATE);
    const auto& m = TheMaterial();
    std::vector<double> in(6 * 256);
    std::vector<Complex64f> work(128), out(128);
    int block = 0;
    for (auto _ : state) {
        const int start = (block++ % (kSamples / 256)) * 256;
        for (int n = 0; n < 256; ++n) {
            for (int ch = 0; ch < 6; ++ch) {
                in[6 * n + ch] = m[ch][start + n];
            }
        }
        for (int ch = 0; ch < 6; ++ch) {
            for (int k = 0; k < 128; ++k) {
                work[k] = {in[6 * (2 * k) + ch], in[6 * (2 * k + 1) + ch]};
            }
            FftFwdComplex64f(work.data(), out.data(), spec, nullptr);
            benchmark::DoNotOptimize(out.data());
        }
    }
    SetRealTime(state, double(state.iterations()));
    FftFreeComplex64f(spec);
}

BENCHMARK(Ac3Encode)->Name("Encode/ac3/tiveox");
BENCHMARK(TransformFloor)->Name("Encode/ac3/transform-floor");

// Per-channel SNR of the material encoded and decoded by the test checker,
// aligned by the encoder's 256-sample delay and its input gain.
void PrintSnr() {
    Run run;
    ac3check::Decoder decoder;
    std::vector<double> decoded[6];
    for (int b = 0; b < kSamples / 256; ++b) {
        run.Next();
        if (b % 6 == 5) {
            const ac3check::Frame f = ac3check::CheckFrame(run.frame.data(), &decoder);
            if (!f.error.empty()) {
                std::printf("frame check failed: %s\n", f.error.c_str());
            }
            for (int ch = 0; ch < 6; ++ch) {
                decoded[ch].insert(decoded[ch].end(), f.pcm[ch].begin(), f.pcm[ch].end());
            }
        }
    }
    const auto& m = TheMaterial();
    const char* names[6] = {"L", "C", "R", "Ls", "Rs", "LFE"};
    std::printf("\n%-8s %10s %14s\n", "channel", "SNR dB", "stddev (16b)");
    for (int ch = 0; ch < 6; ++ch) {
        double signal = 0.0;
        double noise = 0.0;
        const size_t n0 = 1536;
        for (size_t n = n0; n < decoded[ch].size(); ++n) {
            const double ref = 0.49975 * m[ch][n - 256];
            signal += ref * ref;
            noise += (decoded[ch][n] - ref) * (decoded[ch][n] - ref);
        }
        const double count = double(decoded[ch].size() - n0);
        if (ch == 5) {
            // The LFE's low-pass moves its phase: compare levels only.
            double level = 0.0;
            for (size_t n = n0; n < decoded[ch].size(); ++n) {
                level += decoded[ch][n] * decoded[ch][n];
            }
            std::printf("%-8s %10s %14s  level %+.2f dB against the input\n", names[ch], "-", "-",
                        10 * std::log10(level / signal));
            continue;
        }
        std::printf("%-8s %10.2f %14.1f\n", names[ch], 10 * std::log10(signal / noise),
                    std::sqrt(noise / count) * 32768.0);
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            for (const char* name :
                 {"x_real_time", "longest_block_us", "p999_block_us", "p99_block_us", "p50_block_us"}) {
                const auto it = run.counters.find(name);
                if (it != run.counters.end()) {
                    values_[run.benchmark_name() + ":" + name] = it->second.value;
                }
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const double ours = values_["Encode/ac3/tiveox:x_real_time"];
        const double floor = values_["Encode/ac3/transform-floor:x_real_time"];
        if (ours == 0 || floor == 0) {
            return;  // filtered out of this run
        }
        std::printf("\n%-8s %12s %18s %9s\n", "encoder", "x real time", "floor x real time", "vs floor");
        std::printf("%-8s %12.1f %18.1f %9.3f\n", "ac3", ours, floor, ours / floor);
        std::printf("block call (us): median %.1f, p99 %.1f, p99.9 %.1f, longest %.1f (2 ms tick)\n",
                    values_["Encode/ac3/tiveox:p50_block_us"], values_["Encode/ac3/tiveox:p99_block_us"],
                    values_["Encode/ac3/tiveox:p999_block_us"], values_["Encode/ac3/tiveox:longest_block_us"]);
    }

private:
    std::map<std::string, double> values_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TheMaterial();  // made before any timing
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintSnr();
    return 0;
}
