// Smart volume: the weighting tables, the limiter and loudness targets, and
// the gain ramps.
#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <wdk/sim.h>

#include "ConvSmartVolume.h"

namespace {

struct StageDeleter {
    void operator()(CConvSmartVolume* s) const { CConvSmartVolume::Free(s); }
};
using StagePtr = std::unique_ptr<CConvSmartVolume, StageDeleter>;

StagePtr MakeStage(ULONG rate, ULONG smart, float target) {
    StagePtr stage(CConvSmartVolume::Create(2));
    EXPECT_NE(stage, nullptr);
    EXPECT_TRUE(stage->Prepare(rate));
    stage->SetSmartVolume(smart);
    const float targets[2] = {target, target};
    stage->SetMasterLevel(target);
    stage->SetChannelTargets(targets);
    return stage;
}

// One 128-frame block of a constant or a single peak on both channels.
std::vector<float> RunBlock(CConvSmartVolume* stage, float value, bool peakOnly = false) {
    std::vector<float> left(128, peakOnly ? 0.0f : value), right(128, peakOnly ? 0.0f : value);
    if (peakOnly) {
        left[64] = right[64] = value;
    }
    float* channels[2] = {left.data(), right.data()};
    stage->Process(channels, 128);
    return left;
}

double ResponseDb(const float* taps, double f, double fs) {
    std::complex<double> sum = 0;
    for (int k = 0; k < WEIGHTING_TAPS; ++k)
        sum += double(taps[k]) * std::polar(1.0, -2 * M_PI * f / fs * k);
    return 20 * std::log10(std::abs(sum));
}

TEST(ConvSmartVolume, WeightingTapsAndResponse) {
    auto at48 = MakeStage(48000, 0, 1.0f), at44 = MakeStage(44100, 0, 1.0f);
    EXPECT_EQ(at48->Taps()[0], 1.0f);
    EXPECT_FLOAT_EQ(at48->Taps()[1], 2 * -0.0014536990f);
    EXPECT_FLOAT_EQ(at48->Taps()[50], 2 * 0.6591154933f);
    EXPECT_FLOAT_EQ(at44->Taps()[0], -0.003318292f);
    EXPECT_FLOAT_EQ(at44->Taps()[2], 2 * -0.0016652860f);
    EXPECT_FLOAT_EQ(at44->Taps()[50], 2 * 0.6926921010f);
    for (int k = 0; k < WEIGHTING_TAPS; ++k) {
        EXPECT_EQ(g_WeightingTable48[k], g_WeightingTable48[100 - k]) << k;
        EXPECT_EQ(g_WeightingTable44[k], g_WeightingTable44[100 - k]) << k;
    }
    // Twice each table, as designed (the 48 kHz tap 0 stays a table value here).
    float taps48[WEIGHTING_TAPS], taps44[WEIGHTING_TAPS];
    for (int k = 0; k < WEIGHTING_TAPS; ++k) {
        taps48[k] = 2 * g_WeightingTable48[k];
        taps44[k] = 2 * g_WeightingTable44[k];
    }
    struct {
        double f, db;
    } points[] = {{0, -12.2},  {200, -6.5}, {500, 2.2},    {1000, 5.9},
                  {3000, 7.3}, {8000, 4.8}, {16000, -0.6}, {20000, -3.5}};
    for (const auto& p : points) {
        EXPECT_NEAR(ResponseDb(taps48, p.f, 48000), p.db, 0.8) << p.f;
        EXPECT_NEAR(ResponseDb(taps44, p.f, 44100), p.db, p.f == 0 ? 1.2 : 1.0) << p.f;
    }
    EXPECT_NEAR(ResponseDb(taps44, 0, 44100), -13.3, 0.1);
}

TEST(ConvSmartVolume, UnityLevelsLeaveTheSignalBitExact) {
    auto stage = MakeStage(48000, 0, 1.0f);
    std::vector<float> left(128), right(128);
    for (int n = 0; n < 128; ++n) {
        left[n] = float(n * 251 % 65536 - 32768) + 0.37f;
        right[n] = -left[n];
    }
    const auto l = left, r = right;
    float* channels[2] = {left.data(), right.data()};
    stage->Process(channels, 128);
    EXPECT_EQ(left, l);
    EXPECT_EQ(right, r);
}

TEST(ConvSmartVolume, LimiterTargetsAndRamps) {
    // Restart (new settings): the first block ends exactly on its target.
    auto stage = MakeStage(48000, 0, 2.0f);
    RunBlock(stage.get(), 100.0f);
    EXPECT_FLOAT_EQ(stage->CurrentGain(0), 2.0f);
    // A peak of 20000 at target 2.0: 32767 / 20000, reached by a slow drop.
    RunBlock(stage.get(), 20000.0f, true);
    EXPECT_FLOAT_EQ(stage->BlockTarget(0), 1.63835f);
    EXPECT_NEAR(stage->CurrentGain(0), 2.0 - (2.0 - 1.63835) * 128 / 1024, 1e-5);
    // Once the peak leaves the 200-block history the gain rises by 1/10240 of
    // the distance a sample.
    for (int b = 0; b < 300; ++b)
        RunBlock(stage.get(), 0.0f);
    auto rising = MakeStage(48000, 0, 1.0f);
    RunBlock(rising.get(), 32767.0f, true);
    const float targets[2] = {2.0f, 2.0f};
    rising->SetChannelTargets(targets);
    RunBlock(rising.get(), 0.0f);  // restart: target 32767 / 32767
    EXPECT_FLOAT_EQ(rising->CurrentGain(0), 1.0f);
    for (int b = 0; b < 198; ++b)
        RunBlock(rising.get(), 0.0f);
    EXPECT_FLOAT_EQ(rising->CurrentGain(0), 1.0f);
    RunBlock(rising.get(), 0.0f);
    EXPECT_FLOAT_EQ(rising->BlockTarget(0), 2.0f);
    EXPECT_NEAR(rising->CurrentGain(0), 1.0 + 128.0 / 10240, 1e-5);
}

TEST(ConvSmartVolume, LoudnessTargets) {
    // Silence: the channel's own level.
    auto silent = MakeStage(48000, 1, 0.7f);
    RunBlock(silent.get(), 0.0f);
    EXPECT_FLOAT_EQ(silent->BlockTarget(0), 0.7f);
    EXPECT_NEAR(silent->CurrentGain(0), 0.7f, 1e-6);

    // A quiet signal would want more than +18 dB: held at 8.0.
    auto quiet = MakeStage(48000, 1, 1.0f);
    RunBlock(quiet.get(), 10.0f);
    EXPECT_EQ(quiet->BlockTarget(0), 8.0f);

    // A steady 1000 at 48 kHz: the weighted level is 1000 times the sum of all
    // 101 taps (the first one 1.0), and the target sqrt(32768 / that).
    auto steady = MakeStage(48000, 1, 1.0f);
    for (int b = 0; b < 3; ++b)
        RunBlock(steady.get(), 1000.0f);
    double sum = 0;
    for (int k = 0; k < WEIGHTING_TAPS; ++k)
        sum += steady->Taps()[k];
    EXPECT_NEAR(steady->BlockTarget(0), std::sqrt(32768.0 / (1000.0 * sum)), 1e-3);

    // A slow rise with smart volume on: 1/204800 of the distance a sample.
    const float before = steady->CurrentGain(0);
    const float target = steady->BlockTarget(0);
    RunBlock(steady.get(), 1000.0f);
    if (target > before) {
        EXPECT_NEAR(steady->CurrentGain(0), before + (target - before) * 128 / 204800, 1e-5);
    }
}

TEST(ConvSmartVolume, PrepareActsOnceAndFailsOnAllocation) {
    StagePtr stage(CConvSmartVolume::Create(2));
    ASSERT_NE(stage, nullptr);
    wdk::SetPoolAllocationFilter([](POOL_TYPE, SIZE_T, ULONG tag) { return tag != SMART_VOLUME_BUFFER_POOL_TAG; });
    EXPECT_FALSE(stage->Prepare(48000));
    wdk::SetPoolAllocationFilter(nullptr);
    EXPECT_FALSE(stage->IsPrepared());
    EXPECT_TRUE(stage->Prepare(44100));
    EXPECT_TRUE(stage->Prepare(48000));
    EXPECT_NE(stage->Taps()[0], 1.0f) << "the taps of the first rate stay";
    EXPECT_EQ(CConvSmartVolume::Create(9), nullptr);
}

}  // namespace
