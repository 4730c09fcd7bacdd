// CHAL7319: the adapter object, one per card. It owns the chip's registers and
// interrupt, the serial buses with the codec objects on them, the board
// description and the device's settings, and answers the miniports through
// its interfaces.
#pragma once

#include <ntddk.h>
#include <portcls.h>
#include <stdunk.h>

#include "controlcodes.h"
#include "interfaces.h"
#include "reg7319.h"
#include "notify.h"
#include "streamengine.h"
#include "timers.h"

// The subsystem vendor of the maker's own boards; some board answers differ
// on other vendors' boards.
constexpr ULONG kSubsystemVendorMain = 0x5E27;

// Board designs: each names the group of boards that share one hardware design.
enum BoardDesign : ULONG {
    DesignNone = 0,
    DesignA101,
    DesignA102,
    DesignA103,
    DesignA104,
    DesignA105,
    DesignA107,
    DesignA108,
    DesignA10A,
    DesignA10B,
    DesignA10D,
    DesignA110,
    Design7284,
    Design5431,
    Design14C3A,
    Design14C3B,
};

// The adapter's stream engines: the bus masters, then the virtual engines in
// front of them.
enum EngineSlot : ULONG {
    BusMasterCapture = 0,
    BusMasterPlayback = 1,
    BusMasterDigital = 2,
    VirtualPlayback = 3,
    VirtualPlaybackPriority = 4,
    VirtualCapture = 5,
    VirtualCapturePriority = 6,
};

#define DAC_SLOTS  4
#define AC97_SLOTS 2

// DPCs of the interrupt sources, one work item each.
enum AdapterDpc : ULONG {
    AdapterDpcSpdifIn = 0,
    AdapterDpcDma = 1,
    AdapterDpcHeadphone = 2,
    AdapterDpcJack = 3,
    AdapterDpcUartOk = 4,
    AdapterDpcUartNcOk = 5,
    ADAPTER_DPCS = 6,
};

#define EQ_BANDS 10

// The HDMI controller link: replies collected from the UART, the state that
// control code 29 reports and the format record a digital stream sets.
#define UART_REPLY_BYTES 30
#pragma pack(push, 1)
typedef struct _HDMI_BLOCK {
    ULONG HdmiMode;
    USHORT Present;
    USHORT Reserved1;
    USHORT ChannelWord;
    USHORT Reserved2;
} HDMI_BLOCK;
typedef struct _HDMI_FORMAT {
    UCHAR Configuration;  // 0 PCM, 1-3 compressed
    UCHAR ModeFlag;       // 1 when "HDMIMode" is 0
    UCHAR Unused[2];
    ULONG Channels;
    ULONG SampleRate;
    ULONG BitsPerSample;
} HDMI_FORMAT;
#pragma pack(pop)
static_assert(sizeof(HDMI_BLOCK) == 12 && sizeof(HDMI_FORMAT) == 16);

// The karaoke equalizer as control code 48 returns it.
#pragma pack(push, 1)
typedef struct _KARAOKE_EQ {
    ULONG Q[EQ_BANDS];
    ULONG Frequency[EQ_BANDS];
    ULONG Gain[EQ_BANDS];
    UCHAR Bypass;
    UCHAR Reserved[3];
} KARAOKE_EQ;
#pragma pack(pop)
static_assert(sizeof(KARAOKE_EQ) == 124, "the equalizer block is 124 bytes");

class Codec47028;
class CHalControlObject;
class CHalControlObject2;
struct IFxParamNode;

// One entry of the record-source list published as private properties 42-44.
struct RECORD_SOURCE_ENTRY {
    ULONG A;
    ULONG B;
    ULONG C;
};
#define RECORD_SOURCES 6
#define TOPO_HELPERS   3

// One-shot timers the adapter borrows from the device.
enum AdapterTimer : ULONG {
    TimerRecordAntiPop = 0,
    TimerSpeakerAntiPop = 1,
    TimerOutputAntiPop = 2,
};

#define ANTIPOP_IDLE (-1)

typedef VOID (*PFN_ADAPTER_WORK)(class CHAL7319* Adapter, PVOID Context);

class CHAL7319 : public IAdapterCommon,
                 public IAdapterPowerManagement,
                 public IHalControl,
                 public IHalRegisters,
                 public IHalPortInfo,
                 public IHalAsio,
                 public IDmaEngineHost,
                 public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CHAL7319(PUNKNOWN OuterUnknown);
    ~CHAL7319();

    // ---- IAdapterCommon
    STDMETHODIMP_(NTSTATUS)
    Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObject, const HardwareIds* Ids) override;
    STDMETHODIMP_(PDEVICE_OBJECT) GetDeviceObject() override;
    STDMETHODIMP_(NTSTATUS) NewStreamEngine(STREAM_ENGINE_REQUEST* Request, IStreamEngine** Engine) override;
    STDMETHODIMP_(NTSTATUS) GetDeviceInfo(PDEVICE_INFO_RECORD Record) override;
    STDMETHODIMP_(NTSTATUS) PreDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) override;

    // ---- IAdapterPowerManagement
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override;
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE NewStateQuery) override;
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override;

    // ---- IHalControl
    STDMETHODIMP_(NTSTATUS) Reserved3() override;
    STDMETHODIMP_(NTSTATUS) GetBoardType(PULONG BoardType) override;
    STDMETHODIMP_(NTSTATUS) CreateTopoHelper(ULONG Which) override;
    STDMETHODIMP_(NTSTATUS) DisableRecording(ULONG Selector, PULONG Block) override;
    STDMETHODIMP_(ULONG) ApplyInputDisables(ULONG Selector, ULONG Port) override;
    STDMETHODIMP_(ULONG) IsFeatureAvailable(ULONG Selector, ULONG Feature) override;
    STDMETHODIMP_(NTSTATUS) GetNodeControl(ULONG Kind, ULONG SettingIndex, PNODE_CONTROL_RECORD Record) override;
    STDMETHODIMP_(NTSTATUS) Reserved10() override;
    STDMETHODIMP_(NTSTATUS) Control(ULONG Code, PVOID Buffer, ULONG BufferLength) override;
    // The dispatch table of Control, in code order.
    static const CONTROL_CODE_ENTRY* ControlCodes(PULONG Count);
    STDMETHODIMP_(NTSTATUS) GetPinConfig(ULONG Selector, ULONG PinKind, PPinJackConfig Config) override;

    // ---- IHalRegisters
    STDMETHODIMP_(ULONG) Reserved1() override;
    STDMETHODIMP_(NTSTATUS) WriteSpiDword(ULONG Data, UCHAR Control) override;
    STDMETHODIMP_(NTSTATUS) WriteSpiWord(USHORT Data, UCHAR Control) override;
    STDMETHODIMP_(ULONG) Reserved4() override;
    STDMETHODIMP_(NTSTATUS) WriteTwoWireByte(UCHAR Register, UCHAR Data, UCHAR DeviceAddress) override;
    STDMETHODIMP_(NTSTATUS) WriteTwoWireWord(UCHAR Register, USHORT Data, UCHAR DeviceAddress) override;
    STDMETHODIMP_(NTSTATUS) ReadCodecReg(ULONG CodecIndex, UCHAR Register, PUSHORT Value) override;
    STDMETHODIMP_(NTSTATUS) WriteCodecReg(ULONG CodecIndex, UCHAR Register, USHORT Value, USHORT Mask) override;

    // ---- IHalPortInfo
    STDMETHODIMP_(NTSTATUS) GetPortAddress(ULONG PortType, PULONG Address) override;

    // ---- IHalAsio
    STDMETHODIMP_(NTSTATUS) GetAsioCaps(PULONG Block) override;
    STDMETHODIMP_(NTSTATUS) NewAsioDma(ASIO_DMA_REQUEST* Request, PUNKNOWN* Dma) override;

    // ---- IDmaEngineHost and the stream-engine set-up (streamsetup.cpp)
    NTSTATUS EngineWriteByte(UCHAR Offset, UCHAR Value, UCHAR Mask) override;
    VOID EngineSetAsioMode(UCHAR ChannelBit, BOOLEAN Asio) override;
    NTSTATUS EngineWriteWord(UCHAR Offset, USHORT Value) override;
    NTSTATUS EngineWriteDword(UCHAR Offset, ULONG Value) override;
    UCHAR EngineReadByte(UCHAR Offset) override;
    ULONG EngineReadDword(UCHAR Offset) override;
    VOID UpdateRegC0() override;
    PDMA_ENGINE_FLAGS EngineFlags() override { return &m_EngineFlags; }
    BOOLEAN CaptureSilenced() override { return m_EngineFlags.CaptureMute || RecordSilenceActive() != 0; }
    UCHAR EngineDmaMode(BOOLEAN Capture) override { return Capture ? m_ucCaptureDmaMode : m_ucPlaybackDmaMode; }
    NTSTATUS ProgramEngineFormat(UCHAR Mode, BOOLEAN Capture, const WAVEFORMATEX* Format) override;
    NTSTATUS CreateDmaEngines();
    VOID ReleaseDmaEngines();
    UCHAR GetPlaybackDmaMode() const { return m_ucPlaybackDmaMode; }
    UCHAR GetCaptureDmaMode() const { return m_ucCaptureDmaMode; }
    VOID SetCaptureDmaMode(UCHAR Mode) { m_ucCaptureDmaMode = Mode; }
    NTSTATUS ApplyCaptureFormatPolicy(PWAVEFORMATEX Format);
    NTSTATUS DetectSpdifInFormat(PWAVEFORMATEX Format);
    NTSTATUS ReportCaptureFormat(PWAVEFORMATEX Format);

    // ---- register primitives
    NTSTATUS ReadRegByte(UCHAR Offset, PUCHAR Value);
    NTSTATUS ReadRegWord(UCHAR Offset, PUSHORT Value);
    NTSTATUS WriteRegByte(UCHAR Offset, UCHAR Value, UCHAR Mask);
    NTSTATUS WriteRegWord(UCHAR Offset, USHORT Value, USHORT Mask);
    NTSTATUS WriteRegDword(UCHAR Offset, ULONG Value);
    VOID Delay(ULONG Microseconds);
    NTSTATUS WaitSpiIdle();
    // The last value written to a register byte (the power-down shadow).
    UCHAR ShadowByte(UCHAR Offset) const { return m_RegShadow[Offset]; }
    BOOLEAN ShadowWritten(UCHAR Offset) const { return (m_RegWritten[Offset / 8] >> (Offset % 8)) & 1; }

    // ---- files for the DSP firmware loader
    static VOID OpenFileForRead(PCWSTR ObjectName, PHANDLE Handle);
    static VOID CloseFile(PHANDLE Handle);
    static ULONG ReadWholeFile(HANDLE Handle, PVOID* Buffer);

    // Queues a passive-level work item for the adapter. Teardown waits until
    // every queued item has finished.
    NTSTATUS QueueWork(PFN_ADAPTER_WORK Routine, PVOID Context);

    // Stops the adapter's use of the device's notification list before the
    // list goes away: work in flight finishes first.
    VOID DetachNotificationList();

    static NTSTATUS InterruptService(PINTERRUPTSYNC InterruptSync, PVOID DynamicContext);
    // Sets interrupt enable bits under the interrupt-sync lock, as every
    // writer of the enable word beside the service routine must.
    VOID UnmaskSources(USHORT Bits);
    VOID MaskSources(USHORT Bits);
    VOID SetPowerState(ULONG State);

    // ---- DSP mailbox: whole commands are serialised.
    NTSTATUS CS470XXCmd(const ULONG* Words, ULONG Count, BOOLEAN NoReplay);
    NTSTATUS CS470XXCmdRead(USHORT High, USHORT Low, PULONG Answer);
    Codec47028* DspCodec() const { return m_pDspCodec; }

    // ---- board
    VOID SetUpGpio();
    VOID UpdateJackStatus();
    VOID LeaveD0(ULONG State);
    VOID EnterD0();
    VOID RestoreBoardSetup();
    VOID WriteBoardRateSettings(ULONG Rate);
    BoardDesign Design() const { return m_BoardDesign; }
    USHORT MicinHardwareGain() const { return m_usMicinHardwareGain; }
    PCODEC DacCodec(ULONG Slot) const { return Slot < DAC_SLOTS ? m_pDacs[Slot] : NULL; }
    PCODEC AuxCodec() const { return m_pAuxCodec; }
    PCODEC Ac97Codec(ULONG Index) const { return Index < AC97_SLOTS ? m_pAc97Codecs[Index] : NULL; }
    ULONG DacCount() const { return m_ulDacCount; }

    // Interrupt counters: playback-side and capture-side sources seen by the
    // service routine, and DMA work items run.
    LONG PlaybackInterrupts() const { return m_lPlaybackInterrupts; }
    LONG CaptureInterrupts() const { return m_lCaptureInterrupts; }
    LONG DmaWorkItems() const { return m_lDmaWorkItems; }
    BOOLEAN InterruptConnected() const { return m_bInterruptConnected; }

private:
    // Board initialisation
    VOID CreateDacs(ULONG Kind, ULONG First, const UCHAR* Addresses, ULONG Option);
    ULONG ReadDacStrapping();
    BOOLEAN CreateBoardCodecs();
    VOID FinishCodecSet();
    VOID SetUpLinks();
    VOID SetUpBoardPins();
    VOID CreateCodecSet();
    VOID CreateAc97Codecs();
    VOID ReadBoardSettings();
    PCODEC NewAdapterCodec(ULONG Kind, UCHAR Address, ULONG Option);

    // DSP mailbox
    VOID SetMailboxGate(BOOLEAN Idle);
    BOOLEAN PollGpio(USHORT Mask, USHORT Wanted, PCSTR Caller, PCSTR What);
    NTSTATUS DspTransfer(ULONG Data, BOOLEAN Start);

    // Control codes and the karaoke chain
    VOID SetChainDefaults();
    VOID ReadChainSettings();
    NTSTATUS PushChain();
    VOID PersistSetting(PCWSTR Name, PVOID Value, ULONG Size);
    NTSTATUS SendDspParameter(ULONG Slot, ULONG Value);
    NTSTATUS SendModeWords(const USHORT* ModeSlots, ULONG Bypass);
    NTSTATUS SetFilter(ULONG* State, const ULONG* Value, BOOLEAN HighPass);
    NTSTATUS SetEqArray(ULONG Type, const ULONG* Values);
    NTSTATUS SetEqValue(const ULONG* Request);
    NTSTATUS SetEqBypass(UCHAR Bypass);
    NTSTATUS SetDynamics(ULONG* State, const ULONG* Value, BOOLEAN Compressor, BOOLEAN All);
    PULONG EqArray(ULONG Type);
    BOOLEAN EffectSupported(ULONG Code);
    BOOLEAN ChainCodeRuns(ULONG Code, PVOID Buffer, NTSTATUS* Status);
    BOOLEAN IsOldChip() const;

    // The control-code table and its handlers (control.cpp)
    static const CONTROL_CODE_ENTRY s_ControlCodes[];
    NTSTATUS ControlChipModel(ULONG Code, PVOID Buffer);
    NTSTATUS ControlChipFeature(ULONG Code, PVOID Buffer);
    NTSTATUS ControlDigitalFeature(ULONG Code, PVOID Buffer);
    NTSTATUS ControlSpeakerConfig(ULONG Code, PVOID Buffer);
    NTSTATUS ControlSetFrontHeadphone(ULONG Code, PVOID Buffer);
    NTSTATUS ControlGetFrontHeadphone(ULONG Code, PVOID Buffer);
    NTSTATUS ControlHeadphoneSurround(ULONG Code, PVOID Buffer);
    NTSTATUS ControlMonitorSupport(ULONG Code, PVOID Buffer);
    NTSTATUS ControlCapabilities(ULONG Code, PVOID Buffer);
    NTSTATUS ControlManualSpdifInFormat(ULONG Code, PVOID Buffer);
    NTSTATUS ControlSecondCaptureFormat(ULONG Code, PVOID Buffer);
    NTSTATUS ControlHeadphonePlugged(ULONG Code, PVOID Buffer);
    NTSTATUS ControlEchoCancelState(ULONG Code, PVOID Buffer);
    NTSTATUS ControlEffectSupport(ULONG Code, PVOID Buffer);
    NTSTATUS ControlSubsystemIds(ULONG Code, PVOID Buffer);
    NTSTATUS ControlJackStatus(ULONG Code, PVOID Buffer);
    NTSTATUS ControlFrontPanelType(ULONG Code, PVOID Buffer);
    NTSTATUS ControlGetChainState(ULONG Code, PVOID Buffer);
    NTSTATUS ControlSetFilter(ULONG Code, PVOID Buffer);
    NTSTATUS ControlSetEqArray(ULONG Code, PVOID Buffer);
    NTSTATUS ControlSetEqBypass(ULONG Code, PVOID Buffer);
    NTSTATUS ControlSetEqValue(ULONG Code, PVOID Buffer);
    NTSTATUS ControlSetDynamics(ULONG Code, PVOID Buffer);
    NTSTATUS ControlDspSwitch(ULONG Code, PVOID Buffer);
    NTSTATUS ControlDspGain(ULONG Code, PVOID Buffer);
    NTSTATUS ControlFlashProgram(ULONG Code, PVOID Buffer);
    NTSTATUS ControlGetHdmi(ULONG Code, PVOID Buffer);
    NTSTATUS ControlSetHdmiMode(ULONG Code, PVOID Buffer);
    NTSTATUS ControlGetUartReply(ULONG Code, PVOID Buffer);
    NTSTATUS ControlSendUart(ULONG Code, PVOID Buffer);

public:
    // The HDMI controller link over the chip's UART (hdmilink.cpp).
    NTSTATUS WriteUartByte(ULONG PortBase, BOOLEAN Command, UCHAR Byte);
    NTSTATUS SendUartMessage(const UCHAR* Message, BOOLEAN Raw);
    NTSTATUS OpenUartLink(ULONG PortBase);
    NTSTATUS SendHdmiFormat(const HDMI_FORMAT* Format);
    VOID StartHdmiLink();
    BOOLEAN OwnsUart() const { return m_bEnableUartPort; }
    VOID StopHdmiLink();

    // Output routing, headphone impedance and anti-pop (outputrouting.cpp).
    VOID ApplyOutputRouting();
    VOID CheckSpeakerRelays();
    // 1 while the recording anti-pop sequence runs: capture delivers silence.
    ULONG RecordSilenceActive() { return static_cast<ULONG>(InterlockedOr(&m_lRecordSilenceActive, 0)); }
    // The output-channel value Init reads from the chip variant (4 or 6).
    ULONG OutputChannels() const { return m_ulOutputChannels; }

    // Node control (halcontrol.cpp): the node tables' listeners reach the
    // adapter's registers, codecs and stream-engine state.
    friend class CHalNodeControl;
    friend class CHalControlObject;
    friend class CHalControlObject2;
    BOOLEAN IsDspBoard() const { return IsDesign(DesignA102, DesignA101); }
    CHalControlObject* HalControlObject() const { return m_pHalControlObject; }
    ULONG InputSelector() const { return m_ulInputSelector; }

private:
    VOID UartReceive();
    static NTSTATUS TakeUartReplySynchronized(PINTERRUPTSYNC InterruptSync, PVOID DynamicContext);
    static IO_WORKITEM_ROUTINE UartOkWorkItem;
    static IO_WORKITEM_ROUTINE UartNcOkWorkItem;

    // In-circuit programming of the board controller's flash (flash.cpp).
    NTSTATUS IcpOpenImage(PCWSTR Path);
    VOID IcpCloseImage();
    VOID IcpPins(UCHAR Value, UCHAR Mask);
    VOID IcpWait(ULONG Microseconds);
    VOID IcpSleep(ULONG Microseconds);
    VOID IcpClockBit(BOOLEAN Data, ULONG A, ULONG B, ULONG C);
    VOID IcpSendBits(ULONG Bits, ULONG Count, ULONG A, ULONG B, ULONG C);
    VOID IcpEnter();
    VOID IcpProgramSetup();
    VOID IcpProgram();
    VOID IcpErase();
    ULONG IcpSendImage(BOOLEAN Send);
    NTSTATUS IcpVerify(ULONG Count);

    // Interrupt path
    VOID InitializeDpcs();
    VOID RemoveDpcs();
    VOID QueueAdapterDpc(ULONG Dpc);
    VOID ChangeEnableBits(USHORT Bits, BOOLEAN Enable);
    VOID FinishWorkItem(ULONG Dpc);
    VOID WorkItemDone();
    VOID Signal(ULONG Class, ULONG Code);
    ULONG ReadHeadphoneLevel();
    static NTSTATUS ChangeSourcesSynchronized(PINTERRUPTSYNC InterruptSync, PVOID DynamicContext);
    VOID ChangeSources(USHORT Bits, BOOLEAN Enable);
    static NTSTATUS MaskAllSynchronized(PINTERRUPTSYNC InterruptSync, PVOID DynamicContext);
    static NTSTATUS PowerStateSynchronized(PINTERRUPTSYNC InterruptSync, PVOID DynamicContext);
    static VOID AdapterDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
    static VOID SpdifInWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context);
    static VOID DmaWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context);
    VOID ServiceEngine(ULONG Slot);
    static VOID HeadphoneWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context);
    static VOID JackWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context);

    VOID ApplyBoardTable();
    VOID ReadSettings();
    ULONG ReadSettingDword(PCWSTR Name, ULONG Default);
    ULONG InputSettingAnswer(PCWSTR Name);
    template <typename... Designs>
    BOOLEAN IsDesign(Designs... designs) const {
        return ((m_BoardDesign == designs) || ...);
    }
    BOOLEAN WriteFitsShadow(UCHAR Offset, ULONG Width) const;
    VOID StoreShadow(UCHAR Offset, ULONG Value, ULONG Width);
    template <typename Register>
    NTSTATUS WriteRegMasked(UCHAR Offset, Register Value, Register Mask);
    template <typename Data>
    NTSTATUS WriteTwoWire(UCHAR Register, Data Value, UCHAR DeviceAddress);
    VOID CancelOneShot(ULONG Timer);

    // Output routing and anti-pop (outputrouting.cpp)
    BOOLEAN FrontActive() const { return m_ucFrontHeadphone != 0; }
    ULONG ImpedanceMode() const { return FrontActive() ? m_ulHpImpedanceModeFront : m_ulHpImpedanceModeRear; }
    // The speaker configuration and front flag as one consistent pair: the
    // timer callbacks read them while a property sets them.
    struct ROUTING_STATE {
        ULONG SpeakerConfig;
        BOOLEAN Front;
    };
    ROUTING_STATE RoutingState();
    VOID SetRoutingState(const ULONG* SpeakerConfig, const UCHAR* Front);
    USHORT WantedRelayState(const ROUTING_STATE& State, PUSHORT Bits) const;
    UCHAR HeadphoneAmpValue() const;
    LONG HeadphoneGainOffset() const;
    VOID ApplyImpedanceMode();
    VOID MuteAntiPopOutputs();
    NTSTATUS ArmAntiPop(AdapterTimer Timer);
    NTSTATUS WriteSpiByHand(UCHAR Middle, UCHAR Low);
    static VOID OutputAntiPopDone(PVOID Context, PVOID Reserved, ULONG Flags);
    static VOID SpeakerAntiPopDone(PVOID Context, PVOID Reserved, ULONG Flags);
    static VOID RecordAntiPopDone(PVOID Context, PVOID Reserved, ULONG Flags);
    static VOID OutputPathWork(CHAL7319* Adapter, PVOID Context);

    // Node control and the record-source list (halcontrol.cpp)
    VOID CreateNodeControls();
    VOID ReleaseNodeControls();
    VOID CreateRecordSourceHelpers();
    NTSTATUS RecordSourceList(ULONG Op, PVOID Value, ULONG ValueSize, BOOLEAN Bits);
    NTSTATUS RecordSourceSelection(ULONG Op, PVOID Value, ULONG ValueSize);
    static NTSTATUS RecordSourceIds(ULONG Op, PVOID Value, ULONG ValueSize, PVOID Context);
    static NTSTATUS RecordSourceBits(ULONG Op, PVOID Value, ULONG ValueSize, PVOID Context);
    static NTSTATUS RecordSourceSelect(ULONG Op, PVOID Value, ULONG ValueSize, PVOID Context);
    NTSTATUS ControlAntiPop(ULONG Code, PVOID Buffer);
    NTSTATUS ControlGetImpedance(ULONG Code, PVOID Buffer);
    NTSTATUS ControlSetImpedance(ULONG Code, PVOID Buffer);
    BOOLEAN ImpedanceModeSupported() const;
    static VOID WorkItemRoutine(PDEVICE_OBJECT DeviceObject, PVOID Context);

    PUCHAR RegisterAddress(UCHAR Offset) const {
        return reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(m_ulIoBase) + Offset);
    }

    // Identity
    PDEVICE_OBJECT m_pDeviceObject;
    ULONG m_ulStarted;  // device power state, 1 = D0
    HardwareIds m_HardwareIds;
    ULONG m_ulChipModel;  // 7317, 7318, 7319; 0xFFFFFFFF until known
    ULONG m_ulOsLevel;

    // Hardware access
    ULONG m_ulIoBase;
    PINTERRUPTSYNC m_pInterruptSync;
    BOOLEAN m_bInterruptConnected;
    // Held (at DISPATCH_LEVEL) for each read-modify-write of a register and
    // its shadow, and across one DSP transfer's data and control writes.
    KSPIN_LOCK m_RegisterLock;
    UCHAR m_RegShadow[REGISTER_SPACE];
    UCHAR m_RegWritten[REGISTER_SPACE / 8];  // offsets the driver has written
    KMUTEX m_AdapterMutex;                   // PASSIVE_LEVEL: the engine table's teardown
    volatile LONG m_lPendingWork;
    KEVENT m_WorkIdle;  // set while no adapter work item is queued

    // Owned objects
    PCODEC m_pDacs[DAC_SLOTS];
    ULONG m_ulDacCount;
    PCODEC m_pAuxCodec;
    Codec47028* m_pDspCodec;  // DAC slot 0 on DSP boards (not a reference of its own)
    PCODEC m_pAc97Codecs[AC97_SLOTS];
    PTIMERONESHOT m_pOneShotTimers[3];
    // Anti-pop sequence per one-shot timer: ANTIPOP_IDLE, other values armed.
    volatile LONG m_lAntiPopSlot[3];
    PTIMERPERIODIC m_pPeriodicTimer;
    CNotificationList* m_pNotificationList;

    ULONG m_CapabilityBlock[CAPABILITY_BLOCK_WORDS];
    struct PortTableEntry {
        ULONGLONG Value;
        PCWSTR SettingName;
    } m_PortTable[16];

    // Board description
    BoardDesign m_BoardDesign;
    BOOLEAN m_bHasHeadphoneGpio;
    BOOLEAN m_bHasJackGpio;
    BOOLEAN m_bHdmiSupport;
    BOOLEAN m_bEnableUartPort;
    BOOLEAN m_bHasFrontHeadphoneOut;
    BOOLEAN m_bEnableFlashIcp;
    BOOLEAN m_bUartReady;
    volatile LONG m_lUartWaitAck;
    volatile LONG m_lUartAckSeen;
    volatile LONG m_lUartCount;
    UCHAR m_UartBuffer[UART_REPLY_BYTES];
    UCHAR m_UartLastReply[1 + UART_REPLY_BYTES];
    HDMI_BLOCK m_HdmiBlock;
    HDMI_FORMAT m_LastHdmiFormat;
    ULONG m_ulPlaybackRate;         // of the last playback format programmed; 0 = none yet
    ULONG m_ulControlBufferLength;  // of the Control call being dispatched
    ULONG m_ulMaxRomSize;
    ULONG m_ulIcpClockPeriod;   // P, microseconds
    ULONG m_ulIcpClockPeriod2;  // Q, microseconds
    HANDLE m_hIcpImage;
    IO_STATUS_BLOCK m_IcpIoStatus;
    LARGE_INTEGER m_IcpReadOffset;
    ULONG m_ulIcpReadLimit;
    PUCHAR m_pIcpBuffer;
    UCHAR m_IcpRequest[FLASH_REQUEST_BYTES];
    USHORT m_usGpioAntipop;
    ULONG m_ulAntiPopDelay;  // 100-ns units
    ULONG m_ulSpkAntiPopDelay;
    UCHAR m_ucRecSilenceForAntipop;
    ULONG m_ulRecAntiPopDelay;
    ULONG m_ulSpeakerConfig;
    ULONG m_ulDisableMicBoost;
    ULONG m_ulMixWave;
    ULONG m_ulSpeakerChangeMute;
    ULONG m_ulHpImpedanceModeRear;
    ULONG m_ulHpImpedanceModeFront;
    UCHAR m_ucFernoCDSpdifIn;
    UCHAR m_ucGpio6SpdifIn;
    UCHAR m_ucHwSpdifInMonitor;
    UCHAR m_ucHwWaveInMonitor;
    UCHAR m_ucManualSetSpdifinFormat;
    USHORT m_usMicinHardwareGain;
    UCHAR m_ucFrontPanelType;

    // Control-code state
    UCHAR m_ucFrontHeadphone;
    ULONG m_ulOutputChannels;
    volatile LONG m_lRecordSilenceActive;
    volatile LONG m_lOutputPathReady;
    ULONG m_ulSpdifInMonitorOn;
    ULONG m_ulInputSelector;
    CHalControlObject* m_pHalControlObject;
    CHalControlObject2* m_pHalControlObject2;
    IFxParamNode* m_pTopoHelpers[TOPO_HELPERS];  // ids 43, 42, 44
    ULONG m_ulRecordSourceIndex;
    ULONG m_ulRecordSourceCount;
    RECORD_SOURCE_ENTRY m_RecordSources[RECORD_SOURCES];
    ULONG m_ulCode25Value;
    WAVEFORMATEX m_ManualSpdifInFormat;
    WAVEFORMATEX m_SecondCaptureFormat;
    // PASSIVE_LEVEL: one DSP command's words at a time (CS470XXCmd).
    KMUTEX m_DspCommandMutex;
    ULONG m_Hpf[2];
    ULONG m_Lpf[2];
    KARAOKE_EQ m_Eq;
    ULONG m_DBoost[6];
    ULONG m_Compressor[6];

    // Interrupt path
    KDPC m_Dpcs[ADAPTER_DPCS];
    BOOLEAN m_bDpcReady[ADAPTER_DPCS];
    PIO_WORKITEM m_pWorkItems[ADAPTER_DPCS];
    volatile LONG m_lPlaybackInterrupts;
    volatile LONG m_lCaptureInterrupts;
    volatile LONG m_lDmaWorkItems;
    ULONG m_ulDmaInterruptOwned;
    UCHAR m_ucPlaybackDmaMode;
    UCHAR m_ucCaptureDmaMode;
    ULONG m_ulHeadphonePlugged;
    ULONG m_JackStatus[5];
    ULONG m_ulLastJackBitmap;

    // Stream engines, indexed by EngineSlot. The unit tests' access class
    // puts stand-in engines in the slots.
#define ENGINE_BUS_MASTERS 3
#define ENGINE_COUNT       7
    PSTREAMENGINE m_pEngines[ENGINE_COUNT];
    friend class CHalTestAccess;
    DMA_ENGINE_FLAGS m_EngineFlags;
    WAVEFORMATEX m_CaptureFormat;
    STREAM_ENGINE_CALLBACK m_CaptureFormatCallback;
    BOOLEAN m_bCaptureModeChanged;
    UCHAR m_ucAdcFormatOnDemand;  // bit 0 rate adaptation, bit 1 width kept
    ULONG m_ulRecordSource;       // the recording source selected for the ADC
    BOOLEAN m_bCodecNode67;
    BOOLEAN m_bSpdifOutputOn;
    BOOLEAN m_bCompressedOutputActive;
};
