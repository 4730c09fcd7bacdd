// One thread, 48 kHz, seeded material: the real-time factor (audio seconds
// per processing second) of each per-block effect alone in the configuration
// the engine runs it in (the spectral effects in 128-frame calls), and the
// pitch shifter beside libsox's pitch effect shifting the same stereo
// material (the summary gives their ratio).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sox.h>

#include "BassManager.h"
#include "BenchReport.h"
#include "FftVirtualizer.h"
#include "FilterBlocks.h"
#include "FxParams.h"
#include "PitchShifter.h"
#include "SmartVolume.h"
#include "SpectralEffects.h"
#include "SpeakerShifter.h"

namespace {

constexpr double kRate = 48000.0;
// Frames per call, and also the frames that the block cases pass to Report for one iteration.
constexpr ULONG kBlock = 128;

// Eight channels of seeded noise; each call processes a fresh copy.
struct Material {
    // The source is written once and then only read; effects work on the copy in work. The
    // pointers refer to the storage of work, which is never resized after construction. Copying a
    // Material would leave the copy pointing at the original's buffers.
    std::vector<std::vector<float>> source = std::vector<std::vector<float>>(FX_CHANNELS);
    std::vector<std::vector<float>> work = std::vector<std::vector<float>>(FX_CHANNELS);
    FLOAT* pointers[FX_CHANNELS];
    explicit Material(ULONG frames) {
        // The seed runs on from channel to channel, so the channels carry different noise. Samples
        // reach about +-13107 on the 16-bit scale.
        ULONG seed = 12345;
        for (ULONG c = 0; c < FX_CHANNELS; ++c) {
            source[c].resize(frames);
            work[c].resize(frames);
            for (float& v : source[c]) {
                seed = seed * 1664525u + 1013904223u;
                v = float(LONG(seed >> 16) - 32768) * 0.4f;
            }
            pointers[c] = work[c].data();
        }
    }
    // Effects overwrite their input. Without a fresh copy each iteration would process the last
    // one's output, and gains or filters would pile up until the signal no longer resembled the
    // material. The copy is inside the timed loop, so its small cost counts for each effect alike.
    void Refill() {
        for (ULONG c = 0; c < FX_CHANNELS; ++c)
            std::memcpy(work[c].data(), source[c].data(), work[c].size() * sizeof(float));
    }
};

// Audio seconds per second of processing.
void Report(benchmark::State& state, double framesPerIteration) {
    const double seconds = framesPerIteration * double(state.iterations()) / kRate;
    state.counters["rtf"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}

// Slots and the compensation switch vary between the cases. The delays are set in each of them,
// with three different values so that the channel groups do not share one length.
void Bass(benchmark::State& state, ULONG slots, ULONG compensate) {
    CFxParams params(NULL);
    params.BassManagement = 1;
    params.SpeakerCompensation = compensate;
    params.CenterDelay = 3;
    params.LsRsDelay = 5;
    params.LbRbDelay = 7;
    CFxBassManager manager(&params, slots, 1, 100.0f, 48000, 0, 1);
    manager.Setup();
    Material m(kBlock);
    for (auto _ : state) {
        m.Refill();
        manager.Process(m.pointers, kBlock);
        // Keeps the compiler from discarding the work as unused; sample 0 of channel 5 stands for
        // the whole block.
        benchmark::DoNotOptimize(m.work[5][0]);
    }
    Report(state, kBlock);
}

void Shifter(benchmark::State& state, ULONG channels, ULONG configuration) {
    CFxSpeakerShifter shifter;
    shifter.Init(channels, configuration);
    shifter.AllocBuffers();
    // All eight angles are set even for six channels: -100 for the first, rising by 30 to 110 for
    // the last.
    for (ULONG i = 0; i < 8; ++i)
        shifter.SetSpeakerAngle(i, -100.0f + 30.0f * float(i), 0.9f);
    Material m(kBlock);
    for (auto _ : state) {
        m.Refill();
        shifter.Process(m.pointers, kBlock);
        benchmark::DoNotOptimize(m.work[0][0]);
    }
    Report(state, kBlock);
}

// One shifter lives through all iterations, so this measures steady running, unlike PitchOurs16,
// which also pays for construction.
void PitchFloat(benchmark::State& state, ULONG channels) {
    CFxPitchShifter shifter(NULL);
    shifter.Init(channels, 140, 1);
    shifter.SetKeyShift(3);
    Material m(kBlock);
    for (auto _ : state) {
        m.Refill();
        shifter.ProcessInPlace(m.pointers, kBlock);
        benchmark::DoNotOptimize(m.work[0][0]);
    }
    Report(state, kBlock);
}

// Ten seconds of a stereo 16-bit tone pair, the material of both pitch runs.
std::vector<SHORT> Stereo16() {
    // Interleaved samples, two per frame: 960000 values for 480000 frames, with 300 Hz on the left
    // and 440 Hz on the right.
    std::vector<SHORT> samples(size_t(2 * 10 * kRate));
    for (size_t n = 0; n < samples.size() / 2; ++n) {
        samples[2 * n] = SHORT(9000.0 * std::sin(2 * M_PI * 300.0 * double(n) / kRate));
        samples[2 * n + 1] = SHORT(9000.0 * std::sin(2 * M_PI * 440.0 * double(n) / kRate));
    }
    return samples;
}

void PitchOurs16(benchmark::State& state) {
    const std::vector<SHORT> material = Stereo16();
    const size_t frames = material.size() / 2;
    std::vector<SHORT> left(256), right(256);
    SHORT* pointers[2] = {left.data(), right.data()};
    for (auto _ : state) {
        // Built anew for each pass over the ten seconds because PitchSox also builds its chain per
        // iteration, so both sides carry their set-up.
        CFxPitchShifter shifter(NULL);
        shifter.Init(2, 256, 0);
        // Three semitones, the same shift as the 300 cents given to libsox.
        shifter.SetKeyShift(3);
        for (size_t at = 0; at + 256 <= frames; at += 256) {
            for (size_t n = 0; n < 256; ++n) {
                // The shifter takes separate planes, so the interleaved material is split here,
                // inside the measured time.
                left[n] = material[2 * (at + n)];
                right[n] = material[2 * (at + n) + 1];
            }
            shifter.Process(pointers, 256);
            benchmark::DoNotOptimize(left[0]);
        }
    }
    // Counts only the frames in whole 256-frame blocks, the ones the loop processed; 480000 is
    // exactly 1875 blocks.
    Report(state, double(frames / 256 * 256));
}

// libsox: input -> pitch 300 cents -> rate back to 48 kHz -> output, through
// its effects chain with our own input and output effects.
struct SoxRun {
    const std::vector<sox_sample_t>* samples;
    // Counts single samples of the interleaved stream, not frames, as does produced.
    size_t at;
    size_t produced;
};
// The handlers below declare no private data, so their callbacks reach the material through this
// global. Only one chain may use it at a time, and PitchSox resets it before each run.
SoxRun g_Sox;

// On entry count holds the room in out, on return the samples delivered. An odd amount is rounded
// down so that a stereo frame is never split. With room for 8192 samples, 960000 take 117 full
// calls and one of 1536; the next call finds nothing left and reports the end.
int SoxDrain(sox_effect_t*, sox_sample_t* out, size_t* count) {
    size_t n = std::min(*count, g_Sox.samples->size() - g_Sox.at);
    n -= n % 2;
    std::memcpy(out, g_Sox.samples->data() + g_Sox.at, n * sizeof(sox_sample_t));
    g_Sox.at += n;
    *count = n;
    return n == 0 ? SOX_EOF : SOX_SUCCESS;
}

// The end of the chain. Leaving inCount as it is tells libsox that all input was consumed, and
// zero output samples that nothing is passed on.
int SoxFlow(sox_effect_t*, const sox_sample_t* in, sox_sample_t*, size_t* inCount, size_t* outCount) {
    benchmark::DoNotOptimize(in[0]);
    g_Sox.produced += *inCount;
    *outCount = 0;
    return SOX_SUCCESS;
}

const sox_effect_handler_t* SoxInput() {
    // Static, so the returned pointer stays valid. Only the drain callback is filled in, as a
    // source has no input to flow. SOX_EFF_MCHAN makes one instance handle both channels; without
    // it libsox runs one per channel, and they would share the position in g_Sox.
    static sox_effect_handler_t handler = {"input", NULL, SOX_EFF_MCHAN, NULL, NULL, NULL, SoxDrain, NULL, NULL, 0};
    return &handler;
}

const sox_effect_handler_t* SoxOutput() {
    // The mirror image of the input handler: it has a flow callback and no drain.
    static sox_effect_handler_t handler = {"output", NULL, SOX_EFF_MCHAN, NULL, NULL, SoxFlow, NULL, NULL, NULL, 0};
    return &handler;
}

void PitchSox(benchmark::State& state) {
    const std::vector<SHORT> material = Stereo16();
    std::vector<sox_sample_t> samples(material.size());
    // libsox samples are 32-bit full scale, so 16-bit values move up by 16 bits: 9000 becomes
    // 589824000. This happens once, outside the timed loop.
    for (size_t i = 0; i < material.size(); ++i)
        samples[i] = sox_sample_t(material[i]) << 16;
    for (auto _ : state) {
        // Rewinds the input, or every iteration after the first would meet an empty source.
        g_Sox = {&samples, 0, 0};
        sox_signalinfo_t signal = {kRate, 2, 16, SOX_IGNORE_LENGTH, NULL};
        const sox_signalinfo_t out = signal;
        sox_encodinginfo_t encoding = {SOX_ENCODING_SIGN2, 16,       0, sox_option_default, sox_option_default,
                                       sox_option_default, sox_false};
        sox_effects_chain_t* chain = sox_create_effects_chain(&encoding, &encoding);
        // Tracks the signal format at the current end of the chain: sox_add_effect updates it to
        // what the added effect puts out.
        sox_signalinfo_t at = signal;
        sox_effect_t* e = sox_create_effect(SoxInput());
        sox_add_effect(chain, e, &at, &out);
        // The chain holds its own copy of the effect once it is added, so only the shell from
        // sox_create_effect is freed here, and the same goes for each effect below.
        free(e);
        e = sox_create_effect(sox_find_effect("pitch"));
        char cents[] = "300";
        char* args[] = {cents};
        sox_effect_options(e, 1, args);
        sox_add_effect(chain, e, &at, &out);
        free(e);
        // The pitch effect changes the nominal sample rate, so a rate effect has to bring the
        // signal back to 48 kHz. It is added only when the tracked rate really differs.
        if (at.rate != out.rate) {
            e = sox_create_effect(sox_find_effect("rate"));
            sox_effect_options(e, 0, NULL);
            sox_add_effect(chain, e, &at, &out);
            free(e);
        }
        e = sox_create_effect(SoxOutput());
        sox_add_effect(chain, e, &at, &out);
        free(e);
        // Runs until SoxDrain reports the end and the effects have flushed what they hold.
        sox_flow_effects(chain, NULL, NULL);
        sox_delete_effects_chain(chain);
    }
    Report(state, double(material.size() / 2));
}

void Smart(benchmark::State& state, ULONG channels, ULONG level) {
    CFxParams params(NULL);
    CFxSmartVolume volume(channels, kBlock, &params, 1);
    // Unity gains, so the channels enter the stage at the level of the material.
    const FLOAT gains[FX_CHANNELS] = {1, 1, 1, 1, 1, 1, 1, 1};
    volume.SetChannelGains(gains);
    volume.PrepareStage(48000);
    volume.SetLevel(level);
    Material m(kBlock);
    for (auto _ : state) {
        m.Refill();
        volume.Process(m.pointers, kBlock);
        benchmark::DoNotOptimize(m.work[0][0]);
    }
    Report(state, kBlock);
}

// Loads the filter table for the lifetime of one case. If the file is missing the vector is empty
// and the table stays zeroed, which Virtualizer checks before using it.
struct Filters {
    FILTER_BLOCK_TABLE table = {};
    Filters() {
        std::ifstream in(std::string(FILTER_FILE_DIR) + "/LxiFltr_TiveoX.dll", std::ios::binary);
        std::vector<UCHAR> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The blocks start at a fixed offset; a file no longer than that has none, and the
        // unsigned subtraction for the length would wrap.
        if (file.size() > FILTER_FILE_FIRST_BLOCK)
            LoadFilterBlocksFromBuffer(&table, file.data() + FILTER_FILE_FIRST_BLOCK,
                                       ULONG(file.size() - FILTER_FILE_FIRST_BLOCK), "bench");
    }
    ~Filters() { FreeFilterBlocks(&table); }
};

void Virtualizer(benchmark::State& state, ULONG configuration, ULONG room) {
    // Declared before the virtualizer, which receives the table's address, so the table is freed
    // only after its user is gone.
    Filters filters;
    CFxParams params(NULL);
    params.OutputMode = configuration;
    params.DHEnable = 1;
    params.DVSEnable = 1;
    CFxFftVirtualizer v(&filters.table, NULL, &params);
    // Evaluated left to right: the transform is created only with a loaded table, and the filters
    // are loaded only with a transform. A zero from either call counts as failure, and the case is
    // skipped instead of timing a stage that does nothing.
    if (!IsFilterBlockTableLoaded(&filters.table) || v.CreateTransform() == 0 || v.LoadFilters() == 0) {
        state.SkipWithError("no filter file");
        return;
    }
    v.Set(room, 48000);
    Material m(kBlock);
    for (auto _ : state) {
        m.Refill();
        // Input and output are the same planes, so this runs in place too.
        v.Process(m.pointers, m.pointers, kBlock);
        benchmark::DoNotOptimize(m.work[0][0]);
    }
    Report(state, kBlock);
}

// The spectral effects on eight channels, with their centre and harmonics
// stages off or at full strength.
void Spectral(benchmark::State& state, bool speakers, bool stages) {
    CFxParams params(NULL);
    if (stages) {
        // The switches and strengths of both effects are set before either is constructed; with
        // stages off the parameters keep their defaults.
        params.SpectralAInt1 = params.SpectralAInt2 = params.SpectralBInt1 = params.SpectralBInt2 = 1;
        params.SpectralAFloat1 = params.SpectralAFloat2 = params.SpectralBFloat1 = params.SpectralBFloat2 = 1.0f;
    }
    CFxSpectralA a(&params);
    CFxSpectralB b(&params);
    // Both effects are constructed, but only the selected one is initialised, and the loop reaches
    // it through the common base class.
    CFxSpectral* stage = &b;
    if (!speakers) {
        if (a.Init() == 0) {
            state.SkipWithError("no transform");
            return;
        }
        stage = &a;
    } else {
        b.Init();
    }
    Material m(kBlock);
    for (auto _ : state) {
        m.Refill();
        stage->Process(m.pointers, m.pointers, kBlock);
        benchmark::DoNotOptimize(m.work[0][0]);
    }
    Report(state, kBlock);
}

}  // namespace

int main(int argc, char** argv) {
    // libsox must be initialised before PitchSox looks up effects and may be shut down only after
    // RunWithTable has run the cases.
    sox_init();
    benchmark::RegisterBenchmark("Bass/2.0", Bass, 2, 0);
    benchmark::RegisterBenchmark("Bass/5.1+delays", Bass, 5, 1);
    benchmark::RegisterBenchmark("Bass/7.1+delays", Bass, 7, 1);
    // The first number is the channel count, the second the layout code: 6 for 5.1 and 7 for 7.1.
    benchmark::RegisterBenchmark("SpeakerShifter/5.1", Shifter, 6, 6);
    benchmark::RegisterBenchmark("SpeakerShifter/7.1", Shifter, 8, 7);
    benchmark::RegisterBenchmark("Virtualizer/headphone-room1", Virtualizer, 1, 1);
    benchmark::RegisterBenchmark("Virtualizer/speakers-mode2", Virtualizer, 4, 2);
    benchmark::RegisterBenchmark("SmartVolume/7.1-limiter", Smart, 8, 0);
    benchmark::RegisterBenchmark("SmartVolume/7.1-loudness", Smart, 8, 1);
    benchmark::RegisterBenchmark("Spectral/A-headphones", Spectral, false, false);
    benchmark::RegisterBenchmark("Spectral/A-headphones+stages", Spectral, false, true);
    benchmark::RegisterBenchmark("Spectral/B-speakers", Spectral, true, false);
    benchmark::RegisterBenchmark("Spectral/B-speakers+stages", Spectral, true, true);
    benchmark::RegisterBenchmark("Pitch/8ch-float", PitchFloat, 8);
    benchmark::RegisterBenchmark("Pitch/2ch-float", PitchFloat, 2);
    benchmark::RegisterBenchmark("Pitch/2ch-16bit/ours", PitchOurs16);
    benchmark::RegisterBenchmark("Pitch/2ch-16bit/libsox", PitchSox);
    RunWithTable(argc, argv, [](const BenchCpuTimes& times) {
        // Both names must match the registrations above exactly, as the summary finds its figures
        // by case name.
        SummarisePairs(
            "effects", times,
            {{"pitch shift, stereo 16-bit", "Pitch/2ch-16bit/ours", "Pitch/2ch-16bit/libsox", "libsox pitch"}});
    });
    sox_quit();
    return 0;
}
