// The COM base of kernel-mode components: IUnknown with NTSTATUS results, the
// interface declaration macros, and the IUnknown identifier.
#pragma once

#include "wdk/ntdef.h"

#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHOD(method)        STDMETHOD_(NTSTATUS, method)
#define STDMETHODIMP_(type)      type STDMETHODCALLTYPE
#define STDMETHODIMP             STDMETHODIMP_(NTSTATUS)
#define PURE                     = 0
#define THIS_
#define THIS                                 void
#define DECLARE_INTERFACE(iface)             struct iface
#define DECLARE_INTERFACE_(iface, baseiface) struct iface : public baseiface

// {00000000-0000-0000-C000-000000000046}
DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

DECLARE_INTERFACE(IUnknown) {
    STDMETHOD_(NTSTATUS, QueryInterface)(THIS_ REFIID InterfaceId, PVOID * Interface) PURE;
    STDMETHOD_(ULONG, AddRef)(THIS) PURE;
    STDMETHOD_(ULONG, Release)(THIS) PURE;

protected:
    // Interfaces are released, never deleted through.
    ~IUnknown() = default;
};
typedef IUnknown* PUNKNOWN;
