// CFxUnknown: the engine objects' interlocked reference count and QueryInterface.
#include "FxUnknown.h"

// Lets an engine object stand alone or sit inside an aggregate: without an outer unknown, the
// controlling pointer falls back to the object's own shim. The count starts at 0, so a creator
// must take the first reference.
CFxUnknown::CFxUnknown(PUNKNOWN UnknownOuter)
    : m_NonDelegating(this), m_lRefCount(0), m_pUnknownOuter(UnknownOuter ? UnknownOuter : &m_NonDelegating) {}

CFxUnknown::CFxUnknown() : CFxUnknown(NULL) {}

CFxUnknown::~CFxUnknown() = default;

HRESULT CFxUnknown::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown)) {
        PUNKNOWN unknown = GetNonDelegatingUnknown();
        *Interface = unknown;
        unknown->AddRef();
        return 0;
    }
    *Interface = NULL;
    return E_NOINTERFACE;
}

ULONG CFxUnknown::NonDelegatingAddRef() {
    return ULONG(InterlockedIncrement(&m_lRefCount));
}

ULONG CFxUnknown::NonDelegatingRelease() {
    const LONG count = InterlockedDecrement(&m_lRefCount);
    // FinalRelease runs before delete, while the derived object is still whole and its override
    // can be reached.
    if (count == 0) {
        FinalRelease();
        delete this;
        return 0;
    }
    return ULONG(count);
}
