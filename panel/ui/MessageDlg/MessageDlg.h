// The skinned message box: caption, optional icon, word-wrapped message and
// the buttons of the message-box type.
#pragma once

#include "SkinButton.h"
#include "SkinDialog.h"

#include <memory>

class CMessageDlg : public CSkinDialog {
public:
    explicit CMessageDlg(CWnd* pParent = nullptr);
    ~CMessageDlg() override;

    BOOL OnInitDialog() override;
    void SetType(UINT nType);
    void SetBkImage(CString path) { m_strBkImage = path; }
    void OnYes() { EndDialog(IDYES); }
    void OnRetry() { EndDialog(IDRETRY); }
    void SetDefaultFocus();
    void DrawCaption(CDC* pDC);
    void DrawContent(CDC* pDC);

    BOOL m_bShowIcon = FALSE;
    std::unique_ptr<Gdiplus::Bitmap> m_pIcon;
    BOOL m_bInOpenDialogList = TRUE;
    int m_nType = MB_OK;
    CxSkinButton m_btnOK, m_btnCancel, m_btnRetry, m_btnYes, m_btnNo, m_btnClose;
    int m_nWidth = 480;
    int m_nHeight = 230;
    CString m_strWindowTitle;
    CString m_strCaption;
    CString m_strMessage;
    CRect m_rcText;
    CFont m_fontMessage;
    BOOL m_bShowSecondText = FALSE;
    CString m_strSecondText;
    int m_nSecondTextSize = 100;
    CRect m_rcSecondText;
    COLORREF m_crCaption = RGB(255, 255, 255);
    COLORREF m_crText = RGB(250, 250, 250);
    CString m_strBkImage;
    CString m_strMaskImage;

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnPaint();
    void OnDestroy();

private:
    BOOL m_bFocusSet = FALSE;

    DECLARE_MESSAGE_MAP()
};
