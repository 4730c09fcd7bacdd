#include "FxStageObject.h"

STDMETHODIMP_(NTSTATUS) CFxStageObject::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    ASSERT(Interface != NULL);
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IFxStage)) {
        *Interface = static_cast<PFXSTAGE>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = NULL;
    return STATUS_INVALID_PARAMETER;
}
