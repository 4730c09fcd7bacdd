// CTopoHelper: property gets and sets of a parameter object routed to a callback.
#include "topohelper.h"

#include "pooltag.h"

#define TOPO_HELPER_POOL_TAG PoolTag("TOPO")

CTopoHelper::CTopoHelper(PVOID Context, PFN_TOPO_HELPER Callback)
    : CUnknown(NULL), m_pContext(Context), m_pfnCallback(Callback) {}

// A new object holds no reference, and the query adds the one the caller receives. If the query
// fails, nobody holds a reference, so the object is deleted directly.
IFxParamNode* CTopoHelper::Create(PVOID Context, PFN_TOPO_HELPER Callback) {
    auto helper = new (NonPagedPool, TOPO_HELPER_POOL_TAG) CTopoHelper(Context, Callback);
    if (helper == NULL) {
        return NULL;
    }
    IFxParamNode* node = NULL;
    if (!NT_SUCCESS(helper->NonDelegatingQueryInterface(IID_IFxParamNode, reinterpret_cast<PVOID*>(&node)))) {
        delete helper;
        return NULL;
    }
    return node;
}

STDMETHODIMP_(NTSTATUS) CTopoHelper::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
    // Both base classes lead to an IUnknown, so the cast picks the IFxParamNode side, and both
    // IIDs yield the same pointer.
    if (IsEqualGUIDAligned(Iid, IID_IUnknown) || IsEqualGUIDAligned(Iid, IID_IFxParamNode)) {
        *Object = PVOID(static_cast<IFxParamNode*>(this));
        AddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

// The callback sees the operation, the buffer and its size, with the context last. Request is not
// handed on, and the callback's status goes back unchanged.
STDMETHODIMP_(NTSTATUS) CTopoHelper::SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    if (m_pfnCallback == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    return m_pfnCallback(TOPO_HELPER_SET, Value, ValueSize, m_pContext);
}

STDMETHODIMP_(NTSTATUS) CTopoHelper::NotifyNodeValue(const ULONG* Left, const ULONG* Right, ULONG Index) {
    // Only property gets and sets are routed, so this method and the other two below just report
    // that they are not implemented.
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CTopoHelper::GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    if (m_pfnCallback == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    return m_pfnCallback(TOPO_HELPER_GET, Value, ValueSize, m_pContext);
}

STDMETHODIMP_(NTSTATUS) CTopoHelper::ProcessCapture(PVOID Buffer, ULONG Frames) {
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CTopoHelper::Reset() {
    return STATUS_NOT_IMPLEMENTED;
}
