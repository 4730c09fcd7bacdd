// Device-event broadcaster: listener registration and the Fire operations.
#include "DevEvent.h"

#include <cstdlib>

namespace {

CDevEventInstance* g_pInstance = nullptr;

void DestroyAtExit() {
    CDevEventInstance::DestroyInstance();
}

}  // namespace

CDevEventNotify::CDevEventNotify() {
    CDevEventInstance::GetInstance()->AddListener(this);
}

CDevEventNotify::~CDevEventNotify() {
    CDevEventInstance::GetInstance()->RemoveListener(this);
}

int CDevEventNotify::OnCallbackNotify(int, int, int, int, int) {
    return 0;
}
void CDevEventNotify::OnOutputModeChanged(int) {}
void CDevEventNotify::OnRefreshPage(int) {}
void CDevEventNotify::OnHookSwitchChanged(BOOL) {}
void CDevEventNotify::OnReserved(int, int) {}
void CDevEventNotify::OnSettingChanged(int, CString) {}
void CDevEventNotify::OnStatusItemChanged(int, CString) {}
void CDevEventNotify::OnAppModeChanged(int) {}
void CDevEventNotify::OnLockControls(BOOL) {}

CDevEventInstance* CDevEventInstance::GetInstance() {
    if (g_pInstance == nullptr) {
        g_pInstance = new CDevEventInstance;
        static bool registered = false;
        if (!registered) {
            registered = true;
            std::atexit(&DestroyAtExit);
        }
    }
    return g_pInstance;
}

void CDevEventInstance::DestroyInstance() {
    if (g_pInstance) {
        delete g_pInstance;
        g_pInstance = nullptr;
    }
}

BOOL CDevEventInstance::AddListener(CDevEventNotify* pListener) {
    m_listeners.Add(pListener);
    return TRUE;
}

BOOL CDevEventInstance::RemoveListener(CDevEventNotify* pListener) {
    for (INT_PTR i = 0; i < m_listeners.GetSize(); ++i) {
        if (m_listeners[i] == pListener) {
            m_listeners.RemoveAt(i);
            break;
        }
    }
    return TRUE;
}

template <class F>
void CDevEventInstance::ForEach(CDevEventNotify* pSender, F f) {
    for (INT_PTR i = 0; i < m_listeners.GetSize(); ++i) {
        CDevEventNotify* p = m_listeners[i];
        if (pSender == nullptr || p != pSender)
            f(p);
    }
}

void CDevEventInstance::FireDeviceStateChanged() {
    ForEach(nullptr, [](CDevEventNotify* p) { p->OnDeviceStateChanged(); });
}

void CDevEventInstance::FireDriverNotify() {
    ForEach(nullptr, [](CDevEventNotify* p) { p->OnDriverNotify(); });
}

int CDevEventInstance::FireCallbackNotify(int code, int p1, int p2, int p3, int p4) {
    int result = 0;
    ForEach(nullptr, [&](CDevEventNotify* p) { result = p->OnCallbackNotify(code, p1, p2, p3, p4); });
    return result;
}

void CDevEventInstance::FireOutputModeChanged(int mode) {
    ForEach(nullptr, [mode](CDevEventNotify* p) { p->OnOutputModeChanged(mode); });
}

void CDevEventInstance::FireDspFunctionChanged() {
    ForEach(nullptr, [](CDevEventNotify* p) { p->OnDspFunctionChanged(); });
}

void CDevEventInstance::FireMixerChanged() {
    ForEach(nullptr, [](CDevEventNotify* p) { p->OnMixerChanged(); });
}

void CDevEventInstance::FireHookSwitchChanged(BOOL on) {
    ForEach(nullptr, [on](CDevEventNotify* p) { p->OnHookSwitchChanged(on); });
}

void CDevEventInstance::FireSettingChanged(CDevEventNotify* pSender, int item, const CString& text) {
    ForEach(pSender, [&](CDevEventNotify* p) { p->OnSettingChanged(item, text); });
}

void CDevEventInstance::FireStatusItemChanged(CDevEventNotify* pSender, int item, const CString& text) {
    ForEach(pSender, [&](CDevEventNotify* p) { p->OnStatusItemChanged(item, text); });
}

void CDevEventInstance::FireAppModeChanged(CDevEventNotify* pSender, int mode) {
    ForEach(pSender, [mode](CDevEventNotify* p) { p->OnAppModeChanged(mode); });
}

void CDevEventInstance::FireQueryEndSession() {
    ForEach(nullptr, [](CDevEventNotify* p) { p->OnQueryEndSession(); });
}

void CDevEventInstance::FireBeforeParamsReload() {
    ForEach(nullptr, [](CDevEventNotify* p) { p->OnBeforeParamsReload(); });
}

void CDevEventInstance::FireAfterParamsReload() {
    ForEach(nullptr, [](CDevEventNotify* p) { p->OnAfterParamsReload(); });
}

void CDevEventInstance::FireConverterStateChanged() {
    ForEach(nullptr, [](CDevEventNotify* p) { p->OnConverterStateChanged(); });
}
