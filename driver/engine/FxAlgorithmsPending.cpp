// Creation of the effect algorithms that are not in the driver yet: each
// answers NULL, so the output stage runs without it. An algorithm replaces
// its function here when it arrives.
#include "FxAlgorithms.h"

#include "FxAlloc.h"

PVOID CFxAlgorithm::operator new(size_t Size) noexcept {
    return FxAlloc(Size);
}

VOID CFxAlgorithm::operator delete(PVOID Block) {
    if (Block != NULL) {
        FxFree(Block);
    }
}

CFxSpectral* CreateSpectralA(CFxEngine* Engine) {
    UNREFERENCED_PARAMETER(Engine);
    return NULL;
}

CFxSpectral* CreateSpectralB(CFxEngine* Engine) {
    UNREFERENCED_PARAMETER(Engine);
    return NULL;
}
