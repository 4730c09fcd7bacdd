// Driver-wide process-exit notification: objects that keep something per
// client process (event registrations, read selections) are told when the
// process ends, so that they can drop what it owned.
#pragma once

#include <ntddk.h>

typedef VOID (*PFN_PROCESS_EXIT)(PVOID Context, HANDLE ProcessId);

// Owned by the registering object; linked while registered.
typedef struct _PROCESS_EXIT_ENTRY {
    PFN_PROCESS_EXIT Callback;
    PVOID Context;
    struct _PROCESS_EXIT_ENTRY* Next;
} PROCESS_EXIT_ENTRY, *PPROCESS_EXIT_ENTRY;

// DriverEntry: prepares the list's lock.
VOID InitializeProcessExitCallbacks();
// PASSIVE_LEVEL. The kernel routine is registered while the list is not empty.
NTSTATUS RegisterProcessExitCallback(PPROCESS_EXIT_ENTRY Entry, PFN_PROCESS_EXIT Callback, PVOID Context);
VOID UnregisterProcessExitCallback(PPROCESS_EXIT_ENTRY Entry);
