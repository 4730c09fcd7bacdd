// The converter engine: settings, set-up, block framing and the stage chain.
#include "ConvDspEngine.h"

#include "FxEngine.h"

namespace {

const CHAR kFilterFileName[] = "LxiFltr_TiveoX.dll";
constexpr ULONG kChannelBufferBytes = 2048;
constexpr ULONG kFrameBytes = 4;  // 16-bit stereo

}  // namespace

PVOID CConvDspEngine::operator new(size_t Size) noexcept {
    return ExAllocatePoolWithTag(NonPagedPool, Size, CONV_ENGINE_POOL_TAG);
}

VOID CConvDspEngine::operator delete(PVOID Block) {
    if (Block != NULL) {
        ExFreePoolWithTag(Block, CONV_ENGINE_POOL_TAG);
    }
}

CConvDspEngine::CConvDspEngine()
    : m_bBusy(FALSE),
      m_bReady(FALSE),
      m_bZero(0),
      m_bHeadphoneMode(TRUE),
      m_InputFormat{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0},
      m_OutputFormat{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0},
      m_Pl2x{0, 2, 7, 3, 0},
      m_Headphone{0, {0, 0, 0}, 3},
      m_VirtualSpeaker{0, {0, 0, 0}, 6},
      m_ulSmartVolume(0),
      m_pBlockTable(NULL),
      m_pDecoder(NULL),
      m_pVirtualizer(NULL),
      m_pSmartVolume(NULL),
      m_pChannels{},
      m_ulPosition(0) {
    PAGED_CODE();
    // The kit's transforms (the virtualizer's) then take their memory from pool.
    FxKitAcquire();
    m_OutputLevels.Selector = 0;
    m_InputLevels.Selector = 1;
    for (ULONG c = 0; c < CONV_ENGINE_CHANNELS; ++c) {
        m_OutputLevels.Gain[c] = m_InputLevels.Gain[c] = 1.0f;
        m_OutputLevels.Mute[c] = m_InputLevels.Mute[c] = 0;
    }
    RtlZeroMemory(m_InputBlock, sizeof(m_InputBlock));
    RtlZeroMemory(m_OutputBlock, sizeof(m_OutputBlock));

    auto* table = static_cast<FILTER_BLOCK_TABLE*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(FILTER_BLOCK_TABLE), CONV_ENGINE_POOL_TAG));
    if (table != NULL) {
        ClearFilterBlockTable(table);
        if (LoadFilterBlocks(table, kFilterFileName)) {
            m_pBlockTable = table;
        } else {
            FreeFilterBlocks(table);
            ExFreePoolWithTag(table, CONV_ENGINE_POOL_TAG);
        }
    }
}

CConvDspEngine::~CConvDspEngine() {
    Free();
    if (m_pBlockTable != NULL) {
        FreeFilterBlocks(m_pBlockTable);
        ExFreePoolWithTag(m_pBlockTable, CONV_ENGINE_POOL_TAG);
        m_pBlockTable = NULL;
    }
    FxKitRelease();
}

VOID CConvDspEngine::Free() {
    m_bReady = FALSE;
    for (float*& channel : m_pChannels) {
        if (channel != NULL) {
            ExFreePoolWithTag(channel, CONV_ENGINE_POOL_TAG);
            channel = NULL;
        }
    }
    CConvMatrixDecoder::Free(m_pDecoder);
    m_pDecoder = NULL;
    CConvVirtualizer::Free(m_pVirtualizer);
    m_pVirtualizer = NULL;
    CConvSmartVolume::Free(m_pSmartVolume);
    m_pSmartVolume = NULL;
}

ULONG CConvDspEngine::Init(const WAVEFORMATEX* InputFormat, const WAVEFORMATEX* OutputFormat, ULONG Size,
                           BOOLEAN Boost) {
    m_bBusy = TRUE;
    if (InputFormat == NULL || OutputFormat == NULL || Size == 0) {
        Free();
        m_bBusy = FALSE;
        return 1;
    }
    Free();
    // Process moves 4 bytes a frame: any other channel count would desynchronise it.
    if (InputFormat->nChannels != 2) {
        DbgPrint("[CConvDspEngine::Init] %u channels refused\n", InputFormat->nChannels);
        m_bBusy = FALSE;
        return 1;
    }
    m_InputFormat = *InputFormat;
    m_OutputFormat = *OutputFormat;
    m_InputFormat.wBitsPerSample = 16;
    m_InputFormat.nBlockAlign = USHORT(m_InputFormat.nChannels * 2);

    if (m_pBlockTable != NULL) {
        m_pVirtualizer = CConvVirtualizer::Create(m_pBlockTable);
        if (m_pVirtualizer != NULL) {
            const ULONG copied = CopyFilterBlockTable(m_pBlockTable, m_pVirtualizer->BlockPointers());
            m_pVirtualizer->ClearInputHistory();
            if (copied != 0 && m_pVirtualizer->LoadFilters()) {
                m_pVirtualizer->SetFilterChange(FALSE);
                m_pVirtualizer->SetBoost(Boost);
            } else {
                CConvVirtualizer::Free(m_pVirtualizer);
                m_pVirtualizer = NULL;
            }
        }
    }
    if (m_bHeadphoneMode) {
        DolbyHeadphone(&m_Headphone, FALSE);
    } else {
        DolbyVirtualSpeaker(&m_VirtualSpeaker, FALSE);
    }

    m_pDecoder = CConvMatrixDecoder::Create();
    if (m_pDecoder != NULL) {
        m_pDecoder->m_ulTwoCrossovers = 1;
    }
    if (m_pDecoder == NULL || !m_pDecoder->Init(m_InputFormat.nSamplesPerSec, Boost)) {
        Free();
        m_bBusy = FALSE;
        return 1;
    }
    m_pDecoder->m_ulBalanceHold = 1;
    m_pDecoder->m_ulShelfAllowed = 1;
    m_pDecoder->m_ulSurroundPolarity = 1;
    m_pDecoder->m_ulAlternateMatrix = 0;
    Pl2xParam pl2x = m_Pl2x;
    Pl2xParams(&pl2x, FALSE);

    const ULONG channels =
        m_OutputFormat.nChannels > CONV_ENGINE_CHANNELS ? CONV_ENGINE_CHANNELS : m_OutputFormat.nChannels;
    m_pSmartVolume = CConvSmartVolume::Create(channels);
    // A stage whose buffers could not be allocated must not run: fail Init.
    if (m_pSmartVolume == NULL || !m_pSmartVolume->Prepare(m_InputFormat.nSamplesPerSec)) {
        Free();
        m_bBusy = FALSE;
        return 1;
    }
    m_pSmartVolume->SetSmartVolume(m_ulSmartVolume);
    m_pSmartVolume->Restart();
    ApplyOutputLevels();

    for (float*& channel : m_pChannels) {
        channel = static_cast<float*>(ExAllocatePoolWithTag(NonPagedPool, kChannelBufferBytes, CONV_ENGINE_POOL_TAG));
        if (channel == NULL) {
            Free();
            m_bBusy = FALSE;
            return 1;
        }
        RtlZeroMemory(channel, kChannelBufferBytes);
    }
    RtlZeroMemory(m_InputBlock, sizeof(m_InputBlock));
    RtlZeroMemory(m_OutputBlock, sizeof(m_OutputBlock));
    m_ulPosition = 0;
    m_bReady = TRUE;
    m_bBusy = FALSE;
    return 0;
}

VOID CConvDspEngine::ApplyVirtualSetting(const ConvVirtualSetting& Setting) {
    if (m_pVirtualizer != NULL && Setting.Enable) {
        m_pVirtualizer->RequestFilter(Setting.Mode, m_InputFormat.nSamplesPerSec);
    }
}

ULONG CConvDspEngine::DolbyHeadphone(PVOID Buffer, BOOLEAN Get) {
    if (Buffer == NULL || m_pBlockTable == NULL) {
        return 1;
    }
    auto* setting = static_cast<ConvVirtualSetting*>(Buffer);
    if (Get) {
        RtlCopyMemory(setting, &m_Headphone, sizeof(m_Headphone));
        return 0;
    }
    m_Headphone.Enable = setting->Enable;
    m_Headphone.Mode = setting->Mode;
    ApplyVirtualSetting(m_Headphone);
    if (m_Headphone.Enable) {
        m_bHeadphoneMode = TRUE;
    } else if (m_VirtualSpeaker.Enable) {
        m_bHeadphoneMode = FALSE;
    }
    return 0;
}

ULONG CConvDspEngine::DolbyVirtualSpeaker(PVOID Buffer, BOOLEAN Get) {
    if (Buffer == NULL || m_pBlockTable == NULL) {
        return 1;
    }
    auto* setting = static_cast<ConvVirtualSetting*>(Buffer);
    if (Get) {
        RtlCopyMemory(setting, &m_VirtualSpeaker, sizeof(m_VirtualSpeaker));
        return 0;
    }
    m_VirtualSpeaker.Enable = setting->Enable;
    m_VirtualSpeaker.Mode = setting->Mode;
    ApplyVirtualSetting(m_VirtualSpeaker);
    if (m_VirtualSpeaker.Enable) {
        m_bHeadphoneMode = FALSE;
    } else if (m_Headphone.Enable) {
        m_bHeadphoneMode = TRUE;
    }
    return 0;
}

ULONG CConvDspEngine::Pl2xParams(PVOID Buffer, BOOLEAN Get) {
    if (Buffer == NULL) {
        return 1;
    }
    if (Get) {
        RtlCopyMemory(Buffer, &m_Pl2x, sizeof(m_Pl2x));
        return 0;
    }
    RtlCopyMemory(&m_Pl2x, Buffer, sizeof(m_Pl2x));
    if (m_pDecoder != NULL) {
        m_pDecoder->m_ulMode = m_Pl2x.Mode < 10 ? m_Pl2x.Mode : 10;
        m_pDecoder->m_ulCentreWidth = m_Pl2x.CenterWidth < 14 ? m_Pl2x.CenterWidth : 14;
        m_pDecoder->m_ulDimension = m_Pl2x.Dimension < 7 ? m_Pl2x.Dimension : 7;
        m_pDecoder->m_ulPanorama = m_Pl2x.Panorama != 0;
        if (m_pDecoder->m_ulEnable == 0 && m_Pl2x.Enable != 0) {
            m_pDecoder->ClearOutputs();
        }
        m_pDecoder->m_ulEnable = m_Pl2x.Enable;
    }
    return 0;
}

ULONG CConvDspEngine::SmartVolume(PVOID Buffer, BOOLEAN Get) {
    if (Buffer == NULL) {
        return 1;
    }
    if (Get) {
        RtlCopyMemory(Buffer, &m_ulSmartVolume, sizeof(ULONG));
        return 0;
    }
    ULONG value;
    RtlCopyMemory(&value, Buffer, sizeof(value));
    if (!m_bBusy && value == m_ulSmartVolume) {
        return 0;
    }
    m_ulSmartVolume = value;
    if (m_pSmartVolume != NULL) {
        m_pSmartVolume->SetSmartVolume(value);
        m_pSmartVolume->Restart();
    }
    return 0;
}

VOID CConvDspEngine::ApplyOutputLevels() {
    if (m_pSmartVolume == NULL) {
        return;
    }
    float effective[CONV_ENGINE_CHANNELS];
    for (ULONG c = 0; c < CONV_ENGINE_CHANNELS; ++c) {
        effective[c] = m_OutputLevels.Mute[c] ? 0.0f : m_OutputLevels.Gain[c];
    }
    m_pSmartVolume->SetMasterLevel(effective[0]);
    m_pSmartVolume->SetChannelTargets(effective);
    m_pSmartVolume->Restart();
}

ULONG CConvDspEngine::ChannelLevels(PVOID Buffer, BOOLEAN Get) {
    if (Buffer == NULL) {
        return 1;
    }
    auto* block = static_cast<ConvLevelBlock*>(Buffer);
    ConvLevelBlock* stored;
    if (block->Selector == 1) {
        stored = &m_InputLevels;
    } else if (block->Selector == 0) {
        stored = &m_OutputLevels;
    } else {
        return 1;
    }
    if (Get) {
        RtlCopyMemory(block, stored, sizeof(*stored));
        return 0;
    }
    RtlCopyMemory(stored, block, sizeof(*stored));
    if (stored == &m_OutputLevels) {
        ApplyOutputLevels();
    }
    return 0;
}

VOID CConvDspEngine::ConvertInputBlock() {
    const float left = m_InputLevels.Mute[0] ? 0.0f : m_InputLevels.Gain[0];
    const float right = m_InputLevels.Mute[1] ? 0.0f : m_InputLevels.Gain[1];
    for (ULONG n = 0; n < CONV_ENGINE_FRAMES; ++n) {
        m_pChannels[0][n] = float(m_InputBlock[2 * n]) * left;
        m_pChannels[1][n] = float(m_InputBlock[2 * n + 1]) * right;
    }
    for (ULONG c = 2; c < CONV_ENGINE_CHANNELS; ++c) {
        RtlZeroMemory(m_pChannels[c], CONV_ENGINE_FRAMES * sizeof(float));
    }
}

VOID CConvDspEngine::RunBlock() {
    ConvertInputBlock();
    if (m_Pl2x.Enable != 0 && m_pDecoder != NULL) {
        m_pDecoder->Process(m_pChannels, m_pChannels, CONV_ENGINE_FRAMES);
    }
    const BOOLEAN virtualOn = m_bHeadphoneMode ? m_Headphone.Enable : m_VirtualSpeaker.Enable;
    if (virtualOn && m_pVirtualizer != NULL) {
        m_pVirtualizer->Process(m_pChannels, m_pChannels, CONV_ENGINE_FRAMES, m_bHeadphoneMode);
    }
    if (m_pSmartVolume != NULL) {
        m_pSmartVolume->Process(m_pChannels, CONV_ENGINE_FRAMES);
    }
    for (ULONG n = 0; n < CONV_ENGINE_FRAMES; ++n) {
        for (ULONG c = 0; c < 2; ++c) {
            const float v = m_pChannels[c][n];
            m_OutputBlock[2 * n + c] = v >= 32767.0f ? SHORT(32767) : v <= -32768.0f ? SHORT(-32768) : SHORT(v);
        }
    }
}

VOID CConvDspEngine::Process(PVOID Input, PVOID Output, ULONG ByteCount) {
    if (Input == NULL || Output == NULL || ByteCount == 0 || !m_bReady) {
        return;
    }
    if (Output != Input) {
        RtlMoveMemory(Output, Input, ByteCount);
    }
    ULONG frames = ByteCount / m_InputFormat.nBlockAlign;
    auto* in = static_cast<PUCHAR>(Input);
    auto* out = static_cast<PUCHAR>(Output);
    while (frames != 0) {
        const ULONG n = frames < CONV_ENGINE_FRAMES - m_ulPosition ? frames : CONV_ENGINE_FRAMES - m_ulPosition;
        RtlCopyMemory(m_InputBlock + 2 * m_ulPosition, in, n * kFrameBytes);
        RtlCopyMemory(out, m_OutputBlock + 2 * m_ulPosition, n * kFrameBytes);
        if (m_ulPosition + n == CONV_ENGINE_FRAMES) {
            RunBlock();
        }
        m_ulPosition = (m_ulPosition + n) % CONV_ENGINE_FRAMES;
        in += n * kFrameBytes;
        out += n * kFrameBytes;
        frames -= n;
    }
}
