// The registration of a miniport pair: its topology and wave filters under
// port class, the pair's slot in the device context and the bridge pins
// between the two filters.
#pragma once

#include <ntddk.h>
#include <portcls.h>

// Port-class creator form of a miniport.
typedef NTSTATUS (*PFN_CREATE_MINIPORT)(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);

// A pair whose one miniport object serves both filters.
typedef struct _TOPO_WAVE_PAIR {
    PCWSTR TopologyName;
    PCWSTR WaveName;
    ULONG Slot;        // DeviceContext pair slot
    ULONG TopoHelper;  // argument of IHalControl::CreateTopoHelper
    PFN_CREATE_MINIPORT CreateMiniport;
} TOPO_WAVE_PAIR, *PTOPO_WAVE_PAIR;

NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PCWSTR Name, REFGUID PortClassId,
                          PFN_CREATE_MINIPORT CreateMiniport, PUNKNOWN MiniportUnknown, PUNKNOWN AdapterUnknown,
                          PUNKNOWN* OutPort, PUNKNOWN* OutMiniport);

// Registers the topology and wave filters of a pair, keeps the wave port and
// the miniport's IMiniportExt in the pair's slot and connects the filters.
NTSTATUS RegisterTopoWavePair(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN AdapterUnknown,
                              const TOPO_WAVE_PAIR* Pair);
