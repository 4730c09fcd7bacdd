// The engine voice's block rendering: the FIFO, fixed-point resampling and
// the kernels of each channel layout.
#include <cstring>

#include "FxStubs.h"
#include "FxVoice.h"
#include "FxVoiceFifo.h"

using namespace fxvoice;

VOID CFxVoice::BuildChannelMap() {
    const ULONG channels = SourceChannels();
    if (channels >= 6) {
        return;
    }
    const ULONG mask = ChannelMask(m_SourceFormat);
    if (mask == 0) {
        switch (channels) {
        case 1:
            m_ChannelMap[0] = 4;
            break;
        case 2:
            m_ChannelMap[0] = 0, m_ChannelMap[1] = 1;
            break;
        case 3:
            m_ChannelMap[0] = 0, m_ChannelMap[1] = 4;
            break;
        case 4:
            m_ChannelMap[0] = 0, m_ChannelMap[1] = 1, m_ChannelMap[2] = 2, m_ChannelMap[3] = 3;
            break;
        case 5:
            m_ChannelMap[0] = 0, m_ChannelMap[1] = 1, m_ChannelMap[2] = 4, m_ChannelMap[3] = 2, m_ChannelMap[4] = 3;
            break;
        }
        return;
    }
    ULONG c = 0;
    ULONG seen = 0;
    for (ULONG bit = 0; bit < 32 && c < channels && seen < 18; ++bit) {
        const ULONG speaker = 1u << bit;
        if (!(mask & speaker)) {
            continue;
        }
        ++seen;
        LONG plane;
        switch (speaker) {
        case SPEAKER_FRONT_LEFT:
            plane = 0;
            break;
        case SPEAKER_FRONT_RIGHT:
            plane = 1;
            break;
        case SPEAKER_FRONT_CENTER:
            plane = 4;
            break;
        case SPEAKER_LOW_FREQUENCY:
            plane = 5;
            break;
        case SPEAKER_BACK_LEFT:
        case SPEAKER_SIDE_LEFT:
            plane = 2;
            break;
        case SPEAKER_BACK_RIGHT:
        case SPEAKER_SIDE_RIGHT:
            plane = 3;
            break;
        default:
            plane = -1;
            break;
        }
        m_ChannelMap[c++] = plane;
    }
}

VOID CFxVoice::UpdateStep(ULONG Frames) {
    // A block never exceeds the mix rate's nominal block, which the FIFO
    // is sized for.
    m_BlockFrames = Frames <= m_NominalBlock ? Frames : m_NominalBlock;
    if (!m_StepDirty) {
        return;
    }
    const ULONG mixRate = MixRate();
    const ULONG maxRate = m_pHost->MaxSampleRate();
    ULONG step = ((m_Pitch >> 4) * m_Frequency / mixRate) << 4;
    if (ULONGLONG(step >> 4) * mixRate > (ULONGLONG(maxRate) << 12)) {
        step = ((maxRate << 12) / mixRate) << 4;
    }
    if (step > FX_VOICE_MAX_STEP) {
        step = FX_VOICE_MAX_STEP;
    }
    m_Step = step;
    m_StepDirty = 0;
}

BOOL CFxVoice::FillFifo() {
    if (m_pFifo == NULL || m_BlockFrames == 0) {
        return FALSE;
    }
    const ULONG channels = SourceChannels();
    const ULONG bits = SourceBits();
    const ULONG frameBytes = FifoFrameBytes(channels, bits);
    const ULONG need = ((m_Step * m_BlockFrames + m_Phase) >> 16) + kInterpolationFrames;
    if (need * frameBytes > m_FifoBytes) {
        DbgPrint("[CFxVoice::FillFifo] block of %lu frames needs %lu input frames; FIFO holds %lu bytes\n",
                 m_BlockFrames, need, m_FifoBytes);
        return FALSE;
    }
    if (need > m_FifoFrames) {
        const ULONG count = need - m_FifoFrames;
        PUCHAR at = m_pFifo + m_FifoFrames * frameBytes;
        if (m_pSource != NULL) {
            m_pSource->ReadFrames(at, count);
        } else {
            memset(at, bits == 8 ? 0x80 : 0, count * frameBytes);
        }
        if (bits == 24) {
            // Packed samples sit at the start of the slots they expand into:
            // convert from the last one back.
            const ULONG samples = count * channels;
            FLOAT* out = reinterpret_cast<FLOAT*>(at);
            for (ULONG s = samples; s-- > 0;) {
                const PUCHAR p = at + s * 3;
                const LONG word = LONG((ULONG(p[0]) << 8) | (ULONG(p[1]) << 16) | (ULONG(p[2]) << 24));
                out[s] = FLOAT(word) * kInv65536;
            }
        } else if (bits == 32) {
            const ULONG samples = count * channels;
            LONG* in = reinterpret_cast<LONG*>(at);
            FLOAT* out = reinterpret_cast<FLOAT*>(at);
            for (ULONG s = 0; s < samples; ++s) {
                out[s] = FLOAT(in[s]) * kInv65536;
            }
        }
        m_FifoFrames = need;
    }
    return TRUE;
}

VOID CFxVoice::ConsumeFifo() {
    ULONG consumed;
    if (m_Phase == 0 && m_Step == 0x10000) {
        consumed = m_BlockFrames;
    } else {
        const ULONG position = m_Phase + m_Step * m_BlockFrames;
        consumed = position >> 16;
        m_Phase = position & 0xFFFF;
    }
    const ULONG frameBytes = FifoFrameBytes(SourceChannels(), SourceBits());
    m_FifoFrames -= consumed;
    memmove(m_pFifo, m_pFifo + consumed * frameBytes, m_FifoFrames * frameBytes);
}

template <FX_VOICE_SAMPLE Kind>
VOID CFxVoice::RenderMono(FLOAT* Out) {
    typedef FifoSample<Kind> S;
    if (!FillFifo()) {
        return;
    }
    const typename S::T* s = reinterpret_cast<const typename S::T*>(m_pFifo);
    const ULONG frames = m_BlockFrames;
    if (m_Phase == 0 && m_Step == 0x10000) {
        for (ULONG n = 0; n < frames; ++n) {
            Out[n] = S::Straight(s + n);
        }
    } else {
        ULONG phase = m_Phase;
        const ULONG step = m_Step;
        for (ULONG n = 0; n < frames; ++n) {
            const ULONG i = phase >> 16;
            Out[n] = S::Lerp(s + i, s + i + 1, LONG(phase & 0xFFFF));
            phase += step;
        }
    }
    ConsumeFifo();
}

template <FX_VOICE_SAMPLE Kind>
VOID CFxVoice::RenderStereo(FLOAT* Mid, FLOAT* Left, FLOAT* Right) {
    typedef FifoSample<Kind> S;
    if (!FillFifo()) {
        return;
    }
    const typename S::T* s = reinterpret_cast<const typename S::T*>(m_pFifo);
    const ULONG frames = m_BlockFrames;
    if (m_Phase == 0 && m_Step == 0x10000) {
        for (ULONG n = 0; n < frames; ++n) {
            const FLOAT l = S::Straight(s + 2 * n);
            const FLOAT r = S::Straight(s + 2 * n + 1);
            Left[n] = l;
            Right[n] = r;
            Mid[n] = (l + r) * 0.5f;
        }
    } else {
        ULONG phase = m_Phase;
        const ULONG step = m_Step;
        for (ULONG n = 0; n < frames; ++n) {
            const typename S::T* p = s + 2 * (phase >> 16);
            const LONG f = LONG(phase & 0xFFFF);
            const FLOAT l = S::Lerp(p, p + 2, f);
            const FLOAT r = S::Lerp(p + 1, p + 3, f);
            Left[n] = l;
            Right[n] = r;
            Mid[n] = (l + r) * 0.5f;
            phase += step;
        }
    }
    ConsumeFifo();
}

template <FX_VOICE_SAMPLE Kind>
VOID CFxVoice::MixStereoToMono(SHORT* Out) {
    typedef FifoSample<Kind> S;
    if (!FillFifo()) {
        return;
    }
    const typename S::T* s = reinterpret_cast<const typename S::T*>(m_pFifo);
    const BOOL straight = m_Phase == 0 && m_Step == 0x10000;
    ULONG phase = m_Phase;
    for (ULONG n = 0; n < m_BlockFrames; ++n) {
        const typename S::T* p = s + 2 * (straight ? n : phase >> 16);
        const LONG f = LONG(phase & 0xFFFF);
        const LONG l = LONG(straight ? S::Straight(p) : S::Lerp(p, p + 2, f));
        const LONG r = LONG(straight ? S::Straight(p + 1) : S::Lerp(p + 1, p + 3, f));
        Out[n] = SHORT((l + r) / 2);
        phase += m_Step;
    }
    ConsumeFifo();
}

// The multichannel kernels: every source channel of a frame is read, then
// written to its planes by the layout. Planes beyond the render format's
// count, or missing from the record, are skipped.
template <FX_VOICE_SAMPLE Kind>
VOID CFxVoice::RenderRouted(FLOAT* const* Planes, BOOL Mapped) {
    typedef FifoSample<Kind> S;
    if (!FillFifo()) {
        return;
    }
    const ULONG channels = SourceChannels();
    const ULONG planeCount = PlaneCount() < FX_VOICE_PLANES ? PlaneCount() : FX_VOICE_PLANES;
    FLOAT* out[FX_VOICE_PLANES] = {};
    for (ULONG p = 0; p < planeCount; ++p) {
        out[p] = Planes[p];
    }
    const typename S::T* s = reinterpret_cast<const typename S::T*>(m_pFifo);
    const BOOL straight = m_Phase == 0 && m_Step == 0x10000;
    ULONG phase = m_Phase;
    FLOAT v[8] = {};
    FLOAT half[8] = {};
    auto put = [&out](ULONG Plane, ULONG N, FLOAT Value) {
        if (out[Plane] != NULL) {
            out[Plane][N] = Value;
        }
    };
    for (ULONG n = 0; n < m_BlockFrames; ++n) {
        FetchFrame<Kind>(s, channels, straight, n, phase, Mapped, v, half);
        phase += m_Step;
        if (Mapped) {
            for (ULONG c = 0; c < channels && c < 6; ++c) {
                const LONG plane = m_ChannelMap[c];
                if (plane >= 0) {
                    put(ULONG(plane), n, v[c]);
                } else {
                    put(3, n, half[c]);
                    put(2, n, half[c]);
                }
            }
            continue;
        }
        switch (channels) {
        case 4:
            put(0, n, v[0]), put(1, n, v[1]), put(2, n, v[2]), put(3, n, v[3]);
            break;
        case 6:
            put(0, n, v[0]), put(1, n, v[1]), put(4, n, v[2]), put(5, n, v[3]), put(2, n, v[4]), put(3, n, v[5]);
            break;
        default:  // 7 or 8
            put(0, n, v[0]), put(1, n, v[1]), put(4, n, v[2]), put(5, n, v[3]);
            if (planeCount >= 8) {
                put(2, n, v[4]), put(3, n, v[5]);
                put(6, n, v[6]);
                put(7, n, channels == 8 ? v[7] : v[6]);
            } else if (channels == 8) {
                put(2, n, 0.424f * v[6] + 0.369304f * v[4] + 0.20776f * v[5]);
                put(3, n, 0.424f * v[7] + 0.369304f * v[5] + 0.20776f * v[4]);
            } else {
                put(2, n, 0.424f * v[4] + 0.369304f * v[6] + 0.20776f * v[6]);
                put(3, n, 0.424f * v[5] + 0.369304f * v[6] + 0.20776f * v[6]);
            }
            break;
        }
    }
    ConsumeFifo();
}

VOID CFxVoice::RenderMono8(FLOAT* Out) {
    RenderMono<FxSample8>(Out);
}

VOID CFxVoice::RenderMono16(FLOAT* Out) {
    RenderMono<FxSample16>(Out);
}

VOID CFxVoice::MixStereo8ToMono(SHORT* Out) {
    MixStereoToMono<FxSample8>(Out);
}

VOID CFxVoice::RenderStereo8(FLOAT* Mid, FLOAT* Left, FLOAT* Right) {
    RenderStereo<FxSample8>(Mid, Left, Right);
}

VOID CFxVoice::MixStereo16ToMono(SHORT* Out) {
    MixStereoToMono<FxSample16>(Out);
}

VOID CFxVoice::RenderStereo16(FLOAT* Mid, FLOAT* Left, FLOAT* Right) {
    RenderStereo<FxSample16>(Mid, Left, Right);
}

VOID CFxVoice::RenderQuad16(FLOAT* const* Planes) {
    RenderRouted<FxSample16>(Planes, FALSE);
}

VOID CFxVoice::RenderSix16(FLOAT* const* Planes) {
    RenderRouted<FxSample16>(Planes, FALSE);
}

VOID CFxVoice::RenderEight16(FLOAT* const* Planes) {
    RenderRouted<FxSample16>(Planes, FALSE);
}

VOID CFxVoice::RenderMapped16(FLOAT* const* Planes) {
    RenderRouted<FxSample16>(Planes, TRUE);
}

VOID CFxVoice::ZeroPlaneRange(FLOAT* Plane, ULONG Count, ULONG First) {
    memset(Plane + First, 0, Count * sizeof(FLOAT));
}

VOID CFxVoice::UnpackStereoWords(const ULONG* Words, ULONG Stride, FLOAT* First, FLOAT* Second, ULONG Count,
                                 ULONG FirstIndex) {
    const ULONG advance = Stride / 2;
    for (ULONG n = 0; n < Count; ++n) {
        const ULONG word = Words[n * advance];
        First[FirstIndex + n] = FLOAT(SHORT(word & 0xFFFF));
        Second[FirstIndex + n] = FLOAT(SHORT(word >> 16));
    }
}

BOOL CFxVoice::AllocSendMixBuffer() {
    if (SourceChannels() < 3 || m_pSendMixBuffer != NULL) {
        return TRUE;
    }
    m_pSendMixBuffer = static_cast<FLOAT*>(FxAlloc(FX_VOICE_SEND_FRAMES * sizeof(FLOAT)));
    if (m_pSendMixBuffer == NULL) {
        return FALSE;
    }
    memset(m_pSendMixBuffer, 0, FX_VOICE_SEND_FRAMES * sizeof(FLOAT));
    return TRUE;
}

VOID CFxVoice::SendPostProcess(PVOID Planes) {
    if (m_pSendVoice == NULL) {
        return;
    }
    if (m_pSendObject != NULL) {
        m_pSendObject->Refresh();
    }
    const ULONG channels = SourceChannels();
    const ULONG frames = m_BlockFrames < FX_VOICE_SEND_FRAMES ? m_BlockFrames : FX_VOICE_SEND_FRAMES;
    if (channels <= 2) {
        m_pSendVoice->Process(static_cast<FLOAT*>(Planes), frames);
        return;
    }
    if (m_pSendMixBuffer == NULL) {
        return;
    }
    // The mono mix reads only planes the render format has: without planes
    // 6 and 7 the second surround pair is already folded into 2 and 3.
    FLOAT* const* planes = static_cast<FLOAT* const*>(Planes);
    const ULONG planeCount = PlaneCount();
    ULONG used[7];
    ULONG count = 0;
    FLOAT scale = 0.25f;
    switch (channels) {
    case 4:
        used[0] = 0, used[1] = 1, used[2] = 2, used[3] = 3, count = 4, scale = 0.5f;
        break;
    case 6:
        used[0] = 0, used[1] = 1, used[2] = 2, used[3] = 3, used[4] = 4, count = 5;
        break;
    case 7:
        used[0] = 0, used[1] = 1, used[2] = 2, used[3] = 3, used[4] = 4, used[5] = 6, count = 6;
        break;
    case 8:
        used[0] = 0, used[1] = 1, used[2] = 2, used[3] = 3, used[4] = 4, used[5] = 6, used[6] = 7, count = 7;
        break;
    default:
        m_pSendVoice->Process(m_pSendMixBuffer, frames);
        return;
    }
    for (ULONG n = 0; n < frames; ++n) {
        FLOAT sum = 0.0f;
        for (ULONG k = 0; k < count; ++k) {
            const ULONG p = used[k];
            if (p < planeCount && planes[p] != NULL) {
                sum += planes[p][n];
            }
        }
        m_pSendMixBuffer[n] = sum * scale;
    }
    m_pSendVoice->Process(m_pSendMixBuffer, frames);
}

NTSTATUS CFxVoice::ProcessBlock(PVOID Planes, ULONG Frames) {
    UpdateStep(Frames);
    const ULONG channels = SourceChannels();
    const ULONG bits = SourceBits();
    FLOAT* const* planes = static_cast<FLOAT* const*>(Planes);
    if (channels == 1) {
        FLOAT* out = static_cast<FLOAT*>(Planes);
        if (bits == 8) {
            RenderMono8(out);
        } else if (bits == 16) {
            RenderMono16(out);
        } else {
            RenderMono<FxSampleFloat>(out);
        }
    } else if (m_DirectLayout) {
        // 8-bit sources of more than two channels have no kernel (the
        // creators refuse them); two channels come through the stereo call.
        if (channels > 2 && bits == 16) {
            RenderRouted<FxSample16>(planes, FALSE);
        } else if (channels > 2 && bits > 16) {
            RenderRouted<FxSampleFloat>(planes, FALSE);
        }
    } else if (bits == 16) {
        RenderMapped16(planes);
    } else if (bits > 16) {
        RenderRouted<FxSampleFloat>(planes, TRUE);
    }
    if (m_pSendVoice != NULL) {
        SendPostProcess(Planes);
    }
    return 0;
}

NTSTATUS CFxVoice::ProcessStereoBlock(FLOAT* Mid, FLOAT* Left, FLOAT* Right, ULONG Frames) {
    UpdateStep(Frames);
    const ULONG channels = SourceChannels();
    const ULONG bits = SourceBits();
    if (channels == 2) {
        if (bits == 8) {
            RenderStereo8(Mid, Left, Right);
        } else if (bits == 16) {
            RenderStereo16(Mid, Left, Right);
        } else {
            RenderStereo<FxSampleFloat>(Mid, Left, Right);
        }
    } else if (channels == 1) {
        // A mono voice on a two-channel sink: the same signal on both sides.
        ProcessBlock(Mid, Frames);
        memcpy(Left, Mid, m_BlockFrames * sizeof(FLOAT));
        memcpy(Right, Mid, m_BlockFrames * sizeof(FLOAT));
        return 0;
    } else {
        // A wider voice whose sink has two planes: the front pair.
        FLOAT* planes[FX_VOICE_PLANES] = {Left, Right};
        ProcessBlock(planes, Frames);
        for (ULONG n = 0; n < m_BlockFrames; ++n) {
            Mid[n] = (Left[n] + Right[n]) * 0.5f;
        }
        return 0;
    }
    if (m_pSendVoice != NULL) {
        SendPostProcess(Mid);
    }
    return 0;
}

// ---------------------------------------------------------------- source node

NTSTATUS CFxVoice::CSourceNode::QueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown)) {
        *Interface = static_cast<IFxSourceNode*>(this);
        AddRef();
        return 0;
    }
    *Interface = NULL;
    return E_NOINTERFACE;
}

ULONG CFxVoice::CSourceNode::AddRef() {
    return ULONG(InterlockedIncrement(&m_lRefCount));
}

// The count Init takes is never given back: the part goes with the voice.
ULONG CFxVoice::CSourceNode::Release() {
    return ULONG(InterlockedDecrement(&m_lRefCount));
}

NTSTATUS CFxVoice::CSourceNode::ProcessBlock(PVOID Planes, ULONG Frames, PVOID Reserved) {
    UNREFERENCED_PARAMETER(Reserved);
    return m_pVoice->ProcessBlock(Planes, Frames);
}

NTSTATUS CFxVoice::CSourceNode::Connect(IFxVoice* Sink) {
    return m_pVoice->Connect(Sink);
}

NTSTATUS CFxVoice::CSourceNode::ProcessStereoBlock(FLOAT* Mid, FLOAT* Left, FLOAT* Right, ULONG Frames) {
    return m_pVoice->ProcessStereoBlock(Mid, Left, Right, Frames);
}
