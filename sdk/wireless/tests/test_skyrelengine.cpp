// The wireless streaming engine between the card's ASIO driver stand-in and
// a receiver stand-in: announcements, a stereo stream that arrives
// bit-exact, its end, and a second process's engine refused.
// The receiver's header first: it brings Winsock ahead of windows.h.
#include "virnreceiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "asiodrv.h"
#include "virnwire.h"
#include "wireless/asiocapture.h"
#include "wireless/skyrelengine.h"
#include "wireless/zephontable.h"

#include "test_network.h"
#include "test_wait.h"

namespace {

std::string OutDir() {
    std::string path = "Z:" TIVEOX_WIN_OUT_DIR;
    for (char& c : path) {
        c = c == '/' ? '\\' : c;
    }
    return path;
}

void SetKnob(const char* key, const char* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueA(HKEY_CURRENT_USER, key, name, REG_DWORD, &value, sizeof(value)), ERROR_SUCCESS);
}

struct Notifications {
    std::mutex lock;
    std::vector<DWORD> codes;
    std::vector<ZephonReceiverRecord> records;
    std::vector<ZephonStreamFormat> formats;
    static void Callback(DWORD code, const void* data, void* context) {
        auto* self = static_cast<Notifications*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->codes.push_back(code);
        if (code == ZEPHON_NOTIFY_RECEIVER) {
            self->records.push_back(*static_cast<const ZephonReceiverRecord*>(data));
        } else if (code == ZEPHON_NOTIFY_FORMAT) {
            self->formats.push_back(*static_cast<const ZephonStreamFormat*>(data));
        }
    }
    int Count(DWORD code) {
        std::lock_guard<std::mutex> guard(lock);
        int n = 0;
        for (DWORD c : codes) {
            n += c == code;
        }
        return n;
    }
};

template <typename F>
bool Eventually(F condition) {
    return testwait::WaitUntil(condition);
}

// Runs this program again as a second process that only creates the
// engine: its exit code is what the creation returned.
DWORD RunChild() {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string command = std::string("\"") + self + "\"";
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    SetEnvironmentVariableA("ZEPHON_ENGINE_CHILD", "1");
    const BOOL started =
        CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableA("ZEPHON_ENGINE_CHILD", nullptr);
    if (!started) {
        return DWORD(-1);
    }
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = DWORD(-1);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

// The stand-ins' settings, and everything put back however a test ends:
// the engine goes before the receiver and the notifications it calls.
class ZephonEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetKnob(VIRN_SETTINGS_KEY, VIRN_NETWORK_PORT, wirelesstest::FreeNetworkPort(4));
        SetKnob(VIRN_SETTINGS_KEY, VIRN_NETWORK_SIZE, 4);
        SetKnob(VIRN_SETTINGS_KEY, VIRN_RECV_TIMEOUT_MS, 50);
        SetKnob(ASIO_STANDIN_SETTINGS_KEY, ASIO_STANDIN_INPUTS, 2);
        SetDllDirectoryA(OutDir().c_str());
    }
    void TearDown() override {
        ZephonEngineShutdown();
        receiver.Stop();
        SetZephonClock(nullptr);
        SetDllDirectoryA(nullptr);
        RegDeleteTreeA(HKEY_CURRENT_USER, VIRN_SETTINGS_KEY);
        RegDeleteTreeA(HKEY_CURRENT_USER, ASIO_STANDIN_SETTINGS_KEY);
    }

    VirnReceiver receiver;
    Notifications notes;
};

}  // namespace

TEST_F(ZephonEngineTest, AStereoStreamArrivesBitExactAndEnds) {
    VirnReceiverConfig config;
    config.name = "Study";
    config.mac[5] = 0x41;
    config.hardwareCapability = 0x80000000;
    ASSERT_TRUE(receiver.Start(config));

    ASSERT_EQ(ZephonCreateEngine(Notifications::Callback, &notes), 0u);
    ASSERT_TRUE(ZephonOpenCapture());
    ASSERT_TRUE(ZephonScanRequest(FALSE));
    // The announcement, then the audio service's answer: notification 1.
    ASSERT_TRUE(Eventually([&] { return notes.Count(ZEPHON_NOTIFY_RECEIVER) >= 1; }));
    {
        std::lock_guard<std::mutex> guard(notes.lock);
        EXPECT_STREQ(notes.records[0].name, "Study");
        EXPECT_EQ(notes.records[0].recordSize, 344u);
    }

    const BYTE unknown[6] = {1, 2, 3, 4, 5, 6};
    const ZephonStreamFormat stereo = {0, 2, 16, 48000};
    EXPECT_EQ(ZephonConnectStream(unknown, stereo, 1000, TRUE, nullptr), 2u);
    ASSERT_EQ(ZephonConnectStream(config.mac, stereo, 1000, TRUE, nullptr), 0u);
    ASSERT_TRUE(Eventually([&] { return notes.Count(ZEPHON_NOTIFY_STREAMING) == 1; }));
    // At least a tenth of a second of audio, packed.
    ASSERT_TRUE(Eventually([&] { return receiver.Samples().size() >= 2 * 4800; }));

    EXPECT_EQ(RunChild(), 4u) << "a second process's engine was not refused";
    const size_t before = receiver.Samples().size();
    ASSERT_TRUE(Eventually([&] { return receiver.Samples().size() > before; })) << "streaming stopped";

    EXPECT_EQ(ZephonDisconnectStream(config.mac), 0u);
    EXPECT_EQ(notes.Count(ZEPHON_NOTIFY_STREAM_ENDED), 1);
    EXPECT_TRUE(Eventually([&] { return !receiver.Connected(); }));
    ZephonEngineShutdown();
    receiver.Stop();

    const std::vector<int16_t> got = receiver.Samples();
    EXPECT_GT(receiver.PackedBlocks(), 0);
    EXPECT_EQ(receiver.BadBlocks(), 0);
    ASSERT_EQ(got.size() % (2 * 338), 0u);
    for (size_t k = 0; k < got.size() / 2; ++k) {
        for (int c = 0; c < 2; ++c) {
            ASSERT_EQ(got[2 * k + c], AsioStandInSample(c, int64_t(k))) << "frame " << k << " channel " << c;
        }
    }
}

// The receiver's own notices during a stream: the name of the computer
// streaming to it (an empty one clears it), and a stop, which ends the
// capture and tells the client.
TEST_F(ZephonEngineTest, TheReceiversNoticesReachTheClient) {
    VirnReceiverConfig config;
    config.name = "Den";
    config.mac[5] = 0x43;
    ASSERT_TRUE(receiver.Start(config));
    ASSERT_EQ(ZephonCreateEngine(Notifications::Callback, &notes), 0u);
    ASSERT_TRUE(ZephonOpenCapture());
    ASSERT_TRUE(ZephonScanRequest(FALSE));
    ASSERT_TRUE(Eventually([&] { return notes.Count(ZEPHON_NOTIFY_RECEIVER) >= 1; }));
    ASSERT_EQ(ZephonConnectStream(config.mac, {0, 2, 16, 48000}, 1000, TRUE, nullptr), 0u);
    ASSERT_TRUE(Eventually([&] { return notes.Count(ZEPHON_NOTIFY_STREAMING) == 1; }));

    auto lastHostName = [&] {
        std::lock_guard<std::mutex> guard(notes.lock);
        return std::string(notes.records.back().hostName);
    };
    ASSERT_TRUE(receiver.SendNotice(11, 0, "Den-PC"));
    EXPECT_TRUE(Eventually([&] { return lastHostName() == "Den-PC"; }));
    ASSERT_TRUE(receiver.SendNotice(11, 0, ""));
    EXPECT_TRUE(Eventually([&] { return lastHostName().empty(); }));

    ASSERT_GT(AsioDriverSampleRate(), 0.0);
    ASSERT_TRUE(receiver.SendNotice(5, 0, ""));
    EXPECT_TRUE(Eventually([&] { return notes.Count(ZEPHON_NOTIFY_STREAM_ENDED) == 1; }));
    EXPECT_EQ(AsioDriverSampleRate(), -1.0) << "the capture still runs";
}

// The library's status 5 connects the stream again with what it had; a new
// buffer time connects it again with that. The engine's end is signalled.
TEST_F(ZephonEngineTest, TheStreamConnectsAgainOnRequestAndTheEngineSignalsItsEnd) {
    VirnReceiverConfig config;
    config.name = "Attic";
    config.mac[5] = 0x44;
    ASSERT_TRUE(receiver.Start(config));
    EXPECT_EQ(ZephonReconnectWithBuffer(500, nullptr), 1u) << "no engine runs";
    ASSERT_EQ(ZephonCreateEngine(Notifications::Callback, &notes), 0u);
    HANDLE ended = OpenEventA(SYNCHRONIZE, FALSE, ZEPHON_ENGINE_ENDED_EVENT);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(WaitForSingleObject(ended, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(ZephonReconnectWithBuffer(500, nullptr), 1u) << "no stream to connect again";
    ASSERT_TRUE(ZephonOpenCapture());
    ASSERT_TRUE(ZephonScanRequest(FALSE));
    ASSERT_TRUE(Eventually([&] { return notes.Count(ZEPHON_NOTIFY_RECEIVER) >= 1; }));
    const ULONG words[2] = {54, 54};
    ASSERT_EQ(ZephonConnectStream(config.mac, {0, 2, 16, 48000}, 1000, TRUE, words), 0u);
    ASSERT_TRUE(Eventually([&] { return notes.Count(ZEPHON_NOTIFY_STREAMING) == 1; }));
    EXPECT_EQ(receiver.BufferBytes(), 192000u);

    ASSERT_TRUE(receiver.SendStatus(5));
    ASSERT_TRUE(Eventually([&] { return notes.Count(ZEPHON_NOTIFY_STREAMING) == 2; }));
    EXPECT_EQ(notes.Count(ZEPHON_NOTIFY_STREAM_ENDED), 1);
    EXPECT_EQ(receiver.StreamConnects(), 2);
    EXPECT_EQ(receiver.BufferBytes(), 192000u) << "the stored buffer time";
    size_t before = receiver.Samples().size();
    EXPECT_TRUE(Eventually([&] { return receiver.Samples().size() > before; })) << "no audio after the reconnect";

    EXPECT_EQ(ZephonReconnectWithBuffer(500, words), 0u);
    ASSERT_TRUE(Eventually([&] { return notes.Count(ZEPHON_NOTIFY_STREAMING) == 3; }));
    EXPECT_EQ(notes.Count(ZEPHON_NOTIFY_STREAM_ENDED), 2);
    EXPECT_EQ(receiver.BufferBytes(), 96000u);
    before = receiver.Samples().size();
    EXPECT_TRUE(Eventually([&] { return receiver.Samples().size() > before; })) << "no audio after the new buffer time";

    ZephonEngineShutdown();
    EXPECT_EQ(WaitForSingleObject(ended, 0), DWORD(WAIT_OBJECT_0));
    CloseHandle(ended);
}

std::atomic<DWORD> g_now{1000000};
DWORD SteppedClock() {
    return g_now;
}

// On the wireless clock, stepped by the test: the card's format report
// reaches the client, the receiver's pre-buffer counts steer the ASIO rate
// when within tolerance, and a receiver that falls silent mid-stream
// survives 14 s and is dropped at 16 s, its stream ended first.
TEST_F(ZephonEngineTest, TheRateFollowsTheReceiverAndASilentOneIsDropped) {
    SetKnob(ASIO_STANDIN_SETTINGS_KEY, ASIO_STANDIN_FORMAT, 146 | 2 << 16);
    SetZephonClock(SteppedClock);

    VirnReceiverConfig config;
    config.name = "Porch";
    config.mac[5] = 0x42;
    ASSERT_TRUE(receiver.Start(config));
    ASSERT_EQ(ZephonCreateEngine(Notifications::Callback, &notes), 0u);
    ASSERT_TRUE(ZephonOpenCapture());
    ASSERT_TRUE(ZephonScanRequest(FALSE));
    ASSERT_TRUE(Eventually([&] { return notes.Count(ZEPHON_NOTIFY_RECEIVER) >= 1; }));
    ASSERT_EQ(ZephonConnectStream(config.mac, {0, 2, 16, 48000}, 1000, TRUE, nullptr), 0u);
    ASSERT_TRUE(Eventually([&] { return notes.Count(ZEPHON_NOTIFY_STREAMING) == 1; }));

    // The driver reports pass-through when it starts: the target's format follows, once.
    ASSERT_TRUE(Eventually([&] { return notes.Count(ZEPHON_NOTIFY_FORMAT) == 1; }));
    {
        std::lock_guard<std::mutex> guard(notes.lock);
        EXPECT_EQ(notes.formats[0].waveFormatFlag, 1);
        EXPECT_EQ(notes.formats[0].channels, 2);
        EXPECT_EQ(notes.formats[0].rate, 48000u);
    }

    // Each report is followed by a level report; once the level is in, so is the count.
    DWORD marker = 1000;
    auto report = [&](DWORD count) {
        ASSERT_TRUE(receiver.ReportPreBuffer(count));
        ASSERT_TRUE(receiver.ReportLevel(++marker));
        ASSERT_TRUE(Eventually([&] { return ZephonReceiverLevel() == marker; }));
    };
    report(500000);
    g_now += 20001;
    report(500000 + 3840000);  // 191990 bytes per second: 47997.5 frames per second
    EXPECT_EQ(AsioDriverSampleRate(), 47997.5);
    g_now += 20001;
    report(500000 + 3840000 + 3850193);  // 192500: a rate the driver takes, but 500 off
    EXPECT_EQ(AsioDriverSampleRate(), 47997.5);

    receiver.FallSilent(true);
    // A reply the receiver sent just before falling silent may still be on
    // its way; arriving after the step it would count as heard then.
    Sleep(500);
    g_now += 14000;
    ZephonEngineTimerPass();
    EXPECT_EQ(notes.Count(ZEPHON_NOTIFY_REMOVED), 0);
    g_now += 2000;
    ZephonEngineTimerPass();
    {
        std::lock_guard<std::mutex> guard(notes.lock);
        const auto ended = std::find(notes.codes.begin(), notes.codes.end(), ZEPHON_NOTIFY_STREAM_ENDED);
        const auto removed = std::find(notes.codes.begin(), notes.codes.end(), ZEPHON_NOTIFY_REMOVED);
        ASSERT_NE(removed, notes.codes.end());
        ASSERT_NE(ended, notes.codes.end());
        EXPECT_LT(ended, removed) << "the stream ends before the receiver goes";
    }
    EXPECT_EQ(TheZephonReceiverTable().count, 0);
}

int main(int argc, char** argv) {
    if (std::getenv("ZEPHON_ENGINE_CHILD") != nullptr) {
        return int(ZephonCreateEngine(nullptr, nullptr));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
