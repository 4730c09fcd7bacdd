// The microphone-effect and vocal-effect parameter nodes through the card
// host, reached with cardctl on the analog topology filter: round trips by
// the two-step GET, refusals, the values after a restart, the
// "MagicVoiceSupport" switch, and the vocal effect on a recording.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host_process.h"
#include "host_test_util.h"

namespace {

const std::string kLxAudio = "'{51D0011F-CC76-4A8B-9098-D637D44B60CD}' ";

class VoiceNodesHostTest : public ::testing::Test {
protected:
    // A103 offers both effects.
    void StartHost(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--board", "A103", "--test-hooks", "--clock", "stepped"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(host.StartDriver(args));
        FindTopology();
    }
    void FindTopology() {
        topology = FilterPath(host, "topology", "\\aa_topology");
        ASSERT_FALSE(topology.empty());
    }
    std::string Run(const std::string& arguments) { return RunCardctl(host, arguments); }
    void Set(unsigned id, const std::string& hex) {
        Run("set '" + topology + "' " + kLxAudio + std::to_string(id) + " " + hex);
    }
    // Selects the item (bit 31 of the selector), then reads it.
    std::string Item(unsigned id, const std::string& selectorHex, size_t bytes) {
        std::string request = selectorHex.substr(0, 6) + "80" + std::string(bytes * 2 - 8, '0');
        Set(id, request);
        return Run("get '" + topology + "' " + kLxAudio + std::to_string(id) + " --size " + std::to_string(bytes));
    }
    void Refused(unsigned id, const std::string& hex, const char* status) {
        std::string out;
        const std::string arguments = "set '" + topology + "' " + kLxAudio + std::to_string(id) + " " + hex;
        EXPECT_NE(host.Cardctl(arguments + " 2>&1", &out), 0) << arguments;
        EXPECT_NE(out.find(status), std::string::npos) << arguments << ": " << out;
    }

    CHostProcess host;
    std::string topology;
};

const std::string kReverbZeros(96, '0');

TEST_F(VoiceNodesHostTest, VocalAndMicrophoneNodesAnswerAndKeepTheirValues) {
    StartHost();
    Set(112, "04000000010000000200000000000000");  // magic voice on, preset 2
    Set(112, "05000000010000000000f6ff00000000");  // local echo on at -10 dB
    Set(24,
        "03000000"
        "07000000" +
            kReverbZeros);  // echo gain 7
    Set(24,
        "01000000"
        "01000000" +
            kReverbZeros);                                           // magic-voice mode
    Refused(112, "050000000100000000000000", "0xC0000001");          // 12 bytes
    Refused(112, "09000000000000000000000000000000", "0xC000000D");  // unknown selector
    Refused(24,
            "03000000"
            "07000000" +
                kReverbZeros.substr(2),
            "0xC0000001");  // 55 bytes
    Refused(24,
            "09000000"
            "00000000" +
                kReverbZeros,
            "0xC000000D");

    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(Item(112, "04000000", 16), "04000000010000000200000000000000") << "run " << run;
        EXPECT_EQ(Item(112, "05000000", 16), "05000000010000000000f6ff00000000") << "run " << run;
        EXPECT_EQ(Item(24, "03000000", 56),
                  "03000000"
                  "07000000" +
                      kReverbZeros)
            << "run " << run;
        EXPECT_EQ(Item(24, "01000000", 56),
                  "01000000"
                  "01000000" +
                      kReverbZeros)
            << "run " << run;
        ASSERT_TRUE(host.Restart());
        FindTopology();
    }
}

TEST_F(VoiceNodesHostTest, WithoutMagicVoiceSupportThereIsNoMicrophoneNode) {
    StartHost({"--driver-setting", "MagicVoiceSupport:0"});
    Refused(24,
            "03000000"
            "07000000" +
                kReverbZeros,
            "0xC000000D");
    Set(112, "04000000010000000200000000000000");
}

// Interleaved 16-bit stereo samples of a WAV file.
std::vector<int16_t> ReadPcm16(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<int16_t> samples;
    if (file != nullptr) {
        samples.resize(size_t(info.frames) * size_t(info.channels));
        sf_read_short(file, samples.data(), sf_count_t(samples.size()));
        sf_close(file);
    }
    return samples;
}

// The frame of `source` (looped) at which `recorded` from frame `from` on
// matches it through `shape`, or -1.
template <typename Shape>
long Alignment(const std::vector<int16_t>& source, const std::vector<int16_t>& recorded, size_t from, Shape shape) {
    const size_t frames = source.size() / 2;
    for (size_t start = 0; start < frames; ++start) {
        bool match = recorded.size() >= 2 * from + 2;
        for (size_t n = from; match && n < recorded.size() / 2; ++n) {
            const size_t at = (start + n - from) % frames;
            match = recorded[2 * n] == shape(source[2 * at]) && recorded[2 * n + 1] == shape(source[2 * at + 1]);
        }
        if (match) {
            return long(start);
        }
    }
    return -1;
}

// A WAV file recorded through the analog capture pin: off, the recording is
// the file; with the vocal effect in mode 3 and its local reverb on at
// -100 dB, it is the file x 7 >> 3, 128 frames late.
TEST_F(VoiceNodesHostTest, TheVocalEffectShapesARecordedWavFile) {
    StartHost();
    const std::string source = host.Dir() + "/voice.wav";
    {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(source.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        std::vector<int16_t> noise(48000 * 2);
        uint32_t seed = 4242;
        for (int16_t& sample : noise) {
            seed = seed * 1103515245u + 12345u;
            sample = int16_t(int32_t(seed >> 16) - 32768) / 4;
        }
        sf_write_short(file, noise.data(), sf_count_t(noise.size()));
        sf_close(file);
    }
    const std::vector<int16_t> input = ReadPcm16(source);
    Run("machine capture 6 wav:" + source);
    const std::string wave = FilterPath(host, "capture", "\\aa_wave");
    ASSERT_FALSE(wave.empty());
    const std::string recorded = host.Dir() + "/recorded.wav";
    // The first capture pin that records.
    auto record = [&]() {
        std::string out;
        for (int pin = 0; pin < 4; ++pin) {
            if (host.Cardctl("record '" + wave + "' " + std::to_string(pin) + " " + recorded + " 9600", &out) == 0) {
                const std::vector<int16_t> samples = ReadPcm16(recorded);
                PrintDigest("recorded", samples.data(), samples.size() * sizeof(int16_t));
                return samples;
            }
        }
        ADD_FAILURE() << out;
        return std::vector<int16_t>();
    };

    EXPECT_GE(Alignment(input, record(), 0, [](int16_t x) { return x; }), 0) << "unchanged and undelayed";

    // The local reverb on at -100 dB.
    Set(112, "050000000100000000009cff00000000");
    std::vector<int16_t> shaped = record();
    for (size_t i = 0; i < 2 * 128 && i < shaped.size(); ++i) {
        ASSERT_EQ(shaped[i], 0) << "sample " << i << ": 128 frames late";
    }
    EXPECT_GE(Alignment(input, shaped, 128, [](int16_t x) { return int16_t((int32_t(x) * 7) >> 3); }), 0)
        << "the input x 7 >> 3";
}

}  // namespace
