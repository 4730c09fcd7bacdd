// The karaoke side's skinned question and notice box: a caption, a wrapped
// message and one or two answer buttons on the save dialog's background.
// Mode 0 is a notice (OK), mode 1 yes/cancel, mode 2 yes/no; yes and Enter
// (the framework's OK) give IDOK, the other answer, the close button and Esc IDCANCEL in mode 1
// and IDNO in modes 0 and 2.
#pragma once

#include "SkinButton.h"
#include "SkinDialog.h"

class CDialogTiveoMessage : public CSkinDialog {
public:
    // Control ids.
    static const UINT kNoId = 3052;
    static const UINT kCloseId = 1001;
    static const UINT kCancelId = 3050;
    static const UINT kYesId = 3051;

    explicit CDialogTiveoMessage(CWnd* pParent);
    ~CDialogTiveoMessage() override;

    void SetCaption(const CString& caption) { m_strCaption = caption; }
    void SetMessage(const CString& message) { m_strMessage = message; }
    const CString& GetCaption() const { return m_strCaption; }
    const CString& GetMessage() const { return m_strMessage; }
    // 0, 1 or 2; any other mode leaves only the close button.
    void SetButtonMode(int nMode) { m_nButtonMode = nMode; }
    // Not 0: the box is centred over its parent and moved down this far.
    void SetVerticalOffset(int nOffset) { m_nVerticalOffset = nOffset; }

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnInitDialog() override;
    void OnPaint();
    void OnDestroy();

private:
    void CreateButtons();

    BOOL m_bInOpenDialogList = TRUE;
    CxSkinButton m_btnNo;
    CxSkinButton m_btnClose;
    CxSkinButton m_btnCancel;
    CxSkinButton m_btnYes;
    CFont m_fontText;
    CString m_strCaption;
    CRect m_rcCaption;
    CString m_strMessage;
    CRect m_rcMessage;
    int m_nButtonMode = 1;
    int m_nVerticalOffset = 0;

    DECLARE_MESSAGE_MAP()
};

// A karaoke message box over the dialog, 79 pixels up; its answer.
INT_PTR ShowTiveoMessage(CWnd* pParent, const CString& caption, const CString& message, int nMode);
// The frame the message box and the save-as dialog share: the dialog font,
// the save dialog's background with rounded corners, the place over the
// parent (centred and moved down by nOffset, the main window standing in
// for a parent without a window; not moved for 0) and the close button.
void InitSaveDialogFrame(CSkinDialog* pDlg, CFont& font, int nOffset, CxSkinButton& closeButton);
// The karaoke dialogs' font: its pixel size does not follow the screen's
// dots per inch.
void CreateTiveoDialogFont(const CSkinContext& skin, CFont& font);
// The close button of the karaoke dialogs at the top right corner, on the
// dialog's background, with that id.
void CreateTiveoCloseButton(CxSkinButton& button, CSkinDialog* pDlg, UINT nId);
// An answer button of the karaoke dialogs with the save dialog's faces.
void CreateTiveoAnswerButton(CxSkinButton& button, CSkinDialog* pDlg, const CString& text, const RECT& rc, UINT nId);
