// The save-as dialog under a real desktop: names typed with real keys are
// checked in both modes (blanks, forbidden characters, masters in any case,
// existing names, the 20-character limit), refusals show a karaoke message
// box and keep the dialog open, and the ways out give their answers.
#include "DialogTiveoMessage.h"
#include "DialogTiveoSaveAs.h"
#include "KestroAudioCenter.h"
#include "SkinButton.h"
#include "TiveoPresetFile.h"
#include "TiveoPresetManager.h"
#include "TiveoProfileStore.h"
#include "karaoke_dialog_test.h"
#include "save_dialog_pixels.h"
#include "settings_fixture.h"
#include "ui_test.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <atomic>

using namespace uitest;

namespace {

typedef CCountingDialog<CDialogTiveoSaveAs> CTestSaveAs;

class SaveAsTest : public KaraokeDialogTest {
protected:
    void SetUp() override {
        KaraokeDialogTest::SetUp();
        // Two masters' files (the others missing) and one user preset.
        CopyFactory({L"ballad.preset", L"Rock.preset"});
        ASSERT_TRUE(::CopyFileW(m_strFactory + L"ballad.preset", GetPresetStoreFolder() + L"Mine.preset", FALSE));
        ASSERT_TRUE(CTiveoPresetManager::GetInstance()->LoadPresets());
    }
};

TEST_F(SaveAsTest, TypedNamesAreCheckedInBothModes) {
    // What the dialog does with a typed name and Enter: accepts it (the name
    // it gives), or shows a notice and stays open. A save-as over an existing
    // preset asks first; the answer is given by a real click.
    enum Outcome { kAccepted, kRefused, kAskedYes, kAskedCancel };
    struct Case {
        const char* what;
        BOOL saveAs;
        const wchar_t* typed;
        Outcome outcome;
        const wchar_t* name;
    } cases[] = {
        {"blanks around", TRUE, L"  Fresh one  ", kAccepted, L"Fresh one"},
        {"blanks only", TRUE, L"    ", kRefused, nullptr},
        {"forbidden character", TRUE, L"a/b", kRefused, nullptr},
        {"forbidden character, rename", FALSE, L"a|b", kRefused, nullptr},
        {"loaded master in another case", TRUE, L"rOcK", kRefused, nullptr},
        {"master whose file is missing", FALSE, L"SPECIAL", kRefused, nullptr},
        {"a master name with a forbidden character", TRUE, L"ballad?", kRefused, nullptr},
        {"existing name, rename", FALSE, L"mine", kRefused, nullptr},
        {"existing name, save as, yes", TRUE, L"MINE", kAskedYes, L"MINE"},
        {"existing name, save as, cancel", TRUE, L"Mine", kAskedCancel, nullptr},
        {"no 21st character", TRUE, L"abcdefghijklmnopqrstuvwxyz", kAccepted, L"abcdefghijklmnopqrst"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTestSaveAs dlg(nullptr);
        dlg.m_bSaveAs = c.saveAs;
        dlg.SetPresetName(L"Proposed");
        std::atomic<bool> boxShown{false}, stayedOpen{false};
        InputScript input([&] {
            HWND h = WaitForForeground(CDialogTiveoSaveAs::kEditId);
            if (h == nullptr)
                return;
            // The proposal is selected: typing replaces it.
            WaitForFocus(h, CDialogTiveoSaveAs::kEditId);
            TypeText(c.typed);
            Tap(VK_RETURN);
            if (c.outcome != kAccepted) {
                HWND box = WaitForForeground(CDialogTiveoMessage::kCloseId, h);
                boxShown = box != nullptr && ::GetDlgItem(box, CDialogTiveoSaveAs::kEditId) == nullptr;
                if (c.outcome == kAskedYes || c.outcome == kAskedCancel) {
                    // The overwrite question is a yes/cancel box.
                    UINT id = c.outcome == kAskedYes ? CDialogTiveoMessage::kYesId : CDialogTiveoMessage::kCancelId;
                    ClickControl(box, id);
                } else {
                    Tap(VK_ESCAPE);
                }
                WaitUntil([&] { return !::IsWindow(box); });
                if (c.outcome != kAskedYes) {
                    stayedOpen = WaitForForeground(CDialogTiveoSaveAs::kEditId) == h;
                    Tap(VK_ESCAPE);
                }
            }
            WaitUntil([&] { return !::IsWindow(h); });
            if (::IsWindow(h))
                ::PostMessageW(h, WM_COMMAND, CDialogTiveoSaveAs::kCloseId, 0);
        });
        INT_PTR result = dlg.DoModal();
        if (c.name != nullptr) {
            EXPECT_EQ(result, IDOK);
            EXPECT_EQ(dlg.GetPresetName(), c.name);
        } else {
            EXPECT_EQ(result, IDNO);
            EXPECT_TRUE(stayedOpen.load());
        }
        EXPECT_EQ(boxShown.load(), c.outcome != kAccepted);
        EXPECT_EQ(theApp.GetOpenDialogCount(), 0);
        ::SetCursorPos(5, 5);
    }
}

TEST_F(SaveAsTest, TheWaysOutGiveTheirAnswers) {
    struct Case {
        const char* what;
        std::function<void(HWND)> act;
        INT_PTR answer;
    } cases[] = {
        {"Esc", [](HWND) { Tap(VK_ESCAPE); }, IDNO},
        {"close button", [](HWND h) { ClickControl(h, CDialogTiveoSaveAs::kCloseId); }, IDNO},
        {"all open dialogs closed", [](HWND h) { ::PostMessageW(h, kCloseAllDialogs, 0, 0); }, IDCANCEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTestSaveAs dlg(nullptr);
        std::atomic<INT_PTR> open{-1};
        InputScript input([&] {
            HWND h = WaitForForeground(CDialogTiveoSaveAs::kEditId);
            if (h == nullptr)
                return;
            open = theApp.GetOpenDialogCount();
            c.act(h);
            WaitUntil([&] { return !::IsWindow(h); });
            if (::IsWindow(h))
                ::PostMessageW(h, WM_COMMAND, CDialogTiveoSaveAs::kDoneId, 0);
        });
        EXPECT_EQ(dlg.DoModal(), c.answer);
        EXPECT_EQ(open.load(), 1);
        ::SetCursorPos(5, 5);
    }
}

// The name's label, painted by the dialog in its font left of the name
// edit, ends before the edit: the edit would hide the rest.
TEST_F(SaveAsTest, NameLabelFitsLeftOfTheEdit) {
    const CString label = theApp.GetStringByKey(L"IDS_TIVEO_TIP_PRESET_name");
    ASSERT_FALSE(label.IsEmpty());
    CFont font;
    CreateTiveoDialogFont(theApp, font);
    HDC dc = ::GetDC(nullptr);
    HGDIOBJ old = ::SelectObject(dc, font.GetSafeHandle());
    SIZE size{};
    ::GetTextExtentPoint32W(dc, label, label.GetLength(), &size);
    ::SelectObject(dc, old);
    ::ReleaseDC(nullptr, dc);
    // The label starts at x 30 and the edit at x 90.
    EXPECT_LE(size.cx, 60) << label.ToAnsi();
}

// Save-as and rename on the save dialog's background with the answer faces;
// the two modes show different captions.
TEST_F(SaveAsTest, PixelsAreTheBackgroundTheFacesAndEachModesCaption) {
    std::vector<COLORREF> captions[2];
    for (BOOL saveAs : {TRUE, FALSE}) {
        SCOPED_TRACE(saveAs);
        CTestSaveAs dlg(nullptr);
        dlg.m_bSaveAs = saveAs;
        SaveDialogPixels pixels;
        InputScript input([&] {
            HWND h = WaitForForeground(CDialogTiveoSaveAs::kEditId);
            if (h == nullptr)
                return;
            pixels.Probe(h, CDialogTiveoSaveAs::kDoneId);
            RECT box;
            ::GetWindowRect(h, &box);
            for (int x = 30; x < 280; x += 2)
                for (int y = 15; y < 35; y += 2)
                    captions[saveAs ? 0 : 1].push_back(ScreenPixel(box.left + x, box.top + y));
            ::PostMessageW(h, WM_COMMAND, CDialogTiveoSaveAs::kCloseId, 0);
        });
        EXPECT_EQ(dlg.DoModal(), IDNO);
        pixels.Check();
        ::SetCursorPos(5, 5);
    }
    EXPECT_NE(captions[0], captions[1]);
}

}  // namespace
