// The analog device's render core: the render hub that hosts the effect
// engine, the engine output stream (a ring between the engine's output stage
// and the writer) and the output writer, which copies the rendered audio into
// the playback DMA buffer on every 2 ms render tick.
#pragma once

#include <ntddk.h>
#include <portcls.h>
#include <stdunk.h>

#include "FxInterfaces.h"
#include "interfaces.h"
#include "prmdtr.h"
#include "streamengine.h"
#include "timers.h"

// What the render core uses of the analog miniport.
typedef struct _RENDER_OWNER {
    PUNKNOWN Miniport;  // answers IID_IRenderHub
    PMINIPORTEXT MiniportExt;
    PSERVICEGROUP ServiceGroup;
    PADAPTERCOMMON Adapter;
    PKMUTEX Mutex;
    volatile LONG* EngineRunning;
    IFxEngine* volatile* Engine;
    volatile LONG* OutputOpen;  // an engine output stream exists
    CPrmdtrBuffer* Recording;   // the playback-recording buffer, or null
    // The coded S/PDIF format (AC-3 or DTS) the digital output mode asks of
    // the engine output, if any; null when nothing is ever coded.
    BOOLEAN (*CodedOutputFormat)(PVOID Context, PWAVEFORMATEX Format);
    PVOID CodedOutputContext;
} RENDER_OWNER, *PRENDER_OWNER;

// ---------------------------------------------------------------- output writer

class CAnalogOutputWriter : public IAnalogOutput,
                            public IFxAudioSink,
                            public IOutputInfo,
                            public IOutputSourceSlot,
                            public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CAnalogOutputWriter(PUNKNOWN OuterUnknown, const RENDER_OWNER* Owner);
    ~CAnalogOutputWriter() override;

    // ---- IAnalogOutput
    STDMETHODIMP_(NTSTATUS) Open(const WAVEFORMATEX* Format) override;
    STDMETHODIMP_(NTSTATUS) Close() override;
    STDMETHODIMP_(NTSTATUS) AttachSource(REFIID Iid, PUNKNOWN Source) override;
    STDMETHODIMP_(VOID) PowerChange(ULONG Kind, ULONG NewState) override;

    // ---- IFxAudioSink
    STDMETHODIMP_(NTSTATUS) Start() override;
    STDMETHODIMP_(NTSTATUS) Stop(ULONG Flags) override;
    STDMETHODIMP_(NTSTATUS) Write() override;
    STDMETHODIMP_(NTSTATUS) GetQueued(PULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) SetWritePosition(ULONG Frames) override;
    STDMETHODIMP_(BOOL) HasRoom(ULONG Frames) override;

    // ---- IOutputInfo
    STDMETHODIMP_(NTSTATUS) GetInfo(PVOID* Buffer, PULONG Size, PWAVEFORMATEX Format) override;
    STDMETHODIMP_(NTSTATUS) GetWriteOffset(PULONG Bytes) override;

    // ---- IOutputSourceSlot
    STDMETHODIMP_(NTSTATUS) SetSource(PRINGSOURCE Source) override;

    static VOID RenderTick(PVOID Context, PVOID Reserved, ULONG Flags);

private:
    NTSTATUS StartEngineAndTick();
    VOID StopEngineAndTick();
    ULONG HardwarePosition();
    VOID CopyIn(const UCHAR* Data, ULONG Bytes);

    RENDER_OWNER m_Owner;
    PFXAUDIOELEMENT m_pElement;  // whose sink this writer is; no reference
    PRINGSOURCE m_pRingSource;   // no reference
    PSTREAMENGINE m_pEngine;
    PDMACHANNEL m_pChannel;
    ULONG m_ulBufferSize;
    ULONG m_ulWriteOffset;
    ULONG m_ulBlock;
    WAVEFORMATEX m_Format;
    // Set on the property path, read by the render tick's DPC: interlocked.
    BOOLEAN IsRunning() { return InterlockedCompareExchange(&m_bRunning, 0, 0) != 0; }
    volatile LONG m_bRunning;
    BOOLEAN m_bSuspended;
    PTIMERPERIODIC m_pTimer;
    ULONG m_ulTickSlot;
    ULONGLONG m_ullStartTime;
};

// ---------------------------------------------------------------- render hub

class CEngineOutputStream;
struct ICaptureFeed;

class CRenderHub : public IRenderHub, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CRenderHub(PUNKNOWN OuterUnknown, const RENDER_OWNER* Owner, PANALOGOUTPUT Writer);
    ~CRenderHub() override;

    STDMETHODIMP_(NTSTATUS)
    HandleEngineRequest(ULONG Request, IFxAudioSink** Sink, PUNKNOWN Element, PWAVEFORMATEX Format) override;
    STDMETHODIMP_(NTSTATUS) NotifyConfiguration(ULONG Code) override;
    STDMETHODIMP_(NTSTATUS) ProcessTick() override;

    CEngineOutputStream* CurrentStream() const { return m_pStream; }
    VOID StreamGone(CEngineOutputStream* Stream);

private:
    RENDER_OWNER m_Owner;
    PANALOGOUTPUT m_pWriter;  // referenced
    KSPIN_LOCK m_Lock;
    CEngineOutputStream* volatile m_pStream;  // no reference
};

// ---------------------------------------------------------------- engine output stream

class CEngineOutputStream : public IAnalogOutput,
                            public IFxAudioElement,
                            public IFxAudioSink,
                            public IRingSource,
                            public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CEngineOutputStream(PUNKNOWN OuterUnknown, const RENDER_OWNER* Owner, CRenderHub* Hub, PANALOGOUTPUT Inner);
    ~CEngineOutputStream() override;

    // ---- IAnalogOutput
    STDMETHODIMP_(NTSTATUS) Open(const WAVEFORMATEX* Format) override;
    STDMETHODIMP_(NTSTATUS) Close() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) AttachSource(REFIID Iid, PUNKNOWN Source) override;
    STDMETHODIMP_(VOID) PowerChange(ULONG Kind, ULONG NewState) override {}

    // ---- IFxAudioElement
    STDMETHODIMP_(NTSTATUS) SetSink(IFxAudioSink* Sink) override;

    // ---- IFxAudioSink
    STDMETHODIMP_(NTSTATUS) Start() override;
    STDMETHODIMP_(NTSTATUS) Stop(ULONG Flags) override;
    STDMETHODIMP_(NTSTATUS) Write() override;
    STDMETHODIMP_(NTSTATUS) GetQueued(PULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) SetWritePosition(ULONG Frames) override;
    STDMETHODIMP_(BOOL) HasRoom(ULONG Frames) override;

    // ---- IRingSource
    STDMETHODIMP_(NTSTATUS) GetBuffers(PUCHAR* First, PULONG FirstBytes, PUCHAR* Second, PULONG SecondBytes) override;

    // ---- information (not answered by QueryInterface)
    NTSTATUS GetInfo(PUCHAR* Ring, PULONG RingSize, PWAVEFORMATEX Format);
    NTSTATUS GetPosition(PULONG Position);

private:
    VOID FreeRing();
    VOID ConnectCaptureFeed();

    RENDER_OWNER m_Owner;
    CRenderHub* m_pHub;
    PANALOGOUTPUT m_pInner;
    PFXAUDIOELEMENT m_pElement;  // no reference
    PFXAUDIOSINK m_pDownstream;
    ICaptureFeed* m_pCaptureFeed;  // the wave-in pair's, or null
    PUCHAR m_pRing;
    ULONG m_ulRingSize;
    ULONG m_ulRingPosition;
    ULONG m_ulStreamBlock;
    ULONG m_ulOutputBlock;
    WAVEFORMATEX m_StreamFormat;
    WAVEFORMATEX m_OutputFormat;
    BOOLEAN m_bStarted;
    BOOLEAN m_bOpenedInner;
};
