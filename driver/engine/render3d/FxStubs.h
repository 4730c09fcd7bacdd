// Shared bodies of the interface slots that answer a fixed value. Every
// object of the 3D renderer routes such slots here rather than repeating them.
#pragma once

#include <ntddk.h>

#ifndef E_NOTIMPL
#define E_NOTIMPL ((HRESULT)0x80004001L)
#endif

ULONG FxReturnZero();
// A query that always agrees ("connected", "has room").
BOOL FxReturnTrue();
HRESULT FxReturnNotImpl();
NTSTATUS FxReturnNotImplemented();
VOID FxNop();
