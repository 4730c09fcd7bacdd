// The all-pass crossover's band responses, complementarity and silence.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "AllpassCrossover.h"

namespace {

constexpr double kRate = 48000.0;

// Steady-state gain in dB of both bands for a sine at f: two seconds of
// signal, measured by correlation over the last second (whole periods).
std::pair<double, double> BandGains(double f) {
    ALLPASS_CROSSOVER_STATE state;
    AllpassCrossoverInit(&state, 80.0f, float(kRate));
    const size_t frames = size_t(2 * kRate);
    std::vector<float> in(frames), high(frames), low(frames);
    for (size_t n = 0; n < frames; ++n)
        in[n] = float(std::sin(2 * M_PI * f * double(n) / kRate));
    AllpassCrossoverProcess(&state, in.data(), high.data(), low.data(), ULONG(frames));
    auto gain = [&](const std::vector<float>& y) {
        double s = 0, c = 0;
        for (size_t n = frames / 2; n < frames; ++n) {
            s += y[n] * std::sin(2 * M_PI * f * double(n) / kRate);
            c += y[n] * std::cos(2 * M_PI * f * double(n) / kRate);
        }
        return 20 * std::log10(2 * std::hypot(s, c) / double(frames / 2));
    };
    return {gain(high), gain(low)};
}

TEST(AllpassCrossover, BandResponsesAt80HzAnd48kHz) {
    struct Case {
        double f, high, low, tolerance;
    };
    const Case cases[] = {
        {80, -3.01, -3.01, 0.05},
        {40, -34.0, -0.002, 0.5},
        {160, -0.002, -34.0, 0.5},
    };
    for (const auto& c : cases) {
        const auto [high, low] = BandGains(c.f);
        EXPECT_NEAR(high, c.high, c.tolerance) << c.f << " Hz high";
        EXPECT_NEAR(low, c.low, c.tolerance) << c.f << " Hz low";
    }
    EXPECT_LT(BandGains(20).first, -70.0);
    EXPECT_LT(BandGains(320).second, -70.0);
}

TEST(AllpassCrossover, BandsAddUpToAnAllPassAndRunInPlace) {
    ALLPASS_CROSSOVER_STATE a, b;
    AllpassCrossoverInit(&a, 80.0f, 48000.0f);
    AllpassCrossoverInit(&b, 80.0f, 48000.0f);
    std::vector<float> in(4096), high(4096), low(4096);
    unsigned seed = 7;
    for (auto& v : in) {
        seed = seed * 1103515245u + 12345u;
        v = float(int(seed >> 16) % 20001 - 10000);
    }
    AllpassCrossoverProcess(&a, in.data(), high.data(), low.data(), 4096);
    double energyIn = 0, energySum = 0;
    for (size_t n = 0; n < 4096; ++n) {
        energyIn += double(in[n]) * in[n];
        energySum += double(high[n] + low[n]) * (high[n] + low[n]);
    }
    // An all-pass keeps the energy (what stays in its memory is small).
    EXPECT_NEAR(energySum / energyIn, 1.0, 0.02);

    std::vector<float> inPlace = in, dropped(4096);
    AllpassCrossoverProcess(&b, inPlace.data(), inPlace.data(), dropped.data(), 4096);
    EXPECT_EQ(inPlace, high);
    EXPECT_EQ(dropped, low);
}

TEST(AllpassCrossover, SilenceSettlesOnTheOffsetAndCountZeroChangesNothing) {
    ALLPASS_CROSSOVER_STATE state;
    AllpassCrossoverInit(&state, 80.0f, 48000.0f);
    std::vector<float> in(96000, 0.0f), high(96000), low(96000);
    AllpassCrossoverProcess(&state, in.data(), high.data(), low.data(), 96000);
    EXPECT_NEAR(low.back(), 1e-5, 1e-9);
    EXPECT_NEAR(high.back(), 0.0, 1e-9);

    const ALLPASS_CROSSOVER_STATE before = state;
    float sample = 1.0f, h = 5.0f, l = 5.0f;
    AllpassCrossoverProcess(&state, &sample, &h, &l, 0);
    EXPECT_EQ(0, std::memcmp(&before, &state, sizeof(state)));
    EXPECT_EQ(h, 5.0f);
}

}  // namespace
