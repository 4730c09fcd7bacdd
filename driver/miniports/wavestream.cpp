// CWaveStream: the stream's own buffer, its engine and ring, the 2 ms copy
// tick, the virtual position of streams whose data the hardware does not
// take, and the two level-to-gain helpers the stream classes share.
#include "wavestream.h"

#include "devicecontext.h"
#include "pooltag.h"
#include "regaccess.h"

#define STREAM_BUFFER_POOL_TAG PoolTag("AC3S")
// Marks a stream with no registered tick; it is tested before RemoveCallback so that no slot is
// removed twice.
#define NO_TIMER_SLOT          0xFFFFFFFF
#define STREAM_HEADER_BYTES    8
#define STREAM_MAXIMUM_BUFFER  0x10000

// The channel is built on the stream's outer unknown, so references to it count on the stream, and
// the embedded object stays valid as long as a client holds it.
CWaveStream::CWaveStream(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown), m_Channel(GetOuterUnknown(), this) {
    KeInitializeSpinLock(&m_VirtLock);
    m_ulTimerSlot = NO_TIMER_SLOT;
    m_lState = KSSTATE_STOP;
}

// The channel and the DRM interface are parts of this object, so AddRef on the stream covers them.
// The shared buffer is an object of its own: its query takes the reference there, and the stream's
// count must not change.
STDMETHODIMP_(NTSTATUS) CWaveStream::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IMiniportWaveCyclicStream)) {
        *Object = PVOID(static_cast<PMINIPORTWAVECYCLICSTREAM>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IDmaChannel)) {
        *Object = PVOID(static_cast<PDMACHANNEL>(&m_Channel));
    } else if (IsEqualGUIDAligned(Iid, IID_IDrmAudioStream)) {
        *Object = PVOID(static_cast<PDRMAUDIOSTREAM>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_ISharedBuffer) && m_Channel.SharedBuffer() != NULL) {
        return m_Channel.SharedBuffer()->QueryInterface(Iid, Object);
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

// Collects what the stream needs in order: owner, settings, timer, format, engine, ring size and
// the two buffers. An early return leaves earlier members set, and the destructor tests each one
// to see what it has to give back.
NTSTATUS CWaveStream::Init(const WAVE_STREAM_OWNER* Owner, const WAVEFORMATEX* Format, PADAPTERCOMMON Adapter,
                           WAVE_STREAM_ENGINE Engine, ULONG BufferMode, ULONG RingSize) {
    PAGED_CODE();
    m_Owner = *Owner;
    m_Owner.Miniport->AddRef();
    m_pAdapter = Adapter;
    m_ulBufferMode = BufferMode;
    if (BufferMode == WAVE_STREAM_HEADER_BLOCK) {
        m_Channel.SetHeaderBytes(STREAM_HEADER_BYTES);
    }
    PDEVICE_OBJECT device = Adapter->GetDeviceObject();
    // A nonzero value switches the stream to virtual mode: GetPosition then reckons from the clock
    // while running, and the channel's CopyTo and CopyFrom move no data. The offset in
    // milliseconds is read only in that mode.
    RegAccessDeviceSettingBinary(device, REGACCESS_READ, &m_ulVirtMode, sizeof(ULONG), WSTR("VirtModeDigitalRender"));
    if (m_ulVirtMode != 0) {
        RegAccessDeviceSettingBinary(device, REGACCESS_READ, &m_lVirtDeltaMs, sizeof(LONG),
                                     WSTR("VirtModePosDeltaAc3"));
    }
    if ((BufferMode == WAVE_STREAM_PIN || BufferMode == WAVE_STREAM_PIN_EIGHT) && m_Owner.StreamCount != NULL) {
        InterlockedIncrement(m_Owner.StreamCount);
    } else {
        // Clearing the pointer records that this stream was not counted; the destructor decrements
        // only through a non-NULL pointer.
        m_Owner.StreamCount = NULL;
    }

    PDeviceContext context = GetDeviceContext(device);
    if (context == NULL || context->PeriodicTimer == NULL ||
        !NT_SUCCESS(context->PeriodicTimer->QueryInterface(IID_ITimerCallbacks, reinterpret_cast<PVOID*>(&m_pTimer)))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // Positions, rings and times are divided by these; a format without them
    // (a compressed stream that names no rate) cannot be played.
    m_Format = *Format;
    const ULONG blockAlign = m_Format.nBlockAlign;
    // The bytes per sample come from an integer division, so a 4-bit format gives 4 / 8 = 0 and is
    // refused even with a nonzero nBlockAlign.
    if (blockAlign == 0 || m_Format.nSamplesPerSec == 0 || m_Format.nChannels * (m_Format.wBitsPerSample / 8) == 0) {
        DbgPrint("[CWaveStream::Init] refused: %ldHz %ldCH %ld-bit blk=%ld\n", m_Format.nSamplesPerSec,
                 m_Format.nChannels, m_Format.wBitsPerSample, blockAlign);
        return STATUS_INVALID_PARAMETER;
    }

    STREAM_ENGINE_REQUEST request;
    RtlZeroMemory(&request, sizeof(request));
    request.Kind = Engine.Kind;
    request.Digital = Engine.Digital ? 1 : 0;
    request.Format = m_Format;
    NTSTATUS status = Adapter->NewStreamEngine(&request, &m_pEngine);
    if (!NT_SUCCESS(status)) {
        // The destructor closes the engine if this pointer is set, so it must be NULL after a
        // failure.
        m_pEngine = NULL;
        return status;
    }

    if (RingSize != 0) {
        m_ulRingSize = RingSize;
    } else if (GetOsVersionLevel() == 5 || GetOsVersionLevel() == 6) {
        m_ulRingSize = 3072;
    } else {
        // A twentieth of a second, rounded down to whole frames: 22050 Hz with 4-byte frames gives
        // 88200 / 20 = 4410, then 4410 / 4 * 4 = 4408 bytes.
        m_ulRingSize = m_Format.nSamplesPerSec * blockAlign / 20 / blockAlign * blockAlign;
    }
    // The ring must hold one block at least: a format with 4096-byte blocks does not fit a ring of
    // 3072.
    if (m_ulRingSize < blockAlign) {
        return STATUS_INVALID_PARAMETER;
    }

    // The engine's ring and the stream's own buffer are requested with the same size. Tick fills
    // the first from the second.
    status = m_pEngine->QueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&m_pEngineChannel));
    if (NT_SUCCESS(status)) {
        status = m_pEngineChannel->AllocateBuffer(m_ulRingSize, NULL);
    }
    if (NT_SUCCESS(status)) {
        status = m_pEngine->SetFormat(&m_Format);
    }
    if (NT_SUCCESS(status)) {
        status = m_Channel.AllocateBuffer(m_ulRingSize, NULL);
    }
    // On failure the creator's Release unwinds what was taken.
    return status;
}

// The channel was queried from the engine, so its reference goes back before the engine is closed.
// Both pointers are cleared, which makes a second call harmless.
VOID CWaveStream::ReleaseEngine() {
    if (m_pEngineChannel != NULL) {
        m_pEngineChannel->Release();
        m_pEngineChannel = NULL;
    }
    if (m_pEngine != NULL) {
        m_pEngine->Close();
        m_pEngine = NULL;
    }
}

// Stops the tick before anything it uses goes away: first the callback, then the stream's buffer,
// then the engine.
CWaveStream::~CWaveStream() {
    if (m_pTimer != NULL) {
        // Holding the mutex keeps the tick from copying; RemoveCallback
        // returns once a tick in flight has ended.
        KeWaitForSingleObject(m_Owner.Mutex, Executive, KernelMode, FALSE, NULL);
        if (m_ulTimerSlot != NO_TIMER_SLOT) {
            m_pTimer->RemoveCallback(m_ulTimerSlot);
            m_ulTimerSlot = NO_TIMER_SLOT;
        }
        m_pTimer->Release();
        m_pTimer = NULL;
        KeReleaseMutex(m_Owner.Mutex, FALSE);
    }
    m_Channel.FreeBuffer();
    // Noted now because ReleaseEngine clears m_pEngine. A stream that never had an engine took no
    // output over and has nothing to restore.
    const BOOLEAN engineOpened = m_pEngine != NULL;
    ReleaseEngine();
    if (engineOpened) {
        ReapplyAnalogOutput();
    }
    if (m_Owner.StreamCount != NULL) {
        InterlockedDecrement(m_Owner.StreamCount);
    }
    // The miniport goes last, after the final use of the mutex and the counter that came in the
    // same owner record.
    if (m_Owner.Miniport != NULL) {
        m_Owner.Miniport->Release();
        m_Owner.Miniport = NULL;
    }
}

// The stream's engine took the card's output path over from the analog
// device (the digital output's format, an internal non-PCM stream): the
// analog device applies its own format again.
VOID CWaveStream::ReapplyAnalogOutput() {
    PAGED_CODE();
    PDeviceContext context = GetDeviceContext(m_pAdapter->GetDeviceObject());
    PMINIPORTEXT analog = context != NULL ? context->MiniportExts[PAIR_SLOT_ANALOG] : NULL;
    PANALOGNODECONTROL control = NULL;
    if (analog == NULL ||
        !NT_SUCCESS(analog->QueryInterface(IID_IAnalogNodeControl, reinterpret_cast<PVOID*>(&control)))) {
        return;
    }
    const NTSTATUS status = control->ReapplyOutputFormat();
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CWaveStream::ReapplyAnalogOutput] failed 0x%08X\n", status);
    }
    control->Release();
}

// ---------------------------------------------------------------- stream

STDMETHODIMP_(NTSTATUS) CWaveStream::SetFormat(PKSDATAFORMAT DataFormat) {
    // Tick divides by m_Format and copies only in RUN, so the format may change only outside that
    // state.
    if (CurrentState() == KSSTATE_RUN) {
        return STATUS_UNSUCCESSFUL;
    }
    PWAVEFORMATEX wave = NULL;
    if (!NT_SUCCESS(m_Owner.Miniport->ValidateFormat(FALSE, DataFormat, &wave))) {
        return STATUS_UNSUCCESSFUL;
    }
    if (wave->nSamplesPerSec == m_Format.nSamplesPerSec && wave->nChannels == m_Format.nChannels &&
        wave->wBitsPerSample == m_Format.wBitsPerSample) {
        return STATUS_SUCCESS;
    }
    // The tick and the positions divide by these, as at Init.
    if (wave->nBlockAlign == 0 || wave->nSamplesPerSec == 0 || wave->nChannels * (wave->wBitsPerSample / 8) == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    m_Format = *wave;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) CWaveStream::SetNotificationFreq(ULONG Interval, PULONG FramingSize) {
    // The framing size is the bytes in Interval milliseconds: 48000 Hz with 4-byte frames and 10
    // ms gives 48000 * 4 * 10 / 1000 = 1920. The interval is returned as asked and does not alter
    // the copy tick.
    if (FramingSize != NULL) {
        *FramingSize = m_Format.nSamplesPerSec * m_Format.nBlockAlign * Interval / 1000;
    }
    return Interval;
}

// ACQUIRE is treated as PAUSE, so only STOP, PAUSE and RUN are told apart. The new state is stored
// last: a tick that fires while RUN is being set up still sees the old state and returns, and a
// failed start leaves that state in place.
STDMETHODIMP_(NTSTATUS) CWaveStream::SetState(KSSTATE State) {
    PAGED_CODE();
    if (State == KSSTATE_ACQUIRE) {
        State = KSSTATE_PAUSE;
    }
    const KSSTATE state = CurrentState();
    KSSTATE current = state == KSSTATE_ACQUIRE ? KSSTATE_PAUSE : state;
    if (State == current) {
        InterlockedExchange(&m_lState, State);
        return STATUS_SUCCESS;
    }
    if (State == KSSTATE_RUN) {
        if (m_Channel.Data() == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        m_ullRunStart = PcGetTimeInterval(0);
        NTSTATUS status = m_pEngine->Start();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // The engine's ring starts again from its beginning.
        m_ulLastPosition = 0;
        // Virtual positions count from this moment, so each entry into RUN restarts the clock.
        m_ullVirtRunTime = m_ullLastCopyTime = KeQueryInterruptTime();
        if (m_ulTimerSlot == NO_TIMER_SLOT) {
            TIMER_CALLBACK_RECORD record = {0xFFFFFFFF, this, CopyTick};
            if (!NT_SUCCESS(m_pTimer->AddCallback(&record, &m_ulTimerSlot))) {
                // Without its tick the stream would run silent: it does not run.
                m_ulTimerSlot = NO_TIMER_SLOT;
                m_pEngine->Stop();
                DbgPrint("[CWaveStream::SetState] no timer slot is free\n");
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
    } else if (current == KSSTATE_RUN) {
        // With the callback removed first, no tick asks a stopped engine for its position.
        if (m_ulTimerSlot != NO_TIMER_SLOT) {
            m_pTimer->RemoveCallback(m_ulTimerSlot);
            m_ulTimerSlot = NO_TIMER_SLOT;
        }
        m_pEngine->Stop();
    }
    if (State == KSSTATE_STOP) {
        // Only STOP clears the flag, so a run after STOP holds position 0 again for a negative
        // offset, while a run after PAUSE does not.
        m_bVirtMoving = FALSE;
    }
    InterlockedExchange(&m_lState, State);
    return STATUS_SUCCESS;
}

VOID CWaveStream::CopyTick(PVOID Context, PVOID Reserved, ULONG Flags) {
    static_cast<CWaveStream*>(Context)->Tick();
}

// Refills the part of the engine's ring that was played since the last tick. With a ring of 8820
// bytes, a last position of 8000 and a new one of 1000, the engine has wrapped: 820 bytes go to
// the end of the ring, then 1000 to its start.
VOID CWaveStream::Tick() {
    if (CurrentState() != KSSTATE_RUN) {
        return;
    }
    LARGE_INTEGER noWait;
    noWait.QuadPart = 0;
    // Giving up leaves m_ulLastPosition alone, so the next tick copies the longer span. That works
    // as long as the engine has not gone round the whole ring in between.
    if (KeWaitForSingleObject(m_Owner.Mutex, Executive, KernelMode, FALSE, &noWait) != STATUS_SUCCESS) {
        // A property handler holds the miniport: the next tick catches up.
        return;
    }
    KIRQL oldIrql = PASSIVE_LEVEL;
    if (m_ulVirtMode != 0) {
        KeAcquireSpinLock(&m_VirtLock, &oldIrql);
    }
    auto base = static_cast<PUCHAR>(m_pEngineChannel->SystemAddress());
    const ULONG blockAlign = m_Format.nBlockAlign;
    // Rounded down to whole frames, so that a copy never splits one; the rest is picked up by a
    // later tick.
    const ULONG position = m_pEngine->GetPosition() / blockAlign * blockAlign;
    // A position equal to the ring size is allowed: the copy runs to the end, and after the wrap
    // the first span is empty, which CopySpan ignores.
    if (base != NULL && position <= m_ulRingSize) {
        if (position < m_ulLastPosition) {
            CopySpan(base + m_ulLastPosition, m_ulRingSize - m_ulLastPosition);
            CopySpan(base, position);
        } else {
            CopySpan(base + m_ulLastPosition, position - m_ulLastPosition);
        }
        if (m_ulVirtMode != 0) {
            m_ullLastCopyTime = KeQueryInterruptTime();
        }
        m_ulLastPosition = position;
    }
    if (m_ulVirtMode != 0) {
        KeReleaseSpinLock(&m_VirtLock, oldIrql);
    }
    // The group is notified even when no bytes were copied, since the port's service routine hangs
    // on this call.
    m_Owner.Miniport->NotifyServiceGroup(m_Owner.ServiceGroup);
    KeReleaseMutex(m_Owner.Mutex, FALSE);
}

// Feeds Count bytes from the stream's circular buffer and advances m_ulReadOffset. With 8820 bytes
// allocated, an offset of 8000 and a Count of 1000, the pieces are 820 and 180 and the offset ends
// at 180.
VOID CWaveStream::CopySpan(PUCHAR Destination, ULONG Count) {
    if (Count == 0 || m_Channel.Allocated() == 0) {
        return;
    }
    const BOOLEAN silence = m_Owner.Silence != NULL && *m_Owner.Silence != 0;
    ULONG done = 0;
    while (done < Count) {
        const ULONG piece = Count - done < m_Channel.Allocated() - m_ulReadOffset
                                ? Count - done
                                : m_Channel.Allocated() - m_ulReadOffset;
        PUCHAR source = m_Channel.Data() + m_ulReadOffset;
        if (silence) {
            // Silence is written into the stream's own buffer before the copy, so the muted data
            // is gone and is not heard when that part of the buffer comes round again. The offset
            // advances as usual.
            RtlZeroMemory(source, piece);
        }
        m_pEngineChannel->CopyTo(Destination + done, source, piece);
        done += piece;
        m_ulReadOffset = (m_ulReadOffset + piece) % m_Channel.Allocated();
    }
    // Publishes the new offset to whoever reads the header: in bytes here, in frames for a shared
    // buffer.
    if (m_Channel.Header() != NULL) {
        m_Channel.Header()[1] = m_ulReadOffset;
    } else if (m_Channel.SharedBuffer() != NULL) {
        // The client that maps the buffer reads the position in frames.
        m_Channel.SharedBuffer()->SetHeaderValue1(m_ulReadOffset / m_Format.nBlockAlign);
    }
}

// Derives the position from the time since RUN plus m_lVirtDeltaMs, in 100 ns units. At 176400
// bytes per second, 30 ms after the start with an offset of -10, elapsed is 200000, so bytes is
// 200 * 176400 / 10000 = 3528. The caller must have checked that a buffer is allocated, because
// its size is a divisor.
ULONG CWaveStream::VirtualPosition() {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_VirtLock, &oldIrql);
    const LONGLONG now = static_cast<LONGLONG>(KeQueryInterruptTime());
    const LONGLONG sinceRun = now - static_cast<LONGLONG>(m_ullVirtRunTime);
    const LONGLONG size = m_Channel.Allocated();
    const LONGLONG elapsed = static_cast<LONGLONG>(m_lVirtDeltaMs) * 10000 + sinceRun;
    const LONGLONG bytes = elapsed / 1000 * static_cast<LONGLONG>(m_Format.nAvgBytesPerSec) / 10000;
    // The remainder of a negative count is negative; adding the size brings it back into the
    // buffer. With 8820 bytes, -1764 becomes 7056.
    ULONG position = static_cast<ULONG>(((bytes % size) + size) % size);
    // With a negative offset the position stays at 0 until that time has passed. Once it has
    // moved, m_bVirtMoving keeps this hold from coming back before STOP.
    if (!m_bVirtMoving && m_lVirtDeltaMs < 0 && sinceRun <= -static_cast<LONGLONG>(m_lVirtDeltaMs) * 10000) {
        position = 0;
    } else {
        m_bVirtMoving = TRUE;
    }
    KeReleaseSpinLock(&m_VirtLock, oldIrql);
    return position / m_Format.nBlockAlign * m_Format.nBlockAlign;
}

STDMETHODIMP_(NTSTATUS) CWaveStream::GetPosition(PULONG Position) {
    if (Position == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Outside virtual mode the answer is the offset reached by the last copy, so it moves in
    // steps, tick by tick.
    if (m_ulVirtMode != 0 && CurrentState() == KSSTATE_RUN && m_Channel.Allocated() != 0) {
        *Position = VirtualPosition();
    } else {
        *Position = m_ulReadOffset;
    }
    return STATUS_SUCCESS;
}

// Turns a byte count into 100 ns units: 176400 bytes of 16-bit stereo at 44100 Hz give 10000000 /
// 4 * 176400 / 44100 = 10000000, one second. Init and SetFormat refuse formats that would make a
// divisor 0.
STDMETHODIMP_(NTSTATUS) CWaveStream::NormalizePhysicalPosition(PLONGLONG PhysicalPosition) {
    const LONGLONG frameBytes = static_cast<LONGLONG>(m_Format.nChannels) * (m_Format.wBitsPerSample / 8);
    *PhysicalPosition = (10000000 / frameBytes) * *PhysicalPosition / static_cast<LONGLONG>(m_Format.nSamplesPerSec);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CWaveStream::Silence(PVOID Buffer, ULONG ByteCount) {
    // 8-bit PCM is unsigned with its midpoint at 0x80; wider samples are signed and rest at 0.
    RtlFillMemory(Buffer, ByteCount, m_Format.wBitsPerSample == 8 ? 0x80 : 0);
}

STDMETHODIMP_(NTSTATUS) CWaveStream::SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) {
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- the buffer

CWaveStream::CChannel::CChannel(PUNKNOWN OuterUnknown, CWaveStream* Stream)
    : CDmaChannelBuffer(OuterUnknown, STREAM_BUFFER_POOL_TAG, STREAM_MAXIMUM_BUFFER), m_pStream(Stream) {}

// A shared stream gets a CSharedBuffer, which AdoptBuffer makes the channel's buffer; other
// streams use the base class. The shared data and its position value are zeroed first, so a client
// that maps the buffer starts from silence at position 0.
STDMETHODIMP_(NTSTATUS)
CWaveStream::CChannel::AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) {
    if (!m_pStream->Shared()) {
        return CDmaChannelBuffer::AllocateBuffer(BufferSize, PhysicalAddressConstraint);
    }
    PSHAREDBUFFER shared = NULL;
    if (BufferSize == 0 || !NT_SUCCESS(CSharedBuffer::Create(&shared, 0, BufferSize)) || shared == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PVOID data = shared->GetData();
    RtlZeroMemory(data, BufferSize);
    shared->SetHeaderValue1(0);
    AdoptBuffer(shared, data, BufferSize);
    return STATUS_SUCCESS;
}

// In virtual mode the data is dropped here, and the copy tick still walks the buffer without it.
STDMETHODIMP_(void) CWaveStream::CChannel::CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) {
    if (m_pStream->m_ulVirtMode == 0) {
        CDmaChannelBuffer::CopyTo(Destination, Source, ByteCount);
    }
}

STDMETHODIMP_(void) CWaveStream::CChannel::CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) {
    if (m_pStream->m_ulVirtMode == 0) {
        CDmaChannelBuffer::CopyFrom(Destination, Source, ByteCount);
    }
}

// ---------------------------------------------------------------- gain helpers

namespace {

// round(2^24 * 10^(-n/20)) for n dB of attenuation, held below 2^24; 100 dB is silence.
const ULONG kAttenuation[101] = {
    0xFFFFFF, 0xE42905, 0xCB5918, 0xB53BEF, 0xA1866C, 0x8FF59A, 0x804DCE, 0x7259DB, 0x65EA5A, 0x5AD50D, 0x50F44E,
    0x48268E, 0x404DE6, 0x394FAF, 0x331427, 0x2D8622, 0x2892C2, 0x242935, 0x203A7E, 0x1CB943, 0x19999A, 0x16D0E7,
    0x1455B6, 0x121F98, 0x10270B, 0x0E655C, 0x0CD495, 0x0B6F63, 0x0A3109, 0x09154E, 0x08186E, 0x07370E, 0x066E31,
    0x05BB2B, 0x051B9D, 0x048D6A, 0x040EAD, 0x039DB8, 0x03390D, 0x02DF53, 0x028F5C, 0x024817, 0x020892, 0x01CFF6,
    0x019D81, 0x017089, 0x014875, 0x0124BD, 0x0104E7, 0x00E888, 0x00CF3E, 0x00B8B5, 0x00A49E, 0x0092B8, 0x0082C3,
    0x00748B, 0x0067DE, 0x005C92, 0x005281, 0x004988, 0x004189, 0x003A69, 0x00340F, 0x002E65, 0x00295A, 0x0024DB,
    0x0020D9, 0x001D46, 0x001A17, 0x001741, 0x0014B9, 0x001278, 0x001076, 0x000EAC, 0x000D13, 0x000BA7, 0x000A63,
    0x000942, 0x000840, 0x00075A, 0x00068E, 0x0005D7, 0x000535, 0x0004A4, 0x000423, 0x0003AF, 0x000349, 0x0002ED,
    0x00029C, 0x000253, 0x000213, 0x0001D9, 0x0001A5, 0x000178, 0x00014F, 0x00012A, 0x00010A, 0x0000ED, 0x0000D3,
    0x0000BC, 0x000000};

// Levels are in 1/65536 dB, so this is -100 dB, the last entry of the table.
const LONGLONG kFloorDb = -100LL * 65536;

// The interpolated gain of a level above the floor, 0xFFFF at most.
ULONG InterpolatedGain(LONGLONG Level) {
    if (Level > 0) {
        Level = 0;
    }
    const ULONGLONG attenuation = static_cast<ULONGLONG>(-Level);
    const ULONG whole = static_cast<ULONG>(attenuation >> 16);
    const ULONG fraction = static_cast<ULONG>(attenuation & 0xFFFF) >> 8;
    const ULONGLONG value =
        (static_cast<ULONGLONG>(kAttenuation[whole]) * (256 - fraction) + kAttenuation[whole + 1] * fraction) >> 16;
    return value > 0xFFFF ? 0xFFFF : static_cast<ULONG>(value);
}

}  // namespace

// Adding levels in dB multiplies their gains; the 64-bit sum cannot overflow. Each level is also
// tested alone, so that one at the floor stays silent: -100 dB with +20 dB gives 0, though the sum
// of -80 dB would be audible.
ULONG DbPairToLinear(LONG A, LONG B) {
    const LONGLONG sum = static_cast<LONGLONG>(A) + B;
    if (A <= kFloorDb || B <= kFloorDb || sum <= kFloorDb) {
        return 0;
    }
    return InterpolatedGain(sum);
}

FLOAT DbToLinearFloat(LONG Db) {
    if (Db >= 0) {
        return 1.0f;
    }
    if (Db <= kFloorDb) {
        return 0.0f;
    }
    // The divisor is 0xFFFFFF00, so even a gain of 0xFFFF stays just below 1.0, which is returned
    // only for 0 dB and above. The 0x7953 of -6.5 dB becomes about 0.474.
    return static_cast<FLOAT>(InterpolatedGain(Db) * 65536.0 / 4294967040.0);
}
