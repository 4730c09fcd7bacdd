// The speaker test page with its own players against the real driver on
// A102 (the low-latency channel on), the card's clock moving only in steps
// the page's feeder keeps up with: the page reads the speaker layout from
// the driver, a walk lights each spot while its clip reaches its channel of
// the card, and a spot clicked during a clip plays whole although the
// replaced clip's end arrives while it plays. The main setting page around
// it, on a card of its own: the list left, the test right, the list's
// notices.
#include "DriverInstance2.h"
#include "KestroAudioCenter.h"
#include "SkinButton.h"
#include "WndListDspFunctions.h"
#include "WndMainSetting.h"
#include "WndSpkTest.h"
#include "driver_speakertest.h"
#include "played_signal.h"
#include "ui_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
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
        // The host keeps what the card plays in a file beside the prefix.
        const char* prefix = std::getenv("WINEPREFIX");
        ASSERT_NE(prefix, nullptr);
        m_playedWav = "Z:" + std::string(prefix) + "/../played.wav";
        std::replace(m_playedWav.begin(), m_playedWav.end(), '/', '\\');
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

    // Moves the card's clock on 10 ms; the page's feeder then makes a pass
    // begun after it, and the page handles what it was told.
    void Step() {
        const CWavePlayerUVEK* player = m_page.GetPlayerUVEK();
        const CAsio2Impl* stream = player != nullptr ? player->Stream() : nullptr;
        const ULONG passes = stream != nullptr ? stream->FeederPasses() : 0;
        ASSERT_EQ(AdvanceClock(10000), 0);
        if (player != nullptr) {
            EXPECT_TRUE(FeederCaughtUp(*player, passes));
        }
        PumpIdle();
    }
    void StepFor(int ms) {
        for (int at = 0; at < ms; at += 10)
            Step();
    }
    // Steps until the lit spot changes, within 10 s of the card's time.
    void StepUntilTheLitSpotChanges() {
        const int lit = m_page.GetPlayingSpot();
        for (int at = 0; at < 10000 && m_page.GetPlayingSpot() == lit; at += 10)
            Step();
        EXPECT_NE(m_page.GetPlayingSpot(), lit) << "spot " << lit << " stays lit";
    }
    // The bytes of the played file so far, with nothing playing: the host
    // writes the file every 200 ms of the card's time.
    size_t PlayedBytes() {
        EXPECT_EQ(AdvanceClock(400000), 0);
        return ReadPlayedWav(m_playedWav).bytes.size();
    }
    // What the card played after the file's first `from` bytes.
    PlayedSignal PlayedAfter(size_t from) {
        PlayedSignal played = ReadPlayedWav(m_playedWav);
        EXPECT_GE(played.bytes.size(), from);
        played.bytes.erase(played.bytes.begin(), played.bytes.begin() + ptrdiff_t(std::min(from, played.bytes.size())));
        return played;
    }
    void ClickSpot(int spot) {
        const CPoint at = CWndSpkTest::SpotRect(spot).CenterPoint();
        m_page.SendMessageW(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(at.x, at.y));
        m_page.SendMessageW(WM_LBUTTONUP, 0, MAKELPARAM(at.x, at.y));
    }
    // How long a channel sounds, from its first sound to its last.
    static size_t Sounding(const std::vector<int>& samples) {
        const size_t first = FirstSound(samples);
        return first < samples.size() ? LastSound(samples) - first : 0;
    }

    std::string m_playedWav;
    CWnd m_parent;
    CWndSpkTest m_page;
};

// The walk by the play button: front left then front right, each lit while
// its own tone plays on its channel alone, then the page is idle.
TEST_F(SpkTestDriverTest, TheWalkLightsEachSpotWhileItsClipPlaysOnItsChannel) {
    EXPECT_EQ(m_page.GetSpeakerMode(), 2);
    const size_t before = PlayedBytes();
    m_page.SendMessageW(WM_COMMAND, MAKEWPARAM(CWndSpkTest::kPlayId, BN_CLICKED), 0);
    ASSERT_EQ(m_page.GetPlayingSpot(), CWndSpkTest::SPOT_FRONT_LEFT);
    StepUntilTheLitSpotChanges();
    ASSERT_EQ(m_page.GetPlayingSpot(), CWndSpkTest::SPOT_FRONT_RIGHT);
    StepUntilTheLitSpotChanges();
    EXPECT_EQ(m_page.GetPlayingSpot(), -1);
    EXPECT_FALSE(m_page.IsWalking());
    PlayedBytes();
    const PlayedSignal played = PlayedAfter(before);
    ASSERT_GE(played.channels, 2);
    const std::vector<int> channels[2] = {played.Channel(0), played.Channel(1)};
    for (int channel : {0, 1}) {
        SCOPED_TRACE(channel);
        EXPECT_GT(ToneLevel(channels[channel], Pitch(channel), played.rate), 1000.0);
    }
    // The left clip ends before the right one sounds.
    EXPECT_LE(LastSound(channels[0]), FirstSound(channels[1]));
}

// A spot clicked mid-clip: the first clip's end, told while the second
// plays, does not put the second out; stop then ends a clip early and the
// card falls silent.
TEST_F(SpkTestDriverTest, ASpotClickedMidClipPlaysWholeAndStopEndsItAtOnce) {
    size_t before = PlayedBytes();
    ClickSpot(CWndSpkTest::SPOT_FRONT_LEFT);
    ASSERT_EQ(m_page.GetPlayingSpot(), CWndSpkTest::SPOT_FRONT_LEFT);
    StepFor(300);
    ClickSpot(CWndSpkTest::SPOT_FRONT_RIGHT);
    ASSERT_EQ(m_page.GetPlayingSpot(), CWndSpkTest::SPOT_FRONT_RIGHT);
    StepUntilTheLitSpotChanges();
    EXPECT_EQ(m_page.GetPlayingSpot(), -1);
    size_t after = PlayedBytes();
    const PlayedSignal replaced = PlayedAfter(before);
    // The right clip alone, whole.
    before = after;
    ClickSpot(CWndSpkTest::SPOT_FRONT_RIGHT);
    StepUntilTheLitSpotChanges();
    after = PlayedBytes();
    const PlayedSignal whole = PlayedAfter(before);
    EXPECT_GT(ToneLevel(replaced.Channel(1), Pitch(1), replaced.rate), 1000.0);
    const size_t wholeRight = Sounding(whole.Channel(1));
    ASSERT_GT(wholeRight, 0u) << "the right clip played";
    EXPECT_EQ(Sounding(replaced.Channel(1)), wholeRight) << "the replacing clip plays whole";

    // Stopped after 300 ms of a left clip: the card plays nothing more, the
    // 400 ms the file takes to be written included.
    before = after;
    ClickSpot(CWndSpkTest::SPOT_FRONT_LEFT);
    StepFor(300);
    m_page.SendMessageW(WM_COMMAND, MAKEWPARAM(CWndSpkTest::kStopId, BN_CLICKED), 0);
    EXPECT_EQ(m_page.GetPlayingSpot(), -1);
    PlayedBytes();
    const PlayedSignal stopped = PlayedAfter(before);
    const std::vector<int> left = stopped.Channel(0);
    EXPECT_GT(Sounding(left), 0u) << "the left clip played";
    EXPECT_LE(left.size(), size_t(stopped.rate) * 3 / 10) << "the card plays on after the stop";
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
        CxSkinButton::LoadSharedImages(theApp);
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
