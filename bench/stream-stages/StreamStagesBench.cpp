// Frames per second of each stream stage and sub-stage, and of the whole rate
// converter for every rate pair it serves, with libsoxr (medium quality) and
// libsamplerate (medium sinc) converting the same blocks in the same run. Our
// converter runs on each processor variant of its kernels: the SSE2 baseline
// and, where the processor has it, AVX2. The table at the end gives each
// chain's speed as a ratio to the two peers.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>

#include "BenchReport.h"
#include "FxStage.h"
#include "ipp/kit.h"
#include "src/SrcStage.h"

namespace {

struct RatePair {
    ULONG in;
    ULONG out;
};

// Both RegisterAll and the table in RatioReporter walk this list, so a pair added here gets its
// benchmarks and its row together.
const RatePair kPairs[] = {
    {192000, 96000}, {192000, 48000}, {192000, 44100}, {96000, 192000}, {96000, 48000},  {96000, 44100}, {48000, 96000},
    {48000, 192000}, {48000, 44100},  {44100, 48000},  {44100, 96000},  {44100, 192000}, {8000, 48000},  {8000, 44100},
};

// 10 ms of interleaved 16-bit stereo: a tone and a little noise.
std::vector<SHORT> Block(ULONG rate) {
    // Dividing by 100 is exact for the listed rates: 441 frames at 44100 Hz, 80 at 8000.
    const ULONG frames = rate / 100;
    std::vector<SHORT> v(2 * frames);
    unsigned seed = 1;
    for (ULONG n = 0; n < frames; ++n) {
        // The generator starts from a fixed seed, so each converter gets identical samples in each
        // run. The top 12 bits modulo 64 add 0 to 63 to the left channel; the right one is the
        // inverted tone without noise.
        seed = seed * 1103515245 + 12345;
        const double tone = 12000 * std::sin(2 * 3.14159265358979 * 997.0 * n / rate);
        v[2 * n] = SHORT(tone + int(seed >> 20) % 64);
        v[2 * n + 1] = SHORT(-tone);
    }
    return v;
}

// Two channels of two bytes make a 4-byte frame, so 48000 Hz gives 192000 bytes a second.
FX_WAVE_FORMAT Pcm16(ULONG rate) {
    return FX_WAVE_FORMAT{1, 2, rate, rate * 4, 4, 16};
}

std::string PairName(const RatePair& p) {
    return std::to_string(p.in) + "to" + std::to_string(p.out);
}

void ChainTiveox(benchmark::State& state, RatePair pair, KitCpuVariant variant) {
    // The stages take their kernels when they are set up.
    const KitCpuVariant saved = GetCpuVariant();
    // The variant is a global setting. A processor without it gets an error row instead of a
    // second measurement of the baseline under the wrong name.
    if (SetCpuVariant(variant) != KIT_STS_NO_ERR) {
        state.SkipWithError("the processor lacks this variant");
        return;
    }
    const auto block = Block(pair.in);
    const ULONG frames = ULONG(block.size() / 2);
    // Four blocks of output; the converter writes round the ring.
    std::vector<UCHAR> ring((ULONGLONG(frames) * pair.out / pair.in + 8) * 4 * 4);
    // For 44100 to 48000 a block of 441 frames becomes 480; with 8 spare that is 488 frames of 4
    // bytes, times four blocks, or 7808 bytes. The ring and this descriptor are locals that have
    // to outlive the stage, which is released before the function returns.
    SRC_OUTPUT_RING descriptor = {ring.data(), LONG(ring.size()), 0, Pcm16(pair.out)};
    PFXSTAGE stage = nullptr;
    CreateSampleRateConverter(&stage, nullptr);
    SRC_FORMAT_RECORD record = {&descriptor, Pcm16(pair.in)};
    // A failed creation is turned into a status so that one check below covers it as well as a
    // refused format.
    const NTSTATUS status =
        stage == nullptr ? STATUS_INSUFFICIENT_RESOURCES : stage->SetFormat(&record, sizeof(record));
    // The saved variant is restored before the status is looked at, so the error path does not
    // leave the wrong one set for the next benchmark.
    SetCpuVariant(saved);
    if (status != STATUS_SUCCESS) {
        state.SkipWithError("converter refused the pair");
        if (stage)
            stage->Release();
        return;
    }
    for (auto _ : state) {
        // The cast is needed because Process takes a writable pointer, the same call that
        // InPlaceStage uses on its own buffer.
        stage->Process(const_cast<SHORT*>(block.data()), frames);
        benchmark::DoNotOptimize(ring.data());
    }
    // Input frames are counted here and in the two peers, so the rates of a pair can be divided by
    // each other directly.
    state.SetItemsProcessed(state.iterations() * frames);
    stage->Release();
}

void ChainSoxr(benchmark::State& state, RatePair pair) {
    const auto block = Block(pair.in);
    const size_t frames = block.size() / 2;
    // Room for the converted block plus 64 frames, since a streaming converter does not return the
    // same number of frames from every call. For 441 frames at 44100 to 48000 that is 480 + 64 =
    // 544.
    std::vector<SHORT> out(2 * (frames * pair.out / pair.in + 64));
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t soxr = soxr_create(pair.in, pair.out, 2, &error, &io, &quality, &runtime);
    if (error != nullptr) {
        state.SkipWithError(error);
        return;
    }
    for (auto _ : state) {
        size_t done = 0;
        // The converter is kept across iterations, so the blocks form one continuous stream.
        // Lengths are in frames, hence the division by 2.
        soxr_process(soxr, block.data(), frames, nullptr, out.data(), out.size() / 2, &done);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * frames);
    soxr_delete(soxr);
}

void ChainLibsamplerate(benchmark::State& state, RatePair pair) {
    const auto block = Block(pair.in);
    const size_t frames = block.size() / 2;
    std::vector<float> in(block.size());
    std::vector<float> outFloat(2 * (frames * pair.out / pair.in + 64));
    std::vector<SHORT> out(outFloat.size());
    int error = 0;
    SRC_STATE* src = src_new(SRC_SINC_MEDIUM_QUALITY, 2, &error);
    if (src == nullptr) {
        state.SkipWithError(src_strerror(error));
        return;
    }
    // Zeroing the structure leaves end_of_input at 0, so the blocks are treated as one unending
    // stream and never flushed.
    SRC_DATA data = {};
    data.src_ratio = double(pair.out) / pair.in;
    for (auto _ : state) {
        // The same 16-bit in and out as the other two.
        src_short_to_float_array(block.data(), in.data(), int(in.size()));
        // The pointers and counts are set again for each call, and both sample conversions fall
        // inside the measured time.
        data.data_in = in.data();
        data.input_frames = long(frames);
        data.data_out = outFloat.data();
        data.output_frames = long(outFloat.size() / 2);
        src_process(src, &data);
        // Only the frames really produced are converted; output_frames_gen counts frames, so it is
        // doubled for stereo.
        src_float_to_short_array(outFloat.data(), out.data(), int(data.output_frames_gen * 2));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * frames);
    src_delete(src);
}

void SubStage(benchmark::State& state, SRC_STAGE_FAMILY family, ULONG direction, ULONG inFrames, ULONG outFrames,
              KitCpuVariant variant) {
    // The 16 spare frames are included in the capacity passed to Init, so the two sizes have to
    // change together.
    std::vector<float> outLeft(outFrames + 16), outRight(outFrames + 16);
    const KitCpuVariant saved = GetCpuVariant();
    if (SetCpuVariant(variant) != KIT_STS_NO_ERR) {
        state.SkipWithError("the processor lacks this variant");
        return;
    }
    CSrcStage* stage = CSrcStage::Create(family);
    // Init runs only if the stage was created, and the variant has to be set by then because the
    // kernels are chosen during set-up.
    const bool ready = stage != nullptr && stage->Init(direction, outFrames + 16, outLeft.data(), outRight.data());
    SetCpuVariant(saved);
    if (!ready) {
        state.SkipWithError("sub-stage set-up failed");
        return;
    }
    // The input is written once into the stage's own buffers, outside the timed loop, so only Run
    // is measured.
    for (ULONG n = 0; n < inFrames; ++n) {
        stage->InLeft()[n] = float(12000 * std::sin(0.05 * n));
        stage->InRight()[n] = float(-12000 * std::sin(0.05 * n));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(stage->Run(inFrames));
    }
    state.SetItemsProcessed(state.iterations() * inFrames);
    CSrcStage::Delete(stage);
}

// Takes over the caller's reference and releases the stage at the end. A stereo frame is bits / 4
// bytes: 4 for 16-bit samples and 8 for 32-bit ones.
void InPlaceStage(benchmark::State& state, PFXSTAGE stage, USHORT bits) {
    const ULONG frames = 480;
    FX_WAVE_FORMAT format = {1, 2, 48000, 48000u * bits / 4, USHORT(bits / 4), bits};
    stage->SetFormat(&format, sizeof(format));
    const LONG level = -3 * 65536;
    stage->SetValue(&level, &level, bits);
    std::vector<SHORT> samples16(2 * frames);
    std::vector<LONG> samples32(2 * frames);
    for (ULONG n = 0; n < 2 * frames; ++n) {
        samples16[n] = SHORT(12000 * std::sin(0.01 * n));
        // The same wave moves to the top of the 32-bit range, 12000 becoming 786432000, so both
        // widths see the same relative level.
        samples32[n] = LONG(samples16[n]) << 16;
    }
    PVOID samples = bits == 16 ? static_cast<PVOID>(samples16.data()) : static_cast<PVOID>(samples32.data());
    for (auto _ : state) {
        stage->Process(samples, frames);
        benchmark::DoNotOptimize(samples);
    }
    state.SetItemsProcessed(state.iterations() * frames);
    stage->Release();
}

void RegisterAll() {
    for (USHORT bits : {16, 32}) {
        // The lambda runs long after this loop has ended, so bits is captured by value. It creates
        // a new stage for each run, which InPlaceStage releases.
        benchmark::RegisterBenchmark(("Stage/Volume/" + std::to_string(bits) + "bit").c_str(),
                                     [bits](benchmark::State& s) {
                                         PFXSTAGE stage = nullptr;
                                         CreateVolumeControl(&stage, bits, nullptr);
                                         InPlaceStage(s, stage, bits);
                                     });
        benchmark::RegisterBenchmark(("Stage/DcCancel/" + std::to_string(bits) + "bit").c_str(),
                                     [bits](benchmark::State& s) {
                                         PFXSTAGE stage = nullptr;
                                         CreateDcCancel(&stage, nullptr);
                                         InPlaceStage(s, stage, bits);
                                     });
    }
    // Each row holds 10 ms of audio, with in as the frames fed and out as the frames expected. The
    // 147 rows use 441 and 480, which is 147 to 160 times three.
    struct {
        const char* name;
        SRC_STAGE_FAMILY family;
        ULONG direction;
        ULONG in;
        ULONG out;
    } const subStages[] = {
        {"x2up", SrcStageX2, SRC_DIRECTION_UP, 480, 960},       {"x2down", SrcStageX2, SRC_DIRECTION_DOWN, 960, 480},
        {"x4up", SrcStageX4, SRC_DIRECTION_UP, 480, 1920},      {"x4down", SrcStageX4, SRC_DIRECTION_DOWN, 1920, 480},
        {"x6up", SrcStageX6, SRC_DIRECTION_UP, 80, 480},        {"147up", SrcStage147, SRC_DIRECTION_UP, 441, 480},
        {"147down", SrcStage147, SRC_DIRECTION_DOWN, 480, 441},
    };
    for (const auto& s : subStages) {
        // Both variants are registered on every machine, and SubStage reports the one a processor
        // lacks. The row is captured by value because subStages is gone by the time the benchmarks
        // run.
        for (const auto& [variant, suffix] : {std::pair{KIT_CPU_SSE2, ""}, std::pair{KIT_CPU_AVX2, "/avx2"}}) {
            benchmark::RegisterBenchmark(
                (std::string("SubStage/") + s.name + suffix).c_str(),
                [s, variant](benchmark::State& st) { SubStage(st, s.family, s.direction, s.in, s.out, variant); });
        }
    }
    for (const RatePair& p : kPairs) {
        // The reporter rebuilds these four names to look up its figures, so a change of prefix or
        // suffix has to be made in both places.
        benchmark::RegisterBenchmark(("Chain/" + PairName(p) + "/tiveox").c_str(), ChainTiveox, p, KIT_CPU_SSE2);
        benchmark::RegisterBenchmark(("Chain/" + PairName(p) + "/tiveox-avx2").c_str(), ChainTiveox, p, KIT_CPU_AVX2);
        benchmark::RegisterBenchmark(("Chain/" + PairName(p) + "/soxr").c_str(), ChainSoxr, p);
        benchmark::RegisterBenchmark(("Chain/" + PairName(p) + "/libsamplerate").c_str(), ChainLibsamplerate, p);
    }
}

// The console report, then per rate pair our chain's frames per second as a
// ratio to each peer's (medians of the repetitions).
class RatioReporter : public CBenchReporter {
public:
    // The library calls this once, after the last benchmark, when the figures of all repetitions
    // are in. The base class goes first so that its report is complete before the table.
    void Finalize() override {
        CBenchReporter::Finalize();
        // Each avx2 heading belongs to the peer named just before it: the first is against
        // libsoxr, the second against libsamplerate.
        std::printf("\n%-16s %12s %9s %9s %11s %11s\n", "rate pair", "sse2 fr/s", "vs soxr", "avx2", "vs libsr",
                    "avx2");
        for (const RatePair& p : kPairs) {
            const std::string base = "Chain/" + PairName(p) + "/";
            const BenchFigures ours = Figures(base + "tiveox", "items_per_second");
            if (ours.empty()) {
                continue;  // filtered out of this run
            }
            const BenchFigures avx2 = Figures(base + "tiveox-avx2", "items_per_second");
            const BenchFigures soxr = Figures(base + "soxr", "items_per_second");
            const BenchFigures lsr = Figures(base + "libsamplerate", "items_per_second");
            std::printf("%-16s %12.3g %9.2f %9.2f %11.2f %11.2f\n", PairName(p).c_str(), BenchMedian(ours),
                        BenchMedian(BenchRatios(ours, soxr)), BenchMedian(BenchRatios(avx2, soxr)),
                        BenchMedian(BenchRatios(ours, lsr)), BenchMedian(BenchRatios(avx2, lsr)));
            // Only the ratios to libsoxr go to the summary; those to libsamplerate appear in the
            // printed table alone.
            BenchSummaryRow("stream stages", PairName(p) + " sse2", "soxr", BenchRatio::Speed, BenchRatios(ours, soxr));
            BenchSummaryRow("stream stages", PairName(p) + " avx2", "soxr", BenchRatio::Speed, BenchRatios(avx2, soxr));
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Initialize takes the library's options out of the arguments first. Registration must come
    // before the run, and passing our reporter is what makes the ratio table appear.
    benchmark::Initialize(&argc, argv);
    RegisterAll();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
