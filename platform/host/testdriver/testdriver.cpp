// The card host's stand-in driver: a topology and a WaveCyclic filter on the
// card's first playback and capture channels.
#include "testdriver.h"

#include <cstring>

#include "pooltag.h"
#include "reg7319.h"
#include "testminiport.h"

namespace hosttestdriver {

namespace {

constexpr ULONG kTag = PoolTag("HtDv");
// A quarter second of 16-bit stereo: a busy machine that runs the timer late
// does not lose audio, and a few seconds of playback wrap the buffer and the
// port's ring several times. At most what the capture channel's 16-bit size
// register holds.
constexpr ULONG kMaxDmaBytes = 65536 * 4;
// How often the timer tells the port to move audio (100-ns units).
constexpr LONG kServicePeriodMs = 5;

// The card's DMA registers for the two channels this driver uses.
struct ChannelRegisters {
    UCHAR address;
    UCHAR size;
    UCHAR fragment;
    bool dwordCounts;
    UCHAR bit;
    UCHAR widthRegister;
    UCHAR rateRegister;
};
constexpr ChannelRegisters kPlayback = {
    REG_DMA_PLAYBACK_ADDRESS, REG_DMA_PLAYBACK_SIZE, REG_DMA_PLAYBACK_FRAGMENT, true,
    INT_PLAYBACK_DMA,         REG_PLAYBACK_WIDTH,    REG_PLAYBACK_FORMAT};
constexpr ChannelRegisters kCapture = {REG_DMA_CAPTURE_ADDRESS, REG_DMA_CAPTURE_SIZE, REG_DMA_CAPTURE_FRAGMENT, false,
                                       INT_CAPTURE_DMA0,        REG_CAPTURE_WIDTH,    REG_CAPTURE_FORMAT};
constexpr UCHAR kChannelCountRegister = REG_PLAYBACK_CHANNELS;
constexpr UCHAR kStartRegister = REG_DMA_START;
constexpr UCHAR kResetRegister = REG_DMA_RESET;

constexpr ULONG kRates[] = {32000, 44100, 48000, 64000, 88200, 96000, 176400, 192000};

// The card's rate code for `Rate`, or -1 when the card has none.
LONG RateCode(ULONG Rate) {
    for (ULONG i = 0; i < RTL_NUMBER_OF(kRates); ++i)
        if (kRates[i] == Rate)
            return LONG(i);
    return -1;
}

// The PCM format a pin was opened with, if the card can play it.
bool ParseFormat(PKSDATAFORMAT Format, ULONG* Rate) {
    if (Format == nullptr || Format->FormatSize < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX))
        return false;
    const WAVEFORMATEX& wave = reinterpret_cast<PKSDATAFORMAT_WAVEFORMATEX>(Format)->WaveFormatEx;
    if (wave.nChannels != 2 || wave.wBitsPerSample != 16 || RateCode(wave.nSamplesPerSec) < 0)
        return false;
    *Rate = wave.nSamplesPerSec;
    return true;
}

// ====================================================================== topology miniport

LONG g_MasterVolume = 0;

NTSTATUS VolumeHandler(PPCPROPERTY_REQUEST Request) {
    if (Request->ValueSize < sizeof(LONG))
        return STATUS_BUFFER_TOO_SMALL;
    if (Request->Verb & KSPROPERTY_TYPE_GET) {
        *static_cast<PLONG>(Request->Value) = g_MasterVolume;
        Request->ValueSize = sizeof(LONG);
        return STATUS_SUCCESS;
    }
    g_MasterVolume = *static_cast<PLONG>(Request->Value);
    return STATUS_SUCCESS;
}

const PCPROPERTY_ITEM kVolumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET,
     VolumeHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kVolumeAutomation, kVolumeProperties);

const PCNODE_DESCRIPTOR kTopologyNodes[] = {
    {0, &kVolumeAutomation, &KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME},
};
PCFILTER_DESCRIPTOR g_TopologyFilter = {0,
                                        nullptr,
                                        sizeof(PCPIN_DESCRIPTOR),
                                        RTL_NUMBER_OF(testminiport::kSpeakerTopologyPins),
                                        testminiport::kSpeakerTopologyPins,
                                        sizeof(PCNODE_DESCRIPTOR),
                                        RTL_NUMBER_OF(kTopologyNodes),
                                        kTopologyNodes,
                                        RTL_NUMBER_OF(testminiport::kSpeakerTopologyConnections),
                                        testminiport::kSpeakerTopologyConnections,
                                        0,
                                        nullptr};

class CTopology : public IMiniportTopology, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CTopology);

    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override {
        *Description = &g_TopologyFilter;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY) override { return STATUS_SUCCESS; }
};

STDMETHODIMP_(NTSTATUS) CTopology::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportTopology)) {
        *Interface = PVOID(PMINIPORTTOPOLOGY(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// ====================================================================== wave stream

// One stream on one of the card's DMA channels; its position is the
// channel's current address within the buffer.
class CStream : public IMiniportWaveCyclicStream, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CStream(PUNKNOWN OuterUnknown, PUCHAR PortBase, const ChannelRegisters& Registers, PPORTWAVECYCLIC Port)
        : CUnknown(OuterUnknown), m_PortBase(PortBase), m_Registers(Registers), m_Port(Port) {
        m_Port->AddRef();
        KeInitializeTimer(&m_Timer);
        KeInitializeDpc(&m_Dpc, ServiceDpc, this);
    }
    ~CStream() override {
        StopChannel();
        KeCancelTimer(&m_Timer);
        KeFlushQueuedDpcs();
        if (m_Dma != nullptr)
            m_Dma->Release();
        if (m_ServiceGroup != nullptr)
            m_ServiceGroup->Release();
        m_Port->Release();
    }

    NTSTATUS Init(ULONG Rate, PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup) {
        m_Rate = Rate;
        NTSTATUS status = m_Port->NewMasterDmaChannel(&m_Dma, nullptr, nullptr, kMaxDmaBytes, TRUE, FALSE, Width32Bits,
                                                      MaximumDmaSpeed);
        // A whole number of 8-byte steps so each half is whole frames.
        if (NT_SUCCESS(status))
            status = m_Dma->AllocateBuffer((Rate / 4 * 4 < kMaxDmaBytes ? Rate / 4 * 4 : kMaxDmaBytes) & ~7u, nullptr);
        if (NT_SUCCESS(status))
            status = PcNewServiceGroup(&m_ServiceGroup, nullptr);
        if (!NT_SUCCESS(status))
            return status;
        m_Dma->AddRef();
        *DmaChannel = m_Dma;
        m_ServiceGroup->AddRef();
        *ServiceGroup = m_ServiceGroup;
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT Format) override {
        ULONG rate = 0;
        // The buffer was sized for the rate the pin was opened with.
        if (!ParseFormat(Format, &rate) || rate != m_Rate)
            return STATUS_INVALID_PARAMETER;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG Interval, PULONG FramingSize) override {
        *FramingSize = m_Rate * 4 * Interval / 1000;
        return Interval;
    }
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State) override {
        if (State == KSSTATE_RUN) {
            StartChannel();
            LARGE_INTEGER due;
            due.QuadPart = -LONGLONG(kServicePeriodMs) * 10000;
            KeSetTimerEx(&m_Timer, due, kServicePeriodMs, &m_Dpc);
        } else if (State == KSSTATE_PAUSE) {
            KeCancelTimer(&m_Timer);
            WRITE_PORT_UCHAR(Reg(kStartRegister), UCHAR(READ_PORT_UCHAR(Reg(kStartRegister)) & ~m_Registers.bit));
        } else if (State == KSSTATE_STOP) {
            StopChannel();
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetPosition(PULONG Position) override {
        const ULONG current = READ_PORT_ULONG(reinterpret_cast<PULONG>(Reg(m_Registers.address)));
        const ULONG base = ULONG(m_Dma->PhysicalAddress().QuadPart);
        *Position = current >= base ? current - base : 0;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) NormalizePhysicalPosition(PLONGLONG PhysicalPosition) override {
        *PhysicalPosition = *PhysicalPosition * 10000000 / (LONGLONG(m_Rate) * 4);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) Silence(PVOID Buffer, ULONG ByteCount) override { std::memset(Buffer, 0, ByteCount); }

private:
    static VOID ServiceDpc(PKDPC, PVOID Context, PVOID, PVOID) {
        auto* stream = static_cast<CStream*>(Context);
        stream->m_Port->Notify(stream->m_ServiceGroup);
    }

    PUCHAR Reg(ULONG Offset) const { return m_PortBase + Offset; }

    // Programs the channel from the buffer and format, then sets its start bit.
    VOID StartChannel() {
        const ULONG bytes = m_Dma->BufferSize();
        const ULONG bus = ULONG(m_Dma->PhysicalAddress().QuadPart);
        const UCHAR code = UCHAR(RateCode(m_Rate));
        if (m_Registers.bit == kPlayback.bit)
            WRITE_PORT_UCHAR(Reg(kChannelCountRegister), 0);
        WRITE_PORT_UCHAR(Reg(m_Registers.rateRegister), code);
        WRITE_PORT_ULONG(reinterpret_cast<PULONG>(Reg(m_Registers.address)), bus);
        if (m_Registers.dwordCounts) {
            WRITE_PORT_ULONG(reinterpret_cast<PULONG>(Reg(m_Registers.size)), bytes / 4 - 1);
            WRITE_PORT_ULONG(reinterpret_cast<PULONG>(Reg(m_Registers.fragment)), bytes / 8 - 1);
        } else {
            WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(Reg(m_Registers.size)), USHORT(bytes / 4 - 1));
            WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(Reg(m_Registers.fragment)), USHORT(bytes / 8 - 1));
        }
        WRITE_PORT_UCHAR(Reg(kStartRegister), UCHAR(READ_PORT_UCHAR(Reg(kStartRegister)) | m_Registers.bit));
    }
    // Clears the start bit and resets the channel, so the next run begins at the buffer's start.
    VOID StopChannel() {
        KeCancelTimer(&m_Timer);
        WRITE_PORT_UCHAR(Reg(kStartRegister), UCHAR(READ_PORT_UCHAR(Reg(kStartRegister)) & ~m_Registers.bit));
        WRITE_PORT_UCHAR(Reg(kResetRegister), m_Registers.bit);
        WRITE_PORT_UCHAR(Reg(kResetRegister), 0);
    }

    PUCHAR m_PortBase;
    ChannelRegisters m_Registers;
    PPORTWAVECYCLIC m_Port;
    PDMACHANNEL m_Dma = nullptr;
    PSERVICEGROUP m_ServiceGroup = nullptr;
    ULONG m_Rate = 0;
    KTIMER m_Timer;
    KDPC m_Dpc;
};

STDMETHODIMP_(NTSTATUS) CStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveCyclicStream)) {
        *Interface = PVOID(PMINIPORTWAVECYCLICSTREAM(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// ====================================================================== wave miniport

const KSDATARANGE_AUDIO kPcmRange = {{{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                       KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
                                     2,
                                     16,
                                     16,
                                     32000,
                                     192000};
const PKSDATARANGE kPcmRanges[] = {PKSDATARANGE(&kPcmRange)};

PCPIN_DESCRIPTOR StreamPin(KSPIN_DATAFLOW Flow) {
    PCPIN_DESCRIPTOR pin{};
    pin.MaxGlobalInstanceCount = 1;
    pin.MaxFilterInstanceCount = 1;
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = kPcmRanges;
    pin.KsPinDescriptor.DataFlow = Flow;
    pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
    pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    return pin;
}

const PCPIN_DESCRIPTOR kWavePins[] = {
    StreamPin(KSPIN_DATAFLOW_IN),                                    // render
    testminiport::BridgePin(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO),  // to the topology filter
    StreamPin(KSPIN_DATAFLOW_OUT),                                   // capture
    testminiport::BridgePin(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO),   // the line input
};
const PCCONNECTION_DESCRIPTOR kWaveConnections[] = {
    {PCFILTER_NODE, kRenderPin, PCFILTER_NODE, 1},
    {PCFILTER_NODE, 3, PCFILTER_NODE, kCapturePin},
};
PCFILTER_DESCRIPTOR g_WaveFilter = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR),        RTL_NUMBER_OF(kWavePins), kWavePins, sizeof(PCNODE_DESCRIPTOR),
    0, nullptr, RTL_NUMBER_OF(kWaveConnections), kWaveConnections,         0,         nullptr};

class CWave : public IMiniportWaveCyclic, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CWave);
    ~CWave() override {
        if (m_Port != nullptr)
            m_Port->Release();
    }

    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override {
        *Description = &g_WaveFilter;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) override {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR ports = ResourceList->FindTranslatedPort(0);
        if (ports == nullptr)
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        m_PortBase = reinterpret_cast<PUCHAR>(ULONG_PTR(ports->u.Port.Start.QuadPart));
        m_Port = Port;
        m_Port->AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS)
    NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG, BOOLEAN Capture,
              PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup) override {
        ULONG rate = 0;
        if (!ParseFormat(DataFormat, &rate))
            return STATUS_INVALID_PARAMETER;
        auto* stream = new (PoolType, kTag) CStream(OuterUnknown, m_PortBase, Capture ? kCapture : kPlayback, m_Port);
        if (stream == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        stream->NonDelegatingAddRef();
        const NTSTATUS status = stream->Init(rate, DmaChannel, ServiceGroup);
        if (!NT_SUCCESS(status)) {
            stream->NonDelegatingRelease();
            return status;
        }
        *Stream = stream;
        return STATUS_SUCCESS;
    }

private:
    PPORTWAVECYCLIC m_Port = nullptr;
    PUCHAR m_PortBase = nullptr;
};

STDMETHODIMP_(NTSTATUS) CWave::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveCyclic)) {
        *Interface = PVOID(PMINIPORTWAVECYCLIC(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// ====================================================================== adapter

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList) {
    auto* topology = new (NonPagedPool, kTag) CTopology(nullptr);
    if (topology == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    topology->NonDelegatingAddRef();
    auto* wave = new (NonPagedPool, kTag) CWave(nullptr);
    if (wave == nullptr) {
        topology->NonDelegatingRelease();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    wave->NonDelegatingAddRef();
    const NTSTATUS status = testminiport::InstallTopologyWavePair(DeviceObject, Irp, ResourceList, WSTR("Topology"),
                                                                  topology->GetNonDelegatingUnknown(), WSTR("Wave"),
                                                                  wave->GetNonDelegatingUnknown());
    topology->NonDelegatingRelease();
    wave->NonDelegatingRelease();
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    return PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, 4, PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

// ====================================================================== private requests

struct MappedBlock {
    PVOID block;
    PMDL mdl;
    PVOID userAddress;
    HANDLE process;  // the client it is mapped for
};
MappedBlock g_Mapped = {};

VOID ReleaseMapping() {
    if (g_Mapped.userAddress != nullptr)
        MmUnmapLockedPages(g_Mapped.userAddress, g_Mapped.mdl);
    if (g_Mapped.mdl != nullptr)
        IoFreeMdl(g_Mapped.mdl);
    if (g_Mapped.block != nullptr)
        ExFreePoolWithTag(g_Mapped.block, kTag);
    g_Mapped = {};
}

NTSTATUS SignalEvent(PVOID Buffer, ULONG InputLength) {
    if (InputLength < sizeof(ULONGLONG))
        return STATUS_BUFFER_TOO_SMALL;
    ULONGLONG value = 0;
    std::memcpy(&value, Buffer, sizeof(value));
    PKEVENT event = nullptr;
    const NTSTATUS status =
        ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(ULONG_PTR(value)), EVENT_MODIFY_STATE, *ExEventObjectType,
                                  UserMode, reinterpret_cast<PVOID*>(&event), nullptr);
    if (!NT_SUCCESS(status))
        return status;
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(event);
    return STATUS_SUCCESS;
}

// A client that ends takes its view of the block with it.
VOID ProcessNotify(PEPROCESS Process, HANDLE ProcessId, PPS_CREATE_NOTIFY_INFO CreateInfo) {
    if (CreateInfo == nullptr && g_Mapped.block != nullptr && g_Mapped.process == ProcessId)
        ReleaseMapping();
}

NTSTATUS MapBlock(PVOID Buffer, ULONG OutputLength, ULONG_PTR* Information) {
    if (OutputLength < sizeof(ULONGLONG))
        return STATUS_BUFFER_TOO_SMALL;
    ReleaseMapping();
    g_Mapped.block = ExAllocatePoolWithTag(NonPagedPool, kMappedBlockBytes, kTag);
    if (g_Mapped.block == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG i = 0; i < kMappedBlockBytes; ++i)
        static_cast<PUCHAR>(g_Mapped.block)[i] = UCHAR(i);
    g_Mapped.mdl = IoAllocateMdl(g_Mapped.block, kMappedBlockBytes, FALSE, FALSE, nullptr);
    if (g_Mapped.mdl == nullptr) {
        ReleaseMapping();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MmBuildMdlForNonPagedPool(g_Mapped.mdl);
    g_Mapped.userAddress =
        MmMapLockedPagesSpecifyCache(g_Mapped.mdl, UserMode, MmCached, nullptr, FALSE, HighPagePriority);
    if (g_Mapped.userAddress == nullptr) {
        ReleaseMapping();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    g_Mapped.process = PsGetCurrentProcessId();
    const ULONGLONG address = ULONGLONG(ULONG_PTR(g_Mapped.userAddress));
    std::memcpy(Buffer, &address, sizeof(address));
    *Information = sizeof(address);
    return STATUS_SUCCESS;
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (code != IOCTL_HOSTTEST_SIGNAL_EVENT && code != IOCTL_HOSTTEST_MAP_BLOCK)
        return PcDispatchIrp(DeviceObject, Irp);
    ULONG_PTR information = 0;
    const NTSTATUS status =
        code == IOCTL_HOSTTEST_SIGNAL_EVENT
            ? SignalEvent(Irp->AssociatedIrp.SystemBuffer, stack->Parameters.DeviceIoControl.InputBufferLength)
            : MapBlock(Irp->AssociatedIrp.SystemBuffer, stack->Parameters.DeviceIoControl.OutputBufferLength,
                       &information);
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        ReleaseMapping();
        PsSetCreateProcessNotifyRoutineEx(ProcessNotify, TRUE);
    }
    return PcDispatchIrp(DeviceObject, Irp);
}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    const NTSTATUS status = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
    if (!NT_SUCCESS(status))
        return status;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    return PsSetCreateProcessNotifyRoutineEx(ProcessNotify, FALSE);
}

}  // namespace hosttestdriver
