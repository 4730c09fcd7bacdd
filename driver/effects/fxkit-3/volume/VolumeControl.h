// CVolumeControl: scales interleaved stereo PCM (16 or 32 bits) in place by
// per-channel gains set in 16.16 dB and keeps the peaks of the last 50 blocks.
#pragma once

#include "../FxStageObject.h"

#define VOLUME_PEAK_HISTORY 50

class CVolumeControl : public CFxStageObject {
public:
    explicit CVolumeControl(PUNKNOWN UnknownOuter);

    STDMETHODIMP_(NTSTATUS) SetFormat(const void* Format, ULONG Size) override;
    STDMETHODIMP_(NTSTATUS) SetValue(const LONG* Left, const LONG* Right, ULONG Id) override;
    STDMETHODIMP_(NTSTATUS) GetValue(PVOID Buffer, ULONG Size) override;
    STDMETHODIMP_(NTSTATUS) Process(PVOID Samples, ULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) Reset() override;

    VOID SetBitsPerSample(ULONG BitsPerSample) { m_ulBitsPerSample = BitsPerSample; }

    // Linear gain of a 16.16 dB level: 0 dB and above ~1.0, -100 dB and below 0.
    static FLOAT DbToGain(LONG Level);

private:
    FLOAT m_fGainLeft;
    FLOAT m_fGainRight;
    SHORT m_Peaks[VOLUME_PEAK_HISTORY] = {};
    ULONG m_ulPeakIndex = 0;
    ULONG m_ulBitsPerSample;
};
