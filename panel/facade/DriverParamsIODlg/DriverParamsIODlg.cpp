/*
 * Runs a small dialog whose buttons save the device's settings to a fixed file, load them from a
 * file the user picks, or restore the backup, all through the driver facade.
 */
#include "DriverParamsIODlg.h"

#include "DriverInstance2.h"

#include <afxdlgs.h>

const wchar_t CDriverParamsIODlg::kSaveFolder[] = L"c:\\temp";

BEGIN_MESSAGE_MAP(CDriverParamsIODlg, CDialog)
ON_BN_CLICKED(IDC_SAVE_TO_FILE, &CDriverParamsIODlg::OnSaveToFile)
ON_BN_CLICKED(IDC_READ_FROM_FILE, &CDriverParamsIODlg::OnReadFromFile)
ON_BN_CLICKED(IDC_RESTORE, &CDriverParamsIODlg::OnRestore)
END_MESSAGE_MAP()

BOOL CDriverParamsIODlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // Taken before a button can be pressed, so Restore has something to return to; an existing
    // backup is kept.
    CDriverInstance2::GetInstance()->BackupCurrentParams();
    return TRUE;
}

void CDriverParamsIODlg::OnSaveToFile() {
    CDriverInstance2::GetInstance()->SaveParamsFile(CString(kSaveFolder) + L"\\ch.dat");
}

void CDriverParamsIODlg::OnReadFromFile() {
    CFileDialog dialog(TRUE, nullptr, nullptr, OFN_EXPLORER | OFN_FILEMUSTEXIST, L"Driver Params Files (*.dat)|*.dat||",
                       this);
    if (dialog.DoModal() == IDOK) {
        CDriverInstance2::GetInstance()->LoadParamsFile(dialog.GetPathName());
    }
}

void CDriverParamsIODlg::OnRestore() {
    CDriverInstance2::GetInstance()->RestoreCurrentParams();
}
