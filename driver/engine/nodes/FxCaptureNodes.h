// The capture-side effect parameter nodes. The echo-cancellation node
// (property 100) holds the echo canceller's settings and the canceller itself
// and follows the record-source control; it engages on a microphone input.
#pragma once

#include "AecEngine.h"
#include "FxNodeBase.h"

#define FX_PROPERTY_ECHO_CANCEL 100

// Property 100's value and the "AEC" setting: ten 32-bit fields.
typedef struct _FX_AEC_SETTINGS {
    ULONG Bypass;
    ULONG KeepStereo;
    ULONG Enable;
    FLOAT Reserved;          // 0..50, only range-checked
    FLOAT DelayAllowanceMs;  // 0..50
    FLOAT TailMs;            // above 0, at most 256
    FLOAT LagAllowanceMs;    // 0..100
    FLOAT WindowMs;          // above 0, at most 256
    ULONG Options;
    ULONG ReferenceDelayMs;  // at most 50, handed over with every block
} FX_AEC_SETTINGS, *PFX_AEC_SETTINGS;
static_assert(sizeof(FX_AEC_SETTINGS) == 40, "the echo-cancellation block is 40 bytes");

// The strict creator: a node whose canceller cannot be set up is destroyed
// and its status returned; an allocation failure is STATUS_NOT_SUPPORTED.
// SampleRate is not used: the canceller works at 48000 Hz.
NTSTATUS CreateFxAecNode(IFxParamNode** Out, PMINIPORTEXT Extension, PDEVICE_OBJECT DeviceObject, ULONG SampleRate);

// SET, Process and the record-source notification meet under one spin lock,
// so a SET never reconfigures the canceller while a capture block is in it.
class CFxAecNode : public CFxNodeBase {
public:
    explicit CFxAecNode(PDEVICE_OBJECT DeviceObject);
    ~CFxAecNode() override;
    NTSTATUS Init();
    STDMETHODIMP_(NTSTATUS) SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;
    STDMETHODIMP_(NTSTATUS) NotifyNodeValue(const ULONG* Left, const ULONG* Right, ULONG Index) override;
    STDMETHODIMP_(NTSTATUS) GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;
    STDMETHODIMP_(NTSTATUS) ProcessCapture(PVOID Buffer, ULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) Reset() override;

    BOOLEAN Engaged() const { return m_bEngaged; }
    CAecEngine* Canceller() const { return m_pAec; }
    static BOOLEAN SettingsValid(const FX_AEC_SETTINGS& Settings);

private:
    // Called with the lock held.
    VOID Engage(ULONG BlockHint);

    KSPIN_LOCK m_Lock;
    FX_AEC_SETTINGS m_Settings;
    FX_AEC_SETTINGS m_Applied;
    ULONG m_ulRate;
    CAecEngine* m_pAec;
    BOOLEAN m_bEngaged;
    BOOLEAN m_bBypass;
    BOOLEAN m_bKeepStereo;
    ULONG m_ulRecordSource;
};
