// The speaker test on the Vista path against the real driver on A102: the
// low-latency player plays the test file through the channel's ring into the
// engine, and the card's played signal is read back through the host.
#include "SpkTest.h"
#include "driver_speakertest.h"
#include "played_signal.h"
#include "recording_player.h"

#include "DriverInstance2.h"
#include "uvek_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

class SpeakerTestDriverTest : public DriverSpeakerTest {
protected:
    void SetUp() override {
        DriverSpeakerTest::SetUp();
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        folder = temp;
    }

    CString folder;
};

// Each speaker's clip, with the speaker configuration set to match the
// channel count: its own tone on its output channel, nothing above the
// floor on the others, and the end told once with the play's number.
TEST_F(SpeakerTestDriverTest, EachClipPlaysOnItsOutputChannelOnlyAndItsEndIsToldOnce) {
    RecordingPlayer player(GetModuleHandleW(nullptr));
    player.TestRes().SetFolder(folder);
    for (const SpeakerWalk& config : kSpeakerWalks) {
        ASSERT_TRUE(CDriverInstance2::GetInstance()->SetSpeakerConfig(config.speakerConfig));
        for (int speaker : config.speakers) {
            SCOPED_TRACE(std::to_string(config.channels) + " channels, speaker " + std::to_string(speaker));
            const int slot = SpkOutputSlot(speaker, config.channels);
            TakePlayed();
            const DWORD start = GetTickCount();
            const double cpuBefore = ProcessCpuSeconds();
            ASSERT_TRUE(player.Play(speaker, config.channels, 0, window));
            EXPECT_EQ(Ends(), std::vector<WPARAM>({player.Serial()}));
            // The process (the feeder and this test's wait) while it played.
            std::printf("CPU %.1f ms per second of play\n",
                        1000.0 * (ProcessCpuSeconds() - cpuBefore) / (double(GetTickCount() - start) / 1000.0));
            const PlayedSignal played = TakePlayed();
            ASSERT_GE(played.channels, config.channels);
            const double pitch = 250.0 + 125.0 * speaker;
            const std::vector<int> own = played.Channel(slot);
            size_t first = 0;
            while (first < own.size() && own[first] == 0) {
                ++first;
            }
            std::printf(
                "%d channels, speaker %d on %d of %d: tone %.0f, first sample %.1f ms after Play (%lu ms "
                "to the end)\n",
                config.channels, speaker, slot, played.channels, ToneLevel(own, pitch, played.rate),
                1000.0 * double(first) / double(played.rate), GetTickCount() - start);
            EXPECT_GT(ToneLevel(own, pitch, played.rate), 1000.0) << "its own tone on its channel";
            for (int other = 0; other < played.channels; ++other) {
                if (other != slot) {
                    EXPECT_LT(Rms(played.Channel(other)), 1.0) << "channel " << other;
                }
            }
        }
    }
    EXPECT_EQ(player.errors, 0);
}

// Stopped mid-clip: the end is told once and the card falls silent; the
// ring went back, so the next play gets one again.
TEST_F(SpeakerTestDriverTest, AStopMidClipEndsItOnceAndReleasesTheRing) {
    RecordingPlayer player(GetModuleHandleW(nullptr));
    player.TestRes().SetFolder(folder);
    ASSERT_TRUE(CDriverInstance2::GetInstance()->SetSpeakerConfig(4));
    ASSERT_TRUE(player.Play(0, 2, 0, window));
    ASSERT_TRUE(HearTone(0, 250.0)) << "the clip plays";
    player.Stop();
    EXPECT_EQ(Ends(), std::vector<WPARAM>({player.Serial()}));
    // From the stop on speaker 0's channel is silent, while the next clip
    // plays on speaker 1's to its end.
    TakePlayed();
    ASSERT_TRUE(player.Play(1, 2, 0, window));
    EXPECT_EQ(Ends(), std::vector<WPARAM>({player.Serial()}));
    EXPECT_LT(Rms(TakePlayed().Channel(0)), 1.0) << "silent after the stop";
}

// A second play replaces the first: the first ends at once (its end carries
// its own number, which the page no longer waits for) and the second plays
// whole.
TEST_F(SpeakerTestDriverTest, ASecondPlayReplacesTheFirst) {
    RecordingPlayer player(GetModuleHandleW(nullptr));
    player.TestRes().SetFolder(folder);
    ASSERT_TRUE(CDriverInstance2::GetInstance()->SetSpeakerConfig(4));
    ASSERT_TRUE(player.Play(0, 2, 0, window));
    const WPARAM first = player.Serial();
    ASSERT_TRUE(HearTone(0, 250.0)) << "the first clip plays";
    TakePlayed();
    ASSERT_TRUE(player.Play(1, 2, 0, window));
    EXPECT_EQ(Ends(2), std::vector<WPARAM>({first, player.Serial()}));
    const PlayedSignal played = TakePlayed();
    EXPECT_GT(ToneLevel(played.Channel(1), 375.0, played.rate), 1000.0);
    // From the second clip's first sample on, the first is silent.
    const std::vector<int> left = played.Channel(0);
    const size_t second = FirstSound(played.Channel(1));
    ASSERT_LT(second, left.size()) << "the second clip played";
    EXPECT_LT(Rms(std::vector<int>(left.begin() + ptrdiff_t(second), left.end())), 1.0)
        << "the first clip no longer plays";
}

// A panel killed mid-clip leaves nothing behind, whether its socket closes
// with it or stays open elsewhere; the next panel plays.
TEST_F(SpeakerTestDriverTest, APanelKilledMidClipLeavesNothingBehind) {
    ASSERT_TRUE(CDriverInstance2::GetInstance()->SetSpeakerConfig(4));
    RecordingPlayer player(GetModuleHandleW(nullptr));
    player.TestRes().SetFolder(folder);
    for (const bool holdHandles : {false, true}) {
        SCOPED_TRACE(holdHandles ? "its socket held open" : "its socket closed with it");
        KillPanelMidClip(L"lowlatency", folder, holdHandles, [&] {
            ASSERT_TRUE(player.Play(1, 2, 0, window)) << "the next panel plays";
            EXPECT_EQ(Ends(), std::vector<WPARAM>({player.Serial()}));
        });
    }
}

}  // namespace
