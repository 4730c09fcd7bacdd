// The converter chain's speed. ConvolveBlock (five inputs, two outputs, full
// tails) per 512 frames against a plain FFTW overlap-save of the same filters
// with real transforms planned once and the same block and partitions: two
// direct partitions per input and output, a shared tail bus of twelve. The
// peer's filters are the core's measured impulse responses, and both outputs
// are checked to agree before timing. Then CConvDspEngine::Process at 48 kHz
// stereo, 96 frames (one 2 ms tick) a call: real-time factor, mean and worst
// call against the tick.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <wdk/sim.h>

#include "BenchReport.h"
#include "BenchSummary.h"
#include "ConvDspEngine.h"
#include "ConvVirtualizer.h"
#include "FilterBlocks.h"

namespace {

constexpr int N = 512;
constexpr int kInputs = 5;
constexpr int kTail = 12;
constexpr int kBlocks = 32;

std::vector<UCHAR> Region() {
    std::ifstream in(std::string(FILTER_FILE_DIR) + "/LxiFltr_TiveoX.dll", std::ios::binary);
    std::vector<UCHAR> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() <= FILTER_FILE_FIRST_BLOCK) {
        std::fprintf(stderr, "filter file missing under %s\n", FILTER_FILE_DIR);
        std::exit(1);
    }
    return std::vector<UCHAR>(file.begin() + FILTER_FILE_FIRST_BLOCK, file.end());
}

// The core on mode 1's any-rate block, whose tail covers every bin.
struct Core {
    FILTER_BLOCK_TABLE table = {};
    CConvVirtualizer* v = nullptr;
    FILTER_BLOCK_INFO info = {};
    Core() {
        const auto region = Region();
        LoadFilterBlocksFromBuffer(&table, region.data(), ULONG(region.size()), "bench");
        v = CConvVirtualizer::Create(&table);
        CopyFilterBlockTable(&table, v->BlockPointers());
        v->LoadFilters();
        v->SelectFilter(1, 96000);
        ParseFilterBlock(table.Blocks[12], MAXULONG, &info);
    }
    ~Core() {
        CConvVirtualizer::Free(v);
        FreeFilterBlocks(&table);
    }
};

// A spectrum of 513 bins as separate real and imaginary rows, so that the
// peer's products vectorise as the core's do.
struct Bins {
    std::vector<float> re = std::vector<float>(N + 1), im = std::vector<float>(N + 1);
    void Clear() {
        std::fill(re.begin(), re.end(), 0.0f);
        std::fill(im.begin(), im.end(), 0.0f);
    }
};

// acc += h x over the bins.
inline void MultiplyAdd(Bins* acc, const Bins& h, const Bins& x) {
    float* __restrict aRe = acc->re.data();
    float* __restrict aIm = acc->im.data();
    const float* __restrict hRe = h.re.data();
    const float* __restrict hIm = h.im.data();
    const float* __restrict xRe = x.re.data();
    const float* __restrict xIm = x.im.data();
#pragma omp simd
    for (int k = 0; k <= N; ++k) {
        aRe[k] += hRe[k] * xRe[k] - hIm[k] * xIm[k];
        aIm[k] += hRe[k] * xIm[k] + hIm[k] * xRe[k];
    }
}

// Uniformly partitioned overlap-save on real 1024-point transforms.
struct Peer {
    float* time;
    fftwf_complex* spectrum;
    fftwf_plan forward, inverse;
    std::vector<float> previous[kInputs];
    Bins direct[kInputs][2][2];  // input, output, partition
    Bins tail[2][kTail];
    Bins inputs[kInputs][2];  // this and the last block
    Bins bus[kTail + 2];      // ring of tail inputs
    Bins acc[2];
    int busAt = 0;
    int slot = 0;
    float feed[kInputs];

    static constexpr int kBins = N + 1;

    explicit Peer(unsigned planner = FFTW_MEASURE) {
        time = fftwf_alloc_real(2 * N);
        spectrum = fftwf_alloc_complex(kBins);
        forward = fftwf_plan_dft_r2c_1d(2 * N, time, spectrum, planner);
        inverse = fftwf_plan_dft_c2r_1d(2 * N, spectrum, time, planner);
        for (auto& p : previous)
            p.assign(N, 0.0f);
    }
    ~Peer() {
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
        fftwf_free(time);
        fftwf_free(spectrum);
    }

    void Take(Bins* into) const {
        for (int k = 0; k < kBins; ++k) {
            into->re[k] = spectrum[k][0];
            into->im[k] = spectrum[k][1];
        }
    }

    Bins Spectrum(const float* taps) {
        std::fill(time, time + 2 * N, 0.0f);
        std::copy(taps, taps + N, time);
        fftwf_execute(forward);
        Bins s;
        Take(&s);
        return s;
    }

    // One block: in[i][n] planar, out[o][n] planar.
    void Block(const float* const* in, float* const* out) {
        slot ^= 1;
        busAt = (busAt + kTail + 1) % (kTail + 2);
        Bins& newBus = bus[busAt];
        newBus.Clear();
        acc[0].Clear();
        acc[1].Clear();
        for (int i = 0; i < kInputs; ++i) {
            std::copy(previous[i].begin(), previous[i].end(), time);
            std::copy(in[i], in[i] + N, time + N);
            std::copy(in[i], in[i] + N, previous[i].begin());
            fftwf_execute(forward);
            Bins& now = inputs[i][slot];
            Take(&now);
            const Bins& before = inputs[i][slot ^ 1];
            for (int k = 0; k < kBins; ++k) {
                newBus.re[k] += feed[i] * now.re[k];
                newBus.im[k] += feed[i] * now.im[k];
            }
            for (int o = 0; o < 2; ++o) {
                MultiplyAdd(&acc[o], direct[i][o][0], now);
                MultiplyAdd(&acc[o], direct[i][o][1], before);
            }
        }
        // The tail hears the bus two blocks late.
        for (int p = 0; p < kTail; ++p) {
            const Bins& b = bus[(busAt + 2 + p) % (kTail + 2)];
            for (int o = 0; o < 2; ++o)
                MultiplyAdd(&acc[o], tail[o][p], b);
        }
        for (int o = 0; o < 2; ++o) {
            for (int k = 0; k < kBins; ++k) {
                spectrum[k][0] = acc[o].re[k];
                spectrum[k][1] = acc[o].im[k];
            }
            fftwf_execute(inverse);
            for (int n = 0; n < N; ++n)
                out[o][n] = time[N + n] / float(2 * N);
        }
    }
};

std::vector<float> Noise(size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> gauss(0.0f, 0.1f);
    std::vector<float> v(count);
    for (auto& x : v)
        x = gauss(rng);
    return v;
}

// Measures the core's responses and builds the peer from them.
void BuildPeer(Core* core, Peer* peer) {
    const int length = (kTail + 2) * N;
    std::vector<float> response[kInputs][2];
    for (int i = 0; i < kInputs; ++i) {
        Core fresh;
        std::vector<float> in(N * kInputs), out(2 * N);
        for (int o = 0; o < 2; ++o)
            response[i][o].assign(length, 0.0f);
        for (int b = 0; b < kTail + 2; ++b) {
            std::fill(in.begin(), in.end(), 0.0f);
            if (b == 0)
                in[i] = 1.0f;
            fresh.v->ConvolveBlock(in.data(), out.data());
            for (int n = 0; n < N; ++n)
                for (int o = 0; o < 2; ++o)
                    response[i][o][b * N + n] = out[2 * n + o];
        }
    }
    int widest = 0;
    for (int i = 0; i < kInputs; ++i) {
        peer->feed[i] = float(core->info.TailFeed[i]) / 16384.0f;
        if (std::fabs(peer->feed[i]) > std::fabs(peer->feed[widest]))
            widest = i;
    }
    for (int i = 0; i < kInputs; ++i)
        for (int o = 0; o < 2; ++o)
            for (int p = 0; p < 2; ++p)
                peer->direct[i][o][p] = peer->Spectrum(response[i][o].data() + p * N);
    for (int o = 0; o < 2; ++o)
        for (int p = 0; p < kTail; ++p) {
            std::vector<float> taps(N);
            for (int n = 0; n < N; ++n)
                taps[n] = response[widest][o][(p + 2) * N + n] / peer->feed[widest];
            peer->tail[o][p] = peer->Spectrum(taps.data());
        }
}

void CheckAgreement(Core* core, Peer* peer) {
    const auto noise = Noise(size_t(kBlocks) * N * kInputs, 5);
    std::vector<float> out(2 * N), planar[kInputs], peerOut[2];
    for (auto& p : planar)
        p.resize(N);
    for (auto& p : peerOut)
        p.resize(N);
    double worst = 0, peak = 0;
    for (int b = 0; b < kBlocks; ++b) {
        const float* block = noise.data() + size_t(b) * N * kInputs;
        core->v->ConvolveBlock(block, out.data());
        const float* in[kInputs];
        for (int i = 0; i < kInputs; ++i) {
            for (int n = 0; n < N; ++n)
                planar[i][n] = block[kInputs * n + i];
            in[i] = planar[i].data();
        }
        float* outs[2] = {peerOut[0].data(), peerOut[1].data()};
        peer->Block(in, outs);
        for (int n = 0; n < N; ++n)
            for (int o = 0; o < 2; ++o) {
                peak = std::max(peak, double(std::fabs(out[2 * n + o])));
                worst = std::max(worst, double(std::fabs(out[2 * n + o] - peerOut[o][n])));
            }
    }
    std::printf("ConvolveBlock vs overlap-save: largest difference %.3g of peak %.3g\n", worst, peak);
    if (!(worst <= 1e-4 * peak)) {
        std::fprintf(stderr, "the peer does not compute the core's filtering\n");
        std::exit(1);
    }
}

void BM_ConvolveBlock(benchmark::State& state) {
    Core core;
    const auto noise = Noise(size_t(kBlocks) * N * kInputs, 7);
    std::vector<float> out(2 * N);
    int b = 0;
    for (auto _ : state) {
        core.v->ConvolveBlock(noise.data() + size_t(b) * N * kInputs, out.data());
        benchmark::DoNotOptimize(out.data());
        b = (b + 1) % kBlocks;
    }
    state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_ConvolveBlock);

// Arg 0: plans measured (FFTW_MEASURE); 1: estimated and unaligned, as the
// kit plans the core's transforms.
void BM_FftwOverlapSave(benchmark::State& state) {
    Core core;
    Peer peer(state.range(0) == 0 ? FFTW_MEASURE : FFTW_ESTIMATE | FFTW_UNALIGNED);
    BuildPeer(&core, &peer);
    const auto noise = Noise(size_t(kBlocks) * N * kInputs, 7);
    std::vector<float> planar(size_t(kBlocks) * N * kInputs);
    for (int b = 0; b < kBlocks; ++b)
        for (int i = 0; i < kInputs; ++i)
            for (int n = 0; n < N; ++n)
                planar[(size_t(b) * kInputs + i) * N + n] = noise[(size_t(b) * N + n) * kInputs + i];
    std::vector<float> left(N), right(N);
    float* outs[2] = {left.data(), right.data()};
    int b = 0;
    for (auto _ : state) {
        const float* in[kInputs];
        for (int i = 0; i < kInputs; ++i)
            in[i] = planar.data() + (size_t(b) * kInputs + i) * N;
        peer.Block(in, outs);
        benchmark::DoNotOptimize(left.data());
        b = (b + 1) % kBlocks;
    }
    state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_FftwOverlapSave)->Arg(0)->Arg(1);

// The engine per 2 ms tick (96 frames at 48 kHz); arg: 0 no effect, 1 Pro
// Logic IIx mode 3, 2 + headphone, 3 + smart volume.
void BM_EngineProcess(benchmark::State& state) {
    CConvDspEngine* engine = new CConvDspEngine;
    const int config = int(state.range(0));
    if (config >= 1) {
        Pl2xParam pl2x = {1, 3, 7, 3, 0};
        engine->Pl2xParams(&pl2x, FALSE);
    }
    if (config >= 2) {
        ConvVirtualSetting headphone = {1, {0, 0, 0}, 3};
        engine->DolbyHeadphone(&headphone, FALSE);
    }
    if (config >= 3) {
        ULONG smart = 1;
        engine->SmartVolume(&smart, FALSE);
    }
    const WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    engine->Init(&format, &format, 1, FALSE);
    constexpr int kTick = 96;
    std::vector<SHORT> stream(2 * 48000);
    std::mt19937 rng(3);
    for (auto& s : stream)
        s = SHORT(int(rng() % 40000) - 20000);
    std::vector<SHORT> work(2 * kTick);
    size_t at = 0;
    double worst = 0, total = 0;
    for (auto _ : state) {
        std::copy(stream.begin() + std::ptrdiff_t(at), stream.begin() + std::ptrdiff_t(at + 2 * kTick), work.begin());
        const auto start = std::chrono::steady_clock::now();
        engine->Process(work.data(), work.data(), kTick * 4);
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        worst = std::max(worst, us);
        total += us;
        benchmark::DoNotOptimize(work.data());
        at = (at + 2 * kTick) % (stream.size() - 2 * kTick);
    }
    const double mean = total / double(state.iterations());
    state.counters["mean_us"] = mean;
    state.counters["worst_us"] = worst;
    state.counters["rtf"] = 2000.0 / mean;  // 2 ms of audio per call
    delete engine;
}
BENCHMARK(BM_EngineProcess)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

}  // namespace

int main(int argc, char** argv) {
    // The engine loads the filter file from the machine's System folder.
    const auto root = std::filesystem::temp_directory_path() / ("converter-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "windows" / "System");
    std::filesystem::copy_file(std::string(FILTER_FILE_DIR) + "/LxiFltr_TiveoX.dll",
                               root / "windows" / "System" / "LxiFltr_TiveoX.dll");
    wdk::SetMachineRoots({root.string(), (root / "windows").string(), ""});
    {
        Core core;
        Peer peer;
        BuildPeer(&core, &peer);
        CheckAgreement(&core, &peer);
    }
    RunWithTable(argc, argv, [](const BenchCpuTimes& times) {
        const double ours = CpuTimeOf(times, "BM_ConvolveBlock");
        if (ours == 0) {
            return;  // filtered out of this run
        }
        std::printf("\n%-36s %12s %10s\n", "convolver, one block", "ns", "ours x");
        std::printf("%-36s %12.0f %10.2f\n", "ConvolveBlock", ours, 1.0);
        const std::pair<const char*, const char*> peers[] = {{"BM_FftwOverlapSave/0", "FFTW overlap-save, measured"},
                                                             {"BM_FftwOverlapSave/1", "FFTW overlap-save, estimated"}};
        for (const auto& [name, label] : peers) {
            const double peer = CpuTimeOf(times, name);
            if (peer > 0) {
                const BenchFigures ratios = SpeedRatios(times, "BM_ConvolveBlock", name);
                std::printf("%-36s %12.0f %10.2f\n", label, peer, BenchMedian(ratios));
                BenchSummaryRow("converter", "ConvolveBlock", label, BenchRatio::Speed, ratios);
            }
        }
    });
    std::filesystem::remove_all(root);
    return 0;
}
