// Encode speed of CDtsEncoder on the fixed-seed 5.1 material, as a multiple
// of real time, against libavcodec's dca encoder (experimental, about
// 1.5 Mbit/s, 5.1) in the same run. Also reports the longest single frame
// call (the encoder runs one 512-sample frame on a 2 ms tick) and both
// encoders' decoded per-channel SNR through libavcodec's decoder.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "Ac3Material.h"
#include "Ac3Peer.h"
#include "DtsPeer.h"
#include "EncoderBench.h"

namespace {

using encoderbench::kRate;
using encoderbench::RecordCalls;
constexpr int kFrames = 120;  // 1.28 s of material, looped
constexpr int kSamples = kFrames * 512;

// The material in the encoder's input order (FL, FR, FC, LFE, BL, BR).
const dtspeer::Channels& TheMaterial() {
    static const dtspeer::Channels m = [] {
        auto a = ac3material::Make(kSamples);  // L, C, R, Ls, Rs, LFE
        return dtspeer::Channels{a[0], a[2], a[1], a[5], a[3], a[4]};
    }();
    return m;
}

void DtsEncode(benchmark::State& state) {
    CDtsEncoder* encoder = nullptr;
    CDtsEncoder::Create(32, &encoder);
    std::vector<std::vector<uint8_t>> pcm(kFrames);
    for (int f = 0; f < kFrames; ++f) {
        dtspeer::Interleave(TheMaterial(), size_t(f), 32, pcm[size_t(f)]);
    }
    uint8_t burst[DTS_BURST_BYTES];
    std::vector<double> calls;
    calls.reserve(1 << 20);
    int frame = 0;
    for (auto _ : state) {
        const double t0 = encoderbench::NowMicros();
        encoder->EncodeFrame(pcm[size_t(frame++ % kFrames)].data(), burst);
        benchmark::DoNotOptimize(burst);
        calls.push_back(encoderbench::NowMicros() - t0);
    }
    encoder->Free();
    RecordCalls(state, calls, 512.0);
}

// libavcodec's encoder on the same material; its frames are built before
// the timing and encoded one a call.
void PeerEncode(benchmark::State& state) {
    const AVCodec* codec = avcodec_find_encoder_by_name("dca");
    AVCodecContext* context = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (context == nullptr) {
        state.SkipWithError("libavcodec lacks the dca encoder");
        return;
    }
    context->sample_rate = kRate;
    context->bit_rate = 1509000;
    context->sample_fmt = AV_SAMPLE_FMT_S32;
    context->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    const AVChannelLayout layout = AV_CHANNEL_LAYOUT_5POINT1;
    av_channel_layout_copy(&context->ch_layout, &layout);
    if (avcodec_open2(context, codec, nullptr) < 0) {
        avcodec_free_context(&context);
        state.SkipWithError("the dca encoder did not open");
        return;
    }
    const int samples = context->frame_size > 0 ? context->frame_size : 512;
    const int frames = kSamples / samples;
    std::vector<AVFrame*> input;
    for (int f = 0; f < frames; ++f) {
        AVFrame* frame = av_frame_alloc();
        frame->nb_samples = samples;
        frame->format = context->sample_fmt;
        av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
        av_frame_get_buffer(frame, 0);
        auto* out = reinterpret_cast<int32_t*>(frame->data[0]);
        for (int plane = 0; plane < 6; ++plane) {
            const int ch = dtspeer::IndexOf(av_channel_layout_channel_from_index(&context->ch_layout, unsigned(plane)));
            for (int n = 0; n < samples; ++n) {
                const double v = std::clamp(TheMaterial()[size_t(ch)][size_t(f * samples + n)], -1.0, 1.0);
                out[n * 6 + plane] = int32_t(std::clamp(std::llround(v * 2147483648.0), -2147483648LL, 2147483647LL));
            }
        }
        input.push_back(frame);
    }
    AVPacket* packet = av_packet_alloc();
    std::vector<double> calls;
    calls.reserve(1 << 18);
    int64_t index = 0;
    for (auto _ : state) {
        const double t0 = encoderbench::NowMicros();
        AVFrame* frame = input[size_t(index % frames)];
        frame->pts = index++ * samples;
        int status = avcodec_send_frame(context, frame);
        while (status >= 0 && avcodec_receive_packet(context, packet) == 0) {
            av_packet_unref(packet);
        }
        if (status < 0) {
            state.SkipWithError("the encoder refused a frame");
            break;
        }
        calls.push_back(encoderbench::NowMicros() - t0);
    }
    for (AVFrame*& frame : input) {
        av_frame_free(&frame);
    }
    av_packet_free(&packet);
    avcodec_free_context(&context);
    RecordCalls(state, calls, double(samples));
}

BENCHMARK(DtsEncode)->Name("Encode/dts/tiveox");
BENCHMARK(PeerEncode)->Name("Encode/dts/libavcodec-dca");

// Decoded quality of both encoders' streams: per-channel SNR to 16 kHz
// (aligned, level fitted) and the FATE-style stddev of the difference in
// 16-bit steps, through libavcodec's decoder, and ours also through
// libdca's.
void PrintQuality() {
    const auto& m = TheMaterial();
    const auto ours = dtspeer::EncodeOurs(m, 32).stream;
    const std::pair<const char*, dtspeer::Decoded> rows[] = {
        {"tiveox", dtspeer::DecodeAvcodec(ours)},
        {"tiveox (libdca)", dtspeer::DecodeLibdca(ours, "/tmp/dts_bench_" + std::to_string(getpid()))},
        {"libavcodec-dca", dtspeer::DecodeAvcodec(dtspeer::EncodePeer(m))},
    };
    const char* names[6] = {"FL", "FR", "FC", "LFE", "BL", "BR"};
    std::printf("\n%-22s", "decoded SNR / stddev");
    for (const char* name : names) {
        std::printf(" %15s", name);
    }
    std::printf("\n");
    for (const auto& [encoder, decoded] : rows) {
        std::printf("%-22s", encoder);
        for (int ch = 0; ch < 6; ++ch) {
            const auto& in = m[size_t(ch)];
            const auto& out = decoded.pcm[size_t(ch)];
            const size_t delay = ac3peer::Delay(in, out);
            std::printf(" %7.2f/%7.1f", ac3peer::SnrDb(in, out, delay), encoderbench::FateStddev(in, out, delay, 512));
        }
        std::printf("  (%d frames, %d errors)\n", decoded.frames, decoded.errors);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TheMaterial();  // made before any timing
    encoderbench::RatioReporter reporter("Encode/dts/", {"libavcodec-dca"}, "frame");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintQuality();
    return 0;
}
