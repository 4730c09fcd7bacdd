// The device library's class registered with COM in the test's apartment,
// for the facade's CoCreateInstance, while the object lives.
#pragma once

#include "com/classfactory.h"

#include <gtest/gtest.h>

class RegisteredLibrary {
public:
    RegisteredLibrary() {
        auto* factory = new CClassFactory;
        factory->AddRef();
        EXPECT_EQ(CoRegisterClassObject(CLSID_LxDevice, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_cookie),
                  S_OK);
        factory->Release();
    }
    ~RegisteredLibrary() { CoRevokeClassObject(m_cookie); }
    RegisteredLibrary(const RegisteredLibrary&) = delete;
    RegisteredLibrary& operator=(const RegisteredLibrary&) = delete;

private:
    DWORD m_cookie = 0;
};
