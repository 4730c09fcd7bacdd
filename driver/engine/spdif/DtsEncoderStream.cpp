// CDtsEncoderStream: the DTS frames each data call finds waiting and the
// stream's two-burst ring they fill.
#include "DtsEncoderStream.h"
#include "pooltag.h"

namespace {

constexpr ULONG kStreamTag = PoolTag("DTSE");

}  // namespace

CDtsEncoderStream::CDtsEncoderStream(PUNKNOWN OuterUnknown, PANALOGOUTPUT Downstream)
    : CEncoderStream(OuterUnknown, Downstream, "CDtsEncoderStream", kStreamTag) {}

CDtsEncoderStream::~CDtsEncoderStream() {
    Detach();
    FreeEncoder();
}

VOID CDtsEncoderStream::FreeEncoder() {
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
    RtlZeroMemory(m_BurstRing, sizeof(m_BurstRing));
    // The first frame goes into the second half, so the first half's silence
    // is handed out while the first 512 frames arrive.
    m_pFillHalf = m_BurstRing + DTS_BURST_BYTES;

    return OpenRingAndWriter(Format, DTS_INPUT_CHANNELS * (Format->wBitsPerSample / 8));
}

STDMETHODIMP_(NTSTATUS) CDtsEncoderStream::Close() {
    // The data calls check for the encoder, so none runs on a freed block.
    FreeEncoder();
    return CEncoderStream::Close();
}

// ---------------------------------------------------------------- control

STDMETHODIMP_(NTSTATUS) CDtsEncoderStream::SetWritePosition(ULONG Frames) {
    if (m_pControl == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS status = m_pControl->SetWritePosition(Frames);
    if (NT_SUCCESS(status)) {
        // Buffered PCM is dropped: encoding starts again from new input.
        EmptyRing();
    }
    return status;
}

// ---------------------------------------------------------------- data

VOID CDtsEncoderStream::EncodeWaiting() {
    // One frame a call at most: calls of up to 512 frames (a 2 ms tick
    // brings 96) find it encoded before their output reaches its half.
    if (QueuedBytes() / m_ulInputFrameBytes >= DTS_FRAME_SAMPLES) {
        EncodeFrame();
    }
}

VOID CDtsEncoderStream::EncodeFrame() {
    TakeFromRing(reinterpret_cast<PUCHAR>(m_FrameWork), DTS_FRAME_SAMPLES * m_ulInputFrameBytes);
    m_pEncoder->EncodeFrame(m_FrameWork, m_pFillHalf);
    m_pFillHalf = m_pFillHalf == m_BurstRing ? m_BurstRing + DTS_BURST_BYTES : m_BurstRing;
}
