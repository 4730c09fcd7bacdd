// A whole program on the class layer: the library's entry point runs the
// global application object; closing its main window ends the program. The
// exit code says whether the command line and the window's end arrived.
#include <afxwin.h>

namespace {

class CEntryApp : public CWinApp {
public:
    BOOL InitInstance() override {
        m_bArgs = lstrcmpW(m_lpCmdLine, L"-h HiFiMode") == 0;
        if (!m_wnd.CreateEx(0, nullptr, L"entry", WS_OVERLAPPEDWINDOW, 0, 0, 100, 80, nullptr, nullptr))
            return FALSE;
        m_pMainWnd = &m_wnd;
        m_wnd.PostMessage(WM_CLOSE);
        return TRUE;
    }
    int ExitInstance() override {
        CWinApp::ExitInstance();
        return (m_bArgs && m_wnd.m_hWnd == nullptr && m_pMainWnd == nullptr) ? 0 : 1;
    }
    CWnd m_wnd;
    BOOL m_bArgs = FALSE;
};

CEntryApp theApp;

}  // namespace
