/*
 * Builds the skinned question box and lends its frame, font and button helpers to the save-as
 * dialog. ShowTiveoMessage sets the texts, mode and offset before DoModal, because OnInitDialog
 * reads the mode and offset once, to place the window and create the buttons. From then on OnPaint
 * draws the two texts and OnCommand turns a button id into the EndDialog result, which
 * ShowTiveoMessage returns. The box enters the skin context's list of open dialogs on start and
 * leaves it in OnDestroy.
 */
#include "DialogTiveoMessage.h"

#include "DrawHelpers.h"
#include "KestroAudioCenter.h"
#include "SkinFiles.h"
#include "TiveoSkinFiles.h"
#include "resource.h"

BEGIN_MESSAGE_MAP(CDialogTiveoMessage, CSkinDialog)
ON_WM_PAINT()
ON_WM_DESTROY()
END_MESSAGE_MAP()

namespace {

// Works in screen coordinates, so pDlg has to be a top-level window. A box 300 by 140 over a
// parent at (100, 100) sized 800 by 600, with offset -79, lands at x = 100 + 250 = 350 and y = 100
// + 230 - 79 = 251.
void MoveOverParent(CWnd* pDlg, CWnd* pParent, int nOffset) {
    if (nOffset == 0) {
        return;
    }
    CWnd* pOwner = (pParent != nullptr && pParent->GetSafeHwnd() != nullptr) ? pParent : AfxGetMainWnd();
    if (pOwner == nullptr || pOwner->GetSafeHwnd() == nullptr) {
        return;
    }
    CRect parent, box;
    pOwner->GetWindowRect(&parent);
    pDlg->GetWindowRect(&box);
    const int x = parent.left + (parent.Width() - box.Width()) / 2;
    const int y = parent.top + (parent.Height() - box.Height()) / 2 + nOffset;
    pDlg->SetWindowPos(nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

// Reads the dialog's skin width and background DC, so call it after LoadSkin. The button is 27
// pixels square and keeps 5 pixels from the right edge: a skin 310 wide puts it from x 278 to 305.
void CreateTiveoCloseButton(CxSkinButton& button, CSkinDialog* pDlg, UINT nId) {
    const int w = pDlg->m_nSkinWidth;
    const CString skin = SkinContextOf(pDlg).m_strSkinPath;
    button.Create(L"", WS_CHILD | WS_VISIBLE, CRect(w - 32, 2, w - 5, 29), pDlg, nId);
    button.SetSkin(SkinContextOf(pDlg).ResolveSkinFile(skin + skinfiles::kIconClose),
                   SkinContextOf(pDlg).ResolveSkinFile(skin + skinfiles::kBtn5Normal),
                   SkinContextOf(pDlg).ResolveSkinFile(skin + skinfiles::kBtn5Down),
                   SkinContextOf(pDlg).ResolveSkinFile(skin + skinfiles::kBtn5Over), L"", L"", 1, 0, 0);
    button.UpdateBgDC(&pDlg->m_dcBackground, 0, 0);
    button.SetToolTipText(SkinContextOf(pDlg).GetStringByKey(L"IDS_CLOSE"));
}

void CreateTiveoDialogFont(const CSkinContext& skin, CFont& font) {
    skin.CreateSkinFont(font, skin.m_nFontSize);
}

void InitSaveDialogFrame(CSkinDialog* pDlg, CFont& font, int nOffset, CxSkinButton& closeButton) {
    CreateTiveoDialogFont(SkinContextOf(pDlg), font);
    // The background is loaded first: MoveOverParent measures the window and the close button
    // reads the skin's width and background, so neither may run before the skin is in place.
    pDlg->LoadSkin(SkinContextOf(pDlg).SkinFilePath(tiveoskinfiles::kBgSave), CString());
    pDlg->SetRoundRegion(12);
    MoveOverParent(pDlg, pDlg->GetParent(), nOffset);
    CreateTiveoCloseButton(closeButton, pDlg, CDialogTiveoMessage::kCloseId);
}

void CreateTiveoAnswerButton(CxSkinButton& button, CSkinDialog* pDlg, const CString& text, const RECT& rc, UINT nId) {
    const CString skin = SkinContextOf(pDlg).m_strSkinPath;
    button.Create(text, WS_CHILD | WS_VISIBLE | WS_TABSTOP, rc, pDlg, nId);
    button.SetSkin(SkinContextOf(pDlg).ResolveSkinFile(skin + tiveoskinfiles::kButtonIcon),
                   SkinContextOf(pDlg).ResolveSkinFile(skin + tiveoskinfiles::kButtonNormal),
                   SkinContextOf(pDlg).ResolveSkinFile(skin + tiveoskinfiles::kButtonDown),
                   SkinContextOf(pDlg).ResolveSkinFile(skin + tiveoskinfiles::kButtonOver), L"", L"", 1, 0, 0);
    button.UpdateBgDC(&pDlg->m_dcBackground, 0, 0);
}

INT_PTR ShowTiveoMessage(CWnd* pParent, const CString& caption, const CString& message, int nMode) {
    // DoModal returns only once the box has closed, so the object can live on the stack.
    CDialogTiveoMessage box(pParent);
    box.SetCaption(caption);
    box.SetMessage(message);
    box.SetButtonMode(nMode);
    box.SetVerticalOffset(-79);
    return box.DoModal();
}

// The caption starts with the default text, so a box whose caller skips SetCaption still has a
// title.
CDialogTiveoMessage::CDialogTiveoMessage(CWnd* pParent)
    : CSkinDialog(IDD_TIVEO_DIALOG, pParent),
      m_strCaption(SkinContextOf(this).GetStringByKey(L"IDS_MESSAGEBOX_DEFAULT_CAPTION")) {}

CDialogTiveoMessage::~CDialogTiveoMessage() = default;

BOOL CDialogTiveoMessage::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    // Paired with PopOpenDialog in OnDestroy under the same flag; changing the flag while the box
    // is open would unbalance the list.
    if (m_bInOpenDialogList) {
        SkinContextOf(this).PushOpenDialog(this);
    }
    InitSaveDialogFrame(this, m_fontText, m_nVerticalOffset, m_btnClose);
    m_rcCaption.SetRect(30, 15, 280, 35);
    // The message area is 250 by 50 pixels and ends 5 above the answer buttons, which start at y
    // 100.
    m_rcMessage.SetRect(28, 45, 278, 95);
    CreateButtons();
    return TRUE;
}

void CDialogTiveoMessage::CreateButtons() {
    // Modes 1 and 2 share these two places and differ in the right button's id, which makes
    // OnCommand answer IDCANCEL or IDNO. The single button of mode 0 has its own place between
    // them.
    const CRect left(130, 100, 200, 125), right(210, 100, 280, 125);
    switch (m_nButtonMode) {
    case 0:
        CreateTiveoAnswerButton(m_btnYes, this, SkinContextOf(this).GetStringByKey(L"IDS_OK"),
                                CRect(115, 100, 185, 125), kYesId);
        break;
    case 1:
        CreateTiveoAnswerButton(m_btnYes, this, SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_COMMON_YES"), left,
                                kYesId);
        CreateTiveoAnswerButton(m_btnCancel, this, SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_COMMON_CANCEL"),
                                right, kCancelId);
        break;
    case 2:
        CreateTiveoAnswerButton(m_btnYes, this, SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_COMMON_YES"), left,
                                kYesId);
        CreateTiveoAnswerButton(m_btnNo, this, SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_COMMON_CANCEL"), right,
                                kNoId);
        break;
    default:
        break;
    }
}

void CDialogTiveoMessage::OnPaint() {
    CPaintDC dc(this);
    dc.SetBkMode(TRANSPARENT);
    CFont* pOld = dc.SelectObject(&m_fontText);
    dc.SetTextColor(RGB(255, 255, 255));
    dc.DrawText(m_strCaption, &m_rcCaption, DT_VCENTER);
    dc.DrawText(m_strMessage, &m_rcMessage, DT_WORDBREAK | DT_VCENTER);
    // A GDI object must not be deleted while it is selected into a DC, and OnDestroy deletes this
    // font.
    dc.SelectObject(pOld);
}

BOOL CDialogTiveoMessage::OnCommand(WPARAM wParam, LPARAM lParam) {
    switch (LOWORD(wParam)) {
    case kYesId:
        EndDialog(IDOK);
        return TRUE;
    case kCancelId:
        OnCancel();
        return TRUE;
    case kNoId:
        EndDialog(IDNO);
        return TRUE;
    case IDCANCEL:
    case kCloseId:
        // Only the yes/cancel question answers the close button with cancel.
        EndDialog(m_nButtonMode == 1 ? IDCANCEL : IDNO);
        return TRUE;
    default:
        return CSkinDialog::OnCommand(wParam, lParam);
    }
}

void CDialogTiveoMessage::OnDestroy() {
    CSkinDialog::OnDestroy();
    if (m_bInOpenDialogList) {
        SkinContextOf(this).PopOpenDialog(this);
    }
    // Frees the handle so that the font member can be created again if the same object is shown
    // twice.
    m_fontText.DeleteObject();
}
