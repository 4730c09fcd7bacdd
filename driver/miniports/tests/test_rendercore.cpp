// The analog render core with the effect engine stood in: the writer's DMA
// buffer sizes, the hub's engine requests and the output ring's sizes, the
// spans a wrapping ring hands the writer, the render tick driving the engine
// and skipping while the miniport is held, and the writer across a suspend.
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "Ac3EncoderStream.h"
#include "DtsEncoder.h"
#include "board_fixture.h"
#include "burstcheck.h"
#include "FxEngine.h"
#include "FxStageDsp.h"
#include "pooltag.h"
#include "rendercore.h"

namespace {

// Renders a running byte count into the ring, a chosen number of bytes per call.
class StandInElement : public IFxAudioElement {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID* Object) override {
        *Object = PVOID(static_cast<PFXAUDIOELEMENT>(this));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) SetSink(IFxAudioSink* Sink) override {
        if (sink != nullptr) {
            sink->Release();
        }
        sink = Sink;
        if (sink != nullptr) {
            sink->AddRef();
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) FillBlock(PUCHAR Ring, ULONG RingSize, PULONG Position) override {
        const ULONG bytes = advances.empty() ? step : advances.front();
        if (!advances.empty()) {
            advances.erase(advances.begin());
        }
        for (ULONG i = 0; i < bytes; ++i) {
            Ring[*Position] = UCHAR(rendered++ * 7 + 1);
            *Position = (*Position + 1) % RingSize;
        }
        return STATUS_SUCCESS;
    }
    static UCHAR Byte(ULONG n) { return UCHAR(n * 7 + 1); }

    IFxAudioSink* sink = nullptr;
    std::vector<ULONG> advances;
    ULONG step = 384;
    ULONG rendered = 0;
};

// The engine as far as the hub reaches it: a tick writes one block out.
class StandInEngine : public IFxEngine {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Object) override {
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(HRESULT) ProcessTick() override {
        ++ticks;
        return output != nullptr ? output->Write() : E_FAIL;
    }
    STDMETHODIMP_(HRESULT) Start(ULONG SampleRate, ULONG SpeakerConfig, ULONG ProcessingRate) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP_(HRESULT) Stop() override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT)
    Configure(ULONG MaxVoices, ULONG Max3dVoices, ULONG FlagA, ULONG FlagB, ULONG RendererValue, ULONG Dual2D,
              ULONG AllowStealing2D, ULONG SecondRate, ULONG SampleRate, ULONG LatencyMs) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP_(HRESULT)
    CreateVoice(PUNKNOWN* Voice, IRenderPullSource* Source, PWAVEFORMATEX Format, ULONG Is3D,
                ULONG_PTR Argument) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP_(HRESULT) SetSpeakerConfig(ULONG SpeakerConfig) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) SetSampleRate(ULONG SpeakerConfig, ULONG SampleRate) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) SetChannelLevels(const LONG* Levels) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) SetChannelMap(const ULONG* Map) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) Reserved12() override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) SetBassManagement(ULONG Enable, ULONG Value) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) SetBassCornerFrequency(ULONG Frequency) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) SetLowPassFlag(ULONG Value) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) CreateMixTap(PUNKNOWN* Tap, IRenderPullSource* Source, PWAVEFORMATEX Format) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP_(HRESULT) GetPeakLevels(PUSHORT Levels, ULONG Count) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) SetOutputChannels(ULONG Count) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) CreateMicEffect(PUNKNOWN* MicEffect) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) SetDual2D(ULONG Enable) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) SetDecoderParams(const ULONG* Params) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) SetStageValue(ULONG Value) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) SetBitDepthMode(ULONG Mode) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) EnableLevelMeters(ULONG Enable) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) GetLevelMeters(PLONG Meters) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) SetMuteSubwoofer(ULONG Mute) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) SetBassBypass(ULONG Bypass) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT)
    CreateMultichannelVoice(PUNKNOWN* Voice, IRenderPullSource* Source, PWAVEFORMATEX Format,
                            ULONG_PTR Argument) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP_(HRESULT) SetDither(ULONG Enable) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) GetVersionInfo(PUCHAR Block) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) SetDolbyBoost3dB(ULONG Enable) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) SetDownmixVariant(ULONG Variant) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) SetVirtualizerFlags(ULONG Flags) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) SetHighRatePath(ULONG Enable) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) SetRolloffFactor(FLOAT Factor) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT)
    CreateStereoVoice(PUNKNOWN* Voice, IRenderPullSource* Source, PWAVEFORMATEX Format, ULONG_PTR Argument) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP_(HRESULT)
    CreateDirectOutput(PUNKNOWN* Output, IRenderPullSource* Source, PWAVEFORMATEX Format) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) CreateVocalFx(PUNKNOWN* VocalFx) override { return E_NOTIMPL; }
    STDMETHODIMP_(HRESULT) SetMasterGain(LONG Level) override { return E_NOTIMPL; }
    IFxAudioSink* output = nullptr;
    std::atomic<int> ticks{0};
};

// The miniport as the render tick queries it for the hub.
class StandInMiniport : public IUnknown {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID* Object) override {
        return hub->NonDelegatingQueryInterface(Iid, Object);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    CRenderHub* hub = nullptr;
};

class RenderCoreTest : public BoardTest {
protected:
    void SetUp() override {
        InstallFirmwareFiles();
        StartCard(Board(0x5E27, 0xA104));
        KeInitializeMutex(&mutex, 0);
        recording = CPrmdtrBuffer::Create(fdo);
        owner = {&miniport, Context()->MiniportExts[PAIR_SLOT_ANALOG],
                 nullptr,   Adapter(),
                 &mutex,    &engineRunning,
                 &engine,   &outputOpen,
                 recording, CodedFormat,
                 &codedTag};
        writer = new (NonPagedPool, PoolTag("WMIX")) CAnalogOutputWriter(nullptr, &owner);
        writer->NonDelegatingAddRef();
        hub = new (NonPagedPool, PoolTag("WAVE")) CRenderHub(nullptr, &owner, static_cast<PANALOGOUTPUT>(writer));
        hub->NonDelegatingAddRef();
        miniport.hub = hub;
    }
    void TearDown() override {
        element.SetSink(nullptr);  // the stage drops the output stream
        hub->NonDelegatingRelease();
        writer->NonDelegatingRelease();
        CPrmdtrBuffer::Destroy(recording);
        BoardTest::TearDown();
    }

    NTSTATUS Request(ULONG request, ULONG rate, USHORT channels, USHORT bits, IFxAudioSink** sink = nullptr) {
        WAVEFORMATEX format{
            WAVE_FORMAT_PCM, channels, rate, rate * channels * bits / 8, USHORT(channels * bits / 8), bits, 0};
        IFxAudioSink* out = nullptr;
        const NTSTATUS status = hub->HandleEngineRequest(request, &out, &element, &format);
        if (sink != nullptr) {
            *sink = out;
        }
        return status;
    }

    ULONG RingSize() {
        PUCHAR ring = nullptr;
        ULONG size = 0;
        WAVEFORMATEX format{};
        EXPECT_NE(hub->CurrentStream(), nullptr);
        hub->CurrentStream()->GetInfo(&ring, &size, &format);
        return size;
    }

    // A coded request of six channels at 48 kHz played for 200 ms, the writer
    // kept ahead of the channel as the output stage's latency keeps it: the
    // card plays bursts flagged as data, whole, of the kind, with no gaps.
    void ExpectBurstsFlaggedAsData(USHORT bits, int dataType, int lengthBits) {
        ASSERT_EQ(Request(1, 48000, 6, bits, &standIn.output), STATUS_SUCCESS);
        element.step = 96 * 6 * bits / 8;  // one 2 ms tick at 48 kHz
        ASSERT_EQ(standIn.output->Start(), STATUS_SUCCESS);
        for (int tick = 0; tick < 4; ++tick) {
            ASSERT_EQ(standIn.output->Write(), STATUS_SUCCESS);
        }
        wdk::clock::AdvanceMilliseconds(200);
        EXPECT_EQ(standIn.output->Stop(0), STATUS_SUCCESS);

        const card::PlayedSignal played = card->Dma().TakePlayed(0);
        EXPECT_TRUE(played.nonAudio);
        const burstcheck::Report report = burstcheck::Check(played.bytes.data(), played.bytes.size());
        for (const std::string& error : report.errors) {
            ADD_FAILURE() << error;
        }
        ASSERT_GE(report.bursts.size(), 2u);
        EXPECT_EQ(report.gaps, 0u);
        for (const burstcheck::Burst& burst : report.bursts) {
            EXPECT_EQ(burst.dataType, dataType);
            EXPECT_EQ(burst.lengthBits, lengthBits);
        }
    }

    // Each pool allocation of a coded request of six channels at 48 kHz fails
    // in turn: a failed request leaves no pool, no stream and the writer
    // closed; the first that succeeds gives everything back at teardown
    // through the stage's release.
    void ExpectEveryPoolFailureLeavesNoPool(USHORT bits) {
        auto blocks = [] {
            ULONG total = 0;
            for (const wdk::PoolLeak& leak : wdk::OutstandingPool()) {
                total += leak.blocks;
            }
            return total;
        };
        const ULONG before = blocks();
        for (int failAt = 0;; ++failAt) {
            SCOPED_TRACE(failAt);
            int seen = 0;
            wdk::SetPoolAllocationFilter([&](POOL_TYPE, SIZE_T, ULONG) { return seen++ != failAt; });
            const NTSTATUS status = Request(1, 48000, 6, bits);
            wdk::SetPoolAllocationFilter(nullptr);
            if (NT_SUCCESS(status)) {
                EXPECT_GE(failAt, 4) << "engine ring, encoder stream, encoder and its ring at least";
                element.SetSink(nullptr);
                EXPECT_EQ(blocks(), before);
                break;
            }
            EXPECT_EQ(hub->CurrentStream(), nullptr);
            EXPECT_EQ(outputOpen, 0);
            EXPECT_EQ(blocks(), before);
        }
    }

    // The digital output mode as the render core asks it: 0 plays PCM.
    static BOOLEAN CodedFormat(PVOID Context, PWAVEFORMATEX Format) {
        const USHORT tag = *static_cast<USHORT*>(Context);
        *Format = {tag, 2, 48000, 192000, 4, 16, 0};
        return tag != 0;
    }

    USHORT codedTag = 0;
    KMUTEX mutex;
    volatile LONG engineRunning = 1;
    StandInEngine standIn;
    IFxEngine* volatile engine = &standIn;
    volatile LONG outputOpen = 0;
    StandInMiniport miniport;
    StandInElement element;
    RENDER_OWNER owner{};
    CAnalogOutputWriter* writer = nullptr;
    CRenderHub* hub = nullptr;
    CPrmdtrBuffer* recording = nullptr;
};

TEST_F(RenderCoreTest, WriterBufferHoldsFiveHundredTwelveBlocksPerElevenKilohertz) {
    struct Case {
        ULONG rate;
        USHORT channels;
        ULONG bytes;
    } cases[] = {{44100, 2, 8192}, {8000, 1, 1024}, {48000, 2, 8192}};
    for (const Case& c : cases) {
        WAVEFORMATEX format{WAVE_FORMAT_PCM,        c.channels, c.rate, c.rate * 2 * c.channels,
                            USHORT(2 * c.channels), 16,         0};
        ASSERT_EQ(writer->Open(&format), STATUS_SUCCESS) << c.rate;
        EXPECT_EQ(writer->Open(&format), STATUS_UNSUCCESSFUL);
        PVOID buffer = nullptr;
        ULONG size = 0;
        WAVEFORMATEX kept{};
        ASSERT_EQ(writer->GetInfo(&buffer, &size, &kept), STATUS_SUCCESS);
        EXPECT_EQ(size, c.bytes) << c.rate;
        writer->Close();
    }
}

TEST_F(RenderCoreTest, HubOpensOneOutputStreamForAFormatItTakes) {
    EXPECT_EQ(Request(129, 48000, 2, 16), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(Request(1, 32000, 2, 16), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Request(1, 48000, 3, 16), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(outputOpen, 0);

    ASSERT_EQ(Request(1, 48000, 2, 16), STATUS_SUCCESS);
    EXPECT_EQ(RingSize(), 8192u);
    EXPECT_EQ(outputOpen, 1);
    EXPECT_EQ(Request(1, 48000, 2, 16), STATUS_UNSUCCESSFUL);

    // The stage drops the stream with its graph; the next graph gets a new one.
    element.SetSink(nullptr);
    EXPECT_EQ(hub->CurrentStream(), nullptr);
    EXPECT_EQ(outputOpen, 0);
    ASSERT_EQ(Request(1, 192000, 8, 32), STATUS_SUCCESS);
    EXPECT_EQ(RingSize(), 278528u);
}

// The ring and its position count frames of the format's block align, also
// where 24-bit samples sit in 32-bit containers.
TEST_F(RenderCoreTest, TheOutputRingCountsFramesOfTheFormatsBlock) {
    struct Case {
        USHORT channels;
        USHORT bits;
        USHORT block;
        ULONG ring;
    } cases[] = {{2, 16, 4, 8192}, {2, 24, 8, 16384}, {6, 24, 24, 49152}, {2, 32, 8, 16384}};
    for (const Case& c : cases) {
        WAVEFORMATEX format{WAVE_FORMAT_PCM, c.channels, 48000, 48000u * c.block, c.block, c.bits, 0};
        IFxAudioSink* sink = nullptr;
        ASSERT_EQ(hub->HandleEngineRequest(1, &sink, &element, &format), STATUS_SUCCESS) << c.block;
        EXPECT_EQ(RingSize(), c.ring) << c.block;
        // One frame ahead of the writer's start.
        ASSERT_EQ(sink->SetWritePosition(1), STATUS_SUCCESS);
        ULONG position = 0;
        ASSERT_EQ(hub->CurrentStream()->GetPosition(&position), STATUS_SUCCESS);
        EXPECT_EQ(position, c.block) << c.block;
        element.SetSink(nullptr);
    }
}

TEST_F(RenderCoreTest, WrappedRingReachesTheWriterInOrder) {
    IFxAudioSink* sink = nullptr;
    ASSERT_EQ(Request(1, 48000, 2, 16, &sink), STATUS_SUCCESS);
    ASSERT_NE(element.sink, nullptr);
    element.advances = {8000, 392};  // the second span wraps: 8000 -> 200
    ASSERT_EQ(sink->Write(), STATUS_SUCCESS);
    ASSERT_EQ(sink->Write(), STATUS_SUCCESS);

    PVOID buffer = nullptr;
    ULONG size = 0;
    WAVEFORMATEX format{};
    ASSERT_EQ(writer->GetInfo(&buffer, &size, &format), STATUS_SUCCESS);
    ASSERT_EQ(size, 8192u);
    auto dma = static_cast<PUCHAR>(buffer);
    for (ULONG i = 0; i < 192; ++i) {
        ASSERT_EQ(dma[8000 + i], StandInElement::Byte(8000 + i)) << i;
    }
    for (ULONG i = 0; i < 200; ++i) {
        ASSERT_EQ(dma[i], StandInElement::Byte(8192 + i)) << i;
    }
    ULONG offset = 0;
    EXPECT_EQ(writer->GetWriteOffset(&offset), STATUS_SUCCESS);
    EXPECT_EQ(offset, 200u);
}

TEST_F(RenderCoreTest, RenderTickRunsTheEngineAndSkipsWhileTheMiniportIsHeld) {
    ASSERT_EQ(Request(1, 48000, 2, 16, &standIn.output), STATUS_SUCCESS);
    ASSERT_EQ(standIn.output->Start(), STATUS_SUCCESS);
    wdk::clock::AdvanceMilliseconds(10);
    EXPECT_GE(standIn.ticks, 5);
    EXPECT_GT(element.rendered, 0u);

    std::atomic<int> phase{0};
    std::thread holder([&] {
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        phase = 1;
        while (phase != 2) {
            std::this_thread::yield();
        }
        KeReleaseMutex(&mutex, FALSE);
    });
    while (phase != 1) {
        std::this_thread::yield();
    }
    const int before = standIn.ticks;
    wdk::clock::AdvanceMilliseconds(10);
    EXPECT_EQ(standIn.ticks, before);
    phase = 2;
    holder.join();
    wdk::clock::AdvanceMilliseconds(4);
    EXPECT_GT(standIn.ticks, before);

    // What the stand-in rendered is what the chip played.
    const card::PlayedSignal played = card->Dma().TakePlayed(0);
    size_t start = 0;
    while (start < played.bytes.size() && played.bytes[start] == 0) {
        ++start;
    }
    ASSERT_GT(played.bytes.size(), start + 64);
    for (size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(played.bytes[start + i], StandInElement::Byte(ULONG(i))) << i;
    }
    EXPECT_EQ(standIn.output->Stop(0), STATUS_SUCCESS);
}

TEST_F(RenderCoreTest, WriterStopsOnSuspendAndPlaysOnAfterResume) {
    ASSERT_EQ(Request(1, 48000, 2, 16, &standIn.output), STATUS_SUCCESS);
    ASSERT_EQ(standIn.output->Start(), STATUS_SUCCESS);
    ASSERT_TRUE(card->Dma().Channel(0)->IsRunning());

    writer->PowerChange(OUTPUT_POWER_DEVICE, 4);
    EXPECT_FALSE(card->Dma().Channel(0)->IsRunning());
    const int suspendedAt = standIn.ticks;
    wdk::clock::AdvanceMilliseconds(10);
    EXPECT_EQ(standIn.ticks, suspendedAt);

    writer->PowerChange(OUTPUT_POWER_DEVICE, 1);
    EXPECT_TRUE(card->Dma().Channel(0)->IsRunning());
    wdk::clock::AdvanceMilliseconds(10);
    EXPECT_GT(standIn.ticks, suspendedAt);
    EXPECT_EQ(standIn.output->Stop(0), STATUS_SUCCESS);
    EXPECT_FALSE(card->Dma().Channel(0)->IsRunning());
}

TEST_F(RenderCoreTest, TheAnalogMiniportHostsTheEngineThroughItsOwnHub) {
    PRENDERHUB own = nullptr;
    ASSERT_EQ(Context()->MiniportExts[PAIR_SLOT_ANALOG]->QueryInterface(IID_IRenderHub, reinterpret_cast<PVOID*>(&own)),
              STATUS_SUCCESS);
    WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    IFxAudioSink* sink = nullptr;
    EXPECT_EQ(own->HandleEngineRequest(129, &sink, &element, &format), STATUS_NOT_IMPLEMENTED);
    ASSERT_EQ(own->HandleEngineRequest(1, &sink, &element, &format), STATUS_SUCCESS);
    // The miniport's writer took the playback engine: a class-A stream cannot.
    STREAM_ENGINE_REQUEST request{};
    request.Format = format;
    PSTREAMENGINE engine = nullptr;
    EXPECT_EQ(Adapter()->NewStreamEngine(&request, &engine), STATUS_UNSUCCESSFUL);
    element.SetSink(nullptr);
    EXPECT_EQ(Adapter()->NewStreamEngine(&request, &engine), STATUS_SUCCESS);
    engine->Close();
    own->Release();
}

// A stream that plays a distinct 16-bit ramp on each channel of a stereo
// voice and keeps what it handed out.
class RampSource : public IRenderPullSource {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) ReadFrames(PVOID Destination, ULONG Frames) override {
        auto out = static_cast<SHORT*>(Destination);
        for (ULONG n = 0; n < Frames; ++n, ++frame) {
            out[2 * n] = Value(0, frame);
            out[2 * n + 1] = Value(1, frame);
            left.push_back(out[2 * n]);
            right.push_back(out[2 * n + 1]);
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SetConsumer(IFxVoice*) override { return STATUS_SUCCESS; }
    static SHORT Value(ULONG Channel, ULONG Frame) {
        return SHORT(LONG((Frame * 37 + Channel * 1001) % 20000) - 10000);
    }

    ULONG frame = 0;
    std::vector<SHORT> left;
    std::vector<SHORT> right;
};

class EngineRenderTest : public RenderCoreTest, public ::testing::WithParamInterface<bool> {};

// An engine voice, mixed by the engine's own nodes, reaches what the chip
// plays: unchanged with every effect off, R - L on both sides with the
// vocal cancel at full level.
TEST_P(EngineRenderTest, AnEngineVoiceReachesThePlayedSignal) {
    const bool vocalCancel = GetParam();
    RampSource source;
    PFXENGINE fx = nullptr;
    ASSERT_EQ(CreateFxEngine(&fx, hub, nullptr), 0);
    fx->Configure(129, 129, 0, 0, ULONG(-1), 0, 0, 192000, 192000, 20);
    engine = fx;
    IFxKaraoke* karaoke = nullptr;
    ASSERT_EQ(fx->QueryInterface(IID_IFxKaraoke, reinterpret_cast<PVOID*>(&karaoke)), 0);
    ASSERT_EQ(fx->Start(48000, 4, 0), 0);  // the graph asks the hub for its output
    ASSERT_NE(hub->CurrentStream(), nullptr);
    if (vocalCancel) {
        karaoke->SetVocalCancelLevel(100);
        karaoke->SetVocalCancelEnable(1);
    }
    WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    PUNKNOWN voice = nullptr;
    ASSERT_EQ(fx->CreateVoice(&voice, &source, &format, 0, 0), 0);
    ASSERT_EQ(static_cast<IFxVoice*>(voice)->Start(), 0);
    for (int i = 0; i < 60; ++i) {
        wdk::clock::AdvanceMilliseconds(2);
    }
    const card::PlayedSignal played = card->Dma().TakePlayed(0);
    ASSERT_EQ(played.format.sampleRate, 48000u);
    std::vector<SHORT> samples(played.bytes.size() / 2);
    std::memcpy(samples.data(), played.bytes.data(), samples.size() * 2);
    size_t start = 0;
    while (start < samples.size() && samples[start] == 0) {
        ++start;
    }
    start -= start % 2;
    const size_t frames = (samples.size() - start) / 2;
    ASSERT_GE(frames, 2000u);
    ASSERT_LE(frames, source.left.size());
    for (size_t n = 0; n < frames; ++n) {
        const LONG l = source.left[n];
        const LONG r = source.right[n];
        ASSERT_EQ(samples[start + 2 * n], vocalCancel ? r - l : l) << n;
        ASSERT_EQ(samples[start + 2 * n + 1], vocalCancel ? r - l : r) << n;
    }
    voice->Release();
    karaoke->Release();
    fx->Stop();
    engine = &standIn;
    EXPECT_EQ(fx->Release(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EffectOffAndOn, EngineRenderTest, ::testing::Bool());

VOID CountFormat(PVOID Context, const WAVEFORMATEX* Format) {
    ++*static_cast<int*>(Context);
}

TEST_F(RenderCoreTest, PlaybackRecordingReadsWhatPlaysAndDumpsIt) {
    // Nothing plays: the microphone path gets silence for all it asked.
    std::vector<SHORT> mic(64, 0x1234);
    ULONG bytes = ULONG(mic.size() * 2);
    EXPECT_EQ(recording->Read(reinterpret_cast<PUCHAR>(mic.data()), &bytes, PRMDTR_READ_MIC), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(mic, std::vector<SHORT>(64, 0));

    // Setting the flag it has changes and persists nothing.
    int told = 0;
    PRMDTR_CALLBACK callback{CountFormat, &told};
    WAVEFORMATEX format{};
    recording->SetCallback(&callback, &format);
    EXPECT_EQ(format.nSamplesPerSec, 48000u);
    recording->SetRecording(FALSE);
    UCHAR stored = 0xFF;
    EXPECT_FALSE(ReadSetting(WSTR("PrmdtrActivate"), &stored));
    EXPECT_EQ(told, 0);
    recording->SetRecording(TRUE);
    EXPECT_TRUE(ReadSetting(WSTR("PrmdtrActivate"), &stored));
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(told, 1);

    std::filesystem::create_directories(machineRoot / "temp");
    WriteSetting(WSTR("DumpPrmdtr"), 1);
    ASSERT_EQ(Request(1, 48000, 2, 16, &standIn.output), STATUS_SUCCESS);
    EXPECT_EQ(told, 2);  // the writer attached while recording
    ASSERT_EQ(standIn.output->Start(), STATUS_SUCCESS);
    engineRunning = 0;  // the buffer plays on as it stands
    PVOID buffer = nullptr;
    ULONG size = 0;
    ASSERT_EQ(writer->GetInfo(&buffer, &size, &format), STATUS_SUCCESS);
    std::vector<SHORT> played(size / 2, 20000);
    std::memcpy(buffer, played.data(), size);

    std::vector<SHORT> mix(2 * 96, 20000);
    bytes = ULONG(mix.size() * 2);
    EXPECT_EQ(recording->Read(reinterpret_cast<PUCHAR>(mix.data()), &bytes, PRMDTR_READ_ADD), STATUS_UNSUCCESSFUL);
    wdk::clock::AdvanceMilliseconds(2);
    bytes = ULONG(mix.size() * 2);
    ASSERT_EQ(recording->Read(reinterpret_cast<PUCHAR>(mix.data()), &bytes, PRMDTR_READ_ADD), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 2u * 96 * 2);
    EXPECT_EQ(mix, std::vector<SHORT>(2 * 96, 32767));

    ASSERT_EQ(standIn.output->Stop(0), STATUS_SUCCESS);
    element.SetSink(nullptr);  // the stream closes the writer, which detaches and closes the dump
    wdk::clock::RunPending();
    size_t dumped = 0;
    for (const auto& entry : std::filesystem::directory_iterator(machineRoot / "temp")) {
        if (entry.path().filename().string().rfind("prmdtr_", 0) == 0) {
            dumped = std::filesystem::file_size(entry.path());
        }
    }
    EXPECT_GE(dumped, 2u * 96 * 2 + 44);
}

ULONG Word(const UCHAR* bytes, ULONG offset) {
    return bytes[offset] | ULONG(bytes[offset + 1]) << 8;
}

TEST_F(RenderCoreTest, TheAc3ModePutsAnEncoderStreamBeforeTheWriter) {
    codedTag = WAVE_FORMAT_DOLBY_AC3_SPDIF;
    IFxAudioSink* sink = nullptr;
    ASSERT_EQ(Request(1, 48000, 6, 16, &sink), STATUS_SUCCESS);
    PVOID buffer = nullptr;
    ULONG size = 0;
    WAVEFORMATEX format{};
    ASSERT_EQ(writer->GetInfo(&buffer, &size, &format), STATUS_SUCCESS);
    EXPECT_EQ(format.wFormatTag, WAVE_FORMAT_DOLBY_AC3_SPDIF);
    EXPECT_EQ(format.nChannels, 2);
    EXPECT_EQ(format.wBitsPerSample, 16);
    ASSERT_EQ(size, 8192u);

    // 2048 frames, 256 a call: one zero AC-3 frame, then the first burst.
    element.step = 256 * 12;
    for (int call = 0; call < 8; ++call) {
        ASSERT_EQ(sink->Write(), STATUS_SUCCESS);
    }
    auto dma = static_cast<const UCHAR*>(buffer);
    for (ULONG i = 0; i < 6144; ++i) {
        ASSERT_EQ(dma[i], 0) << i;
    }
    EXPECT_EQ(Word(dma, 6144), ULONG(IEC61937_PA));
    EXPECT_EQ(Word(dma, 6146), ULONG(IEC61937_PB));
    EXPECT_EQ(Word(dma, 6148), 1u);
    EXPECT_EQ(Word(dma, 6150), 20480u);
    EXPECT_EQ(Word(dma, 6152), 0x0B77u);
    ULONG queued = 99;
    EXPECT_EQ(sink->GetQueued(&queued), STATUS_SUCCESS);
    EXPECT_EQ(queued, 0u) << "the engine output stream asks the encoder stream";
}

TEST_F(RenderCoreTest, TheAc3ModePlaysBurstsFlaggedAsData) {
    codedTag = WAVE_FORMAT_DOLBY_AC3_SPDIF;
    ExpectBurstsFlaggedAsData(16, 1, 20480);
}

TEST_F(RenderCoreTest, AFormatTheEncoderRefusesFailsTheRequestAndLeavesTheWriterClosed) {
    codedTag = WAVE_FORMAT_DOLBY_AC3_SPDIF;
    const auto before = wdk::OutstandingPool();
    struct Case {
        ULONG rate;
        USHORT channels, bits;
    } cases[] = {{44100, 6, 16}, {48000, 6, 32}, {48000, 8, 16}};
    for (const Case& c : cases) {
        EXPECT_EQ(Request(1, c.rate, c.channels, c.bits), STATUS_INVALID_PARAMETER) << c.rate << " " << c.bits;
        PVOID buffer = nullptr;
        ULONG size = 0;
        WAVEFORMATEX format{};
        EXPECT_EQ(writer->GetInfo(&buffer, &size, &format), STATUS_UNSUCCESSFUL) << "the writer was not opened";
        EXPECT_EQ(outputOpen, 0);
        EXPECT_EQ(hub->CurrentStream(), nullptr);
    }
    EXPECT_EQ(wdk::OutstandingPool().size(), before.size());
}

TEST_F(RenderCoreTest, EveryPoolFailureOfTheCodedRequestLeavesNoPool) {
    codedTag = WAVE_FORMAT_DOLBY_AC3_SPDIF;
    ExpectEveryPoolFailureLeavesNoPool(16);
}

// The DTS mode: an encoder stream before the writer, a zero first frame,
// then a 2048-byte burst every 512 frames.
TEST_F(RenderCoreTest, TheDtsModePutsAnEncoderStreamBeforeTheWriter) {
    codedTag = WAVE_FORMAT_DTS;
    for (USHORT bits : {16, 32}) {
        SCOPED_TRACE(bits);
        IFxAudioSink* sink = nullptr;
        ASSERT_EQ(Request(1, 48000, 6, bits, &sink), STATUS_SUCCESS);
        PVOID buffer = nullptr;
        ULONG size = 0;
        WAVEFORMATEX format{};
        ASSERT_EQ(writer->GetInfo(&buffer, &size, &format), STATUS_SUCCESS);
        EXPECT_EQ(format.wFormatTag, WAVE_FORMAT_DOLBY_AC3_SPDIF);
        EXPECT_EQ(format.nChannels, 2);
        EXPECT_EQ(format.wBitsPerSample, 16);
        element.step = 512 * 6 * bits / 8;
        for (int call = 0; call < 2; ++call) {
            ASSERT_EQ(sink->Write(), STATUS_SUCCESS);
        }
        auto dma = static_cast<const UCHAR*>(buffer);
        for (ULONG i = 0; i < DTS_BURST_BYTES; ++i) {
            ASSERT_EQ(dma[i], 0) << i;
        }
        EXPECT_EQ(Word(dma, 2048), 0xF872u);
        EXPECT_EQ(Word(dma, 2050), 0x4E1Fu);
        EXPECT_EQ(Word(dma, 2052), 11u);
        EXPECT_EQ(Word(dma, 2054), 16248u);
        EXPECT_EQ(Word(dma, 2056), 0x7FFEu);
        EXPECT_EQ(Word(dma, 2058), 0x8001u);
        element.SetSink(nullptr);
    }
}

TEST_F(RenderCoreTest, TheDtsModePlaysBurstsFlaggedAsData) {
    codedTag = WAVE_FORMAT_DTS;
    ExpectBurstsFlaggedAsData(32, 11, 16248);
}

// The engine's width reaches the encoder as the frames really hold it: 24
// valid bits in 32-bit containers are read as 32-bit samples (the frame's
// source resolution says wide input), packed 24-bit frames are refused.
TEST_F(RenderCoreTest, TheDtsModeAnnouncesTheContainerTheEngineDelivers) {
    codedTag = WAVE_FORMAT_DTS;
    struct Case {
        USHORT blockAlign;
        NTSTATUS status;
    } cases[] = {{24, STATUS_SUCCESS}, {18, STATUS_INVALID_PARAMETER}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blockAlign);
        WAVEFORMATEX format{WAVE_FORMAT_PCM, 6, 48000, 48000u * c.blockAlign, c.blockAlign, 24, 0};
        IFxAudioSink* sink = nullptr;
        ASSERT_EQ(hub->HandleEngineRequest(1, &sink, &element, &format), c.status);
        PVOID buffer = nullptr;
        ULONG size = 0;
        WAVEFORMATEX played{};
        if (!NT_SUCCESS(c.status)) {
            EXPECT_EQ(writer->GetInfo(&buffer, &size, &played), STATUS_UNSUCCESSFUL) << "the writer was not opened";
            EXPECT_EQ(outputOpen, 0);
            continue;
        }
        ASSERT_EQ(writer->GetInfo(&buffer, &size, &played), STATUS_SUCCESS);
        element.step = 512 * 24;
        for (int call = 0; call < 2; ++call) {
            ASSERT_EQ(sink->Write(), STATUS_SUCCESS);
        }
        auto dma = static_cast<const UCHAR*>(buffer);
        ASSERT_EQ(Word(dma, 2056), 0x7FFEu);
        // Frame bits 95-97: low bit of the third word, top two of the fourth.
        const ULONG third = Word(dma, 2064) << 16 | Word(dma, 2066);
        const ULONG fourth = Word(dma, 2068) << 16 | Word(dma, 2070);
        EXPECT_EQ((third & 1u) << 2 | fourth >> 30, 6u);
        element.SetSink(nullptr);
    }
}

TEST_F(RenderCoreTest, EveryPoolFailureOfTheDtsRequestLeavesNoPool) {
    codedTag = WAVE_FORMAT_DTS;
    ExpectEveryPoolFailureLeavesNoPool(32);
}

}  // namespace
