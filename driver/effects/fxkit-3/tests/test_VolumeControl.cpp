// The volume stage: decibel table, rounding, saturation and the peak meter.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include <wdk/sim.h>

#include "volume/VolumeControl.h"

namespace {

constexpr LONG kDb = 65536;

class VolumeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(STATUS_SUCCESS, CreateVolumeControl(&stage_, 16, nullptr)); }
    void TearDown() override { stage_->Release(); }

    SHORT Peak() {
        SHORT out[2] = {-1, -1};
        EXPECT_EQ(STATUS_SUCCESS, stage_->GetValue(out, sizeof(out)));
        EXPECT_EQ(out[0], out[1]);
        return out[0];
    }

    PFXSTAGE stage_ = nullptr;
};

TEST(VolumeDbToGain, StatedValues) {
    EXPECT_FLOAT_EQ(0.99998480f, CVolumeControl::DbToGain(0));
    EXPECT_FLOAT_EQ(0.89125066f, CVolumeControl::DbToGain(-1 * kDb));
    EXPECT_FLOAT_EQ(0.50117496f, CVolumeControl::DbToGain(-6 * kDb));
    EXPECT_FLOAT_EQ(0.09999085f, CVolumeControl::DbToGain(-20 * kDb));
    EXPECT_EQ(CVolumeControl::DbToGain(0), CVolumeControl::DbToGain(3 * kDb));
    EXPECT_EQ(0.0f, CVolumeControl::DbToGain(-100 * kDb));
    EXPECT_EQ(0.0f, CVolumeControl::DbToGain(-120 * kDb));
    EXPECT_EQ(0.0f, CVolumeControl::DbToGain(LONG(0x80000000u)));
    EXPECT_EQ(0.0f, CVolumeControl::DbToGain(LONG(-96.4 * kDb)));
    EXPECT_GT(CVolumeControl::DbToGain(LONG(-96.2 * kDb)), 0.0f);
}

TEST(VolumeDbToGain, FollowsTenToTheMinusDbOverTwenty) {
    // Whole and fractional levels within the table's 16-bit resolution.
    for (int step = 0; step < 99 * 16; ++step) {
        const double db = step / 16.0;
        const double expected = std::pow(10.0, -db / 20.0);
        EXPECT_NEAR(expected, CVolumeControl::DbToGain(-LONG(db * kDb)), 2.0 / 65536 + expected * 2e-3) << db;
    }
}

TEST_F(VolumeTest, ZeroDbKeepsSixteenBitSamples) {
    const LONG zero = 0;
    stage_->SetValue(&zero, &zero, 0);
    SHORT s[6] = {32767, 1000, -1000, -32768, 1, 0};
    stage_->Process(s, 3);
    EXPECT_EQ(32767, s[0]);
    EXPECT_EQ(1000, s[1]);
    EXPECT_EQ(-1000, s[2]);
    EXPECT_EQ(-32768, s[3]);
    EXPECT_EQ(1, s[4]);
    // -32768 saturates on the meter's scale.
    EXPECT_EQ(32767, Peak());
}

TEST_F(VolumeTest, LeftOnlyLevelAndHalfAwayFromZero) {
    const LONG minus6 = -6 * kDb;
    stage_->SetValue(&minus6, nullptr, 0);
    // 3 * 0.50117 = 1.50 -> 2 and -3 -> -2; right keeps gain 1.0.
    SHORT s[8] = {3, 3, -3, -3, 10000, 10000, -20300, 20000};
    stage_->Process(s, 4);
    EXPECT_EQ(2, s[0]);
    EXPECT_EQ(3, s[1]);
    EXPECT_EQ(-2, s[2]);
    EXPECT_EQ(-3, s[3]);
    EXPECT_EQ(5012, s[4]);
    EXPECT_EQ(10000, s[5]);
    EXPECT_EQ(-10174, s[6]);
    EXPECT_EQ(20000, s[7]);
    EXPECT_EQ(20000, Peak());
}

TEST_F(VolumeTest, ThirtyTwoBitTruncatesAndSaturates) {
    stage_->SetValue(nullptr, nullptr, 32);
    LONG s[6] = {0x7FFFFFFF, LONG(0x80000000u), 1000001, -1000001, 65536 * 1000, 0};
    stage_->Process(s, 3);
    EXPECT_EQ(0x7FFFFFFF, s[0]);
    EXPECT_EQ(LONG(0x80000001u), s[1]);
    EXPECT_EQ(1000001, s[2]);
    EXPECT_EQ(-1000001, s[3]);
    EXPECT_EQ(32767, Peak());

    const LONG minus20 = -20 * kDb;
    stage_->SetValue(&minus20, &minus20, 0);
    LONG t[2] = {1000003, -1000003};
    stage_->Process(t, 1);
    const float gain = CVolumeControl::DbToGain(minus20);
    EXPECT_EQ(LONG(float(1000003) * gain), t[0]);
    EXPECT_EQ(-LONG(float(1000003) * gain), t[1]);
}

// Blocks of every length from one frame up, at unity gain (where full scale
// saturates) and at -3 dB: each sample is the gain's product truncated, full
// scale and beyond saturated, and the meter reads the largest magnitude's top
// 16 bits, wherever in the block.
TEST_F(VolumeTest, ThirtyTwoBitBlocksFollowTheSampleRuleEverywhere) {
    stage_->SetValue(nullptr, nullptr, 32);
    const LONG extremes[] = {0x7FFFFFFF, LONG(0x80000000u), LONG(0x80000001u), -1, 1, 0, 123456789, -987654321};
    const LONG minus3 = -3 * kDb;
    for (const float gain : {1.0f, CVolumeControl::DbToGain(minus3)}) {
        if (gain != 1.0f) {
            stage_->SetValue(&minus3, &minus3, 0);
        }
        for (ULONG frames = 1; frames <= 9; ++frames) {
            for (ULONG loudest = 0; loudest < 2 * frames; ++loudest) {
                std::vector<LONG> s(2 * frames);
                for (ULONG i = 0; i < s.size(); ++i) {
                    s[i] = i == loudest ? extremes[(frames + i) % 8] : LONG(i * 1000003) - 5000000;
                }
                const std::vector<LONG> in = s;
                stage_->Process(s.data(), frames);
                ULONG largest = 0;
                for (ULONG i = 0; i < s.size(); ++i) {
                    const float v = float(in[i]) * gain;
                    const LONG want = v >= 2147483648.0f    ? 0x7FFFFFFF
                                      : v <= -2147483648.0f ? LONG(0x80000001u)
                                                            : LONG(v);
                    ASSERT_EQ(want, s[i]) << "gain " << gain << ", " << frames << " frames, sample " << i;
                    largest = std::max(largest, want < 0 ? 0u - ULONG(want) : ULONG(want));
                }
                ASSERT_EQ(SHORT(largest >> 16), Peak()) << frames << " frames, loudest at " << loudest;
                for (int block = 0; block < 50; ++block) {
                    stage_->Process(nullptr, 0);  // the next block's meter starts afresh
                }
            }
        }
    }
}

TEST_F(VolumeTest, MuteAndOtherDepths) {
    const LONG mute = -100 * kDb;
    stage_->SetValue(&mute, &mute, 0);
    SHORT s[2] = {32767, -32768};
    stage_->Process(s, 1);
    EXPECT_EQ(0, s[0]);
    EXPECT_EQ(0, s[1]);

    // An id other than 16 or 32 changes nothing but is logged.
    wdk::ClearLog();
    stage_->SetValue(nullptr, nullptr, 24);
    ASSERT_EQ(1u, wdk::LogLines().size());
    EXPECT_EQ("[CVolumeControl::Set] Id = 24 ", wdk::LogLines()[0]);
    FX_WAVE_FORMAT format = {1, 2, 48000, 48000 * 6, 6, 24};
    EXPECT_EQ(STATUS_UNSUCCESSFUL, stage_->SetFormat(&format, 15));
    EXPECT_EQ(STATUS_SUCCESS, stage_->SetFormat(&format, sizeof(format)));
    EXPECT_EQ("[CVolumeControl::Set] BitDepth = 24 ", wdk::LogLines().back());
    UCHAR bytes[6] = {1, 2, 3, 4, 5, 6};
    stage_->Process(bytes, 1);
    EXPECT_EQ(1, bytes[0]);
    EXPECT_EQ(6, bytes[5]);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, stage_->GetValue(bytes, 3));
}

TEST_F(VolumeTest, PeakHistoryHoldsFiftyBlocks) {
    SHORT loud[2] = {12000, -15000};
    stage_->Process(loud, 1);
    SHORT silence[2] = {0, 0};
    for (int i = 0; i < 49; ++i)
        stage_->Process(silence, 1);
    EXPECT_EQ(15000, Peak());
    stage_->Process(silence, 1);
    EXPECT_EQ(0, Peak());

    stage_->Process(loud, 1);
    EXPECT_EQ(STATUS_SUCCESS, stage_->Reset());
    EXPECT_EQ(0, Peak());
    stage_->Process(nullptr, 0);  // an empty block enters a zero peak
    EXPECT_EQ(0, Peak());
}

}  // namespace
