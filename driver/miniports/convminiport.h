// CConvMiniport: the converter device, one object behind the "CP_Wave" and
// "CP_Topology" filters. Its render streams run through the converter
// manager and its DSP host instead of the analog mixer.
#pragma once

#include <ntddk.h>
#include <portcls.h>
#include <stdunk.h>

#include "FxParamNode.h"
#include "convif.h"
#include "endpointnaming.h"
#include "miniportpair.h"
#include "nodelist.h"
#include "processexit.h"
#include "wavein.h"

// {3821E0E8-4500-4C52-892B-EDAF71C17ECD}
DEFINE_GUID(KSPROPSETID_LxConverter, 0x3821E0E8, 0x4500, 0x4C52, 0x89, 0x2B, 0xED, 0xAF, 0x71, 0xC1, 0x7E, 0xCD);

#define CONVERTER_WAVE_NAME     "CP_Wave"
#define CONVERTER_TOPOLOGY_NAME "CP_Topology"

// Creator of the pair's miniport, registered by device start under
// "CP_Topology" and "CP_Wave" when the setting ConvMiniport is set.
NTSTATUS CreateConvMiniport(PUNKNOWN* Unknown, PDEVICE_OBJECT DeviceObject);

typedef struct _CONV_NODE_ENTRY {
    ULONG PropertyId;
    IFxParamNode* Node;
    struct _CONV_NODE_ENTRY* Next;
} CONV_NODE_ENTRY, *PCONV_NODE_ENTRY;

class CConvMiniport : public CMiniportPair, public IEndpointNaming, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CConvMiniport(PUNKNOWN UnknownOuter, PDEVICE_OBJECT DeviceObject);
    ~CConvMiniport() override;

    // The object behind a property request's MajorTarget.
    static CConvMiniport* FromTopologyTarget(PUNKNOWN MajorTarget);
    static CConvMiniport* FromWaveTarget(PUNKNOWN MajorTarget);

    // ---- IMiniport, IMiniportWaveCyclic, IMiniportTopology
    STDMETHODIMP_(NTSTATUS)
    DataRangeIntersection(ULONG PinId, PKSDATARANGE ClientDataRange, PKSDATARANGE MyDataRange, ULONG OutputBufferLength,
                          PVOID ResultantFormat, PULONG ResultantFormatLength) override;
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) override;
    STDMETHODIMP_(NTSTATUS)
    NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,
              PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup) override;
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) override;

    // ---- IMiniportExt
    STDMETHODIMP_(NTSTATUS) AttachNodeObject(ULONG Id, PUNKNOWN Object, ULONG Register) override;
    STDMETHODIMP_(NTSTATUS) GetEffectEngine(PVOID* Engine) override;
    STDMETHODIMP_(NTSTATUS)
    ValidateFormat(BOOLEAN Capture, PKSDATAFORMAT DataFormat, PWAVEFORMATEX* WaveFormat) override;
    STDMETHODIMP_(NTSTATUS) OnStartComplete() override;
    STDMETHODIMP_(NTSTATUS)
    NewInternalStream(PUNKNOWN* Stream, PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup, PWAVEFORMATEX Format,
                      BOOLEAN Capture, ULONG StreamKind, ULONG_PTR Extra) override;
    STDMETHODIMP_(NTSTATUS) GetStreamState(PULONG RenderStreams, PULONG CaptureOpen, PULONG InternalStreams) override;

    // ---- IEndpointNaming
    STDMETHODIMP_(NTSTATUS) ApplyEndpointNames() override;

    // What the property handlers reach.
    CNodeValueStore* NodeStore() const { return m_pNodeStore; }
    IFxParamNode* FindParamNode(ULONG PropertyId);
    PCONVMANAGER Manager() const { return m_pManager; }
    ULONG OsLevel() const { return m_ulOsLevel; }
    ULONG WaveNodeLogicalId(ULONG Node) const;
    ULONG m_VersionSelector;
    ULONG m_ChannelConfig;
    ULONG m_SpeakerGeometry;

private:
    friend class CConvMiniportTestAccess;
    friend NTSTATUS ConverterNamedValueHandler(PPCPROPERTY_REQUEST Request);

    static VOID OnProcessExit(PVOID Context, HANDLE ProcessId);

    VOID ConnectAnalog();
    NTSTATUS BuildWaveDescriptor();
    VOID FreeWaveDescriptor();
    NTSTATUS BuildTopologyDescriptor();
    VOID FreeTopologyDescriptor();

    PDEVICE_OBJECT m_pDeviceObject;
    PPORTTOPOLOGY m_pTopologyPort;
    PADAPTERCOMMON m_pAdapterCommon;
    PMINIPORTEXT m_pAnalog;
    PCONVMANAGER m_pManager;
    PKMUTEX m_pAnalogMutex;
    PSERVICEGROUP m_pRenderGroup;
    PSERVICEGROUP m_pCaptureGroup;
    ULONG m_ulOsLevel;
    BOOLEAN m_bSimpleFilter;
    BOOLEAN m_bCaptureOpen;
    BOOLEAN m_bRedirectMainPort;
    ULONG m_ulCutMsSpeaker;
    ULONG m_MixerConfig[MIXER_CONFIG_WORDS];

    PPCPIN_DESCRIPTOR m_pWavePins;
    PPCNODE_DESCRIPTOR m_pWaveNodes;
    PPCCONNECTION_DESCRIPTOR m_pWaveConnections;
    PPCPIN_DESCRIPTOR m_pTopoPins;
    PPCNODE_DESCRIPTOR m_pTopoNodes;
    PPCCONNECTION_DESCRIPTOR m_pTopoConnections;
    PUCHAR m_pTopoWork;
    PID_PAIR m_pWaveNodeMap;
    CNodeValueStore* m_pNodeStore;
    PCONV_NODE_ENTRY m_pParamNodes;
    ENDPOINT_NAMING m_Naming;
    // The named-value selections of each client process.
    LX_SHARED_STATE m_Shared;
    PROCESS_EXIT_ENTRY m_ProcessExit;
    BOOLEAN m_bExitRegistered;
};

// Ids 37 and 106 of the converter's private set: the calling process's
// named-value selection and its stored value.
NTSTATUS ConverterNamedValueHandler(PPCPROPERTY_REQUEST Request);
