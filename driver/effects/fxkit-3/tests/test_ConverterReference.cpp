// The rate converter against the ideal converter: a sine at the input rate
// should come out as the same sine at the output rate. For every supported
// rate pair a least-squares fit of that ideal sine to the output gives the
// level and the frequency; the strongest component of what the fit leaves
// over (an image or alias) must stay below the stop band the chain's filters
// are designed for, and a tone above the output's band must be suppressed as
// far.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "ConverterHarness.h"
#include "ipp/kit.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kAmplitude = 16384.0;  // -6 dBFS on the 16-bit scale
constexpr int kWindowOrder = 13;        // 8192 output frames are analysed
constexpr size_t kWindow = size_t(1) << kWindowOrder;

struct Fit {
    double levelDb;  // fitted amplitude against the input's
    double spurDb;   // strongest component left over, against the tone
    double driftHz;  // frequency error from the phase drift across the window
};

// Amplitude of the strongest sinusoid in x (Blackman-Harris window, whose side
// lobes lie below -92 dB, so a component is not hidden under another's).
double StrongestComponent(const std::vector<double>& x) {
    FftSpecC64f* spec = nullptr;
    EXPECT_EQ(KIT_STS_NO_ERR, FftCreateComplex64f(&spec, kWindowOrder, KIT_FFT_NODIV_BY_ANY, KIT_ALG_HINT_ACCURATE));
    std::vector<Complex64f> in(kWindow), out(kWindow);
    double gain = 0;
    for (size_t n = 0; n < kWindow; ++n) {
        const double t = 2 * kPi * n / kWindow;
        const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
        in[n] = {x[n] * w, 0.0};
        gain += w;
    }
    FftFwdComplex64f(in.data(), out.data(), spec, nullptr);
    FftFreeComplex64f(spec);
    double strongest = 0;
    for (size_t k = 0; k <= kWindow / 2; ++k)
        strongest = std::max(strongest, std::hypot(out[k].re, out[k].im));
    return 2 * strongest / gain;
}

// Fits a sin + b cos at `hz` to y[first .. first + count).
void FitPhasor(const std::vector<double>& y, size_t first, size_t count, double hz, double rate, double* a, double* b) {
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (size_t n = first; n < first + count; ++n) {
        const double s = std::sin(2 * kPi * hz * n / rate);
        const double c = std::cos(2 * kPi * hz * n / rate);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += y[n] * s;
        yc += y[n] * c;
    }
    const double det = ss * cc - sc * sc;
    *a = (ys * cc - yc * sc) / det;
    *b = (yc * ss - ys * sc) / det;
}

Fit Measure(const std::vector<double>& y, size_t first, size_t count, double hz, double rate) {
    double a, b;
    FitPhasor(y, first, count, hz, rate, &a, &b);
    std::vector<double> residual(count);
    for (size_t n = first; n < first + count; ++n) {
        residual[n - first] = y[n] - a * std::sin(2 * kPi * hz * n / rate) - b * std::cos(2 * kPi * hz * n / rate);
    }
    const double amplitude = std::sqrt(a * a + b * b);
    double a1, b1, a2, b2;
    FitPhasor(y, first, count / 2, hz, rate, &a1, &b1);
    FitPhasor(y, first + count / 2, count / 2, hz, rate, &a2, &b2);
    double turn = std::atan2(b2, a2) - std::atan2(b1, a1);
    turn = std::remainder(turn, 2 * kPi);
    return {20 * std::log10(amplitude / kAmplitude), 20 * std::log10(StrongestComponent(residual) / amplitude),
            turn / (2 * kPi) / ((count / 2) / rate)};
}

// Feeds 0.25 s of a 32-bit stereo tone (sine left, cosine right) in 2 ms
// blocks and returns both output channels on the 16-bit scale.
void ConvertTone(ULONG inRate, ULONG outRate, double hz, std::vector<double>* left, std::vector<double>* right) {
    ConverterHarness h(inRate, 32, outRate, 32, 8192);
    ASSERT_EQ(STATUS_SUCCESS, h.Configure());
    const ULONG block = inRate / 500;
    const ULONG frames = inRate / 4;
    for (ULONG at = 0; at < frames; at += block) {
        std::vector<LONG> in(2 * block);
        for (ULONG n = 0; n < block; ++n) {
            const double phase = 2 * kPi * hz * (at + n) / inRate;
            in[2 * n] = LONG(std::lround(kAmplitude * 65536 * std::sin(phase)));
            in[2 * n + 1] = LONG(std::lround(kAmplitude * 65536 * std::cos(phase)));
        }
        const auto out = h.Convert(in);
        for (size_t i = 0; i < out.size(); i += 2) {
            left->push_back(out[i] / 65536.0);
            right->push_back(out[i + 1] / 65536.0);
        }
    }
}

struct Pair {
    ULONG inRate;
    ULONG outRate;
    std::vector<double> tones;  // in the chain's pass band
    double levelToleranceDb;    // pass-band flatness of the chain
    double stopBandDb;          // each image or alias of the pass-band tones
};

void PrintTo(const Pair& p, std::ostream* os) {
    *os << p.inRate << " Hz -> " << p.outRate << " Hz";
}

template <typename Case>
std::string PairName(const ::testing::TestParamInfo<Case>& info) {
    return std::to_string(info.param.inRate) + "to" + std::to_string(info.param.outRate);
}

class ConverterReference : public ::testing::TestWithParam<Pair> {};

TEST_P(ConverterReference, KeepsToneFrequencyAndLevel) {
    const Pair& p = GetParam();
    for (double hz : p.tones) {
        std::vector<double> left, right;
        ConvertTone(p.inRate, p.outRate, hz, &left, &right);
        const size_t first = p.outRate / 50;  // past the filters' start-up
        const size_t count = kWindow;
        ASSERT_GE(left.size(), first + count);
        for (const auto* channel : {&left, &right}) {
            const Fit fit = Measure(*channel, first, count, hz, p.outRate);
            EXPECT_NEAR(0.0, fit.levelDb, p.levelToleranceDb) << hz << " Hz";
            EXPECT_NEAR(0.0, fit.driftHz, 0.01) << hz << " Hz";
            EXPECT_LE(fit.spurDb, p.stopBandDb) << hz << " Hz";
        }
    }
}

struct AliasCase {
    ULONG inRate;
    ULONG outRate;
    double tone;     // above the output band
    double limitDb;  // level it may come out at
};

void PrintTo(const AliasCase& c, std::ostream* os) {
    *os << c.inRate << " Hz -> " << c.outRate << " Hz, " << c.tone << " Hz";
}

class ConverterAliasing : public ::testing::TestWithParam<AliasCase> {};

TEST_P(ConverterAliasing, SuppressesToneAboveTheOutputBand) {
    const AliasCase& p = GetParam();
    std::vector<double> left, right;
    ConvertTone(p.inRate, p.outRate, p.tone, &left, &right);
    const size_t first = p.outRate / 50;
    const std::vector<double> window(left.begin() + first, left.begin() + first + kWindow);
    EXPECT_LE(20 * std::log10(StrongestComponent(window) / kAmplitude), p.limitDb);
}

// Stop bands as the sub-stages state them: factor 2 at least 59 dB, factor 4
// about 60 dB, factor 6 67 dB from 6 kHz (so its tones stay below 2 kHz,
// whose images lie above 6 kHz), 160/147 up 100 dB, 147/160 down 46 dB at
// 28 kHz (and only 4.2 dB at 22.05 kHz, which is all a 23 kHz tone gets).
INSTANTIATE_TEST_SUITE_P(
    Pairs, ConverterReference,
    ::testing::Values(
        Pair{192000, 96000, {1000, 10000, 20000}, 0.01, -59}, Pair{192000, 48000, {1000, 10000, 20000}, 0.01, -60},
        Pair{192000, 44100, {1000, 10000}, 0.01, -46}, Pair{96000, 192000, {1000, 10000, 20000}, 0.01, -59},
        Pair{96000, 48000, {1000, 10000, 20000}, 0.01, -59}, Pair{96000, 44100, {1000, 10000}, 0.01, -46},
        Pair{48000, 96000, {1000, 10000, 20000}, 0.01, -59}, Pair{48000, 192000, {1000, 10000, 20000}, 0.01, -60},
        Pair{48000, 44100, {1000, 10000}, 0.01, -46}, Pair{44100, 48000, {1000, 10000}, 0.01, -100},
        Pair{44100, 96000, {1000, 10000}, 0.01, -59}, Pair{44100, 192000, {1000, 10000}, 0.01, -60},
        Pair{8000, 48000, {500, 1000, 1900}, 0.025, -67}, Pair{8000, 44100, {500, 1000, 1900}, 0.025, -46}),
    PairName<Pair>);

INSTANTIATE_TEST_SUITE_P(DownPairs, ConverterAliasing,
                         ::testing::Values(AliasCase{192000, 96000, 60000, -59}, AliasCase{192000, 48000, 40000, -60},
                                           AliasCase{192000, 44100, 40000, -60}, AliasCase{96000, 48000, 30000, -59},
                                           AliasCase{96000, 44100, 30000, -59}, AliasCase{48000, 44100, 23000, -4.2}),
                         PairName<AliasCase>);

}  // namespace
