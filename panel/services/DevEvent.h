// The in-process device-event broadcaster and its listener base: windows
// derive from CDevEventNotify beside their window class and override what
// they care about; CDevEventInstance calls them in registration order.
#pragma once

#include <afx.h>

class CDevEventNotify {
public:
    CDevEventNotify();
    virtual ~CDevEventNotify();
    CDevEventNotify(const CDevEventNotify&) = delete;
    CDevEventNotify& operator=(const CDevEventNotify&) = delete;

    virtual void OnDeviceStateChanged() {}
    virtual void OnDriverNotify() {}
    virtual int OnCallbackNotify(int code, int p1, int p2, int p3, int p4);
    virtual void OnOutputModeChanged(int mode);
    virtual void OnDspFunctionChanged() {}
    virtual void OnRefreshPage(int reason);
    virtual void OnMixerChanged() {}
    virtual void OnHookSwitchChanged(BOOL on);
    virtual void OnReserved(int a, int b);
    virtual void OnSettingChanged(int item, CString text);
    virtual void OnStatusItemChanged(int item, CString text);
    virtual void OnAppModeChanged(int mode);
    virtual void OnLockControls(BOOL lock);
    virtual void OnQueryEndSession() {}
    virtual void OnBeforeParamsReload() {}
    virtual void OnAfterParamsReload() {}
    virtual void OnConverterStateChanged() {}
};

class CDevEventInstance {
public:
    // The process's broadcaster, created on first use; the process-exit
    // handler (and the application's exit) destroy it.
    static CDevEventInstance* GetInstance();
    static void DestroyInstance();
    virtual ~CDevEventInstance() = default;

    BOOL AddListener(CDevEventNotify* pListener);
    BOOL RemoveListener(CDevEventNotify* pListener);
    INT_PTR GetListenerCount() const { return m_listeners.GetSize(); }

    void FireDeviceStateChanged();
    void FireDriverNotify();
    int FireCallbackNotify(int code, int p1, int p2, int p3, int p4);
    void FireOutputModeChanged(int mode);
    void FireDspFunctionChanged();
    void FireMixerChanged();
    void FireHookSwitchChanged(BOOL on);
    // The sender (when not NULL) is passed over.
    void FireSettingChanged(CDevEventNotify* pSender, int item, const CString& text);
    void FireStatusItemChanged(CDevEventNotify* pSender, int item, const CString& text);
    void FireAppModeChanged(CDevEventNotify* pSender, int mode);
    void FireQueryEndSession();
    void FireBeforeParamsReload();
    void FireAfterParamsReload();
    void FireConverterStateChanged();

private:
    CDevEventInstance() = default;
    // Calls f on every listener except pSender; the length is read again at
    // each step, so listeners added by a handler are called too.
    template <class F>
    void ForEach(CDevEventNotify* pSender, F f);

    CTypedPtrArray<CPtrArray, CDevEventNotify*> m_listeners;
};
