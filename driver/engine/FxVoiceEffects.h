// The engine's voice effects for the microphone: the voice reverb unit (a
// mono voice through an I3DL2 room reverb), the microphone effect (key shift
// and echo, built on enable) and the vocal effect (room reverb with its EAX
// 2.0 listener, echo presets with key shift, and a fixed local reverb).
#pragma once

#include <ntddk.h>

#include "FxEnvironment.h"
#include "FxInterfaces.h"
#include "FxUnknown.h"

class CFxEngine;
class CFxPitchShifter;
class CFxReverb;

// {2B3F7187-9DD3-485A-90D3-5E54351BE5D1}
DEFINE_GUID(IID_IFxMicEffect, 0x2B3F7187, 0x9DD3, 0x485A, 0x90, 0xD3, 0x5E, 0x54, 0x35, 0x1B, 0xE5, 0xD1);
// {1A5B0823-EC6F-4836-B3C4-FB66C2B1C28A}
DEFINE_GUID(IID_IFxVocalEffect, 0x1A5B0823, 0xEC6F, 0x4836, 0xB3, 0xC4, 0xFB, 0x66, 0xC2, 0xB1, 0xC2, 0x8A);

#define FX_VOICE_BLOCK 128

// Levels are dB in signed 16.16; gain words take 16384 as 0 dB.
DECLARE_INTERFACE_(IFxMicEffect, IUnknown) {
    STDMETHOD_(HRESULT, Enable)(THIS_ ULONG On) PURE;
    STDMETHOD_(HRESULT, SetEchoActive)(THIS_ ULONG Value) PURE;
    STDMETHOD_(HRESULT, SetEchoGain)(THIS_ LONG Level) PURE;
    STDMETHOD_(HRESULT, SetReverbRecord)(THIS_ const FX_ENVIRONMENT* Record) PURE;
    STDMETHOD_(HRESULT, SetMagicVoiceActive)(THIS_ ULONG Value) PURE;
    STDMETHOD_(HRESULT, SetKeyShift)(THIS_ LONG Semitones) PURE;
    // 128 frames of planar 16-bit samples.
    STDMETHOD_(HRESULT, ProcessPlanar)(THIS_ SHORT * Left, SHORT * Right, ULONG Mix) PURE;
    // Interleaved stereo; 32-bit samples carry 16 bits in their upper half.
    STDMETHOD_(HRESULT, Process32)(THIS_ PLONG Buffer, ULONG Frames, ULONG Mix) PURE;
    STDMETHOD_(HRESULT, Process16)(THIS_ SHORT * Buffer, ULONG Frames, ULONG Mix) PURE;
    STDMETHOD_(HRESULT, SetMode)(THIS_ ULONG Mode) PURE;  // 0 echo, 1 magic voice
    STDMETHOD_(HRESULT, SetMagicVoicePreset)(THIS_ ULONG Preset) PURE;
};

DECLARE_INTERFACE_(IFxVocalEffect, IUnknown) {
    STDMETHOD_(HRESULT, SetRoomEnable)(THIS_ ULONG Value) PURE;
    STDMETHOD_(HRESULT, SetEchoEnable)(THIS_ ULONG Value) PURE;
    STDMETHOD_(HRESULT, SetEchoPreset)(THIS_ ULONG Index) PURE;  // 0..2
    STDMETHOD_(HRESULT, SetMagicVoiceEnable)(THIS_ ULONG Value) PURE;
    STDMETHOD_(HRESULT, SetMagicVoicePreset)(THIS_ ULONG Index) PURE;  // 0..7
    STDMETHOD_(HRESULT, SetLocalEnable)(THIS_ ULONG Value) PURE;
    STDMETHOD_(HRESULT, SetLocalLevel)(THIS_ LONG Level) PURE;
    // Modes 0 room, 1 echo and magic voice, 2 and 3 local reverb.
    STDMETHOD_(HRESULT, SetMode)(THIS_ ULONG Mode, ULONG ValueA, ULONG ValueB) PURE;
    STDMETHOD_(HRESULT, ProcessFloat)(THIS_ FLOAT * Left, FLOAT * Right, ULONG Frames, ULONG Mix) PURE;
    STDMETHOD_(HRESULT, Process32)(THIS_ PLONG Buffer, ULONG Frames, ULONG Mix) PURE;
    STDMETHOD_(HRESULT, Process16)(THIS_ SHORT * Buffer, ULONG Frames, ULONG Mix) PURE;
};

// The vocal effect's EAX 2.0 listener: each field setter takes a pointer to
// its 32-bit value.
DECLARE_INTERFACE_(IFxEaxListener, IUnknown) {
    STDMETHOD_(HRESULT, SetAllParameters)(THIS_ const FX_EAX2_LISTENER* Values) PURE;
    STDMETHOD_(HRESULT, SetRoom)(THIS_ const LONG* Value) PURE;
    STDMETHOD_(HRESULT, SetRoomHF)(THIS_ const LONG* Value) PURE;
    STDMETHOD_(HRESULT, SetRoomRolloffFactor)(THIS_ const FLOAT* Value) PURE;
    STDMETHOD_(HRESULT, SetDecayTime)(THIS_ const FLOAT* Value) PURE;
    STDMETHOD_(HRESULT, SetDecayHFRatio)(THIS_ const FLOAT* Value) PURE;
    STDMETHOD_(HRESULT, SetReflections)(THIS_ const LONG* Value) PURE;
    STDMETHOD_(HRESULT, SetReflectionsDelay)(THIS_ const FLOAT* Value) PURE;
    STDMETHOD_(HRESULT, SetReverb)(THIS_ const LONG* Value) PURE;
    STDMETHOD_(HRESULT, SetReverbDelay)(THIS_ const FLOAT* Value) PURE;
    STDMETHOD_(HRESULT, SetEnvironment)(THIS_ const ULONG* Value) PURE;
    STDMETHOD_(HRESULT, SetEnvironmentSize)(THIS_ const FLOAT* Value) PURE;
    STDMETHOD_(HRESULT, SetEnvironmentDiffusion)(THIS_ const FLOAT* Value) PURE;
    STDMETHOD_(HRESULT, SetAirAbsorptionHF)(THIS_ const FLOAT* Value) PURE;
    STDMETHOD_(HRESULT, SetFlags)(THIS_ const ULONG* Value) PURE;
    STDMETHOD_(HRESULT, CommitDeferred)(THIS) PURE;
    STDMETHOD_(HRESULT, Apply)(THIS) PURE;
};

// A mono voice at 44100 Hz into a room reverb given by an I3DL2 record, its
// stereo result replacing or mixed with the input, 128 frames at a time.
class CFxVoiceReverb {
public:
    CFxVoiceReverb();
    ~CFxVoiceReverb() { Free(); }
    CFxVoiceReverb(const CFxVoiceReverb&) = delete;
    CFxVoiceReverb& operator=(const CFxVoiceReverb&) = delete;

    // 0, or E_OUTOFMEMORY (the caller frees the unit).
    HRESULT Init(CFxEngine* Engine);
    // Safe on a partly built unit.
    VOID Free();
    // E_FAIL before Init.
    HRESULT SetLevel(ULONG Gain);
    ULONG Level() const { return m_ulLevel; }
    // Replaces the room's record and holds it against listener changes.
    VOID SetRecord(const FX_ENVIRONMENT* Record);
    // The record the room was given last.
    const FX_ENVIRONMENT& Record() const { return m_Record; }
    // Lets the room's EAX 2.0 listener drive the reverb again.
    VOID LeaveRecordMode();
    // The room's listener: the EAX 2.0 setters reach the reverb through it.
    CFxEaxListener* Room() const { return m_pRoom; }

    // In place, FX_VOICE_BLOCK frames; Mix nonzero gives 7/8 of
    // (reverberation + input).
    VOID Process16(SHORT* Left, SHORT* Right, ULONG Mix);
    VOID ProcessFloat(FLOAT* Left, FLOAT* Right, ULONG Mix);

    static PVOID operator new(size_t Size) noexcept { return FxAlloc(Size); }
    static VOID operator delete(PVOID Block) {
        if (Block != NULL) {
            FxFree(Block);
        }
    }

private:
    // The mono buffer through the reverb into the wet pair, at the level.
    VOID Render(BOOL HasInput);

    CFxEngine* m_pEngine;
    CFxReverb* m_pReverb;
    CFxEaxListener* m_pRoom;
    FLOAT* m_pWork;  // outputs A..D, then the mono input
    ULONG m_ulLevel;
    FX_ENVIRONMENT m_Record;
};

// The default record of the voice reverb unit (also the vocal effect's
// local reverb record).
extern const FX_ENVIRONMENT g_FxVoiceReverbDefault;

class CFxMicEffect : public IFxMicEffect, public CFxUnknown {
public:
    explicit CFxMicEffect(CFxEngine* Engine);
    ~CFxMicEffect() override;
    DECLARE_FX_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;

    STDMETHODIMP_(HRESULT) Enable(ULONG On) override;
    STDMETHODIMP_(HRESULT) SetEchoActive(ULONG Value) override;
    STDMETHODIMP_(HRESULT) SetEchoGain(LONG Level) override;
    STDMETHODIMP_(HRESULT) SetReverbRecord(const FX_ENVIRONMENT* Record) override;
    STDMETHODIMP_(HRESULT) SetMagicVoiceActive(ULONG Value) override;
    STDMETHODIMP_(HRESULT) SetKeyShift(LONG Semitones) override;
    STDMETHODIMP_(HRESULT) ProcessPlanar(SHORT* Left, SHORT* Right, ULONG Mix) override;
    STDMETHODIMP_(HRESULT) Process32(PLONG Buffer, ULONG Frames, ULONG Mix) override;
    STDMETHODIMP_(HRESULT) Process16(SHORT* Buffer, ULONG Frames, ULONG Mix) override;
    STDMETHODIMP_(HRESULT) SetMode(ULONG Mode) override;
    STDMETHODIMP_(HRESULT) SetMagicVoicePreset(ULONG Preset) override;

    BOOL IsEnabled() const { return m_ulEnabled != 0; }
    ULONG EchoGain() const { return m_ulEchoGain; }
    LONG KeyShift() const { return m_lKeyShift; }
    // The reverb level and key the running components were given last.
    ULONG ReverbLevel() const;
    LONG ShifterKey() const { return m_lShifterKey; }
    CFxVoiceReverb* ReverbUnit() const { return m_pReverb; }

private:
    // Processing holds the guard; so do Enable's removal and every setter
    // that reaches the components.
    KIRQL Lock() {
        KIRQL irql;
        KeAcquireSpinLock(&m_Guard, &irql);
        return irql;
    }
    VOID Unlock(KIRQL Irql) { KeReleaseSpinLock(&m_Guard, Irql); }
    VOID ProcessBlock(ULONG Mix);
    VOID SetReverbLevel(ULONG Gain);
    VOID SetShifterKey(LONG Key);
    template <typename T>
    VOID ProcessInterleaved(T* Buffer, ULONG Frames, ULONG Mix);

    CFxEngine* m_pEngine;
    KSPIN_LOCK m_Guard;
    ULONG m_ulEchoActive;
    ULONG m_ulMagicVoiceActive;
    ULONG m_ulEnabled;
    ULONG m_ulEchoGain;
    ULONG m_ulPosition;
    LONG m_lKeyShift;
    LONG m_lShifterKey;
    CFxPitchShifter* m_pShifter;
    CFxVoiceReverb* m_pReverb;
    SHORT* m_pBuffers;  // input left, input right, output left, output right
    LONG m_lMode;
    LONG m_lPreset;
};

class CFxVocalEffect : public IFxVocalEffect, public IFxEaxListener, public CFxUnknown {
public:
    explicit CFxVocalEffect(CFxEngine* Engine);
    ~CFxVocalEffect() override;
    DECLARE_FX_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;

    // 0, E_OUTOFMEMORY (no memory, or the shifter refused) or 1 (the reverb
    // unit could not be set up); a failure frees what was made.
    HRESULT Init();

    // IFxVocalEffect
    STDMETHODIMP_(HRESULT) SetRoomEnable(ULONG Value) override;
    STDMETHODIMP_(HRESULT) SetEchoEnable(ULONG Value) override;
    STDMETHODIMP_(HRESULT) SetEchoPreset(ULONG Index) override;
    STDMETHODIMP_(HRESULT) SetMagicVoiceEnable(ULONG Value) override;
    STDMETHODIMP_(HRESULT) SetMagicVoicePreset(ULONG Index) override;
    STDMETHODIMP_(HRESULT) SetLocalEnable(ULONG Value) override;
    STDMETHODIMP_(HRESULT) SetLocalLevel(LONG Level) override;
    STDMETHODIMP_(HRESULT) SetMode(ULONG Mode, ULONG ValueA, ULONG ValueB) override;
    STDMETHODIMP_(HRESULT) ProcessFloat(FLOAT* Left, FLOAT* Right, ULONG Frames, ULONG Mix) override;
    STDMETHODIMP_(HRESULT) Process32(PLONG Buffer, ULONG Frames, ULONG Mix) override;
    STDMETHODIMP_(HRESULT) Process16(SHORT* Buffer, ULONG Frames, ULONG Mix) override;

    // IFxEaxListener
    STDMETHODIMP_(HRESULT) SetAllParameters(const FX_EAX2_LISTENER* Values) override;
    STDMETHODIMP_(HRESULT) SetRoom(const LONG* Value) override;
    STDMETHODIMP_(HRESULT) SetRoomHF(const LONG* Value) override;
    STDMETHODIMP_(HRESULT) SetRoomRolloffFactor(const FLOAT* Value) override;
    STDMETHODIMP_(HRESULT) SetDecayTime(const FLOAT* Value) override;
    STDMETHODIMP_(HRESULT) SetDecayHFRatio(const FLOAT* Value) override;
    STDMETHODIMP_(HRESULT) SetReflections(const LONG* Value) override;
    STDMETHODIMP_(HRESULT) SetReflectionsDelay(const FLOAT* Value) override;
    STDMETHODIMP_(HRESULT) SetReverb(const LONG* Value) override;
    STDMETHODIMP_(HRESULT) SetReverbDelay(const FLOAT* Value) override;
    STDMETHODIMP_(HRESULT) SetEnvironment(const ULONG* Value) override;
    STDMETHODIMP_(HRESULT) SetEnvironmentSize(const FLOAT* Value) override;
    STDMETHODIMP_(HRESULT) SetEnvironmentDiffusion(const FLOAT* Value) override;
    STDMETHODIMP_(HRESULT) SetAirAbsorptionHF(const FLOAT* Value) override;
    STDMETHODIMP_(HRESULT) SetFlags(const ULONG* Value) override;
    STDMETHODIMP_(HRESULT) CommitDeferred() override;
    STDMETHODIMP_(HRESULT) Apply() override;

    ULONG Mode() const { return m_ulMode; }
    BOOL KeyShiftActive() const { return m_ulKeyShiftActive != 0; }
    BOOL ReverbActive() const { return m_ulReverbActive != 0; }
    ULONG ReverbLevel() const;
    LONG ShifterKey() const { return m_lShifterKey; }
    const FX_EAX2_LISTENER& Listener() const { return m_Listener; }
    CFxVoiceReverb* ReverbUnit() const { return m_pReverb; }

private:
    KIRQL Lock() {
        KIRQL irql;
        KeAcquireSpinLock(&m_Guard, &irql);
        return irql;
    }
    VOID Unlock(KIRQL Irql) { KeReleaseSpinLock(&m_Guard, Irql); }
    VOID Free();
    // Under the guard.
    VOID SetUnit(const FX_ENVIRONMENT* Record, ULONG Gain);
    VOID SetShifterKey(LONG Key);
    // A listener field stored; in mode 0 handed to the room as well.
    template <typename T>
    HRESULT SetField(T FX_EAX2_LISTENER::*Field, const T* Value, VOID (CFxEaxListener::*Setter)(T));
    VOID ProcessBlock(BOOL Float, ULONG Mix);
    template <typename T>
    VOID ProcessInterleaved(T* Buffer, ULONG Frames, ULONG Mix);

    CFxEngine* m_pEngine;
    KSPIN_LOCK m_Guard;
    ULONG m_ulRoomEnable;
    ULONG m_ulEchoEnable;
    ULONG m_ulMagicVoiceEnable;
    ULONG m_ulLocalEnable;
    ULONG m_ulEchoPreset;
    ULONG m_ulKeyPreset;
    LONG m_lLocalLevel;
    ULONG m_ulLocalGain;
    ULONG m_ulMode;
    ULONG m_ulKeyShiftActive;
    ULONG m_ulReverbActive;
    FX_EAX2_LISTENER m_Listener;
    ULONG m_ulRecordState;
    LONG m_lShifterKey;
    CFxPitchShifter* m_pShifter;
    CFxVoiceReverb* m_pReverb;
    ULONG m_ulPosition;
    // Input left/right, output left/right: floats for ProcessFloat, 16-bit
    // samples for the other two.
    FLOAT* m_pFloat;
    SHORT* m_pShort;
};
