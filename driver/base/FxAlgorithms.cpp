// The effect algorithms' allocation: every algorithm object comes from the
// engine's aligned pool.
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
