// Port class internals: the adapter device's context, the subdevice side every
// port shares (filter descriptor, kernel-streaming property and event handling,
// filter and pin file objects) and the pieces the ports are built from.
#pragma once

#include <string>
#include <vector>

#include "wdk/iomgr_internal.h"
#include "portcls.h"

namespace portcls {

using wdk::iomgr::internal::Tag;

constexpr ULONG kPortTag = Tag("PcPt");
constexpr ULONG kPinTag = Tag("PcPn");
constexpr ULONG kEventTag = Tag("PcEv");

// {8BAE1A55-6C2F-4B0E-9F21-3E9A62C1D0B4}: a port's subdevice side (CPortCommon).
DEFINE_GUID(IID_IPortClsSubdevice, 0x8BAE1A55, 0x6C2F, 0x4B0E, 0x9F, 0x21, 0x3E, 0x9A, 0x62, 0xC1, 0xD0, 0xB4);

class CPortCommon;

// What a file object's FsContext points to: a filter or a pin.
class CIrpTarget {
public:
    virtual ~CIrpTarget() = default;
    virtual NTSTATUS DeviceIoControl(PIRP Irp) = 0;
    virtual VOID Cleanup() {}
    // The file is closed; the target goes away.
    virtual VOID Close() = 0;
};

class CPinFile;

// A filter instance: one per open of a subdevice's interface.
class CFilterFile : public CIrpTarget {
public:
    CFilterFile(CPortCommon* Port, PFILE_OBJECT FileObject);
    ~CFilterFile() override;
    NTSTATUS DeviceIoControl(PIRP Irp) override;
    VOID Close() override;

    CPortCommon* Port() const { return m_Port; }
    PFILE_OBJECT FileObject() const { return m_FileObject; }
    ULONG PinInstances(ULONG PinId) const { return PinId < m_PinCounts.size() ? m_PinCounts[PinId] : 0; }
    VOID PinOpened(ULONG PinId);
    VOID PinClosed(ULONG PinId);

private:
    VOID ReleaseIfDone();
    CPortCommon* m_Port;
    PFILE_OBJECT m_FileObject;
    std::vector<ULONG> m_PinCounts;
    ULONG m_OpenPins = 0;
    bool m_Closed = false;
};

// A pin instance of a filter; the ports derive their pins from it.
class CPinFile : public CIrpTarget {
public:
    CPinFile(CFilterFile* Filter, ULONG PinId);
    NTSTATUS DeviceIoControl(PIRP Irp) override;

    // Power: before the device leaves D0 a running stream pauses; once the
    // device is back in D0 it runs again, unless its client moved it meanwhile.
    VOID PowerDown();
    VOID PowerUp();

    CFilterFile* Filter() const { return m_Filter; }
    ULONG PinId() const { return m_PinId; }
    // The stream, as the MinorTarget of property requests on this pin.
    virtual PUNKNOWN StreamUnknown() = 0;
    // The port's own pin properties (state, format, position); STATUS_NOT_FOUND
    // for anything else.
    virtual NTSTATUS PinProperty(PKSPROPERTY Property, ULONG InputLength, PVOID Value, ULONG ValueLength,
                                 ULONG_PTR* Information) = 0;
    // Audio exchanged with the client's side of the pin.
    virtual ULONG WriteData(const VOID* Data, ULONG Bytes) = 0;
    virtual ULONG ReadData(PVOID Data, ULONG Bytes) = 0;

protected:
    // Steps the stream to `Target` through the states between; the pin keeps
    // its state where the last step that succeeded left it.
    virtual NTSTATUS SetState(KSSTATE Target) = 0;
    virtual KSSTATE State() const = 0;
    // A state the client asks for (or the close's stop), serialised with power
    // changes. Asked to run while the device is powered down, the stream
    // pauses and runs when the device is back.
    NTSTATUS SetClientState(KSSTATE Target);

    CFilterFile* m_Filter;
    ULONG m_PinId;

private:
    KMUTEX m_StateMutex;
    bool m_PausedForPower = false;
};

// An enabled event and what it refers to.
struct EventEntry {
    KSEVENT_ENTRY Entry;
    GUID Set;
    ULONG Id;
    ULONG NodeId;  // ULONG(-1): a filter or pin event
    ULONG PinId;   // ULONG(-1): not a pin event
    CFilterFile* Owner;
    HANDLE UserHandle;  // as the client passed it
    KSEVENTDATA Data;
};

// The subdevice side every port shares.
class CPortCommon {
public:
    virtual ~CPortCommon();

    // The port object's own unknown (references go through it).
    virtual PUNKNOWN PortUnknown() = 0;
    // The miniport interface property handlers see as MajorTarget.
    virtual PUNKNOWN MajorTarget() = 0;
    virtual PMINIPORT Miniport() = 0;
    virtual const GUID* DefaultCategories(ULONG* Count) = 0;
    // Creates a pin instance on `Filter` (the format is validated already).
    virtual NTSTATUS CreatePin(CFilterFile* Filter, ULONG PinId, PKSPIN_CONNECT Connect, PKSDATAFORMAT Format,
                               CPinFile** Pin) = 0;
    // The device is going away: drop the miniport and everything it holds.
    virtual VOID Shutdown() = 0;

    PPCFILTER_DESCRIPTOR Descriptor() const { return m_Descriptor; }
    PDEVICE_OBJECT DeviceObject() const { return m_DeviceObject; }
    const std::u16string& Name() const { return m_Name; }
    VOID SetName(const std::u16string& Name) { m_Name = Name; }
    const PCPIN_DESCRIPTOR* Pin(ULONG PinId) const;
    ULONG GlobalPinInstances(ULONG PinId) const { return PinId < m_GlobalPins.size() ? m_GlobalPins[PinId] : 0; }
    VOID GlobalPinOpened(ULONG PinId);
    VOID GlobalPinClosed(ULONG PinId);

    // IOCTL_KS_PROPERTY / _ENABLE_EVENT / _DISABLE_EVENT on a filter or pin.
    NTSTATUS HandleProperty(CFilterFile* Filter, CPinFile* Pin, PIRP Irp);
    NTSTATUS HandleEnableEvent(CFilterFile* Filter, CPinFile* Pin, PIRP Irp);
    NTSTATUS HandleDisableEvent(CFilterFile* Filter, PIRP Irp);
    // Drops the events a closing filter enabled.
    VOID RemoveEvents(CFilterFile* Filter);
    // Pin creation on a filter from KSPIN_CONNECT + KSDATAFORMAT.
    NTSTATUS HandleCreatePin(CFilterFile* Filter, PFILE_OBJECT FileObject, const UCHAR* Parameters, ULONG Bytes);

    // IPortEvents, shared by the ports.
    VOID AddEvent(PKSEVENT_ENTRY EventEntry);
    VOID GenerateEvents(const GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent, ULONG NodeId);

    // Whether `Format` fits one of the pin's data ranges.
    bool FormatMatchesPin(ULONG PinId, PKSDATAFORMAT Format) const;

    // The pins of this port's filters, for the device's power changes. A pin
    // is tracked from its creation until its close begins.
    VOID TrackPin(CPinFile* Pin);
    VOID UntrackPin(CPinFile* Pin);
    // At PASSIVE_LEVEL, before the device leaves D0 and after it is back.
    VOID PowerDownPins();
    VOID PowerUpPins();
    bool PoweredDown() const { return m_PoweredDown != 0; }

protected:
    CPortCommon();
    VOID InitCommon(PDEVICE_OBJECT DeviceObject, PPCFILTER_DESCRIPTOR Descriptor);
    VOID ShutdownCommon();

private:
    NTSTATUS DispatchProperty(CFilterFile* Filter, CPinFile* Pin, PKSPROPERTY Property, ULONG InputLength, PVOID Value,
                              ULONG ValueLength, ULONG_PTR* Information, PIRP Irp);
    NTSTATUS PinSetProperty(PKSPROPERTY Property, ULONG InputLength, PVOID Value, ULONG ValueLength,
                            ULONG_PTR* Information, CFilterFile* Filter);
    NTSTATUS TopologySetProperty(PKSPROPERTY Property, ULONG InputLength, PVOID Value, ULONG ValueLength,
                                 ULONG_PTR* Information);
    NTSTATUS DataIntersection(ULONG PinId, PKSMULTIPLE_ITEM Ranges, ULONG RangesBytes, PVOID Value, ULONG ValueLength,
                              ULONG_PTR* Information);
    const PCAUTOMATION_TABLE* TableFor(CPinFile* Pin, ULONG Flags, ULONG Node, bool* NodeOutOfRange) const;

    PDEVICE_OBJECT m_DeviceObject = nullptr;
    PPCFILTER_DESCRIPTOR m_Descriptor = nullptr;
    std::u16string m_Name;
    std::vector<ULONG> m_GlobalPins;
    KSPIN_LOCK m_EventLock;
    LIST_ENTRY m_Events;
    KMUTEX m_PinMutex;
    std::vector<CPinFile*> m_LivePins;
    volatile LONG m_PoweredDown = 0;
};

// The port-class context of an adapter device (behind the extension's front).
struct PortClassDevice;
PortClassDevice* DeviceContextOf(PDEVICE_OBJECT DeviceObject);

// The other end of a physical connection registered for `Port`'s pin: the
// connected filter's interface path and pin. FALSE when there is none.
BOOLEAN FindPhysicalConnection(CPortCommon* Port, ULONG PinId, std::u16string* Path, ULONG* OtherPin);

// A port object's subdevice side from any of its interfaces; referenced.
CPortCommon* SubdeviceOf(PUNKNOWN Unknown);

// The audio-endpoint store entries for a registered wave subdevice.
VOID PublishEndpoints(CPortCommon* Port, PDEVICE_OBJECT Pdo, const std::u16string& FilterPath);

// Port creators.
NTSTATUS CreatePortTopology(PPORT* Port);
NTSTATUS CreatePortWaveCyclic(PPORT* Port);
NTSTATUS CreatePortMidi(PPORT* Port);
NTSTATUS CreateMiniportUart(PMINIPORT* Miniport);
NTSTATUS CreateMasterDmaChannel(PDMACHANNEL* Channel, PUNKNOWN OuterUnknown, ULONG MaximumLength);

// A reply of `Size` bytes under the kernel-streaming size rules: an empty
// buffer asks for the size, a short one is refused.
NTSTATUS ReturnValue(const VOID* Data, ULONG Size, PVOID Value, ULONG ValueLength, ULONG_PTR* Information);

}  // namespace portcls

// Test and host hooks on pins live in wdk/portcls_sim.h.
