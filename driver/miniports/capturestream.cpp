// CCaptureStream: registration with the capture router, the rate converter
// that writes each delivered piece into the stream's ring, the port's
// notification every 10 ms of data, and the stream's position and buffer.
#include "capturestream.h"

#include "pooltag.h"
#include "regaccess.h"

#define CAPTURE_BUFFER_POOL_TAG PoolTag("CAPT")
#define CAPTURE_INTERVAL_MS     10
#define CAPTURE_MAXIMUM_BUFFER  0x10000

CCaptureStream::CCaptureStream(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown) {
    KeInitializeSpinLock(&m_VirtLock);
    m_lState = KSSTATE_STOP;
}

STDMETHODIMP_(NTSTATUS) CCaptureStream::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IMiniportWaveCyclicStream)) {
        *Object = PVOID(static_cast<PMINIPORTWAVECYCLICSTREAM>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IDmaChannel)) {
        *Object = PVOID(static_cast<PDMACHANNEL>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IDrmAudioStream)) {
        *Object = PVOID(static_cast<PDRMAUDIOSTREAM>(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CCaptureStream::Init(const CAPTURE_STREAM_OWNER* Owner, const WAVEFORMATEX* Format) {
    PAGED_CODE();
    m_Owner = *Owner;
    m_Owner.Miniport->AddRef();
    RegAccessDeviceSettingBinary(m_Owner.DeviceObject, REGACCESS_READ, &m_ulVirtMode, sizeof(ULONG),
                                 WSTR("VirtModeAnalogCapture"));
    m_lVirtDeltaMs = m_ulVirtMode != 0 ? -1 : -2;
    RegAccessDeviceSettingBinary(m_Owner.DeviceObject, REGACCESS_READ, &m_lVirtDeltaMs, sizeof(LONG),
                                 WSTR("VirtModePosDeltaCptr"));
    m_Format = *Format;
    m_Format.cbSize = 0;
    // 50 ms of two channels at the stream's rate and width, whole frames.
    const ULONG frame = m_Format.wBitsPerSample / 8 * 2;
    if (frame == 0 || m_Format.nSamplesPerSec == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = AllocateBuffer(m_Format.nSamplesPerSec * frame / 20 / frame * frame, NULL);
    if (NT_SUCCESS(status)) {
        status = m_Owner.Router->QueryInterface(IID_ICaptureRouter, reinterpret_cast<PVOID*>(&m_pRouter));
    }
    if (NT_SUCCESS(status)) {
        status = m_Owner.Router->QueryInterface(IID_ICaptureControl, reinterpret_cast<PVOID*>(&m_pControl));
    }
    if (NT_SUCCESS(status)) {
        m_Registered = m_Format;
        status = m_pRouter->RegisterStream(this, &m_Registered);
        m_bRegistered = NT_SUCCESS(status);
    }
    if (NT_SUCCESS(status)) {
        m_Source = m_Registered;
        ComputeLargestBlock();
        PFXSTAGE converter = NULL;
        status = NewConverter(&m_Source, &converter);
        // The router may already deliver on its tick: publish the converter
        // after the source format it converts from.
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pConverter), converter);
    }
    // On failure the creator's Release unwinds what was taken.
    return status;
}

CCaptureStream::~CCaptureStream() {
    if (m_bRegistered) {
        m_pRouter->UnregisterStream(this);
    }
    if (m_Owner.CaptureOpen != NULL) {
        *m_Owner.CaptureOpen = FALSE;
    }
    if (m_pControl != NULL) {
        m_pControl->Release();
    }
    if (m_pRouter != NULL) {
        m_pRouter->Release();
    }
    if (m_pConverter != NULL) {
        m_pConverter->Release();
    }
    FreeBuffer();
    if (m_Owner.Miniport != NULL) {
        m_Owner.Miniport->Release();
    }
}

NTSTATUS CCaptureStream::NewConverter(const WAVEFORMATEX* Source, PFXSTAGE* Converter) {
    PFXSTAGE converter = NULL;
    NTSTATUS status = CreateSampleRateConverter(&converter, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    SRC_FORMAT_RECORD record = {&m_Output,
                                {WAVE_FORMAT_PCM, Source->nChannels, Source->nSamplesPerSec, Source->nAvgBytesPerSec,
                                 Source->nBlockAlign, Source->wBitsPerSample}};
    status = converter->SetFormat(&record, sizeof(record));
    if (!NT_SUCCESS(status)) {
        converter->Release();
        return status;
    }
    *Converter = converter;
    return STATUS_SUCCESS;
}

VOID CCaptureStream::ComputeLargestBlock() {
    m_ulLargestBlock = static_cast<ULONG>(static_cast<ULONGLONG>(m_ulBufferSize / 4) * m_Source.nSamplesPerSec /
                                          m_Format.nSamplesPerSec);
}

// ---------------------------------------------------------------- sink

VOID CCaptureStream::OnData(PUCHAR Data, ULONG Bytes) {
    PFXSTAGE converter = static_cast<PFXSTAGE>(
        InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pConverter), NULL, NULL));
    if (converter == NULL) {
        return;
    }
    const ULONG frame = m_Source.wBitsPerSample / 8 * 2;
    if (frame == 0) {
        return;
    }
    // A block the converter cannot take at once goes in pieces of whole
    // frames below the largest it takes.
    const ULONG largest = m_ulLargestBlock > frame ? (m_ulLargestBlock - 1) / frame * frame : frame;
    for (ULONG done = 0; done + frame <= Bytes;) {
        const ULONG piece = Bytes - done < largest ? (Bytes - done) / frame * frame : largest;
        converter->Process(Data + done, piece / frame);
        done += piece;
    }
    const ULONGLONG now = PcGetTimeInterval(0);
    if (now - m_ullLastNotify >= CAPTURE_INTERVAL_MS * 10000ULL) {
        m_ullLastNotify = now;
        m_Owner.Miniport->NotifyServiceGroup(m_Owner.ServiceGroup);
    }
}

NTSTATUS CCaptureStream::OnFormatChange(const WAVEFORMATEX* Format) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (Format->nSamplesPerSec != m_Source.nSamplesPerSec || Format->wBitsPerSample != m_Source.wBitsPerSample) {
        PFXSTAGE converter = NULL;
        status = NewConverter(Format, &converter);
        if (NT_SUCCESS(status)) {
            PFXSTAGE old = static_cast<PFXSTAGE>(
                InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pConverter), converter));
            m_Source = *Format;
            if (old != NULL) {
                old->Release();
            }
        }
    }
    ComputeLargestBlock();
    return status;
}

// ---------------------------------------------------------------- stream

STDMETHODIMP_(NTSTATUS) CCaptureStream::SetFormat(PKSDATAFORMAT DataFormat) {
    if (m_lState == KSSTATE_RUN) {
        return STATUS_UNSUCCESSFUL;
    }
    PWAVEFORMATEX wave = NULL;
    if (!NT_SUCCESS(m_Owner.Miniport->ValidateFormat(TRUE, DataFormat, &wave))) {
        return STATUS_UNSUCCESSFUL;
    }
    if (wave->nSamplesPerSec != m_Format.nSamplesPerSec || wave->nChannels != m_Format.nChannels ||
        wave->wBitsPerSample != m_Format.wBitsPerSample) {
        m_Format = *wave;
        m_Format.cbSize = 0;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) CCaptureStream::SetNotificationFreq(ULONG Interval, PULONG FramingSize) {
    UNREFERENCED_PARAMETER(Interval);
    if (FramingSize != NULL) {
        *FramingSize =
            m_Format.nSamplesPerSec * CAPTURE_INTERVAL_MS / 1000 * (m_Format.wBitsPerSample / 8) * m_Format.nChannels;
    }
    return CAPTURE_INTERVAL_MS;
}

STDMETHODIMP_(NTSTATUS) CCaptureStream::SetState(KSSTATE State) {
    PAGED_CODE();
    if (State == KSSTATE_ACQUIRE) {
        State = KSSTATE_PAUSE;
    }
    const KSSTATE current = m_lState == KSSTATE_ACQUIRE ? KSSTATE_PAUSE : static_cast<KSSTATE>(m_lState);
    if (State == current) {
        return STATUS_SUCCESS;
    }
    if (State == KSSTATE_RUN) {
        m_ullLastNotify = PcGetTimeInterval(0);
        // A router that cannot run (no timer slot) fails the RUN.
        const NTSTATUS status = m_pControl->StreamStarted(this);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_ullVirtRunTime = KeQueryInterruptTime();
    } else if (current == KSSTATE_RUN) {
        m_pControl->StreamStopped(this);
    }
    if (State == KSSTATE_STOP) {
        m_bVirtMoving = FALSE;
    }
    InterlockedExchange(&m_lState, State);
    return STATUS_SUCCESS;
}

ULONG CCaptureStream::VirtualPosition() {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_VirtLock, &oldIrql);
    const LONGLONG sinceRun = static_cast<LONGLONG>(KeQueryInterruptTime()) - static_cast<LONGLONG>(m_ullVirtRunTime);
    const LONGLONG size = m_ulBufferSize;
    const LONGLONG elapsed = static_cast<LONGLONG>(m_lVirtDeltaMs) * 10000 + sinceRun;
    const LONGLONG bytes = elapsed / 1000 * static_cast<LONGLONG>(m_Format.nAvgBytesPerSec) / 10000;
    ULONG position = static_cast<ULONG>(((bytes % size) + size) % size);
    if (!m_bVirtMoving && m_lVirtDeltaMs < 0 && sinceRun <= -static_cast<LONGLONG>(m_lVirtDeltaMs) * 10000) {
        position = 0;
    } else {
        m_bVirtMoving = TRUE;
    }
    KeReleaseSpinLock(&m_VirtLock, oldIrql);
    const ULONG block = m_Format.nBlockAlign != 0 ? m_Format.nBlockAlign : 1;
    return position / block * block;
}

STDMETHODIMP_(NTSTATUS) CCaptureStream::GetPosition(PULONG Position) {
    if (Position == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_lState == KSSTATE_RUN) {
        if (m_ulVirtMode != 0 && m_ulBufferSize != 0) {
            *Position = VirtualPosition();
            return STATUS_SUCCESS;
        }
        // What the chip captured since the last tick is delivered first.
        m_pControl->Tick();
    }
    // Outside RUN the port is told where the data it has ends.
    *Position = static_cast<ULONG>(m_Output.WritePos);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CCaptureStream::NormalizePhysicalPosition(PLONGLONG PhysicalPosition) {
    const LONGLONG frameBytes = static_cast<LONGLONG>(m_Format.nChannels) * (m_Format.wBitsPerSample / 8);
    *PhysicalPosition = (10000000 / frameBytes) * *PhysicalPosition / static_cast<LONGLONG>(m_Format.nSamplesPerSec);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CCaptureStream::Silence(PVOID Buffer, ULONG ByteCount) {
    if (SpanInside(Buffer, ByteCount)) {
        RtlFillMemory(Buffer, ByteCount, m_Format.wBitsPerSample == 8 ? 0x80 : 0);
    }
}

STDMETHODIMP_(NTSTATUS) CCaptureStream::SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) {
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- IDmaChannel

STDMETHODIMP_(NTSTATUS) CCaptureStream::AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) {
    if (BufferSize == 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto block =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, BufferSize, CAPTURE_BUFFER_POOL_TAG));
    if (block == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(block, BufferSize);
    FreeBuffer();
    m_Output.Buffer = block;
    m_Output.Size = static_cast<LONG>(BufferSize);
    m_Output.WritePos = 0;
    m_Output.Format = {WAVE_FORMAT_PCM,          m_Format.nChannels,   m_Format.nSamplesPerSec,
                       m_Format.nAvgBytesPerSec, m_Format.nBlockAlign, m_Format.wBitsPerSample};
    m_ulBufferSize = BufferSize;
    m_ulSetBufferSize = 0;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CCaptureStream::FreeBuffer() {
    if (m_Output.Buffer != NULL) {
        ExFreePoolWithTag(m_Output.Buffer, CAPTURE_BUFFER_POOL_TAG);
    }
    m_Output.Buffer = NULL;
    m_Output.Size = 0;
    m_Output.WritePos = 0;
    m_ulBufferSize = m_ulSetBufferSize = 0;
}

STDMETHODIMP_(ULONG) CCaptureStream::TransferCount() {
    return m_ulBufferSize;
}

STDMETHODIMP_(ULONG) CCaptureStream::MaximumBufferSize() {
    return CAPTURE_MAXIMUM_BUFFER;
}

STDMETHODIMP_(ULONG) CCaptureStream::AllocatedBufferSize() {
    return m_ulBufferSize;
}

STDMETHODIMP_(ULONG) CCaptureStream::BufferSize() {
    return m_ulSetBufferSize != 0 ? m_ulSetBufferSize : m_ulBufferSize;
}

STDMETHODIMP_(void) CCaptureStream::SetBufferSize(ULONG BufferSize) {
    m_ulSetBufferSize = BufferSize < m_ulBufferSize ? BufferSize : m_ulBufferSize;
}

STDMETHODIMP_(PVOID) CCaptureStream::SystemAddress() {
    return m_Output.Buffer;
}

STDMETHODIMP_(PHYSICAL_ADDRESS) CCaptureStream::PhysicalAddress() {
    PHYSICAL_ADDRESS none;
    none.QuadPart = 0;
    return none;
}

STDMETHODIMP_(PADAPTER_OBJECT) CCaptureStream::GetAdapterObject() {
    return NULL;
}

BOOLEAN CCaptureStream::SpanInside(PVOID Pointer, ULONG Count) const {
    auto at = static_cast<PUCHAR>(Pointer);
    if (m_Output.Buffer == NULL || at == NULL || at < m_Output.Buffer || at > m_Output.Buffer + m_ulBufferSize) {
        return FALSE;
    }
    return Count <= static_cast<ULONG>(m_Output.Buffer + m_ulBufferSize - at);
}

STDMETHODIMP_(void) CCaptureStream::CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) {
    if (Source != NULL && SpanInside(Destination, ByteCount)) {
        RtlCopyMemory(Destination, Source, ByteCount);
    }
}

STDMETHODIMP_(void) CCaptureStream::CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) {
    if (m_ulVirtMode == 0 && Destination != NULL && SpanInside(Source, ByteCount)) {
        RtlCopyMemory(Destination, Source, ByteCount);
    }
}
