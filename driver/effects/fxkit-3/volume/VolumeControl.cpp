// CVolumeControl: per-channel gain in place with the peaks of recent blocks.
#include "VolumeControl.h"
#include "pooltag.h"

#include <emmintrin.h>

namespace {

constexpr ULONG kVolumeTag = PoolTag("VOLU");

// (2^24 - 1) * 10^(-i/20) per whole dB, entry 100 silence.
const ULONG g_DbTable[101] = {
    16777215, 14952709, 13326616, 11877359, 10585708, 9434522, 8408526, 7494107, 6679130, 5952781, 5305422, 4728462,
    4214246,  3755951,  3347495,  2983458,  2659010,  2369845, 2112126, 1882435, 1677722, 1495271, 1332662, 1187736,
    1058571,  943452,   840853,   749411,   667913,   595278,  530542,  472846,  421425,  375595,  334749,  298346,
    265901,   236984,   211213,   188243,   167772,   149527,  133266,  118774,  105857,  94345,   84085,   74941,
    66791,    59528,    53054,    47285,    42142,    37560,   33475,   29835,   26590,   23698,   21121,   18824,
    16777,    14953,    13327,    11877,    10586,    9435,    8409,    7494,    6679,    5953,    5305,    4728,
    4214,     3756,     3347,     2983,     2659,     2370,    2112,    1882,    1678,    1495,    1333,    1188,
    1059,     943,      841,      749,      668,      595,     531,     473,     421,     376,     335,     298,
    266,      237,      211,      188,      0,
};

// Rounds half away from zero: 2.5 gives 3 and -2.5 gives -3. The limits are tested first because
// converting a float outside the integer range is undefined.
SHORT VolumeRoundToInt16(float v) {
    if (v >= 32767.0f) {
        return 32767;
    }
    if (v >= 0.0f) {
        return SHORT(v + 0.5f);
    }
    if (v <= -32768.0f) {
        return -32768;
    }
    return SHORT(v - 0.5f);
}

// Truncates toward zero and saturates. The limit is 2^31 because a float can't hold 2147483647.
// The low end stops at -2147483647, so 0x80000000 is not a result and each result can be negated
// as a LONG.
LONG VolumeToInt32(float v) {
    if (v >= 2147483648.0f) {
        return 0x7FFFFFFF;
    }
    if (v <= -2147483648.0f) {
        return LONG(0x80000001u);
    }
    return LONG(v);
}

// The subtraction is done unsigned, so even the lowest LONG has a magnitude (2147483648) without
// signed overflow. A 16-bit -32768 gives 32768, one more than a SHORT holds; Process clamps that.
ULONG Magnitude(LONG v) {
    return v < 0 ? 0u - ULONG(v) : ULONG(v);
}

// Scales interleaved stereo frames in place by the two gains; returns the
// largest magnitude written.
template <typename Sample, Sample (*Convert)(float)>
ULONG ScaleStereo(Sample* s, ULONG Frames, float GainLeft, float GainRight) {
    ULONG peak = 0;
    for (ULONG i = 0; i < Frames; ++i) {
        // A float carries 24 significant bits, so with LONG samples the low bits go even at gain
        // 1: 16777217 comes back as 16777216.
        s[2 * i] = Convert(float(s[2 * i]) * GainLeft);
        s[2 * i + 1] = Convert(float(s[2 * i + 1]) * GainRight);
        const ULONG left = Magnitude(s[2 * i]);
        const ULONG right = Magnitude(s[2 * i + 1]);
        peak = left > peak ? left : peak;
        peak = right > peak ? right : peak;
    }
    return peak;
}

// 32-bit frames two at a time, each lane as VolumeToInt32 takes a sample
// (the conversion gives 0x80000000 outside the range, where the selects put
// the saturated values); an odd last frame by the plain loop.
ULONG ScaleStereo32(LONG* s, ULONG Frames, float GainLeft, float GainRight) {
    // The lanes follow the interleaving of two frames: left, right, left, right.
    const __m128 gains = _mm_setr_ps(GainLeft, GainRight, GainLeft, GainRight);
    const __m128 top = _mm_set1_ps(2147483648.0f);
    const __m128 bottom = _mm_set1_ps(-2147483648.0f);
    const __m128i full = _mm_set1_epi32(0x7FFFFFFF);
    const __m128i lowest = _mm_set1_epi32(LONG(0x80000001u));
    __m128i peaks = _mm_setzero_si128();
    ULONG i = 0;
    for (; i + 2 <= Frames; i += 2) {
        __m128i* at = reinterpret_cast<__m128i*>(s + 2 * i);
        const __m128 v = _mm_mul_ps(_mm_cvtepi32_ps(_mm_loadu_si128(at)), gains);
        const __m128i above = _mm_castps_si128(_mm_cmpge_ps(v, top));
        const __m128i below = _mm_castps_si128(_mm_cmple_ps(v, bottom));
        __m128i x = _mm_cvttps_epi32(v);
        // SSE2 has no blend instruction, so each select is and-not plus or: lanes with the mask
        // set take the saturated value and the others keep x.
        x = _mm_or_si128(_mm_andnot_si128(above, x), _mm_and_si128(above, full));
        x = _mm_or_si128(_mm_andnot_si128(below, x), _mm_and_si128(below, lowest));
        _mm_storeu_si128(at, x);
        // Never 0x80000000 here, so every magnitude fits a signed compare.
        const __m128i sign = _mm_srai_epi32(x, 31);
        // Absolute value without a branch: sign is -1 in negative lanes, so -5 becomes 4 after the
        // xor and 5 after subtracting -1. Lanes that are not negative pass unchanged.
        const __m128i magnitude = _mm_sub_epi32(_mm_xor_si128(x, sign), sign);
        const __m128i larger = _mm_cmpgt_epi32(magnitude, peaks);
        // A per-lane maximum built from the compare, as SSE2 has none for 32-bit integers.
        peaks = _mm_or_si128(_mm_and_si128(larger, magnitude), _mm_andnot_si128(larger, peaks));
    }
    alignas(16) LONG lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), peaks);
    // Zero or one frame is left here; with zero the call touches nothing and returns 0. With 5
    // frames, the loop above did 0 to 3 and this does frame 4.
    ULONG peak = ScaleStereo<LONG, VolumeToInt32>(s + 2 * i, Frames - i, GainLeft, GainRight);
    for (LONG lane : lanes) {
        peak = ULONG(lane) > peak ? ULONG(lane) : peak;
    }
    return peak;
}

}  // namespace

// BitsPerSample is stored unchecked; a depth other than 16 or 32 makes Process leave the samples
// alone. If the interface query fails, the object is deleted here and the failing status returned.
NTSTATUS CreateVolumeControl(PFXSTAGE* Stage, ULONG BitsPerSample, PUNKNOWN UnknownOuter) {
    CVolumeControl* volume = FxNewStage<CVolumeControl>(UnknownOuter, kVolumeTag);
    if (volume == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = volume->QueryInterface(IID_IFxStage, reinterpret_cast<PVOID*>(Stage));
    if (NT_SUCCESS(status)) {
        volume->SetBitsPerSample(BitsPerSample);
    } else {
        delete volume;
    }
    DbgPrint("[CreateVolumeControl] BitsPerSample = %d \n", BitsPerSample);
    return status;
}

CVolumeControl::CVolumeControl(PUNKNOWN UnknownOuter)
    : CFxStageObject(UnknownOuter), m_fGainLeft(1.0f), m_fGainRight(1.0f), m_ulBitsPerSample(16) {}

// Interpolates linearly between whole-dB table entries. For -6.5 dB, Level is -425984, so i is 6
// and f is 128; g becomes 31059 and the gain about 0.474. At 0 dB g is 65535, so the gain is
// 0.99998, just under 1.
FLOAT CVolumeControl::DbToGain(LONG Level) {
    if (Level > 0) {
        Level = 0;
    }
    ULONG g = 0;
    // This bound keeps i at 99 or less, so the read of entry i + 1 stays inside the table.
    if (Level > -6553600) {
        const ULONG n = 0u - ULONG(Level);
        const ULONG i = n / 65536;
        const ULONG f = (n % 65536) / 256;
        // The weights add up to 256, and 256 * 16777215 = 4294967040 still fits a ULONG. Larger
        // table values or a finer fraction would overflow.
        g = ((256 - f) * g_DbTable[i] + f * g_DbTable[i + 1]) / 65536;
    }
    return FLOAT(g) * 65536.0f / 4294967040.0f;
}

// Takes the structure only at its exact size. The gains survive a format change, but the peak
// history is cleared.
STDMETHODIMP_(NTSTATUS) CVolumeControl::SetFormat(const void* Format, ULONG Size) {
    if (Size != sizeof(FX_WAVE_FORMAT)) {
        return STATUS_UNSUCCESSFUL;
    }
    m_ulBitsPerSample = static_cast<const FX_WAVE_FORMAT*>(Format)->wBitsPerSample;
    Reset();
    DbgPrint("[CVolumeControl::Set] BitDepth = %d \n", m_ulBitsPerSample);
    return STATUS_SUCCESS;
}

// A null pointer leaves that channel's gain as it was. An Id of 16 or 32 also switches the sample
// depth, without clearing the peaks; those are kept on a 16-bit scale for both depths.
STDMETHODIMP_(NTSTATUS) CVolumeControl::SetValue(const LONG* Left, const LONG* Right, ULONG Id) {
    DbgPrint("[CVolumeControl::Set] Id = %d \n", Id);
    if (Left != NULL) {
        m_fGainLeft = DbToGain(*Left);
    }
    if (Right != NULL) {
        m_fGainRight = DbToGain(*Right);
    }
    if (Id == 16 || Id == 32) {
        m_ulBitsPerSample = Id;
    }
    return STATUS_SUCCESS;
}

// Gives one value twice: the largest peak of both channels over the whole history. Buffer must
// hold two SHORTs, hence the 4-byte minimum.
STDMETHODIMP_(NTSTATUS) CVolumeControl::GetValue(PVOID Buffer, ULONG Size) {
    if (Size < 4) {
        return STATUS_UNSUCCESSFUL;
    }
    SHORT largest = 0;
    for (SHORT peak : m_Peaks) {
        if (peak > largest) {
            largest = peak;
        }
    }
    auto* out = static_cast<SHORT*>(Buffer);
    out[0] = largest;
    out[1] = largest;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CVolumeControl::Process(PVOID Samples, ULONG Frames) {
    ULONG peak = 0;
    if (m_ulBitsPerSample == 16) {
        peak = ScaleStereo<SHORT, VolumeRoundToInt16>(static_cast<SHORT*>(Samples), Frames, m_fGainLeft, m_fGainRight);
        // A sample of -32768 has magnitude 32768, which would turn negative in the SHORT history
        // and be missed by GetValue.
        if (peak > 32767) {
            peak = 32767;
        }
    } else if (m_ulBitsPerSample == 32) {
        peak = ScaleStereo32(static_cast<LONG*>(Samples), Frames, m_fGainLeft, m_fGainRight);
        // Brings 32-bit peaks to the 16-bit scale: 0x7FFFFFFF becomes 32767, so the cast below
        // can't overflow.
        peak >>= 16;
    } else {
        // Other depths leave the block unscaled and add no entry to the history.
        return STATUS_SUCCESS;
    }
    m_Peaks[m_ulPeakIndex] = SHORT(peak);
    // The history is a ring, so from block 51 on each new peak replaces the oldest one.
    if (++m_ulPeakIndex == VOLUME_PEAK_HISTORY) {
        m_ulPeakIndex = 0;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CVolumeControl::Reset() {
    // The write index can stay where it is, since GetValue looks at all entries regardless of
    // order.
    RtlZeroMemory(m_Peaks, sizeof(m_Peaks));
    return STATUS_SUCCESS;
}
