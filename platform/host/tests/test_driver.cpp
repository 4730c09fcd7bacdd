// The card host running the driver TiveoX, reached with cardctl as a client
// process would: the analog pair's private set, the low-latency channel,
// driver settings from the settings file, the machine requests, the HDMI
// controller's link and flash, and suspend and resume.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sndfile.h>

#include "host_process.h"
#include "host_test_util.h"
#include "ini_scramble.h"

namespace {

const std::string kLxAudio = "'{51D0011F-CC76-4A8B-9098-D637D44B60CD}' ";

class DriverHostTest : public ::testing::Test {
protected:
    // Starts the host with the driver on a board, with test hooks.
    void StartHost(const std::string& board, const std::vector<std::string>& extra = {},
                   const CHostProcess::Prepare& prepare = nullptr) {
        std::vector<std::string> args = {"--board", board, "--test-hooks"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(host.StartDriver(args, prepare));
        FindTopology();
    }

    void FindTopology() {
        topology = FilterPath(host, "topology", "\\aa_topology");
        ASSERT_FALSE(topology.empty());
    }

    std::string Run(const std::string& arguments) { return RunCardctl(host, arguments); }
    std::string Get(unsigned id, unsigned size) {
        return Run("get '" + topology + "' " + kLxAudio + std::to_string(id) + " --size " + std::to_string(size));
    }
    std::string Set(unsigned id, const std::string& hex) {
        return Run("set '" + topology + "' " + kLxAudio + std::to_string(id) + " " + hex);
    }

    // A property of the private set through a client's open filter. A GET
    // fills `value` (its size is the buffer); a SET sends it.
    static int32_t Property(cardhost::Client& client, uint64_t filter, uint32_t id, bool set,
                            std::vector<uint8_t>* value) {
        static const uint8_t kSet[16] = {0x1F, 0x01, 0xD0, 0x51, 0x76, 0xCC, 0x8B, 0x4A,
                                         0x90, 0x98, 0xD6, 0x37, 0xD4, 0x4B, 0x60, 0xCD};
        std::vector<uint8_t> property(24);
        const uint32_t idAndFlags[2] = {id, set ? 2u : 1u};
        std::memcpy(property.data(), kSet, sizeof(kSet));
        std::memcpy(property.data() + 16, idAndFlags, sizeof(idAndFlags));
        uint32_t information = 0;
        return client.DeviceControl(filter, 0x002F0003, property, value, &information);
    }
    // Registers (operation 1) or removes (0) an event handle for the driver's
    // notification key (class, code) through id 109.
    static int32_t RegisterEvent(cardhost::Client& client, uint64_t filter, uint64_t handle, uint32_t operation,
                                 uint32_t eventClass, uint32_t code) {
        std::vector<uint8_t> record(24);
        const uint32_t fields[4] = {operation, 0, code, eventClass};
        std::memcpy(record.data(), &handle, sizeof(handle));
        std::memcpy(record.data() + 8, fields, sizeof(fields));
        return Property(client, filter, 109, true, &record);
    }
    // How often the host has set `handle` for the client so far.
    static size_t Signalled(const cardhost::Client& client, uint64_t handle) {
        return size_t(std::count(client.Signals().begin(), client.Signals().end(), handle));
    }
    // Asks the host until `handle` has been set `times` times for the client
    // (work items run on the host's clock).
    static void AwaitSignal(cardhost::Client& client, uint64_t handle, size_t times) {
        std::vector<cardhost::InterfaceInfo> interfaces;
        WaitUntil([&] { return Signalled(client, handle) >= times || client.Enumerate({}, &interfaces) != 0; });
        ASSERT_EQ(Signalled(client, handle), times) << "event " << handle;
    }

    // The GPIO pins' output latch (0xA6).
    unsigned long Latch() {
        const std::string gpio = Run("machine gpio");
        return std::stoul(gpio.substr(gpio.find("latch ") + 6, 4), nullptr, 16);
    }

    CHostProcess host;
    std::string topology;
};

// The left channel of the last `seconds` of a recorded WAV file: its zero
// crossings and its peak; frames < 0 when the file cannot be read.
struct ToneHeard {
    sf_count_t frames = -1;
    int rate = 0;
    int crossings = 0;
    short peak = 0;
};
ToneHeard HearTone(const std::string& path, double seconds) {
    ToneHeard heard;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return heard;
    std::vector<short> samples(size_t(info.frames) * size_t(info.channels));
    sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    heard.frames = info.frames;
    heard.rate = info.samplerate;
    const size_t span = std::min(size_t(seconds * info.samplerate), size_t(info.frames));
    for (size_t frame = size_t(info.frames) - span + 1; frame < size_t(info.frames); ++frame) {
        const short before = samples[(frame - 1) * size_t(info.channels)];
        const short now = samples[frame * size_t(info.channels)];
        heard.crossings += (before < 0) != (now < 0);
        heard.peak = std::max<short>(heard.peak, now);
    }
    return heard;
}

// With ./run's defaults (no test hooks), the capture source given at start
// is what the driver's analog capture pin records: a 1 kHz tone, recorded at
// 48 kHz, crosses zero 2000 times a second.
TEST_F(DriverHostTest, TheCaptureSourceGivenAtStartIsWhatTheAnalogPinRecords) {
    ASSERT_TRUE(host.StartDriver({"--capture-source", "tone:1000"}));
    const std::string wave = FilterPath(host, "capture", "\\aa_wave");
    ASSERT_FALSE(wave.empty());
    const std::string recorded = host.Dir() + "/recorded.wav";
    std::string out;
    ASSERT_EQ(host.Cardctl("record '" + wave + "' 0 '" + recorded + "' 48000 --rate 48000", &out), 0) << out;
    // The last half second, past the recording's start.
    const ToneHeard heard = HearTone(recorded, 0.5);
    ASSERT_EQ(heard.frames, 48000);
    ASSERT_EQ(heard.rate, 48000);
    EXPECT_GT(heard.peak, 1000) << "the recording is silent";
    EXPECT_NEAR(heard.crossings, 1000, 4) << "zero crossings in half a second";
}

// With the loopback as capture source, a 1 kHz tone played at 48 kHz (the
// card plays it at its own 96 kHz) records as 1 kHz at 48 kHz and at
// 44.1 kHz. On the stepped clock: a host slower than real time would let the
// playback run dry on the wall clock.
TEST_F(DriverHostTest, ALoopbackRecordingKeepsThePitchAtEachRate) {
    ASSERT_TRUE(host.StartDriver({"--test-hooks", "--clock", "stepped", "--capture-source", "loopback"}));
    const std::string wave = FilterPath(host, "capture", "\\aa_wave");
    ASSERT_FALSE(wave.empty());
    const std::string tone = host.Dir() + "/tone.wav";
    {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        std::vector<short> samples(2 * 48000 * 3);
        for (size_t frame = 0; frame < samples.size() / 2; ++frame) {
            samples[2 * frame] = samples[2 * frame + 1] = short(8000 * std::sin(2 * M_PI * 1000.0 * frame / 48000.0));
        }
        SNDFILE* file = sf_open(tone.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        sf_writef_short(file, samples.data(), sf_count_t(samples.size() / 2));
        sf_close(file);
    }
    for (unsigned rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        const std::string recorded = host.Dir() + "/loopback.wav";
        const std::string script = host.Dir() + "/loopback.txt";
        std::ofstream(script) << "open p 2 pcm:48000:2:16\nfeed p " << tone << "\nrun p\nwait 200\n"
                              << "open r 0 pcm:" << rate << ":2:16\nrun r\nread r " << recorded << " " << rate / 2
                              << "\nclose r\nclose p\n";
        std::string out;
        ASSERT_EQ(host.Cardctl("session '" + wave + "' '" + script + "' 2>&1", &out), 0) << out;
        const ToneHeard heard = HearTone(recorded, 0.2);
        ASSERT_EQ(heard.frames, sf_count_t(rate / 2));
        EXPECT_GT(heard.peak, 1000) << "the recording is silent";
        EXPECT_NEAR(heard.crossings, 400, 4) << "zero crossings in 0.2 s";
    }
}

TEST_F(DriverHostTest, TheAnalogPairAnswersItsIdentityOnA101) {
    StartHost("A101");
    const std::string info = Get(1, 12);
    EXPECT_EQ(info.substr(8, 8), "275e01a1") << info;  // subsystem vendor and id
    EXPECT_EQ(Get(11, 8), "0600000009000000");
    Set(48, "09000000" + std::string(128, '0'));
    const std::string version = Get(48, 68);
    EXPECT_EQ(version.substr(8, 20), "546976656f582e535953") << version;  // "TiveoX.SYS"
}

TEST_F(DriverHostTest, ABandWriteReachesTheDspAndIsBackAfterARestart) {
    StartHost("A102");
    Set(1405, "0200000009000000efbeadde");
    const std::string dsp = Run("machine dsp");
    EXPECT_NE(dsp.find("0015 deadbeef"), std::string::npos) << dsp;
    EXPECT_NE(dsp.find("0068 deadbeef"), std::string::npos) << dsp;

    ASSERT_TRUE(host.Restart());
    const std::string gains = Get(1403, 40);
    EXPECT_EQ(gains.substr(72, 8), "efbeadde") << gains;
}

// What the start wrote, read back from the chip, a serial device and the GPIO
// pins: A104 starts with two speakers on the rear jack and its digital output
// switched on for the default 96 kHz mode.
TEST_F(DriverHostTest, MachineRequestsReadTheChipTheSerialDevicesAndTheGpio) {
    StartHost("A104");
    EXPECT_EQ(Run("machine register 0x70"), "70 22");
    EXPECT_EQ(Run("machine register 0xa8 2").substr(0, 6), "a8 01f");
    const std::string amplifier = Run("machine serial twowire 0x98");
    EXPECT_NE(amplifier.find("0010 000000fe"), std::string::npos) << amplifier;
    EXPECT_NE(amplifier.find("0011 000000fe"), std::string::npos) << amplifier;
    const std::string ac97 = Run("machine serial ac97 0");
    EXPECT_NE(ac97.find("007c "), std::string::npos) << ac97;
    // The relay and anti-pop bits move on the host's own clock; the board's
    // direction bits are fixed.
    const std::string gpio = Run("machine gpio");
    EXPECT_EQ(gpio.substr(0, 7), "levels ") << gpio;
    EXPECT_NE(gpio.find(" direction 01f"), std::string::npos) << gpio;

    std::string out;
    EXPECT_NE(host.Cardctl("machine serial spi 0x44", &out), 0) << "no device there";
    EXPECT_NE(host.Cardctl("machine register 0xff 2", &out), 0) << "past the register space";
}

// The record-source list through the private set: the size, the list, and a
// selection answered once.
TEST_F(DriverHostTest, TheRecordSourceListAnswersThroughCardctl) {
    StartHost("A101");
    EXPECT_EQ(Get(42, 4), "58000000");
    EXPECT_EQ(Get(42, 88).substr(0, 56), "00000000010000000000000006000000000000000000000002000000");
    Set(44, "000000000000000004000000");
    EXPECT_EQ(Get(44, 20), "0000000000000000040000000800000008000000");
    std::string out;
    EXPECT_NE(host.Cardctl("get '" + topology + "' " + kLxAudio + "44 --size 20", &out), 0) << out;
}

// A microphone of the analog topology as a client finds it: the input of the
// recording multiplexer its record chain ends at, and its boost and
// mono-to-stereo switch nodes.
struct Microphone {
    uint32_t position = 0;
    uint32_t boost = UINT32_MAX;
    uint32_t toStereo = UINT32_MAX;
};

// The recording multiplexer's node and the microphones whose boost and
// switch nodes a client finds by their names, each followed downstream to
// the multiplexer's input it records through.
struct MicrophoneTopology {
    uint32_t mux = UINT32_MAX;
    std::vector<Microphone> microphones;
};

MicrophoneTopology FindMicrophones(cardhost::Client& client, uint64_t filter) {
    const std::string topologySet = "{720D4AC0-7533-11D0-A5D6-28DB04C10000}";
    const std::string audioSet = "{45FFAAA0-6E1B-11D0-BCF2-444553540000}";
    constexpr uint32_t kNodes = 1, kConnections = 2, kName = 3;
    constexpr uint32_t kMuxSource = 12;
    constexpr uint32_t kFilterNode = UINT32_MAX;
    MicrophoneTopology found;
    // KSMULTIPLE_ITEM {size, count}, then the items.
    const auto items = [&](uint32_t id, size_t itemBytes) {
        std::vector<uint8_t> value(8192);
        EXPECT_EQ(KsProperty(client, filter, topologySet, id, 1, &value), 0) << "topology property " << id;
        uint32_t count = 0;
        if (value.size() >= 8) {
            std::memcpy(&count, value.data() + 4, sizeof(count));
        }
        value.erase(value.begin(), value.begin() + std::min<size_t>(8, value.size()));
        value.resize(std::min(value.size(), count * itemBytes));
        return value;
    };
    const std::vector<uint8_t> nodes = items(kNodes, 16);
    const std::vector<uint8_t> links = items(kConnections, 16);
    const size_t nodeCount = nodes.size() / 16;
    for (uint32_t node = 0; node < nodeCount && found.mux == UINT32_MAX; ++node) {
        std::vector<uint8_t> position(4);
        if (KsProperty(client, filter, audioSet, kMuxSource, 1 | 0x10000000u, &position, {node, 0}) == 0) {
            found.mux = node;
        }
    }
    // Where a node's signal enters the multiplexer, following the links
    // downstream; 0 when it never does.
    const auto muxInput = [&](uint32_t start) -> uint32_t {
        std::vector<uint32_t> frontier = {start};
        std::vector<bool> seen(nodeCount, false);
        while (!frontier.empty()) {
            const uint32_t node = frontier.back();
            frontier.pop_back();
            for (size_t at = 0; at + 16 <= links.size(); at += 16) {
                uint32_t link[4];
                std::memcpy(link, links.data() + at, sizeof(link));
                if (link[0] != node || link[2] == kFilterNode || link[2] >= nodeCount || seen[link[2]]) {
                    continue;
                }
                if (link[2] == found.mux) {
                    return link[3];
                }
                seen[link[2]] = true;
                frontier.push_back(link[2]);
            }
        }
        return 0;
    };
    for (uint32_t node = 0; node < nodeCount; ++node) {
        std::vector<uint8_t> name(256);
        if (KsProperty(client, filter, topologySet, kName, 1, &name, {node, 0}) != 0) {
            continue;
        }
        std::string text;
        for (size_t at = 0; at + 1 < name.size() && name[at] != 0; at += 2) {
            text += char(name[at]);
        }
        const bool boost = text == "Microphone Boost";
        if (!boost && text != "Mono to Stereo") {
            continue;
        }
        const uint32_t position = muxInput(node);
        auto microphone = std::find_if(found.microphones.begin(), found.microphones.end(),
                                       [&](const Microphone& m) { return m.position == position; });
        if (microphone == found.microphones.end()) {
            microphone = found.microphones.insert(found.microphones.end(), Microphone{position});
        }
        (boost ? microphone->boost : microphone->toStereo) = node;
    }
    return found;
}

// The DSP's parameter slots and values as `cardctl machine dsp` prints them.
std::map<uint32_t, uint32_t> DspSlots(const std::string& dump) {
    std::map<uint32_t, uint32_t> slots;
    std::istringstream lines(dump);
    std::string slot, value;
    while (lines >> slot >> value) {
        slots[uint32_t(std::stoul(slot, nullptr, 16))] = uint32_t(std::stoul(value, nullptr, 16));
    }
    return slots;
}

// On the DSP boards a microphone chosen as the record source takes its
// mono-to-stereo switch to the DSP's microphone switch (slot 0x15B: 1 on,
// 2 off) and its boost to the four boost words (0x653160EB boosted,
// 0x20000000 not). The switches are set while another source records, so
// only the change of source carries them; each change is read back with
// `cardctl machine dsp`.
TEST_F(DriverHostTest, EachMicrophoneRecordSourceTakesItsSwitchAndBoostToTheDsp) {
    const std::string audioSet = "{45FFAAA0-6E1B-11D0-BCF2-444553540000}";
    constexpr uint32_t kMuxSource = 12, kAgc = 21;
    constexpr uint32_t kNode = 0x10000000u;
    constexpr uint32_t kBoosted = 0x653160EB, kUnity = 0x20000000;
    for (const char* board : {"A101", "A102"}) {
        SCOPED_TRACE(board);
        CHostProcess machine;
        ASSERT_TRUE(machine.StartDriver({"--board", board, "--test-hooks"}));
        cardhost::Client client;
        ASSERT_TRUE(machine.Connect(&client));
        const uint64_t filter = OpenFilter(client, "\\aa_topology");
        ASSERT_NE(filter, 0u);
        const MicrophoneTopology topology = FindMicrophones(client, filter);
        ASSERT_NE(topology.mux, UINT32_MAX) << "no recording multiplexer";
        ASSERT_EQ(topology.microphones.size(), 2u) << "the rear and the front microphone";
        for (const Microphone& microphone : topology.microphones) {
            ASSERT_GT(microphone.position, 1u) << "a microphone's chain reaches the multiplexer";
            ASSERT_NE(microphone.boost, UINT32_MAX);
            ASSERT_NE(microphone.toStereo, UINT32_MAX);
        }
        const auto select = [&](uint32_t position) {
            std::vector<uint8_t> value(4);
            std::memcpy(value.data(), &position, sizeof(position));
            ASSERT_EQ(KsProperty(client, filter, audioSet, kMuxSource, 2 | kNode, &value, {topology.mux, 0}), 0)
                << "position " << position;
        };
        const auto setSwitch = [&](uint32_t node, uint32_t on) {
            std::vector<uint8_t> value(4);
            std::memcpy(value.data(), &on, sizeof(on));
            ASSERT_EQ(NodeProperty(client, filter, audioSet, kAgc, 2, &value, node, 0), 0) << "node " << node;
        };

        // The first input is no microphone's; there the first microphone
        // is given boost and switch on, the second both off.
        select(1);
        const Microphone& on = topology.microphones[0];
        const Microphone& off = topology.microphones[1];
        setSwitch(on.boost, 1);
        setSwitch(on.toStereo, 1);
        setSwitch(off.boost, 0);
        setSwitch(off.toStereo, 0);
        struct Change {
            const Microphone* microphone;
            uint32_t toStereo;
            uint32_t boost;
        };
        const Change changes[] = {{&on, 1, kBoosted}, {&off, 2, kUnity}, {&on, 1, kBoosted}};
        for (const Change& change : changes) {
            SCOPED_TRACE(change.microphone->position);
            select(change.microphone->position);
            const std::map<uint32_t, uint32_t> dsp = DspSlots(RunCardctl(machine, "machine dsp"));
            const auto slot = [&](uint32_t index) {
                const auto it = dsp.find(index);
                return it != dsp.end() ? it->second : UINT32_MAX;
            };
            std::printf("%s, input %u: 015b %08x, 0120 %08x, 0121 %08x, 013a %08x, 013d %08x\n", board,
                        change.microphone->position, slot(0x15B), slot(0x120), slot(0x121), slot(0x13A), slot(0x13D));
            EXPECT_EQ(slot(0x15B), change.toStereo) << "the microphone switch";
            for (uint32_t boost : {0x120u, 0x121u, 0x13Au, 0x13Du}) {
                EXPECT_EQ(slot(boost), change.boost) << std::hex << "boost word 0x" << boost;
            }
        }
        EXPECT_EQ(client.Close(filter), 0);
        EXPECT_EQ(machine.Stop(), 0) << machine.Output();
    }
}

// The effect parameter nodes through the private set: round trips, the
// two-step bass GET, refusals and the values after a restart.
TEST_F(DriverHostTest, ParameterNodesAnswerAndKeepTheirValuesAcrossARestart) {
    StartHost("A101");
    const std::string volumes = "0000ffff0000feff0000fdff0000fcff0000fbff0000faff0000f9ff0000f8ff0000000000000000";
    const std::string neo = "01000000020000000000003f05000000";
    const std::string echo =
        "00000000"
        "00000000"
        "01000000"
        "00000000"
        "0000a040"
        "00000042"
        "00002040"
        "00008042"
        "0f000004"
        "03000000";
    Set(3, volumes);
    Set(38, neo);
    Set(64, "03000000");
    Set(36, "02000000000000000100000000000000");
    Set(100, echo);
    auto refused = [&](const std::string& arguments, const char* status) {
        std::string out;
        // The status goes to standard error.
        EXPECT_NE(host.Cardctl(arguments + " 2>&1", &out), 0) << arguments;
        EXPECT_NE(out.find(status), std::string::npos) << arguments << ": " << out;
    };
    const std::string set = "set '" + topology + "' " + kLxAudio;
    refused(set + "64 03000000", "0xC0000001");                             // the same level again
    refused(set + "100 " + echo.substr(0, 78), "0xC0000001");               // 39 bytes
    refused(set + "100 " + echo + "00", "0xC0000001");                      // 41 bytes
    refused(set + "100 " + echo.substr(0, 72) + "33000000", "0xC000000D");  // a 51 ms delay
    refused(set + "36 03000000000000000100000000000000", "0xC000000D");     // no size for the LFE
    refused(set + "38 0100000002000000000000", "0xC0000001");               // short
    refused(set + "36 02000000020000000100000000000000", "0xC000000D");     // an unknown kind

    ASSERT_TRUE(host.Restart());
    FindTopology();
    EXPECT_EQ(Get(3, 40), volumes);
    EXPECT_EQ(Get(38, 16), neo);
    EXPECT_EQ(Get(64, 4), "03000000");
    EXPECT_EQ(Get(100, 40), echo);
    Set(36, "08000080010000000000000000000000");
    EXPECT_EQ(Get(36, 16), "08000000010000000100000000000000");
    std::string out;
    EXPECT_NE(host.Cardctl("get '" + topology + "' " + kLxAudio + "36 --size 16", &out), 0) << "a second GET";
    Set(36, "02000080000000000000000000000000");
    EXPECT_EQ(Get(36, 16), "02000000000000000100000000000000") << "the centre's size survived";
}

TEST_F(DriverHostTest, WithoutFlexBassThereIsNoBassNode) {
    StartHost("A101", {"--driver-setting", "DisableFlexBass:1"});
    std::string out;
    EXPECT_NE(host.Cardctl("set '" + topology + "' " + kLxAudio + "36 08000080010000000000000000000000 2>&1", &out), 0);
    EXPECT_NE(out.find("0xC000000D"), std::string::npos) << out;
}

TEST_F(DriverHostTest, MachineRequestsNeedTestHooks) {
    ASSERT_TRUE(host.StartDriver({"--board", "A102"}));
    cardhost::Client client;
    ASSERT_TRUE(host.Connect(&client));
    std::vector<uint8_t> data;
    EXPECT_EQ(client.Machine(cardhost::MachineOp::DspParameters, 0, 0, &data), int32_t(0xC0000022));
    EXPECT_EQ(client.Machine(cardhost::MachineOp::PlugJack, 0, 1), int32_t(0xC0000022));
    EXPECT_TRUE(data.empty());
}

TEST_F(DriverHostTest, UvekSysFromTheSettingsFileAnswersHello) {
    StartHost("A101", {"--driver-setting", "UvekSys:1"});
    // Group 0, command 0, set; payload: hello version 1 with 24 data bytes.
    const std::string request =
        "0000000000000000000000000000000002000000240000000100000001000000180000005556454b" + std::string(40, '0');
    const std::string answer = Run("ioctl '" + topology + "' 0x22208C --in " + request + " --out 60");
    ASSERT_EQ(answer.size(), 120u) << answer;
    const std::string data = answer.substr(72);
    EXPECT_EQ(data.substr(0, 8), "5556454b");
    EXPECT_EQ(data.substr(8, 8), "01000005");
    EXPECT_EQ(data.substr(16, 32), "1f01d05176cc8b4a9098d637d44b60cd");
}

// A client's event registered through the private set is set when a jack is
// plugged into the card; another client removing the same handle value
// leaves it, and it goes with its client.
TEST_F(DriverHostTest, AJackPlugReachesTheEventAClientRegistered) {
    StartHost("A102");
    cardhost::Client first;
    cardhost::Client second;
    ASSERT_TRUE(host.Connect(&first));
    ASSERT_TRUE(host.Connect(&second));
    uint64_t filterA = 0;
    uint64_t filterB = 0;
    ASSERT_EQ(first.Open(topology, &filterA), 0);
    ASSERT_EQ(second.Open(topology, &filterB), 0);

    constexpr uint64_t kHandle = 0x2A8;
    ASSERT_EQ(RegisterEvent(first, filterA, kHandle, 1, 1, 3), 0);
    ASSERT_EQ(RegisterEvent(second, filterB, kHandle, 1, 1, 3), 0);
    ASSERT_EQ(RegisterEvent(second, filterB, kHandle, 0, 1, 3), 0);

    ASSERT_EQ(first.Machine(cardhost::MachineOp::PlugJack, 0, 1), 0);
    // The work item runs on the host's clock; ask until the signal is in.
    std::vector<cardhost::InterfaceInfo> interfaces;
    WaitUntil([&] { return !first.Signals().empty() || first.Enumerate({}, &interfaces) != 0; });
    EXPECT_EQ(first.Signals(), std::vector<uint64_t>{kHandle});
    second.Enumerate({}, &interfaces);
    EXPECT_TRUE(second.Signals().empty()) << "the second client removed its own registration";
    EXPECT_NE(Get(45, 20).substr(24, 2), "00") << "the jack status reports the plug";
}

// A WAV file of a signal whose samples all differ: a played span dropped or
// repeated shows.
void WriteRampWav(const std::string& path, int rate, int channels, int subtype, int frames) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | subtype;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << path;
    std::vector<int32_t> samples(size_t(frames) * size_t(channels));
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = int32_t(uint32_t(0x01234500u + 0x00F0A300u * uint32_t(i + 1)));
    }
    sf_writef_int(file, samples.data(), frames);
    sf_close(file);
}

std::vector<int32_t> ReadWav(const std::string& path, SF_INFO* info) {
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, info);
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr) {
        return {};
    }
    std::vector<int32_t> samples(size_t(info->frames) * size_t(info->channels));
    sf_readf_int(file, samples.data(), info->frames);
    sf_close(file);
    return samples;
}

std::string WavePath(CHostProcess& host) {
    return FilterPath(host, "render", "\\aa_wave");
}

// The settings that run the effect engine at a WAV's own rate, depth and
// channel count, with the bass manager's crossover and delays (on by
// default) off: every effect off.
std::vector<std::string> EngineFormatSettings(int rate, int bits, int channels) {
    const int digitalOut = rate == 44100 ? 2 : rate == 96000 ? 64 : 1;
    const int speakers = channels == 6 ? 6 : channels == 8 ? 7 : 4;
    std::vector<std::string> args;
    for (const std::string& setting :
         {"SpDigitalOut:" + std::to_string(digitalOut), "PcmBitDepth:" + std::to_string(bits),
          "SpeakerConfig:" + std::to_string(speakers), std::string("BassManagement:0"),
          std::string("SpeakerCompensation:0")}) {
        args.insert(args.end(), {"--driver-setting", setting});
    }
    return args;
}

// The settings with the machine's clock stepped: a play's signal then
// depends on the requests alone.
std::vector<std::string> Stepped(std::vector<std::string> args) {
    args.insert(args.end(), {"--clock", "stepped"});
    return args;
}

// Plays `source` into the first render pin of `wave` that takes it and
// returns what channel 0 played from its first non-silent sample on.
std::vector<int32_t> PlayAndTake(CHostProcess& host, const std::string& wave, const std::string& source,
                                 SF_INFO* playedInfo) {
    std::string out;
    EXPECT_GE(PlayingPin(host, wave, source, &out), 0) << out;
    const std::string path = host.Dir() + "/played.wav";
    EXPECT_EQ(host.Cardctl("machine played 0 " + path, &out), 0) << out;
    std::vector<int32_t> got = ReadWav(path, playedInfo);
    PrintDigest("channel 0 played", got.data(), got.size() * sizeof(int32_t));
    size_t start = 0;
    while (start < got.size() && got[start] == 0) {
        ++start;
    }
    got.erase(got.begin(), got.begin() + ptrdiff_t(start));
    return got;
}

// One register of the card's chip, as the host reads it.
unsigned RegisterByte(CHostProcess& host, unsigned offset) {
    std::string out;
    EXPECT_EQ(host.Cardctl("machine register " + std::to_string(offset), &out), 0) << out;
    return unsigned(std::stoul(out.substr(out.find(' ') + 1), nullptr, 16));
}

// Application audio on the analog wave pin plays through the effect engine.
// With every effect off and the engine at the file's own format, what the
// card plays is the file, sample for sample, and the chip and the DACs are
// set for that format: channel pairs, output pair routing, width, rate.
TEST_F(DriverHostTest, WavsPlayedIntoTheAnalogWavePinComeOutOfChannelZeroUnchanged) {
    struct Format {
        int rate;
        int channels;
        int subtype;
        int bits;
        unsigned rateCode;
    };
    const Format formats[] = {
        {44100, 2, SF_FORMAT_PCM_16, 16, 1}, {48000, 2, SF_FORMAT_PCM_16, 16, 2}, {48000, 6, SF_FORMAT_PCM_16, 16, 2}};
    for (const char* board : {"A101", "A104"}) {
        SCOPED_TRACE(board);
        for (const Format& format : formats) {
            SCOPED_TRACE(std::to_string(format.rate) + " Hz, " + std::to_string(format.channels) + " channels");
            if (host.Pid() > 0) {
                host.Stop();
            }
            StartHost(board, Stepped(EngineFormatSettings(format.rate, format.bits, format.channels)));
            const std::string wave = WavePath(host);
            ASSERT_FALSE(wave.empty());
            const std::string source = host.Dir() + "/source.wav";
            WriteRampWav(source, format.rate, format.channels, format.subtype, format.rate / 5);
            SF_INFO sourceInfo{};
            const std::vector<int32_t> expected = ReadWav(source, &sourceInfo);
            SF_INFO playedInfo{};
            const std::vector<int32_t> got = PlayAndTake(host, wave, source, &playedInfo);
            ASSERT_EQ(playedInfo.samplerate, format.rate);
            ASSERT_EQ(playedInfo.channels, format.channels);
            ASSERT_GE(got.size(), expected.size()) << "the whole file did not play";
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()))
                << "the played signal differs from the file";

            EXPECT_EQ(RegisterByte(host, 0x43) & 3, unsigned(format.channels / 2 - 1));
            EXPECT_EQ(RegisterByte(host, 0xC1), format.channels > 4 ? 0xD8u : 0xE4u);
            EXPECT_EQ((RegisterByte(host, 0x4B) >> 2) & 3, 0u) << "16-bit samples";
            const unsigned serialFormat = RegisterByte(host, 0x60);
            EXPECT_EQ(serialFormat >> 6, 0u) << "16-bit samples";
            EXPECT_EQ(serialFormat & 7, format.rateCode);
            if (std::string(board) == "A104") {
                const std::string dac = Run("machine serial twowire 0x9c");
                EXPECT_NE(dac.find("0016 00000010"), std::string::npos) << dac;
                EXPECT_NE(dac.find(format.rate == 44100 ? "0002 00000042" : "0002 00000002"), std::string::npos) << dac;
                const unsigned auxFormat = RegisterByte(host, 0x62) & 0x37;
                EXPECT_EQ(auxFormat, format.rate == 44100 ? 1u : 2u);
                EXPECT_EQ(serialFormat & 8, 0u);
            }
        }
    }
}

// The engine mixes at 48 kHz whatever the card's rate; at 96 kHz its output
// stage doubles the rate with a 36-tap half-band filter. Below is that stage
// run offline on the mix of one 48 kHz voice of 16-bit samples at full
// volume: each mixed frame gives the filter's value half-way to the next
// frame and then the mixed sample 17 frames back, and a sample goes out as
// 24 bits (truncated, clipped) in the top of a 32-bit word.
std::vector<int32_t> DoubledAt32Bits(const std::vector<int32_t>& source, int channels) {
    static const float kHalfBand[18] = {
        -6.45986029e-06f, 4.39219912e-05f, -0.000144555204f, 0.000363999192f, -0.000784948352f, 0.00152267446f,
        -0.00273014139f,  0.00460334076f,  -0.00738883438f,  0.0113980426f,   -0.0170379393f,   0.0248792991f,
        -0.0358130336f,   0.0514326319f,   -0.0750921518f,   0.115522794f,    -0.204926863f,    0.634159148f};
    // A voice at full volume mixes at 65,535 / 65,536.
    const float kVoiceGain = 65535.0f * (1.0f / 65536.0f);
    auto word = [](float value) {
        const float scaled = value * 256.0f;
        const int32_t v = scaled >= 8388607.0f ? 8388607 : scaled <= -8388608.0f ? -8388608 : int32_t(scaled);
        return int32_t(uint32_t(v) << 8);
    };
    const size_t frames = source.size() / size_t(channels);
    std::vector<int32_t> doubled(source.size() * 2);
    for (int c = 0; c < channels; ++c) {
        // 35 frames of silence before the stream, as the stage starts.
        std::vector<float> x(35, 0.0f);
        for (size_t n = 0; n < frames; ++n) {
            x.push_back(kVoiceGain * float(source[n * size_t(channels) + size_t(c)] >> 16));
        }
        for (size_t n = 0; n < frames; ++n) {
            const float* window = &x[n];
            float sum = 0.0f;
            for (int k = 0; k < 18; ++k) {
                sum += kHalfBand[k] * (window[k] + window[35 - k]);
            }
            doubled[(2 * n) * size_t(channels) + size_t(c)] = word(sum);
            doubled[(2 * n + 1) * size_t(channels) + size_t(c)] = word(window[18]);
        }
    }
    return doubled;
}

// At the default output format, 96 kHz and 32 bits, the card plays what the
// output stage makes of a 48 kHz file: the offline model above, sample for
// sample, on both boards, stereo and six channels. (A 96 kHz file cannot come
// out unchanged: the engine takes it down to its 48 kHz mix first.)
TEST_F(DriverHostTest, AtTheDefault96kHzThePlayedSignalIsTheOutputStagesDoubling) {
    for (const char* board : {"A101", "A104"}) {
        SCOPED_TRACE(board);
        for (int channels : {2, 6}) {
            SCOPED_TRACE(std::to_string(channels) + " channels");
            if (host.Pid() > 0) {
                host.Stop();
            }
            std::vector<std::string> settings = EngineFormatSettings(48000, 16, channels);
            // Only the speakers and the effects: the output format stays at its default.
            settings.erase(settings.begin(), settings.begin() + 4);
            StartHost(board, Stepped(settings));
            const std::string wave = WavePath(host);
            ASSERT_FALSE(wave.empty());
            // Seeded noise within ±12,000: the doubled signal stays below
            // full scale, so the stage's peak limiter leaves it alone.
            const std::string source = host.Dir() + "/source.wav";
            const int frames = 48000 / 5;
            std::vector<short> samples(size_t(frames) * size_t(channels));
            uint32_t seed = 99;
            for (short& sample : samples) {
                seed = seed * 1103515245u + 12345u;
                sample = short(int((seed >> 8) % 24001) - 12000);
            }
            SF_INFO info{};
            info.samplerate = 48000;
            info.channels = channels;
            info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
            SNDFILE* file = sf_open(source.c_str(), SFM_WRITE, &info);
            ASSERT_NE(file, nullptr);
            sf_writef_short(file, samples.data(), frames);
            sf_close(file);
            SF_INFO sourceInfo{};
            std::vector<int32_t> expected = DoubledAt32Bits(ReadWav(source, &sourceInfo), channels);
            // The card's first sounding frame is the model's first one.
            size_t start = 0;
            while (start < expected.size() && expected[start] == 0) {
                ++start;
            }
            expected.erase(expected.begin(), expected.begin() + ptrdiff_t(start));
            SF_INFO playedInfo{};
            const std::vector<int32_t> got = PlayAndTake(host, wave, source, &playedInfo);
            ASSERT_EQ(playedInfo.samplerate, 96000);
            ASSERT_EQ(playedInfo.channels, channels);
            ASSERT_GE(got.size(), expected.size()) << "the whole file did not play";
            const auto differs = std::mismatch(expected.begin(), expected.end(), got.begin());
            EXPECT_TRUE(differs.first == expected.end())
                << "sample " << (differs.first - expected.begin()) << ": the model gives " << *differs.first
                << ", the card played " << *differs.second;
            const unsigned serialFormat = RegisterByte(host, 0x60);
            EXPECT_EQ(serialFormat & 7, 5u) << "96 kHz";
            EXPECT_EQ(serialFormat >> 6, std::string(board) == "A101" ? 2u : 3u) << "32-bit samples";
        }
    }
}

// Vocal cancel at 100 % through the private set: both channels of what the
// card plays carry the file's right minus left, sample for sample.
TEST_F(DriverHostTest, VocalCancelAtFullLevelPlaysRightMinusLeftOnBothChannels) {
    StartHost("A101", Stepped(EngineFormatSettings(48000, 16, 2)));
    // Items: 0 karaoke on, 3 vocal cancel on, 4 its level (100).
    Set(16, "0000000001000000");
    Set(16, "0300000001000000");
    Set(16, "0400000064000000");

    // Within half of full scale, so that right minus left never clips.
    const int frames = 48000 / 5;
    std::vector<short> samples;
    std::vector<int32_t> expected;
    uint32_t seed = 7;
    for (int n = 0; n < frames; ++n) {
        seed = seed * 1103515245u + 12345u;
        const short left = short(int(seed >> 16) % 16000);
        seed = seed * 1103515245u + 12345u;
        const short right = short(n == 0 ? left + 1 : int(seed >> 16) % 16000 - 8000);
        samples.insert(samples.end(), {left, right});
        const int32_t difference = int32_t(right - left) * 65536;
        expected.insert(expected.end(), {difference, difference});
    }
    const std::string source = host.Dir() + "/voice.wav";
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(source.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    sf_writef_short(file, samples.data(), frames);
    sf_close(file);

    SF_INFO playedInfo{};
    const std::vector<int32_t> got = PlayAndTake(host, WavePath(host), source, &playedInfo);
    ASSERT_GE(got.size(), expected.size()) << "the whole file did not play";
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()))
        << "the card does not play right minus left on both channels";
}

std::string Hex(const std::vector<uint8_t>& bytes);

// A pin session on the analog render pin with a mono voice on the 3D node
// (the wave filter has it below kernel 6): after the listener's allocation,
// a source to the front right plays louder on the right with the left
// lagging by the delay of its azimuth (44.1 kHz table, scaled to the output
// rate); the mirrored position mirrors both; at 90 degrees the pan law
// leaves the left silent.
TEST_F(DriverHostTest, APositioned3DVoicePlaysLouderAndEarlierOnItsSide) {
    std::vector<std::string> args = EngineFormatSettings(48000, 16, 2);
    args.insert(args.end(), {"--kernel-version", "5.1.2600"});
    StartHost("A101", Stepped(args));
    const std::string wave = WavePath(host);
    ASSERT_FALSE(wave.empty());
    const int frames = 44100 / 2;
    std::vector<short> noise;
    uint32_t seed = 1;
    for (int n = 0; n < frames; ++n) {
        seed = seed * 1103515245u + 12345u;
        noise.push_back(short(int((seed >> 16) % 16000) - 8000));
    }
    const std::string source = host.Dir() + "/noise.wav";
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(source.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    sf_writef_short(file, noise.data(), frames);
    sf_close(file);

    struct Case {
        float x, z;
        double lag;  // left behind right, in output samples
        bool leftSilent;
    } cases[] = {
        {24.0f, 45.0f, 9 * 48000.0 / 44100.0, false},
        {-24.0f, 45.0f, -9 * 48000.0 / 44100.0, false},
        {1.0f, 0.0f, 0.0, true},
    };
    const std::string listener = "{437B3414-D060-11D0-8583-00C04FD9BAF3}";
    const std::string buffer = "{437B3411-D060-11D0-8583-00C04FD9BAF3}";
    // The 3D node follows the capture converter and the volume node; the
    // instance names listener 8.
    const std::string node = " --node 2 --instance 08000000\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        const float position[3] = {c.x, 0.0f, c.z};
        std::vector<uint8_t> bytes(sizeof(position));
        std::memcpy(bytes.data(), position, sizeof(position));
        const std::string script = host.Dir() + "/session.txt";
        std::ofstream(script) << "open v 2 pcm:44100:1:16\n"
                              << "set v " << listener << " 8 01000000" << node << "set v " << buffer << " 1 "
                              << Hex(bytes) << node << "feed v " << source << "\nrun v\ndrain v\nwait 60\nclose v\n";
        std::string out;
        ASSERT_EQ(host.Cardctl("machine played 0 " + host.Dir() + "/before.wav", &out), 0) << out;
        ASSERT_EQ(host.Cardctl("session '" + wave + "' '" + script + "' 2>&1", &out), 0) << out;
        const std::string played = host.Dir() + "/played.wav";
        ASSERT_EQ(host.Cardctl("machine played 0 " + played, &out), 0) << out;
        SF_INFO playedInfo{};
        const std::vector<int32_t> all = ReadWav(played, &playedInfo);
        ASSERT_EQ(playedInfo.channels, 2);
        ASSERT_EQ(playedInfo.samplerate, 48000);
        size_t start = 0;
        while (start < all.size() && all[start] == 0) {
            ++start;
        }
        start /= 2;
        // 100 ms from 200 ms on: well after the panner's crossfade.
        const size_t first = start + 9600;
        const size_t count = 4800;
        ASSERT_GE(all.size() / 2, first + count + 30) << "the voice did not play";
        double left = 0, right = 0;
        for (size_t i = first; i < first + count; ++i) {
            left += double(all[2 * i] >> 16) * (all[2 * i] >> 16);
            right += double(all[2 * i + 1] >> 16) * (all[2 * i + 1] >> 16);
        }
        if (c.leftSilent) {
            EXPECT_EQ(left, 0.0);
            EXPECT_GT(right, 0.0);
            continue;
        }
        EXPECT_GT(c.x > 0 ? right : left, 2 * (c.x > 0 ? left : right));
        int best = 0;
        double bestCorrelation = -1e300;
        for (int lag = -30; lag <= 30; ++lag) {
            double sum = 0;
            for (size_t i = first; i < first + count; ++i) {
                sum += double(all[2 * (i + lag)] >> 16) * (all[2 * i + 1] >> 16);
            }
            if (sum > bestCorrelation) {
                bestCorrelation = sum;
                best = lag;
            }
        }
        EXPECT_NEAR(c.lag, best, 1.0);
    }
}

// The machine sleeps and wakes as the system makes it: the card loses what
// the driver wrote while asleep, a playing WAV goes on through twenty cycles,
// the device answers as before and plays again afterwards.
TEST_F(DriverHostTest, SuspendAndResumeThroughTheHostLeaveA101Working) {
    StartHost("A101");
    const std::string wave = WavePath(host);
    ASSERT_FALSE(wave.empty());
    const std::string source = host.Dir() + "/source.wav";
    WriteRampWav(source, 48000, 2, SF_FORMAT_PCM_16, 48000 / 5);
    const int pin = PlayingPin(host, wave, source);
    ASSERT_GE(pin, 0) << "no render pin played the file";
    const std::string identity = Get(1, 12);
    const std::string capabilities = Get(11, 8);
    const std::string enable = Run("machine register 0x44 2");
    ASSERT_NE(enable, "44 0000") << "the driver enabled no interrupt";

    Run("machine suspend");
    EXPECT_EQ(Run("machine register 0x44 2"), "44 0000") << "the card kept its power";
    std::string out;
    EXPECT_NE(host.Cardctl("machine suspend", &out), 0) << "asleep already";
    Run("machine resume");
    EXPECT_NE(host.Cardctl("machine resume", &out), 0) << "awake already";

    WriteRampWav(source, 48000, 2, SF_FORMAT_PCM_16, 48000);
    int played = -1;
    std::string playOut;
    std::jthread player(
        [&] { played = host.Cardctl("play '" + wave + "' " + std::to_string(pin) + " " + source, &playOut); });
    for (int cycle = 0; cycle < 20; ++cycle) {
        Run("machine cycle");
    }
    player.join();
    EXPECT_EQ(played, 0) << playOut;
    EXPECT_EQ(Get(1, 12), identity);
    EXPECT_EQ(Get(11, 8), capabilities);
    EXPECT_EQ(PlayingPin(host, wave, source), pin) << "the device plays after the cycles";
}

// The flash of the HDMI controller as a test reads and changes it; boards
// without the controller have none.
TEST_F(DriverHostTest, TheFlashImageIsReadWrittenAndCorruptedThroughTheHost) {
    StartHost("A108");
    std::vector<char> image(16384);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = char(i * 7 + i / 256);
    }
    const std::string written = host.Dir() + "/image.bin";
    const std::string read = host.Dir() + "/read.bin";
    auto readBack = [&] {
        Run("machine flash read " + read);
        std::vector<char> bytes(20000);
        FILE* file = std::fopen(read.c_str(), "rb");
        EXPECT_NE(file, nullptr);
        bytes.resize(file != nullptr ? std::fread(bytes.data(), 1, bytes.size(), file) : 0);
        if (file != nullptr) {
            std::fclose(file);
        }
        return bytes;
    };
    auto write = [&](const std::vector<char>& bytes) {
        FILE* file = std::fopen(written.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    };
    EXPECT_EQ(readBack(), std::vector<char>(16384, char(0xFF))) << "an erased flash";
    write(image);
    Run("machine flash write " + written);
    EXPECT_EQ(readBack(), image);
    write({'a', 'b'});
    Run("machine flash write " + written + " 16382");
    Run("machine flash corrupt 5 0x01");
    image[5] ^= 1;
    image[16382] = 'a';
    image[16383] = 'b';
    EXPECT_EQ(readBack(), image);

    std::string out;
    for (const std::string& refused :
         {"machine flash write " + written + " 16383", std::string("machine flash corrupt 16384"),
          std::string("machine flash corrupt 0 0"), std::string("machine flash corrupt 0 0x100")}) {
        EXPECT_NE(host.Cardctl(refused, &out), 0) << refused;
    }
    EXPECT_EQ(readBack(), image) << "a refused request changed the flash";

    host.Stop();
    StartHost("A101");
    EXPECT_NE(host.Cardctl("machine flash read " + read, &out), 0) << "A101 has no controller";
}

// The HDMI controller heard the start's power-on message and the format of
// a stream played on A108; its line's faults are set and refused as asked.
TEST_F(DriverHostTest, TheHdmiControllerAnswersItsMessagesStateAndFaults) {
    StartHost("A108");
    EXPECT_EQ(Run("machine hdmi messages"), "0 OK fbef74010160");
    EXPECT_EQ(Run("machine hdmi messages 1"), "");
    const std::string wave = WavePath(host);
    const std::string source = host.Dir() + "/source.wav";
    WriteRampWav(source, 96000, 2, SF_FORMAT_PCM_16, 96000 / 10);
    ASSERT_GE(PlayingPin(host, wave, source), 0);
    const std::string state = Run("machine hdmi state");
    EXPECT_EQ(state.substr(0, 17), "power on uart on ") << state;
    EXPECT_NE(state.find(" rate 96000 channels 2 "), std::string::npos) << state;

    for (const char* fault : {"noise 4f4b", "silent on", "silent off", "noack on", "noack off"}) {
        Run(std::string("machine hdmi ") + fault);
    }
    std::string out;
    for (const char* refused : {"noise zz", "silent 2", "noack", "volume on"}) {
        EXPECT_NE(host.Cardctl(std::string("machine hdmi ") + refused, &out), 0) << refused;
    }
    cardhost::Client client;
    ASSERT_TRUE(host.Connect(&client));
    EXPECT_EQ(client.Machine(cardhost::MachineOp::HdmiFault, 1, 2), int32_t(0xC000000D));
    EXPECT_EQ(client.Machine(cardhost::MachineOp::HdmiFault, 7, 1), int32_t(0xC000000D));
    EXPECT_EQ(client.Machine(cardhost::MachineOp::HdmiFault, 0, 0), int32_t(0xC000000D)) << "noise without bytes";
    EXPECT_EQ(client.Machine(cardhost::MachineOp::HdmiState, 0, 0, nullptr, {1}), int32_t(0xC000000D))
        << "bytes after a request that takes none";

    host.Stop();
    StartHost("A101");
    EXPECT_NE(host.Cardctl("machine hdmi state", &out), 0) << "A101 has no controller";
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

// The driver's UART record for id 115: a length byte, then the bytes, in 31.
std::string UartRecord(const std::string& frameHex) {
    char length[3];
    std::snprintf(length, sizeof(length), "%02x", unsigned(frameHex.size() / 2));
    std::string record = length + frameHex;
    record.resize(62, '0');
    return record;
}

// The HDMI controller's link as a client sees it on A108: the mode through
// id 114, raw frames through id 115 and the replies they get, the
// notifications for "OK" and "NCOK", and what the line's faults do.
TEST_F(DriverHostTest, TheHdmiLinkAnswersThroughItsPropertiesAndOutlivesTheLinesFaults) {
    StartHost("A108");
    cardhost::Client client;
    ASSERT_TRUE(host.Connect(&client));
    uint64_t filter = 0;
    ASSERT_EQ(client.Open(topology, &filter), 0);
    constexpr uint64_t kOk = 0x2B0;
    constexpr uint64_t kNcOk = 0x2B4;
    ASSERT_EQ(RegisterEvent(client, filter, kOk, 1, 1, 5), 0);
    ASSERT_EQ(RegisterEvent(client, filter, kNcOk, 1, 1, 6), 0);
    const std::string noReply(62, '0');
    const std::string powerOn = "fbef74010160";  // answered "OK"
    const std::string unknown = "fbef55003f";    // well framed, unknown: "NCOK"

    // The mode goes into the block and drives 0xA6 bit 0 low for mode 1,
    // high for mode 0. The output routing's anti-pop timer writes the same
    // pin after the start, with its own pin (bit 1) turned to an output:
    // the mode is judged once it has.
    auto gpio = [&] {
        std::vector<uint8_t> data;
        cardhost::GpioState state{};
        EXPECT_EQ(client.Machine(cardhost::MachineOp::GpioLevels, 0, 0, &data), 0);
        std::memcpy(&state, data.data(), std::min(data.size(), sizeof(state)));
        return state;
    };
    ASSERT_TRUE(WaitUntil([&] {
        const cardhost::GpioState state = gpio();
        return (state.direction & 2) != 0 && (state.latch & 1) != 0;
    })) << "the output anti-pop never ended";
    auto modePin = [&] { return gpio().latch & 1; };
    Set(114, std::string(24, '0'));
    EXPECT_EQ(modePin(), 1);
    Set(114, "01000000" + std::string(16, '0'));
    EXPECT_EQ(Get(114, 12), "010000000100000000000000");
    EXPECT_EQ(modePin(), 0);

    // A raw frame's "OK" comes back once through id 115 and sets (1,5) only.
    Set(115, UartRecord(powerOn));
    AwaitSignal(client, kOk, 1);
    EXPECT_EQ(Get(115, 31), UartRecord("4f4b"));
    EXPECT_EQ(Get(115, 31), noReply) << "a reply is read once";
    Set(115, UartRecord(unknown));
    AwaitSignal(client, kNcOk, 1);
    EXPECT_EQ(Get(115, 31), UartRecord("4e434f4b"));
    EXPECT_EQ(Signalled(client, kOk), 1u);

    // Noise ahead of a reply stays in it.
    Run("machine hdmi noise 414243");
    Set(115, UartRecord(powerOn));
    AwaitSignal(client, kOk, 2);
    EXPECT_EQ(Get(115, 31), UartRecord("4142434f4b"));

    // A length byte past the record is refused and nothing is sent.
    const std::string messages = Run("machine hdmi state");
    std::string out;
    EXPECT_NE(host.Cardctl("set '" + topology + "' " + kLxAudio + "115 1f" + std::string(60, 'f') + " 2>&1", &out), 0);
    EXPECT_NE(out.find("0xC000000D"), std::string::npos) << out;
    EXPECT_EQ(Run("machine hdmi state"), messages);

    // A silent controller hears the frame and answers nothing; the next
    // frame after it speaks again gets its own reply.
    Run("machine hdmi silent on");
    Set(115, UartRecord(unknown));
    Run("machine hdmi silent off");
    Set(115, UartRecord(powerOn));
    AwaitSignal(client, kOk, 3);
    EXPECT_EQ(Signalled(client, kNcOk), 1u) << "the silent controller's frame got a reply";
    EXPECT_EQ(Get(115, 31), UartRecord("4f4b"));
    const std::string heard = Run("machine hdmi messages 4");
    EXPECT_EQ(heard, "4 NCOK " + unknown + "\n5 OK " + powerOn);

    // A UART that acknowledges nothing fails the link's open at the next
    // resume; the driver says so and its messages still go.
    Run("machine hdmi noack on");
    Run("machine cycle");
    EXPECT_NE(host.Output().find("[CHAL7319::OpenUartLink] no acknowledge from the controller"), std::string::npos);
    // (The power-on message may still be on the line when the cycle returns.)
    std::string cycled;
    WaitUntil([&] {
        cycled = Run("machine hdmi messages 6");
        return cycled.find('\n') != std::string::npos;
    });
    EXPECT_EQ(cycled, "6 OK fbef7401005f\n7 OK " + powerOn)
        << "the power-off message before the cut and the power-on message after the failed open";
    Set(115, UartRecord(powerOn));
    AwaitSignal(client, kOk, 5);
    Run("machine hdmi noack off");

    // The mode was kept.
    client.Close(filter);
    ASSERT_TRUE(host.Restart());
    FindTopology();
    EXPECT_EQ(Get(114, 12).substr(0, 8), "01000000");
}

// Programming the HDMI controller's flash through id 128 as the maker's tool
// does: the image file in the machine's folders, erase, program, verify. A
// short clock period keeps the run brief; the controller takes its bits on
// the clock's edges, however far apart.
TEST_F(DriverHostTest, TheControllersFlashIsErasedProgrammedAndVerifiedThroughId128) {
    StartHost("A108", {"--driver-setting", "IcpClockPeriod:10", "--driver-setting", "IcpClockPeriod2:5"});
    std::vector<uint8_t> image(16384);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = uint8_t(i * 13 + (i >> 7));
    }
    std::filesystem::create_directories(host.DriveC() + "/flash");
    std::ofstream(host.DriveC() + "/flash/image.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    const std::string written = host.Dir() + "/zeros.bin";
    std::ofstream(written, std::ios::binary) << std::string(16384, '\0');
    Run("machine flash write " + written);

    // The request: a UTF-16 path in 512 bytes, then the operation.
    auto request = [&](uint32_t operation, const std::u16string& path, std::string* out) {
        std::vector<uint8_t> record(516);
        for (size_t i = 0; i < path.size() && i < 256; ++i) {
            record[2 * i] = uint8_t(path[i]);
            record[2 * i + 1] = uint8_t(path[i] >> 8);
        }
        std::memcpy(record.data() + 512, &operation, sizeof(operation));
        const int exit = host.Cardctl("set '" + topology + "' " + kLxAudio + "128 " + Hex(record) + " 2>&1", out);
        EXPECT_EQ(Latch() & 0x20, 0u) << "the programming enable ends low";
        return exit;
    };
    const std::u16string path = u"\\DosDevices\\C:\\flash\\image.bin";
    auto flash = [&] {
        const std::string read = host.Dir() + "/read.bin";
        Run("machine flash read " + read);
        std::ifstream file(read, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
    };
    std::string out;
    ASSERT_EQ(request(4, path, &out), 0) << out;
    EXPECT_EQ(flash(), std::vector<uint8_t>(16384, 0xFF)) << "erased";
    ASSERT_EQ(request(1, path, &out), 0) << out;
    EXPECT_EQ(flash(), image);
    EXPECT_EQ(request(3, path, &out), 0) << out;

    struct Refused {
        uint32_t operation;
        std::u16string path;
        const char* status;
    };
    Run("machine flash corrupt 9000 0x10");
    const Refused refused[] = {
        {3, path, "0xC0000001"},                                     // the corrupted byte
        {2, path, "0xC0000002"},                                     // no such operation
        {1, u"\\DosDevices\\C:\\flash\\missing.bin", "0xC0000002"},  // no image to program
        {3, u"\\DosDevices\\C:\\..\\..\\zeros.bin", "0xC000003B"},   // outside the machine's folders
        {3, std::u16string(256, u'a'), "0xC000000D"},                // the path does not end in its field
    };
    for (const Refused& bad : refused) {
        SCOPED_TRACE(bad.operation);
        EXPECT_NE(request(bad.operation, bad.path, &out), 0);
        EXPECT_NE(out.find(bad.status), std::string::npos) << out;
    }
    image[9000] ^= 0x10;
    EXPECT_EQ(flash(), image) << "refused requests wrote nothing";
}

// What a resume must give back, as the host and a client see it: the DSP's
// parameters, the registers of every codec on the serial buses and the
// driver's answers to the speaker, equaliser, headphone and front-panel
// properties.
struct CardView {
    std::map<std::string, std::pair<int32_t, std::vector<uint8_t>>> parts;
    bool operator==(const CardView&) const = default;
};

// The parts of `now` that differ from `before`, one a line.
std::string Differences(const CardView& before, const CardView& now) {
    std::string lines;
    for (const auto& [name, part] : before.parts) {
        const auto found = now.parts.find(name);
        if (found == now.parts.end() || found->second != part) {
            lines += name + ": " + Hex(part.second) + " now " +
                     (found == now.parts.end() ? std::string("missing") : Hex(found->second.second)) + "\n";
        }
    }
    return lines;
}

// The registers without the GPIO pins' levels and directions.
std::map<uint32_t, uint32_t> WithoutGpio(std::map<uint32_t, uint32_t> registers) {
    for (uint32_t offset = 0xA6; offset <= 0xA9; ++offset) {
        registers.erase(offset);
    }
    return registers;
}

// The registers of `now` that differ from `before`, one a line.
std::string RegisterDifferences(const std::map<uint32_t, uint32_t>& before, const std::map<uint32_t, uint32_t>& now) {
    std::string lines;
    for (const auto& [offset, value] : before) {
        const auto found = now.find(offset);
        char line[64];
        std::snprintf(line, sizeof(line), "0x%02X: %02X now %s\n", offset, value,
                      found == now.end() ? "missing" : Hex({uint8_t(found->second)}).c_str());
        if (found == now.end() || found->second != value) {
            lines += line;
        }
    }
    return lines;
}

struct PowerCase {
    const char* board;
    bool firmware;  // the DSP's firmware files are in the machine's folders
    int rate;       // of the WAV playing through the cycles
};

class PowerCycleHostTest : public DriverHostTest, public ::testing::WithParamInterface<PowerCase> {
protected:
    // The codecs this board carries, found once.
    void FindCodecs(cardhost::Client& client) {
        for (uint32_t bus = 0; bus < 3; ++bus) {
            for (uint32_t address = 0; address < (bus == 1 ? 256u : 16u); ++address) {
                std::vector<uint8_t> data;
                if (client.Machine(cardhost::MachineOp::SerialRegisters, bus, address, &data) == 0) {
                    codecs.emplace_back(bus, address);
                }
            }
        }
    }
    CardView View(cardhost::Client& client, uint64_t filter) {
        CardView view;
        auto& dsp = view.parts["dsp"];
        dsp.first = client.Machine(cardhost::MachineOp::DspParameters, 0, 0, &dsp.second);
        for (const auto& [bus, address] : codecs) {
            auto& codec = view.parts["codec " + std::to_string(bus) + "/" + std::to_string(address)];
            codec.first = client.Machine(cardhost::MachineOp::SerialRegisters, bus, address, &codec.second);
        }
        // The HDMI controller's audio format; its message count goes on.
        auto& hdmi = view.parts["hdmi format"];
        hdmi.first = client.Machine(cardhost::MachineOp::HdmiState, 0, 0, &hdmi.second);
        hdmi.second.resize(std::min(hdmi.second.size(), offsetof(cardhost::HdmiControllerState, messages)));
        for (const auto& [id, size] : {std::pair{4u, 16u}, {1400u, 256u}, {118u, 4u}, {129u, 8u}}) {
            auto& property = view.parts["id " + std::to_string(id)];
            property.second.resize(size);
            property.first = Property(client, filter, id, false, &property.second);
        }
        return view;
    }
    cardhost::KernelCounts Kernel(cardhost::Client& client) {
        std::vector<uint8_t> data;
        cardhost::KernelCounts counts{};
        EXPECT_EQ(client.Machine(cardhost::MachineOp::KernelState, 0, 0, &data), 0);
        EXPECT_EQ(data.size(), sizeof(counts));
        std::memcpy(&counts, data.data(), std::min(data.size(), sizeof(counts)));
        return counts;
    }

    // The power messages the HDMI controller has received, in hex; none on
    // boards without it.
    static std::vector<std::string> PowerMessages(cardhost::Client& client) {
        std::vector<uint8_t> data;
        std::vector<std::string> power;
        if (client.Machine(cardhost::MachineOp::HdmiMessages, 0, 0, &data) != 0) {
            return power;
        }
        cardhost::HdmiMessageHeader header{};
        for (size_t at = 0; at + sizeof(header) <= data.size(); at += sizeof(header) + header.length) {
            std::memcpy(&header, data.data() + at, sizeof(header));
            const std::vector<uint8_t> frame(
                data.begin() + ptrdiff_t(at + sizeof(header)),
                data.begin() + ptrdiff_t(std::min(data.size(), at + sizeof(header) + header.length)));
            if (frame.size() > 2 && frame[2] == 't') {
                power.push_back(Hex(frame));
            }
        }
        return power;
    }

    // The chip registers a resume restores, as the chip holds them now: all
    // but the serial masters' transfer and status registers, which the driver
    // never replays, and the DMA address registers, which read the channels'
    // current addresses.
    static std::map<uint32_t, uint32_t> ChipRegisters(cardhost::Client& client) {
        std::map<uint32_t, uint32_t> registers;
        for (uint32_t offset = 0; offset <= 0xD8; ++offset) {
            const bool address = offset < 0x34 && offset % 8 < 4 && (offset & ~3u) != 0x28;
            const bool transfer = (offset >= 0x90 && offset <= 0x9C) || (offset >= 0xA0 && offset <= 0xA3) ||
                                  (offset >= 0xB0 && offset <= 0xBF) || offset == 0xD3;
            // Sources are masked from the service routine until their work has run.
            const bool interrupts = offset >= 0x44 && offset <= 0x47;
            if (address || transfer || interrupts) {
                continue;
            }
            std::vector<uint8_t> data;
            if (client.Machine(cardhost::MachineOp::ChipRegister, offset, 1, &data) == 0 && data.size() == 4) {
                registers[offset] = data[0];
            }
        }
        return registers;
    }

    // Whether the playback channel plays new frames within five seconds, or
    // until `done` tells that the player has stopped.
    static bool GoesOn(cardhost::Client& client, const std::atomic<bool>& done) {
        std::vector<uint8_t> data;
        client.Machine(cardhost::MachineOp::PlayedSignal, 0, 0, &data);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done && std::chrono::steady_clock::now() < until) {
            data.clear();
            if (client.Machine(cardhost::MachineOp::PlayedSignal, 0, 0, &data) == 0 &&
                data.size() > sizeof(cardhost::PlayedSignalHeader)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::vector<std::pair<uint32_t, uint32_t>> codecs;
};

// Twenty suspend and resume cycles with a WAV playing: after each the card
// holds what it held before and A108's controller has heard its power go off
// and on; at the end the stream has played out, the device plays again and
// the driver holds no more pool, timer requests or interrupts than before.
TEST_P(PowerCycleHostTest, TwentyCyclesWithAWavPlayingGiveTheCardBackWhole) {
    const PowerCase& power = GetParam();
    // The engine runs at the stream's rate.
    StartHost(power.board, EngineFormatSettings(44100, 16, 2), [&](const std::string& dir) {
        if (power.firmware) {
            const std::filesystem::path folder = dir + "/prefix/drive_c/windows/TiveoX";
            std::filesystem::create_directories(folder);
            for (const auto& entry : std::filesystem::directory_iterator(TIVEOX_DSP_FIRMWARE_DIR)) {
                std::filesystem::copy_file(entry.path(), folder / entry.path().filename());
            }
        }
    });
    const bool hdmi = std::string(power.board) == "A108";
    cardhost::Client client;
    ASSERT_TRUE(host.Connect(&client));
    uint64_t filter = 0;
    ASSERT_EQ(client.Open(topology, &filter), 0);
    const std::string wave = WavePath(host);
    const std::string source = host.Dir() + "/source.wav";
    WriteRampWav(source, power.rate, 2, SF_FORMAT_PCM_16, power.rate / 10);
    const int pin = PlayingPin(host, wave, source);
    ASSERT_GE(pin, 0) << "no render pin played the file";
    FindCodecs(client);
    ASSERT_FALSE(codecs.empty());
    const CardView before = View(client, filter);
    const cardhost::KernelCounts kernel = Kernel(client);
    EXPECT_NE(kernel.interrupts, 0u);

    // Long enough to play on through every cycle on a loaded machine.
    WriteRampWav(source, power.rate, 2, SF_FORMAT_PCM_16, power.rate * 6);
    int played = -1;
    std::string playOut;
    std::atomic<bool> done = false;
    // Joined on every way out: a failed assertion in the cycles returns early.
    std::jthread player([&] {
        played = host.Cardctl("play '" + wave + "' " + std::to_string(pin) + " " + source, &playOut);
        done = true;
    });
    ASSERT_TRUE(GoesOn(client, done)) << "the stream starts";
    const std::map<uint32_t, uint32_t> playing = ChipRegisters(client);
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE(cycle);
        const size_t heard = PowerMessages(client).size();
        ASSERT_EQ(client.Machine(cardhost::MachineOp::Suspend, 0, 0), 0);
        ASSERT_EQ(client.Machine(cardhost::MachineOp::Resume, 0, 0), 0);
        const std::map<uint32_t, uint32_t> registers = ChipRegisters(client);
        const bool goesOn = GoesOn(client, done);
        // The WAV outlasts the cycles; the player's result below covers an end come early.
        if (!done) {
            EXPECT_TRUE(goesOn) << "the stream goes on after the resume";
            // The GPIO pins (the outputs' anti-pop and relays) follow timers
            // after a start or resume: left to the routing's own tests.
            EXPECT_EQ(RegisterDifferences(WithoutGpio(playing), WithoutGpio(registers)), "")
                << "the chip holds what it held while playing";
        }
        // What goes to the HDMI controller may still be on the line when the resume returns.
        CardView now = View(client, filter);
        if (hdmi) {
            WaitUntil([&] {
                now = View(client, filter);
                return now == before;
            });
        }
        EXPECT_TRUE(now == before) << Differences(before, now);
        if (hdmi) {
            // The power-on message is still on the line when the resume returns.
            std::vector<std::string> messages;
            WaitUntil([&] {
                messages = PowerMessages(client);
                return messages.size() >= heard + 2;
            });
            messages.erase(messages.begin(), messages.begin() + ptrdiff_t(std::min(heard, messages.size())));
            EXPECT_EQ(messages, (std::vector<std::string>{"fbef7401005f", "fbef74010160"}))
                << "power off before the cut, on after the resume";
        }
    }
    player.join();
    EXPECT_EQ(played, 0) << playOut;
    EXPECT_EQ(PlayingPin(host, wave, source), pin) << "the device plays after the cycles";
    const cardhost::KernelCounts end = Kernel(client);
    // The first count comes right after a play, whose stream may still be
    // giving its pool back on the wall clock: no more than then.
    EXPECT_LE(end.poolBlocks, kernel.poolBlocks);
    EXPECT_LE(end.poolBytes, kernel.poolBytes);
    EXPECT_EQ(end.timerResolutions, kernel.timerResolutions);
    EXPECT_EQ(end.interrupts, kernel.interrupts);
    EXPECT_EQ(end.findings, kernel.findings);
}

INSTANTIATE_TEST_SUITE_P(Boards, PowerCycleHostTest,
                         ::testing::Values(PowerCase{"A101", true, 44100}, PowerCase{"A101", false, 44100},
                                           PowerCase{"A104", false, 48000}, PowerCase{"A108", false, 48000}),
                         [](const ::testing::TestParamInfo<PowerCase>& info) {
                             return std::string(info.param.board) + (info.param.firmware ? "_firmware" : "");
                         });

// The installation INI of an A101 machine: its board section's values as the
// driver imports them at start.
std::string InstallationIni(int version, const std::string& board) {
    return "[VERSION]\r\nVersion=" + std::to_string(version) +
           "\r\n[QUORVEL]\r\nPCI\\VEN_1b00&DEV_7319&SUBSYS_a1015e27=A101Board\r\n[A101Board]\r\n" + board;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The installation INI in the machine's folders gives the board its
// defaults at the first start, as ids 4 and 129 report them; a change made
// through id 4 survives a restart, and a newer scrambled file (written as
// the tool writes it) brings the defaults back.
TEST_F(DriverHostTest, TheInstallationIniGivesTheBoardItsDefaultsOnce) {
    const std::string windows = "/prefix/drive_c/windows";
    StartHost("A101", {}, [&](const std::string& dir) {
        WriteBytes(dir + windows + "/voroziza_TiveoX.ini",
                   InstallationIni(1, "SpeakerConfig=6\r\nFrontPanelType=0x01\r\n"));
    });
    const std::string speakers = Get(4, 12);
    EXPECT_EQ(speakers.substr(8, 8), "06000000") << speakers;
    EXPECT_EQ(Get(129, 8).substr(8, 2), "01");

    Set(4, speakers.substr(0, 8) + "04000000" + speakers.substr(16));
    ASSERT_TRUE(host.Restart());
    FindTopology();
    EXPECT_EQ(Get(4, 12).substr(8, 8), "04000000") << "the file is no newer than the last import";

    host.Stop();
    WriteBytes(host.Dir() + windows + "/system32/voroziza_TiveoX.dll",
               tiveox::ScrambleIni(InstallationIni(2, "SpeakerConfig=6\r\n"), "MZ host file"));
    ASSERT_TRUE(host.Restart());
    FindTopology();
    EXPECT_EQ(Get(4, 12).substr(8, 8), "06000000");
    EXPECT_EQ(Get(129, 8).substr(8, 2), "01");
}

}  // namespace

// The card pulled from the bus takes its interfaces with it and comes back
// working once it is put back; each hook refuses the state it cannot leave.
TEST_F(DriverHostTest, ARemovedCardLeavesNoInterfacesAndWorksOnceInsertedAgain) {
    StartHost("A101");
    const std::string identity = Get(1, 12);
    Run("machine card remove");
    std::string out;
    ASSERT_EQ(host.Cardctl("list topology", &out), 0) << out;
    EXPECT_EQ(out.find("aa_topology"), std::string::npos) << out;
    EXPECT_NE(host.Cardctl("get '" + topology + "' " + kLxAudio + "1 --size 12", &out), 0) << "the card is gone";
    EXPECT_NE(host.Cardctl("machine card remove", &out), 0) << "removed already";
    EXPECT_NE(host.Cardctl("machine suspend", &out), 0) << "nothing to put to sleep";

    Run("machine card insert");
    EXPECT_NE(host.Cardctl("machine card insert", &out), 0) << "present already";
    FindTopology();
    EXPECT_EQ(Get(1, 12), identity);
}

// What `cardhost --describe` prints, with the arguments given.
std::string DescribeCard(const std::string& arguments) {
    char scratch[] = "/tmp/cardhost-describe-XXXXXX";
    EXPECT_NE(mkdtemp(scratch), nullptr);
    const std::string command = std::string(CARDHOST_PROGRAM) + " --describe " + arguments + " --prefix " + scratch +
                                "/machine --run-dir " + scratch + "/run 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string text;
    char buffer[512];
    while (pipe != nullptr && std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        text += buffer;
    }
    EXPECT_EQ(pipe != nullptr ? pclose(pipe) : -1, 0);
    std::system(("rm -rf " + std::string(scratch)).c_str());
    return text;
}

// What the installation records comes from the machine and the driver.
TEST(DescribeTest, TheHostDescribesTheCardsNodeAndTheDriversVersion) {
    const std::string text = DescribeCard("");
    for (const char* line :
         {"instance=PCI\\VEN_1B00&DEV_7319&SUBSYS_A1015E27&REV_00\\4&1A2B3C4D&0&00E0\n",
          "hardware-id=PCI\\VEN_1B00&DEV_7319&SUBSYS_A1015E27&REV_00\n", "service=TiveoX\n",
          "driver-key={4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000\n", "description=PCI Multimedia Audio Device\n",
          "driver-version=7.12.8.1794\n", "\\aa_topology\n", "uvek-check-key=0x6C5E1A93D27F48B1\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
}

// The low-latency client must hold the key the driver was given.
TEST(DescribeTest, TheCheckKeyIsTheOneTheDriverIsGiven) {
    const std::string text = DescribeCard("--driver-setting UvekCheckKey:0x0123456789ABCDEF");
    EXPECT_NE(text.find("uvek-check-key=0x0123456789ABCDEF\n"), std::string::npos) << text;
}
