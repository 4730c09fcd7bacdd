// The pitch shifter: a linear-interpolation resampler changes the speed by the
// semitone ratio, and a period-synchronous time scaler drops or repeats one
// pitch period at a time to restore the duration.
#pragma once

#include <ntddk.h>

#include "FxAlgorithms.h"

#define PITCH_MAX_CHANNELS 8
#define PITCH_MAX_KEY      12

class CFxPitchShifter final : public CPitchShifter {
public:
    // Owner, when given, supplies the starting key from its parameter record.
    explicit CFxPitchShifter(CFxEngineCore* Owner);
    ~CFxPitchShifter() override;

    // Channels 2, 4, 6 or 8; FrameLength is the largest piece processed at
    // once; Mode 1 searches periods of 500..750 samples, others 300..450.
    ULONG Init(ULONG Channels, ULONG FrameLength, ULONG Mode) override;
    VOID SetKeyShift(LONG Semitones) override;
    // Both process in place and return Frames; longer calls than the frame
    // length run in pieces.
    ULONG ProcessInPlace(FLOAT* const* Buffers, ULONG Frames);
    ULONG Process(SHORT* const* Buffers, ULONG Frames);
    VOID ProcessFloat(FLOAT* const* Buffers, ULONG Frames) override { ProcessInPlace(Buffers, Frames); }
    VOID Free() override;

    ULONG Latency() const { return m_ulFifoLength / 2; }

private:
    VOID ApplyKey();
    VOID Resample();
    ULONG FindPeriod() const;
    VOID TimeScale();
    VOID AppendCrossfade(ULONG Read, ULONG Period, ULONG Count, BOOL Rising, PULONG Fill);
    VOID ProcessPiece(FLOAT* const* Floats, SHORT* const* Shorts, ULONG Frames);

    PSHORT m_pWork;
    PSHORT m_pInput[PITCH_MAX_CHANNELS];
    PSHORT m_pResampled[PITCH_MAX_CHANNELS];
    PSHORT m_pFifo[PITCH_MAX_CHANNELS];
    // Last sample given out per channel: what a dry output holds.
    SHORT m_Last[PITCH_MAX_CHANNELS];
    ULONG m_ulChannels;
    ULONG m_ulFrameLength;
    ULONG m_ulResampledLength;
    ULONG m_ulFifoLength;
    BOOL m_bInitialised;
    LONG m_lPhase;
    ULONG m_ulFrames;
    ULONG m_ulResampledFill;
    ULONG m_ulFifoFill;
    LONG m_lAppliedKey;
    LONG m_lRequestedKey;
    ULONG m_ulRatio;
    ULONG m_ulInverse;
    ULONG m_ulWindowLow;
    ULONG m_ulWindowHigh;
    ULONG m_ulSegment;
    ULONG m_ulPeriod;
    ULONG m_ulRemaining;
    CFxEngineCore* m_pOwner;
};
