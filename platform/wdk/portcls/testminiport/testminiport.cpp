// Installing the topology and wave-cyclic filter pair of a small adapter.
#include "testminiport.h"

namespace testminiport {

namespace {

const KSDATARANGE kBridgeRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE}};
const PKSDATARANGE kBridgeRanges[] = {PKSDATARANGE(&kBridgeRange)};

}  // namespace

PCPIN_DESCRIPTOR BridgePin(KSPIN_DATAFLOW Flow, const GUID* Category) {
    PCPIN_DESCRIPTOR pin{};
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = kBridgeRanges;
    pin.KsPinDescriptor.DataFlow = Flow;
    pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
    pin.KsPinDescriptor.Category = Category;
    return pin;
}

const PCPIN_DESCRIPTOR kSpeakerTopologyPins[2] = {
    BridgePin(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO),
    BridgePin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER),
};
const PCCONNECTION_DESCRIPTOR kSpeakerTopologyConnections[2] = {
    {PCFILTER_NODE, 0, 0, 1},
    {0, 0, PCFILTER_NODE, 1},
};

NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PCWSTR Name, REFCLSID PortClass, PUNKNOWN Miniport,
                          PRESOURCELIST ResourceList, PPORT* OutPort) {
    NTSTATUS status = PcNewPort(OutPort, PortClass);
    if (!NT_SUCCESS(status))
        return status;
    status = (*OutPort)->Init(DeviceObject, Irp, Miniport, nullptr, ResourceList);
    if (NT_SUCCESS(status))
        status = PcRegisterSubdevice(DeviceObject, const_cast<PWSTR>(Name), *OutPort);
    return status;
}

NTSTATUS InstallTopologyWavePair(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList, PCWSTR TopologyName,
                                 PUNKNOWN Topology, PCWSTR WaveName, PUNKNOWN Wave) {
    PPORT topologyPort = nullptr;
    PPORT wavePort = nullptr;
    NTSTATUS status =
        InstallSubdevice(DeviceObject, Irp, TopologyName, CLSID_PortTopology, Topology, ResourceList, &topologyPort);
    if (NT_SUCCESS(status))
        status = InstallSubdevice(DeviceObject, Irp, WaveName, CLSID_PortWaveCyclic, Wave, ResourceList, &wavePort);
    if (NT_SUCCESS(status))
        status = PcRegisterPhysicalConnection(DeviceObject, wavePort, 1, topologyPort, 0);
    if (topologyPort != nullptr)
        topologyPort->Release();
    if (wavePort != nullptr)
        wavePort->Release();
    return status;
}

}  // namespace testminiport
