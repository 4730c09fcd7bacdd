// The skinned notice with a "do not remind me again" check box: kind 2 is the
// microphone notice the karaoke page shows before it switches a microphone
// effect on while the microphone is not being recorded.
#pragma once

#include "MessageDlg.h"

#include <memory>

enum : int {
    NOTICE_KIND_MICROPHONE = 2,
};

class CNoticeDlg : public CMessageDlg {
public:
    static const UINT kNotRemindId = 1000;

    CNoticeDlg(int nKind, CWnd* pParent = nullptr);
    ~CNoticeDlg() override;

    BOOL OnInitDialog() override;

    int m_nKind;
    CString m_strTitle;
    CFont m_font;
    int m_nCreatedControls = 0;

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnPaint();
    void OnDestroy();
    HBRUSH OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor);

private:
    std::unique_ptr<CButton> m_pNotRemind;
    CBrush m_brushSkin;  // the skin under the check box

    DECLARE_MESSAGE_MAP()
};
