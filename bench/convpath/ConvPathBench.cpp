// The converter's DSP host, one 2 ms tick at speed 2 at a time (192 frames of
// a 96 kHz hardware output): first its pull path alone (a 96 kHz 24-bit
// stream narrowed to 16 bits and converted to 48 kHz, engine off) beside
// libsoxr (medium quality) making the same conversion of the same narrowed
// data; then the whole tick with the headphone virtualizer on, as a
// real-time factor. The host runs on stand-ins of the adapter's engine and
// timer: only the pull is timed.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <soxr.h>

#include "BenchReport.h"
#include "BenchStandIns.h"
#include "convdsphost.h"
#include "wdk/sim.h"

namespace {

constexpr ULONG kTickFrames = 192;  // 2 ms of a 96 kHz output

// ---------------------------------------------------------------- stand-ins

class StubAdapter : public IAdapterCommon {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Object) override {
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) Init(PRESOURCELIST, PDEVICE_OBJECT, const HardwareIds*) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(PDEVICE_OBJECT) GetDeviceObject() override { return nullptr; }
    STDMETHODIMP_(NTSTATUS) NewStreamEngine(STREAM_ENGINE_REQUEST*, IStreamEngine** Engine) override {
        *Engine = &engine;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetDeviceInfo(PDEVICE_INFO_RECORD) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) PreDispatchIrp(PDEVICE_OBJECT, PIRP) override { return STATUS_NOT_IMPLEMENTED; }
    CBenchStreamEngine engine{0x50000};
};

class StubTimer : public ITimerPeriodic {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Object) override {
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) AddCallback(const TIMER_CALLBACK_RECORD*, PULONG Slot) override {
        *Slot = 0;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) RemoveCallback(ULONG) override { return STATUS_SUCCESS; }
};

// A stream of stereo frames served round and round.
class LoopSource : public IConvPullSource {
public:
    explicit LoopSource(std::vector<UCHAR> data) : data_(std::move(data)) {}
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Object) override {
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) ReadData(PVOID* Destination, PULONG Bytes) override {
        auto out = static_cast<UCHAR*>(*Destination);
        for (ULONG left = *Bytes; left != 0;) {
            const ULONG piece = std::min<ULONG>(left, ULONG(data_.size() - at_));
            std::memcpy(out, data_.data() + at_, piece);
            out += piece;
            left -= piece;
            at_ = (at_ + piece) % data_.size();
        }
        return STATUS_SUCCESS;
    }

private:
    std::vector<UCHAR> data_;
    size_t at_ = 0;
};

// One second of stereo: a tone and a little noise, in 16 or 24 bits.
std::vector<UCHAR> Signal(ULONG rate, ULONG bits) {
    std::vector<UCHAR> bytes;
    std::mt19937 rng(7);
    for (ULONG n = 0; n < rate; ++n) {
        const double tone = 0.4 * std::sin(2 * M_PI * 997.0 * n / rate);
        for (int ch = 0; ch < 2; ++ch) {
            const LONG v = LONG((tone + (int(rng() % 200) - 100) * 1e-5) * (ch ? -1 : 1) * 8388607.0);
            if (bits == 24) {
                bytes.insert(bytes.end(), {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16)});
            } else {
                bytes.insert(bytes.end(), {UCHAR(v >> 8), UCHAR(v >> 16)});
            }
        }
    }
    return bytes;
}

struct Host {
    StubAdapter adapter;
    StubTimer timer;
    KSPIN_LOCK lock{};
    KMUTEX mutex{};
    PCONVSTAGE stage = nullptr;
    CConvDspHost* host = nullptr;

    bool Open(ULONG rate, ULONG bits, bool engine, LONG room) {
        KeInitializeSpinLock(&lock);
        KeInitializeMutex(&mutex, 0);
        if (CreateConvDspHost(&adapter, &lock, &mutex, &timer, 4, &stage) != STATUS_SUCCESS) {
            return false;
        }
        host = static_cast<CConvDspHost*>(stage);
        if (room >= 0) {
            PCONVDSPCONTROL control = nullptr;
            stage->QueryInterface(IID_IConvDspControl, reinterpret_cast<PVOID*>(&control));
            ULONG setting[2] = {1, ULONG(room)};
            const NTSTATUS status = control->DolbyHeadphone(CONV_OP_SET, setting);
            control->Release();
            if (status != STATUS_SUCCESS) {
                return false;
            }
        }
        const WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, rate, rate * 2 * bits / 8, USHORT(2 * bits / 8),
                                     USHORT(bits),    0};
        if (stage->Open(2, &format) != STATUS_SUCCESS || stage->Start() != STATUS_SUCCESS) {
            return false;
        }
        if (!engine) {
            host->Engine()->Free();
        }
        return true;
    }
    ~Host() {
        if (stage != nullptr) {
            static_cast<IConvDspSource*>(host)->SetSource(nullptr);
            stage->Close();
            stage->Release();
        }
    }
};

// The pull path: narrowing and 96 -> 48 kHz, the engine off.
void BM_PullPath(benchmark::State& state) {
    Host host;
    if (!host.Open(96000, 24, false, -1)) {
        state.SkipWithError("the host did not open");
        return;
    }
    LoopSource source(Signal(96000, 24));
    static_cast<IConvDspSource*>(host.host)->SetSource(&source);
    std::vector<UCHAR> work(0x50000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(host.host->PullAndProcess(work.data(), kTickFrames));
    }
    state.SetItemsProcessed(state.iterations() * kTickFrames * 2);  // stream frames
}
BENCHMARK(BM_PullPath);

// The same work done by the peer: the same narrowing, then libsoxr.
void BM_SoxrPeer(benchmark::State& state) {
    const std::vector<UCHAR> signal = Signal(96000, 24);
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
    soxr_t soxr = soxr_create(96000, 48000, 2, &error, &io, &quality, nullptr);
    if (soxr == nullptr) {
        state.SkipWithError("soxr_create failed");
        return;
    }
    const size_t inFrames = kTickFrames * 2;
    std::vector<SHORT> narrowed(inFrames * 2);
    std::vector<SHORT> out(kTickFrames * 2 + 64);
    size_t at = 0;
    const size_t frames = signal.size() / 6;
    for (auto _ : state) {
        for (size_t i = 0; i < inFrames * 2; ++i) {
            const UCHAR* sample = &signal[((at + i / 2) % frames) * 6 + (i % 2) * 3];
            narrowed[i] = SHORT(sample[1] | (sample[2] << 8));
        }
        at = (at + inFrames) % frames;
        size_t used = 0;
        size_t done = 0;
        soxr_process(soxr, narrowed.data(), inFrames, &used, out.data(), out.size() / 2, &done);
        benchmark::DoNotOptimize(out.data());
    }
    soxr_delete(soxr);
    state.SetItemsProcessed(state.iterations() * inFrames);
}
BENCHMARK(BM_SoxrPeer);

// The whole tick with the headphone virtualizer (room 1) on; arg: the
// stream's rate (48 kHz 16-bit, or 96 kHz 24-bit through the converter).
void BM_TickHeadphone(benchmark::State& state) {
    const ULONG rate = ULONG(state.range(0));
    const ULONG bits = rate == 48000 ? 16 : 24;
    Host host;
    if (!host.Open(rate, bits, true, 1)) {
        state.SkipWithError("the host did not open with the headphone on (filter file?)");
        return;
    }
    LoopSource source(Signal(rate, bits));
    static_cast<IConvDspSource*>(host.host)->SetSource(&source);
    std::vector<UCHAR> work(0x50000);
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(host.host->PullAndProcess(work.data(), kTickFrames));
        total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }
    const double mean = total / double(state.iterations());
    state.counters["mean_us"] = mean;
    state.counters["rtf"] = 2000.0 / mean;  // a tick is 2 ms of output
}
BENCHMARK(BM_TickHeadphone)->Arg(48000)->Arg(96000);

}  // namespace

int main(int argc, char** argv) {
    // The engine loads the filter file from the machine's System folder.
    const auto root = std::filesystem::temp_directory_path() / ("convpath-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "windows" / "System");
    std::filesystem::copy_file(std::string(FILTER_FILE_DIR) + "/LxiFltr_TiveoX.dll",
                               root / "windows" / "System" / "LxiFltr_TiveoX.dll");
    wdk::SetMachineRoots({root.string(), (root / "windows").string(), ""});
    RunWithTable(argc, argv, [](const BenchCpuTimes& times) {
        SummarisePairs("convpath", times, {{"pull path", "BM_PullPath", "BM_SoxrPeer", "soxr"}});
    });
    std::filesystem::remove_all(root);
    return 0;
}
