// The room sends: filtering the owner's block into the direct path and the
// send buffer, and mixing the send buffer into one or two bus pairs.
#include "FxRoomSend.h"

#include <cmath>
#include <cstring>

#include "FxStubs.h"

namespace {

const FLOAT kDenormalGuard = 1e-12f;

PUCHAR AlignUp(PUCHAR Block, ULONG Align) {
    return reinterpret_cast<PUCHAR>((reinterpret_cast<ULONG_PTR>(Block) + Align - 1) & ~ULONG_PTR(Align - 1));
}

}  // namespace

VOID FxDesignOnePole(LONG Level, LONG HfLevel, FLOAT Frequency, FLOAT Rate, PULONG Mode, FLOAT* A, FLOAT* B) {
    *A = 0.0f;
    *B = 0.0f;
    // A level above unity at high frequencies has no one-pole form: flat.
    if (HfLevel > 0) {
        HfLevel = 0;
    }
    if (Level <= -10000) {
        *Mode = FX_FILTER_MUTE;
        return;
    }
    if (HfLevel == 0) {
        if (Level == 0) {
            *B = 1.0f;
            *Mode = FX_FILTER_PASS;
        } else {
            *B = FLOAT(pow(10.0, Level / 2000.0));
            *Mode = FX_FILTER_GAIN;
        }
        return;
    }
    *Mode = FX_FILTER_ONEPOLE;
    if (HfLevel <= -10000) {
        HfLevel += 10;
    }
    const DOUBLE gL = pow(10.0, Level / 2000.0);
    const DOUBLE gH = HfLevel > -10000 ? pow(10.0, HfLevel / 2000.0) : 0.0;
    // The pole is solved for a power ratio at the reference frequency: the
    // square of the amplitude gH, so that the filter is gH down there.
    const DOUBLE p = gH * gH;
    const DOUBLE c = cos(DOUBLE(Frequency) * 6.2831855 / DOUBLE(Rate));
    const DOUBLE root = 2.0 * p * (1.0 - c) - p * p * (1.0 - c * c);
    const DOUBLE a = (1.0 - c * p - sqrt(root > 0.0 ? root : 0.0)) / (1.0 - p);
    *A = FLOAT(a);
    *B = FLOAT((1.0 - a) * gL);
}

// ---------------------------------------------------------------- CFxSendVoice

CFxSendVoice::CFxSendVoice()
    : CFxUnknown(NULL),
      m_Rate(0),
      m_Frames(0),
      m_Channels(0),
      m_pSendAlloc(NULL),
      m_pParamAlloc(NULL),
      m_pSendBuf(NULL),
      m_pQueue(NULL),
      m_QueuedFrames(0),
      m_pParamArea(NULL),
      m_BytesPerFrame(0),
      m_BytesPerSample(0),
      m_GainCount(0),
      m_Align(16),
      m_Volume(0.0f),
      m_LevelLeft(0),
      m_LevelRight(0),
      m_pDirectFilter(NULL),
      m_pRoomFilter(NULL),
      m_Flags(0),
      m_pDirection(NULL),
      m_pLink(NULL),
      m_pGains(NULL),
      m_VoiceSide(this) {}

CFxSendVoice::~CFxSendVoice() {
    FreeBuffers();
    if (m_pLink != NULL) {
        IFxAudioSink* link = m_pLink;
        m_pLink = NULL;
        link->Release();
    }
}

HRESULT CFxSendVoice::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    // The bus attaches the send through its element interface.
    if (IsEqualGUIDAligned(InterfaceId, IID_IFxAudioElement)) {
        *Interface = static_cast<IFxAudioElement*>(this);
        NonDelegatingAddRef();
        return 0;
    }
    return CFxUnknown::NonDelegatingQueryInterface(InterfaceId, Interface);
}

VOID CFxSendVoice::Reset() {
    m_pSendAlloc = m_pParamAlloc = NULL;
    m_pSendBuf = NULL;
    m_pQueue = NULL;
    m_QueuedFrames = 0;
    m_pParamArea = NULL;
    m_BytesPerFrame = m_BytesPerSample = m_GainCount = 0;
    m_Rate = m_Frames = m_Channels = 0;
    m_Volume = 0.0f;
    m_LevelLeft = m_LevelRight = 0;
    m_pDirection = NULL;
    m_Flags = 0;
    m_pLink = NULL;
}

ULONG CFxSendVoice::Init(ULONG Rate, ULONG Frames, ULONG Channels) {
    FreeBuffers();
    m_Rate = Rate;
    m_Frames = Frames;
    m_Channels = Channels;
    return 1;
}

ULONG CFxSendVoice::AllocBuffers(ULONG Rate, ULONG Frames, ULONG Channels, ULONG BytesPerFrame, ULONG BytesPerSample,
                                 ULONG GainCount, ULONG RecordSize) {
    FreeBuffers();
    m_Rate = Rate;
    m_Frames = Frames;
    m_Channels = Channels;
    m_BytesPerFrame = BytesPerFrame;
    m_BytesPerSample = BytesPerSample;
    m_GainCount = GainCount;
    const ULONG paramBytes = GainCount * sizeof(FLOAT) + 2 * RecordSize;
    // The send buffer, then a queue of two blocks.
    const ULONG sendBytes = BytesPerFrame * Frames * 3;
    m_pParamAlloc = static_cast<PUCHAR>(FxAlloc(paramBytes + m_Align - 1));
    if (m_pParamAlloc == NULL) {
        FreeBuffers();
        return 0;
    }
    // A send without its buffer would be written through null: both or
    // neither.
    m_pSendAlloc = static_cast<PUCHAR>(FxAlloc(sendBytes + m_Align - 1));
    if (m_pSendAlloc == NULL) {
        FreeBuffers();
        return 0;
    }
    m_pParamArea = AlignUp(m_pParamAlloc, m_Align);
    m_pSendBuf = reinterpret_cast<FLOAT*>(AlignUp(m_pSendAlloc, m_Align));
    m_pQueue = m_pSendBuf + Frames;
    m_QueuedFrames = 0;
    memset(m_pParamArea, 0, paramBytes);
    memset(m_pSendBuf, 0, sendBytes);
    return 1;
}

VOID CFxSendVoice::FreeBuffers() {
    if (m_pSendAlloc != NULL) {
        FxFree(m_pSendAlloc);
    }
    if (m_pParamAlloc != NULL) {
        FxFree(m_pParamAlloc);
    }
    m_pSendAlloc = m_pParamAlloc = NULL;
    m_pSendBuf = NULL;
    m_pQueue = NULL;
    m_QueuedFrames = 0;
    m_pParamArea = NULL;
    m_pGains = NULL;
    m_pDirectFilter = m_pRoomFilter = NULL;
    m_Flags &= ~(FX_SEND_SUBMITTED | FX_SEND_RUNNING);
    m_Rate = m_Frames = 0;
}

NTSTATUS CFxSendVoice::SetSink(IFxAudioSink* Link) {
    if (Link != NULL) {
        Link->AddRef();
    }
    IFxAudioSink* old = m_pLink;
    m_pLink = Link;
    if (old != NULL) {
        old->Release();
    }
    return 0;
}

VOID CFxSendVoice::Start() {
    m_Flags |= FX_SEND_RUNNING;
    if (m_pLink != NULL) {
        m_pLink->Start();
    }
}

VOID CFxSendVoice::Stop() {
    m_Flags &= ~FX_SEND_RUNNING;
    if (m_pLink != NULL) {
        m_pLink->Stop(0);
    }
}

ULONG CFxSendVoice::Submit(FLOAT* DirectOut, FLOAT* Input, ULONG Frames) {
    if (m_pSendBuf != NULL) {
        const ULONG n = Frames < m_Frames ? Frames : m_Frames;
        if (m_Channels == 1) {
            FilterMonoBlock(DirectOut, Input, n);
        } else if (m_Channels == 2) {
            FilterStereoBlock(DirectOut, Input, n);
        }
    }
    m_Flags |= FX_SEND_SUBMITTED;
    return 0;
}

FLOAT* CFxSendVoice::QueueEnd(ULONG Frames) {
    const ULONG room = 2 * m_Frames;
    if (m_QueuedFrames + Frames > room) {
        const ULONG drop = m_QueuedFrames + Frames - room;
        memmove(m_pQueue, m_pQueue + drop, (m_QueuedFrames - drop) * sizeof(FLOAT));
        m_QueuedFrames -= drop;
    }
    FLOAT* end = m_pQueue + m_QueuedFrames;
    m_QueuedFrames += Frames;
    return end;
}

VOID CFxSendVoice::TakeQueued(ULONG Frames) {
    const ULONG taken = Frames < m_QueuedFrames ? Frames : m_QueuedFrames;
    memcpy(m_pSendBuf, m_pQueue, taken * sizeof(FLOAT));
    memset(m_pSendBuf + taken, 0, (Frames - taken) * sizeof(FLOAT));
    m_QueuedFrames -= taken;
    memmove(m_pQueue, m_pQueue + taken, m_QueuedFrames * sizeof(FLOAT));
}

NTSTATUS CFxSendVoice::MixPair(FLOAT* Left, FLOAT* Right, PULONG Flag, ULONG Frames, ULONG Pass) {
    if (Pass != 0 || !(m_Flags & FX_SEND_RUNNING)) {
        return 0;
    }
    RenderStereo(Left, Right, Flag, Frames);
    return 0;
}

NTSTATUS CFxSendVoice::MixQuad(FLOAT* Left, FLOAT* Right, PULONG Flag, FLOAT* Left2, FLOAT* Right2, PULONG Flag2,
                               ULONG Frames, ULONG Pass) {
    if (Pass != 0 || !(m_Flags & FX_SEND_RUNNING)) {
        return 0;
    }
    RenderQuad(Left, Right, Flag, Left2, Right2, Flag2, Frames);
    return 0;
}

ULONG CFxSendVoice::RenderOnce(FLOAT* Left, FLOAT* Right, ULONG Frames) {
    ULONG flag = 0;
    RenderStereo(Left, Right, &flag, Frames);
    return 0;
}

VOID CFxSendVoice::SetVolume(FLOAT Volume, const FLOAT* Direction) {
    m_Volume = Volume > 1.0f ? 1.0f : Volume;
    m_Flags |= FX_SEND_GAINS_DIRTY;
    m_pDirection = Direction;
}

VOID CFxSendVoice::SetLevels(ULONG Left, ULONG Right) {
    m_LevelLeft = Left;
    m_LevelRight = Right;
    m_Flags |= FX_SEND_GAINS_DIRTY;
}

ULONG CFxSendVoice::FilterMonoBlock(FLOAT* DirectOut, FLOAT* Input, ULONG Frames) {
    UNREFERENCED_PARAMETER(DirectOut);
    UNREFERENCED_PARAMETER(Input);
    UNREFERENCED_PARAMETER(Frames);
    return FxReturnZero();
}

ULONG CFxSendVoice::FilterStereoBlock(FLOAT* DirectOut, FLOAT* Input, ULONG Frames) {
    UNREFERENCED_PARAMETER(DirectOut);
    UNREFERENCED_PARAMETER(Input);
    UNREFERENCED_PARAMETER(Frames);
    return FxReturnZero();
}

ULONG CFxSendVoice::ComputeStereoGains() {
    return FxReturnZero();
}

ULONG CFxSendVoice::ComputeQuadGains() {
    return FxReturnZero();
}

ULONG CFxSendVoice::MixChannel(ULONG RampMode, FLOAT* Out, const FLOAT* In, ULONG GainIndex, ULONG Frames,
                               ULONG Accumulate) {
    UNREFERENCED_PARAMETER(RampMode);
    UNREFERENCED_PARAMETER(Out);
    UNREFERENCED_PARAMETER(In);
    UNREFERENCED_PARAMETER(GainIndex);
    UNREFERENCED_PARAMETER(Frames);
    UNREFERENCED_PARAMETER(Accumulate);
    return FxReturnZero();
}

ULONG CFxSendVoice::SetDirectFilter(LONG HfLevel, FLOAT Reference) {
    UNREFERENCED_PARAMETER(HfLevel);
    UNREFERENCED_PARAMETER(Reference);
    return FxReturnZero();
}

ULONG CFxSendVoice::SetRoomFilter(LONG HfLevel, FLOAT Reference) {
    UNREFERENCED_PARAMETER(HfLevel);
    UNREFERENCED_PARAMETER(Reference);
    return FxReturnZero();
}

VOID CFxSendVoice::RenderStereo(FLOAT* Left, FLOAT* Right, PULONG Flag, ULONG Frames) {
    if (!(m_Flags & FX_SEND_SUBMITTED) || m_pGains == NULL) {
        return;
    }
    // The send buffer holds one block.
    if (Frames > m_Frames) {
        Frames = m_Frames;
    }
    TakeQueued(Frames);
    const ULONG acc = *Flag;
    if (m_Flags & (FX_SEND_LAST_QUAD | FX_SEND_GAINS_DIRTY)) {
        MixChannel(1, Left, m_pSendBuf, 0, Frames, acc);
        MixChannel(1, Right, m_pSendBuf, 1, Frames, acc);
        ComputeStereoGains();
        m_Flags &= ~FX_SEND_GAINS_DIRTY;
        MixChannel(2, Left, m_pSendBuf, 0, Frames, 1);
        MixChannel(2, Right, m_pSendBuf, 1, Frames, 1);
    } else if (m_Volume == 0.0f) {
        if (!acc) {
            memset(Left, 0, Frames * m_BytesPerSample);
            memset(Right, 0, Frames * m_BytesPerSample);
        }
    } else {
        MixChannel(0, Left, m_pSendBuf, 0, Frames, acc);
        MixChannel(0, Right, m_pSendBuf, 1, Frames, acc);
    }
    *Flag = 1;
    m_Flags &= ~(FX_SEND_SUBMITTED | FX_SEND_LAST_QUAD);
    m_Flags |= FX_SEND_LAST_PAIR;
}

VOID CFxSendVoice::RenderQuad(FLOAT* Left, FLOAT* Right, PULONG Flag, FLOAT* Left2, FLOAT* Right2, PULONG Flag2,
                              ULONG Frames) {
    if (!(m_Flags & FX_SEND_SUBMITTED) || m_pGains == NULL) {
        return;
    }
    if (Frames > m_Frames) {
        Frames = m_Frames;
    }
    TakeQueued(Frames);
    const ULONG acc1 = *Flag;
    const ULONG acc2 = *Flag2;
    if (m_Flags & (FX_SEND_LAST_PAIR | FX_SEND_GAINS_DIRTY)) {
        // The crossfade spans a 44.1 kHz block's time and stops at the end
        // of this block.
        ULONG ramp = ULONG(ULONGLONG(m_Rate) * 128 / 44100);
        if (ramp > Frames) {
            ramp = Frames;
        }
        MixChannel(1, Left, m_pSendBuf, 0, ramp, acc1);
        MixChannel(1, Right, m_pSendBuf, 1, ramp, acc1);
        MixChannel(1, Left2, m_pSendBuf, 2, ramp, acc2);
        MixChannel(1, Right2, m_pSendBuf, 3, ramp, acc2);
        ComputeQuadGains();
        m_Flags &= ~FX_SEND_GAINS_DIRTY;
        MixChannel(2, Left, m_pSendBuf, 0, ramp, 1);
        MixChannel(2, Right, m_pSendBuf, 1, ramp, 1);
        MixChannel(2, Left2, m_pSendBuf, 2, ramp, 1);
        MixChannel(2, Right2, m_pSendBuf, 3, ramp, 1);
        if (ramp < Frames) {
            const ULONG rest = Frames - ramp;
            MixChannel(0, Left + ramp, m_pSendBuf + ramp, 0, rest, acc1);
            MixChannel(0, Right + ramp, m_pSendBuf + ramp, 1, rest, acc1);
            MixChannel(0, Left2 + ramp, m_pSendBuf + ramp, 2, rest, acc2);
            MixChannel(0, Right2 + ramp, m_pSendBuf + ramp, 3, rest, acc2);
        }
        *Flag = 1;
        *Flag2 = 1;
    } else if (m_Volume == 0.0f) {
        if (!acc1) {
            memset(Left, 0, Frames * m_BytesPerSample);
            memset(Right, 0, Frames * m_BytesPerSample);
        }
        if (!acc2) {
            memset(Left2, 0, Frames * m_BytesPerSample);
            memset(Right2, 0, Frames * m_BytesPerSample);
        }
    } else {
        MixChannel(0, Left, m_pSendBuf, 0, Frames, acc1);
        MixChannel(0, Right, m_pSendBuf, 1, Frames, acc1);
        MixChannel(0, Left2, m_pSendBuf, 2, Frames, acc2);
        MixChannel(0, Right2, m_pSendBuf, 3, Frames, acc2);
        *Flag = 1;
        *Flag2 = 1;
    }
    m_Flags &= ~(FX_SEND_SUBMITTED | FX_SEND_LAST_PAIR);
    m_Flags |= FX_SEND_LAST_QUAD;
}

// ---------------------------------------------------------------- CFxRoomSend

ULONG CFxRoomSend::Init(ULONG Rate, ULONG Frames, ULONG Channels) {
    m_Align = 16;
    if (Channels < 1 || Channels > 2 ||
        !AllocBuffers(Rate, Frames, Channels, sizeof(FLOAT), sizeof(FLOAT), 4, sizeof(FX_SEND_FILTER))) {
        return 0;
    }
    m_pGains = reinterpret_cast<FLOAT*>(m_pParamArea);
    m_pDirectFilter = reinterpret_cast<FX_SEND_FILTER*>(m_pParamArea + 4 * sizeof(FLOAT));
    m_pRoomFilter = m_pDirectFilter + 1;
    m_pDirectFilter->State = m_pDirectFilter->States;
    m_pRoomFilter->State = m_pRoomFilter->States;
    return 1;
}

VOID CFxRoomSend::FilterInto(FLOAT* Out, const FLOAT* In, ULONG Frames, FX_SEND_FILTER* Record, ULONG Channel,
                             ULONG Stride) {
    const ULONG count = Frames * Stride;
    switch (Record->Mode) {
    case FX_FILTER_PASS:
        if (Out != In) {
            for (ULONG i = Channel; i < count; i += Stride) {
                Out[i] = In[i];
            }
        }
        break;
    case FX_FILTER_MUTE:
        for (ULONG i = Channel; i < count; i += Stride) {
            Out[i] = 0.0f;
        }
        break;
    case FX_FILTER_GAIN: {
        const FLOAT b = Record->B;
        if (b == 1.0f && Out == In) {
            break;
        }
        for (ULONG i = Channel; i < count; i += Stride) {
            Out[i] = b == 0.0f ? 0.0f : b * In[i];
        }
        break;
    }
    default: {
        FLOAT state = Record->State[Channel];
        const FLOAT a = Record->A;
        const FLOAT b = Record->B;
        for (ULONG i = Channel; i < count; i += Stride) {
            state = state * a + b * In[i];
            Out[i] = state;
        }
        Record->State[Channel] = state;
        break;
    }
    }
}

ULONG CFxRoomSend::FilterMonoBlock(FLOAT* DirectOut, FLOAT* Input, ULONG Frames) {
    for (ULONG i = 0; i < Frames; ++i) {
        Input[i] += kDenormalGuard;
    }
    // The room path first: DirectOut may be Input itself.
    FilterInto(QueueEnd(Frames), Input, Frames, m_pRoomFilter, 0, 1);
    FilterInto(DirectOut, Input, Frames, m_pDirectFilter, 0, 1);
    return 1;
}

ULONG CFxRoomSend::FilterStereoBlock(FLOAT* DirectOut, FLOAT* Input, ULONG Frames) {
    for (ULONG i = 0; i < 2 * Frames; ++i) {
        Input[i] += kDenormalGuard;
    }
    FLOAT* room = QueueEnd(Frames);
    for (ULONG i = 0; i < Frames; ++i) {
        room[i] = (Input[2 * i] + Input[2 * i + 1]) * 0.5f;
    }
    FilterInto(room, room, Frames, m_pRoomFilter, 0, 1);
    FilterInto(DirectOut, Input, Frames, m_pDirectFilter, 0, 2);
    FilterInto(DirectOut, Input, Frames, m_pDirectFilter, 1, 2);
    return 1;
}

ULONG CFxRoomSend::ComputeStereoGains() {
    const FLOAT x = m_pDirection != NULL ? -m_pDirection[0] : 0.0f;
    m_pGains[0] = (1.0f + x) * m_Volume * FLOAT(m_LevelLeft) / 65535.0f;
    m_pGains[1] = (1.0f - x) * m_Volume * FLOAT(m_LevelRight) / 65535.0f;
    return 1;
}

ULONG CFxRoomSend::ComputeQuadGains() {
    const FLOAT x = m_pDirection != NULL ? m_pDirection[0] : 0.0f;
    const FLOAT z = m_pDirection != NULL ? m_pDirection[2] : 0.0f;
    const FLOAT v = m_Volume * 0.333f;
    m_pGains[0] = (-0.707f * x + 0.707f * z + 1.0f) * v;
    m_pGains[1] = (0.707f * x + 0.707f * z + 1.0f) * v;
    m_pGains[2] = (-0.707f * x - 0.707f * z + 1.0f) * v;
    m_pGains[3] = (0.707f * x - 0.707f * z + 1.0f) * v;
    return 1;
}

ULONG CFxRoomSend::MixChannel(ULONG RampMode, FLOAT* Out, const FLOAT* In, ULONG GainIndex, ULONG Frames,
                              ULONG Accumulate) {
    const FLOAT g = m_pGains[GainIndex];
    const FLOAT n = FLOAT(Frames);
    for (ULONG i = 0; i < Frames; ++i) {
        const FLOAT factor = RampMode == 1 ? FLOAT(Frames - i) / n : RampMode == 2 ? FLOAT(i) / n : 1.0f;
        const FLOAT v = factor * g * In[i];
        Out[i] = Accumulate ? Out[i] + v : v;
    }
    return 1;
}

ULONG CFxRoomSend::SetDirectFilter(LONG HfLevel, FLOAT Reference) {
    FxDesignOnePole(0, HfLevel, Reference, FLOAT(m_Rate), &m_pDirectFilter->Mode, &m_pDirectFilter->A,
                    &m_pDirectFilter->B);
    return 1;
}

ULONG CFxRoomSend::SetRoomFilter(LONG HfLevel, FLOAT Reference) {
    FxDesignOnePole(0, HfLevel, Reference, FLOAT(m_Rate), &m_pRoomFilter->Mode, &m_pRoomFilter->A, &m_pRoomFilter->B);
    return 1;
}

HRESULT FxCreateRoomSend(ULONG Rate, ULONG Frames, CFxRoomSend** Send) {
    *Send = NULL;
    CFxRoomSend* send = new CFxRoomSend();
    if (send == NULL) {
        return E_OUTOFMEMORY;
    }
    send->Reset();
    send->NonDelegatingAddRef();
    if (!send->Init(Rate, Frames, 1)) {
        send->NonDelegatingRelease();
        return E_OUTOFMEMORY;
    }
    *Send = send;
    return 0;
}
