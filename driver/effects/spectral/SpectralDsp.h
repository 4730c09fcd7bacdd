// The spectral effects' shared routines: the counted 1024-point transform,
// forward and inverse spectra, multiply-accumulate, level-to-gain, block IIR
// filters, the look-ahead limiter and the harmonics generator.
#pragma once

#include <ntddk.h>

#include <ipp/kit.h>

#include "SpectralTables.h"

#define SPECTRAL_BLOCK     512
#define SPECTRAL_POINTS    1024
#define SPECTRAL_LOOKAHEAD 32
#define SPECTRAL_HISTORY   90

// The shared transform: the first user creates it, the last one frees it.
// TRUE when it exists after the call. PASSIVE_LEVEL.
BOOLEAN FxSpectralInitFft();
VOID FxSpectralReleaseFft();
BOOLEAN FxSpectralFftExists();

// Bins 0..512 of the 1024-point transform of 512 samples padded with zeros.
VOID SpectralForward(const float* Block, Complex32f* Spectrum);
// Adds the real inverse transform of a 513-bin spectrum to Buffer (1024).
VOID SpectralInverseAdd(const Complex32f* Spectrum, float* Buffer);
// Acc[b] += X_p[b] * H_p[b] over Partitions partitions of 513 bins.
VOID SpectralMac(Complex32f* Acc, const Complex32f* X, const Complex32f* H, ULONG Partitions);
VOID SpectralMacInverseAdd(Complex32f* Acc, const Complex32f* const* X, float* Buffer, const Complex32f* const* H,
                           ULONG Channels);

// Planes 0..4 times g, plane 5 times g6, by table (0 or 1) and level (0..2).
VOID SpectralLevelToGain(float* const* Planes, ULONG Table, ULONG Level);

// Direct-form IIR of order 2 or 4: y = sum b_k x[n-k] - sum a_k y[n-k].
struct SPECTRAL_IIR {
    const double* B;  // b0..bM
    const double* A;  // 1, a1..aM
    ULONG Order;
    double X[4], Y[4];  // last inputs and outputs, newest first
};
VOID SpectralIirBind(SPECTRAL_IIR* Filter, const double* B, const double* A, ULONG Order);
VOID SpectralIirBlock(SPECTRAL_IIR* Filter, const float* In, float* Out, ULONG Frames);
// The same filter on both sides at once (Filters bound alike), each side's
// arithmetic exactly that of SpectralIirBlock.
VOID SpectralIirBlockPair(SPECTRAL_IIR* const Filters[2], const float* const In[2], float* const Out[2], ULONG Frames);

// Look-ahead peak limiter over 512-frame blocks; its output lags by 32.
struct SPECTRAL_LIMITER {
    ULONG Scale24;  // 1: 24-bit scale, else 16-bit
    float Carry[2][SPECTRAL_LOOKAHEAD];
    float Ring[SPECTRAL_LOOKAHEAD];
    ULONG Write;
    double Mean;
};
VOID SpectralLimiterReset(SPECTRAL_LIMITER* State, ULONG Scale24);
VOID SpectralLimiter(const float* Left, const float* Right, SPECTRAL_LIMITER* State, float* OutLeft, float* OutRight);
double SpectralScale(ULONG Scale24);

// y[n] = x^5 + x^3 + d^4 + d^2, d the input 90 samples earlier.
VOID SpectralHarmonics(float* Plane, float* History);
