// The echo canceller's vector loops, written once and compiled for each
// instruction-set variant.
#pragma once

#include "AecEngine.h"

// AEC_LANES floats a vector: 8 unless the variant sets it.
#ifndef AEC_LANES
#define AEC_LANES 8
#endif

namespace AEC_VARIANT {

constexpr ULONG kLanes = AEC_LANES;
typedef FLOAT Vector __attribute__((vector_size(4 * AEC_LANES), aligned(4)));

// Four vectors of partial sums keep the multiply-adds independent.
inline FLOAT Dot(const FLOAT* A, const FLOAT* B, ULONG Count) {
    Vector s0 = {}, s1 = {}, s2 = {}, s3 = {};
    ULONG i = 0;
    for (; i + 4 * kLanes <= Count; i += 4 * kLanes) {
        const Vector* a = reinterpret_cast<const Vector*>(A + i);
        const Vector* b = reinterpret_cast<const Vector*>(B + i);
        s0 += a[0] * b[0];
        s1 += a[1] * b[1];
        s2 += a[2] * b[2];
        s3 += a[3] * b[3];
    }
    for (; i + kLanes <= Count; i += kLanes) {
        s0 += *reinterpret_cast<const Vector*>(A + i) * *reinterpret_cast<const Vector*>(B + i);
    }
    const Vector total = (s0 + s1) + (s2 + s3);
    FLOAT sum = 0.0f;
    for (ULONG j = 0; j < kLanes; ++j) {
        sum += total[j];
    }
    for (; i < Count; ++i) {
        sum += A[i] * B[i];
    }
    return sum;
}

inline VOID Axpy(FLOAT* Y, FLOAT Scale, const FLOAT* X, ULONG Count) {
#pragma omp simd
    for (ULONG i = 0; i < Count; ++i) {
        Y[i] += Scale * X[i];
    }
}

// The taps move by Scale times an older window, then meet X in the same
// pass.
inline FLOAT UpdateDot(FLOAT* W, FLOAT Scale, const FLOAT* Older, const FLOAT* X, ULONG Count) {
    const Vector scale = Scale - Vector{};  // in every lane
    Vector s0 = {}, s1 = {}, s2 = {}, s3 = {};
    ULONG i = 0;
    for (; i + 4 * kLanes <= Count; i += 4 * kLanes) {
        Vector* w = reinterpret_cast<Vector*>(W + i);
        const Vector* older = reinterpret_cast<const Vector*>(Older + i);
        const Vector* x = reinterpret_cast<const Vector*>(X + i);
        w[0] += scale * older[0];
        w[1] += scale * older[1];
        w[2] += scale * older[2];
        w[3] += scale * older[3];
        s0 += w[0] * x[0];
        s1 += w[1] * x[1];
        s2 += w[2] * x[2];
        s3 += w[3] * x[3];
    }
    for (; i + kLanes <= Count; i += kLanes) {
        Vector* w = reinterpret_cast<Vector*>(W + i);
        *w += scale * *reinterpret_cast<const Vector*>(Older + i);
        s0 += *w * *reinterpret_cast<const Vector*>(X + i);
    }
    const Vector total = (s0 + s1) + (s2 + s3);
    FLOAT sum = 0.0f;
    for (ULONG j = 0; j < kLanes; ++j) {
        sum += total[j];
    }
    for (; i < Count; ++i) {
        W[i] += Scale * Older[i];
        sum += W[i] * X[i];
    }
    return sum;
}

template <ULONG Vectors>
inline VOID FirBlock(const FLOAT* C, ULONG Taps, const FLOAT* X, FLOAT* Out, ULONG Stride, BOOLEAN Accumulate) {
    // Even and odd taps add into separate sums, so that twice as many
    // multiply-adds are in flight as there are output vectors.
    Vector even[Vectors] = {};
    Vector odd[Vectors] = {};
    ULONG k = 0;
    for (; k + 2 <= Taps; k += 2) {
        const Vector c0 = C[k] - Vector{};  // in every lane
        const Vector c1 = C[k + 1] - Vector{};
        for (ULONG v = 0; v < Vectors; ++v) {
            even[v] += c0 * *reinterpret_cast<const Vector*>(X + k + kLanes * v);
            odd[v] += c1 * *reinterpret_cast<const Vector*>(X + k + 1 + kLanes * v);
        }
    }
    if (k < Taps) {
        const Vector c = C[k] - Vector{};
        for (ULONG v = 0; v < Vectors; ++v) {
            even[v] += c * *reinterpret_cast<const Vector*>(X + k + kLanes * v);
        }
    }
    for (ULONG v = 0; v < Vectors; ++v) {
        const Vector sums = even[v] + odd[v];
        if (Stride == 1) {
            Vector* out = reinterpret_cast<Vector*>(Out + kLanes * v);
            *out = Accumulate ? *out + sums : sums;
            continue;
        }
        for (ULONG j = 0; j < kLanes; ++j) {
            FLOAT& out = Out[(kLanes * v + j) * Stride];
            out = Accumulate ? out + sums[j] : sums[j];
        }
    }
}

// One output a lane, four vectors at a time, then two and one: the outputs'
// sums are independent, so no lanes are added across.
inline VOID Fir(const FLOAT* C, ULONG Taps, const FLOAT* X, FLOAT* Out, ULONG Count, ULONG Stride, BOOLEAN Accumulate) {
    ULONG i = 0;
    for (; i + 4 * kLanes <= Count; i += 4 * kLanes) {
        FirBlock<4>(C, Taps, X + i, Out + i * Stride, Stride, Accumulate);
    }
    if (i + 2 * kLanes <= Count) {
        FirBlock<2>(C, Taps, X + i, Out + i * Stride, Stride, Accumulate);
        i += 2 * kLanes;
    }
    if (i + kLanes <= Count) {
        FirBlock<1>(C, Taps, X + i, Out + i * Stride, Stride, Accumulate);
        i += kLanes;
    }
    for (; i < Count; ++i) {
        FLOAT sum = 0.0f;
        for (ULONG k = 0; k < Taps; ++k) {
            sum += C[k] * X[i + k];
        }
        Out[i * Stride] = Accumulate ? Out[i * Stride] + sum : sum;
    }
}

inline const AEC_KERNELS* Table() {
    static const AEC_KERNELS kernels = {Dot, Axpy, UpdateDot, Fir};
    return &kernels;
}

}  // namespace AEC_VARIANT
