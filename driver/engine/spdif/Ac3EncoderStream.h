// CAc3EncoderStream: the output-chain element that turns the engine's 16-bit
// 48 kHz PCM (2, 4 or 6 channels) into AC-3 bursts for the S/PDIF output.
// Besides the push path it fills the writer's buffer on the pull path.
#pragma once

#include "Ac3Encoder.h"
#include "EncoderStream.h"

#define AC3_STREAM_MAX_CHANNELS 6
#define IEC61937_PA             0xF872
#define IEC61937_PB             0x4E1F
#define IEC61937_AC3_DATA_TYPE  1
#define IEC61937_PREAMBLE_BYTES 8

class CAc3EncoderStream : public CEncoderStream {
public:
    CAc3EncoderStream(PUNKNOWN OuterUnknown, PANALOGOUTPUT Downstream);
    ~CAc3EncoderStream() override;

    // ---- IAnalogOutput: Init
    STDMETHODIMP_(NTSTATUS) Open(const WAVEFORMATEX* Format) override;

    // ---- IFxAudioElement: the pull path
    STDMETHODIMP_(NTSTATUS) FillBlock(PUCHAR Buffer, ULONG BufferSize, PULONG Position) override;

    // ---- IFxAudioSink: the writer's new position restarts the ring there
    STDMETHODIMP_(NTSTATUS) SetWritePosition(ULONG Frames) override;

private:
    VOID FreeEncoder() override;
    BOOLEAN HasEncoder() const override { return m_pEncoder != NULL; }
    VOID EncodeWaiting() override;
    PUCHAR BurstRing() override { return m_pEncoder->BurstRing(); }
    ULONG BurstRingBytes() const override { return AC3_BURST_RING_BYTES; }

    BOOLEAN ReaderInFillHalf() const;
    VOID EncodeBlock();
    ULONG OutputBytesFor(ULONG InputBytes) const;

    CAc3Encoder* m_pEncoder;
    SHORT m_BlockWork[AC3_BLOCK_SAMPLES * AC3_STREAM_MAX_CHANNELS];
    USHORT m_usBlockIndex;
    USHORT m_usFrameCount;
    ULONG m_ulFrameWords;
};
