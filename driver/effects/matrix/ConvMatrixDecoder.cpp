// The Pro Logic IIx steering core: configuration, the 8-frame matrix step,
// the steering update and the converter's output stage.
#include "ConvMatrixDecoder.h"

namespace {

constexpr ULONG kSteps = 16;
constexpr ULONG kStepFrames = 8;
constexpr double kInputScale = 3.0517578125e-5;  // 1 / 32768
constexpr double kSqrtHalf = 0.707106781;
constexpr double kRestingCancel = 0.0707106781;
constexpr ULONG kOutputConfiguration = 9;  // every channel but the LFE, backs included

// Engine channel buffers.
constexpr ULONG kEngineLeft = 0, kEngineRight = 1, kEngineLs = 2, kEngineRs = 3, kEngineCentre = 4, kEngineLfe = 5;
// Decoder buffers.
constexpr ULONG kL = 0, kC = 1, kR = 2, kLs = 3, kRs = 4, kLb = 6, kRb = 7;

// Output matrix set B: the passive row, then the rows scaled by kL, kR, kC,
// kS, kBL and kBR; one column per coefficient m0..m9.
const double kSetB[7][10] = {
    {0.37, 0, 0.262, 0.262, 0, 0.37, 0.38, -0.085, -0.085, 0.38},
    {0.16, 0, -0.27, 0, 0, 0, -0.386, 0, 0.096, 0},
    {0, 0, 0, -0.27, 0, 0.16, 0, 0.096, 0, -0.386},
    {-0.19065, -0.19065, 0.112, 0.112, -0.19065, -0.19065, -0.1465, -0.1465, -0.1465, -0.1465},
    {-0.19245, 0.19245, 0, 0, 0.19245, -0.19245, 0.03485, -0.03485, -0.03485, 0.03485},
    {-0.1425, 0.1425, 0, 0, 0, 0, 0.1755, -0.1755, 0.185, -0.185},
    {0, 0, 0, 0, 0.1425, -0.1425, -0.185, 0.185, -0.1755, 0.1755},
};
// Set C (panorama): B with row 1 m6 and row 2 m9 at 0.127.
const double kSetC[7][10] = {
    {0.37, 0, 0.262, 0.262, 0, 0.37, 0.38, -0.085, -0.085, 0.38},
    {0.16, 0, -0.27, 0, 0, 0, 0.127, 0, 0.096, 0},
    {0, 0, 0, -0.27, 0, 0.16, 0, 0.096, 0, 0.127},
    {-0.19065, -0.19065, 0.112, 0.112, -0.19065, -0.19065, -0.1465, -0.1465, -0.1465, -0.1465},
    {-0.19245, 0.19245, 0, 0, 0.19245, -0.19245, 0.03485, -0.03485, -0.03485, 0.03485},
    {-0.1425, 0.1425, 0, 0, 0, 0, 0.1755, -0.1755, 0.185, -0.185},
    {0, 0, 0, 0, 0.1425, -0.1425, -0.185, 0.185, -0.1755, 0.1755},
};

const double kDimension[8] = {0, 0.35511, 0.46947, 0.58779, 0.80902, 0.88295, 0.93483, 0.999969};
const double kRotationP[7] = {0.8125, 0.875, 0.9375, 0.999969, 0.9375, 0.875, 0.8125};
const double kRotationQ[7] = {-0.1875, -0.125, -0.0625, 0, 0.0625, 0.125, 0.1875};

}  // namespace

// Per-rate coefficients. A biquad computes b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2,
// the shelf c1 x + c2 x1 - c0 y1; smoothing pairs are (b, a) of a one-pole.
struct MATRIX_RATE_SET {
    double detectorA[5];  // a1, a2, b0, b1, b2
    double detectorB[5];
    double shelf[3];  // c0, c1, c2
    double envelope[2];
    double steering[2];
    ULONG signalDelay;  // values, two per frame
};

namespace {

// Rate index 1 (44100 Hz) and 2 (every other rate).
const MATRIX_RATE_SET kRateSets[2] = {
    {{0.411880695, 0.208514226, 0.202549365, 0.40509873, 0.202549365},
     {-1.752862449, 0.755497064, 0.917156803, -1.754179756, 0.837022953},
     {-0.594419751, 0.662874807, -0.257294558},
     {2.8344e-05, 0.999971656},
     {0.069992249, 0.930007751},
     440},
    {{0.226534312, 0.187758256, 0.176786571, 0.353573142, 0.176786571},
     {-1.770839276, 0.773085703, 0.923165903, -1.771962489, 0.848796586},
     {-0.622688391, 0.656897666, -0.279586058},
     {2.6041e-05, 0.999973959},
     {0.064493015, 0.935506985},
     480},
};

inline double RunBiquad(const double* c, double* State, double x) {
    // State: x1, x2, y1, y2
    const double y = c[2] * x + c[3] * State[0] + c[4] * State[1] - c[0] * State[2] - c[1] * State[3];
    State[1] = State[0];
    State[0] = x;
    State[3] = State[2];
    State[2] = y;
    return y;
}

inline double Magnitude(double v) {
    return v < 0 ? -v : v;
}

inline double Larger(double a, double b) {
    return a > b ? a : b;
}

}  // namespace

CConvMatrixDecoder* CConvMatrixDecoder::Create() {
    auto* self = static_cast<CConvMatrixDecoder*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(CConvMatrixDecoder), MATRIX_DECODER_POOL_TAG));
    if (self != NULL) {
        RtlZeroMemory(self, sizeof(*self));
    }
    return self;
}

VOID CConvMatrixDecoder::Free(CConvMatrixDecoder* Decoder) {
    if (Decoder == NULL) {
        return;
    }
    for (ALLPASS_CROSSOVER_STATE*& crossover : Decoder->m_pCrossovers) {
        if (crossover != NULL) {
            ExFreePoolWithTag(crossover, MATRIX_CROSSOVER_POOL_TAG);
            crossover = NULL;
        }
    }
    if (Decoder->m_pScratch != NULL) {
        ExFreePoolWithTag(Decoder->m_pScratch, MATRIX_CROSSOVER_POOL_TAG);
    }
    for (double* line : Decoder->m_pSurroundDelay) {
        if (line != NULL) {
            ExFreePoolWithTag(line, MATRIX_DECODER_POOL_TAG);
        }
    }
    ExFreePoolWithTag(Decoder, MATRIX_DECODER_POOL_TAG);
}

BOOLEAN CConvMatrixDecoder::Init(ULONG SampleRate, BOOLEAN Boost) {
    PAGED_CODE();
    m_ulSampleRate = SampleRate;
    m_bBoost = Boost;
    m_ulMode = 3;
    m_ulCentreWidth = 7;
    m_ulDimension = 3;
    m_dOutputGain = 1.0;
    m_bResetDone = FALSE;

    // The 10 ms surround delay plus one block, whatever the rate.
    m_ulSurroundDelayFrames = ULONG(ULONGLONG(SampleRate) * 10 / 1000);
    const SIZE_T lineBytes = (SIZE_T(m_ulSurroundDelayFrames) + MATRIX_BLOCK_FRAMES) * sizeof(double);
    for (double*& line : m_pSurroundDelay) {
        if (line == NULL) {
            line = static_cast<double*>(ExAllocatePoolWithTag(NonPagedPool, lineBytes, MATRIX_DECODER_POOL_TAG));
            if (line == NULL) {
                return FALSE;
            }
        }
    }
    ClearOutputs();

    const ULONG crossovers = m_ulTwoCrossovers ? 2 : 4;
    for (ULONG i = 0; i < crossovers; ++i) {
        if (m_pCrossovers[i] == NULL) {
            m_pCrossovers[i] = static_cast<ALLPASS_CROSSOVER_STATE*>(
                ExAllocatePoolWithTag(NonPagedPool, sizeof(ALLPASS_CROSSOVER_STATE), MATRIX_CROSSOVER_POOL_TAG));
            if (m_pCrossovers[i] == NULL) {
                return FALSE;
            }
        }
        AllpassCrossoverInit(m_pCrossovers[i], 80.0f, float(SampleRate));
    }
    if (m_pScratch == NULL) {
        m_pScratch = static_cast<float*>(ExAllocatePoolWithTag(NonPagedPool, 2048, MATRIX_CROSSOVER_POOL_TAG));
        if (m_pScratch == NULL) {
            return FALSE;
        }
    }
    return TRUE;
}

VOID CConvMatrixDecoder::ClearOutputs() {
    RtlZeroMemory(m_Buffers, sizeof(m_Buffers));
    RtlZeroMemory(m_Delay, sizeof(m_Delay));
    const SIZE_T lineBytes = (SIZE_T(m_ulSurroundDelayFrames) + MATRIX_BLOCK_FRAMES) * sizeof(double);
    for (double* line : m_pSurroundDelay) {
        if (line != NULL) {
            RtlZeroMemory(line, lineBytes);
        }
    }
}

VOID CConvMatrixDecoder::ResetState() {
    m_kL = m_kR = m_kC = m_kS = kRestingCancel;
    m_gL = m_gR = kSqrtHalf;
    RtlZeroMemory(m_DetectorA, sizeof(m_DetectorA));
    RtlZeroMemory(m_DetectorB, sizeof(m_DetectorB));
    RtlZeroMemory(m_Shelves, sizeof(m_Shelves));
    m_envL = m_envR = m_envC = m_envS = 0;
    m_lr = m_cs = 0;
    m_kBL = m_kBR = 0;
    m_x = m_xGain1 = m_xGain2 = 0;
    RtlZeroMemory(m_m, sizeof(m_m));
    RtlZeroMemory(m_inc, sizeof(m_inc));
    RtlZeroMemory(m_Delay, sizeof(m_Delay));
    m_ulDelayRead = 0;
}

VOID CConvMatrixDecoder::Configure(ULONG Word0, ULONG Word1) {
    if (!m_bResetDone) {
        m_bResetDone = TRUE;
        ResetState();
    }
    const ULONG mode = (Word0 >> 5) & 0xF;
    const ULONG rateIndex = (Word0 >> 12) & 0x7;
    const BOOLEAN hold = (Word1 & 0x1) != 0;
    const BOOLEAN shelf = (Word1 & 0x2) != 0;
    const BOOLEAN polarity = (Word1 & 0x4) != 0;
    const BOOLEAN panorama = (Word1 & 0x8) != 0;
    const ULONG dimension = (Word1 >> 4) & 0x7;
    const ULONG centreWidth = (Word1 >> 8) & 0xF;
    m_ulActiveMode = mode;
    if (mode == 3) {
        m_bHold = hold;
        m_bPolarity = polarity;
        m_bShelf = FALSE;
        m_bActivePanorama = FALSE;
        m_ulActiveDimension = 0;
        m_ulActiveCentreWidth = 7;
    } else {
        // Mode 2 holds the balance; mode 7 (and the modes whose output the
        // converter never uses) take every setting as given.
        m_bHold = mode == 2 ? TRUE : hold;
        m_bShelf = shelf;
        m_bPolarity = polarity;
        m_bActivePanorama = panorama;
        m_ulActiveDimension = dimension;
        m_ulActiveCentreWidth = centreWidth;
    }
    m_pTable = m_bActivePanorama ? kSetC : kSetB;

    const ULONG w = m_ulActiveCentreWidth;
    m_dFraction = 0;
    if (w < 4) {
        m_bShelf = FALSE;
        m_ulRotation = 3 - w;
        m_dFraction = 0.25 * w;
    } else if (w <= 10) {
        m_ulRotation = w - 4;
    } else {
        m_ulRotation = 17 - w;
        m_dFraction = 0.25 * (w - 10);
    }
    m_dDimensionSin = kDimension[m_ulActiveDimension];
    m_dDimensionCos = kDimension[7 - m_ulActiveDimension];
    if (m_bHold) {
        m_gL = m_gR = kSqrtHalf;
    }
    if (!m_bShelf) {
        RtlZeroMemory(m_Shelves, sizeof(m_Shelves));
    }
    m_pRate = &kRateSets[rateIndex == 1 ? 0 : 1];
}

VOID CConvMatrixDecoder::ProcessStep(ULONG Step) {
    const MATRIX_RATE_SET& rate = *m_pRate;
    double left[kStepFrames], right[kStepFrames];
    for (ULONG i = 0; i < kStepFrames; ++i) {
        const ULONG frame = Step * kStepFrames + i;
        double l = m_gL * m_Buffers[kL][frame];
        double r = m_gR * m_Buffers[kR][frame];
        if (m_ulRotation != 3) {
            const double p = kRotationP[m_ulRotation], q = kRotationQ[m_ulRotation];
            const double rotatedL = p * l + q * r;
            r = p * r + q * l;
            l = rotatedL;
        }
        left[i] = l;
        right[i] = r;
    }

    // Detector: band-limited copies, reduced by the cancellation factors.
    for (ULONG i = 0; i < kStepFrames; ++i) {
        double dl = RunBiquad(rate.detectorA, &m_DetectorA[0].x1, left[i]);
        dl = RunBiquad(rate.detectorB, &m_DetectorB[0].x1, dl);
        double dr = RunBiquad(rate.detectorA, &m_DetectorA[1].x1, right[i]);
        dr = RunBiquad(rate.detectorB, &m_DetectorB[1].x1, dr);
        double c = (dl + dr) / 2;
        double s = (dr - dl) / 2;
        dl -= m_kL * dl;
        dr -= m_kR * dr;
        c -= m_kC * c;
        s -= m_kS * s;
        const double b = rate.envelope[0], a = rate.envelope[1];
        m_envL = a * m_envL + b * Magnitude(dl);
        m_envR = a * m_envR + b * Magnitude(dr);
        m_envC = a * m_envC + b * Magnitude(c);
        m_envS = a * m_envS + b * Magnitude(s);
    }

    // Signal delay: about 5 ms of interleaved frames.
    for (ULONG i = 0; i < kStepFrames; ++i) {
        double* values[2] = {&left[i], &right[i]};
        for (double* v : values) {
            m_Delay[(m_ulDelayRead + rate.signalDelay) & 2047] = *v;
            *v = m_Delay[m_ulDelayRead];
            m_ulDelayRead = (m_ulDelayRead + 1) & 2047;
        }
    }

    const BOOLEAN shelf = m_bShelf && m_ulActiveCentreWidth != 14 && !m_bActivePanorama;
    for (ULONG i = 0; i < kStepFrames; ++i) {
        const double l = left[i], r = right[i];
        const double* m = m_m;
        const double outL = 2 * (m[0] * l + m[1] * r);
        const double outC = 2 * (m[2] * l + m[3] * r);
        const double outR = 2 * (m[4] * l + m[5] * r);
        const double a = m[6] * l + m[7] * r;
        double b = m[8] * l + m[9] * r;
        if (m_bPolarity) {
            b = -b;
        }
        double ls = 0.81752303794365 * a, lb = 0.74989420933246 * a;
        double rs = 0.81752303794365 * b, rb = 0.74989420933246 * b;
        if (m_x > 0) {
            ls *= m_xGain1;
            rs *= m_xGain1;
            lb *= m_xGain2;
            rb *= m_xGain2;
        }
        double surround[4] = {2 * ls, 2 * rs, 2 * lb, 2 * rb};
        for (ULONG j = 0; j < 10; ++j) {
            m_m[j] += m_inc[j];
        }
        if (shelf) {
            const double* c = m_pRate->shelf;
            for (ULONG k = 0; k < 4; ++k) {
                const double y = c[1] * surround[k] + c[2] * m_Shelves[k].x1 - c[0] * m_Shelves[k].y1;
                m_Shelves[k].x1 = surround[k];
                m_Shelves[k].y1 = y;
                surround[k] = y;
            }
        }
        const ULONG frame = Step * kStepFrames + i;
        m_Buffers[kL][frame] = outL * m_dOutputGain;
        m_Buffers[kC][frame] = outC * m_dOutputGain;
        m_Buffers[kR][frame] = outR * m_dOutputGain;
        m_Buffers[kLs][frame] = surround[0] * m_dOutputGain;
        m_Buffers[kRs][frame] = surround[1] * m_dOutputGain;
        m_Buffers[kLb][frame] = surround[2] * m_dOutputGain;
        m_Buffers[kRb][frame] = surround[3] * m_dOutputGain;
    }
}

double CConvMatrixDecoder::ScaledLog2(double x) {
    if (x >= 0.999969) {
        return 0;
    }
    if (x <= 1.0 / 65536) {
        return -1;
    }
    double m = x;
    ULONG n = 0;
    while (m < 0.5) {
        m *= 2;
        ++n;
    }
    return (-0.6654749 + 0.99642469 * m - 0.3309498 * m * m) * 0.25 - 0.0625 * n;
}

double CConvMatrixDecoder::ScaledExp2(double x) {
    if (x <= -1) {
        return 1.0 / 65536;
    }
    if (x >= 0) {
        return 0.999969;
    }
    const double scaled = -16 * x;
    LONG n = LONG(scaled);
    if (double(n) == scaled) {
        --n;
    }
    const double g = n + 16 * x;
    double r = 0.999969 + 0.6715729 * g + 0.1715729 * g * g;
    for (LONG i = 0; i < n; ++i) {
        r *= 0.5;
    }
    return r;
}

VOID CConvMatrixDecoder::UpdateSteering() {
    const double e = 1.5556349182e-5;
    auto clampSteer = [](double v) { return v < -1 ? -1 : (v > 0.999969 ? 0.999969 : v); };
    auto shape = [](double v) {
        if (Magnitude(v) < 0.240714) {
            return v * 2.871432;
        }
        return v > 0 ? v * 0.406707 + 0.593293 : v * 0.406707 - 0.593293;
    };
    double lr = clampSteer((ScaledLog2(m_envL + e) - ScaledLog2(m_envR + e)) * 0.795683 * 128);
    double cs = clampSteer((ScaledLog2(m_envC + e) - ScaledLog2(m_envS + e)) * 0.795683 * 128);
    lr = shape(lr);
    cs = shape(cs);
    const double b = m_pRate->steering[0], a = m_pRate->steering[1];
    m_lr = a * m_lr + b * lr;
    m_cs = a * m_cs + b * cs;

    m_kL = ScaledExp2(-0.24 + 0.2375 * m_lr);
    m_kR = ScaledExp2(-0.24 - 0.2375 * m_lr);
    m_kC = ScaledExp2(-0.24 + 0.2375 * m_cs);
    m_kS = ScaledExp2(-0.24 - 0.2375 * m_cs);

    m_x = 0;
    if (m_cs < 0 && m_ulActiveMode != 0) {
        m_x = Larger(0, Magnitude(m_cs) - Magnitude(0.75 * m_lr));
    }
    m_xGain1 = 1 + 0.27321725755621 * m_x * m_x - 0.87511008700272 * m_x;
    m_xGain2 = 1 + 0.02977700638048 * m_x * m_x + 0.22914840541369 * m_x;

    const double t = 0.79 * m_cs;
    double u = Larger(t, -m_lr) * 0.7255;
    double v = Larger(t, m_lr) * 0.7255;
    u = u < 0 ? u : 0;
    v = v < 0 ? v : 0;
    m_kBL = (ScaledExp2(2 * -0.15415 * u - 0.15415) - 0.1798371156511683) * 1.21927;
    m_kBR = (ScaledExp2(2 * -0.15415 * v - 0.15415) - 0.1798371156511683) * 1.21927;
    if (m_bActivePanorama) {
        m_kBL = m_kBR = 0;
    }

    // Centre width scales the factors for this update only.
    const ULONG w = m_ulActiveCentreWidth;
    const double f = m_dFraction;
    double kC = m_kC, kS = m_kS;
    if (w < 4) {
        kS *= f * f;
        kC *= f * f;
        m_kBL *= f;
        m_kBR *= f;
    } else if (w >= 11) {
        kS *= 1 - f;
        m_kBL *= 1 - f;
        m_kBR *= 1 - f;
    }

    double target[10];
    const double factors[7] = {1, m_kL, m_kR, kC, kS, m_kBL, m_kBR};
    for (ULONG j = 0; j < 10; ++j) {
        double sum = 0;
        for (ULONG row = 0; row < 7; ++row) {
            sum += factors[row] * m_pTable[row][j];
        }
        target[j] = sum;
    }
    if (m_ulActiveDimension != 0 || w < 4 || w > 10) {
        if (w < 4) {
            target[6] = 0.941559724 * target[0] - 0.871668312 * target[2] + target[6];
            target[9] = 0.941559724 * target[5] - 0.871668312 * target[3] + target[9];
            target[7] *= f;
            target[8] *= f;
        }
        const double z = (kC - 0.06961370028) * 0.271240572 * m_dDimensionSin;
        target[0] += z;
        target[1] += z;
        target[4] += z;
        target[5] += z;
        target[2] *= m_dDimensionCos;
        target[3] *= m_dDimensionCos;
        if (w < 4) {
            target[0] *= f * f;
            target[5] *= f * f;
            target[1] *= f;
            target[4] *= f;
            target[2] *= (2 - f) * f;
            target[3] *= (2 - f) * f;
        }
        if (w >= 11) {
            target[0] += f * target[6] / 3;
            target[1] += f * target[7] / 3;
            target[4] += f * target[8] / 3;
            target[5] += f * target[9] / 3;
            for (ULONG j = 6; j < 10; ++j) {
                target[j] *= 1 - f * f;
            }
        }
    }
    for (ULONG j = 0; j < 10; ++j) {
        m_inc[j] = (target[j] - m_m[j]) * 0.125;
    }
}

VOID CConvMatrixDecoder::WriteOutputs(float* const* Out, ULONG DelayMs) {
    const double scale = m_bBoost ? 46286.0 : 32768.0;
    for (ULONG n = 0; n < MATRIX_BLOCK_FRAMES; ++n) {
        Out[kEngineLeft][n] = float(scale * m_Buffers[kL][n]);
        Out[kEngineRight][n] = float(scale * m_Buffers[kR][n]);
        Out[kEngineCentre][n] = float(scale * m_Buffers[kC][n]);
        Out[kEngineLfe][n] = 0.0f;
    }
    if (DelayMs == 0) {
        for (ULONG n = 0; n < MATRIX_BLOCK_FRAMES; ++n) {
            Out[kEngineLs][n] = float(scale * m_Buffers[kLs][n]);
            Out[kEngineRs][n] = float(scale * m_Buffers[kRs][n]);
        }
        return;
    }
    const ULONG delay = m_ulSurroundDelayFrames;
    const ULONG sources[2] = {kLs, kRs};
    const ULONG targets[2] = {kEngineLs, kEngineRs};
    for (ULONG side = 0; side < 2; ++side) {
        double* line = m_pSurroundDelay[side];
        RtlCopyMemory(line + delay, m_Buffers[sources[side]], MATRIX_BLOCK_FRAMES * sizeof(double));
        for (ULONG n = 0; n < MATRIX_BLOCK_FRAMES; ++n) {
            Out[targets[side]][n] = float(scale * line[n]);
        }
        RtlMoveMemory(line, line + MATRIX_BLOCK_FRAMES, delay * sizeof(double));
    }
}

VOID CConvMatrixDecoder::Process(float* const* In, float* const* Out, ULONG Frames) {
    if (Frames != MATRIX_BLOCK_FRAMES || m_pScratch == NULL) {
        return;
    }
    for (ULONG n = 0; n < MATRIX_BLOCK_FRAMES; ++n) {
        m_Buffers[kL][n] = In[kEngineLeft][n] * kInputScale;
        m_Buffers[kR][n] = In[kEngineRight][n] * kInputScale;
    }
    const ULONG rateIndex = m_ulSampleRate == 44100 ? 1 : 2;
    const ULONG word0 = kOutputConfiguration | ((m_ulMode & 0xF) << 5) | (rateIndex << 12);
    const ULONG word1 = (m_ulBalanceHold ? 0x1 : 0) | (m_ulShelfAllowed ? 0x2 : 0) | (m_ulSurroundPolarity ? 0x4 : 0) |
                        (m_ulPanorama ? 0x8 : 0) | ((m_ulDimension & 0x7) << 4) | ((m_ulCentreWidth & 0xF) << 8) |
                        (m_ulAlternateMatrix ? 0x1000 : 0);
    Configure(word0, word1);
    for (ULONG step = 0; step < kSteps; ++step) {
        ProcessStep(step);
        UpdateSteering();
    }
    if (m_ulMode == 2 || m_ulMode == 3 || m_ulMode == 7) {
        WriteOutputs(Out, m_ulMode == 2 ? 0 : 10);
    }
    // The surrounds lose their bass; the low band is dropped.
    const ULONG channels[4] = {kEngineLs, kEngineRs, 6, 7};
    for (ULONG i = 0; i < 4 && m_pCrossovers[i] != NULL; ++i) {
        AllpassCrossoverProcess(m_pCrossovers[i], Out[channels[i]], Out[channels[i]], m_pScratch, MATRIX_BLOCK_FRAMES);
    }
}
