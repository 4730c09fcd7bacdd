// The MIDI and DirectMusic ports with their pins, and the MPU-401 UART
// miniports: bytes a client writes to the render pin go out of the UART's data
// port, bytes the UART receives reach the capture pin through the interrupt and
// the service group.
#include <algorithm>
#include <cstring>

#include "port.h"

namespace portcls {

namespace {

constexpr ULONG kMidiTag = Tag("PcMi");
constexpr ULONG kMidiRingBytes = 4096;

// ====================================================================== pins and ports

class CMidiPin : public CPinFile {
public:
    CMidiPin(CFilterFile* Filter, ULONG PinId, bool Capture) : CPinFile(Filter, PinId), m_Capture(Capture) {
        KeInitializeSpinLock(&m_Lock);
    }
    ~CMidiPin() override {
        if (m_Stream != nullptr)
            m_Stream->Release();
        if (m_ServiceGroup != nullptr)
            m_ServiceGroup->Release();
    }
    NTSTATUS Init(PMINIPORTMIDI Miniport, PKSDATAFORMAT Format) {
        return Miniport->NewStream(&m_Stream, nullptr, NonPagedPool, m_PinId, m_Capture, Format, &m_ServiceGroup);
    }
    PSERVICEGROUP ServiceGroup() const { return m_ServiceGroup; }

    VOID Close() override;
    PUNKNOWN StreamUnknown() override { return m_Stream; }
    NTSTATUS PinProperty(PKSPROPERTY Property, ULONG, PVOID Value, ULONG ValueLength, ULONG_PTR* Information) override {
        if (!IsEqualGUIDAligned(Property->Set, KSPROPSETID_Connection) || Property->Id != KSPROPERTY_CONNECTION_STATE)
            return STATUS_NOT_FOUND;
        if (Property->Flags & KSPROPERTY_TYPE_GET)
            return ReturnValue(&m_State, sizeof(m_State), Value, ValueLength, Information);
        if (!(Property->Flags & KSPROPERTY_TYPE_SET))
            return STATUS_INVALID_DEVICE_REQUEST;
        if (ValueLength < sizeof(KSSTATE))
            return STATUS_BUFFER_TOO_SMALL;
        return SetClientState(*static_cast<PKSSTATE>(Value));
    }
    ULONG WriteData(const VOID* Data, ULONG Bytes) override {
        if (m_Capture || m_State != KSSTATE_RUN)
            return 0;
        ULONG written = 0;
        m_Stream->Write(const_cast<PVOID>(Data), Bytes, &written);
        return written;
    }
    ULONG ReadData(PVOID Data, ULONG Bytes) override {
        KIRQL old;
        KeAcquireSpinLock(&m_Lock, &old);
        const ULONG n = ULONG(std::min<ULONGLONG>(Bytes, m_Written - m_Read));
        for (ULONG i = 0; i < n; ++i)
            static_cast<PUCHAR>(Data)[i] = m_Ring[(m_Read++) % kMidiRingBytes];
        KeReleaseSpinLock(&m_Lock, old);
        return n;
    }
    // At DISPATCH_LEVEL: take what the capture stream has received.
    VOID Service() {
        if (!m_Capture || m_State != KSSTATE_RUN)
            return;
        UCHAR buffer[64];
        ULONG read;
        while (NT_SUCCESS(m_Stream->Read(buffer, sizeof(buffer), &read)) && read != 0) {
            KeAcquireSpinLockAtDpcLevel(&m_Lock);
            for (ULONG i = 0; i < read; ++i)
                m_Ring[(m_Written++) % kMidiRingBytes] = buffer[i];
            if (m_Written - m_Read > kMidiRingBytes)
                m_Read = m_Written - kMidiRingBytes;
            KeReleaseSpinLockFromDpcLevel(&m_Lock);
        }
    }

protected:
    NTSTATUS SetState(KSSTATE Target) override {
        while (m_State != Target) {
            const KSSTATE next = KSSTATE(m_State < Target ? m_State + 1 : m_State - 1);
            const NTSTATUS status = m_Stream->SetState(next);
            if (!NT_SUCCESS(status))
                return status;
            m_State = next;
        }
        return STATUS_SUCCESS;
    }
    KSSTATE State() const override { return m_State; }

private:
    bool m_Capture;
    PMINIPORTMIDISTREAM m_Stream = nullptr;
    PSERVICEGROUP m_ServiceGroup = nullptr;
    KSSTATE m_State = KSSTATE_STOP;
    KSPIN_LOCK m_Lock;
    UCHAR m_Ring[kMidiRingBytes] = {};
    ULONGLONG m_Written = 0;
    ULONGLONG m_Read = 0;
};

// The MIDI port; the DirectMusic port is the same port under its own class id
// (it drives MIDI miniports, the DirectMusic UART miniport among them).
class CPortMidi : public CPortBase<IPortMidi>, public IServiceSink {
public:
    explicit CPortMidi(PUNKNOWN OuterUnknown) : CPortBase(OuterUnknown) { KeInitializeSpinLock(&m_PinLock); }
    ~CPortMidi() override { DropServiceGroup(); }

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID InterfaceId, PVOID* Interface) override {
        return GetOuterUnknown()->QueryInterface(InterfaceId, Interface);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return GetOuterUnknown()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return GetOuterUnknown()->Release(); }
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override {
        if (IsEqualGUIDAligned(InterfaceId, IID_IServiceSink)) {
            *Interface = PVOID(static_cast<PSERVICESINK>(this));
            NonDelegatingAddRef();
            return STATUS_SUCCESS;
        }
        return QueryCommon(InterfaceId, IID_IPortMidi, Interface);
    }

    STDMETHODIMP_(void) Notify(PSERVICEGROUP ServiceGroup) override {
        if (ServiceGroup != nullptr)
            ServiceGroup->RequestService();
        else
            RequestService();
    }
    STDMETHODIMP_(void) RegisterServiceGroup(PSERVICEGROUP ServiceGroup) override {
        if (ServiceGroup == m_ServiceGroup)
            return;
        DropServiceGroup();
        if (ServiceGroup == nullptr)
            return;
        ServiceGroup->AddRef();
        ServiceGroup->AddMember(this);
        m_ServiceGroup = ServiceGroup;
    }
    // The miniport received bytes: the capture pins take them.
    STDMETHODIMP_(void) RequestService() override {
        if (m_Miniport != nullptr)
            m_Miniport->Service();
        KeAcquireSpinLockAtDpcLevel(&m_PinLock);
        for (CMidiPin* pin : m_Pins)
            pin->Service();
        KeReleaseSpinLockFromDpcLevel(&m_PinLock);
    }

    PMINIPORT Miniport() override { return m_Miniport; }
    const GUID* DefaultCategories(ULONG* Count) override {
        static const GUID categories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE};
        *Count = RTL_NUMBER_OF(categories);
        return categories;
    }
    NTSTATUS CreatePin(CFilterFile* Filter, ULONG PinId, PKSPIN_CONNECT, PKSDATAFORMAT Format,
                       CPinFile** Pin) override {
        const bool capture = this->Pin(PinId)->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
        auto* pin = new CMidiPin(Filter, PinId, capture);
        NTSTATUS status = pin->Init(m_Miniport, Format);
        if (!NT_SUCCESS(status)) {
            delete pin;
            return status;
        }
        if (pin->ServiceGroup() != nullptr)
            RegisterServiceGroup(pin->ServiceGroup());
        KIRQL old;
        KeAcquireSpinLock(&m_PinLock, &old);
        m_Pins.push_back(pin);
        KeReleaseSpinLock(&m_PinLock, old);
        *Pin = pin;
        return STATUS_SUCCESS;
    }
    VOID PinGone(CMidiPin* Pin) {
        KIRQL old;
        KeAcquireSpinLock(&m_PinLock, &old);
        m_Pins.erase(std::remove(m_Pins.begin(), m_Pins.end(), Pin), m_Pins.end());
        KeReleaseSpinLock(&m_PinLock, old);
    }

protected:
    NTSTATUS InitMiniport(PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override {
        NTSTATUS status = UnknownMiniport->QueryInterface(IID_IMiniportMidi, reinterpret_cast<PVOID*>(&m_Miniport));
        if (!NT_SUCCESS(status))
            return status;
        m_MiniportUnknown = m_Miniport;
        PSERVICEGROUP group = nullptr;
        status = m_Miniport->Init(UnknownAdapter, ResourceList, this, &group);
        if (!NT_SUCCESS(status)) {
            ReleaseMiniport();
            return status;
        }
        if (group != nullptr) {
            RegisterServiceGroup(group);
            group->Release();
        }
        return status;
    }
    VOID ReleaseMiniport() override {
        DropServiceGroup();
        m_Miniport = nullptr;
        CPortBase::ReleaseMiniport();
    }

private:
    VOID DropServiceGroup() {
        if (m_ServiceGroup == nullptr)
            return;
        m_ServiceGroup->RemoveMember(this);
        m_ServiceGroup->Release();
        m_ServiceGroup = nullptr;
    }

    PMINIPORTMIDI m_Miniport = nullptr;
    PSERVICEGROUP m_ServiceGroup = nullptr;
    KSPIN_LOCK m_PinLock;
    std::vector<CMidiPin*> m_Pins;
};

VOID CMidiPin::Close() {
    m_Filter->Port()->UntrackPin(this);
    SetClientState(KSSTATE_STOP);
    CFilterFile* filter = m_Filter;
    const ULONG pinId = m_PinId;
    static_cast<CPortMidi*>(filter->Port())->PinGone(this);
    delete this;
    filter->PinClosed(pinId);
}

// ====================================================================== the UART miniports

constexpr UCHAR kUartStatusOutputBusy = 0x40;  // DRR: the UART cannot take a byte
constexpr UCHAR kUartStatusInputEmpty = 0x80;  // DSR: no received byte waiting
constexpr UCHAR kUartCommandReset = 0xFF;
constexpr UCHAR kUartCommandEnterUart = 0x3F;
constexpr UCHAR kUartAcknowledge = 0xFE;
constexpr ULONG kUartFifoBytes = 256;

class CMiniportUart;

class CMiniportUartStream : public IMiniportMidiStream, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CMiniportUartStream(CMiniportUart* Miniport, bool Capture);
    ~CMiniportUartStream() override;

    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) override;
    STDMETHODIMP_(NTSTATUS) Write(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) override;

private:
    CMiniportUart* m_Miniport;
    bool m_Capture;
};

class CMiniportUart : public IMiniportMidi, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CMiniportUart(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown) {}
    ~CMiniportUart() override {
        if (m_InterruptSync != nullptr) {
            m_InterruptSync->Disconnect();
            m_InterruptSync->Release();
        }
        if (m_ServiceGroup != nullptr)
            m_ServiceGroup->Release();
        if (m_Port != nullptr)
            m_Port->Release();
    }

    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override {
        *Description = &s_Filter;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS)
    Init(PUNKNOWN, PRESOURCELIST ResourceList, PPORTMIDI Port, PSERVICEGROUP* ServiceGroup) override;
    STDMETHODIMP_(void) Service() override {}
    STDMETHODIMP_(NTSTATUS)
    NewStream(PMINIPORTMIDISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,
              PKSDATAFORMAT, PSERVICEGROUP* ServiceGroup) override {
        *Stream = nullptr;
        if (Pin != kRenderPin && Pin != kCapturePin)
            return STATUS_INVALID_PARAMETER;
        bool& open = Capture ? m_CaptureOpen : m_RenderOpen;
        if (open)
            return STATUS_DEVICE_BUSY;
        auto* stream = new (PoolType, kMidiTag) CMiniportUartStream(this, Capture != FALSE);
        if (stream == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        (void)OuterUnknown;
        stream->NonDelegatingAddRef();
        open = true;
        *Stream = stream;
        *ServiceGroup = m_ServiceGroup;
        if (m_ServiceGroup != nullptr)
            m_ServiceGroup->AddRef();
        return STATUS_SUCCESS;
    }

    VOID StreamClosed(bool Capture) { (Capture ? m_CaptureOpen : m_RenderOpen) = false; }
    ULONG ReadFifo(PUCHAR Buffer, ULONG Length);
    ULONG WriteBytes(const UCHAR* Buffer, ULONG Length);

private:
    static constexpr ULONG kRenderPin = 0;
    static constexpr ULONG kCapturePin = 2;
    static PCFILTER_DESCRIPTOR s_Filter;

    UCHAR Status() { return READ_PORT_UCHAR(m_Base + 1); }
    bool WaitInput(ULONG Microseconds);
    static NTSTATUS InterruptService(PINTERRUPTSYNC InterruptSync, PVOID DynamicContext);

    PPORTMIDI m_Port = nullptr;
    PSERVICEGROUP m_ServiceGroup = nullptr;
    PINTERRUPTSYNC m_InterruptSync = nullptr;
    PUCHAR m_Base = nullptr;
    bool m_RenderOpen = false;
    bool m_CaptureOpen = false;
    UCHAR m_Fifo[kUartFifoBytes] = {};
    ULONG m_FifoHead = 0;
    ULONG m_FifoCount = 0;
};

// ---------------------------------------------------------------------- the filter

const KSDATARANGE_MUSIC kMidiStreamRange = {{{sizeof(KSDATARANGE_MUSIC), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC,
                                              KSDATAFORMAT_SUBTYPE_MIDI, KSDATAFORMAT_SPECIFIER_NONE}},
                                            KSMUSIC_TECHNOLOGY_PORT,
                                            0,
                                            0,
                                            0xFFFF};
const KSDATARANGE kMidiBridgeRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI, KSDATAFORMAT_SPECIFIER_NONE}};
const PKSDATARANGE kMidiStreamRanges[] = {PKSDATARANGE(&kMidiStreamRange)};
const PKSDATARANGE kMidiBridgeRanges[] = {PKSDATARANGE(&kMidiBridgeRange)};

PCPIN_DESCRIPTOR MidiPin(ULONG instances, KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication,
                         const PKSDATARANGE* ranges) {
    PCPIN_DESCRIPTOR pin{};
    pin.MaxGlobalInstanceCount = instances;
    pin.MaxFilterInstanceCount = instances;
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = ranges;
    pin.KsPinDescriptor.DataFlow = flow;
    pin.KsPinDescriptor.Communication = communication;
    pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    return pin;
}

const PCPIN_DESCRIPTOR kMidiPins[] = {
    MidiPin(1, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, kMidiStreamRanges),   // 0: render stream
    MidiPin(0, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, kMidiBridgeRanges),  // 1: to the MIDI out jack
    MidiPin(1, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, kMidiStreamRanges),  // 2: capture stream
    MidiPin(0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, kMidiBridgeRanges),   // 3: from the MIDI in jack
};
const PCCONNECTION_DESCRIPTOR kMidiConnections[] = {
    {PCFILTER_NODE, 0, PCFILTER_NODE, 1},
    {PCFILTER_NODE, 3, PCFILTER_NODE, 2},
};

PCFILTER_DESCRIPTOR CMiniportUart::s_Filter = {
    0, nullptr, sizeof(PCPIN_DESCRIPTOR),        RTL_NUMBER_OF(kMidiPins), kMidiPins, sizeof(PCNODE_DESCRIPTOR),
    0, nullptr, RTL_NUMBER_OF(kMidiConnections), kMidiConnections,         0,         nullptr};

// ---------------------------------------------------------------------- the UART

STDMETHODIMP_(NTSTATUS) CMiniportUart::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportMidi)) {
        *Interface = PVOID(PMINIPORTMIDI(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

bool CMiniportUart::WaitInput(ULONG Microseconds) {
    for (ULONG waited = 0; waited < Microseconds; waited += 10) {
        if (!(Status() & kUartStatusInputEmpty))
            return true;
        KeStallExecutionProcessor(10);
    }
    return !(Status() & kUartStatusInputEmpty);
}

STDMETHODIMP_(NTSTATUS)
CMiniportUart::Init(PUNKNOWN, PRESOURCELIST ResourceList, PPORTMIDI Port, PSERVICEGROUP* ServiceGroup) {
    *ServiceGroup = nullptr;
    PCM_PARTIAL_RESOURCE_DESCRIPTOR port = ResourceList != nullptr ? ResourceList->FindTranslatedPort(0) : nullptr;
    if (port == nullptr || port->u.Port.Length < 2)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    m_Base = reinterpret_cast<PUCHAR>(ULONG_PTR(port->u.Port.Start.QuadPart));
    m_Port = Port;
    m_Port->AddRef();
    NTSTATUS status = PcNewServiceGroup(&m_ServiceGroup, nullptr);
    if (!NT_SUCCESS(status))
        return status;

    // Reset, then UART mode; each command is acknowledged with 0xFE.
    for (UCHAR command : {kUartCommandReset, kUartCommandEnterUart}) {
        WRITE_PORT_UCHAR(m_Base + 1, command);
        if (!WaitInput(1000) || READ_PORT_UCHAR(m_Base) != kUartAcknowledge)
            DbgPrint("[CMiniportUart::Init] no acknowledgement of command 0x%02X\n", command);
    }
    if (ResourceList->NumberOfInterrupts() != 0) {
        status = PcNewInterruptSync(&m_InterruptSync, nullptr, ResourceList, 0, InterruptSyncModeNormal);
        if (NT_SUCCESS(status))
            status = m_InterruptSync->RegisterServiceRoutine(InterruptService, this, FALSE);
        if (NT_SUCCESS(status))
            status = m_InterruptSync->Connect();
        if (!NT_SUCCESS(status))
            return status;
    }
    *ServiceGroup = m_ServiceGroup;
    m_ServiceGroup->AddRef();
    return STATUS_SUCCESS;
}

// At the device's IRQL: drain the UART's input into the FIFO.
NTSTATUS CMiniportUart::InterruptService(PINTERRUPTSYNC, PVOID DynamicContext) {
    auto* self = static_cast<CMiniportUart*>(DynamicContext);
    bool received = false;
    while (!(self->Status() & kUartStatusInputEmpty)) {
        const UCHAR byte = READ_PORT_UCHAR(self->m_Base);
        received = true;
        if (self->m_FifoCount == kUartFifoBytes)
            continue;  // the oldest bytes stay; new ones are lost
        self->m_Fifo[(self->m_FifoHead + self->m_FifoCount++) % kUartFifoBytes] = byte;
    }
    if (!received)
        return STATUS_UNSUCCESSFUL;
    self->m_Port->Notify(self->m_ServiceGroup);
    return STATUS_SUCCESS;
}

ULONG CMiniportUart::ReadFifo(PUCHAR Buffer, ULONG Length) {
    struct Args {
        CMiniportUart* Self;
        PUCHAR Buffer;
        ULONG Length;
        ULONG Read;
    } args{this, Buffer, Length, 0};
    auto take = [](PINTERRUPTSYNC, PVOID Context) -> NTSTATUS {
        auto* a = static_cast<Args*>(Context);
        while (a->Read < a->Length && a->Self->m_FifoCount != 0) {
            a->Buffer[a->Read++] = a->Self->m_Fifo[a->Self->m_FifoHead];
            a->Self->m_FifoHead = (a->Self->m_FifoHead + 1) % kUartFifoBytes;
            --a->Self->m_FifoCount;
        }
        return STATUS_SUCCESS;
    };
    if (m_InterruptSync != nullptr)
        m_InterruptSync->CallSynchronizedRoutine(take, &args);
    else
        take(nullptr, &args);
    return args.Read;
}

ULONG CMiniportUart::WriteBytes(const UCHAR* Buffer, ULONG Length) {
    ULONG written = 0;
    for (; written < Length; ++written) {
        ULONG waited = 0;
        while ((Status() & kUartStatusOutputBusy) && waited < 50) {
            KeStallExecutionProcessor(1);
            ++waited;
        }
        if (Status() & kUartStatusOutputBusy)
            break;
        WRITE_PORT_UCHAR(m_Base, Buffer[written]);
    }
    return written;
}

CMiniportUartStream::CMiniportUartStream(CMiniportUart* Miniport, bool Capture)
    : CUnknown(nullptr), m_Miniport(Miniport), m_Capture(Capture) {
    m_Miniport->AddRef();
}

CMiniportUartStream::~CMiniportUartStream() {
    m_Miniport->StreamClosed(m_Capture);
    m_Miniport->Release();
}

STDMETHODIMP_(NTSTATUS) CMiniportUartStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniportMidiStream)) {
        *Interface = PVOID(PMINIPORTMIDISTREAM(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CMiniportUartStream::Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) {
    *BytesRead = 0;
    if (!m_Capture)
        return STATUS_INVALID_DEVICE_REQUEST;
    *BytesRead = m_Miniport->ReadFifo(static_cast<PUCHAR>(BufferAddress), BufferLength);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportUartStream::Write(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) {
    *BytesWritten = 0;
    if (m_Capture)
        return STATUS_INVALID_DEVICE_REQUEST;
    *BytesWritten = m_Miniport->WriteBytes(static_cast<const UCHAR*>(BufferAddress), BytesToWrite);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CreatePortMidi(PPORT* Port) {
    *Port = nullptr;
    auto* port = new (NonPagedPool, kPortTag) CPortMidi(nullptr);
    if (port == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    port->NonDelegatingAddRef();
    *Port = static_cast<PPORTMIDI>(port);
    return STATUS_SUCCESS;
}

NTSTATUS CreateMiniportUart(PMINIPORT* Miniport) {
    *Miniport = nullptr;
    auto* miniport = new (NonPagedPool, kMidiTag) CMiniportUart(nullptr);
    if (miniport == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    miniport->NonDelegatingAddRef();
    *Miniport = miniport;
    return STATUS_SUCCESS;
}

}  // namespace portcls
