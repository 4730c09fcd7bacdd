// The in-process server's module state: its handle and the lock count that
// tells COM whether the library may be unloaded.
#pragma once

#include <windows.h>

extern HMODULE g_hModule;

// Every factory, server lock and live object holds the module.
void LxModuleLock();
void LxModuleUnlock();
LONG LxModuleLockCount();

// Compares two 16-byte identifiers byte for byte.
BOOL IsEqualIID16(const void* a, const void* b);
