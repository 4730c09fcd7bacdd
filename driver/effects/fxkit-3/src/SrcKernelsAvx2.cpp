// The rate converter's kernels for processors with AVX2 and FMA: eight
// positions a vector, each multiply fused into its add.
#include "SrcKernelsImpl.h"

namespace {

struct VectorAvx2 : KitVectorAvx2 {
    static constexpr ULONG kDecimatorUnroll = 2;

    // Taps are stored four times over; one copy is enough here.
    static Type Tap(const FLOAT* p) { return _mm256_broadcast_ss(p); }

    // Four dot products of Length: row a with a0 and a1, row b with b0 and b1.
    template <ULONG Length>
    static VOID DotPairs(const FLOAT* a, const FLOAT* b, const FLOAT* a0, const FLOAT* a1, const FLOAT* b0,
                         const FLOAT* b1, FLOAT* sums) {
        Type s0 = Zero(), s1 = Zero(), s2 = Zero(), s3 = Zero();
        for (ULONG v = 0; v < Length; v += kWidth) {
            const Type ta = _mm256_loadu_ps(a + v);
            const Type tb = _mm256_loadu_ps(b + v);
            s0 = _mm256_fmadd_ps(ta, Load(a0 + v), s0);
            s1 = _mm256_fmadd_ps(ta, Load(a1 + v), s1);
            s2 = _mm256_fmadd_ps(tb, Load(b0 + v), s2);
            s3 = _mm256_fmadd_ps(tb, Load(b1 + v), s3);
        }
        const __m128 h0 = _mm_add_ps(_mm256_castps256_ps128(s0), _mm256_extractf128_ps(s0, 1));
        const __m128 h1 = _mm_add_ps(_mm256_castps256_ps128(s1), _mm256_extractf128_ps(s1, 1));
        const __m128 h2 = _mm_add_ps(_mm256_castps256_ps128(s2), _mm256_extractf128_ps(s2, 1));
        const __m128 h3 = _mm_add_ps(_mm256_castps256_ps128(s3), _mm256_extractf128_ps(s3, 1));
        const __m128 s01 = _mm_add_ps(_mm_unpacklo_ps(h0, h1), _mm_unpackhi_ps(h0, h1));
        const __m128 s23 = _mm_add_ps(_mm_unpacklo_ps(h2, h3), _mm_unpackhi_ps(h2, h3));
        _mm_storeu_ps(sums, _mm_add_ps(_mm_movelh_ps(s01, s23), _mm_movehl_ps(s23, s01)));
    }
};

}  // namespace

const SRC_KERNELS* SrcKernelsAvx2() {
    return KernelTable<VectorAvx2>();
}
