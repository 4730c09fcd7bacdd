// CEncoderStream: the PCM ring, the chain's control calls and the push path
// that hands the writer the derived stream's bursts.
#include "EncoderStream.h"

CEncoderStream::CEncoderStream(PUNKNOWN OuterUnknown, PANALOGOUTPUT Downstream, const char* Name, ULONG Tag)
    : CUnknown(OuterUnknown), m_pDownstream(Downstream), m_pszName(Name), m_ulTag(Tag) {
    m_pDownstream->AddRef();
}

CEncoderStream::~CEncoderStream() {
    if (m_pDownstream != NULL) {
        Detach();
    }
    if (m_pRing != NULL) {
        ExFreePoolWithTag(m_pRing, m_ulTag);
        m_pRing = NULL;
    }
}

VOID CEncoderStream::Detach() {
    POUTPUTSOURCESLOT slot = NULL;
    if (NT_SUCCESS(m_pDownstream->QueryInterface(IID_IOutputSourceSlot, reinterpret_cast<PVOID*>(&slot)))) {
        slot->SetSource(NULL);
        slot->Release();
    }
    m_pDownstream->AttachSource(IID_IFxAudioElement, NULL);
    m_pDownstream->Close();
    m_pDownstream->Release();
    m_pDownstream = NULL;
    // A downstream that never detached still holds the control link.
    if (m_pControl != NULL) {
        m_pControl->Release();
        m_pControl = NULL;
    }
}

STDMETHODIMP_(NTSTATUS) CEncoderStream::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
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

VOID CEncoderStream::FreeBuffers() {
    if (m_pRing != NULL) {
        ExFreePoolWithTag(m_pRing, m_ulTag);
        m_pRing = NULL;
    }
    FreeEncoder();
}

// ---------------------------------------------------------------- set-up

NTSTATUS CEncoderStream::OpenRingAndWriter(const WAVEFORMATEX* Format, ULONG InputFrameBytes) {
    m_ulWriteOffset = 0;
    m_ulReadOffset = 0;
    m_ulBurstReadOffset = 0;
    m_pUpstream = NULL;
    m_bEmpty = TRUE;
    m_InputFormat = *Format;
    m_ulInputFrameBytes = InputFrameBytes;
    m_ulOutputFrameBytes = ENCODER_STREAM_OUTPUT_FRAME;
    m_ulRingSize = ENCODER_STREAM_RING_FRAMES * m_ulInputFrameBytes;
    m_pRing = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, m_ulRingSize, m_ulTag));
    if (m_pRing == NULL) {
        FreeBuffers();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pRing, m_ulRingSize);

    // What the writer sees: 16-bit stereo at 48 kHz carrying bursts.
    m_OutputFormat = {WAVE_FORMAT_DOLBY_AC3_SPDIF, 2,  48000, 48000 * ENCODER_STREAM_OUTPUT_FRAME,
                      ENCODER_STREAM_OUTPUT_FRAME, 16, 0};
    NTSTATUS status = m_pDownstream->Open(&m_OutputFormat);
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

STDMETHODIMP_(NTSTATUS) CEncoderStream::Close() {
    return m_pDownstream->Close();
}

STDMETHODIMP_(NTSTATUS) CEncoderStream::AttachSource(REFIID Iid, PUNKNOWN Upstream) {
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

STDMETHODIMP_(NTSTATUS) CEncoderStream::SetSink(IFxAudioSink* Control) {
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

STDMETHODIMP_(NTSTATUS) CEncoderStream::SetSource(PRINGSOURCE Source) {
    if ((Source != NULL) == (m_pSource != NULL)) {
        return STATUS_UNSUCCESSFUL;
    }
    m_pSource = Source;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- control

STDMETHODIMP_(NTSTATUS) CEncoderStream::Start() {
    return m_pControl != NULL ? m_pControl->Start() : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CEncoderStream::Stop(ULONG Flags) {
    return m_pControl != NULL ? m_pControl->Stop(Flags) : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CEncoderStream::Write() {
    return m_pControl != NULL ? m_pControl->Write() : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CEncoderStream::GetQueued(PULONG Frames) {
    *Frames = 0;
    if (m_pControl == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The chain's whole queue: what the writer holds and the PCM frames not
    // yet encoded (one output frame per input frame at 48 kHz). The engine
    // renders until this reaches its latency, so the ring alone, which never
    // holds much, would keep it rendering for ever.
    ULONG downstream = 0;
    const NTSTATUS status = m_pControl->GetQueued(&downstream);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *Frames = downstream + QueuedBytes() / m_ulInputFrameBytes;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(BOOL) CEncoderStream::HasRoom(ULONG Frames) {
    if (m_pControl == NULL) {
        return FALSE;
    }
    const BOOL room = m_bEmpty || ULONGLONG(Frames) * m_ulInputFrameBytes <= FreeBytes();
    return m_pControl->HasRoom(Frames) ? room : FALSE;
}

STDMETHODIMP_(NTSTATUS) CEncoderStream::GetWriteOffset(PULONG Bytes) {
    *Bytes = m_ulWriteOffset;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- data

ULONG CEncoderStream::QueuedBytes() const {
    // Equal offsets mean empty or full; the flag tells which.
    if (m_ulWriteOffset == m_ulReadOffset) {
        return m_bEmpty ? 0 : m_ulRingSize;
    }
    return (m_ulRingSize - m_ulReadOffset + m_ulWriteOffset) % m_ulRingSize;
}

VOID CEncoderStream::AddToRing(const UCHAR* Data, ULONG Bytes) {
    // What does not fit is dropped rather than written over PCM that has not
    // been encoded yet.
    const ULONG room = FreeBytes();
    const ULONG kept = Bytes < room ? Bytes : room;
    if (kept < Bytes) {
        const ULONG dropped = (Bytes - kept) / m_ulInputFrameBytes;
        m_ullDroppedFrames += dropped;
        DbgPrint("[%s::GetData] ring full: %lu frames dropped, %llu in all\n", m_pszName, dropped, m_ullDroppedFrames);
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

VOID CEncoderStream::TakeFromRing(PUCHAR Work, ULONG Bytes) {
    while (Bytes != 0) {
        const ULONG toEnd = m_ulRingSize - m_ulReadOffset;
        const ULONG piece = Bytes < toEnd ? Bytes : toEnd;
        RtlCopyMemory(Work, m_pRing + m_ulReadOffset, piece);
        m_ulReadOffset = (m_ulReadOffset + piece) % m_ulRingSize;
        Work += piece;
        Bytes -= piece;
    }
    if (m_ulReadOffset == m_ulWriteOffset) {
        m_bEmpty = TRUE;
    }
}

STDMETHODIMP_(NTSTATUS)
CEncoderStream::GetBuffers(PUCHAR* First, PULONG FirstBytes, PUCHAR* Second, PULONG SecondBytes) {
    *First = NULL;
    *FirstBytes = 0;
    *Second = NULL;
    *SecondBytes = 0;
    if (m_pUpstream == NULL || m_pSource == NULL || m_pRing == NULL || !HasEncoder()) {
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
    EncodeWaiting();

    // The output follows the input frame for frame, even for frames the
    // ring had to drop.
    const ULONG ringBytes = BurstRingBytes();
    ULONG out = static_cast<ULONG>(ULONGLONG(m_ulOutputFrameBytes) * received / m_ulInputFrameBytes);
    if (out > ringBytes) {
        const ULONG dropped = (out - ringBytes) / m_ulOutputFrameBytes;
        m_ullDroppedOutputFrames += dropped;
        DbgPrint("[%s::GetBuffers] push beyond the burst ring: %lu output frames dropped, %llu in all\n", m_pszName,
                 dropped, m_ullDroppedOutputFrames);
        out = ringBytes;
    }
    if (out != 0) {
        const ULONG toEnd = ringBytes - m_ulBurstReadOffset;
        *First = BurstRing() + m_ulBurstReadOffset;
        *FirstBytes = out < toEnd ? out : toEnd;
        if (out > toEnd) {
            *Second = BurstRing();
            *SecondBytes = out - toEnd;
        }
        m_ulBurstReadOffset = (m_ulBurstReadOffset + out) % ringBytes;
    }
    return STATUS_SUCCESS;
}
