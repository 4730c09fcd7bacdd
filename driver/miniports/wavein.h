// The wave-in device: CWaveInMiniport behind "WI_Wave" and "WI_Topology",
// which records what the engine plays; its capture source
// (CWaveInCaptureSource), fed by the engine's output or ticking silence, and
// its capture stream (CWaveInStream) with software gain and mute and a rate
// converter.
#pragma once

#include <ntddk.h>
#include <portcls.h>
#include <stdunk.h>

#include "FxParamNode.h"
#include "FxStage.h"
#include "capturerouter.h"
#include "dmachannel.h"
#include "endpointnaming.h"
#include "interfaces.h"
#include "miniportpair.h"
#include "nodelist.h"
#include "processexit.h"
#include "timers.h"

#define WAVEIN_WAVE_NAME     "WI_Wave"
#define WAVEIN_TOPOLOGY_NAME "WI_Topology"

// Format tag of "no source": the capture source ticks silence.
#define WAVE_FORMAT_NO_SOURCE 0x7778

// {F5AF8C9D-AD19-4263-A3D9-7E22BF0F4881}
DEFINE_GUID(KSPROPSETID_LxWaveIn, 0xF5AF8C9D, 0xAD19, 0x4263, 0xA3, 0xD9, 0x7E, 0x22, 0xBF, 0x0F, 0x48, 0x81);

// {93D3E7DF-E6EB-471C-801B-EABEB0714B70}
DEFINE_GUID(IID_ICaptureFeed, 0x93D3E7DF, 0xE6EB, 0x471C, 0x80, 0x1B, 0xEA, 0xBE, 0xB0, 0x71, 0x4B, 0x70);

// How the engine's output reaches the wave-in device.
DECLARE_INTERFACE_(ICaptureFeed, IUnknown) {
    STDMETHOD_(NTSTATUS, PushData)(THIS_ PVOID Data, ULONG Bytes) PURE;
    STDMETHOD_(NTSTATUS, SetSourceFormat)(THIS_ const WAVEFORMATEX* Format) PURE;
};
typedef ICaptureFeed* PCAPTUREFEED;

// ---------------------------------------------------------------- capture source

#define CAPTURE_SOURCE_SINKS 32
#define SILENCE_BUFFER_BYTES 8192
#define CAPTURE_WORK_BYTES   65536

class CWaveInCaptureSource : public ICaptureFeed, public ICaptureRouter, public ICaptureControl, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CWaveInCaptureSource(PUNKNOWN OuterUnknown);
    ~CWaveInCaptureSource() override;

    static NTSTATUS Create(PCAPTUREFEED* Feed, PDEVICE_OBJECT DeviceObject, PKMUTEX Mutex);

    // ---- ICaptureFeed
    STDMETHODIMP_(NTSTATUS) PushData(PVOID Data, ULONG Bytes) override;
    STDMETHODIMP_(NTSTATUS) SetSourceFormat(const WAVEFORMATEX* Format) override;
    // ---- ICaptureRouter
    STDMETHODIMP_(NTSTATUS) Init() override;
    STDMETHODIMP_(NTSTATUS) RegisterStream(PCAPTURESINK Sink, PWAVEFORMATEX Format) override;
    STDMETHODIMP_(NTSTATUS) UnregisterStream(PCAPTURESINK Sink) override;
    // ---- ICaptureControl
    STDMETHODIMP_(NTSTATUS) StreamStarted(PCAPTURESINK Sink) override;
    STDMETHODIMP_(NTSTATUS) StreamStopped(PCAPTURESINK Sink) override;
    STDMETHODIMP_(NTSTATUS) Tick() override;
    STDMETHODIMP_(NTSTATUS) PowerChange(ULONG State) override;

    static VOID TimerTick(PVOID Context, PVOID Reserved, ULONG Flags);
    static NTSTATUS ExtractStereo(ULONG Frames, const UCHAR* Input, PUCHAR Output, const WAVEFORMATEX& Source);

private:
    NTSTATUS Setup(PDEVICE_OBJECT DeviceObject, PKMUTEX Mutex);
    VOID Cleanup();
    NTSTATUS StartSilenceClock();
    NTSTATUS StopSilenceClock();
    VOID BuildOutputFormat();
    VOID Lock();
    VOID Unlock();
    // Pushes and ticks run under the delivery lock, which a sink's removal
    // and a format change take too.
    VOID Deliver(PVOID Data, ULONG Bytes);

    PCAPTURESINK m_Sinks[CAPTURE_SOURCE_SINKS];
    ULONG m_ulActive;
    KSPIN_LOCK m_TickLock;
    // Keeps pushes away from a sink being removed and from a work buffer
    // being rebuilt; taken at DISPATCH_LEVEL.
    KSPIN_LOCK m_DeliveryLock;
    PKMUTEX m_pMutex;
    PTIMERPERIODIC m_pTimer;
    ULONG m_ulTickSlot;
    WAVEFORMATEX m_DefaultFormat;
    WAVEFORMATEX m_SourceFormat;
    WAVEFORMATEX m_OutputFormat;
    PUCHAR m_pSilence;
    ULONG m_ulSilenceBytes;
    ULONGLONG m_ullSilenceDelivered;  // bytes since the clock started
    ULONGLONG m_ullClockStart;
    PUCHAR m_pWork;
    ULONG m_ulWorkBytes;
};
typedef CWaveInCaptureSource* PWAVEINCAPTURESOURCE;

// ---------------------------------------------------------------- capture stream

// What the stream uses of the miniport that made it.
typedef struct _WAVEIN_STREAM_OWNER {
    PMINIPORTEXT Miniport;
    PPORTWAVECYCLIC Port;
    PSERVICEGROUP ServiceGroup;
    PDEVICE_OBJECT DeviceObject;
    PKMUTEX Mutex;  // the analog miniport's
    PCAPTUREFEED Source;
    volatile FLOAT* Gain;  // left, right; linear
    volatile ULONG* Mute;  // left, right; non-zero mutes
    volatile UCHAR* CaptureOpen;
} WAVEIN_STREAM_OWNER, *PWAVEIN_STREAM_OWNER;

class CWaveInStream : public IMiniportWaveCyclicStream, public IDrmAudioStream, public ICaptureSink, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CWaveInStream(PUNKNOWN OuterUnknown);
    ~CWaveInStream() override;

    NTSTATUS Init(const WAVEIN_STREAM_OWNER* Owner, BOOLEAN Capture, PKSDATAFORMAT DataFormat);

    IMP_IMiniportWaveCyclicStream;
    IMP_IDrmAudioStream;

    // ---- ICaptureSink
    VOID OnData(PUCHAR Data, ULONG Bytes) override;
    NTSTATUS OnFormatChange(const WAVEFORMATEX* Format) override;

    // Gain and mute of the first two samples of each frame into packed
    // two-channel frames, saturating at the width's limits.
    NTSTATUS ApplyGainMute(ULONG Frames, const UCHAR* Input, PUCHAR Output);

    ULONG RingSize() const { return m_Channel.Allocated(); }
    ULONG ScratchSize() const { return m_ulScratchBytes; }

private:
    VOID CleanUp();
    ULONG VirtualPosition();
    VOID CopyIntoRing(const UCHAR* Data, ULONG Bytes);

    WAVEIN_STREAM_OWNER m_Owner;
    BOOLEAN m_bCapture;
    PCAPTUREROUTER m_pRouter;
    PCAPTURECONTROL m_pControl;
    volatile LONG m_lState;
    volatile LONG m_lCleaning;  // set before the clean-up: deliveries stop
    WAVEFORMATEX m_ClientFormat;
    WAVEFORMATEX m_SourceFormat;
    // The ring the converter writes, handed to the port as its DMA channel:
    // the port writes into it only while the stream runs and reads nothing
    // while the position is virtual. It changes under the data lock.
    class CChannel : public CDmaChannelBuffer {
    public:
        CChannel(PUNKNOWN OuterUnknown, CWaveInStream* Stream);
        STDMETHODIMP_(void) CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override;
        STDMETHODIMP_(void) CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override;

    protected:
        VOID BufferChanged() override;

    private:
        CWaveInStream* m_pStream;
    };

    CChannel m_Channel;
    SRC_OUTPUT_RING m_RingDescriptor;
    PUCHAR m_pScratch;
    ULONG m_ulScratchBytes;
    // OnData and a format change exchange the converter under this lock;
    // the old one is released only after it is out of use.
    KSPIN_LOCK m_DataLock;
    PFXSTAGE m_pConverter;
    ULONG m_ulVirtMode;
    LONG m_lVirtDeltaMs;
    KSPIN_LOCK m_VirtLock;
    ULONGLONG m_ullRunTime;
    BOOLEAN m_bVirtMoving;
};

// ---------------------------------------------------------------- shared private-set state

// A parameter object a pair's private set reaches by property id.
typedef struct _PARAM_LIST_ENTRY {
    ULONG Id;
    IFxParamNode* Object;  // one reference
    struct _PARAM_LIST_ENTRY* Next;
} PARAM_LIST_ENTRY, *PPARAM_LIST_ENTRY;

#define SELECTION_BUFFER_BYTES 264

// What the shared handlers of the wave-in and converter pairs' private sets
// use; each miniport embeds one.
typedef struct _LX_SHARED_STATE {
    PDEVICE_OBJECT DeviceObject;
    PPARAM_LIST_ENTRY Params;  // newest first; written only while the filters are set up
    USHORT DeviceInfo[4];
    ULONG ChipModel;
    UCHAR FeatureByte;
    ULONG ChannelConfig;
    ULONG SpeakerGeometry;
    // Selections are kept per client process.
    struct _LX_CLIENT_STATE* Clients;
    KMUTEX ClientMutex;
    BOOLEAN SelectionReady;
} LX_SHARED_STATE, *PLX_SHARED_STATE;

VOID InitializeLxSharedState(PLX_SHARED_STATE State, PDEVICE_OBJECT DeviceObject, USHORT Device, ULONG ChipModel);
// Frees the parameter list and every client's selections.
VOID FreeLxSharedState(PLX_SHARED_STATE State);
// The process ended: its selections go.
VOID ForgetLxClient(PLX_SHARED_STATE State, HANDLE ProcessId);

NTSTATUS LxDeviceInfoHandler(PPCPROPERTY_REQUEST Request, PLX_SHARED_STATE State);
NTSTATUS LxGenericNodeHandler(PPCPROPERTY_REQUEST Request, PLX_SHARED_STATE State);
NTSTATUS LxVersionHandler(PPCPROPERTY_REQUEST Request, PLX_SHARED_STATE State);
NTSTATUS LxNamedValueHandler(PPCPROPERTY_REQUEST Request, PLX_SHARED_STATE State);
NTSTATUS LxCpuResourcesHandler(PPCPROPERTY_REQUEST Request);
NTSTATUS LxSpeakerConfigHandler(PPCPROPERTY_REQUEST Request, PLX_SHARED_STATE State);

// ---------------------------------------------------------------- miniport

// Creator of the pair's miniport, registered by device start under
// "WI_Topology" and "WI_Wave" when the setting WaveInMiniport is set.
NTSTATUS CreateWaveInMiniport(PUNKNOWN* Unknown, PDEVICE_OBJECT DeviceObject);

// A topology node's value kept live for the stream (gain or mute pair).
class CWaveInNodeParam : public IFxParamNode, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CWaveInNodeParam(PUNKNOWN OuterUnknown, ULONG Node, PVOID Target);

    STDMETHODIMP_(NTSTATUS) SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;
    STDMETHODIMP_(NTSTATUS) NotifyNodeValue(const ULONG* Left, const ULONG* Right, ULONG Index) override;
    STDMETHODIMP_(NTSTATUS) GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;
    STDMETHODIMP_(NTSTATUS) ProcessCapture(PVOID Buffer, ULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) Reset() override;

private:
    ULONG m_ulNode;
    ULONG m_ulFlags;
    PVOID m_pTarget;
};

class CWaveInMiniport : public CMiniportPair, public IEndpointNaming, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CWaveInMiniport(PUNKNOWN OuterUnknown, PDEVICE_OBJECT DeviceObject);
    ~CWaveInMiniport() override;

    static CWaveInMiniport* FromTarget(PUNKNOWN MajorTarget);

    STDMETHODIMP_(NTSTATUS)
    DataRangeIntersection(ULONG PinId, PKSDATARANGE ClientDataRange, PKSDATARANGE MyDataRange, ULONG OutputBufferLength,
                          PVOID ResultantFormat, PULONG ResultantFormatLength) override;
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) override;
    STDMETHODIMP_(NTSTATUS)
    NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,
              PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup) override;
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) override;

    STDMETHODIMP_(NTSTATUS) AttachNodeObject(ULONG Id, PUNKNOWN Object, ULONG Register) override;
    STDMETHODIMP_(NTSTATUS) GetEffectEngine(PVOID* Engine) override;
    STDMETHODIMP_(NTSTATUS)
    ValidateFormat(BOOLEAN Capture, PKSDATAFORMAT DataFormat, PWAVEFORMATEX* WaveFormat) override;
    STDMETHODIMP_(NTSTATUS) OnStartComplete() override;
    STDMETHODIMP_(NTSTATUS)
    NewInternalStream(PUNKNOWN* Stream, PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup, PWAVEFORMATEX Format,
                      BOOLEAN Capture, ULONG StreamKind, ULONG_PTR Extra) override;
    STDMETHODIMP_(NTSTATUS) GetStreamState(PULONG RenderStreams, PULONG CaptureOpen, PULONG InternalStreams) override;
    STDMETHODIMP_(NTSTATUS) ApplyEndpointNames() override;

    static NTSTATUS PropertyVolume(PPCPROPERTY_REQUEST Request);
    static NTSTATUS PropertyMute(PPCPROPERTY_REQUEST Request);
    static NTSTATUS PropertyJack(PPCPROPERTY_REQUEST Request);
    static NTSTATUS PropertyPrivate(PPCPROPERTY_REQUEST Request);

    PCAPTUREFEED CaptureSource() const { return m_pSource; }
    const volatile FLOAT* Gain() const { return m_Gain; }
    const volatile ULONG* Mute() const { return m_Mute; }

private:
    NTSTATUS BuildTopologyDescriptor();
    NTSTATUS BuildWaveDescriptor();
    VOID FreeTopology();
    VOID FreeWave();
    VOID ConnectAnalog();
    VOID AttachNodeParams();
    static VOID OnProcessExit(PVOID Context, HANDLE ProcessId);

    PDEVICE_OBJECT m_pDeviceObject;
    PADAPTERCOMMON m_pAdapterCommon;
    PPORTTOPOLOGY m_pTopologyPort;
    PSERVICEGROUP m_pRenderGroup;
    PSERVICEGROUP m_pCaptureGroup;
    PMINIPORTEXT m_pAnalog;
    PKMUTEX m_pAnalogMutex;
    PCAPTUREFEED m_pSource;
    CWaveInNodeParam* m_NodeParams[8];
    volatile FLOAT m_Gain[2];
    volatile ULONG m_Mute[2];
    PID_PAIR m_pWaveNodeMap;
    CNodeValueStore* m_pNodeStore;
    volatile UCHAR m_bCaptureOpen;
    ULONG m_ulOsLevel;
    ULONG m_ulRateMask;
    LX_SHARED_STATE m_Shared;
    PROCESS_EXIT_ENTRY m_ProcessExit;
    BOOLEAN m_bExitRegistered;
    ENDPOINT_NAMING m_Naming;
};
