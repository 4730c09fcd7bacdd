/*
 * Builds the page from two child windows over one off-screen bitmap. OnCreate copies the
 * container's pixels into that bitmap, makes the list and the speaker test, then shows the test
 * through OnFunctionSelected. Reloads go to both children, while jack choices go to the list
 * alone. Notices the list posts come back through WindowProc and may reload the speaker test. The
 * bitmap also serves as the list's background, so it has to outlive the list.
 */
#include "WndMainSetting.h"

#include "LxLog.h"
#include "WndListDspFunctions.h"
#include "WndSpkTest.h"

namespace {

const CRect kListRect(0, 0, 210, 0);  // bottom: the page's height
const CRect kContentRect(225, 6, 445, 226);
const CRect kSpeakerTestRect(225, 18, 425, 218);

}  // namespace

BEGIN_MESSAGE_MAP(CWndMainSetting, CBaseWnd)
ON_WM_CREATE()
ON_WM_DESTROY()
ON_WM_PAINT()
END_MESSAGE_MAP()

CWndMainSetting::CWndMainSetting() = default;

// Deleting a bitmap fails while a DC still holds it, and m_bmpPage is destroyed before m_dcPage.
// Selecting the old bitmap back releases it in time.
CWndMainSetting::~CWndMainSetting() {
    if (m_hOldPage != nullptr)
        ::SelectObject(m_dcPage.GetSafeHdc(), m_hOldPage);
}

BOOL CWndMainSetting::Create(LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, const RECT& rect,
                             CWnd* pParentWnd, UINT nID, void* pContext) {
    // Kept before the base call because WM_CREATE arrives during that call, and OnCreate takes the
    // page size from this member.
    m_rcPageRect = rect;
    return CBaseWnd::Create(lpszClassName, lpszWindowName, dwStyle, rect, pParentWnd, nID, pContext);
}

int CWndMainSetting::OnCreate(LPCREATESTRUCT lpcs) {
    if (CBaseWnd::OnCreate(lpcs) == -1)
        return -1;
    const int width = m_rcPageRect.Width();
    const int height = m_rcPageRect.Height();
    // The page's pixels: the list's background and every paint's buffer.
    CClientDC dc(this);
    CDC* pCompatible = m_pBackgroundDC != nullptr ? m_pBackgroundDC : &dc;
    m_bmpPage.CreateCompatibleBitmap(pCompatible, width, height);
    m_dcPage.CreateCompatibleDC(pCompatible);
    m_hOldPage = ::SelectObject(m_dcPage.GetSafeHdc(), m_bmpPage.GetSafeHandle());
    if (m_pBackgroundDC != nullptr)
        m_dcPage.BitBlt(0, 0, width, height, m_pBackgroundDC, 0, 0, SRCCOPY);

    if (m_pList == nullptr) {
        m_pList = std::make_unique<CWndListDspFunctions>();
        // The list keeps a pointer to this page's own DC, so OnDestroy must drop the list before
        // the DC goes.
        m_pList->m_pBackgroundDC = &m_dcPage;
        CRect rc = kListRect;
        rc.bottom = height;
        if (!m_pList->Create(nullptr, nullptr, WS_CHILD | WS_VISIBLE, rc, this, kListId))
            LXLOG(L"[CWndMainSetting::OnCreate] the DSP function list cannot be created");
    }
    m_rcContent = kContentRect;
    if (m_pSpeakerTest == nullptr) {
        m_pSpeakerTest = std::make_unique<CWndSpkTest>();
        m_pSpeakerTest->m_pBackgroundDC = m_pBackgroundDC;
        m_pSpeakerTest->SetPageInfo(kSpeakerTestRect, CString(), CString(), 0, 0, 0, 0);
        // Made without WS_VISIBLE; the OnFunctionSelected call below is what shows it.
        if (!m_pSpeakerTest->Create(nullptr, nullptr, WS_CHILD, kSpeakerTestRect, this, kSpeakerTestId))
            LXLOG(L"[CWndMainSetting::OnCreate] the speaker test cannot be created");
    }
    OnFunctionSelected(CWndListDspFunctions::kSpeakerTestFunction);
    return 0;
}

void CWndMainSetting::OnFunctionSelected(int nFunction) {
    if (nFunction == CWndListDspFunctions::kSpeakerTestFunction && m_pSpeakerTest != nullptr &&
        m_pSpeakerTest->GetSafeHwnd() && !m_pSpeakerTest->IsWindowVisible())
        m_pSpeakerTest->ShowWindow(SW_SHOW);
    InvalidateRect(&m_rcContent, FALSE);
}

// Each child window is destroyed before its object is freed. The null pointers left behind make
// later ReloadSettings and SelectJack calls do nothing.
void CWndMainSetting::OnDestroy() {
    CBaseWnd::OnDestroy();
    if (m_pList != nullptr) {
        m_pList->DestroyWindow();
        m_pList.reset();
    }
    if (m_pSpeakerTest != nullptr) {
        m_pSpeakerTest->DestroyWindow();
        m_pSpeakerTest.reset();
    }
}

void CWndMainSetting::ReloadSettings() {
    if (m_pList != nullptr)
        m_pList->ReloadSettings();
    if (m_pSpeakerTest != nullptr)
        m_pSpeakerTest->ReloadSettings();
}

void CWndMainSetting::SelectJack(int nPosition) {
    if (m_pList != nullptr)
        m_pList->SelectJack(nPosition);
}

void CWndMainSetting::OnPaint() {
    CPaintDC dc(this);
    const int width = m_rcPageRect.Width();
    const int height = m_rcPageRect.Height();
    // Copied afresh at each paint, so a changed container background also reaches the list, which
    // draws from m_dcPage.
    if (m_pBackgroundDC != nullptr)
        m_dcPage.BitBlt(0, 0, width, height, m_pBackgroundDC, 0, 0, SRCCOPY);
    dc.BitBlt(0, 0, width, height, &m_dcPage, 0, 0, SRCCOPY);
}

LRESULT CWndMainSetting::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kMsgHeadphoneChange)
        LXLOG(L"[CWndMainSetting::WindowProc] headphone change %d told\n", static_cast<int>(wParam));
    if (message == WM_DSPLIST_NOTIFY && m_pSpeakerTest != nullptr) {
        // A restored notice reloads the test only while it is hidden, but an analog output change
        // reloads it whether visible or not.
        if (wParam == CWndListDspFunctions::kNotifyRestored && lParam == CWndListDspFunctions::kSpeakerTestFunction &&
            !m_pSpeakerTest->IsWindowVisible())
            m_pSpeakerTest->ReloadSettings();
        else if (wParam == CWndListDspFunctions::kNotifyAnalogOut)
            m_pSpeakerTest->ReloadSettings();
    }
    return CBaseWnd::WindowProc(message, wParam, lParam);
}
