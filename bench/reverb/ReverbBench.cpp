// One thread: the real-time factor (audio seconds per processing second) of
// the environment reverb rendering its four outputs from ten seconds of
// stereo material, beside libsox's reverb effect at its default settings on
// the same material, at 44.1 and 48 kHz (compare the rtf columns of a rate).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <sox.h>

#include "BenchReport.h"
#include "FxReverb.h"

namespace {

constexpr double kSeconds = 10.0;

// Two tones with a slow sweep on the 16-bit scale, planar.
struct Material {
    // The phase (300 + 40t)t has the slope 300 + 80t, so the left tone sweeps from 300 to 1100 Hz
    // over the ten seconds while the right one stays at 440 Hz.
    explicit Material(ULONG Rate) : frames(size_t(kSeconds * Rate)), left(frames), right(frames) {
        for (size_t n = 0; n < frames; ++n) {
            const double t = double(n) / Rate;
            left[n] = float(9000.0 * std::sin(2 * M_PI * (300.0 + 40.0 * t) * t));
            right[n] = float(9000.0 * std::sin(2 * M_PI * 440.0 * t));
        }
    }
    // Must stay declared before left and right, whose sizes are initialised from it.
    size_t frames;
    std::vector<float> left, right;
};

// The counter holds the audio seconds of the whole run, and kIsRate divides them by the time
// spent: 5 iterations of 10 s in 0.5 s give 100. Call it after the loop, when the iteration count
// is final.
void Report(benchmark::State& state, double seconds) {
    state.counters["rtf"] = benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

FX_REVERB_PARAMS Generic() {
    FX_REVERB_PARAMS p = {};
    p.Room = -1000;
    p.RoomHF = -100;
    p.DecayTime = 1.49f;
    p.DecayHFRatio = 0.83f;
    p.DecayHFLimit = 2.0f;
    p.Reflections = -2602;
    p.ReflectionsDelay = 0.007f;
    p.Reverb = 200;
    p.ReverbDelay = 0.011f;
    p.EnvironmentSize = 7.5f;
    p.EnvironmentDiffusion = 1.0f;
    p.AirAbsorptionHF = -5.0f;
    p.HFReference = 5000.0f;
    p.Flags = 0x3F;
    return p;
}

void Ours(benchmark::State& state, ULONG rate) {
    const Material m(rate);
    // Keeps the block at about 2.9 ms: 128 frames at 44100 Hz and 139 at 48000, rounded down.
    // Process takes no frame count, so the block given to Init must be the one used to step
    // through the material.
    const ULONG block = rate * 128 / 44100;
    std::vector<float> out[4];
    for (auto& o : out) {
        o.assign(block, 0.0f);
    }
    CFxReverb reverb;
    if (reverb.Init(rate, 1, block) != 0) {
        state.SkipWithError("Init failed");
        return;
    }
    const FX_REVERB_PARAMS params = Generic();
    ULONG bits = FX_REVERB_CHANGE_DEFAULT;
    reverb.SetParams(&params, &bits);
    // A last partial block is left out: at 44100 Hz, 3445 blocks cover 440960 of 441000 frames.
    // The report counts only the frames processed.
    const size_t blocks = m.frames / block;
    for (auto _ : state) {
        for (size_t b = 0; b < blocks; ++b) {
            reverb.Process(m.left.data() + b * block, m.right.data() + b * block, TRUE, out[0].data(), out[1].data(),
                           out[2].data(), out[3].data(), FALSE);
            benchmark::DoNotOptimize(out[0][0]);
        }
    }
    Report(state, double(blocks * block) / rate);
}

// libsox: our input -> reverb (defaults) -> our output, through its chain.
struct SoxRun {
    const std::vector<sox_sample_t>* samples;
    size_t at;
};
// The two callbacks reach the material through this global, so only one chain can run at a time.
// Sox rewinds it before each pass.
SoxRun g_Sox;

// On entry count is the room in samples, on return the samples written. The number is made even so
// that a stereo frame is never split: room for 8191 gives 8190. Running out of samples returns
// SOX_EOF, which ends the flow.
int SoxDrain(sox_effect_t*, sox_sample_t* out, size_t* count) {
    size_t n = std::min(*count, g_Sox.samples->size() - g_Sox.at);
    n -= n % 2;
    std::memcpy(out, g_Sox.samples->data() + g_Sox.at, n * sizeof(sox_sample_t));
    g_Sox.at += n;
    *count = n;
    return n == 0 ? SOX_EOF : SOX_SUCCESS;
}

// Leaving inCount as it is tells libsox that the whole input was consumed, and an outCount of 0
// that nothing is passed on.
int SoxFlow(sox_effect_t*, const sox_sample_t* in, sox_sample_t*, size_t* inCount, size_t* outCount) {
    benchmark::DoNotOptimize(in[0]);
    *outCount = 0;
    return SOX_SUCCESS;
}

void Sox(benchmark::State& state, ULONG rate) {
    const Material m(rate);
    std::vector<sox_sample_t> samples(2 * m.frames);
    for (size_t n = 0; n < m.frames; ++n) {
        // libsox samples use the full 32-bit range, so the 16-bit scale moves up by 16 bits: 9000
        // becomes 589824000.
        samples[2 * n] = sox_sample_t(m.left[n]) << 16;
        samples[2 * n + 1] = sox_sample_t(m.right[n]) << 16;
    }
    // SOX_EFF_MCHAN makes one flow carry both channels interleaved, which is the layout SoxDrain
    // supplies.
    static sox_effect_handler_t input = {"input", NULL, SOX_EFF_MCHAN, NULL, NULL, NULL, SoxDrain, NULL, NULL, 0};
    static sox_effect_handler_t output = {"output", NULL, SOX_EFF_MCHAN, NULL, NULL, SoxFlow, NULL, NULL, NULL, 0};
    for (auto _ : state) {
        g_Sox = {&samples, 0};
        sox_signalinfo_t signal = {double(rate), 2, 16, SOX_IGNORE_LENGTH, NULL};
        const sox_signalinfo_t out = signal;
        sox_encodinginfo_t encoding = {SOX_ENCODING_SIGN2, 16,       0, sox_option_default, sox_option_default,
                                       sox_option_default, sox_false};
        // The chain is rebuilt in each iteration because a drained one is finished, so its set-up
        // is part of the measured time.
        sox_effects_chain_t* chain = sox_create_effects_chain(&encoding, &encoding);
        sox_signalinfo_t at = signal;
        sox_effect_t* e = sox_create_effect(&input);
        sox_add_effect(chain, e, &at, &out);
        // sox_add_effect copies the effect into the chain, so the handle itself is freed here. The
        // signal description in at is passed along from one effect to the next.
        free(e);
        e = sox_create_effect(sox_find_effect("reverb"));
        sox_effect_options(e, 0, NULL);
        sox_add_effect(chain, e, &at, &out);
        free(e);
        e = sox_create_effect(&output);
        sox_add_effect(chain, e, &at, &out);
        free(e);
        sox_flow_effects(chain, NULL, NULL);
        sox_delete_effects_chain(chain);
    }
    Report(state, double(m.frames) / rate);
}

}  // namespace

int main(int argc, char** argv) {
    // libsox has to be initialised before the first chain is built, and sox_quit may come only
    // after RunWithTable has run the benchmarks.
    sox_init();
    benchmark::RegisterBenchmark("Reverb/44100/ours", Ours, 44100)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Reverb/44100/libsox", Sox, 44100)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Reverb/48000/ours", Ours, 48000)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Reverb/48000/libsox", Sox, 48000)->Unit(benchmark::kMillisecond);
    RunWithTable(argc, argv, [](const BenchCpuTimes& times) {
        SummarisePairs("reverb", times,
                       {{"44.1 kHz", "Reverb/44100/ours", "Reverb/44100/libsox", "libsox reverb"},
                        {"48 kHz", "Reverb/48000/ours", "Reverb/48000/libsox", "libsox reverb"}});
    });
    sox_quit();
    return 0;
}
