// The hooked capture stream: the client's buffer filled by the capture router.
#include "hookstream.h"

#include "ksmedia.h"

#define HOOK_CAPTURE_FRAMES 2048

namespace {

FX_WAVE_FORMAT FxFormat(const UVEK_STREAM_DESCRIPTION& Description) {
    FX_WAVE_FORMAT format;
    format.wFormatTag = static_cast<USHORT>(Description.FormatTag);
    format.nChannels = static_cast<USHORT>(Description.Channels);
    format.nSamplesPerSec = Description.SampleRate;
    format.nAvgBytesPerSec = Description.BlockAlign * Description.SampleRate;
    format.nBlockAlign = static_cast<USHORT>(Description.BlockAlign);
    format.wBitsPerSample = static_cast<USHORT>(Description.BitsPerSample);
    return format;
}

}  // namespace

CHookCaptureStream::CHookCaptureStream(PUNKNOWN OuterUnknown) : CSharedBufferUser(OuterUnknown) {}

CHookCaptureStream::~CHookCaptureStream() {
    CleanUp();
}

NTSTATUS CHookCaptureStream::Init(const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames, PMINIPORTEXT Target,
                                  const HOOK_CONFIG* Config) {
    PAGED_CODE();
    if (Description == NULL || Target == NULL || Config == NULL || Frames == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_pTarget = Target;
    m_Config = *Config;
    NTSTATUS status = Target->QueryInterface(IID_ICaptureRouter, reinterpret_cast<PVOID*>(&m_pRouter));
    if (NT_SUCCESS(status)) {
        status = m_pRouter->QueryInterface(IID_ICaptureControl, reinterpret_cast<PVOID*>(&m_pControl));
    } else {
        m_pRouter = NULL;
    }
    if (NT_SUCCESS(status)) {
        status = Attach(Description, Frames);
    } else {
        m_pControl = NULL;
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CHookCaptureStream::Init] 0x%08X\n", status);
        CleanUp();
    }
    return status;
}

NTSTATUS CHookCaptureStream::CreateConverter(const WAVEFORMATEX* Source, PSRC_FORMAT_RECORD Record,
                                             PFXSTAGE* Converter) {
    Record->Ring = &m_Ring;
    Record->ClientFormat.wFormatTag = Source->wFormatTag;
    Record->ClientFormat.nChannels = Source->nChannels;
    Record->ClientFormat.nSamplesPerSec = Source->nSamplesPerSec;
    Record->ClientFormat.wBitsPerSample = Source->wBitsPerSample;
    Record->ClientFormat.nBlockAlign = static_cast<USHORT>(Source->wBitsPerSample * Source->nChannels / 8);
    Record->ClientFormat.nAvgBytesPerSec = Record->ClientFormat.nBlockAlign * Source->nSamplesPerSec;
    PFXSTAGE converter = NULL;
    NTSTATUS status = CreateSampleRateConverter(&converter, NULL);
    if (NT_SUCCESS(status)) {
        status = converter->SetFormat(Record, sizeof(*Record));
    }
    if (!NT_SUCCESS(status)) {
        if (converter != NULL) {
            converter->Release();
        }
        return status;
    }
    *Converter = converter;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CHookCaptureStream::OnCreateDma(const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames, PSHAREDBUFFER* Buffer) {
    PAGED_CODE();
    if (Description == NULL || Frames == NULL || Buffer == NULL || m_pTarget == NULL || m_pRouter == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Buffer = NULL;
    HOOK_DATA_FORMAT format;
    PWAVEFORMATEX wave = NULL;
    NTSTATUS status = BuildHookDataFormat(Description, &format);
    if (NT_SUCCESS(status)) {
        status = m_pTarget->ValidateFormat(TRUE, &format.DataFormat, &wave);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG frames = *Frames;
    if (frames == 0) {
        // 50 ms at 48 kHz and above.
        frames = Description->SampleRate >= 48000 ? Description->SampleRate / 20 : HOOK_CAPTURE_FRAMES;
    }
    ULONG bytes = 0;
    if (!HookBufferBytes(Description->BlockAlign, frames, &bytes)) {
        return STATUS_INVALID_PARAMETER;
    }
    status = CSharedBuffer::Create(&m_pShared, 0, bytes);
    if (!NT_SUCCESS(status) || m_pShared == NULL) {
        m_pShared = NULL;
        return NT_SUCCESS(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
    }
    m_pShared->SetHeaderValue1(0);
    m_Ring.Buffer = static_cast<PUCHAR>(m_pShared->GetData());
    m_Ring.Size = static_cast<LONG>(bytes);
    m_Ring.WritePos = 0;
    m_Ring.Format = FxFormat(*Description);

    // The router answers with its own format in place of the request.
    WAVEFORMATEX router = *wave;
    router.wFormatTag =
        (m_Config.Flags & HOOK_FLAG_DIRECT) ? CAPTURE_TAG_PLAIN : static_cast<USHORT>(Description->FormatTag);
    status = m_pRouter->RegisterStream(this, &router);
    router.wFormatTag = wave->wFormatTag;
    if (!NT_SUCCESS(status)) {
        CleanUp();
        return status;
    }
    m_bRegistered = TRUE;
    if (router.nSamplesPerSec == m_Ring.Format.nSamplesPerSec &&
        router.wBitsPerSample == m_Ring.Format.wBitsPerSample) {
        m_Source.Ring = &m_Ring;
        m_Source.ClientFormat = m_Ring.Format;
    } else {
        PFXSTAGE converter = NULL;
        status = CreateConverter(&router, &m_Source, &converter);
        if (!NT_SUCCESS(status)) {
            CleanUp();
            return status;
        }
        m_pConverter = converter;
    }
    m_ulFrames = frames;
    *Frames = frames;
    m_pShared->AddRef();
    *Buffer = m_pShared;
    return STATUS_SUCCESS;
}

VOID CHookCaptureStream::CleanUp() {
    if (RunState() != 0) {
        OnSetState(0);
    }
    if (m_pControl != NULL) {
        m_pControl->Release();
        m_pControl = NULL;
    }
    if (m_pRouter != NULL) {
        if (m_bRegistered) {
            m_pRouter->UnregisterStream(this);
            m_bRegistered = FALSE;
        }
        m_pRouter->Release();
        m_pRouter = NULL;
    }
    PFXSTAGE converter =
        static_cast<PFXSTAGE>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pConverter), NULL));
    if (converter != NULL) {
        converter->Release();
    }
    if (m_pShared != NULL) {
        m_pShared->Release();
        m_pShared = NULL;
    }
    m_Ring.Buffer = NULL;
    m_Ring.Size = 0;
}

STDMETHODIMP_(ULONG) CHookCaptureStream::GetFrames() {
    return m_ulFrames;
}

STDMETHODIMP_(NTSTATUS) CHookCaptureStream::OnSetState(ULONG State) {
    PAGED_CODE();
    if (State == RunState()) {
        return STATUS_SUCCESS;
    }
    if (m_pShared == NULL || m_pControl == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    if (State != 0) {
        status = m_pControl->StreamStarted(this);
    } else {
        // The router's tick stops writing before the ring is cleared.
        InterlockedExchange(&m_lRunState, 0);
        m_pControl->StreamStopped(this);
        m_Ring.WritePos = 0;
        m_pShared->SetHeaderValue1(0);
        if (m_Ring.Buffer != NULL) {
            RtlFillMemory(m_Ring.Buffer, static_cast<SIZE_T>(m_Ring.Size),
                          m_Ring.Format.wBitsPerSample == 8 ? 0x80 : 0);
        }
        status = STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status)) {
        InterlockedExchange(&m_lRunState, LONG(State));
    }
    return status;
}

NTSTATUS CHookCaptureStream::Write(PVOID Data, ULONG Bytes) {
    if (RunState() == 0 || Data == NULL || Bytes == 0 || m_Ring.Buffer == NULL || m_Ring.Size <= 0) {
        return STATUS_SUCCESS;
    }
    PFXSTAGE converter = m_pConverter;
    if (converter != NULL) {
        if (m_Source.ClientFormat.nBlockAlign != 0) {
            converter->Process(Data, Bytes / m_Source.ClientFormat.nBlockAlign);
        }
    } else {
        // A piece longer than the ring keeps wrapping inside it.
        const ULONG size = static_cast<ULONG>(m_Ring.Size);
        auto source = static_cast<const UCHAR*>(Data);
        ULONG offset = static_cast<ULONG>(m_Ring.WritePos) % size;
        while (Bytes != 0) {
            const ULONG piece = Bytes < size - offset ? Bytes : size - offset;
            RtlCopyMemory(m_Ring.Buffer + offset, source, piece);
            source += piece;
            Bytes -= piece;
            offset = (offset + piece) % size;
        }
        m_Ring.WritePos = static_cast<LONG>(offset);
    }
    if (m_pShared != NULL && m_Ring.Format.nBlockAlign != 0) {
        // The client reads the position (in frames) before the data.
        m_pShared->SetHeaderValue1(static_cast<ULONG>(m_Ring.WritePos) / m_Ring.Format.nBlockAlign);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CHookCaptureStream::FormatChanged(const WAVEFORMATEX* Format) {
    if (Format == NULL) {
        return STATUS_NOT_IMPLEMENTED;
    }
    if (Format->nSamplesPerSec == m_Source.ClientFormat.nSamplesPerSec &&
        Format->wBitsPerSample == m_Source.ClientFormat.wBitsPerSample) {
        return STATUS_SUCCESS;
    }
    SRC_FORMAT_RECORD record;
    PFXSTAGE converter = NULL;
    NTSTATUS status = CreateConverter(Format, &record, &converter);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PFXSTAGE old =
        static_cast<PFXSTAGE>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pConverter), NULL));
    m_Source = record;
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pConverter), converter);
    if (m_pShared != NULL) {
        // Tells the client that the source's format changed.
        m_pShared->SetHeaderValue0(2);
    }
    if (old != NULL) {
        old->Release();
    }
    return STATUS_SUCCESS;
}
