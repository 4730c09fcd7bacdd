// CConvMatrixDecoder: the converter's Pro Logic IIx decoder. The steering core
// turns a stereo pair into left, centre, right and surround channels; this
// object frames the converter's blocks, delays the surrounds and high-passes
// them.
#pragma once

#include <ntddk.h>

#include "AllpassCrossover.h"
#include "Pl2xCore.h"
#include "pooltag.h"

#define MATRIX_DECODER_POOL_TAG   PoolTag("Dsp_")
#define MATRIX_CROSSOVER_POOL_TAG PoolTag("DspP")
#define MATRIX_BLOCK_FRAMES       128
#define MATRIX_OUTPUTS            8

class CConvMatrixDecoder {
public:
    // A cleared decoder (settings 0, nothing allocated); null on failure.
    static CConvMatrixDecoder* Create();
    // Frees the crossovers, the scratch buffer, the delay lines and the decoder.
    static VOID Free(CConvMatrixDecoder* Decoder);

    // Default settings for the rate, cleared buffers and delay lines, a full
    // reset at the next Process, and the 80 Hz crossovers. FALSE when an
    // allocation fails. PASSIVE_LEVEL.
    BOOLEAN Init(ULONG SampleRate, BOOLEAN Boost);

    // Settings, read at the next Process.
    ULONG m_ulEnable;
    ULONG m_ulMode;         // 0..10; 2, 3 and 7 reach the output
    ULONG m_ulCentreWidth;  // 0..14, the core's dimension
    ULONG m_ulDimension;    // 0..7, the core's centre width
    ULONG m_ulPanorama;
    ULONG m_ulBalanceHold;
    ULONG m_ulShelfAllowed;
    ULONG m_ulSurroundPolarity;
    ULONG m_ulAlternateMatrix;
    ULONG m_ulTwoCrossovers;

    // Clears the output buffers and the surround delay lines (when the decoder
    // is switched on).
    VOID ClearOutputs();

    // Decodes 128 frames of channel buffers 0 and 1 (16-bit scale) into
    // buffers 0..5 (L, R, Ls, Rs, C, LFE) for modes 2, 3 and 7.
    VOID Process(float* const* In, float* const* Out, ULONG Frames);

private:
    CConvMatrixDecoder() = default;
    VOID WriteOutputs(float* const* Out, ULONG DelayMs);

    ULONG m_ulSampleRate;
    BOOLEAN m_bBoost;
    double m_Buffers[MATRIX_OUTPUTS][512];
    PL2X_CORE m_Core;

    // 10 ms surround delay: two lines sized by the rate.
    double* m_pSurroundDelay[2];
    ULONG m_ulSurroundDelayFrames;
    ALLPASS_CROSSOVER_STATE* m_pCrossovers[4];
    float* m_pScratch;
};
