// The name entry for saving the working preset as a new one or renaming a
// preset. Done (or Enter) accepts a name only when it is not empty, has no
// character a file name refuses, is no master's name in any case, and is new
// (or, saving, the user agrees to overwrite); every refusal is told in a
// karaoke message box and the dialog stays open. IDOK with the accepted
// name, IDNO when the user gives up.
#pragma once

#include "MyEdit.h"
#include "SkinButton.h"
#include "SkinDialog.h"

class CDialogTiveoSaveAs : public CSkinDialog {
public:
    static const UINT kEditId = 3052;
    static const UINT kCloseId = 1001;
    static const UINT kCancelId = 3050;
    static const UINT kDoneId = 3051;
    static const int kNameLimit = 20;

    explicit CDialogTiveoSaveAs(CWnd* pParent);
    ~CDialogTiveoSaveAs() override;

    void SetPresetName(const CString& name) { m_strPresetName = name; }
    CString GetPresetName() const { return m_strPresetName; }
    void SetVerticalOffset(int nOffset) { m_nVerticalOffset = nOffset; }

    BOOL m_bSaveAs = TRUE;

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnInitDialog() override;
    void OnPaint();
    void OnDestroy();
    void OnNameChange();
    // A refusal in a notice box with the dialog's caption; FALSE when there
    // is nothing to refuse.
    BOOL RefuseName();
    BOOL CanEnd();

private:
    void CreateControls();
    CString Caption() const { return m_bSaveAs ? m_strSaveAsCaption : m_strRenameCaption; }

    BOOL m_bInOpenDialogList = TRUE;
    CxSkinButton m_btnClose;
    CxSkinButton m_btnDone;
    CxSkinButton m_btnCancel;
    CMyEdit m_editName;
    CFont m_font;
    CRect m_rcCaption{30, 15, 280, 35};
    CRect m_rcLabel{30, 55, 90, 75};
    CString m_strSaveAsCaption;
    CString m_strRenameCaption;
    CString m_strLabel;
    CString m_strPresetName;
    BOOL m_bSelectOnFirstPaint = TRUE;
    int m_nVerticalOffset = 0;

    DECLARE_MESSAGE_MAP()
};
