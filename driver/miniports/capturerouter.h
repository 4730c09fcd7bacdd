// CCaptureRouter: the analog device's one hardware capture engine, whose data
// it pulls into a ring every timer tick, runs through the recording level and
// hands to every registered capture client; and the interfaces those clients
// and the miniport reach it through.
#pragma once

#include <ntddk.h>
#include <portcls.h>
#include <stdunk.h>

#include "FxParamNode.h"
#include "FxStage.h"
#include "interfaces.h"
#include "prmdtr.h"
#include "streamengine.h"
#include "timers.h"

// {CAA7CAF0-A008-4372-9A87-5A60BBD0E89B}
DEFINE_GUID(IID_ICaptureRouter, 0xCAA7CAF0, 0xA008, 0x4372, 0x9A, 0x87, 0x5A, 0x60, 0xBB, 0xD0, 0xE8, 0x9B);
// {DBE792BC-A61B-4AF6-9B82-F2DCBB3DA71C}
DEFINE_GUID(IID_ICaptureControl, 0xDBE792BC, 0xA61B, 0x4AF6, 0x9B, 0x82, 0xF2, 0xDC, 0xBB, 0x3D, 0xA7, 0x1C);

// A capture client: the router hands it each captured piece and tells it
// when the source format changes. It is also the client's id at the router.
struct ICaptureSink {
    virtual VOID OnData(PUCHAR Data, ULONG Bytes) = 0;
    virtual NTSTATUS OnFormatChange(const WAVEFORMATEX* Format) = 0;

protected:
    ~ICaptureSink() = default;
};
typedef ICaptureSink* PCAPTURESINK;

// Marker tags of a registration: 0x7777 asks for the primary slot. Both
// count as PCM.
#define CAPTURE_TAG_PRIMARY 0x7777
#define CAPTURE_TAG_PLAIN   0x7779

DECLARE_INTERFACE_(ICaptureRouter, IUnknown) {
    STDMETHOD_(NTSTATUS, Init)(THIS) PURE;
    // The router's format is written back into Format.
    STDMETHOD_(NTSTATUS, RegisterStream)(THIS_ PCAPTURESINK Stream, PWAVEFORMATEX Format) PURE;
    STDMETHOD_(NTSTATUS, UnregisterStream)(THIS_ PCAPTURESINK Stream) PURE;
    STDMETHOD_(NTSTATUS, Reserved6)(THIS) {
        return STATUS_NOT_IMPLEMENTED;
    }
};
typedef ICaptureRouter* PCAPTUREROUTER;

DECLARE_INTERFACE_(ICaptureControl, IUnknown) {
    STDMETHOD_(NTSTATUS, StreamStarted)(THIS_ PCAPTURESINK Stream) PURE;
    STDMETHOD_(NTSTATUS, StreamStopped)(THIS_ PCAPTURESINK Stream) PURE;
    STDMETHOD_(NTSTATUS, Tick)(THIS) PURE;
    STDMETHOD_(NTSTATUS, PowerChange)(THIS_ ULONG State) PURE;
};
typedef ICaptureControl* PCAPTURECONTROL;

// The owner's parameter node registered for a property id, or NULL. No
// reference: the nodes live as long as the owner.
typedef struct IFxParamNode* (*PFN_CAPTURE_NODE)(PVOID Context, ULONG PropertyId);
// TRUE while the owner's output is muted. Called inside the tick.
typedef BOOLEAN (*PFN_CAPTURE_MUTED)(PVOID Context);

// What the router uses of the miniport that owns it.
typedef struct _CAPTURE_OWNER {
    PKMUTEX Mutex;
    PADAPTERCOMMON Adapter;  // referenced by the router
    PFN_CAPTURE_NODE FindNode;
    PVOID NodeContext;  // also the context of OutputMuted
    // What the owner plays, mixed in while its recording flag is set; the
    // owner keeps it longer than the router.
    CPrmdtrBuffer* Recording;
    PFN_CAPTURE_MUTED OutputMuted;
} CAPTURE_OWNER, *PCAPTURE_OWNER;

// Property ids of the capture effects' nodes.
#define CAPTURE_NODE_MIC_EFFECT  24
#define CAPTURE_NODE_ECHO_CANCEL 100
#define CAPTURE_NODE_VOCAL       112

#define CAPTURE_SLOTS        33
#define CAPTURE_PRIMARY_SLOT 32
#define CAPTURE_RING_BYTES   16384

class CCaptureRouter : public ICaptureRouter, public ICaptureControl, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CCaptureRouter(PUNKNOWN OuterUnknown, const CAPTURE_OWNER* Owner);
    ~CCaptureRouter() override;

    // ---- ICaptureRouter
    STDMETHODIMP_(NTSTATUS) Init() override;
    STDMETHODIMP_(NTSTATUS) RegisterStream(PCAPTURESINK Stream, PWAVEFORMATEX Format) override;
    STDMETHODIMP_(NTSTATUS) UnregisterStream(PCAPTURESINK Stream) override;

    // ---- ICaptureControl
    STDMETHODIMP_(NTSTATUS) StreamStarted(PCAPTURESINK Stream) override;
    STDMETHODIMP_(NTSTATUS) StreamStopped(PCAPTURESINK Stream) override;
    STDMETHODIMP_(NTSTATUS) Tick() override;
    STDMETHODIMP_(NTSTATUS) PowerChange(ULONG State) override;

    // Sets the recording level of the current source (16.16 dB per channel).
    VOID SetLevel(LONG Left, LONG Right);
    // The peaks of the last tick's recording, left and right, as 16-bit
    // magnitudes; zeros while no stream runs.
    VOID GetRecordingLevels(PUSHORT Levels);
    // Lets the recording level follow the record source and its record
    // volume: the level listener listens to topology nodes 23 to 35.
    VOID AttachLevelListener(PMINIPORTEXT Miniport);

private:
    static VOID TimerTick(PVOID Context, PVOID Reserved, ULONG Flags);
    static NTSTATUS FormatChanged(PVOID Context, PWAVEFORMATEX Format);
    // The playback recording's format callback: what plays changed format,
    // or the recording flag changed.
    static VOID RecordingFormatChanged(PVOID Context, const WAVEFORMATEX* Format);
    VOID LinkRecording();
    VOID UnlinkRecording();
    NTSTATUS CreateEngine();
    VOID ReleaseEngine();
    VOID StopLocked(ULONG Slot);
    ULONG SlotOf(PCAPTURESINK Stream) const;
    BOOLEAN AnyRegistered() const;
    VOID Deliver(PUCHAR Piece, ULONG Bytes);
    VOID MeasurePeaks(const UCHAR* Piece, ULONG Bytes);
    BOOLEAN EchoCancelEnabled();
    BOOLEAN CancelEcho(PUCHAR Piece, ULONG Bytes);
    VOID TakeEchoReference(PUCHAR Piece, ULONG Bytes);
    VOID ApplyVocalEffect(PUCHAR Piece, ULONG Bytes);
    // TRUE when the microphone effect made an effect copy, which is then in
    // m_pEffectBlock in the router's format and mixed into the piece.
    BOOLEAN ApplyMicEffect(PUCHAR Piece, ULONG Bytes);
    VOID MixPlayback(PUCHAR Piece, ULONG Bytes);
    struct IFxParamNode* Node(ULONG PropertyId);
    ULONG HardwarePosition();

    CAPTURE_OWNER m_Owner;
    volatile LONG m_lTicking;
    PTIMERPERIODIC m_pTimer;
    ULONG m_ulTimerSlot;
    PCAPTURESINK m_Slots[CAPTURE_SLOTS];
    ULONG m_ulRunning;  // bit i: slot i runs
    BOOLEAN m_bRunning;
    BOOLEAN m_bSuspended;
    PUCHAR m_pRing;
    SHORT* m_pEffectCopy;   // 16-bit copy of a piece for the effects
    PUCHAR m_pEffectBlock;  // the microphone effect's copy for slot 0
    ULONG m_ulRingWrite;
    PSTREAMENGINE m_pEngine;
    PDMACHANNEL m_pChannel;
    PUCHAR m_pDma;
    ULONG m_ulLastPosition;
    STREAM_ENGINE_CALLBACK m_Callback;
    WAVEFORMATEX m_Format;        // the router's format: what the clients receive
    WAVEFORMATEX m_PlayedFormat;  // what the playback recording hands out
    ULONG m_ulBlock;
    PFXSTAGE m_pLevel;
    volatile USHORT m_RecordPeaks[2];  // this tick's, read by the features property
    USHORT m_TickPeaks[2];
    PFXSTAGE m_pDcCancel;
    IFxParamNode* m_pLevelListener;
};
