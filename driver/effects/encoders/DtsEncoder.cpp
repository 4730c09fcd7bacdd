// CDtsEncoder's analysis half: input, the 32-band analysis filter bank,
// transient modes, the ADPCM prediction, scale factors and the LFE path.
// The allocation, the bitstream and the burst are in DtsBitstream.cpp.
#include "DtsEncoder.h"
#include "pooltag.h"

#include <math.h>
#include <new>
#include <string.h>

namespace {

constexpr ULONG kEncoderTag = PoolTag("DTSE");
constexpr double kLfeInputGain = 3.102837678156222e-5;
constexpr double kLfeScaleCap = 8317638.0;
constexpr double kLfeStep = 0.035;
constexpr double kCoefficientUnit = 8192.0;  // codebook coefficients are in 2^-13
// A subband is predicted only when its vector takes the power down by more
// than this factor (4.5 dB): smaller gains do not pay for the index.
constexpr double kPredictionGain = 2.8284271;

// The ratio of the second subsubframe's power to the first's above which a
// subband is coded as transient; it rises with frequency.
constexpr double kTransientRatio[DTS_SUBBANDS] = {
    6.0,    6.315,  6.63,   6.945,  7.26,   7.575,  7.89,   8.205,  8.52,   8.835,  9.165,
    9.48,   9.795,  10.11,  10.425, 10.74,  11.055, 11.37,  11.685, 12.0,   1498.5, 1498.5,
    1498.5, 1498.5, 1498.5, 1498.5, 1498.5, 1498.5, 1498.5, 1498.5, 1498.5, 1498.5,
};

// The LFE's decimation low-pass, three sections of (c1, c2, c3, c4):
// w = x + c1 w2 + c2 w1, y = w + c3 w2 + c4 w1.
constexpr double kLfeSections[3][4] = {
    {-0.9698530866436986, 1.96960407249979, 1.0, -1.964335822149963},
    {-0.9787938538720836, 1.978554576467962, 1.0, -1.995184724925547},
    {-0.9925096137076496, 1.99227870892631, 1.0, -1.997418059349576},
};

// Stream channel of each coded channel: C, L, R, SL, SR, LFE.
constexpr ULONG kInputChannel[DTS_INPUT_CHANNELS] = {2, 0, 1, 4, 5, 3};

LONG Clamp24(LONG v) {
    return v < -8388608 ? -8388608 : v > 8388607 ? 8388607 : v;
}

}  // namespace

NTSTATUS CDtsEncoder::Create(ULONG InputBits, CDtsEncoder** Encoder) {
    *Encoder = nullptr;
    void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(CDtsEncoder), kEncoderTag);
    if (block == nullptr) {
        DbgPrint("[CDtsEncoder::Create] no memory for the encoder\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    memset(block, 0, sizeof(CDtsEncoder));
    *Encoder = new (block) CDtsEncoder(InputBits);
    return STATUS_SUCCESS;
}

void CDtsEncoder::Free() {
    this->~CDtsEncoder();
    ExFreePoolWithTag(this, kEncoderTag);
}

CDtsEncoder::CDtsEncoder(ULONG InputBits)
    : m_Pcmr(InputBits > 16 ? 6 : 0), m_bWide(InputBits > 16), m_Random(0x2F6E2B1u) {
    WriteHeader();
    for (ULONG i = 0; i < DTS_SCALE_ENTRIES - 4; ++i) {
        m_Thresholds[i] = (double(g_DtsScaleFactors[i]) + double(g_DtsScaleFactors[i + 1])) / 2.0;
    }
    for (ULONG g = 0; g < DTS_CODEBOOK_GROUPS; ++g) {
        for (ULONG i = 0; i < DTS_PREDICTOR_ORDER; ++i) {
            LONG sum = 0;
            for (ULONG e = 0; e < DTS_GROUP_VECTORS; ++e) {
                sum += g_DtsAdpcmCodebook[g * DTS_GROUP_VECTORS + e][i];
            }
            m_GroupMeans[g][i] = SHORT(floor(double(sum) / DTS_GROUP_VECTORS + 0.5));
        }
    }
}

void CDtsEncoder::EncodeFrame(const VOID* Input, UCHAR* Burst) {
    ReadInput(Input);
    m_Transients = 0;
    m_PredictedCount = 0;
    for (ULONG ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
        Analyse(ch);
        ChooseScales(ch);
    }
    EncodeLfe();
    for (ULONG ch = 0; ch < DTS_PRIMARY_CHANNELS; ++ch) {
        for (ULONG sb = DTS_CODED_SUBBANDS; sb < DTS_SUBBANDS; ++sb) {
            m_VqIndexes[ch][sb - DTS_CODED_SUBBANDS] = USHORT(NextVqIndex());
        }
    }
    Allocate();
    Quantise();

    // A payload that happens to hold the sync word would let a receiver
    // lock onto it: switch one more subband to two scales, which moves
    // every later bit, and write the audio again.
    m_Reencodes = 0;
    for (ULONG pass = 0;; ++pass) {
        ResetWriter();
        WriteAudio();
        if (m_pProbe != nullptr) {
            m_pProbe(m_Frame, pass, m_pProbeContext);
        }
        if (!HasFalseSync()) {
            break;
        }
        if (pass == DTS_MAX_REENCODES || !MakeExtraTransient()) {
            DbgPrint("[CDtsEncoder::EncodeFrame] sync word left in the payload after %lu re-encodes\n", pass);
            break;
        }
        Quantise();
        ++m_Reencodes;
    }
    // The decoder predicts the next frame from what it reconstructed here.
    memcpy(m_AdpcmHistory, m_NextHistory, sizeof(m_AdpcmHistory));
    WriteBurst(Burst);
}

void CDtsEncoder::ReadInput(const VOID* Input) {
    for (ULONG ch = 0; ch < DTS_INPUT_CHANNELS; ++ch) {
        const ULONG from = kInputChannel[ch];
        LONG* out = m_Input[ch];
        if (m_bWide) {
            const LONG* in = static_cast<const LONG*>(Input) + from;
            for (ULONG n = 0; n < DTS_FRAME_SAMPLES; ++n) {
                out[n] = in[n * DTS_INPUT_CHANNELS] >> 8;
            }
        } else {
            const SHORT* in = static_cast<const SHORT*>(Input) + from;
            for (ULONG n = 0; n < DTS_FRAME_SAMPLES; ++n) {
                out[n] = LONG(in[n * DTS_INPUT_CHANNELS]) * 256;
            }
        }
    }
    // One 24-bit step on the centre keeps its subbands off exact zero.
    for (ULONG n = 0; n < DTS_FRAME_SAMPLES; ++n) {
        m_Input[0][n] = Clamp24(m_Input[0][n] + 1);
    }
}

void CDtsEncoder::Analyse(ULONG Channel) {
    double* x = m_History[Channel];
    for (ULONG step = 0; step < DTS_SUBBAND_SAMPLES; ++step) {
        memmove(x, x + NEO_SUBBANDS, (NEO_PROTOTYPE_TAPS - NEO_SUBBANDS) * sizeof(double));
        const LONG* in = m_Input[Channel] + step * NEO_SUBBANDS;
        for (ULONG n = 0; n < NEO_SUBBANDS; ++n) {
            x[NEO_PROTOTYPE_TAPS - NEO_SUBBANDS + n] = double(in[n]) * DTS_ANALYSIS_GAIN;
        }
        double z[2 * NEO_SUBBANDS];
        for (ULONG j = 0; j < 2 * NEO_SUBBANDS; ++j) {
            double sum = 0.0;
            for (ULONG m = 0; m < 8; ++m) {
                sum += x[j + 64 * m] * g_NeoPrototype[j + 64 * m];
            }
            z[j] = sum;
        }
        double y[NEO_SUBBANDS];
        for (ULONG i = 0; i < NEO_SUBBANDS; ++i) {
            y[i] = z[i] - z[31 - i] - z[32 + i] - z[63 - i];
        }
        double bands[NEO_SUBBANDS];
        m_Transform.Transform32(y, bands);
        for (ULONG k = 0; k < DTS_SUBBANDS; ++k) {
            m_Subband[Channel][k][step] = 0.25 * bands[k];
        }
    }
}

UCHAR CDtsEncoder::ScaleIndexOf(double Scale) const {
    // The first threshold at or above the scale; the thresholds rise.
    ULONG low = 0, high = DTS_SCALE_ENTRIES - 4;
    while (low < high) {
        const ULONG mid = (low + high) / 2;
        if (m_Thresholds[mid] >= Scale) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return UCHAR(low);
}

void CDtsEncoder::ChooseScales(ULONG Channel) {
    for (ULONG sb = 0; sb < DTS_SUBBANDS; ++sb) {
        const double* s = m_Subband[Channel][sb];
        double e1 = 0.0, e2 = 0.0;
        for (ULONG n = 0; n < 8; ++n) {
            e1 += s[n] * s[n];
            e2 += s[8 + n] * s[8 + n];
        }
        e1 /= 8.0;
        e2 /= 8.0;
        double rms[2];
        m_Predicted[Channel][sb] = FALSE;
        m_CodebookIndex[Channel][sb] = 0;
        if (e1 * kTransientRatio[sb] > e2 || sb >= DTS_CODED_SUBBANDS) {
            m_Tmode[Channel][sb] = 0;
            double power = (e1 + e2) / 2.0;
            if (sb < DTS_PREDICTED_SUBBANDS && Predict(Channel, sb, &power)) {
                ++m_PredictedCount;
            }
            m_Weight[Channel][sb] = power;
            rms[0] = rms[1] = sqrt(power);
        } else {
            m_Tmode[Channel][sb] = 1;
            m_Weight[Channel][sb] = e2;
            rms[0] = sqrt(e1);
            rms[1] = sqrt(e2);
            ++m_Transients;
        }
        for (ULONG k = 0; k < 2; ++k) {
            const UCHAR index = ScaleIndexOf(rms[k]);
            m_ScaleIndex[Channel][sb][k] = index;
            m_Scale[Channel][sb][k] = double(g_DtsScaleFactors[index]);
        }
    }
}

double CDtsEncoder::Prediction(const SHORT* Vector, const double* Sample) {
    double sum = 0.0;
    for (ULONG i = 0; i < DTS_PREDICTOR_ORDER; ++i) {
        sum += double(Vector[i]) * Sample[-1 - LONG(i)];
    }
    const double p = floor(sum / kCoefficientUnit + 0.5);
    return p < -8388608.0 ? -8388608.0 : p > 8388607.0 ? 8388607.0 : p;
}

ULONG CDtsEncoder::NearestVector(const double Target[DTS_PREDICTOR_ORDER]) const {
    const auto distance = [Target](const SHORT* v) {
        double d = 0.0;
        for (ULONG i = 0; i < DTS_PREDICTOR_ORDER; ++i) {
            const double e = Target[i] - double(v[i]);
            d += e * e;
        }
        return d;
    };
    ULONG group = 0;
    double best = distance(m_GroupMeans[0]);
    for (ULONG g = 1; g < DTS_CODEBOOK_GROUPS; ++g) {
        const double d = distance(m_GroupMeans[g]);
        if (d < best) {
            best = d;
            group = g;
        }
    }
    const ULONG first = group * DTS_GROUP_VECTORS;
    ULONG index = first;
    best = distance(g_DtsAdpcmCodebook[first]);
    for (ULONG e = first + 1; e < first + DTS_GROUP_VECTORS; ++e) {
        const double d = distance(g_DtsAdpcmCodebook[e]);
        if (d < best) {
            best = d;
            index = e;
        }
    }
    return index;
}

BOOLEAN CDtsEncoder::Predict(ULONG Channel, ULONG Band, double* Power) {
    // The reconstructed history, then this frame's samples.
    double x[DTS_PREDICTOR_ORDER + DTS_SUBBAND_SAMPLES];
    memcpy(x, m_AdpcmHistory[Channel][Band], sizeof(m_AdpcmHistory[Channel][Band]));
    memcpy(x + DTS_PREDICTOR_ORDER, m_Subband[Channel][Band], sizeof(m_Subband[Channel][Band]));
    constexpr ULONG length = DTS_PREDICTOR_ORDER + DTS_SUBBAND_SAMPLES;
    double r[DTS_PREDICTOR_ORDER + 1];
    for (ULONG lag = 0; lag <= DTS_PREDICTOR_ORDER; ++lag) {
        r[lag] = 0.0;
        for (ULONG n = lag; n < length; ++n) {
            r[lag] += x[n] * x[n - lag];
        }
    }
    if (r[0] <= 0.0) {
        return FALSE;
    }
    // Levinson-Durbin; a[i] weights the sample i + 1 back. A sequence the
    // lower orders already predict exactly leaves the rest at zero.
    double a[DTS_PREDICTOR_ORDER] = {};
    double error = r[0];
    for (ULONG m = 0; m < DTS_PREDICTOR_ORDER && error > 0.0; ++m) {
        double acc = r[m + 1];
        for (ULONG j = 0; j < m; ++j) {
            acc -= a[j] * r[m - j];
        }
        const double k = acc / error;
        double next[DTS_PREDICTOR_ORDER];
        for (ULONG j = 0; j < m; ++j) {
            next[j] = a[j] - k * a[m - 1 - j];
        }
        for (ULONG j = 0; j < m; ++j) {
            a[j] = next[j];
        }
        a[m] = k;
        error *= 1.0 - k * k;
    }
    double target[DTS_PREDICTOR_ORDER];
    for (ULONG i = 0; i < DTS_PREDICTOR_ORDER; ++i) {
        target[i] = a[i] * kCoefficientUnit;
    }
    const ULONG index = NearestVector(target);
    const SHORT* vector = g_DtsAdpcmCodebook[index];
    double residual = 0.0;
    for (ULONG n = DTS_PREDICTOR_ORDER; n < length; ++n) {
        const double e = x[n] - Prediction(vector, x + n);
        residual += e * e;
    }
    residual /= DTS_SUBBAND_SAMPLES;
    if (*Power <= residual * kPredictionGain) {
        return FALSE;
    }
    m_Predicted[Channel][Band] = TRUE;
    m_CodebookIndex[Channel][Band] = USHORT(index);
    *Power = residual;
    return TRUE;
}

void CDtsEncoder::EncodeLfe() {
    double kept[DTS_LFE_SAMPLES];
    const LONG* in = m_Input[DTS_INPUT_CHANNELS - 1];
    for (ULONG n = 0; n < DTS_FRAME_SAMPLES; ++n) {
        double v = double(in[n]) * kLfeInputGain;
        for (ULONG s = 0; s < 3; ++s) {
            const double* c = kLfeSections[s];
            double* w = m_LfeState[s];  // w[0] = w1, w[1] = w2
            const double wn = v + c[0] * w[1] + c[1] * w[0];
            v = wn + c[2] * w[1] + c[3] * w[0];
            w[1] = w[0];
            w[0] = wn;
        }
        if (n % 64 == 63) {
            kept[n / 64] = v;
        }
    }
    double power = 0.0;
    for (double v : kept) {
        power += v * v;
    }
    double level = sqrt(power / DTS_LFE_SAMPLES);
    level = level < kLfeScaleCap ? level : kLfeScaleCap;
    level = level > double(g_DtsScaleFactors[0]) ? level : double(g_DtsScaleFactors[0]);
    ULONG index = 0;
    while (index < 125 && double(g_DtsScaleFactors[index]) < level) {
        ++index;
    }
    m_LfeScaleIndex = UCHAR(index);
    const double step = kLfeStep * double(g_DtsScaleFactors[index]);
    for (ULONG i = 0; i < DTS_LFE_SAMPLES; ++i) {
        const double q = floor(kept[i] / step + 0.5);
        m_LfeSamples[i] = q < -128.0 ? -128 : q > 127.0 ? 127 : LONG(q);
    }
}
