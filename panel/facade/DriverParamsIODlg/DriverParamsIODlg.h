// The service dialog that saves the card's parameters to a file, reads one
// back or restores the start-up backup.
#pragma once

#include <afxwin.h>

class CDriverParamsIODlg : public CDialog {
public:
    enum { IDD = 139 };
    enum { IDC_SAVE_TO_FILE = 1007, IDC_READ_FROM_FILE = 1008, IDC_RESTORE = 1009 };

    explicit CDriverParamsIODlg(CWnd* pParent = nullptr) : CDialog(IDD, pParent) {}

    // The folder "Save To File" writes "ch.dat" into.
    static const wchar_t kSaveFolder[];

protected:
    BOOL OnInitDialog() override;
    void OnSaveToFile();
    void OnReadFromFile();
    void OnRestore();

    DECLARE_MESSAGE_MAP()
};
