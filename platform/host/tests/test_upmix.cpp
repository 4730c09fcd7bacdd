// The engine's stereo upmix through the card host: a stereo WAV played into
// the analog wave pin on a 5.1 engine with Pro Logic IIx mode 3 set through
// the private set comes out of the card steered to the centre or the
// surrounds, the surrounds 10 ms behind the fronts.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "host_process.h"
#include "host_test_util.h"

namespace {

const std::string kLxAudio = "'{51D0011F-CC76-4A8B-9098-D637D44B60CD}' ";

// Played channels of a 5.1 output, in the order the card plays them.
enum { kLeft, kRight, kCentre, kLfe, kLeftSurround, kRightSurround, kChannels };

constexpr int kRate = 48000;
constexpr int kSegment = kRate / 2;  // frames of each tone
constexpr double kAmplitude = 8000.0;

// A 1 kHz tone on both inputs for a segment, then the same tone in
// anti-phase. Each segment starts at a peak, so its onset is sharp.
void WriteCentreThenAntiPhase(const std::string& path) {
    std::vector<short> samples;
    for (int segment = 0; segment < 2; ++segment) {
        for (int n = 0; n < kSegment; ++n) {
            const double x = kAmplitude * std::cos(2 * M_PI * 1000.0 * n / kRate);
            samples.push_back(short(std::lround(x)));
            samples.push_back(short(std::lround(segment == 0 ? x : -x)));
        }
    }
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << path;
    sf_writef_short(file, samples.data(), kSegment * 2);
    sf_close(file);
}

// The first frame from `from` on where `channel` reaches `threshold`, or -1.
long Onset(const std::vector<double>& played, int channel, long from, double threshold) {
    for (long n = from; n < long(played.size() / kChannels); ++n) {
        if (std::fabs(played[size_t(n) * kChannels + size_t(channel)]) >= threshold) {
            return n;
        }
    }
    return -1;
}

// Level in dB of `channel` over frames [first, first + count).
double LevelDb(const std::vector<double>& played, int channel, long first, long count) {
    double sum = 0;
    for (long n = first; n < first + count; ++n) {
        const double x = played[size_t(n) * kChannels + size_t(channel)];
        sum += x * x;
    }
    return 10 * std::log10(sum / double(count) + 1e-20);
}

TEST(UpmixHostTest, ProLogicMode3SteersACentreToneToTheCentreAndAnAntiPhaseToneToTheSurrounds) {
    CHostProcess host;
    // A 5.1 engine at 48 kHz with every other effect off.
    std::vector<std::string> args = {"--board", "A101", "--test-hooks", "--clock", "stepped"};
    for (const char* setting :
         {"SpDigitalOut:1", "PcmBitDepth:16", "SpeakerConfig:4", "BassManagement:0", "SpeakerCompensation:0"}) {
        args.insert(args.end(), {"--driver-setting", setting});
    }
    ASSERT_TRUE(host.StartDriver(args));
    const std::string topology = FilterPath(host, "topology", "\\aa_topology");
    const std::string wave = FilterPath(host, "render", "\\aa_wave");
    ASSERT_FALSE(topology.empty());
    ASSERT_FALSE(wave.empty());
    // Speaker configuration 6 (5.1) through id 4, then Pro Logic IIx on in
    // mode 3 through id 29 (enable, mode, dimension, centre width, panorama).
    RunCardctl(host, "set '" + topology + "' " + kLxAudio + "4 000000000600000000000000");
    RunCardctl(host, "set '" + topology + "' " + kLxAudio + "29 0100000003000000070000000300000000000000");

    const std::string source = host.Dir() + "/tones.wav";
    WriteCentreThenAntiPhase(source);
    // The centre tone's onset in C; the anti-phase tone's in the surrounds
    // is a segment plus the mode's 10 ms (480 frames) later.
    std::string out;
    ASSERT_GE(PlayingPin(host, wave, source, &out), 0) << out;
    const std::string take = host.Dir() + "/played.wav";
    ASSERT_EQ(host.Cardctl("machine played 0 " + take, &out), 0) << out;
    SF_INFO info{};
    SNDFILE* file = sf_open(take.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << take;
    ASSERT_EQ(info.channels, kChannels);
    ASSERT_EQ(info.samplerate, kRate);
    std::vector<short> samples(size_t(info.frames) * kChannels);
    sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    PrintDigest("channel 0 played", samples.data(), samples.size() * sizeof(short));
    std::vector<double> signal(samples.begin(), samples.end());
    const long centre = Onset(signal, kCentre, 0, 0.3 * kAmplitude);
    ASSERT_GE(centre, 0) << "no centre tone";
    for (int surround : {kLeftSurround, kRightSurround}) {
        SCOPED_TRACE(surround);
        const long onset = Onset(signal, surround, centre + kSegment / 2, 0.2 * kAmplitude);
        ASSERT_GE(onset, 0) << "no anti-phase tone";
        EXPECT_NEAR(double(onset - centre), double(kSegment + 480), 3.0);
    }

    // Once settled (100 ms in), each tone is 20 dB above every other
    // non-LFE output.
    const long window = kRate / 4;
    ASSERT_GE(long(signal.size() / kChannels), centre + kSegment + 480 + kRate / 10 + window);
    const long first = centre + kRate / 10;
    const double c = LevelDb(signal, kCentre, first, window);
    for (int other : {kLeft, kRight, kLeftSurround, kRightSurround}) {
        EXPECT_GE(c - LevelDb(signal, other, first, window), 20.0) << "centre tone on channel " << other;
    }
    const long second = centre + kSegment + 480 + kRate / 10;
    for (int surround : {kLeftSurround, kRightSurround}) {
        const double s = LevelDb(signal, surround, second, window);
        for (int other : {kLeft, kRight, kCentre}) {
            EXPECT_GE(s - LevelDb(signal, other, second, window), 20.0)
                << "anti-phase tone on " << surround << " against " << other;
        }
    }
}

}  // namespace
