// Pin sessions through the card host with the test driver: a cardctl script
// runs a render and a capture pin at once, feeds a WAV file, reads the pin's
// state through its own handle and counts the underrun when the feed ends;
// the played signal is the file, and read by request it keeps every frame
// across format changes. Malformed sessions and other clients' pins are
// refused; a killed client's sessions close with its connections.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host_process.h"
#include "host_test_util.h"
#include "testdriver.h"

namespace {

constexpr int32_t kInvalidParameter = int32_t(0xC000000D);
constexpr int32_t kInvalidHandle = int32_t(0xC0000008);
constexpr int32_t kInvalidDeviceRequest = int32_t(0xC0000010);
constexpr int32_t kInvalidDeviceState = int32_t(0xC0000184);

std::string WavePath(cardhost::Client& client) {
    std::vector<cardhost::InterfaceInfo> interfaces;
    if (client.Enumerate({}, &interfaces) != 0)
        return {};
    for (const auto& item : interfaces)
        if (item.path.ends_with("\\wave"))
            return item.path;
    return {};
}

// KSDATAFORMAT_WAVEFORMATEX for 16-bit stereo PCM.
std::vector<uint8_t> PcmFormat(uint32_t rate) {
    std::vector<uint8_t> format(82);
    const uint32_t header[4] = {82, 0, 4, 0};
    std::memcpy(format.data(), header, sizeof(header));
    const uint8_t audio[16] = {0x61, 0x75, 0x64, 0x73, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    const uint8_t pcm[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    const uint8_t waveformatex[16] = {0x81, 0x9F, 0x58, 0x05, 0x56, 0xC3, 0xCE, 0x11,
                                      0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A};
    std::memcpy(format.data() + 16, audio, 16);
    std::memcpy(format.data() + 32, pcm, 16);
    std::memcpy(format.data() + 48, waveformatex, 16);
    const uint16_t tag = 1, channels = 2, align = 4, bits = 16, extra = 0;
    const uint32_t bytesPerSecond = rate * 4;
    uint8_t* wave = format.data() + 64;
    std::memcpy(wave, &tag, 2);
    std::memcpy(wave + 2, &channels, 2);
    std::memcpy(wave + 4, &rate, 4);
    std::memcpy(wave + 8, &bytesPerSecond, 4);
    std::memcpy(wave + 12, &align, 2);
    std::memcpy(wave + 14, &bits, 2);
    std::memcpy(wave + 16, &extra, 2);
    return format;
}

class CardHostPins : public ::testing::Test {
protected:
    void SetUp() override {
        dir = ::testing::TempDir() + "cardhost-pins-XXXXXX";
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        ASSERT_TRUE(host.Start({"--test-hooks", "--clock", "stepped", "--capture-source", "tone:1000"}));
    }
    void TearDown() override {
        EXPECT_EQ(host.Stop(), 0);
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    CHostProcess host;
};

TEST_F(CardHostPins, AScriptRunsTwoSessionsAndThePlayedSignalIsTheFile) {
    // 300 ms that never repeats a frame.
    std::vector<int16_t> signal;
    for (int n = 0; n < 14400; ++n) {
        signal.push_back(int16_t(8000 * std::sin(2 * M_PI * 440.0 * n / 48000.0) + 3));
        signal.push_back(int16_t((n * 37) % 20000 - 10000 + (n % 2 == 0 ? 1 : 2)));
    }
    const std::string input = dir + "/input.wav";
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(input.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    sf_writef_short(file, signal.data(), sf_count_t(signal.size() / 2));
    sf_close(file);

    cardhost::Client client;
    ASSERT_TRUE(host.Connect(&client));
    const std::string wave = WavePath(client);
    ASSERT_FALSE(wave.empty());
    // Takes what the card played before the session.
    std::vector<uint8_t> played;
    ASSERT_EQ(client.Machine(cardhost::MachineOp::PlayedSignal, 0, 0, &played), 0);

    const std::string script = dir + "/session.txt";
    const std::string recorded = dir + "/recorded.wav";
    std::ofstream(script) << "open a 0 pcm:48000:2:16\n"
                             "open c 2 pcm:48000:2:16\n"
                             "feed a "
                          << input
                          << "\n"
                             "run a\n"
                             "run c\n"
                             "drain a\n"
                             "# the pin's own position through its handle\n"
                             "get a {45FFAAA0-6E1B-11D0-BCF2-444553540000} 5 --size 16\n"
                             "status a\n"
                             "read c "
                          << recorded
                          << " 4800\n"
                             "stop a\n"
                             "close a\n"
                             "close c\n";
    std::string out;
    ASSERT_EQ(host.Cardctl("session '" + wave + "' '" + script + "' 2>&1", &out), 0) << out;
    // KSAUDIO_POSITION: what the pin played (silence follows the feed), then all it was given.
    const size_t position = out.find("a get ");
    ASSERT_NE(position, std::string::npos) << out;
    EXPECT_EQ(out.substr(position + 6 + 16, 17), "00e1000000000000\n") << out;
    // The feed ended while the pin ran: everything was taken, and one underrun.
    const size_t drained = out.find("a state 3 queued 0 transferred 57600 position ", position);
    ASSERT_NE(drained, std::string::npos) << out;
    EXPECT_EQ(out.substr(out.find(" underruns ", drained), 13), " underruns 1\n") << out;
    EXPECT_NE(out.find("c closed\n"), std::string::npos) << out;

    SF_INFO recordedInfo{};
    SNDFILE* capture = sf_open(recorded.c_str(), SFM_READ, &recordedInfo);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(recordedInfo.frames, 4800);
    sf_close(capture);

    ASSERT_EQ(client.Machine(cardhost::MachineOp::PlayedSignal, 0, 0, &played), 0);
    ASSERT_GT(played.size(), sizeof(cardhost::PlayedSignalHeader));
    std::vector<int16_t> card((played.size() - sizeof(cardhost::PlayedSignalHeader)) / 2);
    std::memcpy(card.data(), played.data() + sizeof(cardhost::PlayedSignalHeader), card.size() * 2);
    auto start = std::find_if(card.begin(), card.end(), [](int16_t s) { return s != 0; });
    ASSERT_GE(card.end() - start, ptrdiff_t(signal.size()));
    EXPECT_TRUE(std::equal(signal.begin(), signal.end(), start));
}

TEST_F(CardHostPins, MalformedSessionsAndOtherClientsPinsAreRefused) {
    cardhost::Client client;
    ASSERT_TRUE(host.Connect(&client));
    uint64_t wave = 0;
    ASSERT_EQ(client.Open(WavePath(client), &wave), 0);

    uint64_t pin = 0;
    std::vector<uint8_t> format = PcmFormat(48000);
    format[0] = 90;  // says more than it carries
    EXPECT_EQ(client.PinOpen(wave, hosttestdriver::kRenderPin, format, &pin), kInvalidParameter);
    EXPECT_EQ(pin, 0u);
    format.resize(40);
    EXPECT_EQ(client.PinOpen(wave, hosttestdriver::kRenderPin, format, &pin), kInvalidParameter);
    EXPECT_EQ(client.PinOpen(wave + 77, hosttestdriver::kRenderPin, PcmFormat(48000), &pin), kInvalidHandle);

    uint64_t render = 0;
    uint64_t capture = 0;
    ASSERT_EQ(client.PinOpen(wave, hosttestdriver::kRenderPin, PcmFormat(48000), &render), 0);
    ASSERT_EQ(client.PinOpen(wave, hosttestdriver::kCapturePin, PcmFormat(48000), &capture), 0);
    const std::vector<uint8_t> pcm(64);
    std::vector<uint8_t> read;
    cardhost::PinStatusReply status{};
    EXPECT_EQ(client.PinWrite(capture, pcm, &status), kInvalidDeviceRequest);
    EXPECT_EQ(client.PinRead(render, 64, &read, &status), kInvalidDeviceRequest);
    EXPECT_EQ(client.PinState(render, 7, &status), kInvalidParameter);
    EXPECT_EQ(client.PinWrite(render, pcm, &status), 0);
    EXPECT_EQ(status.queued, 64u);

    // Another client sees neither pin.
    cardhost::Client other;
    ASSERT_TRUE(host.Connect(&other));
    EXPECT_EQ(other.PinStatus(render, &status), kInvalidHandle);
    EXPECT_EQ(other.PinWrite(render, pcm, &status), kInvalidHandle);

    // A closed session is gone.
    EXPECT_EQ(client.Close(render), 0);
    EXPECT_EQ(client.PinStatus(render, &status), kInvalidHandle);
    EXPECT_EQ(client.PinStatus(capture, &status), 0);
}

// What channel 0 played, read by request, one signal per format: each take
// goes on the signal it continues, and a take that says another format
// follows ends it.
struct PlayedRun {
    cardhost::PlayedSignalHeader format{};
    std::vector<uint8_t> bytes;
};

void TakePlayedRuns(cardhost::Client& client, std::vector<PlayedRun>* runs) {
    for (bool followed = true; followed;) {
        std::vector<uint8_t> data;
        cardhost::PlayedSignalHeader header{};
        ASSERT_EQ(client.Machine(cardhost::MachineOp::PlayedSignal, 0, 0, &data), 0);
        ASSERT_GE(data.size(), sizeof(header));
        std::memcpy(&header, data.data(), sizeof(header));
        followed = (header.flags & cardhost::PlayedFollowed) != 0;
        header.flags &= ~uint32_t(cardhost::PlayedFollowed);
        if (runs->empty() || std::memcmp(&runs->back().format, &header, sizeof(header)) != 0) {
            runs->push_back({header, {}});
        }
        runs->back().bytes.insert(runs->back().bytes.end(), data.begin() + sizeof(header), data.end());
        if (followed) {
            runs->push_back({});
        }
    }
}

// 16-bit stereo frames numbered from `first`, none of them silent.
std::vector<uint8_t> NumberedFrames(uint32_t first, uint32_t frames) {
    std::vector<uint8_t> pcm(size_t(frames) * 4);
    for (uint32_t n = 0; n < frames; ++n) {
        const int16_t frame[2] = {int16_t((first + n) % 30000 + 1), int16_t((first + n) / 30000 + 1)};
        std::memcpy(pcm.data() + size_t(n) * 4, frame, 4);
    }
    return pcm;
}

// The played signal read by request every 10 ms or 100 ms of the stepped
// clock while three clips play, the second at another rate: each pin is
// closed and the next one started as soon as the card has played its last
// frame, with no read in between, so the channel restarts in another format
// while the tail of a clip waits for its reader. Every frame of each clip
// comes back exactly once, in order, under its own format.
// cardctl writes what channel 0 played in its latest format, and says what
// it passed over of an earlier one.
TEST_F(CardHostPins, CardctlWritesThePlayedSignalOfTheLatestFormat) {
    cardhost::Client client;
    ASSERT_TRUE(host.Connect(&client));
    const std::string wave = WavePath(client);
    ASSERT_FALSE(wave.empty());
    std::vector<uint8_t> played;
    ASSERT_EQ(client.Machine(cardhost::MachineOp::PlayedSignal, 0, 0, &played), 0);
    std::ostringstream script;
    for (const unsigned rate : {48000u, 44100u}) {
        const std::string input = dir + "/tone" + std::to_string(rate) + ".wav";
        SF_INFO info{};
        info.samplerate = int(rate);
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        std::vector<int16_t> tone(2 * rate / 10, 1000);
        SNDFILE* file = sf_open(input.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        sf_writef_short(file, tone.data(), sf_count_t(tone.size() / 2));
        sf_close(file);
        script << "open a 0 pcm:" << rate << ":2:16\nfeed a " << input << "\nrun a\ndrain a\nstop a\nclose a\n";
    }
    std::ofstream(dir + "/session.txt") << script.str();
    std::string out;
    ASSERT_EQ(host.Cardctl("session '" + wave + "' '" + dir + "/session.txt' 2>&1", &out), 0) << out;
    ASSERT_EQ(host.Cardctl("machine played 0 " + dir + "/played.wav", &out), 0) << out;
    EXPECT_NE(out.find("at 48000 Hz played before a format change"), std::string::npos) << out;
    SF_INFO info{};
    SNDFILE* file = sf_open((dir + "/played.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    sf_close(file);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_GE(info.frames, 4410);
}

TEST_F(CardHostPins, ThePlayedSignalReadByRequestKeepsEveryFrameAcrossFormatChanges) {
    struct Clip {
        uint32_t rate;
        uint32_t first;
    };
    const Clip clips[] = {{48000, 0}, {44100, 20000}, {48000, 40000}};
    for (const uint32_t readMs : {10u, 100u}) {
        SCOPED_TRACE("read every " + std::to_string(readMs) + " ms");
        cardhost::Client client;
        ASSERT_TRUE(host.Connect(&client));
        uint64_t wave = 0;
        ASSERT_EQ(client.Open(WavePath(client), &wave), 0);
        std::vector<PlayedRun> runs;
        TakePlayedRuns(client, &runs);
        runs.clear();
        for (const Clip& clip : clips) {
            // 250 ms and a frame: the clip's end falls between two reads.
            const std::vector<uint8_t> pcm = NumberedFrames(clip.first, clip.rate / 4 + 1);
            uint64_t pin = 0;
            ASSERT_EQ(client.PinOpen(wave, hosttestdriver::kRenderPin, PcmFormat(clip.rate), &pin), 0);
            ASSERT_EQ(client.PinWrite(pin, pcm), 0);
            ASSERT_EQ(client.PinState(pin, 3), 0);
            cardhost::PinStatusReply status{};
            for (int step = 0; step < 100 && status.position < pcm.size(); ++step) {
                AdvanceMs(client, readMs);
                ASSERT_EQ(client.PinStatus(pin, &status), 0);
                if (status.position < pcm.size()) {
                    TakePlayedRuns(client, &runs);
                }
            }
            ASSERT_GE(status.position, pcm.size()) << "the clip did not play";
            ASSERT_EQ(client.PinState(pin, 0), 0);
            ASSERT_EQ(client.Close(pin), 0);
        }
        TakePlayedRuns(client, &runs);
        std::erase_if(runs, [](const PlayedRun& run) { return run.bytes.empty(); });
        ASSERT_EQ(runs.size(), std::size(clips));
        for (size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE("clip " + std::to_string(i));
            EXPECT_EQ(runs[i].format.sampleRate, clips[i].rate);
            ASSERT_EQ(runs[i].format.containerBytes, 2u);
            // The clip's frames, the silence around them left out.
            std::vector<uint8_t> heard;
            for (size_t at = 0; at + 4 <= runs[i].bytes.size(); at += 4) {
                const uint8_t* frame = runs[i].bytes.data() + at;
                if ((frame[0] | frame[1] | frame[2] | frame[3]) != 0) {
                    heard.insert(heard.end(), frame, frame + 4);
                }
            }
            const std::vector<uint8_t> expected = NumberedFrames(clips[i].first, clips[i].rate / 4 + 1);
            EXPECT_EQ(heard.size(), expected.size()) << "frames heard";
            EXPECT_TRUE(heard == expected) << "the clip's frames, once each and in order";
        }
    }
}

// Kills a client process that holds two connections to `host`, each with a
// running pin session on the wave filter ending in `suffix`: the host must
// see both connections end and close both sessions, so their pins open again.
// With `shared`, another process still holds the client's sockets: the host
// learns of the end from the process itself.
void KillHeldClient(const CHostProcess& host, const std::string& suffix, uint32_t renderPin, uint32_t capturePin,
                    bool shared = false) {
    int out[2];
    int in[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    std::vector<std::string> args = {HELD_CLIENT_PROGRAM,         host.RunDir(),
                                     std::to_string(host.Port()), suffix,
                                     std::to_string(renderPin),   std::to_string(capturePin)};
    if (shared)
        args.push_back("shared");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    char ready[16] = {};
    const ssize_t got = ::read(out[0], ready, sizeof(ready) - 1);
    ::close(out[0]);

    // Both pins are taken while the client lives.
    cardhost::Client client;
    ASSERT_TRUE(host.Connect(&client));
    const uint64_t wave = OpenFilter(client, suffix);
    uint64_t render = 0;
    uint64_t capture = 0;
    const bool heldBoth = client.PinOpen(wave, renderPin, PcmFormat(48000), &render) != 0 &&
                          client.PinOpen(wave, capturePin, PcmFormat(48000), &capture) != 0;
    AdvanceMs(client, 20);

    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The sharing process lets go of the sockets when its input ends.
    const std::unique_ptr<int, void (*)(int*)> input(&in[1], [](int* fd) { ::close(*fd); });
    ASSERT_EQ(std::string(ready, size_t(std::max<ssize_t>(got, 0))), "ready\n");
    EXPECT_TRUE(heldBoth) << "the client's sessions did not hold the pins";

    // Its two clients, by the process id the host logged at their Hello.
    std::vector<std::string> clients;
    std::istringstream lines(host.Output());
    const std::string connected = " (process " + std::to_string(pid) + ") connected";
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(connected);
        if (at == std::string::npos)
            continue;
        const size_t id = line.rfind(' ', at - 1) + 1;
        clients.push_back(line.substr(id, at - id));
    }
    ASSERT_EQ(clients.size(), 2u) << host.Output();
    for (const std::string& id : clients)
        EXPECT_TRUE(host.WaitForOutput("client " + id + " disconnected", std::chrono::seconds(20)))
            << "client " << id << " is still connected";
    EXPECT_EQ(client.PinOpen(wave, renderPin, PcmFormat(48000), &render), 0);
    EXPECT_EQ(client.PinOpen(wave, capturePin, PcmFormat(48000), &capture), 0);
}

// A client process killed while it holds two connections, each with a
// running pin session, with the test driver and with the driver on A102:
// the host sees both connections end, closes both sessions (their pins open
// again) and stops with a clean report. It does so too when another process
// keeps the dead client's sockets open.
TEST_F(CardHostPins, AKilledClientsConnectionsBothEndAndTheirSessionsClose) {
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "the test driver, the sockets held by another process" : "the test driver");
        KillHeldClient(host, "\\wave", hosttestdriver::kRenderPin, hosttestdriver::kCapturePin, shared);
    }
    SCOPED_TRACE("the driver on A102");
    CHostProcess machine;
    ASSERT_TRUE(machine.StartDriver({"--board", "A102", "--test-hooks", "--clock", "stepped"}));
    KillHeldClient(machine, "\\aa_wave", 2, 0);
    EXPECT_EQ(machine.Stop(), 0);
}

// On the stepped clock the machine's time moves only by clock requests, by
// exactly what they ask: a running pin's position stands still between
// them, a stall moves the card on as well, and a wall-clock host refuses
// them.
TEST_F(CardHostPins, OnTheSteppedClockTimeMovesOnlyByClockRequests) {
    cardhost::Client client;
    ASSERT_TRUE(host.Connect(&client));
    ASSERT_TRUE(client.SteppedClock());
    uint64_t wave = 0;
    ASSERT_EQ(client.Open(WavePath(client), &wave), 0);
    uint64_t render = 0;
    ASSERT_EQ(client.PinOpen(wave, hosttestdriver::kRenderPin, PcmFormat(48000), &render), 0);
    ASSERT_EQ(client.PinWrite(render, std::vector<uint8_t>(48000 * 4)), 0);
    cardhost::PinStatusReply status{};
    ASSERT_EQ(client.PinState(render, 3, &status), 0);
    uint64_t start = 0;
    ASSERT_EQ(client.RunClockUntilIdle(&start), 0);
    const uint64_t position = status.position;
    // A cardctl run takes wall time, not machine time.
    RunCardctl(host, "list");
    ASSERT_EQ(client.PinStatus(render, &status), 0);
    EXPECT_EQ(status.position, position) << "the pin played while nobody moved the clock";

    uint64_t now = 0;
    ASSERT_EQ(client.AdvanceClock(100000, &now), 0);
    EXPECT_EQ(now, start + 1000000) << "100 ms in 100-ns units";
    ASSERT_EQ(client.PinStatus(render, &status), 0);
    EXPECT_EQ(status.position - position, 4800u * 4) << "100 ms of 48 kHz 16-bit stereo";
    ASSERT_EQ(client.RunClockUntilIdle(&now), 0);
    EXPECT_EQ(now, start + 1000000) << "idle does not move the clock";
    // A stall: the card plays on while the processor spins.
    ASSERT_EQ(client.StallClock(10000, &now), 0);
    EXPECT_EQ(now, start + 1100000);
    ASSERT_EQ(client.PinStatus(render, &status), 0);
    EXPECT_EQ(status.position - position, 5280u * 4) << "the card played on";
    EXPECT_EQ(client.Close(render), 0);

    CHostProcess wall;
    ASSERT_TRUE(wall.Start({"--test-hooks"}));
    cardhost::Client other;
    ASSERT_TRUE(wall.Connect(&other));
    EXPECT_FALSE(other.SteppedClock());
    EXPECT_EQ(other.AdvanceClock(1000), kInvalidDeviceState);
    EXPECT_EQ(wall.Stop(), 0);
}

// What a capture channel records is set while the host runs.
TEST_F(CardHostPins, CaptureSourcesAndTheReceiverAreSetWhileRunning) {
    cardhost::Client client;
    ASSERT_TRUE(host.Connect(&client));
    uint64_t wave = 0;
    ASSERT_EQ(client.Open(WavePath(client), &wave), 0);
    uint64_t capture = 0;
    ASSERT_EQ(client.PinOpen(wave, hosttestdriver::kCapturePin, PcmFormat(48000), &capture), 0);
    ASSERT_EQ(client.PinState(capture, 3), 0);
    // Records 200 ms after the source changed; the last 100 ms came from the
    // new source (what the card had recorded before the change comes first).
    auto record = [&](const char* source) {
        const std::string text = source;
        EXPECT_EQ(client.Machine(cardhost::MachineOp::CaptureSource, 4, 0, nullptr,
                                 std::vector<uint8_t>(text.begin(), text.end())),
                  0)
            << source;
        std::vector<uint8_t> pcm;
        EXPECT_EQ(client.PinRead(capture, 1 << 20, &pcm), 0);
        AdvanceMs(client, 200);
        EXPECT_EQ(client.PinRead(capture, 1 << 20, &pcm), 0);
        EXPECT_EQ(pcm.size(), 48000u * 4 / 5) << "200 ms recorded";
        std::vector<int16_t> samples(pcm.size() / 2);
        std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
        return std::vector<int16_t>(samples.end() - std::min<ptrdiff_t>(9600, ptrdiff_t(samples.size())),
                                    samples.end());
    };
    const std::vector<int16_t> noise = record("noise:7");
    EXPECT_TRUE(std::any_of(noise.begin(), noise.end(), [](int16_t s) { return std::abs(s) > 4000; }));
    const std::vector<int16_t> silence = record("silence");
    EXPECT_TRUE(std::all_of(silence.begin(), silence.end(), [](int16_t s) { return s == 0; }));

    // Each source is checked whole, as --capture-source is.
    for (const std::string bad :
         {"hum", "tone:abc", "tone:99999999", "tone:1000.5", "noise:-7", "loopback:x", "wav:/missing.wav"}) {
        EXPECT_EQ(client.Machine(cardhost::MachineOp::CaptureSource, 4, 0, nullptr,
                                 std::vector<uint8_t>(bad.begin(), bad.end())),
                  kInvalidParameter)
            << bad;
    }
    const std::string tone = "tone:1000";
    EXPECT_EQ(client.Machine(cardhost::MachineOp::CaptureSource, 0, 0, nullptr,
                             std::vector<uint8_t>(tone.begin(), tone.end())),
              kInvalidParameter)
        << "channel 0 plays";
    EXPECT_EQ(client.Machine(cardhost::MachineOp::SpdifInput, 0, 44100), 0);
    EXPECT_EQ(client.Machine(cardhost::MachineOp::SpdifInput, 1, 0), 0);
    EXPECT_EQ(client.Machine(cardhost::MachineOp::SpdifInput, 2, 48000), kInvalidParameter);
}

}  // namespace
