// The analog device's streams on the card host, driven through pin sessions
// of a client as an application's audio reaches them: render pins on the
// wave filter with their volume, channel and 3D properties, the engine
// starting and stopping with them, capture pins recording what the card's
// capture channel takes, formats refused at pin creation, and a client that
// vanishes with its pins running.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "SchroederFit.h"
#include "host_process.h"
#include "host_test_util.h"

namespace {

const char kAudioSet[] = "{45FFAAA0-6E1B-11D0-BCF2-444553540000}";
const char kDs3dBufferSet[] = "{437B3411-D060-11D0-8583-00C04FD9BAF3}";
const char kDs3dListenerSet[] = "{437B3414-D060-11D0-8583-00C04FD9BAF3}";
const char kLxAudioSet[] = "{51D0011F-CC76-4A8B-9098-D637D44B60CD}";
const char kEaxProbeSet[] = "{91F9590F-C388-407A-84B0-1BAE0EF71ABC}";
const char kJackSet[] = "{4509F757-2D46-4637-8E62-CE7DB944F57B}";
const char kEax2ListenerSet[] = "{0306A6A8-B224-11D2-99E5-0000E8D8C722}";
const char kEax1BufferSet[] = "{4A4E6FC0-C341-11D1-B73A-444553540000}";
const char kVoiceManagerSet[] = "{62A69BAE-DF9D-11D1-99A6-00C04FC99D46}";
const char kEngineSet[] = "{24A4A6C0-900D-11D1-B9D1-D9D09BDE7E20}";

constexpr int32_t kSuccess = 0;
constexpr int32_t kInvalidParameter = int32_t(0xC000000D);
constexpr uint32_t kIoctlKsProperty = 0x002F0003;
constexpr uint32_t kGet = 1;
constexpr uint32_t kSet = 2;
constexpr uint32_t kTopology = 0x10000000;
constexpr uint32_t kSupport = 0x200;
constexpr uint32_t kVolumeLevel = 4;
constexpr uint32_t kMuxSource = 12;
constexpr uint32_t kAgc = 21;
const char kTopologySet[] = "{720D4AC0-7533-11D0-A5D6-28DB04C10000}";
constexpr uint32_t kTopologyName = 3;
constexpr int32_t kBufferOverflow = int32_t(0x80000005);
constexpr int32_t kUnsuccessful = int32_t(0xC0000001);
constexpr uint32_t kChannelConfig = 3;
constexpr uint32_t kAllChannels = 0xFFFFFFFF;
constexpr int32_t kDb = 65536;

// Pins of the analog wave filter on a board that records, and its first
// volume and 3D nodes (below kernel 6).
constexpr uint32_t kCapturePin = 0;
constexpr uint32_t kRenderPin = 2;
constexpr uint32_t kVolumeNode = 1;
constexpr uint32_t k3DNode = 2;
constexpr uint32_t kDacNode = 7;
// The boards the analog render and capture checks run on.
const char* const kBoards[] = {"A101", "A104"};
// A board with the S/PDIF input, and the capture channel the receiver
// delivers on.
const char kSpdifInBoard[] = "A101";
constexpr uint32_t kSpdifCaptureChannel = 8;
// The capture channel of the line input, the default recording source.
constexpr uint32_t kLineInCaptureChannel = 6;
// EAX 2.0 ids with this bit wait for a commit.
constexpr uint32_t kDeferred = 0x80000000;

template <typename T>
void Put(std::vector<uint8_t>* out, const T& value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out->insert(out->end(), bytes, bytes + sizeof(T));
}

void PutGuid(std::vector<uint8_t>* out, const char* text) {
    cardhost::Guid guid{};
    EXPECT_TRUE(cardhost::ParseGuid(text, &guid)) << text;
    out->insert(out->end(), guid.begin(), guid.end());
}

// A KSDATAFORMAT_WAVEFORMATEX for PCM, or WAVEFORMATEXTENSIBLE with `mask`.
std::vector<uint8_t> WaveFormat(uint32_t rate, uint16_t channels, uint16_t bits, uint32_t mask = 0) {
    const bool extensible = mask != 0;
    const uint16_t blockAlign = uint16_t(channels * bits / 8);
    std::vector<uint8_t> format;
    Put(&format, uint32_t(64 + (extensible ? 40 : 18)));
    Put(&format, uint32_t(0));
    Put(&format, uint32_t(blockAlign));
    Put(&format, uint32_t(0));
    PutGuid(&format, "{73647561-0000-0010-8000-00AA00389B71}");
    PutGuid(&format, "{00000001-0000-0010-8000-00AA00389B71}");
    PutGuid(&format, "{05589F81-C356-11CE-BF01-00AA0055595A}");
    Put(&format, uint16_t(extensible ? 0xFFFE : 1));
    Put(&format, channels);
    Put(&format, rate);
    Put(&format, rate * blockAlign);
    Put(&format, blockAlign);
    Put(&format, bits);
    Put(&format, uint16_t(extensible ? 22 : 0));
    if (extensible) {
        Put(&format, bits);
        Put(&format, mask);
        PutGuid(&format, "{00000001-0000-0010-8000-00AA00389B71}");
    }
    return format;
}

// Seeded 16-bit noise within half of full scale, `frames` × `channels`
// interleaved; no sample is zero, so the first one played shows.
std::vector<int16_t> Noise(uint32_t seed, size_t frames, uint16_t channels) {
    std::vector<int16_t> samples(frames * channels);
    for (int16_t& sample : samples) {
        seed = seed * 1103515245u + 12345u;
        sample = int16_t(int32_t(seed >> 16) % 16000 - 8000);
        if (sample == 0) {
            sample = 1;
        }
    }
    return samples;
}

std::vector<uint8_t> Bytes(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// A property value of one word.
template <typename T>
std::vector<uint8_t> Word(T value) {
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

// The decay time of what follows an impulse's direct sound in `left` (from
// the direct sound on), by Schroeder's integration; 0 when what follows is
// silence.
double TailDecay(const std::vector<double>& left, int rate) {
    std::vector<double> energy;
    for (size_t i = 64; i < left.size(); ++i) {
        energy.push_back(left[i] * left[i]);
    }
    double total = 0;
    for (double e : energy) {
        total += e;
    }
    return total < 10.0 * double(energy.size()) ? 0.0 : FitDecayTime(energy, unsigned(rate));
}

// Whether the card replayed a stale part of its ring in `left`, an impulse
// response from its direct sound on: a run of samples that repeats one
// played earlier. Neither the direct sound nor a reverb's tail repeats
// itself sample for sample.
bool ReplayedRing(const std::vector<double>& left) {
    constexpr size_t kRun = 32;
    std::unordered_map<uint64_t, size_t> seen;
    for (size_t start = 0; start + kRun <= left.size(); ++start) {
        uint64_t hash = 14695981039346656037ull;
        double level = 0;
        size_t sounding = 0;
        for (size_t i = start; i < start + kRun; ++i) {
            hash = (hash ^ uint64_t(int64_t(left[i]))) * 1099511628211ull;
            level += std::fabs(left[i]);
            sounding += left[i] != 0 ? 1 : 0;
        }
        // Near-silent runs of a decayed tail may match by chance, and so may
        // two early reflections of one rounded level amid silence.
        if (level < 16.0 * kRun || sounding < kRun * 3 / 4) {
            continue;
        }
        const auto [at, inserted] = seen.emplace(hash, start);
        if (!inserted && std::equal(left.begin() + ptrdiff_t(at->second), left.begin() + ptrdiff_t(at->second + kRun),
                                    left.begin() + ptrdiff_t(start))) {
            return true;
        }
    }
    return false;
}

class AnalogStreamHostTest : public ::testing::Test {
protected:
    // The host with the driver on `board` and test hooks, and a client with
    // the analog wave and topology filters open.
    void Start(const std::string& board, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--board", board, "--test-hooks", "--clock", "stepped"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(host.StartDriver(args));
        ASSERT_NO_FATAL_FAILURE(Connect(client.get(), &wave));
        const std::string path = FilterPath(host, "topology", "\\aa_topology");
        ASSERT_EQ(client->Open(path, &topology), kSuccess) << path;
        // The start's recording anti-pop records silence for up to 600 ms.
        Pass(600);
    }
    // Moves the host's clock on by `ms` milliseconds.
    void Pass(uint32_t ms) { AdvanceMs(*client, ms); }
    // Start on `board`, after stopping the host of a previous board.
    void StartOn(const std::string& board, const std::vector<std::string>& extra = {}) {
        if (host.Pid() > 0) {
            client.reset();
            EXPECT_EQ(host.Stop(), 0) << "the host reported findings at exit:\n" << host.Output();
            client = std::make_unique<cardhost::Client>();
        }
        Start(board, extra);
    }
    void Connect(cardhost::Client* to, uint64_t* filter) {
        ASSERT_TRUE(host.Connect(to));
        const std::string path = FilterPath(host, "render", "\\aa_wave");
        ASSERT_EQ(to->Open(path, filter), kSuccess) << path;
    }
    // A host that reports anything left behind or any verifier finding at
    // exit exits non-zero.
    void TearDown() override {
        if (host.Pid() > 0) {
            EXPECT_EQ(host.Stop(), 0) << "the host reported findings at exit:\n" << host.Output();
        }
    }

    // Settings that run the engine at `rate` and `bits` with `speakers`, every
    // effect off (the bass manager's crossover and delays are on by default).
    static std::vector<std::string> EngineAt(int rate, int bits, int speakers, const char* kernel = "5.1.2600") {
        const int mode = rate == 44100 ? 2 : rate == 96000 ? 64 : 1;
        std::vector<std::string> args = {"--kernel-version", kernel};
        for (const std::string& setting :
             {"SpDigitalOut:" + std::to_string(mode), "PcmBitDepth:" + std::to_string(bits),
              "SpeakerConfig:" + std::to_string(speakers), std::string("BassManagement:0"),
              std::string("SpeakerCompensation:0")}) {
            args.insert(args.end(), {"--driver-setting", setting});
        }
        return args;
    }

    // A node property of a pin or filter handle: the channel's instance for
    // the audio set, the given instance bytes for others.
    int32_t NodeProperty(uint64_t handle, const char* set, uint32_t id, uint32_t verb, uint32_t node,
                         const std::vector<uint8_t>& instance, std::vector<uint8_t>* value) {
        std::vector<uint8_t> request;
        PutGuid(&request, set);
        Put(&request, id);
        Put(&request, verb | kTopology);
        Put(&request, node);
        Put(&request, uint32_t(0));
        request.insert(request.end(), instance.begin(), instance.end());
        uint32_t information = 0;
        const int32_t status = client->DeviceControl(handle, kIoctlKsProperty, request, value, &information);
        if (status == kSuccess && verb == kGet) {
            value->resize(information);
        }
        return status;
    }
    // A property of `handle` with the words after KSPROPERTY given (a pin's
    // id, a node's id): `value` goes in as the buffer and comes back with
    // what the driver returned, its size the driver's count.
    int32_t Property(uint64_t handle, const char* set, uint32_t id, uint32_t verb, const std::vector<uint32_t>& words,
                     std::vector<uint8_t>* value, uint32_t* count = nullptr) {
        std::vector<uint8_t> request;
        PutGuid(&request, set);
        Put(&request, id);
        Put(&request, verb);
        for (uint32_t word : words) {
            Put(&request, word);
        }
        uint32_t information = 0;
        const int32_t status = client->DeviceControl(handle, kIoctlKsProperty, request, value, &information);
        if (verb != kSet) {
            value->resize(std::min<size_t>(information, value->size()));
        }
        if (count != nullptr) {
            *count = information;
        }
        return status;
    }
    int32_t Volume(uint64_t pin, uint32_t channel, uint32_t verb, int32_t* level) {
        std::vector<uint8_t> instance;
        Put(&instance, channel);
        Put(&instance, uint32_t(0));
        std::vector<uint8_t> value(4);
        std::memcpy(value.data(), level, 4);
        const int32_t status = NodeProperty(pin, kAudioSet, kVolumeLevel, verb, kVolumeNode, instance, &value);
        if (status == kSuccess && verb == kGet) {
            EXPECT_EQ(value.size(), 4u);
            std::memcpy(level, value.data(), 4);
        }
        return status;
    }

    // What playback DMA channel 0 played since the last take, as 16-bit
    // samples from the first one that is not silent; the format in `header`.
    std::vector<int16_t> Played(cardhost::PlayedSignalHeader* header = nullptr) {
        std::vector<uint8_t> data;
        EXPECT_EQ(client->Machine(cardhost::MachineOp::PlayedSignal, 0, 0, &data), kSuccess);
        cardhost::PlayedSignalHeader format{};
        if (data.size() >= sizeof(format)) {
            std::memcpy(&format, data.data(), sizeof(format));
        }
        if (header != nullptr) {
            *header = format;
        }
        std::vector<int16_t> samples;
        if (format.containerBytes != 2 || data.size() <= sizeof(format)) {
            return samples;
        }
        samples.resize((data.size() - sizeof(format)) / 2);
        std::memcpy(samples.data(), data.data() + sizeof(format), samples.size() * 2);
        size_t start = 0;
        while (start < samples.size() && samples[start] == 0) {
            ++start;
        }
        samples.erase(samples.begin(), samples.begin() + ptrdiff_t(start - start % format.channels));
        return samples;
    }
    // Frames the card played since the last take, silent or not.
    size_t PlayedFrames() {
        std::vector<uint8_t> data;
        EXPECT_EQ(client->Machine(cardhost::MachineOp::PlayedSignal, 0, 0, &data), kSuccess);
        cardhost::PlayedSignalHeader format{};
        if (data.size() < sizeof(format)) {
            return 0;
        }
        std::memcpy(&format, data.data(), sizeof(format));
        const size_t frameBytes = size_t(format.channels) * format.containerBytes;
        return frameBytes == 0 ? 0 : (data.size() - sizeof(format)) / frameBytes;
    }

    // Queues `samples` on an open render pin, runs it and waits until the
    // card has played them all.
    void PlayOut(uint64_t pin, const std::vector<int16_t>& samples) {
        cardhost::PinStatusReply status{};
        ASSERT_EQ(client->PinWrite(pin, Bytes(samples), &status), kSuccess);
        ASSERT_EQ(client->PinState(pin, 3, &status), kSuccess);
        for (int i = 0; i < 1000; ++i) {
            Pass(10);
            ASSERT_EQ(client->PinStatus(pin, &status), kSuccess);
            if (status.queued == 0 && status.position >= status.transferred) {
                break;
            }
        }
        // The output ring's lead on top.
        Pass(80);
    }

    // Plays an impulse on every channel of a running 48 kHz render pin, 10 ms
    // into the play (clear of a send's first crossfade), then 1.5 s of
    // silence, and returns the decay time of the tail the card plays after
    // the impulse's direct sound (0: silence).
    double ImpulseDecay(uint64_t pin, uint16_t channels) {
        std::vector<int16_t> samples(size_t(48000 * 3 / 2) * channels, 0);
        std::fill_n(samples.begin() + 480 * channels, channels, int16_t(16000));
        Played();
        PlayOut(pin, samples);
        const std::vector<int16_t> played = Played();
        PrintDigest("channel 0 played", played.data(), played.size() * sizeof(int16_t));
        std::vector<double> left;
        for (size_t i = 0; i + 1 < played.size(); i += 2) {
            if (!left.empty() || std::abs(played[i]) >= 2000) {
                left.push_back(played[i]);
            }
        }
        if (left.size() < 48000) {
            ADD_FAILURE() << "the impulse did not play";
            return -1;
        }
        EXPECT_FALSE(ReplayedRing(left)) << "the card replayed part of its ring";
        return TailDecay(left, 48000);
    }

    // Plays `samples` on a new session of the render pin in `format`, after
    // `prepare` ran on it, and returns what the card played.
    template <typename Prepare>
    std::vector<int16_t> PlaySession(const std::vector<uint8_t>& format, const std::vector<int16_t>& samples,
                                     Prepare prepare) {
        uint64_t pin = 0;
        EXPECT_EQ(client->PinOpen(wave, kRenderPin, format, &pin), kSuccess);
        if (pin == 0) {
            return {};
        }
        prepare(pin);
        Played();
        PlayOut(pin, samples);
        const std::vector<int16_t> played = Played();
        PrintDigest("channel 0 played", played.data(), played.size() * sizeof(int16_t));
        EXPECT_EQ(client->Close(pin), kSuccess);
        return played;
    }

    // Records `frames` frames from a new session of the capture pin in
    // `format` (16-bit stereo).
    std::vector<int16_t> Record(const std::vector<uint8_t>& format, size_t frames) {
        uint64_t pin = 0;
        EXPECT_EQ(client->PinOpen(wave, kCapturePin, format, &pin), kSuccess);
        if (pin == 0) {
            return {};
        }
        cardhost::PinStatusReply status{};
        EXPECT_EQ(client->PinState(pin, 3, &status), kSuccess);
        std::vector<uint8_t> bytes;
        for (int i = 0; i < 2000 && bytes.size() < frames * 4; ++i) {
            std::vector<uint8_t> piece;
            if (client->PinRead(pin, uint32_t(frames * 4 - bytes.size()), &piece, &status) != kSuccess) {
                ADD_FAILURE() << "the capture pin stopped answering";
                break;
            }
            bytes.insert(bytes.end(), piece.begin(), piece.end());
            if (piece.empty()) {
                Pass(10);
            }
        }
        EXPECT_EQ(client->Close(pin), kSuccess);
        std::vector<int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        PrintDigest("recorded", samples.data(), samples.size() * sizeof(int16_t));
        return samples;
    }
    // Gives capture channel `channel` of the card a source ("wav:PATH", ...).
    void CaptureSource(uint32_t channel, const std::string& source) {
        std::vector<uint8_t> text(source.begin(), source.end());
        ASSERT_EQ(client->Machine(cardhost::MachineOp::CaptureSource, channel, 0, nullptr, text), kSuccess) << source;
    }
    // Writes 16-bit stereo samples to a WAV file in the host's folder.
    std::string WriteWav(const std::string& name, int rate, const std::vector<int16_t>& samples) {
        const std::string path = host.Dir() + "/" + name;
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(file, nullptr) << path;
        if (file != nullptr) {
            sf_write_short(file, samples.data(), sf_count_t(samples.size()));
            sf_close(file);
        }
        return path;
    }
    cardhost::KernelCounts Kernel() {
        std::vector<uint8_t> data;
        cardhost::KernelCounts counts{};
        EXPECT_EQ(client->Machine(cardhost::MachineOp::KernelState, 0, 0, &data), kSuccess);
        if (data.size() >= sizeof(counts)) {
            std::memcpy(&counts, data.data(), sizeof(counts));
        }
        return counts;
    }

    // Plays seeded noise on a stereo session until the card has played some
    // of it and returns the format channel 0 played in.
    cardhost::PlayedSignalHeader PlayingFormat() {
        cardhost::PlayedSignalHeader header{};
        uint64_t pin = 0;
        EXPECT_EQ(client->PinOpen(wave, kRenderPin, WaveFormat(48000, 2, 16), &pin), kSuccess);
        if (pin == 0) {
            return header;
        }
        EXPECT_EQ(client->PinWrite(pin, Bytes(Noise(51, 48000 / 2, 2))), kSuccess);
        EXPECT_EQ(client->PinState(pin, 3), kSuccess);
        Pass(150);
        std::vector<uint8_t> data;
        EXPECT_EQ(client->Machine(cardhost::MachineOp::PlayedSignal, 0, 0, &data), kSuccess);
        if (data.size() >= sizeof(header)) {
            std::memcpy(&header, data.data(), sizeof(header));
        }
        EXPECT_EQ(client->Close(pin), kSuccess);
        return header;
    }
    // With the line input's tone recorded, the monitor gates on bring it into
    // what the card plays and off take it out.
    void ExpectMonitorGatesWork();
    // The topology nodes named "Monitoring": the record sources' monitor gates.
    std::vector<uint32_t> MonitorGates() {
        std::vector<uint32_t> gates;
        const std::u16string wanted = u"Monitoring";
        for (uint32_t node = 0; node < 96; ++node) {
            std::vector<uint8_t> name(128);
            if (Property(topology, kTopologySet, kTopologyName, kGet, {node, 0}, &name) != kSuccess) {
                continue;
            }
            if (name.size() >= wanted.size() * 2 && std::memcmp(name.data(), wanted.data(), wanted.size() * 2) == 0) {
                gates.push_back(node);
            }
        }
        return gates;
    }
    // The topology node of the recording multiplexer, or -1.
    int MuxNode() {
        for (uint32_t node = 0; node < 64; ++node) {
            std::vector<uint8_t> position(4);
            if (Property(topology, kAudioSet, kMuxSource, kGet | kTopology, {node, 0}, &position) == kSuccess) {
                return int(node);
            }
        }
        return -1;
    }
    int32_t SelectMux(uint32_t node, uint32_t position) {
        std::vector<uint8_t> value(4);
        std::memcpy(value.data(), &position, 4);
        return Property(topology, kAudioSet, kMuxSource, kSet | kTopology, {node, 0}, &value);
    }
    // A new connection in place of the fixture's.
    void Reconnect() {
        client = std::make_unique<cardhost::Client>();
        ASSERT_NO_FATAL_FAILURE(Connect(client.get(), &wave));
        const std::string path = FilterPath(host, "topology", "\\aa_topology");
        ASSERT_EQ(client->Open(path, &topology), kSuccess) << path;
    }

    CHostProcess host;
    std::unique_ptr<cardhost::Client> client = std::make_unique<cardhost::Client>();
    uint64_t wave = 0;
    uint64_t topology = 0;
};

// The frame of `source` (16-bit stereo, looped) at which `recorded` matches
// it from its first frame on, or -1.
long Alignment(const std::vector<int16_t>& source, const std::vector<int16_t>& recorded) {
    const size_t frames = source.size() / 2;
    if (recorded.size() < 2) {
        return -1;
    }
    for (size_t start = 0; start < frames; ++start) {
        bool match = true;
        for (size_t n = 0; match && n < recorded.size() / 2; ++n) {
            const size_t at = (start + n) % frames;
            match = recorded[2 * n] == source[2 * at] && recorded[2 * n + 1] == source[2 * at + 1];
        }
        if (match) {
            return long(start);
        }
    }
    return -1;
}

// A channel Deviation does not look at.
constexpr uint32_t kUnchecked = 0xFFFFFFFF;

// How far `played` is from `source` scaled by `gains` (per channel, 16-bit
// unity 0x10000): the largest difference in LSB over the source's frames;
// -1 when fewer frames played.
int Deviation(const std::vector<int16_t>& source, const std::vector<int16_t>& played,
              const std::vector<uint32_t>& gains) {
    if (played.size() < source.size()) {
        return -1;
    }
    int worst = 0;
    for (size_t i = 0; i < source.size(); ++i) {
        if (gains[i % gains.size()] == kUnchecked) {
            continue;
        }
        const double expected = double(source[i]) * gains[i % gains.size()] / 65536.0;
        worst = std::max(worst, int(std::abs(double(played[i]) - expected) + 0.5));
    }
    return worst;
}

// A render stream's volume on the wave filter's first volume node scales
// what plays by the stream's gain for the level; channel 8 of a stereo
// stream does not exist.
TEST_F(AnalogStreamHostTest, AStreamsVolumeScalesWhatItPlays) {
    for (const char* board : kBoards) {
        SCOPED_TRACE(board);
        ASSERT_NO_FATAL_FAILURE(StartOn(board, EngineAt(48000, 16, 4)));
        const std::vector<int16_t> source = Noise(11, 48000 / 5, 2);
        // -6 dB gives the gain 0x804D of 0xFFFF.
        const std::vector<uint32_t> gains = {0x804D, 0x804D};
        const auto played = PlaySession(WaveFormat(48000, 2, 16), source, [&](uint64_t pin) {
            int32_t level = -6 * kDb;
            EXPECT_EQ(Volume(pin, kAllChannels, kSet, &level), kSuccess);
            level = 0;
            EXPECT_EQ(Volume(pin, 1, kGet, &level), kSuccess);
            EXPECT_EQ(level, -6 * kDb);
            EXPECT_EQ(Volume(pin, 8, kGet, &level), kInvalidParameter);
            EXPECT_EQ(Volume(pin, 8, kSet, &level), kInvalidParameter);
        });
        EXPECT_LE(Deviation(source, played, gains), 1) << "not the source at -6 dB";
        EXPECT_GE(Deviation(source, played, gains), 0) << "the whole stream did not play";
    }
}

// On a six-channel stream a level for channel 0 is fanned out: channel 4
// takes it, channels 2 and 3 the louder of the front pair; the front pair
// plays at its own levels.
TEST_F(AnalogStreamHostTest, ASixChannelStreamFansItsFrontLevelsOut) {
    for (const char* board : kBoards) {
        SCOPED_TRACE(board);
        ASSERT_NO_FATAL_FAILURE(StartOn(board, EngineAt(48000, 16, 6)));
        const std::vector<int16_t> source = Noise(12, 48000 / 5, 6);
        const std::vector<uint32_t> gains = {0x804D, 0x10000, kUnchecked, kUnchecked, kUnchecked, kUnchecked};
        const auto played = PlaySession(WaveFormat(48000, 6, 16, 0x3F), source, [&](uint64_t pin) {
            int32_t level = -6 * kDb;
            EXPECT_EQ(Volume(pin, 0, kSet, &level), kSuccess);
            const int32_t expected[6] = {-6 * kDb, 0, 0, 0, -6 * kDb, 0};
            for (uint32_t channel = 0; channel < 6; ++channel) {
                EXPECT_EQ(Volume(pin, channel, kGet, &level), kSuccess);
                EXPECT_EQ(level, expected[channel]) << "channel " << channel;
            }
        });
        EXPECT_LE(Deviation(source, played, gains), 1) << "not the front pair with channel 0 at -6 dB";
        EXPECT_GE(Deviation(source, played, gains), 0) << "the whole stream did not play";
    }
}

// At kernel 5.1 the render pin takes 129 sessions at once and refuses the
// 130th, and the 129th plays its data unchanged. (Their mix, all running,
// is the load benchmark's: a sanitized host cannot feed 129 at once.)
TEST_F(AnalogStreamHostTest, TheRenderPinTakes129SessionsAndRefusesThe130th) {
    Start("A101", EngineAt(48000, 16, 4));
    std::vector<uint64_t> pins;
    for (uint32_t k = 0; k < 128; ++k) {
        uint64_t pin = 0;
        ASSERT_EQ(client->PinOpen(wave, kRenderPin, WaveFormat(48000, 2, 16), &pin), kSuccess) << "session " << k;
        pins.push_back(pin);
    }
    const std::vector<int16_t> source = Noise(61, 48000 / 5, 2);
    const std::vector<uint32_t> unity = {0x10000};
    const auto played = PlaySession(WaveFormat(48000, 2, 16), source, [&](uint64_t) {
        uint64_t refused = 0;
        EXPECT_NE(client->PinOpen(wave, kRenderPin, WaveFormat(48000, 2, 16), &refused), kSuccess)
            << "a session past the pin's instances";
    });
    EXPECT_EQ(Deviation(source, played, unity), 0) << "the 129th session does not play its data";
    for (uint64_t pin : pins) {
        EXPECT_EQ(client->Close(pin), kSuccess);
    }
}

// The 3D node of a mono stream answers the buffer's ALL record whole: 60
// bytes back, and a shorter value refused. A cone outside volume below
// -10000 and a short one are refused and keep the old value.
TEST_F(AnalogStreamHostTest, The3DBuffersAllRecordIsSixtyBytes) {
    Start("A101", EngineAt(48000, 16, 4));
    uint64_t pin = 0;
    ASSERT_EQ(client->PinOpen(wave, kRenderPin, WaveFormat(44100, 1, 16), &pin), kSuccess);
    const std::vector<uint8_t> listener = {8, 0, 0, 0};
    std::vector<uint8_t> allocation = {1, 0, 0, 0};
    ASSERT_EQ(NodeProperty(pin, kDs3dListenerSet, 8, kSet, k3DNode, listener, &allocation), kSuccess);
    std::vector<uint8_t> all(60);
    ASSERT_EQ(NodeProperty(pin, kDs3dBufferSet, 0, kGet, k3DNode, listener, &all), kSuccess);
    EXPECT_EQ(all.size(), 60u);
    std::vector<uint8_t> shortAll(40);
    EXPECT_EQ(NodeProperty(pin, kDs3dBufferSet, 0, kSet, k3DNode, listener, &shortAll), kInvalidParameter);
    std::vector<uint8_t> again(60);
    ASSERT_EQ(NodeProperty(pin, kDs3dBufferSet, 0, kGet, k3DNode, listener, &again), kSuccess);
    EXPECT_EQ(again, all) << "the refused value changed the record";
    EXPECT_EQ(NodeProperty(pin, kDs3dBufferSet, 0, kSet, k3DNode, listener, &all), kSuccess);

    const uint32_t kConeOutsideVolume = 5;
    struct Case {
        std::vector<uint8_t> value;
        int32_t status;
        int32_t kept;
    } cases[] = {
        {Word(int32_t(-500)), kSuccess, -500},
        {Word(int32_t(-10001)), kUnsuccessful, -500},
        {Word(int32_t(-10000)), kSuccess, -10000},
        {{0x00, 0x80}, kUnsuccessful, -10000},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.kept);
        EXPECT_EQ(NodeProperty(pin, kDs3dBufferSet, kConeOutsideVolume, kSet, k3DNode, listener, &c.value), c.status);
        std::vector<uint8_t> volume(4);
        ASSERT_EQ(NodeProperty(pin, kDs3dBufferSet, kConeOutsideVolume, kGet, k3DNode, listener, &volume), kSuccess);
        EXPECT_EQ(volume, Word(c.kept));
    }
    EXPECT_EQ(client->Close(pin), kSuccess);
}

// EAX 2.0 on the 3D node of a mono stream, heard on the card: the bathroom
// set at once rings with its decay time; with the room off, the bathroom set
// deferred changes nothing until a non-deferred id 0 commits it. A deferred
// room below the range reads back clamped after its commit, and a GET of a
// deferred id fails.
TEST_F(AnalogStreamHostTest, AnEax2EnvironmentRingsOnceCommitted) {
    Start("A101", EngineAt(48000, 16, 4));
    uint64_t pin = 0;
    ASSERT_EQ(client->PinOpen(wave, kRenderPin, WaveFormat(48000, 1, 16), &pin), kSuccess);
    const std::vector<uint8_t> listener = {8, 0, 0, 0};
    std::vector<uint8_t> allocation = {1, 0, 0, 0};
    ASSERT_EQ(NodeProperty(pin, kDs3dListenerSet, 8, kSet, k3DNode, listener, &allocation), kSuccess);
    auto set = [&](uint32_t id, std::vector<uint8_t> value) {
        return NodeProperty(pin, kEax2ListenerSet, id, kSet, k3DNode, listener, &value);
    };
    const uint32_t kNone = 0, kRoom = 2, kEnvironment = 11;
    const uint32_t bathroom = 3;
    const double bathroomDecay = 1.49;

    ASSERT_EQ(set(kEnvironment, Word(bathroom)), kSuccess);
    EXPECT_NEAR(ImpulseDecay(pin, 1), bathroomDecay, bathroomDecay / 10);

    ASSERT_EQ(set(kRoom, Word(int32_t(-10000))), kSuccess);
    EXPECT_EQ(ImpulseDecay(pin, 1), 0.0) << "the room at -10000 still rings";
    ASSERT_EQ(set(kEnvironment | kDeferred, Word(bathroom)), kSuccess);
    EXPECT_EQ(ImpulseDecay(pin, 1), 0.0) << "a deferred environment was heard before its commit";
    ASSERT_EQ(set(kNone, {}), kSuccess);
    EXPECT_NEAR(ImpulseDecay(pin, 1), bathroomDecay, bathroomDecay / 10);

    ASSERT_EQ(set(kRoom | kDeferred, Word(int32_t(-20000))), kSuccess);
    ASSERT_EQ(set(kNone, {}), kSuccess);
    std::vector<uint8_t> room(4);
    ASSERT_EQ(NodeProperty(pin, kEax2ListenerSet, kRoom, kGet, k3DNode, listener, &room), kSuccess);
    EXPECT_EQ(room, Word(int32_t(-10000)));
    EXPECT_EQ(NodeProperty(pin, kEax2ListenerSet, kRoom | kDeferred, kGet, k3DNode, listener, &room), kUnsuccessful);
    EXPECT_EQ(client->Close(pin), kSuccess);
}

// The EAX 1.0 reverb mix and the voice manager's mode refuse values out of
// range and keep the old ones; the mode takes a single byte. The engine's
// identification is 84 bytes of 0x42 until the client's handshake.
TEST_F(AnalogStreamHostTest, EaxOneTheVoiceManagerAndTheEngineKeepTheirRules) {
    Start("A101", EngineAt(48000, 16, 4));
    uint64_t pin = 0;
    ASSERT_EQ(client->PinOpen(wave, kRenderPin, WaveFormat(48000, 1, 16), &pin), kSuccess);
    const std::vector<uint8_t> listener = {8, 0, 0, 0};
    // A DirectSound 3D request makes the stream's voice a 3D voice.
    std::vector<uint8_t> allocation = {1, 0, 0, 0};
    ASSERT_EQ(NodeProperty(pin, kDs3dListenerSet, 8, kSet, k3DNode, listener, &allocation), kSuccess);
    auto request = [&](const char* set, uint32_t id, uint32_t verb, std::vector<uint8_t> value,
                       std::vector<uint8_t>* answer = nullptr) {
        const int32_t status = NodeProperty(pin, set, id, verb, k3DNode, listener, &value);
        if (answer != nullptr) {
            *answer = value;
        }
        return status;
    };
    const uint32_t kReverbMix = 1, kMode = 0;
    std::vector<uint8_t> answer;
    EXPECT_EQ(request(kEax1BufferSet, kReverbMix, kSet, Word(1.5f)), kUnsuccessful);
    ASSERT_EQ(request(kEax1BufferSet, kReverbMix, kGet, Word(0.0f), &answer), kSuccess);
    EXPECT_EQ(answer, Word(-1.0f)) << "the refused mix was kept";
    EXPECT_EQ(request(kEax1BufferSet, kReverbMix, kSet, Word(0.5f)), kSuccess);
    ASSERT_EQ(request(kEax1BufferSet, kReverbMix, kGet, Word(0.0f), &answer), kSuccess);
    EXPECT_EQ(answer, Word(0.5f));

    EXPECT_EQ(request(kVoiceManagerSet, kMode, kSet, Word(4u)), kUnsuccessful);
    ASSERT_EQ(request(kVoiceManagerSet, kMode, kGet, Word(0u), &answer), kSuccess);
    EXPECT_EQ(answer, Word(1u)) << "the refused mode was kept";
    EXPECT_EQ(request(kVoiceManagerSet, kMode, kSet, {3}), kSuccess);
    ASSERT_EQ(request(kVoiceManagerSet, kMode, kGet, Word(0u), &answer), kSuccess);
    EXPECT_EQ(answer, Word(3u));

    ASSERT_EQ(request(kEngineSet, 0, kGet, std::vector<uint8_t>(84), &answer), kSuccess);
    EXPECT_EQ(answer, std::vector<uint8_t>(84, 0x42));
    std::vector<uint8_t> handshake(84);
    const uint32_t marker = 0x58464C54;
    std::memcpy(handshake.data() + 12, &marker, sizeof(marker));
    ASSERT_EQ(request(kEngineSet, 0, kSet, handshake), kSuccess);
    ASSERT_EQ(request(kEngineSet, 0, kGet, std::vector<uint8_t>(84), &answer), kSuccess);
    ASSERT_EQ(answer.size(), 84u);
    uint32_t head[3] = {};
    std::memcpy(head, answer.data(), sizeof(head));
    EXPECT_EQ(head[0], 1u);
    EXPECT_EQ(head[2], 2216u);
    EXPECT_STREQ(reinterpret_cast<const char*>(answer.data() + 52), "4.12.01.2216");
    EXPECT_EQ(client->Close(pin), kSuccess);
}

// The global reverb from the private set's environment and room size rings
// on a plain stereo stream with the preset's decay time; environment 28 is
// the reverb off and plays dry.
TEST_F(AnalogStreamHostTest, TheGlobalReverbPresetRingsOnAStereoStream) {
    Start("A101", EngineAt(48000, 16, 4));
    uint64_t pin = 0;
    ASSERT_EQ(client->PinOpen(wave, kRenderPin, WaveFormat(48000, 2, 16), &pin), kSuccess);
    const uint32_t kReverb = 5;
    struct Case {
        uint32_t environment, roomSize;
        double decay;
    } cases[] = {
        {1, 1, 1.49},
        {3, 1, 0.40},
        {28, 1, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment * 10 + c.roomSize);
        std::vector<uint8_t> value = Word(c.environment);
        Put(&value, c.roomSize);
        ASSERT_EQ(Property(topology, kLxAudioSet, kReverb, kSet, {}, &value), kSuccess);
        const double decay = ImpulseDecay(pin, 2);
        if (c.decay == 0.0) {
            EXPECT_EQ(decay, 0.0) << "the reverb off still rings";
        } else {
            // The reverb jitters its lines' lengths from a seed it draws at
            // each start; a short tail's fit moves with them by a few percent.
            EXPECT_NEAR(decay, c.decay, c.decay * 0.15);
        }
    }
    EXPECT_EQ(client->Close(pin), kSuccess);
}

// The engine runs from the first render stream's start to the last one's
// close: the card plays nothing before, silence between streams while one
// is open, and nothing once the last has closed.
TEST_F(AnalogStreamHostTest, TheEngineStopsWithTheLastRenderStream) {
    for (const char* board : kBoards) {
        SCOPED_TRACE(board);
        ASSERT_NO_FATAL_FAILURE(StartOn(board, EngineAt(48000, 16, 4)));
        auto playsMeanwhile = [&]() {
            PlayedFrames();
            Pass(150);
            return PlayedFrames();
        };
        EXPECT_EQ(playsMeanwhile(), 0u) << "the card plays without a stream";
        uint64_t first = 0, second = 0;
        ASSERT_EQ(client->PinOpen(wave, kRenderPin, WaveFormat(48000, 2, 16), &first), kSuccess);
        ASSERT_EQ(client->PinOpen(wave, kRenderPin, WaveFormat(44100, 2, 16), &second), kSuccess);
        ASSERT_EQ(client->PinState(first, 3), kSuccess);
        ASSERT_EQ(client->PinState(second, 3), kSuccess);
        EXPECT_GT(playsMeanwhile(), 0u);
        ASSERT_EQ(client->Close(first), kSuccess);
        EXPECT_GT(playsMeanwhile(), 0u) << "the engine stopped while a stream was open";
        ASSERT_EQ(client->Close(second), kSuccess);
        EXPECT_EQ(playsMeanwhile(), 0u) << "the engine runs on after the last stream closed";
    }
}

// What the card's capture channel takes reaches a capture pin unchanged at
// the pin's rate: the recording level at 0 dB and the hardware at the pin's
// own format leave nothing to convert.
TEST_F(AnalogStreamHostTest, ACapturePinRecordsTheCaptureChannelUnchanged) {
    for (const char* board : kBoards) {
        SCOPED_TRACE(board);
        ASSERT_NO_FATAL_FAILURE(StartOn(board));
        const std::vector<int16_t> source = Noise(21, 48000, 2);
        CaptureSource(6, "wav:" + WriteWav("line.wav", 48000, source));
        for (uint32_t rate : {48000u, 44100u}) {
            SCOPED_TRACE(rate);
            const std::vector<int16_t> recorded = Record(WaveFormat(rate, 2, 16), 9600);
            ASSERT_EQ(recorded.size(), 2u * 9600);
            EXPECT_GE(Alignment(source, recorded), 0) << "the recording is not the capture channel's signal";
        }
    }
}

// Pin creation refuses a second capture pin and formats the card cannot
// take; the refused opens leave nothing behind.
TEST_F(AnalogStreamHostTest, PinCreationRefusesWhatTheCardCannotTake) {
    for (const char* board : kBoards) {
        SCOPED_TRACE(board);
        ASSERT_NO_FATAL_FAILURE(StartOn(board, {"--kernel-version", "5.1.2600"}));
        std::vector<uint8_t> pastItsBuffer = WaveFormat(48000, 2, 16);
        const uint32_t claimed = uint32_t(pastItsBuffer.size()) + 64;
        std::memcpy(pastItsBuffer.data(), &claimed, sizeof(claimed));
        std::vector<uint8_t> wildcard = WaveFormat(48000, 2, 16);
        std::fill(wildcard.begin() + 32, wildcard.begin() + 64, 0);  // sub-format and specifier: any
        struct Case {
            const char* what;
            uint32_t pin;
            std::vector<uint8_t> format;
        } cases[] = {
            {"8-bit six-channel render", kRenderPin, WaveFormat(48000, 6, 8, 0x3F)},
            {"six-channel capture", kCapturePin, WaveFormat(48000, 6, 16, 0x3F)},
            {"32 kHz capture", kCapturePin, WaveFormat(32000, 2, 16)},
            {"a format size past the buffer", kRenderPin, pastItsBuffer},
            {"wildcard render", kRenderPin, wildcard},
            {"wildcard capture", kCapturePin, wildcard},
        };
        const cardhost::KernelCounts before = Kernel();
        for (const Case& c : cases) {
            uint64_t pin = 0;
            EXPECT_NE(client->PinOpen(wave, c.pin, c.format, &pin), kSuccess) << c.what;
            if (pin != 0) {
                client->Close(pin);
            }
        }
        uint64_t first = 0, second = 0;
        ASSERT_EQ(client->PinOpen(wave, kCapturePin, WaveFormat(48000, 2, 16), &first), kSuccess);
        EXPECT_NE(client->PinOpen(wave, kCapturePin, WaveFormat(44100, 2, 16), &second), kSuccess)
            << "a second capture pin";
        EXPECT_EQ(client->Close(first), kSuccess);
        const cardhost::KernelCounts after = Kernel();
        EXPECT_EQ(after.poolBlocks, before.poolBlocks);
        EXPECT_EQ(after.findings, 0u);
    }
}

// A client that vanishes while it plays and records: its pins close, the
// engine stops with its render stream, the kernel holds what it held
// before, and another client plays at once.
TEST_F(AnalogStreamHostTest, AClientVanishingMidStreamLeavesNothingBehind) {
    Start("A101", EngineAt(48000, 16, 4));
    const std::vector<int16_t> source = Noise(31, 48000 / 5, 2);
    const std::vector<uint32_t> unity = {0x10000};
    // One play and one recording first, so that what lives on after the
    // first stream is in the baseline.
    PlaySession(WaveFormat(48000, 2, 16), source, [](uint64_t) {});
    Record(WaveFormat(48000, 2, 16), 960);
    const cardhost::KernelCounts before = Kernel();
    {
        cardhost::Client vanishing;
        uint64_t filter = 0;
        ASSERT_NO_FATAL_FAILURE(Connect(&vanishing, &filter));
        uint64_t render = 0, capture = 0;
        ASSERT_EQ(vanishing.PinOpen(filter, kRenderPin, WaveFormat(48000, 2, 16), &render), kSuccess);
        ASSERT_EQ(vanishing.PinOpen(filter, kCapturePin, WaveFormat(48000, 2, 16), &capture), kSuccess);
        ASSERT_EQ(vanishing.PinWrite(render, Bytes(Noise(32, 48000, 2))), kSuccess);
        ASSERT_EQ(vanishing.PinState(render, 3), kSuccess);
        ASSERT_EQ(vanishing.PinState(capture, 3), kSuccess);
        Pass(100);
        ASSERT_GT(PlayedFrames(), 0u);
    }
    // The host notices the closed connection and undoes the client's pins.
    cardhost::KernelCounts after{};
    for (int i = 0; i < 200; ++i) {
        after = Kernel();
        if (after.poolBlocks == before.poolBlocks) {
            break;
        }
        Pass(10);
    }
    EXPECT_EQ(after.poolBlocks, before.poolBlocks);
    EXPECT_EQ(after.poolBytes, before.poolBytes);
    EXPECT_EQ(after.findings, 0u);
    PlayedFrames();
    Pass(150);
    EXPECT_EQ(PlayedFrames(), 0u) << "the engine runs on without a stream";
    const auto played = PlaySession(WaveFormat(48000, 2, 16), source, [](uint64_t) {});
    EXPECT_EQ(Deviation(source, played, unity), 0) << "a new session does not play its data";
}

// With the multiplexer on the S/PDIF input and the receiver locked at
// 44.1 kHz, a 44.1 kHz pin records what the receiver delivers unchanged; when
// the receiver moves to 48 kHz during the recording, the recording goes on.
TEST_F(AnalogStreamHostTest, TheSpdifInputRecordsAndGoesOnThroughAReceiverRateChange) {
    Start(kSpdifInBoard);
    const std::vector<int16_t> source = Noise(61, 44100, 2);
    CaptureSource(kSpdifCaptureChannel, "wav:" + WriteWav("spdif.wav", 44100, source));
    ASSERT_EQ(client->Machine(cardhost::MachineOp::SpdifInput, 0, 44100), kSuccess);
    const int mux = MuxNode();
    ASSERT_GE(mux, 0) << "no recording multiplexer";
    // The position whose recording is the receiver's signal.
    uint32_t spdif = 0;
    for (uint32_t position = 1; position < 16 && spdif == 0; ++position) {
        if (SelectMux(uint32_t(mux), position) != kSuccess) {
            break;
        }
        if (Alignment(source, Record(WaveFormat(44100, 2, 16), 4410)) >= 0) {
            spdif = position;
        }
    }
    ASSERT_NE(spdif, 0u) << "no multiplexer position records the S/PDIF input unchanged";

    uint64_t pin = 0;
    ASSERT_EQ(client->PinOpen(wave, kCapturePin, WaveFormat(44100, 2, 16), &pin), kSuccess);
    cardhost::PinStatusReply status{};
    ASSERT_EQ(client->PinState(pin, 3, &status), kSuccess);
    // Reads until `bytes` more came, or two seconds of the clock went by.
    auto read = [&](size_t bytes) {
        std::vector<uint8_t> got;
        for (int i = 0; i < 200 && got.size() < bytes; ++i) {
            std::vector<uint8_t> piece;
            EXPECT_EQ(client->PinRead(pin, uint32_t(bytes - got.size()), &piece, &status), kSuccess);
            got.insert(got.end(), piece.begin(), piece.end());
            if (piece.empty()) {
                Pass(10);
            }
        }
        std::vector<int16_t> samples(got.size() / 2);
        if (!samples.empty()) {
            std::memcpy(samples.data(), got.data(), samples.size() * 2);
        }
        return samples;
    };
    // The position's recording was checked above; here the pin only has to
    // be recording when the rate changes.
    ASSERT_EQ(read(4410 * 4).size(), 4410u * 2) << "the recording did not start";
    ASSERT_EQ(client->Machine(cardhost::MachineOp::SpdifInput, 0, 48000), kSuccess);
    read(4410 * 4);  // what was in flight across the change
    const std::vector<int16_t> after = read(8820 * 4);
    ASSERT_EQ(after.size(), 8820u * 2) << "the recording stopped at the rate change";
    EXPECT_GT(std::count_if(after.begin(), after.end(), [](int16_t s) { return std::abs(s) > 1000; }), 4000)
        << "the recording went silent at the rate change";
    EXPECT_EQ(client->Close(pin), kSuccess);
}

// The recording source's monitor gate lets the user hear what is recorded:
// with the gates on, the line input's tone comes into what the card plays;
// with them off, it is gone.
TEST_F(AnalogStreamHostTest, TheMonitorGateBringsTheRecordingIntoThePlayedSignal) {
    for (const char* board : {"A101", "A104"}) {
        SCOPED_TRACE(board);
        if (host.Pid() > 0) {
            EXPECT_EQ(host.Stop(), 0);
        }
        client = std::make_unique<cardhost::Client>();
        ASSERT_NO_FATAL_FAILURE(Start(board, EngineAt(48000, 16, 4)));
        ASSERT_NO_FATAL_FAILURE(ExpectMonitorGatesWork());
    }
}

void AnalogStreamHostTest::ExpectMonitorGatesWork() {
    CaptureSource(kLineInCaptureChannel, "tone:1000");
    const std::vector<uint32_t> gates = MonitorGates();
    ASSERT_FALSE(gates.empty()) << "no monitor gate";
    auto setGates = [&](uint32_t on) {
        for (uint32_t gate : gates) {
            std::vector<uint8_t> value(4);
            std::memcpy(value.data(), &on, 4);
            ASSERT_EQ(Property(topology, kAudioSet, kAgc, kSet | kTopology, {gate, 0, 0, 0}, &value), kSuccess)
                << "gate node " << gate;
        }
    };
    // The loudest sample channel 0 played over 200 ms, after 100 ms to settle.
    auto peak = [&]() {
        Pass(100);
        Played();
        Pass(200);
        int loudest = 0;
        for (int16_t sample : Played()) {
            loudest = std::max(loudest, std::abs(int(sample)));
        }
        return loudest;
    };
    EXPECT_EQ(peak(), 0) << "the card plays before a gate is on";
    ASSERT_NO_FATAL_FAILURE(setGates(1));
    EXPECT_GT(peak(), 8000) << "the tone at half scale is not heard";
    ASSERT_NO_FATAL_FAILURE(setGates(0));
    EXPECT_EQ(peak(), 0) << "the closed gate leaves the tone in";
}

template <typename T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
    T value{};
    if (offset + sizeof(T) <= bytes.size()) {
        std::memcpy(&value, bytes.data() + offset, sizeof(T));
    }
    return value;
}

// The analog topology filter's node and jack properties: the wave mix's
// record volume describes its 1.5 dB steps in 88 bytes, a level below a
// volume's range is stored at its floor, the recording multiplexer takes
// only the board's inputs, and each pin describes its jacks.
TEST_F(AnalogStreamHostTest, TopologyNodesAndJacksAnswerWithTheirRanges) {
    Start("A101");
    // Node 0 carries the wave mix's record volume (control 24).
    std::vector<uint8_t> support(88);
    ASSERT_EQ(Property(topology, kAudioSet, kVolumeLevel, kSupport | kTopology, {0, 0}, &support), kSuccess);
    ASSERT_EQ(support.size(), 88u);
    EXPECT_EQ(At<uint32_t>(support, 0), 0x203u);  // access flags
    EXPECT_EQ(At<uint32_t>(support, 4), 88u);     // description size
    EXPECT_EQ(At<uint32_t>(support, 24), 3u);     // signed 32-bit values
    EXPECT_EQ(At<uint32_t>(support, 32), 1u);     // one members list
    EXPECT_EQ(At<uint32_t>(support, 40), 2u);     // stepped ranges
    EXPECT_EQ(At<uint32_t>(support, 44), 16u);
    EXPECT_EQ(At<uint32_t>(support, 48), 2u);  // two channels
    for (size_t range = 56; range < 88; range += 16) {
        EXPECT_EQ(At<uint32_t>(support, range), 0x18000u) << range;
        EXPECT_EQ(At<int32_t>(support, range + 8), -2949120) << range;
        EXPECT_EQ(At<int32_t>(support, range + 12), 0) << range;
    }

    // The nodes whose volume ranges from -96 dB take -100 dB as -96 dB.
    int floors = 0;
    int mux = -1;
    for (uint32_t node = 1; node < 64; ++node) {
        std::vector<uint8_t> range(88);
        if (Property(topology, kAudioSet, kVolumeLevel, kSupport | kTopology, {node, 0}, &range) == kSuccess &&
            range.size() >= 72 && At<int32_t>(range, 64) == -96 * kDb) {
            ++floors;
            std::vector<uint8_t> level(4);
            const int32_t below = -100 * kDb;
            std::memcpy(level.data(), &below, 4);
            EXPECT_EQ(Property(topology, kAudioSet, kVolumeLevel, kSet | kTopology, {node, 0, 0, 0}, &level), kSuccess);
            level.assign(4, 0);
            ASSERT_EQ(Property(topology, kAudioSet, kVolumeLevel, kGet | kTopology, {node, 0, 0, 0}, &level), kSuccess);
            EXPECT_EQ(At<int32_t>(level, 0), -96 * kDb) << "node " << node;
        }
        std::vector<uint8_t> position(4);
        if (mux < 0 && Property(topology, kAudioSet, kMuxSource, kGet | kTopology, {node, 0}, &position) == kSuccess) {
            mux = int(node);
        }
    }
    EXPECT_GT(floors, 0) << "no volume node ranges from -96 dB";

    // The multiplexer's inputs are the board's record sources: the first
    // position past them is refused and leaves the selection alone.
    ASSERT_GE(mux, 0) << "no recording multiplexer";
    auto select = [&](uint32_t position) { return SelectMux(uint32_t(mux), position); };
    uint32_t inputs = 0;
    while (inputs < 15 && select(inputs + 1) == kSuccess) {
        ++inputs;
    }
    EXPECT_GE(inputs, 2u);
    EXPECT_LT(inputs, 15u);
    EXPECT_EQ(select(inputs + 1), kInvalidParameter);
    EXPECT_EQ(select(0), kInvalidParameter);
    std::vector<uint8_t> position(4);
    ASSERT_EQ(Property(topology, kAudioSet, kMuxSource, kGet | kTopology, {uint32_t(mux), 0}, &position), kSuccess);
    EXPECT_EQ(At<uint32_t>(position, 0), inputs);

    // Jacks: the line out (four jacks on this board, three in the second
    // description) and single jacks elsewhere; pins without a jack refuse.
    int lineOuts = 0;
    int singles = 0;
    for (uint32_t pin = 0; pin < 24; ++pin) {
        uint32_t needed = 0;
        std::vector<uint8_t> none;
        const int32_t sized = Property(topology, kJackSet, 1, kGet, {pin, 0}, &none, &needed);
        if (sized != kBufferOverflow) {
            continue;
        }
        std::vector<uint8_t> jacks(needed);
        ASSERT_EQ(Property(topology, kJackSet, 1, kGet, {pin, 0}, &jacks), kSuccess) << "pin " << pin;
        const uint32_t count = At<uint32_t>(jacks, 4);
        ASSERT_EQ(needed, 8 + 28 * count) << "pin " << pin;
        ASSERT_EQ(At<uint32_t>(jacks, 0), needed) << "pin " << pin;
        std::vector<uint8_t> second(64);
        const int32_t status2 = Property(topology, kJackSet, 2, kGet, {pin, 0}, &second);
        if (count == 4) {
            ++lineOuts;
            const uint32_t mappings[4] = {3, 0x30, 0xC, 0x600};
            const uint32_t colors[4] = {0x00FF00, 0x000000, 0xFF8000, 0x000000};
            for (uint32_t j = 0; j < 4; ++j) {
                EXPECT_EQ(At<uint32_t>(jacks, 8 + 28 * j), mappings[j]) << "jack " << j;
                EXPECT_EQ(At<uint32_t>(jacks, 12 + 28 * j), colors[j]) << "jack " << j;
            }
            ASSERT_EQ(status2, kSuccess);
            EXPECT_EQ(second.size(), 32u);
            EXPECT_EQ(At<uint32_t>(second, 4), 3u);
        } else {
            EXPECT_EQ(count, 1u) << "pin " << pin;
            ++singles;
            if (status2 == kSuccess) {
                EXPECT_EQ(second.size(), 16u) << "pin " << pin;
            }
        }
    }
    EXPECT_EQ(lineOuts, 1);
    EXPECT_GT(singles, 0);
}

// The wave filter's channel configuration: 0x3F is kept and announced to
// the clients that registered for speaker changes (class 2, code 3); with
// CutMsSpeaker 0 it also becomes the speaker configuration, so the engine
// plays six channels. The EAX probe answers only with EnableEaxSupport.
TEST_F(AnalogStreamHostTest, TheChannelConfigurationAndTheEaxProbeFollowTheirSettings) {
    struct Case {
        const char* settings;
        uint16_t playedChannels;
        bool eax;
    } cases[] = {
        {"CutMsSpeaker:0 EnableEaxSupport:1", 6, true},
        {"EnableEaxSupport:0", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        if (host.Pid() > 0) {
            EXPECT_EQ(host.Stop(), 0);
        }
        std::vector<std::string> args = EngineAt(48000, 16, 4);
        for (const char* setting = c.settings; *setting != 0;) {
            const char* end = std::strchr(setting, ' ');
            args.insert(args.end(), {"--driver-setting",
                                     std::string(setting, end != nullptr ? end : setting + std::strlen(setting))});
            setting = end != nullptr ? end + 1 : setting + std::strlen(setting);
        }
        client = std::make_unique<cardhost::Client>();
        ASSERT_NO_FATAL_FAILURE(Start("A101", args));
        const uint64_t event = 0x5150;
        std::vector<uint8_t> registration;
        Put(&registration, event);
        for (uint32_t word : {1u, 0u, 3u, 2u}) {
            Put(&registration, word);
        }
        ASSERT_EQ(Property(topology, kLxAudioSet, 109, kSet, {}, &registration), kSuccess);
        std::vector<uint8_t> mask(4);
        const uint32_t sixChannels = 0x3F;
        std::memcpy(mask.data(), &sixChannels, 4);
        ASSERT_EQ(Property(wave, kAudioSet, kChannelConfig, kSet | kTopology, {kDacNode, 0}, &mask), kSuccess);
        mask.assign(4, 0);
        ASSERT_EQ(Property(wave, kAudioSet, kChannelConfig, kGet | kTopology, {kDacNode, 0}, &mask), kSuccess);
        EXPECT_EQ(At<uint32_t>(mask, 0), sixChannels);
        std::vector<cardhost::InterfaceInfo> interfaces;
        WaitUntil([&] { return !client->Signals().empty() || client->Enumerate({}, &interfaces) != 0; });
        EXPECT_EQ(client->Signals(), std::vector<uint64_t>{event}) << "the speaker change was not announced";
        EXPECT_EQ(PlayingFormat().channels, c.playedChannels);

        std::vector<uint8_t> access(4);
        EXPECT_EQ(Property(wave, kEaxProbeSet, 1, kSupport | kTopology, {k3DNode, 0}, &access) == kSuccess, c.eax);
    }
}

// Id 2 of the private set moves the engine's output rate while a stream
// plays and keeps the mode over a restart; the front panel's 48 kHz lock
// turns 96 kHz into 48 kHz, and a byte that is not a mode is refused.
TEST_F(AnalogStreamHostTest, TheDigitalOutputModeMovesTheEnginesRate) {
    const std::vector<std::string> effectsOff = {
        "--kernel-version", "5.1.2600",         "--driver-setting", "PcmBitDepth:16",   "--driver-setting",
        "SpeakerConfig:4",  "--driver-setting", "BassManagement:0", "--driver-setting", "SpeakerCompensation:0"};
    Start("A101", effectsOff);
    auto mode = [&]() {
        std::vector<uint8_t> record(12);
        EXPECT_EQ(Property(topology, kLxAudioSet, 2, kGet, {}, &record), kSuccess);
        return record.empty() ? -1 : int(record[0]);
    };
    auto setMode = [&](uint8_t value) {
        std::vector<uint8_t> record(12);
        Property(topology, kLxAudioSet, 2, kGet, {}, &record);
        record.resize(12);
        record[0] = value;
        return Property(topology, kLxAudioSet, 2, kSet, {}, &record);
    };
    uint64_t pin = 0;
    ASSERT_EQ(client->PinOpen(wave, kRenderPin, WaveFormat(48000, 2, 16), &pin), kSuccess);
    ASSERT_EQ(client->PinWrite(pin, Bytes(Noise(41, 48000 * 3, 2))), kSuccess);
    ASSERT_EQ(client->PinState(pin, 3), kSuccess);
    struct Step {
        uint8_t mode;
        int32_t status;
        int stored;
        uint32_t rate;
    } steps[] = {{1, kSuccess, 1, 48000},
                 {64, kSuccess, 64, 96000},
                 {3, kUnsuccessful, 64, 96000},
                 {1, kSuccess, 1, 48000},
                 {64, kSuccess, 64, 96000}};
    for (const Step& step : steps) {
        SCOPED_TRACE(int(step.mode));
        EXPECT_EQ(setMode(step.mode), step.status);
        EXPECT_EQ(mode(), step.stored);
        PlayedFrames();
        Pass(100);
        cardhost::PlayedSignalHeader header{};
        Played(&header);
        EXPECT_EQ(header.sampleRate, step.rate);
    }
    EXPECT_EQ(client->Close(pin), kSuccess);

    client.reset();
    ASSERT_TRUE(host.Restart());
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    EXPECT_EQ(mode(), 64) << "SpDigitalOut was not kept";
    EXPECT_EQ(PlayingFormat().sampleRate, 96000u);

    client = std::make_unique<cardhost::Client>();
    EXPECT_EQ(host.Stop(), 0);
    std::vector<std::string> locked = effectsOff;
    locked.insert(locked.end(), {"--driver-setting", "PanelConfig:1", "--driver-setting",
                                 "FrontPanelSampleRateLimit:48000", "--driver-setting", "SpDigitalOut:1"});
    Start("A101", locked);
    EXPECT_EQ(setMode(64), kSuccess);
    EXPECT_EQ(mode(), 1) << "the front panel's lock";
}

// The tap of a microphone plays through the engine's mix tap, joined to the
// mix after the karaoke's vocal cancel; any other source's tap is an ordinary
// voice that the cancel takes out. With the cancel at 100 % and the same tone
// on both channels of the recorded input, only the microphones' positions of
// the multiplexer are heard with their monitor gates on. A101's multiplexer has
// two: the second microphone at position 4 and the microphone at 6.
TEST_F(AnalogStreamHostTest, OnlyTheMicrophonesTapPlaysPastTheVocalCancel) {
    const std::vector<uint32_t> kMicrophonePositions = {4, 6};
    std::vector<std::string> args = EngineAt(48000, 16, 4);
    for (const char* setting : {"EnableKaraoke:1", "EnableVocalCancel:1", "VocalCancelLevel:100"}) {
        args.insert(args.end(), {"--driver-setting", setting});
    }
    Start("A101", args);
    CaptureSource(kLineInCaptureChannel, "tone:1000");
    const int mux = MuxNode();
    ASSERT_GE(mux, 0) << "no recording multiplexer";
    std::vector<uint8_t> position(4);
    ASSERT_EQ(Property(topology, kAudioSet, kMuxSource, kGet | kTopology, {uint32_t(mux), 0}, &position), kSuccess);
    const uint32_t lineIn = At<uint32_t>(position, 0);
    const std::vector<uint32_t> gates = MonitorGates();
    ASSERT_FALSE(gates.empty()) << "no monitor gate";
    for (uint32_t gate : gates) {
        std::vector<uint8_t> on = Word(uint32_t(1));
        ASSERT_EQ(Property(topology, kAudioSet, kAgc, kSet | kTopology, {gate, 0, 0, 0}, &on), kSuccess);
    }
    // The loudest sample channel 0 played over 200 ms, after 100 ms to settle.
    auto peak = [&]() {
        Pass(100);
        Played();
        Pass(200);
        int loudest = 0;
        for (int16_t sample : Played()) {
            loudest = std::max(loudest, std::abs(int(sample)));
        }
        return loudest;
    };
    std::vector<uint32_t> heard;
    for (uint32_t at = 1; SelectMux(uint32_t(mux), at) == kSuccess; ++at) {
        if (peak() > 8000) {
            heard.push_back(at);
        }
    }
    EXPECT_EQ(heard, kMicrophonePositions) << "the microphones alone are heard past the cancel";
    EXPECT_TRUE(std::find(heard.begin(), heard.end(), lineIn) == heard.end()) << "the line input is not";
}

// The capture router takes 32 clients: the tap in its effect-copy slot, a
// capture pin and 30 hooked capture streams. The next stream is refused
// until one of them goes.
TEST_F(AnalogStreamHostTest, TheRouterRefusesItsThirtyThirdClient) {
    Start("A101", EngineAt(48000, 16, 4));
    CaptureSource(kLineInCaptureChannel, "tone:1000");
    for (uint32_t gate : MonitorGates()) {
        std::vector<uint8_t> on = Word(uint32_t(1));
        ASSERT_EQ(Property(topology, kAudioSet, kAgc, kSet | kTopology, {gate, 0, 0, 0}, &on), kSuccess);
    }
    Pass(200);
    const std::vector<int16_t> monitored = Played();
    ASSERT_GT(std::count_if(monitored.begin(), monitored.end(), [](int16_t s) { return std::abs(s) > 8000; }), 0)
        << "the tap does not play";
    uint64_t pin = 0;
    ASSERT_EQ(client->PinOpen(wave, kCapturePin, WaveFormat(48000, 2, 16), &pin), kSuccess);
    const std::string path = FilterPath(host, "topology", "\\aa_topology");
    constexpr uint32_t kGroup = 1;
    const cardhost::UvekStreamFormat format = {2, 48000, 4, 16, 1};
    auto open = [&](uint64_t* target) {
        EXPECT_EQ(client->HookTarget(topology, kGroup, path, target), kSuccess);
        uint32_t frames = 0;
        return client->UvekCreateStream(topology, kGroup, *target, false, format, &frames);
    };
    std::vector<uint64_t> targets(30);
    for (size_t i = 0; i < targets.size(); ++i) {
        ASSERT_EQ(open(&targets[i]), kSuccess) << "stream " << i + 1;
    }
    uint64_t extra = 0;
    EXPECT_NE(open(&extra), kSuccess) << "the 33rd client";
    EXPECT_EQ(client->UvekCloseStream(topology, kGroup, targets.back()), kSuccess);
    uint32_t frames = 0;
    EXPECT_EQ(client->UvekCreateStream(topology, kGroup, extra, false, format, &frames), kSuccess)
        << "a freed slot takes the next client";
    targets.back() = extra;
    for (uint64_t target : targets) {
        EXPECT_EQ(client->UvekCloseStream(topology, kGroup, target), kSuccess);
        EXPECT_EQ(client->UvekRemoveObject(topology, kGroup, target), kSuccess);
    }
    EXPECT_EQ(client->Close(pin), kSuccess);
}

// What the card records is what it was given, with the settings the control
// panel makes at its first start on the karaoke boards: the karaoke switch,
// and the microphone effect with its echo on, the echo taking the reverb of
// the panel's karaoke preset; and with every capture effect off. The levels
// the card host's sources feed (its README) and what an echo adds to its
// source are the model the takes are judged by.
namespace recording {

constexpr uint32_t kKaraokeId = 16;
constexpr uint32_t kMicEffectId = 24;
constexpr uint32_t kEchoCancelId = 100;
constexpr uint32_t kMicEffectSwitch = 0;
constexpr uint32_t kMicEcho = 2;
constexpr uint32_t kMicReverb = 6;
constexpr double kToneHz = 1000;
// The tone source: a sine at half of full scale. The noise source: uniform
// within a quarter of full scale, so its rms is a quarter over the root of
// three.
const double kToneDb = 20 * std::log10(0.5);
const double kNoiseDb = 20 * std::log10(0.25 / std::sqrt(3.0));
// What a case plays, and the tone file it feeds: -9 dBFS.
const double kPlayedDb = -9.0;
// A capture may begin with the recording anti-pop's silence, never with a
// fade.
constexpr double kLongestLeadingSilence = 0.6;

// The reverb record of the panel's karaoke preset, which its first start
// gives the microphone echo: room, room HF, rolloff, decay time, decay HF
// ratio, reflections, reflections delay, reverb, reverb delay, diffusion,
// density, HF reference.
struct ReverbRecord {
    int32_t room = -1000;
    int32_t roomHf = -300;
    float rolloff = 0.0f;
    float decay = 1.5f;
    float decayHfRatio = 0.83f;
    int32_t reflections = -1800;
    float reflectionsDelay = 0.02f;
    int32_t reverb = -800;
    float reverbDelay = 0.03f;
    float diffusion = 100.0f;
    float density = 100.0f;
    float hfReference = 5000.0f;
};
static_assert(sizeof(ReverbRecord) == 48);

// One channel of interleaved 16-bit stereo, as fractions of full scale.
std::vector<double> Side(const std::vector<int16_t>& samples, size_t side) {
    std::vector<double> out;
    for (size_t i = side; i < samples.size(); i += 2) {
        out.push_back(samples[i] / 32768.0);
    }
    return out;
}

// The amplitude of the sinusoid at `hz` that fits `x[from, from + count)`
// best (least squares).
double FitAmplitude(const std::vector<double>& x, size_t from, size_t count, double hz, uint32_t rate) {
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (size_t n = from; n < from + count && n < x.size(); ++n) {
        const double phase = 2 * std::numbers::pi * hz * double(n) / rate;
        const double s = std::sin(phase), c = std::cos(phase);
        ss += s * s, sc += s * c, cc += c * c, xs += x[n] * s, xc += x[n] * c;
    }
    const double det = ss * cc - sc * sc;
    if (det <= 0) {
        return 0;
    }
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    return std::hypot(a, b);
}

double Db(double value) {
    return 20 * std::log10(std::max(value, 1e-12));
}

double RmsDb(const std::vector<double>& x, size_t from, size_t count) {
    double sum = 0;
    for (size_t n = from; n < from + count; ++n) {
        sum += x[n] * x[n];
    }
    return 10 * std::log10(std::max(sum / double(count), 1e-24));
}

// Frames of silence before the first sample that is not zero.
size_t LeadingSilence(const std::vector<int16_t>& samples) {
    size_t i = 0;
    while (i < samples.size() && samples[i] == 0) {
        ++i;
    }
    return i / 2;
}

size_t FullScale(const std::vector<int16_t>& samples) {
    return size_t(std::count_if(samples.begin(), samples.end(), [](int16_t s) { return s == 32767 || s == -32768; }));
}

// Harmonics 2 to 9 against the fundamental, in dB, over one second.
double ThdDb(const std::vector<double>& x, size_t from, uint32_t rate) {
    double harmonics = 0;
    for (int k = 2; k <= 9 && k * kToneHz < rate / 2.0; ++k) {
        const double a = FitAmplitude(x, from, rate, k * kToneHz, rate);
        harmonics += a * a;
    }
    return Db(std::sqrt(harmonics) / FitAmplitude(x, from, rate, kToneHz, rate));
}

// A 1 kHz tone at `db` dBFS, 16-bit stereo at `rate`.
std::vector<int16_t> Tone(double db, uint32_t rate, size_t frames) {
    const double amplitude = std::pow(10.0, db / 20) * 32767;
    std::vector<int16_t> samples(frames * 2);
    for (size_t n = 0; n < frames; ++n) {
        samples[2 * n] = samples[2 * n + 1] =
            int16_t(std::lround(amplitude * std::sin(2 * std::numbers::pi * kToneHz * double(n) / rate)));
    }
    return samples;
}

// The capture effects as the panel's first start leaves them, or all off.
enum class Effects { FirstStart, Off };
// What every capture channel is fed: the tone or noise source, a -9 dBFS
// tone file, silence, or what channel 0 plays of a -9 dBFS tone at 48 kHz.
enum class Source { Tone, Noise, LoudToneFile, Silence, Loopback };
// How a take is judged.
enum class Judge {
    ToneLevel,    // the tone's level on both sides every 10 ms from its first sound
    NoiseLevel,   // the noise's level on both sides
    Echo,         // the take before (the same source without the echo) and the echo
    NoFullScale,  // no sample at full scale
    Silent,       // nothing but zeros
    PlayedBack,   // the played tone's level and purity over the last second
};

struct Case {
    const char* name;
    Effects effects;
    Source source;
    uint32_t rate;
    Judge judge;
    double seconds;
};

// In order, from the panel's first start on: each echoed noise right after
// the same noise without the echo, the silence right after an echoed take.
// The takes fall in three runs, each on a card of its own (side by side).
const Case kEchoCases[] = {
    {"noise", Effects::Off, Source::Noise, 48000, Judge::NoiseLevel, 1.5},
    {"noise through the echo", Effects::FirstStart, Source::Noise, 48000, Judge::Echo, 1.5},
    {"noise", Effects::Off, Source::Noise, 96000, Judge::NoiseLevel, 1.5},
    {"noise through the echo", Effects::FirstStart, Source::Noise, 96000, Judge::Echo, 1.5},
    {"a -9 dBFS tone through the echo", Effects::FirstStart, Source::LoudToneFile, 44100, Judge::NoFullScale, 1},
    {"silence after an echoed take", Effects::FirstStart, Source::Silence, 48000, Judge::Silent, 0.5},
};
const Case kLevelCases[] = {
    {"tone", Effects::Off, Source::Tone, 44100, Judge::ToneLevel, 1},
    {"tone", Effects::Off, Source::Tone, 48000, Judge::ToneLevel, 1},
    {"tone", Effects::Off, Source::Tone, 96000, Judge::ToneLevel, 1},
    {"noise", Effects::Off, Source::Noise, 44100, Judge::NoiseLevel, 1},
};
const Case kLoopbackCases[] = {
    {"loopback", Effects::Off, Source::Loopback, 44100, Judge::PlayedBack, 1.5},
    {"loopback", Effects::Off, Source::Loopback, 48000, Judge::PlayedBack, 1.5},
    {"loopback", Effects::Off, Source::Loopback, 96000, Judge::PlayedBack, 1.5},
};

struct Takes {
    const char* name;
    std::span<const Case> cases;
};
const Takes kTakes[] = {{"Echo", kEchoCases}, {"Levels", kLevelCases}, {"Loopback", kLoopbackCases}};

// The echo: the source passes once at unity and the echo adds the
// reverberation of the mean of its two sides, made in 128-frame blocks at
// the reverberation's own 44100 Hz count, so that its first reflection comes
// a block and the record's reflections delay after the sound. The take
// before, the same source without the echo, is the source; the echo is what
// the take adds to it. Until that first reflection the take is the source
// alone; then the echo sounds, as loud on both sides, and does not follow
// the source sample by sample, so the take's level (over its second half,
// the reverberation built up) is the source's with the echo's energy added,
// the same on both sides.
void JudgeEcho(const std::vector<int16_t>& taken, const std::vector<int16_t>& source) {
    const size_t quiet = 128 + size_t(ReverbRecord().reflectionsDelay * 44100);
    const size_t lead = LeadingSilence(taken), sourceLead = LeadingSilence(source);
    const size_t frames = std::min(taken.size() / 2 - lead, source.size() / 2 - sourceLead);
    ASSERT_GT(frames, 2 * quiet) << "no sound";
    std::vector<double> echo[2], dry[2], wet[2];
    for (size_t side = 0; side < 2; ++side) {
        for (size_t n = 0; n < frames; ++n) {
            const double recorded = taken[2 * (lead + n) + side] / 32768.0;
            const double original = source[2 * (sourceLead + n) + side] / 32768.0;
            echo[side].push_back(recorded - original);
            dry[side].push_back(original);
            wet[side].push_back(recorded);
        }
        for (size_t n = 0; n < quiet; ++n) {
            ASSERT_EQ(echo[side][n], 0.0) << "side " << side << " frame " << n << ": not the source alone";
        }
    }
    const size_t from = frames / 2, count = frames - from;
    double levels[2];
    for (size_t side = 0; side < 2; ++side) {
        const double source = std::pow(10.0, RmsDb(dry[side], from, count) / 10);
        const double added = std::pow(10.0, RmsDb(echo[side], from, count) / 10);
        EXPECT_GT(10 * std::log10(added / source), -40.0) << "side " << side << ": no echo";
        levels[side] = RmsDb(wet[side], from, count);
        EXPECT_NEAR(levels[side], 10 * std::log10(source + added), 0.5) << "side " << side;
    }
    EXPECT_NEAR(RmsDb(echo[0], from, count), RmsDb(echo[1], from, count), 0.5) << "the echo's balance";
    EXPECT_NEAR(levels[0], levels[1], 0.5) << "the balance";
}

// `before` is the case's previous take.
void JudgeTake(const Case& c, const std::vector<int16_t>& taken, const std::vector<int16_t>& before) {
    const std::vector<double> sides[2] = {Side(taken, 0), Side(taken, 1)};
    const size_t frames = sides[0].size();
    switch (c.judge) {
    case Judge::ToneLevel: {
        const size_t lead = LeadingSilence(taken);
        ASSERT_LE(lead, size_t(kLongestLeadingSilence * c.rate)) << "the tone never sounds";
        const size_t block = c.rate / 100;
        for (size_t at = lead; at + block <= frames; at += block) {
            const double left = Db(FitAmplitude(sides[0], at, block, kToneHz, c.rate));
            const double right = Db(FitAmplitude(sides[1], at, block, kToneHz, c.rate));
            const size_t ms = (at - lead) * 1000 / c.rate;
            ASSERT_NEAR(left, kToneDb, 0.1) << "left, " << ms << " ms after its first sound";
            ASSERT_NEAR(right, kToneDb, 0.1) << "right, " << ms << " ms after its first sound";
            ASSERT_NEAR(left, right, 0.1) << ms << " ms after its first sound";
        }
        break;
    }
    case Judge::NoiseLevel: {
        const double left = RmsDb(sides[0], 0, frames), right = RmsDb(sides[1], 0, frames);
        EXPECT_NEAR(left, kNoiseDb, 0.1) << "left";
        EXPECT_NEAR(right, kNoiseDb, 0.1) << "right";
        EXPECT_NEAR(left, right, 0.1) << "the balance";
        break;
    }
    case Judge::Echo:
        JudgeEcho(taken, before);
        break;
    case Judge::NoFullScale:
        EXPECT_EQ(FullScale(taken), 0u) << "samples at full scale";
        break;
    case Judge::Silent:
        EXPECT_EQ(std::count(taken.begin(), taken.end(), int16_t(0)), ptrdiff_t(taken.size()))
            << "the previous take's echo";
        break;
    case Judge::PlayedBack: {
        ASSERT_GE(frames, LeadingSilence(taken) + c.rate) << "less than a second of the tone came back";
        for (size_t side = 0; side < 2; ++side) {
            EXPECT_NEAR(Db(FitAmplitude(sides[side], frames - c.rate, c.rate, kToneHz, c.rate)), kPlayedDb, 0.1)
                << "side " << side;
            EXPECT_LT(ThdDb(sides[side], frames - c.rate, c.rate), -80.0) << "side " << side;
        }
        EXPECT_EQ(FullScale(taken), 0u) << "samples at full scale";
        break;
    }
    }
}

}  // namespace recording

class RecordingHostTest : public AnalogStreamHostTest,
                          public ::testing::WithParamInterface<std::tuple<const char*, recording::Takes>> {
protected:
    // A selector record of the microphone effect (56 bytes, a reverb record
    // at offset 8) or of the karaoke switch (8 bytes): {selector, byte}.
    void SetSelector(uint32_t id, size_t size, uint32_t selector, uint8_t value, const void* record = nullptr) {
        std::vector<uint8_t> bytes(size);
        std::memcpy(bytes.data(), &selector, 4);
        bytes[4] = value;
        if (record != nullptr) {
            std::memcpy(bytes.data() + 8, record, sizeof(recording::ReverbRecord));
        }
        ASSERT_EQ(Property(topology, kLxAudioSet, id, kSet, {}, &bytes), kSuccess)
            << "property " << id << " selector " << selector;
    }
    // What the control panel sets at its first start that reaches the
    // capture side: the karaoke switch, the microphone effect, its karaoke
    // preset's reverb and the echo that takes it.
    void ApplyPanelFirstStart() {
        using namespace recording;
        SetSelector(kKaraokeId, 8, 0, 1);
        SetSelector(kMicEffectId, 56, kMicEffectSwitch, 1);
        const ReverbRecord reverb;
        SetSelector(kMicEffectId, 56, kMicReverb, 0, &reverb);
        SetSelector(kMicEffectId, 56, kMicEcho, 1);
    }
    // Every capture effect off by the private properties that switch them:
    // the microphone effect and its echo, and the echo canceller.
    void CaptureEffectsOff() {
        using namespace recording;
        SetSelector(kMicEffectId, 56, kMicEcho, 0);
        SetSelector(kMicEffectId, 56, kMicEffectSwitch, 0);
        std::vector<uint8_t> settings(40);
        ASSERT_EQ(Property(topology, kLxAudioSet, kEchoCancelId, kGet, {}, &settings), kSuccess);
        ASSERT_EQ(settings.size(), 40u);
        std::fill_n(settings.begin() + 8, 4, 0);  // enable
        ASSERT_EQ(Property(topology, kLxAudioSet, kEchoCancelId, kSet, {}, &settings), kSuccess);
    }
    // Every capture channel records `source`.
    void FeedAll(const std::string& source) {
        for (uint32_t channel : {4u, 6u, 8u}) {
            CaptureSource(channel, source);
        }
    }
    void Feed(recording::Source source) {
        using namespace recording;
        switch (source) {
        case Source::Tone:
            FeedAll("tone:1000");
            break;
        case Source::Noise:
            FeedAll("noise:7");
            break;
        case Source::LoudToneFile:
            FeedAll("wav:" + WriteWav("tone.wav", 44100, Tone(kPlayedDb, 44100, 44100)));
            break;
        case Source::Silence:
            FeedAll("silence");
            break;
        case Source::Loopback:
            FeedAll("loopback:0");
            if (player == 0) {
                // Long enough for every loopback take.
                ASSERT_EQ(client->PinOpen(wave, kRenderPin, WaveFormat(48000, 2, 16), &player), kSuccess);
                ASSERT_EQ(client->PinWrite(player, Bytes(Tone(kPlayedDb, 48000, 48000 * 8))), kSuccess);
                ASSERT_EQ(client->PinState(player, 3), kSuccess);
                Pass(100);
            }
            break;
        }
    }

    uint64_t player = 0;
};

// Every take of the table through the real driver, with the settings the
// panel's first start makes and with the capture effects off, judged by
// what its source feeds and what its effects add.
TEST_P(RecordingHostTest, EachTakeIsItsSourceAndTheEffectsItWentThrough) {
    using namespace recording;
    const auto& [board, takes] = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartOn(board));
    ASSERT_NO_FATAL_FAILURE(ApplyPanelFirstStart());
    Effects effects = Effects::FirstStart;
    std::vector<int16_t> before;
    for (const Case& c : takes.cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.rate) + " Hz");
        if (c.effects != effects) {
            ASSERT_NO_FATAL_FAILURE(c.effects == Effects::Off ? CaptureEffectsOff() : ApplyPanelFirstStart());
            effects = c.effects;
        }
        ASSERT_NO_FATAL_FAILURE(Feed(c.source));
        const size_t frames = size_t(c.seconds * c.rate);
        const std::vector<int16_t> taken = Record(WaveFormat(c.rate, 2, 16), frames);
        ASSERT_EQ(taken.size(), frames * 2) << "the take is short";
        JudgeTake(c, taken, before);
        before = taken;
    }
    if (player != 0) {
        EXPECT_EQ(client->Close(player), kSuccess);
    }
}

INSTANTIATE_TEST_SUITE_P(KaraokeBoards, RecordingHostTest,
                         ::testing::Combine(::testing::Values("A101", "A102"), ::testing::ValuesIn(recording::kTakes)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
