// CNoticeDlg: the microphone notice and its "do not remind me again" box.
#include "NoticeDlg.h"

#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "MicNotice.h"
#include "PageSkinFiles.h"
#include "VDeckFunc.h"

// Messages without an entry here are looked up in CMessageDlg's map, its base.
BEGIN_MESSAGE_MAP(CNoticeDlg, CMessageDlg)
ON_WM_PAINT()
ON_WM_DESTROY()
ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

CNoticeDlg::CNoticeDlg(int nKind, CWnd* pParent) : CMessageDlg(pParent), m_nKind(nKind) {
    // nKind is only stored; the microphone texts are loaded whatever its value.
    m_nWidth = 338;
    m_nHeight = 248;
    m_strCaption = L"Notice";
    m_strTitle = SkinContextOf(this).GetStringByKey(L"IDS_JACK_MICROPHONE");
    m_strMessage = SkinContextOf(this).GetStringByKey(L"IDS_MIC_MSG");
    // The two strings are joined without a separator, so m_strSkinPath has to end in a backslash.
    SetBkImage(SkinContextOf(this).m_strSkinPath + pageskinfiles::kNoticeDialog);
}

CNoticeDlg::~CNoticeDlg() = default;

BOOL CNoticeDlg::OnInitDialog() {
    CMessageDlg::OnInitDialog();
    SkinContextOf(this).CreateSkinFont(m_font, 120);
    // Below the message, above the buttons.
    m_rcText.top = 56;
    CRect client;
    GetClientRect(&client);
    m_pNotRemind = std::make_unique<CButton>();
    // In a client area of 338 by 248 the box spans 25 to 313 across and 175 to 195 down.
    m_pNotRemind->Create(SkinContextOf(this).GetStringByKey(L"IDS_VOIP_AEC_NOT_REMIND_AGAIN"),
                         WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX | BS_MULTILINE | BS_TOP,
                         CRect(25, client.bottom - 73, client.right - 25, client.bottom - 53), this, kNotRemindId);
    m_pNotRemind->SetFont(&m_font);
    // OnCtlColor hands this brush out, so the check box is filled from the dialog's own background
    // picture.
    m_brushSkin.CreatePatternBrush(&m_bmpBackground);
    m_nCreatedControls = 1;
    // Without a reachable microphone the notice can only be closed.
    float level = 0;
    // Only the success of the query counts, the level is not used. Before Vista the query is
    // skipped and OK stays enabled.
    if (IsOSVistaOrLater() && !CVistaKaraoakeFunc::GetInstance()->QueryMicVolume(&level)) {
        LXLOG(L"[CNoticeDlg::OnInitDialog] no microphone endpoint: OK disabled");
        m_btnOK.EnableWindow(FALSE);
    }
    return TRUE;
}

BOOL CNoticeDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
    switch (LOWORD(wParam)) {
    case kNotRemindId:
        // Stored on the click itself, without waiting for OK: ticked saves 0, unticked saves 1.
        SetShowMicNotice(m_pNotRemind != nullptr && m_pNotRemind->GetCheck() == BST_CHECKED ? 0 : 1);
        return TRUE;
    case IDCANCEL:
    case 1001:  // the close button
        // Cancelling always brings the notice back next time.
        SetShowMicNotice(1);
        break;
    default:
        break;
    }
    return CMessageDlg::OnCommand(wParam, lParam);
}

// The title is drawn after the base has painted, so that it lies on top of the background.
void CNoticeDlg::OnPaint() {
    CMessageDlg::OnPaint();
    CClientDC dc(this);
    HGDIOBJ old = ::SelectObject(dc.GetSafeHdc(), m_font);
    dc.SetTextColor(m_crText);
    dc.SetBkMode(TRANSPARENT);
    ::TextOutW(dc.GetSafeHdc(), 25, 30, m_strTitle, m_strTitle.GetLength());
    ::SelectObject(dc.GetSafeHdc(), old);
}

// The check box's text on the skin, not on a system-coloured box: its
// background is the skin image where the box lies.
HBRUSH CNoticeDlg::OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor) {
    // Until OnInitDialog has made the brush, the base class chooses the colours.
    if (pWnd != nullptr && pWnd->GetDlgCtrlID() == static_cast<int>(kNotRemindId) &&
        m_brushSkin.GetSafeHandle() != nullptr) {
        CRect rc;
        pWnd->GetWindowRect(&rc);
        // A box at 25,175 gets brush origin -25,-175, so its top left pixel shows skin pixel
        // 25,175.
        ScreenToClient(&rc);
        ::SetBrushOrgEx(pDC->GetSafeHdc(), -rc.left, -rc.top, nullptr);
        pDC->SetTextColor(m_crText);
        pDC->SetBkMode(TRANSPARENT);
        // m_brushSkin keeps ownership; the caller must not delete the handle.
        return static_cast<HBRUSH>(m_brushSkin.GetSafeHandle());
    }
    return CMessageDlg::OnCtlColor(pDC, pWnd, nCtlColor);
}

// Releases what OnInitDialog made, because MFC objects must be empty before a font or brush is
// created in them again.
void CNoticeDlg::OnDestroy() {
    CMessageDlg::OnDestroy();
    m_font.DeleteObject();
    m_brushSkin.DeleteObject();
    if (m_pNotRemind != nullptr) {
        m_pNotRemind->DestroyWindow();
        m_pNotRemind.reset();
    }
    m_nCreatedControls = 0;
}
