// CHAL7319's stream engines: creating the seven engines, choosing one per
// stream request with the DMA modes, the ASIO variant, the capture-format
// policy with S/PDIF input detection, and the chip and codec programming of a
// physical engine's format.
#include "devicecontext.h"
#include "hal7319.h"

namespace {

struct VirtualEngineRow {
    EngineSlot Physical;
    BOOLEAN Priority;
};

const VirtualEngineRow kVirtualEngines[] = {
    {BusMasterPlayback, FALSE},
    {BusMasterPlayback, TRUE},
    {BusMasterCapture, FALSE},
    {BusMasterCapture, TRUE},
};

UCHAR RateCode(ULONG Rate) {
    switch (Rate) {
    case 32000:
        return 0;
    case 44100:
        return 1;
    case 64000:
        return 3;
    case 88200:
        return 4;
    case 96000:
        return 5;
    case 176400:
        return 6;
    case 192000:
        return 7;
    default:
        return 2;
    }
}

UCHAR ChannelStatusRate(ULONG Rate) {
    switch (Rate) {
    case 32000:
        return 0x30;
    case 44100:
        return 0x00;
    case 64000:
        return 0xB0;
    case 88200:
        return 0x80;
    case 96000:
        return 0xA0;
    case 176400:
        return 0xC0;
    case 192000:
        return 0xE0;
    default:
        return 0x20;
    }
}

}  // namespace

// ---------------------------------------------------------------- IDmaEngineHost

NTSTATUS CHAL7319::EngineWriteByte(UCHAR Offset, UCHAR Value, UCHAR Mask) {
    return WriteRegByte(Offset, Value, Mask);
}

VOID CHAL7319::EngineSetAsioMode(UCHAR ChannelBit, BOOLEAN Asio) {
    // The interrupt enable word changes only under the interrupt-sync lock.
    ChangeSources(ChannelBit, Asio);
}

NTSTATUS CHAL7319::EngineWriteWord(UCHAR Offset, USHORT Value) {
    return WriteRegWord(Offset, Value, 0xFFFF);
}

NTSTATUS CHAL7319::EngineWriteDword(UCHAR Offset, ULONG Value) {
    return WriteRegDword(Offset, Value);
}

UCHAR CHAL7319::EngineReadByte(UCHAR Offset) {
    UCHAR value = 0;
    ReadRegByte(Offset, &value);
    return value;
}

ULONG CHAL7319::EngineReadDword(UCHAR Offset) {
    return READ_PORT_ULONG(reinterpret_cast<PULONG>(RegisterAddress(Offset)));
}

VOID CHAL7319::UpdateRegC0() {
    WriteRegByte(REG_OUTPUT_ROUTING, (m_bSpdifOutputOn && !m_bCompressedOutputActive) ? 0x20 : 0, 0xE0);
}

// ---------------------------------------------------------------- creation

NTSTATUS CHAL7319::CreateDmaEngines() {
    PAGED_CODE();
    PDeviceContext context = GetDeviceContext(m_pDeviceObject);
    PPORTWAVECYCLIC port = context != NULL ? context->WavePorts[PAIR_SLOT_ANALOG] : NULL;
    m_ucAdcFormatOnDemand = static_cast<UCHAR>(ReadSettingDword(WSTR("AdcFormatOnDemand"), 1) & 3);

    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG slot = 0; slot < ENGINE_COUNT && NT_SUCCESS(status); ++slot) {
        if (m_pEngines[slot] != NULL) {
            continue;
        }
        PSTREAMENGINE engine = NULL;
        if (slot < ENGINE_BUS_MASTERS) {
            status = NewHalDmaEngine(this, slot == BusMasterDigital, &engine);
        } else {
            const VirtualEngineRow& row = kVirtualEngines[slot - ENGINE_BUS_MASTERS];
            status = NewHalVirtualDmaEngine(this, m_pEngines[row.Physical], row.Priority, &engine);
        }
        if (NT_SUCCESS(status)) {
            m_pEngines[slot] = engine;
            status = engine->Init(port);
        }
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CHAL7319::CreateDmaEngines] failed 0x%08X\n", status);
        KeWaitForSingleObject(&m_AdapterMutex, Executive, KernelMode, FALSE, NULL);
        ReleaseDmaEngines();
        KeReleaseMutex(&m_AdapterMutex, FALSE);
    }
    return status;
}

VOID CHAL7319::ReleaseDmaEngines() {
    // Virtual engines first: each holds its physical engine.
    for (ULONG slot = ENGINE_COUNT; slot-- > 0;) {
        if (m_pEngines[slot] != NULL) {
            m_pEngines[slot]->Release();
            m_pEngines[slot] = NULL;
        }
    }
}

// ---------------------------------------------------------------- requests

STDMETHODIMP_(NTSTATUS) CHAL7319::NewStreamEngine(STREAM_ENGINE_REQUEST* Request, IStreamEngine** Engine) {
    PAGED_CODE();
    if (Request == NULL || Engine == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Engine = NULL;
    const USHORT tag = Request->Format.wFormatTag;
    const BOOLEAN capture = Request->Capture != 0;
    ULONG slot;
    if (Request->Kind == STREAM_ENGINE_KIND_DIGITAL) {
        slot = m_HdmiBlock.HdmiMode != 0 ? VirtualPlaybackPriority : BusMasterDigital;
    } else if (capture) {
        slot = tag == WAVE_FORMAT_ASIO_DMA ? VirtualCapturePriority : VirtualCapture;
    } else if (Request->Kind == STREAM_ENGINE_KIND_PRIORITY || tag == WAVE_FORMAT_ASIO_DMA) {
        slot = VirtualPlaybackPriority;
    } else {
        slot = VirtualPlayback;
    }
    PSTREAMENGINE engine = m_pEngines[slot];
    if (engine == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = engine->Open(&Request->Format, capture, Request->Digital != 0, Request->Callback);

    if (capture) {
        m_CaptureFormat = Request->Format;
        if (Request->Callback != NULL && Request->Digital == 0) {
            m_CaptureFormatCallback = *Request->Callback;
        }
        if (tag == WAVE_FORMAT_CAPTURE_4816) {
            Request->Format.nSamplesPerSec = 48000;
            Request->Format.wBitsPerSample = 16;
        } else {
            ApplyCaptureFormatPolicy(&Request->Format);
        }
    }
    if (NT_SUCCESS(status)) {
        *Engine = engine;
    }

    const UCHAR digitalMode = m_HdmiBlock.HdmiMode == 0 ? 1 : 0;
    if (Request->Kind == STREAM_ENGINE_KIND_DIGITAL) {
        if (capture) {
            m_ucCaptureDmaMode = 8;
        } else {
            m_ucPlaybackDmaMode = digitalMode;
        }
    } else if ((Request->Kind == STREAM_ENGINE_KIND_ANALOG || Request->Kind == STREAM_ENGINE_KIND_PRIORITY) &&
               !capture) {
        if (Request->Digital != 0) {
            m_ucPlaybackDmaMode = digitalMode;
        } else if (m_ucFrontHeadphone == 1 && !m_bHasFrontHeadphoneOut) {
            m_ucPlaybackDmaMode = 3;
        } else {
            m_ucPlaybackDmaMode = 0;
        }
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CHAL7319::NewAsioDma(ASIO_DMA_REQUEST* Request, PUNKNOWN* Dma) {
    PAGED_CODE();
    if (Request == NULL || Dma == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Dma = NULL;
    const ULONG blockAlign = Request->Format.nBlockAlign;
    if (blockAlign == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    Request->Format.wFormatTag = WAVE_FORMAT_ASIO_DMA;
    PSTREAMENGINE engine = NULL;
    NTSTATUS status = NewStreamEngine(Request, &engine);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PDMACHANNEL channel = NULL;
    status = engine->QueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&channel));
    if (NT_SUCCESS(status)) {
        status = engine->QueryInterface(IID_IAsioDma, reinterpret_cast<PVOID*>(Dma));
    }
    if (NT_SUCCESS(status)) {
        const ULONG size = Request->Format.nSamplesPerSec * blockAlign / 20 / blockAlign * blockAlign + 8;
        status = channel->AllocateBuffer(size, NULL);
    }
    if (channel != NULL) {
        channel->Release();
    }
    if (NT_SUCCESS(status)) {
        status = engine->SetFormat(&Request->Format);
    }
    if (!NT_SUCCESS(status)) {
        // The engine is the adapter's: it is closed, not released. An ASIO
        // object already handed out closes it with its last reference.
        if (*Dma != NULL) {
            (*Dma)->Release();
            *Dma = NULL;
        }
        engine->Close();
    }
    return status;
}

NTSTATUS CHAL7319::ReportCaptureFormat(PWAVEFORMATEX Format) {
    if (m_CaptureFormatCallback.Callback == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!m_bCaptureModeChanged && Format->nSamplesPerSec == m_CaptureFormat.nSamplesPerSec &&
        Format->wBitsPerSample == m_CaptureFormat.wBitsPerSample && Format->nChannels == m_CaptureFormat.nChannels) {
        return STATUS_UNSUCCESSFUL;
    }
    return m_CaptureFormatCallback.Callback(m_CaptureFormatCallback.Context, Format);
}

// ---------------------------------------------------------------- capture formats

NTSTATUS CHAL7319::ApplyCaptureFormatPolicy(PWAVEFORMATEX Format) {
    const ULONG source = m_ulRecordSource;
    if (Format->wFormatTag == WAVE_FORMAT_ASIO_DMA) {
        return STATUS_SUCCESS;
    }
    if (source == 1 || source == 5 || source == 7 || ((source == 4 || source == 11) && !IsDesign(DesignA104))) {
        Format->nSamplesPerSec = 48000;
        Format->wBitsPerSample = 16;
        return STATUS_SUCCESS;
    }
    if (source == 9) {
        return DetectSpdifInFormat(Format);
    }
    if (source == 14) {
        Format->nSamplesPerSec = m_SecondCaptureFormat.nSamplesPerSec;
        Format->wBitsPerSample = m_SecondCaptureFormat.wBitsPerSample;
        return STATUS_SUCCESS;
    }
    if ((m_ucAdcFormatOnDemand & 2) == 0) {
        Format->wBitsPerSample = 32;
    }
    Format->nChannels = 2;
    const ULONG rate = Format->nSamplesPerSec;
    if ((m_ucAdcFormatOnDemand & 1) == 0) {
        Format->nSamplesPerSec = 96000;
    } else if (rate == 8000 || rate == 16000 || rate == 32000) {
        Format->nSamplesPerSec = 32000;
    } else if (rate <= 44100) {
        Format->nSamplesPerSec = 44100;
    } else if (rate <= 48000) {
        Format->nSamplesPerSec = 48000;
    } else if (rate <= 96000) {
        Format->nSamplesPerSec = 96000;
    } else {
        Format->nSamplesPerSec = IsDesign(DesignA105, DesignA108, DesignA110) ? 96000 : 192000;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CHAL7319::DetectSpdifInFormat(PWAVEFORMATEX Format) {
    const USHORT requestedBits = Format->wBitsPerSample;
    Format->nSamplesPerSec = 96000;
    Format->nChannels = 2;
    Format->wBitsPerSample = requestedBits == 16 ? 16 : 32;
    if (m_ucManualSetSpdifinFormat != 0) {
        Format->nSamplesPerSec = m_ManualSpdifInFormat.nSamplesPerSec;
        Format->wBitsPerSample = m_ManualSpdifInFormat.wBitsPerSample;
        Format->nChannels = m_ManualSpdifInFormat.nChannels;
        return STATUS_SUCCESS;
    }
    WriteRegByte(REG_SPDIF_IN_SELECT, 0, 0x01);
    Delay(1);
    if ((EngineReadByte(REG_SPDIF_IN_STATUS) & 0x10) == 0) {
        WriteRegByte(REG_SPDIF_IN_SELECT, 0x01, 0x01);
        Delay(1);
        if ((EngineReadByte(REG_SPDIF_IN_STATUS) & 0x10) == 0) {
            WriteRegByte(REG_SPDIF_IN_SELECT, 0, 0x01);
        }
    }
    if (EngineReadByte(REG_SPDIF_IN_MEASURED) & 0x01) {
        const UCHAR bits = EngineReadByte(REG_SPDIF_IN_MEASURED) & 0xC0;
        Format->nSamplesPerSec = bits == 0 ? 96000 : bits == 0x40 ? 44100 : 48000;
    } else {
        switch (EngineReadByte(REG_SPDIF_IN_STATUS_RATE) & 0x0F) {
        case 0:
        case 8:
            Format->nSamplesPerSec = 44100;
            break;
        case 5:
        case 10:
        case 13:
            Format->nSamplesPerSec = 96000;
            break;
        case 14:
        case 15:
            Format->nSamplesPerSec = 192000;
            break;
        default:
            Format->nSamplesPerSec = 48000;
            break;
        }
    }
    if (m_bCodecNode67 && m_ucFernoCDSpdifIn == 0 && m_ucGpio6SpdifIn == 0) {
        Format->nSamplesPerSec = 48000;
        Format->wBitsPerSample = 16;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- physical format

// The converter and amplifier settings some boards keep per playback rate.
VOID CHAL7319::WriteBoardRateSettings(ULONG Rate) {
    if (!IsDesign(DesignA107, DesignA104)) {
        return;
    }
    if (Rate == 44100) {
        WriteTwoWireByte(0x16, 0x10, 0x9C);
        WriteRegByte(REG_CAPTURE_FORMAT, 1, 0x37);
    } else if (Rate == 48000) {
        WriteTwoWireByte(0x16, 0x10, 0x9C);
        WriteRegByte(REG_CAPTURE_FORMAT, 2, 0x37);
    } else if (Rate == 96000 || Rate == 192000) {
        WriteTwoWireByte(0x16, 0x08, 0x9C);
        WriteRegByte(REG_CAPTURE_FORMAT, 0x12, 0x37);
    }
    if (IsDesign(DesignA104)) {
        WriteTwoWireByte(0x02, Rate == 44100 ? 0x42 : 0x02, 0x9C);
    }
}

NTSTATUS CHAL7319::ProgramEngineFormat(UCHAR Mode, BOOLEAN Capture, const WAVEFORMATEX* Format) {
    const ULONG rate = Format->nSamplesPerSec;
    const USHORT bits = Format->wBitsPerSample;
    const BOOLEAN compressed = IsCompressedTag(Format->wFormatTag);
    const UCHAR r = RateCode(rate);
    UCHAR w = 0;
    if (bits == 24) {
        w = 2;
    } else if (bits == 32) {
        w = IsDesign(DesignA102, DesignA101) ? 2 : 3;
    }
    const UCHAR b = (bits == 24 || bits == 32) ? 2 : 0;
    PWAVEFORMATEX format = const_cast<PWAVEFORMATEX>(Format);

    switch (Mode) {
    case 8:
        WriteRegByte(REG_CAPTURE_WIDTH, static_cast<UCHAR>(b << 4), 0x30);
        break;
    case 6:
    case 4: {
        const UCHAR f = m_pAuxCodec != NULL ? m_pAuxCodec->GetRateFlags(rate) : 0;
        const UCHAR value = static_cast<UCHAR>((w << 6) | f | r);
        if (Mode == 6) {
            WriteRegByte(REG_CAPTURE_WIDTH, static_cast<UCHAR>(b << 2), 0x0C);
            WriteRegByte(REG_CAPTURE2_FORMAT, value, 0xF7);
            const UCHAR speed = rate <= 54000 ? 0 : rate <= 108000 ? 1 : 2;
            if (IsDesign(DesignA10D, DesignA10B, DesignA10A, DesignA107, DesignA104, Design7284)) {
                WriteRegByte(REG_GPIO_DATA, static_cast<UCHAR>(speed << 2), 0x0C);
            } else {
                WriteRegByte(REG_GPIO_DATA, speed, 0x03);
            }
        } else {
            WriteRegByte(REG_CAPTURE_WIDTH, b, 0x03);
            WriteRegByte(REG_CAPTURE_FORMAT, value, 0xF7);
            if (IsDesign(DesignA108)) {
                WriteTwoWireByte(0x16, 0x71, 0x34);
                WriteTwoWireByte(0x18, rate < 96000 ? 0x22 : 0x2A, 0x34);
            } else if (IsDesign(DesignA105, DesignA110)) {
                WriteSpiWord(0x1671, 0x11);
                WriteSpiWord(rate < 96000 ? 0x1822 : 0x182A, 0x11);
            } else if (m_pAuxCodec != NULL) {
                m_pAuxCodec->SetFormat(format, 1);
            }
        }
        break;
    }
    case 3:
        if (PCODEC codec = Ac97Codec(1)) {
            UNREFERENCED_PARAMETER(codec);
            WriteCodecReg(1, 0x04, compressed ? 0x8000 : 0, 0x8000);
            WriteCodecReg(1, 0x3A, compressed ? 0x0002 : 0, 0x0002);
            WriteCodecReg(1, 0x18, 0, 0x8000);
            WriteCodecReg(1, 0x02, 0, 0x8000);
        }
        break;
    case 1:
        WriteRegByte(REG_PLAYBACK_WIDTH, b, 0x03);
        if (m_EngineFlags.CompressedOnMultichannel == 0) {
            WriteRegByte(REG_SPDIF_OUT_RATE, r, 0x07);
            WriteRegByte(REG_SPDIF_OUT_STATUS_RATE, ChannelStatusRate(rate), 0xF0);
        }
        break;
    case 0: {
        const ULONG channels = Format->nChannels;
        WriteRegByte(REG_PLAYBACK_CHANNELS, static_cast<UCHAR>(channels / 2 - 1), 0x03);
        UCHAR routing;
        if (IsDesign(DesignA103)) {
            routing = (m_ucFrontHeadphone != 0 || m_ulSpeakerConfig == 1) ? 0xE4 : channels > 4 ? 0x24 : 0x18;
        } else if (channels <= 4 || (compressed && m_HdmiBlock.HdmiMode == 0)) {
            routing = 0xE4;
        } else {
            routing = 0xD8;
        }
        WriteRegByte(REG_OUTPUT_ROUTING + 1, routing, 0xFF);
        WriteRegByte(REG_PLAYBACK_WIDTH, static_cast<UCHAR>(b << 2), 0x0C);
        if (m_bSpdifOutputOn && !m_bCompressedOutputActive) {
            WriteRegByte(REG_SPDIF_OUT_STATUS_RATE, ChannelStatusRate(rate), 0xF0);
            WriteRegByte(REG_SPDIF_OUT_RATE, r, 0x07);
        }
        const BOOLEAN rawCompressed = compressed && (m_HdmiBlock.HdmiMode == 0 || m_HdmiBlock.Present == 0);
        WriteRegByte(REG_OUTPUT_ROUTING, rawCompressed ? 0x0F : 0, 0x0F);
        for (ULONG slot = 0; slot < DAC_SLOTS; ++slot) {
            if (m_pDacs[slot] != NULL) {
                m_pDacs[slot]->SetFormat(format, 1);
            }
        }
        UCHAR f = m_pDacs[0] != NULL ? m_pDacs[0]->GetRateFlags(rate) : 0;
        if (compressed && m_HdmiBlock.HdmiMode != 0) {
            f = 0x10;
        }
        WriteRegByte(REG_PLAYBACK_FORMAT, static_cast<UCHAR>((w << 6) | f | r), 0xF7);
        if (IsDesign(DesignA10D, DesignA10A, DesignA108, DesignA107, DesignA105, DesignA104, DesignA110)) {
            WriteRegByte(REG_PLAYBACK_FORMAT, 0, 0x08);
        }
        m_ulPlaybackRate = rate;
        WriteBoardRateSettings(rate);
        if (IsDesign(DesignA105, DesignA110)) {
            WriteSpiWord(0x0602, 0x01);
            WriteSpiWord(0x0C03, 0x11);
        }
        if (IsDesign(DesignA104)) {
            WriteTwoWireByte(0x02, 0x10, 0x30);
        }
        break;
    }
    default:
        break;
    }

    if (!Capture && m_bHdmiSupport && m_bUartReady) {
        HDMI_FORMAT message;
        RtlZeroMemory(&message, sizeof(message));
        if (compressed) {
            message.Configuration = rate <= 48000 ? 1 : Format->nChannels == 2 ? 2 : 3;
        }
        message.ModeFlag = m_HdmiBlock.HdmiMode == 0 ? 1 : 0;
        message.Channels = Format->nChannels;
        message.SampleRate = rate;
        message.BitsPerSample = bits;
        SendHdmiFormat(&message);
    }
    return STATUS_SUCCESS;
}
