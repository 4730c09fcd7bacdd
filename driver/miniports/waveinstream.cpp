// CWaveInStream: a capture stream that reads no hardware. Each delivery of
// the capture source gets the wave-in gain and mute, then the rate
// converter writes it into the ring the port reads.
#include "pooltag.h"
#include "regaccess.h"
#include "wavein.h"

#define STREAM_TAG      PoolTag("WiSt")
#define NOTIFY_INTERVAL 2

CWaveInStream::CWaveInStream(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown), m_Channel(GetOuterUnknown(), this) {
    KeInitializeSpinLock(&m_DataLock);
    KeInitializeSpinLock(&m_VirtLock);
    m_lState = KSSTATE_STOP;
}

CWaveInStream::~CWaveInStream() {
    CleanUp();
}

STDMETHODIMP_(NTSTATUS) CWaveInStream::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IMiniportWaveCyclicStream)) {
        *Object = PVOID(static_cast<PMINIPORTWAVECYCLICSTREAM>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IDmaChannel)) {
        *Object = PVOID(static_cast<PDMACHANNEL>(&m_Channel));
    } else if (IsEqualGUIDAligned(Iid, IID_IDrmAudioStream)) {
        *Object = PVOID(static_cast<PDRMAUDIOSTREAM>(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CWaveInStream::Init(const WAVEIN_STREAM_OWNER* Owner, BOOLEAN Capture, PKSDATAFORMAT DataFormat) {
    PAGED_CODE();
    const WAVEIN_STREAM_OWNER& o = *Owner;
    if (o.Miniport == NULL || o.Port == NULL || o.ServiceGroup == NULL || DataFormat == NULL ||
        o.DeviceObject == NULL || o.Mutex == NULL || o.Source == NULL || o.Gain == NULL || o.Mute == NULL ||
        o.CaptureOpen == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    m_Owner = o;
    m_bCapture = Capture;
    m_Owner.Miniport->AddRef();
    m_Owner.Port->AddRef();
    m_Owner.ServiceGroup->AddRef();
    m_Owner.Source->AddRef();

    RegAccessDeviceSettingBinary(o.DeviceObject, REGACCESS_READ, &m_ulVirtMode, sizeof(m_ulVirtMode),
                                 WSTR("VirtModeAnalogCapture"));
    m_lVirtDeltaMs = m_ulVirtMode != 0 ? -1 : -2;
    RegAccessDeviceSettingBinary(o.DeviceObject, REGACCESS_READ, &m_lVirtDeltaMs, sizeof(m_lVirtDeltaMs),
                                 WSTR("VirtModePosDeltaCptr"));

    PWAVEFORMATEX accepted = NULL;
    NTSTATUS status = m_Owner.Miniport->ValidateFormat(Capture, DataFormat, &accepted);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = m_Owner.Source->QueryInterface(IID_ICaptureRouter, reinterpret_cast<PVOID*>(&m_pRouter));
    if (NT_SUCCESS(status)) {
        status = m_pRouter->QueryInterface(IID_ICaptureControl, reinterpret_cast<PVOID*>(&m_pControl));
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_ClientFormat = *accepted;
    m_SourceFormat = m_ClientFormat;
    RtlCopyMemory(&m_RingDescriptor.Format, &m_ClientFormat, sizeof(FX_WAVE_FORMAT));

    const ULONG level = GetOsVersionLevel();
    ULONG maximum;
    if (level == 5 || level == 6) {
        maximum = 3072;
    } else {
        const ULONG k = m_ClientFormat.nSamplesPerSec > 48000 ? m_ClientFormat.nSamplesPerSec / 48000 : 1;
        maximum = (m_ClientFormat.wBitsPerSample * m_ClientFormat.nChannels / 8) * k * 2048;
    }
    m_Channel.SetMaximumBufferSize(maximum);
    m_ulScratchBytes = maximum / m_ClientFormat.nChannels * 8;
    m_pScratch = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, m_ulScratchBytes, STREAM_TAG));
    if (m_pScratch == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(m_pScratch, m_ulScratchBytes);
    status = m_Channel.AllocateBuffer(maximum, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WAVEFORMATEX source = {};
    status = m_pRouter->RegisterStream(static_cast<PCAPTURESINK>(this), &source);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    OnFormatChange(&source);
    *m_Owner.CaptureOpen = 1;
    return STATUS_SUCCESS;
}

VOID CWaveInStream::CleanUp() {
    InterlockedExchange(&m_lState, KSSTATE_STOP);
    // No delivery reaches the stream from here on: the source clears its
    // slot under the lock its pushes hold.
    InterlockedExchange(&m_lCleaning, 1);
    if (m_pControl != NULL) {
        m_pControl->Release();
        m_pControl = NULL;
    }
    if (m_pRouter != NULL) {
        m_pRouter->UnregisterStream(static_cast<PCAPTURESINK>(this));
        m_pRouter->Release();
        m_pRouter = NULL;
    }
    if (m_Owner.Source != NULL) {
        m_Owner.Source->Release();
        m_Owner.Source = NULL;
    }
    if (m_pConverter != NULL) {
        m_pConverter->Release();
        m_pConverter = NULL;
    }
    if (m_Owner.ServiceGroup != NULL) {
        m_Owner.ServiceGroup->Release();
        m_Owner.ServiceGroup = NULL;
    }
    if (m_Owner.Port != NULL) {
        m_Owner.Port->Release();
        m_Owner.Port = NULL;
    }
    if (m_Owner.Mutex != NULL) {
        KeWaitForSingleObject(m_Owner.Mutex, Executive, KernelMode, FALSE, NULL);
    }
    if (m_pScratch != NULL) {
        ExFreePoolWithTag(m_pScratch, STREAM_TAG);
        m_pScratch = NULL;
    }
    m_Channel.FreeBuffer();
    if (m_Owner.CaptureOpen != NULL && m_Owner.Miniport != NULL) {
        *m_Owner.CaptureOpen = 0;
    }
    if (m_Owner.Mutex != NULL) {
        KeReleaseMutex(m_Owner.Mutex, FALSE);
    }
    if (m_Owner.Miniport != NULL) {
        m_Owner.Miniport->Release();
        m_Owner.Miniport = NULL;
    }
}

// ---------------------------------------------------------------- stream

STDMETHODIMP_(NTSTATUS) CWaveInStream::SetFormat(PKSDATAFORMAT DataFormat) {
    if (InterlockedCompareExchange(&m_lState, 0, 0) == KSSTATE_RUN) {
        return STATUS_UNSUCCESSFUL;
    }
    PWAVEFORMATEX accepted = NULL;
    NTSTATUS status = m_Owner.Miniport->ValidateFormat(m_bCapture, DataFormat, &accepted);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (accepted->nSamplesPerSec == m_ClientFormat.nSamplesPerSec && accepted->nChannels == m_ClientFormat.nChannels &&
        accepted->wBitsPerSample == m_ClientFormat.wBitsPerSample) {
        return STATUS_SUCCESS;
    }
    m_ClientFormat = *accepted;
    m_SourceFormat = *accepted;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) CWaveInStream::SetNotificationFreq(ULONG Interval, PULONG FramingSize) {
    UNREFERENCED_PARAMETER(Interval);
    if (FramingSize != NULL) {
        *FramingSize = m_ClientFormat.nSamplesPerSec * NOTIFY_INTERVAL / 1000 * (m_ClientFormat.wBitsPerSample / 8) *
                       m_ClientFormat.nChannels;
    }
    return NOTIFY_INTERVAL;
}

STDMETHODIMP_(NTSTATUS) CWaveInStream::SetState(KSSTATE State) {
    PAGED_CODE();
    const KSSTATE current = static_cast<KSSTATE>(InterlockedCompareExchange(&m_lState, 0, 0));
    if (State == current) {
        return STATUS_SUCCESS;
    }
    if (State == KSSTATE_STOP) {
        m_RingDescriptor.WritePos = 0;
    }
    if (State == KSSTATE_RUN) {
        if (m_Channel.Data() == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        if (m_pControl != NULL) {
            m_pControl->StreamStarted(static_cast<PCAPTURESINK>(this));
        }
        KIRQL irql;
        KeAcquireSpinLock(&m_VirtLock, &irql);
        m_ullRunTime = KeQueryInterruptTime();
        KeReleaseSpinLock(&m_VirtLock, irql);
    } else if (current == KSSTATE_RUN) {
        InterlockedExchange(&m_lState, State);
        if (m_pControl != NULL) {
            m_pControl->StreamStopped(static_cast<PCAPTURESINK>(this));
        }
        Silence(m_Channel.Data(), m_Channel.Allocated());
        if (State == KSSTATE_STOP) {
            m_bVirtMoving = FALSE;
        }
    }
    InterlockedExchange(&m_lState, State);
    return STATUS_SUCCESS;
}

ULONG CWaveInStream::VirtualPosition() {
    KIRQL irql;
    KeAcquireSpinLock(&m_VirtLock, &irql);
    const LONGLONG sinceRun = static_cast<LONGLONG>(KeQueryInterruptTime() - m_ullRunTime);
    const LONGLONG size = m_Channel.Allocated();
    const LONGLONG elapsed = static_cast<LONGLONG>(m_lVirtDeltaMs) * 10000 + sinceRun;
    const LONGLONG bytes = elapsed / 1000 * static_cast<LONGLONG>(m_ClientFormat.nAvgBytesPerSec) / 10000;
    ULONG position = static_cast<ULONG>(((bytes % size) + size) % size);
    if (!m_bVirtMoving && m_lVirtDeltaMs < 0 && sinceRun <= -static_cast<LONGLONG>(m_lVirtDeltaMs) * 10000) {
        position = 0;
    } else {
        m_bVirtMoving = TRUE;
    }
    KeReleaseSpinLock(&m_VirtLock, irql);
    return position / m_ClientFormat.nBlockAlign * m_ClientFormat.nBlockAlign;
}

STDMETHODIMP_(NTSTATUS) CWaveInStream::GetPosition(PULONG Position) {
    if (Position == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_ulVirtMode != 0 && InterlockedCompareExchange(&m_lState, 0, 0) == KSSTATE_RUN && m_Channel.Allocated() != 0) {
        *Position = VirtualPosition();
    } else {
        *Position = static_cast<ULONG>(m_RingDescriptor.WritePos);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CWaveInStream::NormalizePhysicalPosition(PLONGLONG PhysicalPosition) {
    const LONGLONG frameBytes = static_cast<LONGLONG>(m_ClientFormat.nChannels) * (m_ClientFormat.wBitsPerSample / 8);
    if (frameBytes == 0 || m_ClientFormat.nSamplesPerSec == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    *PhysicalPosition =
        (10000000 / frameBytes) * *PhysicalPosition / static_cast<LONGLONG>(m_ClientFormat.nSamplesPerSec);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CWaveInStream::Silence(PVOID Buffer, ULONG ByteCount) {
    if (Buffer != NULL && m_Channel.Data() != NULL && m_Channel.SpanInside(Buffer, ByteCount)) {
        RtlFillMemory(Buffer, ByteCount, m_ClientFormat.wBitsPerSample == 8 ? 0x80 : 0);
    }
}

STDMETHODIMP_(NTSTATUS) CWaveInStream::SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) {
    UNREFERENCED_PARAMETER(ContentId);
    UNREFERENCED_PARAMETER(DrmRights);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- deliveries

STDMETHODIMP_(NTSTATUS) CWaveInStream::OnFormatChange(const WAVEFORMATEX* Format) {
    PFXSTAGE stage = NULL;
    NTSTATUS status = CreateSampleRateConverter(&stage, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG block = Format->nChannels != 0 ? Format->nBlockAlign * m_ClientFormat.nChannels / Format->nChannels : 0;
    SRC_FORMAT_RECORD record;
    record.Ring = &m_RingDescriptor;
    record.ClientFormat.wFormatTag = m_ClientFormat.wFormatTag;
    record.ClientFormat.nChannels = m_ClientFormat.nChannels;
    record.ClientFormat.nSamplesPerSec = Format->nSamplesPerSec;
    record.ClientFormat.nAvgBytesPerSec = block * Format->nSamplesPerSec;
    record.ClientFormat.nBlockAlign = static_cast<USHORT>(block);
    record.ClientFormat.wBitsPerSample = Format->wBitsPerSample;
    status = stage->SetFormat(&record, sizeof(record));
    if (!NT_SUCCESS(status)) {
        stage->Release();
        return status;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_DataLock, &irql);
    Silence(m_Channel.Data(), m_Channel.Allocated());
    m_RingDescriptor.WritePos = 0;
    m_SourceFormat.nSamplesPerSec = Format->nSamplesPerSec;
    m_SourceFormat.wBitsPerSample = Format->wBitsPerSample;
    m_SourceFormat.nChannels = Format->nChannels;
    m_SourceFormat.nBlockAlign = Format->nBlockAlign;
    m_SourceFormat.nAvgBytesPerSec = Format->nAvgBytesPerSec;
    PFXSTAGE old = m_pConverter;
    m_pConverter = stage;
    KeReleaseSpinLock(&m_DataLock, irql);
    // Out of use now: OnData holds the lock while it runs the stage.
    if (old != NULL) {
        old->Release();
    }
    return status;
}

NTSTATUS CWaveInStream::ApplyGainMute(ULONG Frames, const UCHAR* Input, PUCHAR Output) {
    if (Frames == 0 || Input == NULL || Output == NULL || m_SourceFormat.nChannels < m_ClientFormat.nChannels) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG bits = m_SourceFormat.wBitsPerSample;
    const ULONG sampleBytes = bits / 8;
    if (bits != 16 && bits != 24 && bits != 32) {
        return STATUS_SUCCESS;
    }
    const FLOAT gain[2] = {m_Owner.Gain[0], m_Owner.Gain[1]};
    const BOOLEAN mute[2] = {m_Owner.Mute[0] != 0, m_Owner.Mute[1] != 0};
    const ULONG inStride = m_SourceFormat.nBlockAlign;
    for (ULONG frame = 0; frame < Frames; ++frame) {
        const UCHAR* in = Input + frame * inStride;
        PUCHAR out = Output + frame * 2 * sampleBytes;
        for (ULONG c = 0; c < 2; ++c) {
            const UCHAR* s = in + c * sampleBytes;
            PUCHAR d = out + c * sampleBytes;
            if (bits == 16) {
                SHORT value = 0;
                if (!mute[c]) {
                    SHORT sample;
                    RtlCopyMemory(&sample, s, 2);
                    const FLOAT product = sample * gain[c];
                    value = product >= 32767.0f    ? SHORT(32767)
                            : product <= -32768.0f ? SHORT(-32768)
                                                   : static_cast<SHORT>(product);
                }
                RtlCopyMemory(d, &value, 2);
            } else if (bits == 24) {
                LONG value = 0;
                if (!mute[c]) {
                    const LONG sample =
                        static_cast<LONG>(static_cast<ULONG>(s[0]) << 8 | static_cast<ULONG>(s[1]) << 16 |
                                          static_cast<ULONG>(s[2]) << 24) >>
                        8;
                    const FLOAT product = sample * gain[c];
                    value = product >= 8388607.0f    ? 8388607
                            : product <= -8388608.0f ? -8388608
                                                     : static_cast<LONG>(product);
                }
                d[0] = UCHAR(value);
                d[1] = UCHAR(value >> 8);
                d[2] = UCHAR(value >> 16);
            } else {
                LONG value = 0;
                if (!mute[c]) {
                    LONG sample;
                    RtlCopyMemory(&sample, s, 4);
                    const double product = double(sample) * gain[c];
                    value = product >= 2147483648.0    ? LONG(0x7FFFFFFF)
                            : product <= -2147483648.0 ? LONG(0x80000000)
                                                       : static_cast<LONG>(product);
                }
                RtlCopyMemory(d, &value, 4);
            }
        }
    }
    return STATUS_SUCCESS;
}

VOID CWaveInStream::CopyIntoRing(const UCHAR* Data, ULONG Bytes) {
    ULONG offset = static_cast<ULONG>(m_RingDescriptor.WritePos) % m_Channel.Allocated();
    while (Bytes != 0) {
        const ULONG piece = Bytes < m_Channel.Allocated() - offset ? Bytes : m_Channel.Allocated() - offset;
        RtlCopyMemory(m_Channel.Data() + offset, Data, piece);
        Data += piece;
        Bytes -= piece;
        offset = (offset + piece) % m_Channel.Allocated();
    }
    m_RingDescriptor.WritePos = static_cast<LONG>(offset);
}

VOID CWaveInStream::OnData(PUCHAR Data, ULONG Bytes) {
    if (InterlockedCompareExchange(&m_lCleaning, 0, 0) != 0 || m_Channel.Data() == NULL || Data == NULL || Bytes == 0 ||
        InterlockedCompareExchange(&m_lState, 0, 0) != KSSTATE_RUN) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_DataLock, &irql);
    const ULONG sourceBlock = m_SourceFormat.nBlockAlign;
    const ULONG outBlock = m_SourceFormat.nChannels != 0 ? sourceBlock / m_SourceFormat.nChannels * 2 : 0;
    if (sourceBlock == 0 || outBlock == 0) {
        KeReleaseSpinLock(&m_DataLock, irql);
        return;
    }
    // Deliveries larger than the scratch buffer (or, without a converter,
    // the ring) go through in pieces that fit.
    ULONG limit = m_ulScratchBytes / outBlock;
    if (m_pConverter == NULL && m_Channel.Allocated() / outBlock < limit) {
        limit = m_Channel.Allocated() / outBlock;
    }
    ULONG frames = Bytes / sourceBlock;
    const UCHAR* input = static_cast<const UCHAR*>(Data);
    while (frames != 0 && limit != 0) {
        const ULONG piece = frames < limit ? frames : limit;
        RtlFillMemory(m_pScratch, m_ulScratchBytes, m_ClientFormat.wBitsPerSample == 8 ? 0x80 : 0);
        ApplyGainMute(piece, input, m_pScratch);
        if (m_pConverter != NULL) {
            m_pConverter->Process(m_pScratch, piece);
        } else {
            CopyIntoRing(m_pScratch, piece * outBlock);
        }
        input += piece * sourceBlock;
        frames -= piece;
    }
    KeReleaseSpinLock(&m_DataLock, irql);
    if (m_Owner.Port != NULL && m_Owner.ServiceGroup != NULL) {
        m_Owner.Port->Notify(m_Owner.ServiceGroup);
    }
}

// ---------------------------------------------------------------- the ring

CWaveInStream::CChannel::CChannel(PUNKNOWN OuterUnknown, CWaveInStream* Stream)
    : CDmaChannelBuffer(OuterUnknown, STREAM_TAG, 0), m_pStream(Stream) {
    SetBufferLock(&Stream->m_DataLock);
}

VOID CWaveInStream::CChannel::BufferChanged() {
    SRC_OUTPUT_RING& ring = m_pStream->m_RingDescriptor;
    ring.Buffer = Data();
    ring.Size = static_cast<LONG>(Allocated());
    ring.WritePos = 0;
}

STDMETHODIMP_(void) CWaveInStream::CChannel::CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) {
    if (InterlockedCompareExchange(&m_pStream->m_lState, 0, 0) == KSSTATE_RUN) {
        CDmaChannelBuffer::CopyTo(Destination, Source, ByteCount);
    }
}

STDMETHODIMP_(void) CWaveInStream::CChannel::CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) {
    if (m_pStream->m_ulVirtMode == 0) {
        CDmaChannelBuffer::CopyFrom(Destination, Source, ByteCount);
    }
}
