// Lists the miniports build their filters with: pairs of numbers (logical id
// and pin or node number), and the node-value records that hold, persist and
// report the value of each topology control.
#pragma once

#include <ntddk.h>

struct IFxParamNode;

// ---------------------------------------------------------------- id pairs

// One pair node: Value0 and Value1 as AppendIdPair stored them.
typedef struct _ID_PAIR {
    ULONG Value0;
    ULONG Value1;
    struct _ID_PAIR* Next;
} ID_PAIR, *PID_PAIR;

// Appends {Value0 = B, Value1 = A} at the tail of the list in *List.
NTSTATUS AppendIdPair(PID_PAIR* List, ULONG A, ULONG B);
// Frees every pair node and clears *List.
VOID FreeIdPairs(PID_PAIR* List);
// Value0 of the first pair whose Value1 is Key, or MAXULONG.
ULONG LookupIdPair(PID_PAIR List, ULONG Key);

// ---------------------------------------------------------------- node-value records

class CNodeValueStore;

// A listener of a record: the adapter's node-control objects and the effect
// parameter nodes.
typedef struct _NODE_LISTENER {
    ULONG Index;
    IFxParamNode* Object;
    struct _NODE_LISTENER* Next;
} NODE_LISTENER, *PNODE_LISTENER;

// One topology control value. Right is MAXULONG for a mono control.
struct NodeValueRecord {
    ULONG Left;
    ULONG Right;
    PNODE_LISTENER Listeners;
    CNodeValueStore* Store;
    ULONG Index;  // row of the setting-name table
    ULONG Node;   // KS node number, MAXULONG for a record without a node
    NodeValueRecord* Next;

    BOOLEAN IsStereo() const { return Right != MAXULONG; }
    // Channel 0 or 1; stores, tells every listener and persists.
    VOID SetValue(ULONG Value, ULONG Channel);
    // Setting index and stereo flag, then the first listener fills the block.
    NTSTATUS GetInfo(PVOID Block32);
    // Appends Object and tells it both current values.
    VOID AttachListener(IFxParamNode* Object);
};

// Optional listener for AddRecord.
typedef struct _NODE_LISTENER_INIT {
    IFxParamNode* Object;
    BOOLEAN Stereo;
} NODE_LISTENER_INIT, *PNODE_LISTENER_INIT;

class CNodeValueStore {
public:
    // Non-paged, tag "TOPO". Instance is the miniport's port type (0 analog).
    static CNodeValueStore* Create(PDEVICE_OBJECT DeviceObject, ULONG Instance);
    // Frees every record with its listeners (releasing them), then the store.
    static VOID Destroy(CNodeValueStore* Store);

    NTSTATUS AddRecord(ULONG Node, ULONG Index, const NODE_LISTENER_INIT* Listener, ULONG Initial);
    // Reads (1) or writes (2) the value of setting Name for a channel (0 left,
    // 1 right, MAXULONG none).
    NTSTATUS AccessSetting(ULONG Operation, ULONG Channel, PULONG Value, PCWSTR Name);
    NodeValueRecord* First() const { return m_pFirst; }

private:
    NodeValueRecord* m_pFirst;
    PDEVICE_OBJECT m_pDeviceObject;
    ULONG m_ulInstance;
};

// The persisted name of a setting index, or NULL when it has none.
PCWSTR NodeSettingName(ULONG Index);

// The first record whose setting index is Index: STATUS_SUCCESS, or
// STATUS_INVALID_PARAMETER with *Record NULL.
NTSTATUS FindTopologyNode(CNodeValueStore* Store, ULONG Index, NodeValueRecord** Record);
// Index 0 the left (first) value, 1 the right (second); any other MAXULONG.
ULONG GetIdPairValue(const ID_PAIR* Pair, ULONG Index);
ULONG GetIdPairValue(const NodeValueRecord* Record, ULONG Index);
