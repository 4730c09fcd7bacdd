// The skinned file chooser of the preset organiser: a drive list, the
// current folder's sub-folders and preset files, a name edit and a fixed
// type field. It checks the name (and, importing, that the file exists)
// and hands the caller the name and the full path; it reads and writes no
// file itself. Each drive letter remembers the folder last shown on it.
#pragma once

#include "SkinButton.h"
#include "SkinDialog.h"

#include <memory>

class CExtListBox;

class CDialogTiveoImportExport : public CSkinDialog {
public:
    static const UINT kCloseId = 1001;
    static const UINT kDriveListId = 3503;
    static const UINT kFileListId = 3504;
    static const UINT kNameId = 3505;
    static const UINT kTypeId = 3506;
    static const int kDrives = 26;

    CDialogTiveoImportExport(BOOL bImport, CWnd* pParent);
    ~CDialogTiveoImportExport() override;

    // The name offered in the name edit.
    void SetPresetName(const CString& name);
    // The accepted name, trimmed and without the ".preset" extension.
    CString GetPresetName() const { return m_strPresetName; }
    // The current folder, the name and ".preset".
    CString GetFilePath() const { return m_strFilePath; }

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnOK() override;
    // The folder shown first: the user's documents folder.
    virtual CString GetStartFolder() const;
    void OnPaint();
    void OnDestroy();
    HBRUSH OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor);

    CString m_strFolder;
    CString m_strDriveFolder[kDrives];
    std::unique_ptr<CListBox> m_pDriveList;
    std::unique_ptr<CExtListBox> m_pFileList;

private:
    void CreateControls();
    void DrawStatics();
    void RefreshFileList();
    // Remembers the folder for its drive letter; a folder without one (a
    // network path) has no slot.
    void RememberFolder(const CString& folder);
    void OnDriveSelected();
    void OnFileSelected();
    void OnFileDoubleClicked();
    INT_PTR ShowNotice(const CString& caption, const CString& message);

    BOOL m_bImport;
    BOOL m_bPathTooLong = FALSE;
    CFont m_fontDialog;
    CString m_strTitle;
    CRect m_rcTitle;
    CRect m_rcFolder;
    CRect m_rcNameLabel;
    CRect m_rcTypeLabel;
    CEdit m_editName;
    CEdit m_editType;
    CBrush m_brushEdit;
    CxSkinButton m_btnClose;
    CxSkinButton m_btnCancel;
    CxSkinButton m_btnOk;
    CString m_strPresetName;
    CString m_strFilePath;

    DECLARE_MESSAGE_MAP()
};
