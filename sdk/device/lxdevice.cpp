#include "device/lxdevice.h"

#include "com/server.h"

CLxDevice::CLxDevice() {
    LxModuleLock();
}

CLxDevice::~CLxDevice() {
    LxModuleUnlock();
}

HRESULT STDMETHODCALLTYPE CLxDevice::QueryInterface(REFIID riid, void** ppv) {
    if (IsEqualIID16(&riid, &IID_IUnknown) || IsEqualIID16(&riid, &IID_ILxDevice)) {
        *ppv = static_cast<ILxDevice*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_FAIL;
}

ULONG STDMETHODCALLTYPE CLxDevice::AddRef() {
    return InterlockedIncrement(&m_cRef);
}

ULONG STDMETHODCALLTYPE CLxDevice::Release() {
    LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef == 0) {
        delete this;
    }
    return cRef;
}

HRESULT STDMETHODCALLTYPE CLxDevice::GetSDKVersion(char*) {
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE CLxDevice::Reserved4() {
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CLxDevice::GetDirectXVersion(char*) {
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE CLxDevice::GetSDKPath(char* buffer) {
    if (g_hModule == nullptr) {
        return E_FAIL;
    }
    DWORD cch = GetModuleFileNameA(g_hModule, buffer, MAX_PATH);
    return cch != 0 && cch < MAX_PATH ? S_OK : E_FAIL;
}
