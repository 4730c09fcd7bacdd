// The DC canceller: step response, rounding, saturation and state.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "FxStage.h"

namespace {

class DcCancelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(STATUS_SUCCESS, CreateDcCancel(&stage_, nullptr)); }
    void TearDown() override { stage_->Release(); }
    void SetBits(USHORT bits) {
        FX_WAVE_FORMAT format = {1, 2, 48000, 48000u * bits / 4, USHORT(bits / 4), bits};
        ASSERT_EQ(STATUS_SUCCESS, stage_->SetFormat(&format, sizeof(format)));
    }

    PFXSTAGE stage_ = nullptr;
};

TEST_F(DcCancelTest, WithoutAFormatLeavesSamples) {
    SHORT s[4] = {10000, -10000, 5, 6};
    EXPECT_EQ(STATUS_SUCCESS, stage_->Process(s, 2));
    EXPECT_EQ(10000, s[0]);
    EXPECT_EQ(6, s[3]);
    FX_WAVE_FORMAT format = {};
    EXPECT_EQ(STATUS_UNSUCCESSFUL, stage_->SetFormat(&format, 18));
}

TEST_F(DcCancelTest, StepDecaysByThePolePerSample) {
    SetBits(16);
    const ULONG frames = 4000;
    std::vector<SHORT> s(2 * frames, 10000);
    stage_->Process(s.data(), frames);
    EXPECT_EQ(9995, s[0]);  // G * 10000 rounded
    EXPECT_EQ(9995, s[1]);
    const double pole = 0.99905795;
    for (ULONG n = 0; n < frames; ++n) {
        const double expected = 0.999529 * 10000 * std::pow(pole, double(n));
        ASSERT_NEAR(expected, s[2 * n], 0.5 + 1e-3 * expected) << n;
        ASSERT_EQ(s[2 * n], s[2 * n + 1]);
    }
    // One time constant (1 / (1 - R) = 1062 samples) takes it to about 1/e.
    EXPECT_NEAR(9995 / std::exp(1.0), s[2 * 1062], 3);
}

TEST_F(DcCancelTest, ResetRestartsFromSilenceAndFormatResets) {
    SetBits(16);
    SHORT s[2] = {10000, -10000};
    stage_->Process(s, 1);
    SHORT t[2] = {10000, -10000};
    stage_->Process(t, 1);
    EXPECT_NE(9995, t[0]);
    EXPECT_EQ(STATUS_SUCCESS, stage_->Reset());
    SHORT u[2] = {10000, -10000};
    stage_->Process(u, 1);
    EXPECT_EQ(9995, u[0]);
    EXPECT_EQ(-9995, u[1]);
}

TEST_F(DcCancelTest, SixteenBitSaturatesAndRoundsHalfAwayFromZero) {
    SetBits(16);
    SHORT s[4] = {-32768, 32767, 32767, -32768};
    stage_->Process(s, 2);
    EXPECT_EQ(-32753, s[0]);  // G * -32768 = -32752.6
    EXPECT_EQ(32752, s[1]);
    // A full-scale jump overshoots and saturates.
    EXPECT_EQ(32767, s[2]);
    EXPECT_EQ(-32768, s[3]);
}

TEST_F(DcCancelTest, ThirtyTwoBitPath) {
    SetBits(32);
    LONG s[2] = {10000 << 16, -(10000 << 16)};
    stage_->Process(s, 1);
    EXPECT_NEAR(0.999529 * 655360000.0, double(s[0]), 64);
    EXPECT_NEAR(-0.999529 * 655360000.0, double(s[1]), 64);

    // Full-scale jumps overshoot and saturate, symmetrically.
    stage_->Reset();
    LONG t[4] = {LONG(0x80000000u), 0x7FFFFFFF, 0x7FFFFFFF, LONG(0x80000000u)};
    stage_->Process(t, 2);
    EXPECT_EQ(0x7FFFFFFF, t[2]);
    EXPECT_EQ(LONG(0x80000001u), t[3]);
}

TEST_F(DcCancelTest, PassesAudioBand) {
    SetBits(16);
    const ULONG frames = 48000;
    std::vector<SHORT> s(2 * frames);
    for (ULONG n = 0; n < frames; ++n) {
        s[2 * n] = SHORT(std::lround(16000 * std::sin(2 * 3.14159265358979 * 1000 * n / 48000.0) + 3000));
        s[2 * n + 1] = s[2 * n];
    }
    stage_->Process(s.data(), frames);
    // After the offset has decayed: the tone is intact, its offset gone.
    double mean = 0;
    int peak = 0;
    for (ULONG n = frames / 2; n < frames; ++n) {
        mean += s[2 * n];
        peak = std::max(peak, int(s[2 * n]));
    }
    mean /= frames / 2;
    EXPECT_NEAR(0.0, mean, 5.0);
    EXPECT_NEAR(16000, peak, 16000 * 0.002);
}

}  // namespace
