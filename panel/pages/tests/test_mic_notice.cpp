// The microphone notice's setting and the hook-switch request against a card
// host in the test: the settings INI's values as the notice reads them, and
// the switch's answers, refusals and the channel's absence.
#include "fake_card_fixture.h"

#include "KestroAudioCenter.h"
#include "MicNotice.h"
#include "UvekClient.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

// Runs the notice's INI helpers and the hook-switch call against a driver faked inside the
// fixture. Each test points theApp.m_strIniPath at a temporary file, while Driver answers the card
// library's requests. m_nSwitch stands for the switch value the driver holds and m_commands logs
// what was sent, so a test can compare what AccessHookSwitch returns with what reached the driver.
// m_bChannel and m_bRefuse choose the failure paths, and tests hold m_lock when they touch this
// state directly.
constexpr ULONGLONG kConnection = 0x21;

class MicNoticeTest : public FakeCardFixture {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        // The process id keeps parallel runs apart; deleting a leftover file lets a test begin
        // with no settings stored.
        theApp.m_strIniPath.Format(L"%spanel-mic-notice-%lu.ini", temp, ::GetCurrentProcessId());
        ::DeleteFileW(theApp.m_strIniPath);
        FakeCardFixture::SetUp();
        ASSERT_NE(CDriverInstance2::GetInstance()->GetAudio(), nullptr);
    }
    void TearDown() override {
        FakeCardFixture::TearDown();
        ::DeleteFileW(theApp.m_strIniPath);
    }
    void WriteSettings(const char* text) {
        // Binary mode keeps each \r\n as written; text mode would turn it into \r\r\n.
        FILE* f = _wfopen(theApp.m_strIniPath, L"wb");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }

    // The identification for the library; on the low-latency channel the
    // greeting, a connection, and the hook switch's command answered with
    // the switch's value or refused.
    int32_t Driver(CFakeCardHost::Ioctl& r) override {
        std::lock_guard<std::mutex> guard(m_lock);
        if (r.code == IOCTL_UVEK_REQUEST && r.output.size() >= sizeof(UvekRequestHeader)) {
            if (!m_bChannel) {
                return kStatusInvalidParameter;
            }
            // The header is edited as a copy and written back before returning, while the payload
            // is changed in place. Without the write-back the connection number would be lost.
            UvekRequestHeader header;
            std::memcpy(&header, r.output.data(), sizeof(header));
            ULONG* payload = reinterpret_cast<ULONG*>(r.output.data() + sizeof(header));
            if (header.Group == 0) {
                if (payload[0] == 1) {
                    const BYTE version[4] = {1, 0, 0, 5};
                    std::memcpy(reinterpret_cast<BYTE*>(payload) + 16, version, 4);
                    std::memcpy(reinterpret_cast<BYTE*>(payload) + 20, &LXCATEGORY_LxAudio, 16);
                }
            } else if (header.Code == UVEK_REQUEST_OPEN || header.Code == UVEK_REQUEST_OPEN_NAMED) {
                // The hook command is four ULONGs: payload[1] is 1 for a get, anything else sets,
                // and payload[3] carries the value. Other commands succeed unchanged.
                header.Connection = kConnection;
            } else if (header.Code == UVEK_REQUEST_COMMAND && header.PayloadLength == 16 && payload[0] == 2) {
                // Refusing comes first, so a refused command is neither logged nor stored.
                if (m_bRefuse) {
                    return kStatusInvalidParameter;
                }
                // Logged before a get overwrites payload[3], so the log keeps the caller's value.
                m_commands.push_back({payload[1], payload[3]});
                if (payload[1] == 1) {
                    payload[3] = m_nSwitch;
                } else {
                    m_nSwitch = payload[3];
                }
            }
            std::memcpy(r.output.data(), &header, sizeof(header));
            return 0;
        }
        KSPROPERTY p;
        if (!PropertyOf(r, &p)) {
            return kStatusInvalidParameter;
        }
        if (AnswerIdentification(p, r)) {
            return 0;
        }
        // Other property reads succeed with zeros, at the size the caller asked for.
        if (p.Flags == KSPROPERTY_TYPE_GET) {
            r.output.assign(r.output.size(), 0);
        }
        return 0;
    }

    std::mutex m_lock;
    bool m_bChannel = true;
    bool m_bRefuse = false;
    ULONG m_nSwitch = 0;
    std::vector<std::pair<ULONG, ULONG>> m_commands;  // operation, value sent
};

TEST_F(MicNoticeTest, TheSettingShowsTheNoticeUnlessAZeroIsStored) {
    EXPECT_TRUE(GetShowMicNotice());  // no file
    struct Case {
        const char* text;
        BOOL show;
    } cases[] = {
        {"[KARAOKE]\r\nSHOW_MIC_NOTICE=1\r\n", TRUE},    {"[KARAOKE]\r\nSHOW_MIC_NOTICE=0\r\n", FALSE},
        {"[KARAOKE]\r\nSHOW_MIC_NOTICE=abc\r\n", FALSE},  // no leading digits reads 0
        {"[KARAOKE]\r\nSHOW_MIC_NOTICE=12x\r\n", TRUE},  {"[KARAOKE]\r\n", TRUE},
        {"[OTHER]\r\nSHOW_MIC_NOTICE=0\r\n", TRUE},
    };
    for (const Case& c : cases) {
        WriteSettings(c.text);
        EXPECT_EQ(GetShowMicNotice() != FALSE, c.show != FALSE) << c.text;
    }
    SetShowMicNotice(0);
    EXPECT_FALSE(GetShowMicNotice());
    wchar_t text[16] = {};
    ::GetPrivateProfileStringW(L"KARAOKE", L"SHOW_MIC_NOTICE", L"", text, 16, theApp.m_strIniPath);
    EXPECT_STREQ(text, L"0");
    SetShowMicNotice(1);
    EXPECT_TRUE(GetShowMicNotice());

    // The 7 is a marker: a missing key with an empty default must fail and leave it alone.
    int value = 7;
    EXPECT_FALSE(ReadIniInt(L"KARAOKE", L"MISSING", L"", theApp.m_strIniPath, &value));
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(WriteIniInt(L"KARAOKE", L"N", theApp.m_strIniPath, -12));
    EXPECT_TRUE(ReadIniInt(L"KARAOKE", L"N", L"", theApp.m_strIniPath, &value));
    EXPECT_EQ(value, -12);
}

TEST_F(MicNoticeTest, TheHookSwitchIsSetAndReadAsOnOrOff) {
    int value = 1;
    ASSERT_TRUE(AccessHookSwitch(TRUE, &value));
    value = 5;
    ASSERT_TRUE(AccessHookSwitch(TRUE, &value));
    // A marker the get must replace, as is the 9 below.
    value = -3;
    ASSERT_TRUE(AccessHookSwitch(FALSE, &value));
    EXPECT_EQ(value, 1);  // the driver's 5 reads as on
    value = 0;
    ASSERT_TRUE(AccessHookSwitch(TRUE, &value));
    value = 9;
    ASSERT_TRUE(AccessHookSwitch(FALSE, &value));
    EXPECT_EQ(value, 0);
    std::lock_guard<std::mutex> guard(m_lock);
    // Operation 2 sets and 1 gets. The 5 travels unchanged, so turning it into 1 happens on the
    // reading side.
    const std::vector<std::pair<ULONG, ULONG>> sent = {{2, 1}, {2, 5}, {1, 0}, {2, 0}, {1, 0}};
    EXPECT_EQ(m_commands, sent);  // a get sends a zeroed value
}

TEST_F(MicNoticeTest, ARefusedGetReadsOffAndNoChannelLeavesTheValue) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The stored switch is on, so the 0 read below can only come from the refusal.
        m_nSwitch = 1;
        m_bRefuse = true;
    }
    int value = 7;
    EXPECT_FALSE(AccessHookSwitch(FALSE, &value));
    EXPECT_EQ(value, 0);
    value = 1;
    EXPECT_FALSE(AccessHookSwitch(TRUE, &value));
    EXPECT_EQ(value, 1);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bChannel = false;
    }
    // Unlike a refused get, which writes 0, a get without the channel leaves the 7.
    value = 7;
    EXPECT_FALSE(AccessHookSwitch(FALSE, &value));
    EXPECT_EQ(value, 7);
    EXPECT_FALSE(AccessHookSwitch(TRUE, &value));
    EXPECT_FALSE(AccessHookSwitch(FALSE, nullptr));
}

}  // namespace
