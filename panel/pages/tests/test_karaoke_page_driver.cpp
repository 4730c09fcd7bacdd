// The karaoke page under a real desktop against the real driver of a board
// with the separate microphone echo: the installed library on the fixture's
// card host, the stand-in endpoint library beside the test program for the
// recording endpoints. Every step is real input; what reaches the driver is
// read back through the facade, the default recording endpoint from the
// stand-in.
#include "VDeckFunc.h"
#include "karaoke_layout.h"
#include "karaoke_page_test.h"
#include "MySlider.h"
#include "stub_vdeck.h"

#include <win/machine.h>

using namespace uitest;

namespace {

constexpr int kMicEndpoint = 0;
// The card host's test requests that take the card off the bus and bring it
// back: while it is away every request to the driver fails.
constexpr ULONG kMachineRemoveCard = 17;
constexpr ULONG kMachineInsertCard = 18;
constexpr int kLineInEndpoint = 1;

class KaraokeEchoPageTest : public KaraokePageTest {
protected:
    void SetUp() override {
        KaraokePageTest::SetUp();
        ASSERT_TRUE(IsOSVistaOrLater());
        // A microphone and a line input; the line input records.
        ASSERT_NE(CVDeckFunc::EnsureLoaded(), nullptr);
        auto set = StubExport<PFN_StubSetEndpoints>("StubSetEndpoints");
        ASSERT_NE(set, nullptr);
        StubEndpoint endpoints[2] = {};
        endpoints[kMicEndpoint].type = VDECK_TYPE_MICROPHONE;
        strcpy(endpoints[kMicEndpoint].name, "Microphone (TiveoX)");
        endpoints[kMicEndpoint].guid.Data1 = 1;
        endpoints[kLineInEndpoint].type = VDECK_TYPE_CAPTURE_INPUT;
        strcpy(endpoints[kLineInEndpoint].name, "Line In (TiveoX)");
        endpoints[kLineInEndpoint].guid.Data1 = 2;
        set(endpoints, 2, kLineInEndpoint, -1);
        CVistaKaraoakeFunc::DeleteInstance();
        ASSERT_FALSE(MicRecords());
    }
    void TearDown() override {
        if (m_bCardAway) {
            EXPECT_EQ(win::MachineRequestForTest(kMachineInsertCard, 0, 0), 0);
        }
        KaraokePageTest::TearDown();
        CVistaKaraoakeFunc::DeleteInstance();
    }
    // The stand-in's default recording endpoint is the microphone.
    static bool MicRecords() {
        VDECKHANDLE handle = nullptr;
        if (!CVDeckFunc::s_VistaGetDefaultAudioDeviceHandle(&handle, 0) || handle == nullptr)
            return false;
        GUID guid{};
        const bool read = CVDeckFunc::s_VistaQueryAudioDeviceInfo(handle, VDECK_INFO_GUID, &guid) != 0;
        CVDeckFunc::s_VistaCloseAudioDeviceHandle(&handle);
        return read && guid.Data1 == 1;
    }
    static void LineInRecords() { StubExport<PFN_StubSetDefault>("StubSetDefault")(0, kLineInEndpoint); }
    static void MicRecordsNow() { StubExport<PFN_StubSetDefault>("StubSetDefault")(0, kMicEndpoint); }
    // Drags the slider's thumb sideways by real mouse input.
    void DragSlider(CMySlider* pSlider, int dx) {
        CRect thumb = pSlider->m_rcThumb;
        pSlider->ClientToScreen(&thumb);
        const POINT from = thumb.CenterPoint();
        Act([=] { DragThumb(from, dx); });
    }
    int DeviceEchoGain() {
        int gain = -100;
        EXPECT_TRUE(facade->GetMicEchoGain(&gain));
        return gain;
    }

    bool m_bCardAway = false;
};

// The echo switched on while the line input records: the notice first.
// Esc keeps everything as it was and the reminder on, whatever the box
// said; OK with the box checked stops the reminders, switches the echo on
// and makes the microphone the default recording endpoint. After that the
// switch asks no more.
TEST_F(KaraokeEchoPageTest, SwitchingTheEchoOnAsksFirstThenSelectsTheMicrophone) {
    ASSERT_TRUE(facade->SetMicEchoEnable(0));
    WriteRecKaraokeEnable(1);
    CreatePage();
    ASSERT_TRUE(m_page.HasMicEcho());
    ASSERT_TRUE(m_page.GetDlgItem(CKaraokeWnd::kMicEchoId)->IsWindowEnabled());

    EXPECT_TRUE(ClickAndAnswer(CKaraokeWnd::kMicEchoId, Answer::kEsc, true, L"karaoke-echo-notice.png"));
    EXPECT_EQ(StoredNotice(), 1);
    EXPECT_EQ(DeviceEcho(), 0);
    EXPECT_FALSE(IsChecked(CKaraokeWnd::kMicEchoId));
    EXPECT_FALSE(MicRecords());

    EXPECT_TRUE(ClickAndAnswer(CKaraokeWnd::kMicEchoId, Answer::kOk, true));
    EXPECT_EQ(StoredNotice(), 0);
    EXPECT_FALSE(GetShowMicNotice());
    EXPECT_EQ(DeviceEcho(), 1);
    EXPECT_TRUE(IsChecked(CKaraokeWnd::kMicEchoId));
    EXPECT_TRUE(MicRecords());

    // Off needs no microphone; on again with the line input recording
    // selects the microphone without a word.
    EXPECT_FALSE(ClickAndAnswer(CKaraokeWnd::kMicEchoId, Answer::kNone, false));
    EXPECT_EQ(DeviceEcho(), 0);
    LineInRecords();
    EXPECT_FALSE(ClickAndAnswer(CKaraokeWnd::kMicEchoId, Answer::kNone, false));
    EXPECT_EQ(DeviceEcho(), 1);
    EXPECT_TRUE(MicRecords());
    Shot(L"karaoke-echo-on.png");
}

// A drag of the echo gain while the card is away: the driver refuses the
// set and the slider goes back to the last gain it took; the driver keeps
// that gain.
TEST_F(KaraokeEchoPageTest, ARefusedEchoGainPutsTheSliderBack) {
    MicRecordsNow();
    ASSERT_TRUE(facade->SetMicEchoEnable(1));
    ASSERT_TRUE(facade->SetMicEchoGain(-3));
    WriteRecKaraokeEnable(1);
    CreatePage();
    ASSERT_TRUE(m_page.HasMicEcho());
    CMySlider* slider = m_page.GetSlider(CKaraokeWnd::kMicEchoSliderId);
    ASSERT_NE(slider, nullptr);
    ASSERT_TRUE(slider->IsActive());
    EXPECT_EQ(slider->m_fValue, -3.0f);

    // Taken: the page and the driver agree on the new gain.
    DragSlider(slider, 40);
    const int taken = m_page.GetMicEchoGain();
    EXPECT_GT(taken, -3);
    EXPECT_EQ(DeviceEchoGain(), taken);
    EXPECT_EQ(slider->m_fValue, static_cast<float>(taken));

    ASSERT_EQ(win::MachineRequestForTest(kMachineRemoveCard, 0, 0), 0);
    m_bCardAway = true;
    DragSlider(slider, -60);
    EXPECT_EQ(m_page.GetMicEchoGain(), taken);
    EXPECT_EQ(slider->m_fValue, static_cast<float>(taken));
    Shot(L"karaoke-echo-gain-refused.png");

    ASSERT_EQ(win::MachineRequestForTest(kMachineInsertCard, 0, 0), 0);
    m_bCardAway = false;
    m_page.DestroyWindow();
    CDriverInstance2::DestroyInstance();
    facade = CDriverInstance2::GetInstance();
    ASSERT_NE(facade->GetAudio(), nullptr);
    EXPECT_EQ(DeviceEchoGain(), taken);
}

// A board with the separate microphone echo: the microphone effect's
// controls hidden, the key-shift and vocal-cancel rows 60 px up, the echo's
// own row shown.
TEST_F(KaraokeEchoPageTest, TheCompactLayoutHidesTheMicrophoneEffectAndShowsTheEcho) {
    WriteRecKaraokeEnable(1);
    CreatePage();
    ASSERT_TRUE(m_page.IsCompact());
    ExpectKaraokeLayout(&m_page, true);
    Shot(L"karaoke-page-compact.png");
}

}  // namespace
