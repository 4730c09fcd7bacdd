// The mix tap, the direct output and the voice adapter: their sizes, the
// fold arithmetic of the mix operations, the direct output's sample formats
// and gains, rate conversion of a tap at another rate than the mix, the
// adapter's delay and scaling, and the taps in the engine's blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <wdk/heap_probe.h>
#include <wdk/sim.h>

#include "FakeRenderHub.h"
#include "FxEngine.h"
#include "FxRenderInterfaces.h"
#include "FxTaps.h"

namespace {

using wdk::testing::g_HeapAllocations;
using wdk::testing::g_ProbeArmed;
using wdk::testing::InstallHeapProbe;

// A render stream's pull side: plays Samples (raw bytes of Format) in a
// loop, or a counter when Samples is empty.
class FakePullSource final : public IRenderPullSource {
public:
    // FrameBytes must equal the nBlockAlign of the format the tap is created with, because
    // ReadFrames turns a frame count into bytes with it alone.
    explicit FakePullSource(ULONG FrameBytes) : frameBytes(FrameBytes) {}
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Interface) override {
        *Interface = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    // The count is constant because these sources live on the test's stack. A source therefore has
    // to outlive the tap that reads from it.
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // The read position is kept between calls, so the data loops seamlessly however the caller
    // splits its reads: with 4 bytes of data and 4-byte frames, each frame is the same. With no
    // data the output is all zeros, which is silence for 16- and 24-bit PCM. framesRead adds up
    // requests, so tests can see how much was pulled or that pulling has stopped.
    STDMETHODIMP_(NTSTATUS) ReadFrames(PVOID Destination, ULONG Frames) override {
        PUCHAR out = static_cast<PUCHAR>(Destination);
        for (ULONG i = 0; i < Frames * frameBytes; ++i) {
            out[i] = bytes.empty() ? UCHAR(0) : bytes[position++ % bytes.size()];
        }
        framesRead += Frames;
        return STATUS_SUCCESS;
    }
    // The voice is recorded before the result is chosen and no reference is taken, so the source
    // never keeps a tap alive.
    STDMETHODIMP_(NTSTATUS) SetConsumer(IFxVoice* Voice) override {
        consumer = Voice;
        return refuseConsumer ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
    // Samples are copied as raw bytes in memory order, so stereo data must already be interleaved
    // left, right. The read position is not rewound, so call this before the first read if the
    // loop has to start at its first sample.
    template <typename T>
    void Play(const std::vector<T>& Samples) {
        bytes.resize(Samples.size() * sizeof(T));
        std::memcpy(bytes.data(), Samples.data(), bytes.size());
    }

    ULONG frameBytes;
    std::vector<UCHAR> bytes;
    size_t position = 0;
    ULONG framesRead = 0;
    IFxVoice* consumer = NULL;
    bool refuseConsumer = false;
};

// The derived fields have to agree with each other: stereo 24-bit at 48000 gives a block align of
// 2 * 24 / 8 = 6 bytes and 288000 bytes per second.
WAVEFORMATEX Pcm(ULONG Rate, ULONG Bits, ULONG Channels = 2) {
    WAVEFORMATEX f = {};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = USHORT(Channels);
    f.nSamplesPerSec = Rate;
    f.wBitsPerSample = USHORT(Bits);
    f.nBlockAlign = USHORT(Channels * Bits / 8);
    f.nAvgBytesPerSec = Rate * f.nBlockAlign;
    return f;
}

// Each test gets a new engine on a reset machine. TearDown expects its own Release to be the last
// one and the kit's user count to be back at zero, so a reference leaked by a test shows up there.
class TapTest : public ::testing::Test {
protected:
    void SetUp() override {
        wdk::ResetMachine();
        ASSERT_EQ(0, CreateFxEngine(&m_Engine, &m_Hub, NULL));
        m_Engine->Configure(129, 129, 0, 0, ULONG(-1), 0, 0, 192000, 192000, 20);
    }
    void TearDown() override {
        // TearDown runs even when the assertion in SetUp fails, so the engine may not exist here.
        if (m_Engine != NULL) {
            EXPECT_EQ(0u, m_Engine->Release());
        }
        EXPECT_EQ(0, FxKitUsers());
    }
    CFxEngine* Object() { return static_cast<CFxEngine*>(m_Engine); }
    // Creates a tap of Kind through the engine; the test owns the returned
    // reference.
    CFxMixTap* MakeTap(ULONG Kind, FakePullSource* Source, WAVEFORMATEX Format) {
        PUNKNOWN out = NULL;
        const HRESULT result = Kind == FX_TAP_KIND_MIX ? m_Engine->CreateMixTap(&out, Source, &Format)
                                                       : m_Engine->CreateDirectOutput(&out, Source, &Format);
        EXPECT_EQ(0, result);
        if (out == NULL) {
            return NULL;
        }
        // The source must have been given the same IFxVoice pointer that the engine returned. The
        // casts below depend on this too: they are only valid because the returned unknown is the
        // IFxVoice base of a CFxMixTap, whichever kind was asked for.
        EXPECT_EQ(static_cast<IFxVoice*>(out), Source->consumer);
        return static_cast<CFxMixTap*>(static_cast<IFxVoice*>(out));
    }
    // Plays one engine period. The stream, once there is one, is drained before the engine runs,
    // and the tick itself runs at DISPATCH_LEVEL, where code may not wait or touch pageable
    // memory. The previous level is restored afterwards.
    void Tick() {
        if (m_Hub.Stream() != NULL) {
            m_Hub.Stream()->Drain(96);
        }
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        m_Engine->ProcessTick();
        KeLowerIrql(irql);
    }

    FakeRenderHub m_Hub;
    PFXENGINE m_Engine = NULL;
};

// The engine runs at 96000 while the taps have rates of their own, which separates what depends on
// a tap's rate (128 or 256 frames per block) from the 512-frame buffer that all three share.
TEST_F(TapTest, BlockAndBufferSizesFollowTheRateAndTheStagesLargestBlock) {
    ASSERT_EQ(0, m_Engine->Start(96000, 4, 0));
    m_Engine->SetBitDepthMode(2);
    struct Case {
        ULONG kind, rate, bits, block;
    } cases[] = {
        {FX_TAP_KIND_MIX, 44100, 16, 128},
        {FX_TAP_KIND_MIX, 48000, 16, 128},
        {FX_TAP_KIND_DIRECT, 96000, 24, 256},
    };
    for (const Case& c : cases) {
        // Stereo frame size in bytes: 2 channels * bits / 8 is bits / 4, so 4 for 16-bit and 6 for
        // 24-bit.
        FakePullSource source(c.bits / 4);
        CFxMixTap* tap = MakeTap(c.kind, &source, Pcm(c.rate, c.bits));
        ASSERT_NE(nullptr, tap);
        EXPECT_EQ(c.block, tap->BlockFrames()) << c.rate;
        // The stage hands every tap its own block, up to 512 frames.
        EXPECT_EQ(512u, tap->BufferFrames()) << c.rate;
        std::vector<FLOAT> l(512), r(512);
        ULONG flag = 0;
        // One call asks for 512 frames, more than the tap's own block in each case and as many as
        // its buffer holds. The source has no data, so only the sizes matter here.
        tap->MixPair(l.data(), r.data(), &flag, 512, 0);
        // A result of zero proves that the test held the last reference: the engine keeps no
        // counted one on the tap.
        EXPECT_EQ(0u, static_cast<IFxVoice*>(tap)->Release());
    }
}

// The source loops over a single frame, left 3 and right -4, so every operation sees the same
// input wherever the previous one stopped reading. The table then shows the fold: the quad and six
// forms add the pair to the rear at full level, while the eight form adds it to rear and sides at
// 0.7079, giving 10 + 2.1237 = 12.1237 on the left and 10 - 2.8316 = 7.1684 on the right.
TEST_F(TapTest, MixOperationsFoldTheStereoPairIntoTheBuses) {
    ASSERT_EQ(0, m_Engine->Start(48000, 4, 0));
    FakePullSource source(4);
    source.Play(std::vector<SHORT>{3, -4});
    CFxMixTap* tap = MakeTap(FX_TAP_KIND_MIX, &source, Pcm(48000, 16));
    ASSERT_NE(nullptr, tap);
    // FL FR RL RR C LFE SL SR, each starting at 10.
    std::vector<std::vector<FLOAT>> b(8, std::vector<FLOAT>(4, 10.0f));
    ULONG f = 0;
    struct Case {
        const char* name;
        float expect[8];
    } cases[] = {
        {"pair", {13, 6, 10, 10, 10, 10, 10, 10}},
        {"quad", {13, 6, 13, 6, 10, 10, 10, 10}},
        // (3 + -4) >> 1 = -1; LFE untouched.
        {"six", {13, 6, 13, 6, 9, 10, 10, 10}},
        {"eight", {13, 6, 10 + 0.7079f * 3, 10 - 0.7079f * 4, 9, 10, 10 + 0.7079f * 3, 10 - 0.7079f * 4}},
    };
    for (const Case& c : cases) {
        // The operations add to what the buses hold, so without this refill each case would start
        // from the sums of the one before.
        for (auto& ch : b) {
            std::fill(ch.begin(), ch.end(), 10.0f);
        }
        const std::string name = c.name;
        if (name == "pair") {
            tap->MixPair(b[0].data(), b[1].data(), &f, 4, 0);
        } else if (name == "quad") {
            tap->MixQuad(b[0].data(), b[1].data(), &f, b[2].data(), b[3].data(), &f, 4, 0);
        } else if (name == "six") {
            tap->MixSix(b[0].data(), b[1].data(), &f, b[2].data(), b[3].data(), &f, b[4].data(), b[5].data(), &f, 4, 0);
        } else {
            tap->MixEight(b[0].data(), b[1].data(), &f, b[2].data(), b[3].data(), &f, b[4].data(), b[5].data(), &f,
                          b[6].data(), b[7].data(), &f, 4, 0);
        }
        // All eight buses are compared in every case, so a bus that the operation was not given
        // must still read 10.
        for (ULONG ch = 0; ch < 8; ++ch) {
            for (ULONG n = 0; n < 4; ++n) {
                EXPECT_FLOAT_EQ(c.expect[ch], b[ch][n]) << name << " channel " << ch;
            }
        }
    }
    EXPECT_EQ(0u, static_cast<IFxVoice*>(tap)->Release());
}

// A 24-bit sample sits in the upper bits of a 32-bit one: 0x123456 becomes 0x12345600, with the
// low byte zero. The source again loops over one frame, so index 0 shows the same sample after
// each fetch and only the gains differ.
TEST_F(TapTest, DirectOutputPassesUnityBitExactAndSaturatesAboveIt) {
    m_Engine->SetBitDepthMode(2);
    ASSERT_EQ(0, m_Engine->Start(48000, 4, 0));
    FakePullSource source(6);
    // 0x123456 and 0x7FFFFF (full scale), little-endian 3-byte samples.
    source.Play(std::vector<UCHAR>{0x56, 0x34, 0x12, 0xFF, 0xFF, 0x7F});
    CFxMixTap* tap = MakeTap(FX_TAP_KIND_DIRECT, &source, Pcm(48000, 24));
    ASSERT_NE(nullptr, tap);
    LONG left[4], right[4];
    tap->FetchDirect(left, right, 4);
    EXPECT_EQ(0x12345600, left[0]);
    EXPECT_EQ(0x7FFFFF00, right[0]);

    // +6 dB on the front pair, unity stream gains: the full-scale side
    // saturates instead of wrapping negative.
    LONG levels[8] = {6 << 16, 6 << 16};
    m_Engine->SetChannelLevels(levels);
    tap->FetchDirect(left, right, 4);
    // The left side starts at about a seventh of full scale, so doubling it stays in range and it
    // only has to grow. The right side would pass the 32-bit limit and must stop at 0x7FFFFFFF,
    // which differs from the 0x7FFFFF00 of the unity case.
    EXPECT_GT(left[0], 0x12345600);
    EXPECT_EQ(2147483647, right[0]);

    // A stream gain of one half on the left only.
    LONG zero[8] = {};
    // Back to 0 dB first, so that the stream gain is the only factor left and the right side
    // returns to its exact value.
    m_Engine->SetChannelLevels(zero);
    static_cast<IFxVoice*>(tap)->SetChannelVolume(0, 32767);
    tap->FetchDirect(left, right, 4);
    // Stream volumes have 65535 as unity, so 32767 is just under one half. The product 152707557.8
    // is cut off, not rounded, giving 152707557.
    EXPECT_EQ(LONG(double(0x12345600) * (32767.0 / 65535.0)), left[0]);
    EXPECT_EQ(0x7FFFFF00, right[0]);
    EXPECT_EQ(0u, static_cast<IFxVoice*>(tap)->Release());
}

// Unlike the 24-bit case the samples are not shifted up, so the limits are those of a SHORT. At
// +12 dB, about four times, both extremes would leave that range even though a LONG could hold
// them, so equality proves the clamp works at 16 bits.
TEST_F(TapTest, SixteenBitDirectOutputStaysOnTheSixteenBitScale) {
    ASSERT_EQ(0, m_Engine->Start(48000, 4, 0));
    FakePullSource source(4);
    source.Play(std::vector<SHORT>{-32768, 32767});
    CFxMixTap* tap = MakeTap(FX_TAP_KIND_DIRECT, &source, Pcm(48000, 16));
    ASSERT_NE(nullptr, tap);
    LONG left[2], right[2];
    tap->FetchDirect(left, right, 2);
    EXPECT_EQ(-32768, left[0]);
    EXPECT_EQ(32767, right[0]);
    LONG levels[8] = {12 << 16, 12 << 16};
    m_Engine->SetChannelLevels(levels);
    tap->FetchDirect(left, right, 2);
    EXPECT_EQ(-32768, left[0]);
    EXPECT_EQ(32767, right[0]);
    EXPECT_EQ(0u, static_cast<IFxVoice*>(tap)->Release());
}

// Frequency of a mono sequence by its rising zero crossings.
double ToneFrequency(const std::vector<FLOAT>& Samples, ULONG Rate) {
    ULONG first = 0, last = 0, crossings = 0;
    // The converter's start-up is left out.
    for (size_t n = Samples.size() / 4; n < Samples.size(); ++n) {
        if (Samples[n - 1] < 0 && Samples[n] >= 0) {
            if (crossings == 0) {
                first = ULONG(n);
            }
            last = ULONG(n);
            ++crossings;
        }
    }
    return crossings < 2 ? 0.0 : double(crossings - 1) * Rate / double(last - first);
}

// The 48000 case is the control with equal rates. At 44100 the tone would come out too high, near
// 1088 Hz, if frames were passed on one for one.
TEST_F(TapTest, AMixTapAtAnotherRateIsConvertedToTheMixRate) {
    ASSERT_EQ(0, m_Engine->Start(48000, 4, 0));
    for (ULONG rate : {44100u, 48000u}) {
        FakePullSource source(4);
        // 1 kHz in whole periods of the stream rate (441 or 48 frames).
        const ULONG period = rate == 44100 ? 441 : 48;
        // At 44100 one cycle lasts 44.1 frames, so ten cycles are needed to fill a whole number of
        // frames, 441. The loop then joins without a jump in phase that could add false crossings.
        const ULONG cycles = rate == 44100 ? 10 : 1;
        std::vector<SHORT> tone;
        for (ULONG n = 0; n < period; ++n) {
            const SHORT s = SHORT(std::lround(8000.0 * std::sin(2 * M_PI * cycles * n / period)));
            tone.push_back(s);
            tone.push_back(s);
        }
        source.Play(tone);
        CFxMixTap* tap = MakeTap(FX_TAP_KIND_MIX, &source, Pcm(rate, 16));
        ASSERT_NE(nullptr, tap);
        std::vector<FLOAT> mixed;
        // 375 blocks of 128 frames are 48000 frames.
        for (int block = 0; block < 375; ++block) {  // one second at 48 kHz
            std::vector<FLOAT> l(128), r(128);
            ULONG flag = 0;
            tap->MixPair(l.data(), r.data(), &flag, 128, 0);
            mixed.insert(mixed.end(), l.begin(), l.end());
        }
        EXPECT_NEAR(1000.0, ToneFrequency(mixed, 48000), 0.5) << rate;
        // One second of the stream was read, not one second of the mix.
        EXPECT_NEAR(double(rate), double(source.framesRead), 256.0) << rate;
        EXPECT_EQ(0u, static_cast<IFxVoice*>(tap)->Release());
    }
}

TEST_F(TapTest, TheEngineKeepsOneTapOfEachKindAndForgetsItWhenReleased) {
    ASSERT_EQ(0, m_Engine->Start(48000, 4, 0));
    FakePullSource first(4), second(4);
    first.Play(std::vector<SHORT>{1000, -1000});
    CFxMixTap* tap = MakeTap(FX_TAP_KIND_MIX, &first, Pcm(48000, 16));
    ASSERT_NE(nullptr, tap);
    WAVEFORMATEX format = Pcm(48000, 16);
    PUNKNOWN other = NULL;
    // The first tap is still alive, so a second of the same kind is turned down and the output
    // pointer stays null.
    EXPECT_EQ(FXERR_RENDERER_REFUSED, m_Engine->CreateMixTap(&other, &second, &format));
    EXPECT_EQ(nullptr, other);

    // The tap's samples reach the played output.
    for (int i = 0; i < 4; ++i) {
        Tick();
    }
    EXPECT_GT(first.framesRead, 0u);
    const auto& played = m_Hub.Stream()->m_Played;
    // The stream records bytes, and the samples are 16-bit, hence the division by two.
    std::vector<SHORT> out(played.size() / 2);
    std::memcpy(out.data(), played.data(), out.size() * 2);
    ASSERT_GE(out.size(), 8u);
    // The last two samples are the final stereo frame. Looking at the end of the recording keeps
    // any silence played before the tap's first block out of the comparison.
    EXPECT_EQ(1000, out[out.size() - 2]);
    EXPECT_EQ(-1000, out[out.size() - 1]);

    // Released, it leaves the engine and the stage: the next blocks are
    // silent and a new tap is accepted.
    EXPECT_EQ(0u, static_cast<IFxVoice*>(tap)->Release());
    // Taken after the release, so any further pull by the engine would change the count. The
    // recording is cleared as well, so that what follows comes from the new tick alone.
    const ULONG read = first.framesRead;
    m_Hub.Stream()->m_Played.clear();
    Tick();
    EXPECT_EQ(read, first.framesRead);
    ASSERT_GE(m_Hub.Stream()->m_Played.size(), 4u);
    // This is the last byte, the high half of a right sample. Had the tap still been playing,
    // -1000 (0xFC18) would leave 0xFC here.
    EXPECT_EQ(0, m_Hub.Stream()->m_Played.back());
    CFxMixTap* again = MakeTap(FX_TAP_KIND_MIX, &second, Pcm(48000, 16));
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(0u, static_cast<IFxVoice*>(again)->Release());
}

// The mix tap runs at 44100 so that the rate conversion is part of the measured path, next to a
// direct output at the engine's rate.
TEST_F(TapTest, BlocksWithBothTapsAllocateNothing) {
    ASSERT_TRUE(InstallHeapProbe()) << "the heap probe needs the sanitizer run-time";
    ASSERT_EQ(0, m_Engine->Start(48000, 7, 0));
    FakePullSource mix(4), direct(4);
    mix.Play(std::vector<SHORT>{100, -100, 200, -200});
    direct.Play(std::vector<SHORT>{5, 6});
    CFxMixTap* tap = MakeTap(FX_TAP_KIND_MIX, &mix, Pcm(44100, 16));
    CFxMixTap* out = MakeTap(FX_TAP_KIND_DIRECT, &direct, Pcm(48000, 16));
    ASSERT_NE(nullptr, tap);
    ASSERT_NE(nullptr, out);
    // One tick runs before counting starts, so the counters cover only the blocks after the first.
    Tick();
    ULONG pool = 0;
    // Pool allocations are counted by this filter and heap allocations by the probe. The lambda
    // refers to a local variable, so the filter must be removed before the test returns.
    wdk::SetPoolAllocationFilter([&](POOL_TYPE, SIZE_T, ULONG) {
        ++pool;
        return true;
    });
    g_HeapAllocations = 0;
    g_ProbeArmed = true;
    for (int i = 0; i < 20; ++i) {
        Tick();
    }
    // Disarmed before the checks, since the test framework may allocate on its own.
    g_ProbeArmed = false;
    wdk::SetPoolAllocationFilter(nullptr);
    EXPECT_EQ(0u, pool);
    EXPECT_EQ(0u, g_HeapAllocations.load());
    // Guards against an empty pass: zero allocations would mean little if the ticks had not pulled
    // data through both taps.
    EXPECT_GT(mix.framesRead, 1000u);
    EXPECT_GT(direct.framesRead, 1000u);
    EXPECT_EQ(0u, static_cast<IFxVoice*>(tap)->Release());
    EXPECT_EQ(0u, static_cast<IFxVoice*>(out)->Release());
}

// The source's status must reach the caller unchanged with no object handed out. The second
// creation would be refused, as for a second tap of one kind, if the engine still remembered the
// failed one.
TEST_F(TapTest, ARefusedConsumerRegistrationDestroysTheTap) {
    ASSERT_EQ(0, m_Engine->Start(48000, 4, 0));
    FakePullSource source(4);
    source.refuseConsumer = true;
    WAVEFORMATEX format = Pcm(48000, 16);
    PUNKNOWN out = NULL;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, m_Engine->CreateMixTap(&out, &source, &format));
    EXPECT_EQ(nullptr, out);
    // Nothing is left registered: a new tap is accepted.
    source.refuseConsumer = false;
    CFxMixTap* tap = MakeTap(FX_TAP_KIND_MIX, &source, format);
    ASSERT_NE(nullptr, tap);
    EXPECT_EQ(0u, static_cast<IFxVoice*>(tap)->Release());
}

// ---------------------------------------------------------------- voice adapter

// A voice's pull side: channel c carries c * 1000 + its running frame count.
class FakeVoice final : public IFxSourceNode {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Interface) override {
        *Interface = NULL;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // Planes is an array of FX_VOICE_PLANES pointers, and null entries are skipped. The frame
    // count advances once per call, after all channels are written, so channels stay in step: the
    // second block of 128 starts channel 4 at 4000 + 128 = 4128. A nonzero value replaces this
    // ramp with a constant.
    STDMETHODIMP_(NTSTATUS) ProcessBlock(PVOID Planes, ULONG Frames, PVOID) override {
        FLOAT* const* planes = static_cast<FLOAT* const*>(Planes);
        for (ULONG c = 0; c < FX_VOICE_PLANES; ++c) {
            for (ULONG n = 0; planes[c] != NULL && n < Frames; ++n) {
                planes[c][n] = value != 0.0f ? value : FLOAT(c * 1000 + frame + n);
            }
        }
        frame += Frames;
        return 0;
    }
    // The new sink is referenced before the old one is released, so connecting the same sink again
    // cannot drop its count to zero in between. The voice holds one reference until Connect(NULL)
    // gives it back.
    STDMETHODIMP_(NTSTATUS) Connect(IFxVoice* Sink) override {
        if (Sink != NULL) {
            Sink->AddRef();
        }
        if (sink != NULL) {
            sink->Release();
        }
        sink = Sink;
        return 0;
    }
    STDMETHODIMP_(NTSTATUS) ProcessStereoBlock(FLOAT*, FLOAT*, FLOAT*, ULONG) override { return 0; }

    ULONG frame = 0;
    FLOAT value = 0.0f;
    IFxVoice* sink = NULL;
};

// A node's sink that counts the calls it gets.
class CountingSink final : public IFxVoice {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Interface) override {
        *Interface = NULL;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP_(NTSTATUS) Start() override { return ++plays, 0; }
    STDMETHODIMP_(NTSTATUS) Stop(ULONG) override { return ++stops, 0; }
    STDMETHODIMP_(NTSTATUS) Write() override { return 0; }
    STDMETHODIMP_(NTSTATUS) GetQueued(PULONG) override { return 0; }
    STDMETHODIMP_(NTSTATUS) SetWritePosition(ULONG) override { return 0; }
    STDMETHODIMP_(BOOL) HasRoom(ULONG) override { return TRUE; }
    STDMETHODIMP_(NTSTATUS) SetChannelVolume(LONG, ULONG Value) override { return volume = Value, 0; }
    ULONG refs = 0, plays = 0, stops = 0, volume = 0;
};

// Builds on the tap fixture for its engine, whose parameter block selects the adapter's
// processing. The engine is never started in these tests, which call the adapter directly.
class AdapterTest : public TapTest {
protected:
    // An adapter for the voice, with the split interface the nodes use.
    IFxVoiceSplit* Make(ULONG Rate, ULONG Channels, ULONG Bits, ULONG Code, CFxVoiceAdapter** Object = NULL) {
        PUNKNOWN adapter = NULL;
        // The parameter named Object hides the fixture's method, hence the explicit this.
        EXPECT_EQ(0, FxCreateVoiceAdapter(this->Object(), &m_Voice, Rate, Channels, Bits, Code, &adapter));
        if (adapter == NULL) {
            return NULL;
        }
        IFxVoiceSplit* split = NULL;
        EXPECT_EQ(0, adapter->QueryInterface(IID_IFxVoiceSplit, reinterpret_cast<PVOID*>(&split)));
        // The interface query added its own reference, so the creation reference can go. What
        // remains is the caller's reference and the one the voice took when it was connected.
        adapter->Release();
        if (Object != NULL) {
            *Object = static_cast<CFxVoiceAdapter*>(split);
        }
        return split;
    }
    // The voice must let go first. In the other order Release would return 1, because the voice
    // still holds the adapter as its sink.
    void Drop(IFxVoiceSplit* Split) {
        m_Voice.Connect(NULL);
        EXPECT_EQ(0u, Split->Release());
    }
    FakeVoice m_Voice;
};

TEST_F(AdapterTest, DelayAndBlockFollowTheRateAndWidthsOutsideTwoOrFourAreDeclined) {
    struct Case {
        // The delay is five milliseconds, rate / 200 rounded down: 44100 gives 220, not 220.5. In
        // each row the block is the smallest power of two that holds the delay, such as 256 for
        // 240 and 1024 for 960.
        ULONG rate, delay, block;
    } cases[] = {{48000, 240, 256}, {96000, 480, 512}, {44100, 220, 256}, {192000, 960, 1024}};
    for (const Case& c : cases) {
        CFxVoiceAdapter* object = NULL;
        IFxVoiceSplit* split = Make(c.rate, 6, 32, 6, &object);
        ASSERT_NE(nullptr, split);
        EXPECT_EQ(c.delay, object->DelaySamples()) << c.rate;
        EXPECT_EQ(c.block, object->BlockSamples()) << c.rate;
        EXPECT_EQ(static_cast<IFxVoice*>(object), m_Voice.sink);
        Drop(split);
    }
    for (ULONG bits : {8u, 24u}) {
        PUNKNOWN adapter = NULL;
        EXPECT_EQ(E_OUTOFMEMORY, FxCreateVoiceAdapter(Object(), &m_Voice, 48000, 6, bits, 6, &adapter));
        EXPECT_EQ(nullptr, adapter);
    }
}

TEST_F(AdapterTest, ThirdSinkIsRefusedAndCallsReachBothSinks) {
    IFxVoiceSplit* split = Make(48000, 6, 32, 6);
    ASSERT_NE(nullptr, split);
    CountingSink a, b, c;
    EXPECT_EQ(0, split->SetSink(&a));
    EXPECT_EQ(0, split->SetSink(&b));
    EXPECT_EQ(FXERR_RENDERER_REFUSED, split->SetSink(&c));
    // A refused sink must not have been referenced, or it would never be released again.
    EXPECT_EQ(0u, c.refs);
    IFxVoice* voice = NULL;
    ASSERT_EQ(0, split->QueryInterface(IID_IFxVoice, reinterpret_cast<PVOID*>(&voice)));
    voice->Start();
    voice->SetChannelVolume(-1, 777);
    voice->Stop(1);
    EXPECT_EQ(1, voice->HasRoom(0));
    voice->Release();
    for (CountingSink* s : {&a, &b}) {
        EXPECT_EQ(1u, s->plays);
        EXPECT_EQ(1u, s->stops);
        EXPECT_EQ(777u, s->volume);
        // The temporary voice interface is gone by now, and each sink carries exactly the one
        // reference taken by SetSink. Destroying the adapter below must return both.
        EXPECT_EQ(1u, s->refs);
    }
    Drop(split);
    EXPECT_EQ(0u, a.refs);
    EXPECT_EQ(0u, b.refs);
}

// Runs blocks of 128 frames: the front pair and channel 4 (the centre) of
// each block.
struct SplitRun {
    std::vector<FLOAT> left, centre;
};
// Every block fetches the front first and then the other channels with the same frame count, so
// the two recordings line up frame by frame. Channels must be from 5 to 8: channel 4 is recorded,
// and the table has eight entries.
SplitRun RunSplit(IFxVoiceSplit* Split, ULONG Channels, ULONG Blocks) {
    SplitRun run;
    std::vector<std::vector<FLOAT>> out(Channels, std::vector<FLOAT>(128));
    std::vector<FLOAT> first(128), l(128), r(128);
    PVOID table[8] = {};
    for (ULONG c = 0; c < Channels; ++c) {
        table[c] = out[c].data();
    }
    for (ULONG b = 0; b < Blocks; ++b) {
        Split->FetchFront(first.data(), l.data(), r.data(), 128);
        Split->FetchOthers(table, 128);
        run.left.insert(run.left.end(), l.begin(), l.end());
        run.centre.insert(run.centre.end(), out[4].begin(), out[4].end());
    }
    return run;
}

TEST_F(AdapterTest, ProLogicDelaysTheOtherChannelsByFiveMillisecondsExceptForCodeSeven) {
    // Both settings are made before the adapter exists, and the assertion confirms that together
    // they turn the mode on.
    CFxParams* p = Object()->Params();
    FxStore(p->Pl2xParams[0], 1u);
    FxStore(p->OutputMode, 6u);
    ASSERT_TRUE(p->IsPl2xActive());
    for (ULONG code : {6u, 7u}) {
        // Restarts the voice's ramp, so that the sample value equals the frame index in each run.
        m_Voice.frame = 0;
        IFxVoiceSplit* split = Make(48000, 6, 32, code);
        ASSERT_NE(nullptr, split);
        const SplitRun run = RunSplit(split, 6, 6);
        // With code 6 the centre is silent up to frame 239, and frame 240 carries 4000 *
        // 0.70794576, about 2831.78. With code 7 frame 240 is simply 4240. The front is never
        // delayed, and six blocks give 768 frames, well past the delay.
        const ULONG delay = code == 7 ? 0 : 240;
        for (ULONG n = 0; n < run.left.size(); ++n) {
            ASSERT_FLOAT_EQ(FLOAT(n), run.left[n]) << code << " frame " << n;
            // Scaled by 0.70794576 once, on its way out.
            const FLOAT expect = n < delay ? 0.0f : FLOAT(4000 + n - delay) * (code == 7 ? 1.0f : 0.70794576f);
            ASSERT_FLOAT_EQ(expect, run.centre[n]) << code << " frame " << n;
        }
        Drop(split);
    }
}

TEST_F(AdapterTest, SixteenBitScalingRoundsAsTheFixedPointRule) {
    CFxParams* p = Object()->Params();
    FxStore(p->Pl2xParams[0], 1u);
    FxStore(p->OutputMode, 6u);
    struct Case {
        FLOAT in;
        SHORT out;
    } cases[] = {{32767.0f, 23196}, {-32768.0f, -23197}, {100000.0f, 23196}, {1.0f, 1}};
    for (const Case& c : cases) {
        m_Voice.value = c.in;
        IFxVoiceSplit* split = Make(48000, 6, 16, 6);
        ASSERT_NE(nullptr, split);
        std::vector<std::vector<SHORT>> out(6, std::vector<SHORT>(256));
        std::vector<SHORT> first(256), l(256), r(256);
        PVOID table[8] = {};
        for (ULONG ch = 0; ch < 6; ++ch) {
            table[ch] = out[ch].data();
        }
        // The input is constant, so any sample past the 240 delayed frames would do. The last one
        // of the second block is well beyond them.
        for (int b = 0; b < 2; ++b) {
            split->FetchFront(first.data(), l.data(), r.data(), 256);
            split->FetchOthers(table, 256);
        }
        EXPECT_EQ(c.out, out[4][255]) << c.in;
        EXPECT_EQ(0, first[0]);
        Drop(split);
    }
    m_Voice.value = 0.0f;
}

// Table entries past the channel count stay null, so writing to a channel the adapter does not
// have would hit a null pointer. The buffers start at -1 so that silence written to channel 0 can
// be told from a buffer left alone.
TEST_F(AdapterTest, FewerThanFourChannelsWithTheVirtualizerTouchOnlyTheirOwn) {
    CFxParams* p = Object()->Params();
    FxStore(p->VirtualizerFlags, 1u);
    FxStore(p->OutputMode, 3u);
    ASSERT_TRUE(p->IsVirtualizerActive());
    for (ULONG channels : {2u, 3u, 4u}) {
        IFxVoiceSplit* split = Make(48000, channels, 32, 3);
        ASSERT_NE(nullptr, split);
        std::vector<std::vector<FLOAT>> out(channels, std::vector<FLOAT>(128, -1.0f));
        std::vector<FLOAT> first(128), l(128), r(128);
        PVOID table[8] = {};
        for (ULONG c = 0; c < channels; ++c) {
            table[c] = out[c].data();
        }
        m_Voice.frame = 0;
        split->FetchFront(first.data(), l.data(), r.data(), 128);
        split->FetchOthers(table, 128);
        EXPECT_FLOAT_EQ(0.0f, out[0][5]);
        for (ULONG c = 2; c < channels; ++c) {
            // There is no delay in this mode: index 5 of channel 2 is frame 5 of the voice, 2005 *
            // 0.424 = 850.12.
            EXPECT_FLOAT_EQ(FLOAT(c * 1000 + 5) * 0.424f, out[c][5]) << channels;
        }
        Drop(split);
    }
}

// All buffers are set up before the probe is armed. Unlike the test with both taps there is no
// warm-up, so even the first fetch has to do without allocating.
TEST_F(AdapterTest, FetchesAllocateNothing) {
    ASSERT_TRUE(InstallHeapProbe()) << "the heap probe needs the sanitizer run-time";
    CFxParams* p = Object()->Params();
    FxStore(p->Pl2xParams[0], 1u);
    FxStore(p->OutputMode, 6u);
    IFxVoiceSplit* split = Make(48000, 6, 32, 6);
    ASSERT_NE(nullptr, split);
    std::vector<std::vector<FLOAT>> out(6, std::vector<FLOAT>(128));
    std::vector<FLOAT> first(128), l(128), r(128);
    PVOID table[8] = {};
    for (ULONG c = 0; c < 6; ++c) {
        table[c] = out[c].data();
    }
    ULONG pool = 0;
    wdk::SetPoolAllocationFilter([&](POOL_TYPE, SIZE_T, ULONG) {
        ++pool;
        return true;
    });
    g_HeapAllocations = 0;
    g_ProbeArmed = true;
    // Eight blocks of 128 are 1024 frames, four times the adapter's own block of 256 at this rate,
    // so refills are measured as well.
    for (int b = 0; b < 8; ++b) {
        split->FetchFront(first.data(), l.data(), r.data(), 128);
        split->FetchOthers(table, 128);
    }
    g_ProbeArmed = false;
    wdk::SetPoolAllocationFilter(nullptr);
    EXPECT_EQ(0u, pool);
    EXPECT_EQ(0u, g_HeapAllocations.load());
    Drop(split);
}

}  // namespace
