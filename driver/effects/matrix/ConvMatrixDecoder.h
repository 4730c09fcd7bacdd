// CConvMatrixDecoder: the Pro Logic IIx steering core. An adaptive matrix,
// steered by a band-limited detector every 8 frames, turns a stereo pair into
// left, centre, right, surround and back channels in double precision.
#pragma once

#include <ntddk.h>

#include "AllpassCrossover.h"

#define MATRIX_DECODER_POOL_TAG   0x5F707344u  // "Dsp_"
#define MATRIX_CROSSOVER_POOL_TAG 0x50707344u  // "DspP"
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
    ULONG m_ulCentreWidth;  // 0..14
    ULONG m_ulDimension;    // 0..7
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

    // The detector's log and exponent approximations, both on a 1/16 scale.
    static double ScaledLog2(double x);
    static double ScaledExp2(double x);

private:
    CConvMatrixDecoder() = default;
    VOID Configure(ULONG Word0, ULONG Word1);
    VOID ProcessStep(ULONG Step);
    VOID UpdateSteering();
    VOID WriteOutputs(float* const* Out, ULONG DelayMs);
    VOID ResetState();

    struct Biquad {
        double x1, x2, y1, y2;
    };
    struct Shelf {
        double x1, y1;
    };

    ULONG m_ulSampleRate;
    BOOLEAN m_bBoost;
    double m_Buffers[MATRIX_OUTPUTS][512];

    // Unpacked configuration.
    BOOLEAN m_bResetDone;
    ULONG m_ulActiveMode;
    ULONG m_ulRotation;
    double m_dFraction;
    double m_dDimensionSin, m_dDimensionCos;
    ULONG m_ulActiveCentreWidth;
    ULONG m_ulActiveDimension;
    BOOLEAN m_bShelf, m_bPolarity, m_bActivePanorama, m_bHold;
    const struct MATRIX_RATE_SET* m_pRate;
    const double (*m_pTable)[10];
    double m_dOutputGain;

    // Steering state.
    double m_gL, m_gR;
    double m_kL, m_kR, m_kC, m_kS, m_kBL, m_kBR;
    double m_x, m_xGain1, m_xGain2;
    double m_envL, m_envR, m_envC, m_envS;
    double m_lr, m_cs;
    double m_m[10], m_inc[10];
    Biquad m_DetectorA[2], m_DetectorB[2];
    Shelf m_Shelves[4];
    double m_Delay[2048];
    ULONG m_ulDelayRead;

    // 10 ms surround delay: two lines sized by the rate.
    double* m_pSurroundDelay[2];
    ULONG m_ulSurroundDelayFrames;
    ALLPASS_CROSSOVER_STATE* m_pCrossovers[4];
    float* m_pScratch;
};
