// The room path: voices' room sends, their voice-level environment objects,
// the reverb's render node, and through the engine a voice sending into the
// listener environment.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include <wdk/sim.h>

#include "FakeRenderHub.h"
#include "FxEngine.h"
#include "FxMixStage.h"
#include "FxRoomNode.h"
#include "FxRoomProcessor.h"
#include "FxRoomSend.h"
#include "FxVoiceEnvLink.h"
#include "SchroederFit.h"
#include "VoiceFixture.h"
#include "wdk/testing.h"

using namespace fxtest;

namespace {

// ---------------------------------------------------------------- engine

class RoomEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        wdk::ResetMachine();
        ASSERT_EQ(0, CreateFxEngine(&m_Engine, &m_Hub, NULL));
        m_Engine->Configure(129, 129, 0, 0, ULONG(-1), 0, 0, 192000, 192000, 20);
        Engine()->SetMixerNodeFactory(FxCreateMixStageNode);
        ASSERT_EQ(0, m_Engine->Start(44100, 4, 0));
    }
    void TearDown() override {
        for (PUNKNOWN v : m_Voices) {
            v->Release();
        }
        m_Engine->Stop();
        EXPECT_EQ(0u, m_Engine->Release());
    }
    CFxEngine* Engine() { return static_cast<CFxEngine*>(m_Engine); }
    CFxEnvironmentRoom* Room(ULONG Kind) {
        return static_cast<CFxEnvironmentRoom*>(Engine()->GetRoomProcessorIfKind(Kind));
    }
    VOID Tick() {
        if (m_Hub.Stream() != NULL) {
            m_Hub.Stream()->Drain(44100 / 500);
        }
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        m_Engine->ProcessTick();
        KeLowerIrql(irql);
    }
    // A voice at 44.1 kHz playing one impulse.
    CFxVoice* PlayImpulse(TestSource& Source, ULONG Is3D = 1) {
        Source.samples.assign(44100, 0);
        Source.samples[4410] = 16000;  // after the send's first fade-in
        WAVEFORMATEXTENSIBLE format = MakeFormat(1, 16, 44100);
        PUNKNOWN voice = NULL;
        EXPECT_EQ(0, m_Engine->CreateVoice(&voice, &Source, &format.Format, Is3D, 0));
        m_Voices.push_back(voice);
        EXPECT_EQ(0, AsVoice(voice)->Start());
        return AsVoice(voice);
    }
    // Plays on, then checks the first sound's level and the decay time of
    // what follows it (0: silence), and forgets the voices and the output.
    VOID ExpectTail(double Direct, double Decay) {
        for (int t = 0; t < 1250; ++t) {
            Tick();
        }
        ASSERT_NE(nullptr, m_Hub.Stream());
        const std::vector<double> left = PlayedLeft();
        size_t first = 0;
        while (first < left.size() && std::fabs(left[first]) < Direct / 2) {
            ++first;
        }
        ASSERT_LT(first, left.size());
        EXPECT_NEAR(Direct, std::fabs(left[first]), Direct / 20);
        std::vector<double> energy;
        for (size_t i = first + 64; i < left.size(); ++i) {
            energy.push_back(left[i] * left[i]);
        }
        const double total = std::accumulate(energy.begin(), energy.end(), 0.0);
        if (Decay != 0.0) {
            ASSERT_GT(total, 1e6);
            EXPECT_NEAR(Decay, FitDecayTime(energy, 44100), Decay / 10);
        } else {
            EXPECT_LT(total, 10.0 * energy.size());
        }
        for (PUNKNOWN v : m_Voices) {
            v->Release();
        }
        m_Voices.clear();
        m_Hub.Stream()->m_Played.clear();
    }
    // The played left channel.
    std::vector<double> PlayedLeft() {
        const auto& bytes = m_Hub.Stream()->m_Played;
        std::vector<SHORT> all(bytes.size() / 2);
        std::memcpy(all.data(), bytes.data(), all.size() * 2);
        std::vector<double> left(all.size() / 2);
        for (size_t i = 0; i < left.size(); ++i) {
            left[i] = all[2 * i];
        }
        return left;
    }

    FakeRenderHub m_Hub;
    PFXENGINE m_Engine = NULL;
    std::vector<PUNKNOWN> m_Voices;
};

// EAX 2.0 "bathroom" decays in 1.49 s; its room at -10000 leaves only the
// direct sound.
TEST_F(RoomEngineTest, AVoiceSendingToAnEax2EnvironmentRingsWithItsDecayTime) {
    struct Case {
        LONG room;
        bool tail;
    } cases[] = {{-1000, true}, {-10000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        Engine()->SelectRoomKindEight();
        // A rebuilt graph gets a new reverb node over the same reverb.
        m_Engine->SetSpeakerConfig(4);
        CFxEnvironmentRoom* room = Room(8);
        ASSERT_NE(nullptr, room);
        room->Reverb()->Seed(7);
        CFxEaxListener* environment = room->Environment();
        environment->SetEnvironment(3);
        environment->SetRoom(c.room);
        environment->CommitPending();
        environment->Commit();

        TestSource source(1, 16);
        PlayImpulse(source);
        // The direct sound: half the impulse on each side of a centred voice.
        ExpectTail(8000.0, c.tail ? 1.49 : 0.0);
        Engine()->SelectRoomKindOne();
    }
}

// The engine's reverb preset drives the environment for plain 2D voices;
// the "off" preset plays dry.
TEST_F(RoomEngineTest, TheGlobalReverbPresetRingsOnA2DVoice) {
    const FX_ENVIRONMENT preset = {-1000, -100, 0.0f, 1.49f, 0.83f, -1479, 0.02f, 200, 0.03f, 100.0f, 100.0f, 5000.0f};
    const FX_ENVIRONMENT off = {-10000, -10000, 0.0f,   0.1f,   0.5f,   -10000,
                                0.02f,  -10000, 0.001f, 100.0f, 100.0f, 5000.0f};
    struct Case {
        const FX_ENVIRONMENT* record;
        ULONG flags;
        double decay;
    } cases[] = {{&preset, FX_REVERB_CUSTOM_RECORD, 1.49}, {&off, 0, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        ASSERT_EQ(0, Engine()->SetEnvironment(c.record, c.flags));
        ASSERT_NE(nullptr, Room(4));
        EXPECT_EQ(4u, Room(4)->Environment()->Level());
        TestSource source(1, 16);
        PlayImpulse(source, 0);
        ExpectTail(16000.0, c.decay);
    }
}

// A steady tone through a room comes out steady once its tail has built
// up: the reverb is a fixed filter, so every period repeats the last.
// A steady tone through the global reverb comes out steady once the tail has
// built up: the room is a fixed filter, so every period repeats the last.
// Above 44.1 kHz the room's bus takes some blocks at half length; the send
// must hand the reverb every frame in order all the same.
TEST(RoomEngineRateTest, ASteadyToneThroughTheGlobalReverbComesOutSteadyAtEveryOutputRate) {
    struct Case {
        ULONG rate;
        ULONG sourceRate;
        ULONG period;  // the tone's, in source frames
    } cases[] = {{44100, 44100, 100}, {48000, 48000, 96}, {96000, 48000, 96}};
    const FX_ENVIRONMENT room = {-1000, -100, 0.0f, 1.49f, 0.54f, -2006, 0.02f, 420, 0.03f, 100.0f, 100.0f, 5000.0f};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        wdk::ResetMachine();
        FakeRenderHub hub;
        PFXENGINE engine = NULL;
        ASSERT_EQ(0, CreateFxEngine(&engine, &hub, NULL));
        engine->Configure(129, 129, 0, 0, ULONG(-1), 0, 0, 192000, 192000, 20);
        static_cast<CFxEngine*>(engine)->SetMixerNodeFactory(FxCreateMixStageNode);
        ASSERT_EQ(0, engine->Start(c.rate, 4, 0));
        ASSERT_EQ(0, static_cast<CFxEngine*>(engine)->SetEnvironment(&room, FX_REVERB_CUSTOM_RECORD));
        TestSource source(2, 16);
        source.samples.resize(size_t(c.sourceRate) * 6 * 2);
        for (size_t i = 0; i < source.samples.size(); ++i) {
            source.samples[i] =
                LONG(std::lround(3000.0 * std::sin(6.283185307179586 * double(i / 2 % c.period) / c.period)));
        }
        WAVEFORMATEXTENSIBLE format = MakeFormat(2, 16, c.sourceRate);
        PUNKNOWN voice = NULL;
        ASSERT_EQ(0, engine->CreateVoice(&voice, &source, &format.Format, 0, 0));
        ASSERT_EQ(0, AsVoice(voice)->Start());
        // The device takes 2 to 6 ms between two ticks, as a busy system's does.
        unsigned seed = 1;
        for (int t = 0; t < 1400; ++t) {
            seed = seed * 1103515245 + 12345;
            if (hub.Stream() != NULL) {
                hub.Stream()->Drain(c.rate / 500 + (seed >> 16) % (c.rate / 250));
            }
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            engine->ProcessTick();
            KeLowerIrql(irql);
        }
        const std::vector<BYTE>& bytes = hub.Stream()->m_Played;
        std::vector<SHORT> left(bytes.size() / 4);
        for (size_t n = 0; n < left.size(); ++n) {
            std::memcpy(&left[n], bytes.data() + 4 * n, 2);
        }
        // The tail of 1.49 s has built up to within 80 dB after 4 s.
        const size_t period = size_t(c.period) * c.rate / c.sourceRate;
        ASSERT_GT(left.size(), size_t(c.rate) * 5);
        double worst = 0, peak = 0;
        for (size_t n = size_t(c.rate) * 4; n < size_t(c.rate) * 5; ++n) {
            worst = std::max(worst, std::fabs(double(left[n]) - double(left[n - period])));
            peak = std::max(peak, std::fabs(double(left[n])));
        }
        EXPECT_LT(worst, peak / 100) << "a period differs from the last by " << worst << " at a peak of " << peak;
        voice->Release();
        engine->Stop();
        EXPECT_EQ(0u, engine->Release());
    }
}

// ---------------------------------------------------------------- room send

const ULONG kBlock = 128;

// A started room send on 44.1 kHz blocks with unity levels.
struct SendFixture {
    explicit SendFixture(ULONG Rate = 44100, ULONG Frames = kBlock) {
        EXPECT_EQ(0, FxCreateRoomSend(Rate, Frames, &send));
        send->Start();
        send->SetLevels(65535, 65535);
    }
    ~SendFixture() { send->NonDelegatingRelease(); }
    // Submits a ramp 1, 2, 3 ... (the caller's block is filtered in place).
    VOID Submit(ULONG Frames = kBlock) {
        block.resize(Frames);
        for (ULONG i = 0; i < Frames; ++i) {
            block[i] = FLOAT(i + 1);
        }
        send->Submit(block.data(), block.data(), Frames);
    }
    CFxRoomSend* send = NULL;
    std::vector<FLOAT> block;
};

TEST(RoomSendTest, ABlockWithoutSubmitLeavesTheBusAlone) {
    SendFixture f;
    std::vector<FLOAT> left(kBlock, 7.0f), right(kBlock, 7.0f);
    ULONG flag = 0;
    EXPECT_EQ(0, f.send->MixPair(left.data(), right.data(), &flag, kBlock, 0));
    EXPECT_EQ(0u, flag);
    EXPECT_EQ(7.0f, left[5]);
    // Not running, or the other pass: nothing either.
    f.Submit();
    f.send->Stop();
    f.send->MixPair(left.data(), right.data(), &flag, kBlock, 0);
    f.send->Start();
    f.send->MixPair(left.data(), right.data(), &flag, kBlock, 1);
    EXPECT_EQ(0u, flag);
    EXPECT_EQ(7.0f, right[5]);
}

// Steady pair gains after the first block's crossfade: (1 -+ x) * volume *
// level / 65535 with x the send direction's first component.
TEST(RoomSendTest, PairGainsFollowTheDirectionVolumeAndLevels) {
    struct Case {
        FLOAT x, volume;
        ULONG levelLeft, levelRight;
        FLOAT left, right;
    } cases[] = {
        {0.0f, 1.0f, 65535, 65535, 1.0f, 1.0f},
        {-1.0f, 0.5f, 65535, 65535, 1.0f, 0.0f},  // fully left
        {1.0f, 1.0f, 65535, 32767, 0.0f, 2.0f * 32767 / 65535},
        {0.0f, 1.5f, 65535, 65535, 1.0f, 1.0f},  // volume held at 1.0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        SendFixture f;
        const FLOAT direction[3] = {c.x, 0.0f, 0.0f};
        f.send->SetLevels(c.levelLeft, c.levelRight);
        f.send->SetVolume(c.volume, direction);
        std::vector<FLOAT> left(kBlock), right(kBlock);
        for (int block = 0; block < 2; ++block) {
            ULONG flag = 0;
            f.Submit();
            f.send->MixPair(left.data(), right.data(), &flag, kBlock, 0);
            EXPECT_EQ(1u, flag);
        }
        for (ULONG i : {0u, 60u, 127u}) {
            EXPECT_NEAR(c.left * f.block[i], left[i], 1e-3f * f.block[i]) << i;
            EXPECT_NEAR(c.right * f.block[i], right[i], 1e-3f * f.block[i]) << i;
        }
    }
}

// A new volume fades the old gains out and the new ones in over the block;
// volume 0 adds nothing to a pair that already holds signal.
TEST(RoomSendTest, AVolumeChangeCrossfadesOverTheBlock) {
    SendFixture f;
    f.send->SetVolume(1.0f, NULL);
    std::vector<FLOAT> left(kBlock), right(kBlock);
    ULONG flag = 0;
    f.Submit();
    f.send->MixPair(left.data(), right.data(), &flag, kBlock, 0);
    f.send->SetVolume(0.25f, NULL);
    flag = 0;
    f.Submit();
    f.send->MixPair(left.data(), right.data(), &flag, kBlock, 0);
    for (ULONG i = 0; i < kBlock; i += 31) {
        const FLOAT fade = FLOAT(i) / kBlock;
        EXPECT_NEAR(((1.0f - fade) * 1.0f + fade * 0.25f) * f.block[i], left[i], 1e-3f * f.block[i]) << i;
    }
    f.send->SetVolume(0.0f, NULL);
    f.Submit();
    f.send->MixPair(left.data(), right.data(), &flag, kBlock, 0);  // fades to 0
    std::fill(left.begin(), left.end(), 5.0f);
    flag = 1;
    f.Submit();
    f.send->MixPair(left.data(), right.data(), &flag, kBlock, 0);
    EXPECT_EQ(5.0f, left[40]);
    EXPECT_EQ(1u, flag);
}

// The first quad render after pair rendering crossfades over a 44.1 kHz
// block's time, at most the block, then mixes with the new gains.
TEST(RoomSendTest, TheQuadCrossfadeStopsAtTheBlockEnd) {
    struct Case {
        ULONG rate, frames, ramp;
    } cases[] = {{44100, 256, 128}, {96000, 128, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        SendFixture f(c.rate, c.frames);
        f.send->SetVolume(1.0f, NULL);
        std::vector<FLOAT> out[4];
        for (auto& o : out) {
            o.assign(c.frames, 0.0f);
        }
        ULONG flag = 0, flag2 = 0;
        f.Submit(c.frames);
        f.send->MixPair(out[0].data(), out[1].data(), &flag, c.frames, 0);
        flag = 0;
        f.Submit(c.frames);
        f.send->MixQuad(out[0].data(), out[1].data(), &flag, out[2].data(), out[3].data(), &flag2, c.frames, 0);
        EXPECT_EQ(1u, flag);
        EXPECT_EQ(1u, flag2);
        // Quad gains for a centred send: 0.333 each; the pair gains were 1.
        for (ULONG i = 0; i < c.frames; i += 17) {
            const FLOAT fade = i < c.ramp ? FLOAT(i) / c.ramp : 1.0f;
            EXPECT_NEAR(((1.0f - fade) + fade * 0.333f) * f.block[i], out[0][i], 1e-3f * f.block[i]) << i;
            EXPECT_NEAR(fade * 0.333f * f.block[i], out[3][i], 1e-3f * f.block[i]) << i;
        }
    }
}

// The one-pole design: mute, pass, plain gain, and a low-pass with the
// level at DC and about level + HF level at the reference frequency.
TEST(RoomSendTest, OnePoleDesignGivesTheLevelsAtDcAndTheReference) {
    struct Case {
        LONG level, hf;
        ULONG mode;
        DOUBLE dcDb, refDb;
    } cases[] = {
        {-10000, 0, FX_FILTER_MUTE, 0, 0},           {0, 0, FX_FILTER_PASS, 0.0, 0.0},
        {-600, 0, FX_FILTER_GAIN, -6.0, -6.0},       {0, -1200, FX_FILTER_ONEPOLE, 0.0, -12.0},
        {-300, -600, FX_FILTER_ONEPOLE, -3.0, -9.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hf);
        ULONG mode = 99;
        FLOAT a, b;
        FxDesignOnePole(c.level, c.hf, 5000.0f, 44100.0f, &mode, &a, &b);
        EXPECT_EQ(c.mode, mode);
        if (mode == FX_FILTER_MUTE) {
            continue;
        }
        const DOUBLE w = 2 * M_PI * 5000.0 / 44100.0;
        const DOUBLE dc = mode == FX_FILTER_ONEPOLE ? b / (1.0 - a) : b;
        const DOUBLE ref = mode == FX_FILTER_ONEPOLE ? b / std::sqrt(1 - 2 * a * std::cos(w) + a * a) : b;
        EXPECT_NEAR(c.dcDb, 20 * std::log10(dc), 0.01);
        EXPECT_NEAR(c.refDb, 20 * std::log10(ref), 0.01);
    }
}

// The room path takes the unfiltered block even when the direct path
// filters the caller's block in place.
TEST(RoomSendTest, TheRoomPathTakesTheBlockBeforeTheDirectFilter) {
    SendFixture f;
    f.send->SetDirectFilter(-1200, 5000.0f);
    f.send->SetVolume(1.0f, NULL);
    std::vector<FLOAT> left(kBlock), right(kBlock);
    ULONG flag = 0;
    for (int block = 0; block < 2; ++block) {
        f.Submit();
        flag = 0;
        f.send->MixPair(left.data(), right.data(), &flag, kBlock, 0);
    }
    // The send got 1, 2, 3 ...; the caller's block went through the filter.
    EXPECT_NEAR(100.0f, left[99], 1e-3f);
    EXPECT_LT(f.block[99], 99.0f);
}

// ---------------------------------------------------------------- voice objects

TEST(VoiceEnvLinkTest, Eax2BufferLevelsFromObstructionAndOcclusion) {
    struct Case {
        LONG obstruction;
        FLOAT obstructionLF;
        LONG occlusion;
        FLOAT occlusionLF, occlusionRoom;
        LONG direct, directHF, room, roomHF;
    } cases[] = {
        {-10000, 0.0f, 0, 0.25f, 0.5f, 100, -10000 - 200, 300, -400},
        {0, 0.0f, -2000, 0.25f, 0.5f, -500 + 100, -1500 - 200, -750 + 300, -2250 - 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.obstruction);
        CFxEaxBuffer buffer(NULL);
        buffer.SwitchKind(FX_ENV_LEVEL_EAX2);
        const FX_EAX2_BUFFER values = {
            100, -200, 300, -400, 0.0f, c.obstruction, c.obstructionLF, c.occlusion, c.occlusionLF, c.occlusionRoom,
            0,   1.0f, 0x7};
        ASSERT_EQ(0, buffer.SetAll(&values));
        buffer.Commit();
        buffer.ComputeLevels();
        EXPECT_EQ(c.direct, buffer.DirectLevel());
        EXPECT_EQ(c.directHF, buffer.DirectHFLevel());
        EXPECT_EQ(c.room, buffer.RoomLevel());
        EXPECT_EQ(c.roomHF, buffer.RoomHFLevel());
        // The room level ignores distance at this level.
        buffer.SetDistance(50.0f);
        buffer.ComputeLevels();
        EXPECT_EQ(c.room, buffer.RoomLevel());
    }
}

TEST(VoiceEnvLinkTest, Eax2SettersRejectOutOfRangeValuesAndStopAtTheFirst) {
    CFxEaxBuffer buffer(NULL);
    buffer.SwitchKind(FX_ENV_LEVEL_EAX2);
    const LONG tooHigh = 1001;
    const FLOAT ratio = 1.5f;
    EXPECT_EQ(E_INVALIDARG, buffer.SetProperty(2, &tooHigh));
    EXPECT_EQ(E_INVALIDARG, buffer.SetProperty(8, &ratio));
    EXPECT_EQ(E_INVALIDARG, buffer.SetProperty(15, &tooHigh));
    EXPECT_EQ(E_INVALIDARG, buffer.SetAll(NULL));
    EXPECT_EQ(0u, buffer.Pending());
    // Occlusion out of range: the fields before it stay pending.
    const FX_EAX2_BUFFER values = {-100, -200, -300, -400, 2.0f, -500, 0.5f, 10, 0.25f, 0.5f, 0, 1.0f, 0};
    EXPECT_EQ(E_INVALIDARG, buffer.SetAll(&values));
    EXPECT_EQ(0xFu, buffer.Pending());
    FX_EAX2_BUFFER read;
    buffer.GetAll(&read);
    EXPECT_EQ(-100, read.Direct);
    EXPECT_EQ(-500, read.Obstruction);
    EXPECT_EQ(0.5f, read.ObstructionLFRatio);
    EXPECT_EQ(0, read.Occlusion);
    EXPECT_EQ(0, buffer.Applied().Direct);  // not committed
}

TEST(VoiceEnvLinkTest, Eax1ReverbMixGivesDirectAndRoom) {
    struct Case {
        FLOAT mix, distance;
        LONG direct, room;
    } cases[] = {
        {0.75f, 0.0f, -602, -250}, {0.5f, 0.0f, 0, -602}, {1.0f, 0.0f, -10000, 0},
        {-1.0f, 4.0f, 0, -602},    {-1.0f, 0.5f, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mix);
        CFxEaxBuffer buffer(NULL);
        buffer.SwitchKind(FX_ENV_LEVEL_EAX1);
        ASSERT_EQ(0, buffer.SetReverbMix(c.mix));
        ASSERT_TRUE(buffer.SetDistance(c.distance));
        buffer.ComputeLevels();
        EXPECT_EQ(c.direct, buffer.DirectLevel());
        EXPECT_EQ(c.room, buffer.RoomLevel());
    }
    CFxEaxBuffer buffer(NULL);
    buffer.SwitchKind(FX_ENV_LEVEL_EAX1);
    buffer.ComputeLevels();
    const ULONG bits = buffer.ChangeBits();
    EXPECT_EQ(E_INVALIDARG, buffer.SetReverbMix(1.5f));
    EXPECT_EQ(-1.0f, buffer.ReverbMix());
    EXPECT_EQ(bits, buffer.ChangeBits());
    EXPECT_FALSE(buffer.SetDistance(-1.0f));
}

TEST(VoiceEnvLinkTest, I3DL2SourceValuesAreCheckedInOrder) {
    CFxEaxBuffer buffer(NULL);
    buffer.SwitchKind(FX_ENV_LEVEL_I3DL2);
    FX_I3DL2_SOURCE bad = {1500, 0, 0, 0, 0.0f, 0, 0.0f, 0, 0.25f};
    EXPECT_EQ(E_INVALIDARG, buffer.SetI3DL2Source(&bad));
    EXPECT_EQ(0, buffer.Applied().Direct);
    bad = {100, -200, 300, -400, 1.0f, -600, 0.5f, -700, 1.5f};
    EXPECT_EQ(E_INVALIDARG, buffer.SetI3DL2Source(&bad));
    EXPECT_EQ(-700, buffer.Applied().Occlusion);
    EXPECT_EQ(0.25f, buffer.Applied().OcclusionLFRatio);
    const FX_I3DL2_SOURCE good = {100, -200, 0, 0, 0.0f, -1000, 0.0f, 0, 0.25f};
    ASSERT_EQ(0, buffer.SetI3DL2Source(&good));
    buffer.ComputeLevels();
    EXPECT_EQ(100, buffer.DirectLevel());
    EXPECT_EQ(-1200, buffer.DirectHFLevel());
}

// The object registers with the environment for its lifetime, and hands its
// room level and pair to the send.
TEST(VoiceEnvLinkTest, RegistersAndDrivesItsSend) {
    CFxEaxListener environment(NULL, NULL);
    SendFixture f;
    {
        CFxEaxBuffer buffer(&environment);
        EXPECT_TRUE(environment.IsRegistered(&buffer));
        buffer.SwitchKind(FX_ENV_LEVEL_EAX2);
        buffer.BindSendVoice(f.send->VoiceSide());
        const LONG room = -2000;
        buffer.SetProperty(4, &room);
        buffer.Commit();
        buffer.SetPair(65535, 0);
        buffer.Refresh();
        EXPECT_NEAR(0.1f, f.send->Volume(), 1e-6f);
        EXPECT_EQ(0u, buffer.ChangeBits());
        const LONG silent = -10000;
        buffer.SetProperty(4, &silent);
        buffer.Commit();
        buffer.Refresh();
        EXPECT_EQ(0.0f, f.send->Volume());
    }
    CFxVoiceEnvLink* none = NULL;
    EXPECT_FALSE(environment.IsRegistered(none));
}

// ---------------------------------------------------------------- room node

// A send mix that plays two impulses, at frames 0 and 200.
class FakeSendMix : public IFxAudioElement {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP_(NTSTATUS) SetSink(IFxAudioSink*) override { return 0; }
    STDMETHODIMP_(NTSTATUS) MixPair(FLOAT* Left, FLOAT* Right, PULONG Flag, ULONG Frames, ULONG) override {
        for (ULONG i = 0; i < Frames; ++i, ++position) {
            Left[i] = Right[i] = position == 0 || position == 200 ? 10000.0f : 0.0f;
        }
        *Flag = 1;
        return 0;
    }
    ULONG refs = 1;
    ULONG position = 0;
};

struct NodeFixture {
    NodeFixture() {
        EXPECT_EQ(0, node.Init(NULL, &params, &reverb, 44100, 1));
        reverb.Seed(3);
        node.Attach(&source);
        node.Enable();
        FX_REVERB_PARAMS row = g_FxEax2Presets[3];
        ULONG bits = FX_REVERB_CHANGE_DEFAULT;
        reverb.SetParams(&row, &bits);
    }
    ~NodeFixture() { node.Attach(NULL); }
    // Frames of the four outputs over Calls calls of Frames each.
    std::vector<FLOAT> Run(ULONG Calls, ULONG Frames, ULONG Output) {
        std::vector<FLOAT> all;
        std::vector<FLOAT> out[4];
        for (auto& o : out) {
            o.resize(Frames);
        }
        for (ULONG c = 0; c < Calls; ++c) {
            ULONG front = 0, rear = 0;
            node.Process(out[0].data(), out[1].data(), &front, out[2].data(), out[3].data(), &rear, Frames, 0);
            if (!front) {
                std::fill(out[Output].begin(), out[Output].end(), 0.0f);
            }
            all.insert(all.end(), out[Output].begin(), out[Output].end());
        }
        return all;
    }
    CFxParams params{NULL};
    CFxReverb reverb;
    CFxRoomNode node;
    FakeSendMix source;
};

// The node gathers reverb blocks from calls of any size and hands the
// outputs on in step; the trims scale the front and rear pairs.
TEST(RoomNodeTest, GathersBlocksAndAppliesTheTrims) {
    NodeFixture plain;
    EXPECT_EQ(128u, plain.node.Block());
    EXPECT_EQ(44032u, plain.reverb.RingSize());
    const std::vector<FLOAT> whole = plain.Run(45, 128, 0);

    // Calls of 96 frames: the same samples, one call later.
    NodeFixture split;
    const std::vector<FLOAT> late = split.Run(60, 96, 0);
    ASSERT_EQ(whole.size(), late.size());
    DOUBLE energy = 0;
    for (size_t i = 0; i < whole.size(); ++i) {
        energy += DOUBLE(whole[i]) * whole[i];
    }
    EXPECT_GT(energy, 1e6);
    for (size_t i = 0; i + 96 < whole.size(); i += 7) {
        ASSERT_NEAR(whole[i], late[i + 96], 1e-3f + 1e-4f * std::fabs(whole[i])) << i;
    }

    NodeFixture trimmed;
    trimmed.params.Front3dTrim = -6 * 65536;
    trimmed.params.Rear3dTrim = 0;
    trimmed.params.Trim3dChanged = 1;
    const std::vector<FLOAT> front = trimmed.Run(45, 128, 0);
    EXPECT_NEAR(0.501f, trimmed.node.FrontGain(), 1e-3f);
    EXPECT_EQ(1.0f, trimmed.node.RearGain());
    for (size_t i = 0; i < whole.size(); i += 53) {
        EXPECT_NEAR(whole[i] * 0.501187f, front[i], 1e-3f + 1e-4f * std::fabs(whole[i])) << i;
    }
}

TEST(RoomNodeTest, InitFailuresLeaveNoPool) {
    const ULONG baseline = wdk::testing::OutstandingPoolBlocks();
    struct Case {
        ULONG allowed;
        HRESULT status;
    } cases[] = {{0, E_OUTOFMEMORY}, {1, E_FAIL}};
    for (const Case& c : cases) {
        CFxParams params{NULL};
        CFxReverb reverb;
        {
            CFxRoomNode node;
            ULONG calls = 0;
            wdk::SetPoolAllocationFilter([&](POOL_TYPE, SIZE_T, ULONG) { return calls++ < c.allowed; });
            EXPECT_EQ(c.status, node.Init(NULL, &params, &reverb, 44100, 1)) << c.allowed;
            wdk::SetPoolAllocationFilter(nullptr);
        }
        EXPECT_EQ(baseline, wdk::testing::OutstandingPoolBlocks()) << c.allowed;
    }
}

}  // namespace
