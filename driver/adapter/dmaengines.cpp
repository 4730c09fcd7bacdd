// The adapter's DMA engines: CHalDmaEngine drives one chip DMA channel,
// CHalVirtualDmaEngine shares a physical engine with a priority partner that
// parks it while open, and CAsioDma7319 hands an ASIO client the buffer.
#include <ntddk.h>

#include <emmintrin.h>

#include "dmachannel.h"
#include "pooltag.h"
#include "reg7319.h"
#include "streamengine.h"

#define HAL_ENGINE_POOL_TAG     PoolTag("HDma")
#define VIRTUAL_ENGINE_POOL_TAG PoolTag("VDma")
#define ASIO_DMA_POOL_TAG       PoolTag("ADma")

// Run states kept in m_lRunState by both engine classes. Start accepts a stopped engine and does
// nothing for a running one.
#define ENGINE_STOPPED 0
#define ENGINE_RUNNING 2

// Two ULONGs stand in front of the samples of an ASIO buffer: the first holds the data size in
// bytes, the second the position last stored by GetPosition.
#define ASIO_HEADER_BYTES 8
// Matches no Id in kChipChannels, so an engine that has had no SetFormat finds no channel and
// touches no channel registers.
#define NO_CHANNEL        0xFF
// The widest frame the chip plays: eight 32-bit samples.
#define MAX_FRAME_BYTES 32

namespace {

// One row of register numbers and bits for a DMA channel. Start, Stop and GetPosition work from
// the row alone, apart from extra handling for Ids 0 and 1.
struct ChipChannel {
    UCHAR Id;
    UCHAR AddressRegister;
    UCHAR SizeRegister;
    UCHAR FragmentRegister;
    // TRUE when the size and fragment registers are written as 32-bit values, FALSE for 16-bit
    // writes.
    BOOLEAN DwordCounts;
    // The channel's bit in both REG_DMA_START and REG_DMA_RESET, also passed to the host when ASIO
    // mode is switched.
    UCHAR Bit;
    UCHAR ClearC2;  // register 0xC2 bit cleared before programming
};

// The Ids have gaps, so rows are found by searching and not by index. Rows 6 and 7 share their
// registers and start bit and differ just in ClearC2, so they cannot serve two streams at once.
const ChipChannel kChipChannels[] = {
    {0, REG_DMA_PLAYBACK_ADDRESS, REG_DMA_PLAYBACK_SIZE, REG_DMA_PLAYBACK_FRAGMENT, TRUE, 0x10, 0},
    {1, REG_DMA_SPDIF_OUT_ADDRESS, REG_DMA_SPDIF_OUT_SIZE, REG_DMA_SPDIF_OUT_FRAGMENT, FALSE, 0x08, 0},
    {3, REG_DMA_AC97_ADDRESS, REG_DMA_AC97_SIZE, REG_DMA_AC97_FRAGMENT, FALSE, 0x20, 0},
    {4, REG_DMA_CAPTURE_ADDRESS, REG_DMA_CAPTURE_SIZE, REG_DMA_CAPTURE_FRAGMENT, FALSE, 0x01, 0x08},
    {6, REG_DMA_CAPTURE2_ADDRESS, REG_DMA_CAPTURE2_SIZE, REG_DMA_CAPTURE2_FRAGMENT, FALSE, 0x02, 0x10},
    {7, REG_DMA_CAPTURE2_ADDRESS, REG_DMA_CAPTURE2_SIZE, REG_DMA_CAPTURE2_FRAGMENT, FALSE, 0x02, 0},
    {8, REG_DMA_SPDIF_IN_ADDRESS, REG_DMA_SPDIF_IN_SIZE, REG_DMA_SPDIF_IN_FRAGMENT, FALSE, 0x04, 0x20},
};

// Returns NULL for an Id without a row. Callers then skip the hardware but still keep their run
// state up to date.
const ChipChannel* FindChipChannel(UCHAR Id) {
    for (const ChipChannel& channel : kChipChannels) {
        if (channel.Id == Id) {
            return &channel;
        }
    }
    return NULL;
}

// The tags the digital transmitter flags as non-audio.
BOOLEAN IsNonAudioTag(USHORT Tag) {
    return Tag == 0x0092 || Tag == 0x0008 || Tag == 0x0164;
}

class CHalDmaEngine;
class CHalVirtualDmaEngine;

// The physical engine's channel: hides the ASIO header and expands 24-bit
// data into the chip's 32-bit words.
class CHalDmaChannel : public CDmaChannelBuffer {
public:
    CHalDmaChannel(PUNKNOWN OuterUnknown, CHalDmaEngine* Engine) : CDmaChannelBuffer(OuterUnknown), m_pEngine(Engine) {}

    STDMETHODIMP_(ULONG) BufferSize() override;
    STDMETHODIMP_(PVOID) SystemAddress() override;
    STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override;
    STDMETHODIMP_(void) CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override;
    STDMETHODIMP_(void) CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override;

    // The block as allocated, header included.
    PUCHAR RawAddress() { return static_cast<PUCHAR>(CDmaChannelBuffer::SystemAddress()); }
    ULONG RawSize() { return CDmaChannelBuffer::BufferSize(); }

private:
    CHalDmaEngine* m_pEngine;
};

// Drives the chip for one stream at a time. The expected order is Init, Open, SetFormat, Start,
// Stop, Close: SetFormat picks the chip channel that Start programs, and a running engine refuses
// a new format. Open holds a reference on the engine until Close.
class CHalDmaEngine : public IStreamEngine, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    // The embedded channel takes this engine as its outer unknown, so references on the channel
    // count for the engine and both live and die together. Members not set here, such as
    // m_pWideChannel, which the destructor tests, must begin as zero through the allocation.
    CHalDmaEngine(PUNKNOWN OuterUnknown, IDmaEngineHost* Host, BOOLEAN Digital)
        : CUnknown(OuterUnknown), m_Channel(GetOuterUnknown(), this), m_pHost(Host), m_bDigital(Digital) {
        m_bEnabled = TRUE;
        m_ucChannel = NO_CHANNEL;
        KeInitializeMutex(&m_PairMutex, 0);
    }
    ~CHalDmaEngine() override;

    STDMETHODIMP_(NTSTATUS) Init(PPORTWAVECYCLIC Port) override;
    STDMETHODIMP_(NTSTATUS)
    Open(const WAVEFORMATEX* Format, BOOLEAN Capture, BOOLEAN Second, PSTREAM_ENGINE_CALLBACK Callback) override;
    STDMETHODIMP_(NTSTATUS) Close() override;
    STDMETHODIMP_(NTSTATUS) Start() override;
    STDMETHODIMP_(NTSTATUS) Stop() override;
    STDMETHODIMP_(NTSTATUS) ServiceInterrupt() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved9() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved10() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetFormat(const WAVEFORMATEX* Format) override;
    STDMETHODIMP_(ULONG) GetPosition() override;
    STDMETHODIMP_(NTSTATUS) SetAsioRunState(ULONG Run) override { return STATUS_NOT_IMPLEMENTED; }

    BOOLEAN IsAsio() const { return m_Format.wFormatTag == WAVE_FORMAT_ASIO_DMA; }
    BOOLEAN IsWide() const { return m_Format.wBitsPerSample == 24; }
    BOOLEAN IsRunning() const { return m_lRunState == ENGINE_RUNNING; }
    BOOLEAN CaptureSilenced() { return m_pHost->CaptureSilenced(); }
    CHalDmaChannel& Channel() { return m_Channel; }
    VOID ExpandWide(PUCHAR Destination, const UCHAR* Source, ULONG ByteCount);

    // Kept for the two virtual engines that share this one. Their streams
    // open and close them on threads of their own: the open count, the open
    // flags and this engine's own open and close change together under the
    // pair's mutex. The copy tick reads the flags without it.
    KMUTEX m_PairMutex;
    LONG m_lVirtualOpens;
    volatile LONG m_lOpenFlags[2][2];  // [priority][capture]
    // The last format of each virtual engine, indexed like m_lOpenFlags. When the priority engine
    // closes, the normal one's entry is used to set the hardware up again.
    WAVEFORMATEX m_SavedFormats[2][2];

private:
    CHalDmaChannel m_Channel;
    IDmaEngineHost* m_pHost;
    BOOLEAN m_bDigital;
    volatile LONG m_lRunState;
    BOOLEAN m_bEnabled;
    // Changed by interlocked exchange from 0 to 1 in Open, so of two simultaneous opens one
    // succeeds and the other is refused.
    volatile LONG m_lOpen;
    BOOLEAN m_bCapture;
    BOOLEAN m_bSecond;
    UCHAR m_ucChannel;
    UCHAR m_ucMode;
    WAVEFORMATEX m_Format;
    STREAM_ENGINE_CALLBACK m_Callback;
    PDMACHANNEL m_pWideChannel;  // the 32-bit words the chip reads for 24-bit data
    // Bytes of a 24-bit frame that a copy left incomplete, with their number in m_ulCarry.
    // ExpandWide refuses frames above MAX_FRAME_BYTES, which keeps the array large enough.
    UCHAR m_Carry[MAX_FRAME_BYTES];
    ULONG m_ulCarry;
    // Bus address written to the chip at the last Start. GetPosition subtracts it from the address
    // register to get a byte offset.
    ULONG m_ulProgrammedAddress;
    // Bit 0x02 of REG_SPDIF_CONTROL as it was before Start. It is valid while m_bOutputBitSaved is
    // set, and Stop puts it back.
    UCHAR m_ucSavedOutputBit;
    BOOLEAN m_bOutputBitSaved;
};

class CAsioDma7319;

// The virtual engine's channel: data go to the physical engine while this
// engine owns it, and nowhere while it is parked.
class CVirtualDmaChannel : public CDmaChannelBuffer {
public:
    CVirtualDmaChannel(PUNKNOWN OuterUnknown, CHalVirtualDmaEngine* Engine)
        : CDmaChannelBuffer(OuterUnknown), m_pEngine(Engine) {}

    STDMETHODIMP_(ULONG) BufferSize() override;
    STDMETHODIMP_(PVOID) SystemAddress() override;
    STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override;
    STDMETHODIMP_(void) CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override;
    STDMETHODIMP_(void) CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override;

    ULONG OwnSize() { return CDmaChannelBuffer::BufferSize(); }

private:
    CHalVirtualDmaEngine* m_pEngine;
};

// One of two engines sharing a CHalDmaEngine. Ownership is worked out from the shared open flags
// on each call, not stored, so when the priority engine opens or closes, the normal one changes
// between hardware and clock without being told.
class CHalVirtualDmaEngine : public IStreamEngine, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CHalVirtualDmaEngine(PUNKNOWN OuterUnknown, IDmaEngineHost* Host, CHalDmaEngine* Physical, BOOLEAN Priority)
        : CUnknown(OuterUnknown),
          m_Channel(GetOuterUnknown(), this),
          m_pHost(Host),
          m_pPhysical(Physical),
          m_bPriority(Priority) {
        m_bEnabled = TRUE;
        m_pPhysical->AddRef();
    }
    ~CHalVirtualDmaEngine() override;

    STDMETHODIMP_(NTSTATUS) Init(PPORTWAVECYCLIC Port) override;
    STDMETHODIMP_(NTSTATUS)
    Open(const WAVEFORMATEX* Format, BOOLEAN Capture, BOOLEAN Second, PSTREAM_ENGINE_CALLBACK Callback) override;
    STDMETHODIMP_(NTSTATUS) Close() override;
    STDMETHODIMP_(NTSTATUS) Start() override;
    STDMETHODIMP_(NTSTATUS) Stop() override;
    STDMETHODIMP_(NTSTATUS) ServiceInterrupt() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved9() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved10() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetFormat(const WAVEFORMATEX* Format) override;
    STDMETHODIMP_(ULONG) GetPosition() override;
    STDMETHODIMP_(NTSTATUS) SetAsioRunState(ULONG Run) override;

    BOOLEAN Owns();
    BOOLEAN IsAsio() const { return m_Format.wFormatTag == WAVE_FORMAT_ASIO_DMA; }
    CHalDmaEngine* Physical() { return m_pPhysical; }
    NTSTATUS CopyFormat(PWAVEFORMATEX Format) {
        *Format = m_Format;
        return STATUS_SUCCESS;
    }
    // The ASIO object is going away; it closes the engine it still belongs to.
    VOID AsioGone(CAsioDma7319* Asio);

private:
    CVirtualDmaChannel m_Channel;
    IDmaEngineHost* m_pHost;
    CHalDmaEngine* m_pPhysical;
    BOOLEAN m_bPriority;
    BOOLEAN m_bEnabled;
    volatile LONG m_lRunState;
    volatile LONG m_lOpen;
    BOOLEAN m_bCapture;
    WAVEFORMATEX m_Format;
    ULONG m_ulByteRate;
    ULONG m_ulBlockAlign;
    ULONG m_ulParkedSize;  // the buffer size at the last SetFormat
    // Taken at each Start, also while the hardware is owned, because a priority engine may open
    // later and the position then has to come from the clock.
    ULONGLONG m_ullStartTime;
    CAsioDma7319* m_pAsio;  // no reference: the client's last Release ends it
};

// Gives an ASIO client the physical engine's raw buffer and passes start and stop to the virtual
// engine. It holds a reference on that engine, while the engine keeps a bare pointer back, so the
// two do not keep each other alive through counted references.
class CAsioDma7319 : public IAsioDma, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CAsioDma7319(PUNKNOWN OuterUnknown, CHalVirtualDmaEngine* Engine) : CUnknown(OuterUnknown), m_pEngine(Engine) {
        m_pEngine->AddRef();
    }
    ~CAsioDma7319() override {
        // The engine must be told before the reference is dropped: AsioGone may close it, which
        // releases the open's reference, and this one then still keeps the engine valid.
        m_pEngine->AsioGone(this);
        m_pEngine->Release();
    }

    STDMETHODIMP_(NTSTATUS) GetBuffer(PVOID* Header) override;
    STDMETHODIMP_(NTSTATUS) Start() override { return m_pEngine->Start(); }
    STDMETHODIMP_(NTSTATUS) Stop() override { return m_pEngine->Stop(); }
    STDMETHODIMP_(NTSTATUS) GetFormat(PWAVEFORMATEX Format) override;

    // Set once a client has obtained the interface. From then on the client's last Release
    // destroys the object, and the engine's Close must not delete it.
    BOOLEAN m_bHandedOut;

private:
    CHalVirtualDmaEngine* m_pEngine;
};

}  // namespace

// ================================================================ physical engine

STDMETHODIMP_(ULONG) CHalDmaChannel::BufferSize() {
    const ULONG size = CDmaChannelBuffer::BufferSize();
    if (m_pEngine->IsAsio()) {
        return size > ASIO_HEADER_BYTES ? size - ASIO_HEADER_BYTES : 0;
    }
    return size;
}

STDMETHODIMP_(PVOID) CHalDmaChannel::SystemAddress() {
    PUCHAR base = RawAddress();
    if (base != NULL && m_pEngine->IsAsio()) {
        base += ASIO_HEADER_BYTES;
    }
    return base;
}

STDMETHODIMP_(PHYSICAL_ADDRESS) CHalDmaChannel::PhysicalAddress() {
    PHYSICAL_ADDRESS address = CDmaChannelBuffer::PhysicalAddress();
    // A zero address means there is no buffer, so it is passed on unchanged and not turned into a
    // bogus address of 8.
    if (address.QuadPart != 0 && m_pEngine->IsAsio()) {
        address.QuadPart += ASIO_HEADER_BYTES;
    }
    return address;
}

STDMETHODIMP_(void) CHalDmaChannel::CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) {
    // Callers compute the destination from positions the hardware reports;
    // a span off the buffer is dropped rather than written past it.
    if (Source == NULL || !SpanInside(Destination, ByteCount)) {
        return;
    }
    RtlCopyMemory(Destination, Source, ByteCount);
    // The channel's own buffer keeps the packed 24-bit data, while the chip plays the expanded
    // copy. Both have to be written on each copy.
    if (m_pEngine->IsWide()) {
        m_pEngine->ExpandWide(static_cast<PUCHAR>(Destination), static_cast<const UCHAR*>(Source), ByteCount);
    }
}

STDMETHODIMP_(void) CHalDmaChannel::CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) {
    if (Destination == NULL || !SpanInside(Source, ByteCount)) {
        return;
    }
    // Silenced capture still fills the caller's buffer, so the stream goes on with zeros and not
    // with stale memory.
    if (m_pEngine->CaptureSilenced()) {
        RtlZeroMemory(Destination, ByteCount);
        return;
    }
    RtlCopyMemory(Destination, Source, ByteCount);
}

CHalDmaEngine::~CHalDmaEngine() {
    if (m_pWideChannel != NULL) {
        m_pWideChannel->Release();
        m_pWideChannel = NULL;
    }
}

STDMETHODIMP_(NTSTATUS) CHalDmaEngine::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IStreamEngine)) {
        *Object = PVOID(static_cast<PSTREAMENGINE>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IDmaChannel)) {
        *Object = PVOID(static_cast<PDMACHANNEL>(&m_Channel));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CHalDmaEngine::Init(PPORTWAVECYCLIC Port) {
    // The wide channel is made for every engine, since the format is not known yet. If the second
    // step fails, the destructor releases it.
    NTSTATUS status = CDmaChannelBuffer::Create(Port, &m_pWideChannel);
    if (NT_SUCCESS(status)) {
        status = m_Channel.Init(Port);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS)
CHalDmaEngine::Open(const WAVEFORMATEX* Format, BOOLEAN Capture, BOOLEAN Second, PSTREAM_ENGINE_CALLBACK Callback) {
    if (InterlockedCompareExchange(&m_lOpen, 1, 0) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    AddRef();
    m_lRunState = ENGINE_STOPPED;
    m_bCapture = Capture;
    m_bSecond = Second;
    m_Format = *Format;
    // A second stream marks the digital output as in use and its callback is not stored. Close
    // uses m_bSecond to clear the same flag.
    if (Second) {
        InterlockedExchange(&m_pHost->EngineFlags()->DigitalInUse, 1);
    } else if (Callback != NULL) {
        m_Callback = *Callback;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CHalDmaEngine::Close() {
    if (m_lOpen == 0) {
        return STATUS_SUCCESS;
    }
    // The engine is stopped while it still counts as open, and m_lOpen is cleared last, so a new
    // Open cannot get in before the hardware is at rest.
    Stop();
    PDMA_ENGINE_FLAGS flags = m_pHost->EngineFlags();
    if (IsAsio()) {
        InterlockedExchange(m_bCapture ? &flags->AsioCapture : &flags->AsioRender, 0);
    }
    if (m_bSecond) {
        InterlockedExchange(&flags->DigitalInUse, 0);
    }
    RtlZeroMemory(&m_Callback, sizeof(m_Callback));
    InterlockedExchange(&m_lOpen, 0);
    // Drops the reference taken in Open. It may be the last one, so no member may be used after
    // this call.
    Release();
    return STATUS_SUCCESS;
}

// Writes each 3-byte sample as a 32-bit word with a zero low byte, so 11 22 33 becomes 00 11 22 33
// in memory. Copies may end in the middle of a frame. The leftover bytes wait in m_Carry for the
// next call, which must therefore continue where this one ended.
VOID CHalDmaEngine::ExpandWide(PUCHAR Destination, const UCHAR* Source, ULONG ByteCount) {
    const ULONG blockAlign = m_Format.nBlockAlign;
    auto words = static_cast<PUCHAR>(m_pWideChannel->SystemAddress());
    const ULONG wideSize = m_pWideChannel->BufferSize();
    if (words == NULL || blockAlign == 0 || blockAlign > MAX_FRAME_BYTES) {
        return;
    }
    // Frames start where the carried bytes began.
    ULONG frameOffset = static_cast<ULONG>(Destination - static_cast<PUCHAR>(m_Channel.SystemAddress())) - m_ulCarry;
    ULONG i = 0;
    if (m_ulCarry == 0) {
        // Whole frames go straight across, one word per 3-byte sample; words
        // past the wide buffer's end are dropped.
        const ULONG whole = ByteCount / blockAlign * blockAlign;
        const ULONG firstWord = frameOffset / 3;
        const ULONG wordCount = wideSize / 4;
        const ULONG samples = whole / 3;
        // Testing firstWord first keeps the subtraction from wrapping. With 4096 words in the
        // buffer, a first word of 4000 and 200 samples, 96 are written and 104 are dropped.
        const ULONG fit = firstWord >= wordCount            ? 0
                          : samples < wordCount - firstWord ? samples
                                                            : wordCount - firstWord;
        PUCHAR out = words + SIZE_T(firstWord) * 4;
        ULONG sample = 0;
        // Four samples a vector while sixteen source bytes can be read: each
        // word takes its sample's three bytes, shifted up one.
        for (; sample + 4 <= fit && 3 * sample + 16 <= ByteCount; sample += 4) {
            // Four samples use twelve of the sixteen bytes loaded, which is why the loop needs
            // sixteen readable bytes. The byte shifts by 3, 6 and 9 bring each sample to the
            // bottom of a 32-bit lane. The final shift by 8 pushes out the next sample's byte and
            // leaves the low byte zero.
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Source + 3 * sample));
            const __m128i first = _mm_unpacklo_epi32(x, _mm_srli_si128(x, 3));
            const __m128i second = _mm_unpacklo_epi32(_mm_srli_si128(x, 6), _mm_srli_si128(x, 9));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * sample),
                             _mm_slli_epi32(_mm_unpacklo_epi64(first, second), 8));
        }
        for (; sample < fit; ++sample) {
            const UCHAR* bytes = Source + 3 * sample;
            const ULONG value = (static_cast<ULONG>(bytes[0]) << 8) | (static_cast<ULONG>(bytes[1]) << 16) |
                                (static_cast<ULONG>(bytes[2]) << 24);
            RtlCopyMemory(out + 4 * sample, &value, sizeof(value));
        }
        // The carry loop goes on after the whole frames, even when some of their words were
        // dropped, so the frame phase stays right.
        i = whole;
        frameOffset += whole;
    }
    // Handles the tail of a copy, or the whole copy if bytes were already waiting. With 6-byte
    // frames, a 16-byte copy at offset 0 converts 12 bytes and carries 4. The next copy at offset
    // 16 starts from frame offset 12, and its first two bytes complete that frame.
    for (; i < ByteCount; ++i) {
        m_Carry[m_ulCarry++] = Source[i];
        if (m_ulCarry < blockAlign) {
            continue;
        }
        // Three packed bytes become four, so a frame at packed offset 96 begins at byte 128 of the
        // wide buffer.
        ULONG wordOffset = frameOffset / 3 * 4;
        for (ULONG sample = 0; sample + 3 <= blockAlign; sample += 3, wordOffset += 4) {
            if (wordOffset + 4 <= wideSize) {
                words[wordOffset] = 0;
                words[wordOffset + 1] = m_Carry[sample];
                words[wordOffset + 2] = m_Carry[sample + 1];
                words[wordOffset + 3] = m_Carry[sample + 2];
            }
        }
        frameOffset += blockAlign;
        m_ulCarry = 0;
    }
}

STDMETHODIMP_(NTSTATUS) CHalDmaEngine::Start() {
    if (m_lRunState == ENGINE_RUNNING) {
        return STATUS_SUCCESS;
    }
    if (m_lRunState != ENGINE_STOPPED || !m_bEnabled) {
        return STATUS_UNSUCCESSFUL;
    }
    PDMA_ENGINE_FLAGS flags = m_pHost->EngineFlags();
    const USHORT tag = m_Format.wFormatTag;
    const ChipChannel* channel = FindChipChannel(m_ucChannel);

    // Clears the samples left from an earlier run so that they are not played before new data
    // arrive.
    if (PVOID data = m_Channel.SystemAddress()) {
        RtlZeroMemory(data, m_Channel.BufferSize());
    }
    if (!m_bCapture && flags->OutputGuard) {
        m_ucSavedOutputBit = m_pHost->EngineReadByte(REG_SPDIF_CONTROL) & 0x02;
        m_bOutputBitSaved = TRUE;
        if (flags->DigitalMirror) {
            m_pHost->EngineWriteByte(REG_SPDIF_CONTROL, 0, 0x02);
        }
    }
    // A new run begins on a frame boundary, so a partial frame from the last run must not shift
    // its samples.
    m_ulCarry = 0;

    ULONG bytes;
    PHYSICAL_ADDRESS address;
    if (IsWide()) {
        // The wide buffer needs four bytes for every three: 12288 packed bytes take 16384.
        // AllocateBuffer also zeroes it. On a port channel it refuses more than
        // DMA_CHANNEL_MAXIMUM, so 24-bit playback works with up to 245760 packed bytes.
        bytes = m_Channel.BufferSize() / 3 * 4;
        NTSTATUS status = m_pWideChannel->AllocateBuffer(bytes, NULL);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        address = m_pWideChannel->PhysicalAddress();
    } else {
        bytes = m_Channel.BufferSize();
        address = m_Channel.PhysicalAddress();
    }
    // Half the buffer, in the same 4-byte units and less one as the size below. For 16384 bytes
    // the size is 4095 and the fragment 2047.
    ULONG fragment = bytes / 8 - 1;
    if (tag == WAVE_FORMAT_ASIO_DMA) {
        // ASIO takes its fragment from the data rate and not from the buffer size: 8-byte frames
        // at 48000 Hz give 384000 / 8000 - 1 = 47. This relies on the nBlockAlign that SetFormat
        // recomputed.
        fragment = m_Format.nBlockAlign * m_Format.nSamplesPerSec / 8000 - 1;
        for (volatile LONG& counter : flags->InterruptCounters) {
            InterlockedExchange(&counter, 0);
        }
    }

    // Without a channel row the registers are skipped, yet the engine still enters the running
    // state and GetPosition answers 0.
    if (channel != NULL) {
        if (channel->Id == 0) {
            m_pHost->EngineWriteByte(REG_OUTPUT_ROUTING, 0, 0x10);
            m_pHost->UpdateRegC0();
        } else if (channel->ClearC2 != 0) {
            m_pHost->EngineWriteByte(REG_CAPTURE_ROUTING, 0, channel->ClearC2);
        }
        m_ulProgrammedAddress = address.LowPart;
        m_pHost->EngineWriteDword(channel->AddressRegister, address.LowPart);
        if (channel->DwordCounts) {
            m_pHost->EngineWriteDword(channel->SizeRegister, bytes / 4 - 1);
            m_pHost->EngineWriteDword(channel->FragmentRegister, fragment);
        } else {
            m_pHost->EngineWriteWord(channel->SizeRegister, static_cast<USHORT>(bytes / 4 - 1));
            m_pHost->EngineWriteWord(channel->FragmentRegister, static_cast<USHORT>(fragment));
        }

        if (channel->Id == 1) {
            // In source mode 1 the output is claimed for PCM as well, but the non-audio bits are
            // then written as zero, since they follow the format tag alone.
            if (IsNonAudioTag(tag) || flags->DigitalSourceMode == 1) {
                InterlockedExchange(&flags->CompressedDigitalOutput, 1);
                m_pHost->UpdateRegC0();
                const BOOLEAN nonAudio = IsNonAudioTag(tag);
                m_pHost->EngineWriteByte(REG_SPDIF_OUT_NON_AUDIO, nonAudio ? 0x02 : 0, 0x02);
                m_pHost->EngineWriteByte(REG_SPDIF_OUT_NON_AUDIO2, nonAudio ? 0x01 : 0, 0x01);
            }
        } else if (channel->Id == 0 && flags->CompressedDigitalOutput == 0) {
            const BOOLEAN nonAudio = IsNonAudioTag(tag);
            if (nonAudio) {
                InterlockedExchange(&flags->CompressedOnMultichannel, 1);
                if (flags->DigitalMirror) {
                    InterlockedExchange(&flags->CompressedDigitalOutput, 1);
                }
            }
            m_pHost->EngineWriteByte(REG_SPDIF_OUT_NON_AUDIO, nonAudio ? 0x02 : 0, 0x02);
            m_pHost->EngineWriteByte(REG_SPDIF_OUT_NON_AUDIO2, nonAudio ? 0x01 : 0, 0x01);
        }
        // The flags are set by the virtual engine's Open, so they are already in place when a
        // client starts the stream.
        if ((flags->AsioRender != 0 || flags->AsioCapture != 0) && tag == WAVE_FORMAT_ASIO_DMA) {
            m_pHost->EngineSetAsioMode(channel->Bit, TRUE);
        }
    }

    InterlockedExchange(&flags->PositionCounter, 0);
    // The state changes before the start bit is written, so a position query made as soon as the
    // chip runs reads the hardware. The start bit comes last because address, size and fragment
    // must be in place by then.
    InterlockedExchange(&m_lRunState, ENGINE_RUNNING);
    if (channel != NULL) {
        m_pHost->EngineWriteByte(REG_DMA_START, channel->Bit, channel->Bit);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CHalDmaEngine::Stop() {
    if (m_lRunState == ENGINE_STOPPED) {
        return STATUS_SUCCESS;
    }
    PDMA_ENGINE_FLAGS flags = m_pHost->EngineFlags();
    const USHORT tag = m_Format.wFormatTag;
    const ChipChannel* channel = FindChipChannel(m_ucChannel);
    if (channel != NULL) {
        // The channel is halted first, and then its reset bit is raised and lowered again. The
        // reset must not be left raised for the next Start.
        m_pHost->EngineWriteByte(REG_DMA_START, 0, channel->Bit);
        if (flags->AsioRender == 0 && flags->AsioCapture == 0 && tag == WAVE_FORMAT_ASIO_DMA) {
            m_pHost->EngineSetAsioMode(channel->Bit, FALSE);
        }
        m_pHost->EngineWriteByte(REG_DMA_RESET, channel->Bit, channel->Bit);
        m_pHost->EngineWriteByte(REG_DMA_RESET, 0, channel->Bit);
    }
    InterlockedExchange(&m_lRunState, ENGINE_STOPPED);

    if (channel != NULL && channel->Id == 1) {
        InterlockedExchange(&flags->CompressedDigitalOutput, 0);
        if (flags->DigitalSourceMode == 1) {
            m_pHost->UpdateRegC0();
        }
        // A compressed multichannel stream relies on the same non-audio bits, so they are left set
        // while one is active.
        if (IsNonAudioTag(tag) && flags->CompressedOnMultichannel == 0) {
            m_pHost->EngineWriteByte(REG_SPDIF_OUT_NON_AUDIO, 0, 0x02);
            m_pHost->EngineWriteByte(REG_SPDIF_OUT_NON_AUDIO2, 0, 0x01);
        }
    } else if (channel != NULL && channel->Id == 0) {
        m_pHost->UpdateRegC0();
        InterlockedExchange(&flags->CompressedOnMultichannel, 0);
        if (flags->DigitalMirror && IsNonAudioTag(tag)) {
            InterlockedExchange(&flags->CompressedDigitalOutput, 0);
        }
    }
    // Restores the saved bit once per Start. Clearing the marker keeps a later Stop from writing
    // an outdated value.
    if (!m_bCapture && m_bOutputBitSaved) {
        m_pHost->EngineWriteByte(REG_SPDIF_CONTROL, m_ucSavedOutputBit, 0x02);
        m_bOutputBitSaved = FALSE;
    }
    return STATUS_SUCCESS;
}

// Selects the chip channel from the host's mode for this direction and then programs the format.
// The run state is checked first because Stop looks up its registers by m_ucChannel, and changing
// that while running would halt the wrong channel.
STDMETHODIMP_(NTSTATUS) CHalDmaEngine::SetFormat(const WAVEFORMATEX* Format) {
    if (m_lRunState == ENGINE_RUNNING) {
        return STATUS_UNSUCCESSFUL;
    }
    m_ucMode = m_pHost->EngineDmaMode(m_bCapture);
    m_ucChannel = m_ucMode;
    m_Format = *Format;
    if (m_Format.wFormatTag == WAVE_FORMAT_ASIO_DMA) {
        // The frame size is computed here and not taken from the caller, because the fragment and
        // the reported position depend on it. Two channels of 32 bits give 8.
        m_Format.nBlockAlign = static_cast<USHORT>(m_Format.nChannels * m_Format.wBitsPerSample / 8);
        if (PULONG header = reinterpret_cast<PULONG>(m_Channel.RawAddress())) {
            // m_Format must already be stored here: BufferSize leaves out the header just when the
            // stored tag is the ASIO one.
            header[0] = m_Channel.BufferSize();
        }
    }
    return m_pHost->ProgramEngineFormat(m_ucMode, m_bCapture, &m_Format);
}

STDMETHODIMP_(ULONG) CHalDmaEngine::GetPosition() {
    const ChipChannel* channel = FindChipChannel(m_ucChannel);
    if (m_lRunState != ENGINE_RUNNING || channel == NULL) {
        return 0;
    }
    ULONG position = m_pHost->EngineReadDword(channel->AddressRegister) - m_ulProgrammedAddress;
    if (IsWide()) {
        // The chip counts expanded bytes while the stream counts packed ones, so a hardware offset
        // of 4096 is reported as 3072.
        position = position / 4 * 3;
    }
    if (IsAsio() && m_Format.nBlockAlign != 0) {
        if (PULONG header = reinterpret_cast<PULONG>(m_Channel.RawAddress())) {
            // The client sees whole frames: with 8-byte frames, position 1003 is stored as 1000.
            // The value returned to the caller is not rounded.
            header[1] = position / m_Format.nBlockAlign * m_Format.nBlockAlign;
        }
    }
    return position;
}

// ================================================================ virtual engine

STDMETHODIMP_(ULONG) CVirtualDmaChannel::BufferSize() {
    const ULONG size = CDmaChannelBuffer::BufferSize();
    if (m_pEngine->IsAsio()) {
        return size > ASIO_HEADER_BYTES ? size - ASIO_HEADER_BYTES : 0;
    }
    return size;
}

STDMETHODIMP_(PVOID) CVirtualDmaChannel::SystemAddress() {
    return m_pEngine->Physical()->Channel().SystemAddress();
}

STDMETHODIMP_(PHYSICAL_ADDRESS) CVirtualDmaChannel::PhysicalAddress() {
    return m_pEngine->Physical()->Channel().PhysicalAddress();
}

// While parked the data are dropped without an error, so the stream above keeps running and its
// partner's samples are not overwritten.
STDMETHODIMP_(void) CVirtualDmaChannel::CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) {
    if (m_pEngine->Owns()) {
        m_pEngine->Physical()->Channel().CopyTo(Destination, Source, ByteCount);
    }
}

STDMETHODIMP_(void) CVirtualDmaChannel::CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) {
    if (m_pEngine->Owns()) {
        m_pEngine->Physical()->Channel().CopyFrom(Destination, Source, ByteCount);
    } else if (Destination != NULL) {
        // A parked capture stream reads silence, not whatever its partner is recording.
        RtlZeroMemory(Destination, ByteCount);
    }
}

CHalVirtualDmaEngine::~CHalVirtualDmaEngine() {
    // An ASIO object holds a reference, so none is left here.
    m_pPhysical->Release();
}

STDMETHODIMP_(NTSTATUS) CHalVirtualDmaEngine::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IStreamEngine)) {
        *Object = PVOID(static_cast<PSTREAMENGINE>(this));
    } else if (IsEqualGUIDAligned(Iid, IID_IDmaChannel)) {
        *Object = PVOID(static_cast<PDMACHANNEL>(&m_Channel));
    } else if (m_pAsio != NULL) {
        return m_pAsio->NonDelegatingQueryInterface(Iid, Object);
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CHalVirtualDmaEngine::Init(PPORTWAVECYCLIC Port) {
    return m_Channel.Init(Port);
}

// Playback and capture are decided separately. With both playback flags set, the priority engine
// owns playback and the normal one is parked. Once the priority flag drops, the normal one owns it
// again. An engine whose own flag is clear owns nothing.
BOOLEAN CHalVirtualDmaEngine::Owns() {
    const LONG capture = m_bCapture ? 1 : 0;
    if (m_bPriority) {
        return m_pPhysical->m_lOpenFlags[1][capture] != 0;
    }
    return m_pPhysical->m_lOpenFlags[1][capture] == 0 && m_pPhysical->m_lOpenFlags[0][capture] != 0;
}

STDMETHODIMP_(NTSTATUS)
CHalVirtualDmaEngine::Open(const WAVEFORMATEX* Format, BOOLEAN Capture, BOOLEAN Second,
                           PSTREAM_ENGINE_CALLBACK Callback) {
    if (InterlockedCompareExchange(&m_lOpen, 1, 0) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    // The ASIO object comes first: without it nothing of the open is left.
    if (Format->wFormatTag == WAVE_FORMAT_ASIO_DMA) {
        m_pAsio = new (NonPagedPool, ASIO_DMA_POOL_TAG) CAsioDma7319(NULL, this);
        if (m_pAsio == NULL) {
            DbgPrint("[CHalVirtualDmaEngine::Open] no ASIO object\n");
            InterlockedExchange(&m_lOpen, 0);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    AddRef();
    m_bCapture = Capture;
    m_Format = *Format;
    KeWaitForSingleObject(&m_pPhysical->m_PairMutex, Executive, KernelMode, FALSE, NULL);
    // The first virtual engine to open also opens the shared one, and the last to close closes it.
    // The count is protected by the pair mutex.
    if (++m_pPhysical->m_lVirtualOpens == 1) {
        m_pPhysical->Open(Format, Capture, Second, Callback);
    }
    const LONG capture = Capture ? 1 : 0;
    // Takes the hardware from a normal engine that is already open. That engine's own run state is
    // not touched, so it goes on as running and its position comes from the clock.
    if (m_bPriority && m_pPhysical->m_lOpenFlags[0][capture] != 0) {
        m_pPhysical->Stop();
    }
    InterlockedExchange(&m_pPhysical->m_lOpenFlags[m_bPriority ? 1 : 0][capture], 1);
    m_pPhysical->m_SavedFormats[m_bPriority ? 1 : 0][capture] = *Format;
    KeReleaseMutex(&m_pPhysical->m_PairMutex, FALSE);
    if (m_pAsio != NULL) {
        PDMA_ENGINE_FLAGS flags = m_pHost->EngineFlags();
        InterlockedExchange(Capture ? &flags->AsioCapture : &flags->AsioRender, 1);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CHalVirtualDmaEngine::SetFormat(const WAVEFORMATEX* Format) {
    if (m_lRunState == ENGINE_RUNNING) {
        return STATUS_UNSUCCESSFUL;
    }
    // Stored before the size is worked out, because IsAsio and the channel's BufferSize read the
    // tag from m_Format.
    m_Format = *Format;
    const LONG capture = m_bCapture ? 1 : 0;
    // Saved even while parked, so that the priority engine's Close can set the hardware up with
    // the newest format.
    m_pPhysical->m_SavedFormats[m_bPriority ? 1 : 0][capture] = *Format;
    NTSTATUS status = STATUS_SUCCESS;
    // A normal engine whose partner is open must not touch the physical engine. It just records
    // its rate and size for the clock.
    if (m_bPriority || m_pPhysical->m_lOpenFlags[1][capture] == 0) {
        ULONG size = m_Channel.BufferSize();
        if (IsAsio()) {
            // BufferSize has left out the header, but the physical block must hold it: an own size
            // of 4096 reads as 4088 and is allocated as 4096 again.
            size += ASIO_HEADER_BYTES;
        }
        // The buffer is sized before the format is set, since the physical SetFormat writes the
        // data size into the ASIO header.
        status = m_pPhysical->Channel().AllocateBuffer(size, NULL);
        if (NT_SUCCESS(status)) {
            status = m_pPhysical->SetFormat(Format);
        }
    }
    // Bytes per second for the clock-based position: 48000 Hz, two channels and 16 bits give
    // 192000.
    m_ulByteRate = Format->nSamplesPerSec * Format->nChannels * Format->wBitsPerSample / 8;
    m_ulBlockAlign = Format->nBlockAlign;
    m_ulParkedSize = m_Channel.BufferSize();
    return status;
}

STDMETHODIMP_(NTSTATUS) CHalVirtualDmaEngine::Start() {
    if (m_lRunState == ENGINE_RUNNING) {
        return STATUS_SUCCESS;
    }
    if (m_lRunState != ENGINE_STOPPED || !m_bEnabled) {
        return STATUS_UNSUCCESSFUL;
    }
    m_ullStartTime = KeQueryInterruptTime();
    // A parked engine runs on time alone; the channel is its partner's.
    NTSTATUS status = Owns() ? m_pPhysical->Start() : STATUS_SUCCESS;
    if (NT_SUCCESS(status)) {
        InterlockedExchange(&m_lRunState, ENGINE_RUNNING);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CHalVirtualDmaEngine::Stop() {
    if (m_lRunState != ENGINE_RUNNING) {
        return STATUS_SUCCESS;
    }
    // A parked engine must not stop the hardware, which is running its partner's stream.
    if (Owns()) {
        m_pPhysical->Stop();
    }
    const USHORT tag = m_Format.wFormatTag;
    // Comes after the physical Stop, which resets CompressedOnMultichannel for its own stream. If
    // the flag is still set here, another stream is using the non-audio bits.
    if ((tag == 0x0092 || tag == 0x0008) && m_pHost->EngineFlags()->CompressedOnMultichannel == 0) {
        m_pHost->EngineWriteByte(REG_SPDIF_OUT_NON_AUDIO, 0, 0x02);
        m_pHost->EngineWriteByte(REG_SPDIF_OUT_NON_AUDIO2, 0, 0x01);
    }
    InterlockedExchange(&m_lRunState, ENGINE_STOPPED);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) CHalVirtualDmaEngine::GetPosition() {
    if (m_lRunState != ENGINE_RUNNING) {
        return 0;
    }
    if (Owns()) {
        return m_pPhysical->GetPosition();
    }
    const ULONG size = m_ulParkedSize;
    if (size == 0) {
        // Parked before any format gave it a size.
        return 0;
    }
    // Interrupt time counts in 100 ns units, so dividing by 10000 gives milliseconds. After 250 ms
    // at 192000 bytes per second, 48000 bytes have passed, and in a 16384-byte buffer that is
    // position 15232.
    const ULONGLONG elapsed = KeQueryInterruptTime() - m_ullStartTime;
    return static_cast<ULONG>((elapsed / 10000 * m_ulByteRate / 1000) % size);
}

STDMETHODIMP_(NTSTATUS) CHalVirtualDmaEngine::Close() {
    if (m_lOpen == 0) {
        return STATUS_SUCCESS;
    }
    KeWaitForSingleObject(&m_pPhysical->m_PairMutex, Executive, KernelMode, FALSE, NULL);
    // Stop has to run before the open flag is cleared. Owns reads that flag, and with it gone the
    // physical engine would be left running.
    Stop();
    const LONG capture = m_bCapture ? 1 : 0;
    InterlockedExchange(&m_pPhysical->m_lOpenFlags[m_bPriority ? 1 : 0][capture], 0);
    if (IsAsio()) {
        PDMA_ENGINE_FLAGS flags = m_pHost->EngineFlags();
        InterlockedExchange(m_bCapture ? &flags->AsioCapture : &flags->AsioRender, 0);
    }
    if (m_pAsio != NULL) {
        CAsioDma7319* asio = m_pAsio;
        // The pointer is cleared before the delete, so the destructor's call to AsioGone finds no
        // match and does not enter Close again. An object already handed out is left to its
        // client, and its later end just drops the engine reference.
        m_pAsio = NULL;
        if (!asio->m_bHandedOut) {
            delete asio;
        }
    }
    if (--m_pPhysical->m_lVirtualOpens == 0) {
        m_pPhysical->Close();
    } else if (m_bPriority && m_pPhysical->m_lOpenFlags[0][capture] != 0) {
        // The normal engine takes its channel back with its own format.
        const WAVEFORMATEX& saved = m_pPhysical->m_SavedFormats[0][capture];
        // Capture takes a fixed size. Playback starts from 512 frames, with 24-bit samples counted
        // as 4 bytes, and grows with the whole multiple of 11025 Hz: 16-bit stereo at 48000 Hz
        // gives 512 * 2 * 2 * 4 = 8192 bytes.
        ULONG size = 16384;
        if (!m_bCapture) {
            const ULONG sampleBytes = saved.wBitsPerSample == 24 ? 4 : saved.wBitsPerSample / 8;
            size = 512 * sampleBytes * saved.nChannels;
            if (saved.nSamplesPerSec >= 11025) {
                size *= saved.nSamplesPerSec / 11025;
            }
        }
        // The hardware is started just when both the buffer and the format were accepted. The
        // priority engine's flag is already clear here, so the normal engine owns the channel.
        if (NT_SUCCESS(m_pPhysical->Channel().AllocateBuffer(size, NULL)) &&
            NT_SUCCESS(m_pPhysical->SetFormat(&saved))) {
            m_pPhysical->Start();
        }
    }
    KeReleaseMutex(&m_pPhysical->m_PairMutex, FALSE);
    InterlockedExchange(&m_lOpen, 0);
    // Releases the open's reference and may destroy this engine, so it follows the mutex release,
    // which still goes through m_pPhysical.
    Release();
    return STATUS_SUCCESS;
}

// Run equal to 1 starts the engine and other values stop it. Calls are refused unless the engine
// is open with an ASIO format.
STDMETHODIMP_(NTSTATUS) CHalVirtualDmaEngine::SetAsioRunState(ULONG Run) {
    if (!IsAsio() || m_lOpen == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return Run == 1 ? Start() : Stop();
}

// Called from the ASIO object's destructor. A match means the client let go while the stream was
// open. The pointer is cleared first so that Close does not delete the object being destroyed.
VOID CHalVirtualDmaEngine::AsioGone(CAsioDma7319* Asio) {
    if (m_pAsio == Asio) {
        m_pAsio = NULL;
        Close();
    }
}

// ================================================================ ASIO buffer object

STDMETHODIMP_(NTSTATUS) CAsioDma7319::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    DbgPrint("CAsioDma7319::NonDelegatingQueryInterface().\n");
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IAsioDma)) {
        *Object = PVOID(static_cast<PASIODMA>(this));
        DbgPrint("CAsioDma7319::NonDelegatingQueryInterface() outputs %x.\n",
                 static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(*Object)));
        // The object begins with no references, so the first successful query gives the client
        // sole control of its lifetime. The mark tells the engine's Close to leave it alone.
        m_bHandedOut = TRUE;
        AddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CAsioDma7319::GetBuffer(PVOID* Header) {
    if (Header == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    CHalDmaChannel& channel = m_pEngine->Physical()->Channel();
    // The client gets the block with its header, so the samples begin ASIO_HEADER_BYTES after the
    // returned address. The result is NULL with a failure status while no buffer is allocated.
    auto block = reinterpret_cast<PULONG>(channel.RawAddress());
    *Header = block;
    if (block == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // Refreshes the data size on each call, in case the buffer was resized or cleared since
    // SetFormat wrote it.
    block[0] = channel.BufferSize();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAsioDma7319::GetFormat(PWAVEFORMATEX Format) {
    if (Format == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return m_pEngine->CopyFormat(Format);
}

// ================================================================ factories

NTSTATUS NewHalDmaEngine(IDmaEngineHost* Host, BOOLEAN Digital, PSTREAMENGINE* Engine) {
    *Engine = NULL;
    // The engine is returned without being initialised. The caller must run Init before starting
    // it, because the buffers are made there.
    auto engine = new (NonPagedPool, HAL_ENGINE_POOL_TAG) CHalDmaEngine(NULL, Host, Digital);
    if (engine == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    engine->NonDelegatingAddRef();
    NTSTATUS status = engine->NonDelegatingQueryInterface(IID_IStreamEngine, reinterpret_cast<PVOID*>(Engine));
    engine->NonDelegatingRelease();
    return status;
}

// Physical must be an engine made by NewHalDmaEngine. The cast below is not checked, and the
// virtual engine goes straight to that class's mutex, flags and channel. The new engine takes its
// own reference on it.
NTSTATUS NewHalVirtualDmaEngine(IDmaEngineHost* Host, PSTREAMENGINE Physical, BOOLEAN Priority, PSTREAMENGINE* Engine) {
    *Engine = NULL;
    if (Physical == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    auto engine = new (NonPagedPool, VIRTUAL_ENGINE_POOL_TAG)
        CHalVirtualDmaEngine(NULL, Host, static_cast<CHalDmaEngine*>(Physical), Priority);
    if (engine == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    engine->NonDelegatingAddRef();
    NTSTATUS status = engine->NonDelegatingQueryInterface(IID_IStreamEngine, reinterpret_cast<PVOID*>(Engine));
    engine->NonDelegatingRelease();
    return status;
}
