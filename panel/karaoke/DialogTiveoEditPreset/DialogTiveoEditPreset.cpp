/*
 * Lets the user reorganise stored presets, keeping three things in step: the preset files, the
 * records in CTiveoPresetManager and the rows of the list box. A row number is used directly as
 * the manager's preset index, so additions and removals have to be made in both in the same order.
 * The manager also holds a working copy, apart from the stored records, whose unsaved edits matter
 * when an import is about to select another preset. m_bChanged collects whether anything was
 * altered and decides the dialog's result.
 */
#include "DialogTiveoEditPreset.h"

#include "DialogTiveoImportExport.h"
#include "DialogTiveoMessage.h"
#include "DialogTiveoSaveAs.h"
#include "DrawHelpers.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "SkinFiles.h"
#include "TiveoData.h"
#include "TiveoNotice.h"
#include "TiveoPresetFile.h"
#include "TiveoPresetManager.h"
#include "TiveoSkinFiles.h"
#include "resource.h"

#include <memory>

// Close, Done and Cancel share one handler, so Cancel undoes nothing. The four operation buttons
// are caught earlier, in OnCommand.
BEGIN_MESSAGE_MAP(CDialogTiveoEditPreset, CSkinDialog)
ON_WM_PAINT()
ON_WM_DESTROY()
ON_COMMAND(CDialogTiveoEditPreset::kCloseId, &CDialogTiveoEditPreset::OnCloseButtons)
ON_COMMAND(CDialogTiveoEditPreset::kDoneId, &CDialogTiveoEditPreset::OnCloseButtons)
ON_COMMAND(CDialogTiveoEditPreset::kCancelId, &CDialogTiveoEditPreset::OnCloseButtons)
END_MESSAGE_MAP()

namespace {

// The system's text for a file error, as the framework reports one.
CString SystemErrorText(DWORD error) {
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address
    // here, which is why the pointer's own address is passed. LocalFree releases it after the copy
    // into result; on failure it gets null, which it accepts, and the result stays empty.
    wchar_t* text = nullptr;
    CString result;
    if (::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr) != 0) {
        result = text;
        // System messages end with a line break, which would show in the message box.
        result.Trim();
    }
    ::LocalFree(text);
    return result;
}

}  // namespace

CDialogTiveoEditPreset::CDialogTiveoEditPreset(CWnd* pParent)
    : CSkinDialog(IDD_TIVEO_DIALOG, pParent),
      m_strTitle(SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_Title_PRESET_Edit")) {}

CDialogTiveoEditPreset::~CDialogTiveoEditPreset() = default;

BOOL CDialogTiveoEditPreset::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    CSkinContext& skin = SkinContextOf(this);
    // Paired with PopOpenDialog in OnDestroy under the same flag, so the flag must not change
    // while the window exists.
    if (m_bInOpenDialogList) {
        skin.PushOpenDialog(this);
    }
    // Must come before CreateControls, which passes this font to the list box.
    CreateTiveoDialogFont(skin, m_fontDialog);
    LoadSkin(skin.SkinFilePath(tiveoskinfiles::kDialogPreset), CString());
    SetRoundRegion(12);
    CreateTiveoCloseButton(m_btnClose, this, kCloseId);
    CreateControls();
    return TRUE;
}

void CDialogTiveoEditPreset::CreateControls() {
    // The buttons keep a right-hand column: normally x runs from 210 to 280 with Done at 130 to
    // 200, and for wide texts from 200 to 295 with Done at 95 to 190.
    int x = 210, w = 70;
    const CSkinContext& skin = SkinContextOf(this);
    if (skin.IsWideTextLanguage()) {
        x = 200;
        w = 95;
    }
    const struct {
        CxSkinButton* pButton;
        UINT id;
        const wchar_t* key;
        CRect rc;
    } buttons[] = {
        {&m_btnCancel, kCancelId, L"IDS_TIVEO_COMMON_CANCEL", CRect(x, 255, x + w, 283)},
        {&m_btnDone, kDoneId, L"IDS_TIVEO_COMMON_DONE", CRect(x - w - 10, 255, x - 10, 283)},
        {&m_btnRemove, kRemoveId, L"IDS_TIVEO_COMMON_REMOVE", CRect(x, 60, x + w, 88)},
        {&m_btnRename, kRenameId, L"IDS_TIVEO_COMMON_RENAME", CRect(x, 105, x + w, 133)},
        {&m_btnImport, kImportId, L"IDS_TIVEO_COMMON_IMPORT", CRect(x, 150, x + w, 178)},
        {&m_btnExport, kExportId, L"IDS_TIVEO_COMMON_EXPORT", CRect(x, 195, x + w, 223)},
    };
    for (const auto& b : buttons) {
        CreateTiveoAnswerButton(*b.pButton, this, skin.GetStringByKey(b.key), b.rc, b.id);
    }
    // The style leaves out LBS_SORT, so AddString appends and row numbers stay equal to the
    // manager's indices. Sorting the list would make every operation act on the wrong preset.
    m_listPresets.Create(WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL, CRect(30, 60, 190, 235), this, kListId);
    m_listPresets.SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(m_fontDialog.GetSafeHandle()), TRUE);
    CTiveoPresetManager* pManager = CTiveoPresetManager::GetInstance();
    for (int i = 0; i < pManager->GetPresetCount(); ++i) {
        AddRow(pManager->GetPresetName(i));
    }
    // An index of -1 leaves the list without a selection.
    m_listPresets.SetCurSel(pManager->GetCurrentIndex());
}

void CDialogTiveoEditPreset::AddRow(const CString& name) {
    const int row = m_listPresets.AddString(name);
    m_listPresets.SetItemHeight(row, kRowHeight);
}

void CDialogTiveoEditPreset::OnPaint() {
    CPaintDC dc(this);
    dc.SetBkMode(TRANSPARENT);
    // The old font goes back before the DC ends, as a font still selected into a DC should not be
    // deleted.
    CFont* pOld = dc.SelectObject(&m_fontDialog);
    dc.SetTextColor(RGB(255, 255, 255));
    dc.DrawText(m_strTitle, &m_rcTitle, DT_VCENTER);
    dc.SelectObject(pOld);
}

INT_PTR CDialogTiveoEditPreset::ShowMessage(const CString& captionKey, const CString& message, int nMode) {
    return ShowTiveoMessage(this, SkinContextOf(this).GetStringByKey(captionKey), message, nMode);
}

BOOL CDialogTiveoEditPreset::OnCommand(WPARAM wParam, LPARAM lParam) {
    switch (LOWORD(wParam)) {
    // Escape arrives as IDCANCEL; sending it through EndWithResult still reports changes already
    // made.
    case IDCANCEL:
        EndWithResult();
        return TRUE;
    case kRemoveId:
        OnRemove();
        return TRUE;
    case kRenameId:
        OnRename();
        return TRUE;
    case kImportId:
        OnImport();
        return TRUE;
    case kExportId:
        OnExport();
        return TRUE;
    default:
        return CSkinDialog::OnCommand(wParam, lParam);
    }
}

void CDialogTiveoEditPreset::OnCloseButtons() {
    EndWithResult();
}

void CDialogTiveoEditPreset::EndWithResult() {
    // The result only tells the caller whether something changed; there is nothing left to apply
    // or roll back here.
    if (m_bChanged) {
        OnOK();
    } else {
        OnCancel();
    }
}

// Shared first step of OnRemove and OnRename. The outputs may be filled even when it returns
// FALSE, for instance for a master, so callers use them only after TRUE.
BOOL CDialogTiveoEditPreset::GetEditableSelection(LPCWSTR captionKey, LPCWSTR masterKey, int* pSel, CString* pName) {
    *pSel = m_listPresets.GetCurSel();
    // GetCurSel gives LB_ERR, which is -1, when no row is selected; that case ends without a
    // notice.
    if (*pSel < 0) {
        return FALSE;
    }
    CTiveoPresetManager* pManager = CTiveoPresetManager::GetInstance();
    *pName = pManager->GetPresetName(*pSel);
    if (pManager->IsMasterPreset(*pSel)) {
        ShowMessage(captionKey, FormatNoticeText(SkinContextOf(this).GetStringByKey(masterKey), {*pName}), 0);
        return FALSE;
    }
    return TRUE;
}

void CDialogTiveoEditPreset::OnRemove() {
    int sel = -1;
    CString name;
    if (!GetEditableSelection(L"IDS_TIVEO_Title_PRESET_Remove", L"IDS_TIVEO_MESSAGE_PRESET_warning_Master_cant_remove",
                              &sel, &name)) {
        return;
    }
    CTiveoPresetManager* pManager = CTiveoPresetManager::GetInstance();
    // The order of the tests matters: RemovePreset runs only after the user confirms, and the row
    // is deleted only if it succeeds, so list and manager stay equal.
    if (ShowMessage(L"IDS_TIVEO_Title_PRESET_Remove",
                    FormatNoticeText(SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_MESSAGE_PRESET_Remove"), {name}),
                    1) != IDOK ||
        !pManager->RemovePreset(sel, TRUE)) {
        return;
    }
    m_listPresets.DeleteString(sel);
    const int count = m_listPresets.GetCount();
    // The next preset moves up into the selection. Removing row 4 of rows 0 to 4 leaves a count of
    // 4, so row 3 is selected; an emptied list gives -1, no selection.
    m_listPresets.SetCurSel(sel < count ? sel : count - 1);
    m_bChanged = TRUE;
}

void CDialogTiveoEditPreset::OnRename() {
    int sel = -1;
    CString name;
    if (!GetEditableSelection(L"IDS_TIVEO_Title_PRESET_Rename", L"IDS_TIVEO_MESSAGE_PRESET_warning_Master_cant_rename",
                              &sel, &name)) {
        return;
    }
    CTiveoPresetManager* pManager = CTiveoPresetManager::GetInstance();
    CDialogTiveoSaveAs dlg(nullptr);
    dlg.SetVerticalOffset(-79);
    dlg.SetPresetName(name);
    // Tells the shared name dialog that this is a rename; SaveWorkingPresetAs leaves the flag as
    // it is.
    dlg.m_bSaveAs = FALSE;
    if (dlg.DoModal() != IDOK) {
        return;
    }
    const CString newName = dlg.GetPresetName();
    const CString newPath = MakePresetFilePath(newName);
    CTiveoData* pPreset = pManager->GetPreset(sel);
    // Nothing changes before the file is in its new place.
    if (!::MoveFileW(pPreset->GetFilePath(), newPath)) {
        // Read at once, because the log and message calls below may overwrite the thread's last
        // error. MoveFileW also fails when the target already exists, so a rename cannot overwrite
        // another preset's file.
        const DWORD error = ::GetLastError();
        LXLOG(L"CDialogTiveoEditPreset::OnRename: cannot move %s to %s (%lu)\n", pPreset->GetFilePath().GetString(),
              newPath.GetString(), error);
        ShowMessage(L"IDS_TIVEO_Title_PRESET_Rename", SystemErrorText(error), 0);
        return;
    }
    pPreset->SetName(newName);
    pPreset->SetFilePath(newPath);
    // The name inside the file follows; a record never read keeps its file as
    // it was rather than be written from empty values.
    if (pPreset->IsLoaded() || LoadPresetFile(newPath, pPreset)) {
        SavePresetFile(newPath, pPreset);
    }
    // The working copy is a separate record from the one in the list, so it has to be given the
    // new name as well.
    if (sel == pManager->GetCurrentIndex()) {
        pManager->GetCurrentPreset()->SetName(newName);
    }
    // A list box cannot change a row's text, so the new row goes in before the old one: with sel =
    // 2 the old row moves to 3 and is deleted there. The height and selection must then be set
    // again.
    m_listPresets.InsertString(sel, newName);
    m_listPresets.SetItemHeight(sel, kRowHeight);
    m_listPresets.DeleteString(sel + 1);
    m_listPresets.SetCurSel(sel);
    m_bChanged = TRUE;
}

void CDialogTiveoEditPreset::OnImport() {
    CDialogTiveoImportExport chooser(TRUE, nullptr);
    if (chooser.DoModal() != IDOK) {
        return;
    }
    const CString path = chooser.GetFilePath();
    const CString chosen = TrimPresetName(chooser.GetPresetName());
    const CSkinContext& skin = SkinContextOf(this);
    // The name becomes a file name in the store: it is checked as a typed one.
    if (chosen.IsEmpty() || chosen.FindOneOf(kPresetNameForbidden) >= 0) {
        ShowMessage(L"IDS_TIVEO_Title_PRESET_Import",
                    skin.GetStringByKey(chosen.IsEmpty() ? L"IDS_TIVEO_MESSAGE_PRESET_Name_Empty"
                                                         : L"IDS_TIVEO_MESSAGE_PRESET_Name_Invalid"),
                    0);
        return;
    }
    // Held by a unique_ptr so that each early return below frees it; only AddPreset takes it over.
    auto pRecord = std::make_unique<CTiveoData>();
    pRecord->SetName(chosen);
    if (!LoadPresetFile(path, pRecord.get())) {
        ShowMessage(L"IDS_TIVEO_Title_PRESET_Import", skin.GetStringByKey(L"IDS_TIVEO_MESSAGE_PRESET_import_failed"),
                    0);
        return;
    }
    CTiveoPresetManager* pManager = CTiveoPresetManager::GetInstance();
    // Noted before the manager is touched, so the later question concerns edits the user had
    // already made.
    CTiveoData* pWorking = pManager->GetCurrentPreset();
    const BOOL wasModified = pWorking != nullptr && pWorking->IsModified();
    // Read back from the record after loading; the checks, the store path and the list row all use
    // this name.
    const CString name = pRecord->GetName();
    if (pManager->IsNameUsed(name) || IsMasterPresetName(name)) {
        ShowMessage(
            L"IDS_TIVEO_Title_PRESET_Import",
            FormatNoticeText(skin.GetStringByKey(L"IDS_TIVEO_MESSAGE_PRESET_warning_Master_cant_import"), {name}), 0);
        return;
    }
    int index = -1;
    const BOOL bExisted = pManager->FindPreset(name, &index);
    // Nothing has been stored yet, so declining here leaves the existing preset and its file as
    // they were.
    if (bExisted &&
        ShowMessage(L"IDS_TIVEO_Title_PRESET_Import",
                    FormatNoticeText(skin.GetStringByKey(L"IDS_TIVEO_MESSAGE_PRESET_import_existed"), {name}),
                    2) != IDOK) {
        return;
    }
    const CString storePath = MakePresetFilePath(name);
    pRecord->SetFilePath(storePath);
    // The file is written before the manager is changed, so a failed write adds or replaces no
    // record.
    if (!SavePresetFile(storePath, pRecord.get())) {
        ShowMessage(L"IDS_TIVEO_Title_PRESET_Import", skin.GetStringByKey(L"IDS_TIVEO_MESSAGE_PRESET_import_failed"),
                    0);
        return;
    }
    if (bExisted) {
        // Overwrites the existing record in place, so its index and row stay valid; the loaded
        // record is freed on return.
        pManager->GetPreset(index)->CopyFrom(pRecord.get());
        m_listPresets.SetCurSel(index);
        m_bChanged = TRUE;
        m_bPresetReplaced = TRUE;
        // Backing out does not undo the import. It only skips the selection, so the working copy
        // keeps its edits.
        if (wasModified && AskSaveChanges() == 2) {
            return;
        }
        pManager->SelectPreset(index);
        return;
    }
    // release() hands the record to the manager; pRecord is null from here on, and the code below
    // works with the name copied earlier.
    pManager->AddPreset(pRecord.release());
    AddRow(name);
    m_listPresets.SetCurSel(m_listPresets.GetCount() - 1);
    m_bChanged = TRUE;
    if (wasModified && AskSaveChanges() == 2) {
        return;
    }
    // Looked up by name because AskSaveChanges may have added a preset too: if the import became
    // row 7 and save-as added row 8, the last row is the wrong one.
    SelectImported(name);
}

void CDialogTiveoEditPreset::SelectImported(const CString& name) {
    CTiveoPresetManager* pManager = CTiveoPresetManager::GetInstance();
    int index = -1;
    if (!pManager->FindPreset(name, &index)) {
        index = pManager->GetPresetCount() - 1;
    }
    pManager->SelectPreset(index);
}

// Called only when the working copy exists and is modified; it is used without a null check.
INT_PTR CDialogTiveoEditPreset::AskSaveChanges() {
    CTiveoPresetManager* pManager = CTiveoPresetManager::GetInstance();
    const int cur = pManager->GetCurrentIndex();
    CTiveoData* pWorking = pManager->GetCurrentPreset();
    const CString name = pWorking->GetName();
    const BOOL bMaster = pManager->IsMasterPreset(cur);
    const INT_PTR answer = ShowMessage(
        L"IDS_MESSAGEBOX_DEFAULT_CAPTION",
        FormatNoticeText(
            SkinContextOf(this).GetStringByKey(bMaster ? L"IDS_TIVEO_MESSAGE_PRESET_master_changed_notify_save"
                                                       : L"IDS_TIVEO_MESSAGE_PRESET_changed_notify_save"),
            {name}),
        2);
    if (answer == IDOK) {
        if (bMaster) {
            // A master is not overwritten: its changes go to a new preset, and cancelling the name
            // dialog counts as backing out of the whole question.
            return SaveWorkingPresetAs() == IDOK ? answer : 2;
        }
        // The preset's own file: a name cut to 20 characters would make a
        // second one. With no preset selected there is nothing to save to.
        if (!pManager->SaveWorkingToSelected()) {
            LXLOG(L"[CDialogTiveoEditPreset::AskSaveChanges] preset %d: the changes are not saved\n", cur);
        }
        return answer;
    }
    // Only IDNO goes on without saving. Any other answer, such as closing the box, becomes 2, the
    // value of IDCANCEL.
    return answer == IDNO ? answer : 2;
}

INT_PTR CDialogTiveoEditPreset::SaveWorkingPresetAs() {
    CDialogTiveoSaveAs dlg(nullptr);
    dlg.SetVerticalOffset(-79);
    dlg.SetPresetName(MakeUniquePresetName());
    const INT_PTR result = dlg.DoModal();
    if (result != IDOK) {
        return result;
    }
    CString newName = dlg.GetPresetName();
    newName.Trim();
    CTiveoPresetManager* pManager = CTiveoPresetManager::GetInstance();
    CTiveoData* pWorking = pManager->GetCurrentPreset();
    // Has to come before CopyFrom, since the stored record gets no SetName of its own and takes
    // its name from the working copy.
    pWorking->SetName(newName);
    const CString path = MakePresetFilePath(newName);
    int existing = -1;
    if (pManager->FindPreset(newName, &existing)) {
        CTiveoData* pPreset = pManager->GetPreset(existing);
        pPreset->CopyFrom(pWorking);
        // Set after CopyFrom, so that this path stands whatever the copy brought along.
        pPreset->SetFilePath(path);
        SavePresetFile(path, pPreset);
        // The edits now live in a stored preset, so the working copy no longer counts as unsaved.
        pWorking->SetModified(FALSE);
        return result;
    }
    auto pRecord = std::make_unique<CTiveoData>();
    pRecord->CopyFrom(pWorking);
    pRecord->SetFilePath(path);
    SavePresetFile(path, pRecord.get());
    pWorking->SetModified(FALSE);
    // Record and row are both appended, which keeps the new row number equal to the new preset
    // index.
    pManager->AddPreset(pRecord.release());
    AddRow(newName);
    return result;
}

void CDialogTiveoEditPreset::OnExport() {
    // Reads the selection directly instead of through GetEditableSelection, because exporting
    // changes no preset and so is open to masters too.
    const int sel = m_listPresets.GetCurSel();
    if (sel < 0) {
        return;
    }
    CTiveoPresetManager* pManager = CTiveoPresetManager::GetInstance();
    const CString name = pManager->GetPresetName(sel);
    CDialogTiveoImportExport chooser(FALSE, nullptr);
    chooser.SetPresetName(name);
    if (chooser.DoModal() != IDOK) {
        return;
    }
    const CString target = chooser.GetFilePath();
    const CSkinContext& skin = SkinContextOf(this);
    // Invalid attributes are taken to mean that no such file exists, and the overwrite question is
    // skipped.
    if (::GetFileAttributesW(target) != INVALID_FILE_ATTRIBUTES &&
        ShowMessage(L"IDS_TIVEO_Title_PRESET_Export",
                    FormatNoticeText(skin.GetStringByKey(L"IDS_TIVEO_MESSAGE_PRESET_export_file_existed"), {name}),
                    1) != IDOK) {
        return;
    }
    CTiveoData* pPreset = pManager->GetPreset(sel);
    // A record may not have been read from its file yet, so it is loaded first; otherwise empty
    // values would be exported.
    BOOL ok = pPreset != nullptr && (pPreset->IsLoaded() || LoadPresetFile(pPreset->GetFilePath(), pPreset));
    if (ok) {
        // The chosen name goes on a temporary copy, so the exported file carries it while the
        // stored preset keeps its own. m_bChanged is left alone for the same reason.
        CTiveoData copy;
        copy.CopyFrom(pPreset);
        copy.SetName(chooser.GetPresetName());
        ok = SavePresetFile(target, &copy);
    }
    if (!ok) {
        ShowMessage(L"IDS_TIVEO_Title_PRESET_Export", skin.GetStringByKey(L"IDS_TIVEO_MESSAGE_PRESET_export_fail"), 0);
    }
}

void CDialogTiveoEditPreset::OnDestroy() {
    CSkinDialog::OnDestroy();
    // Undoes the push made in OnInitDialog; without it the skin context would keep a pointer to a
    // dialog that is gone.
    if (m_bInOpenDialogList) {
        SkinContextOf(this).PopOpenDialog(this);
    }
    m_fontDialog.DeleteObject();
}
