// The speaker shifter: places each source channel at a set azimuth by
// constant-power panning between the two real speakers around it, with a
// level per channel and a crossfade over the call after every change.
#pragma once

#include <ntddk.h>

#include "FxAlgorithms.h"

#define SHIFTER_BLOCK_FRAMES 128
#define SHIFTER_SOURCES      7
#define SHIFTER_LFE_SOURCE   7

struct SHIFTER_ROUTE {
    ULONG Lower;
    ULONG Upper;
    FLOAT LowerGain;
    FLOAT UpperGain;
};

class CFxSpeakerShifter final : public CSpeakerShifter {
public:
    CFxSpeakerShifter();
    ~CFxSpeakerShifter() override;

    // Engine channel count and output configuration; 0 for a configuration
    // the shifter has no speaker layout for.
    ULONG Init(ULONG Channels, ULONG Configuration);
    BOOL AllocBuffers() override;
    VOID FreeBuffers() override;
    ULONG SetSpeakerAngle(ULONG Source, FLOAT Azimuth, FLOAT Level);
    VOID SetSpeaker(ULONG Index, FLOAT Azimuth, FLOAT Gain) override { SetSpeakerAngle(Index, Azimuth, Gain); }
    // Blocks longer than 128 frames run in pieces; a pending change is
    // crossfaded over the first piece.
    VOID Process(FLOAT* const* Buffers, ULONG Frames) override;

    ULONG Speakers() const { return m_ulSpeakers; }
    const SHIFTER_ROUTE& Route(ULONG Source) const { return m_Current[Source]; }
    FLOAT LfeGain() const { return m_fLfeGain; }

private:
    ULONG Render(FLOAT* const* Buffers, ULONG Frames);

    ULONG m_ulSources;
    ULONG m_ulSpeakers;
    FLOAT m_SpeakerAzimuth[SHIFTER_SOURCES];
    FLOAT m_SourceAzimuth[SHIFTER_SOURCES + 1];
    BOOL m_bFoldLfe;
    BOOL m_bPending;
    FLOAT* m_pSources[SHIFTER_SOURCES];
    FLOAT* m_pLfe;
    FLOAT m_fLfeGain;
    FLOAT m_fPreviousLfeGain;
    SHIFTER_ROUTE m_Current[SHIFTER_SOURCES];
    SHIFTER_ROUTE m_Previous[SHIFTER_SOURCES];
};
