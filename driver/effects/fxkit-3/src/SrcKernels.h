// The rate converter's inner loops, built once for each processor variant of
// the signal-processing kit; a stage takes the table for the variant current
// when it is set up. Every kernel converts both channels in one pass and
// computes each output the same way wherever it falls in a block, so block
// sizes never change the result. The variants differ only in rounding: the
// AVX2 one fuses each multiply into its add.
#pragma once

#include <ntddk.h>

#include "ipp/kit.h"

// Input positions an interpolator or decimator may read past its block, and
// positions a polyphase row may reach before its oldest tap: a stage's input
// buffers carry these as zeroed margins.
#define SRC_KERNEL_TAIL_SLACK 128
#define SRC_KERNEL_HEAD_SLACK 8

// Rows of the 160/147 tables padded to this many taps (zeros at the oldest end).
#define SRC_KERNEL_ROW_TAPS 24

struct SRC_POLYPHASE_WALK {
    const FLOAT* Rows;  // [Phases][SRC_KERNEL_ROW_TAPS], reversed: oldest input first
    ULONG Taps;         // taps of a row before padding
    ULONG Phases;
    ULONG Step;     // rows advanced per output
    ULONG Advance;  // inputs advanced per output, and one more on a row wrap
};

// Factor outputs for each of Positions inputs, phase 0 first. In[c] is
// channel c's first input; Taps holds the Factor rows of Rows taps, each
// reversed, every tap repeated four times.
typedef VOID SRC_INTERPOLATE(const FLOAT* const In[2], FLOAT* const Out[2], const FLOAT* Taps, ULONG Rows, ULONG Factor,
                             ULONG Positions);

// Outputs filtered outputs, one per Factor inputs, the first at In[c]; Taps
// is the symmetric low-pass of TapCount taps. Streams is scratch of
// 2 * Factor * StreamStride floats for the input split into its phases.
typedef VOID SRC_DECIMATE(const FLOAT* const In[2], FLOAT* const Out[2], const FLOAT* Taps, ULONG TapCount,
                          ULONG Factor, ULONG Outputs, FLOAT* Streams, ULONG StreamStride);

// A rational-ratio walk through polyphase rows from *Position and *Row, while
// the position stays below Count and fewer than MaxOut outputs are written;
// returns the outputs written and leaves the walk's state.
typedef ULONG SRC_POLYPHASE(const FLOAT* const In[2], FLOAT* const Out[2], const SRC_POLYPHASE_WALK* Walk, LONG Count,
                            ULONG MaxOut, LONG* Position, ULONG* Row);

struct SRC_KERNELS {
    SRC_INTERPOLATE* Interpolate;
    SRC_DECIMATE* Decimate;
    SRC_POLYPHASE* Polyphase;
};

const SRC_KERNELS* SrcKernelsSse2();
const SRC_KERNELS* SrcKernelsAvx2();

inline const SRC_KERNELS* SrcKernelsFor(KitCpuVariant Variant) {
    return Variant == KIT_CPU_AVX2 ? SrcKernelsAvx2() : SrcKernelsSse2();
}

// Stream sizing of a decimator (see Decimate above).
inline ULONG SrcDecimatorStreamStride(ULONG MaxOut, ULONG TapCount, ULONG Factor) {
    return MaxOut + TapCount / Factor + 24;
}

// Interleaved PCM to and from the converter's float channels. Loads scale to
// the 16-bit range; stores saturate, 16-bit rounding half away from zero and
// the wider depths truncating, exactly as the converter's number rules say.
VOID SrcLoadInt16(const SHORT* In, ULONG Frames, FLOAT* Left, FLOAT* Right);
VOID SrcLoadInt32(const LONG* In, ULONG Frames, FLOAT* Left, FLOAT* Right);
VOID SrcStoreInt16(const FLOAT* Left, const FLOAT* Right, ULONG Frames, PUCHAR Out);
VOID SrcStoreInt24(const FLOAT* Left, const FLOAT* Right, ULONG Frames, PUCHAR Out);
VOID SrcStoreInt32(const FLOAT* Left, const FLOAT* Right, ULONG Frames, PUCHAR Out);
