// CDcCancel: removes a DC offset from interleaved stereo PCM (16 or 32 bits)
// in place with a first-order high-pass per channel (corner near 7 Hz at
// 48 kHz).
#pragma once

#include "../FxStageObject.h"

class CDcCancel : public CFxStageObject {
public:
    explicit CDcCancel(PUNKNOWN UnknownOuter);

    STDMETHODIMP_(NTSTATUS) SetFormat(const void* Format, ULONG Size) override;
    STDMETHODIMP_(NTSTATUS) Process(PVOID Samples, ULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) Reset() override;

private:
    FX_WAVE_FORMAT m_Format = {};
    FLOAT m_fLastInLeft = 0.0f;
    FLOAT m_fLastInRight = 0.0f;
    FLOAT m_fLastOutLeft = 0.0f;
    FLOAT m_fLastOutRight = 0.0f;
};
