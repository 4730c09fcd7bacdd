// The karaoke preset organiser: the list of every preset, masters first,
// with remove, rename, import and export. Each operation takes effect on
// disk and in the preset manager at once; the dialog ends with IDOK once
// one has changed something, whichever way it is closed. Masters cannot be
// removed or renamed, and no import may take a master's name.
#pragma once

#include "GraphicControls.h"
#include "SkinButton.h"
#include "SkinDialog.h"

class CDialogTiveoEditPreset : public CSkinDialog {
public:
    static const UINT kCloseId = 1001;
    static const UINT kCancelId = 3060;
    static const UINT kDoneId = 3061;
    static const UINT kRemoveId = 3062;
    static const UINT kRenameId = 3063;
    static const UINT kImportId = 3064;
    static const UINT kExportId = 3065;
    static const UINT kListId = 3070;
    static const int kRowHeight = 18;

    explicit CDialogTiveoEditPreset(CWnd* pParent);
    ~CDialogTiveoEditPreset() override;

    // Whether an import replaced an existing preset.
    BOOL IsPresetListChanged() const { return m_bPresetReplaced; }

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnInitDialog() override;
    void OnPaint();
    void OnDestroy();
    void OnCloseButtons();

    void CreateControls();
    void OnRemove();
    void OnRename();
    void OnImport();
    void OnExport();
    // Asks about the working preset's unsaved changes before an imported
    // preset is selected; 2 when the user backs out, else the answer (1
    // when nothing was asked).
    INT_PTR AskSaveChanges();
    // Saves the working copy as a new preset under a name the user gives;
    // the save-as dialog's result.
    INT_PTR SaveWorkingPresetAs();
    void EndWithResult();

    BOOL m_bInOpenDialogList = TRUE;
    CxSkinButton m_btnClose;
    CxSkinButton m_btnDone;
    CxSkinButton m_btnRemove;
    CxSkinButton m_btnCancel;
    CxSkinButton m_btnRename;
    CxSkinButton m_btnImport;
    CxSkinButton m_btnExport;
    CExtListBox m_listPresets;
    CFont m_fontDialog;
    CRect m_rcTitle{30, 15, 280, 35};
    CString m_strTitle;
    BOOL m_bChanged = FALSE;
    BOOL m_bPresetReplaced = FALSE;

private:
    // A karaoke message box over the dialog, 79 pixels up.
    INT_PTR ShowMessage(const CString& captionKey, const CString& message, int nMode);
    // The selected row and its preset's name; FALSE without a selection, or
    // for a master, after its notice under the caption.
    BOOL GetEditableSelection(LPCWSTR captionKey, LPCWSTR masterKey, int* pSel, CString* pName);
    void AddRow(const CString& name);
    // The preset of the name is made current, or the last one when none has it.
    void SelectImported(const CString& name);

    DECLARE_MESSAGE_MAP()
};
