// The karaoke dialog frame under a real desktop, through a small reverb
// dialog on it with one int and one float row: the ways out, Enter in an
// edit, a drag on a factory profile, refused commits with their notice,
// reset against the manual file, and the profile rows by position.
#include "DialogTiveoFrame.h"
#include "DialogTiveoMessage.h"
#include "KestroAudioCenter.h"
#include "MySlider.h"
#include "SkinButton.h"
#include "SkinComboBox.h"
#include "TiveoData.h"
#include "TiveoPresetFile.h"
#include "TiveoPresetManager.h"
#include "TiveoProfileStore.h"
#include "TiveoSkinFiles.h"
#include "files.h"
#include "karaoke_dialog_test.h"
#include "resource.h"
#include "settings_fixture.h"
#include "ui_test.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

using namespace uitest;

namespace {

// Opens a small dialog frame for each scenario, drives it with keys, clicks, a drag and messages,
// and compares the places a value can live: the edit's text, the current preset, the last entry of
// the store's reverb list and the manual file. A test first sets the current preset, then builds
// the frame and hands Run a function that works on the open window and ends by closing it. What
// that function sees goes into captured locals, which are checked once Run has returned the
// dialog's answer. The fixture copies and loads the data files anew for each test, because the
// preset and store singletons are shared and the dialogs change them.
const UINT kSelectRow = WM_APP + 8;
const UINT kListId = 3302;
const UINT kIntSlider = 3310, kFloatSlider = 3311, kIntEdit = 3330, kFloatEdit = 3331;

// The order of the rows is the index ThumbOf takes: 0 is the int row, 1 the float row. A row fills
// one of the two accessor slots and leaves the other null, and its offsetof names the matching
// member of TiveoReverbValues, so accessor and offset must be changed together. The ranges set the
// tests' inputs: the int row takes -10000 to 2000, so -10001 and 2001 are the nearest refused
// values, and 0.2 lies above the float row's 0.1.
const TiveoDialogRow kRows[] = {
    {kIntSlider,
     kIntEdit,
     {130, 75, 290, 95},
     {310, 75, 365, 93},
     {20, 75, 120, 95},
     {368, 77, 400, 95},
     &CTiveoData::AccessReverbReverb,
     nullptr,
     offsetof(TiveoReverbValues, nReverb),
     -10000,
     2000,
     1,
     0,
     6,
     1,
     L"IDS_TIVEO_REVERB_TITLE_REVERB",
     L"IDS_TIVEO_REVERB_REVERB_TIP",
     L"IDS_TIVEO_SUFFIX_mb",
     L"IDS_TIVEO_REVERB_TITLE_REVERB",
     L"-10000",
     L"2000",
     -10000,
     nullptr,
     0},
    {kFloatSlider,
     kFloatEdit,
     {130, 105, 290, 125},
     {310, 105, 365, 123},
     {20, 105, 120, 125},
     {368, 107, 400, 125},
     nullptr,
     &CTiveoData::AccessReverbReverbDelay,
     offsetof(TiveoReverbValues, fReverbDelay),
     0,
     0.1f,
     0.001f,
     3,
     5,
     2,
     L"IDS_TIVEO_REVERB_TITLE_REVERB_DELAY",
     L"IDS_TIVEO_REVERB_REVERB_DELAY_TIP",
     nullptr,
     L"IDS_TIVEO_REVERB_TITLE_REVERB_DELAY",
     L"0.000",
     L"0.100",
     0,
     nullptr,
     0},
};

// The row count is written by hand next to kRows and has to follow it when a row is added or
// removed.
const TiveoDialogTable kTable = {TIVEO_EFFECT_REVERB,
                                 tiveoskinfiles::kBgSpeci,
                                 IDOK,
                                 L"IDS_TIVEO_REVERB_TITLE_REVERB",
                                 {25, 15, 75, 35},
                                 kRows,
                                 2,
                                 kListId,
                                 {130, 15, 290, 35},
                                 {300, 15, 369, 35},
                                 CMySlider::TYPE_HORIZONTAL,
                                 tiveoskinfiles::kSlideBar,
                                 tiveoskinfiles::kSliderColor,
                                 tiveoskinfiles::kSliderThumb,
                                 nullptr,
                                 nullptr};

// The frame with the test's table; it picks a profile row on request as
// the list's own pick does.
class CTestFrame : public CCountingDialog<CDialogTiveoFrame> {
public:
    explicit CTestFrame(CWnd* pParent) : CCountingDialog(IDD_TIVEO_DIALOG, pParent, kTable) {}
    // A Win32 combo box sends no CBN_SELCHANGE when its selection is set by code, so the
    // notification is sent by hand after SetCurSel. Both steps are finished before the message
    // returns, so a caller using SendMessage can read the picked profile's effects straight away.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == kSelectRow) {
            m_pProfileList->SetCurSel(static_cast<int>(wParam));
            SendMessage(WM_COMMAND, MAKEWPARAM(kListId, CBN_SELCHANGE),
                        reinterpret_cast<LPARAM>(m_pProfileList->GetSafeHwnd()));
            return 0;
        }
        return CCountingDialog::WindowProc(message, wParam, lParam);
    }
    // The thumb's centre on screen.
    POINT ThumbOf(int row) {
        // The thumb rectangle is in the slider's own client coordinates, so the slider, not the
        // frame, has to convert the point to the screen.
        CPoint c = m_sliders[row]->m_rcThumb.CenterPoint();
        m_sliders[row]->ClientToScreen(&c);
        return c;
    }
};

// Targets of the file replacements seen since SetUp cleared the list. It is global because the
// hook is a plain function that gets two strings and no context.
std::vector<CString> g_replaced;
BOOL RecordReplace(LPCWSTR, LPCWSTR target) {
    g_replaced.push_back(target);
    // TRUE lets the replacement go ahead: the drag test finds the new values on disk with this
    // hook in place.
    return TRUE;
}

class FrameTest : public KaraokeDialogTest {
protected:
    // The order matters: the factory files must be in place before the profiles and presets are
    // loaded. A failed ASSERT here keeps the test body from running on half-loaded data.
    void SetUp() override {
        KaraokeDialogTest::SetUp();
        CopyFactory({L"ballad.preset", L"Reverb.profile", L"Reverb.manual"});
        ASSERT_TRUE(CTiveoProfileStore::GetInstance()->LoadProfiles());
        ASSERT_TRUE(CTiveoPresetManager::GetInstance()->LoadPresets());
        m_manualFile = GetManualFolder() + L"\\Reverb.manual";
        g_replaced.clear();
    }
    void TearDown() override {
        // The hook is global, so it is taken out here; otherwise it would go on recording in tests
        // that never set it.
        SetTiveoBeforeReplaceHook(nullptr);
        KaraokeDialogTest::TearDown();
    }
    // Gives a reference into the current preset, not a copy, so a write through it before the
    // dialog opens sets the state the dialog starts from.
    TiveoGroup<TiveoReverbValues>& Working() {
        return CTiveoPresetManager::GetInstance()->GetCurrentPreset()->m_groups.reverb;
    }
    // Relies on the manual entry being the last of the reverb list, and on the list not being
    // empty.
    TiveoReverbValues& ManualEntry() { return CTiveoProfileStore::GetInstance()->m_lists.reverb.back()->values; }
    // Puts the working preset on a reverb profile with its values, as a pick would.
    void UseProfile(int position) {
        // The position counts from zero in the store's list, while nIndex takes the profile's id.
        // The two differ: the first profile, Small Room, has id 1.
        const CTiveoProf_Reverb& p = *CTiveoProfileStore::GetInstance()->m_lists.reverb[position];
        Working().nIndex = p.nId;
        Working().values = p.values;
    }
    // The reverb values the user's manual file holds.
    TiveoReverbValues ManualOnDisk() {
        const TiveoProfileLists lists = ManualFileLists(TIVEO_EFFECT_REVERB);
        // Calling back() on an empty list is undefined, so a file without reverb entries yields
        // default values, and the comparison in the test decides.
        return lists.reverb.empty() ? TiveoReverbValues{} : lists.reverb.back()->values;
    }
    INT_PTR Run(CTestFrame& dlg, const std::function<void(HWND)>& act) {
        return RunKaraokeDialog(dlg, kIntSlider, act);
    }

    CString m_manualFile;
};

// A plain MFC dialog answers Esc with IDCANCEL. Here Esc and the close button both give IDOK,
// which leaves IDCANCEL to mean that all dialogs were told to close.
TEST_F(FrameTest, EscAndCloseGiveOkAndOnlyClosingAllGivesCancel) {
    struct Case {
        const char* what;
        std::function<void(HWND)> act;
        INT_PTR answer;
    } cases[] = {
        {"Esc", [](HWND) { Tap(VK_ESCAPE); }, IDOK},
        {"close button", [](HWND h) { ClickControl(h, IDOK); }, IDOK},
        {"all open dialogs closed", [](HWND h) { ::PostMessageW(h, kCloseAllDialogs, 0, 0); }, IDCANCEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each act ends its dialog, so every case needs a new frame.
        CTestFrame dlg(nullptr);
        EXPECT_EQ(Run(dlg, c.act), c.answer);
        ::SetCursorPos(5, 5);
    }
}

// Closing every open dialog while a refused commit's notice shows ends the
// notice and the dialog with IDCANCEL.
TEST_F(FrameTest, ClosingAllWhileTheNoticeShowsEndsBothWithCancel) {
    Working().nIndex = TIVEO_MANUAL_PROFILE_ID;
    CTestFrame dlg(nullptr);
    std::atomic<bool> noticeShown{false}, noticeGone{false};
    EXPECT_EQ(Run(dlg,
                  [&](HWND h) {
                      // One above the int row's maximum of 2000, so the commit is refused and the
                      // notice comes up.
                      CommitEdit(h, kIntEdit, L"2001");
                      HWND notice = WaitForForeground(CDialogTiveoMessage::kYesId, h);
                      noticeShown = notice != nullptr;
                      ::PostMessageW(h, kCloseAllDialogs, 0, 0);
                      // IsWindow is false for a null handle too, so this would also hold if no
                      // notice had appeared; noticeShown is what rules that out.
                      noticeGone = WaitUntil([&] { return !::IsWindow(notice); });
                  }),
              IDCANCEL);
    EXPECT_TRUE(noticeShown.load());
    EXPECT_TRUE(noticeGone.load());
}

// Enter has to commit the edit instead of reaching the dialog as its default button, so the test
// closes the frame itself with Esc afterwards.
TEST_F(FrameTest, EnterInAnEditCommitsWithoutClosing) {
    Working().nIndex = TIVEO_MANUAL_PROFILE_ID;
    CTestFrame dlg(nullptr);
    std::atomic<bool> stayedOpen{false};
    std::wstring shown;
    EXPECT_EQ(Run(dlg,
                  [&](HWND h) {
                      // The leading zero makes the typed text differ from the expected one:
                      // reading "-500" after typing "-0500" shows that the commit rewrote the
                      // edit, not just that the keys arrived.
                      stayedOpen = CommitStaysOpen(h, kIntEdit, L"-0500", L"-500", &shown);
                      Tap(VK_ESCAPE);
                  }),
              IDOK);
    EXPECT_TRUE(stayedOpen.load());
    // The edit shows the value normalised; preset, manual entry and file hold it.
    EXPECT_EQ(shown, L"-500");
    EXPECT_EQ(Working().values.nReverb, -500);
    EXPECT_EQ(ManualEntry().nReverb, -500);
    EXPECT_EQ(ManualOnDisk().nReverb, -500);
    EXPECT_TRUE(CTiveoPresetManager::GetInstance()->GetCurrentPreset()->IsModified());
}

// Dragging the float row's thumb on "Hall" turns the list to the manual
// row, which takes the int row's value as shown and the dragged value; the
// manual file is written once, at the release. Screenshots before and after.
TEST_F(FrameTest, ARealDragOnAFactoryProfileSwitchesToManualCopyingAllRows) {
    UseProfile(1);
    const TiveoReverbValues hall = Working().values;
    // If the manual entry already held Hall's int value, the later check that the int row was
    // copied would pass without any copying.
    ASSERT_NE(ManualEntry().nReverb, hall.nReverb);
    SetTiveoBeforeReplaceHook(&RecordReplace);
    CTestFrame dlg(nullptr);
    std::wstring before, after, delayShown;
    // Both flags start at the value that fails the test, so an act that stops early cannot pass by
    // default.
    std::atomic<bool> resetBefore{true}, resetAfter{false};
    std::atomic<int> shots{0};
    EXPECT_EQ(Run(dlg,
                  [&](HWND h) {
                      HWND list = ::GetDlgItem(h, kListId);
                      before = TextOf(list);
                      resetBefore = IsShown(h, CDialogTiveoFrame::kResetId);
                      RECT frame;
                      ::GetWindowRect(h, &frame);
                      ShowPainted(h);
                      shots += SaveScreenshot(frame, SCREENSHOT_DIR L"\\tiveo_frame_factory.png");
                      // Row 1 is the float row. The thumb's place is asked for right before the
                      // drag, because it depends on the value shown and on where the window
                      // stands.
                      DragThumb(dlg.ThumbOf(1), 40);
                      // Waits for the recorded replacement instead of a fixed time, so the list,
                      // the reset button and the edit are read after the release has led to a
                      // write.
                      WaitUntil([&] { return !g_replaced.empty(); });
                      ShowPainted(h);
                      after = TextOf(list);
                      resetAfter = IsShown(h, CDialogTiveoFrame::kResetId);
                      shots += SaveScreenshot(frame, SCREENSHOT_DIR L"\\tiveo_frame_manual.png");
                      delayShown = ItemText(h, kFloatEdit);
                      Tap(VK_ESCAPE);
                  }),
              IDOK);
    EXPECT_EQ(shots.load(), 2);
    EXPECT_EQ(before, L"Hall");
    EXPECT_FALSE(resetBefore.load());
    EXPECT_EQ(after, L"Manual");
    EXPECT_TRUE(resetAfter.load());
    EXPECT_EQ(Working().nIndex, TIVEO_MANUAL_PROFILE_ID);
    EXPECT_EQ(Working().values.nReverb, hall.nReverb);
    EXPECT_GT(Working().values.fReverbDelay, hall.fReverbDelay);
    // A dragged value need not fall on a whole thousandth, so the edit's text is compared with the
    // value formatted to three decimals, not parsed back.
    EXPECT_EQ(delayShown, Formatted(L"%.3f", Working().values.fReverbDelay));
    EXPECT_EQ(ManualEntry().nReverb, hall.nReverb);
    EXPECT_EQ(ManualEntry().fReverbDelay, Working().values.fReverbDelay);
    // A write for each movement of the thumb would leave more than one entry here. The check is
    // fatal because the next line reads the first element.
    ASSERT_EQ(g_replaced.size(), 1u);
    EXPECT_NE(g_replaced[0].Find(L"Reverb.manual"), -1);
    EXPECT_EQ(ManualOnDisk().nReverb, hall.nReverb);
    EXPECT_EQ(ManualOnDisk().fReverbDelay, Working().values.fReverbDelay);
}

// Each refused commit shows the range notice over the dialog and puts the
// edit back on its slider's value; preset, manual entry and file keep theirs.
TEST_F(FrameTest, ARefusedCommitShowsTheNoticeAndChangesNothing) {
    Working().nIndex = TIVEO_MANUAL_PROFILE_ID;
    const TiveoReverbValues manual = ManualEntry();
    const std::vector<BYTE> fileBefore = ReadBytes(std::wstring(m_manualFile));
    // An unreadable file would give no bytes before and after, and the final comparison would then
    // pass without proving anything.
    ASSERT_FALSE(fileBefore.empty());
    const std::wstring intShown = Formatted(L"%d", manual.nReverb);
    const std::wstring floatShown = Formatted(L"%.3f", manual.fReverbDelay);
    // The inputs cover one step past each end of the int range, two texts that hold no number, and
    // a float beyond its maximum.
    struct Case {
        const char* what;
        UINT edit;
        const wchar_t* typed;
    } cases[] = {
        {"above the maximum", kIntEdit, L"2001"}, {"below the minimum", kIntEdit, L"-10001"},
        {"a minus alone", kIntEdit, L"-"},        {"empty", kIntEdit, L""},
        {"float above", kFloatEdit, L"0.2"},
    };
    SetTiveoBeforeReplaceHook(&RecordReplace);
    CTestFrame dlg(nullptr);
    // Gets one entry per case, while restored gets one only when a notice appeared. The sizes are
    // therefore asserted before either is indexed by case.
    std::vector<bool> noticeShown;
    std::vector<std::wstring> restored;
    std::atomic<bool> screenshot{false};
    Run(dlg, [&](HWND h) {
        for (const Case& c : cases) {
            CommitEdit(h, c.edit, c.typed);
            HWND notice = WaitForForeground(CDialogTiveoMessage::kYesId, h);
            // The frame itself does not count as the notice, even if it is the window in front.
            noticeShown.push_back(notice != nullptr && notice != h);
            if (notice == nullptr)
                continue;
            // One picture is enough, so only the first notice is captured. It takes the rectangle
            // around both windows, as the notice may reach past the frame.
            if (!screenshot) {
                ShowPainted(notice);
                RECT frame, box, both;
                ::GetWindowRect(h, &frame);
                ::GetWindowRect(notice, &box);
                ::UnionRect(&both, &frame, &box);
                screenshot = SaveScreenshot(both, SCREENSHOT_DIR L"\\tiveo_frame_range_notice.png");
            }
            Tap(VK_RETURN);
            // The notice has to be gone before the edit is read and before the next case types
            // into the frame.
            WaitUntil([&] { return !::IsWindow(notice); });
            restored.push_back(ItemText(h, c.edit));
        }
        Tap(VK_ESCAPE);
    });
    ASSERT_EQ(noticeShown.size(), std::size(cases));
    ASSERT_EQ(restored.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(noticeShown[i]);
        // The expected text is that of the edit's own row, taken before the dialog opened: the int
        // as it is, the float with three decimals.
        EXPECT_EQ(restored[i], cases[i].edit == kIntEdit ? intShown : floatShown);
    }
    EXPECT_TRUE(screenshot.load());
    EXPECT_EQ(Working().nIndex, TIVEO_MANUAL_PROFILE_ID);
    EXPECT_EQ(ManualEntry().nReverb, manual.nReverb);
    EXPECT_EQ(ManualEntry().fReverbDelay, manual.fReverbDelay);
    // Rewriting the file with the same bytes would escape the byte comparison below, but it would
    // be recorded here.
    EXPECT_TRUE(g_replaced.empty());
    EXPECT_EQ(ReadBytes(std::wstring(m_manualFile)), fileBefore);
    EXPECT_FALSE(CTiveoPresetManager::GetInstance()->GetCurrentPreset()->IsModified());
}

// Once the notice of a refused commit is closed, the keys the user types
// go to the refused edit, over its restored text, with none lost.
TEST_F(FrameTest, TypingRightAfterTheNoticeReplacesTheRefusedText) {
    Working().nIndex = TIVEO_MANUAL_PROFILE_ID;
    CTestFrame dlg(nullptr);
    std::atomic<bool> noticeShown{false};
    std::wstring shown;
    EXPECT_EQ(Run(dlg,
                  [&](HWND h) {
                      CommitEdit(h, kIntEdit, L"2001");
                      HWND notice = WaitForForeground(CDialogTiveoMessage::kYesId, h);
                      noticeShown = notice != nullptr;
                      Tap(VK_RETURN);
                      WaitUntil([&] { return !::IsWindow(notice); });
                      // Typed without a click or a selection first. The edit can end up with
                      // exactly "-1234" only if focus is back in it and the restored text is
                      // selected, so that the first key replaces it.
                      TypeText(L"-1234");
                      Tap(VK_RETURN);
                      WaitUntil([&] { return ItemText(h, kIntEdit) == L"-1234"; });
                      // Reads the edit again after things have settled, so a late change to the
                      // text would show up in the check.
                      Settle(h);
                      shown = ItemText(h, kIntEdit);
                      Tap(VK_ESCAPE);
                  }),
              IDOK);
    EXPECT_TRUE(noticeShown.load());
    EXPECT_EQ(shown, L"-1234");
    EXPECT_EQ(Working().values.nReverb, -1234);
}

// Reset puts the rows' reset values in the preset and the manual entry,
// keeps the selection, and leaves the file as the last commit wrote it.
TEST_F(FrameTest, ResetLeavesTheManualFileStale) {
    Working().nIndex = TIVEO_MANUAL_PROFILE_ID;
    CTestFrame dlg(nullptr);
    std::wstring list, intShown, floatShown;
    EXPECT_EQ(Run(dlg,
                  [&](HWND h) {
                      // This commit gives the file a known value that differs from the reset
                      // value. Reset then moves preset and manual entry to -10000 while the file
                      // still holds -500, which tells the two apart.
                      CommitEdit(h, kIntEdit, L"-500");
                      WaitUntil([&] { return ItemText(h, kIntEdit) == L"-500"; });
                      Settle(h);
                      ClickControl(h, CDialogTiveoFrame::kResetId);
                      // Waits for the reset to reach the edit before the list and both edits are
                      // read.
                      WaitUntil([&] { return ItemText(h, kIntEdit) == L"-10000"; });
                      list = TextOf(::GetDlgItem(h, kListId));
                      intShown = ItemText(h, kIntEdit);
                      floatShown = ItemText(h, kFloatEdit);
                      Tap(VK_ESCAPE);
                  }),
              IDOK);
    EXPECT_EQ(list, L"Manual");
    EXPECT_EQ(intShown, L"-10000");
    EXPECT_EQ(floatShown, L"0.000");
    EXPECT_EQ(Working().nIndex, TIVEO_MANUAL_PROFILE_ID);
    EXPECT_EQ(Working().values.nReverb, -10000);
    EXPECT_EQ(Working().values.fReverbDelay, 0.0f);
    EXPECT_EQ(ManualEntry().nReverb, -10000);
    EXPECT_EQ(ManualOnDisk().nReverb, -500);
}

// The list's rows stand for profile positions: a factory profile named like
// the manual entry is left out, the rows after it still pick their own
// profiles, and the row shown for an index is the store's lookup.
TEST_F(FrameTest, ProfileRowsStandForPositionsNotTexts) {
    // Position 1 is Hall. Its new name differs from the manual entry's "Manual" only in case, so
    // the match that leaves it out must ignore case.
    CTiveoProfileStore::GetInstance()->m_lists.reverb[1]->strName = u"MANUAL";
    struct Case {
        // The index need not belong to a row: 7 is not Small Room's id, which is 1, yet Small Room
        // is expected. Index 3 must show Stadium although the profile before it is left out.
        int index;
        const wchar_t* shown;
    } opened[] = {{3, L"Stadium"}, {2001, L"Manual"}, {TIVEO_MANUAL_PROFILE_ID, L"Manual"}, {7, L"Small Room"}};
    for (const Case& c : opened) {
        SCOPED_TRACE(c.index);
        Working().nIndex = c.index;
        CTestFrame dlg(nullptr);
        std::wstring shown;
        Run(dlg, [&](HWND h) {
            shown = TextOf(::GetDlgItem(h, kListId));
            Tap(VK_ESCAPE);
        });
        EXPECT_EQ(shown, c.shown);
    }

    // Rows 0, 1 and 2 are Small Room, Stadium and the manual entry.
    struct Pick {
        // With Hall left out, row 1 stands for position 2 of the store, Stadium with id 3; taking
        // the row number as a position would pick Hall instead. The manual row is visited between
        // two factory rows, so the reset button has to appear and then go away again.
        int row;
        int id;
        int reverb;
        bool reset;
    } picks[] = {{0, 1, -1200, false}, {2, TIVEO_MANUAL_PROFILE_ID, ManualEntry().nReverb, true}, {1, 3, -600, false}};
    Working().nIndex = 1;
    CTestFrame dlg(nullptr);
    std::vector<std::wstring> shown;
    std::vector<bool> reset;
    std::vector<int> ids;
    Run(dlg, [&](HWND h) {
        for (const Pick& p : picks) {
            ::SendMessageW(h, kSelectRow, p.row, 0);
            // Read without waiting, because the message above returns only once the pick has been
            // handled.
            ids.push_back(Working().nIndex);
            shown.push_back(ItemText(h, kIntEdit));
            reset.push_back(IsShown(h, CDialogTiveoFrame::kResetId));
        }
        Tap(VK_ESCAPE);
    });
    ASSERT_EQ(ids.size(), std::size(picks));
    for (size_t i = 0; i < std::size(picks); ++i) {
        SCOPED_TRACE(picks[i].row);
        EXPECT_EQ(ids[i], picks[i].id);
        EXPECT_EQ(shown[i], Formatted(L"%d", picks[i].reverb));
        EXPECT_EQ(reset[i], picks[i].reset);
    }
    // The last pick was Stadium, so its int value must have reached the preset, not only the edit.
    EXPECT_EQ(Working().values.nReverb, -600);
}

}  // namespace
