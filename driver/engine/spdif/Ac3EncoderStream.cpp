// CAc3EncoderStream: PCM ring, the AC-3 blocks each data call finds waiting,
// and the IEC 61937 bursts handed on from the encoder's burst ring.
#include "Ac3EncoderStream.h"

namespace {

constexpr ULONG kStreamTag = 0x774E6350u;  // "PcNw"

// The input channel each encoder channel (left, centre, right, left
// surround, right surround, LFE) reads, by input channel count; -1 leaves
// the encoder channel silent.
constexpr CHAR kChannelMap2[AC3_ENCODER_CHANNELS] = {0, -1, 1, -1, -1, -1};
constexpr CHAR kChannelMap4[AC3_ENCODER_CHANNELS] = {0, -1, 1, 2, 3, -1};
constexpr CHAR kChannelMap6[AC3_ENCODER_CHANNELS] = {0, 2, 1, 4, 5, 3};

// Keeps every input sample off exact zero, as a float constant would.
constexpr double kDenormalGuard = double(1.0e-20f);

}  // namespace

CAc3EncoderStream::CAc3EncoderStream(PUNKNOWN OuterUnknown, PANALOGOUTPUT Downstream)
    : CUnknown(OuterUnknown), m_pDownstream(Downstream) {
    m_pDownstream->AddRef();
}

CAc3EncoderStream::~CAc3EncoderStream() {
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

STDMETHODIMP_(NTSTATUS) CAc3EncoderStream::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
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

VOID CAc3EncoderStream::FreeBuffers() {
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

STDMETHODIMP_(NTSTATUS) CAc3EncoderStream::Open(const WAVEFORMATEX* Format) {
    PAGED_CODE();
    if (Format == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pEncoder != NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(CAc3Encoder::Create(&m_pEncoder))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_ulWriteOffset = 0;
    m_ulReadOffset = 0;
    m_usBlockIndex = 0;
    m_usFrameCount = 0;
    m_ulFrameWords = 0;
    m_ulBurstReadOffset = 0;
    m_pUpstream = NULL;
    m_bEmpty = TRUE;
    RtlZeroMemory(m_pEncoder->BurstRing(), AC3_BURST_RING_BYTES);

    m_InputFormat = *Format;
    const ULONG channels = Format->nChannels;
    if ((channels != 2 && channels != 4 && channels != 6) || Format->wBitsPerSample != 16 ||
        Format->nSamplesPerSec != 48000) {
        DbgPrint("[CAc3EncoderStream::Init] refused: %u channels, %u bits, %lu Hz\n", Format->nChannels,
                 Format->wBitsPerSample, Format->nSamplesPerSec);
        FreeBuffers();
        return STATUS_INVALID_PARAMETER;
    }
    m_ulInputFrameBytes = channels * 2;
    m_ulOutputFrameBytes = AC3_STREAM_OUTPUT_FRAME;
    m_ulRingSize = AC3_STREAM_RING_FRAMES * m_ulInputFrameBytes;
    m_pRing = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, m_ulRingSize, kStreamTag));
    if (m_pRing == NULL) {
        FreeBuffers();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pRing, m_ulRingSize);

    // What the writer sees: 16-bit stereo at 48 kHz carrying bursts.
    m_OutputFormat = {WAVE_FORMAT_DOLBY_AC3_SPDIF, 2,  48000, 48000 * AC3_STREAM_OUTPUT_FRAME,
                      AC3_STREAM_OUTPUT_FRAME,     16, 0};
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

STDMETHODIMP_(NTSTATUS) CAc3EncoderStream::Close() {
    return m_pDownstream->Close();
}

STDMETHODIMP_(NTSTATUS) CAc3EncoderStream::AttachSource(REFIID Iid, PUNKNOWN Upstream) {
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

STDMETHODIMP_(NTSTATUS) CAc3EncoderStream::SetSink(IFxAudioSink* Control) {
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

STDMETHODIMP_(NTSTATUS) CAc3EncoderStream::SetSource(PRINGSOURCE Source) {
    if ((Source != NULL) == (m_pSource != NULL)) {
        return STATUS_UNSUCCESSFUL;
    }
    m_pSource = Source;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- control

STDMETHODIMP_(NTSTATUS) CAc3EncoderStream::Start() {
    return m_pControl != NULL ? m_pControl->Start() : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CAc3EncoderStream::Stop(ULONG Flags) {
    return m_pControl != NULL ? m_pControl->Stop(Flags) : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CAc3EncoderStream::Write() {
    return m_pControl != NULL ? m_pControl->Write() : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CAc3EncoderStream::GetQueued(PULONG Frames) {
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

STDMETHODIMP_(NTSTATUS) CAc3EncoderStream::SetWritePosition(ULONG Frames) {
    if (m_pControl == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS status = m_pControl->SetWritePosition(Frames);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Start the ring over, empty, where the writer now writes.
    POUTPUTINFO info = NULL;
    if (NT_SUCCESS(m_pDownstream->QueryInterface(IID_IOutputInfo, reinterpret_cast<PVOID*>(&info)))) {
        ULONG position = 0;
        info->GetWriteOffset(&position);
        info->Release();
        m_ulWriteOffset =
            static_cast<ULONG>(ULONGLONG(position / m_ulOutputFrameBytes) * m_ulInputFrameBytes % m_ulRingSize);
        m_ulReadOffset = m_ulWriteOffset;
        m_bEmpty = TRUE;
    }
    return status;
}

STDMETHODIMP_(BOOL) CAc3EncoderStream::HasRoom(ULONG Frames) {
    if (m_pControl == NULL) {
        return FALSE;
    }
    const BOOL room = m_bEmpty || ULONGLONG(Frames) * m_ulInputFrameBytes <= FreeBytes();
    return m_pControl->HasRoom(Frames) ? room : FALSE;
}

STDMETHODIMP_(NTSTATUS) CAc3EncoderStream::GetWriteOffset(PULONG Bytes) {
    *Bytes = m_ulWriteOffset;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- data

ULONG CAc3EncoderStream::QueuedBytes() const {
    // Equal offsets mean empty or full; the flag tells which.
    if (m_ulWriteOffset == m_ulReadOffset) {
        return m_bEmpty ? 0 : m_ulRingSize;
    }
    return (m_ulRingSize - m_ulReadOffset + m_ulWriteOffset) % m_ulRingSize;
}

ULONG CAc3EncoderStream::OutputBytesFor(ULONG InputBytes) const {
    return static_cast<ULONG>(ULONGLONG(m_ulOutputFrameBytes) * InputBytes / m_ulInputFrameBytes);
}

VOID CAc3EncoderStream::AddToRing(const UCHAR* Data, ULONG Bytes) {
    // What does not fit is dropped rather than written over PCM that has not
    // been encoded yet.
    const ULONG room = FreeBytes();
    const ULONG kept = Bytes < room ? Bytes : room;
    if (kept < Bytes) {
        const ULONG dropped = (Bytes - kept) / m_ulInputFrameBytes;
        m_ullDroppedFrames += dropped;
        DbgPrint("[CAc3EncoderStream::GetData] ring full: %lu frames dropped, %llu in all\n", dropped,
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

VOID CAc3EncoderStream::EncodeWaitingBlocks() {
    // Every whole block that waits is encoded: the output follows the input
    // frame for frame, so a late call that brought several blocks must have
    // them all in the burst ring before it hands the bursts out. Encoding
    // only one would let the read offset reach a half still being filled.
    while (QueuedBytes() / m_ulInputFrameBytes >= AC3_BLOCK_SAMPLES) {
        if (m_usBlockIndex == 0 && ReaderInFillHalf()) {
            // A new frame clears the half it fills. While this call's output
            // starts in that half, the burst there is still being handed
            // out, so the frame begins on the next call.
            break;
        }
        EncodeBlock();
    }
}

BOOLEAN CAc3EncoderStream::ReaderInFillHalf() const {
    const ULONG half = static_cast<ULONG>(m_pEncoder->FillHalf() - m_pEncoder->BurstRing());
    return (m_ulBurstReadOffset + AC3_BURST_RING_BYTES - half) % AC3_BURST_RING_BYTES < AC3_BURST_HALF_BYTES;
}

VOID CAc3EncoderStream::EncodeBlock() {
    const ULONG channels = m_InputFormat.nChannels;
    auto work = reinterpret_cast<PUCHAR>(m_BlockWork);
    ULONG left = AC3_BLOCK_SAMPLES * m_ulInputFrameBytes;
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

    double* input = m_pEncoder->InputBuffer();
    for (ULONG i = 0; i < AC3_BLOCK_SAMPLES * channels; ++i) {
        input[i] = m_BlockWork[i] * (1.0 / 32768.0) + kDenormalGuard;
    }
    const CHAR* map = channels == 6 ? kChannelMap6 : channels == 4 ? kChannelMap4 : kChannelMap2;

    PUCHAR half = m_pEncoder->FillHalf();
    if (m_usBlockIndex == 0) {
        RtlZeroMemory(half, AC3_BURST_HALF_BYTES);
        m_ulFrameWords = 0;
    }
    AC3_ENCODE_PARAMS params;
    RtlZeroMemory(&params, sizeof(params));
    params.Version = AC3_ENCODE_PARAMS_VERSION;
    for (ULONG ch = 0; ch < AC3_ENCODER_CHANNELS; ++ch) {
        if (map[ch] >= 0) {
            params.Channels[ch].pSamples = input + map[ch];
            params.Channels[ch].Stride = channels;
        }
    }
    params.ModeWord = AC3_MODE_3_2_LFE_48K;
    params.pOutput = reinterpret_cast<USHORT*>(half + IEC61937_PREAMBLE_BYTES);
    params.FrameWords = m_ulFrameWords;
    params.BsiWord = AC3_BSI_DIALNORM31_BW9;
    params.BlockIndex = m_usBlockIndex;
    const AC3_ENCODE_RESULT result = m_pEncoder->EncodeAudioBlock(&params);
    m_ulFrameWords = result.FrameWords;

    if (++m_usBlockIndex == AC3_BLOCKS_PER_FRAME) {
        if (result.Status == AC3_STATUS_OK && m_ulFrameWords != 0) {
            auto preamble = reinterpret_cast<USHORT*>(half);
            preamble[0] = IEC61937_PA;
            preamble[1] = IEC61937_PB;
            preamble[2] = IEC61937_AC3_DATA_TYPE;
            preamble[3] = static_cast<USHORT>(m_ulFrameWords * 16);
        } else {
            // The half stays zero: a silent burst period, never part of a frame.
            DbgPrint("[CAc3EncoderStream::EncodeBlock] configuration status %lu: burst left silent\n", result.Status);
        }
        m_pEncoder->SwitchHalf();
        ++m_usFrameCount;
        m_usBlockIndex = 0;
    }
}

STDMETHODIMP_(NTSTATUS)
CAc3EncoderStream::GetBuffers(PUCHAR* First, PULONG FirstBytes, PUCHAR* Second, PULONG SecondBytes) {
    *First = NULL;
    *FirstBytes = 0;
    *Second = NULL;
    *SecondBytes = 0;
    if (m_pUpstream == NULL || m_pSource == NULL || m_pRing == NULL) {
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
    EncodeWaitingBlocks();

    // The output follows the input frame for frame, even for frames the
    // ring had to drop.
    ULONG out = OutputBytesFor(received);
    if (out > AC3_BURST_RING_BYTES) {
        out = AC3_BURST_RING_BYTES;
    }
    if (out != 0) {
        const ULONG toEnd = AC3_BURST_RING_BYTES - m_ulBurstReadOffset;
        *First = m_pEncoder->BurstRing() + m_ulBurstReadOffset;
        *FirstBytes = out < toEnd ? out : toEnd;
        if (out > toEnd) {
            *Second = m_pEncoder->BurstRing();
            *SecondBytes = out - toEnd;
        }
        m_ulBurstReadOffset = (m_ulBurstReadOffset + out) % AC3_BURST_RING_BYTES;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAc3EncoderStream::FillBlock(PUCHAR Buffer, ULONG BufferSize, PULONG Position) {
    if (m_pUpstream == NULL || m_pRing == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Buffer == NULL || BufferSize == 0 || Position == NULL || *Position >= BufferSize) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG before = m_ulWriteOffset;
    NTSTATUS status;
    switch (m_InputFormat.nChannels) {
    case 2:
        status = m_pUpstream->FillBlock(m_pRing, m_ulRingSize, &m_ulWriteOffset);
        break;
    case 4:
        status = m_pUpstream->FillQuad(m_pRing, m_ulRingSize, &m_ulWriteOffset);
        break;
    case 6:
        status = m_pUpstream->FillSixChannel(m_pRing, m_ulRingSize, &m_ulWriteOffset);
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG added = (m_ulRingSize - before + m_ulWriteOffset) % m_ulRingSize;
    if (added != 0) {
        m_bEmpty = FALSE;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    EncodeWaitingBlocks();

    ULONG out = OutputBytesFor(added);
    const UCHAR* ring = m_pEncoder->BurstRing();
    while (out != 0) {
        ULONG piece = AC3_BURST_RING_BYTES - m_ulBurstReadOffset;
        piece = out < piece ? out : piece;
        piece = BufferSize - *Position < piece ? BufferSize - *Position : piece;
        RtlCopyMemory(Buffer + *Position, ring + m_ulBurstReadOffset, piece);
        m_ulBurstReadOffset = (m_ulBurstReadOffset + piece) % AC3_BURST_RING_BYTES;
        *Position = (*Position + piece) % BufferSize;
        out -= piece;
    }
    return status;
}
