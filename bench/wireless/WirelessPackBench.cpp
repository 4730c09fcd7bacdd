// Throughput of the lossless stereo packer on fixed-seed 48 kHz music-like
// material in the stream's 338-frame blocks, beside libavcodec's FLAC
// encoder at compression level 0 on the same samples in the same run, with
// both coded sizes. The table at the end gives the throughput ratio.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "BenchReport.h"
#include "losslessunpack.h"
#include "losslesspack.h"

namespace {

constexpr int kRate = 48000;
constexpr int kBlockFrames = 338;
constexpr int kBlocks = 1420;  // about 10 s
constexpr int kFrames = kBlocks * kBlockFrames;

// Interleaved stereo: chords of decaying plucked notes, a bass line, noise
// bursts and clicks, at a music-like level with peaks near full scale.
std::vector<int16_t> Material() {
    std::vector<double> l(kFrames, 0.0), r(kFrames, 0.0);
    std::mt19937 rng(2027);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> pick(0.0, 1.0);
    const double notes[] = {196.0, 246.9, 293.7, 392.0, 440.0, 523.3, 587.3, 659.3};
    for (int start = 0; start < kFrames; start += kRate / 4) {
        const double f = notes[int(pick(rng) * 8) % 8];
        const double pan = pick(rng);
        const int length = std::min(kRate, kFrames - start);
        for (int n = 0; n < length; ++n) {
            const double t = double(n) / kRate;
            double v = 0.0;
            for (int h = 1; f * h < 12000.0; ++h) {
                v += 0.3 / (h * h) * std::sin(2 * M_PI * f * h * t);
            }
            v *= std::exp(-3.0 * t);
            l[start + n] += v * (1.0 - pan);
            r[start + n] += v * pan;
        }
    }
    for (int n = 0; n < kFrames; ++n) {
        const double bass = 0.25 * std::sin(2 * M_PI * (55.0 + 27.5 * ((n / kRate) % 3)) * n / kRate);
        l[n] += bass;
        r[n] += bass;
    }
    double previous = 0.0;
    for (int n = 0; n < kFrames; ++n) {
        const double x = n % 14400 < 1200 ? 0.08 * gauss(rng) : 0.002 * gauss(rng);
        l[n] += 0.5 * (x + previous);
        r[n] += 0.5 * (x - previous);
        previous = x;
    }
    std::vector<int16_t> s(2 * size_t(kFrames));
    for (int n = 0; n < kFrames; ++n) {
        s[2 * n] = int16_t(std::lround(std::clamp(l[n], -1.0, 1.0) * 32767.0));
        s[2 * n + 1] = int16_t(std::lround(std::clamp(r[n], -1.0, 1.0) * 32767.0));
    }
    return s;
}

const std::vector<int16_t>& TheMaterial() {
    static const std::vector<int16_t> m = Material();
    return m;
}

std::map<std::string, double> g_Bytes;

// Packs every block; a block that would not fit goes raw, as the sender does.
size_t PackAll(const LosslessPackState& state, std::vector<uint8_t>& out) {
    const auto& m = TheMaterial();
    const size_t raw = size_t(kBlockFrames) * 2 * sizeof(int16_t);
    size_t total = 0;
    for (int b = 0; b < kBlocks; ++b) {
        const int n = LosslessPack(&state, m.data() + size_t(b) * kBlockFrames * 2, out.data(), raw);
        total += n > 0 ? size_t(n) : raw;
    }
    return total;
}

void Ours(benchmark::State& state) {
    LosslessPackState pack;
    LosslessPackInit(2, kBlockFrames, &pack);
    std::vector<uint8_t> out(LosslessPackMaxBytes(2, kBlockFrames));
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = PackAll(pack, out);
        benchmark::DoNotOptimize(out.data());
    }
    g_Bytes["ours"] = double(bytes);
    state.counters["rtf"] =
        benchmark::Counter(double(kFrames) / kRate * double(state.iterations()), benchmark::Counter::kIsRate);
}

size_t FlacAll() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FLAC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    ctx->sample_rate = kRate;
    av_channel_layout_default(&ctx->ch_layout, 2);
    ctx->compression_level = 0;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        std::fprintf(stderr, "FLAC encoder did not open\n");
        std::abort();
    }
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    const auto& m = TheMaterial();
    size_t total = 0;
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, packet) == 0) {
            total += size_t(packet->size);
            av_packet_unref(packet);
        }
    };
    for (int at = 0; at < kFrames; at += ctx->frame_size) {
        const int n = std::min(ctx->frame_size, kFrames - at);
        frame->nb_samples = n;
        frame->format = AV_SAMPLE_FMT_S16;
        av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        av_frame_get_buffer(frame, 0);
        std::memcpy(frame->data[0], m.data() + size_t(at) * 2, size_t(n) * 2 * sizeof(int16_t));
        avcodec_send_frame(ctx, frame);
        av_frame_unref(frame);
        drain();
    }
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return total;
}

void Flac(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = FlacAll();
    }
    g_Bytes["libavcodec FLAC level 0"] = double(bytes);
    state.counters["rtf"] =
        benchmark::Counter(double(kFrames) / kRate * double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
    // Exactness first: a packer that loses samples would be timed for nothing.
    {
        LosslessPackState pack;
        LosslessPackInit(2, kBlockFrames, &pack);
        std::vector<uint8_t> out(LosslessPackMaxBytes(2, kBlockFrames));
        std::vector<int16_t> back(kBlockFrames * 2);
        const auto& m = TheMaterial();
        for (int b = 0; b < kBlocks; ++b) {
            const int16_t* block = m.data() + size_t(b) * kBlockFrames * 2;
            const int n = LosslessPack(&pack, block, out.data(), out.size());
            if (n <= 0 || !LosslessUnpack(out.data(), size_t(n), 2, kBlockFrames, back.data()) ||
                std::memcmp(back.data(), block, back.size() * sizeof(int16_t)) != 0) {
                std::fprintf(stderr, "block %d does not come back\n", b);
                return 1;
            }
        }
    }
    benchmark::RegisterBenchmark("WirelessPack/ours", Ours)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("WirelessPack/flac", Flac)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    CBenchReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double raw = double(kFrames) * 2 * sizeof(int16_t);
    std::printf("\n%-26s %12s %10s %14s\n", "stereo 48 kHz, 10 s", "bytes", "of raw", "throughput");
    const BenchFigures ratios =
        BenchRatios(reporter.Figures("WirelessPack/flac"), reporter.Figures("WirelessPack/ours"));
    std::printf("%-26s %12.0f %9.1f%% %13.2fx\n", "ours (338-frame blocks)", g_Bytes["ours"],
                100.0 * g_Bytes["ours"] / raw, BenchMedian(ratios));
    std::printf("%-26s %12.0f %9.1f%% %13.2fx\n", "libavcodec FLAC level 0", g_Bytes["libavcodec FLAC level 0"],
                100.0 * g_Bytes["libavcodec FLAC level 0"] / raw, 1.0);
    BenchSummaryRow("wireless", "lossless pack", "libavcodec FLAC level 0", BenchRatio::Speed, ratios);
    return 0;
}
