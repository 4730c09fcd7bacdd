// The WaveCyclic port, its pins (which move a client's audio through the
// stream's DMA channel whenever the stream's service group is notified), the
// Topology port, and the master DMA channel the port hands out.
#include <algorithm>
#include <cstring>

#include "port.h"
#include "wdk/portcls_sim.h"

namespace portcls {

namespace {

constexpr ULONG kDmaTag = Tag("PcDm");
constexpr ULONG kRingTag = Tag("PcRb");
constexpr ULONG kFormatTag = Tag("PcFm");

// ====================================================================== master DMA channel

class CDmaChannelMaster : public IDmaChannel, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CDmaChannelMaster(PUNKNOWN OuterUnknown, ULONG MaximumLength)
        : CUnknown(OuterUnknown), m_MaximumLength(MaximumLength) {}
    ~CDmaChannelMaster() override { FreeBuffer(); }

    STDMETHODIMP_(NTSTATUS) AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS) override {
        if (BufferSize == 0 || BufferSize > m_MaximumLength)
            return STATUS_INSUFFICIENT_RESOURCES;
        PVOID buffer = ExAllocatePoolWithTag(NonPagedPoolCacheAligned, BufferSize, kDmaTag);
        if (buffer == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        std::memset(buffer, 0, BufferSize);
        FreeBuffer();
        m_Buffer = buffer;
        m_AllocatedSize = m_BufferSize = BufferSize;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) FreeBuffer() override {
        if (m_Buffer != nullptr)
            ExFreePoolWithTag(m_Buffer, kDmaTag);
        m_Buffer = nullptr;
        m_AllocatedSize = m_BufferSize = 0;
    }
    STDMETHODIMP_(ULONG) TransferCount() override { return m_AllocatedSize; }
    STDMETHODIMP_(ULONG) MaximumBufferSize() override { return m_MaximumLength; }
    STDMETHODIMP_(ULONG) AllocatedBufferSize() override { return m_AllocatedSize; }
    STDMETHODIMP_(ULONG) BufferSize() override { return m_BufferSize; }
    STDMETHODIMP_(void) SetBufferSize(ULONG BufferSize) override { m_BufferSize = BufferSize; }
    STDMETHODIMP_(PVOID) SystemAddress() override { return m_Buffer; }
    STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override {
        if (m_Buffer != nullptr)
            return MmGetPhysicalAddress(m_Buffer);
        PHYSICAL_ADDRESS none;
        none.QuadPart = 0;
        return none;
    }
    STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override { return nullptr; }
    STDMETHODIMP_(void) CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override {
        std::memcpy(Destination, Source, ByteCount);
    }
    STDMETHODIMP_(void) CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override {
        std::memcpy(Destination, Source, ByteCount);
    }

private:
    ULONG m_MaximumLength;
    PVOID m_Buffer = nullptr;
    ULONG m_AllocatedSize = 0;
    ULONG m_BufferSize = 0;
};

STDMETHODIMP_(NTSTATUS) CDmaChannelMaster::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IDmaChannel)) {
        *Interface = PVOID(PDMACHANNEL(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// ====================================================================== the WaveCyclic pin

class CWaveCyclicPin : public IServiceSink, public CUnknown, public CPinFile {
public:
    DECLARE_STD_UNKNOWN();
    CWaveCyclicPin(PMINIPORTWAVECYCLIC Miniport, CFilterFile* Filter, ULONG PinId, bool Capture)
        : CUnknown(nullptr), CPinFile(Filter, PinId), m_Miniport(Miniport), m_Capture(Capture) {
        KeInitializeSpinLock(&m_Lock);
    }
    ~CWaveCyclicPin() override;

    NTSTATUS Init(PKSDATAFORMAT Format);

    // IServiceSink: the stream's service group was notified.
    STDMETHODIMP_(void) RequestService() override;

    // CPinFile
    VOID Close() override;
    PUNKNOWN StreamUnknown() override { return m_Stream; }
    NTSTATUS PinProperty(PKSPROPERTY Property, ULONG InputLength, PVOID Value, ULONG ValueLength,
                         ULONG_PTR* Information) override;
    ULONG WriteData(const VOID* Data, ULONG Bytes) override;
    ULONG ReadData(PVOID Data, ULONG Bytes) override;

protected:
    NTSTATUS SetState(KSSTATE Target) override;
    KSSTATE State() const override { return m_State; }

private:
    NTSTATUS SetFormat(PKSDATAFORMAT Format, ULONG Length);
    // Moves `Count` bytes between the client's ring and the DMA buffer at `Offset`.
    VOID FillDma(ULONG Offset, ULONG Count);
    VOID DrainDma(ULONG Offset, ULONG Count);

    PMINIPORTWAVECYCLIC m_Miniport;
    bool m_Capture;
    PMINIPORTWAVECYCLICSTREAM m_Stream = nullptr;
    PDMACHANNEL m_Dma = nullptr;
    PSERVICEGROUP m_ServiceGroup = nullptr;
    PKSDATAFORMAT m_Format = nullptr;
    KSPIN_LOCK m_Lock;
    KSSTATE m_State = KSSTATE_STOP;
    ULONG m_BufferSize = 0;
    ULONG m_LastPosition = 0;
    bool m_Primed = false;
    ULONGLONG m_PlayOffset = 0;
    // The client's side: a cyclic buffer with running write and read counts.
    PUCHAR m_Ring = nullptr;
    ULONG m_RingSize = 0;
    ULONGLONG m_RingWritten = 0;
    ULONGLONG m_RingRead = 0;
};

STDMETHODIMP_(NTSTATUS) CWaveCyclicPin::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IServiceSink)) {
        *Interface = PVOID(PSERVICESINK(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CWaveCyclicPin::Init(PKSDATAFORMAT Format) {
    m_Format = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPool, Format->FormatSize, kFormatTag));
    if (m_Format == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(m_Format, Format, Format->FormatSize);
    NTSTATUS status =
        m_Miniport->NewStream(&m_Stream, nullptr, NonPagedPool, m_PinId, m_Capture, m_Format, &m_Dma, &m_ServiceGroup);
    if (!NT_SUCCESS(status)) {
        m_Stream = nullptr;
        m_Dma = nullptr;
        m_ServiceGroup = nullptr;
        return status;
    }
    if (m_Stream == nullptr || m_Dma == nullptr)
        return STATUS_UNSUCCESSFUL;
    if (m_ServiceGroup != nullptr) {
        status = m_ServiceGroup->AddMember(this);
        if (!NT_SUCCESS(status))
            return status;
    }
    ULONG framing = 0;
    m_Stream->SetNotificationFreq(10, &framing);
    m_BufferSize = m_Dma->BufferSize();
    if (m_BufferSize == 0)
        m_BufferSize = m_Dma->AllocatedBufferSize();
    if (m_BufferSize == 0 || m_Dma->SystemAddress() == nullptr)
        return STATUS_UNSUCCESSFUL;
    m_RingSize = std::max<ULONG>(m_BufferSize * 4, 16384);
    m_Ring = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, m_RingSize, kRingTag));
    if (m_Ring == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(m_Ring, 0, m_RingSize);
    return STATUS_SUCCESS;
}

CWaveCyclicPin::~CWaveCyclicPin() {
    if (m_ServiceGroup != nullptr) {
        m_ServiceGroup->RemoveMember(this);
        m_ServiceGroup->Release();
    }
    if (m_Dma != nullptr)
        m_Dma->Release();
    if (m_Stream != nullptr)
        m_Stream->Release();
    if (m_Format != nullptr)
        ExFreePoolWithTag(m_Format, kFormatTag);
    if (m_Ring != nullptr)
        ExFreePoolWithTag(m_Ring, kRingTag);
}

VOID CWaveCyclicPin::Close() {
    m_Filter->Port()->UntrackPin(this);
    SetClientState(KSSTATE_STOP);
    // The service group's reference goes first so the destructor runs now.
    if (m_ServiceGroup != nullptr) {
        m_ServiceGroup->RemoveMember(this);
        m_ServiceGroup->Release();
        m_ServiceGroup = nullptr;
    }
    CFilterFile* filter = m_Filter;
    const ULONG pinId = m_PinId;
    NonDelegatingRelease();
    filter->PinClosed(pinId);
}

NTSTATUS CWaveCyclicPin::SetState(KSSTATE Target) {
    while (m_State != Target) {
        const KSSTATE next = KSSTATE(m_State < Target ? m_State + 1 : m_State - 1);
        if (next == KSSTATE_RUN && !m_Primed && !m_Capture) {
            // A render stream starts with a whole buffer of the client's audio.
            KIRQL old;
            KeAcquireSpinLock(&m_Lock, &old);
            FillDma(m_LastPosition, m_BufferSize);
            m_Primed = true;
            KeReleaseSpinLock(&m_Lock, old);
        }
        const NTSTATUS status = m_Stream->SetState(next);
        if (!NT_SUCCESS(status))
            return status;
        KIRQL old;
        KeAcquireSpinLock(&m_Lock, &old);
        m_State = next;
        if (next == KSSTATE_STOP) {
            m_LastPosition = 0;
            m_Primed = false;
            m_PlayOffset = 0;
        }
        KeReleaseSpinLock(&m_Lock, old);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CWaveCyclicPin::RequestService() {
    KeAcquireSpinLockAtDpcLevel(&m_Lock);
    if (m_State == KSSTATE_RUN) {
        ULONG position = 0;
        if (NT_SUCCESS(m_Stream->GetPosition(&position))) {
            position %= m_BufferSize;
            const ULONG advance = (position + m_BufferSize - m_LastPosition) % m_BufferSize;
            if (advance != 0) {
                if (m_Capture)
                    DrainDma(m_LastPosition, advance);
                else
                    FillDma(m_LastPosition, advance);
                m_LastPosition = position;
                m_PlayOffset += advance;
            }
        }
    }
    KeReleaseSpinLockFromDpcLevel(&m_Lock);
}

VOID CWaveCyclicPin::FillDma(ULONG Offset, ULONG Count) {
    auto* base = static_cast<PUCHAR>(m_Dma->SystemAddress());
    while (Count != 0) {
        const ULONG span = std::min(Count, m_BufferSize - Offset);
        ULONG done = 0;
        while (done < span && m_RingRead < m_RingWritten) {
            const ULONG at = ULONG(m_RingRead % m_RingSize);
            const ULONG piece = ULONG(std::min<ULONGLONG>({span - done, m_RingSize - at, m_RingWritten - m_RingRead}));
            m_Dma->CopyTo(base + Offset + done, m_Ring + at, piece);
            m_RingRead += piece;
            done += piece;
        }
        if (done < span)
            m_Stream->Silence(base + Offset + done, span - done);
        Offset = (Offset + span) % m_BufferSize;
        Count -= span;
    }
}

VOID CWaveCyclicPin::DrainDma(ULONG Offset, ULONG Count) {
    auto* base = static_cast<PUCHAR>(m_Dma->SystemAddress());
    while (Count != 0) {
        const ULONG span = std::min(Count, m_BufferSize - Offset);
        ULONG done = 0;
        // A client that does not keep up loses the oldest audio.
        while (done < span) {
            const ULONG at = ULONG(m_RingWritten % m_RingSize);
            const ULONG piece = std::min(span - done, m_RingSize - at);
            m_Dma->CopyFrom(m_Ring + at, base + Offset + done, piece);
            m_RingWritten += piece;
            done += piece;
        }
        if (m_RingWritten - m_RingRead > m_RingSize)
            m_RingRead = m_RingWritten - m_RingSize;
        Offset = (Offset + span) % m_BufferSize;
        Count -= span;
    }
}

ULONG CWaveCyclicPin::WriteData(const VOID* Data, ULONG Bytes) {
    if (m_Capture)
        return 0;
    KIRQL old;
    KeAcquireSpinLock(&m_Lock, &old);
    const ULONG n = ULONG(std::min<ULONGLONG>(Bytes, m_RingSize - (m_RingWritten - m_RingRead)));
    for (ULONG done = 0; done < n;) {
        const ULONG at = ULONG(m_RingWritten % m_RingSize);
        const ULONG piece = std::min(n - done, m_RingSize - at);
        std::memcpy(m_Ring + at, static_cast<const UCHAR*>(Data) + done, piece);
        m_RingWritten += piece;
        done += piece;
    }
    KeReleaseSpinLock(&m_Lock, old);
    return n;
}

ULONG CWaveCyclicPin::ReadData(PVOID Data, ULONG Bytes) {
    if (!m_Capture)
        return 0;
    KIRQL old;
    KeAcquireSpinLock(&m_Lock, &old);
    const ULONG n = ULONG(std::min<ULONGLONG>(Bytes, m_RingWritten - m_RingRead));
    for (ULONG done = 0; done < n;) {
        const ULONG at = ULONG(m_RingRead % m_RingSize);
        const ULONG piece = std::min(n - done, m_RingSize - at);
        std::memcpy(static_cast<PUCHAR>(Data) + done, m_Ring + at, piece);
        m_RingRead += piece;
        done += piece;
    }
    KeReleaseSpinLock(&m_Lock, old);
    return n;
}

NTSTATUS CWaveCyclicPin::SetFormat(PKSDATAFORMAT Format, ULONG Length) {
    if (Format == nullptr || Length < sizeof(KSDATAFORMAT) || Format->FormatSize > Length ||
        Format->FormatSize < sizeof(KSDATAFORMAT))
        return STATUS_INVALID_PARAMETER;
    if (!m_Filter->Port()->FormatMatchesPin(m_PinId, Format))
        return STATUS_NO_MATCH;
    auto* copy = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPool, Format->FormatSize, kFormatTag));
    if (copy == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(copy, Format, Format->FormatSize);
    const NTSTATUS status = m_Stream->SetFormat(copy);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(copy, kFormatTag);
        return status;
    }
    ExFreePoolWithTag(m_Format, kFormatTag);
    m_Format = copy;
    return STATUS_SUCCESS;
}

NTSTATUS CWaveCyclicPin::PinProperty(PKSPROPERTY Property, ULONG, PVOID Value, ULONG ValueLength,
                                     ULONG_PTR* Information) {
    const ULONG verb = Property->Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
    auto access = [&](ULONG flags) {
        flags |= KSPROPERTY_TYPE_BASICSUPPORT;
        return ReturnValue(&flags, sizeof(flags), Value, ValueLength, Information);
    };
    if (IsEqualGUIDAligned(Property->Set, KSPROPSETID_Connection)) {
        if (Property->Id == KSPROPERTY_CONNECTION_STATE) {
            if (verb == KSPROPERTY_TYPE_BASICSUPPORT)
                return access(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET);
            if (verb == KSPROPERTY_TYPE_GET)
                return ReturnValue(&m_State, sizeof(m_State), Value, ValueLength, Information);
            if (ValueLength < sizeof(KSSTATE))
                return STATUS_BUFFER_TOO_SMALL;
            const KSSTATE target = *static_cast<PKSSTATE>(Value);
            if (target < KSSTATE_STOP || target > KSSTATE_RUN)
                return STATUS_INVALID_PARAMETER;
            return SetClientState(target);
        }
        if (Property->Id == KSPROPERTY_CONNECTION_DATAFORMAT) {
            if (verb == KSPROPERTY_TYPE_BASICSUPPORT)
                return access(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET);
            if (verb == KSPROPERTY_TYPE_GET)
                return ReturnValue(m_Format, m_Format->FormatSize, Value, ValueLength, Information);
            return SetFormat(static_cast<PKSDATAFORMAT>(Value), ValueLength);
        }
        return STATUS_NOT_FOUND;
    }
    if (IsEqualGUIDAligned(Property->Set, KSPROPSETID_Audio) && Property->Id == KSPROPERTY_AUDIO_POSITION) {
        if (verb == KSPROPERTY_TYPE_BASICSUPPORT)
            return access(KSPROPERTY_TYPE_GET);
        if (verb != KSPROPERTY_TYPE_GET)
            return STATUS_INVALID_DEVICE_REQUEST;
        KSAUDIO_POSITION position;
        KIRQL old;
        KeAcquireSpinLock(&m_Lock, &old);
        position.PlayOffset = m_PlayOffset;
        position.WriteOffset = m_Capture ? m_PlayOffset : m_RingWritten;
        KeReleaseSpinLock(&m_Lock, old);
        return ReturnValue(&position, sizeof(position), Value, ValueLength, Information);
    }
    if (IsEqualGUIDAligned(Property->Set, KSPROPSETID_DrmAudioStream) &&
        Property->Id == KSPROPERTY_DRMAUDIOSTREAM_CONTENTID) {
        if (verb != KSPROPERTY_TYPE_SET)
            return STATUS_INVALID_DEVICE_REQUEST;
        struct ContentId {
            ULONG ContentId;
            DRMRIGHTS Rights;
        };
        if (ValueLength < sizeof(ContentId))
            return STATUS_BUFFER_TOO_SMALL;
        PDRMAUDIOSTREAM drm;
        if (!NT_SUCCESS(m_Stream->QueryInterface(IID_IDrmAudioStream, reinterpret_cast<PVOID*>(&drm))))
            return STATUS_NOT_SUPPORTED;
        auto* content = static_cast<ContentId*>(Value);
        const NTSTATUS status = drm->SetContentId(content->ContentId, &content->Rights);
        drm->Release();
        return status;
    }
    return STATUS_NOT_FOUND;
}

// ====================================================================== the ports

// A port over one kind of miniport: it takes that interface from the
// miniport object, initialises the miniport with itself as the port, and lets
// the interface go when the miniport fails or the port ends.
template <typename PortInterface, typename MiniportInterface, const GUID& MiniportIid>
class CMiniportPort : public CPortBase<PortInterface> {
public:
    explicit CMiniportPort(PUNKNOWN OuterUnknown) : CPortBase<PortInterface>(OuterUnknown) {}
    PMINIPORT Miniport() override { return m_Miniport; }

protected:
    NTSTATUS InitMiniport(PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override {
        NTSTATUS status = UnknownMiniport->QueryInterface(MiniportIid, reinterpret_cast<PVOID*>(&m_Miniport));
        if (!NT_SUCCESS(status))
            return status;
        this->m_MiniportUnknown = m_Miniport;
        status = m_Miniport->Init(UnknownAdapter, ResourceList, this);
        if (!NT_SUCCESS(status))
            ReleaseMiniport();
        return status;
    }
    VOID ReleaseMiniport() override {
        m_Miniport = nullptr;
        CPortBase<PortInterface>::ReleaseMiniport();
    }

    MiniportInterface* m_Miniport = nullptr;
};

class CPortWaveCyclic : public CMiniportPort<IPortWaveCyclic, IMiniportWaveCyclic, IID_IMiniportWaveCyclic> {
public:
    explicit CPortWaveCyclic(PUNKNOWN OuterUnknown) : CMiniportPort(OuterUnknown) {}

    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override {
        return QueryCommon(InterfaceId, IID_IPortWaveCyclic, Interface);
    }

    STDMETHODIMP_(void) Notify(PSERVICEGROUP ServiceGroup) override {
        if (ServiceGroup != nullptr)
            ServiceGroup->RequestService();
    }
    STDMETHODIMP_(NTSTATUS)
    NewSlaveDmaChannel(PDMACHANNELSLAVE* DmaChannel, PUNKNOWN, PRESOURCELIST, ULONG, ULONG, BOOLEAN,
                       DMA_SPEED) override {
        *DmaChannel = nullptr;
        return STATUS_NOT_SUPPORTED;  // the machine has no system DMA controller
    }
    STDMETHODIMP_(NTSTATUS)
    NewMasterDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown, PRESOURCELIST, ULONG MaximumLength, BOOLEAN,
                        BOOLEAN, DMA_WIDTH, DMA_SPEED) override {
        return CreateMasterDmaChannel(DmaChannel, OuterUnknown, MaximumLength);
    }

    const GUID* DefaultCategories(ULONG* Count) override {
        static const GUID categories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE};
        *Count = RTL_NUMBER_OF(categories);
        return categories;
    }
    NTSTATUS CreatePin(CFilterFile* Filter, ULONG PinId, PKSPIN_CONNECT, PKSDATAFORMAT Format,
                       CPinFile** Pin) override {
        const bool capture = this->Pin(PinId)->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
        auto* pin = new (NonPagedPool, kPinTag) CWaveCyclicPin(m_Miniport, Filter, PinId, capture);
        if (pin == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        pin->NonDelegatingAddRef();
        const NTSTATUS status = pin->Init(Format);
        if (!NT_SUCCESS(status)) {
            pin->NonDelegatingRelease();
            return status;
        }
        *Pin = pin;
        return STATUS_SUCCESS;
    }
};

class CPortTopology : public CMiniportPort<IPortTopology, IMiniportTopology, IID_IMiniportTopology> {
public:
    explicit CPortTopology(PUNKNOWN OuterUnknown) : CMiniportPort(OuterUnknown) {}

    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override {
        return QueryCommon(InterfaceId, IID_IPortTopology, Interface);
    }
    const GUID* DefaultCategories(ULONG* Count) override {
        static const GUID categories[] = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY};
        *Count = RTL_NUMBER_OF(categories);
        return categories;
    }
    NTSTATUS CreatePin(CFilterFile*, ULONG, PKSPIN_CONNECT, PKSDATAFORMAT, CPinFile**) override {
        return STATUS_INVALID_DEVICE_REQUEST;  // a topology filter has bridge pins only
    }
};

template <typename Port>
NTSTATUS CreatePort(PPORT* OutPort) {
    auto* port = new (NonPagedPool, kPortTag) Port(nullptr);
    if (port == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    port->NonDelegatingAddRef();
    *OutPort = static_cast<PPORT>(port);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CreatePortWaveCyclic(PPORT* Port) {
    return CreatePort<CPortWaveCyclic>(Port);
}
NTSTATUS CreatePortTopology(PPORT* Port) {
    return CreatePort<CPortTopology>(Port);
}

NTSTATUS CreateMasterDmaChannel(PDMACHANNEL* Channel, PUNKNOWN OuterUnknown, ULONG MaximumLength) {
    *Channel = nullptr;
    auto* channel = new (NonPagedPool, kDmaTag) CDmaChannelMaster(OuterUnknown, MaximumLength);
    if (channel == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    channel->NonDelegatingAddRef();
    *Channel = channel;
    return STATUS_SUCCESS;
}

}  // namespace portcls

// ====================================================================== hooks on pins

namespace wdk::portcls {

namespace {

::portcls::CPinFile* PinOf(iomgr::FileHandle Pin) {
    PFILE_OBJECT file = iomgr::FileObjectOf(Pin);
    if (file == nullptr)
        return nullptr;
    return dynamic_cast<::portcls::CPinFile*>(static_cast<::portcls::CIrpTarget*>(file->FsContext));
}

}  // namespace

ULONG WritePinData(iomgr::FileHandle Pin, const VOID* Data, ULONG Bytes) {
    ::portcls::CPinFile* pin = PinOf(Pin);
    return pin != nullptr ? pin->WriteData(Data, Bytes) : 0;
}

ULONG ReadPinData(iomgr::FileHandle Pin, PVOID Data, ULONG Bytes) {
    ::portcls::CPinFile* pin = PinOf(Pin);
    return pin != nullptr ? pin->ReadData(Data, Bytes) : 0;
}

NTSTATUS CreatePin(iomgr::FileHandle Filter, const KSPIN_CONNECT* Connect, const KSDATAFORMAT* Format,
                   iomgr::FileHandle* Pin) {
    std::vector<UCHAR> parameters(sizeof(KSPIN_CONNECT) + Format->FormatSize);
    std::memcpy(parameters.data(), Connect, sizeof(KSPIN_CONNECT));
    std::memcpy(parameters.data() + sizeof(KSPIN_CONNECT), Format, Format->FormatSize);
    return iomgr::OpenRelatedFile(Filter, std::u16string(KSSTRING_Pin) + u"\\", parameters.data(),
                                  ULONG(parameters.size()), Pin);
}

}  // namespace wdk::portcls
