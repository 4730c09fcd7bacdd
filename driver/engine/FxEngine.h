// CFxEngine: the driver's software audio engine object with its primary
// interface IFxEngine and one interface per effect group, and the kit
// hand-over shared by every engine of the driver.
#pragma once

#include <ntddk.h>

#include "FxEngineCore.h"
#include "FxInterfaces.h"
#include "FxListLock.h"
#include "FxParams.h"
#include "FxRenderer.h"
#include "FxUnknown.h"
#include "notify.h"

class CFxOutputStage;
class CFxMixTap;
struct FILTER_BLOCK_TABLE;

// The first engine of the driver hands the kit its memory and selects the CPU
// variant; the last one takes the memory back.
VOID FxKitAcquire();
VOID FxKitRelease();
LONG FxKitUsers();

class CFxEngine : public IFxEngine,
                  public IFxOutputFlags,
                  public IFxGlobalReverb,
                  public IFxRunState,
                  public IFxSpeakerSetup,
                  public IFxEqualizer,
                  public IFxKaraoke,
                  public IFxProLogic2x,
                  public IFxDolbyHeadphone,
                  public IFxDolbyVirtualSpeaker,
                  public IFxNeo,
                  public IFxBassManagement,
                  public IFxChannelVolume,
                  public IFxAuxParams,
                  public CFxUnknown,
                  public CFxEngineCore {
public:
    explicit CFxEngine(PUNKNOWN UnknownOuter);
    ~CFxEngine() override;
    DECLARE_FX_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;

    HRESULT Init(PUNKNOWN* Unknown, PRENDERHUB Host);
    // The renderer's property dispatchers: a client that presents the
    // engine's identification word gets the information block.
    VOID HandshakeSet(const ULONG* ClientRecord);
    VOID GetEngineInfo(PUCHAR Block);  // 84 bytes

    // The request sink: codes 1 and 129 go to the host.
    HRESULT HandleRequest(ULONG Code, PVOID Value1, PVOID Value2, const VOID* Record, ULONG_PTR Value3);

    // IFxEngine
    STDMETHODIMP_(HRESULT) Start(ULONG SampleRate, ULONG SpeakerConfig, ULONG ProcessingRate) override;
    STDMETHODIMP_(HRESULT) Stop() override;
    STDMETHODIMP_(HRESULT)
    Configure(ULONG MaxVoices, ULONG Max3dVoices, ULONG FlagA, ULONG FlagB, ULONG RendererValue, ULONG Dual2D,
              ULONG AllowStealing2D, ULONG SecondRate, ULONG SampleRate, ULONG LatencyMs) override;
    STDMETHODIMP_(HRESULT)
    CreateVoice(PUNKNOWN* Voice, IRenderPullSource* Source, PWAVEFORMATEX Format, ULONG Is3D,
                ULONG_PTR Argument) override;
    STDMETHODIMP_(HRESULT) ProcessTick() override;
    STDMETHODIMP_(HRESULT) SetSpeakerConfig(ULONG SpeakerConfig) override;
    STDMETHODIMP_(HRESULT) SetSampleRate(ULONG SpeakerConfig, ULONG SampleRate) override;
    STDMETHODIMP_(HRESULT) SetChannelLevels(const LONG* Levels) override;
    STDMETHODIMP_(HRESULT) SetChannelMap(const ULONG* Map) override;
    STDMETHODIMP_(HRESULT) Reserved12() override { return 0; }
    STDMETHODIMP_(HRESULT) SetBassManagement(ULONG Enable, ULONG Value) override;
    STDMETHODIMP_(HRESULT) SetBassCornerFrequency(ULONG Frequency) override;
    STDMETHODIMP_(HRESULT) SetLowPassFlag(ULONG Value) override;
    STDMETHODIMP_(HRESULT) CreateMixTap(PUNKNOWN* Tap, IRenderPullSource* Source, PWAVEFORMATEX Format) override;
    STDMETHODIMP_(HRESULT) GetPeakLevels(PUSHORT Levels, ULONG Count) override;
    STDMETHODIMP_(HRESULT) SetOutputChannels(ULONG Count) override;
    STDMETHODIMP_(HRESULT) CreateMicEffect(PUNKNOWN* MicEffect) override;
    STDMETHODIMP_(HRESULT) SetDual2D(ULONG Enable) override;
    STDMETHODIMP_(HRESULT) SetDecoderParams(const ULONG* Params) override;
    STDMETHODIMP_(HRESULT) SetStageValue(ULONG Value) override;
    STDMETHODIMP_(HRESULT) SetBitDepthMode(ULONG Mode) override;
    STDMETHODIMP_(HRESULT) EnableLevelMeters(ULONG Enable) override;
    STDMETHODIMP_(HRESULT) GetLevelMeters(PLONG Meters) override;
    STDMETHODIMP_(HRESULT) SetMuteSubwoofer(ULONG Mute) override;
    STDMETHODIMP_(HRESULT) SetBassBypass(ULONG Bypass) override;
    STDMETHODIMP_(HRESULT)
    CreateMultichannelVoice(PUNKNOWN* Voice, IRenderPullSource* Source, PWAVEFORMATEX Format,
                            ULONG_PTR Argument) override;
    STDMETHODIMP_(HRESULT) SetDither(ULONG Enable) override;
    STDMETHODIMP_(HRESULT) GetVersionInfo(PUCHAR Block) override;
    STDMETHODIMP_(HRESULT) SetDolbyBoost3dB(ULONG Enable) override;
    STDMETHODIMP_(HRESULT) SetDownmixVariant(ULONG Variant) override;
    STDMETHODIMP_(HRESULT) SetVirtualizerFlags(ULONG Flags) override;
    STDMETHODIMP_(HRESULT) SetHighRatePath(ULONG Enable) override;
    STDMETHODIMP_(HRESULT) SetRolloffFactor(FLOAT Factor) override;
    STDMETHODIMP_(HRESULT)
    CreateStereoVoice(PUNKNOWN* Voice, IRenderPullSource* Source, PWAVEFORMATEX Format, ULONG_PTR Argument) override;
    STDMETHODIMP_(HRESULT)
    CreateDirectOutput(PUNKNOWN* Output, IRenderPullSource* Source, PWAVEFORMATEX Format) override;
    STDMETHODIMP_(HRESULT) CreateVocalFx(PUNKNOWN* VocalFx) override;
    STDMETHODIMP_(HRESULT) SetMasterGain(LONG Level) override;

    // IFxOutputFlags
    STDMETHODIMP_(HRESULT) SetOutputFlagA(ULONG Value) override;
    STDMETHODIMP_(HRESULT) SetOutputFlagB(ULONG Value) override;
    STDMETHODIMP_(HRESULT) SetOutputFlagC(ULONG Value) override;
    // IFxGlobalReverb
    STDMETHODIMP_(HRESULT) SetEnvironment(const FX_ENVIRONMENT* Record, ULONG Flags) override;
    STDMETHODIMP_(HRESULT) SetReverbValues(ULONG ValueA, ULONG ValueB) override;
    // IFxRunState
    STDMETHODIMP_(HRESULT) SetRunState(ULONG Value) override;
    // IFxSpeakerSetup
    STDMETHODIMP_(HRESULT) SetSpeakerSetupWord(ULONG Value) override;
    STDMETHODIMP_(HRESULT) SetSpeakerPosition(ULONG Index, FLOAT X, FLOAT Y, FLOAT Z) override;
    STDMETHODIMP_(HRESULT) SetDistanceScale(FLOAT Scale) override;
    STDMETHODIMP_(HRESULT) GetSpeakerLevel(ULONG Index, PULONG Level) override;
    STDMETHODIMP_(HRESULT) Reserved7() override { return 0; }
    STDMETHODIMP_(HRESULT) Reserved8() override { return 0; }
    // IFxEqualizer
    STDMETHODIMP_(HRESULT) SetEqEnable(ULONG Enable) override;
    STDMETHODIMP_(HRESULT) SetBandGain(ULONG Band, LONG Gain) override;
    STDMETHODIMP_(HRESULT) SetChannelBandGain(ULONG Channel, ULONG Band, LONG Gain) override;
    // IFxKaraoke
    STDMETHODIMP_(HRESULT) SetKaraokeEnable(ULONG Value) override;
    STDMETHODIMP_(HRESULT) SetKeyShiftEnable(ULONG Value) override;
    STDMETHODIMP_(HRESULT) SetKeyShiftLevel(ULONG Value) override;
    STDMETHODIMP_(HRESULT) SetVocalCancelEnable(ULONG Value) override;
    STDMETHODIMP_(HRESULT) SetVocalCancelLevel(ULONG Value) override;
    // IFxProLogic2x
    STDMETHODIMP_(HRESULT) SetPl2xParams(PULONG Params) override;
    STDMETHODIMP_(HRESULT) GetPl2xParams(PULONG Params) override;
    STDMETHODIMP_(HRESULT) Reserved5() override { return 0; }
    // IFxDolbyHeadphone, IFxDolbyVirtualSpeaker
    STDMETHODIMP_(HRESULT) SetDHEnable(ULONG Enable) override;
    STDMETHODIMP_(HRESULT) SetDHRoom(ULONG Room) override;
    STDMETHODIMP_(HRESULT) SetDVSEnable(ULONG Enable) override;
    STDMETHODIMP_(HRESULT) SetDVSMode(ULONG Mode) override;
    // IFxNeo
    STDMETHODIMP_(HRESULT) SetNeoParams(const ULONG* Params) override;
    STDMETHODIMP_(HRESULT) SetNeoDecodeMode(ULONG Mode) override;
    // IFxBassManagement (SetBassManagement and SetBassCornerFrequency above)
    STDMETHODIMP_(HRESULT) SetSpeakerSize(ULONG Channel, ULONG Large) override;
    STDMETHODIMP_(HRESULT) SetSpeakerCompensation(ULONG Value) override;
    STDMETHODIMP_(HRESULT) SetSpeakerLevelDelay(ULONG Index, FLOAT Level, FLOAT Delay) override;
    STDMETHODIMP_(HRESULT) SetBassDelays(ULONG Center, ULONG SidePair, ULONG BackPair) override;
    // IFxChannelVolume
    STDMETHODIMP_(HRESULT) SetSmartVolume(ULONG Level) override;
    STDMETHODIMP_(HRESULT) SetChannelVolumeValue(ULONG Value) override;
    // IFxAuxParams
    STDMETHODIMP_(HRESULT) SetAuxParam1(ULONG Value) override;
    STDMETHODIMP_(HRESULT) SetAuxParam2(ULONG Value) override;

    // What the output stage reads.
    const ULONG* ChannelMap() const { return m_ChannelMap; }
    FILTER_BLOCK_TABLE* FilterBlocks() const { return m_pFilterBlocks; }
    ULONG StageValue() const { return m_ulStageValue; }
    ULONG RendererValue() const { return m_ulRendererValue2; }
    EventTriple* Events() { return &m_Events; }
    CFxOutputStage* OutputStage() const { return m_pOutputStage; }
    BOOL IsRunning() const { return m_bRunning; }
    ULONG EffectiveCode() const { return m_ucEffectiveCode; }
    ULONG ProcessingRate() const { return m_ulProcessingRate; }
    ULONG DeviceRate() const { return m_ulDeviceRate; }
    ULONG OutputChannels() const { return m_ulOutputChannels; }
    const FX_ENVIRONMENT& Environment() const { return m_Environment; }

    // Structural changes hold the engine lock (PASSIVE_LEVEL; recursive); the
    // tick only tries it. A voice holds it around its own Prepare and Close,
    // which the engine also runs from rebuilds on other threads.
    VOID LockEngine();
    VOID UnlockEngine();

    // The renderer's bookkeeping. Each takes the engine lock (PASSIVE_LEVEL;
    // the lock may already be held by the caller's thread).
    VOID AddVoice(CFxVoiceEntry* Voice);
    VOID RemoveVoice(CFxVoiceEntry* Voice);
    // Gives the voice mixer slots, freeing a finished voice's or stealing a
    // playing 3D voice's by the steal mode when none is free.
    HRESULT AcquireVoiceSlot(CFxVoiceEntry* Voice, ULONG Argument);
    VOID UpdateSlotUse(CFxVoiceEntry* Voice, ULONG Count, BOOL Add);
    BOOL AddSource(ULONG Id);
    BOOL RemoveSource(ULONG Id);
    // The record stays valid while the caller holds the engine lock.
    CFxSourceRecord* FindSource(ULONG Id);
    VOID RefreshVoicesForSource(ULONG Id);
    // The 3D voices of listener *Id, or all of them for NULL, recompute what
    // they play from their listener.
    VOID Refresh3DVoices(const ULONG* Id);

    ULONG VoiceCount() const { return m_ulVoiceCount; }
    ULONG SourceCount() const { return m_ulSourceCount; }
    ULONG CurrentSource() const { return m_ulCurrentSource; }
    ULONG EngineFlags() const { return m_ulFlags; }
    ULONG StealMode() const { return m_ulStealMode; }
    VOID SetStealMode(ULONG Mode) { m_ulStealMode = Mode; }
    ULONG SlotCount(BOOL Is3D) const { return Is3D ? m_ulSlots3D : m_ulSlots2D; }
    // Slots in use: of one kind, and in total.
    ULONG SlotsInUse(BOOL Is3D) const { return Is3D ? m_ulInUse3D : m_ulInUse2D; }
    ULONG TotalSlotsInUse() const { return m_ulInUseTotal; }
    CFxListener* Listener() { return &m_Listener; }
    // Raised by voices around their sink's start and stop: the tick skips
    // the period while it is not 0.
    volatile LONG* UpdateCounter() { return &m_lUpdateCounter; }
    ULONG SecondRate() const { return m_ulSecondRate; }

    // The graph as the renderer reaches it. PlaceVoice attaches a voice's
    // source node to the node its kind and format go to, adjusting Format
    // to the mixing format.
    HRESULT PlaceVoice(PUNKNOWN Node, PWAVEFORMATEX Format, ULONG Is3D, PULONG Placed, ULONG FlagA, ULONG FlagB);
    HRESULT AttachToPrimaryNode(PUNKNOWN Object, ULONG Rate);
    HRESULT AttachToRoomNode(PUNKNOWN Object, ULONG Rate);
    // Rooms. SetRoomKind creates the room processor on first use.
    HRESULT SetRoomKind(ULONG Kind);
    VOID SelectRoomKindOne();
    VOID SelectRoomKindEight();
    CFxRoomProcessor* GetRoomProcessorIfKind(ULONG Kind) const;
    ULONG GetRoomKind() const { return m_pRoomProcessor->Kind(); }
    BOOL GetCustomReverbFlag() const { return m_bCustomRecord; }
    // The renderer's room rate for the next start (0: none; 48000 is taken
    // as 44100).
    VOID SetRoomRateOverride(ULONG Rate) { m_ulRoomRateOverride = Rate; }
    ULONG RoomRate() const { return m_ulRoomRate; }
    // The taps register and unregister themselves here, under the engine
    // lock, and are attached to the output stage while it exists.
    VOID SetMixTap(CFxMixTap* Tap);
    VOID SetDirectOutput(CFxMixTap* Tap);
    VOID ClearMixTap(CFxMixTap* Tap);
    VOID ClearDirectOutput(CFxMixTap* Tap);
    // Tests replace the renderer's nodes.
    VOID SetMixerNodeFactory(PFX_CREATE_MIXER_NODE Create) { m_pfnCreateNode = Create; }
    VOID SetVoiceAdapterFactory(PFX_CREATE_VOICE_ADAPTER Create) { m_pfnCreateAdapter = Create; }
    VOID SetMatrixDecoderFactory(PFX_CREATE_MATRIX_DECODER Create) { m_pfnCreateDecoder = Create; }
    VOID SetHighRateSinkFactory(PFX_CREATE_HIGH_RATE_SINK Create) { m_pfnCreateHighRateSink = Create; }
    HRESULT CreateHighRateSink(PFXMIXERNODE Node, IFxHighRateSink** Sink) {
        return m_pfnCreateHighRateSink(Node, Sink);
    }

private:
    class CSpectralA : public IFxSpectralA {
    public:
        STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Id, PVOID* Interface) override;
        STDMETHODIMP_(ULONG) AddRef() override;
        STDMETHODIMP_(ULONG) Release() override;
        STDMETHODIMP_(HRESULT) Enable(ULONG Enable) override;
        STDMETHODIMP_(HRESULT) SetInt1(ULONG Value) override;
        STDMETHODIMP_(HRESULT) SetFloat1(FLOAT Value) override;
        STDMETHODIMP_(HRESULT) SetInt2(ULONG Value) override;
        STDMETHODIMP_(HRESULT) SetFloat2(FLOAT Value) override;
        CFxEngine* Engine() { return m_pEngine; }
        CFxEngine* m_pEngine;
    };
    class CSpectralB : public IFxSpectralB {
    public:
        STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Id, PVOID* Interface) override;
        STDMETHODIMP_(ULONG) AddRef() override;
        STDMETHODIMP_(ULONG) Release() override;
        STDMETHODIMP_(HRESULT) Enable(ULONG Enable) override;
        STDMETHODIMP_(HRESULT) SetStrength(FLOAT Strength) override;
        STDMETHODIMP_(HRESULT) SetInt1(ULONG Value) override;
        STDMETHODIMP_(HRESULT) SetFloat1(FLOAT Value) override;
        STDMETHODIMP_(HRESULT) SetInt2(ULONG Value) override;
        STDMETHODIMP_(HRESULT) SetFloat2(FLOAT Value) override;
        CFxEngine* Engine() { return m_pEngine; }
        CFxEngine* m_pEngine;
    };

    HRESULT LoadFilterData();
    HRESULT BuildGraph();
    VOID TearDownGraph();
    HRESULT ApplySpeakerConfig();
    HRESULT ApplyConfigCode(ULONG Config);
    VOID UpdateControls();
    HRESULT AcquireSlotLocked(CFxVoiceEntry* Voice, ULONG Argument);
    HRESULT ChooseVoiceToSteal(CFxVoiceEntry* Voice, CFxVoiceEntry** Table, ULONG Slots, CFxVoiceEntry** Victim);
    VOID ReleaseVoiceSlots();
    VOID AcquireVoiceSlots();
    CFxSourceRecord* FindSourceLocked(ULONG Id);
    VOID FreeSources();
    HRESULT CreateNode(ULONG Rate, ULONG Channels, ULONG Flag, ULONG Kind, PFXMIXERNODE* Node);
    HRESULT BuildRoomNode();
    HRESULT PlaceSplitVoice(PUNKNOWN Adapter, PWAVEFORMATEX Format);
    HRESULT CreateTap(PUNKNOWN* Tap, IRenderPullSource* Source, PWAVEFORMATEX Format, ULONG Kind);
    VOID AttachTaps();
    HRESULT BuildDecodedNode(ULONG Kind, ULONG Channels, ULONG Source, PFXMIXERNODE* Node);
    VOID ReleaseNodes();
    HRESULT SelectRoomKind(ULONG Kind);
    VOID DestroyRoomProcessor();
    HRESULT CheckVoiceFormat(PUNKNOWN* Voice, PWAVEFORMATEX Format, ULONG Kind, ULONG Is3D);
    HRESULT ApplyGlobalReverb();
    ULONG ReverbFlags() const {
        return (m_bReverbEnable ? FX_REVERB_ENABLE : 0) | (m_bCustomRecord ? FX_REVERB_CUSTOM_RECORD : 0);
    }
    VOID StoreSpeakerGeometry(ULONG Position, FLOAT Azimuth, FLOAT Elevation, FLOAT Distance, FLOAT Gain);
    VOID RecomputeEqCurve(ULONG Channel);
    ULONG EqChangeMask() const;

    PRENDERHUB m_pHost;
    PUNKNOWN m_pVocalEffect;
    FILTER_BLOCK_TABLE* m_pFilterBlocks;
    EventTriple m_Events;
    KMUTEX m_EngineLock;

    PFX_CREATE_MIXER_NODE m_pfnCreateNode;
    PFX_CREATE_VOICE_ADAPTER m_pfnCreateAdapter;
    PFX_CREATE_MATRIX_DECODER m_pfnCreateDecoder;
    PFX_CREATE_HIGH_RATE_SINK m_pfnCreateHighRateSink;
    PFXMIXERNODE m_pPrimaryNode;
    PFXMIXERNODE m_pRoomNode;
    PFXMIXERNODE m_p3DNode;
    PFXMIXERNODE m_pStereoNode;
    PFXMIXERNODE m_pMultichannelNode;
    PFXMIXERNODE m_pHighRateNode;
    PUNKNOWN m_pDecoders[2];
    CFxRoomProcessor* m_pRoomProcessor;
    CFxOutputStage* m_pOutputStage;
    CFxMixTap* m_pMixTap;
    CFxMixTap* m_pDirectOutput;
    volatile LONG m_lUpdateCounter;
    ULONG m_ulRoomRateOverride;

    ULONG m_ulRequestedConfig;
    ULONG m_ulOverrideConfig;
    UCHAR m_ucEffectiveCode;
    ULONG m_ulDeviceRate;
    ULONG m_ulProcessingRate;
    ULONG m_ulRoomRate;
    ULONG m_ulOutputChannels;
    ULONG m_ulStageValue;
    ULONG m_ulFlags;
    ULONG m_ulMaxVoices;
    ULONG m_ulMax3dVoices;
    ULONG m_ulRendererValue;
    ULONG m_ulRendererValue2;
    ULONG m_ulSecondRate;
    BOOL m_bWideMix;
    BOOL m_bRateDiffers;

    LIST_ENTRY m_VoiceList;
    ULONG m_ulVoiceCount;
    FxListLock m_VoiceListLock;
    ULONG m_ulSlotsTotal;
    ULONG m_ulSlots2D;
    ULONG m_ulSlots3D;
    ULONG m_ulInUseTotal;
    ULONG m_ulInUse2D;
    ULONG m_ulInUse3D;
    CFxVoiceEntry** m_pSlotTable2D;
    CFxVoiceEntry** m_pSlotTable3D;
    ULONG m_ulStealMode;

    LIST_ENTRY m_SourceList;
    ULONG m_ulSourceCount;
    ULONG m_ulCurrentSource;
    FxListLock m_SourceListLock;
    CFxListener m_Listener;

    BOOL m_bReverbEnable;
    BOOL m_bCustomRecord;
    FX_ENVIRONMENT m_Environment;
    BOOL m_bDefaultRecord;
    BOOL m_bReverbReset;

    BOOL m_bStarted;
    BOOL m_bRunning;
    BOOL m_bEngineOff;
    BOOL m_bHostNotify;
    ULONG m_OutputFlags[3];
    ULONG m_ulRunState;
    ULONG m_ulHandshake;
    UCHAR m_Info[32];

    ULONG m_ChannelMap[FX_CHANNELS];
    CSpectralA m_SpectralA;
    CSpectralB m_SpectralB;
};

#define FX_ENGINE_DEFAULT_FILTER_NAME "LxiFltr.dll"
// Bits of the engine's flags word.
#define FX_FLAG_ENGINE_OFF 0x20
#define FX_FLAG_DUAL2D     0x80
#define FX_FLAG_STEAL_2D   0x100
// The handshake's identification word (fourth word of the client record) and
// the marker the engine keeps once a client presented it.
#define FX_HANDSHAKE_ID      0x58464C54u
#define FX_HANDSHAKE_MARKER  0x0D15EA5Eu
#define FX_ENGINE_INFO_BYTES 84
// The filter-data file name the engine loads.
PCSTR FxFilterFileName();
