// Small helpers of the 3D renderer: a vector's unit direction and length,
// and the system time sample that seeds the reverb's jitter.
#pragma once

#include <ntddk.h>

// Writes the unit vector of (X, Y, Z) (zeros for the zero vector) and
// returns its length.
DOUBLE FxNormalize3(FLOAT Out[3], DOUBLE X, DOUBLE Y, DOUBLE Z);

// Samples the system time (100 ns units) into g_FxSystemTime.
VOID FxSampleSystemTime();
extern LARGE_INTEGER g_FxSystemTime;
