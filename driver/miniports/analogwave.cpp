// The "AA_Wave" filter: wave Init and the wave descriptor.
#include "analog.h"
#include "FxCaptureNodes.h"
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

}  // namespace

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
