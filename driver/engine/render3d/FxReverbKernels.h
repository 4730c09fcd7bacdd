// Float block kernels of the reverb: scaling and summing blocks, and reading
// and writing blocks of a circular buffer with at most one wrap per access.
#pragma once

#include <ntddk.h>

// A ring is (base, start index, length in floats). An access of Count floats
// from index Position covers min(Length - Position, Count) floats from there
// and the rest from index 0. The kernels never move a ring's position.
VOID ScaleBlock(FLOAT* Out, const FLOAT* In, ULONG Count, FLOAT Gain);
VOID AddBlock(FLOAT* Out, const FLOAT* In, ULONG Count);
VOID RingRead(FLOAT* Out, const FLOAT* Ring, ULONG Position, ULONG Length, ULONG Count);
VOID RingReadScaled(FLOAT* Out, const FLOAT* Ring, ULONG Position, ULONG Length, ULONG Count, FLOAT Gain);
VOID RingReadScaledAdd(FLOAT* Out, const FLOAT* Ring, ULONG Position, ULONG Length, ULONG Count, FLOAT Gain);
VOID RingWriteScaled(FLOAT* Ring, ULONG Position, ULONG Length, const FLOAT* In, ULONG Count, FLOAT Gain);
VOID RingWriteScaledAdd(FLOAT* Ring, ULONG Position, ULONG Length, const FLOAT* In, ULONG Count, FLOAT Gain);
