// CAc3Encoder's analysis half: input conditioning, the LFE low-pass,
// transient detection, the block transform and the exponents with their
// strategy. The allocation and the bitstream are in Ac3Bitstream.cpp.
#include "Ac3Encoder.h"
#include "pooltag.h"

#include <emmintrin.h>
#include <math.h>
#include <string.h>
#include <new>

namespace {

constexpr ULONG kEncoderTag = PoolTag("PcNw");
constexpr double kPi = 3.14159265358979323846;

// The LFE's 8th-order low-pass (passes 120 Hz, > 95 dB down from 200 Hz):
// b0, b1, b2, a1, a2 per section.
constexpr double kLfeLowPass[4][5] = {
    {0.063059, -0.126074, 0.063059, -1.988872, 0.988917},
    {0.222851, -0.445496, 0.222851, -1.994911, 0.995118},
    {0.008162, -0.016206, 0.008162, -1.991431, 0.99155},
    {0.134852, -0.269445, 0.134852, -1.998188, 0.998448},
};

// The transient detector's 4th-order high-pass (about -6 dB above 8 kHz).
constexpr double kTransientHighPass[2][5] = {
    {0.3501609, -0.6967755, 0.3501609, -0.7891901, 0.1865639},
    {0.4616118, -0.8963049, 0.4616118, -1.012085, 0.5611688},
};

constexpr double kSilencePeak = 0.0015259;
constexpr double kShortThreshold[3] = {0.1, 0.075, 0.05};
constexpr double kMildThreshold[3] = {0.4, 0.25, 0.15};

// One transposed direct-form II biquad step.
inline double BiquadStep(const double (&c)[5], double (&w)[2], double in) {
    const double out = c[0] * in + w[0];
    w[0] = c[1] * in - c[3] * out + w[1];
    w[1] = c[2] * in - c[4] * out;
    return out;
}

// Exponent of a clipped coefficient: halvings from 1, 0-24. For 0 < a <
// 0.5, the number just below a (a's bits less one) has the biased binary
// exponent 1022 - e; zero, whose bits less one are negative, gives 24.
UCHAR ExponentOf(double x) {
    const double a = fabs(x);
    LONGLONG bits;
    memcpy(&bits, &a, sizeof(bits));
    const LONGLONG e = 1022 - ((bits - 1) >> 52);
    return UCHAR(a >= 0.5 ? 0 : e > 24 ? 24 : e);
}

inline double Clip(double x) {
    return x >= 1.0 ? 0.99999999 : x < -1.0 ? -1.0 : x;
}

// Clip and ExponentOf over an even count of coefficients, a pair per SSE2
// vector with each lane's result that of the scalar code.
void ClipAndTakeExponents(double* c, ULONG Count, UCHAR* Exponents) {
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d belowOne = _mm_set1_pd(0.99999999);
    const __m128d minusOne = _mm_set1_pd(-1.0);
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d sign = _mm_set1_pd(-0.0);
    const __m128i bias = _mm_set1_epi32(1022);
    const __m128i deepest = _mm_set1_epi32(24);
    const __m128i zero = _mm_setzero_si128();
    for (ULONG k = 0; k < Count; k += 2) {
        __m128d x = _mm_loadu_pd(c + k);
        const __m128d high = _mm_cmpge_pd(x, one);
        x = _mm_max_pd(_mm_or_pd(_mm_and_pd(high, belowOne), _mm_andnot_pd(high, x)), minusOne);
        _mm_storeu_pd(c + k, x);
        const __m128d a = _mm_andnot_pd(sign, x);
        // The exponent field of a's bits less one, in each lane's low half;
        // zero's bits less one give 4095, and so a negative e.
        const __m128i field = _mm_srli_epi64(_mm_sub_epi64(_mm_castpd_si128(a), _mm_set1_epi64x(1)), 52);
        __m128i e = _mm_sub_epi32(bias, field);
        const __m128i outside = _mm_or_si128(_mm_cmpgt_epi32(e, deepest), _mm_cmplt_epi32(e, zero));
        e = _mm_or_si128(_mm_and_si128(outside, deepest), _mm_andnot_si128(outside, e));
        e = _mm_andnot_si128(_mm_castpd_si128(_mm_cmpge_pd(a, half)), e);
        Exponents[k] = UCHAR(_mm_cvtsi128_si32(e));
        Exponents[k + 1] = UCHAR(_mm_cvtsi128_si32(_mm_srli_si128(e, 8)));
    }
}

// Each group's least exponent, for groups of 1, 2 or 4 (Shift 0, 1, 2)
// members, eight groups a vector. Reads up to 32 bytes past a vector's
// first member.
void TakeGroupMinima(const UCHAR* Members, ULONG Groups, ULONG Shift, SHORT (&Value)[AC3_GROUP_SLOTS]) {
    const __m128i low = _mm_set1_epi16(0x00FF);
    const __m128i zero = _mm_setzero_si128();
    for (ULONG g = 0; g < Groups; g += 8) {
        const UCHAR* m = Members + (g << Shift);
        __m128i least;
        if (Shift == 0) {
            least = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(m)), zero);
        } else if (Shift == 1) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m));
            least = _mm_and_si128(_mm_min_epu8(x, _mm_srli_epi16(x, 8)), low);
        } else {
            const auto quads = [&](const UCHAR* q) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
                const __m128i pairs = _mm_and_si128(_mm_min_epu8(x, _mm_srli_epi16(x, 8)), low);
                return _mm_srai_epi32(_mm_slli_epi32(_mm_min_epi16(pairs, _mm_srli_epi32(pairs, 16)), 16), 16);
            };
            least = _mm_packs_epi32(quads(m), quads(m + 16));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Value + g), least);
    }
}

// Exponents[k] = Value[k >> Shift] for k < Count, sixteen at a time (the
// exponents have room past a channel's end of 181 bins).
void SpreadGroups(const SHORT (&Value)[AC3_GROUP_SLOTS], ULONG Count, ULONG Shift, UCHAR* Exponents) {
    for (ULONG k = 0; k < Count; k += 16) {
        const SHORT* v = Value + (k >> Shift);
        __m128i bytes;
        if (Shift == 0) {
            bytes = _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 8)));
        } else if (Shift == 1) {
            bytes = _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v)), _mm_setzero_si128());
            bytes = _mm_unpacklo_epi8(bytes, bytes);
        } else {
            bytes = _mm_packus_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)), _mm_setzero_si128());
            bytes = _mm_unpacklo_epi8(bytes, bytes);
            bytes = _mm_unpacklo_epi16(bytes, bytes);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Exponents + k), bytes);
    }
}

// Lowers group values so that neighbours differ by at most 2: walking up
// from the DC exponent each value is at most the one before plus 2, then
// walking down at most the one after plus 2. The walks are the running
// minimum of value[g] - 2g and the running minimum from the top of
// value[g] + 2g, eight groups a vector. Biased below zero, the values meet
// the zeros a lane shift brings in as nothing.
// The running minimum of a vector's eight lanes, walking up from lane 0 or
// down from lane 7, with the carry of the vector walked before; the carry
// becomes the last lane's result.
template <bool Up>
__m128i RunningMinimum(__m128i x, __m128i& Carry) {
    if constexpr (Up) {
        x = _mm_min_epi16(x, _mm_slli_si128(x, 2));
        x = _mm_min_epi16(x, _mm_slli_si128(x, 4));
        x = _mm_min_epi16(x, _mm_slli_si128(x, 8));
        x = _mm_min_epi16(x, Carry);
        Carry = _mm_shufflehi_epi16(x, _MM_SHUFFLE(3, 3, 3, 3));
        Carry = _mm_unpackhi_epi64(Carry, Carry);
    } else {
        x = _mm_min_epi16(x, _mm_srli_si128(x, 2));
        x = _mm_min_epi16(x, _mm_srli_si128(x, 4));
        x = _mm_min_epi16(x, _mm_srli_si128(x, 8));
        x = _mm_min_epi16(x, Carry);
        Carry = _mm_shufflelo_epi16(x, _MM_SHUFFLE(0, 0, 0, 0));
        Carry = _mm_unpacklo_epi64(Carry, Carry);
    }
    return x;
}

void LimitSteps(SHORT (&Value)[AC3_GROUP_SLOTS], ULONG Groups, int Dc) {
    constexpr SHORT kUpBias = 64;     // above any exponent plus 2
    constexpr SHORT kDownBias = 512;  // above any exponent plus 2 per group
    const ULONG vectors = (Groups + 7) / 8;
    for (ULONG g = Groups; g < 8 * vectors; ++g) {
        Value[g] = 0;
    }
    __m128i* v = reinterpret_cast<__m128i*>(Value);
    const __m128i lanes = _mm_setr_epi16(0, 2, 4, 6, 8, 10, 12, 14);
    const __m128i up = _mm_set1_epi16(kUpBias);
    const __m128i down = _mm_set1_epi16(kDownBias);
    const auto twice = [&](ULONG i) { return _mm_add_epi16(lanes, _mm_set1_epi16(SHORT(16 * i))); };

    __m128i carry = _mm_set1_epi16(SHORT(Dc + 2 - kUpBias));
    for (ULONG i = 0; i < vectors; ++i) {
        const __m128i x = _mm_sub_epi16(_mm_sub_epi16(_mm_loadu_si128(v + i), twice(i)), up);
        _mm_storeu_si128(v + i, _mm_add_epi16(_mm_add_epi16(RunningMinimum<true>(x, carry), twice(i)), up));
    }

    // The padding, now above zero, must stay neutral walking down.
    for (ULONG g = Groups; g < 8 * vectors; ++g) {
        Value[g] = SHORT(kDownBias);
    }
    carry = _mm_setzero_si128();
    for (ULONG i = vectors; i-- > 0;) {
        const __m128i x = _mm_sub_epi16(_mm_add_epi16(_mm_loadu_si128(v + i), twice(i)), down);
        _mm_storeu_si128(v + i, _mm_add_epi16(_mm_sub_epi16(RunningMinimum<false>(x, carry), twice(i)), down));
    }
}

const double kSilentSample = 0.0;
// The six encoder channels as three pairs of vector lanes.
constexpr ULONG kPairs = AC3_ENCODER_CHANNELS / 2;

bool Transient(const double (&peaks)[3][5], const int (&segments)[3], const double (&threshold)[3]) {
    for (int level = 0; level < 3; ++level) {
        for (int k = 1; k <= segments[level]; ++k) {
            if (peaks[level][k] * threshold[level] > peaks[level][k - 1]) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

NTSTATUS CAc3Encoder::Create(CAc3Encoder** Encoder) {
    *Encoder = nullptr;
    void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(CAc3Encoder), kEncoderTag);
    if (!block) {
        DbgPrint("[CAc3Encoder::Create] no memory for the encoder\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(block, sizeof(CAc3Encoder));
    auto* encoder = new (block) CAc3Encoder();
    const NTSTATUS status = encoder->Init();
    if (!NT_SUCCESS(status)) {
        encoder->Free();
        return status;
    }
    *Encoder = encoder;
    return STATUS_SUCCESS;
}

NTSTATUS CAc3Encoder::Init() {
    m_pFillHalf = m_BurstRing + AC3_BURST_HALF_BYTES;
    InitCpuDispatch();
    if (FftCreateComplex64f(&m_pFftLong, 7, KIT_FFT_NODIV_BY_ANY, KIT_ALG_HINT_ACCURATE) != KIT_STS_NO_ERR ||
        FftCreateComplex64f(&m_pFftShort, 6, KIT_FFT_NODIV_BY_ANY, KIT_ALG_HINT_ACCURATE) != KIT_STS_NO_ERR) {
        DbgPrint("[CAc3Encoder::Init] the transforms could not be created\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    double half[256];
    Ac3BuildWindow(half);
    for (int n = 0; n < 256; ++n) {
        m_Window[n] = half[n];
        m_Window[511 - n] = half[n];
    }
    Ac3BuildLogAddTable(m_LogAdd);
    for (int i = 0; i < 256; ++i) {
        USHORT crc = USHORT(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = USHORT(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
        }
        m_CrcTable[i] = crc;
    }
    // DCT-IV of M points through an M/2-point FFT: pre-twiddle
    // e^(-i pi (4n + 1) / 4M), post-twiddle e^(-i pi n / M).
    for (int n = 0; n < 128; ++n) {
        m_TwiddleLongPre[n] = {cos(kPi * (4 * n + 1) / 1024.0), -sin(kPi * (4 * n + 1) / 1024.0)};
        m_TwiddleLongPost[n] = {cos(kPi * n / 256.0), -sin(kPi * n / 256.0)};
    }
    for (int n = 0; n < 64; ++n) {
        m_TwiddleShortPre[n] = {cos(kPi * (4 * n + 1) / 512.0), -sin(kPi * (4 * n + 1) / 512.0)};
        m_TwiddleShortPost[n] = {cos(kPi * n / 128.0), -sin(kPi * n / 128.0)};
    }
    return STATUS_SUCCESS;
}

void CAc3Encoder::Free() {
    if (m_pFftLong) {
        FftFreeComplex64f(m_pFftLong);
    }
    if (m_pFftShort) {
        FftFreeComplex64f(m_pFftShort);
    }
    this->~CAc3Encoder();
    ExFreePoolWithTag(this, kEncoderTag);
}

void CAc3Encoder::ResetHistory() {
    RtlZeroMemory(m_Previous, sizeof(m_Previous));
    RtlZeroMemory(m_DcState, sizeof(m_DcState));
    RtlZeroMemory(m_LfeFilter, sizeof(m_LfeFilter));
    RtlZeroMemory(m_HighPass, sizeof(m_HighPass));
    RtlZeroMemory(m_PeakHistory, sizeof(m_PeakHistory));
    RtlZeroMemory(m_PreviousEnergy, sizeof(m_PreviousEnergy));
    RtlZeroMemory(m_PreviousShortForDither, sizeof(m_PreviousShortForDither));
    RtlZeroMemory(m_PreviousShortForStrategy, sizeof(m_PreviousShortForStrategy));
}

ULONG CAc3Encoder::Configure(ULONG ModeWord, ULONG BsiWord) {
    const ULONG acmod = ModeWord & 7;
    const ULONG fscod = (ModeWord >> 12) & 3;
    const ULONG dialnorm = BsiWord & 0x1F;
    const ULONG bandwidth = (BsiWord >> 7) & 0xF;
    if (fscod != 0) {
        return AC3_STATUS_BAD_FSCOD;
    }
    if (acmod != 2 && acmod != 7) {
        return AC3_STATUS_BAD_ACMOD;
    }
    if (dialnorm < 1) {
        return AC3_STATUS_BAD_DIALNORM;
    }
    if (bandwidth != 9) {
        return AC3_STATUS_BAD_BANDWIDTH_CODE;
    }
    m_Acmod = acmod;
    m_bLfeOn = (ModeWord >> 3) & 1;
    m_Dialnorm = dialnorm;
    m_Dsurmod = (BsiWord >> 5) & 3;
    m_ChannelBandwidthCode = 4 * bandwidth;
    m_EndMantissa = 3 * m_ChannelBandwidthCode + 73;
    if (acmod == 7) {
        m_FullChannels = 5;
        for (UCHAR ch = 0; ch < 5; ++ch) {
            m_FullChannelMap[ch] = ch;
        }
    } else {
        m_FullChannels = 2;
        m_FullChannelMap[0] = 0;  // left
        m_FullChannelMap[1] = 2;  // right
    }
    return AC3_STATUS_OK;
}

void CAc3Encoder::Analyse(const AC3_ENCODE_PARAMS& Params, ULONG Block) {
    double peaks[AC3_ENCODER_CHANNELS][4];
    Condition(Params, peaks);
    for (ULONG ch = 0; ch < AC3_FULL_CHANNELS_MAX; ++ch) {
        DecideBlock(ch, Block, peaks[ch]);
    }
    AC3_CHANNEL_STATE& lfe = m_State[AC3_ENCODER_CHANNELS - 1];
    lfe.ShortBlock = 0;
    lfe.Dither = 0;
    lfe.MildTransient = 0;
    lfe.ExponentStrategy = 1;

    for (ULONG ch = 0; ch < AC3_ENCODER_CHANNELS; ++ch) {
        const double* x = m_Block[ch];
        for (ULONG n = 0; n < AC3_BLOCK_SAMPLES; ++n) {
            m_Windowed[n] = m_Previous[ch][n] * m_Window[n];
            m_Windowed[n + 256] = x[n] * m_Window[n + 256];
        }
        RtlCopyMemory(m_Previous[ch], x, sizeof(m_Previous[ch]));
        Transform(m_Windowed, m_State[ch].ShortBlock, m_Coefficients[ch]);
        ComputeExponents(ch);
    }
}

void CAc3Encoder::Condition(const AC3_ENCODE_PARAMS& Params, double (&Peaks)[AC3_ENCODER_CHANNELS][4]) {
    // Three recursive filters run here: the DC removal of every channel,
    // the LFE's low-pass and the transient detector's high-pass. Each waits
    // on its own previous sample, so they share one pass to overlap. The
    // channels' DC and high-pass filters run in pairs, one channel per lane
    // of an SSE2 vector, each lane doing exactly the scalar arithmetic (the
    // LFE fills the sixth high-pass lane, whose result goes unused); the
    // LFE's four sections each run one sample behind the one before.
    const double* source[AC3_ENCODER_CHANNELS];
    ULONG stride[AC3_ENCODER_CHANNELS];
    for (ULONG ch = 0; ch < AC3_ENCODER_CHANNELS; ++ch) {
        const AC3_ENCODER_INPUT& input = Params.Channels[ch];
        source[ch] = input.pSamples && input.Stride ? input.pSamples : &kSilentSample;
        stride[ch] = input.pSamples && input.Stride ? input.Stride : 0;
    }
    const __m128d gain = _mm_set1_pd(0.49975);
    const __m128d leak = _mm_set1_pd(0.0001);
    __m128d s[kPairs];
    __m128d c[2][5];
    __m128d w[kPairs][2][2];
    for (ULONG pair = 0; pair < kPairs; ++pair) {
        s[pair] = _mm_loadu_pd(&m_DcState[2 * pair]);
    }
    for (ULONG section = 0; section < 2; ++section) {
        for (ULONG i = 0; i < 5; ++i) {
            c[section][i] = _mm_set1_pd(kTransientHighPass[section][i]);
        }
        for (ULONG pair = 0; pair < kPairs; ++pair) {
            w[pair][section][0] = _mm_loadu_pd(&m_HighPass[section][0][2 * pair]);
            w[pair][section][1] = _mm_loadu_pd(&m_HighPass[section][1][2 * pair]);
        }
    }
    double* lfe = m_Block[AC3_ENCODER_CHANNELS - 1];
    const auto lowPass = [&](ULONG section, ULONG n) {
        lfe[n] = BiquadStep(kLfeLowPass[section], m_LfeFilter[section], lfe[n]);
    };
    const __m128d sign = _mm_set1_pd(-0.0);

    for (ULONG segment = 0; segment < 4; ++segment) {
        __m128d peak[kPairs] = {};
        for (ULONG n = 64 * segment; n < 64 * (segment + 1); ++n) {
            __m128d y[kPairs];
            for (ULONG pair = 0; pair < kPairs; ++pair) {
                const ULONG a = 2 * pair;
                const __m128d in = _mm_set_pd(source[a + 1][n * stride[a + 1]], source[a][n * stride[a]]);
                y[pair] = _mm_sub_pd(_mm_mul_pd(gain, in), s[pair]);
                s[pair] = _mm_add_pd(s[pair], _mm_mul_pd(leak, y[pair]));
                _mm_storel_pd(&m_Block[a][n], y[pair]);
                _mm_storeh_pd(&m_Block[a + 1][n], y[pair]);
            }
            if (n >= 3) {
                lowPass(0, n);
                lowPass(1, n - 1);
                lowPass(2, n - 2);
                lowPass(3, n - 3);
            } else {
                for (ULONG section = 0; section <= n; ++section) {
                    lowPass(section, n - section);
                }
            }
            for (ULONG pair = 0; pair < kPairs; ++pair) {
                __m128d x = y[pair];
                for (ULONG section = 0; section < 2; ++section) {
                    const __m128d(&k)[5] = c[section];
                    __m128d(&state)[2] = w[pair][section];
                    const __m128d out = _mm_add_pd(_mm_mul_pd(k[0], x), state[0]);
                    state[0] = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(k[1], x), _mm_mul_pd(k[3], out)), state[1]);
                    state[1] = _mm_sub_pd(_mm_mul_pd(k[2], x), _mm_mul_pd(k[4], out));
                    x = out;
                }
                peak[pair] = _mm_max_pd(_mm_andnot_pd(sign, x), peak[pair]);
            }
        }
        for (ULONG pair = 0; pair < kPairs; ++pair) {
            _mm_storel_pd(&Peaks[2 * pair][segment], peak[pair]);
            _mm_storeh_pd(&Peaks[2 * pair + 1][segment], peak[pair]);
        }
    }
    for (ULONG i = AC3_BLOCK_SAMPLES; i < AC3_BLOCK_SAMPLES + 3; ++i) {
        for (ULONG section = i - AC3_BLOCK_SAMPLES + 1; section < 4; ++section) {
            lowPass(section, i - section);
        }
    }

    for (ULONG pair = 0; pair < kPairs; ++pair) {
        _mm_storeu_pd(&m_DcState[2 * pair], s[pair]);
    }
    for (ULONG section = 0; section < 2; ++section) {
        for (ULONG pair = 0; pair < kPairs; ++pair) {
            _mm_storeu_pd(&m_HighPass[section][0][2 * pair], w[pair][section][0]);
            _mm_storeu_pd(&m_HighPass[section][1][2 * pair], w[pair][section][1]);
        }
    }
}

void CAc3Encoder::DecideBlock(ULONG Channel, ULONG Block, const double (&Segments)[4]) {
    const double* x = m_Block[Channel];
    double energy = 0.0;
    DotProd64f(x, x, AC3_BLOCK_SAMPLES, &energy);
    energy /= AC3_BLOCK_SAMPLES;

    // peaks[level][0] is the previous block's last segment of that level.
    double peaks[3][5] = {};
    for (int k = 0; k < 4; ++k) {
        peaks[2][k + 1] = Segments[k] >= 1.0 ? 0.99999999 : Segments[k];
    }
    peaks[1][1] = peaks[2][1] > peaks[2][2] ? peaks[2][1] : peaks[2][2];
    peaks[1][2] = peaks[2][3] > peaks[2][4] ? peaks[2][3] : peaks[2][4];
    peaks[0][1] = peaks[1][1] > peaks[1][2] ? peaks[1][1] : peaks[1][2];
    double* history = m_PeakHistory[Channel];
    for (int level = 0; level < 3; ++level) {
        peaks[level][0] = history[level];
    }
    const int segments[3] = {1, 2, 4};

    const bool quiet = peaks[0][1] < kSilencePeak;
    const double previous = m_PreviousEnergy[Channel];
    const UCHAR shortBlock = !quiet && !(previous > energy / 2) && Transient(peaks, segments, kShortThreshold);
    const UCHAR mild = !quiet && !(previous > energy) && Transient(peaks, segments, kMildThreshold);
    history[0] = peaks[0][1];
    history[1] = peaks[1][2];
    history[2] = peaks[2][4];

    AC3_CHANNEL_STATE& state = m_State[Channel];
    state.ShortBlock = shortBlock;
    state.MildTransient = mild;
    state.Dither = !shortBlock && !m_PreviousShortForDither[Channel];
    m_PreviousShortForDither[Channel] = shortBlock;
    // D45 keeps the pre-echo of a transient inside fewer, wider groups.
    const bool afterShort = Block > 0 && m_PreviousShortForStrategy[Channel];
    state.ExponentStrategy = shortBlock || afterShort || mild ? 3 : 2;
    // Block 0 compares with block 4 of the previous frame.
    if (Block <= 4) {
        m_PreviousEnergy[Channel] = energy;
        m_PreviousShortForStrategy[Channel] = shortBlock;
    }
}

void CAc3Encoder::Mdct(const double* Input, ULONG Points, LONG Alpha, double* Output) {
    // The phase term alpha moves the transform's time origin by N/4 per unit;
    // shifting the input by a quarter (negating what wraps) brings every case
    // to the standard origin n + 1/2 + N/4.
    const ULONG quarter = Points / 4;
    const double* x = m_Shifted;
    if (Alpha == 0) {
        x = Input;
    } else if (Alpha < 0) {
        for (ULONG m = 0; m < Points - quarter; ++m) {
            m_Shifted[m] = Input[m + quarter];
        }
        for (ULONG m = Points - quarter; m < Points; ++m) {
            m_Shifted[m] = -Input[m + quarter - Points];
        }
    } else {
        for (ULONG m = 0; m < quarter; ++m) {
            m_Shifted[m] = -Input[m + Points - quarter];
        }
        for (ULONG m = quarter; m < Points; ++m) {
            m_Shifted[m] = Input[m - quarter];
        }
    }

    // Fold the N inputs into the M = N/2 inputs f of a DCT-IV, f[n] being
    // -x[3h-1-n] - x[3h+n] below h = M/2 and x[n-h] - x[3h-1-n] above,
    // and take f[2n] + i f[M-1-2n] times the pre-twiddle straight away.
    const ULONG half = Points / 2;
    const ULONG h = half / 2;
    const bool isLong = Points == 512;
    const Complex64f* pre = isLong ? m_TwiddleLongPre : m_TwiddleShortPre;
    const Complex64f* post = isLong ? m_TwiddleLongPost : m_TwiddleShortPost;
    const ULONG size = h;
    for (ULONG n = 0; n < h / 2; ++n) {
        const double re = -x[3 * h - 1 - 2 * n] - x[3 * h + 2 * n];
        const double im = x[h - 1 - 2 * n] - x[h + 2 * n];
        m_FftWork[n] = {re * pre[n].re - im * pre[n].im, re * pre[n].im + im * pre[n].re};
    }
    for (ULONG n = h / 2; n < size; ++n) {
        const double re = x[2 * n - h] - x[3 * h - 1 - 2 * n];
        const double im = -x[h + 2 * n] - x[5 * h - 1 - 2 * n];
        m_FftWork[n] = {re * pre[n].re - im * pre[n].im, re * pre[n].im + im * pre[n].re};
    }
    FftFwdComplex64f(m_FftWork, m_FftOut, isLong ? m_pFftLong : m_pFftShort, nullptr);
    const double scale = -4.0 / Points;
    for (ULONG k = 0; k < size; ++k) {
        const Complex64f z = m_FftOut[k];
        const double re = z.re * post[k].re - z.im * post[k].im;
        const double im = z.re * post[k].im + z.im * post[k].re;
        Output[2 * k] = scale * re;
        Output[half - 1 - 2 * k] = -scale * im;
    }
}

void CAc3Encoder::Transform(const double* Windowed, BOOLEAN ShortBlock, double* Coefficients) {
    if (!ShortBlock) {
        Mdct(Windowed, 512, 0, Coefficients);
        return;
    }
    Mdct(Windowed, 256, -1, m_Short[0]);
    Mdct(Windowed + 256, 256, 1, m_Short[1]);
    for (ULONG k = 0; k < 128; ++k) {
        Coefficients[2 * k] = m_Short[0][k];
        Coefficients[2 * k + 1] = m_Short[1][k];
    }
}

void CAc3Encoder::ComputeExponents(ULONG Channel) {
    AC3_CHANNEL_STATE& state = m_State[Channel];
    const bool lfe = Channel == AC3_ENCODER_CHANNELS - 1;
    const ULONG end = lfe ? AC3_LFE_END_MANTISSA : m_EndMantissa;
    double* c = m_Coefficients[Channel];
    // Padded with 24, which no group minimum takes, for the last group.
    UCHAR raw[AC3_END_MANTISSA_MAX + 3];
    const ULONG pairs = end & ~1u;
    ClipAndTakeExponents(c, pairs, raw);
    for (ULONG k = pairs; k < end; ++k) {
        const double x = Clip(c[k]);
        c[k] = x;
        raw[k] = ExponentOf(x);
    }
    raw[end] = raw[end + 1] = raw[end + 2] = 24;

    const ULONG shift = state.ExponentStrategy == 3 ? 2 : state.ExponentStrategy == 2 ? 1 : 0;
    const ULONG size = 1u << shift;
    const ULONG groups = (end - 1 + size - 1) / size;
    SHORT value[AC3_GROUP_SLOTS];
    TakeGroupMinima(raw + 1, groups, shift, value);
    // Successive group values may differ by at most 2: lower whichever side
    // is too high, first walking up, then back down to the DC exponent.
    int dc = raw[0] > 15 ? 15 : raw[0];
    LimitSteps(value, groups, dc);
    if (groups && dc > value[0] + 2) {
        dc = value[0] + 2;
    }

    state.Exponents[0] = UCHAR(dc);
    int previous = dc;
    for (ULONG g = 0; g < groups; ++g) {
        m_Differences[Channel][g] = UCHAR(value[g] - previous + 2);
        previous = value[g];
    }
    SpreadGroups(value, end - 1, shift, state.Exponents + 1);
    m_GroupCount[Channel] = UCHAR(groups);
}
