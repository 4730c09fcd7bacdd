// One thread, the real output stage: its primary node mixes seeded noise and
// every block goes into a host ring. Each case reports its real-time factor
// (device frames per second over the device rate) for stereo, 5.1 and 7.1
// at 48 kHz with each effect alone and with all of the layout's effects on,
// for the 96, 192 and 8 kHz rate stages and for sample formats 0 (dithered)
// and 5, and with the spectral effects, a mix tap or a direct output. The
// voice adapter's fetches and the microphone and vocal effects on the
// capture path report theirs too. The rate stages also run beside libsoxr
// converting the same channels, and the table at the end gives their ratio.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <soxr.h>

#include "BenchReport.h"
#include "FxEngine.h"
#include "SourceNode.h"
#include "FxOutputStage.h"
#include "FxStageDsp.h"
#include "FxTaps.h"
#include "FxVoiceEffects.h"
#include "ipp/kit_variant_scope.h"
#include "FxRenderInterfaces.h"

namespace {

// Seeded noise that the primary node copies in, so making it costs nothing.
struct Noise {
    // 65536 samples, of which Mix starts only in the lower half.
    std::vector<float> table;
    ULONG offset = 0;
    Noise() : table(1 << 16) {
        ULONG seed = 12345;
        for (float& v : table) {
            seed = seed * 1664525u + 1013904223u;
            v = float(LONG(seed >> 16) - 32768) * 0.4f;
        }
    }
    static VOID Mix(PVOID Context, FLOAT* const* Buffers, ULONG Channels, ULONG Frames) {
        Noise* n = static_cast<Noise*>(Context);
        for (ULONG c = 0; c < Channels; ++c) {
            // Each channel and each call starts 977 samples further on, so planes differ and
            // blocks do not repeat at once. The mask keeps the start at or below 32767, so a copy
            // of up to 32768 frames stays inside the table.
            n->offset = (n->offset + 977) & 0x7FFF;
            std::memcpy(Buffers[c], &n->table[n->offset], Frames * sizeof(FLOAT));
        }
    }
};

// The host: its ring takes every block; nothing is recorded.
class BenchSink final : public IFxAudioSink {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Interface) override {
        *Interface = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    // The count is kept but never deletes anything: the sink is a member of BenchHub and lives as
    // long as the hub does.
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_Refs; }
    STDMETHODIMP_(ULONG) Release() override { return --m_Refs; }
    STDMETHODIMP_(NTSTATUS) Start() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Stop(ULONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Write() override { return STATUS_SUCCESS; }
    // An empty queue here and constant room in HasRoom mean that the engine is never told to wait
    // for the host.
    STDMETHODIMP_(NTSTATUS) GetQueued(PULONG Frames) override {
        *Frames = 0;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SetWritePosition(ULONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(BOOL) HasRoom(ULONG) override { return TRUE; }
    ULONG m_Refs = 1;
};

// Stands in for the host side of the engine. Its one working method, HandleEngineRequest, receives
// the output element and leaves the element and a ring for Stage to drive by hand.
class BenchHub final : public IRenderHub {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Interface) override {
        *Interface = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS)
    HandleEngineRequest(ULONG, IFxAudioSink** Sink, PUNKNOWN Element, PWAVEFORMATEX Format) override {
        IFxAudioElement* element = NULL;
        Element->QueryInterface(IID_IFxAudioElement, reinterpret_cast<PVOID*>(&element));
        element->SetSink(&m_Sink);
        element->Release();
        // Kept without a reference, as the one from QueryInterface was released just above. The
        // pointer is good only while the engine keeps its element, so Stage uses it between Start
        // and Stop alone.
        m_Element = element;
        // Sized in whole frames, growing with the rate: 48000 / 11025 gives 4, hence 2048 frames,
        // and 192000 gives 17, hence 8704. At 8 kHz the division yields 0, and the lower limit of
        // 1 keeps a ring of 512 frames.
        m_Ring.assign(std::max<ULONG>(Format->nSamplesPerSec / 11025, 1) * Format->nBlockAlign * 512, 0);
        *Sink = &m_Sink;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) NotifyConfiguration(ULONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) ProcessTick() override { return STATUS_SUCCESS; }

    BenchSink m_Sink;
    IFxAudioElement* m_Element = NULL;
    std::vector<UCHAR> m_Ring;
};

// Bits, so that a Case can combine several effects; Stage tests each one on its own. The values
// from kSpectral on are not in kEffects and are registered by name in RegisterAll.
enum Effect : ULONG {
    kNone = 0,
    kEqualizer = 1,
    kVocalCancel = 2,
    kDither = 4,
    kDownmixB = 8,
    kMatrixC = 16,
    kMuteSub = 32,
    kMeters = 64,
    kSpectral = 128,  // A with the headphone code, B with the others
    kMixTap = 256,
    kMixTap44k = 512,
    kDirect = 1024,
};

// A render stream's pull side playing the noise as 16-bit stereo.
class NoiseStream final : public IRenderPullSource {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Interface) override {
        *Interface = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // Destination must hold two 16-bit samples per frame. The index wraps over the whole table,
    // and the noise stays within about +-13107, so the narrowing to SHORT loses only the fraction.
    STDMETHODIMP_(NTSTATUS) ReadFrames(PVOID Destination, ULONG Frames) override {
        SHORT* out = static_cast<SHORT*>(Destination);
        for (ULONG i = 0; i < 2 * Frames; ++i) {
            m_Offset = (m_Offset + 1) & 0xFFFF;
            out[i] = SHORT(m_Noise.table[m_Offset]);
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SetConsumer(IFxVoice*) override { return STATUS_SUCCESS; }

    Noise m_Noise;
    ULONG m_Offset = 0;
};

// RegisterAll makes one case per layout from these entries, with the label as the last part of its
// name.
const std::pair<ULONG, const char*> kEffects[] = {
    {kNone, "off"},       {kEqualizer, "eq"},  {kVocalCancel, "vocal"}, {kDither, "dither"},
    {kDownmixB, "foldB"}, {kMatrixC, "foldC"}, {kMuteSub, "mutesub"},   {kMeters, "meters"},
};

// One configuration of the output stage: layout code, device rate, a mask of Effect bits and the
// sample format number.
struct Case {
    ULONG code;
    ULONG rate;
    ULONG effects;
    ULONG bitDepth;
};

// Runs one configuration through the real engine. Settings are made first, then the engine starts
// and gives the hub its element, then spectral effects and taps are attached, and the timed loop
// calls FillBlock as a host would.
void Stage(benchmark::State& state, Case c, std::string name) {
    BenchHub hub;
    Noise noise;
    // The source is static state shared by all source nodes and points at a local, so it is set
    // before the engine is created and cleared once the engine is released.
    fxtest::CSourceNode::SetSource(&Noise::Mix, &noise);
    PFXENGINE engine = NULL;
    if (CreateFxEngine(&engine, &hub, NULL) != 0) {
        state.SkipWithError("no engine");
        return;
    }
    // Installed before Start, so that the engine's mixer nodes are the ones that play the noise.
    static_cast<CFxEngine*>(engine)->SetMixerNodeFactory(fxtest::CreateSourceNode);
    engine->Configure(129, 129, 0, 0, ULONG(-1), 0, 0, 192000, 192000, 20);
    engine->SetBitDepthMode(c.bitDepth);
    engine->SetDither((c.effects & kDither) != 0);
    engine->EnableLevelMeters((c.effects & kMeters) != 0);
    engine->SetMuteSubwoofer((c.effects & kMuteSub) != 0);
    // Both folds switch the downmix variant on; kMatrixC also raises the virtualizer flag in the
    // next call, and that flag is what tells the two apart.
    engine->SetDownmixVariant((c.effects & (kDownmixB | kMatrixC)) != 0);
    engine->SetVirtualizerFlags((c.effects & kMatrixC) != 0 ? 1 : 0);
    CFxEngine* object = static_cast<CFxEngine*>(engine);
    IFxEqualizer* eq = static_cast<IFxEqualizer*>(object);
    IFxKaraoke* karaoke = static_cast<IFxKaraoke*>(object);
    if (c.effects & kEqualizer) {
        eq->SetEqEnable(1);
        for (ULONG band = 0; band < 10; ++band) {
            // The gains cycle through -2, +1 and +4 times 65536, so no band is left at zero. The
            // cast to LONG comes before the subtraction because an unsigned result would wrap for
            // the negative ones.
            eq->SetBandGain(band, LONG(band % 3) * 3 * 65536 - 2 * 65536);
        }
    }
    if (c.effects & kVocalCancel) {
        karaoke->SetVocalCancelLevel(80);
        karaoke->SetVocalCancelEnable(1);
    }
    // The loop below needs the element and ring that HandleEngineRequest stores, so nothing before
    // this point may touch them.
    if (engine->Start(c.rate, c.code, 0) != 0) {
        state.SkipWithError("engine did not start");
        engine->Release();
        return;
    }
    // Both effects are set to full strength and enabled whatever the layout code. The interfaces
    // are released at once, since the engine object carries the settings.
    if (c.effects & kSpectral) {
        IFxSpectralA* a = NULL;
        IFxSpectralB* b = NULL;
        engine->QueryInterface(IID_IFxSpectralA, reinterpret_cast<PVOID*>(&a));
        engine->QueryInterface(IID_IFxSpectralB, reinterpret_cast<PVOID*>(&b));
        a->SetInt1(1), a->SetFloat1(1.0f), a->SetInt2(1), a->SetFloat2(1.0f), a->Enable(1);
        b->SetInt1(1), b->SetFloat1(1.0f), b->SetInt2(1), b->SetFloat2(1.0f), b->Enable(1);
        a->Release();
        b->Release();
    }
    // Declared outside the branch because the tap keeps pulling from it during the timed loop; it
    // has to outlive the tap.
    NoiseStream stream;
    PUNKNOWN tap = NULL;
    if (c.effects & (kMixTap | kMixTap44k | kDirect)) {
        // 16-bit stereo: four bytes per frame, hence the block alignment of 4 and the byte rate of
        // four times the sample rate.
        WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, c.rate, c.rate * 4, 4, 16, 0};
        HRESULT made;
        // A direct output plays at the device rate, so the format stays as built. It is tested
        // first and wins if a mix tap bit is set too.
        if (c.effects & kDirect) {
            made = engine->CreateDirectOutput(&tap, &stream, &format);
        } else {
            // Mix taps have a rate of their own, whatever the device runs at, and the byte rate
            // has to follow it.
            format.nSamplesPerSec = (c.effects & kMixTap44k) ? 44100 : 48000;
            format.nAvgBytesPerSec = format.nSamplesPerSec * 4;
            made = engine->CreateMixTap(&tap, &stream, &format);
        }
        if (made != 0) {
            state.SkipWithError("no tap");
            engine->Release();
            return;
        }
    }
    // A byte offset into the ring, moved on by FillBlock.
    ULONG position = 0;
    ULONG frames = 0;
    for (auto _ : state) {
        const ULONG before = position;
        hub.m_Element->FillBlock(hub.m_Ring.data(), ULONG(hub.m_Ring.size()), &position);
        // Turns the advance of the write position into frames, across the wrap too. In a ring of
        // 8192 bytes, a move from 7680 to 512 gives (512 + 8192 - 7680) % 8192 = 1024 bytes, or
        // 256 frames of 16-bit stereo. Adding the size first keeps the unsigned difference from
        // going below zero. A call that filled exactly one whole ring would count as nothing.
        frames += ((position + ULONG(hub.m_Ring.size()) - before) % ULONG(hub.m_Ring.size())) /
                  (object->OutputStage()->BytesPerFrame());
    }
    // The frame count already covers all iterations, so a plain rate is used and no multiplication
    // by the iteration count.
    state.counters["rtf"] = benchmark::Counter(double(frames) / c.rate, benchmark::Counter::kIsRate);
    // The tap goes first, while both the engine and the stream it reads from still exist.
    if (tap != NULL) {
        tap->Release();
    }
    engine->Stop();
    engine->Release();
    fxtest::CSourceNode::SetSource(NULL, NULL);
    (void)name;
}

// The rate stages alone, per channel count, beside libsoxr on the same data.
enum RateStage { kUp2, kUp4, kDown6 };

// Times one rate stage by itself, with the kernels of one processor variant, on a fixed 128-frame
// block per channel.
void RateOurs(benchmark::State& state, RateStage stage, ULONG channels, KitCpuVariant variant) {
    // Holds for the rest of the function. A variant that the processor cannot run is reported as
    // skipped, not measured with other code.
    KitCpuVariantScope scope(variant);
    if (scope.Status() != KIT_STS_NO_ERR) {
        state.SkipWithError("the processor lacks this variant");
        return;
    }
    // Each channel has 36 zero samples in front of its block, so there is valid history before the
    // pointer handed to the stages. The output takes 512 frames, which is 128 at the largest
    // factor, 4.
    std::vector<std::vector<float>> in(channels, std::vector<float>(36 + 128)), out(channels, std::vector<float>(512));
    Noise noise;
    std::vector<const FLOAT*> inputs(channels);
    std::vector<FLOAT*> outputs(channels);
    for (ULONG c = 0; c < channels; ++c) {
        // Channels start 200 samples apart in the noise, so they carry different data.
        std::memcpy(&in[c][36], &noise.table[c * 200], 128 * sizeof(float));
        inputs[c] = &in[c][36];
        outputs[c] = out[c].data();
    }
    // Looked up after the scope is open, so that the variant asked for here is the one the case
    // requested.
    const FX_STAGE_KERNELS* kernels = FxStageKernelsFor(GetCpuVariant());
    // The x4 stage needs one object per channel because each keeps its own state. They and the
    // decimator are created for every stage, outside the timed loop, though only one kind is used.
    std::vector<CFxUpsampler4x*> up(channels);
    for (ULONG c = 0; c < channels; ++c) {
        up[c] = new CFxUpsampler4x();
    }
    // The output stage's one decimator for all its channels.
    CFxDecimator6* down = new CFxDecimator6(channels);
    for (auto _ : state) {
        if (stage == kDown6) {
            down->Process(inputs.data(), outputs.data(), 128);
        } else {
            for (ULONG c = 0; c < channels; ++c) {
                if (stage == kUp2) {
                    FxUpsample2x(kernels, &in[c][36], 128, out[c].data());
                } else {
                    up[c]->Process(&in[c][36], out[c].data());
                }
            }
        }
        benchmark::DoNotOptimize(out[0][0]);
    }
    // Input frames per second: the library multiplies 128 by the iterations and divides by the
    // time. Frames count once for all channels, just as in RateSoxr, so the two figures can be
    // divided.
    state.counters["in_frames"] = benchmark::Counter(128.0, benchmark::Counter::kIsIterationInvariantRate);
    for (ULONG c = 0; c < channels; ++c) {
        delete up[c];
    }
    delete down;
}

// The libsoxr side of the comparison: the same block length, channel counts and ratios, at medium
// quality and on one thread.
void RateSoxr(benchmark::State& state, RateStage stage, ULONG channels) {
    const double outRate = stage == kUp2 ? 96000.0 : stage == kUp4 ? 192000.0 : 8000.0;
    // Interleaved floats on both sides, so one buffer holds all channels, unlike the separate
    // planes of RateOurs.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t soxr = soxr_create(48000.0, outRate, channels, &error, &io, &quality, &runtime);
    if (error != nullptr) {
        state.SkipWithError(error);
        return;
    }
    Noise noise;
    // Room for the x4 case plus a margin, since libsoxr buffers internally and need not return the
    // same number of frames from each call. For eight channels that is 4160 / 8 = 520 frames.
    std::vector<float> in(128 * channels), out(512 * channels + 64);
    std::memcpy(in.data(), noise.table.data(), in.size() * sizeof(float));
    // The converter runs on as one endless stream and is never flushed, so the loop measures
    // steady conversion without start or end.
    for (auto _ : state) {
        size_t done = 0;
        soxr_process(soxr, in.data(), 128, nullptr, out.data(), out.size() / channels, &done);
        benchmark::DoNotOptimize(out[0]);
    }
    state.counters["in_frames"] = benchmark::Counter(128.0, benchmark::Counter::kIsIterationInvariantRate);
    soxr_delete(soxr);
}

// Names the layout codes used in this bench; any code other than 1, 4 and 6 comes out as 7.1.
const char* LayoutName(ULONG code) {
    return code == 1 ? "headphones" : code == 4 ? "stereo" : code == 6 ? "5.1" : "7.1";
}

// A six-channel voice's pull side: noise into every plane.
class NoiseVoice final : public IFxSourceNode {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Interface) override {
        *Interface = NULL;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // Planes points to eight plane pointers, and a NULL entry marks a channel that is not wanted.
    // The offset moves as in Noise::Mix, within the lower half of the table.
    STDMETHODIMP_(NTSTATUS) ProcessBlock(PVOID Planes, ULONG Frames, PVOID) override {
        FLOAT* const* planes = static_cast<FLOAT* const*>(Planes);
        for (ULONG c = 0; c < 8; ++c) {
            if (planes[c] != NULL) {
                m_Offset = (m_Offset + 977) & 0x7FFF;
                std::memcpy(planes[c], &m_Noise.table[m_Offset], Frames * sizeof(FLOAT));
            }
        }
        return 0;
    }
    // Takes the new reference before dropping the old one, so connecting the same sink again
    // cannot release its last reference in between. NULL disconnects.
    STDMETHODIMP_(NTSTATUS) Connect(IFxVoice* Sink) override {
        if (Sink != NULL) {
            Sink->AddRef();
        }
        if (m_Sink != NULL) {
            m_Sink->Release();
        }
        m_Sink = Sink;
        return 0;
    }
    STDMETHODIMP_(NTSTATUS) ProcessStereoBlock(FLOAT*, FLOAT*, FLOAT*, ULONG) override { return 0; }

    Noise m_Noise;
    ULONG m_Offset = 0;
    IFxVoice* m_Sink = NULL;
};

// The adapter's two fetches per 128-frame block of a six-channel voice,
// with Pro Logic IIx delaying the others or without.
void Adapter(benchmark::State& state, BOOL ProLogic) {
    BenchHub hub;
    PFXENGINE engine = NULL;
    CreateFxEngine(&engine, &hub, NULL);
    CFxParams* params = static_cast<CFxEngine*>(engine)->Params();
    // The layout and the Pro Logic switch are stored before the adapter is created. The engine is
    // never started here; it only supplies its parameters to the adapter.
    FxStore(params->OutputMode, 6u);
    FxStore(params->Pl2xParams[0], ProLogic ? 1u : 0u);
    NoiseVoice voice;
    PUNKNOWN adapter = NULL;
    FxCreateVoiceAdapter(static_cast<CFxEngine*>(engine), &voice, 48000, 6, 32, 6, &adapter);
    IFxVoiceSplit* split = NULL;
    adapter->QueryInterface(IID_IFxVoiceSplit, reinterpret_cast<PVOID*>(&split));
    // The split interface holds its own reference, so the adapter lives on until split is
    // released.
    adapter->Release();
    std::vector<std::vector<FLOAT>> out(6, std::vector<FLOAT>(128));
    std::vector<FLOAT> first(128), left(128), right(128);
    // Eight entries, of which the last two stay NULL for a six-channel voice.
    PVOID table[8] = {};
    for (ULONG c = 0; c < 6; ++c) {
        table[c] = out[c].data();
    }
    for (auto _ : state) {
        // Each iteration fetches the front channels first and the rest second, both for the same
        // 128 frames, which together make one block of 2.67 ms.
        split->FetchFront(first.data(), left.data(), right.data(), 128);
        split->FetchOthers(table, 128);
        benchmark::DoNotOptimize(out[5][127]);
    }
    state.counters["rtf"] = benchmark::Counter(128.0 / 48000.0, benchmark::Counter::kIsIterationInvariantRate);
    // Makes the voice give up its reference to the sink, which would otherwise remain after the
    // adapter and engine are released.
    voice.Connect(NULL);
    split->Release();
    engine->Release();
}

// The capture path's effects on 48 kHz 16-bit stereo, 96 frames a call (a
// 2 ms tick).
enum CaptureCase { kMicEcho, kMicMagic, kVocalEcho, kVocalLocal };

// Sets up either a microphone or a vocal effect, leaving the other pointer NULL, and the loop uses
// that to choose the call. The engine serves only to create the effect and is not started.
void Capture(benchmark::State& state, CaptureCase c) {
    BenchHub hub;
    PFXENGINE engine = NULL;
    CreateFxEngine(&engine, &hub, NULL);
    PUNKNOWN made = NULL;
    IFxMicEffect* mic = NULL;
    IFxVocalEffect* vocal = NULL;
    if (c == kMicEcho || c == kMicMagic) {
        engine->CreateMicEffect(&made);
        // A plain cast that adds no reference, so the single release of made at the end is enough;
        // the vocal branch does the same.
        mic = static_cast<IFxMicEffect*>(made);
        mic->Enable(1);
        mic->SetMode(c == kMicMagic ? 1 : 0);
        mic->SetMagicVoicePreset(2);
    } else {
        engine->CreateVocalFx(&made);
        vocal = static_cast<IFxVocalEffect*>(made);
        if (c == kVocalEcho) {
            vocal->SetMode(1, 0, 0);
            vocal->SetEchoEnable(1);
            vocal->SetMagicVoiceEnable(1);
            vocal->SetMagicVoicePreset(2);
        } else {
            vocal->SetLocalEnable(1);
        }
    }
    Noise noise;
    std::vector<SHORT> block(2 * 96);
    ULONG offset = 0;
    for (auto _ : state) {
        // The effect writes its result back into the block, so new noise goes in before each call.
        // This filling is part of the measured time.
        for (SHORT& s : block) {
            offset = (offset + 1) & 0xFFFF;
            s = SHORT(noise.table[offset]);
        }
        if (mic != NULL) {
            mic->Process16(block.data(), 96, 0);
        } else {
            vocal->Process16(block.data(), 96, 1);
        }
        benchmark::DoNotOptimize(block[0]);
    }
    state.counters["rtf"] = benchmark::Counter(96.0 / 48000.0, benchmark::Counter::kIsIterationInvariantRate);
    made->Release();
    engine->Release();
}

void RegisterAll() {
    for (ULONG code : {4u, 6u, 7u}) {
        // Collects the bits of the effects that suit this layout. For stereo that is 1 + 2 + 4 + 8
        // + 64 = 79, and for 5.1 and 7.1 the subwoofer mute adds 32 to make 111.
        ULONG all = 0;
        for (const auto& [effect, label] : kEffects) {
            if (effect == kMuteSub && code == 4) {
                continue;  // no LFE channel in the stereo mix
            }
            if (effect == kMatrixC) {
                continue;  // fold C and fold B are alternatives; B joins "all"
            }
            all |= effect;
            const std::string name = std::string("Stage/") + LayoutName(code) + "/48000/" + label;
            benchmark::RegisterBenchmark(name.c_str(), Stage, Case{code, 48000, effect, 0}, name);
        }
        const std::string name = std::string("Stage/") + LayoutName(code) + "/48000/all";
        benchmark::RegisterBenchmark(name.c_str(), Stage, Case{code, 48000, all, 0}, name);
        // Skipped in the loop above, so fold C gets its own case here and is measured alone.
        const std::string foldC = std::string("Stage/") + LayoutName(code) + "/48000/foldC";
        benchmark::RegisterBenchmark(foldC.c_str(), Stage, Case{code, 48000, kMatrixC, 0}, foldC);
    }
    // The other device rates run with all effects off, so that what they add over the 48 kHz case
    // is the rate stage.
    for (ULONG rate : {96000u, 192000u, 8000u}) {
        const std::string name = "Stage/7.1/" + std::to_string(rate) + "/off";
        benchmark::RegisterBenchmark(name.c_str(), Stage, Case{7, rate, kNone, 0}, name);
    }
    benchmark::RegisterBenchmark("Stage/7.1/48000/format0-dithered", Stage, Case{7, 48000, kDither, 0}, "");
    benchmark::RegisterBenchmark("Stage/7.1/48000/format5-float", Stage, Case{7, 48000, kNone, 5}, "");
    benchmark::RegisterBenchmark("Stage/headphones/48000/spectralA", Stage, Case{1, 48000, kSpectral, 0}, "");
    // The baseline for spectralA, since the layout loop above does not cover the headphone code.
    benchmark::RegisterBenchmark("Stage/headphones/48000/off", Stage, Case{1, 48000, kNone, 0}, "");
    benchmark::RegisterBenchmark("Stage/stereo/48000/spectralB", Stage, Case{4, 48000, kSpectral, 0}, "");
    for (ULONG code : {4u, 7u}) {
        const std::string layout = std::string("Stage/") + LayoutName(code) + "/48000/";
        benchmark::RegisterBenchmark((layout + "mixtap").c_str(), Stage, Case{code, 48000, kMixTap, 0}, "");
        benchmark::RegisterBenchmark((layout + "mixtap44k").c_str(), Stage, Case{code, 48000, kMixTap44k, 0}, "");
        benchmark::RegisterBenchmark((layout + "direct").c_str(), Stage, Case{code, 48000, kDirect, 0}, "");
    }
    benchmark::RegisterBenchmark("Adapter/5.1/48000/pl2x", Adapter, TRUE);
    benchmark::RegisterBenchmark("Adapter/5.1/48000/plain", Adapter, FALSE);
    benchmark::RegisterBenchmark("Capture/mic/echo", Capture, kMicEcho);
    benchmark::RegisterBenchmark("Capture/mic/magic", Capture, kMicMagic);
    benchmark::RegisterBenchmark("Capture/vocal/echo+magic", Capture, kVocalEcho);
    benchmark::RegisterBenchmark("Capture/vocal/local", Capture, kVocalLocal);
    const std::pair<RateStage, const char*> stages[] = {{kUp2, "x2"}, {kUp4, "x4"}, {kDown6, "div6"}};
    for (const auto& [stage, label] : stages) {
        for (ULONG channels : {2u, 8u}) {
            // The three cases of a stage and channel count share this suffix, for example x2/8ch.
            // PrintTable relies on it to put them in one row.
            const std::string suffix = std::string(label) + "/" + std::to_string(channels) + "ch";
            benchmark::RegisterBenchmark(("Rate/sse2/" + suffix).c_str(), RateOurs, stage, channels, KIT_CPU_SSE2);
            benchmark::RegisterBenchmark(("Rate/avx2/" + suffix).c_str(), RateOurs, stage, channels, KIT_CPU_AVX2);
            benchmark::RegisterBenchmark(("Rate/soxr/" + suffix).c_str(), RateSoxr, stage, channels);
        }
    }
}

// The closing tables: each case's real-time factor and the rate stages
// beside libsoxr (medians of the repetitions).
class TableReporter : public CBenchReporter {
public:
    void PrintTable() const {
        std::printf("\n%-40s %14s\n", "case", "real-time x");
        for (const auto& [name, runs] : Runs()) {
            // rfind with position 0 matches only at the start of the name, so this is a prefix
            // test. The Rate cases have no rtf counter and go into the second table.
            if (name.rfind("Stage/", 0) != 0 && name.rfind("Adapter/", 0) != 0 && name.rfind("Capture/", 0) != 0) {
                continue;
            }
            const BenchFigures factors = Figures(name, "rtf");
            std::printf("%-40s %14.0f\n", name.c_str(), BenchMedian(factors));
            // Only the three cases with all of a layout's effects on go into the summary; the
            // others appear in the printed table alone.
            if (name.ends_with("/48000/all")) {
                BenchSummaryRow("engine", name, "real time", BenchRatio::Speed, factors);
            }
        }
        std::printf("\n%-14s %14s %14s %14s %8s %8s\n", "rate stage", "sse2 frames/s", "avx2 frames/s", "soxr frames/s",
                    "sse2 x", "avx2 x");
        for (const auto& [name, runs] : Runs()) {
            // The libsoxr case leads each row, so a run whose filter leaves those cases out prints
            // no rate rows.
            if (name.rfind("Rate/soxr/", 0) != 0) {
                continue;
            }
            // Ten is the length of Rate/soxr/, which leaves the stage and channel count to look up
            // the two variants of our own.
            const std::string suffix = name.substr(10);
            const BenchFigures soxr = Figures(name, "in_frames");
            const BenchFigures sse2 = Figures("Rate/sse2/" + suffix, "in_frames");
            const BenchFigures avx2 = Figures("Rate/avx2/" + suffix, "in_frames");
            const BenchFigures sse2Ratios = BenchRatios(sse2, soxr);
            const BenchFigures avx2Ratios = BenchRatios(avx2, soxr);
            std::printf("%-14s %14.0f %14.0f %14.0f %8.2f %8.2f\n", suffix.c_str(), BenchMedian(sse2),
                        BenchMedian(avx2), BenchMedian(soxr), BenchMedian(sse2Ratios), BenchMedian(avx2Ratios));
            BenchSummaryRow("engine", "rate " + suffix + " sse2", "soxr", BenchRatio::Speed, sse2Ratios);
            BenchSummaryRow("engine", "rate " + suffix + " avx2", "soxr", BenchRatio::Speed, avx2Ratios);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv before anything is registered or run.
    benchmark::Initialize(&argc, argv);
    RegisterAll();
    TableReporter reporter;
    // With a reporter passed in, the library sends it every run, and the table is printed
    // afterwards because its ratios need the figures of all cases.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintTable();
    benchmark::Shutdown();
    return 0;
}
