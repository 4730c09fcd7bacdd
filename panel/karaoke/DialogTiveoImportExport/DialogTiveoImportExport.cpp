/*
 * Lets the user browse drives and folders, then turns the typed name into a checked preset path.
 * m_strFolder ties it together: the two lists change it, RefreshFileList lists its contents,
 * OnPaint shows it and OnOK puts the name straight after it, so a non-empty folder must end in a
 * backslash. OnInitDialog needs its order: the skin is loaded before CreateControls lays out from
 * the skin's size, and DrawStatics follows because it measures the finished edits. List
 * notifications are picked up in OnCommand, not in the message map.
 */
#include "DialogTiveoImportExport.h"

#include "DialogTiveoMessage.h"
#include "DrawHelpers.h"
#include "GraphicControls.h"
#include "KestroAudioCenter.h"
#include "SkinFiles.h"
#include "TiveoNotice.h"
#include "TiveoPresetManager.h"
#include "TiveoSkinFiles.h"
#include "resource.h"

#include <shlwapi.h>

#include <cwctype>

BEGIN_MESSAGE_MAP(CDialogTiveoImportExport, CSkinDialog)
ON_WM_PAINT()
ON_WM_DESTROY()
ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

namespace {

const wchar_t kExtension[] = L".preset";
// Must equal the character count of kExtension, because OnOK cuts this many characters off the
// name.
const int kExtensionLength = 7;
const UINT kFolderTipId = 1;

// The selected row's text; FALSE without a selection.
BOOL GetSelectedText(const CListBox* pList, CString* pText) {
    // GetCurSel answers LB_ERR, which is -1, when no row is selected; the caller's text is then
    // left untouched.
    const int row = pList->GetCurSel();
    if (row < 0) {
        return FALSE;
    }
    pList->GetText(row, *pText);
    return TRUE;
}

// Brackets tell folder rows from preset files in the file list. The length test comes first so
// that neither index can fall outside a short text: "[" is refused, "[]" passes.
BOOL IsBracketed(const CString& text) {
    return text.GetLength() >= 2 && text[0] == L'[' && text[text.GetLength() - 1] == L']';
}

// The slot of the folder's drive letter, or -1 for a folder without one.
int DriveSlot(const CString& folder) {
    // "c:\Music\" and "C:" both give slot 2. A network path has a backslash as its second
    // character and gives -1.
    if (folder.GetLength() < 2 || folder[1] != L':') {
        return -1;
    }
    const wchar_t letter = static_cast<wchar_t>(std::towupper(folder[0]));
    return letter >= L'A' && letter <= L'Z' ? letter - L'A' : -1;
}

}  // namespace

CDialogTiveoImportExport::CDialogTiveoImportExport(BOOL bImport, CWnd* pParent)
    : CSkinDialog(IDD_TIVEO_IMPORT_EXPORT, pParent),
      m_bImport(bImport),
      m_strTitle(SkinContextOf(this).GetStringByKey(bImport ? L"IDS_TIVEO_Title_PRESET_Import"
                                                            : L"IDS_TIVEO_Title_PRESET_Export")) {}

CDialogTiveoImportExport::~CDialogTiveoImportExport() = default;

// Works before and after the window exists: an early name waits in the member until CreateControls
// puts it into the edit.
void CDialogTiveoImportExport::SetPresetName(const CString& name) {
    m_strPresetName = name;
    if (m_editName.GetSafeHwnd()) {
        m_editName.SetWindowText(name);
    }
}

CString CDialogTiveoImportExport::GetStartFolder() const {
    return GetMyDocumentsFolder();
}

BOOL CDialogTiveoImportExport::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    SkinContextOf(this).PushOpenDialog(this);
    CreateTiveoDialogFont(SkinContextOf(this), m_fontDialog);
    LoadSkin(SkinContextOf(this).SkinFilePath(tiveoskinfiles::kDialogPreset), CString());
    SetRoundRegion(12);
    CreateControls();
    DrawStatics();
    if (!m_toolTip.GetSafeHwnd()) {
        m_toolTip.Create(this, TTS_ALWAYSTIP);
    }
    // The tip starts without text; OnPaint supplies it, using the same id, when the folder line is
    // too long to read.
    m_toolTip.AddTool(this, L"", &m_rcFolder, kFolderTipId);
    m_toolTip.SetDelayTime(200);
    m_toolTip.SetMaxTipWidth(300);
    m_toolTip.Activate(TRUE);
    return TRUE;
}

void CDialogTiveoImportExport::CreateControls() {
    // The lower controls are placed from the bottom and right edges, so they follow the skin's
    // size: with a skin 400 wide the Cancel button spans 295 to 370.
    const int w = m_nSkinWidth, h = m_nSkinHeight;
    m_brushEdit.CreateSolidBrush(RGB(0, 0, 0));
    CreateTiveoCloseButton(m_btnClose, this, kCloseId);
    m_btnClose.MoveWindow(w - 32, 1, 27, 27);
    m_rcTitle.SetRect(30, 15, 280, 35);
    m_rcFolder.SetRect(30, 50, w - 30, 70);
    m_rcNameLabel.SetRect(30, h - 91, 80, h - 77);
    m_rcTypeLabel.SetRect(30, h - 51, 80, h - 37);
    CreateTiveoAnswerButton(m_btnCancel, this, SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_COMMON_CANCEL"),
                            CRect(w - 105, h - 58, w - 30, h - 30), IDCANCEL);
    m_editType.Create(WS_CHILD | WS_VISIBLE | ES_READONLY | ES_AUTOHSCROLL, CRect(82, h - 51, w - 121, h - 37), this,
                      kTypeId);
    m_editType.LimitText(128);
    m_editType.SetFont(&m_fontDialog);
    m_editType.SetWindowText(L"*.preset");
    CreateTiveoAnswerButton(
        m_btnOk, this,
        SkinContextOf(this).GetStringByKey(m_bImport ? L"IDS_TIVEO_COMMON_OPEN" : L"IDS_TIVEO_COMMON_SAVE"),
        CRect(w - 105, h - 98, w - 30, h - 70), IDOK);
    m_editName.Create(WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, CRect(82, h - 91, w - 121, h - 77), this,
                      kNameId);
    // The limit holds for typing only. Text set from code, such as a longer file name picked in
    // the list, still goes in whole.
    m_editName.LimitText(20);
    m_editName.SetFont(&m_fontDialog);
    m_editName.SetWindowText(m_strPresetName);

    // LBS_NOTIFY makes the lists send the selection and double-click codes OnCommand waits for.
    // There is no LBS_SORT, so rows stay in the order they are added: parent, sub-folders, files.
    const DWORD listStyle = WS_CHILD | WS_VISIBLE | WS_VSCROLL | LBS_WANTKEYBOARDINPUT | LBS_NOTIFY;
    m_pDriveList = std::make_unique<CListBox>();
    m_pDriveList->Create(listStyle, CRect(30, 70, 70, h - 111), this, kDriveListId);
    m_pDriveList->SetFont(&m_fontDialog);
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        CString root;
        root.Format(L"%c:", letter);
        // DRIVE_REMOVABLE is 2; the two lower results mean an unknown type and no such root.
        // Letters without a drive therefore get no row and their slot stays empty.
        if (::GetDriveTypeW(root + L"\\") >= DRIVE_REMOVABLE) {
            m_strDriveFolder[letter - L'A'] = root + L"\\";
            m_pDriveList->AddString(root);
        }
    }
    m_strFolder = GetStartFolder();
    // Sets up the trailing backslash that OnOK and the folder steps rely on.
    if (!m_strFolder.IsEmpty() && m_strFolder[m_strFolder.GetLength() - 1] != L'\\') {
        m_strFolder += L"\\";
    }
    if (!m_strFolder.IsEmpty()) {
        RememberFolder(m_strFolder);
        // SelectString matches by prefix from the top, so "D" finds "D:". Selecting from code
        // sends no notification, so the start folder is not replaced by the drive's remembered
        // one.
        m_pDriveList->SelectString(-1, m_strFolder.Left(1));
    }
    m_pFileList = std::make_unique<CExtListBox>();
    m_pFileList->Create(listStyle | WS_HSCROLL, CRect(71, 70, w - 30, h - 111), this, kFileListId);
    m_pFileList->SetFont(&m_fontDialog);
    RefreshFileList();
}

// Paints the fixed texts once into the background bitmap instead of on every WM_PAINT. Only the
// folder line changes later, and OnPaint draws that.
void CDialogTiveoImportExport::DrawStatics() {
    CDC& dc = m_dcBackground;
    dc.SetBkMode(TRANSPARENT);
    CFont* pOldFont = dc.SelectObject(&m_fontDialog);
    dc.SetTextColor(RGB(255, 255, 255));
    dc.DrawText(m_strTitle, &m_rcTitle, DT_VCENTER);
    dc.DrawText(SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_IMPORT_EXPORT_NAME"), &m_rcNameLabel, DT_VCENTER);
    dc.DrawText(SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_IMPORT_EXPORT_TYPE"), &m_rcTypeLabel, DT_VCENTER);
    for (CEdit* pEdit : {&m_editName, &m_editType}) {
        CRect rc;
        pEdit->GetWindowRect(&rc);
        ScreenToClient(&rc);
        // The edits have no border of their own; the frame lies two pixels outside each one, where
        // the control does not paint over it.
        rc.InflateRect(2, 2);
        dc.Draw3dRect(&rc, RGB(80, 80, 80), RGB(80, 80, 80));
    }
    dc.SelectObject(pOldFont);
}

void CDialogTiveoImportExport::RememberFolder(const CString& folder) {
    const int slot = DriveSlot(folder);
    if (slot >= 0) {
        m_strDriveFolder[slot] = folder;
    }
}

// Rebuilds the list in two passes, folders and then files, because the file pattern would miss the
// folders. A folder that cannot be read still shows "[..]" unless it is a root, so there is a way
// back.
void CDialogTiveoImportExport::RefreshFileList() {
    if (m_strFolder.IsEmpty()) {
        return;
    }
    m_pFileList->ResetContent();
    if (!::PathIsRootW(m_strFolder)) {
        m_pFileList->AddString(L"[..]");
    }
    WIN32_FIND_DATAW found;
    HANDLE h = ::FindFirstFileW(m_strFolder + L"\\*.*", &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const CString name = found.cFileName;
            // The "." and ".." entries are skipped because the parent row was added above; hidden
            // folders are left out too.
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && name != L"." && name != L".." &&
                !(found.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN)) {
                m_pFileList->AddString(L"[" + name + L"]");
            }
        } while (::FindNextFileW(h, &found));
        ::FindClose(h);
    }
    h = ::FindFirstFileW(m_strFolder + L"\\*.preset", &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                m_pFileList->AddString(found.cFileName);
            }
        } while (::FindNextFileW(h, &found));
        ::FindClose(h);
    }
    // Repaints the folder line, and OnPaint then brings the tooltip up to date with it.
    InvalidateRect(&m_rcFolder, TRUE);
}

void CDialogTiveoImportExport::OnDriveSelected() {
    CString text;
    if (!GetSelectedText(m_pDriveList.get(), &text)) {
        return;
    }
    const int slot = DriveSlot(text);
    if (slot < 0) {
        return;
    }
    m_strFolder = m_strDriveFolder[slot];
    RefreshFileList();
}

void CDialogTiveoImportExport::OnFileSelected() {
    CString text;
    if (!GetSelectedText(m_pFileList.get(), &text)) {
        return;
    }
    // A single click on a folder row leaves the name alone. A file name is copied with its
    // extension, which OnOK removes.
    if (!IsBracketed(text)) {
        m_editName.SetWindowText(text);
    }
}

void CDialogTiveoImportExport::OnFileDoubleClicked() {
    CString text;
    if (!GetSelectedText(m_pFileList.get(), &text)) {
        return;
    }
    if (!IsBracketed(text)) {
        return;
    }
    // Drops the two brackets: "[Songs]" has 7 characters, so 5 are taken from position 1.
    const CString name = text.Mid(1, text.GetLength() - 2);
    if (name == L"..") {
        CString up = m_strFolder;
        // The trailing backslash must go first, or the search would find it again.
        // "C:\Music\Sets\" becomes "C:\Music\Sets", its last backslash is at 8, and the first 9
        // characters are "C:\Music\". With no backslash left the folder stays as it is.
        up.TrimRight(L'\\');
        const int slash = up.ReverseFind(L'\\');
        if (slash >= 0) {
            m_strFolder = up.Left(slash + 1);
        }
    } else {
        m_strFolder += name + L"\\";
    }
    RememberFolder(m_strFolder);
    RefreshFileList();
}

BOOL CDialogTiveoImportExport::OnCommand(WPARAM wParam, LPARAM lParam) {
    const UINT id = LOWORD(wParam), code = HIWORD(wParam);
    if (id == kCloseId) {
        OnCancel();
        return TRUE;
    }
    if (id == kDriveListId && code == LBN_SELCHANGE) {
        OnDriveSelected();
        return TRUE;
    }
    if (id == kFileListId && code == LBN_SELCHANGE) {
        OnFileSelected();
        return TRUE;
    }
    if (id == kFileListId && code == LBN_DBLCLK) {
        OnFileDoubleClicked();
        return TRUE;
    }
    return CSkinDialog::OnCommand(wParam, lParam);
}

INT_PTR CDialogTiveoImportExport::ShowNotice(const CString& caption, const CString& message) {
    return ShowTiveoMessage(this, caption, message, 0);
}

// Each refusal shows a notice and returns without the base call, so the dialog stays open for
// another try. m_strFilePath is set only once every check has passed.
void CDialogTiveoImportExport::OnOK() {
    CString name;
    m_editName.GetWindowText(name);
    name.Trim();
    // A typed or picked extension is removed in any letter case so that it is not doubled below:
    // "Rock.PRESET" becomes "Rock", and ".preset" alone becomes an empty name.
    if (name.GetLength() >= kExtensionLength && name.Right(kExtensionLength).CompareNoCase(kExtension) == 0) {
        name = name.Left(name.GetLength() - kExtensionLength);
    }
    m_strPresetName = name;
    if (IsMasterPresetName(name)) {
        ShowNotice(
            SkinContextOf(this).GetStringByKey(L"IDS_MESSAGEBOX_DEFAULT_CAPTION"),
            FormatNoticeText(SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_MESSAGE_PRESET_import_name_sameas_master"),
                             {name}));
        return;
    }
    // These two checks are for saving only; an import is instead held to a path that exists.
    if (!m_bImport && (name.IsEmpty() || name.FindOneOf(kPresetNameForbidden) >= 0)) {
        ShowNotice(m_strTitle,
                   SkinContextOf(this).GetStringByKey(name.IsEmpty() ? L"IDS_TIVEO_MESSAGE_PRESET_Name_Empty"
                                                                     : L"IDS_TIVEO_MESSAGE_PRESET_Name_Invalid"));
        return;
    }
    const CString path = m_strFolder + name + kExtension;
    if (m_bImport && ::GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
        ShowNotice(
            m_strTitle,
            FormatNoticeText(SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_MESSAGE_PRESET_Name_NO_FIND"), {name}));
        return;
    }
    m_strFilePath = path;
    CSkinDialog::OnOK();
}

void CDialogTiveoImportExport::OnPaint() {
    CPaintDC dc(this);
    CString text = m_strFolder;
    // A root keeps its backslash, since "C:" alone would mean the current folder of that drive.
    if (!::PathIsRootW(text)) {
        text.TrimRight(L'\\');
    }
    dc.SetBkMode(TRANSPARENT);
    CFont* pOldFont = dc.SelectObject(&m_fontDialog);
    dc.SetTextColor(RGB(255, 255, 255));
    CRect rc = m_rcFolder;
    dc.DrawText(text, &rc, DT_END_ELLIPSIS | DT_VCENTER);
    // Measured while the dialog font is still selected, as the width depends on it. The drawing
    // shortens only what is shown, so text still holds the full path for the tip; a path that fits
    // clears the tip.
    m_bPathTooLong = dc.GetTextExtent(text).cx >= m_rcFolder.Width();
    m_toolTip.UpdateTipText(m_bPathTooLong ? text : CString(), this, kFolderTipId);
    dc.SelectObject(pOldFont);
}

HBRUSH CDialogTiveoImportExport::OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor) {
    if (nCtlColor == CTLCOLOR_EDIT) {
        pDC->SetTextColor(RGB(255, 255, 255));
        pDC->SetBkColor(RGB(0, 0, 0));
        // The dialog keeps ownership of the brush; it has to live as long as the edits may ask for
        // it, hence a member.
        return static_cast<HBRUSH>(m_brushEdit.GetSafeHandle());
    }
    return CSkinDialog::OnCtlColor(pDC, pWnd, nCtlColor);
}

void CDialogTiveoImportExport::OnDestroy() {
    CSkinDialog::OnDestroy();
    SkinContextOf(this).PopOpenDialog(this);
    m_fontDialog.DeleteObject();
    m_brushEdit.DeleteObject();
    // The cast gives both entries one pointer type, which the braced list needs. Either may be
    // null if the dialog ends before its controls were made.
    for (CListBox* pList : {m_pDriveList.get(), static_cast<CListBox*>(m_pFileList.get())}) {
        if (pList != nullptr)
            pList->DestroyWindow();
    }
    m_pDriveList.reset();
    m_pFileList.reset();
}
