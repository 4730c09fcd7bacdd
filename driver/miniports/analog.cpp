// CAnalogMiniport as an object: its interfaces, the descriptor hand-out, the
// data-range intersection and format checks, stream creation, power and
// teardown, and the per-process selections of its property clients.
#include "analog.h"

#include "controlcodes.h"
#include "hookmanager.h"
#include "pooltag.h"
#include "regaccess.h"
#include "exclstream.h"
#include "uvek.h"

#define MINIPORT_POOL_TAG PoolTag("PcCr")
#define WAVE_POOL_TAG     PoolTag("WAVE")
#define TOPO_POOL_TAG     PoolTag("TOPO")

namespace {

// The extensible tail after the WAVEFORMATEX: valid bits, channel mask and
// sub-format.
const ULONG kExtensibleTail = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

ULONG Smaller(ULONG A, ULONG B) {
    return A < B ? A : B;
}

BOOLEAN IsPassThrough(REFGUID SubFormat) {
    return IsEqualGUIDAligned(SubFormat, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF) ||
           IsEqualGUIDAligned(SubFormat, KSDATAFORMAT_SUBTYPE_WMA_SPDIF);
}

}  // namespace

NTSTATUS CreateAnalogMiniport(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ClassId);
    auto miniport = new (PoolType, MINIPORT_POOL_TAG) CAnalogMiniport(OuterUnknown);
    if (miniport == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Unknown = miniport->GetNonDelegatingUnknown();
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

CAnalogMiniport::CAnalogMiniport(PUNKNOWN UnknownOuter)
    : CMiniportPair(WSTR(ANALOG_WAVE_NAME), WSTR(ANALOG_TOPOLOGY_NAME)), CUnknown(UnknownOuter) {
    PAGED_CODE();
    // The storage is zero-filled; only the non-zero defaults are set.
    m_GlobalReverb = 28;
    m_RoomSize = 1;
    m_Speaker.ListenerMode = 1;
    m_Speaker.SpeakerConfig = 4;
    m_ChannelConfigMask = KSAUDIO_SPEAKER_STEREO;
    KeInitializeMutex(&m_Mutex, 0);
    KeInitializeMutex(&m_ClientMutex, 0);
    KeInitializeMutex(&m_ChainMutex, 0);
    m_bExitRegistered = NT_SUCCESS(RegisterProcessExitCallback(&m_ProcessExit, OnProcessExit, this));
}

CAnalogMiniport::~CAnalogMiniport() {
    PAGED_CODE();
    if (m_bExitRegistered) {
        UnregisterProcessExitCallback(&m_ProcessExit);
    }
    // A record override still active leaves the client's source stored, not
    // the converter's path.
    NodeValueRecord* recordSource = NULL;
    if (m_ulSavedRecordSource != MAXULONG && NT_SUCCESS(FindTopologyNode(m_pNodeStore, 23, &recordSource))) {
        recordSource->SetValue(m_ulSavedRecordSource, 0);
    }
    // The tap plays through the engine and is registered with the router:
    // it goes before both.
    CCaptureTap::Destroy(m_pCaptureTap);
    m_pCaptureTap = NULL;
    if (m_pUserBufferMap != NULL) {
        m_pUserBufferMap->Release();
        m_pUserBufferMap = NULL;
    }
    if (m_pExclStreamManager != NULL) {
        m_pExclStreamManager->Release();
        m_pExclStreamManager = NULL;
    }
    for (PUVEKCHANNELDISPATCH& manager : m_pHookManagers) {
        if (manager != NULL) {
            manager->Release();
            manager = NULL;
        }
    }
    if (m_pUvekSys != NULL) {
        m_pUvekSys->Release();
        m_pUvekSys = NULL;
    }
    if (m_pUvekChannel != NULL) {
        m_pUvekChannel->Release();
        m_pUvekChannel = NULL;
    }
    while (m_pParamNodes != NULL) {
        PPARAM_NODE_ENTRY entry = m_pParamNodes;
        m_pParamNodes = entry->Next;
        entry->Node->Release();
        ExFreePoolWithTag(entry, WAVE_POOL_TAG);
    }
    FreeIdPairs(&m_pTopoPinMap);
    CNodeValueStore::Destroy(m_pNodeStore);
    m_pNodeStore = NULL;
    if (m_pTopologyPort != NULL) {
        m_pTopologyPort->Release();
        m_pTopologyPort = NULL;
    }
    FreeTopologyDescriptor();
    for (IFxParamNode*& node : m_pNodeObjects) {
        if (node != NULL) {
            node->Release();
            node = NULL;
        }
    }
    // After the nodes, which hold parts of it, and before the render hub it
    // calls.
    if (m_pRunState != NULL) {
        m_pRunState->Release();
        m_pRunState = NULL;
    }
    if (m_pEngine != NULL) {
        m_pEngine->Release();
        m_pEngine = NULL;
    }
    if (m_pRenderHub != NULL) {
        m_pRenderHub->NonDelegatingRelease();
        m_pRenderHub = NULL;
    }
    if (m_pOutputWriter != NULL) {
        m_pOutputWriter->NonDelegatingRelease();
        m_pOutputWriter = NULL;
    }
    if (m_pCaptureRouter != NULL) {
        m_pCaptureRouter->NonDelegatingRelease();
        m_pCaptureRouter = NULL;
    }
    CPrmdtrBuffer::Destroy(m_pRecording);
    m_pRecording = NULL;
    FreeIdPairs(&m_pWavePinMap);
    FreeIdPairs(&m_pWaveNodeMap);
    PUNKNOWN engineInterfaces[] = {m_pProLogic2x,   m_pDolbyHeadphone, m_pDolbyVirtualSpeaker,
                                   m_pSpeakerSetup, m_pEqualizer,      m_pGlobalReverb,
                                   m_pKaraoke};
    for (PUNKNOWN engineInterface : engineInterfaces) {
        if (engineInterface != NULL) {
            engineInterface->Release();
        }
    }
    PUNKNOWN* held[] = {reinterpret_cast<PUNKNOWN*>(&m_pWavePort), reinterpret_cast<PUNKNOWN*>(&m_pHalControl),
                        reinterpret_cast<PUNKNOWN*>(&m_pAdapterCommon), reinterpret_cast<PUNKNOWN*>(&m_pRenderGroup),
                        reinterpret_cast<PUNKNOWN*>(&m_pCaptureGroup)};
    for (PUNKNOWN* slot : held) {
        if (*slot != NULL) {
            (*slot)->Release();
            *slot = NULL;
        }
    }
    FreeWaveDescriptor();
    while (m_pClients != NULL) {
        PCLIENT_SELECTIONS client = m_pClients;
        m_pClients = client->Next;
        ExFreePoolWithTag(client, WAVE_POOL_TAG);
    }
}

CAnalogMiniport* CAnalogMiniport::FromTarget(PUNKNOWN MajorTarget) {
    if (MajorTarget == NULL) {
        return NULL;
    }
    // The port of the topology filter holds the miniport's topology interface.
    return static_cast<CAnalogMiniport*>(reinterpret_cast<PMINIPORTTOPOLOGY>(MajorTarget));
}

STDMETHODIMP_(NTSTATUS) CAnalogMiniport::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IMiniport) ||
        IsEqualGUIDAligned(Iid, IID_IMiniportWaveCyclic)) {
        *Object = PVOID(static_cast<PMINIPORTWAVECYCLIC>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IMiniportTopology)) {
        *Object = PVOID(static_cast<PMINIPORTTOPOLOGY>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IMiniportExt)) {
        *Object = PVOID(static_cast<PMINIPORTEXT>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IPowerNotify)) {
        *Object = PVOID(static_cast<PPOWERNOTIFY>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IAnalogNodeControl)) {
        *Object = PVOID(static_cast<PANALOGNODECONTROL>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IRenderHub) && m_pRenderHub != NULL) {
        return m_pRenderHub->NonDelegatingQueryInterface(Iid, Object);
    } else if (IsEqualGUIDAligned(Iid, IID_ICaptureRouter) && m_pCaptureRouter != NULL) {
        return m_pCaptureRouter->NonDelegatingQueryInterface(Iid, Object);
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*Object)->AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- descriptors

STDMETHODIMP_(NTSTATUS)
CAnalogMiniport::DataRangeIntersection(ULONG PinId, PKSDATARANGE ClientDataRange, PKSDATARANGE MyDataRange,
                                       ULONG OutputBufferLength, PVOID ResultantFormat, PULONG ResultantFormatLength) {
    PAGED_CODE();
    // Both ranges are read as audio ranges and the client's header is copied:
    // a client range shorter than that is no match rather than a read past it.
    if (ClientDataRange == NULL || MyDataRange == NULL || ResultantFormatLength == NULL ||
        ClientDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
        MyDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
        return STATUS_NO_MATCH;
    }
    const GUID& subFormat = ClientDataRange->SubFormat;
    const BOOLEAN passThrough = IsPassThrough(subFormat);
    if (passThrough) {
        if (PinId != 4 && PinId != 5) {
            return STATUS_NO_MATCH;
        }
    } else if (!IsEqualGUIDAligned(subFormat, KSDATAFORMAT_SUBTYPE_PCM) &&
               !IsEqualGUIDAligned(subFormat, KSDATAFORMAT_SUBTYPE_WILDCARD)) {
        return STATUS_NO_MATCH;
    }
    if (!IsEqualGUIDAligned(ClientDataRange->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
        !IsEqualGUIDAligned(ClientDataRange->MajorFormat, KSDATAFORMAT_TYPE_WILDCARD)) {
        return STATUS_NO_MATCH;
    }
    BOOLEAN dsound;
    ULONG size;
    const NTSTATUS answer = ExtensibleAnswerSize(ClientDataRange, OutputBufferLength, ResultantFormat,
                                                 ResultantFormatLength, &size, &dsound);
    if (answer != STATUS_SUCCESS) {
        return answer;
    }

    auto client = reinterpret_cast<PKSDATARANGE_AUDIO>(ClientDataRange);
    auto mine = reinterpret_cast<PKSDATARANGE_AUDIO>(MyDataRange);
    const ULONG rate = Smaller(client->MaximumSampleFrequency, mine->MaximumSampleFrequency);
    const ULONG channels = Smaller(client->MaximumChannels, mine->MaximumChannels);
    const ULONG bits = Smaller(client->MaximumBitsPerSample, mine->MaximumBitsPerSample);
    if (PinId == 0 && channels > 2) {
        return STATUS_NO_MATCH;
    }
    ULONG mask = 0;
    if (!passThrough) {
        switch (channels) {
        case 2:
            mask = 0x3;
            break;
        case 4:
            mask = 0x33;
            break;
        case 8:
            mask = 0x63F;
            break;
        case 6:
            mask = 0x3F;
            if (m_ulOsLevel == 1) {
                ULONG config = 0;
                ReadSetting(WSTR("ChannelMaskConfig5POINT1"), &config, sizeof(config));
                mask = config != 0 ? 0x3F : 0x60F;
            }
            break;
        default:
            return STATUS_NO_MATCH;
        }
    }

    // A wildcard range is answered as PCM; a pass-through one as 16-bit
    // frames of its own sub-format's tag.
    GUID answerFormat = KSDATAFORMAT_SUBTYPE_PCM;
    if (passThrough) {
        answerFormat.Data1 = subFormat.Data1;
    }
    WriteExtensibleAnswer(ClientDataRange, dsound, size, rate, channels, passThrough ? 16 : bits, mask, answerFormat,
                          ResultantFormat);
    *ResultantFormatLength = size;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CAnalogMiniport::ValidateFormat(BOOLEAN Capture, PKSDATAFORMAT DataFormat, PWAVEFORMATEX* WaveFormat) {
    if (DataFormat == NULL || WaveFormat == NULL) {
        return STATUS_NO_MATCH;
    }
    ULONG offset = 0;
    PWAVEFORMATEX wave = FindWaveFormat(DataFormat, &offset);
    if (wave == NULL) {
        return STATUS_NO_MATCH;
    }
    // The extensible tail is read only when the format's size holds it.
    const BOOLEAN tailInside = DataFormat->FormatSize >= offset + sizeof(WAVEFORMATEXTENSIBLE);
    const BOOLEAN audio = IsEqualGUIDAligned(DataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO);

    if (audio && IsPassThrough(DataFormat->SubFormat)) {
        if (m_bNoAC3) {
            return STATUS_NO_MATCH;
        }
        if (wave->wFormatTag == 0x0092 || !IsStereoCardFormat(wave)) {
            return STATUS_NO_MATCH;
        }
        *WaveFormat = wave;
        return STATUS_SUCCESS;
    }

    if (DataFormat->FormatSize < 82 || !audio || !IsEqualGUIDAligned(DataFormat->SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
        return STATUS_NO_MATCH;
    }
    if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        if (!tailInside || wave->cbSize < kExtensibleTail) {
            return STATUS_NO_MATCH;
        }
        if (m_bNoAC3 && IsEqualGUIDAligned(reinterpret_cast<PWAVEFORMATEXTENSIBLE>(wave)->SubFormat,
                                           KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF)) {
            return STATUS_NO_MATCH;
        }
    } else if (wave->wFormatTag != WAVE_FORMAT_PCM) {
        return STATUS_NO_MATCH;
    }

    const ULONG rate = wave->nSamplesPerSec;
    const USHORT bits = wave->wBitsPerSample;
    const USHORT channels = wave->nChannels;
    if (!Capture) {
        if (rate < 100 || rate > 192000 || (bits != 8 && bits != 16 && bits != 24 && bits != 32) || channels < 1 ||
            channels > 8 || (bits == 8 && (channels == 4 || channels == 6 || channels == 8))) {
            return STATUS_NO_MATCH;
        }
    } else {
        if ((rate != 44100 && rate != 48000 && rate != 96000 && rate != 192000) ||
            (bits != 16 && bits != 24 && bits != 32) || channels != 2) {
            return STATUS_NO_MATCH;
        }
    }
    *WaveFormat = wave;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CAnalogMiniport::NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
                           BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                           PSERVICEGROUP* ServiceGroup) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(OuterUnknown);
    *Stream = NULL;
    ULONG logicalPin = MAXULONG;
    for (PID_PAIR pair = m_pWavePinMap; pair != NULL; pair = pair->Next) {
        if (pair->Value0 == Pin) {
            logicalPin = pair->Value1;
            break;
        }
    }
    if (Capture && m_bCaptureOpen) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PWAVEFORMATEX wave = NULL;
    NTSTATUS status = ValidateFormat(Capture, DataFormat, &wave);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Capture) {
        return NewCaptureStream(wave, PoolType, Stream, DmaChannel, ServiceGroup);
    }
    // Application audio plays as a voice of the effect engine.
    const ULONG mode = (m_lRenderStreams == 0 && wave->nChannels == 8 && m_ulOsLevel != 1) ? RENDER_STREAM_MULTICHANNEL
                                                                                           : RENDER_STREAM_PIN;
    PUNKNOWN stream = NULL;
    status = NewRenderStream(logicalPin, wave, mode, PoolType, PoolTag("NewS"), &stream, DmaChannel, ServiceGroup);
    if (NT_SUCCESS(status)) {
        *Stream = reinterpret_cast<PMINIPORTWAVECYCLICSTREAM>(stream);
    }
    return status;
}

NTSTATUS CAnalogMiniport::CreateRenderCore() {
    PAGED_CODE();
    m_RenderOwner = {static_cast<PUNKNOWN>(static_cast<PMINIPORTWAVECYCLIC>(this)),
                     static_cast<PMINIPORTEXT>(this),
                     m_pRenderGroup,
                     m_pAdapterCommon,
                     &m_Mutex,
                     &m_lEngineRunning,
                     &m_pEngine,
                     &m_lEngineOutputOpen,
                     NULL,
                     CodedOutputFormat,
                     this};
    m_pRecording = CPrmdtrBuffer::Create(m_pDeviceObject);
    if (m_pRecording == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_RenderOwner.Recording = m_pRecording;
    m_pOutputWriter = new (NonPagedPool, PoolTag("WMIX")) CAnalogOutputWriter(NULL, &m_RenderOwner);
    if (m_pOutputWriter == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_pOutputWriter->NonDelegatingAddRef();
    m_pRenderHub =
        new (NonPagedPool, WAVE_POOL_TAG) CRenderHub(NULL, &m_RenderOwner, static_cast<PANALOGOUTPUT>(m_pOutputWriter));
    if (m_pRenderHub == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_pRenderHub->NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CAnalogMiniport::NewWaveStream(const WAVEFORMATEX* Format, PSERVICEGROUP Group, volatile LONG* Counter,
                                        WAVE_STREAM_ENGINE Engine, ULONG Mode, ULONG RingSize, PUNKNOWN* Stream,
                                        PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup) {
    PAGED_CODE();
    if (m_pAdapterCommon == NULL || Group == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    auto stream = new (NonPagedPool, PoolTag("PcNw")) CWaveStream(NULL);
    if (stream == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    stream->NonDelegatingAddRef();
    WAVE_STREAM_OWNER owner = {static_cast<PMINIPORTEXT>(this), &m_Mutex, Group, Counter, &m_ulSilence};
    NTSTATUS status = stream->Init(&owner, Format, m_pAdapterCommon, Engine, Mode, RingSize);
    if (NT_SUCCESS(status)) {
        status = stream->NonDelegatingQueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(DmaChannel));
    }
    if (NT_SUCCESS(status)) {
        status = stream->NonDelegatingQueryInterface(IID_IMiniportWaveCyclicStream, reinterpret_cast<PVOID*>(Stream));
        if (!NT_SUCCESS(status)) {
            (*DmaChannel)->Release();
            *DmaChannel = NULL;
        }
    }
    stream->NonDelegatingRelease();
    if (NT_SUCCESS(status)) {
        Group->AddRef();
        *ServiceGroup = Group;
    }
    return status;
}

// ---------------------------------------------------------------- IMiniportExt

STDMETHODIMP_(NTSTATUS) CAnalogMiniport::AttachNodeObject(ULONG Id, PUNKNOWN Object, ULONG Register) {
    PAGED_CODE();
    if (Object == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    IFxParamNode* node = NULL;
    if (!NT_SUCCESS(Object->QueryInterface(IID_IFxParamNode, reinterpret_cast<PVOID*>(&node)))) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (Register != 0) {
        auto entry = static_cast<PPARAM_NODE_ENTRY>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(PARAM_NODE_ENTRY), WAVE_POOL_TAG));
        if (entry == NULL) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            // The newest registration of an id shadows the older ones.
            entry->PropertyId = Id;
            entry->Node = node;
            entry->Next = m_pParamNodes;
            m_pParamNodes = entry;
            return STATUS_SUCCESS;
        }
    } else {
        NodeValueRecord* record = NULL;
        if (NT_SUCCESS(FindTopologyNode(m_pNodeStore, Id, &record))) {
            record->AttachListener(node);
        } else {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    node->Release();
    return status;
}

IFxParamNode* CAnalogMiniport::FindParamNode(ULONG PropertyId) {
    for (PPARAM_NODE_ENTRY entry = m_pParamNodes; entry != NULL; entry = entry->Next) {
        if (entry->PropertyId == PropertyId) {
            return entry->Node;
        }
    }
    return NULL;
}

STDMETHODIMP_(NTSTATUS) CAnalogMiniport::GetEffectEngine(PVOID* Engine) {
    // No reference is added: the engine lives as long as this miniport.
    *Engine = m_pEngine;
    return m_pEngine != NULL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CAnalogMiniport::OnStartComplete() {
    PAGED_CODE();
    // A digital pair that registered after the wave Init did not hear
    // whether the digital output is off.
    ApplyDigitalMute();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CAnalogMiniport::NewInternalStream(PUNKNOWN* Stream, PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup,
                                   PWAVEFORMATEX Format, BOOLEAN Capture, ULONG StreamKind, ULONG_PTR Extra) {
    if (Stream == NULL || DmaChannel == NULL || ServiceGroup == NULL || Format == NULL || Capture) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (Format->wFormatTag != WAVE_FORMAT_PCM && Format->wFormatTag != WAVE_FORMAT_EXTENSIBLE) {
        WAVE_STREAM_ENGINE engine = {STREAM_ENGINE_KIND_DIGITAL, TRUE};
        return NewWaveStream(Format, m_pCaptureGroup, &m_lInternalStreams, engine, StreamKind,
                             static_cast<ULONG>(Extra), Stream, DmaChannel, ServiceGroup);
    }
    return NewRenderStream(RENDER_STREAM_NO_PIN, Format, StreamKind, NonPagedPool, PoolTag("PcNw"), Stream, DmaChannel,
                           ServiceGroup);
}

STDMETHODIMP_(NTSTATUS)
CAnalogMiniport::GetStreamState(PULONG RenderStreams, PULONG CaptureOpen, PULONG InternalStreams) {
    if (RenderStreams == NULL || CaptureOpen == NULL || InternalStreams == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *RenderStreams = static_cast<ULONG>(m_lRenderStreams);
    *CaptureOpen = m_bCaptureOpen ? 1 : 0;
    *InternalStreams = static_cast<ULONG>(m_lInternalStreams);
    return STATUS_SUCCESS;
}

VOID CAnalogMiniport::OnPowerStateChange(ULONG State) {
    if (m_pOutputWriter != NULL) {
        m_pOutputWriter->PowerChange(OUTPUT_POWER_DEVICE, State);
    }
    if (m_pCaptureRouter != NULL) {
        m_pCaptureRouter->PowerChange(State);
    }
}

IHookManagerConfig* CAnalogMiniport::HookManagerConfig() {
    IHookManagerConfig* config = NULL;
    if (m_pHookManagers[0] == NULL ||
        !NT_SUCCESS(m_pHookManagers[0]->QueryInterface(IID_IHookManagerConfig, reinterpret_cast<PVOID*>(&config)))) {
        return NULL;
    }
    return config;
}

// ---------------------------------------------------------------- IAnalogNodeControl

STDMETHODIMP_(NTSTATUS) CAnalogMiniport::ApplyOutputFormat() {
    PAGED_CODE();
    if (InterlockedCompareExchange(&m_lEngineRunning, 0, 0) == 0 || m_pEngine == NULL) {
        return STATUS_SUCCESS;
    }
    // Callers that hold the mutex already (a stream going away) take it
    // again.
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    WAVEFORMATEX format;
    ULONG config = m_Speaker.SpeakerConfig;
    GetDigitalOutputFormat(&format, &config);
    m_pEngine->SetBitDepthMode(format.wBitsPerSample == 24 || format.wBitsPerSample == 32 ? 2 : 0);
    m_pEngine->SetSampleRate(config, format.nSamplesPerSec);
    KeReleaseMutex(&m_Mutex, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS CAnalogMiniport::CycleMonitorGate(BOOLEAN ApplyFormat) {
    PAGED_CODE();
    ULONG gate = MAXULONG;
    if (!GateNodeOf(NodeValue(23), FALSE, &gate)) {
        return STATUS_INVALID_PARAMETER;
    }
    NodeValueRecord* record = NULL;
    if (gate != MAXULONG) {
        const NTSTATUS status = FindTopologyNode(m_pNodeStore, gate, &record);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        record->SetValue(0, 0);
    }
    UpdateCaptureTap();
    if (ApplyFormat) {
        ApplyOutputFormat();
    }
    // The tap opens again at the format now in effect.
    if (record != NULL) {
        record->SetValue(1, 0);
    }
    UpdateCaptureTap();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAnalogMiniport::ReapplyOutputFormat() {
    PAGED_CODE();
    if (m_pCaptureTap == NULL) {
        return ApplyOutputFormat();
    }
    return CycleMonitorGate(TRUE);
}

STDMETHODIMP_(NTSTATUS) CAnalogMiniport::RefreshMonitorTap() {
    PAGED_CODE();
    if (m_pCaptureTap == NULL) {
        return STATUS_SUCCESS;
    }
    return CycleMonitorGate(FALSE);
}

STDMETHODIMP_(PKMUTEX) CAnalogMiniport::GetMutex() {
    return &m_Mutex;
}

STDMETHODIMP_(NTSTATUS) CAnalogMiniport::GetCapabilities(PULONG Block) {
    if (Block == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(Block, m_CapabilityBlock, sizeof(m_CapabilityBlock));
    return STATUS_SUCCESS;
}

// Kind 1 hands out the vocal-effect node, referenced.
STDMETHODIMP_(NTSTATUS) CAnalogMiniport::GetParamNode(ULONG Kind, IFxParamNode** Node) {
    IFxParamNode* node = Kind == 1 && Node != NULL ? FindParamNode(CAPTURE_NODE_VOCAL) : NULL;
    if (node == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    node->AddRef();
    *Node = node;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAnalogMiniport::SetRecordOverride(LONG Enable, PWAVEFORMATEX Format) {
    PAGED_CODE();
    NodeValueRecord* record = NULL;
    if (!NT_SUCCESS(FindTopologyNode(m_pNodeStore, 23, &record))) {
        return STATUS_SUCCESS;
    }
    if (Enable != 0 && m_ulSavedRecordSource == MAXULONG) {
        m_ulSavedRecordSource = record->Left;
        if (Format != NULL) {
            Control(CONTROL_SECOND_CAPTURE_FORMAT, Format, sizeof(WAVEFORMATEX));
        }
        // Source 14 records from the second capture path.
        record->SetValue(14, 0);
    } else if (Enable == 0 && m_ulSavedRecordSource != MAXULONG) {
        const ULONG source = m_ulSavedRecordSource;
        m_ulSavedRecordSource = MAXULONG;
        // Switched back as a client switches it; a stored source the board
        // does not list is only put back.
        const ULONG position = PositionOfSource(source);
        if (position == 0 || !NT_SUCCESS(SetRecordSource(record, position))) {
            record->SetValue(source, 0);
        }
        ApplyOutputFormat();
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAnalogMiniport::NotifyStreamFormat(ULONG Open, PWAVEFORMATEX Format) {
    NotifyStreamFormat(Open, static_cast<const WAVEFORMATEX*>(Format));
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAnalogMiniport::SetMonitorMode(ULONG Mode) {
    PAGED_CODE();
    m_ulMonitorMode = Mode;
    UpdateCaptureTap();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- helpers

NTSTATUS CAnalogMiniport::Control(ULONG Code, PVOID Buffer, ULONG Length) {
    if (m_pHalControl == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    return m_pHalControl->Control(Code, Buffer, Length);
}

NTSTATUS CAnalogMiniport::ReadSetting(PCWSTR Name, PVOID Value, ULONG Size) {
    return RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_READ, Value, Size, Name);
}

ULONG CAnalogMiniport::ReadSettingDword(PCWSTR Name, ULONG Default) {
    ULONG value = Default;
    ReadSetting(Name, &value, sizeof(value));
    return value;
}

VOID CAnalogMiniport::PersistSetting(PCWSTR Name, const VOID* Value, ULONG Size) {
    // A failed write leaves the applied value in effect.
    NTSTATUS status =
        RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_WRITE, const_cast<PVOID>(Value), Size, Name);
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CAnalogMiniport::PersistSetting] write failed 0x%08X\n", status);
    }
}

VOID CAnalogMiniport::LockClients() {
    KeWaitForSingleObject(&m_ClientMutex, Executive, KernelMode, FALSE, NULL);
}

VOID CAnalogMiniport::UnlockClients() {
    KeReleaseMutex(&m_ClientMutex, FALSE);
}

VOID CAnalogMiniport::LockChain() {
    KeWaitForSingleObject(&m_ChainMutex, Executive, KernelMode, FALSE, NULL);
}

VOID CAnalogMiniport::UnlockChain() {
    KeReleaseMutex(&m_ChainMutex, FALSE);
}

PCLIENT_SELECTIONS CAnalogMiniport::ClientSelections() {
    const HANDLE process = PsGetCurrentProcessId();
    for (PCLIENT_SELECTIONS client = m_pClients; client != NULL; client = client->Next) {
        if (client->ProcessId == process) {
            return client;
        }
    }
    auto client =
        static_cast<PCLIENT_SELECTIONS>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CLIENT_SELECTIONS), WAVE_POOL_TAG));
    if (client != NULL) {
        RtlZeroMemory(client, sizeof(*client));
        client->ProcessId = process;
        client->Next = m_pClients;
        m_pClients = client;
    }
    return client;
}

VOID CAnalogMiniport::OnProcessExit(PVOID Context, HANDLE ProcessId) {
    auto self = static_cast<CAnalogMiniport*>(Context);
    self->LockClients();
    PCLIENT_SELECTIONS* link = &self->m_pClients;
    while (*link != NULL) {
        PCLIENT_SELECTIONS client = *link;
        if (client->ProcessId == ProcessId) {
            *link = client->Next;
            ExFreePoolWithTag(client, WAVE_POOL_TAG);
        } else {
            link = &client->Next;
        }
    }
    self->UnlockClients();
}
