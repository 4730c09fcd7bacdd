// The karaoke message box under a real desktop: each mode's answers by real
// clicks and keys, its pixels against the save dialog's background and the
// answer faces (normal, under the pointer, pressed), the offset over its
// parent, and its place in the open-dialog list.
#include "DialogTiveoMessage.h"
#include "KestroAudioCenter.h"
#include "SkinButton.h"
#include "karaoke_dialog_test.h"
#include "save_dialog_pixels.h"
#include "ui_test.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace uitest;

namespace {

// Each test goes through the fixture's Run, which opens a modal box and answers it from an input
// script while DoModal blocks the test. The callback handed to Run gets the box's window handle,
// does its clicks, keys or measurements, and must bring about the close itself. Results leave
// through DoModal's return value or through locals captured by reference, which the tests check
// after Run returns. SetUp loads the texts and skin images the box draws with, and TearDown
// releases the images.
typedef CCountingDialog<CDialogTiveoMessage> CTestMessage;

class TiveoMessageTest : public ::testing::Test {
protected:
    // The skin path is set before the shared images are loaded from theApp. A failed language load
    // ends SetUp, and the test body is then not run.
    void SetUp() override {
        theApp.m_hInstance = ::GetModuleHandleW(nullptr);
        theApp.SetModulePaths();
        ASSERT_TRUE(theApp.LoadLanguage(0));
        theApp.m_strSkinPath = TIVEOX_SKIN_DIR;
        CxSkinButton::LoadSharedImages(theApp);
        ::SetCursorPos(5, 5);
    }
    void TearDown() override {
        CxSkinButton::FreeSharedImages();
        AfxDeleteTempMaps();
    }
    // Runs a box of that mode, lets act() answer it once shown, and returns
    // DoModal's result.
    INT_PTR Run(int mode, const std::function<void(HWND)>& act, int offset = 0, CWnd* pParent = nullptr) {
        CTestMessage box(pParent);
        box.SetButtonMode(mode);
        box.SetMessage(L"A message long enough to be wrapped onto a second line of the box.");
        box.SetVerticalOffset(offset);
        // The script has to exist before DoModal, which does not return until the box closes.
        // Declared after the box, it is also destroyed before it.
        InputScript input([&] {
            HWND h = WaitForForeground(CDialogTiveoMessage::kCloseId);
            if (h == nullptr)
                return;
            act(h);
            WaitUntil([&] { return !::IsWindow(h); });
            // If act() left the box open, this command ends it so that DoModal can return and the
            // remaining tests can run.
            if (::IsWindow(h))
                ::PostMessageW(h, WM_COMMAND, CDialogTiveoMessage::kYesId, 0);
        });
        INT_PTR result = box.DoModal();
        // The box must have been in the open-dialog list exactly once while it ran, and the list
        // must be empty afterwards.
        EXPECT_EQ(box.openWhileRunning.load(), 1);
        EXPECT_EQ(theApp.GetOpenDialogCount(), 0);
        return result;
    }
    // As a member it is constructed before SetUp and destroyed after TearDown, so GDI+ outlives
    // the skin images.
    GdiplusSession m_gdiplus;
};

TEST_F(TiveoMessageTest, RealClicksAndKeysGiveEachModesAnswers) {
    // Both helpers return a callback that holds its argument by value, because the callback runs
    // after the helper has returned.
    auto click = [](UINT id) { return [id](HWND h) { ClickControl(h, id); }; };
    auto key = [](WORD vk) {
        return [vk](HWND h) {
            // A key goes to the foreground window, so the tap waits until that is the box.
            WaitUntil([&] { return ::GetForegroundWindow() == h; });
            Tap(vk);
        };
    };
    // Closing without an answer depends on the mode: IDNO in modes 0 and 2, IDCANCEL in mode 1.
    // The button labelled Cancel in mode 2 is kNoId and so gives IDNO.
    struct Case {
        const char* what;
        int mode;
        std::function<void(HWND)> act;
        INT_PTR answer;
    } cases[] = {
        {"notice: OK", 0, click(CDialogTiveoMessage::kYesId), IDOK},
        {"notice: close", 0, click(CDialogTiveoMessage::kCloseId), IDNO},
        {"notice: Esc", 0, key(VK_ESCAPE), IDNO},
        {"notice: Enter", 0, key(VK_RETURN), IDOK},
        {"yes/cancel: yes", 1, click(CDialogTiveoMessage::kYesId), IDOK},
        {"yes/cancel: cancel", 1, click(CDialogTiveoMessage::kCancelId), IDCANCEL},
        {"yes/cancel: close", 1, click(CDialogTiveoMessage::kCloseId), IDCANCEL},
        {"yes/cancel: Esc", 1, key(VK_ESCAPE), IDCANCEL},
        {"yes/no: yes", 2, click(CDialogTiveoMessage::kYesId), IDOK},
        {"yes/no: the cancel-labelled no", 2, click(CDialogTiveoMessage::kNoId), IDNO},
        {"yes/no: close", 2, click(CDialogTiveoMessage::kCloseId), IDNO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Run(c.mode, c.act), c.answer);
        ::SetCursorPos(5, 5);
    }
}

TEST_F(TiveoMessageTest, ClosingAllOpenDialogsAnswersCancelEvenForANotice) {
    // The same notice closed by its own button or Esc gives IDNO, so IDCANCEL here comes from the
    // close-all message.
    EXPECT_EQ(Run(0, [](HWND h) { ::PostMessageW(h, kCloseAllDialogs, 0, 0); }), IDCANCEL);
}

// The buttons each mode shows, their texts, and the default caption.
TEST_F(TiveoMessageTest, EachModeShowsItsButtons) {
    struct Case {
        int mode;
        std::vector<std::pair<UINT, const wchar_t*>> buttons;
    } cases[] = {
        {0, {{CDialogTiveoMessage::kYesId, L"OK"}}},
        {1, {{CDialogTiveoMessage::kYesId, L"Yes"}, {CDialogTiveoMessage::kCancelId, L"Cancel"}}},
        {2, {{CDialogTiveoMessage::kYesId, L"Yes"}, {CDialogTiveoMessage::kNoId, L"Cancel"}}},
        {3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::vector<std::pair<UINT, CString>> shown;
        Run(c.mode, [&](HWND h) {
            // The expected lists follow this probing order, since the comparison below goes index
            // by index. Mode 3 shows none of the three, so the callback closes by command and not
            // by an answer button.
            for (UINT id : {CDialogTiveoMessage::kYesId, CDialogTiveoMessage::kCancelId, CDialogTiveoMessage::kNoId}) {
                HWND b = ::GetDlgItem(h, static_cast<int>(id));
                if (b && ::IsWindowVisible(b)) {
                    wchar_t text[32] = L"";
                    ::GetWindowTextW(b, text, 32);
                    shown.push_back({id, text});
                }
            }
            ::PostMessageW(h, WM_COMMAND, CDialogTiveoMessage::kCloseId, 0);
        });
        ASSERT_EQ(shown.size(), c.buttons.size());
        for (size_t i = 0; i < shown.size(); ++i) {
            EXPECT_EQ(shown[i].first, c.buttons[i].first);
            EXPECT_EQ(shown[i].second, c.buttons[i].second);
        }
    }
}

// The background is the save dialog's, the answer button shows its normal,
// over and down faces as the real pointer moves onto it and presses it.
TEST_F(TiveoMessageTest, PixelsAreTheBackgroundAndTheAnswerFaces) {
    // Mode 3 is left out because it has no kYesId button to probe.
    for (int mode = 0; mode <= 2; ++mode) {
        SCOPED_TRACE(mode);
        // Probe gathers while the box is open, and Check judges once Run has returned.
        SaveDialogPixels pixels;
        Run(mode, [&](HWND h) {
            pixels.Probe(h, CDialogTiveoMessage::kYesId);
            ::PostMessageW(h, WM_COMMAND, CDialogTiveoMessage::kCloseId, 0);
        });
        pixels.Check();
        ::SetCursorPos(5, 5);
    }
}

TEST_F(TiveoMessageTest, AnOffsetCentresOverTheParentAndMovesUp) {
    CWnd parent;
    ASSERT_TRUE(parent.CreateEx(0, AfxRegisterWndClass(0), L"parent", WS_POPUP | WS_VISIBLE, 200, 300, 600, 400,
                                nullptr, nullptr));
    RECT box{};
    Run(
        0,
        [&](HWND h) {
            ::GetWindowRect(h, &box);
            ::PostMessageW(h, WM_COMMAND, CDialogTiveoMessage::kCloseId, 0);
        },
        -79, &parent);
    // A negative offset moves the box up from the centred position. A box 400 wide and 200 high
    // would have its left edge at 200 + 100 = 300 and its top at 300 + 100 - 79 = 321.
    const int w = box.right - box.left, h = box.bottom - box.top;
    EXPECT_EQ(box.left, 200 + (600 - w) / 2);
    EXPECT_EQ(box.top, 300 + (400 - h) / 2 - 79);
    parent.DestroyWindow();
}

}  // namespace
