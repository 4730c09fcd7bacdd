// The DirectSound players against the in-test host, whose card has one
// render pin: the silence player's life, a buffer that stays lost, and the
// speaker test engine's events, which no other engine shares.
#include "DSoundPlay.h"

#include "fakecardhost.h"
#include "test_wait.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// KSCATEGORY_RENDER {65E8773E-8F56-11D0-A3B9-00A0C9223196}
constexpr GUID kRender = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr char kCard[] = "PCI\\VEN_1B00&DEV_7319&SUBSYS_A1025E27&REV_00\\4&1A2B3C4D&0&00E0";
constexpr char kWave[] =
    "\\\\?\\pci#ven_1b00&dev_7319&subsys_a1025e27&rev_00#4&1a2b3c4d&0&00e0#{65e8773e-8f56-11d0-a3b9-00a0c9223196}"
    "\\aa_wave";
constexpr int32_t kStatusInvalidHandle = static_cast<int32_t>(0xC0000008);
constexpr int32_t kStatusDeviceRemoved = static_cast<int32_t>(0xC00002B6);

// The card's driver answers no driver-file query here: its device is found
// by the name the players fall back to.
class DirectSoundPlayersTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.AddDeviceNode({kCard, "", {}, {}, "voroziza", "", "PCI Multimedia Audio Device", ""});
        host.AddInterface(kRender, kWave, kCard);
        pin.rate = 8000;
        pin.Attach(host);
        win::UseCardHost(host.Settings());
        window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    }
    void TearDown() override { DestroyWindow(window); }

    CFakeCardHost host;
    CFakeRenderPin pin;
    HWND window = nullptr;
};

TEST_F(DirectSoundPlayersTest, TheSilencePlayerPlaysOneLoopOfSilenceUntilItsCardGoes) {
    CSilencePlayerDx player;
    EXPECT_FALSE(player.Create(nullptr));
    EXPECT_EQ(pin.opens, 0) << "a null window loads nothing";
    EXPECT_FALSE(player.Play());
    EXPECT_FALSE(player.Stop());

    ASSERT_TRUE(player.Create(window));
    ASSERT_NE(ProductDirectSoundDevice(), nullptr) << "the card's device was found";
    EXPECT_TRUE(player.Stop()) << "stopped already";
    EXPECT_TRUE(player.Play());
    EXPECT_TRUE(player.Play());
    EXPECT_EQ(pin.runs, 1) << "one playback";
    EXPECT_TRUE(testwait::WaitUntil([&] { return !pin.Written().empty(); }));
    const std::vector<BYTE> written = pin.Written();
    EXPECT_GT(written.size(), 0u);
    EXPECT_EQ(std::count(written.begin(), written.end(), 0), ptrdiff_t(written.size())) << "silence";
    EXPECT_TRUE(player.Stop());
    EXPECT_TRUE(player.Stop());
    EXPECT_TRUE(player.IsStatusReadable());
    pin.statusFailure = kStatusDeviceRemoved;
    EXPECT_FALSE(player.IsStatusReadable());
}

// The driver ends every session it opens and opens no other: Restore on the
// UI thread gives up after its fifty tries and the creation fails.
TEST_F(DirectSoundPlayersTest, ABufferThatStaysLostFailsTheSilencePlayersCreationAfterItsRestores) {
    pin.opensLeft = 1;
    pin.statusFailure = kStatusInvalidHandle;
    CSilencePlayerDx player;
    BOOL created = TRUE;
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread creator([&] {
        created = player.Create(window);
        SetEvent(done);
    });
    const bool ended = testwait::WaitForObject(done);
    // A creation that went on restoring ends here, so the test ends too.
    pin.opensLeft = 1000;
    pin.statusFailure = 0;
    creator.join();
    CloseHandle(done);
    EXPECT_TRUE(ended) << "Create still restoring";
    EXPECT_FALSE(created);
    // The first session, then each restore asks for the buffer's rate and
    // for the engine's.
    EXPECT_EQ(pin.opens.load(), 1 + 50 * 2);
    EXPECT_FALSE(player.Play()) << "nothing was kept";
}

// Two engines' stop notifications are events of their own: one engine's
// stop wakes nobody waiting on the other's.
TEST_F(DirectSoundPlayersTest, AnEnginesStopNotificationIsItsOwn) {
    WAVEFORMATEXTENSIBLE format{};
    format.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 8000, 32000, 4, 16, 22};
    format.Samples.wValidBitsPerSample = 16;
    format.dwChannelMask = 3;
    format.SubFormat = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    CSoundPlay first, second;
    SoundPlayNotify firstEvent{}, secondEvent{};
    for (auto [engine, event] : {std::pair{&first, &firstEvent}, std::pair{&second, &secondEvent}}) {
        engine->SetOneShot(TRUE);
        ASSERT_EQ(engine->Init(window, &format), 0);
        ASSERT_EQ(engine->CreateBuffer(&format, event, 1, 1, 8000), 0);
        EXPECT_EQ(event->dwOffset, DWORD(DSBPN_OFFSETSTOP));
    }
    ASSERT_EQ(first.Play(0), 0);
    first.Stop();
    EXPECT_EQ(WaitForSingleObject(secondEvent.hEvent, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(firstEvent.hEvent, 0), WAIT_OBJECT_0);
}

// With five channels the engine asks for stereo speakers.
TEST(SoundPlaySpeakers, EachChannelCountHasItsSpeakerConfiguration) {
    const std::pair<int, DWORD> cases[] = {{2, DSSPEAKER_STEREO},  {4, DSSPEAKER_QUAD},    {5, DSSPEAKER_STEREO},
                                           {6, DSSPEAKER_5POINT1}, {8, DSSPEAKER_7POINT1}, {0, DSSPEAKER_STEREO}};
    for (const auto& [channels, config] : cases) {
        EXPECT_EQ(CSoundPlay::SpeakerConfigFor(channels), config) << channels;
    }
}

}  // namespace
