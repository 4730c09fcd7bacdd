// The output stage's rate converters' inner loops, built once for each
// processor variant of the signal-processing kit. Each kernel computes a
// vector of consecutive outputs at once, every output summing its taps in the
// same order as one computed alone, so the SSE2 variant gives the values of
// the plain loops exactly; the AVX2 variant fuses each multiply into its add.
#pragma once

#include <ntddk.h>

#include "ipp/kit.h"

#define FX_DECIMATOR6_FACTOR 6
// Inputs of one decimator pass; longer blocks run in passes of this size.
#define FX_DECIMATOR6_PASS 128
// Taps of the decimator's low-pass (71 and a trailing zero).
#define FX_DECIMATOR6_TAPS 72
// Floats of the decimator's phase-split scratch: six streams of this stride.
#define FX_DECIMATOR6_STREAM 48

struct FX_RATE_KERNELS {
    // Pairs (half-band value, delayed input) for Frames inputs; Input is
    // preceded by 36 samples of history. Taps: the 18 outermost-first taps.
    VOID (*Upsample2x)(const FLOAT* Input, ULONG Frames, const FLOAT* Taps, FLOAT* Output);
    // Four outputs for each of Frames inputs from State (31 samples of
    // history, then the inputs): the delayed input, then the three phases of
    // Taps ([3][32], applied oldest input first).
    VOID (*Upsample4x)(const FLOAT* State, ULONG Frames, const FLOAT* Taps, FLOAT* Output);
    // Outputs of the decimator: output o is the sum over k < TapCount of
    // Taps[k] * Linear[First + 6 o - k], newest input first. Linear holds
    // at least First + 6 * Outputs + 48 readable floats (zeros past the data)
    // and Streams 6 * FX_DECIMATOR6_STREAM floats of scratch.
    VOID (*Decimate6)(const FLOAT* Linear, ULONG First, ULONG Outputs, const FLOAT* Taps, ULONG TapCount,
                      FLOAT* Streams, FLOAT* Output);
};

const FX_RATE_KERNELS* FxRateKernelsSse2();
const FX_RATE_KERNELS* FxRateKernelsAvx2();

inline const FX_RATE_KERNELS* FxRateKernelsFor(KitCpuVariant Variant) {
    return Variant == KIT_CPU_AVX2 ? FxRateKernelsAvx2() : FxRateKernelsSse2();
}
