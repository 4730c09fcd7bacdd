// The process-exit callback list and the kernel notify routine behind it.
#include "processexit.h"

namespace {

// Keeps a linked list of caller-owned entries; the first one added hooks the kernel's process
// notification, which later entries share. When a process ends, each entry's callback gets its id.
// The mutex guards the list and the hooking, so InitializeProcessExitCallbacks has to run before
// the other functions.
KMUTEX g_ProcessExitMutex;
PPROCESS_EXIT_ENTRY g_pProcessExitFirst;

VOID OnProcessNotify(PEPROCESS Process, HANDLE ProcessId, PPS_CREATE_NOTIFY_INFO CreateInfo) {
    UNREFERENCED_PARAMETER(Process);
    // A non-NULL CreateInfo reports a process being created; only exits go on to the list.
    if (CreateInfo != NULL) {
        return;
    }
    // Held for the whole walk, so no other thread can unlink an entry while its callback runs.
    KeWaitForSingleObject(&g_ProcessExitMutex, Executive, KernelMode, FALSE, NULL);
    for (PPROCESS_EXIT_ENTRY entry = g_pProcessExitFirst; entry != NULL; entry = entry->Next) {
        entry->Callback(entry->Context, ProcessId);
    }
    KeReleaseMutex(&g_ProcessExitMutex, FALSE);
}

}  // namespace

VOID InitializeProcessExitCallbacks() {
    KeInitializeMutex(&g_ProcessExitMutex, 0);
    g_pProcessExitFirst = NULL;
}

NTSTATUS RegisterProcessExitCallback(PPROCESS_EXIT_ENTRY Entry, PFN_PROCESS_EXIT Callback, PVOID Context) {
    PAGED_CODE();
    Entry->Callback = Callback;
    Entry->Context = Context;
    KeWaitForSingleObject(&g_ProcessExitMutex, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = STATUS_SUCCESS;
    if (g_pProcessExitFirst == NULL) {
        status = PsSetCreateProcessNotifyRoutineEx(OnProcessNotify, FALSE);
    }
    if (NT_SUCCESS(status)) {
        Entry->Next = g_pProcessExitFirst;
        g_pProcessExitFirst = Entry;
    } else {
        DbgPrint("[RegisterProcessExitCallback] notify routine refused 0x%08X\n", status);
    }
    KeReleaseMutex(&g_ProcessExitMutex, FALSE);
    return status;
}

VOID UnregisterProcessExitCallback(PPROCESS_EXIT_ENTRY Entry) {
    PAGED_CODE();
    KeWaitForSingleObject(&g_ProcessExitMutex, Executive, KernelMode, FALSE, NULL);
    // Pointing at the link rather than the entry lets the first and later entries be unlinked by
    // the same assignment.
    PPROCESS_EXIT_ENTRY* link = &g_pProcessExitFirst;
    while (*link != NULL && *link != Entry) {
        link = &(*link)->Next;
    }
    if (*link != NULL) {
        *link = Entry->Next;
        if (g_pProcessExitFirst == NULL) {
            PsSetCreateProcessNotifyRoutineEx(OnProcessNotify, TRUE);
        }
    }
    KeReleaseMutex(&g_ProcessExitMutex, FALSE);
}
