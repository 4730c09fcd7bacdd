// The Neo decoder: design, the sub-block core (filter bank, band steering,
// dominance tracking, band matrices) and the dimension mix.
#include "NeoDecoder.h"

#include <math.h>
#include <string.h>

#include "FxAlloc.h"

namespace {

// Turns a stereo pair into five or seven channels in place, 32 frames at a time. Left and right
// are split into 32 subbands, and the levels of left, right, their sum and their difference give
// each band a left/right position (lr) and a centre/surround position (cs). That position blends a
// matrix from the grid that Design loaded, and the matrixed subbands are synthesised back into the
// engine's channels. Envelopes, steering and filter histories carry over between sub-blocks, so an
// instance must be fed one stream in order. The constructor runs Design once, and SetMode runs it
// again when the mode changes.
constexpr double kPi = 3.14159265358979323846;
constexpr double kInputScale = 2965820.799975424;   // 2^21 * sqrt(2)
constexpr double kOutputScale = 1.52587890625e-05;  // 2^-16
constexpr double kSqrt2 = 1.4142135623730951;
// A ratio of plain magnitudes, not decibels: a level dominates another when it is more than 32
// times as large.
constexpr double kDominance = 32.0;
constexpr ULONG kSubBlock = NEO_SUBBANDS;

// Engine channels.
constexpr ULONG kOutLeft = 0, kOutRight = 1, kOutLs = 2, kOutRs = 3, kOutCentre = 4, kOutLb = 6, kOutRb = 7;

// Weight of the new value in each band's envelope; Design stores the complement beside it. Low
// bands get small weights and so follow the signal more slowly.
const double kBandSmoothingB[NEO_BANDS] = {0.05, 0.15, 0.25, 0.3, 0.35, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.5, 0.5};
// Replaces the table above in every band while m_bSlowBands is set.
const double kSlowBandB = 0.005;
// Subbands per band. Both width tables must add up to 32, because ProcessSubBlock walks the
// subbands by these widths: nine ones and 2 + 4 + 8 + 9 here, ten ones and 2 + 4 + 16 below.
const ULONG kBandWidths[NEO_BANDS] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 4, 8, 9};
const ULONG kHighRateBandWidths[NEO_BANDS] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 4, 16};
// Weight of the new position for each steering speed, slowest first, before RateFactor scales it.
// BandMatrix picks the index.
const double kSteerSpeedB[NEO_SPEEDS] = {0.001, 0.004, 0.0125, 0.05};

// Row 0 selects speed 3, row 1 speed 2 and row 2 speed 1, so in each column the values must fall
// from row to row for the tests in BandMatrix to reach the slower speeds.
const double kThresholds[3][NEO_BANDS] = {
    {0.95, 0.9, 0.8, 0.8, 0.8, 0.8, 0.7, 0.7, 0.7, 0.7, 0.7, 0.7, 0.7},
    {0.9, 0.7, 0.6, 0.5, 0.45, 0.45, 0.45, 0.45, 0.45, 0.45, 0.45, 0.4, 0.4},
    {0.6, 0.4, 0.3, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.2, 0.2},
};

// Dimension table: (keep, move) for 0..7.
const FLOAT kDimension[8][2] = {{0.0f, 1.0f},       {0.378f, 0.9258f},  {0.5345f, 0.8452f}, {0.6547f, 0.7559f},
                                {0.7559f, 0.6547f}, {0.8452f, 0.5345f}, {0.9258f, 0.378f},  {1.0f, 0.0f}};

// Grid nodes: (left, right input) weights of left, centre, right, left
// surround, back and right surround.
const double kFiveTop[3][NEO_COEFFICIENTS] = {
    {0.86, -0.254, 0.354, 0.354, -0.254, 0.254, 0.5, -0.5, 0, 0, 0, 0},
    {0.354, -0.354, 0.707, 0.707, -0.354, 0.354, 0.354, -0.354, 0, 0, 0.354, -0.354},
    {0.254, -0.254, 0.354, 0.354, -0.254, 0.86, 0, 0, 0, 0, 0.5, -0.5},
};
// Mode 3 replaces just the cs = 1 row. Its middle node keeps 0.86 of left in the left output where
// the ordinary table keeps 0.354, so a centred signal stays much stronger in the front pair.
const double kFiveTopMode3[3][NEO_COEFFICIENTS] = {
    {0.95, -0.1, 0.254, 0.254, -0.1, 0.6, 0.5, -0.5, 0, 0, 0, 0},
    {0.86, -0.254, 0.354, 0.354, -0.254, 0.86, 0.354, -0.354, 0, 0, 0.354, -0.354},
    {0.6, -0.1, 0.254, 0.254, -0.1, 0.95, 0, 0, 0, 0, 0.5, -0.5},
};
// The six nodes that follow the top row: three for cs = 0, then three for cs = -1, each ordered lr
// = 1, 0, -1. Columns 8 and 9, the back weights, are zero because five outputs have no back pair.
const double kFiveRest[6][NEO_COEFFICIENTS] = {
    {1, 0, 0, 0.5, 0, 0.707, 0, 0, 0, 0, 0, -0.354},
    {0.707, 0, 0.5, 0.5, 0, 0.707, 0.5, -0.5, 0, 0, 0.5, -0.5},
    {0.707, 0, 0.5, 0, 0, 1, 0.354, 0, 0, 0, 0, 0},
    {0.077, 0.154, 0.077, 0.154, 0.154, 0.308, 1, -0.414, 0, 0, 0, 0},
    {0.154, 0.154, 0.25, 0.25, 0.154, 0.154, 0.5, -0.5, 0, 0, 0.5, -0.5},
    {0.308, 0.154, 0.154, 0.077, 0.154, 0.077, 0, 0, 0, 0, 0.414, -1},
};
// Differs from the five-output table in the middle node alone, where part of the difference signal
// moves from the surrounds to the back.
const double kSevenTop[3][NEO_COEFFICIENTS] = {
    {0.86, -0.254, 0.354, 0.354, -0.254, 0.254, 0.5, -0.5, 0, 0, 0, 0},
    {0.354, -0.354, 0.707, 0.707, -0.354, 0.354, 0.25, -0.25, 0.354, -0.354, 0.25, -0.25},
    {0.254, -0.254, 0.354, 0.354, -0.254, 0.86, 0, 0, 0, 0, 0.5, -0.5},
};
const double kSevenTopMode3[3][NEO_COEFFICIENTS] = {
    {0.95, -0.1, 0.254, 0.254, -0.1, 0.6, 0.5, -0.5, 0, 0, 0, 0},
    {0.86, -0.254, 0.354, 0.354, -0.254, 0.86, 0.25, -0.25, 0.354, -0.354, 0.25, -0.25},
    {0.6, -0.1, 0.254, 0.254, -0.1, 0.95, 0, 0, 0, 0, 0.5, -0.5},
};
// At cs = -1, lr = 0 the surround weights are zero and the back takes 0.707 and -0.707, where the
// five-output table gives each surround 0.5 and -0.5.
const double kSevenRest[6][NEO_COEFFICIENTS] = {
    {1, 0, 0, 0.5, 0, 0.707, 0, 0, 0, 0, 0, -0.354},
    {0.707, 0, 0.5, 0.5, 0, 0.707, 0.354, -0.354, 0.5, -0.5, 0.354, -0.354},
    {0.707, 0, 0.5, 0, 0, 1, 0.354, 0, 0, 0, 0, 0},
    {0.077, 0.154, 0.077, 0.154, 0.154, 0.308, 1, -0.414, 0, 0, 0, 0},
    {0.154, 0.154, 0.25, 0.25, 0.154, 0.154, 0, 0, 0.707, -0.707, 0, 0},
    {0.308, 0.154, 0.154, 0.077, 0.154, 0.077, 0, 0, 0, 0, 0.414, -1},
};

// Scales the per-sub-block steering weights so that the time constants stay close to those at
// 48000 Hz, the default. A sub-block at 96000 lasts half as long, so its weight is halved; at
// 44100 it lasts 48000 / 44100, about 1.088 times as long.
double RateFactor(ULONG SampleRate) {
    switch (SampleRate) {
    case 32000:
        return 1.5;
    case 44100:
        return 1.088;
    case 64000:
        return 1.0 / 1.3333;
    case 88200:
        return 1.0 / 1.8375;
    case 96000:
        return 0.5;
    case 176400:
    case 192000:
        return 0.25;
    default:
        return 1.0;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The 32-point DCT-IV.

CNeoTransform::CNeoTransform() {
    // Level 0, 1 and 2 hold the factors for 32, 16 and 8 points; the 4-point case is computed
    // directly from the matrices below.
    for (ULONG level = 0; level < 3; ++level) {
        const ULONG n = 32 >> level;
        for (ULONG k = 0; k < n / 2; ++k) {
            m_Dct4Cos[level][k] = 1.0 / (2.0 * cos((2 * k + 1) * kPi / (4.0 * n)));
            // The sign is part of the factor: for output N - 1 - k the DCT-IV half changes sign
            // and the DCT-III half does not, so (a - b) times a negative factor gives b - a over 2
            // sin.
            m_Dct4Sin[level][k] = -1.0 / (2.0 * sin((2 * k + 1) * kPi / (4.0 * n)));
        }
    }
    for (ULONG level = 0; level < 2; ++level) {
        const ULONG n = 16 >> level;
        for (ULONG k = 0; k < n / 2; ++k) {
            m_Dct3Cos[level][k] = 1.0 / (2.0 * cos((2 * k + 1) * kPi / (2.0 * n)));
        }
    }
    for (ULONG k = 0; k < 4; ++k) {
        for (ULONG n = 0; n < 4; ++n) {
            m_Dct4Direct[k][n] = cos(kPi * (2 * n + 1) * (2 * k + 1) / 16.0);
            // The n = 0 term has full weight, not the half weight some definitions of the DCT-III
            // use, and the recursion in Dct4 and Dct3 relies on that.
            m_Dct3Direct[k][n] = cos(kPi * n * (2 * k + 1) / 8.0);
        }
    }
}

VOID CNeoTransform::Transform32(const double* In, double* Out) const {
    Dct4(In, Out, 32);
}

// A DCT-IV of N points from a DCT-IV of the pair sums and a DCT-III of the
// shifted pair sums, each of N / 2 points.
VOID CNeoTransform::Dct4(const double* In, double* Out, ULONG N) const {
    // In and Out must not overlap, since Out is written here while In is still being read.
    if (N == 4) {
        for (ULONG k = 0; k < 4; ++k) {
            Out[k] = m_Dct4Direct[k][0] * In[0] + m_Dct4Direct[k][1] * In[1] + m_Dct4Direct[k][2] * In[2] +
                     m_Dct4Direct[k][3] * In[3];
        }
        return;
    }
    const ULONG half = N / 2;
    double sums[16], shifted[16], a[16], b[16];
    // Multiplying the transform by 2 cos((2k + 1) pi / 4N) turns each input into two neighbouring
    // cosines. The even ones collect In[2i - 1] + In[2i], and the first has no left neighbour. The
    // cosine past the last sample is zero, so In[N - 1] appears in sums alone.
    shifted[0] = In[0];
    for (ULONG i = 0; i < half; ++i) {
        sums[i] = In[2 * i] + In[2 * i + 1];
        if (i > 0) {
            shifted[i] = In[2 * i - 1] + In[2 * i];
        }
    }
    Dct4(sums, a, half);
    Dct3(shifted, b, half);
    const ULONG level = Level(N);
    for (ULONG k = 0; k < half; ++k) {
        // Dividing by the cosine undoes the multiplication. The two half-size results serve output
        // k and its mirror N - 1 - k, so half the loop count fills Out.
        Out[k] = (a[k] + b[k]) * m_Dct4Cos[level][k];
        Out[N - 1 - k] = (a[k] - b[k]) * m_Dct4Sin[level][k];
    }
}

// A DCT-III of N points from DCT-IIIs of the even samples and of the odd
// pair sums.
VOID CNeoTransform::Dct3(const double* In, double* Out, ULONG N) const {
    if (N == 4) {
        for (ULONG k = 0; k < 4; ++k) {
            Out[k] = m_Dct3Direct[k][0] * In[0] + m_Dct3Direct[k][1] * In[1] + m_Dct3Direct[k][2] * In[2] +
                     m_Dct3Direct[k][3] * In[3];
        }
        return;
    }
    const ULONG half = N / 2;
    // N is 8 or 16 here, so every element below half is set; zeroed so the
    // compiler need not prove it.
    double even[8] = {}, odd[8] = {}, e[8], o[8];
    // The same product trick on the odd samples: the first has no predecessor, and the term beyond
    // the last one has a zero cosine.
    odd[0] = In[1];
    for (ULONG i = 0; i < half; ++i) {
        even[i] = In[2 * i];
        if (i > 0) {
            odd[i] = In[2 * i - 1] + In[2 * i + 1];
        }
    }
    Dct3(even, e, half);
    Dct3(odd, o, half);
    const ULONG level = N == 16 ? 0 : 1;
    for (ULONG k = 0; k < half; ++k) {
        const double scaled = o[k] * m_Dct3Cos[level][k];
        Out[k] = e[k] + scaled;
        // Mirroring k flips the sign of the odd-sample part and leaves the even part as it is.
        Out[N - 1 - k] = e[k] - scaled;
    }
}

// ---------------------------------------------------------------------------
// The decoder.

PVOID CNeoDecoder::operator new(size_t Size) noexcept {
    return FxAlloc(Size);
}

VOID CNeoDecoder::operator delete(PVOID Block) {
    if (Block != NULL) {
        FxFree(Block);
    }
}

// The pool is not zeroed: every state the core reads starts cleared, and the
// decoder is designed for mode 0 so that it is defined before any SetMode.
CNeoDecoder::CNeoDecoder(ULONG Outputs, ULONG SampleRate)
    : m_ulOutputs(Outputs == 7 ? 7 : 5),
      m_ulSampleRate(SampleRate),
      m_ulMode(0),
      m_ulDimension(7),
      m_CentreGainEffective(1.0f),
      m_CentreGain(1.0f),
      m_DimKeep(1.0f),
      m_DimMove(0.0f),
      m_DimMoveBack(0.0f),
      m_bSlowBands(FALSE),
      m_bForce(FALSE),
      m_WidebandLr(0),
      m_WidebandCs(0),
      m_ulHistoryIndex(0) {
    memset(m_SynthesisHistory, 0, sizeof(m_SynthesisHistory));
    memset(m_Accumulator, 0, sizeof(m_Accumulator));
    memset(m_Wideband, 0, sizeof(m_Wideband));
    memset(m_BandFast, 0, sizeof(m_BandFast));
    memset(m_BandEnv, 0, sizeof(m_BandEnv));
    memset(m_Steering, 0, sizeof(m_Steering));
    memset(m_History, 0, sizeof(m_History));
    memset(m_HistorySet, 0, sizeof(m_HistorySet));
    memset(m_Ranks, 0, sizeof(m_Ranks));
    Design(0, 1.0f);
}

// In modes other than 2 the gain is stored without being heard, and SetMode hands it to Design
// when mode 2 is chosen.
VOID CNeoDecoder::SetCentreGain(FLOAT Gain) {
    m_CentreGain = Gain;
    if (m_ulMode == 2) {
        m_CentreGainEffective = Gain;
    }
}

// Values above 14 are clamped. Setting 7 leaves the gains untouched because DimensionMix returns
// early for it.
VOID CNeoDecoder::SetDimension(ULONG Dimension) {
    m_ulDimension = Dimension > 14 ? 14 : Dimension;
    if (m_ulDimension < 7) {
        // The pairs keep constant power: setting 3 gives keep 0.6547 and move 0.7559, whose
        // squares add up to 1. The centre goes to two back channels, so each gets 0.7071 of the
        // move gain, about 0.5345.
        m_DimKeep = kDimension[m_ulDimension][0];
        m_DimMove = kDimension[m_ulDimension][1];
        m_DimMoveBack = 0.7071f * kDimension[m_ulDimension][1];
    } else if (m_ulDimension > 7) {
        // Above 7 the roles change: keep is the share of the surrounds added to the fronts, and
        // move is what the surrounds retain. Setting 14 reads entry 7 (1, 0), which folds the
        // surrounds fully forward and silences them.
        m_DimKeep = kDimension[m_ulDimension - 7][0];
        m_DimMove = kDimension[m_ulDimension - 7][1];
        m_DimMoveBack = kDimension[m_ulDimension - 7][1];
    }
}

// An unchanged mode is skipped because Design clears the analysis history, which would interrupt
// running audio.
VOID CNeoDecoder::SetMode(ULONG Mode) {
    if (Mode != m_ulMode) {
        Design(Mode, m_CentreGain);
    }
}

// Rebuilds everything that depends on mode or rate. Envelopes, steering positions and the
// synthesis history are kept, so a mode change continues from the current steering.
VOID CNeoDecoder::Design(ULONG Mode, FLOAT CentreGain) {
    m_CentreGain = CentreGain;
    m_ulMode = Mode;
    memset(m_AnalysisHistory, 0, sizeof(m_AnalysisHistory));
    m_CentreGainEffective = 1.0f;

    for (ULONG band = 0; band < NEO_BANDS; ++band) {
        m_BandSmoothing[band][0] = kBandSmoothingB[band];
        m_BandSmoothing[band][1] = 1.0 - kBandSmoothingB[band];
        m_BandWidths[band] = kBandWidths[band];
    }
    for (ULONG speed = 0; speed < NEO_SPEEDS; ++speed) {
        // Reloaded from the table on each call, as the rate factor is multiplied in further down
        // and would otherwise build up over repeated mode changes.
        m_SteerSmoothing[speed][0] = kSteerSpeedB[speed];
    }

    const ULONG step = m_ulSampleRate >= 176400 ? 4 : m_ulSampleRate >= 88200 ? 2 : 1;
    for (ULONG row = 0; row < 3; ++row) {
        for (ULONG band = 0; band < NEO_BANDS; ++band) {
            // At higher rates a band covers higher frequencies, so it borrows the threshold of a
            // later band. With step 2, band 3 reads entry 6, and bands 6 and up read entry 12.
            const ULONG entry = band * step;
            m_Thresholds[row][band] = kThresholds[row][entry < 12 ? entry : 12];
        }
    }

    const BOOL seven = m_ulOutputs == 7;
    const double(*top)[NEO_COEFFICIENTS] =
        Mode == 3 ? (seven ? kSevenTopMode3 : kFiveTopMode3) : (seven ? kSevenTop : kFiveTop);
    // Grid node = 3 * row + column: nodes 0 to 2 are the cs = 1 row, and the copy below fills 3 to
    // 8. The five and seven tables have equal sizes, so one sizeof fits both.
    memcpy(m_Grid[0], top, sizeof(kFiveTop));
    memcpy(m_Grid[3], seven ? kSevenRest : kFiveRest, sizeof(kFiveRest));

    if (Mode == 2) {
        m_CentreGainEffective = CentreGain;
        // Must come before the rate scaling, so that speeds 2 and 3 get the same scaled weight in
        // mode 2.
        m_SteerSmoothing[3][0] = m_SteerSmoothing[2][0];
    }
    const double factor = RateFactor(m_ulSampleRate);
    for (ULONG speed = 0; speed < NEO_SPEEDS; ++speed) {
        m_SteerSmoothing[speed][0] *= factor;
        m_SteerSmoothing[speed][1] = 1.0 - m_SteerSmoothing[speed][0];
    }
    if (m_ulSampleRate >= 64000) {
        memcpy(m_BandWidths, kHighRateBandWidths, sizeof(m_BandWidths));
    }
}

// Frames should be a multiple of 32. Of 100 frames, 96 are decoded and the last 4 keep what the
// buffers held.
VOID CNeoDecoder::Process(FLOAT* const* Channels, ULONG Frames) {
    for (ULONG offset = 0; offset + kSubBlock <= Frames; offset += kSubBlock) {
        ProcessSubBlock(Channels, offset);
        DimensionMix(Channels, offset);
    }
}

// The ratio law of two envelopes, with the reshaping of a dominant
// difference.
VOID CNeoDecoder::Steer(double Left, double Right, double Sum, double Difference, double* Lr, double* Cs) {
    // Positive lr leans left, positive cs towards the sum. The added 4 keeps silence at 0 and
    // stops tiny levels from steering: 396 against 96 gives 1 - 100 / 400 = 0.75.
    double lr = Left < Right ? (Left + 4.0) / (Right + 4.0) - 1.0 : 1.0 - (Right + 4.0) / (Left + 4.0);
    double cs = Sum < Difference ? (Sum + 4.0) / (Difference + 4.0) - 1.0 : 1.0 - (Difference + 4.0) / (Sum + 4.0);
    if (cs < 0.0) {
        // k grows with the square of the level and reaches 1 at 35355, where both branches agree,
        // so there is no step. Near zero the factors are close to 1 and the ratios stay as they
        // are.
        if (Difference <= 35355.0) {
            const double k = Difference * Difference * 8e-10;
            cs *= (2.0 * cs * cs - 0.3889) * k + 1.0;
            lr *= (7.0 * lr * lr - 0.75) * k + 1.0;
        } else {
            cs *= 2.0 * cs * cs + 0.6111;
            // Pulls small values in and pushes large ones out: 0.2 becomes about 0.106 and 0.5
            // becomes 1.0, while 0.75 would exceed 3. Hence the clamp below, which the grid blend
            // and the square roots for the back pair depend on.
            lr *= 7.0 * lr * lr + 0.25;
        }
    }
    *Lr = lr < -1.0 ? -1.0 : lr > 1.0 ? 1.0 : lr;
    *Cs = cs < -1.0 ? -1.0 : cs;
}

// The history runs oldest to newest, with the new 32 samples at the end. m_Windowed is scratch
// shared by both inputs; the result stays apart in m_Subbands[Input].
VOID CNeoDecoder::Analyse(ULONG Input) {
    double* h = m_AnalysisHistory[Input];
    memcpy(h + NEO_PROTOTYPE_TAPS - kSubBlock, m_Input[Input], kSubBlock * sizeof(double));
    for (ULONG n = 0; n < NEO_PROTOTYPE_TAPS; ++n) {
        m_Windowed[n] = g_NeoPrototype[n] * h[n];
    }
    double folded[2 * NEO_SUBBANDS];
    for (ULONG j = 0; j < 2 * NEO_SUBBANDS; ++j) {
        double sum = 0.0;
        for (ULONG m = 0; m < 8; ++m) {
            sum += m_Windowed[j + 64 * m];
        }
        folded[j] = sum;
    }
    double combined[NEO_SUBBANDS];
    for (ULONG i = 0; i < NEO_SUBBANDS; ++i) {
        // Uses the symmetry of the cosines to fold 64 sums into the 32 inputs of a DCT-IV.
        combined[i] = folded[i] - folded[31 - i] - folded[32 + i] - folded[63 - i];
    }
    m_Transform.Transform32(combined, m_Subbands[Input]);
    // Leaves the last 32 slots stale; the next call overwrites them first.
    memmove(h, h + kSubBlock, (NEO_PROTOTYPE_TAPS - kSubBlock) * sizeof(double));
}

// Here the history runs newest first, opposite to Analyse. Stepping by 64 reads every second past
// transform, and the upper half of the accumulator carries each one's remaining 32 samples into
// the next call.
VOID CNeoDecoder::Synthesise(ULONG Output, double* Raw) {
    double* g = m_SynthesisHistory[Output];
    double* s = m_Accumulator[Output];
    m_Transform.Transform32(m_OutSubbands[Output], g);
    for (ULONG m = 0; m < 8; ++m) {
        const double* w = g_NeoPrototype + 64 * m;
        const double* y = g + 64 * m;
        for (ULONG i = 0; i < NEO_SUBBANDS; ++i) {
            const double p = y[i], q = y[31 - i];
            s[i] += w[i] * (p - q);
            s[32 + i] -= w[32 + i] * (p + q);
        }
    }
    for (ULONG i = 0; i < NEO_SUBBANDS; ++i) {
        Raw[i] = s[i];
        // Overlap-add: the second half becomes the start of the next output, and the freed half
        // must be cleared because the loop above adds to it.
        s[i] = s[32 + i];
        s[32 + i] = 0.0;
    }
    memmove(g + kSubBlock, g, (NEO_PROTOTYPE_TAPS - kSubBlock) * sizeof(double));
}

// The three largest values and the bands of the first two; a later band
// displaces a rank only when strictly greater.
VOID CNeoDecoder::Rank(const double* Values, RANKS* Ranks) {
    // Starting below zero lets silent bands rank too, so the indices are valid even without a
    // signal. For 5, 9, 9 the values end as 9, 9, 5 and the indices as 1 and 2.
    double v[3] = {-1.0, -1.0, -1.0};
    ULONG index[2] = {0, 0};
    for (ULONG band = 0; band < NEO_BANDS; ++band) {
        const double x = Values[band];
        if (x > v[0]) {
            v[2] = v[1], v[1] = v[0], v[0] = x;
            index[1] = index[0], index[0] = band;
        } else if (x > v[1]) {
            v[2] = v[1], v[1] = x;
            index[1] = band;
        } else if (x > v[2]) {
            v[2] = x;
        }
    }
    memcpy(Ranks->Value, v, sizeof(v));
    memcpy(Ranks->Index, index, sizeof(index));
}

// Adjusts the fresh band steering before it is smoothed, so it must run after the band loop of
// ProcessSubBlock and before BandMatrix.
VOID CNeoDecoder::TrackDominance() {
    Rank(m_BandFast[0], &m_Ranks[0]);
    Rank(m_BandFast[1], &m_Ranks[1]);
    const RANKS& left = m_Ranks[0];
    const RANKS& right = m_Ranks[1];

    // Comparing with the third rank means that one or two bands carry nearly the whole channel, as
    // with a tone that straddles a band edge.
    UCHAR flags[2] = {UCHAR(left.Value[0] > kDominance * left.Value[2]),
                      UCHAR(right.Value[0] > kDominance * right.Value[2])};
    // A channel over 32 times weaker than the other does not count as dominant, as its peak may be
    // mere leakage.
    if (right.Value[0] > kDominance * left.Value[0]) {
        flags[0] = 0;
    }
    if (left.Value[0] > kDominance * right.Value[0]) {
        flags[1] = 0;
    }
    for (ULONG c = 0; c < 2; ++c) {
        // m_HistorySet is the number of flags set in the ring: add the new one, drop the one it
        // replaces. Both channels share the index, so it advances once, at the end.
        m_HistorySet[c] += flags[c];
        m_HistorySet[c] -= m_History[c][m_ulHistoryIndex];
        m_History[c][m_ulHistoryIndex] = flags[c];
    }

    // Band 0 alone is too narrow to steer unless a strong low tone is in it.
    if (m_ulSampleRate <= 96000 && (left.Index[0] != 0 || left.Value[0] <= kDominance * left.Value[2]) &&
        (right.Index[0] != 0 || right.Value[0] <= kDominance * right.Value[2])) {
        // Copies the whole structure, so band 0 also takes over the smoothed positions of band 1.
        m_Steering[0] = m_Steering[1];
    }

    if (m_HistorySet[0] == NEO_HISTORY_BLOCKS && m_HistorySet[1] == NEO_HISTORY_BLOCKS) {
        // Takes effect in the next sub-block, since the envelopes of this one are already
        // computed.
        m_bSlowBands = TRUE;
        if ((left.Index[0] <= 2 && left.Index[1] <= 2) || (right.Index[0] <= 2 && right.Index[1] <= 2)) {
            for (ULONG r = 0; r < 2; ++r) {
                m_Steering[left.Index[r]].Lr = m_WidebandLr;
                m_Steering[left.Index[r]].Cs = m_WidebandCs;
            }
            // Makes BandMatrix use speed 3 for every band, in this sub-block already. It stays set
            // until either history count falls below full.
            m_bForce = TRUE;
        }
    } else {
        m_bSlowBands = FALSE;
        m_bForce = FALSE;
        if (left.Index[0] == right.Index[0] && left.Index[0] <= 2 && left.Index[1] == right.Index[1] &&
            left.Index[1] <= 2) {
            // Both channels have the same two strongest low bands, so the second follows the first
            // and the pair is steered to one place. The smoothed copies are left to catch up by
            // themselves.
            m_Steering[left.Index[1]].Lr = m_Steering[left.Index[0]].Lr;
            m_Steering[left.Index[1]].Cs = m_Steering[left.Index[0]].Cs;
        }
    }
    m_ulHistoryIndex = (m_ulHistoryIndex + 1) % NEO_HISTORY_BLOCKS;
}

// Picks the band's steering speed, resets the other copies to it and
// interpolates the band's twelve coefficients from the grid.
VOID CNeoDecoder::BandMatrix(ULONG Band, double* Coefficients, double* ChosenLr) {
    BAND_STEERING& steering = m_Steering[Band];
    const double lrNow = fabs(steering.Lr), csNow = fabs(steering.Cs);
    ULONG speed = 0;
    // The speed is chosen from the new, unsmoothed position: the further it lies from the middle
    // on either axis, the faster the band moves.
    if (m_bForce || lrNow >= m_Thresholds[0][Band] || csNow >= m_Thresholds[0][Band]) {
        speed = 3;
    } else if (lrNow >= m_Thresholds[1][Band] || csNow >= m_Thresholds[1][Band]) {
        speed = 2;
    } else if (lrNow >= m_Thresholds[2][Band] || csNow >= m_Thresholds[2][Band]) {
        speed = 1;
    }
    const double lr = steering.LrCopy[speed], cs = steering.CsCopy[speed];
    for (ULONG s = 0; s < NEO_SPEEDS; ++s) {
        // Whichever speed is picked next then starts from the position now in use, so changing
        // speed causes no jump.
        steering.LrCopy[s] = lr;
        steering.CsCopy[s] = cs;
    }
    *ChosenLr = lr;

    // Column 0 is lr = 1, column 2 lr = -1; row 0 is cs = 1, row 2 cs = -1.
    const ULONG column = lr >= 0.0 ? 0 : 1;
    // t is the distance from the column with the smaller lr. For lr = -0.25, column is 1 and t is
    // 0.75, giving 0.75 of the lr = 0 node and 0.25 of the lr = -1 node.
    const double t = lr >= 0.0 ? lr : lr + 1.0;
    const ULONG row = cs >= 0.0 ? 0 : 1;
    const double u = cs >= 0.0 ? cs : cs + 1.0;
    for (ULONG c = 0; c < NEO_COEFFICIENTS; ++c) {
        // The pointer runs over three consecutive nodes of m_Grid, so the nodes must lie next to
        // each other in memory.
        const double* upperRow = &m_Grid[3 * row][0];
        const double* lowerRow = &m_Grid[3 * (row + 1)][0];
        const double upper =
            upperRow[(column + 1) * NEO_COEFFICIENTS + c] -
            (upperRow[(column + 1) * NEO_COEFFICIENTS + c] - upperRow[column * NEO_COEFFICIENTS + c]) * t;
        const double lower =
            lowerRow[(column + 1) * NEO_COEFFICIENTS + c] -
            (lowerRow[(column + 1) * NEO_COEFFICIENTS + c] - lowerRow[column * NEO_COEFFICIENTS + c]) * t;
        Coefficients[c] = (upper - lower) * u + lower;
    }
}

VOID CNeoDecoder::ProcessSubBlock(FLOAT* const* Channels, ULONG Offset) {
    // Input and wideband detection.
    double sums[4] = {0, 0, 0, 0};
    for (ULONG i = 0; i < kSubBlock; ++i) {
        // The input must be fully read here, because the synthesis below overwrites the same two
        // channels.
        const double l = Channels[kOutLeft][Offset + i] * kInputScale;
        const double r = Channels[kOutRight][Offset + i] * kInputScale;
        m_Input[0][i] = l;
        m_Input[1][i] = r;
        sums[0] += fabs(l);
        sums[1] += fabs(r);
        sums[2] += fabs(l + r);
        sums[3] += fabs(l - r);
    }
    m_Wideband[0] = 0.1 * (sums[0] / 32.0) + 0.9 * m_Wideband[0];
    m_Wideband[1] = 0.1 * (sums[1] / 32.0) + 0.9 * m_Wideband[1];
    // 45.2548 is 32 times the square root of 2, so that sum and difference compare with the single
    // channels. A left-only signal then has equal sum and difference, which gives cs = 0.
    m_Wideband[2] = 0.1 * (sums[2] / 45.254833984) + 0.9 * m_Wideband[2];
    m_Wideband[3] = 0.1 * (sums[3] / 45.254833984) + 0.9 * m_Wideband[3];
    Steer(m_Wideband[0], m_Wideband[1], m_Wideband[2], m_Wideband[3], &m_WidebandLr, &m_WidebandCs);

    Analyse(0);
    Analyse(1);
    const double* xl = m_Subbands[0];
    const double* xr = m_Subbands[1];

    // Band envelopes and steering.
    ULONG first = 0;
    for (ULONG band = 0; band < NEO_BANDS; ++band) {
        const ULONG width = m_BandWidths[band];
        double x[4] = {0, 0, 0, 0};
        for (ULONG k = first; k < first + width; ++k) {
            x[0] += fabs(xl[k]);
            x[1] += fabs(xr[k]);
            x[2] += fabs(xl[k] + xr[k]);
            x[3] += fabs(xl[k] - xr[k]);
        }
        const double b = m_bSlowBands ? kSlowBandB : m_BandSmoothing[band][0];
        const double a = m_bSlowBands ? 1.0 - kSlowBandB : m_BandSmoothing[band][1];
        for (ULONG e = 0; e < 4; ++e) {
            const double value = x[e] / width / (e >= 2 ? kSqrt2 : 1.0);
            // Two stages: the fast level feeds the ranking in TrackDominance, and the slower
            // envelope made from it feeds the steering.
            m_BandFast[e][band] = 0.25 * value + 0.75 * m_BandFast[e][band];
            m_BandEnv[e][band] = b * m_BandFast[e][band] + a * m_BandEnv[e][band];
        }
        Steer(m_BandEnv[0][band], m_BandEnv[1][band], m_BandEnv[2][band], m_BandEnv[3][band], &m_Steering[band].Lr,
              &m_Steering[band].Cs);
        first += width;
    }

    TrackDominance();

    first = 0;
    for (ULONG band = 0; band < NEO_BANDS; ++band) {
        BAND_STEERING& steering = m_Steering[band];
        for (ULONG s = 0; s < NEO_SPEEDS; ++s) {
            // All four speeds advance from the same position, and BandMatrix then keeps one of
            // them.
            steering.LrCopy[s] = m_SteerSmoothing[s][0] * steering.Lr + m_SteerSmoothing[s][1] * steering.LrCopy[s];
            steering.CsCopy[s] = m_SteerSmoothing[s][0] * steering.Cs + m_SteerSmoothing[s][1] * steering.CsCopy[s];
        }
        double c[NEO_COEFFICIENTS];
        double lr;
        BandMatrix(band, c, &lr);
        double backLeft = 0.0, backRight = 0.0;
        if (m_ulOutputs == 7) {
            const double b = 0.707106781;
            // Pans the single back signal by lr. At 0 both gains are 0.7071; at 0.25 they are
            // about 1.06 and 0.61; at 1 the right one is zero.
            backLeft = lr < 0.0 ? b * sqrt(lr + 1.0) : b * (1.0 + sqrt(lr));
            backRight = lr < 0.0 ? b * (1.0 + sqrt(-lr)) : b * sqrt(1.0 - lr);
        }
        for (ULONG k = first; k < first + m_BandWidths[band]; ++k) {
            const double l = xl[k], r = xr[k];
            if (m_ulMode == 2) {
                // Mode 2 leaves the fronts unsteered but still sends them through the filter bank,
                // so they keep the same delay as the centre subtracted from them below.
                m_OutSubbands[NEO_OUT_LEFT][k] = l;
                m_OutSubbands[NEO_OUT_RIGHT][k] = r;
            } else {
                m_OutSubbands[NEO_OUT_LEFT][k] = c[0] * l + c[1] * r;
                m_OutSubbands[NEO_OUT_RIGHT][k] = c[4] * l + c[5] * r;
            }
            m_OutSubbands[NEO_OUT_CENTRE][k] = c[2] * l + c[3] * r;
            m_OutSubbands[NEO_OUT_SURROUND_LEFT][k] = c[6] * l + c[7] * r;
            m_OutSubbands[NEO_OUT_SURROUND_RIGHT][k] = c[10] * l + c[11] * r;
            const double back = c[8] * l + c[9] * r;
            m_OutSubbands[NEO_OUT_BACK_LEFT][k] = backLeft * back;
            m_OutSubbands[NEO_OUT_BACK_RIGHT][k] = backRight * back;
        }
        first += m_BandWidths[band];
    }

    // Synthesis into the engine's channels.
    double raw[NEO_OUTPUTS][NEO_SUBBANDS];
    // Relies on the two back outputs having the highest indices. With five outputs their channel
    // buffers are not written.
    const ULONG outputs = m_ulOutputs == 7 ? NEO_OUTPUTS : NEO_OUT_SURROUND_RIGHT + 1;
    for (ULONG o = 0; o < outputs; ++o) {
        Synthesise(o, raw[o]);
    }
    static const ULONG kChannel[NEO_OUTPUTS] = {kOutLeft, kOutRight, kOutCentre, kOutLs, kOutRs, kOutLb, kOutRb};
    for (ULONG o = 0; o < outputs; ++o) {
        const double gain = o == NEO_OUT_CENTRE ? m_CentreGainEffective * kOutputScale : kOutputScale;
        FLOAT* out = Channels[kChannel[o]] + Offset;
        for (ULONG i = 0; i < kSubBlock; ++i) {
            out[i] = FLOAT(gain * raw[o][i]);
        }
    }
    if (m_ulMode == 2) {
        // The extracted centre is taken out of both fronts in proportion to the gain it is played
        // at, so a gain of 0 leaves the fronts whole.
        const double removed = 0.7071 * m_CentreGain * kOutputScale;
        for (ULONG i = 0; i < kSubBlock; ++i) {
            Channels[kOutLeft][Offset + i] -= FLOAT(removed * raw[NEO_OUT_CENTRE][i]);
            Channels[kOutRight][Offset + i] -= FLOAT(removed * raw[NEO_OUT_CENTRE][i]);
        }
    }
}

VOID CNeoDecoder::DimensionMix(FLOAT* const* Channels, ULONG Offset) {
    if (m_ulDimension == 7) {
        return;
    }
    FLOAT* left = Channels[kOutLeft] + Offset;
    FLOAT* right = Channels[kOutRight] + Offset;
    FLOAT* centre = Channels[kOutCentre] + Offset;
    FLOAT* ls = Channels[kOutLs] + Offset;
    FLOAT* rs = Channels[kOutRs] + Offset;
    const BOOL seven = m_ulOutputs == 7;
    FLOAT* lb = seven ? Channels[kOutLb] + Offset : NULL;
    FLOAT* rb = seven ? Channels[kOutRb] + Offset : NULL;
    for (ULONG i = 0; i < kSubBlock; ++i) {
        if (m_ulDimension < 7) {
            // The surrounds must take their share before the fronts are scaled further down, or
            // the keep gain would apply twice. The other branch likewise adds to the fronts first.
            ls[i] += m_DimMove * left[i];
            rs[i] += m_DimMove * right[i];
            if (seven) {
                lb[i] += m_DimMoveBack * centre[i];
                rb[i] += m_DimMoveBack * centre[i];
            }
            left[i] *= m_DimKeep;
            right[i] *= m_DimKeep;
            centre[i] *= m_DimKeep;
        } else {
            left[i] += m_DimKeep * ls[i];
            right[i] += m_DimKeep * rs[i];
            ls[i] *= m_DimMove;
            rs[i] *= m_DimMove;
            if (seven) {
                // With seven outputs the back pair folds into the centre, mirroring the way the
                // centre feeds it below 7.
                centre[i] += m_DimKeep * (lb[i] + rb[i]);
                lb[i] *= m_DimMoveBack;
                rb[i] *= m_DimMoveBack;
            }
        }
    }
}
