// CDtsEncoderStream: PCM ring, the DTS frames each data call finds waiting,
// and the IEC 61937 bursts handed on from the stream's two-burst ring.
#include "DtsEncoderStream.h"

namespace {

constexpr ULONG kStreamTag = 0x45535444u;  // "DTSE"

}  // namespace

CDtsEncoderStream::CDtsEncoderStream(PUNKNOWN OuterUnknown, PANALOGOUTPUT Downstream)
    : CUnknown(OuterUnknown), m_pDownstream(Downstream) {
    m_pDownstream->AddRef();
}

CDtsEncoderStream::~CDtsEncoderStream() {
    POUTPUTSOURCESLOT slot = NULL;
    if (NT_SUCCESS(m_pDownstream->QueryInterface(IID_IOutputSourceSlot, reinterpret_cast<PVOID*>(&slot)))) {
        slot->SetSource(NULL);
        slot->Release();
    }
    m_pDownstream->AttachSource(IID_IFxAudioElement, NULL);
    m_pDownstream->Close();
    m_pDownstream->Release();
    // A downstream that never detached still holds the control link.
    if (m_pControl != NULL) {
        m_pControl->Release();
        m_pControl = NULL;
    }
    FreeBuffers();
}

STDMETHODIMP_(NTSTATUS) CDtsEncoderStream::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IAnalogOutput)) {
        *Object = PVOID(static_cast<PANALOGOUTPUT>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IFxAudioElement)) {
        *Object = PVOID(static_cast<PFXAUDIOELEMENT>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IFxAudioSink)) {
        *Object = PVOID(static_cast<PFXAUDIOSINK>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IOutputInfo)) {
        *Object = PVOID(static_cast<POUTPUTINFO>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IRingSource)) {
        *Object = PVOID(static_cast<PRINGSOURCE>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IOutputSourceSlot)) {
        *Object = PVOID(static_cast<POUTPUTSOURCESLOT>(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

VOID CDtsEncoderStream::FreeBuffers() {
    if (m_pRing != NULL) {
        ExFreePoolWithTag(m_pRing, kStreamTag);
        m_pRing = NULL;
    }
    if (m_pEncoder != NULL) {
        m_pEncoder->Free();
        m_pEncoder = NULL;
    }
}

// ---------------------------------------------------------------- set-up

STDMETHODIMP_(NTSTATUS) CDtsEncoderStream::Open(const WAVEFORMATEX* Format) {
    PAGED_CODE();
    if (Format == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pEncoder != NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The encoder reads whole 16-bit or 32-bit samples; packed 24-bit
    // frames would be read at the wrong stride.
    if (Format->nChannels != DTS_INPUT_CHANNELS || Format->nSamplesPerSec != 48000 ||
        (Format->wBitsPerSample != 16 && Format->wBitsPerSample != 32)) {
        DbgPrint("[CDtsEncoderStream::Init] refused: %u channels, %u bits, %lu Hz\n", Format->nChannels,
                 Format->wBitsPerSample, Format->nSamplesPerSec);
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = CDtsEncoder::Create(Format->wBitsPerSample, &m_pEncoder);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_ulWriteOffset = 0;
    m_ulReadOffset = 0;
    m_ulBurstReadOffset = 0;
    m_pUpstream = NULL;
    m_bEmpty = TRUE;
    RtlZeroMemory(m_BurstRing, sizeof(m_BurstRing));
    // The first frame goes into the second half, so the first half's silence
    // is handed out while the first 512 frames arrive.
    m_pFillHalf = m_BurstRing + DTS_BURST_BYTES;

    m_InputFormat = *Format;
    m_ulInputFrameBytes = DTS_INPUT_CHANNELS * (Format->wBitsPerSample / 8);
    m_ulOutputFrameBytes = DTS_STREAM_OUTPUT_FRAME;
    m_ulRingSize = DTS_STREAM_RING_FRAMES * m_ulInputFrameBytes;
    m_pRing = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, m_ulRingSize, kStreamTag));
    if (m_pRing == NULL) {
        FreeBuffers();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pRing, m_ulRingSize);

    // What the writer sees: 16-bit stereo at 48 kHz carrying bursts.
    m_OutputFormat = {WAVE_FORMAT_DOLBY_AC3_SPDIF, 2,  48000, 48000 * DTS_STREAM_OUTPUT_FRAME,
                      DTS_STREAM_OUTPUT_FRAME,     16, 0};
    status = m_pDownstream->Open(&m_OutputFormat);
    if (NT_SUCCESS(status)) {
        POUTPUTSOURCESLOT slot = NULL;
        status = m_pDownstream->QueryInterface(IID_IOutputSourceSlot, reinterpret_cast<PVOID*>(&slot));
        if (NT_SUCCESS(status)) {
            status = slot->SetSource(static_cast<PRINGSOURCE>(this));
            slot->Release();
        }
        if (!NT_SUCCESS(status)) {
            m_pDownstream->Close();
        }
    }
    if (!NT_SUCCESS(status)) {
        FreeBuffers();
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CDtsEncoderStream::Close() {
    // The data calls check for the encoder, so none runs on a freed block.
    if (m_pEncoder != NULL) {
        m_pEncoder->Free();
        m_pEncoder = NULL;
    }
    return m_pDownstream->Close();
}

STDMETHODIMP_(NTSTATUS) CDtsEncoderStream::AttachSource(REFIID Iid, PUNKNOWN Upstream) {
    if (!IsEqualGUIDAligned(Iid, IID_IFxAudioElement)) {
        return STATUS_UNSUCCESSFUL;
    }
    auto upstream = reinterpret_cast<PFXAUDIOELEMENT>(Upstream);
    if (upstream != NULL) {
        if (m_pUpstream != NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        m_pUpstream = upstream;
        m_pUpstream->SetSink(static_cast<PFXAUDIOSINK>(this));
        return m_pDownstream->AttachSource(Iid, reinterpret_cast<PUNKNOWN>(static_cast<PFXAUDIOELEMENT>(this)));
    }
    if (m_pUpstream == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    m_pUpstream->SetSink(NULL);
    m_pUpstream = NULL;
    return m_pDownstream->AttachSource(Iid, NULL);
}

STDMETHODIMP_(NTSTATUS) CDtsEncoderStream::SetSink(IFxAudioSink* Control) {
    if ((Control != NULL) == (m_pControl != NULL)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Control != NULL) {
        Control->AddRef();
        m_pControl = Control;
    } else {
        m_pControl->Release();
        m_pControl = NULL;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CDtsEncoderStream::SetSource(PRINGSOURCE Source) {
    if ((Source != NULL) == (m_pSource != NULL)) {
        return STATUS_UNSUCCESSFUL;
    }
    m_pSource = Source;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- control

STDMETHODIMP_(NTSTATUS) CDtsEncoderStream::Start() {
    return m_pControl != NULL ? m_pControl->Start() : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CDtsEncoderStream::Stop(ULONG Flags) {
    return m_pControl != NULL ? m_pControl->Stop(Flags) : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CDtsEncoderStream::Write() {
    return m_pControl != NULL ? m_pControl->Write() : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CDtsEncoderStream::GetQueued(PULONG Frames) {
    *Frames = 0;
    if (m_pControl == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The chain's whole queue: what the writer holds and the PCM frames not
    // yet encoded (one output frame per input frame at 48 kHz).
    ULONG downstream = 0;
    const NTSTATUS status = m_pControl->GetQueued(&downstream);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *Frames = downstream + QueuedBytes() / m_ulInputFrameBytes;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CDtsEncoderStream::SetWritePosition(ULONG Frames) {
    if (m_pControl == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS status = m_pControl->SetWritePosition(Frames);
    if (NT_SUCCESS(status)) {
        // Buffered PCM is dropped: encoding starts again from new input.
        m_ulReadOffset = m_ulWriteOffset;
        m_bEmpty = TRUE;
    }
    return status;
}

STDMETHODIMP_(BOOL) CDtsEncoderStream::HasRoom(ULONG Frames) {
    if (m_pControl == NULL) {
        return FALSE;
    }
    const BOOL room = m_bEmpty || ULONGLONG(Frames) * m_ulInputFrameBytes <= FreeBytes();
    return m_pControl->HasRoom(Frames) ? room : FALSE;
}

STDMETHODIMP_(NTSTATUS) CDtsEncoderStream::GetWriteOffset(PULONG Bytes) {
    *Bytes = m_ulWriteOffset;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- data

ULONG CDtsEncoderStream::QueuedBytes() const {
    // Equal offsets mean empty or full; the flag tells which.
    if (m_ulWriteOffset == m_ulReadOffset) {
        return m_bEmpty ? 0 : m_ulRingSize;
    }
    return (m_ulRingSize - m_ulReadOffset + m_ulWriteOffset) % m_ulRingSize;
}

VOID CDtsEncoderStream::AddToRing(const UCHAR* Data, ULONG Bytes) {
    // What does not fit is dropped rather than written over PCM that has not
    // been encoded yet.
    const ULONG room = FreeBytes();
    const ULONG kept = Bytes < room ? Bytes : room;
    if (kept < Bytes) {
        const ULONG dropped = (Bytes - kept) / m_ulInputFrameBytes;
        m_ullDroppedFrames += dropped;
        DbgPrint("[CDtsEncoderStream::GetData] ring full: %lu frames dropped, %llu in all\n", dropped,
                 m_ullDroppedFrames);
    }
    ULONG left = kept;
    while (left != 0) {
        const ULONG toEnd = m_ulRingSize - m_ulWriteOffset;
        const ULONG piece = left < toEnd ? left : toEnd;
        RtlCopyMemory(m_pRing + m_ulWriteOffset, Data, piece);
        m_ulWriteOffset = (m_ulWriteOffset + piece) % m_ulRingSize;
        Data += piece;
        left -= piece;
    }
    if (kept != 0) {
        m_bEmpty = FALSE;
    }
}

VOID CDtsEncoderStream::EncodeWaitingFrames() {
    // One frame a call at most: calls of up to 512 frames (a 2 ms tick
    // brings 96) find it encoded before their output reaches its half.
    if (QueuedBytes() / m_ulInputFrameBytes >= DTS_FRAME_SAMPLES) {
        EncodeFrame();
    }
}

VOID CDtsEncoderStream::EncodeFrame() {
    auto work = reinterpret_cast<PUCHAR>(m_FrameWork);
    ULONG left = DTS_FRAME_SAMPLES * m_ulInputFrameBytes;
    while (left != 0) {
        const ULONG toEnd = m_ulRingSize - m_ulReadOffset;
        const ULONG piece = left < toEnd ? left : toEnd;
        RtlCopyMemory(work, m_pRing + m_ulReadOffset, piece);
        m_ulReadOffset = (m_ulReadOffset + piece) % m_ulRingSize;
        work += piece;
        left -= piece;
    }
    if (m_ulReadOffset == m_ulWriteOffset) {
        m_bEmpty = TRUE;
    }
    m_pEncoder->EncodeFrame(m_FrameWork, m_pFillHalf);
    m_pFillHalf = m_pFillHalf == m_BurstRing ? m_BurstRing + DTS_BURST_BYTES : m_BurstRing;
}

STDMETHODIMP_(NTSTATUS)
CDtsEncoderStream::GetBuffers(PUCHAR* First, PULONG FirstBytes, PUCHAR* Second, PULONG SecondBytes) {
    *First = NULL;
    *FirstBytes = 0;
    *Second = NULL;
    *SecondBytes = 0;
    if (m_pUpstream == NULL || m_pSource == NULL || m_pRing == NULL || m_pEncoder == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    PUCHAR in[2] = {NULL, NULL};
    ULONG inBytes[2] = {0, 0};
    NTSTATUS status = m_pSource->GetBuffers(&in[0], &inBytes[0], &in[1], &inBytes[1]);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG received = 0;
    for (ULONG i = 0; i < 2; ++i) {
        if (in[i] != NULL && inBytes[i] != 0) {
            AddToRing(in[i], inBytes[i]);
            received += inBytes[i];
        }
    }
    EncodeWaitingFrames();

    // The output follows the input frame for frame, even for frames the
    // ring had to drop.
    ULONG out = static_cast<ULONG>(ULONGLONG(m_ulOutputFrameBytes) * received / m_ulInputFrameBytes);
    if (out > DTS_STREAM_BURST_RING) {
        out = DTS_STREAM_BURST_RING;
    }
    if (out != 0) {
        const ULONG toEnd = DTS_STREAM_BURST_RING - m_ulBurstReadOffset;
        *First = m_BurstRing + m_ulBurstReadOffset;
        *FirstBytes = out < toEnd ? out : toEnd;
        if (out > toEnd) {
            *Second = m_BurstRing;
            *SecondBytes = out - toEnd;
        }
        m_ulBurstReadOffset = (m_ulBurstReadOffset + out) % DTS_STREAM_BURST_RING;
    }
    return STATUS_SUCCESS;
}
