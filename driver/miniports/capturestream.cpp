// CCaptureStream: registration with the capture router, the rate converter
// that writes each delivered piece into the stream's ring, the port's
// notification every 10 ms of data, and the stream's position and buffer.
#include "capturestream.h"

#include "pooltag.h"
#include "regaccess.h"

// Receives captured pieces pushed by a router, converts them to the stream's own rate and width,
// and leaves them in a cyclic buffer that the port sees as a DMA channel. Init sizes the ring,
// registers with the router and builds the converter; only then does OnData stop dropping pieces.
// The converter writes through m_Output, whose write position GetPosition reports unless the
// virtual mode computes one from the clock. SetState starts and stops delivery at the router, and
// the destructor unregisters before it frees what OnData uses.
#define CAPTURE_BUFFER_POOL_TAG PoolTag("CAPT")
#define CAPTURE_INTERVAL_MS     10
#define CAPTURE_MAXIMUM_BUFFER  0x10000

// The embedded channel is given the stream's outer unknown instead of an identity of its own.
CCaptureStream::CCaptureStream(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown), m_Channel(GetOuterUnknown(), this) {
    KeInitializeSpinLock(&m_VirtLock);
    m_lState = KSSTATE_STOP;
}

STDMETHODIMP_(NTSTATUS) CCaptureStream::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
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
    // One reference on the stream covers whichever interface was returned, the embedded channel's
    // included.
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CCaptureStream::Init(const CAPTURE_STREAM_OWNER* Owner, const WAVEFORMATEX* Format) {
    PAGED_CODE();
    m_Owner = *Owner;
    // Balanced by the Release at the end of the destructor, which also runs after a failed Init.
    m_Owner.Miniport->AddRef();
    RegAccessDeviceSettingBinary(m_Owner.DeviceObject, REGACCESS_READ, &m_ulVirtMode, sizeof(ULONG),
                                 WSTR("VirtModeAnalogCapture"));
    // The mode has to be read first, because the preset delta depends on it: 1 ms behind the clock
    // in virtual mode, otherwise 2 ms.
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
    // Dividing and multiplying by the frame trims the size to whole frames. At 48000 Hz and 16
    // bits the frame is 4 bytes and the ring 48000 * 4 / 20 = 9600 bytes.
    NTSTATUS status = m_Channel.AllocateBuffer(m_Format.nSamplesPerSec * frame / 20 / frame * frame, NULL);
    if (NT_SUCCESS(status)) {
        status = m_Owner.Router->QueryInterface(IID_ICaptureRouter, reinterpret_cast<PVOID*>(&m_pRouter));
    }
    if (NT_SUCCESS(status)) {
        status = m_Owner.Router->QueryInterface(IID_ICaptureControl, reinterpret_cast<PVOID*>(&m_pControl));
    }
    if (NT_SUCCESS(status)) {
        // RegisterStream overwrites the format it is given with the router's, so it gets a copy
        // and m_Format keeps the stream's own.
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
    // Unregistering comes first: OnData and OnFormatChange use the converter and the ring released
    // further down.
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
    m_Channel.FreeBuffer();
    if (m_Owner.Miniport != NULL) {
        m_Owner.Miniport->Release();
    }
}

// Builds a converter from Source to the format held in m_Output and hands it the ring record to
// write through. *Converter is written only on success, so callers preset it to NULL; on success
// the caller owns the reference.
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

// Scales a quarter of the ring by the ratio of source rate to stream rate. A 9600-byte ring at
// 48000 Hz fed from 96000 Hz gives 2400 * 96000 / 48000 = 4800 bytes. It must be recomputed
// whenever m_Source changes; the 64-bit product keeps the multiplication from overflowing.
VOID CCaptureStream::ComputeLargestBlock() {
    m_ulLargestBlock = static_cast<ULONG>(static_cast<ULONGLONG>(m_Channel.Allocated() / 4) * m_Source.nSamplesPerSec /
                                          m_Format.nSamplesPerSec);
}

// ---------------------------------------------------------------- sink

VOID CCaptureStream::OnData(PUCHAR Data, ULONG Bytes) {
    PFXSTAGE converter = static_cast<PFXSTAGE>(
        InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pConverter), NULL, NULL));
    // Pieces that arrive between registration and the publishing of the converter are dropped.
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
    // With 4-byte frames and a limit of 2400, largest is 2396, so 5000 bytes go as 2396, 2396 and
    // 208. A trailing partial frame is left out, and a block shorter than one frame converts
    // nothing.
    for (ULONG done = 0; done + frame <= Bytes;) {
        const ULONG piece = Bytes - done < largest ? (Bytes - done) / frame * frame : largest;
        converter->Process(Data + done, piece / frame);
        done += piece;
    }
    const ULONGLONG now = PcGetTimeInterval(0);
    // Times are in 100 ns units, so the threshold is 100000, or 10 ms. It is checked only when a
    // piece arrives, after the data is in the ring, so the port finds the new data when it is
    // notified.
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
        // The replacement is complete before anything is swapped, so a failure leaves the old
        // converter and m_Source in place together.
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
    // The format is fixed during RUN, when the position arithmetic depends on it.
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

// The requested interval is ignored and 10 ms is returned. The framing size is that interval in
// bytes: 48000 Hz, 16-bit stereo gives 480 * 2 * 2 = 1920.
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
    // ACQUIRE is treated as PAUSE, so moving between the two does nothing and m_lState never holds
    // ACQUIRE.
    if (State == KSSTATE_ACQUIRE) {
        State = KSSTATE_PAUSE;
    }
    const KSSTATE current = m_lState == KSSTATE_ACQUIRE ? KSSTATE_PAUSE : static_cast<KSSTATE>(m_lState);
    if (State == current) {
        return STATUS_SUCCESS;
    }
    if (State == KSSTATE_RUN) {
        // Set before the router starts, since delivery may begin at once; the first notification
        // then comes at least 10 ms after this point.
        m_ullLastNotify = PcGetTimeInterval(0);
        // A router that cannot run (no timer slot) fails the RUN.
        const NTSTATUS status = m_pControl->StreamStarted(this);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // The virtual clock starts only after the router has accepted the stream. A failed start
        // returns above with m_lState unchanged.
        m_ullVirtRunTime = KeQueryInterruptTime();
    } else if (current == KSSTATE_RUN) {
        m_pControl->StreamStopped(this);
    }
    // Only STOP re-arms the initial hold at position 0 in VirtualPosition; a pause does not.
    if (State == KSSTATE_STOP) {
        m_bVirtMoving = FALSE;
    }
    InterlockedExchange(&m_lState, State);
    return STATUS_SUCCESS;
}

// Derives a ring offset from the time since RUN, shifted by the delta. With a delta of -1, 60 ms
// after RUN, at 192000 bytes per second and a 9600-byte ring: elapsed is 590000, bytes are 590 *
// 192000 / 10000 = 11328, and the offset is 1728.
ULONG CCaptureStream::VirtualPosition() {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_VirtLock, &oldIrql);
    const LONGLONG sinceRun = static_cast<LONGLONG>(KeQueryInterruptTime()) - static_cast<LONGLONG>(m_ullVirtRunTime);
    const LONGLONG size = m_Channel.Allocated();
    const LONGLONG elapsed = static_cast<LONGLONG>(m_lVirtDeltaMs) * 10000 + sinceRun;
    const LONGLONG bytes = elapsed / 1000 * static_cast<LONGLONG>(m_Format.nAvgBytesPerSec) / 10000;
    // The second modulo brings a negative byte count into the ring: -192 in 9600 becomes 9408.
    ULONG position = static_cast<ULONG>(((bytes % size) + size) % size);
    // With a negative delta the position stays at 0 until that many milliseconds have passed; once
    // it has moved, this hold no longer applies.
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
        // The size test protects VirtualPosition, which divides by the ring size.
        if (m_ulVirtMode != 0 && m_Channel.Allocated() != 0) {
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

// Converts bytes to 100 ns units in place. With 4-byte frames at 48000 Hz, 1920 bytes become
// 2500000 * 1920 / 48000 = 100000, which is 10 ms.
STDMETHODIMP_(NTSTATUS) CCaptureStream::NormalizePhysicalPosition(PLONGLONG PhysicalPosition) {
    const LONGLONG frameBytes = static_cast<LONGLONG>(m_Format.nChannels) * (m_Format.wBitsPerSample / 8);
    *PhysicalPosition = (10000000 / frameBytes) * *PhysicalPosition / static_cast<LONGLONG>(m_Format.nSamplesPerSec);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CCaptureStream::Silence(PVOID Buffer, ULONG ByteCount) {
    if (m_Channel.SpanInside(Buffer, ByteCount)) {
        // Unsigned 8-bit samples rest at 0x80; the wider signed ones rest at 0.
        RtlFillMemory(Buffer, ByteCount, m_Format.wBitsPerSample == 8 ? 0x80 : 0);
    }
}

STDMETHODIMP_(NTSTATUS) CCaptureStream::SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) {
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- the ring

CCaptureStream::CChannel::CChannel(PUNKNOWN OuterUnknown, CCaptureStream* Stream)
    : CDmaChannelBuffer(OuterUnknown, CAPTURE_BUFFER_POOL_TAG, CAPTURE_MAXIMUM_BUFFER), m_pStream(Stream) {}

// Points the converter's output at the current allocation and restarts writing at offset 0. The
// format is copied from m_Format at this moment, so m_Format must be filled in before the buffer
// is allocated. Without a buffer the old format stays and the size follows Allocated.
VOID CCaptureStream::CChannel::BufferChanged() {
    SRC_OUTPUT_RING& output = m_pStream->m_Output;
    output.Buffer = Data();
    output.Size = static_cast<LONG>(Allocated());
    output.WritePos = 0;
    if (Data() != NULL) {
        const WAVEFORMATEX& format = m_pStream->m_Format;
        output.Format = {WAVE_FORMAT_PCM,        format.nChannels,   format.nSamplesPerSec,
                         format.nAvgBytesPerSec, format.nBlockAlign, format.wBitsPerSample};
    }
}

STDMETHODIMP_(void) CCaptureStream::CChannel::CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) {
    // In virtual mode the call returns with Destination untouched.
    if (m_pStream->m_ulVirtMode == 0) {
        CDmaChannelBuffer::CopyFrom(Destination, Source, ByteCount);
    }
}
