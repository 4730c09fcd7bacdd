// User-event notification list and the driver's small shared helpers.
#include "notify.h"

#include "FxAlloc.h"
#include "pooltag.h"
#include "processexit.h"

#include <stdunk.h>

// Keeps the events that client processes register under a class and code pair, and sets the
// matching ones when that pair is signalled. Requests, signals and process exits all take the
// root's mutex before they walk its ObjectList, and a record that leaves the list goes through
// FreeItem, which drops its event reference. The rest are independent helpers for zeroed pool,
// debug output, event sets, allocation hooks and an owned Unicode string.
#define EVEN_POOL_TAG PoolTag("EVEN")
#define KIT_POOL_TAG  PoolTag("DDIC")
#define KIT_ARRAY_TAG PoolTag("DDIA")  // arrays apart from single blocks
#define NAME_POOL_TAG PoolTag("Name")

namespace {

// One registration. Event holds an object reference, so the event outlives the client's own
// handle; Handle is kept afterwards only to match a removal request.
struct NOTIFICATION_ITEM {
    ULONGLONG Handle;
    HANDLE ProcessId;  // the registering client; its handle values are its own
    PKEVENT Event;
    ULONGLONG Key;
};

// The class fills the upper 32 bits and the code the lower 32, so the sum never carries and
// distinct pairs get distinct keys. Class 2 with code 5 gives 0x0000000200000005.
constexpr ULONGLONG MakeKey(ULONG Class, ULONG Code) {
    return (static_cast<ULONGLONG>(Class) << 32) + Code;
}

}  // namespace

// ---------------------------------------------------------------- ObjectList

ObjectList* ObjectList::Create(ULONG NodeTag, ULONG Flags, PVOID FreeContext, PFN_OBJECT_LIST_FREE FreeCallback) {
    // The zeroed block gives an empty list with m_pFirst NULL. It must be non-paged because it
    // contains the mutex.
    auto list = static_cast<ObjectList*>(AllocateZeroedPool(sizeof(ObjectList), NonPagedPool, EVEN_POOL_TAG));
    if (list == NULL) {
        return NULL;
    }
    KeInitializeMutex(&list->m_Mutex, 0);
    list->m_ulNodeTag = NodeTag;
    list->m_ulFlags = Flags;
    list->m_pFreeContext = FreeContext;
    list->m_pfnFree = FreeCallback;
    return list;
}

// Takes no lock, so the caller must make sure that nobody else still uses the list.
VOID ObjectList::Destroy(ObjectList* List) {
    OBJECT_LIST_NODE* node = List->m_pFirst;
    while (node != NULL) {
        // The link is read first because the node is freed below.
        OBJECT_LIST_NODE* next = node->Next;
        // The callback comes before the list's reference is released, so a counted item is still
        // alive when it sees it.
        if (List->m_pfnFree != NULL) {
            List->m_pfnFree(List->m_pFreeContext, node->Item);
        }
        if (List->m_ulFlags & OBJECT_LIST_REFCOUNT) {
            static_cast<PUNKNOWN>(node->Item)->Release();
        }
        ExFreePoolWithTag(node, List->m_ulNodeTag);
        node = next;
    }
    ExFreePoolWithTag(List, EVEN_POOL_TAG);
}

// Does nothing unless the list was made with OBJECT_LIST_LOCKED; other lists rely on their owner's
// locking.
VOID ObjectList::Lock() {
    if (m_ulFlags & OBJECT_LIST_LOCKED) {
        KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    }
}

VOID ObjectList::Unlock() {
    if (m_ulFlags & OBJECT_LIST_LOCKED) {
        KeReleaseMutex(&m_Mutex, FALSE);
    }
}

NTSTATUS ObjectList::Insert(PVOID Item) {
    if (Item == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Allocating before the lock is taken lets the failure path return without unlocking.
    auto node = static_cast<OBJECT_LIST_NODE*>(AllocateZeroedPool(sizeof(OBJECT_LIST_NODE), NonPagedPool, m_ulNodeTag));
    if (node == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    node->Item = Item;

    Lock();
    // link points at the pointer to be patched, the head or some node's Next, so an empty list
    // needs no special case. New items go to the tail, which keeps insertion order.
    OBJECT_LIST_NODE** link = &m_pFirst;
    while (*link != NULL) {
        link = &(*link)->Next;
    }
    *link = node;
    if (m_ulFlags & OBJECT_LIST_REFCOUNT) {
        static_cast<PUNKNOWN>(Item)->AddRef();
    }
    Unlock();
    return STATUS_SUCCESS;
}

// Unlinks the first node that holds Item under the lock, then runs the callback and the release
// outside it. A missing item gives STATUS_INVALID_PARAMETER.
NTSTATUS ObjectList::Remove(PVOID Item) {
    Lock();
    OBJECT_LIST_NODE** link = &m_pFirst;
    while (*link != NULL && (*link)->Item != Item) {
        link = &(*link)->Next;
    }
    OBJECT_LIST_NODE* node = *link;
    if (node != NULL) {
        *link = node->Next;
    }
    Unlock();

    if (node == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pfnFree != NULL) {
        m_pfnFree(m_pFreeContext, Item);
    }
    if (m_ulFlags & OBJECT_LIST_REFCOUNT) {
        static_cast<PUNKNOWN>(Item)->Release();
    }
    ExFreePoolWithTag(node, m_ulNodeTag);
    return STATUS_SUCCESS;
}

// The returned item carries no extra reference; the caller must keep it from being removed while
// using it.
PVOID ObjectList::First() {
    Lock();
    PVOID item = m_pFirst != NULL ? m_pFirst->Item : NULL;
    Unlock();
    return item;
}

// Finds its place again by item pointer at each step, so a walk needs no cursor but relies on an
// item being listed once. With A, B, A the step after the second A would lead to B again. An item
// no longer in the list yields NULL, which ends the walk.
PVOID ObjectList::Next(PVOID Item) {
    Lock();
    OBJECT_LIST_NODE* node = m_pFirst;
    while (node != NULL && node->Item != Item) {
        node = node->Next;
    }
    PVOID next = (node != NULL && node->Next != NULL) ? node->Next->Item : NULL;
    Unlock();
    return next;
}

// ---------------------------------------------------------------- CNotificationList

CNotificationList* CNotificationList::Create() {
    auto root =
        static_cast<CNotificationList*>(AllocateZeroedPool(sizeof(CNotificationList), NonPagedPool, EVEN_POOL_TAG));
    if (root == NULL) {
        return NULL;
    }
    KeInitializeMutex(&root->m_Mutex, 0);
    // The root's mutex guards the list, so the list itself takes no lock.
    root->m_pList = ObjectList::Create(EVEN_POOL_TAG, 0, root, FreeItem);
    // The mutex and list are set up first because the callback may run as soon as it is
    // registered. A failed registration does not fail Create; the flag tells Destroy whether there
    // is something to unregister.
    root->m_bExitRegistered = NT_SUCCESS(RegisterProcessExitCallback(&root->m_ProcessExit, OnProcessExit, root));
    return root;
}

VOID CNotificationList::OnProcessExit(PVOID Context, HANDLE ProcessId) {
    static_cast<CNotificationList*>(Context)->RemoveProcess(ProcessId);
}

// Drops the callback and the list but leaves the root's memory to Free. With m_pList NULL, later
// requests and signals return STATUS_UNSUCCESSFUL instead of touching a freed list.
VOID CNotificationList::Destroy(CNotificationList* Root) {
    if (Root->m_bExitRegistered) {
        UnregisterProcessExitCallback(&Root->m_ProcessExit);
        Root->m_bExitRegistered = FALSE;
    }
    if (Root->m_pList != NULL) {
        ObjectList::Destroy(Root->m_pList);
        Root->m_pList = NULL;
    }
}

VOID CNotificationList::Free(CNotificationList* Root) {
    ExFreePoolWithTag(Root, EVEN_POOL_TAG);
}

// Serves both as the list's free callback and as AddEvent's cleanup, where Event can be NULL
// because the handle was not accepted.
VOID CNotificationList::FreeItem(PVOID Context, PVOID Item) {
    auto item = static_cast<NOTIFICATION_ITEM*>(Item);
    if (item->Event != NULL) {
        ObDereferenceObject(item->Event);
    }
    ExFreePoolWithTag(item, EVEN_POOL_TAG);
}

NTSTATUS CNotificationList::HandleEventRequest(const VOID* Record, ULONG Size) {
    if (Record == NULL || Size < sizeof(EVENT_REGISTRATION)) {
        return STATUS_UNSUCCESSFUL;
    }
    // Works on a local copy, so the checked operation and the values passed on come from one read
    // of the record.
    EVENT_REGISTRATION registration;
    RtlCopyMemory(&registration, Record, sizeof(registration));
    switch (registration.Operation) {
    case 0:
        return RemoveEvent(registration.EventHandle);
    case 1:
        return AddEvent(registration.EventHandle, registration.Class, registration.Code);
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// Must run in the registering client's process, since both the handle lookup and the stored
// process id use the current one. A zero handle, absent list or failed allocation leaves the
// initial STATUS_UNSUCCESSFUL.
NTSTATUS CNotificationList::AddEvent(ULONGLONG Handle, ULONG Class, ULONG Code) {
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (Handle != 0 && m_pList != NULL) {
        auto item =
            static_cast<NOTIFICATION_ITEM*>(AllocateZeroedPool(sizeof(NOTIFICATION_ITEM), NonPagedPool, EVEN_POOL_TAG));
        if (item != NULL) {
            item->Handle = Handle;
            item->ProcessId = PsGetCurrentProcessId();
            item->Key = MakeKey(Class, Code);
            // Only an event handle valid in the calling process is accepted.
            status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(Handle), EVENT_MODIFY_STATE, *ExEventObjectType,
                                               UserMode, reinterpret_cast<PVOID*>(&item->Event), NULL);
            if (NT_SUCCESS(status)) {
                status = m_pList->Insert(item);
            } else {
                // FreeItem dereferences any non-NULL Event, and no reference was gained here.
                item->Event = NULL;
            }
            if (!NT_SUCCESS(status)) {
                FreeItem(this, item);
            }
        }
    }
    KeReleaseMutex(&m_Mutex, FALSE);
    return status;
}

// Removes at most one record, the earliest match. A handle registered under two codes therefore
// takes two requests. Success is returned even when nothing matched.
NTSTATUS CNotificationList::RemoveEvent(ULONGLONG Handle) {
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (Handle != 0 && m_pList != NULL) {
        // The same handle value in another process names another event.
        const HANDLE process = PsGetCurrentProcessId();
        for (PVOID entry = m_pList->First(); entry != NULL; entry = m_pList->Next(entry)) {
            auto item = static_cast<NOTIFICATION_ITEM*>(entry);
            if (item->Handle == Handle && item->ProcessId == process) {
                m_pList->Remove(item);
                break;
            }
        }
        status = STATUS_SUCCESS;
    }
    KeReleaseMutex(&m_Mutex, FALSE);
    return status;
}

// Drops what an exiting process left registered. Windows can reuse process ids, so a leftover
// record could otherwise match a later process.
VOID CNotificationList::RemoveProcess(HANDLE ProcessId) {
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    if (m_pList != NULL) {
        PVOID entry = m_pList->First();
        while (entry != NULL) {
            // The successor is fetched first: Remove frees the record, and Next could no longer
            // find it in the list.
            PVOID next = m_pList->Next(entry);
            if (static_cast<NOTIFICATION_ITEM*>(entry)->ProcessId == ProcessId) {
                m_pList->Remove(entry);
            }
            entry = next;
        }
    }
    KeReleaseMutex(&m_Mutex, FALSE);
}

// Sets every event registered under the pair and succeeds even if there is none. It waits for the
// mutex without a timeout, so it must be called below DISPATCH_LEVEL.
NTSTATUS CNotificationList::Signal(ULONG Class, ULONG Code) {
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (m_pList != NULL) {
        ULONGLONG key = MakeKey(Class, Code);
        for (PVOID entry = m_pList->First(); entry != NULL; entry = m_pList->Next(entry)) {
            auto item = static_cast<NOTIFICATION_ITEM*>(entry);
            if (item->Key == key && item->Event != NULL) {
                KeSetEvent(item->Event, 0, FALSE);
            }
        }
        status = STATUS_SUCCESS;
    }
    KeReleaseMutex(&m_Mutex, FALSE);
    return status;
}

// ---------------------------------------------------------------- small helpers

PVOID AllocateZeroedPool(SIZE_T Size, POOL_TYPE PoolType, ULONG Tag) {
    PVOID block = ExAllocatePoolWithTag(PoolType, Size, Tag);
    if (block != NULL) {
        RtlZeroMemory(block, Size);
    }
    return block;
}

ULONG ResetStatusField(PVOID Record) {
    // Index 5 is the sixth 32-bit word, at byte offset 20, so Record must span at least 24 bytes.
    static_cast<PULONG>(Record)[5] = 0;
    return 1;
}

ULONG DebugPrintf(PCSTR Format, ...) {
    CHAR text[256];
    va_list args;
    va_start(args, Format);
    // A message too long for the buffer is cut; the text stays terminated.
    RtlStringCbVPrintfA(text, sizeof(text), Format, args);
    va_end(args);
    // The finished text is passed as an argument, so a percent sign in it is not taken as a format
    // again.
    DbgPrint("%s", text);
    return static_cast<ULONG>(std::strlen(text));
}

namespace {

// Source tag and line of the message being logged; nothing in the driver
// sets them.
CHAR g_LogSourceTag[256];
LONG g_LogLine;

}  // namespace

VOID DebugLogLine(PCSTR Format, ...) {
    CHAR message[256];
    va_list args;
    va_start(args, Format);
    RtlStringCbVPrintfA(message, sizeof(message), Format, args);
    va_end(args);
    SIZE_T length = std::strlen(message);
    // Trailing newlines are stripped because the line below adds its own ending; the length test
    // stops at an empty message. DebugPrintf then applies its 255-character limit to the whole
    // line, prefix included.
    while (length > 0 && message[length - 1] == '\n') {
        message[--length] = 0;
    }
    DebugPrintf("%s:%d$\t%s\r\n", g_LogSourceTag, g_LogLine, message);
}

// ---------------------------------------------------------------- event triple

BOOLEAN CreateEventTriple(EventTriple* Triple) {
    for (PKEVENT& event : Triple->Events) {
        event = static_cast<PKEVENT>(FxAlloc(sizeof(KEVENT)));
        if (event == NULL) {
            return FALSE;
        }
        // Created signalled and manually reset: waits pass at once until someone resets the event.
        KeInitializeEvent(event, NotificationEvent, TRUE);
    }
    return TRUE;
}

// Only forgets the pointers. On a filled triple this would lose the blocks, which FreeEventTriple
// releases.
VOID ClearEventTriple(EventTriple* Triple) {
    RtlZeroMemory(Triple->Events, sizeof(Triple->Events));
}

VOID FreeEventTriple(EventTriple* Triple) {
    for (PKEVENT& event : Triple->Events) {
        if (event != NULL) {
            FxFree(event);
            event = NULL;
        }
    }
}

NTSTATUS WaitEventTriple(EventTriple* Triple, ULONG Index) {
    if (Index >= ARRAYSIZE(Triple->Events) || Triple->Events[Index] == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The wait is alertable and can end with STATUS_ALERTED before the event is set. NT_SUCCESS
    // accepts that value, so a caller that needs the event must compare with STATUS_SUCCESS.
    return KeWaitForSingleObject(Triple->Events[Index], Executive, KernelMode, TRUE, NULL);
}

// ---------------------------------------------------------------- kit memory

PVOID KitAllocate(SIZE_T Size) {
    return ExAllocatePoolWithTag(NonPagedPool, Size, KIT_POOL_TAG);
}

PVOID KitAllocateArray(SIZE_T Count, SIZE_T Size) {
    // Dividing avoids computing a product that wraps. With 64-bit sizes and Size 16, a Count of
    // 2^60 exceeds the limit 2^60 - 1 and is refused. The zero test guards the division.
    if (Size != 0 && Count > static_cast<SIZE_T>(-1) / Size) {
        return NULL;
    }
    return ExAllocatePoolWithTag(NonPagedPool, Count * Size, KIT_ARRAY_TAG);
}

// Resizing is not supported: the result is always NULL, and Block stays valid and owned by the
// caller.
PVOID KitReallocate(PVOID Block, SIZE_T Size) {
    UNREFERENCED_PARAMETER(Block);
    UNREFERENCED_PARAMETER(Size);
    return NULL;
}

VOID KitFree(PVOID Block) {
    // Freed without naming a tag, because blocks arrive here under different tags.
    ExFreePool(Block);
}

const KitMemoryHooks g_KitMemoryHooks = {KitAllocate, KitAllocateArray, KitReallocate, KitFree};

// ---------------------------------------------------------------- file names

PVOID UnicodeNameHolder::operator new(size_t Size) noexcept {
    return ExAllocatePoolWithTag(NonPagedPool, Size, NAME_POOL_TAG);
}

VOID UnicodeNameHolder::operator delete(PVOID Block) {
    KitFree(Block);
}

UnicodeNameHolder::UnicodeNameHolder() {
    RtlZeroMemory(&m_Name, sizeof(m_Name));
}

UnicodeNameHolder::~UnicodeNameHolder() {
    FreeName();
}

// Replaces any earlier name, which is gone even if the conversion fails. The TRUE argument has the
// runtime allocate the buffer, which FreeName returns.
NTSTATUS UnicodeNameHolder::Build(PCSZ Path) {
    FreeName();
    ANSI_STRING ansiPath;
    RtlInitAnsiString(&ansiPath, Path);
    NTSTATUS status = RtlAnsiStringToUnicodeString(&m_Name, &ansiPath, TRUE);
    if (!NT_SUCCESS(status)) {
        // Leaves Buffer NULL, the state FreeName reads as nothing to free.
        RtlZeroMemory(&m_Name, sizeof(m_Name));
    }
    return status;
}

VOID UnicodeNameHolder::FreeName() {
    if (m_Name.Buffer != NULL) {
        RtlFreeUnicodeString(&m_Name);
        // Cleared so that the destructor or the next Build does not free the same buffer twice.
        RtlZeroMemory(&m_Name, sizeof(m_Name));
    }
}
