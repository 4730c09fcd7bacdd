// CPl2xDecoder: the engine's Pro Logic IIx decoder. It hands a stereo pair
// (or the surround pair of a 5.1 mix) to the steering core in 128-frame
// blocks, delays the surround and back pairs by mode and high-passes them at
// 80 Hz.
#pragma once

#include <ntddk.h>

#include "AllpassCrossover.h"
#include "Pl2xCore.h"

class CFxParams;

#define PL2X_BLOCK_FRAMES 128
#define PL2X_DELAY_LINE   1088  // 20 ms at 48 kHz plus one block
#define PL2X_MAX_DELAY    960

// Output layout codes the owner picks.
#define PL2X_VARIANT_FIVE_ONE_SOURCE 6  // left, right, two surrounds
#define PL2X_VARIANT_FIVE            7  // 5.0
#define PL2X_VARIANT_SEVEN           9  // 7.0

// A mode-set record: the last value 1 keeps automatic balance on.
struct PL2X_MODE_SET {
    ULONG Fixed;
    ULONG Shelf;
    ULONG Invert;
    ULONG AutoBalance;
};

extern const PL2X_MODE_SET g_Pl2xMusicSet;
extern const PL2X_MODE_SET g_Pl2xMode3Set;
extern const PL2X_MODE_SET g_Pl2xMusicSetFiveOne;
extern const PL2X_MODE_SET g_Pl2xMode3SetFiveOne;
extern const PL2X_MODE_SET g_Pl2xTwoSpeakerSet;
extern const PL2X_MODE_SET g_Pl2xHeadphoneSet;

class CPl2xDecoder {
public:
    // Params is the engine's record (virtualizer state, 3 dB boost);
    // OutputChannels the engine's output channel count.
    CPl2xDecoder(CFxParams* Params, ULONG OutputChannels);
    ~CPl2xDecoder();

    static PVOID operator new(size_t Size) noexcept;
    static VOID operator delete(PVOID Block);

    // 1 on success; 0 when an allocation fails (the owner then deletes it).
    ULONG Init(ULONG Variant, ULONG SourceMode, ULONG SampleRate);

    VOID SetEnable(ULONG Enable);
    VOID SetMode(ULONG Mode);            // clamped to 10
    VOID SetDimension(ULONG Dimension);  // clamped to 14
    VOID SetCentreWidth(ULONG Width);    // clamped to 7
    VOID SetPanorama(ULONG Panorama);
    VOID SetModeFlags(const PL2X_MODE_SET* Set);

    // In: left and right. Out: the eight engine channels. Blocks longer than
    // 128 frames run in 128-frame pieces. Returns 1.
    ULONG Process(FLOAT* const* In, FLOAT* const* Out, ULONG Frames, ULONG FromFiveOne);

private:
    VOID ProcessBlock(FLOAT* const* In, FLOAT* const* Out, ULONG Frames, ULONG FromFiveOne);
    VOID WriteOutputs(FLOAT* const* Out, ULONG Frames, ULONG SurroundDelayMs, ULONG BackDelayMs, double Scale);
    VOID Delay(double* Line, const double* Block, FLOAT* Out, ULONG Frames, ULONG DelayMs, double Scale);
    VOID ClearBuffers();

    CFxParams* m_pParams;
    ULONG m_ulOutputChannels;
    ALLPASS_CROSSOVER_STATE* m_pCrossovers[4];
    FLOAT* m_pCrossoverScratch;
    ULONG m_ulSourceMode;
    ULONG m_ulSampleRate;
    ULONG m_ulEnabled;

    double m_Buffers[PL2X_SLOTS][PL2X_BLOCK_FRAMES];
    double m_SurroundDelay[2][PL2X_DELAY_LINE];
    double m_BackDelay[2][PL2X_DELAY_LINE];
    PL2X_CORE m_Core;

    ULONG m_ulVariant;
    ULONG m_ulDimension;
    ULONG m_ulAutoBalanceOff;
    ULONG m_ulShelf;
    ULONG m_ulMode;
    ULONG m_ulPanorama;
    double m_dOutputGain;
    ULONG m_ulInvert;
    ULONG m_ulRateCode;
    ULONG m_ulCentreWidth;
    ULONG m_ulFixed;
};
