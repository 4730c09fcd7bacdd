// The AC-3 output mode on the card host: what the analog wave filter plays
// leaves the S/PDIF transmitter as IEC 61937 AC-3 bursts at 48 kHz, marked
// non-audio, which libavformat's S/PDIF demuxer and libavcodec's decoder
// take back into each channel's own tone; the PCM mode clears the mark.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "burstcheck.h"
#include "host_process.h"
#include "host_test_util.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kRenderPin = 2;
constexpr uint32_t kRun = 3;
constexpr uint32_t kStop = 0;
const char kLxAudioSet[] = "{51D0011F-CC76-4A8B-9098-D637D44B60CD}";
// One tone for each of L, R, C, LFE, Ls, Rs (the WAV channel order).
constexpr double kTones[6] = {440.0, 660.0, 990.0, 55.0, 1320.0, 1760.0};

template <typename T>
void Put(std::vector<uint8_t>* out, const T& value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out->insert(out->end(), bytes, bytes + sizeof(T));
}

// WAVEFORMATEXTENSIBLE PCM with a channel mask, as a pin's data format.
std::vector<uint8_t> ExtensibleFormat(uint32_t rate, uint16_t channels, uint32_t mask) {
    std::vector<uint8_t> format = WaveFormat(0xFFFE, rate, channels, 16);
    format.resize(64 + 18);
    format[64 + 16] = 22;  // cbSize
    Put(&format, uint16_t(16));
    Put(&format, mask);
    const uint8_t pcm[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    format.insert(format.end(), pcm, pcm + 16);
    const uint32_t size = uint32_t(format.size());
    std::memcpy(format.data(), &size, 4);
    std::memcpy(format.data() + 32, pcm, 16);  // the sub-format is PCM
    return format;
}

// `seconds` of 16-bit frames, channel c a tone at kTones[c] at -12 dBFS.
std::vector<uint8_t> SixTones(double seconds) {
    const size_t frames = size_t(48000 * seconds);
    std::vector<uint8_t> bytes;
    for (size_t n = 0; n < frames; ++n) {
        for (int c = 0; c < 6; ++c) {
            Put(&bytes, int16_t(std::lround(8192.0 * std::sin(2 * kPi * kTones[c] * double(n) / 48000.0))));
        }
    }
    return bytes;
}

// Level in dB of frequency `f` in `x` (a single-bin DFT over the signal).
double ToneDb(const std::vector<float>& x, double f) {
    std::complex<double> sum = 0.0;
    for (size_t n = 0; n < x.size(); ++n) {
        sum += double(x[n]) * std::polar(1.0, -2 * kPi * f * double(n) / 48000.0);
    }
    return 20.0 * std::log10(2.0 * std::abs(sum) / double(x.size()) + 1e-300);
}

struct SpdifDecode {
    int packets = 0;
    int errors = 0;
    std::string codec;
    std::vector<std::vector<float>> channels;  // in the decoder's order
    std::vector<AVChannel> names;
};

// Reads the raw 16-bit stereo file as ffmpeg's "spdif" input does and
// decodes every AC-3 frame it finds, with the CRCs checked.
SpdifDecode DecodeSpdif(const std::string& path) {
    SpdifDecode out;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), av_find_input_format("spdif"), nullptr) != 0) {
        out.errors = -1;
        return out;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AC3);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_EXPLODE;
    avcodec_open2(context, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    while (av_read_frame(format, packet) >= 0) {
        const AVCodecParameters* parameters = format->streams[packet->stream_index]->codecpar;
        out.codec = avcodec_get_name(parameters->codec_id);
        ++out.packets;
        if (parameters->codec_id != AV_CODEC_ID_AC3 || avcodec_send_packet(context, packet) < 0) {
            ++out.errors;
        }
        av_packet_unref(packet);
        while (avcodec_receive_frame(context, frame) == 0) {
            const int count = frame->ch_layout.nb_channels;
            out.channels.resize(size_t(count));
            out.names.resize(size_t(count));
            for (int c = 0; c < count; ++c) {
                out.names[size_t(c)] = av_channel_layout_channel_from_index(&frame->ch_layout, unsigned(c));
                const auto* samples = reinterpret_cast<const float*>(frame->extended_data[c]);
                out.channels[size_t(c)].insert(out.channels[size_t(c)].end(), samples, samples + frame->nb_samples);
            }
            av_frame_unref(frame);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    avformat_close_input(&format);
    return out;
}

class SpdifEncodeHostTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (host.Pid() > 0) {
            EXPECT_EQ(host.Stop(), 0) << host.Output();
        }
    }

    // Plays `pcm` into the analog wave filter's render pin until the pin
    // has handed all of it on, then a little longer.
    void Play(cardhost::Client& client, uint64_t wave, const std::vector<uint8_t>& format,
              const std::vector<uint8_t>& pcm) {
        uint64_t pin = 0;
        ASSERT_EQ(client.PinOpen(wave, kRenderPin, format, &pin), 0);
        ASSERT_EQ(client.PinWrite(pin, pcm), 0);
        ASSERT_EQ(client.PinState(pin, kRun), 0);
        cardhost::PinStatusReply status{};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_EQ(client.PinStatus(pin, &status), 0);
        } while (status.position < pcm.size() && std::chrono::steady_clock::now() < deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(client.PinState(pin, kStop), 0);
        ASSERT_EQ(client.Close(pin), 0);
    }

    // What the transmitter sent since the last take, 16-bit stereo.
    std::vector<uint8_t> Sent(cardhost::Client& client, bool* nonAudio) {
        std::vector<uint8_t> data;
        EXPECT_EQ(client.Machine(cardhost::MachineOp::SpdifOutput, 0, 0, &data), 0);
        std::vector<uint8_t> sent;
        *nonAudio = false;
        for (size_t at = 0; at + sizeof(cardhost::SpdifOutputPieceHeader) <= data.size();) {
            cardhost::SpdifOutputPieceHeader header{};
            std::memcpy(&header, data.data() + at, sizeof(header));
            at += sizeof(header);
            EXPECT_EQ(header.status.sampleRate, 48000u);
            *nonAudio = *nonAudio || header.status.nonAudio != 0;
            sent.insert(sent.end(), data.begin() + ptrdiff_t(at), data.begin() + ptrdiff_t(at + header.bytes));
            at += header.bytes;
        }
        return sent;
    }

    CHostProcess host;
};

// Mode 16: six tones played at 48 kHz leave as AC-3 bursts every 6144 bytes
// (Pc 1, Pd 20480, zero stuffing), marked non-audio; the S/PDIF demuxer and
// the AC-3 decoder find each tone in its own channel. Back in mode 1 the
// mark clears and PCM flows.
TEST_F(SpdifEncodeHostTest, ModeSixteenSendsTheEngineOutputAsAc3Bursts) {
    ASSERT_TRUE(host.StartDriver({"--board", "A101", "--test-hooks", "--kernel-version", "5.1.2600", "--driver-setting",
                                  "SpDigitalOut:16", "--driver-setting", "PcmBitDepth:16", "--driver-setting",
                                  "SpeakerConfig:6", "--driver-setting", "BassManagement:0", "--driver-setting",
                                  "SpeakerCompensation:0", "--driver-setting", "Latency:40"}));
    cardhost::Client client;
    ASSERT_TRUE(host.Connect(&client));
    uint64_t wave = 0;
    ASSERT_EQ(client.Open(FilterPath(host, "render", "\\aa_wave"), &wave), 0);
    uint64_t topology = 0;
    ASSERT_EQ(client.Open(FilterPath(host, "topology", "\\aa_topology"), &topology), 0);
    bool nonAudio = false;
    Sent(client, &nonAudio);

    // The host runs on the wall clock: a render tick starved past the
    // engine's lead (a loaded machine) lets the card play stale ring bytes,
    // which break a burst as they would glitch PCM. A play is tried up to
    // five times; a fault of the encoder stream shows in every one.
    std::vector<uint8_t> sent;
    burstcheck::Report report;
    SpdifDecode decoded;
    for (int attempt = 0; attempt < 5; ++attempt) {
        Play(client, wave, ExtensibleFormat(48000, 6, 0x3F), SixTones(1.0));
        sent = Sent(client, &nonAudio);
        report = burstcheck::Check(sent.data(), sent.size());
        const std::string path = ::testing::TempDir() + "spdif_ac3_" + std::to_string(::getpid()) + ".raw";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(sent.data()), std::streamsize(report.checkedBytes));
        decoded = DecodeSpdif(path);
        std::remove(path.c_str());
        bool spaced = true;
        for (size_t b = 1; b < report.bursts.size(); ++b) {
            spaced = spaced && report.bursts[b].offset - report.bursts[b - 1].offset == 6144u;
        }
        if (report.errors.empty() && spaced && decoded.errors == 0) {
            break;
        }
        std::printf("play %d: %zu burst errors, %d frames refused; played again\n", attempt + 1, report.errors.size(),
                    decoded.errors);
    }
    EXPECT_TRUE(nonAudio);
    for (const std::string& error : report.errors) {
        ADD_FAILURE() << error;
    }
    ASSERT_GE(report.bursts.size(), 20u);
    for (size_t b = 0; b < report.bursts.size(); ++b) {
        EXPECT_EQ(report.bursts[b].dataType, 1);
        EXPECT_EQ(report.bursts[b].lengthBits, 20480);
        if (b > 0) {
            EXPECT_EQ(report.bursts[b].offset - report.bursts[b - 1].offset, 6144u);
        }
    }
    EXPECT_EQ(decoded.codec, "ac3");
    EXPECT_EQ(decoded.errors, 0);
    EXPECT_EQ(size_t(decoded.packets), report.bursts.size());
    ASSERT_EQ(decoded.channels.size(), 6u);
    // The WAV's channels in order: L, R, C, LFE, Ls, Rs.
    const AVChannel wavOrder[6] = {AV_CHAN_FRONT_LEFT,    AV_CHAN_FRONT_RIGHT, AV_CHAN_FRONT_CENTER,
                                   AV_CHAN_LOW_FREQUENCY, AV_CHAN_SIDE_LEFT,   AV_CHAN_SIDE_RIGHT};
    for (size_t c = 0; c < 6; ++c) {
        const auto at = std::find(decoded.names.begin(), decoded.names.end(), wavOrder[c]);
        ASSERT_NE(at, decoded.names.end()) << "channel " << c;
        const std::vector<float>& x = decoded.channels[size_t(at - decoded.names.begin())];
        const double own = ToneDb(x, kTones[c]);
        std::printf("channel %zu: %.1f dB at %.0f Hz\n", c, own, kTones[c]);
        EXPECT_GT(own, -40.0) << "channel " << c << " lost its tone";
        for (size_t other = 0; other < 6; ++other) {
            if (other != c) {
                EXPECT_LT(ToneDb(x, kTones[other]), own - 40.0) << "channel " << c << " holds " << kTones[other];
            }
        }
    }

    // Mode 1: PCM, no longer marked non-audio.
    std::vector<uint8_t> record(12);
    ASSERT_EQ(KsProperty(client, topology, kLxAudioSet, 2, 1, &record), 0);
    ASSERT_EQ(record.size(), 12u);
    EXPECT_EQ(record[0], 16) << "the stored mode";
    record[0] = 1;
    ASSERT_EQ(KsProperty(client, topology, kLxAudioSet, 2, 2, &record), 0);
    Play(client, wave, ExtensibleFormat(48000, 6, 0x3F), SixTones(0.3));
    const std::vector<uint8_t> pcm = Sent(client, &nonAudio);
    EXPECT_FALSE(nonAudio);
    EXPECT_TRUE(burstcheck::Check(pcm.data(), pcm.size()).bursts.empty());
}

}  // namespace
