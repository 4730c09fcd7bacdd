// Installing the topology and wave-cyclic filter pair of a small adapter.
#include "testminiport.h"

namespace testminiport {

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
