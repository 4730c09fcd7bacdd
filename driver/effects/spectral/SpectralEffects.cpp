// The spectral effects: block framing, the centre and harmonics sub-stages,
// the headphone renderer with its diffusion reverb and the speaker renderer.
#include "SpectralEffects.h"

#include <emmintrin.h>

#include "FxEngineCore.h"
#include "FxParams.h"

namespace {

// Coefficient sets: b0..bM, then 1, a1..aM.
const double kHighPass996B[3] = {0.9960807, -2 * 0.9960807, 0.9960807};
// The numerator of each high-pass sums to zero (1 - 2 + 1 times its gain), so a constant input
// settles to zero output.
const double kHighPass996A[3] = {1, -1.992143, 0.9921768};
// The fourth-order low-pass: a Butterworth at 190.7 Hz (48 kHz), whose
// numerator is 2.34867e-8 x (1, 4, 6, 4, 1). Its denominator is kept at full
// precision: rounded to seven digits it has a pole outside the unit circle.
const double kLowPass4B[5] = {2.34867e-8, 9.39468e-8, 1.409202e-7, 9.39468e-8, 2.34867e-8};
const double kLowPass4A[5] = {1, -3.9347757967365959, 5.806446073658643, -3.8085246663026022, 0.93685476516775534};
const double kLowPass0021B[3] = {0.002110524, 0.004221049, 0.002110524};
const double kLowPass0021A[3] = {1, -1.874732, 0.883272};
const double kHighPass979B[3] = {0.9793252, -2 * 0.9793252, 0.9793252};
const double kHighPass979A[3] = {1, -1.981228, 0.981433};
const double kHighPass970B[3] = {0.9701664, -2 * 0.9701664, 0.9701664};
const double kHighPass970A[3] = {1, -1.962395, 0.9632069};
const double kLowPass125B[3] = {0.1255404, 0.2510808, 0.1255404};
const double kLowPass125A[3] = {1, -0.8134709, 0.3214473};
// The numerator and denominator both sum to about 0.50127, so this filter passes a steady level at
// gain 1. The level of the reverb feed is set only by the 0.2 in Diffuse.
const double kReverbLowPassB[3] = {0.1253178, 0.2506356, 0.1253178};
const double kReverbLowPassA[3] = {1, -0.7799706, 0.2812419};

// The centre stage's gain grid: rows cs = +1, 0, -1; columns lr = +1, 0, -1.
const double kCentreGrid[3][3][2] = {
    {{0.354, 0.354}, {0.707, 0.707}, {0.354, 0.354}},
    {{0.0, 0.5}, {0.5, 0.5}, {0.5, 0.0}},
    {{0.154, 0.154}, {0.25, 0.25}, {0.154, 0.154}},
};
// Smoothing weights per 512-frame block, slowest first: a follower needs roughly 1 / rate blocks
// to settle, so about 500, 125, 40 and 4 blocks. Process picks an index by steering strength, so
// the ascending order matters.
const double kFollowerRates[4] = {0.002, 0.008, 0.025, 0.25};

// Diffusion sections per side: offset and delay; gains shared.
struct DIFFUSER_SECTION {
    ULONG Offset, Delay;
};
// Each offset is the sum of the delays before it (173 + 223 = 396, + 311 = 707), so the place
// where one section writes its output is where the next reads its input. A changed delay moves all
// later offsets. The last section ends at 1130 + 701 + 128 = 1959, which must stay within kPlane.
const DIFFUSER_SECTION kDiffuser[2][5] = {
    {{0, 173}, {173, 223}, {396, 311}, {707, 382}, {1089, 443}},
    {{0, 163}, {163, 191}, {354, 337}, {691, 439}, {1130, 701}},
};
// Feedback gains. They must stay below 1 for the sections to die away: in the first, an impulse
// recirculates as 1, 0.8, 0.64 at multiples of its delay.
const float kDiffuserG1[5] = {0.8f, 0.7f, 0.6f, 0.5f, 0.4f};
// Feed-through gains, the share of a section's new value that goes straight to its output with
// opposite sign.
const float kDiffuserG2[5] = {1.0f, 0.95f, 0.9f, 0.85f, 0.8f};

// Must also divide SPECTRAL_BLOCK, since Diffuse makes 512 / 128 = 4 passes and a remainder would
// leave output unwritten, and must exceed kEarlyDelay, whose carried samples come from a single
// sub-block.
constexpr ULONG kSubBlock = 128;
static_assert(kSubBlock % 4 == 0 && kSubBlock < 163, "the diffuser runs sub-blocks shorter than its delays");
// Equals the second dimension of m_Carried, as kPlane equals that of m_Reverb; change each pair
// together.
constexpr ULONG kEarlyDelay = 20;
constexpr ULONG kPlane = 2048;

// The negated test also sends a NaN to 0, which v <= 0 would let through.
inline FLOAT ClampStrength(FLOAT v) {
    if (!(v > 0.0f)) {
        return 0.0f;
    }
    return v > 2.0f ? 2.0f : v;
}

inline double Magnitude(double v) {
    return v < 0 ? -v : v;
}

// Outputs m .. m + 4 Vectors - 1 of a full convolution whose 32 taps all
// meet inputs, each a sum of its own so that enough run side by side.
template <ULONG Vectors>
inline VOID FirOutputs(const float* __restrict Sequence, const float* __restrict Taps, float* __restrict Acc, ULONG m) {
    // Needs m >= 31 and m + 4 * Vectors <= Length: tap 31 reads back to Sequence[m - 31], and tap
    // 0 reads up to Sequence[m + 4 * Vectors - 1].
    __m128 sum[Vectors];
    for (ULONG v = 0; v < Vectors; ++v) {
        sum[v] = _mm_loadu_ps(Acc + m + 4 * v);
    }
    // Taps run from 31 down to 0, so the products are added in the same order as in the scalar
    // path and on top of what Acc already holds.
    for (ULONG t = SPECTRAL_FIR_TAPS; t-- > 0;) {
        const __m128 tap = _mm_set1_ps(Taps[t]);
        for (ULONG v = 0; v < Vectors; ++v) {
            sum[v] = _mm_add_ps(sum[v], _mm_mul_ps(_mm_loadu_ps(Sequence + m + 4 * v - t), tap));
        }
    }
    for (ULONG v = 0; v < Vectors; ++v) {
        _mm_storeu_ps(Acc + m + 4 * v, sum[v]);
    }
}

// Adds the full convolution of Sequence (Length) with a 32-tap filter to
// Acc (Length + 31). Output m takes its products from the oldest input to
// the newest; where all 32 taps meet inputs, outputs run in vectors.
VOID SpectralFirAccumulate(const float* __restrict Sequence, ULONG Length, const float* __restrict Taps,
                           float* __restrict Acc) {
    constexpr ULONG kLast = SPECTRAL_FIR_TAPS - 1;
    // One output by itself, for both ends of the convolution. At the start, newest keeps m - t
    // from wrapping below zero; at the end, the Length test drops taps past the last input. With
    // Length 544 and m = 560, only taps 17 to 31 contribute.
    const auto one = [&](ULONG m) {
        const ULONG newest = m < kLast ? m : kLast;
        for (ULONG t = newest + 1; t-- > 0;) {
            if (m - t < Length) {
                Acc[m] += Sequence[m - t] * Taps[t];
            }
        }
    };
    ULONG m = 0;
    for (; m < kLast; ++m) {
        one(m);
    }
    // For the 544 samples that stage B passes, the wide loop covers outputs 31 to 542 in 16 steps,
    // the four-wide loop finds no room, and the scalar loop finishes 543 to 574.
    for (; m + 32 <= Length; m += 32) {
        FirOutputs<8>(Sequence, Taps, Acc, m);
    }
    for (; m + 4 <= Length; m += 4) {
        FirOutputs<1>(Sequence, Taps, Acc, m);
    }
    for (; m < Length + kLast; ++m) {
        one(m);
    }
}

// A 32-tap FIR over a block with the last 31 inputs before it.
VOID SpectralFir32(const float* In, const float* History, const float* __restrict Taps, float* __restrict Out) {
    // History must hold its samples oldest first, so that they join directly onto In.
    float line[SPECTRAL_FIR_TAPS - 1 + SPECTRAL_BLOCK];
    RtlCopyMemory(line, History, (SPECTRAL_FIR_TAPS - 1) * sizeof(float));
    RtlCopyMemory(line + SPECTRAL_FIR_TAPS - 1, In, SPECTRAL_BLOCK * sizeof(float));
    RtlZeroMemory(Out, SPECTRAL_BLOCK * sizeof(float));
    for (ULONG t = 0; t < SPECTRAL_FIR_TAPS; ++t) {
        const float tap = Taps[t];
        // x[n] is the input t samples before In[n]. For t = 31 and n = 0 it is line[0], the oldest
        // history sample.
        const float* x = line + SPECTRAL_FIR_TAPS - 1 - t;
        for (ULONG n = 0; n < SPECTRAL_BLOCK; ++n) {
            Out[n] += tap * x[n];
        }
    }
}

}  // namespace

// ------------------------------------------------------------ sub-stages

VOID CSpectralCore1::Reset(ULONG Scale24) {
    m_ulScale24 = Scale24;
    m_ulLimit = 1;
    // Reset also clears the strengths, so SetStrength has to come after it.
    m_fP[0] = m_fP[1] = 0.0f;
    for (ULONG s = 0; s < 2; ++s) {
        SpectralIirBind(&m_LowPass4[s], kLowPass4B, kLowPass4A, 4);
        SpectralIirBind(&m_HighPassB[s], kHighPass979B, kHighPass979A, 2);
        SpectralIirBind(&m_LowPassB[s], kLowPass0021B, kLowPass0021A, 2);
        SpectralIirBind(&m_HighPassOut[s], kHighPass996B, kHighPass996A, 2);
    }
    RtlZeroMemory(m_History, sizeof(m_History));
    SpectralLimiterReset(&m_Limiter, Scale24);
    m_ulInitWord = SPECTRAL_INIT_CORE1;
}

VOID CSpectralCore1::SetStrength(FLOAT P1, FLOAT P2) {
    m_fP[0] = ClampStrength(P1);
    m_fP[1] = ClampStrength(P2);
}

VOID CSpectralCore1::Process(const float* InLeft, const float* InRight, float* OutLeft, float* OutRight) {
    // Without a matching init word the state is set up here, on the 24-bit scale and with zero
    // strengths, so that block passes without added harmonics.
    if (m_ulInitWord != SPECTRAL_INIT_CORE1) {
        Reset(1);
    }
    const double scale = SpectralScale(m_ulScale24);
    const float* in[2] = {InLeft, InRight};
    float signal[2][SPECTRAL_BLOCK];
    float* const signals[2] = {signal[0], signal[1]};
    // Both strengths are clamped to 0 or more, so this holds only when both are zero. The harmonic
    // filters and history then stand still, while the output high-pass and limiter below still
    // run.
    if (m_fP[0] + m_fP[1] <= 0) {
        RtlCopyMemory(signal[0], InLeft, sizeof(signal[0]));
        RtlCopyMemory(signal[1], InRight, sizeof(signal[1]));
    } else {
        // Both sides through each filter at once.
        float u[2][SPECTRAL_BLOCK], h[2][SPECTRAL_BLOCK], b[2][SPECTRAL_BLOCK];
        // The harmonics are powers of the sample, so their level depends on the scale. They are
        // computed on the input divided by the scale, where 0.5 gives a cube of 0.125, and
        // multiplied back when mixed.
        for (ULONG s = 0; s < 2; ++s) {
            for (ULONG n = 0; n < SPECTRAL_BLOCK; ++n) {
                u[s][n] = float(in[s][n] / scale);
            }
        }
        const float* const us[2] = {u[0], u[1]};
        float* const hs[2] = {h[0], h[1]};
        float* const bs[2] = {b[0], b[1]};
        SPECTRAL_IIR* const lowPass4[2] = {&m_LowPass4[0], &m_LowPass4[1]};
        SPECTRAL_IIR* const highPassB[2] = {&m_HighPassB[0], &m_HighPassB[1]};
        SPECTRAL_IIR* const lowPassB[2] = {&m_LowPassB[0], &m_LowPassB[1]};
        SpectralIirBlockPair(lowPass4, us, hs, SPECTRAL_BLOCK);
        // Works in place on the low-passed signal, so only the bass generates harmonics. Each side
        // has its own 90-sample history, which joins one block to the next.
        SpectralHarmonics(h[0], m_History[0]);
        SpectralHarmonics(h[1], m_History[1]);
        // A second path from the same input: high-pass, then low-pass in place, leaves a low band
        // that is mixed in at half weight beside the harmonics.
        SpectralIirBlockPair(highPassB, us, bs, SPECTRAL_BLOCK);
        SpectralIirBlockPair(lowPassB, bs, bs, SPECTRAL_BLOCK);
        for (ULONG s = 0; s < 2; ++s) {
            const double p = m_fP[s];
            for (ULONG n = 0; n < SPECTRAL_BLOCK; ++n) {
                signal[s][n] = float(in[s][n] + p * scale * (0.5 * b[s][n] + h[s][n]));
            }
        }
    }
    if (!m_ulLimit) {
        RtlCopyMemory(OutLeft, signal[0], sizeof(signal[0]));
        RtlCopyMemory(OutRight, signal[1], sizeof(signal[1]));
        return;
    }
    SPECTRAL_IIR* const highPassOut[2] = {&m_HighPassOut[0], &m_HighPassOut[1]};
    // The even powers in the harmonics are never negative and so add a constant offset. This
    // high-pass removes it, and runs before the limiter so that the limiter sees the peaks that
    // will really be output.
    SpectralIirBlockPair(highPassOut, signals, signals, SPECTRAL_BLOCK);
    SpectralLimiter(signal[0], signal[1], &m_Limiter, OutLeft, OutRight);
}

VOID CSpectralCore2::Reset(ULONG Scale24) {
    // With the limiter off the centre has no 32-frame lag, so RunBlock can add it to the centre
    // plane in step with the other planes.
    m_ulLimit = 0;
    m_fStrength = 0.0f;
    for (ULONG s = 0; s < 2; ++s) {
        SpectralIirBind(&m_HighPass[s], kHighPass970B, kHighPass970A, 2);
        SpectralIirBind(&m_LowPass[s], kLowPass125B, kLowPass125A, 2);
    }
    SpectralIirBind(&m_HighPassOut, kHighPass996B, kHighPass996A, 2);
    RtlZeroMemory(m_Measures, sizeof(m_Measures));
    RtlZeroMemory(m_LrFollowers, sizeof(m_LrFollowers));
    RtlZeroMemory(m_CsFollowers, sizeof(m_CsFollowers));
    m_GainA = m_GainB = 0;
    SpectralLimiterReset(&m_Limiter, Scale24);
    m_ulInitWord = SPECTRAL_INIT_CORE2;
}

VOID CSpectralCore2::SetStrength(FLOAT Strength) {
    m_fStrength = ClampStrength(Strength);
}

VOID CSpectralCore2::Process(float* A, float* B, float* Out) {
    if (m_ulInitWord != SPECTRAL_INIT_CORE2) {
        Reset(1);
    }
    // Zero, negative or NaN strength gives silence. A and B are then left unfiltered, and the
    // measures, followers and gains keep their values for the next active block.
    if (!(m_fStrength > 0)) {
        RtlZeroMemory(Out, SPECTRAL_BLOCK * sizeof(float));
        return;
    }
    float* const sides[2] = {A, B};
    SPECTRAL_IIR* const highPass[2] = {&m_HighPass[0], &m_HighPass[1]};
    SPECTRAL_IIR* const lowPass[2] = {&m_LowPass[0], &m_LowPass[1]};
    SpectralIirBlockPair(highPass, sides, sides, SPECTRAL_BLOCK);
    SpectralIirBlockPair(lowPass, sides, sides, SPECTRAL_BLOCK);
    // Sums of magnitudes over the block for A, B, A + B and A - B. Comparing the first two shows
    // which side leads; comparing the last two shows how much the sides have in common.
    double measures[4] = {0, 0, 0, 0};
    for (ULONG n = 0; n < SPECTRAL_BLOCK; ++n) {
        measures[0] += Magnitude(A[n]);
        measures[1] += Magnitude(B[n]);
        measures[2] += Magnitude(double(A[n]) + B[n]);
        measures[3] += Magnitude(double(A[n]) - B[n]);
    }
    const BOOLEAN active = measures[0] > 0 || measures[1] > 0 || measures[2] > 0 || measures[3] > 0;
    // Each pair of weights sums to 1. During exact silence the measures fall by only 5% a block
    // instead of 20%, so short gaps barely disturb the steering.
    const double alpha = active ? 0.2 : 0.05, beta = active ? 0.8 : 0.95;
    for (ULONG k = 0; k < 4; ++k) {
        m_Measures[k] = alpha * measures[k] + beta * m_Measures[k];
    }

    // Dominances in -1..1: lr positive when A leads, cs when the common part does.
    const double e = 1e-10;
    // The smaller measure is always divided by the larger, which makes the result symmetric:
    // measures 4 and 1 give 1 - 0.25 = 0.75, and 1 and 4 give 0.25 - 1 = -0.75. The tiny e turns
    // silence into 1 - 1 = 0 instead of 0 / 0.
    double lr = (e + m_Measures[1]) / (e + m_Measures[0]);
    lr = m_Measures[0] < m_Measures[1] ? 1 / lr - 1 : 1 - lr;
    double cs = (e + m_Measures[3]) / (e + m_Measures[2]);
    cs = m_Measures[2] < m_Measures[3] ? 1 / cs - 1 : 1 - cs;
    // When the difference outweighs the sum, the sides have little in common, and this counts as 0
    // rather than as a negative dominance.
    cs = cs > 0 ? cs : 0;
    for (ULONG k = 0; k < 4; ++k) {
        const double a = kFollowerRates[k];
        m_LrFollowers[k] = (1 - a) * m_LrFollowers[k] + a * lr;
        m_CsFollowers[k] = (1 - a) * m_CsFollowers[k] + a * cs;
        m_CsFollowers[k] = m_CsFollowers[k] > 0 ? m_CsFollowers[k] : 0;
    }
    // Strong steering follows fast, weak steering slowly.
    const double strongest = Magnitude(lr) > cs ? Magnitude(lr) : cs;
    // Picks which follower to trust. A strongest dominance of 0.92, for example, selects index 2,
    // whose rate is 0.025.
    const ULONG lead = strongest >= 0.95 ? 3 : (strongest >= 0.9 ? 2 : (strongest >= 0.65 ? 1 : 0));
    // The other followers take over the chosen one's values, so a later change of rate continues
    // from the current position without a jump. All four are equal afterwards, which is why index
    // 3 can be read whichever one led.
    for (ULONG k = 0; k < 4; ++k) {
        if (k != lead) {
            m_LrFollowers[k] = m_LrFollowers[lead];
            m_CsFollowers[k] = m_CsFollowers[lead];
        }
    }
    const double x = m_LrFollowers[3], y = m_CsFollowers[3];

    // Bilinear over the quadrant of the grid that holds (x, y).
    const ULONG column = x >= 0 ? 0 : 2, row = y >= 0 ? 0 : 2;
    const double fx = Magnitude(x) < 1 ? Magnitude(x) : 1, fy = Magnitude(y) < 1 ? Magnitude(y) : 1;
    double target[2];
    for (ULONG g = 0; g < 2; ++g) {
        // At x = 0.5, y = 0 the A gain is 0.5 * 0.5 + 0.5 * 0 = 0.25 and the B gain 0.5 * 0.5 +
        // 0.5 * 0.5 = 0.5, so the leading side feeds the centre less. At x = 0, y = 1 both gains
        // are 0.707.
        target[g] = (1 - fx) * (1 - fy) * kCentreGrid[1][1][g] + fx * (1 - fy) * kCentreGrid[1][column][g] +
                    (1 - fx) * fy * kCentreGrid[row][1][g] + fx * fy * kCentreGrid[row][column][g];
    }
    const double s = m_fStrength;
    for (ULONG n = 0; n < SPECTRAL_BLOCK; ++n) {
        // The gains glide to their targets sample by sample, covering about 63% of the way in 10
        // samples, so a new target at a block edge causes no step. The weights sum to 1, so the
        // gain settles on the target itself.
        m_GainA = 0.9048374 * m_GainA + 0.095162585 * target[0];
        m_GainB = 0.9048374 * m_GainB + 0.095162585 * target[1];
        Out[n] = float((m_GainA * A[n] + m_GainB * B[n]) * s);
    }
    if (m_ulLimit) {
        SpectralIirBlock(&m_HighPassOut, Out, Out, SPECTRAL_BLOCK);
        float unused[SPECTRAL_BLOCK];
        SpectralLimiter(Out, Out, &m_Limiter, Out, unused);
    }
}

// ------------------------------------------------------------ framing

CFxSpectralStage::CFxSpectralStage(CFxParams* Params, ULONG LevelTable)
    : m_pParams(Params), m_ulLevelTable(LevelTable), m_ulScale24(0) {
    // The engine's channels are on the 16-bit scale, so its stages are too.
    for (ULONG c = 0; c < 8; ++c) {
        // The pointers lead into this same object, so a bytewise copy of a stage would still work
        // on the original's planes.
        m_PlanePointers[c] = m_Planes[c];
    }
    ResetFraming();
}

// Resets only what the base class owns; the renderers clear their own histories in SetupBuffers.
VOID CFxSpectralStage::ResetFraming() {
    RtlZeroMemory(m_Planes, sizeof(m_Planes));
    RtlZeroMemory(m_Rendered, sizeof(m_Rendered));
    RtlZeroMemory(m_Output, sizeof(m_Output));
    m_ulFill = 0;
    m_Core2.Reset(m_ulScale24);
    m_Core1.Reset(m_ulScale24);
}

VOID CFxSpectralStage::RunBlock() {
    ULONG centreOn = 0, harmonicsOn = 0;
    FLOAT centre = 0, harmonics = 0;
    // Parameters are read once per block, so a change takes effect at a block boundary. This must
    // precede RenderBlock, because stage B also picks up its spread here.
    ReadParameters(&centreOn, &centre, &harmonicsOn, &harmonics);
    float* const* p = m_PlanePointers;
    SpectralLevelToGain(m_PlanePointers, m_ulLevelTable, 0);
    if (centreOn != 0 && centre > 0) {
        float a[SPECTRAL_BLOCK], b[SPECTRAL_BLOCK], c[SPECTRAL_BLOCK];
        // Works on copies, because the sub-stage filters its inputs in place. The existing centre
        // is mixed into both so that it counts as common content.
        for (ULONG n = 0; n < SPECTRAL_BLOCK; ++n) {
            a[n] = p[FX_CH_FL][n] + 0.707f * p[FX_CH_C][n];
            b[n] = p[FX_CH_FR][n] + 0.707f * p[FX_CH_C][n];
        }
        m_Core2.SetStrength(centre);
        m_Core2.Process(a, b, c);
        for (ULONG n = 0; n < SPECTRAL_BLOCK; ++n) {
            p[FX_CH_C][n] += c[n];
        }
    }
    // Folds the side pair into the rear pair, so the renderers need only planes 0 to 5.
    for (ULONG n = 0; n < SPECTRAL_BLOCK; ++n) {
        p[FX_CH_RL][n] += p[FX_CH_SL][n];
        p[FX_CH_RR][n] += p[FX_CH_SR][n];
    }
    for (ULONG c = 0; c < 6; ++c) {
        // Keeps a silent block from being exactly zero. On an ordinary sample the addition is lost
        // in rounding: 1.0f + 1e-12f is still 1.0f.
        p[c][0] += 1e-12f;
    }
    RenderBlock();
    if (harmonicsOn != 0 && harmonics != 0) {
        m_Core1.SetStrength(harmonics, harmonics);
        m_Core1.Process(m_Rendered[0], m_Rendered[1], m_Output[0], m_Output[1]);
    } else {
        // Without harmonics the block skips the sub-stage's high-pass and limiter, and with them
        // the limiter's 32-frame lag.
        RtlCopyMemory(m_Output, m_Rendered, sizeof(m_Output));
    }
}

VOID CFxSpectralStage::Process(FLOAT* const* In, FLOAT* const* Out, ULONG Frames) {
    // Only lengths that divide the block are framed; any other call leaves
    // its block as it is. On a fill count that is a multiple of the length
    // the output is read after the block it completes; otherwise before, one
    // whole block late, so no call reads past the block.
    if (Frames == 0 || Frames > SPECTRAL_BLOCK || SPECTRAL_BLOCK % Frames != 0) {
        return;
    }
    // Decided once, before the fill count moves. When aligned, the call fits the rest of the block
    // in one piece and the delay is 512 - Frames: with 128 frames, sample 0 of a block is output
    // by the call that starts at fill 384, 384 frames later.
    const BOOLEAN aligned = m_ulFill % Frames == 0;
    for (ULONG done = 0; done < Frames;) {
        const ULONG left = Frames - done;
        // An unaligned call may cross the block edge and is then split: at fill 500 with 64
        // frames, the pieces are 12 and 52.
        const ULONG piece = left < SPECTRAL_BLOCK - m_ulFill ? left : SPECTRAL_BLOCK - m_ulFill;
        for (ULONG c = 0; c < 8; ++c) {
            // Each piece of input is saved before the same frames of Out are written, so In and
            // Out may be the same buffers.
            RtlCopyMemory(&m_Planes[c][m_ulFill], &In[c][done], piece * sizeof(float));
        }
        if (!aligned) {
            RtlCopyMemory(&Out[0][done], &m_Output[0][m_ulFill], piece * sizeof(float));
            RtlCopyMemory(&Out[1][done], &m_Output[1][m_ulFill], piece * sizeof(float));
        }
        m_ulFill += piece;
        if (m_ulFill == SPECTRAL_BLOCK) {
            RunBlock();
            m_ulFill = 0;
        }
        if (aligned) {
            RtlCopyMemory(&Out[0][done], &m_Output[0][m_ulFill], piece * sizeof(float));
            RtlCopyMemory(&Out[1][done], &m_Output[1][m_ulFill], piece * sizeof(float));
        }
        done += piece;
    }
}

// ------------------------------------------------------------ stage A

CFxSpectralA::CFxSpectralA(CFxParams* Params)
    : CFxSpectralStage(Params, 1), m_ulInitWord(0), m_bTransform(FALSE), m_ulLimit(1) {}

CFxSpectralA::~CFxSpectralA() {
    // Gives back only a use that Init obtained, which keeps the shared count balanced when Init
    // failed or never ran.
    if (m_bTransform) {
        FxSpectralReleaseFft();
    }
}

ULONG CFxSpectralA::Init() {
    PAGED_CODE();
    // A repeated Init clears the buffers again but takes no second use of the transform.
    if (!m_bTransform) {
        m_bTransform = FxSpectralInitFft();
    }
    SetupBuffers();
    return m_bTransform ? 1 : 0;
}

VOID CFxSpectralA::SetupBuffers() {
    RtlZeroMemory(m_Spectra, sizeof(m_Spectra));
    RtlZeroMemory(m_Overlap, sizeof(m_Overlap));
    RtlZeroMemory(m_Acc, sizeof(m_Acc));
    RtlZeroMemory(m_Reverb, sizeof(m_Reverb));
    RtlZeroMemory(m_Carried, sizeof(m_Carried));
    for (SPECTRAL_IIR& filter : m_ReverbLowPass) {
        SpectralIirBind(&filter, kReverbLowPassB, kReverbLowPassA, 2);
    }
    SpectralLimiterReset(&m_Limiter, m_ulScale24);
    m_ulInitWord = SPECTRAL_INIT_A;
}

VOID CFxSpectralA::ReadParameters(ULONG* CentreOn, FLOAT* Centre, ULONG* HarmonicsOn, FLOAT* Harmonics) {
    *CentreOn = FxLoad(m_pParams->SpectralAInt1);
    *Centre = FxLoad(m_pParams->SpectralAFloat1);
    *HarmonicsOn = FxLoad(m_pParams->SpectralAInt2);
    *Harmonics = FxLoad(m_pParams->SpectralAFloat2);
}

VOID CFxSpectralA::RenderBlock() {
    if (m_ulInitWord != SPECTRAL_INIT_A) {
        SetupBuffers();
    }
    // Without the transform the stage renders silence.
    if (!m_bTransform) {
        RtlZeroMemory(m_Rendered, sizeof(m_Rendered));
        return;
    }
    float* const* p = m_PlanePointers;
    // Inputs L, R, Ls, Rs, C; the LFE joins the front pair.
    const ULONG inputs[5] = {FX_CH_FL, FX_CH_FR, FX_CH_RL, FX_CH_RR, FX_CH_C};
    for (ULONG n = 0; n < SPECTRAL_BLOCK; ++n) {
        p[FX_CH_FL][n] += p[FX_CH_LFE][n];
        p[FX_CH_FR][n] += p[FX_CH_LFE][n];
    }
    RtlZeroMemory(m_Acc, sizeof(m_Acc));
    // The inverse transform spans two blocks. The half left over from last time moves to the
    // front, where this block's result is added, and the back half must be zero because the
    // inverse adds to it.
    for (auto& overlap : m_Overlap) {
        RtlCopyMemory(overlap, overlap + SPECTRAL_BLOCK, SPECTRAL_BLOCK * sizeof(float));
        RtlZeroMemory(overlap + SPECTRAL_BLOCK, SPECTRAL_BLOCK * sizeof(float));
    }
    const Complex32f* first[2][5];
    for (ULONG k = 0; k < 5; ++k) {
        for (ULONG ear = 0; ear < 2; ++ear) {
            // One table per input and ear: input 3 (Rs) at ear 1 uses table 7. Each holds two
            // partitions in sequence, SPECTRAL_BINS complex values apart.
            const auto* table = reinterpret_cast<const Complex32f*>(g_SpectralTablesA[2 * k + ear]);
            first[ear][k] = table;
            // The previous block through the second partition.
            SpectralMac(m_Acc[ear], m_Spectra[k], table + SPECTRAL_BINS, 1);
        }
        // Overwrites the previous block's spectrum, so it must follow the multiply with the second
        // partition for both ears.
        SpectralForward(p[inputs[k]], m_Spectra[k]);
    }
    const Complex32f* spectra[5] = {m_Spectra[0], m_Spectra[1], m_Spectra[2], m_Spectra[3], m_Spectra[4]};
    for (ULONG ear = 0; ear < 2; ++ear) {
        // The new spectra meet the first partitions on top of the previous block's share in m_Acc.
        // The front half of the overlap buffer is then complete and serves as the dry signal.
        SpectralMacInverseAdd(m_Acc[ear], spectra, m_Overlap[ear], first[ear], 5);
    }
    const float* dry[2] = {m_Overlap[0], m_Overlap[1]};
    float wet[2][SPECTRAL_BLOCK];
    float* out[2] = {wet[0], wet[1]};
    Diffuse(dry, out);
    if (m_ulLimit) {
        SpectralLimiter(wet[0], wet[1], &m_Limiter, m_Rendered[0], m_Rendered[1]);
    } else {
        RtlCopyMemory(m_Rendered, wet, sizeof(wet));
    }
}

// Each side's reverb is a delay line with the newest sample at index 0, moved up by 128 per pass
// and read from its top end. The direct way through takes 2048 samples; feed-through in all five
// sections skips 1532 on side 0, so its first echo comes after 516.
VOID CFxSpectralA::Diffuse(const float* const* Dry, float* const* Out) {
    for (ULONG j = 0; j < SPECTRAL_BLOCK / kSubBlock; ++j) {
        for (ULONG side = 0; side < 2; ++side) {
            float* w = m_Reverb[side];
            for (ULONG s = 0; s < 5; ++s) {
                // Every delay is longer than the sub-block: the samples a
                // section writes at i + d are none it reads at another i, so
                // four run at once.
                const ULONG o = kDiffuser[side][s].Offset, d = kDiffuser[side][s].Delay;
                const __m128 g1 = _mm_set1_ps(kDiffuserG1[s]);
                const __m128 g2 = _mm_set1_ps(kDiffuserG2[s]);
                for (ULONG i = o; i < o + kSubBlock; i += 4) {
                    const __m128 delayed = _mm_loadu_ps(w + i + d);
                    // With x the input and v the value stored at i, this is v = x + g1 * v[d
                    // samples ago]. The next store puts v[d samples ago] - g2 * v at i + d, the
                    // input of the next section, so the sections must run in order.
                    const __m128 y = _mm_add_ps(_mm_mul_ps(delayed, g1), _mm_loadu_ps(w + i));
                    _mm_storeu_ps(w + i, y);
                    _mm_storeu_ps(w + i + d, _mm_sub_ps(delayed, _mm_mul_ps(y, g2)));
                }
            }
        }
        // Both sides read both lines, so all output is formed before either line is shifted below.
        for (ULONG side = 0; side < 2; ++side) {
            const float* own = m_Reverb[side];
            const float* other = m_Reverb[1 - side];
            for (ULONG k = 0; k < kSubBlock; ++k) {
                // A side hears the other's line at once and its own 20 samples later. For k = 20
                // that is own[2047]; for k below 20 the samples left the line in the previous pass
                // and come from m_Carried.
                const float early = k >= kEarlyDelay ? own[kPlane - 1 - (k - kEarlyDelay)] : m_Carried[side][k];
                Out[side][kSubBlock * j + k] = Dry[side][kSubBlock * j + k] + 0.707f * other[kPlane - 1 - k] + early;
            }
        }
        for (ULONG side = 0; side < 2; ++side) {
            float* w = m_Reverb[side];
            // Saves the last 20 samples of this pass, in time order, before the shift drops them.
            for (ULONG i = 0; i < kEarlyDelay; ++i) {
                m_Carried[side][i] = w[kPlane - 1 - (kSubBlock - kEarlyDelay + i)];
            }
            // Source and destination overlap, so this has to be a move rather than a copy.
            RtlMoveMemory(w + kSubBlock, w, (kPlane - kSubBlock) * sizeof(float));
            float filtered[kSubBlock];
            SpectralIirBlock(&m_ReverbLowPass[side], Dry[side] + kSubBlock * j, filtered, kSubBlock);
            for (ULONG k = 0; k < kSubBlock; ++k) {
                // Stored in reverse, because the line runs from newest to oldest: filtered[127]
                // goes to w[0].
                w[kSubBlock - 1 - k] = 0.2f * filtered[k];
            }
        }
    }
}

// ------------------------------------------------------------ stage B

CFxSpectralB::CFxSpectralB(CFxParams* Params)
    : CFxSpectralStage(Params, 0), m_ulInitWord(0), m_ulLimit(1), m_ulCrossFeed(1), m_ulLfe(1), m_fSpread(0) {
    // Loaded once here; SetupBuffers clears histories only and leaves these taps alone.
    RtlCopyMemory(m_CrossFeed, g_SpectralCrossFeedB, sizeof(m_CrossFeed));
}

ULONG CFxSpectralB::Init() {
    PAGED_CODE();
    SetupBuffers();
    return 1;
}

VOID CFxSpectralB::SetupBuffers() {
    RtlZeroMemory(m_Previous, sizeof(m_Previous));
    RtlZeroMemory(m_CrossHistory, sizeof(m_CrossHistory));
    SpectralLimiterReset(&m_Limiter, m_ulScale24);
    m_ulInitWord = SPECTRAL_INIT_B;
}

VOID CFxSpectralB::ReadParameters(ULONG* CentreOn, FLOAT* Centre, ULONG* HarmonicsOn, FLOAT* Harmonics) {
    *CentreOn = FxLoad(m_pParams->SpectralBInt1);
    *Centre = FxLoad(m_pParams->SpectralBFloat1);
    *HarmonicsOn = FxLoad(m_pParams->SpectralBInt2);
    *Harmonics = FxLoad(m_pParams->SpectralBFloat2);
    const FLOAT spread = FxLoad(m_pParams->SpectralBStrength);
    // Negative and NaN values become 0, which leaves the front pair unchanged.
    m_fSpread = spread > 0.0f ? spread : 0.0f;
}

VOID CFxSpectralB::RenderBlock() {
    if (m_ulInitWord != SPECTRAL_INIT_B) {
        SetupBuffers();
    }
    float* const* p = m_PlanePointers;
    const float f = m_fSpread;
    // Moves part of each front channel to the rear on the same side: a spread of 0.25 leaves 0.75
    // in front and adds 0.25 behind. The LFE, when enabled, joins the centre.
    for (ULONG n = 0; n < SPECTRAL_BLOCK; ++n) {
        const float l = p[FX_CH_FL][n], r = p[FX_CH_FR][n];
        p[FX_CH_FL][n] = (1 - f) * l;
        p[FX_CH_RL][n] += f * l;
        p[FX_CH_FR][n] = (1 - f) * r;
        p[FX_CH_RR][n] += f * r;
        p[FX_CH_C][n] = 0.707f * p[FX_CH_C][n] + (m_ulLfe ? 0.707f * p[FX_CH_LFE][n] : 0.0f);
    }

    // Each input's last 32 samples of the previous block and its new block,
    // through its pair of filters; the centre reaches both sides alike.
    struct ROUTE {
        ULONG Channel;
        const float* Left;
        const float* Right;
    };
    // Left and right inputs use the same two filters swapped, so the rendering is
    // mirror-symmetric.
    const ROUTE routes[5] = {
        {FX_CH_FL, g_SpectralFirB[0], g_SpectralFirB[1]}, {FX_CH_FR, g_SpectralFirB[1], g_SpectralFirB[0]},
        {FX_CH_RL, g_SpectralFirB[2], g_SpectralFirB[3]}, {FX_CH_RR, g_SpectralFirB[3], g_SpectralFirB[2]},
        {FX_CH_C, g_SpectralFirB[0], g_SpectralFirB[0]},
    };
    float acc[2][2 * SPECTRAL_BLOCK] = {};
    for (ULONG k = 0; k < 5; ++k) {
        float sequence[SPECTRAL_LOOKAHEAD + SPECTRAL_BLOCK];
        // The old samples give the filters their past, so the first new output already has all 32
        // taps filled.
        RtlCopyMemory(sequence, m_Previous[k] + SPECTRAL_BLOCK - SPECTRAL_LOOKAHEAD,
                      SPECTRAL_LOOKAHEAD * sizeof(float));
        RtlCopyMemory(sequence + SPECTRAL_LOOKAHEAD, p[routes[k].Channel], SPECTRAL_BLOCK * sizeof(float));
        SpectralFirAccumulate(sequence, SPECTRAL_LOOKAHEAD + SPECTRAL_BLOCK, routes[k].Left, acc[0]);
        SpectralFirAccumulate(sequence, SPECTRAL_LOOKAHEAD + SPECTRAL_BLOCK, routes[k].Right, acc[1]);
        // Saved after the spread and centre mix, so the next block continues from the very signal
        // filtered here.
        RtlCopyMemory(m_Previous[k], p[routes[k].Channel], SPECTRAL_BLOCK * sizeof(float));
    }
    // The block aligned with its input: full convolutions past the carried part.
    const float* mixed[2] = {acc[0] + SPECTRAL_LOOKAHEAD, acc[1] + SPECTRAL_LOOKAHEAD};
    float sides[2][SPECTRAL_BLOCK];
    if (m_ulCrossFeed) {
        for (ULONG s = 0; s < 2; ++s) {
            float own[SPECTRAL_BLOCK], other[SPECTRAL_BLOCK];
            SpectralFir32(mixed[s], m_CrossHistory[s], m_CrossFeed[0], own);
            SpectralFir32(mixed[1 - s], m_CrossHistory[1 - s], m_CrossFeed[1], other);
            for (ULONG n = 0; n < SPECTRAL_BLOCK; ++n) {
                sides[s][n] = own[n] + other[n];
            }
        }
        // A separate loop, because each side above also reads the other side's history; updating
        // inside that loop would give the second side the wrong past.
        for (ULONG s = 0; s < 2; ++s) {
            RtlCopyMemory(m_CrossHistory[s], mixed[s] + SPECTRAL_BLOCK - (SPECTRAL_FIR_TAPS - 1),
                          (SPECTRAL_FIR_TAPS - 1) * sizeof(float));
        }
    } else {
        RtlCopyMemory(sides[0], mixed[0], sizeof(sides[0]));
        RtlCopyMemory(sides[1], mixed[1], sizeof(sides[1]));
    }
    if (m_ulLimit) {
        SpectralLimiter(sides[0], sides[1], &m_Limiter, m_Rendered[0], m_Rendered[1]);
    } else {
        RtlCopyMemory(m_Rendered, sides, sizeof(sides));
    }
}

// ------------------------------------------------------------ creation

CFxSpectral* CreateSpectralA(CFxEngineCore* Engine) {
    PAGED_CODE();
    CFxSpectralA* stage = new CFxSpectralA(Engine != NULL ? Engine->Params() : NULL);
    // On failure the destructor finds m_bTransform FALSE and releases nothing. The caller gets
    // NULL and no stage to free.
    if (stage != NULL && stage->Init() == 0) {
        delete stage;
        stage = NULL;
    }
    return stage;
}

CFxSpectral* CreateSpectralB(CFxEngineCore* Engine) {
    PAGED_CODE();
    CFxSpectralB* stage = new CFxSpectralB(Engine != NULL ? Engine->Params() : NULL);
    if (stage != NULL) {
        // The result is ignored because this Init always returns 1: stage B needs no shared
        // transform.
        stage->Init();
    }
    return stage;
}
