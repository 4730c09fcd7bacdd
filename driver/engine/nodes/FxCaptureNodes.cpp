// The echo-cancellation parameter node.
#include "FxCaptureNodes.h"

#include <new>

#include "pooltag.h"

namespace {

// Keeps the echo-cancellation settings and runs captured 16-bit stereo blocks through the
// canceller in place. Creation reads the stored settings and allocates the canceller, which is
// configured only once a SET enables it or the record source is a microphone while it is enabled.
// Both paths meet in Engage, which copies the accepted settings into the applied ones that
// ProcessCapture works from. One spin lock guards settings, flags and canceller, while registry
// access stays outside it.
constexpr ULONG kAecNodeTag = PoolTag("WAEC");

BOOLEAN IsMicrophone(ULONG Source) {
    return Source == FX_RECORD_SOURCE_MIC || Source == FX_RECORD_SOURCE_FRONT_MIC;
}

}  // namespace

NTSTATUS CreateFxAecNode(IFxParamNode** Out, PMINIPORTEXT Extension, PDEVICE_OBJECT DeviceObject, ULONG SampleRate) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(SampleRate);
    auto* node = new (NonPagedPool, kAecNodeTag) CFxAecNode(DeviceObject);
    if (node == NULL) {
        return STATUS_NOT_SUPPORTED;
    }
    const NTSTATUS status = node->Init();
    if (!NT_SUCCESS(status)) {
        // No reference has been handed out yet, so the node is deleted directly; its destructor
        // frees whatever Init had already allocated.
        delete node;
        return status;
    }
    // CUnknown starts at zero references, so this query takes the first one, which belongs to the
    // caller.
    node->NonDelegatingQueryInterface(IID_IFxParamNode, reinterpret_cast<PVOID*>(Out));
    if (Extension != NULL) {
        Extension->AttachNodeObject(FX_PROPERTY_ECHO_CANCEL, node->AsUnknown(), FX_ATTACH_PROPERTY);
        Extension->AttachNodeObject(FX_NODE_RECORD_SEL, node->AsUnknown(), FX_ATTACH_LISTEN);
    }
    return STATUS_SUCCESS;
}

CFxAecNode::CFxAecNode(PDEVICE_OBJECT DeviceObject) : CFxNodeBase(DeviceObject) {
    KeInitializeSpinLock(&m_Lock);
    RtlZeroMemory(&m_Settings, sizeof(m_Settings));
    RtlZeroMemory(&m_Applied, sizeof(m_Applied));
    m_ulRate = 48000;
    m_pAec = NULL;
    m_bEngaged = m_bBypass = m_bKeepStereo = FALSE;
    m_ulRecordSource = 0;
}

CFxAecNode::~CFxAecNode() {
    if (m_pAec != NULL) {
        // The canceller's own Free runs while its block is still valid; only then does the block
        // go back to the pool, under the tag it was allocated with.
        CAecEngine::Free(m_pAec);
        ExFreePoolWithTag(m_pAec, kAecNodeTag);
        m_pAec = NULL;
    }
}

BOOLEAN CFxAecNode::SettingsValid(const FX_AEC_SETTINGS& Settings) {
    return Settings.ReferenceDelayMs <= AEC_MAX_DELAY_MS &&
           CAecEngine::ConfigurationValid(Settings.Reserved, Settings.DelayAllowanceMs, Settings.TailMs,
                                          Settings.LagAllowanceMs, Settings.WindowMs);
}

NTSTATUS CFxAecNode::Init() {
    PAGED_CODE();
    FX_AEC_SETTINGS defaults = {};
    defaults.DelayAllowanceMs = 5.0f;
    defaults.TailMs = 32.0f;
    defaults.LagAllowanceMs = 2.5f;
    defaults.WindowMs = 64.0f;
    defaults.Options = 0x0400000F;
    m_Settings = defaults;
    // The defaults must be in place first: a missing value leaves them and a short one overwrites
    // only the leading fields, so the result is checked as a whole afterwards.
    ReadSetting(WSTR("AEC"), &m_Settings, sizeof(m_Settings));
    if (!SettingsValid(m_Settings)) {
        // A stored block the canceller would refuse is not taken.
        DbgPrint("[CFxAecNode::Init] stored settings out of range, defaults kept\n");
        m_Settings = defaults;
    }
    m_Applied = m_Settings;
    // Only the low byte counts as the flag: a stored 1 sets the bypass, 0x100 does not.
    m_bBypass = UCHAR(m_Applied.Bypass) != 0;
    m_bKeepStereo = UCHAR(m_Applied.KeepStereo) != 0;

    m_pAec = static_cast<CAecEngine*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CAecEngine), kAecNodeTag));
    if (m_pAec == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pAec, sizeof(CAecEngine));
    for (ULONG i = 0; i < 4; ++i) {
        CAecEngine::ResetResampler(m_pAec->ResamplerState(i));
    }
    return CAecEngine::Init(m_pAec, m_ulRate) == AEC_OK ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

VOID CFxAecNode::Engage(ULONG BlockHint) {
    const FX_AEC_SETTINGS& s = m_Settings;
    if (CAecEngine::Configure(m_pAec, m_ulRate, s.Reserved, s.DelayAllowanceMs, s.TailMs, s.LagAllowanceMs, s.WindowMs,
                              s.Options, BlockHint) != AEC_OK) {
        // Only checked settings are stored; a refusal leaves it disengaged.
        return;
    }
    // Copied only after Configure has accepted the settings, so a refusal leaves the applied block
    // as it was.
    m_Applied = m_Settings;
    m_bEngaged = TRUE;
}

STDMETHODIMP_(NTSTATUS) CFxAecNode::SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Request);
    if (Value == NULL || ValueSize != sizeof(FX_AEC_SETTINGS)) {
        return STATUS_UNSUCCESSFUL;
    }
    FX_AEC_SETTINGS settings;
    RtlCopyMemory(&settings, Value, sizeof(settings));
    if (!SettingsValid(settings)) {
        return STATUS_INVALID_PARAMETER;
    }
    // WriteSetting is paged code, so it has to run before the spin lock raises the IRQL to
    // DISPATCH_LEVEL.
    WriteSetting(WSTR("AEC"), &settings, sizeof(settings));
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    m_Settings = settings;
    if (m_Settings.Enable == 0) {
        m_bEngaged = FALSE;
    } else if (!m_bEngaged) {
        // A SET engages whatever the record source.
        Engage(1024);
    }
    m_bBypass = UCHAR(m_Applied.Bypass) != 0;
    m_bKeepStereo = UCHAR(m_Applied.KeepStereo) != 0;
    KeReleaseSpinLock(&m_Lock, irql);
    return STATUS_SUCCESS;
}

// Answers with the last accepted block, whether or not the canceller is engaged.
STDMETHODIMP_(NTSTATUS) CFxAecNode::GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    UNREFERENCED_PARAMETER(Request);
    if (Value == NULL || ValueSize != sizeof(FX_AEC_SETTINGS)) {
        return STATUS_UNSUCCESSFUL;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    RtlCopyMemory(Value, &m_Settings, sizeof(m_Settings));
    KeReleaseSpinLock(&m_Lock, irql);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CFxAecNode::NotifyNodeValue(const ULONG* Left, const ULONG* Right, ULONG Index) {
    UNREFERENCED_PARAMETER(Right);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    if (Index == FX_NODE_RECORD_SEL && Left != NULL) {
        m_ulRecordSource = *Left;
        status = STATUS_SUCCESS;
    }
    // This check runs whatever Index was, against the last known source: with Enable set, source 4
    // or 11 engages the canceller and source 2 disengages it.
    if (!IsMicrophone(m_ulRecordSource) || m_Settings.Enable == 0) {
        m_bEngaged = FALSE;
    } else if (!m_bEngaged) {
        Engage(AEC_MAX_FRAMES);
    }
    KeReleaseSpinLock(&m_Lock, irql);
    return status;
}

// Samples are interleaved pairs, so Frames counts pairs. Without KeepStereo a frame (10, 20) comes
// out as (20, 20) while disengaged; while engaged, the canceller's left result is copied over the
// right. Bypass leaves the buffer untouched.
STDMETHODIMP_(NTSTATUS) CFxAecNode::ProcessCapture(PVOID Buffer, ULONG Frames) {
    auto* samples = static_cast<SHORT*>(Buffer);
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    if (m_pAec != NULL && !m_bBypass && samples != NULL) {
        if (m_bEngaged) {
            CAecEngine::Process(m_pAec, samples, samples, Frames, 4, m_Applied.ReferenceDelayMs, 0);
            if (!m_bKeepStereo) {
                for (ULONG i = 0; i < Frames; ++i) {
                    samples[2 * i + 1] = samples[2 * i];
                }
            }
        } else if (!m_bKeepStereo) {
            // Not engaged: both channels carry the microphone.
            for (ULONG i = 0; i < Frames; ++i) {
                samples[2 * i] = samples[2 * i + 1];
            }
        }
    }
    KeReleaseSpinLock(&m_Lock, irql);
    return STATUS_SUCCESS;
}

// Reports success without touching the canceller or the settings.
STDMETHODIMP_(NTSTATUS) CFxAecNode::Reset() {
    return STATUS_SUCCESS;
}
