// CDtsEncoder's streams as other coders see them: libavformat probes them,
// libavcodec's and libdca's decoders take every frame, each channel lands
// where it was put, predicted subbands decode as the encoder reconstructed
// them, and the decoded quality stays near that of libavcodec's own encoder
// at about the same rate.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "Ac3Material.h"
#include "Ac3Peer.h"
#include "DtsPeer.h"

namespace {

using ac3peer::LevelDb;

constexpr double kPi = 3.14159265358979323846;
const char* const kNames[6] = {"FL", "FR", "FC", "LFE", "BL", "BR"};

// The shared material in the encoder's input order.
dtspeer::Channels Material(int samples) {
    auto m = ac3material::Make(samples);  // L, C, R, Ls, Rs, LFE
    return {m[0], m[2], m[1], m[5], m[3], m[4]};
}

std::string Scratch(const char* name) {
    return "/tmp/dts_peer_" + std::to_string(getpid()) + "_" + name;
}

// What libavformat makes of a stream written as a file.
struct Probe {
    std::string codec;
    int channels = 0, rate = 0;
};

Probe ProbeFile(const std::vector<uint8_t>& stream) {
    const std::string path = Scratch("probe") + ".dts";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(stream.data(), 1, stream.size(), f);
        std::fclose(f);
    }
    Probe probe;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) == 0) {
        if (avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams == 1) {
            const AVCodecParameters* p = format->streams[0]->codecpar;
            probe.codec = avcodec_get_name(p->codec_id);
            probe.channels = p->ch_layout.nb_channels;
            probe.rate = p->sample_rate;
        }
        avformat_close_input(&format);
    }
    std::remove(path.c_str());
    return probe;
}

TEST(DtsPeers, BothDecodersTakeEveryFrameOfMaterialAndSilence) {
    const int seconds = 2;
    const auto material = Material(48000 * seconds);
    const dtspeer::Channels silence(6, std::vector<double>(48000 * seconds, 0.0));
    for (const auto* input : {&material, &silence}) {
        for (int bits : {16, 32}) {
            SCOPED_TRACE(testing::Message() << (input == &silence ? "silence" : "material") << ", " << bits << "-bit");
            const auto ours = dtspeer::EncodeOurs(*input, bits);
            const int frames = int(input->at(0).size()) / dtspeer::kFrameSamples;
            ASSERT_EQ(ours.stream.size(), size_t(frames) * DTS_FRAME_BYTES);
            const auto viaAvcodec = dtspeer::DecodeAvcodec(ours.stream);
            EXPECT_EQ(viaAvcodec.errors, 0);
            EXPECT_EQ(viaAvcodec.frames, frames);
            EXPECT_EQ(viaAvcodec.rate, 48000);
            for (int ch = 0; ch < 6; ++ch) {
                EXPECT_EQ(viaAvcodec.pcm[size_t(ch)].size(), size_t(frames) * dtspeer::kFrameSamples) << kNames[ch];
            }
            const auto viaLibdca = dtspeer::DecodeLibdca(ours.stream, Scratch("libdca"));
            EXPECT_EQ(viaLibdca.errors, 0);
            EXPECT_EQ(viaLibdca.frames, frames);
            EXPECT_EQ(viaLibdca.rate, 48000);
            EXPECT_EQ(viaLibdca.layout, "6");
            EXPECT_GE(viaLibdca.pcm[0].size(), size_t(frames - 1) * dtspeer::kFrameSamples);
            const Probe probe = ProbeFile(ours.stream);
            EXPECT_EQ(probe.codec, "dts");
            EXPECT_EQ(probe.channels, 6);
            EXPECT_EQ(probe.rate, 48000);
            if (input == &silence) {
                for (int ch = 0; ch < 6; ++ch) {
                    EXPECT_LT(LevelDb(viaAvcodec.pcm[size_t(ch)], 0, viaAvcodec.pcm[size_t(ch)].size()), -90.0)
                        << kNames[ch];
                }
            }
        }
    }
}

TEST(DtsPeers, ToneInOneInputChannelDecodesInThatChannel) {
    const double frequency[6] = {1000.0, 1500.0, 2500.0, 50.0, 3500.0, 4500.0};
    for (int tone = 0; tone < 6; ++tone) {
        dtspeer::Channels input(6, std::vector<double>(48000, 0.0));
        for (size_t n = 0; n < input[0].size(); ++n) {
            input[size_t(tone)][n] = 0.25 * std::sin(2 * kPi * frequency[tone] * double(n) / 48000.0);
        }
        const auto decoded = dtspeer::DecodeAvcodec(dtspeer::EncodeOurs(input, 16).stream);
        ASSERT_EQ(decoded.errors, 0);
        const double wanted = LevelDb(decoded.pcm[size_t(tone)], 8192, 32768);
        // The LFE's decimation and the decoder's interpolation take about
        // 1 dB off its 50 Hz tone.
        EXPECT_NEAR(wanted, 20.0 * std::log10(0.25 / std::sqrt(2.0)), tone == 3 ? 1.5 : 0.1) << kNames[tone];
        for (int ch = 0; ch < 6; ++ch) {
            if (ch != tone) {
                EXPECT_LT(LevelDb(decoded.pcm[size_t(ch)], 8192, 32768), wanted - 60.0)
                    << "tone in " << kNames[tone] << " heard in " << kNames[ch];
            }
        }
    }
}

// A code decodes as code x step size x scale factor in 24-bit units, so
// the decoded level of a fixed code pattern checks each table entry the
// encoder quantises with: every allocation index at three scales, and
// every scale index the encoder uses at one allocation.
TEST(DtsPeers, EveryAllocationAndScaleIndexDecodesAtTheLevelOfTheTables) {
    dtspeer::ProbeFrames writer;
    const LONG pattern[8] = {1, 1, 0, -1, -1, -1, 0, 1};
    const double patternRms = std::sqrt(6.0 / 8.0);
    std::vector<std::pair<ULONG, ULONG>> cases;  // allocation, scale index
    for (ULONG abits = 1; abits <= DTS_ABITS_MAX; ++abits) {
        for (ULONG scale : {30u, 75u, 120u}) {
            cases.emplace_back(abits, scale);
        }
    }
    for (ULONG scale = 0; scale <= 124; ++scale) {
        cases.emplace_back(16u, scale);
    }
    for (const auto& [abits, scale] : cases) {
        SCOPED_TRACE(testing::Message() << "allocation " << abits << ", scale index " << scale);
        const LONG high = abits <= DTS_BLOCK_ABITS ? (g_DtsBlockLevels[abits] - 1) / 2 : (1 << (abits - 4)) - 1;
        const double unit = double(g_DtsStepSizes[abits]) / 4194304.0 * double(g_DtsScaleFactors[scale]);
        // The largest code that keeps the peak at a quarter of full scale.
        const LONG m = LONG(std::clamp(std::floor(0.25 * 8388608.0 / unit), 1.0, double(high)));
        LONG codes[16];
        for (int i = 0; i < 16; ++i) {
            codes[i] = m * pattern[i % 8];
        }
        const double expected = patternRms * double(m) * unit;
        const auto stream = writer.Stream(2, abits, scale, codes, 16);
        const auto viaAvcodec = dtspeer::DecodeAvcodec(stream);
        const auto viaLibdca = dtspeer::DecodeLibdca(stream, Scratch("levels"));
        ASSERT_EQ(viaAvcodec.errors, 0);
        ASSERT_EQ(viaLibdca.errors, 0);
        // Within 0.5 %, or half a 24-bit step for the smallest scales.
        for (const auto* decoded : {&viaAvcodec, &viaLibdca}) {
            const double level = 8388608.0 * std::pow(10.0, LevelDb(decoded->pcm[0], 4096, 2048) / 20.0);
            EXPECT_NEAR(level, expected, 0.005 * expected + 0.5) << (decoded == &viaAvcodec ? "libavcodec" : "libdca");
        }
    }
}

// The encoder analyses with the window the decoders synthesise with, so
// that its subbands' aliasing cancels in their synthesis: the shared table
// is the decoder's window measured afresh, tap for tap.
TEST(DtsPeers, TheSharedPrototypeIsTheDecodersSynthesisWindow) {
    const auto measured = dtspeer::MeasureSynthesisWindow();
    ASSERT_EQ(measured.size(), size_t(NEO_PROTOTYPE_TAPS));
    for (size_t n = 0; n < measured.size(); ++n) {
        EXPECT_NEAR(g_NeoPrototype[n], measured[n], 2e-7 * std::fabs(measured[n])) << "tap " << n;
    }
}

// The encoder predicts with the vectors the decoders predict with: the
// codebook measured afresh lands on the same integers, and the recursion
// of every probe's later samples holds with them.
TEST(DtsPeers, TheCodebookIsTheDecodersPredictor) {
    const auto measured = dtspeer::MeasureAdpcmCodebook();
    ASSERT_EQ(measured.Vectors.size(), size_t(DTS_CODEBOOK_VECTORS));
    EXPECT_LT(measured.WorstFraction, 0.1);
    EXPECT_LT(measured.WorstRecursion, 1e-4);
    int wrong = 0;
    for (size_t v = 0; v < measured.Vectors.size(); ++v) {
        for (int i = 0; i < DTS_PREDICTOR_ORDER; ++i) {
            if (g_DtsAdpcmCodebook[v][i] != measured.Vectors[v][size_t(i)] && ++wrong <= 8) {
                ADD_FAILURE() << "vector " << v << " coefficient " << i << ": " << g_DtsAdpcmCodebook[v][i]
                              << ", measured " << measured.Vectors[v][size_t(i)];
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

// Per-channel SNR to 16 kHz, aligned, of both encoders' streams through
// libavcodec's decoder, and of ours through libdca's. The LFE is measured
// only for the record: neither coder keeps its material's phase.
TEST(DtsPeers, QualityAgainstTheEncoderOfLibavcodec) {
    // Ours reaches 41.7-42.5 dB on this material with prediction; the floor
    // keeps 3 dB of margin.
    constexpr double kFloorDb = 38.7;
    const auto input = Material(48000 * 2);
    const auto ours = dtspeer::EncodeOurs(input, 32);
    const auto peer = dtspeer::EncodePeer(input);
    ASSERT_FALSE(peer.empty());
    const auto decodedOurs = dtspeer::DecodeAvcodec(ours.stream);
    const auto decodedLibdca = dtspeer::DecodeLibdca(ours.stream, Scratch("quality"));
    const auto decodedPeer = dtspeer::DecodeAvcodec(peer);
    ASSERT_EQ(decodedOurs.errors, 0);
    ASSERT_EQ(decodedPeer.errors, 0);
    for (int ch = 0; ch < 6; ++ch) {
        const auto& in = input[size_t(ch)];
        const size_t dOurs = ac3peer::Delay(in, decodedOurs.pcm[size_t(ch)]);
        const size_t dLibdca = ac3peer::Delay(in, decodedLibdca.pcm[size_t(ch)]);
        const size_t dPeer = ac3peer::Delay(in, decodedPeer.pcm[size_t(ch)]);
        const double snrOurs = ac3peer::SnrDb(in, decodedOurs.pcm[size_t(ch)], dOurs);
        const double snrLibdca = ac3peer::SnrDb(in, decodedLibdca.pcm[size_t(ch)], dLibdca);
        const double snrPeer = ac3peer::SnrDb(in, decodedPeer.pcm[size_t(ch)], dPeer);
        std::printf("%-3s ours %6.2f dB (libdca %6.2f dB, delay %zu)  libavcodec dca %6.2f dB (delay %zu)\n",
                    kNames[ch], snrOurs, snrLibdca, dOurs, snrPeer, dPeer);
        if (ch != 3) {
            EXPECT_GE(snrOurs, kFloorDb) << kNames[ch];
            EXPECT_GE(snrLibdca, kFloorDb) << kNames[ch];
        }
    }
}

// Two steady tones per channel, in a low and a middle subband, over faint
// noise: the predictor takes both, and the decoders reconstruct the
// predicted subbands from their own history as the encoder did, frame after
// frame. Without prediction this reaches 64.5-65.8 dB; with it 67.9-68.4.
TEST(DtsPeers, PredictedTonesDecodeAsTheEncoderReconstructsThem) {
    constexpr double kFloorDb = 67.0;
    const int samples = 48000;
    dtspeer::Channels input(6, std::vector<double>(samples, 0.0));
    std::mt19937 rng(4);
    std::normal_distribution<double> noise(0.0, 0.001);
    for (int ch : {0, 1, 2, 4, 5}) {
        for (int n = 0; n < samples; ++n) {
            const double t = double(n) / 48000.0;
            input[size_t(ch)][size_t(n)] = 0.2 * std::sin(2 * kPi * (400.0 + 700.0 * ch) * t) +
                                           0.2 * std::sin(2 * kPi * (5400.0 + 300.0 * ch) * t) + noise(rng);
        }
    }
    CDtsEncoder* encoder = nullptr;
    ASSERT_EQ(CDtsEncoder::Create(32, &encoder), STATUS_SUCCESS);
    std::vector<uint8_t> stream, pcm;
    uint8_t burst[DTS_BURST_BYTES];
    ULONG predicted = 0;
    for (size_t f = 0; f < size_t(samples) / dtspeer::kFrameSamples; ++f) {
        dtspeer::Interleave(input, f, 32, pcm);
        encoder->EncodeFrame(pcm.data(), burst);
        predicted += encoder->PredictedSubbands();
        const auto frame = dtspeer::FrameOf(burst);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    encoder->Free();
    EXPECT_GT(predicted, 1000u);
    const auto viaAvcodec = dtspeer::DecodeAvcodec(stream);
    const auto viaLibdca = dtspeer::DecodeLibdca(stream, Scratch("predicted"));
    ASSERT_EQ(viaAvcodec.errors, 0);
    ASSERT_EQ(viaLibdca.errors, 0);
    for (int ch : {0, 1, 2, 4, 5}) {
        for (const auto* decoded : {&viaAvcodec, &viaLibdca}) {
            const auto& in = input[size_t(ch)];
            const auto& out = decoded->pcm[size_t(ch)];
            EXPECT_GE(ac3peer::SnrDb(in, out, ac3peer::Delay(in, out)), kFloorDb)
                << kNames[ch] << (decoded == &viaAvcodec ? " via libavcodec" : " via libdca");
        }
    }
}

}  // namespace
