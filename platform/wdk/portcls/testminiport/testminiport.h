// Set-up shared by the small adapters that test the port-class layer and stand
// in for the driver in the card host: a topology and a wave-cyclic filter.
#pragma once

#include "portcls.h"

namespace testminiport {

// An analog bridge pin, as the wave and topology filters join each other and
// the card's jacks.
PCPIN_DESCRIPTOR BridgePin(KSPIN_DATAFLOW Flow, const GUID* Category);

// The topology filter of both adapters: a bridge pin in (0), a speaker pin out
// (1), and node 0, the master volume, between them.
extern const PCPIN_DESCRIPTOR kSpeakerTopologyPins[2];
extern const PCCONNECTION_DESCRIPTOR kSpeakerTopologyConnections[2];

// A port of PortClass over Miniport, registered as the subdevice Name.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PCWSTR Name, REFCLSID PortClass, PUNKNOWN Miniport,
                          PRESOURCELIST ResourceList, PPORT* OutPort);

// The topology filter and the wave-cyclic filter of one card, with the wave
// filter's pin 1 wired to the topology filter's pin 0.
NTSTATUS InstallTopologyWavePair(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList, PCWSTR TopologyName,
                                 PUNKNOWN Topology, PCWSTR WaveName, PUNKNOWN Wave);

}  // namespace testminiport
