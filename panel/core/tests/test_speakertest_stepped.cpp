// The speaker test on the Vista path against the real driver on A102 with
// the card on a clock that moves only when this test moves it, in steps the
// feeder keeps up with: each step is followed by a pass of the feeder begun
// after it, so the ring never goes round unfed and what the card plays
// depends on the requests alone. The host's system time follows the wall
// clock, which the channel's freshness token is stamped with; the host runs
// a check key of its own.
#include "SpkTest.h"
#include "driver_speakertest.h"
#include "played_signal.h"
#include "recording_player.h"

#include "DriverInstance2.h"
#include "uvek_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr ULONGLONG kHostCheckKey = 0x0123456789ABCDEFull;

int Peak(const std::vector<int>& samples) {
    int peak = 0;
    for (int s : samples) {
        peak = std::max(peak, std::abs(s));
    }
    return peak;
}

// Samples from the first to the last above `floor`.
size_t SoundingLength(const std::vector<int>& samples, double floor) {
    auto loud = [floor](int s) { return std::abs(s) > floor; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
    return first == samples.end() ? 0 : size_t(last.base() - first);
}

class SpeakerTestSteppedTest : public DriverSpeakerTest {
protected:
    void SetUp() override {
        DriverSpeakerTest::SetUp();
        // The host's run folder and file lie beside the prefix.
        const char* prefix = std::getenv("WINEPREFIX");
        ASSERT_NE(prefix, nullptr);
        const std::string base = "Z:" + std::string(prefix) + "/../";
        playedWav = base + "played.wav";
        hostLog = base + "run/cardhost.log";
        std::replace(playedWav.begin(), playedWav.end(), '/', '\\');
        std::replace(hostLog.begin(), hostLog.end(), '/', '\\');
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        folder = temp;
        ClearUvekLog();
        SetUvekLogSink(CaptureUvekLog);
    }
    void TearDown() override {
        SetUvekLogSink(nullptr);
        DriverSpeakerTest::TearDown();
    }

    std::string HostLog() const {
        std::ifstream file(hostLog, std::ios::binary);
        EXPECT_TRUE(file.is_open()) << hostLog;
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // The driver's freshness lines after `from` bytes of its log: late
    // tokens only. Returns how many it refused.
    size_t LateTokensAfter(size_t from) const {
        const std::string log = HostLog();
        return ExpectOnlyLateTokens(log.substr(std::min(from, log.size())));
    }

    // Waits until the current stream's feeder has made a pass begun after
    // `passes` were counted, or has ended; false when it does neither within
    // 5 s (a stuck feeder).
    static bool FeederCaughtUp(const RecordingPlayer& player, ULONG passes) {
        for (int i = 0; i < 5000; ++i) {
            const CAsio2Impl* stream = player.Stream();
            if (stream == nullptr || !stream->IsRunning() || stream->FeederPasses() >= passes + 2) {
                return true;
            }
            Sleep(1);
        }
        return false;
    }

    // Plays the clip out: the feeder starts the ring, then the clock moves
    // in 10 ms steps (80 frames of the 2,048-frame ring), each followed by
    // the feeder, until the end is told (at most `limitMs` of machine time),
    // then 400 ms more for the host's file. The ends told; the machine time
    // from Play to the end in `endMs`.
    std::vector<WPARAM> PlayOut(const RecordingPlayer& player, DWORD limitMs, DWORD* endMs) {
        std::vector<WPARAM> ends;
        EXPECT_TRUE(FeederCaughtUp(player, 0)) << "the feeder started the ring";
        DWORD at = 0;
        while (at < limitMs && ends.empty()) {
            const CAsio2Impl* stream = player.Stream();
            const ULONG passes = stream != nullptr ? stream->FeederPasses() : 0;
            EXPECT_EQ(AdvanceClock(10000), 0);
            at += 10;
            EXPECT_TRUE(FeederCaughtUp(player, passes)) << "at " << at << " ms";
            ends = Ends(3);
        }
        *endMs = at;
        EXPECT_EQ(AdvanceClock(400000), 0);
        return ends;
    }

    std::string playedWav;
    std::string hostLog;
    CString folder;
};

// The token the channel's open sends, stamped with the wall clock and made
// with the installed key, is judged against the wall clock too: the driver
// finds none forged nor ahead of it, and none older than a loaded machine's
// delay (on the card's fixed boot date it would be years off). The client
// hears of a refusal exactly when the driver logged one.
TEST_F(SpeakerTestSteppedTest, TheFreshnessTokenIsJudgedOnTheWallClock) {
    EXPECT_EQ(ReadUvekCheckKey(), kHostCheckKey);
    LxDevicePathRecord record{};
    ASSERT_TRUE(CDriverInstance2::GetInstance()->GetDeviceInterfaceDetail(&record));
    const size_t logged = HostLog().size();
    for (int open = 0; open < 3; ++open) {
        IUvekDev* device = nullptr;
        ASSERT_EQ(OpenUvekDevice(&device, &record), S_OK);
        device->Release();
        EXPECT_EQ(AdvanceClock(10000), 0);
    }
    EXPECT_EQ(Logged("refused the freshness token"), LateTokensAfter(logged) > 0);
}

// Each stereo speaker's clip: its tone on its own output channel, as long as
// the clip, the other channel exactly silent, the end told once with the
// play's number. Its
// first sample and its end come at machine times printed for the record.
TEST_F(SpeakerTestSteppedTest, EachClipPlaysOnItsOutputChannelOnlyAndItsEndIsToldOnce) {
    RecordingPlayer player(GetModuleHandleW(nullptr));
    player.TestRes().SetFolder(folder);
    const SpeakerWalk& stereo = kSpeakerWalks[0];
    ASSERT_TRUE(CDriverInstance2::GetInstance()->SetSpeakerConfig(stereo.speakerConfig));
    for (int speaker : stereo.speakers) {
        SCOPED_TRACE("speaker " + std::to_string(speaker));
        const size_t logged = HostLog().size();
        // The file holds what the card played while its engine ran: the
        // last play whole, and this one from the ring's start on.
        const size_t before = ReadPlayedWav(playedWav).bytes.size();
        ASSERT_TRUE(player.Play(speaker, stereo.channels, 0, window));
        DWORD endMs = 0;
        EXPECT_EQ(PlayOut(player, 3000, &endMs), std::vector<WPARAM>({player.Serial()}));
        LateTokensAfter(logged);
        PlayedSignal played = ReadPlayedWav(playedWav);
        ASSERT_EQ(played.channels, stereo.channels);
        ASSERT_GE(played.bytes.size(), before);
        played.bytes.erase(played.bytes.begin(), played.bytes.begin() + ptrdiff_t(before));

        const std::vector<int> own = played.Channel(speaker);
        const size_t first = FirstSound(own);
        ASSERT_LT(first, own.size()) << "the clip played";
        std::printf("speaker %d: first sample %.1f ms of machine time after Play, the end told at %lu ms\n", speaker,
                    1000.0 * double(first) / double(played.rate), endMs);
        // Sounding as long as the clip at the level the path gives it (the
        // ramps cross the floor later at a lower level): a ring that went
        // round unfed plays old frames again, a feeder behind it leaves gaps.
        const SpkClip& clip = player.TestRes().Clip(speaker);
        std::vector<int> clipSamples;
        for (DWORD at = 0; at + 2 <= clip.dwSize; at += 2) {
            SHORT sample = 0;
            std::memcpy(&sample, clip.pData + at, 2);
            clipSamples.push_back(sample);
        }
        const double gain = double(Peak(own)) / double(std::max(Peak(clipSamples), 1));
        const size_t sounding = SoundingLength(own, 16.0);
        const size_t clipSounding = SoundingLength(clipSamples, 16.0 / std::max(gain, 1e-6));
        std::printf("speaker %d: sounds for %zu samples at a gain of %.4f, the clip for %zu at 8 kHz\n", speaker,
                    sounding, gain, clipSounding);
        EXPECT_NEAR(double(sounding), 6.0 * double(clipSounding), 48.0) << "as long as the clip";
        EXPECT_GT(ToneLevel(own, 250.0 + 125.0 * speaker, played.rate), 1000.0) << "its own tone";
        EXPECT_EQ(Rms(played.Channel(1 - speaker)), 0.0) << "the other channel";
    }
    EXPECT_EQ(player.errors, 0);
}

}  // namespace
