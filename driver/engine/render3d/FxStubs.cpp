// The fixed-answer slot bodies shared by the 3D renderer's objects.
#include "FxStubs.h"

ULONG FxReturnZero() {
    return 0;
}

BOOL FxReturnTrue() {
    return TRUE;
}

HRESULT FxReturnNotImpl() {
    return E_NOTIMPL;
}

NTSTATUS FxReturnNotImplemented() {
    return STATUS_NOT_IMPLEMENTED;
}

VOID FxNop() {}
