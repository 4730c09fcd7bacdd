// The speaker test on the Vista path against the real driver on A102 with
// the card on a clock that moves only when this test moves it, in steps the
// feeder keeps up with: each step is followed by a pass of the feeder begun
// after it, so the ring never goes round unfed and what the card plays
// depends on the requests alone. The host's system time follows the wall
// clock, which the channel's freshness token is stamped with; the host runs
// a check key of its own.
#include "SpkTest.h"
#include "card_tool.h"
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

// The first sample other than 0; the size when there is none.
size_t FirstSounding(const std::vector<int>& samples) {
    return size_t(std::find_if(samples.begin(), samples.end(), [](int s) { return s != 0; }) - samples.begin());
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
        // Each host starts in the speaker configuration of its walk.
        ASSERT_NO_FATAL_FAILURE(FindHostsWalk(&walkIndex));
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
            ends = MoreEnds();
        }
        *endMs = at;
        EXPECT_EQ(AdvanceClock(400000), 0);
        return ends;
    }

    std::string playedWav;
    std::string hostLog;
    CString folder;
    size_t walkIndex = 0;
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

// Writes a 16-bit PCM wave of the 8 kHz clip on `slot` of `channels`, the
// others silent.
bool WriteClipWave(const std::string& path, const SpkClip& clip, int slot, int channels) {
    const DWORD frames = clip.dwSize / 2;
    const DWORD block = DWORD(channels) * 2;
    std::vector<SHORT> samples(size_t(frames) * size_t(channels));
    for (DWORD n = 0; n < frames; ++n) {
        std::memcpy(&samples[size_t(n) * size_t(channels) + size_t(slot)], clip.pData + 2 * n, 2);
    }
    const DWORD data = frames * block;
    std::ofstream file(WindowsPath(path), std::ios::binary | std::ios::trunc);
    auto put = [&file](DWORD value, int bytes) { file.write(reinterpret_cast<const char*>(&value), bytes); };
    file.write("RIFF", 4), put(36 + data, 4), file.write("WAVEfmt ", 8), put(16, 4), put(WAVE_FORMAT_PCM, 2);
    put(DWORD(channels), 2), put(8000, 4), put(8000 * block, 4), put(block, 2), put(16, 2);
    file.write("data", 4), put(data, 4);
    file.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(data));
    return bool(file);
}

// What the driver's engine plays of the speaker's clip, computed offline by
// the native engine model: the engine starts with the ring's stream, before
// its first period, so its rate stages start where the model's do; the
// player writes behind the position the driver has read, so the clip's first
// frame is read one lap of the ring after the stream's start. Both are fixed
// by the requests: there is one alignment, no candidates to search.
PlayedSignal EngineModel(const SpkClip& clip, int speaker, int channels, ULONG ringFrames) {
    const std::string work = MODEL_WORK_DIR;
    const std::string name = "clip" + std::to_string(channels) + "-" + std::to_string(speaker);
    const std::string wave = work + "/" + name + ".wav";
    const std::string modelled = work + "/" + name + "-model.wav";
    CreateDirectoryA(WindowsPath(work).c_str(), nullptr);
    EXPECT_TRUE(WriteClipWave(wave, clip, SpkOutputSlot(speaker, channels), channels));
    // The model needs no run folder: the script names the tool itself.
    CCardTool model(ENGINE_MODEL, std::string(), work, name);
    std::string output;
    EXPECT_TRUE(
        model.Run("'" ENGINE_MODEL "' '" + wave + "' " + std::to_string(ringFrames) + " '" + modelled + "'", &output))
        << output;
    return ReadPlayedWav(WindowsPath(modelled));
}

// Each speaker's clip of the host's layout: on its output channel exactly the
// samples the engine model gives, from its first sound to its end, then
// silence; every other channel exactly silent; the end told once with the
// play's number.
// Its first sample and its end come at machine times printed for the record.
TEST_F(SpeakerTestSteppedTest, EachClipPlaysTheEngineModelsSamplesOnItsOutputChannelOnly) {
    RecordingPlayer player(GetModuleHandleW(nullptr));
    player.TestRes().SetFolder(folder);
    const SpeakerWalk& walk = kSpeakerWalks[walkIndex];
    ASSERT_TRUE(CDriverInstance2::GetInstance()->SetSpeakerConfig(walk.speakerConfig));
    for (int speaker : walk.speakers) {
        SCOPED_TRACE(std::to_string(walk.channels) + " channels, speaker " + std::to_string(speaker));
        const int slot = SpkOutputSlot(speaker, walk.channels);
        const size_t logged = HostLog().size();
        // The file holds what the card played while its engine ran: the
        // last play whole, and this one from the ring's start on.
        const size_t before = ReadPlayedWav(playedWav).bytes.size();
        ASSERT_TRUE(player.Play(speaker, walk.channels, 0, window));
        ASSERT_NE(player.Stream(), nullptr);
        const ULONG ringFrames = player.Stream()->RingFrames();
        DWORD endMs = 0;
        EXPECT_EQ(PlayOut(player, 3000, &endMs), std::vector<WPARAM>({player.Serial()}));
        LateTokensAfter(logged);
        PlayedSignal played = ReadPlayedWav(playedWav);
        ASSERT_EQ(played.channels, walk.channels);
        ASSERT_GE(played.bytes.size(), before);
        played.bytes.erase(played.bytes.begin(), played.bytes.begin() + ptrdiff_t(before));

        const std::vector<int> own = played.Channel(slot);
        const size_t first = FirstSounding(own);
        ASSERT_LT(first, own.size()) << "the clip played";
        std::printf("speaker %d: first sample %.1f ms of machine time after Play, the end told at %lu ms\n", speaker,
                    1000.0 * double(first) / double(played.rate), endMs);
        const PlayedSignal modelled = EngineModel(player.TestRes().Clip(speaker), speaker, walk.channels, ringFrames);
        ASSERT_EQ(modelled.rate, played.rate);
        ASSERT_EQ(modelled.channels, played.channels);
        ExpectModelOnItsChannelOnly(played, slot, modelled.Channel(slot));
    }
    EXPECT_EQ(player.errors, 0);
}

}  // namespace
