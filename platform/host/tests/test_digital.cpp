// The digital and wave-in pairs of the driver TiveoX in the card host, read
// as a test machine reads them: the endpoint names the driver writes into the
// machine's audio-endpoint store (once, kept over a restart) and the settings
// that record it; PCM and AC-3 played through AB_Wave's pin as the S/PDIF
// transmitter sends them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "host_test_util.h"

namespace {

const std::string kSettingsKey =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
    "{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000\\Settings";
const std::string kEndpoints = "\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\";
const std::string kFilterPath = "{233164c8-1b2c-4c7d-bc68-b671687a2567},1";
const std::string kPortName = "{b3f8fa53-0004-438e-9003-51a46e139bfc},6";
const std::string kJackName = "{a45c254e-df1c-4efd-8020-67d146a850e0},2";
const std::string kAudio = "{45FFAAA0-6E1B-11D0-BCF2-444553540000}";
const std::string kJack = "{4509F757-2D46-4637-8E62-CE7DB944F57B}";
const std::string kLxAudio = "{51D0011F-CC76-4A8B-9098-D637D44B60CD}";

const std::string kPin = "{8C134960-51AD-11CF-878A-94F801C10000}";

constexpr uint32_t kDataIntersection = 4;
constexpr uint32_t kProposeDataFormat = 14;
constexpr uint32_t kGet = 1;
constexpr uint32_t kSet = 2;
constexpr uint32_t kMute = 13;  // KSPROPERTY_AUDIO_MUTE
constexpr uint32_t kMuteNode = 0;
constexpr uint32_t kAllChannels = ~0u;
constexpr int32_t kInvalidDeviceRequest = int32_t(0xC0000010);

constexpr uint32_t kStop = 0;
constexpr uint32_t kRun = 3;

class DigitalHostTest : public ::testing::Test {
protected:
    void StartHost(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"--board", "A101", "--test-hooks", "--clock", "stepped"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(host.StartDriver(args));
    }

    // A key's values as cardctl prints them ("TYPE DATA"), and its subkeys
    // under the name "key".
    std::multimap<std::string, std::string> Key(const std::string& path) {
        std::string out;
        EXPECT_EQ(host.Cardctl("machine registry '" + path + "'", &out), 0) << path << ": " << out;
        std::multimap<std::string, std::string> entries;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string kind, name, rest;
            fields >> kind >> name;
            std::getline(fields >> std::ws, rest);
            entries.emplace(kind == "key" ? "key" : name, kind == "key" ? name : rest);
        }
        return entries;
    }
    std::string Value(const std::string& path, const std::string& name) {
        const auto entries = Key(path);
        const auto found = entries.find(name);
        return found != entries.end() ? found->second : "";
    }

    // The endpoint ids under Render or Capture by the filter they belong to
    // ("aa_wave", "ab_wave", "wi_wave").
    std::map<std::string, std::string> Endpoints(const std::string& flow) {
        std::map<std::string, std::string> byFilter;
        const auto ids = Key(kEndpoints + flow);
        for (auto [it, end] = ids.equal_range("key"); it != end; ++it) {
            const std::string filter = Value(kEndpoints + flow + "\\" + it->second + "\\Properties", kFilterPath);
            const size_t slash = filter.rfind('\\');
            if (slash != std::string::npos) {
                byFilter[filter.substr(slash + 1, filter.size() - slash - 2)] = it->second;
            }
        }
        return byFilter;
    }
    std::string EndpointValue(const std::string& flow, const std::string& filter, const std::string& name,
                              bool property = true) {
        const std::string id = Endpoints(flow)[filter];
        EXPECT_FALSE(id.empty()) << flow << " " << filter;
        return Value(kEndpoints + flow + "\\" + id + (property ? "\\Properties" : ""), name);
    }

    // Moves the host's clock on by `ms` milliseconds.
    void Advance(uint32_t ms) { RunCardctl(host, "machine advance " + std::to_string(ms * 1000)); }

    // The two immediate naming triggers: a format proposed to WI_Wave's pin
    // (KSPROPERTY_PIN_PROPOSEDATAFORMAT) and an intersection on AB_Wave's
    // (KSPROPERTY_PIN_DATAINTERSECTION with one PCM range).
    void ProposeAndIntersect() {
        cardhost::Client client;
        ASSERT_TRUE(host.Connect(&client));
        std::vector<cardhost::InterfaceInfo> interfaces;
        ASSERT_EQ(client.Enumerate({}, &interfaces), 0);
        for (const auto& item : interfaces) {
            if (item.path.ends_with("\\wi_wave")) {
                uint64_t wave = 0;
                ASSERT_EQ(client.Open(item.path, &wave), 0);
                std::vector<uint8_t> format = WaveFormat(1, 48000, 2, 16);
                EXPECT_EQ(KsProperty(client, wave, kPin, kProposeDataFormat, kSet, &format, {0, 0}), 0);
            }
        }
        const uint64_t digital = OpenFilter(client, "\\ab_wave");
        ASSERT_NE(digital, 0u);
        // KSMULTIPLE_ITEM {96, 1}, then a KSDATARANGE_AUDIO (88 bytes with its
        // 8-byte alignment): PCM, 2 channels, 16 bits, 48 kHz.
        std::vector<uint8_t> range = WaveFormat(1, 48000, 2, 16);
        range.resize(64);
        const uint32_t size = 88;
        std::memcpy(range.data(), &size, 4);
        const uint32_t audio[6] = {2, 16, 16, 48000, 48000, 0};
        std::vector<uint32_t> instance = {0, 0, 8 + 88, 1};
        for (size_t at = 0; at < 64; at += 4) {
            uint32_t word = 0;
            std::memcpy(&word, range.data() + at, 4);
            instance.push_back(word);
        }
        instance.insert(instance.end(), audio, audio + 6);
        std::vector<uint8_t> result(104);
        EXPECT_EQ(KsProperty(client, digital, kPin, kDataIntersection, kGet, &result, instance), 0);
    }

    // Plays 48 kHz 16-bit stereo into AB_Wave's pin and returns what channel
    // 1 played meanwhile.
    std::vector<uint8_t> PlayPcm(cardhost::Client& client, uint64_t filter, const std::vector<uint8_t>& pcm) {
        std::vector<uint8_t> data;
        EXPECT_EQ(client.Machine(cardhost::MachineOp::PlayedSignal, 1, 0, &data), 0);  // what played before
        uint64_t pin = 0;
        EXPECT_EQ(client.PinOpen(filter, 0, WaveFormat(1, 48000, 2, 16), &pin), 0);
        EXPECT_EQ(client.PinWrite(pin, pcm), 0);
        EXPECT_EQ(client.PinState(pin, kRun), 0);
        PlayOut(client, pin, pcm.size(), 100);
        EXPECT_EQ(client.PinState(pin, kStop), 0);
        EXPECT_EQ(client.Close(pin), 0);
        data.clear();
        EXPECT_EQ(client.Machine(cardhost::MachineOp::PlayedSignal, 1, 0, &data), 0);
        const size_t header = sizeof(cardhost::PlayedSignalHeader);
        std::vector<uint8_t> played;
        if (data.size() > header) {
            played.assign(data.begin() + header, data.end());
        }
        PrintDigest("channel 1 played", played.data(), played.size());
        return played;
    }
    // The stream plays whole.
    bool PlaysWhole(cardhost::Client& client, uint64_t filter, const std::vector<uint8_t>& pcm) {
        const std::vector<uint8_t> played = PlayPcm(client, filter, pcm);
        return std::search(played.begin(), played.end(), pcm.begin(), pcm.end()) != played.end();
    }
    // The channel played as long as the stream, and only silence.
    bool PlaysSilence(cardhost::Client& client, uint64_t filter, const std::vector<uint8_t>& pcm) {
        const std::vector<uint8_t> played = PlayPcm(client, filter, pcm);
        return played.size() >= pcm.size() &&
               std::all_of(played.begin(), played.end(), [](uint8_t b) { return b == 0; });
    }

    CHostProcess host;
};

// The digital pair names its render endpoint once and records that it did;
// the wave-in pair writes its port name and state when its setting asks for
// them; the analog pair's endpoints keep what the system gave them, and all
// of it is still there after a restart.
TEST_F(DigitalHostTest, EndpointNamesAreWrittenOnceAndKept) {
    StartHost({"--driver-setting", "WaveInMiniport:1", "--driver-setting", "WaveInChangeMMDev:3"});
    // The naming runs 2 s after the start.
    Advance(2100);
    ASSERT_EQ(Value(kSettingsKey, "DigitalChangeMMDevDone"), "3 01000000");
    EXPECT_EQ(Value(kSettingsKey, "WaveInChangeMMDevDone"), "3 01000000");
    const std::string spdif = "1 \"S/PDIF Pass-through Device\"";
    const std::string waveIn = "1 \"Quorvel Lumeth HD Wave-In\"";
    const auto check = [&] {
        EXPECT_EQ(EndpointValue("Render", "ab_wave", kJackName), spdif);
        EXPECT_EQ(EndpointValue("Capture", "wi_wave", kPortName), waveIn);
        EXPECT_EQ(EndpointValue("Capture", "wi_wave", "DeviceState", false), "4 1");
        EXPECT_EQ(EndpointValue("Render", "aa_wave", kJackName), "1 \"Speakers\"");
        EXPECT_EQ(EndpointValue("Render", "aa_wave", kPortName), "1 \"PCI Multimedia Audio Device\"");
        EXPECT_EQ(EndpointValue("Capture", "aa_wave", kPortName), "1 \"PCI Multimedia Audio Device\"");
        EXPECT_EQ(EndpointValue("Render", "ab_wave", kPortName), "1 \"PCI Multimedia Audio Device\"");
    };
    check();
    // The next start reads no mask: a new mask and state change nothing, not
    // even at a proposed format or an intersection.
    ASSERT_TRUE(host.Restart({"--driver-setting", "DigitalChangeMMDev:3", "--driver-setting", "WaveInDeviceState:2"}));
    ProposeAndIntersect();
    check();
}

// With a mask asked for, a proposed format names WI_Wave's endpoint at once,
// long before the 2 s the delayed naming waits.
TEST_F(DigitalHostTest, AProposedFormatNamesTheWaveInEndpointAtOnce) {
    StartHost({"--driver-setting", "WaveInMiniport:1", "--driver-setting", "WaveInChangeMMDev:3"});
    ASSERT_EQ(Value(kSettingsKey, "WaveInChangeMMDevDone"), "") << "named before the delay";
    ProposeAndIntersect();
    EXPECT_EQ(Value(kSettingsKey, "WaveInChangeMMDevDone"), "3 01000000");
    EXPECT_EQ(EndpointValue("Capture", "wi_wave", kPortName), "1 \"Quorvel Lumeth HD Wave-In\"");
    EXPECT_EQ(EndpointValue("Capture", "wi_wave", "DeviceState", false), "4 1");
}

// Before WDM 6.0 nothing is named, whatever the settings ask, neither at
// once nor after the delay.
TEST_F(DigitalHostTest, KernelFiveOneNamesNothing) {
    StartHost({"--kernel-version", "5.1.2600", "--driver-setting", "WaveInMiniport:1", "--driver-setting",
               "WaveInChangeMMDev:3", "--driver-setting", "DigitalChangeMMDev:11"});
    ProposeAndIntersect();
    Advance(2500);
    EXPECT_EQ(Value(kSettingsKey, "DigitalChangeMMDevDone"), "");
    EXPECT_EQ(Value(kSettingsKey, "WaveInChangeMMDevDone"), "");
    // The system of that age keeps no endpoint store, and the driver makes none.
    std::string out;
    EXPECT_NE(host.Cardctl("machine registry '" + kEndpoints + "Render' 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("STATUS_OBJECT_NAME_NOT_FOUND"), std::string::npos) << out;
    EXPECT_NE(host.Cardctl("machine registry '" + kEndpoints + "Capture' 2>&1", &out), 0) << out;
}

// The registry request lists a key's subkeys and values and refuses a key
// that does not exist.
TEST_F(DigitalHostTest, TheRegistryRequestListsAKeyAndRefusesAMissingOne) {
    StartHost({});
    const auto root = Key(kSettingsKey.substr(0, kSettingsKey.rfind('\\')));
    ASSERT_EQ(root.count("key"), 1u);
    EXPECT_EQ(root.find("key")->second, "Settings");
    std::string out;
    EXPECT_NE(host.Cardctl("machine registry '\\Registry\\Machine\\Software\\NoSuchKey' 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("STATUS_OBJECT_NAME_NOT_FOUND"), std::string::npos) << out;
}

// PCM at two rates and widths and an IEC 61937 AC-3 burst stream played into
// AB_Wave: channel 1 plays every byte (24-bit samples in 32-bit containers)
// at the rate the transmitter is set to, and the AC-3 stream goes out marked
// non-audio. A second pin, AC-3 at 44.1 kHz and WMA over S/PDIF are refused.
TEST_F(DigitalHostTest, AbWavePlaysPcmAndAc3AtTheTransmittersRate) {
    StartHost({});
    cardhost::Client client;
    ASSERT_TRUE(host.Connect(&client));
    std::vector<cardhost::InterfaceInfo> interfaces;
    ASSERT_EQ(client.Enumerate({}, &interfaces), 0);
    std::string path;
    for (const auto& item : interfaces) {
        if (item.path.ends_with("\\ab_wave")) {
            path = item.path;
        }
    }
    ASSERT_FALSE(path.empty());
    uint64_t filter = 0;
    ASSERT_EQ(client.Open(path, &filter), 0);
    std::vector<uint8_t> data;
    ASSERT_EQ(client.Machine(cardhost::MachineOp::PlayedSignal, 1, 0, &data), 0);  // what start played

    struct Case {
        uint16_t tag;
        uint32_t rate;
        uint16_t bits;
        uint32_t container;
        uint8_t statusRate;
        bool nonAudio;
    };
    const Case cases[] = {
        {1, 48000, 16, 2, 0x20, false}, {1, 96000, 24, 4, 0xA0, false}, {0x92, 48000, 16, 2, 0x20, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        SCOPED_TRACE(c.tag);
        // 100 ms of frames that never repeat (for AC-3 they stand in for bursts).
        const uint32_t frames = c.rate / 10;
        std::vector<uint8_t> pcm;
        for (uint32_t n = 0; n < frames * 2; ++n) {
            const int32_t sample = int32_t((n * 7919u) % 4000000u) - 2000000 + 1;
            const auto* bytes = reinterpret_cast<const uint8_t*>(&sample);
            pcm.insert(pcm.end(), bytes + (c.bits == 16 ? 1 : 0), bytes + (c.bits == 16 ? 3 : 3));
        }
        // What the file holds as the card's containers hold it.
        std::vector<uint8_t> expected;
        for (size_t at = 0; at < pcm.size(); at += c.bits / 8) {
            if (c.container == 4) {
                expected.push_back(0);
            }
            expected.insert(expected.end(), pcm.begin() + ptrdiff_t(at), pcm.begin() + ptrdiff_t(at + c.bits / 8));
        }
        uint64_t pin = 0;
        ASSERT_EQ(client.PinOpen(filter, 0, WaveFormat(c.tag, c.rate, 2, c.bits), &pin), 0);
        uint64_t second = 0;
        EXPECT_NE(client.PinOpen(filter, 0, WaveFormat(1, 48000, 2, 16), &second), 0) << "one pin at a time";
        ASSERT_EQ(client.PinWrite(pin, pcm), 0);
        ASSERT_EQ(client.PinState(pin, kRun), 0);
        // The card plays what the pin has handed it a little later.
        PlayOut(client, pin, pcm.size(), 100);
        ASSERT_EQ(client.Machine(cardhost::MachineOp::SpdifTransmitter, 0, 0, &data), 0);
        cardhost::SpdifTransmitterStatus transmitter{};
        ASSERT_GE(data.size(), sizeof(transmitter));
        std::memcpy(&transmitter, data.data(), sizeof(transmitter));
        EXPECT_EQ(transmitter.sampleRate, c.rate);
        EXPECT_EQ(transmitter.channelStatusRate, c.statusRate);
        EXPECT_EQ(transmitter.nonAudio, c.nonAudio ? 1 : 0);
        ASSERT_EQ(client.PinState(pin, kStop), 0);
        ASSERT_EQ(client.Close(pin), 0);

        data.clear();
        ASSERT_EQ(client.Machine(cardhost::MachineOp::PlayedSignal, 1, 0, &data), 0);
        cardhost::PlayedSignalHeader header{};
        ASSERT_GE(data.size(), sizeof(header));
        std::memcpy(&header, data.data(), sizeof(header));
        EXPECT_EQ(header.sampleRate, c.rate);
        EXPECT_EQ(header.containerBytes, c.container);
        EXPECT_EQ((header.flags & cardhost::PlayedNonAudio) != 0, c.nonAudio);
        const auto begin = data.begin() + sizeof(header);
        PrintDigest("channel 1 played", &*begin, size_t(data.end() - begin));
        const bool equal = std::search(begin, data.end(), expected.begin(), expected.end()) != data.end();
        EXPECT_TRUE(equal) << "the played signal does not hold the stream";
    }

    uint64_t pin = 0;
    EXPECT_NE(client.PinOpen(filter, 0, WaveFormat(0x92, 44100, 2, 16), &pin), 0) << "AC-3 at 44.1 kHz";
    EXPECT_NE(client.PinOpen(filter, 0, WaveFormat(0x164, 48000, 2, 16), &pin), 0) << "WMA over S/PDIF";
}

// The mute node on every channel silences what AB_Wave plays and is kept in
// the settings ("Ac3Mute1L/R") over a restart; the analog pair's digital
// output mode 0 (id 2) silences it too, until mode 1. The jack is on the
// output pin only: an optical one at the rear.
TEST_F(DigitalHostTest, MuteAndModeOffSilenceAbWaveAndTheMuteIsKept) {
    StartHost({});
    std::vector<uint8_t> pcm;
    for (uint32_t n = 0; n < 48000 / 10 * 4; ++n) {
        pcm.push_back(uint8_t(n * 7 + 1));
    }
    auto client = std::make_unique<cardhost::Client>();
    ASSERT_TRUE(host.Connect(client.get()));
    uint64_t wave = OpenFilter(*client, "\\ab_wave");
    uint64_t topology = OpenFilter(*client, "\\ab_topology");
    ASSERT_NE(wave, 0u);
    ASSERT_NE(topology, 0u);
    ASSERT_TRUE(PlaysWhole(*client, wave, pcm));

    std::vector<uint8_t> value = {1, 0, 0, 0};
    ASSERT_EQ(NodeProperty(*client, topology, kAudio, kMute, kSet, &value, kMuteNode, kAllChannels), 0);
    EXPECT_TRUE(PlaysSilence(*client, wave, pcm)) << "muted";
    EXPECT_EQ(Value(kSettingsKey, "Ac3Mute1L"), "3 01000000");
    EXPECT_EQ(Value(kSettingsKey, "Ac3Mute1R"), "3 01000000");

    client.reset();
    ASSERT_TRUE(host.Restart());
    client = std::make_unique<cardhost::Client>();
    ASSERT_TRUE(host.Connect(client.get()));
    wave = OpenFilter(*client, "\\ab_wave");
    topology = OpenFilter(*client, "\\ab_topology");
    for (uint32_t channel : {0u, 1u}) {
        value.assign(4, 0);
        ASSERT_EQ(NodeProperty(*client, topology, kAudio, kMute, kGet, &value, kMuteNode, channel), 0);
        EXPECT_EQ(value, std::vector<uint8_t>({1, 0, 0, 0})) << "channel " << channel << " after the restart";
    }
    EXPECT_TRUE(PlaysSilence(*client, wave, pcm)) << "muted after the restart";
    value = {0, 0, 0, 0};
    ASSERT_EQ(NodeProperty(*client, topology, kAudio, kMute, kSet, &value, kMuteNode, kAllChannels), 0);
    EXPECT_TRUE(PlaysWhole(*client, wave, pcm)) << "unmuted";

    const uint64_t analog = OpenFilter(*client, "\\aa_topology");
    ASSERT_NE(analog, 0u);
    std::vector<uint8_t> mode(12, 0);
    ASSERT_EQ(KsProperty(*client, analog, kLxAudio, 2, kSet, &mode), 0);
    EXPECT_TRUE(PlaysSilence(*client, wave, pcm)) << "digital output mode 0";
    mode.assign(12, 0);
    mode[0] = 1;
    ASSERT_EQ(KsProperty(*client, analog, kLxAudio, 2, kSet, &mode), 0);
    EXPECT_TRUE(PlaysWhole(*client, wave, pcm)) << "digital output mode 1";

    std::vector<uint8_t> jack(64);
    EXPECT_EQ(KsProperty(*client, topology, kJack, 1, kGet, &jack, {0, 0}), kInvalidDeviceRequest);
    jack.assign(64, 0);
    ASSERT_EQ(KsProperty(*client, topology, kJack, 1, kGet, &jack, {1, 0}), 0);
    // KSMULTIPLE_ITEM {36, 1}, then KSJACK_DESCRIPTION {channel mapping 0x3,
    // colour 0, optical, rear, primary box, jack, connected}.
    const uint32_t expected[9] = {36, 1, 0x3, 0, 5, 1, 0, 0, 1};
    ASSERT_EQ(jack.size(), sizeof(expected));
    EXPECT_EQ(std::memcmp(jack.data(), expected, sizeof(expected)), 0);
}

}  // namespace
