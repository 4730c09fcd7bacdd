#include "FxUnknown.h"

CFxUnknown::CFxUnknown(PUNKNOWN UnknownOuter)
    : m_NonDelegating(this), m_ulRefCount(0), m_pUnknownOuter(UnknownOuter ? UnknownOuter : &m_NonDelegating) {}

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
    return ++m_ulRefCount;
}

ULONG CFxUnknown::NonDelegatingRelease() {
    const ULONG count = m_ulRefCount--;
    if (count == 1) {
        delete this;
        return 0;
    }
    return m_ulRefCount;
}
