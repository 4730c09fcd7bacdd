// Device start: PCI identity, the driver-wide service objects, the adapter
// object and the registration of the miniport pairs in their order.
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

// Parses "VEN_", "DEV_" and "SUBSYS_" of the first hardware id; fields whose
// digits are missing keep their values.
NTSTATUS ReadHardwareIds(PDEVICE_OBJECT DeviceObject, PHardwareIds Ids);

// The registration order of the pairs for the given order flags and board
// type; returns how many entries of Order it filled.
ULONG ChoosePairOrder(BOOLEAN ConvFirst, BOOLEAN WaveInFirst, BOOLEAN DigitalFirst, ULONG BoardType,
                      MiniportPair Order[MiniportPairCount]);

NTSTATUS BuildUartResources(ULONG UartPort, PRESOURCELIST AdapterResources, PRESOURCELIST* Sublist);
