// The upmix decoders: the real-time factor of the Pro Logic IIx and Neo
// decoders in each configuration the engine runs them in, and stereo to 5.1 beside
// libavfilter's surround filter on the same 10 s of material (compare their
// rtf columns). Before the timings it prints where each decoder steers
// passively encoded signals: the worst other non-LFE output once settled and
// the time until every other output stays 20 dB down.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "BenchReport.h"
#include "FxParams.h"
#include "NeoDecoder.h"
#include "Pl2xDecoder.h"

namespace {

// The block length of each decoder call. Stereo and PrintSeparations round their lengths down to a
// multiple of it, so the Run loops, which stop at the last whole block, leave no tail behind.
constexpr ULONG kBlock = 128;
constexpr double kPi = 3.14159265358979323846;

// Ten seconds of seeded stereo noise that pans around the circle.
struct Stereo {
    // Both channels hold floats on the 16-bit scale, not in -1..1; Peer::Run converts at its own
    // edges.
    std::vector<float> left, right;
    explicit Stereo(ULONG rate) {
        // Multiply first, then round down to whole blocks: 48000 * 10 = 480000 is exactly 3750
        // blocks, while 44100 would give 441000 and keep 440960.
        const ULONG frames = rate * 10 / kBlock * kBlock;
        left.resize(frames);
        right.resize(frames);
        ULONG seed = 12345;
        for (ULONG i = 0; i < frames; ++i) {
            // Unsigned wraparound is part of this generator. The fixed seed makes each run decode
            // the same samples, so timings of different decoders compare.
            seed = seed * 1664525u + 1013904223u;
            // The upper bits give 0..65535, shifted to -32768..32767 and scaled to about +-9830.
            const float x = float(LONG(seed >> 16) - 32768) * 0.3f;
            // One turn takes four seconds, so the ten seconds hold two and a half. At 0 s the
            // noise is in the left channel alone, at 0.5 s equal and in phase in both, at 1 s in
            // the right alone, and at 1.5 s equal with opposite signs. The steering logic
            // therefore never rests on one direction.
            const double angle = 2 * kPi * double(i) / rate / 4;
            left[i] = float(x * std::cos(angle));
            right[i] = float(x * std::sin(angle));
        }
    }
};

// Takes the frames of one iteration and multiplies by the iteration count to get seconds of audio;
// kIsRate then divides by the measured time. With 480000 frames at 48 kHz an iteration is 10 s of
// audio, so one that takes 0.05 s reports 200.
void Report(benchmark::State& state, double frames, double rate) {
    state.counters["rtf"] = benchmark::Counter(frames * double(state.iterations()) / rate, benchmark::Counter::kIsRate);
}

// The engine's decoder with the output channels it decodes to.
struct Ours {
    // Declared before the decoder, which is constructed with its address: members are built in
    // declaration order and destroyed in reverse, so the parameters outlive their user.
    CFxParams params{NULL};
    CPl2xDecoder decoder;
    Ours(ULONG rate, ULONG variant, ULONG sourceMode, ULONG channels, ULONG mode, const PL2X_MODE_SET* set)
        : decoder(&params, channels) {
        params.OutputMode = 3;
        decoder.Init(variant, sourceMode, rate);
        decoder.SetEnable(1);
        decoder.SetMode(mode);
        decoder.SetModeFlags(set);
        decoder.SetCentreWidth(0);
        decoder.SetDimension(7);
    }
    // Decodes left/right in 128-frame calls into out (8 channels).
    void Run(const std::vector<float>& left, const std::vector<float>& right, std::vector<std::vector<float>>* out,
             ULONG fromFiveOne = 0) {
        // One scratch block serves every call. Its planes are copied to out only when the caller
        // wants the signal, which keeps that copy out of the timed runs.
        float block[8][kBlock];
        FLOAT* o[8];
        for (int c = 0; c < 8; ++c)
            o[c] = block[c];
        // Decoder state carries over from block to block and from one Run to the next, so a second
        // Run continues the signal instead of starting afresh. A remainder below 128 frames would
        // be skipped.
        for (size_t at = 0; at + kBlock <= left.size(); at += kBlock) {
            // Process takes non-const pointers, hence the casts. The input is handed over in
            // place, without a copy.
            FLOAT* in[2] = {const_cast<float*>(&left[at]), const_cast<float*>(&right[at])};
            // A plane the decoder does not write must read as silence in out, not as the previous
            // block.
            std::memset(block, 0, sizeof(block));
            decoder.Process(in, o, kBlock, fromFiveOne);
            // When given, out needs eight planes at least as long as left, since all eight are
            // copied whatever the channel count of the decoder.
            if (out != NULL) {
                for (int c = 0; c < 8; ++c)
                    std::memcpy(&(*out)[c][at], block[c], sizeof(block[c]));
            }
        }
    }
};

// Shared body of the Pro Logic IIx cases. Material and decoder are built outside the timed loop,
// so only decoding counts, and the decoder keeps its state across iterations.
void Pl2x(benchmark::State& state, ULONG variant, ULONG sourceMode, ULONG channels, ULONG mode) {
    const Stereo material(48000);
    // A nonzero sourceMode wins over the mode. For stereo sources mode 3 has a set of its own, and
    // the other modes registered here, 2 and 7, share g_Pl2xMusicSet.
    const PL2X_MODE_SET* set = sourceMode ? &g_Pl2xMusicSetFiveOne : (mode == 3 ? &g_Pl2xMode3Set : &g_Pl2xMusicSet);
    Ours ours(48000, variant, sourceMode, channels, mode, set);
    for (auto _ : state)
        ours.Run(material.left, material.right, NULL, sourceMode);
    Report(state, double(material.left.size()), 48000);
}

// The Neo decoder, in place on the engine's eight channels.
struct Neo {
    CNeoDecoder decoder;
    Neo(ULONG rate, ULONG outputs, ULONG mode) : decoder(outputs, rate) {
        decoder.SetCentreGain(1.0f);
        decoder.SetMode(mode);
        decoder.SetDimension(7);
    }
    // Same contract as Ours::Run: whole blocks only, state kept between calls, and out either NULL
    // or eight planes as long as left.
    void Run(const std::vector<float>& left, const std::vector<float>& right, std::vector<std::vector<float>>* out) {
        float block[8][kBlock];
        FLOAT* ch[8];
        for (int c = 0; c < 8; ++c)
            ch[c] = block[c];
        for (size_t at = 0; at + kBlock <= left.size(); at += kBlock) {
            // Decoding in place leaves the last output in these planes. They are cleared before
            // the new left and right go into planes 0 and 1; otherwise planes 2 to 7 would feed
            // old output back into the decoder.
            std::memset(block, 0, sizeof(block));
            std::memcpy(block[0], &left[at], sizeof(block[0]));
            std::memcpy(block[1], &right[at], sizeof(block[1]));
            decoder.Process(ch, kBlock);
            if (out != NULL) {
                for (int c = 0; c < 8; ++c)
                    std::memcpy(&(*out)[c][at], block[c], sizeof(block[c]));
            }
        }
    }
};

// The Neo counterpart of Pl2x, with the same material and the same split between untimed setup and
// timed decoding.
void NeoRate(benchmark::State& state, ULONG outputs, ULONG mode) {
    const Stereo material(48000);
    Neo neo(48000, outputs, mode);
    for (auto _ : state)
        neo.Run(material.left, material.right, NULL);
    Report(state, double(material.left.size()), 48000);
}

// Times the decoder long after the sound has stopped, when its internal states have had time to
// decay, a condition that can cost a different amount than decoding sound.
void NeoSilence(benchmark::State& state) {
    const Stereo material(48000);
    Neo neo(48000, 7, 1);
    neo.Run(material.left, material.right, NULL);
    const std::vector<float> silence(material.left.size());
    // Sixty passes of ten seconds are ten minutes of silence, run before timing starts. The
    // library may call this function several times while it looks for an iteration count, and each
    // call repeats this warm-up on a new decoder.
    for (int i = 0; i < 60; ++i)
        neo.Run(silence, silence, NULL);
    for (auto _ : state)
        neo.Run(silence, silence, NULL);
    Report(state, double(silence.size()), 48000);
}

// libavfilter's surround filter, stereo in, 5.1 out (FL FR FC LFE BL BR).
struct Peer {
    // The graph owns the filters created in it, so source and sink are borrowed pointers that end
    // with avfilter_graph_free.
    AVFilterGraph* graph = NULL;
    AVFilterContext* source = NULL;
    AVFilterContext* sink = NULL;
    ULONG rate;

    explicit Peer(ULONG Rate) : rate(Rate) {
        graph = avfilter_graph_alloc();
        char args[128];
        // A time base of one over the rate makes a timestamp a plain frame count, which is what
        // Run writes into pts.
        std::snprintf(args, sizeof(args), "sample_rate=%u:sample_fmt=fltp:channel_layout=stereo:time_base=1/%u", rate,
                      rate);
        AVFilterContext* surround = NULL;
        // The steps run left to right and stop at the first failure. Order matters: the three
        // filters must exist before they are linked, and the graph is configured only when its
        // links are complete.
        if (avfilter_graph_create_filter(&source, avfilter_get_by_name("abuffer"), "in", args, NULL, graph) < 0 ||
            avfilter_graph_create_filter(&surround, avfilter_get_by_name("surround"), "surround",
                                         "chl_in=stereo:chl_out=5.1", NULL, graph) < 0 ||
            avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), "out", NULL, NULL, graph) < 0 ||
            avfilter_link(source, 0, surround, 0) < 0 || avfilter_link(surround, 0, sink, 0) < 0 ||
            avfilter_graph_config(graph, NULL) < 0) {
            std::fprintf(stderr, "surround filter graph failed\n");
            std::abort();
        }
    }
    ~Peer() { avfilter_graph_free(&graph); }

    // Filters the whole input in 1024-frame frames; out gets engine order
    // (L, R, Ls, Rs, C, LFE).
    void Run(const std::vector<float>& left, const std::vector<float>& right, std::vector<std::vector<float>>* out) {
        // Indexed by the filter's channel, it gives the engine's: the filter's third plane, the
        // centre, lands in engine channel 4, and its fifth, back left, in channel 2.
        const int engine[6] = {0, 1, 4, 5, 2, 3};  // FL FR FC LFE BL BR -> engine channels
        // Counts the output frames received so far, which is the write position in out. It
        // advances even when nothing is copied.
        size_t written = 0;
        AVFrame* frame = av_frame_alloc();
        auto drain = [&]() {
            // A negative result means either that the sink needs more input or that the stream has
            // ended; both finish this round of draining.
            while (av_buffersink_get_frame(sink, frame) >= 0) {
                for (int c = 0; c < 6 && out != NULL; ++c) {
                    const float* data = reinterpret_cast<const float*>(frame->extended_data[c]);
                    // The second bound keeps the copy inside out if the filter returns more frames
                    // than went in. The factor 32768 brings the samples back to the 16-bit scale
                    // of the other decoders.
                    for (int i = 0; i < frame->nb_samples && written + i < (*out)[0].size(); ++i)
                        (*out)[engine[c]][written + i] = data[i] * 32768.0f;
                }
                written += frame->nb_samples;
                // Drops the reference to the filter's buffers so that the same AVFrame can take
                // the next output.
                av_frame_unref(frame);
            }
        };
        // The last frame may be shorter: 480000 frames make 468 full ones and one of 768.
        for (size_t at = 0; at < left.size(); at += 1024) {
            const int n = int(std::min<size_t>(1024, left.size() - at));
            AVFrame* in = av_frame_alloc();
            // Frame count, format and channel layout must be set before av_frame_get_buffer, which
            // sizes the planes from them.
            in->nb_samples = n;
            in->format = AV_SAMPLE_FMT_FLTP;
            in->sample_rate = int(rate);
            av_channel_layout_default(&in->ch_layout, 2);
            in->pts = int64_t(at);
            av_frame_get_buffer(in, 0);
            float* l = reinterpret_cast<float*>(in->extended_data[0]);
            float* r = reinterpret_cast<float*>(in->extended_data[1]);
            for (int i = 0; i < n; ++i) {
                // The filter works on floats in -1..1, so the 16-bit scale is divided out here and
                // put back in drain.
                l[i] = left[at + i] / 32768.0f;
                r[i] = right[at + i] / 32768.0f;
            }
            // On success the source takes over the frame's buffers and leaves an empty shell, and
            // on failure the frame keeps them. Freeing it before looking at the result covers both
            // outcomes.
            const int added = av_buffersrc_add_frame(source, in);
            av_frame_free(&in);
            if (added < 0) {
                std::fprintf(stderr, "surround filter refused a frame\n");
                std::abort();
            }
            // Draining after each input frame keeps output from piling up in the sink.
            drain();
        }
        // A NULL frame marks the end of the stream, so the filter gives up what it still holds
        // back. No more input can follow, so a Peer serves a single Run.
        if (av_buffersrc_add_frame(source, NULL) < 0) {
            std::fprintf(stderr, "surround filter refused the end\n");
            std::abort();
        }
        drain();
        av_frame_free(&frame);
    }
};

// Silence after material: the decaying filter and envelope states.
void Pl2xSilence(benchmark::State& state) {
    const Stereo material(48000);
    Ours ours(48000, PL2X_VARIANT_SEVEN, 0, 8, 3, &g_Pl2xMode3Set);
    ours.Run(material.left, material.right, NULL);
    const std::vector<float> silence(material.left.size());
    // Ten minutes of silence in all, outside the timed loop, as in NeoSilence.
    for (int i = 0; i < 60; ++i)
        ours.Run(silence, silence, NULL);
    for (auto _ : state)
        ours.Run(silence, silence, NULL);
    Report(state, double(silence.size()), 48000);
}

// Runs the same configuration as Pl2x/stereo-5.0/mode3, under a name that main can pair with the
// libavfilter case.
void Pl2xStereoTo51(benchmark::State& state) {
    Pl2x(state, PL2X_VARIANT_FIVE, 0, 6, 3);
}

void NeoStereoTo51(benchmark::State& state) {
    NeoRate(state, 5, 1);
}

void SurroundStereoTo51(benchmark::State& state) {
    const Stereo material(48000);
    for (auto _ : state) {
        // The graph cannot be used again after its end of stream, so each iteration builds a new
        // one. Its set-up and teardown are therefore part of the measured time, spread over ten
        // seconds of audio.
        Peer peer(48000);
        peer.Run(material.left, material.right, NULL);
    }
    Report(state, double(material.left.size()), 48000);
}

// Separation and settling of passively encoded signals.
enum Signal { Centre, LeftOnly, LeftSurround, RightSurround, AntiPhase };
const char* kSignalNames[5] = {"centre", "left only", "left surround", "right surround", "anti-phase"};

// Builds a four-tone signal and weights it into Lt and Rt as a passive encoder would. Four tones
// of amplitude 6000 peak at 24000 at most, which stays within the 16-bit scale.
void Encode(Signal signal, ULONG rate, ULONG frames, std::vector<float>* lt, std::vector<float>* rt) {
    lt->assign(frames, 0.0f);
    rt->assign(frames, 0.0f);
    for (ULONG i = 0; i < frames; ++i) {
        double x = 0, h = 0;
        for (double hz : {220.0, 550.0, 1300.0, 3100.0}) {
            x += 6000 * std::sin(2 * kPi * hz * i / rate);
            // Minus cosine is the sine delayed by 90 degrees, so h is x with each tone shifted by
            // a quarter period; the surround pairs are built from it.
            h -= 6000 * std::cos(2 * kPi * hz * i / rate);
        }
        // Each row has close to unit power, for instance 0.8718 squared plus 0.4903 squared is
        // about 1.0, so the signals are equally loud. The surround rows have opposite signs in the
        // two channels, with the larger share on their own side.
        const double pairs[5][2] = {
            {0.707 * x, 0.707 * x},  {x, 0}, {0.8718 * h, -0.4903 * h}, {0.4903 * h, -0.8718 * h},
            {0.707 * x, -0.707 * x},
        };
        (*lt)[i] = float(pairs[signal][0]);
        (*rt)[i] = float(pairs[signal][1]);
    }
}

// The range from..from + count must lie inside v, and count must not be zero.
double Rms(const std::vector<float>& v, size_t from, size_t count) {
    double sum = 0;
    for (size_t i = from; i < from + count; ++i)
        sum += double(v[i]) * v[i];
    return std::sqrt(sum / double(count));
}

// Worst other output (dB below the loudest target) over the last second, and
// the time from the start until every later 10 ms window keeps the others
// 20 dB down (negative when it never does).
void Measure(const std::vector<std::vector<float>>& out, int channels, unsigned targets, ULONG rate, double* worstDb,
             double* settleMs) {
    // A window is 10 ms: 480 frames at 48 kHz, 441 at 44.1 kHz. Three seconds give 300 and 299
    // windows, as a partial window at the end is dropped.
    const size_t window = rate / 100, frames = out[0].size();
    const size_t windows = frames / window;
    std::vector<double> margin(windows);
    for (size_t w = 0; w < windows; ++w) {
        // The small floor keeps the logarithm finite when all other outputs are silent: against a
        // target of 1000 the margin is then -240 dB. If the targets are silent as well, the ratio
        // is 1 and the margin 0 dB, so silence never counts as separation.
        double top = 0, rest = 1e-9;
        for (int c = 0; c < channels; ++c) {
            // Channel 5 is the LFE, which takes no part in the comparison.
            if (c == 5) {
                continue;
            }
            const double level = Rms(out[c], w * window, window);
            // Bit c of targets marks output c as wanted. With several targets the loudest one is
            // the reference, so the anti-phase signal does not demand equal surrounds.
            if ((targets >> c) & 1) {
                top = std::max(top, level);
            } else {
                rest = std::max(rest, level);
            }
        }
        margin[w] = 20 * std::log10(rest / std::max(top, 1e-9));
    }
    *worstDb = -1000;
    // The last 100 windows are the final second. The output must hold at least that many, or the
    // unsigned subtraction would wrap.
    for (size_t w = windows - 100; w < windows; ++w)
        *worstDb = std::max(*worstDb, margin[w]);
    // Walks back from the end over windows below -20 dB and stops behind the last one that fails.
    // If window 11 is the last failure, settled ends at 12 and the result is 120 ms. If the final
    // window fails, settled never moves and the result is -1.
    size_t settled = windows;
    while (settled > 0 && margin[settled - 1] < -20)
        --settled;
    *settleMs = settled == 0 ? 0 : (settled == windows ? -1 : double(settled) * 10);
}

void PrintSeparations() {
    // Bit values for engine channels 0 to 4, matching the shift in Measure.
    enum : unsigned { L = 1, R = 2, Ls = 4, Rs = 8, C = 16 };
    // One mask per Signal value, in the order of that enum. Anti-phase material is expected in
    // both surrounds.
    const unsigned targets[5] = {C, L, Ls, Rs, Ls | Rs};
    std::printf(
        "Stereo to 5.1, passive Lt/Rt signals: worst other non-LFE output once settled (dB below the\n"
        "target), and the time until every other output stays 20 dB down (ms; never = -1)\n");
    std::printf("%-6s %-16s %-22s %-22s %-22s %-22s %-22s\n", "rate", "signal", "Pro Logic IIx mode 3",
                "mode 2 (neutral)", "Neo mode 1", "Neo mode 3", "libavfilter surround");
    for (ULONG rate : {48000u, 44100u}) {
        for (int s = 0; s < 5; ++s) {
            const ULONG frames = rate * 3 / kBlock * kBlock;
            std::vector<float> lt, rt;
            Encode(Signal(s), rate, frames, &lt, &rt);
            double worst[5], settle[5];
            // The index picks the printed column, so the branches must follow the order of the
            // heading above. A fresh decoder for each signal makes settling start from its initial
            // state.
            for (int d = 0; d < 5; ++d) {
                // Eight planes because Ours and Neo copy eight; Peer fills six. They start at
                // zero, so frames a decoder does not deliver measure as silence.
                std::vector<std::vector<float>> out(8, std::vector<float>(frames));
                if (d < 2) {
                    const ULONG mode = d == 0 ? 3 : 2;
                    Ours ours(rate, PL2X_VARIANT_FIVE, 0, 6, mode, mode == 3 ? &g_Pl2xMode3Set : &g_Pl2xMusicSet);
                    ours.Run(lt, rt, &out);
                } else if (d < 4) {
                    Neo neo(rate, 5, d == 2 ? 1 : 3);
                    neo.Run(lt, rt, &out);
                } else {
                    Peer peer(rate);
                    peer.Run(lt, rt, &out);
                }
                Measure(out, 6, targets[s], rate, &worst[d], &settle[d]);
            }
            std::printf("%-6u %-16s", rate, kSignalNames[s]);
            for (int d = 0; d < 5; ++d)
                std::printf(" %7.1f dB %7.0f ms  ", worst[d], settle[d]);
            std::printf("\n");
        }
    }
    // Pushes the table out before the benchmarks begin to print.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    PrintSeparations();
    // The values after the function go to Pl2x in order: variant, source mode, channels, mode.
    benchmark::RegisterBenchmark("Pl2x/stereo-5.0/mode3", Pl2x, PL2X_VARIANT_FIVE, 0, 6, 3);
    benchmark::RegisterBenchmark("Pl2x/stereo-5.0/mode2", Pl2x, PL2X_VARIANT_FIVE, 0, 6, 2);
    benchmark::RegisterBenchmark("Pl2x/stereo-7.0/mode3", Pl2x, PL2X_VARIANT_SEVEN, 0, 8, 3);
    benchmark::RegisterBenchmark("Pl2x/stereo-7.0/mode7", Pl2x, PL2X_VARIANT_SEVEN, 0, 8, 7);
    benchmark::RegisterBenchmark("Pl2x/stereo-7.0/mode3-silence", Pl2xSilence);
    benchmark::RegisterBenchmark("Pl2x/5.1-source-7.1/mode2", Pl2x, PL2X_VARIANT_FIVE_ONE_SOURCE, 1, 8, 2);
    benchmark::RegisterBenchmark("Neo/stereo-5.0/mode1", NeoRate, 5, 1);
    benchmark::RegisterBenchmark("Neo/stereo-5.0/mode3", NeoRate, 5, 3);
    benchmark::RegisterBenchmark("Neo/stereo-7.0/mode1", NeoRate, 7, 1);
    benchmark::RegisterBenchmark("Neo/stereo-7.0/mode3", NeoRate, 7, 3);
    benchmark::RegisterBenchmark("Neo/stereo-7.0/mode1-silence", NeoSilence);
    benchmark::RegisterBenchmark("StereoTo5.1/pl2x", Pl2xStereoTo51);
    benchmark::RegisterBenchmark("StereoTo5.1/neo", NeoStereoTo51);
    benchmark::RegisterBenchmark("StereoTo5.1/libavfilter-surround", SurroundStereoTo51);
    // The names in these rows select results by case, so they must match the registered names
    // letter for letter.
    return RunWithTable(argc, argv, [](const BenchCpuTimes& times) {
        SummarisePairs(
            "decoders", times,
            {{"stereo to 5.1, Pro Logic IIx", "StereoTo5.1/pl2x", "StereoTo5.1/libavfilter-surround",
              "libavfilter surround"},
             {"stereo to 5.1, Neo", "StereoTo5.1/neo", "StereoTo5.1/libavfilter-surround", "libavfilter surround"}});
    });
}
