// The output stage's rate kernels written once over a vector type; included
// by one source file per processor variant, each compiling it for its own
// instruction set. Everything here has internal linkage so that the variants
// never share a compiled body.
#pragma once

#include <immintrin.h>

#include "FxStageKernels.h"
#include "ipp/kit_vectors.h"

namespace {

// Two vectors of positions a pass keep enough independent sums going.
constexpr ULONG kUnroll = 2;

// Four lanes every variant has, the wider ones for passes with few channels.
using VectorSse2 = KitVectorSse2;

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

// A group of U vectors of the decimator's outputs from float At on: U
// independent sums, each tap broadcast once for all of them.
template <class V, ULONG U>
inline VOID Decimate6Group(const FLOAT* const* Streams, ULONG At, ULONG Stride, const FLOAT* Taps, FLOAT* Output) {
    typename V::Type acc[U];
    for (ULONG u = 0; u < U; ++u)
        acc[u] = V::Zero();
    for (ULONG q = 0; q < FX_DECIMATOR6_REACH; ++q) {
        for (ULONG s = 0; s < FX_DECIMATOR6_FACTOR; ++s) {
            const typename V::Type tap = V::Broadcast(Taps + FX_DECIMATOR6_FACTOR * q + s);
            const FLOAT* x = Streams[FX_DECIMATOR6_FACTOR - 1 - s] + LONG(At) - LONG(q * Stride);
            for (ULONG u = 0; u < U; ++u)
                acc[u] = V::MulAdd(tap, V::Load(x + u * V::kWidth), acc[u]);
        }
    }
    for (ULONG u = 0; u < U; ++u)
        V::StoreUnaligned(Output + At + u * V::kWidth, acc[u]);
}

// The last vectors, fewer than a whole group.
template <class V, ULONG U>
inline VOID Decimate6Tail(ULONG Vectors, const FLOAT* const* Streams, ULONG At, ULONG Stride, const FLOAT* Taps,
                          FLOAT* Output) {
    if constexpr (U > 0) {
        if (Vectors == U) {
            Decimate6Group<V, U>(Streams, At, Stride, Taps, Output);
        } else {
            Decimate6Tail<V, U - 1>(Vectors, Streams, At, Stride, Taps, Output);
        }
    }
}

// Consecutive floats of an output are consecutive floats of each stream, so
// a vector holds whole output frames or several of them, whatever the
// channel count; a group of eight vectors keeps enough sums going.
template <class V>
VOID Decimate6(const FLOAT* const* Streams, ULONG Floats, ULONG Stride, const FLOAT* Taps, FLOAT* Output) {
    constexpr ULONG kGroup = 8;
    static_assert(V::kWidth <= FX_DECIMATOR6_OVERREAD + 1);
    // The last vector may run past Floats, by less than a vector.
    const ULONG vectors = (Floats + V::kWidth - 1) / V::kWidth;
    ULONG at = 0;
    for (ULONG v = 0; v + kGroup <= vectors; v += kGroup, at += kGroup * V::kWidth)
        Decimate6Group<V, kGroup>(Streams, at, Stride, Taps, Output);
    Decimate6Tail<V, kGroup - 1>(vectors % kGroup, Streams, at, Stride, Taps, Output);
}

// One step of the dither for four channels: the generator lanes step once,
// two 15-bit draws make the triangular value, and the error feeds back.
inline __m128 DitherStep4(__m128 x, __m128i& state, __m128i& error) {
    const __m128i mask = _mm_set1_epi32(0x7FFF);
    const __m128i bias = _mm_set1_epi32(32767);
    const __m128i round = _mm_set1_epi32(~0xFF);
    const __m128i low = _mm_set1_epi32(-8388608);
    const __m128i high = _mm_set1_epi32(8388607);
    state = _mm_xor_si128(state, _mm_slli_epi32(state, 13));
    state = _mm_xor_si128(state, _mm_srli_epi32(state, 17));
    state = _mm_xor_si128(state, _mm_slli_epi32(state, 5));
    const __m128i d = _mm_srai_epi32(
        _mm_sub_epi32(_mm_add_epi32(_mm_and_si128(state, mask), _mm_and_si128(_mm_srli_epi32(state, 15), mask)), bias),
        8);
    const __m128i v = _mm_sub_epi32(_mm_cvttps_epi32(_mm_mul_ps(x, _mm_set1_ps(256.0f))), error);
    const __m128i q = _mm_and_si128(_mm_add_epi32(v, d), round);
    error = _mm_sub_epi32(q, v);
    // Clamp with compares (no 32-bit min and max before SSE4.1).
    __m128i clamped = q;
    const __m128i below = _mm_cmplt_epi32(clamped, low);
    clamped = _mm_or_si128(_mm_and_si128(below, low), _mm_andnot_si128(below, clamped));
    const __m128i above = _mm_cmpgt_epi32(clamped, high);
    clamped = _mm_or_si128(_mm_and_si128(above, high), _mm_andnot_si128(above, clamped));
    return _mm_cvtepi32_ps(_mm_srai_epi32(clamped, 8));
}

// Four samples of each channel are turned into four steps of all channels,
// and back.
VOID Dither4(FLOAT* const* Buffers, LONG* Errors, ULONG* Lanes, ULONG Samples) {
    FLOAT* const b0 = Buffers[0];
    FLOAT* const b1 = Buffers[1];
    FLOAT* const b2 = Buffers[2];
    FLOAT* const b3 = Buffers[3];
    __m128i state = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Lanes));
    __m128i error = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Errors));
    for (ULONG i = 0; i < Samples; i += 4) {
        __m128 x0 = _mm_loadu_ps(b0 + i);
        __m128 x1 = _mm_loadu_ps(b1 + i);
        __m128 x2 = _mm_loadu_ps(b2 + i);
        __m128 x3 = _mm_loadu_ps(b3 + i);
        _MM_TRANSPOSE4_PS(x0, x1, x2, x3);
        x0 = DitherStep4(x0, state, error);
        x1 = DitherStep4(x1, state, error);
        x2 = DitherStep4(x2, state, error);
        x3 = DitherStep4(x3, state, error);
        _MM_TRANSPOSE4_PS(x0, x1, x2, x3);
        _mm_storeu_ps(b0 + i, x0);
        _mm_storeu_ps(b1 + i, x1);
        _mm_storeu_ps(b2 + i, x2);
        _mm_storeu_ps(b3 + i, x3);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Lanes), state);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Errors), error);
}

// Steps consecutive vectors x (one sample of every lane's channel each)
// through the ten band filters, a band at a time over all the steps: a
// band's state, taps and gain stay in registers for the steps instead of
// going through memory at every sample. Each filter takes x, not the running
// y, and y adds the bands in order, so every value is the one a step at a
// time gives. Without Write the samples stay as they are and y is not formed.
template <class V, ULONG Steps, BOOL Write>
inline VOID EqualizeSteps(typename V::Type* x, const FX_EQ_GROUP* Group, typename V::Type* w1, typename V::Type* w2,
                          typename V::Type* peak, const typename V::Type* gain) {
    typename V::Type y[Steps];
    for (ULONG t = 0; t < Steps; ++t)
        y[t] = x[t];
    for (ULONG k = 0; k < FX_EQ_KERNEL_BANDS; ++k) {
        const typename V::Type a = V::Broadcast(Group->A + k);
        const typename V::Type b = V::Broadcast(Group->B + k);
        typename V::Type s1 = w1[k], s2 = w2[k], p = peak[k];
        for (ULONG t = 0; t < Steps; ++t) {
            const typename V::Type w = V::Sub(V::Sub(x[t], V::Mul(a, s1)), V::Mul(b, s2));
            const typename V::Type band = V::Sub(w, s2);
            if constexpr (Write)
                y[t] = V::Add(y[t], V::Mul(band, gain[k]));
            p = V::Max(band, p);
            s2 = s1;
            s1 = w;
        }
        w1[k] = s1;
        w2[k] = s2;
        peak[k] = p;
    }
    if constexpr (Write)
        for (ULONG t = 0; t < Steps; ++t)
            x[t] = y[t];
}

template <class V, BOOL Write>
VOID EqualizeLanes(const FX_EQ_GROUP* Group) {
    constexpr ULONG kLanes = V::kWidth;
    typename V::Type w1[FX_EQ_KERNEL_BANDS], w2[FX_EQ_KERNEL_BANDS], peak[FX_EQ_KERNEL_BANDS], gain[FX_EQ_KERNEL_BANDS];
    for (ULONG k = 0; k < FX_EQ_KERNEL_BANDS; ++k) {
        w1[k] = V::Load(Group->W1 + k * kLanes);
        w2[k] = V::Load(Group->W2 + k * kLanes);
        peak[k] = V::Load(Group->Peaks + k * kLanes);
        gain[k] = V::Load(Group->Gains + k * kLanes);
    }
    ULONG n = 0;
    for (; n + kLanes <= Group->Frames; n += kLanes) {
        typename V::Type x[kLanes];
        for (ULONG l = 0; l < kLanes; ++l)
            x[l] = V::Load(Group->Buffers[l] + n);
        V::Transpose(x);
        EqualizeSteps<V, kLanes, Write>(x, Group, w1, w2, peak, gain);
        if constexpr (Write) {
            V::Transpose(x);
            for (ULONG l = 0; l < kLanes; ++l)
                V::StoreUnaligned(Group->Buffers[l] + n, x[l]);
        }
    }
    alignas(32) FLOAT lanes[kLanes];
    for (; n < Group->Frames; ++n) {
        for (ULONG l = 0; l < kLanes; ++l)
            lanes[l] = Group->Buffers[l][n];
        typename V::Type x = V::Load(lanes);
        EqualizeSteps<V, 1, Write>(&x, Group, w1, w2, peak, gain);
        if constexpr (Write) {
            V::Store(lanes, x);
            for (ULONG l = 0; l < kLanes; ++l)
                Group->Buffers[l][n] = lanes[l];
        }
    }
    for (ULONG k = 0; k < FX_EQ_KERNEL_BANDS; ++k) {
        V::StoreUnaligned(Group->W1 + k * kLanes, w1[k]);
        V::StoreUnaligned(Group->W2 + k * kLanes, w2[k]);
        V::StoreUnaligned(Group->Peaks + k * kLanes, peak[k]);
    }
}

// Measuring only (no Write) needs no equalized samples.
template <class V>
VOID EqualizeGroup(const FX_EQ_GROUP* Group) {
    if (Group->Write) {
        EqualizeLanes<V, TRUE>(Group);
    } else {
        EqualizeLanes<V, FALSE>(Group);
    }
}

}  // namespace
