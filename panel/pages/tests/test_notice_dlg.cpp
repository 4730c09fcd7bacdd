// The microphone notice under a real desktop: its "do not remind me again"
// box by real clicks and keys, what it writes to the settings, and its OK
// button with and without a microphone endpoint (the stand-in endpoint
// library beside the test); its screenshot beside the test program.
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "MicNotice.h"
#include "NoticeDlg.h"
#include "SkinButton.h"
#include "VDeckFunc.h"
#include "settings_fixture.h"
#include "stub_vdeck.h"
#include "ui_test.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace uitest;

namespace {

class NoticeDlgTest : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        theApp.m_hInstance = ::GetModuleHandleW(nullptr);
        ASSERT_TRUE(theApp.LoadLanguage(0));
        theApp.m_strSkinPath = TIVEOX_SKIN_DIR;
        theApp.m_strBaseSkinPath = TIVEOX_SKIN_DIR;
        CxSkinButton::LoadSharedImages(theApp);
        ::SetCursorPos(5, 5);
    }
    void TearDown() override {
        CVistaKaraoakeFunc::DeleteInstance();
        CxSkinButton::FreeSharedImages();
        AfxDeleteTempMaps();
        SettingsFixture::TearDown();
    }
    // The endpoints the stand-in reports: a microphone, or none.
    static void SetMicrophone(bool present) {
        ASSERT_NE(CVDeckFunc::EnsureLoaded(), nullptr);
        auto set = StubExport<PFN_StubSetEndpoints>("StubSetEndpoints");
        ASSERT_NE(set, nullptr);
        StubEndpoint mic{};
        mic.flow = 0;
        mic.type = VDECK_TYPE_MICROPHONE;
        strcpy(mic.name, "Microphone (TiveoX)");
        mic.guid.Data1 = 1;
        set(&mic, present ? 1 : 0, 0, -1);
        CVistaKaraoakeFunc::DeleteInstance();
    }
    // Runs the notice; act() works on it once it is in front. The result,
    // and whether OK could be pressed.
    INT_PTR Run(const std::function<void(HWND)>& act, bool* okEnabled = nullptr, const wchar_t* shot = nullptr) {
        CNoticeDlg notice(NOTICE_KIND_MICROPHONE);
        InputScript input([&] {
            HWND h = nullptr;
            WaitUntil([&] {
                h = ::GetForegroundWindow();
                return h && ::IsWindowVisible(h) && ::GetDlgItem(h, CNoticeDlg::kNotRemindId) != nullptr;
            });
            if (h == nullptr)
                return;
            ShowPainted(h);
            RECT window;
            ::GetWindowRect(h, &window);
            size = {window.right - window.left, window.bottom - window.top};
            if (okEnabled != nullptr)
                *okEnabled = ::IsWindowEnabled(::GetDlgItem(h, IDOK)) != FALSE;
            if (shot != nullptr) {
                RECT rc;
                ::GetWindowRect(h, &rc);
                SaveScreenshot(rc, CString(SCREENSHOT_DIR) + shot);
            }
            act(h);
            WaitUntil([&] { return !::IsWindow(h); });
            if (::IsWindow(h))
                ::PostMessageW(h, WM_COMMAND, IDABORT, 0);
        });
        INT_PTR result = notice.DoModal();
        EXPECT_EQ(notice.m_nCreatedControls, 0);
        EXPECT_EQ(theApp.GetOpenDialogCount(), 0);
        return result;
    }
    static int Stored() { return ::GetPrivateProfileIntW(L"KARAOKE", L"SHOW_MIC_NOTICE", -1, theApp.m_strIniPath); }
    SIZE size{};
    GdiplusSession m_gdiplus;
};

auto ClickId(UINT id) {
    return [id](HWND h) { ClickWindow(::GetDlgItem(h, static_cast<int>(id))); };
}
auto Then(std::function<void(HWND)> a, std::function<void(HWND)> b) {
    return [a, b](HWND h) {
        a(h);
        b(h);
    };
}
auto Press(WORD vk) {
    return [vk](HWND) { Tap(vk); };
}

// Checked and OK stops the reminders; checked and Esc or the close button
// brings them back; the box written at every click.
TEST_F(NoticeDlgTest, TheCheckBoxStopsTheRemindersOnlyWhenTheNoticeIsAccepted) {
    SetMicrophone(true);
    struct Case {
        const char* what;
        std::function<void(HWND)> act;
        INT_PTR result;
        int stored;
    } cases[] = {
        {"checked, OK", Then(ClickId(CNoticeDlg::kNotRemindId), ClickId(IDOK)), IDOK, 0},
        {"checked, Esc", Then(ClickId(CNoticeDlg::kNotRemindId), Press(VK_ESCAPE)), IDCANCEL, 1},
        {"checked, close", Then(ClickId(CNoticeDlg::kNotRemindId), ClickId(1001)), IDCANCEL, 1},
        {"checked twice, OK",
         Then(Then(ClickId(CNoticeDlg::kNotRemindId), ClickId(CNoticeDlg::kNotRemindId)), ClickId(IDOK)), IDOK, 1},
        {"OK alone", ClickId(IDOK), IDOK, -1},
    };
    bool okEnabled = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::WritePrivateProfileStringW(L"KARAOKE", nullptr, nullptr, theApp.m_strIniPath);
        EXPECT_EQ(Run(c.act, &okEnabled, c.stored == 0 ? L"notice_microphone.png" : nullptr), c.result);
        EXPECT_TRUE(okEnabled);
        EXPECT_EQ(Stored(), c.stored);
        EXPECT_EQ(GetShowMicNotice() != FALSE, c.stored != 0);
    }
}

// Without a microphone to record from the notice can only be closed.
TEST_F(NoticeDlgTest, WithoutAMicrophoneOkIsDisabled) {
    ASSERT_TRUE(IsOSVistaOrLater());
    SetMicrophone(false);
    bool okEnabled = true;
    EXPECT_EQ(Run(Then(ClickId(IDOK), Press(VK_ESCAPE)), &okEnabled, L"notice_microphone_missing.png"), IDCANCEL);
    EXPECT_FALSE(okEnabled);
    EXPECT_EQ(size.cx, 338);
    EXPECT_EQ(size.cy, 248);
}

}  // namespace
