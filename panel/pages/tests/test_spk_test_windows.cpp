// The speaker test page with its window, without a card: the layouts of the
// speaker configurations, the walks, the stop button, clicks on the spots
// and the end messages of plays already stopped or replaced, with a player
// that records what it is asked to play; the lit spot against the skin.
#include "Asio2Impl.h"
#include "KestroAudioCenter.h"
#include "PageSkinFiles.h"
#include "SkinButton.h"
#include "WndSpkTest.h"
#include "settings_fixture.h"
#include "ui_test.h"

#include "page_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace uitest;

namespace {

// A player that plays nothing: it keeps what it is asked and hands out
// serial numbers as the real players do.
class CRecordingSpkTest : public CWndSpkTest {
public:
    struct Clip {
        int channel;
        int channels;
        WPARAM serial;
    };
    std::vector<Clip> clips;
    int stops = 0;
    WPARAM nextSerial = 1;

protected:
    void CreatePlayer() override {}
    BOOL StartClip(int nChannel, int nChannels, WPARAM* pSerial) override {
        clips.push_back({nChannel, nChannels, nextSerial});
        *pSerial = nextSerial++;
        return TRUE;
    }
    void StopClip() override { ++stops; }
};

class SpkTestWindowTest : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        m_host.Create(m_parent, CRect(60, 60, 60 + 200, 60 + 170));
        ASSERT_FALSE(HasFatalFailure());
    }
    void TearDown() override {
        if (m_page && m_page->GetSafeHwnd())
            m_page->DestroyWindow();
        m_page.reset();
        m_host.Destroy();
        SettingsFixture::TearDown();
    }
    // The page in the speaker configuration; without a card the page's own
    // reload keeps its spots, so the test lays them out.
    CRecordingSpkTest& Create(int nConfig, BOOL bEncoderOn = FALSE) {
        if (m_page && m_page->GetSafeHwnd())
            m_page->DestroyWindow();
        m_page = std::make_unique<CRecordingSpkTest>();
        m_page->m_pBackgroundDC = &m_background;
        EXPECT_TRUE(m_page->Create(nullptr, nullptr, WS_CHILD | WS_VISIBLE, CRect(0, 0, 170, 150), &m_parent, 10007));
        m_page->ShowSpeakerMode(CWndSpkTest::SpeakerModeFromConfig(nConfig, bEncoderOn));
        Pump();
        return *m_page;
    }
    void Command(UINT id) { m_page->SendMessageW(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }
    void ClickSpot(int spot) {
        const CPoint at = CWndSpkTest::SpotRect(spot).CenterPoint();
        m_page->SendMessageW(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(at.x, at.y));
        m_page->SendMessageW(WM_LBUTTONUP, 0, MAKELPARAM(at.x, at.y));
    }
    // The player's end message for the play with this serial number.
    void End(WPARAM serial) { m_page->SendMessageW(WM_LOWLATENCY_END, serial, 0); }
    void EndCurrent() { End(m_page->clips.back().serial); }

    GdiplusSession m_gdiplus;
    CWnd m_parent;
    TestPageHost m_host;
    CDC& m_background = m_host.background;
    std::unique_ptr<CRecordingSpkTest> m_page;
};

TEST(SpkTestTable, TheSpeakerModeOfEachConfigurationAndTheEncoder) {
    const struct {
        int config;
        BOOL encoder;
        int mode;
    } cases[] = {{1, FALSE, 1}, {2, FALSE, 2}, {3, FALSE, 4},  {5, FALSE, 4}, {6, FALSE, 6}, {7, FALSE, 8},
                 {0, FALSE, 2}, {4, FALSE, 2}, {99, FALSE, 2}, {1, TRUE, 6},  {7, TRUE, 6},  {2, TRUE, 6}};
    for (const auto& c : cases)
        EXPECT_EQ(CWndSpkTest::SpeakerModeFromConfig(c.config, c.encoder), c.mode) << c.config << " " << c.encoder;
    for (int mode : {1, 2})
        EXPECT_EQ(CWndSpkTest::PlayerChannels(mode), 2);
    for (int mode : {4, 6, 8})
        EXPECT_EQ(CWndSpkTest::PlayerChannels(mode), mode);
}

// Each layout's walk by the play button: the spots in order, each lit while
// its clip plays, on its channel of the mode's stream, ending after one
// round.
TEST_F(SpkTestWindowTest, EachLayoutWalksItsSpotsInOrderOnTheirChannels) {
    const struct {
        int config;
        BOOL encoder;
        std::vector<int> spots;
        std::vector<int> channels;
        int streamChannels;
    } cases[] = {
        {2, FALSE, {0, 1}, {0, 1}, 2},
        {1, FALSE, {8, 9}, {0, 1}, 2},
        {3, FALSE, {0, 1, 3, 2}, {0, 1, 7, 6}, 4},
        {6, FALSE, {0, 6, 1, 7, 3, 2}, {0, 2, 1, 3, 7, 6}, 6},
        {7, FALSE, {0, 6, 1, 7, 3, 5, 4, 2}, {0, 2, 1, 3, 7, 5, 4, 6}, 8},
        {2, TRUE, {0, 6, 1, 7, 3, 2}, {0, 2, 1, 3, 7, 6}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "configuration " << c.config << " encoder " << c.encoder);
        CRecordingSpkTest& page = Create(c.config, c.encoder);
        for (int spot = 0; spot < CWndSpkTest::SPOTS; ++spot) {
            const bool shown = std::find(c.spots.begin(), c.spots.end(), spot) != c.spots.end();
            EXPECT_EQ(page.IsSpotPresent(spot) != FALSE, shown) << spot;
        }
        Command(CWndSpkTest::kPlayId);
        std::vector<int> lit;
        for (size_t n = 0; n < c.spots.size() + 2 && page.GetPlayingSpot() != -1; ++n) {
            lit.push_back(page.GetPlayingSpot());
            EXPECT_TRUE(page.IsWalking());
            EndCurrent();
        }
        EXPECT_EQ(lit, c.spots);
        EXPECT_EQ(page.GetPlayingSpot(), -1);
        EXPECT_FALSE(page.IsWalking());
        std::vector<int> channels;
        for (const auto& clip : page.clips) {
            channels.push_back(clip.channel);
            EXPECT_EQ(clip.channels, c.streamChannels);
        }
        EXPECT_EQ(channels, c.channels);
        m_page->DestroyWindow();
    }
}

// Stop ends a walk at once and stops the player; spot clicks are ignored
// while a walk runs; an end message after the stop plays nothing.
TEST_F(SpkTestWindowTest, StopEndsAWalkAtOnceAndClicksWaitForIt) {
    CRecordingSpkTest& page = Create(7);
    Command(CWndSpkTest::kPlayId);
    EndCurrent();
    ASSERT_EQ(page.GetPlayingSpot(), CWndSpkTest::SPOT_CENTRE);
    ClickSpot(CWndSpkTest::SPOT_BACK_LEFT);
    Command(CWndSpkTest::kPlayId);
    EXPECT_EQ(page.clips.size(), 2u);
    EXPECT_EQ(page.GetPlayingSpot(), CWndSpkTest::SPOT_CENTRE);

    const int stops = page.stops;
    Command(CWndSpkTest::kStopId);
    EXPECT_EQ(page.stops, stops + 1);
    EXPECT_FALSE(page.IsWalking());
    EXPECT_EQ(page.GetPlayingSpot(), -1);
    EndCurrent();
    EXPECT_EQ(page.clips.size(), 2u);
    EXPECT_EQ(page.GetPlayingSpot(), -1);

    // Idle again: a click plays the spot alone, and its end ends it.
    ClickSpot(CWndSpkTest::SPOT_BACK_LEFT);
    ASSERT_EQ(page.clips.size(), 3u);
    EXPECT_EQ(page.clips.back().channel, 4);
    EXPECT_EQ(page.GetPlayingSpot(), CWndSpkTest::SPOT_BACK_LEFT);
    EXPECT_FALSE(page.IsWalking());
    EndCurrent();
    EXPECT_EQ(page.GetPlayingSpot(), -1);
    EXPECT_EQ(page.clips.size(), 3u);
}

// A spot clicked while another clip plays replaces it; the replaced play's
// end message, arriving late, neither ends the new clip nor moves a walk.
TEST_F(SpkTestWindowTest, TheEndOfAReplacedPlayNeverCutsTheNextClipShort) {
    CRecordingSpkTest& page = Create(7);
    ClickSpot(CWndSpkTest::SPOT_FRONT_LEFT);
    const WPARAM first = page.clips.back().serial;
    ClickSpot(CWndSpkTest::SPOT_SUBWOOFER);
    const WPARAM second = page.clips.back().serial;
    End(first);
    EXPECT_EQ(page.GetPlayingSpot(), CWndSpkTest::SPOT_SUBWOOFER);
    End(second);
    EXPECT_EQ(page.GetPlayingSpot(), -1);

    // A walk started while the clicked clip plays: the clip's end does not
    // skip the walk's first step.
    ClickSpot(CWndSpkTest::SPOT_SIDE_LEFT);
    const WPARAM clicked = page.clips.back().serial;
    Command(CWndSpkTest::kPlayId);
    End(clicked);
    EXPECT_EQ(page.GetPlayingSpot(), CWndSpkTest::SPOT_FRONT_LEFT);
    EXPECT_EQ(page.clips.size(), 4u);
    EndCurrent();
    EXPECT_EQ(page.GetPlayingSpot(), CWndSpkTest::SPOT_CENTRE);
    // A click on a hidden spot's place plays nothing.
    Command(CWndSpkTest::kStopId);
    Create(2);
    ClickSpot(CWndSpkTest::SPOT_CENTRE);
    EXPECT_TRUE(m_page->clips.empty());
}

// The playing spot shows its playing image, the others their normal image,
// as the skin draws them; a screenshot beside the test program.
TEST_F(SpkTestWindowTest, TheLitSpotShowsItsPlayingImage) {
    CRecordingSpkTest& page = Create(7);
    ClickSpot(CWndSpkTest::SPOT_CENTRE);
    page.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    Pump();
    CRect screen(0, 0, 170, 150);
    page.ClientToScreen(&screen);
    EXPECT_TRUE(SaveScreenshot(screen, L"spk_test_centre_playing.png"));
    CClientDC dc(&page);
    for (int spot : {CWndSpkTest::SPOT_CENTRE, CWndSpkTest::SPOT_FRONT_LEFT}) {
        SCOPED_TRACE(spot);
        const int face = spot == CWndSpkTest::SPOT_CENTRE ? 1 : 0;
        Gdiplus::Bitmap drawn((CString(TIVEOX_SKIN_DIR) + pageskinfiles::kSpkTestSpots[spot][face]).GetString());
        Gdiplus::Bitmap other((CString(TIVEOX_SKIN_DIR) + pageskinfiles::kSpkTestSpots[spot][1 - face]).GetString());
        ASSERT_EQ(drawn.GetLastStatus(), Gdiplus::Ok);
        // A pixel where the two faces differ and the drawn one is opaque.
        int checked = 0;
        const CRect rc = CWndSpkTest::SpotRect(spot);
        for (UINT y = 0; y < drawn.GetHeight(); ++y) {
            for (UINT x = 0; x < drawn.GetWidth(); ++x) {
                Gdiplus::Color a, b;
                drawn.GetPixel(x, y, &a);
                other.GetPixel(x, y, &b);
                if (a.GetA() != 255 || a.GetValue() == b.GetValue())
                    continue;
                const COLORREF seen = dc.GetPixel(rc.left + static_cast<int>(x), rc.top + static_cast<int>(y));
                EXPECT_EQ(seen, RGB(a.GetR(), a.GetG(), a.GetB())) << x << "," << y;
                ++checked;
            }
        }
        EXPECT_GT(checked, 0);
    }
}

}  // namespace
