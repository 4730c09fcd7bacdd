// Smart volume: the engine's last per-channel gain stage. Off, it limits each
// channel's gain so its recent peaks stay under the target level; on, it
// levels the weighted loudness of each channel towards the target level,
// still under the peak limit. Applied gains ramp sample by sample.
#pragma once

#include <ntddk.h>

#include <ipp/kit.h>

#include "FxAlgorithms.h"
#include "WeightingTables.h"

#define SMART_CHANNELS 8
#define SMART_HISTORY  200
#define SMART_RECENT   20

class CFxSmartVolume final : public CSmartVolume {
public:
    // Channels 1..8; BlockLength is the largest call; Params supplies the
    // target level (MasterGain) and receives the applied gains and levels.
    CFxSmartVolume(ULONG Channels, ULONG BlockLength, CFxParams* Params, ULONG VectorFlag);
    ~CFxSmartVolume() override;

    VOID SetChannelGains(const FLOAT* Gains) override;
    VOID Prepare(ULONG Rate) override { PrepareStage(Rate); }
    ULONG PrepareStage(ULONG Rate);
    VOID SetLevel(ULONG Level) override;
    VOID Process(FLOAT* const* Buffers, ULONG Frames) override;
    VOID Free();

    FLOAT Current(ULONG Channel) const { return m_Current[Channel]; }
    FLOAT Target(ULONG Channel) const { return m_Target[Channel]; }
    const FLOAT* Taps() const { return m_Taps; }

private:
    static FLOAT MeasurePeak(const FLOAT* Buffer, ULONG Count);
    VOID TrackPeak(ULONG Frames);
    VOID TrackLoudness(ULONG Frames);
    VOID Ramp(ULONG Channel, ULONG Frames);

    CFxParams* m_pParams;
    ULONG m_ulChannels;
    ULONG m_ulBlockLength;
    ULONG m_ulVectorFlag;
    FLOAT* const* m_pBuffers;
    FLOAT* m_pWork[SMART_CHANNELS];
    FLOAT m_Gain[SMART_CHANNELS];
    FLOAT m_PreviousGain[SMART_CHANNELS];
    FLOAT m_Current[SMART_CHANNELS];
    FLOAT m_Target[SMART_CHANNELS];
    FLOAT m_LastTarget[SMART_CHANNELS];
    FLOAT m_LongPeak[SMART_CHANNELS];
    FLOAT m_WeightedPeak[SMART_CHANNELS];
    FLOAT m_RecentPeak[SMART_CHANNELS];
    FLOAT m_PeakHistory[SMART_CHANNELS][SMART_HISTORY];
    FLOAT m_WeightedHistory[SMART_CHANNELS][SMART_HISTORY];
    FLOAT* m_pDelayLines[SMART_CHANNELS];
    FirState32f* m_pFir[SMART_CHANNELS];
    ULONG m_ulHistoryIndex;
    ULONG m_ulCountdown;
    ULONG m_ulLevel;
    ULONG m_Update[SMART_CHANNELS];
    BOOL m_bGainsChanged;
    BOOL m_bPrepared;
    FLOAT m_Taps[WEIGHTING_TAPS];
};
