// The 147/160 bus converters (44.1 -> 48 and 48 -> 44.1 kHz, stereo, one
// 128-frame source block per iteration) beside libsoxr's low-quality
// converter on the same data. The bus rows also report the converter's
// passband ripple (100 Hz .. 18 kHz) and its worst image level (everything
// in the output that is not the test tone, relative to the tone).
#include <benchmark/benchmark.h>

#include <cmath>
#include <new>
#include <vector>

#include <soxr.h>

#include "FxBusConvert.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Buses {
    Buses(bool Up) : up(Up) {
        params = new (FxAlloc(sizeof(CFxParams))) CFxParams(NULL);
        in = new CFxRateBus();
        out = new CFxRateBus();
        in->Init(Up ? 44100 : 48000, NULL, NULL, NULL, params, 0);
        out->Init(Up ? 48000 : 44100, NULL, NULL, NULL, params, 0);
        in->SetFloatMixing(1);
    }
    ~Buses() {
        delete in;
        delete out;
        params->~CFxParams();
        FxFree(params);
    }
    // One source block: the destination takes what keeps the queue from
    // running short.
    ULONG Block() {
        in->Process(FX_BUS_BEGIN, 128);
        out->Process(FX_BUS_BEGIN, 140);
        in->SetActive(1);
        const ULONG take = up ? (in->GetFifoLevel() == 0 ? 139 : 140) : (in->GetFifoLevel() == 0 ? 117 : 118);
        if (up) {
            ConvertUp147(in, out, take);
        } else {
            ConvertDown147(in, out, take);
        }
        return take;
    }
    bool up;
    CFxParams* params;
    CFxRateBus* in;
    CFxRateBus* out;
};

// Level of a tone through the converter (dB) and what is left once the
// tone is fitted and removed (dB below the tone).
void ToneThrough(bool Up, double Frequency, double& LevelDb, double& ImageDb) {
    Buses b(Up);
    const double inRate = Up ? 44100 : 48000, outRate = Up ? 48000 : 44100;
    std::vector<double> y;
    ULONG64 at = 0;
    for (int block = 0; block < 60; ++block) {
        for (ULONG n = 0; n < 128; ++n, ++at) {
            b.in->Left()[n] = b.in->Right()[n] = FLOAT(0.5 * std::sin(2 * kPi * Frequency * double(at) / inRate));
        }
        const ULONG took = b.Block();
        y.insert(y.end(), b.out->Left(), b.out->Left() + took);
    }
    const size_t from = y.size() / 3;
    double s = 0, c = 0;
    for (size_t n = from; n < y.size(); ++n) {
        s += y[n] * std::sin(2 * kPi * Frequency * double(n) / outRate);
        c += y[n] * std::cos(2 * kPi * Frequency * double(n) / outRate);
    }
    const double count = double(y.size() - from);
    const double a = 2 * s / count, bb = 2 * c / count;
    double residual = 0;
    for (size_t n = from; n < y.size(); ++n) {
        const double w = 2 * kPi * Frequency * double(n) / outRate;
        const double e = y[n] - a * std::sin(w) - bb * std::cos(w);
        residual += e * e;
    }
    const double amplitude = std::hypot(a, bb);
    LevelDb = 20 * std::log10(amplitude / 0.5);
    ImageDb = 10 * std::log10((residual / count) / (amplitude * amplitude / 2));
}

void BusOurs(benchmark::State& state, bool Up) {
    double low = 1e9, high = -1e9, image = -1e9;
    for (double f = 100; f <= 18000; f += 997) {
        double level, im;
        ToneThrough(Up, f, level, im);
        low = std::min(low, level), high = std::max(high, level), image = std::max(image, im);
    }
    Buses b(Up);
    for (ULONG n = 0; n < 128; ++n) {
        b.in->Left()[n] = b.in->Right()[n] = FLOAT(std::sin(0.37 * n));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.Block());
    }
    state.counters["in_frames"] = benchmark::Counter(128.0, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["ripple_db"] = high - low;
    state.counters["image_db"] = image;
}

void BusSoxr(benchmark::State& state, bool Up) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_LQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t soxr = soxr_create(Up ? 44100.0 : 48000.0, Up ? 48000.0 : 44100.0, 2, &error, &io, &quality, &runtime);
    if (error != nullptr) {
        state.SkipWithError(error);
        return;
    }
    std::vector<float> in(256), out(2 * 160);
    for (ULONG n = 0; n < 256; ++n) {
        in[n] = float(std::sin(0.37 * (n / 2)));
    }
    for (auto _ : state) {
        size_t done = 0;
        soxr_process(soxr, in.data(), 128, nullptr, out.data(), 160, &done);
        benchmark::DoNotOptimize(out[0]);
    }
    state.counters["in_frames"] = benchmark::Counter(128.0, benchmark::Counter::kIsIterationInvariantRate);
    soxr_delete(soxr);
}

}  // namespace

BENCHMARK_CAPTURE(BusOurs, up_44100_48000, true);
BENCHMARK_CAPTURE(BusSoxr, up_44100_48000, true);
BENCHMARK_CAPTURE(BusOurs, down_48000_44100, false);
BENCHMARK_CAPTURE(BusSoxr, down_48000_44100, false);
