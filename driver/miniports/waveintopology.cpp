// CWaveInMiniport's topology filter "WI_Topology": its descriptor with the
// bridge and connector pins, the volume and mute nodes and their value
// records.
#include "waveinprivate.h"

#include "nodehelpers.h"

namespace {

// The bridge pin to the wave filter and the line-in connector.
const PCPIN_DESCRIPTOR kTopologyPins[] = {
    WaveInPin(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, NULL, 0),
    WaveInPin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_ANALOG_CONNECTOR, &NAME_WAVEIN_CONNECTOR, 0),
};
// The logical pin of each of them, in the same order.
const ULONG kTopologyLogicalPins[] = {LOGICAL_TOPO_BRIDGE, LOGICAL_CONNECTOR};
const PCNODE_DESCRIPTOR kTopologyNodes[] = {
    {0, &g_WaveInVolumeAutomation, &KSNODETYPE_VOLUME, &NAME_WAVEIN_VOLUME},
    {0, &g_WaveInMuteAutomation, &KSNODETYPE_MUTE, NULL},
};
// Connector -> volume -> mute -> bridge.
const PCCONNECTION_DESCRIPTOR kTopologyConnections[] = {
    {PCFILTER_NODE, 1, 0, 1},
    {0, 0, 1, 1},
    {1, 0, PCFILTER_NODE, 0},
};
const PCFILTER_DESCRIPTOR kTopologyFilter = {0,
                                             &g_WaveInFilterAutomation,
                                             sizeof(PCPIN_DESCRIPTOR),
                                             RTL_NUMBER_OF(kTopologyPins),
                                             kTopologyPins,
                                             sizeof(PCNODE_DESCRIPTOR),
                                             RTL_NUMBER_OF(kTopologyNodes),
                                             kTopologyNodes,
                                             RTL_NUMBER_OF(kTopologyConnections),
                                             kTopologyConnections,
                                             0,
                                             NULL};

}  // namespace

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
    m_pTopoDescriptor = const_cast<PPCFILTER_DESCRIPTOR>(&kTopologyFilter);
    m_bTopoReady = TRUE;
    return STATUS_SUCCESS;
}

// The filter is the same for every card; its pin map and node values are
// this miniport's.
NTSTATUS CWaveInMiniport::BuildTopologyDescriptor() {
    m_pNodeStore = CNodeValueStore::Create(m_pDeviceObject, STORE_INDEX);
    if (m_pNodeStore == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < RTL_NUMBER_OF(kTopologyLogicalPins) && NT_SUCCESS(status); ++i) {
        status = AppendIdPair(&m_pTopoPinMap, kTopologyLogicalPins[i], i);
    }
    if (NT_SUCCESS(status)) {
        status = m_pNodeStore->AddRecord(0, SETTING_LINE_IN_VOL, NULL, 0);
    }
    if (NT_SUCCESS(status)) {
        // The mute has no setting row: it starts unmuted in every start.
        status = m_pNodeStore->AddRecord(1, MAXULONG, NULL, 0);
    }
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
    m_pTopoDescriptor = NULL;
}
