// The engine's list guard.
#include "FxListLock.h"

#include "FxStubs.h"

BOOL FxListLock::Init() {
    return FxReturnTrue();
}

KIRQL FxListLock::Acquire() {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_Lock, &oldIrql);
    return oldIrql;
}

VOID FxListLock::Release(KIRQL OldIrql) {
    KeReleaseSpinLock(&m_Lock, OldIrql);
}
