// Encode speed of CAc3Encoder on fixed-seed 5.1 material, as a multiple of
// real time, against libavcodec's AC-3 encoders ("ac3", "ac3_fixed") at the
// same rate and layout in the same run, two minutes of material each a
// repetition. Also reports the longest single call
// (the encoder runs one block per 2 ms tick; the peers take a frame a call)
// and every encoder's decoded per-channel SNR and stddev.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Ac3Encoder.h"
#include "Ac3Material.h"
#include "Ac3Peer.h"
#include "EncoderBench.h"

namespace {

using encoderbench::kRate;
using encoderbench::RecordCalls;
constexpr int kFrames = 40;  // 1.28 s of material, looped
constexpr int kSamples = kFrames * 1536;

const std::vector<std::vector<double>>& TheMaterial() {
    static const auto m = ac3material::Make(kSamples);
    return m;
}

struct Run {
    CAc3Encoder* encoder = nullptr;
    std::vector<uint16_t> frame = std::vector<uint16_t>(AC3_FRAME_WORDS);
    int block = 0;

    Run() { CAc3Encoder::Create(&encoder); }
    ~Run() { encoder->Free(); }

    // Encodes the next block of the looped material, read where it lies
    // (the peers too get their frames made before the timing).
    AC3_ENCODE_RESULT Next() {
        const auto& m = TheMaterial();
        const int start = (block % (kSamples / 256)) * 256;
        AC3_ENCODE_PARAMS params = {};
        params.Version = AC3_ENCODE_PARAMS_VERSION;
        for (int ch = 0; ch < 6; ++ch) {
            params.Channels[ch] = {m[ch].data() + start, 1};
        }
        params.ModeWord = AC3_MODE_3_2_LFE_48K;
        params.BsiWord = AC3_BSI_DIALNORM31_BW9;
        params.pOutput = frame.data();
        params.BlockIndex = ULONG(block % 6);
        ++block;
        return encoder->EncodeAudioBlock(&params);
    }
};

// One of libavcodec's encoders opened for the material, its frames made
// before the timing.
struct Peer {
    AVCodecContext* context = nullptr;
    AVPacket* packet = av_packet_alloc();
    std::vector<AVFrame*> frames;

    explicit Peer(const char* name) {
        const AVCodec* codec = avcodec_find_encoder_by_name(name);
        if (codec == nullptr) {
            return;
        }
        context = avcodec_alloc_context3(codec);
        context->sample_rate = kRate;
        context->bit_rate = 640000;
        context->sample_fmt = codec->sample_fmts[0];
        const AVChannelLayout layout = AV_CHANNEL_LAYOUT_5POINT1;
        av_channel_layout_copy(&context->ch_layout, &layout);
        if (avcodec_open2(context, codec, nullptr) < 0) {
            avcodec_free_context(&context);
            return;
        }
        const auto& m = TheMaterial();
        for (int f = 0; f < kFrames; ++f) {
            AVFrame* frame = av_frame_alloc();
            frame->nb_samples = 1536;
            frame->format = context->sample_fmt;
            av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
            av_frame_get_buffer(frame, 0);
            for (int plane = 0; plane < 6; ++plane) {
                const int ch = ac3peer::IndexOf(av_channel_layout_channel_from_index(&context->ch_layout, plane));
                for (int n = 0; n < 1536; ++n) {
                    const double v = m[ch][f * 1536 + n];
                    if (context->sample_fmt == AV_SAMPLE_FMT_FLTP) {
                        reinterpret_cast<float*>(frame->extended_data[plane])[n] = float(v);
                    } else if (context->sample_fmt == AV_SAMPLE_FMT_S32P) {
                        reinterpret_cast<int32_t*>(frame->extended_data[plane])[n] =
                            int32_t(std::clamp(std::lround(v * 2147483648.0), -2147483648L, 2147483647L));
                    } else {
                        reinterpret_cast<int16_t*>(frame->extended_data[plane])[n] =
                            int16_t(std::clamp(std::lround(v * 32768.0), -32768L, 32767L));
                    }
                }
            }
            frames.push_back(frame);
        }
    }
    ~Peer() {
        for (AVFrame*& frame : frames) {
            av_frame_free(&frame);
        }
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }

    // Encodes frame `index` of the looped material and takes its packet.
    int Next(int64_t index) {
        AVFrame* frame = frames[size_t(index % kFrames)];
        frame->pts = index * 1536;
        int status = avcodec_send_frame(context, frame);
        while (status >= 0 && avcodec_receive_packet(context, packet) == 0) {
            av_packet_unref(packet);
        }
        return status;
    }
};

// The timed run, then the same material twice more through fresh encoders
// (which meet the same blocks in the same state): a block's call time is the
// least of its three, what the encoder needs for it without the machine's
// preemptions and interrupts, which land on other blocks each run.
void Ac3Encode(benchmark::State& state) {
    Run run;
    std::vector<double> calls;
    calls.reserve(1 << 20);
    for (auto _ : state) {
        const double t0 = encoderbench::NowMicros();
        benchmark::DoNotOptimize(run.Next());
        calls.push_back(encoderbench::NowMicros() - t0);
    }
    for (int again = 0; again < 2; ++again) {
        Run rerun;
        for (double& call : calls) {
            const double t0 = encoderbench::NowMicros();
            benchmark::DoNotOptimize(rerun.Next());
            call = std::min(call, encoderbench::NowMicros() - t0);
        }
    }
    RecordCalls(state, calls, 256.0);
}

void PeerEncode(benchmark::State& state, const char* name) {
    Peer peer(name);
    if (peer.context == nullptr) {
        state.SkipWithError("libavcodec lacks this encoder");
        return;
    }
    std::vector<double> calls;
    calls.reserve(1 << 18);
    int64_t index = 0;
    for (auto _ : state) {
        const double t0 = encoderbench::NowMicros();
        if (peer.Next(index++) < 0) {
            state.SkipWithError("the encoder refused a frame");
            return;
        }
        calls.push_back(encoderbench::NowMicros() - t0);
    }
    RecordCalls(state, calls, 1536.0);
}

// Two minutes of material each a repetition; scripts/bench's repetitions
// take turns, so the longest call is that of all of them.
constexpr int kBlocks = 2 * 60 * kRate / 256;

BENCHMARK(Ac3Encode)->Name("Encode/ac3/tiveox")->Iterations(kBlocks);
BENCHMARK_CAPTURE(PeerEncode, ac3, "ac3")->Name("Encode/ac3/libavcodec-ac3")->Iterations(kBlocks / 6);
BENCHMARK_CAPTURE(PeerEncode, ac3_fixed, "ac3_fixed")->Name("Encode/ac3/libavcodec-ac3_fixed")->Iterations(kBlocks / 6);

// The material as CAc3Encoder codes it: whole frames, words high byte first.
std::vector<uint8_t> OursStream() {
    Run run;
    std::vector<uint8_t> stream;
    for (int b = 0; b < kSamples / 256; ++b) {
        run.Next();
        if (b % 6 == 5) {
            for (uint16_t word : run.frame) {
                stream.push_back(uint8_t(word >> 8));
                stream.push_back(uint8_t(word));
            }
        }
    }
    return stream;
}

// Per-channel SNR (aligned, to 16 kHz) and the stddev of the difference in
// 16-bit steps after alignment and level fit, as FATE's comparison reports
// it, of each encoder's stream decoded by libavcodec.
void PrintQuality() {
    const auto& m = TheMaterial();
    const char* names[6] = {"L", "C", "R", "Ls", "Rs", "LFE"};
    std::printf("\n%-22s", "decoded SNR / stddev");
    for (const char* name : names) {
        std::printf(" %15s", name);
    }
    std::printf("\n");
    for (const char* encoder : {"tiveox", "ac3", "ac3_fixed"}) {
        const std::vector<uint8_t> stream =
            std::string(encoder) == "tiveox" ? OursStream() : ac3peer::Encode(encoder, m);
        const ac3peer::Decoded decoded = ac3peer::DecodeAvcodec(stream.data(), stream.size());
        std::printf("%-22s", encoder);
        for (int ch = 0; ch < 6; ++ch) {
            const size_t delay = ac3peer::Delay(m[ch], decoded.pcm[ch]);
            const double snr = ac3peer::SnrDb(m[ch], decoded.pcm[ch], delay, 1536);
            std::printf(" %7.2f/%7.1f", snr, encoderbench::FateStddev(m[ch], decoded.pcm[ch], delay, 1536));
        }
        std::printf("  (%d frames, %d errors)\n", decoded.frames, decoded.errors);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TheMaterial();  // made before any timing
    encoderbench::RatioReporter reporter("Encode/ac3/", {"libavcodec-ac3", "libavcodec-ac3_fixed"}, "block");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintQuality();
    return 0;
}
