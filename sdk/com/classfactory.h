// The class factory of the library's COM class.
#pragma once

#include <unknwn.h>

class CClassFactory : public IClassFactory {
public:
    CClassFactory();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;

    virtual ~CClassFactory();

private:
    LONG m_cRef = 0;
};
