// IFxParamNode: the interface of the effect parameter objects, shared by the
// adapter, the miniports and the engine. The generic property handler passes
// it whole property requests; node-value records tell it their values.
#pragma once

#include <ntddk.h>
#include <portcls.h>

// {9471D35C-5CAE-4F67-BC3A-D3333809E0F2}
DEFINE_GUID(IID_IFxParamNode, 0x9471D35C, 0x5CAE, 0x4F67, 0xBC, 0x3A, 0xD3, 0x33, 0x38, 0x09, 0xE0, 0xF2);

DECLARE_INTERFACE_(IFxParamNode, IUnknown) {
    STDMETHOD_(NTSTATUS, SetProperty)(THIS_ PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) PURE;
    // Left or Right is NULL when that channel did not change.
    STDMETHOD_(NTSTATUS, NotifyNodeValue)(THIS_ const ULONG* Left, const ULONG* Right, ULONG Index) PURE;
    STDMETHOD_(NTSTATUS, GetProperty)(THIS_ PVOID Value, ULONG ValueSize, PPCPROPERTY_REQUEST Request) PURE;
    // Interleaved 16-bit stereo capture frames, processed in place.
    STDMETHOD_(NTSTATUS, ProcessCapture)(THIS_ PVOID Buffer, ULONG Frames) PURE;
    STDMETHOD_(NTSTATUS, Reset)(THIS) PURE;
};
typedef IFxParamNode* PFXPARAMNODE;
