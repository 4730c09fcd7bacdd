/*
 * Asks for a preset name, for saving under a new name or for renaming, and checks it; it stores no
 * preset itself. Each change in the edit is copied to m_strPresetName, and the done button or
 * Enter trims that string and passes it through RefuseName and then CanEnd. Only a name that gets
 * through both ends the dialog with IDOK; otherwise it stays open for another try. m_bSaveAs
 * decides whether an existing preset may be overwritten.
 */
#include "DialogTiveoSaveAs.h"

#include "DialogTiveoMessage.h"
#include "KestroAudioCenter.h"
#include "TiveoNotice.h"
#include "TiveoPresetManager.h"
#include "resource.h"

BEGIN_MESSAGE_MAP(CDialogTiveoSaveAs, CSkinDialog)
ON_WM_PAINT()
ON_WM_DESTROY()
ON_EN_CHANGE(CDialogTiveoSaveAs::kEditId, &CDialogTiveoSaveAs::OnNameChange)
END_MESSAGE_MAP()

CDialogTiveoSaveAs::CDialogTiveoSaveAs(CWnd* pParent) : CSkinDialog(IDD_TIVEO_DIALOG, pParent) {}

CDialogTiveoSaveAs::~CDialogTiveoSaveAs() = default;

BOOL CDialogTiveoSaveAs::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    if (m_bInOpenDialogList) {
        SkinContextOf(this).PushOpenDialog(this);
    }
    // Comes before CreateControls, which gives the edit m_font and draws the buttons on the loaded
    // background.
    InitSaveDialogFrame(this, m_font, m_nVerticalOffset, m_btnClose);
    m_strSaveAsCaption = SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_Title_PRESET_SaveAs");
    m_strRenameCaption = SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_Title_PRESET_Rename");
    m_strLabel = SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_TIP_PRESET_name");
    CreateControls();
    return TRUE;
}

void CDialogTiveoSaveAs::CreateControls() {
    CreateTiveoAnswerButton(m_btnCancel, this, SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_COMMON_CANCEL"),
                            CRect(210, 100, 280, 125), kCancelId);
    CreateTiveoAnswerButton(m_btnDone, this, SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_COMMON_DONE"),
                            CRect(130, 100, 200, 125), kDoneId);
    m_editName.Create(WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, CRect(90, 55, 280, 71), this, kEditId);
    m_editName.SetInputType(3);
    m_editName.SendMessage(EM_SETREADONLY, FALSE);
    m_editName.SetText(m_strPresetName);
    m_editName.SetFont(&m_font);
    // The limit holds for what the user enters; a longer name already set above stays whole.
    m_editName.SendMessage(EM_LIMITTEXT, kNameLimit);
}

void CDialogTiveoSaveAs::OnPaint() {
    CPaintDC dc(this);
    dc.SetBkMode(TRANSPARENT);
    CFont* pOld = dc.SelectObject(&m_font);
    dc.SetTextColor(RGB(255, 255, 255));
    dc.DrawText(Caption(), &m_rcCaption, DT_VCENTER);
    dc.DrawText(m_strLabel, &m_rcLabel, DT_VCENTER);
    dc.SelectObject(pOld);
    // Done on the first paint because the dialog manager sets the focus itself after OnInitDialog
    // returns TRUE. The flag is cleared first so that later paints do not take the focus again.
    // The whole name is selected, so typing replaces it.
    if (m_bSelectOnFirstPaint) {
        m_bSelectOnFirstPaint = FALSE;
        m_editName.SetFocus();
        m_editName.SetSel(0, -1);
        m_editName.SendMessage(EM_SCROLLCARET);
    }
}

void CDialogTiveoSaveAs::OnNameChange() {
    m_editName.GetWindowText(m_strPresetName);
}

// Returns TRUE after telling the user why the name is refused. The master check runs last and its
// message replaces an earlier one, so one notice appears at most.
BOOL CDialogTiveoSaveAs::RefuseName() {
    CString message;
    if (m_strPresetName.IsEmpty()) {
        message = SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_MESSAGE_PRESET_Name_Empty");
    } else if (m_strPresetName.FindOneOf(kPresetNameForbidden) >= 0) {
        message = SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_MESSAGE_PRESET_Name_Invalid");
    }
    // The loaded masters, and every master name even when its file is missing.
    CTiveoPresetManager* pManager = CTiveoPresetManager::GetInstance();
    if (pManager->IsNameUsed(m_strPresetName) || IsMasterPresetName(m_strPresetName)) {
        message =
            FormatNoticeText(SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_MESSAGE_PRESET_warning_Master_cant_saveas"),
                             {m_strPresetName});
    }
    if (message.IsEmpty()) {
        return FALSE;
    }
    ShowTiveoMessage(this, Caption(), message, 0);
    return TRUE;
}

// The name is new, or (saving) the user agrees to overwrite its preset.
BOOL CDialogTiveoSaveAs::CanEnd() {
    int index = -1;
    if (!CTiveoPresetManager::GetInstance()->FindPreset(m_strPresetName, &index)) {
        return TRUE;
    }
    // A rename never overwrites: a name that is already found gets a notice and the dialog stays
    // open.
    if (!m_bSaveAs) {
        ShowTiveoMessage(
            this, SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_Title_PRESET_Rename"),
            FormatNoticeText(SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_MESSAGE_PRESET_warning_existed"),
                             {m_strPresetName}),
            0);
        return FALSE;
    }
    // Cancel, Esc and the close button give IDCANCEL here, which returns the user to the name.
    return ShowTiveoMessage(
               this, SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_Title_PRESET_SaveAs"),
               FormatNoticeText(SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_MESSAGE_PRESET_saveas_overwrite"),
                                {m_strPresetName}),
               1) == IDOK;
}

BOOL CDialogTiveoSaveAs::OnCommand(WPARAM wParam, LPARAM lParam) {
    switch (LOWORD(wParam)) {
    case IDOK:
    case kDoneId:
        // Trimmed before the checks so that they and the caller see the same name: " Hall "
        // becomes "Hall", and a name of spaces is refused as empty.
        m_strPresetName.TrimRight();
        m_strPresetName.TrimLeft();
        if (!RefuseName() && CanEnd()) {
            CSkinDialog::OnOK();
        }
        return TRUE;
    case IDCANCEL:
    case kCancelId:
    case kCloseId:
        EndDialog(IDNO);
        return TRUE;
    default:
        // The edit's change notification passes through here to the message map; without this call
        // m_strPresetName would not follow the typing.
        return CSkinDialog::OnCommand(wParam, lParam);
    }
}

void CDialogTiveoSaveAs::OnDestroy() {
    CSkinDialog::OnDestroy();
    // Undoes the PushOpenDialog of OnInitDialog.
    if (m_bInOpenDialogList) {
        SkinContextOf(this).PopOpenDialog(this);
    }
    m_font.DeleteObject();
}
