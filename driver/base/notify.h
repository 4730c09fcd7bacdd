// User-event notification list: user-mode events registered under a key
// (class, code) and set when the driver signals that key; built on ObjectList,
// a small list of item pointers.
#pragma once

#include <ntddk.h>

#include <ipp/kit.h>

#include "processexit.h"

// ---------------------------------------------------------------- ObjectList

#define OBJECT_LIST_LOCKED   0x1  // every operation takes the list's own mutex
#define OBJECT_LIST_REFCOUNT 0x2  // items are IUnknown: AddRef on insert, Release on remove

typedef VOID (*PFN_OBJECT_LIST_FREE)(PVOID Context, PVOID Item);

struct OBJECT_LIST_NODE {
    PVOID Item;
    OBJECT_LIST_NODE* Next;
};

class ObjectList {
public:
    // Allocates a list head (non-paged, tag "EVEN") whose nodes carry NodeTag.
    static ObjectList* Create(ULONG NodeTag, ULONG Flags, PVOID FreeContext, PFN_OBJECT_LIST_FREE FreeCallback);
    // Frees every node (each item through the free callback) and the head.
    static VOID Destroy(ObjectList* List);

    NTSTATUS Insert(PVOID Item);
    NTSTATUS Remove(PVOID Item);
    PVOID First();
    PVOID Next(PVOID Item);

private:
    VOID Lock();
    VOID Unlock();

    OBJECT_LIST_NODE* m_pFirst;
    KMUTEX m_Mutex;
    ULONG m_ulNodeTag;
    ULONG m_ulFlags;
    PVOID m_pFreeContext;
    PFN_OBJECT_LIST_FREE m_pfnFree;
};

// ---------------------------------------------------------------- notification list

// Keys signalled by the driver: (class << 32) | code.
#define NOTIFY_CLASS_HARDWARE 1
#define NOTIFY_CODE_JACK      3
#define NOTIFY_CODE_HEADPHONE 4
#define NOTIFY_CODE_HDMI_OK   5
#define NOTIFY_CODE_HDMI_NCOK 6
#define NOTIFY_CODE_DMA       10
#define NOTIFY_CLASS_SETTINGS 2
#define NOTIFY_CODE_SPEAKER   3

// The 24-byte registration record shared with the device library.
#pragma pack(push, 1)
typedef struct _EVENT_REGISTRATION {
    ULONGLONG EventHandle;
    ULONG Operation;  // 0 unregister, 1 register
    ULONG Reserved;
    ULONG Code;
    ULONG Class;
} EVENT_REGISTRATION, *PEVENT_REGISTRATION;
#pragma pack(pop)
static_assert(sizeof(EVENT_REGISTRATION) == 24, "the registration record is 24 bytes");

class CNotificationList {
public:
    // Allocates the root; without memory for its list the root is still
    // returned and every later operation fails with STATUS_UNSUCCESSFUL.
    static CNotificationList* Create();
    // Releases every registration and the list; the owner frees the root with
    // ExFreePoolWithTag afterwards (see Free).
    static VOID Destroy(CNotificationList* Root);
    static VOID Free(CNotificationList* Root);

    NTSTATUS HandleEventRequest(const VOID* Record, ULONG Size);
    // Registrations belong to the calling process: a remove takes only the
    // caller's, and a process's registrations go when it exits.
    NTSTATUS AddEvent(ULONGLONG Handle, ULONG Class, ULONG Code);
    NTSTATUS RemoveEvent(ULONGLONG Handle);
    VOID RemoveProcess(HANDLE ProcessId);
    // Passive level only: the list is guarded by a kernel mutex.
    NTSTATUS Signal(ULONG Class, ULONG Code);

private:
    static VOID FreeItem(PVOID Context, PVOID Item);
    static VOID OnProcessExit(PVOID Context, HANDLE ProcessId);

    ObjectList* m_pList;
    KMUTEX m_Mutex;
    PROCESS_EXIT_ENTRY m_ProcessExit;
    BOOLEAN m_bExitRegistered;
};

// ---------------------------------------------------------------- small helpers

// Zero-filled pool block, or NULL.
PVOID AllocateZeroedPool(SIZE_T Size, POOL_TYPE PoolType, ULONG Tag);

// DbgPrint through a 256-byte buffer; longer text is cut.
ULONG DebugPrintf(PCSTR Format, ...);
// Prints "<source tag>:<line>$\t<message>\r\n" with trailing line feeds removed
// from the message.
VOID DebugLogLine(PCSTR Format, ...);

// Clears the status word (the last of six) of a 24-byte record; returns 1.
ULONG ResetStatusField(PVOID Record);

// ---------------------------------------------------------------- event triple

// Three notification events the effect engine uses to wait for its processing
// calls; each event is a 24-byte FxAlloc block.
struct EventTriple {
    PKEVENT Events[3];
};

// Makes the three events, signalled. FALSE at the first failed allocation; the
// events made so far stay until FreeEventTriple.
BOOLEAN CreateEventTriple(EventTriple* Triple);
VOID ClearEventTriple(EventTriple* Triple);
// Frees every event made and clears its entry.
VOID FreeEventTriple(EventTriple* Triple);
// Waits (alertable, no time-out) for event Index; STATUS_INVALID_PARAMETER
// when Index is not 0 to 2 or that event was never made.
NTSTATUS WaitEventTriple(EventTriple* Triple, ULONG Index);

// ---------------------------------------------------------------- kit memory

// The signal-processing kit's memory: non-paged pool, never reallocated. Its
// free operation is also the driver's general pool free.
PVOID KitAllocate(SIZE_T Size);
// Count * Size bytes, untagged and not cleared; NULL when the product
// overflows.
PVOID KitAllocateArray(SIZE_T Count, SIZE_T Size);
PVOID KitReallocate(PVOID Block, SIZE_T Size);
VOID KitFree(PVOID Block);

extern const KitMemoryHooks g_KitMemoryHooks;

// ---------------------------------------------------------------- file names

// A kernel file name converted from an ANSI path. Holders live in non-paged
// pool; deleting one (or leaving its scope) frees the converted name.
class UnicodeNameHolder {
public:
    static PVOID operator new(size_t Size) noexcept;
    static VOID operator delete(PVOID Block);

    UnicodeNameHolder();
    virtual ~UnicodeNameHolder();

    // Converts Path, replacing any name built before.
    NTSTATUS Build(PCSZ Path);
    // The name; its buffer is NULL until Build succeeds.
    PCUNICODE_STRING Name() const { return &m_Name; }

private:
    VOID FreeName();

    UNICODE_STRING m_Name;
};
