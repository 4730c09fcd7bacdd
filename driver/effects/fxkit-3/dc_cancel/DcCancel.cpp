// CDcCancel: the per-channel first-order high-pass that removes a DC offset.
#include "DcCancel.h"
#include "pooltag.h"

namespace {

constexpr ULONG kDcCancelTag = PoolTag("DCCL");

// Pole and gain: y[n] = R y[n-1] + G (x[n] - x[n-1]), G = (1 + R) / 2.
constexpr FLOAT kPole = 0.99905795f;
constexpr FLOAT kGain = 0.999529f;

FLOAT Filter(FLOAT x, FLOAT* lastIn, FLOAT* lastOut) {
    const FLOAT y = kPole * *lastOut + kGain * (x - *lastIn);
    *lastIn = x;
    *lastOut = y;
    return y;
}

SHORT ToInt16(FLOAT y) {
    if (y >= 32767.0f) {
        return 32767;
    }
    if (y <= -32768.0f) {
        return -32768;
    }
    return SHORT(y >= 0.0f ? y + 0.5f : y - 0.5f);
}

LONG ToInt32(FLOAT y) {
    if (y >= 2147483648.0f) {
        return 0x7FFFFFFF;
    }
    if (y >= 0.0f) {
        return LONG(y + 0.5f);
    }
    if (y <= -2147483648.0f) {
        return LONG(0x80000001u);
    }
    return LONG(y - 0.5f);
}

}  // namespace

NTSTATUS CreateDcCancel(PFXSTAGE* Stage, PUNKNOWN UnknownOuter) {
    return FxCreateStage<CDcCancel>(Stage, UnknownOuter, kDcCancelTag);
}

CDcCancel::CDcCancel(PUNKNOWN UnknownOuter) : CFxStageObject(UnknownOuter) {}

STDMETHODIMP_(NTSTATUS) CDcCancel::SetFormat(const void* Format, ULONG Size) {
    if (Size != sizeof(FX_WAVE_FORMAT)) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(&m_Format, Format, sizeof(m_Format));
    return Reset();
}

STDMETHODIMP_(NTSTATUS) CDcCancel::Process(PVOID Samples, ULONG Frames) {
    if (m_Format.wBitsPerSample == 16) {
        auto* s = static_cast<SHORT*>(Samples);
        for (ULONG i = 0; i < Frames; ++i) {
            s[2 * i] = ToInt16(Filter(FLOAT(s[2 * i]), &m_fLastInLeft, &m_fLastOutLeft));
            s[2 * i + 1] = ToInt16(Filter(FLOAT(s[2 * i + 1]), &m_fLastInRight, &m_fLastOutRight));
        }
    } else if (m_Format.wBitsPerSample == 32) {
        auto* s = static_cast<LONG*>(Samples);
        for (ULONG i = 0; i < Frames; ++i) {
            s[2 * i] = ToInt32(Filter(FLOAT(s[2 * i]), &m_fLastInLeft, &m_fLastOutLeft));
            s[2 * i + 1] = ToInt32(Filter(FLOAT(s[2 * i + 1]), &m_fLastInRight, &m_fLastOutRight));
        }
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CDcCancel::Reset() {
    m_fLastInLeft = m_fLastInRight = 0.0f;
    m_fLastOutLeft = m_fLastOutRight = 0.0f;
    return STATUS_SUCCESS;
}
