// The karaoke page under a real desktop against the real driver of a board
// with the separate microphone echo: the installed library on the fixture's
// card host, the stand-in endpoint library beside the test program for the
// recording endpoints. Every step is real input; what reaches the driver is
// read back through the facade, the default recording endpoint from the
// stand-in.
#include "VDeckFunc.h"
#include "karaoke_page_test.h"
#include "stub_vdeck.h"

using namespace uitest;

namespace {

constexpr int kMicEndpoint = 0;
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

}  // namespace
