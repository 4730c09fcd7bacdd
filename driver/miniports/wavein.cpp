// CWaveInMiniport: creation, the object shared by the pair's two filters, and
// what the driver asks of the pair (IMiniportExt).
#include "waveinprivate.h"

#include "devicecontext.h"
#include "nodehelpers.h"
#include "regaccess.h"

// ---------------------------------------------------------------- creation

NTSTATUS CreateWaveInMiniport(PUNKNOWN* Unknown, PDEVICE_OBJECT DeviceObject) {
    PAGED_CODE();
    auto miniport = new (NonPagedPool, WAVEIN_TAG) CWaveInMiniport(NULL, DeviceObject);
    if (miniport == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Unknown = miniport->GetNonDelegatingUnknown();
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- object

CWaveInMiniport::CWaveInMiniport(PUNKNOWN OuterUnknown, PDEVICE_OBJECT DeviceObject)
    : CMiniportPair(WSTR("wi_wave"), WSTR("wi_topology")), CUnknown(OuterUnknown), m_pDeviceObject(DeviceObject) {
    PAGED_CODE();
    m_ulOsLevel = GetOsVersionLevel();
    m_Gain[0] = 1.0f;
    m_Gain[1] = 1.0f;
    InitializeLxSharedState(&m_Shared, DeviceObject, 0x3333, 3333);
    InitializeEndpointNaming(&m_Naming, &g_WaveInEndpointNaming, m_ulOsLevel);
    m_bExitRegistered = NT_SUCCESS(RegisterProcessExitCallback(&m_ProcessExit, OnProcessExit, this));
}

CWaveInMiniport::~CWaveInMiniport() {
    PAGED_CODE();
    if (m_bExitRegistered) {
        UnregisterProcessExitCallback(&m_ProcessExit);
    }
    CleanupEndpointNaming(&m_Naming);
    FreeWave();
    FreeTopology();
    PUNKNOWN* held[] = {reinterpret_cast<PUNKNOWN*>(&m_pWavePort),     reinterpret_cast<PUNKNOWN*>(&m_pRenderGroup),
                        reinterpret_cast<PUNKNOWN*>(&m_pCaptureGroup), reinterpret_cast<PUNKNOWN*>(&m_pSource),
                        reinterpret_cast<PUNKNOWN*>(&m_pAnalog),       reinterpret_cast<PUNKNOWN*>(&m_pAdapterCommon)};
    for (CWaveInNodeParam*& param : m_NodeParams) {
        if (param != NULL) {
            param->Release();
            param = NULL;
        }
    }
    for (PUNKNOWN* slot : held) {
        if (*slot != NULL) {
            (*slot)->Release();
            *slot = NULL;
        }
    }
    FreeLxSharedState(&m_Shared);
}

VOID CWaveInMiniport::OnProcessExit(PVOID Context, HANDLE ProcessId) {
    ForgetLxClient(&static_cast<CWaveInMiniport*>(Context)->m_Shared, ProcessId);
}

CWaveInMiniport* CWaveInMiniport::FromTarget(PUNKNOWN MajorTarget) {
    return MajorTarget != NULL ? static_cast<CWaveInMiniport*>(reinterpret_cast<PMINIPORTTOPOLOGY>(MajorTarget)) : NULL;
}

STDMETHODIMP_(NTSTATUS) CWaveInMiniport::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IMiniport) ||
        IsEqualGUIDAligned(Iid, IID_IMiniportWaveCyclic)) {
        *Object = PVOID(static_cast<PMINIPORTWAVECYCLIC>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IMiniportTopology)) {
        *Object = PVOID(static_cast<PMINIPORTTOPOLOGY>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IMiniportExt)) {
        *Object = PVOID(static_cast<PMINIPORTEXT>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IPowerNotify)) {
        *Object = PVOID(static_cast<PPOWERNOTIFY>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IEndpointNaming)) {
        *Object = PVOID(static_cast<PENDPOINTNAMING>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_ICaptureFeed) || IsEqualGUIDAligned(Iid, IID_ICaptureRouter)) {
        if (m_pSource == NULL) {
            *Object = NULL;
            return STATUS_INVALID_PARAMETER;
        }
        return m_pSource->QueryInterface(Iid, Object);
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*Object)->AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- IMiniportExt

STDMETHODIMP_(NTSTATUS) CWaveInMiniport::AttachNodeObject(ULONG Id, PUNKNOWN Object, ULONG Register) {
    PAGED_CODE();
    if (Object == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    auto node = reinterpret_cast<IFxParamNode*>(Object);
    if (Register) {
        auto entry =
            static_cast<PPARAM_LIST_ENTRY>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PARAM_LIST_ENTRY), WAVEIN_TAG));
        if (entry == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        node->AddRef();
        entry->Id = Id;
        entry->Object = node;
        entry->Next = m_Shared.Params;
        m_Shared.Params = entry;
        return STATUS_SUCCESS;
    }
    // Listener of the record of node logical id Id.
    const ULONG kNode = Id == NODE_VOLUME ? 0 : Id == NODE_MUTE ? 1 : MAXULONG;
    NodeValueRecord* record = kNode != MAXULONG ? RecordOfNode(m_pNodeStore, kNode) : NULL;
    if (record == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    record->AttachListener(node);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CWaveInMiniport::GetEffectEngine(PVOID* Engine) {
    UNREFERENCED_PARAMETER(Engine);
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CWaveInMiniport::OnStartComplete() {
    PAGED_CODE();
    ConnectAnalog();
    if (EndpointNamesPending(&m_Naming)) {
        ScheduleEndpointNaming(&m_Naming);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CWaveInMiniport::NewInternalStream(PUNKNOWN* Stream, PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup,
                                   PWAVEFORMATEX Format, BOOLEAN Capture, ULONG StreamKind, ULONG_PTR Extra) {
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS)
CWaveInMiniport::GetStreamState(PULONG RenderStreams, PULONG CaptureOpen, PULONG InternalStreams) {
    if (RenderStreams == NULL || CaptureOpen == NULL || InternalStreams == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *RenderStreams = 0;
    *CaptureOpen = m_bCaptureOpen ? 1 : 0;
    *InternalStreams = 0;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CWaveInMiniport::ApplyEndpointNames() {
    PAGED_CODE();
    if (EndpointNamesPending(&m_Naming)) {
        WriteEndpointProperties(&m_Naming);
    }
    return STATUS_SUCCESS;
}
