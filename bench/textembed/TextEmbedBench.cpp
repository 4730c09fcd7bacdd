// The text embedder's ProcessFrame (stereo, sections of 300 samples, strength
// 0.05, a 10-character key) on fixed-seed 48 kHz music-like material, one
// thread, as the capture worker runs it inline. Peer in the same run: the
// worker's own frame hand-off (one copy of the frame), the least the worker
// does per frame. Counter xRealTime: seconds of audio per second of CPU.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchReport.h"
#include "stream/textembedder.h"

namespace {

constexpr int kRate = 48000;
constexpr int kN = 300;
constexpr int kFrame = 3 * kN;  // samples per channel
constexpr int kSeconds = 20;

// A few seconds of chords with note envelopes, a beat and a little noise.
std::vector<int16_t> Music() {
    std::mt19937 random(20261213);
    std::normal_distribution<double> noise(0.0, 300.0);
    const double notes[] = {220.0, 277.18, 329.63, 440.0, 164.81, 246.94};
    std::vector<int16_t> out(static_cast<size_t>(2 * kRate * kSeconds));
    for (int i = 0; i < kRate * kSeconds; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const int bar = static_cast<int>(t * 2) % 6;
        const double envelope = std::exp(-3.0 * std::fmod(t, 0.5));
        double left = 0;
        double right = 0;
        for (int k = 0; k < 3; ++k) {
            const double f = notes[(bar + k) % 6];
            left += std::sin(2 * M_PI * f * t) * (k == 0 ? 1.0 : 0.6);
            right += std::sin(2 * M_PI * f * t + 0.3 * k) * (k == 1 ? 1.0 : 0.6);
        }
        const double beat = std::fmod(t, 0.25) < 0.02 ? std::sin(2 * M_PI * 60 * t) * 1.5 : 0.0;
        left = 6000 * envelope * left + 5000 * beat + noise(random);
        right = 6000 * envelope * right + 5000 * beat + noise(random);
        out[static_cast<size_t>(2 * i)] = static_cast<int16_t>(std::clamp(left, -32768.0, 32767.0));
        out[static_cast<size_t>(2 * i + 1)] = static_cast<int16_t>(std::clamp(right, -32768.0, 32767.0));
    }
    return out;
}

const std::vector<int16_t>& Material() {
    static const std::vector<int16_t> music = Music();
    return music;
}

void Report(benchmark::State& state, int64_t frames) {
    const double audioSeconds = static_cast<double>(frames) * kFrame / kRate;
    state.counters["xRealTime"] =
        benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);  // audio seconds per CPU second
}

void BM_EmbedFrame(benchmark::State& state) {
    const std::vector<int16_t>& music = Material();
    const size_t frames = music.size() / (2 * kFrame);
    CAudioTextEmbedder embedder;
    if (embedder.Init("0123456789", 2, 16, kN, 0.05) != 1) {
        state.SkipWithError("Init failed");
        return;
    }
    std::vector<int16_t> out(2 * kFrame);
    size_t frame = 0;
    for (auto _ : state) {
        embedder.ProcessFrame(music.data() + frame * 2 * kFrame, out.data(), kFrame);
        benchmark::DoNotOptimize(out.data());
        frame = (frame + 1) % frames;
    }
    Report(state, state.iterations());
}
BENCHMARK(BM_EmbedFrame);

void BM_CopyFramePeer(benchmark::State& state) {
    const std::vector<int16_t>& music = Material();
    const size_t frames = music.size() / (2 * kFrame);
    std::vector<int16_t> out(2 * kFrame);
    size_t frame = 0;
    for (auto _ : state) {
        std::memcpy(out.data(), music.data() + frame * 2 * kFrame, sizeof(int16_t) * 2 * kFrame);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        frame = (frame + 1) % frames;
    }
    Report(state, state.iterations());
}
BENCHMARK(BM_CopyFramePeer);

}  // namespace

int main(int argc, char** argv) {
    return RunWithTable(argc, argv, [](const BenchCpuTimes& times) {
        // No peer embeds text as the card does: the row is the embedder's
        // cost over copying the frame.
        BenchSummaryRow("text embed", "embed a frame", "frame copy", BenchRatio::Floor,
                        TimeRatios(times, "BM_EmbedFrame", "BM_CopyFramePeer"));
    });
}
