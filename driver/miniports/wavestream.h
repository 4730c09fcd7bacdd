// CWaveStream: a WaveCyclic stream on one of the adapter's DMA engines. The
// port writes into the stream's own cyclic buffer; every 2 ms the periodic
// timer calls the stream, which copies what the hardware consumed since the
// last tick into the engine's ring.
#pragma once

#include <ntddk.h>
#include <portcls.h>
#include <stdunk.h>

#include "SharedBuffer.h"
#include "dmachannel.h"
#include "interfaces.h"
#include "streamengine.h"
#include "timers.h"

// Buffer modes given at Init.
#define WAVE_STREAM_PIN          1  // an ordinary pin stream, counted in the owner
#define WAVE_STREAM_PIN_EIGHT    2  // likewise
#define WAVE_STREAM_HEADER_BLOCK 6  // buffer behind an 8-byte {size, read offset} header
#define WAVE_STREAM_SHARED       7  // buffer inside a CSharedBuffer a client maps
#define WAVE_STREAM_SHARED_EIGHT 8  // likewise

// What the stream uses of the miniport that made it.
typedef struct _WAVE_STREAM_OWNER {
    PMINIPORTEXT Miniport;       // referenced by the stream
    PKMUTEX Mutex;               // the miniport's mutex
    PSERVICEGROUP ServiceGroup;  // notified after every copy
    volatile LONG* StreamCount;  // open streams of modes 1 and 2
    volatile ULONG* Silence;     // non-zero: play silence and drop the data
} WAVE_STREAM_OWNER, *PWAVE_STREAM_OWNER;

// How the stream asks for its engine.
typedef struct _WAVE_STREAM_ENGINE {
    ULONG Kind;
    BOOLEAN Digital;
} WAVE_STREAM_ENGINE;

class CWaveStream : public IMiniportWaveCyclicStream, public IDrmAudioStream, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CWaveStream(PUNKNOWN OuterUnknown);
    ~CWaveStream() override;

    NTSTATUS Init(const WAVE_STREAM_OWNER* Owner, const WAVEFORMATEX* Format, PADAPTERCOMMON Adapter,
                  WAVE_STREAM_ENGINE Engine, ULONG BufferMode, ULONG RingSize);

    IMP_IMiniportWaveCyclicStream;
    IMP_IDrmAudioStream;

    // The periodic timer's callback.
    static VOID CopyTick(PVOID Context, PVOID Reserved, ULONG Flags);
    ULONG RingSize() const { return m_ulRingSize; }

private:
    VOID Tick();
    VOID CopySpan(PUCHAR Destination, ULONG Count);
    ULONG VirtualPosition();
    VOID ReleaseEngine();
    VOID ReapplyAnalogOutput();
    BOOLEAN Shared() const {
        return m_ulBufferMode == WAVE_STREAM_SHARED || m_ulBufferMode == WAVE_STREAM_SHARED_EIGHT;
    }

    WAVE_STREAM_OWNER m_Owner;
    PADAPTERCOMMON m_pAdapter;
    // A KSSTATE: the copy tick and position queries read it on other threads.
    volatile LONG m_lState;
    KSSTATE CurrentState() { return static_cast<KSSTATE>(InterlockedCompareExchange(&m_lState, 0, 0)); }
    PTIMERPERIODIC m_pTimer;
    ULONG m_ulTimerSlot;
    ULONGLONG m_ullRunStart;
    WAVEFORMATEX m_Format;
    ULONG m_ulBufferMode;

    // The stream's own buffer, handed to the port as its DMA channel: in
    // modes 7 and 8 inside a shared buffer, in mode 6 behind the header. The
    // port's copies stop while the position is virtual.
    class CChannel : public CDmaChannelBuffer {
    public:
        CChannel(PUNKNOWN OuterUnknown, CWaveStream* Stream);
        STDMETHODIMP_(NTSTATUS) AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) override;
        STDMETHODIMP_(void) CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override;
        STDMETHODIMP_(void) CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override;
        // Modes 7 and 8: the shared buffer the data live in.
        PSHAREDBUFFER SharedBuffer() const { return static_cast<PSHAREDBUFFER>(Holder()); }

    protected:
        VOID BufferChanged() override { m_pStream->m_ulReadOffset = 0; }

    private:
        CWaveStream* m_pStream;
    };

    CChannel m_Channel;
    ULONG m_ulReadOffset;

    PSTREAMENGINE m_pEngine;
    PDMACHANNEL m_pEngineChannel;
    ULONG m_ulRingSize;
    ULONG m_ulLastPosition;

    ULONG m_ulVirtMode;
    LONG m_lVirtDeltaMs;
    KSPIN_LOCK m_VirtLock;
    ULONGLONG m_ullVirtRunTime;
    ULONGLONG m_ullLastCopyTime;
    BOOLEAN m_bVirtMoving;
};

// Gains from levels in 16.16 dB: 0xFFFF is unity for DbPairToLinear, 1.0
// for DbToLinearFloat.
ULONG DbPairToLinear(LONG A, LONG B);
FLOAT DbToLinearFloat(LONG Db);
