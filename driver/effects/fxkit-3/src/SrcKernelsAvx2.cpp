// The rate converter's kernels for processors with AVX2 and FMA: eight
// positions a vector, each multiply fused into its add.
#include "SrcKernelsImpl.h"

namespace {

struct VectorAvx2 {
    using Type = __m256;
    static constexpr ULONG kWidth = 8;
    static constexpr ULONG kDecimatorUnroll = 2;

    static Type Zero() { return _mm256_setzero_ps(); }
    static Type Load(const FLOAT* p) { return _mm256_loadu_ps(p); }
    static Type Broadcast(const FLOAT* p) { return _mm256_broadcast_ss(p); }
    // Taps are stored four times over; one copy is enough here.
    static Type Tap(const FLOAT* p) { return _mm256_broadcast_ss(p); }
    static Type Add(Type a, Type b) { return _mm256_add_ps(a, b); }
    static Type MulAdd(Type a, Type b, Type acc) { return _mm256_fmadd_ps(a, b, acc); }
    static VOID Store(FLOAT* p, Type v) { _mm256_store_ps(p, v); }
    static VOID StoreUnaligned(FLOAT* p, Type v) { _mm256_storeu_ps(p, v); }

    // a0 b0 a1 b1 ... from phase vectors a and b; the unpacks work within
    // 128-bit halves, the permutes put the halves in order.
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
