// The output stage's rate kernels written once over a vector type; included
// by one source file per processor variant, each compiling it for its own
// instruction set. Everything here has internal linkage so that the variants
// never share a compiled body.
#pragma once

#include <immintrin.h>

#include "FxRateKernels.h"

namespace {

// Two vectors of positions a pass keep enough independent sums going.
constexpr ULONG kUnroll = 2;

template <class V>
VOID Upsample2x(const FLOAT* Input, ULONG Frames, const FLOAT* Taps, FLOAT* Output) {
    // Output pair n: the half-band value between Input[n - 18] and
    // Input[n - 17] over the window Input[n - 35 .. n], then Input[n - 17].
    constexpr ULONG kWidth = V::kWidth * kUnroll;
    ULONG n = 0;
    for (; n + kWidth <= Frames; n += kWidth) {
        typename V::Type acc[kUnroll];
        for (ULONG u = 0; u < kUnroll; ++u)
            acc[u] = V::Zero();
        for (ULONG k = 0; k < 18; ++k) {
            const typename V::Type tap = V::Broadcast(Taps + k);
            for (ULONG u = 0; u < kUnroll; ++u) {
                const FLOAT* window = Input + LONG(n + u * V::kWidth) - 35;
                acc[u] = V::MulAdd(tap, V::Add(V::Load(window + k), V::Load(window + 35 - k)), acc[u]);
            }
        }
        for (ULONG u = 0; u < kUnroll; ++u) {
            const ULONG at = n + u * V::kWidth;
            V::Interleave2(acc[u], V::Load(Input + LONG(at) - 17), Output + 2 * at);
        }
    }
    for (; n < Frames; ++n) {
        const FLOAT* window = Input + LONG(n) - 35;
        FLOAT sum = 0.0f;
        for (ULONG k = 0; k < 18; ++k)
            sum += Taps[k] * (window[k] + window[35 - k]);
        Output[2 * n] = sum;
        Output[2 * n + 1] = window[18];
    }
}

template <class V>
VOID Upsample4x(const FLOAT* State, ULONG Frames, const FLOAT* Taps, FLOAT* Output) {
    constexpr ULONG kWidth = V::kWidth * kUnroll;
    ULONG n = 0;
    for (; n + kWidth <= Frames; n += kWidth) {
        typename V::Type acc[3][kUnroll];
        for (ULONG p = 0; p < 3; ++p)
            for (ULONG u = 0; u < kUnroll; ++u)
                acc[p][u] = V::Zero();
        for (ULONG j = 0; j < 32; ++j) {
            typename V::Type x[kUnroll];
            for (ULONG u = 0; u < kUnroll; ++u)
                x[u] = V::Load(State + n + u * V::kWidth + j);
            for (ULONG p = 0; p < 3; ++p) {
                const typename V::Type tap = V::Broadcast(Taps + 32 * p + j);
                for (ULONG u = 0; u < kUnroll; ++u)
                    acc[p][u] = V::MulAdd(tap, x[u], acc[p][u]);
            }
        }
        for (ULONG u = 0; u < kUnroll; ++u) {
            const ULONG at = n + u * V::kWidth;
            V::Interleave4(V::Load(State + at + 15), acc[0][u], acc[1][u], acc[2][u], Output + 4 * at);
        }
    }
    for (; n < Frames; ++n) {
        const FLOAT* s = State + n;
        FLOAT sum[3] = {};
        for (ULONG j = 0; j < 32; ++j)
            for (ULONG p = 0; p < 3; ++p)
                sum[p] += Taps[32 * p + j] * s[j];
        Output[4 * n] = s[15];
        Output[4 * n + 1] = sum[0];
        Output[4 * n + 2] = sum[1];
        Output[4 * n + 3] = sum[2];
    }
}

// Stream r holds Linear[6 m + r]: tap k of output o reads stream
// (First - k) % 6 at (First - k) / 6 + o, so consecutive outputs meet
// consecutive stream elements.
template <class V>
VOID Decimate6(const FLOAT* Linear, ULONG First, ULONG Outputs, const FLOAT* Taps, ULONG TapCount, FLOAT* Streams,
               FLOAT* Output) {
    constexpr ULONG kWidth = V::kWidth * kUnroll;
    constexpr ULONG kFactor = FX_DECIMATOR6_FACTOR;
    constexpr ULONG kStride = FX_DECIMATOR6_STREAM;
    for (ULONG r = 0; r < kFactor; ++r)
        for (ULONG m = 0; m < kStride; ++m)
            Streams[r * kStride + m] = Linear[kFactor * m + r];
    ULONG offsets[FX_DECIMATOR6_TAPS];
    for (ULONG k = 0; k < TapCount; ++k) {
        const ULONG d = First - k;
        offsets[k] = d % kFactor * kStride + d / kFactor;
    }
    alignas(32) FLOAT spill[kWidth];
    for (ULONG o = 0; o < Outputs; o += kWidth) {
        typename V::Type acc[kUnroll];
        for (ULONG u = 0; u < kUnroll; ++u)
            acc[u] = V::Zero();
        for (ULONG k = 0; k < TapCount; ++k) {
            const typename V::Type tap = V::Broadcast(Taps + k);
            const FLOAT* stream = Streams + offsets[k] + o;
            for (ULONG u = 0; u < kUnroll; ++u)
                acc[u] = V::MulAdd(tap, V::Load(stream + u * V::kWidth), acc[u]);
        }
        const ULONG valid = Outputs - o < kWidth ? Outputs - o : kWidth;
        if (valid == kWidth) {
            for (ULONG u = 0; u < kUnroll; ++u)
                V::StoreUnaligned(Output + o + u * V::kWidth, acc[u]);
            continue;
        }
        for (ULONG u = 0; u < kUnroll; ++u)
            V::Store(spill + u * V::kWidth, acc[u]);
        for (ULONG i = 0; i < valid; ++i)
            Output[o + i] = spill[i];
    }
}

template <class V>
const FX_RATE_KERNELS* KernelTable() {
    static const FX_RATE_KERNELS table = {Upsample2x<V>, Upsample4x<V>, Decimate6<V>};
    return &table;
}

}  // namespace
