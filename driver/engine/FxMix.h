// The output stage's channel operations on its eight float buffers (internal
// channel order): vocal cancel, the four folds and the saturating addition of
// the direct output into written frames.
#pragma once

#include <ntddk.h>

// Which channels a fold reads: the stage's layout code (2 stored as 4), the
// engine's output channel count and whether a virtualizer is wanted.
struct FxFoldContext {
    ULONG Mode;
    ULONG OutputChannels;
    BOOL VirtualizerWanted;
};

// Level in percent; pairs side (8 mix channels), rear (4 or more), front.
VOID FxVocalCancel(FLOAT* const* Channels, ULONG MixChannels, ULONG Frames, ULONG Level);

VOID FxFoldA(FLOAT* const* Channels, const FxFoldContext& Context, ULONG Frames);
VOID FxFoldB(FLOAT* const* Channels, const FxFoldContext& Context, ULONG Frames);
VOID FxFoldC(FLOAT* const* Channels, const FxFoldContext& Context, ULONG Frames);
VOID FxFoldD(FLOAT* const* Channels, const FxFoldContext& Context, ULONG Frames);

// Adds the direct output's left and right samples (output container scale)
// to the first two channels of Frames frames at Ring (frame stride
// MixChannels samples) for bit-depth modes 0 to 3; other modes are left.
VOID FxMixDirect(PUCHAR Ring, ULONG Frames, ULONG MixChannels, ULONG BitDepthMode, const LONG* Left, const LONG* Right);
