// The switch lists against a card host in the test whose driver answers the
// S/PDIF output's rate limits and the output format: which rates are listed
// and under which names, the current rate's position, and the on/off lists.
#include "fake_card_fixture.h"

#include "KestroAudioCenter.h"
#include "TiveoMusicHandler.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

// Checks the handler's switch lists by changing what a simulated driver replies and then asking
// the handler again. Requests reach the fixture's Driver override, which answers from fields that
// SetDevice fills, with m_lock held on both sides. Each test calls BuildSwitchLists before it
// reads a list by position. The running rate is looked up when it is asked for, so it can move
// without a rebuild.
constexpr ULONG kPropertySpdifOut = 2;
constexpr ULONG kPropertyOutputFormat = 105;
constexpr BYTE kSpdif96k = 64, kSpdif192k = 128;

class MusicHandlerLists : public FakeCardFixture {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        // The process id in the name keeps two runs at the same time off each other's settings,
        // and a file left under that name is deleted so that the test starts with no saved values.
        theApp.m_strIniPath.Format(L"%spanel-music-%lu.ini", temp, ::GetCurrentProcessId());
        ::DeleteFileW(theApp.m_strIniPath);
        theApp.SetModulePaths();
        ASSERT_TRUE(theApp.LoadLanguage(0));
        FakeCardFixture::SetUp();
        ASSERT_NE(CDriverInstance2::GetInstance()->GetAudio(), nullptr);
    }
    void TearDown() override {
        // The handler is one shared instance; kept alive, it would carry lists built from this
        // test's replies into the next test.
        CTiveoMusicHandler::DestroyInstance();
        FakeCardFixture::TearDown();
        ::DeleteFileW(theApp.m_strIniPath);
    }

    // The S/PDIF record (byte 1: rates the output cannot carry) and the
    // output format (its rate first); the rest reads zeros.
    int32_t Driver(CFakeCardHost::Ioctl& r) override {
        KSPROPERTY p;
        if (!PropertyOf(r, &p)) {
            return kStatusInvalidParameter;
        }
        // A true result means the base fixture has already filled the reply, so the fields below
        // are not consulted.
        if (AnswerIdentification(p, r)) {
            return 0;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        // A set request reports success and changes nothing, so a write cannot alter the rates or
        // the output that SetDevice chose.
        if (p.Flags != KSPROPERTY_TYPE_GET) {
            return 0;
        }
        r.output.assign(r.output.size(), 0);
        // Id and reply size must both match; a request of another size still succeeds, with the
        // zeros assigned above.
        if (p.Id == kPropertySpdifOut && r.output.size() == 12) {
            if (!m_bSpdifAnswers) {
                return kStatusInvalidParameter;
            }
            r.output[1] = m_nSpdifRefused;
        } else if (p.Id == kPropertyOutputFormat && r.output.size() == 8) {
            std::memcpy(r.output.data(), &m_nOutputRate, 4);
        }
        return 0;
    }
    void SetDevice(BYTE spdifRefused, ULONG outputRate, bool spdifAnswers = true) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_nSpdifRefused = spdifRefused;
        m_nOutputRate = outputRate;
        m_bSpdifAnswers = spdifAnswers;
    }

private:
    std::mutex m_lock;
    BYTE m_nSpdifRefused = 0;
    ULONG m_nOutputRate = 48000;
    bool m_bSpdifAnswers = true;
};

TEST_F(MusicHandlerLists, OnlyTheRatesTheOutputCarriesAreListed) {
    // The refusal byte is 64 | 128 = 192, which leaves 44.1 kHz, value 0x4, at position 0 and 48
    // kHz, value 0x8, at position 1.
    SetDevice(kSpdif96k | kSpdif192k, 96000);
    CTiveoMusicHandler* handler = CTiveoMusicHandler::GetInstance();
    handler->BuildSwitchLists();
    ASSERT_EQ(handler->GetSampleRateCount(), 2);
    CString name;
    DWORD value = 0;
    ASSERT_TRUE(handler->GetSampleRateName(name, 0));
    EXPECT_EQ(name, L"PCM 44.1 kHz");
    ASSERT_TRUE(handler->GetSampleRateValue(value, 0));
    EXPECT_EQ(value, 0x4u);
    ASSERT_TRUE(handler->GetSampleRateValue(value, 1));
    EXPECT_EQ(value, 0x8u);
    EXPECT_FALSE(handler->GetSampleRateName(name, 2));
    EXPECT_FALSE(handler->GetSampleRateValue(value, -1));
    // The device runs at 96 kHz, which the list does not hold.
    EXPECT_EQ(handler->GetCurrentSampleRateIndex(), -1);
    // The lists are not rebuilt here: 48000 gives position 1 because the handler asks the device
    // again.
    SetDevice(kSpdif96k | kSpdif192k, 48000);
    EXPECT_EQ(handler->GetCurrentSampleRateIndex(), 1);
}

TEST_F(MusicHandlerLists, AnUnreadableOutputListsNoRate) {
    // The output format still says 48000, but with the rate query refused the list is empty, so
    // even the running rate has no position.
    SetDevice(0, 48000, false);
    CTiveoMusicHandler* handler = CTiveoMusicHandler::GetInstance();
    handler->BuildSwitchLists();
    EXPECT_EQ(handler->GetSampleRateCount(), 0);
    EXPECT_EQ(handler->GetCurrentSampleRateIndex(), -1);
}

TEST_F(MusicHandlerLists, SmartVolumeAndMuteListOnThenOff) {
    CTiveoMusicHandler* handler = CTiveoMusicHandler::GetInstance();
    handler->BuildSwitchLists();
    // Member pointers let one loop put both on/off lists through the same checks.
    struct Case {
        int (CTiveoMusicHandler::*count)() const;
        bool (CTiveoMusicHandler::*name)(CString&, int) const;
        int (CTiveoMusicHandler::*value)(int) const;
        int (CTiveoMusicHandler::*find)(int) const;
        const wchar_t* on;
        const wchar_t* off;
    } lists[] = {
        {&CTiveoMusicHandler::GetSmartVolumeStateCount, &CTiveoMusicHandler::GetSmartVolumeStateName,
         &CTiveoMusicHandler::GetSmartVolumeStateValue, &CTiveoMusicHandler::FindSmartVolumeState, L"Smart Volume On",
         L"Smart Volume Off"},
        {&CTiveoMusicHandler::GetMuteStateCount, &CTiveoMusicHandler::GetMuteStateName,
         &CTiveoMusicHandler::GetMuteStateValue, &CTiveoMusicHandler::FindMuteState, L"Mute On", L"Mute Off"},
    };
    for (const Case& l : lists) {
        SCOPED_TRACE(l.on);
        ASSERT_EQ((handler->*l.count)(), 2);
        CString name;
        ASSERT_TRUE((handler->*l.name)(name, 0));
        EXPECT_EQ(name, l.on);
        ASSERT_TRUE((handler->*l.name)(name, 1));
        EXPECT_EQ(name, l.off);
        EXPECT_FALSE((handler->*l.name)(name, 2));
        EXPECT_EQ((handler->*l.value)(0), 1);
        EXPECT_EQ((handler->*l.value)(1), 0);
        EXPECT_EQ((handler->*l.value)(2), -1);
        // The lookup takes a value and returns a position: on is value 1 at position 0, so looking
        // up 0 gives 1 and looking up 1 gives 0.
        EXPECT_EQ((handler->*l.find)(0), 1);
        EXPECT_EQ((handler->*l.find)(1), 0);
        EXPECT_EQ((handler->*l.find)(7), 0);  // not in the list: the first entry
    }
}

}  // namespace
