// The wave-in pair of the driver TiveoX in the card host: WI_Wave records
// what AA_Wave plays through the engine (channel 0's first two channels)
// through the stream's gain and mute, and silence at its rate when nothing
// plays; the volume node's floor, kept in the settings; the private set's
// answers, each client process with its own selections; and no pair at all
// unless the setting asks for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "host_test_util.h"
#include "wavestream.h"

namespace {

const std::string kSettingsKey =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
    "{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000\\Settings";
const std::string kAudio = "{45FFAAA0-6E1B-11D0-BCF2-444553540000}";
const std::string kLxWaveIn = "{F5AF8C9D-AD19-4263-A3D9-7E22BF0F4881}";

constexpr uint32_t kGet = 1;
constexpr uint32_t kSet = 2;
constexpr uint32_t kVolumeLevel = 4;
constexpr uint32_t kMute = 13;
constexpr uint32_t kVolumeNode = 0;
constexpr uint32_t kMuteNode = 1;
constexpr int32_t kDb = 65536;
constexpr int32_t kInvalidParameter = int32_t(0xC000000D);
constexpr uint32_t kStop = 0;
constexpr uint32_t kRun = 3;

std::vector<uint8_t> U32(uint32_t value) {
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

class WaveInHostTest : public ::testing::Test {
protected:
    // The engine at 48 kHz, 16 bits, stereo with every effect off, so that
    // channel 0 plays what AA_Wave is given.
    void StartHost(uint32_t waveIn = 1) {
        std::vector<std::string> args = {"--board", "A101", "--test-hooks", "--clock", "stepped"};
        for (const std::string& setting :
             {"WaveInMiniport:" + std::to_string(waveIn), std::string("SpDigitalOut:1"), std::string("PcmBitDepth:16"),
              std::string("SpeakerConfig:4"), std::string("BassManagement:0"), std::string("SpeakerCompensation:0")}) {
            args.insert(args.end(), {"--driver-setting", setting});
        }
        ASSERT_TRUE(host.StartDriver(args));
        ASSERT_TRUE(host.Connect(&client));
    }

    std::string Setting(const std::string& name) {
        std::string out;
        EXPECT_EQ(host.Cardctl("machine registry '" + kSettingsKey + "'", &out), 0) << out;
        std::istringstream lines(out);
        std::string kind, key, type, data;
        while (lines >> kind >> key >> type >> data) {
            if (kind == "value" && key == name) {
                return type + " " + data;
            }
        }
        return {};
    }

    // Sets the volume of every channel (1/65536 dB) and the right channel's
    // mute on WI_Topology.
    void SetGainAndMute(uint64_t topology, int32_t level, bool rightMuted) {
        std::vector<uint8_t> value = U32(uint32_t(level));
        ASSERT_EQ(NodeProperty(client, topology, kAudio, kVolumeLevel, kSet, &value, kVolumeNode, ~0u), 0);
        value = U32(rightMuted ? 1 : 0);
        ASSERT_EQ(NodeProperty(client, topology, kAudio, kMute, kSet, &value, kMuteNode, 1), 0);
    }

    // Opens WI_Wave's capture pin at 48 kHz, 16 bits, stereo and runs it.
    uint64_t StartRecording(uint64_t wave) {
        uint64_t pin = 0;
        EXPECT_EQ(client.PinOpen(wave, 0, WaveFormat(1, 48000, 2, 16), &pin), 0);
        EXPECT_EQ(client.PinState(pin, kRun), 0);
        return pin;
    }
    // Stops and closes the capture pin; returns what it recorded.
    std::vector<int16_t> StopRecording(uint64_t pin) {
        EXPECT_EQ(client.PinState(pin, kStop), 0);
        std::vector<uint8_t> bytes;
        for (;;) {
            std::vector<uint8_t> piece;
            EXPECT_EQ(client.PinRead(pin, 1u << 20, &piece), 0);
            if (piece.empty()) {
                break;
            }
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        }
        EXPECT_EQ(client.Close(pin), 0);
        std::vector<int16_t> samples(bytes.size() / 2);
        if (!samples.empty()) {
            std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        }
        return samples;
    }

    // Plays `pcm` (48 kHz, 16 bits, stereo) into the first render pin of
    // AA_Wave that takes it and waits until the card has played it.
    void Play(uint64_t wave, const std::vector<int16_t>& samples) {
        std::vector<uint8_t> pcm(samples.size() * 2);
        std::memcpy(pcm.data(), samples.data(), pcm.size());
        // A capture pin opens too, but takes no data.
        uint64_t pin = 0;
        for (uint32_t id = 0; id < 4 && pin == 0; ++id) {
            if (client.PinOpen(wave, id, WaveFormat(1, 48000, 2, 16), &pin) != 0) {
                pin = 0;
            } else if (client.PinWrite(pin, pcm) != 0) {
                client.Close(pin);
                pin = 0;
            }
        }
        ASSERT_NE(pin, 0u) << "no render pin takes 48 kHz stereo";
        ASSERT_EQ(client.PinState(pin, kRun), 0);
        PlayOut(client, pin, pcm.size(), 100);
        ASSERT_EQ(client.PinState(pin, kStop), 0);
        ASSERT_EQ(client.Close(pin), 0);
    }

    // What channel 0 played since the last take, as 16-bit stereo.
    std::vector<int16_t> Played() {
        std::vector<uint8_t> data;
        EXPECT_EQ(client.Machine(cardhost::MachineOp::PlayedSignal, 0, 0, &data), 0);
        cardhost::PlayedSignalHeader header{};
        EXPECT_GE(data.size(), sizeof(header));
        if (data.size() < sizeof(header)) {
            return {};
        }
        std::memcpy(&header, data.data(), sizeof(header));
        EXPECT_EQ(header.sampleRate, 48000u);
        EXPECT_EQ(header.channels, 2u);
        EXPECT_EQ(header.containerBytes, 2u);
        std::vector<int16_t> samples((data.size() - sizeof(header)) / 2);
        if (!samples.empty()) {
            std::memcpy(samples.data(), data.data() + sizeof(header), samples.size() * 2);
        }
        return samples;
    }

    CHostProcess host;
    cardhost::Client client;
};

// While a stream plays into AA_Wave, WI_Wave records channel 0's samples
// through its gain and mute, as the same arithmetic run here on what the
// card played gives them: sample for sample at 0 dB, at -6 dB with the
// right channel muted likewise.
TEST_F(WaveInHostTest, WiWaveRecordsWhatAaWavePlaysThroughItsGainAndMute) {
    StartHost();
    const uint64_t wave = OpenFilter(client, "\\wi_wave");
    const uint64_t topology = OpenFilter(client, "\\wi_topology");
    const uint64_t render = OpenFilter(client, "\\aa_wave");
    ASSERT_NE(wave, 0u);
    ASSERT_NE(topology, 0u);
    ASSERT_NE(render, 0u);

    // 200 ms of noise within half of full scale; no frame is silent.
    std::vector<int16_t> source;
    uint32_t seed = 11;
    for (int n = 0; n < 48000 / 5 * 2; ++n) {
        seed = seed * 1103515245u + 12345u;
        const int16_t sample = int16_t(int(seed >> 16) % 16000 - 8000);
        source.push_back(sample == 0 ? 1 : sample);
    }

    struct Case {
        int32_t level;
        bool rightMuted;
    };
    const Case cases[] = {{0, false}, {-6 * kDb, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level / kDb);
        SetGainAndMute(topology, c.level, c.rightMuted);
        // The stream's gain for the level, as the driver computes it.
        const float gain = DbToLinearFloat(c.level);
        Played();  // what played before
        const uint64_t pin = StartRecording(wave);
        Play(render, source);
        const std::vector<int16_t> recorded = StopRecording(pin);
        std::vector<int16_t> played = Played();
        PrintDigest("channel 0 played", played.data(), played.size() * sizeof(int16_t));
        // The stream as the card played it, from its first sound on.
        const auto first = std::find_if(played.begin(), played.end(), [](int16_t s) { return s != 0; });
        const size_t skip = size_t(first - played.begin()) & ~size_t(1);
        ASSERT_GE(played.size() - skip, source.size()) << "the card did not play the whole stream";
        std::vector<int16_t> expected(played.begin() + ptrdiff_t(skip),
                                      played.begin() + ptrdiff_t(skip + source.size()));
        for (size_t i = 0; i < expected.size(); ++i) {
            const bool right = i % 2 == 1;
            expected[i] = right && c.rightMuted ? 0 : int16_t(float(expected[i]) * gain);
        }
        EXPECT_NE(std::search(recorded.begin(), recorded.end(), expected.begin(), expected.end()), recorded.end())
            << "WI_Wave does not hold what channel 0 played";
    }
}

// With nothing played, a running capture pin records silence at its rate.
TEST_F(WaveInHostTest, WithNothingPlayedTheRecordingAdvancesAtItsRate) {
    StartHost();
    const uint64_t wave = OpenFilter(client, "\\wi_wave");
    ASSERT_NE(wave, 0u);
    const uint64_t pin = StartRecording(wave);
    AdvanceMs(client, 500);
    cardhost::PinStatusReply status{};
    ASSERT_EQ(client.PinStatus(pin, &status), 0);
    const std::vector<int16_t> recorded = StopRecording(pin);
    // 500 ms at 48 kHz, less the last 2 ms period (96 frames), which the
    // pump takes at its next turn.
    EXPECT_EQ(status.transferred / 4, 24000u - 96u);
    ASSERT_GE(recorded.size(), status.transferred / 2);
    EXPECT_TRUE(std::all_of(recorded.begin(), recorded.end(), [](int16_t s) { return s == 0; }));
}

// Volume below the floor is kept at -45 dB, in the settings too; the private
// set's device record, version selector 10 for one process while another's
// selector 3 is refused, and the unknown id 29.
TEST_F(WaveInHostTest, TheVolumeFloorAndThePrivateSetPerProcess) {
    StartHost();
    const uint64_t topology = OpenFilter(client, "\\wi_topology");
    ASSERT_NE(topology, 0u);
    std::vector<uint8_t> value = U32(uint32_t(-60 * kDb));
    ASSERT_EQ(NodeProperty(client, topology, kAudio, kVolumeLevel, kSet, &value, kVolumeNode, ~0u), 0);
    value = U32(0);
    ASSERT_EQ(NodeProperty(client, topology, kAudio, kVolumeLevel, kGet, &value, kVolumeNode, 1), 0);
    int32_t level = 0;
    std::memcpy(&level, value.data(), 4);
    EXPECT_EQ(level, -45 * kDb);
    EXPECT_EQ(Setting("InputLineInVol3L"), "3 0000d3ff");
    EXPECT_EQ(Setting("InputLineInVol3R"), "3 0000d3ff");

    std::vector<uint8_t> info(12);
    ASSERT_EQ(KsProperty(client, topology, kLxWaveIn, 1, kGet, &info), 0);
    const uint8_t record[12] = {0x00, 0x1B, 0x33, 0x33, 0x00, 0x1B, 0x33, 0x33, 0x05, 0x0D, 0, 0};
    ASSERT_EQ(info.size(), 12u);
    EXPECT_EQ(std::memcmp(info.data(), record, 12), 0);
    std::vector<uint8_t> node(32);
    EXPECT_EQ(KsProperty(client, topology, kLxWaveIn, 29, kGet, &node), kInvalidParameter);

    cardhost::Client other;
    ASSERT_TRUE(host.Connect(&other));
    const uint64_t otherTopology = OpenFilter(other, "\\wi_topology");
    ASSERT_NE(otherTopology, 0u);
    std::vector<uint8_t> version(68);
    version[0] = 10;
    ASSERT_EQ(KsProperty(client, topology, kLxWaveIn, 48, kSet, &version), 0);
    version.assign(68, 0);
    version[0] = 3;
    ASSERT_EQ(KsProperty(other, otherTopology, kLxWaveIn, 48, kSet, &version), 0);
    version.assign(68, 0);
    ASSERT_EQ(KsProperty(client, topology, kLxWaveIn, 48, kGet, &version), 0);
    ASSERT_EQ(version.size(), 68u);
    EXPECT_STREQ(reinterpret_cast<const char*>(version.data() + 4), "Quorvel Audio WDM Driver");
    version.assign(68, 0);
    EXPECT_EQ(KsProperty(other, otherTopology, kLxWaveIn, 48, kGet, &version), kInvalidParameter)
        << "the other process's selector 3 needs a feature this pair has not";
}

// "WaveInMiniport" 0: the device registers no wave-in pair.
TEST_F(WaveInHostTest, WithoutItsSettingThereIsNoWaveInPair) {
    StartHost(0);
    std::vector<cardhost::InterfaceInfo> interfaces;
    ASSERT_EQ(client.Enumerate({}, &interfaces), 0);
    ASSERT_FALSE(interfaces.empty());
    for (const auto& item : interfaces) {
        EXPECT_FALSE(item.path.ends_with("\\wi_wave") || item.path.ends_with("\\wi_topology")) << item.path;
    }
}

}  // namespace
