// CPrmdtrBuffer: the played signal as the capture path reads it.
#include "prmdtr.h"

#include <ntstrsafe.h>

#include "pooltag.h"
#include "regaccess.h"
#include "wavedump.h"

#define PRMDTR_POOL_TAG PoolTag("PHCP")

namespace {

SHORT Saturate16(LONG Value) {
    return static_cast<SHORT>(Value > 32767 ? 32767 : Value < -32768 ? -32768 : Value);
}

LONG Saturate32(LONGLONG Value) {
    return static_cast<LONG>(Value > 0x3FFFFFFF ? 0x3FFFFFFF : Value < -0x3FFFFFFF ? -0x3FFFFFFF : Value);
}

ULONG ChannelMask(ULONG Channels) {
    switch (Channels) {
    case 1:
        return 1;
    case 2:
        return 3;
    case 4:
        return 0x33;
    case 6:
        return 0x3F;
    case 8:
        return 0x63F;
    default:
        return 0;
    }
}

}  // namespace

CPrmdtrBuffer::CPrmdtrBuffer(PDEVICE_OBJECT DeviceObject) : m_pDeviceObject(DeviceObject) {
    m_RenderFormat.wFormatTag = WAVE_FORMAT_PCM;
    m_RenderFormat.nChannels = 2;
    m_RenderFormat.nSamplesPerSec = 48000;
    m_RenderFormat.nAvgBytesPerSec = 192000;
    m_RenderFormat.nBlockAlign = 4;
    m_RenderFormat.wBitsPerSample = 16;
}

PVOID CPrmdtrBuffer::operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept {
    PVOID block = ExAllocatePoolWithTag(PoolType, Size, Tag);
    if (block != NULL) {
        RtlZeroMemory(block, Size);
    }
    return block;
}

void CPrmdtrBuffer::operator delete(PVOID Block) {
    ExFreePoolWithTag(Block, PRMDTR_POOL_TAG);
}

CPrmdtrBuffer* CPrmdtrBuffer::Create(PDEVICE_OBJECT DeviceObject) {
    PAGED_CODE();
    auto buffer = new (NonPagedPool, PRMDTR_POOL_TAG) CPrmdtrBuffer(DeviceObject);
    if (buffer == NULL) {
        return NULL;
    }
    ULONG recording = 0;
    RegAccessDeviceSettingBinary(DeviceObject, REGACCESS_READ, &recording, sizeof(recording), WSTR("PrmdtrActivate"));
    buffer->m_bRecording = recording != 0;
    return buffer;
}

VOID CPrmdtrBuffer::Destroy(CPrmdtrBuffer* Buffer) {
    if (Buffer != NULL) {
        Buffer->CloseDump();
        delete Buffer;
    }
}

VOID CPrmdtrBuffer::CloseDump() {
    if (m_pDump != NULL) {
        m_pDump->Close();
        delete m_pDump;
        m_pDump = NULL;
    }
}

VOID CPrmdtrBuffer::TellRouter() {
    if (m_Callback.Callback != NULL) {
        m_Callback.Callback(m_Callback.Context, &m_RenderFormat);
    }
}

VOID CPrmdtrBuffer::SetRecording(BOOLEAN Recording) {
    PAGED_CODE();
    if ((Recording != 0) == (m_bRecording != 0)) {
        return;
    }
    m_bRecording = Recording != 0;
    UCHAR value = m_bRecording ? 1 : 0;
    RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_WRITE, &value, sizeof(value), WSTR("PrmdtrActivate"));
    m_bSynchronised = FALSE;
    TellRouter();
}

VOID CPrmdtrBuffer::Attach(PUCHAR Base, ULONG Size, const WAVEFORMATEX* Format, PSTREAMENGINE Engine) {
    PAGED_CODE();
    m_pBase = Base;
    m_ulSize = Size;
    m_pEngine = Engine;
    m_RenderFormat = *Format;
    m_ulChannels = Format->nChannels;
    m_ulBits = Format->wBitsPerSample == 24 ? 32 : Format->wBitsPerSample;
    m_ulBlock = m_ulBits / 8 * m_ulChannels;
    m_ulReadPosition = 0;
    m_bSynchronised = FALSE;
    if (m_bRecording) {
        TellRouter();
    }
    ULONG dump = 0;
    RegAccessDeviceSettingBinary(m_pDeviceObject, REGACCESS_READ, &dump, sizeof(dump), WSTR("DumpPrmdtr"));
    if (dump == 0 || m_pDump != NULL) {
        return;
    }
    WCHAR name[96];
    if (!NT_SUCCESS(RtlStringCchPrintfW(name, RTL_NUMBER_OF(name),
                                        WSTR("\\DosDevices\\C:\\temp\\prmdtr_%p_%016I64X.wav"), this,
                                        KeQueryInterruptTime()))) {
        return;
    }
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, name);
    WAVEFORMATEXTENSIBLE wave;
    RtlZeroMemory(&wave, sizeof(wave));
    wave.Format = m_RenderFormat;
    wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave.Format.wBitsPerSample = static_cast<USHORT>(m_ulBits);
    wave.Format.nBlockAlign = static_cast<USHORT>(m_ulBlock);
    wave.Format.nAvgBytesPerSec = m_ulBlock * m_RenderFormat.nSamplesPerSec;
    wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    wave.Samples.wValidBitsPerSample = Format->wBitsPerSample;
    wave.dwChannelMask = ChannelMask(m_ulChannels);
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    m_pDump = new (NonPagedPool, WAVE_DUMP_POOL_TAG) CWaveFileWriter(m_pDeviceObject);
    if (m_pDump != NULL && !NT_SUCCESS(m_pDump->OpenWave(&path, TRUE, &wave.Format))) {
        DbgPrint("[CPrmdtrBuffer::Attach] the dump could not be opened\n");
        delete m_pDump;
        m_pDump = NULL;
    }
}

VOID CPrmdtrBuffer::Detach() {
    PAGED_CODE();
    m_pBase = NULL;
    m_pEngine = NULL;
    m_ulSize = 0;
    CloseDump();
}

VOID CPrmdtrBuffer::SetCallback(const PRMDTR_CALLBACK* Record, PWAVEFORMATEX Format) {
    if (Record != NULL) {
        m_Callback = *Record;
    } else {
        RtlZeroMemory(&m_Callback, sizeof(m_Callback));
    }
    m_bSynchronised = FALSE;
    if (Format != NULL) {
        *Format = m_RenderFormat;
    }
}

VOID CPrmdtrBuffer::Deliver(PUCHAR Destination, const UCHAR* Source, ULONG Bytes, ULONG Mode) {
    if (m_RenderFormat.wFormatTag == 0x0092) {
        // Compressed data is no signal to record.
        if (Mode != PRMDTR_READ_ADD) {
            RtlZeroMemory(Destination, Bytes);
        }
        return;
    }
    if (Mode != PRMDTR_READ_ADD) {
        RtlCopyMemory(Destination, Source, Bytes);
    } else if (m_ulBits <= 16) {
        for (ULONG i = 0; i + 2 <= Bytes; i += 2) {
            SHORT a;
            SHORT b;
            RtlCopyMemory(&a, Destination + i, 2);
            RtlCopyMemory(&b, Source + i, 2);
            const SHORT sum = Saturate16(LONG(a) + LONG(b));
            RtlCopyMemory(Destination + i, &sum, 2);
        }
    } else {
        for (ULONG i = 0; i + 4 <= Bytes; i += 4) {
            LONG a;
            LONG b;
            RtlCopyMemory(&a, Destination + i, 4);
            RtlCopyMemory(&b, Source + i, 4);
            const LONG sum = Saturate32(LONGLONG(a / 2) + LONGLONG(b / 2)) * 2;
            RtlCopyMemory(Destination + i, &sum, 4);
        }
    }
}

// The capture is stereo: each played frame gives its front pair, however
// many channels the output has.
NTSTATUS CPrmdtrBuffer::Read(PUCHAR Destination, PULONG Bytes, ULONG Mode) {
    if (m_pBase == NULL || m_pEngine == NULL || m_ulSize == 0 || m_ulBlock == 0) {
        // Nothing plays: the microphone path gets silence for all it asked.
        if (Mode == PRMDTR_READ_MIC) {
            RtlZeroMemory(Destination, *Bytes);
        }
        *Bytes = 0;
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG pair = Mode == PRMDTR_READ_MIC ? Mode + 2 : (m_ulBits > 16 ? 8 : 4);
    const ULONG taken = pair < m_ulBlock ? pair : m_ulBlock;
    const ULONG position = m_pEngine->GetPosition() % m_ulSize / m_ulBlock * m_ulBlock;
    if (!m_bSynchronised) {
        m_ulReadPosition = position;
        m_bSynchronised = TRUE;
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG available = (position + m_ulSize - m_ulReadPosition) % m_ulSize / m_ulBlock;
    const ULONG wanted = *Bytes / pair;
    const ULONG frames = wanted < available ? wanted : available;
    const ULONG first = m_ulReadPosition;
    for (ULONG frame = 0; frame < frames; ++frame) {
        Deliver(Destination + frame * pair, m_pBase + m_ulReadPosition, taken, Mode);
        m_ulReadPosition = (m_ulReadPosition + m_ulBlock) % m_ulSize;
    }
    if (m_pDump != NULL && frames != 0) {
        // Whole frames go to the dump, in at most two pieces at the wrap.
        const ULONG span = frames * m_ulBlock;
        const ULONG head = span < m_ulSize - first ? span : m_ulSize - first;
        m_pDump->WriteBlock(m_pBase + first, head);
        if (head < span) {
            m_pDump->WriteBlock(m_pBase, span - head);
        }
    }
    *Bytes = frames * pair;
    return STATUS_SUCCESS;
}
