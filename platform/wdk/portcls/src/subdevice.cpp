// The subdevice side of every port: filter and pin file objects, the kernel-
// streaming property requests turned into PCPROPERTY_REQUESTs with the port's
// own answers for the pin and topology sets, events, and pin creation.
#include <algorithm>
#include <cstring>

#include "private.h"

namespace portcls {

namespace {

// The three request kinds that handlers choose between. DispatchProperty masks the flags with this
// and wants exactly one bit left, so GET and SET together are refused, while other bits such as
// KSPROPERTY_TYPE_TOPOLOGY pass through untouched.
constexpr ULONG kVerbMask = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

// Rounds up to the next multiple of 8: 84 becomes 88, 64 stays 64. Data ranges in a
// KSMULTIPLE_ITEM list start on 8-byte boundaries, so the code that writes the lists and the code
// that walks them must both step by this value and not by the raw FormatSize.
ULONG Align8(ULONG n) {
    return (n + 7) & ~7u;
}

// Finishes the request and hands the status back so that callers can return it in one statement.
// After IoCompleteRequest the IRP no longer belongs to this code, so nothing may read or write it
// once this has been called.
NTSTATUS CompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// Linear search for a set and id. SetFound is only ever raised here, never cleared: the caller
// starts it at false and may search several tables in turn, and it ends up true if one of them
// knew the set. That lets DispatchProperty tell an unknown property from an unknown set.
const PCPROPERTY_ITEM* FindProperty(const PCAUTOMATION_TABLE* Table, const GUID& Set, ULONG Id, bool* SetFound) {
    if (Table == nullptr || Table->PropertyCount == 0)
        return nullptr;
    // The table states its own item stride, so a miniport may use items larger than
    // PCPROPERTY_ITEM with its own data behind them. Walking by sizeof would then land in the
    // middle of an item; zero means the plain structure.
    const ULONG size = Table->PropertyItemSize != 0 ? Table->PropertyItemSize : sizeof(PCPROPERTY_ITEM);
    auto* item = reinterpret_cast<const UCHAR*>(Table->Properties);
    for (ULONG i = 0; i < Table->PropertyCount; ++i, item += size) {
        auto* p = reinterpret_cast<const PCPROPERTY_ITEM*>(item);
        if (p->Set == nullptr || !IsEqualGUIDAligned(*p->Set, Set))
            continue;
        *SetFound = true;
        if (p->Id == Id)
            return p;
    }
    return nullptr;
}

// The event counterpart of FindProperty, with the same stride rule. It gives no hint whether the
// set was known, because HandleEnableEvent answers STATUS_NOT_FOUND in either case.
const PCEVENT_ITEM* FindEvent(const PCAUTOMATION_TABLE* Table, const GUID& Set, ULONG Id) {
    if (Table == nullptr || Table->EventCount == 0)
        return nullptr;
    const ULONG size = Table->EventItemSize != 0 ? Table->EventItemSize : sizeof(PCEVENT_ITEM);
    auto* item = reinterpret_cast<const UCHAR*>(Table->Events);
    for (ULONG i = 0; i < Table->EventCount; ++i, item += size) {
        auto* e = reinterpret_cast<const PCEVENT_ITEM*>(item);
        if (e->Set != nullptr && IsEqualGUIDAligned(*e->Set, Set) && e->Id == Id)
            return e;
    }
    return nullptr;
}

// A friendly name kept for a name GUID under the media categories.
NTSTATUS ReadMediaCategoryName(const GUID& Name, std::u16string* Text) {
    std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\" +
                          wdk::iomgr::internal::GuidToString(Name);
    // UNICODE_STRING lengths are in bytes, hence the doubling. The structure points into path,
    // which therefore has to stay alive and unchanged until the key is open.
    UNICODE_STRING keyName{USHORT(path.size() * 2), USHORT(path.size() * 2), reinterpret_cast<PWSTR>(path.data())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (!NT_SUCCESS(status))
        return STATUS_NOT_FOUND;
    // Holds the value header and its data together. A name that does not fit makes the query
    // return a non-success status, and the caller sees STATUS_NOT_FOUND, not a truncated name.
    UCHAR buffer[600];
    ULONG length = 0;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, WSTR("Name"));
    status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof(buffer), &length);
    ZwClose(key);
    if (!NT_SUCCESS(status))
        return STATUS_NOT_FOUND;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    // DataLength counts bytes and may include the stored terminator. Trailing nulls are stripped
    // below because ReturnString appends exactly one; otherwise the reported size would count the
    // terminator twice.
    Text->assign(reinterpret_cast<const char16_t*>(info->Data), info->DataLength / 2);
    while (!Text->empty() && Text->back() == 0)
        Text->pop_back();
    return STATUS_SUCCESS;
}

// The terminator is part of the reply and of its size: a three-character name is reported as 8
// bytes.
NTSTATUS ReturnString(const std::u16string& Text, PVOID Value, ULONG ValueLength, ULONG_PTR* Information) {
    std::u16string terminated = Text + u'\0';
    return ReturnValue(terminated.data(), ULONG(terminated.size() * sizeof(WCHAR)), Value, ValueLength, Information);
}

// A KSMULTIPLE_ITEM of `Count` items of `ItemSize` bytes.
NTSTATUS ReturnMultiple(const VOID* Items, ULONG Count, ULONG ItemSize, PVOID Value, ULONG ValueLength,
                        ULONG_PTR* Information) {
    // Size covers the header as well as the items. Two GUIDs give 8 + 2 * 16 = 40 bytes.
    const ULONG size = sizeof(KSMULTIPLE_ITEM) + Count * ItemSize;
    // The size query: STATUS_BUFFER_OVERFLOW is a warning status that HandleProperty lets through
    // together with Information, so the client learns how much to allocate.
    if (ValueLength == 0) {
        *Information = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (ValueLength < size)
        return STATUS_BUFFER_TOO_SMALL;
    auto* header = static_cast<PKSMULTIPLE_ITEM>(Value);
    header->Size = size;
    header->Count = Count;
    // With no items the reply is the bare header, and Items is not touched, so it may be null for
    // an empty list.
    if (Count != 0)
        std::memcpy(header + 1, Items, Count * ItemSize);
    *Information = size;
    return STATUS_SUCCESS;
}

// The wildcard works in one direction: GUID_NULL in the first argument accepts anything, while
// GUID_NULL in the second matches only another GUID_NULL. Argument order therefore matters.
// FormatMatchesPin passes the pin's range first, DataIntersection the client's range.
bool GuidMatches(const GUID& Range, const GUID& Format) {
    return IsEqualGUIDAligned(Range, GUID_NULL) || IsEqualGUIDAligned(Range, Format);
}

// The WAVEFORMATEX inside an audio data format, or NULL.
const WAVEFORMATEX* WaveFormatOf(PKSDATAFORMAT Format) {
    // The specifier says which structure follows the KSDATAFORMAT, and FormatSize must show that
    // the structure really fits before a pointer into it is handed out. The callers must already
    // have checked that FormatSize lies within their buffer.
    if (IsEqualGUIDAligned(Format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
        Format->FormatSize >= sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX))
        return reinterpret_cast<const WAVEFORMATEX*>(Format + 1);
    // A DirectSound format carries its WAVEFORMATEX inside a buffer description, so the size check
    // adds that field's offset to the two structure sizes.
    if (IsEqualGUIDAligned(Format->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND) &&
        Format->FormatSize >=
            sizeof(KSDATAFORMAT) + FIELD_OFFSET(KSDSOUND_BUFFERDESC, WaveFormatEx) + sizeof(WAVEFORMATEX))
        return &reinterpret_cast<PKSDATAFORMAT_DSOUND>(Format)->BufferDesc.WaveFormatEx;
    return nullptr;
}

}  // namespace

// For a 4-byte value, a length of 0 returns STATUS_BUFFER_OVERFLOW with Information 4, a length of
// 2 returns STATUS_BUFFER_TOO_SMALL and leaves Information alone, and a length of 16 copies 4
// bytes and reports 4. The length is tested for zero first, so a size query may come with a null
// Value.
NTSTATUS ReturnValue(const VOID* Data, ULONG Size, PVOID Value, ULONG ValueLength, ULONG_PTR* Information) {
    if (ValueLength == 0) {
        *Information = Size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (ValueLength < Size || Value == nullptr)
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(Value, Data, Size);
    *Information = Size;
    return STATUS_SUCCESS;
}

// ====================================================================== filter and pin files

CFilterFile::CFilterFile(CPortCommon* Port, PFILE_OBJECT FileObject)
    : m_Port(Port), m_FileObject(FileObject), m_PinCounts(Port->Descriptor()->PinCount, 0) {
    // Keeps the port alive for as long as the filter file exists; the destructor gives the
    // reference back. The port must have its descriptor by now, since the per-pin counters were
    // just sized from it.
    Port->PortUnknown()->AddRef();
}

CFilterFile::~CFilterFile() {
    // This may be the last reference to the port, so m_Port must not be used after it.
    m_Port->PortUnknown()->Release();
}

// Each branch completes the IRP, either in the port's handler or here, so the caller must not
// complete it again. The null pin tells the port that the request addresses the filter itself.
NTSTATUS CFilterFile::DeviceIoControl(PIRP Irp) {
    switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KS_PROPERTY:
        return m_Port->HandleProperty(this, nullptr, Irp);
    case IOCTL_KS_ENABLE_EVENT:
        return m_Port->HandleEnableEvent(this, nullptr, Irp);
    case IOCTL_KS_DISABLE_EVENT:
        return m_Port->HandleDisableEvent(this, Irp);
    default:
        return CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Counts the pin in three places: per pin id for this filter, in total for this filter's lifetime,
// and per pin id across the port. PinId indexes the vectors directly, so it must have passed the
// port's Pin lookup first, as it has in HandleCreatePin.
VOID CFilterFile::PinOpened(ULONG PinId) {
    ++m_PinCounts[PinId];
    ++m_OpenPins;
    m_Port->GlobalPinOpened(PinId);
}

// Undoes one PinOpened. ReleaseIfDone has to come last, because it may delete this filter and,
// with it, the reference that keeps m_Port alive. A pin calling this must not use its filter
// afterwards.
VOID CFilterFile::PinClosed(ULONG PinId) {
    --m_PinCounts[PinId];
    --m_OpenPins;
    m_Port->GlobalPinClosed(PinId);
    ReleaseIfDone();
}

VOID CFilterFile::Close() {
    // The events are matched by their Owner pointer, so they have to go while this object still
    // exists. Events enabled on the filter's pins have the filter as Owner too and are dropped
    // here as well, even if those pins are still open.
    m_Port->RemoveEvents(this);
    m_Closed = true;
    ReleaseIfDone();
}

// A filter outlives its pins: it goes when it is closed and its last pin is.
VOID CFilterFile::ReleaseIfDone() {
    // Close and the last PinClosed may come in either order; whichever is second finds both
    // conditions true. With two open pins, Close deletes nothing, the first PinClosed leaves one
    // pin, and the second deletes the filter. Callers must not touch members after this returns.
    if (m_Closed && m_OpenPins == 0)
        delete this;
}

CPinFile::CPinFile(CFilterFile* Filter, ULONG PinId) : m_Filter(Filter), m_PinId(PinId) {
    KeInitializeMutex(&m_StateMutex, 0);
}

// Holds the state mutex across both the PoweredDown test and the state change. PowerDownPins sets
// the flag before it takes this mutex, so a run request either sees the flag and only pauses, or
// finishes first and is then paused by PowerDown. No stream slips through running.
NTSTATUS CPinFile::SetClientState(KSSTATE Target) {
    KeWaitForSingleObject(&m_StateMutex, Executive, KernelMode, FALSE, nullptr);
    // A new request from the client overrides what power handling remembered. A stream paused for
    // power and then stopped by its client must not start again in PowerUp.
    m_PausedForPower = false;
    NTSTATUS status;
    // The client gets the status of the pause as the answer to its run request. The run is
    // remembered only if the pause succeeded; PowerUp carries it out later.
    if (Target == KSSTATE_RUN && m_Filter->Port()->PoweredDown()) {
        status = SetState(KSSTATE_PAUSE);
        m_PausedForPower = NT_SUCCESS(status);
    } else {
        status = SetState(Target);
    }
    KeReleaseMutex(&m_StateMutex, FALSE);
    return status;
}

// Only a running stream is paused and marked, so one that the client had paused itself stays
// paused after power returns. A second call finds the state no longer KSSTATE_RUN and leaves the
// mark as it was.
VOID CPinFile::PowerDown() {
    KeWaitForSingleObject(&m_StateMutex, Executive, KernelMode, FALSE, nullptr);
    if (State() == KSSTATE_RUN && NT_SUCCESS(SetState(KSSTATE_PAUSE)))
        m_PausedForPower = true;
    KeReleaseMutex(&m_StateMutex, FALSE);
}

VOID CPinFile::PowerUp() {
    KeWaitForSingleObject(&m_StateMutex, Executive, KernelMode, FALSE, nullptr);
    // The mark is cleared before the stream is started, so each power pause leads to at most one
    // restart. If the client set a state in the meantime, SetClientState has already cleared the
    // mark, or set it again for a run asked for while the power was off.
    if (m_PausedForPower) {
        m_PausedForPower = false;
        SetState(KSSTATE_RUN);
    }
    KeReleaseMutex(&m_StateMutex, FALSE);
}

// Same routing as the filter's, but with this pin passed along so that the port tries the pin's
// own properties and automation table. Disabling goes by filter alone: an event is found by its
// owner and handle, whichever of the filter's pins it was enabled on.
NTSTATUS CPinFile::DeviceIoControl(PIRP Irp) {
    switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KS_PROPERTY:
        return m_Filter->Port()->HandleProperty(m_Filter, this, Irp);
    case IOCTL_KS_ENABLE_EVENT:
        return m_Filter->Port()->HandleEnableEvent(m_Filter, this, Irp);
    case IOCTL_KS_DISABLE_EVENT:
        return m_Filter->Port()->HandleDisableEvent(m_Filter, Irp);
    default:
        return CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// ====================================================================== CPortCommon

CPortCommon::CPortCommon() {
    // The event list has a spin lock and its entries are nonpaged, so events can be raised at
    // DISPATCH_LEVEL. The pin list uses a mutex because the power passes hold it while they wait
    // for each pin's state mutex, which a spin lock would not allow.
    KeInitializeSpinLock(&m_EventLock);
    InitializeListHead(&m_Events);
    KeInitializeMutex(&m_PinMutex, 0);
}

CPortCommon::~CPortCommon() {
    ShutdownCommon();
}

// Keeps the descriptor by pointer, not as a copy, so the miniport's tables must stay valid as long
// as the port uses them. This has to run before a filter file is created, since that reads
// PinCount through the descriptor.
VOID CPortCommon::InitCommon(PDEVICE_OBJECT DeviceObject, PPCFILTER_DESCRIPTOR Descriptor) {
    m_DeviceObject = DeviceObject;
    m_Descriptor = Descriptor;
    m_GlobalPins.assign(Descriptor->PinCount, 0);
}

// Empties the list without taking m_EventLock, so nobody else may be using the events by now. It
// leaves the list empty, so a port may call it during its own shutdown and the destructor's second
// call then does nothing.
VOID CPortCommon::ShutdownCommon() {
    while (!IsListEmpty(&m_Events)) {
        auto* e = CONTAINING_RECORD(RemoveHeadList(&m_Events), EventEntry, Entry.ListEntry);
        if (e->Entry.Object != nullptr)
            ObDereferenceObject(e->Entry.Object);
        ExFreePoolWithTag(e, kEventTag);
    }
}

// The bounds check for pin ids that come from clients: null means there is no such pin, or no
// descriptor yet. Entries are PinSize bytes apart, so Pins must not be indexed as a plain array.
const PCPIN_DESCRIPTOR* CPortCommon::Pin(ULONG PinId) const {
    if (m_Descriptor == nullptr || PinId >= m_Descriptor->PinCount)
        return nullptr;
    const ULONG size = m_Descriptor->PinSize != 0 ? m_Descriptor->PinSize : sizeof(PCPIN_DESCRIPTOR);
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(m_Descriptor->Pins) +
                                                     SIZE_T(PinId) * size);
}

// The list holds bare pointers and owns nothing. Whoever destroys a pin has to call UntrackPin
// first, or the next power change would call into freed memory.
VOID CPortCommon::TrackPin(CPinFile* Pin) {
    KeWaitForSingleObject(&m_PinMutex, Executive, KernelMode, FALSE, nullptr);
    m_LivePins.push_back(Pin);
    KeReleaseMutex(&m_PinMutex, FALSE);
}

// Waits for a power pass in progress, as that holds the same mutex from start to end. Once this
// returns, no power pass can reach the pin any more.
VOID CPortCommon::UntrackPin(CPinFile* Pin) {
    KeWaitForSingleObject(&m_PinMutex, Executive, KernelMode, FALSE, nullptr);
    m_LivePins.erase(std::remove(m_LivePins.begin(), m_LivePins.end(), Pin), m_LivePins.end());
    KeReleaseMutex(&m_PinMutex, FALSE);
}

VOID CPortCommon::PowerDownPins() {
    KeWaitForSingleObject(&m_PinMutex, Executive, KernelMode, FALSE, nullptr);
    // The flag goes up before the pins are paused. In the reverse order, a client could start a
    // stream just after its pin had been handled, and it would run on into the power-down. Locks
    // are taken in the order m_PinMutex, then each pin's state mutex.
    InterlockedExchange(&m_PoweredDown, 1);
    for (CPinFile* pin : m_LivePins)
        pin->PowerDown();
    KeReleaseMutex(&m_PinMutex, FALSE);
}

VOID CPortCommon::PowerUpPins() {
    KeWaitForSingleObject(&m_PinMutex, Executive, KernelMode, FALSE, nullptr);
    // Cleared before the pins are resumed. A run request that arrives from now on starts the
    // stream directly and drops the mark, while one that still saw the flag has left the mark for
    // the loop below to act on.
    InterlockedExchange(&m_PoweredDown, 0);
    for (CPinFile* pin : m_LivePins)
        pin->PowerUp();
    KeReleaseMutex(&m_PinMutex, FALSE);
}

VOID CPortCommon::GlobalPinOpened(ULONG PinId) {
    // Filters on the same port share these counters, so updates are interlocked. The cast relies
    // on ULONG and LONG having the same size. The vector gets its size in InitCommon and is not
    // resized by opening or closing pins.
    InterlockedIncrement(reinterpret_cast<LONG*>(&m_GlobalPins[PinId]));
}
VOID CPortCommon::GlobalPinClosed(ULONG PinId) {
    InterlockedDecrement(reinterpret_cast<LONG*>(&m_GlobalPins[PinId]));
}

// A format fits if one data range accepts its three GUIDs and, for audio, its numbers. With a
// range of up to 2 channels, 16 to 16 bits and 44100 to 48000 Hz, stereo 16-bit at 48000 passes,
// and the same format at 96000 moves on to the next range.
bool CPortCommon::FormatMatchesPin(ULONG PinId, PKSDATAFORMAT Format) const {
    const PCPIN_DESCRIPTOR* pin = Pin(PinId);
    if (pin == nullptr || Format->FormatSize < sizeof(KSDATAFORMAT))
        return false;
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    for (ULONG i = 0; i < ks.DataRangesCount; ++i) {
        PKSDATARANGE range = ks.DataRanges[i];
        if (!GuidMatches(range->MajorFormat, Format->MajorFormat) ||
            !GuidMatches(range->SubFormat, Format->SubFormat) || !GuidMatches(range->Specifier, Format->Specifier))
            continue;
        // The numeric limits are compared only if the format carries a WAVEFORMATEX and the range
        // is a full KSDATARANGE_AUDIO. Otherwise, as with MIDI, the GUID match alone decides.
        const WAVEFORMATEX* wave = WaveFormatOf(Format);
        if (wave != nullptr && IsEqualGUIDAligned(range->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
            range->FormatSize >= sizeof(KSDATARANGE_AUDIO)) {
            auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
            if (wave->nChannels > audio->MaximumChannels || wave->wBitsPerSample < audio->MinimumBitsPerSample ||
                wave->wBitsPerSample > audio->MaximumBitsPerSample ||
                wave->nSamplesPerSec < audio->MinimumSampleFrequency ||
                wave->nSamplesPerSec > audio->MaximumSampleFrequency)
                continue;
        }
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------- properties

NTSTATUS CPortCommon::HandleProperty(CFilterFile* Filter, CPinFile* Pin, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    auto* property = static_cast<PKSPROPERTY>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    // DispatchProperty reads Set, Id and Flags without further checks, so a complete KSPROPERTY
    // must be present here. Longer structures are checked where they are used.
    if (property == nullptr || inputLength < sizeof(KSPROPERTY))
        return CompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    ULONG_PTR information = 0;
    const NTSTATUS status = DispatchProperty(Filter, Pin, property, inputLength, Irp->UserBuffer,
                                             stack->Parameters.DeviceIoControl.OutputBufferLength, &information, Irp);
    // STATUS_BUFFER_OVERFLOW does not count as success for NT_SUCCESS, yet it carries the size the
    // client asked for, so it is the one such status that keeps Information.
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW)
        information = 0;
    return CompleteIrp(Irp, status, information);
}

// Picks the table in order of precedence: a node's if the topology flag is set, even for a request
// on a pin, then the pin's, then the filter's. A null result alone is ambiguous, since a valid
// node may have no table; NodeOutOfRange marks the bad node id, and the find functions accept a
// null table.
const PCAUTOMATION_TABLE* CPortCommon::TableFor(CPinFile* Pin, ULONG Flags, ULONG Node, bool* NodeOutOfRange) const {
    *NodeOutOfRange = false;
    if (Flags & KSPROPERTY_TYPE_TOPOLOGY) {
        if (Node >= m_Descriptor->NodeCount) {
            *NodeOutOfRange = true;
            return nullptr;
        }
        const ULONG size = m_Descriptor->NodeSize != 0 ? m_Descriptor->NodeSize : sizeof(PCNODE_DESCRIPTOR);
        auto* node = reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(m_Descriptor->Nodes) +
                                                                SIZE_T(Node) * size);
        return node->AutomationTable;
    }
    // The parameter hides the method of the same name, hence the explicit this. The lookup result
    // is used unchecked because a pin object exists only for an id that passed the same lookup in
    // HandleCreatePin.
    if (Pin != nullptr)
        return this->Pin(Pin->PinId())->AutomationTable;
    return m_Descriptor->AutomationTable;
}

// Decides who answers, in this order: the pin object itself, the port for the pin and topology
// sets of a filter, then the miniport's handler from an automation table. The status alone tells
// the outcome; HandleProperty completes the IRP.
NTSTATUS CPortCommon::DispatchProperty(CFilterFile* Filter, CPinFile* Pin, PKSPROPERTY Property, ULONG InputLength,
                                       PVOID Value, ULONG ValueLength, ULONG_PTR* Information, PIRP Irp) {
    const ULONG verb = Property->Flags & kVerbMask;
    if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET && verb != KSPROPERTY_TYPE_BASICSUPPORT)
        return STATUS_INVALID_PARAMETER;

    // The pin object gets the first say on state, format and position. STATUS_NOT_FOUND means it
    // does not know the property and the search goes on, so a pin must not use that status for a
    // property it does handle. Node requests skip this step, as they address a node and not the
    // stream.
    if (Pin != nullptr && !(Property->Flags & KSPROPERTY_TYPE_TOPOLOGY)) {
        const NTSTATUS status = Pin->PinProperty(Property, InputLength, Value, ValueLength, Information);
        if (status != STATUS_NOT_FOUND)
            return status;
    }

    ULONG node = ULONG(-1);
    if (Property->Flags & KSPROPERTY_TYPE_TOPOLOGY) {
        if (InputLength < sizeof(KSNODEPROPERTY))
            return STATUS_INVALID_PARAMETER;
        node = reinterpret_cast<PKSNODEPROPERTY>(Property)->NodeId;
    }
    bool nodeOutOfRange;
    const PCAUTOMATION_TABLE* table = TableFor(Pin, Property->Flags, node, &nodeOutOfRange);
    if (nodeOutOfRange)
        return STATUS_INVALID_PARAMETER;
    bool setFound = false;
    const PCPROPERTY_ITEM* item = FindProperty(table, Property->Set, Property->Id, &setFound);
    // A pin request that its own table cannot answer falls back to the filter's table. setFound
    // carries over, so a set known to either table gives STATUS_NOT_FOUND and not
    // STATUS_PROPSET_NOT_FOUND.
    if (item == nullptr && Pin != nullptr && !(Property->Flags & KSPROPERTY_TYPE_TOPOLOGY))
        item = FindProperty(m_Descriptor->AutomationTable, Property->Set, Property->Id, &setFound);

    // The pin and topology sets of a filter are the port's, except a proposed
    // format, which the miniport sees first when it has a handler for it.
    if (Pin == nullptr && !(Property->Flags & KSPROPERTY_TYPE_TOPOLOGY)) {
        const bool miniportFirst =
            item != nullptr && item->Handler != nullptr && Property->Id == KSPROPERTY_PIN_PROPOSEDATAFORMAT;
        if (IsEqualGUIDAligned(Property->Set, KSPROPSETID_Pin) && !miniportFirst)
            return PinSetProperty(Property, InputLength, Value, ValueLength, Information, Filter);
        if (IsEqualGUIDAligned(Property->Set, KSPROPSETID_Topology))
            return TopologySetProperty(Property, InputLength, Value, ValueLength, Information);
    }

    if (item == nullptr)
        return setFound ? STATUS_NOT_FOUND : STATUS_PROPSET_NOT_FOUND;
    // The miniport's item does not list this verb. For GET or SET that is an error, but basic
    // support can be answered from the item's flags. An item with GET only reports GET and
    // BASICSUPPORT.
    if (!(item->Flags & verb)) {
        if (verb != KSPROPERTY_TYPE_BASICSUPPORT)
            return STATUS_INVALID_DEVICE_REQUEST;
        // Basic support the miniport does not answer: the access flags, or a
        // description without members.
        const ULONG access = (item->Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET)) | KSPROPERTY_TYPE_BASICSUPPORT;
        // The answer depends on the room offered: a full KSPROPERTY_DESCRIPTION if it fits,
        // otherwise just the ULONG of access flags. A length of 0 therefore reports 4 bytes as the
        // size needed.
        if (ValueLength >= sizeof(KSPROPERTY_DESCRIPTION)) {
            KSPROPERTY_DESCRIPTION description{};
            description.AccessFlags = access;
            description.DescriptionSize = sizeof(description);
            description.PropTypeSet.Set = KSPROPTYPESETID_General;
            return ReturnValue(&description, sizeof(description), Value, ValueLength, Information);
        }
        return ReturnValue(&access, sizeof(access), Value, ValueLength, Information);
    }
    if (item->Handler == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;

    PCPROPERTY_REQUEST request{};
    request.MajorTarget = MajorTarget();
    request.MinorTarget = Pin != nullptr ? Pin->StreamUnknown() : nullptr;
    request.Node = node;
    request.PropertyItem = item;
    request.Verb = Property->Flags;
    // The instance data is whatever follows the header, and a node request has the longer header.
    // The earlier length checks guarantee that InputLength is at least that long, so the
    // subtraction cannot wrap. For a request with a KSP_PIN sent to a filter, the instance data
    // begins with the pin id.
    const ULONG header = (Property->Flags & KSPROPERTY_TYPE_TOPOLOGY) ? sizeof(KSNODEPROPERTY) : sizeof(KSPROPERTY);
    request.InstanceSize = InputLength - header;
    request.Instance = request.InstanceSize != 0 ? reinterpret_cast<PUCHAR>(Property) + header : nullptr;
    request.ValueSize = ValueLength;
    request.Value = Value;
    request.Irp = Irp;
    const NTSTATUS status = item->Handler(&request);
    // A handler reports the size it wrote or needs by updating request.ValueSize. A SET returns no
    // data, so it reports 0, not the size of the client's input.
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)
        *Information = verb == KSPROPERTY_TYPE_SET ? 0 : request.ValueSize;
    return status;
}

NTSTATUS CPortCommon::PinSetProperty(PKSPROPERTY Property, ULONG InputLength, PVOID Value, ULONG ValueLength,
                                     ULONG_PTR* Information, CFilterFile* Filter) {
    const ULONG verb = Property->Flags & kVerbMask;
    // The pin count is the one property here that concerns the filter as a whole. It comes with a
    // bare KSPROPERTY, so it must be answered before the KSP_PIN length check below.
    if (Property->Id == KSPROPERTY_PIN_CTYPES) {
        if (verb == KSPROPERTY_TYPE_BASICSUPPORT) {
            const ULONG access = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
            return ReturnValue(&access, sizeof(access), Value, ValueLength, Information);
        }
        if (verb != KSPROPERTY_TYPE_GET)
            return STATUS_INVALID_DEVICE_REQUEST;
        const ULONG count = m_Descriptor->PinCount;
        return ReturnValue(&count, sizeof(count), Value, ValueLength, Information);
    }
    if (InputLength < sizeof(KSP_PIN))
        return STATUS_INVALID_PARAMETER;
    const ULONG pinId = reinterpret_cast<PKSP_PIN>(Property)->PinId;
    const PCPIN_DESCRIPTOR* pin = this->Pin(pinId);
    if (pin == nullptr)
        return STATUS_INVALID_PARAMETER;
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;

    // Reached only if the miniport has no handler for a proposed format. The format is tested
    // against the pin's ranges and nothing is changed; it arrives as the value of a SET.
    if (Property->Id == KSPROPERTY_PIN_PROPOSEDATAFORMAT) {
        if (verb == KSPROPERTY_TYPE_BASICSUPPORT) {
            const ULONG access = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
            return ReturnValue(&access, sizeof(access), Value, ValueLength, Information);
        }
        if (verb != KSPROPERTY_TYPE_SET)
            return STATUS_NOT_SUPPORTED;
        auto* format = static_cast<PKSDATAFORMAT>(Value);
        // FormatSize comes from the client and has to lie within the buffer, since
        // FormatMatchesPin relies on it to look past the KSDATAFORMAT. A size too small for the
        // header is turned down there and ends as STATUS_NO_MATCH.
        if (format == nullptr || ValueLength < sizeof(KSDATAFORMAT) || format->FormatSize > ValueLength)
            return STATUS_INVALID_PARAMETER;
        return FormatMatchesPin(pinId, format) ? STATUS_SUCCESS : STATUS_NO_MATCH;
    }
    if (verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        const ULONG access = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
        return ReturnValue(&access, sizeof(access), Value, ValueLength, Information);
    }
    if (verb != KSPROPERTY_TYPE_GET)
        return STATUS_INVALID_DEVICE_REQUEST;

    switch (Property->Id) {
    case KSPROPERTY_PIN_CINSTANCES: {
        // The limit comes first, then the current number. This case counts the pins open on the
        // asking filter; the next one counts those open across all filters of the port.
        KSPIN_CINSTANCES instances{pin->MaxFilterInstanceCount, Filter->PinInstances(pinId)};
        return ReturnValue(&instances, sizeof(instances), Value, ValueLength, Information);
    }
    case KSPROPERTY_PIN_GLOBALCINSTANCES: {
        KSPIN_CINSTANCES instances{pin->MaxGlobalInstanceCount, GlobalPinInstances(pinId)};
        return ReturnValue(&instances, sizeof(instances), Value, ValueLength, Information);
    }
    case KSPROPERTY_PIN_NECESSARYINSTANCES:
        return ReturnValue(&pin->MinFilterInstanceCount, sizeof(ULONG), Value, ValueLength, Information);
    case KSPROPERTY_PIN_DATAFLOW:
        return ReturnValue(&ks.DataFlow, sizeof(ks.DataFlow), Value, ValueLength, Information);
    case KSPROPERTY_PIN_COMMUNICATION:
        return ReturnValue(&ks.Communication, sizeof(ks.Communication), Value, ValueLength, Information);
    case KSPROPERTY_PIN_CATEGORY:
        if (ks.Category == nullptr)
            return STATUS_NOT_FOUND;
        return ReturnValue(ks.Category, sizeof(GUID), Value, ValueLength, Information);
    case KSPROPERTY_PIN_NAME: {
        // A pin without a name of its own goes by its category's name. If neither GUID is set, or
        // the registry has no entry for it, the property is reported as not found.
        const GUID* name = ks.Name != nullptr ? ks.Name : ks.Category;
        std::u16string text;
        if (name == nullptr || !NT_SUCCESS(ReadMediaCategoryName(*name, &text)))
            return STATUS_NOT_FOUND;
        return ReturnString(text, Value, ValueLength, Information);
    }
    case KSPROPERTY_PIN_INTERFACES:
    case KSPROPERTY_PIN_MEDIUMS: {
        const bool interfaces = Property->Id == KSPROPERTY_PIN_INTERFACES;
        // Stands in when the descriptor lists no interfaces or mediums: the client then sees one
        // standard streaming interface, or one standard medium, in place of an empty list.
        const KSIDENTIFIER standard{
            {{interfaces ? KSINTERFACESETID_Standard : KSMEDIUMSETID_Standard,
              interfaces ? ULONG(KSINTERFACE_STANDARD_STREAMING) : ULONG(KSMEDIUM_TYPE_ANYINSTANCE), 0}}};
        const ULONG count = interfaces ? ks.InterfacesCount : ks.MediumsCount;
        const KSIDENTIFIER* items = interfaces ? ks.Interfaces : ks.Mediums;
        if (count == 0 || items == nullptr)
            return ReturnMultiple(&standard, 1, sizeof(KSIDENTIFIER), Value, ValueLength, Information);
        return ReturnMultiple(items, count, sizeof(KSIDENTIFIER), Value, ValueLength, Information);
    }
    case KSPROPERTY_PIN_DATARANGES:
    case KSPROPERTY_PIN_CONSTRAINEDDATARANGES: {
        // A pin without constrained ranges answers both properties with its ordinary data ranges.
        const bool constrained =
            Property->Id == KSPROPERTY_PIN_CONSTRAINEDDATARANGES && ks.ConstrainedDataRangesCount != 0;
        const ULONG count = constrained ? ks.ConstrainedDataRangesCount : ks.DataRangesCount;
        const PKSDATARANGE* ranges = constrained ? ks.ConstrainedDataRanges : ks.DataRanges;
        // The ranges differ in length, so ReturnMultiple cannot be used. Each takes its FormatSize
        // rounded up to 8: one range of 84 bytes gives 8 + 88 = 96 in total.
        ULONG size = sizeof(KSMULTIPLE_ITEM);
        for (ULONG i = 0; i < count; ++i)
            size += Align8(ranges[i]->FormatSize);
        if (ValueLength == 0) {
            *Information = size;
            return STATUS_BUFFER_OVERFLOW;
        }
        if (ValueLength < size)
            return STATUS_BUFFER_TOO_SMALL;
        auto* header = static_cast<PKSMULTIPLE_ITEM>(Value);
        header->Size = size;
        header->Count = count;
        auto* out = reinterpret_cast<PUCHAR>(header + 1);
        for (ULONG i = 0; i < count; ++i) {
            // Clears the whole rounded slot first so that the padding after a range is zero and
            // not leftover buffer content. FormatSize inside the copy keeps its unrounded value,
            // so a reader has to round it to find the next range.
            std::memset(out, 0, Align8(ranges[i]->FormatSize));
            std::memcpy(out, ranges[i], ranges[i]->FormatSize);
            out += Align8(ranges[i]->FormatSize);
        }
        *Information = size;
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_PIN_PHYSICALCONNECTION: {
        // KSPIN_PHYSICALCONNECTION: Size, Pin, then the connected filter's path.
        std::u16string path;
        ULONG otherPin = 0;
        if (!FindPhysicalConnection(this, pinId, &path, &otherPin))
            return STATUS_NOT_FOUND;
        // The buffer starts zeroed and has room for one more character than the path, which
        // supplies the terminator. A path of 10 characters gives 8 + 22 = 30 bytes, and that total
        // also goes into the first field.
        std::vector<UCHAR> answer(2 * sizeof(ULONG) + (path.size() + 1) * sizeof(WCHAR), 0);
        const ULONG size = ULONG(answer.size());
        std::memcpy(answer.data(), &size, sizeof(size));
        std::memcpy(answer.data() + sizeof(ULONG), &otherPin, sizeof(otherPin));
        std::memcpy(answer.data() + 2 * sizeof(ULONG), path.data(), path.size() * sizeof(WCHAR));
        return ReturnValue(answer.data(), size, Value, ValueLength, Information);
    }
    case KSPROPERTY_PIN_DATAINTERSECTION: {
        // The client's ranges follow the KSP_PIN as a KSMULTIPLE_ITEM. Its header must be present
        // before DataIntersection can read the Size in it.
        if (InputLength < sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM))
            return STATUS_INVALID_PARAMETER;
        auto* ranges = reinterpret_cast<PKSMULTIPLE_ITEM>(reinterpret_cast<PKSP_PIN>(Property) + 1);
        return DataIntersection(pinId, ranges, InputLength - sizeof(KSP_PIN), Value, ValueLength, Information);
    }
    default:
        return STATUS_NOT_FOUND;
    }
}

// Tries each client range, in the client's order, against each of the pin's ranges. The miniport
// is asked about each pair, and the port steps in only on STATUS_NOT_IMPLEMENTED. The first pair
// that yields a format ends the search, so the client's earlier ranges take precedence.
NTSTATUS CPortCommon::DataIntersection(ULONG PinId, PKSMULTIPLE_ITEM Ranges, ULONG RangesBytes, PVOID Value,
                                       ULONG ValueLength, ULONG_PTR* Information) {
    if (Ranges->Size > RangesBytes || Ranges->Size < sizeof(KSMULTIPLE_ITEM))
        return STATUS_INVALID_PARAMETER;
    const KSPIN_DESCRIPTOR& ks = Pin(PinId)->KsPinDescriptor;
    auto* client = reinterpret_cast<PUCHAR>(Ranges + 1);
    const PUCHAR end = reinterpret_cast<PUCHAR>(Ranges) + Ranges->Size;
    for (ULONG c = 0; c < Ranges->Count; ++c) {
        auto* clientRange = reinterpret_cast<PKSDATARANGE>(client);
        // The order of the tests matters: the fixed header must lie inside the list before
        // FormatSize may be read, and only then can FormatSize be used as a bound. The minimum
        // size also means that each step of the loop moves forward.
        if (client + sizeof(KSDATARANGE) > end || clientRange->FormatSize < sizeof(KSDATARANGE) ||
            client + clientRange->FormatSize > end)
            return STATUS_INVALID_PARAMETER;
        for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
            PKSDATARANGE mine = ks.DataRanges[r];
            ULONG resultLength = 0;
            NTSTATUS status =
                Miniport()->DataRangeIntersection(PinId, clientRange, mine, ValueLength, Value, &resultLength);
            if (status == STATUS_NOT_IMPLEMENTED) {
                // The port's own answer: the client range's major format,
                // sub-format and specifier narrowed to the first match.
                if (!GuidMatches(clientRange->MajorFormat, mine->MajorFormat) ||
                    !GuidMatches(clientRange->SubFormat, mine->SubFormat) ||
                    !GuidMatches(clientRange->Specifier, mine->Specifier))
                    continue;
                const bool wave = IsEqualGUIDAligned(mine->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
                                  mine->FormatSize >= sizeof(KSDATARANGE_AUDIO);
                // The wave reply is a KSDATAFORMAT followed by a WAVEFORMATEX, which is shorter
                // than the audio range it is built from. The length must be settled before the
                // buffer checks, because a size query returns it.
                resultLength = wave ? sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX) : mine->FormatSize;
                if (ValueLength == 0) {
                    *Information = resultLength;
                    return STATUS_BUFFER_OVERFLOW;
                }
                if (ValueLength < resultLength)
                    return STATUS_BUFFER_TOO_SMALL;
                // A data range and a data format share the same header layout, so the pin's range
                // supplies the GUIDs. The copied FormatSize is still that of the range and is
                // replaced just below.
                std::memcpy(Value, mine, sizeof(KSDATAFORMAT));
                auto* format = static_cast<PKSDATAFORMAT>(Value);
                format->FormatSize = resultLength;
                if (wave) {
                    auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(mine);
                    auto* w = reinterpret_cast<WAVEFORMATEX*>(format + 1);
                    w->wFormatTag = WAVE_FORMAT_PCM;
                    // The format is taken from the top of the pin's range. With limits of 2
                    // channels, 16 bits and 48000 Hz, the block alignment is 2 * 16 / 8 = 4 bytes
                    // and the average rate 48000 * 4 = 192000 bytes per second.
                    w->nChannels = WORD(audio->MaximumChannels);
                    w->nSamplesPerSec = audio->MaximumSampleFrequency;
                    w->wBitsPerSample = WORD(audio->MaximumBitsPerSample);
                    w->nBlockAlign = WORD(w->nChannels * w->wBitsPerSample / 8);
                    w->nAvgBytesPerSec = w->nSamplesPerSec * w->nBlockAlign;
                    w->cbSize = 0;
                    format->SampleSize = w->nBlockAlign;
                }
                *Information = resultLength;
                return STATUS_SUCCESS;
            }
            // The miniport's answer to a size query. It is passed on only if the client really
            // sent an empty buffer.
            if (status == STATUS_BUFFER_OVERFLOW && ValueLength == 0) {
                *Information = resultLength;
                return STATUS_BUFFER_OVERFLOW;
            }
            if (NT_SUCCESS(status)) {
                *Information = resultLength;
                return status;
            }
            // A match was found but the client's buffer is too short, so the search stops here.
            // Any other failure from the miniport means this pair does not fit, and the next one
            // is tried.
            if (status == STATUS_BUFFER_TOO_SMALL)
                return status;
        }
        client += Align8(clientRange->FormatSize);
    }
    return STATUS_NO_MATCH;
}

// Describes the filter's layout from the descriptor alone, without calling the miniport's
// handlers. DispatchProperty sends only filter requests without the topology flag here, so a node
// id, where one is needed, comes from the input structure.
NTSTATUS CPortCommon::TopologySetProperty(PKSPROPERTY Property, ULONG InputLength, PVOID Value, ULONG ValueLength,
                                          ULONG_PTR* Information) {
    const ULONG verb = Property->Flags & kVerbMask;
    if (verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        const ULONG access = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
        return ReturnValue(&access, sizeof(access), Value, ValueLength, Information);
    }
    if (verb != KSPROPERTY_TYPE_GET)
        return STATUS_INVALID_DEVICE_REQUEST;
    const PPCFILTER_DESCRIPTOR d = m_Descriptor;
    switch (Property->Id) {
    case KSPROPERTY_TOPOLOGY_CATEGORIES: {
        ULONG count = d->CategoryCount;
        const GUID* categories = d->Categories;
        // A miniport that names no categories gets those of its port type; DefaultCategories also
        // sets the count.
        if (count == 0 || categories == nullptr)
            categories = DefaultCategories(&count);
        return ReturnMultiple(categories, count, sizeof(GUID), Value, ValueLength, Information);
    }
    case KSPROPERTY_TOPOLOGY_NODES: {
        std::vector<GUID> types(d->NodeCount);
        const ULONG size = d->NodeSize != 0 ? d->NodeSize : sizeof(PCNODE_DESCRIPTOR);
        for (ULONG i = 0; i < d->NodeCount; ++i) {
            auto* node =
                reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->Nodes) + SIZE_T(i) * size);
            // The reply has one entry per node, in node order, because clients use the position as
            // the node id. A node without a type therefore gets GUID_NULL and is not left out.
            types[i] = node->Type != nullptr ? *node->Type : GUID_NULL;
        }
        return ReturnMultiple(types.data(), d->NodeCount, sizeof(GUID), Value, ValueLength, Information);
    }
    case KSPROPERTY_TOPOLOGY_CONNECTIONS:
        return ReturnMultiple(d->Connections, d->ConnectionCount, sizeof(KSTOPOLOGY_CONNECTION), Value, ValueLength,
                              Information);
    case KSPROPERTY_TOPOLOGY_NAME: {
        if (InputLength < sizeof(KSP_NODE))
            return STATUS_INVALID_PARAMETER;
        const ULONG nodeId = reinterpret_cast<PKSP_NODE>(Property)->NodeId;
        if (nodeId >= d->NodeCount)
            return STATUS_INVALID_PARAMETER;
        const ULONG size = d->NodeSize != 0 ? d->NodeSize : sizeof(PCNODE_DESCRIPTOR);
        auto* node = reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(d->Nodes) +
                                                                SIZE_T(nodeId) * size);
        // A node without its own name goes by the name registered for its type.
        const GUID* name = node->Name != nullptr ? node->Name : node->Type;
        std::u16string text;
        if (name == nullptr || !NT_SUCCESS(ReadMediaCategoryName(*name, &text)))
            return STATUS_NOT_FOUND;
        return ReturnString(text, Value, ValueLength, Information);
    }
    default:
        return STATUS_NOT_FOUND;
    }
}

// ---------------------------------------------------------------------- events

NTSTATUS CPortCommon::HandleEnableEvent(CFilterFile* Filter, CPinFile* Pin, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* event = static_cast<PKSEVENT>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    if (event == nullptr || inputLength < sizeof(KSEVENT))
        return CompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    // ULONG(-1) marks a filter or pin event. It is stored in the entry, where GenerateEvents
    // compares it with the node it was given.
    ULONG node = ULONG(-1);
    if (event->Flags & KSEVENT_TYPE_TOPOLOGY) {
        if (inputLength < sizeof(KSE_NODE))
            return CompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
        node = reinterpret_cast<PKSE_NODE>(event)->NodeId;
    }
    bool nodeOutOfRange;
    const PCAUTOMATION_TABLE* table = TableFor(Pin, event->Flags, node, &nodeOutOfRange);
    if (nodeOutOfRange)
        return CompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    // Unlike a property request, a pin request is looked up in the pin's table only; there is no
    // fallback to the filter's table.
    const PCEVENT_ITEM* item = FindEvent(table, event->Set, event->Id);
    if (item == nullptr)
        return CompleteIrp(Irp, STATUS_NOT_FOUND, 0);
    // Basic support only asks whether the event exists, so it is answered before the notification
    // data is looked at and creates no entry.
    if (event->Flags & KSEVENT_TYPE_BASICSUPPORT)
        return CompleteIrp(Irp, (item->Flags & PCEVENT_ITEM_FLAG_BASICSUPPORT) ? STATUS_SUCCESS : STATUS_NOT_FOUND, 0);
    if (!(event->Flags & (KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_ONESHOT)))
        return CompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    auto* data = static_cast<PKSEVENTDATA>(Irp->UserBuffer);
    if (data == nullptr || outputLength < sizeof(KSEVENTDATA))
        return CompleteIrp(Irp, STATUS_INVALID_BUFFER_SIZE, 0);
    if (data->NotificationType != KSEVENTF_EVENT_HANDLE)
        return CompleteIrp(Irp, STATUS_NOT_SUPPORTED, 0);

    // Turns the client's handle into an object reference that stays valid after the handle is
    // closed. The type check matters because GenerateEvents casts the object to a KEVENT. The
    // reference belongs to the entry from here on and is dropped wherever the entry is freed.
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(data->EventHandle.Event, EVENT_MODIFY_STATE, *ExEventObjectType,
                                                Irp->RequestorMode, &object, nullptr);
    if (!NT_SUCCESS(status))
        return CompleteIrp(Irp, status, 0);
    // Nonpaged because the list is walked while a spin lock is held, at DISPATCH_LEVEL, where a
    // page fault cannot be served.
    auto* entry = static_cast<EventEntry*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(EventEntry), kEventTag));
    if (entry == nullptr) {
        ObDereferenceObject(object);
        return CompleteIrp(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    std::memset(entry, 0, sizeof(*entry));
    entry->Set = event->Set;
    entry->Id = event->Id;
    entry->NodeId = node;
    entry->PinId = Pin != nullptr ? Pin->PinId() : ULONG(-1);
    entry->Owner = Filter;
    // The handle value is kept only for comparison: HandleDisableEvent uses it, together with
    // Owner, to find the entry. Signalling goes through the referenced object.
    entry->UserHandle = data->EventHandle.Event;
    entry->Data = *data;
    entry->Entry.Object = object;
    // Points at the copy inside the entry, not at the client's buffer, since the entry outlives
    // this request.
    entry->Entry.EventData = &entry->Data;
    entry->Entry.NotificationType = KSEVENTF_EVENT_HANDLE;
    entry->Entry.EventItem = item;
    entry->Entry.FileObject = Filter->FileObject();
    entry->Entry.Flags = event->Flags;
    // With a handler, the entry is not linked here: it gets onto the list only if the handler
    // passes it to AddEvent. On failure the entry is freed at once, so a handler that fails must
    // not have left it on the list.
    if (item->Handler != nullptr) {
        PCEVENT_REQUEST request{MajorTarget(),
                                Pin != nullptr ? Pin->StreamUnknown() : nullptr,
                                node,
                                item,
                                &entry->Entry,
                                PCEVENT_VERB_ADD,
                                Irp};
        status = item->Handler(&request);
        if (!NT_SUCCESS(status)) {
            ObDereferenceObject(object);
            ExFreePoolWithTag(entry, kEventTag);
            return CompleteIrp(Irp, status, 0);
        }
    } else {
        AddEvent(&entry->Entry);
    }
    return CompleteIrp(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS CPortCommon::HandleDisableEvent(CFilterFile* Filter, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    auto* data = static_cast<PKSEVENTDATA>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    if (data == nullptr || stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(KSEVENTDATA))
        return CompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
    EventEntry* found = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&m_EventLock, &old);
    for (PLIST_ENTRY l = m_Events.Flink; l != &m_Events; l = l->Flink) {
        auto* e = CONTAINING_RECORD(l, EventEntry, Entry.ListEntry);
        // Both must match, because the same handle value may be in use by another filter. If a
        // filter enabled several events with one handle, each call removes one, the oldest first,
        // since AddEvent appends at the tail.
        if (e->Owner == Filter && e->UserHandle == data->EventHandle.Event) {
            RemoveEntryList(l);
            found = e;
            break;
        }
    }
    KeReleaseSpinLock(&m_EventLock, old);
    if (found == nullptr)
        return CompleteIrp(Irp, STATUS_NOT_FOUND, 0);
    // The entry was unlinked under the lock, so GenerateEvents can no longer reach it, and it can
    // be released after the lock has been dropped.
    ObDereferenceObject(found->Entry.Object);
    ExFreePoolWithTag(found, kEventTag);
    return CompleteIrp(Irp, STATUS_SUCCESS, 0);
}

// The entry must be the Entry member of an EventEntry made by HandleEnableEvent. The other event
// methods step back from the list link to that structure and read Owner, Set and Id from it.
VOID CPortCommon::AddEvent(PKSEVENT_ENTRY Entry) {
    KIRQL old;
    KeAcquireSpinLock(&m_EventLock, &old);
    InsertTailList(&m_Events, &Entry->ListEntry);
    KeReleaseSpinLock(&m_EventLock, old);
}

VOID CPortCommon::RemoveEvents(CFilterFile* Filter) {
    // Entries are first moved to this private list so that releasing the objects and the memory
    // happens outside the spin lock.
    LIST_ENTRY removed;
    InitializeListHead(&removed);
    KIRQL old;
    KeAcquireSpinLock(&m_EventLock, &old);
    for (PLIST_ENTRY l = m_Events.Flink; l != &m_Events;) {
        // Saved before the entry moves: InsertTailList overwrites its links, and following them
        // afterwards would lead into the private list.
        PLIST_ENTRY next = l->Flink;
        if (CONTAINING_RECORD(l, EventEntry, Entry.ListEntry)->Owner == Filter) {
            RemoveEntryList(l);
            InsertTailList(&removed, l);
        }
        l = next;
    }
    KeReleaseSpinLock(&m_EventLock, old);
    while (!IsListEmpty(&removed)) {
        auto* e = CONTAINING_RECORD(RemoveHeadList(&removed), EventEntry, Entry.ListEntry);
        ObDereferenceObject(e->Entry.Object);
        ExFreePoolWithTag(e, kEventTag);
    }
}

// Signals each entry that passes the given filters and leaves it on the list. A null Set matches
// any set, and PinId and NodeId count only if their flag is set. With NodeEvent on, NodeId 3 and
// PinEvent off, entries with that event id on node 3 are signalled whatever their pin.
VOID CPortCommon::GenerateEvents(const GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent,
                                 ULONG NodeId) {
    KIRQL old;
    KeAcquireSpinLock(&m_EventLock, &old);
    for (PLIST_ENTRY l = m_Events.Flink; l != &m_Events; l = l->Flink) {
        auto* e = CONTAINING_RECORD(l, EventEntry, Entry.ListEntry);
        if (Set != nullptr && !IsEqualGUIDAligned(*Set, e->Set))
            continue;
        if (e->Id != EventId)
            continue;
        if (NodeEvent && e->NodeId != NodeId)
            continue;
        if (PinEvent && e->PinId != PinId)
            continue;
        // Called with the spin lock held, so Wait has to be FALSE. The lock also keeps
        // HandleDisableEvent and RemoveEvents from freeing the entry or its event object
        // meanwhile.
        KeSetEvent(static_cast<PKEVENT>(e->Entry.Object), IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&m_EventLock, old);
}

// ---------------------------------------------------------------------- pin creation

NTSTATUS CPortCommon::HandleCreatePin(CFilterFile* Filter, PFILE_OBJECT FileObject, const UCHAR* Parameters,
                                      ULONG Bytes) {
    // Makes sure both fixed headers are there, which also keeps the later subtraction of
    // sizeof(KSPIN_CONNECT) from wrapping.
    if (Bytes < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT))
        return STATUS_INVALID_PARAMETER;
    // The parameters follow the name in the file name; copy them to aligned memory.
    auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, Bytes, kPinTag));
    if (block == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(block, Parameters, Bytes);
    auto* connect = reinterpret_cast<PKSPIN_CONNECT>(block);
    auto* format = reinterpret_cast<PKSDATAFORMAT>(connect + 1);
    NTSTATUS status = STATUS_SUCCESS;
    const PCPIN_DESCRIPTOR* pin = Pin(connect->PinId);
    // The pin id and the format size both come from the client. Any extra format data, such as a
    // WAVEFORMATEX, has to lie within the copied block before FormatMatchesPin reads it.
    if (pin == nullptr || format->FormatSize < sizeof(KSDATAFORMAT) ||
        format->FormatSize > Bytes - sizeof(KSPIN_CONNECT)) {
        status = STATUS_INVALID_PARAMETER;
    } else if (pin->MaxFilterInstanceCount == 0 ||
               Filter->PinInstances(connect->PinId) >= pin->MaxFilterInstanceCount ||
               (pin->MaxGlobalInstanceCount != ULONG(-1) &&
                GlobalPinInstances(connect->PinId) >= pin->MaxGlobalInstanceCount)) {
        status = STATUS_DEVICE_BUSY;
    } else if (!FormatMatchesPin(connect->PinId, format)) {
        status = STATUS_NO_MATCH;
    }
    CPinFile* created = nullptr;
    if (NT_SUCCESS(status))
        status = CreatePin(Filter, connect->PinId, connect, format, &created);
    if (NT_SUCCESS(status)) {
        // Only a pin that was really created is counted and tracked, so a failed CreatePin needs
        // no undoing. Closing the pin has to balance both calls with UntrackPin and PinClosed.
        Filter->PinOpened(connect->PinId);
        TrackPin(created);
        // FsContext is an untyped pointer, so the pin is converted to CIrpTarget first. Whoever
        // reads it back has to use that same type, because a base class may sit at a different
        // address within the object.
        FileObject->FsContext = static_cast<CIrpTarget*>(created);
    }
    // Freed on success too. Connect and Format point into this block, so CreatePin has to copy
    // whatever the new pin needs to keep.
    ExFreePoolWithTag(block, kPinTag);
    return status;
}

}  // namespace portcls
