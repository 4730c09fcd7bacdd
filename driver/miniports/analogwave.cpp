// The "AA_Wave" filter: wave Init and the wave descriptor.
#include "analog.h"
#include "FxCaptureNodes.h"
#include "FxOutputNodes.h"
#include "UserBufferMap.h"
#include "controlcodes.h"
#include "hookmanager.h"

#include "regaccess.h"
#include "exclstream.h"
#include "uvek.h"

// These capacities exactly fit the largest layout, capture plus kFullRender: 2 + 2 pins, 8 nodes,
// and 2 connections through the ADC plus 8 through the seven render nodes. A new pin, node or link
// needs a larger value here. Since the layouts are constexpr, a write past an array stops the
// build rather than corrupting memory.
#define WAVE_MAX_PINS        4
#define WAVE_MAX_NODES       8
#define WAVE_MAX_CONNECTIONS 10

// Bits of the ControlFlags setting. BuildWaveDescriptor masks the setting with 0x7, so a fourth
// flag also needs a wider mask there.
#define CONTROL_FLAG_NO_3D         0x1
#define CONTROL_FLAG_SIMPLE_RENDER 0x2
#define CONTROL_FLAG_NO_SPEAKER_FX 0x4

// {FB6C4281-0353-11D1-905F-0000C0CC16BA}
DEFINE_GUID(PINNAME_CAPTURE, 0xFB6C4281, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);
// {209A9FAC-0A88-4EC9-AEF4-84C01BD5477F}
DEFINE_GUID(NAME_WAVE_SUM, 0x209A9FAC, 0x0A88, 0x4EC9, 0xAE, 0xF4, 0x84, 0xC0, 0x1B, 0xD5, 0x47, 0x7F);

namespace {

// Minimum and maximum are the same for bits and for rate, so one entry stands for a single sample
// size at a single rate. Channels fills only the maximum channel count; the range structure has no
// field for a minimum.
#define AUDIO_RANGE(Channels, Bits, Rate)                                                                \
    {                                                                                                    \
        {sizeof(KSDATARANGE_AUDIO),          0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, \
         KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},                                                           \
            Channels, Bits, Bits, Rate, Rate                                                             \
    }

// Shared by the capture pin and the stereo render pin, so a format added or removed here changes
// both directions.
constexpr KSDATARANGE_AUDIO kStereoRanges[] = {AUDIO_RANGE(2, 16, 44100), AUDIO_RANGE(2, 16, 48000),
                                               AUDIO_RANGE(2, 16, 96000), AUDIO_RANGE(2, 24, 44100),
                                               AUDIO_RANGE(2, 24, 48000), AUDIO_RANGE(2, 24, 96000)};
constexpr KSDATARANGE_AUDIO kMultichannelRanges[] = {AUDIO_RANGE(8, 16, 44100), AUDIO_RANGE(8, 16, 48000),
                                                     AUDIO_RANGE(8, 16, 96000), AUDIO_RANGE(8, 24, 44100),
                                                     AUDIO_RANGE(8, 24, 48000), AUDIO_RANGE(8, 24, 96000)};
// Takes the address of the header that starts a KSDATARANGE_AUDIO; its size field tells the reader
// that the audio limits follow. The cast only drops const to suit the KS pointer type. The tables
// stay read-only and must not be written through these lists.
#define RANGE_OF(Table, Index) const_cast<PKSDATARANGE>(&Table[Index].DataRange)
constexpr PKSDATARANGE kStereoList[] = {RANGE_OF(kStereoRanges, 0), RANGE_OF(kStereoRanges, 1),
                                        RANGE_OF(kStereoRanges, 2), RANGE_OF(kStereoRanges, 3),
                                        RANGE_OF(kStereoRanges, 4), RANGE_OF(kStereoRanges, 5)};
constexpr PKSDATARANGE kMultichannelList[] = {RANGE_OF(kMultichannelRanges, 0), RANGE_OF(kMultichannelRanges, 1),
                                              RANGE_OF(kMultichannelRanges, 2), RANGE_OF(kMultichannelRanges, 3),
                                              RANGE_OF(kMultichannelRanges, 4), RANGE_OF(kMultichannelRanges, 5)};
#undef RANGE_OF
// The bridge pins stand for the analog side, so this range has the plain KSDATARANGE size and no
// format limits behind it.
constexpr KSDATARANGE kBridgeRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE}};
constexpr PKSDATARANGE kBridgeList[] = {const_cast<PKSDATARANGE>(&kBridgeRange)};

// Builds a pin at compile time. Instances is used as both the global and the per-filter limit, so
// 0 gives a bridge pin that no client can open.
constexpr PCPIN_DESCRIPTOR WavePin(ULONG Instances, ULONG RangeCount, const PKSDATARANGE* Ranges, KSPIN_DATAFLOW Flow,
                                   KSPIN_COMMUNICATION Communication, const GUID* Category, const GUID* Name) {
    // Value initialisation leaves the fields not set below at zero: no automation table, no
    // minimum instance count, and no interface or medium lists.
    PCPIN_DESCRIPTOR pin{};
    pin.MaxGlobalInstanceCount = pin.MaxFilterInstanceCount = Instances;
    pin.KsPinDescriptor.DataRangesCount = RangeCount;
    pin.KsPinDescriptor.DataRanges = Ranges;
    pin.KsPinDescriptor.DataFlow = Flow;
    pin.KsPinDescriptor.Communication = Communication;
    pin.KsPinDescriptor.Category = Category;
    pin.KsPinDescriptor.Name = Name;
    return pin;
}

// Logical pins 0 and 1: the capture pin and its bridge, on a board that records.
constexpr PCPIN_DESCRIPTOR kCapturePin =
    WavePin(1, RTL_NUMBER_OF(kStereoList), kStereoList, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &PINNAME_CAPTURE,
            &KSAUDFNAME_RECORDING_CONTROL);
constexpr PCPIN_DESCRIPTOR kCaptureBridgePin =
    WavePin(0, 1, kBridgeList, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, NULL);
// Logical pin 2: the render pin, stereo, multichannel, or multichannel with a
// single instance on OS level 1.
constexpr PCPIN_DESCRIPTOR kStereoRenderPin = WavePin(129, RTL_NUMBER_OF(kStereoList), kStereoList, KSPIN_DATAFLOW_IN,
                                                      KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, NULL);
constexpr PCPIN_DESCRIPTOR kMultichannelRenderPin =
    WavePin(129, RTL_NUMBER_OF(kMultichannelList), kMultichannelList, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
            &KSCATEGORY_AUDIO, NULL);
constexpr PCPIN_DESCRIPTOR kSingleRenderPin =
    WavePin(1, RTL_NUMBER_OF(kMultichannelList), kMultichannelList, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
            &KSCATEGORY_AUDIO, NULL);
// Logical pin 3: the render bridge. Pins 4 and 5 carry compressed
// pass-through, which NoAC3 keeps off this device.
constexpr PCPIN_DESCRIPTOR kRenderBridgePin =
    WavePin(0, 1, kBridgeList, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, NULL);

// The render side's forms. Which one the filter takes depends on the OS level
// and the ControlFlags setting, and whether it has the capture side on the
// capability block, all known only at Init: so there is a const filter for
// each, and Init picks one.
enum WaveRenderForm : ULONG {
    // The values are the second index of kWaveFilters, so the order here and the order of that
    // table's columns must agree. kWaveRenderForms has to stay last because it gives the table its
    // width.
    kStereoRender,    // OS level 6 or a simple render path: stereo pin -> DAC
    kSingleRender,    // OS level 1: one multichannel instance -> DAC
    kFullRender,      // volume, 3D, supermix, volume, SRC, sum, DAC
    kFullRenderNo3D,  // the same without the 3D node
    kWaveRenderForms
};

// The condition under which a node enters a layout. MakeWaveLayout tests the first three by name
// and treats whatever remains as present, so a new value needs its own test there.
enum WaveNodeNeed : ULONG { kNeedsCapture, kNeedsFullPath, kNeeds3D, kNeedsNothing };

// Logical is a fixed id that chains and id maps use. The node id the filter exposes is instead the
// position the node gets once absent ones are skipped, so it varies between layouts.
struct WaveNode {
    ULONG Logical;
    WaveNodeNeed Need;
    PCNODE_DESCRIPTOR Descriptor;
};

// Every node the filter may have, by logical id.
constexpr WaveNode kWaveNodes[] = {
    {0, kNeedsCapture, {0, NULL, &KSNODETYPE_ADC, NULL}},
    {1, kNeedsFullPath, {0, &g_WaveVolumeAutomation, &KSNODETYPE_VOLUME, NULL}},
    {2, kNeeds3D, {0, &g_Wave3DAutomation, &KSNODETYPE_3D_EFFECTS, NULL}},
    {3, kNeedsFullPath, {0, NULL, &KSNODETYPE_SUPERMIX, NULL}},
    {4, kNeedsFullPath, {0, &g_WaveVolumeAutomation, &KSNODETYPE_VOLUME, NULL}},
    {5, kNeedsFullPath, {0, &g_WaveRateAutomation, &KSNODETYPE_SRC, NULL}},
    {6, kNeedsFullPath, {0, NULL, &KSNODETYPE_SUM, &NAME_WAVE_SUM}},
    {7, kNeedsNothing, {0, &g_WaveChannelAutomation, &KSNODETYPE_DAC, NULL}},
};

// The render chains through nodes (by logical id) from pin 2 to pin 3.
constexpr ULONG kFullChain[] = {1, 2, 3, 4, 5, 6, 7};
// Leaves out logical node 2, matching the kNeeds3D test in MakeWaveLayout. A chain may name only
// nodes that its layout contains.
constexpr ULONG kFullChainNo3D[] = {1, 3, 4, 5, 6, 7};
constexpr ULONG kDacChain[] = {7};
constexpr ULONG kAdcChain[] = {0};

// A filter's pins, nodes and connections, with the logical id of each pin and
// node for the miniport's id maps.
struct WaveLayout {
    // The position in this array is the pin id the filter exposes. PinLogical runs parallel to it
    // and holds the logical id for the same position.
    PCPIN_DESCRIPTOR Pins[WAVE_MAX_PINS];
    ULONG PinLogical[WAVE_MAX_PINS];
    ULONG PinCount;
    PCNODE_DESCRIPTOR Nodes[WAVE_MAX_NODES];
    ULONG NodeLogical[WAVE_MAX_NODES];
    ULONG NodeCount;
    PCCONNECTION_DESCRIPTOR Connections[WAVE_MAX_CONNECTIONS];
    ULONG ConnectionCount;

    // Turns a logical pin id into the filter's pin id. Without the capture side, pins 2 and 3 sit
    // at positions 0 and 1, so PinOf(3) gives 1; with it, PinOf(3) gives 3.
    constexpr ULONG PinOf(ULONG Logical) const {
        for (ULONG i = 0; i < PinCount; ++i) {
            if (PinLogical[i] == Logical) {
                return i;
            }
        }
        return MAXULONG;
    }
    // Does the same for nodes. With neither capture nor 3D the nodes are 1, 3, 4, 5, 6, 7, so
    // NodeOf(3) gives 1.
    constexpr ULONG NodeOf(ULONG Logical) const {
        for (ULONG i = 0; i < NodeCount; ++i) {
            if (NodeLogical[i] == Logical) {
                return i;
            }
        }
        // MAXULONG has the same value as PCFILTER_NODE. A chain naming an absent node would
        // therefore appear to connect to the filter itself, which is why chains and node
        // conditions must be changed together.
        return MAXULONG;
    }
    // A chain from a filter pin through nodes (by logical id) to a filter pin.
    template <size_t N>
    constexpr VOID Chain(ULONG FromPin, const ULONG (&Nodes)[N], ULONG ToPin) {
        // The walk starts at the filter's own pin and remembers the last output reached. Links are
        // written as from node, from pin, to node, to pin, with node input on pin 1 and output on
        // pin 0. For the capture chain, Chain(1, {0}, 0), this yields {filter, 1, 0, 1} and then
        // {0, 0, filter, 0}.
        ULONG fromNode = PCFILTER_NODE;
        ULONG fromNodePin = PinOf(FromPin);
        for (ULONG node : Nodes) {
            Connections[ConnectionCount++] = {fromNode, fromNodePin, NodeOf(node), 1};
            fromNode = NodeOf(node);
            fromNodePin = 0;
        }
        // Closes the chain at the target filter pin, so a chain of N nodes adds N + 1 connections.
        Connections[ConnectionCount++] = {fromNode, fromNodePin, PCFILTER_NODE, PinOf(ToPin)};
    }
};

// Assembles one filter at compile time. Pins and nodes must be in place before the chains are
// added, because Chain looks up their positions. Capture with kFullRender gives 4 pins, 8 nodes
// and 10 connections; kSingleRender without capture gives 2 pins, 1 node and 2 connections.
constexpr WaveLayout MakeWaveLayout(BOOLEAN Capture, WaveRenderForm Form) {
    WaveLayout layout{};
    auto addPin = [&layout](ULONG logical, const PCPIN_DESCRIPTOR& pin) {
        // Both arrays are written at the same index, and the count moves on only with the second
        // write; this keeps a pin and its logical id paired.
        layout.Pins[layout.PinCount] = pin;
        layout.PinLogical[layout.PinCount++] = logical;
    };
    if (Capture) {
        addPin(0, kCapturePin);
        addPin(1, kCaptureBridgePin);
    }
    // Both full forms fall through to the multichannel pin, since they differ only in their nodes.
    addPin(2, Form == kStereoRender   ? kStereoRenderPin
              : Form == kSingleRender ? kSingleRenderPin
                                      : kMultichannelRenderPin);
    addPin(3, kRenderBridgePin);

    const BOOLEAN fullPath = Form == kFullRender || Form == kFullRenderNo3D;
    for (const WaveNode& node : kWaveNodes) {
        // The DAC falls to the final TRUE and is in every layout. kStereoRender with capture keeps
        // just nodes 0 and 7, at positions 0 and 1.
        const BOOLEAN present = node.Need == kNeedsCapture    ? Capture
                                : node.Need == kNeedsFullPath ? fullPath
                                : node.Need == kNeeds3D       ? Form == kFullRender
                                                              : TRUE;
        if (present) {
            layout.Nodes[layout.NodeCount] = node.Descriptor;
            layout.NodeLogical[layout.NodeCount++] = node.Logical;
        }
    }

    // Chains follow the data: capture enters at the bridge, logical pin 1, and leaves at pin 0,
    // while render runs from pin 2 to bridge pin 3.
    if (Capture) {
        layout.Chain(1, kAdcChain, 0);
    }
    if (Form == kFullRender) {
        layout.Chain(2, kFullChain, 3);
    } else if (Form == kFullRenderNo3D) {
        layout.Chain(2, kFullChainNo3D, 3);
    } else {
        layout.Chain(2, kDacChain, 3);
    }
    return layout;
}

// Gives each combination its own constant layout and descriptor. Filter points into the arrays of
// Layout, so Layout needs static storage and must not be turned into a temporary.
template <BOOLEAN Capture, WaveRenderForm Form>
struct AnalogWaveFilter {
    static constexpr WaveLayout Layout = MakeWaveLayout(Capture, Form);
    static constexpr PCFILTER_DESCRIPTOR Filter = {0,
                                                   NULL,
                                                   sizeof(PCPIN_DESCRIPTOR),
                                                   Layout.PinCount,
                                                   Layout.Pins,
                                                   sizeof(PCNODE_DESCRIPTOR),
                                                   Layout.NodeCount,
                                                   Layout.Nodes,
                                                   Layout.ConnectionCount,
                                                   Layout.Connections,
                                                   0,
                                                   NULL};
};

// Pairs the descriptor handed to the port with the layout it was made from, because the descriptor
// has no field for logical ids and BuildWaveDescriptor needs them for the maps.
struct WaveFilterChoice {
    const PCFILTER_DESCRIPTOR* Filter;
    const WaveLayout* Layout;
};

template <BOOLEAN Capture, WaveRenderForm Form>
constexpr WaveFilterChoice ChoiceOf() {
    return {&AnalogWaveFilter<Capture, Form>::Filter, &AnalogWaveFilter<Capture, Form>::Layout};
}

// By [capture side present][render form].
constexpr WaveFilterChoice kWaveFilters[2][kWaveRenderForms] = {
    {ChoiceOf<FALSE, kStereoRender>(), ChoiceOf<FALSE, kSingleRender>(), ChoiceOf<FALSE, kFullRender>(),
     ChoiceOf<FALSE, kFullRenderNo3D>()},
    {ChoiceOf<TRUE, kStereoRender>(), ChoiceOf<TRUE, kSingleRender>(), ChoiceOf<TRUE, kFullRender>(),
     ChoiceOf<TRUE, kFullRenderNo3D>()},
};

}  // namespace

// Runs in two stages. Up to BuildWaveDescriptor a failing step ends Init with its status, after
// cleanup; from TakeEngineInterfaces on, the pieces are optional and no result is checked.
STDMETHODIMP_(NTSTATUS)
CAnalogMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ResourceList);
    NTSTATUS status = STATUS_SUCCESS;
    // An interface pointer that is already set is kept, so it is not queried again and no second
    // reference replaces it.
    if (m_pAdapterCommon == NULL) {
        status = UnknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&m_pAdapterCommon));
    }
    if (NT_SUCCESS(status) && m_pHalControl == NULL) {
        status = UnknownAdapter->QueryInterface(IID_IHalControl, reinterpret_cast<PVOID*>(&m_pHalControl));
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_pDeviceObject = m_pAdapterCommon->GetDeviceObject();
    m_pWavePort = Port;
    // The miniport keeps its own reference to the port, which the failure path below gives back.
    m_pWavePort->AddRef();

    m_ulPowerState = 1;
    m_DisableCommSpk = m_DisableOrbelSpk = 0x30;
    // Must be set before BuildWaveDescriptor, which chooses the render form by it.
    m_ulOsLevel = GetOsVersionLevel();
    m_bNoAC3 = TRUE;

    // From here status acts as a gate: the first failure skips the remaining steps and reaches the
    // cleanup unchanged.
    status = PcNewServiceGroup(&m_pRenderGroup, NULL);
    if (NT_SUCCESS(status)) {
        status = PcNewServiceGroup(&m_pCaptureGroup, NULL);
    }
    if (NT_SUCCESS(status)) {
        status = CreateRenderCore();
    }
    if (NT_SUCCESS(status)) {
        status = CreateEngine();
    }
    if (NT_SUCCESS(status)) {
        status = CreateCaptureRouter();
    }
    if (NT_SUCCESS(status)) {
        // Comes before TakeEngineInterfaces because it also fills m_ulControlFlags, which decides
        // whether the speaker setup interface is taken.
        status = BuildWaveDescriptor();
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CAnalogMiniport::Init] failed 0x%08X\n", status);
        // Holds the addresses of the members, not their values, so the loop can clear each one
        // after its release and no stale pointer stays behind.
        PUNKNOWN* held[] = {reinterpret_cast<PUNKNOWN*>(&m_pAdapterCommon), reinterpret_cast<PUNKNOWN*>(&m_pHalControl),
                            reinterpret_cast<PUNKNOWN*>(&m_pRenderGroup), reinterpret_cast<PUNKNOWN*>(&m_pCaptureGroup),
                            reinterpret_cast<PUNKNOWN*>(&m_pWavePort)};
        for (PUNKNOWN* slot : held) {
            if (*slot != NULL) {
                (*slot)->Release();
                *slot = NULL;
            }
        }
        if (m_pEngine != NULL) {
            m_pEngine->Release();
            m_pEngine = NULL;
        }
        // AppendIdPair can fail partway through, so either map may already hold pairs.
        FreeIdPairs(&m_pWavePinMap);
        FreeIdPairs(&m_pWaveNodeMap);
        return status;
    }
    TakeEngineInterfaces();
    m_pEngine->SetHighRatePath(0);
    LoadSettings();
    CreateChannelObjects();
    // Without the ASIO channel manager IOCTL_LX_CHANNEL_1 answers as unserved.
    CUserBufferMap::Create(&m_pUserBufferMap, NULL, m_pDeviceObject, m_pAdapterCommon);
    CreateParamNodes();
    // Set last, once the engine, settings, channel objects and parameter nodes have been through
    // their setup.
    m_bWaveReady = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS CAnalogMiniport::CreateEngine() {
    PAGED_CODE();
    SetFxFilterFileName("LxiFltr_TiveoX.dll");
    PFXENGINE engine = NULL;
    HRESULT result = CreateFxEngine(&engine, m_pRenderHub, NULL);
    if (result != 0) {
        DbgPrint("[CAnalogMiniport::CreateEngine] failed 0x%08X\n", result);
        return result;
    }
    const ULONG latency = ReadSettingDword(WSTR("Latency"), 20);
    engine->Configure(129, 129, 0, 0, MAXULONG, 0, 0, 192000, 192000, latency);
    // The member is assigned only after Configure, so m_pEngine does not refer to an engine that
    // has yet to be configured.
    m_pEngine = engine;
    return STATUS_SUCCESS;
}

// A missing interface leaves its setting group absent.
VOID CAnalogMiniport::TakeEngineInterfaces() {
    // Relies on m_pEngine being set and on m_ulControlFlags having been read. The Taken column is
    // worked out while the table is built, including the KaraokeSupport lookup.
    PAGED_CODE();
    struct Wanted {
        REFIID Id;
        PVOID* Interface;
        BOOLEAN Taken;
    } wanted[] = {
        {IID_IFxSpeakerSetup, reinterpret_cast<PVOID*>(&m_pSpeakerSetup),
         (m_ulControlFlags & CONTROL_FLAG_NO_SPEAKER_FX) == 0},
        {IID_IFxEqualizer, reinterpret_cast<PVOID*>(&m_pEqualizer), TRUE},
        {IID_IFxDolbyHeadphone, reinterpret_cast<PVOID*>(&m_pDolbyHeadphone), TRUE},
        {IID_IFxDolbyVirtualSpeaker, reinterpret_cast<PVOID*>(&m_pDolbyVirtualSpeaker), TRUE},
        {IID_IFxKaraoke, reinterpret_cast<PVOID*>(&m_pKaraoke), ReadSettingDword(WSTR("KaraokeSupport"), 1) != 0},
        {IID_IFxProLogic2x, reinterpret_cast<PVOID*>(&m_pProLogic2x), TRUE},
        {IID_IFxGlobalReverb, reinterpret_cast<PVOID*>(&m_pGlobalReverb), TRUE},
    };
    for (const Wanted& entry : wanted) {
        // An entry that is not taken is never queried and its member is left as it was. Any
        // nonzero result counts as absent, and the member is then forced to NULL so later checks
        // can rely on it.
        if (entry.Taken && m_pEngine->QueryInterface(entry.Id, entry.Interface) != 0) {
            *entry.Interface = NULL;
        }
    }
}

// Each node registers itself with AttachNodeObject; a node that cannot be
// made is simply absent and its property answers as unknown.
VOID CAnalogMiniport::CreateParamNodes() {
    // Slots are handed out in order of creation, and conditions that do not hold use none, so an
    // index does not identify a kind of node. With DisableFlexBass set and no optional support,
    // the smart volume node lands in slot 1; with everything on, seven slots are used, which
    // m_pNodeObjects must have room for.
    PAGED_CODE();
    PMINIPORTEXT extension = static_cast<PMINIPORTEXT>(this);
    IFxParamNode** slot = m_pNodeObjects;
    // The capability block's second word tells which channels the master
    // mute reaches.
    CreateFxChannelVolumeNode(slot++, extension, m_pDeviceObject, m_CapabilityBlock[1]);
    if (Supports(CONTROL_DTS_NEO_SUPPORT)) {
        CreateFxNeoNode(slot++, extension, m_pDeviceObject);
    }
    if (ReadSettingDword(WSTR("DisableFlexBass"), 0) == 0) {
        CreateFxBassNode(slot++, extension, m_pDeviceObject);
    }
    CreateFxSmartVolumeNode(slot++, extension, m_pDeviceObject);
    if (Supports(CONTROL_MAGIC_VOICE_SUPPORT)) {
        // The microphone effect keeps a tap of its own, which plays its
        // effect copy.
        const CAPTURE_TAP_OWNER owner = {extension, m_pNodeStore, static_cast<PCAPTUREROUTER>(m_pCaptureRouter)};
        // Without a capture router the node is still created, but is given NULL in place of a tap.
        CreateFxMicEffectNode(slot++, extension, m_pDeviceObject,
                              m_pCaptureRouter != NULL ? CCaptureTap::Create(&owner) : NULL);
    }
    if (Supports(CONTROL_VOCAL_FX_SUPPORT)) {
        CreateFxVocalFxNode(slot++, extension, m_pDeviceObject);
    }
    if (Supports(CONTROL_ECHO_CANCEL_SUPPORT)) {
        CreateFxAecNode(slot++, extension, m_pDeviceObject, 48000);
    }
}

VOID CAnalogMiniport::CreateChannelObjects() {
    PAGED_CODE();
    // The other objects here are all built on this channel, so without it none of them is
    // attempted. Init carries on regardless, as nothing is returned.
    if (!NT_SUCCESS(CreateUvekChannel(&m_pUvekChannel, NULL, m_pDeviceObject))) {
        return;
    }
    CreateUvekSys(&m_pUvekSys, NULL, m_pDeviceObject, m_pUvekChannel, &KSPROPSETID_LxAudio, 0);
    CreateExclStreamManager(&m_pExclStreamManager, static_cast<PUVEKCHANNELREGISTER>(m_pUvekChannel), EXCL_STREAM_GROUP,
                            m_pAdapterCommon);
    // The position in this list is also the index in m_pHookManagers: 0 for the primary group, 1
    // for the secondary.
    const ULONG groups[] = {HOOK_GROUP_PRIMARY, HOOK_GROUP_SECONDARY};
    for (ULONG i = 0; i < RTL_NUMBER_OF(groups); ++i) {
        CreateHookManager(&m_pHookManagers[i], NULL, m_pDeviceObject, static_cast<PUVEKCHANNELREGISTER>(m_pUvekChannel),
                          groups[i]);
    }
}

// ---------------------------------------------------------------- wave descriptor

NTSTATUS CAnalogMiniport::BuildWaveDescriptor() {
    m_ulControlFlags = ReadSettingDword(WSTR("ControlFlags"), 0) & 0x7;
    ReadSetting(WSTR("DisableOrbelSpk"), &m_DisableOrbelSpk, 1);
    ReadSetting(WSTR("DisableCommSpk"), &m_DisableCommSpk, 1);
    m_ulEnableEaxSupport = ReadSettingDword(WSTR("EnableEaxSupport"), 0);

    WaveRenderForm form = kFullRender;
    // The order of these tests sets the precedence. OS level 6 or the simple render flag beats
    // level 1, and both beat the no-3D flag: level 1 with ControlFlags 0x1 still gives
    // kSingleRender, whose chain has no 3D node anyway.
    if (m_ulOsLevel == 6 || (m_ulControlFlags & CONTROL_FLAG_SIMPLE_RENDER) != 0) {
        form = kStereoRender;
    } else if (m_ulOsLevel == 1) {
        form = kSingleRender;
    } else if (m_ulControlFlags & CONTROL_FLAG_NO_3D) {
        form = kFullRenderNo3D;
    }
    // The comparison reduces the capability bit to a row index of 0 or 1. A first word of 0x6 with
    // kFullRender selects kWaveFilters[1][2], the four-pin, eight-node filter.
    const WaveFilterChoice& choice = kWaveFilters[(m_CapabilityBlock[0] & 0x2) != 0][form];
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < choice.Layout->PinCount && NT_SUCCESS(status); ++i) {
        // Stores logical id against filter id. Without capture the pairs are (2, 0) and (3, 1);
        // with it, both numbers match for all four pins.
        status = AppendIdPair(&m_pWavePinMap, choice.Layout->PinLogical[i], i);
    }
    for (ULONG i = 0; i < choice.Layout->NodeCount && NT_SUCCESS(status); ++i) {
        // Node pairs drift apart as nodes drop out: without capture and 3D they are (1, 0), (3,
        // 1), (4, 2), (5, 3), (6, 4), (7, 5).
        status = AppendIdPair(&m_pWaveNodeMap, choice.Layout->NodeLogical[i], i);
    }
    if (NT_SUCCESS(status)) {
        // Published only when both maps are complete, so the descriptor is not set alongside a
        // partial map. The cast suits the member's type; the filter is a shared constant and must
        // not be modified.
        m_pWaveDescriptor = const_cast<PPCFILTER_DESCRIPTOR>(choice.Filter);
    }
    return status;
}

// Only forgets the pointer, as the descriptor is static and has nothing to free. The id maps are
// separate and are released through FreeIdPairs.
VOID CAnalogMiniport::FreeWaveDescriptor() {
    m_pWaveDescriptor = NULL;
}
