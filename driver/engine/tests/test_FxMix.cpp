// Vocal cancel, the four folds against a channel-matrix reference, and the
// direct-output addition.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "FxMix.h"
#include "FxParams.h"

namespace {

enum { FL, FR, RL, RR, C, LFE, SL, SR };
using Matrix = std::array<std::array<double, 8>, 8>;  // out[r] = sum_c M[r][c] in[c]

Matrix Identity() {
    Matrix m{};
    for (int i = 0; i < 8; ++i) {
        m[i][i] = 1.0;
    }
    return m;
}

struct Term {
    int to, from;
    double k;
};

// Additive rows: to += k * from; cleared channels become zero rows.
Matrix Add(std::initializer_list<Term> Terms, std::initializer_list<int> Cleared = {}) {
    Matrix m = Identity();
    for (const Term& t : Terms) {
        m[t.to][t.from] += t.k;
    }
    for (int c : Cleared) {
        m[c] = {};
    }
    return m;
}

// Replacing rows: to = sum of terms (rows not named stay).
Matrix Replace(std::initializer_list<Term> Terms) {
    Matrix m = Identity();
    std::array<bool, 8> named{};
    for (const Term& t : Terms) {
        if (!named[t.to]) {
            m[t.to] = {};
            named[t.to] = true;
        }
        m[t.to][t.from] += t.k;
    }
    return m;
}

const double g = 0.70795, a = 0.87096, b = 0.48978;

// The folds as their tables give them.
Matrix Reference(char Fold, ULONG Mode, ULONG Out, bool V) {
    const bool twoUnvirt = (Mode == 1 || Mode == 4) && !V;
    const bool sidesIntoRears = Mode == 6 || ((Mode == 1 || Mode == 4) && V);
    switch (Fold) {
    case 'A':
    case 'B':
        if (twoUnvirt) {
            const double ka = Fold == 'A' ? 1.0 : a;
            const double kb = Fold == 'A' ? 0.0 : b;
            if (Out == 6) {
                return Add({{FL, C, g},
                            {FL, LFE, g},
                            {FL, RL, ka},
                            {FL, RR, kb},
                            {FR, C, g},
                            {FR, LFE, g},
                            {FR, RR, ka},
                            {FR, RL, kb}});
            }
            return Add({{FL, C, g},
                        {FL, LFE, g},
                        {FL, RL, ka},
                        {FL, SL, ka},
                        {FL, RR, kb},
                        {FL, SR, kb},
                        {FR, C, g},
                        {FR, LFE, g},
                        {FR, RR, ka},
                        {FR, SR, ka},
                        {FR, RL, kb},
                        {FR, SL, kb}});
        }
        if (Mode == 3 || Mode == 5) {
            return Out == 8 ? Add({{FL, C, g}, {FL, LFE, g}, {FR, C, g}, {FR, LFE, g}, {RL, SL, 1}, {RR, SR, 1}})
                            : Add({{FL, C, g}, {FL, LFE, g}, {FR, C, g}, {FR, LFE, g}});
        }
        if (Mode == 20) {
            const double k = Fold == 'A' ? 1.0 : g;
            const double s = Out == 6 ? 0.0 : k;
            return Add({{FL, C, g}, {FL, RL, k}, {FL, SL, s}, {FR, C, g}, {FR, RR, k}, {FR, SR, s}}, {RL, RR, C});
        }
        if (Mode == 19) {
            return Out == 8 ? Add({{FL, C, g}, {FR, C, g}, {RL, SL, 1}, {RR, SR, 1}}, {C})
                            : Add({{FL, C, g}, {FR, C, g}}, {C});
        }
        if (sidesIntoRears && Out == 8) {
            return Fold == 'A' ? Add({{RL, SL, 1}, {RR, SR, 1}})
                               : Add({{RL, SL, a}, {RL, SR, b}, {RR, SR, a}, {RR, SL, b}});
        }
        return Identity();
    case 'C':
        if (twoUnvirt) {
            return Replace({{FL, FL, 0.376},
                            {FL, RL, -0.1388583},
                            {FL, RR, -0.07811776},
                            {FL, C, 0.265832},
                            {FL, SL, -0.15922329},
                            {FL, SR, -0.13608114},
                            {FR, FR, 0.376},
                            {FR, RL, 0.07811776},
                            {FR, RR, 0.1388583},
                            {FR, C, 0.265832},
                            {FR, SL, 0.13608114},
                            {FR, SR, 0.15922329}});
        }
        if (Mode == 3 || Mode == 5) {
            return Replace({{FL, FL, 0.586},
                            {FL, C, 0.414302},
                            {FR, FR, 0.586},
                            {FR, C, 0.414302},
                            {RL, RL, 0.248464},
                            {RL, SL, 0.21641214},
                            {RL, SR, 0.12174736},
                            {RR, RR, 0.248464},
                            {RR, SL, 0.12174736},
                            {RR, SR, 0.21641214},
                            {LFE, LFE, 0.586}});
        }
        if (sidesIntoRears) {
            return Replace({{RL, RL, 0.424},
                            {RL, SL, 0.369304},
                            {RL, SR, 0.20776},
                            {RR, RR, 0.424},
                            {RR, SL, 0.20776},
                            {RR, SR, 0.369304}});
        }
        return Identity();
    default:  // 'D'
        if (Mode != 1 && Mode != 4 && Mode != 20) {
            return Identity();
        }
        if (!V && Out != 8) {
            return Replace({{FL, FL, 0.5},
                            {FL, RL, 0.5},
                            {FL, LFE, 0.5},
                            {FL, C, 0.5 * 0.707107},
                            {FR, FR, 0.5},
                            {FR, RR, 0.5},
                            {FR, LFE, 0.5},
                            {FR, C, 0.5 * 0.707107}});
        }
        if (!V) {
            return Replace({{FL, FL, 0.5},
                            {FL, RL, 0.5},
                            {FL, C, 0.5 * 0.707107},
                            {FL, LFE, 0.5},
                            {FL, SL, 0.5 * 0.871},
                            {FL, SR, 0.5 * 0.49},
                            {FR, FR, 0.5},
                            {FR, RR, 0.5},
                            {FR, C, 0.5 * 0.707107},
                            {FR, LFE, 0.5},
                            {FR, SR, 0.5 * 0.871},
                            {FR, SL, 0.5 * 0.49}});
        }
        if (Out == 8) {
            return Add({{RL, SL, 0.871}, {RL, SR, 0.49}, {RR, SR, 0.871}, {RR, SL, 0.49}});
        }
        return Identity();
    }
}

using FoldFunction = VOID (*)(FLOAT* const*, const FxFoldContext&, ULONG);

TEST(FxMix, FoldsMatchTheirMatrices) {
    const std::pair<char, FoldFunction> folds[] = {{'A', FxFoldA}, {'B', FxFoldB}, {'C', FxFoldC}, {'D', FxFoldD}};
    for (const auto& [name, fold] : folds) {
        for (ULONG mode : {1u, 3u, 4u, 5u, 6u, 7u, 19u, 20u}) {
            for (ULONG out : {2u, 4u, 6u, 8u}) {
                for (bool v : {false, true}) {
                    const Matrix expected = Reference(name, mode, out, v);
                    // Column by column: one channel at a time carries a distinct value.
                    for (int column = 0; column < 8; ++column) {
                        std::vector<float> storage(8 * 4, 0.0f);
                        FLOAT* channels[8];
                        for (int c = 0; c < 8; ++c) {
                            channels[c] = &storage[c * 4];
                        }
                        for (int n = 0; n < 4; ++n) {
                            channels[column][n] = float(1000 * (n + 1));
                        }
                        fold(channels, FxFoldContext{mode, out, v}, 4);
                        for (int row = 0; row < 8; ++row) {
                            for (int n = 0; n < 4; ++n) {
                                EXPECT_NEAR(expected[row][column] * 1000 * (n + 1), channels[row][n], 1e-2)
                                    << name << " mode " << mode << " out " << out << " V " << v << " row " << row
                                    << " column " << column;
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(FxMix, FoldAInStereoAddsEveryChannel) {
    std::vector<float> storage(8, 1.0f);
    FLOAT* channels[8];
    for (int c = 0; c < 8; ++c) {
        channels[c] = &storage[c];
    }
    FxFoldA(channels, FxFoldContext{4, 8, FALSE}, 1);
    EXPECT_NEAR(1.0 + 2 * 0.70795 + 2, channels[FL][0], 1e-5);
    EXPECT_NEAR(1.0 + 2 * 0.70795 + 2, channels[FR][0], 1e-5);
}

struct VocalCase {
    ULONG level;
    float left, right;
    float expectLeft, expectRight;
};

TEST(FxMix, VocalCancelMixesEachPair) {
    const VocalCase cases[] = {
        {50, 1000, 0, 0, -500}, {50, 0, 1000, 500, 1000}, {100, 300, 1000, 700, 700}, {0, 300, 1000, 300, 1000}};
    for (const VocalCase& c : cases) {
        for (ULONG mix : {2u, 4u, 8u}) {
            std::vector<float> storage(8 * 2, 0.0f);
            FLOAT* channels[8];
            for (int ch = 0; ch < 8; ++ch) {
                channels[ch] = &storage[ch * 2];
                channels[ch][1] = (ch % 2 == 0) ? c.left : c.right;
            }
            channels[C][1] = 800.0f;
            FxVocalCancel(channels, mix, 2, c.level);
            const int pairs = mix == 8 ? 3 : mix == 4 ? 2 : 1;
            const int lefts[] = {FL, RL, SL};
            for (int p = 0; p < 3; ++p) {
                const bool processed = p < pairs;
                EXPECT_FLOAT_EQ(processed ? c.expectLeft : c.left, channels[lefts[p]][1]) << c.level << " " << mix;
                EXPECT_FLOAT_EQ(processed ? c.expectRight : c.right, channels[lefts[p] + 1][1]);
                // The denormal guard on the first sample only.
                EXPECT_EQ(processed ? 1e-12f : 0.0f, channels[lefts[p]][0]);
            }
            EXPECT_FLOAT_EQ(800.0f * (1.0f - c.level / 100.0f), channels[C][1]);
            EXPECT_EQ(1e-12f, channels[LFE][0]);
        }
    }
}

TEST(FxMix, DirectOutputSaturatesPerContainer) {
    struct Case {
        ULONG mode;
        LONG sample, add, expected;
    };
    const Case cases[] = {
        {0, 30000, 10000, 32767},
        {0, -30000, -10000, -32768},
        {0, 100, -50, 50},
        {1, 8000000, 1000000, 8388607},
        {1, -8000000, -1000000, -8388608},
        {1, -5, 3, -2},
        {2, 2147483000, 1000, 2147483647},
        {3, -2147483000, -648, -2147483647},  // exactly -2^31: not -2147483648
        {3, -7, 2, -5},
    };
    for (const Case& c : cases) {
        const ULONG bytes = c.mode == 0 ? 2 : c.mode == 1 ? 3 : 4;
        std::vector<UCHAR> frame(4 * bytes, 0);  // 4 channels; the rear pair stays
        std::memcpy(frame.data(), &c.sample, bytes);
        std::memcpy(frame.data() + 2 * bytes, &c.sample, bytes);
        const LONG left[1] = {c.add};
        const LONG right[1] = {0};
        FxMixDirect(frame.data(), 1, 4, c.mode, left, right);
        LONG got = 0;
        std::memcpy(&got, frame.data(), bytes);
        got = LONG(ULONG(got) << (32 - 8 * bytes)) >> (32 - 8 * bytes);
        EXPECT_EQ(c.expected, got) << c.mode << " " << c.sample;
        LONG rear = 0;
        std::memcpy(&rear, frame.data() + 2 * bytes, bytes);
        rear = LONG(ULONG(rear) << (32 - 8 * bytes)) >> (32 - 8 * bytes);
        EXPECT_EQ(c.sample, rear);
    }
}

}  // namespace
