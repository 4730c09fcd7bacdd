// The output stage's rate kernels for processors with AVX2 and FMA: eight
// positions a vector, each multiply fused into its add.
#include "FxRateKernelsImpl.h"

namespace {

struct VectorAvx2 {
    using Type = __m256;
    static constexpr ULONG kWidth = 8;

    static Type Zero() { return _mm256_setzero_ps(); }
    static Type Load(const FLOAT* p) { return _mm256_loadu_ps(p); }
    static Type Broadcast(const FLOAT* p) { return _mm256_broadcast_ss(p); }
    static Type Add(Type a, Type b) { return _mm256_add_ps(a, b); }
    static Type MulAdd(Type a, Type b, Type acc) { return _mm256_fmadd_ps(a, b, acc); }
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

const FX_RATE_KERNELS* FxRateKernelsAvx2() {
    return KernelTable<VectorAvx2>();
}
