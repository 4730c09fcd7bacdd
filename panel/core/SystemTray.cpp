// Notification-area icon: adding and removing it, and its mouse callbacks.
#include "SystemTray.h"

#include "KestroAudioCenter.h"
#include "PngMenu.h"

namespace {

PFN_GET_TRAY_MASTER_PRESETS g_pfnMasterPresets = nullptr;

const UINT kRestoreCommand = 32887;
const UINT kAboutCommand = 32771;
const UINT kEditHotKeyCommand = 32775;
const UINT kFirstPresetCommand = 32776;
const UINT kExitCommand = 32888;

}  // namespace

void CSystemTray::SetMasterPresetSource(PFN_GET_TRAY_MASTER_PRESETS pfn) {
    g_pfnMasterPresets = pfn;
}

BOOL CSystemTray::Create(CWnd* pParent, UINT uCallbackMessage, LPCWSTR szTip, HICON icon, UINT uID) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (LOBYTE(LOWORD(::GetVersion())) < 4)
        return FALSE;
#pragma GCC diagnostic pop
    if (!CreateEx(0, AfxRegisterWndClass(0), L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr))
        return FALSE;

    m_nid = NOTIFYICONDATAW{};
    m_nid.cbSize = NOTIFYICONDATAW_V1_SIZE;
    m_nid.hWnd = pParent && pParent->GetSafeHwnd() ? pParent->GetSafeHwnd() : m_hWnd;
    m_nid.uID = uID;
    m_nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    m_nid.uCallbackMessage = uCallbackMessage;
    m_nid.hIcon = icon;
    // The tip is cut to the record's 63 characters.
    lstrcpynW(m_nid.szTip, szTip ? szTip : L"", 64);
    m_bIconAdded = ::Shell_NotifyIconW(NIM_ADD, &m_nid);
    return m_bIconAdded;
}

CSystemTray::~CSystemTray() {
    RemoveIcon();
    DestroyWindow();
}

void CSystemTray::RemoveIcon() {
    if (m_bIconAdded) {
        m_nid.uFlags = 0;
        ::Shell_NotifyIconW(NIM_DELETE, &m_nid);
        m_bIconAdded = FALSE;
    }
}

LRESULT CSystemTray::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (m_nid.uCallbackMessage != 0 && message == m_nid.uCallbackMessage)
        return OnTrayNotification(wParam, lParam);
    return CWnd::WindowProc(message, wParam, lParam);
}

LRESULT CSystemTray::OnTrayNotification(WPARAM wParam, LPARAM lParam) {
    if (wParam != m_nid.uID)
        return 0;
    CWnd* pTarget = AfxGetMainWnd();
    HWND hTarget = pTarget->GetSafeHwnd();

    if (LOWORD(lParam) == WM_RBUTTONUP) {
        CPngMenu menu(SkinContextOf(pTarget));
        if (!menu.CreatePopupMenu())
            return 0;
        menu.AppendMenuItem(kRestoreCommand, nullptr, theApp.GetStringByKey(L"IDS_MENU_RESTORE"));
        menu.AppendMenuItem(kAboutCommand, nullptr, theApp.GetStringByKey(L"IDS_ABOUTBOX"));
        menu.AppendMenuItem(kEditHotKeyCommand, nullptr, theApp.GetStringByKey(L"IDS_TIVEO_TRAY_EDIT_HOTKEY"));
        if (g_pfnMasterPresets) {
            TrayMasterPreset presets[kMaxMasterPresets];
            int count = g_pfnMasterPresets(presets, kMaxMasterPresets);
            for (int i = 0; i < count && i < kMaxMasterPresets; ++i)
                menu.AppendMenuItem(kFirstPresetCommand + static_cast<UINT>(i), presets[i].pIcon, presets[i].name);
        }
        menu.AppendMenuItem(kExitCommand, nullptr, theApp.GetStringByKey(L"IDS_MENU_EXIT"));

        POINT pt{};
        ::GetCursorPos(&pt);
        ::SetForegroundWindow(hTarget);
        menu.TrackPopupMenu(TPM_RIGHTBUTTON, pt.x, pt.y, pTarget);
        ::PostMessageW(hTarget, WM_NULL, 0, 0);
        menu.DestroyMenu();
    } else if (LOWORD(lParam) == WM_LBUTTONDBLCLK) {
        ::SetForegroundWindow(hTarget);
        UINT command = m_nDefaultMenuItem;
        if (m_bDefaultMenuItemByPos) {
            CMenu menu;
            if (!menu.LoadMenu(m_nid.uID))
                return 0;
            CMenu* pSub = menu.GetSubMenu(0);
            if (pSub == nullptr)
                return 0;
            command = pSub->GetMenuItemID(static_cast<int>(m_nDefaultMenuItem));
        }
        ::SendMessageW(hTarget, WM_COMMAND, command, 0);
    }
    return 1;
}
