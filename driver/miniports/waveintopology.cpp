// CWaveInMiniport's topology filter "WI_Topology": its descriptor with the
// bridge and connector pins, the volume and mute nodes and their value
// records.
#include "waveinprivate.h"

#include "nodehelpers.h"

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
    filter.AutomationTable = &g_WaveInFilterAutomation;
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
        pin.KsPinDescriptor.DataRanges = g_WaveInAnalogList;
        pin.KsPinDescriptor.DataFlow = pins[i].Flow;
        pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
        pin.KsPinDescriptor.Category = pins[i].Category;
        pin.KsPinDescriptor.Name = pins[i].Name;
        status = AppendIdPair(&m_pTopoPinMap, pins[i].Logical, i);
    }
    filter.PinCount = 2;
    m_pTopology->Nodes[0] = {0, &g_WaveInVolumeAutomation, &KSNODETYPE_VOLUME, &NAME_WAVEIN_VOLUME};
    m_pTopology->Nodes[1] = {0, &g_WaveInMuteAutomation, &KSNODETYPE_MUTE, NULL};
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
