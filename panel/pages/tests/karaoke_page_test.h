// What the karaoke page's tests against the real driver share: the page on
// a window standing in for its container, real clicks, and the microphone
// notice answered by real input.
#pragma once

#include "DriverInstance2.h"
#include "KaraokeWnd.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "MicNotice.h"
#include "NoticeDlg.h"
#include "karaoke_dialog_test.h"
#include "page_host.h"
#include "settings_fixture.h"

#include <gtest/gtest.h>

#include <functional>

class KaraokePageTest : public SettingsFixture {
protected:
    static constexpr int kPageWidth = 466;
    static constexpr int kPageHeight = 251;

    void SetUp() override {
        SettingsFixture::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        m_bCom = true;
        facade = CDriverInstance2::GetInstance();
        ASSERT_NE(facade->GetAudio(), nullptr);
        m_host.Create(m_frame, CRect(50, 50, 50 + 560, 50 + 330), RGB(20, 20, 24));
        ::SetCursorPos(5, 5);
    }
    void TearDown() override {
        if (m_page.GetSafeHwnd())
            m_page.DestroyWindow();
        m_host.Destroy();
        CDriverInstance2::DestroyInstance();
        if (m_bCom)
            CoUninitialize();
        SettingsFixture::TearDown();
    }
    // The page where its container puts it, over the host's background.
    void CreatePage() {
        m_page.m_pBackgroundDC = &m_host.background;
        ASSERT_TRUE(m_page.Create(nullptr, nullptr, WS_CHILD | WS_VISIBLE,
                                  CRect(40, 54, 40 + kPageWidth, 54 + kPageHeight), &m_frame, 10001));
        uitest::PumpIdle();
    }
    // Runs the steps from an input thread while this one pumps.
    void Act(const std::function<void()>& steps) {
        uitest::InputScript script(steps);
        uitest::PumpUntil([&] { return script.Finished(); });
        uitest::PumpIdle();
    }
    void Click(UINT id) {
        HWND page = m_page.GetSafeHwnd();
        Act([=] { uitest::ClickControl(page, id); });
    }

    // How the notice is answered: not at all (it must not come), OK or Esc,
    // with the "do not remind" box clicked first or not.
    enum class Answer { kNone, kOk, kEsc };
    // Clicks the switch and answers the notice that comes; TRUE when one
    // came. The first screenshot is of the page with the notice in front.
    bool ClickAndAnswer(UINT id, Answer answer, bool check, const wchar_t* shot = nullptr) {
        HWND page = m_page.GetSafeHwnd();
        HWND root = ::GetAncestor(page, GA_ROOT);
        bool shown = false;
        Act([&] {
            uitest::ClickControl(page, id);
            HWND notice = nullptr;
            if (answer == Answer::kNone) {
                // The switch's work is done once the click is handled; a
                // notice would be in front by then.
                uitest::Settle(page);
                notice = ::GetForegroundWindow();
                if (notice == root || ::GetDlgItem(notice, CNoticeDlg::kNotRemindId) == nullptr)
                    return;
            } else {
                // The wait ends on its bound with whatever is in front.
                notice = uitest::WaitForForeground(CNoticeDlg::kNotRemindId, root);
                if (notice == nullptr || ::GetDlgItem(notice, CNoticeDlg::kNotRemindId) == nullptr)
                    return;
            }
            shown = true;
            if (shot != nullptr) {
                uitest::ShowPainted(notice);
                RECT rcPage, rcNotice, both;
                ::GetWindowRect(root, &rcPage);
                ::GetWindowRect(notice, &rcNotice);
                ::UnionRect(&both, &rcPage, &rcNotice);
                uitest::SaveScreenshot(both, CString(SCREENSHOT_DIR) + shot);
            }
            if (check)
                uitest::ClickControl(notice, CNoticeDlg::kNotRemindId);
            if (answer == Answer::kOk)
                uitest::ClickControl(notice, IDOK);
            else
                uitest::Tap(VK_ESCAPE);
            uitest::WaitUntil([=] { return !::IsWindow(notice); });
        });
        return shown;
    }
    void Shot(const wchar_t* name) {
        CRect rc;
        m_page.GetWindowRect(&rc);
        uitest::SaveScreenshot(rc, CString(SCREENSHOT_DIR) + name);
    }
    bool IsChecked(UINT id) { return static_cast<CxSkinButton*>(m_page.GetDlgItem(id))->GetCheck() != 0; }
    int DeviceEcho() {
        int value = -1;
        EXPECT_TRUE(facade->GetMicEchoEnable(&value));
        return value;
    }
    static int StoredNotice() {
        return ::GetPrivateProfileIntW(L"KARAOKE", L"SHOW_MIC_NOTICE", -1, theApp.m_strIniPath);
    }

    CDriverInstance2* facade = nullptr;
    TestPageHost m_host;
    CWnd m_frame;
    CKaraokeWnd m_page;
    bool m_bCom = false;
    uitest::GdiplusSession m_gdiplus;
};
