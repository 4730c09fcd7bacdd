// The Neo decoder: its transform against a reference DCT-IV, its filter
// bank's reconstruction, where it steers passive matrix signals, the
// dimension mix, and what silence and out-of-range settings do.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <wdk/sim.h>

#include "NeoDecoder.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr ULONG kBlock = 128;
constexpr ULONG kBankDelay = 480;
// The format's window between the decoder's input and output scales passes
// a signal 3 dB down.
const double kBankGain = std::sqrt(0.5);

using Channels = std::vector<std::vector<float>>;

double Db(double ratio) {
    return 20.0 * std::log10(ratio + 1e-30);
}

double Rms(const std::vector<float>& v, size_t from, size_t count) {
    double sum = 0;
    for (size_t i = from; i < from + count; ++i) {
        sum += double(v[i]) * v[i];
    }
    return std::sqrt(sum / double(count));
}

struct Decoder {
    std::unique_ptr<CNeoDecoder> neo;
    Decoder(ULONG outputs, ULONG rate, ULONG mode, ULONG dimension = 7, float centreGain = 1.0f) {
        neo.reset(new CNeoDecoder(outputs, rate));
        neo->SetCentreGain(centreGain);
        neo->SetMode(mode);
        neo->SetDimension(dimension);
    }
    // Runs left/right through in 128-frame blocks; channel 5 starts each
    // block at Lfe.
    Channels Decode(const std::vector<float>& left, const std::vector<float>& right, float lfe = 0.0f) {
        const size_t n = left.size();
        Channels out(8, std::vector<float>(n));
        std::vector<float> block[8];
        for (size_t at = 0; at + kBlock <= n; at += kBlock) {
            FLOAT* ch[8];
            for (int c = 0; c < 8; ++c) {
                block[c].assign(kBlock, c == 5 ? lfe : 0.0f);
                ch[c] = block[c].data();
            }
            std::copy(left.begin() + at, left.begin() + at + kBlock, block[0].begin());
            std::copy(right.begin() + at, right.begin() + at + kBlock, block[1].begin());
            neo->Process(ch, kBlock);
            for (int c = 0; c < 8; ++c) {
                std::copy(block[c].begin(), block[c].end(), out[c].begin() + at);
            }
        }
        return out;
    }
};

// Passively encoded signals over a set of tones: centre, left only, a
// quadrature (Hilbert) pair and anti-phase.
enum Signal { Centre, LeftOnly, Quadrature, AntiPhase };

void Encode(Signal signal, ULONG rate, ULONG frames, std::vector<float>* lt, std::vector<float>* rt) {
    lt->assign(frames, 0.0f);
    rt->assign(frames, 0.0f);
    for (ULONG i = 0; i < frames; ++i) {
        double x = 0, h = 0;
        for (double hz : {220.0, 550.0, 1300.0, 3100.0}) {
            x += 6000 * std::sin(2 * kPi * hz * i / rate);
            h -= 6000 * std::cos(2 * kPi * hz * i / rate);
        }
        const double pairs[4][2] = {{0.707 * x, 0.707 * x}, {x, 0}, {0.707 * x, 0.707 * h}, {0.707 * x, -0.707 * x}};
        (*lt)[i] = float(pairs[signal][0]);
        (*rt)[i] = float(pairs[signal][1]);
    }
}

TEST(NeoDecoder, TransformIsTheUnnormalisedDctIV) {
    // scipy.fft.dct(x, type=4) of x[n] = sin(0.37 n) + n / 128, which is
    // twice the unnormalised sum.
    const double scipy[32] = {
        9.5563200041551,     0.268041934662408,  16.3148080515349,   8.26591054449316,   -23.419771226503,
        -0.0924965324733518, -5.68700333624204,  0.446991046464792,  -3.09674896352729,  0.551058452512343,
        -2.09815660047158,   0.56998326126205,   -1.58126773324378,  0.564981501187331,  -1.27052857854908,
        0.553590892116939,   -1.06602494690007,  0.541948036324858,  -0.923161964307596, 0.532428291013377,
        -0.819183380470332,  0.526015220741935,  -0.741333684376898, 0.523164887543829,  -0.681951203325808,
        0.524160822526606,   -0.636187208990659, 0.529278453128962,  -0.600849365647247, 0.538876421219592,
        -0.573773764835633,  0.553464460859362,
    };
    double x[32], out[32];
    for (int n = 0; n < 32; ++n) {
        x[n] = std::sin(0.37 * n) + 0.25 * n / 32;
    }
    CNeoTransform transform;
    transform.Transform32(x, out);
    for (int k = 0; k < 32; ++k) {
        EXPECT_NEAR(out[k], scipy[k] / 2, 1e-12) << k;
    }
    // And every basis vector against the direct sum.
    for (int n = 0; n < 32; ++n) {
        double unit[32] = {};
        unit[n] = 1.0;
        transform.Transform32(unit, out);
        for (int k = 0; k < 32; ++k) {
            EXPECT_NEAR(out[k], std::cos(kPi * (2 * n + 1) * (2 * k + 1) / 128), 1e-13) << n << "," << k;
        }
    }
}

TEST(NeoDecoder, TheWindowIsTheFormatsInterpolationFilter) {
    // Antisymmetric, its first 64 taps negative and its last 64 positive,
    // and these taps as published, to the decoder's single precision.
    for (ULONG n = 0; n < NEO_PROTOTYPE_TAPS; ++n) {
        EXPECT_EQ(g_NeoPrototype[NEO_PROTOTYPE_TAPS - 1 - n], -g_NeoPrototype[n]) << n;
        if (n < 64) {
            EXPECT_LT(g_NeoPrototype[n], 0.0) << n;
        }
    }
    const struct {
        ULONG n;
        double tap;
    } published[] = {{0, -1.390191784e-07},  {1, -1.693738625e-07}, {2, -2.030677564e-07},
                     {63, -5.024627535e-05}, {64, 5.139957648e-05}, {128, 0.0004814492422},
                     {192, 0.001495792647},  {255, -0.01788828894}, {256, 0.01788828894}};
    for (const auto& p : published) {
        EXPECT_NEAR(g_NeoPrototype[p.n], p.tap, 1e-7 * std::fabs(p.tap)) << p.n;
    }
}

TEST(NeoDecoder, AnalysisThenSynthesisReconstructsTheInput) {
    // Mode 2 passes the subbands of left and right straight to synthesis;
    // with centre gain 0 nothing is taken off them and the centre is silent.
    // What comes out is the input at the bank's gain, its aliasing cancelled.
    std::vector<float> left(48000), right(48000);
    ULONG seed = 7;
    for (size_t i = 0; i < left.size(); ++i) {
        seed = seed * 1103515245 + 12345;
        left[i] = float(int((seed >> 16) & 0x7FFF) - 16384);
        right[i] = float(10000 * std::sin(2 * kPi * 997.0 * i / 48000));
    }
    for (ULONG outputs : {5u, 7u}) {
        SCOPED_TRACE(outputs);
        const auto out = Decoder(outputs, 48000, 2, 7, 0.0f).Decode(left, right);
        double error = 0, power = 0;
        for (size_t i = kBankDelay + 2048; i < left.size(); ++i) {
            for (int c = 0; c < 2; ++c) {
                const double in = kBankGain * (c == 0 ? left : right)[i - kBankDelay];
                error += (out[c][i] - in) * (out[c][i] - in);
                power += in * in;
            }
        }
        EXPECT_LT(10 * std::log10(error / power), -60.0);
        EXPECT_EQ(Rms(out[4], 0, left.size()), 0.0);
    }
}

TEST(NeoDecoder, SteersPassiveMatrixSignalsWhereItsGridPutsThem) {
    // Modes 1 and 3, five and seven outputs, 48 and 44.1 kHz. Each signal
    // settles on one grid node; each output carries the node's gain for the
    // signal at the bank's gain (within 1 dB) or, where the node gives it
    // nothing, lies at least 20 dB below the loudest output. The node gains
    // are those of the grid tables: centre N1, left only N3, quadrature N4,
    // anti-phase N7.
    struct Case {
        Signal signal;
        ULONG outputs, mode;
        // Amplitude of L, R, Ls, Rs, C, -, Lb, Rb per unit of the tone set.
        double gain[8];
    };
    const double s = 0.707;
    const Case cases[] = {
        {Centre, 5, 1, {0, 0, 0, 0, 1.414 * s, 0, 0, 0}},
        {Centre, 7, 1, {0, 0, 0, 0, 1.414 * s, 0, 0, 0}},
        {Centre, 5, 3, {0.606 * s, 0.606 * s, 0, 0, 0.708 * s, 0, 0, 0}},
        {Centre, 7, 3, {0.606 * s, 0.606 * s, 0, 0, 0.708 * s, 0, 0, 0}},
        {LeftOnly, 5, 1, {1, 0, 0, 0, 0, 0, 0, 0}},
        {LeftOnly, 7, 3, {1, 0, 0, 0, 0, 0, 0, 0}},
        {AntiPhase, 5, 1, {0, 0, 1.0 * s, 1.0 * s, 0, 0, 0, 0}},
        {AntiPhase, 5, 3, {0, 0, 1.0 * s, 1.0 * s, 0, 0, 0, 0}},
        {AntiPhase, 7, 1, {0, 0, 0, 0, 0, 0, 1.0 * s, 1.0 * s}},
        {AntiPhase, 7, 3, {0, 0, 0, 0, 0, 0, 1.0 * s, 1.0 * s}},
        {Quadrature, 5, 1, {0.5, 0.5, 0.5, 0.5, 0.5, 0, 0, 0}},
    };
    for (ULONG rate : {48000u, 44100u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, signal " << int(c.signal) << ", " << c.outputs
                                            << " outputs, mode " << c.mode);
            const ULONG n = rate / kBlock * kBlock * 2;
            std::vector<float> lt, rt;
            Encode(c.signal, rate, n, &lt, &rt);
            const auto out = Decoder(c.outputs, rate, c.mode).Decode(lt, rt);
            // The tone set's own level, and the last half second.
            std::vector<float> unit;
            Encode(LeftOnly, rate, n, &unit, &rt);
            const double reference = Rms(unit, n / 2, n / 2);
            double loudest = 0;
            for (int ch = 0; ch < 8; ++ch) {
                loudest = std::max(loudest, Rms(out[ch], n / 2, n / 2));
            }
            // Separation of the outputs the node leaves silent, and the time
            // after which every 10 ms window keeps them 20 dB down.
            const ULONG window = rate / 100;
            double separation = -300.0;
            ULONG settled = 0;
            for (ULONG from = 0; from + window <= n; from += window) {
                double top = 0, rest = 0;
                for (int ch = 0; ch < 8; ++ch) {
                    const double level = Rms(out[ch], from, window);
                    top = std::max(top, level);
                    if (ch != 5 && c.gain[ch] == 0) {
                        rest = std::max(rest, level);
                    }
                }
                if (Db(rest / top) >= -20.0) {
                    settled = from + window;
                }
                if (from >= n / 2) {
                    separation = std::max(separation, Db(rest / top));
                }
            }
            printf("[ neo ] %6u Hz mode %u, %u outputs, signal %d: others %.1f dB, settled %.0f ms\n", rate, c.mode,
                   c.outputs, int(c.signal), separation, 1000.0 * settled / rate);
            for (int ch = 0; ch < 8; ++ch) {
                if (ch == 5 || (c.outputs == 5 && ch >= 6)) {
                    continue;
                }
                const double level = Rms(out[ch], n / 2, n / 2);
                if (c.gain[ch] == 0) {
                    EXPECT_LT(Db(level / loudest), -20.0) << "output " << ch;
                } else {
                    EXPECT_NEAR(Db(level / reference), Db(kBankGain * c.gain[ch]), 1.0) << "output " << ch;
                }
            }
        }
    }
}

TEST(NeoDecoder, TheDimensionMixMovesBetweenFrontAndSurround) {
    // A left-only signal at dimension 0 leaves the front entirely for the
    // left surround; at 14 an anti-phase signal's surrounds fold into the
    // front pair (and on seven outputs the backs into the centre); 7 leaves
    // the decode alone.
    const ULONG n = 48000 / kBlock * kBlock;
    std::vector<float> lt, rt;
    Encode(LeftOnly, 48000, n, &lt, &rt);
    const auto neutral = Decoder(5, 48000, 1, 7).Decode(lt, rt);
    const auto front = Decoder(5, 48000, 1, 0).Decode(lt, rt);
    for (int ch : {0, 1, 4}) {
        EXPECT_EQ(Rms(front[ch], 0, n), 0.0) << ch;
    }
    for (size_t i = 0; i < n; ++i) {
        ASSERT_FLOAT_EQ(front[2][i], neutral[2][i] + neutral[0][i]) << i;
        ASSERT_FLOAT_EQ(front[3][i], neutral[3][i] + neutral[1][i]) << i;
    }

    Encode(AntiPhase, 48000, n, &lt, &rt);
    for (ULONG outputs : {5u, 7u}) {
        SCOPED_TRACE(outputs);
        const auto plain = Decoder(outputs, 48000, 1, 7).Decode(lt, rt);
        const auto folded = Decoder(outputs, 48000, 1, 14).Decode(lt, rt);
        for (size_t i = 0; i < n; ++i) {
            ASSERT_FLOAT_EQ(folded[0][i], plain[0][i] + plain[2][i]) << i;
            ASSERT_FLOAT_EQ(folded[1][i], plain[1][i] + plain[3][i]) << i;
            ASSERT_EQ(folded[2][i], 0.0f) << i;
            ASSERT_EQ(folded[3][i], 0.0f) << i;
            if (outputs == 7) {
                ASSERT_FLOAT_EQ(folded[4][i], plain[4][i] + (plain[6][i] + plain[7][i])) << i;
                ASSERT_EQ(folded[6][i], 0.0f) << i;
            } else {
                ASSERT_EQ(folded[6][i], 0.0f) << i;  // never written
            }
        }
    }
}

TEST(NeoDecoder, SilenceDecaysWithoutNaNAndLfeIsLeftAlone) {
    const ULONG n = 48000 / kBlock * kBlock;
    std::vector<float> lt, rt;
    Encode(Centre, 48000, n, &lt, &rt);
    lt.resize(n * 6, 0.0f);
    rt.resize(n * 6, 0.0f);
    for (ULONG outputs : {5u, 7u}) {
        const auto out = Decoder(outputs, 48000, 1).Decode(lt, rt, 123.0f);
        for (int ch = 0; ch < 8; ++ch) {
            for (float v : out[ch]) {
                ASSERT_TRUE(std::isfinite(v)) << ch;
            }
            if (ch == 5) {
                EXPECT_EQ(*std::min_element(out[5].begin(), out[5].end()), 123.0f);
                EXPECT_EQ(*std::max_element(out[5].begin(), out[5].end()), 123.0f);
            } else {
                EXPECT_EQ(Rms(out[ch], n * 5, n), 0.0) << ch;
            }
        }
    }
}

TEST(NeoDecoder, ModeZeroIsDesignedAndOutOfRangeSettingsAreHeld) {
    // A decoder never given a mode decodes with mode 0's design; dimension
    // 15 acts as 14.
    const ULONG n = 24000 / kBlock * kBlock;
    std::vector<float> lt, rt;
    Encode(AntiPhase, 48000, n, &lt, &rt);
    std::unique_ptr<CNeoDecoder> bare(new CNeoDecoder(5, 48000));
    EXPECT_EQ(bare->Mode(), 0u);
    Decoder zero(5, 48000, 0);
    const auto a = zero.Decode(lt, rt);
    EXPECT_GT(Rms(a[2], n / 2, n / 2), 1000.0);
    const auto at14 = Decoder(5, 48000, 1, 14).Decode(lt, rt);
    const auto at15 = Decoder(5, 48000, 1, 15).Decode(lt, rt);
    EXPECT_EQ(at14, at15);
}

}  // namespace
