// Rate buses and voice links of the 3D renderer.
#include "FxRateBus.h"

#include <cstring>

#include "FxStubs.h"

// ---------------------------------------------------------------- CFxBusLink

CFxBusLink::CFxBusLink() : m_Bus(NULL), m_Voice(NULL), m_Enabled(0), m_ParamA(0), m_ParamB(0) {
    m_Node.Previous = m_Node.Next = NULL;
    m_Node.Link = this;
}

CFxBusLink::~CFxBusLink() {
    if (m_Bus == NULL) {
        return;
    }
    CFxBusList& list = m_Bus->m_VoiceList;
    if (m_Node.Previous != NULL) {
        m_Node.Previous->Next = m_Node.Next;
    } else {
        list.Head = m_Node.Next;
    }
    if (m_Node.Next != NULL) {
        m_Node.Next->Previous = m_Node.Previous;
    }
    list.Count--;
}

HRESULT CFxBusLink::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IFxAudioSink)) {
        *Interface = static_cast<IFxAudioSink*>(this);
        AddRef();
        return 0;
    }
    return CFxUnknown::NonDelegatingQueryInterface(InterfaceId, Interface);
}

CFxBusLink* CFxBusLink::FromNode(FX_BUS_NODE* Node) {
    return Node->Link;
}

VOID CFxBusLink::InitLink(CFxRateBus* Bus, IFxBusVoice* Voice, ULONG ParamA, ULONG ParamB) {
    m_Bus = Bus;
    m_Voice = Voice;
    m_Enabled = 0;
    m_ParamA = ParamA;
    m_ParamB = ParamB;
}

HRESULT CFxBusLink::AttachVoice(CFxRateBus* Bus, IFxBusVoice* Voice, ULONG ParamA, ULONG ParamB) {
    CFxBusLink* link = new CFxBusLink();
    if (link == NULL) {
        DbgPrint("[CFxBusLink::AttachVoice] no memory for a link\n");
        return E_OUTOFMEMORY;
    }
    link->InitLink(Bus, Voice, ParamA, ParamB);
    CFxBusList& list = Bus->m_VoiceList;
    link->m_Node.Next = list.Head;
    if (list.Head != NULL) {
        list.Head->Previous = &link->m_Node;
    }
    list.Head = &link->m_Node;
    list.Count++;
    // The voice keeps the reference it takes; a voice that refuses the link
    // leaves none, and the link unlinks itself here.
    link->AddRef();
    HRESULT status = Voice->SetSink(link);
    link->Release();
    return status;
}

NTSTATUS CFxBusLink::Render(FLOAT* Left, FLOAT* Right, PULONG ActiveFlag, ULONG Frames, ULONG Pass) {
    if (!m_Enabled) {
        return 0;
    }
    return m_Voice->MixPair(Left, Right, ActiveFlag, Frames, Pass);
}

NTSTATUS CFxBusLink::Start() {
    m_Enabled = 1;
    return 0;
}

NTSTATUS CFxBusLink::Stop(ULONG Flags) {
    UNREFERENCED_PARAMETER(Flags);
    m_Enabled = 0;
    return 0;
}

NTSTATUS CFxBusLink::Write() {
    return NTSTATUS(FxReturnZero());
}

NTSTATUS CFxBusLink::SetFrequency(ULONG SampleRate) {
    UNREFERENCED_PARAMETER(SampleRate);
    return FxReturnNotImpl();
}

NTSTATUS CFxBusLink::SetValuePair(const ULONG* Pair) {
    UNREFERENCED_PARAMETER(Pair);
    return FxReturnNotImpl();
}

NTSTATUS CFxBusLink::GetQueued(PULONG Frames) {
    UNREFERENCED_PARAMETER(Frames);
    return FxReturnNotImpl();
}

NTSTATUS CFxBusLink::SetWritePosition(ULONG Frames) {
    UNREFERENCED_PARAMETER(Frames);
    return FxReturnNotImpl();
}

NTSTATUS CFxBusLink::Hold() {
    return FxReturnNotImpl();
}

NTSTATUS CFxBusLink::EndHold(IFxAudioSink* Other) {
    UNREFERENCED_PARAMETER(Other);
    return FxReturnNotImpl();
}

BOOL CFxBusLink::HasRoom(ULONG Frames) {
    UNREFERENCED_PARAMETER(Frames);
    return FxReturnTrue();
}

// ---------------------------------------------------------------- CFxRateBus

CFxRateBus::CFxRateBus() {
    // Everything from wasActive to the crossfeed targets starts cleared.
    m_WasActive = m_VoicesWereActive = m_ResetDone = m_ChildCrossfeedOff = m_PassMode = 0;
    memset(m_ChildActive, 0, sizeof(m_ChildActive));
    memset(m_Child, 0, sizeof(m_Child));
    memset(m_ChildBuf, 0, sizeof(m_ChildBuf));
    m_Params = NULL;
    m_FloatMixing = m_Active = m_Rate = m_MaxFrames = m_Frames = 0;
    m_HistoryLen = FX_BUS_HISTORY;
    m_CrossfeedDelay = m_CrossfeedOn = 0;
    m_Block = NULL;
    m_Left = m_Right = m_FifoLeft = m_FifoRight = NULL;
    m_InputPos = m_BlockLen = m_Phase = 0;
    m_LowPassLeft = m_LowPassRight = 0.0f;
    memset(m_DelayLeft, 0, sizeof(m_DelayLeft));
    memset(m_DelayRight, 0, sizeof(m_DelayRight));
    m_DelayIndex = 0;
    m_CrossfeedGain = m_CrossfeedCoef = 0.0f;
    memset(m_FadeIn, 0, sizeof(m_FadeIn));
    memset(m_FadeOut, 0, sizeof(m_FadeOut));
    m_CrossfeedOutLeft = m_CrossfeedOutRight = NULL;
}

CFxRateBus::~CFxRateBus() {
    // Links that outlive the bus (their voices still hold them) must not
    // unlink from it later.
    for (FX_BUS_NODE* node = m_VoiceList.Head; node != NULL; node = node->Next) {
        node->Link->m_Bus = NULL;
    }
    if (m_Block != NULL) {
        FxFree(m_Block);
    }
}

HRESULT CFxRateBus::Init(ULONG Rate, CFxRateBus* FirstChild, CFxRateBus* SecondChild, CFxRateBus* ThirdChild,
                         CFxParams* Params, ULONG PassMode) {
    const ULONG maxFrames = Rate > 44100 ? Rate * 256 / 48000 : Rate * 128 / 44100;
    const BOOL hasFifo = Rate == 44100 || Rate == 48000;
    const ULONGLONG size = ULONGLONG(maxFrames) * 8 + 576 + (hasFifo ? 2048 : 0);
    PUCHAR block = static_cast<PUCHAR>(FxAlloc(size));
    if (block == NULL) {
        DbgPrint("[CFxRateBus::Init] no memory for the %lu Hz buffers\n", Rate);
        return E_OUTOFMEMORY;
    }
    memset(block, 0, size_t(size));
    if (m_Block != NULL) {
        FxFree(m_Block);
    }
    m_Block = block;
    m_Rate = Rate;
    m_MaxFrames = maxFrames;
    m_Frames = maxFrames;
    m_Params = Params;
    m_PassMode = PassMode;
    m_CrossfeedDelay = Rate == 11025 ? 2 : Rate == 22050 ? 5 : 10;
    m_CrossfeedOn = 0;
    m_ChildCrossfeedOff = 0;
    FLOAT* floats = reinterpret_cast<FLOAT*>(block);
    m_Left = floats + FX_BUS_HISTORY;
    m_Right = m_Left + maxFrames + FX_BUS_HISTORY;
    m_FifoLeft = hasFifo ? m_Right + maxFrames : NULL;
    m_FifoRight = hasFifo ? m_FifoLeft + FX_BUS_FIFO_FRAMES : NULL;
    CFxRateBus* children[3] = {FirstChild, SecondChild, ThirdChild};
    for (ULONG c = 0; c < 3; ++c) {
        m_Child[c] = children[c];
        m_ChildBuf[c][0] = children[c] != NULL ? children[c]->m_Left : NULL;
        m_ChildBuf[c][1] = children[c] != NULL ? children[c]->m_Right : NULL;
    }
    m_InputPos = m_BlockLen = m_Phase = 0;
    m_FifoLevel = 0;
    SetCrossfeedTarget();
    return 0;
}

VOID CFxRateBus::SetCrossfeedTarget() {
    m_CrossfeedOutLeft = m_Left;
    m_CrossfeedOutRight = m_Right;
}

VOID CFxRateBus::Reset() {
    m_LowPassLeft = m_LowPassRight = 0.0f;
    memset(m_DelayLeft, 0, sizeof(m_DelayLeft));
    memset(m_DelayRight, 0, sizeof(m_DelayRight));
    m_DelayIndex = 0;
    if (m_Rate == 11025) {
        m_CrossfeedGain = -0.233154296875f, m_CrossfeedCoef = 0.302978515625f;
    } else if (m_Rate == 22050) {
        m_CrossfeedGain = -0.127685546875f, m_CrossfeedCoef = 0.166015625f;
    } else {
        m_CrossfeedGain = -0.066162109375f, m_CrossfeedCoef = 0.0859375f;
    }
    for (ULONG i = 0; i < FX_BUS_RAMP; ++i) {
        m_FadeIn[i] = FLOAT(i) / FX_BUS_RAMP;
        m_FadeOut[i] = FLOAT(FX_BUS_RAMP - i) / FX_BUS_RAMP;
    }
}

VOID CFxRateBus::ProcessCrossfeed() {
    FLOAT* left = m_CrossfeedOutLeft;
    FLOAT* right = m_CrossfeedOutRight;
    const FLOAT g = m_CrossfeedGain;
    const FLOAT c = m_CrossfeedCoef;
    ULONG i = m_DelayIndex;
    for (ULONG n = 0; n < m_Frames; ++n) {
        m_LowPassRight = m_LowPassRight + g * m_DelayLeft[i] - m_LowPassRight * c;
        m_LowPassLeft = m_LowPassLeft + g * m_DelayRight[i] - m_LowPassLeft * c;
        left[n] += m_LowPassLeft;
        m_DelayLeft[i] = left[n];
        right[n] += m_LowPassRight;
        m_DelayRight[i] = right[n];
        if (++i >= m_CrossfeedDelay) {
            i = 0;
        }
    }
    m_DelayIndex = i;
}

VOID CFxRateBus::SetCrossfeedMode(UCHAR OutputMode) {
    if (OutputMode == FX_CONFIG_HEADPHONE) {
        m_CrossfeedOn = 0;
    } else if ((OutputMode >= 2 && OutputMode <= 7) || OutputMode == 19 || OutputMode == 20) {
        m_CrossfeedOn = 1;
    }
    if (m_Params != NULL && m_Params->SpeakerPanFlag) {
        m_CrossfeedOn = 0;
    }
}

VOID CFxRateBus::MixLink(CFxBusLink* Link, ULONG Pass) {
    if (!Link->m_Enabled) {
        return;
    }
    IFxBusVoice* voice = Link->m_Voice;
    FLOAT* const(*c)[2] = m_ChildBuf;
    if (m_Child[2] != NULL) {
        voice->MixEight(m_Left, m_Right, &m_Active, c[1][0], c[1][1], &m_ChildActive[1], c[0][0], c[0][1],
                        &m_ChildActive[0], c[2][0], c[2][1], &m_ChildActive[2], m_Frames, Pass);
    } else if (m_Child[1] != NULL) {
        voice->MixSix(m_Left, m_Right, &m_Active, c[1][0], c[1][1], &m_ChildActive[1], c[0][0], c[0][1],
                      &m_ChildActive[0], m_Frames, Pass);
    } else if (m_Child[0] != NULL) {
        voice->MixQuad(m_Left, m_Right, &m_Active, c[0][0], c[0][1], &m_ChildActive[0], m_Frames, Pass);
    } else {
        voice->MixPair(m_Left, m_Right, &m_Active, m_Frames, Pass);
    }
}

template <typename Filter>
VOID CFxRateBus::RenderLinks(Filter Wanted, ULONG Pass) {
    // The next node is taken before the call: a voice may detach itself.
    FX_BUS_NODE* node = m_VoiceList.Head;
    while (node != NULL) {
        m_VoiceList.Cursor = node->Next;
        CFxBusLink* link = CFxBusLink::FromNode(node);
        if (Wanted(link)) {
            MixLink(link, Pass);
        }
        node = m_VoiceList.Cursor;
    }
    m_VoiceList.Cursor = NULL;
}

VOID CFxRateBus::ConvertToFloat() {
    auto convert = [this](FLOAT* buffer) {
        const LONG* words = reinterpret_cast<const LONG*>(buffer);
        for (ULONG n = 0; n < m_Frames; ++n) {
            buffer[n] = FLOAT(words[n]);
        }
    };
    if (m_Active) {
        convert(m_Left);
        convert(m_Right);
    }
    for (ULONG c = 0; c < 3; ++c) {
        if (m_Child[c] != NULL && m_ChildActive[c]) {
            convert(m_ChildBuf[c][0]);
            convert(m_ChildBuf[c][1]);
        }
    }
}

VOID CFxRateBus::ClearFrames(FLOAT* Left, FLOAT* Right) {
    memset(Left, 0, m_Frames * sizeof(FLOAT));
    memset(Right, 0, m_Frames * sizeof(FLOAT));
}

VOID CFxRateBus::Process(ULONG Flags, ULONG Frames) {
    m_Frames = Frames;
    for (ULONG c = 0; c < 3; ++c) {
        if (m_Child[c] != NULL) {
            m_Child[c]->m_Frames = Frames;
        }
    }
    if (Flags & FX_BUS_BEGIN) {
        m_Active = 0;
        memset(m_ChildActive, 0, sizeof(m_ChildActive));
        if (!m_ResetDone) {
            Reset();
            for (ULONG c = 0; c < 3; ++c) {
                if (m_Child[c] != NULL) {
                    m_Child[c]->Reset();
                }
            }
            m_ResetDone = 1;
        }
    }
    if (Flags & FX_BUS_MIX) {
        RenderLinks([](CFxBusLink*) { return true; }, 1);
        if (m_CrossfeedOn && (m_VoicesWereActive || m_Active)) {
            // The tail block: the buffers still hold the block read out last.
            if (!m_Active) {
                ClearFrames(m_Left, m_Right);
                if (m_Child[0] != NULL && !m_ChildActive[0]) {
                    ClearFrames(m_ChildBuf[0][0], m_ChildBuf[0][1]);
                }
            }
            ProcessCrossfeed();
            if (m_Child[0] != NULL && !m_ChildCrossfeedOff) {
                m_Child[0]->ProcessCrossfeed();
            }
            m_VoicesWereActive = m_Active;
            m_Active = 1;
        }
        if (!m_FloatMixing) {
            ConvertToFloat();
        }
    }
    if (Flags & FX_BUS_MIX_DIRECT) {
        RenderLinks([](CFxBusLink* l) { return l->m_ParamA == 0 && l->m_ParamB == 0; }, 0);
        if (!m_FloatMixing) {
            ConvertToFloat();
        }
        RenderLinks([](CFxBusLink* l) { return l->m_ParamA == 0 && l->m_ParamB != 0; }, 0);
    }
    if (Flags & FX_BUS_MIX_PASS) {
        if (m_PassMode) {
            RenderLinks([](CFxBusLink* l) { return l->m_ParamB == 0; }, 0);
            if (!m_FloatMixing) {
                ConvertToFloat();
            }
            RenderLinks([](CFxBusLink* l) { return l->m_ParamB != 0; }, 0);
        } else {
            RenderLinks([](CFxBusLink* l) { return l->m_ParamA != 0; }, 0);
        }
    }
    for (ULONG c = 0; c < 3; ++c) {
        if (m_Child[c] != NULL) {
            m_Child[c]->m_Active = m_ChildActive[c];
        }
    }
}

VOID CFxRateBus::ApplyTransition() {
    const size_t channel = (FX_BUS_HISTORY + m_MaxFrames) * sizeof(FLOAT);
    if (m_WasActive && !m_Active) {
        memset(m_Left - FX_BUS_HISTORY, 0, channel);
        memset(m_Right - FX_BUS_HISTORY, 0, channel);
    } else if (!m_WasActive && m_Active) {
        memset(m_Left - FX_BUS_HISTORY, 0, FX_BUS_HISTORY * sizeof(FLOAT));
        memset(m_Right - FX_BUS_HISTORY, 0, FX_BUS_HISTORY * sizeof(FLOAT));
    }
    m_WasActive = m_Active;
}

VOID CFxRateBus::ReadOut(FLOAT* OutLeft, FLOAT* OutRight) {
    ApplyTransition();
    if (m_Active) {
        memcpy(OutLeft, m_Left, m_Frames * sizeof(FLOAT));
        memcpy(OutRight, m_Right, m_Frames * sizeof(FLOAT));
    } else {
        memset(OutLeft, 0, m_Frames * sizeof(FLOAT));
        memset(OutRight, 0, m_Frames * sizeof(FLOAT));
    }
}

ULONG CFxRateBus::MixOut(FLOAT* OutLeft, FLOAT* OutRight, PULONG Flag) {
    ApplyTransition();
    if (m_Active) {
        if (*Flag) {
            for (ULONG n = 0; n < m_Frames; ++n) {
                OutLeft[n] += m_Left[n];
                OutRight[n] += m_Right[n];
            }
        } else {
            memcpy(OutLeft, m_Left, m_Frames * sizeof(FLOAT));
            memcpy(OutRight, m_Right, m_Frames * sizeof(FLOAT));
        }
        *Flag = 1;
    }
    return m_Frames;
}

VOID CFxRateBus::ReadOutGroup(BOOL ApplyTransitions, FLOAT* OutLeft, FLOAT* OutRight, ULONG Count) {
    if (ApplyTransitions) {
        ApplyTransition();
        for (ULONG c = 0; c < 3; ++c) {
            if (m_Child[c] != NULL) {
                m_Child[c]->ApplyTransition();
            }
        }
    }
    if (m_Active) {
        memcpy(OutLeft, m_Left, Count * sizeof(FLOAT));
        memcpy(OutRight, m_Right, Count * sizeof(FLOAT));
    } else {
        memset(OutLeft, 0, Count * sizeof(FLOAT));
        memset(OutRight, 0, Count * sizeof(FLOAT));
    }
}
