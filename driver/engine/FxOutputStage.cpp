// The engine's output stage: set-up, parameter polling, the per-block effect
// chain, rate conversion and the output ring writer.
#include "FxOutputStage.h"

#include <emmintrin.h>

#include <cstring>

#include "FxAlloc.h"
#include "FxEngine.h"
#include "FxRenderer.h"

namespace {

struct StageLayout {
    ULONG MixChannels;
    ULONG BassLayout;
    ULONG BassFlag;
};

// By configuration code (2 is laid out as 4).
BOOL LayoutFor(ULONG Code, StageLayout* Layout) {
    switch (Code) {
    case 1:
    case 2:
    case 4:
        *Layout = {2, 2, 0};
        return TRUE;
    case 3:
    case 5:
        *Layout = {4, 4, 0};
        return TRUE;
    case 6:
        *Layout = {6, 5, 1};
        return TRUE;
    case 7:
        *Layout = {8, 7, 1};
        return TRUE;
    case 19:
        *Layout = {6, 4, 1};
        return TRUE;
    case 20:
        *Layout = {6, 2, 1};
        return TRUE;
    default:
        return FALSE;
    }
}

ULONG BlockFramesFor(ULONG Rate) {
    return Rate == 192000 ? 512 : Rate == 96000 ? 256 : 128;
}

template <typename T>
VOID DeleteObject(T*& Object) {
    if (Object != NULL) {
        delete Object;
        Object = NULL;
    }
}

// Eight samples rounded as FxRoundToInt16 rounds each: clamped, moved half a
// step away from zero, truncated.
inline __m128i RoundToInt16x8(const FLOAT* Source) {
    const __m128 low = _mm_set1_ps(-32768.0f);
    const __m128 high = _mm_set1_ps(32767.0f);
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    __m128i words[2];
    for (ULONG h = 0; h < 2; ++h) {
        const __m128 clamped = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(Source + 4 * h), low), high);
        words[h] = _mm_cvttps_epi32(_mm_add_ps(clamped, _mm_or_ps(_mm_and_ps(clamped, sign), half)));
    }
    return _mm_packs_epi32(words[0], words[1]);
}

// Eight channels' eight samples become eight frames of eight samples.
inline VOID TransposeInt16x8(__m128i* Rows) {
    __m128i a[8], b[8];
    for (ULONG i = 0; i < 4; ++i) {
        a[2 * i] = _mm_unpacklo_epi16(Rows[2 * i], Rows[2 * i + 1]);
        a[2 * i + 1] = _mm_unpackhi_epi16(Rows[2 * i], Rows[2 * i + 1]);
    }
    for (ULONG i = 0; i < 2; ++i) {
        for (ULONG j = 0; j < 2; ++j) {
            b[4 * i + 2 * j] = _mm_unpacklo_epi32(a[4 * i + j], a[4 * i + j + 2]);
            b[4 * i + 2 * j + 1] = _mm_unpackhi_epi32(a[4 * i + j], a[4 * i + j + 2]);
        }
    }
    for (ULONG i = 0; i < 4; ++i) {
        Rows[2 * i] = _mm_unpacklo_epi64(b[i], b[i + 4]);
        Rows[2 * i + 1] = _mm_unpackhi_epi64(b[i], b[i + 4]);
    }
}

}  // namespace

CFxOutputStage::CFxOutputStage() : CFxUnknown(NULL) {
    // Every link, buffer, tap and effect object starts null; the client bit
    // is 8 and the stage value 1; factors and gains start at 1.0.
    m_pEngine = NULL;
    m_pParams = NULL;
    m_pPrimary = NULL;
    m_pHighRateSink = NULL;
    m_pHostSink = NULL;
    m_pMixTap = NULL;
    m_pDirectOutput = NULL;
    m_pSpeakerShifter = NULL;
    m_pEqualizer = NULL;
    m_pPitchShifter = NULL;
    m_pBassManager = NULL;
    m_pVirtualizer = NULL;
    m_pSmartVolume = NULL;
    m_pDecimator = NULL;
    m_pKernels = FxStageKernelsSse2();
    for (ULONG c = 0; c < FX_CHANNELS; ++c) {
        m_pUpsamplers[c] = NULL;
        m_pDithers[c] = NULL;
        m_Buffers[c] = NULL;
        m_OutBuffers[c] = NULL;
        m_ChannelMap[c] = 0;
        m_OutputOrder[c] = c;
        m_ChannelGains[c] = 1.0f;
        m_Factors[c] = 1.0f;
    }
    m_ulClientBit = FX_STAGE_CLIENT_BIT;
    m_ulMode = 0;
    m_ulMixChannels = 0;
    m_ulOutputChannels = 0;
    m_ulBassLayout = 0;
    m_ulBassFlag = 0;
    m_ulBlockFrames = 0;
    m_ulProcessingRate = 0;
    m_ulDeviceRate = 0;
    m_ulBitDepthMode = 0;
    m_ulRendererValue = 0;
    m_pBlock = NULL;
    m_pScratch = NULL;
    m_pDirectLeft = NULL;
    m_pDirectRight = NULL;
    m_ulSpeakerSetupWord = 0;
    m_bVocalCancel = FALSE;
    m_ulVocalCancelLevel = 0;
    m_bKeyShiftRunning = FALSE;
    m_ulKeyShiftLevel = 0;
    m_ulStageValue = 1;
    m_ulBassEnable = 0;
    m_bNotified = FALSE;
}

CFxOutputStage::~CFxOutputStage() {
    if (m_pHostSink != NULL) {
        m_pHostSink->Release();
        m_pHostSink = NULL;
    }
    DetachMixTap();
    DetachDirectOutput();
    if (m_pHighRateSink != NULL) {
        m_pHighRateSink->Release();
        m_pHighRateSink = NULL;
    }
    FreeObjects();
    if (m_pBlock != NULL) {
        FxFree(m_pBlock);
        m_pBlock = NULL;
    }
}

VOID CFxOutputStage::FreeObjects() {
    if (m_pSpeakerShifter != NULL) {
        m_pSpeakerShifter->FreeBuffers();
    }
    DeleteObject(m_pSpeakerShifter);
    DeleteObject(m_pEqualizer);
    if (m_pPitchShifter != NULL) {
        m_pPitchShifter->Free();
    }
    DeleteObject(m_pPitchShifter);
    DeleteObject(m_pBassManager);
    DeleteObject(m_pVirtualizer);
    DeleteObject(m_pSmartVolume);
    DeleteObject(m_pDecimator);
    for (ULONG c = 0; c < FX_CHANNELS; ++c) {
        DeleteObject(m_pUpsamplers[c]);
        DeleteObject(m_pDithers[c]);
    }
}

HRESULT CFxOutputStage::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IFxAudioSink)) {
        *Interface = static_cast<IFxAudioSink*>(this);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IFxAudioElement)) {
        *Interface = static_cast<IFxAudioElement*>(this);
    } else {
        *Interface = NULL;
        return E_NOINTERFACE;
    }
    NonDelegatingAddRef();
    return 0;
}

// ---------------------------------------------------------------- set-up

HRESULT CFxOutputStage::Init(CFxEngine* Engine, PUNKNOWN PrimaryNode, ULONG Code, ULONG ProcessingRate,
                             ULONG DeviceRate, ULONG OutputChannels) {
    StageLayout layout;
    if (!LayoutFor(Code, &layout) || OutputChannels == 0 || OutputChannels > FX_CHANNELS) {
        return E_INVALIDARG;
    }
    m_pEngine = Engine;
    m_pParams = Engine->Params();
    m_pKernels = FxStageKernelsFor(GetCpuVariant());
    m_ulRendererValue = Engine->RendererValue();
    m_ulProcessingRate = ProcessingRate;
    m_ulDeviceRate = DeviceRate;
    m_ulOutputChannels = OutputChannels;
    m_ulSpeakerSetupWord = m_pParams->GetKaraokeState(m_ulClientBit);
    m_ulBlockFrames = BlockFramesFor(ProcessingRate);
    m_ulMode = Code == 2 ? 4 : Code;
    m_ulMixChannels = layout.MixChannels;
    m_ulBassLayout = layout.BassLayout;
    m_ulBassFlag = layout.BassFlag;

    // Eight processing buffers whatever the layout: the folds read every
    // channel of the internal order.
    const ULONG frames = m_ulBlockFrames;
    const ULONG mix = m_ulMixChannels;
    const SIZE_T size = SIZE_T(mix) * (frames * 16 + 2048) + SIZE_T(FX_CHANNELS) * (frames + 36) * 4 + 4112;
    m_pBlock = static_cast<PUCHAR>(FxAlloc(size));
    if (m_pBlock == NULL) {
        return E_OUTOFMEMORY;
    }
    std::memset(m_pBlock, 0, size);
    PUCHAR at = reinterpret_cast<PUCHAR>((reinterpret_cast<ULONG_PTR>(m_pBlock) + 15) & ~ULONG_PTR(15));
    for (ULONG c = 0; c < FX_CHANNELS; ++c) {
        // The 36 floats before each buffer hold the 2x up-sampler's history.
        m_Buffers[c] = reinterpret_cast<FLOAT*>(at + 144);
        at += (frames + 36) * 4;
    }
    for (ULONG c = 0; c < mix; ++c) {
        m_OutBuffers[c] = reinterpret_cast<FLOAT*>(at);
        at += frames * 16;
    }
    m_pScratch = at;
    at += mix * 2048;
    m_pDirectLeft = reinterpret_cast<PLONG>(at);
    m_pDirectRight = reinterpret_cast<PLONG>(at + 2048);

    SetChannelMap(Engine->ChannelMap());

    IFxAudioElement* element = NULL;
    if (PrimaryNode->QueryInterface(IID_IFxAudioElement, reinterpret_cast<PVOID*>(&element)) != 0) {
        return E_FAIL;
    }
    // The node holds the stage; the stage only points at the node.
    m_pPrimary = element;
    element->Release();
    m_pPrimary->SetSink(static_cast<IFxAudioSink*>(this));

    m_pSpeakerShifter = CreateSpeakerShifter(OutputChannels, m_ulMode);
    if (m_pSpeakerShifter != NULL) {
        if (m_pSpeakerShifter->AllocBuffers()) {
            for (ULONG i = 0; i < OutputChannels; ++i) {
                m_pSpeakerShifter->SetSpeaker(i, FxLoad(m_pParams->SpeakerAzimuth[i]),
                                              FxLoad(m_pParams->SpeakerGain[i]));
            }
        } else {
            DeleteObject(m_pSpeakerShifter);
        }
    }
    CFxParams::SetWord(m_pParams->SpeakerSetupChangeBits, FX_ALL_CHANGED);

    m_pEqualizer = new CFxEqualizer();
    if (m_pEqualizer != NULL) {
        m_pEqualizer->Init(m_Buffers, mix < OutputChannels ? mix : OutputChannels, m_pParams, ProcessingRate);
    }

    // The pitch shifter is made here, never inside a block.
    m_pPitchShifter = CreatePitchShifter(Engine);
    if (m_pPitchShifter != NULL && m_pPitchShifter->Init(OutputChannels, 140, 1) == 0) {
        m_pPitchShifter->Free();
        DeleteObject(m_pPitchShifter);
    }
    const ULONG karaoke = FxLoad(m_pParams->KaraokeEnable);
    m_ulVocalCancelLevel = FxLoad(m_pParams->VocalCancelLevel);
    m_bVocalCancel = FxLoad(m_pParams->VocalCancelEnable) != 0 && karaoke != 0;
    m_ulKeyShiftLevel = FxLoad(m_pParams->KeyShiftLevel);
    SetKeyShift(FxLoad(m_pParams->KeyShiftEnable) != 0 && karaoke != 0);

    m_ulStageValue = Engine->StageValue();
    CFxParams::RaiseBits(m_pParams->ChannelLevelChangeBits, m_ulClientBit);

    m_pSmartVolume = CreateSmartVolume(mix, BlockFramesFor(DeviceRate), m_pParams, m_ulRendererValue);
    if (m_pSmartVolume != NULL) {
        m_pSmartVolume->SetChannelGains(m_ChannelGains);
        m_pSmartVolume->Prepare(DeviceRate);
        m_pSmartVolume->SetLevel(FxLoad(m_pParams->SmartVolume));
    }

    if (m_pParams->IsDolbyHeadphoneActive() || m_pParams->IsDvsActive()) {
        EnableVirtualizer(1);
    }

    m_pBassManager = CreateBassManager(m_pParams, m_ulBassLayout, m_ulBassFlag, 100.0f, ProcessingRate, 0, 1);
    if (m_pBassManager != NULL && m_pBassManager->Setup() == 0) {
        DeleteObject(m_pBassManager);
    }

    m_ulBassEnable = FxLoad(m_pParams->BassManagement);
    m_ulBitDepthMode = FxLoad(m_pParams->BitDepthMode);

    const BOOL dither = FxLoad(m_pParams->DitherEnable) != 0;
    BOOL made = DeviceRate != 8000 || (m_pDecimator = new CFxDecimator6(mix)) != NULL;
    for (ULONG c = 0; made && c < mix; ++c) {
        if (DeviceRate == 192000) {
            made = (m_pUpsamplers[c] = new CFxUpsampler4x()) != NULL;
        }
        if (made && dither) {
            made = (m_pDithers[c] = new CFxDither()) != NULL;
        }
    }
    if (!made) {
        DeleteObject(m_pDecimator);
        for (ULONG k = 0; k < FX_CHANNELS; ++k) {
            DeleteObject(m_pUpsamplers[k]);
            DeleteObject(m_pDithers[k]);
        }
        return E_OUTOFMEMORY;
    }
    return 0;
}

VOID CFxOutputStage::SetChannelMap(const ULONG* Map) {
    const ULONG count = m_ulMixChannels > m_ulOutputChannels ? m_ulMixChannels : m_ulOutputChannels;
    for (ULONG i = 0; i < count; ++i) {
        m_ChannelMap[i] = Map[i] < FX_CHANNELS ? Map[i] : 0;
    }
    const ULONG mix = m_ulMixChannels;
    if (mix == 8) {
        std::memcpy(m_OutputOrder, m_ChannelMap, sizeof(m_OutputOrder));
        return;
    }
    ULONG found = 0;
    for (ULONG i = 0; i < m_ulOutputChannels && found < mix; ++i) {
        const ULONG value = m_ChannelMap[i];
        const BOOL fits = mix == 2 ? value <= 1 : mix == 4 ? value < 4 : value < 6;
        if (fits) {
            m_OutputOrder[found++] = value;
        }
    }
    // A map that names too few of the mix channels keeps the rest in order.
    for (; found < mix; ++found) {
        m_OutputOrder[found] = found;
    }
}

// ---------------------------------------------------------------- element and sink

NTSTATUS CFxOutputStage::SetSink(IFxAudioSink* Sink) {
    if (Sink != NULL) {
        Sink->AddRef();
    }
    if (m_pHostSink != NULL) {
        m_pHostSink->Release();
    }
    m_pHostSink = Sink;
    return STATUS_SUCCESS;
}

NTSTATUS CFxOutputStage::Start() {
    if (!m_bNotified && m_pEqualizer != NULL) {
        m_pEqualizer->ResetMeters();
    }
    m_bNotified = TRUE;
    return m_pHostSink != NULL ? m_pHostSink->Start() : STATUS_UNSUCCESSFUL;
}

NTSTATUS CFxOutputStage::Stop(ULONG Flags) {
    return m_pHostSink != NULL ? m_pHostSink->Stop(Flags) : STATUS_UNSUCCESSFUL;
}

NTSTATUS CFxOutputStage::Write() {
    return m_pHostSink != NULL ? m_pHostSink->Write() : STATUS_UNSUCCESSFUL;
}

NTSTATUS CFxOutputStage::GetQueued(PULONG Frames) {
    if (m_pHostSink == NULL) {
        *Frames = 0;
        return STATUS_UNSUCCESSFUL;
    }
    return m_pHostSink->GetQueued(Frames);
}

NTSTATUS CFxOutputStage::SetWritePosition(ULONG Frames) {
    return m_pHostSink != NULL ? m_pHostSink->SetWritePosition(Frames) : STATUS_UNSUCCESSFUL;
}

BOOL CFxOutputStage::HasRoom(ULONG Frames) {
    return m_pHostSink != NULL ? m_pHostSink->HasRoom(Frames) : FALSE;
}

NTSTATUS CFxOutputStage::FillBlock(PUCHAR Ring, ULONG RingSize, PULONG Position) {
    const NTSTATUS status = m_ulOutputChannels == 6 ? m_pPrimary->MixSixChannels(m_Buffers, m_ulBlockFrames)
                                                    : m_pPrimary->MixChannels(m_Buffers, m_ulBlockFrames);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Process(Ring, RingSize, Position);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- taps

HRESULT CFxOutputStage::AttachHighRateNode(PFXMIXERNODE Node) {
    IFxHighRateSink* sink = NULL;
    const HRESULT created = m_pEngine->CreateHighRateSink(Node, &sink);
    if (created == E_NOTIMPL) {
        // No high-rate sink in this driver: the node renders nowhere.
        return 0;
    }
    if (created != 0) {
        return created;
    }
    IFxAudioElement* element = NULL;
    if (Node->QueryInterface(IID_IFxAudioElement, reinterpret_cast<PVOID*>(&element)) != 0) {
        sink->Release();
        return E_FAIL;
    }
    element->SetSink(sink);
    element->Release();
    m_pHighRateSink = sink;
    return 0;
}

NTSTATUS CFxOutputStage::AttachTap(PUNKNOWN Tap, IFxAudioElement** Slot) {
    if (*Slot != NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    IFxAudioElement* element = NULL;
    if (Tap->QueryInterface(IID_IFxAudioElement, reinterpret_cast<PVOID*>(&element)) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    element->Release();
    *Slot = element;
    element->SetSink(static_cast<IFxAudioSink*>(this));
    return STATUS_SUCCESS;
}

NTSTATUS CFxOutputStage::AttachMixTap(PUNKNOWN Tap) {
    return AttachTap(Tap, &m_pMixTap);
}

NTSTATUS CFxOutputStage::AttachDirectOutput(PUNKNOWN Tap) {
    return AttachTap(Tap, &m_pDirectOutput);
}

VOID CFxOutputStage::DetachMixTap() {
    if (m_pMixTap != NULL) {
        m_pMixTap->SetSink(NULL);
        m_pMixTap = NULL;
    }
}

VOID CFxOutputStage::DetachDirectOutput() {
    if (m_pDirectOutput != NULL) {
        m_pDirectOutput->SetSink(NULL);
        m_pDirectOutput = NULL;
    }
}

// ---------------------------------------------------------------- controls

HRESULT CFxOutputStage::GetPeakLevels(PUSHORT Levels, ULONG Count) {
    if (Count != m_ulMixChannels) {
        return E_INVALIDARG;
    }
    std::memset(Levels, 0, Count * sizeof(USHORT));
    ULONG order[FX_CHANNELS];
    ULONG n = 0;
    order[n++] = FX_CH_FL;
    order[n++] = FX_CH_FR;
    if (Count >= 6) {
        order[n++] = FX_CH_C;
        order[n++] = FX_CH_LFE;
    }
    if (Count >= 4) {
        order[n++] = FX_CH_RL;
        order[n++] = FX_CH_RR;
    }
    if (Count == 8) {
        order[n++] = FX_CH_SL;
        order[n++] = FX_CH_SR;
    }
    for (ULONG i = 0; i < n && i < Count; ++i) {
        Levels[i] = FxLoad(m_pParams->PeakLevels[order[i]]);
    }
    return 0;
}

VOID CFxOutputStage::SetSpeakerAngle(ULONG Index, FLOAT Azimuth, FLOAT Elevation, FLOAT Gain) {
    UNREFERENCED_PARAMETER(Elevation);
    if (m_pSpeakerShifter != NULL) {
        m_pSpeakerShifter->SetSpeaker(Index, Azimuth, Gain);
    }
}

HRESULT CFxOutputStage::SetKeyShift(ULONG On) {
    if (!On) {
        m_bKeyShiftRunning = FALSE;
        return 0;
    }
    if (!m_bKeyShiftRunning) {
        if (m_pPitchShifter == NULL) {
            return E_OUTOFMEMORY;
        }
        m_pPitchShifter->SetKeyShift(LONG(m_ulKeyShiftLevel));
        m_bKeyShiftRunning = TRUE;
    }
    return 0;
}

VOID CFxOutputStage::SetKeyShiftLevel(ULONG Level) {
    m_ulKeyShiftLevel = Level;
    if (m_bKeyShiftRunning) {
        m_pPitchShifter->SetKeyShift(LONG(Level));
    }
}

ULONG CFxOutputStage::EnableVirtualizer(ULONG On) {
    if (!On) {
        return 1;
    }
    const ULONG value = FxLoad(m_pParams->OutputMode) == 1 ? FxLoad(m_pParams->DHRoom) : FxLoad(m_pParams->DVSMode);
    if (m_pVirtualizer == NULL) {
        if (m_pEngine->FilterBlocks() == NULL) {
            return 0;
        }
        CFftVirtualizer* virtualizer = CreateFftVirtualizer(m_pEngine->FilterBlocks(), m_pEngine);
        if (virtualizer == NULL) {
            return 0;
        }
        if (virtualizer->CreateTransform() == 0 || virtualizer->LoadFilters() == 0) {
            delete virtualizer;
            return 0;
        }
        virtualizer->Set(value, m_ulProcessingRate);
        m_pVirtualizer = virtualizer;
        return 1;
    }
    if (FxLoad(m_pParams->DHEnable) != 0) {
        return 1;
    }
    m_pVirtualizer->LoadFilters();
    m_pVirtualizer->Set(value, m_ulProcessingRate);
    return 1;
}

VOID CFxOutputStage::SetVirtualizerMode(ULONG Mode) {
    if (m_pVirtualizer != NULL) {
        m_pVirtualizer->Set(Mode, m_ulProcessingRate);
    }
}

VOID CFxOutputStage::SetSmartVolume(ULONG Level) {
    if (m_pSmartVolume != NULL) {
        m_pSmartVolume->SetLevel(Level);
    }
}

// ---------------------------------------------------------------- block processing

ULONG CFxOutputStage::BytesPerFrame() const {
    return m_ulMixChannels * (m_ulBitDepthMode == 0 ? 2 : m_ulBitDepthMode == 1 ? 3 : 4);
}

VOID CFxOutputStage::PollParameters() {
    CFxParams* params = m_pParams;
    if (CFxParams::PeekBits(params->SpeakerSetupChangeBits) & m_ulClientBit) {
        m_ulSpeakerSetupWord = params->GetKaraokeState(m_ulClientBit);
    }
    if (CFxParams::PeekBits(params->KaraokeChangeBits) != 0) {
        CFxParams::TakeBits(params->KaraokeChangeBits, FX_ALL_CHANGED);
        const ULONG karaoke = FxLoad(params->KaraokeEnable);
        SetKeyShift(karaoke != 0 && FxLoad(params->KeyShiftEnable) != 0);
        m_bVocalCancel = karaoke != 0 && FxLoad(params->VocalCancelEnable) != 0;
        SetKeyShiftLevel(FxLoad(params->KeyShiftLevel));
        m_ulVocalCancelLevel = FxLoad(params->VocalCancelLevel);
    }
    if (CFxParams::PeekBits(params->ChannelLevelChangeBits) & m_ulClientBit) {
        LONG levels[FX_CHANNELS];
        params->GetChannelLevels(levels, m_ulClientBit);
        const ULONG mix = m_ulMixChannels;
        for (ULONG c = 0; c < FX_CHANNELS; ++c) {
            const BOOL used = c < 2 || (c < 4 && mix > 2) || (c < 6 && mix > 4) || mix > 6;
            if (used) {
                m_ChannelGains[c] = FLOAT(FxDbToGain(levels[c])) * (1.0f / 1024.0f);
            }
        }
        if (m_pSmartVolume != NULL) {
            m_pSmartVolume->SetChannelGains(m_ChannelGains);
        }
    }
}

VOID CFxOutputStage::HandMixToTap() {
    ULONG decoder[FX_DECODER_WORDS];
    m_pParams->GetDecoderParams(decoder, m_ulClientBit);
    FLOAT** b = m_Buffers;
    const ULONG frames = m_ulBlockFrames;
    ULONG flags[4] = {1, 1, 1, 1};
    if (decoder[0] == 0 || m_ulMixChannels == 2) {
        m_pMixTap->MixPair(b[FX_CH_FL], b[FX_CH_FR], &flags[0], frames, 0);
    } else if (m_ulMixChannels == 4) {
        m_pMixTap->MixQuad(b[FX_CH_FL], b[FX_CH_FR], &flags[0], b[FX_CH_RL], b[FX_CH_RR], &flags[1], frames, 0);
    } else if (m_ulMixChannels == 6) {
        m_pMixTap->MixSix(b[FX_CH_FL], b[FX_CH_FR], &flags[0], b[FX_CH_RL], b[FX_CH_RR], &flags[1], b[FX_CH_C],
                          b[FX_CH_LFE], &flags[2], frames, 0);
    } else {
        m_pMixTap->MixEight(b[FX_CH_FL], b[FX_CH_FR], &flags[0], b[FX_CH_RL], b[FX_CH_RR], &flags[1], b[FX_CH_C],
                            b[FX_CH_LFE], &flags[2], b[FX_CH_SL], b[FX_CH_SR], &flags[3], frames, 0);
    }
}

VOID CFxOutputStage::Downmix() {
    CFxParams* params = m_pParams;
    const ULONG mode = m_ulMode;
    const ULONG frames = m_ulBlockFrames;
    const ULONG dv = FxLoad(params->DownmixVariant);
    const ULONG ss = m_ulSpeakerSetupWord;
    const ULONG vf = FxLoad(params->VirtualizerFlags);
    const BOOL v = params->IsMatrixDecodeActive();
    const BOOL twoChannel = mode == 1 || mode == 4 || mode == 20;
    const FxFoldContext context = {mode, m_ulOutputChannels, v};
    FLOAT** b = m_Buffers;

    if (vf & 1) {
        (dv != 0 ? FxFoldC : FxFoldA)(b, context, frames);
        if (twoChannel && m_pVirtualizer != NULL) {
            m_pVirtualizer->Process(b, b, frames);
        }
        return;
    }
    if (!twoChannel) {
        if (ss != 0 && m_pSpeakerShifter != NULL) {
            m_pSpeakerShifter->Process(b, frames);
        } else if (dv != 0 && ss == 0) {
            FxFoldB(b, context, frames);
        } else {
            FxFoldA(b, context, frames);
        }
        return;
    }
    if (ss != 0 && m_pSpeakerShifter != NULL) {
        m_pSpeakerShifter->Process(b, frames);
    }
    if (v) {
        const BOOL dolby =
            (FxLoad(params->DHEnable) != 0 && mode == 1) || (FxLoad(params->DVSEnable) != 0 && mode == 4);
        if (m_pVirtualizer != NULL && dolby) {
            if (m_ulOutputChannels == 8) {
                FxFoldD(b, context, frames);
            }
            m_pVirtualizer->Process(b, b, frames);
        } else if (mode == 1 && FxLoad(params->SpectralAEnable) != 0 &&
                   FxLoadAcquire(params->SpectralAObject) != NULL) {
            static_cast<CFxSpectral*>(FxLoadAcquire(params->SpectralAObject))->Process(b, b, frames);
        } else if (mode == 4 && FxLoad(params->SpectralBEnable) != 0 &&
                   FxLoadAcquire(params->SpectralBObject) != NULL) {
            static_cast<CFxSpectral*>(FxLoadAcquire(params->SpectralBObject))->Process(b, b, frames);
        }
    } else if ((vf & 8) && mode == 1) {
        FxFoldD(b, context, frames);
    } else if (dv != 0 && ss == 0) {
        FxFoldB(b, context, frames);
    } else {
        FxFoldA(b, context, frames);
    }
}

ULONG CFxOutputStage::ConvertRate() {
    const ULONG frames = m_ulBlockFrames;
    const ULONG mix = m_ulMixChannels;
    if (m_ulDeviceRate == 96000 && m_ulProcessingRate == 48000) {
        for (ULONG c = 0; c < mix; ++c) {
            FxUpsample2x(m_pKernels, m_Buffers[c], frames, m_OutBuffers[c]);
        }
        return frames * 2;
    }
    if (m_ulDeviceRate == 192000 && m_ulProcessingRate == 48000) {
        for (ULONG c = 0; c < mix; ++c) {
            m_pUpsamplers[c]->Process(m_Buffers[c], m_OutBuffers[c]);
        }
        return frames * 4;
    }
    if (m_ulDeviceRate == 8000) {
        return m_pDecimator->Process(m_Buffers, m_OutBuffers, frames);
    }
    for (ULONG c = 0; c < mix; ++c) {
        std::memcpy(m_OutBuffers[c], m_Buffers[c], frames * sizeof(FLOAT));
    }
    return frames;
}

VOID CFxOutputStage::WriteFrames(PUCHAR Destination, ULONG Frames) {
    const ULONG mix = m_ulMixChannels;
    switch (m_ulBitDepthMode) {
    case 0: {
        PSHORT out = reinterpret_cast<PSHORT>(Destination);
        ULONG n = 0;
        if (mix == 8 || mix == 2) {
            // Eight frames at a time: each channel's eight samples rounded in
            // one vector, then the vectors interleaved into frames.
            for (; n + 8 <= Frames; n += 8) {
                __m128i rows[8];
                for (ULONG i = 0; i < mix; ++i) {
                    rows[i] = RoundToInt16x8(m_OutBuffers[m_OutputOrder[i]] + n);
                }
                __m128i* frames = reinterpret_cast<__m128i*>(out + n * mix);
                if (mix == 2) {
                    _mm_storeu_si128(frames, _mm_unpacklo_epi16(rows[0], rows[1]));
                    _mm_storeu_si128(frames + 1, _mm_unpackhi_epi16(rows[0], rows[1]));
                    continue;
                }
                TransposeInt16x8(rows);
                for (ULONG f = 0; f < 8; ++f) {
                    _mm_storeu_si128(frames + f, rows[f]);
                }
            }
        }
        for (ULONG i = 0; i < mix; ++i) {
            const FLOAT* source = m_OutBuffers[m_OutputOrder[i]];
            for (ULONG at = n; at < Frames; ++at) {
                out[at * mix + i] = FxRoundToInt16(source[at]);
            }
        }
        break;
    }
    case 1:
    case 2:
    case 3: {
        PUCHAR out = Destination;
        for (ULONG n = 0; n < Frames; ++n) {
            for (ULONG i = 0; i < mix; ++i) {
                const FLOAT scaled = m_OutBuffers[m_OutputOrder[i]][n] * 256.0f;
                const LONG v = scaled >= 8388607.0f ? 8388607 : scaled <= -8388608.0f ? -8388608 : LONG(scaled);
                if (m_ulBitDepthMode == 1) {
                    out[0] = UCHAR(v);
                    out[1] = UCHAR(v >> 8);
                    out[2] = UCHAR(v >> 16);
                    out += 3;
                } else {
                    const LONG word = m_ulBitDepthMode == 2 ? LONG(ULONG(v) << 8) : v;
                    std::memcpy(out, &word, 4);
                    out += 4;
                }
            }
        }
        break;
    }
    case 5: {
        FLOAT* out = reinterpret_cast<FLOAT*>(Destination);
        for (ULONG n = 0; n < Frames; ++n) {
            for (ULONG i = 0; i < mix; ++i) {
                const FLOAT v = m_OutBuffers[m_OutputOrder[i]][n] / 32768.0f;
                *out++ = v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
            }
        }
        break;
    }
    default:
        break;
    }
}

ULONG CFxOutputStage::Process(PUCHAR Ring, ULONG RingSize, PULONG Position) {
    const ULONG bytesPerFrame = BytesPerFrame();
    const ULONG frames = m_ulBlockFrames;
    CFxParams* params = m_pParams;
    FLOAT** b = m_Buffers;

    PollParameters();

    EventTriple* events = m_pEngine->Events();
    if (events->Events[1] != NULL) {
        KeClearEvent(events->Events[1]);
    }
    if (m_bKeyShiftRunning) {
        m_pPitchShifter->ProcessFloat(b, frames);
    }
    if (events->Events[1] != NULL) {
        KeSetEvent(events->Events[1], 0, FALSE);
    }

    if (m_bVocalCancel) {
        FxVocalCancel(b, m_ulMixChannels, frames, m_ulVocalCancelLevel);
    }
    if (m_pMixTap != NULL) {
        HandMixToTap();
    }
    Downmix();
    if (m_pEqualizer != NULL) {
        m_pEqualizer->Run(frames);
    }
    if (m_ulOutputChannels == 6 && m_ulMixChannels == 8) {
        for (ULONG n = 0; n < frames; ++n) {
            b[FX_CH_RL][n] *= 0.707f;
            b[FX_CH_RR][n] *= 0.707f;
            b[FX_CH_SL][n] = b[FX_CH_RL][n];
            b[FX_CH_SR][n] = b[FX_CH_RR][n];
        }
    }
    if (m_pBassManager != NULL && FxLoad(params->BassBypass) == 0) {
        m_pBassManager->Process(b, frames);
    }
    if (FxLoad(params->MuteSubwoofer) != 0 && m_ulMixChannels > 4) {
        std::memset(b[FX_CH_LFE], 0, frames * sizeof(FLOAT));
    }

    const ULONG outFrames = ConvertRate();
    if (m_pHighRateSink != NULL) {
        // The node runs at the device rate: it fills the converted block.
        m_pHighRateSink->MixInto(m_OutBuffers[0], m_OutBuffers[1], outFrames, 0);
    }
    if (m_pSmartVolume != NULL) {
        m_pSmartVolume->Process(m_OutBuffers, outFrames);
    }
    if (m_ulBitDepthMode == 0 && m_pDithers[0] != NULL) {
        // The scratch area is free until the ring writer runs. Past the
        // block the buffers hold silence or earlier dither output: only the
        // rate converters and the dither write them, and only the block.
        CFxDither::ProcessChannels(m_pKernels, m_pDithers, m_OutBuffers, m_ulMixChannels, outFrames, &m_Random,
                                   reinterpret_cast<PLONG>(m_pScratch));
    }

    // The block is formed whole, the direct output added, then copied into
    // the ring byte for byte: a frame that meets the ring end continues at
    // its start instead of being cut.
    const ULONG bytes = outFrames * bytesPerFrame;
    const BOOL writes = m_ulBitDepthMode != 4 && bytes <= RingSize;
    WriteFrames(m_pScratch, outFrames);
    if (m_pDirectOutput != NULL && writes) {
        ULONG flag = 1;
        m_pDirectOutput->MixPair(reinterpret_cast<FLOAT*>(m_pDirectLeft), reinterpret_cast<FLOAT*>(m_pDirectRight),
                                 &flag, outFrames, 0);
        FxMixDirect(m_pScratch, outFrames, m_ulMixChannels, m_ulBitDepthMode, m_pDirectLeft, m_pDirectRight);
    }
    const ULONG position = *Position;
    if (writes && RingSize != 0) {
        const ULONG first = bytes < RingSize - position ? bytes : RingSize - position;
        std::memcpy(Ring + position, m_pScratch, first);
        std::memcpy(Ring, m_pScratch + first, bytes - first);
    }
    if (RingSize == 0) {
        return 0;
    }
    *Position = (position + bytes) % RingSize;
    return (position + bytes) / RingSize;
}
