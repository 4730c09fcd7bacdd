// 16-byte-aligned non-paged allocations for the effect engine and the rest of
// the driver. Blocks are not cleared.
#pragma once

#include <ntddk.h>
#include "pooltag.h"

// Tag that the caller names; the pool sees every engine block as "Wdm ".
#define FX_ALLOC_TAG_DEFAULT PoolTag("S3DN")
#define FX_POOL_TAG          PoolTag("Wdm ")

PVOID FxPoolAlloc(SIZE_T Size, ULONG Tag);
VOID FxPoolFree(PVOID Raw);

PVOID FxAllocTagged(ULONGLONG Size, ULONG Tag);
PVOID FxAlloc(ULONGLONG Size);
// Never called with NULL.
VOID FxFree(PVOID Block);
