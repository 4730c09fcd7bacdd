// The rate converter's kernels written once over a vector type; included by
// one source file per processor variant, each compiling it for its own
// instruction set. Everything here has internal linkage so that the variants
// never share a compiled body.
#pragma once

#include <immintrin.h>

#include "SrcKernels.h"
#include "ipp/kit_vectors.h"

namespace {

// Output-parallel interpolation: a pass takes kWidth consecutive input
// positions of both channels, applies each tap to all of them at once with
// every phase accumulating in its own register, and interleaves the phases
// on the way out. Unroll is chosen so that a pass keeps eight or more
// independent sums going.
template <class V, ULONG Factor, ULONG Unroll>
VOID InterpolateFactor(const FLOAT* const In[2], FLOAT* const Out[2], const FLOAT* Taps, ULONG Rows, ULONG Positions) {
    constexpr ULONG kWidth = V::kWidth * Unroll;
    alignas(32) FLOAT spill[2][Factor][kWidth];
    for (ULONG at = 0; at < Positions; at += kWidth) {
        typename V::Type acc[2][Factor][Unroll];
        for (ULONG c = 0; c < 2; ++c)
            for (ULONG f = 0; f < Factor; ++f)
                for (ULONG u = 0; u < Unroll; ++u)
                    acc[c][f][u] = V::Zero();
        // Each tap meets kWidth consecutive inputs; the oldest tap comes first.
        const FLOAT* oldestLeft = In[0] + at - LONG(Rows - 1);
        const FLOAT* oldestRight = In[1] + at - LONG(Rows - 1);
        for (ULONG j = 0; j < Rows; ++j) {
            typename V::Type x[2][Unroll];
            for (ULONG u = 0; u < Unroll; ++u) {
                x[0][u] = V::Load(oldestLeft + j + u * V::kWidth);
                x[1][u] = V::Load(oldestRight + j + u * V::kWidth);
            }
            for (ULONG f = 0; f < Factor; ++f) {
                const typename V::Type tap = V::Tap(Taps + 4 * (f * Rows + j));
                for (ULONG c = 0; c < 2; ++c)
                    for (ULONG u = 0; u < Unroll; ++u)
                        acc[c][f][u] = V::MulAdd(tap, x[c][u], acc[c][f][u]);
            }
        }
        // Interleave the phases; a last partial group keeps only its own outputs.
        const ULONG valid = Positions - at < kWidth ? Positions - at : kWidth;
        if (valid == kWidth && (Factor == 2 || Factor == 4)) {
            for (ULONG c = 0; c < 2; ++c)
                for (ULONG u = 0; u < Unroll; ++u) {
                    FLOAT* out = Out[c] + SIZE_T(at + u * V::kWidth) * Factor;
                    if constexpr (Factor == 2)
                        V::Interleave2(acc[c][0][u], acc[c][1][u], out);
                    else if constexpr (Factor == 4)
                        V::Interleave4(acc[c][0][u], acc[c][1][u], acc[c][2][u], acc[c][3][u], out);
                }
            continue;
        }
        for (ULONG c = 0; c < 2; ++c)
            for (ULONG f = 0; f < Factor; ++f)
                for (ULONG u = 0; u < Unroll; ++u)
                    V::Store(&spill[c][f][u * V::kWidth], acc[c][f][u]);
        for (ULONG c = 0; c < 2; ++c) {
            FLOAT* out = Out[c] + SIZE_T(at) * Factor;
            for (ULONG i = 0; i < valid; ++i)
                for (ULONG f = 0; f < Factor; ++f)
                    out[i * Factor + f] = spill[c][f][i];
        }
    }
}

template <class V>
VOID Interpolate(const FLOAT* const In[2], FLOAT* const Out[2], const FLOAT* Taps, ULONG Rows, ULONG Factor,
                 ULONG Positions) {
    switch (Factor) {
    case 2:
        InterpolateFactor<V, 2, 2>(In, Out, Taps, Rows, Positions);
        break;
    case 4:
        InterpolateFactor<V, 4, 1>(In, Out, Taps, Rows, Positions);
        break;
    default:
        InterpolateFactor<V, 6, 1>(In, Out, Taps, Rows, Positions);
        break;
    }
}

// Stream r gets oldest[Factor k + r] for k < length, rounded up to four.
inline VOID SplitStreams(const FLOAT* oldest, FLOAT* streams, ULONG Factor, ULONG length, ULONG StreamStride) {
    if (Factor == 2) {
        for (ULONG k = 0; k < length; k += 4) {
            const __m128 a = _mm_loadu_ps(oldest + 2 * k);
            const __m128 b = _mm_loadu_ps(oldest + 2 * k + 4);
            _mm_storeu_ps(streams + k, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_storeu_ps(streams + StreamStride + k, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        }
    } else if (Factor == 4) {
        for (ULONG k = 0; k < length; k += 4) {
            __m128 r0 = _mm_loadu_ps(oldest + 4 * k);
            __m128 r1 = _mm_loadu_ps(oldest + 4 * k + 4);
            __m128 r2 = _mm_loadu_ps(oldest + 4 * k + 8);
            __m128 r3 = _mm_loadu_ps(oldest + 4 * k + 12);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(streams + k, r0);
            _mm_storeu_ps(streams + StreamStride + k, r1);
            _mm_storeu_ps(streams + 2 * StreamStride + k, r2);
            _mm_storeu_ps(streams + 3 * StreamStride + k, r3);
        }
    } else {
        for (ULONG r = 0; r < Factor; ++r) {
            FLOAT* stream = streams + SIZE_T(r) * StreamStride;
            for (ULONG k = 0; k < length; ++k)
                stream[k] = oldest[SIZE_T(k) * Factor + r];
        }
    }
}

// The decimator on polyphase streams: stream r of a channel holds the inputs
// oldest + Factor k + r, so the k-th output's input at a distance d from its
// oldest tap is stream d % Factor at k + d / Factor, and consecutive outputs
// meet consecutive stream elements. Symmetric tap pairs are added first. The
// factor is a constant, so that the offsets take no divisions.
template <class V, ULONG Unroll, ULONG Factor>
VOID DecimateStreams(const FLOAT* const In[2], FLOAT* const Out[2], const FLOAT* Taps, ULONG TapCount, ULONG Outputs,
                     FLOAT* Streams, ULONG StreamStride) {
    constexpr ULONG kWidth = V::kWidth * Unroll;
    const ULONG rounded = (Outputs + kWidth - 1) / kWidth * kWidth;
    const ULONG length = rounded + (TapCount - 1) / Factor + 1;
    for (ULONG c = 0; c < 2; ++c)
        SplitStreams(In[c] - LONG(TapCount - 1), Streams + SIZE_T(c) * Factor * StreamStride, Factor, length,
                     StreamStride);

    // Stream offsets of each tap pair: the newer input of pair j is at
    // distance TapCount - 1 - j from the oldest tap, the older one at j.
    constexpr ULONG kMaxPairs = 72;
    const ULONG pairs = TapCount / 2 < kMaxPairs ? TapCount / 2 : kMaxPairs - 1;
    ULONG newer[kMaxPairs];
    ULONG older[kMaxPairs];
    for (ULONG j = 0; j <= pairs; ++j) {
        const ULONG d = TapCount - 1 - j;
        newer[j] = d % Factor * StreamStride + d / Factor;
        older[j] = j % Factor * StreamStride + j / Factor;
    }

    alignas(32) FLOAT spill[2][kWidth];
    for (ULONG at = 0; at < Outputs; at += kWidth) {
        typename V::Type acc[2][Unroll];
        for (ULONG c = 0; c < 2; ++c)
            for (ULONG u = 0; u < Unroll; ++u)
                acc[c][u] = V::Zero();
        const FLOAT* left = Streams + at;
        const FLOAT* right = Streams + SIZE_T(Factor) * StreamStride + at;
        for (ULONG j = 0; j < pairs; ++j) {
            const typename V::Type tap = V::Broadcast(Taps + j);
            for (ULONG u = 0; u < Unroll; ++u) {
                const ULONG lane = u * V::kWidth;
                acc[0][u] =
                    V::MulAdd(tap, V::Add(V::Load(left + newer[j] + lane), V::Load(left + older[j] + lane)), acc[0][u]);
                acc[1][u] = V::MulAdd(tap, V::Add(V::Load(right + newer[j] + lane), V::Load(right + older[j] + lane)),
                                      acc[1][u]);
            }
        }
        if (TapCount & 1) {
            const typename V::Type tap = V::Broadcast(Taps + pairs);
            for (ULONG u = 0; u < Unroll; ++u) {
                const ULONG lane = u * V::kWidth;
                acc[0][u] = V::MulAdd(tap, V::Load(left + newer[pairs] + lane), acc[0][u]);
                acc[1][u] = V::MulAdd(tap, V::Load(right + newer[pairs] + lane), acc[1][u]);
            }
        }
        // Every use of the sums names its channel and vector outright, so
        // that they stay in registers through the loop above.
        const ULONG valid = Outputs - at < kWidth ? Outputs - at : kWidth;
        if (valid == kWidth) {
            for (ULONG u = 0; u < Unroll; ++u) {
                V::StoreUnaligned(Out[0] + at + u * V::kWidth, acc[0][u]);
                V::StoreUnaligned(Out[1] + at + u * V::kWidth, acc[1][u]);
            }
            continue;
        }
        for (ULONG u = 0; u < Unroll; ++u) {
            V::Store(&spill[0][u * V::kWidth], acc[0][u]);
            V::Store(&spill[1][u * V::kWidth], acc[1][u]);
        }
        for (ULONG c = 0; c < 2; ++c)
            for (ULONG i = 0; i < valid; ++i)
                Out[c][at + i] = spill[c][i];
    }
}

template <class V>
VOID Decimate(const FLOAT* const In[2], FLOAT* const Out[2], const FLOAT* Taps, ULONG TapCount, ULONG Factor,
              ULONG Outputs, FLOAT* Streams, ULONG StreamStride) {
    switch (Factor) {
    case 2:
        DecimateStreams<V, V::kDecimatorUnroll, 2>(In, Out, Taps, TapCount, Outputs, Streams, StreamStride);
        break;
    case 4:
        DecimateStreams<V, V::kDecimatorUnroll, 4>(In, Out, Taps, TapCount, Outputs, Streams, StreamStride);
        break;
    default:
        DecimateStreams<V, V::kDecimatorUnroll, 6>(In, Out, Taps, TapCount, Outputs, Streams, StreamStride);
        break;
    }
}

// Two outputs of both channels per pass over their rows; each output's sum
// is reduced alone, so pairing never changes a value.
template <class V, ULONG Length>
ULONG PolyphaseRows(const FLOAT* const In[2], FLOAT* const Out[2], const SRC_POLYPHASE_WALK* Walk, LONG Count,
                    ULONG MaxOut, LONG* Position, ULONG* Row) {
    constexpr ULONG skip = SRC_KERNEL_ROW_TAPS - Length;
    constexpr LONG back = LONG(Length) - 1;
    LONG p = *Position;
    ULONG row = *Row;
    ULONG written = 0;
    while (p < Count && written < MaxOut) {
        LONG next = p + LONG(Walk->Advance);
        ULONG nextRow = row + Walk->Step;
        if (nextRow >= Walk->Phases) {
            nextRow -= Walk->Phases;
            ++next;
        }
        // The second output of the pair; computed even when not kept.
        const bool second = next < Count && written + 1 < MaxOut;
        LONG after = next + LONG(Walk->Advance);
        ULONG afterRow = nextRow + Walk->Step;
        if (afterRow >= Walk->Phases) {
            afterRow -= Walk->Phases;
            ++after;
        }
        FLOAT sums[4];
        V::template DotPairs<Length>(Walk->Rows + SIZE_T(row) * SRC_KERNEL_ROW_TAPS + skip,
                                     Walk->Rows + SIZE_T(nextRow) * SRC_KERNEL_ROW_TAPS + skip, In[0] + p - back,
                                     In[1] + p - back, In[0] + next - back, In[1] + next - back, sums);
        Out[0][written] = sums[0];
        Out[1][written] = sums[1];
        ++written;
        if (!second) {
            p = next;
            row = nextRow;
            break;
        }
        Out[0][written] = sums[2];
        Out[1][written] = sums[3];
        ++written;
        p = after;
        row = afterRow;
    }
    *Position = p;
    *Row = row;
    return written;
}

template <class V>
ULONG Polyphase(const FLOAT* const In[2], FLOAT* const Out[2], const SRC_POLYPHASE_WALK* Walk, LONG Count, ULONG MaxOut,
                LONG* Position, ULONG* Row) {
    // Whole vectors of padding before the oldest tap are left out.
    if (SRC_KERNEL_ROW_TAPS - Walk->Taps >= V::kWidth)
        return PolyphaseRows<V, SRC_KERNEL_ROW_TAPS - V::kWidth>(In, Out, Walk, Count, MaxOut, Position, Row);
    return PolyphaseRows<V, SRC_KERNEL_ROW_TAPS>(In, Out, Walk, Count, MaxOut, Position, Row);
}

template <class V>
const SRC_KERNELS* KernelTable() {
    static const SRC_KERNELS table = {Interpolate<V>, Decimate<V>, Polyphase<V>};
    return &table;
}

}  // namespace
