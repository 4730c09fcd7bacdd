// CCaptureTap: opening and closing the tap (ring, internal render stream,
// router slot 0, converter), and the tick's path from the router's effect
// copy through the ring into the part of the stream the engine has played.
#include "capturetap.h"

#include <new>

#include "pooltag.h"

#define TAP_POOL_TAG  PoolTag("TOPO")
#define RING_POOL_TAG PoolTag("CAP2")

namespace {

// The recording source and the sources the tap hears through the engine's
// mix tap rather than an ordinary voice.
const ULONG kRecordSource = 23;
const ULONG kStreamKindVoice = 3;
const ULONG kStreamKindMixTap = 5;
const ULONG kTapBufferBytes = 8192;

FX_WAVE_FORMAT ShortFormat(USHORT Tag, USHORT Channels, ULONG Rate, USHORT Bits) {
    FX_WAVE_FORMAT format = {};
    format.wFormatTag = Tag;
    format.nChannels = Channels;
    format.nSamplesPerSec = Rate;
    format.wBitsPerSample = Bits;
    return format;
}

}  // namespace

CCaptureTap* CCaptureTap::Create(const CAPTURE_TAP_OWNER* Owner) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, sizeof(CCaptureTap), TAP_POOL_TAG);
    if (block == NULL) {
        return NULL;
    }
    return new (block) CCaptureTap(Owner);
}

VOID CCaptureTap::Destroy(CCaptureTap* Tap) {
    if (Tap == NULL) {
        return;
    }
    Tap->Close();
    Tap->~CCaptureTap();
    ExFreePoolWithTag(Tap, TAP_POOL_TAG);
}

// Every member is set here: storage zeroed before the constructor runs is
// a dead store to an optimising compiler, which may drop it.
CCaptureTap::CCaptureTap(const CAPTURE_TAP_OWNER* Owner)
    : m_Owner(*Owner),
      m_pChannel(NULL),
      m_pStream(NULL),
      m_pServiceGroup(NULL),
      m_pBuffer(NULL),
      m_ulBufferSize(0),
      m_lLastPosition(-1),
      m_pControl(NULL),
      m_bRegistered(FALSE),
      m_bStarted(FALSE),
      m_Ring(),
      m_ulReadOffset(0),
      m_pConverter(NULL),
      m_Format(),
      m_Router(),
      m_ulStreamKind(0) {}

// ---------------------------------------------------------------- open and close

NTSTATUS CCaptureTap::Open(const WAVEFORMATEX* Format) {
    PAGED_CODE();
    const NTSTATUS status = OpenSteps(Format);
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CCaptureTap::Open] failed 0x%08X\n", status);
        Close();
    }
    return status;
}

NTSTATUS CCaptureTap::OpenSteps(const WAVEFORMATEX* Format) {
    m_Format = *Format;
    m_Format.cbSize = 0;
    m_Ring.Format = ShortFormat(Format->wFormatTag, Format->nChannels, Format->nSamplesPerSec, Format->wBitsPerSample);
    // 25 ms of two-channel frames; a format without whole bytes per sample,
    // or too short a ring for the lead of silence, is not one to play.
    const ULONG frame = Format->wBitsPerSample / 8 * 2;
    if (frame == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG size = Format->nSamplesPerSec * frame / 40 / frame * frame;
    if (size <= CAPTURE_TAP_LEAD_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    m_Ring.Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, size, RING_POOL_TAG));
    if (m_Ring.Buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_Ring.Buffer, size);
    m_Ring.Size = static_cast<LONG>(size);
    m_Ring.WritePos = 0;
    m_ulReadOffset = size - CAPTURE_TAP_LEAD_BYTES;

    NodeValueRecord* selector = NULL;
    if (!NT_SUCCESS(FindTopologyNode(m_Owner.Store, kRecordSource, &selector))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG value = GetIdPairValue(selector, 0);
    m_ulStreamKind = value == 4 || value == 11 ? kStreamKindMixTap : kStreamKindVoice;

    PUNKNOWN stream = NULL;
    NTSTATUS status = m_Owner.Miniport->NewInternalStream(&stream, &m_pChannel, &m_pServiceGroup, &m_Format, FALSE,
                                                          m_ulStreamKind, 0);
    if (!NT_SUCCESS(status)) {
        m_pChannel = NULL;
        m_pServiceGroup = NULL;
        return status;
    }
    status = stream->QueryInterface(IID_IMiniportWaveCyclicStream, reinterpret_cast<PVOID*>(&m_pStream));
    stream->Release();
    if (!NT_SUCCESS(status)) {
        m_pStream = NULL;
        return status;
    }
    m_pChannel->AllocateBuffer(kTapBufferBytes, NULL);
    m_ulBufferSize = m_pChannel->BufferSize();
    m_pBuffer = static_cast<PUCHAR>(m_pChannel->SystemAddress());
    m_lLastPosition = -1;
    m_pStream->SetState(KSSTATE_PAUSE);
    m_pStream->SetState(KSSTATE_ACQUIRE);
    m_pStream->SetState(KSSTATE_RUN);

    // An all-zero record asks for the router's effect-copy slot.
    RtlZeroMemory(&m_Router, sizeof(m_Router));
    status = m_Owner.Router->RegisterStream(this, &m_Router);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_bRegistered = TRUE;
    status = m_Owner.Router->QueryInterface(IID_ICaptureControl, reinterpret_cast<PVOID*>(&m_pControl));
    if (!NT_SUCCESS(status)) {
        m_pControl = NULL;
        return status;
    }
    // The router lives as long as the miniport: the pointer is kept
    // without the reference.
    m_pControl->Release();
    PFXSTAGE converter = NULL;
    const FX_WAVE_FORMAT source =
        ShortFormat(m_Router.wFormatTag, m_Router.nChannels, m_Router.nSamplesPerSec, m_Router.wBitsPerSample);
    status = NewConverter(&source, &converter);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_pConverter = converter;
    status = m_pControl->StreamStarted(this);
    m_bStarted = NT_SUCCESS(status);
    return status;
}

NTSTATUS CCaptureTap::NewConverter(const FX_WAVE_FORMAT* Source, PFXSTAGE* Converter) {
    PFXSTAGE converter = NULL;
    NTSTATUS status = CreateSampleRateConverter(&converter, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    SRC_FORMAT_RECORD record = {&m_Ring, *Source};
    status = converter->SetFormat(&record, sizeof(record));
    if (!NT_SUCCESS(status)) {
        converter->Release();
        return status;
    }
    *Converter = converter;
    return STATUS_SUCCESS;
}

NTSTATUS CCaptureTap::Close() {
    PAGED_CODE();
    if (m_pControl != NULL && m_bStarted) {
        m_pControl->StreamStopped(this);
    }
    m_bStarted = FALSE;
    if (m_pStream != NULL) {
        m_pStream->SetState(KSSTATE_ACQUIRE);
        m_pStream->SetState(KSSTATE_PAUSE);
        m_pStream->SetState(KSSTATE_STOP);
    }
    if (m_bRegistered && m_Owner.Router != NULL) {
        m_Owner.Router->UnregisterStream(this);
    }
    m_bRegistered = FALSE;
    m_pControl = NULL;
    if (m_pServiceGroup != NULL) {
        m_pServiceGroup->Release();
        m_pServiceGroup = NULL;
    }
    if (m_pChannel != NULL) {
        m_pChannel->Release();
        m_pChannel = NULL;
    }
    if (m_pStream != NULL) {
        m_pStream->Release();
        m_pStream = NULL;
    }
    m_pBuffer = NULL;
    m_ulBufferSize = 0;
    if (m_Ring.Buffer != NULL) {
        ExFreePoolWithTag(m_Ring.Buffer, RING_POOL_TAG);
        m_Ring.Buffer = NULL;
    }
    m_Ring.Size = 0;
    PFXSTAGE converter =
        static_cast<PFXSTAGE>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pConverter), NULL));
    if (converter != NULL) {
        converter->Release();
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- sink

VOID CCaptureTap::WriteFromRing(PUCHAR Destination, ULONG Bytes) {
    // A span longer than the ring wraps round it again rather than reading
    // past its end.
    const ULONG size = static_cast<ULONG>(m_Ring.Size);
    while (Bytes != 0) {
        const ULONG piece = Bytes < size - m_ulReadOffset ? Bytes : size - m_ulReadOffset;
        m_pChannel->CopyTo(Destination, m_Ring.Buffer + m_ulReadOffset, piece);
        m_ulReadOffset = (m_ulReadOffset + piece) % size;
        Destination += piece;
        Bytes -= piece;
    }
}

VOID CCaptureTap::OnData(PUCHAR Data, ULONG Bytes) {
    PFXSTAGE converter = m_pConverter;
    const ULONG frame = m_Router.wBitsPerSample / 8 * 2;
    if (converter == NULL || frame == 0 || m_pStream == NULL || m_ulBufferSize == 0) {
        return;
    }
    ULONG position = 0;
    m_pStream->GetPosition(&position);
    position %= m_ulBufferSize;
    if (m_lLastPosition < 0) {
        // The first block after a start only fixes where the engine is.
        m_lLastPosition = static_cast<LONG>(position);
        return;
    }
    const ULONG written = static_cast<ULONG>(m_Ring.WritePos);
    converter->Process(Data, Bytes / frame);

    // What the engine played since the last block: one piece, or two when
    // its position wrapped.
    const ULONG last = static_cast<ULONG>(m_lLastPosition);
    ULONG first = position >= last ? position - last : m_ulBufferSize - last;
    ULONG second = position >= last ? 0 : position;
    // A stream ahead of the ring gets what the ring holds; the rest of its
    // span follows in a later block.
    const ULONG size = static_cast<ULONG>(m_Ring.Size);
    ULONG write = static_cast<ULONG>(m_Ring.WritePos);
    if (write <= written) {
        write += size;
    }
    if (m_ulReadOffset < write && m_ulReadOffset + first + second > write) {
        ULONG excess = m_ulReadOffset + first + second - write;
        const ULONG fromSecond = excess < second ? excess : second;
        second -= fromSecond;
        excess -= fromSecond;
        first -= excess < first ? excess : first;
        m_lLastPosition = static_cast<LONG>((last + first + second) % m_ulBufferSize);
    } else {
        m_lLastPosition = static_cast<LONG>(position);
    }
    if (first != 0) {
        WriteFromRing(m_pBuffer + last, first);
    }
    if (second != 0) {
        WriteFromRing(m_pBuffer, second);
    }
}

VOID CCaptureTap::RestartRing() {
    RtlZeroMemory(m_Ring.Buffer, m_Ring.Size);
    m_Ring.WritePos = 0;
    m_ulReadOffset = static_cast<ULONG>(m_Ring.Size) - CAPTURE_TAP_LEAD_BYTES;
}

NTSTATUS CCaptureTap::OnFormatChange(const WAVEFORMATEX* Format) {
    if (Format->nSamplesPerSec == m_Router.nSamplesPerSec && Format->wBitsPerSample == m_Router.wBitsPerSample) {
        return STATUS_SUCCESS;
    }
    if (m_Ring.Buffer == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    RestartRing();
    PFXSTAGE converter = NULL;
    const FX_WAVE_FORMAT source =
        ShortFormat(m_Router.wFormatTag, Format->nChannels, Format->nSamplesPerSec, Format->wBitsPerSample);
    const NTSTATUS status = NewConverter(&source, &converter);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_lLastPosition = -1;
    PFXSTAGE old =
        static_cast<PFXSTAGE>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pConverter), converter));
    if (old != NULL) {
        old->Release();
    }
    m_Router.nSamplesPerSec = Format->nSamplesPerSec;
    m_Router.wBitsPerSample = Format->wBitsPerSample;
    m_Router.nChannels = Format->nChannels;
    return status;
}
