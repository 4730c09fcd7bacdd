// CDtsEncoderStream: the output-chain element that turns the engine's
// 6-channel 48 kHz PCM (16-bit or 32-bit containers) into DTS bursts for the
// S/PDIF output. It has no pull path.
#pragma once

#include "DtsEncoder.h"
#include "EncoderStream.h"

#define DTS_STREAM_BURST_RING (2 * DTS_BURST_BYTES)

class CDtsEncoderStream : public CEncoderStream {
public:
    CDtsEncoderStream(PUNKNOWN OuterUnknown, PANALOGOUTPUT Downstream);
    ~CDtsEncoderStream() override;

    // ---- IAnalogOutput: Init and Uninit
    STDMETHODIMP_(NTSTATUS) Open(const WAVEFORMATEX* Format) override;
    STDMETHODIMP_(NTSTATUS) Close() override;

    // ---- IFxAudioElement: there is no pull path
    STDMETHODIMP_(NTSTATUS) FillBlock(PUCHAR Buffer, ULONG BufferSize, PULONG Position) override {
        return STATUS_NOT_IMPLEMENTED;
    }

    // ---- IFxAudioSink: a new position drops the PCM not yet encoded
    STDMETHODIMP_(NTSTATUS) SetWritePosition(ULONG Frames) override;

private:
    VOID FreeEncoder() override;
    BOOLEAN HasEncoder() const override { return m_pEncoder != NULL; }
    VOID EncodeWaiting() override;
    PUCHAR BurstRing() override { return m_BurstRing; }
    ULONG BurstRingBytes() const override { return DTS_STREAM_BURST_RING; }

    VOID EncodeFrame();

    CDtsEncoder* m_pEncoder;
    LONG m_FrameWork[DTS_FRAME_SAMPLES * DTS_INPUT_CHANNELS];  // 16- or 32-bit samples
    UCHAR m_BurstRing[DTS_STREAM_BURST_RING];
    PUCHAR m_pFillHalf;
};
