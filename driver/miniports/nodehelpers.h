// The node and jack property helpers the digital and wave-in pairs share.
#pragma once

#include <ntddk.h>
#include <portcls.h>

#include "nodelist.h"

// KSPROPSETID_Jack on a topology filter whose only jack is an optical rear
// connector: the pin named by the instance, mapped to its logical id, must not
// be the bridge.
NTSTATUS HandleOpticalJack(PPCPROPERTY_REQUEST Request, PID_PAIR TopologyPins, ULONG BridgeLogicalId);
// KSPROPERTY_AUDIO_MUTE on a node whose node-value record holds the value; a
// SET's new value is returned in *Set (NULL when the caller needs none).
NTSTATUS HandleMuteNode(PPCPROPERTY_REQUEST Request, CNodeValueStore* Store, PULONG Set);
// The record of a KS node number, or NULL.
NodeValueRecord* RecordOfNode(CNodeValueStore* Store, ULONG Node);
