// The small feature objects that hang directly off a device instance: the
// power state, the board controller's UART, the jack-change monitor and the
// jack feature.
#pragma once

#include "LxAudio.h"
#include "transport/kstransport.h"

#include <mutex>

class CLxDeviceInstance;

// The jack-change record of the device at that address (property 45).
HRESULT LxGetJackChange(REFGUID set, const LxDevicePathRecord* record, LxJackChangeInfo* info);

// What each object copies from its instance when it is made.
struct LxControlContext {
    CLxDeviceInstance* instance = nullptr;
    GUID set{};
    LxDevicePathRecord record{};
    HWND hwndNotify = nullptr;
};

// A thread that posts a sub-code to the notify window whenever the driver
// sets the event registered under one driver key.
class CLxControlMonitor {
public:
    CLxControlMonitor(ULONG eventClass, ULONG code, UINT subCode, DWORD passPauseMs)
        : m_class(eventClass), m_code(code), m_subCode(subCode), m_passPauseMs(passPauseMs) {}

    // Registers a fresh event and starts the thread; a refused registration
    // leaves nothing behind, so a later start tries again.
    void Start(const LxControlContext& context);
    // Removes the registration, then ends and joins the thread.
    void Stop(const LxControlContext& context);

private:
    static DWORD WINAPI Thread(LPVOID parameter);

    ULONG m_class;
    ULONG m_code;
    UINT m_subCode;
    DWORD m_passPauseMs;  // pause between passes, cut short by the stop
    std::mutex m_lock;    // one start or stop at a time
    HWND m_hwnd = nullptr;
    HANDLE m_hDriverEvent = nullptr;
    HANDLE m_hStop = nullptr;
    HANDLE m_hThread = nullptr;
};

// Common to the three objects: the instance link, the reference count and
// the device address (a copy, valid whichever side is released first).
class CLxControl {
public:
    explicit CLxControl(const LxControlContext& context) : m_context(context) {}
    virtual ~CLxControl() = default;
    CLxControl(const CLxControl&) = delete;
    CLxControl& operator=(const CLxControl&) = delete;

    // Under the tree lock, at the instance's final Release.
    void DetachInstance() { m_context.instance = nullptr; }

protected:
    ULONG AddRefControl() { return InterlockedIncrement(&m_cRef); }
    // At zero: leaves the instance's cache, stops what runs, and dies.
    ULONG ReleaseControl();
    virtual void Shutdown() {}

    const GUID& Set() const { return m_context.set; }
    const LxDevicePathRecord* Record() const { return &m_context.record; }

    LxControlContext m_context;

private:
    LONG m_cRef = 0;
};

// The objects that run a monitor: it runs until their final Release.
class CLxMonitoredControl : public CLxControl {
protected:
    CLxMonitoredControl(const LxControlContext& context, ULONG code, UINT subCode, DWORD passPauseMs);
    void Shutdown() override { m_monitor.Stop(m_context); }

    CLxControlMonitor m_monitor;
};

class CLxPower : public ILxPower, public CLxControl {
public:
    using CLxControl::CLxControl;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefControl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseControl(); }
    HRESULT STDMETHODCALLTYPE GetPowerState(ULONG* value) override;
};

class CLxUartCtrl : public ILxUartCtrl, public CLxMonitoredControl {
public:
    explicit CLxUartCtrl(const LxControlContext& context);
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefControl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseControl(); }
    HRESULT STDMETHODCALLTYPE ReadUartData(BYTE* data, ULONG* length) override;
    HRESULT STDMETHODCALLTYPE WriteUartData(const BYTE* data, ULONG length) override;

    static constexpr ULONG kMaxBytes = 30;
};

// The jack feature as the instance hands it out, beside the hub's: its
// probe reads the jack status and starts a monitor that posts
// MSG_JACK_NOTIFICATION whenever the driver signals a jack change.
class CLxJack : public ILxJack, public CLxMonitoredControl {
public:
    explicit CLxJack(const LxControlContext& context);
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefControl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseControl(); }
    HRESULT STDMETHODCALLTYPE GetJackChange(LxJackChangeInfo* info) override {
        return LxGetJackChange(Set(), Record(), info);
    }
};

class CLxJackCtrl : public ILxJackCtrl, public CLxMonitoredControl {
public:
    explicit CLxJackCtrl(const LxControlContext& context);
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefControl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseControl(); }
    HRESULT STDMETHODCALLTYPE EnableJackNotify(BOOL enable) override;
    HRESULT STDMETHODCALLTYPE GetJackChange(LxJackChangeInfo* info) override;
};
