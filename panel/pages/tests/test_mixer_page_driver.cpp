// The mixer page in the music container, under a real desktop, against the
// real driver before Vista: the installed library on the karaoke tests' card
// host, the program running as Windows XP so that the page works on the
// card's own mixer. Every step is real input; what reaches the driver is
// read back through the card's mixer on a handle of the test's own.
#include "DevEvent.h"
#include "DriverInstance2.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "MixerPage.h"
#include "MixerSupport.h"
#include "MySlider.h"
#include "SettingContainer.h"
#include "SkinButton.h"
#include "SpkAdvanceFunc.h"
#include "karaoke_dialog_test.h"

#include <win/mixer.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace uitest;

namespace {

const UINT kMixerTabCommand = 1011;

// The main window's part for the music tabs: their buttons' commands go to
// the container.
class CTabHost : public CWnd {
public:
    CSettingContainer* pContainer = nullptr;

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override {
        const UINT id = LOWORD(wParam);
        if (pContainer != nullptr && id >= 1010 && id <= 1018)
            pContainer->SelectTabAndSave(id);
        return CWnd::OnCommand(wParam, lParam);
    }
};

// Counts the application-mode notices the page sends.
class CModeListener : public CDevEventNotify {
public:
    void OnAppModeChanged(int) override { ++notices; }
    int notices = 0;
};

class MixerPageDriverTest : public KaraokeDialogTest {
protected:
    void SetUp() override {
        KaraokeDialogTest::SetUp();
        ASSERT_FALSE(IsOSVistaOrLater()) << "the program must run as Windows XP";
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_NE(CDriverInstance2::GetInstance()->GetAudio(), nullptr);
        // The installed library names no mixer: the card's, by its own name.
        MIXERCAPSA caps{};
        ASSERT_EQ(win::mixerGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_NOERROR);
        theApp.m_strMixerName = AnsiToCString(caps.szPname);
        ASSERT_TRUE(MixerOpenDevice(&m_hMixer, nullptr, theApp.m_strMixerName));
        ASSERT_TRUE(m_host.CreateEx(0, AfxRegisterWndClass(0), L"dialog", WS_POPUP | WS_VISIBLE,
                                    CRect(50, 50, 50 + 650, 50 + 330), nullptr, 0));
        CClientDC dc(&m_host);
        m_background.CreateCompatibleDC(&dc);
        m_bitmap.CreateCompatibleBitmap(&dc, 650, 330);
        m_old = ::SelectObject(m_background.GetSafeHdc(), m_bitmap.GetSafeHandle());
        m_background.FillSolidRect(CRect(0, 0, 650, 330), RGB(40, 40, 40));
        m_host.pContainer = &m_container;
        ASSERT_TRUE(m_container.Create(&m_host, 40, 54, 466, 251, &m_background, &m_background));
        PumpUntil([] { return false; }, 200);
    }
    void TearDown() override {
        m_container.DestroyAll();
        if (m_host.GetSafeHwnd())
            m_host.DestroyWindow();
        ::SelectObject(m_background.GetSafeHdc(), m_old);
        MixerCloseDevice(&m_hMixer);
        CMixerSupport::DeleteInstance();
        CDriverInstance2::DestroyInstance();
        CoUninitialize();
        KaraokeDialogTest::TearDown();
    }
    void Act(const std::function<void()>& steps) {
        InputScript script(steps);
        PumpUntil([&] { return script.Finished(); }, 30000);
        PumpUntil([] { return false; }, 100);
    }
    // Clicks closer than the double-click time make a double click, which the
    // skinned buttons ignore: clicks are spaced.
    void Click(HWND parent, UINT id) {
        const ULONGLONG spacing = ::GetDoubleClickTime() + 50;
        Act([=, this] {
            WaitUntil([&] { return ::GetTickCount64() >= m_lastClick + spacing; });
            ClickControl(parent, id);
            m_lastClick = ::GetTickCount64();
        });
    }
    // The mixer tab clicked; the page, once shown with its strips.
    CMixerPage* OpenMixerTab() {
        const ULONGLONG start = ::GetTickCount64();
        Click(m_host.GetSafeHwnd(), kMixerTabCommand);
        auto* pPage = dynamic_cast<CMixerPage*>(m_container.GetMixerPage());
        PumpUntil([&] {
            return pPage != nullptr && pPage->IsWindowVisible() &&
                   pPage->GetPlaybackCount() + pPage->GetChannelStripCount() > 0;
        });
        std::printf("mixer tab click to page shown with %d strips: %llu ms\n",
                    pPage != nullptr ? pPage->GetPlaybackCount() + pPage->GetChannelStripCount() : 0,
                    ::GetTickCount64() - start);
        return pPage;
    }
    // Line k of a destination as the page lists it: sources with a volume.
    DWORD LineOf(DWORD dwDst, int k, BOOL bShownOnly) {
        int n = 0;
        MixerGetSourceCount(m_hMixer, dwDst, &n);
        CString names[30];
        DWORD ids[30] = {};
        DWORD types[30] = {};
        n = std::min(n, 30);
        MixerEnumSourceLines(m_hMixer, dwDst, n, names, ids, types);
        int index = 0;
        for (int i = 0; i < n; ++i) {
            int volume = 0, balance = 0;
            const BOOL bRead = MixerAccessSourceVolume(m_hMixer, dwDst, FALSE, ids[i], &volume, &balance);
            if (bShownOnly ? !IsShownMixerSource(types[i], names[i]) : !bRead)
                continue;
            if (index++ == k)
                return ids[i];
        }
        return 0;
    }
    POINT ThumbOf(CMySlider* pSlider) {
        CPoint pt = pSlider->m_rcThumb.CenterPoint();
        pSlider->ClientToScreen(&pt);
        return pt;
    }

    CTabHost m_host;
    CSettingContainer m_container;
    CDC m_background;
    CBitmap m_bitmap;
    HGDIOBJ m_old = nullptr;
    HMIXER m_hMixer = nullptr;
    ULONGLONG m_lastClick = 0;
};

// The card's mixer has one playback source, the wave line, with no volume
// of its own: the playback view shows no source strip, only the speaker
// channels' levels, and a drag of one reaches the driver's levels.
TEST_F(MixerPageDriverTest, PlaybackViewShowsTheChannelLevelsAndADragReachesTheDriver) {
    CMixerPage* pPage = OpenMixerTab();
    ASSERT_NE(pPage, nullptr);
    EXPECT_EQ(pPage->GetPlaybackCount(), 0);
    ASSERT_GT(pPage->GetChannelStripCount(), 0);
    EXPECT_EQ(pPage->GetDlgItem(CMixerPage::ID_PLAY_VOLUME), nullptr);

    CSpkAdvanceFunc levels;
    levels.Reload();
    const int channel = levels.GetChannelMap()[0];
    const int before = levels.GetLevelDb(channel);
    auto* pSlider = static_cast<CMySlider*>(pPage->GetDlgItem(CMixerPage::ID_CHANNEL_LEVEL));
    ASSERT_NE(pSlider, nullptr);
    ASSERT_TRUE(pSlider->IsWindowVisible());
    const POINT thumb = ThumbOf(pSlider);
    Act([=] { DragThumbTo(thumb, {thumb.x, thumb.y + 20}); });
    levels.Reload();
    const int after = levels.GetLevelDb(channel);
    EXPECT_LT(after, before);
    EXPECT_EQ(after, static_cast<int>(pSlider->m_fValue));

    // Reset in the playback view sets every level back to 0 dB.
    Click(pPage->GetSafeHwnd(), CMixerPage::ID_RESET);
    levels.Reload();
    EXPECT_EQ(levels.GetLevelDb(channel), 0);
    EXPECT_EQ(static_cast<int>(pSlider->m_fValue), 0);
}

TEST_F(MixerPageDriverTest, RecordSelectMovesTheDriversSelectorAndASecondPressFiresNothing) {
    CMixerPage* pPage = OpenMixerTab();
    ASSERT_NE(pPage, nullptr);
    Click(pPage->GetSafeHwnd(), CMixerPage::ID_TAB_RECORD);
    ASSERT_EQ(pPage->GetView(), CMixerPage::VIEW_RECORD);
    ASSERT_GE(pPage->GetRecordCount(), 2);
    // The first strip's source selected from here, whatever earlier cases
    // left; the second strip's is the one the page selects.
    DWORD selected = pPage->GetRecordLineId(0);
    ASSERT_TRUE(MixerAccessRecordMux(m_hMixer, TRUE, &selected));
    PumpUntil([] { return false; }, 300);
    const int k = 1;
    const DWORD target = pPage->GetRecordLineId(k);

    CModeListener listener;
    Click(pPage->GetSafeHwnd(), CMixerPage::ID_REC_SELECT + k);
    MixerAccessRecordMux(m_hMixer, FALSE, &selected);
    EXPECT_EQ(selected, target);
    EXPECT_EQ(listener.notices, 1);
    EXPECT_EQ(static_cast<CxSkinButton*>(pPage->GetDlgItem(CMixerPage::ID_REC_SELECT + k))->GetCheck(), 1u);

    Click(pPage->GetSafeHwnd(), CMixerPage::ID_REC_SELECT + k);
    MixerAccessRecordMux(m_hMixer, FALSE, &selected);
    EXPECT_EQ(selected, target);
    EXPECT_EQ(listener.notices, 1);
}

// A record volume set by someone else comes back to the page as a mixer
// change message and moves its slider.
TEST_F(MixerPageDriverTest, ARecordVolumeSetElsewhereMovesItsSlider) {
    CMixerPage* pPage = OpenMixerTab();
    ASSERT_NE(pPage, nullptr);
    Click(pPage->GetSafeHwnd(), CMixerPage::ID_TAB_RECORD);
    ASSERT_GE(pPage->GetRecordCount(), 1);
    auto* pSlider = static_cast<CMySlider*>(pPage->GetDlgItem(CMixerPage::ID_REC_VOLUME));
    ASSERT_NE(pSlider, nullptr);
    ASSERT_TRUE(pSlider->IsActive());
    const DWORD line = LineOf(MIXERLINE_COMPONENTTYPE_DST_WAVEIN, 0, TRUE);
    int volume = 0, balance = 50;
    ASSERT_TRUE(MixerAccessSourceVolume(m_hMixer, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, FALSE, line, &volume, &balance));
    int target = volume > 40000 ? 20000 : 50000;
    ASSERT_TRUE(MixerAccessSourceVolume(m_hMixer, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, TRUE, line, &target, &balance));
    EXPECT_TRUE(PumpUntil([&] { return std::abs(static_cast<int>(pSlider->m_fValue) - target) <= 2; }))
        << pSlider->m_fValue << " for " << target;
}

}  // namespace
