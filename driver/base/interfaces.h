// Interfaces of the adapter object CHAL7319 and the private interfaces through
// which device start and the dispatch routines reach the miniports and codecs.
#pragma once

#include <ntddk.h>
#include <portcls.h>
#include <ksmedia.h>

// The card's PCI identity, parsed from its hardware id.
typedef struct _HardwareIds {
    USHORT VendorId;
    USHORT DeviceId;
    USHORT SubsystemVendorId;
    USHORT SubsystemId;
} HardwareIds, *PHardwareIds;

// Jack description answered by IHalControl::GetPinConfig.
typedef struct _PinJackConfig {
    ULONG Count;
    ULONG ChannelMapping[4];
    ULONG Color[4];  // 0xRRGGBB
    UCHAR ConnectionType[4];
    UCHAR GeoLocation[4];
    UCHAR GenLocation[4];
    UCHAR PortConnection[4];
    ULONG Connected[4];
} PinJackConfig, *PPinJackConfig;

// Number of 32-bit words in the board capability block.
#define CAPABILITY_BLOCK_WORDS 13

// Record written by IAdapterCommon::GetDeviceInfo.
#pragma pack(push, 1)
typedef struct _DEVICE_INFO_RECORD {
    HardwareIds Ids;
    ULONG ChipModel;
} DEVICE_INFO_RECORD, *PDEVICE_INFO_RECORD;
#pragma pack(pop)
static_assert(sizeof(DEVICE_INFO_RECORD) == 12, "the device info record is 12 bytes");

struct IStreamEngine;
struct STREAM_ENGINE_REQUEST;
struct IFxParamNode;

// ---------------------------------------------------------------- IAdapterCommon

// {7EDA2950-BF9F-11D0-871F-00A0C911B544}
DEFINE_GUID(IID_IAdapterCommon, 0x7EDA2950, 0xBF9F, 0x11D0, 0x87, 0x1F, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);

// PASSIVE_LEVEL: device start, the miniports' Init and their stream creation.
DECLARE_INTERFACE_(IAdapterCommon, IUnknown) {
    STDMETHOD_(NTSTATUS, Init)
    (THIS_ PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObject, const HardwareIds* Ids) PURE;
    STDMETHOD_(PDEVICE_OBJECT, GetDeviceObject)(THIS) PURE;
    STDMETHOD_(NTSTATUS, NewStreamEngine)(THIS_ STREAM_ENGINE_REQUEST * Request, IStreamEngine * *Engine) PURE;
    STDMETHOD_(NTSTATUS, GetDeviceInfo)(THIS_ PDEVICE_INFO_RECORD Record) PURE;
    STDMETHOD_(NTSTATUS, PreDispatchIrp)(THIS_ PDEVICE_OBJECT DeviceObject, PIRP Irp) PURE;
};
typedef IAdapterCommon* PADAPTERCOMMON;

// ---------------------------------------------------------------- IHalControl

// {EEFCBC4C-73F7-4699-AB1D-EDDEA054D3EF}
DEFINE_GUID(IID_IHalControl, 0xEEFCBC4C, 0x73F7, 0x4699, 0xAB, 0x1D, 0xED, 0xDE, 0xA0, 0x54, 0xD3, 0xEF);

// Record answered by IHalControl::GetNodeControl.
typedef struct _NODE_CONTROL_RECORD {
    PVOID Object;
    ULONG TwoChannels;
} NODE_CONTROL_RECORD, *PNODE_CONTROL_RECORD;

// PASSIVE_LEVEL: Control persists settings and sends DSP commands, both of
// which wait.
DECLARE_INTERFACE_(IHalControl, IUnknown) {
    STDMETHOD_(NTSTATUS, Reserved3)(THIS) PURE;
    STDMETHOD_(NTSTATUS, GetBoardType)(THIS_ PULONG BoardType) PURE;
    STDMETHOD_(NTSTATUS, CreateTopoHelper)(THIS_ ULONG Which) PURE;
    STDMETHOD_(NTSTATUS, DisableRecording)(THIS_ ULONG Selector, PULONG Block) PURE;
    STDMETHOD_(ULONG, ApplyInputDisables)(THIS_ ULONG Selector, ULONG Port) PURE;
    STDMETHOD_(ULONG, IsFeatureAvailable)(THIS_ ULONG Selector, ULONG Feature) PURE;
    STDMETHOD_(NTSTATUS, GetNodeControl)(THIS_ ULONG Kind, ULONG SettingIndex, PNODE_CONTROL_RECORD Record) PURE;
    STDMETHOD_(NTSTATUS, Reserved10)(THIS) PURE;
    // BufferLength is the size of Buffer in bytes; a buffer shorter than the
    // code's layout is refused.
    STDMETHOD_(NTSTATUS, Control)(THIS_ ULONG Code, PVOID Buffer, ULONG BufferLength) PURE;
    STDMETHOD_(NTSTATUS, GetPinConfig)(THIS_ ULONG Selector, ULONG PinKind, PPinJackConfig Config) PURE;
};
typedef IHalControl* PHALCONTROL;

// ---------------------------------------------------------------- IHalRegisters

// Serial-bus access handed to the codec objects at their creation; it has no
// identifier and is not answered by QueryInterface. Callable at IRQL <=
// DISPATCH_LEVEL: each register access holds the adapter's register lock and
// the buses wait by polling (yielding below DISPATCH_LEVEL, stalling at it).
// A transfer is several register accesses and none holds a lock across
// them, so the callers of one bus serialise their transfers themselves.
DECLARE_INTERFACE_(IHalRegisters, IUnknown) {
    STDMETHOD_(ULONG, Reserved1)(THIS) PURE;
    STDMETHOD_(NTSTATUS, WriteSpiDword)(THIS_ ULONG Data, UCHAR Control) PURE;
    STDMETHOD_(NTSTATUS, WriteSpiWord)(THIS_ USHORT Data, UCHAR Control) PURE;
    STDMETHOD_(ULONG, Reserved4)(THIS) PURE;
    STDMETHOD_(NTSTATUS, WriteTwoWireByte)(THIS_ UCHAR Register, UCHAR Data, UCHAR DeviceAddress) PURE;
    STDMETHOD_(NTSTATUS, WriteTwoWireWord)(THIS_ UCHAR Register, USHORT Data, UCHAR DeviceAddress) PURE;
    STDMETHOD_(NTSTATUS, ReadCodecReg)(THIS_ ULONG CodecIndex, UCHAR Register, PUSHORT Value) PURE;
    STDMETHOD_(NTSTATUS, WriteCodecReg)(THIS_ ULONG CodecIndex, UCHAR Register, USHORT Value, USHORT Mask) PURE;
};
typedef IHalRegisters* PHALREGISTERS;

// ---------------------------------------------------------------- IHalPortInfo, IHalAsio

// {F5D1A4B0-6283-435E-A69D-15301A84E832}
DEFINE_GUID(IID_IHalPortInfo, 0xF5D1A4B0, 0x6283, 0x435E, 0xA6, 0x9D, 0x15, 0x30, 0x1A, 0x84, 0xE8, 0x32);

#define HAL_PORT_UART 2

DECLARE_INTERFACE_(IHalPortInfo, IUnknown) {
    STDMETHOD_(NTSTATUS, GetPortAddress)(THIS_ ULONG PortType, PULONG Address) PURE;
};
typedef IHalPortInfo* PHALPORTINFO;

// {CF185E92-411E-4C2D-97FD-13436C36F81E}
DEFINE_GUID(IID_IHalAsio, 0xCF185E92, 0x411E, 0x4C2D, 0x97, 0xFD, 0x13, 0x43, 0x6C, 0x36, 0xF8, 0x1E);

struct ASIO_DMA_REQUEST;

// PASSIVE_LEVEL, like IAdapterCommon::NewStreamEngine.
DECLARE_INTERFACE_(IHalAsio, IUnknown) {
    STDMETHOD_(NTSTATUS, GetAsioCaps)(THIS_ PULONG Block) PURE;
    STDMETHOD_(NTSTATUS, NewAsioDma)(THIS_ ASIO_DMA_REQUEST * Request, PUNKNOWN * Dma) PURE;
};
typedef IHalAsio* PHALASIO;

// ---------------------------------------------------------------- ICodec

// {9EA2794A-8934-4F86-9DC6-75C57FB23AEF}
DEFINE_GUID(IID_ICodec, 0x9EA2794A, 0x8934, 0x4F86, 0x9D, 0xC6, 0x75, 0xC5, 0x7F, 0xB2, 0x3A, 0xEF);

DECLARE_INTERFACE_(ICodec, IUnknown) {
    STDMETHOD_(NTSTATUS, SetControl)(THIS_ ULONG NodeId, ULONG Channel, LONG Level) PURE;
    STDMETHOD_(VOID, Reserved4)(THIS) PURE;
    STDMETHOD_(VOID, SetNodeValue)(THIS_ ULONG NodeId, ULONG Channel, UCHAR Value) PURE;
    STDMETHOD_(UCHAR, DbToGainIndex)(THIS_ LONG Level, ULONG Unused1, ULONG Unused2, ULONG Unused3) PURE;
    STDMETHOD_(ULONG, DbToDspGain)(THIS_ LONG Level) PURE;
    STDMETHOD_(NTSTATUS, SetFormat)(THIS_ PWAVEFORMATEX Format, UCHAR Mode) PURE;
    STDMETHOD_(UCHAR, GetRateFlags)(THIS_ ULONG SampleRate) PURE;
    STDMETHOD_(VOID, RestoreRegisters)(THIS) PURE;
    STDMETHOD_(VOID, SetShadowRegister)(THIS_ ULONG Register, ULONG Value) PURE;
    STDMETHOD_(VOID, Initialize)(THIS) PURE;
    STDMETHOD_(VOID, SetLinearOutput)(THIS_ UCHAR Pcm) PURE;
    STDMETHOD_(VOID, SetPowerState)(THIS_ ULONG State) PURE;
    STDMETHOD_(VOID, SetGainOffset)(THIS_ LONG Steps) PURE;
};
typedef ICodec* PCODEC;

// ---------------------------------------------------------------- miniport side

// {688EBE75-C7AF-4335-B1D6-3974C980311A}
DEFINE_GUID(IID_IMiniportExt, 0x688EBE75, 0xC7AF, 0x4335, 0xB1, 0xD6, 0x39, 0x74, 0xC9, 0x80, 0x31, 0x1A);

// The private extension every miniport answers. Device start uses the bridge
// pins and the start-complete notification.
DECLARE_INTERFACE_(IMiniportExt, IUnknown) {
    // p1..p3 are wave-filter pins, p4..p6 topology-filter pins; MAXULONG
    // where the pair has no such pin.
    STDMETHOD_(NTSTATUS, GetBridgePins)(THIS_ PULONG P1, PULONG P2, PULONG P3, PULONG P4, PULONG P5, PULONG P6) PURE;
    STDMETHOD_(NTSTATUS, AttachNodeObject)(THIS_ ULONG Id, PUNKNOWN Object, ULONG Register) PURE;
    STDMETHOD_(NTSTATUS, GetEffectEngine)(THIS_ PVOID * Engine) PURE;
    STDMETHOD_(NTSTATUS, ValidateFormat)
    (THIS_ BOOLEAN Capture, PKSDATAFORMAT DataFormat, PWAVEFORMATEX * WaveFormat) PURE;
    STDMETHOD_(NTSTATUS, OnStartComplete)(THIS) PURE;
    STDMETHOD_(NTSTATUS, NewInternalStream)
    (THIS_ PUNKNOWN * Stream, PDMACHANNEL * DmaChannel, PSERVICEGROUP * ServiceGroup, PWAVEFORMATEX Format,
     BOOLEAN Capture, ULONG StreamKind, ULONG_PTR Extra) PURE;
    STDMETHOD_(NTSTATUS, NotifyServiceGroup)(THIS_ PSERVICEGROUP ServiceGroup) PURE;
    STDMETHOD_(NTSTATUS, GetSubdeviceNames)(THIS_ PWSTR WaveName, PWSTR TopologyName) PURE;
    STDMETHOD_(NTSTATUS, GetStreamState)(THIS_ PULONG RenderStreams, PULONG CaptureOpen, PULONG InternalStreams) PURE;
};
typedef IMiniportExt* PMINIPORTEXT;

// {5BF4BE97-F569-4D4F-8045-FD2CE2CC8E55}
DEFINE_GUID(IID_IAnalogNodeControl, 0x5BF4BE97, 0xF569, 0x4D4F, 0x80, 0x45, 0xFD, 0x2C, 0xE2, 0xCC, 0x8E, 0x55);

// What the analog miniport offers the other pairs, its streams and the
// parameter nodes: the output format, the capture tap, its mutex, its
// capability block and the recording path.
DECLARE_INTERFACE_(IAnalogNodeControl, IUnknown) {
    STDMETHOD_(NTSTATUS, ApplyOutputFormat)(THIS) PURE;
    STDMETHOD_(NTSTATUS, ReapplyOutputFormat)(THIS) PURE;
    STDMETHOD_(NTSTATUS, RefreshMonitorTap)(THIS) PURE;
    // The caller waits for the mutex and releases it itself.
    STDMETHOD_(PKMUTEX, GetMutex)(THIS) PURE;
    STDMETHOD_(NTSTATUS, GetCapabilities)(THIS_ PULONG Block) PURE;
    STDMETHOD_(NTSTATUS, GetParamNode)(THIS_ ULONG Kind, struct IFxParamNode * *Node) PURE;
    // Records from a second capture path while enabled (Format: its 18-byte
    // format, or NULL), and returns to the remembered source after.
    STDMETHOD_(NTSTATUS, SetRecordOverride)(THIS_ LONG Enable, PWAVEFORMATEX Format) PURE;
    STDMETHOD_(NTSTATUS, NotifyStreamFormat)(THIS_ ULONG Open, PWAVEFORMATEX Format) PURE;
    STDMETHOD_(NTSTATUS, SetMonitorMode)(THIS_ ULONG Mode) PURE;
};
typedef IAnalogNodeControl* PANALOGNODECONTROL;

// {56A31B88-64D1-41E1-8381-40962B064C49}
DEFINE_GUID(IID_IEndpointNaming, 0x56A31B88, 0x64D1, 0x41E1, 0x83, 0x81, 0x40, 0x96, 0x2B, 0x06, 0x4C, 0x49);

DECLARE_INTERFACE_(IEndpointNaming, IUnknown) {
    STDMETHOD_(NTSTATUS, ApplyEndpointNames)(THIS) PURE;
};
typedef IEndpointNaming* PENDPOINTNAMING;

// {DE2DE660-F3CB-41DA-943C-7DF98A92A57B}
DEFINE_GUID(IID_IUvekChannelDispatch, 0xDE2DE660, 0xF3CB, 0x41DA, 0x94, 0x3C, 0x7D, 0xF9, 0x8A, 0x92, 0xA5, 0x7B);

// Dispatch interface of the low-latency channel.
DECLARE_INTERFACE_(IUvekChannelDispatch, IUnknown) {
    STDMETHOD_(NTSTATUS, Dispatch)(THIS_ PVOID Buffer, ULONG Length) PURE;
    STDMETHOD_(NTSTATUS, DisconnectAll)(THIS) PURE;
};
typedef IUvekChannelDispatch* PUVEKCHANNELDISPATCH;
