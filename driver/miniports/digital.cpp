// CDigitalMiniport: the digital pair's descriptors, formats, streams, mute
// node, jack and endpoint naming.
#include "digital.h"
#include "nodehelpers.h"

#include <ksmedia.h>

#include "boardrates.h"
#include "devicecontext.h"
#include "pooltag.h"
#include "regaccess.h"
#include "topologynames.h"
#include "wavestream.h"

#define DIGITAL_POOL_TAG PoolTag("PcCr")
#define STREAM_TAG       PoolTag("PcNw")

#define DIGITAL_SELECTOR      1   // the HAL's index of this pair
#define NODE_SETTING_AC3_MUTE 70  // row "Ac3Mute" of the setting-name table

// Logical ids.
#define LOGICAL_RENDER_PIN  4
#define LOGICAL_WAVE_BRIDGE 5
#define LOGICAL_SPDIF_NODE  8
#define LOGICAL_TOPO_BRIDGE 12
#define LOGICAL_JACK_PIN    15
#define LOGICAL_MUTE_NODE   70
#define LOGICAL_SELECTOR    71

#define RENDER_RANGES 6

namespace {

// The fixed 2 is the range's maximum channel count, so DataRangeIntersection, which takes the
// smaller maximum of both sides, settles on stereo at most for these ranges. Bits and rates come
// as minimum and maximum pairs.
#define DIGITAL_RANGE(SubFormat, Bits0, Bits1, Rate0, Rate1)                                                           \
    {                                                                                                                  \
        {sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, SubFormat, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}, \
            2, Bits0, Bits1, Rate0, Rate1                                                                              \
    }

// The render pin's ranges before they are narrowed to the board's rates.
constexpr KSDATARANGE_AUDIO kRenderRanges[] = {
    DIGITAL_RANGE(KSDATAFORMAT_SUBTYPE_PCM, 16, 24, 44100, 44100),
    DIGITAL_RANGE(KSDATAFORMAT_SUBTYPE_PCM, 16, 24, 48000, 48000),
    DIGITAL_RANGE(KSDATAFORMAT_SUBTYPE_PCM, 16, 24, 96000, 96000),
    DIGITAL_RANGE(KSDATAFORMAT_SUBTYPE_PCM, 16, 24, 192000, 192000),
    DIGITAL_RANGE(KSDATAFORMAT_SUBTYPE_WMA_SPDIF, 16, 16, 44100, 48000),
    DIGITAL_RANGE(KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, 16, 16, 48000, 48000),
};

// A plain KSDATARANGE is shorter than KSDATARANGE_AUDIO, so an intersection against a bridge pin's
// range ends at the size test in DataRangeIntersection with STATUS_NO_MATCH.
constexpr KSDATARANGE kAnalogRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE}};
constexpr PKSDATARANGE kAnalogList[] = {const_cast<PKSDATARANGE>(&kAnalogRange)};

// Both jack properties go to the same handler. TopologyFilter puts this table on the filter itself
// rather than on a pin or a node.
const PCPROPERTY_ITEM kJackProperties[] = {
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     CDigitalMiniport::PropertyJack},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     CDigitalMiniport::PropertyJack}};
DEFINE_PCAUTOMATION_TABLE_PROP(kJackAutomation, kJackProperties);

// Hangs on node 0 of the topology filter. The verb flags let basic-support queries reach
// PropertyMute too, which is why it has to tell them from real sets.
const PCPROPERTY_ITEM kMuteProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     CDigitalMiniport::PropertyMute}};
DEFINE_PCAUTOMATION_TABLE_PROP(kMuteAutomation, kMuteProperties);

// Builds a bridge pin. Communication NONE and the zero instance counts left by the value
// initialisation mean that no stream can be opened on it; it only marks where the path enters or
// leaves the filter.
constexpr PCPIN_DESCRIPTOR AnalogPin(KSPIN_DATAFLOW Flow, const GUID* Category, const GUID* Name) {
    PCPIN_DESCRIPTOR pin{};
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = kAnalogList;
    pin.KsPinDescriptor.DataFlow = Flow;
    pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
    pin.KsPinDescriptor.Category = Category;
    pin.KsPinDescriptor.Name = Name;
    return pin;
}

// ---- topology filter: bridge -> mute [-> selector] -> S/PDIF jack

// The bridge and the jack, in the order of their logical ids.
constexpr PCPIN_DESCRIPTOR kTopologyPins[] = {
    AnalogPin(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO, NULL),
    AnalogPin(KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPDIF_INTERFACE, &NAME_G9),
};
// The index of an entry here becomes its pin number in BuildTopologyDescriptor, so this list and
// kTopologyPins must keep the same order and length: logical 12 is pin 0 and logical 15 is pin 1.
constexpr ULONG kTopologyLogicalPins[] = {LOGICAL_TOPO_BRIDGE, LOGICAL_JACK_PIN};
// Node 0: the output mute, its two values persisted as "Ac3Mute"; node 1:
// the selector, which the oldest OS level goes without.
constexpr PCNODE_DESCRIPTOR kTopologyNodes[] = {
    {0, &kMuteAutomation, &KSNODETYPE_MUTE, NULL},
    {0, NULL, &KSNODETYPE_MUX, NULL},
};
// Each row reads from node, from pin, to node, to pin. On a node, pin 1 is the input and pin 0 the
// output; on PCFILTER_NODE the number is a filter pin. The path is filter pin 0, mute, selector,
// filter pin 1.
constexpr PCCONNECTION_DESCRIPTOR kSelectorConnections[] = {
    {PCFILTER_NODE, 0, 0, 1},
    {0, 0, 1, 1},
    {1, 0, PCFILTER_NODE, 1},
};
// The same path without node 1: the mute's output goes straight to filter pin 1.
constexpr PCCONNECTION_DESCRIPTOR kDirectConnections[] = {
    {PCFILTER_NODE, 0, 0, 1},
    {0, 0, PCFILTER_NODE, 1},
};

// The HAL may disable the pair's input, which leaves the filter without pins
// and so without connections; whether it does and the OS level are known only
// at Init, so there is a filter for each case.
constexpr PCFILTER_DESCRIPTOR TopologyFilter(BOOLEAN Pins, BOOLEAN Selector) {
    // The node table is shared by all variants and merely cut short by the count, which works
    // because the selector is its last entry. The nodes stay declared even when the filter has no
    // pins.
    const ULONG nodes = Selector ? 2 : 1;
    const PCCONNECTION_DESCRIPTOR* connections = Selector ? kSelectorConnections : kDirectConnections;
    const ULONG connectionCount = Selector ? RTL_NUMBER_OF(kSelectorConnections) : RTL_NUMBER_OF(kDirectConnections);
    // Pin and connection counts drop to zero together, since every path begins and ends at a
    // filter pin. The table pointers can stay set because a zero count keeps them from being read.
    return {0,
            &kJackAutomation,
            sizeof(PCPIN_DESCRIPTOR),
            Pins ? ULONG(RTL_NUMBER_OF(kTopologyPins)) : 0,
            kTopologyPins,
            sizeof(PCNODE_DESCRIPTOR),
            nodes,
            kTopologyNodes,
            Pins ? connectionCount : 0,
            connections,
            0,
            NULL};
}
// By [pins present][selector present].
constexpr PCFILTER_DESCRIPTOR kTopologyFilters[2][2] = {
    {TopologyFilter(FALSE, FALSE), TopologyFilter(FALSE, TRUE)},
    {TopologyFilter(TRUE, FALSE), TopologyFilter(TRUE, TRUE)},
};

// ---- wave filter: render pin -> S/PDIF interface -> bridge

constexpr PCNODE_DESCRIPTOR kWaveNodes[] = {{0, NULL, &KSNODETYPE_SPDIF_INTERFACE, NULL}};
// Filter pin 0 feeds the S/PDIF node, whose output goes to filter pin 1. These numbers depend on
// the pin order in DigitalWave::kPins.
constexpr PCCONNECTION_DESCRIPTOR kWaveConnections[] = {
    {PCFILTER_NODE, 0, 0, 1},
    {0, 0, PCFILTER_NODE, 1},
};

// One instance per filter and one overall, which agrees with NewStream refusing a second render
// stream. The data ranges stay empty here; DigitalWave supplies them separately as kRanges.
constexpr PCPIN_DESCRIPTOR RenderPin() {
    PCPIN_DESCRIPTOR pin{};
    pin.MaxGlobalInstanceCount = pin.MaxFilterInstanceCount = 1;
    pin.KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_IN;
    pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
    pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    return pin;
}

// The render pin's ranges follow the rates the board plays (the capability
// block's rate word), so there is a wave filter for each set of rates.
struct DigitalWave {
    // Refers to the full list. Which rates a given board offers is decided by the index into
    // BoardWaveFilters that the wave Init computes.
    static constexpr const auto& kRanges = kRenderRanges;
    // Render pin first, bridge second: BuildWaveDescriptor records them as pins 0 and 1, and
    // kWaveConnections uses the same numbers.
    static constexpr PCPIN_DESCRIPTOR kPins[] = {RenderPin(), AnalogPin(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO, NULL)};
    static constexpr const auto& kNodes = kWaveNodes;
    static constexpr const auto& kConnections = kWaveConnections;
};

ULONG Smaller(ULONG A, ULONG B) {
    return A < B ? A : B;
}

BOOLEAN IsAc3(const GUID& SubFormat) {
    return IsEqualGUIDAligned(SubFormat, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF);
}

// WMA over S/PDIF counts as pass-through so that it can't fall into the PCM branch of
// DataRangeIntersection; the pass-through branch then answers it with STATUS_NO_MATCH.
BOOLEAN IsPassThrough(const GUID& SubFormat) {
    return IsAc3(SubFormat) || IsEqualGUIDAligned(SubFormat, KSDATAFORMAT_SUBTYPE_WMA_SPDIF);
}

}  // namespace

// ---------------------------------------------------------------- object

NTSTATUS CreateDigitalMiniport(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ClassId);
    *Unknown = NULL;
    // The pool type comes from the caller, but the object contains a KMUTEX, and kernel dispatcher
    // objects must live in nonpaged memory.
    auto miniport = new (PoolType, DIGITAL_POOL_TAG) CDigitalMiniport(OuterUnknown);
    if (miniport == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Unknown = miniport->GetNonDelegatingUnknown();
    (*Unknown)->AddRef();
    // The caller now owns the one reference taken above and ends the object's life by releasing
    // it.
    return STATUS_SUCCESS;
}

CDigitalMiniport::CDigitalMiniport(PUNKNOWN UnknownOuter)
    : CMiniportPair(WSTR("ab_wave"), WSTR("ab_topology")), CUnknown(UnknownOuter) {
    // Sets up only what can't start as zero. The interface pointers, id maps, stream count and
    // mute words rely on the object's memory arriving zeroed, because the destructor and the
    // guards in the methods test them against NULL or zero.
    PAGED_CODE();
    // Must come before the naming setup, which takes the level as an argument.
    // BuildTopologyDescriptor uses it again to choose the filter with or without a selector.
    m_ulOsLevel = GetOsVersionLevel();
    InitializeEndpointNaming(&m_Naming, &g_DigitalEndpointNaming, m_ulOsLevel);
    // Created here once and lent by address to the streams through WAVE_STREAM_OWNER, so this
    // object has to outlive them.
    KeInitializeMutex(&m_Mutex, 0);
}

CDigitalMiniport::~CDigitalMiniport() {
    PAGED_CODE();
    FreeIdPairs(&m_pWavePinMap);
    FreeIdPairs(&m_pWaveNodeMap);
    // The slots can be treated as PUNKNOWN because every COM interface begins with the IUnknown
    // methods. The topology port isn't in the list, as FreeTopology releases it together with the
    // rest of that half.
    PUNKNOWN* held[] = {reinterpret_cast<PUNKNOWN*>(&m_pWavePort), reinterpret_cast<PUNKNOWN*>(&m_pHalControl),
                        reinterpret_cast<PUNKNOWN*>(&m_pAdapterCommon), reinterpret_cast<PUNKNOWN*>(&m_pRenderGroup),
                        reinterpret_cast<PUNKNOWN*>(&m_pCaptureGroup)};
    for (PUNKNOWN* slot : held) {
        // A slot is empty when its Init was not run or failed, so destruction works from any stage
        // of setup.
        if (*slot != NULL) {
            (*slot)->Release();
            *slot = NULL;
        }
    }
    FreeWave();
    FreeTopology();
    CleanupEndpointNaming(&m_Naming);
}

// The object has several interface bases at different offsets, so the pointer is first read as the
// topology interface and then cast down, which lets the compiler adjust it. This holds only for
// requests that arrive through the topology filter; a target pointing at the wave interface would
// give a wrong address.
CDigitalMiniport* CDigitalMiniport::FromTarget(PUNKNOWN MajorTarget) {
    return MajorTarget != NULL ? static_cast<CDigitalMiniport*>(reinterpret_cast<PMINIPORTTOPOLOGY>(MajorTarget))
                               : NULL;
}

// IUnknown and IMiniport could be reached through either the wave or the topology base, so both
// are always answered with the wave interface. That keeps one stable IUnknown identity for the
// object. An unknown id clears the output and takes no reference.
STDMETHODIMP_(NTSTATUS) CDigitalMiniport::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IMiniport) ||
        IsEqualGUIDAligned(Iid, IID_IMiniportWaveCyclic)) {
        *Object = PVOID(static_cast<PMINIPORTWAVECYCLIC>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IMiniportTopology)) {
        *Object = PVOID(static_cast<PMINIPORTTOPOLOGY>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IMiniportExt)) {
        *Object = PVOID(static_cast<PMINIPORTEXT>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IPowerNotify)) {
        *Object = PVOID(static_cast<PPOWERNOTIFY>(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    // Reading the untyped pointer as PUNKNOWN is valid because each branch stored an interface
    // pointer, whose vtable starts with the IUnknown methods.
    static_cast<PUNKNOWN>(*Object)->AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- topology filter

STDMETHODIMP_(NTSTATUS)
CDigitalMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) {
    // This half has to be initialised before the wave half: the other Init ignores its adapter
    // argument and uses the HAL interface, device object and capability block obtained here.
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ResourceList);
    m_pTopologyPort = Port;
    // Held until FreeTopology, which runs on the failure path below and in the destructor.
    m_pTopologyPort->AddRef();
    NTSTATUS status = UnknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&m_pAdapterCommon));
    if (NT_SUCCESS(status)) {
        // Read only after the first query succeeded. BuildTopologyDescriptor needs the device
        // object for the node store, and the wave Init needs it for the endpoint name settings.
        m_pDeviceObject = m_pAdapterCommon->GetDeviceObject();
        status = UnknownAdapter->QueryInterface(IID_IHalControl, reinterpret_cast<PVOID*>(&m_pHalControl));
    }
    if (NT_SUCCESS(status)) {
        // No other line of this class hands out the capability block to be filled, and its word 4
        // later picks the wave filter, so this call has to stay ahead of the wave Init.
        m_pHalControl->DisableRecording(0, m_CapabilityBlock);
        status = BuildTopologyDescriptor();
    }
    // Either query or the descriptor build may have failed, so each pointer is tested before its
    // release. Clearing them matters beyond the destructor: a NULL HAL pointer makes a later wave
    // Init fail with STATUS_UNSUCCESSFUL.
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CDigitalMiniport::InitTopology] failed 0x%08X\n", status);
        if (m_pAdapterCommon != NULL) {
            m_pAdapterCommon->Release();
            m_pAdapterCommon = NULL;
        }
        if (m_pHalControl != NULL) {
            m_pHalControl->Release();
            m_pHalControl = NULL;
        }
        FreeTopology();
        return status;
    }
    m_bTopoReady = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS CDigitalMiniport::BuildTopologyDescriptor() {
    // On a later error this method simply returns; Init then calls FreeTopology, which destroys
    // the store and frees whatever part of the pin map was built.
    m_pNodeStore = CNodeValueStore::Create(m_pDeviceObject, DIGITAL_SELECTOR);
    if (m_pNodeStore == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // The comparison reduces the HAL's answer to 0 or 1, which is needed because the result is
    // also used as an array index below.
    const BOOLEAN pins = m_pHalControl->ApplyInputDisables(DIGITAL_SELECTOR, LOGICAL_TOPO_BRIDGE) != 0;
    // The loop stops at the first failed append. Without pins it doesn't run at all, which leaves
    // the map empty and the status successful.
    for (ULONG i = 0; pins && i < RTL_NUMBER_OF(kTopologyLogicalPins) && NT_SUCCESS(status); ++i) {
        status = AppendIdPair(&m_pTopoPinMap, kTopologyLogicalPins[i], i);
    }
    if (NT_SUCCESS(status)) {
        // The mute's record is added even when the filter has no pins, because node 0 is declared
        // in every variant.
        status = m_pNodeStore->AddRecord(0, NODE_SETTING_AC3_MUTE, NULL, 0);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // For example, with pins on OS level 1 the index is [1][0]: two pins, one node, two
    // connections. Any other level gives [1][1] with two nodes and three connections. The tables
    // are constant and shared, so the descriptor must not be written through this pointer.
    m_pTopoDescriptor = const_cast<PPCFILTER_DESCRIPTOR>(&kTopologyFilters[pins][m_ulOsLevel != 1]);
    if (pins) {
        // The mute applies at once: streams play silence while it is set.
        NodeValueRecord* mute = RecordOfNode(m_pNodeStore, 0);
        // Only the left value counts for the mute, and a missing record means not muted.
        m_ulNodeMute = mute != NULL && mute->Left != 0 ? mute->Left : 0;
        // Or-ing keeps a mute already set through SetPropertyMute in force.
        m_ulCombinedMute = m_ulNodeMute | m_ulPropertyMute;
    }
    return STATUS_SUCCESS;
}

// Called after a failed Init as well as from the destructor, so it must cope with a half-built
// state and with running twice. That is why the store and the port are tested and then cleared.
VOID CDigitalMiniport::FreeTopology() {
    FreeIdPairs(&m_pTopoPinMap);
    if (m_pNodeStore != NULL) {
        CNodeValueStore::Destroy(m_pNodeStore);
        m_pNodeStore = NULL;
    }
    if (m_pTopologyPort != NULL) {
        m_pTopologyPort->Release();
        m_pTopologyPort = NULL;
    }
    // Points into the static tables, so it is forgotten rather than freed.
    m_pTopoDescriptor = NULL;
}

// ---------------------------------------------------------------- wave filter

STDMETHODIMP_(NTSTATUS)
CDigitalMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(UnknownAdapter);
    UNREFERENCED_PARAMETER(ResourceList);
    m_pWavePort = Port;
    m_pWavePort->AddRef();
    m_ulPowerState = PowerDeviceD0;
    // Two groups are created, but the render group alone is given to the streams for notification;
    // the capture group would be returned for a capture stream.
    NTSTATUS status = PcNewServiceGroup(&m_pRenderGroup, NULL);
    if (NT_SUCCESS(status)) {
        status = PcNewServiceGroup(&m_pCaptureGroup, NULL);
    }
    if (NT_SUCCESS(status)) {
        // A NULL HAL pointer means the topology Init has not succeeded, and without it there is no
        // capability block to choose a filter from.
        status = m_pHalControl != NULL ? BuildWaveDescriptor() : STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CDigitalMiniport::InitWave] failed 0x%08X\n", status);
        // The list includes the adapter and HAL interfaces taken by the topology Init, so a
        // failure here affects both halves. With the adapter pointer cleared, CreateStream refuses
        // every later request.
        PUNKNOWN* held[] = {reinterpret_cast<PUNKNOWN*>(&m_pAdapterCommon), reinterpret_cast<PUNKNOWN*>(&m_pHalControl),
                            reinterpret_cast<PUNKNOWN*>(&m_pRenderGroup), reinterpret_cast<PUNKNOWN*>(&m_pCaptureGroup),
                            reinterpret_cast<PUNKNOWN*>(&m_pWavePort)};
        for (PUNKNOWN* slot : held) {
            if (*slot != NULL) {
                (*slot)->Release();
                *slot = NULL;
            }
        }
        FreeWave();
        return status;
    }
    // Runs only after everything that can fail, so the failure path has no naming settings to
    // undo.
    ReadEndpointNameSettings(&m_Naming, m_pDeviceObject);
    // Word 4 of the capability block holds the rates the board plays; BoardRateSet turns it into
    // the index of the matching filter. The descriptor is one of the constant tables, hence the
    // cast and the absence of any allocation.
    m_pWaveDescriptor =
        const_cast<PPCFILTER_DESCRIPTOR>(BoardWaveFilters<DigitalWave>[BoardRateSet(m_CapabilityBlock[4])]);
    m_bWaveReady = TRUE;
    return STATUS_SUCCESS;
}

// Builds only the id maps: pin 4 to 0, pin 5 to 1 and node 8 to 0. The descriptor is chosen by
// Init once this succeeds, and Init also frees a partly built map on failure.
NTSTATUS CDigitalMiniport::BuildWaveDescriptor() {
    NTSTATUS status = AppendIdPair(&m_pWavePinMap, LOGICAL_RENDER_PIN, 0);
    if (NT_SUCCESS(status)) {
        status = AppendIdPair(&m_pWavePinMap, LOGICAL_WAVE_BRIDGE, 1);
    }
    if (NT_SUCCESS(status)) {
        status = AppendIdPair(&m_pWaveNodeMap, LOGICAL_SPDIF_NODE, 0);
    }
    return status;
}

VOID CDigitalMiniport::FreeWave() {
    FreeIdPairs(&m_pWavePinMap);
    FreeIdPairs(&m_pWaveNodeMap);
    m_pWaveDescriptor = NULL;
}

STDMETHODIMP_(NTSTATUS)
CDigitalMiniport::DataRangeIntersection(ULONG PinId, PKSDATARANGE ClientDataRange, PKSDATARANGE MyDataRange,
                                        ULONG OutputBufferLength, PVOID ResultantFormat, PULONG ResultantFormatLength) {
    PAGED_CODE();
    // If the names are still pending when a format query comes in, they are written right here, in
    // addition to the scheduling done by OnStartComplete.
    if (EndpointNamesPending(&m_Naming)) {
        WriteEndpointProperties(&m_Naming);
    }
    // The size tests must precede the casts to PKSDATARANGE_AUDIO further down, which read fields
    // beyond a plain KSDATARANGE. A short wildcard range from the client is refused here as well.
    if (ClientDataRange == NULL || MyDataRange == NULL || ResultantFormatLength == NULL ||
        ClientDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
        MyDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
        return STATUS_NO_MATCH;
    }
    const GUID& subFormat = ClientDataRange->SubFormat;
    if (!IsEqualGUIDAligned(ClientDataRange->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
        !IsEqualGUIDAligned(ClientDataRange->MajorFormat, KSDATAFORMAT_TYPE_WILDCARD)) {
        return STATUS_NO_MATCH;
    }
    if (IsPassThrough(subFormat)) {
        // Pass-through belongs to the render pin, found by its logical id;
        // only AC-3 plays, in the one format its range gives.
        if (LookupIdPair(m_pWavePinMap, LOGICAL_RENDER_PIN) != PinId || !IsAc3(subFormat) ||
            !IsAc3(MyDataRange->SubFormat)) {
            return STATUS_NO_MATCH;
        }
        // 64 bytes of KSDATAFORMAT and 18 of WAVEFORMATEX make 82. Unlike the PCM answer, this one
        // has no extensible part.
        const ULONG size = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
        // A zero length is a size query: the caller gets the needed length with
        // STATUS_BUFFER_OVERFLOW and is expected to ask again with a buffer.
        if (OutputBufferLength == 0) {
            *ResultantFormatLength = size;
            return STATUS_BUFFER_OVERFLOW;
        }
        if (OutputBufferLength < size || ResultantFormat == NULL) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        auto header = static_cast<PKSDATAFORMAT>(ResultantFormat);
        // Clearing first leaves the flags, the reserved field and cbSize at zero, none of which
        // are set below.
        RtlZeroMemory(header, size);
        header->FormatSize = size;
        header->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        header->SubFormat = KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF;
        header->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        auto wave = reinterpret_cast<PWAVEFORMATEX>(header + 1);
        // CreateStream compares against this same tag to switch the stream's engine to
        // pass-through, so the two places must change together.
        wave->wFormatTag = 0x0092;
        wave->nChannels = 2;
        wave->nSamplesPerSec = 48000;
        wave->wBitsPerSample = 16;
        // Two channels of 16 bits take 4 bytes a frame, so 48000 frames a second make 192000
        // bytes. ValidateFormat insists on the same channels, bits, rate and block size.
        wave->nBlockAlign = 4;
        wave->nAvgBytesPerSec = 48000 * 4;
        header->SampleSize = 4;
        *ResultantFormatLength = size;
        return STATUS_SUCCESS;
    }
    if (!IsEqualGUIDAligned(subFormat, KSDATAFORMAT_SUBTYPE_PCM) &&
        !IsEqualGUIDAligned(subFormat, KSDATAFORMAT_SUBTYPE_WILDCARD)) {
        return STATUS_NO_MATCH;
    }
    if (!IsEqualGUIDAligned(MyDataRange->SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
        return STATUS_NO_MATCH;
    }
    BOOLEAN dsound;
    ULONG size;
    // Any result but STATUS_SUCCESS is the final answer and goes back unchanged; size and dsound
    // are used only after success.
    const NTSTATUS answer = ExtensibleAnswerSize(ClientDataRange, OutputBufferLength, ResultantFormat,
                                                 ResultantFormatLength, &size, &dsound);
    if (answer != STATUS_SUCCESS) {
        return answer;
    }

    auto client = reinterpret_cast<PKSDATARANGE_AUDIO>(ClientDataRange);
    auto mine = reinterpret_cast<PKSDATARANGE_AUDIO>(MyDataRange);
    // The answer takes the smaller maximum of each pair. A client offering up to 96000 Hz, 6
    // channels and 16 bits against the 48000 Hz stereo range of 16 to 24 bits gets 48000 Hz, 2
    // channels and 16 bits. The minimums are not consulted here.
    const ULONG rate = Smaller(client->MaximumSampleFrequency, mine->MaximumSampleFrequency);
    const ULONG channels = Smaller(client->MaximumChannels, mine->MaximumChannels);
    const ULONG bits = Smaller(client->MaximumBitsPerSample, mine->MaximumBitsPerSample);

    // A wildcard sub-format is answered as PCM.
    const ULONG mask = channels == 4 ? 0x33 : channels == 6 ? 0x3F : channels == 8 ? 0x63F : 0x3;
    // With two channels the mask is 0x3, front left and front right.
    WriteExtensibleAnswer(ClientDataRange, dsound, size, rate, channels, bits, mask, KSDATAFORMAT_SUBTYPE_PCM,
                          ResultantFormat);
    *ResultantFormatLength = size;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CDigitalMiniport::ValidateFormat(BOOLEAN Capture, PKSDATAFORMAT DataFormat, PWAVEFORMATEX* WaveFormat) {
    if (DataFormat == NULL || WaveFormat == NULL) {
        return STATUS_NO_MATCH;
    }
    // From here on the caller's output is written only when a format is accepted; on refusal it
    // keeps its old value, which is why NewStream starts from NULL.
    PWAVEFORMATEX wave = FindWaveFormat(DataFormat, NULL);
    if (wave == NULL) {
        return STATUS_NO_MATCH;
    }
    const BOOLEAN audio = IsEqualGUIDAligned(DataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
    if (audio && IsAc3(DataFormat->SubFormat)) {
        // Only the one format the AC-3 range describes.
        if (Capture || wave->nChannels != 2 || wave->wBitsPerSample != 16 || wave->nSamplesPerSec != 48000 ||
            wave->nBlockAlign != 4) {
            return STATUS_NO_MATCH;
        }
        *WaveFormat = wave;
        return STATUS_SUCCESS;
    }
    // The 82 bytes are KSDATAFORMAT plus WAVEFORMATEX, 64 + 18, so a shorter block can't hold a
    // complete wave header. The tag may be plain PCM or extensible, but the sub-format must be PCM
    // in both cases.
    if (DataFormat->FormatSize < 82 || !audio || !IsEqualGUIDAligned(DataFormat->SubFormat, KSDATAFORMAT_SUBTYPE_PCM) ||
        (wave->wFormatTag != WAVE_FORMAT_PCM && wave->wFormatTag != WAVE_FORMAT_EXTENSIBLE)) {
        return STATUS_NO_MATCH;
    }
    const ULONG rate = wave->nSamplesPerSec;
    const ULONG bits = wave->wBitsPerSample;
    const ULONG channels = wave->nChannels;
    // The render limits are wider than the pin's ranges: 100 to 192000 Hz and 1 to 8 channels.
    // 8-bit samples are refused with 4, 6 or 8 channels, so 8-bit stereo at 44100 Hz passes and
    // 8-bit quad does not.
    if (Capture) {
        if (!IsStereoCardFormat(wave)) {
            return STATUS_NO_MATCH;
        }
    } else if (rate < 100 || rate > 192000 || (bits != 8 && bits != 16 && bits != 24 && bits != 32) || channels < 1 ||
               channels > 8 || (bits == 8 && (channels == 4 || channels == 6 || channels == 8))) {
        return STATUS_NO_MATCH;
    }
    *WaveFormat = wave;
    return STATUS_SUCCESS;
}

NTSTATUS CDigitalMiniport::CreateStream(const WAVEFORMATEX* Format, BOOLEAN Capture, ULONG Kind, PUNKNOWN* Stream,
                                        PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup) {
    PAGED_CODE();
    // Both Init calls must have succeeded: the adapter comes from the topology half and the render
    // group from the wave half.
    if (m_pAdapterCommon == NULL || m_pRenderGroup == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The stream always comes from nonpaged pool; NewStream ignores the pool type the port
    // suggests.
    auto stream = new (NonPagedPool, STREAM_TAG) CWaveStream(NULL);
    if (stream == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This temporary reference keeps the stream alive while it is initialised and queried. Without
    // it, releasing the DMA channel on the failure path could destroy the object in the middle of
    // this method.
    stream->NonDelegatingAddRef();
    // The render group serves both directions' notifications; the count is
    // the open streams of the direction.
    WAVE_STREAM_OWNER owner = {static_cast<PMINIPORTEXT>(this), &m_Mutex, m_pRenderGroup,
                               Capture ? reinterpret_cast<volatile LONG*>(NULL) : &m_lRenderStreams, &m_ulCombinedMute};
    // The second member is true for the AC-3 tag 0x0092 and false for PCM.
    const WAVE_STREAM_ENGINE engine = {STREAM_ENGINE_KIND_DIGITAL, Format->wFormatTag == 0x0092};
    NTSTATUS status = stream->Init(&owner, Format, m_pAdapterCommon, engine, Kind, 0);
    if (NT_SUCCESS(status)) {
        // Both interfaces come from the same stream object, each with its own reference for the
        // caller.
        status = stream->NonDelegatingQueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(DmaChannel));
    }
    if (NT_SUCCESS(status)) {
        status = stream->NonDelegatingQueryInterface(IID_IMiniportWaveCyclicStream, reinterpret_cast<PVOID*>(Stream));
        // The caller must not receive half a result, so the channel already handed out is taken
        // back.
        if (!NT_SUCCESS(status)) {
            (*DmaChannel)->Release();
            *DmaChannel = NULL;
        }
    }
    // After success the stream lives on through the two interface references; after a failure this
    // release is the last one and destroys it.
    stream->NonDelegatingRelease();
    if (NT_SUCCESS(status)) {
        // The returned group carries a reference for the caller, separate from the one this object
        // holds until its destructor.
        PSERVICEGROUP group = Capture ? m_pCaptureGroup : m_pRenderGroup;
        group->AddRef();
        *ServiceGroup = group;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS)
CDigitalMiniport::NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
                            BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                            PSERVICEGROUP* ServiceGroup) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(OuterUnknown);
    UNREFERENCED_PARAMETER(PoolType);
    UNREFERENCED_PARAMETER(Pin);
    *Stream = NULL;
    // One stream per direction; the digital filter has no capture pin.
    if (Capture || InterlockedCompareExchange(&m_lRenderStreams, 0, 0) != 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Stays NULL unless ValidateFormat accepts the format, and CreateStream, which reads it
    // without a test, is reached only in that case.
    PWAVEFORMATEX wave = NULL;
    NTSTATUS status = ValidateFormat(Capture, DataFormat, &wave);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Typed as PUNKNOWN because NewInternalStream shares CreateStream. The pointer is obtained
    // with IID_IMiniportWaveCyclicStream, so the cast below only restores its real type.
    PUNKNOWN stream = NULL;
    status = CreateStream(wave, Capture, WAVE_STREAM_PIN_EIGHT, &stream, DmaChannel, ServiceGroup);
    if (NT_SUCCESS(status)) {
        *Stream = reinterpret_cast<PMINIPORTWAVECYCLICSTREAM>(stream);
    }
    return status;
}

// ---------------------------------------------------------------- IMiniportExt

STDMETHODIMP_(NTSTATUS) CDigitalMiniport::AttachNodeObject(ULONG Id, PUNKNOWN Object, ULONG Register) {
    UNREFERENCED_PARAMETER(Id);
    UNREFERENCED_PARAMETER(Object);
    UNREFERENCED_PARAMETER(Register);
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CDigitalMiniport::GetEffectEngine(PVOID* Engine) {
    UNREFERENCED_PARAMETER(Engine);
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CDigitalMiniport::OnStartComplete() {
    PAGED_CODE();
    // The names are scheduled here instead of written, unlike in DataRangeIntersection.
    if (EndpointNamesPending(&m_Naming)) {
        ScheduleEndpointNaming(&m_Naming);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CDigitalMiniport::NewInternalStream(PUNKNOWN* Stream, PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup,
                                    PWAVEFORMATEX Format, BOOLEAN Capture, ULONG StreamKind, ULONG_PTR Extra) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Extra);
    *Stream = NULL;
    // Shares the count with NewStream, so an open internal stream blocks the render pin and an
    // open pin blocks internal streams.
    if (Capture || InterlockedCompareExchange(&m_lRenderStreams, 0, 0) != 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The format goes to the stream without passing through ValidateFormat, so the caller must
    // supply a non-NULL format that the engine can play.
    return CreateStream(Format, Capture, StreamKind, Stream, DmaChannel, ServiceGroup);
}

STDMETHODIMP_(NTSTATUS)
CDigitalMiniport::GetStreamState(PULONG RenderStreams, PULONG CaptureOpen, PULONG InternalStreams) {
    // All three outputs are required, and none is written when one is missing.
    if (RenderStreams == NULL || CaptureOpen == NULL || InternalStreams == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *RenderStreams = 0;
    *CaptureOpen = m_bCaptureOpen ? 1 : 0;
    *InternalStreams = static_cast<ULONG>(InterlockedCompareExchange(&m_lRenderStreams, 0, 0));
    return STATUS_SUCCESS;
}

VOID CDigitalMiniport::SetPropertyMute(ULONG Mute) {
    // Each source keeps its own word, so clearing one doesn't lift the other: with the node mute
    // at 1, a call with 0 leaves the combined value at 1.
    m_ulPropertyMute = Mute;
    m_ulCombinedMute = m_ulNodeMute | Mute;
}

// ---------------------------------------------------------------- properties

NTSTATUS CDigitalMiniport::PropertyMute(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    CDigitalMiniport* self = FromTarget(Request->MajorTarget);
    if (self == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG value = 0;
    // A basic-support query is excluded even if its verb also carries the set bit, so asking what
    // the node can do never changes the mute.
    const BOOLEAN set = (Request->Verb & (KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT)) == KSPROPERTY_TYPE_SET;
    // Passing NULL for anything but a set tells the helper that no new value is wanted back.
    NTSTATUS status = HandleMuteNode(Request, self->m_pNodeStore, set ? &value : NULL);
    // The live mute follows only a successful set. The streams read the combined word through the
    // pointer they got at creation, so the change reaches an open stream without a further call.
    if (NT_SUCCESS(status) && set) {
        self->m_ulNodeMute = value;
        self->m_ulCombinedMute = self->m_ulPropertyMute | value;
    }
    return status;
}

NTSTATUS CDigitalMiniport::PropertyJack(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    CDigitalMiniport* self = FromTarget(Request->MajorTarget);
    if (self == NULL) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The pin map is empty when the HAL has disabled the pair's input, so the helper may find no
    // pin under this logical id.
    return HandleOpticalJack(Request, self->m_pTopoPinMap, LOGICAL_TOPO_BRIDGE);
}
