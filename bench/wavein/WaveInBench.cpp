// The wave-in device's delivery of one 2 ms render period: what the engine
// plays at 96 kHz in six 32-bit channels is pushed into the capture source,
// which keeps the first two channels, and the capture stream applies its gain
// (left -6 dB) and mute (right) and converts to the client's 48 kHz 16-bit
// stereo. The peer does the same reduction, gain and mute with a plain loop
// and the conversion with libsoxr (medium quality), on the same frames in the
// same run. The table at the end gives the ratio (peer time / ours).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <soxr.h>

#include "BenchReport.h"
#include "BenchStandIns.h"
#include "devicecontext.h"
#include "ks.h"
#include "timers.h"
#include "wavein.h"
#include "wdk/sim.h"

namespace {

constexpr ULONG kRate = 96000;
constexpr USHORT kChannels = 6;
constexpr ULONG kTickFrames = kRate / 500;  // 2 ms
constexpr ULONG kBlock = kChannels * 4;
constexpr float kLeftGain = 0.5011872f;  // -6 dB

// The port as the stream reaches it: only Notify is called.
class BenchPort : public IPortWaveCyclic {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Object) override {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS)
    NewRegistryKey(PREGISTRYKEY*, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(void) Notify(PSERVICEGROUP) override {}
    STDMETHODIMP_(NTSTATUS)
    NewSlaveDmaChannel(PDMACHANNELSLAVE*, PUNKNOWN, PRESOURCELIST, ULONG, ULONG, BOOLEAN, DMA_SPEED) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS)
    NewMasterDmaChannel(PDMACHANNEL*, PUNKNOWN, PRESOURCELIST, ULONG, BOOLEAN, BOOLEAN, DMA_WIDTH, DMA_SPEED) override {
        return STATUS_NOT_IMPLEMENTED;
    }
};

// The miniport as the stream reaches it: the client's format is taken as
// it stands.
class BenchMiniport : public CBenchMiniport {
public:
    STDMETHODIMP_(NTSTATUS) ValidateFormat(BOOLEAN, PKSDATAFORMAT DataFormat, PWAVEFORMATEX* WaveFormat) override {
        *WaveFormat = &reinterpret_cast<PKSDATAFORMAT_WAVEFORMATEX>(DataFormat)->WaveFormatEx;
        return STATUS_SUCCESS;
    }
};

// One second of what the engine plays: a tone and a little noise on every
// channel, in 32-bit samples.
std::vector<LONG> Played() {
    std::vector<LONG> samples;
    std::mt19937 rng(7);
    for (ULONG n = 0; n < kRate; ++n) {
        const double tone = 0.4 * std::sin(2 * M_PI * 997.0 * n / kRate);
        for (int ch = 0; ch < kChannels; ++ch) {
            samples.push_back(LONG((tone * (ch % 2 ? -1 : 1) + (int(rng() % 200) - 100) * 1e-5) * 2147483647.0));
        }
    }
    return samples;
}

// The device, its capture source and one running 48 kHz 16-bit stereo
// capture stream, fed the engine's format.
struct Road {
    DRIVER_OBJECT driver{};
    PDEVICE_OBJECT device = NULL;
    KMUTEX mutex{};
    PCAPTUREFEED feed = NULL;
    PSERVICEGROUP group = NULL;
    BenchPort port;
    BenchMiniport miniport;
    volatile FLOAT gain[2] = {kLeftGain, 1.0f};
    volatile ULONG mute[2] = {0, 1};
    volatile UCHAR captureOpen = 0;
    CWaveInStream* stream = NULL;

    bool Open() {
        KeInitializeMutex(&mutex, 0);
        IoCreateDevice(&driver, DEVICE_EXTENSION_SIZE, NULL, FILE_DEVICE_KS, 0, FALSE, &device);
        CTimerPeriodic::Create(&GetDeviceContext(device)->PeriodicTimer);
        if (!NT_SUCCESS(CWaveInCaptureSource::Create(&feed, device, &mutex)) ||
            !NT_SUCCESS(PcNewServiceGroup(&group, NULL))) {
            return false;
        }
        KSDATAFORMAT_WAVEFORMATEX format{};
        format.DataFormat.FormatSize = sizeof(format);
        format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        format.WaveFormatEx = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
        WAVEIN_STREAM_OWNER owner = {&miniport, &port, group, device, &mutex, feed, gain, mute, &captureOpen};
        stream = new (NonPagedPool, 'BwIW') CWaveInStream(NULL);
        stream->NonDelegatingAddRef();
        if (!NT_SUCCESS(stream->Init(&owner, TRUE, &format.DataFormat)) || !NT_SUCCESS(stream->SetState(KSSTATE_RUN))) {
            return false;
        }
        const WAVEFORMATEX played = {WAVE_FORMAT_PCM, kChannels, kRate, kRate * kBlock, kBlock, 32, 0};
        return NT_SUCCESS(feed->SetSourceFormat(&played));
    }
    ~Road() {
        if (stream != NULL) {
            stream->SetState(KSSTATE_STOP);
            stream->NonDelegatingRelease();
        }
        if (group != NULL) {
            group->Release();
        }
        if (feed != NULL) {
            feed->Release();
        }
        if (device != NULL) {
            GetDeviceContext(device)->PeriodicTimer->Release();
            IoDeleteDevice(device);
        }
    }
};

void BM_WaveInDelivery(benchmark::State& state) {
    Road road;
    if (!road.Open()) {
        state.SkipWithError("the wave-in road did not open");
        return;
    }
    std::vector<LONG> played = Played();
    // The stream records what it is handed: its position moves.
    road.feed->PushData(played.data(), kTickFrames * kBlock);
    ULONG position = 0;
    road.stream->GetPosition(&position);
    if (position == 0) {
        state.SkipWithError("the stream recorded nothing");
        return;
    }
    ULONG at = kTickFrames;
    for (auto _ : state) {
        road.feed->PushData(&played[size_t(at) * kChannels], kTickFrames * kBlock);
        at = (at + kTickFrames) % kRate;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kTickFrames);
}
BENCHMARK(BM_WaveInDelivery);

void BM_SoxrPeer(benchmark::State& state) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT32_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
    soxr_t soxr = soxr_create(kRate, 48000, 2, &error, &io, &quality, nullptr);
    if (soxr == nullptr) {
        state.SkipWithError("soxr_create failed");
        return;
    }
    std::vector<LONG> played = Played();
    std::vector<LONG> stereo(kTickFrames * 2);
    std::vector<SHORT> out(kTickFrames + 64);
    ULONG at = 0;
    for (auto _ : state) {
        const LONG* frame = &played[size_t(at) * kChannels];
        for (ULONG n = 0; n < kTickFrames; ++n, frame += kChannels) {
            const double left = double(frame[0]) * kLeftGain;
            stereo[2 * n] = LONG(std::lround(std::fmax(std::fmin(left, 2147483647.0), -2147483648.0)));
            stereo[2 * n + 1] = 0;
        }
        at = (at + kTickFrames) % kRate;
        size_t used = 0;
        size_t done = 0;
        soxr_process(soxr, stereo.data(), kTickFrames, &used, out.data(), out.size() / 2, &done);
        benchmark::DoNotOptimize(out.data());
    }
    soxr_delete(soxr);
    state.SetItemsProcessed(int64_t(state.iterations()) * kTickFrames);
}
BENCHMARK(BM_SoxrPeer);

// The table after the runs: ours and the peer, per 2 ms period and per
// second, and the ratio (peer time / ours).
void PrintRatio(const BenchCpuTimes& times) {
    const double ours = CpuTimeOf(times, "BM_WaveInDelivery");
    const double peer = CpuTimeOf(times, "BM_SoxrPeer");
    if (ours == 0 || peer == 0) {
        return;
    }
    const BenchFigures ratios = SpeedRatios(times, "BM_WaveInDelivery", "BM_SoxrPeer");
    std::printf("\n%-44s %10s %16s %10s\n", "96 kHz 32-bit 6 ch -> 48 kHz 16-bit stereo", "us/2 ms", "CPU ms/s",
                "ratio");
    std::printf("%-44s %10.2f %16.3f %10.2f\n", "wave-in delivery (source + OnData)", ours / 1e3, ours * 500 / 1e6,
                BenchMedian(ratios));
    std::printf("%-44s %10.2f %16.3f %10.2f\n", "libsoxr medium peer", peer / 1e3, peer * 500 / 1e6, 1.0);
    BenchSummaryRow("wave-in", "delivery, 96 kHz 6 ch to 48 kHz stereo", "soxr MQ", BenchRatio::Speed, ratios);
}

}  // namespace

int main(int argc, char** argv) {
    return RunWithTable(argc, argv, PrintRatio);
}
