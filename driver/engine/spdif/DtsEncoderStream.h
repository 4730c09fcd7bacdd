// CDtsEncoderStream: the output-chain element that turns the engine's
// 6-channel 48 kHz PCM (16-bit or 32-bit containers) into DTS bursts for the
// S/PDIF output. It sits between the engine output stream and the output
// writer, forwards the chain's control calls and hands the writer one 4-byte
// output frame for every PCM frame it takes in.
#pragma once

#include <ntddk.h>
#include <portcls.h>
#include <stdunk.h>

#include "DtsEncoder.h"
#include "FxInterfaces.h"

#define DTS_STREAM_RING_FRAMES  2048
#define DTS_STREAM_OUTPUT_FRAME 4  // two 16-bit channels
#define DTS_STREAM_BURST_RING   (2 * DTS_BURST_BYTES)

class CDtsEncoderStream : public IAnalogOutput,
                          public IFxAudioElement,
                          public IFxAudioSink,
                          public IOutputInfo,
                          public IRingSource,
                          public IOutputSourceSlot,
                          public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    // Takes a reference on the object the bursts go to (the output writer).
    CDtsEncoderStream(PUNKNOWN OuterUnknown, PANALOGOUTPUT Downstream);
    ~CDtsEncoderStream() override;

    // ---- IAnalogOutput: Init, Uninit, Connect and the power no-op
    STDMETHODIMP_(NTSTATUS) Open(const WAVEFORMATEX* Format) override;
    STDMETHODIMP_(NTSTATUS) Close() override;
    STDMETHODIMP_(NTSTATUS) AttachSource(REFIID Iid, PUNKNOWN Upstream) override;
    STDMETHODIMP_(VOID) PowerChange(ULONG Kind, ULONG NewState) override {}

    // ---- IFxAudioElement: the control link; there is no pull path
    STDMETHODIMP_(NTSTATUS) SetSink(IFxAudioSink* Control) override;
    STDMETHODIMP_(NTSTATUS) FillBlock(PUCHAR Buffer, ULONG BufferSize, PULONG Position) override {
        return STATUS_NOT_IMPLEMENTED;
    }

    // ---- IFxAudioSink: forwarded to the control
    STDMETHODIMP_(NTSTATUS) Start() override;
    STDMETHODIMP_(NTSTATUS) Stop(ULONG Flags) override;
    STDMETHODIMP_(NTSTATUS) Write() override;
    STDMETHODIMP_(NTSTATUS) GetQueued(PULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) SetWritePosition(ULONG Frames) override;
    STDMETHODIMP_(BOOL) HasRoom(ULONG Frames) override;

    // ---- IOutputInfo: only the ring's write offset
    STDMETHODIMP_(NTSTATUS) GetInfo(PVOID* Buffer, PULONG Size, PWAVEFORMATEX Format) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) GetWriteOffset(PULONG Bytes) override;

    // ---- IRingSource: the push path
    STDMETHODIMP_(NTSTATUS) GetBuffers(PUCHAR* First, PULONG FirstBytes, PUCHAR* Second, PULONG SecondBytes) override;

    // ---- IOutputSourceSlot
    STDMETHODIMP_(NTSTATUS) SetSource(PRINGSOURCE Source) override;

    // PCM frames the push path could not keep because the ring was full.
    ULONGLONG DroppedFrames() const { return m_ullDroppedFrames; }
    const UCHAR* BurstRing() const { return m_BurstRing; }

private:
    VOID FreeBuffers();
    ULONG QueuedBytes() const;
    ULONG FreeBytes() const { return m_ulRingSize - QueuedBytes(); }
    VOID AddToRing(const UCHAR* Data, ULONG Bytes);
    VOID EncodeWaitingFrames();
    VOID EncodeFrame();

    PANALOGOUTPUT m_pDownstream;  // referenced
    PFXAUDIOELEMENT m_pUpstream;  // no reference
    PFXAUDIOSINK m_pControl;      // referenced
    PRINGSOURCE m_pSource;        // no reference
    PUCHAR m_pRing;
    ULONG m_ulRingSize;
    ULONG m_ulWriteOffset;
    ULONG m_ulReadOffset;
    BOOLEAN m_bEmpty;
    ULONG m_ulInputFrameBytes;
    ULONG m_ulOutputFrameBytes;
    WAVEFORMATEX m_InputFormat;
    WAVEFORMATEX m_OutputFormat;
    CDtsEncoder* m_pEncoder;
    LONG m_FrameWork[DTS_FRAME_SAMPLES * DTS_INPUT_CHANNELS];  // 16- or 32-bit samples
    UCHAR m_BurstRing[DTS_STREAM_BURST_RING];
    PUCHAR m_pFillHalf;
    ULONG m_ulBurstReadOffset;
    ULONGLONG m_ullDroppedFrames;
};
