// CCaptureTap: lets the user hear the capture signal. It takes the capture
// router's effect copy, converts it into a short ring in its own format and
// keeps an internal render stream of the analog device fed from that ring,
// which the effect engine plays like any other stream.
#pragma once

#include <ntddk.h>
#include <portcls.h>

#include "capturerouter.h"
#include "FxStage.h"
#include "FxVoiceNodes.h"
#include "interfaces.h"
#include "nodelist.h"

// What the tap uses of the miniport that owns it; nothing is referenced:
// the owner outlives the tap.
typedef struct _CAPTURE_TAP_OWNER {
    PMINIPORTEXT Miniport;   // opens the internal render stream
    CNodeValueStore* Store;  // the recording source, topology node 23
    PCAPTUREROUTER Router;
} CAPTURE_TAP_OWNER, *PCAPTURE_TAP_OWNER;

// Silence the stream has in hand when the tap starts.
#define CAPTURE_TAP_LEAD_BYTES 1024

class CCaptureTap : public ICaptureSink, public IFxCaptureTap {
public:
    // Non-paged, zero-filled, tag 'TOPO'; NULL without memory.
    static CCaptureTap* Create(const CAPTURE_TAP_OWNER* Owner);
    // Closes the tap and frees the record.
    static VOID Destroy(CCaptureTap* Tap);

    NTSTATUS Open(const WAVEFORMATEX* Format) override;
    // Releases whatever exists; the record can be opened again.
    NTSTATUS Close() override;
    VOID Free() override { Destroy(this); }

    // ---- ICaptureSink
    VOID OnData(PUCHAR Data, ULONG Bytes) override;
    NTSTATUS OnFormatChange(const WAVEFORMATEX* Format) override;

    ULONG RingSize() const { return static_cast<ULONG>(m_Ring.Size); }
    ULONG ReadOffset() const { return m_ulReadOffset; }
    ULONG StreamKind() const { return m_ulStreamKind; }

private:
    explicit CCaptureTap(const CAPTURE_TAP_OWNER* Owner);
    ~CCaptureTap() = default;
    NTSTATUS OpenSteps(const WAVEFORMATEX* Format);
    NTSTATUS NewConverter(const FX_WAVE_FORMAT* Source, PFXSTAGE* Converter);
    VOID WriteFromRing(PUCHAR Destination, ULONG Bytes);
    VOID RestartRing();

    CAPTURE_TAP_OWNER m_Owner;
    PDMACHANNEL m_pChannel;
    PMINIPORTWAVECYCLICSTREAM m_pStream;
    PSERVICEGROUP m_pServiceGroup;
    PUCHAR m_pBuffer;
    ULONG m_ulBufferSize;
    LONG m_lLastPosition;        // -1: the next block only fixes the position
    PCAPTURECONTROL m_pControl;  // kept without a reference
    BOOLEAN m_bRegistered;
    BOOLEAN m_bStarted;
    SRC_OUTPUT_RING m_Ring;
    ULONG m_ulReadOffset;
    PFXSTAGE volatile m_pConverter;
    WAVEFORMATEX m_Format;  // the requested format
    WAVEFORMATEX m_Router;  // the router's format as it answered
    ULONG m_ulStreamKind;
};
