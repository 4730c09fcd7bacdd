// An instance on Vista against the real driver: this program's Windows
// version is Vista (its fixture sets it), so the instance also watches the
// driver's speaker-configuration key.
#include "driverhost.h"
#include "identification/identification.h"

namespace {

constexpr ULONG kStereo = 4;
constexpr ULONG kFivePointOne = 6;

using VistaSpeakerTest = DriverHostTest;

// 5.1 reaches the card's wave filter through DirectSound, the driver raises
// its speaker key and the instance posts the driver notice, once. The same
// configuration again is only stored: the driver raises nothing.
TEST_F(VistaSpeakerTest, ANewSpeakerConfigurationPostsTheDriverNoticeOnce) {
    ASSERT_EQ(GetOSVersionClass(), 7) << "the fixture makes this program's Windows version Vista";
    ILxAudio* audio = nullptr;
    ASSERT_EQ(instance->QueryInterface(IID_ILxAudio, reinterpret_cast<void**>(&audio)), S_OK);
    ILxSpeaker* speaker = nullptr;
    ASSERT_EQ(audio->QueryInterface(IID_ILxSpeaker, reinterpret_cast<void**>(&speaker)), S_OK);
    ULONG before = 0;
    ASSERT_EQ(speaker->GetSpeakerConfig(&before), S_OK);
    if (before == kFivePointOne) {
        ASSERT_EQ(speaker->SetSpeakerConfig(kStereo), S_OK);
    }
    window.Drain(5);

    ASSERT_EQ(speaker->SetSpeakerConfig(kFivePointOne), S_OK);
    std::vector<WPARAM> got = window.WaitFor(MSG_DRIVER_NOTIFICATION);
    const std::vector<WPARAM> late = window.Drain(5);
    got.insert(got.end(), late.begin(), late.end());
    EXPECT_EQ(std::count(got.begin(), got.end(), MSG_DRIVER_NOTIFICATION), 1) << got.size();
    EXPECT_EQ(std::count(got.begin(), got.end(), MSG_DEVICE_STATE_NOTIFICATION), 1) << got.size();

    ASSERT_EQ(speaker->SetSpeakerConfig(kFivePointOne), S_OK);
    got = window.Drain(10);
    EXPECT_EQ(std::count(got.begin(), got.end(), MSG_DRIVER_NOTIFICATION), 0) << got.size();

    EXPECT_EQ(speaker->SetSpeakerConfig(before), S_OK);
    EXPECT_EQ(speaker->Release(), 0u);
    EXPECT_EQ(audio->Release(), 0u);
}

}  // namespace
