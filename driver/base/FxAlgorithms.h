// The effect algorithms the engine's output stage drives. Each is created by
// its Create function, which answers NULL while the algorithm is absent; the
// stage then runs without it.
#pragma once

#include <ntddk.h>

class CFxEngineCore;
class CFxParams;
struct FILTER_BLOCK_TABLE;

class CFxAlgorithm {
public:
    virtual ~CFxAlgorithm() = default;
    static PVOID operator new(size_t Size) noexcept;
    static VOID operator delete(PVOID Block);
};

// Moves the speakers of a layout to their set azimuths.
class CSpeakerShifter : public CFxAlgorithm {
public:
    virtual BOOL AllocBuffers() = 0;
    virtual VOID SetSpeaker(ULONG Index, FLOAT Azimuth, FLOAT Gain) = 0;
    virtual VOID Process(FLOAT* const* Buffers, ULONG Frames) = 0;
    virtual VOID FreeBuffers() = 0;
};
CSpeakerShifter* CreateSpeakerShifter(ULONG OutputChannels, ULONG Code);

// Key shift of the karaoke: Init(channels 2, 4, 6 or 8, frame length, mode)
// gives 1 on success.
class CPitchShifter : public CFxAlgorithm {
public:
    virtual ULONG Init(ULONG Channels, ULONG FrameLength, ULONG Mode) = 0;
    virtual VOID SetKeyShift(LONG Semitones) = 0;  // clamped to -12..12
    virtual VOID ProcessFloat(FLOAT* const* Buffers, ULONG Frames) = 0;
    virtual VOID Free() = 0;
};
CPitchShifter* CreatePitchShifter(CFxEngineCore* Owner);

// Bass management; consumes the bass group's change bits.
class CBassManager : public CFxAlgorithm {
public:
    virtual ULONG Setup() = 0;  // 0 when it cannot run
    virtual VOID Process(FLOAT* const* Buffers, ULONG Frames) = 0;
};
CBassManager* CreateBassManager(CFxParams* Params, ULONG Layout, ULONG Flag, FLOAT Reference, ULONG Rate,
                                ULONG Argument6, ULONG Argument7);

// Headphone and virtual-speaker virtualizer over the filter blocks.
class CFftVirtualizer : public CFxAlgorithm {
public:
    virtual ULONG CreateTransform() = 0;
    virtual ULONG LoadFilters() = 0;
    virtual VOID Set(ULONG ModeOrRoom, ULONG Rate) = 0;
    // Reads the engine's channels 0..5, writes channels 0 and 1.
    virtual VOID Process(FLOAT* const* In, FLOAT* const* Out, ULONG Frames) = 0;
};
CFftVirtualizer* CreateFftVirtualizer(FILTER_BLOCK_TABLE* Table, CFxEngineCore* Engine);

// Smart volume: applies the master gain and the channel gains, writes the
// peak levels.
class CSmartVolume : public CFxAlgorithm {
public:
    virtual VOID Prepare(ULONG Rate) = 0;
    virtual VOID SetLevel(ULONG Level) = 0;
    virtual VOID SetChannelGains(const FLOAT* Gains) = 0;
    virtual VOID Process(FLOAT* const* Buffers, ULONG Frames) = 0;
};
CSmartVolume* CreateSmartVolume(ULONG MixChannels, ULONG BlockFrames, CFxParams* Params, ULONG RendererValue);

// Spectral effects A (headphone) and B (stereo speakers): read the engine's
// eight channels, write channels 0 and 1.
class CFxSpectral : public CFxAlgorithm {
public:
    virtual VOID Process(FLOAT* const* In, FLOAT* const* Out, ULONG Frames) = 0;
};
CFxSpectral* CreateSpectralA(CFxEngineCore* Engine);
CFxSpectral* CreateSpectralB(CFxEngineCore* Engine);
