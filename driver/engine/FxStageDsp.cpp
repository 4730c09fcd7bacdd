// The output stage's rate converters, dither and equalizer, the level table
// and the 16-bit rounding.
#include "FxStageDsp.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "FxAlloc.h"
#include "src/SrcTables.h"

// Band filters of one channel per vector pass: ten bands padded to three
// 4-wide vectors.
#define FX_EQ_BAND_LANES 12

// ---------------------------------------------------------------- levels

namespace {

// T[d + 100] = round(262144 * 10^(d / 20)) for d = -99..23; T[0] = 0.
struct LevelTable {
    LONG Entries[124];
    LevelTable() {
        Entries[0] = 0;
        for (LONG d = -99; d <= 23; ++d) {
            Entries[d + 100] = LONG(std::lround(262144.0 * std::pow(10.0, d / 20.0)));
        }
    }
};

const LevelTable& Levels() {
    static const LevelTable table;
    return table;
}

}  // namespace

ULONG FxDbToGain(LONG Level) {
    if (Level < -6553599) {
        return 0;
    }
    if (Level >= 0x170000) {
        return 14464;
    }
    const LONG i = Level >> 16;  // floor
    const LONG f = (Level - i * 65536) / 256;
    const LONGLONG t0 = Levels().Entries[i + 100];
    const LONGLONG t1 = Levels().Entries[i + 101];
    const LONGLONG gain = (t0 * (256 - f) + t1 * f) >> 16;
    return ULONG(gain > 32767 ? 32767 : gain);
}

// ---------------------------------------------------------------- 2x up-sampler

// Outermost pair first; the 19th value (the centre) is the delayed sample.
extern const FLOAT g_FxHalfBand[18] = {
    -6.45986029e-06f, 4.39219912e-05f, -0.000144555204f, 0.000363999192f, -0.000784948352f, 0.00152267446f,
    -0.00273014139f,  0.00460334076f,  -0.00738883438f,  0.0113980426f,   -0.0170379393f,   0.0248792991f,
    -0.0358130336f,   0.0514326319f,   -0.0750921518f,   0.115522794f,    -0.204926863f,    0.634159148f};

VOID FxUpsample2x(const FX_STAGE_KERNELS* Kernels, FLOAT* Input, ULONG Frames, FLOAT* Output) {
    Kernels->Upsample2x(Input, Frames, g_FxHalfBand, Output);
    std::memmove(Input - FX_UPSAMPLE2X_HISTORY, Input + Frames - FX_UPSAMPLE2X_HISTORY,
                 FX_UPSAMPLE2X_HISTORY * sizeof(FLOAT));
}

// ---------------------------------------------------------------- 4x up-sampler

namespace {

// h(t + 0.25), h(t + 0.5), h(t + 0.75) for t = 0..15.
const FLOAT kKernel[16][3] = {
    {0.89924103f, 0.633583248f, 0.296893358f},           {-0.174755603f, -0.203252167f, -0.121280834f},
    {0.0907632783f, 0.112901323f, 0.070753254f},         {-0.0564732812f, -0.0717539936f, -0.0457009636f},
    {0.037263792f, 0.0476554371f, 0.030484518f},         {-0.024943484f, -0.0318868011f, -0.0203650426f},
    {0.0165586397f, 0.0210722778f, 0.01338627f},         {-0.0107435929f, -0.0135688055f, -0.00854857359f},
    {0.00673446106f, 0.008418018f, 0.00524535822f},      {-0.00403340766f, -0.00497541297f, -0.00305698323f},
    {0.00227952492f, 0.00276503782f, 0.00166878453f},    {-0.00119632599f, -0.0014199001f, -0.000837177911f},
    {0.000569573429f, 0.000656364427f, 0.000374730822f}, {-0.000236648382f, -0.000261065055f, -0.000141896438f},
    {7.93990839e-05f, 8.11359569e-05f, 4.02037367e-05f}, {-1.72403616e-05f, -1.42701001e-05f, -5.0753456e-06f},
};

// Phase p (1..3) tap j = h(15 + p / 4 - j).
struct PhaseTaps {
    FLOAT Taps[3][32];
    PhaseTaps() {
        for (ULONG p = 0; p < 3; ++p) {
            for (ULONG j = 0; j < 32; ++j) {
                // Left of the centre h(t + (p+1)/4), right of it h(-(t + (3-p)/4)).
                Taps[p][j] = j <= 15 ? kKernel[15 - j][p] : kKernel[j - 16][2 - p];
            }
        }
    }
};

const PhaseTaps& Upsampler4xTaps() {
    static const PhaseTaps taps;
    return taps;
}

}  // namespace

const FLOAT* FxUpsampler4xTaps() {
    return &Upsampler4xTaps().Taps[0][0];
}

CFxUpsampler4x::CFxUpsampler4x() : m_pKernels(FxStageKernelsFor(GetCpuVariant())) {
    std::memset(m_State, 0, sizeof(m_State));
    Upsampler4xTaps();
}

VOID CFxUpsampler4x::Process(const FLOAT* Input, FLOAT* Output) {
    std::memmove(m_State, m_State + 128, 31 * sizeof(FLOAT));
    std::memcpy(m_State + 31, Input, 128 * sizeof(FLOAT));
    m_pKernels->Upsample4x(m_State, 128, FxUpsampler4xTaps(), Output);
}

// ---------------------------------------------------------------- /6 decimator

static_assert(SRC_X6_TAPS == FX_DECIMATOR6_TAPS, "the decimator's history follows its low-pass");
static_assert(FX_EQ_BANDS == FX_EQ_KERNEL_BANDS && FX_CHANNELS <= FX_KERNEL_MAX_LANES, "the kernels' shapes");

CFxDecimator6::CFxDecimator6(ULONG Channels)
    : m_pKernels(FxStageKernelsFor(GetCpuVariant())),
      m_Channels(Channels),
      m_Capacity((FX_DECIMATOR6_ROW - FX_DECIMATOR6_OVERREAD) / Channels),
      m_Phase(0),
      m_Element(FX_DECIMATOR6_REACH - 1) {
    // Zeros before the first frame, as far back as the first output reaches.
    std::memset(m_Streams, 0, sizeof(m_Streams));
}

VOID CFxDecimator6::Rewind() {
    // The next output's elements, the last of them partly filled.
    const ULONG from = (m_Element - (FX_DECIMATOR6_REACH - 1)) * m_Channels;
    for (ULONG r = 0; r < FX_DECIMATOR6_FACTOR; ++r) {
        std::memmove(m_Streams[r], m_Streams[r] + from, FX_DECIMATOR6_REACH * m_Channels * sizeof(FLOAT));
    }
    m_Element = FX_DECIMATOR6_REACH - 1;
}

ULONG CFxDecimator6::Process(const FLOAT* const* Inputs, FLOAT* const* Outputs, ULONG Count) {
    constexpr ULONG kPassOutputs = FX_DECIMATOR6_PASS / FX_DECIMATOR6_FACTOR + 1;
    alignas(32) FLOAT frames[kPassOutputs * FX_CHANNELS + FX_DECIMATOR6_OVERREAD];
    const ULONG channels = m_Channels;
    ULONG read = 0;
    ULONG written = 0;
    while (read < Count) {
        const ULONG n = Count - read < FX_DECIMATOR6_PASS ? Count - read : FX_DECIMATOR6_PASS;
        if (m_Element + kPassOutputs >= m_Capacity) {
            Rewind();
        }
        // Frame i goes to stream (m_Phase + i) % 6: a channel at a time, six
        // frames a step, each to the next element of its stream.
        const ULONG first = m_Element;
        for (ULONG c = 0; c < channels; ++c) {
            FLOAT* order[FX_DECIMATOR6_FACTOR];
            for (ULONG k = 0; k < FX_DECIMATOR6_FACTOR; ++k) {
                const ULONG r = (m_Phase + k) % FX_DECIMATOR6_FACTOR;
                order[k] = m_Streams[r] + (first + (r < m_Phase ? 1 : 0)) * channels + c;
            }
            const FLOAT* x = Inputs[c] + read;
            ULONG i = 0;
            ULONG at = 0;
            for (; i + FX_DECIMATOR6_FACTOR <= n; i += FX_DECIMATOR6_FACTOR, at += channels) {
                for (ULONG k = 0; k < FX_DECIMATOR6_FACTOR; ++k) {
                    order[k][at] = x[i + k];
                }
            }
            for (ULONG k = 0; i < n; ++i, ++k) {
                order[k][at] = x[i];
            }
        }
        m_Element += (m_Phase + n) / FX_DECIMATOR6_FACTOR;
        m_Phase = (m_Phase + n) % FX_DECIMATOR6_FACTOR;
        // Every element of stream 5 filled ends an output.
        const ULONG outputs = m_Element - first;
        if (outputs > 0) {
            const FLOAT* streams[FX_DECIMATOR6_FACTOR];
            for (ULONG r = 0; r < FX_DECIMATOR6_FACTOR; ++r) {
                streams[r] = m_Streams[r] + first * channels;
            }
            m_pKernels->Decimate6(streams, outputs * channels, channels, g_SrcX6Taps, frames);
            for (ULONG c = 0; c < channels; ++c) {
                for (ULONG o = 0; o < outputs; ++o) {
                    Outputs[c][written + o] = frames[o * channels + c];
                }
            }
        }
        written += outputs;
        read += n;
    }
    return written;
}

// ---------------------------------------------------------------- dither

FLOAT CFxDither::Quantize(FLOAT X, LONG Dither) {
    const LONG v = LONG(256.0f * X) - m_Error;
    const LONG q = (v + Dither) & ~0xFF;
    m_Error = q - v;
    const LONG clamped = q < -8388608 ? -8388608 : (q > 8388607 ? 8388607 : q);
    return FLOAT(clamped >> 8);
}

VOID CFxDitherRandom::Fill(PLONG Dither, ULONG Count) {
    __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(&m_State[0]));
    __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(&m_State[4]));
    const __m128i mask = _mm_set1_epi32(0x7FFF);
    const __m128i bias = _mm_set1_epi32(32767);
    for (ULONG i = 0; i < Count; i += FX_DITHER_LANES) {
        a = _mm_xor_si128(a, _mm_slli_epi32(a, 13));
        b = _mm_xor_si128(b, _mm_slli_epi32(b, 13));
        a = _mm_xor_si128(a, _mm_srli_epi32(a, 17));
        b = _mm_xor_si128(b, _mm_srli_epi32(b, 17));
        a = _mm_xor_si128(a, _mm_slli_epi32(a, 5));
        b = _mm_xor_si128(b, _mm_slli_epi32(b, 5));
        const __m128i da = _mm_srai_epi32(
            _mm_sub_epi32(_mm_add_epi32(_mm_and_si128(a, mask), _mm_and_si128(_mm_srli_epi32(a, 15), mask)), bias), 8);
        const __m128i db = _mm_srai_epi32(
            _mm_sub_epi32(_mm_add_epi32(_mm_and_si128(b, mask), _mm_and_si128(_mm_srli_epi32(b, 15), mask)), bias), 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Dither + i), da);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Dither + i + 4), db);
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(&m_State[0]), a);
    _mm_store_si128(reinterpret_cast<__m128i*>(&m_State[4]), b);
}

namespace {

// The generator's step is linear in the bits of its state: Columns[j][i] is
// what 2^j steps make of bit i alone, so any number of steps up to
// FX_DITHER_SAMPLES is a product of at most ten of these.
#define FX_DITHER_JUMPS 10
static_assert(FX_DITHER_SAMPLES < (1u << FX_DITHER_JUMPS), "every skip is a sum of the jumps");

struct DitherJumps {
    ULONG Columns[FX_DITHER_JUMPS][32];

    static constexpr ULONG Apply(const ULONG* Columns, ULONG State) {
        ULONG result = 0;
        for (ULONG i = 0; i < 32; ++i) {
            result ^= (State >> i & 1) != 0 ? Columns[i] : 0;
        }
        return result;
    }
    constexpr DitherJumps() : Columns{} {
        for (ULONG i = 0; i < 32; ++i) {
            ULONG x = 1u << i;
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            Columns[0][i] = x;
        }
        for (ULONG j = 1; j < FX_DITHER_JUMPS; ++j) {
            for (ULONG i = 0; i < 32; ++i) {
                Columns[j][i] = Apply(Columns[j - 1], Apply(Columns[j - 1], 1u << i));
            }
        }
    }
};

constexpr DitherJumps kDitherJumps;

// Four lanes through one jump: the columns of their set bits summed.
inline __m128i DitherJump(const ULONG* Columns, __m128i State) {
    const __m128i one = _mm_set1_epi32(1);
    __m128i sums[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    for (ULONG i = 0; i < 32; ++i) {
        const __m128i taken = _mm_sub_epi32(_mm_setzero_si128(), _mm_and_si128(State, one));
        sums[i % 4] = _mm_xor_si128(sums[i % 4], _mm_and_si128(taken, _mm_set1_epi32(LONG(Columns[i]))));
        State = _mm_srli_epi32(State, 1);
    }
    return _mm_xor_si128(_mm_xor_si128(sums[0], sums[1]), _mm_xor_si128(sums[2], sums[3]));
}

}  // namespace

VOID CFxDitherRandom::Advance(ULONG* Lanes, ULONG Count, ULONG Steps) {
    for (ULONG l = 0; l < Count; l += 4) {
        __m128i state = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Lanes + l));
        for (ULONG j = 0; j < FX_DITHER_JUMPS; ++j) {
            if ((Steps >> j & 1) != 0) {
                state = DitherJump(kDitherJumps.Columns[j], state);
            }
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Lanes + l), state);
    }
}

LONG CFxDither::Process(const FLOAT* Input, FLOAT* Output, CFxDitherRandom* Random) {
    LONG dither[FX_DITHER_SAMPLES];
    Random->Fill(dither, FX_DITHER_SAMPLES);
    for (ULONG i = 0; i < FX_DITHER_SAMPLES; ++i) {
        Output[i] = Quantize(Input[i], dither[i]);
    }
    return m_Error;
}

VOID CFxDither::ProcessChannels(const FX_STAGE_KERNELS* Kernels, CFxDither* const* Dithers, FLOAT* const* Buffers,
                                ULONG Channels, ULONG Frames, CFxDitherRandom* Random, PLONG Work) {
    // The block's samples in whole kernel steps (what they take past Frames
    // is whole numbers too); the generator jumps over the rest.
    const ULONG dithered = Frames >= FX_DITHER_SAMPLES ? FX_DITHER_SAMPLES : (Frames + 7) & ~7u;
    const ULONG skipped = FX_DITHER_SAMPLES - dithered;
    // The channels' error words are independent: four or eight channels run
    // side by side, each with its own generator lane; the rest one by one
    // from the work values.
    LONG errors[FX_KERNEL_MAX_LANES];
    ULONG c = 0;
    auto pass = [&](ULONG Lanes, auto Kernel) {
        ULONG* state = Random->Lanes(c / 4 % 2);
        for (ULONG k = 0; k < Lanes; ++k) {
            errors[k] = Dithers[c + k]->m_Error;
        }
        Kernel(Buffers + c, errors, state, dithered);
        if (skipped != 0) {
            CFxDitherRandom::Advance(state, Lanes, skipped);
            for (ULONG k = 0; k < Lanes; ++k) {
                errors[k] = ErrorPastWholeNumbers(errors[k], CFxDitherRandom::Triangular(state[k]));
            }
        }
        for (ULONG k = 0; k < Lanes; ++k) {
            Dithers[c + k]->m_Error = errors[k];
        }
        c += Lanes;
    };
    if (Kernels->Dither8 != NULL && Channels >= 8) {
        pass(8, Kernels->Dither8);
    }
    while (c + 4 <= Channels) {
        pass(4, Kernels->Dither4);
    }
    if (c < Channels) {
        Random->Fill(Work, (Channels - c) * FX_DITHER_SAMPLES);
    }
    for (const LONG* w = Work; c < Channels; ++c, w += FX_DITHER_SAMPLES) {
        CFxDither* dither = Dithers[c];
        FLOAT* buffer = Buffers[c];
        for (ULONG i = 0; i < dithered; ++i) {
            buffer[i] = dither->Quantize(buffer[i], w[i]);
        }
        if (skipped != 0) {
            dither->m_Error = ErrorPastWholeNumbers(dither->m_Error, w[FX_DITHER_SAMPLES - 1]);
        }
    }
}

// ---------------------------------------------------------------- equalizer

namespace {

struct EqSet {
    FLOAT A[FX_EQ_BANDS];
    FLOAT B[FX_EQ_BANDS];
    FLOAT C[FX_EQ_BANDS];
};

const EqSet kEq48000 = {
    {-1.99570501f, -1.99139202f, -1.98271191f, -1.96513808f, -1.92915213f, -1.85395861f, -1.69168699f, -1.32711816f,
     -0.494424701f, 0.790367484f},
    {0.995723248f, 0.991464734f, 0.983001769f, 0.966287553f, 0.933673978f, 0.871464372f, 0.757446468f, 0.560805798f,
     0.241332889f, -0.0272993483f},
    {0.00144297141f, 0.00239983154f, 0.0047793542f, 0.00947883725f, 0.0186487157f, 0.0361400321f, 0.0681981444f,
     0.1234871f, 0.191981211f, 0.462148964f},
};

const EqSet kEq96000 = {
    {-1.99802923f, -1.99605465f, -1.99209404f, -1.98346066f, -1.96665943f, -1.93228781f, -1.8605839f, -1.70621359f,
     -1.36023879f, -0.569064796f},
    {0.998033106f, 0.996070087f, 0.992155552f, 0.983726203f, 0.967712998f, 0.936435342f, 0.876662016f, 0.766762257f,
     0.576402605f, 0.26642555f},
    {0.000553026155f, 0.00110496662f, 0.00220560795f, 0.004575653f, 0.00907804444f, 0.0178723019f, 0.0346786156f,
     0.0655788481f, 0.119101785f, 0.206257224f},
};

const EqSet kEq192000 = {
    {-1.99901509f, -1.99802923f, -1.99605465f, -1.99176335f, -1.98346066f, -1.96665943f, -1.93228781f, -1.8605839f,
     -1.70621359f, -1.36023879f},
    {0.999016047f, 0.998033106f, 0.996070087f, 0.991829991f, 0.983726203f, 0.967712998f, 0.936435342f, 0.876662016f,
     0.766762257f, 0.576402605f},
    {0.000276649022f, 0.000553026155f, 0.00110496662f, 0.00229713391f, 0.004575653f, 0.00907804444f, 0.0178723019f,
     0.0346786156f, 0.0655788481f, 0.119101785f},
};

}  // namespace

VOID CFxEqualizer::Init(FLOAT* const* Buffers, ULONG Channels, CFxParams* Params, ULONG ProcessingRate) {
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    m_pKernels = FxStageKernelsFor(GetCpuVariant());
    m_Channels = Channels;
    m_Params = Params;
    const EqSet& set = ProcessingRate == 96000 ? kEq96000 : ProcessingRate == 192000 ? kEq192000 : kEq48000;
    m_A = set.A;
    m_B = set.B;
    m_C = set.C;
    CFxParams::RaiseBits(Params->EqChangeBits, (1u << Channels) - 1);
    for (ULONG c = 0; c < FX_CHANNELS; ++c) {
        m_Buffers[c] = Buffers[c];
    }
    ResetMeters();
}

VOID CFxEqualizer::ResetMeters() {
    for (ULONG k = 0; k < FX_EQ_BANDS; ++k) {
        for (LONG& entry : m_History[k]) {
            entry = FX_LEVEL_SILENT;
        }
        m_BandLevel[k] = FX_LEVEL_SILENT;
    }
    m_Position = 0;
}

VOID CFxEqualizer::Process(ULONG Frames) {
    const ULONG enable = FxLoad(m_Params->EqEnable);
    if (enable == 0 && FxLoad(m_Params->LevelMetersEnable) == 0) {
        return;
    }
    if (CFxParams::PeekBits(m_Params->EqChangeBits) != 0) {
        for (ULONG c = 0; c < m_Channels; ++c) {
            if ((CFxParams::TakeBits(m_Params->EqChangeBits, 1u << c) & (1u << c)) == 0) {
                continue;
            }
            LONG gains[FX_EQ_BANDS];
            m_Params->GetEqEffectiveGains(c, gains);
            for (ULONG k = 0; k < FX_EQ_BANDS; ++k) {
                m_BandGain[c][k] = FLOAT((std::pow(10.0, (gains[k] / 65536.0) / 20.0) - 1.0) * m_C[k]);
            }
        }
    }
    FLOAT peak[FX_EQ_BANDS] = {};
    ULONG peakChannel[FX_EQ_BANDS] = {};
    // The channels but the LFE, a kernel pass of them side by side at a time.
    ULONG order[FX_CHANNELS];
    ULONG count = 0;
    for (ULONG c = 0; c < m_Channels; ++c) {
        if (c != FX_CH_LFE) {
            order[count++] = c;
        }
    }
    for (ULONG first = 0; first < count;) {
        if (count - first <= 2) {
            // One or two left: a channel's ten bands side by side fill a
            // vector better than two lanes of channels.
            for (; first < count; ++first) {
                EqualizeBands(order[first], enable, Frames, peak, peakChannel);
            }
            break;
        }
        // Eight side by side only where more than four are left.
        const BOOL wide = m_pKernels->Equalize8 != NULL && count - first > 4;
        const ULONG lanes = wide ? 8 : 4;
        // Only the pass's lanes are filled: an unused lane is all zeros, so
        // its silence stays silent.
        alignas(32) FLOAT gains[FX_EQ_BANDS * FX_KERNEL_MAX_LANES];
        alignas(32) FLOAT w1[FX_EQ_BANDS * FX_KERNEL_MAX_LANES];
        alignas(32) FLOAT w2[FX_EQ_BANDS * FX_KERNEL_MAX_LANES];
        alignas(32) FLOAT peaks[FX_EQ_BANDS * FX_KERNEL_MAX_LANES];
        const ULONG used = count - first < lanes ? count - first : lanes;
        for (ULONG l = 0; l < lanes; ++l) {
            const ULONG c = l < used ? order[first + l] : 0;
            for (ULONG k = 0; k < FX_EQ_BANDS; ++k) {
                gains[k * lanes + l] = l < used && enable != 0 ? m_BandGain[c][k] : 0.0f;
                w1[k * lanes + l] = l < used ? m_State1[c][k] : 0.0f;
                w2[k * lanes + l] = l < used ? m_State2[c][k] : 0.0f;
                peaks[k * lanes + l] = 0.0f;
            }
        }
        for (ULONG done = 0; done < Frames; done += FX_EQ_PASS_FRAMES) {
            FLOAT* buffers[FX_KERNEL_MAX_LANES];
            for (ULONG l = 0; l < lanes; ++l) {
                buffers[l] = l < used ? m_Buffers[order[first + l]] + done : m_Silence;
            }
            const ULONG frames = Frames - done < FX_EQ_PASS_FRAMES ? Frames - done : FX_EQ_PASS_FRAMES;
            const FX_EQ_GROUP group = {buffers, frames, m_A, m_B, gains, w1, w2, peaks, enable != 0};
            (wide ? m_pKernels->Equalize8 : m_pKernels->Equalize4)(&group);
        }
        for (ULONG l = 0; l < used; ++l) {
            const ULONG c = order[first + l];
            for (ULONG k = 0; k < FX_EQ_BANDS; ++k) {
                m_State1[c][k] = w1[k * lanes + l];
                m_State2[c][k] = w2[k * lanes + l];
                // Strictly larger: an earlier channel keeps a tied peak.
                if (peaks[k * lanes + l] > peak[k]) {
                    peak[k] = peaks[k * lanes + l];
                    peakChannel[k] = c;
                }
            }
        }
        first += used;
    }
    peak[9] = peak[9] / 1.6f;
    for (ULONG k = 0; k < FX_EQ_BANDS; ++k) {
        FLOAT m = (enable != 0 ? m_C[k] + m_BandGain[0][k] : m_C[k]) * peak[k];
        m = m / 18360.0f * FxLoad(m_Params->ChannelGainF[peakChannel[k]]);
        LONG entry;
        if (m == 0.0f) {
            entry = FX_LEVEL_SILENT;
        } else if (m < 1.0f) {
            const FLOAT level = FLOAT(20.0 * std::log10(double(m)));
            entry = level < -96.0f ? FX_LEVEL_SILENT : LONG(level * 65536.0f);
        } else {
            entry = 0;
        }
        m_History[k][m_Position] = entry;
        LONG largest = FX_LEVEL_SILENT;
        for (LONG past : m_History[k]) {
            largest = past > largest ? past : largest;
        }
        m_BandLevel[k] = largest;
    }
    m_Position = m_Position == 19 ? 0 : m_Position + 1;
    m_Params->SetLevelMeters(m_BandLevel);
}

VOID CFxEqualizer::EqualizeBands(ULONG Channel, ULONG Enable, ULONG Frames, FLOAT* Peak, PULONG PeakChannel) {
    // The ten band filters run side by side (padded to a whole number of
    // vectors); each takes x, not the running y.
    alignas(16) FLOAT a[FX_EQ_BAND_LANES] = {}, bb[FX_EQ_BAND_LANES] = {}, g[FX_EQ_BAND_LANES] = {};
    alignas(16) FLOAT w1[FX_EQ_BAND_LANES] = {}, w2[FX_EQ_BAND_LANES] = {}, channelPeak[FX_EQ_BAND_LANES] = {};
    for (ULONG k = 0; k < FX_EQ_BANDS; ++k) {
        a[k] = m_A[k];
        bb[k] = m_B[k];
        g[k] = Enable != 0 ? m_BandGain[Channel][k] : 0.0f;
        w1[k] = m_State1[Channel][k];
        w2[k] = m_State2[Channel][k];
    }
    FLOAT* buffer = m_Buffers[Channel];
    for (ULONG n = 0; n < Frames; ++n) {
        const FLOAT x = buffer[n];
        alignas(16) FLOAT band[FX_EQ_BAND_LANES];
#pragma omp simd aligned(a, bb, g, w1, w2, channelPeak, band : 16)
        for (ULONG k = 0; k < FX_EQ_BAND_LANES; ++k) {
            const FLOAT w = x - a[k] * w1[k] - bb[k] * w2[k];
            const FLOAT b = w - w2[k];
            band[k] = b * g[k];
            channelPeak[k] = b > channelPeak[k] ? b : channelPeak[k];
            w2[k] = w1[k];
            w1[k] = w;
        }
        FLOAT y = x;
        for (ULONG k = 0; k < FX_EQ_BANDS; ++k) {
            y += band[k];
        }
        if (Enable != 0) {
            buffer[n] = y;
        }
    }
    for (ULONG k = 0; k < FX_EQ_BANDS; ++k) {
        m_State1[Channel][k] = w1[k];
        m_State2[Channel][k] = w2[k];
        // Strictly larger: an earlier channel keeps a tied peak.
        if (channelPeak[k] > Peak[k]) {
            Peak[k] = channelPeak[k];
            PeakChannel[k] = Channel;
        }
    }
}

// ---------------------------------------------------------------- allocation

#define FX_STAGE_OBJECT_ALLOC(Class)                  \
    PVOID Class::operator new(size_t Size) noexcept { \
        return FxAlloc(Size);                         \
    }                                                 \
    VOID Class::operator delete(PVOID Block) {        \
        if (Block != NULL) {                          \
            FxFree(Block);                            \
        }                                             \
    }

FX_STAGE_OBJECT_ALLOC(CFxUpsampler4x)
FX_STAGE_OBJECT_ALLOC(CFxDecimator6)
FX_STAGE_OBJECT_ALLOC(CFxDither)
FX_STAGE_OBJECT_ALLOC(CFxEqualizer)
