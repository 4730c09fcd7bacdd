// The 3D renderer's voices: how many moving mono 3D voices one core mixes at
// real time through the mix stage to a six-channel 48 kHz output, without
// and with every voice sending into an EAX 2.0 environment's reverb, and the
// voice kernels at a non-unity step beside libsamplerate's linear converter
// on the same data.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include <samplerate.h>
#include <soxr.h>

#include "BenchReport.h"
#include "FxEnvironment.h"
#include "FxMixStage.h"
#include "FxRoomNode.h"
#include "FxRoomSend.h"
#include "FxVoice.h"
#include "FxVoiceEnvLink.h"

namespace {

// Interleaved 16-bit frames, looped.
class LoopSource : public IRenderPullSource {
public:
    // The index runs over interleaved samples, so i / Channels is the frame and i % Channels the
    // channel. In stereo the second channel is the same tone, one radian ahead.
    explicit LoopSource(ULONG Channels) : channels(Channels), table(4096 * Channels) {
        for (size_t i = 0; i < table.size(); ++i) {
            table[i] = SHORT(12000.0 * std::sin(0.0713 * double(i / Channels) + double(i % Channels)));
        }
    }
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
    // The count stays at 1 because the benchmarks keep the source on the stack, where a Release
    // must not delete it.
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // Copies frame by frame so that a request can wrap in its middle: with a period of 4096,
    // position 4095 gives the last frame and 4096 gives frame 0 again. The position belongs to the
    // source, so voices that share one source each take the next stretch of the loop.
    STDMETHODIMP_(NTSTATUS) ReadFrames(PVOID Destination, ULONG Frames) override {
        SHORT* out = static_cast<SHORT*>(Destination);
        for (ULONG n = 0; n < Frames; ++n) {
            memcpy(out + n * channels, &table[(position % period) * channels], channels * sizeof(SHORT));
            ++position;
        }
        return 0;
    }
    STDMETHODIMP_(NTSTATUS) SetConsumer(IFxVoice*) override { return 0; }
    ULONG channels;
    ULONG position = 0;
    // Loop length in frames. It must not exceed table.size() / channels, so it is set together
    // with a replaced table.
    ULONG period = 4096;
    std::vector<SHORT> table;
};

// A sink that only registers itself, for the kernel rows.
class NullSink : public IFxVoice {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Interface) override {
        *Interface = NULL;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) Start() override { return 0; }
    STDMETHODIMP_(NTSTATUS) Stop(ULONG) override { return 0; }
    STDMETHODIMP_(NTSTATUS) Write() override { return 0; }
    STDMETHODIMP_(NTSTATUS) GetQueued(PULONG) override { return E_NOTIMPL; }
    STDMETHODIMP_(NTSTATUS) SetWritePosition(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP_(BOOL) HasRoom(ULONG) override { return TRUE; }
    STDMETHODIMP_(NTSTATUS) SetChannelVolume(LONG, ULONG) override { return 0; }
};

// An engine for the benchmark: voices are placed on Stage, or on a null
// sink when there is none.
class BenchHost : public CFxVoiceHost {
public:
    BenchHost() : params(NULL) { params.RateCode = 6; }
    CFxParams* VoiceParams() override { return &params; }
    ULONG MaxSampleRate() override { return 192000; }
    UCHAR SpeakerCode() override { return 6; }
    ULONG EngineFlags() override { return 0; }
    ULONG VoiceManagerMode() override { return 0; }
    ULONG SendVolumeFlag() override { return 0; }
    volatile LONG* UpdateCounter() override { return &counter; }
    VOID AddVoice(CFxVoice*) override {}
    VOID RemoveVoice(CFxVoice*) override {}
    HRESULT AcquireVoiceSlot(CFxVoice* Voice, ULONG Force) override { return Voice->Prepare(Force); }
    // Granted is written before the branch, so both routes report 1. Without a stage the node ends
    // on the null sink and nothing mixes it, which lets Kernel pull blocks from the node itself.
    HRESULT PlaceVoice(CFxVoice*, IFxSourceNode* Node, PWAVEFORMATEX Format, ULONG Is3D, PULONG Granted, ULONG,
                       ULONG) override {
        *Granted = 1;
        if (stage == NULL) {
            return Node->Connect(&sink);
        }
        return stage->AttachVoice(Node, Format, Is3D, 6);
    }
    VOID UpdateSlotUse(CFxVoice*, ULONG, BOOL) override {}
    // With an environment every 3D voice sends into the send stage.
    BOOL HasReverbProcessor() override { return environment != NULL; }
    // This and HasReverbProcessor follow the same pointer, so setting environment switches the
    // sends on for both questions.
    ULONG EnvironmentLevel(ULONG) override { return environment != NULL ? FX_ENV_LEVEL_EAX2 : 0; }
    // Object is written on both outcomes: without an environment the caller gets NULL and
    // E_NOTIMPL. With one, the new buffer is switched to the requested kind before it is handed
    // over.
    HRESULT CreateSendObject(CFxVoice*, ULONG Kind, IFxVoiceSendObject** Object) override {
        CFxEaxBuffer* object = environment != NULL ? new CFxEaxBuffer(environment) : NULL;
        if (object != NULL) {
            object->SwitchKind(Kind);
        }
        *Object = object;
        return object != NULL ? 0 : E_NOTIMPL;
    }
    HRESULT CreateSendVoice(ULONG Rate, ULONG BlockFrames, IFxVoiceSendVoice** SendVoice) override {
        CFxRoomSend* send = NULL;
        const HRESULT status = FxCreateRoomSend(Rate, BlockFrames, &send);
        *SendVoice = send != NULL ? send->VoiceSide() : NULL;
        return status;
    }
    // FromVoiceSide recovers the whole send object from the side the voice holds, because a stage
    // takes an IFxAudioElement as its child. Sends go to sendStage, while the voice itself goes to
    // stage through PlaceVoice.
    HRESULT AttachSendVoice(IFxVoiceSendVoice* SendVoice, ULONG Rate) override {
        return sendStage->AttachChild(static_cast<IFxAudioElement*>(CFxSendVoice::FromVoiceSide(SendVoice)), Rate, 1,
                                      0);
    }
    CFxParams params;
    LONG counter = 0;
    // These three pointers are borrowed: the host never releases them, and the benchmark that sets
    // them must keep the objects alive while voices use them.
    CFx3DMixBus* stage = NULL;
    CFx3DMixBus* sendStage = NULL;
    CFxEaxListener* environment = NULL;
    NullSink sink;
};

// Creates and starts a 16-bit PCM voice, or returns NULL if creation fails. The byte figures
// follow from two bytes a sample: mono at 22050 Hz is 44100 bytes a second in blocks of 2. The
// caller ends the voice with Release.
CFxVoice* MakeVoice(BenchHost& Host, LoopSource& Source, ULONG Channels, ULONG Rate, ULONG Is3D) {
    WAVEFORMATEX format = {WAVE_FORMAT_PCM, USHORT(Channels), Rate, Rate * Channels * 2, USHORT(Channels * 2), 16, 0};
    PUNKNOWN out = NULL;
    if (FxCreateVoice(&Host, Is3D ? FX_VOICE_MODE_3D : FX_VOICE_MODE_STEREO, &out, &Source, &format, Is3D, 0) != 0) {
        return NULL;
    }
    CFxVoice* voice = static_cast<CFxVoice*>(static_cast<IFxVoice*>(out));
    voice->Start();
    return voice;
}

// N voices, half at 22050 and half at 44100 Hz, each moved every block;
// with Sends, each also feeds the reverb of an EAX 2.0 environment (its
// default room), which the reverb's node renders into the output.
void VoicesPerCore(benchmark::State& state, BOOL Sends) {
    const ULONG count = ULONG(state.range(0));
    BenchHost host;
    CFx3DMixBus* stage = new CFx3DMixBus();
    stage->NonDelegatingAddRef();
    stage->Init(&host.params, 6, 48000, 6, 0);
    host.stage = stage;
    // The send stage, the reverb node and the node's place on the output stage are all given 44100
    // Hz, while the output stage itself runs at 48000.
    CFx3DMixBus* sendStage = new CFx3DMixBus();
    sendStage->NonDelegatingAddRef();
    sendStage->Init(&host.params, 6, 44100, 2, 5);
    host.sendStage = sendStage;
    CFxEaxListener environment(NULL, NULL);
    CFxReverb reverb;
    CFxRoomNode* node = new CFxRoomNode();
    node->NonDelegatingAddRef();
    // The reverb is wired up, given its defaults and committed before host.environment is set, and
    // the voices are made after that. The host therefore gives the same answer about sends
    // throughout the creation of the voices.
    if (Sends) {
        environment.AttachProcessor(&reverb);
        if (node->Init(NULL, &host.params, &reverb, 44100, 1) != 0 ||
            stage->AttachChild(static_cast<IFxAudioElement*>(node), 44100, 1, 1) != 0) {
            state.SkipWithError("room node");
            return;
        }
        node->Attach(sendStage);
        node->Enable();
        environment.SetEax2ListenerDefaults();
        environment.Commit();
        host.environment = &environment;
    }
    LoopSource source(1);
    std::vector<CFxVoice*> voices;
    // Even indexes run at 22050 Hz and odd ones at 44100, so 129 voices are 65 and 64. Neither
    // rate equals the stage's 48000.
    for (ULONG v = 0; v < count; ++v) {
        CFxVoice* voice = MakeVoice(host, source, 1, v % 2 == 0 ? 22050 : 44100, 1);
        if (voice == NULL) {
            state.SkipWithError("voice");
            return;
        }
        voice->Ds3d().RearFactor = 0x8000;
        voices.push_back(voice);
    }
    std::vector<std::vector<FLOAT>> buffers(6, std::vector<FLOAT>(128));
    FLOAT* table[6];
    for (ULONG c = 0; c < 6; ++c) {
        table[c] = buffers[c].data();
    }
    ULONG block = 0;
    for (auto _ : state) {
        // New positions: the panners crossfade, and the step is recomputed.
        for (ULONG v = 0; v < count; ++v) {
            CFxVoice* voice = voices[v];
            // The sum is reduced to 0..359 and shifted to -180..179. Voices sit 13 apart and turn
            // by 7 a block: voice 1 starts at 13 - 180 = -167 and is at -160 in the next block.
            voice->Ds3d().Azimuth = LONG((block * 7 + v * 13) % 360) - 180;
            // The low bit of the block number moves the rate between 22050 and 22051, or 44100 and
            // 44101, so consecutive calls pass different values at almost the same load.
            voice->SetFrequency((v % 2 == 0 ? 22050 : 44100) + (block & 1));
        }
        stage->MixChannels(table, 128);
        benchmark::DoNotOptimize(buffers[0][0]);
        ++block;
    }
    const double blockSeconds = 128.0 / 48000.0;
    // An iteration produces count * 128 / 48000 voice-seconds, and dividing by the time spent
    // gives the voices that run in real time. For 129 voices that is 0.344 a block, so a block
    // that took 1 ms would give 344.
    state.counters["voices_per_core"] =
        benchmark::Counter(double(count) * blockSeconds, benchmark::Counter::kIsIterationInvariantRate);
    // kInvert turns voice frames per second into seconds per voice frame, so the stored value is
    // in seconds and a reading of 5n means 5 ns.
    state.counters["ns_per_voice_frame"] = benchmark::Counter(
        double(count) * 128.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // The voices go first, while the stage, host and source still exist. The node is then taken
    // off the send stage before either is released, and the reverb and environment on the stack
    // outlast these calls.
    for (CFxVoice* voice : voices) {
        voice->Release();
    }
    node->Attach(NULL);
    node->NonDelegatingRelease();
    sendStage->NonDelegatingRelease();
    stage->NonDelegatingRelease();
}

// One 128-frame block of a voice at 40000 Hz mixed at 44100 (step 0.907).
void Kernel(benchmark::State& state, ULONG Channels) {
    // The host gets no stage here, so the figure covers the voice's own kernel without any mixing.
    // A block of 128 output frames uses about 128 * 0.907 = 116 source frames.
    BenchHost host;
    LoopSource source(Channels);
    CFxVoice* voice = MakeVoice(host, source, Channels, 40000, 0);
    std::vector<FLOAT> mid(128), left(128), right(128);
    for (auto _ : state) {
        if (Channels == 1) {
            voice->SourceNode()->ProcessBlock(mid.data(), 128, NULL);
        } else {
            voice->SourceNode()->ProcessStereoBlock(mid.data(), left.data(), right.data(), 128);
        }
        benchmark::DoNotOptimize(mid[0]);
    }
    state.counters["out_frames"] = benchmark::Counter(128.0, benchmark::Counter::kIsIterationInvariantRate);
    voice->Release();
}

// libsamplerate's linear converter on the same samples, as floats, 128
// output frames a call.
void LinearPeer(benchmark::State& state, ULONG Channels) {
    LoopSource source(Channels);
    std::vector<float> in(4096 * Channels), out(128 * Channels);
    src_short_to_float_array(source.table.data(), in.data(), int(in.size()));
    int error = 0;
    SRC_STATE* src = src_new(SRC_LINEAR, int(Channels), &error);
    SRC_DATA data = {};
    data.src_ratio = 44100.0 / 40000.0;
    long position = 0;
    for (auto _ : state) {
        data.data_in = in.data() + position * Channels;
        // 160 input frames are more than the 116 or so that 128 outputs need, so the output limit
        // is what ends a call. The minimum keeps the read inside the 4096-frame table.
        data.input_frames = 4096 - position < 160 ? 4096 - position : 160;
        data.data_out = out.data();
        data.output_frames = 128;
        src_process(src, &data);
        // Only consumed frames are skipped; the rest are offered again. At about 116 a call the
        // position passes 4000 after some 35 calls and restarts. The jump breaks the tone, which
        // does not matter to a speed figure.
        position += data.input_frames_used;
        if (position >= 4000) {
            position = 0;
        }
        benchmark::DoNotOptimize(out[0]);
    }
    state.counters["out_frames"] = benchmark::Counter(128.0, benchmark::Counter::kIsIterationInvariantRate);
    src_delete(src);
}

// Level of the tone left once the best-fitting sine of Frequency is taken
// out, in dB below the tone.
double ToneSnr(const std::vector<float>& Signal, double Rate, double Frequency) {
    // Correlating with a sine and a cosine finds the tone whatever its phase, so callers may trim
    // the signal at an arbitrary frame.
    double s = 0, c = 0;
    const size_t n = Signal.size();
    for (size_t i = 0; i < n; ++i) {
        s += Signal[i] * std::sin(2 * M_PI * Frequency * double(i) / Rate);
        c += Signal[i] * std::cos(2 * M_PI * Frequency * double(i) / Rate);
    }
    s *= 2.0 / double(n), c *= 2.0 / double(n);
    double residual = 0, power = 0;
    for (size_t i = 0; i < n; ++i) {
        const double fit = s * std::sin(2 * M_PI * Frequency * double(i) / Rate) +
                           c * std::cos(2 * M_PI * Frequency * double(i) / Rate);
        residual += (Signal[i] - fit) * (Signal[i] - fit);
        power += fit * fit;
    }
    // This is a ratio of energies, hence the factor 10: a residual of one millionth of the tone
    // gives 60 dB. The tiny term keeps the division finite when the fit is exact.
    return 10 * std::log10(power / (residual + 1e-30));
}

// A 1 kHz tone from a voice at From through the stage to To, beside
// libsoxr's very-high-quality converter on the same samples: each one's
// SNR against the ideal tone.
void ToneSnrBeside(benchmark::State& state, ULONG From, ULONG To) {
    BenchHost host;
    CFx3DMixBus* stage = new CFx3DMixBus();
    stage->NonDelegatingAddRef();
    stage->Init(&host.params, 4, To, 2, 0);
    host.stage = stage;
    LoopSource source(1);
    // One second of the tone, looped without a seam (1 kHz divides every rate).
    source.table.assign(From, 0);
    for (ULONG n = 0; n < From; ++n) {
        source.table[n] = SHORT(std::lround(10000.0 * std::sin(2 * M_PI * 1000.0 * n / From)));
    }
    // One second holds exactly 1000 cycles, even at 11025 Hz where a cycle is 11.025 frames, so a
    // loop of From frames joins end to start.
    source.period = From;
    CFxVoice* voice = MakeVoice(host, source, 1, From, 0);
    // The block grows with the rate, so it lasts the same 2.67 ms at 48000, 96000 and 192000 Hz.
    const ULONG block = To == 192000 ? 512 : To == 96000 ? 256 : 128;
    std::vector<float> left(block), right(block), ours;
    FLOAT* table[2] = {left.data(), right.data()};
    for (ULONG done = 0; done < To; done += block) {
        stage->MixChannels(table, block);
        ours.insert(ours.end(), left.begin(), left.end());
    }
    // Dropping the first quarter keeps the start-up out of the residual. At 48000 Hz it leaves
    // 36000 frames, or 750 cycles.
    ours.erase(ours.begin(), ours.begin() + ours.size() / 4);
    std::vector<float> in(From), out(To + 1024);
    for (ULONG n = 0; n < From; ++n) {
        in[n] = float(source.table[n]);
    }
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    size_t produced = 0;
    soxr_oneshot(double(From), double(To), 1, in.data(), From, nullptr, out.data(), out.size(), &produced, &io,
                 &quality, nullptr);
    // Only the middle half is kept, because the signal starts and stops abruptly at the ends of a
    // one-shot conversion.
    std::vector<float> peer(out.begin() + produced / 4, out.begin() + produced * 3 / 4);
    // Both conversions are already done, so the time of this loop means nothing; the results are
    // the two counters.
    for (auto _ : state) {
        benchmark::DoNotOptimize(ours[0]);
    }
    state.counters["snr_db"] = ToneSnr(ours, To, 1000.0);
    state.counters["soxr_vhq_snr_db"] = ToneSnr(peer, To, 1000.0);
    voice->Release();
    stage->NonDelegatingRelease();
}

}  // namespace

BENCHMARK_CAPTURE(VoicesPerCore, NoSends, FALSE)->Arg(129)->Arg(258)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(VoicesPerCore, Eax2Sends, TRUE)->Arg(129)->Arg(258)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Kernel, mono16, 1);
BENCHMARK_CAPTURE(LinearPeer, mono16, 1);
BENCHMARK_CAPTURE(Kernel, stereo16, 2);
BENCHMARK_CAPTURE(LinearPeer, stereo16, 2);
BENCHMARK_CAPTURE(ToneSnrBeside, 11025_to_48000, 11025, 48000)->Iterations(1);
BENCHMARK_CAPTURE(ToneSnrBeside, 22050_to_48000, 22050, 48000)->Iterations(1);
BENCHMARK_CAPTURE(ToneSnrBeside, 44100_to_48000, 44100, 48000)->Iterations(1);
BENCHMARK_CAPTURE(ToneSnrBeside, 48000_to_44100, 48000, 44100)->Iterations(1);
BENCHMARK_CAPTURE(ToneSnrBeside, 192000_to_44100, 192000, 44100)->Iterations(1);
BENCHMARK_CAPTURE(ToneSnrBeside, 44100_to_192000, 44100, 192000)->Iterations(1);

int main(int argc, char** argv) {
    // The names must equal the registered ones, which BENCHMARK_CAPTURE builds as
    // function/capture. The bus rows are registered in BusBench.cpp, so that file has to be linked
    // into the same program.
    return RunWithTable(argc, argv, [](const BenchCpuTimes& times) {
        SummarisePairs(
            "render3d", times,
            {{"voice kernel, mono 16-bit", "Kernel/mono16", "LinearPeer/mono16", "libsamplerate linear"},
             {"voice kernel, stereo 16-bit", "Kernel/stereo16", "LinearPeer/stereo16", "libsamplerate linear"},
             {"bus 44.1 to 48 kHz", "BusOurs/up_44100_48000", "BusSoxr/up_44100_48000", "soxr LQ"},
             {"bus 48 to 44.1 kHz", "BusOurs/down_48000_44100", "BusSoxr/down_48000_44100", "soxr LQ"}});
    });
}
