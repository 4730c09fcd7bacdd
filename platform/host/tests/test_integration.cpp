// The card host with the test driver, reached the way the project's tools
// reach it: cardctl over loopback with the secret from the run folder.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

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

TEST_F(CardHostTest, CardctlSaysWhatHappenedInWords) {
    auto run = [](const std::string& arguments, std::string* output) {
        FILE* pipe = ::popen((std::string(CARDCTL_PROGRAM) + " " + arguments + " 2>&1").c_str(), "r");
        output->clear();
        char buffer[4096];
        size_t n;
        while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            output->append(buffer, n);
        return pipe != nullptr ? ::pclose(pipe) : -1;
    };
    std::string out;
    // A run folder no host has written into.
    EXPECT_NE(run("--run-dir '" + s_Host->Dir() + "/nothing' list", &out), 0);
    EXPECT_EQ(out, "cardctl: no card host is running (start it with ./run)\n");

    const std::string host = "--run-dir '" + s_Host->RunDir() + "' ";
    const std::string wave = WavePath("render");
    EXPECT_NE(run(host + "get '" + wave + "' " + kPinSet + " 2 --pin 9", &out), 0);
    EXPECT_EQ(out, "cardctl: request failed: STATUS_INVALID_PARAMETER (0xC000000D)\n");

    // The master volume node of the topology filter, channel 0.
    ASSERT_EQ(s_Host->Cardctl("list topology", &out), 0);
    const std::string topology = ParseList(out).at(0).path;
    const std::string level = "'" + topology + "' '{45FFAAA0-6E1B-11D0-BCF2-444553540000}' 4 ";
    ASSERT_EQ(run(host + "set " + level + "00f0ffff --node 0 --instance 0000000000000000", &out), 0) << out;
    EXPECT_EQ(out, "set property {45FFAAA0-6E1B-11D0-BCF2-444553540000} 4 node 0 of " + topology +
                       " to 00f0ffff (4 bytes)\n");
    ASSERT_EQ(run(host + "get " + level + "--node 0 --instance 0000000000000000 --size 4", &out), 0) << out;
    EXPECT_EQ(out, "00f0ffff\n");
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
    ASSERT_EQ(host.Cardctl("play '" + wave + "' 0 '" + input + "'", &out), 0) << out;
    EXPECT_EQ(out, "played 153600 frames\n");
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

}  // namespace
