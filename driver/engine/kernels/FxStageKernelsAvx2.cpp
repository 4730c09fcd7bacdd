// The output stage's kernels for processors with AVX2: eight positions or
// channels a vector, with the baseline's roundings.
#include "FxStageKernelsImpl.h"

namespace {

// Eight lanes with multiply and add rounded apart: the engine's output is
// the same on every processor.
struct VectorAvx2 : KitVectorAvx2 {
    static Type MulAdd(Type a, Type b, Type acc) { return Add(acc, Mul(a, b)); }
};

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
        VectorAvx2::Transpose(x);
        for (ULONG t = 0; t < 8; ++t)
            x[t] = DitherStep8(x[t], state, error);
        VectorAvx2::Transpose(x);
        for (ULONG l = 0; l < 8; ++l)
            _mm256_storeu_ps(Buffers[l] + i, x[l]);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(Lanes), state);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(Errors), error);
}

}  // namespace

const FX_STAGE_KERNELS* FxStageKernelsAvx2() {
    static const FX_STAGE_KERNELS table = {
        Upsample2x<VectorAvx2>,    Upsample4x<VectorAvx2>,   Decimate6<VectorAvx2>, Dither4, Dither8,
        EqualizeGroup<VectorSse2>, EqualizeGroup<VectorAvx2>};
    return &table;
}
