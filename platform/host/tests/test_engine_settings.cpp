// The analog pair's settings heard through the card host with the driver on
// a stepped clock: what a stereo file keeps at the default settings, the
// peak levels the features property reads while a known signal plays, the
// analog output's format coming back after a digital stream, a record
// source that records what plays, the GETs the device library makes of
// every private id on each board, the channel swaps against a model of the
// engine's channel map, the bass settings against its crossover, and the
// roll-off factor against the distance law of a 3D voice.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "host_process.h"
#include "host_test_util.h"

namespace {

constexpr int32_t kSuccess = 0;
constexpr uint32_t kRenderPin = 2;
constexpr uint32_t kStop = 0;
constexpr uint32_t kRun = 3;
constexpr uint32_t kRate = 48000;
const std::string kLxAudio = "{51D0011F-CC76-4A8B-9098-D637D44B60CD}";

// What one playback DMA channel played, per channel, in 16-bit units.
struct Played {
    uint32_t rate = 0;
    std::vector<std::vector<double>> channels;
};

Played TakePlayed(cardhost::Client& client) {
    std::vector<uint8_t> data;
    EXPECT_EQ(client.Machine(cardhost::MachineOp::PlayedSignal, 0, 0, &data), kSuccess);
    Played played;
    cardhost::PlayedSignalHeader header{};
    if (data.size() < sizeof(header)) {
        ADD_FAILURE() << "no played signal";
        return played;
    }
    std::memcpy(&header, data.data(), sizeof(header));
    played.rate = header.sampleRate;
    played.channels.resize(header.channels);
    const size_t frameBytes = size_t(header.channels) * header.containerBytes;
    for (size_t at = sizeof(header); frameBytes != 0 && at + frameBytes <= data.size(); at += frameBytes) {
        for (uint16_t c = 0; c < header.channels; ++c) {
            const uint8_t* sample = data.data() + at + size_t(c) * header.containerBytes;
            double value;
            if (header.containerBytes == 2) {
                int16_t word;
                std::memcpy(&word, sample, 2);
                value = word;
            } else {
                int32_t word;
                std::memcpy(&word, sample, 4);
                value = double(word) / 65536.0;
            }
            played.channels[c].push_back(value);
        }
    }
    PrintDigest("analog output played", data.data(), data.size());
    return played;
}

// The amplitude of the `hz` component of y[from, to) played at `rate`.
double Amplitude(const std::vector<double>& y, double hz, double rate, size_t from, size_t to) {
    double s = 0.0;
    double c = 0.0;
    for (size_t n = from; n < to; ++n) {
        s += y[n] * std::sin(2.0 * M_PI * hz * double(n) / rate);
        c += y[n] * std::cos(2.0 * M_PI * hz * double(n) / rate);
    }
    return 2.0 * std::hypot(s, c) / double(to - from);
}

// What the card played of a file, with the span that is measured.
struct Heard {
    Played played;
    size_t from = 0;
    size_t to = 0;
    // The amplitude of the `hz` tone on played channel `channel`.
    double Level(size_t channel, double hz) const {
        if (channel >= played.channels.size() || to <= from) {
            return 0.0;
        }
        return Amplitude(played.channels[channel], hz, played.rate, from, to);
    }
};

// One channel's tone: its frequency and its amplitude in 16-bit units.
struct Tone {
    double hz;
    double amplitude;
};

// 16-bit frames at kRate with one tone per channel.
std::vector<uint8_t> Tones(const std::vector<Tone>& channels, size_t frames) {
    std::vector<int16_t> samples(frames * channels.size());
    for (size_t n = 0; n < frames; ++n) {
        for (size_t c = 0; c < channels.size(); ++c) {
            const double x = channels[c].amplitude * std::sin(2.0 * M_PI * channels[c].hz * double(n) / kRate);
            samples[n * channels.size() + c] = int16_t(std::lround(x));
        }
    }
    std::vector<uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

class EngineSettingsHostTest : public ::testing::Test {
protected:
    void Start(const std::string& board, const std::vector<std::string>& settings = {},
               const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = {"--board", board, "--test-hooks", "--clock", "stepped"};
        args.insert(args.end(), options.begin(), options.end());
        for (const std::string& setting : settings) {
            args.insert(args.end(), {"--driver-setting", setting});
        }
        ASSERT_TRUE(host.StartDriver(args));
        ASSERT_TRUE(host.Connect(&client));
        wave = OpenFilter(client, "\\aa_wave");
        topology = OpenFilter(client, "\\aa_topology");
        ASSERT_NE(wave, 0u);
        ASSERT_NE(topology, 0u);
    }
    void TearDown() override {
        if (host.Pid() > 0) {
            EXPECT_EQ(host.Stop(), 0) << "the host reported findings at exit:\n" << host.Output();
        }
    }

    // Opens the analog render pin for 48 kHz 16-bit frames of `channels`,
    // queues `pcm` and runs it.
    uint64_t Play(const std::vector<uint8_t>& pcm, uint16_t channels = 2) {
        uint64_t pin = 0;
        EXPECT_EQ(client.PinOpen(wave, kRenderPin, WaveFormat(1, kRate, channels, 16), &pin), kSuccess);
        EXPECT_EQ(client.PinWrite(pin, pcm), kSuccess);
        EXPECT_EQ(client.PinState(pin, kRun), kSuccess);
        return pin;
    }
    void Close(uint64_t pin) {
        EXPECT_EQ(client.PinState(pin, kStop), kSuccess);
        EXPECT_EQ(client.Close(pin), kSuccess);
    }

    // Plays `pcm` to its end and keeps what the card played, with half a
    // second from 0.3 s after the sound starts: whole periods of every tone
    // at an even number of hertz.
    Heard PlayToEnd(const std::vector<uint8_t>& pcm, uint16_t channels) {
        return Measure(Play(pcm, channels), pcm.size());
    }
    // The same for a running pin that holds `bytes`.
    Heard Measure(uint64_t pin, size_t bytes) {
        PlayOut(client, pin, bytes, 100);
        Close(pin);
        Heard heard;
        heard.played = TakePlayed(client);
        const std::vector<std::vector<double>>& y = heard.played.channels;
        const size_t frames = y.empty() ? 0 : y[0].size();
        size_t start = 0;
        while (start < frames && std::all_of(y.begin(), y.end(), [&](const auto& c) { return c[start] == 0.0; })) {
            ++start;
        }
        const size_t second = heard.played.rate;
        heard.from = start + second * 3 / 10;
        heard.to = heard.from + second / 2;
        EXPECT_GE(frames, heard.to) << "the file did not play";
        heard.to = std::min(heard.to, frames);
        heard.from = std::min(heard.from, heard.to);
        return heard;
    }

    // The S/PDIF transmitter as the card has it set up.
    cardhost::SpdifTransmitterStatus Transmitter() {
        std::vector<uint8_t> data;
        cardhost::SpdifTransmitterStatus status{};
        EXPECT_EQ(client.Machine(cardhost::MachineOp::SpdifTransmitter, 0, 0, &data), kSuccess);
        EXPECT_GE(data.size(), sizeof(status));
        std::memcpy(&status, data.data(), std::min(data.size(), sizeof(status)));
        return status;
    }

    // A GET and a SET of the private set on the topology filter.
    int32_t GetLx(uint32_t id, std::vector<uint8_t>* value) {
        return KsProperty(client, topology, kLxAudio, id, 1, value);
    }
    int32_t SetLx(uint32_t id, std::vector<uint8_t> value) {
        return KsProperty(client, topology, kLxAudio, id, 2, &value);
    }
    // The speaker property (id 4): listener mode 0 and `config`.
    void SetSpeakers(uint32_t config) {
        std::vector<uint8_t> speakers(12);
        std::memcpy(speakers.data() + 4, &config, sizeof(config));
        ASSERT_EQ(SetLx(4, speakers), kSuccess);
    }

    CHostProcess host;
    cardhost::Client client;
    uint64_t wave = 0;
    uint64_t topology = 0;
};

// At the default settings the front pair of the stereo layout, which has no
// subwoofer, keeps the file's bass.
TEST_F(EngineSettingsHostTest, AStereoFileKeepsItsBassAtTheDefaultSettings) {
    Start("A101");
    const Heard heard = PlayToEnd(Tones({{50.0, 8000.0}, {100.0, 8000.0}}, kRate), 2);
    ASSERT_GE(heard.played.channels.size(), 2u);
    // The card runs at the default digital output's 96 kHz.
    const double leftDb = 20.0 * std::log10(heard.Level(0, 50.0) / 8000.0);
    const double rightDb = 20.0 * std::log10(heard.Level(1, 100.0) / 8000.0);
    std::printf("front left at 50 Hz: %.2f dB, front right at 100 Hz: %.2f dB\n", leftDb, rightDb);
    EXPECT_NEAR(leftDb, 0.0, 0.5);
    EXPECT_NEAR(rightDb, 0.0, 0.5);
}

// While a tone plays, the features property reads its channel count and the
// engine's peak per channel, as the played signal shows it.
TEST_F(EngineSettingsHostTest, TheFeaturesPropertyReadsThePeaksOfWhatPlays) {
    Start("A101");
    std::vector<uint8_t> idle(24, 0xEE);
    ASSERT_EQ(GetLx(17, &idle), kSuccess);
    ASSERT_EQ(idle.size(), 24u);
    uint16_t idlePeaks[2];
    std::memcpy(idlePeaks, idle.data() + 4, sizeof(idlePeaks));
    EXPECT_EQ(idlePeaks[0], 0u) << "no engine peaks while nothing plays";
    EXPECT_EQ(idlePeaks[1], 0u);

    const std::vector<uint8_t> pcm = Tones({{1000.0, 12000.0}, {1000.0, 3000.0}}, kRate);
    const uint64_t pin = Play(pcm);
    AdvanceMs(client, 500);
    std::vector<uint8_t> features(24);
    ASSERT_EQ(GetLx(17, &features), kSuccess);
    const Played played = TakePlayed(client);
    Close(pin);
    uint32_t channels = 0;
    uint16_t peaks[2];
    std::memcpy(&channels, features.data(), sizeof(channels));
    std::memcpy(peaks, features.data() + 4, sizeof(peaks));
    EXPECT_EQ(channels, 2u);
    ASSERT_GE(played.channels.size(), 2u);
    for (int c = 0; c < 2; ++c) {
        const std::vector<double>& y = played.channels[size_t(c)];
        ASSERT_GE(y.size(), 4800u);
        double peak = 0.0;
        for (size_t n = y.size() - 4800; n < y.size(); ++n) {
            peak = std::max(peak, std::fabs(y[n]));
        }
        std::printf("channel %d: property %u, played peak %.1f\n", c, unsigned(peaks[c]), peak);
        // The engine meters its mix before the output's last rounding.
        EXPECT_NEAR(double(peaks[c]), peak, peak * 0.01 + 2.0) << "channel " << c;
    }
}

// The band meters (id 33) are refused until a set switches them on; while
// nothing plays every band reads silence (-96 dB), and a tone lights its own
// octave band above all the others. Switched off, they are refused again.
TEST_F(EngineSettingsHostTest, TheBandMetersShowTheBandOfWhatPlaysOnceSwitchedOn) {
    constexpr int32_t kUnsuccessful = int32_t(0xC0000001);
    constexpr int32_t kSilent = int32_t(0xFFA00000);
    Start("A101");
    const auto levels = [&](int32_t* status) {
        std::vector<uint8_t> value(40, 0xEE);
        *status = GetLx(33, &value);
        std::vector<int32_t> bands(10);
        if (*status == kSuccess && value.size() == 40) {
            std::memcpy(bands.data(), value.data(), value.size());
        }
        return bands;
    };
    const auto meters = [&](uint32_t on) {
        std::vector<uint8_t> value(40);
        std::memcpy(value.data(), &on, sizeof(on));
        return SetLx(33, value);
    };
    int32_t status = kSuccess;
    levels(&status);
    EXPECT_EQ(status, kUnsuccessful) << "the meters are off until switched on";
    ASSERT_EQ(meters(1), kSuccess);
    EXPECT_EQ(levels(&status), std::vector<int32_t>(10, kSilent));
    EXPECT_EQ(status, kSuccess);

    struct Case {
        double hz;
        size_t band;
    };
    for (const Case& c : {Case{113.0, 2}, Case{905.0, 5}, Case{3682.0, 7}}) {
        SCOPED_TRACE(c.hz);
        const uint64_t pin = Play(Tones({{c.hz, 8000.0}, {c.hz, 8000.0}}, kRate));
        AdvanceMs(client, 500);
        const std::vector<int32_t> bands = levels(&status);
        Close(pin);
        ASSERT_EQ(status, kSuccess);
        std::printf("%6.0f Hz:", c.hz);
        for (int32_t level : bands) {
            std::printf(" %6.1f", level / 65536.0);
        }
        std::printf(" dB\n");
        EXPECT_GT(bands[c.band], kSilent);
        for (size_t k = 0; k < bands.size(); ++k) {
            if (k != c.band) {
                EXPECT_LT(bands[k], bands[c.band]) << "band " << k;
            }
        }
    }
    ASSERT_EQ(meters(0), kSuccess);
    levels(&status);
    EXPECT_EQ(status, kUnsuccessful) << "switched off";
}

// The digital pair's stream sets the transmitter to its own rate while it
// plays; once it is closed the analog output, which went on playing, has
// its format on the transmitter again.
TEST_F(EngineSettingsHostTest, AClosedDigitalStreamGivesTheAnalogOutputItsFormatBack) {
    Start("A101");
    const uint64_t digital = OpenFilter(client, "\\ab_wave");
    ASSERT_NE(digital, 0u);
    const std::vector<uint8_t> pcm = Tones({{1000.0, 8000.0}, {1000.0, 8000.0}}, kRate * 2);
    const uint64_t analog = Play(pcm);
    AdvanceMs(client, 100);
    const cardhost::SpdifTransmitterStatus before = Transmitter();
    ASSERT_NE(before.sampleRate, 44100u) << "the analog output runs at another rate than the digital stream";

    const std::vector<uint8_t> tone = Tones({{500.0, 4000.0}, {500.0, 4000.0}}, 4410);
    uint64_t pin = 0;
    ASSERT_EQ(client.PinOpen(digital, 0, WaveFormat(1, 44100, 2, 16), &pin), kSuccess);
    ASSERT_EQ(client.PinWrite(pin, tone), kSuccess);
    ASSERT_EQ(client.PinState(pin, kRun), kSuccess);
    PlayOut(client, pin, tone.size(), 20);
    EXPECT_EQ(Transmitter().sampleRate, 44100u) << "the digital stream does not reach the transmitter";
    Close(pin);
    AdvanceMs(client, 20);
    const cardhost::SpdifTransmitterStatus after = Transmitter();
    std::printf("transmitter: %u Hz with the analog output, %u Hz after the digital stream\n", before.sampleRate,
                after.sampleRate);
    EXPECT_EQ(after.sampleRate, before.sampleRate);
    EXPECT_EQ(after.channelStatusRate, before.channelStatusRate);
    EXPECT_EQ(after.nonAudio, before.nonAudio);
    Close(analog);
}

// Every id of the private set that answers a GET, read on each board as the
// device library reads it: with its record's size, and for the ids read by
// selection after the selecting set. Each answers the whole record, or is
// refused on the boards its feature is missing from: the output-format and
// decoder ids where control code 8 (and 16) is missing, the Neo node without
// code 21, the echo-cancellation, vocal-effect and microphone-effect nodes
// without their codes, the jack, headphone, HDMI and impedance controls
// without their hardware, the karaoke chain on the boards without its DSP.
// The engine's component versions (id 48's selectors 2, 3, 5 and 7) answer
// on the boards whose feature block carries their bit. A named value stored
// through id 106 reads back through id 37. Id 34 answers while more than one
// device is allowed, 1 since the adapter reports board type 2 on every
// board; id 41 has no object on any board; id 33 reads the band meters only
// once a set has switched them on.
TEST_F(EngineSettingsHostTest, EveryPrivateIdAnswersTheLibrarysGetOrItsRefusalOnEachBoard) {
    constexpr int32_t kRefused = int32_t(0xC000000D);         // STATUS_INVALID_PARAMETER
    constexpr int32_t kUnsuccessful = int32_t(0xC0000001);    // STATUS_UNSUCCESSFUL
    constexpr int32_t kNotImplemented = int32_t(0xC0000002);  // STATUS_NOT_IMPLEMENTED
    constexpr uint32_t kSelect = 0x80000000;
    // How the library reads an id: a plain GET, or a GET after a set of the
    // selecting word, which is the selector with kSelect or, for the version
    // texts, the selector alone; a named value after a set that names it
    // (and, for the writable one, stores its value).
    enum Read { kPlain, kSelected, kVersion, kNamed };
    struct Id {
        uint32_t id;
        uint32_t bytes;  // the library's record
        Read read;
        uint32_t selector;           // first word of the record
        int32_t refusal;             // on the boards below
        const char* refusing;        // boards that answer `refusal`
        const char* text = nullptr;  // what a version text reads
    };
    const Id ids[] = {
        {1, 12, kPlain, 0, kSuccess, ""},
        {2, 12, kPlain, 0, kSuccess, ""},
        {3, 40, kPlain, 0, kSuccess, ""},
        {4, 12, kPlain, 0, kSuccess, ""},
        {5, 8, kPlain, 0, kSuccess, ""},
        {9, 8, kSelected, 0, kSuccess, ""},
        {10, 20, kSelected, 0, kSuccess, ""},
        {11, 8, kPlain, 0, kSuccess, ""},
        {12, 12, kPlain, 0, kSuccess, ""},
        {16, 8, kSelected, 2, kSuccess, ""},
        {17, 24, kPlain, 0, kSuccess, ""},
        {24, 56, kSelected, 2, kRefused, "A104"},
        {29, 20, kPlain, 0, kRefused, "A105"},
        {30, 8, kPlain, 0, kRefused, "A105"},
        {31, 8, kPlain, 0, kRefused, "A105"},
        {32, 20, kPlain, 0, kSuccess, ""},
        {33, 40, kPlain, 0, kUnsuccessful, "A101 A102 A103 A104 A105 A106 A107 A108 A109 A10A"},
        {34, 4, kPlain, 0, kSuccess, ""},
        {35, 6, kPlain, 0, kSuccess, ""},
        {36, 16, kSelected, 8, kSuccess, ""},
        {38, 16, kPlain, 0, kRefused, "A104 A106 A107 A109"},
        {41, 32, kPlain, 0, kRefused, "A101 A102 A103 A104 A105 A106 A107 A108 A109 A10A"},
        {45, 20, kPlain, 0, kNotImplemented, "A104 A106 A107 A108 A109 A10A"},
        {48, 68, kVersion, 1, kSuccess, "", "7.12.8.1794"},
        {48, 68, kVersion, 2, kSuccess, "", "1.1.3"},
        {48, 68, kVersion, 3, kUnsuccessful, "A101 A102 A103", "1.1.3"},
        {48, 68, kVersion, 5, kUnsuccessful, "A101 A102 A103", "1.1.4"},
        {48, 68, kVersion, 7, kUnsuccessful, "A101 A102 A103 A104 A106 A107 A109", "1.0.1"},
        {49, 1, kPlain, 0, kSuccess, ""},
        {51, 4, kPlain, 0, kSuccess, ""},
        {61, 28, kPlain, 0, kSuccess, ""},
        {64, 4, kPlain, 0, kSuccess, ""},
        {90, 18, kPlain, 0, kSuccess, ""},
        {100, 40, kPlain, 0, kRefused, "A104 A105 A106 A107 A108"},
        {104, 4, kPlain, 0, kSuccess, ""},
        {105, 8, kPlain, 0, kSuccess, ""},
        {107, 4, kPlain, 0, kNotImplemented, "A101 A102 A103 A105 A108 A109"},
        {112, 16, kSelected, 1, kRefused, "A101 A102 A104"},
        {114, 12, kPlain, 0, kNotImplemented, "A101 A102 A103 A104 A105 A106 A107 A109"},
        {115, 31, kPlain, 0, kSuccess, ""},
        {118, 4, kPlain, 0, kNotImplemented, "A105 A108 A109 A10A"},
        {120, 12, kPlain, 0, kSuccess, ""},
        {129, 8, kPlain, 0, kSuccess, ""},
        {106, 260, kNamed, 7, kSuccess, ""},
        {37, 260, kNamed, 0xFFFFFFFF, kSuccess, ""},
        {1200, 8, kPlain, 0, kNotImplemented, "A103 A104 A105 A106 A107 A108 A109 A10A"},
        {1300, 8, kPlain, 0, kNotImplemented, "A103 A104 A105 A106 A107 A108 A109 A10A"},
        {1400, 124, kPlain, 0, kRefused, "A103 A104 A105 A106 A107 A108 A109 A10A"},
        {1401, 40, kPlain, 0, kRefused, "A103 A104 A105 A106 A107 A108 A109 A10A"},
        {1402, 40, kPlain, 0, kRefused, "A103 A104 A105 A106 A107 A108 A109 A10A"},
        {1403, 40, kPlain, 0, kRefused, "A103 A104 A105 A106 A107 A108 A109 A10A"},
        {1404, 1, kPlain, 0, kRefused, "A103 A104 A105 A106 A107 A108 A109 A10A"},
        {1500, 24, kPlain, 0, kRefused, "A103 A104 A105 A106 A107 A108 A109 A10A"},
        {1501, 4, kPlain, 0, kRefused, "A103 A104 A105 A106 A107 A108 A109 A10A"},
        {1506, 4, kPlain, 0, kRefused, "A103 A104 A105 A106 A107 A108 A109 A10A"},
        {1600, 24, kPlain, 0, kRefused, "A103 A104 A105 A106 A107 A108 A109 A10A"},
        {1603, 4, kPlain, 0, kRefused, "A103 A104 A105 A106 A107 A108 A109 A10A"},
        {1606, 4, kPlain, 0, kRefused, "A103 A104 A105 A106 A107 A108 A109 A10A"},
    };
    for (const char* board : {"A101", "A102", "A103", "A104", "A105", "A106", "A107", "A108", "A109", "A10A"}) {
        SCOPED_TRACE(board);
        CHostProcess machine;
        ASSERT_TRUE(machine.StartDriver({"--board", board, "--driver-setting", "MaximumDevice:2"}));
        cardhost::Client session;
        ASSERT_TRUE(machine.Connect(&session));
        const uint64_t filter = OpenFilter(session, "\\aa_topology");
        ASSERT_NE(filter, 0u);
        for (const Id& id : ids) {
            SCOPED_TRACE(id.id);
            std::vector<uint8_t> value(id.bytes);
            if (id.read == kNamed) {
                // The name "Probe", then the value to store (all ones: none).
                std::memcpy(value.data(), "Probe", 6);
                std::memcpy(value.data() + 256, &id.selector, sizeof(id.selector));
            } else {
                const uint32_t first = id.read == kSelected ? id.selector | kSelect : id.selector;
                std::memcpy(value.data(), &first, std::min<size_t>(sizeof(first), value.size()));
            }
            int32_t status = kSuccess;
            if (id.read != kPlain) {
                std::vector<uint8_t> selection = value;
                status = KsProperty(session, filter, kLxAudio, id.id, 2, &selection);
            }
            if (status == kSuccess) {
                status = KsProperty(session, filter, kLxAudio, id.id, 1, &value);
            }
            const bool refused =
                std::string(" ").append(id.refusing).append(" ").find(std::string(" ") + board + " ") !=
                std::string::npos;
            EXPECT_EQ(status, refused ? id.refusal : kSuccess);
            if (status == kSuccess) {
                EXPECT_EQ(value.size(), id.bytes) << "the record is answered whole";
            }
            if (id.read == kNamed && status == kSuccess) {
                uint32_t stored = 0;
                std::memcpy(&stored, value.data() + 256, sizeof(stored));
                EXPECT_EQ(stored, 7u) << "the value stored under the name";
            }
            if (id.text != nullptr && status == kSuccess) {
                EXPECT_STREQ(reinterpret_cast<const char*>(value.data() + 4), id.text);
            }
            if (id.id == 34 && status == kSuccess) {
                uint32_t flag = 0;
                std::memcpy(&flag, value.data(), sizeof(flag));
                EXPECT_EQ(flag, 1u);
            }
        }
        EXPECT_EQ(session.Close(filter), kSuccess);
        EXPECT_EQ(machine.Stop(), 0) << machine.Output();
    }
}

// With the card's inputs silent, each record source is selected in turn
// while a noise plays: the sources that record the playback (the wave and
// stereo mixes) give exactly what the card plays, in step with it; the
// others give silence.
TEST_F(EngineSettingsHostTest, TheMixSourcesRecordWhatPlays) {
    Start("A103");
    const std::string audio = "{45FFAAA0-6E1B-11D0-BCF2-444553540000}";
    constexpr uint32_t kMuxSource = 12;     // KSPROPERTY_AUDIO_MUX_SOURCE
    constexpr uint32_t kNode = 0x10000000;  // KSPROPERTY_TYPE_TOPOLOGY
    constexpr uint32_t kCapturePin = 0;
    int mux = -1;
    for (uint32_t node = 0; node < 64 && mux < 0; ++node) {
        std::vector<uint8_t> position(4);
        if (KsProperty(client, topology, audio, kMuxSource, 1 | kNode, &position, {node, 0}) == kSuccess) {
            mux = int(node);
        }
    }
    ASSERT_GE(mux, 0) << "no recording multiplexer";

    // Ten seconds of noise that never repeats within a recording.
    std::vector<int16_t> noise(size_t(kRate) * 10 * 2);
    uint32_t seed = 3;
    for (int16_t& sample : noise) {
        seed = seed * 1103515245u + 12345u;
        sample = int16_t(int32_t(seed >> 16) / 4);
    }
    std::vector<uint8_t> pcm(noise.size() * 2);
    std::memcpy(pcm.data(), noise.data(), pcm.size());
    const uint64_t render = Play(pcm);

    int recordsPlayback = 0;
    for (uint32_t position = 1; position <= 15; ++position) {
        std::vector<uint8_t> value(4);
        std::memcpy(value.data(), &position, 4);
        if (KsProperty(client, topology, audio, kMuxSource, 2 | kNode, &value, {uint32_t(mux), 0}) != kSuccess) {
            break;
        }
        SCOPED_TRACE(position);
        // The source's recording anti-pop passes first.
        AdvanceMs(client, 700);
        TakePlayed(client);
        uint64_t pin = 0;
        ASSERT_EQ(client.PinOpen(wave, kCapturePin, WaveFormat(1, kRate, 2, 16), &pin), kSuccess);
        ASSERT_EQ(client.PinState(pin, kRun), kSuccess);
        std::vector<uint8_t> bytes;
        for (int step = 0; step < 100 && bytes.size() < kRate / 10 * 4; ++step) {
            AdvanceMs(client, 10);
            std::vector<uint8_t> piece;
            ASSERT_EQ(client.PinRead(pin, kRate * 4, &piece), kSuccess);
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        }
        Close(pin);
        const Played played = TakePlayed(client);
        ASSERT_GE(played.channels.size(), 2u);
        std::vector<int16_t> recorded(bytes.size() / 2);
        std::memcpy(recorded.data(), bytes.data(), recorded.size() * 2);
        ASSERT_GE(recorded.size(), size_t(kRate / 10 * 2));
        // The last 50 ms of the recording against what the card played.
        const size_t frames = kRate / 20;
        const size_t first = recorded.size() / 2 - frames;
        long offset = LONG_MIN;
        for (long d = -long(first); offset == LONG_MIN && d + long(first + frames) <= long(played.channels[0].size());
             ++d) {
            bool match = true;
            for (size_t n = first; match && n < first + frames; ++n) {
                const size_t at = size_t(long(n) + d);
                match = recorded[2 * n] == played.channels[0][at] && recorded[2 * n + 1] == played.channels[1][at];
            }
            offset = match ? d : LONG_MIN;
        }
        if (offset != LONG_MIN) {
            ++recordsPlayback;
            std::printf("position %u records what plays, frame n as played at n %+ld\n", position, offset);
        } else {
            EXPECT_EQ(std::count(recorded.begin(), recorded.end(), 0), ptrdiff_t(recorded.size()))
                << "a source that does not record the playback records something";
        }
    }
    EXPECT_GE(recordsPlayback, 1) << "no source records what plays";
    Close(render);
}

// While a stream plays with the digital output off, the settings that
// re-apply the output format change the rate the card plays at once: the
// output rate (id 105), and the front panel (id 49), which at a 48 kHz panel
// limit holds the output at 48 kHz. The front headphones (id 40) re-apply it
// too, but of what they change the engine takes nothing: it plays the
// speakers' six channels on.
TEST_F(EngineSettingsHostTest, SettingsThatReapplyTheOutputFormatChangeWhatPlaysAtOnce) {
    Start("A101", {"SpDigitalOut:0", "PcmBitDepth:16", "FrontPanelSampleRateLimit:48000"});
    SetSpeakers(6);
    const auto words = [](std::initializer_list<uint32_t> list) {
        std::vector<uint8_t> value(list.size() * sizeof(uint32_t));
        std::memcpy(value.data(), std::data(list), value.size());
        return value;
    };
    struct Step {
        const char* name;
        uint32_t id;
        std::vector<uint8_t> value;
        uint32_t rate;
        size_t channels;
    };
    const Step steps[] = {
        {"as started", 0, {}, 96000, 6},
        {"output rate 48 kHz", 105, words({48000, 0}), 48000, 6},
        {"front headphones", 40, words({0, 0, 1}), 48000, 6},
        {"rear outputs", 40, words({0, 0, 0}), 48000, 6},
        {"output rate 96 kHz", 105, words({96000, 0}), 96000, 6},
        {"front panel at its 48 kHz limit", 49, {1}, 48000, 6},
    };
    // Ten seconds of a tone: longer than the steps take.
    const uint64_t pin = Play(Tones({{1000.0, 8000.0}, {1000.0, 8000.0}}, kRate * 10));
    AdvanceMs(client, 200);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.id != 0) {
            ASSERT_EQ(SetLx(step.id, step.value), kSuccess);
        }
        // What played across the change goes; then 50 ms in the new format.
        AdvanceMs(client, 100);
        TakePlayed(client);
        AdvanceMs(client, 50);
        const Played played = TakePlayed(client);
        std::printf("%-32s %u Hz, %zu channels\n", step.name, played.rate, played.channels.size());
        EXPECT_EQ(played.rate, step.rate);
        EXPECT_EQ(played.channels.size(), step.channels);
        ASSERT_FALSE(played.channels.empty());
        EXPECT_GE(played.channels[0].size(), size_t(step.rate / 20) - 2) << "the stream plays on";
    }
    Close(pin);
}

// The channel-swap property's flags (id 35), in its byte order.
struct ChannelSwap {
    uint8_t headphoneLR;
    uint8_t dual2D;
    uint8_t muteSubwoofer;
    uint8_t headphoneMuteRear;
    uint8_t sideRear;
};

// The engine's channels: front left, front right, rear left, rear right,
// centre, LFE, side left, side right.
constexpr size_t kEngineChannels = 8;
// A 5.1 file's channels in its order: FL, FR, C, LFE, BL, BR.
constexpr size_t kFileChannels = 6;
using Gains = std::array<std::array<double, kFileChannels>, kEngineChannels>;

// What the engine plays of a 5.1 file on speaker configuration `config`
// (1 headphones, 6 5.1, 7 7.1) with `swap`: the gain of each file channel on
// each played channel. The file's channels take the engine's channels 0, 1,
// 4, 5, 2, 3; the output plays the engine's channels in the order of the
// channel map, of which a layout of fewer channels keeps those it has.
Gains PredictPlayed(uint32_t config, const ChannelSwap& swap) {
    const size_t engineOf[kFileChannels] = {0, 1, 4, 5, 2, 3};
    Gains mix{};
    for (size_t k = 0; k < kFileChannels; ++k) {
        mix[engineOf[k]][k] = 1.0;
    }
    const size_t channels = config == 7 ? 8 : config == 6 ? 6 : 2;
    for (size_t k = 0; k < kFileChannels; ++k) {
        if (channels == 8 && swap.dual2D) {
            // The spread copies the rears, 3 dB down, onto the sides.
            for (size_t side = 0; side < 2; ++side) {
                mix[2 + side][k] *= 0.7079;
                mix[6 + side][k] += mix[2 + side][k];
            }
        }
        if (channels == 2) {
            // The two-channel fold: centre and LFE at -3 dB into both, each
            // rear into its side.
            const double centre = 0.70795 * (mix[4][k] + mix[5][k]);
            mix[0][k] += centre + mix[2][k] + mix[6][k];
            mix[1][k] += centre + mix[3][k] + mix[7][k];
        }
        if (channels > 4 && swap.muteSubwoofer) {
            mix[5][k] = 0.0;
        }
    }
    uint32_t map[kEngineChannels] = {0, 1, 4, 5, 2, 3, 6, 7};
    const auto exchange = [&](uint32_t a, uint32_t b) {
        for (uint32_t& entry : map) {
            entry = entry == a ? b : entry == b ? a : entry;
        }
    };
    if (swap.sideRear) {
        exchange(2, 6);
        exchange(3, 7);
    }
    if (swap.headphoneLR && config == 1) {
        exchange(0, 1);
    }
    Gains played{};
    size_t slot = 0;
    for (uint32_t entry : map) {
        if (slot < channels && entry < channels) {
            played[slot++] = mix[entry];
        }
    }
    return played;
}

// A 5.1 file with one tone per channel is played on each speaker layout with
// each flag of the channel-swap property: every played channel holds the
// tones, and at the levels, that the model of the engine's channel map
// predicts.
TEST_F(EngineSettingsHostTest, TheChannelSwapsMoveAndMuteThePlayedChannelsAsTheChannelMapPredicts) {
    struct Case {
        const char* name;
        uint32_t config;
        ChannelSwap swap;
    };
    const Case cases[] = {
        {"5.1", 6, {}},
        {"5.1, subwoofer muted", 6, {0, 0, 1, 0, 0}},
        {"5.1, stereo spread", 6, {0, 1, 0, 0, 0}},
        {"5.1, sides and rears exchanged", 6, {0, 0, 0, 0, 1}},
        {"7.1", 7, {}},
        {"7.1, sides and rears exchanged", 7, {0, 0, 0, 0, 1}},
        {"7.1, stereo spread", 7, {0, 1, 0, 0, 0}},
        {"7.1, subwoofer muted", 7, {0, 0, 1, 0, 0}},
        {"headphones", 1, {}},
        {"headphones, left and right exchanged", 1, {1, 0, 0, 0, 0}},
        {"headphones, subwoofer muted", 1, {0, 0, 1, 0, 0}},
    };
    const std::vector<Tone> file = {{200.0, 8000.0}, {300.0, 8000.0}, {400.0, 8000.0},
                                    {60.0, 8000.0},  {600.0, 8000.0}, {700.0, 8000.0}};
    // 48 kHz 16-bit out, and no bass management or speaker delays in the way.
    Start("A101", {"SpDigitalOut:1", "PcmBitDepth:16", "BassManagement:0", "SpeakerCompensation:0"});
    const std::vector<uint8_t> pcm = Tones(file, kRate);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetSpeakers(c.config);
        const ChannelSwap& swap = c.swap;
        ASSERT_EQ(
            SetLx(35, {swap.headphoneLR, swap.dual2D, swap.muteSubwoofer, swap.headphoneMuteRear, swap.sideRear, 0}),
            kSuccess);
        const Heard heard = PlayToEnd(pcm, kFileChannels);
        const Gains expected = PredictPlayed(c.config, swap);
        const size_t channels = c.config == 7 ? 8 : c.config == 6 ? 6 : 2;
        ASSERT_EQ(heard.played.channels.size(), channels);
        ASSERT_EQ(heard.played.rate, kRate);
        for (size_t slot = 0; slot < channels; ++slot) {
            std::printf("%-40s played %zu:", c.name, slot);
            for (size_t k = 0; k < kFileChannels; ++k) {
                const double gain = heard.Level(slot, file[k].hz) / file[k].amplitude;
                std::printf(" %.4f", gain);
                EXPECT_NEAR(gain, expected[slot][k], 0.002) << "file channel " << k << " on played channel " << slot;
            }
            std::printf("\n");
        }
    }
}

// The bands' gains at `hz` of the engine's bass crossover at `corner`: two
// all-pass branches of orders 2 and 3, the low band half their sum and the
// high band half their difference.
struct CrossoverGains {
    double low;
    double high;
};
CrossoverGains Crossover(double hz, double corner, double rate) {
    const float w = float(corner) / float(rate);
    const double a = double(std::sin((0.25f - w) * float(M_PI))) / double(std::sin((0.25f + w) * float(M_PI)));
    const double a2 = a * a;
    const double c1 = (a2 + 0.12) / (0.12 * a2 + 1);
    const double c2 = -2 * 1.12 * a / (0.12 * a2 + 1);
    const double c3 = -(a2 + 0.5545) * a / (0.5545 * a2 + 1);
    const double c4 = (4.109 * a2 + 0.5545) / (0.5545 * a2 + 1);
    const double c5 = -(0.5545 * a2 + 4.109) * a / (0.5545 * a2 + 1);
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * hz / rate);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> z3 = z2 * z1;
    const std::complex<double> second = (c1 + c2 * z1 + z2) / (1.0 + c2 * z1 + c1 * z2);
    const std::complex<double> third = (c3 + c4 * z1 + c5 * z2 + z3) / (1.0 + c5 * z1 + c4 * z2 + c3 * z3);
    return {std::abs(second + third) / 2.0, std::abs(second - third) / 2.0};
}

// On a 5.1 layout with small speakers, a 120 Hz tone on the front left and a
// 60 Hz one on the front right are played with each setting of the bass
// management property (id 32): with bass management on, each front keeps
// the crossover's high band and the LFE channel carries their low bands
// 10 dB down, at the levels the crossover at the set corner gives; off, the
// fronts play whole and the LFE channel is silent. The first rows set the
// values the group already holds: once the bass node (id 36) has switched
// the engine's bass management on at another corner, and once as they are.
// The B-level reaches the channel-volume node, which keeps it out of the
// sound. A corner outside 40..1000 Hz, where the bass manager cannot split,
// is refused and the engine keeps the one before.
TEST_F(EngineSettingsHostTest, TheBassSettingsMoveTheLfeContentAsTheCrossoverPredicts) {
    constexpr int32_t kRefused = int32_t(0xC000000D);  // STATUS_INVALID_PARAMETER
    struct Case {
        const char* name;
        uint32_t management;
        uint32_t corner;
        uint32_t level;
        double heardCorner;  // the corner the engine runs at, 0 for none
        int32_t status = kSuccess;
        bool nodeFirst = false;  // the bass node sets bass management on at 200 Hz first
    };
    const Case cases[] = {
        {"bass management off after the bass node's on at 200 Hz", 0, 120, 0, 0.0, kSuccess, true},
        {"bass management off", 0, 120, 0, 0.0},
        {"corner 120 Hz", 1, 120, 0, 120.0},
        {"corner 80 Hz", 1, 80, 0, 80.0},
        {"corner 30 Hz, refused", 1, 30, 0, 80.0, kRefused},
        {"corner 200 Hz", 1, 200, 0, 200.0},
        {"corner 200 Hz, B-level 12", 1, 200, 12, 200.0},
    };
    enum { kLeft, kRight, kCentre, kLfe };
    const Tone left = {120.0, 8000.0};
    const Tone right = {60.0, 8000.0};
    Start("A101", {"SpDigitalOut:1", "PcmBitDepth:16", "BassManagement:0", "SpeakerCompensation:0"});
    SetSpeakers(6);
    const std::vector<uint8_t> pcm = Tones({left, right}, kRate);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.nodeFirst) {
            const uint32_t group[4] = {8, 0, 1, 200};
            std::vector<uint8_t> node(sizeof(group));
            std::memcpy(node.data(), group, sizeof(group));
            ASSERT_EQ(SetLx(36, node), kSuccess);
        }
        std::vector<uint8_t> bass(20);
        const uint32_t words[5] = {c.management, 0, c.corner, 0, c.level};
        std::memcpy(bass.data(), words, sizeof(words));
        ASSERT_EQ(SetLx(32, bass), c.status);
        const Heard heard = PlayToEnd(pcm, 2);
        ASSERT_EQ(heard.played.channels.size(), 6u);
        ASSERT_EQ(heard.played.rate, kRate);
        CrossoverGains l = {0.0, 1.0};
        CrossoverGains r = {0.0, 1.0};
        if (c.heardCorner != 0.0) {
            l = Crossover(left.hz, c.heardCorner, kRate);
            r = Crossover(right.hz, c.heardCorner, kRate);
        }
        const double lfeLeft = heard.Level(kLfe, left.hz) / left.amplitude;
        const double lfeRight = heard.Level(kLfe, right.hz) / right.amplitude;
        const double frontLeft = heard.Level(kLeft, left.hz) / left.amplitude;
        const double frontRight = heard.Level(kRight, right.hz) / right.amplitude;
        std::printf("%-28s LFE %.4f (%.4f) and %.4f (%.4f), fronts %.4f (%.4f) and %.4f (%.4f)\n", c.name, lfeLeft,
                    0.31622776 * l.low, lfeRight, 0.31622776 * r.low, frontLeft, l.high, frontRight, r.high);
        EXPECT_NEAR(lfeLeft, 0.31622776 * l.low, 0.002);
        EXPECT_NEAR(lfeRight, 0.31622776 * r.low, 0.002);
        EXPECT_NEAR(frontLeft, l.high, 0.002);
        EXPECT_NEAR(frontRight, r.high, 0.002);
    }
}

// With no bass settings stored, the bass management property (id 32) and
// the bass node's group (id 36) read the same defaults, off at 120 Hz, and
// the engine plays by them: on a 5.1 layout the fronts keep a 60 Hz tone
// whole and the LFE channel stays silent.
TEST_F(EngineSettingsHostTest, WithNoBassSettingsStoredThePropertiesAndTheEngineAgree) {
    Start("A101", {"SpDigitalOut:1", "PcmBitDepth:16", "SpeakerCompensation:0"});
    std::vector<uint8_t> group(20);
    ASSERT_EQ(GetLx(32, &group), kSuccess);
    uint32_t words[5];
    std::memcpy(words, group.data(), sizeof(words));
    EXPECT_EQ(words[0], 0u) << "bass management";
    EXPECT_EQ(words[2], 120u) << "corner";
    const uint32_t select[4] = {0x80000008, 0, 0, 0};
    std::vector<uint8_t> node(sizeof(select));
    std::memcpy(node.data(), select, sizeof(select));
    ASSERT_EQ(SetLx(36, node), kSuccess);
    ASSERT_EQ(GetLx(36, &node), kSuccess);
    uint32_t item[4];
    std::memcpy(item, node.data(), sizeof(item));
    EXPECT_EQ(item[2], 0u) << "the node's bass management";
    EXPECT_EQ(item[3], 120u) << "the node's corner";

    SetSpeakers(6);
    const Tone tone = {60.0, 8000.0};
    const Heard heard = PlayToEnd(Tones({tone, tone}, kRate), 2);
    ASSERT_EQ(heard.played.channels.size(), 6u);
    EXPECT_NEAR(heard.Level(0, tone.hz) / tone.amplitude, 1.0, 0.002);
    EXPECT_NEAR(heard.Level(1, tone.hz) / tone.amplitude, 1.0, 0.002);
    EXPECT_NEAR(heard.Level(3, tone.hz) / tone.amplitude, 0.0, 0.002) << "the LFE channel";
}

// A mono 3D voice 3 m straight ahead of the listener (minimum distance 1 m)
// plays at 1 / (1 + 2 r) of its level without roll-off, r being the
// roll-off factor the property (id 51) gives the engine: set before the
// voice plays, or while it plays, when nothing else of the voice or its
// listener changes. A factor that is no number, infinite or negative is
// refused.
TEST_F(EngineSettingsHostTest, TheRolloffFactorSetsTheLevelOfA3DVoiceAtItsDistance) {
    // The wave filter has its 3D nodes on the systems before Vista.
    Start("A101", {"SpDigitalOut:1", "PcmBitDepth:16"}, {"--kernel-version", "5.1.2600"});
    const Tone tone = {1000.0, 8000.0};
    const auto setRolloff = [&](float rolloff) {
        std::vector<uint8_t> factor(sizeof(rolloff));
        std::memcpy(factor.data(), &rolloff, sizeof(rolloff));
        ASSERT_EQ(SetLx(51, factor), kSuccess);
        std::vector<uint8_t> stored(4);
        ASSERT_EQ(GetLx(51, &stored), kSuccess);
        EXPECT_EQ(stored, factor);
    };
    // Opens a 3D voice at its place and runs it with `pcm`.
    const auto play3D = [&](const std::vector<uint8_t>& pcm) {
        const std::string listenerSet = "{437B3414-D060-11D0-8583-00C04FD9BAF3}";
        const std::string bufferSet = "{437B3411-D060-11D0-8583-00C04FD9BAF3}";
        constexpr uint32_t kNode = 0x10000000;  // KSPROPERTY_TYPE_TOPOLOGY
        constexpr uint32_t kAllocation = 8;
        constexpr uint32_t kPosition = 1;
        // The 3D node of the render pin, for listener 8.
        const std::vector<uint32_t> node = {2, 0, 8};
        uint64_t pin = 0;
        EXPECT_EQ(client.PinOpen(wave, kRenderPin, WaveFormat(1, kRate, 1, 16), &pin), kSuccess);
        std::vector<uint8_t> allocation = {1, 0, 0, 0};
        EXPECT_EQ(KsProperty(client, pin, listenerSet, kAllocation, 2 | kNode, &allocation, node), kSuccess);
        const float position[3] = {0.0f, 0.0f, 3.0f};
        std::vector<uint8_t> where(sizeof(position));
        std::memcpy(where.data(), position, sizeof(position));
        EXPECT_EQ(KsProperty(client, pin, bufferSet, kPosition, 2 | kNode, &where, node), kSuccess);
        // The listener stays where it is: its commit takes up its changes, so
        // from then on only a new roll-off can change the voice's level.
        std::vector<uint8_t> origin(3 * sizeof(float));
        EXPECT_EQ(KsProperty(client, pin, listenerSet, kPosition, 2 | kNode, &origin, node), kSuccess);
        EXPECT_EQ(client.PinWrite(pin, pcm), kSuccess);
        EXPECT_EQ(client.PinState(pin, kRun), kSuccess);
        return pin;
    };
    const auto level = [&](const Heard& heard, size_t from) {
        return Amplitude(heard.played.channels[0], tone.hz, kRate, from, from + kRate / 2) +
               Amplitude(heard.played.channels[1], tone.hz, kRate, from, from + kRate / 2);
    };

    const std::vector<uint8_t> second = Tones({tone}, kRate);
    double unattenuated = 0.0;
    for (const float rolloff : {0.0f, 0.5f, 1.0f, 2.0f, 4.0f}) {
        SCOPED_TRACE(rolloff);
        setRolloff(rolloff);
        const Heard heard = Measure(play3D(second), second.size());
        ASSERT_EQ(heard.played.channels.size(), 2u);
        ASSERT_GE(heard.to, heard.from + kRate / 2) << "the voice did not play";
        if (rolloff == 0.0f) {
            unattenuated = level(heard, heard.from);
            ASSERT_GT(unattenuated, 0.0) << "the voice is silent";
        }
        const double expected = 1.0 / (1.0 + 2.0 * rolloff);
        std::printf("roll-off %.1f: %.4f of the level without roll-off (%.4f)\n", rolloff,
                    level(heard, heard.from) / unattenuated, expected);
        EXPECT_NEAR(level(heard, heard.from) / unattenuated, expected, 0.002);
    }

    // Two seconds without roll-off, the factor 1 set a second in.
    setRolloff(0.0f);
    const std::vector<uint8_t> two = Tones({tone}, kRate * 2);
    const uint64_t pin = play3D(two);
    AdvanceMs(client, 1000);
    setRolloff(1.0f);
    // A factor that is no number, infinite or below zero is refused; the
    // voice keeps the one it has.
    for (const float refused :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -1.0f}) {
        SCOPED_TRACE(refused);
        std::vector<uint8_t> factor(sizeof(refused));
        std::memcpy(factor.data(), &refused, sizeof(refused));
        EXPECT_EQ(SetLx(51, factor), int32_t(0xC000000D));
    }
    const Heard heard = Measure(pin, two.size());
    ASSERT_EQ(heard.played.channels.size(), 2u);
    ASSERT_GE(heard.played.channels[0].size(), heard.from + kRate * 3 / 2) << "the voice did not play";
    const double before = level(heard, heard.from);
    const double after = level(heard, heard.from + kRate);
    std::printf("roll-off 0 then 1 while playing: %.4f, then %.4f of the level without roll-off\n",
                before / unattenuated, after / unattenuated);
    EXPECT_NEAR(before / unattenuated, 1.0, 0.002);
    EXPECT_NEAR(after / unattenuated, 1.0 / 3.0, 0.002);
}

}  // namespace
