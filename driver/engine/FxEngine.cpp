// The effect engine object: creation, interfaces, start and stop, speaker
// configuration changes, the graph and the block entry, and the effect-group
// setters.
#include "FxEngine.h"

#include <cmath>
#include <cstring>

#include <ipp/kit.h>

#include "FilterBlocks.h"
#include "FxAlloc.h"
#include "FxMixStage.h"
#include "MatrixDecoder.h"
#include "FxOutputStage.h"
#include "FxTaps.h"
#include "FxVoiceEffects.h"
#include "FxStageDsp.h"
#include "pooltag.h"

#define FX_PARAMS_TAG PoolTag("PARA")

namespace {

CHAR g_FilterFileName[128] = FX_ENGINE_DEFAULT_FILTER_NAME;
volatile LONG g_KitUsers = 0;

const FX_ENVIRONMENT kDefaultEnvironment = {-10000, 0,      0.0f,  1.0f,   0.5f,   -10000,
                                            0.02f,  -10000, 0.04f, 100.0f, 100.0f, 5000.0f};

const ULONG kDefaultChannelMap[FX_CHANNELS] = {0, 1, 4, 5, 2, 3, 6, 7};
// Speaker position index -> internal position of the speaker arrays.
const ULONG kSpeakerPosition[FX_CHANNELS] = {0, 1, 4, 7, 2, 3, 5, 6};

const FLOAT kEpsilon = 1.1920929e-7f;
const FLOAT kMaxSpeakerGain = 2.37f;

BOOL IsValidCode(ULONG Code) {
    return (Code >= 1 && Code <= 7) || Code == 19 || Code == 20;
}

BOOL IsDeviceRate(ULONG Rate) {
    return Rate == 44100 || Rate == 48000 || Rate == 96000 || Rate == 192000 || Rate == 8000;
}

ULONG ProcessingRateFor(ULONG Rate, ULONG Requested) {
    if (Requested != 0) {
        return Requested;
    }
    return (Rate > 48000 || Rate == 8000) ? 48000 : Rate;
}

LONG LevelOf(FLOAT Gain) {
    return LONG(20.0 * std::log10(double(Gain)) * 65536.0);
}

}  // namespace

// ---------------------------------------------------------------- kit hand-over

VOID FxKitAcquire() {
    if (InterlockedIncrement(&g_KitUsers) == 1) {
        SetMemoryHooks(&g_KitMemoryHooks);
        InitCpuDispatch();
    }
}

VOID FxKitRelease() {
    if (InterlockedDecrement(&g_KitUsers) == 0) {
        SetMemoryHooks(NULL);
    }
}

LONG FxKitUsers() {
    return g_KitUsers;
}

PCSTR FxFilterFileName() {
    return g_FilterFileName;
}

HRESULT SetFxFilterFileName(PCSTR Name) {
    // The buffer holds 127 characters and the terminator; a longer name is
    // refused rather than cut.
    if (Name == NULL || std::strlen(Name) >= sizeof(g_FilterFileName)) {
        return E_INVALIDARG;
    }
    std::memcpy(g_FilterFileName, Name, std::strlen(Name) + 1);
    return 0;
}

// ---------------------------------------------------------------- creation

HRESULT CreateFxEngine(PFXENGINE* Engine, PRENDERHUB Host, PUNKNOWN UnknownOuter) {
    FxKitAcquire();
    CFxEngine* engine = new CFxEngine(UnknownOuter);
    if (engine == NULL) {
        FxKitRelease();
        return E_OUTOFMEMORY;
    }
    PUNKNOWN unknown = NULL;
    if (engine->Init(&unknown, Host) != 0) {
        delete engine;
        return E_FAIL;
    }
    if (unknown->QueryInterface(IID_IFxEngine, reinterpret_cast<PVOID*>(Engine)) != 0) {
        unknown->Release();
        return E_FAIL;
    }
    unknown->Release();
    return 0;
}

CFxEngine::CFxEngine(PUNKNOWN UnknownOuter) : CFxUnknown(UnknownOuter) {
    m_pHost = NULL;
    m_pVocalEffect = NULL;
    m_pFilterBlocks = NULL;
    ClearEventTriple(&m_Events);
    KeInitializeMutex(&m_EngineLock, 0);
    m_pfnCreateNode = FxCreateMixStageNode;
    m_pfnCreateAdapter = FxCreateVoiceAdapter;
    m_pfnCreateDecoder = FxCreateMatrixDecoder;
    m_pfnCreateHighRateSink = FxCreateHighRateSink;
    m_pPrimaryNode = NULL;
    m_pRoomNode = NULL;
    m_p3DNode = NULL;
    m_pStereoNode = NULL;
    m_pMultichannelNode = NULL;
    m_pHighRateNode = NULL;
    m_pDecoders[0] = NULL;
    m_pDecoders[1] = NULL;
    m_pRoomProcessor = NULL;
    m_pOutputStage = NULL;
    m_pMixTap = NULL;
    m_pDirectOutput = NULL;
    m_lUpdateCounter = 0;
    m_ulRoomRateOverride = 0;
    m_ulRequestedConfig = 0;
    m_ulOverrideConfig = 0;
    m_ucEffectiveCode = 0;
    m_ulDeviceRate = 0;
    m_ulProcessingRate = 0;
    m_ulRoomRate = 44100;
    m_ulOutputChannels = FX_CHANNELS;
    m_ulStageValue = 1;
    m_ulFlags = 0;
    m_ulMaxVoices = 0;
    m_ulMax3dVoices = 0;
    m_ulRendererValue = 0;
    m_ulRendererValue2 = 0;
    m_ulSecondRate = 0;
    m_bWideMix = FALSE;
    m_bRateDiffers = FALSE;
    InitializeListHead(&m_VoiceList);
    m_ulVoiceCount = 0;
    m_VoiceListLock.Init();
    m_ulSlotsTotal = 0;
    m_ulSlots2D = 0;
    m_ulSlots3D = 0;
    m_ulInUseTotal = 0;
    m_ulInUse2D = 0;
    m_ulInUse3D = 0;
    m_pSlotTable2D = NULL;
    m_pSlotTable3D = NULL;
    m_ulStealMode = 1;
    InitializeListHead(&m_SourceList);
    m_ulSourceCount = 0;
    m_ulCurrentSource = 0;
    m_SourceListLock.Init();
    m_bReverbEnable = FALSE;
    m_bCustomRecord = FALSE;
    m_Environment = kDefaultEnvironment;
    m_bDefaultRecord = TRUE;
    m_bReverbReset = FALSE;
    m_bStarted = FALSE;
    m_bRunning = FALSE;
    m_bEngineOff = FALSE;
    m_bHostNotify = FALSE;
    std::memset(m_OutputFlags, 0, sizeof(m_OutputFlags));
    m_ulRunState = 0;
    m_ulHandshake = 0;
    std::memset(m_Info, 0, sizeof(m_Info));
    std::memcpy(m_ChannelMap, kDefaultChannelMap, sizeof(m_ChannelMap));
    m_SpectralA.m_pEngine = this;
    m_SpectralB.m_pEngine = this;
}

CFxEngine::~CFxEngine() {
    if (m_bStarted) {
        Stop();
    } else {
        // A rebuild made a graph before any start.
        LockEngine();
        if (m_bRunning) {
            TearDownGraph();
        }
        DestroyRoomProcessor();
        UnlockEngine();
    }
    if (m_pFilterBlocks != NULL) {
        FreeFilterBlocks(m_pFilterBlocks);
        FxFree(m_pFilterBlocks);
    }
    FreeSources();
    if (m_pMixTap != NULL) {
        m_pMixTap->ForgetEngine();
    }
    if (m_pDirectOutput != NULL) {
        m_pDirectOutput->ForgetEngine();
    }
    FreeEventTriple(&m_Events);
    if (m_pParams != NULL) {
        // The spectral effects live as long as the engine.
        delete static_cast<CFxSpectral*>(m_pParams->SpectralAObject);
        delete static_cast<CFxSpectral*>(m_pParams->SpectralBObject);
        m_pParams->~CFxParams();
        FxFree(m_pParams);
    }
    if (m_pVocalEffect != NULL) {
        m_pVocalEffect->Release();
    }
    FxKitRelease();
}

HRESULT CFxEngine::Init(PUNKNOWN* Unknown, PRENDERHUB Host) {
    *Unknown = NULL;
    m_pHost = Host;
    PVOID block = FxAllocTagged(sizeof(CFxParams), FX_PARAMS_TAG);
    if (block == NULL) {
        return E_OUTOFMEMORY;
    }
    m_pParams = new (block) CFxParams(this);
    const HRESULT loaded = LoadFilterData();
    if (loaded != 0) {
        return loaded;
    }
    m_ulRendererValue = 28;
    m_bWideMix = TRUE;
    m_ulRendererValue2 = 1;
    std::memset(m_Info, 0, sizeof(m_Info));
    return NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(Unknown));
}

HRESULT CFxEngine::LoadFilterData() {
    if (!CreateEventTriple(&m_Events)) {
        return E_OUTOFMEMORY;
    }
    m_pFilterBlocks = static_cast<FILTER_BLOCK_TABLE*>(FxAlloc(sizeof(FILTER_BLOCK_TABLE)));
    if (m_pFilterBlocks == NULL) {
        return 0;
    }
    ClearFilterBlockTable(m_pFilterBlocks);
    if (!LoadFilterBlocks(m_pFilterBlocks, g_FilterFileName)) {
        // The engine runs without filter data.
        FxFree(m_pFilterBlocks);
        m_pFilterBlocks = NULL;
    }
    return 0;
}

HRESULT CFxEngine::NonDelegatingQueryInterface(REFIID Id, PVOID* Interface) {
    if (IsEqualGUIDAligned(Id, IID_IUnknown) || IsEqualGUIDAligned(Id, IID_IFxEngine)) {
        *Interface = static_cast<IFxEngine*>(this);
    } else if (IsEqualGUIDAligned(Id, IID_IFxSpeakerSetup)) {
        *Interface = static_cast<IFxSpeakerSetup*>(this);
    } else if (IsEqualGUIDAligned(Id, IID_IFxEqualizer)) {
        *Interface = static_cast<IFxEqualizer*>(this);
    } else if (IsEqualGUIDAligned(Id, IID_IFxKaraoke)) {
        *Interface = static_cast<IFxKaraoke*>(this);
    } else if (IsEqualGUIDAligned(Id, IID_IFxProLogic2x)) {
        *Interface = static_cast<IFxProLogic2x*>(this);
    } else if (IsEqualGUIDAligned(Id, IID_IFxDolbyHeadphone)) {
        *Interface = static_cast<IFxDolbyHeadphone*>(this);
    } else if (IsEqualGUIDAligned(Id, IID_IFxDolbyVirtualSpeaker)) {
        *Interface = static_cast<IFxDolbyVirtualSpeaker*>(this);
    } else if (IsEqualGUIDAligned(Id, IID_IFxNeo)) {
        *Interface = static_cast<IFxNeo*>(this);
    } else if (IsEqualGUIDAligned(Id, IID_IFxBassManagement)) {
        *Interface = static_cast<IFxBassManagement*>(this);
    } else if (IsEqualGUIDAligned(Id, IID_IFxChannelVolume)) {
        *Interface = static_cast<IFxChannelVolume*>(this);
    } else if (IsEqualGUIDAligned(Id, IID_IFxSpectralA)) {
        *Interface = static_cast<IFxSpectralA*>(&m_SpectralA);
    } else if (IsEqualGUIDAligned(Id, IID_IFxSpectralB)) {
        *Interface = static_cast<IFxSpectralB*>(&m_SpectralB);
    } else if (IsEqualGUIDAligned(Id, IID_IFxAuxParams)) {
        *Interface = static_cast<IFxAuxParams*>(this);
    } else if (IsEqualGUIDAligned(Id, IID_IFxOutputFlags) || IsEqualGUIDAligned(Id, IID_IFxOutputFlags2)) {
        *Interface = static_cast<IFxOutputFlags*>(this);
    } else if (IsEqualGUIDAligned(Id, IID_IFxGlobalReverb)) {
        *Interface = static_cast<IFxGlobalReverb*>(this);
    } else if (IsEqualGUIDAligned(Id, IID_IFxRunState)) {
        *Interface = static_cast<IFxRunState*>(this);
    } else {
        *Interface = NULL;
        return E_NOINTERFACE;
    }
    static_cast<PUNKNOWN>(*Interface)->AddRef();
    return 0;
}

HRESULT CFxEngine::HandleRequest(ULONG Code, PVOID Value1, PVOID Value2, const VOID* Record, ULONG_PTR Value3) {
    UNREFERENCED_PARAMETER(Value3);
    if (Code != 1 && Code != 129) {
        return E_NOTIMPL;
    }
    UCHAR copy[24];
    std::memcpy(copy, Record, sizeof(copy));
    const NTSTATUS status =
        m_pHost->HandleEngineRequest(Code, static_cast<IFxAudioSink**>(Value1), static_cast<PUNKNOWN>(Value2),
                                     reinterpret_cast<PWAVEFORMATEX>(copy));
    if (status == STATUS_SUCCESS) {
        return 0;
    }
    return status == STATUS_INSUFFICIENT_RESOURCES ? FXERR_RENDERER_REFUSED : E_FAIL;
}

VOID CFxEngine::HandshakeSet(const ULONG* ClientRecord) {
    m_ulHandshake = ClientRecord != NULL && ClientRecord[3] == FX_HANDSHAKE_ID ? FX_HANDSHAKE_MARKER : 0;
}

VOID CFxEngine::GetEngineInfo(PUCHAR Block) {
    if (m_ulHandshake != FX_HANDSHAKE_MARKER) {
        std::memset(Block, 0x42, FX_ENGINE_INFO_BYTES);
        return;
    }
    std::memset(Block, 0, FX_ENGINE_INFO_BYTES);
    const ULONG head[3] = {1, 10, 2216};
    std::memcpy(Block, head, sizeof(head));
    // Bytes 12..19 hold two f32 zeros.
    std::memcpy(Block + 20, m_Info, sizeof(m_Info));
    std::memcpy(Block + 52, "4.12.01.2216", sizeof("4.12.01.2216"));
}

VOID CFxEngine::LockEngine() {
    PAGED_CODE();
    KeWaitForSingleObject(&m_EngineLock, Executive, KernelMode, FALSE, NULL);
}

VOID CFxEngine::UnlockEngine() {
    KeReleaseMutex(&m_EngineLock, FALSE);
}

// ---------------------------------------------------------------- start, stop

HRESULT CFxEngine::Start(ULONG SampleRate, ULONG SpeakerConfig, ULONG ProcessingRate) {
    PAGED_CODE();
    if (!IsValidCode(SpeakerConfig & 0xFF) ||
        !(SampleRate == 44100 || SampleRate == 48000 || SampleRate == 96000 || SampleRate == 192000 ||
          SampleRate == 8000) ||
        !(ProcessingRate == 0 || ProcessingRate == 96000 || ProcessingRate == 192000)) {
        return E_INVALIDARG;
    }
    LockEngine();
    m_ulDeviceRate = SampleRate;
    m_ulProcessingRate = ProcessingRateFor(SampleRate, ProcessingRate);
    m_ulRoomRate = 44100;
    m_bHostNotify = TRUE;
    m_bStarted = TRUE;
    m_bEngineOff = (m_ulFlags & FX_FLAG_ENGINE_OFF) != 0;
    m_ulHandshake = 0;
    m_ulRequestedConfig = SpeakerConfig;
    FxStore(m_ucEffectiveCode, UCHAR(SpeakerConfig));
    FxStore(m_pParams->OutputMode, ULONG(m_ucEffectiveCode));
    m_ulOverrideConfig = 0;
    m_ulStealMode = 1;
    m_Listener.Reset();
    m_bReverbEnable = FALSE;
    std::memset(m_OutputFlags, 0, sizeof(m_OutputFlags));
    m_ulRunState = 0;
    m_ulInUseTotal = 0;
    m_ulInUse2D = 0;
    m_ulInUse3D = 0;

    m_ulSlotsTotal = m_ulMaxVoices;
    m_ulSlots2D = m_ulMaxVoices;
    m_ulSlots3D = m_ulMax3dVoices < m_ulMaxVoices ? m_ulMax3dVoices : m_ulMaxVoices;
    const SIZE_T entry = sizeof(CFxVoiceEntry*);
    m_pSlotTable3D = static_cast<CFxVoiceEntry**>(FxAlloc((SIZE_T(m_ulSlots3D) + 1) * entry));
    m_pSlotTable2D = static_cast<CFxVoiceEntry**>(FxAlloc((SIZE_T(m_ulSlots2D) + 1) * entry));
    if (m_pSlotTable3D == NULL || m_pSlotTable2D == NULL) {
        UnlockEngine();
        Stop();
        return E_OUTOFMEMORY;
    }
    std::memset(m_pSlotTable3D, 0, m_ulSlots3D * entry);
    std::memset(m_pSlotTable2D, 0, m_ulSlots2D * entry);

    if (!m_bEngineOff) {
        if (m_ulRoomRateOverride != 0) {
            m_ulRoomRate = m_ulRoomRateOverride == 48000 ? 44100 : m_ulRoomRateOverride;
        }
        const HRESULT built = BuildGraph();
        if (built != 0) {
            UnlockEngine();
            Stop();
            return built;
        }
    }
    HRESULT result = 0;
    if (m_bCustomRecord) {
        if (m_pPrimaryNode == NULL) {
            result = E_NOTIMPL;
        } else if (m_pRoomProcessor != NULL) {
            m_pRoomProcessor->ApplyEnvironment(&m_Environment, ReverbFlags(), m_bReverbEnable);
        } else {
            result = SetRoomKind(4);
            if (result == 0) {
                m_pRoomProcessor->PrepareGlobalReverb();
                m_pRoomProcessor->ApplyEnvironment(&m_Environment, ReverbFlags(), m_bReverbEnable);
            }
        }
    }
    m_bReverbReset = FALSE;
    UnlockEngine();
    return result;
}

HRESULT CFxEngine::Stop() {
    PAGED_CODE();
    LockEngine();
    if (!m_bEngineOff) {
        TearDownGraph();
    }
    if (m_pSlotTable2D != NULL) {
        FxFree(m_pSlotTable2D);
        m_pSlotTable2D = NULL;
    }
    if (m_pSlotTable3D != NULL) {
        FxFree(m_pSlotTable3D);
        m_pSlotTable3D = NULL;
    }
    DestroyRoomProcessor();
    m_bStarted = FALSE;
    UnlockEngine();
    return 0;
}

HRESULT CFxEngine::Configure(ULONG MaxVoices, ULONG Max3dVoices, ULONG FlagA, ULONG FlagB, ULONG RendererValue,
                             ULONG Dual2D, ULONG AllowStealing2D, ULONG SecondRate, ULONG SampleRate, ULONG LatencyMs) {
    m_ulMaxVoices = MaxVoices;
    m_ulMax3dVoices = Max3dVoices;
    m_ulFlags = (FlagA ? 0x1 : 0) | (FlagB ? 0x10 : 0) | (Dual2D ? FX_FLAG_DUAL2D : 0) |
                (AllowStealing2D ? FX_FLAG_STEAL_2D : 0);
    m_ulRendererValue = RendererValue;
    m_ulSecondRate = SecondRate;
    SetDual2D(Dual2D);
    FxStore(m_pParams->RateCode, ULONG(SampleRate == 96000 ? 5 : SampleRate == 192000 ? 6 : 4));
    FxStore(m_pParams->LatencyMs, LatencyMs);
    return 0;
}

HRESULT CFxEngine::ApplyConfigCode(ULONG Config) {
    const ULONG code = Config & 0xFF;
    if (!IsValidCode(code)) {
        return E_INVALIDARG;
    }
    TearDownGraph();
    FxStore(m_ucEffectiveCode, UCHAR(code));
    FxStore(m_pParams->OutputMode, code);
    if (m_bHostNotify) {
        const NTSTATUS status = m_pHost->NotifyConfiguration(code);
        if (!NT_SUCCESS(status)) {
            return E_FAIL;
        }
    }
    return BuildGraph();
}

HRESULT CFxEngine::ApplySpeakerConfig() {
    return ApplyConfigCode(m_ulOverrideConfig != 0 ? m_ulOverrideConfig : m_ulRequestedConfig);
}

HRESULT CFxEngine::SetSpeakerConfig(ULONG SpeakerConfig) {
    PAGED_CODE();
    LockEngine();
    const ULONG old = m_ulRequestedConfig;
    m_ulRequestedConfig = SpeakerConfig;
    HRESULT result = ApplyConfigCode(m_ulOverrideConfig != 0 ? m_ulOverrideConfig : SpeakerConfig);
    if (result != 0 && (SpeakerConfig & 0xFF) == 6) {
        result = ApplyConfigCode((SpeakerConfig & ~0xFFu) | 3);
    }
    if (result != 0) {
        m_ulRequestedConfig = old;
        result = ApplySpeakerConfig();
    }
    UnlockEngine();
    return result;
}

HRESULT CFxEngine::SetSampleRate(ULONG SpeakerConfig, ULONG SampleRate) {
    if (!IsDeviceRate(SampleRate)) {
        return E_INVALIDARG;
    }
    LockEngine();
    m_bRateDiffers = SampleRate != m_ulDeviceRate;
    m_ulDeviceRate = SampleRate;
    m_ulProcessingRate = ProcessingRateFor(SampleRate, 0);
    UnlockEngine();
    return SetSpeakerConfig(SpeakerConfig);
}

HRESULT CFxEngine::SetOutputChannels(ULONG Count) {
    if (m_bStarted) {
        return E_NOTIMPL;
    }
    if (Count == m_ulOutputChannels) {
        return 0;
    }
    if (Count != 2 && Count != 4 && Count != 6 && Count != 8) {
        return E_INVALIDARG;
    }
    LockEngine();
    m_ulOutputChannels = Count;
    HRESULT result = 0;
    if (m_bRunning) {
        TearDownGraph();
        result = BuildGraph();
    }
    UnlockEngine();
    return result;
}

// ---------------------------------------------------------------- voices and taps

HRESULT CFxEngine::CheckVoiceFormat(PUNKNOWN* Voice, PWAVEFORMATEX Format, ULONG Kind, ULONG Is3D) {
    if (Voice != NULL) {
        *Voice = NULL;
    }
    if (Voice == NULL || Format == NULL) {
        return E_INVALIDARG;
    }
    const ULONG bits = Format->wBitsPerSample;
    const ULONG channels = Format->nChannels;
    BOOL ok;
    switch (Kind) {
    case 1:
        ok = (bits == 16 || bits == 24 || bits == 32) && (channels == 6 || channels == 8);
        break;
    case 2:
        ok = (bits == 8 || bits == 16 || bits == 24 || bits == 32) && channels <= 2;
        break;
    default:
        ok = (bits == 8 || bits == 16 || bits == 24 || bits == 32) && (!Is3D || (channels <= 2 && bits <= 16));
        break;
    }
    return ok ? 0 : FXERR_RENDERER_REFUSED;
}

HRESULT CFxEngine::CreateVoice(PUNKNOWN* Voice, IRenderPullSource* Source, PWAVEFORMATEX Format, ULONG Is3D,
                               ULONG_PTR Argument) {
    const HRESULT checked = CheckVoiceFormat(Voice, Format, 0, Is3D);
    if (checked != 0) {
        return checked;
    }
    return FxCreateVoiceObject(this, Voice, Source, Format, Is3D, Argument, 0);
}

HRESULT CFxEngine::CreateMultichannelVoice(PUNKNOWN* Voice, IRenderPullSource* Source, PWAVEFORMATEX Format,
                                           ULONG_PTR Argument) {
    const HRESULT checked = CheckVoiceFormat(Voice, Format, 1, 0);
    if (checked != 0) {
        return checked;
    }
    return FxCreateVoiceObject(this, Voice, Source, Format, 0, Argument, 1);
}

HRESULT CFxEngine::CreateStereoVoice(PUNKNOWN* Voice, IRenderPullSource* Source, PWAVEFORMATEX Format,
                                     ULONG_PTR Argument) {
    const HRESULT checked = CheckVoiceFormat(Voice, Format, 2, 0);
    if (checked != 0) {
        return checked;
    }
    return FxCreateVoiceObject(this, Voice, Source, Format, 0, Argument, 2);
}

HRESULT CFxEngine::CreateMixTap(PUNKNOWN* Tap, IRenderPullSource* Source, PWAVEFORMATEX Format) {
    if (Tap == NULL || Format == NULL) {
        return E_INVALIDARG;
    }
    *Tap = NULL;
    if (Format->wBitsPerSample != 16 || Format->nChannels != 2 ||
        (Format->nSamplesPerSec != 48000 && Format->nSamplesPerSec != 44100)) {
        return FXERR_RENDERER_REFUSED;
    }
    return CreateTap(Tap, Source, Format, FX_TAP_KIND_MIX);
}

HRESULT CFxEngine::CreateDirectOutput(PUNKNOWN* Output, IRenderPullSource* Source, PWAVEFORMATEX Format) {
    if (Output == NULL || Format == NULL) {
        return E_INVALIDARG;
    }
    *Output = NULL;
    const ULONG mode = FxLoad(m_pParams->BitDepthMode);
    const ULONG bits = Format->wBitsPerSample;
    if (Format->nSamplesPerSec != m_ulDeviceRate || Format->nChannels != 2 || (bits == 16 && mode != 0) ||
        (bits >= 24 && mode != 2 && mode != 4) || (bits != 16 && bits < 24)) {
        return FXERR_RENDERER_REFUSED;
    }
    return CreateTap(Output, Source, Format, FX_TAP_KIND_DIRECT);
}

HRESULT CFxEngine::CreateTap(PUNKNOWN* Tap, IRenderPullSource* Source, PWAVEFORMATEX Format, ULONG Kind) {
    PAGED_CODE();
    LockEngine();
    // One tap of each kind: a second would leave the first unregistered
    // while the stage still mixes it.
    if ((Kind == FX_TAP_KIND_MIX ? m_pMixTap : m_pDirectOutput) != NULL) {
        UnlockEngine();
        return FXERR_RENDERER_REFUSED;
    }
    CFxMixTap* tap = new CFxMixTap();
    if (tap == NULL) {
        UnlockEngine();
        return E_OUTOFMEMORY;
    }
    tap->NonDelegatingAddRef();
    IFxVoice* voice = NULL;
    HRESULT result = tap->Init(&voice, Source, this, Kind, Format);
    if (result == 0) {
        AttachTaps();
    }
    UnlockEngine();
    if (result != 0) {
        DbgPrint("[CFxEngine::CreateTap] kind %lu failed 0x%08lX\n", Kind, ULONG(result));
        // Its destructor unregisters it.
        tap->NonDelegatingRelease();
        return result;
    }
    *Tap = voice;
    return 0;
}

VOID CFxEngine::AttachTaps() {
    if (m_pOutputStage == NULL) {
        return;
    }
    if (m_pMixTap != NULL) {
        m_pOutputStage->AttachMixTap(static_cast<IFxVoice*>(m_pMixTap));
    }
    if (m_pDirectOutput != NULL) {
        m_pOutputStage->AttachDirectOutput(static_cast<IFxVoice*>(m_pDirectOutput));
    }
}

VOID CFxEngine::SetMixTap(CFxMixTap* Tap) {
    m_pMixTap = Tap;
}

VOID CFxEngine::SetDirectOutput(CFxMixTap* Tap) {
    m_pDirectOutput = Tap;
}

VOID CFxEngine::ClearMixTap(CFxMixTap* Tap) {
    LockEngine();
    if (m_pMixTap == Tap) {
        m_pMixTap = NULL;
        if (m_pOutputStage != NULL) {
            m_pOutputStage->DetachMixTap();
        }
    }
    UnlockEngine();
}

VOID CFxEngine::ClearDirectOutput(CFxMixTap* Tap) {
    LockEngine();
    if (m_pDirectOutput == Tap) {
        m_pDirectOutput = NULL;
        if (m_pOutputStage != NULL) {
            m_pOutputStage->DetachDirectOutput();
        }
    }
    UnlockEngine();
}

HRESULT CFxEngine::CreateMicEffect(PUNKNOWN* MicEffect) {
    PAGED_CODE();
    if (MicEffect == NULL) {
        return E_INVALIDARG;
    }
    *MicEffect = NULL;
    CFxMicEffect* effect = new CFxMicEffect(this);
    if (effect == NULL) {
        return E_OUTOFMEMORY;
    }
    effect->NonDelegatingAddRef();
    *MicEffect = static_cast<IFxMicEffect*>(effect);
    return 0;
}

HRESULT CFxEngine::CreateVocalFx(PUNKNOWN* VocalFx) {
    PAGED_CODE();
    if (VocalFx == NULL) {
        return E_INVALIDARG;
    }
    *VocalFx = NULL;
    CFxVocalEffect* effect = new CFxVocalEffect(this);
    if (effect == NULL) {
        return E_OUTOFMEMORY;
    }
    effect->NonDelegatingAddRef();
    const HRESULT result = effect->Init();
    if (result != 0) {
        effect->NonDelegatingRelease();
        return result;
    }
    // The engine keeps the effect's listener until it goes.
    if (m_pVocalEffect != NULL) {
        m_pVocalEffect->Release();
    }
    m_pVocalEffect = static_cast<IFxEaxListener*>(effect);
    m_pVocalEffect->AddRef();
    *VocalFx = static_cast<IFxVocalEffect*>(effect);
    return 0;
}

// ---------------------------------------------------------------- IFxEngine settings

HRESULT CFxEngine::SetChannelLevels(const LONG* Levels) {
    if (Levels == NULL) {
        return E_INVALIDARG;
    }
    m_pParams->SetChannelLevels(Levels);
    return 0;
}

HRESULT CFxEngine::SetChannelMap(const ULONG* Map) {
    if (Map == NULL) {
        return E_INVALIDARG;
    }
    for (ULONG i = 0; i < m_ulOutputChannels; ++i) {
        if (Map[i] >= FX_CHANNELS) {
            return E_INVALIDARG;
        }
    }
    LockEngine();
    std::memcpy(m_ChannelMap, Map, m_ulOutputChannels * sizeof(ULONG));
    if (m_pOutputStage != NULL) {
        m_pOutputStage->SetChannelMap(m_ChannelMap);
    }
    UnlockEngine();
    return 0;
}

HRESULT CFxEngine::SetBassManagement(ULONG Enable, ULONG Value) {
    KIRQL irql;
    m_pParams->LockGroups(&irql);
    FxStore(m_pParams->BassManagement, Enable);
    FxStore(m_pParams->BassManagementAux, Value);
    m_pParams->UnlockGroups(irql);
    CFxParams::RaiseBits(m_pParams->BassChangeBits, FX_BASS_ENABLE);
    return 0;
}

HRESULT CFxEngine::SetBassCornerFrequency(ULONG Frequency) {
    FxStore(m_pParams->BassCornerFrequency, Frequency);
    CFxParams::RaiseBits(m_pParams->BassChangeBits, FX_BASS_CORNER);
    return 0;
}

HRESULT CFxEngine::SetLowPassFlag(ULONG Value) {
    UNREFERENCED_PARAMETER(Value);
    return 0;
}

HRESULT CFxEngine::GetPeakLevels(PUSHORT Levels, ULONG Count) {
    if (Levels == NULL) {
        return E_INVALIDARG;
    }
    LockEngine();
    HRESULT result = 0;
    if (m_pOutputStage == NULL) {
        std::memset(Levels, 0, Count * sizeof(USHORT));
    } else {
        result = m_pOutputStage->GetPeakLevels(Levels, Count);
    }
    UnlockEngine();
    return result;
}

HRESULT CFxEngine::SetDual2D(ULONG Enable) {
    m_ulFlags = Enable ? (m_ulFlags | FX_FLAG_DUAL2D) : (m_ulFlags & ~ULONG(FX_FLAG_DUAL2D));
    ULONG words[FX_DECODER_WORDS];
    m_pParams->GetDecoderParams(words, 0);
    words[0] = Enable;
    m_pParams->SetDecoderParams(words);
    return 0;
}

HRESULT CFxEngine::SetDecoderParams(const ULONG* Params) {
    return m_pParams->SetDecoderParams(Params) ? 0 : E_INVALIDARG;
}

HRESULT CFxEngine::SetStageValue(ULONG Value) {
    LockEngine();
    m_ulStageValue = Value;
    if (m_pOutputStage != NULL) {
        m_pOutputStage->SetStageValue(Value);
    }
    UnlockEngine();
    return 0;
}

HRESULT CFxEngine::SetBitDepthMode(ULONG Mode) {
    FxStore(m_pParams->BitDepthMode, Mode);
    return 0;
}

HRESULT CFxEngine::EnableLevelMeters(ULONG Enable) {
    FxStore(m_pParams->LevelMetersEnable, Enable);
    return 0;
}

HRESULT CFxEngine::GetLevelMeters(PLONG Meters) {
    if (FxLoad(m_pParams->LevelMetersEnable) == 0) {
        return E_FAIL;
    }
    if (Meters == NULL) {
        return E_INVALIDARG;
    }
    if (FxLoad(m_pOutputStage) == NULL) {
        m_pParams->ResetLevelMeters();
    }
    m_pParams->GetLevelMeters(Meters);
    return 0;
}

HRESULT CFxEngine::SetMuteSubwoofer(ULONG Mute) {
    FxStore(m_pParams->MuteSubwoofer, Mute);
    return 0;
}

HRESULT CFxEngine::SetBassBypass(ULONG Bypass) {
    FxStore(m_pParams->BassBypass, Bypass);
    return 0;
}

HRESULT CFxEngine::SetDither(ULONG Enable) {
    if (m_bStarted) {
        return E_FAIL;
    }
    FxStore(m_pParams->DitherEnable, Enable);
    return 0;
}

HRESULT CFxEngine::GetVersionInfo(PUCHAR Block) {
    if (Block == NULL) {
        return E_INVALIDARG;
    }
    std::memcpy(Block, m_pParams->VersionBlock, FX_VERSION_BYTES);
    return 0;
}

HRESULT CFxEngine::SetDolbyBoost3dB(ULONG Enable) {
    FxStore(m_pParams->DolbyBoost3dB, Enable);
    return 0;
}

HRESULT CFxEngine::SetDownmixVariant(ULONG Variant) {
    FxStore(m_pParams->DownmixVariant, Variant);
    return 0;
}

HRESULT CFxEngine::SetVirtualizerFlags(ULONG Flags) {
    FxStore(m_pParams->VirtualizerFlags, Flags);
    return 0;
}

HRESULT CFxEngine::SetHighRatePath(ULONG Enable) {
    FxStore(m_pParams->HighRatePath, Enable);
    return 0;
}

HRESULT CFxEngine::SetRolloffFactor(FLOAT Factor) {
    FxStore(m_pParams->RolloffFactor, Factor);
    // Voices that play already take the factor now, as they take a change
    // of their listener's own.
    Refresh3DVoices(NULL);
    return 0;
}

HRESULT CFxEngine::SetMasterGain(LONG Level) {
    FxStore(m_pParams->MasterGain, FxDbToGain(Level) * 32);
    return 0;
}

// ---------------------------------------------------------------- output flags, reverb, run state

HRESULT CFxEngine::SetOutputFlagA(ULONG Value) {
    m_OutputFlags[0] = Value;
    return 0;
}

HRESULT CFxEngine::SetOutputFlagB(ULONG Value) {
    m_OutputFlags[1] = Value;
    return 0;
}

HRESULT CFxEngine::SetOutputFlagC(ULONG Value) {
    m_OutputFlags[2] = Value;
    return 0;
}

HRESULT CFxEngine::SetEnvironment(const FX_ENVIRONMENT* Record, ULONG Flags) {
    if ((Flags & FX_REVERB_CUSTOM_RECORD) != 0 && Record == NULL) {
        return E_INVALIDARG;
    }
    LockEngine();
    m_bReverbEnable = (Flags & FX_REVERB_ENABLE) != 0;
    m_bCustomRecord = (Flags & FX_REVERB_CUSTOM_RECORD) != 0;
    if (m_bCustomRecord) {
        m_Environment = *Record;
        m_bDefaultRecord = FALSE;
    } else {
        m_Environment = kDefaultEnvironment;
        m_bDefaultRecord = TRUE;
    }
    const HRESULT result = ApplyGlobalReverb();
    UnlockEngine();
    return result;
}

HRESULT CFxEngine::SetReverbValues(ULONG ValueA, ULONG ValueB) {
    FxStore(m_pParams->ReverbValueA, ValueA);
    FxStore(m_pParams->ReverbValueB, ValueB);
    FxStore(m_pParams->ReverbValuesChanged, 1u);
    return 0;
}

HRESULT CFxEngine::SetRunState(ULONG Value) {
    m_ulRunState = Value;
    return 0;
}

// ---------------------------------------------------------------- speaker set-up

HRESULT CFxEngine::SetSpeakerSetupWord(ULONG Value) {
    m_pParams->SetSpeakerSetupWord(Value);
    return 0;
}

VOID CFxEngine::StoreSpeakerGeometry(ULONG Position, FLOAT Azimuth, FLOAT Elevation, FLOAT Distance, FLOAT Gain) {
    CFxParams* p = m_pParams;
    KIRQL irql;
    p->LockGroups(&irql);
    FxStore(p->SpeakerAzimuth[Position], Azimuth);
    FxStore(p->SpeakerElevation[Position], Elevation);
    FxStore(p->SpeakerDistance[Position], Distance);
    FxStore(p->SpeakerGain[Position], Gain);
    FxStore(p->SpeakerLevel16[Position], LevelOf(Gain));
    p->UnlockGroups(irql);
}

HRESULT CFxEngine::SetSpeakerPosition(ULONG Index, FLOAT X, FLOAT Y, FLOAT Z) {
    if (Index >= FX_CHANNELS) {
        return E_INVALIDARG;
    }
    const ULONG p = kSpeakerPosition[Index];
    if (X < kEpsilon && Y < kEpsilon && Z < kEpsilon) {
        Z = kEpsilon;
    }
    FLOAT d = std::sqrt(X * X + Y * Y + Z * Z);
    d = d < kEpsilon ? kEpsilon : d;
    FLOAT azimuth = FLOAT(std::atan2(X, Z) * 180.0f / 3.1415927f);
    azimuth = azimuth < -180.0f ? -180.0f : (azimuth > 180.0f ? 180.0f : azimuth);
    FLOAT elevation = FLOAT(std::asin(Y / d) * 180.0f / 3.1415927f);
    elevation = elevation < -90.0f ? -90.0f : (elevation > 90.0f ? 90.0f : elevation);
    const FLOAT ratio = FxLoad(m_pParams->DistanceScale) / d;
    FLOAT gain = ratio * ratio;
    gain = gain > kMaxSpeakerGain ? kMaxSpeakerGain : gain;
    StoreSpeakerGeometry(p, azimuth, elevation, d, gain);
    LockEngine();
    if (m_pOutputStage != NULL) {
        m_pOutputStage->SetSpeakerAngle(p, azimuth, elevation, gain);
    }
    UnlockEngine();
    return 0;
}

HRESULT CFxEngine::SetDistanceScale(FLOAT Scale) {
    if (Scale <= kEpsilon) {
        return E_INVALIDARG;
    }
    FxStore(m_pParams->DistanceScale, Scale);
    for (ULONG p = 0; p < FX_CHANNELS; ++p) {
        const FLOAT distance = FxLoad(m_pParams->SpeakerDistance[p]);
        FLOAT gain = kMaxSpeakerGain;
        if (distance > kEpsilon) {
            const FLOAT ratio = Scale / distance;
            gain = ratio * ratio > kMaxSpeakerGain ? kMaxSpeakerGain : ratio * ratio;
        }
        StoreSpeakerGeometry(p, FxLoad(m_pParams->SpeakerAzimuth[p]), FxLoad(m_pParams->SpeakerElevation[p]), distance,
                             gain);
    }
    LockEngine();
    if (m_pOutputStage != NULL) {
        for (ULONG p = 0; p < FX_CHANNELS; ++p) {
            m_pOutputStage->SetSpeakerAngle(p, FxLoad(m_pParams->SpeakerAzimuth[p]),
                                            FxLoad(m_pParams->SpeakerElevation[p]), FxLoad(m_pParams->SpeakerGain[p]));
        }
    }
    UnlockEngine();
    return 0;
}

HRESULT CFxEngine::GetSpeakerLevel(ULONG Index, PULONG Level) {
    if (Index >= FX_CHANNELS || Level == NULL) {
        return E_INVALIDARG;
    }
    *Level = ULONG(FxLoad(m_pParams->SpeakerLevel16[kSpeakerPosition[Index]]));
    return 0;
}

// ---------------------------------------------------------------- equalizer

HRESULT CFxEngine::SetEqEnable(ULONG Enable) {
    FxStore(m_pParams->EqEnable, Enable);
    return 0;
}

VOID CFxEngine::RecomputeEqCurve(ULONG Channel) {
    CFxParams* p = m_pParams;
    LONG sum = 0;
    for (ULONG k = 0; k < FX_EQ_BANDS; ++k) {
        sum += p->EqGain[Channel][k];
    }
    const LONG mean = sum / LONG(FX_EQ_BANDS);
    for (ULONG k = 0; k < FX_EQ_BANDS; ++k) {
        FxStore(p->EqEffectiveGain[Channel][k], mean > 0 ? p->EqGain[Channel][k] - mean : p->EqGain[Channel][k]);
    }
}

ULONG CFxEngine::EqChangeMask() const {
    switch (FxLoad(m_ucEffectiveCode)) {
    case 3:
    case 5:
    case 19:
        return 0x0F;
    case 6:
        return 0x3F;
    case 7:
        return 0xFF;
    default:
        return 0x03;
    }
}

HRESULT CFxEngine::SetBandGain(ULONG Band, LONG Gain) {
    if (Band >= FX_EQ_BANDS) {
        return E_INVALIDARG;
    }
    KIRQL irql;
    m_pParams->LockGroups(&irql);
    for (ULONG c = 0; c < FX_CHANNELS; ++c) {
        FxStore(m_pParams->EqGain[c][Band], Gain);
        RecomputeEqCurve(c);
    }
    m_pParams->UnlockGroups(irql);
    CFxParams::RaiseBits(m_pParams->EqChangeBits, EqChangeMask());
    return 0;
}

HRESULT CFxEngine::SetChannelBandGain(ULONG Channel, ULONG Band, LONG Gain) {
    if (Channel >= FX_CHANNELS || Band >= FX_EQ_BANDS) {
        return E_INVALIDARG;
    }
    KIRQL irql;
    m_pParams->LockGroups(&irql);
    FxStore(m_pParams->EqGain[Channel][Band], Gain);
    RecomputeEqCurve(Channel);
    m_pParams->UnlockGroups(irql);
    // Added to the bits still pending: another channel's change is not lost.
    CFxParams::RaiseBits(m_pParams->EqChangeBits, 1u << Channel);
    return 0;
}

// ---------------------------------------------------------------- karaoke

#define FX_KARAOKE_SETTER(Method, Field, Bit)                    \
    HRESULT CFxEngine::Method(ULONG Value) {                     \
        FxStore(m_pParams->Field, Value);                        \
        CFxParams::RaiseBits(m_pParams->KaraokeChangeBits, Bit); \
        return 0;                                                \
    }

FX_KARAOKE_SETTER(SetKaraokeEnable, KaraokeEnable, FX_KARAOKE_ENABLE)
FX_KARAOKE_SETTER(SetKeyShiftEnable, KeyShiftEnable, FX_KARAOKE_SHIFT_ENABLE)
FX_KARAOKE_SETTER(SetKeyShiftLevel, KeyShiftLevel, FX_KARAOKE_SHIFT_LEVEL)
FX_KARAOKE_SETTER(SetVocalCancelEnable, VocalCancelEnable, FX_KARAOKE_VC_ENABLE)
FX_KARAOKE_SETTER(SetVocalCancelLevel, VocalCancelLevel, FX_KARAOKE_VC_LEVEL)

// ---------------------------------------------------------------- decoders

HRESULT CFxEngine::SetPl2xParams(PULONG Params) {
    return m_pParams->SetPl2xParams(Params) ? 0 : E_INVALIDARG;
}

HRESULT CFxEngine::GetPl2xParams(PULONG Params) {
    return m_pParams->GetPl2xParams(Params, 0) ? 0 : E_INVALIDARG;
}

HRESULT CFxEngine::SetNeoParams(const ULONG* Params) {
    return m_pParams->SetNeoParams(Params) ? 0 : E_INVALIDARG;
}

HRESULT CFxEngine::SetNeoDecodeMode(ULONG Mode) {
    FxStore(m_pParams->NeoDecodeMode, Mode);
    return 0;
}

// ---------------------------------------------------------------- virtualizers

HRESULT CFxEngine::SetDHEnable(ULONG Enable) {
    LockEngine();
    if (m_pOutputStage != NULL && m_ucEffectiveCode == 1 && m_pOutputStage->EnableVirtualizer(Enable) < 1) {
        UnlockEngine();
        return E_OUTOFMEMORY;
    }
    m_pParams->SetDHEnable(Enable);
    UnlockEngine();
    return 0;
}

HRESULT CFxEngine::SetDHRoom(ULONG Room) {
    FxStore(m_pParams->DHRoom, Room);
    LockEngine();
    if (m_pOutputStage != NULL && m_ucEffectiveCode == 1) {
        m_pOutputStage->SetVirtualizerMode(Room);
    }
    UnlockEngine();
    return 0;
}

HRESULT CFxEngine::SetDVSEnable(ULONG Enable) {
    LockEngine();
    if (m_pOutputStage != NULL && m_ucEffectiveCode == 4 && m_pOutputStage->EnableVirtualizer(Enable) < 1) {
        UnlockEngine();
        return E_OUTOFMEMORY;
    }
    m_pParams->SetDVSEnable(Enable);
    UnlockEngine();
    return 0;
}

HRESULT CFxEngine::SetDVSMode(ULONG Mode) {
    FxStore(m_pParams->DVSMode, Mode);
    LockEngine();
    if (m_pOutputStage != NULL && m_ucEffectiveCode == 4) {
        m_pOutputStage->SetVirtualizerMode(Mode);
    }
    UnlockEngine();
    return 0;
}

// ---------------------------------------------------------------- bass management

HRESULT CFxEngine::SetSpeakerSize(ULONG Channel, ULONG Large) {
    if (Channel >= FX_CHANNELS) {
        return E_INVALIDARG;
    }
    FxStore(m_pParams->SpeakerSize[Channel], Large);
    CFxParams::RaiseBits(m_pParams->BassChangeBits, FX_BASS_SIZES);
    return 0;
}

HRESULT CFxEngine::SetSpeakerCompensation(ULONG Value) {
    FxStore(m_pParams->SpeakerCompensation, Value);
    CFxParams::RaiseBits(m_pParams->BassChangeBits, FX_BASS_COMPENSATE);
    return 0;
}

HRESULT CFxEngine::SetSpeakerLevelDelay(ULONG Index, FLOAT Level, FLOAT Delay) {
    if (Index >= FX_CHANNELS) {
        return E_INVALIDARG;
    }
    const ULONG p = kSpeakerPosition[Index];
    KIRQL irql;
    m_pParams->LockGroups(&irql);
    FxStore(m_pParams->SpeakerLevel[p], Level);
    FxStore(m_pParams->SpeakerDelay[p], Delay);
    m_pParams->UnlockGroups(irql);
    CFxParams::RaiseBits(m_pParams->BassChangeBits, FX_BASS_LEVEL_DELAY);
    return 0;
}

HRESULT CFxEngine::SetBassDelays(ULONG Center, ULONG SidePair, ULONG BackPair) {
    KIRQL irql;
    m_pParams->LockGroups(&irql);
    FxStore(m_pParams->CenterDelay, Center);
    FxStore(m_pParams->LsRsDelay, SidePair);
    FxStore(m_pParams->LbRbDelay, BackPair);
    m_pParams->UnlockGroups(irql);
    CFxParams::RaiseBits(m_pParams->BassChangeBits, FX_BASS_DELAYS);
    return 0;
}

// ---------------------------------------------------------------- channel volume, aux

HRESULT CFxEngine::SetSmartVolume(ULONG Level) {
    FxStore(m_pParams->SmartVolume, Level);
    LockEngine();
    if (m_pOutputStage != NULL) {
        m_pOutputStage->SetSmartVolume(Level);
    }
    UnlockEngine();
    return 0;
}

HRESULT CFxEngine::SetChannelVolumeValue(ULONG Value) {
    FxStore(m_pParams->ChannelVolumeValue, Value);
    CFxParams::SetWord(m_pParams->ChannelLevelChangeBits, FX_ALL_CHANGED);
    return 0;
}

HRESULT CFxEngine::SetAuxParam1(ULONG Value) {
    FxStore(m_pParams->AuxParam1, Value);
    return 0;
}

HRESULT CFxEngine::SetAuxParam2(ULONG Value) {
    FxStore(m_pParams->AuxParam2, Value);
    return 0;
}

// ---------------------------------------------------------------- spectral effects

NTSTATUS CFxEngine::CSpectralA::QueryInterface(REFIID Id, PVOID* Interface) {
    return Engine()->GetOuterUnknown()->QueryInterface(Id, Interface);
}
ULONG CFxEngine::CSpectralA::AddRef() {
    return Engine()->GetOuterUnknown()->AddRef();
}
ULONG CFxEngine::CSpectralA::Release() {
    return Engine()->GetOuterUnknown()->Release();
}
NTSTATUS CFxEngine::CSpectralB::QueryInterface(REFIID Id, PVOID* Interface) {
    return Engine()->GetOuterUnknown()->QueryInterface(Id, Interface);
}
ULONG CFxEngine::CSpectralB::AddRef() {
    return Engine()->GetOuterUnknown()->AddRef();
}
ULONG CFxEngine::CSpectralB::Release() {
    return Engine()->GetOuterUnknown()->Release();
}

namespace {

// Enables spectral effect A or B, making its object on the first enable.
HRESULT EnableSpectral(CFxEngine* Engine, ULONG Enable, PVOID& Object, ULONG& Flag,
                       CFxSpectral* (*Create)(CFxEngineCore*)) {
    if (!Enable) {
        FxStore(Flag, 0u);
        return 0;
    }
    // Checked and made under the engine lock: two enables make one object.
    Engine->LockEngine();
    if (FxLoad(Object) == NULL) {
        // Published whole: the block processing may take it at once.
        FxStoreRelease(Object, static_cast<PVOID>(Create(Engine)));
    }
    Engine->UnlockEngine();
    if (FxLoad(Object) == NULL) {
        FxStore(Flag, 0u);
        return E_OUTOFMEMORY;
    }
    FxStore(Flag, 1u);
    return 0;
}

}  // namespace

HRESULT CFxEngine::CSpectralA::Enable(ULONG Enable) {
    CFxParams* p = Engine()->Params();
    return EnableSpectral(Engine(), Enable, p->SpectralAObject, p->SpectralAEnable, CreateSpectralA);
}
HRESULT CFxEngine::CSpectralA::SetInt1(ULONG Value) {
    FxStore(Engine()->Params()->SpectralAInt1, Value);
    return 0;
}
HRESULT CFxEngine::CSpectralA::SetFloat1(FLOAT Value) {
    FxStore(Engine()->Params()->SpectralAFloat1, Value);
    return 0;
}
HRESULT CFxEngine::CSpectralA::SetInt2(ULONG Value) {
    FxStore(Engine()->Params()->SpectralAInt2, Value);
    return 0;
}
HRESULT CFxEngine::CSpectralA::SetFloat2(FLOAT Value) {
    FxStore(Engine()->Params()->SpectralAFloat2, Value);
    return 0;
}

HRESULT CFxEngine::CSpectralB::Enable(ULONG Enable) {
    CFxParams* p = Engine()->Params();
    return EnableSpectral(Engine(), Enable, p->SpectralBObject, p->SpectralBEnable, CreateSpectralB);
}
HRESULT CFxEngine::CSpectralB::SetStrength(FLOAT Strength) {
    if (!(Strength >= 0.0f && Strength <= 10.0f)) {
        return E_INVALIDARG;
    }
    FxStore(Engine()->Params()->SpectralBStrength, Strength);
    return 0;
}
HRESULT CFxEngine::CSpectralB::SetInt1(ULONG Value) {
    FxStore(Engine()->Params()->SpectralBInt1, Value);
    return 0;
}
HRESULT CFxEngine::CSpectralB::SetFloat1(FLOAT Value) {
    FxStore(Engine()->Params()->SpectralBFloat1, Value);
    return 0;
}
HRESULT CFxEngine::CSpectralB::SetInt2(ULONG Value) {
    FxStore(Engine()->Params()->SpectralBInt2, Value);
    return 0;
}
HRESULT CFxEngine::CSpectralB::SetFloat2(FLOAT Value) {
    FxStore(Engine()->Params()->SpectralBFloat2, Value);
    return 0;
}
