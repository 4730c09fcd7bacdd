// CPrmdtrBuffer: the analog device's view of what it plays, from which the
// capture path records the played signal, mixes it into the microphone or
// takes its echo reference; with "DumpPrmdtr" set it also dumps what it hands
// out into a WAV file.
#pragma once

#include <ntddk.h>
#include <ksmedia.h>

#include "streamengine.h"

class CWaveFileWriter;

// Read modes.
#define PRMDTR_READ_COPY 0  // the echo reference
#define PRMDTR_READ_ADD  1  // added into the destination with saturation
#define PRMDTR_READ_MIC  2  // copied for the microphone pre-processing

// Called with the render format when recording starts or the source changes.
typedef VOID (*PFN_PRMDTR_FORMAT)(PVOID Context, const WAVEFORMATEX* Format);

typedef struct _PRMDTR_CALLBACK {
    PFN_PRMDTR_FORMAT Callback;
    PVOID Context;
} PRMDTR_CALLBACK, *PPRMDTR_CALLBACK;

class CPrmdtrBuffer {
public:
    static CPrmdtrBuffer* Create(PDEVICE_OBJECT DeviceObject);
    static VOID Destroy(CPrmdtrBuffer* Buffer);

    VOID SetRecording(BOOLEAN Recording);
    BOOLEAN Recording() const { return m_bRecording; }
    // The source is the render engine's buffer; the engine tells its position.
    VOID Attach(PUCHAR Base, ULONG Size, const WAVEFORMATEX* Format, PSTREAMENGINE Engine);
    VOID Detach();
    VOID SetCallback(const PRMDTR_CALLBACK* Record, PWAVEFORMATEX Format);
    NTSTATUS Read(PUCHAR Destination, PULONG Bytes, ULONG Mode);

    // Non-paged pool, zero-filled.
    static PVOID operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept;
    static void operator delete(PVOID Block);

private:
    explicit CPrmdtrBuffer(PDEVICE_OBJECT DeviceObject);
    VOID CloseDump();
    VOID Deliver(PUCHAR Destination, const UCHAR* Source, ULONG Bytes, ULONG Mode);
    VOID TellRouter();

    // Every field starts from a value of its own: the pool's zero fill
    // precedes the object's lifetime and may be dropped by the compiler.
    PDEVICE_OBJECT m_pDeviceObject = NULL;
    PUCHAR m_pBase = NULL;
    ULONG m_ulSize = 0;
    PSTREAMENGINE m_pEngine = NULL;
    ULONG m_ulReadPosition = 0;
    ULONG m_ulChannels = 0;
    ULONG m_ulBits = 0;
    ULONG m_ulBlock = 0;
    WAVEFORMATEX m_RenderFormat = {};
    BOOLEAN m_bRecording = FALSE;
    BOOLEAN m_bSynchronised = FALSE;
    PRMDTR_CALLBACK m_Callback = {};
    CWaveFileWriter* m_pDump = NULL;
};
