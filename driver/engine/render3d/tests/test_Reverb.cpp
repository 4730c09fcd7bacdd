// The reverb's ring kernels and its network: sizing, tail length, decay
// time of the impulse response, repeatable jitter and allocation failures.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <wdk/sim.h>

#include "FxReverb.h"
#include "FxReverbKernels.h"
#include "FxVector.h"
#include "SchroederFit.h"

namespace {

// ------------------------------------------------------------- kernels

TEST(ReverbKernels, AccessesWrapOnceAtTheRingEnd) {
    const std::vector<FLOAT> ring = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<FLOAT> out(6, -1.0f);
    // Six values from position 6 of an 8-slot ring: two up to the end, then four from the start.
    RingRead(out.data(), ring.data(), 6, 8, 6);
    EXPECT_EQ((std::vector<FLOAT>{7, 8, 1, 2, 3, 4}), out);
    RingReadScaled(out.data(), ring.data(), 6, 8, 6, 2.0f);
    EXPECT_EQ((std::vector<FLOAT>{14, 16, 2, 4, 6, 8}), out);
    // The output holds 14, 16, 2 and so on from the call above, so adding the ring at gain -1
    // gives 14 - 7 = 7 and 16 - 8 = 8.
    RingReadScaledAdd(out.data(), ring.data(), 6, 8, 6, -1.0f);
    EXPECT_EQ((std::vector<FLOAT>{7, 8, 1, 2, 3, 4}), out);

    std::vector<FLOAT> whole(8, 0.0f);
    RingRead(whole.data(), ring.data(), 0, 8, 8);
    EXPECT_EQ(ring, whole);

    std::vector<FLOAT> target = ring;
    const std::vector<FLOAT> in = {10, 20, 30, 40, 50, 60};
    // 10 and 20 at half gain land in the last two slots as 5 and 10, and the other four go to the
    // front. Slots 4 and 5 lie outside the write and keep 5 and 6.
    RingWriteScaled(target.data(), 6, 8, in.data(), 6, 0.5f);
    EXPECT_EQ((std::vector<FLOAT>{15, 20, 25, 30, 5, 6, 5, 10}), target);
    RingWriteScaledAdd(target.data(), 6, 8, in.data(), 6, 1.0f);
    EXPECT_EQ((std::vector<FLOAT>{45, 60, 75, 90, 5, 6, 15, 30}), target);
}

TEST(ReverbKernels, ZeroGainClearsAPlainWriteAndLeavesAnAddingOne) {
    std::vector<FLOAT> ring = {1, 2, 3, 4, 5, 6};
    const std::vector<FLOAT> in = {9, 9, 9, 9};
    RingWriteScaledAdd(ring.data(), 4, 6, in.data(), 4, 0.0f);
    EXPECT_EQ((std::vector<FLOAT>{1, 2, 3, 4, 5, 6}), ring);
    // Four slots from position 4 of 6 are 4, 5, 0 and 1. They become zero even though the gain
    // would allow skipping the write; slots 2 and 3 stay.
    RingWriteScaled(ring.data(), 4, 6, in.data(), 4, 0.0f);
    EXPECT_EQ((std::vector<FLOAT>{0, 0, 3, 4, 0, 0}), ring);

    std::vector<FLOAT> block = {1, 2, 3, 4};
    // Source and destination may be the same block. The first value becomes 1 * 3 + 9 = 12.
    ScaleBlock(block.data(), block.data(), 4, 3.0f);
    AddBlock(block.data(), in.data(), 4);
    EXPECT_EQ((std::vector<FLOAT>{12, 15, 18, 21}), block);
}

// ------------------------------------------------------------- network

FX_REVERB_PARAMS Row(FLOAT DecayTime, FLOAT Ratio, FLOAT Size, FLOAT Diffusion) {
    FX_REVERB_PARAMS p = {};
    p.Room = -1000;
    p.RoomHF = -100;
    p.DecayTime = DecayTime;
    p.DecayHFRatio = Ratio;
    p.DecayHFLimit = 2.0f;
    p.Reflections = -2602;
    p.ReflectionsDelay = 0.007f;
    p.Reverb = 200;
    p.ReverbDelay = 0.011f;
    p.EnvironmentSize = Size;
    p.EnvironmentDiffusion = Diffusion;
    p.AirAbsorptionHF = -5.0f;
    p.HFReference = 5000.0f;
    p.Flags = 0x3F;
    return p;
}

struct Network {
    explicit Network(ULONG Rate, const FX_REVERB_PARAMS& Params, ULONG Seed = 1234) {
        // The block keeps the duration of 128 frames at 44.1 kHz, rounded down: 48000 * 128 /
        // 44100 gives 139.
        block = Rate * 128 / 44100;
        EXPECT_EQ(0u, reverb.Init(Rate, 1, block));
        // Comes after Init, which takes its own seed from the system time.
        reverb.Seed(Seed);
        ULONG bits = FX_REVERB_CHANGE_DEFAULT;
        // SetParams clears the bits of the columns it has taken over, which the check below relies
        // on.
        reverb.SetParams(&Params, &bits);
        // Columns the network does not render stay pending.
        EXPECT_EQ(0u, bits & (FX_REVERB_COLUMN(0) | FX_REVERB_COLUMN(3) | FX_REVERB_COLUMN(7) | FX_REVERB_COLUMN(9) |
                              FX_REVERB_COLUMN(10) | FX_REVERB_COLUMN(11) | FX_REVERB_OUTPUT_GAINS));
        in.assign(block, 0.0f);
        silence.assign(block, 0.0f);
        for (auto& o : out) {
            o.assign(block, 0.0f);
        }
    }
    // One block; the energy of the four outputs per sample is appended.
    BOOL Run(BOOL HasInput, std::vector<DOUBLE>* Energy = nullptr) {
        // The same block feeds both inputs and is not cleared afterwards. A test that wants a
        // single impulse must zero it or pass FALSE for HasInput in the next call.
        const BOOL rang = reverb.Process(in.data(), in.data(), HasInput, out[0].data(), out[1].data(), out[2].data(),
                                         out[3].data(), FALSE);
        for (ULONG i = 0; Energy != nullptr && i < block; i++) {
            DOUBLE e = 0;
            for (auto& o : out) {
                e += static_cast<DOUBLE>(o[i]) * o[i];
            }
            Energy->push_back(e);
        }
        return rang;
    }
    BOOL Silent() const {
        for (auto& o : out) {
            for (FLOAT v : o) {
                if (v != 0.0f) {
                    return FALSE;
                }
            }
        }
        return TRUE;
    }
    CFxReverb reverb;
    ULONG block;
    std::vector<FLOAT> in, silence;
    std::vector<FLOAT> out[4];
};

TEST(Reverb, SizesItsRingsAndTailFromRateAndBlock) {
    Network n(44100, Row(1.49f, 0.83f, 7.5f, 1.0f));
    EXPECT_EQ(128u, n.block);
    // The ring holds the whole blocks that fit in one second: 44100 / 128 gives 344, and 344 * 128
    // = 44032. At 48 kHz, 48000 / 139 gives 345.
    EXPECT_EQ(44032u, n.reverb.RingSize());
    EXPECT_EQ(642u, n.reverb.TailBlocks());

    // A ratio of 1 or more lengthens the tail by the ratio.
    const FX_REVERB_PARAMS bright = Row(1.49f, 1.5f, 7.5f, 1.0f);
    ULONG bits = FX_REVERB_COLUMN(4);
    n.reverb.SetParams(&bright, &bits);
    // 642 * 1.5 = 963. The ratio of 0.83 above did not shorten the tail.
    EXPECT_EQ(963u, n.reverb.TailBlocks());

    Network fast(48000, Row(1.49f, 0.83f, 7.5f, 1.0f));
    EXPECT_EQ(139u, fast.block);
    EXPECT_EQ(345u * 139u, fast.reverb.RingSize());
}

TEST(Reverb, RingsExactlyTheTailBlocksAfterTheInputStops) {
    Network n(44100, Row(0.5f, 0.83f, 1.0f, 1.0f));
    n.in[0] = 1000.0f;
    EXPECT_TRUE(n.Run(TRUE));
    const ULONG tail = n.reverb.TailBlocks();
    ASSERT_GT(tail, 10u);
    // The block with the input is not counted, so the network rings for this many further blocks.
    // The impulse is still in the input buffer, but HasInput is FALSE and it must not be used.
    for (ULONG k = 1; k <= tail; k++) {
        ASSERT_TRUE(n.Run(FALSE)) << k;
    }
    // The last tail block still carries signal: the countdown ends the tail, not the level. The
    // blocks after it must be written as zeros.
    EXPECT_FALSE(n.Silent());
    for (ULONG k = 0; k < 5; k++) {
        EXPECT_FALSE(n.Run(FALSE));
        EXPECT_TRUE(n.Silent());
    }
    // New input restarts the tail.
    EXPECT_TRUE(n.Run(TRUE));
    EXPECT_EQ(tail, n.reverb.TailCountdown());
}

DOUBLE MeasureDecayTime(ULONG Rate, const FX_REVERB_PARAMS& Params) {
    Network n(Rate, Params);
    std::vector<DOUBLE> energy;
    n.in[0] = 10000.0f;
    n.Run(TRUE, &energy);
    n.in[0] = 0.0f;
    // Ends when the tail countdown runs out. The first silent block is appended as well, so the
    // energy ends in one block of zeros.
    while (n.Run(FALSE, &energy)) {
    }
    return FitDecayTime(energy, Rate);
}

TEST(Reverb, ImpulseResponseDecaysAtTheDecayTime) {
    struct Case {
        ULONG rate;
        FLOAT decay, ratio, size, diffusion;
    };
    const Case cases[] = {
        {44100, 1.49f, 0.83f, 7.5f, 1.0f},    // generic
        {44100, 1.49f, 0.54f, 1.4f, 1.0f},    // bathroom
        {48000, 0.4f, 0.83f, 1.9f, 1.0f},     // room
        {44100, 1.1f, 0.83f, 1.9f, 1.0f},     // small and long
        {44100, 3.92f, 0.70f, 19.6f, 1.0f},   // concert hall
        {48000, 2.76f, 0.79f, 36.2f, 0.5f},   // stone corridor, half diffusion
        {44100, 7.24f, 0.33f, 100.0f, 0.3f},  // long and sparse
    };
    for (const Case& c : cases) {
        const DOUBLE measured = MeasureDecayTime(c.rate, Row(c.decay, c.ratio, c.size, c.diffusion));
        EXPECT_NEAR(c.decay, measured, 0.1 * c.decay) << c.rate << " Hz, decay " << c.decay;
    }
}

TEST(Reverb, DecayFollowsANewDiffusion) {
    Network n(44100, Row(1.49f, 0.83f, 7.5f, 1.0f));
    const FX_REVERB_PARAMS sparse = Row(1.49f, 0.83f, 7.5f, 0.1f);
    // Only the diffusion column is marked as changed, so this bit alone must bring the decay back
    // in line with the unchanged decay time.
    ULONG bits = FX_REVERB_COLUMN(11);
    n.reverb.SetParams(&sparse, &bits);
    EXPECT_EQ(0u, bits);
    std::vector<DOUBLE> energy;
    n.in[0] = 10000.0f;
    n.Run(TRUE, &energy);
    n.in[0] = 0.0f;
    // With the impulse block this makes 345 * 128 = 44160 samples, a little over a second, which
    // covers the last window at 0.7 s.
    for (ULONG k = 0; k < 344; k++) {
        n.Run(FALSE, &energy);
    }
    // Energy over the second half-second against the first tenth after the
    // reverb builds up: -60 dB per 1.49 s.
    auto window = [&](DOUBLE from, DOUBLE to) {
        DOUBLE e = 0;
        for (size_t i = static_cast<size_t>(from * 44100); i < static_cast<size_t>(to * 44100); i++) {
            e += energy[i];
        }
        return e / ((to - from) * 44100);
    };
    // The windows start half a second apart, so the expected drop is 60 * 0.5 / 1.49, about 20.1
    // dB. The values are energies, hence the factor 10 and not 20.
    const DOUBLE drop = 10.0 * log10(window(0.6, 0.7) / window(0.1, 0.2));
    EXPECT_NEAR(-60.0 * 0.5 / 1.49, drop, 3.0);
}

TEST(RendererHelpers, NormalizeGivesTheUnitVectorAndTheLength) {
    struct Case {
        DOUBLE x, y, z;
        FLOAT unit[3];
        DOUBLE length;
    };
    // The zero vector must give zeros and not a division by zero. The length 1e-30 needs its
    // squares in double, as 1e-60 would vanish in a float.
    const Case cases[] = {
        {0, 0, 0, {0, 0, 0}, 0.0},
        {3, 0, 4, {0.6f, 0, 0.8f}, 5.0},
        {0, -2, 0, {0, -1, 0}, 2.0},
        {1e-30, 0, 0, {1, 0, 0}, 1e-30},
    };
    for (const Case& c : cases) {
        FLOAT out[3] = {9, 9, 9};
        EXPECT_DOUBLE_EQ(c.length, FxNormalize3(out, c.x, c.y, c.z)) << c.x << " " << c.y << " " << c.z;
        for (int i = 0; i < 3; i++) {
            EXPECT_FLOAT_EQ(c.unit[i], out[i]) << c.x << " " << c.y << " " << c.z;
        }
    }
}

// Without a given seed, the jitter follows the system time.
TEST(Reverb, TheSeedFollowsTheSystemTime) {
    FxSampleSystemTime();
    const LONGLONG before = g_FxSystemTime.QuadPart;
    wdk::clock::AdvanceMilliseconds(5);
    CFxReverb reverb;
    ASSERT_EQ(0u, reverb.Init(44100, 1, 128));
    // Five milliseconds are 50000 units of 100 ns. Nothing else samples the time in between, so
    // the new value shows that Init did.
    EXPECT_EQ(before + 50000, g_FxSystemTime.QuadPart);
}

TEST(Reverb, AGivenSeedRepeatsARun) {
    const FX_REVERB_PARAMS p = Row(1.49f, 0.83f, 7.5f, 1.0f);
    auto render = [&](ULONG seed) {
        Network n(44100, p, seed);
        std::vector<DOUBLE> energy;
        n.in[0] = 1000.0f;
        n.Run(TRUE, &energy);
        n.in[0] = 0.0f;
        for (int k = 0; k < 100; k++) {
            n.Run(FALSE, &energy);
        }
        return energy;
    };
    // Compared exactly, without a tolerance: the same seed must reproduce every sample's energy to
    // the last bit.
    EXPECT_EQ(render(7), render(7));
    EXPECT_NE(render(7), render(8));
}

TEST(Reverb, EveryAllocationFailureInInitLeavesNothing) {
    auto outstanding = [] {
        ULONG blocks = 0;
        for (const auto& leak : wdk::OutstandingPool()) {
            blocks += leak.blocks;
        }
        return blocks;
    };
    const ULONG baseline = outstanding();
    ULONG allowed = 0;
    // Each turn lets one more allocation through before the refusals start, so Init fails at each
    // of its allocations in turn until it succeeds.
    for (;; ++allowed) {
        ULONG calls = 0;
        CFxReverb reverb;
        wdk::SetPoolAllocationFilter([&](POOL_TYPE, SIZE_T, ULONG) { return calls++ < allowed; });
        const ULONG result = reverb.Init(44100, 1, 128);
        wdk::SetPoolAllocationFilter(nullptr);
        if (result == 0) {
            break;
        }
        EXPECT_EQ(static_cast<ULONG>(FX_REVERB_NO_MEMORY), result) << allowed;
        EXPECT_EQ(0u, reverb.RingSize()) << allowed;
        // Checked while the reverb still exists, so Init itself must have freed what it got; the
        // destructor cannot hide a leftover.
        EXPECT_EQ(baseline, outstanding()) << allowed;
        // Stops the loop if Init never succeeds.
        ASSERT_LT(allowed, 20u);
    }
    EXPECT_EQ(9u, allowed);  // the rings, then a buffer and a scratch block per line
}

}  // namespace
