// CConvSmartVolume: the converter engine's last stage. It applies the
// per-channel output levels and, with smart volume on, replaces them by an
// automatic gain that keeps the weighted loudness near the master level while
// the recent peaks never clip. Gains ramp sample by sample: drops fast, rises
// slow.
#pragma once

#include <ntddk.h>

#include "WeightingTables.h"
#include "pooltag.h"

#define SMART_VOLUME_POOL_TAG        PoolTag("Dsp_")
#define SMART_VOLUME_BUFFER_POOL_TAG PoolTag("DspV")
#define SMART_VOLUME_CHANNELS        8
#define SMART_VOLUME_FRAMES          128
#define SMART_VOLUME_HISTORY         200

class CConvSmartVolume {
public:
    static CConvSmartVolume* Create(ULONG Channels);
    static VOID Free(CConvSmartVolume* Stage);

    // Chooses the taps for the rate and allocates the channels' buffers; only
    // the first call acts. FALSE when an allocation fails. PASSIVE_LEVEL.
    BOOLEAN Prepare(ULONG SampleRate);
    BOOLEAN IsPrepared() const { return m_bPrepared; }

    VOID SetSmartVolume(ULONG Value);
    VOID SetMasterLevel(float Level);
    // Levels of the first ChannelCount() channels.
    VOID SetChannelTargets(const float* Levels);
    VOID Restart() { m_bRestart = TRUE; }
    ULONG ChannelCount() const { return m_ulChannels; }

    // Processes 128 frames of the first ChannelCount() buffers in place.
    VOID Process(float* const* Channels, ULONG Frames);

    float CurrentGain(ULONG Channel) const { return m_Channels[Channel].CurrentGain; }
    float BlockTarget(ULONG Channel) const { return m_Channels[Channel].BlockTarget; }
    const float* Taps() const { return m_Taps; }

private:
    CConvSmartVolume() = default;
    VOID UpdateGain(ULONG Frames);

    struct Channel {
        float* Input;     // the block's copy
        float* Weighted;  // the block through the weighting filter
        float* History;   // 101 past samples, then the block
        float TargetLevel;
        float CurrentGain;
        float BlockTarget;
        float PreviousTarget;
        float InputPeak;
        float WeightedPeak;
        float InputHistory[SMART_VOLUME_HISTORY];
        float WeightedHistory[SMART_VOLUME_HISTORY];
    };

    ULONG m_ulChannels;
    float m_fMaster;
    float m_fPreviousMaster;
    ULONG m_ulHistoryPosition;
    ULONG m_ulSmartVolume;
    BOOLEAN m_bRestart;
    BOOLEAN m_bMasterChanged;
    BOOLEAN m_bPrepared;
    float m_Taps[WEIGHTING_TAPS];
    Channel m_Channels[SMART_VOLUME_CHANNELS];
};
