// The output stage's rate kernels for every x86-64 processor (SSE2): four
// positions a vector, multiply and add rounded apart as in the plain loops.
#include "FxRateKernelsImpl.h"

namespace {

struct VectorSse2 {
    using Type = __m128;
    static constexpr ULONG kWidth = 4;

    static Type Zero() { return _mm_setzero_ps(); }
    static Type Load(const FLOAT* p) { return _mm_loadu_ps(p); }
    static Type Broadcast(const FLOAT* p) { return _mm_load1_ps(p); }
    static Type Add(Type a, Type b) { return _mm_add_ps(a, b); }
    static Type MulAdd(Type a, Type b, Type acc) { return _mm_add_ps(acc, _mm_mul_ps(a, b)); }
    static VOID Store(FLOAT* p, Type v) { _mm_store_ps(p, v); }
    static VOID StoreUnaligned(FLOAT* p, Type v) { _mm_storeu_ps(p, v); }

    static VOID Interleave2(Type a, Type b, FLOAT* out) {
        _mm_storeu_ps(out, _mm_unpacklo_ps(a, b));
        _mm_storeu_ps(out + 4, _mm_unpackhi_ps(a, b));
    }
    static VOID Interleave4(Type a, Type b, Type c, Type d, FLOAT* out) {
        _MM_TRANSPOSE4_PS(a, b, c, d);
        _mm_storeu_ps(out, a);
        _mm_storeu_ps(out + 4, b);
        _mm_storeu_ps(out + 8, c);
        _mm_storeu_ps(out + 12, d);
    }
};

}  // namespace

const FX_RATE_KERNELS* FxRateKernelsSse2() {
    return KernelTable<VectorSse2>();
}
