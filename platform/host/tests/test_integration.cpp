// The card host with the test driver, reached the way the project's tools
// reach it: cardctl over loopback with the secret from the run folder.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include <sys/wait.h>

#include "host_process.h"
#include "testdriver.h"

namespace {

constexpr char kPinSet[] = "'{8C134960-51AD-11CF-878A-94F801C10000}'";  // KSPROPSETID_Pin
constexpr int kPinDataflow = 2;
constexpr char kDevicePrefix[] = "\\\\?\\pci#ven_1b00&dev_7319&subsys_a1015e27&rev_00#";
constexpr int32_t kStatusAccessDenied = int32_t(0xC0000022);

struct Listed {
    std::string category;
    std::string path;
    std::string instanceId;
};

std::vector<Listed> ParseList(const std::string& text) {
    std::vector<Listed> items;
    std::istringstream lines(text);
    Listed item;
    while (lines >> item.category >> item.path >> item.instanceId)
        items.push_back(item);
    return items;
}

std::vector<int16_t> ReadWav(const std::string& path, SF_INFO* info) {
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, info);
    if (file == nullptr)
        return {};
    std::vector<int16_t> samples(size_t(info->frames) * size_t(info->channels));
    sf_readf_short(file, samples.data(), info->frames);
    sf_close(file);
    return samples;
}

bool WriteWav(const std::string& path, const std::vector<int16_t>& samples, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
        return false;
    sf_writef_short(file, samples.data(), sf_count_t(samples.size() / 2));
    return sf_close(file) == 0;
}

class CardHostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_Host = std::make_unique<CHostProcess>();
        ASSERT_TRUE(s_Host->Start({"--capture-source", "tone:1000"}));
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(s_Host->Stop(), 0);
        s_Host.reset();
    }

    // The wave filter's path as cardctl lists it under `category`.
    static std::string WavePath(const char* category) {
        std::string out;
        EXPECT_EQ(s_Host->Cardctl(std::string("list ") + category, &out), 0);
        for (const Listed& item : ParseList(out))
            if (item.path.size() > 5 && item.path.ends_with("\\wave"))
                return item.path;
        return {};
    }

    static std::unique_ptr<CHostProcess> s_Host;
};

std::unique_ptr<CHostProcess> CardHostTest::s_Host;

TEST_F(CardHostTest, ListsTheRegisteredInterfacesWithWindowsPaths) {
    std::string out;
    ASSERT_EQ(s_Host->Cardctl("list", &out), 0);
    const std::vector<Listed> all = ParseList(out);
    // Topology: audio and topology; wave: audio, render and capture.
    ASSERT_EQ(all.size(), 5u);
    for (const Listed& item : all) {
        EXPECT_TRUE(item.path.starts_with(kDevicePrefix)) << item.path;
        EXPECT_EQ(item.instanceId, "PCI\\VEN_1B00&DEV_7319&SUBSYS_A1015E27&REV_00\\4&1A2B3C4D&0&00E0");
    }
    ASSERT_EQ(s_Host->Cardctl("list topology", &out), 0);
    const std::vector<Listed> topology = ParseList(out);
    ASSERT_EQ(topology.size(), 1u);
    EXPECT_EQ(topology[0].category, "{DDA54A40-1E4C-11D1-A050-405705C10000}");
    EXPECT_TRUE(topology[0].path.ends_with("#{dda54a40-1e4c-11d1-a050-405705c10000}\\topology")) << topology[0].path;
    ASSERT_EQ(s_Host->Cardctl("list capture", &out), 0);
    EXPECT_EQ(ParseList(out).size(), 1u);
}

TEST_F(CardHostTest, ReadsPinPropertiesThroughThePort) {
    const std::string wave = WavePath("render");
    ASSERT_FALSE(wave.empty());
    struct Case {
        int pin;
        const char* dataflow;  // KSPIN_DATAFLOW_IN / _OUT as little-endian bytes
    };
    for (const Case& c : {Case{0, "01000000"}, Case{2, "02000000"}}) {
        std::string out;
        ASSERT_EQ(s_Host->Cardctl("get '" + wave + "' " + kPinSet + " " + std::to_string(kPinDataflow) + " --pin " +
                                      std::to_string(c.pin),
                                  &out),
                  0);
        EXPECT_EQ(out, std::string(c.dataflow) + "\n") << "pin " << c.pin;
    }
    // A pin the filter does not have is the driver's error, not a crash.
    std::string out;
    EXPECT_NE(s_Host->Cardctl("get '" + wave + "' " + kPinSet + " 2 --pin 9", &out), 0);
}

// cardctl run through the shell with its errors in `output`; its exit code.
// A cardctl still running after the watchdog's two minutes, far past any
// command here, is stopped and answers 124.
int RunCardctl(const std::string& arguments, std::string* output) {
    FILE* pipe = ::popen(("timeout -k 5 120 " + std::string(CARDCTL_PROGRAM) + " " + arguments + " 2>&1").c_str(), "r");
    output->clear();
    char buffer[4096];
    size_t n;
    while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output->append(buffer, n);
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(CardHostTest, CardctlSaysWhatHappenedInWords) {
    std::string out;
    // A run folder no host has written into.
    EXPECT_NE(RunCardctl("--run-dir '" + s_Host->Dir() + "/nothing' list", &out), 0);
    EXPECT_EQ(out, "cardctl: no card host is running (start it with ./run)\n");

    const std::string host = "--run-dir '" + s_Host->RunDir() + "' ";
    const std::string wave = WavePath("render");
    EXPECT_NE(RunCardctl(host + "get '" + wave + "' " + kPinSet + " 2 --pin 9", &out), 0);
    EXPECT_EQ(out, "cardctl: request failed: STATUS_INVALID_PARAMETER (0xC000000D)\n");

    // The master volume node of the topology filter, channel 0.
    ASSERT_EQ(s_Host->Cardctl("list topology", &out), 0);
    const std::string topology = ParseList(out).at(0).path;
    const std::string level = "'" + topology + "' '{45FFAAA0-6E1B-11D0-BCF2-444553540000}' 4 ";
    ASSERT_EQ(RunCardctl(host + "set " + level + "00f0ffff --node 0 --instance 0000000000000000", &out), 0) << out;
    EXPECT_EQ(out, "set property {45FFAAA0-6E1B-11D0-BCF2-444553540000} 4 node 0 of " + topology +
                       " to 00f0ffff (4 bytes)\n");
    ASSERT_EQ(RunCardctl(host + "get " + level + "--node 0 --instance 0000000000000000 --size 4", &out), 0) << out;
    EXPECT_EQ(out, "00f0ffff\n");
}

// Each argument cardctl cannot use is refused in one line that names it (or
// the reason, the host's own when it gave one), with exit code 2 for a bad
// argument and 1 for a refusal, and the host serves on. A size past what the host takes is refused before
// anything is built or sent; a format the pin does not take is answered
// with the ones it does; a file that is not a WAV file is said to be one.
TEST_F(CardHostTest, CardctlRefusesBadInputInOneLine) {
    const std::string host = "--run-dir '" + s_Host->RunDir() + "' ";
    const std::string wave = "'" + WavePath("render") + "'";
    const std::string text = s_Host->Dir() + "/not-a-wav.wav";
    {
        std::FILE* file = std::fopen(text.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("these are words, not sound\n", file);
        std::fclose(file);
        // Bytes that no sound format begins with, and a 22.05 kHz 16-bit
        // stereo WAV file of one frame.
        std::ofstream noise(s_Host->Dir() + "/random.wav", std::ios::binary);
        for (unsigned i = 0, x = 7; i < 5000; ++i, x = x * 1103515245 + 12345)
            noise.put(char(x >> 16));
        const char wav[] =
            "RIFF\x28\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\x22\x56\0\0\x88\x58\x01\0\x04\0\x10\0"
            "data\x04\0\0\0\0\0\0\0";
        std::ofstream(s_Host->Dir() + "/slow.wav", std::ios::binary).write(wav, sizeof(wav) - 1);
    }
    const std::string out = "'" + s_Host->Dir() + "/out.wav' ";
    struct Case {
        std::string arguments;
        int exit;
        std::string message;
    };
    const Case cases[] = {
        {"get " + wave + " " + kPinSet + " abc", 2, "cardctl: ID 'abc' is not a whole number\n"},
        {"get " + wave + " " + kPinSet + " 2 --pin 1x", 2, "cardctl: --pin '1x' is not a whole number\n"},
        {"get " + wave + " " + kPinSet + " -1", 2, "cardctl: ID '-1' is not a whole number\n"},
        {"get " + wave + " " + kPinSet + " 2 --size 4000000000", 2,
         "cardctl: --size 4000000000 is above " + std::to_string(cardhost::kMaxPayload - 4096) + "\n"},
        {"get " + wave + " '{not-a-guid}' 2", 2,
         "cardctl: SETGUID '{not-a-guid}' is not a GUID ({XXXXXXXX-XXXX-...})\n"},
        {"set " + wave + " " + kPinSet + " 2 0g", 2, "cardctl: HEX '0g' is not hex bytes (two digits each)\n"},
        {"get " + wave + " " + kPinSet + " 2 --value 123", 2,
         "cardctl: --value '123' is not hex bytes (two digits each)\n"},
        {"play " + wave + " abc x.wav", 2, "cardctl: PIN 'abc' is not a whole number\n"},
        {"record " + wave + " 2 out.wav 99999999999", 2, "cardctl: FRAMES 99999999999 is above 4294967295\n"},
        {"--port 70000 list", 2, "cardctl: --port 70000 is above 65535\n"},
        {"play " + wave + " 0 '" + s_Host->Dir() + "/missing.wav'", 1,
         "cardctl: cannot read " + s_Host->Dir() + "/missing.wav: No such file or directory\n"},
        {"play " + wave + " 0 '" + text + "'", 1, "cardctl: " + text + " is not a WAV file\n"},
        // No sound library decoder speaks of a file that is not a WAV file.
        {"play " + wave + " 0 '" + s_Host->Dir() + "/random.wav'", 1,
         "cardctl: " + s_Host->Dir() + "/random.wav is not a WAV file\n"},
        {"play " + wave + " 0 '" + s_Host->Dir() + "/slow.wav'", 1,
         "cardctl: play failed: pin 0 takes no 22050 Hz 2-channel 16-bit stream; it takes 32000 to 192000 Hz, 16 "
         "bits, up to 2 channels\n"},
        {"record " + wave + " 2 " + out + "100 --rate 12345", 1,
         "cardctl: record failed: pin 2 takes no 12345 Hz 2-channel 16-bit stream; it takes 32000 to 192000 Hz"},
        {"record " + wave + " 2 " + out + "100 --rate 0", 2, "cardctl: --rate 0 is not a sample rate\n"},
        {"record " + wave + " 2 " + out + "0", 2, "cardctl: FRAMES 0: a recording takes at least one frame\n"},
        {"record " + wave + " 2 " + out + "4000000000", 2,
         "cardctl: FRAMES 4000000000 is more than one recording brings back (at most 4194302 frames"},
        {"list --pin", 2, "cardctl: option --pin needs a value\n"},
        {"get " + wave + " '{00000000-0000-0000-0000-000000000001}' 1", 1, "cardctl: request failed: STATUS_"},
        {"record " + wave + " 0 '" + s_Host->Dir() + "/out.wav' 100", 1,
         "cardctl: record failed: STATUS_INVALID_DEVICE_REQUEST (0xC0000010): [CAudioClient::CheckDataFlow] pin 0 does "
         "not "
         "stream that way\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        std::string said;
        EXPECT_EQ(RunCardctl(host + c.arguments, &said), c.exit) << said;
        EXPECT_EQ(said.rfind(c.message, 0), 0u) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
    // An unknown command or option, or a command with the wrong arguments:
    // a line that says so, then the usage.
    for (const auto& [arguments, message] : std::vector<std::pair<std::string, std::string>>{
             {"bogusverb", "cardctl: unknown command 'bogusverb'\n"},
             {"--bogus list", "cardctl: unknown option --bogus\n"},
             {"record " + wave + " 2", "cardctl: 'record' takes other arguments\n"},
         }) {
        SCOPED_TRACE(arguments);
        std::string said;
        EXPECT_EQ(RunCardctl(host + arguments, &said), 2) << said;
        EXPECT_EQ(said.rfind(message + "usage: cardctl", 0), 0u) << said;
    }
    std::string said;
    EXPECT_EQ(s_Host->Cardctl("list render", &said), 0) << "the host serves on: " << said;

    // Help is usage on standard output, and no host is needed for it.
    EXPECT_EQ(RunCardctl("--help", &said), 0);
    EXPECT_EQ(said.rfind("usage: cardctl", 0), 0u) << said;
}

TEST_F(CardHostTest, AnswersAPropertySizeQueryWithTheSizeItNeeds) {
    cardhost::Client client;
    ASSERT_TRUE(s_Host->Connect(&client));
    uint64_t filter = 0;
    ASSERT_EQ(client.Open(WavePath("render"), &filter), 0);
    // KSP_PIN: the pin set's DATAFLOW, GET, pin 0.
    cardhost::Guid set{};
    ASSERT_TRUE(cardhost::ParseGuid("8C134960-51AD-11CF-878A-94F801C10000", &set));
    std::vector<uint8_t> request(set.begin(), set.end());
    for (uint32_t word : {uint32_t(kPinDataflow), 1u, 0u, 0u})
        request.insert(request.end(), reinterpret_cast<uint8_t*>(&word), reinterpret_cast<uint8_t*>(&word) + 4);

    std::vector<uint8_t> output;
    uint32_t information = 0;
    EXPECT_EQ(client.DeviceControl(filter, IOCTL_KS_PROPERTY, request, &output, &information),
              int32_t(STATUS_BUFFER_OVERFLOW));
    EXPECT_EQ(information, sizeof(ULONG));

    output.assign(sizeof(ULONG), 0xEE);
    ASSERT_EQ(client.DeviceControl(filter, IOCTL_KS_PROPERTY, request, &output, &information), 0);
    EXPECT_EQ(information, sizeof(ULONG));
    EXPECT_EQ(output, (std::vector<uint8_t>{1, 0, 0, 0}));  // KSPIN_DATAFLOW_IN
    EXPECT_EQ(client.Close(filter), 0);
}

TEST_F(CardHostTest, RefusesAClientWithoutTheSecretBeforeTheDriver) {
    cardhost::Client wrong;
    ASSERT_TRUE(wrong.Connect(s_Host->Port()));
    std::array<uint8_t, cardhost::kSecretBytes> secret = s_Host->Secret();
    secret[5] ^= 0x40;
    EXPECT_EQ(wrong.Hello(secret), kStatusAccessDenied);
    std::vector<cardhost::InterfaceInfo> interfaces;
    EXPECT_EQ(wrong.Enumerate({}, &interfaces), cardhost::Client::kNoAnswer);
    EXPECT_TRUE(interfaces.empty());

    // A first frame that is not Hello is refused the same way.
    cardhost::Client skipping;
    ASSERT_TRUE(skipping.Connect(s_Host->Port()));
    cardhost::Frame reply;
    ASSERT_TRUE(skipping.Transact(cardhost::MessageType::EnumInterfaces, std::vector<uint8_t>(16), &reply));
    EXPECT_EQ(reply.type, uint32_t(cardhost::MessageType::HelloReply));
    EXPECT_EQ(skipping.Enumerate({}, &interfaces), cardhost::Client::kNoAnswer);

    // cardctl with another secret file is refused too.
    const std::string forged = s_Host->Dir() + "/forged";
    FILE* file = std::fopen(forged.c_str(), "w");
    std::fputs("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n", file);
    std::fclose(file);
    std::string out;
    EXPECT_NE(s_Host->Cardctl("--secret '" + forged + "' list", &out), 0);
    EXPECT_TRUE(out.empty());
}

// Hello as either version says it: version 1 (no process named) and version
// 2 are served, unless the process version 2 names has already ended; a size
// that is not its version's is refused.
TEST_F(CardHostTest, ServesAHelloOfEitherVersion) {
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const uint32_t v2Bytes = sizeof(cardhost::HelloRequest);
    const struct {
        const char* name;
        uint32_t version;
        uint32_t bytes;
        uint32_t process;
        int32_t status;
    } cases[] = {
        {"version 1", 1, cardhost::kHelloV1Bytes, 0, 0},
        {"version 2 naming no process", 2, v2Bytes, 0, 0},
        {"version 2 naming this process", 2, v2Bytes, uint32_t(::getpid()), 0},
        {"version 2 naming an ended process", 2, v2Bytes, uint32_t(ended), cardhost::Client::kNoAnswer},
        {"version 1 of version 2's size", 1, v2Bytes, 0, kStatusAccessDenied},
        {"version 2 of version 1's size", 2, cardhost::kHelloV1Bytes, 0, kStatusAccessDenied},
        {"version 3", 3, v2Bytes, 0, kStatusAccessDenied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cardhost::Client client;
        ASSERT_TRUE(client.Connect(s_Host->Port()));
        cardhost::HelloRequest hello{c.version, uint32_t(::getpid()), {}, c.process};
        std::memcpy(hello.secret, s_Host->Secret().data(), cardhost::kSecretBytes);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&hello);
        cardhost::Frame reply;
        cardhost::HelloReply answer{cardhost::Client::kNoAnswer, 0};
        if (client.Transact(cardhost::MessageType::Hello, std::vector<uint8_t>(bytes, bytes + c.bytes), &reply)) {
            ASSERT_EQ(reply.type, uint32_t(cardhost::MessageType::HelloReply));
            ASSERT_GE(reply.payload.size(), sizeof(answer));
            std::memcpy(&answer, reply.payload.data(), sizeof(answer));
        }
        EXPECT_EQ(answer.status, c.status);
        std::vector<cardhost::InterfaceInfo> interfaces;
        EXPECT_EQ(client.Enumerate({}, &interfaces) == 0, c.status == 0);
    }
}

TEST_F(CardHostTest, RecordsACapturePinIntoAWavFile) {
    const std::string wave = WavePath("capture");
    const std::string recorded = s_Host->Dir() + "/recorded.wav";
    std::string out;
    ASSERT_EQ(s_Host->Cardctl("record '" + wave + "' 2 '" + recorded + "' 4800", &out), 0) << out;
    SF_INFO info{};
    const std::vector<int16_t> samples = ReadWav(recorded, &info);
    ASSERT_EQ(info.frames, 4800);
    EXPECT_EQ(info.samplerate, 48000);
    // The card's capture source is a 1 kHz tone at half scale, from the channel's start.
    for (size_t frame : {size_t(1), size_t(12), size_t(30), size_t(4799)}) {
        const double expected = 0.5 * 32767.0 * std::sin(2 * M_PI * 1000.0 * double(frame) / 48000.0);
        EXPECT_NEAR(samples[2 * frame], expected, 2.0) << "frame " << frame;
    }
}

TEST_F(CardHostTest, EventsTheDriverSetsAndBlocksItMapsReachTheirClient) {
    cardhost::Client client;
    ASSERT_TRUE(s_Host->Connect(&client));
    std::vector<cardhost::InterfaceInfo> interfaces;
    ASSERT_EQ(client.Enumerate({}, &interfaces), 0);
    uint64_t filter = 0;
    ASSERT_EQ(client.Open(interfaces.at(0).path, &filter), 0);

    // The driver references the client's handle value, sets the event, and the client hears of it.
    const uint64_t handle = 0x1C4;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&handle);
    std::vector<uint8_t> none;
    uint32_t information = 0;
    ASSERT_EQ(client.DeviceControl(filter, IOCTL_HOSTTEST_SIGNAL_EVENT, std::vector<uint8_t>(bytes, bytes + 8), &none,
                                   &information),
              0);
    EXPECT_EQ(client.Signals(), std::vector<uint64_t>{handle});
    EXPECT_NE(client.DeviceControl(filter, IOCTL_HOSTTEST_SIGNAL_EVENT, std::vector<uint8_t>(8), &none, &information),
              0);

    // The block the driver maps lies at the address this process gave the host.
    std::vector<uint8_t> output(8);
    ASSERT_EQ(client.DeviceControl(filter, IOCTL_HOSTTEST_MAP_BLOCK, {}, &output, &information), 0);
    ASSERT_EQ(information, 8u);
    uint64_t address = 0;
    std::memcpy(&address, output.data(), sizeof(address));
    ASSERT_NE(address, 0u);
    const auto* mapped = reinterpret_cast<const uint8_t*>(uintptr_t(address));
    for (size_t i : {size_t(0), size_t(1), size_t(255), size_t(256), size_t(hosttestdriver::kMappedBlockBytes - 1)})
        EXPECT_EQ(mapped[i], uint8_t(i)) << "byte " << i;
    EXPECT_EQ(client.Close(filter), 0);
}

// Its own host: the played signal is complete once the host has stopped.
TEST(CardHostPlayback, PlaysAWavFileThatTheCardPlaysUnchanged) {
    CHostProcess host;
    std::string dir = ::testing::TempDir() + "cardhost-wav-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string played = dir + "/played.wav";
    const std::string input = dir + "/input.wav";
    ASSERT_TRUE(host.Start({"--played-wav", played}));

    // 3.2 s of two different signals, never silent, so the played copy is found
    // exactly: long enough to wrap the driver's DMA buffer and the port's ring
    // several times.
    std::vector<int16_t> signal;
    for (int n = 0; n < 153600; ++n) {
        signal.push_back(int16_t(9000 * std::sin(2 * M_PI * 441.0 * n / 48000.0) + 1));
        signal.push_back(int16_t((n * 37) % 20000 - 10000 + (n % 2 == 0 ? 3 : 5)));
    }
    ASSERT_TRUE(WriteWav(input, signal, 48000));

    std::string out;
    std::string wave;
    ASSERT_EQ(host.Cardctl("list render", &out), 0);
    for (const Listed& item : ParseList(out))
        if (item.path.ends_with("\\wave"))
            wave = item.path;
    // While the card plays, the file's header counts the data written so
    // far (the file may have grown past it since), and the count grows.
    const auto dataBytes = [&played] {
        std::ifstream file(played, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        uint32_t riff = 0;
        uint32_t data = 0;
        size_t at = 12;
        if (bytes.size() < 12)
            return uint64_t(0);
        std::memcpy(&riff, bytes.data() + 4, 4);
        while (at + 8 <= bytes.size() && std::memcmp(bytes.data() + at, "data", 4) != 0) {
            uint32_t chunk = 0;
            std::memcpy(&chunk, bytes.data() + at + 4, 4);
            at += 8 + chunk;
        }
        if (at + 8 > bytes.size())
            return uint64_t(0);
        std::memcpy(&data, bytes.data() + at + 4, 4);
        EXPECT_EQ(uint64_t(riff), at + data) << "the RIFF size";
        EXPECT_LE(at + 8 + data, bytes.size()) << "the header counts more data than the file holds";
        return uint64_t(data);
    };
    std::atomic<bool> playing{true};
    int playExit = -1;
    std::thread player([&] {
        playExit = host.Cardctl("play '" + wave + "' 0 '" + input + "'", &out);
        playing = false;
    });
    uint64_t first = 0;
    uint64_t later = 0;
    while (playing && (first == 0 || later == first)) {
        later = dataBytes();
        first = first == 0 ? later : first;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    player.join();
    ASSERT_EQ(playExit, 0) << out;
    EXPECT_EQ(out, "played 153600 frames\n");
    EXPECT_GT(later, first) << "the file's count did not grow while the card played";
    // Ctrl-C stops the host cleanly: device removed, driver unloaded, exit 0.
    ASSERT_EQ(host.Stop(), 0);

    SF_INFO info{};
    const std::vector<int16_t> card = ReadWav(played, &info);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 2);
    // The stream starts with the primed buffer: the signal comes first, then silence.
    ASSERT_GE(card.size(), signal.size());
    EXPECT_TRUE(std::equal(signal.begin(), signal.end(), card.begin()));
    EXPECT_TRUE(std::all_of(card.begin() + ptrdiff_t(signal.size()), card.end(), [](int16_t s) { return s == 0; }));
    std::filesystem::remove_all(dir);
}

// A played-signal file that cannot be written refuses the start, saying so.
TEST(CardHostPlayback, APlayedFileThatCannotBeWrittenRefusesTheStart) {
    CHostProcess host;
    EXPECT_FALSE(host.Start({"--played-wav", "/nonexistent-folder/played.wav"}));
    EXPECT_NE(host.Output().find("/nonexistent-folder/played.wav cannot be written"), std::string::npos)
        << host.Output();
}

// A host that stops while cardctl records ends the recording with one line
// that says so.
TEST(CardHostStop, CardctlSaysTheHostClosedTheConnectionMidStream) {
    CHostProcess host;
    ASSERT_TRUE(host.Start({"--capture-source", "tone:1000"}));
    std::string listing;
    ASSERT_EQ(host.Cardctl("list capture", &listing), 0) << listing;
    std::string wave;
    for (const Listed& item : ParseList(listing))
        if (item.path.ends_with("\\wave"))
            wave = item.path;
    ASSERT_FALSE(wave.empty()) << listing;
    std::string out;
    int exitCode = -1;
    // Ten seconds of recording on the wall clock, stopped once it runs.
    std::thread recording([&] {
        exitCode = RunCardctl(
            "--run-dir '" + host.RunDir() + "' record '" + wave + "' 2 '" + host.Dir() + "/long.wav' 480000", &out);
    });
    EXPECT_TRUE(host.WaitForOutput("records 480000 frames", std::chrono::seconds(60))) << "the recording never ran";
    EXPECT_EQ(host.Stop(), 0);
    recording.join();
    EXPECT_EQ(exitCode, 1) << out;
    EXPECT_EQ(out,
              "cardctl: record failed: the card host closed the connection (it stopped, or the request was larger "
              "than the " +
                  std::to_string(cardhost::kMaxPayload) + " bytes it takes)\n");
}

}  // namespace
