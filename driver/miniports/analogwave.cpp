// The "AA_Wave" filter: wave Init, the wave descriptor, the start-up loader of
// the analog settings and the settings groups the private properties drive.
#include "analog.h"
#include "FxCaptureNodes.h"
#include "FxVoiceNodes.h"
#include "FxOutputNodes.h"
#include "UserBufferMap.h"
#include "controlcodes.h"
#include "hookmanager.h"

#include "pooltag.h"
#include "regaccess.h"
#include "exclstream.h"
#include "uvek.h"

#define WAVE_POOL_TAG PoolTag("WAVE")

#define WAVE_MAX_PINS        6
#define WAVE_MAX_NODES       9
#define WAVE_MAX_CONNECTIONS 16

#define CONTROL_FLAG_NO_3D         0x1
#define CONTROL_FLAG_SIMPLE_RENDER 0x2
#define CONTROL_FLAG_NO_SPEAKER_FX 0x4
#define GLOBAL_REVERB_OFF          28
#define REVERB_ROOM_SIZES          3
#define REVERB_PRESETS             28

// {FB6C4281-0353-11D1-905F-0000C0CC16BA}
DEFINE_GUID(PINNAME_CAPTURE, 0xFB6C4281, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);
// {209A9FAC-0A88-4EC9-AEF4-84C01BD5477F}
DEFINE_GUID(NAME_WAVE_SUM, 0x209A9FAC, 0x0A88, 0x4EC9, 0xAE, 0xF4, 0x84, 0xC0, 0x1B, 0xD5, 0x47, 0x7F);

namespace {

#define AUDIO_RANGE(Channels, Bits, Rate)                                                                \
    {                                                                                                    \
        {sizeof(KSDATARANGE_AUDIO),          0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, \
         KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},                                                           \
            Channels, Bits, Bits, Rate, Rate                                                             \
    }

const KSDATARANGE_AUDIO kStereoRanges[] = {AUDIO_RANGE(2, 16, 44100), AUDIO_RANGE(2, 16, 48000),
                                           AUDIO_RANGE(2, 16, 96000), AUDIO_RANGE(2, 24, 44100),
                                           AUDIO_RANGE(2, 24, 48000), AUDIO_RANGE(2, 24, 96000)};
const KSDATARANGE_AUDIO kMultichannelRanges[] = {AUDIO_RANGE(8, 16, 44100), AUDIO_RANGE(8, 16, 48000),
                                                 AUDIO_RANGE(8, 16, 96000), AUDIO_RANGE(8, 24, 44100),
                                                 AUDIO_RANGE(8, 24, 48000), AUDIO_RANGE(8, 24, 96000)};
const PKSDATARANGE kStereoList[] = {PKSDATARANGE(&kStereoRanges[0]), PKSDATARANGE(&kStereoRanges[1]),
                                    PKSDATARANGE(&kStereoRanges[2]), PKSDATARANGE(&kStereoRanges[3]),
                                    PKSDATARANGE(&kStereoRanges[4]), PKSDATARANGE(&kStereoRanges[5])};
const PKSDATARANGE kMultichannelList[] = {PKSDATARANGE(&kMultichannelRanges[0]), PKSDATARANGE(&kMultichannelRanges[1]),
                                          PKSDATARANGE(&kMultichannelRanges[2]), PKSDATARANGE(&kMultichannelRanges[3]),
                                          PKSDATARANGE(&kMultichannelRanges[4]), PKSDATARANGE(&kMultichannelRanges[5])};
const KSDATARANGE kBridgeRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE}};
const PKSDATARANGE kBridgeList[] = {const_cast<PKSDATARANGE>(&kBridgeRange)};

// The preset record of environment 0 in every room size: reverb off.
const FX_ENVIRONMENT kReverbOff = {-10000, -10000, 0.0f,   0.1f,   0.5f,   -10000,
                                   0.02f,  -10000, 0.001f, 100.0f, 100.0f, 5000.0f};

// Decay time in seconds and reverb level of environments 1..27 in the middle
// room size; the small room takes half the decay, the large one 2.7 times.
struct ReverbShape {
    FLOAT DecayTime;
    FLOAT DecayHFRatio;
    LONG Reflections;
    LONG Reverb;
};
const ReverbShape kReverbShapes[REVERB_PRESETS - 1] = {
    {1.49f, 0.83f, -1479, 200},   {0.17f, 0.10f, -2976, -1680}, {0.40f, 0.83f, -1478, 1180},
    {1.49f, 0.54f, -2006, 420},   {2.31f, 0.64f, -1406, 80},    {4.32f, 0.59f, -1302, -400},
    {3.92f, 0.70f, -1170, -80},   {2.91f, 1.30f, -602, 120},    {7.24f, 0.33f, -1166, -340},
    {10.05f, 0.23f, -602, -330},  {0.30f, 0.10f, -2976, -730},  {1.49f, 0.59f, -1219, 120},
    {1.49f, 0.91f, -1000, -1000}, {1.49f, 0.54f, -1800, -300},  {2.70f, 0.79f, -1200, -400},
    {1.49f, 0.21f, -2000, -1400}, {1.49f, 0.50f, -1638, -400},  {1.65f, 1.50f, -1520, -800},
    {2.81f, 0.14f, -1400, -900},  {1.49f, 0.10f, -2273, -2900}, {1.49f, 0.83f, -2780, -1700},
    {1.44f, 1.00f, -1300, -1000}, {1.49f, 0.31f, -1500, -900},  {4.62f, 0.64f, -600, -200},
    {3.57f, 1.12f, -1200, -400},  {2.00f, 0.77f, -1400, -600},  {1.48f, 0.59f, -1821, -161}};
const FLOAT kRoomDecayScale[REVERB_ROOM_SIZES] = {0.5067f, 1.0f, 2.7f};

// Default virtual speaker positions {x, y, z, flag}.
const VIRTUAL_SPEAKER kDefaultSpeakers[VIRTUAL_SPEAKERS] = {
    {-0.303f, 0.05f, 0.303f, 1, {}},   {0.303f, 0.05f, 0.303f, 1, {}},   {0.0f, 0.05f, 0.42857143f, 0, {}},
    {0.42857143f, 0.05f, 0.0f, 0, {}}, {-0.303f, 0.05f, -0.303f, 0, {}}, {0.303f, 0.05f, -0.303f, 0, {}},
    {-0.111f, 0.05f, -0.414f, 0, {}},  {0.111f, 0.05f, -0.414f, 0, {}}};
const ULONG kSpeakerLoadOrder[VIRTUAL_SPEAKERS] = {0, 1, 4, 5, 2, 3, 6, 7};

// Speaker configurations, the adapter port each needs (MAXULONG: none) and
// its bit in the disable masks.
struct SpeakerConfigRow {
    ULONG Config;
    ULONG Port;
    UCHAR MaskBit;
};
const SpeakerConfigRow kSpeakerConfigs[] = {{1, MAXULONG, 0x01}, {3, 9, 0x04},  {4, MAXULONG, 0x02}, {5, 9, 0x04},
                                            {6, 10, 0x08},       {7, 11, 0x40}, {19, 10, 0x20},      {20, 10, 0x10}};

const SpeakerConfigRow* FindSpeakerConfig(ULONG Config) {
    for (const SpeakerConfigRow& row : kSpeakerConfigs) {
        if (row.Config == Config) {
            return &row;
        }
    }
    return NULL;
}

// A configuration to check may come as the system's speaker value, with a
// geometry in byte 2 (stereo as 0x140004): the layout is its low byte.
const SpeakerConfigRow* FindSpeakerLayout(ULONG Config) {
    if ((Config & 0xFF00FF00) != 0) {
        return NULL;
    }
    return FindSpeakerConfig(Config & 0xFF);
}

}  // namespace

// A preset record of the reverb tables; RoomSize must be 0..2 and Preset
// below 28.
static FX_ENVIRONMENT ReverbPreset(ULONG RoomSize, ULONG Preset) {
    // Records the small and the large room keep as measured.
    static const FX_ENVIRONMENT kSmallRoomFirst = {-1000, -100, 0.0f,   0.755f, 0.83f,  -889,
                                                   0.01f, 790,  0.015f, 100.0f, 100.0f, 5000.0f};
    static const FX_ENVIRONMENT kLargeRoomLast = {-1000,  -300, 0.0f,   4.0f,  0.59f,  -1821,
                                                  0.014f, -161, 0.022f, 20.0f, 100.0f, 5000.0f};
    if (Preset == 0) {
        return kReverbOff;
    }
    if (RoomSize == 0 && Preset == 1) {
        return kSmallRoomFirst;
    }
    if (RoomSize == 2 && Preset == REVERB_PRESETS - 1) {
        return kLargeRoomLast;
    }
    const ReverbShape& shape = kReverbShapes[Preset - 1];
    FX_ENVIRONMENT record = {-1000,
                             -100,
                             0.0f,
                             shape.DecayTime * kRoomDecayScale[RoomSize],
                             shape.DecayHFRatio,
                             shape.Reflections,
                             0.02f,
                             shape.Reverb,
                             0.03f,
                             100.0f,
                             100.0f,
                             5000.0f};
    if (RoomSize == 0) {
        record.ReflectionsDelay = 0.01f;
        record.ReverbDelay = 0.015f;
    }
    return record;
}

// ---------------------------------------------------------------- wave Init

STDMETHODIMP_(NTSTATUS)
CAnalogMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ResourceList);
    NTSTATUS status = STATUS_SUCCESS;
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
    m_pWavePort->AddRef();

    m_ulPowerState = 1;
    m_DisableCommSpk = m_DisableOrbelSpk = 0x30;
    m_ulOsLevel = GetOsVersionLevel();
    m_bNoAC3 = TRUE;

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
        status = BuildWaveDescriptor();
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CAnalogMiniport::Init] failed 0x%08X\n", status);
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
    m_pEngine = engine;
    return STATUS_SUCCESS;
}

// A missing interface leaves its setting group absent.
VOID CAnalogMiniport::TakeEngineInterfaces() {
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
        if (entry.Taken && m_pEngine->QueryInterface(entry.Id, entry.Interface) != 0) {
            *entry.Interface = NULL;
        }
    }
}

// Each node registers itself with AttachNodeObject; a node that cannot be
// made is simply absent and its property answers as unknown.
VOID CAnalogMiniport::CreateParamNodes() {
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
    if (!NT_SUCCESS(CreateUvekChannel(&m_pUvekChannel, NULL, m_pDeviceObject))) {
        return;
    }
    CreateUvekSys(&m_pUvekSys, NULL, m_pDeviceObject, m_pUvekChannel, &KSPROPSETID_LxAudio, 0);
    CreateExclStreamManager(&m_pExclStreamManager, static_cast<PUVEKCHANNELREGISTER>(m_pUvekChannel), EXCL_STREAM_GROUP,
                            m_pAdapterCommon);
    const ULONG groups[] = {HOOK_GROUP_PRIMARY, HOOK_GROUP_SECONDARY};
    for (ULONG i = 0; i < RTL_NUMBER_OF(groups); ++i) {
        CreateHookManager(&m_pHookManagers[i], NULL, m_pDeviceObject, static_cast<PUVEKCHANNELREGISTER>(m_pUvekChannel),
                          groups[i]);
    }
}

// ---------------------------------------------------------------- wave descriptor

NTSTATUS CAnalogMiniport::BuildWaveDescriptor() {
    m_pWaveDescriptor =
        static_cast<PPCFILTER_DESCRIPTOR>(ExAllocatePoolWithTag(PagedPool, sizeof(PCFILTER_DESCRIPTOR), WAVE_POOL_TAG));
    m_pWavePins = static_cast<PPCPIN_DESCRIPTOR>(
        ExAllocatePoolWithTag(PagedPool, WAVE_MAX_PINS * sizeof(PCPIN_DESCRIPTOR), WAVE_POOL_TAG));
    m_pWaveNodes = static_cast<PPCNODE_DESCRIPTOR>(
        ExAllocatePoolWithTag(PagedPool, WAVE_MAX_NODES * sizeof(PCNODE_DESCRIPTOR), WAVE_POOL_TAG));
    m_pWaveConnections = static_cast<PPCCONNECTION_DESCRIPTOR>(
        ExAllocatePoolWithTag(PagedPool, WAVE_MAX_CONNECTIONS * sizeof(PCCONNECTION_DESCRIPTOR), WAVE_POOL_TAG));
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (m_pWaveDescriptor != NULL && m_pWavePins != NULL && m_pWaveNodes != NULL && m_pWaveConnections != NULL) {
        RtlZeroMemory(m_pWaveDescriptor, sizeof(PCFILTER_DESCRIPTOR));
        RtlZeroMemory(m_pWavePins, WAVE_MAX_PINS * sizeof(PCPIN_DESCRIPTOR));
        RtlZeroMemory(m_pWaveNodes, WAVE_MAX_NODES * sizeof(PCNODE_DESCRIPTOR));
        RtlZeroMemory(m_pWaveConnections, WAVE_MAX_CONNECTIONS * sizeof(PCCONNECTION_DESCRIPTOR));
        m_pWaveDescriptor->PinSize = sizeof(PCPIN_DESCRIPTOR);
        m_pWaveDescriptor->Pins = m_pWavePins;
        m_pWaveDescriptor->NodeSize = sizeof(PCNODE_DESCRIPTOR);
        m_pWaveDescriptor->Nodes = m_pWaveNodes;
        m_pWaveDescriptor->Connections = m_pWaveConnections;

        m_ulControlFlags = ReadSettingDword(WSTR("ControlFlags"), 0) & 0x7;
        ReadSetting(WSTR("DisableOrbelSpk"), &m_DisableOrbelSpk, 1);
        ReadSetting(WSTR("DisableCommSpk"), &m_DisableCommSpk, 1);
        m_ulEnableEaxSupport = ReadSettingDword(WSTR("EnableEaxSupport"), 0);

        status = BuildWavePins();
        if (NT_SUCCESS(status)) {
            status = BuildWaveNodes();
        }
        if (NT_SUCCESS(status)) {
            status = BuildWaveConnections();
        }
    }
    if (!NT_SUCCESS(status)) {
        FreeWaveDescriptor();
    }
    return status;
}

VOID CAnalogMiniport::FreeWaveDescriptor() {
    PVOID blocks[] = {m_pWaveDescriptor, m_pWavePins, m_pWaveNodes, m_pWaveConnections};
    for (PVOID block : blocks) {
        if (block != NULL) {
            ExFreePoolWithTag(block, WAVE_POOL_TAG);
        }
    }
    m_pWaveDescriptor = NULL;
    m_pWavePins = NULL;
    m_pWaveNodes = NULL;
    m_pWaveConnections = NULL;
}

NTSTATUS CAnalogMiniport::BuildWavePins() {
    const BOOLEAN recording = (m_CapabilityBlock[0] & 0x2) != 0;
    const BOOLEAN stereoOnly = m_ulOsLevel == 6 || (m_ulControlFlags & CONTROL_FLAG_SIMPLE_RENDER) != 0;
    ULONG count = 0;
    auto add = [this, &count](ULONG logical, ULONG instances, ULONG ranges, const PKSDATARANGE* list,
                              KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication, const GUID* category,
                              const GUID* name) {
        PCPIN_DESCRIPTOR& pin = m_pWavePins[count];
        pin.MaxGlobalInstanceCount = pin.MaxFilterInstanceCount = instances;
        pin.MinFilterInstanceCount = 0;
        pin.KsPinDescriptor.DataRangesCount = ranges;
        pin.KsPinDescriptor.DataRanges = list;
        pin.KsPinDescriptor.DataFlow = flow;
        pin.KsPinDescriptor.Communication = communication;
        pin.KsPinDescriptor.Category = category;
        pin.KsPinDescriptor.Name = name;
        NTSTATUS status = AppendIdPair(&m_pWavePinMap, logical, count);
        ++count;
        return status;
    };
    NTSTATUS status = STATUS_SUCCESS;
    if (recording) {
        status = add(0, 1, RTL_NUMBER_OF(kStereoList), kStereoList, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK,
                     &PINNAME_CAPTURE, &KSAUDFNAME_RECORDING_CONTROL);
        if (NT_SUCCESS(status)) {
            status = add(1, 0, 1, kBridgeList, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, NULL);
        }
    }
    if (NT_SUCCESS(status)) {
        if (stereoOnly) {
            status = add(2, 129, RTL_NUMBER_OF(kStereoList), kStereoList, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
                         &KSCATEGORY_AUDIO, NULL);
        } else {
            status = add(2, m_ulOsLevel == 1 ? 1 : 129, RTL_NUMBER_OF(kMultichannelList), kMultichannelList,
                         KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, NULL);
        }
    }
    if (NT_SUCCESS(status)) {
        status = add(3, 0, 1, kBridgeList, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, NULL);
    }
    // Pins 4 and 5 carry compressed pass-through, which NoAC3 keeps off this
    // device.
    m_pWaveDescriptor->PinCount = count;
    return status;
}

NTSTATUS CAnalogMiniport::BuildWaveNodes() {
    const BOOLEAN recording = (m_CapabilityBlock[0] & 0x2) != 0;
    const BOOLEAN fullPath =
        m_ulOsLevel != 6 && m_ulOsLevel != 1 && (m_ulControlFlags & CONTROL_FLAG_SIMPLE_RENDER) == 0;
    struct WaveNode {
        ULONG Logical;
        BOOLEAN Present;
        const GUID* Type;
        const GUID* Name;
        const PCAUTOMATION_TABLE* Automation;
    };
    const WaveNode nodes[] = {
        {0, recording, &KSNODETYPE_ADC, NULL, NULL},
        {1, fullPath, &KSNODETYPE_VOLUME, NULL, &g_WaveVolumeAutomation},
        {2, fullPath && (m_ulControlFlags & CONTROL_FLAG_NO_3D) == 0, &KSNODETYPE_3D_EFFECTS, NULL,
         &g_Wave3DAutomation},
        {3, fullPath, &KSNODETYPE_SUPERMIX, NULL, NULL},
        {4, fullPath, &KSNODETYPE_VOLUME, NULL, &g_WaveVolumeAutomation},
        {5, fullPath, &KSNODETYPE_SRC, NULL, &g_WaveRateAutomation},
        {6, fullPath, &KSNODETYPE_SUM, &NAME_WAVE_SUM, NULL},
        {7, TRUE, &KSNODETYPE_DAC, NULL, &g_WaveChannelAutomation},
    };
    ULONG count = 0;
    for (const WaveNode& node : nodes) {
        if (!node.Present) {
            continue;
        }
        m_pWaveNodes[count].Type = node.Type;
        m_pWaveNodes[count].Name = node.Name;
        m_pWaveNodes[count].AutomationTable = node.Automation;
        NTSTATUS status = AppendIdPair(&m_pWaveNodeMap, node.Logical, count);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        ++count;
    }
    m_pWaveDescriptor->NodeCount = count;
    return STATUS_SUCCESS;
}

NTSTATUS CAnalogMiniport::BuildWaveConnections() {
    ULONG count = 0;
    // A chain from a filter pin through nodes (by logical id) to a filter pin.
    auto chain = [this, &count](ULONG fromPin, const ULONG* nodes, ULONG nodeCount, ULONG toPin) {
        ULONG fromNode = PCFILTER_NODE;
        ULONG fromNodePin = LookupIdPair(m_pWavePinMap, fromPin);
        for (ULONG i = 0; i <= nodeCount; ++i) {
            PCCONNECTION_DESCRIPTOR& link = m_pWaveConnections[count++];
            link.FromNode = fromNode;
            link.FromNodePin = fromNodePin;
            if (i < nodeCount) {
                link.ToNode = LookupIdPair(m_pWaveNodeMap, nodes[i]);
                link.ToNodePin = 1;
                fromNode = link.ToNode;
                fromNodePin = 0;
            } else {
                link.ToNode = PCFILTER_NODE;
                link.ToNodePin = LookupIdPair(m_pWavePinMap, toPin);
            }
        }
    };
    if (m_CapabilityBlock[0] & 0x2) {
        const ULONG adc[] = {0};
        chain(1, adc, 1, 0);
    }
    const BOOLEAN fullPath =
        m_ulOsLevel != 6 && m_ulOsLevel != 1 && (m_ulControlFlags & CONTROL_FLAG_SIMPLE_RENDER) == 0;
    if (fullPath) {
        const ULONG withThreeD[] = {1, 2, 3, 4, 5, 6, 7};
        const ULONG withoutThreeD[] = {1, 3, 4, 5, 6, 7};
        if (m_ulControlFlags & CONTROL_FLAG_NO_3D) {
            chain(2, withoutThreeD, RTL_NUMBER_OF(withoutThreeD), 3);
        } else {
            chain(2, withThreeD, RTL_NUMBER_OF(withThreeD), 3);
        }
    } else {
        const ULONG dac[] = {7};
        chain(2, dac, 1, 3);
    }
    m_pWaveDescriptor->ConnectionCount = count;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- loader

VOID CAnalogMiniport::LoadSettings() {
    PAGED_CODE();
    m_bLoading = TRUE;
    m_EarphonePlusMask = ReadSettingDword(WSTR("EarphonePlusMask"), 0);

    ULONG reverb[2] = {GLOBAL_REVERB_OFF, 1};
    ReadSetting(WSTR("GlobalReverb"), reverb, sizeof(reverb));
    reverb[1] = ReadSettingDword(WSTR("RoomSize"), 1);
    if (m_pGlobalReverb != NULL) {
        ReverbGroup(GROUP_SET, reverb);
    }

    if (m_pEqualizer != NULL) {
        ReadSetting(WSTR("EqEnable"), &m_EqEnable, 1);
        m_pEqualizer->SetEqEnable(m_EqEnable);
        ReadSetting(WSTR("EqGain"), m_EqGain, sizeof(m_EqGain));
        for (ULONG band = 0; band < EQ_BAND_COUNT; ++band) {
            m_pEqualizer->SetBandGain(band, static_cast<LONG>(m_EqGain[band]));
        }
    }
    m_CutMsSpeaker = ReadSettingDword(WSTR("CutMsSpeaker"), 1);

    // The defaults are applied first, so that a stored configuration the
    // group refuses leaves them in effect.
    SPEAKER_RECORD speaker = {1, 4, 0, 0, 0, 0};
    m_Speaker = speaker;
    SpeakerGroup(GROUP_SET, &speaker);
    speaker.ListenerMode = ReadSettingDword(WSTR("ListenerMode"), speaker.ListenerMode);
    speaker.SpeakerConfig = ReadSettingDword(WSTR("SpeakerConfig"), speaker.SpeakerConfig);
    speaker.CenterBassXchg = static_cast<UCHAR>(ReadSettingDword(WSTR("CenterBassXchg"), 0));
    speaker.FrontRearXchg = static_cast<UCHAR>(ReadSettingDword(WSTR("FrontRearXchg"), 0));
    speaker.HeadphonesAsRear = static_cast<UCHAR>(ReadSettingDword(WSTR("HeadphonesAsRear"), 0));
    SpeakerGroup(GROUP_SET, &speaker);

    Load3DSettings();
    if (ReadSettingDword(WSTR("KaraokeSupport"), 1) != 0) {
        InitKaraokeSettings();
    }

    static const ULONG kPl2xDefaults[5] = {0, 2, 7, 3, 0};
    RtlCopyMemory(m_Pl2x, kPl2xDefaults, sizeof(m_Pl2x));
    if (m_pProLogic2x != NULL) {
        ReadSetting(WSTR("Pl2xParam"), m_Pl2x, sizeof(m_Pl2x));
        m_pProLogic2x->SetPl2xParams(m_Pl2x);
    }
    m_DHRoom = 1;
    if (m_pDolbyHeadphone != NULL) {
        m_DHEnable = ReadSettingDword(WSTR("DHEnable"), 0) & 0xFF;
        m_DHRoom = ReadSettingDword(WSTR("DHRoom"), 1);
        m_pDolbyHeadphone->SetDHEnable(m_DHEnable);
        m_pDolbyHeadphone->SetDHRoom(m_DHRoom);
    }
    m_DVSMode = 5;
    if (m_pDolbyVirtualSpeaker != NULL) {
        m_DVSEnable = ReadSettingDword(WSTR("DVSEnable"), 0) & 0xFF;
        m_DVSMode = ReadSettingDword(WSTR("DVSMode"), 5);
        m_pDolbyVirtualSpeaker->SetDVSEnable(m_DVSEnable);
        m_pDolbyVirtualSpeaker->SetDVSMode(m_DVSMode);
    }

    // The bass level is the stored one: the loader applies what the user
    // last set.
    ULONG bass[5] = {ReadSettingDword(WSTR("BassManagement"), 0), 0, ReadSettingDword(WSTR("BassCornerFrequency"), 120),
                     0, ReadSettingDword(WSTR("BassBasedBLevel"), 0)};
    BassGroup(GROUP_SET, bass);

    const BOOLEAN noChannelFeatures = !Supports(8) && !Supports(12) && !Supports(16) && !Supports(21);
    m_Dual2D = static_cast<UCHAR>(ReadSettingDword(WSTR("Dual2D"), noChannelFeatures ? 1 : 0));
    m_MuteSubwoofer = static_cast<UCHAR>(ReadSettingDword(WSTR("MuteSubwoofer"), 0));
    m_HeadphoneLRXchg = static_cast<UCHAR>(ReadSettingDword(WSTR("HeadphoneLRXchg"), 0));
    m_HeadphoneMuteRear = static_cast<UCHAR>(ReadSettingDword(WSTR("HeadphoneMuteRear"), 1));
    m_SideRearXchg = static_cast<UCHAR>(ReadSettingDword(WSTR("SideRearXchg"), 0));
    UCHAR muteRear[5] = {2, 0, 0, 0, m_HeadphoneMuteRear};
    Control(CONTROL_HEADPHONE_MUTE_REAR, muteRear, sizeof(muteRear));
    if (m_pEngine != NULL) {
        m_pEngine->SetDual2D(m_Dual2D);
        m_pEngine->SetMuteSubwoofer(m_MuteSubwoofer);
        m_pEngine->SetDolbyBoost3dB(ReadSettingDword(WSTR("DolbyBoost3dB"), 1));
    }

    m_WaveoutChannelsLimit = 2;
    ULONG value = ReadSettingDword(WSTR("WaveoutChannelsLimit"), 2);
    if (value >= 2 && value <= 8) {
        m_WaveoutChannelsLimit = value;
    }
    m_FrontPanelSampleRateLimit = 192000;
    value = ReadSettingDword(WSTR("FrontPanelSampleRateLimit"), 192000);
    if (value >= 100 && value <= 192000) {
        m_FrontPanelSampleRateLimit = value;
    }
    m_FrontPanelBitDepthLimit = 32;
    value = ReadSettingDword(WSTR("FrontPanelBitDepthLimit"), 32);
    if (value == 16 || value == 24 || value == 32) {
        m_FrontPanelBitDepthLimit = value;
    }

    m_bLoading = FALSE;
    m_PanelConfig = static_cast<UCHAR>(ReadSettingDword(WSTR("PanelConfig"), 0));
    Control(CONTROL_SET_FRONT_HEADPHONE, &m_PanelConfig, sizeof(m_PanelConfig));
    LoadDigitalOutputSettings();
}

VOID CAnalogMiniport::Load3DSettings() {
    RtlCopyMemory(m_VSpeakers, kDefaultSpeakers, sizeof(m_VSpeakers));
    m_OrbelDist0dB = 0.42857143f;
    if (m_pSpeakerSetup == NULL) {
        return;
    }
    ReadSetting(WSTR("VSpeakerPos"), m_VSpeakers, sizeof(m_VSpeakers));
    ReadSetting(WSTR("HeadPos"), m_HeadPos, sizeof(m_HeadPos));
    m_EnableOrbel3D = static_cast<UCHAR>(ReadSettingDword(WSTR("EnableOrbel3D"), 0));
    ReadSetting(WSTR("OrbelDist0dB"), &m_OrbelDist0dB, sizeof(m_OrbelDist0dB));
    m_pSpeakerSetup->SetSpeakerSetupWord(m_EnableOrbel3D);
    m_pSpeakerSetup->SetDistanceScale(m_OrbelDist0dB);
    for (ULONG index : kSpeakerLoadOrder) {
        const VIRTUAL_SPEAKER& speaker = m_VSpeakers[index];
        m_pSpeakerSetup->SetSpeakerPosition(index, speaker.X - m_HeadPos[0], speaker.Y - m_HeadPos[1],
                                            speaker.Z - m_HeadPos[2]);
    }
}

VOID CAnalogMiniport::InitKaraokeSettings() {
    m_VocalCancelLevel = 50;
    if (m_pKaraoke == NULL) {
        return;
    }
    m_EnableKaraoke = static_cast<UCHAR>(ReadSettingDword(WSTR("EnableKaraoke"), 0));
    m_KeyShiftLevel = ReadSettingDword(WSTR("KeyShiftLevel"), 0);
    m_EnableKeyShift = static_cast<UCHAR>(ReadSettingDword(WSTR("EnableKeyShift"), 0));
    m_VocalCancelLevel = ReadSettingDword(WSTR("VocalCancelLevel"), 50);
    m_EnableVocalCancel = static_cast<UCHAR>(ReadSettingDword(WSTR("EnableVocalCancel"), 0));
    m_pKaraoke->SetKaraokeEnable(m_EnableKaraoke);
    m_pKaraoke->SetKeyShiftLevel(m_KeyShiftLevel);
    m_pKaraoke->SetKeyShiftEnable(m_EnableKeyShift);
    m_pKaraoke->SetVocalCancelLevel(m_VocalCancelLevel);
    m_pKaraoke->SetVocalCancelEnable(m_EnableVocalCancel);
}

// ---------------------------------------------------------------- groups

NTSTATUS CAnalogMiniport::ReverbGroup(ULONG Op, PULONG Payload) {
    if (Op == GROUP_GET) {
        Payload[0] = m_GlobalReverb;
        Payload[1] = m_RoomSize;
        return STATUS_SUCCESS;
    }
    if (Op != GROUP_SET) {
        return STATUS_INVALID_PARAMETER;
    }
    // A room size without a preset table is refused: the engine would be
    // handed no record.
    if (Payload[1] >= REVERB_ROOM_SIZES) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Payload[0] == m_GlobalReverb && Payload[1] == m_RoomSize && !m_bLoading) {
        return STATUS_SUCCESS;
    }
    const BOOLEAN bothOff = Payload[0] >= GLOBAL_REVERB_OFF && m_GlobalReverb >= GLOBAL_REVERB_OFF;
    m_GlobalReverb = Payload[0];
    m_RoomSize = Payload[1];
    if (!bothOff || m_bLoading) {
        ApplyReverbPreset();
    }
    if (!m_bLoading) {
        ULONG pair[2] = {m_GlobalReverb, m_RoomSize};
        PersistSetting(WSTR("GlobalReverb"), pair, sizeof(pair));
        PersistSetting(WSTR("RoomSize"), &m_RoomSize, sizeof(m_RoomSize));
    }
    return STATUS_SUCCESS;
}

VOID CAnalogMiniport::ApplyReverbPreset() {
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    if (m_pGlobalReverb != NULL) {
        if (m_GlobalReverb >= GLOBAL_REVERB_OFF) {
            m_pGlobalReverb->SetEnvironment(&kReverbOff, 0);
        } else {
            const FX_ENVIRONMENT record = ReverbPreset(m_RoomSize, m_GlobalReverb);
            m_pGlobalReverb->SetEnvironment(&record, 2);
        }
    }
    KeReleaseMutex(&m_Mutex, FALSE);
}

NTSTATUS CAnalogMiniport::SpeakerGroup(ULONG Op, PSPEAKER_RECORD Payload) {
    switch (Op) {
    case GROUP_GET:
        *Payload = m_Speaker;
        return STATUS_SUCCESS;
    case GROUP_SET: {
        // A configuration the device has no layout for is refused and nothing
        // of the request is kept.
        if (FindSpeakerConfig(Payload->SpeakerConfig) == NULL) {
            return STATUS_INVALID_PARAMETER;
        }
        SPEAKER_RECORD next = *Payload;
        next.Reserved = m_Speaker.Reserved;
        if (next.ListenerMode != 1) {
            next.FrontRearXchg = 0;
        }
        if (!m_bLoading && RtlEqualMemory(&next, &m_Speaker, sizeof(next))) {
            return STATUS_SUCCESS;
        }
        m_Speaker = next;
        Control(CONTROL_SPEAKER_CONFIG, &m_Speaker.SpeakerConfig, sizeof(ULONG));
        ULONG frontRear = m_Speaker.FrontRearXchg;
        Control(CONTROL_FRONT_REAR_EXCHANGE, &frontRear, sizeof(frontRear));
        if (m_pEngine != NULL) {
            ULONG map[8];
            BuildChannelMap(map);
            m_pEngine->SetChannelMap(map);
        }
        if (!m_bLoading) {
            const ULONG values[5] = {m_Speaker.ListenerMode, m_Speaker.SpeakerConfig, m_Speaker.CenterBassXchg,
                                     m_Speaker.FrontRearXchg, m_Speaker.HeadphonesAsRear};
            static const PCWSTR kNames[5] = {WSTR("ListenerMode"), WSTR("SpeakerConfig"), WSTR("CenterBassXchg"),
                                             WSTR("FrontRearXchg"), WSTR("HeadphonesAsRear")};
            for (ULONG i = 0; i < 5; ++i) {
                PersistSetting(kNames[i], &values[i], sizeof(ULONG));
            }
        }
        // The engine plays the new configuration's channels.
        if (m_pCaptureTap != NULL) {
            ReapplyOutputFormat();
        } else {
            ApplyOutputFormat();
        }
        return STATUS_SUCCESS;
    }
    case GROUP_VALIDATE: {
        if (Payload->HeadphonesAsRear != 0) {
            return STATUS_INVALID_PARAMETER;
        }
        const SpeakerConfigRow* row = FindSpeakerLayout(Payload->SpeakerConfig);
        if (row == NULL || (row->Port != MAXULONG && m_pHalControl->ApplyInputDisables(0, row->Port) == 0)) {
            return STATUS_INVALID_PARAMETER;
        }
        if ((Payload->ListenerMode == 1 && (m_DisableOrbelSpk & row->MaskBit)) ||
            (Payload->ListenerMode == 0 && (m_DisableCommSpk & row->MaskBit))) {
            return STATUS_INVALID_PARAMETER;
        }
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS CAnalogMiniport::EqualizerGroup(ULONG Op, PULONG Payload) {
    if (m_pEqualizer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG band = Payload[0];
    if (band > EQ_BAND_COUNT || (Op != GROUP_GET && Op != GROUP_SET)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Op == GROUP_GET) {
        if (band == EQ_BAND_COUNT) {
            reinterpret_cast<PUCHAR>(Payload)[4] = m_EqEnable;
        } else {
            Payload[1] = m_EqGain[band];
        }
        return STATUS_SUCCESS;
    }
    if (band == EQ_BAND_COUNT) {
        const UCHAR enable = reinterpret_cast<PUCHAR>(Payload)[4];
        if (m_pEqualizer->SetEqEnable(enable) < 0) {
            return STATUS_UNSUCCESSFUL;
        }
        m_EqEnable = enable;
        PersistSetting(WSTR("EqEnable"), &m_EqEnable, 1);
        return STATUS_SUCCESS;
    }
    if (m_pEqualizer->SetBandGain(band, static_cast<LONG>(Payload[1])) < 0) {
        return STATUS_UNSUCCESSFUL;
    }
    m_EqGain[band] = Payload[1];
    PersistSetting(WSTR("EqGain"), m_EqGain, sizeof(m_EqGain));
    return STATUS_SUCCESS;
}

NTSTATUS CAnalogMiniport::Spatial3DGroup(ULONG Op, PULONG Payload) {
    if (m_pSpeakerSetup == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG index = Payload[0] & 0x7FFFFFFF;
    const ULONG item = Payload[1];
    auto floats = reinterpret_cast<FLOAT*>(&Payload[2]);
    auto flag = reinterpret_cast<PUCHAR>(&Payload[2]);
    if (Op == GROUP_GET) {
        if (index < VIRTUAL_SPEAKERS && item == 0) {
            floats[0] = m_VSpeakers[index].X;
            floats[1] = m_VSpeakers[index].Y;
            floats[2] = m_VSpeakers[index].Z;
        } else if (index < VIRTUAL_SPEAKERS && item == 1) {
            *flag = m_VSpeakers[index].Flag;
        } else if (index < VIRTUAL_SPEAKERS && item == 2) {
            return m_pSpeakerSetup->GetSpeakerLevel(index, &Payload[2]) < 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
        } else if (index == 8 && item == 3) {
            *flag = m_EnableOrbel3D;
        } else if (index == 8 && item == 4) {
            floats[0] = m_OrbelDist0dB;
        } else if (index == 9 && item == 0) {
            RtlCopyMemory(floats, m_HeadPos, 3 * sizeof(FLOAT));
        } else {
            return STATUS_INVALID_PARAMETER;
        }
        return STATUS_SUCCESS;
    }
    if (Op != GROUP_SET || m_Speaker.ListenerMode != 1) {
        return STATUS_INVALID_PARAMETER;
    }
    if (index < VIRTUAL_SPEAKERS && item == 0) {
        m_pSpeakerSetup->SetSpeakerPosition(index, floats[0] - m_HeadPos[0], floats[1] - m_HeadPos[1],
                                            floats[2] - m_HeadPos[2]);
        m_VSpeakers[index].X = floats[0];
        m_VSpeakers[index].Y = floats[1];
        m_VSpeakers[index].Z = floats[2];
        return RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_WRITE, m_VSpeakers, sizeof(m_VSpeakers),
                                            WSTR("VSpeakerPos"));
    }
    if (index < VIRTUAL_SPEAKERS && item == 1) {
        m_VSpeakers[index].Flag = *flag;
        return STATUS_SUCCESS;
    }
    if (index == 8 && item == 3) {
        if (m_pSpeakerSetup->SetSpeakerSetupWord(*flag) < 0) {
            return STATUS_UNSUCCESSFUL;
        }
        m_EnableOrbel3D = *flag;
        ULONG stored = m_EnableOrbel3D;
        return RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_WRITE, &stored, sizeof(stored),
                                            WSTR("EnableOrbel3D"));
    }
    if (index == 8 && item == 4) {
        if (m_pSpeakerSetup->SetDistanceScale(floats[0]) < 0) {
            return STATUS_UNSUCCESSFUL;
        }
        m_OrbelDist0dB = floats[0];
        return RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_WRITE, &m_OrbelDist0dB, sizeof(m_OrbelDist0dB),
                                            WSTR("OrbelDist0dB"));
    }
    if (index == 9 && item == 0) {
        RtlCopyMemory(m_HeadPos, floats, 3 * sizeof(FLOAT));
        for (ULONG speaker = 0; speaker < VIRTUAL_SPEAKERS; ++speaker) {
            m_pSpeakerSetup->SetSpeakerPosition(speaker, m_VSpeakers[speaker].X - m_HeadPos[0],
                                                m_VSpeakers[speaker].Y - m_HeadPos[1],
                                                m_VSpeakers[speaker].Z - m_HeadPos[2]);
        }
        return RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_WRITE, m_HeadPos, sizeof(m_HeadPos),
                                            WSTR("HeadPos"));
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CAnalogMiniport::KaraokeGroup(ULONG Op, PULONG Payload) {
    if (m_pKaraoke == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG item = Payload[0] & 0x7FFFFFFF;
    const BOOLEAN isByte = item == 0 || item == 1 || item == 3;
    if (item > 4 || (Op != GROUP_GET && Op != GROUP_SET)) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR bytes[5] = {&m_EnableKaraoke, &m_EnableKeyShift, NULL, &m_EnableVocalCancel, NULL};
    PULONG words[5] = {NULL, NULL, &m_KeyShiftLevel, NULL, &m_VocalCancelLevel};
    if (Op == GROUP_GET) {
        if (isByte) {
            reinterpret_cast<PUCHAR>(Payload)[4] = *bytes[item];
        } else {
            Payload[1] = *words[item];
        }
        return STATUS_SUCCESS;
    }
    ULONG value = isByte ? reinterpret_cast<PUCHAR>(Payload)[4] : Payload[1];
    static const PCWSTR kNames[5] = {WSTR("EnableKaraoke"), WSTR("EnableKeyShift"), WSTR("KeyShiftLevel"),
                                     WSTR("EnableVocalCancel"), WSTR("VocalCancelLevel")};
    switch (item) {
    case 0:
        m_pKaraoke->SetKaraokeEnable(value);
        break;
    case 1:
        m_pKaraoke->SetKeyShiftEnable(value);
        break;
    case 2:
        m_pKaraoke->SetKeyShiftLevel(value);
        break;
    case 3:
        m_pKaraoke->SetVocalCancelEnable(value);
        break;
    default:
        m_pKaraoke->SetVocalCancelLevel(value);
        break;
    }
    if (isByte) {
        *bytes[item] = static_cast<UCHAR>(value);
    } else {
        *words[item] = value;
    }
    PersistSetting(kNames[item], &value, sizeof(value));
    return STATUS_SUCCESS;
}

NTSTATUS CAnalogMiniport::GetOutputState(PUCHAR Result) {
    RtlZeroMemory(Result, 24);
    ULONG channels;
    if (m_DigitalOutput[0] & 0x30) {
        channels = 6;  // a coded stream on the digital output
    } else {
        switch (m_Speaker.SpeakerConfig) {
        case 1:
        case 4:
            channels = 2;
            break;
        case 3:
        case 5:
            channels = 4;
            break;
        case 6:
            channels = 6;
            break;
        case 7:
            channels = 8;
            break;
        default:
            channels = 0;
            break;
        }
    }
    RtlCopyMemory(Result, &channels, sizeof(channels));
    // The engine's peaks while it plays for someone, then the recording's.
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    if (m_ulEngineUsers != 0 && m_pEngine != NULL && channels != 0) {
        USHORT peaks[8] = {};
        m_pEngine->GetPeakLevels(peaks, channels);
        RtlCopyMemory(Result + 4, peaks, sizeof(peaks));
    }
    KeReleaseMutex(&m_Mutex, FALSE);
    if (m_pCaptureRouter != NULL) {
        USHORT levels[2];
        m_pCaptureRouter->GetRecordingLevels(levels);
        RtlCopyMemory(Result + 20, levels, sizeof(levels));
    }
    return STATUS_SUCCESS;
}

NTSTATUS CAnalogMiniport::Pl2xGroup(ULONG Op, PULONG Payload) {
    if (m_pProLogic2x == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Op == GROUP_GET) {
        RtlCopyMemory(Payload, m_Pl2x, sizeof(m_Pl2x));
        return STATUS_SUCCESS;
    }
    m_pProLogic2x->SetPl2xParams(Payload);
    RtlCopyMemory(m_Pl2x, Payload, sizeof(m_Pl2x));
    PersistSetting(WSTR("Pl2xParam"), m_Pl2x, sizeof(m_Pl2x));
    return STATUS_SUCCESS;
}

NTSTATUS CAnalogMiniport::DolbyHeadphoneGroup(ULONG Op, PULONG Payload) {
    if (m_pDolbyHeadphone == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Op == GROUP_GET) {
        Payload[0] = m_DHEnable;
        Payload[1] = m_DHRoom;
        return STATUS_SUCCESS;
    }
    m_DHEnable = Payload[0] & 0xFF;
    m_DHRoom = Payload[1];
    PersistSetting(WSTR("DHEnable"), &m_DHEnable, sizeof(ULONG));
    PersistSetting(WSTR("DHRoom"), &m_DHRoom, sizeof(ULONG));
    m_pDolbyHeadphone->SetDHEnable(m_DHEnable);
    m_pDolbyHeadphone->SetDHRoom(m_DHRoom);
    return STATUS_SUCCESS;
}

NTSTATUS CAnalogMiniport::DolbyVirtualSpeakerGroup(ULONG Op, PULONG Payload) {
    if (m_pDolbyVirtualSpeaker == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Op == GROUP_GET) {
        Payload[0] = m_DVSEnable;
        Payload[1] = m_DVSMode;
        return STATUS_SUCCESS;
    }
    m_DVSEnable = Payload[0] & 0xFF;
    m_DVSMode = Payload[1];
    PersistSetting(WSTR("DVSEnable"), &m_DVSEnable, sizeof(ULONG));
    PersistSetting(WSTR("DVSMode"), &m_DVSMode, sizeof(ULONG));
    m_pDolbyVirtualSpeaker->SetDVSEnable(m_DVSEnable);
    m_pDolbyVirtualSpeaker->SetDVSMode(m_DVSMode);
    return STATUS_SUCCESS;
}

NTSTATUS CAnalogMiniport::BassGroup(ULONG Op, PULONG Payload) {
    if (Op != GROUP_SET) {
        return STATUS_INVALID_PARAMETER;
    }
    // The channel-volume node takes the level as it wishes; its answer is
    // not the group's.
    IFxParamNode* volume = FindParamNode(FX_PROPERTY_CHANNEL_VOLUME);
    // The bass node sets the engine's corner and enable too, so the engine
    // is given them even when this group's copy is unchanged: what a get of
    // the group reports is then what plays.
    if (Payload[2] != m_BassCornerFrequency && !m_bLoading) {
        PersistSetting(WSTR("BassCornerFrequency"), &Payload[2], sizeof(ULONG));
    }
    m_BassCornerFrequency = Payload[2];
    if (m_pEngine != NULL) {
        m_pEngine->SetBassCornerFrequency(m_BassCornerFrequency);
    }
    if (Payload[4] != m_BassBasedBLevel || m_bLoading) {
        m_BassBasedBLevel = Payload[4];
        if (!m_bLoading) {
            PersistSetting(WSTR("BassBasedBLevel"), &m_BassBasedBLevel, sizeof(ULONG));
        }
        if (volume != NULL) {
            volume->SetProperty(&m_BassBasedBLevel, sizeof(ULONG), NULL);
        }
    }
    if (Payload[0] != m_BassManagement || m_bLoading) {
        m_BassManagement = Payload[0];
        if (!m_bLoading) {
            PersistSetting(WSTR("BassManagement"), &m_BassManagement, sizeof(ULONG));
        }
        if (m_BassManagement == 0 && volume != NULL) {
            ULONG level = 0;
            volume->SetProperty(&level, sizeof(level), NULL);
        }
    }
    if (m_pEngine != NULL) {
        m_pEngine->SetBassManagement(m_BassManagement, 0);
    }
    return STATUS_SUCCESS;
}
