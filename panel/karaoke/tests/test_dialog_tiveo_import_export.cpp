// The preset file chooser under a real desktop: the names it refuses and
// the extension it strips, what a folder lists, the way up and the folder
// each drive remembers, and a network start folder, which has no drive.
#include "DialogTiveoImportExport.h"
#include "DialogTiveoMessage.h"
#include "KestroAudioCenter.h"
#include "karaoke_dialog_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

using namespace uitest;

namespace {

class CChooserUnderTest : public CCountingDialog<CDialogTiveoImportExport> {
public:
    CChooserUnderTest(BOOL bImport, const CString& start) : CCountingDialog(bImport, nullptr), m_strStart(start) {}
    CString Folder() const { return m_strFolder; }
    CString Remembered(int slot) const { return m_strDriveFolder[slot]; }

protected:
    CString GetStartFolder() const override { return m_strStart; }

private:
    CString m_strStart;
};

class ImportExportTest : public KaraokeDialogTest {
protected:
    void SetUp() override {
        KaraokeDialogTest::SetUp();
        m_strA = m_strAppData + L"chooser\\a\\";
        m_strB = m_strA + L"b\\";
        ::SHCreateDirectoryExW(nullptr, m_strB + L"sub", nullptr);
        ::SHCreateDirectoryExW(nullptr, m_strB + L"secret", nullptr);
        ::SetFileAttributesW(m_strB + L"secret", FILE_ATTRIBUTE_HIDDEN);
        for (const wchar_t* name : {L"song.preset", L"notes.txt"}) {
            HANDLE f = ::CreateFileW(m_strB + name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            ::CloseHandle(f);
        }
    }
    INT_PTR Run(CChooserUnderTest& dlg, const std::function<void(HWND)>& act) {
        return RunKaraokeDialog(dlg, CDialogTiveoImportExport::kFileListId, act);
    }

    CString m_strA;
    CString m_strB;
};

// Exporting: an empty name, one with a forbidden character and a master's
// name in other letters are refused with the dialog left open; a name typed
// with the extension in capitals is taken without it.
TEST_F(ImportExportTest, ExportRefusesBadAndMasterNamesAndStripsTheExtension) {
    CChooserUnderTest dlg(FALSE, m_strB);
    dlg.SetPresetName(L"Mine");
    std::vector<bool> refused;
    std::atomic<bool> shot{false};
    EXPECT_EQ(Run(dlg,
                  [&](HWND h) {
                      RECT frame;
                      ::GetWindowRect(h, &frame);
                      ShowPainted(h);
                      shot = SaveScreenshot(frame, SCREENSHOT_DIR L"\\tiveo_export.png");
                      for (const wchar_t* name : {L"", L"a:b", L"..\\x", L"BALLAD_pro"}) {
                          CommitEdit(h, CDialogTiveoImportExport::kNameId, name);
                          refused.push_back(CloseNotice(h, std::wstring(name) == L"BALLAD_pro"
                                                               ? CString(SCREENSHOT_DIR L"\\tiveo_export_master.png")
                                                               : CString()));
                      }
                      CommitEdit(h, CDialogTiveoImportExport::kNameId, L"Mine.PRESET");
                  }),
              IDOK);
    EXPECT_TRUE(shot.load());
    EXPECT_EQ(refused, std::vector<bool>(4, true));
    EXPECT_EQ(dlg.GetPresetName(), L"Mine");
    EXPECT_EQ(dlg.GetFilePath(), m_strB + L"Mine.preset");
}

// Importing: the folder lists "[..]", its visible sub-folder and its
// preset file, not the hidden folder or the text file; a missing file and
// a master's name are refused; a picked file is taken by its name.
TEST_F(ImportExportTest, ImportListsPresetFilesAndNeedsAnExistingOne) {
    CChooserUnderTest dlg(TRUE, m_strB);
    std::vector<std::wstring> listed;
    std::vector<bool> refused;
    std::wstring picked;
    EXPECT_EQ(Run(dlg,
                  [&](HWND h) {
                      HWND list = ::GetDlgItem(h, CDialogTiveoImportExport::kFileListId);
                      listed = ListTexts(list);
                      for (const wchar_t* name : {L"missing", L"Rock"}) {
                          CommitEdit(h, CDialogTiveoImportExport::kNameId, name);
                          refused.push_back(CloseNotice(h));
                      }
                      ClickRow(list, L"song.preset");
                      picked = ItemText(h, CDialogTiveoImportExport::kNameId);
                      RECT frame;
                      ::GetWindowRect(h, &frame);
                      SaveScreenshot(frame, SCREENSHOT_DIR L"\\tiveo_import.png");
                      ClickControl(h, IDOK);
                  }),
              IDOK);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::wstring>{L"[..]", L"[sub]", L"song.preset"}));
    EXPECT_EQ(refused, std::vector<bool>(2, true));
    EXPECT_EQ(picked, L"song.preset");
    EXPECT_EQ(dlg.GetPresetName(), L"song");
    EXPECT_EQ(dlg.GetFilePath(), m_strB + L"song.preset");
}

// "[..]" goes one folder up; a drive's root offers no "[..]"; each drive
// comes back to the folder last shown on it.
TEST_F(ImportExportTest, FoldersGoUpAndEachDriveRemembersItsLast) {
    const CString home = m_strB.Left(2);
    const CString other = home.CompareNoCase(L"Z:") == 0 ? L"C:" : L"Z:";
    CChooserUnderTest dlg(TRUE, m_strB);
    CString up, atOther, back;
    std::vector<std::wstring> otherListed;
    Run(dlg, [&](HWND h) {
        HWND files = ::GetDlgItem(h, CDialogTiveoImportExport::kFileListId);
        HWND drives = ::GetDlgItem(h, CDialogTiveoImportExport::kDriveListId);
        ClickRow(files, L"[..]", true);
        Settle(h);
        up = dlg.Folder();
        ClickRow(drives, other);
        Settle(h);
        atOther = dlg.Folder();
        otherListed = ListTexts(files);
        RECT frame;
        ::GetWindowRect(h, &frame);
        SaveScreenshot(frame, SCREENSHOT_DIR L"\\tiveo_import_drive.png");
        ClickRow(drives, home);
        Settle(h);
        back = dlg.Folder();
        Tap(VK_ESCAPE);
    });
    EXPECT_EQ(up, m_strA);
    EXPECT_EQ(atOther, other + L"\\");
    EXPECT_EQ(std::count(otherListed.begin(), otherListed.end(), L"[..]"), 0);
    EXPECT_EQ(back, m_strA);
}

// A network folder has no drive letter: it takes no drive's slot, and the
// drives keep their roots.
TEST_F(ImportExportTest, ANetworkStartFolderTakesNoDriveSlot) {
    CChooserUnderTest dlg(TRUE, L"\\\\server\\share\\");
    CString atStart, atDrive;
    Run(dlg, [&](HWND h) {
        Settle(h);
        atStart = dlg.Folder();
        ClickRow(::GetDlgItem(h, CDialogTiveoImportExport::kDriveListId), L"C:");
        Settle(h);
        atDrive = dlg.Folder();
        Tap(VK_ESCAPE);
    });
    EXPECT_EQ(atStart, L"\\\\server\\share\\");
    EXPECT_EQ(atDrive, L"C:\\");
    for (int slot = 0; slot < CDialogTiveoImportExport::kDrives; ++slot) {
        const CString remembered = dlg.Remembered(slot);
        EXPECT_TRUE(remembered.IsEmpty() || remembered.GetLength() == 3) << remembered.GetString();
    }
}

}  // namespace
