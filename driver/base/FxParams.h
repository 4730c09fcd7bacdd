// CFxParams: the effect engine's parameter record. Property paths write its
// fields and raise change bits without the engine's lock; the block
// processing reads them and clears the bits it owns. Change words are set and
// cleared atomically (release on set, acquire on take), group copies are
// made under the record's spin lock so neither side sees half a group, and a
// writer publishes a group's fields before the bit that announces them.
#pragma once

#include <ntddk.h>

#include <atomic>

class CFxEngineCore;

// Internal channel order of every per-channel array of the mix.
enum FxChannel : ULONG {
    FX_CH_FL = 0,
    FX_CH_FR = 1,
    FX_CH_RL = 2,
    FX_CH_RR = 3,
    FX_CH_C = 4,
    FX_CH_LFE = 5,
    FX_CH_SL = 6,
    FX_CH_SR = 7,
    FX_CHANNELS = 8
};

#define FX_EQ_BANDS      10
#define FX_LEVEL_SILENT  ((LONG)0xFFA00000)  // -96 dB, 16.16
#define FX_ALL_CHANGED   0xFFFFFFFFu
#define FX_VERSION_BYTES 128
#define FX_PL2X_WORDS    5
#define FX_NEO_WORDS     4
#define FX_DECODER_WORDS 3
#define FX_PL2X_FLAG     0x80000000u

// Bits of the bass group's change word.
#define FX_BASS_ENABLE      0x01
#define FX_BASS_CORNER      0x02
#define FX_BASS_SIZES       0x04
#define FX_BASS_LEVEL_DELAY 0x08
#define FX_BASS_COMPENSATE  0x10
#define FX_BASS_DELAYS      0x20
// The corner frequencies the bass manager splits at, in Hz.
#define FX_BASS_CORNER_MIN 40
#define FX_BASS_CORNER_MAX 1000

// Bits of the karaoke change word.
#define FX_KARAOKE_ENABLE       0x01
#define FX_KARAOKE_SHIFT_ENABLE 0x02
#define FX_KARAOKE_SHIFT_LEVEL  0x04
#define FX_KARAOKE_VC_ENABLE    0x08
#define FX_KARAOKE_VC_LEVEL     0x10

// Plain fields shared with the block processing are read and written whole.
template <typename T>
inline T FxLoad(const T& Field) {
    return std::atomic_ref<T>(const_cast<T&>(Field)).load(std::memory_order_relaxed);
}
template <typename T>
inline VOID FxStore(T& Field, T Value) {
    std::atomic_ref<T>(Field).store(Value, std::memory_order_relaxed);
}
// An object made on one path and used on another is handed over with these:
// whoever loads the pointer sees the object as it was made.
template <typename T>
inline T FxLoadAcquire(const T& Field) {
    return std::atomic_ref<T>(const_cast<T&>(Field)).load(std::memory_order_acquire);
}
template <typename T>
inline VOID FxStoreRelease(T& Field, T Value) {
    std::atomic_ref<T>(Field).store(Value, std::memory_order_release);
}

class CFxParams {
public:
    explicit CFxParams(CFxEngineCore* Owner);
    ~CFxParams() = default;

    // Change words.
    static VOID RaiseBits(ULONG& Word, ULONG Bits) {
        std::atomic_ref<ULONG>(Word).fetch_or(Bits, std::memory_order_release);
    }
    static VOID SetWord(ULONG& Word, ULONG Value) {
        std::atomic_ref<ULONG>(Word).store(Value, std::memory_order_release);
    }
    // Clears Bits and returns the word as it was.
    static ULONG TakeBits(ULONG& Word, ULONG Bits) {
        return std::atomic_ref<ULONG>(Word).fetch_and(~Bits, std::memory_order_acq_rel);
    }
    static ULONG PeekBits(const ULONG& Word) {
        return std::atomic_ref<ULONG>(const_cast<ULONG&>(Word)).load(std::memory_order_acquire);
    }

    // The record's spin lock around group copies.
    VOID LockGroups(PKIRQL OldIrql) { KeAcquireSpinLock(&m_GroupLock, OldIrql); }
    VOID UnlockGroups(KIRQL OldIrql) { KeReleaseSpinLock(&m_GroupLock, OldIrql); }

    BOOL IsDecoderDirty(ULONG Mask) const { return (PeekBits(DecoderChangeBits) & Mask) != 0; }
    ULONG GetDecoderParams(PULONG Out, ULONG Mask);
    ULONG SetDecoderParams(const ULONG* In);
    BOOL IsPl2xDirty(ULONG Mask) const { return (PeekBits(Pl2xChangeBits) & Mask) != 0; }
    ULONG GetPl2xParams(PULONG Out, ULONG Mask);
    ULONG SetPl2xParams(PULONG InOut);
    BOOL IsNeoDirty(ULONG Mask) const { return (PeekBits(NeoChangeBits) & Mask) != 0; }
    ULONG GetNeoParams(PULONG Out, ULONG Mask);
    ULONG SetNeoParams(const ULONG* In);

    ULONG SetDHEnable(ULONG Value) { return StoreIfChanged(DHEnable, Value); }
    ULONG SetDHRoom(ULONG Value) { return StoreIfChanged(DHRoom, Value); }
    ULONG SetDVSEnable(ULONG Value) { return StoreIfChanged(DVSEnable, Value); }
    ULONG SetDVSMode(ULONG Value) { return StoreIfChanged(DVSMode, Value); }

    BOOL IsDolbyHeadphoneActive() const;
    BOOL IsDvsActive() const;
    BOOL IsMatrixDecodeActive() const;
    BOOL IsVirtualizerActive() const;
    BOOL IsVirtualizerBypassed() const;
    BOOL IsPl2xActive() const;
    BOOL IsNeoActive() const;

    VOID SetLevelMeters(const LONG* Levels);
    VOID GetLevelMeters(PLONG Levels);
    VOID ResetLevelMeters();

    VOID GetBassEnable(PULONG Enable, PULONG Aux);
    ULONG GetBassFlag();
    const ULONG* GetSpeakerSizes();
    VOID GetSpeakerLevelsDelays(const FLOAT** Levels, const FLOAT** Delays);
    ULONG GetBassValue();
    VOID GetBassTriple(PULONG Center, PULONG SidePair, PULONG BackPair);

    VOID SetSpeakerSetupWord(ULONG Value);
    ULONG GetKaraokeState(ULONG Mask);
    // Copies the eight levels under the group lock; 1 when a level changed
    // since the Mask bits were last taken.
    ULONG GetChannelLevels(PLONG Out, ULONG Mask);
    VOID SetChannelLevels(const LONG* Levels);

    // Equalizer curves: copy one channel's effective gains.
    VOID GetEqEffectiveGains(ULONG Channel, PLONG Out);

    // ---------------------------------------------------------------- fields
    ULONG ReverbValueA;
    ULONG ReverbValueB;
    ULONG ReverbValuesChanged;
    ULONG Reserved0;
    PVOID SpectralAObject;
    PVOID SpectralBObject;
    ULONG SpectralAEnable;
    ULONG SpectralBEnable;
    ULONG SpectralAInt1, SpectralAInt2;
    ULONG SpectralBInt1, SpectralBInt2;
    FLOAT SpectralBStrength;
    FLOAT SpectralAFloat1, SpectralAFloat2;
    FLOAT SpectralBFloat1, SpectralBFloat2;
    ULONG AuxParam1;
    ULONG AuxParam2;
    CFxEngineCore* Owner;
    ULONG OutputMode;
    ULONG BassManagement;
    ULONG BassManagementAux;
    ULONG SpeakerCompensation;
    ULONG SpeakerSize[FX_CHANNELS];
    ULONG BassCornerFrequency;
    ULONG BassChangeBits;
    FLOAT SpeakerLevel[FX_CHANNELS];
    FLOAT SpeakerDelay[FX_CHANNELS];
    ULONG CenterDelay, LsRsDelay, LbRbDelay;
    ULONG Pl2xChangeBits;
    ULONG NeoChangeBits;
    ULONG DecoderChangeBits;
    ULONG NeoDecodeMode;
    ULONG Pl2xParams[FX_PL2X_WORDS];  // Enable, Mode, CenterWidth, Dimension, Panorama
    ULONG DecoderParams[FX_DECODER_WORDS];
    ULONG NeoParams[FX_NEO_WORDS];  // Enable, Mode, CenterGain (f32), Dimension
    ULONG DolbyBoost3dB;
    ULONG DownmixVariant;
    ULONG DHEnable;
    ULONG DHRoom;
    ULONG DVSEnable;
    ULONG DVSMode;
    ULONG BitDepthMode;
    ULONG EqEnable;
    LONG EqGain[FX_CHANNELS][FX_EQ_BANDS];
    LONG EqEffectiveGain[FX_CHANNELS][FX_EQ_BANDS];
    ULONG LevelMetersEnable;
    LONG LevelMeters[FX_EQ_BANDS];
    ULONG EqChangeBits;
    ULONG SpareWordA;
    ULONG SpeakerSetupWord;
    FLOAT DistanceScale;
    FLOAT SpeakerAzimuth[FX_CHANNELS];
    FLOAT SpeakerElevation[FX_CHANNELS];
    FLOAT SpeakerDistance[FX_CHANNELS];
    FLOAT SpeakerGain[FX_CHANNELS];
    LONG SpeakerLevel16[FX_CHANNELS];
    ULONG SpeakerSetupChangeBits;
    ULONG KaraokeChangeBits;
    ULONG KaraokeEnable;
    ULONG KeyShiftEnable;
    ULONG VocalCancelEnable;
    ULONG SpareWordB;
    ULONG KeyShiftLevel;
    ULONG VocalCancelLevel;
    ULONG EffectLimit;
    ULONG MasterGain;
    ULONG ChannelVolumeValue;
    ULONG SmartVolume;
    FLOAT ChannelGainF[10];
    USHORT PeakLevels[FX_CHANNELS];
    ULONG ChannelLevelChangeBits;
    ULONG VirtualizerFlags;
    ULONG BassBypass;
    ULONG DitherEnable;
    ULONG MuteSubwoofer;
    ULONG HighRatePath;
    LONG ChannelLevels[FX_CHANNELS];
    ULONG RateCode;
    ULONG LatencyMs;
    UCHAR VersionBlock[FX_VERSION_BYTES];
    FLOAT RolloffFactor;

    // Read by the renderer and the decoders of the other engine half.
    LONG Front3dTrim;
    LONG Rear3dTrim;
    ULONG Trim3dChanged;
    FLOAT RolloffScale;
    ULONG BusGroupCount;
    ULONG LayoutCode;
    ULONG SpeakerPanFlag;
    ULONG OutputLevelFlag;
    ULONG DecoderCompensation;

private:
    static ULONG StoreIfChanged(ULONG& Field, ULONG Value) {
        if (FxLoad(Field) != Value) {
            FxStore(Field, Value);
        }
        return 1;
    }

    KSPIN_LOCK m_GroupLock;
};
