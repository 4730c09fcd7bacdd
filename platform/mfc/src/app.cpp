// The application object and its thread's message pump.
#include "state.h"

IMPLEMENT_DYNAMIC(CWinThread, CCmdTarget)
IMPLEMENT_DYNAMIC(CWinApp, CWinThread)

static CWinApp* g_pApp = nullptr;
static HINSTANCE g_hResource = nullptr;

CWinApp::CWinApp(LPCWSTR lpszAppName) {
    g_pApp = this;
    m_hInstance = ::GetModuleHandleW(nullptr);
    m_nThreadID = ::GetCurrentThreadId();
    if (lpszAppName != nullptr) {
        m_strAppName = lpszAppName;
        m_pszAppName = m_strAppName;
    }
}

CWinApp::~CWinApp() {
    if (g_pApp == this)
        g_pApp = nullptr;
}

CWinApp* AfxGetApp() {
    return g_pApp;
}
CWinThread* AfxGetThread() {
    return g_pApp;
}

CWnd* AfxGetMainWnd() {
    CWinThread* pThread = AfxGetThread();
    return pThread ? pThread->GetMainWnd() : nullptr;
}

HINSTANCE AfxGetInstanceHandle() {
    return g_pApp ? g_pApp->m_hInstance : ::GetModuleHandleW(nullptr);
}
HINSTANCE AfxGetResourceHandle() {
    return g_hResource ? g_hResource : AfxGetInstanceHandle();
}
void AfxSetResourceHandle(HINSTANCE hInstResource) {
    g_hResource = hInstResource;
}
void AfxPostQuitMessage(int nExitCode) {
    auto& st = AfxGetThreadState();
    st.bQuitAsked = TRUE;
    st.nQuitCode = nExitCode;
    ::PostQuitMessage(nExitCode);
}
void AfxEnableControlContainer() {}

int AfxMessageBox(LPCWSTR lpszText, UINT nType, UINT) {
    HWND hOwner = AfxModalOwner(nullptr);
    if (hOwner != nullptr && !::IsWindowVisible(hOwner))
        hOwner = nullptr;
    LPCWSTR caption = (g_pApp && g_pApp->m_pszAppName) ? g_pApp->m_pszAppName : L"";
    return ::MessageBoxW(hOwner, lpszText, caption, nType);
}

int AfxMessageBox(UINT nIDPrompt, UINT nType, UINT nIDHelp) {
    CString text;
    text.LoadString(nIDPrompt);
    return AfxMessageBox(text, nType, nIDHelp);
}

// PreTranslateMessage from the message's window up to the main window, then
// the thread object's own.
BOOL CWinThread::PreTranslateMessage(MSG* pMsg) {
    CWnd* pMainWnd = AfxGetMainWnd();
    HWND hWndStop = pMainWnd ? pMainWnd->GetSafeHwnd() : nullptr;
    return CWnd::WalkPreTranslateTree(hWndStop, pMsg);
}

BOOL AfxPreTranslateMessage(MSG* pMsg) {
    CWinThread* pThread = AfxGetThread();
    if (pThread != nullptr)
        return pThread->PreTranslateMessage(pMsg);
    return CWnd::WalkPreTranslateTree(nullptr, pMsg);
}

BOOL AfxPumpMessage() {
    MSG msg;
    if (!::GetMessageW(&msg, nullptr, 0, 0))
        return FALSE;
    if (!AfxPreTranslateMessage(&msg)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return TRUE;
}

BOOL CWinThread::PumpMessage() {
    if (!::GetMessageW(&m_msgCur, nullptr, 0, 0))
        return FALSE;
    if (!PreTranslateMessage(&m_msgCur)) {
        ::TranslateMessage(&m_msgCur);
        ::DispatchMessageW(&m_msgCur);
    }
    return TRUE;
}

BOOL CWinThread::OnIdle(LONG) {
    AfxDeleteTempMaps();
    return FALSE;
}

int CWinThread::ExitInstance() {
    return static_cast<int>(m_msgCur.wParam);
}

int CWinThread::Run() {
    auto& st = AfxGetThreadState();
    LONG idleCount = 0;
    for (;;) {
        while (!::PeekMessageW(&m_msgCur, nullptr, 0, 0, PM_NOREMOVE)) {
            if (!OnIdle(idleCount++))
                break;
        }
        // An asked quit that is no longer queued was taken by a loop inside
        // a handler: the thread ends as it would have.
        if (st.bQuitAsked && !::PeekMessageW(&m_msgCur, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE)) {
            m_msgCur.message = WM_QUIT;
            m_msgCur.wParam = static_cast<WPARAM>(st.nQuitCode);
            st.bQuitAsked = FALSE;
            return ExitInstance();
        }
        if (!::PeekMessageW(&m_msgCur, nullptr, 0, 0, PM_NOREMOVE))
            ::WaitMessage();
        if (!PumpMessage()) {
            st.bQuitAsked = FALSE;
            return ExitInstance();
        }
        idleCount = 0;
    }
}

int CWinApp::Run() {
    // Started without a main window: nothing to run.
    if (m_pMainWnd == nullptr)
        AfxPostQuitMessage(0);
    return CWinThread::Run();
}

int AfxWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR lpCmdLine, int nCmdShow) {
    CWinApp* pApp = AfxGetApp();
    if (pApp == nullptr)
        return -1;
    pApp->m_hInstance = hInstance;
    pApp->m_lpCmdLine = lpCmdLine;
    pApp->m_nCmdShow = nCmdShow;
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES | ICC_STANDARD_CLASSES};
    ::InitCommonControlsEx(&icc);
    int nReturnCode;
    if (!pApp->InitInstance()) {
        if (pApp->m_pMainWnd != nullptr)
            pApp->m_pMainWnd->DestroyWindow();
        nReturnCode = pApp->ExitInstance();
    } else {
        nReturnCode = pApp->Run();
    }
    AfxDeleteTempMaps();
    return nReturnCode;
}
