// The output stage's kernels for processors with AVX2 and FMA: eight
// positions or channels a vector; the rate kernels fuse each multiply into
// its add.
#include "FxStageKernelsImpl.h"

namespace {

// Eight samples of each of eight rows become eight rows of one sample each.
inline VOID Transpose8(__m256* r) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
    const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
    const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
    const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
    const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// The dither step of DitherStep4 over eight channels; integer throughout, so
// the same values.
inline __m256 DitherStep8(__m256 x, __m256i& state, __m256i& error) {
    const __m256i mask = _mm256_set1_epi32(0x7FFF);
    const __m256i bias = _mm256_set1_epi32(32767);
    const __m256i round = _mm256_set1_epi32(~0xFF);
    state = _mm256_xor_si256(state, _mm256_slli_epi32(state, 13));
    state = _mm256_xor_si256(state, _mm256_srli_epi32(state, 17));
    state = _mm256_xor_si256(state, _mm256_slli_epi32(state, 5));
    const __m256i d = _mm256_srai_epi32(
        _mm256_sub_epi32(
            _mm256_add_epi32(_mm256_and_si256(state, mask), _mm256_and_si256(_mm256_srli_epi32(state, 15), mask)),
            bias),
        8);
    const __m256i v = _mm256_sub_epi32(_mm256_cvttps_epi32(_mm256_mul_ps(x, _mm256_set1_ps(256.0f))), error);
    const __m256i q = _mm256_and_si256(_mm256_add_epi32(v, d), round);
    error = _mm256_sub_epi32(q, v);
    const __m256i clamped =
        _mm256_min_epi32(_mm256_max_epi32(q, _mm256_set1_epi32(-8388608)), _mm256_set1_epi32(8388607));
    return _mm256_cvtepi32_ps(_mm256_srai_epi32(clamped, 8));
}

VOID Dither8(FLOAT* const* Buffers, LONG* Errors, ULONG* Lanes, ULONG Samples) {
    __m256i state = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Lanes));
    __m256i error = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Errors));
    for (ULONG i = 0; i < Samples; i += 8) {
        __m256 x[8];
        for (ULONG l = 0; l < 8; ++l)
            x[l] = _mm256_loadu_ps(Buffers[l] + i);
        Transpose8(x);
        for (ULONG t = 0; t < 8; ++t)
            x[t] = DitherStep8(x[t], state, error);
        Transpose8(x);
        for (ULONG l = 0; l < 8; ++l)
            _mm256_storeu_ps(Buffers[l] + i, x[l]);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(Lanes), state);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(Errors), error);
}

struct VectorAvx2 {
    using Type = __m256;
    static constexpr ULONG kWidth = 8;

    static Type Zero() { return _mm256_setzero_ps(); }
    static Type Load(const FLOAT* p) { return _mm256_loadu_ps(p); }
    static Type Broadcast(const FLOAT* p) { return _mm256_broadcast_ss(p); }
    static Type Add(Type a, Type b) { return _mm256_add_ps(a, b); }
    static Type MulAdd(Type a, Type b, Type acc) { return _mm256_fmadd_ps(a, b, acc); }
    static Type Sub(Type a, Type b) { return _mm256_sub_ps(a, b); }
    static Type Mul(Type a, Type b) { return _mm256_mul_ps(a, b); }
    // a > b ? a : b, lane by lane.
    static Type Max(Type a, Type b) { return _mm256_max_ps(a, b); }
    static VOID Transpose(Type* rows) { Transpose8(rows); }
    static VOID Store(FLOAT* p, Type v) { _mm256_store_ps(p, v); }
    static VOID StoreUnaligned(FLOAT* p, Type v) { _mm256_storeu_ps(p, v); }

    // The unpacks work within 128-bit halves; the permutes put them in order.
    static VOID Interleave2(Type a, Type b, FLOAT* out) {
        const Type lo = _mm256_unpacklo_ps(a, b);
        const Type hi = _mm256_unpackhi_ps(a, b);
        _mm256_storeu_ps(out, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
    static VOID Interleave4(Type a, Type b, Type c, Type d, FLOAT* out) {
        const Type ab0 = _mm256_unpacklo_ps(a, b);
        const Type ab1 = _mm256_unpackhi_ps(a, b);
        const Type cd0 = _mm256_unpacklo_ps(c, d);
        const Type cd1 = _mm256_unpackhi_ps(c, d);
        // Position n of the four phases: n in the low half, n + 4 in the high.
        const Type p0 = _mm256_shuffle_ps(ab0, cd0, _MM_SHUFFLE(1, 0, 1, 0));
        const Type p1 = _mm256_shuffle_ps(ab0, cd0, _MM_SHUFFLE(3, 2, 3, 2));
        const Type p2 = _mm256_shuffle_ps(ab1, cd1, _MM_SHUFFLE(1, 0, 1, 0));
        const Type p3 = _mm256_shuffle_ps(ab1, cd1, _MM_SHUFFLE(3, 2, 3, 2));
        _mm256_storeu_ps(out, _mm256_permute2f128_ps(p0, p1, 0x20));
        _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(p2, p3, 0x20));
        _mm256_storeu_ps(out + 16, _mm256_permute2f128_ps(p0, p1, 0x31));
        _mm256_storeu_ps(out + 24, _mm256_permute2f128_ps(p2, p3, 0x31));
    }
};

}  // namespace

const FX_STAGE_KERNELS* FxStageKernelsAvx2() {
    static const FX_STAGE_KERNELS table = {
        Upsample2x<VectorAvx2>,    Upsample4x<VectorAvx2>,   Decimate6<VectorAvx2>, Dither4, Dither8,
        EqualizeGroup<VectorSse2>, EqualizeGroup<VectorAvx2>};
    return &table;
}
