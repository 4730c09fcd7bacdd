// The skinned warning box the main window fills in and runs modally.
#pragma once

#include "MessageDlg.h"

class CWarningDlg : public CMessageDlg {
public:
    explicit CWarningDlg(CWnd* pParent = nullptr) : CMessageDlg(pParent) {}
};
