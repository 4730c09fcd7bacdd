// The analog render core: CAnalogOutputWriter with its render tick,
// CRenderHub and CEngineOutputStream.
#include "rendercore.h"

#include "Ac3EncoderStream.h"
#include "DtsEncoderStream.h"
#include "devicecontext.h"
#include "pooltag.h"
#include "wavein.h"

#define RING_POOL_TAG   PoolTag("VRND")
#define STREAM_POOL_TAG PoolTag("REND")
#define NO_TICK_SLOT    0xFFFFFFFF

namespace {

// 512 blocks per 11,025 Hz of rate (about 46 ms).
ULONG BufferFor(ULONG Rate, ULONG Block) {
    return Rate >= 11025 ? Rate / 11025 * Block * 512 : Block * 512;
}

}  // namespace

// ================================================================ output writer

CAnalogOutputWriter::CAnalogOutputWriter(PUNKNOWN OuterUnknown, const RENDER_OWNER* Owner)
    : CUnknown(OuterUnknown), m_Owner(*Owner) {
    m_ulTickSlot = NO_TICK_SLOT;
    PDeviceContext context = GetDeviceContext(m_Owner.Adapter->GetDeviceObject());
    if (context != NULL && context->PeriodicTimer != NULL) {
        context->PeriodicTimer->QueryInterface(IID_ITimerCallbacks, reinterpret_cast<PVOID*>(&m_pTimer));
    }
}

CAnalogOutputWriter::~CAnalogOutputWriter() {
    StopEngineAndTick();
    Close();
    if (m_pTimer != NULL) {
        m_pTimer->Release();
        m_pTimer = NULL;
    }
}

STDMETHODIMP_(NTSTATUS) CAnalogOutputWriter::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IAnalogOutput)) {
        *Object = PVOID(static_cast<PANALOGOUTPUT>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IFxAudioSink)) {
        *Object = PVOID(static_cast<PFXAUDIOSINK>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IOutputInfo)) {
        *Object = PVOID(static_cast<POUTPUTINFO>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IOutputSourceSlot)) {
        *Object = PVOID(static_cast<POUTPUTSOURCESLOT>(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAnalogOutputWriter::Open(const WAVEFORMATEX* Format) {
    PAGED_CODE();
    if (m_pEngine != NULL || Format == NULL || Format->nChannels == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    STREAM_ENGINE_REQUEST request;
    RtlZeroMemory(&request, sizeof(request));
    request.Kind = STREAM_ENGINE_KIND_ANALOG;
    request.Format = *Format;
    PSTREAMENGINE engine = NULL;
    NTSTATUS status = m_Owner.Adapter->NewStreamEngine(&request, &engine);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_Format = *Format;
    m_ulBlock = (Format->wBitsPerSample == 24 ? 4 : Format->wBitsPerSample / 8) * Format->nChannels;
    m_ulBufferSize = BufferFor(Format->nSamplesPerSec, m_ulBlock);
    PDMACHANNEL channel = NULL;
    status = engine->QueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&channel));
    if (NT_SUCCESS(status)) {
        status = channel->AllocateBuffer(m_ulBufferSize, NULL);
    }
    if (NT_SUCCESS(status)) {
        status = engine->SetFormat(Format);
    }
    if (!NT_SUCCESS(status)) {
        if (channel != NULL) {
            channel->Release();
        }
        engine->Close();
        return status;
    }
    m_pEngine = engine;
    m_pChannel = channel;
    m_ulWriteOffset = 0;
    if (m_Owner.Recording != NULL) {
        m_Owner.Recording->Attach(static_cast<PUCHAR>(channel->SystemAddress()), m_ulBufferSize, &m_Format, engine);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAnalogOutputWriter::Close() {
    PAGED_CODE();
    if (m_pEngine != NULL && m_Owner.Recording != NULL) {
        m_Owner.Recording->Detach();
    }
    if (m_pChannel != NULL) {
        m_pChannel->Release();
        m_pChannel = NULL;
    }
    if (m_pEngine != NULL) {
        m_pEngine->Close();
        m_pEngine = NULL;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAnalogOutputWriter::AttachSource(REFIID Iid, PUNKNOWN Source) {
    if (!IsEqualGUIDAligned(Iid, IID_IFxAudioElement)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Source != NULL) {
        if (m_pElement != NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        m_pElement = reinterpret_cast<PFXAUDIOELEMENT>(Source);
        return m_pElement->SetSink(static_cast<PFXAUDIOSINK>(this));
    }
    if (m_pElement == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    PFXAUDIOELEMENT element = m_pElement;
    m_pElement = NULL;
    return element->SetSink(NULL);
}

STDMETHODIMP_(NTSTATUS) CAnalogOutputWriter::SetSource(PRINGSOURCE Source) {
    if ((Source != NULL) == (m_pRingSource != NULL)) {
        return STATUS_UNSUCCESSFUL;
    }
    m_pRingSource = Source;
    return STATUS_SUCCESS;
}

NTSTATUS CAnalogOutputWriter::StartEngineAndTick() {
    NTSTATUS status = m_pEngine->Start();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    TIMER_CALLBACK_RECORD record = {0xFFFFFFFF, this, RenderTick};
    if (m_pTimer == NULL || !NT_SUCCESS(m_pTimer->AddCallback(&record, &m_ulTickSlot))) {
        // Without its tick the engine would never be asked to render.
        m_ulTickSlot = NO_TICK_SLOT;
        m_pEngine->Stop();
        DbgPrint("[CAnalogOutputWriter::Start] no timer slot is free\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_ullStartTime = KeQueryInterruptTime();
    return STATUS_SUCCESS;
}

VOID CAnalogOutputWriter::StopEngineAndTick() {
    if (m_ulTickSlot != NO_TICK_SLOT) {
        m_pTimer->RemoveCallback(m_ulTickSlot);
        m_ulTickSlot = NO_TICK_SLOT;
    }
    if (m_pEngine != NULL) {
        m_pEngine->Stop();
    }
}

STDMETHODIMP_(NTSTATUS) CAnalogOutputWriter::Start() {
    if (IsRunning()) {
        return STATUS_SUCCESS;
    }
    if (m_pEngine == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    m_ulWriteOffset = 0;
    NTSTATUS status = StartEngineAndTick();
    if (NT_SUCCESS(status)) {
        InterlockedExchange(&m_bRunning, TRUE);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CAnalogOutputWriter::Stop(ULONG Flags) {
    if (IsRunning()) {
        StopEngineAndTick();
        InterlockedExchange(&m_bRunning, FALSE);
        m_bSuspended = FALSE;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(VOID) CAnalogOutputWriter::PowerChange(ULONG Kind, ULONG NewState) {
    if (Kind != OUTPUT_POWER_DEVICE || !IsRunning()) {
        return;
    }
    if (NewState == 1) {
        if (m_bSuspended && NT_SUCCESS(m_pEngine->SetFormat(&m_Format)) && NT_SUCCESS(StartEngineAndTick())) {
            m_bSuspended = FALSE;
        }
    } else if (!m_bSuspended) {
        StopEngineAndTick();
        m_bSuspended = TRUE;
    }
}

ULONG CAnalogOutputWriter::HardwarePosition() {
    return m_pEngine->GetPosition() / m_ulBlock * m_ulBlock;
}

VOID CAnalogOutputWriter::CopyIn(const UCHAR* Data, ULONG Bytes) {
    auto base = static_cast<PUCHAR>(m_pChannel->SystemAddress());
    while (Bytes != 0 && base != NULL) {
        const ULONG room = m_ulBufferSize - m_ulWriteOffset;
        const ULONG piece = Bytes < room ? Bytes : room;
        m_pChannel->CopyTo(base + m_ulWriteOffset, const_cast<PUCHAR>(Data), piece);
        m_ulWriteOffset = (m_ulWriteOffset + piece) % m_ulBufferSize;
        Data += piece;
        Bytes -= piece;
    }
}

STDMETHODIMP_(NTSTATUS) CAnalogOutputWriter::Write() {
    if (m_pChannel == NULL || m_pRingSource == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    PUCHAR first = NULL;
    PUCHAR second = NULL;
    ULONG firstBytes = 0;
    ULONG secondBytes = 0;
    NTSTATUS status = m_pRingSource->GetBuffers(&first, &firstBytes, &second, &secondBytes);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (first != NULL && firstBytes != 0) {
        CopyIn(first, firstBytes);
    }
    if (second != NULL && secondBytes != 0) {
        CopyIn(second, secondBytes);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(BOOL) CAnalogOutputWriter::HasRoom(ULONG Frames) {
    if (m_pEngine == NULL) {
        return FALSE;
    }
    const ULONG room = (HardwarePosition() + m_ulBufferSize - m_ulWriteOffset) % m_ulBufferSize;
    return room >= Frames * m_ulBlock;
}

STDMETHODIMP_(NTSTATUS) CAnalogOutputWriter::GetQueued(PULONG Frames) {
    if (Frames == NULL || m_pEngine == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    *Frames = (m_ulWriteOffset + m_ulBufferSize - HardwarePosition()) % m_ulBufferSize / m_ulBlock;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAnalogOutputWriter::SetWritePosition(ULONG Frames) {
    if (m_pEngine == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    m_ulWriteOffset = (HardwarePosition() / m_ulBlock + Frames) * m_ulBlock % m_ulBufferSize;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAnalogOutputWriter::GetInfo(PVOID* Buffer, PULONG Size, PWAVEFORMATEX Format) {
    if (m_pChannel == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    *Buffer = m_pChannel->SystemAddress();
    *Size = m_ulBufferSize;
    *Format = m_Format;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAnalogOutputWriter::GetWriteOffset(PULONG Bytes) {
    if (m_pEngine == NULL) {
        *Bytes = 0;
        return STATUS_UNSUCCESSFUL;
    }
    *Bytes = m_ulWriteOffset;
    return STATUS_SUCCESS;
}

VOID CAnalogOutputWriter::RenderTick(PVOID Context, PVOID Reserved, ULONG Flags) {
    auto writer = static_cast<CAnalogOutputWriter*>(Context);
    const RENDER_OWNER& owner = writer->m_Owner;
    // The engine starts and stops on the property path while the tick runs.
    if (InterlockedCompareExchange(owner.EngineRunning, 0, 0) == 0) {
        return;
    }
    PRENDERHUB hub = NULL;
    if (NT_SUCCESS(owner.Miniport->QueryInterface(IID_IRenderHub, reinterpret_cast<PVOID*>(&hub)))) {
        if (writer->IsRunning()) {
            hub->ProcessTick();
        }
        hub->Release();
    }
    owner.MiniportExt->NotifyServiceGroup(owner.ServiceGroup);
}

// ================================================================ render hub

CRenderHub::CRenderHub(PUNKNOWN OuterUnknown, const RENDER_OWNER* Owner, PANALOGOUTPUT Writer)
    : CUnknown(OuterUnknown), m_Owner(*Owner), m_pWriter(Writer) {
    KeInitializeSpinLock(&m_Lock);
    m_pWriter->AddRef();
}

CRenderHub::~CRenderHub() {
    m_pWriter->Release();
}

STDMETHODIMP_(NTSTATUS) CRenderHub::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IRenderHub)) {
        *Object = PVOID(static_cast<PRENDERHUB>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS)
CRenderHub::HandleEngineRequest(ULONG Request, IFxAudioSink** Sink, PUNKNOWN Element, PWAVEFORMATEX Format) {
    if (Request != 1) {
        return STATUS_NOT_IMPLEMENTED;
    }
    if (Sink == NULL || Element == NULL || Format == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG rate = Format->nSamplesPerSec;
    const ULONG channels = Format->nChannels;
    if (*m_Owner.OutputOpen != 0 || m_pStream != NULL ||
        (rate != 192000 && rate != 96000 && rate != 48000 && rate != 44100) ||
        (channels != 2 && channels != 4 && channels != 6 && channels != 8)) {
        return STATUS_UNSUCCESSFUL;
    }
    auto stream = new (NonPagedPool, STREAM_POOL_TAG) CEngineOutputStream(NULL, &m_Owner, this, m_pWriter);
    if (stream == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = stream->Open(Format);
    if (!NT_SUCCESS(status)) {
        delete stream;
        return status;
    }
    m_pStream = stream;
    *Sink = static_cast<PFXAUDIOSINK>(stream);
    PFXAUDIOELEMENT element = NULL;
    if (NT_SUCCESS(Element->QueryInterface(IID_IFxAudioElement, reinterpret_cast<PVOID*>(&element)))) {
        stream->AttachSource(IID_IFxAudioElement, element);
        element->Release();
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CRenderHub::NotifyConfiguration(ULONG Code) {
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CRenderHub::ProcessTick() {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_Lock, &oldIrql);
    LARGE_INTEGER noWait;
    noWait.QuadPart = 0;
    if (KeWaitForSingleObject(m_Owner.Mutex, Executive, KernelMode, FALSE, &noWait) == STATUS_SUCCESS) {
        IFxEngine* engine = *m_Owner.Engine;
        if (InterlockedCompareExchange(m_Owner.EngineRunning, 0, 0) != 0 && engine != NULL) {
            engine->ProcessTick();
        }
        KeReleaseMutex(m_Owner.Mutex, FALSE);
    }
    KeReleaseSpinLock(&m_Lock, oldIrql);
    return STATUS_SUCCESS;
}

VOID CRenderHub::StreamGone(CEngineOutputStream* Stream) {
    if (m_pStream == Stream) {
        m_pStream = NULL;
    }
}

// ================================================================ engine output stream

CEngineOutputStream::CEngineOutputStream(PUNKNOWN OuterUnknown, const RENDER_OWNER* Owner, CRenderHub* Hub,
                                         PANALOGOUTPUT Inner)
    : CUnknown(OuterUnknown), m_Owner(*Owner), m_pHub(Hub), m_pInner(Inner) {
    m_pInner->AddRef();
}

STDMETHODIMP_(NTSTATUS) CEngineOutputStream::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IAnalogOutput)) {
        *Object = PVOID(static_cast<PANALOGOUTPUT>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IFxAudioSink)) {
        *Object = PVOID(static_cast<PFXAUDIOSINK>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IFxAudioElement)) {
        *Object = PVOID(static_cast<PFXAUDIOELEMENT>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IRingSource)) {
        *Object = PVOID(static_cast<PRINGSOURCE>(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

VOID CEngineOutputStream::FreeRing() {
    if (m_pRing != NULL) {
        ExFreePoolWithTag(m_pRing, RING_POOL_TAG);
        m_pRing = NULL;
    }
}

STDMETHODIMP_(NTSTATUS) CEngineOutputStream::Open(const WAVEFORMATEX* Format) {
    m_ulRingPosition = 0;
    m_pElement = NULL;
    m_bStarted = FALSE;
    m_StreamFormat = *Format;
    const ULONG channels = Format->nChannels;
    if (channels != 2 && channels != 4 && channels != 6 && channels != 8) {
        return STATUS_INVALID_PARAMETER;
    }
    // A frame is the format's block: 24-bit samples may sit in 32-bit
    // containers.
    m_ulStreamBlock = Format->nBlockAlign;
    m_ulRingSize = BufferFor(Format->nSamplesPerSec, m_ulStreamBlock);
    m_pRing = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, m_ulRingSize, RING_POOL_TAG));
    if (m_pRing == NULL || m_ulRingSize == 0) {
        FreeRing();
        return STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(m_pRing, m_ulRingSize);
    // PCM plays at the engine's own format. A coded digital output mode puts
    // an encoder stream in front of the writer; the encoder stream is then
    // opened with the engine's format and opens the writer with its own.
    m_OutputFormat = m_StreamFormat;
    WAVEFORMATEX coded;
    if (m_Owner.CodedOutputFormat != NULL && m_Owner.CodedOutputFormat(m_Owner.CodedOutputContext, &coded)) {
        PANALOGOUTPUT encoder = NULL;
        if (coded.wFormatTag == WAVE_FORMAT_DOLBY_AC3_SPDIF) {
            encoder = new (NonPagedPool, RING_POOL_TAG) CAc3EncoderStream(NULL, m_pInner);
        } else if (coded.wFormatTag == WAVE_FORMAT_DTS) {
            encoder = new (NonPagedPool, RING_POOL_TAG) CDtsEncoderStream(NULL, m_pInner);
            if (m_OutputFormat.wBitsPerSample == 24) {
                // The encoder is told the width the engine's frames really
                // have: 24-bit samples in 32-bit containers are read as
                // such, and packed 24-bit frames stay 24-bit, which it
                // refuses.
                const USHORT container = USHORT(m_OutputFormat.nBlockAlign / channels * 8);
                m_OutputFormat.wBitsPerSample = container;
                m_OutputFormat.nBlockAlign = USHORT(container / 8 * channels);
                m_OutputFormat.nAvgBytesPerSec = m_OutputFormat.nBlockAlign * m_OutputFormat.nSamplesPerSec;
            }
        } else {
            // Never PCM under a coded mode: the receiver would take it for data.
            DbgPrint("[CEngineOutputStream::Init] no encoder for format 0x%04X\n", coded.wFormatTag);
            FreeRing();
            return STATUS_INVALID_PARAMETER;
        }
        if (encoder == NULL) {
            FreeRing();
            return STATUS_INVALID_PARAMETER;
        }
        m_pInner->Release();
        m_pInner = encoder;
        m_pInner->AddRef();
    }

    NTSTATUS status = m_pInner->Open(&m_OutputFormat);
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CEngineOutputStream::Init] output refused %u channels, %u bits, %lu Hz: 0x%08lX\n",
                 m_OutputFormat.nChannels, m_OutputFormat.wBitsPerSample, m_OutputFormat.nSamplesPerSec, status);
        FreeRing();
        return status;
    }
    m_bOpenedInner = TRUE;
    POUTPUTSOURCESLOT slot = NULL;
    status = m_pInner->QueryInterface(IID_IOutputSourceSlot, reinterpret_cast<PVOID*>(&slot));
    if (NT_SUCCESS(status)) {
        status = slot->SetSource(static_cast<PRINGSOURCE>(this));
        slot->Release();
    }
    if (NT_SUCCESS(status) && m_StreamFormat.nSamplesPerSec != m_OutputFormat.nSamplesPerSec) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        m_pInner->Close();
        m_bOpenedInner = FALSE;
        FreeRing();
        return status;
    }
    m_ulOutputBlock = m_OutputFormat.nBlockAlign;
    ConnectCaptureFeed();
    InterlockedExchange(m_Owner.OutputOpen, 1);
    return STATUS_SUCCESS;
}

// The wave-in pair records what the engine plays: announce the stream's
// format to its capture feed and keep the feed for GetBuffers.
VOID CEngineOutputStream::ConnectCaptureFeed() {
    if (m_Owner.Adapter == NULL) {
        return;
    }
    PDeviceContext context = GetDeviceContext(m_Owner.Adapter->GetDeviceObject());
    if (context == NULL || context->MiniportExts[PAIR_SLOT_WAVEIN] == NULL) {
        return;
    }
    PCAPTUREFEED feed = NULL;
    if (!NT_SUCCESS(context->MiniportExts[PAIR_SLOT_WAVEIN]->QueryInterface(IID_ICaptureFeed,
                                                                            reinterpret_cast<PVOID*>(&feed)))) {
        return;
    }
    feed->SetSourceFormat(&m_StreamFormat);
    m_pCaptureFeed = feed;
}

CEngineOutputStream::~CEngineOutputStream() {
    if (m_pCaptureFeed != NULL) {
        WAVEFORMATEX gone = m_StreamFormat;
        gone.wFormatTag = WAVE_FORMAT_NO_SOURCE;
        m_pCaptureFeed->SetSourceFormat(&gone);
        m_pCaptureFeed->Release();
        m_pCaptureFeed = NULL;
    }
    m_pHub->StreamGone(this);
    if (m_bOpenedInner) {
        POUTPUTSOURCESLOT slot = NULL;
        if (NT_SUCCESS(m_pInner->QueryInterface(IID_IOutputSourceSlot, reinterpret_cast<PVOID*>(&slot)))) {
            slot->SetSource(NULL);
            slot->Release();
        }
        m_pInner->AttachSource(IID_IFxAudioElement, NULL);
        m_pInner->Close();
        InterlockedExchange(m_Owner.OutputOpen, 0);
    }
    if (m_pDownstream != NULL) {
        m_pDownstream->Release();
        m_pDownstream = NULL;
    }
    m_pInner->Release();
    FreeRing();
}

STDMETHODIMP_(NTSTATUS) CEngineOutputStream::AttachSource(REFIID Iid, PUNKNOWN Source) {
    if (!IsEqualGUIDAligned(Iid, IID_IFxAudioElement)) {
        return STATUS_UNSUCCESSFUL;
    }
    m_pElement = reinterpret_cast<PFXAUDIOELEMENT>(Source);
    if (m_pElement != NULL) {
        m_pElement->SetSink(static_cast<PFXAUDIOSINK>(this));
    }
    return m_pInner->AttachSource(IID_IFxAudioElement, reinterpret_cast<PUNKNOWN>(static_cast<PFXAUDIOELEMENT>(this)));
}

STDMETHODIMP_(NTSTATUS) CEngineOutputStream::SetSink(IFxAudioSink* Sink) {
    if ((Sink != NULL) == (m_pDownstream != NULL)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Sink != NULL) {
        Sink->AddRef();
        m_pDownstream = Sink;
    } else {
        m_pDownstream->Release();
        m_pDownstream = NULL;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CEngineOutputStream::Start() {
    if (m_pDownstream == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = m_pDownstream->Start();
    if (NT_SUCCESS(status)) {
        m_bStarted = TRUE;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CEngineOutputStream::Stop(ULONG Flags) {
    if (m_pDownstream == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = m_pDownstream->Stop(Flags);
    if (NT_SUCCESS(status)) {
        m_bStarted = FALSE;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CEngineOutputStream::Write() {
    return m_pDownstream != NULL ? m_pDownstream->Write() : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(BOOL) CEngineOutputStream::HasRoom(ULONG Frames) {
    return m_pDownstream != NULL ? m_pDownstream->HasRoom(Frames) : FALSE;
}

STDMETHODIMP_(NTSTATUS) CEngineOutputStream::GetQueued(PULONG Frames) {
    *Frames = 0;
    return m_pDownstream != NULL ? m_pDownstream->GetQueued(Frames) : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CEngineOutputStream::SetWritePosition(ULONG Frames) {
    if (m_pDownstream == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = m_pDownstream->SetWritePosition(Frames);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    POUTPUTINFO info = NULL;
    if (NT_SUCCESS(m_pInner->QueryInterface(IID_IOutputInfo, reinterpret_cast<PVOID*>(&info)))) {
        ULONG offset = 0;
        info->GetWriteOffset(&offset);
        info->Release();
        if (m_ulOutputBlock != 0 && m_ulRingSize != 0) {
            m_ulRingPosition = static_cast<ULONG>(ULONGLONG(offset) / m_ulOutputBlock * m_ulStreamBlock % m_ulRingSize);
        }
    }
    return status;
}

STDMETHODIMP_(NTSTATUS)
CEngineOutputStream::GetBuffers(PUCHAR* First, PULONG FirstBytes, PUCHAR* Second, PULONG SecondBytes) {
    if (m_pElement == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG old = m_ulRingPosition;
    NTSTATUS status = m_pElement->FillBlock(m_pRing, m_ulRingSize, &m_ulRingPosition);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG now = m_ulRingPosition;
    if (now >= old) {
        *First = m_pRing + old;
        *FirstBytes = now - old;
        *Second = NULL;
        *SecondBytes = 0;
    } else {
        *First = m_pRing + old;
        *FirstBytes = m_ulRingSize - old;
        *Second = m_pRing;
        *SecondBytes = now;
    }
    if (m_pCaptureFeed != NULL) {
        m_pCaptureFeed->PushData(*First, *FirstBytes);
        if (*Second != NULL) {
            m_pCaptureFeed->PushData(*Second, *SecondBytes);
        }
    }
    return status;
}

NTSTATUS CEngineOutputStream::GetInfo(PUCHAR* Ring, PULONG RingSize, PWAVEFORMATEX Format) {
    *Ring = m_pRing;
    *RingSize = m_ulRingSize;
    *Format = m_StreamFormat;
    return STATUS_SUCCESS;
}

NTSTATUS CEngineOutputStream::GetPosition(PULONG Position) {
    *Position = m_ulRingPosition;
    return STATUS_SUCCESS;
}
