// CAc3Encoder's streams as other coders see them: libavformat probes them,
// libavcodec's decoder (both CRCs checked) and liba52 decode every frame,
// each channel lands where it was put, and the decoded quality stays near
// that of libavcodec's own encoder at the same rate.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Ac3Encoder.h"
#include "Ac3Material.h"
#include "Ac3Peer.h"

namespace {

using ac3peer::LevelDb;

constexpr double kPi = 3.14159265358979323846;
const char* const kNames[6] = {"L", "C", "R", "Ls", "Rs", "LFE"};

// Encodes whole frames of six channels; the frames' 16-bit words are
// written most significant byte first, as an AC-3 file holds them.
std::vector<uint8_t> EncodeOurs(const ac3peer::Channels& input) {
    CAc3Encoder* encoder = nullptr;
    EXPECT_EQ(CAc3Encoder::Create(&encoder), STATUS_SUCCESS);
    std::vector<uint8_t> stream;
    if (encoder == nullptr) {
        return stream;
    }
    std::vector<uint16_t> frame(AC3_FRAME_WORDS);
    AC3_ENCODE_PARAMS params = {};
    const size_t blocks = input[0].size() / AC3_BLOCK_SAMPLES / 6 * 6;
    for (size_t b = 0; b < blocks; ++b) {
        double* in = encoder->InputBuffer();
        for (int n = 0; n < AC3_BLOCK_SAMPLES; ++n) {
            for (int ch = 0; ch < 6; ++ch) {
                in[6 * n + ch] = input[size_t(ch)][b * AC3_BLOCK_SAMPLES + size_t(n)];
            }
        }
        params.Version = AC3_ENCODE_PARAMS_VERSION;
        for (int ch = 0; ch < 6; ++ch) {
            params.Channels[ch] = {in + ch, 6};
        }
        params.ModeWord = AC3_MODE_3_2_LFE_48K;
        params.BsiWord = AC3_BSI_DIALNORM31_BW9;
        params.BlockIndex = ULONG(b % 6);
        if (b % 6 == 0) {
            params.pOutput = frame.data();
            params.FrameWords = 0;
        }
        const AC3_ENCODE_RESULT result = encoder->EncodeAudioBlock(&params);
        EXPECT_EQ(result.Status, ULONG(AC3_STATUS_OK));
        if (b % 6 == 5) {
            for (uint16_t word : frame) {
                stream.push_back(uint8_t(word >> 8));
                stream.push_back(uint8_t(word));
            }
        }
    }
    encoder->Free();
    return stream;
}

double PeakDbfs(const std::vector<double>& v, size_t from) {
    double peak = 0.0;
    for (size_t n = from; n < v.size(); ++n) {
        peak = std::max(peak, std::fabs(v[n]));
    }
    return 20.0 * std::log10(peak + 1e-300);
}

// What libavformat's probe (as ffprobe reports it) finds in an AC-3 file.
struct Probe {
    AVCodecID codec = AV_CODEC_ID_NONE;
    int rate = 0;
    int channels = 0;
    bool lfe = false;
    int64_t bitRate = 0;
};

Probe ProbeFile(const std::vector<uint8_t>& stream) {
    Probe probe;
    const std::string path = ::testing::TempDir() + "ac3_probe_" + std::to_string(::getpid()) + ".ac3";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) == 0) {
        if (avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams == 1) {
            const AVCodecParameters* p = format->streams[0]->codecpar;
            probe.codec = p->codec_id;
            probe.rate = p->sample_rate;
            probe.channels = p->ch_layout.nb_channels;
            probe.lfe = av_channel_layout_index_from_channel(&p->ch_layout, AV_CHAN_LOW_FREQUENCY) >= 0;
            probe.bitRate = p->bit_rate;
        }
        avformat_close_input(&format);
    }
    std::remove(path.c_str());
    return probe;
}

TEST(Ac3Peers, TheMaterialProbesDecodesAndStaysNearLibavcodecsQuality) {
    const ac3peer::Channels input = ac3material::Make(48 * ac3peer::kFrameSamples);
    const std::vector<uint8_t> ours = EncodeOurs(input);
    ASSERT_EQ(ours.size(), 48u * ac3peer::kFrameBytes);

    const Probe probe = ProbeFile(ours);
    EXPECT_EQ(probe.codec, AV_CODEC_ID_AC3);
    EXPECT_EQ(probe.rate, 48000);
    EXPECT_EQ(probe.channels, 6);
    EXPECT_TRUE(probe.lfe);
    EXPECT_EQ(probe.bitRate, 640000);

    const ac3peer::Decoded decoded = ac3peer::DecodeAvcodec(ours.data(), ours.size());
    EXPECT_EQ(decoded.frames, 48);
    EXPECT_EQ(decoded.errors, 0) << "libavcodec refused frames";
    EXPECT_EQ(decoded.layout, "5.1(side)");
    const ac3peer::Decoded a52 = ac3peer::DecodeA52(ours.data(), ours.size());
    EXPECT_EQ(a52.frames, 48);
    EXPECT_EQ(a52.errors, 0) << "liba52 refused frames";

    const std::vector<uint8_t> peer = ac3peer::Encode("ac3", input);
    ASSERT_FALSE(peer.empty()) << "libavcodec's ac3 encoder";
    const ac3peer::Decoded peerDecoded = ac3peer::DecodeAvcodec(peer.data(), peer.size());
    ASSERT_EQ(peerDecoded.errors, 0);
    for (int ch = 0; ch < 5; ++ch) {
        SCOPED_TRACE(kNames[ch]);
        ASSERT_GE(decoded.pcm[size_t(ch)].size(), input[size_t(ch)].size());
        const size_t delay = ac3peer::Delay(input[size_t(ch)], decoded.pcm[size_t(ch)]);
        const size_t peerDelay = ac3peer::Delay(input[size_t(ch)], peerDecoded.pcm[size_t(ch)]);
        EXPECT_EQ(delay, 256u) << "the encoder's block delay";
        const double snr = ac3peer::SnrDb(input[size_t(ch)], decoded.pcm[size_t(ch)], delay);
        const double peerSnr = ac3peer::SnrDb(input[size_t(ch)], peerDecoded.pcm[size_t(ch)], peerDelay);
        const double a52Snr = ac3peer::SnrDb(input[size_t(ch)], a52.pcm[size_t(ch)], delay);
        std::printf("%-3s SNR to 16 kHz: ours %.2f dB (liba52 %.2f dB), libavcodec's ac3 %.2f dB\n", kNames[ch], snr,
                    a52Snr, peerSnr);
        // Every full channel within 6 dB of libavcodec's encoder (2 to 5 dB
        // below it on this material).
        EXPECT_GE(snr, peerSnr - 6.0);
        EXPECT_NEAR(a52Snr, snr, 1.0) << "the two decoders disagree";
    }
    // The LFE's low-pass moves its phase; its level holds.
    EXPECT_NEAR(LevelDb(decoded.pcm[5], 4608, 32768) - LevelDb(input[5], 4608, 32768),
                LevelDb(peerDecoded.pcm[5], 4608, 32768) - LevelDb(input[5], 4608, 32768), 1.0);
}

TEST(Ac3Peers, AToneInOneChannelDecodesThereOnly) {
    for (int lit = 0; lit < 6; ++lit) {
        SCOPED_TRACE(kNames[lit]);
        ac3peer::Channels input(6, std::vector<double>(8 * ac3peer::kFrameSamples, 0.0));
        const double f = lit == 5 ? 50.0 : 1000.0;
        for (size_t n = 0; n < input[size_t(lit)].size(); ++n) {
            input[size_t(lit)][n] = 0.7 * std::sin(2 * kPi * f * double(n) / 48000.0);
        }
        const std::vector<uint8_t> ours = EncodeOurs(input);
        for (const ac3peer::Decoded& decoded :
             {ac3peer::DecodeAvcodec(ours.data(), ours.size()), ac3peer::DecodeA52(ours.data(), ours.size())}) {
            SCOPED_TRACE(decoded.layout.empty() ? "liba52" : "libavcodec");
            ASSERT_EQ(decoded.errors, 0);
            for (int ch = 0; ch < 6; ++ch) {
                if (ch == lit) {
                    EXPECT_GT(PeakDbfs(decoded.pcm[size_t(ch)], 3072), -10.0);
                } else {
                    // Both decoders dither the zero-bit mantissas of the
                    // silent channels: about -86 dBFS at their peak.
                    EXPECT_LT(PeakDbfs(decoded.pcm[size_t(ch)], 0), -80.0) << kNames[ch];
                }
            }
        }
    }
}

// The decoders' checks bite: a frame with one byte changed is refused.
TEST(Ac3Peers, ADamagedFrameIsRefused) {
    const ac3peer::Channels input = ac3material::Make(4 * ac3peer::kFrameSamples);
    std::vector<uint8_t> ours = EncodeOurs(input);
    ASSERT_EQ(ours.size(), 4u * ac3peer::kFrameBytes);
    ours[2 * ac3peer::kFrameBytes + 1000] ^= 0x10;
    EXPECT_EQ(ac3peer::DecodeAvcodec(ours.data(), ours.size()).errors, 1);
}

}  // namespace
