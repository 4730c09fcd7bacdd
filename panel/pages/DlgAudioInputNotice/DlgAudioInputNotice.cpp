/*
 * Fixes the place of the labels and the icon once, when the dialog opens, and paints from those
 * stored values afterwards. OnInitDialog loads the bitmaps, has LayoutLabels compute the
 * rectangles, and fills the texts that OnPaint later draws. An empty rectangle marks a label that
 * is left out, and both the creation of the edits and the painting skip it. The dialog stays on
 * the skin context's list of open dialogs from OnInitDialog until OnDestroy.
 */
#include "DlgAudioInputNotice.h"

#include "DrawHelpers.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "PageSkinFiles.h"
#include "SkinImage.h"

BEGIN_MESSAGE_MAP(CDlgAudioInputNotice, CDialog)
ON_WM_PAINT()
ON_WM_NCHITTEST()
ON_WM_CTLCOLOR()
ON_WM_DESTROY()
END_MESSAGE_MAP()

namespace {

// The height of a label comes from nLines alone; the text is not measured, so one that wraps onto
// more lines is cut off at its rectangle.
struct Label {
    LPCWSTR pszKey;  // nullptr: an empty line
    int nLines;
};
// kIconLabel and kLastLabel are positions in this table, so moving a row changes which label the
// icon follows and which one Windows 7 drops.
const Label kLabels[CDlgAudioInputNotice::LABELS] = {
    {L"IDS_DLG_AUDIO_INPUT_NOTICE", 2},  {nullptr, 1},
    {L"IDS_DLG_AUDIO_INPUT_NOTICE2", 1}, {L"IDS_DLG_AUDIO_INPUT_NOTICE3", 1},
    {L"IDS_DLG_AUDIO_INPUT_NOTICE4", 1}, {L"IDS_DLG_AUDIO_INPUT_NOTICE5", 1},
    {L"IDS_DLG_AUDIO_INPUT_NOTICE6", 1}, {nullptr, 1},
    {L"IDS_DLG_AUDIO_INPUT_NOTICE7", 4}};
const int kLineHeight = 20;
const int kFirstTop = 50;
const int kLeft = 30;
const int kIconGap = 80;
const int kMissingIconWidth = 60;
const int kOkWidth = 80;

}  // namespace

CDlgAudioInputNotice::CDlgAudioInputNotice(CWnd* pParent) : CDialog(IDD, pParent) {}

CDlgAudioInputNotice::~CDlgAudioInputNotice() = default;

// Stacks the labels from y 50 down. A client width of 500 gives texts 440 wide, and from 600 on
// they stay at 540. The first label takes 50 to 90, the blank label 7 ends at 230, where the icon
// goes, and after its gap of 80 the last label takes 310 to 390.
int CDlgAudioInputNotice::LayoutLabels(int nClientWidth, BOOL bWin7OrLater, int nIconWidth, CRect* pRects,
                                       CPoint* pIconAt) {
    const int width = (nClientWidth < 600 ? nClientWidth : 600) - 60;
    int y = kFirstTop;
    for (int i = 0; i < LABELS; ++i) {
        pRects[i].SetRectEmpty();
        if (i == kLastLabel && bWin7OrLater)
            continue;
        const int height = kLabels[i].nLines * kLineHeight;
        pRects[i].SetRect(kLeft, y, kLeft + width, y + height);
        y += height;
        if (i == kIconLabel) {
            *pIconAt = CPoint((nClientWidth - nIconWidth) / 2, y);
            y += kIconGap;
        }
    }
    return width;
}

BOOL CDlgAudioInputNotice::OnInitDialog() {
    CDialog::OnInitDialog();
    SkinContextOf(this).PushOpenDialog(this);
    m_bInOpenDialogList = TRUE;
    SetWindowText(SkinContextOf(this).GetStringByKey(L"IDS_INFORMATION_TITLE"));

    m_pIcon = LoadSkinBitmap(SkinContextOf(this), pageskinfiles::kAudioInputNoticeIcon);
    m_pBackground = LoadSkinBitmap(SkinContextOf(this), pageskinfiles::kAudioInputNoticePanel);
    CRect client;
    GetClientRect(&client);
    // Without an icon bitmap the assumed width only serves the centring; OnPaint then draws no
    // icon.
    const int iconWidth = m_pIcon != nullptr ? static_cast<int>(m_pIcon->GetWidth()) : kMissingIconWidth;
    CPoint iconAt;
    LayoutLabels(client.Width(), IsOSWin7OrLater(), iconWidth, m_rcLabels, &iconAt);
    m_nIconX = iconAt.x;
    m_nIconY = iconAt.y;
    for (int i = 0; i < LABELS; ++i) {
        if (m_rcLabels[i].IsRectEmpty())
            continue;
        m_strLabels[i] =
            kLabels[i].pszKey != nullptr ? SkinContextOf(this).GetStringByKey(kLabels[i].pszKey) : CString();
        // The edit keeps the text for the accessibility tools; the dialog
        // paints it.
        m_edits[i].Create(WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_READONLY, m_rcLabels[i], this, kFirstEditId + i);
        m_edits[i].SetWindowText(m_strLabels[i]);
        m_edits[i].ShowWindow(SW_HIDE);
    }
    // The count is 0 until here, so OnPaint draws no label before the rectangles and texts are
    // filled.
    m_nLabels = LABELS;

    const int left = (client.Width() - kOkWidth) / 2;
    // With the id IDOK a click reaches the standard OK handling of CDialog, which closes the box.
    m_btnOk.Create(L"OK", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, CRect(left, 370, left + kOkWidth, 400), this, IDOK);
    m_btnOk.SetSkin(L"", SkinContextOf(this).SkinFilePath(pageskinfiles::kAudioInputNoticeOk[0]),
                    SkinContextOf(this).SkinFilePath(pageskinfiles::kAudioInputNoticeOk[1]),
                    SkinContextOf(this).SkinFilePath(pageskinfiles::kAudioInputNoticeOk[2]), L"", L"", 0, 0, 0);
    return TRUE;
}

void CDlgAudioInputNotice::OnPaint() {
    CPaintDC dc(this);
    CRect rc;
    GetClientRect(&rc);
    if (m_pBackground != nullptr) {
        // The Graphics object lives in its own block so that GDI+ has let go of the device context
        // before the GDI calls below use it.
        Gdiplus::Graphics g(dc.GetSafeHdc());
        g.DrawImage(m_pBackground.get(), 0, 0, rc.Width(), rc.Height());
    }
    dc.SetBkMode(TRANSPARENT);
    CFont title;
    SkinContextOf(this).CreateSkinFont(title, 160);
    CFont* pOldFont = dc.SelectObject(&title);
    dc.SetTextColor(RGB(255, 255, 255));
    CString text;
    GetWindowText(text);
    dc.TextOut(20, 5, text);

    CFont body;
    SkinContextOf(this).CreateSkinFont(body, 100);
    dc.SelectObject(&body);
    dc.SetTextColor(RGB(0, 0, 0));
    for (int i = 0; i < m_nLabels; ++i) {
        if (m_rcLabels[i].IsRectEmpty() || m_strLabels[i].IsEmpty())
            continue;
        CRect rcText = m_rcLabels[i];
        dc.DrawText(m_strLabels[i], &rcText, DT_WORDBREAK | DT_LEFT | DT_TOP);
    }
    // Both fonts are locals, and a font must not be deleted while it is selected, so the old one
    // goes back first.
    dc.SelectObject(pOldFont);
    if (m_pIcon != nullptr) {
        Gdiplus::Graphics g(dc.GetSafeHdc());
        g.DrawImage(m_pIcon.get(), m_nIconX, m_nIconY, static_cast<int>(m_pIcon->GetWidth()),
                    static_cast<int>(m_pIcon->GetHeight()));
    }
}

LRESULT CDlgAudioInputNotice::OnNcHitTest(CPoint point) {
    const LRESULT hit = CDialog::OnNcHitTest(point);
    // The system moves a window that is pressed on its caption. The OK button is a window of its
    // own and still gets its clicks.
    return hit == HTCLIENT ? HTCAPTION : hit;
}

HBRUSH CDlgAudioInputNotice::OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor) {
    if (nCtlColor == CTLCOLOR_STATIC) {
        pDC->SetBkMode(TRANSPARENT);
        return static_cast<HBRUSH>(::GetStockObject(HOLLOW_BRUSH));
    }
    return CDialog::OnCtlColor(pDC, pWnd, nCtlColor);
}

void CDlgAudioInputNotice::OnDestroy() {
    CDialog::OnDestroy();
    m_pIcon.reset();
    // The flag keeps the pop paired with the push in OnInitDialog.
    if (m_bInOpenDialogList) {
        SkinContextOf(this).PopOpenDialog(this);
        m_bInOpenDialogList = FALSE;
    }
}
