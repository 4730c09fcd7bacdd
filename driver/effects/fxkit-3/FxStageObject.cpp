// The stream stages' shared object frame: creation in tagged pool and the unknown base.
#include "FxStageObject.h"

STDMETHODIMP_(NTSTATUS) CFxStageObject::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    ASSERTMSG("Object", Interface != NULL);
    if (Interface == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IFxStage)) {
        *Interface = static_cast<PFXSTAGE>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = NULL;
    return STATUS_INVALID_PARAMETER;
}
