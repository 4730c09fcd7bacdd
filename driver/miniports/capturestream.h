// CCaptureStream: the analog device's capture stream. It reads no hardware:
// the capture router hands it each captured piece, which a rate converter
// writes into the stream's cyclic buffer in the stream's own format.
#pragma once

#include <ntddk.h>
#include <portcls.h>
#include <stdunk.h>

#include "capturerouter.h"
#include "dmachannel.h"
#include "FxStage.h"
#include "interfaces.h"

// What the stream uses of the miniport that made it.
typedef struct _CAPTURE_STREAM_OWNER {
    PMINIPORTEXT Miniport;  // referenced by the stream
    PSERVICEGROUP ServiceGroup;
    PDEVICE_OBJECT DeviceObject;
    PUNKNOWN Router;                // answers the router's two interfaces
    volatile BOOLEAN* CaptureOpen;  // cleared when the stream goes
} CAPTURE_STREAM_OWNER, *PCAPTURE_STREAM_OWNER;

class CCaptureStream : public IMiniportWaveCyclicStream, public IDrmAudioStream, public ICaptureSink, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CCaptureStream(PUNKNOWN OuterUnknown);
    ~CCaptureStream() override;

    NTSTATUS Init(const CAPTURE_STREAM_OWNER* Owner, const WAVEFORMATEX* Format);

    IMP_IMiniportWaveCyclicStream;
    IMP_IDrmAudioStream;

    // ---- ICaptureSink
    VOID OnData(PUCHAR Data, ULONG Bytes) override;
    NTSTATUS OnFormatChange(const WAVEFORMATEX* Format) override;

    // The flag the stream clears when it goes: set once the stream is handed out.
    VOID SetCaptureOpenFlag(volatile BOOLEAN* Flag) { m_Owner.CaptureOpen = Flag; }
    // The largest source block converted in one pass.
    ULONG LargestBlock() const { return m_ulLargestBlock; }

private:
    NTSTATUS NewConverter(const WAVEFORMATEX* Source, PFXSTAGE* Converter);
    VOID ComputeLargestBlock();
    ULONG VirtualPosition();

    CAPTURE_STREAM_OWNER m_Owner;
    PCAPTURECONTROL m_pControl;
    PCAPTUREROUTER m_pRouter;
    BOOLEAN m_bRegistered;
    PFXSTAGE volatile m_pConverter;
    volatile LONG m_lState;
    ULONGLONG m_ullLastNotify;
    // The stream's ring, handed to the port as its DMA channel; the port
    // reads nothing from it while the position is virtual.
    class CChannel : public CDmaChannelBuffer {
    public:
        CChannel(PUNKNOWN OuterUnknown, CCaptureStream* Stream);
        STDMETHODIMP_(void) CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override;

    protected:
        VOID BufferChanged() override;

    private:
        CCaptureStream* m_pStream;
    };

    CChannel m_Channel;
    SRC_OUTPUT_RING m_Output;  // the converter writes the ring through it
    WAVEFORMATEX m_Format;
    WAVEFORMATEX m_Registered;  // the router's format, as it answered the registration
    WAVEFORMATEX m_Source;
    ULONG m_ulLargestBlock;

    ULONG m_ulVirtMode;
    LONG m_lVirtDeltaMs;
    KSPIN_LOCK m_VirtLock;
    ULONGLONG m_ullVirtRunTime;
    BOOLEAN m_bVirtMoving;
};
