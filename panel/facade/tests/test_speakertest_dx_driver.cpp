// The speaker test before Vista against the real driver on A102 with the
// host telling it Windows XP: the DirectSound player plays through the
// card's DirectSound device, whose buffer is a session on AA_Wave's render
// pin, and the card's played signal is read back through the host.
#include "SpkTest.h"
#include "card_wave_sessions.h"
#include "driver_speakertest.h"
#include "played_signal.h"

#include "DriverInstance2.h"
#include "LxLog.h"
#include "uvek_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr ULONG kMachineRemoveCard = 17;
constexpr ULONG kMachineInsertCard = 18;

class SpeakerTestDxDriverTest : public DriverSpeakerTest {};

// Each speaker's clip, with the speaker configuration set to match: its
// tone on its output channel, nothing above the floor on the others, and the
// end told once with the play's number.
TEST_F(SpeakerTestDxDriverTest, EachClipPlaysOnItsOutputChannelOnlyAndItsEndIsToldOnce) {
    CWavePlayerDx player(GetModuleHandleW(nullptr));
    for (const SpeakerWalk& config : kSpeakerWalks) {
        ASSERT_TRUE(CDriverInstance2::GetInstance()->SetSpeakerConfig(config.speakerConfig));
        for (int speaker : config.speakers) {
            SCOPED_TRACE(std::to_string(config.channels) + " channels, speaker " + std::to_string(speaker));
            const int slot = SpkOutputSlot(speaker, config.channels);
            TakePlayed();
            const DWORD start = GetTickCount();
            ASSERT_TRUE(player.Play(speaker, config.channels, 0, window));
            EXPECT_EQ(Ends(), std::vector<WPARAM>({player.Serial()}));
            const PlayedSignal played = TakePlayed();
            ASSERT_GE(played.channels, config.channels);
            const std::vector<int> own = played.Channel(slot);
            size_t first = 0;
            while (first < own.size() && own[first] == 0) {
                ++first;
            }
            const double pitch = 250.0 + 125.0 * speaker;
            std::printf(
                "%d channels, speaker %d on %d of %d: tone %.0f, first sample %.1f ms after Play (%lu ms "
                "to the end)\n",
                config.channels, speaker, slot, played.channels, ToneLevel(own, pitch, played.rate),
                1000.0 * double(first) / double(played.rate), GetTickCount() - start);
            // The card runs on the wall clock: a loaded machine starves its
            // engine now and then, so the samples are judged by their tone
            // here and exactly where the buffer meets the in-test host.
            EXPECT_GT(ToneLevel(own, pitch, played.rate), 1000.0) << "its own tone on its channel";
            for (int other = 0; other < played.channels; ++other) {
                if (other != slot) {
                    EXPECT_LT(Rms(played.Channel(other)), 1.0) << "channel " << other;
                }
            }
        }
    }
}

// Stopped mid-clip: nothing is told, the card falls silent, and the next
// play plays.
TEST_F(SpeakerTestDxDriverTest, AStopMidClipSilencesTheCardAndTellsNothing) {
    CWavePlayerDx player(GetModuleHandleW(nullptr));
    ASSERT_TRUE(CDriverInstance2::GetInstance()->SetSpeakerConfig(4));
    ASSERT_TRUE(player.Play(0, 2, 0, window));
    ASSERT_TRUE(HearTone(0, 250.0)) << "the clip plays";
    player.Stop();
    // From the stop on speaker 0's channel is silent, while the next clip
    // plays on speaker 1's to its end; an end told for the stopped clip
    // would come before the next one's.
    TakePlayed();
    ASSERT_TRUE(player.Play(1, 2, 0, window));
    EXPECT_EQ(Ends(), std::vector<WPARAM>({player.Serial()}));
    EXPECT_LT(Rms(TakePlayed().Channel(0)), 1.0) << "silent after the stop";
}

// A second play replaces the first: only the second's end is told, and the
// first clip no longer plays.
TEST_F(SpeakerTestDxDriverTest, ASecondPlayReplacesTheFirst) {
    CWavePlayerDx player(GetModuleHandleW(nullptr));
    ASSERT_TRUE(CDriverInstance2::GetInstance()->SetSpeakerConfig(4));
    ASSERT_TRUE(player.Play(0, 2, 0, window));
    ASSERT_TRUE(HearTone(0, 250.0)) << "the first clip plays";
    TakePlayed();
    ASSERT_TRUE(player.Play(1, 2, 0, window));
    // A first end told at the replacement would come before the second's.
    EXPECT_EQ(Ends(), std::vector<WPARAM>({player.Serial()}));
    const PlayedSignal played = TakePlayed();
    EXPECT_GT(ToneLevel(played.Channel(1), 375.0, played.rate), 1000.0);
    // What the card had been given of the first clip plays out first; from
    // the second clip's first sample on, the first is silent.
    const std::vector<int> left = played.Channel(0);
    const std::vector<int> right = played.Channel(1);
    const size_t second = FirstSound(right);
    ASSERT_LT(second, right.size()) << "the second clip played";
    EXPECT_LT(Rms(std::vector<int>(left.begin() + ptrdiff_t(second), left.end())), 1.0)
        << "the first clip no longer plays";
}

// A panel killed mid-clip leaves no session on the card, whether its socket
// closes with it or stays open elsewhere; the next panel plays.
TEST_F(SpeakerTestDxDriverTest, APanelKilledMidClipLeavesNothingBehind) {
    ASSERT_TRUE(CDriverInstance2::GetInstance()->SetSpeakerConfig(4));
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    CWavePlayerDx player(GetModuleHandleW(nullptr));
    for (const bool holdHandles : {false, true}) {
        SCOPED_TRACE(holdHandles ? "its socket held open" : "its socket closed with it");
        KillPanelMidClip(L"dsound", temp, holdHandles, [&] {
            ASSERT_TRUE(player.Play(1, 2, 0, window)) << "the next panel plays";
            EXPECT_EQ(Ends(), std::vector<WPARAM>({player.Serial()}));
        });
    }
}

// Bad input is refused before DirectSound is reached: no channels, a
// speaker outside 0-7 or outside the channels.
TEST_F(SpeakerTestDxDriverTest, BadInputPlaysNothing) {
    CWavePlayerDx player(GetModuleHandleW(nullptr));
    TakePlayed();
    EXPECT_FALSE(player.Play(0, 0, 0, window));
    EXPECT_FALSE(player.Play(8, 8, 0, window));
    EXPECT_FALSE(player.Play(-1, 2, 0, window));
    EXPECT_FALSE(player.Play(2, 2, 0, window));
    EXPECT_FALSE(player.Play(4, 4, 0, window));
    EXPECT_TRUE(MoreEnds().empty());
    EXPECT_LT(Rms(TakePlayed().Channel(0)), 1.0);
}

// A 1 kHz mono clip at 8 kHz as a wave file.
void WriteToneFile(LPCWSTR path) {
    std::vector<short> samples(4000);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = short(8000.0 * std::sin(2.0 * 3.14159265358979323846 * 1000.0 * double(i) / 8000.0));
    }
    const DWORD data = DWORD(samples.size() * 2);
    const DWORD header[] = {0x46464952, 36 + data, 0x45564157, 0x20746D66, 16,  0x00010001,
                            8000,       16000,     0x00100002, 0x61746164, data};
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, header, sizeof(header), &written, nullptr);
    WriteFile(file, samples.data(), data, &written, nullptr);
    CloseHandle(file);
}

// [WAVE] FRONTLEFT naming a readable file plays it from its first sample;
// naming a missing one falls back to the resource clip.
TEST_F(SpeakerTestDxDriverTest, AWaveKeyNamingAFilePlaysItAndAMissingOneTheResource) {
    wchar_t ini[MAX_PATH] = {};
    wchar_t windows[MAX_PATH] = {};
    ASSERT_TRUE(GetLxiConfigIniPath(ini));
    ASSERT_NE(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    const std::wstring tone = std::wstring(windows) + L"\\spktest_custom.wav";
    WriteToneFile(tone.c_str());
    ASSERT_TRUE(CDriverInstance2::GetInstance()->SetSpeakerConfig(4));
    struct Case {
        LPCWSTR value;
        double pitch;
    } cases[] = {{L"spktest_custom.wav", 1000.0}, {L"spktest_missing.wav", 250.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pitch);
        ASSERT_TRUE(WritePrivateProfileStringW(L"WAVE", L"FRONTLEFT", c.value, ini));
        CWavePlayerDx player(GetModuleHandleW(nullptr));
        TakePlayed();
        ASSERT_TRUE(player.Play(0, 2, 0, window));
        EXPECT_EQ(Ends(), std::vector<WPARAM>({player.Serial()}));
        const PlayedSignal played = TakePlayed();
        EXPECT_GT(ToneLevel(played.Channel(0), c.pitch, played.rate), 1000.0);
    }
    WritePrivateProfileStringW(L"WAVE", nullptr, nullptr, ini);
    DeleteFileW(tone.c_str());
}

// The silence player plays silence on a card pin: the card plays nothing
// audible. Once the card has left the bus the buffer's status cannot be
// read.
TEST_F(SpeakerTestDxDriverTest, TheSilencePlayerRunsACardPinUntilTheCardGoes) {
    ASSERT_TRUE(CDriverInstance2::GetInstance()->SetSpeakerConfig(4));
    CSilencePlayerDx player;
    ASSERT_TRUE(player.Create(window));
    EXPECT_TRUE(player.Stop()) << "stopped already";
    ASSERT_TRUE(player.Play());
    ASSERT_TRUE(player.Play());
    const PlayedSignal played = TakePlayedFor(0.5);
    EXPECT_GT(played.bytes.size(), 0u);
    for (int channel = 0; channel < played.channels; ++channel) {
        EXPECT_LT(Rms(played.Channel(channel)), 1.0) << "channel " << channel;
    }
    EXPECT_TRUE(player.IsStatusReadable());
    EXPECT_TRUE(player.Stop());
    EXPECT_TRUE(player.Stop());

    ASSERT_TRUE(player.Play());
    ASSERT_EQ(win::MachineRequestForTest(kMachineRemoveCard, 0, 0), 0);
    EXPECT_FALSE(player.IsStatusReadable());
    player.Release();
    ASSERT_EQ(win::MachineRequestForTest(kMachineInsertCard, 0, 0), 0);
}

// Before Vista the wave filter's multichannel render pin takes many
// sessions (only on WDM 6.0 does it take one): a clip of the speaker test
// plays on a session of its own beside the silence player's, which an
// encoder keeps running, and the silent buffer plays on after the clip.
TEST_F(SpeakerTestDxDriverTest, AClipPlaysBesideTheSilencePlayersBuffer) {
    const SpeakerWalk& six = kSpeakerWalks[2];
    ASSERT_TRUE(CDriverInstance2::GetInstance()->SetSpeakerConfig(six.speakerConfig));
    CSilencePlayerDx silence;
    ASSERT_TRUE(silence.Create(window));
    ASSERT_TRUE(silence.Play());
    ASSERT_EQ(CardWaveSessions(), 1) << "the silent buffer's session";

    CWavePlayerDx player(GetModuleHandleW(nullptr));
    TakePlayed();
    ASSERT_TRUE(player.Play(0, six.channels, 0, window)) << "the clip gets a session";
    EXPECT_EQ(CardWaveSessions(), 2) << "the clip's and the silent buffer's";
    EXPECT_EQ(Ends(), std::vector<WPARAM>({player.Serial()}));
    const PlayedSignal played = TakePlayed();
    ASSERT_GE(played.channels, six.channels);
    EXPECT_GT(ToneLevel(played.Channel(0), 250.0, played.rate), 1000.0) << "the clip's tone";
    player.Stop();

    EXPECT_EQ(CardWaveSessions(), 1) << "the silent buffer's session after the clip";
    const PlayedSignal after = TakePlayedFor(0.1);
    for (int channel = 0; channel < after.channels; ++channel) {
        EXPECT_LT(Rms(after.Channel(channel)), 1.0) << "channel " << channel;
    }
    EXPECT_TRUE(silence.IsStatusReadable());
    silence.Release();
    EXPECT_EQ(CardWaveSessions(), 0);
}

}  // namespace
