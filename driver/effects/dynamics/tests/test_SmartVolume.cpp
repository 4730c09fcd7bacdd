// Smart volume's static curves measured from its output, its ramps and its
// reports.
#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "FxParams.h"
#include "SmartVolume.h"

namespace {

constexpr double kRate = 48000.0;

struct Stage {
    CFxParams Params{NULL};
    std::unique_ptr<CFxSmartVolume> Volume;
    size_t At = 0;

    Stage(ULONG level, FLOAT gain, LONG target, ULONG rate = 48000) {
        Params.MasterGain = ULONG(target);
        Volume.reset(new CFxSmartVolume(2, 128, &Params, 1));
        const FLOAT gains[2] = {gain, gain};
        Volume->SetChannelGains(gains);
        EXPECT_EQ(Volume->PrepareStage(rate), 1u);
        Volume->SetLevel(level);
    }
    // Blocks of a sine of amplitude A at f on both channels; returns the
    // output peak of the last second.
    double Run(double a, double f, double seconds) {
        std::vector<float> left(128), right(128);
        FLOAT* pointers[2] = {left.data(), right.data()};
        double peak = 0;
        const size_t blocks = size_t(seconds * kRate / 128);
        for (size_t b = 0; b < blocks; ++b) {
            for (size_t n = 0; n < 128; ++n, ++At)
                left[n] = right[n] = float(a * std::sin(2 * M_PI * f * double(At) / kRate));
            Volume->Process(pointers, 128);
            if (b + 375 >= blocks)
                for (float v : left)
                    peak = std::max(peak, double(std::fabs(v)));
        }
        return peak;
    }
};

double Db(double x) {
    return 20 * std::log10(x);
}

// Magnitude of the stage's weighting filter at f.
double Weighting(const CFxSmartVolume& v, double f, double rate) {
    std::complex<double> h = 0;
    for (int k = 0; k < WEIGHTING_TAPS; ++k)
        h += double(v.Taps()[k]) * std::polar(1.0, -2 * M_PI * f * k / rate);
    return std::abs(h);
}

TEST(SmartVolume, LimiterPeaksAtTheSmallerOfGainTimesInputAndTarget) {
    struct Case {
        double Amplitude;
        FLOAT Gain;
        LONG Target;
    } cases[] = {
        {16384, 1.0f, 32768}, {30000, 2.0f, 32768}, {8000, 1.5f, 10000}, {20000, 0.5f, 32768}, {4000, 4.0f, 12000}};
    for (const auto& c : cases) {
        Stage s(0, c.Gain, c.Target);
        const double peak = s.Run(c.Amplitude, 997, 3);
        EXPECT_NEAR(Db(peak), Db(std::min(c.Gain * c.Amplitude, double(c.Target))), 0.1)
            << c.Amplitude << " x " << c.Gain;
    }
}

TEST(SmartVolume, LoudnessFollowsGainTimesRootOfTargetOverWeightedPeakToTheCaps) {
    struct Case {
        double Amplitude, f;
        FLOAT Gain;
        LONG Target;
    } cases[] = {{2000, 1000, 1.0f, 8000},
                 {500, 3000, 1.0f, 4000},
                 {3000, 200, 0.7f, 6000},
                 {5, 1000, 1.0f, 32768},       // the loudness gain would pass 8: held at 8
                 {20000, 1000, 1.0f, 30000}};  // the peak limit T / Q holds it
    for (const auto& c : cases) {
        Stage s(1, c.Gain, c.Target);
        const double peak = s.Run(c.Amplitude, c.f, 6);
        const double weighted = c.Amplitude * Weighting(*s.Volume, c.f, kRate);
        const double loudness = c.Gain * std::sqrt(double(c.Target) / weighted);
        const double expected = std::min({loudness, double(c.Target) / c.Amplitude, 8.0});
        EXPECT_NEAR(Db(peak / c.Amplitude), Db(expected), 0.1) << c.Amplitude << " at " << c.f;
    }
    // Silence: the target is g squared.
    Stage quiet(1, 0.8f, 32768);
    quiet.Run(0, 1000, 1);
    EXPECT_FLOAT_EQ(quiet.Volume->Target(0), 0.64f);
}

TEST(SmartVolume, RampsAndReports) {
    // Limiter: a rise from 0.5 to 1.0 without update takes 0.5 / 10240 a sample.
    Stage s(0, 0.5f, 32768);
    s.Run(1000, 1000, 0.1);
    EXPECT_FLOAT_EQ(s.Volume->Current(0), 0.5f);
    const FLOAT one[2] = {1.0f, 1.0f};
    s.Volume->SetChannelGains(one);  // sets update: reached within the block
    s.Run(1000, 1000, 128 / kRate);
    EXPECT_FLOAT_EQ(s.Volume->Current(0), 1.0f);
    const FLOAT half[2] = {0.5f, 0.5f};
    s.Volume->SetChannelGains(half);
    s.Run(1000, 1000, 128 / kRate);
    EXPECT_FLOAT_EQ(s.Volume->Current(0), 0.5f) << "a fall completes within the block";
    // Now raise the target level's headroom without update: the gain creeps.
    Stage creep(0, 1.0f, 32768);
    creep.Run(32768, 1000, 0.1);  // a full-scale peak at g = 1 reports 32767
    EXPECT_EQ(SHORT(creep.Params.PeakLevels[0]), 32767);
    EXPECT_FLOAT_EQ(creep.Params.ChannelGainF[0], 1.0f);

    Stage rise(0, 1.0f, 16384);
    rise.Run(32768, 1000, 0.1);  // held at 0.5 by the peaks
    EXPECT_NEAR(rise.Volume->Current(0), 0.5f, 1e-6);
    rise.Params.MasterGain = 32768;
    rise.Run(0, 1000, SMART_RECENT * 128 / kRate);  // the loud blocks leave the recent window
    const FLOAT start = rise.Volume->Current(0);
    rise.Run(0, 1000, 128 / kRate);
    EXPECT_NEAR(rise.Volume->Current(0) - start, 128 * (1.0f - start) / 10240.0f, 2e-5);
}

TEST(SmartVolume, UnpreparedStagePassesTheBlockAndTapsFollowTheRate) {
    CFxParams params(NULL);
    CFxSmartVolume v(2, 128, &params, 1);
    const FLOAT gains[2] = {0.5f, 0.5f};
    v.SetChannelGains(gains);
    v.SetLevel(1);
    std::vector<float> left(128, 1234.0f), right(128, -99.0f);
    FLOAT* pointers[2] = {left.data(), right.data()};
    v.Process(pointers, 128);
    EXPECT_EQ(left, std::vector<float>(128, 1234.0f));
    EXPECT_EQ(right, std::vector<float>(128, -99.0f));

    Stage a(1, 1.0f, 32768, 48000), b(1, 1.0f, 32768, 44100);
    EXPECT_EQ(a.Volume->Taps()[0], 1.0f);
    EXPECT_NEAR(b.Volume->Taps()[0], -0.003318f, 1e-6);
    EXPECT_EQ(a.Volume->Taps()[100], 2 * g_WeightingTable48[100]);
}

TEST(SmartVolume, WeightingPassesThroughItsPointsWithin03dB) {
    // Twice table 48 at 48 kHz (the stage then replaces its first tap by 1.0)
    // and the 44.1 kHz stage's own taps (twice table 44).
    Stage at44(1, 1.0f, 32768, 44100);
    struct Point {
        double f, db;
    };
    const Point points[] = {{200, -6.5}, {500, 2.2},    {1000, 5.9},  {3000, 7.3},
                            {8000, 4.8}, {16000, -0.6}, {20000, -3.5}};
    for (const Point& p : points) {
        std::complex<double> h48 = 0;
        for (int k = 0; k < WEIGHTING_TAPS; ++k)
            h48 += 2.0 * g_WeightingTable48[k] * std::polar(1.0, -2 * M_PI * p.f * k / 48000);
        EXPECT_NEAR(Db(std::abs(h48)), p.db, 0.3) << p.f;
        EXPECT_NEAR(Db(Weighting(*at44.Volume, p.f, 44100)), p.db, 0.3) << p.f;
    }
    EXPECT_NEAR(Db(Weighting(*at44.Volume, 0, 44100)), -13.3, 0.1);
    double sum48 = 0;
    for (int k = 0; k < WEIGHTING_TAPS; ++k)
        sum48 += 2.0 * g_WeightingTable48[k];
    EXPECT_NEAR(Db(sum48), -12.2, 0.1);
}

}  // namespace
