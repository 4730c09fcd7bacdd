/*
 * Splits its client area between two child pages, creates them on the shared background and passes
 * a settings reload on to both.
 */
#include "EffectWnd.h"

BEGIN_MESSAGE_MAP(CEffectWnd, CBaseWnd)
ON_WM_CREATE()
END_MESSAGE_MAP()

CEffectWnd::CEffectWnd() = default;

CEffectWnd::~CEffectWnd() = default;

void CEffectWnd::ReloadSettings() {
    m_wndEnvironment.ReloadSettings();
    m_wndSoundEffect.ReloadSettings();
}

int CEffectWnd::OnCreate(LPCREATESTRUCT lpcs) {
    if (CBaseWnd::OnCreate(lpcs) == -1)
        return -1;
    CRect rc;
    GetClientRect(&rc);
    // The room effect page is 23 pixels narrower than half; the equalizer
    // takes the rest.
    const int split = rc.Width() / 2 - 23;
    // For a client width of 800 the split is at 400 - 23 = 377. The background and page data are
    // set before Create, so they are there while the page handles its own creation.
    struct {
        CBaseWnd* pPage;
        RECT rc;
        UINT nID;
    } pages[] = {{&m_wndEnvironment, {rc.left, rc.top, split, rc.bottom}, kEnvironmentId},
                 {&m_wndSoundEffect, {split, rc.top, rc.right, rc.bottom}, kSoundEffectId}};
    for (auto& page : pages) {
        page.pPage->m_pBackgroundDC = m_pBackgroundDC;
        page.pPage->SetPageInfo(page.rc, CString(), CString(), 0, 0, 0, 0);
        page.pPage->Create(nullptr, nullptr, WS_CHILD | WS_VISIBLE, page.rc, this, page.nID);
    }
    return 0;
}
