// The copy tick of a wave stream on a physical playback engine at 192 kHz,
// 8 channels, 24 bits: each tick moves 2 ms of the stream's buffer into the
// engine's ring and widens it to the chip's 32-bit words. The peer copies the
// same bytes with memcpy, round the same ring, in the same run. The table at
// the end gives the tick's CPU time per second of playback and its share of
// the 2 ms period.
#include <cstdio>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchReport.h"
#include "BenchStandIns.h"
#include "wavestream.h"

namespace {

constexpr ULONG kRate = 192000;
constexpr USHORT kChannels = 8;
constexpr USHORT kBits = 24;
constexpr ULONG kBlockAlign = kChannels * kBits / 8;
constexpr ULONG kRingBytes = kRate * kBlockAlign / 20;   // 50 ms
constexpr ULONG kTickBytes = kRate / 500 * kBlockAlign;  // 2 ms
constexpr ULONG kWideRingBytes = kRingBytes / 3 * 4;
constexpr ULONG kWideTickBytes = kTickBytes / 3 * 4;

// The chip as the engine sees it: register writes go nowhere, and the
// channel's current address moves 2 ms at each tick.
class BenchHost : public IDmaEngineHost {
public:
    NTSTATUS EngineWriteByte(UCHAR, UCHAR, UCHAR) override { return STATUS_SUCCESS; }
    VOID EngineSetAsioMode(UCHAR, BOOLEAN) override {}
    NTSTATUS EngineWriteWord(UCHAR, USHORT) override { return STATUS_SUCCESS; }
    NTSTATUS EngineWriteDword(UCHAR, ULONG) override { return STATUS_SUCCESS; }
    UCHAR EngineReadByte(UCHAR) override { return 0; }
    ULONG EngineReadDword(UCHAR) override { return m_ulCurrent; }
    VOID UpdateRegC0() override {}
    PDMA_ENGINE_FLAGS EngineFlags() override { return &m_Flags; }
    BOOLEAN CaptureSilenced() override { return FALSE; }
    UCHAR EngineDmaMode(BOOLEAN) override { return 0; }
    NTSTATUS ProgramEngineFormat(UCHAR, BOOLEAN, const WAVEFORMATEX*) override { return STATUS_SUCCESS; }

    VOID Advance() { m_ulCurrent = (m_ulCurrent + kWideTickBytes) % kWideRingBytes; }

private:
    ULONG m_ulCurrent = 0;
    DMA_ENGINE_FLAGS m_Flags{};
};

// The adapter with one physical playback engine on the bench host.
class BenchAdapter : public CBenchAdapter {
public:
    BenchAdapter() {
        NewHalDmaEngine(&m_Host, FALSE, &m_pEngine);
        m_pEngine->Init(NULL);
    }
    ~BenchAdapter() override { m_pEngine->Release(); }
    STDMETHODIMP_(NTSTATUS) NewStreamEngine(STREAM_ENGINE_REQUEST* Request, IStreamEngine** Engine) override {
        *Engine = m_pEngine;
        return m_pEngine->Open(&Request->Format, FALSE, FALSE, NULL);
    }

    BenchHost m_Host;

private:
    PSTREAMENGINE m_pEngine = NULL;
};

WAVEFORMATEX Format() {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = kChannels;
    format.nSamplesPerSec = kRate;
    format.wBitsPerSample = kBits;
    format.nBlockAlign = kBlockAlign;
    format.nAvgBytesPerSec = kRate * kBlockAlign;
    return format;
}

void CopyTick(benchmark::State& state) {
    BenchAdapter adapter;
    CBenchMiniport miniport;  // only the service-group notification is called
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    volatile ULONG silence = 0;
    auto stream = new (NonPagedPool, 'wNcP') CWaveStream(NULL);
    stream->NonDelegatingAddRef();
    WAVE_STREAM_OWNER owner = {&miniport, &mutex, NULL, NULL, &silence};
    const WAVEFORMATEX format = Format();
    if (!NT_SUCCESS(stream->Init(&owner, &format, &adapter, {STREAM_ENGINE_KIND_ANALOG, FALSE}, 0, kRingBytes)) ||
        !NT_SUCCESS(stream->SetState(KSSTATE_RUN))) {
        state.SkipWithError("the stream did not start");
        stream->NonDelegatingRelease();
        return;
    }
    // Something to copy: the port's data, in the buffer the stream hands the
    // port as its DMA channel.
    PDMACHANNEL channel = NULL;
    stream->NonDelegatingQueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&channel));
    std::memset(channel->SystemAddress(), 0x5A, kRingBytes);
    channel->Release();
    for (auto _ : state) {
        adapter.m_Host.Advance();
        CWaveStream::CopyTick(stream, NULL, 0);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kTickBytes);
    stream->SetState(KSSTATE_STOP);
    stream->NonDelegatingRelease();
}

void MemcpyPeer(benchmark::State& state) {
    std::vector<UCHAR> source(kRingBytes, 0x5A);
    std::vector<UCHAR> ring(kRingBytes);
    ULONG offset = 0;
    for (auto _ : state) {
        ULONG done = 0;
        while (done < kTickBytes) {
            const ULONG piece = std::min(kTickBytes - done, kRingBytes - offset);
            std::memcpy(ring.data() + offset, source.data() + offset, piece);
            offset = (offset + piece) % kRingBytes;
            done += piece;
        }
        benchmark::DoNotOptimize(ring.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kTickBytes);
}

BENCHMARK(CopyTick);
BENCHMARK(MemcpyPeer);

// The table after the runs: the tick's CPU time per tick, per second played
// and as a share of the 2 ms period, beside memcpy's.
void PrintTable(const BenchCpuTimes& times) {
    const double tick = CpuTimeOf(times, "CopyTick");
    const double peer = CpuTimeOf(times, "MemcpyPeer");
    if (tick == 0 || peer == 0) {
        return;
    }
    const BenchFigures ratios = TimeRatios(times, "CopyTick", "MemcpyPeer");
    std::printf("\n%-34s %10s %16s %14s %10s\n", "192 kHz, 8 channels, 24 bits", "us/tick", "CPU ms/s played",
                "of 2 ms period", "vs memcpy");
    std::printf("%-34s %10.2f %16.3f %13.2f%% %10.2f\n", "copy tick", tick / 1e3, tick * 500 / 1e6, tick / 2e6 * 100,
                BenchMedian(ratios));
    std::printf("%-34s %10.2f %16.3f %13.2f%% %10.2f\n", "memcpy of the same bytes", peer / 1e3, peer * 500 / 1e6,
                peer / 2e6 * 100, 1.0);
    BenchSummaryRow("copy tick", "192 kHz, 8 channels, 24 bits", "memcpy", BenchRatio::Floor, ratios);
}

}  // namespace

int main(int argc, char** argv) {
    wdk::clock::SetMode(wdk::clock::Mode::Virtual);
    return RunWithTable(argc, argv, PrintTable);
}
