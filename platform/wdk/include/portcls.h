// The port-class audio framework: adapter and subdevice registration, the
// ports (Topology, WaveCyclic, MIDI, DirectMusic) and the interfaces miniports
// implement and use, filter descriptors and property/event requests, service
// groups, interrupt synchronisation, resource lists, registry keys, power
// management and the framework's helper routines.
#pragma once

#include "ntddk.h"
#include "ksmedia.h"
#include "stdunk.h"

// ---------------------------------------------------------------- class and interface ids

#define DEFINE_PCGUID_B4C9(name, l) DEFINE_GUID(name, l, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44)
DEFINE_PCGUID_B4C9(CLSID_PortWaveCyclic, 0xB4C90A2A);
DEFINE_PCGUID_B4C9(CLSID_PortTopology, 0xB4C90A32);
DEFINE_PCGUID_B4C9(CLSID_PortMidi, 0xB4C90A43);
DEFINE_PCGUID_B4C9(CLSID_PortWavePci, 0xB4C90A54);
DEFINE_PCGUID_B4C9(CLSID_MiniportDriverFmSynth, 0xB4C90AE0);
DEFINE_PCGUID_B4C9(CLSID_MiniportDriverUart, 0xB4C90AE1);
DEFINE_PCGUID_B4C9(IID_IMiniport, 0xB4C90A24);
DEFINE_PCGUID_B4C9(IID_IPort, 0xB4C90A25);
DEFINE_PCGUID_B4C9(IID_IPortWaveCyclic, 0xB4C90A26);
DEFINE_PCGUID_B4C9(IID_IMiniportWaveCyclic, 0xB4C90A27);
DEFINE_PCGUID_B4C9(IID_IMiniportWaveCyclicStream, 0xB4C90A28);
DEFINE_PCGUID_B4C9(IID_IPortTopology, 0xB4C90A30);
DEFINE_PCGUID_B4C9(IID_IMiniportTopology, 0xB4C90A31);
DEFINE_PCGUID_B4C9(IID_IPortMidi, 0xB4C90A40);
DEFINE_PCGUID_B4C9(IID_IMiniportMidi, 0xB4C90A41);
DEFINE_PCGUID_B4C9(IID_IMiniportMidiStream, 0xB4C90A42);

// {B7902FE9-FB0A-11D1-81B0-0060083316C1}
DEFINE_GUID(CLSID_PortDMus, 0xB7902FE9, 0xFB0A, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);
// {D3F0CE1C-FFFC-11D1-81B0-0060083316C1}
DEFINE_GUID(CLSID_MiniportDriverDMusUART, 0xD3F0CE1C, 0xFFFC, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);

#define DEFINE_PCGUID_22C6(name, l) DEFINE_GUID(name, l, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE)
DEFINE_PCGUID_22C6(IID_IResourceList, 0x22C6AC60);
DEFINE_PCGUID_22C6(IID_IDmaChannel, 0x22C6AC61);
DEFINE_PCGUID_22C6(IID_IDmaChannelSlave, 0x22C6AC62);
DEFINE_PCGUID_22C6(IID_IInterruptSync, 0x22C6AC63);
DEFINE_PCGUID_22C6(IID_IServiceSink, 0x22C6AC64);
DEFINE_PCGUID_22C6(IID_IServiceGroup, 0x22C6AC65);

// {E8DA4302-F304-11D0-95BE-00C04FB925D3}
DEFINE_GUID(IID_IRegistryKey, 0xE8DA4302, 0xF304, 0x11D0, 0x95, 0xBE, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
// {A80F29C4-5498-11D2-95D9-00C04FB925D3}
DEFINE_GUID(IID_IPortEvents, 0xA80F29C4, 0x5498, 0x11D2, 0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
// {793417D0-35FE-11D1-AD08-00A0C90AB1B0}
DEFINE_GUID(IID_IAdapterPowerManagement, 0x793417D0, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0);
// {3DD648B8-969F-11D1-95A9-00C04FB925D3}
DEFINE_GUID(IID_IPowerNotify, 0x3DD648B8, 0x969F, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
// {1915C967-3299-48CB-A3E4-69FD1D1B306E}
DEFINE_GUID(IID_IDrmAudioStream, 0x1915C967, 0x3299, 0x48CB, 0xA3, 0xE4, 0x69, 0xFD, 0x1D, 0x1B, 0x30, 0x6E);
// {7D89A7BB-869B-4567-8DBE-1E168CC853DE}
DEFINE_GUID(IID_IPortClsVersion, 0x7D89A7BB, 0x869B, 0x4567, 0x8D, 0xBE, 0x1E, 0x16, 0x8C, 0xC8, 0x53, 0xDE);

// ---------------------------------------------------------------- constants

// The area port class keeps at the front of an adapter's device extension.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

#define PCFILTER_NODE KSFILTER_NODE

#define PCPROPERTY_ITEM_FLAG_GET            KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET            KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT   KSPROPERTY_TYPE_BASICSUPPORT
#define PCPROPERTY_ITEM_FLAG_DEFAULTVALUES  KSPROPERTY_TYPE_DEFAULTVALUES
#define PCPROPERTY_ITEM_FLAG_SERIALIZERAW   KSPROPERTY_TYPE_SERIALIZERAW
#define PCPROPERTY_ITEM_FLAG_UNSERIALIZERAW KSPROPERTY_TYPE_UNSERIALIZERAW
#define PCPROPERTY_ITEM_FLAG_SERIALIZESIZE  KSPROPERTY_TYPE_SERIALIZESIZE
#define PCPROPERTY_ITEM_FLAG_SERIALIZE \
    (PCPROPERTY_ITEM_FLAG_SERIALIZERAW | PCPROPERTY_ITEM_FLAG_UNSERIALIZERAW | PCPROPERTY_ITEM_FLAG_SERIALIZESIZE)

#define PCEVENT_ITEM_FLAG_ENABLE       KSEVENT_TYPE_ENABLE
#define PCEVENT_ITEM_FLAG_ONESHOT      KSEVENT_TYPE_ONESHOT
#define PCEVENT_ITEM_FLAG_BASICSUPPORT KSEVENT_TYPE_BASICSUPPORT

#define PCEVENT_VERB_NONE    0
#define PCEVENT_VERB_ADD     1
#define PCEVENT_VERB_REMOVE  2
#define PCEVENT_VERB_SUPPORT 4

#define PCMETHOD_ITEM_FLAG_NONE         KSMETHOD_TYPE_NONE
#define PCMETHOD_ITEM_FLAG_READ         KSMETHOD_TYPE_READ
#define PCMETHOD_ITEM_FLAG_WRITE        KSMETHOD_TYPE_WRITE
#define PCMETHOD_ITEM_FLAG_BASICSUPPORT KSMETHOD_TYPE_BASICSUPPORT

#define PCFILTER_DESCRIPTOR_VERSION 0

// ---------------------------------------------------------------- descriptors and requests

struct _PCPROPERTY_REQUEST;
struct _PCEVENT_REQUEST;
struct _PCMETHOD_REQUEST;
typedef struct _PCPROPERTY_REQUEST PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;
typedef struct _PCEVENT_REQUEST PCEVENT_REQUEST, *PPCEVENT_REQUEST;
typedef struct _PCMETHOD_REQUEST PCMETHOD_REQUEST, *PPCMETHOD_REQUEST;

typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST PropertyRequest);
typedef NTSTATUS (*PCPFNEVENT_HANDLER)(PPCEVENT_REQUEST EventRequest);
typedef NTSTATUS (*PCPFNMETHOD_HANDLER)(PPCMETHOD_REQUEST MethodRequest);

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;
static_assert(sizeof(PCPROPERTY_ITEM) == 24);

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNMETHOD_HANDLER Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;
static_assert(sizeof(PCEVENT_ITEM) == 24);

typedef struct {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;
static_assert(sizeof(PCAUTOMATION_TABLE) == 56);

#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTable, PropertyTable)                 \
    const PCAUTOMATION_TABLE AutomationTable = {sizeof(PropertyTable[0]),              \
                                                RTL_NUMBER_OF(PropertyTable),          \
                                                (const PCPROPERTY_ITEM*)PropertyTable, \
                                                0,                                     \
                                                0,                                     \
                                                NULL,                                  \
                                                0,                                     \
                                                0,                                     \
                                                NULL,                                  \
                                                0}
#define DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationTable, PropertyTable, EventTable)                           \
    const PCAUTOMATION_TABLE AutomationTable = {                                                                   \
        sizeof(PropertyTable[0]), RTL_NUMBER_OF(PropertyTable), (const PCPROPERTY_ITEM*)PropertyTable, 0, 0, NULL, \
        sizeof(EventTable[0]),    RTL_NUMBER_OF(EventTable),    (const PCEVENT_ITEM*)EventTable,       0}

typedef struct {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;
static_assert(sizeof(PCPIN_DESCRIPTOR) == 112);

typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;
static_assert(sizeof(PCNODE_DESCRIPTOR) == 32);

typedef KSTOPOLOGY_CONNECTION PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;
static_assert(sizeof(PCCONNECTION_DESCRIPTOR) == 16);

typedef struct {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;
static_assert(sizeof(PCFILTER_DESCRIPTOR) == 80);

struct _PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;  // the miniport (its interface for the port)
    PUNKNOWN MinorTarget;  // the stream, for requests on a pin; else NULL
    ULONG Node;            // the node, or ULONG(-1)
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;  // KSPROPERTY_TYPE_GET, _SET or _BASICSUPPORT (with the other flags)
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;  // in: the value buffer's size; out: bytes of the answer
    PVOID Value;
    PIRP Irp;
};
static_assert(sizeof(PCPROPERTY_REQUEST) == 72);

struct _PCEVENT_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCEVENT_ITEM* EventItem;
    PKSEVENT_ENTRY EventEntry;
    ULONG Verb;
    PIRP Irp;
};

struct _PCMETHOD_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCMETHOD_ITEM* MethodItem;
    ULONG Verb;
};

// ---------------------------------------------------------------- resource lists

DECLARE_INTERFACE_(IResourceList, IUnknown) {
    STDMETHOD_(ULONG, NumberOfEntries)(THIS) PURE;
    STDMETHOD_(ULONG, NumberOfEntriesOfType)(THIS_ CM_RESOURCE_TYPE Type) PURE;
    STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindTranslatedEntry)(THIS_ CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindUntranslatedEntry)(THIS_ CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(NTSTATUS, AddEntry)
    (THIS_ PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated, PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) PURE;
    STDMETHOD_(NTSTATUS, AddEntryFromParent)
    (THIS_ struct IResourceList * Parent, CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(PCM_RESOURCE_LIST, TranslatedList)(THIS) PURE;
    STDMETHOD_(PCM_RESOURCE_LIST, UntranslatedList)(THIS) PURE;

    ULONG NumberOfPorts() {
        return NumberOfEntriesOfType(CmResourceTypePort);
    }
    ULONG NumberOfInterrupts() {
        return NumberOfEntriesOfType(CmResourceTypeInterrupt);
    }
    ULONG NumberOfMemories() {
        return NumberOfEntriesOfType(CmResourceTypeMemory);
    }
    ULONG NumberOfDmas() {
        return NumberOfEntriesOfType(CmResourceTypeDma);
    }
    PCM_PARTIAL_RESOURCE_DESCRIPTOR FindTranslatedPort(ULONG n) {
        return FindTranslatedEntry(CmResourceTypePort, n);
    }
    PCM_PARTIAL_RESOURCE_DESCRIPTOR FindTranslatedInterrupt(ULONG n) {
        return FindTranslatedEntry(CmResourceTypeInterrupt, n);
    }
    PCM_PARTIAL_RESOURCE_DESCRIPTOR FindTranslatedMemory(ULONG n) {
        return FindTranslatedEntry(CmResourceTypeMemory, n);
    }
    PCM_PARTIAL_RESOURCE_DESCRIPTOR FindUntranslatedPort(ULONG n) {
        return FindUntranslatedEntry(CmResourceTypePort, n);
    }
    PCM_PARTIAL_RESOURCE_DESCRIPTOR FindUntranslatedInterrupt(ULONG n) {
        return FindUntranslatedEntry(CmResourceTypeInterrupt, n);
    }
    NTSTATUS AddPortFromParent(struct IResourceList * Parent, ULONG n) {
        return AddEntryFromParent(Parent, CmResourceTypePort, n);
    }
    NTSTATUS AddInterruptFromParent(struct IResourceList * Parent, ULONG n) {
        return AddEntryFromParent(Parent, CmResourceTypeInterrupt, n);
    }
};
typedef IResourceList* PRESOURCELIST;

// ---------------------------------------------------------------- DMA channels

struct _DMA_ADAPTER;
typedef struct _DMA_ADAPTER* PADAPTER_OBJECT;

DECLARE_INTERFACE_(IDmaChannel, IUnknown) {
    STDMETHOD_(NTSTATUS, AllocateBuffer)(THIS_ ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) PURE;
    STDMETHOD_(void, FreeBuffer)(THIS) PURE;
    STDMETHOD_(ULONG, TransferCount)(THIS) PURE;
    STDMETHOD_(ULONG, MaximumBufferSize)(THIS) PURE;
    STDMETHOD_(ULONG, AllocatedBufferSize)(THIS) PURE;
    STDMETHOD_(ULONG, BufferSize)(THIS) PURE;
    STDMETHOD_(void, SetBufferSize)(THIS_ ULONG BufferSize) PURE;
    STDMETHOD_(PVOID, SystemAddress)(THIS) PURE;
    STDMETHOD_(PHYSICAL_ADDRESS, PhysicalAddress)(THIS) PURE;
    STDMETHOD_(PADAPTER_OBJECT, GetAdapterObject)(THIS) PURE;
    STDMETHOD_(void, CopyTo)(THIS_ PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
    STDMETHOD_(void, CopyFrom)(THIS_ PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
};
typedef IDmaChannel* PDMACHANNEL;

DECLARE_INTERFACE_(IDmaChannelSlave, IDmaChannel) {
    STDMETHOD_(NTSTATUS, Start)(THIS_ ULONG MapSize, BOOLEAN WriteToDevice) PURE;
    STDMETHOD_(NTSTATUS, Stop)(THIS) PURE;
    STDMETHOD_(ULONG, ReadCounter)(THIS) PURE;
    STDMETHOD_(NTSTATUS, WaitForTC)(THIS_ ULONG Timeout) PURE;
};
typedef IDmaChannelSlave* PDMACHANNELSLAVE;

typedef enum { Width8Bits, Width16Bits, Width32Bits, MaximumDmaWidth } DMA_WIDTH;
typedef enum { Compatible, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed } DMA_SPEED;

// ---------------------------------------------------------------- service sinks and groups

DECLARE_INTERFACE_(IServiceSink, IUnknown) {
    STDMETHOD_(void, RequestService)(THIS) PURE;
};
typedef IServiceSink* PSERVICESINK;

DECLARE_INTERFACE_(IServiceGroup, IServiceSink) {
    STDMETHOD_(NTSTATUS, AddMember)(THIS_ PSERVICESINK pServiceSink) PURE;
    STDMETHOD_(void, RemoveMember)(THIS_ PSERVICESINK pServiceSink) PURE;
    STDMETHOD_(void, SupportDelayedService)(THIS) PURE;
    STDMETHOD_(void, RequestDelayedService)(THIS_ ULONGLONG ullDelay) PURE;
    STDMETHOD_(void, CancelDelayedService)(THIS) PURE;
};
typedef IServiceGroup* PSERVICEGROUP;

// ---------------------------------------------------------------- interrupt synchronisation

typedef enum {
    InterruptSyncModeNormal = 1,  // service routines run in order until one claims the interrupt
    InterruptSyncModeAll,         // every routine runs once
    InterruptSyncModeRepeat,      // all run again while any claims it
} INTERRUPTSYNCMODE;

struct IInterruptSync;
typedef NTSTATUS (*PINTERRUPTSYNCROUTINE)(struct IInterruptSync* InterruptSync, PVOID DynamicContext);

DECLARE_INTERFACE_(IInterruptSync, IUnknown) {
    STDMETHOD_(NTSTATUS, CallSynchronizedRoutine)(THIS_ PINTERRUPTSYNCROUTINE Routine, PVOID DynamicContext) PURE;
    STDMETHOD_(PKINTERRUPT, GetKInterrupt)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Connect)(THIS) PURE;
    STDMETHOD_(void, Disconnect)(THIS) PURE;
    STDMETHOD_(NTSTATUS, RegisterServiceRoutine)
    (THIS_ PINTERRUPTSYNCROUTINE Routine, PVOID DynamicContext, BOOLEAN First) PURE;
};
typedef IInterruptSync* PINTERRUPTSYNC;

// ---------------------------------------------------------------- registry keys

typedef enum {
    GeneralRegistryKey,
    DeviceRegistryKey,
    DriverRegistryKey,
    HwProfileRegistryKey,
    DeviceInterfaceRegistryKey,
} PORT_CLASS_REGISTRY_KEY_TYPE;

struct _RTL_QUERY_REGISTRY_TABLE;
typedef struct _RTL_QUERY_REGISTRY_TABLE* PRTL_QUERY_REGISTRY_TABLE;

DECLARE_INTERFACE_(IRegistryKey, IUnknown) {
    STDMETHOD_(NTSTATUS, QueryKey)
    (THIS_ KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length, PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, EnumerateKey)
    (THIS_ ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
     PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, QueryValueKey)
    (THIS_ PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
     ULONG Length, PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, EnumerateValueKey)
    (THIS_ ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation, ULONG Length,
     PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, SetValueKey)(THIS_ PUNICODE_STRING ValueName, ULONG Type, PVOID Data, ULONG DataSize) PURE;
    STDMETHOD_(NTSTATUS, QueryRegistryValues)(THIS_ PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context) PURE;
    STDMETHOD_(NTSTATUS, NewSubKey)
    (THIS_ struct IRegistryKey * *RegistrySubKey, PUNKNOWN OuterUnknown, ACCESS_MASK DesiredAccess,
     PUNICODE_STRING SubKeyName, ULONG CreateOptions, PULONG Disposition) PURE;
    STDMETHOD_(NTSTATUS, DeleteKey)(THIS) PURE;
};
typedef IRegistryKey* PREGISTRYKEY;

// ---------------------------------------------------------------- ports and miniports

DECLARE_INTERFACE_(IPort, IUnknown) {
    STDMETHOD_(NTSTATUS, Init)
    (THIS_ PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
     PRESOURCELIST ResourceList) PURE;
    STDMETHOD_(NTSTATUS, GetDeviceProperty)
    (THIS_ DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, NewRegistryKey)
    (THIS_ PREGISTRYKEY * OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
     POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions, PULONG Disposition) PURE;
};
typedef IPort* PPORT;

DECLARE_INTERFACE_(IMiniport, IUnknown) {
    STDMETHOD_(NTSTATUS, GetDescription)(THIS_ PPCFILTER_DESCRIPTOR * Description) PURE;
    STDMETHOD_(NTSTATUS, DataRangeIntersection)
    (THIS_ ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
     PVOID ResultantFormat, PULONG ResultantFormatLength) PURE;
};
typedef IMiniport* PMINIPORT;

DECLARE_INTERFACE_(IPortTopology, IPort){};
typedef IPortTopology* PPORTTOPOLOGY;

DECLARE_INTERFACE_(IMiniportTopology, IMiniport) {
    STDMETHOD_(NTSTATUS, Init)(THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) PURE;
};
typedef IMiniportTopology* PMINIPORTTOPOLOGY;

DECLARE_INTERFACE_(IPortWaveCyclic, IPort) {
    STDMETHOD_(void, Notify)(THIS_ PSERVICEGROUP ServiceGroup) PURE;
    STDMETHOD_(NTSTATUS, NewSlaveDmaChannel)
    (THIS_ PDMACHANNELSLAVE * DmaChannel, PUNKNOWN OuterUnknown, PRESOURCELIST ResourceList, ULONG DmaIndex,
     ULONG MaximumLength, BOOLEAN DemandMode, DMA_SPEED DmaSpeed) PURE;
    STDMETHOD_(NTSTATUS, NewMasterDmaChannel)
    (THIS_ PDMACHANNEL * DmaChannel, PUNKNOWN OuterUnknown, PRESOURCELIST ResourceList, ULONG MaximumLength,
     BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses, DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed) PURE;
};
typedef IPortWaveCyclic* PPORTWAVECYCLIC;

DECLARE_INTERFACE_(IMiniportWaveCyclicStream, IUnknown) {
    STDMETHOD_(NTSTATUS, SetFormat)(THIS_ PKSDATAFORMAT DataFormat) PURE;
    STDMETHOD_(ULONG, SetNotificationFreq)(THIS_ ULONG Interval, PULONG FramingSize) PURE;
    STDMETHOD_(NTSTATUS, SetState)(THIS_ KSSTATE State) PURE;
    STDMETHOD_(NTSTATUS, GetPosition)(THIS_ PULONG Position) PURE;
    STDMETHOD_(NTSTATUS, NormalizePhysicalPosition)(THIS_ PLONGLONG PhysicalPosition) PURE;
    STDMETHOD_(void, Silence)(THIS_ PVOID Buffer, ULONG ByteCount) PURE;
};
typedef IMiniportWaveCyclicStream* PMINIPORTWAVECYCLICSTREAM;

// The methods a cyclic wave stream class declares, in one line of its class.
#define IMP_IMiniportWaveCyclicStream                                                       \
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat) override;                   \
    STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG Interval, PULONG FramingSize) override;  \
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State) override;                               \
    STDMETHODIMP_(NTSTATUS) GetPosition(PULONG Position) override;                          \
    STDMETHODIMP_(NTSTATUS) NormalizePhysicalPosition(PLONGLONG PhysicalPosition) override; \
    STDMETHODIMP_(void) Silence(PVOID Buffer, ULONG ByteCount) override

DECLARE_INTERFACE_(IMiniportWaveCyclic, IMiniport) {
    STDMETHOD_(NTSTATUS, Init)(THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) PURE;
    STDMETHOD_(NTSTATUS, NewStream)
    (THIS_ PMINIPORTWAVECYCLICSTREAM * Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,
     PKSDATAFORMAT DataFormat, PDMACHANNEL * DmaChannel, PSERVICEGROUP * ServiceGroup) PURE;
};
typedef IMiniportWaveCyclic* PMINIPORTWAVECYCLIC;

DECLARE_INTERFACE_(IPortMidi, IPort) {
    STDMETHOD_(void, Notify)(THIS_ PSERVICEGROUP ServiceGroup) PURE;
    STDMETHOD_(void, RegisterServiceGroup)(THIS_ PSERVICEGROUP ServiceGroup) PURE;
};
typedef IPortMidi* PPORTMIDI;

DECLARE_INTERFACE_(IMiniportMidiStream, IUnknown) {
    STDMETHOD_(NTSTATUS, SetFormat)(THIS_ PKSDATAFORMAT DataFormat) PURE;
    STDMETHOD_(NTSTATUS, SetState)(THIS_ KSSTATE State) PURE;
    STDMETHOD_(NTSTATUS, Read)(THIS_ PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) PURE;
    STDMETHOD_(NTSTATUS, Write)(THIS_ PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) PURE;
};
typedef IMiniportMidiStream* PMINIPORTMIDISTREAM;

DECLARE_INTERFACE_(IMiniportMidi, IMiniport) {
    STDMETHOD_(NTSTATUS, Init)
    (THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port, PSERVICEGROUP * ServiceGroup) PURE;
    STDMETHOD_(void, Service)(THIS) PURE;
    STDMETHOD_(NTSTATUS, NewStream)
    (THIS_ PMINIPORTMIDISTREAM * Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,
     PKSDATAFORMAT DataFormat, PSERVICEGROUP * ServiceGroup) PURE;
};
typedef IMiniportMidi* PMINIPORTMIDI;

// ---------------------------------------------------------------- events, power, DRM

DECLARE_INTERFACE_(IPortEvents, IUnknown) {
    STDMETHOD_(void, AddEventToEventList)(THIS_ PKSEVENT_ENTRY EventEntry) PURE;
    STDMETHOD_(void, GenerateEventList)
    (THIS_ GUID * Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent, ULONG NodeId) PURE;
};
typedef IPortEvents* PPORTEVENTS;

DECLARE_INTERFACE_(IAdapterPowerManagement, IUnknown) {
    STDMETHOD_(void, PowerChangeState)(THIS_ POWER_STATE NewState) PURE;
    STDMETHOD_(NTSTATUS, QueryPowerChangeState)(THIS_ POWER_STATE NewStateQuery) PURE;
    STDMETHOD_(NTSTATUS, QueryDeviceCapabilities)(THIS_ PDEVICE_CAPABILITIES PowerDeviceCaps) PURE;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

DECLARE_INTERFACE_(IPowerNotify, IUnknown) {
    STDMETHOD_(void, PowerChangeNotify)(THIS_ POWER_STATE PowerState) PURE;
};
typedef IPowerNotify* PPOWERNOTIFY;

DECLARE_INTERFACE_(IDrmAudioStream, IUnknown) {
    STDMETHOD_(NTSTATUS, SetContentId)(THIS_ ULONG ContentId, PCDRMRIGHTS DrmRights) PURE;
};
typedef IDrmAudioStream* PDRMAUDIOSTREAM;

#define IMP_IDrmAudioStream STDMETHODIMP_(NTSTATUS) SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) override

enum {
    kVersionInvalid = -1,
    kVersionWin98,
    kVersionWin98SE,
    kVersionWin2K,
    kVersionWin98SE_QFE2,
    kVersionWin2K_SP2,
    kVersionWinME,
    kVersionWin98SE_QFE3,
    kVersionWinME_QFE1,
    kVersionWinXP,
    kVersionWinXPSP1,
    kVersionWinServer2003,
    kVersionWin2K_UAAQFE,
    kVersionWinXP_UAAQFE,
    kVersionWinServer2003_UAAQFE,
};

DECLARE_INTERFACE_(IPortClsVersion, IUnknown) {
    STDMETHOD_(DWORD, GetVersion)(THIS) PURE;
};
typedef IPortClsVersion* PPORTCLSVERSION;

// ---------------------------------------------------------------- framework routines

typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);
// A creator in the port-class form: makes an object, aggregated by OuterUnknown
// when one is given, and returns its non-delegating unknown with one reference.
typedef NTSTATUS (*PFNCREATEINSTANCE)(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status);
NTSTATUS PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp);

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID ClassId);
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin);
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1);

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown);
NTSTATUS PcNewInterruptSync(PINTERRUPTSYNC* OutInterruptSync, PUNKNOWN OuterUnknown, PRESOURCELIST ResourceList,
                            ULONG ResourceIndex, INTERRUPTSYNCMODE Mode);
NTSTATUS PcNewResourceList(PRESOURCELIST* OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                           PCM_RESOURCE_LIST TranslatedResources, PCM_RESOURCE_LIST UntranslatedResources);
NTSTATUS PcNewResourceSublist(PRESOURCELIST* OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                              PRESOURCELIST ParentList, ULONG MaximumEntries);
NTSTATUS PcNewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                          ACCESS_MASK DesiredAccess, PVOID DeviceObject, PVOID SubDevice,
                          POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions, PULONG Disposition);
NTSTATUS PcGetDeviceProperty(PVOID DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength);
// 100-ns units elapsed since `Since`; PcGetTimeInterval(0) is the current time.
ULONGLONG PcGetTimeInterval(ULONGLONG Since);
