// The converter's settings as effect parameter nodes: a property of the
// converter's private set (kind 1) or a listener of a topology node (kind 2).
#pragma once

#include <ntddk.h>
#include <portcls.h>

#include "FxParamNode.h"
#include "convif.h"

// A GET whose first word is this magic answers the node's id and kind.
#define NODE_ID_MAGIC      0xABCDEF
#define NODE_KIND_PROPERTY 1
#define NODE_KIND_LISTENER 2

// Target is not referenced: the manager that owns the node outlives it.
NTSTATUS CreateConvPropertyNode(PCONVDSPCONTROL Target, ULONG Id, ULONG Kind, IFxParamNode** Node);
