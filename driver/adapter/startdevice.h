// Device start: PCI identity, the driver-wide service objects, the adapter
// object and the registration of the miniport pairs.
#pragma once

#include <ntddk.h>
#include <portcls.h>

#include "interfaces.h"

// The four wave/topology pairs, in the order of their table entries.
enum MiniportPair : ULONG {
    PairConverter = 0,
    PairWaveIn,
    PairDigital,
    PairAnalog,
    MiniportPairCount,
};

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

// Parses "VEN_", "DEV_" and "SUBSYS_" of the first hardware id; fields whose
// digits are missing keep their values.
NTSTATUS ReadHardwareIds(PDEVICE_OBJECT DeviceObject, PHardwareIds Ids);

// The registration order of the pairs for the given order flags and board
// type; returns how many entries of Order it filled.
ULONG ChoosePairOrder(BOOLEAN ConvFirst, BOOLEAN WaveInFirst, BOOLEAN DigitalFirst, ULONG BoardType,
                      MiniportPair Order[MiniportPairCount]);

NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PCWSTR Name, REFGUID PortClassId,
                          PFN_CREATE_MINIPORT CreateMiniport, PUNKNOWN MiniportUnknown, PUNKNOWN AdapterUnknown,
                          PUNKNOWN* OutPort, PUNKNOWN* OutMiniport);

// Registers the topology and wave filters of a pair, keeps the wave port and
// the miniport's IMiniportExt in the pair's slot and connects the filters.
NTSTATUS RegisterTopoWavePair(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN AdapterUnknown,
                              const TOPO_WAVE_PAIR* Pair);

NTSTATUS BuildUartResources(ULONG UartPort, PRESOURCELIST AdapterResources, PRESOURCELIST* Sublist);
