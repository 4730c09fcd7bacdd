// The power, UART-control, jack-control and jack objects and their monitors.
#include "control/control.h"

#include "com/server.h"
#include "device/lxdevice.h"
#include "device/lxinstance.h"
#include "transport/ksrecord.h"
#include "transport/kswrappers.h"

#include <win/devio.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr ULONG KSPROPERTY_LXAUDIO_JACK_STATUS = 45;
constexpr ULONG KSPROPERTY_LXAUDIO_UART = 115;
constexpr ULONG kClassAdapter = 1;
constexpr ULONG kCodeJack = 3;
constexpr ULONG kCodeUart = 5;
constexpr DWORD kMonitorWaitMs = 100;
// After the driver accepted an unregistration, time for a signal in flight.
constexpr DWORD kUnregisterSettleMs = 200;
// The jack monitor rests this long between passes, so events close together
// arrive as one message.
constexpr DWORD kJackPassPauseMs = 1000;

}  // namespace

void CLxControlMonitor::Start(const LxControlContext& context) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_hDriverEvent != nullptr) {
        return;
    }
    HANDLE hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (hEvent == nullptr) {
        return;
    }
    if (!KsRegisterDriverEvent(context.set, &context.record, hEvent, LX_EVENT_REGISTER, m_code, m_class)) {
        win::CloseHandle(hEvent);
        return;
    }
    m_hwnd = context.hwndNotify;
    m_hDriverEvent = hEvent;
    m_hStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (m_hStop != nullptr) {
        m_hThread = CreateThread(nullptr, 0, Thread, this, 0, nullptr);
    }
}

DWORD WINAPI CLxControlMonitor::Thread(LPVOID parameter) {
    auto* self = static_cast<CLxControlMonitor*>(parameter);
    for (;;) {
        if (WaitForSingleObject(self->m_hDriverEvent, kMonitorWaitMs) == WAIT_OBJECT_0 && self->m_hwnd != nullptr &&
            IsWindow(self->m_hwnd)) {
            PostMessageA(self->m_hwnd, WM_LXI_NOTIFY, self->m_subCode, 0);
        }
        if (WaitForSingleObject(self->m_hStop, self->m_passPauseMs) == WAIT_OBJECT_0) {
            return 0;
        }
    }
}

void CLxControlMonitor::Stop(const LxControlContext& context) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_hDriverEvent == nullptr) {
        return;
    }
    if (KsRegisterDriverEvent(context.set, &context.record, m_hDriverEvent, LX_EVENT_UNREGISTER, m_code, m_class)) {
        Sleep(kUnregisterSettleMs);
    }
    // Joined, not merely waited for: the thread reads this object until it returns.
    if (m_hThread != nullptr) {
        SetEvent(m_hStop);
        WaitForSingleObject(m_hThread, INFINITE);
        CloseHandle(m_hThread);
    }
    win::CloseHandle(m_hDriverEvent);
    if (m_hStop != nullptr) {
        CloseHandle(m_hStop);
    }
    m_hDriverEvent = nullptr;
    m_hStop = nullptr;
    m_hThread = nullptr;
}

CLxMonitoredControl::CLxMonitoredControl(const LxControlContext& context, ULONG code, UINT subCode, DWORD passPauseMs)
    : CLxControl(context), m_monitor(kClassAdapter, code, subCode, passPauseMs) {}

ULONG CLxControl::ReleaseControl() {
    LxLockTree();
    LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef == 0 && m_context.instance != nullptr) {
        m_context.instance->ForgetControl(this);
    }
    LxUnlockTree();
    if (cRef == 0) {
        Shutdown();
        delete this;
    }
    return cRef;
}

HRESULT STDMETHODCALLTYPE CLxPower::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    ULONG state = 0;
    if (!IsEqualIID16(&riid, &IID_ILxPower) || !KsGetHwState(Set(), Record(), &state)) {
        return E_NOINTERFACE;
    }
    *ppv = static_cast<ILxPower*>(this);
    AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CLxPower::GetPowerState(ULONG* value) {
    return value != nullptr && KsGetHwState(Set(), Record(), value) ? S_OK : E_FAIL;
}

CLxUartCtrl::CLxUartCtrl(const LxControlContext& context)
    : CLxMonitoredControl(context, kCodeUart, MSG_UART_NOTIFICATION, 0) {}

HRESULT STDMETHODCALLTYPE CLxUartCtrl::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    BYTE scratch[kMaxBytes];
    ULONG length = kMaxBytes;
    if (!IsEqualIID16(&riid, &IID_ILxUartCtrl) || FAILED(ReadUartData(scratch, &length))) {
        return E_NOINTERFACE;
    }
    m_monitor.Start(m_context);
    *ppv = static_cast<ILxUartCtrl*>(this);
    AddRef();
    return S_OK;
}

// The record holds at most 30 bytes whatever count the driver reports.
HRESULT STDMETHODCALLTYPE CLxUartCtrl::ReadUartData(BYTE* data, ULONG* length) {
    KsRecord<1 + kMaxBytes> r;
    if (data == nullptr || length == nullptr || !r.Read(Set(), Record(), KSPROPERTY_LXAUDIO_UART)) {
        return E_FAIL;
    }
    ULONG count = std::min({*length, static_cast<ULONG>(r.bytes[0]), kMaxBytes});
    std::memcpy(data, r.bytes + 1, count);
    *length = count;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CLxUartCtrl::WriteUartData(const BYTE* data, ULONG length) {
    if (data == nullptr) {
        return E_FAIL;
    }
    KsRecord<1 + kMaxBytes> r;
    ULONG count = std::min(length, kMaxBytes);
    r.bytes[0] = static_cast<BYTE>(count);
    std::memcpy(r.bytes + 1, data, count);
    return r.Write(Set(), Record(), KSPROPERTY_LXAUDIO_UART) ? S_OK : E_FAIL;
}

CLxJackCtrl::CLxJackCtrl(const LxControlContext& context)
    : CLxMonitoredControl(context, kCodeJack, MSG_JACK_NOTIFICATION, kJackPassPauseMs) {}

HRESULT STDMETHODCALLTYPE CLxJackCtrl::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (!IsEqualIID16(&riid, &IID_ILxJackCtrl)) {
        return E_NOINTERFACE;
    }
    *ppv = static_cast<ILxJackCtrl*>(this);
    AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CLxJackCtrl::EnableJackNotify(BOOL enable) {
    if (enable) {
        m_monitor.Start(m_context);
    } else {
        m_monitor.Stop(m_context);
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CLxJackCtrl::GetJackChange(LxJackChangeInfo* info) {
    return LxGetJackChange(Set(), Record(), info);
}

HRESULT LxGetJackChange(REFGUID set, const LxDevicePathRecord* record, LxJackChangeInfo* info) {
    KsRecord<sizeof(LxJackChangeInfo)> r;
    if (info == nullptr || !r.Read(set, record, KSPROPERTY_LXAUDIO_JACK_STATUS)) {
        return E_FAIL;
    }
    std::memcpy(info, r.bytes, sizeof(*info));
    return S_OK;
}

// No pause between the jack feature's passes: every signalled pass posts.
CLxJack::CLxJack(const LxControlContext& context) : CLxMonitoredControl(context, kCodeJack, MSG_JACK_NOTIFICATION, 0) {}

HRESULT STDMETHODCALLTYPE CLxJack::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    LxJackChangeInfo scratch{};
    if (!IsEqualIID16(&riid, &IID_ILxJack) || FAILED(GetJackChange(&scratch))) {
        return E_NOINTERFACE;
    }
    m_monitor.Start(m_context);  // once: a running monitor is kept
    *ppv = static_cast<ILxJack*>(this);
    AddRef();
    return S_OK;
}
