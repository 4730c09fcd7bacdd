// InstallSubdevice and RegisterTopoWavePair: a miniport under a port, and a
// pair's two filters with their slot and bridge pins.
#include "topowavepair.h"

#include "devicecontext.h"
#include "interfaces.h"
#include "regaccess.h"

// Registers a topology filter and a wave filter with port class so that both run on one miniport
// object. RegisterTopoWavePair decides whether a row's pair exists and creates the miniport when
// the row has a device creator; InstallPair then installs the topology filter first, because the
// miniport it yields is handed to the wave filter's install. After that come the bridge links, the
// slot in the device context and the topology helper. Each stage runs only if the one before
// succeeded, and local references are released on success and failure alike.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PCWSTR Name, REFGUID PortClassId,
                          PFN_CREATE_MINIPORT CreateMiniport, PUNKNOWN MiniportUnknown, PUNKNOWN AdapterUnknown,
                          PUNKNOWN* OutPort, PUNKNOWN* OutMiniport) {
    // A miniport comes from a creator or from an existing object; if both are given, the existing
    // object wins and the creator is not called.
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
        // This reference balances the Release at the end, so the caller's own reference stays
        // untouched and both branches can share one cleanup.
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
        // The outputs carry their own references, which the caller must release. They are written
        // only on success, so a caller that tests them afterwards has to set them to NULL first.
        if (OutMiniport != NULL) {
            miniport->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(OutMiniport));
        }
        if (OutPort != NULL) {
            port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(OutPort));
        }
    } else {
        DbgPrint("[InstallSubdevice] subdevice not installed 0x%08X\n", status);
    }

    // Still NULL if the creator failed without delivering an object.
    if (miniport != NULL) {
        miniport->Release();
    }
    port->Release();
    return status;
}

namespace {

// Bridge pins: p1..p3 on the wave filter, p4..p6 on the topology filter. Each
// link whose two pins exist is registered, in this order.
NTSTATUS ConnectBridgePins(PDEVICE_OBJECT DeviceObject, PUNKNOWN TopologyPort, PUNKNOWN WavePort, const ULONG Pins[6],
                           BOOLEAN Checked) {
    const struct {
        PUNKNOWN From;
        ULONG FromPin;
        PUNKNOWN To;
        ULONG ToPin;
    } links[] = {{TopologyPort, Pins[4], WavePort, Pins[1]},
                 {WavePort, Pins[0], TopologyPort, Pins[3]},
                 {WavePort, Pins[2], TopologyPort, Pins[5]}};
    for (const auto& link : links) {
        // MAXULONG marks a pin that does not exist. With Pins[2] at MAXULONG, for example, only
        // the third link is dropped and the first two are still registered.
        if (link.FromPin == MAXULONG || link.ToPin == MAXULONG) {
            continue;
        }
        NTSTATUS status = PcRegisterPhysicalConnection(DeviceObject, link.From, link.FromPin, link.To, link.ToPin);
        // Without Checked a failed link is passed over, the remaining ones are still tried and the
        // result is STATUS_SUCCESS.
        if (!NT_SUCCESS(status) && Checked) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// Both filters on one miniport object (Created, or made by the row's
// port-class creator), their links, the slot and the topology helper.
NTSTATUS InstallPair(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN AdapterUnknown, const TOPO_WAVE_PAIR* Pair,
                     PDeviceContext Context, PUNKNOWN Created) {
    PUNKNOWN topologyPort = NULL;
    PUNKNOWN miniport = NULL;
    PUNKNOWN wavePort = NULL;
    PUNKNOWN waveMiniport = NULL;
    NTSTATUS status = InstallSubdevice(DeviceObject, Irp, Pair->TopologyName, CLSID_PortTopology, Pair->CreateMiniport,
                                       Created, AdapterUnknown, &topologyPort, &miniport);
    if (NT_SUCCESS(status)) {
        // One miniport object serves both filters of the pair.
        status = InstallSubdevice(DeviceObject, Irp, Pair->WaveName, CLSID_PortWaveCyclic, NULL, miniport,
                                  AdapterUnknown, &wavePort, &waveMiniport);
    }

    if (NT_SUCCESS(status)) {
        // Every pin starts as absent, so a miniport without IMiniportExt gets no links at all.
        ULONG pins[6] = {MAXULONG, MAXULONG, MAXULONG, MAXULONG, MAXULONG, MAXULONG};
        PMINIPORTEXT ext = NULL;
        if (NT_SUCCESS(waveMiniport->QueryInterface(IID_IMiniportExt, reinterpret_cast<PVOID*>(&ext)))) {
            ext->GetBridgePins(&pins[0], &pins[1], &pins[2], &pins[3], &pins[4], &pins[5]);
        }
        status = ConnectBridgePins(DeviceObject, topologyPort, wavePort, pins,
                                   (Pair->Flags & PAIR_CONNECTIONS_CHECKED) != 0);
        if (NT_SUCCESS(status)) {
            PPORTWAVECYCLIC portWave = NULL;
            wavePort->QueryInterface(IID_IPortWaveCyclic, reinterpret_cast<PVOID*>(&portWave));
            // The slot takes over the reference from QueryInterface, so portWave is not released
            // here.
            Context->WavePorts[Pair->Slot] = portWave;
            Context->MiniportExts[Pair->Slot] = ext;
            // The reference now belongs to the slot; clearing the local keeps the Release below
            // from dropping it. If the links failed, ext is still set and is released there.
            ext = NULL;
        }
        if (NT_SUCCESS(status) && Pair->TopoHelper != PAIR_NO_TOPO_HELPER) {
            PHALCONTROL halControl = NULL;
            // For a row that names a helper, an adapter without IHalControl fails the pair.
            status = AdapterUnknown->QueryInterface(IID_IHalControl, reinterpret_cast<PVOID*>(&halControl));
            if (NT_SUCCESS(status)) {
                halControl->CreateTopoHelper(Pair->TopoHelper);
                halControl->Release();
            }
        }
        if (ext != NULL) {
            ext->Release();
        }
    }

    // Entries stay NULL for whatever was not installed: if the topology filter fails, all four are
    // NULL, and if the wave filter fails, only the first two are set.
    PUNKNOWN locals[] = {topologyPort, miniport, wavePort, waveMiniport};
    for (PUNKNOWN unknown : locals) {
        if (unknown != NULL) {
            unknown->Release();
        }
    }
    return status;
}

}  // namespace

NTSTATUS RegisterTopoWavePair(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN AdapterUnknown,
                              const TOPO_WAVE_PAIR* Pair) {
    PAGED_CODE();
    PDeviceContext context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (Pair->EnableSetting != NULL) {
        // Zero beforehand, so a read that leaves the value alone counts as disabled.
        ULONG enabled = 0;
        RegAccessDeviceSettingBinary(DeviceObject, REGACCESS_READ, &enabled, sizeof(enabled), Pair->EnableSetting);
        if (enabled == 0) {
            // A disabled pair is not an error, so the caller sees success although nothing was
            // registered.
            return STATUS_SUCCESS;
        }
    }
    // Stays NULL for a row with a port-class creator; InstallSubdevice then makes the miniport
    // itself.
    PUNKNOWN created = NULL;
    if (Pair->CreateDeviceMiniport != NULL) {
        NTSTATUS status = Pair->CreateDeviceMiniport(&created, DeviceObject);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }

    NTSTATUS status = InstallPair(DeviceObject, Irp, AdapterUnknown, Pair, context, created);
    // Drops the creator's reference whatever the outcome; InstallSubdevice took its own while it
    // worked.
    if (created != NULL) {
        created->Release();
    }
    if (!NT_SUCCESS(status) && (Pair->Flags & PAIR_OPTIONAL) != 0) {
        // Device start goes on without the pair.
        DbgPrint("[RegisterTopoWavePair] pair of slot %lu left out 0x%08X\n", Pair->Slot, status);
        return STATUS_SUCCESS;
    }
    return status;
}
