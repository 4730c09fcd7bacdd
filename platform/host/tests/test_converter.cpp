// The converter device of the driver TiveoX in the card host, reached as
// client processes reach it: a WAV through CP_Wave under a converter
// connection, the ring mapped with an event, the speed kept over a restart,
// the connection's ownership between two clients, and the headphone
// virtualizer with the installed filter file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sndfile.h>

#include "host_process.h"
#include "host_test_util.h"

namespace {

const std::string kConverterSet = "'{3821E0E8-4500-4C52-892B-EDAF71C17ECD}' ";
constexpr int32_t kInvalidParameter = int32_t(0xC000000D);
// Frames of silence the card plays before a converter stream's first frame
// at speed 2: the write-ahead and the engine's block, plus the position step
// the start falls after.
constexpr size_t kLead = 2880 + 128;

class ConverterHostTest : public ::testing::Test {
protected:
    void StartHost(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--board",          "A101",          "--test-hooks", "--clock", "stepped",
                                         "--driver-setting", "ConvMiniport:1"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(host.StartDriver(args));
        topology = FilterPath(host, "", "\\cp_topology");
        wave = FilterPath(host, "", "\\cp_wave");
        ASSERT_FALSE(topology.empty() || wave.empty());
    }

    std::string Run(const std::string& arguments) { return RunCardctl(host, arguments); }

    CHostProcess host;
    std::string topology;
    std::string wave;
};

void WriteRampWav(const std::string& path, int frames) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << path;
    std::vector<short> samples(size_t(frames) * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = short(0x0101 * (i % 200 + 1) + 0x55);
    }
    sf_writef_short(file, samples.data(), frames);
    sf_close(file);
}

std::vector<short> ReadWav(const std::string& path, SF_INFO* info) {
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, info);
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr) {
        return {};
    }
    std::vector<short> samples(size_t(info->frames) * size_t(info->channels));
    sf_readf_short(file, samples.data(), info->frames);
    sf_close(file);
    return samples;
}

TEST_F(ConverterHostTest, AWavPlaysThroughTheConverterOnlyUnderAConnection) {
    StartHost();
    const std::string source = host.Dir() + "/source.wav";
    const std::string played = host.Dir() + "/played.wav";
    WriteRampWav(source, 9600);
    SF_INFO sourceInfo{};
    const std::vector<short> expected = ReadWav(source, &sourceInfo);

    std::string out;
    EXPECT_NE(host.Cardctl("play '" + wave + "' 0 " + source, &out), 0) << "RUN needs a converter connection";

    ASSERT_EQ(host.Cardctl("converter '" + topology + "' play '" + wave + "' " + source, &out), 0) << out;
    EXPECT_NE(out.find("converters 2"), std::string::npos) << out;
    Run("machine played 0 " + played);
    SF_INFO info{};
    const std::vector<short> got = ReadWav(played, &info);
    ASSERT_EQ(info.samplerate, 96000) << "48 kHz at speed 2";
    PrintDigest("channel 0 played", got.data(), got.size() * sizeof(short));
    size_t start = 0;
    while (start < got.size() && got[start] == 0) {
        ++start;
    }
    // The lead is the write-ahead and the engine's block, plus the position
    // step the start falls after.
    EXPECT_EQ(start / 2, kLead);
    ASSERT_GE(got.size() - start, expected.size()) << "the whole file did not play";
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + ptrdiff_t(start)))
        << "the file did not play unchanged";
}

TEST_F(ConverterHostTest, SpeedPersistsAndSettingsAreChecked) {
    StartHost();
    EXPECT_EQ(Run("converter '" + topology + "' speed"), "speed 2");
    EXPECT_EQ(Run("converter '" + topology + "' speed 1"), "speed 1");
    std::string out;
    EXPECT_NE(host.Cardctl("converter '" + topology + "' speed 3", &out), 0);
    ASSERT_TRUE(host.Restart());
    EXPECT_EQ(Run("converter '" + topology + "' speed"), "speed 1");

    EXPECT_NE(host.Cardctl("set '" + topology + "' " + kConverterSet + "30 0100000004000000", &out), 0)
        << "headphone room 4";
    Run("set '" + topology + "' " + kConverterSet + "48 0a000000" + std::string(128, '0'));
    const std::string version = Run("get '" + topology + "' " + kConverterSet + "48 --size 68");
    EXPECT_EQ(version.substr(8, 14), "51756f7276656c") << version;  // "Quorvel"
}

TEST_F(ConverterHostTest, AConnectionBelongsToTheProcessThatOpenedIt) {
    StartHost();
    cardhost::Client second;
    ASSERT_TRUE(host.Connect(&second));
    uint64_t secondFilter = 0;
    ASSERT_EQ(second.Open(topology, &secondFilter), 0);
    uint16_t id = 0;
    uint16_t count = 0;
    uint32_t firstClient = 0;
    {
        cardhost::Client first;
        ASSERT_TRUE(host.Connect(&first));
        firstClient = first.Id();
        uint64_t filter = 0;
        ASSERT_EQ(first.Open(topology, &filter), 0);
        ASSERT_EQ(first.ConverterOpen(filter, &id, &count), 0);
        EXPECT_EQ(count, 2u);
        cardhost::ConverterRing ring;
        ASSERT_EQ(first.ConverterMap(filter, id, 0, 0x51, &ring), 0);
        ASSERT_NE(ring.block, nullptr);
        uint32_t header[2] = {};
        std::memcpy(header, ring.block, sizeof(header));
        EXPECT_EQ(header[0], 32u);
        EXPECT_EQ(header[1], 327600u);
        EXPECT_EQ(ring.size, 0x50000u);

        uint16_t other = 0;
        EXPECT_EQ(second.ConverterOpen(secondFilter, &other, &count), kInvalidParameter);
        cardhost::ConverterRing stolen;
        EXPECT_EQ(second.ConverterMap(secondFilter, id, 0, 0, &stolen), kInvalidParameter);
        EXPECT_EQ(second.ConverterUnmap(secondFilter, id, 0), kInvalidParameter);
        EXPECT_EQ(second.ConverterClose(secondFilter, id), kInvalidParameter);
        // The first one vanishes with its ring mapped and its connection open.
    }
    // The host handles the first client's end on its own thread: the other
    // client's open succeeds once it has.
    ASSERT_TRUE(host.WaitForClientGone(firstClient)) << "the first client is still connected";
    uint16_t reopened = 0;
    EXPECT_EQ(second.ConverterOpen(secondFilter, &reopened, &count), 0) << "the owner's exit closed it";
    EXPECT_EQ(second.ConverterClose(secondFilter, reopened), 0);
    second.Close(secondFilter);
    EXPECT_EQ(host.Stop(), 0) << "the host ends without findings";
}

// The installed filter file in the host's machine: with the headphone on
// (room 1, no boost) the converter plays the filter model of the file's
// producer, as late as the file itself would play.
TEST_F(ConverterHostTest, TheHeadphonePlaysTheModelOfTheInstalledFilterFile) {
    StartHost({"--driver-setting", "DolbyBoost3dB:0"});
    const std::string system = host.Dir() + "/prefix/drive_c/windows/System";
    std::filesystem::create_directories(system);
    std::filesystem::copy_file(std::string(FILTER_FILE_DIR) + "/LxiFltr_TiveoX.dll", system + "/LxiFltr_TiveoX.dll",
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(host.Restart());
    Run("set '" + topology + "' " + kConverterSet + "30 0100000001000000");

    std::ifstream in(std::string(FILTER_FILE_DIR) + "/engine-input.bin", std::ios::binary);
    std::vector<short> input(2 * 8192);
    in.read(reinterpret_cast<char*>(input.data()), std::streamsize(input.size() * sizeof(short)));
    std::ifstream modelFile(std::string(FILTER_FILE_DIR) + "/model-engine-room1.bin", std::ios::binary);
    std::vector<double> model(2 * 8192);
    modelFile.read(reinterpret_cast<char*>(model.data()), std::streamsize(model.size() * sizeof(double)));
    ASSERT_TRUE(in.good() && modelFile.good());
    const std::string source = host.Dir() + "/noise.wav";
    const std::string played = host.Dir() + "/played.wav";
    {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(source.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        sf_writef_short(file, input.data(), 8192);
        sf_close(file);
    }
    std::string out;
    ASSERT_EQ(host.Cardctl("converter '" + topology + "' play '" + wave + "' " + source, &out), 0) << out;
    Run("machine played 0 " + played);
    SF_INFO info{};
    const std::vector<short> got = ReadWav(played, &info);
    PrintDigest("channel 0 played", got.data(), got.size() * sizeof(short));
    // The model's first frame plays as the file's first frame would.
    ASSERT_GE(got.size(), 2 * (kLead + 8192));
    size_t off = 0;
    for (size_t n = 0; n + 128 < 8192; ++n) {
        for (size_t o = 0; o < 2; ++o) {
            const double expect = std::trunc(std::clamp(model[o * 8192 + n], -32768.0, 32767.0));
            off += std::fabs(got[2 * (kLead + n) + o] - expect) > 1.0;
        }
    }
    EXPECT_EQ(off, 0u) << "samples of the played signal not the model's within one step";
}

// One client's converter connection: the ring mapped with an event, a
// stream through CP_Wave, and the ring's write offset moved on with 16-bit
// 48 kHz data, its event signalled at the start and its flags showing the
// stop. The recording path's capture channel loops channel 0 back, so the
// ring holds what was played.
TEST_F(ConverterHostTest, TheRingFollowsAStreamWithItsEventAndFlags) {
    StartHost();
    cardhost::Client client;
    ASSERT_TRUE(host.Connect(&client));
    uint64_t topologyFilter = 0;
    uint64_t waveFilter = 0;
    ASSERT_EQ(client.Open(topology, &topologyFilter), 0);
    ASSERT_EQ(client.Open(wave, &waveFilter), 0);
    const std::string loopback = "loopback:0";
    ASSERT_EQ(client.Machine(cardhost::MachineOp::CaptureSource, 6, 0, nullptr,
                             std::vector<uint8_t>(loopback.begin(), loopback.end())),
              0);
    uint16_t id = 0;
    uint16_t count = 0;
    ASSERT_EQ(client.ConverterOpen(topologyFilter, &id, &count), 0);
    constexpr uint64_t kEvent = 0x77;
    cardhost::ConverterRing ring;
    ASSERT_EQ(client.ConverterMap(topologyFilter, id, 0, kEvent, &ring), 0);
    uint32_t start = 0;
    std::memcpy(&start, ring.block + 8, 4);

    std::vector<uint8_t> pcm(9600 * 4);
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
        const short value = short(0x0101 * (i % 200 + 1) + 0x55);
        std::memcpy(&pcm[2 * i], &value, 2);
    }
    ASSERT_EQ(client.Stream(waveFilter, 0, 48000, 2, 16, 9600, &pcm, false), 0);

    uint32_t header[8] = {};
    std::memcpy(header, ring.block, sizeof(header));
    EXPECT_EQ(header[6], 48000u) << "the ring's rate";
    EXPECT_EQ(header[7] >> 16, 16u) << "the ring's bits";
    EXPECT_EQ(ring.block[16], 1u) << "changed at the stop";
    EXPECT_EQ(ring.block[17], 0u) << "not running after the stop";
    std::vector<uint8_t> data;
    uint32_t read = start;
    cardhost::Client::ConverterRead(ring, &read, &data);
    EXPECT_GT(data.size(), 9600u * 4 / 2) << "the offset moved on with the stream";
    std::vector<short> recorded(data.size() / 2);
    std::memcpy(recorded.data(), data.data(), recorded.size() * 2);
    EXPECT_GT(std::count_if(recorded.begin(), recorded.end(), [](short s) { return std::abs(s) > 1000; }), 4800)
        << "the ring holds what channel 0 played";
    uint32_t speed = 0;
    client.ConverterSpeed(topologyFilter, 1, &speed);  // any answer brings the signals sent meanwhile
    EXPECT_NE(std::find(client.Signals().begin(), client.Signals().end(), kEvent), client.Signals().end())
        << "the event is set at the start";
    EXPECT_EQ(client.ConverterUnmap(topologyFilter, id, 0), 0);
    EXPECT_EQ(client.ConverterClose(topologyFilter, id), 0);
}

// A hook target by the analog topology's path and its configuration,
// through cardctl; the converter's wave path is outside the allowed pairs.
TEST_F(ConverterHostTest, AHookTargetIsMadeByPathAndConfigured) {
    StartHost();
    const std::string analog = FilterPath(host, "topology", "\\aa_topology");
    ASSERT_FALSE(analog.empty());
    const std::string out = Run("hook '" + analog + "' '" + analog + "' 1 1 00000000 256 2 01000000 2 1 00000000");
    EXPECT_NE(out.find("target "), std::string::npos) << out;
    EXPECT_NE(out.find("1 01000008"), std::string::npos) << out;
    EXPECT_NE(out.find("256 01000000"), std::string::npos) << out;
    EXPECT_NE(out.find("2 01000000"), std::string::npos) << out;
    std::string refused;
    EXPECT_NE(host.Cardctl("hook '" + analog + "' '" + wave + "'", &refused), 0) << refused;
}

// A 96 kHz, 24-bit stream takes the conversion path: narrowed to 16 bits and
// converted to 48 kHz, it plays at 96 kHz with speed 2, two source frames to
// each played one.
TEST_F(ConverterHostTest, ANinetySixKilohertzTwentyFourBitStreamIsConverted) {
    StartHost();
    const std::string source = host.Dir() + "/hires.wav";
    const std::string played = host.Dir() + "/played.wav";
    constexpr int kFrames = 19200;
    {
        SF_INFO info{};
        info.samplerate = 96000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        SNDFILE* file = sf_open(source.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        std::vector<int> samples(size_t(kFrames) * 2);
        for (int n = 0; n < kFrames; ++n) {
            const double value = 0.5 * std::sin(2.0 * M_PI * 1000.0 * n / 96000.0);
            samples[2 * n] = samples[2 * n + 1] = int(value * 2147483647.0);
        }
        sf_writef_int(file, samples.data(), kFrames);
        sf_close(file);
    }
    std::string out;
    ASSERT_EQ(host.Cardctl("converter '" + topology + "' play '" + wave + "' " + source, &out), 0) << out;
    Run("machine played 0 " + played);
    SF_INFO info{};
    const std::vector<short> got = ReadWav(played, &info);
    ASSERT_EQ(info.samplerate, 96000);
    PrintDigest("channel 0 played", got.data(), got.size() * sizeof(short));
    auto first = std::find_if(got.begin(), got.end(), [](short s) { return std::abs(s) > 200; });
    auto last = std::find_if(got.rbegin(), got.rend(), [](short s) { return std::abs(s) > 200; }).base();
    ASSERT_LT(first, last) << "nothing played";
    const ptrdiff_t frames = (last - first) / 2;
    int crossings = 0;
    short peak = 0;
    for (auto it = first; it + 2 < last; it += 2) {
        crossings += (*it < 0) != (*(it + 2) < 0);
        peak = std::max<short>(peak, short(std::abs(*it)));
    }
    // 1 kHz at 96 kHz becomes 2 kHz played: a crossing every 24 frames.
    EXPECT_LT(std::abs(frames - kFrames / 2), 200) << "frames played";
    EXPECT_LT(std::abs(crossings - frames / 24), 8) << "crossings";
    EXPECT_LT(std::abs(peak - 16384), 1000) << "peak";
}

}  // namespace
