// CConvMiniport: creation, the two filter descriptors with their property
// tables, formats, stream creation and the link to the analog device. The
// handlers the tables name are in convprops.cpp.
#include "convminiport.h"

#include "convprops.h"
#include "convstream.h"
#include "devicecontext.h"
#include "pooltag.h"
#include "regaccess.h"
#include "streamengine.h"

#define CONV_MINIPORT_TAG PoolTag("CvPo")
#define CONV_WAVE_TAG     PoolTag("CvWv")
#define CONV_TOPO_TAG     PoolTag("CvTo")
#define CONV_STREAM_TAG   PoolTag("PcNw")
#define TOPO_WORK_BYTES   264

namespace {

// ---------------------------------------------------------------- wave filter tables

const ULONG kGetSetSupport = PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT;

const PCPROPERTY_ITEM kWaveVolumeItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGetSetSupport, ConverterWaveVolumeHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET, ConverterCpuResourcesHandler}};
const PCPROPERTY_ITEM kWaveRateItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET,
     ConverterWaveRateHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET, ConverterCpuResourcesHandler}};
const PCPROPERTY_ITEM kWaveDacItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, PCPROPERTY_ITEM_FLAG_SET, ConverterSpeakerConfigHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, PCPROPERTY_ITEM_FLAG_SET,
     ConverterSpeakerConfigHandler}};
DEFINE_PCAUTOMATION_TABLE_PROP(kWaveVolumeAutomation, kWaveVolumeItems);
DEFINE_PCAUTOMATION_TABLE_PROP(kWaveRateAutomation, kWaveRateItems);
DEFINE_PCAUTOMATION_TABLE_PROP(kWaveDacAutomation, kWaveDacItems);

// The render ranges: the descriptor keeps these copies with two channels.
const KSDATARANGE_AUDIO kPcmRanges[] = {{{{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                           KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
                                         2,
                                         16,
                                         24,
                                         44100,
                                         192000},
                                        {{{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                           KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_DSOUND}},
                                         2,
                                         16,
                                         24,
                                         44100,
                                         192000}};
const PKSDATARANGE kPcmRangePointers[] = {const_cast<PKSDATARANGE>(&kPcmRanges[0].DataRange),
                                          const_cast<PKSDATARANGE>(&kPcmRanges[1].DataRange)};
const KSDATARANGE kBridgeRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE}};
const PKSDATARANGE kBridgeRanges[] = {const_cast<PKSDATARANGE>(&kBridgeRange)};

// {209A9FAC-0A88-4EC9-AEF4-84C01BD5477F}
DEFINE_GUID(NAME_CONVERTER_SUM, 0x209A9FAC, 0x0A88, 0x4EC9, 0xAE, 0xF4, 0x84, 0xC0, 0x1B, 0xD5, 0x47, 0x7F);

struct WaveNodeRow {
    ULONG LogicalId;
    const GUID* Type;
    const GUID* Name;
    const PCAUTOMATION_TABLE* Automation;
};
const WaveNodeRow kWaveNodes[] = {
    {1, &KSNODETYPE_VOLUME, NULL, &kWaveVolumeAutomation}, {3, &KSNODETYPE_SUPERMIX, NULL, NULL},
    {4, &KSNODETYPE_VOLUME, NULL, &kWaveVolumeAutomation}, {5, &KSNODETYPE_SRC, NULL, &kWaveRateAutomation},
    {6, &KSNODETYPE_SUM, &NAME_CONVERTER_SUM, NULL},       {7, &KSNODETYPE_DAC, NULL, &kWaveDacAutomation},
};

// ---------------------------------------------------------------- topology filter tables

const PCPROPERTY_ITEM kTopoVolumeItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGetSetSupport, ConverterTopoVolumeHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     ConverterTopoCpuResourcesHandler}};
const PCEVENT_ITEM kTopoVolumeEvents[] = {{&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                           PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_BASICSUPPORT, NULL}};
const PCPROPERTY_ITEM kTopoMuteItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kGetSetSupport, ConverterTopoMuteHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     ConverterTopoCpuResourcesHandler}};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(kTopoVolumeAutomation, kTopoVolumeItems, kTopoVolumeEvents);
DEFINE_PCAUTOMATION_TABLE_PROP(kTopoMuteAutomation, kTopoMuteItems);

struct TopoNodeRow {
    ULONG LogicalId;  // also the setting index of its record
    const GUID* Type;
    const GUID* Name;
    const PCAUTOMATION_TABLE* Automation;
    BOOLEAN NotOsLevel1;
};
const TopoNodeRow kTopoNodes[] = {
    {0, &KSNODETYPE_VOLUME, &KSAUDFNAME_WAVE_VOLUME, &kTopoVolumeAutomation, TRUE},
    {1, &KSNODETYPE_MUTE, &KSAUDFNAME_WAVE_MUTE, &kTopoMuteAutomation, TRUE},
    {19, &KSNODETYPE_SUM, NULL, NULL, FALSE},
    {20, &KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME, &kTopoVolumeAutomation, FALSE},
    {21, &KSNODETYPE_MUTE, &KSAUDFNAME_MASTER_MUTE, &kTopoMuteAutomation, FALSE},
};

const ULONG kNodeGetSet = PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET;
const PCPROPERTY_ITEM kConverterItems[] = {
    {&KSPROPSETID_LxConverter, 1, PCPROPERTY_ITEM_FLAG_GET, ConverterDeviceInfoHandler},
    {&KSPROPSETID_LxConverter, 29, kNodeGetSet, ConverterNodeHandler},
    {&KSPROPSETID_LxConverter, 30, kNodeGetSet, ConverterNodeHandler},
    {&KSPROPSETID_LxConverter, 31, kNodeGetSet, ConverterNodeHandler},
    {&KSPROPSETID_LxConverter, 37, kNodeGetSet, ConverterNamedValueHandler},
    {&KSPROPSETID_LxConverter, 64, kNodeGetSet, ConverterNodeHandler},
    {&KSPROPSETID_LxConverter, 106, kNodeGetSet, ConverterNamedValueHandler},
    {&KSPROPSETID_LxConverter, 48, kNodeGetSet, ConverterVersionHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kConverterAutomation, kConverterItems);

// The logical id a pin or node number was listed under, or MAXULONG.
ULONG ReverseLookup(PID_PAIR List, ULONG Number) {
    for (PID_PAIR pair = List; pair != NULL; pair = pair->Next) {
        if (pair->Value0 == Number) {
            return pair->Value1;
        }
    }
    return MAXULONG;
}

}  // namespace

// ---------------------------------------------------------------- creation

NTSTATUS CreateConvMiniport(PUNKNOWN* Unknown, PDEVICE_OBJECT DeviceObject) {
    PAGED_CODE();
    auto miniport = new (NonPagedPool, CONV_MINIPORT_TAG) CConvMiniport(NULL, DeviceObject);
    if (miniport == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Unknown = miniport->GetNonDelegatingUnknown();
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

CConvMiniport::CConvMiniport(PUNKNOWN UnknownOuter, PDEVICE_OBJECT DeviceObject)
    : CMiniportPair(WSTR("cp_wave"), WSTR("cp_topology")), CUnknown(UnknownOuter) {
    PAGED_CODE();
    m_pDeviceObject = DeviceObject;
    m_ulOsLevel = GetOsVersionLevel();
    m_bSimpleFilter = m_ulOsLevel == 1 || m_ulOsLevel == 6;
    m_ChannelConfig = KSAUDIO_SPEAKER_STEREO;
    InitializeEndpointNaming(&m_Naming, &g_ConverterEndpointNaming, m_ulOsLevel);
    InitializeLxSharedState(&m_Shared, DeviceObject, 0x7777, 7777);
    m_bExitRegistered = NT_SUCCESS(RegisterProcessExitCallback(&m_ProcessExit, OnProcessExit, this));
}

CConvMiniport::~CConvMiniport() {
    PAGED_CODE();
    if (m_bExitRegistered) {
        UnregisterProcessExitCallback(&m_ProcessExit);
    }
    CleanupEndpointNaming(&m_Naming);
    FreeLxSharedState(&m_Shared);
    while (m_pParamNodes != NULL) {
        PCONV_NODE_ENTRY entry = m_pParamNodes;
        m_pParamNodes = entry->Next;
        entry->Node->Release();
        ExFreePoolWithTag(entry, CONV_MINIPORT_TAG);
    }
    FreeIdPairs(&m_pWavePinMap);
    FreeIdPairs(&m_pWaveNodeMap);
    FreeWaveDescriptor();
    FreeIdPairs(&m_pTopoPinMap);
    // The manager goes before the store whose records its nodes listen to.
    if (m_pManager != NULL) {
        m_pManager->Release();
        m_pManager = NULL;
    }
    CNodeValueStore::Destroy(m_pNodeStore);
    m_pNodeStore = NULL;
    FreeTopologyDescriptor();
    if (m_pTopoWork != NULL) {
        ExFreePoolWithTag(m_pTopoWork, CONV_TOPO_TAG);
        m_pTopoWork = NULL;
    }
    PUNKNOWN* held[] = {reinterpret_cast<PUNKNOWN*>(&m_pWavePort),     reinterpret_cast<PUNKNOWN*>(&m_pRenderGroup),
                        reinterpret_cast<PUNKNOWN*>(&m_pCaptureGroup), reinterpret_cast<PUNKNOWN*>(&m_pTopologyPort),
                        reinterpret_cast<PUNKNOWN*>(&m_pAnalog),       reinterpret_cast<PUNKNOWN*>(&m_pAdapterCommon)};
    for (PUNKNOWN* slot : held) {
        if (*slot != NULL) {
            (*slot)->Release();
            *slot = NULL;
        }
    }
}

VOID CConvMiniport::OnProcessExit(PVOID Context, HANDLE ProcessId) {
    ForgetLxClient(&static_cast<CConvMiniport*>(Context)->m_Shared, ProcessId);
}

CConvMiniport* CConvMiniport::FromTopologyTarget(PUNKNOWN MajorTarget) {
    return MajorTarget == NULL ? NULL : static_cast<CConvMiniport*>(reinterpret_cast<PMINIPORTTOPOLOGY>(MajorTarget));
}

CConvMiniport* CConvMiniport::FromWaveTarget(PUNKNOWN MajorTarget) {
    return MajorTarget == NULL ? NULL : static_cast<CConvMiniport*>(reinterpret_cast<PMINIPORTWAVECYCLIC>(MajorTarget));
}

STDMETHODIMP_(NTSTATUS) CConvMiniport::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IMiniport) ||
        IsEqualGUIDAligned(Iid, IID_IMiniportWaveCyclic)) {
        *Object = PVOID(static_cast<IMiniportWaveCyclic*>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IMiniportTopology)) {
        *Object = PVOID(static_cast<IMiniportTopology*>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IMiniportExt)) {
        *Object = PVOID(static_cast<IMiniportExt*>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IPowerNotify)) {
        *Object = PVOID(static_cast<IPowerNotify*>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IEndpointNaming)) {
        *Object = PVOID(static_cast<IEndpointNaming*>(this));
    } else if ((IsEqualGUIDAligned(Iid, IID_IAnalogNodeControl) || IsEqualGUIDAligned(Iid, IID_ICaptureRouter)) &&
               m_pAnalog != NULL) {
        // Callers reach the analog objects through this miniport.
        return m_pAnalog->QueryInterface(Iid, Object);
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- wave Init and descriptor

STDMETHODIMP_(NTSTATUS) CConvMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) {
    PAGED_CODE();
    if (m_pWavePort != NULL || Port == NULL || UnknownAdapter == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    m_pWavePort = Port;
    Port->AddRef();
    m_ulPowerState = 1;
    NTSTATUS status = PcNewServiceGroup(&m_pRenderGroup, NULL);
    if (NT_SUCCESS(status)) {
        status = PcNewServiceGroup(&m_pCaptureGroup, NULL);
    }
    if (NT_SUCCESS(status)) {
        status = BuildWaveDescriptor();
    }
    if (NT_SUCCESS(status)) {
        ULONG cut = 1;
        RegAccessDeviceSetting(m_pDeviceObject, REGACCESS_READ, WSTR("Conv"), WSTR("CutMsSpeaker"), REG_BINARY, &cut,
                               sizeof(cut));
        m_ulCutMsSpeaker = cut;
        ULONG redirect = 0;
        RegAccessDeviceSetting(m_pDeviceObject, REGACCESS_READ, WSTR("Conv"), WSTR("RedirectMainPort"), REG_BINARY,
                               &redirect, sizeof(redirect));
        m_bRedirectMainPort = redirect != 0;
        ReadEndpointNameSettings(&m_Naming, m_pDeviceObject);
        status = UnknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&m_pAdapterCommon));
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CConvMiniport::Init] wave Init failed 0x%08X\n", status);
        FreeIdPairs(&m_pWavePinMap);
        FreeIdPairs(&m_pWaveNodeMap);
        FreeWaveDescriptor();
        PUNKNOWN* held[] = {reinterpret_cast<PUNKNOWN*>(&m_pRenderGroup), reinterpret_cast<PUNKNOWN*>(&m_pCaptureGroup),
                            reinterpret_cast<PUNKNOWN*>(&m_pWavePort)};
        for (PUNKNOWN* slot : held) {
            if (*slot != NULL) {
                (*slot)->Release();
                *slot = NULL;
            }
        }
        return status;
    }
    ConnectAnalog();
    m_bWaveReady = TRUE;
    return STATUS_SUCCESS;
}

// Links the analog device's extension, its mutex and the converter manager;
// failures leave the converter without a manager.
VOID CConvMiniport::ConnectAnalog() {
    PDeviceContext context = GetDeviceContext(m_pDeviceObject);
    if (m_pAnalog == NULL && context != NULL && context->MiniportExts[PAIR_SLOT_ANALOG] != NULL) {
        m_pAnalog = context->MiniportExts[PAIR_SLOT_ANALOG];
        m_pAnalog->AddRef();
    }
    if (m_pAnalog == NULL) {
        return;
    }
    PANALOGNODECONTROL control = NULL;
    if (NT_SUCCESS(m_pAnalog->QueryInterface(IID_IAnalogNodeControl, reinterpret_cast<PVOID*>(&control))) &&
        control != NULL) {
        m_pAnalogMutex = control->GetMutex();
        control->Release();
    }
    if (m_pManager == NULL && m_pAnalogMutex != NULL && m_pAdapterCommon != NULL) {
        CreateConvManager(m_pAdapterCommon, static_cast<IMiniportExt*>(this), STREAM_ENGINE_KIND_PRIORITY,
                          m_pAnalogMutex, &m_pManager);
    }
    if (m_pManager != NULL) {
        m_pManager->GetMixerConfig(m_MixerConfig);
    }
}

NTSTATUS CConvMiniport::BuildWaveDescriptor() {
    const ULONG nodes = RTL_NUMBER_OF(kWaveNodes);
    m_pWaveDescriptor = static_cast<PPCFILTER_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PCFILTER_DESCRIPTOR), CONV_WAVE_TAG));
    m_pWavePins = static_cast<PPCPIN_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, 2 * sizeof(PCPIN_DESCRIPTOR), CONV_WAVE_TAG));
    m_pWaveNodes = static_cast<PPCNODE_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, nodes * sizeof(PCNODE_DESCRIPTOR), CONV_WAVE_TAG));
    m_pWaveConnections = static_cast<PPCCONNECTION_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, (nodes + 1) * sizeof(PCCONNECTION_DESCRIPTOR), CONV_WAVE_TAG));
    if (m_pWaveDescriptor == NULL || m_pWavePins == NULL || m_pWaveNodes == NULL || m_pWaveConnections == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pWaveDescriptor, sizeof(PCFILTER_DESCRIPTOR));
    RtlZeroMemory(m_pWavePins, 2 * sizeof(PCPIN_DESCRIPTOR));
    RtlZeroMemory(m_pWaveNodes, nodes * sizeof(PCNODE_DESCRIPTOR));
    RtlZeroMemory(m_pWaveConnections, (nodes + 1) * sizeof(PCCONNECTION_DESCRIPTOR));

    PCPIN_DESCRIPTOR& render = m_pWavePins[0];
    const ULONG instances = m_bSimpleFilter ? 1 : 8;
    render.MaxGlobalInstanceCount = render.MaxFilterInstanceCount = instances;
    render.KsPinDescriptor.DataRangesCount = RTL_NUMBER_OF(kPcmRangePointers);
    render.KsPinDescriptor.DataRanges = kPcmRangePointers;
    render.KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_IN;
    render.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
    render.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    PCPIN_DESCRIPTOR& bridge = m_pWavePins[1];
    bridge.KsPinDescriptor.DataRangesCount = 1;
    bridge.KsPinDescriptor.DataRanges = kBridgeRanges;
    bridge.KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_OUT;
    bridge.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
    bridge.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    NTSTATUS status = AppendIdPair(&m_pWavePinMap, 2, 0);
    if (NT_SUCCESS(status)) {
        status = AppendIdPair(&m_pWavePinMap, 3, 1);
    }

    // The simple filter keeps only the DAC.
    const ULONG first = m_bSimpleFilter ? nodes - 1 : 0;
    ULONG count = 0;
    for (ULONG i = first; NT_SUCCESS(status) && i < nodes; ++i, ++count) {
        m_pWaveNodes[count].AutomationTable = kWaveNodes[i].Automation;
        m_pWaveNodes[count].Type = kWaveNodes[i].Type;
        m_pWaveNodes[count].Name = kWaveNodes[i].Name;
        status = AppendIdPair(&m_pWaveNodeMap, kWaveNodes[i].LogicalId, count);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Filter pin 0 → node 0 → … → last node → filter pin 1.
    ULONG links = 0;
    m_pWaveConnections[links++] = {PCFILTER_NODE, 0, 0, 1};
    for (ULONG node = 0; node + 1 < count; ++node) {
        m_pWaveConnections[links++] = {node, 0, node + 1, 1};
    }
    m_pWaveConnections[links++] = {count - 1, 0, PCFILTER_NODE, 1};

    m_pWaveDescriptor->PinSize = sizeof(PCPIN_DESCRIPTOR);
    m_pWaveDescriptor->PinCount = 2;
    m_pWaveDescriptor->Pins = m_pWavePins;
    m_pWaveDescriptor->NodeSize = sizeof(PCNODE_DESCRIPTOR);
    m_pWaveDescriptor->NodeCount = count;
    m_pWaveDescriptor->Nodes = m_pWaveNodes;
    m_pWaveDescriptor->ConnectionCount = links;
    m_pWaveDescriptor->Connections = m_pWaveConnections;
    return STATUS_SUCCESS;
}

VOID CConvMiniport::FreeWaveDescriptor() {
    PVOID blocks[] = {m_pWaveDescriptor, m_pWavePins, m_pWaveNodes, m_pWaveConnections};
    for (PVOID block : blocks) {
        if (block != NULL) {
            ExFreePoolWithTag(block, CONV_WAVE_TAG);
        }
    }
    m_pWaveDescriptor = NULL;
    m_pWavePins = NULL;
    m_pWaveNodes = NULL;
    m_pWaveConnections = NULL;
}

// ---------------------------------------------------------------- topology Init and descriptor

STDMETHODIMP_(NTSTATUS) CConvMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) {
    PAGED_CODE();
    if (m_pTopologyPort != NULL || Port == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    m_pTopologyPort = Port;
    Port->AddRef();
    m_pTopoWork = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, TOPO_WORK_BYTES, CONV_TOPO_TAG));
    NTSTATUS status = m_pTopoWork != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) {
        RtlZeroMemory(m_pTopoWork, TOPO_WORK_BYTES);
        status = BuildTopologyDescriptor();
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CConvMiniport::Init] topology Init failed 0x%08X\n", status);
        FreeIdPairs(&m_pTopoPinMap);
        CNodeValueStore::Destroy(m_pNodeStore);
        m_pNodeStore = NULL;
        FreeTopologyDescriptor();
        if (m_pTopoWork != NULL) {
            ExFreePoolWithTag(m_pTopoWork, CONV_TOPO_TAG);
            m_pTopoWork = NULL;
        }
        m_pTopologyPort->Release();
        m_pTopologyPort = NULL;
        return status;
    }
    m_Shared.SelectionReady = TRUE;
    m_bTopoReady = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS CConvMiniport::BuildTopologyDescriptor() {
    const ULONG rows = RTL_NUMBER_OF(kTopoNodes);
    m_pTopoDescriptor = static_cast<PPCFILTER_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PCFILTER_DESCRIPTOR), CONV_TOPO_TAG));
    m_pTopoPins = static_cast<PPCPIN_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, 2 * sizeof(PCPIN_DESCRIPTOR), CONV_TOPO_TAG));
    m_pTopoNodes = static_cast<PPCNODE_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, rows * sizeof(PCNODE_DESCRIPTOR), CONV_TOPO_TAG));
    m_pTopoConnections = static_cast<PPCCONNECTION_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, (rows + 1) * sizeof(PCCONNECTION_DESCRIPTOR), CONV_TOPO_TAG));
    m_pNodeStore = CNodeValueStore::Create(m_pDeviceObject, 4);
    if (m_pTopoDescriptor == NULL || m_pTopoPins == NULL || m_pTopoNodes == NULL || m_pTopoConnections == NULL ||
        m_pNodeStore == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pTopoDescriptor, sizeof(PCFILTER_DESCRIPTOR));
    RtlZeroMemory(m_pTopoPins, 2 * sizeof(PCPIN_DESCRIPTOR));
    RtlZeroMemory(m_pTopoNodes, rows * sizeof(PCNODE_DESCRIPTOR));
    RtlZeroMemory(m_pTopoConnections, (rows + 1) * sizeof(PCCONNECTION_DESCRIPTOR));

    const GUID* categories[] = {&KSCATEGORY_AUDIO, &KSNODETYPE_SPEAKER};
    const GUID* names[] = {NULL, &KSAUDFNAME_VOLUME_CONTROL};
    const KSPIN_DATAFLOW flows[] = {KSPIN_DATAFLOW_IN, KSPIN_DATAFLOW_OUT};
    const ULONG logical[] = {0, 13};
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < 2 && NT_SUCCESS(status); ++i) {
        KSPIN_DESCRIPTOR& pin = m_pTopoPins[i].KsPinDescriptor;
        pin.DataRangesCount = 1;
        pin.DataRanges = kBridgeRanges;
        pin.DataFlow = flows[i];
        pin.Communication = KSPIN_COMMUNICATION_NONE;
        pin.Category = categories[i];
        pin.Name = names[i];
        status = AppendIdPair(&m_pTopoPinMap, logical[i], i);
    }
    ULONG count = 0;
    for (ULONG i = 0; i < rows && NT_SUCCESS(status); ++i) {
        const TopoNodeRow& row = kTopoNodes[i];
        if (row.NotOsLevel1 && m_ulOsLevel == 1) {
            continue;
        }
        m_pTopoNodes[count].AutomationTable = row.Automation;
        m_pTopoNodes[count].Type = row.Type;
        m_pTopoNodes[count].Name = row.Name;
        // The sum node has no value to keep.
        if (row.LogicalId != 19) {
            status = m_pNodeStore->AddRecord(count, row.LogicalId, NULL, 0);
        }
        ++count;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG links = 0;
    m_pTopoConnections[links++] = {PCFILTER_NODE, 0, 0, 1};
    for (ULONG node = 0; node + 1 < count; ++node) {
        m_pTopoConnections[links++] = {node, 0, node + 1, 1};
    }
    m_pTopoConnections[links++] = {count - 1, 0, PCFILTER_NODE, 1};

    m_pTopoDescriptor->AutomationTable = &kConverterAutomation;
    m_pTopoDescriptor->PinSize = sizeof(PCPIN_DESCRIPTOR);
    m_pTopoDescriptor->PinCount = 2;
    m_pTopoDescriptor->Pins = m_pTopoPins;
    m_pTopoDescriptor->NodeSize = sizeof(PCNODE_DESCRIPTOR);
    m_pTopoDescriptor->NodeCount = count;
    m_pTopoDescriptor->Nodes = m_pTopoNodes;
    m_pTopoDescriptor->ConnectionCount = links;
    m_pTopoDescriptor->Connections = m_pTopoConnections;
    return STATUS_SUCCESS;
}

VOID CConvMiniport::FreeTopologyDescriptor() {
    PVOID blocks[] = {m_pTopoDescriptor, m_pTopoPins, m_pTopoNodes, m_pTopoConnections};
    for (PVOID block : blocks) {
        if (block != NULL) {
            ExFreePoolWithTag(block, CONV_TOPO_TAG);
        }
    }
    m_pTopoDescriptor = NULL;
    m_pTopoPins = NULL;
    m_pTopoNodes = NULL;
    m_pTopoConnections = NULL;
}

// ---------------------------------------------------------------- formats

STDMETHODIMP_(NTSTATUS)
CConvMiniport::DataRangeIntersection(ULONG PinId, PKSDATARANGE ClientDataRange, PKSDATARANGE MyDataRange,
                                     ULONG OutputBufferLength, PVOID ResultantFormat, PULONG ResultantFormatLength) {
    PAGED_CODE();
    if (EndpointNamesPending(&m_Naming)) {
        WriteEndpointProperties(&m_Naming);
    }
    if (ClientDataRange == NULL || MyDataRange == NULL || ResultantFormatLength == NULL ||
        ClientDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
        MyDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
        !IsEqualGUIDAligned(ClientDataRange->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !IsEqualGUIDAligned(ClientDataRange->SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
        return STATUS_INVALID_PARAMETER;
    }
    const BOOLEAN dsound = IsEqualGUIDAligned(ClientDataRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
    // The DSOUND result below OS level 1 has room for an 18-byte format only.
    const ULONG size = dsound ? (m_ulOsLevel == 1 ? 112 : 90) : sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
    if (OutputBufferLength == 0) {
        *ResultantFormatLength = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (OutputBufferLength < size || ResultantFormat == NULL) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto client = reinterpret_cast<PKSDATARANGE_AUDIO>(ClientDataRange);
    auto mine = reinterpret_cast<PKSDATARANGE_AUDIO>(MyDataRange);
    auto result = static_cast<PKSDATAFORMAT>(ResultantFormat);
    RtlCopyMemory(result, ClientDataRange, sizeof(KSDATAFORMAT));
    result->FormatSize = size;
    PUCHAR formatAt = static_cast<PUCHAR>(ResultantFormat) + sizeof(KSDATAFORMAT);
    if (dsound) {
        RtlZeroMemory(formatAt, 8);
        formatAt += 8;
        result->Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
    } else {
        result->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    }
    const ULONG rate = client->MaximumSampleFrequency < mine->MaximumSampleFrequency ? client->MaximumSampleFrequency
                                                                                     : mine->MaximumSampleFrequency;
    const ULONG bits = client->MaximumBitsPerSample < mine->MaximumBitsPerSample ? client->MaximumBitsPerSample
                                                                                 : mine->MaximumBitsPerSample;
    WAVEFORMATEXTENSIBLE wave;
    RtlZeroMemory(&wave, sizeof(wave));
    wave.Format.nChannels = 2;
    wave.Format.nSamplesPerSec = rate;
    wave.Format.wBitsPerSample = static_cast<USHORT>(bits);
    wave.Format.nBlockAlign = static_cast<USHORT>(bits * 2 / 8);
    wave.Format.nAvgBytesPerSec = wave.Format.nBlockAlign * rate;
    if (dsound && m_ulOsLevel != 1) {
        // Only a plain PCM format fits the 90-byte result.
        wave.Format.wFormatTag = WAVE_FORMAT_PCM;
        RtlCopyMemory(formatAt, &wave.Format, sizeof(WAVEFORMATEX));
    } else {
        wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        wave.Samples.wValidBitsPerSample = static_cast<USHORT>(m_ulOsLevel == 1 ? bits : 16);
        wave.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
        wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        RtlCopyMemory(formatAt, &wave, sizeof(wave));
    }
    result->SampleSize = wave.Format.nBlockAlign;
    *ResultantFormatLength = size;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CConvMiniport::ValidateFormat(BOOLEAN Capture, PKSDATAFORMAT DataFormat, PWAVEFORMATEX* WaveFormat) {
    if (DataFormat == NULL || WaveFormat == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PWAVEFORMATEX wave = FindWaveFormat(DataFormat, NULL);
    if (wave == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const BOOLEAN audio = IsEqualGUIDAligned(DataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
    if (audio && (IsEqualGUIDAligned(DataFormat->SubFormat, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF) ||
                  IsEqualGUIDAligned(DataFormat->SubFormat, KSDATAFORMAT_SUBTYPE_WMA_SPDIF))) {
        if (wave->nSamplesPerSec != 48000 || wave->wBitsPerSample != 16 || wave->nChannels != 2) {
            return STATUS_INVALID_PARAMETER;
        }
        *WaveFormat = wave;
        return STATUS_SUCCESS;
    }
    if (DataFormat->FormatSize < 82 || !audio || !IsEqualGUIDAligned(DataFormat->SubFormat, KSDATAFORMAT_SUBTYPE_PCM) ||
        (wave->wFormatTag != WAVE_FORMAT_PCM && wave->wFormatTag != WAVE_FORMAT_EXTENSIBLE) ||
        !IsStereoCardFormat(wave)) {
        return STATUS_INVALID_PARAMETER;
    }
    *WaveFormat = wave;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- streams

STDMETHODIMP_(NTSTATUS)
CConvMiniport::NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
                         BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                         PSERVICEGROUP* ServiceGroup) {
    PAGED_CODE();
    if (Stream == NULL || DmaChannel == NULL || ServiceGroup == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Stream = NULL;
    *DmaChannel = NULL;
    *ServiceGroup = NULL;
    const ULONG logical = ReverseLookup(m_pWavePinMap, Pin);
    PWAVEFORMATEX wave = NULL;
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    CConvStream* stream = NULL;
    if (m_pManager != NULL && !(Capture && m_bCaptureOpen)) {
        status = ValidateFormat(Capture, DataFormat, &wave);
        if (NT_SUCCESS(status)) {
            status = m_pManager->IsFormatSupported(Capture, wave);
            status = NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
        }
        if (NT_SUCCESS(status)) {
            stream = new (PoolType, CONV_STREAM_TAG) CConvStream(OuterUnknown);
            status = stream != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        }
        if (NT_SUCCESS(status)) {
            stream->NonDelegatingAddRef();
            status =
                stream->Init(static_cast<IMiniportExt*>(this), m_pWavePort, Capture ? m_pCaptureGroup : m_pRenderGroup,
                             logical, Capture, DataFormat, m_pDeviceObject, m_pAnalogMutex, m_pManager);
        }
        if (NT_SUCCESS(status)) {
            stream->NonDelegatingQueryInterface(IID_IMiniportWaveCyclicStream, reinterpret_cast<PVOID*>(Stream));
            stream->NonDelegatingQueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(DmaChannel));
            *ServiceGroup = Capture ? m_pCaptureGroup : m_pRenderGroup;
            (*ServiceGroup)->AddRef();
            if (Capture) {
                m_bCaptureOpen = TRUE;
            }
        }
        if (stream != NULL) {
            stream->NonDelegatingRelease();
        }
    }
    if (NT_SUCCESS(status)) {
        return STATUS_SUCCESS;
    }
    if (m_bRedirectMainPort && !Capture && m_pAnalog != NULL) {
        PUNKNOWN redirected = NULL;
        status = m_pAnalog->NewInternalStream(&redirected, DmaChannel, ServiceGroup, wave, FALSE, 1, 0);
        *Stream = reinterpret_cast<PMINIPORTWAVECYCLICSTREAM>(redirected);
    }
    return status;
}

// ---------------------------------------------------------------- IMiniportExt

STDMETHODIMP_(NTSTATUS) CConvMiniport::AttachNodeObject(ULONG Id, PUNKNOWN Object, ULONG Register) {
    IFxParamNode* node = NULL;
    if (Object == NULL || !NT_SUCCESS(Object->QueryInterface(IID_IFxParamNode, reinterpret_cast<PVOID*>(&node))) ||
        node == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (Register != 0) {
        auto entry = static_cast<PCONV_NODE_ENTRY>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(CONV_NODE_ENTRY), CONV_MINIPORT_TAG));
        if (entry == NULL) {
            node->Release();
            return STATUS_UNSUCCESSFUL;
        }
        entry->PropertyId = Id;
        entry->Node = node;  // the entry keeps the query's reference
        entry->Next = m_pParamNodes;
        m_pParamNodes = entry;
        return STATUS_SUCCESS;
    }
    NodeValueRecord* record = NULL;
    if (NT_SUCCESS(FindTopologyNode(m_pNodeStore, Id, &record))) {
        record->AttachListener(node);
    } else {
        status = STATUS_UNSUCCESSFUL;
    }
    node->Release();
    return status;
}

IFxParamNode* CConvMiniport::FindParamNode(ULONG PropertyId) {
    for (PCONV_NODE_ENTRY entry = m_pParamNodes; entry != NULL; entry = entry->Next) {
        if (entry->PropertyId == PropertyId) {
            return entry->Node;
        }
    }
    return NULL;
}

STDMETHODIMP_(NTSTATUS) CConvMiniport::GetEffectEngine(PVOID* Engine) {
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CConvMiniport::OnStartComplete() {
    // Registered before the analog pair, the converter links it now.
    if (m_bWaveReady && m_pManager == NULL) {
        ConnectAnalog();
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CConvMiniport::NewInternalStream(PUNKNOWN* Stream, PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup,
                                 PWAVEFORMATEX Format, BOOLEAN Capture, ULONG StreamKind, ULONG_PTR Extra) {
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS)
CConvMiniport::GetStreamState(PULONG RenderStreams, PULONG CaptureOpen, PULONG InternalStreams) {
    if (RenderStreams == NULL || CaptureOpen == NULL || InternalStreams == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pAnalogMutex != NULL) {
        KeWaitForSingleObject(m_pAnalogMutex, Executive, KernelMode, FALSE, NULL);
    }
    *RenderStreams = (m_pManager != NULL && m_pManager->CountFreeConverters() == 0) ? 1 : 0;
    *CaptureOpen = m_bCaptureOpen ? 1 : 0;
    *InternalStreams = 0;
    if (m_pAnalogMutex != NULL) {
        KeReleaseMutex(m_pAnalogMutex, FALSE);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CConvMiniport::ApplyEndpointNames() {
    PAGED_CODE();
    if (EndpointNamesPending(&m_Naming)) {
        WriteEndpointProperties(&m_Naming);
    }
    return STATUS_SUCCESS;
}

ULONG CConvMiniport::WaveNodeLogicalId(ULONG Node) const {
    return ReverseLookup(m_pWaveNodeMap, Node);
}
