// The preset organiser under a real desktop, driven by real clicks and keys:
// masters refused, removal and rename on disk and in the preset manager, a
// rename whose file cannot move, imports (new, over an existing preset,
// refused names, a damaged file), an export read back byte for byte, and
// the result the ways out give.
#include "DialogTiveoEditPreset.h"
#include "DialogTiveoImportExport.h"
#include "DialogTiveoMessage.h"
#include "DialogTiveoSaveAs.h"
#include "DrawHelpers.h"
#include "KestroAudioCenter.h"
#include "karaoke_dialog_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace uitest;

namespace {

// Gives the tests the dialog's IsPresetListChanged flag. The tests expect it TRUE after an import
// has replaced an existing preset, and FALSE after an import that adds one or after a removal.
class COrganiserUnderTest : public CCountingDialog<CDialogTiveoEditPreset> {
public:
    COrganiserUnderTest() : CCountingDialog(nullptr) {}
    BOOL Replaced() const { return IsPresetListChanged(); }
};

const wchar_t* const kMasters[] = {L"ballad.preset", L"Rock.preset", L"Special.preset", L"ballad_Pro.preset",
                                   L"Rock_Pro.preset"};

// Reads the raw bytes. A file that cannot be opened gives an empty vector, so a comparison of two
// files also needs a check that the bytes are not empty.
std::vector<char> FileBytes(const CString& path) {
    std::ifstream in(path.GetString(), std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const CString& path) {
    return ::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// The names in list order. Comparing two of these lists shows a moved preset as well as an added
// or missing one.
std::vector<std::wstring> ManagerNames() {
    CTiveoPresetManager* pManager = CTiveoPresetManager::GetInstance();
    std::vector<std::wstring> names;
    for (int i = 0; i < pManager->GetPresetCount(); ++i) {
        names.push_back(pManager->GetPresetName(i).GetString());
    }
    return names;
}

class EditPresetTest : public KaraokeDialogTest {
protected:
    // The files have to be in their folders before LoadPresets, which builds the manager's list
    // from them. Mine and Yours are copies of ballad, so an import of Rock's content over one of
    // them can be told from the old content.
    void SetUp() override {
        KaraokeDialogTest::SetUp();
        CopyFactory({kMasters[0], kMasters[1], kMasters[2], kMasters[3], kMasters[4]});
        m_strStore = GetPresetStoreFolder();
        for (const wchar_t* name : {L"Mine", L"Yours"}) {
            ASSERT_TRUE(::CopyFileW(m_strFactory + L"ballad.preset", m_strStore + name + L".preset", FALSE));
        }
        ASSERT_TRUE(CTiveoPresetManager::GetInstance()->LoadPresets());
        m_strDocuments = GetMyDocumentsFolder();
        // File names are appended straight to this folder, so it must end with a backslash.
        if (m_strDocuments.Right(1) != L"\\")
            m_strDocuments += L"\\";
        ::SHCreateDirectoryExW(nullptr, m_strDocuments, nullptr);
    }
    // The files placed in the documents folder are deleted by path before the base class tears
    // down. The result of a deletion is ignored, as a test may have stopped before it made the
    // file.
    void TearDown() override {
        for (const CString& path : m_outside) {
            ::DeleteFileW(path);
        }
        KaraokeDialogTest::TearDown();
    }
    // A file the chooser offers, removed after the test.
    CString Outside(const CString& path) {
        // The path is noted before the caller creates the file, so the file is removed even when a
        // later assertion ends the test.
        m_outside.push_back(path);
        return path;
    }
    // The preset's index in the manager's list. A missing name records a failure and gives -1
    // without ending the test.
    int Row(const wchar_t* name) {
        int index = -1;
        EXPECT_TRUE(CTiveoPresetManager::GetInstance()->FindPreset(name, &index)) << CString(name).GetString();
        return index;
    }
    // Shows the dialog and lets act drive it through its window. The value returned is the
    // dialog's own result, which the tests compare with IDOK or IDCANCEL.
    INT_PTR Run(COrganiserUnderTest& dlg, const std::function<void(HWND)>& act) {
        return RunKaraokeDialog(dlg, CDialogTiveoEditPreset::kListId, act);
    }
    static HWND List(HWND h) { return ::GetDlgItem(h, CDialogTiveoEditPreset::kListId); }
    static void Shot(HWND h, const wchar_t* name) {
        RECT frame;
        ::GetWindowRect(h, &frame);
        // The window is brought up and painted before the capture, so that the picture shows
        // finished controls.
        ShowPainted(h);
        SaveScreenshot(frame, CString(SCREENSHOT_DIR) + L"\\" + name);
    }
    // Opens the chooser with the button, types the name into it and
    // accepts once the edit holds it (the chooser answers a name it finds no
    // file for with a notice); false when the chooser did not come or did not
    // close.
    static bool ChooseFile(HWND h, UINT button, const wchar_t* name) {
        ClickControl(h, button);
        HWND chooser = WaitForForeground(CDialogTiveoImportExport::kFileListId, h);
        if (chooser == nullptr)
            return false;
        const UINT edit = CDialogTiveoImportExport::kNameId;
        ReplaceEditText(chooser, edit, name);
        // Enter must not arrive before the whole name is in the edit, or the chooser would accept
        // part of it. A mismatch is printed and the attempt goes on; whether the chooser closes
        // decides the result.
        if (!WaitUntil([&] { return ItemText(chooser, edit) == name; }))
            std::fprintf(stderr, "ChooseFile: the name edit reads \"%ls\", not \"%ls\"\n",
                         ItemText(chooser, edit).c_str(), name);
        Tap(VK_RETURN);
        // A chooser that accepts the name closes. One that answers with a notice stays open, and
        // the wait runs out.
        if (WaitUntil([&] { return !::IsWindow(chooser); }))
            return true;
        // The text in the edit and the order of the windows show what kept the chooser open, for
        // instance a notice lying above it.
        std::fprintf(stderr, "ChooseFile: the chooser stays with \"%ls\" typed; shown, top first:%s\n",
                     ItemText(chooser, edit).c_str(), ShownWindowsTopFirst().c_str());
        return false;
    }

    CString m_strStore;
    CString m_strDocuments;
    std::vector<CString> m_outside;
};

// Remove, rename and import over a master each show their notice and change
// nothing; Done with nothing changed gives IDCANCEL.
TEST_F(EditPresetTest, MastersAreRefusedForRemoveRenameAndImport) {
    // The file really exists, so the chooser finds it and the refusal can come just from its name.
    // The name differs from the master Rock_Pro in case alone.
    ASSERT_TRUE(::CopyFileW(m_strFactory + L"Rock.preset", Outside(m_strDocuments + L"ROCK_PRO.preset"), FALSE));
    const std::vector<std::wstring> before = ManagerNames();
    std::vector<bool> refused;
    COrganiserUnderTest dlg;
    EXPECT_EQ(Run(dlg,
                  [&](HWND h) {
                      Shot(h, L"tiveo_organiser.png");
                      ClickRow(List(h), L"Rock");
                      ClickControl(h, CDialogTiveoEditPreset::kRemoveId);
                      refused.push_back(CloseNotice(h, SCREENSHOT_DIR L"\\tiveo_organiser_master.png"));
                      // The refused removal leaves Rock selected, so rename acts on the same
                      // master without another click on the row.
                      ClickControl(h, CDialogTiveoEditPreset::kRenameId);
                      refused.push_back(CloseNotice(h));
                      // The chooser itself refuses a master's name in any case.
                      ClickControl(h, CDialogTiveoEditPreset::kImportId);
                      HWND chooser = WaitForForeground(CDialogTiveoImportExport::kFileListId, h);
                      CommitEdit(chooser, CDialogTiveoImportExport::kNameId, L"ROCK_PRO");
                      // This notice belongs to the chooser, not to the organiser, so it is looked
                      // for above that window.
                      refused.push_back(CloseNotice(chooser));
                      Tap(VK_ESCAPE);
                      // The organiser can take the click on Done once the chooser is gone.
                      WaitUntil([&] { return !::IsWindow(chooser); });
                      ClickControl(h, CDialogTiveoEditPreset::kDoneId);
                  }),
              IDCANCEL);
    // One entry for each notice, in the order remove, rename, import. Comparing the whole vector
    // requires that each of them was shown and closed.
    EXPECT_EQ(refused, std::vector<bool>(3, true));
    EXPECT_EQ(ManagerNames(), before);
    for (const wchar_t* name : kMasters) {
        EXPECT_TRUE(Exists(m_strFactory + name)) << CString(name).GetString();
    }
}

// Removing the last row asks, deletes the file and selects the new last
// row; Cancel afterwards still gives IDOK.
TEST_F(EditPresetTest, RemovingTheLastRowSelectsTheNewLastAndCancelGivesOk) {
    // The index of the last row is also the number of rows left after the removal. With seven
    // presets it is 6: six rows remain and row 5 is selected.
    const int last = CTiveoPresetManager::GetInstance()->GetPresetCount() - 1;
    const CString lastName = CTiveoPresetManager::GetInstance()->GetPresetName(last);
    LRESULT selected = -1, rows = -1;
    bool asked = false;
    COrganiserUnderTest dlg;
    EXPECT_EQ(Run(dlg,
                  [&](HWND h) {
                      // The last row has to be one of the user's presets, because a master would
                      // be refused. That is also why the file is looked for in the store folder
                      // below.
                      ClickRow(List(h), lastName);
                      ClickControl(h, CDialogTiveoEditPreset::kRemoveId);
                      asked = AnswerBox(h, CDialogTiveoMessage::kYesId);
                      // The list is read after the dialog has dealt with the answer, otherwise it
                      // could still show the removed row.
                      Settle(h);
                      selected = ::SendMessageW(List(h), LB_GETCURSEL, 0, 0);
                      rows = ::SendMessageW(List(h), LB_GETCOUNT, 0, 0);
                      // The removal has already reached the disk and the manager, so Cancel cannot
                      // take it back and the result still reports a change.
                      ClickControl(h, CDialogTiveoEditPreset::kCancelId);
                  }),
              IDOK);
    EXPECT_TRUE(asked);
    EXPECT_EQ(rows, last);
    EXPECT_EQ(selected, last - 1);
    EXPECT_EQ(CTiveoPresetManager::GetInstance()->GetPresetCount(), last);
    EXPECT_FALSE(Exists(m_strStore + lastName + L".preset"));
    EXPECT_FALSE(dlg.Replaced());
}

// Renaming the current preset renames the working copy too, moves the file
// and writes the new name into it.
TEST_F(EditPresetTest, RenamingTheCurrentPresetRenamesWorkingCopyAndFile) {
    CTiveoPresetManager* pManager = CTiveoPresetManager::GetInstance();
    // Makes Mine the current preset before the dialog opens. The rename button is then clicked
    // without choosing a row, so the test also relies on the dialog opening with the current
    // preset selected.
    pManager->SelectPreset(Row(L"Mine"));
    std::vector<std::wstring> rows;
    COrganiserUnderTest dlg;
    EXPECT_EQ(Run(dlg,
                  [&](HWND h) {
                      ClickControl(h, CDialogTiveoEditPreset::kRenameId);
                      HWND name = WaitForForeground(CDialogTiveoSaveAs::kEditId, h);
                      if (name == nullptr)
                          return;
                      // Typed keys go to whatever has the focus, so the name edit must have it
                      // first.
                      WaitForFocus(name, CDialogTiveoSaveAs::kEditId);
                      TypeText(L"Renamed");
                      Tap(VK_RETURN);
                      WaitUntil([&] { return !::IsWindow(name); });
                      Settle(h);
                      rows = ListTexts(List(h));
                      Shot(h, L"tiveo_organiser_renamed.png");
                      ClickControl(h, CDialogTiveoEditPreset::kDoneId);
                  }),
              IDOK);
    const int index = Row(L"Renamed");
    // The preset may stand in another place under its new name. The current index has to follow it
    // there.
    EXPECT_EQ(index, pManager->GetCurrentIndex());
    EXPECT_EQ(rows, ManagerNames());
    // The working copy is a record apart from the one in the list, so its name is checked
    // separately from the file path of the listed record.
    EXPECT_EQ(pManager->GetCurrentPreset()->GetName(), L"Renamed");
    EXPECT_FALSE(Exists(m_strStore + L"Mine.preset"));
    EXPECT_EQ(pManager->GetPreset(index)->GetFilePath(), MakePresetFilePath(L"Renamed"));
    CString text;
    // Preset files are stored scrambled, so the name can be searched for just after reading the
    // file through this function.
    ASSERT_TRUE(ReadScrambledTextFile(MakePresetFilePath(L"Renamed"), &text));
    EXPECT_GE(text.Find(L"Renamed"), 0);
}

// A rename whose file cannot move (its file is gone) says so under the
// rename caption and leaves the record, the list and the files as they were.
TEST_F(EditPresetTest, ARenameWhoseFileCannotMoveChangesNothing) {
    // The file goes after the manager has loaded its list, so Yours still has a row and a record
    // but nothing on disk that could be moved.
    ASSERT_TRUE(::DeleteFileW(m_strStore + L"Yours.preset"));
    const std::vector<std::wstring> before = ManagerNames();
    std::vector<std::wstring> rows;
    bool told = false;
    COrganiserUnderTest dlg;
    EXPECT_EQ(Run(dlg,
                  [&](HWND h) {
                      ClickRow(List(h), L"Yours");
                      ClickControl(h, CDialogTiveoEditPreset::kRenameId);
                      HWND name = WaitForForeground(CDialogTiveoSaveAs::kEditId, h);
                      if (name == nullptr)
                          return;
                      WaitForFocus(name, CDialogTiveoSaveAs::kEditId);
                      TypeText(L"Moved");
                      Tap(VK_RETURN);
                      WaitUntil([&] { return !::IsWindow(name); });
                      // The name dialog accepts the new name and closes. The failure shows up when
                      // the file is to be moved, so the notice stands above the organiser.
                      told = CloseNotice(h, SCREENSHOT_DIR L"\\tiveo_organiser_rename_failed.png");
                      rows = ListTexts(List(h));
                      ClickControl(h, CDialogTiveoEditPreset::kDoneId);
                  }),
              IDCANCEL);
    EXPECT_TRUE(told);
    EXPECT_EQ(ManagerNames(), before);
    EXPECT_EQ(rows, before);
    // The record must keep its old path as well as its old name, or a later save would go to a
    // file the rename never made.
    EXPECT_EQ(CTiveoPresetManager::GetInstance()->GetPreset(Row(L"Yours"))->GetFilePath(),
              m_strStore + L"Yours.preset");
    EXPECT_FALSE(Exists(m_strStore + L"Moved.preset"));
}

// What an import does with the file and the name the chooser gives.
TEST_F(EditPresetTest, ImportsAddReplaceOrRefuse) {
    // The reference for what was imported. The good source files below are copies of the same Rock
    // preset, while Yours in the store still holds ballad.
    CTiveoData rock;
    ASSERT_TRUE(LoadPresetFile(m_strFactory + L"Rock.preset", &rock));
    ASSERT_TRUE(::CopyFileW(m_strFactory + L"Rock.preset", Outside(m_strDocuments + L"Fresh.preset"), FALSE));
    ASSERT_TRUE(::CopyFileW(m_strFactory + L"Rock.preset", Outside(m_strDocuments + L"Yours.preset"), FALSE));
    // "..\x" from the documents folder is a file beside it.
    ASSERT_TRUE(::CopyFileW(m_strFactory + L"Rock.preset", Outside(m_strDocuments + L"..\\x.preset"), FALSE));
    {
        // The stream lives in a block of its own, so the text is written out and the file closed
        // before the dialog tries to read it.
        std::ofstream broken(Outside(m_strDocuments + L"Broken.preset").GetString(), std::ios::binary);
        broken << "not a preset";
    }
    // kKept is the user's no to replacing a preset; kRefused is the organiser turning the file or
    // its name down with a notice. Both must leave the list as it was.
    enum Outcome { kAdded, kReplaced, kRefused, kKept };
    struct Case {
        const char* what;
        const wchar_t* typed;
        Outcome outcome;
        // The button that closes the box shown after the chooser, or 0 when no box is expected.
        UINT answer;
    } cases[] = {
        {"a new name", L"Fresh", kAdded, 0},
        {"an existing name, kept", L"Yours", kKept, CDialogTiveoMessage::kNoId},
        {"an existing name, replaced in place", L"Yours", kReplaced, CDialogTiveoMessage::kYesId},
        {"a name leaving the store", L"..\\x", kRefused, CDialogTiveoMessage::kYesId},
        {"a damaged file", L"Broken", kRefused, CDialogTiveoMessage::kYesId},
    };
    CTiveoPresetManager* pManager = CTiveoPresetManager::GetInstance();
    // The cases run on what the earlier ones left behind, so their order matters. The kept case
    // comes before the replaced one because it checks that Yours does not hold Rock's content yet.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::wstring> before = ManagerNames();
        const int yours = Row(L"Yours");
        std::vector<std::wstring> rows;
        // With no box expected there is nothing to answer, so this starts as true and the check
        // after the run still holds.
        bool chosen = false, answered = c.answer == 0;
        COrganiserUnderTest dlg;
        const INT_PTR result = Run(dlg, [&](HWND h) {
            chosen = ChooseFile(h, CDialogTiveoEditPreset::kImportId, c.typed);
            if (c.answer != 0)
                answered =
                    AnswerBox(h, c.answer,
                              c.outcome == kReplaced ? CString(SCREENSHOT_DIR L"\\tiveo_organiser_import_existed.png")
                                                     : CString());
            Settle(h);
            rows = ListTexts(List(h));
            // Every case leaves through Cancel, so IDOK shows that the import itself had already
            // changed something and IDCANCEL that nothing was changed.
            ClickControl(h, CDialogTiveoEditPreset::kCancelId);
        });
        EXPECT_TRUE(chosen);
        EXPECT_TRUE(answered);
        EXPECT_EQ(rows, ManagerNames());
        switch (c.outcome) {
        case kAdded:
            EXPECT_EQ(result, IDOK);
            EXPECT_EQ(ManagerNames().size(), before.size() + 1);
            // An imported preset becomes the current one, and the working copy then holds Rock's
            // values.
            EXPECT_EQ(pManager->GetCurrentIndex(), Row(L"Fresh"));
            EXPECT_TRUE(pManager->GetCurrentPreset()->IsSameAs(&rock));
            EXPECT_TRUE(Exists(m_strStore + L"Fresh.preset"));
            EXPECT_FALSE(dlg.Replaced());
            break;
        case kReplaced:
            EXPECT_EQ(result, IDOK);
            // The names and their order are the same as before, so the change shows in the
            // record's content and in the flag, not in the list.
            EXPECT_EQ(ManagerNames(), before);
            EXPECT_EQ(Row(L"Yours"), yours);
            EXPECT_TRUE(pManager->GetPreset(yours)->IsSameAs(&rock));
            EXPECT_EQ(pManager->GetCurrentIndex(), yours);
            EXPECT_TRUE(dlg.Replaced());
            break;
        case kKept:
            EXPECT_EQ(result, IDCANCEL);
            EXPECT_EQ(ManagerNames(), before);
            // After a no the record still has ballad's values.
            EXPECT_FALSE(pManager->GetPreset(yours)->IsSameAs(&rock));
            break;
        case kRefused:
            EXPECT_EQ(result, IDCANCEL);
            EXPECT_EQ(ManagerNames(), before);
            break;
        }
    }
    // From the store folder this name leads to a file beside it. The import must write neither
    // that file nor one for the damaged text.
    EXPECT_FALSE(Exists(m_strStore + L"..\\x.preset"));
    EXPECT_FALSE(Exists(m_strStore + L"Broken.preset"));
}

// An import while the working copy is modified asks to save it first; yes
// writes the changes into the selected preset's own file (a file title
// longer than a name keeps its one file), and with no preset listed there is
// nothing to save to and the import goes on.
TEST_F(EditPresetTest, AnImportOverChangesSavesThemToThePresetsOwnFile) {
    ASSERT_TRUE(::CopyFileW(m_strFactory + L"Rock.preset", Outside(m_strDocuments + L"Fresh.preset"), FALSE));
    // The title has 24 characters, more than a preset's name can hold, so the name in the list is
    // shorter than the file title. A save that built its path from the name would write a second
    // file.
    const CString longFile = m_strStore + L"AVeryLongPresetFileTitle.preset";
    ASSERT_TRUE(::CopyFileW(m_strFactory + L"ballad.preset", longFile, FALSE));
    CTiveoPresetManager* pManager = CTiveoPresetManager::GetInstance();
    // The first pass has a preset to save the changes to. The second deletes the preset files
    // first and runs the same steps on an empty list.
    for (bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "a preset whose file title is longer than its name" : "no preset listed");
        if (!listed) {
            // Every preset file goes, whatever the first pass left.
            for (const CString& folder : {m_strFactory, m_strStore}) {
                WIN32_FIND_DATAW found;
                HANDLE hFind = ::FindFirstFileW(folder + L"*.preset", &found);
                // The loop starts with whether the first search found a file, so a folder without
                // presets is passed over. An invalid handle is not closed either.
                for (BOOL more = hFind != INVALID_HANDLE_VALUE; more; more = ::FindNextFileW(hFind, &found))
                    ASSERT_TRUE(::DeleteFileW(folder + found.cFileName));
                if (hFind != INVALID_HANDLE_VALUE)
                    ::FindClose(hFind);
            }
        }
        // Loading succeeds even when both folders hold no preset, and then gives an empty list.
        ASSERT_TRUE(pManager->LoadPresets());
        if (!listed) {
            ASSERT_EQ(pManager->GetPresetCount(), 0);
        }
        int selected = -1;
        for (int i = 0; i < pManager->GetPresetCount(); ++i) {
            // The preset is found by its path, since its name is cut short and does not match the
            // file title.
            if (pManager->GetPreset(i)->GetFilePath().CompareNoCase(longFile) == 0)
                selected = i;
        }
        // One check for both passes: the preset must be found when files are listed and must not
        // be found when there are none.
        ASSERT_EQ(selected >= 0, listed);
        CString name;
        if (listed) {
            pManager->SelectPreset(selected);
            name = pManager->GetPresetName(selected);
            // Makes sure the case is the intended one. If the name were as long as the title, the
            // check for a second file would prove nothing.
            ASSERT_LT(name.GetLength(), CString(L"AVeryLongPresetFileTitle").GetLength());
        }
        // There is a working copy even when the list is empty, so it can hold changes that belong
        // to no preset.
        CTiveoData* pWorking = pManager->GetCurrentPreset();
        ASSERT_NE(pWorking, nullptr);
        // Turns the reverb switch the other way whatever the file held, so the working copy is
        // certain to differ from what is stored.
        pWorking->m_groups.reverb.nEnable = pWorking->m_groups.reverb.nEnable ? 0 : 1;
        pWorking->SetModified(TRUE);
        CTiveoData changed;
        // Taken before the import, which puts the imported preset in place of these changes in the
        // working copy.
        changed.CopyFrom(pWorking);

        bool chosen = false, asked = false;
        COrganiserUnderTest dlg;
        const INT_PTR result = Run(dlg, [&](HWND h) {
            chosen = ChooseFile(h, CDialogTiveoEditPreset::kImportId, L"Fresh");
            // The question comes after the chooser has closed, and it comes in both passes. With
            // an empty list the yes has no file to write to, and the import must still go through.
            asked = AnswerBox(h, CDialogTiveoMessage::kYesId);
            Settle(h);
            ClickControl(h, CDialogTiveoEditPreset::kCancelId);
        });
        EXPECT_TRUE(chosen);
        EXPECT_TRUE(asked);
        EXPECT_EQ(result, IDOK);
        EXPECT_EQ(pManager->GetCurrentIndex(), Row(L"Fresh"));
        if (listed) {
            CTiveoData stored;
            // Read back from the disk, so this shows that the changes were really written and not
            // merely kept in memory.
            ASSERT_TRUE(LoadPresetFile(longFile, &stored));
            EXPECT_TRUE(stored.IsSameAs(&changed)) << "the changes are in the preset's own file";
            EXPECT_FALSE(Exists(m_strStore + name + L".preset")) << "no second file under the name";
        }
    }
}

// A preset exported under another name, then imported from that file, is
// stored byte for byte as exported; the preset itself keeps its name.
TEST_F(EditPresetTest, AnExportImportedBackIsStoredByteIdentical) {
    // A file left from an earlier run is deleted after this line, so the bytes compared below come
    // from this export and no question about overwriting gets in the way.
    const CString exported = Outside(m_strDocuments + L"Traded.preset");
    ::DeleteFileW(exported);
    bool out = false, in = false;
    COrganiserUnderTest dlg;
    EXPECT_EQ(Run(dlg,
                  [&](HWND h) {
                      ClickRow(List(h), L"Mine");
                      // Export and import run in one session of the dialog. The import needs the
                      // file the export has just written, so the order is fixed.
                      out = ChooseFile(h, CDialogTiveoEditPreset::kExportId, L"Traded");
                      in = ChooseFile(h, CDialogTiveoEditPreset::kImportId, L"Traded");
                      Settle(h);
                      Shot(h, L"tiveo_organiser_imported.png");
                      ClickControl(h, CDialogTiveoEditPreset::kDoneId);
                  }),
              IDOK);
    EXPECT_TRUE(out);
    EXPECT_TRUE(in);
    const std::vector<char> bytes = FileBytes(exported);
    // Without this, two missing files would both read as empty and pass the comparison below.
    EXPECT_FALSE(bytes.empty());
    // The import has to store the file's bytes as they are. Loading the preset and writing it anew
    // could give other bytes for the same values.
    EXPECT_EQ(FileBytes(m_strStore + L"Traded.preset"), bytes);
    // Exporting under another name must not rename the source, so Mine is still listed next to
    // Traded.
    EXPECT_GE(Row(L"Mine"), 0);
    EXPECT_GE(Row(L"Traded"), 0);
}

}  // namespace
