// The class factory of the library's COM class.
#include "com/classfactory.h"

#include "com/server.h"
#include "device/lxdevice.h"

#include <new>

CClassFactory::CClassFactory() {
    LxModuleLock();
}

CClassFactory::~CClassFactory() {
    LxModuleUnlock();
}

HRESULT STDMETHODCALLTYPE CClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (IsEqualIID16(&riid, &IID_IUnknown) || IsEqualIID16(&riid, &IID_IClassFactory)) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CClassFactory::AddRef() {
    return InterlockedIncrement(&m_cRef);
}

ULONG STDMETHODCALLTYPE CClassFactory::Release() {
    LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef == 0) {
        delete this;
    }
    return cRef;
}

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
    if (pUnkOuter != nullptr) {
        *ppv = nullptr;
        return CLASS_E_NOAGGREGATION;
    }
    auto* device = new (std::nothrow) CLxDevice;
    if (device == nullptr) {
        *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
    // The object starts at 0 references: a refused query destroys it again.
    device->AddRef();
    HRESULT hr = device->QueryInterface(riid, ppv);
    device->Release();
    return hr;
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL fLock) {
    if (fLock) {
        LxModuleLock();
    } else {
        LxModuleUnlock();
    }
    return S_OK;
}
