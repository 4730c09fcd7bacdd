// Bus rate conversion: the converter tables, the queue arithmetic of the
// 147/160 stages, and tones through every stage keeping frequency and level.
#include <gtest/gtest.h>

#include <cmath>
#include <new>

#include "FxBusConvert.h"
#include "src/SrcTables.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Params {
    Params() { p = new (FxAlloc(sizeof(CFxParams))) CFxParams(NULL); }
    ~Params() {
        p->~CFxParams();
        FxFree(p);
    }
    CFxParams* p;
};

struct Bus {
    Bus(ULONG Rate, CFxParams* P) {
        bus = new CFxRateBus();
        EXPECT_EQ(0, bus->Init(Rate, NULL, NULL, NULL, P, 0));
    }
    ~Bus() { delete bus; }
    CFxRateBus* operator->() { return bus; }
    CFxRateBus* bus;
};

// Writes Frames samples of a sine (or silence) into a source bus as if its
// voices had rendered the block.
struct Tone {
    double frequency, rate, amplitude;
    ULONG64 at = 0;
    VOID Render(CFxRateBus* B, ULONG Frames, bool Active = true) {
        B->Process(FX_BUS_BEGIN, Frames);
        for (ULONG n = 0; n < Frames; ++n, ++at) {
            const FLOAT v = FLOAT(amplitude * std::sin(2 * kPi * frequency * double(at) / rate));
            B->Left()[n] = v;
            B->Right()[n] = -v;
        }
        B->SetActive(Active);
    }
};

TEST(BusTables, UpTableHasItsRowsAndResponse) {
    for (ULONG p = 0; p < BUS_147_UP_PHASES; ++p) {
        double sum = 0;
        for (ULONG k = 0; k < BUS_147_UP_TAPS; ++k) {
            sum += g_BusSrc147UpTable[p][k];
            if (p != 0) {
                EXPECT_NEAR(g_BusSrc147UpTable[p][k], g_BusSrc147UpTable[160 - p][19 - k], 1e-7) << p;
            }
        }
        EXPECT_NEAR(1.0, sum, 2e-5) << p;
    }
    const double row0[10] = {0.00001,  -0.00015, 0.00065,  -0.00190, 0.00432,
                             -0.00815, 0.01330,  -0.01913, 0.02462,  -0.02856};
    for (ULONG k = 0; k < 10; ++k) {
        EXPECT_NEAR(row0[k], g_BusSrc147UpTable[0][k], 1e-5) << k;
        if (k > 0) {
            EXPECT_FLOAT_EQ(g_BusSrc147UpTable[0][k], g_BusSrc147UpTable[0][20 - k]) << k;
        }
    }
    EXPECT_NEAR(1.03, g_BusSrc147UpTable[0][10], 1e-4);
    EXPECT_NEAR(0.62841, g_BusSrc147UpTable[80][9], 1e-5);
    EXPECT_NEAR(0.62841, g_BusSrc147UpTable[80][10], 1e-5);
}

TEST(BusTables, DownTableIsTheConvertersWithItsQuotedRows) {
    EXPECT_NEAR(0.92728, g_Src147DownTable[0][11], 1e-5);
    EXPECT_NEAR(0.17104, g_Src147DownTable[0][10], 1e-5);
    EXPECT_NEAR(0.74571, g_Src147DownTable[73][10], 1e-5);
    EXPECT_NEAR(0.49632, g_Src147DownTable[73][11], 1e-5);
    for (ULONG p = 0; p < 147; ++p) {
        EXPECT_EQ(0.0f, g_Src147DownTable[p][22]) << p;
        EXPECT_EQ(0.0f, g_Src147DownTable[p][23]) << p;
    }
}

TEST(BusConvert, QueueArithmeticOfOneBlock) {
    Params params;
    {
        Bus in(44100, params.p), out(48000, params.p);
        Tone t{1000, 44100, 0.5};
        t.Render(in.bus, 128);
        out->Process(FX_BUS_BEGIN, 128);
        EXPECT_EQ(128u, ConvertUp147(in.bus, out.bus, 128));
        EXPECT_EQ(140u - 128u, in->GetFifoLevel());  // 140 outputs, 128 mixed
        EXPECT_EQ(100u, in->Phase());
        EXPECT_EQ(0u, in->InputPos());
        EXPECT_TRUE(out->IsActive());
    }
    {
        Bus in(48000, params.p), out(44100, params.p);
        Tone t{1000, 48000, 0.5};
        t.Render(in.bus, 128);
        out->Process(FX_BUS_BEGIN, 118);
        ConvertDown147(in.bus, out.bus, 118);
        EXPECT_EQ(0u, in->GetFifoLevel());  // 118 outputs, all mixed
    }
}

TEST(BusConvert, AnInactiveSourceAdvancesLikeAnActiveOne) {
    Params params;
    for (bool up : {true, false}) {
        Bus a(up ? 44100 : 48000, params.p), b(up ? 44100 : 48000, params.p);
        Bus outA(up ? 48000 : 44100, params.p), outB(up ? 48000 : 44100, params.p);
        Tone ta{0, 1, 0}, tb{0, 1, 0};
        const ULONG n[] = {128, 128, 120, 128, 100};
        for (ULONG block = 0; block < 5; ++block) {
            ta.Render(a.bus, n[block], true);
            tb.Render(b.bus, n[block], false);
            outA->Process(FX_BUS_BEGIN, 64), outB->Process(FX_BUS_BEGIN, 64);
            if (up) {
                ConvertUp147(a.bus, outA.bus, 64), ConvertUp147(b.bus, outB.bus, 64);
            } else {
                ConvertDown147(a.bus, outA.bus, 64), ConvertDown147(b.bus, outB.bus, 64);
            }
            EXPECT_EQ(a->GetFifoLevel(), b->GetFifoLevel()) << up << block;
            EXPECT_EQ(a->Phase(), b->Phase()) << up << block;
            EXPECT_EQ(a->InputPos(), b->InputPos()) << up << block;
            EXPECT_FALSE(outB->IsActive());
        }
    }
}

TEST(BusConvert, AFullQueueIsNeverWrittenPastItsEnd) {
    Params params;
    Bus in(44100, params.p), out(48000, params.p);
    // Left +1, right -1 (history too): a left queue running over would land
    // in the right queue's first frames.
    for (LONG n = -FX_BUS_HISTORY; n < 0; ++n) {
        in->Left()[n] = 1.0f, in->Right()[n] = -1.0f;
    }
    for (ULONG block = 0; block < 3; ++block) {
        in->Process(FX_BUS_BEGIN, 128);
        for (ULONG n = 0; n < 128; ++n) {
            in->Left()[n] = 1.0f, in->Right()[n] = -1.0f;
        }
        in->SetActive(1);
        out->Process(FX_BUS_BEGIN, 1);
        ConvertUp147(in.bus, out.bus, 1);
    }
    const ULONG level = in->GetFifoLevel();
    EXPECT_EQ(ULONG(FX_BUS_FIFO_FRAMES) - 1, level);
    out->Process(FX_BUS_BEGIN, 256);
    MixFifo(in.bus, out.bus, 256);
    for (ULONG n = 0; n < 256; ++n) {
        EXPECT_NEAR(n < level ? -1.0f : 0.0f, out->Right()[n], 1e-4) << n;
        EXPECT_NEAR(n < level ? 1.0f : 0.0f, out->Left()[n], 1e-4) << n;
    }
}

TEST(BusConvert, AShortQueueMixesWhatItHasAndSilenceAfter) {
    Params params;
    Bus in(48000, params.p), out(44100, params.p);
    Tone t{0, 1, 0};
    t.Render(in.bus, 128);
    for (ULONG n = 0; n < 128; ++n) {
        in->Left()[n] = 0.5f;
    }
    // Stale samples in the destination must not survive.
    for (ULONG n = 0; n < 128; ++n) {
        out->Left()[n] = 9.0f;
    }
    out->Process(FX_BUS_BEGIN, 128);
    ConvertDown147(in.bus, out.bus, 128);  // 118 queued, 128 asked
    EXPECT_EQ(0u, in->GetFifoLevel());
    EXPECT_NEAR(0.5f, out->Left()[100], 1e-4);
    for (ULONG n = 118; n < 128; ++n) {
        EXPECT_EQ(0.0f, out->Left()[n]) << n;
    }
}

TEST(BusConvert, ByTwoKeepsAConstant) {
    Params params;
    for (ULONG direction : {FX_CONVERT_UP, FX_CONVERT_DOWN}) {
        Bus in(direction == FX_CONVERT_UP ? 22050 : 96000, params.p);
        Bus out(direction == FX_CONVERT_UP ? 44100 : 48000, params.p);
        const ULONG inFrames = direction == FX_CONVERT_UP ? 64 : 512;
        for (ULONG block = 0; block < 3; ++block) {
            in->Process(FX_BUS_BEGIN, inFrames);
            for (ULONG n = 0; n < inFrames; ++n) {
                in->Left()[n] = 0.75f, in->Right()[n] = -0.25f;
            }
            in->SetActive(1);
            out->Process(FX_BUS_BEGIN, direction == FX_CONVERT_UP ? 128 : 256);
            EXPECT_EQ(1u, ConvertByTwo(out.bus, in.bus, direction));
        }
        for (ULONG n = 0; n < out->Frames(); ++n) {
            EXPECT_NEAR(0.75f, out->Left()[n], 2e-6) << direction << " " << n;
            EXPECT_NEAR(-0.25f, out->Right()[n], 2e-6) << direction << " " << n;
        }
    }
}

// Amplitude and frequency of a tone from its correlation with the expected
// sine and cosine over the last samples.
struct Measured {
    double amplitude, phaseDrift;
};

Measured Measure(const std::vector<float>& y, double frequency, double rate, size_t from) {
    double s1 = 0, c1 = 0, s2 = 0, c2 = 0;
    const size_t half = (y.size() - from) / 2;
    for (size_t n = from; n < y.size(); ++n) {
        const double w = 2 * kPi * frequency * double(n) / rate;
        (n < from + half ? s1 : s2) += y[n] * std::sin(w);
        (n < from + half ? c1 : c2) += y[n] * std::cos(w);
    }
    const double a1 = 2 * std::hypot(s1, c1) / double(half), a2 = 2 * std::hypot(s2, c2) / double(half);
    return {0.5 * (a1 + a2), std::remainder(std::atan2(c2, s2) - std::atan2(c1, s1), 2 * kPi)};
}

enum Stage { UpByTwo, DownByTwo, Up147, Down147 };

TEST(BusConvert, TonesKeepFrequencyAndLevel) {
    Params params;
    const struct {
        Stage stage;
        ULONG inRate, outRate, inFrames, outFrames;
        double frequency, maxLossDb;
    } cases[] = {
        {UpByTwo, 22050, 44100, 64, 128, 1000, 0.05},    {UpByTwo, 22050, 44100, 64, 128, 9000, 0.1},
        {DownByTwo, 96000, 48000, 512, 256, 1000, 0.05}, {DownByTwo, 192000, 96000, 1024, 512, 20000, 0.1},
        {Up147, 44100, 48000, 128, 140, 1000, 0.1},      {Up147, 44100, 48000, 128, 140, 18000, 0.7},
        {Down147, 48000, 44100, 128, 118, 1000, 0.1},    {Down147, 48000, 44100, 128, 118, 18000, 0.7},
    };
    for (const auto& c : cases) {
        Bus in(c.inRate, params.p), out(c.outRate, params.p);
        Tone t{c.frequency, double(c.inRate), 0.5};
        std::vector<float> y;
        ULONG owed = 0;
        for (ULONG block = 0; block < 40; ++block) {
            t.Render(in.bus, c.inFrames);
            // The 147/160 stages run with a queue that keeps a few frames.
            ULONG frames = c.outFrames;
            if (c.stage == Up147 || c.stage == Down147) {
                frames = block == 0 ? c.outFrames - 8 : c.outFrames + (owed > 0 ? 1 : 0) - 1;
            }
            out->Process(FX_BUS_BEGIN, frames);
            switch (c.stage) {
            case UpByTwo:
                ConvertByTwo(out.bus, in.bus, FX_CONVERT_UP);
                break;
            case DownByTwo:
                ConvertByTwo(out.bus, in.bus, FX_CONVERT_DOWN);
                break;
            case Up147:
                ConvertUp147(in.bus, out.bus, frames);
                break;
            case Down147:
                ConvertDown147(in.bus, out.bus, frames);
                break;
            }
            owed = in->GetFifoLevel() > 8 ? 1 : 0;
            y.insert(y.end(), out->Left(), out->Left() + frames);
        }
        const Measured m = Measure(y, c.frequency, double(c.outRate), y.size() / 4);
        const double lossDb = -20 * std::log10(m.amplitude / 0.5);
        EXPECT_LT(std::fabs(lossDb), c.maxLossDb) << c.inRate << "->" << c.outRate << " " << c.frequency;
        EXPECT_LT(std::fabs(m.phaseDrift), 0.01) << c.inRate << "->" << c.outRate << " " << c.frequency;
    }
}

TEST(BusConvert, DownByTwoRejectsWhatLiesAboveTheNewBand) {
    Params params;
    Bus in(96000, params.p), out(48000, params.p);
    Tone t{30000, 96000, 0.5};
    std::vector<float> y;
    for (ULONG block = 0; block < 8; ++block) {
        t.Render(in.bus, 512);
        out->Process(FX_BUS_BEGIN, 256);
        ConvertByTwo(out.bus, in.bus, FX_CONVERT_DOWN);
        y.insert(y.end(), out->Left(), out->Left() + 256);
    }
    // 30 kHz folds to 18 kHz at 48 kHz.
    const double alias = Measure(y, 18000, 48000, 512).amplitude;
    EXPECT_LT(20 * std::log10(alias / 0.5), -40.0);
}

// The 48 kHz order of stages for a voice at 11025 Hz: up twice to 44100,
// then 147/160 to the output rate.
TEST(BusConvert, AnElevenKilohertzBusReachesFortyEightThroughEveryStage) {
    Params params;
    Bus b11(11025, params.p), b22(22050, params.p), b44(44100, params.p), b48(48000, params.p);
    Tone t{1000, 11025, 0.5};
    std::vector<float> y;
    for (ULONG block = 0; block < 60; ++block) {
        t.Render(b11.bus, 32);
        b22->Process(FX_BUS_BEGIN, 64);
        b44->Process(FX_BUS_BEGIN, 128);
        const ULONG take = b44->GetFifoLevel() == 0 ? 139 : 140;
        b48->Process(FX_BUS_BEGIN, take);
        ConvertByTwo(b22.bus, b11.bus, FX_CONVERT_UP);
        ConvertByTwo(b44.bus, b22.bus, FX_CONVERT_UP);
        ConvertUp147(b44.bus, b48.bus, take);
        y.insert(y.end(), b48->Left(), b48->Left() + take);
    }
    const Measured m = Measure(y, 1000, 48000, y.size() / 4);
    EXPECT_LT(std::fabs(20 * std::log10(m.amplitude / 0.5)), 0.1);
    EXPECT_LT(std::fabs(m.phaseDrift), 0.01);
}

}  // namespace
