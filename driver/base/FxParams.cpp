// The engine's parameter record: defaults, group copies and the accessors the
// block processing uses.
#include "FxParams.h"

#include <cstring>

namespace {

// Starting azimuths, indexed by channel. Indices 0/1, 2/3 and 5/6 are pairs with the same angle
// and opposite sign, so keep this order in step with the other per-channel arrays.
const FLOAT kDefaultAzimuth[FX_CHANNELS] = {-45.0f, 45.0f, -135.0f, 135.0f, 0.0f, -165.0f, 165.0f, 90.0f};

// Copies the terminating zero too and checks no bounds, so each offset must leave room before the
// next text. For example, the 22 characters at offset 20 fill bytes 20 to 42, clear of the text at
// 60.
VOID PutText(PUCHAR Block, ULONG Offset, PCSTR Text) {
    std::memcpy(Block + Offset, Text, std::strlen(Text) + 1);
}

// Copies Count words of a group under the record's lock.
template <typename T>
VOID CopyGroup(CFxParams* Params, T* Destination, const T* Source, SIZE_T Count) {
    // The lock keeps a group whole against other copies made through here. Callers must not
    // already hold it, since a kernel spin lock is not recursive, and both buffers must be
    // resident because the copy runs at raised IRQL.
    KIRQL irql;
    Params->LockGroups(&irql);
    for (SIZE_T i = 0; i < Count; ++i) {
        // Words go through FxLoad and FxStore even under the lock, because readers such as
        // IsPl2xActive and IsNeoActive load single words of these groups without taking it.
        FxStore(Destination[i], FxLoad(Source[i]));
    }
    Params->UnlockGroups(irql);
}

}  // namespace

// Fields not assigned below stay zero, including the enable words, VirtualizerFlags, Pl2xParams[0]
// and NeoParams[0]. A new record is therefore in output mode 4 with every mode test below
// returning FALSE.
CFxParams::CFxParams(CFxEngineCore* OwnerEngine) {
    // Every field is defined: the constructor clears the record first.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    // Must follow the memset, which would otherwise wipe the initialised lock.
    KeInitializeSpinLock(&m_GroupLock);
    Owner = OwnerEngine;
    OutputMode = 4;
    SpeakerSize[FX_CH_FL] = 1;
    SpeakerSize[FX_CH_FR] = 1;
    BassCornerFrequency = 100;
    BassChangeBits = FX_BASS_ENABLE | FX_BASS_CORNER | FX_BASS_SIZES | FX_BASS_COMPENSATE | FX_BASS_DELAYS;
    for (ULONG c = 0; c < FX_CHANNELS; ++c) {
        SpeakerLevel[c] = 1.0f;
        SpeakerAzimuth[c] = kDefaultAzimuth[c];
        SpeakerDistance[c] = 1.0f;
        SpeakerGain[c] = 1.0f;
    }
    // Change bits start raised so that the first reader treats the defaults as new settings.
    Pl2xChangeBits = FX_ALL_CHANGED;
    NeoChangeBits = FX_ALL_CHANGED;
    DecoderChangeBits = FX_ALL_CHANGED;
    NeoDecodeMode = 1;
    const ULONG pl2x[FX_PL2X_WORDS] = {0, 2, 7, 3, 0};
    std::memcpy(Pl2xParams, pl2x, sizeof(pl2x));
    const ULONG decoder[FX_DECODER_WORDS] = {1, 7, 3};
    std::memcpy(DecoderParams, decoder, sizeof(decoder));
    NeoParams[1] = 1;
    const FLOAT centerGain = 0.5f;
    // The word holds the float's bit pattern, 0x3F000000 for 0.5. A plain assignment would convert
    // the value to the integer 0.
    std::memcpy(&NeoParams[2], &centerGain, sizeof(centerGain));
    DHRoom = 1;
    DVSMode = 4;
    for (LONG& meter : LevelMeters) {
        meter = FX_LEVEL_SILENT;
    }
    SpareWordA = 1;
    DistanceScale = 1.0f;
    SpeakerSetupChangeBits = FX_ALL_CHANGED;
    KaraokeChangeBits = 31;
    KaraokeEnable = 1;
    SpareWordB = 1;
    KeyShiftLevel = 2;
    EffectLimit = 32767;
    MasterGain = 32768;
    for (FLOAT& gain : ChannelGainF) {
        gain = 1.0f;
    }
    ChannelLevelChangeBits = FX_ALL_CHANGED;
    RolloffFactor = 1.0f;
    RolloffScale = 1.0f;
    SpeakerPanFlag = 1;
    PutText(VersionBlock, 0, "1080.5.0.0");
    PutText(VersionBlock, 20, "Software effect engine");
    PutText(VersionBlock, 60, "x86 32-bit");
    PutText(VersionBlock, 80, "1.1.3");
    PutText(VersionBlock, 92, "1.1.3");
    PutText(VersionBlock, 104, "1.1.4");
    PutText(VersionBlock, 116, "1.0.1");
}

// ---------------------------------------------------------------- groups

ULONG CFxParams::GetDecoderParams(PULONG Out, ULONG Mask) {
    if (Out == NULL) {
        return 0;
    }
    // The return value 1 means the words were copied, not that anything changed.
    CopyGroup(this, Out, DecoderParams, FX_DECODER_WORDS);
    TakeBits(DecoderChangeBits, Mask);
    return 1;
}

ULONG CFxParams::SetDecoderParams(const ULONG* In) {
    if (In == NULL) {
        return 0;
    }
    CopyGroup(this, DecoderParams, In, FX_DECODER_WORDS);
    // Raised after the copy, so a reader that reacts to the bits finds the new words in place.
    SetWord(DecoderChangeBits, FX_ALL_CHANGED);
    return 1;
}

ULONG CFxParams::GetPl2xParams(PULONG Out, ULONG Mask) {
    if (Out == NULL) {
        return 0;
    }
    CopyGroup(this, Out, Pl2xParams, FX_PL2X_WORDS);
    TakeBits(Pl2xChangeBits, Mask);
    return 1;
}

// InOut is both input and output: the record gets clean words, while the caller's array is marked
// afterwards. With {1, 3, 7, 3, 0}, the record stores those values and InOut words 2 to 4 gain
// FX_PL2X_FLAG.
ULONG CFxParams::SetPl2xParams(PULONG InOut) {
    if (InOut == NULL) {
        return 0;
    }
    ULONG words[FX_PL2X_WORDS];
    for (ULONG i = 0; i < FX_PL2X_WORDS; ++i) {
        // InOut may still carry the flag from an earlier call, so it is stripped here and never
        // reaches the record.
        words[i] = InOut[i] & ~FX_PL2X_FLAG;
    }
    CopyGroup(this, Pl2xParams, words, FX_PL2X_WORDS);
    SetWord(Pl2xChangeBits, FX_ALL_CHANGED);
    // The caller's cached copy tells later readers that the three controls do
    // not apply in mode 3.
    if (words[1] == 3) {
        for (ULONG i = 2; i < FX_PL2X_WORDS; ++i) {
            InOut[i] |= FX_PL2X_FLAG;
        }
    } else if (words[1] == 2) {
        // Going back to mode 2 removes the marks. Any other mode leaves the caller's flags as they
        // were.
        for (ULONG i = 2; i < FX_PL2X_WORDS; ++i) {
            InOut[i] &= ~FX_PL2X_FLAG;
        }
    }
    return 1;
}

ULONG CFxParams::GetNeoParams(PULONG Out, ULONG Mask) {
    if (Out == NULL) {
        return 0;
    }
    CopyGroup(this, Out, NeoParams, FX_NEO_WORDS);
    TakeBits(NeoChangeBits, Mask);
    return 1;
}

ULONG CFxParams::SetNeoParams(const ULONG* In) {
    if (In == NULL) {
        return 0;
    }
    CopyGroup(this, NeoParams, In, FX_NEO_WORDS);
    SetWord(NeoChangeBits, FX_ALL_CHANGED);
    return 1;
}

// ---------------------------------------------------------------- modes

BOOL CFxParams::IsDolbyHeadphoneActive() const {
    return FxLoad(OutputMode) == 1 && FxLoad(DHEnable) != 0;
}

BOOL CFxParams::IsDvsActive() const {
    const ULONG mode = FxLoad(OutputMode);
    return (mode == 4 || mode == 20) && FxLoad(DVSEnable) != 0;
}

BOOL CFxParams::IsMatrixDecodeActive() const {
    // Either of two enables is enough, and which two depends on the output mode. Modes not listed
    // have none and give FALSE.
    switch (FxLoad(OutputMode)) {
    case 1:
        return FxLoad(DHEnable) != 0 || FxLoad(SpectralAEnable) != 0;
    case 4:
    case 20:
        return FxLoad(DVSEnable) != 0 || FxLoad(SpectralBEnable) != 0;
    default:
        return FALSE;
    }
}

BOOL CFxParams::IsVirtualizerActive() const {
    // An exact comparison, not a bit test: a value of 3 also fails.
    if (FxLoad(VirtualizerFlags) != 1) {
        return FALSE;
    }
    const ULONG mode = FxLoad(OutputMode);
    return mode == 3 || mode == 5 || mode == 6 || (mode == 4 && FxLoad(DVSEnable) != 0) ||
           (mode == 1 && FxLoad(DHEnable) != 0);
}

// Not the inverse of IsVirtualizerActive. With VirtualizerFlags at 1, mode 4 with DVSEnable 0 is
// bypassed, but mode 2 is neither active nor bypassed.
BOOL CFxParams::IsVirtualizerBypassed() const {
    if (FxLoad(VirtualizerFlags) != 1) {
        return FALSE;
    }
    const ULONG mode = FxLoad(OutputMode);
    return (mode == 4 && FxLoad(DVSEnable) == 0) || (mode == 1 && FxLoad(DHEnable) == 0);
}

BOOL CFxParams::IsPl2xActive() const {
    if (FxLoad(Pl2xParams[0]) == 0) {
        return FALSE;
    }
    const ULONG mode = FxLoad(OutputMode);
    // Only modes 1 and 4 also need an enable from IsMatrixDecodeActive. In mode 6 a nonzero
    // Pl2xParams[0] is enough; in mode 4 DVSEnable or SpectralBEnable must be set too.
    return (mode != 1 && mode != 4) || IsMatrixDecodeActive();
}

BOOL CFxParams::IsNeoActive() const {
    if (FxLoad(NeoParams[0]) == 0) {
        return FALSE;
    }
    const ULONG mode = FxLoad(OutputMode);
    return (mode != 1 && mode != 4) || IsMatrixDecodeActive();
}

// ---------------------------------------------------------------- meters

VOID CFxParams::SetLevelMeters(const LONG* Levels) {
    CopyGroup(this, LevelMeters, Levels, FX_EQ_BANDS);
}

VOID CFxParams::GetLevelMeters(PLONG Levels) {
    CopyGroup(this, Levels, LevelMeters, FX_EQ_BANDS);
}

VOID CFxParams::ResetLevelMeters() {
    LONG silent[FX_EQ_BANDS];
    for (LONG& level : silent) {
        level = FX_LEVEL_SILENT;
    }
    // Going through SetLevelMeters replaces all bands under one hold of the lock, so
    // GetLevelMeters never returns a half-reset set.
    SetLevelMeters(silent);
}

// ---------------------------------------------------------------- bass group

VOID CFxParams::GetBassEnable(PULONG Enable, PULONG Aux) {
    // Each getter in this group takes only its own bit, leaving the other bass changes pending for
    // their own readers.
    TakeBits(BassChangeBits, FX_BASS_ENABLE);
    *Enable = FxLoad(BassManagement);
    *Aux = FxLoad(BassManagementAux);
}

ULONG CFxParams::GetBassFlag() {
    TakeBits(BassChangeBits, FX_BASS_CORNER);
    return FxLoad(BassCornerFrequency);
}

const ULONG* CFxParams::GetSpeakerSizes() {
    TakeBits(BassChangeBits, FX_BASS_SIZES);
    // Returns a pointer into the record, not a copy: later changes show through it, and it is
    // valid only while the record exists.
    return SpeakerSize;
}

VOID CFxParams::GetSpeakerLevelsDelays(const FLOAT** Levels, const FLOAT** Delays) {
    TakeBits(BassChangeBits, FX_BASS_LEVEL_DELAY);
    *Levels = SpeakerLevel;
    *Delays = SpeakerDelay;
}

ULONG CFxParams::GetBassValue() {
    TakeBits(BassChangeBits, FX_BASS_COMPENSATE);
    return FxLoad(SpeakerCompensation);
}

VOID CFxParams::GetBassTriple(PULONG Center, PULONG SidePair, PULONG BackPair) {
    TakeBits(BassChangeBits, FX_BASS_DELAYS);
    KIRQL irql;
    // One hold of the lock covers all three delays, so they cannot mix with an update made under
    // the same lock.
    LockGroups(&irql);
    *Center = CenterDelay;
    *SidePair = LsRsDelay;
    *BackPair = LbRbDelay;
    UnlockGroups(irql);
}

// ---------------------------------------------------------------- speaker set-up, levels

VOID CFxParams::SetSpeakerSetupWord(ULONG Value) {
    FxStore(SpeakerSetupWord, Value);
    SetWord(SpeakerSetupChangeBits, FX_ALL_CHANGED);
}

ULONG CFxParams::GetKaraokeState(ULONG Mask) {
    // Tests all the bits, not just those in Mask. The word is returned whether or not anything
    // changed.
    if (PeekBits(SpeakerSetupChangeBits) != 0) {
        TakeBits(SpeakerSetupChangeBits, Mask);
    }
    return FxLoad(SpeakerSetupWord);
}

ULONG CFxParams::GetChannelLevels(PLONG Out, ULONG Mask) {
    // Taken before the copy, the reverse of the order in SetChannelLevels. Levels stored during
    // this call raise the bits again afterwards, so the next call still reports them.
    const ULONG was = TakeBits(ChannelLevelChangeBits, Mask);
    CopyGroup(this, Out, ChannelLevels, FX_CHANNELS);
    // Out is filled in either case; the result only says whether a change was pending under Mask.
    return was != 0 ? 1 : 0;
}

VOID CFxParams::SetChannelLevels(const LONG* Levels) {
    CopyGroup(this, ChannelLevels, Levels, FX_CHANNELS);
    SetWord(ChannelLevelChangeBits, FX_ALL_CHANGED);
}

VOID CFxParams::GetEqEffectiveGains(ULONG Channel, PLONG Out) {
    // Channel picks the row and is used as given, so the caller must keep it in range. Out needs
    // room for FX_EQ_BANDS values.
    CopyGroup(this, Out, EqEffectiveGain[Channel], FX_EQ_BANDS);
}
