// The echo canceller beside speexdsp's on one fixed-seed scenario at 48 kHz:
// speech-like far-end noise through a room (5 ms, 40 ms tail, -6 dB) on the
// microphone, with near-end talk bursts over a noise floor. Prints the speed
// ratio, both cancellers' echo return loss enhancement on far-end-only audio
// after 2 s, the convergence time and the near-end level kept in double talk,
// and saves the scenario as a stereo WAV (left far end, right microphone).
#include <sndfile.h>
#include <speex/speex_echo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "AecEngine.h"
#include "BenchSummary.h"
#include "AecScenario.h"

using namespace aec_scenario;

namespace {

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

}  // namespace

int main(int argc, char** argv) {
    const Scenario s = Make();
    const char* wavPath = argc > 1 ? argv[1] : "aec_scenario.wav";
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

    // Each canceller runs the whole scenario five times, alternating with the
    // other; the fastest run of each counts, so that load from elsewhere on
    // the machine does not decide the ratio.
    const std::vector<SHORT> far16 = Decimate(s.far);
    const std::vector<SHORT> mic16 = Decimate(s.mic);
    std::vector<SHORT> ours;
    std::vector<SHORT> speexOut(mic16.size());
    double oursSeconds = 1e9, speexSeconds = 1e9;
    for (int run = 0; run < 5; ++run) {
        // Ours: the default configuration, 10 ms blocks at 48 kHz.
        auto* engine = static_cast<CAecEngine*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CAecEngine), 'CEAW'));
        RtlZeroMemory(engine, sizeof(CAecEngine));
        for (ULONG i = 0; i < 4; ++i)
            CAecEngine::ResetResampler(engine->ResamplerState(i));
        CAecEngine::Init(engine, kRate);
        CAecEngine::Configure(engine, kRate, 0.0f, 5.0f, 32.0f, 2.5f, 64.0f, 0x0400000F, 1024);
        ours = stereo;
        const int block = 480;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; i += block) {
            CAecEngine::Process(engine, ours.data() + 2 * i, ours.data() + 2 * i, block, 4, 0, 0);
        }
        oursSeconds =
            std::min(oursSeconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        CAecEngine::Free(engine);
        ExFreePoolWithTag(engine, 'CEAW');

        // speexdsp: 16 kHz, frame 160, 672 taps.
        SpeexEchoState* speex = speex_echo_state_init(160, 672);
        int rate16 = 16000;
        speex_echo_ctl(speex, SPEEX_ECHO_SET_SAMPLING_RATE, &rate16);
        start = std::chrono::steady_clock::now();
        for (size_t i = 0; i + 160 <= mic16.size(); i += 160) {
            speex_echo_cancellation(speex, mic16.data() + i, far16.data() + i, speexOut.data() + i);
        }
        speexSeconds =
            std::min(speexSeconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        speex_echo_state_destroy(speex);
    }

    double micE = 0, oursE = 0, mic16E = 0, speexE = 0;
    for (const auto& seg : kFarEndOnly) {
        micE += Energy(stereo, seg[0], seg[1], 2, 1);
        oursE += Energy(ours, seg[0], seg[1], 2, 0);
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
    const double oursTalkE = Energy(ours, kTalkStart, kTalkEnd, 2, 0);
    const double speexTalkE = Energy(speexOut, kTalkStart / 3, kTalkEnd / 3) * 3.0;

    const double audioSeconds = double(kSeconds);
    std::printf("%-34s %12s %12s\n", "echo canceller (12 s scenario)", "ours", "speexdsp");
    std::printf("%-34s %12.3f %12.3f\n", "processing time (ms)", oursSeconds * 1e3, speexSeconds * 1e3);
    std::printf("%-34s %12.1f %12.1f\n", "real-time factor", audioSeconds / oursSeconds, audioSeconds / speexSeconds);
    std::printf("%-34s %12.2f %12s\n", "speed ratio (speexdsp time / ours)", speexSeconds / oursSeconds, "1.00");
    BenchSummaryRow("aec", "echo canceller", "speexdsp", BenchRatio::Speed, speexSeconds / oursSeconds);
    std::printf("%-34s %12.1f %12.1f\n", "ERLE far end only, after 2 s (dB)", Db(micE / oursE), Db(mic16E / speexE));
    std::printf("%-34s %12.1f %12s\n", "convergence to 20 dB (s)", converged, "-");
    std::printf("%-34s %12.1f %12.1f\n", "near end kept in double talk (dB)", Db(oursTalkE / nearE),
                Db(speexTalkE / nearE));
    std::printf("scenario saved as %s\n", wavPath);
    return 0;
}
