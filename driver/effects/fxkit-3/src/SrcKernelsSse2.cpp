// The rate converter's kernels for every x86-64 processor (SSE2): four
// positions a vector, multiply and add rounded apart; and the PCM loads and
// stores, which are exact and need no other variant.
#include "SrcKernelsImpl.h"

namespace {

struct VectorSse2 : KitVectorSse2 {
    static constexpr ULONG kDecimatorUnroll = 4;

    // Taps are stored four times over, aligned.
    static Type Tap(const FLOAT* p) { return _mm_load_ps(p); }

    // Four dot products of Length: row a with a0 and a1, row b with b0 and b1.
    template <ULONG Length>
    static VOID DotPairs(const FLOAT* a, const FLOAT* b, const FLOAT* a0, const FLOAT* a1, const FLOAT* b0,
                         const FLOAT* b1, FLOAT* sums) {
        Type s0 = Zero(), s1 = Zero(), s2 = Zero(), s3 = Zero();
        for (ULONG v = 0; v < Length; v += kWidth) {
            const Type ta = _mm_loadu_ps(a + v);
            const Type tb = _mm_loadu_ps(b + v);
            s0 = MulAdd(ta, Load(a0 + v), s0);
            s1 = MulAdd(ta, Load(a1 + v), s1);
            s2 = MulAdd(tb, Load(b0 + v), s2);
            s3 = MulAdd(tb, Load(b1 + v), s3);
        }
        const __m128 s01 = _mm_add_ps(_mm_unpacklo_ps(s0, s1), _mm_unpackhi_ps(s0, s1));
        const __m128 s23 = _mm_add_ps(_mm_unpacklo_ps(s2, s3), _mm_unpackhi_ps(s2, s3));
        _mm_storeu_ps(sums, _mm_add_ps(_mm_movelh_ps(s01, s23), _mm_movehl_ps(s23, s01)));
    }
};

// Values at or beyond these saturate.
constexpr FLOAT kTop16 = 32767.0f;
constexpr FLOAT kBottom = -32768.0f;
// The largest input below 32768 gives 0x7FFFFF at 24 bits.
constexpr FLOAT kTop24 = 8388607.0f / 256.0f;

__m128i Round16(__m128 v) {
    // Half away from zero: add 0.5 with the value's sign, then truncate.
    v = _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(kBottom)), _mm_set1_ps(kTop16));
    const __m128 half = _mm_or_ps(_mm_and_ps(v, _mm_set1_ps(-0.0f)), _mm_set1_ps(0.5f));
    return _mm_cvttps_epi32(_mm_add_ps(v, half));
}

__m128i To24(__m128 v) {
    v = _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(kBottom)), _mm_set1_ps(kTop24));
    return _mm_cvttps_epi32(_mm_mul_ps(v, _mm_set1_ps(256.0f)));
}

__m128i To32(__m128 v) {
    const __m128 high = _mm_cmpge_ps(v, _mm_set1_ps(32768.0f));
    const __m128 low = _mm_cmple_ps(v, _mm_set1_ps(kBottom));
    __m128i x = _mm_cvttps_epi32(_mm_mul_ps(v, _mm_set1_ps(65536.0f)));
    const __m128i hi = _mm_castps_si128(high);
    const __m128i lo = _mm_castps_si128(low);
    x = _mm_or_si128(_mm_andnot_si128(_mm_or_si128(hi, lo), x),
                     _mm_or_si128(_mm_and_si128(hi, _mm_set1_epi32(0x7FFFFFFF)),
                                  _mm_and_si128(lo, _mm_set1_epi32(LONG(0x80000001u)))));
    return x;
}

// Frames left over after whole vectors go through the vector code from a
// padded copy, so they are converted by the same operations.
template <typename Convert>
VOID StoreFrames(const FLOAT* Left, const FLOAT* Right, ULONG Frames, Convert convert) {
    ULONG i = 0;
    for (; i + 4 <= Frames; i += 4)
        convert(_mm_loadu_ps(Left + i), _mm_loadu_ps(Right + i), i, 4u);
    if (i < Frames) {
        alignas(16) FLOAT l[4] = {}, r[4] = {};
        for (ULONG k = 0; k < Frames - i; ++k) {
            l[k] = Left[i + k];
            r[k] = Right[i + k];
        }
        convert(_mm_load_ps(l), _mm_load_ps(r), i, Frames - i);
    }
}

}  // namespace

const SRC_KERNELS* SrcKernelsSse2() {
    return KernelTable<VectorSse2>();
}

VOID SrcLoadInt16(const SHORT* In, ULONG Frames, FLOAT* Left, FLOAT* Right) {
    ULONG i = 0;
    for (; i + 4 <= Frames; i += 4) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(In + 2 * i));
        // Sign-extend: each 16-bit sample to the top of a 32-bit lane, then down.
        const __m128 a = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(_mm_setzero_si128(), s), 16));
        const __m128 b = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(_mm_setzero_si128(), s), 16));
        _mm_storeu_ps(Left + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(Right + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    for (; i < Frames; ++i) {
        Left[i] = FLOAT(In[2 * i]);
        Right[i] = FLOAT(In[2 * i + 1]);
    }
}

VOID SrcLoadInt32(const LONG* In, ULONG Frames, FLOAT* Left, FLOAT* Right) {
    // Scaling by a power of two is exact, as the division it stands for.
    const __m128 scale = _mm_set1_ps(1.0f / 65536.0f);
    ULONG i = 0;
    for (; i + 4 <= Frames; i += 4) {
        const __m128 a = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(In + 2 * i)));
        const __m128 b = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(In + 2 * i + 4)));
        _mm_storeu_ps(Left + i, _mm_mul_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), scale));
        _mm_storeu_ps(Right + i, _mm_mul_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)), scale));
    }
    for (; i < Frames; ++i) {
        Left[i] = FLOAT(In[2 * i]) / 65536.0f;
        Right[i] = FLOAT(In[2 * i + 1]) / 65536.0f;
    }
}

VOID SrcStoreInt16(const FLOAT* Left, const FLOAT* Right, ULONG Frames, PUCHAR Out) {
    StoreFrames(Left, Right, Frames, [Out](__m128 l, __m128 r, ULONG at, ULONG n) {
        const __m128i li = Round16(l);
        const __m128i ri = Round16(r);
        // Pack both channels to 16 bits and interleave them frame by frame.
        const __m128i packed = _mm_packs_epi32(li, ri);
        const __m128i frames = _mm_unpacklo_epi16(packed, _mm_srli_si128(packed, 8));
        if (n == 4) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + SIZE_T(at) * 4), frames);
        } else {
            alignas(16) UCHAR bytes[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(bytes), frames);
            RtlCopyMemory(Out + SIZE_T(at) * 4, bytes, SIZE_T(n) * 4);
        }
    });
}

VOID SrcStoreInt24(const FLOAT* Left, const FLOAT* Right, ULONG Frames, PUCHAR Out) {
    StoreFrames(Left, Right, Frames, [Out](__m128 l, __m128 r, ULONG at, ULONG n) {
        alignas(16) LONG values[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(values), _mm_unpacklo_epi32(To24(l), To24(r)));
        _mm_store_si128(reinterpret_cast<__m128i*>(values + 4), _mm_unpackhi_epi32(To24(l), To24(r)));
        PUCHAR p = Out + SIZE_T(at) * 6;
        for (ULONG k = 0; k < 2 * n; ++k, p += 3) {
            p[0] = UCHAR(values[k]);
            p[1] = UCHAR(values[k] >> 8);
            p[2] = UCHAR(values[k] >> 16);
        }
    });
}

VOID SrcStoreInt32(const FLOAT* Left, const FLOAT* Right, ULONG Frames, PUCHAR Out) {
    StoreFrames(Left, Right, Frames, [Out](__m128 l, __m128 r, ULONG at, ULONG n) {
        const __m128i li = To32(l);
        const __m128i ri = To32(r);
        alignas(16) LONG values[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(values), _mm_unpacklo_epi32(li, ri));
        _mm_store_si128(reinterpret_cast<__m128i*>(values + 4), _mm_unpackhi_epi32(li, ri));
        RtlCopyMemory(Out + SIZE_T(at) * 8, values, SIZE_T(n) * 8);
    });
}
