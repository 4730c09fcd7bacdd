// The echo canceller's vector loops, written once and compiled for each
// instruction-set variant.
#pragma once

#include "AecEngine.h"

namespace AEC_VARIANT {

inline FLOAT Dot(const FLOAT* A, const FLOAT* B, ULONG Count) {
    FLOAT sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (ULONG i = 0; i < Count; ++i) {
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

inline VOID Fir(FLOAT* Out, const FLOAT* In, const FLOAT* Taps, ULONG TapCount, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i) {
        Out[i] = 0.0f;
    }
    for (ULONG k = 0; k < TapCount; ++k) {
        const FLOAT tap = Taps[k];
        const FLOAT* source = In - k;
#pragma omp simd
        for (ULONG i = 0; i < Count; ++i) {
            Out[i] += tap * source[i];
        }
    }
}

inline const AEC_KERNELS* Table() {
    static const AEC_KERNELS kernels = {Dot, Axpy, Fir};
    return &kernels;
}

}  // namespace AEC_VARIANT
