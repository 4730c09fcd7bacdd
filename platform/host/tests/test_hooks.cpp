// Stream hooks in the card host, reached as a hook client reaches them: a
// target by the analog topology's path, a playback stream fed through its
// mapped buffer at the volume and mute it is given, a capture stream that
// the recording source fills, bad requests that change nothing, and a client
// that vanishes mid-stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sndfile.h>

#include "host_process.h"
#include "host_test_util.h"

namespace {

constexpr int32_t kInvalidParameter = int32_t(0xC000000D);
constexpr uint32_t kIoctlKsProperty = 0x002F0003;
constexpr uint32_t kGroup = 1;
constexpr uint32_t kGet = 1;
constexpr uint32_t kSet = 2;
constexpr uint32_t kTopology = 0x10000000;
constexpr uint32_t kMuxSource = 12;
// KSPROPSETID_Audio, in Windows memory layout.
constexpr uint8_t kAudioSet[16] = {0xA0, 0xAA, 0xFF, 0x45, 0x1B, 0x6E, 0xD0, 0x11,
                                   0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00};
// KSPROPSETID_LxAudio, in Windows memory layout.
constexpr uint8_t kLxAudio[16] = {0x1F, 0x01, 0xD0, 0x51, 0x76, 0xCC, 0x8B, 0x4A,
                                  0x90, 0x98, 0xD6, 0x37, 0xD4, 0x4B, 0x60, 0xCD};

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.begin(), bytes.size());
    return bytes;
}

uint32_t Word(const uint8_t* bytes, size_t index) {
    uint32_t value = 0;
    std::memcpy(&value, bytes + 4 * index, 4);
    return value;
}

class HookHostTest : public ::testing::Test {
protected:
    void StartHost() {
        ASSERT_TRUE(host.StartDriver({"--board", "A101", "--test-hooks", "--clock", "stepped", "--driver-setting",
                                      "ConvMiniport:1", "--driver-setting", "SpDigitalOut:1", "--driver-setting",
                                      "PcmBitDepth:16", "--driver-setting", "SpeakerConfig:4"}));
        ASSERT_TRUE(host.Connect(&clock));
        analog = FilterPath(host, "", "\\aa_topology");
        converterWave = FilterPath(host, "", "\\cp_wave");
        ASSERT_FALSE(analog.empty() || converterWave.empty());
    }

    // Moves the host's clock on by `ms` milliseconds.
    void Pass(uint32_t ms) { AdvanceMs(clock, ms); }

    // A target of the analog pair in the client's process, on its own filter.
    uint64_t Target(cardhost::Client& client, uint64_t* filter) {
        EXPECT_EQ(client.Open(analog, filter), 0);
        uint64_t target = 0;
        EXPECT_EQ(client.HookTarget(*filter, kGroup, analog, &target), 0);
        return target;
    }

    // Root mean square of what channel 0 played over the last `ms`.
    double PlayedLevel(cardhost::Client& client, int ms) {
        std::vector<uint8_t> data;
        client.Machine(cardhost::MachineOp::PlayedSignal, 0, 0, &data);
        Pass(ms);
        data.clear();
        EXPECT_EQ(client.Machine(cardhost::MachineOp::PlayedSignal, 0, 0, &data), 0);
        cardhost::PlayedSignalHeader header{};
        if (data.size() < sizeof(header)) {
            return -1.0;
        }
        std::memcpy(&header, data.data(), sizeof(header));
        EXPECT_EQ(header.containerBytes, 2u);
        const size_t count = (data.size() - sizeof(header)) / 2;
        double sum = 0;
        for (size_t i = count / 2; i < count; ++i) {
            int16_t sample = 0;
            std::memcpy(&sample, data.data() + sizeof(header) + 2 * i, 2);
            sum += double(sample) * sample;
        }
        return count > 1 ? std::sqrt(sum / double(count - count / 2)) : 0.0;
    }

    int32_t StreamConfig(cardhost::Client& client, uint64_t filter, uint32_t volume, uint32_t mute) {
        std::vector<uint8_t> input(24, 0);
        std::memcpy(input.data(), kLxAudio, 16);
        const uint32_t words[2] = {110, 2};  // the id, KSPROPERTY_TYPE_SET
        std::memcpy(input.data() + 16, words, 8);
        std::vector<uint8_t> value = Words({4104, volume, volume, mute});
        uint32_t information = 0;
        return client.DeviceControl(filter, kIoctlKsProperty, input, &value, &information);
    }

    // A node property on a filter: {set, id, flags, node, reserved}.
    static int32_t Property(cardhost::Client& client, uint64_t filter, const uint8_t* set, uint32_t id, uint32_t verb,
                            uint32_t node, std::vector<uint8_t>* value) {
        std::vector<uint8_t> input(32, 0);
        std::memcpy(input.data(), set, 16);
        const uint32_t words[4] = {id, verb, node, 0};
        std::memcpy(input.data() + 16, words, sizeof(words));
        uint32_t information = 0;
        return client.DeviceControl(filter, kIoctlKsProperty, input, value, &information);
    }

    // *frames in: the frames asked for, 0 for the stream's own choice; out:
    // the frames the stream holds.
    static int32_t OpenStream(cardhost::Client& client, uint64_t filter, uint64_t target, bool playback, uint32_t rate,
                              uint32_t channels, uint32_t bits, uint32_t* frames, uint32_t requested = 0) {
        *frames = requested;
        const cardhost::UvekStreamFormat format = {channels, rate, channels * bits / 8, bits, 1};
        return client.UvekCreateStream(filter, kGroup, target, playback, format, frames);
    }

    std::vector<uint8_t> KernelCounts(cardhost::Client& client) {
        std::vector<uint8_t> data;
        EXPECT_EQ(client.Machine(cardhost::MachineOp::KernelState, 0, 0, &data), 0);
        return data;
    }

    CHostProcess host;
    cardhost::Client clock;  // moves the host's clock
    std::string analog;
    std::string converterWave;
};

TEST_F(HookHostTest, APlaybackStreamPlaysTheMappedBufferAtItsVolumeAndMute) {
    StartHost();
    cardhost::Client client;
    ASSERT_TRUE(host.Connect(&client));
    uint64_t filter = 0;
    const uint64_t target = Target(client, &filter);
    uint64_t refused = 0;
    EXPECT_EQ(client.HookTarget(filter, kGroup, converterWave, &refused), kInvalidParameter)
        << "the converter pair is outside the port mask";

    std::vector<uint8_t> config = Words({0});
    ASSERT_EQ(client.HookCommand(filter, kGroup, target, 256, 2, &config), 0);
    uint32_t frames = 0;
    ASSERT_EQ(OpenStream(client, filter, target, true, 48000, 2, 16, &frames), 0);
    EXPECT_EQ(frames, 2048u);
    cardhost::SharedRing buffer;
    ASSERT_EQ(client.UvekMap(filter, kGroup, target, 4, &buffer), 0);
    ASSERT_NE(buffer.area, nullptr);
    ASSERT_EQ(buffer.frames, frames);
    // A square wave of 1 kHz fills the buffer, which plays round and round.
    auto samples = reinterpret_cast<int16_t*>(buffer.area + 8);
    for (uint32_t i = 0; i < frames * 2; ++i) {
        samples[i] = (i / 2) % 48 < 24 ? 8000 : -8000;
    }
    ASSERT_EQ(client.UvekRun(filter, kGroup, target, true), 0);
    const double full = PlayedLevel(client, 300);
    EXPECT_GT(full, 4000.0) << "the buffer reaches channel 0";

    std::vector<uint8_t> volume = Words({uint32_t(-600)});
    ASSERT_EQ(client.HookCommand(filter, kGroup, target, 258, 2, &volume), 0);
    EXPECT_NEAR(PlayedLevel(client, 300) / full, 0.501, 0.04) << "-6 dB";

    ASSERT_EQ(StreamConfig(client, filter, 70000, 1), 0);
    EXPECT_LT(PlayedLevel(client, 300), 1.0) << "muted";
    ASSERT_EQ(StreamConfig(client, filter, 70000, 0), 0);
    EXPECT_NEAR(PlayedLevel(client, 300) / full, 0.501, 0.04) << "70,000 is taken as full scale";

    ASSERT_EQ(client.UvekRun(filter, kGroup, target, false), 0);
    EXPECT_EQ(samples[0], 0) << "stopped, the buffer is silence";
    EXPECT_EQ(client.UvekCloseStream(filter, kGroup, target), 0);
    client.Close(filter);
}

// A ring smaller than what the engine pulls in one period would be refused
// every period: the stream answers a ring that takes the pull, and plays. A
// 3D voice mixes at 44.1 kHz and pulls more of a 48 kHz source per period.
TEST_F(HookHostTest, ATooSmallPlaybackRingIsRaisedToOneThatPlays) {
    StartHost();
    cardhost::Client client;
    ASSERT_TRUE(host.Connect(&client));
    struct Case {
        uint32_t flags;  // configuration flags: bit 0 a 3D primary
        uint32_t channels;
    } cases[] = {{0, 2}, {1, 1}};
    for (const Case& c : cases) {
        uint64_t filter = 0;
        const uint64_t target = Target(client, &filter);
        std::vector<uint8_t> config = Words({c.flags});
        ASSERT_EQ(client.HookCommand(filter, kGroup, target, 256, 2, &config), 0);
        uint32_t frames = 0;
        ASSERT_EQ(OpenStream(client, filter, target, true, 48000, c.channels, 16, &frames, 64), 0) << c.flags;
        // 128 frames a period at 48 kHz and the 4 the interpolation reads ahead.
        EXPECT_GE(frames, 132u) << c.flags;
        EXPECT_LT(frames, 2048u) << "raised to the pull, not to the default";
        cardhost::SharedRing buffer;
        ASSERT_EQ(client.UvekMap(filter, kGroup, target, 2 * c.channels, &buffer), 0);
        ASSERT_EQ(buffer.frames, frames);
        // A square wave of 1 kHz, whole periods where the ring allows.
        auto samples = reinterpret_cast<int16_t*>(buffer.area + 8);
        for (uint32_t i = 0; i < frames * c.channels; ++i) {
            samples[i] = (i / c.channels) % 48 < 24 ? 8000 : -8000;
        }
        ASSERT_EQ(client.UvekRun(filter, kGroup, target, true), 0);
        // Word 1, the read position, sampled each millisecond: a ring of a
        // few milliseconds does not lap unseen. A ring refused in some
        // periods moves at a fraction of the rate.
        uint64_t read = 0;
        uint32_t last = Word(buffer.area, 1);
        for (int ms = 0; ms < 300; ++ms) {
            Pass(1);
            const uint32_t now = Word(buffer.area, 1);
            read += (now + frames - last) % frames;
            last = now;
        }
        EXPECT_GT(read / 0.3, 24000.0) << c.flags << ": the voice reads the ring at its rate";
        EXPECT_GT(PlayedLevel(client, 300), 1000.0) << c.flags << ": the ring reaches channel 0";
        EXPECT_EQ(client.UvekCloseStream(filter, kGroup, target), 0);
        client.Close(filter);
    }
}

TEST_F(HookHostTest, ACaptureStreamRecordsTheSource) {
    StartHost();
    cardhost::Client client;
    ASSERT_TRUE(host.Connect(&client));
    const std::string tone = "tone:1000";
    ASSERT_EQ(client.Machine(cardhost::MachineOp::CaptureSource, 6, 0, nullptr,
                             std::vector<uint8_t>(tone.begin(), tone.end())),
              0);
    uint64_t filter = 0;
    const uint64_t target = Target(client, &filter);
    uint32_t frames = 0;
    ASSERT_EQ(OpenStream(client, filter, target, false, 96000, 2, 32, &frames), 0);
    EXPECT_EQ(frames, 4800u);
    cardhost::SharedRing buffer;
    ASSERT_EQ(client.UvekMap(filter, kGroup, target, 8, &buffer), 0);
    ASSERT_EQ(client.UvekRun(filter, kGroup, target, true), 0);
    Pass(100);
    const uint32_t before = Word(buffer.area, 1);
    Pass(70);
    EXPECT_NE(Word(buffer.area, 1), before) << "word 1, the write position, moves on";
    const auto* samples = reinterpret_cast<const int32_t*>(buffer.area + 8);
    int loud = 0;
    for (uint32_t i = 0; i < frames * 2; ++i) {
        loud += std::abs(samples[i] / 65536) > 1000;
    }
    EXPECT_GT(loud, 100) << "the capture source reaches the ring";
    EXPECT_EQ(Word(buffer.area, 0), 0u);

    EXPECT_EQ(client.UvekCloseStream(filter, kGroup, target), 0);
    client.Close(filter);
}

// A recording source that the router records at 48 kHz, 16 bits in place of
// its 96 kHz, 32 bits: the running capture stream's word 0 turns 2 and the
// source goes on arriving, converted to the stream's format.
TEST_F(HookHostTest, ACaptureStreamFollowsARouterRateChange) {
    StartHost();
    cardhost::Client client;
    ASSERT_TRUE(host.Connect(&client));
    const std::string tone = "tone:1000";
    for (uint32_t channel : {4u, 6u, 7u, 8u}) {
        ASSERT_EQ(client.Machine(cardhost::MachineOp::CaptureSource, channel, 0, nullptr,
                                 std::vector<uint8_t>(tone.begin(), tone.end())),
                  0);
    }
    uint64_t filter = 0;
    const uint64_t target = Target(client, &filter);
    uint32_t frames = 0;
    ASSERT_EQ(OpenStream(client, filter, target, false, 96000, 2, 32, &frames), 0);
    cardhost::SharedRing buffer;
    ASSERT_EQ(client.UvekMap(filter, kGroup, target, 8, &buffer), 0);
    ASSERT_EQ(client.UvekRun(filter, kGroup, target, true), 0);
    auto* samples = reinterpret_cast<int32_t*>(buffer.area + 8);
    // The pitch of the left channel in the ring, cleared first and then
    // filled for longer than it lasts, from its sign changes. Data copied
    // without conversion would not read as the source's 1 kHz.
    auto pitch = [&]() {
        std::memset(samples, 0, size_t(frames) * 8);
        Pass(80);
        int loud = 0, changes = 0;
        for (uint32_t i = 1; i < frames; ++i) {
            const int32_t now = samples[2 * i], before = samples[2 * i - 2];
            loud += std::abs(now / 65536) > 1000;
            changes += (now < 0) != (before < 0);
        }
        return loud > int(frames) / 2 ? 96000.0 * changes / 2 / frames : 0.0;
    };
    Pass(100);
    ASSERT_NEAR(pitch(), 1000.0, 150.0) << "the source reaches the ring";
    ASSERT_EQ(Word(buffer.area, 0), 0u);

    // The multiplexer's positions, in turn, until one records at 48 kHz.
    std::vector<uint8_t> position(4);
    uint32_t mux = 0;
    for (; mux < 64; ++mux) {
        if (Property(client, filter, kAudioSet, kMuxSource, kGet | kTopology, mux, &position) == 0) {
            break;
        }
    }
    ASSERT_LT(mux, 64u) << "no recording multiplexer";
    for (uint32_t input = 1; input < 16 && Word(buffer.area, 0) == 0; ++input) {
        std::vector<uint8_t> value = Words({input});
        if (Property(client, filter, kAudioSet, kMuxSource, kSet | kTopology, mux, &value) == 0) {
            Pass(20);
        }
    }
    ASSERT_EQ(Word(buffer.area, 0), 2u) << "no recording source changed the router's rate";
    const uint32_t before = Word(buffer.area, 1);
    EXPECT_NEAR(pitch(), 1000.0, 150.0) << "the source goes on, converted";
    EXPECT_NE(Word(buffer.area, 1), before) << "word 1 moves on";

    EXPECT_EQ(client.UvekCloseStream(filter, kGroup, target), 0);
    client.Close(filter);
}

// Two 3D streams of one primary: values set deferred reach neither until the
// primary's commit, which sends them to both.
TEST_F(HookHostTest, TwoThreeDStreamsLinkAndACommitReachesBoth) {
    StartHost();
    cardhost::Client client;
    ASSERT_TRUE(host.Connect(&client));
    uint64_t filter = 0;
    const uint64_t primary = Target(client, &filter);
    uint64_t second = 0;
    ASSERT_EQ(client.HookTarget(filter, kGroup, analog, &second), 0);
    std::vector<uint8_t> config = Words({1});
    ASSERT_EQ(client.HookCommand(filter, kGroup, primary, 256, 2, &config), 0);
    config = Words({1, 0, uint32_t(primary), uint32_t(primary >> 32)});
    ASSERT_EQ(client.HookCommand(filter, kGroup, second, 256, 2, &config), 0);
    ASSERT_EQ(Word(config.data(), 0), 1u) << "the partner is the primary";
    uint32_t frames = 0;
    ASSERT_EQ(OpenStream(client, filter, primary, true, 48000, 1, 16, &frames), 0);
    ASSERT_EQ(OpenStream(client, filter, second, true, 48000, 1, 16, &frames), 0);

    const float where[3] = {1.0f, 2.0f, 3.0f};
    std::vector<uint8_t> position(12);
    std::memcpy(position.data(), where, sizeof(where));
    auto get = [&](uint64_t target, uint32_t command) {
        std::vector<uint8_t> value(12);
        EXPECT_EQ(client.HookCommand(filter, kGroup, target, command, 1, &value), 0);
        return value;
    };
    std::vector<uint8_t> data = position;
    ASSERT_EQ(client.HookCommand(filter, kGroup, primary, 289, 4, &data), 0);  // listener position, deferred
    data = position;
    ASSERT_EQ(client.HookCommand(filter, kGroup, second, 273, 4, &data), 0);  // buffer position, deferred
    EXPECT_NE(get(primary, 289), position) << "deferred: the listener holds its old place";
    EXPECT_NE(get(second, 273), position) << "deferred: the linked buffer holds its old place";
    std::vector<uint8_t> none;
    ASSERT_EQ(client.HookCommand(filter, kGroup, primary, 295, 2, &none), 0);
    EXPECT_EQ(get(primary, 289), position) << "the commit reaches the primary's listener";
    EXPECT_EQ(get(second, 273), position) << "and the linked stream";

    EXPECT_EQ(client.UvekCloseStream(filter, kGroup, second), 0);
    EXPECT_EQ(client.UvekCloseStream(filter, kGroup, primary), 0);
    client.Close(filter);
}

TEST_F(HookHostTest, BadRequestsAreRefusedAndAVanishingClientLeavesNothing) {
    StartHost();
    cardhost::Client probe;
    ASSERT_TRUE(host.Connect(&probe));
    uint64_t probeFilter = 0;
    const uint64_t probeTarget = Target(probe, &probeFilter);

    // Bad input: an unterminated path, an n + 12 overflow, short ALL
    // records, a 304 overflow, 3D capture, configure with a stream open.
    std::vector<uint8_t> unterminated(512, 'a');
    std::vector<uint8_t> request(24);
    const uint32_t head[6] = {kGroup, 18, 0, 0, 2, 512};
    std::memcpy(request.data(), head, sizeof(head));
    request.insert(request.end(), unterminated.begin(), unterminated.end());
    std::vector<uint8_t> output = request;
    uint32_t information = 0;
    EXPECT_EQ(probe.DeviceControl(probeFilter, 0x22208C, request, &output, &information), kInvalidParameter);

    std::vector<uint8_t> config = Words({1});
    ASSERT_EQ(probe.HookCommand(probeFilter, kGroup, probeTarget, 256, 2, &config), 0);
    uint32_t frames = 0;
    EXPECT_EQ(OpenStream(probe, probeFilter, probeTarget, false, 48000, 2, 16, &frames), kInvalidParameter)
        << "3D capture";
    ASSERT_EQ(OpenStream(probe, probeFilter, probeTarget, true, 48000, 1, 16, &frames), 0);
    EXPECT_EQ(probe.HookCommand(probeFilter, kGroup, probeTarget, 256, 2, &config), kInvalidParameter)
        << "configure with a stream open";
    for (size_t size : {size_t(3), size_t(63)}) {
        for (uint32_t command : {272u, 288u}) {
            std::vector<uint8_t> data(size);
            EXPECT_EQ(probe.HookCommand(probeFilter, kGroup, probeTarget, command, 2, &data), kInvalidParameter)
                << command << " with " << size;
        }
    }
    std::vector<uint8_t> property(28, 0);
    const uint32_t huge = 0xFFFFFFF0u;
    std::memcpy(property.data() + 20, &huge, 4);
    EXPECT_EQ(probe.HookCommand(probeFilter, kGroup, probeTarget, 304, 1, &property), kInvalidParameter);
    // n + 12 past the record: the declared length wraps.
    std::vector<uint8_t> wrap = {1, 0, 0, 0, 1, 0, 0, 0, 0xF8, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    std::vector<uint8_t> framed(24);
    const uint32_t rawHead[6] = {kGroup, 0, uint32_t(probeTarget), uint32_t(probeTarget >> 32), 2, 16};
    std::memcpy(framed.data(), rawHead, sizeof(rawHead));
    framed.insert(framed.end(), wrap.begin(), wrap.end());
    output = framed;
    EXPECT_EQ(probe.DeviceControl(probeFilter, 0x22208C, framed, &output, &information), kInvalidParameter);
    ASSERT_EQ(probe.UvekCloseStream(probeFilter, kGroup, probeTarget), 0);
    // The probe is the host's only client here: nothing another client left
    // for the host to undo is in the count.
    const std::vector<uint8_t> baseline = KernelCounts(probe);

    // A target of this process is unknown to another.
    {
        cardhost::Client stranger;
        ASSERT_TRUE(host.Connect(&stranger));
        uint64_t strangerFilter = 0;
        ASSERT_EQ(stranger.Open(analog, &strangerFilter), 0);
        std::vector<uint8_t> version = Words({0});
        EXPECT_EQ(stranger.HookCommand(strangerFilter, kGroup, probeTarget, 1, 1, &version), kInvalidParameter);
        stranger.Close(strangerFilter);
    }

    // A client vanishes with a playback and a capture stream running and
    // mapped.
    {
        cardhost::Client vanishing;
        ASSERT_TRUE(host.Connect(&vanishing));
        uint64_t filter = 0;
        const uint64_t playback = Target(vanishing, &filter);
        uint64_t capture = 0;
        ASSERT_EQ(vanishing.HookTarget(filter, kGroup, analog, &capture), 0);
        uint32_t chosen = 0;
        ASSERT_EQ(OpenStream(vanishing, filter, playback, true, 48000, 2, 16, &chosen), 0);
        chosen = 0;
        ASSERT_EQ(OpenStream(vanishing, filter, capture, false, 48000, 2, 16, &chosen), 0);
        cardhost::SharedRing buffer;
        ASSERT_EQ(vanishing.UvekMap(filter, kGroup, playback, 4, &buffer), 0);
        ASSERT_EQ(vanishing.UvekMap(filter, kGroup, capture, 4, &buffer), 0);
        ASSERT_EQ(vanishing.UvekRun(filter, kGroup, playback, true), 0);
        ASSERT_EQ(vanishing.UvekRun(filter, kGroup, capture, true), 0);
        Pass(100);
    }
    // The host undoes the clients on their own threads.
    std::vector<uint8_t> counts;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        counts = KernelCounts(probe);
        if (counts.size() >= 12 && baseline.size() >= 12 && Word(counts.data(), 2) == Word(baseline.data(), 2)) {
            break;
        }
        Pass(10);
    }
    ASSERT_GE(counts.size(), 12u);
    EXPECT_EQ(Word(counts.data(), 2), Word(baseline.data(), 2)) << "pool blocks left behind";

    // The host serves on.
    ASSERT_EQ(OpenStream(probe, probeFilter, probeTarget, true, 48000, 1, 16, &frames), 0);
    ASSERT_EQ(probe.UvekCloseStream(probeFilter, kGroup, probeTarget), 0);
    probe.Close(probeFilter);
    EXPECT_EQ(host.Stop(), 0) << "the host ends without findings";
}

// cardctl's hook steps: a WAV fed through a hooked stream comes out of
// channel 0 as the analog road plays it.
TEST_F(HookHostTest, CardctlFeedsAWavThroughAHookedStream) {
    StartHost();
    const std::string source = host.Dir() + "/source.wav";
    const std::string played = host.Dir() + "/played.wav";
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(source.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    std::vector<int16_t> samples(9600 * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = int16_t(0x0101 * (i % 200 + 1) + 0x55);
    }
    sf_writef_short(file, samples.data(), 9600);
    sf_close(file);

    std::string out;
    host.Cardctl("machine played 0 " + played, &out);
    ASSERT_EQ(host.Cardctl("hook '" + analog + "' '" + analog + "' 256 2 00000000 open play 48000 2 16 feed " + source +
                               " close",
                           &out),
              0)
        << out;
    EXPECT_NE(out.find("stream 2048 frames"), std::string::npos) << out;
    EXPECT_NE(out.find("fed 9600 frames"), std::string::npos) << out;
    ASSERT_EQ(host.Cardctl("machine played 0 " + played, &out), 0) << out;
    SF_INFO got{};
    file = sf_open(played.c_str(), SFM_READ, &got);
    ASSERT_NE(file, nullptr);
    std::vector<int16_t> signal(size_t(got.frames) * size_t(got.channels));
    sf_readf_short(file, signal.data(), got.frames);
    sf_close(file);
    EXPECT_EQ(got.samplerate, 48000);
    // The engine's voice shapes the file's start and end and mixes it below
    // full scale: the sound lasts as long as the file, with its ramp's level.
    auto first = std::find_if(signal.begin(), signal.end(), [](int16_t s) { return s != 0; });
    auto last = std::find_if(signal.rbegin(), signal.rend(), [](int16_t s) { return s != 0; }).base();
    ASSERT_LT(first, last);
    EXPECT_GE(last - first, ptrdiff_t(samples.size()) - 960) << "the whole file played";
    EXPECT_LT(last - first, ptrdiff_t(samples.size()) + 4800) << "and once";
    auto rms = [](auto begin, auto end) {
        double sum = 0;
        for (auto it = begin; it != end; ++it) {
            sum += double(*it) * *it;
        }
        return std::sqrt(sum / double(end - begin));
    };
    const double level = rms(first, last) / rms(samples.begin(), samples.end());
    EXPECT_GT(level, 0.35);
    EXPECT_LT(level, 1.1);
}

// cardctl asks for the frames it is given; a request below the engine's pull
// is answered with the ring that takes it.
TEST_F(HookHostTest, CardctlAnswersTheFramesARequestGot) {
    StartHost();
    std::string out;
    ASSERT_EQ(host.Cardctl("hook '" + analog + "' '" + analog + "' 256 2 00000000 open play 48000 2 16 frames 64 close",
                           &out),
              0)
        << out;
    unsigned frames = 0;
    const size_t at = out.find("stream ");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + at, "stream %u frames", &frames), 1) << out;
    EXPECT_GE(frames, 132u) << out;
    EXPECT_LT(frames, 2048u) << out;
}

}  // namespace
