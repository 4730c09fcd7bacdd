// The output stage's inner loops (rate converters, dither, equalizer), built
// once for each processor variant of the signal-processing kit. The rate
// kernels compute a vector of consecutive outputs at once, the dither and the
// equalizer a vector of channels; every value is computed with the same
// operations in the same order as the plain loops, so every variant gives
// their values exactly (the engine's output does not depend on the
// processor).
#pragma once

#include <ntddk.h>

#include "ipp/kit.h"

#define FX_DECIMATOR6_FACTOR 6
// Inputs of one decimator pass; longer blocks run in passes of this size.
#define FX_DECIMATOR6_PASS 128
// Taps of the decimator's low-pass (71 and a trailing zero).
#define FX_DECIMATOR6_TAPS 72
// Elements of a phase stream that one output reaches back over: its taps
// split six ways.
#define FX_DECIMATOR6_REACH (FX_DECIMATOR6_TAPS / FX_DECIMATOR6_FACTOR)
// Floats a decimator kernel may read and write past the last output: less
// than its widest vector.
#define FX_DECIMATOR6_OVERREAD 8

// Bands of the equalizer (FX_EQ_BANDS of the parameters).
#define FX_EQ_KERNEL_BANDS 10
// Channels an equalizer or dither pass takes side by side, at most.
#define FX_KERNEL_MAX_LANES 8

// One channel group of the equalizer: Buffers[l] is lane l's channel (a
// scratch channel of zeros for an unused lane), Gains, W1, W2 and Peaks are
// [band][lane] for the pass's lanes (gains 0 to only measure); each lane's peak of its band
// filters' outputs is kept in Peaks; with Write the equalized samples replace
// the input.
struct FX_EQ_GROUP {
    FLOAT* const* Buffers;
    ULONG Frames;
    const FLOAT* A;
    const FLOAT* B;
    const FLOAT* Gains;
    FLOAT* W1;
    FLOAT* W2;
    FLOAT* Peaks;
    BOOL Write;
};

// Pairs (half-band value, delayed input) for Frames inputs; Input is
// preceded by 36 samples of history. Taps: the 18 outermost-first taps.
typedef VOID FX_UPSAMPLE2X(const FLOAT* Input, ULONG Frames, const FLOAT* Taps, FLOAT* Output);
// Four outputs for each of Frames inputs from State (31 samples of history,
// then the inputs): the delayed input, then the three phases of Taps
// ([3][32], applied oldest input first).
typedef VOID FX_UPSAMPLE4X(const FLOAT* State, ULONG Frames, const FLOAT* Taps, FLOAT* Output);
// Outputs of the decimator over its six phase streams, in which an element
// is one input frame (Stride floats, a float a channel) and stream r holds
// the frames 6 m + r. Output float i is the sum over k < FX_DECIMATOR6_TAPS of
// Taps[k] * Streams[5 - k % 6][i - (k / 6) * Stride], newest input first;
// consecutive floats are the channels of an output frame, then the next
// frame's. Each stream is readable from (FX_DECIMATOR6_REACH - 1) * Stride
// floats before its pointer to FX_DECIMATOR6_OVERREAD floats past Floats,
// and Output has room for as many past Floats.
typedef VOID FX_DECIMATE6(const FLOAT* const* Streams, ULONG Floats, ULONG Stride, const FLOAT* Taps, FLOAT* Output);
// Triangular dither with error feedback over Samples (a multiple of 8) of a
// pass's channels side by side: lane l steps generator state Lanes[l] and
// feeds back Errors[l].
typedef VOID FX_DITHER_PASS(FLOAT* const* Buffers, LONG* Errors, ULONG* Lanes, ULONG Samples);
typedef VOID FX_EQUALIZE_PASS(const FX_EQ_GROUP* Group);

struct FX_STAGE_KERNELS {
    FX_UPSAMPLE2X* Upsample2x;
    FX_UPSAMPLE4X* Upsample4x;
    FX_DECIMATE6* Decimate6;
    // Four channels a pass, and eight (NULL where the variant has no such pass).
    FX_DITHER_PASS* Dither4;
    FX_DITHER_PASS* Dither8;
    FX_EQUALIZE_PASS* Equalize4;
    FX_EQUALIZE_PASS* Equalize8;
};

const FX_STAGE_KERNELS* FxStageKernelsSse2();
const FX_STAGE_KERNELS* FxStageKernelsAvx2();

inline const FX_STAGE_KERNELS* FxStageKernelsFor(KitCpuVariant Variant) {
    return Variant == KIT_CPU_AVX2 ? FxStageKernelsAvx2() : FxStageKernelsSse2();
}
