// CWaveInMiniport: creation, the two filter descriptors, formats, the
// capture stream's creation, the volume and mute nodes kept live for the
// stream, the jack and the private set of "WI_Topology".
#include "wavein.h"

#include <ksmedia.h>

#include "analog.h"
#include "devicecontext.h"
#include "nodehelpers.h"
#include "pooltag.h"
#include "regaccess.h"
#include "wavestream.h"

#include <initializer_list>

#define WAVEIN_TAG    PoolTag("WiPo")
#define WAVE_TAG      PoolTag("WiWv")
#define TOPO_TAG      PoolTag("WiTo")
#define PARAM_TAG     PoolTag("WiWg")
#define STREAM_TAG    PoolTag("PcNw")
#define STORE_INDEX   3
#define NODE_VOLUME   24
#define NODE_MUTE     57
#define PROBE_MAGIC   0xABCDEF
#define FLAG_REGISTER 0x1
#define FLAG_LISTENER 0x2
#define VOLUME_MIN    (-2949120)  // -45 dB
#define VOLUME_STEP   0x18000     // 1.5 dB

// Logical ids.
#define LOGICAL_CAPTURE_PIN 0
#define LOGICAL_WAVE_BRIDGE 1
#define LOGICAL_TOPO_BRIDGE 14
#define LOGICAL_CONNECTOR   17

// Setting-name rows of the node-value records.
#define SETTING_LINE_IN_VOL 24

DEFINE_GUID(NAME_WAVEIN_CONNECTOR, 0x209A9FAC, 0x0A88, 0x4EC9, 0xAE, 0xF4, 0x84, 0xC0, 0x1B, 0xD5, 0x47, 0x7F);
DEFINE_GUID(NAME_WAVEIN_VOLUME, 0x185FEDF6, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
DEFINE_GUID(NAME_WAVEIN_CAPTURE, 0x185FEDFA, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
DEFINE_GUID(PINNAME_WAVEIN_CAPTURE, 0xFB6C4281, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);

namespace {

#define CAPTURE_RANGE(Specifier)                                                                                       \
    {                                                                                                                  \
        {sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, Specifier}, 2, 16, 24, \
            44100, 192000                                                                                              \
    }

const KSDATARANGE_AUDIO kCaptureRanges[2] = {CAPTURE_RANGE(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX),
                                             CAPTURE_RANGE(KSDATAFORMAT_SPECIFIER_DSOUND)};

const KSDATARANGE kAnalogRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE}};
const PKSDATARANGE kAnalogList[] = {const_cast<PKSDATARANGE>(&kAnalogRange)};

const ULONG kGetSet = PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET;
const PCPROPERTY_ITEM kFilterProperties[] = {
    {&KSPROPSETID_LxWaveIn, 1, PCPROPERTY_ITEM_FLAG_GET, CWaveInMiniport::PropertyPrivate},
    {&KSPROPSETID_LxWaveIn, 29, kGetSet, CWaveInMiniport::PropertyPrivate},
    {&KSPROPSETID_LxWaveIn, 30, kGetSet, CWaveInMiniport::PropertyPrivate},
    {&KSPROPSETID_LxWaveIn, 31, kGetSet, CWaveInMiniport::PropertyPrivate},
    {&KSPROPSETID_LxWaveIn, 64, kGetSet, CWaveInMiniport::PropertyPrivate},
    {&KSPROPSETID_LxWaveIn, 48, kGetSet, CWaveInMiniport::PropertyPrivate},
    {&KSPROPSETID_LxWaveIn, 37, kGetSet, CWaveInMiniport::PropertyPrivate},
    {&KSPROPSETID_LxWaveIn, 106, kGetSet, CWaveInMiniport::PropertyPrivate},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     CWaveInMiniport::PropertyJack},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     CWaveInMiniport::PropertyJack}};
DEFINE_PCAUTOMATION_TABLE_PROP(kFilterAutomation, kFilterProperties);

const PCPROPERTY_ITEM kVolumeProperties[] = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                              kGetSet | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
                                              CWaveInMiniport::PropertyVolume}};
DEFINE_PCAUTOMATION_TABLE_PROP(kVolumeAutomation, kVolumeProperties);
const PCPROPERTY_ITEM kMuteProperties[] = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
                                            kGetSet | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
                                            CWaveInMiniport::PropertyMute}};
DEFINE_PCAUTOMATION_TABLE_PROP(kMuteAutomation, kMuteProperties);

ULONG Smaller(ULONG A, ULONG B) {
    return A < B ? A : B;
}

}  // namespace

struct WaveInWaveDescriptor {
    PCFILTER_DESCRIPTOR Filter;
    PCPIN_DESCRIPTOR Pins[2];
    PCNODE_DESCRIPTOR Nodes[1];
    PCCONNECTION_DESCRIPTOR Connections[2];
    KSDATARANGE_AUDIO Ranges[2];
    PKSDATARANGE RangeList[2];
};

struct WaveInTopologyDescriptor {
    PCFILTER_DESCRIPTOR Filter;
    PCPIN_DESCRIPTOR Pins[2];
    PCNODE_DESCRIPTOR Nodes[2];
    PCCONNECTION_DESCRIPTOR Connections[3];
};

// ---------------------------------------------------------------- node parameters

CWaveInNodeParam::CWaveInNodeParam(PUNKNOWN OuterUnknown, ULONG Node, PVOID Target)
    : CUnknown(OuterUnknown), m_ulNode(Node), m_ulFlags(FLAG_LISTENER), m_pTarget(Target) {}

STDMETHODIMP_(NTSTATUS) CWaveInNodeParam::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IFxParamNode)) {
        *Object = PVOID(static_cast<IFxParamNode*>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CWaveInNodeParam::GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    UNREFERENCED_PARAMETER(Request);
    auto words = static_cast<PULONG>(Value);
    if (ValueSize == 12 && words[0] == PROBE_MAGIC) {
        words[1] = m_ulNode;
        words[2] = m_ulFlags;
        return STATUS_SUCCESS;
    }
    if (!(m_ulFlags & FLAG_LISTENER) || ValueSize < 32) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(words, 32);
    if (m_ulNode == NODE_VOLUME) {
        const ULONG answer[8] = {NODE_VOLUME, 2, 1, 0, ULONG(VOLUME_MIN), 0x30000, 0, 0};
        RtlCopyMemory(words, answer, sizeof(answer));
        return STATUS_SUCCESS;
    }
    if (m_ulNode == NODE_MUTE) {
        words[2] = 1;
    }
    return STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CWaveInNodeParam::SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    UNREFERENCED_PARAMETER(Value);
    UNREFERENCED_PARAMETER(Request);
    return m_ulNode == NODE_VOLUME && (m_ulFlags & FLAG_LISTENER) && ValueSize >= 32 ? STATUS_SUCCESS
                                                                                     : STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CWaveInNodeParam::NotifyNodeValue(const ULONG* Left, const ULONG* Right, ULONG Index) {
    UNREFERENCED_PARAMETER(Index);
    if (!(m_ulFlags & FLAG_LISTENER)) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG* values[2] = {Left, Right};
    for (ULONG c = 0; c < 2; ++c) {
        if (values[c] == NULL) {
            continue;
        }
        if (m_ulNode == NODE_VOLUME) {
            static_cast<volatile FLOAT*>(m_pTarget)[c] = DbToLinearFloat(static_cast<LONG>(*values[c]));
        } else if (m_ulNode == NODE_MUTE) {
            static_cast<volatile ULONG*>(m_pTarget)[c] = *values[c];
        } else {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CWaveInNodeParam::ProcessCapture(PVOID Buffer, ULONG Frames) {
    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(Frames);
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CWaveInNodeParam::Reset() {
    return STATUS_NOT_IMPLEMENTED;
}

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

// ---------------------------------------------------------------- topology

STDMETHODIMP_(NTSTATUS) CWaveInMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(UnknownAdapter);
    UNREFERENCED_PARAMETER(ResourceList);
    if (m_bTopoReady || Port == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    m_pTopologyPort = Port;
    m_pTopologyPort->AddRef();
    m_Shared.SelectionReady = TRUE;
    NTSTATUS status = BuildTopologyDescriptor();
    if (!NT_SUCCESS(status)) {
        m_Shared.SelectionReady = FALSE;
        FreeTopology();
        return status;
    }
    m_pTopoDescriptor = &m_pTopology->Filter;
    m_bTopoReady = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS CWaveInMiniport::BuildTopologyDescriptor() {
    m_pTopology = static_cast<WaveInTopologyDescriptor*>(
        ExAllocatePoolWithTag(PagedPool, sizeof(WaveInTopologyDescriptor), TOPO_TAG));
    m_pNodeStore = CNodeValueStore::Create(m_pDeviceObject, STORE_INDEX);
    if (m_pTopology == NULL || m_pNodeStore == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pTopology, sizeof(*m_pTopology));
    PCFILTER_DESCRIPTOR& filter = m_pTopology->Filter;
    filter.AutomationTable = &kFilterAutomation;
    filter.PinSize = sizeof(PCPIN_DESCRIPTOR);
    filter.Pins = m_pTopology->Pins;
    filter.NodeSize = sizeof(PCNODE_DESCRIPTOR);
    filter.Nodes = m_pTopology->Nodes;
    filter.Connections = m_pTopology->Connections;
    struct {
        ULONG Logical;
        KSPIN_DATAFLOW Flow;
        const GUID* Category;
        const GUID* Name;
    } const pins[] = {{LOGICAL_TOPO_BRIDGE, KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO, NULL},
                      {LOGICAL_CONNECTOR, KSPIN_DATAFLOW_IN, &KSNODETYPE_ANALOG_CONNECTOR, &NAME_WAVEIN_CONNECTOR}};
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < 2 && NT_SUCCESS(status); ++i) {
        PCPIN_DESCRIPTOR& pin = m_pTopology->Pins[i];
        pin.KsPinDescriptor.DataRangesCount = 1;
        pin.KsPinDescriptor.DataRanges = kAnalogList;
        pin.KsPinDescriptor.DataFlow = pins[i].Flow;
        pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
        pin.KsPinDescriptor.Category = pins[i].Category;
        pin.KsPinDescriptor.Name = pins[i].Name;
        status = AppendIdPair(&m_pTopoPinMap, pins[i].Logical, i);
    }
    filter.PinCount = 2;
    m_pTopology->Nodes[0] = {0, &kVolumeAutomation, &KSNODETYPE_VOLUME, &NAME_WAVEIN_VOLUME};
    m_pTopology->Nodes[1] = {0, &kMuteAutomation, &KSNODETYPE_MUTE, NULL};
    filter.NodeCount = 2;
    if (NT_SUCCESS(status)) {
        status = m_pNodeStore->AddRecord(0, SETTING_LINE_IN_VOL, NULL, 0);
    }
    if (NT_SUCCESS(status)) {
        // The mute has no setting row: it starts unmuted in every start.
        status = m_pNodeStore->AddRecord(1, MAXULONG, NULL, 0);
    }
    m_pTopology->Connections[0] = {PCFILTER_NODE, 1, 0, 1};
    m_pTopology->Connections[1] = {0, 0, 1, 1};
    m_pTopology->Connections[2] = {1, 0, PCFILTER_NODE, 0};
    filter.ConnectionCount = 3;
    return status;
}

VOID CWaveInMiniport::FreeTopology() {
    FreeIdPairs(&m_pTopoPinMap);
    if (m_pNodeStore != NULL) {
        CNodeValueStore::Destroy(m_pNodeStore);
        m_pNodeStore = NULL;
    }
    if (m_pTopologyPort != NULL) {
        m_pTopologyPort->Release();
        m_pTopologyPort = NULL;
    }
    if (m_pTopology != NULL) {
        ExFreePoolWithTag(m_pTopology, TOPO_TAG);
        m_pTopology = NULL;
        m_pTopoDescriptor = NULL;
    }
}

// ---------------------------------------------------------------- wave

STDMETHODIMP_(NTSTATUS)
CWaveInMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ResourceList);
    m_ulPowerState = PowerDeviceD0;
    if (m_bWaveReady || Port == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    m_pWavePort = Port;
    m_pWavePort->AddRef();
    NTSTATUS status = PcNewServiceGroup(&m_pRenderGroup, NULL);
    if (NT_SUCCESS(status)) {
        status = PcNewServiceGroup(&m_pCaptureGroup, NULL);
    }
    if (NT_SUCCESS(status)) {
        status = UnknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&m_pAdapterCommon));
    }
    if (NT_SUCCESS(status)) {
        // The rate mask comes from the adapter's capability block, as on
        // the digital pair; the feature byte stays 0 (this pair has no engine).
        PHALCONTROL hal = NULL;
        ULONG block[13] = {};
        if (NT_SUCCESS(UnknownAdapter->QueryInterface(IID_IHalControl, reinterpret_cast<PVOID*>(&hal)))) {
            hal->DisableRecording(0, block);
            hal->Release();
        }
        m_ulRateMask = block[4];
        status = BuildWaveDescriptor();
    }
    if (!NT_SUCCESS(status)) {
        FreeWave();
        PUNKNOWN* held[] = {reinterpret_cast<PUNKNOWN*>(&m_pRenderGroup), reinterpret_cast<PUNKNOWN*>(&m_pCaptureGroup),
                            reinterpret_cast<PUNKNOWN*>(&m_pWavePort), reinterpret_cast<PUNKNOWN*>(&m_pAdapterCommon)};
        for (PUNKNOWN* slot : held) {
            if (*slot != NULL) {
                (*slot)->Release();
                *slot = NULL;
            }
        }
        return status;
    }
    ReadEndpointNameSettings(&m_Naming, m_pDeviceObject);
    ConnectAnalog();
    AttachNodeParams();
    m_pWaveDescriptor = &m_pWave->Filter;
    m_bWaveReady = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS CWaveInMiniport::BuildWaveDescriptor() {
    m_pWave =
        static_cast<WaveInWaveDescriptor*>(ExAllocatePoolWithTag(PagedPool, sizeof(WaveInWaveDescriptor), WAVE_TAG));
    if (m_pWave == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pWave, sizeof(*m_pWave));
    PCFILTER_DESCRIPTOR& filter = m_pWave->Filter;
    filter.PinSize = sizeof(PCPIN_DESCRIPTOR);
    filter.Pins = m_pWave->Pins;
    filter.NodeSize = sizeof(PCNODE_DESCRIPTOR);
    filter.Nodes = m_pWave->Nodes;
    filter.Connections = m_pWave->Connections;
    for (ULONG i = 0; i < 2; ++i) {
        KSDATARANGE_AUDIO& range = m_pWave->Ranges[i];
        range = kCaptureRanges[i];
        for (PULONG bound : {&range.MinimumSampleFrequency, &range.MaximumSampleFrequency}) {
            if (!(m_ulRateMask & 0x80) && *bound == 192000) {
                *bound = 96000;
            }
            if (!(m_ulRateMask & 0x40) && *bound == 96000) {
                *bound = 48000;
            }
            if (!(m_ulRateMask & 0x20) && *bound == 48000) {
                *bound = 44100;
            }
        }
        m_pWave->RangeList[i] = reinterpret_cast<PKSDATARANGE>(&range);
    }
    PCPIN_DESCRIPTOR& capture = m_pWave->Pins[0];
    capture.MaxGlobalInstanceCount = capture.MaxFilterInstanceCount = 1;
    capture.KsPinDescriptor.DataRangesCount = 2;
    capture.KsPinDescriptor.DataRanges = m_pWave->RangeList;
    capture.KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_OUT;
    capture.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
    capture.KsPinDescriptor.Category = &PINNAME_WAVEIN_CAPTURE;
    capture.KsPinDescriptor.Name = &NAME_WAVEIN_CAPTURE;
    PCPIN_DESCRIPTOR& bridge = m_pWave->Pins[1];
    bridge.KsPinDescriptor.DataRangesCount = 1;
    bridge.KsPinDescriptor.DataRanges = kAnalogList;
    bridge.KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_IN;
    bridge.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
    bridge.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    filter.PinCount = 2;
    m_pWave->Nodes[0].Type = &KSNODETYPE_ADC;
    filter.NodeCount = 1;
    m_pWave->Connections[0] = {PCFILTER_NODE, 1, 0, 1};
    m_pWave->Connections[1] = {0, 0, PCFILTER_NODE, 0};
    filter.ConnectionCount = 2;
    NTSTATUS status = AppendIdPair(&m_pWavePinMap, LOGICAL_CAPTURE_PIN, 0);
    if (NT_SUCCESS(status)) {
        status = AppendIdPair(&m_pWavePinMap, LOGICAL_WAVE_BRIDGE, 1);
    }
    if (NT_SUCCESS(status)) {
        status = AppendIdPair(&m_pWaveNodeMap, 0, 0);
    }
    return status;
}

VOID CWaveInMiniport::FreeWave() {
    FreeIdPairs(&m_pWavePinMap);
    FreeIdPairs(&m_pWaveNodeMap);
    if (m_pWave != NULL) {
        ExFreePoolWithTag(m_pWave, WAVE_TAG);
        m_pWave = NULL;
        m_pWaveDescriptor = NULL;
    }
}

VOID CWaveInMiniport::ConnectAnalog() {
    PAGED_CODE();
    PDeviceContext context = GetDeviceContext(m_pDeviceObject);
    if (m_pAnalog == NULL && context != NULL && context->MiniportExts[PAIR_SLOT_ANALOG] != NULL) {
        m_pAnalog = context->MiniportExts[PAIR_SLOT_ANALOG];
        m_pAnalog->AddRef();
    }
    if (m_pAnalog != NULL && m_pAnalogMutex == NULL) {
        // The analog miniport's mutex, which its periodic paths share.
        m_pAnalogMutex = static_cast<CAnalogMiniport*>(m_pAnalog)->Mutex();
    }
    if (m_pSource == NULL && m_pAnalogMutex != NULL) {
        CWaveInCaptureSource::Create(&m_pSource, m_pDeviceObject, m_pAnalogMutex);
    }
}

VOID CWaveInMiniport::AttachNodeParams() {
    PAGED_CODE();
    if (m_NodeParams[0] == NULL) {
        m_NodeParams[0] = new (NonPagedPool, PARAM_TAG) CWaveInNodeParam(NULL, NODE_VOLUME, const_cast<FLOAT*>(m_Gain));
        if (m_NodeParams[0] != NULL) {
            m_NodeParams[0]->NonDelegatingAddRef();
        }
    }
    if (m_NodeParams[1] == NULL) {
        m_NodeParams[1] = new (NonPagedPool, PARAM_TAG) CWaveInNodeParam(NULL, NODE_MUTE, const_cast<ULONG*>(m_Mute));
        if (m_NodeParams[1] != NULL) {
            m_NodeParams[1]->NonDelegatingAddRef();
        }
    }
    for (CWaveInNodeParam* param : m_NodeParams) {
        if (param == NULL) {
            continue;
        }
        ULONG probe[3] = {PROBE_MAGIC, 0, 0};
        if (!NT_SUCCESS(param->GetProperty(probe, sizeof(probe), NULL))) {
            continue;
        }
        if (probe[2] & FLAG_REGISTER) {
            AttachNodeObject(probe[1], static_cast<IFxParamNode*>(param), TRUE);
        } else if (probe[2] & FLAG_LISTENER) {
            AttachNodeObject(probe[1], static_cast<IFxParamNode*>(param), FALSE);
        }
    }
}

STDMETHODIMP_(NTSTATUS)
CWaveInMiniport::DataRangeIntersection(ULONG PinId, PKSDATARANGE ClientDataRange, PKSDATARANGE MyDataRange,
                                       ULONG OutputBufferLength, PVOID ResultantFormat, PULONG ResultantFormatLength) {
    PAGED_CODE();
    if (EndpointNamesPending(&m_Naming)) {
        WriteEndpointProperties(&m_Naming);
    }
    if (ClientDataRange == NULL || MyDataRange == NULL || ResultantFormatLength == NULL ||
        ClientDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
        MyDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
        return STATUS_NO_MATCH;
    }
    if (!IsEqualGUIDAligned(ClientDataRange->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !IsEqualGUIDAligned(ClientDataRange->SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
        return STATUS_INVALID_PARAMETER;
    }
    const BOOLEAN dsound = IsEqualGUIDAligned(ClientDataRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
    const ULONG size = dsound ? sizeof(KSDATAFORMAT) + 8 + sizeof(WAVEFORMATEXTENSIBLE)
                              : sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
    if (OutputBufferLength == 0) {
        *ResultantFormatLength = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (OutputBufferLength < size || ResultantFormat == NULL) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto client = reinterpret_cast<PKSDATARANGE_AUDIO>(ClientDataRange);
    auto mine = reinterpret_cast<PKSDATARANGE_AUDIO>(MyDataRange);
    const ULONG channels = Smaller(client->MaximumChannels, mine->MaximumChannels);
    const ULONG rate = Smaller(client->MaximumSampleFrequency, mine->MaximumSampleFrequency);
    const ULONG bits = Smaller(client->MaximumBitsPerSample, mine->MaximumBitsPerSample);
    if (PinId == LookupIdPair(m_pWavePinMap, LOGICAL_CAPTURE_PIN) && channels != 2) {
        return STATUS_NO_MATCH;
    }
    ULONG mask;
    switch (channels) {
    case 2:
        mask = 0x3;
        break;
    case 4:
        mask = 0x33;
        break;
    case 6:
        mask = m_ulOsLevel == 1 ? 0x60F : 0x3F;
        break;
    case 8:
        mask = 0x63F;
        break;
    default:
        return STATUS_NO_MATCH;
    }
    if (rate != 44100 && rate != 48000 && rate != 96000 && rate != 192000) {
        return STATUS_NO_MATCH;
    }
    auto header = static_cast<PKSDATAFORMAT>(ResultantFormat);
    RtlZeroMemory(header, size);
    RtlCopyMemory(header, ClientDataRange, sizeof(KSDATAFORMAT));
    header->FormatSize = size;
    PWAVEFORMATEXTENSIBLE wave;
    if (dsound) {
        header->Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
        wave = reinterpret_cast<PWAVEFORMATEXTENSIBLE>(reinterpret_cast<PUCHAR>(header + 1) + 8);
    } else {
        header->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        wave = reinterpret_cast<PWAVEFORMATEXTENSIBLE>(header + 1);
    }
    wave->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave->Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    wave->Format.nChannels = static_cast<USHORT>(channels);
    wave->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    wave->dwChannelMask = mask;
    wave->Format.nSamplesPerSec = rate;
    wave->Format.wBitsPerSample = static_cast<USHORT>(bits);
    wave->Samples.wValidBitsPerSample = static_cast<USHORT>(m_ulOsLevel == 1 ? bits : 16);
    wave->Format.nBlockAlign = static_cast<USHORT>(bits * channels / 8);
    wave->Format.nAvgBytesPerSec = wave->Format.nBlockAlign * rate;
    header->SampleSize = wave->Format.nBlockAlign;
    *ResultantFormatLength = size;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CWaveInMiniport::ValidateFormat(BOOLEAN Capture, PKSDATAFORMAT DataFormat, PWAVEFORMATEX* WaveFormat) {
    if (DataFormat == NULL || WaveFormat == NULL) {
        return STATUS_NO_MATCH;
    }
    PWAVEFORMATEX wave = FindWaveFormat(DataFormat, NULL);
    if (wave == NULL) {
        return STATUS_NO_MATCH;
    }
    if (!Capture || !IsEqualGUIDAligned(DataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !IsEqualGUIDAligned(DataFormat->SubFormat, KSDATAFORMAT_SUBTYPE_PCM) ||
        (wave->wFormatTag != WAVE_FORMAT_PCM && wave->wFormatTag != WAVE_FORMAT_EXTENSIBLE) ||
        !IsStereoCardFormat(wave)) {
        return STATUS_NO_MATCH;
    }
    *WaveFormat = wave;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CWaveInMiniport::NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
                           BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                           PSERVICEGROUP* ServiceGroup) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(OuterUnknown);
    UNREFERENCED_PARAMETER(Pin);
    *Stream = NULL;
    if (Capture && m_bCaptureOpen) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PWAVEFORMATEX wave = NULL;
    NTSTATUS status = ValidateFormat(Capture, DataFormat, &wave);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto stream = new (PoolType, STREAM_TAG) CWaveInStream(NULL);
    if (stream == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    stream->NonDelegatingAddRef();
    const WAVEIN_STREAM_OWNER owner = {static_cast<PMINIPORTEXT>(this),
                                       m_pWavePort,
                                       m_pCaptureGroup,
                                       m_pDeviceObject,
                                       m_pAnalogMutex,
                                       m_pSource,
                                       m_Gain,
                                       m_Mute,
                                       &m_bCaptureOpen};
    status = stream->Init(&owner, Capture, DataFormat);
    if (NT_SUCCESS(status)) {
        status = stream->NonDelegatingQueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(DmaChannel));
    }
    if (NT_SUCCESS(status)) {
        status = stream->NonDelegatingQueryInterface(IID_IMiniportWaveCyclicStream, reinterpret_cast<PVOID*>(Stream));
        if (!NT_SUCCESS(status)) {
            (*DmaChannel)->Release();
            *DmaChannel = NULL;
        }
    }
    stream->NonDelegatingRelease();
    if (NT_SUCCESS(status)) {
        m_pCaptureGroup->AddRef();
        *ServiceGroup = m_pCaptureGroup;
    }
    return status;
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

// ---------------------------------------------------------------- properties

NTSTATUS CWaveInMiniport::PropertyVolume(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    CWaveInMiniport* self = FromTarget(Request->MajorTarget);
    if (self == NULL || Request->Node == MAXULONG || Request->PropertyItem->Id != KSPROPERTY_AUDIO_VOLUMELEVEL) {
        return STATUS_INVALID_PARAMETER;
    }
    NodeValueRecord* record = RecordOfNode(self->m_pNodeStore, Request->Node);
    if (record == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG channels = record->IsStereo() ? 2 : 1;
    const ULONG full =
        sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + channels * sizeof(KSPROPERTY_STEPPING_LONG);
    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        const ULONG access = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
        if (Request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
            auto description = static_cast<PKSPROPERTY_DESCRIPTION>(Request->Value);
            description->AccessFlags = access;
            description->DescriptionSize = full;
            description->PropTypeSet.Set = KSPROPTYPESETID_General;
            description->PropTypeSet.Id = 3;  // VT_I4
            description->PropTypeSet.Flags = 0;
            description->MembersListCount = 1;
            description->Reserved = 0;
            if (Request->ValueSize >= full) {
                auto members = reinterpret_cast<PKSPROPERTY_MEMBERSHEADER>(description + 1);
                members->MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
                members->MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
                members->MembersCount = channels;
                members->Flags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL;
                auto steps = reinterpret_cast<PKSPROPERTY_STEPPING_LONG>(members + 1);
                for (ULONG i = 0; i < channels; ++i) {
                    steps[i].SteppingDelta = VOLUME_STEP;
                    steps[i].Reserved = 0;
                    steps[i].Bounds.SignedMinimum = VOLUME_MIN;
                    steps[i].Bounds.SignedMaximum = 0;
                }
                Request->ValueSize = full;
            } else {
                Request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
            }
            return STATUS_SUCCESS;
        }
        if (Request->ValueSize >= sizeof(ULONG)) {
            *static_cast<PULONG>(Request->Value) = access;
            Request->ValueSize = sizeof(ULONG);
            return STATUS_SUCCESS;
        }
        Request->ValueSize = full;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Request->Instance == NULL || Request->InstanceSize < sizeof(ULONG) || Request->Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG channel = *static_cast<PULONG>(Request->Instance);
    if (Request->Verb & KSPROPERTY_TYPE_GET) {
        if (channel > 1 || Request->ValueSize < sizeof(LONG)) {
            return STATUS_INVALID_PARAMETER;
        }
        *static_cast<PLONG>(Request->Value) = static_cast<LONG>(channel == 0 ? record->Left : record->Right);
        Request->ValueSize = sizeof(LONG);
        return STATUS_SUCCESS;
    }
    if (Request->Verb & KSPROPERTY_TYPE_SET) {
        if (Request->ValueSize != sizeof(LONG) || (channel > 1 && channel != MAXULONG)) {
            return STATUS_INVALID_PARAMETER;
        }
        LONG level = *static_cast<PLONG>(Request->Value);
        level = level < VOLUME_MIN ? VOLUME_MIN : level > 0 ? 0 : level;
        if (channel == 1 || channel == MAXULONG) {
            record->SetValue(static_cast<ULONG>(level), 1);
        }
        if (channel == 0 || channel == MAXULONG) {
            record->SetValue(static_cast<ULONG>(level), 0);
        }
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CWaveInMiniport::PropertyMute(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    CWaveInMiniport* self = FromTarget(Request->MajorTarget);
    return self != NULL ? HandleMuteNode(Request, self->m_pNodeStore, NULL) : STATUS_INVALID_PARAMETER;
}

NTSTATUS CWaveInMiniport::PropertyJack(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    CWaveInMiniport* self = FromTarget(Request->MajorTarget);
    return self != NULL ? HandleOpticalJack(Request, self->m_pTopoPinMap, LOGICAL_TOPO_BRIDGE)
                        : STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS CWaveInMiniport::PropertyPrivate(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    CWaveInMiniport* self = FromTarget(Request->MajorTarget);
    if (self == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    switch (Request->PropertyItem->Id) {
    case 1:
        return LxDeviceInfoHandler(Request, &self->m_Shared);
    case 48:
        return LxVersionHandler(Request, &self->m_Shared);
    case 37:
    case 106:
        return LxNamedValueHandler(Request, &self->m_Shared);
    default:
        return LxGenericNodeHandler(Request, &self->m_Shared);
    }
}
