// The capture-side nodes of the voice effects: the vocal-effect node
// (property 112, "VocalFXParam") and the microphone-effect node (property
// 24, the "Mic..." and "...MagicVoice" settings). Each drives the effect
// object the engine makes for it and passes captured audio through it.
#pragma once

#include "FxNodeBase.h"
#include "FxVoiceEffects.h"

#define FX_PROPERTY_MIC_EFFECT 24
#define FX_PROPERTY_VOCAL_FX   112

// Property 112's request: a selector and three values.
typedef struct _FX_VOCAL_REQUEST {
    ULONG Selector;
    ULONG Value1;
    ULONG Value2;
    ULONG Value3;
} FX_VOCAL_REQUEST;
static_assert(sizeof(FX_VOCAL_REQUEST) == 16, "the vocal-effect request is 16 bytes");

// "VocalFXParam": the vocal-effect settings.
typedef struct _FX_VOCAL_PARAMS {
    ULONG VoiceExEnable;
    ULONG LocalVoiceExEnable;
    ULONG ChatExEnable;
    ULONG ChatExMode;
    ULONG MagicVoiceEnable;
    ULONG MagicVoiceMode;
    ULONG MicEchoEnable;
    ULONG MicEchoGain;
} FX_VOCAL_PARAMS;
static_assert(sizeof(FX_VOCAL_PARAMS) == 32, "VocalFXParam is 32 bytes");

// The vocal effect's clients (selector 6): voice and chat clients by a
// 64-bit id, ten of each.
#define FX_VOCAL_CLIENTS 10

typedef struct _FX_VOCAL_CLIENT {
    ULONGLONG Id;
    ULONG InUse;
} FX_VOCAL_CLIENT;

// Property 24's request: a selector, a value (a byte for the flags) and a
// reverb record.
#define FX_MIC_REQUEST_BYTES 56

// A capture tap through which a node lets the user hear the recording's
// effect copy: the owner makes it, the node opens and closes it and frees
// it when the node goes.
struct IFxCaptureTap {
    virtual NTSTATUS Open(const WAVEFORMATEX* Format) = 0;
    virtual NTSTATUS Close() = 0;
    virtual VOID Free() = 0;

protected:
    ~IFxCaptureTap() = default;
};

// The strict creators: a node whose effect object cannot be made is
// destroyed and the failure returned; an allocation failure is
// STATUS_NOT_SUPPORTED. The microphone-effect node is not made (and
// STATUS_NOT_SUPPORTED returned) while "MagicVoiceSupport" is 0. It takes
// the tap (or NULL) whether it is made or not.
NTSTATUS CreateFxVocalFxNode(IFxParamNode** Out, PMINIPORTEXT Extension, PDEVICE_OBJECT DeviceObject);
NTSTATUS CreateFxMicEffectNode(IFxParamNode** Out, PMINIPORTEXT Extension, PDEVICE_OBJECT DeviceObject,
                               IFxCaptureTap* Tap);

class CFxVocalFxNode : public CFxNodeBase {
public:
    explicit CFxVocalFxNode(PDEVICE_OBJECT DeviceObject);
    ~CFxVocalFxNode() override;
    NTSTATUS Init(PMINIPORTEXT Extension);
    STDMETHODIMP_(NTSTATUS) SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;
    STDMETHODIMP_(NTSTATUS) NotifyNodeValue(const ULONG* Left, const ULONG* Right, ULONG Index) override;
    STDMETHODIMP_(NTSTATUS) GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;
    STDMETHODIMP_(NTSTATUS) ProcessCapture(PVOID Buffer, ULONG Frames) override;

    IFxVocalEffect* Effect() const { return m_pEffect; }
    const FX_VOCAL_PARAMS& Params() const { return m_Params; }

private:
    // Selector 6: a client comes (action 0 voice, 1 chat) or goes (3).
    VOID ChangeClients(PANALOGNODECONTROL Control, ULONG Action, ULONGLONG Id);
    // The effect works for a voice client, a chat client or nobody.
    VOID SelectSource(ULONG Kind, ULONGLONG Id);
    // The capture tap's mode while a voice client is served.
    ULONG VoiceTapMode() const;

    PMINIPORTEXT m_pExtension;  // the owner, which outlives the node
    IFxVocalEffect* m_pEffect;
    FX_VOCAL_PARAMS m_Params;
    FX_VOCAL_CLIENT m_Voice[FX_VOCAL_CLIENTS];
    FX_VOCAL_CLIENT m_Chat[FX_VOCAL_CLIENTS];
    FX_VOCAL_REQUEST m_Pending;
    ULONG m_LastValues[3];  // nodes 9, 12, 23
};

class CFxMicEffectNode : public CFxNodeBase {
public:
    explicit CFxMicEffectNode(PDEVICE_OBJECT DeviceObject);
    ~CFxMicEffectNode() override;
    NTSTATUS Init(PMINIPORTEXT Extension);
    STDMETHODIMP_(NTSTATUS) SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;
    STDMETHODIMP_(NTSTATUS) NotifyNodeValue(const ULONG* Left, const ULONG* Right, ULONG Index) override;
    STDMETHODIMP_(NTSTATUS) GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;
    STDMETHODIMP_(NTSTATUS) ProcessCapture(PVOID Buffer, ULONG Frames) override;
    // The capture stopped: the effect starts the next recording afresh.
    STDMETHODIMP_(NTSTATUS) Reset() override;

    IFxMicEffect* Effect() const { return m_pEffect; }
    BOOLEAN Active() const { return m_bActive; }
    BOOLEAN TapOpen() const { return m_bTapOpen; }
    // Taken after the node's subscriptions: the first values open nothing.
    VOID TakeCaptureTap(IFxCaptureTap* Tap) { m_pTap = Tap; }

private:
    // The selected effect (echo or magic voice) is on and effects are on.
    HRESULT ApplyActive();
    // The tap plays the effect while it is active on a microphone.
    BOOLEAN TapWanted() const;
    VOID OpenTap();
    VOID CloseTap();
    // Closes and opens the tap again, or closes it when it is not wanted.
    VOID StepTap();

    IFxMicEffect* m_pEffect;
    ULONG m_ulEchoGain;
    ULONG m_ulMode;
    ULONG m_ulMagicVoiceMode;
    FX_ENVIRONMENT m_Reverb;
    BOOLEAN m_bEnableMicEffect;
    BOOLEAN m_bEnableMagicVoice;
    BOOLEAN m_bEnableMicEcho;
    BOOLEAN m_bActive;  // read by the capture path
    IFxCaptureTap* m_pTap;
    BOOLEAN m_bTapOpen;
    BOOLEAN m_bSuspended;  // the tap was closed by a suspend
    UCHAR m_Pending[FX_MIC_REQUEST_BYTES];
    ULONG m_LastValues[3];  // nodes 9, 12, 23
};
