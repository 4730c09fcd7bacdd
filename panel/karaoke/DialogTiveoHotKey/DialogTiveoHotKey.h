// The hot-key dialog: the five functions of the hot-key table in a skinned
// list, each with its key combination, which the user retypes on the
// selected row (a modifier then a named key, or F1..F12 alone). Refused
// combinations get a notice; the table changes only on OK.
#pragma once

#include "SkinButton.h"
#include "SkinDialog.h"
#include "SkinListBox.h"
#include "TiveoHotKey.h"

#include <imm.h>

#include <memory>

class CDialogTiveoMessage;

// Sent by the main window before it ends the dialog from outside: ends the
// notice the key capture shows, if any.
const UINT WM_HOTKEYDLG_CLOSE_NOTICE = 0x760;

class CDialogTiveoHotKey : public CSkinDialog {
public:
    static const UINT kCloseId = 1001;
    static const UINT kCancelId = 3060;
    static const UINT kOkId = 3061;
    static const UINT kListId = 3070;
    static const int kRows = 5;

    explicit CDialogTiveoHotKey(CWnd* pParent = nullptr);
    ~CDialogTiveoHotKey() override;

    BOOL PreTranslateMessage(MSG* pMsg) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    BOOL OnInitDialog() override;

    CDialogTiveoMessage* m_pOpenNotice = nullptr;

protected:
    void CreateControls();
    void OnDone();
    void OnCancelButton();
    void OnListSelChange();
    void OnActivateApp(BOOL bActive, DWORD dwThreadId);
    void OnPaint();
    void OnDestroy();

    std::unique_ptr<CxSkinListBox> m_pList;

private:
    // The capture phase is the list caret's: 0 before the key text, 1 after
    // the modifier, 2 at the end.
    int GetPhase() const;
    void SetPhase(int nPhase);
    // Shows a notice of the key named (an empty caption for none); its result.
    INT_PTR ShowNotice(const CString& text, BOOL bDefaultCaption = TRUE);
    // After a notice the user answered: the list blinks again.
    void ResumeCapture();
    // Shows the working item on the selected row; FALSE when its keys have no
    // text (the key press then goes on).
    BOOL UpdateRow();

    BOOL m_bInOpenDialogList = TRUE;
    CxSkinButton m_btnClose;
    CxSkinButton m_btnOk;
    CxSkinButton m_btnCancel;
    CFont m_fontDialog;
    CRect m_rcTitle{25, 15, 275, 35};
    CString m_strTitle;
    int m_nSelected = -1;
    int m_nRows = 0;
    CTiveoHotKeyItem m_rowItems[kRows];
    CTiveoHotKeyItem m_workItem;
    BOOL m_bKeyTextValid = FALSE;
    BOOL m_bChanged[kRows] = {};
    HIMC m_hImc = nullptr;

    DECLARE_MESSAGE_MAP()
};
