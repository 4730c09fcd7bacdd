// CTopoHelper: an effect parameter object that hands its property gets and
// sets to a callback, for the chip layer's small parameter objects.
#pragma once

#include <ntddk.h>
#include <portcls.h>
#include <stdunk.h>

#include "FxParamNode.h"

#define TOPO_HELPER_GET 1
#define TOPO_HELPER_SET 2

typedef NTSTATUS (*PFN_TOPO_HELPER)(ULONG Op, PVOID Value, ULONG ValueSize, PVOID Context);

class CTopoHelper : public IFxParamNode, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CTopoHelper(PVOID Context, PFN_TOPO_HELPER Callback);

    // The object's only reference, or NULL.
    static IFxParamNode* Create(PVOID Context, PFN_TOPO_HELPER Callback);

    STDMETHODIMP_(NTSTATUS) SetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;
    STDMETHODIMP_(NTSTATUS) NotifyNodeValue(const ULONG* Left, const ULONG* Right, ULONG Index) override;
    STDMETHODIMP_(NTSTATUS) GetProperty(PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) override;
    STDMETHODIMP_(NTSTATUS) ProcessCapture(PVOID Buffer, ULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) Reset() override;

private:
    PVOID m_pContext;
    PFN_TOPO_HELPER m_pfnCallback;
};
