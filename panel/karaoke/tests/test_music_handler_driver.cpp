// The jack decision against the real driver: jacks plugged on the card host's
// machine, the status read back through the device library linked into the
// test and registered here, the output
// the handler picks read from the driver's speaker configuration, front
// panel and Dolby Headphone switches.
#include "DriverInstance2.h"
#include "DspFuncSupport.h"
#include "KestroAudioCenter.h"
#include "TiveoMusicHandler.h"
#include "driverhost.h"
#include "registered_library.h"
#include "settings_fixture.h"
#include "test_wait.h"

#include <LxAudio.h>
#include <win/machine.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr ULONG kMachinePlugJack = 1;
constexpr ULONG kFrontHeadphoneJack = 4;  // the board's fifth jack: status bit 5

struct Output {
    int type;  // 0 headphone, 1 two channels, 2 four, 3 six, 4 eight
    int frontPanel;
    DWORD dolbyHeadphone;
    bool operator==(const Output&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Output& o) {
    return out << "{type " << o.type << ", front panel " << o.frontPanel << ", Dolby Headphone " << o.dolbyHeadphone
               << "}";
}

class MusicHandlerDriver : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        ASSERT_TRUE(theApp.LoadLanguage(0));
        ASSERT_TRUE(UseDriverHost()) << "no card host fixture";
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        library = std::make_unique<RegisteredLibrary>();
        facade = CDriverInstance2::GetInstance();
        ASSERT_NE(facade->GetAudio(), nullptr);
    }
    void TearDown() override {
        CTiveoMusicHandler::DestroyInstance();
        CDriverInstance2::DestroyInstance();
        library.reset();
        CoUninitialize();
        SettingsFixture::TearDown();
    }

    // Plugs exactly the jacks of a status word and waits until the driver
    // reports it.
    void PlugJacks(DWORD status) {
        for (ULONG jack = 0; jack < 4; ++jack) {
            ASSERT_EQ(win::MachineRequestForTest(kMachinePlugJack, jack, (status >> jack) & 1), 0) << jack;
        }
        ASSERT_EQ(win::MachineRequestForTest(kMachinePlugJack, kFrontHeadphoneJack, (status >> 5) & 1), 0);
        DWORD seen = ~0u;
        testwait::WaitUntil([&] { return (seen = DriverJackStatus()) == status; });
        ASSERT_EQ(seen, status);
    }
    DWORD DriverJackStatus() {
        LxJackChangeInfo info{};
        EXPECT_TRUE(facade->GetJackChange(reinterpret_cast<BYTE*>(&info), sizeof(info)));
        return info.values[3];
    }
    // What the main window does with a jack notification.
    void Notify(CTiveoMusicHandler* handler) {
        const DWORD status = DriverJackStatus();
        if (status != handler->GetJackStatus()) {
            handler->SetJackStatus(status, true);
        }
    }
    Output DeviceOutput() {
        Output o{CDspFuncSupport::getAnalogChannelIndex(), -1, 2};
        EXPECT_TRUE(facade->GetFrontPanelEnable(&o.frontPanel));
        EXPECT_TRUE(facade->GetDolbyHeadphoneEnable(&o.dolbyHeadphone));
        return o;
    }
    std::unique_ptr<RegisteredLibrary> library;
    CDriverInstance2* facade = nullptr;
};

TEST_F(MusicHandlerDriver, TheListsHoldWhatTheBoardTakes) {
    PlugJacks(0x1);
    CTiveoMusicHandler* handler = CTiveoMusicHandler::GetInstance();
    handler->BuildSwitchLists();
    // Every headphone row and two to six channels; this board has no eighth
    // channel.
    ASSERT_EQ(handler->GetAnalogChannelCount(), 7);
    const int types[] = {0, 0, 0, 0, 1, 2, 3};
    for (int i = 0; i < 7; ++i) {
        const TIVEO_ANALOG_CHANNEL_ITEM* item = nullptr;
        ASSERT_TRUE(handler->GetAnalogChannelItem(&item, i));
        EXPECT_EQ(item->nOutputType, types[i]) << i;
    }
    CString name;
    ASSERT_TRUE(handler->GetAnalogChannelName(name, 4));
    EXPECT_EQ(name, L"2 Channels Speakers");
    ASSERT_TRUE(handler->GetAnalogChannelName(name, 0));
    EXPECT_EQ(name, L"Headphones (rear panel) ");
    EXPECT_FALSE(handler->GetAnalogChannelName(name, 7));
    EXPECT_FALSE(handler->GetAnalogChannelItem(nullptr, 0));
    EXPECT_FALSE(handler->IsAnalogChannelAvailable(-1));

    // The rates the S/PDIF output carries, and the one it runs at.
    DWORD mask = 0;
    ASSERT_TRUE(facade->GetSupportedSampleRates(&mask));
    ASSERT_EQ(handler->GetSampleRateCount(), __builtin_popcount(mask));
    ASSERT_TRUE(facade->SetSampleRate(8));
    DWORD value = 0;
    ASSERT_TRUE(handler->GetSampleRateValue(value, handler->GetCurrentSampleRateIndex()));
    EXPECT_EQ(value, 8u);
}

// Each row: the jacks before and after, the output in force before (a table
// row: this board lists rows 0..6, so a row is its position), and the output
// the driver holds after the notification.
TEST_F(MusicHandlerDriver, AJackChangeSetsTheOutputTheJacksCallFor) {
    struct Case {
        DWORD from, to;
        int currentRow;
        Output after;
    } cases[] = {
        {0x1, 0x3, 4, {2, 0, 0}},    // jack 2 beside jack 1: four channels
        {0x1, 0x7, 4, {3, 0, 0}},    // jacks 1..3: six channels
        {0x1, 0x21, 4, {0, 1, 0}},   // front headphone plugged: headphone on the front panel
        {0x21, 0x1, 2, {0, 0, 1}},   // front headphone out, rear Dolby Headphone still served: kept
        {0x21, 0x1, 1, {0, 0, 0}},   // front headphone out while it played: rear headphone
        {0x3, 0x1, 5, {0, 0, 0}},    // jack 2 out under four channels: rear headphone
        {0x1, 0x0, 4, {1, 0, 0}},    // jack 1 out: nothing serves, nothing changes
        {0x1, 0xB, 4, {0, 0, 0}},    // jacks 1, 2 and 4 without 3: rear headphone
        {0x1, 0xF, 4, {1, 0, 0}},    // eight channels: the board has none, nothing changes
        {0x21, 0x20, 1, {0, 1, 0}},  // jack 1 out under the front headphone: kept
    };
    PlugJacks(0x1);
    CTiveoMusicHandler* handler = CTiveoMusicHandler::GetInstance();
    handler->BuildSwitchLists();
    ASSERT_EQ(handler->GetAnalogChannelCount(), 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.from << " -> 0x" << c.to);
        PlugJacks(c.from);
        handler->SetJackStatus(c.from, false);
        ASSERT_TRUE(handler->ApplyAnalogChannel(c.currentRow));  // rows 0..6 are positions 0..6 here
        PlugJacks(c.to);
        Notify(handler);
        EXPECT_EQ(DeviceOutput(), c.after);
        EXPECT_EQ(handler->GetJackStatus(), c.to);
    }
}

// At start the saved status decides: the same jacks leave the output as the
// user left it, other jacks run the decision; the status is saved as a
// decimal number.
TEST_F(MusicHandlerDriver, StartingWithTheSavedJacksLeavesTheOutputAlone) {
    PlugJacks(0x3);
    ASSERT_TRUE(CDspFuncSupport::setAnalogChannelByType(3));
    WriteSettings("[Tiveo]\r\nJACK_STATUS=3\r\n");
    CTiveoMusicHandler::GetInstance()->BuildSwitchLists();
    EXPECT_EQ(CDspFuncSupport::getAnalogChannelIndex(), 3);

    CTiveoMusicHandler::DestroyInstance();
    WriteSettings("[Tiveo]\r\nJACK_STATUS=1\r\n");
    CTiveoMusicHandler* handler = CTiveoMusicHandler::GetInstance();
    EXPECT_EQ(handler->GetJackStatus(), 1u);
    handler->BuildSwitchLists();
    EXPECT_EQ(CDspFuncSupport::getAnalogChannelIndex(), 2);

    handler->SaveJackStatus();
    EXPECT_EQ(::GetPrivateProfileIntW(L"Tiveo", L"JACK_STATUS", -1, theApp.m_strIniPath), 3);

    // No saved status reads as 0.
    CTiveoMusicHandler::DestroyInstance();
    WriteSettings("[Tiveo]\r\n");
    EXPECT_EQ(CTiveoMusicHandler::GetInstance()->GetJackStatus(), 0u);
}

}  // namespace
