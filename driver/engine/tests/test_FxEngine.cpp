// The engine object with a primary node that mixes a test source, driven
// through a fake render hub on the stepped machine: interfaces, start and
// stop, rebuilds, the output stage's blocks as played, and the effect-group
// setters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include <wdk/sim.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer run-time's allocation hooks.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*Malloc)(const volatile void*, size_t),
                                                         void (*Free)(const volatile void*));
#endif

#include "FakeRenderHub.h"
#include "FxEngine.h"
#include "SourceNode.h"
#include "FxOutputStage.h"
#include "wdk/testing.h"

namespace {

// Heap probe: the sanitizer run-time reports every allocation while armed.
std::atomic<bool> g_ProbeArmed{false};
// The hook is process-wide and can run on whichever thread allocates, so both probe variables are
// atomic. The count is set to zero before each arming.
std::atomic<ULONG> g_HeapAllocations{0};

// Runs inside the allocator, so it must not allocate itself; it touches nothing but the two
// atomics.
void CountAllocation(const volatile void*, size_t) {
    if (g_ProbeArmed) {
        ++g_HeapAllocations;
    }
}
// The run-time takes its hooks as a pair. Frees are not counted, so this one does nothing.
void IgnoreFree(const volatile void*) {}

// Installs the hooks once per process: the static local keeps repeated calls from adding a second
// pair, which would count each allocation twice. The hooks stay in place afterwards, so
// g_ProbeArmed is what turns counting on and off. Without a sanitizer build it returns false.
bool InstallHeapProbe() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(CountAllocation, IgnoreFree) != 0;
    return installed;
#else
    return false;
#endif
}

}  // namespace

namespace {

// What the primary node mixes: a distinct ramp per channel.
struct Source {
    // Number of the next frame to mix. It runs on from block to block and is not reset by a Start
    // or Stop, just like the log in channels.
    ULONG frame = 0;
    ULONG active = 2;                          // channels that carry the ramp; the others are silent
    std::vector<std::vector<float>> channels;  // what was mixed, per channel
    // The ramp climbs 37 per frame and wraps within -10000..9999, so it stays inside 16 bits. The
    // channel adds an offset of 1001 and a quarter step: frame 0 gives -10000 on channel 0 and
    // 1001 - 10000 + 0.25 = -8998.75 on channel 1. The fractions make the output rounding matter.
    static float Value(ULONG Channel, ULONG Frame) {
        return float((LONG((Frame * 37 + Channel * 1001) % 20000) - 10000)) + 0.25f * float(Channel);
    }
    // Static, with the Source passed as Context, so that it fits the plain function pointer
    // SetSource takes. It writes each sample and logs the same value, which lets a test compare
    // the played frame n with channels[c][n].
    static VOID Mix(PVOID Context, FLOAT* const* Buffers, ULONG Channels, ULONG Frames) {
        Source* s = static_cast<Source*>(Context);
        // With an unchanged channel count this keeps the log gathered so far; blocks are appended
        // to it.
        s->channels.resize(Channels);
        for (ULONG c = 0; c < Channels; ++c) {
            for (ULONG n = 0; n < Frames; ++n) {
                Buffers[c][n] = c < s->active ? Value(c, s->frame + n) : 0.0f;
                s->channels[c].push_back(Buffers[c][n]);
            }
        }
        // Advanced once after all channels are written, so that they share the same frame numbers
        // within a block.
        s->frame += Frames;
    }
};

// Gives each test a reset machine, its own hub and source, and a configured engine that is still
// stopped. Some tests end with the engine running, so the last Release in TearDown has to take the
// graph down as well.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        wdk::ResetMachine();
        fxtest::CSourceNode::SetSource(&Source::Mix, &m_Source);
        ASSERT_EQ(0, CreateFxEngine(&m_Engine, &m_Hub, NULL));
        // The factory must be in place before a test calls Start, because the graph built there is
        // to get the test's source node as its primary node.
        Object()->SetMixerNodeFactory(fxtest::CreateSourceNode);
        m_Engine->Configure(129, 129, 0, 0, ULONG(-1), 0, 0, 192000, 192000, 20);
    }
    void TearDown() override {
        if (m_Engine != NULL) {
            // The fixture holds the last reference. A test that forgets to release an interface
            // shows up here as a non-zero count.
            EXPECT_EQ(0u, m_Engine->Release());
        }
        // The source is static state that points into this fixture; it is cleared so that a later
        // test cannot mix through a destroyed Source.
        fxtest::CSourceNode::SetSource(NULL, NULL);
        EXPECT_EQ(0, FxKitUsers());
    }
    // Reaches members that are called on the class here, such as Params() and ProcessingRate().
    // The pointer is borrowed; no reference is added.
    CFxEngine* Object() { return static_cast<CFxEngine*>(m_Engine); }
    // One 2 ms period of the render tick, the device playing its share.
    void Tick(ULONG Rate = 48000) {
        // There is a stream only between Start and Stop. A 2 ms share is Rate / 500 frames: 96 at
        // 48000, 16 at 8000.
        if (m_Hub.Stream() != NULL) {
            m_Hub.Stream()->Drain(Rate / 500);
        }
        // The tick is run at DISPATCH_LEVEL, where kernel code may neither wait nor touch pageable
        // memory.
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        m_Engine->ProcessTick();
        KeLowerIrql(irql);
    }
    // Copies the bytes out as 16-bit samples, so the result outlives the stream. Call it before
    // Stop, which drops the stream, and with 16-bit output.
    std::vector<SHORT> Played16() {
        const auto& bytes = m_Hub.Stream()->m_Played;
        std::vector<SHORT> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }
    // Returns a borrowed pointer: the reference is given back at once, and the interface stays
    // valid because m_Engine still holds the same object. Callers must not release it.
    template <typename I>
    I* Query(REFIID Id) {
        I* i = NULL;
        EXPECT_EQ(0, m_Engine->QueryInterface(Id, reinterpret_cast<PVOID*>(&i)));
        i->Release();
        return i;
    }

    FakeRenderHub m_Hub;
    Source m_Source;
    PFXENGINE m_Engine = NULL;
};

TEST_F(EngineTest, AnswersEveryGroupInterfaceAndHandsTheKitItsMemory) {
    const GUID ids[] = {IID_IUnknown,        IID_IFxEngine,         IID_IFxSpeakerSetup,   IID_IFxEqualizer,
                        IID_IFxKaraoke,      IID_IFxProLogic2x,     IID_IFxDolbyHeadphone, IID_IFxDolbyVirtualSpeaker,
                        IID_IFxNeo,          IID_IFxBassManagement, IID_IFxChannelVolume,  IID_IFxSpectralA,
                        IID_IFxSpectralB,    IID_IFxAuxParams,      IID_IFxOutputFlags,    IID_IFxOutputFlags2,
                        IID_IFxGlobalReverb, IID_IFxRunState};
    for (const GUID& id : ids) {
        PUNKNOWN unknown = NULL;
        ASSERT_EQ(0, m_Engine->QueryInterface(id, reinterpret_cast<PVOID*>(&unknown)));
        ASSERT_NE(nullptr, unknown);
        // Every interface reaches the one object.
        PUNKNOWN again = NULL;
        ASSERT_EQ(0, unknown->QueryInterface(IID_IFxEngine, reinterpret_cast<PVOID*>(&again)));
        EXPECT_EQ(static_cast<PUNKNOWN>(m_Engine), again);
        again->Release();
        unknown->Release();
    }
    // Starts as a non-null value, so the check below proves that a refused query clears the
    // caller's pointer.
    PUNKNOWN none = reinterpret_cast<PUNKNOWN>(1);
    EXPECT_EQ(E_NOINTERFACE, m_Engine->QueryInterface(IID_IFxAudioSink, reinterpret_cast<PVOID*>(&none)));
    EXPECT_EQ(nullptr, none);

    EXPECT_EQ(1, FxKitUsers());
    PFXENGINE second = NULL;
    ASSERT_EQ(0, CreateFxEngine(&second, &m_Hub, NULL));
    EXPECT_EQ(2, FxKitUsers());
    second->Release();
    EXPECT_EQ(1, FxKitUsers());  // the hooks stay until the last engine goes
}

TEST_F(EngineTest, StartChecksConfigurationAndRates) {
    struct Case {
        ULONG rate, config, processing;
        HRESULT result;
        ULONG formatChannels, processingRate;
    };
    // A processing rate of 0 leaves the choice to the engine: 8000, 96000 and 192000 are processed
    // at 48000, while 44100 stays at 44100. An explicit 48000 is refused in these rows, and 96000
    // on a 96000 output is taken. The zeros in refused rows are not compared.
    const Case cases[] = {
        {48000, 0, 0, E_INVALIDARG, 0, 0}, {48000, 8, 0, E_INVALIDARG, 0, 0},
        {32000, 4, 0, E_INVALIDARG, 0, 0}, {48000, 4, 48000, E_INVALIDARG, 0, 0},
        {48000, 19, 0, 0, 6, 48000},       {48000, 20, 0, 0, 6, 48000},
        {96000, 4, 0, 0, 2, 48000},        {8000, 4, 0, 0, 2, 48000},
        {96000, 7, 96000, 0, 8, 96000},    {44100, 0x00030005, 0, 0, 4, 44100},
        {192000, 6, 0, 0, 6, 48000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, m_Engine->Start(c.rate, c.config, c.processing)) << c.rate << " " << c.config;
        if (c.result == 0) {
            EXPECT_EQ(c.formatChannels, m_Hub.m_Format.nChannels) << c.config;
            EXPECT_EQ(c.rate, m_Hub.m_Format.nSamplesPerSec);
            EXPECT_EQ(c.processingRate, Object()->ProcessingRate());
            EXPECT_TRUE(m_Hub.Stream()->m_Started);
            // Each accepted case is stopped again, so the next Start begins from a stopped engine.
            EXPECT_EQ(0, m_Engine->Stop());
            EXPECT_EQ(nullptr, m_Hub.Stream());  // dropped with the graph
        }
        EXPECT_FALSE(Object()->IsRunning());
    }
}

TEST_F(EngineTest, SettingsThatNeedAStoppedEngine) {
    ASSERT_EQ(0, m_Engine->Start(48000, 4, 0));
    EXPECT_EQ(E_FAIL, m_Engine->SetDither(1));
    // The refused call must also leave the stored setting as it was.
    EXPECT_EQ(0u, Object()->Params()->DitherEnable);
    EXPECT_EQ(E_NOTIMPL, m_Engine->SetOutputChannels(6));
    EXPECT_EQ(8u, Object()->OutputChannels());
    m_Engine->Stop();
    EXPECT_EQ(0, m_Engine->SetDither(1));
    EXPECT_EQ(E_INVALIDARG, m_Engine->SetOutputChannels(5));
    EXPECT_EQ(0, m_Engine->SetOutputChannels(6));
}

TEST_F(EngineTest, EveryPoolFailureInStartLeavesAStoppedEngineAndNoPool) {
    // Taken once the engine exists, so its own blocks are part of the baseline and just those of
    // Start are measured.
    const ULONG baseline = wdk::testing::OutstandingPoolBlocks();
    ULONG allowed = 0;
    for (;; ++allowed) {
        ULONG calls = 0;
        // Lets the first allowed requests through and fails the rest: with allowed at 2, calls 0
        // and 1 succeed and call 2 fails. Raising it by one each pass fails Start at each of its
        // allocations in turn, until it needs no more.
        wdk::SetPoolAllocationFilter([&](POOL_TYPE, SIZE_T, ULONG) { return calls++ < allowed; });
        const HRESULT result = m_Engine->Start(48000, 7, 0);
        // The filter refers to calls, a local of this pass, so it is removed before the pass ends
        // and before the checks run.
        wdk::SetPoolAllocationFilter(nullptr);
        if (result == 0) {
            break;
        }
        EXPECT_EQ(E_OUTOFMEMORY, result) << allowed;
        EXPECT_FALSE(Object()->IsRunning()) << allowed;
        EXPECT_EQ(nullptr, m_Hub.Stream()) << allowed;
        EXPECT_EQ(baseline, wdk::testing::OutstandingPoolBlocks()) << allowed;
        // Ends the loop if Start never succeeds.
        ASSERT_LT(allowed, 100u);
    }
    EXPECT_GT(allowed, 2u);  // the slot tables, the node, the stage, its block
    m_Engine->Stop();
}

TEST_F(EngineTest, EveryPoolFailureInARoomChangeLeavesNoPoolBehind) {
    const ULONG baseline = wdk::testing::OutstandingPoolBlocks();
    ULONG allowed = 0;
    for (;; ++allowed) {
        // Started afresh each pass without a filter, because a failed room change may have left no
        // graph. The failures then fall in SetRoomKind alone.
        ASSERT_EQ(0, m_Engine->Start(48000, 7, 0));
        ULONG calls = 0;
        wdk::SetPoolAllocationFilter([&](POOL_TYPE, SIZE_T, ULONG) { return calls++ < allowed; });
        const HRESULT result = Object()->SetRoomKind(4);
        wdk::SetPoolAllocationFilter(nullptr);
        if (result == 0) {
            EXPECT_TRUE(Object()->IsRunning());
            m_Engine->Stop();
            break;
        }
        EXPECT_EQ(E_OUTOFMEMORY, result) << allowed;
        // Without the whole processor nothing changed; a failed rebuild
        // leaves no graph.
        EXPECT_EQ(Object()->GetRoomProcessorIfKind(1) == NULL, Object()->IsRunning()) << allowed;
        // Called whether or not the graph survived. After it the pool must be back at the
        // baseline, so neither a half-made processor nor a partly rebuilt graph may remain.
        m_Engine->Stop();
        EXPECT_EQ(baseline, wdk::testing::OutstandingPoolBlocks()) << allowed;
        ASSERT_LT(allowed, 200u);
    }
    EXPECT_GT(allowed, 3u);  // the processor, the nodes, the stage, its block
    EXPECT_EQ(baseline, wdk::testing::OutstandingPoolBlocks());
}

TEST_F(EngineTest, PlaysTheMixUnchangedWithEveryEffectOff) {
    ASSERT_EQ(0, m_Engine->Start(48000, 4, 0));
    for (int i = 0; i < 20; ++i) {
        Tick();
    }
    const std::vector<SHORT> played = Played16();
    ASSERT_GE(played.size(), 2u * 960);  // the latency target was filled
    // Played samples are interleaved, left at 2n and right at 2n + 1. Frame 0 mixes -10000 and
    // -8998.75, which play as -10000 and -8999.
    for (size_t n = 0; n < played.size() / 2; ++n) {
        ASSERT_EQ(FxRoundToInt16(m_Source.channels[0][n]), played[2 * n]) << n;
        ASSERT_EQ(FxRoundToInt16(m_Source.channels[1][n]), played[2 * n + 1]) << n;
    }
}

TEST_F(EngineTest, VocalCancelAtFullLevelPlaysRightMinusLeftOnBoth) {
    IFxKaraoke* karaoke = Query<IFxKaraoke>(IID_IFxKaraoke);
    ASSERT_EQ(0, m_Engine->Start(48000, 4, 0));
    // Set before the first Tick, because the comparison starts at frame 0 and expects the effect
    // there at full level.
    karaoke->SetVocalCancelLevel(100);
    karaoke->SetVocalCancelEnable(1);
    for (int i = 0; i < 10; ++i) {
        Tick();
    }
    const std::vector<SHORT> played = Played16();
    ASSERT_GE(played.size(), 2u * 960);
    for (size_t n = 0; n < played.size() / 2; ++n) {
        // Frame 0 gives -8998.75 + 10000 = 1001.25, played as 1001. Where the right ramp has
        // wrapped and the left has not, the difference is -18998.75, still within 16 bits, so
        // clamping plays no part.
        const SHORT expected = FxRoundToInt16(m_Source.channels[1][n] - m_Source.channels[0][n]);
        ASSERT_EQ(expected, played[2 * n]) << n;
        ASSERT_EQ(expected, played[2 * n + 1]) << n;
    }
}

TEST_F(EngineTest, RingWritesKeepFramesWholeAcrossTheRingEnd) {
    // 8192 bytes hold 682 frames of 12 bytes with 8 bytes over, so one frame straddles the ring's
    // end.
    m_Hub.m_RingBytes = 8192;  // not a whole number of 12-byte frames
    // Gives all six channels a ramp of their own; with silent ones, a swapped pair could go
    // unnoticed.
    m_Source.active = 6;
    ASSERT_EQ(0, m_Engine->Start(48000, 6, 0));
    for (int i = 0; i < 30; ++i) {
        Tick();
    }
    const std::vector<SHORT> played = Played16();
    ASSERT_GT(played.size() * 2, 8192u * 2);  // wrapped at least twice
    ASSERT_EQ(0u, played.size() % 6);
    // Output order of 5.1: FL FR C LFE RL RR.
    const ULONG order[6] = {0, 1, 4, 5, 2, 3};
    for (size_t n = 0; n < played.size() / 6; ++n) {
        for (ULONG i = 0; i < 6; ++i) {
            // order maps a played position to its mix channel: position 2 (C) comes from mix
            // channel 4, and position 4 (RL) from mix channel 2.
            ASSERT_EQ(FxRoundToInt16(m_Source.channels[order[i]][n]), played[6 * n + i]) << n << " " << i;
        }
    }
}

TEST_F(EngineTest, WritesEachSampleFormat) {
    // A constant sample on channel 0 and the little-endian bytes it must become. Integer modes
    // above 16 bits scale by 256: 1.5 becomes 384, or 0x180, written 80 01 00 in mode 1. Mode 2
    // shifts that up by 8 within 32 bits and mode 3 does not. Mode 5 is a float divided by 32768
    // and held to -1..1.
    struct Case {
        ULONG mode;
        float value;
        std::vector<UCHAR> bytes;
    };
    const Case cases[] = {
        {0, 32767.0f, {0xFF, 0x7F}},
        {0, -32768.0f, {0x00, 0x80}},
        {0, 1.5f, {0x02, 0x00}},
        {0, -1.5f, {0xFE, 0xFF}},
        {1, 1.5f, {0x80, 0x01, 0x00}},             // 384
        {1, -40000.0f, {0x00, 0x00, 0x80}},        // clamped to -8388608
        {2, 1.5f, {0x00, 0x80, 0x01, 0x00}},       // 384 << 8
        {3, -1.0f, {0x00, 0xFF, 0xFF, 0xFF}},      // -256
        {5, 32768.0f, {0x00, 0x00, 0x80, 0x3F}},   // 1.0
        {5, -40000.0f, {0x00, 0x00, 0x80, 0xBF}},  // -1.0
    };
    for (const Case& c : cases) {
        // Static, so that the lambda below can read it without a capture; a capturing lambda would
        // not convert to a function pointer.
        static float s_Value;
        s_Value = c.value;
        fxtest::CSourceNode::SetSource(
            [](PVOID, FLOAT* const* Buffers, ULONG, ULONG Frames) {
                for (ULONG n = 0; n < Frames; ++n) {
                    Buffers[0][n] = s_Value;
                }
            },
            NULL);
        m_Engine->SetBitDepthMode(c.mode);
        ASSERT_EQ(0, m_Engine->Start(48000, 4, 0));
        Tick();
        // A reference into the stream, valid until the Stop below drops it.
        const auto& played = m_Hub.Stream()->m_Played;
        ASSERT_GE(played.size(), c.bytes.size());
        EXPECT_EQ(c.bytes, std::vector<UCHAR>(played.begin(), played.begin() + c.bytes.size()))
            << c.mode << " " << c.value;
        m_Engine->Stop();
    }
}

TEST_F(EngineTest, NoBlockAllocatesWithEveryEffectOn) {
    // Without the hooks the heap count would stay at zero and prove nothing, so the test fails
    // here instead.
    ASSERT_TRUE(InstallHeapProbe()) << "the heap probe needs the sanitizer run-time";
    fxtest::CSourceNode::SetSource(
        [](PVOID, FLOAT* const* Buffers, ULONG Channels, ULONG Frames) {
            static ULONG seed = 1;
            for (ULONG c = 0; c < Channels; ++c) {
                for (ULONG n = 0; n < Frames; ++n) {
                    // A linear congruential step. The top 16 bits, centred and halved, give noise
                    // from -16384 to 16383.5 on each channel.
                    seed = seed * 1664525u + 1013904223u;
                    Buffers[c][n] = float(LONG(seed >> 16) - 32768) * 0.5f;
                }
            }
        },
        NULL);
    // Must come before Start: a running engine refuses the dither setting.
    m_Engine->SetDither(1);
    m_Engine->SetBitDepthMode(0);
    m_Engine->EnableLevelMeters(1);
    m_Engine->SetMuteSubwoofer(1);
    Query<IFxEqualizer>(IID_IFxEqualizer)->SetEqEnable(1);
    IFxKaraoke* karaoke = Query<IFxKaraoke>(IID_IFxKaraoke);
    karaoke->SetVocalCancelEnable(1);
    karaoke->SetVocalCancelLevel(60);
    for (ULONG rate : {48000u, 96000u, 192000u, 8000u}) {
        ASSERT_EQ(0, m_Engine->Start(rate, 7, 0));
        // One tick outside the probe, so first-block work is not counted.
        Tick(rate);
        // Set before arming, so what the setter leaves to the tick is done under the probe.
        Query<IFxEqualizer>(IID_IFxEqualizer)->SetBandGain(3, 6 * 65536);
        std::map<ULONG, ULONG> poolByTag;
        // Returns true, so a pool request goes through and is recorded by tag rather than turned
        // into a failure path.
        wdk::SetPoolAllocationFilter([&](POOL_TYPE, SIZE_T, ULONG Tag) {
            ++poolByTag[Tag];
            return true;
        });
        g_HeapAllocations = 0;
        g_ProbeArmed = true;
        for (int i = 0; i < 50; ++i) {
            if (i == 10) {
                // Settings that change while the stream runs are taken up by
                // the tick: what they need must already be there. The setters
                // themselves run outside the probe.
                g_ProbeArmed = false;
                // Just the heap count is paused here. The pool filter stays installed, so a pool
                // block taken by these setters would still appear in poolByTag.
                karaoke->SetKaraokeEnable(1);
                karaoke->SetKeyShiftEnable(1);
                karaoke->SetKeyShiftLevel(3);
                g_ProbeArmed = true;
            }
            Tick(rate);
        }
        g_ProbeArmed = false;
        karaoke->SetKaraokeEnable(0);
        karaoke->SetKeyShiftEnable(0);
        // Removed while poolByTag, which the filter refers to, still exists.
        wdk::SetPoolAllocationFilter(nullptr);
        // The message is built on failure alone, when the map has a first entry to read.
        EXPECT_TRUE(poolByTag.empty()) << rate << ": tag " << std::hex << poolByTag.begin()->first;
        EXPECT_EQ(0u, g_HeapAllocations.load()) << rate;
        // Guards against an empty pass: blocks must really have been written during the 51 ticks.
        EXPECT_GT(m_Hub.Stream()->m_Writes, 30u) << rate;
        m_Engine->Stop();
    }
}

TEST_F(EngineTest, SpeakerSetupFollowsThePositions) {
    IFxSpeakerSetup* setup = Query<IFxSpeakerSetup>(IID_IFxSpeakerSetup);
    CFxParams* p = Object()->Params();
    // The expected values fit an inverse-square gain capped at 2.37. Position (1, 0, 1) lies at
    // distance sqrt(2), which gives 0.5. The level is in 1/65536 dB: 20 * log10(0.5) = -6.0206 dB,
    // or about -394566, a signed value carried in a ULONG.
    ASSERT_EQ(0, setup->SetSpeakerPosition(1, 1.0f, 0.0f, 1.0f));
    EXPECT_NEAR(45.0f, p->SpeakerAzimuth[1], 1e-4);
    EXPECT_NEAR(0.0f, p->SpeakerElevation[1], 1e-4);
    EXPECT_NEAR(std::sqrt(2.0f), p->SpeakerDistance[1], 1e-6);
    EXPECT_NEAR(0.5f, p->SpeakerGain[1], 1e-6);
    ULONG level = 0;
    ASSERT_EQ(0, setup->GetSpeakerLevel(1, &level));
    EXPECT_NEAR(-6.0206 * 65536, double(LONG(level)), 2.0);

    ASSERT_EQ(0, setup->SetSpeakerPosition(3, 0.0f, 0.0f, 0.0f));  // index 3 is position 7
    EXPECT_EQ(0.0f, p->SpeakerAzimuth[7]);
    // A speaker at the listener's own place gets a tiny distance instead of zero, and its gain
    // ends at the cap.
    EXPECT_NEAR(1.1920929e-7f, p->SpeakerDistance[7], 1e-12);
    EXPECT_FLOAT_EQ(2.37f, p->SpeakerGain[7]);

    for (ULONG i = 0; i < 8; ++i) {
        p->SpeakerDistance[i] = 1.0f;
    }
    // Recomputes the gains from the stored distances. Scale 2 at distance 1 would give 4, so all
    // eight end at the 2.37 cap.
    ASSERT_EQ(0, setup->SetDistanceScale(2.0f));
    for (ULONG i = 0; i < 8; ++i) {
        EXPECT_FLOAT_EQ(2.37f, p->SpeakerGain[i]) << i;
    }
    EXPECT_EQ(E_INVALIDARG, setup->SetDistanceScale(1e-8f));
    // The refused scale leaves the earlier one in force.
    EXPECT_EQ(2.0f, p->DistanceScale);
}

TEST_F(EngineTest, EqualizerCurvesLoseTheirPositiveMean) {
    IFxEqualizer* eq = Query<IFxEqualizer>(IID_IFxEqualizer);
    CFxParams* p = Object()->Params();
    ASSERT_EQ(0, m_Engine->Start(48000, 7, 0));
    p->EqChangeBits = 0;
    // Band 0 at 10 and the other nine at 0 have a mean of 1. It is taken off each band, leaving 9
    // and -1.
    ASSERT_EQ(0, eq->SetBandGain(0, 10));
    for (ULONG c = 0; c < 8; ++c) {
        EXPECT_EQ(9, p->EqEffectiveGain[c][0]);
        EXPECT_EQ(-1, p->EqEffectiveGain[c][5]);
    }
    EXPECT_EQ(0xFFu, p->EqChangeBits);  // configuration 7: eight channels

    ASSERT_EQ(0, eq->SetBandGain(0, -10));
    EXPECT_EQ(-10, p->EqEffectiveGain[3][0]);  // a negative mean stays
    EXPECT_EQ(0, p->EqEffectiveGain[3][1]);

    p->EqChangeBits = 0;
    // Each call marks its own channel's bit and adds to those already pending, so both are set
    // after the second call.
    ASSERT_EQ(0, eq->SetChannelBandGain(2, 4, 20));
    ASSERT_EQ(0, eq->SetChannelBandGain(5, 4, 20));
    EXPECT_EQ((1u << 2) | (1u << 5), p->EqChangeBits);  // pending bits are kept
    m_Engine->Stop();
}

TEST_F(EngineTest, BadIndexesWriteNothing) {
    IFxEqualizer* eq = Query<IFxEqualizer>(IID_IFxEqualizer);
    IFxBassManagement* bass = Query<IFxBassManagement>(IID_IFxBassManagement);
    IFxSpeakerSetup* setup = Query<IFxSpeakerSetup>(IID_IFxSpeakerSetup);
    CFxParams* p = Object()->Params();
    std::vector<UCHAR> before(sizeof(CFxParams));
    // A byte copy of the whole parameter block. Comparing it after the refused calls catches a
    // stray write to a field that has no check of its own.
    std::memcpy(before.data(), static_cast<void*>(p), before.size());
    // A marker value: it must survive the refused query, which shows that the output is left alone
    // too.
    ULONG level = 77;
    EXPECT_EQ(E_INVALIDARG, setup->GetSpeakerLevel(8, &level));
    EXPECT_EQ(77u, level);
    EXPECT_EQ(E_INVALIDARG, setup->SetSpeakerPosition(8, 1, 1, 1));
    EXPECT_EQ(E_INVALIDARG, eq->SetBandGain(10, 5));
    EXPECT_EQ(E_INVALIDARG, eq->SetChannelBandGain(8, 0, 5));
    EXPECT_EQ(E_INVALIDARG, eq->SetChannelBandGain(0, 10, 5));
    EXPECT_EQ(E_INVALIDARG, bass->SetSpeakerSize(8, 1));
    EXPECT_EQ(E_INVALIDARG, bass->SetSpeakerLevelDelay(8, 1.0f, 2.0f));
    EXPECT_EQ(E_INVALIDARG, Query<IFxProLogic2x>(IID_IFxProLogic2x)->SetPl2xParams(NULL));
    EXPECT_EQ(E_INVALIDARG, Query<IFxNeo>(IID_IFxNeo)->SetNeoParams(NULL));
    EXPECT_EQ(E_INVALIDARG, Query<IFxSpectralB>(IID_IFxSpectralB)->SetStrength(10.5f));
    EXPECT_EQ(E_INVALIDARG, m_Engine->SetSampleRate(4, 32000));
    // Seven valid entries and one out of range: the map must be refused whole, with none of the
    // valid entries stored.
    const ULONG badMap[8] = {0, 1, 2, 3, 4, 5, 6, 8};
    EXPECT_EQ(E_INVALIDARG, m_Engine->SetChannelMap(badMap));
    EXPECT_EQ(0, std::memcmp(before.data(), static_cast<void*>(p), before.size()));

    // The longest accepted name has 127 characters; 128 are refused and the current name stays.
    std::string name(128, 'x');
    EXPECT_EQ(E_INVALIDARG, SetFxFilterFileName(name.c_str()));
    EXPECT_STREQ("LxiFltr.dll", FxFilterFileName());
    name.resize(127);
    EXPECT_EQ(0, SetFxFilterFileName(name.c_str()));
    // The name belongs to no engine object, so it is put back for the tests that follow.
    EXPECT_EQ(0, SetFxFilterFileName("LxiFltr.dll"));
}

TEST_F(EngineTest, EngineInfoNeedsTheHandshake) {
    UCHAR block[FX_ENGINE_INFO_BYTES];
    // Without a handshake the whole block is filled with 0x42 instead of the information.
    Object()->GetEngineInfo(block);
    EXPECT_EQ(std::vector<UCHAR>(FX_ENGINE_INFO_BYTES, 0x42), std::vector<UCHAR>(block, block + sizeof(block)));
    // Off by one in the last word, which is enough to keep the information back.
    const ULONG wrong[4] = {0, 0, 0, FX_HANDSHAKE_ID + 1};
    Object()->HandshakeSet(wrong);
    Object()->GetEngineInfo(block);
    EXPECT_EQ(0x42, block[0]);
    const ULONG right[4] = {0, 0, 0, FX_HANDSHAKE_ID};
    Object()->HandshakeSet(right);
    Object()->GetEngineInfo(block);
    ULONG head[3];
    std::memcpy(head, block, sizeof(head));
    EXPECT_EQ(1u, head[0]);
    EXPECT_EQ(10u, head[1]);
    EXPECT_EQ(2216u, head[2]);
    EXPECT_EQ(std::vector<UCHAR>(40, 0), std::vector<UCHAR>(block + 12, block + 52));  // two zeros, the info field
    EXPECT_STREQ("4.12.01.2216", reinterpret_cast<const char*>(block + 52));
    EXPECT_EQ(0, block[83]);
    // A start forgets the handshake.
    ASSERT_EQ(0, m_Engine->Start(48000, 4, 0));
    Object()->GetEngineInfo(block);
    EXPECT_EQ(0x42, block[0]);
    m_Engine->Stop();
}

TEST_F(EngineTest, SpeakerConfigurationRebuildsAndFallsBackToQuad) {
    ASSERT_EQ(0, m_Engine->Start(48000, 4, 0));
    EXPECT_EQ(0, m_Engine->SetSpeakerConfig(7));
    EXPECT_EQ(8u, m_Hub.m_Format.nChannels);
    EXPECT_EQ(7u, Object()->Params()->OutputMode);

    // A 5.1 output the host will not open: quad is tried, then the previous
    // configuration again.
    m_Hub.m_Codes.clear();
    // The hub now refuses each open, so the call walks through all its fallbacks and still returns
    // a failure. m_Codes was cleared first and holds just these attempts.
    m_Hub.m_RefuseOpen = true;
    EXPECT_NE(0, m_Engine->SetSpeakerConfig(0x00020006));
    // 6, then 3, then the previous configuration 7 were tried.
    EXPECT_EQ((std::vector<ULONG>{6, 3, 7}), m_Hub.m_Codes);
    m_Hub.m_RefuseOpen = false;
    // Asking again for the value that just failed must try the open anew; it may not be taken as
    // already set.
    EXPECT_EQ(0, m_Engine->SetSpeakerConfig(0x00020006));
    EXPECT_EQ(6u, Object()->EffectiveCode());
    m_Engine->Stop();
}

}  // namespace

// The effect is enabled on a running engine, so its object has to join a graph that already
// exists.
TEST_F(EngineTest, SpectralEffectsRenderTheirModeAndGoWithTheEngine) {
    // Headphones (1) with effect A, virtual speakers (4) with effect B: the
    // pair played is the effect's, not the mix; the engine frees both.
    struct Case {
        ULONG configuration;
        bool a;
    };
    for (const Case& c : {Case{1, true}, Case{4, false}}) {
        SCOPED_TRACE(c.configuration);
        ASSERT_EQ(0, m_Engine->Start(48000, c.configuration, 0));
        if (c.a) {
            EXPECT_EQ(0, Query<IFxSpectralA>(IID_IFxSpectralA)->Enable(1));
        } else {
            EXPECT_EQ(0, Query<IFxSpectralB>(IID_IFxSpectralB)->Enable(1));
        }
        for (int i = 0; i < 20; ++i) {
            Tick();
        }
        const std::vector<SHORT> played = Played16();
        ASSERT_GE(played.size(), 2u * 960);
        size_t differ = 0;
        for (size_t n = 600; n < played.size() / 2; ++n) {
            // Counts the frames whose left sample differs from the mix; the comparison adds 0 or
            // 1.
            differ += FxRoundToInt16(m_Source.channels[0][n]) != played[2 * n];
        }
        // With two samples per frame, a quarter of the samples is half the frames. For 1920 played
        // frames, more than 960 of the 1320 compared must differ, so a few chance matches do no
        // harm.
        EXPECT_GT(differ, played.size() / 4);
        m_Engine->Stop();
    }
}
