// The music/karaoke switch on the main dialog's left edge: a windowless
// two-part control the dialog paints and feeds with its mouse and timer
// messages. A click completed on the other side switches the containers.
#pragma once

#include <afxcmn.h>
#include <afxwin.h>

#include <gdiplus.h>

#include <memory>

class CPellar_TiveoTab {
public:
    enum { HOVER_TIMER = 2001, HOVER_MS = 200 };
    enum { PRESS_NONE = 0, PRESS_KARAOKE = 1, PRESS_MUSIC = 2 };
    enum {
        IMG_BG_MUSIC,
        IMG_BG_KARAOKE,
        IMG_KARA_ON,
        IMG_KARA_OFF,
        IMG_KARA_OVER_1,
        IMG_KARA_OVER_2,
        IMG_MUSIC_ON,
        IMG_MUSIC_OFF,
        IMG_MUSIC_OVER_1,
        IMG_MUSIC_OVER_2,
        IMAGES
    };

    // pSwitch: called with TRUE for the karaoke side, FALSE for music.
    typedef void (*SwitchHandler)(CWnd* pDialog, BOOL bKaraoke);

    CPellar_TiveoTab();
    virtual ~CPellar_TiveoTab();
    CPellar_TiveoTab(const CPellar_TiveoTab&) = delete;
    CPellar_TiveoTab& operator=(const CPellar_TiveoTab&) = delete;

    void Create(CWnd* pDialog, int left, int top, int right, int bottom);
    void SetSwitchHandler(SwitchHandler pHandler) { m_pSwitch = pHandler; }
    int GetActiveTab() const { return m_bActive ? 1 : 0; }
    void SetActiveTab(BOOL bKaraoke);
    void Draw(CDC* pDC);
    void OnMouseMove(UINT nFlags, CPoint pt);
    BOOL OnLButtonDown(UINT nFlags, CPoint pt);
    void OnLButtonUp(UINT nFlags, CPoint pt);
    void OnTimer(UINT_PTR nIDEvent);

    CRect m_rcKaraoke;
    CRect m_rcMusic;

private:
    void SetHover(BOOL& flag, BOOL bValue);
    int AreaAt(CPoint pt) const;
    void DrawImage(Gdiplus::Graphics& g, int image, const CRect& place);

    CWnd* m_pParent = nullptr;
    CRect m_rcBounds;
    BOOL m_bActive = FALSE;
    CRect m_rcKaraokeImage, m_rcKaraokeHover, m_rcMusicImage, m_rcMusicHover;
    std::unique_ptr<Gdiplus::Image> m_pImages[IMAGES];
    BOOL m_bKaraokeHover = FALSE;
    BOOL m_bMusicHover = FALSE;
    CToolTipCtrl m_toolTip;
    int m_nPressed = PRESS_NONE;
    UINT_PTR m_nTimer = 0;
    SwitchHandler m_pSwitch = nullptr;
};
