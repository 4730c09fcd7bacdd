// The generated filter tables: shape, normalisation and frequency response.
#include <cmath>
#include <complex>
#include <vector>

#include <gtest/gtest.h>

#include "src/SrcTables.h"

namespace {

// |H(f)| in dB of an FIR at sample rate fs.
double ResponseDb(const std::vector<double>& h, double fs, double f) {
    const double w = 2 * std::acos(-1.0) * f / fs;
    std::complex<double> acc = 0;
    const std::complex<double> step = std::polar(1.0, -w);
    std::complex<double> phasor = 1;
    for (size_t n = 0; n < h.size(); ++n) {
        acc += h[n] * phasor;
        phasor *= step;
        if ((n & 255) == 255)
            phasor /= std::abs(phasor);
    }
    return 20 * std::log10(std::abs(acc) + 1e-300);
}

double Largest(const std::vector<double>& h, double fs, double from, double to, double step) {
    double worst = -1e9;
    for (double f = from; f <= to; f += step)
        worst = std::max(worst, ResponseDb(h, fs, f));
    return worst;
}

double Smallest(const std::vector<double>& h, double fs, double from, double to, double step) {
    double worst = 1e9;
    for (double f = from; f <= to; f += step)
        worst = std::min(worst, ResponseDb(h, fs, f));
    return worst;
}

std::vector<double> Taps(const float* t, size_t n) {
    return std::vector<double>(t, t + n);
}

// The prototype behind a polyphase table: g[p + phases * k] = row p, tap k,
// scaled to unity gain at DC.
template <size_t Phases, size_t TapsPerRow>
std::vector<double> Prototype(const float (&table)[Phases][TapsPerRow]) {
    std::vector<double> g(Phases * TapsPerRow);
    for (size_t p = 0; p < Phases; ++p) {
        for (size_t k = 0; k < TapsPerRow; ++k)
            g[p + Phases * k] = table[p][k] / double(Phases);
    }
    return g;
}

void ExpectSymmetric(const float* h, size_t n) {
    for (size_t k = 0; k < n; ++k)
        EXPECT_EQ(h[k], h[n - 1 - k]) << k;
}

TEST(SrcTables, FactorTwo) {
    const auto h = Taps(g_SrcX2Taps, SRC_X2_TAPS);
    ExpectSymmetric(g_SrcX2Taps, SRC_X2_TAPS);
    double sum = 0;
    for (double v : h)
        sum += v;
    EXPECT_NEAR(1.0, sum, 0.0015);
    EXPECT_NEAR(0.457, g_SrcX2Taps[32], 0.001);
    // At 96 kHz: flat within 0.01 dB to 22 kHz, -3.4 dB at 24, -24 dB at 26,
    // at least 59 dB down from 28 kHz.
    EXPECT_LE(Largest(h, 96000, 0, 22000, 50), 0.01);
    EXPECT_GE(Smallest(h, 96000, 0, 22000, 50), -0.01);
    EXPECT_NEAR(-3.4, ResponseDb(h, 96000, 24000), 0.3);
    EXPECT_NEAR(-24.0, ResponseDb(h, 96000, 26000), 1.5);
    EXPECT_LE(Largest(h, 96000, 28000, 48000, 25), -59.0);
}

TEST(SrcTables, FactorFour) {
    const auto h = Taps(g_SrcX4Taps, SRC_X4_TAPS);
    ExpectSymmetric(g_SrcX4Taps, SRC_X4_TAPS);
    EXPECT_NEAR(0.248, g_SrcX4Taps[65], 0.001);
    EXPECT_LE(Largest(h, 192000, 0, 22000, 50), 0.01);
    EXPECT_GE(Smallest(h, 192000, 0, 22000, 50), -0.01);
    EXPECT_NEAR(-3.4, ResponseDb(h, 192000, 24000), 0.3);
    EXPECT_LE(Largest(h, 192000, 28000, 96000, 25), -60.0);
}

TEST(SrcTables, FactorSix) {
    const auto h = Taps(g_SrcX6Taps, SRC_X6_TAPS - 1);
    ExpectSymmetric(g_SrcX6Taps, SRC_X6_TAPS - 1);
    EXPECT_EQ(0.0f, g_SrcX6Taps[71]);
    EXPECT_FLOAT_EQ(1.0f / 6.0f, g_SrcX6Taps[35]);
    double sum = 0;
    for (double v : h)
        sum += v;
    EXPECT_NEAR(1.0, sum, 0.001);
    // At 48 kHz: flat to 3 kHz, -6 dB at 4, -40 dB at 5, below -67 dB from 6.
    EXPECT_LE(Largest(h, 48000, 0, 3000, 25), 0.025);
    EXPECT_GE(Smallest(h, 48000, 0, 3000, 25), -0.025);
    EXPECT_NEAR(-6.0, ResponseDb(h, 48000, 4000), 0.1);
    EXPECT_LE(ResponseDb(h, 48000, 5000), -40.0);
    EXPECT_LE(Largest(h, 48000, 6000, 24000, 10), -67.0);
}

TEST(SrcTables, OneFortySevenUpRows) {
    for (size_t p = 0; p < SRC_147_UP_PHASES; ++p) {
        double sum = 0;
        for (float v : g_Src147UpTable[p])
            sum += v;
        EXPECT_NEAR(1.0, sum, 5e-6) << p;
    }
    for (size_t k = 0; k < SRC_147_UP_TAPS; ++k)
        EXPECT_EQ(k == 10 ? 1.0f : 0.0f, g_Src147UpTable[0][k]) << k;
    EXPECT_NEAR(0.62911, g_Src147UpTable[80][9], 1e-5);
    EXPECT_NEAR(g_Src147UpTable[80][9], g_Src147UpTable[80][10], 1e-7);
    for (size_t p = 1; p < SRC_147_UP_PHASES; ++p) {
        for (size_t k = 0; k < SRC_147_UP_TAPS; ++k) {
            EXPECT_NEAR(g_Src147UpTable[p][k], g_Src147UpTable[SRC_147_UP_PHASES - p][SRC_147_UP_TAPS - 1 - k], 1e-7);
        }
    }
}

TEST(SrcTables, OneFortySevenUpResponse) {
    // At 160 x 44100 Hz: -6 dB at 22050 Hz, -14 dB at 24 kHz, -58 dB at
    // 28 kHz, below -100 dB from 30 kHz.
    const auto g = Prototype(g_Src147UpTable);
    const double fs = 160 * 44100.0;
    EXPECT_NEAR(-6.0, ResponseDb(g, fs, 22050), 0.1);
    EXPECT_NEAR(-14.0, ResponseDb(g, fs, 24000), 1.0);
    EXPECT_NEAR(-58.0, ResponseDb(g, fs, 28000), 1.5);
    EXPECT_LE(Largest(g, fs, 30000, fs / 2, 997), -100.0);
    EXPECT_GE(Smallest(g, fs, 0, 15000, 250), -0.02);
}

TEST(SrcTables, OneFortySevenDownRows) {
    for (size_t p = 0; p < SRC_147_DOWN_PHASES; ++p) {
        double sum = 0;
        for (float v : g_Src147DownTable[p])
            sum += v;
        EXPECT_NEAR(1.0, sum, 2e-5) << p;
        EXPECT_EQ(0.0f, g_Src147DownTable[p][22]) << p;
        EXPECT_EQ(0.0f, g_Src147DownTable[p][23]) << p;
    }
    float peak = 0;
    for (const auto& row : g_Src147DownTable) {
        for (float v : row)
            peak = std::max(peak, v);
    }
    EXPECT_EQ(peak, g_Src147DownTable[130][10]);
    EXPECT_NEAR(0.94631, peak, 1e-4);
    EXPECT_NEAR(0.92728, g_Src147DownTable[0][11], 2e-4);
    EXPECT_NEAR(0.17104, g_Src147DownTable[0][10], 2e-4);
    EXPECT_NEAR(0.74571, g_Src147DownTable[73][10], 2e-4);
    EXPECT_NEAR(0.49632, g_Src147DownTable[73][11], 2e-4);
}

TEST(SrcTables, OneFortySevenDownResponse) {
    // At 147 x 48000 Hz: -4.2 dB at 22050 Hz, -11 dB at 24 kHz, -46 dB at 28 kHz.
    const auto g = Prototype(g_Src147DownTable);
    const double fs = 147 * 48000.0;
    EXPECT_NEAR(-4.2, ResponseDb(g, fs, 22050), 0.2);
    EXPECT_NEAR(-11.0, ResponseDb(g, fs, 24000), 0.5);
    EXPECT_NEAR(-46.0, ResponseDb(g, fs, 28000), 1.0);
    EXPECT_GE(Smallest(g, fs, 0, 15000, 250), -0.02);
}

}  // namespace
