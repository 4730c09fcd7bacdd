// CFxNodeBase: interface answers, default operations and settings access of
// the effect parameter nodes.
#include "FxNodeBase.h"

#include "regaccess.h"

// Gives the parameter nodes their common behaviour: interface queries that hand out a counted
// pointer, refusals for the operations a node does not override, and registry access through the
// device object. Two free helpers reach the engine, and a node's Init nests them, as FxNodeQuery
// accepts the NULL that FxNodeEngine may return.
STDMETHODIMP_(NTSTATUS) CFxNodeBase::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Both ids get the same IFxParamNode pointer that AsUnknown returns, so comparing the pointers
    // identifies a node.
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IFxParamNode)) {
        *Interface = static_cast<IFxParamNode*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = NULL;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CFxNodeBase::SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    UNREFERENCED_PARAMETER(Value);
    UNREFERENCED_PARAMETER(ValueSize);
    UNREFERENCED_PARAMETER(Request);
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CFxNodeBase::NotifyNodeValue(const ULONG* Left, const ULONG* Right, ULONG Index) {
    UNREFERENCED_PARAMETER(Left);
    UNREFERENCED_PARAMETER(Right);
    UNREFERENCED_PARAMETER(Index);
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CFxNodeBase::GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) {
    UNREFERENCED_PARAMETER(Value);
    UNREFERENCED_PARAMETER(ValueSize);
    UNREFERENCED_PARAMETER(Request);
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CFxNodeBase::ProcessCapture(PVOID Buffer, ULONG Frames) {
    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(Frames);
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CFxNodeBase::Reset() {
    return STATUS_NOT_IMPLEMENTED;
}

// The status of the read is dropped, so the caller puts the default in Field before the call.
VOID CFxNodeBase::ReadSetting(PCWSTR Name, PVOID Field, ULONG Size) {
    PAGED_CODE();
    RegAccessDeviceSetting(m_pDeviceObject, REGACCESS_READ, NULL, Name, REG_BINARY, Field, Size);
}

VOID CFxNodeBase::WriteSetting(PCWSTR Name, const VOID* Field, ULONG Size) {
    PAGED_CODE();
    // The access routine takes one non-const buffer for both directions, hence the cast.
    const NTSTATUS status = RegAccessDeviceSetting(m_pDeviceObject, REGACCESS_WRITE, NULL, Name, REG_BINARY,
                                                   const_cast<PVOID>(Field), Size);
    if (!NT_SUCCESS(status)) {
        DbgPrint("[CFxNodeBase::WriteSetting] setting not written 0x%08X\n", status);
    }
}

PUNKNOWN FxNodeEngine(PMINIPORTEXT Extension) {
    PVOID engine = NULL;
    if (Extension == NULL || !NT_SUCCESS(Extension->GetEffectEngine(&engine))) {
        return NULL;
    }
    return static_cast<PUNKNOWN>(engine);
}

// By the COM rules a successful query carries a reference, which the caller must release. The
// caller also casts the untyped result, so the id and the cast type have to match.
PVOID FxNodeQuery(PUNKNOWN Unknown, REFIID InterfaceId) {
    PVOID result = NULL;
    if (Unknown == NULL || !NT_SUCCESS(Unknown->QueryInterface(InterfaceId, &result))) {
        return NULL;
    }
    return result;
}
