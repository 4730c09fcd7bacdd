// CCaptureRouter: registration of the capture clients, the hardware capture
// engine they share, the 2 ms tick that moves what the chip recorded into the
// ring and on to the clients, and the router's power and format changes.
#include "capturerouter.h"

#include <emmintrin.h>

#include "FxParamNode.h"
#include "devicecontext.h"
#include "pooltag.h"

#define RING_POOL_TAG     PoolTag("PHCP")
#define EFFECT_POOL_TAG   PoolTag("Phy1")
#define BLOCK_POOL_TAG    PoolTag("Phy2")
#define NO_TIMER_SLOT     0xFFFFFFFF
#define LISTENER_POOL_TAG PoolTag("PHCP")

// The recording source and the record volumes of the sources.
#define RECORD_SOURCE_NODE       23
#define FIRST_RECORD_VOLUME_NODE 24
#define LAST_RECORD_VOLUME_NODE  35
#define RECORD_SOURCES           13

namespace {

// The record source whose volume a record-volume node is, by node 24..35;
// 0 for a node without one.
const ULONG kVolumeSource[LAST_RECORD_VOLUME_NODE - FIRST_RECORD_VOLUME_NODE + 1] = {1, 2, 3, 4,  5,  6,
                                                                                     7, 8, 0, 10, 11, 12};

// Keeps the recording level at the record volume of the current source. The
// chip applies the record volume of its inputs itself; only the wave mix
// (node 24) and the stereo mix (node 28) are recorded from what the engine
// plays, so their volumes are applied here and the others' are 0 dB.
class CCaptureLevelListener : public IFxParamNode, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CCaptureLevelListener(PFXSTAGE Level) : CUnknown(NULL), m_pLevel(Level) { m_pLevel->AddRef(); }
    ~CCaptureLevelListener() override { m_pLevel->Release(); }

    STDMETHODIMP_(NTSTATUS) SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) ProcessCapture(PVOID Buffer, ULONG Frames) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reset() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) NotifyNodeValue(const ULONG* Left, const ULONG* Right, ULONG Index) override;

private:
    PFXSTAGE m_pLevel;
    ULONG m_ulSource = 0;
    LONG m_Levels[RECORD_SOURCES][2] = {};
    LONG m_Applied[2] = {};
};

STDMETHODIMP_(NTSTATUS) CCaptureLevelListener::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IFxParamNode)) {
        *Object = PVOID(static_cast<IFxParamNode*>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CCaptureLevelListener::NotifyNodeValue(const ULONG* Left, const ULONG* Right, ULONG Index) {
    if (Index == RECORD_SOURCE_NODE) {
        if (Left != NULL) {
            // The second capture path records as line in does.
            m_ulSource = *Left == 14 ? 2 : *Left;
        }
    } else if (Index >= FIRST_RECORD_VOLUME_NODE && Index <= LAST_RECORD_VOLUME_NODE) {
        const ULONG source = kVolumeSource[Index - FIRST_RECORD_VOLUME_NODE];
        if (source == 0) {
            return STATUS_SUCCESS;
        }
        if (Index != 24 && Index != 28) {
            m_Levels[source][0] = m_Levels[source][1] = 0;
        } else {
            if (Left != NULL) {
                m_Levels[source][0] = static_cast<LONG>(*Left);
            }
            // A mono control's right value is all-ones: both channels take
            // the left one.
            if (Right != NULL && *Right != MAXULONG) {
                m_Levels[source][1] = static_cast<LONG>(*Right);
            } else if (Left != NULL) {
                m_Levels[source][1] = static_cast<LONG>(*Left);
            }
        }
    } else {
        return STATUS_SUCCESS;
    }
    LONG left = 0;
    LONG right = 0;
    if (m_ulSource < RECORD_SOURCES) {
        left = m_Levels[m_ulSource][0];
        right = m_Levels[m_ulSource][1];
    }
    // The stage starts at unity gain, which stands for 0 dB: a pair is
    // handed on only when it changes, so that a recording at 0 dB stays the
    // source. Id 0 leaves the stage's sample width as the router set it.
    if (left != m_Applied[0] || right != m_Applied[1]) {
        m_Applied[0] = left;
        m_Applied[1] = right;
        m_pLevel->SetValue(&left, &right, 0);
    }
    return STATUS_SUCCESS;
}

}  // namespace

CCaptureRouter::CCaptureRouter(PUNKNOWN OuterUnknown, const CAPTURE_OWNER* Owner)
    : CUnknown(OuterUnknown), m_Owner(*Owner) {
    m_ulTimerSlot = NO_TIMER_SLOT;
    m_Owner.Adapter->AddRef();
    m_Callback = {FormatChanged, this};
}

CCaptureRouter::~CCaptureRouter() {
    if (m_pTimer != NULL) {
        if (m_ulTimerSlot != NO_TIMER_SLOT) {
            m_pTimer->RemoveCallback(m_ulTimerSlot);
        }
        m_pTimer->Release();
    }
    ReleaseEngine();
    if (m_pLevel != NULL) {
        m_pLevel->Release();
    }
    if (m_pLevelListener != NULL) {
        m_pLevelListener->Release();
    }
    if (m_pDcCancel != NULL) {
        m_pDcCancel->Release();
    }
    if (m_pRing != NULL) {
        ExFreePoolWithTag(m_pRing, RING_POOL_TAG);
    }
    if (m_pEffectCopy != NULL) {
        ExFreePoolWithTag(m_pEffectCopy, EFFECT_POOL_TAG);
    }
    if (m_pEffectBlock != NULL) {
        ExFreePoolWithTag(m_pEffectBlock, BLOCK_POOL_TAG);
    }
    m_Owner.Adapter->Release();
}

STDMETHODIMP_(NTSTATUS) CCaptureRouter::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_ICaptureRouter)) {
        *Object = PVOID(static_cast<PCAPTUREROUTER>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_ICaptureControl)) {
        *Object = PVOID(static_cast<PCAPTURECONTROL>(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CCaptureRouter::Init() {
    PAGED_CODE();
    m_pRing = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, CAPTURE_RING_BYTES, RING_POOL_TAG));
    if (m_pRing == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_pRing, CAPTURE_RING_BYTES);
    // The effects' copies are made once: the tick allocates nothing. A
    // piece holds at most a ring of 16-bit samples.
    m_pEffectCopy = static_cast<SHORT*>(ExAllocatePoolWithTag(NonPagedPool, CAPTURE_RING_BYTES, EFFECT_POOL_TAG));
    m_pEffectBlock = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, CAPTURE_RING_BYTES, BLOCK_POOL_TAG));
    if (m_pEffectCopy == NULL || m_pEffectBlock == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PDeviceContext context = GetDeviceContext(m_Owner.Adapter->GetDeviceObject());
    if (context == NULL || context->PeriodicTimer == NULL ||
        !NT_SUCCESS(context->PeriodicTimer->QueryInterface(IID_ITimerCallbacks, reinterpret_cast<PVOID*>(&m_pTimer)))) {
        m_pTimer = NULL;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = CreateVolumeControl(&m_pLevel, 32, NULL);
    if (NT_SUCCESS(status)) {
        status = CreateDcCancel(&m_pDcCancel, NULL);
    }
    if (NT_SUCCESS(status)) {
        auto listener = new (NonPagedPool, LISTENER_POOL_TAG) CCaptureLevelListener(m_pLevel);
        if (listener == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        listener->NonDelegatingAddRef();
        m_pLevelListener = static_cast<IFxParamNode*>(listener);
    }
    return status;
}

VOID CCaptureRouter::AttachLevelListener(PMINIPORTEXT Miniport) {
    PAGED_CODE();
    if (m_pLevelListener == NULL) {
        return;
    }
    for (ULONG node = RECORD_SOURCE_NODE; node <= LAST_RECORD_VOLUME_NODE; ++node) {
        // A node the board does not have is simply not listened to.
        Miniport->AttachNodeObject(node, m_pLevelListener, 0);
    }
}

// ---------------------------------------------------------------- registration

ULONG CCaptureRouter::SlotOf(PCAPTURESINK Stream) const {
    for (ULONG slot = 0; slot < CAPTURE_PRIMARY_SLOT; ++slot) {
        if (m_Slots[slot] == Stream) {
            return slot;
        }
    }
    return NO_TIMER_SLOT;
}

BOOLEAN CCaptureRouter::AnyRegistered() const {
    for (ULONG slot = 0; slot < CAPTURE_PRIMARY_SLOT; ++slot) {
        if (m_Slots[slot] != NULL) {
            return TRUE;
        }
    }
    return FALSE;
}

STDMETHODIMP_(NTSTATUS) CCaptureRouter::RegisterStream(PCAPTURESINK Stream, PWAVEFORMATEX Format) {
    PAGED_CODE();
    if (Stream == NULL || Format == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    KeWaitForSingleObject(m_Owner.Mutex, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    // An all-zero record asks for the effect-copy slot 0.
    const UCHAR* bytes = reinterpret_cast<const UCHAR*>(Format);
    BOOLEAN zero = TRUE;
    for (ULONG i = 0; i < FIELD_OFFSET(WAVEFORMATEX, cbSize); ++i) {
        zero = zero && bytes[i] == 0;
    }
    ULONG slot = NO_TIMER_SLOT;
    if (zero && m_Slots[0] == NULL) {
        slot = 0;
    } else {
        for (ULONG i = 1; i < CAPTURE_PRIMARY_SLOT && slot == NO_TIMER_SLOT; ++i) {
            if (m_Slots[i] == NULL) {
                slot = i;
            }
        }
    }
    const BOOLEAN primary = Format->wFormatTag == CAPTURE_TAG_PRIMARY;
    const BOOLEAN first = !AnyRegistered();
    if (slot != NO_TIMER_SLOT && !(primary && m_Slots[CAPTURE_PRIMARY_SLOT] != NULL)) {
        if (Format->wFormatTag == CAPTURE_TAG_PRIMARY || Format->wFormatTag == CAPTURE_TAG_PLAIN) {
            Format->wFormatTag = WAVE_FORMAT_PCM;
        }
        status = STATUS_SUCCESS;
        if (first) {
            LinkRecording();
            // The first client's request becomes the router's; the engine
            // answers with what the chip will deliver.
            m_Format = *Format;
            m_Format.wFormatTag = WAVE_FORMAT_PCM;
            m_Format.nChannels = 2;
            m_Format.cbSize = 0;
            status = CreateEngine();
            if (!NT_SUCCESS(status)) {
                UnlinkRecording();
            }
        }
        if (NT_SUCCESS(status)) {
            m_Slots[slot] = Stream;
            if (primary) {
                m_Slots[CAPTURE_PRIMARY_SLOT] = Stream;
            }
            RtlCopyMemory(Format, &m_Format, FIELD_OFFSET(WAVEFORMATEX, cbSize));
        }
    }
    KeReleaseMutex(m_Owner.Mutex, FALSE);
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CCaptureRouter::RegisterStream] refused: 0x%08X\n", status);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CCaptureRouter::UnregisterStream(PCAPTURESINK Stream) {
    PAGED_CODE();
    KeWaitForSingleObject(m_Owner.Mutex, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG slot = SlotOf(Stream); slot != NO_TIMER_SLOT; slot = SlotOf(Stream)) {
        StopLocked(slot);
        m_Slots[slot] = NULL;
        if (m_Slots[CAPTURE_PRIMARY_SLOT] == Stream) {
            m_Slots[CAPTURE_PRIMARY_SLOT] = NULL;
        }
        status = STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status) && !AnyRegistered()) {
        UnlinkRecording();
        ReleaseEngine();
    }
    KeReleaseMutex(m_Owner.Mutex, FALSE);
    return status;
}

// ---------------------------------------------------------------- engine

NTSTATUS CCaptureRouter::CreateEngine() {
    STREAM_ENGINE_REQUEST request;
    RtlZeroMemory(&request, sizeof(request));
    request.Kind = STREAM_ENGINE_KIND_ANALOG;
    request.Capture = 1;
    request.Callback = &m_Callback;
    request.Format = m_Format;
    request.Format.nBlockAlign = static_cast<USHORT>(m_Format.wBitsPerSample / 8 * 2);
    request.Format.nAvgBytesPerSec = request.Format.nBlockAlign * m_Format.nSamplesPerSec;
    if (EchoCancelEnabled()) {
        // The echo canceller takes 16-bit stereo at 48000 Hz.
        request.Format.wFormatTag = WAVE_FORMAT_CAPTURE_4816;
    }
    NTSTATUS status = m_Owner.Adapter->NewStreamEngine(&request, &m_pEngine);
    if (!NT_SUCCESS(status)) {
        m_pEngine = NULL;
        return status;
    }
    status = m_pEngine->QueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&m_pChannel));
    if (NT_SUCCESS(status)) {
        status = m_pChannel->AllocateBuffer(CAPTURE_RING_BYTES, NULL);
    }
    if (NT_SUCCESS(status)) {
        // The request came back with the format the chip delivers.
        status = m_pEngine->SetFormat(&request.Format);
    }
    if (!NT_SUCCESS(status)) {
        ReleaseEngine();
        return status;
    }
    m_Format = request.Format;
    m_Format.wFormatTag = WAVE_FORMAT_PCM;
    m_Format.cbSize = 0;
    m_pDma = static_cast<PUCHAR>(m_pChannel->SystemAddress());
    m_ulBlock = m_Format.wBitsPerSample / 8 * m_Format.nChannels;
    m_ulLastPosition = 0;
    m_ulRingWrite = 0;
    FX_WAVE_FORMAT levelFormat = {WAVE_FORMAT_PCM,          m_Format.nChannels,   m_Format.nSamplesPerSec,
                                  m_Format.nAvgBytesPerSec, m_Format.nBlockAlign, m_Format.wBitsPerSample};
    m_pLevel->SetFormat(&levelFormat, sizeof(levelFormat));
    return STATUS_SUCCESS;
}

VOID CCaptureRouter::ReleaseEngine() {
    if (m_pChannel != NULL) {
        m_pChannel->Release();
        m_pChannel = NULL;
    }
    if (m_pEngine != NULL) {
        m_pEngine->Close();
        m_pEngine = NULL;
    }
    m_pDma = NULL;
}

ULONG CCaptureRouter::HardwarePosition() {
    return m_pEngine->GetPosition() % CAPTURE_RING_BYTES / m_ulBlock * m_ulBlock;
}

NTSTATUS CCaptureRouter::FormatChanged(PVOID Context, PWAVEFORMATEX Format) {
    auto self = static_cast<CCaptureRouter*>(Context);
    KeWaitForSingleObject(self->m_Owner.Mutex, Executive, KernelMode, FALSE, NULL);
    // The adapter keeps the callback after the engine is gone: a change
    // reported then (a second capture format set meanwhile) has nothing to
    // change.
    if (self->m_pEngine == NULL) {
        KeReleaseMutex(self->m_Owner.Mutex, FALSE);
        return STATUS_UNSUCCESSFUL;
    }
    const BOOLEAN running = self->m_bRunning && !self->m_bSuspended;
    if (running) {
        self->m_pEngine->Stop();
    }
    NTSTATUS status = self->m_pEngine->SetFormat(Format);
    if (NT_SUCCESS(status)) {
        self->m_Format = *Format;
        self->m_Format.cbSize = 0;
        self->m_ulBlock = Format->wBitsPerSample / 8 * Format->nChannels;
        self->m_pDma = static_cast<PUCHAR>(self->m_pChannel->SystemAddress());
        self->m_ulLastPosition = 0;
        for (ULONG slot = 0; slot < CAPTURE_PRIMARY_SLOT; ++slot) {
            if (self->m_Slots[slot] != NULL) {
                self->m_Slots[slot]->OnFormatChange(&self->m_Format);
            }
        }
        FX_WAVE_FORMAT levelFormat = {WAVE_FORMAT_PCM,         Format->nChannels,   Format->nSamplesPerSec,
                                      Format->nAvgBytesPerSec, Format->nBlockAlign, Format->wBitsPerSample};
        self->m_pLevel->SetFormat(&levelFormat, sizeof(levelFormat));
    }
    if (running) {
        self->m_pEngine->Start();
    }
    KeReleaseMutex(self->m_Owner.Mutex, FALSE);
    return status;
}

// ---------------------------------------------------------------- playback recording

VOID CCaptureRouter::LinkRecording() {
    if (m_Owner.Recording != NULL) {
        const PRMDTR_CALLBACK callback = {RecordingFormatChanged, this};
        m_Owner.Recording->SetCallback(&callback, &m_PlayedFormat);
    }
}

VOID CCaptureRouter::UnlinkRecording() {
    if (m_Owner.Recording != NULL) {
        m_Owner.Recording->SetCallback(NULL, NULL);
    }
}

// While the recording flag is set the played signal is mixed into the
// capture sample by sample: the engine records at the rate and width the
// output plays.
VOID CCaptureRouter::RecordingFormatChanged(PVOID Context, const WAVEFORMATEX* Format) {
    auto self = static_cast<CCaptureRouter*>(Context);
    KeWaitForSingleObject(self->m_Owner.Mutex, Executive, KernelMode, FALSE, NULL);
    self->m_PlayedFormat = *Format;
    WAVEFORMATEX follow = {WAVE_FORMAT_PCM, 2, Format->nSamplesPerSec, 0, 0, Format->wBitsPerSample, 0};
    if (follow.wBitsPerSample == 24) {
        follow.wBitsPerSample = 32;
    }
    follow.nBlockAlign = static_cast<USHORT>(follow.wBitsPerSample / 8 * 2);
    follow.nAvgBytesPerSec = follow.nBlockAlign * follow.nSamplesPerSec;
    const BOOLEAN change = self->m_pEngine != NULL && self->m_Owner.Recording->Recording() &&
                           Format->wFormatTag == WAVE_FORMAT_PCM &&
                           (self->m_Format.nSamplesPerSec != follow.nSamplesPerSec ||
                            self->m_Format.wBitsPerSample != follow.wBitsPerSample);
    KeReleaseMutex(self->m_Owner.Mutex, FALSE);
    if (change) {
        FormatChanged(self, &follow);
    }
}

// Adds what plays to the piece while the recording flag is set and the
// output is not muted. The played signal comes at the output's rate and
// width; a piece of another format gets nothing.
VOID CCaptureRouter::MixPlayback(PUCHAR Piece, ULONG Bytes) {
    CPrmdtrBuffer* recording = m_Owner.Recording;
    if (recording == NULL || !recording->Recording() ||
        (m_Owner.OutputMuted != NULL && m_Owner.OutputMuted(m_Owner.NodeContext))) {
        return;
    }
    const ULONG playedBits = m_PlayedFormat.wBitsPerSample > 16 ? 32 : 16;
    if (m_PlayedFormat.nSamplesPerSec != m_Format.nSamplesPerSec || playedBits != m_Format.wBitsPerSample ||
        m_Format.nChannels != 2) {
        return;
    }
    ULONG bytes = Bytes;
    recording->Read(Piece, &bytes, PRMDTR_READ_ADD);
}

// ---------------------------------------------------------------- running

STDMETHODIMP_(NTSTATUS) CCaptureRouter::StreamStarted(PCAPTURESINK Stream) {
    PAGED_CODE();
    KeWaitForSingleObject(m_Owner.Mutex, Executive, KernelMode, FALSE, NULL);
    const ULONG slot = SlotOf(Stream);
    NTSTATUS status = slot == NO_TIMER_SLOT || m_pEngine == NULL ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    if (NT_SUCCESS(status) && m_ulRunning == 0) {
        // The first running client starts the engine and the tick; without
        // a timer slot nothing runs and the client's RUN fails.
        status = m_pEngine->Start();
        if (NT_SUCCESS(status)) {
            m_ulLastPosition = HardwarePosition();
            m_ulRingWrite = 0;
            TIMER_CALLBACK_RECORD record = {0xFFFFFFFF, this, TimerTick};
            if (!NT_SUCCESS(m_pTimer->AddCallback(&record, &m_ulTimerSlot))) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                m_ulTimerSlot = NO_TIMER_SLOT;
                m_pEngine->Stop();
                DbgPrint("[CCaptureRouter::StreamStarted] no timer slot is free\n");
            }
        }
    }
    if (NT_SUCCESS(status)) {
        m_ulRunning |= 1u << slot;
        m_bRunning = TRUE;
    }
    KeReleaseMutex(m_Owner.Mutex, FALSE);
    return status;
}

VOID CCaptureRouter::StopLocked(ULONG Slot) {
    if ((m_ulRunning & (1u << Slot)) == 0) {
        return;
    }
    m_ulRunning &= ~(1u << Slot);
    if (m_ulRunning != 0) {
        return;
    }
    m_pEngine->Stop();
    if (m_ulTimerSlot != NO_TIMER_SLOT) {
        // Returns once a tick in flight has ended; the tick only tries the
        // mutex this thread holds, so it cannot wait for it.
        m_pTimer->RemoveCallback(m_ulTimerSlot);
        m_ulTimerSlot = NO_TIMER_SLOT;
    }
    m_pLevel->Reset();
    m_pDcCancel->Reset();
    // The next recording must not begin with this one's echo.
    if (IFxParamNode* mic = Node(CAPTURE_NODE_MIC_EFFECT)) {
        mic->Reset();
    }
    m_bRunning = FALSE;
    m_bSuspended = FALSE;
}

STDMETHODIMP_(NTSTATUS) CCaptureRouter::StreamStopped(PCAPTURESINK Stream) {
    PAGED_CODE();
    KeWaitForSingleObject(m_Owner.Mutex, Executive, KernelMode, FALSE, NULL);
    const ULONG slot = SlotOf(Stream);
    if (slot != NO_TIMER_SLOT) {
        StopLocked(slot);
    }
    KeReleaseMutex(m_Owner.Mutex, FALSE);
    return slot != NO_TIMER_SLOT ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CCaptureRouter::PowerChange(ULONG State) {
    KeWaitForSingleObject(m_Owner.Mutex, Executive, KernelMode, FALSE, NULL);
    if (m_bRunning && m_pEngine != NULL) {
        if (State == 1 && m_bSuspended) {
            m_pEngine->Start();
            m_ulLastPosition = HardwarePosition();
            m_bSuspended = FALSE;
        } else if (State != 1 && !m_bSuspended) {
            m_pEngine->Stop();
            m_bSuspended = TRUE;
        }
    }
    KeReleaseMutex(m_Owner.Mutex, FALSE);
    return STATUS_SUCCESS;
}

VOID CCaptureRouter::SetLevel(LONG Left, LONG Right) {
    if (m_pLevel != NULL) {
        m_pLevel->SetValue(&Left, &Right, 32);
    }
}

VOID CCaptureRouter::GetRecordingLevels(PUSHORT Levels) {
    Levels[0] = m_bRunning ? m_RecordPeaks[0] : 0;
    Levels[1] = m_bRunning ? m_RecordPeaks[1] : 0;
}

// The peak of each channel's top 16 bits, after the recording level.
namespace {

// The peak of a 16-bit value's magnitude, -32768 counting as 32767.
inline USHORT PeakOf(USHORT Peak, LONG Sample) {
    const LONG magnitude = Sample < 0 ? (Sample == -32768 ? 32767 : -Sample) : Sample;
    return USHORT(magnitude > Peak ? magnitude : Peak);
}

// 32-bit stereo, two frames a vector: the top 16 bits' magnitudes, their
// peaks per channel.
VOID Peaks32(const UCHAR* Piece, ULONG Frames, USHORT* Peaks) {
    const __m128i ceiling = _mm_set1_epi32(32767);
    __m128i peaks = _mm_setzero_si128();
    ULONG f = 0;
    for (; f + 2 <= Frames; f += 2) {
        const __m128i top = _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Piece + 8 * f)), 16);
        const __m128i sign = _mm_srai_epi32(top, 31);
        __m128i magnitude = _mm_sub_epi32(_mm_xor_si128(top, sign), sign);
        magnitude = _mm_add_epi32(magnitude, _mm_cmpgt_epi32(magnitude, ceiling));  // 32768 -> 32767
        const __m128i larger = _mm_cmpgt_epi32(magnitude, peaks);
        peaks = _mm_or_si128(_mm_and_si128(larger, magnitude), _mm_andnot_si128(larger, peaks));
    }
    alignas(16) LONG lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), peaks);
    for (ULONG lane = 0; lane < 4; ++lane) {
        Peaks[lane & 1] = PeakOf(Peaks[lane & 1], lanes[lane]);
    }
    for (; f < Frames; ++f) {
        LONG samples[2];
        RtlCopyMemory(samples, Piece + 8 * f, sizeof(samples));
        Peaks[0] = PeakOf(Peaks[0], samples[0] >> 16);
        Peaks[1] = PeakOf(Peaks[1], samples[1] >> 16);
    }
}

}  // namespace

VOID CCaptureRouter::MeasurePeaks(const UCHAR* Piece, ULONG Bytes) {
    const ULONG sampleBytes = m_Format.wBitsPerSample / 8;
    if (sampleBytes < 2 || m_Format.nChannels != 2) {
        return;
    }
    if (sampleBytes == 4) {
        Peaks32(Piece, Bytes / 8, m_TickPeaks);
        return;
    }
    const ULONG samples = Bytes / sampleBytes / 2 * 2;
    for (ULONG i = 0; i < samples; ++i) {
        SHORT sample;
        RtlCopyMemory(&sample, Piece + i * sampleBytes + sampleBytes - 2, sizeof(sample));
        m_TickPeaks[i & 1] = PeakOf(m_TickPeaks[i & 1], sample);
    }
}

VOID CCaptureRouter::TimerTick(PVOID Context, PVOID Reserved, ULONG Flags) {
    static_cast<CCaptureRouter*>(Context)->Tick();
}

IFxParamNode* CCaptureRouter::Node(ULONG PropertyId) {
    return m_Owner.FindNode != NULL ? m_Owner.FindNode(m_Owner.NodeContext, PropertyId) : NULL;
}

BOOLEAN CCaptureRouter::EchoCancelEnabled() {
    IFxParamNode* node = Node(CAPTURE_NODE_ECHO_CANCEL);
    ULONG settings[10];
    return node != NULL && NT_SUCCESS(node->GetProperty(settings, sizeof(settings), NULL)) && settings[2] != 0;
}

// The echo canceller runs while it is enabled, on 16-bit stereo at 48000 Hz
// (left the played reference, right the microphone); the node itself follows
// the record source. TRUE when it ran.
BOOLEAN CCaptureRouter::CancelEcho(PUCHAR Piece, ULONG Bytes) {
    if (m_Format.wBitsPerSample != 16 || m_Format.nChannels != 2 || m_Format.nSamplesPerSec != 48000 ||
        !EchoCancelEnabled()) {
        return FALSE;
    }
    TakeEchoReference(Piece, Bytes);
    Node(CAPTURE_NODE_ECHO_CANCEL)->ProcessCapture(Piece, Bytes / 4);
    return TRUE;
}

// The reference is what the card plays, its front pair mixed to one, in
// place of each frame's left sample. Frames the output has not played yet,
// and an output at another rate or width than the capture's, give silence:
// the canceller then leaves the microphone as it is.
VOID CCaptureRouter::TakeEchoReference(PUCHAR Piece, ULONG Bytes) {
    const ULONG frames = Bytes / 4;
    ULONG played = 0;
    if (m_Owner.Recording != NULL && m_PlayedFormat.nSamplesPerSec == 48000 && m_PlayedFormat.wBitsPerSample == 16) {
        played = frames * 4;
        if (!NT_SUCCESS(m_Owner.Recording->Read(reinterpret_cast<PUCHAR>(m_pEffectCopy), &played, PRMDTR_READ_COPY))) {
            played = 0;
        }
    }
    for (ULONG frame = 0; frame < frames; ++frame) {
        SHORT reference = 0;
        if (frame < played / 4) {
            reference = static_cast<SHORT>((LONG(m_pEffectCopy[2 * frame]) + LONG(m_pEffectCopy[2 * frame + 1])) / 2);
        }
        RtlCopyMemory(Piece + frame * 4, &reference, sizeof(reference));
    }
}

// The vocal effect works on 16-bit stereo in place; wider samples lend it
// their upper 16 bits and get the changed ones back with the bits below
// cleared.
VOID CCaptureRouter::ApplyVocalEffect(PUCHAR Piece, ULONG Bytes) {
    IFxParamNode* node = Node(CAPTURE_NODE_VOCAL);
    const ULONG sampleBytes = m_Format.wBitsPerSample / 8;
    if (node == NULL || m_Format.nChannels != 2 || sampleBytes < 2) {
        return;
    }
    if (sampleBytes == 2) {
        node->ProcessCapture(Piece, Bytes / 4);
        return;
    }
    const ULONG samples = Bytes / sampleBytes / 2 * 2;
    for (ULONG i = 0; i < samples; ++i) {
        RtlCopyMemory(&m_pEffectCopy[i], Piece + i * sampleBytes + sampleBytes - 2, sizeof(SHORT));
    }
    node->ProcessCapture(m_pEffectCopy, samples / 2);
    for (ULONG i = 0; i < samples; ++i) {
        // A sample the effect left alone (all of them while it is off) keeps
        // its full resolution.
        PUCHAR sample = Piece + i * sampleBytes;
        SHORT before;
        RtlCopyMemory(&before, sample + sampleBytes - 2, sizeof(SHORT));
        if (before != m_pEffectCopy[i]) {
            RtlZeroMemory(sample, sampleBytes - 2);
            RtlCopyMemory(sample + sampleBytes - 2, &m_pEffectCopy[i], sizeof(SHORT));
        }
    }
}

// The microphone effect works on a 16-bit copy of the piece (the upper 16
// bits of wider samples); what it makes is added to the piece with
// saturation at full scale. While the effect is off the node leaves the
// copy alone and reports it: nothing is added.
BOOLEAN CCaptureRouter::ApplyMicEffect(PUCHAR Piece, ULONG Bytes) {
    IFxParamNode* node = Node(CAPTURE_NODE_MIC_EFFECT);
    const ULONG sampleBytes = m_Format.wBitsPerSample / 8;
    if (node == NULL || m_Format.nChannels != 2 || sampleBytes < 2) {
        return FALSE;
    }
    const ULONG samples = Bytes / sampleBytes / 2 * 2;
    for (ULONG i = 0; i < samples; ++i) {
        RtlCopyMemory(&m_pEffectCopy[i], Piece + i * sampleBytes + sampleBytes - 2, sizeof(SHORT));
    }
    if (!NT_SUCCESS(node->ProcessCapture(m_pEffectCopy, samples / 2))) {
        return FALSE;
    }
    for (ULONG i = 0; i < samples; ++i) {
        // Each sample as a 32-bit value, its bytes at the top.
        PUCHAR sample = Piece + i * sampleBytes;
        LONG value = 0;
        RtlCopyMemory(reinterpret_cast<PUCHAR>(&value) + 4 - sampleBytes, sample, sampleBytes);
        LONGLONG sum = LONGLONG(value) + LONGLONG(m_pEffectCopy[i]) * 65536;
        sum = sum > 0x7FFFFFFFLL ? 0x7FFFFFFFLL : sum < -0x80000000LL ? -0x80000000LL : sum;
        value = static_cast<LONG>(sum);
        RtlCopyMemory(sample, reinterpret_cast<PUCHAR>(&value) + 4 - sampleBytes, sampleBytes);
        PUCHAR copy = m_pEffectBlock + i * sampleBytes;
        RtlZeroMemory(copy, sampleBytes - 2);
        RtlCopyMemory(copy + sampleBytes - 2, &m_pEffectCopy[i], sizeof(SHORT));
    }
    return TRUE;
}

// The primary client alone hears the data; the others get silence. Slot 0
// takes the microphone effect's copy while it makes one, else the piece.
VOID CCaptureRouter::Deliver(PUCHAR Piece, ULONG Bytes) {
    PCAPTURESINK primary = m_Slots[CAPTURE_PRIMARY_SLOT];
    const BOOLEAN echo = primary == NULL && CancelEcho(Piece, Bytes);
    const ULONG frameBytes = m_Format.wBitsPerSample / 8 * 2;
    m_pLevel->Process(Piece, frameBytes != 0 ? Bytes / frameBytes : 0);
    MeasurePeaks(Piece, Bytes);
    BOOLEAN effectCopy = FALSE;
    if (primary != NULL) {
        primary->OnData(Piece, Bytes);
        RtlZeroMemory(Piece, Bytes);
    } else {
        // A board has the vocal effect or the microphone effect.
        if (Node(CAPTURE_NODE_VOCAL) != NULL) {
            if (!echo) {
                ApplyVocalEffect(Piece, Bytes);
            }
        } else {
            effectCopy = ApplyMicEffect(Piece, Bytes);
        }
        MixPlayback(Piece, Bytes);
    }
    for (ULONG slot = 1; slot < CAPTURE_PRIMARY_SLOT; ++slot) {
        if (m_Slots[slot] != NULL && m_Slots[slot] != primary) {
            m_Slots[slot]->OnData(Piece, Bytes);
        }
    }
    if (m_Slots[0] != NULL && m_Slots[0] != primary) {
        m_Slots[0]->OnData(effectCopy ? m_pEffectBlock : Piece, Bytes);
    }
}

STDMETHODIMP_(NTSTATUS) CCaptureRouter::Tick() {
    // One tick at a time: the timer's, or a client's position query, which
    // a delivery can make from inside a tick (the port asks for the
    // position when it is notified). The tick in progress delivers the data.
    if (InterlockedCompareExchange(&m_lTicking, 1, 0) != 0) {
        return STATUS_SUCCESS;
    }
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    LARGE_INTEGER noWait;
    noWait.QuadPart = 0;
    if (KeWaitForSingleObject(m_Owner.Mutex, Executive, KernelMode, FALSE, &noWait) != STATUS_SUCCESS) {
        // Registration or a format change holds the miniport: the next tick
        // takes both periods' data.
        KeLowerIrql(oldIrql);
        InterlockedExchange(&m_lTicking, 0);
        return STATUS_SUCCESS;
    }
    if (m_bRunning && !m_bSuspended && m_pEngine != NULL && m_pDma != NULL && m_ulBlock != 0) {
        const ULONG position = HardwarePosition();
        const ULONG start = m_ulRingWrite;
        // What the chip wrote since the last tick, in at most two pieces at
        // the DMA buffer's wrap, into the ring, which wraps at the same size.
        ULONG from = m_ulLastPosition;
        ULONG produced = (position + CAPTURE_RING_BYTES - from) % CAPTURE_RING_BYTES;
        while (produced != 0) {
            ULONG piece = produced;
            piece = piece < CAPTURE_RING_BYTES - from ? piece : CAPTURE_RING_BYTES - from;
            piece = piece < CAPTURE_RING_BYTES - m_ulRingWrite ? piece : CAPTURE_RING_BYTES - m_ulRingWrite;
            m_pChannel->CopyFrom(m_pRing + m_ulRingWrite, m_pDma + from, piece);
            from = (from + piece) % CAPTURE_RING_BYTES;
            m_ulRingWrite = (m_ulRingWrite + piece) % CAPTURE_RING_BYTES;
            produced -= piece;
        }
        m_ulLastPosition = position;
        m_TickPeaks[0] = m_TickPeaks[1] = 0;
        if (m_ulRingWrite < start) {
            Deliver(m_pRing + start, CAPTURE_RING_BYTES - start);
            Deliver(m_pRing, m_ulRingWrite);
        } else if (m_ulRingWrite > start) {
            Deliver(m_pRing + start, m_ulRingWrite - start);
        }
        if (m_ulRingWrite != start) {
            m_RecordPeaks[0] = m_TickPeaks[0];
            m_RecordPeaks[1] = m_TickPeaks[1];
        }
    }
    KeReleaseMutex(m_Owner.Mutex, FALSE);
    KeLowerIrql(oldIrql);
    InterlockedExchange(&m_lTicking, 0);
    return STATUS_SUCCESS;
}
