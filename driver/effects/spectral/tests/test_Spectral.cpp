// The spectral effects: the shared transform against numpy, the limiter's
// ceiling, the level table, the centre stage, block framing, the sub-stages'
// switches, the side fold, the shared transform's lifetime and blocks that
// allocate nothing.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <wdk/heap_probe.h>
#include <wdk/sim.h>

#include "FxParams.h"
#include "SpectralEffects.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

using wdk::testing::g_HeapAllocations;
using wdk::testing::g_ProbeArmed;
using wdk::testing::InstallHeapProbe;

struct TransformCase {
    std::vector<float> x;
    std::vector<Complex32f> rfft;
    std::vector<Complex32f> y;
    std::vector<double> irfft;
};

std::vector<TransformCase> ReadFixture() {
    std::ifstream in(SPECTRAL_FIXTURE, std::ios::binary);
    EXPECT_TRUE(in.good());
    std::vector<TransformCase> cases(3);
    for (auto& c : cases) {
        c.x.resize(512);
        c.rfft.resize(513);
        c.y.resize(513);
        c.irfft.resize(1024);
        in.read(reinterpret_cast<char*>(c.x.data()), 512 * sizeof(float));
        in.read(reinterpret_cast<char*>(c.rfft.data()), 513 * sizeof(Complex32f));
        in.read(reinterpret_cast<char*>(c.y.data()), 513 * sizeof(Complex32f));
        in.read(reinterpret_cast<char*>(c.irfft.data()), 1024 * sizeof(double));
    }
    EXPECT_TRUE(in.good());
    return cases;
}

struct Transform {
    Transform() { EXPECT_TRUE(FxSpectralInitFft()); }
    ~Transform() { FxSpectralReleaseFft(); }
};

TEST(SpectralTransform, ForwardIsRfftAndInverseIsIrfft) {
    Transform transform;
    for (const auto& c : ReadFixture()) {
        Complex32f spectrum[513];
        SpectralForward(c.x.data(), spectrum);
        double peak = 0, worst = 0;
        for (int b = 0; b < 513; ++b) {
            peak = std::max(peak, std::hypot(double(c.rfft[b].re), double(c.rfft[b].im)));
            worst = std::max(worst,
                             std::hypot(double(spectrum[b].re) - c.rfft[b].re, double(spectrum[b].im) - c.rfft[b].im));
        }
        EXPECT_LT(worst, 1e-5 * peak);

        // Added onto what the buffer holds.
        std::vector<float> buffer(1024, 1.0f);
        SpectralInverseAdd(c.y.data(), buffer.data());
        peak = worst = 0;
        for (int n = 0; n < 1024; ++n) {
            peak = std::max(peak, std::fabs(c.irfft[n]));
            worst = std::max(worst, std::fabs(double(buffer[n]) - 1.0 - c.irfft[n]));
        }
        EXPECT_LT(worst, 1e-5 * peak + 1e-6);
    }
}

TEST(SpectralTransform, IsMadeByTheFirstUserAndFreedByTheLast) {
    CFxParams params{NULL};
    ASSERT_FALSE(FxSpectralFftExists());
    std::unique_ptr<CFxSpectral> a(CreateSpectralA(NULL));
    ASSERT_NE(a, nullptr);
    // Stage A reads its record per block; a NULL engine gives none, so build
    // the others on a record.
    auto* b = new CFxSpectralA(&params);
    EXPECT_EQ(b->Init(), 1u);
    EXPECT_TRUE(FxSpectralFftExists());
    a.reset();
    EXPECT_TRUE(FxSpectralFftExists());
    delete b;
    EXPECT_FALSE(FxSpectralFftExists());
}

TEST(SpectralLimiter, NeverPassesTheCeilingAndLeavesQuietSignalsAlone) {
    struct Case {
        ULONG scale24;
        double fullScale, ceiling;
    };
    for (const Case& c : {Case{0, 32768.0, 27852.8}, Case{1, 8388608.0, 7130317.0}}) {
        SCOPED_TRACE(c.scale24);
        SPECTRAL_LIMITER limiter;
        SpectralLimiterReset(&limiter, c.scale24);
        // Silence, sudden full-scale bursts, a slow swell, then a quiet tone.
        const int blocks = 24;
        std::vector<float> in(blocks * 512), outL(in.size()), outR(in.size());
        for (size_t n = 0; n < in.size(); ++n) {
            double v = 0;
            if (n >= 1000 && n < 1100) {
                v = c.fullScale;
            } else if (n >= 3000 && n < 6000) {
                v = 1.2 * c.fullScale * std::sin(2 * kPi * 300 * n / 48000.0);
            } else if (n >= 6000 && n < 9000) {
                v = (double(n - 6000) / 3000) * 2 * c.fullScale * std::sin(2 * kPi * 50 * n / 48000.0);
            } else if (n >= 9000) {
                v = 0.3 * c.fullScale * std::sin(2 * kPi * 1000 * n / 48000.0);
            }
            in[n] = float(v);
        }
        std::vector<float> right(in.size());
        for (size_t n = 0; n < in.size(); ++n)
            right[n] = -0.5f * in[n];
        for (int b = 0; b < blocks; ++b)
            SpectralLimiter(&in[512 * b], &right[512 * b], &limiter, &outL[512 * b], &outR[512 * b]);
        double peak = 0;
        for (size_t n = 0; n < in.size(); ++n)
            peak = std::max({peak, double(std::fabs(outL[n])), double(std::fabs(outR[n]))});
        EXPECT_LE(peak, c.ceiling * (1 + 1e-6));
        EXPECT_GT(peak, c.ceiling * 0.99);
        // Well after the last loud part, the quiet tone passes 32 frames late.
        for (size_t n = 11000; n < in.size(); ++n)
            ASSERT_NEAR(outL[n], in[n - 32], 1e-3 * c.fullScale) << n;
    }
}

TEST(SpectralLevelToGain, ScalesByTable) {
    struct Case {
        ULONG table, level;
        double db, db6;
    };
    const Case cases[] = {{1, 0, -3, -6}, {1, 1, 4.5, -6}, {1, 2, 5.5, -6}, {0, 0, -5, -8},
                          {0, 1, 2, -8},  {0, 2, 3, -8},   {0, 3, 0, 0},    {2, 0, 0, 0}};
    for (const Case& c : cases) {
        std::vector<std::vector<float>> planes(6, std::vector<float>(512, 1000.0f));
        float* p[6];
        for (int i = 0; i < 6; ++i)
            p[i] = planes[i].data();
        SpectralLevelToGain(p, c.table, c.level);
        EXPECT_NEAR(20 * std::log10(planes[0][7] / 1000.0), c.db, 1e-4) << c.table << "/" << c.level;
        EXPECT_NEAR(20 * std::log10(planes[4][511] / 1000.0), c.db, 1e-4);
        EXPECT_NEAR(20 * std::log10(planes[5][0] / 1000.0), c.db6, 1e-4);
    }
}

TEST(SpectralHarmonics, AddsOddPowersAndEvenPowersOfTheDelayedInput) {
    float history[90];
    for (int i = 0; i < 90; ++i)
        history[i] = 0.01f * i;
    float plane[512];
    for (int n = 0; n < 512; ++n)
        plane[n] = 0.5f * std::sin(0.05f * n);
    const std::vector<float> x(plane, plane + 512);
    SpectralHarmonics(plane, history);
    for (int n : {0, 89, 90, 511}) {
        const double d = n < 90 ? 0.01 * n : x[n - 90];
        EXPECT_NEAR(plane[n], std::pow(x[n], 5) + std::pow(x[n], 3) + std::pow(d, 4) + d * d, 1e-6) << n;
    }
    EXPECT_EQ(history[0], x[512 - 90]);
}

TEST(SpectralCentre, FindsTheCommonPartAndNotASideAlone) {
    // A tone in both inputs gives a centre at about 0.707 (A + B) times the
    // strength; a tone in A alone gives almost none.
    for (int alone = 0; alone < 2; ++alone) {
        CSpectralCore2 core;
        core.Reset(0);
        core.SetStrength(1.0f);
        double in = 0, out = 0;
        for (int block = 0; block < 60; ++block) {
            float a[512], b[512], c[512];
            for (int n = 0; n < 512; ++n) {
                a[n] = float(8000 * std::sin(2 * kPi * 1000 * (block * 512 + n) / 48000.0));
                b[n] = alone ? 0.0f : a[n];
            }
            core.Process(a, b, c);
            if (block >= 50) {
                for (int n = 0; n < 512; ++n) {
                    in += double(a[n]) * a[n];  // band-limited in place
                    out += double(c[n]) * c[n];
                }
            }
        }
        const double ratio = std::sqrt(out / in);
        if (alone) {
            EXPECT_LT(ratio, 0.05);
        } else {
            EXPECT_NEAR(ratio, 2 * 0.707, 0.05);
        }
    }
}

// Runs a stage over eight channels in calls of Call frames.
std::vector<std::vector<float>> RunStage(CFxSpectral* stage, std::vector<std::vector<float>> channels, ULONG call) {
    const size_t frames = channels[0].size();
    for (size_t at = 0; at + call <= frames; at += call) {
        FLOAT* p[8];
        for (int c = 0; c < 8; ++c)
            p[c] = channels[c].data() + at;
        stage->Process(p, p, call);
    }
    return channels;
}

std::vector<std::vector<float>> Noise(size_t frames, double level, unsigned mask) {
    std::vector<std::vector<float>> channels(8, std::vector<float>(frames));
    unsigned seed = 99;
    for (size_t n = 0; n < frames; ++n) {
        for (int c = 0; c < 8; ++c) {
            seed = seed * 1664525u + 1013904223u;
            if ((mask >> c) & 1) {
                channels[c][n] = float(level * (double(seed >> 8) / double(1 << 24) - 0.5) * 2);
            }
        }
    }
    return channels;
}

struct Stages {
    CFxParams params{NULL};
    std::unique_ptr<CFxSpectralA> a{new CFxSpectralA(&params)};
    std::unique_ptr<CFxSpectralB> b{new CFxSpectralB(&params)};
    Stages() {
        EXPECT_EQ(a->Init(), 1u);
        EXPECT_EQ(b->Init(), 1u);
    }
};

// The two sides through one filter at once are each side alone, to the bit:
// for both orders, across blocks, with samples small enough to be flushed.
TEST(SpectralIir, BothSidesAtOnceAreEachSideAlone) {
    const double b2[3] = {0.9793252, -2 * 0.9793252, 0.9793252}, a2[3] = {1, -1.981228, 0.981433};
    const double b4[5] = {2.34867e-8, 9.39468e-8, 1.409202e-7, 9.39468e-8, 2.34867e-8};
    const double a4[5] = {1, -3.9347757967365959, 5.806446073658643, -3.8085246663026022, 0.93685476516775534};
    for (ULONG order : {2u, 4u}) {
        SCOPED_TRACE(order);
        SPECTRAL_IIR alone[2], paired[2];
        for (int s = 0; s < 2; ++s) {
            SpectralIirBind(&alone[s], order == 2 ? b2 : b4, order == 2 ? a2 : a4, order);
            SpectralIirBind(&paired[s], order == 2 ? b2 : b4, order == 2 ? a2 : a4, order);
        }
        const auto noise = Noise(512 * 6, 20000, 0x3);
        for (int block = 0; block < 6; ++block) {
            float in[2][512], want[2][512], got[2][512];
            for (int s = 0; s < 2; ++s) {
                for (int n = 0; n < 512; ++n) {
                    // The right side starts far below hearing, where its
                    // outputs are flushed while the left's are not.
                    in[s][n] = noise[s][512 * block + n] * (s == 1 && block < 2 ? 1e-35f : 1.0f);
                }
                SpectralIirBlock(&alone[s], in[s], want[s], 512);
            }
            SPECTRAL_IIR* const filters[2] = {&paired[0], &paired[1]};
            const float* const ins[2] = {in[0], in[1]};
            float* const outs[2] = {got[0], got[1]};
            SpectralIirBlockPair(filters, ins, outs, 512);
            for (int s = 0; s < 2; ++s)
                ASSERT_EQ(0, std::memcmp(want[s], got[s], sizeof(want[s]))) << "side " << s << ", block " << block;
        }
        for (int s = 0; s < 2; ++s) {
            EXPECT_EQ(0, std::memcmp(alone[s].X, paired[s].X, sizeof(alone[s].X)));
            EXPECT_EQ(0, std::memcmp(alone[s].Y, paired[s].Y, sizeof(alone[s].Y)));
        }
    }
}

TEST(SpectralStages, FrameBlocksAsTheVirtualizerDoes) {
    const auto input = Noise(512 * 12, 8000, 0xFF);
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        Stages s;
        CFxSpectral* stage = which ? static_cast<CFxSpectral*>(s.b.get()) : s.a.get();
        auto quarter = RunStage(stage, input, 128);
        // Three silent calls, then block one.
        for (int n = 0; n < 384; ++n)
            ASSERT_EQ(quarter[0][n], 0.0f);
        double energy = 0;
        for (int n = 384; n < 512; ++n)
            energy += quarter[0][n] * quarter[0][n];
        EXPECT_GT(energy, 0.0);
        // Only the front pair is written.
        for (int c = 2; c < 8; ++c)
            EXPECT_EQ(quarter[c], input[c]);

        Stages t, u;
        CFxSpectral* whole = which ? static_cast<CFxSpectral*>(t.b.get()) : t.a.get();
        CFxSpectral* odd = which ? static_cast<CFxSpectral*>(u.b.get()) : u.a.get();
        const auto blocks = RunStage(whole, input, 512);
        // 96 does not divide 512: refused, the blocks pass unchanged and
        // nothing is accumulated.
        EXPECT_EQ(input, RunStage(odd, input, 96));
        const auto after = RunStage(odd, input, 512);
        for (int c = 0; c < 2; ++c) {
            for (size_t n = 0; n + 512 < 512 * 11; ++n)
                ASSERT_EQ(quarter[c][n + 384], blocks[c][n]) << c << " " << n;
            EXPECT_EQ(blocks[c], after[c]) << c;
        }
    }
}

TEST(SpectralStages, PlaceSourcesAndStayUnderTheCeiling) {
    // A left-only input is louder in the left output; loud noise on every
    // channel never passes 0.85 of full scale.
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        Stages s;
        CFxSpectral* stage = which ? static_cast<CFxSpectral*>(s.b.get()) : s.a.get();
        const auto left = RunStage(stage, Noise(512 * 20, 3000, 1u << FX_CH_FL), 128);
        double l = 0, r = 0;
        for (size_t n = 4096; n < left[0].size(); ++n) {
            l += left[0][n] * left[0][n];
            r += left[1][n] * left[1][n];
        }
        EXPECT_GT(10 * std::log10(l / r), 3.0);

        Stages t;
        CFxSpectral* loud = which ? static_cast<CFxSpectral*>(t.b.get()) : t.a.get();
        // With every sub-stage on at full strength.
        t.params.SpectralAInt1 = t.params.SpectralBInt1 = t.params.SpectralAInt2 = t.params.SpectralBInt2 = 1;
        t.params.SpectralAFloat1 = t.params.SpectralBFloat1 = 2.0f;
        t.params.SpectralAFloat2 = t.params.SpectralBFloat2 = 2.0f;
        const auto out = RunStage(loud, Noise(512 * 20, 32767, 0xFF), 128);
        double peak = 0;
        for (int c = 0; c < 2; ++c)
            for (float v : out[c]) {
                ASSERT_TRUE(std::isfinite(v));
                peak = std::max(peak, double(std::fabs(v)));
            }
        EXPECT_LE(peak, 27852.8 * (1 + 1e-6));
        EXPECT_GT(peak, 20000.0);
    }
}

// Each sub-stage runs only with its switch on and its parameter above 0: a
// switch or a parameter alone leaves the output as with both off.
TEST(SpectralStages, SubStagesRunOnlyWithSwitchAndParameter) {
    struct Case {
        ULONG int1;
        FLOAT float1;
        ULONG int2;
        FLOAT float2;
        bool changes;
    } cases[] = {
        {0, 1.5f, 0, 0.0f, false}, {1, 0.0f, 0, 0.0f, false}, {1, 1.5f, 0, 0.0f, true},
        {0, 0.0f, 0, 1.5f, false}, {0, 0.0f, 1, 0.0f, false}, {0, 0.0f, 1, 1.5f, true},
    };
    const auto input = Noise(512 * 8, 6000, 0xFF);
    for (int which = 0; which < 2; ++which) {
        Stages plain;
        const auto reference = RunStage(which ? static_cast<CFxSpectral*>(plain.b.get()) : plain.a.get(), input, 128);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << which << ": " << c.int1 << "/" << c.float1 << " " << c.int2 << "/" << c.float2);
            Stages s;
            s.params.SpectralAInt1 = s.params.SpectralBInt1 = c.int1;
            s.params.SpectralAFloat1 = s.params.SpectralBFloat1 = c.float1;
            s.params.SpectralAInt2 = s.params.SpectralBInt2 = c.int2;
            s.params.SpectralAFloat2 = s.params.SpectralBFloat2 = c.float2;
            const auto out = RunStage(which ? static_cast<CFxSpectral*>(s.b.get()) : s.a.get(), input, 128);
            const bool same = out[0] == reference[0] && out[1] == reference[1];
            EXPECT_EQ(!c.changes, same);
        }
    }
}

// The side pair joins the rear pair after the level gains (which the sides
// do not take) and before the main process: a signal on a side channel plays
// as that signal over the gain on its rear channel.
TEST(SpectralStages, SideChannelsFoldIntoTheRearPair) {
    const auto noise = Noise(512 * 6, 6000, 1u << FX_CH_SL | 1u << FX_CH_SR);
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        // Level 0 of table 1 (A) or table 0 (B).
        const double gain = std::sqrt(std::pow(10.0, which ? -0.5 : -0.3));
        auto rear = noise;
        for (int side : {FX_CH_SL, FX_CH_SR}) {
            const int to = side == FX_CH_SL ? FX_CH_RL : FX_CH_RR;
            for (size_t n = 0; n < rear[side].size(); ++n) {
                rear[to][n] = float(rear[side][n] / gain);
                rear[side][n] = 0.0f;
            }
        }
        Stages s, t;
        const auto fromSides = RunStage(which ? static_cast<CFxSpectral*>(s.b.get()) : s.a.get(), noise, 128);
        const auto fromRear = RunStage(which ? static_cast<CFxSpectral*>(t.b.get()) : t.a.get(), rear, 128);
        double peak = 0, worst = 0;
        for (int c = 0; c < 2; ++c) {
            for (size_t n = 0; n < fromSides[c].size(); ++n) {
                peak = std::max(peak, double(std::fabs(fromSides[c][n])));
                worst = std::max(worst, double(std::fabs(fromSides[c][n] - fromRear[c][n])));
            }
        }
        EXPECT_GT(peak, 100.0);
        EXPECT_LT(worst, 1e-3 * peak);
    }
}

TEST(SpectralStages, BlocksAllocateNothing) {
    ASSERT_TRUE(InstallHeapProbe()) << "the heap probe needs the sanitizer run-time";
    const auto input = Noise(512 * 4, 6000, 0xFF);
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        Stages s;
        s.params.SpectralAInt1 = s.params.SpectralBInt1 = s.params.SpectralAInt2 = s.params.SpectralBInt2 = 1;
        s.params.SpectralAFloat1 = s.params.SpectralBFloat1 = s.params.SpectralAFloat2 = s.params.SpectralBFloat2 =
            1.0f;
        CFxSpectral* stage = which ? static_cast<CFxSpectral*>(s.b.get()) : s.a.get();
        auto channels = input;
        ULONG pool = 0;
        wdk::SetPoolAllocationFilter([&](POOL_TYPE, SIZE_T, ULONG) {
            ++pool;
            return true;
        });
        g_HeapAllocations = 0;
        g_ProbeArmed = true;
        for (size_t at = 0; at + 128 <= channels[0].size(); at += 128) {
            FLOAT* p[8];
            for (int c = 0; c < 8; ++c)
                p[c] = channels[c].data() + at;
            stage->Process(p, p, 128);
        }
        g_ProbeArmed = false;
        wdk::SetPoolAllocationFilter(nullptr);
        EXPECT_EQ(0u, pool);
        EXPECT_EQ(0u, g_HeapAllocations.load());
    }
}

}  // namespace
