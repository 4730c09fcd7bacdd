// The registration of a miniport pair: its topology and wave filters under
// port class, the pair's slot in the device context and the bridge pins
// between the two filters.
#pragma once

#include <ntddk.h>
#include <portcls.h>

// Port-class creator form of a miniport.
typedef NTSTATUS (*PFN_CREATE_MINIPORT)(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);
// Creator of a miniport that keeps the device object from its construction.
typedef NTSTATUS (*PFN_CREATE_DEVICE_MINIPORT)(PUNKNOWN* Unknown, PDEVICE_OBJECT DeviceObject);

// TopoHelper of a pair that asks the adapter for no topology helper.
#define PAIR_NO_TOPO_HELPER MAXULONG

// A failing physical connection between the two filters fails the pair.
#define PAIR_CONNECTIONS_CHECKED 0x1
// A pair that fails to register is left out and device start goes on.
#define PAIR_OPTIONAL 0x2

// One row per pair: a pair whose one miniport object serves both filters.
typedef struct _TOPO_WAVE_PAIR {
    PCWSTR TopologyName;
    PCWSTR WaveName;
    ULONG Slot;        // DeviceContext pair slot
    ULONG TopoHelper;  // argument of IHalControl::CreateTopoHelper, or PAIR_NO_TOPO_HELPER
    // Exactly one of the two creators.
    PFN_CREATE_MINIPORT CreateMiniport;
    PFN_CREATE_DEVICE_MINIPORT CreateDeviceMiniport;
    // NULL for a pair that always exists; else the device setting that must
    // be non-zero for the pair to be registered.
    PCWSTR EnableSetting;
    ULONG Flags;  // PAIR_CONNECTIONS_CHECKED, PAIR_OPTIONAL
} TOPO_WAVE_PAIR, *PTOPO_WAVE_PAIR;

NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PCWSTR Name, REFGUID PortClassId,
                          PFN_CREATE_MINIPORT CreateMiniport, PUNKNOWN MiniportUnknown, PUNKNOWN AdapterUnknown,
                          PUNKNOWN* OutPort, PUNKNOWN* OutMiniport);

// Registers the topology and wave filters of a pair, connects their bridge
// pins, keeps the wave port and the miniport's IMiniportExt in the pair's
// slot and asks the adapter for the pair's topology helper.
NTSTATUS RegisterTopoWavePair(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN AdapterUnknown,
                              const TOPO_WAVE_PAIR* Pair);
