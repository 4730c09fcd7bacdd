// The port-class tests' adapter: a topology and a wave miniport that record what the ports ask.
#include "test_adapter.h"

#include "testminiport.h"

#include <cstring>

#include "wdk/sim.h"

namespace testadapter {

namespace {

constexpr ULONG kTag = 'tseT';

State g_State;

// ====================================================================== topology miniport

NTSTATUS VolumeHandler(PPCPROPERTY_REQUEST Request) {
    RecordedPropertyRequest r{Request->MajorTarget, Request->MinorTarget,   Request->Node,
                              Request->Verb,        Request->InstanceSize,  0,
                              Request->ValueSize,   Request->Irp != nullptr};
    if (Request->InstanceSize >= sizeof(LONG))
        r.channel = *static_cast<PLONG>(Request->Instance);
    g_State.propertyRequests.push_back(r);

    if (Request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        const ULONG full =
            sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + sizeof(KSPROPERTY_STEPPING_LONG);
        if (Request->ValueSize < full)
            return STATUS_BUFFER_TOO_SMALL;
        auto* description = static_cast<PKSPROPERTY_DESCRIPTION>(Request->Value);
        description->AccessFlags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
        description->DescriptionSize = full;
        description->PropTypeSet.Set = KSPROPTYPESETID_General;
        description->MembersListCount = 1;
        auto* members = reinterpret_cast<PKSPROPERTY_MEMBERSHEADER>(description + 1);
        *members = {KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1, 0};
        auto* range = reinterpret_cast<PKSPROPERTY_STEPPING_LONG>(members + 1);
        range->SteppingDelta = 0x8000;
        range->Bounds.SignedMinimum = -96 * 65536;
        range->Bounds.SignedMaximum = 0;
        Request->ValueSize = full;
        return STATUS_SUCCESS;
    }
    if (Request->ValueSize < sizeof(LONG))
        return STATUS_BUFFER_TOO_SMALL;
    if (Request->Verb & KSPROPERTY_TYPE_GET) {
        *static_cast<PLONG>(Request->Value) = g_State.volume;
        Request->ValueSize = sizeof(LONG);
        return STATUS_SUCCESS;
    }
    g_State.volume = *static_cast<PLONG>(Request->Value);
    return STATUS_SUCCESS;
}

const PCPROPERTY_ITEM kVolumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, VolumeHandler},
};
const PCEVENT_ITEM kVolumeEvents[] = {
    {&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_BASICSUPPORT,
     nullptr},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(kVolumeAutomation, kVolumeProperties, kVolumeEvents);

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

class CTestTopology : public IMiniportTopology, public IPowerNotify, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CTestTopology);

    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE PowerState) override {
        g_State.miniportPower.push_back(PowerState.DeviceState);
    }

    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override {
        *Description = &g_TopologyFilter;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY Port) override {
        g_State.topologyMiniport = static_cast<PMINIPORTTOPOLOGY>(this);
        g_State.topologyPort = Port;
        return STATUS_SUCCESS;
    }
};

STDMETHODIMP_(NTSTATUS) CTestTopology::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportTopology)) {
        *Interface = PVOID(PMINIPORTTOPOLOGY(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    if (IsEqualGUIDAligned(InterfaceId, IID_IPowerNotify)) {
        *Interface = PVOID(PPOWERNOTIFY(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// ====================================================================== wave miniport and stream

// The stream is its own DMA channel and records every copy the port makes.
class CTestStream : public IMiniportWaveCyclicStream, public IDmaChannel, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CTestStream(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown) {}
    ~CTestStream() override {
        if (m_Buffer != nullptr)
            ExFreePoolWithTag(m_Buffer, kTag);
        g_State.dmaBuffer = nullptr;
    }
    NTSTATUS Init() { return AllocateBuffer(kDmaBufferBytes, nullptr); }

    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG Interval, PULONG FramingSize) override {
        *FramingSize = 48000 * 4 * Interval / 1000;
        return Interval;
    }
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State) override {
        g_State.streamStates.push_back(State);
        if (State == KSSTATE_STOP)
            g_State.hardwarePosition = 0;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetPosition(PULONG Position) override {
        *Position = g_State.hardwarePosition;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) NormalizePhysicalPosition(PLONGLONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(void) Silence(PVOID Buffer, ULONG ByteCount) override { std::memset(Buffer, 0, ByteCount); }

    STDMETHODIMP_(NTSTATUS) AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS) override {
        m_Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, BufferSize, kTag));
        if (m_Buffer == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        std::memset(m_Buffer, 0, BufferSize);
        m_Size = BufferSize;
        g_State.dmaBuffer = m_Buffer;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) FreeBuffer() override {}
    STDMETHODIMP_(ULONG) TransferCount() override { return m_Size; }
    STDMETHODIMP_(ULONG) MaximumBufferSize() override { return m_Size; }
    STDMETHODIMP_(ULONG) AllocatedBufferSize() override { return m_Size; }
    STDMETHODIMP_(ULONG) BufferSize() override { return m_Size; }
    STDMETHODIMP_(void) SetBufferSize(ULONG) override {}
    STDMETHODIMP_(PVOID) SystemAddress() override { return m_Buffer; }
    STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override { return MmGetPhysicalAddress(m_Buffer); }
    STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override { return nullptr; }
    STDMETHODIMP_(void) CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override {
        auto* to = static_cast<PUCHAR>(Destination);
        if (to < m_Buffer || to + ByteCount > m_Buffer + m_Size)
            return;
        std::memcpy(to, Source, ByteCount);
        g_State.copies.push_back(CopyRecord{ULONG(to - m_Buffer), std::vector<UCHAR>(to, to + ByteCount)});
    }
    STDMETHODIMP_(void) CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override {
        std::memcpy(Destination, Source, ByteCount);
    }

private:
    PUCHAR m_Buffer = nullptr;
    ULONG m_Size = 0;
};

STDMETHODIMP_(NTSTATUS) CTestStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveCyclicStream)) {
        *Interface = PVOID(PMINIPORTWAVECYCLICSTREAM(this));
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IDmaChannel)) {
        *Interface = PVOID(PDMACHANNEL(this));
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

const KSDATARANGE_AUDIO kPcmRange = {{{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                       KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
                                     2,
                                     16,
                                     16,
                                     8000,
                                     48000};
const PKSDATARANGE kPcmRanges[] = {PKSDATARANGE(&kPcmRange)};

NTSTATUS SamplingRateHandler(PPCPROPERTY_REQUEST Request) {
    g_State.propertyRequests.push_back(RecordedPropertyRequest{Request->MajorTarget, Request->MinorTarget,
                                                               Request->Node, Request->Verb, Request->InstanceSize, 0,
                                                               Request->ValueSize, Request->Irp != nullptr});
    if (Request->ValueSize < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    *static_cast<PULONG>(Request->Value) = 48000;
    Request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

const PCPROPERTY_ITEM kStreamProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, PCPROPERTY_ITEM_FLAG_GET, SamplingRateHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kStreamAutomation, kStreamProperties);

PCPIN_DESCRIPTOR StreamPin(KSPIN_DATAFLOW Flow) {
    PCPIN_DESCRIPTOR pin{};
    pin.MaxGlobalInstanceCount = 1;
    pin.MaxFilterInstanceCount = 1;
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = kPcmRanges;
    pin.KsPinDescriptor.DataFlow = Flow;
    pin.AutomationTable = &kStreamAutomation;
    pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
    pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    return pin;
}

const PCPIN_DESCRIPTOR kWavePins[] = {
    StreamPin(KSPIN_DATAFLOW_IN),                                    // 0: render
    testminiport::BridgePin(KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO),  // 1: to the topology filter
    StreamPin(KSPIN_DATAFLOW_OUT),                                   // 2: capture
    testminiport::BridgePin(KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO),   // 3: from the topology filter
};
const PCCONNECTION_DESCRIPTOR kWaveConnections[] = {
    {PCFILTER_NODE, 0, PCFILTER_NODE, 1},
    {PCFILTER_NODE, 3, PCFILTER_NODE, 2},
};
PCFILTER_DESCRIPTOR g_WaveFilter = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR),        RTL_NUMBER_OF(kWavePins), kWavePins, sizeof(PCNODE_DESCRIPTOR),
    0, nullptr, RTL_NUMBER_OF(kWaveConnections), kWaveConnections,         0,         nullptr};

class CTestWave : public IMiniportWaveCyclic, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CTestWave);
    ~CTestWave() override {
        if (m_ServiceGroup != nullptr)
            m_ServiceGroup->Release();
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
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC Port) override {
        m_Port = Port;
        m_Port->AddRef();
        g_State.wavePort = Port;
        NTSTATUS status = PcNewServiceGroup(&m_ServiceGroup, nullptr);
        g_State.serviceGroup = m_ServiceGroup;
        return status;
    }
    STDMETHODIMP_(NTSTATUS)
    NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG, BOOLEAN,
              PKSDATAFORMAT, PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup) override {
        auto* stream = new (PoolType, kTag) CTestStream(OuterUnknown);
        if (stream == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        stream->NonDelegatingAddRef();
        NTSTATUS status = stream->Init();
        if (!NT_SUCCESS(status)) {
            stream->NonDelegatingRelease();
            return status;
        }
        *Stream = stream;
        g_State.stream = *Stream;
        stream->QueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(DmaChannel));
        *ServiceGroup = m_ServiceGroup;
        m_ServiceGroup->AddRef();
        return STATUS_SUCCESS;
    }

private:
    PPORTWAVECYCLIC m_Port = nullptr;
    PSERVICEGROUP m_ServiceGroup = nullptr;
};

STDMETHODIMP_(NTSTATUS) CTestWave::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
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

class CTestAdapterPower : public IAdapterPowerManagement, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CTestAdapterPower);

    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override {
        g_State.adapterPower.push_back(NewState.DeviceState);
    }
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }
};

STDMETHODIMP_(NTSTATUS) CTestAdapterPower::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IAdapterPowerManagement)) {
        *Interface = PVOID(PADAPTERPOWERMANAGEMENT(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS InterruptService(PINTERRUPTSYNC, PVOID) {
    if (!g_State.adapterInterruptPending)
        return STATUS_UNSUCCESSFUL;
    g_State.adapterInterruptPending = false;
    g_State.interrupts++;
    g_State.interruptIrql = KeGetCurrentIrql();
    wdk::SetInterruptLine(kInterruptVector, false);
    return STATUS_SUCCESS;
}

// The UART's own resources: its two ports out of the adapter's range and the
// adapter's interrupt.
NTSTATUS InstallUart(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList) {
    PRESOURCELIST uartResources = nullptr;
    NTSTATUS status = PcNewResourceSublist(&uartResources, nullptr, PagedPool, ResourceList, 2);
    if (NT_SUCCESS(status))
        status = uartResources->AddPortFromParent(ResourceList, 0);
    if (NT_SUCCESS(status))
        status = uartResources->AddInterruptFromParent(ResourceList, 0);
    if (NT_SUCCESS(status)) {
        for (PCM_RESOURCE_LIST list : {uartResources->TranslatedList(), uartResources->UntranslatedList()}) {
            PCM_PARTIAL_RESOURCE_DESCRIPTOR port = &list->List[0].PartialResourceList.PartialDescriptors[0];
            port->u.Port.Start.QuadPart = LONGLONG(kUartBase);
            port->u.Port.Length = 2;
        }
    }
    PPORT port = nullptr;
    PMINIPORT miniport = nullptr;
    if (NT_SUCCESS(status))
        status = PcNewPort(&port, CLSID_PortDMus);
    if (NT_SUCCESS(status))
        status = PcNewMiniport(&miniport, CLSID_MiniportDriverDMusUART);
    if (NT_SUCCESS(status))
        status = port->Init(DeviceObject, Irp, miniport, nullptr, uartResources);
    if (NT_SUCCESS(status))
        status = PcRegisterSubdevice(DeviceObject, const_cast<PWSTR>(WSTR("Uart")), port);
    if (miniport != nullptr)
        miniport->Release();
    if (port != nullptr)
        port->Release();
    if (uartResources != nullptr)
        uartResources->Release();
    return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList) {
    auto* topology = new (NonPagedPool, kTag) CTestTopology(nullptr);
    auto* wave = new (NonPagedPool, kTag) CTestWave(nullptr);
    topology->NonDelegatingAddRef();
    wave->NonDelegatingAddRef();
    NTSTATUS status = testminiport::InstallTopologyWavePair(DeviceObject, Irp, nullptr, WSTR("TestTopology"),
                                                            topology->GetNonDelegatingUnknown(), WSTR("TestWave"),
                                                            wave->GetNonDelegatingUnknown());
    topology->NonDelegatingRelease();
    wave->NonDelegatingRelease();
    if (!NT_SUCCESS(status))
        return status;

    auto* power = new (NonPagedPool, kTag) CTestAdapterPower(nullptr);
    power->NonDelegatingAddRef();
    status = PcRegisterAdapterPowerManagement(power->GetNonDelegatingUnknown(), DeviceObject);
    power->NonDelegatingRelease();
    if (!NT_SUCCESS(status))
        return status;

    status = PcNewInterruptSync(&g_State.interruptSync, nullptr, ResourceList, 0, InterruptSyncModeNormal);
    if (NT_SUCCESS(status))
        status = g_State.interruptSync->RegisterServiceRoutine(InterruptService, nullptr, FALSE);
    if (NT_SUCCESS(status))
        status = g_State.interruptSync->Connect();
    if (!NT_SUCCESS(status))
        return status;
    return InstallUart(DeviceObject, Irp, ResourceList);
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    return PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, 10, PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

VOID ReleaseMapping() {
    if (g_State.userAddress != nullptr)
        MmUnmapLockedPages(g_State.userAddress, g_State.mappedMdl);
    if (g_State.mappedMdl != nullptr)
        IoFreeMdl(g_State.mappedMdl);
    if (g_State.mappedBlock != nullptr)
        ExFreePoolWithTag(g_State.mappedBlock, kTag);
    g_State.userAddress = nullptr;
    g_State.mappedMdl = nullptr;
    g_State.mappedBlock = nullptr;
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_TEST_MAP_BLOCK)
        return PcDispatchIrp(DeviceObject, Irp);
    g_State.lastInputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    g_State.lastOutputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    g_State.lastSystemBufferOffset = wdk::ArenaOffsetOf(Irp->AssociatedIrp.SystemBuffer);
    NTSTATUS status = STATUS_SUCCESS;
    ReleaseMapping();
    g_State.mappedBlock = ExAllocatePoolWithTag(NonPagedPool, kMappedBlockBytes, kTag);
    g_State.mappedMdl = IoAllocateMdl(g_State.mappedBlock, kMappedBlockBytes, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(g_State.mappedMdl);
    g_State.userAddress =
        MmMapLockedPagesSpecifyCache(g_State.mappedMdl, UserMode, MmCached, nullptr, FALSE, HighPagePriority);
    if (g_State.userAddress == nullptr)
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status) && stack->Parameters.DeviceIoControl.OutputBufferLength >= sizeof(ULONGLONG))
        std::memcpy(Irp->AssociatedIrp.SystemBuffer, &g_State.userAddress, sizeof(ULONGLONG));
    // Reports more than the caller's buffer: the I/O manager must not return it.
    Irp->IoStatus.Information = NT_SUCCESS(status) ? 64 : 0;
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        if (g_State.interruptSync != nullptr) {
            g_State.interruptSync->Disconnect();
            g_State.interruptSync->Release();
            g_State.interruptSync = nullptr;
        }
        ReleaseMapping();
    }
    return PcDispatchIrp(DeviceObject, Irp);
}

}  // namespace

State& Recorded() {
    return g_State;
}

VOID ResetRecorded() {
    g_State = State{};
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    NTSTATUS status = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
    if (!NT_SUCCESS(status))
        return status;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    return STATUS_SUCCESS;
}

}  // namespace testadapter
