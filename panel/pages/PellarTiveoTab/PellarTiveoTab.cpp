/*
 * Draws a two-sided switch inside a dialog's window, follows the mouse over it and reports a
 * completed click to a callback. Create must come first, since it sets the parent, the rectangles,
 * the images and the stored side that the other methods rely on. Mouse and timer messages change
 * the hover and press state, a change of hover or side invalidates the control's bounds, and Draw
 * paints from that state. A click does not change the active side by itself: SetActiveTab does
 * that. The side is written back to the settings on destruction.
 */
#include "PellarTiveoTab.h"

#include "DrawHelpers.h"
#include "KestroAudioCenter.h"
#include "PageSkinFiles.h"
#include "SkinObjects.h"

#include <iterator>

namespace {

const wchar_t kSection[] = L"CUSTOMER";
const wchar_t kKey[] = L"SETTING_TAB_MUSIC_TIVEO";
// Create indexes the file table by the IMG_ values, so the two must agree in length, which is
// checked here, and in order, which is not.
static_assert(std::size(pageskinfiles::kModeTab) == CPellar_TiveoTab::IMAGES);

}  // namespace

CPellar_TiveoTab::CPellar_TiveoTab() = default;

CPellar_TiveoTab::~CPellar_TiveoTab() {
    theApp.WriteSetting(kSection, kKey, m_bActive ? L"1" : L"0");
    if (m_toolTip.GetSafeHwnd())
        m_toolTip.DestroyWindow();
}

void CPellar_TiveoTab::Create(CWnd* pDialog, int left, int top, int right, int bottom) {
    m_pParent = pDialog;
    m_rcBounds.SetRect(left, top, right, bottom);
    // Built with its dialog, before the dialog's window exists: the side is
    // read here, from the settings of the context the dialog is given.
    const CSkinContext& skin = SkinContextOf(m_pParent);
    // A missing key reads as 0, the music side; a non-zero number selects karaoke.
    m_bActive = ::GetPrivateProfileIntW(kSection, kKey, 0, skin.m_strIniPath) != 0;
    for (int i = 0; i < IMAGES; ++i) {
        m_pImages[i].reset(CreateBitmapFromFile(skin.SkinFilePath(pageskinfiles::kModeTab[i])));
    }
    const int x = left;
    const int y = top;
    // The hit areas are in the dialog's client coordinates, while the image rectangles below are
    // relative to the control's corner. With top = 50, music takes clicks from y = 52 to 161 and
    // karaoke from 178 to 287; the 16 rows between belong to neither.
    m_rcMusic.SetRect(x, y + 2, x + 40, y + 112);
    m_rcKaraoke.SetRect(x, y + 128, x + 40, y + 238);
    m_rcMusicImage.SetRect(0, 20, 40, 105);
    m_rcKaraokeImage.SetRect(0, 140, 40, 235);
    m_rcKaraokeHover.SetRect(0, 0, 40, 240);
    m_rcMusicHover.SetRect(0, 0, 40, 240);
    if (!m_toolTip.GetSafeHwnd() && m_toolTip.Create(pDialog, TTS_ALWAYSTIP)) {
        // Tool rectangles are in client coordinates, so the relative image rectangles are shifted
        // by the control's corner first.
        CRect karaoke = m_rcKaraokeImage;
        karaoke.OffsetRect(x, y);
        CRect music = m_rcMusicImage;
        music.OffsetRect(x, y);
        m_toolTip.AddTool(pDialog, skin.GetStringByKey(L"IDS_Kara_TITLE_Kara"), &karaoke, 1);
        m_toolTip.AddTool(pDialog, skin.GetStringByKey(L"IDS_Kara_TITLE_Music"), &music, 2);
        m_toolTip.Activate(TRUE);
    }
}

// Only stores the side and requests a repaint; the switch handler is not called from here.
void CPellar_TiveoTab::SetActiveTab(BOOL bKaraoke) {
    if (bKaraoke == m_bActive)
        return;
    m_bActive = bKaraoke;
    if (m_pParent != nullptr && m_pParent->GetSafeHwnd())
        m_pParent->InvalidateRect(&m_rcBounds, FALSE);
}

void CPellar_TiveoTab::DrawImage(Gdiplus::Graphics& g, int image, const CRect& place) {
    Gdiplus::Image* pImage = m_pImages[image].get();
    if (pImage == nullptr)
        return;
    // Only the corner of place is used. Passing the pixel size explicitly keeps GDI+ from scaling
    // the image by its stored resolution.
    g.DrawImage(pImage, m_rcBounds.left + place.left, m_rcBounds.top + place.top, static_cast<INT>(pImage->GetWidth()),
                static_cast<INT>(pImage->GetHeight()));
}

void CPellar_TiveoTab::Draw(CDC* pDC) {
    if (pDC == nullptr)
        return;
    Gdiplus::Graphics g(pDC->GetSafeHdc());
    // Painted back to front: background, then each side's image, then its hover image. The hover
    // images ending in 2 are for the side that is already active, those ending in 1 for the other.
    DrawImage(g, m_bActive ? IMG_BG_KARAOKE : IMG_BG_MUSIC, CRect(0, 0, 0, 0));
    DrawImage(g, m_bActive ? IMG_KARA_ON : IMG_KARA_OFF, m_rcKaraokeImage);
    if (m_bKaraokeHover)
        DrawImage(g, m_bActive ? IMG_KARA_OVER_2 : IMG_KARA_OVER_1, m_rcKaraokeHover);
    DrawImage(g, m_bActive ? IMG_MUSIC_OFF : IMG_MUSIC_ON, m_rcMusicImage);
    if (m_bMusicHover)
        DrawImage(g, m_bActive ? IMG_MUSIC_OVER_1 : IMG_MUSIC_OVER_2, m_rcMusicHover);
}

void CPellar_TiveoTab::SetHover(BOOL& flag, BOOL bValue) {
    // Moves within one side leave the flag as it is and so cause no repaint.
    if (flag == bValue)
        return;
    flag = bValue;
    if (m_pParent != nullptr && m_pParent->GetSafeHwnd())
        m_pParent->InvalidateRect(&m_rcBounds, FALSE);
}

int CPellar_TiveoTab::AreaAt(CPoint pt) const {
    // PtInRect leaves out the right and bottom edges.
    if (m_rcKaraoke.PtInRect(pt))
        return PRESS_KARAOKE;
    if (m_rcMusic.PtInRect(pt))
        return PRESS_MUSIC;
    return PRESS_NONE;
}

void CPellar_TiveoTab::OnMouseMove(UINT nFlags, CPoint pt) {
    if (m_toolTip.GetSafeHwnd() && m_pParent != nullptr) {
        MSG msg{m_pParent->GetSafeHwnd(), WM_MOUSEMOVE, nFlags, MAKELPARAM(pt.x, pt.y), 0, {}};
        m_toolTip.RelayEvent(&msg);
    }
    SetHover(m_bKaraokeHover, m_rcKaraoke.PtInRect(pt));
    SetHover(m_bMusicHover, m_rcMusic.PtInRect(pt));
    if (m_pParent == nullptr)
        return;
    // Once the pointer leaves the dialog, no more mouse moves arrive to clear the hover, so a
    // timer watches for that. A non-zero m_nTimer means it is running; if SetTimer fails it stays
    // 0 and the next move tries again.
    if ((m_bKaraokeHover || m_bMusicHover) && m_nTimer == 0) {
        m_nTimer = m_pParent->SetTimer(HOVER_TIMER, HOVER_MS, nullptr);
    } else if (!m_bKaraokeHover && !m_bMusicHover && m_nTimer != 0) {
        m_pParent->KillTimer(HOVER_TIMER);
        m_nTimer = 0;
    }
}

void CPellar_TiveoTab::OnTimer(UINT_PTR nIDEvent) {
    if (nIDEvent != HOVER_TIMER || m_pParent == nullptr)
        return;
    // The timer message carries no position, so the cursor is asked for directly.
    CPoint pt;
    ::GetCursorPos(&pt);
    m_pParent->ScreenToClient(&pt);
    if (m_rcBounds.PtInRect(pt))
        return;
    SetHover(m_bKaraokeHover, FALSE);
    SetHover(m_bMusicHover, FALSE);
    m_pParent->KillTimer(HOVER_TIMER);
    m_nTimer = 0;
}

BOOL CPellar_TiveoTab::OnLButtonDown(UINT, CPoint pt) {
    m_nPressed = AreaAt(pt);
    if (m_nPressed == PRESS_NONE)
        return FALSE;
    // Capture brings the button release to the dialog even when it happens outside its window.
    if (m_pParent != nullptr)
        m_pParent->SetCapture();
    return TRUE;
}

void CPellar_TiveoTab::OnLButtonUp(UINT, CPoint pt) {
    if (m_nPressed == PRESS_NONE)
        return;
    ::ReleaseCapture();
    const int pressed = m_nPressed;
    // Cleared before the handler runs, so a release that arrives during the switch finds no press
    // pending.
    m_nPressed = PRESS_NONE;
    // Releasing on another area than the one pressed cancels the click.
    if (AreaAt(pt) != pressed || m_pSwitch == nullptr)
        return;
    const BOOL bKaraoke = pressed == PRESS_KARAOKE;
    if (bKaraoke != m_bActive)
        m_pSwitch(m_pParent, bKaraoke);
}
