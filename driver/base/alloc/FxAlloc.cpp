// FxAlloc and FxFree: 16-byte-aligned non-paged blocks with a pool tag.
#include "FxAlloc.h"

namespace {

// The raw block lies 24 to 39 bytes below the aligned pointer; its address is
// kept in the 8 bytes just 24 bytes below it.
constexpr ULONGLONG kOverhead = 40;
constexpr ULONG_PTR kRawLinkOffset = 24;

}  // namespace

PVOID FxPoolAlloc(SIZE_T Size, ULONG Tag) {
    UNREFERENCED_PARAMETER(Tag);
    return ExAllocatePoolWithTag(NonPagedPool, Size, FX_POOL_TAG);
}

VOID FxPoolFree(PVOID Raw) {
    ExFreePool(Raw);
}

PVOID FxAllocTagged(ULONGLONG Size, ULONG Tag) {
    if (Size > ~0ull - kOverhead) {
        return NULL;
    }
    PUCHAR raw = static_cast<PUCHAR>(FxPoolAlloc(SIZE_T(Size + kOverhead), Tag));
    if (raw == NULL) {
        return NULL;
    }
    PUCHAR block = reinterpret_cast<PUCHAR>((reinterpret_cast<ULONG_PTR>(raw) + 39) & ~ULONG_PTR(15));
    RtlCopyMemory(block - kRawLinkOffset, &raw, sizeof(raw));
    return block;
}

PVOID FxAlloc(ULONGLONG Size) {
    return FxAllocTagged(Size, FX_ALLOC_TAG_DEFAULT);
}

VOID FxFree(PVOID Block) {
    PVOID raw;
    RtlCopyMemory(&raw, static_cast<PUCHAR>(Block) - kRawLinkOffset, sizeof(raw));
    FxPoolFree(raw);
}
