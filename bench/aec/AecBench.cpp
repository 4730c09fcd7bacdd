// The echo canceller beside speexdsp's on one fixed-seed scenario at 48 kHz:
// speech-like far-end noise through a room (5 ms, 40 ms tail, -6 dB) on the
// microphone, with near-end talk bursts over a noise floor. Prints the speed
// ratio, both cancellers' echo return loss enhancement on far-end-only audio
// after 2 s, the convergence time and the near-end level kept in double talk
// (ours also with each residual gain of its option word off), and saves the
// scenario as a stereo WAV (left far end, right microphone).
#include <sndfile.h>
#include <speex/speex_echo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "AecEngine.h"
#include "BenchSummary.h"
#include "AecScenario.h"

using namespace aec_scenario;

namespace {

// The echo-cancellation node's option word: a posteriori error, the
// incoherence and residual-correlation gains, the level limiter at 1024.
constexpr ULONG kDefaultOptions = 0x0400000F;

// 3:1 decimation for speexdsp, done outside the timing.
std::vector<SHORT> Decimate(const std::vector<float>& in) {
    const int taps = 63;
    std::vector<float> h(taps);
    for (int k = 0; k < taps; ++k) {
        const float t = float(k - taps / 2);
        const float sinc = t == 0 ? 1.0f / 3 : std::sin(float(M_PI) * t / 3) / (float(M_PI) * t);
        h[k] = sinc * (0.54f - 0.46f * std::cos(2 * float(M_PI) * k / (taps - 1)));
    }
    std::vector<SHORT> out(in.size() / 3);
    for (size_t o = 0; o < out.size(); ++o) {
        float sum = 0;
        for (int k = 0; k < taps; ++k) {
            const long i = long(3 * o) - k + taps / 2;
            if (i >= 0 && i < long(in.size()))
                sum += h[k] * in[i];
        }
        out[o] = Clip(sum);
    }
    return out;
}

// The default configuration, 10 ms blocks at 48 kHz, with the given option
// word; returns the processing time in seconds.
double RunOurs(const std::vector<SHORT>& stereo, ULONG options, std::vector<SHORT>* out) {
    auto* engine = static_cast<CAecEngine*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CAecEngine), 'CEAW'));
    RtlZeroMemory(engine, sizeof(CAecEngine));
    for (ULONG i = 0; i < 4; ++i)
        CAecEngine::ResetResampler(engine->ResamplerState(i));
    CAecEngine::Init(engine, kRate);
    CAecEngine::Configure(engine, kRate, 0.0f, 5.0f, 32.0f, 2.5f, 64.0f, options, 1024);
    *out = stereo;
    const int block = 480;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; i += block) {
        CAecEngine::Process(engine, out->data() + 2 * i, out->data() + 2 * i, block, 4, 0, 0);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    CAecEngine::Free(engine);
    ExFreePoolWithTag(engine, 'CEAW');
    return seconds;
}

// Echo return loss enhancement of our output (left) on the far-end-only audio.
double OursErle(const std::vector<SHORT>& stereo, const std::vector<SHORT>& ours) {
    double micE = 0, oursE = 0;
    for (const auto& seg : kFarEndOnly) {
        micE += Energy(stereo, seg[0], seg[1], 2, 1);
        oursE += Energy(ours, seg[0], seg[1], 2, 0);
    }
    return Db(micE / oursE);
}

// Our output in double talk against the near-end talk alone.
double OursNearKept(const std::vector<SHORT>& nearOnly, const std::vector<SHORT>& ours) {
    return Db(Energy(ours, kTalkStart, kTalkEnd, 2, 0) / Energy(nearOnly, kTalkStart, kTalkEnd));
}

}  // namespace

int main(int argc, char** argv) {
    const char* wavPath = "aec_scenario.wav";
    int repetitions = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repetitions") == 0 && i + 1 < argc)
            repetitions = std::max(1, std::atoi(argv[++i]));
        else
            wavPath = argv[i];
    }
    const Scenario s = Make();
    std::vector<SHORT> stereo(2 * kFrames);
    for (int i = 0; i < kFrames; ++i) {
        stereo[2 * i] = Clip(s.far[i]);
        stereo[2 * i + 1] = Clip(s.mic[i]);
    }
    SF_INFO info = {};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    if (SNDFILE* file = sf_open(wavPath, SFM_WRITE, &info)) {
        sf_write_short(file, stereo.data(), sf_count_t(stereo.size()));
        sf_close(file);
    }

    // Each canceller runs the whole scenario once a repetition, the two taking
    // turns, so that load from elsewhere on the machine falls on both: each
    // repetition gives a ratio, the table their median.
    const std::vector<SHORT> far16 = Decimate(s.far);
    const std::vector<SHORT> mic16 = Decimate(s.mic);
    std::vector<SHORT> ours;
    std::vector<SHORT> speexOut(mic16.size());
    std::vector<double> oursSeconds, speexSeconds;
    for (int run = 0; run < repetitions; ++run) {
        oursSeconds.push_back(RunOurs(stereo, kDefaultOptions, &ours));

        // speexdsp: 16 kHz, frame 160, 672 taps.
        SpeexEchoState* speex = speex_echo_state_init(160, 672);
        int rate16 = 16000;
        speex_echo_ctl(speex, SPEEX_ECHO_SET_SAMPLING_RATE, &rate16);
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i + 160 <= mic16.size(); i += 160) {
            speex_echo_cancellation(speex, mic16.data() + i, far16.data() + i, speexOut.data() + i);
        }
        speexSeconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        speex_echo_state_destroy(speex);
    }

    double mic16E = 0, speexE = 0;
    for (const auto& seg : kFarEndOnly) {
        mic16E += Energy(mic16, seg[0] / 3, seg[1] / 3);
        speexE += Energy(speexOut, seg[0] / 3, seg[1] / 3);
    }
    // Convergence: the first 100 ms window after which every far-end window
    // keeps 20 dB.
    double converged = -1.0;
    const long window = kRate / 10;
    for (long w = 0; w + window <= kTalkStart; w += window) {
        bool holds = true;
        for (long v = w; v + window <= kTalkStart; v += window) {
            const double m = Energy(stereo, v, v + window, 2, 1);
            const double o = Energy(ours, v, v + window, 2, 0);
            if (m > 1e3 * window && Db(m / (o + 1.0)) < 20.0) {
                holds = false;
                break;
            }
        }
        if (holds) {
            converged = double(w) / kRate;
            break;
        }
    }
    // Near end kept in double talk: output against the near-end talk alone.
    std::vector<SHORT> nearOnly(kFrames);
    for (int i = 0; i < kFrames; ++i)
        nearOnly[i] = Clip(s.near[i]);
    const double nearE = Energy(nearOnly, kTalkStart, kTalkEnd);
    const double speexTalkE = Energy(speexOut, kTalkStart / 3, kTalkEnd / 3) * 3.0;

    const double audioSeconds = double(kSeconds);
    const double oursTime = BenchMedian(oursSeconds);
    const double speexTime = BenchMedian(speexSeconds);
    const std::vector<double> ratios = BenchRatios(speexSeconds, oursSeconds);
    const double erle[2] = {OursErle(stereo, ours), Db(mic16E / speexE)};
    const double kept[2] = {OursNearKept(nearOnly, ours), Db(speexTalkE / nearE)};
    std::printf("%-34s %12s %12s  (medians of %d repetition(s))\n", "echo canceller (12 s scenario)", "ours",
                "speexdsp", repetitions);
    std::printf("%-34s %12.3f %12.3f\n", "processing time (ms)", oursTime * 1e3, speexTime * 1e3);
    std::printf("%-34s %12.1f %12.1f\n", "real-time factor", audioSeconds / oursTime, audioSeconds / speexTime);
    std::printf("%-34s %12.2f %12s\n", "speed ratio (speexdsp time / ours)", BenchMedian(ratios), "1.00");
    std::printf("%-34s %12.1f %12.1f\n", "ERLE far end only, after 2 s (dB)", erle[0], erle[1]);
    std::printf("%-34s %12.1f %12s\n", "convergence to 20 dB (s)", converged, "-");
    std::printf("%-34s %12.1f %12.1f\n", "near end kept in double talk (dB)", kept[0], kept[1]);
    BenchSummaryRow("aec", "echo canceller", "speexdsp", BenchRatio::Speed, ratios);
    BenchSummaryLevel("aec", "ERLE, far end only", "speexdsp", erle[0], erle[1]);
    BenchSummaryLevel("aec", "near end kept in double talk", "speexdsp", kept[0], kept[1]);
    // Where the near end goes in double talk: the residual gains of the
    // option word, each switched off alone.
    const std::pair<ULONG, const char*> gains[] = {
        {0x4, "residual correlation"}, {0x2, "incoherence"}, {0x8, "level limiter"}, {0xE, "all three"}};
    std::printf("\n%-34s %12s %12s\n", "ours with a residual gain off", "near end dB", "ERLE dB");
    for (const auto& [bit, name] : gains) {
        std::vector<SHORT> without;
        RunOurs(stereo, kDefaultOptions & ~bit, &without);
        std::printf("%-34s %12.1f %12.1f\n", name, OursNearKept(nearOnly, without), OursErle(stereo, without));
    }
    std::printf("scenario saved as %s\n", wavPath);
    return 0;
}
