// The AC-3 and DTS output modes on the card host: what the analog wave
// filter plays leaves the S/PDIF transmitter as IEC 61937 bursts at 48 kHz,
// marked non-audio, which libavformat's S/PDIF demuxer and libavcodec's
// decoders take back into each channel's own tone, AC-3 as clean as the same
// input encoded in this process; the PCM modes clear the mark.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Ac3Encoder.h"
#include "Ac3Peer.h"
#include "burstcheck.h"
#include "host_process.h"
#include "host_test_util.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kRenderPin = 2;
constexpr uint32_t kRun = 3;
constexpr uint32_t kStop = 0;
// A late tick: 12 ms, over two 256-frame blocks at 48 kHz.
constexpr uint32_t kLateTickMicroseconds = 12000;
const char kLxAudioSet[] = "{51D0011F-CC76-4A8B-9098-D637D44B60CD}";
// One tone for each of L, R, C, LFE, Ls, Rs (the WAV channel order).
constexpr double kTones[6] = {440.0, 660.0, 990.0, 55.0, 1320.0, 1760.0};
// The stereo 44.1 kHz stream's tones, left and right.
constexpr double kStereoTones[2] = {2500.0, 3500.0};
// The WAV's channels in order, as the decoder names them.
const AVChannel kWavOrder[6] = {AV_CHAN_FRONT_LEFT,    AV_CHAN_FRONT_RIGHT, AV_CHAN_FRONT_CENTER,
                                AV_CHAN_LOW_FREQUENCY, AV_CHAN_SIDE_LEFT,   AV_CHAN_SIDE_RIGHT};
// The encoder channel (L, C, R, Ls, Rs, LFE) of each WAV channel.
constexpr size_t kEncoderChannel[6] = {0, 2, 1, 5, 3, 4};

// The bursts of one output mode and the decoder of their payload.
struct BurstKind {
    int dataType;        // Pc
    int lengthBits;      // Pd
    size_t periodBytes;  // burst to burst, 16-bit stereo
    AVCodecID codec;
    const char* name;
};
constexpr BurstKind kAc3Bursts = {1, 20480, 6144, AV_CODEC_ID_AC3, "ac3"};
constexpr BurstKind kDtsBursts = {11, 16248, 2048, AV_CODEC_ID_DTS, "dts"};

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

// `seconds` of 16-bit frames at `rate`, channel c a tone at tones[c] at
// -12 dBFS.
std::vector<uint8_t> Tones(const double* tones, int channels, uint32_t rate, double seconds) {
    const size_t frames = size_t(rate * seconds);
    std::vector<uint8_t> bytes;
    for (size_t n = 0; n < frames; ++n) {
        for (int c = 0; c < channels; ++c) {
            Put(&bytes, int16_t(std::lround(8192.0 * std::sin(2 * kPi * tones[c] * double(n) / rate))));
        }
    }
    return bytes;
}

std::vector<uint8_t> SixTones(double seconds) {
    return Tones(kTones, 6, 48000, seconds);
}

// Level in dB of frequency `f` in `x` (a single-bin DFT over the signal).
template <typename Sample>
double ToneDb(const std::vector<Sample>& x, double f) {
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

    // The decoded channel that carries the WAV's channel `c` (a surround
    // channel may come back named as a back channel); empty when the
    // decoder gave none.
    std::vector<float> Wav(size_t c) const {
        auto at = std::find(names.begin(), names.end(), kWavOrder[c]);
        if (at == names.end() && c >= 4) {
            at = std::find(names.begin(), names.end(), c == 4 ? AV_CHAN_BACK_LEFT : AV_CHAN_BACK_RIGHT);
        }
        return at == names.end() ? std::vector<float>() : channels[size_t(at - names.begin())];
    }
};

// Reads the raw 16-bit stereo file as ffmpeg's "spdif" input does and
// decodes every frame of `kind` it finds, with the CRCs checked.
SpdifDecode DecodeSpdif(const std::string& path, const BurstKind& kind) {
    SpdifDecode out;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), av_find_input_format("spdif"), nullptr) != 0) {
        out.errors = -1;
        return out;
    }
    const AVCodec* codec = avcodec_find_decoder(kind.codec);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_EXPLODE;
    avcodec_open2(context, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    while (av_read_frame(format, packet) >= 0) {
        const AVCodecParameters* parameters = format->streams[packet->stream_index]->codecpar;
        out.codec = avcodec_get_name(parameters->codec_id);
        ++out.packets;
        if (parameters->codec_id != kind.codec || avcodec_send_packet(context, packet) < 0) {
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

// The six channels of 16-bit interleaved PCM as doubles, in encoder order.
ac3peer::Channels EncoderChannels(const std::vector<uint8_t>& pcm) {
    ac3peer::Channels channels(6);
    const size_t frames = pcm.size() / 12;
    for (size_t n = 0; n < frames; ++n) {
        for (size_t c = 0; c < 6; ++c) {
            int16_t sample = 0;
            std::memcpy(&sample, pcm.data() + 12 * n + 2 * c, 2);
            channels[kEncoderChannel[c]].push_back(sample / 32768.0);
        }
    }
    return channels;
}

// Encodes the WAV's whole frames in this process as the encoder stream does
// (its channel map and scaling) and decodes them with libavcodec's decoder;
// the result is in encoder order.
ac3peer::Decoded EncodeHere(const std::vector<uint8_t>& pcm) {
    ac3peer::Decoded decoded;
    CAc3Encoder* encoder = nullptr;
    if (CAc3Encoder::Create(&encoder) != STATUS_SUCCESS) {
        decoded.errors = -1;
        return decoded;
    }
    std::vector<uint16_t> frame(AC3_FRAME_WORDS);
    std::vector<uint8_t> stream;
    AC3_ENCODE_PARAMS params = {};
    const size_t blocks = pcm.size() / 12 / AC3_BLOCK_SAMPLES / AC3_BLOCKS_PER_FRAME * AC3_BLOCKS_PER_FRAME;
    for (size_t b = 0; b < blocks; ++b) {
        double* in = encoder->InputBuffer();
        for (size_t i = 0; i < 6 * AC3_BLOCK_SAMPLES; ++i) {
            int16_t sample = 0;
            std::memcpy(&sample, pcm.data() + 2 * (6 * AC3_BLOCK_SAMPLES * b + i), 2);
            in[i] = sample * (1.0 / 32768.0) + double(1.0e-20f);
        }
        params.Version = AC3_ENCODE_PARAMS_VERSION;
        for (size_t c = 0; c < 6; ++c) {
            params.Channels[kEncoderChannel[c]] = {in + c, 6};
        }
        params.ModeWord = AC3_MODE_3_2_LFE_48K;
        params.BsiWord = AC3_BSI_DIALNORM31_BW9;
        params.BlockIndex = ULONG(b % AC3_BLOCKS_PER_FRAME);
        if (params.BlockIndex == 0) {
            params.pOutput = frame.data();
            params.FrameWords = 0;
        }
        if (encoder->EncodeAudioBlock(&params).Status != AC3_STATUS_OK) {
            ++decoded.errors;
        }
        if (params.BlockIndex == AC3_BLOCKS_PER_FRAME - 1) {
            for (uint16_t word : frame) {
                stream.push_back(uint8_t(word >> 8));
                stream.push_back(uint8_t(word));
            }
        }
    }
    encoder->Free();
    if (decoded.errors != 0) {
        return decoded;
    }
    return ac3peer::DecodeAvcodec(stream.data(), stream.size());
}

// The lag (in samples) of `decoded` behind `input`, from their
// cross-correlation summed over the five full-bandwidth channels: each
// holds a tone of its own period, so only the true lag lines all of them up.
size_t Lag(const ac3peer::Channels& input, const ac3peer::Channels& decoded) {
    size_t size = 1;
    while (size < input[0].size() + decoded[0].size()) {
        size *= 2;
    }
    std::vector<double> x(size), y(size), sum(size);
    std::vector<std::complex<double>> X(size / 2 + 1), Y(size / 2 + 1), C(size / 2 + 1);
    fftw_plan forwardX =
        fftw_plan_dft_r2c_1d(int(size), x.data(), reinterpret_cast<fftw_complex*>(X.data()), FFTW_ESTIMATE);
    fftw_plan forwardY =
        fftw_plan_dft_r2c_1d(int(size), y.data(), reinterpret_cast<fftw_complex*>(Y.data()), FFTW_ESTIMATE);
    for (size_t c = 0; c < 5; ++c) {
        std::fill(x.begin(), x.end(), 0.0);
        std::fill(y.begin(), y.end(), 0.0);
        std::copy(input[c].begin(), input[c].end(), x.begin());
        std::copy(decoded[c].begin(), decoded[c].end(), y.begin());
        fftw_execute(forwardX);
        fftw_execute(forwardY);
        for (size_t k = 0; k < C.size(); ++k) {
            C[k] += std::conj(X[k]) * Y[k];
        }
    }
    fftw_plan inverse =
        fftw_plan_dft_c2r_1d(int(size), reinterpret_cast<fftw_complex*>(C.data()), sum.data(), FFTW_ESTIMATE);
    fftw_execute(inverse);
    fftw_destroy_plan(inverse);
    fftw_destroy_plan(forwardY);
    fftw_destroy_plan(forwardX);
    return size_t(std::max_element(sum.begin(), sum.begin() + ptrdiff_t(decoded[0].size())) - sum.begin());
}

// A play into the analog wave filter: the pin's format and its data.
struct Stream {
    std::vector<uint8_t> format;
    std::vector<uint8_t> pcm;
};

// What came back from the transmitter during one play.
struct Capture {
    std::vector<uint8_t> sent;
    bool nonAudio = false;
    burstcheck::Report report;
    SpdifDecode decoded;
};

class SpdifEncodeHostTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (host.Pid() > 0) {
            EXPECT_EQ(host.Stop(), 0) << host.Output();
        }
    }

    // Starts the driver on `board` with six speakers, effects off, digital
    // output mode `mode`, and opens the analog filters.
    void Start(const char* board, int mode) {
        ASSERT_TRUE(host.StartDriver({"--board", board, "--test-hooks", "--clock", "stepped", "--kernel-version",
                                      "5.1.2600", "--driver-setting", "SpDigitalOut:" + std::to_string(mode),
                                      "--driver-setting", "PcmBitDepth:16", "--driver-setting", "SpeakerConfig:6",
                                      "--driver-setting", "BassManagement:0", "--driver-setting",
                                      "SpeakerCompensation:0", "--driver-setting", "Latency:40"}));
        ASSERT_TRUE(host.Connect(&client));
        ASSERT_EQ(client.Open(FilterPath(host, "render", "\\aa_wave"), &wave), 0);
        ASSERT_EQ(client.Open(FilterPath(host, "topology", "\\aa_topology"), &topology), 0);
    }

    // Sets the digital output mode through the private property.
    void SetMode(uint8_t mode) {
        std::vector<uint8_t> record(12);
        ASSERT_EQ(KsProperty(client, topology, kLxAudioSet, 2, 1, &record), 0);
        ASSERT_EQ(record.size(), 12u);
        record[0] = mode;
        ASSERT_EQ(KsProperty(client, topology, kLxAudioSet, 2, 2, &record), 0);
    }

    // Plays the streams together into the analog wave filter's render pin
    // until each pin has handed all of its data on, then a little longer.
    // What the transmitter sent before the pins run is dropped: the next
    // take starts with the first frame played.
    void Play(const std::vector<Stream>& streams) {
        std::vector<uint64_t> pins;
        for (const Stream& stream : streams) {
            uint64_t pin = 0;
            ASSERT_EQ(client.PinOpen(wave, kRenderPin, stream.format, &pin), 0);
            pins.push_back(pin);
            ASSERT_EQ(client.PinWrite(pin, stream.pcm), 0);
        }
        bool nonAudio = false;
        Sent(&nonAudio);
        for (uint64_t pin : pins) {
            ASSERT_EQ(client.PinState(pin, kRun), 0);
        }
        // Three ticks come late, each bringing several blocks at once, as
        // behind a DPC that ran long; the engine's lead covers them.
        for (int late = 0; late < 3; ++late) {
            AdvanceMs(client, 100);
            ASSERT_EQ(client.StallClock(kLateTickMicroseconds), 0);
        }
        for (size_t s = 0; s < pins.size(); ++s) {
            PlayOut(client, pins[s], streams[s].pcm.size(), 0);
        }
        AdvanceMs(client, 200);
        for (uint64_t pin : pins) {
            ASSERT_EQ(client.PinState(pin, kStop), 0);
            ASSERT_EQ(client.Close(pin), 0);
        }
    }

    // What the transmitter sent since the last take, 16-bit stereo.
    std::vector<uint8_t> Sent(bool* nonAudio) {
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

    // Plays the streams and reads the transmitter's output back as ffmpeg's
    // S/PDIF input does, cut at the last whole burst. The engine runs from
    // the first open on, so the take begins somewhere in a burst.
    Capture PlayAndDecode(const std::vector<Stream>& streams, const BurstKind& kind) {
        Capture capture;
        Play(streams);
        capture.sent = Sent(&capture.nonAudio);
        PrintDigest("S/PDIF sent", capture.sent.data(), capture.sent.size());
        capture.report = burstcheck::Check(capture.sent.data(), capture.sent.size(), burstcheck::TakeStart::MidStream);
        const std::string path =
            ::testing::TempDir() + "spdif_" + kind.name + "_" + std::to_string(::getpid()) + ".raw";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(capture.sent.data()), std::streamsize(capture.report.checkedBytes));
        capture.decoded = DecodeSpdif(path, kind);
        std::remove(path.c_str());
        return capture;
    }

    // Non-audio at 48 kHz (every piece), bursts of `kind` a period apart
    // with its Pc and Pd and zero stuffing, each decoded without error.
    static void ExpectBursts(const Capture& capture, const BurstKind& kind) {
        EXPECT_TRUE(capture.nonAudio);
        for (const std::string& error : capture.report.errors) {
            ADD_FAILURE() << error;
        }
        const std::vector<burstcheck::Burst>& bursts = capture.report.bursts;
        ASSERT_GE(bursts.size(), 20u);
        for (size_t b = 0; b < bursts.size(); ++b) {
            EXPECT_EQ(bursts[b].dataType, kind.dataType);
            EXPECT_EQ(bursts[b].lengthBits, kind.lengthBits);
            if (b > 0) {
                EXPECT_EQ(bursts[b].offset - bursts[b - 1].offset, kind.periodBytes);
            }
        }
        EXPECT_EQ(capture.decoded.codec, kind.name);
        EXPECT_EQ(capture.decoded.errors, 0);
        EXPECT_EQ(size_t(capture.decoded.packets), bursts.size());
        EXPECT_EQ(capture.decoded.channels.size(), 6u);
    }

    // Each decoded channel holds the tones it should, each 40 dB above any
    // tone of `all` that it should not hold.
    static void ExpectTones(const SpdifDecode& decoded, const std::vector<std::vector<double>>& held,
                            const std::vector<double>& all) {
        for (size_t c = 0; c < 6; ++c) {
            const std::vector<float> x = decoded.Wav(c);
            ASSERT_FALSE(x.empty()) << "channel " << c;
            double weakest = 0.0;
            for (double f : held[c]) {
                const double level = ToneDb(x, f);
                std::printf("channel %zu: %.1f dB at %.0f Hz\n", c, level, f);
                EXPECT_GT(level, -40.0) << "channel " << c << " lost its tone at " << f;
                weakest = std::min(weakest, level);
            }
            for (double f : all) {
                if (std::find(held[c].begin(), held[c].end(), f) == held[c].end()) {
                    EXPECT_LT(ToneDb(x, f), weakest - 40.0) << "channel " << c << " holds " << f;
                }
            }
        }
    }

    // PCM, not marked non-audio, at 48 kHz: the front pair's tones in
    // their places and no burst.
    void ExpectPcm() {
        Play({{ExtensibleFormat(48000, 6, 0x3F), SixTones(0.5)}});
        bool nonAudio = true;
        const std::vector<uint8_t> pcm = Sent(&nonAudio);
        EXPECT_FALSE(nonAudio);
        EXPECT_TRUE(burstcheck::Check(pcm.data(), pcm.size()).bursts.empty());
        std::vector<float> side[2];
        for (size_t at = 0; at + 4 <= pcm.size(); at += 4) {
            for (size_t s = 0; s < 2; ++s) {
                int16_t sample = 0;
                std::memcpy(&sample, pcm.data() + at + 2 * s, 2);
                side[s].push_back(sample / 32768.0f);
            }
        }
        for (size_t s = 0; s < 2; ++s) {
            ASSERT_GE(side[s].size(), 12000u) << "too little PCM sent";
            const double own = ToneDb(side[s], kTones[s]);
            std::printf("PCM side %zu: %.1f dB at %.0f Hz\n", s, own, kTones[s]);
            EXPECT_GT(own, -40.0) << "side " << s << " lost its tone";
            EXPECT_LT(ToneDb(side[s], kTones[1 - s]), own - 40.0) << "side " << s;
        }
    }

    CHostProcess host;
    cardhost::Client client;
    uint64_t wave = 0;
    uint64_t topology = 0;
};

// The SNR (to 16 kHz) of each encoder channel of `decoded` against the
// WAV's, aligned by the full-bandwidth channels' joint cross-correlation
// and measured as the encoder's own tests measure it (Hann-windowed from
// the same WAV sample on, level fitted).
struct Quality {
    size_t lag = 0;
    double snr[6] = {};
};

Quality Measure(const ac3peer::Channels& input, const ac3peer::Channels& decoded) {
    Quality quality;
    quality.lag = Lag(input, decoded);
    for (size_t ch = 0; ch < 6; ++ch) {
        quality.snr[ch] = ac3peer::SnrDb(input[ch], decoded[ch], quality.lag);
    }
    return quality;
}

// The decoded capture in encoder order.
ac3peer::Channels EncoderOrder(const SpdifDecode& decoded) {
    ac3peer::Channels channels(6);
    for (size_t c = 0; c < 6; ++c) {
        const std::vector<float> x = decoded.Wav(c);
        channels[kEncoderChannel[c]].assign(x.begin(), x.end());
    }
    return channels;
}

const char* const kEncoderNames[6] = {"L", "C", "R", "Ls", "Rs", "LFE"};

// Mode 16: six tones played at 48 kHz leave as AC-3 bursts; the S/PDIF
// demuxer and the AC-3 decoder find each tone in its own channel, as clean
// as the same WAV encoded here. Back in mode 1 the mark clears and PCM
// flows.
TEST_F(SpdifEncodeHostTest, ModeSixteenSendsTheEngineOutputAsAc3Bursts) {
    Start("A101", 16);
    if (HasFatalFailure()) {
        return;
    }
    const std::vector<uint8_t> wav = SixTones(1.0);
    const ac3peer::Channels input = EncoderChannels(wav);
    const ac3peer::Decoded here = EncodeHere(wav);
    ASSERT_EQ(here.errors, 0);
    const Quality hereQuality = Measure(input, here.pcm);
    const Capture capture = PlayAndDecode({{ExtensibleFormat(48000, 6, 0x3F), wav}}, kAc3Bursts);
    ExpectBursts(capture, kAc3Bursts);
    std::vector<std::vector<double>> own(6);
    for (size_t c = 0; c < 6; ++c) {
        own[c] = {kTones[c]};
    }
    ExpectTones(capture.decoded, own, std::vector<double>(kTones, kTones + 6));

    const Quality quality = Measure(input, EncoderOrder(capture.decoded));
    ASSERT_FALSE(capture.report.bursts.empty());
    // The take starts as the pins run and each burst decodes into its own
    // period: the lag from there is the latency to the ear.
    const double latencyMs = double(capture.report.bursts.front().offset / 4 + quality.lag) / 48.0;
    std::printf("latency from the first frame played: %.1f ms (the codec's own %.1f ms)\n", latencyMs,
                double(hereQuality.lag) / 48.0);
    RecordProperty("latency_ms", std::to_string(latencyMs));
    for (size_t ch = 0; ch < 6; ++ch) {
        std::printf("%-3s SNR to 16 kHz: sent %.2f dB, encoded here %.2f dB\n", kEncoderNames[ch], quality.snr[ch],
                    hereQuality.snr[ch]);
        EXPECT_NEAR(quality.snr[ch], hereQuality.snr[ch], 1.0) << kEncoderNames[ch];
    }

    // Mode 1: PCM, no longer marked non-audio.
    std::vector<uint8_t> record(12);
    ASSERT_EQ(KsProperty(client, topology, kLxAudioSet, 2, 1, &record), 0);
    ASSERT_EQ(record.size(), 12u);
    EXPECT_EQ(record[0], 16) << "the stored mode";
    SetMode(1);
    ExpectPcm();
}

// A stereo 44.1 kHz stream played at the same time is mixed into the
// front pair before the encoder: the bursts stay whole and every tone
// decodes where it belongs.
TEST_F(SpdifEncodeHostTest, ModeSixteenMixesAStereoStreamIntoTheBursts) {
    Start("A101", 16);
    if (HasFatalFailure()) {
        return;
    }
    const Capture capture = PlayAndDecode({{ExtensibleFormat(48000, 6, 0x3F), SixTones(1.0)},
                                           {WaveFormat(1, 44100, 2, 16), Tones(kStereoTones, 2, 44100, 1.0)}},
                                          kAc3Bursts);
    ExpectBursts(capture, kAc3Bursts);
    std::vector<std::vector<double>> held(6);
    for (size_t c = 0; c < 6; ++c) {
        held[c] = {kTones[c]};
    }
    held[0].push_back(kStereoTones[0]);
    held[1].push_back(kStereoTones[1]);
    std::vector<double> all(kTones, kTones + 6);
    all.insert(all.end(), kStereoTones, kStereoTones + 2);
    ExpectTones(capture.decoded, held, all);
}

// Mode 32, set through the private property: six tones played at 48 kHz
// leave as DTS bursts of 2048 bytes, and the S/PDIF demuxer and the DTS
// decoder find each tone in its own channel.
TEST_F(SpdifEncodeHostTest, ModeThirtyTwoSendsTheEngineOutputAsDtsBursts) {
    Start("A101", 1);
    if (HasFatalFailure()) {
        return;
    }
    SetMode(32);
    const Capture capture = PlayAndDecode({{ExtensibleFormat(48000, 6, 0x3F), SixTones(1.0)}}, kDtsBursts);
    ExpectBursts(capture, kDtsBursts);
    std::vector<std::vector<double>> own(6);
    for (size_t c = 0; c < 6; ++c) {
        own[c] = {kTones[c]};
    }
    ExpectTones(capture.decoded, own, std::vector<double>(kTones, kTones + 6));
}

// A board without the DTS encoder sends mode 32 as PCM at 48 kHz.
TEST_F(SpdifEncodeHostTest, ModeThirtyTwoWithoutDtsSendsPcm) {
    Start("A104", 1);
    if (HasFatalFailure()) {
        return;
    }
    SetMode(32);
    ExpectPcm();
}

}  // namespace
