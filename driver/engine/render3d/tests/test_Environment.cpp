// The listener-level environment: presets and their clamped numbers, the
// EAX 2.0 size scaling and commit, the EAX 1.0 and I3DL2 layers, and an
// environment driving the reverb at its preset's decay time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <wdk/sim.h>

#include "FxEnvironment.h"
#include "SchroederFit.h"

namespace {

// A processor that records what it is handed and consumes every bit.
class SpyReverb : public CFxReverb {
public:
    VOID SetParams(const FX_REVERB_PARAMS* Params, ULONG* ChangeBits) override {
        pushed.push_back(*ChangeBits);
        last = *Params;
        *ChangeBits = 0;
    }
    std::vector<ULONG> pushed;
    FX_REVERB_PARAMS last = {};
};

struct Fixture {
    Fixture() : listener(NULL, &saved) {
        listener.AttachProcessor(&spy);
        listener.Commit();
        spy.pushed.clear();
    }
    FX_ENVIRONMENT saved = {};
    SpyReverb spy;
    CFxEaxListener listener;
};

bool SameRow(const FX_REVERB_PARAMS& a, const FX_REVERB_PARAMS& b) {
    return memcmp(&a, &b, sizeof(a)) == 0;
}

TEST(Environment, AnEnvironmentCommitPushesItsWholeRow) {
    Fixture f;
    f.listener.SetEax2ListenerDefaults();
    f.listener.Commit();
    EXPECT_TRUE(SameRow(g_FxEax2Presets[0], f.spy.last));
    f.spy.pushed.clear();

    f.listener.SetEnvironment(1);
    f.listener.CommitPending();
    f.listener.Commit();
    ASSERT_EQ(1u, f.spy.pushed.size());
    EXPECT_EQ(0x1FFFFu, f.spy.pushed[0]);
    EXPECT_TRUE(SameRow(g_FxEax2Presets[1], f.spy.last));
    EXPECT_EQ(1u, f.listener.Eax2().Environment);
}

TEST(Environment, EnvironmentsPastTheLastPresetAreClampedWhenSet) {
    for (ULONG n : {26u, 1000u, 0xFFFFFFFFu}) {
        Fixture f;
        f.listener.SetEnvironment(n);
        EXPECT_EQ(25u, f.listener.Eax2().Environment) << n;
        EXPECT_EQ(g_FxEax2Presets[25].DecayTime, f.listener.Eax2().DecayTime) << n;
        f.listener.CommitPending();
        f.listener.Commit();
        EXPECT_TRUE(SameRow(g_FxEax2Presets[25], f.spy.last)) << n;

        f.listener.SetEax1Environment(n);
        EXPECT_EQ(25u, f.listener.Eax1().Environment) << n;
        EXPECT_FLOAT_EQ(0.48f, f.listener.Eax1().Volume) << n;
        f.listener.CommitEax1();
        EXPECT_TRUE(SameRow(g_FxEax1Presets[25], f.spy.last)) << n;

        FX_EAX2_LISTENER all = f.listener.Eax2();
        all.Environment = n;
        f.listener.SetAll(&all);
        EXPECT_EQ(25u, f.listener.Eax2().Environment) << n;
    }
}

TEST(Environment, Eax2ValuesAreClampedOnApplyAndWrittenBack) {
    struct Case {
        const char* name;
        void (*set)(CFxEaxListener&);
        LONG FX_EAX2_LISTENER::*longField;
        FLOAT FX_EAX2_LISTENER::*floatField;
        double expected;
        double (*column)(const FX_REVERB_PARAMS&);
    };
    const Case cases[] = {
        {"room", [](CFxEaxListener& l) { l.SetRoom(-20000); }, &FX_EAX2_LISTENER::Room, nullptr, -10000,
         [](const FX_REVERB_PARAMS& p) { return double(p.Room); }},
        {"room high", [](CFxEaxListener& l) { l.SetRoom(300); }, &FX_EAX2_LISTENER::Room, nullptr, 0,
         [](const FX_REVERB_PARAMS& p) { return double(p.Room); }},
        {"rolloff", [](CFxEaxListener& l) { l.SetRoomRolloffFactor(12.5f); }, nullptr,
         &FX_EAX2_LISTENER::RoomRolloffFactor, 10.0,
         [](const FX_REVERB_PARAMS& p) { return double(p.RoomRolloffFactor); }},
        {"decay", [](CFxEaxListener& l) { l.SetDecayTime(0.01f); }, nullptr, &FX_EAX2_LISTENER::DecayTime, 0.1f,
         [](const FX_REVERB_PARAMS& p) { return double(p.DecayTime); }},
        {"reverb", [](CFxEaxListener& l) { l.SetReverb(5000); }, &FX_EAX2_LISTENER::Reverb, nullptr, 2000,
         [](const FX_REVERB_PARAMS& p) { return double(p.Reverb); }},
        {"reverb delay", [](CFxEaxListener& l) { l.SetReverbDelay(0.5f); }, nullptr, &FX_EAX2_LISTENER::ReverbDelay,
         0.1f, [](const FX_REVERB_PARAMS& p) { return double(p.ReverbDelay); }},
        {"diffusion", [](CFxEaxListener& l) { l.SetEnvironmentDiffusion(-1.0f); }, nullptr,
         &FX_EAX2_LISTENER::EnvironmentDiffusion, 0.0,
         [](const FX_REVERB_PARAMS& p) { return double(p.EnvironmentDiffusion); }},
        {"air absorption", [](CFxEaxListener& l) { l.SetAirAbsorptionHF(-500.0f); }, nullptr,
         &FX_EAX2_LISTENER::AirAbsorptionHF, -100.0,
         [](const FX_REVERB_PARAMS& p) { return double(p.AirAbsorptionHF); }},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.listener.SetEax2ListenerDefaults();
        f.listener.Commit();
        c.set(f.listener);
        // Deferred: nothing moves until the pending bits are committed.
        f.listener.Commit();
        EXPECT_TRUE(SameRow(g_FxEax2Presets[0], f.listener.Params())) << c.name;
        f.listener.CommitPending();
        f.listener.Commit();
        const FX_EAX2_LISTENER& e = f.listener.Eax2();
        const double field = c.longField != nullptr ? double(e.*(c.longField)) : double(e.*(c.floatField));
        EXPECT_DOUBLE_EQ(c.expected, field) << c.name;
        EXPECT_DOUBLE_EQ(c.expected, c.column(f.spy.last)) << c.name;
    }
}

TEST(Environment, SizeScalesTheFlaggedValuesFromTheirBase) {
    Fixture f;
    f.listener.SetEax2ListenerDefaults();
    f.listener.SetEnvironmentSize(200.0f);
    const FX_EAX2_LISTENER& e = f.listener.Eax2();
    EXPECT_FLOAT_EQ(100.0f, e.EnvironmentSize);
    EXPECT_NEAR(1.49 * 100 / 7.5, e.DecayTime, 1e-4);
    EXPECT_EQ(-2602 - 2250, e.Reflections);
    EXPECT_EQ(200 - 2250, e.Reverb);
    EXPECT_NEAR(0.007 * 100 / 7.5, e.ReflectionsDelay, 1e-6);
    EXPECT_FLOAT_EQ(0.1f, e.ReverbDelay);  // 0.011 * 13.3, clamped

    // A new decay time rebases the scaling: the size scaling always starts
    // from the base values, never from the last scaled ones.
    Fixture h;
    h.listener.SetEax2ListenerDefaults();
    h.listener.SetDecayTime(3.0f);
    h.listener.SetEnvironmentSize(100.0f);
    EXPECT_FLOAT_EQ(20.0f, h.listener.Eax2().DecayTime);  // 3.0 * 13.3, clamped
    h.listener.SetEnvironmentSize(10.0f);
    EXPECT_FLOAT_EQ(4.0f, h.listener.Eax2().DecayTime);
    EXPECT_EQ(-2602 - 250, h.listener.Eax2().Reflections);

    Fixture g;
    g.listener.SetEax2ListenerDefaults();
    g.listener.SetFlags(FX_EAX2_FLAG_DECAY_HF_LIMIT);
    g.listener.SetEnvironmentSize(15.0f);
    EXPECT_FLOAT_EQ(15.0f, g.listener.Eax2().EnvironmentSize);
    EXPECT_FLOAT_EQ(1.49f, g.listener.Eax2().DecayTime);
    EXPECT_EQ(-2602, g.listener.Eax2().Reflections);
}

TEST(Environment, Eax1ValuesAreClampedIntoTheRow) {
    Fixture f;
    f.listener.SetEax1ListenerDefaults();
    f.listener.CommitEax1();
    EXPECT_EQ(FX_ENV_LEVEL_EAX1, f.listener.Level());
    EXPECT_TRUE(SameRow(g_FxEax1Presets[0], f.spy.last));

    f.listener.SetEax1Volume(0.0f);
    f.listener.SetEax1DecayTime(50.0f);
    f.listener.SetEax1Damping(-1.0f);
    f.listener.CommitEax1();
    EXPECT_EQ(-10000, f.spy.last.Room);
    EXPECT_FLOAT_EQ(20.0f, f.spy.last.DecayTime);
    EXPECT_FLOAT_EQ(0.0f, f.spy.last.DecayHFRatio);
    EXPECT_EQ(FX_REVERB_COLUMN(0) | FX_REVERB_COLUMN(3) | FX_REVERB_COLUMN(4), f.spy.pushed.back());

    f.listener.SetEax1Volume(2.0f);
    f.listener.CommitEax1();
    EXPECT_EQ(0, f.spy.last.Room);
    f.listener.SetEax1Volume(0.5f);
    f.listener.CommitEax1();
    EXPECT_EQ(-602, f.spy.last.Room);
}

TEST(Environment, I3DL2PropertiesAreClampedAndDeriveSizeAndDiffusion) {
    struct Case {
        const char* name;
        FLOAT rolloff, decay, diffusion, density;
        FLOAT storedRolloff, storedDensity, size, diffusionColumn;
    };
    const Case cases[] = {
        {"defaults", 0.0f, 1.0f, 100.0f, 100.0f, 0.0f, 100.0f, 1.0f, 1.0f},
        {"rolloff high", 12.0f, 1.0f, 100.0f, 100.0f, 10.0f, 100.0f, 1.0f, 1.0f},
        {"rolloff low", -1.0f, 1.0f, 50.0f, 100.0f, 0.0f, 100.0f, 1.0f, 0.5f},
        {"long and dense", 0.0f, 20.0f, 100.0f, 100.0f, 0.0f, 100.0f, 60.0f, 1.0f},
        {"negative density", 0.0f, 2.5f, 100.0f, -5.0f, 0.0f, 0.0f, 15.0f, 1.0f},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.listener.SetLevelI3DL2();
        FX_ENVIRONMENT r = g_FxI3DL2Defaults;
        r.RoomRolloffFactor = c.rolloff;
        r.DecayTime = c.decay;
        r.Diffusion = c.diffusion;
        r.Density = c.density;
        f.listener.SetProperties(&r);
        f.listener.Commit();
        EXPECT_FLOAT_EQ(c.storedRolloff, f.listener.I3DL2Properties().RoomRolloffFactor) << c.name;
        EXPECT_FLOAT_EQ(c.storedDensity, f.listener.I3DL2Properties().Density) << c.name;
        EXPECT_FLOAT_EQ(c.storedRolloff, f.spy.last.RoomRolloffFactor) << c.name;
        EXPECT_FLOAT_EQ(c.size, f.spy.last.EnvironmentSize) << c.name;
        EXPECT_FLOAT_EQ(c.diffusionColumn, f.spy.last.EnvironmentDiffusion) << c.name;
        EXPECT_EQ(-10000, f.spy.last.Room) << c.name;
    }
}

TEST(Environment, AHeldPresetKeepsPropertiesOutUntilReleased) {
    Fixture f;
    FX_ENVIRONMENT preset = g_FxI3DL2Defaults;
    preset.Room = -500;
    preset.DecayTime = 3.0f;
    preset.Diffusion = 250.0f;
    f.listener.SetLevelGlobal();
    f.listener.SetPreset(&preset, 1);
    f.listener.Commit();
    EXPECT_EQ(FX_ENV_LEVEL_GLOBAL, f.listener.Level());
    EXPECT_EQ(0x31FFFFu, f.spy.pushed.front());
    EXPECT_EQ(-500, f.spy.last.Room);
    EXPECT_FLOAT_EQ(3.0f, f.spy.last.DecayTime);
    EXPECT_FLOAT_EQ(1.0f, f.spy.last.EnvironmentDiffusion);
    EXPECT_EQ(-500, f.saved.Room);  // the engine's saved listener record
    EXPECT_FLOAT_EQ(100.0f, f.saved.Diffusion);

    FX_ENVIRONMENT props = g_FxI3DL2Defaults;
    props.Room = -3000;
    f.listener.SetProperties(&props);
    f.listener.Commit();
    EXPECT_EQ(-500, f.listener.Params().Room);

    // Released, the next properties apply.
    f.listener.SetPreset(&preset, 0);
    f.listener.Commit();
    EXPECT_EQ(-500, f.spy.last.Room);
    f.listener.SetProperties(&props);
    f.listener.Commit();
    EXPECT_EQ(-3000, f.spy.last.Room);
}

TEST(Environment, RegistersVoicesAndRefusesWithoutMemory) {
    CFxEaxListener listener(NULL, NULL);
    auto* a = reinterpret_cast<CFxVoiceEnvLink*>(0x1000);
    auto* b = reinterpret_cast<CFxVoiceEnvLink*>(0x2000);
    EXPECT_TRUE(listener.Register(a));
    wdk::SetPoolAllocationFilter([](POOL_TYPE, SIZE_T, ULONG) { return false; });
    EXPECT_FALSE(listener.Register(b));
    wdk::SetPoolAllocationFilter(nullptr);
    EXPECT_FALSE(listener.IsRegistered(b));
    EXPECT_TRUE(listener.Register(b));
    listener.Unregister(a);
    EXPECT_FALSE(listener.IsRegistered(a));
    EXPECT_TRUE(listener.IsRegistered(b));
}

// Every EAX 2.0 environment set on the listener drives the reverb at its
// preset's decay time.
TEST(Environment, PresetsReachTheReverbAtTheirDecayTime) {
    for (ULONG n : {0u, 2u, 3u, 5u, 7u, 12u, 13u, 21u}) {
        CFxReverb reverb;
        ASSERT_EQ(0u, reverb.Init(44100, 1, 128));
        reverb.Seed(99);
        CFxEaxListener listener(NULL, NULL);
        listener.AttachProcessor(&reverb);
        listener.SetEax2ListenerDefaults();
        listener.SetEnvironment(n);
        listener.CommitPending();
        listener.Commit();

        std::vector<FLOAT> in(128, 0.0f), out[4];
        for (auto& o : out) {
            o.assign(128, 0.0f);
        }
        std::vector<double> energy;
        in[0] = 10000.0f;
        BOOL input = TRUE;
        while (reverb.Process(in.data(), in.data(), input, out[0].data(), out[1].data(), out[2].data(), out[3].data(),
                              FALSE)) {
            for (ULONG i = 0; i < 128; i++) {
                energy.push_back(double(out[0][i]) * out[0][i] + double(out[1][i]) * out[1][i] +
                                 double(out[2][i]) * out[2][i] + double(out[3][i]) * out[3][i]);
            }
            input = FALSE;
        }
        const double decay = g_FxEax2Presets[n].DecayTime;
        EXPECT_NEAR(decay, FitDecayTime(energy, 44100), 0.1 * decay) << "environment " << n;
    }
}

}  // namespace
