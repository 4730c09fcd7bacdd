// CEncoderStream: what the S/PDIF encoder streams share. It sits between the
// engine output stream and the output writer, keeps the PCM the push path
// brings in a ring, forwards the chain's control calls, and hands the writer
// one 4-byte output frame of the encoder's burst ring for every PCM frame it
// takes in. The derived stream validates the format, owns the encoder and
// encodes what waits in the ring.
#pragma once

#include <ntddk.h>
#include <portcls.h>
#include <stdunk.h>

#include "FxInterfaces.h"

#define ENCODER_STREAM_RING_FRAMES  2048
#define ENCODER_STREAM_OUTPUT_FRAME 4  // two 16-bit channels

class CEncoderStream : public IAnalogOutput,
                       public IFxAudioElement,
                       public IFxAudioSink,
                       public IOutputInfo,
                       public IRingSource,
                       public IOutputSourceSlot,
                       public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    ~CEncoderStream() override;

    // ---- IAnalogOutput: Uninit, Connect and the power no-op
    STDMETHODIMP_(NTSTATUS) Close() override;
    STDMETHODIMP_(NTSTATUS) AttachSource(REFIID Iid, PUNKNOWN Upstream) override;
    STDMETHODIMP_(VOID) PowerChange(ULONG Kind, ULONG NewState) override {}

    // ---- IFxAudioElement: the control link
    STDMETHODIMP_(NTSTATUS) SetSink(IFxAudioSink* Control) override;

    // ---- IFxAudioSink: forwarded to the control
    STDMETHODIMP_(NTSTATUS) Start() override;
    STDMETHODIMP_(NTSTATUS) Stop(ULONG Flags) override;
    STDMETHODIMP_(NTSTATUS) Write() override;
    STDMETHODIMP_(NTSTATUS) GetQueued(PULONG Frames) override;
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
    // Output frames one push could not hand out because it took more than
    // the burst ring holds.
    ULONGLONG DroppedOutputFrames() const { return m_ullDroppedOutputFrames; }

protected:
    // Takes a reference on the object the bursts go to (the output writer);
    // Name prefixes the log lines, Tag marks the ring's pool.
    CEncoderStream(PUNKNOWN OuterUnknown, PANALOGOUTPUT Downstream, const char* Name, ULONG Tag);

    // Detaches from the writer, closes and releases it, and drops the
    // control link; the derived destructor runs it before freeing its
    // encoder, the base destructor when it has not run.
    VOID Detach();

    // Starts the offsets over, allocates the ring for InputFrameBytes-byte
    // frames, opens the writer on 16-bit stereo bursts and becomes its
    // source. On failure everything is freed again.
    NTSTATUS OpenRingAndWriter(const WAVEFORMATEX* Format, ULONG InputFrameBytes);
    VOID FreeBuffers();

    ULONG QueuedBytes() const;
    ULONG FreeBytes() const { return m_ulRingSize - QueuedBytes(); }
    VOID AddToRing(const UCHAR* Data, ULONG Bytes);
    // Moves Bytes of PCM from the ring's read side to Work.
    VOID TakeFromRing(PUCHAR Work, ULONG Bytes);
    // Drops the PCM not yet encoded.
    VOID EmptyRing() {
        m_ulReadOffset = m_ulWriteOffset;
        m_bEmpty = TRUE;
    }

    // What the derived stream provides.
    virtual VOID FreeEncoder() = 0;
    virtual BOOLEAN HasEncoder() const = 0;
    virtual VOID EncodeWaiting() = 0;
    virtual PUCHAR BurstRing() = 0;
    virtual ULONG BurstRingBytes() const = 0;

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
    ULONG m_ulBurstReadOffset;
    ULONGLONG m_ullDroppedFrames;
    ULONGLONG m_ullDroppedOutputFrames;

private:
    const char* m_pszName;
    ULONG m_ulTag;
};
