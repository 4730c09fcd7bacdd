// The mixer model before Vista on the card's own mixer: the real driver on
// the fixture's card host, reached through the mixer functions of the seam;
// the program runs as Windows XP.
// Without a card host there is no mixer.
#include "DriverInstance2.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "MixerSupport.h"

#include <win/devio.h>
#include <win/mixer.h>

#include <gtest/gtest.h>

#include <string>

namespace {

class MixerDriverTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(IsOSVistaOrLater()) << "the program must run as Windows XP"; }
    void TearDown() override {
        CMixerSupport::DeleteInstance();
        CDriverInstance2::DestroyInstance();
        if (com) {
            CoUninitialize();
        }
    }
    // The program's mixer name, as its start-up takes it from the device
    // library: the card's first mixer, here in other letters.
    void UseCard() {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        com = true;
        ASSERT_NE(CDriverInstance2::GetInstance()->GetAudio(), nullptr);
        CString strName;
        ASSERT_TRUE(CDriverInstance2::GetInstance()->GetMixerName(strName));
        MIXERCAPSA caps{};
        ASSERT_EQ(win::mixerGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_NOERROR);
        ASSERT_EQ(std::wstring(strName.GetString()), std::wstring(AnsiToCString(caps.szPname).GetString()));
        theApp.m_strMixerName = strName;
        theApp.m_strMixerName.MakeUpper();
    }
    // The two raw values of the speakers' volume control.
    static void MasterChannels(HMIXER hmx, DWORD* left, DWORD* right) {
        MIXERLINEA line{};
        line.cbStruct = sizeof line;
        line.dwComponentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
        ASSERT_EQ(win::mixerGetLineInfoA(reinterpret_cast<HMIXEROBJ>(hmx), &line,
                                         MIXER_GETLINEINFOF_COMPONENTTYPE | MIXER_OBJECTF_HMIXER),
                  MMSYSERR_NOERROR);
        ASSERT_EQ(line.cChannels, 2u);
        MIXERCONTROLA control{};
        MIXERLINECONTROLSA controls{sizeof controls, line.dwLineID, {MIXERCONTROL_CONTROLTYPE_VOLUME}, 1,
                                    sizeof control,  &control};
        ASSERT_EQ(win::mixerGetLineControlsA(reinterpret_cast<HMIXEROBJ>(hmx), &controls,
                                             MIXER_GETLINECONTROLSF_ONEBYTYPE | MIXER_OBJECTF_HMIXER),
                  MMSYSERR_NOERROR);
        MIXERCONTROLDETAILS_UNSIGNED values[2] = {};
        MIXERCONTROLDETAILS details{sizeof details, control.dwControlID, 2, {nullptr}, sizeof values[0], values};
        ASSERT_EQ(win::mixerGetControlDetailsA(reinterpret_cast<HMIXEROBJ>(hmx), &details,
                                               MIXER_GETCONTROLDETAILSF_VALUE | MIXER_OBJECTF_HMIXER),
                  MMSYSERR_NOERROR);
        *left = values[0].dwValue;
        *right = values[1].dwValue;
    }

    bool com = false;
};

TEST_F(MixerDriverTest, WithoutACardHostThereIsNoMixer) {
    win::CardHostSettings nowhere;
    nowhere.portFile = "C:\\no-card-host\\port";
    nowhere.secretFile = "C:\\no-card-host\\secret";
    win::UseCardHost(nowhere);
    CMixerSupport* mixer = CMixerSupport::GetInstance();
    ASSERT_NE(mixer, nullptr);
    EXPECT_EQ(mixer->m_hMixer, nullptr);
    EXPECT_EQ(mixer->m_nPlaybackCount, 0);
    EXPECT_EQ(mixer->GetRecordLineCount(), 0);
    EXPECT_EQ(mixer->m_nMicIndex, -1);
    EXPECT_EQ(mixer->m_nStereoMixIndex, -1);
    EXPECT_FALSE(IsMicRecordSelected());
    EXPECT_FALSE(mixer->IsStereoMixSelected());
    EXPECT_FALSE(mixer->UpdateLineStates());
}

// The record table of the card's mixer, its microphone row and the record
// source moved through the multiplexer.
TEST_F(MixerDriverTest, TheCardsRecordSourcesAndTheirSelection) {
    UseCard();
    CMixerSupport* mixer = CMixerSupport::GetInstance();
    ASSERT_NE(mixer->m_hMixer, nullptr) << std::wstring(theApp.m_strMixerName.GetString());
    const int count = mixer->GetRecordLineCount();
    std::wstring table;
    for (int i = 0; i < count; ++i) {
        table +=
            std::wstring(mixer->m_strRecordName[i].GetString()) + L"=" + mixer->m_strRecordLabel[i].GetString() + L" ";
    }
    ASSERT_GE(count, 2) << table;
    ASSERT_GE(mixer->m_nMicIndex, 0) << table;
    EXPECT_EQ(mixer->m_strRecordLabel[mixer->m_nMicIndex], L"MIC") << table;
    EXPECT_GT(mixer->m_nPlaybackCount, 0);

    ASSERT_TRUE(mixer->SelectMicRecord(TRUE, nullptr));
    BOOL isMic = FALSE;
    EXPECT_TRUE(mixer->SelectMicRecord(FALSE, &isMic));
    EXPECT_TRUE(isMic);
    EXPECT_TRUE(IsMicRecordSelected());
    const int other = mixer->m_nMicIndex == 0 ? 1 : 0;
    ASSERT_TRUE(mixer->SetRecordSourceIndex(other));
    int index = -1;
    EXPECT_TRUE(mixer->GetRecordSourceIndex(&index));
    EXPECT_EQ(index, other) << table;
    EXPECT_FALSE(IsMicRecordSelected());
    EXPECT_FALSE(mixer->SetRecordSourceIndex(count));
    EXPECT_TRUE(mixer->SelectMicRecord(TRUE, nullptr));
    EXPECT_TRUE(IsMicRecordSelected());
}

// Volume and balance on the speakers' two channels: the raw values the
// mixer holds and what reads back.
TEST_F(MixerDriverTest, MasterVolumeAndBalanceOnTwoChannels) {
    UseCard();
    CMixerSupport* mixer = CMixerSupport::GetInstance();
    ASSERT_NE(mixer->m_hMixer, nullptr);
    const struct {
        int balance;
        DWORD left, right;
    } cases[] = {{25, 65535, 32767}, {75, 32767, 65535}, {50, 65535, 65535}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.balance);
        int volume = 65535, balance = c.balance;
        ASSERT_TRUE(MixerAccessMasterVolume(mixer->m_hMixer, TRUE, &volume, &balance));
        DWORD left = 0, right = 0;
        MasterChannels(mixer->m_hMixer, &left, &right);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(right, c.right);
        volume = balance = -2;
        ASSERT_TRUE(MixerAccessMasterVolume(mixer->m_hMixer, FALSE, &volume, &balance));
        EXPECT_EQ(volume, 65535);
        EXPECT_EQ(balance, c.balance);
    }
}

}  // namespace
