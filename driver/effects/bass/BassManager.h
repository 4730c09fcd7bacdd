// Bass management and speaker-distance compensation for the engine's main
// speakers: moves the low band of small speakers to the subwoofer (or into
// the large speakers when there is none) and delays the rear and centre
// speakers by their set distances.
#pragma once

#include <ntddk.h>

#include "AllpassCrossover.h"
#include "FxAlgorithms.h"

#define BASS_BLOCK_FRAMES 128
#define BASS_MAX_SLOTS    7

class CFxBassManager final : public CBassManager {
public:
    // Slots is the number of main speakers (2, 4, 5 or 7); the last argument
    // is kept for the caller's signature and unused.
    CFxBassManager(CFxParams* Params, ULONG Slots, ULONG Subwoofer, FLOAT Corner, ULONG Rate, ULONG ModeFlag,
                   ULONG Unused);
    ~CFxBassManager() override;

    ULONG Setup() override;
    // Blocks longer than the stage's 128 frames run in 128-frame pieces.
    VOID Process(FLOAT* const* Buffers, ULONG Frames) override;
    VOID Free();

    ULONG DelayLineLength() const { return m_ulLineLength; }

private:
    VOID ApplyChanges(ULONG Bits);
    VOID SetDelays(ULONG Centre, ULONG Surround, ULONG Back);
    ULONG Render(FLOAT* const* In, FLOAT* const* Out, ULONG Frames);
    ULONG ReadPositionFor(ULONG Milliseconds) const;

    CFxParams* m_pParams;
    BOOL m_bInitialised;
    ULONG m_ulEnable;
    ULONG m_ulCompensate;
    ULONG m_ulModeFlag;
    ULONG m_ulSlots;
    ALLPASS_CROSSOVER_STATE* m_pCrossovers[BASS_MAX_SLOTS + 1];
    BOOL m_bNoSubwoofer;
    ULONG m_Large[BASS_MAX_SLOTS];
    BOOL m_bSubwoofer;
    // Some speaker takes the bass taken from the small ones: the subwoofer
    // or a large speaker.
    BOOL m_bBassDestination;
    FLOAT* m_pHigh[BASS_MAX_SLOTS + 1];
    FLOAT* m_pLow[BASS_MAX_SLOTS + 1];
    FLOAT* m_pLines[BASS_MAX_SLOTS];
    ULONG m_ReadPosition[BASS_MAX_SLOTS];
    ULONG m_ulWritePosition;
    ULONG m_ulLineLength;
    FLOAT m_fCorner;
    FLOAT m_fRate;
};
