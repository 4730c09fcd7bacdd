// CRenderStream: the stream's cyclic buffer and the engine voice that pulls
// from it, the per-stream volume with its front-pair fan-out, the playback
// rate, the DirectSound 3D requests passed to the voice, and the content
// rights that switch the digital output.
#include "renderstream.h"

#include "pooltag.h"
#include "regaccess.h"
#include "wavestream.h"

#define RENDER_BUFFER_POOL_TAG PoolTag("CHAN")
// These bytes go in front of the data in header-block mode. PublishReadOffset stores the read
// offset in element 1 of the header, so the header must not shrink below what that write needs.
#define RENDER_HEADER_BYTES    8
#define RENDER_MAXIMUM_BUFFER  0x10000
#define RENDER_IDLE_TRANSFER   16384
// SetState puts this count back whenever the stream leaves RUN; while running, the count is the
// buffer size instead.
#define RENDER_INTERVAL_MS     10
// Scales are 16.16 fixed point: PushChannelGains multiplies by the scale and shifts right by 16,
// so 0x10000 leaves a gain alone and 0x8000 halves it.
#define UNITY_SCALE            0x10000

namespace {

// Frames of the buffer at 48 kHz and below.
const ULONG kLowRateFrames = 1168;
// The DirectSound 3D ALL record: a 32-bit size, then fifteen 32-bit fields;
// the KS form is the same fields without the size.
const ULONG kDs3dAllBytes = 64;
const ULONG kDs3dAllKsBytes = 60;
const ULONG kDs3dHighestId = 8;
// The 3D engine's environment value: an environment record, then the word
// that enables the reverb.
const ULONG kEnvironmentId = 6;
// The enable word occupies bytes 48 to 51, so VoiceProperty refuses an environment value shorter
// than 52 bytes.
const ULONG kEnvironmentFlagOffset = 48;

LONG Larger(LONG A, LONG B) {
    return A > B ? A : B;
}

}  // namespace

// The channel gets the stream's outer unknown, so a reference taken on the channel interface is
// meant to keep the whole stream alive and not only the member object.
CRenderStream::CRenderStream(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown), m_Channel(GetOuterUnknown(), this) {
    KeInitializeSpinLock(&m_VirtLock);
    m_lState = KSSTATE_STOP;
    m_ulPinId = RENDER_STREAM_NO_PIN;
}

STDMETHODIMP_(NTSTATUS) CRenderStream::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IMiniportWaveCyclicStream)) {
        *Object = PVOID(static_cast<PMINIPORTWAVECYCLICSTREAM>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IDrmAudioStream)) {
        *Object = PVOID(static_cast<PDRMAUDIOSTREAM>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IDmaChannel)) {
        *Object = PVOID(static_cast<PDMACHANNEL>(&m_Channel));
    } else if (IsEqualGUIDAligned(Iid, IID_IStreamVolumeControl)) {
        *Object = PVOID(static_cast<PSTREAMVOLUMECONTROL>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IStream3dControl)) {
        *Object = PVOID(static_cast<PSTREAM3DCONTROL>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_ISharedBuffer) && m_Channel.SharedBuffer() != NULL) {
        // The shared buffer answers for itself and takes its own reference. Falling through to the
        // AddRef below would count the stream once too often, and nobody would release it.
        return m_Channel.SharedBuffer()->QueryInterface(Iid, Object);
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

// Prepares a stopped stream, but no voice: that waits for CreateStreamVoice. The buffer mode has
// to be stored before ApplyFormat, because it decides whether a buffer is allocated here. A
// failure leaves partial state, which the destructor undoes from the flags and pointers set so
// far.
NTSTATUS CRenderStream::Init(IRenderStreamOwner* Owner, ULONG PinId, PWAVEFORMATEX Format, BOOLEAN FirstStream,
                             ULONG BufferMode) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(FirstStream);
    m_pOwner = Owner;
    m_ulPinId = PinId;
    // Only a stream with a pin holds a reference on its owner. The destructor drops it last, since
    // it still uses the owner's mutex and counters until then.
    if (PinId != RENDER_STREAM_NO_PIN) {
        m_pOwnerReference = Owner->OwnerUnknown();
        m_pOwnerReference->AddRef();
    }
    PDEVICE_OBJECT device = Owner->OwnerDevice();
    RegAccessDeviceSettingBinary(device, REGACCESS_READ, &m_ulVirtMode, sizeof(ULONG), WSTR("VirtModeAnalogRender"));
    if (m_ulVirtMode != 0) {
        // The delta is in milliseconds, and a negative one makes the virtual position lag behind
        // the clock. One millisecond of lag is the starting value for the registry read that
        // follows.
        m_lVirtDeltaMs = -1;
        RegAccessDeviceSettingBinary(device, REGACCESS_READ, &m_lVirtDeltaMs, sizeof(LONG),
                                     WSTR("VirtModePosDeltaRend"));
    }
    m_ulBufferMode = BufferMode;
    if (BufferMode == RENDER_STREAM_HEADER_BLOCK) {
        // The header size must be known before ApplyFormat allocates the buffer below.
        m_Channel.SetHeaderBytes(RENDER_HEADER_BYTES);
    }
    Owner->CountStream(BufferMode, 1);
    // Set before anything can fail, so that the destructor takes back the count even when
    // ApplyFormat refuses the format.
    m_bCounted = TRUE;

    // PushChannelGains multiplies by these scales, so a scale left at zero would bring the gain
    // down to the configured minimum until a volume is set.
    for (ULONG& scale : m_Scale) {
        scale = UNITY_SCALE;
    }
    NTSTATUS status = ApplyFormat(Format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The full range is the starting value for both reads. PushChannelGains clamps each channel
    // gain to these limits.
    m_ulMinSensGain = 0;
    m_ulMaxSensGain = 0xFFFF;
    RegAccessDeviceSettingBinary(device, REGACCESS_READ, &m_ulMinSensGain, sizeof(ULONG), WSTR("MinSensGain"));
    RegAccessDeviceSettingBinary(device, REGACCESS_READ, &m_ulMaxSensGain, sizeof(ULONG), WSTR("MaxSensGain"));
    m_ulInterval = RENDER_INTERVAL_MS;
    m_ulTransferCount = RENDER_IDLE_TRANSFER;
    return STATUS_SUCCESS;
}

// Checks the format, stores it in m_Format and, except in the shared and direct modes, allocates a
// buffer to suit it. A missing block align is filled in within the caller's structure. Init and
// SetFormat both come through here, so later code can rely on the checks made below.
NTSTATUS CRenderStream::ApplyFormat(PWAVEFORMATEX Format) {
    if (Format->nBlockAlign == 0) {
        // For example, 16 bits and 6 channels give 16 * 6 / 8 = 12 bytes a frame.
        Format->nBlockAlign = static_cast<USHORT>(Format->wBitsPerSample * Format->nChannels / 8);
    }
    // The buffer, the positions and the reads are counted in whole frames.
    if (Format->nBlockAlign == 0 || Format->nSamplesPerSec == 0 || Format->nChannels == 0 ||
        Format->wBitsPerSample < 8) {
        DbgPrint("[CRenderStream::ApplyFormat] refused: %ldHz %ldCH %ld-bit blk=%ld\n", Format->nSamplesPerSec,
                 Format->nChannels, Format->wBitsPerSample, Format->nBlockAlign);
        return STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(&m_Format, sizeof(m_Format));
    // The longer structure is copied only when cbSize says the extra bytes are there; otherwise
    // the copy would read past the end of the caller's format.
    const BOOLEAN extensible =
        Format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && Format->cbSize >= sizeof(m_Format) - sizeof(WAVEFORMATEX);
    RtlCopyMemory(&m_Format, Format, extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
    if (!extensible) {
        // The extra bytes were not copied, so the stored format must not claim to have them.
        m_Format.Format.cbSize = 0;
    }
    // In these modes the buffer is not sized here. CChannel::AllocateBuffer builds it as a shared
    // buffer when it is asked for one with a size.
    if (m_ulBufferMode == RENDER_STREAM_SHARED || m_ulBufferMode == RENDER_STREAM_DIRECT) {
        return STATUS_SUCCESS;
    }
    const WAVEFORMATEX& format = m_Format.Format;
    ULONG size;
    if (format.nSamplesPerSec > 48000) {
        // One twentieth of a second, rounded down to whole frames. For 96000 Hz with 4-byte
        // frames: 384000 / 20 = 19200 bytes, which is 4800 frames.
        size = format.nBlockAlign * format.nSamplesPerSec / 20 / format.nBlockAlign * format.nBlockAlign;
    } else {
        // For 16-bit stereo this is 2 * 2 * 1168 = 4672 bytes, whatever the rate up to 48000 Hz.
        size = format.wBitsPerSample / 8 * format.nChannels * kLowRateFrames;
    }
    return m_Channel.AllocateBuffer(size, NULL);
}

// Records that this stream holds a use of the engine, which the destructor gives back through
// ReleaseEngineUse.
VOID CRenderStream::MarkEngineUse() {
    m_bEngineUse = TRUE;
}

// Undoes what the stream registered with its owner. The voice side goes first and the buffer last,
// because a voice still attached could pull from memory already freed. This part runs under the
// owner's mutex.
CRenderStream::~CRenderStream() {
    // Init never ran, so nothing was counted, referenced or allocated through the owner.
    if (m_pOwner == NULL) {
        return;
    }
    // The stream adds at most one to each rights count, so a set flag means exactly one to give
    // back.
    if (m_bCopyProtect) {
        m_pOwner->CountContentRights(-1, 0);
    }
    if (m_bDigitalOutputDisable) {
        m_pOwner->CountContentRights(0, -1);
    }
    PKMUTEX mutex = m_pOwner->OwnerMutex();
    KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, NULL);
    if (m_pConsumer != NULL) {
        // Detaches the voice from the mix before its source goes.
        m_pConsumer->Stop(1);
        m_pConsumer->Release();
        m_pConsumer = NULL;
    }
    if (m_pVoice != NULL) {
        m_pVoice->Release();
        m_pVoice = NULL;
    }
    if (m_bCounted) {
        m_pOwner->CountStream(m_ulBufferMode, -1);
    }
    // Given back only after the consumer and the voice are released, as both came from the engine.
    if (m_bEngineUse) {
        m_pOwner->ReleaseEngineUse();
    }
    // Pairs with the announcement made in SetState, which is sent once per stream, so nothing is
    // withdrawn if the stream never tried to run.
    if (m_ulBufferMode == RENDER_STREAM_DIRECT && m_bFormatAnnounced) {
        m_pOwner->NotifyStreamFormat(0, &m_Format.Format);
    }
    m_Channel.FreeBuffer();
    KeReleaseMutex(mutex, FALSE);
    // The mutex belongs to the owner and this may be the owner's last reference, so it is dropped
    // only after the mutex has been released.
    if (m_pOwnerReference != NULL) {
        m_pOwnerReference->Release();
        m_pOwnerReference = NULL;
    }
}

// ---------------------------------------------------------------- stream

STDMETHODIMP_(NTSTATUS) CRenderStream::SetFormat(PKSDATAFORMAT DataFormat) {
    PAGED_CODE();
    // ReadFrames counts in m_Format and copies from a buffer that ApplyFormat may replace, so the
    // format cannot change under a running stream.
    if (m_lState == KSSTATE_RUN) {
        return STATUS_UNSUCCESSFUL;
    }
    PWAVEFORMATEX wave = NULL;
    if (!NT_SUCCESS(m_pOwner->OwnerValidateFormat(DataFormat, &wave))) {
        return STATUS_UNSUCCESSFUL;
    }
    const WAVEFORMATEX& current = m_Format.Format;
    // Rate, channel count and sample size decide whether anything changes; the other fields, such
    // as the format tag, are not compared.
    if (wave->nSamplesPerSec == current.nSamplesPerSec && wave->nChannels == current.nChannels &&
        wave->wBitsPerSample == current.wBitsPerSample) {
        return STATUS_SUCCESS;
    }
    // An existing voice has to accept the format first. If it refuses, the stream returns with its
    // old format and buffer still in place. Any result other than zero counts as a refusal,
    // including positive success codes.
    if (m_pVoice != NULL) {
        IFxVoiceFormat* voiceFormat = NULL;
        if (!NT_SUCCESS(m_pVoice->QueryInterface(IID_IFxVoiceFormat, reinterpret_cast<PVOID*>(&voiceFormat))) ||
            voiceFormat == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        const HRESULT result = voiceFormat->SetFormat(wave);
        voiceFormat->Release();
        if (result != 0) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (m_Channel.Data() != NULL) {
        Silence(m_Channel.Data(), m_Channel.Allocated());
    }
    return ApplyFormat(wave);
}

// The requested interval is ignored and 10 ms is always the answer. The framing size is the bytes
// in that time: at 48000 Hz, 16-bit stereo, 480 frames * 2 * 2 = 1920.
STDMETHODIMP_(ULONG) CRenderStream::SetNotificationFreq(ULONG Interval, PULONG FramingSize) {
    UNREFERENCED_PARAMETER(Interval);
    const WAVEFORMATEX& format = m_Format.Format;
    if (FramingSize != NULL) {
        *FramingSize =
            format.nSamplesPerSec * RENDER_INTERVAL_MS / 1000 * (format.wBitsPerSample / 8) * format.nChannels;
    }
    return RENDER_INTERVAL_MS;
}

STDMETHODIMP_(NTSTATUS) CRenderStream::SetState(KSSTATE State) {
    PAGED_CODE();
    // ACQUIRE is treated as PAUSE, in the request here and in the stored state below, so moving
    // between the two does nothing.
    if (State == KSSTATE_ACQUIRE) {
        State = KSSTATE_PAUSE;
    }
    if (State != KSSTATE_STOP && State != KSSTATE_PAUSE && State != KSSTATE_RUN) {
        return STATUS_INVALID_PARAMETER;
    }
    const KSSTATE current = m_lState == KSSTATE_ACQUIRE ? KSSTATE_PAUSE : static_cast<KSSTATE>(m_lState);
    if (State == current) {
        return STATUS_SUCCESS;
    }
    if (State == KSSTATE_RUN) {
        // Announced once and remembered, so later runs do not repeat it. The flag makes the
        // destructor send the matching withdrawal, also when this attempt to run fails further
        // down.
        if (m_ulBufferMode == RENDER_STREAM_DIRECT && !m_bFormatAnnounced) {
            m_pOwner->NotifyStreamFormat(1, &m_Format.Format);
            m_bFormatAnnounced = TRUE;
        }
        // A stream that cannot run stays where it was, so the port does not
        // take it for running.
        if (m_Channel.Data() == NULL) {
            DbgPrint("[CRenderStream::SetState] RUN without a buffer\n");
            return STATUS_UNSUCCESSFUL;
        }
        // The first RUN creates the voice and later ones find it in place, so a pause only stops
        // it and does not lose it.
        NTSTATUS status = CreateStreamVoice();
        if (NT_SUCCESS(status)) {
            status = m_pVoice->Start();
        }
        if (!NT_SUCCESS(status)) {
            DbgPrint("[CRenderStream::SetState] the voice does not play: 0x%08X\n", status);
            return status;
        }
        m_ulTransferCount = m_Channel.BufferSize();
        // VirtualPosition measures elapsed time from this stamp.
        m_ullVirtRunTime = m_ullLastReadTime = KeQueryInterruptTime();
    } else {
        if (current == KSSTATE_RUN) {
            // Leaving RUN passes through PAUSE, also when STOP comes at once.
            m_ulTransferCount = RENDER_IDLE_TRANSFER;
            if (m_pVoice != NULL) {
                m_pVoice->Stop(1);
            }
        }
        if (State == KSSTATE_STOP) {
            // The voice was stopped above, before the rewind, so that its pulls do not move the
            // offset on again. The lock covers a read that is still in progress, and
            // PublishReadOffset relies on it being held.
            KIRQL oldIrql;
            KeAcquireSpinLock(&m_VirtLock, &oldIrql);
            m_ulReadOffset = 0;
            PublishReadOffset();
            // Makes VirtualPosition hold at zero again for the length of a negative delta on the
            // next run.
            m_bVirtMoving = FALSE;
            KeReleaseSpinLock(&m_VirtLock, oldIrql);
        }
    }
    // The state changes last. The failing paths return earlier and leave the old state, and
    // GetPosition does not see RUN until the voice has started and the time stamps are set.
    InterlockedExchange(&m_lState, State);
    return STATUS_SUCCESS;
}

// Makes the voice on first need and then keeps it, so callers can use m_pVoice after any success.
// SetState, SamplingRate, Enable3D and the property methods all rely on that, and a voice may
// therefore exist before the first RUN.
NTSTATUS CRenderStream::CreateStreamVoice() {
    if (m_pVoice != NULL) {
        return STATUS_SUCCESS;
    }
    IFxEngine* engine = m_pOwner->OwnerEngine();
    if (engine == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // Taken at creation only, which is why Enable3D and Ds3dProperty set m_ul3D before they come
    // here.
    m_ulVoice3D = m_ul3D;
    PWAVEFORMATEX format = &m_Format.Format;
    PUNKNOWN created = NULL;
    HRESULT result;
    switch (m_ulBufferMode) {
    case RENDER_STREAM_MIX_TAP:
        result = engine->CreateMixTap(&created, PullSource(), format);
        break;
    case RENDER_STREAM_MULTICHANNEL:
        result = engine->CreateMultichannelVoice(&created, PullSource(), format, 0);
        break;
    case RENDER_STREAM_DIRECT:
        result = engine->CreateDirectOutput(&created, PullSource(), format);
        // Without a direct output the stream plays as an ordinary voice; a
        // voice refused once is asked for again.
        for (int attempt = 0; attempt < 2 && (result < 0); ++attempt) {
            result = engine->CreateVoice(&created, PullSource(), format, m_ulVoice3D, 0);
        }
        break;
    default:
        result = engine->CreateVoice(&created, PullSource(), format, m_ulVoice3D, 0);
        break;
    }
    // A success code without an object is also treated as a failure. This is why created starts
    // out as NULL.
    if ((result < 0) || created == NULL) {
        DbgPrint("[CRenderStream::CreateStreamVoice] mode %lu: 0x%08X\n", m_ulBufferMode, result);
        // A negative HRESULT can be handed on as it is, because NT_SUCCESS also fails on negative
        // values.
        return (result < 0) ? static_cast<NTSTATUS>(result) : STATUS_UNSUCCESSFUL;
    }
    IFxVoice* voice = NULL;
    const NTSTATUS status = created->QueryInterface(IID_IFxVoice, reinterpret_cast<PVOID*>(&voice));
    // The query took a reference of its own, so the creation reference goes whether or not the
    // query succeeded.
    created->Release();
    if (!NT_SUCCESS(status) || voice == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The pointer must be stored first, because PushChannelGains does nothing without a voice. The
    // call brings in volumes and levels that were set before the voice existed.
    m_pVoice = voice;
    PushChannelGains();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CRenderStream::GetPosition(PULONG Position) {
    if (Position == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The clock-based position is used only while running with a buffer; in every other case the
    // answer is the offset of the last read.
    if (m_ulVirtMode != 0 && m_lState == KSSTATE_RUN && m_Channel.Allocated() != 0) {
        *Position = VirtualPosition();
    } else {
        *Position = m_ulReadOffset;
    }
    return STATUS_SUCCESS;
}

// Derives the play position from time since RUN instead of from completed reads, so it moves
// smoothly between pulls. With a delta of -1 ms, 192000 bytes a second and a 4672-byte buffer, 31
// ms after RUN gives 30 ms, or 5760 bytes, which wraps to 1088.
ULONG CRenderStream::VirtualPosition() {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_VirtLock, &oldIrql);
    const LONGLONG now = static_cast<LONGLONG>(KeQueryInterruptTime());
    const LONGLONG sinceRun = now - static_cast<LONGLONG>(m_ullVirtRunTime);
    const LONGLONG size = m_Channel.Allocated();
    // Interrupt time counts in 100 ns units, so a millisecond of delta is 10000 of them.
    const LONGLONG elapsed = static_cast<LONGLONG>(m_lVirtDeltaMs) * 10000 + sinceRun;
    // Dividing by 1000 first keeps the product small, at the cost of moving in steps of 0.1 ms.
    // For 30 ms: 300000 / 1000 * 192000 / 10000 = 5760.
    const LONGLONG bytes = elapsed / 1000 * static_cast<LONGLONG>(m_Format.Format.nAvgBytesPerSec) / 10000;
    // The remainder of a negative count is negative, so the size is added and the remainder taken
    // again: -192 in a buffer of 4672 bytes becomes 4480.
    ULONG position = size != 0 ? static_cast<ULONG>(((bytes % size) + size) % size) : 0;
    // Until the lag has passed, the count is zero or below and would wrap to the end of the
    // buffer, so the position is held at zero. Once it has moved, the flag ends the hold until a
    // stop clears it.
    if (!m_bVirtMoving && m_lVirtDeltaMs < 0 && sinceRun <= -static_cast<LONGLONG>(m_lVirtDeltaMs) * 10000) {
        position = 0;
    } else {
        m_bVirtMoving = TRUE;
    }
    KeReleaseSpinLock(&m_VirtLock, oldIrql);
    // Rounds down to the start of a frame, so 1923 with 4-byte frames is reported as 1920.
    return position / m_Format.Format.nBlockAlign * m_Format.Format.nBlockAlign;
}

// Converts a byte position, in place, to time in 100 ns units. With 4-byte frames at 48000 Hz,
// 1920 bytes give 2500000 * 1920 / 48000 = 100000, which is 10 ms.
STDMETHODIMP_(NTSTATUS) CRenderStream::NormalizePhysicalPosition(PLONGLONG PhysicalPosition) {
    const WAVEFORMATEX& format = m_Format.Format;
    const LONGLONG frameBytes = static_cast<LONGLONG>(format.nChannels) * (format.wBitsPerSample / 8);
    *PhysicalPosition = (10000000 / frameBytes) * *PhysicalPosition / static_cast<LONGLONG>(format.nSamplesPerSec);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CRenderStream::Silence(PVOID Buffer, ULONG ByteCount) {
    // A span that is not inside the channel's buffer is left untouched, without an error.
    // Eight-bit samples are unsigned, so their silence is the midpoint 0x80 and not zero.
    if (m_Channel.SpanInside(Buffer, ByteCount)) {
        RtlFillMemory(Buffer, ByteCount, m_Format.Format.wBitsPerSample == 8 ? 0x80 : 0);
    }
}

// Tells the owner only about changes, so repeating the same rights does not count the stream
// twice, and clearing a right takes back exactly what was added.
STDMETHODIMP_(NTSTATUS) CRenderStream::SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) {
    UNREFERENCED_PARAMETER(ContentId);
    if (DrmRights == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const BOOLEAN copyProtect = DrmRights->CopyProtect != FALSE;
    const BOOLEAN digitalOutputDisable = DrmRights->DigitalOutputDisable != FALSE;
    if (copyProtect != m_bCopyProtect) {
        m_bCopyProtect = copyProtect;
        m_pOwner->CountContentRights(copyProtect ? 1 : -1, 0);
    }
    if (digitalOutputDisable != m_bDigitalOutputDisable) {
        m_bDigitalOutputDisable = digitalOutputDisable;
        m_pOwner->CountContentRights(0, digitalOutputDisable ? 1 : -1);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- pull source

STDMETHODIMP_(NTSTATUS) CRenderStream::ReadFrames(PVOID Destination, ULONG Frames) {
    const ULONG blockAlign = m_Format.Format.nBlockAlign;
    // Computed in 64 bits, so that a huge frame count cannot wrap to a small number and pass the
    // size check below.
    const ULONGLONG wanted = static_cast<ULONGLONG>(Frames) * blockAlign;
    // A stop resets the read offset under the same lock, while a tick may be
    // reading.
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_VirtLock, &oldIrql);
    NTSTATUS status = STATUS_SUCCESS;
    if (m_Channel.Data() == NULL || wanted > m_Channel.Allocated()) {
        // More than one lap of the buffer cannot be read from it: the voice
        // plays silence and the stream keeps its place.
        RtlFillMemory(Destination, static_cast<SIZE_T>(wanted), m_Format.Format.wBitsPerSample == 8 ? 0x80 : 0);
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        const ULONG bytes = static_cast<ULONG>(wanted);
        // The copy is split where the buffer ends. With 4672 bytes, an offset of 4000 and 1920
        // wanted, 672 bytes come from the end and 1248 from the start, and the new offset is 1248.
        // Without a wrap the second copy has length zero.
        const ULONG first =
            bytes < m_Channel.Allocated() - m_ulReadOffset ? bytes : m_Channel.Allocated() - m_ulReadOffset;
        auto out = static_cast<PUCHAR>(Destination);
        RtlCopyMemory(out, m_Channel.Data() + m_ulReadOffset, first);
        RtlCopyMemory(out + first, m_Channel.Data(), bytes - first);
        m_ulReadOffset = (m_ulReadOffset + bytes) % m_Channel.Allocated();
        PublishReadOffset();
        if (m_ulVirtMode != 0) {
            m_ullLastReadTime = KeQueryInterruptTime();
        }
    }
    KeReleaseSpinLock(&m_VirtLock, oldIrql);
    return status;
}

STDMETHODIMP_(NTSTATUS) CRenderStream::SetConsumer(IFxVoice* Consumer) {
    // The new consumer is referenced before the old one is released, so passing the same consumer
    // again cannot destroy it in between. NULL detaches the current one.
    if (Consumer != NULL) {
        Consumer->AddRef();
    }
    IFxVoice* old = m_pConsumer;
    m_pConsumer = Consumer;
    if (old != NULL) {
        old->Release();
    }
    return STATUS_SUCCESS;
}

// Shows the client how far the stream has read: in bytes through the header block, or in frames
// through the shared buffer, where 1920 bytes of 4-byte frames become 480. Both callers hold
// m_VirtLock, so the published value matches the offset they have just set.
VOID CRenderStream::PublishReadOffset() {
    if (m_Channel.Header() != NULL) {
        m_Channel.Header()[1] = m_ulReadOffset;
    } else if (m_Channel.SharedBuffer() != NULL) {
        m_Channel.SharedBuffer()->SetHeaderValue1(m_ulReadOffset / m_Format.Format.nBlockAlign);
    }
}

// ---------------------------------------------------------------- volume

ULONG CRenderStream::ChannelCount() const {
    // Mono counts as two channels, so the front pair always has entries to set and to push.
    const ULONG channels = m_Format.Format.nChannels;
    return channels > 2 ? channels : 2;
}

// Recomputes every channel from the stored volume, level and scale, so the setters need only store
// their value and call this. Without a voice nothing is sent, and CreateStreamVoice calls again
// once there is one.
VOID CRenderStream::PushChannelGains() {
    if (m_pVoice == NULL) {
        return;
    }
    for (ULONG c = 0; c < ChannelCount(); ++c) {
        ULONG gain = DbPairToLinear(m_Volume[c], m_Level[c]);
        if (m_Scale[c] != UNITY_SCALE) {
            // The product is formed in 64 bits so it cannot overflow. A gain of 0x8000 with a
            // scale of 0x8000 becomes 0x4000.
            gain = static_cast<ULONG>(static_cast<ULONGLONG>(gain) * m_Scale[c] >> 16);
        }
        // The limits apply after scaling, so even a gain scaled to zero is raised to the minimum.
        // The maximum is checked last and wins if the two limits cross.
        if (gain < m_ulMinSensGain) {
            gain = m_ulMinSensGain;
        }
        if (gain > m_ulMaxSensGain) {
            gain = m_ulMaxSensGain;
        }
        m_pVoice->SetChannelVolume(static_cast<LONG>(c), gain);
    }
}

// Copies the front pair to the other channels: the centre pair takes the
// louder front value, or with Larger clear (the scales) the front pair itself.
VOID CRenderStream::FanOut(PLONG Values, BOOLEAN Larger) {
    const ULONG channels = m_Format.Format.nChannels;
    // Other layouts, stereo among them, have no copies to make and keep each channel as it was
    // set.
    if (channels != 4 && channels != 6 && channels != 8) {
        return;
    }
    if (channels == 4) {
        Values[2] = Values[0];
        Values[3] = Values[1];
        return;
    }
    Values[4] = Values[0];
    Values[5] = Values[1];
    if (channels == 8) {
        Values[6] = Values[0];
        Values[7] = Values[1];
    }
    if (Larger) {
        // The parameter hides the function of the same name, hence the global qualifier. Front
        // values of -600 and -300 put -300 in both channels 2 and 3.
        Values[2] = Values[3] = ::Larger(Values[0], Values[1]);
    } else {
        Values[2] = Values[0];
        Values[3] = Values[1];
    }
}

// A negative channel means all channels when setting and channel 0 when getting. The scale is
// stored along with the volume, and GET does not return it.
STDMETHODIMP_(NTSTATUS) CRenderStream::ChannelVolume(ULONG Verb, LONG Channel, PLONG Value, ULONG Scale) {
    if (Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const LONG channels = static_cast<LONG>(ChannelCount());
    if (Verb == STREAM_VERB_GET) {
        if (Channel >= channels) {
            return STATUS_INVALID_PARAMETER;
        }
        *Value = m_Volume[Channel < 0 ? 0 : Channel];
        return STATUS_SUCCESS;
    }
    if (Verb != STREAM_VERB_SET || Channel >= channels) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Channel < 0) {
        for (LONG c = 0; c < channels; ++c) {
            m_Volume[c] = *Value;
            m_Scale[c] = Scale;
        }
    } else {
        m_Volume[Channel] = *Value;
        m_Scale[Channel] = Scale;
        // With 4, 6 or 8 channels this rewrites the channels from 2 up, so only the front pair
        // keeps values of its own. The scales are copied and not compared, so viewing them as
        // signed numbers does no harm.
        FanOut(m_Volume, TRUE);
        FanOut(reinterpret_cast<PLONG>(m_Scale), FALSE);
    }
    PushChannelGains();
    return STATUS_SUCCESS;
}

// Works like ChannelVolume on a second set of values without scales. PushChannelGains combines the
// two for each channel, so neither setter overwrites the other's value.
STDMETHODIMP_(NTSTATUS) CRenderStream::ChannelLevel(ULONG Verb, LONG Channel, PLONG Value) {
    if (Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const LONG channels = static_cast<LONG>(ChannelCount());
    if (Verb == STREAM_VERB_GET) {
        if (Channel >= channels) {
            return STATUS_INVALID_PARAMETER;
        }
        *Value = m_Level[Channel < 0 ? 0 : Channel];
        return STATUS_SUCCESS;
    }
    if (Verb != STREAM_VERB_SET || Channel >= channels) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Channel < 0) {
        for (LONG c = 0; c < channels; ++c) {
            m_Level[c] = *Value;
        }
    } else {
        m_Level[Channel] = *Value;
        FanOut(m_Level, TRUE);
    }
    PushChannelGains();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CRenderStream::SamplingRate(ULONG Verb, PULONG Value) {
    PAGED_CODE();
    if (Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Verb == STREAM_VERB_GET) {
        // Zero means no rate has been set. The format's rate is then stored as the current one and
        // returned.
        if (m_ulRateOverride == 0) {
            m_ulRateOverride = m_Format.Format.nSamplesPerSec;
        }
        *Value = m_ulRateOverride;
        return STATUS_SUCCESS;
    }
    if (Verb != STREAM_VERB_SET) {
        return STATUS_INVALID_PARAMETER;
    }
    // The voice carries the playback rate, so setting one creates the voice if needed. The new
    // value is stored only after that has succeeded.
    const NTSTATUS status = CreateStreamVoice();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_ulRateOverride = *Value;
    m_pVoice->SetFrequency(*Value);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- 3D

STDMETHODIMP_(NTSTATUS) CRenderStream::Enable3D(ULONG Verb, PULONG Value) {
    PAGED_CODE();
    if (Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Verb == STREAM_VERB_GET) {
        *Value = m_ul3D;
        return STATUS_SUCCESS;
    }
    if (Verb != STREAM_VERB_SET) {
        return STATUS_INVALID_PARAMETER;
    }
    // Stored first, because a voice created on the next line takes this value. Clearing it creates
    // no voice.
    m_ul3D = *Value;
    return m_ul3D != 0 ? CreateStreamVoice() : STATUS_SUCCESS;
}

// Creates the voice if there is none and asks it for its property interface. On success the caller
// owns a reference and must release it; on failure the pointer is NULL.
NTSTATUS CRenderStream::VoicePropertyInterface(IFxVoiceProperties** Properties) {
    *Properties = NULL;
    if (!NT_SUCCESS(CreateStreamVoice()) ||
        !NT_SUCCESS(m_pVoice->QueryInterface(IID_IFxVoiceProperties, reinterpret_cast<PVOID*>(Properties))) ||
        *Properties == NULL) {
        *Properties = NULL;
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

namespace {

// A missing instance, or one shorter than four bytes, reads as zero and is not refused.
ULONG FirstInstanceWord(PPCPROPERTY_REQUEST Request) {
    return Request->Instance != NULL && Request->InstanceSize >= sizeof(ULONG) ? *static_cast<PULONG>(Request->Instance)
                                                                               : 0;
}

// Positive success codes count as success. The particular error code is not passed on.
NTSTATUS FromVoice(HRESULT Result) {
    return Result >= 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Writes the support answer: a whole description, or the access flags alone.
NTSTATUS AnswerSupport(PPCPROPERTY_REQUEST Request, ULONG AccessFlags) {
    if (Request->Value == NULL || Request->ValueSize < sizeof(ULONG)) {
        return STATUS_UNSUCCESSFUL;
    }
    // A buffer of at least four bytes but shorter than the description gets the flags alone. In
    // both cases ValueSize becomes the number of bytes written.
    if (Request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
        auto description = static_cast<PKSPROPERTY_DESCRIPTION>(Request->Value);
        description->AccessFlags = AccessFlags;
        description->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
        description->PropTypeSet.Set = KSPROPTYPESETID_General;
        description->PropTypeSet.Id = 11;
        description->PropTypeSet.Flags = 0;
        description->MembersListCount = 0;
        description->Reserved = 0;
        Request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    } else {
        *static_cast<PULONG>(Request->Value) = AccessFlags;
        Request->ValueSize = sizeof(ULONG);
    }
    return STATUS_SUCCESS;
}

}  // namespace

// Passes one DirectSound 3D request to the voice under the set id given by the caller. Id 0 is the
// ALL record, which has to be converted between its two layouts; other ids use the caller's buffer
// directly.
NTSTATUS CRenderStream::Ds3dProperty(PPCPROPERTY_REQUEST Request, REFGUID VoiceSet) {
    PAGED_CODE();
    const ULONG id = Request->PropertyItem->Id;
    // Support is answered before the id check and before 3D is switched on, so merely asking does
    // not turn the stream into a 3D one.
    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        return VoicePropertySupport(Request);
    }
    if (id > kDs3dHighestId) {
        return STATUS_UNSUCCESSFUL;
    }
    // The ALL record is read and written whole: a shorter value is refused
    // before anything is touched.
    if (id == 0 && (Request->Value == NULL || Request->ValueSize < kDs3dAllKsBytes)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Using a 3D property switches 3D on. It has to happen before the voice is created on the next
    // lines, and it stays on even if that fails.
    m_ul3D = 1;
    IFxVoiceProperties* properties = NULL;
    NTSTATUS status = VoicePropertyInterface(&properties);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    FX_VOICE_PROPERTY_REQUEST request = {VoiceSet, id, Request->PropertyItem->Flags, FirstInstanceWord(Request), 0};
    if (Request->Verb & KSPROPERTY_TYPE_GET) {
        if (id == 0) {
            ULONG all[kDs3dAllBytes / sizeof(ULONG)] = {kDs3dAllBytes};
            ULONG returned = 0;
            status = FromVoice(
                properties->Get(&request, Request->Instance, Request->InstanceSize, all, sizeof(all), &returned));
            if (NT_SUCCESS(status)) {
                // Skips the size word, so fifteen words, 60 bytes, reach the caller. The local
                // record leaves the caller's buffer unwritten when the voice fails.
                RtlCopyMemory(Request->Value, &all[1], kDs3dAllKsBytes);
                Request->ValueSize = kDs3dAllKsBytes;
            }
        } else {
            ULONG returned = 0;
            status = FromVoice(properties->Get(&request, Request->Instance, Request->InstanceSize, Request->Value,
                                               Request->ValueSize, &returned));
            if (NT_SUCCESS(status)) {
                Request->ValueSize = returned;
            }
        }
    } else if (Request->Verb & KSPROPERTY_TYPE_SET) {
        if (id == 0) {
            // The size word goes in front of the caller's 60 bytes, giving the voice the 64-byte
            // record.
            ULONG all[kDs3dAllBytes / sizeof(ULONG)] = {kDs3dAllBytes};
            RtlCopyMemory(&all[1], Request->Value, kDs3dAllKsBytes);
            status = FromVoice(properties->Set(&request, Request->Instance, Request->InstanceSize, all, sizeof(all)));
        } else {
            status = FromVoice(properties->Set(&request, Request->Instance, Request->InstanceSize, Request->Value,
                                               Request->ValueSize));
        }
    } else {
        status = STATUS_INVALID_PARAMETER;
    }
    properties->Release();
    return status;
}

STDMETHODIMP_(NTSTATUS) CRenderStream::Ds3dBufferProperty(PPCPROPERTY_REQUEST Request) {
    return Ds3dProperty(Request, DSPROPSETID_DirectSound3DBuffer);
}

STDMETHODIMP_(NTSTATUS) CRenderStream::Ds3dListenerProperty(PPCPROPERTY_REQUEST Request) {
    return Ds3dProperty(Request, DSPROPSETID_DirectSound3DListener);
}

STDMETHODIMP_(NTSTATUS) CRenderStream::VoiceProperty(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    // Unlike the DirectSound 3D requests, these do not switch 3D on; it must be on already.
    if (m_ul3D == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    const PCPROPERTY_ITEM* item = Request->PropertyItem;
    if (IsEqualGUIDAligned(*item->Set, PROPSETID_Fx3DEngine) && item->Id == kEnvironmentId) {
        if (!(Request->Verb & KSPROPERTY_TYPE_SET)) {
            return STATUS_UNSUCCESSFUL;
        }
        // The value is an environment record followed by its enable word.
        if (Request->Value == NULL || Request->ValueSize < kEnvironmentFlagOffset + sizeof(ULONG)) {
            return STATUS_INVALID_PARAMETER;
        }
        // The environment belongs to the owner's global reverb and not to this voice. Without a
        // reverb the request still succeeds and has no effect.
        IFxGlobalReverb* reverb = m_pOwner->OwnerGlobalReverb();
        if (reverb != NULL) {
            const ULONG enable =
                *reinterpret_cast<PULONG>(static_cast<PUCHAR>(Request->Value) + kEnvironmentFlagOffset);
            reverb->SetEnvironment(static_cast<const FX_ENVIRONMENT*>(Request->Value),
                                   enable != 0 ? FX_REVERB_ENABLE | FX_REVERB_CUSTOM_RECORD : FX_REVERB_CUSTOM_RECORD);
        }
        return STATUS_SUCCESS;
    }
    IFxVoiceProperties* properties = NULL;
    NTSTATUS status = VoicePropertyInterface(&properties);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    FX_VOICE_PROPERTY_REQUEST request = {*item->Set, item->Id, Request->Verb, FirstInstanceWord(Request), 0};
    if (Request->Verb & KSPROPERTY_TYPE_SET) {
        status = FromVoice(
            properties->Set(&request, Request->Instance, Request->InstanceSize, Request->Value, Request->ValueSize));
    } else if (Request->Verb & KSPROPERTY_TYPE_GET) {
        ULONG returned = 0;
        status = FromVoice(properties->Get(&request, Request->Instance, Request->InstanceSize, Request->Value,
                                           Request->ValueSize, &returned));
        if (NT_SUCCESS(status)) {
            Request->ValueSize = returned;
        }
    } else {
        status = STATUS_INVALID_PARAMETER;
    }
    properties->Release();
    return status;
}

// Reports which verbs a property accepts. With 3D off the answer is no access at all, given
// without creating a voice; otherwise the voice may have to be created just to be asked.
STDMETHODIMP_(NTSTATUS) CRenderStream::VoicePropertySupport(PPCPROPERTY_REQUEST Request) {
    PAGED_CODE();
    if (Request->Value == NULL || Request->ValueSize < sizeof(ULONG)) {
        return STATUS_UNSUCCESSFUL;
    }
    const PCPROPERTY_ITEM* item = Request->PropertyItem;
    ULONG access = 0;
    if (m_ul3D == 0) {
        access = 0;
    } else if (IsEqualGUIDAligned(*item->Set, PROPSETID_Fx3DEngine) && item->Id == kEnvironmentId) {
        access = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_SET;
    } else {
        IFxVoiceProperties* properties = NULL;
        NTSTATUS status = VoicePropertyInterface(&properties);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // The DirectSound 3D sets reach the voice under its own set ids.
        const GUID* set = item->Set;
        if (IsEqualGUIDAligned(*set, KSPROPSETID_DirectSound3DBuffer)) {
            set = &DSPROPSETID_DirectSound3DBuffer;
        } else if (IsEqualGUIDAligned(*set, KSPROPSETID_DirectSound3DListener)) {
            set = &DSPROPSETID_DirectSound3DListener;
        }
        // Starts at zero, so if the voice reports nothing, the answer is basic support alone.
        ULONG support = 0;
        properties->QuerySupport(*set, item->Id, &support);
        properties->Release();
        access = KSPROPERTY_TYPE_BASICSUPPORT;
        if (support & FX_VOICE_PROPERTY_GET) {
            access |= KSPROPERTY_TYPE_GET;
        }
        if (support & FX_VOICE_PROPERTY_SET) {
            access |= KSPROPERTY_TYPE_SET;
        }
    }
    return AnswerSupport(Request, access);
}

// ---------------------------------------------------------------- the buffer

CRenderStream::CChannel::CChannel(PUNKNOWN OuterUnknown, CRenderStream* Stream)
    : CDmaChannelBuffer(OuterUnknown, RENDER_BUFFER_POOL_TAG, RENDER_MAXIMUM_BUFFER), m_pStream(Stream) {}

// In the shared and direct modes the buffer is a shared object that the client can also open,
// built here and handed to the base class. Other modes, and a size of zero, use the base class's
// own allocation.
STDMETHODIMP_(NTSTATUS)
CRenderStream::CChannel::AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) {
    const ULONG mode = m_pStream->m_ulBufferMode;
    if (BufferSize == 0 || (mode != RENDER_STREAM_SHARED && mode != RENDER_STREAM_DIRECT)) {
        return CDmaChannelBuffer::AllocateBuffer(BufferSize, PhysicalAddressConstraint);
    }
    // ReadFrames refuses a pull larger than the buffer, so a client ring
    // below one engine period's pull would never play: hold at least that.
    const WAVEFORMATEX& format = m_pStream->m_Format.Format;
    // The least size is the largest pull in frames times the frame size, in 64 bits so that the
    // range check below means something. If the largest pull were 1000 frames of 4 bytes, a
    // request for 2048 bytes would be raised to 4000.
    const ULONGLONG least =
        ULONGLONG(FxVoiceLargestPull(format.nSamplesPerSec, m_pStream->m_pOwner->OwnerEngineRate())) *
        format.nBlockAlign;
    if (least > MAXULONG) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (BufferSize < least) {
        DbgPrint("[CRenderStream::AllocateBuffer] %lu bytes raised to %lu\n", BufferSize, ULONG(least));
        BufferSize = static_cast<ULONG>(least);
    }
    PSHAREDBUFFER shared = NULL;
    if (!NT_SUCCESS(CSharedBuffer::Create(&shared, 0, BufferSize)) || shared == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PVOID data = shared->GetData();
    // The buffer is filled with silence and its published position set to zero before AdoptBuffer
    // installs it, so that neither the voice nor the client finds leftover data in it.
    RtlFillMemory(data, BufferSize, FillByte());
    shared->SetHeaderValue1(0);
    AdoptBuffer(shared, data, BufferSize);
    return STATUS_SUCCESS;
}
