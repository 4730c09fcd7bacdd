// The speaker test page with its own players against the real driver on
// A102 (the low-latency channel on): the page reads the speaker layout from
// the driver, a walk lights each spot while its clip reaches its channel of
// the card, and a spot clicked during a clip plays whole although the
// replaced clip's end arrives while it plays. The main setting page around
// it: the list left, the test right, the list's notices.
#include "DriverInstance2.h"
#include "KestroAudioCenter.h"
#include "SkinButton.h"
#include "WndListDspFunctions.h"
#include "WndMainSetting.h"
#include "WndSpkTest.h"
#include "played_signal.h"
#include "ui_test.h"

#include <gtest/gtest.h>

#include <vector>

using namespace uitest;

namespace {

// Speaker configuration 4 (stereo): the page's two-channel layout.
constexpr int kStereoConfig = 4;
// Each speaker's clip is its own tone: 250 Hz and 125 Hz more per speaker.
double Pitch(int channel) {
    return 250.0 + 125.0 * channel;
}

class SpkTestDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        theApp.m_hInstance = ::GetModuleHandleW(nullptr);
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        theApp.m_strSettingsPath = temp;
        ASSERT_NE(CDriverInstance2::GetInstance()->GetAudio(), nullptr);
        ASSERT_TRUE(CDriverInstance2::GetInstance()->SetSpeakerConfig(kStereoConfig));
        ASSERT_TRUE(m_parent.CreateEx(0, AfxRegisterWndClass(0), L"page host", WS_POPUP | WS_VISIBLE,
                                      CRect(60, 60, 60 + 200, 60 + 170), nullptr, 0));
        ASSERT_TRUE(m_page.Create(nullptr, nullptr, WS_CHILD | WS_VISIBLE, CRect(0, 0, 170, 150), &m_parent, 3390));
        Pump();
    }
    void TearDown() override {
        if (m_page.GetSafeHwnd())
            m_page.DestroyWindow();
        if (m_parent.GetSafeHwnd())
            m_parent.DestroyWindow();
        AfxDeleteTempMaps();
        CDriverInstance2::DestroyInstance();
        CoUninitialize();
    }

    // Pumps until the lit spot changes (at most `ms`); what the card played
    // while the previous spot was lit.
    PlayedSignal UntilTheLitSpotChanges(int ms) {
        const int lit = m_page.GetPlayingSpot();
        EXPECT_TRUE(PumpUntil([&] { return m_page.GetPlayingSpot() != lit; }, ms)) << "spot " << lit << " stays lit";
        return TakePlayed();
    }
    void ClickSpot(int spot) {
        const CPoint at = CWndSpkTest::SpotRect(spot).CenterPoint();
        m_page.SendMessageW(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(at.x, at.y));
        m_page.SendMessageW(WM_LBUTTONUP, 0, MAKELPARAM(at.x, at.y));
    }

    CWnd m_parent;
    CWndSpkTest m_page;
};

// The walk by the play button: front left then front right, each lit while
// its own tone plays on its channel alone, then the page is idle.
TEST_F(SpkTestDriverTest, TheWalkLightsEachSpotWhileItsClipPlaysOnItsChannel) {
    EXPECT_EQ(m_page.GetSpeakerMode(), 2);
    TakePlayed();
    m_page.SendMessageW(WM_COMMAND, MAKEWPARAM(CWndSpkTest::kPlayId, BN_CLICKED), 0);
    ASSERT_EQ(m_page.GetPlayingSpot(), CWndSpkTest::SPOT_FRONT_LEFT);
    const PlayedSignal first = UntilTheLitSpotChanges(5000);
    ASSERT_EQ(m_page.GetPlayingSpot(), CWndSpkTest::SPOT_FRONT_RIGHT);
    const PlayedSignal second = UntilTheLitSpotChanges(5000);
    EXPECT_EQ(m_page.GetPlayingSpot(), -1);
    EXPECT_FALSE(m_page.IsWalking());
    for (const auto& [played, channel] : {std::pair{&first, 0}, std::pair{&second, 1}}) {
        SCOPED_TRACE(channel);
        ASSERT_GE(played->channels, 2);
        EXPECT_GT(ToneLevel(played->Channel(channel), Pitch(channel), played->rate), 1000.0);
        EXPECT_LT(Rms(played->Channel(1 - channel)), 1.0);
    }
}

// A spot clicked mid-clip: the first clip's end, told while the second
// plays, does not put the second out; stop then ends it at once.
TEST_F(SpkTestDriverTest, ASpotClickedMidClipPlaysWholeAndStopEndsItAtOnce) {
    ClickSpot(CWndSpkTest::SPOT_FRONT_LEFT);
    ASSERT_EQ(m_page.GetPlayingSpot(), CWndSpkTest::SPOT_FRONT_LEFT);
    PumpUntil([] { return false; }, 500);
    TakePlayed();
    ClickSpot(CWndSpkTest::SPOT_FRONT_RIGHT);
    ASSERT_EQ(m_page.GetPlayingSpot(), CWndSpkTest::SPOT_FRONT_RIGHT);
    const PlayedSignal played = UntilTheLitSpotChanges(5000);
    EXPECT_EQ(m_page.GetPlayingSpot(), -1);
    // The right clip sounded from its first sample to its own end: as long
    // as a whole clip plays alone.
    ClickSpot(CWndSpkTest::SPOT_FRONT_RIGHT);
    const PlayedSignal whole = UntilTheLitSpotChanges(5000);
    const std::vector<int> right = played.Channel(1);
    const std::vector<int> wholeRight = whole.Channel(1);
    const size_t start = FirstSound(right);
    const size_t wholeStart = FirstSound(wholeRight);
    ASSERT_LT(start, right.size());
    ASSERT_LT(wholeStart, wholeRight.size());
    EXPECT_GT(ToneLevel(right, Pitch(1), played.rate), 1000.0);
    EXPECT_GE(static_cast<double>(right.size() - start), 0.9 * static_cast<double>(wholeRight.size() - wholeStart));

    ClickSpot(CWndSpkTest::SPOT_FRONT_LEFT);
    PumpUntil([] { return false; }, 300);
    m_page.SendMessageW(WM_COMMAND, MAKEWPARAM(CWndSpkTest::kStopId, BN_CLICKED), 0);
    EXPECT_EQ(m_page.GetPlayingSpot(), -1);
    TakePlayed();
    PumpUntil([] { return false; }, 300);
    EXPECT_LT(Rms(TakePlayed().Channel(0)), 1.0) << "silent after the stop";
}

}  // namespace

namespace {

class MainSettingDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        theApp.m_hInstance = ::GetModuleHandleW(nullptr);
        // The language file beside the test program: without the program's
        // folder its bare name is looked for elsewhere and every text is empty.
        theApp.SetModulePaths();
        ASSERT_TRUE(theApp.LoadLanguage(0));
        theApp.m_strSkinPath = TIVEOX_SKIN_DIR;
        CxSkinButton::LoadSharedImages();
        ASSERT_NE(CDriverInstance2::GetInstance()->GetAudio(), nullptr);
        ASSERT_TRUE(CDriverInstance2::GetInstance()->SetSpeakerConfig(kStereoConfig));
        ASSERT_TRUE(m_parent.CreateEx(0, AfxRegisterWndClass(0), L"page host", WS_POPUP | WS_VISIBLE,
                                      CRect(40, 40, 40 + 470, 40 + 240), nullptr, 0));
        CClientDC dc(&m_parent);
        m_background.CreateCompatibleDC(&dc);
        m_bitmap.CreateCompatibleBitmap(&dc, 470, 240);
        m_old = ::SelectObject(m_background.GetSafeHdc(), m_bitmap.GetSafeHandle());
        m_background.FillSolidRect(CRect(0, 0, 470, 240), RGB(40, 40, 40));
        m_page.m_pBackgroundDC = &m_background;
        ASSERT_TRUE(m_page.Create(nullptr, nullptr, WS_CHILD | WS_VISIBLE, CRect(0, 0, 466, 231), &m_parent, 10007));
        Pump();
    }
    void TearDown() override {
        if (m_page.GetSafeHwnd())
            m_page.DestroyWindow();
        ::SelectObject(m_background.GetSafeHdc(), m_old);
        if (m_parent.GetSafeHwnd())
            m_parent.DestroyWindow();
        CxSkinButton::FreeSharedImages();
        AfxDeleteTempMaps();
        CDriverInstance2::DestroyInstance();
        CoUninitialize();
    }
    void Notify(WPARAM what, LPARAM function) {
        m_page.PostMessageW(WM_DSPLIST_NOTIFY, what, function);
        Pump();
    }

    CWnd m_parent;
    CDC m_background;
    CBitmap m_bitmap;
    HGDIOBJ m_old = nullptr;
    CWndMainSetting m_page;
};

// The list on the left, the speaker test shown on the right; the list's
// 210 reloads the test with the driver's new layout, a 201 while the test
// is shown does not.
TEST_F(MainSettingDriverTest, ListLeftTestRightAnd210ReloadsTheTest) {
    CWndListDspFunctions* pList = m_page.GetDspFunctionList();
    CWndSpkTest* pTest = m_page.GetSpeakerTest();
    ASSERT_NE(pList, nullptr);
    ASSERT_NE(pTest, nullptr);
    EXPECT_TRUE(pList->IsWindowVisible());
    EXPECT_TRUE(pTest->IsWindowVisible());
    CRect list, test;
    pList->GetWindowRect(&list);
    pTest->GetWindowRect(&test);
    m_page.ScreenToClient(&list);
    m_page.ScreenToClient(&test);
    EXPECT_EQ(list, CRect(0, 0, 210, 231));
    EXPECT_EQ(test, CRect(225, 18, 425, 218));
    EXPECT_EQ(pTest->GetSpeakerMode(), 2);
    CRect screen(0, 0, 466, 231);
    m_page.ClientToScreen(&screen);
    EXPECT_TRUE(SaveScreenshot(screen, L"main_setting_stereo.png"));

    ASSERT_TRUE(CDriverInstance2::GetInstance()->SetSpeakerConfig(6));
    // The driver takes the layout on its own time.
    ASSERT_TRUE(PumpUntil([] {
        int config = 0;
        return CDriverInstance2::GetInstance()->GetSpeakerConfig(&config) && config == 6;
    }));
    Notify(CWndListDspFunctions::kNotifyRestored, CWndListDspFunctions::kSpeakerTestFunction);
    EXPECT_EQ(pTest->GetSpeakerMode(), 2);
    Notify(CWndListDspFunctions::kNotifyAnalogOut, 0);
    EXPECT_EQ(pTest->GetSpeakerMode(), 6);
    EXPECT_TRUE(pTest->IsSpotPresent(CWndSpkTest::SPOT_CENTRE));
}

}  // namespace
