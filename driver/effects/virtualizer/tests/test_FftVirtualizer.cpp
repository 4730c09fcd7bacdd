// The engine's virtualizer framing: enable check, latency, LFE fold, output
// scale, rebuilds and calls that do not divide the block, measured against
// the convolver core run block by block.
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "FftVirtualizer.h"
#include "FilterFileFixture.h"
#include "FxParams.h"

namespace {

using filterfile::LoadedTable;
using Channels = std::vector<std::vector<float>>;

constexpr ULONG N = VIRTUALIZER_BLOCK_FRAMES;

Channels Noise(size_t frames, unsigned seed) {
    Channels in(FX_CHANNELS, std::vector<float>(frames));
    for (auto& channel : in)
        for (auto& v : channel) {
            seed = seed * 1103515245u + 12345u;
            v = float(int(seed >> 16) % 16001 - 8000);
        }
    return in;
}

struct Rig {
    LoadedTable Loaded;
    CFxParams Params{NULL};
    std::unique_ptr<CFxFftVirtualizer> Virtualizer;

    Rig(ULONG configuration, ULONG room) {
        EXPECT_TRUE(Loaded.loaded);
        Params.OutputMode = configuration;
        Params.DHEnable = 1;
        Params.DVSEnable = 1;
        Virtualizer.reset(new CFxFftVirtualizer(&Loaded.table, NULL, &Params));
        EXPECT_EQ(Virtualizer->CreateTransform(), 1u);
        EXPECT_EQ(Virtualizer->LoadFilters(), 1u);
        Virtualizer->Set(room, 48000);
    }

    // In place, in calls of Block frames; the channels other than 0 and 1
    // come back as they went in.
    Channels Run(Channels data, ULONG block) {
        for (size_t at = 0; at + block <= data[0].size(); at += block) {
            FLOAT* pointers[FX_CHANNELS];
            for (ULONG c = 0; c < FX_CHANNELS; ++c)
                pointers[c] = data[c].data() + at;
            Virtualizer->Process(pointers, pointers, block);
        }
        return data;
    }
};

// The core's own blocks over the same input, as the framing should feed it:
// output of block k is the convolution of input block k.
Channels CoreReference(CConvVirtualizer* core, const Channels& in, BOOL fold, float scale) {
    const size_t frames = in[0].size();
    Channels out(2, std::vector<float>(frames));
    std::vector<float> input(N * FILTER_INPUTS), output(N * FILTER_OUTPUTS);
    for (size_t at = 0; at + N <= frames; at += N) {
        for (ULONG n = 0; n < N; ++n) {
            const float lfe = fold ? in[FX_CH_LFE][at + n] : 0.0f;
            input[5 * n + 0] = (in[FX_CH_FL][at + n] + lfe) / 32768.0f;
            input[5 * n + 1] = in[FX_CH_C][at + n] / 32768.0f;
            input[5 * n + 2] = (in[FX_CH_FR][at + n] + lfe) / 32768.0f;
            input[5 * n + 3] = in[FX_CH_RL][at + n] / 32768.0f;
            input[5 * n + 4] = in[FX_CH_RR][at + n] / 32768.0f;
        }
        core->ConvolveBlock(input.data(), output.data());
        for (ULONG n = 0; n < N; ++n) {
            out[0][at + n] = output[2 * n] * scale;
            out[1][at + n] = output[2 * n + 1] * scale;
        }
    }
    return out;
}

TEST(FftVirtualizer, BlocksComeOutLateByTheBlockLessTheCall) {
    struct Case {
        ULONG Configuration, Room, Block, Lag;
        BOOL Fold, Loud;
    } cases[] = {
        {1, 1, 128, 384, TRUE, FALSE},  // headphone room 1: three silent calls, then block one
        {1, 3, 256, 256, TRUE, TRUE},   // output-level flag doubles the output
        {4, 2, 512, 0, FALSE, FALSE},   // virtual speakers: the LFE is ignored
        {6, 5, 128, 384, FALSE, FALSE},
    };
    for (const auto& c : cases) {
        Rig rig(c.Configuration, c.Room);
        rig.Params.OutputLevelFlag = c.Loud;
        Rig model(c.Configuration, c.Room);
        const Channels in = Noise(6 * N, 11);
        const Channels out = rig.Run(in, c.Block);
        // Drive the model core the same way: default build, then the room.
        ASSERT_EQ(model.Virtualizer->Core()->SelectFilter(LONG(c.Room), 48000), 1u);
        const Channels expected = CoreReference(model.Virtualizer->Core(), in, c.Fold, c.Loud ? 65536.0f : 32768.0f);
        for (size_t n = 0; n < N - c.Block; ++n) {
            ASSERT_EQ(out[0][n], 0.0f) << n;
            ASSERT_EQ(out[1][n], 0.0f) << n;
        }
        for (size_t n = 0; n + N - c.Block < 5 * N; ++n) {
            ASSERT_EQ(out[0][n + N - c.Block], expected[0][n]) << c.Room << " frame " << n;
            ASSERT_EQ(out[1][n + N - c.Block], expected[1][n]) << c.Room << " frame " << n;
        }
        EXPECT_EQ(out[FX_CH_C], in[FX_CH_C]);
        EXPECT_EQ(out[FX_CH_LFE], in[FX_CH_LFE]);
        EXPECT_EQ(rig.Virtualizer->FillCount(), 0u);
    }
}

TEST(FftVirtualizer, HeadphoneFoldsTheLfeAndDisabledConfigurationsPassUntouched) {
    // An LFE-only signal in the headphone configuration is the same as that
    // signal on both fronts; in the speaker configuration it is silence.
    Channels lfe(FX_CHANNELS, std::vector<float>(4 * N));
    Channels fronts = lfe;
    for (size_t n = 0; n < 4 * N; ++n) {
        lfe[FX_CH_LFE][n] = float((n * 37) % 2001) - 1000.0f;
        fronts[FX_CH_FL][n] = fronts[FX_CH_FR][n] = lfe[FX_CH_LFE][n];
    }
    Rig a(1, 1), b(1, 1), speakers(4, 2);
    EXPECT_EQ(a.Run(lfe, 128)[0], b.Run(fronts, 128)[0]);
    const Channels quiet = speakers.Run(lfe, 128);
    for (float v : quiet[0])
        ASSERT_EQ(v, 0.0f);

    struct Off {
        ULONG Configuration;
        ULONG DH, DVS;
    } offs[] = {{1, 0, 1}, {4, 1, 0}};
    for (const auto& o : offs) {
        Rig rig(o.Configuration, 1);
        rig.Params.DHEnable = o.DH;
        rig.Params.DVSEnable = o.DVS;
        const Channels in = Noise(2 * N, 5);
        EXPECT_EQ(rig.Run(in, 128), in) << o.Configuration;
        EXPECT_EQ(rig.Virtualizer->FillCount(), 0u);
    }
}

TEST(FftVirtualizer, MatrixRoomsAndRebuildsAndUnknownRooms) {
    LoadedTable loaded;
    FILTER_BLOCK_INFO info;
    ASSERT_EQ(ParseFilterBlock(loaded.table.Blocks[0], MAXULONG, &info), FilterBlockOk);
    ASSERT_EQ(info.ModeId, 0);

    // Mode 0 is a matrix block: each output frame is the Q14 mix of the same
    // input frame, 384 frames late, after the rebuild's silent start.
    Rig rig(4, 1);
    const Channels in = Noise(4 * N, 3);
    rig.Run(in, 128);
    rig.Virtualizer->Set(0, 48000);
    const Channels out = rig.Run(in, 128);
    const ULONG order[5] = {FX_CH_FL, FX_CH_C, FX_CH_FR, FX_CH_RL, FX_CH_RR};
    for (size_t n = 0; n < 384; ++n)
        ASSERT_EQ(out[0][n], 0.0f);
    for (size_t n = 0; n + 384 < 4 * N; ++n) {
        for (ULONG o = 0; o < 2; ++o) {
            float sum = 0.0f;
            for (ULONG i = 0; i < 5; ++i)
                sum += in[order[i]][n] / 32768.0f * (float(info.Matrix[2 * i + o]) / 16384.0f);
            ASSERT_NEAR(out[o][n + 384], sum * 32768.0f, 1e-3f) << n;
        }
    }

    // A pair without a block keeps the default room 1 at 48000 Hz.
    Rig unknown(1, 1), standard(1, 1);
    unknown.Virtualizer->Set(42, 48000);
    const Channels noise = Noise(3 * N, 8);
    EXPECT_EQ(unknown.Run(noise, 128), standard.Run(noise, 128));
}

TEST(FftVirtualizer, CallsThatDoNotDivideTheBlockLoseNoFrame) {
    // 22-frame calls (the 8 kHz block) on the matrix room: every frame comes
    // out exactly one block later than with whole-block calls (which have no
    // latency), across every block boundary.
    Rig small(4, 4), whole(4, 4);
    const Channels in = Noise(22 * 120, 21);
    const Channels out = small.Run(in, 22);
    const Channels reference = whole.Run(in, 512);
    for (size_t n = 0; n + N < out[0].size(); ++n) {
        ASSERT_EQ(out[0][n + N], reference[0][n]) << n;
        ASSERT_EQ(out[1][n + N], reference[1][n]) << n;
    }
    // Mixed lengths afterwards never read past the block.
    const Channels more = Noise(4 * N, 2);
    Channels moved = small.Run(more, 128);
    moved = small.Run(moved, 256);
    for (float v : moved[0])
        ASSERT_TRUE(std::isfinite(v));
}

}  // namespace
