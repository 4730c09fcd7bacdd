// CWnd and CCmdTarget: windows and their message maps.
#include "state.h"

#include <cwchar>
#include <set>
#include <string>

AfxThreadState& AfxGetThreadState() {
    // Never destroyed: objects with static storage (the application object
    // and its windows) still reach it while the program ends.
    thread_local AfxThreadState* state = new AfxThreadState;
    return *state;
}

// ---------------------------------------------------------------- CCmdTarget

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr, nullptr}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const {
    return GetThisMessageMap();
}

BOOL CCmdTarget::DispatchToMap(UINT nMsg, UINT nCode, UINT nID, WPARAM wParam, LPARAM lParam, void* pExtra,
                               LRESULT* pResult) {
    AFX_MSGCALL call{nMsg, wParam, lParam, nID, nCode, pExtra};
    for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn != nullptr; ++e) {
            bool match;
            if (e->pnRegisteredMessage)
                match = *e->pnRegisteredMessage != 0 && *e->pnRegisteredMessage == nMsg;
            else
                match = e->nMessage == nMsg && e->nCode == nCode && e->nID <= nID && nID <= e->nLastID;
            if (!match)
                continue;
            LRESULT result = 0;
            if (e->pfn(this, call, &result)) {
                if (pResult)
                    *pResult = result;
                return TRUE;
            }
            // An _EX handler that declined: the search goes on.
        }
    }
    return FALSE;
}

BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode, void* pExtra, void*) {
    // nCode: the low word is the notification, the high word the message
    // kind (WM_COMMAND or WM_NOTIFY, plus WM_REFLECT_BASE when reflected).
    UINT nMsg = HIWORD(static_cast<UINT>(nCode));
    UINT code = LOWORD(static_cast<UINT>(nCode));
    if (nMsg == 0)
        nMsg = WM_COMMAND;
    LRESULT result = 0;
    return DispatchToMap(nMsg, code, nID, 0, 0, pExtra, &result);
}

// ---------------------------------------------------------------- handle map

IMPLEMENT_DYNCREATE(CWnd, CCmdTarget)

CWnd* CWnd::FromHandlePermanent(HWND hWnd) {
    auto& st = AfxGetThreadState();
    auto it = st.windows.find(hWnd);
    return it == st.windows.end() ? nullptr : it->second;
}

CWnd* CWnd::FromHandle(HWND hWnd) {
    if (hWnd == nullptr)
        return nullptr;
    if (CWnd* p = FromHandlePermanent(hWnd))
        return p;
    auto& st = AfxGetThreadState();
    auto& slot = st.tempWindows[hWnd];
    if (!slot) {
        slot = std::make_unique<CWnd>();
        slot->m_hWnd = hWnd;
        slot->m_nFlags |= WF_TEMPORARY;
    }
    return slot.get();
}

BOOL CWnd::Attach(HWND hWndNew) {
    if (hWndNew == nullptr || m_hWnd != nullptr)
        return FALSE;
    auto& st = AfxGetThreadState();
    // A temporary object for this handle is superseded by this one.
    auto temp = st.tempWindows.find(hWndNew);
    if (temp != st.tempWindows.end()) {
        temp->second->m_hWnd = nullptr;
        st.tempWindows.erase(temp);
    }
    st.windows[hWndNew] = this;
    m_hWnd = hWndNew;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND h = m_hWnd;
    if (h != nullptr) {
        auto& st = AfxGetThreadState();
        auto it = st.windows.find(h);
        if (it != st.windows.end() && it->second == this)
            st.windows.erase(it);
    }
    m_hWnd = nullptr;
    return h;
}

void AfxDeleteTempMaps() {
    auto& st = AfxGetThreadState();
    for (auto& [h, p] : st.tempWindows)
        p->m_hWnd = nullptr;
    st.tempWindows.clear();
    for (auto& [h, p] : st.tempMenus)
        p->m_hMenu = nullptr;
    st.tempMenus.clear();
    for (auto& [h, p] : st.tempDCs)
        p->Detach();
    st.tempDCs.clear();
    for (auto& [h, p] : st.tempGdiObjects)
        p->Detach();
    st.tempGdiObjects.clear();
}

CWnd::~CWnd() {
    // An object going away with its window still alive destroys the window
    // (after which it no longer reaches this object).
    if (m_hWnd != nullptr && !(m_nFlags & WF_TEMPORARY) && ::IsWindow(m_hWnd)) {
        HWND h = m_hWnd;
        if (m_pfnSuper)
            ::SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
        Detach();
        ::DestroyWindow(h);
    }
    Detach();
}

// ---------------------------------------------------------------- creation

static LRESULT CALLBACK AfxCbtFilterHook(int code, WPARAM wParam, LPARAM lParam) {
    auto& st = AfxGetThreadState();
    if (code == HCBT_CREATEWND && st.pWndInit != nullptr) {
        HWND hWnd = reinterpret_cast<HWND>(wParam);
        CWnd* pWnd = st.pWndInit;
        st.pWndInit = nullptr;
        pWnd->Attach(hWnd);
        pWnd->PreSubclassWindow();
        auto old =
            reinterpret_cast<WNDPROC>(::SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc)));
        if (old != &AfxWndProc)
            *pWnd->GetSuperWndProcAddr() = old;
    }
    return ::CallNextHookEx(st.hHookCbt, code, wParam, lParam);
}

void AfxHookWindowCreate(CWnd* pWnd) {
    auto& st = AfxGetThreadState();
    if (st.hHookCbt == nullptr)
        st.hHookCbt = ::SetWindowsHookExW(WH_CBT, AfxCbtFilterHook, nullptr, ::GetCurrentThreadId());
    st.pWndInit = pWnd;
}

BOOL AfxUnhookWindowCreate() {
    auto& st = AfxGetThreadState();
    if (st.hHookCbt != nullptr) {
        ::UnhookWindowsHookEx(st.hHookCbt);
        st.hHookCbt = nullptr;
    }
    if (st.pWndInit != nullptr) {
        st.pWndInit = nullptr;
        return FALSE;  // the window was never created
    }
    return TRUE;
}

static const wchar_t kAfxWndClass[] = L"AfxWnd";

static void AfxRegisterDefaultClass() {
    WNDCLASSW wc{};
    if (::GetClassInfoW(AfxGetInstanceHandle(), kAfxWndClass, &wc))
        return;
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = AfxGetInstanceHandle();
    wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.lpszClassName = kAfxWndClass;
    ::RegisterClassW(&wc);
}

LPCWSTR AfxRegisterWndClass(UINT nClassStyle, HCURSOR hCursor, HBRUSH hbrBackground, HICON hIcon) {
    static std::set<std::wstring> names;
    wchar_t name[128];
    swprintf(name, 128, L"Afx:%p:%x:%p:%p:%p", static_cast<void*>(AfxGetInstanceHandle()), nClassStyle,
             static_cast<void*>(hCursor), static_cast<void*>(hbrBackground), static_cast<void*>(hIcon));
    WNDCLASSW wc{};
    if (!::GetClassInfoW(AfxGetInstanceHandle(), name, &wc)) {
        wc.style = nClassStyle;
        wc.lpfnWndProc = ::DefWindowProcW;
        wc.hInstance = AfxGetInstanceHandle();
        wc.hIcon = hIcon;
        wc.hCursor = hCursor;
        wc.hbrBackground = hbrBackground;
        wc.lpszClassName = name;
        if (!::RegisterClassW(&wc))
            return nullptr;
    }
    return names.insert(name).first->c_str();
}

BOOL CWnd::PreCreateWindow(CREATESTRUCTW& cs) {
    if (cs.lpszClass == nullptr) {
        AfxRegisterDefaultClass();
        cs.lpszClass = kAfxWndClass;
    }
    return TRUE;
}

void CWnd::PreSubclassWindow() {}

BOOL CWnd::CreateEx(DWORD dwExStyle, LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, int x, int y,
                    int nWidth, int nHeight, HWND hWndParent, HMENU nIDorHMenu, LPVOID lpParam) {
    CREATESTRUCTW cs{};
    cs.dwExStyle = dwExStyle;
    cs.lpszClass = lpszClassName;
    cs.lpszName = lpszWindowName;
    cs.style = static_cast<LONG>(dwStyle);
    cs.x = x;
    cs.y = y;
    cs.cx = nWidth;
    cs.cy = nHeight;
    cs.hwndParent = hWndParent;
    cs.hMenu = nIDorHMenu;
    cs.hInstance = AfxGetInstanceHandle();
    cs.lpCreateParams = lpParam;
    if (!PreCreateWindow(cs)) {
        PostNcDestroy();
        return FALSE;
    }
    AfxHookWindowCreate(this);
    HWND hWnd = ::CreateWindowExW(cs.dwExStyle, cs.lpszClass, cs.lpszName, static_cast<DWORD>(cs.style), cs.x, cs.y,
                                  cs.cx, cs.cy, cs.hwndParent, cs.hMenu, cs.hInstance, cs.lpCreateParams);
    AfxUnhookWindowCreate();
    if (hWnd == nullptr)
        return FALSE;
    return TRUE;
}

BOOL CWnd::CreateEx(DWORD dwExStyle, LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, const RECT& rect,
                    CWnd* pParentWnd, UINT nID, LPVOID lpParam) {
    return CreateEx(dwExStyle, lpszClassName, lpszWindowName, dwStyle, rect.left, rect.top, rect.right - rect.left,
                    rect.bottom - rect.top, pParentWnd->GetSafeHwnd(),
                    reinterpret_cast<HMENU>(static_cast<UINT_PTR>(nID)), lpParam);
}

BOOL CWnd::Create(LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd,
                  UINT nID, void*) {
    return CreateEx(0, lpszClassName, lpszWindowName, dwStyle | WS_CHILD, rect, pParentWnd, nID);
}

BOOL CWnd::DestroyWindow() {
    if (m_hWnd == nullptr)
        return FALSE;
    return ::DestroyWindow(m_hWnd);
}

BOOL CWnd::SubclassWindow(HWND hWnd) {
    if (!Attach(hWnd))
        return FALSE;
    PreSubclassWindow();
    auto old =
        reinterpret_cast<WNDPROC>(::SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc)));
    if (old != &AfxWndProc)
        *GetSuperWndProcAddr() = old;
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT nID, CWnd* pParent) {
    HWND hWndControl = ::GetDlgItem(pParent->m_hWnd, static_cast<int>(nID));
    return hWndControl != nullptr && SubclassWindow(hWndControl);
}

HWND CWnd::UnsubclassWindow() {
    if (m_pfnSuper)
        ::SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    m_pfnSuper = nullptr;
    return Detach();
}

void CWnd::PostNcDestroy() {}

void CWnd::OnNcDestroy() {
    CWinThread* pThread = AfxGetThread();
    if (pThread && pThread->m_pMainWnd == this) {
        pThread->m_pMainWnd = nullptr;
        AfxPostQuitMessage(0);
    }
    auto& st = AfxGetThreadState();
    if (st.hWndLastTool == m_hWnd) {
        st.hWndLastTool = nullptr;
        st.nLastToolId = static_cast<UINT_PTR>(-1);
    }
    Default();
    // The window is gone: unhook and let the object clean itself up.
    if (m_pfnSuper && ::IsWindow(m_hWnd))
        ::SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    Detach();
    PostNcDestroy();
}

// ---------------------------------------------------------------- dispatch

LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam) {
    CWnd* pWnd = CWnd::FromHandlePermanent(hWnd);
    if (pWnd == nullptr)
        return ::DefWindowProcW(hWnd, nMsg, wParam, lParam);
    auto& st = AfxGetThreadState();
    MSG saved = st.lastSentMsg;
    st.lastSentMsg = MSG{hWnd, nMsg, wParam, lParam, 0, {}};
    LRESULT r = pWnd->WindowProc(nMsg, wParam, lParam);
    st.lastSentMsg = saved;
    return r;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT lResult = 0;
    if (!OnWndMsg(message, wParam, lParam, &lResult))
        lResult = DefWindowProc(message, wParam, lParam);
    return lResult;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (m_pfnSuper != nullptr)
        return ::CallWindowProcW(m_pfnSuper, m_hWnd, message, wParam, lParam);
    return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
}

const MSG* AfxGetCurrentMessage() {
    return &AfxGetThreadState().lastSentMsg;
}

LRESULT CWnd::Default() {
    const MSG& msg = AfxGetThreadState().lastSentMsg;
    return DefWindowProc(msg.message, msg.wParam, msg.lParam);
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    LRESULT lResult = 0;
    BOOL handled = FALSE;
    if (message == WM_COMMAND) {
        if (OnCommand(wParam, lParam)) {
            lResult = 1;
            handled = TRUE;
        }
    } else if (message == WM_NOTIFY) {
        auto* pNMHDR = reinterpret_cast<NMHDR*>(lParam);
        if (pNMHDR && pNMHDR->hwndFrom != nullptr && OnNotify(wParam, lParam, &lResult))
            handled = TRUE;
    } else if (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC) {
        // All the colour messages meet in the map as WM_CTLCOLOR.
        UINT_PTR kind = message - WM_CTLCOLORMSGBOX;
        handled = DispatchToMap(WM_CTLCOLOR, 0, 0, wParam, lParam, reinterpret_cast<void*>(kind), &lResult);
    } else {
        handled = DispatchToMap(message, 0, 0, wParam, lParam, nullptr, &lResult);
    }
    if (pResult)
        *pResult = lResult;
    return handled;
}

HBRUSH CWnd::OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor) {
    LRESULT lResult = 0;
    if (pWnd && ReflectLastMsg(pWnd->m_hWnd, &lResult))
        return reinterpret_cast<HBRUSH>(lResult);
    return reinterpret_cast<HBRUSH>(Default());
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
    UINT nID = LOWORD(wParam);
    HWND hWndCtrl = reinterpret_cast<HWND>(lParam);
    UINT nCode = HIWORD(wParam);
    if (hWndCtrl == nullptr) {
        nCode = CN_COMMAND;  // menus and accelerators
    } else {
        // The control sees its own notification first.
        if (ReflectLastMsg(hWndCtrl))
            return TRUE;
    }
    return OnCmdMsg(nID, static_cast<int>(MAKELONG(nCode, WM_COMMAND)), nullptr, nullptr);
}

BOOL CWnd::OnNotify(WPARAM, LPARAM lParam, LRESULT* pResult) {
    auto* pNMHDR = reinterpret_cast<NMHDR*>(lParam);
    HWND hWndCtrl = pNMHDR->hwndFrom;
    UINT nID = static_cast<UINT>(pNMHDR->idFrom);
    if (ReflectLastMsg(hWndCtrl, pResult))
        return TRUE;
    LRESULT result = 0;
    if (DispatchToMap(WM_NOTIFY, pNMHDR->code, nID, 0, lParam, pNMHDR, &result)) {
        if (pResult)
            *pResult = result;
        return TRUE;
    }
    return FALSE;
}

BOOL CWnd::ReflectLastMsg(HWND hWndChild, LRESULT* pResult) {
    CWnd* pWnd = FromHandlePermanent(hWndChild);
    if (pWnd == nullptr)
        return FALSE;
    const MSG& msg = AfxGetThreadState().lastSentMsg;
    return pWnd->OnChildNotify(msg.message, msg.wParam, msg.lParam, pResult);
}

BOOL CWnd::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    return ReflectChildNotify(message, wParam, lParam, pResult);
}

BOOL CWnd::ReflectChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    LRESULT result = 0;
    BOOL handled = FALSE;
    switch (message) {
    case WM_COMMAND:
        handled = DispatchToMap(WM_REFLECT_BASE + WM_COMMAND, HIWORD(wParam), 0, wParam, lParam, nullptr, &result);
        break;
    case WM_NOTIFY: {
        auto* pNMHDR = reinterpret_cast<NMHDR*>(lParam);
        handled = DispatchToMap(WM_REFLECT_BASE + WM_NOTIFY, pNMHDR->code, 0, wParam, lParam, pNMHDR, &result);
        break;
    }
    case WM_HSCROLL:
    case WM_VSCROLL:
    case WM_PARENTNOTIFY:
    case WM_DRAWITEM:
    case WM_MEASUREITEM:
    case WM_DELETEITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_COMPAREITEM:
        handled = DispatchToMap(WM_REFLECT_BASE + message, 0, 0, wParam, lParam, nullptr, &result);
        break;
    default:
        if (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC) {
            UINT_PTR kind = message - WM_CTLCOLORMSGBOX;
            handled = DispatchToMap(WM_REFLECT_BASE + WM_CTLCOLOR, 0, 0, wParam, lParam, reinterpret_cast<void*>(kind),
                                    &result);
        }
        break;
    }
    if (handled && pResult)
        *pResult = result;
    return handled;
}

void CWnd::OnHScroll(UINT, UINT, CScrollBar* pScrollBar) {
    if (pScrollBar && ReflectLastMsg(pScrollBar->m_hWnd))
        return;
    Default();
}

void CWnd::OnVScroll(UINT, UINT, CScrollBar* pScrollBar) {
    if (pScrollBar && ReflectLastMsg(pScrollBar->m_hWnd))
        return;
    Default();
}

// Owner-drawn menu items go to the menu object, control items to the
// control (reflection); anything else to the default procedure.
void CWnd::OnDrawItem(int nIDCtl, LPDRAWITEMSTRUCT lpDIS) {
    if (lpDIS->CtlType == ODT_MENU) {
        if (CMenu* pMenu = CMenu::FromHandlePermanent(reinterpret_cast<HMENU>(lpDIS->hwndItem))) {
            pMenu->DrawItem(lpDIS);
            return;
        }
    } else if (ReflectLastMsg(lpDIS->hwndItem)) {
        return;
    }
    Default();
}

void CWnd::OnMeasureItem(int nIDCtl, LPMEASUREITEMSTRUCT lpMIS) {
    if (lpMIS->CtlType == ODT_MENU) {
        // The message names the item, not the menu: ask every menu object.
        auto& st = AfxGetThreadState();
        for (auto& [hMenu, pMenu] : st.menus) {
            if (::GetMenuState(hMenu, lpMIS->itemID, MF_BYCOMMAND) != static_cast<UINT>(-1)) {
                pMenu->MeasureItem(lpMIS);
                return;
            }
        }
    } else {
        CWnd* pChild = GetDlgItem(nIDCtl);
        if (pChild && ReflectLastMsg(pChild->m_hWnd))
            return;
    }
    Default();
}

int CWnd::OnCompareItem(int, LPCOMPAREITEMSTRUCT lpCIS) {
    LRESULT result = 0;
    if (ReflectLastMsg(lpCIS->hwndItem, &result))
        return static_cast<int>(result);
    return static_cast<int>(Default());
}

void CWnd::OnDeleteItem(int, LPDELETEITEMSTRUCT lpDIS) {
    if (ReflectLastMsg(lpDIS->hwndItem))
        return;
    Default();
}

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
ON_WM_DRAWITEM()
ON_WM_MEASUREITEM()
ON_WM_COMPAREITEM()
ON_WM_DELETEITEM()
ON_WM_HSCROLL()
ON_WM_VSCROLL()
ON_WM_NCDESTROY()
ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

// ---------------------------------------------------------------- pre-translation

BOOL CWnd::WalkPreTranslateTree(HWND hWndStop, MSG* pMsg) {
    for (HWND hWnd = pMsg->hwnd; hWnd != nullptr; hWnd = ::GetParent(hWnd)) {
        CWnd* pWnd = FromHandlePermanent(hWnd);
        if (pWnd != nullptr && pWnd->PreTranslateMessage(pMsg))
            return TRUE;
        if (hWnd == hWndStop)
            break;
    }
    return FALSE;
}

static void AfxRelayToolTip(CWnd* pOwner, MSG* pMsg);

BOOL CWnd::PreTranslateMessage(MSG* pMsg) {
    if ((m_nFlags & WF_TOOLTIPS) &&
        (pMsg->message == WM_MOUSEMOVE || pMsg->message == WM_LBUTTONDOWN || pMsg->message == WM_LBUTTONUP ||
         pMsg->message == WM_RBUTTONDOWN || pMsg->message == WM_RBUTTONUP || pMsg->message == WM_MOUSELEAVE))
        AfxRelayToolTip(this, pMsg);
    return FALSE;
}

// ---------------------------------------------------------------- tooltips

BOOL CWnd::EnableToolTips(BOOL bEnable) {
    if (bEnable)
        m_nFlags |= WF_TOOLTIPS;
    else
        m_nFlags &= ~WF_TOOLTIPS;
    return TRUE;
}

INT_PTR CWnd::OnToolHitTest(CPoint point, TOOLINFOW* pTI) const {
    // A child control under the point is the tool, named by its handle.
    HWND hWndChild = ::ChildWindowFromPointEx(m_hWnd, point, CWP_SKIPINVISIBLE | CWP_SKIPTRANSPARENT);
    if (hWndChild == nullptr || hWndChild == m_hWnd)
        return -1;
    if (pTI) {
        pTI->hwnd = m_hWnd;
        pTI->uId = reinterpret_cast<UINT_PTR>(hWndChild);
        pTI->uFlags |= TTF_IDISHWND;
        pTI->lpszText = LPSTR_TEXTCALLBACKW;
    }
    return ::GetDlgCtrlID(hWndChild);
}

static void AfxRelayToolTip(CWnd* pOwner, MSG* pMsg) {
    auto& st = AfxGetThreadState();
    if (st.hWndToolTip == nullptr || !::IsWindow(st.hWndToolTip)) {
        st.hWndToolTip = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                                           CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                           AfxGetInstanceHandle(), nullptr);
        st.hWndLastTool = nullptr;
        st.nLastToolId = static_cast<UINT_PTR>(-1);
    }
    if (st.hWndToolTip == nullptr)
        return;

    POINT pt = pMsg->pt;
    ::ScreenToClient(pOwner->m_hWnd, &pt);
    TOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    INT_PTR hit = pOwner->OnToolHitTest(CPoint(pt), &ti);
    UINT_PTR toolId = hit == -1 ? static_cast<UINT_PTR>(-1) : ti.uId;
    if (st.hWndLastTool != pOwner->m_hWnd || st.nLastToolId != toolId) {
        // A different tool: drop the old one and register the new.
        if (st.hWndLastTool != nullptr) {
            TOOLINFOW old{};
            old.cbSize = sizeof old;
            old.hwnd = st.hWndLastTool;
            old.uId = st.nLastToolId;
            ::SendMessageW(st.hWndToolTip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&old));
        }
        st.hWndLastTool = nullptr;
        st.nLastToolId = static_cast<UINT_PTR>(-1);
        if (hit != -1) {
            if (ti.hwnd == nullptr)
                ti.hwnd = pOwner->m_hWnd;
            ti.uFlags |= TTF_TRANSPARENT;
            if (!(ti.uFlags & TTF_IDISHWND) && ::IsRectEmpty(&ti.rect))
                pOwner->GetClientRect(&ti.rect);
            ::SendMessageW(st.hWndToolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
            st.hWndLastTool = pOwner->m_hWnd;
            st.nLastToolId = toolId;
        }
        if (ti.lpszText != LPSTR_TEXTCALLBACKW)
            free(ti.lpszText);
    }
    ::SendMessageW(st.hWndToolTip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(pMsg));
}

// ---------------------------------------------------------------- helpers

BOOL CWnd::ModifyStyle(DWORD dwRemove, DWORD dwAdd, UINT nFlags) {
    DWORD style = GetStyle();
    DWORD newStyle = (style & ~dwRemove) | dwAdd;
    if (style == newStyle)
        return FALSE;
    ::SetWindowLongPtrW(m_hWnd, GWL_STYLE, static_cast<LONG_PTR>(newStyle));
    if (nFlags != 0)
        ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | nFlags);
    return TRUE;
}

BOOL CWnd::ModifyStyleEx(DWORD dwRemove, DWORD dwAdd, UINT nFlags) {
    DWORD style = GetExStyle();
    DWORD newStyle = (style & ~dwRemove) | dwAdd;
    if (style == newStyle)
        return FALSE;
    ::SetWindowLongPtrW(m_hWnd, GWL_EXSTYLE, static_cast<LONG_PTR>(newStyle));
    if (nFlags != 0)
        ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | nFlags);
    return TRUE;
}

BOOL CWnd::SetWindowPos(const CWnd* pWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags) {
    // The special insert-after values (HWND_TOP, HWND_TOPMOST...) arrive as
    // fake object pointers; their handle is the pointer value itself.
    HWND after = reinterpret_cast<HWND>(const_cast<CWnd*>(pWndInsertAfter));
    auto v = reinterpret_cast<INT_PTR>(pWndInsertAfter);
    if (v > 1 || v < -2)
        after = pWndInsertAfter->m_hWnd;
    return ::SetWindowPos(m_hWnd, after, x, y, cx, cy, nFlags);
}

CWnd* CWnd::GetTopLevelParent() const {
    HWND h = m_hWnd;
    for (HWND p; (p = ::GetParent(h)) != nullptr && (::GetWindowLongPtrW(h, GWL_STYLE) & WS_CHILD);)
        h = p;
    return FromHandle(h);
}

void CWnd::ClientToScreen(LPRECT lpRect) const {
    ::ClientToScreen(m_hWnd, reinterpret_cast<LPPOINT>(lpRect));
    ::ClientToScreen(m_hWnd, reinterpret_cast<LPPOINT>(lpRect) + 1);
}

void CWnd::ScreenToClient(LPRECT lpRect) const {
    ::ScreenToClient(m_hWnd, reinterpret_cast<LPPOINT>(lpRect));
    ::ScreenToClient(m_hWnd, reinterpret_cast<LPPOINT>(lpRect) + 1);
}

void CWnd::CenterWindow(CWnd* pAlternateOwner) {
    RECT rc, rcOwner;
    ::GetWindowRect(m_hWnd, &rc);
    HWND hOwner = pAlternateOwner ? pAlternateOwner->m_hWnd : ::GetWindow(m_hWnd, GW_OWNER);
    if (GetStyle() & WS_CHILD)
        hOwner = ::GetParent(m_hWnd);
    if (hOwner != nullptr && (GetStyle() & WS_CHILD)) {
        ::GetClientRect(hOwner, &rcOwner);
    } else if (hOwner != nullptr) {
        ::GetWindowRect(hOwner, &rcOwner);
    } else {
        ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &rcOwner, 0);
    }
    int w = rc.right - rc.left, h = rc.bottom - rc.top;
    int x = rcOwner.left + (rcOwner.right - rcOwner.left - w) / 2;
    int y = rcOwner.top + (rcOwner.bottom - rcOwner.top - h) / 2;
    ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CWnd::GetWindowText(CString& rString) const {
    int n = ::GetWindowTextLengthW(m_hWnd);
    std::wstring buf(static_cast<size_t>(n) + 1, L'\0');
    n = ::GetWindowTextW(m_hWnd, buf.data(), n + 1);
    rString = CString(buf.c_str(), n);
}

int CWnd::GetDlgItemText(int nID, CString& rString) const {
    HWND h = ::GetDlgItem(m_hWnd, nID);
    if (h == nullptr) {
        rString.Empty();
        return 0;
    }
    FromHandle(h)->GetWindowText(rString);
    return rString.GetLength();
}

void CWnd::SendMessageToDescendants(UINT message, WPARAM wParam, LPARAM lParam, BOOL bDeep) {
    for (HWND h = ::GetTopWindow(m_hWnd); h != nullptr; h = ::GetNextWindow(h, GW_HWNDNEXT)) {
        ::SendMessageW(h, message, wParam, lParam);
        if (bDeep && ::GetTopWindow(h) != nullptr)
            FromHandle(h)->SendMessageToDescendants(message, wParam, lParam, bDeep);
    }
}
