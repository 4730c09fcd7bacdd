// The capture router's 2 ms tick with the chip capturing 96 kHz 32-bit
// stereo: the tick moves what the chip wrote into the router's ring, runs the
// recording level and delivers the piece to a primary client, to two capture
// streams converting to 44.1 and 48 kHz 16-bit and to the capture tap, which
// converts to 48 kHz 16-bit and feeds its internal render stream. The peer
// makes the same copies and the same three conversions with libsoxr (medium
// quality), on the same frames in the same run. The table at the end gives
// the ratio (peer time / ours).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <soxr.h>

#include "BenchReport.h"
#include "BenchStandIns.h"
#include "capturerouter.h"
#include "capturestream.h"
#include "capturetap.h"
#include "nodelist.h"

namespace {

constexpr ULONG kRate = 96000;
constexpr ULONG kTickFrames = kRate / 500;  // 2 ms
constexpr ULONG kFrameBytes = 8;            // 32-bit stereo
constexpr ULONG kTickBytes = kTickFrames * kFrameBytes;
constexpr ULONG kTapTickBytes = 48000 / 500 * 4;  // the tap's stream: 48 kHz 16-bit stereo
constexpr ULONG kRecordSource = 23;
constexpr ULONG kLineIn = 2;

constexpr ULONG kDmaBytes = 0x10000;

// The chip's capture engine: it delivers 96 kHz 32-bit stereo (the bench
// moves its position 2 ms a tick), under a device object with the periodic
// timer.
class BenchAdapter : public CBenchAdapter {
public:
    STDMETHODIMP_(NTSTATUS) NewStreamEngine(STREAM_ENGINE_REQUEST* Request, IStreamEngine** Engine) override {
        Request->Format = {WAVE_FORMAT_PCM, 2, kRate, kRate * kFrameBytes, kFrameBytes, 32, 0};
        *Engine = &engine;
        return STATUS_SUCCESS;
    }

    CBenchStreamEngine engine{kDmaBytes};
};

// The tap's internal render stream as the engine would play it: its position
// moves 2 ms of 48 kHz 16-bit stereo at each Advance.
class BenchTapStream : public IMiniportWaveCyclicStream {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID* Object) override {
        *Object = IsEqualGUIDAligned(Iid, IID_IMiniportWaveCyclicStream) ? static_cast<PVOID>(this) : NULL;
        return *Object != NULL ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG Interval, PULONG) override { return Interval; }
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) GetPosition(PULONG Position) override {
        *Position = position;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) NormalizePhysicalPosition(PLONGLONG) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(void) Silence(PVOID, ULONG) override {}

    VOID Advance() { position += kTapTickBytes; }

    CBenchDma dma{kDmaBytes};
    ULONG position = 0;
};

// The miniport as the tap reaches it: its internal render stream.
class BenchMiniport : public CBenchMiniport {
public:
    STDMETHODIMP_(NTSTATUS)
    NewInternalStream(PUNKNOWN* Stream, PDMACHANNEL* Channel, PSERVICEGROUP* Group, PWAVEFORMATEX, BOOLEAN, ULONG,
                      ULONG_PTR) override {
        *Stream = reinterpret_cast<PUNKNOWN>(static_cast<IMiniportWaveCyclicStream*>(&tap));
        *Channel = &tap.dma;
        group->AddRef();
        *Group = group;
        return STATUS_SUCCESS;
    }

    BenchTapStream tap;
    PSERVICEGROUP group = NULL;
};

// The primary client: it keeps the last piece it was handed.
class PrimarySink : public ICaptureSink {
public:
    VOID OnData(PUCHAR Data, ULONG Bytes) override {
        const ULONG piece = Bytes < sizeof(last) ? Bytes : ULONG(sizeof(last));
        std::memcpy(last, Data, piece);
        received += Bytes;
    }
    NTSTATUS OnFormatChange(const WAVEFORMATEX*) override { return STATUS_SUCCESS; }
    UCHAR last[CAPTURE_RING_BYTES];
    ULONGLONG received = 0;
};

// What the chip records: a tone and a little noise, 24 bits in 32-bit words,
// enough for the DMA ring.
std::vector<UCHAR> Recorded(ULONG bytes) {
    std::vector<UCHAR> data(bytes);
    std::mt19937 rng(7);
    for (ULONG n = 0; n < bytes / kFrameBytes; ++n) {
        const double tone = 0.4 * std::sin(2 * M_PI * 997.0 * n / kRate);
        for (int ch = 0; ch < 2; ++ch) {
            const double value = tone * (ch ? -1 : 1) + (int(rng() % 200) - 100) * 1e-5;
            const INT32 sample = INT32(value * 8388607.0) * 256;
            std::memcpy(&data[n * kFrameBytes + ch * 4], &sample, 4);
        }
    }
    return data;
}

WAVEFORMATEX Pcm16(ULONG rate) {
    return {WAVE_FORMAT_PCM, 2, rate, rate * 4, 4, 16, 0};
}

// The router with its four clients, running.
struct Road {
    BenchAdapter adapter;
    KMUTEX mutex{};
    PSERVICEGROUP group = NULL;
    BenchMiniport miniport;
    CNodeValueStore* store = NULL;
    CCaptureRouter* router = NULL;
    PCAPTURECONTROL control = NULL;
    CCaptureStream* streams[2] = {};
    CCaptureTap* tap = NULL;
    PrimarySink primary;
    BOOLEAN primaryStarted = FALSE;

    bool Open() {
        KeInitializeMutex(&mutex, 0);
        if (!NT_SUCCESS(PcNewServiceGroup(&group, NULL))) {
            return false;
        }
        miniport.group = group;
        const CAPTURE_OWNER owner = {&mutex, &adapter, NULL, NULL, NULL, NULL};
        router = new (NonPagedPool, 'BpaC') CCaptureRouter(NULL, &owner);
        router->NonDelegatingAddRef();
        if (!NT_SUCCESS(router->Init()) ||
            !NT_SUCCESS(router->QueryInterface(IID_ICaptureControl, reinterpret_cast<PVOID*>(&control)))) {
            return false;
        }
        WAVEFORMATEX marked = Pcm16(48000);
        marked.wFormatTag = CAPTURE_TAG_PRIMARY;
        if (!NT_SUCCESS(router->RegisterStream(&primary, &marked)) || marked.nSamplesPerSec != kRate ||
            !NT_SUCCESS(control->StreamStarted(&primary))) {
            return false;
        }
        primaryStarted = TRUE;
        std::vector<UCHAR> recorded = Recorded(CAPTURE_RING_BYTES);
        std::memcpy(adapter.engine.dma.SystemAddress(), recorded.data(), recorded.size());

        const ULONG rates[2] = {44100, 48000};
        for (int i = 0; i < 2; ++i) {
            streams[i] = new (NonPagedPool, 'BpaC') CCaptureStream(NULL);
            streams[i]->NonDelegatingAddRef();
            const CAPTURE_STREAM_OWNER streamOwner = {&miniport, group, adapter.GetDeviceObject(),
                                                      static_cast<PCAPTUREROUTER>(router), NULL};
            const WAVEFORMATEX format = Pcm16(rates[i]);
            if (!NT_SUCCESS(streams[i]->Init(&streamOwner, &format)) ||
                !NT_SUCCESS(streams[i]->SetState(KSSTATE_RUN))) {
                return false;
            }
        }

        store = CNodeValueStore::Create(adapter.GetDeviceObject(), 0);
        if (store == NULL || !NT_SUCCESS(store->AddRecord(kRecordSource, kRecordSource, NULL, kLineIn))) {
            return false;
        }
        const CAPTURE_TAP_OWNER tapOwner = {&miniport, store, static_cast<PCAPTUREROUTER>(router)};
        tap = CCaptureTap::Create(&tapOwner);
        const WAVEFORMATEX tapFormat = Pcm16(48000);
        return tap != NULL && NT_SUCCESS(tap->Open(&tapFormat));
    }

    VOID Tick() {
        adapter.engine.position += kTickBytes;
        miniport.tap.Advance();
        control->Tick();
    }

    ~Road() {
        CCaptureTap::Destroy(tap);
        for (CCaptureStream* stream : streams) {
            if (stream != NULL) {
                stream->SetState(KSSTATE_STOP);
                stream->NonDelegatingRelease();
            }
        }
        if (router != NULL) {
            if (primaryStarted) {
                control->StreamStopped(&primary);
            }
            router->UnregisterStream(&primary);
            if (control != NULL) {
                control->Release();
            }
            router->NonDelegatingRelease();
        }
        if (store != NULL) {
            CNodeValueStore::Destroy(store);
        }
        if (group != NULL) {
            group->Release();
        }
    }
};

void BM_RouterTick(benchmark::State& state) {
    Road road;
    if (!road.Open()) {
        state.SkipWithError("the capture road did not open");
        return;
    }
    // The first tick after a start only fixes where the tap's stream is.
    road.Tick();
    road.Tick();
    ULONG written[2] = {};
    road.streams[0]->GetPosition(&written[0]);
    road.streams[1]->GetPosition(&written[1]);
    if (road.primary.received == 0 || written[0] == 0 || written[1] == 0) {
        state.SkipWithError("a client received nothing");
        return;
    }
    for (auto _ : state) {
        road.Tick();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kTickFrames);
}
BENCHMARK(BM_RouterTick);

// The same work done by the peer: the copy into the ring and to the primary
// client, and libsoxr's three conversions of the tick's frames.
void BM_SoxrPeer(benchmark::State& state) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT32_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
    soxr_t converters[3] = {soxr_create(kRate, 44100, 2, &error, &io, &quality, nullptr),
                            soxr_create(kRate, 48000, 2, &error, &io, &quality, nullptr),
                            soxr_create(kRate, 48000, 2, &error, &io, &quality, nullptr)};
    for (soxr_t soxr : converters) {
        if (soxr == nullptr) {
            state.SkipWithError("soxr_create failed");
            return;
        }
    }
    const std::vector<UCHAR> dma = Recorded(CAPTURE_RING_BYTES);
    std::vector<UCHAR> ring(CAPTURE_RING_BYTES);
    std::vector<UCHAR> primary(CAPTURE_RING_BYTES);
    std::vector<SHORT> out(kTickFrames * 2 + 64);
    std::vector<UCHAR> tapStream(kTapTickBytes);
    ULONG at = 0;
    for (auto _ : state) {
        const ULONG start = at;
        for (ULONG done = 0; done < kTickBytes;) {
            const ULONG piece = std::min(kTickBytes - done, CAPTURE_RING_BYTES - at);
            std::memcpy(ring.data() + at, dma.data() + at, piece);
            at = (at + piece) % CAPTURE_RING_BYTES;
            done += piece;
        }
        const ULONG first = std::min(kTickBytes, CAPTURE_RING_BYTES - start);
        std::memcpy(primary.data(), ring.data() + start, first);
        for (soxr_t soxr : converters) {
            size_t used = 0;
            size_t done = 0;
            soxr_process(soxr, ring.data() + start, first / kFrameBytes, &used, out.data(), out.size() / 2, &done);
            if (first < kTickBytes) {
                soxr_process(soxr, ring.data(), (kTickBytes - first) / kFrameBytes, &used, out.data(), out.size() / 2,
                             &done);
            }
            benchmark::DoNotOptimize(out.data());
        }
        std::memcpy(tapStream.data(), out.data(), kTapTickBytes);
        benchmark::DoNotOptimize(primary.data());
        benchmark::DoNotOptimize(tapStream.data());
    }
    for (soxr_t soxr : converters) {
        soxr_delete(soxr);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kTickFrames);
}
BENCHMARK(BM_SoxrPeer);

// The table after the runs: ours and the peer, per 2 ms tick and per second,
// and the ratio (peer time / ours).
void PrintRatio(const BenchCpuTimes& times) {
    const double ours = CpuTimeOf(times, "BM_RouterTick");
    const double peer = CpuTimeOf(times, "BM_SoxrPeer");
    if (ours == 0 || peer == 0) {
        return;
    }
    const BenchFigures ratios = SpeedRatios(times, "BM_RouterTick", "BM_SoxrPeer");
    std::printf("\n%-48s %10s %16s %10s\n", "96 kHz 32-bit -> 44.1/48/48 kHz 16-bit + primary", "us/2 ms", "CPU ms/s",
                "ratio");
    std::printf("%-48s %10.2f %16.3f %10.2f\n", "router tick (level, streams, tap, primary)", ours / 1e3,
                ours * 500 / 1e6, BenchMedian(ratios));
    std::printf("%-48s %10.2f %16.3f %10.2f\n", "libsoxr medium peer", peer / 1e3, peer * 500 / 1e6, 1.0);
    BenchSummaryRow("capture", "router tick", "soxr MQ", BenchRatio::Speed, ratios);
}

}  // namespace

int main(int argc, char** argv) {
    return RunWithTable(argc, argv, PrintRatio);
}
