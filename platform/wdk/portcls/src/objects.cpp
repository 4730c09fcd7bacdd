// The framework's small objects: CUnknown, resource lists, registry keys,
// service groups, interrupt synchronisation and the time service.
#include <cstring>

#include "private.h"

using namespace portcls;

// ====================================================================== CUnknown

CUnknown::CUnknown(PUNKNOWN UnknownOuter)
    : m_NonDelegating(this),
      m_lRefCount(0),
      m_pUnknownOuter(UnknownOuter != nullptr ? UnknownOuter : &m_NonDelegating) {}

CUnknown::~CUnknown() = default;

// Derived classes override this to answer for their own interfaces. The base knows only
// IID_IUnknown, for which it hands out the non-delegating face, so that an outer object can hold
// and release this one without its calls coming back to itself. On any other id the output is
// cleared, so a caller never keeps a stale pointer.
STDMETHODIMP_(NTSTATUS) CUnknown::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown)) {
        *Interface = &m_NonDelegating;
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// The count starts at 0 in the constructor, not at 1. Whoever creates an object must take the
// first reference itself before handing it out or releasing it.
STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() {
    return ULONG(InterlockedIncrement(&m_lRefCount));
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease() {
    const LONG count = InterlockedDecrement(&m_lRefCount);
    if (count == 0) {
        // Guards against a release during destruction deleting twice.
        m_lRefCount = 1;
        // With the count parked at 1, an AddRef and Release pair made by a destructor goes 1, 2, 1
        // and never reaches 0 again. No member may be touched after this line, which is why the
        // result below comes from the local copy.
        delete this;
    }
    return ULONG(count);
}

// Being noexcept, this may return null, and the new expression then skips the constructor and
// yields null. Callers therefore test the pointer instead of catching an exception. The block is
// zeroed before the constructor runs.
PVOID CUnknown::operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept {
    PVOID block = ExAllocatePoolWithTag(PoolType, Size, Tag);
    if (block != nullptr)
        std::memset(block, 0, Size);
    return block;
}

PVOID CUnknown::operator new(size_t Size, POOL_TYPE PoolType) noexcept {
    return operator new(Size, PoolType, kPortTag);
}

void CUnknown::operator delete(PVOID Block) {
    if (Block != nullptr)
        ExFreePool(Block);
}

// The two placement forms of delete pair with the two forms of new above. The language calls them
// only if a constructor exits by an exception; the ordinary destruction path uses the
// single-argument form.
void CUnknown::operator delete(PVOID Block, POOL_TYPE, ULONG) {
    operator delete(Block);
}
void CUnknown::operator delete(PVOID Block, POOL_TYPE) {
    operator delete(Block);
}

// ====================================================================== resource lists

namespace {

// Holds two parallel copies of a device's resources, one translated and one untranslated. Entries
// are appended to both at once, so the same type and index are meant to name the same resource in
// either list.
class CResourceList : public IResourceList, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CResourceList);
    ~CResourceList() override;

    // Exactly one of Init and InitSublist must succeed before the object is used, because the
    // counting, finding and adding methods dereference both lists without a null test.
    NTSTATUS Init(PCM_RESOURCE_LIST Translated, PCM_RESOURCE_LIST Untranslated, POOL_TYPE PoolType);
    NTSTATUS InitSublist(ULONG MaximumEntries, POOL_TYPE PoolType);

    STDMETHODIMP_(ULONG) NumberOfEntries() override;
    STDMETHODIMP_(ULONG) NumberOfEntriesOfType(CM_RESOURCE_TYPE Type) override;
    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) FindTranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index) override;
    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) FindUntranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index) override;
    STDMETHODIMP_(NTSTATUS)
    AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated, PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) override;
    STDMETHODIMP_(NTSTATUS) AddEntryFromParent(IResourceList* Parent, CM_RESOURCE_TYPE Type, ULONG Index) override;
    // Both getters return the object's own memory, not a copy. The pointer lasts only as long as
    // the object does, and the caller must not free it.
    STDMETHODIMP_(PCM_RESOURCE_LIST) TranslatedList() override { return m_Translated; }
    STDMETHODIMP_(PCM_RESOURCE_LIST) UntranslatedList() override { return m_Untranslated; }

private:
    // Size of a list with a single full descriptor: the fixed header plus one slot per entry. Zero
    // entries still get one slot, so 0 and 1 give the same size, while 3 gives the header plus
    // three descriptors.
    static SIZE_T ListBytes(ULONG Entries) {
        return FIELD_OFFSET(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors) +
               SIZE_T(Entries > 0 ? Entries : 1) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    }
    static PCM_PARTIAL_RESOURCE_DESCRIPTOR Find(PCM_RESOURCE_LIST List, CM_RESOURCE_TYPE Type, ULONG Index);
    PCM_RESOURCE_LIST Copy(PCM_RESOURCE_LIST Source, POOL_TYPE PoolType);

    PCM_RESOURCE_LIST m_Translated = nullptr;
    PCM_RESOURCE_LIST m_Untranslated = nullptr;
    // Capacity in descriptors, not the number in use; AddEntry refuses to go past it.
    ULONG m_MaximumEntries = 0;
};

constexpr ULONG kResourceTag = Tag("PcRl");

// Either pointer may be null here, since a failed Init or InitSublist leaves whatever it had
// allocated for the destructor to free.
CResourceList::~CResourceList() {
    if (m_Translated != nullptr)
        ExFreePoolWithTag(m_Translated, kResourceTag);
    if (m_Untranslated != nullptr)
        ExFreePoolWithTag(m_Untranslated, kResourceTag);
}

STDMETHODIMP_(NTSTATUS) CResourceList::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IResourceList)) {
        *Interface = PVOID(PRESOURCELIST(this));
        // The reference is taken through the interface being handed out, so it is counted by the
        // same object that the caller will later release.
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Only List[0] of the source is taken over. A null source, or one whose Count is 0, is not an
// error: it yields a valid list with no descriptors. Null is returned only when the allocation
// fails.
PCM_RESOURCE_LIST CResourceList::Copy(PCM_RESOURCE_LIST Source, POOL_TYPE PoolType) {
    ULONG count = 0;
    if (Source != nullptr && Source->Count != 0)
        count = Source->List[0].PartialResourceList.Count;
    // The capacity becomes the number of descriptors copied. When both sources are equally long, a
    // list built through Init therefore starts full, and AddEntry on it returns
    // STATUS_INSUFFICIENT_RESOURCES.
    m_MaximumEntries = count;
    auto* list = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(PoolType, ListBytes(count), kResourceTag));
    if (list == nullptr)
        return nullptr;
    std::memset(list, 0, ListBytes(count));
    if (Source != nullptr && Source->Count != 0) {
        std::memcpy(list, Source,
                    FIELD_OFFSET(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors) +
                        count * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
        // The copied header still carries the source's Count, which may be larger. A source with
        // Count 2 and five descriptors in List[0] becomes a list with Count 1 and those five
        // descriptors; leaving 2 would send readers past the end of the block.
        list->Count = 1;
    } else {
        list->Count = 1;
    }
    return list;
}

// The second copy is tried even if the first failed. Nothing is undone here, because the
// destructor frees whichever copy exists.
NTSTATUS CResourceList::Init(PCM_RESOURCE_LIST Translated, PCM_RESOURCE_LIST Untranslated, POOL_TYPE PoolType) {
    m_Translated = Copy(Translated, PoolType);
    m_Untranslated = Copy(Untranslated, PoolType);
    return m_Translated != nullptr && m_Untranslated != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Builds two empty lists with room for MaximumEntries descriptors each. The zeroed memory sets the
// descriptor count to 0, and AddEntry raises it from there.
NTSTATUS CResourceList::InitSublist(ULONG MaximumEntries, POOL_TYPE PoolType) {
    for (PCM_RESOURCE_LIST* list : {&m_Translated, &m_Untranslated}) {
        *list =
            static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(PoolType, ListBytes(MaximumEntries), kResourceTag));
        if (*list == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        std::memset(*list, 0, ListBytes(MaximumEntries));
        (*list)->Count = 1;
        (*list)->List[0].InterfaceType = PCIBus;
    }
    m_MaximumEntries = MaximumEntries;
    return STATUS_SUCCESS;
}

// Counts come from the translated list alone, so they describe the pair only while both lists are
// kept in step.
STDMETHODIMP_(ULONG) CResourceList::NumberOfEntries() {
    return m_Translated->List[0].PartialResourceList.Count;
}

STDMETHODIMP_(ULONG) CResourceList::NumberOfEntriesOfType(CM_RESOURCE_TYPE Type) {
    ULONG n = 0;
    const auto& partial = m_Translated->List[0].PartialResourceList;
    for (ULONG i = 0; i < partial.Count; ++i)
        if (partial.PartialDescriptors[i].Type == Type)
            ++n;
    return n;
}

// Index counts only descriptors of the wanted type, not positions in the list. With the types
// port, interrupt, port and a request for port 1, the first port lowers Index from 1 to 0, the
// interrupt is skipped, and the third descriptor is returned. Null means there are not that many
// of the type. The result points into the list itself.
PCM_PARTIAL_RESOURCE_DESCRIPTOR CResourceList::Find(PCM_RESOURCE_LIST List, CM_RESOURCE_TYPE Type, ULONG Index) {
    auto& partial = List->List[0].PartialResourceList;
    for (ULONG i = 0; i < partial.Count; ++i) {
        if (partial.PartialDescriptors[i].Type != Type)
            continue;
        if (Index-- == 0)
            return &partial.PartialDescriptors[i];
    }
    return nullptr;
}

STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) CResourceList::FindTranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index) {
    return Find(m_Translated, Type, Index);
}

STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR)
CResourceList::FindUntranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index) {
    return Find(m_Untranslated, Type, Index);
}

// The descriptors are copied by value, so the arguments need not outlive the call. Only the
// translated count is checked against the capacity, which relies on both lists growing together.
// With a capacity of 2, the third call fails and changes neither list. There is no lock here;
// callers must not add concurrently.
STDMETHODIMP_(NTSTATUS)
CResourceList::AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated, PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) {
    auto& t = m_Translated->List[0].PartialResourceList;
    auto& u = m_Untranslated->List[0].PartialResourceList;
    if (t.Count >= m_MaximumEntries)
        return STATUS_INSUFFICIENT_RESOURCES;
    t.PartialDescriptors[t.Count++] = *Translated;
    u.PartialDescriptors[u.Count++] = *Untranslated;
    return STATUS_SUCCESS;
}

// Both lookups must succeed before anything is added, so a resource known to only one of the
// parent's lists leaves this list unchanged. The entry is copied and keeps no tie to the parent.
STDMETHODIMP_(NTSTATUS) CResourceList::AddEntryFromParent(IResourceList* Parent, CM_RESOURCE_TYPE Type, ULONG Index) {
    PCM_PARTIAL_RESOURCE_DESCRIPTOR translated = Parent->FindTranslatedEntry(Type, Index);
    PCM_PARTIAL_RESOURCE_DESCRIPTOR untranslated = Parent->FindUntranslatedEntry(Type, Index);
    if (translated == nullptr || untranslated == nullptr)
        return STATUS_INVALID_PARAMETER;
    return AddEntry(translated, untranslated);
}

}  // namespace

NTSTATUS PcNewResourceList(PRESOURCELIST* OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                           PCM_RESOURCE_LIST TranslatedResources, PCM_RESOURCE_LIST UntranslatedResources) {
    *OutResourceList = nullptr;
    auto* list = new (PoolType, kResourceTag) CResourceList(OuterUnknown);
    if (list == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // This reference belongs to the function and keeps the object alive during Init. On success
    // the caller's reference takes the count from 1 to 2 and the release below brings it back to
    // 1. On failure the same release takes it from 1 to 0 and deletes the half-built object.
    list->NonDelegatingAddRef();
    NTSTATUS status = list->Init(TranslatedResources, UntranslatedResources, PoolType);
    if (NT_SUCCESS(status)) {
        *OutResourceList = list;
        list->NonDelegatingAddRef();
    }
    list->NonDelegatingRelease();
    return status;
}

NTSTATUS PcNewResourceSublist(PRESOURCELIST* OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                              PRESOURCELIST ParentList, ULONG MaximumEntries) {
    *OutResourceList = nullptr;
    // The parent is only tested for null and no reference to it is kept. The new list starts
    // empty, and the caller fills it, for example with AddEntryFromParent.
    if (ParentList == nullptr || MaximumEntries == 0)
        return STATUS_INVALID_PARAMETER;
    auto* list = new (PoolType, kResourceTag) CResourceList(OuterUnknown);
    if (list == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    list->NonDelegatingAddRef();
    NTSTATUS status = list->InitSublist(MaximumEntries, PoolType);
    if (NT_SUCCESS(status)) {
        *OutResourceList = list;
        list->NonDelegatingAddRef();
    }
    list->NonDelegatingRelease();
    return status;
}

// ====================================================================== registry keys

namespace {

constexpr ULONG kRegistryTag = Tag("PcRk");

// Owns one registry handle and forwards each call to the matching Zw routine. Once the key is
// deleted, or if no handle was attached, the forwarding methods return STATUS_INVALID_HANDLE
// without reaching the registry.
class CRegistryKey : public IRegistryKey, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CRegistryKey);
    ~CRegistryKey() override {
        if (m_Key != nullptr)
            ZwClose(m_Key);
    }
    // Takes ownership of the handle, which the destructor closes. An earlier handle would not be
    // closed, so this is meant to be called once per object.
    VOID Attach(HANDLE Key) { m_Key = Key; }

    STDMETHODIMP_(NTSTATUS)
    QueryKey(KEY_INFORMATION_CLASS Class, PVOID Information, ULONG Length, PULONG ResultLength) override {
        return Live() ? ZwQueryKey(m_Key, Class, Information, Length, ResultLength) : STATUS_INVALID_HANDLE;
    }
    STDMETHODIMP_(NTSTATUS)
    EnumerateKey(ULONG Index, KEY_INFORMATION_CLASS Class, PVOID Information, ULONG Length,
                 PULONG ResultLength) override {
        return Live() ? ZwEnumerateKey(m_Key, Index, Class, Information, Length, ResultLength) : STATUS_INVALID_HANDLE;
    }
    STDMETHODIMP_(NTSTATUS)
    QueryValueKey(PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS Class, PVOID Information, ULONG Length,
                  PULONG ResultLength) override {
        return Live() ? ZwQueryValueKey(m_Key, ValueName, Class, Information, Length, ResultLength)
                      : STATUS_INVALID_HANDLE;
    }
    STDMETHODIMP_(NTSTATUS)
    EnumerateValueKey(ULONG Index, KEY_VALUE_INFORMATION_CLASS Class, PVOID Information, ULONG Length,
                      PULONG ResultLength) override {
        return Live() ? ZwEnumerateValueKey(m_Key, Index, Class, Information, Length, ResultLength)
                      : STATUS_INVALID_HANDLE;
    }
    STDMETHODIMP_(NTSTATUS) SetValueKey(PUNICODE_STRING ValueName, ULONG Type, PVOID Data, ULONG DataSize) override {
        return Live() ? ZwSetValueKey(m_Key, ValueName, 0, Type, Data, DataSize) : STATUS_INVALID_HANDLE;
    }
    STDMETHODIMP_(NTSTATUS) QueryRegistryValues(PRTL_QUERY_REGISTRY_TABLE, PVOID) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS)
    NewSubKey(IRegistryKey** SubKey, PUNKNOWN OuterUnknown, ACCESS_MASK DesiredAccess, PUNICODE_STRING SubKeyName,
              ULONG CreateOptions, PULONG Disposition) override;
    STDMETHODIMP_(NTSTATUS) DeleteKey() override {
        if (!Live())
            return STATUS_INVALID_HANDLE;
        NTSTATUS status = ZwDeleteKey(m_Key);
        // Only a successful deletion retires the object; after a failure the key stays usable. The
        // handle itself remains open until the destructor runs.
        if (NT_SUCCESS(status))
            m_Deleted = true;
        return status;
    }

private:
    bool Live() const { return m_Key != nullptr && !m_Deleted; }
    HANDLE m_Key = nullptr;
    bool m_Deleted = false;
};

STDMETHODIMP_(NTSTATUS) CRegistryKey::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IRegistryKey)) {
        *Interface = PVOID(PREGISTRYKEY(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Takes over the handle in every case. On success the new object closes it when it dies; on
// failure it is closed here. Callers must not touch the handle afterwards. Out is written only on
// success, so callers clear it beforehand.
NTSTATUS WrapKey(HANDLE Key, PUNKNOWN OuterUnknown, PREGISTRYKEY* Out) {
    auto* key = new (PagedPool, kRegistryTag) CRegistryKey(OuterUnknown);
    if (key == nullptr) {
        ZwClose(Key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    key->Attach(Key);
    // The first reference, taking the count from 0 to 1, is the one the caller receives.
    key->NonDelegatingAddRef();
    *Out = key;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CRegistryKey::NewSubKey(IRegistryKey** SubKey, PUNKNOWN OuterUnknown, ACCESS_MASK DesiredAccess,
                        PUNICODE_STRING SubKeyName, ULONG CreateOptions, PULONG Disposition) {
    *SubKey = nullptr;
    if (!Live())
        return STATUS_INVALID_HANDLE;
    OBJECT_ATTRIBUTES attributes;
    // The open key serves as the root directory, so SubKeyName is resolved relative to it.
    // OBJ_KERNEL_HANDLE keeps the new handle out of the user handle table of whichever process
    // happens to be current.
    InitializeObjectAttributes(&attributes, SubKeyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, m_Key, nullptr);
    HANDLE key;
    NTSTATUS status = ZwCreateKey(&key, DesiredAccess, &attributes, 0, nullptr, CreateOptions, Disposition);
    if (!NT_SUCCESS(status))
        return status;
    // The subkey has its own handle and holds no reference to this object, so either may be
    // released first.
    return WrapKey(key, OuterUnknown, SubKey);
}

}  // namespace

// Which arguments matter depends on the key type: a general key needs ObjectAttributes, while the
// other kinds need DeviceObject. Both paths end with an open handle that goes to WrapKey, and the
// output stays null on every failure.
NTSTATUS PcNewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                          ACCESS_MASK DesiredAccess, PVOID DeviceObject, PVOID, POBJECT_ATTRIBUTES ObjectAttributes,
                          ULONG CreateOptions, PULONG Disposition) {
    *OutRegistryKey = nullptr;
    HANDLE key = nullptr;
    NTSTATUS status;
    switch (RegistryKeyType) {
    case GeneralRegistryKey:
        if (ObjectAttributes == nullptr)
            return STATUS_INVALID_PARAMETER;
        status = ZwCreateKey(&key, DesiredAccess, ObjectAttributes, 0, nullptr, CreateOptions, Disposition);
        break;
    case DeviceRegistryKey:
    case DriverRegistryKey:
    case HwProfileRegistryKey: {
        if (DeviceObject == nullptr)
            return STATUS_INVALID_PARAMETER;
        // IoOpenDeviceRegistryKey works on the physical device object, so the device passed in is
        // first resolved to it.
        PDEVICE_OBJECT pdo = wdk::iomgr::internal::PhysicalDeviceOf(static_cast<PDEVICE_OBJECT>(DeviceObject));
        if (pdo == nullptr)
            return STATUS_INVALID_PARAMETER;
        const ULONG type = RegistryKeyType == DeviceRegistryKey ? PLUGPLAY_REGKEY_DEVICE : PLUGPLAY_REGKEY_DRIVER;
        status = IoOpenDeviceRegistryKey(pdo, type, DesiredAccess, &key);
        // IoOpenDeviceRegistryKey reports no disposition, unlike ZwCreateKey. It is filled in here
        // so that a caller who asked for one gets a value on either path.
        if (NT_SUCCESS(status) && Disposition != nullptr)
            *Disposition = REG_OPENED_EXISTING_KEY;
        break;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status))
        return status;
    return WrapKey(key, OuterUnknown, OutRegistryKey);
}

// ====================================================================== service groups

namespace {

constexpr ULONG kServiceTag = Tag("PcSg");

// Fans one service request out to a set of sinks. Requests arrive directly, through the DPC when
// made above DISPATCH_LEVEL, or through the timer, which queues that same DPC; all of them end in
// ServiceMembers. The lock guards the member array, its count and the number of passes.
class CServiceGroup : public IServiceGroup, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CServiceGroup(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown) {
        KeInitializeSpinLock(&m_Lock);
        KeInitializeDpc(&m_Dpc, ServiceDpc, this);
        KeInitializeTimerEx(&m_Timer, NotificationTimer);
        // Starts signalled because no pass is running, so a RemoveMember before the first request
        // does not block. A notification event stays signalled and lets every waiter through.
        KeInitializeEvent(&m_Idle, NotificationEvent, TRUE);
    }
    ~CServiceGroup() override {
        // The timer goes first because its expiry queues the DPC. In the reverse order it could
        // put the DPC back after it had been removed.
        KeCancelTimer(&m_Timer);
        KeRemoveQueueDpc(&m_Dpc);
        for (ULONG i = 0; i < m_Count; ++i)
            m_Members[i]->Release();
    }

    STDMETHODIMP_(void) RequestService() override {
        // The member lock and the sinks are used at DISPATCH_LEVEL, so an interrupt routine cannot
        // run a pass itself. Inserting a DPC that is already queued does nothing, so several
        // requests made before it runs lead to one pass.
        if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
            KeInsertQueueDpc(&m_Dpc, nullptr, nullptr);
            return;
        }
        KIRQL old;
        // At or below DISPATCH_LEVEL the pass runs in place, and the members have been called by
        // the time this method returns.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ServiceMembers();
        KeLowerIrql(old);
    }
    // The group holds a reference for each slot. Duplicates are not rejected: a sink added twice
    // is called twice per pass and must be removed twice.
    STDMETHODIMP_(NTSTATUS) AddMember(PSERVICESINK Sink) override {
        KIRQL old;
        KeAcquireSpinLock(&m_Lock, &old);
        NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
        if (m_Count < kMaximumMembers) {
            Sink->AddRef();
            m_Members[m_Count++] = Sink;
            status = STATUS_SUCCESS;
        }
        KeReleaseSpinLock(&m_Lock, old);
        return status;
    }
    STDMETHODIMP_(void) RemoveMember(PSERVICESINK Sink) override {
        PSERVICESINK removed = nullptr;
        KIRQL old;
        KeAcquireSpinLock(&m_Lock, &old);
        for (ULONG i = 0; i < m_Count; ++i) {
            if (m_Members[i] != Sink)
                continue;
            removed = Sink;
            // Closes the gap while keeping the order of the rest: removing B from A, B, C leaves
            // A, C. Only the first match is taken out.
            for (ULONG j = i + 1; j < m_Count; ++j)
                m_Members[j - 1] = m_Members[j];
            --m_Count;
            break;
        }
        KeReleaseSpinLock(&m_Lock, old);
        if (removed == nullptr)
            return;
        // A pass already under way holds its own reference to the member.
        // Below DISPATCH_LEVEL the caller waits it out, so that the last
        // reference, and the stream's teardown, stays with the caller and
        // never falls to a DPC.
        if (KeGetCurrentIrql() < DISPATCH_LEVEL)
            KeWaitForSingleObject(&m_Idle, Executive, KernelMode, FALSE, nullptr);
        // Drops the reference that AddMember took. It is done after the lock is released because
        // it may be the last one and run the sink's destructor.
        removed->Release();
    }
    STDMETHODIMP_(void) SupportDelayedService() override { m_DelayedSupported = true; }
    STDMETHODIMP_(void) RequestDelayedService(ULONGLONG Delay) override {
        LARGE_INTEGER due;
        due.QuadPart = LONGLONG(Delay);
        // Setting a timer that is already pending replaces its due time, so at most one delayed
        // request is outstanding per group.
        KeSetTimer(&m_Timer, due, &m_Dpc);
    }
    STDMETHODIMP_(void) CancelDelayedService() override { KeCancelTimer(&m_Timer); }

private:
    // A miniport may put every stream of a pin into one group: room for a
    // render pin's 129 instances and the capture and internal streams beside.
    static constexpr ULONG kMaximumMembers = 256;

    static VOID ServiceDpc(PKDPC, PVOID Context, PVOID, PVOID) {
        static_cast<CServiceGroup*>(Context)->ServiceMembers();
    }
    // Members are called at DISPATCH_LEVEL, outside the member lock.
    VOID ServiceMembers() {
        // A snapshot taken under the lock lets sinks add or remove members while being called. The
        // array takes 2048 bytes of kernel stack with 8-byte pointers, which matters when raising
        // kMaximumMembers.
        PSERVICESINK members[kMaximumMembers];
        ULONG count;
        // This form of the lock does not raise the IRQL, so callers must already be at
        // DISPATCH_LEVEL. The DPC is by nature, and RequestService raises to it first.
        KeAcquireSpinLockAtDpcLevel(&m_Lock);
        count = m_Count;
        for (ULONG i = 0; i < count; ++i) {
            members[i] = m_Members[i];
            members[i]->AddRef();
        }
        // Passes can overlap on different processors, so they are counted. Two overlapping ones
        // take the count 0, 1, 2, 1, 0; the event is cleared at the first step and set only at the
        // last.
        if (m_Passes++ == 0)
            KeClearEvent(&m_Idle);
        KeReleaseSpinLockFromDpcLevel(&m_Lock);
        // A sink removed after the snapshot still gets this one call; the reference taken above
        // keeps it alive until then.
        for (ULONG i = 0; i < count; ++i) {
            members[i]->RequestService();
            members[i]->Release();
        }
        // The count and the event change together under the lock. Otherwise a pass starting just
        // as another ends could clear the event before the late set, and waiters would go through
        // with a pass still running.
        KeAcquireSpinLockAtDpcLevel(&m_Lock);
        if (--m_Passes == 0)
            KeSetEvent(&m_Idle, IO_NO_INCREMENT, FALSE);
        KeReleaseSpinLockFromDpcLevel(&m_Lock);
    }

    KSPIN_LOCK m_Lock;
    KDPC m_Dpc;
    KTIMER m_Timer;
    PSERVICESINK m_Members[kMaximumMembers];
    ULONG m_Count = 0;
    // Passes under way; the event is signalled while there are none.
    ULONG m_Passes = 0;
    KEVENT m_Idle;
    bool m_DelayedSupported = false;
};

STDMETHODIMP_(NTSTATUS) CServiceGroup::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    // A group also answers as a plain service sink, so it can be passed wherever a sink is
    // expected.
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IServiceSink) ||
        IsEqualGUIDAligned(InterfaceId, IID_IServiceGroup)) {
        *Interface = PVOID(PSERVICEGROUP(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

}  // namespace

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown) {
    *OutServiceGroup = nullptr;
    // The object contains a spin lock, a DPC and a timer that are used at DISPATCH_LEVEL or above,
    // where a page fault cannot be served, so it must come from nonpaged pool.
    auto* group = new (NonPagedPool, kServiceTag) CServiceGroup(OuterUnknown);
    if (group == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    group->NonDelegatingAddRef();
    *OutServiceGroup = group;
    return STATUS_SUCCESS;
}

// ====================================================================== interrupt synchronisation

namespace {

constexpr ULONG kInterruptTag = Tag("PcIs");

// Runs routines in mutual exclusion with a device's interrupt and dispatches that interrupt to a
// list of registered routines. Expected order is Init, then registration and Connect, with
// Disconnect at the latest in the destructor.
class CInterruptSync : public IInterruptSync, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CInterruptSync(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown) {
        KeInitializeSpinLock(&m_Lock);
        InitializeListHead(&m_Routines);
    }
    ~CInterruptSync() override {
        // Disconnecting comes first so that the interrupt can no longer walk the list while its
        // entries are being freed.
        Disconnect();
        while (!IsListEmpty(&m_Routines))
            ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&m_Routines), RoutineEntry, Link), kInterruptTag);
    }
    NTSTATUS Init(PRESOURCELIST ResourceList, ULONG ResourceIndex, INTERRUPTSYNCMODE Mode) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR d = ResourceList->FindTranslatedInterrupt(ResourceIndex);
        if (d == nullptr)
            return STATUS_INVALID_PARAMETER;
        // The descriptor is copied, so the resource list is not needed after Init and no reference
        // to it is kept.
        m_Descriptor = *d;
        m_Mode = Mode;
        return STATUS_SUCCESS;
    }

    // Returns the routine's own status. While connected, the routine runs under the interrupt's
    // lock at the device's IRQL; otherwise it runs under m_Lock at DISPATCH_LEVEL. It must
    // therefore be fit for the higher level and must not call this method again on the same
    // object, since neither lock can be taken twice.
    STDMETHODIMP_(NTSTATUS) CallSynchronizedRoutine(PINTERRUPTSYNCROUTINE Routine, PVOID DynamicContext) override {
        SyncCall call{this, Routine, DynamicContext, STATUS_SUCCESS};
        if (m_Interrupt != nullptr) {
            KeSynchronizeExecution(m_Interrupt, SyncThunk, &call);
        } else {
            KIRQL old;
            KeAcquireSpinLock(&m_Lock, &old);
            SyncThunk(&call);
            KeReleaseSpinLock(&m_Lock, old);
        }
        return call.Status;
    }
    STDMETHODIMP_(PKINTERRUPT) GetKInterrupt() override { return m_Interrupt; }
    STDMETHODIMP_(NTSTATUS) Connect() override {
        // Connecting twice is harmless: the second call reports success and keeps the existing
        // interrupt object.
        if (m_Interrupt != nullptr)
            return STATUS_SUCCESS;
        const KIRQL irql = KIRQL(m_Descriptor.u.Interrupt.Level);
        // The same level is passed as both the interrupt's IRQL and the synchronisation IRQL, as
        // one vector is served here. The trigger mode and sharing come from the descriptor.
        return IoConnectInterrupt(&m_Interrupt, ServiceThunk, this, nullptr, m_Descriptor.u.Interrupt.Vector, irql,
                                  irql, (m_Descriptor.Flags & CM_RESOURCE_INTERRUPT_LATCHED) ? Latched : LevelSensitive,
                                  m_Descriptor.ShareDisposition == CmResourceShareShared,
                                  m_Descriptor.u.Interrupt.Affinity, FALSE);
    }
    STDMETHODIMP_(void) Disconnect() override {
        if (m_Interrupt == nullptr)
            return;
        IoDisconnectInterrupt(m_Interrupt);
        // Clearing the pointer makes later calls to CallSynchronizedRoutine fall back to m_Lock,
        // and lets Connect be used again.
        m_Interrupt = nullptr;
    }
    STDMETHODIMP_(NTSTATUS)
    RegisterServiceRoutine(PINTERRUPTSYNCROUTINE Routine, PVOID DynamicContext, BOOLEAN First) override {
        // Nonpaged memory is required because the entry is read at the device's IRQL. There is no
        // way to unregister: an entry lives until the object is destroyed, so its context must
        // stay valid for as long as the interrupt can fire.
        auto* entry =
            static_cast<RoutineEntry*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(RoutineEntry), kInterruptTag));
        if (entry == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        entry->Service = Routine;
        entry->Context = DynamicContext;
        entry->First = First;
        // Registration can race the service routine only through the sync lock.
        CallSynchronizedRoutine(
            [](PINTERRUPTSYNC Sync, PVOID Argument) -> NTSTATUS {
                auto* self = static_cast<CInterruptSync*>(Sync);
                auto* e = static_cast<RoutineEntry*>(Argument);
                // Head or tail decides the calling order. Registering A and B normally and then C
                // with First set gives C, A, B; a later First entry goes ahead of C.
                if (e->First)
                    InsertHeadList(&self->m_Routines, &e->Link);
                else
                    InsertTailList(&self->m_Routines, &e->Link);
                return STATUS_SUCCESS;
            },
            entry);
        return STATUS_SUCCESS;
    }

private:
    struct RoutineEntry {
        LIST_ENTRY Link;
        PINTERRUPTSYNCROUTINE Service;
        PVOID Context;
        BOOLEAN First;
    };
    // Lives on the caller's stack for the length of one call. It carries the NTSTATUS back, since
    // KeSynchronizeExecution can return only a BOOLEAN.
    struct SyncCall {
        CInterruptSync* Self;
        PINTERRUPTSYNCROUTINE Routine;
        PVOID Context;
        NTSTATUS Status;
    };

    static BOOLEAN SyncThunk(PVOID Context) {
        auto* call = static_cast<SyncCall*>(Context);
        call->Status = call->Routine(call->Self, call->Context);
        return TRUE;
    }
    // Runs at the device's IRQL holding the interrupt's lock.
    static BOOLEAN ServiceThunk(PKINTERRUPT, PVOID Context) {
        auto* self = static_cast<CInterruptSync*>(Context);
        bool claimed = false;
        bool again;
        // A routine claims the interrupt by returning a success status. Normal mode stops at the
        // first claim. Repeat mode walks the list again until a whole pass brings no claim: if A
        // claims once, the second pass finds nothing and ends the loop. Any other mode makes one
        // full pass. In repeat mode a routine that always succeeds would hang the processor here.
        do {
            again = false;
            for (PLIST_ENTRY l = self->m_Routines.Flink; l != &self->m_Routines; l = l->Flink) {
                auto* r = CONTAINING_RECORD(l, RoutineEntry, Link);
                if (!NT_SUCCESS(r->Service(self, r->Context)))
                    continue;
                claimed = true;
                if (self->m_Mode == InterruptSyncModeNormal)
                    return TRUE;
                if (self->m_Mode == InterruptSyncModeRepeat)
                    again = true;
            }
        } while (again);
        // FALSE tells the kernel that this device did not raise the interrupt, so that on a shared
        // line other drivers get their turn.
        return claimed ? TRUE : FALSE;
    }

    KSPIN_LOCK m_Lock;
    LIST_ENTRY m_Routines;
    PKINTERRUPT m_Interrupt = nullptr;
    CM_PARTIAL_RESOURCE_DESCRIPTOR m_Descriptor{};
    INTERRUPTSYNCMODE m_Mode = InterruptSyncModeNormal;
};

STDMETHODIMP_(NTSTATUS) CInterruptSync::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IInterruptSync)) {
        *Interface = PVOID(PINTERRUPTSYNC(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

}  // namespace

NTSTATUS PcNewInterruptSync(PINTERRUPTSYNC* OutInterruptSync, PUNKNOWN OuterUnknown, PRESOURCELIST ResourceList,
                            ULONG ResourceIndex, INTERRUPTSYNCMODE Mode) {
    *OutInterruptSync = nullptr;
    if (ResourceList == nullptr)
        return STATUS_INVALID_PARAMETER;
    auto* sync = new (NonPagedPool, kInterruptTag) CInterruptSync(OuterUnknown);
    if (sync == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    sync->NonDelegatingAddRef();
    // Fails when the resource list has no interrupt at ResourceIndex; the release below then
    // destroys the object. The interrupt is not connected here, so the caller must still call
    // Connect.
    NTSTATUS status = sync->Init(ResourceList, ResourceIndex, Mode);
    if (NT_SUCCESS(status)) {
        *OutInterruptSync = sync;
        sync->NonDelegatingAddRef();
    }
    sync->NonDelegatingRelease();
    return status;
}

// ====================================================================== time

ULONGLONG PcGetTimeInterval(ULONGLONG Since) {
    // Measured in units of 100 ns, so 10000 is one millisecond. Passing 0 returns the current
    // interrupt time, which can be kept and passed back later: a start of 5000000 and a present
    // time of 5020000 give 20000, or 2 ms.
    return KeQueryInterruptTime() - Since;
}
