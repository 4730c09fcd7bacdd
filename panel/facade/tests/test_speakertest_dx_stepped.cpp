// The speaker test before Vista, the program run as on Windows XP 64-bit,
// against the real driver on A102 told it runs on Windows XP, with the card
// on a clock that moves only when this test moves it: what the card plays
// depends on the requests alone, so each clip is judged sample for sample in
// the host's --played-wav file. The file keeps the first format it was given:
// each host starts in the speaker configuration of one walk, whose clips it
// plays.
#include "SpkTest.h"
#include "driver_speakertest.h"
#include "played_signal.h"

#include "DriverInstance2.h"
#include "LxLog.h"
#include "uvek_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The card's 48 kHz samples of an 8 kHz clip played through its DirectSound
// device: each the line between the two clip samples around it, rounded half
// away from zero, the last toward silence; the engine passes them unchanged
// with its effects off.
std::vector<int> ModelAt48kHz(const SpkClip& clip) {
    const size_t samples = clip.dwSize / 2;
    std::vector<int> model;
    for (size_t k = 0; k < samples * 6; ++k) {
        SHORT a = 0, b = 0;
        std::memcpy(&a, clip.pData + 2 * (k / 6), 2);
        if (k / 6 + 1 < samples) {
            std::memcpy(&b, clip.pData + 2 * (k / 6 + 1), 2);
        }
        const double exact = a + (double(b) - a) * double(k % 6) / 6.0;
        model.push_back(int(exact < 0 ? -std::floor(-exact + 0.5) : std::floor(exact + 0.5)));
    }
    return model;
}

class SpeakerTestDxSteppedTest : public DriverSpeakerTest {
protected:
    void SetUp() override {
        DriverSpeakerTest::SetUp();
        ASSERT_FALSE(IsOSVistaOrLater()) << "the prefix runs programs as on Windows XP";
        // The fixture's host writes it beside the prefix.
        const char* prefix = std::getenv("WINEPREFIX");
        ASSERT_NE(prefix, nullptr);
        playedWav = "Z:" + std::string(prefix) + "/../played.wav";
        std::replace(playedWav.begin(), playedWav.end(), '/', '\\');
        // Each host starts in the speaker configuration of its walk.
        ASSERT_NO_FATAL_FAILURE(FindHostsWalk(&walkIndex));
    }

    // Moves the card's clock on in 10 ms steps until the play's end is told
    // (at most `limitMs` of machine time; the player's thread tells it once
    // the card's notification reaches it), then 400 ms more: the host writes
    // its file every 200 ms of machine time.
    std::vector<WPARAM> PlayOut(DWORD limitMs) {
        std::vector<WPARAM> ends;
        for (DWORD at = 0; at < limitMs && ends.empty(); at += 10) {
            EXPECT_EQ(AdvanceClock(10000), 0);
            ends = MoreEnds();
        }
        if (ends.empty())
            ends = Ends();
        EXPECT_EQ(AdvanceClock(400000), 0);
        return ends;
    }

    std::string playedWav;
    size_t walkIndex = 0;
};

// Each speaker's clip of the host's layout: on its output channel exactly
// the model's samples from its first sound to its end, then silence; every
// other channel silent; the end told once with the play's number.
TEST_F(SpeakerTestDxSteppedTest, EachClipPlaysTheModelsSamplesOnItsOutputChannelOnly) {
    CWavePlayerDx player(GetModuleHandleW(nullptr));
    const CSpkTestRes clips(GetModuleHandleW(nullptr));
    const SpeakerWalk& walk = kSpeakerWalks[walkIndex];
    ASSERT_TRUE(CDriverInstance2::GetInstance()->SetSpeakerConfig(walk.speakerConfig));
    for (int speaker : walk.speakers) {
        SCOPED_TRACE(std::to_string(walk.channels) + " channels, speaker " + std::to_string(speaker));
        const int slot = SpkOutputSlot(speaker, walk.channels);
        const size_t before = ReadPlayedWav(playedWav).bytes.size();
        ASSERT_TRUE(player.Play(speaker, walk.channels, 0, window));
        EXPECT_EQ(PlayOut(3000), std::vector<WPARAM>({player.Serial()}));
        PlayedSignal played = ReadPlayedWav(playedWav);
        ASSERT_EQ(played.channels, walk.channels);
        ASSERT_GE(played.bytes.size(), before);
        played.bytes.erase(played.bytes.begin(), played.bytes.begin() + ptrdiff_t(before));

        ExpectModelOnItsChannelOnly(played, slot, ModelAt48kHz(clips.Clip(speaker)));
    }
}

}  // namespace
