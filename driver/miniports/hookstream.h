// The hooked streams a hook target opens: a render stream that plays the
// client's mapped buffer through an internal stream of the target pair, its
// 3D form that forwards the DirectSound 3D properties and links the 3D
// streams of one application, and a capture stream that the capture router
// feeds into the client's buffer.
#pragma once

#include <ntddk.h>
#include <portcls.h>
#include <stdunk.h>

#include "FxStage.h"
#include "capturerouter.h"
#include "grouphandler.h"
#include "hookmanager.h"
#include "interfaces.h"
#include "pooltag.h"
#include "renderstream.h"

// 60-byte records of the DirectSound 3D ALL properties.
typedef struct _HOOK_DS3D_BUFFER {
    FLOAT Position[3];
    FLOAT Velocity[3];
    ULONG InsideConeAngle;
    ULONG OutsideConeAngle;
    FLOAT ConeOrientation[3];
    LONG ConeOutsideVolume;
    FLOAT MinDistance;
    FLOAT MaxDistance;
    ULONG Mode;
} HOOK_DS3D_BUFFER;
static_assert(sizeof(HOOK_DS3D_BUFFER) == 60, "the buffer record is 60 bytes");

typedef struct _HOOK_DS3D_LISTENER {
    FLOAT Position[3];
    FLOAT Velocity[3];
    FLOAT Front[3];
    FLOAT Top[3];
    FLOAT DistanceFactor;
    FLOAT RolloffFactor;
    FLOAT DopplerFactor;
} HOOK_DS3D_LISTENER;
static_assert(sizeof(HOOK_DS3D_LISTENER) == 60, "the listener record is 60 bytes");

// The 82-byte data format of a stream description: the data format header
// followed at once by an 18-byte WAVEFORMATEX.
#pragma pack(push, 1)
typedef struct _HOOK_DATA_FORMAT {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormat;
} HOOK_DATA_FORMAT, *PHOOK_DATA_FORMAT;
#pragma pack(pop)
static_assert(sizeof(HOOK_DATA_FORMAT) == 82, "a hook data format is 82 bytes");

// The 3D streams' pool tag, for the streams and their links.
#define HOOK_3D_TAG PoolTag("Huk3")

// The bytes of Frames frames, FALSE for none or more than a ULONG holds.
BOOLEAN HookBufferBytes(ULONG BlockAlign, ULONG Frames, PULONG Bytes);
NTSTATUS BuildHookDataFormat(const UVEK_STREAM_DESCRIPTION* Description, PHOOK_DATA_FORMAT Format);
// Hundredths of a decibel as 16.16 fixed-point decibels.
LONG HundredthsDbToFixed(LONG Value);

// ---------------------------------------------------------------- render

class CHookRenderStream : public IHookStreamControl, public CSharedBufferUser {
public:
    DECLARE_STD_UNKNOWN();
    explicit CHookRenderStream(PUNKNOWN OuterUnknown);
    ~CHookRenderStream() override;

    NTSTATUS Init(const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames, PMINIPORTEXT Target,
                  const HOOK_CONFIG* Config, const ULONG* Volume, const ULONG* Mute);

    // ---- IHookStreamControl
    STDMETHODIMP_(NTSTATUS) SampleRate(PULONG Data, BOOLEAN Get) override;
    STDMETHODIMP_(NTSTATUS) Volume(PULONG Data, BOOLEAN Get, ULONG Mode) override;
    STDMETHODIMP_(NTSTATUS) Balance(PULONG Data, BOOLEAN Get) override;
    STDMETHODIMP_(NTSTATUS) Mute(PULONG Data, BOOLEAN Get, ULONG Mode) override;

    // ---- ISharedBufferUser
    STDMETHODIMP_(NTSTATUS)
    OnCreateDma(const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames, PSHAREDBUFFER* Buffer) override;
    STDMETHODIMP_(ULONG) GetFrames() override;
    STDMETHODIMP_(NTSTATUS) OnSetState(ULONG State) override;

    // The internal stream, no reference; NULL before OnCreateDma.
    PMINIPORTWAVECYCLICSTREAM InternalStream() const { return m_pStream; }

protected:
    VOID CleanUp();
    PSTREAMVOLUMECONTROL VolumeControl();

    PMINIPORTEXT m_pTarget;  // not referenced: the target pair outlives its hooks
    HOOK_CONFIG m_Config;
    ULONG m_ulFrames;
    PMINIPORTWAVECYCLICSTREAM m_pStream;
    PDMACHANNEL m_pDmaChannel;
    PSERVICEGROUP m_pServiceGroup;
    ULONG m_ulRunState;
    ULONG m_Volume[2];
    ULONG m_Mute[2];
    LONG m_lMasterVolume;
    LONG m_lBalance;
};

// ---------------------------------------------------------------- 3D

class CHook3dStream : public IHook3dControl, public CHookRenderStream {
public:
    DECLARE_STD_UNKNOWN();
    explicit CHook3dStream(PUNKNOWN OuterUnknown);
    ~CHook3dStream() override;

    // Partner: the primary's hook target, whose 3D stream this one links to;
    // NULL for a primary.
    NTSTATUS Init(const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames, PMINIPORTEXT Target,
                  const HOOK_CONFIG* Config, const ULONG* Volume, const ULONG* Mute, PUNKNOWN Partner);

    // ---- IHook3dControl
    STDMETHODIMP_(NTSTATUS) Ds3dBuffer(ULONG Command, ULONG Verb, PVOID Data, ULONG Length) override;
    STDMETHODIMP_(NTSTATUS) Ds3dListener(ULONG Command, ULONG Verb, PVOID Data, ULONG Length) override;
    STDMETHODIMP_(NTSTATUS) KsProperty(ULONG Command, ULONG Verb, PVOID Request, ULONG Length) override;
    STDMETHODIMP_(NTSTATUS) AddLinkedStream(IHook3dControl* Stream) override;
    STDMETHODIMP_(NTSTATUS) RemoveLinkedStream(IHook3dControl* Stream) override;
    STDMETHODIMP_(NTSTATUS) CommitDeferred() override;

    STDMETHODIMP_(NTSTATUS)
    OnCreateDma(const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames, PSHAREDBUFFER* Buffer) override;

    BOOLEAN LinkedToPartner() const { return m_bLinkedToPartner; }

private:
    enum SendKind { SendBuffer = 1, SendListener = 2, SendOther = 3, SendSupport = 4 };

    VOID CleanUp3d();
    NTSTATUS SetStream3d(ULONG State);
    NTSTATUS SetListenerAllocation(ULONG State);
    NTSTATUS SendProperty(SendKind Kind, ULONG Verb, REFGUID Set, ULONG Id, ULONG ValueSize, PVOID Value);
    NTSTATUS Forward(SendKind Kind, ULONG Verb, REFGUID Set, ULONG Id, ULONG GivenSize, ULONG NeededSize, PVOID Data,
                     PVOID CacheSlot);

    typedef struct _LINKED_STREAM {
        IHook3dControl* Stream;  // not referenced: it unlinks itself before it goes
        struct _LINKED_STREAM* Next;
    } LINKED_STREAM, *PLINKED_STREAM;

    PUNKNOWN m_pPartnerTarget;  // referenced until OnCreateDma has linked
    ULONG m_ul3dState;
    ULONG m_ulListenerAllocated;
    BOOLEAN m_bBufferDirty;
    BOOLEAN m_bListenerDirty;
    BOOLEAN m_bOpened;
    BOOLEAN m_bLinkedToPartner;
    HOOK_DS3D_BUFFER m_BufferCache;
    HOOK_DS3D_LISTENER m_ListenerCache;
    KMUTEX m_Mutex;
    PLINKED_STREAM m_pLinked;
    PHOOK3DCONTROL m_pPartner;  // referenced
};

// ---------------------------------------------------------------- capture

class CHookCaptureStream : public ICaptureSink, public CSharedBufferUser {
public:
    explicit CHookCaptureStream(PUNKNOWN OuterUnknown);
    ~CHookCaptureStream() override;

    NTSTATUS Init(const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames, PMINIPORTEXT Target,
                  const HOOK_CONFIG* Config);

    // ---- ICaptureSink: the router's tick and its format changes
    VOID OnData(PUCHAR Data, ULONG Bytes) override { Write(Data, Bytes); }
    NTSTATUS OnFormatChange(const WAVEFORMATEX* Format) override { return FormatChanged(Format); }

    // ---- ISharedBufferUser
    STDMETHODIMP_(NTSTATUS)
    OnCreateDma(const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames, PSHAREDBUFFER* Buffer) override;
    STDMETHODIMP_(ULONG) GetFrames() override;
    STDMETHODIMP_(NTSTATUS) OnSetState(ULONG State) override;

    NTSTATUS Write(PVOID Data, ULONG Bytes);
    NTSTATUS FormatChanged(const WAVEFORMATEX* Format);

private:
    VOID CleanUp();
    NTSTATUS CreateConverter(const WAVEFORMATEX* Source, PSRC_FORMAT_RECORD Record, PFXSTAGE* Converter);

    PMINIPORTEXT m_pTarget;  // not referenced
    HOOK_CONFIG m_Config;
    PCAPTUREROUTER m_pRouter;
    PCAPTURECONTROL m_pControl;
    BOOLEAN m_bRegistered;
    ULONG m_ulFrames;
    // Set on the property path, read by the router's DPC: interlocked.
    ULONG RunState() { return ULONG(InterlockedCompareExchange(&m_lRunState, 0, 0)); }
    volatile LONG m_lRunState;
    PSHAREDBUFFER m_pShared;
    SRC_OUTPUT_RING m_Ring;          // the client's ring, also the converter's output
    SRC_FORMAT_RECORD m_Source;      // the router's data: what the converter reads
    PFXSTAGE volatile m_pConverter;  // none while the router's format is the ring's
};

// Creation by a hook target; *Stream receives the stream's ISharedBufferUser.
NTSTATUS CreateHookRenderStream(PSHAREDBUFFERUSER* Stream, const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames,
                                PMINIPORTEXT Target, const HOOK_CONFIG* Config, const ULONG* Volume, const ULONG* Mute);
NTSTATUS CreateHook3dStream(PSHAREDBUFFERUSER* Stream, const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames,
                            PMINIPORTEXT Target, const HOOK_CONFIG* Config, const ULONG* Volume, const ULONG* Mute,
                            PUNKNOWN Partner);
NTSTATUS CreateHookCaptureStream(PSHAREDBUFFERUSER* Stream, const UVEK_STREAM_DESCRIPTION* Description, PULONG Frames,
                                 PMINIPORTEXT Target, const HOOK_CONFIG* Config);
