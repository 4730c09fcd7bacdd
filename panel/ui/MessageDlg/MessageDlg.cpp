// The skinned message box.
#include "MessageDlg.h"

#include "DrawHelpers.h"
#include "SkinContext.h"
#include "SharedStrings.h"
#include "SkinFiles.h"
#include "ToolkitIds.h"

BEGIN_MESSAGE_MAP(CMessageDlg, CSkinDialog)
ON_WM_PAINT()
ON_WM_DESTROY()
END_MESSAGE_MAP()

namespace {
const UINT kCloseId = 1001;
}

CMessageDlg::CMessageDlg(CWnd* pParent)
    : CSkinDialog(IDD_MESSAGE_DLG, pParent),
      m_strWindowTitle(g_strMessageDlgTitle),
      m_strCaption(SkinContextOf(this).GetStringByKey(L"IDS_MESSAGEBOX_DEFAULT_CAPTION")),
      m_strMessage(SkinContextOf(this).GetStringByKey(L"IDS_MESSAGEBOX_DEFAULT_CONTENT")),
      m_strBkImage(SkinContextOf(this).m_strSkinPath + skinfiles::kDialog) {}

CMessageDlg::~CMessageDlg() = default;

void CMessageDlg::SetType(UINT nType) {
    m_nType = (nType == MB_OKCANCEL || nType == MB_YESNOCANCEL || nType == MB_YESNO || nType == MB_RETRYCANCEL)
                  ? static_cast<int>(nType)
                  : MB_OK;
}

BOOL CMessageDlg::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    CSkinContext& context = SkinContextOf(this);
    if (m_bInOpenDialogList)
        context.PushOpenDialog(this);
    LoadSkin(context.ResolveSkinFile(m_strBkImage),
             m_strMaskImage.IsEmpty() ? CString() : context.ResolveSkinFile(m_strMaskImage));
    SetRoundRegion(20);
    SetWindowText(m_strWindowTitle);
    m_nWidth = m_nSkinWidth;
    m_nHeight = m_nSkinHeight;
    m_rcText.SetRect(25, 48, 310, 150);

    CDC* pDC = GetDC();
    m_fontMessage.CreatePointFont(9600 / ::GetDeviceCaps(pDC->GetSafeHdc(), LOGPIXELSY), context.m_pszFontName);
    ReleaseDC(pDC);

    struct Button {
        CxSkinButton* button;
        UINT id;
        LPCWSTR text;
        int centre;
    };
    const int third = m_nWidth / 3, twoThirds = 2 * m_nWidth / 3;
    const Button buttons[] = {{&m_btnOK, IDOK, L"OK", third},
                              {&m_btnCancel, IDCANCEL, L"Cancel", twoThirds},
                              {&m_btnRetry, IDRETRY, L"Retry", third},
                              {&m_btnYes, IDYES, L"Yes", third},
                              {&m_btnNo, IDNO, L"No", twoThirds}};
    for (const Button& b : buttons) {
        b.button->Create(b.text, WS_CHILD | WS_TABSTOP,
                         CRect(b.centre - 35, m_nHeight - 40, b.centre + 35, m_nHeight - 12), this, b.id);
        b.button->UpdateBgDC(&m_dcBackground, 0, 0);
    }
    auto place = [&](CxSkinButton& button, int centre) {
        button.SetWindowPos(nullptr, centre - 35, m_nHeight - 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        button.UpdateBgDC(&m_dcBackground, 0, 0);
        button.ShowWindow(SW_SHOW);
    };
    switch (m_nType) {
    case MB_OKCANCEL:
        m_btnOK.ShowWindow(SW_SHOW);
        m_btnCancel.ShowWindow(SW_SHOW);
        break;
    case MB_YESNOCANCEL:
        place(m_btnYes, m_nWidth / 4);
        place(m_btnNo, m_nWidth / 2);
        place(m_btnCancel, 3 * m_nWidth / 4);
        break;
    case MB_YESNO:
        m_btnYes.ShowWindow(SW_SHOW);
        m_btnNo.ShowWindow(SW_SHOW);
        break;
    case MB_RETRYCANCEL:
        m_btnRetry.ShowWindow(SW_SHOW);
        m_btnCancel.ShowWindow(SW_SHOW);
        break;
    default:
        place(m_btnOK, m_nWidth / 2);
        break;
    }

    const CString skin = context.m_strSkinPath;
    m_btnClose.Create(L"", WS_CHILD | WS_VISIBLE, CRect(m_nWidth - 32, 2, m_nWidth - 5, 29), this, kCloseId);
    m_btnClose.SetToolTipText(context.GetStringByKey(L"IDS_CLOSE"));
    m_btnClose.SetSkin(context.ResolveSkinFile(skin + skinfiles::kIconClose),
                       context.ResolveSkinFile(skin + skinfiles::kBtn5Normal),
                       context.ResolveSkinFile(skin + skinfiles::kBtn5Down),
                       context.ResolveSkinFile(skin + skinfiles::kBtn5Over), L"", L"", 0, 0, 0);
    m_btnClose.UpdateBgDC(&m_dcBackground, 0, 0);
    // The default button gets the focus once, when the box first shows.
    return TRUE;
}

void CMessageDlg::SetDefaultFocus() {
    if (m_nType == MB_YESNOCANCEL || m_nType == MB_YESNO)
        m_btnYes.SetFocus();
    else if (m_nType == MB_RETRYCANCEL)
        m_btnRetry.SetFocus();
    else
        m_btnOK.SetFocus();
}

void CMessageDlg::DrawCaption(CDC* pDC) {
    CFont font;
    font.CreatePointFont(11520 / ::GetDeviceCaps(pDC->GetSafeHdc(), LOGPIXELSY), SkinContextOf(this).m_pszFontName);
    HGDIOBJ old = ::SelectObject(pDC->GetSafeHdc(), font);
    pDC->SetTextColor(m_crCaption);
    pDC->SetBkMode(TRANSPARENT);
    ::TextOutW(pDC->GetSafeHdc(), 20, 3, m_strCaption, m_strCaption.GetLength());
    ::TextOutW(pDC->GetSafeHdc(), 21, 3, m_strCaption, m_strCaption.GetLength());
    ::SelectObject(pDC->GetSafeHdc(), old);
}

void CMessageDlg::DrawContent(CDC* pDC) {
    int dx = 0, dy = 0;
    if (m_bShowIcon && m_pIcon) {
        Gdiplus::Graphics g(pDC->GetSafeHdc());
        const int w = static_cast<int>(m_pIcon->GetWidth()), h = static_cast<int>(m_pIcon->GetHeight());
        g.DrawImage(m_pIcon.get(), Gdiplus::Rect(m_rcText.left, m_rcText.top, w, h), 0, 0, w, h, Gdiplus::UnitPixel);
        dx = w + 5;
        dy = 20;
    }
    HGDIOBJ old = ::SelectObject(pDC->GetSafeHdc(), m_fontMessage);
    pDC->SetTextColor(m_crText);
    pDC->SetBkMode(TRANSPARENT);
    CRect rc(m_rcText.left + dx, m_rcText.top + dy, m_rcText.right, m_rcText.bottom);
    pDC->DrawText(m_strMessage, &rc, DT_WORDBREAK);
    if (m_bShowSecondText && !m_strSecondText.IsEmpty()) {
        CFont font;
        font.CreatePointFont(m_nSecondTextSize * 96 / ::GetDeviceCaps(pDC->GetSafeHdc(), LOGPIXELSY),
                             SkinContextOf(this).m_pszFontName);
        ::SelectObject(pDC->GetSafeHdc(), font);
        CRect rc2(m_rcSecondText.left + dx, m_rcSecondText.top + dy, m_rcSecondText.right, m_rcSecondText.bottom);
        pDC->DrawText(m_strSecondText, &rc2, DT_WORDBREAK);
        ::SelectObject(pDC->GetSafeHdc(), m_fontMessage);
    }
    ::SelectObject(pDC->GetSafeHdc(), old);
}

void CMessageDlg::OnPaint() {
    CPaintDC dc(this);
    DrawCaption(&dc);
    DrawContent(&dc);
    // Only the first paint places the focus: later repaints must not move a
    // keyboard user's focus onto the default button.
    if (!m_bFocusSet) {
        m_bFocusSet = TRUE;
        SetDefaultFocus();
    }
}

BOOL CMessageDlg::OnCommand(WPARAM wParam, LPARAM) {
    switch (LOWORD(wParam)) {
    case IDOK:
        EndDialog(IDOK);
        return TRUE;
    case IDYES:
        OnYes();
        return TRUE;
    case IDNO:
        EndDialog(IDNO);
        return TRUE;
    case IDRETRY:
        OnRetry();
        return TRUE;
    case IDCANCEL:
    case kCloseId:
        EndDialog(IDCANCEL);
        return TRUE;
    default:
        return FALSE;
    }
}

void CMessageDlg::OnDestroy() {
    CSkinDialog::OnDestroy();
    m_fontMessage.DeleteObject();
    m_pIcon.reset();
    if (m_bInOpenDialogList)
        SkinContextOf(this).PopOpenDialog(this);
}
