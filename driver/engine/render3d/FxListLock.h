// The guard of the engine's voice and listener lists. Property paths change
// the lists at PASSIVE_LEVEL without the miniport's mutex while the render
// path walks them at DISPATCH_LEVEL, so the guard is a spin lock.
#pragma once

#include <ntddk.h>

class FxListLock {
public:
    FxListLock() { KeInitializeSpinLock(&m_Lock); }
    virtual ~FxListLock() {}

    FxListLock(const FxListLock&) = delete;
    FxListLock& operator=(const FxListLock&) = delete;

    // Nothing to set up beyond construction; always succeeds.
    BOOL Init();
    // At or below DISPATCH_LEVEL; answers the level to hand to Release.
    KIRQL Acquire();
    VOID Release(KIRQL OldIrql);

private:
    KSPIN_LOCK m_Lock;
};
