// CSampleRateConverter: format checks, the chain of sub-stages and the ring writes.
#include "SampleRateConverter.h"
#include "pooltag.h"

namespace {

constexpr ULONG kConverterTag = PoolTag("SRC1");
constexpr ULONG kWorkTag = PoolTag("SRC2");

// Headroom of a pass against each stage's output capacity: the carried
// position may add a frame per stage, an up stage a whole group.
constexpr ULONG kPassMargin = 8;

bool IsAcceptedInputRate(ULONG rate) {
    return rate == 8000 || rate == 44100 || rate == 48000 || rate == 96000 || rate == 192000;
}

VOID Put24(PUCHAR p, LONG v) {
    p[0] = UCHAR(v);
    p[1] = UCHAR(v >> 8);
    p[2] = UCHAR(v >> 16);
}

}  // namespace

NTSTATUS CreateSampleRateConverter(PFXSTAGE* Stage, PUNKNOWN UnknownOuter) {
    return FxCreateStage<CSampleRateConverter>(Stage, UnknownOuter, kConverterTag);
}

CSampleRateConverter::CSampleRateConverter(PUNKNOWN UnknownOuter) : CFxStageObject(UnknownOuter) {
    KeInitializeMutex(&m_Mutex, 0);
}

CSampleRateConverter::~CSampleRateConverter() {
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    FreeChain();
    KeReleaseMutex(&m_Mutex, FALSE);
}

VOID CSampleRateConverter::FreeChain() {
    CSrcStage** slots[] = {&m_pX2, &m_pX4, &m_pX6, &m_p147};
    for (CSrcStage** slot : slots) {
        auto* stage =
            static_cast<CSrcStage*>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(slot), NULL));
        if (stage != NULL) {
            CSrcStage::Delete(stage);
        }
    }
    if (m_pWorkLeft != NULL) {
        ExFreePoolWithTag(m_pWorkLeft, kWorkTag);
        m_pWorkLeft = m_pWorkRight = NULL;
    }
    m_ulChainLength = 0;
    m_pFirstInLeft = m_pFirstInRight = NULL;
    m_ulFirstMaxIn = 0;
    m_bConfigured = FALSE;
}

NTSTATUS CSampleRateConverter::AddStage(CSrcStage** Slot, SRC_STAGE_FAMILY Family) {
    *Slot = CSrcStage::Create(Family);
    if (*Slot == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Stages are listed first to last; Init runs last to first below.
    m_Chain[m_ulChainLength++] = *Slot;
    return STATUS_SUCCESS;
}

NTSTATUS CSampleRateConverter::BuildChain(ULONG InRate, ULONG OutRate, ULONG RingFrames) {
    struct Link {
        SRC_STAGE_FAMILY family;
        ULONG direction;
        ULONG outRate;
    };
    struct Route {
        ULONG inRate;
        ULONG outRate;
        Link first;
        Link second;  // outRate 0: no second stage
    };
    static const Route routes[] = {
        {192000, 96000, {SrcStageX2, SRC_DIRECTION_DOWN, 96000}, {}},
        {192000, 48000, {SrcStageX4, SRC_DIRECTION_DOWN, 48000}, {}},
        {192000, 44100, {SrcStageX4, SRC_DIRECTION_DOWN, 48000}, {SrcStage147, SRC_DIRECTION_DOWN, 44100}},
        {96000, 192000, {SrcStageX2, SRC_DIRECTION_UP, 192000}, {}},
        {96000, 48000, {SrcStageX2, SRC_DIRECTION_DOWN, 48000}, {}},
        {96000, 44100, {SrcStageX2, SRC_DIRECTION_DOWN, 48000}, {SrcStage147, SRC_DIRECTION_DOWN, 44100}},
        {48000, 96000, {SrcStageX2, SRC_DIRECTION_UP, 96000}, {}},
        {48000, 192000, {SrcStageX4, SRC_DIRECTION_UP, 192000}, {}},
        {48000, 44100, {SrcStage147, SRC_DIRECTION_DOWN, 44100}, {}},
        {44100, 48000, {SrcStage147, SRC_DIRECTION_UP, 48000}, {}},
        {44100, 96000, {SrcStage147, SRC_DIRECTION_UP, 48000}, {SrcStageX2, SRC_DIRECTION_UP, 96000}},
        {44100, 192000, {SrcStage147, SRC_DIRECTION_UP, 48000}, {SrcStageX4, SRC_DIRECTION_UP, 192000}},
        {8000, 48000, {SrcStageX6, SRC_DIRECTION_UP, 48000}, {}},
        {8000, 44100, {SrcStageX6, SRC_DIRECTION_UP, 48000}, {SrcStage147, SRC_DIRECTION_DOWN, 44100}},
    };
    const Route* route = NULL;
    for (const Route& r : routes) {
        if (r.inRate == InRate && r.outRate == OutRate) {
            route = &r;
        }
    }
    if (route == NULL) {
        // Without a defined conversion the stage would accept the format and
        // then write nothing; refuse it so the stream keeps a working stage.
        DbgPrint("[CSampleRateConverter::SetFormat] no conversion %luHz -> %luHz\n", InRate, OutRate);
        return STATUS_NOT_SUPPORTED;
    }

    const Link* links[] = {&route->first, route->second.outRate != 0 ? &route->second : NULL};
    for (const Link* link : links) {
        if (link == NULL) {
            continue;
        }
        CSrcStage** slot = link->family == SrcStageX2   ? &m_pX2
                           : link->family == SrcStageX4 ? &m_pX4
                           : link->family == SrcStageX6 ? &m_pX6
                                                        : &m_p147;
        m_ChainOutRate[m_ulChainLength] = link->outRate;
        const NTSTATUS status = AddStage(slot, link->family);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }

    // Set up from the last stage to the first: the last writes the work
    // buffers, each earlier one the inputs of the one after it.
    ULONG maxOut = RingFrames;
    FLOAT* outLeft = m_pWorkLeft;
    FLOAT* outRight = m_pWorkRight;
    for (ULONG i = m_ulChainLength; i-- > 0;) {
        CSrcStage* stage = m_Chain[i];
        const ULONG direction = i == 0 ? route->first.direction : route->second.direction;
        if (!stage->Init(direction, maxOut, outLeft, outRight)) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        maxOut = stage->MaxIn();
        outLeft = stage->InLeft();
        outRight = stage->InRight();
    }
    m_pFirstInLeft = m_Chain[0]->InLeft();
    m_pFirstInRight = m_Chain[0]->InRight();
    m_ulFirstMaxIn = m_Chain[0]->MaxIn();

    // A pass is sized so that no stage's output can fill up: a full stage
    // would stop early and its carried position could run past its history.
    ULONG pass = m_ulFirstMaxIn;
    for (ULONG i = 0; i < m_ulChainLength; ++i) {
        const ULONG capacity = m_Chain[i]->MaxOut();
        if (capacity <= kPassMargin) {
            return STATUS_NOT_SUPPORTED;
        }
        const ULONGLONG fits = ULONGLONG(capacity - kPassMargin) * InRate / m_ChainOutRate[i];
        if (fits < pass) {
            pass = ULONG(fits);
        }
    }
    if (pass == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    m_ulPassFrames = pass;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CSampleRateConverter::SetFormat(const void* Format, ULONG Size) {
    if (Size < sizeof(SRC_FORMAT_RECORD)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (m_bConfigured) {
        return STATUS_SUCCESS;
    }
    const auto* record = static_cast<const SRC_FORMAT_RECORD*>(Format);
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    m_pOutputBuf = record->Ring;
    m_InputFormat = record->ClientFormat;

    const ULONG inRate = m_InputFormat.nSamplesPerSec;
    const ULONG inBits = m_InputFormat.wBitsPerSample;
    NTSTATUS status = STATUS_SUCCESS;
    if (!IsAcceptedInputRate(inRate)) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (m_pOutputBuf == NULL || m_pOutputBuf->Buffer == NULL) {
        status = STATUS_INVALID_PARAMETER;
    }

    ULONG outRate = 0;
    ULONG outBits = 0;
    ULONG ringFrames = 0;
    if (NT_SUCCESS(status)) {
        outRate = m_pOutputBuf->Format.nSamplesPerSec;
        outBits = m_pOutputBuf->Format.wBitsPerSample;
        const bool sameRate = inRate == outRate;
        // Depths this stage can read and write: conversions read 16 or 32 bits
        // and write 16, 24 or 32; equal rates copy equal depths and widen or
        // narrow only 16 <-> 32, 16 -> 24 and 32 -> 24.
        bool depthsServed;
        if (!sameRate) {
            depthsServed = (inBits == 16 || inBits == 32) && (outBits == 16 || outBits == 24 || outBits == 32);
        } else {
            depthsServed = (inBits == outBits && inBits != 0 && inBits % 8 == 0) ||
                           (inBits == 32 && (outBits == 16 || outBits == 24)) ||
                           (inBits == 16 && (outBits == 32 || outBits == 24));
        }
        const ULONG frameBytes = outBits / 8 * 2;
        if (!depthsServed) {
            DbgPrint("[CSampleRateConverter::SetFormat] %lu-bit -> %lu-bit not served\n", inBits, outBits);
            status = STATUS_NOT_SUPPORTED;
        } else if (m_pOutputBuf->Size <= 0 || ULONG(m_pOutputBuf->Size) % frameBytes != 0) {
            // The ring must hold whole frames, or a frame would run past its end.
            status = STATUS_INVALID_PARAMETER;
        } else {
            // The ring's shape is fixed for the stage's life.
            m_ulRingSize = ULONG(m_pOutputBuf->Size);
            m_ulOutBits = outBits;
            m_ulOutRate = outRate;
            ringFrames = m_ulRingSize / frameBytes;
        }
    }

    if (NT_SUCCESS(status)) {
        m_pWorkLeft = static_cast<FLOAT*>(
            ExAllocatePoolWithTag(NonPagedPoolCacheAligned, SIZE_T(ringFrames) * 2 * sizeof(FLOAT), kWorkTag));
        if (m_pWorkLeft == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            m_pWorkRight = m_pWorkLeft + ringFrames;
        }
    }
    if (NT_SUCCESS(status) && inRate != outRate) {
        status = BuildChain(inRate, outRate, ringFrames);
    }
    if (NT_SUCCESS(status)) {
        m_bConfigured = TRUE;
        Reset();
    } else {
        // Back to unconfigured: nothing half-built is ever run.
        FreeChain();
    }
    KeReleaseMutex(&m_Mutex, FALSE);
    return status;
}

STDMETHODIMP_(NTSTATUS) CSampleRateConverter::Reset() {
    for (ULONG i = 0; i < m_ulChainLength; ++i) {
        m_Chain[i]->Reset();
    }
    return STATUS_SUCCESS;
}

ULONG CSampleRateConverter::RingPosition() const {
    // Keep a stray offset inside the ring and on a frame boundary.
    const ULONG size = m_ulRingSize;
    const ULONG frameBytes = m_ulOutBits / 8 * 2;
    ULONG position = ULONG(m_pOutputBuf->WritePos);
    if (position >= size) {
        position %= size;
    }
    return position - position % frameBytes;
}

STDMETHODIMP_(NTSTATUS) CSampleRateConverter::Process(PVOID Samples, ULONG Frames) {
    ASSERTMSG("OutputBuf", m_pOutputBuf != NULL);
    if (!m_bConfigured) {
        return STATUS_SUCCESS;
    }
    const auto* input = static_cast<const UCHAR*>(Samples);
    if (m_InputFormat.nSamplesPerSec == m_ulOutRate) {
        if (input == NULL) {
            return STATUS_SUCCESS;
        }
        if (m_InputFormat.wBitsPerSample == m_ulOutBits) {
            CopyThrough(input, Frames);
        } else {
            ConvertDepth(input, Frames);
        }
        return STATUS_SUCCESS;
    }

    if (input == NULL) {
        // Run the chain on what its input already holds.
        StoreOutput(RunChain(Frames < m_ulFirstMaxIn ? Frames : m_ulFirstMaxIn));
        return STATUS_SUCCESS;
    }
    // Long blocks go through in passes rather than losing their first frames.
    const ULONG inputFrameBytes = m_InputFormat.wBitsPerSample / 8 * 2;
    while (Frames > 0) {
        const ULONG pass = Frames < m_ulPassFrames ? Frames : m_ulPassFrames;
        LoadInput(input, pass);
        StoreOutput(RunChain(pass));
        input += SIZE_T(pass) * inputFrameBytes;
        Frames -= pass;
    }
    return STATUS_SUCCESS;
}

VOID CSampleRateConverter::LoadInput(const UCHAR* Samples, ULONG Frames) {
    if (m_InputFormat.wBitsPerSample == 16) {
        SrcLoadInt16(reinterpret_cast<const SHORT*>(Samples), Frames, m_pFirstInLeft, m_pFirstInRight);
    } else {
        SrcLoadInt32(reinterpret_cast<const LONG*>(Samples), Frames, m_pFirstInLeft, m_pFirstInRight);
    }
}

ULONG CSampleRateConverter::RunChain(ULONG Frames) {
    ULONG frames = Frames;
    for (ULONG i = 0; i < m_ulChainLength; ++i) {
        frames = m_Chain[i]->Run(frames);
    }
    return frames;
}

// Converts the work buffers into the ring in runs that end at the ring's end.
VOID CSampleRateConverter::StoreOutput(ULONG Frames) {
    PUCHAR ring = m_pOutputBuf->Buffer;
    const ULONG frameBytes = m_ulOutBits / 8 * 2;
    auto* store = m_ulOutBits == 16 ? SrcStoreInt16 : m_ulOutBits == 24 ? SrcStoreInt24 : SrcStoreInt32;
    ULONG position = RingPosition();
    ULONG done = 0;
    while (done < Frames) {
        const ULONG room = (m_ulRingSize - position) / frameBytes;
        const ULONG run = Frames - done < room ? Frames - done : room;
        store(m_pWorkLeft + done, m_pWorkRight + done, run, ring + position);
        done += run;
        position += run * frameBytes;
        if (position >= m_ulRingSize) {
            position = 0;
        }
    }
    m_pOutputBuf->WritePos = LONG(position);
}

VOID CSampleRateConverter::CopyThrough(const UCHAR* Samples, ULONG Frames) {
    PUCHAR ring = m_pOutputBuf->Buffer;
    const ULONG size = m_ulRingSize;
    ULONG position = RingPosition();
    // More than a ring's worth overwrites itself; only the newest bytes stay,
    // where writing them all in turn would have left them.
    ULONGLONG bytes = ULONGLONG(Frames) * 2 * (m_InputFormat.wBitsPerSample / 8);
    if (bytes > size) {
        const ULONGLONG skipped = bytes - size;
        Samples += skipped;
        position = ULONG((position + skipped) % size);
        bytes = size;
    }
    const ULONG first = ULONG(bytes) < size - position ? ULONG(bytes) : size - position;
    RtlCopyMemory(ring + position, Samples, first);
    RtlCopyMemory(ring, Samples + first, ULONG(bytes) - first);
    m_pOutputBuf->WritePos = LONG((position + ULONG(bytes)) % size);
}

VOID CSampleRateConverter::ConvertDepth(const UCHAR* Samples, ULONG Frames) {
    PUCHAR ring = m_pOutputBuf->Buffer;
    const ULONG size = m_ulRingSize;
    const ULONG inBits = m_InputFormat.wBitsPerSample;
    const ULONG outBytes = m_ulOutBits / 8;
    ULONG position = RingPosition();
    for (ULONG i = 0; i < 2 * Frames; ++i) {
        const LONG s =
            inBits == 16 ? LONG(reinterpret_cast<const SHORT*>(Samples)[i]) : reinterpret_cast<const LONG*>(Samples)[i];
        switch ((inBits << 8) | (outBytes * 8)) {
        case (32 << 8) | 16:
            *reinterpret_cast<SHORT*>(ring + position) = SHORT(s >> 16);
            break;
        case (32 << 8) | 24:
            Put24(ring + position, s >> 8);
            break;
        case (16 << 8) | 32:
            *reinterpret_cast<LONG*>(ring + position) = LONG(ULONG(s) << 16);
            break;
        default:  // 16 -> 24; SetFormat admits no other pair
            Put24(ring + position, LONG(ULONG(s) << 8));
            break;
        }
        position += outBytes;
        if (position >= size) {
            position = 0;
        }
    }
    m_pOutputBuf->WritePos = LONG(position);
}
