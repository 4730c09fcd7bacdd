// The vector types the kit's callers write their variant kernels over: four
// floats a vector on every x86-64 processor, eight where the source file is
// built for AVX2 and FMA. Internal linkage: a file built for AVX2 must never
// lend its copy of a function to one built for the baseline.
#pragma once

#include <immintrin.h>

#include <ntddk.h>

namespace {

// Multiply and add rounded apart, as plain loops compute them.
struct KitVectorSse2 {
    using Type = __m128;
    static constexpr ULONG kWidth = 4;

    static Type Zero() { return _mm_setzero_ps(); }
    static Type Load(const FLOAT* p) { return _mm_loadu_ps(p); }
    static Type Broadcast(const FLOAT* p) { return _mm_load1_ps(p); }
    static Type Add(Type a, Type b) { return _mm_add_ps(a, b); }
    static Type Sub(Type a, Type b) { return _mm_sub_ps(a, b); }
    static Type Mul(Type a, Type b) { return _mm_mul_ps(a, b); }
    static Type MulAdd(Type a, Type b, Type acc) { return _mm_add_ps(acc, _mm_mul_ps(a, b)); }
    // a > b ? a : b, lane by lane.
    static Type Max(Type a, Type b) { return _mm_max_ps(a, b); }
    static VOID Store(FLOAT* p, Type v) { _mm_store_ps(p, v); }
    static VOID StoreUnaligned(FLOAT* p, Type v) { _mm_storeu_ps(p, v); }
    // Four rows of four become four columns.
    static VOID Transpose(Type* rows) { _MM_TRANSPOSE4_PS(rows[0], rows[1], rows[2], rows[3]); }

    // a0 b0 a1 b1 ... from phase vectors a and b.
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

#ifdef __AVX2__
// Each multiply fused into its add.
struct KitVectorAvx2 {
    using Type = __m256;
    static constexpr ULONG kWidth = 8;

    static Type Zero() { return _mm256_setzero_ps(); }
    static Type Load(const FLOAT* p) { return _mm256_loadu_ps(p); }
    static Type Broadcast(const FLOAT* p) { return _mm256_broadcast_ss(p); }
    static Type Add(Type a, Type b) { return _mm256_add_ps(a, b); }
    static Type Sub(Type a, Type b) { return _mm256_sub_ps(a, b); }
    static Type Mul(Type a, Type b) { return _mm256_mul_ps(a, b); }
    static Type MulAdd(Type a, Type b, Type acc) { return _mm256_fmadd_ps(a, b, acc); }
    // a > b ? a : b, lane by lane.
    static Type Max(Type a, Type b) { return _mm256_max_ps(a, b); }
    static VOID Store(FLOAT* p, Type v) { _mm256_store_ps(p, v); }
    static VOID StoreUnaligned(FLOAT* p, Type v) { _mm256_storeu_ps(p, v); }

    // Eight rows of eight become eight columns.
    static VOID Transpose(Type* r) {
        const Type t0 = _mm256_unpacklo_ps(r[0], r[1]);
        const Type t1 = _mm256_unpackhi_ps(r[0], r[1]);
        const Type t2 = _mm256_unpacklo_ps(r[2], r[3]);
        const Type t3 = _mm256_unpackhi_ps(r[2], r[3]);
        const Type t4 = _mm256_unpacklo_ps(r[4], r[5]);
        const Type t5 = _mm256_unpackhi_ps(r[4], r[5]);
        const Type t6 = _mm256_unpacklo_ps(r[6], r[7]);
        const Type t7 = _mm256_unpackhi_ps(r[6], r[7]);
        const Type s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        const Type s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        const Type s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        const Type s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
        const Type s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
        const Type s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
        const Type s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
        const Type s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
        r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
        r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
        r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
        r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
        r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
        r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
        r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
        r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
    }

    // a0 b0 a1 b1 ...: the unpacks work within 128-bit halves, the permutes
    // put the halves in order.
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
#endif

}  // namespace
