// The karaoke page before Vista, under a real desktop against the real
// driver of a board with the separate microphone echo: the program runs as
// Windows XP, so that the recording input is the card mixer's record source.
// Every step is real input; the record source is read back from the card's
// mixer through a handle of the test's own.
#include "LxLog.h"
#include "MixerSupport.h"
#include "karaoke_page_test.h"

#include <win/mixer.h>

using namespace uitest;

namespace {

class KaraokeEchoXpPageTest : public KaraokePageTest {
protected:
    void SetUp() override {
        KaraokePageTest::SetUp();
        ASSERT_FALSE(IsOSVistaOrLater()) << "the program must run as Windows XP";
        // The installed library names no mixer: the card's, by its own name.
        MIXERCAPSA caps{};
        ASSERT_EQ(win::mixerGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_NOERROR);
        theApp.m_strMixerName = AnsiToCString(caps.szPname);
        CMixerSupport* mixer = CMixerSupport::GetInstance();
        ASSERT_GE(mixer->m_nMicIndex, 0);
        ASSERT_GE(mixer->GetRecordLineCount(), 2);
        m_nOther = mixer->m_nMicIndex == 0 ? 1 : 0;
        ASSERT_TRUE(mixer->SetRecordSourceIndex(m_nOther));
        ASSERT_FALSE(MicRecords());
    }
    void TearDown() override {
        KaraokePageTest::TearDown();
        CMixerSupport::DeleteInstance();
    }
    // The component type of the line the card mixer's record mux selects
    // is the microphone's.
    static bool MicRecords() {
        HMIXER hmx = nullptr;
        if (win::mixerOpen(&hmx, 0, 0, 0, MIXER_OBJECTF_MIXER) != MMSYSERR_NOERROR)
            return false;
        DWORD lineId = 0;
        MIXERLINEA line{};
        line.cbStruct = sizeof line;
        bool mic = false;
        if (MixerAccessRecordMux(hmx, FALSE, &lineId)) {
            line.dwLineID = lineId;
            mic = win::mixerGetLineInfoA(reinterpret_cast<HMIXEROBJ>(hmx), &line,
                                         MIXER_GETLINEINFOF_LINEID | MIXER_OBJECTF_HMIXER) == MMSYSERR_NOERROR &&
                  line.dwComponentType == MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
        }
        win::mixerClose(hmx);
        return mic;
    }

    int m_nOther = -1;
};

// The echo switched on while another line records: the notice first; Esc
// leaves the echo off and the record source alone; OK (box checked) stops
// the reminders, switches the echo on and selects the card's microphone.
TEST_F(KaraokeEchoXpPageTest, SwitchingTheEchoOnSelectsTheCardsMicrophone) {
    ASSERT_TRUE(facade->SetMicEchoEnable(0));
    WriteRecKaraokeEnable(1);
    CreatePage();
    ASSERT_TRUE(m_page.HasMicEcho());

    EXPECT_TRUE(ClickAndAnswer(CKaraokeWnd::kMicEchoId, Answer::kEsc, true, L"karaoke-echo-notice-xp.png"));
    EXPECT_EQ(StoredNotice(), 1);
    EXPECT_EQ(DeviceEcho(), 0);
    EXPECT_FALSE(MicRecords());

    EXPECT_TRUE(ClickAndAnswer(CKaraokeWnd::kMicEchoId, Answer::kOk, true));
    EXPECT_EQ(StoredNotice(), 0);
    EXPECT_EQ(DeviceEcho(), 1);
    EXPECT_TRUE(IsChecked(CKaraokeWnd::kMicEchoId));
    EXPECT_TRUE(MicRecords());

    // Another line selected behind the page's back: the next mixer change
    // switches the echo off, and the switch then selects the microphone
    // again without a word.
    ASSERT_TRUE(CMixerSupport::GetInstance()->SetRecordSourceIndex(m_nOther));
    m_page.OnMixerChanged();
    EXPECT_EQ(DeviceEcho(), 0);
    EXPECT_FALSE(IsChecked(CKaraokeWnd::kMicEchoId));
    EXPECT_FALSE(ClickAndAnswer(CKaraokeWnd::kMicEchoId, Answer::kNone, false));
    EXPECT_EQ(DeviceEcho(), 1);
    EXPECT_TRUE(MicRecords());
}

}  // namespace
