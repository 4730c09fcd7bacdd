// The four entry points COM calls and the module's lock count.
#include "com/server.h"

#include "com/classfactory.h"
#include "com/comreg.h"

#include "LxDevice.h"

#include <cstring>
#include <new>

HMODULE g_hModule = nullptr;

namespace {
LONG g_cLocks = 0;
}

void LxModuleLock() {
    InterlockedIncrement(&g_cLocks);
}

void LxModuleUnlock() {
    InterlockedDecrement(&g_cLocks);
}

LONG LxModuleLockCount() {
    return InterlockedCompareExchange(&g_cLocks, 0, 0);
}

BOOL IsEqualIID16(const void* a, const void* b) {
    return std::memcmp(a, b, 16) == 0;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!IsEqualIID16(&rclsid, &CLSID_LxDevice)) {
        *ppv = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    auto* factory = new (std::nothrow) CClassFactory;
    if (factory == nullptr) {
        *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
    // Held across the query so that a refused query frees the factory.
    factory->AddRef();
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

STDAPI DllCanUnloadNow() {
    return LxModuleLockCount() == 0 ? S_OK : S_FALSE;
}

STDAPI DllRegisterServer() {
    RegisterComServer(CLSID_LxDevice, "QuorvelSDK", "QuorvelSDK.Interface", "QuorvelSDK.Interface.1");
    return S_OK;
}

STDAPI DllUnregisterServer() {
    UnregisterComServer(CLSID_LxDevice, "QuorvelSDK.Interface", "QuorvelSDK.Interface.1");
    return S_OK;
}
