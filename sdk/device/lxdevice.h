// The root object the class factory creates.
#pragma once

#include "LxDevice.h"

class CLxDevice : public ILxDevice {
public:
    CLxDevice();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetSDKVersion(char* buffer) override;
    HRESULT STDMETHODCALLTYPE Reserved4() override;
    HRESULT STDMETHODCALLTYPE GetDirectXVersion(char* buffer) override;
    HRESULT STDMETHODCALLTYPE GetSDKPath(char* buffer) override;

    virtual ~CLxDevice();

private:
    LONG m_cRef = 0;
};
