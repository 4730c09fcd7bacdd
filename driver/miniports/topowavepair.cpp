// InstallSubdevice and RegisterTopoWavePair: a miniport under a port, and a
// pair's two filters with their slot and bridge pins.
#include "topowavepair.h"

#include "devicecontext.h"
#include "interfaces.h"

NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PCWSTR Name, REFGUID PortClassId,
                          PFN_CREATE_MINIPORT CreateMiniport, PUNKNOWN MiniportUnknown, PUNKNOWN AdapterUnknown,
                          PUNKNOWN* OutPort, PUNKNOWN* OutMiniport) {
    if (CreateMiniport == NULL && MiniportUnknown == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PPORT port = NULL;
    NTSTATUS status = PcNewPort(&port, PortClassId);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    PUNKNOWN miniport = NULL;
    if (MiniportUnknown != NULL) {
        miniport = MiniportUnknown;
        miniport->AddRef();
    } else {
        status = CreateMiniport(&miniport, IID_IUnknown, NULL, NonPagedPool);
    }
    if (NT_SUCCESS(status)) {
        status = port->Init(DeviceObject, Irp, miniport, AdapterUnknown, NULL);
    }
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(DeviceObject, const_cast<PWSTR>(Name), port);
    }
    if (NT_SUCCESS(status)) {
        if (OutMiniport != NULL) {
            miniport->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(OutMiniport));
        }
        if (OutPort != NULL) {
            port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(OutPort));
        }
    } else {
        DbgPrint("[InstallSubdevice] subdevice not installed 0x%08X\n", status);
    }

    if (miniport != NULL) {
        miniport->Release();
    }
    port->Release();
    return status;
}

NTSTATUS RegisterTopoWavePair(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN AdapterUnknown,
                              const TOPO_WAVE_PAIR* Pair) {
    PDeviceContext context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    PUNKNOWN topologyPort = NULL;
    PUNKNOWN miniport = NULL;
    PUNKNOWN wavePort = NULL;
    PUNKNOWN waveMiniport = NULL;
    NTSTATUS status = InstallSubdevice(DeviceObject, Irp, Pair->TopologyName, CLSID_PortTopology, Pair->CreateMiniport,
                                       NULL, AdapterUnknown, &topologyPort, &miniport);
    if (NT_SUCCESS(status)) {
        // One miniport object serves both filters of the pair.
        status = InstallSubdevice(DeviceObject, Irp, Pair->WaveName, CLSID_PortWaveCyclic, NULL, miniport,
                                  AdapterUnknown, &wavePort, &waveMiniport);
    }

    if (NT_SUCCESS(status)) {
        ULONG pins[6] = {MAXULONG, MAXULONG, MAXULONG, MAXULONG, MAXULONG, MAXULONG};
        PMINIPORTEXT ext = NULL;
        if (NT_SUCCESS(waveMiniport->QueryInterface(IID_IMiniportExt, reinterpret_cast<PVOID*>(&ext)))) {
            ext->GetBridgePins(&pins[0], &pins[1], &pins[2], &pins[3], &pins[4], &pins[5]);
        }
        PPORTWAVECYCLIC portWave = NULL;
        wavePort->QueryInterface(IID_IPortWaveCyclic, reinterpret_cast<PVOID*>(&portWave));
        context->WavePorts[Pair->Slot] = portWave;
        context->MiniportExts[Pair->Slot] = ext;

        PHALCONTROL halControl = NULL;
        status = AdapterUnknown->QueryInterface(IID_IHalControl, reinterpret_cast<PVOID*>(&halControl));
        if (NT_SUCCESS(status)) {
            halControl->CreateTopoHelper(Pair->TopoHelper);
            halControl->Release();
        }

        // Bridge pins: p1..p3 on the wave filter, p4..p6 on the topology filter.
        if (pins[4] != MAXULONG && pins[1] != MAXULONG) {
            PcRegisterPhysicalConnection(DeviceObject, topologyPort, pins[4], wavePort, pins[1]);
        }
        PcRegisterPhysicalConnection(DeviceObject, wavePort, pins[0], topologyPort, pins[3]);
        if (pins[2] != MAXULONG && pins[5] != MAXULONG) {
            PcRegisterPhysicalConnection(DeviceObject, wavePort, pins[2], topologyPort, pins[5]);
        }
    }

    PUNKNOWN locals[] = {topologyPort, miniport, wavePort, waveMiniport};
    for (PUNKNOWN unknown : locals) {
        if (unknown != NULL) {
            unknown->Release();
        }
    }
    return status;
}
