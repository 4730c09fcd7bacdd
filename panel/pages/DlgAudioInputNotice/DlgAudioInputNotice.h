// The information box about the audio input: its texts painted over the
// skin's panel under the title, an information icon and a skinned OK button.
// It paints itself and can be dragged by any point of it.
#pragma once

#include "WebSiteBtn.h"

#include <afxwin.h>

#include <gdiplus.h>

#include <memory>

class CDlgAudioInputNotice : public CDialog {
public:
    enum { IDD = 140, LABELS = 9, kFirstEditId = 2780, kIconLabel = 7, kLastLabel = 8 };

    explicit CDlgAudioInputNotice(CWnd* pParent);
    ~CDlgAudioInputNotice() override;

    // Lays the labels out for a client width: rects[i] is empty for a label
    // left out (the last one on Windows 7 and later). The icon goes after
    // label 7, centred, iconWidth wide. Returns the text width.
    static int LayoutLabels(int nClientWidth, BOOL bWin7OrLater, int nIconWidth, CRect* pRects, CPoint* pIconAt);

    const CRect& GetLabelRect(int i) const { return m_rcLabels[i]; }
    const CString& GetLabelText(int i) const { return m_strLabels[i]; }
    CPoint GetIconPosition() const { return CPoint(m_nIconX, m_nIconY); }
    CWebSiteBtn& GetOkButton() { return m_btnOk; }

protected:
    BOOL OnInitDialog() override;
    void OnPaint();
    LRESULT OnNcHitTest(CPoint point);
    HBRUSH OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor);
    void OnDestroy();

private:
    CEdit m_edits[LABELS];
    CRect m_rcLabels[LABELS];
    CString m_strLabels[LABELS];
    int m_nLabels = 0;
    std::unique_ptr<Gdiplus::Bitmap> m_pIcon;
    int m_nIconX = 0;
    int m_nIconY = 0;
    std::unique_ptr<Gdiplus::Bitmap> m_pBackground;
    CWebSiteBtn m_btnOk;
    BOOL m_bInOpenDialogList = FALSE;

    DECLARE_MESSAGE_MAP()
};
