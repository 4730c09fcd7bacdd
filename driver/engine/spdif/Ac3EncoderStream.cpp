// CAc3EncoderStream: the AC-3 blocks each data call finds waiting, the
// bursts they fill in the encoder's burst ring, and the pull path.
#include "Ac3EncoderStream.h"
#include "pooltag.h"

namespace {

constexpr ULONG kStreamTag = PoolTag("PcNw");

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
    : CEncoderStream(OuterUnknown, Downstream, "CAc3EncoderStream", kStreamTag) {}

CAc3EncoderStream::~CAc3EncoderStream() {
    Detach();
    FreeEncoder();
}

VOID CAc3EncoderStream::FreeEncoder() {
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
    m_usBlockIndex = 0;
    m_usFrameCount = 0;
    m_ulFrameWords = 0;
    RtlZeroMemory(m_pEncoder->BurstRing(), AC3_BURST_RING_BYTES);

    const ULONG channels = Format->nChannels;
    if ((channels != 2 && channels != 4 && channels != 6) || Format->wBitsPerSample != 16 ||
        Format->nSamplesPerSec != 48000) {
        DbgPrint("[CAc3EncoderStream::Init] refused: %u channels, %u bits, %lu Hz\n", Format->nChannels,
                 Format->wBitsPerSample, Format->nSamplesPerSec);
        FreeBuffers();
        return STATUS_INVALID_PARAMETER;
    }
    return OpenRingAndWriter(Format, channels * 2);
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
        EmptyRing();
    }
    return status;
}

// ---------------------------------------------------------------- data

ULONG CAc3EncoderStream::OutputBytesFor(ULONG InputBytes) const {
    return static_cast<ULONG>(ULONGLONG(m_ulOutputFrameBytes) * InputBytes / m_ulInputFrameBytes);
}

VOID CAc3EncoderStream::EncodeWaiting() {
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
    TakeFromRing(reinterpret_cast<PUCHAR>(m_BlockWork), AC3_BLOCK_SAMPLES * m_ulInputFrameBytes);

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
    EncodeWaiting();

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
