// CAnalogMiniport: the card's analog device, one object behind the "AA_Wave"
// and "AA_Topology" filters, with its filter descriptors, settings groups and
// the private property set of its topology filter.
#pragma once

#include <ntddk.h>
#include <portcls.h>
#include <stdunk.h>

#include "capturestream.h"
#include "capturetap.h"
#include "FxInterfaces.h"
#include "FxParamNode.h"
#include "interfaces.h"
#include "miniportpair.h"
#include "nodelist.h"
#include "processexit.h"
#include "rendercore.h"
#include "renderstream.h"
#include "wavestream.h"

// {51D0011F-CC76-4A8B-9098-D637D44B60CD}
DEFINE_GUID(KSPROPSETID_LxAudio, 0x51D0011F, 0xCC76, 0x4A8B, 0x90, 0x98, 0xD6, 0x37, 0xD4, 0x4B, 0x60, 0xCD);

#define ANALOG_WAVE_NAME     "AA_Wave"
#define ANALOG_TOPOLOGY_NAME "AA_Topology"

// The private property set, the automation table of the topology filter.
extern const PCAUTOMATION_TABLE g_LxAudioAutomation;

// Handlers of the topology filter's node and jack properties.
NTSTATUS AnalogNodeBoolHandler(PPCPROPERTY_REQUEST Request);
NTSTATUS AnalogNodeVolumeHandler(PPCPROPERTY_REQUEST Request);
NTSTATUS AnalogNodeMuxHandler(PPCPROPERTY_REQUEST Request);
NTSTATUS AnalogJackDescriptionHandler(PPCPROPERTY_REQUEST Request);

// {DA0F0520-300A-11D3-8A2B-0060970DB011}
DEFINE_GUID(PROPSETID_I3DL2Listener, 0xDA0F0520, 0x300A, 0x11D3, 0x8A, 0x2B, 0x00, 0x60, 0x97, 0x0D, 0xB0, 0x11);
// {DA0F0521-300A-11D3-8A2B-0060970DB011}
DEFINE_GUID(PROPSETID_I3DL2Buffer, 0xDA0F0521, 0x300A, 0x11D3, 0x8A, 0x2B, 0x00, 0x60, 0x97, 0x0D, 0xB0, 0x11);
// {CD5368E0-3450-11D3-8B6E-00105A9B7BBC}
DEFINE_GUID(PROPSETID_ZoomFxBuffer, 0xCD5368E0, 0x3450, 0x11D3, 0x8B, 0x6E, 0x00, 0x10, 0x5A, 0x9B, 0x7B, 0xBC);
// {91F9590F-C388-407A-84B0-1BAE0EF71ABC}
DEFINE_GUID(PROPSETID_EaxSupportProbe, 0x91F9590F, 0xC388, 0x407A, 0x84, 0xB0, 0x1B, 0xAE, 0x0E, 0xF7, 0x1A, 0xBC);
// {5EDF82F0-24A7-4F38-8E64-2F09CA05DEE1}
DEFINE_GUID(PROPSETID_EaxSupportProbe2, 0x5EDF82F0, 0x24A7, 0x4F38, 0x8E, 0x64, 0x2F, 0x09, 0xCA, 0x05, 0xDE, 0xE1);

// Automation tables of the wave filter's nodes: the two volume nodes, the
// sample-rate node, the DAC (channel configuration) and the 3D node.
extern const PCAUTOMATION_TABLE g_WaveVolumeAutomation;
extern const PCAUTOMATION_TABLE g_WaveRateAutomation;
extern const PCAUTOMATION_TABLE g_WaveChannelAutomation;
extern const PCAUTOMATION_TABLE g_Wave3DAutomation;

// Creator registered by device start under "AA_Wave" and "AA_Topology".
NTSTATUS CreateAnalogMiniport(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);

// Settings-group operations.
#define GROUP_GET      1
#define GROUP_SET      2
#define GROUP_VALIDATE 256

#define EQ_BAND_COUNT     10
#define VIRTUAL_SPEAKERS  8
#define NAMED_VALUE_BYTES 256

#pragma pack(push, 1)
// Payload of the speaker properties (ids 4 and 6).
typedef struct _SPEAKER_RECORD {
    ULONG ListenerMode;
    ULONG SpeakerConfig;
    UCHAR CenterBassXchg;
    UCHAR FrontRearXchg;
    UCHAR Reserved;
    UCHAR HeadphonesAsRear;
} SPEAKER_RECORD, *PSPEAKER_RECORD;
static_assert(sizeof(SPEAKER_RECORD) == 12, "the speaker record is 12 bytes");

typedef struct _VIRTUAL_SPEAKER {
    FLOAT X;
    FLOAT Y;
    FLOAT Z;
    UCHAR Flag;
    UCHAR Reserved[3];
} VIRTUAL_SPEAKER, *PVIRTUAL_SPEAKER;
static_assert(sizeof(VIRTUAL_SPEAKER) == 16, "a virtual speaker record is 16 bytes");

// Named-value record of ids 106 and 37.
typedef struct _NAMED_VALUE_RECORD {
    CHAR Name[NAMED_VALUE_BYTES];
    ULONG Value;
} NAMED_VALUE_RECORD, *PNAMED_VALUE_RECORD;
static_assert(sizeof(NAMED_VALUE_RECORD) == 260, "the named-value record is 260 bytes");
#pragma pack(pop)

// What one client process has selected for its next read: the selectors of
// ids 9, 10 and 16 and the named-value selections of ids 106 and 37.
typedef struct _CLIENT_SELECTIONS {
    HANDLE ProcessId;
    ULONG EqSelector[2];
    ULONG SpatialSelector[5];
    ULONG KaraokeSelector[2];
    CHAR UserValueName[NAMED_VALUE_BYTES];
    CHAR UserValueReadName[NAMED_VALUE_BYTES];
    struct _CLIENT_SELECTIONS* Next;
} CLIENT_SELECTIONS, *PCLIENT_SELECTIONS;

// Registered effect parameter object (property id → IFxParamNode).
typedef struct _PARAM_NODE_ENTRY {
    ULONG PropertyId;
    IFxParamNode* Node;
    struct _PARAM_NODE_ENTRY* Next;
} PARAM_NODE_ENTRY, *PPARAM_NODE_ENTRY;

class CUvekChannel;
class CUvekSys;
class CExclStreamManager;
struct IHookManagerConfig;

class CAnalogMiniport : public CMiniportPair, public IAnalogNodeControl, public IRenderStreamOwner, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CAnalogMiniport(PUNKNOWN UnknownOuter);
    ~CAnalogMiniport() override;

    // The object behind a property request's MajorTarget (the topology
    // interface), or NULL.
    static CAnalogMiniport* FromTarget(PUNKNOWN MajorTarget);
    // The same for the wave filter, whose port holds the wave interface.
    static CAnalogMiniport* FromWaveTarget(PUNKNOWN MajorTarget);

    // ---- the wave filter's node properties
    static NTSTATUS WaveVolumeHandler(PPCPROPERTY_REQUEST Request);
    static NTSTATUS WaveRateHandler(PPCPROPERTY_REQUEST Request);
    static NTSTATUS WaveSpeakerHandler(PPCPROPERTY_REQUEST Request);
    static NTSTATUS Wave3DEnableHandler(PPCPROPERTY_REQUEST Request);
    static NTSTATUS WaveDs3dHandler(PPCPROPERTY_REQUEST Request);
    static NTSTATUS Wave3DForwarder(PPCPROPERTY_REQUEST Request);
    static NTSTATUS WaveSupportProbe(PPCPROPERTY_REQUEST Request);

    // ---- IMiniport, IMiniportWaveCyclic, IMiniportTopology
    STDMETHODIMP_(NTSTATUS)
    DataRangeIntersection(ULONG PinId, PKSDATARANGE ClientDataRange, PKSDATARANGE MyDataRange, ULONG OutputBufferLength,
                          PVOID ResultantFormat, PULONG ResultantFormatLength) override;
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) override;
    STDMETHODIMP_(NTSTATUS)
    NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,
              PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup) override;
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) override;

    // ---- IMiniportExt
    STDMETHODIMP_(NTSTATUS) AttachNodeObject(ULONG Id, PUNKNOWN Object, ULONG Register) override;
    STDMETHODIMP_(NTSTATUS) GetEffectEngine(PVOID* Engine) override;
    STDMETHODIMP_(NTSTATUS)
    ValidateFormat(BOOLEAN Capture, PKSDATAFORMAT DataFormat, PWAVEFORMATEX* WaveFormat) override;
    STDMETHODIMP_(NTSTATUS) OnStartComplete() override;
    STDMETHODIMP_(NTSTATUS)
    NewInternalStream(PUNKNOWN* Stream, PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup, PWAVEFORMATEX Format,
                      BOOLEAN Capture, ULONG StreamKind, ULONG_PTR Extra) override;
    STDMETHODIMP_(NTSTATUS) GetStreamState(PULONG RenderStreams, PULONG CaptureOpen, PULONG InternalStreams) override;

    // ---- IRenderStreamOwner: what the render streams use
    PUNKNOWN OwnerUnknown() override { return static_cast<PMINIPORTWAVECYCLIC>(this); }
    PDEVICE_OBJECT OwnerDevice() override { return m_pDeviceObject; }
    PKMUTEX OwnerMutex() override { return &m_Mutex; }
    IFxEngine* OwnerEngine() override { return m_pEngine; }
    IFxGlobalReverb* OwnerGlobalReverb() override { return m_pGlobalReverb; }
    ULONG OwnerEngineRate() override;
    NTSTATUS OwnerValidateFormat(PKSDATAFORMAT DataFormat, PWAVEFORMATEX* WaveFormat) override {
        return ValidateFormat(FALSE, DataFormat, WaveFormat);
    }
    VOID CountStream(ULONG Mode, LONG Delta) override;
    VOID ReleaseEngineUse() override;
    VOID CountContentRights(LONG CopyProtect, LONG DigitalOutputDisable) override;
    VOID NotifyStreamFormat(ULONG Announce, const WAVEFORMATEX* Format) override;

    // ---- the digital output and the engine's output format
    NTSTATUS ApplyDigitalOutputMode(const UCHAR* Record, ULONG PassThrough);
    VOID LoadDigitalOutputSettings();
    NTSTATUS GetDigitalOutputFormat(PWAVEFORMATEX Format, PULONG SpeakerConfig);
    // The render core's question: the coded format the digital output mode
    // asks for, if the mode codes the output and the board can.
    static BOOLEAN CodedOutputFormat(PVOID Context, PWAVEFORMATEX Format);
    // The channel map of the current swaps, output channel -> source channel.
    VOID BuildChannelMap(ULONG Map[8]);
    // Starts, restarts or stops the capture tap by the recording source, its
    // gate node and the capture-monitor mode.
    VOID UpdateCaptureTap();
    // The gate node of a recording source (MAXULONG: none); FALSE for a
    // value that is not a source. Conditional: the board's own monitoring
    // of S/PDIF in and the stereo-mix setting take the gate away.
    BOOLEAN GateNodeOf(ULONG Source, BOOLEAN Conditional, PULONG Gate);

    // ---- IAnalogNodeControl
    STDMETHODIMP_(NTSTATUS) ApplyOutputFormat() override;
    STDMETHODIMP_(NTSTATUS) ReapplyOutputFormat() override;
    STDMETHODIMP_(NTSTATUS) RefreshMonitorTap() override;
    STDMETHODIMP_(PKMUTEX) GetMutex() override;
    STDMETHODIMP_(NTSTATUS) GetCapabilities(PULONG Block) override;
    STDMETHODIMP_(NTSTATUS) GetParamNode(ULONG Kind, IFxParamNode** Node) override;
    STDMETHODIMP_(NTSTATUS) SetRecordOverride(LONG Enable, PWAVEFORMATEX Format) override;
    STDMETHODIMP_(NTSTATUS) NotifyStreamFormat(ULONG Open, PWAVEFORMATEX Format) override;
    STDMETHODIMP_(NTSTATUS) SetMonitorMode(ULONG Mode) override;

    // ---- topology node values (control = setting index of the record)
    NTSTATUS SetNodeBool(NodeValueRecord* Record, ULONG Value, ULONG Channel);
    NTSTATUS SetNodeVolume(NodeValueRecord* Record, LONG Value, ULONG Channel);
    NTSTATUS SetRecordSource(NodeValueRecord* Selector, ULONG Position);
    // The multiplexer's view of the record source: while a record override
    // is active, the source it returns to.
    ULONG MuxPosition(NodeValueRecord* Selector);
    NTSTATUS SetMuxPosition(NodeValueRecord* Selector, ULONG Position);
    // Channel 0's value of a control, 0 when the board has none.
    ULONG NodeValue(ULONG Control);
    // The logical kind of a topology pin number, all-ones when unknown.
    ULONG TopologyPinKind(ULONG Pin);

    // ---- settings groups (op, payload)
    NTSTATUS ReverbGroup(ULONG Op, PULONG Payload);
    NTSTATUS SpeakerGroup(ULONG Op, PSPEAKER_RECORD Payload);
    NTSTATUS EqualizerGroup(ULONG Op, PULONG Payload);
    NTSTATUS Spatial3DGroup(ULONG Op, PULONG Payload);
    NTSTATUS KaraokeGroup(ULONG Op, PULONG Payload);
    NTSTATUS GetOutputState(PUCHAR Result);
    NTSTATUS Pl2xGroup(ULONG Op, PULONG Payload);
    NTSTATUS DolbyHeadphoneGroup(ULONG Op, PULONG Payload);
    NTSTATUS DolbyVirtualSpeakerGroup(ULONG Op, PULONG Payload);
    NTSTATUS BassGroup(ULONG Op, PULONG Payload);

    // ---- what the property handlers reach
    PDEVICE_OBJECT DeviceObject() const { return m_pDeviceObject; }
    PHALCONTROL HalControl() const { return m_pHalControl; }
    PADAPTERCOMMON AdapterCommon() const { return m_pAdapterCommon; }
    // Control-code status, or STATUS_UNSUCCESSFUL without an adapter.
    NTSTATUS Control(ULONG Code, PVOID Buffer, ULONG Length);
    BOOLEAN Supports(ULONG Code) { return NT_SUCCESS(Control(Code, NULL, 0)); }
    // The calling process's selections, made on first use; NULL when out of
    // memory. The caller holds the client mutex.
    PCLIENT_SELECTIONS ClientSelections();
    VOID LockClients();
    VOID UnlockClients();
    IFxParamNode* FindParamNode(ULONG PropertyId);
    // Serialises the read-merge-write of the karaoke chain's single fields.
    VOID LockChain();
    VOID UnlockChain();
    NTSTATUS ReadSetting(PCWSTR Name, PVOID Value, ULONG Size);
    VOID PersistSetting(PCWSTR Name, const VOID* Value, ULONG Size);
    CNodeValueStore* NodeStore() const { return m_pNodeStore; }
    // The miniport mutex, which periodic paths only try.
    PKMUTEX Mutex() { return &m_Mutex; }
    // The group-1 hook manager's configuration interface, referenced, or NULL.
    IHookManagerConfig* HookManagerConfig();
    ULONG RecordSourceCount() const { return m_ulMuxInputs; }
    // The board's feature bits the version property tests.
    ULONG FeatureBlock() const { return m_CapabilityBlock[6]; }
    const ULONG* RecordSources() const { return m_RecordSources; }

    // Fields the property handlers of the private set read and write.
    IFxGlobalReverb* m_pGlobalReverb;
    IFxEqualizer* m_pEqualizer;
    IFxSpeakerSetup* m_pSpeakerSetup;
    IFxKaraoke* m_pKaraoke;
    IFxProLogic2x* m_pProLogic2x;
    IFxDolbyHeadphone* m_pDolbyHeadphone;
    IFxDolbyVirtualSpeaker* m_pDolbyVirtualSpeaker;
    BOOLEAN m_bHideCenterBass;
    UCHAR m_DigitalOutput[12];  // mode, unavailable-modes mask, two bytes, two words
    ULONG m_OutputFormat[2];    // sample rate, second word
    UCHAR m_HeadphoneLRXchg;
    UCHAR m_Dual2D;
    UCHAR m_MuteSubwoofer;
    UCHAR m_HeadphoneMuteRear;
    UCHAR m_SideRearXchg;
    UCHAR m_PanelConfig;
    ULONG m_Pl2x[5];
    ULONG m_DHEnable;
    ULONG m_DHRoom;
    ULONG m_DVSEnable;
    ULONG m_DVSMode;
    ULONG m_BassManagement;
    ULONG m_BassCornerFrequency;
    ULONG m_BassBasedBLevel;
    ULONG m_ChannelConfigMask;
    ULONG m_SpeakerGeometry;
    // Filter-level volumes of the two volume nodes, 16.16 dB per channel.
    LONG m_WaveVolume[2][8];
    ULONG m_GlobalReverb;
    ULONG m_RoomSize;
    SPEAKER_RECORD m_Speaker;
    ULONG m_VersionSelector;

private:
    // The output writer and the capture router follow the device state.
    VOID OnPowerStateChange(ULONG State) override;

    // The record source to return to while a record override is active;
    // MAXULONG without one.
    ULONG m_ulSavedRecordSource = MAXULONG;
    // The echo-cancellation state last sent to the adapter.
    ULONG m_ulEchoCancelState = 0;
    friend class CAnalogMiniportTestAccess;

    // The 1-based multiplexer pin of a source; 0 when the board has none.
    ULONG PositionOfSource(ULONG Source) const;

    // Wave side (wave Init and its descriptor).
    NTSTATUS BuildWaveDescriptor();
    // The logical id of a wave node number, all-ones when unknown.
    ULONG WaveNodeKind(ULONG Node) const;
    // Raises the speaker-configuration notification for the clients.
    VOID SignalSpeakerChange();
    VOID LoadSettings();
    VOID Load3DSettings();
    VOID InitKaraokeSettings();
    VOID CreateChannelObjects();
    NTSTATUS CreateEngine();
    VOID TakeEngineInterfaces();
    VOID CreateParamNodes();
    VOID ApplyReverbPreset();
    VOID FreeWaveDescriptor();
    NTSTATUS CreateRenderCore();
    // Topology side.
    NTSTATUS BuildTopologyDescriptor();
    NTSTATUS BuildTopologyPins();
    NTSTATUS BuildTopologyNodes();
    NTSTATUS BuildTopologyConnections();
    VOID FreeTopologyDescriptor();
    ULONG ReadSettingDword(PCWSTR Name, ULONG Default);
    static VOID OnProcessExit(PVOID Context, HANDLE ProcessId);
    NTSTATUS NewRenderStream(ULONG PinId, PWAVEFORMATEX Format, ULONG Mode, POOL_TYPE PoolType, ULONG Tag,
                             PUNKNOWN* Stream, PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup);
    NTSTATUS StartEngine();
    NTSTATUS NewCaptureStream(PWAVEFORMATEX Format, POOL_TYPE PoolType, PMINIPORTWAVECYCLICSTREAM* Stream,
                              PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup);
    NTSTATUS CreateCaptureRouter();
    // Closes the gate of the recording source and opens it again, so that
    // the tap restarts; with ApplyFormat the output format is applied
    // between the two.
    NTSTATUS CycleMonitorGate(BOOLEAN ApplyFormat);
    // Tells the digital pair whether the digital output is off.
    VOID ApplyDigitalMute();
    BOOLEAN FrontPanelLocked() const { return m_PanelConfig == 1 && m_FrontPanelSampleRateLimit == 48000; }
    NTSTATUS NewWaveStream(const WAVEFORMATEX* Format, PSERVICEGROUP Group, volatile LONG* Counter,
                           WAVE_STREAM_ENGINE Engine, ULONG Mode, ULONG RingSize, PUNKNOWN* Stream,
                           PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup);

    PDEVICE_OBJECT m_pDeviceObject;
    PPORTTOPOLOGY m_pTopologyPort;
    PADAPTERCOMMON m_pAdapterCommon;
    PHALCONTROL m_pHalControl;
    PSERVICEGROUP m_pRenderGroup;
    PSERVICEGROUP m_pCaptureGroup;
    KMUTEX m_Mutex;
    KMUTEX m_ClientMutex;
    KMUTEX m_ChainMutex;
    ULONG m_ulOsLevel;
    BOOLEAN m_bNoAC3;
    BOOLEAN m_bLoading;
    volatile BOOLEAN m_bCaptureOpen;
    CCaptureRouter* m_pCaptureRouter;
    CCaptureTap* m_pCaptureTap;
    ULONG m_ulMonitorMode;  // capture monitor: 0 never, 1 always, 2 by the gate node
    BOOLEAN m_bMagicVoiceStereoMix;

    PPCPIN_DESCRIPTOR m_pTopoPins;
    PPCNODE_DESCRIPTOR m_pTopoNodes;
    PPCCONNECTION_DESCRIPTOR m_pTopoConnections;
    PID_PAIR m_pWaveNodeMap;
    CNodeValueStore* m_pNodeStore;
    ULONG m_CapabilityBlock[CAPABILITY_BLOCK_WORDS];
    ULONG m_RecordSources[12];
    ULONG m_ulMuxInputs;
    ULONG m_ulControlFlags;
    UCHAR m_DisableOrbelSpk;
    UCHAR m_DisableCommSpk;
    ULONG m_ulEnableEaxSupport;

    PPARAM_NODE_ENTRY m_pParamNodes;
    // The effect engine: made at wave Init, released at destruction; the
    // render tick reads it through the render owner.
    IFxEngine* volatile m_pEngine;
    // The effect parameter nodes this miniport created, one reference each.
    IFxParamNode* m_pNodeObjects[7];
    // The ASIO channel manager, installed in the device context while it lives.
    PUNKNOWN m_pUserBufferMap;
    PCLIENT_SELECTIONS m_pClients;
    PROCESS_EXIT_ENTRY m_ProcessExit;
    BOOLEAN m_bExitRegistered;
    CUvekChannel* m_pUvekChannel;
    CUvekSys* m_pUvekSys;
    CExclStreamManager* m_pExclStreamManager;
    // The stream-hook managers of groups 1 and 4, when hooks are enabled.
    PUVEKCHANNELDISPATCH m_pHookManagers[2];
    volatile LONG m_lRenderStreams;
    volatile LONG m_lInternalStreams;
    volatile ULONG m_ulSilence;  // streams on hardware engines play silence

    // The render core: the writer of the engine's output and the hub the
    // engine is hosted by.
    RENDER_OWNER m_RenderOwner;
    CAnalogOutputWriter* m_pOutputWriter;
    CRenderHub* m_pRenderHub;
    CPrmdtrBuffer* m_pRecording;
    volatile LONG m_lEngineRunning;
    volatile LONG m_lEngineOutputOpen;
    ULONG m_ulEngineUsers;  // changed under the miniport mutex
    IFxRunState* m_pRunState;
    volatile LONG m_lEngineStreams;  // open render streams of kinds other than 3 and 5
    volatile LONG m_lCopyProtected;
    volatile LONG m_lDigitalOutputDisabled;
    // The format direct outputs announced, and how many did (under m_Mutex).
    WAVEFORMATEX m_StreamFormat;
    LONG m_lStreamFormats;

    // Setting values of the groups.
    ULONG m_EarphonePlusMask;
    UCHAR m_EqEnable;
    ULONG m_EqGain[EQ_BAND_COUNT];
    ULONG m_CutMsSpeaker;
    VIRTUAL_SPEAKER m_VSpeakers[VIRTUAL_SPEAKERS];
    FLOAT m_HeadPos[4];
    UCHAR m_EnableOrbel3D;
    FLOAT m_OrbelDist0dB;
    UCHAR m_EnableKaraoke;
    UCHAR m_EnableKeyShift;
    ULONG m_KeyShiftLevel;
    UCHAR m_EnableVocalCancel;
    ULONG m_VocalCancelLevel;
    ULONG m_WaveoutChannelsLimit;
    ULONG m_FrontPanelSampleRateLimit;
    ULONG m_FrontPanelBitDepthLimit;
};
