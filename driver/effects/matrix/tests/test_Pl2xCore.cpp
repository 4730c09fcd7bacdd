// The steering core alone: against its double-precision model in every mode
// and layout, at rest on silence, under automatic balance, and with the
// settings a mode leaves as they were.
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Pl2xCore.h"

namespace {

// 48 blocks of 128 frames make 6144 frames. The recorded inputs and models are planar, so this
// length is also the distance from one channel to the next.
constexpr ULONG kBlocks = 48;
constexpr ULONG kFrames = kBlocks * 128;

// Reads the whole file as raw bytes and copies them into T in the host's byte order. The division
// drops a trailing partial element. The memcpy avoids reading the char buffer through a T pointer.
template <typename T>
std::vector<T> ReadModel(const std::string& name) {
    std::ifstream in(std::string(MATRIX_MODEL_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

// Packs the settings without masking, so an argument wider than its field spills into the next one
// up. Dimension has four bits from bit 8 and centre width three from bit 4. WordB() gives 0x700,
// and WordB(0, 9, 0, 1, 0, 1) gives 0x90A.
ULONG WordB(ULONG fixed = 0, ULONG dimension = 7, ULONG centreWidth = 0, ULONG panorama = 0, ULONG invert = 0,
            ULONG shelf = 0, ULONG autoOff = 0) {
    return fixed << 12 | dimension << 8 | centreWidth << 4 | panorama << 3 | invert << 2 | shelf << 1 | autoOff;
}

// The rate code is 1 for 44100 and 2 for anything else. Variant fills the five bits below mode, so
// WordA(48000, 1, 9) is 0x2029.
ULONG WordA(ULONG rate, ULONG mode, ULONG variant) {
    return (rate == 44100 ? 1u : 2u) << 12 | mode << 5 | variant;
}

// A core in memory that was not cleared, as the engine's allocator gives it.
std::unique_ptr<PL2X_CORE> DirtyCore() {
    auto core = std::make_unique<PL2X_CORE>();
    // make_unique has just zeroed the struct, which would hide a field nobody sets. With this
    // fill, a double left unset reads as a huge negative number. The settings call has to follow,
    // or the fill would wipe out what it wrote.
    std::memset(core.get(), 0xCD, sizeof(PL2X_CORE));
    Pl2xInitModeSettings(core.get());
    return core;
}

// Runs one 128-frame block through the core, in place in B.
void RunBlock(PL2X_CORE* core, double (*b)[128], ULONG wordA, ULONG wordB) {
    // The words are applied once per block, before any group runs, so a change of mode between two
    // calls takes effect on a block boundary.
    Pl2xApplyControlWords(core, wordA, wordB, 1.0);
    core->InputL = b[0];
    core->InputR = b[2];
    core->StrideL = core->StrideR = 1;
    // Slots 0 and 2 are both input and output, so their input is gone once the block has run.
    // Callers refill them before every call.
    for (int k = 0; k < 8; ++k) {
        core->Output[k] = b[k];
        core->OutputStride[k] = 1;
    }
    // 16 groups of 8 frames cover the 128. The pointers are set only once above, so Pl2xGroupStep
    // itself has to move them along. The steering update follows each group, not each block.
    for (int g = 0; g < 16; ++g) {
        Pl2xGroupStep(core);
        Pl2xSteeringUpdate(core);
    }
}

// One group of silence; the outputs go to a scratch block.
void SilentGroup(PL2X_CORE* core) {
    // Static, because the core still holds pointers into both arrays after the return. Strides are
    // not set here: a RunBlock must have come first to leave them at 1, which makes 8 doubles per
    // slot enough. The steering update is left to the caller.
    static const double silence[8] = {};
    static double scratch[8][8];
    core->InputL = core->InputR = silence;
    for (int k = 0; k < 8; ++k)
        core->Output[k] = scratch[k];
    Pl2xGroupStep(core);
}

TEST(Pl2xCore, MatchesTheModelInEveryModeAndLayout) {
    struct Phase {
        ULONG mode, wordB;
    };
    struct Case {
        const char* name;
        ULONG rate, variant;
        Phase first, second;
    };
    // Each case runs its first phase for 24 blocks and its second for the other 24. Only the
    // mode2-then-6 case has two different phases, and so covers a switch on a running core.
    const Case cases[] = {
        {"core-v9-mode0-48k", 48000, 9, {0, WordB()}, {0, WordB()}},
        {"core-v8-mode1-44k", 44100, 8, {1, WordB()}, {1, WordB()}},
        {"core-v9-mode4-48k", 48000, 9, {4, WordB()}, {4, WordB()}},
        {"core-v7-mode5-48k", 48000, 7, {5, WordB()}, {5, WordB()}},
        {"core-v9-mode8-44k", 44100, 9, {8, WordB()}, {8, WordB()}},
        {"core-v6-mode9-48k", 48000, 6, {9, WordB()}, {9, WordB()}},
        {"core-v9-mode10-48k", 48000, 9, {10, WordB()}, {10, WordB()}},
        {"core-v2-mode2-48k", 48000, 2, {2, WordB(0, 1, 6, 0, 1, 1)}, {2, WordB(0, 1, 6, 0, 1, 1)}},
        {"core-v6-mode7-fixed-48k", 48000, 6, {7, WordB(1, 7, 4, 0, 0, 1)}, {7, WordB(1, 7, 4, 0, 0, 1)}},
        {"core-v9-mode2-then-6-48k", 48000, 9, {2, WordB(0, 12, 2, 1, 0, 1)}, {6, WordB()}},
        {"core-v9-mode6-48k", 48000, 9, {6, WordB(0, 7, 0, 0, 0, 1, 1)}, {6, WordB(0, 7, 0, 0, 0, 1, 1)}},
        {"core-v4-mode3-44k", 44100, 4, {3, WordB(0, 7, 0, 0, 1)}, {3, WordB(0, 7, 0, 0, 1)}},
        {"core-v9-mode7-dim0-48k", 48000, 9, {7, WordB(0, 0, 7, 0, 0, 0, 1)}, {7, WordB(0, 0, 7, 0, 0, 0, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto input = ReadModel<float>("input-" + std::to_string(c.rate) + ".bin");
        const auto model = ReadModel<double>(std::string(c.name) + ".bin");
        // Eight slots of 6144 doubles, 49152 in all. This is fatal because the comparison below
        // indexes the model directly.
        ASSERT_EQ(model.size(), 8 * kFrames);
        auto core = DirtyCore();
        // Starting from zero matters for slots that a layout never writes, since all eight are
        // compared with the model.
        double b[8][128] = {};
        double worst = 0;
        for (ULONG block = 0; block < kBlocks; ++block) {
            for (int i = 0; i < 128; ++i) {
                // The factor is 1/32768, so a sample of 16384 enters the core as 0.5. The right
                // channel starts kFrames further on in the file.
                b[0][i] = input[block * 128 + i] * 3.0517578125e-5;
                b[2][i] = input[kFrames + block * 128 + i] * 3.0517578125e-5;
            }
            const Phase& p = block < kBlocks / 2 ? c.first : c.second;
            RunBlock(core.get(), b, WordA(c.rate, p.mode, c.variant), p.wordB);
            for (int k = 0; k < 8; ++k)
                for (int i = 0; i < 128; ++i)
                    worst = std::max(worst, std::fabs(b[k][i] - model[k * kFrames + block * 128 + i]));
        }
        EXPECT_LT(worst, 1e-12);
    }
}

TEST(Pl2xCore, SilenceSettlesAtTheRestingMatrix) {
    auto core = DirtyCore();
    double b[8][128] = {};
    // 640 groups of silence, enough for the dirty core's detectors to come to rest within the 1e-9
    // tolerance below.
    for (int block = 0; block < 40; ++block)
        RunBlock(core.get(), b, WordA(48000, 1, 9), WordB());
    // Pl2xExp2 does not take a plain base-two exponent: 2 to the -0.24 would be about 0.847, not
    // 0.0696.
    const double g = Pl2xExp2(-0.24);
    EXPECT_NEAR(g, 0.06961370028, 1e-10);
    for (double d : core->DetectorGain)
        EXPECT_NEAR(d, g, 1e-9);
    // The cross terms rest where the steering is 0.
    const double cross = (Pl2xExp2(-0.15415) - 0.1798371156511683) * 1.21927;
    // Row 0 is the fixed part, rows 1 to 4 are scaled by the detector gain and rows 5 and 6 by the
    // cross term; column k belongs to Coeff[k]. Column 2 has no cross part: 0.262 + 0.0696 *
    // (-0.27 + 0.112) is about 0.2510.
    const double m[7][10] = {
        {0.37, 0, 0.262, 0.262, 0, 0.37, 0.38, -0.085, -0.085, 0.38},
        {0.16, 0, -0.27, 0, 0, 0, -0.386, 0, 0.096, 0},
        {0, 0, 0, -0.27, 0, 0.16, 0, 0.096, 0, -0.386},
        {-0.19065, -0.19065, 0.112, 0.112, -0.19065, -0.19065, -0.1465, -0.1465, -0.1465, -0.1465},
        {-0.19245, 0.19245, 0, 0, 0.19245, -0.19245, 0.03485, -0.03485, -0.03485, 0.03485},
        {-0.1425, 0.1425, 0, 0, 0, 0, 0.1755, -0.1755, 0.185, -0.185},
        {0, 0, 0, 0, 0.1425, -0.1425, -0.185, 0.185, -0.1755, 0.1755},
    };
    for (int k = 0; k < 10; ++k) {
        const double rest = m[0][k] + g * (m[1][k] + m[2][k] + m[3][k] + m[4][k]) + cross * (m[5][k] + m[6][k]);
        EXPECT_NEAR(core->Coeff[k], rest, 1e-9) << k;
    }
    // Compared exactly, because silence must not lean the balance by even one step.
    EXPECT_EQ(core->GainL, core->GainR);
}

TEST(Pl2xCore, LayoutsWriteOnlyTheirSlots) {
    // Centre and left-only material: variant 3 never writes a surround, the
    // mono low-passed surround of mode 0 is one signal with silent backs.
    struct Case {
        const char* name;
        ULONG mode, variant;
        USHORT written;
    };
    // Bit 15 of the mask stands for slot 0, bit 14 for slot 1 and so on: 0xB800 is slots 0, 2, 3
    // and 4, and 0xFB00 is all but slot 5. The variant in a label is not the one passed to WordA;
    // the mode 5 row passes 7.
    const Case cases[] = {
        {"variant 3 (mode 5)", 5, 7, 0xE000}, {"variant 3 (mode 8)", 8, 9, 0xE000},
        {"variant 6 (mode 9)", 9, 9, 0xB800}, {"variant 7 (mode 10)", 10, 9, 0xF800},
        {"variant 9 (mode 0)", 0, 9, 0xFB00},
    };
    const auto input = ReadModel<float>("input-48000.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto core = DirtyCore();
        double b[8][128];
        for (ULONG block = 0; block < kBlocks; ++block) {
            // Refilled for every block, so a stray write in any later block shows too.
            for (auto& slot : b)
                for (double& v : slot)
                    v = 7.0;  // sentinel
            for (int i = 0; i < 128; ++i) {
                b[0][i] = input[block * 128 + i] * 3.0517578125e-5;
                b[2][i] = input[kFrames + block * 128 + i] * 3.0517578125e-5;
            }
            RunBlock(core.get(), b, WordA(48000, c.mode, c.variant), WordB());
            for (int k = 0; k < 8; ++k) {
                const bool written = (c.written >> (15 - k)) & 1;
                for (int i = 0; i < 128; ++i) {
                    // Slots 0 and 2 were loaded with input, so the sentinel says nothing about
                    // them.
                    if (!written && k != 0 && k != 2) {
                        ASSERT_EQ(b[k][i], 7.0) << "slot " << k;
                    }
                    ASSERT_TRUE(std::isfinite(b[k][i]));
                }
            }
            // Slots 6 and 7 held 7.0 before the block, so reading 0.0 proves that the core wrote
            // silence there and did not just skip them.
            if (c.mode == 0) {
                for (int i = 0; i < 128; ++i) {
                    ASSERT_EQ(b[3][i], b[4][i]);
                    ASSERT_EQ(b[6][i], 0.0);
                    ASSERT_EQ(b[7][i], 0.0);
                }
            }
        }
        if (c.written == 0xE000) {
            for (int k = 6; k < 10; ++k)
                EXPECT_EQ(core->Coeff[k], 0.0) << "surround row " << k;
        }
    }
}

TEST(Pl2xCore, ModesThatKeepSettingsStartFromMode0s) {
    auto core = DirtyCore();
    double b[8][128] = {};
    // The word sets the shelf and auto-off bits, yet the values checked next are those
    // Pl2xInitModeSettings left: mode 6 ignores both bits.
    RunBlock(core.get(), b, WordA(48000, 6, 9), WordB(0, 7, 0, 0, 0, 1, 1));
    EXPECT_EQ(core->AutoBalanceOff, 0);
    EXPECT_EQ(core->ShelfMode, 2);
    EXPECT_EQ(core->MatrixSet, 0);
    // After mode 2 with panorama, mode 6 keeps its balance, shelf and set.
    RunBlock(core.get(), b, WordA(48000, 2, 9), WordB(0, 9, 0, 1, 0, 1));
    // This word has the shelf and panorama bits clear. Panorama follows it to 0, while the other
    // three stay as mode 2 left them. AutoBalanceOff is 1 although mode 2's word had that bit
    // clear, so it comes from the mode.
    RunBlock(core.get(), b, WordA(48000, 6, 9), WordB());
    EXPECT_EQ(core->AutoBalanceOff, 1);
    EXPECT_EQ(core->ShelfMode, 1);
    EXPECT_EQ(core->MatrixSet, 2);
    EXPECT_EQ(core->Panorama, 0);
}

TEST(Pl2xCore, PackedFieldsOutOfRangeStayFinite) {
    // Dimension 15 reads as 14; every mode field value runs clean.
    auto wide = DirtyCore(), widest = DirtyCore();
    const auto input = ReadModel<float>("input-48000.bin");
    double a[8][128] = {}, c[8][128] = {};
    for (ULONG block = 0; block < 8; ++block) {
        for (int i = 0; i < 128; ++i) {
            a[0][i] = c[0][i] = input[block * 128 + i] * 3.0517578125e-5;
            a[2][i] = c[2][i] = input[kFrames + block * 128 + i] * 3.0517578125e-5;
        }
        // The two words are 0xF70 and 0xE70. The memcmp wants identical bits in all eight slots,
        // so even a rounding difference would fail.
        RunBlock(wide.get(), a, WordA(48000, 7, 9), WordB(0, 15, 7));
        RunBlock(widest.get(), c, WordA(48000, 7, 9), WordB(0, 14, 7));
        ASSERT_EQ(0, std::memcmp(a, c, sizeof(a)));
    }
    // All 256 pairs of mode and variant, each on a fresh core so that no state carries over.
    // 0xFFFF also sets bits that WordB never fills, such as 7 and 13 to 15.
    for (ULONG mode = 0; mode < 16; ++mode) {
        for (ULONG variant = 0; variant < 16; ++variant) {
            auto core = DirtyCore();
            double b[8][128] = {};
            for (int i = 0; i < 128; ++i)
                b[0][i] = b[2][i] = 0.5;
            RunBlock(core.get(), b, WordA(48000, mode, variant), 0xFFFF);
            for (auto& slot : b)
                for (double v : slot)
                    ASSERT_TRUE(std::isfinite(v)) << mode << "/" << variant;
        }
    }
}

TEST(Pl2xCore, DecayingStatesStopAtZeroInsteadOfGoingSubnormal) {
    // Material, then silence: the filter states and steering values decay
    // through the subnormal range unless cut to 0 (the slow envelopes still
    // steer).
    const auto input = ReadModel<float>("input-48000.bin");
    for (ULONG mode : {0u, 2u}) {
        SCOPED_TRACE(mode);
        auto core = DirtyCore();
        double b[8][128] = {};
        const ULONG wordB = WordB(0, 9, 0, 0, 0, 1);
        for (ULONG block = 0; block < 8; ++block) {
            for (int i = 0; i < 128; ++i) {
                b[0][i] = input[block * 128 + i] * 3.0517578125e-5;
                b[2][i] = input[kFrames + block * 128 + i] * 3.0517578125e-5;
            }
            RunBlock(core.get(), b, WordA(48000, mode, 9), wordB);
        }
        // Applied once here, because SilentGroup does not touch the control words.
        Pl2xApplyControlWords(core.get(), WordA(48000, mode, 9), wordB, 1.0);
        // 40000 groups are 320000 frames, about 6.7 seconds at 48 kHz.
        for (ULONG g = 0; g < 40000; ++g) {
            SilentGroup(core.get());
            Pl2xSteeringUpdate(core.get());
        }
        std::vector<double> states = {core->SteerLR, core->SteerCS, core->LowPass.y1, core->LowPass.y2};
        for (const auto& band : core->Band)
            states.insert(states.end(), {band.y1, band.y2});
        for (const auto& shelf : core->ShelfState)
            states.push_back(shelf.y1);
        // Zero and normal values both pass, so a state that is still decaying slowly is accepted.
        for (double v : states)
            EXPECT_NE(std::fpclassify(v), FP_SUBNORMAL) << v;
        // Shows that the cut was really reached; without it the loop above could pass with every
        // state still in the normal range.
        EXPECT_EQ(core->Band[1].y1, 0.0);
    }
}

TEST(Pl2xCore, AutomaticBalanceLeansThenHoldsThenReturns) {
    // Centre-dominant material leaning left, then silence.
    auto core = DirtyCore();
    double b[8][128] = {};
    const double step = 2.6754985666667e-06;
    ULONG lean = 0;
    double previousL = 0.707106781;
    for (int block = 0; block < 400; ++block) {
        for (int i = 0; i < 128; ++i) {
            // The phase runs on across blocks, so there is no jump at a block edge. Left is 1.2
            // times right, which makes the core lower GainL and raise GainR by the same amount,
            // keeping their sum fixed.
            const double x = 0.3 * std::sin(0.07 * (block * 128 + i)) + 0.2 * std::sin(0.013 * (block * 128 + i));
            b[0][i] = 1.2 * x;
            b[2][i] = x;
        }
        RunBlock(core.get(), b, WordA(48000, 1, 9), WordB());
        // At most one step a group, on both sides.
        const double moved = previousL - core->GainL;
        EXPECT_LE(moved, 16 * step + 1e-15);
        EXPECT_NEAR(core->GainL + core->GainR, 2 * 0.707106781, 1e-12);
        // Counts only blocks in which all 16 groups took a full step, about 4.28e-5 in total.
        if (std::fabs(moved - 16 * step) < 1e-14) {
            ++lean;
        }
        previousL = core->GainL;
    }
    EXPECT_GT(lean, 100u);
    ASSERT_LT(core->GainL, core->GainR);

    // Silence: the envelopes decay, the gains wait the 60 s hold after the
    // last lean, then drift back a step a group until they meet.
    Pl2xApplyControlWords(core.get(), WordA(48000, 1, 9), WordB(), 1.0);
    ULONG lastLean = 0, firstReturn = 0;
    // The limit leaves room beyond the 360000 groups of the hold. Leaning may go on into the
    // silence while the envelopes decay, so lastLean is updated until the first rise.
    for (ULONG group = 1; group < 400000 && firstReturn == 0; ++group) {
        const double before = core->GainL;
        SilentGroup(core.get());
        Pl2xSteeringUpdate(core.get());
        if (core->GainL < before) {
            lastLean = group;
        } else if (core->GainL > before) {
            firstReturn = group;
            EXPECT_NEAR(core->GainL - before, step, 1e-15);
        }
    }
    // A group is 8 frames, so 48 kHz gives 6000 groups a second and 60 s are 360000 groups. The
    // gain first moves in the group after that.
    EXPECT_EQ(firstReturn - lastLean, 360001u);
    const double gap = core->GainR - core->GainL;
    ULONG groups = 0;
    // Ends on exact equality, so the last step must land on the other gain and not pass it; the
    // assertion inside catches a crossing.
    for (; core->GainL != core->GainR && groups < 100000; ++groups) {
        SilentGroup(core.get());
        Pl2xSteeringUpdate(core.get());
        ASSERT_LE(core->GainL, core->GainR);
    }
    EXPECT_EQ(core->GainL, core->GainR);
    // Both gains move, closing the gap by two steps a group. The tolerance of 2 covers a shortened
    // last step and rounding.
    EXPECT_NEAR(groups, gap / (2 * step), 2);
}

}  // namespace
