// Stand-ins for the two neighbours of an S/PDIF encoder stream in the
// output chain, the output writer downstream and the engine output stream
// upstream, and the fixture that builds a stream between them.
#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "FxInterfaces.h"
#include "pooltag.h"
#include "wdk/sim.h"

namespace encoderstream {

// The writer as the encoder stream sees it: it opens, takes the stream as its
// source, attaches as the control and copies what the push path hands out.
class StandInWriter : public IAnalogOutput, public IFxAudioSink, public IOutputInfo, public IOutputSourceSlot {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Iid, PVOID* Object) override {
        if (IsEqualGUIDAligned(Iid, IID_IFxAudioSink)) {
            *Object = PVOID(static_cast<PFXAUDIOSINK>(this));
        } else if (IsEqualGUIDAligned(Iid, IID_IOutputInfo)) {
            *Object = PVOID(static_cast<POUTPUTINFO>(this));
        } else if (IsEqualGUIDAligned(Iid, IID_IOutputSourceSlot)) {
            *Object = PVOID(static_cast<POUTPUTSOURCESLOT>(this));
        } else {
            *Object = PVOID(static_cast<PANALOGOUTPUT>(this));
        }
        ++refs;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs); }

    STDMETHODIMP_(NTSTATUS) Open(const WAVEFORMATEX* Format) override {
        ++opens;
        format = *Format;
        if (NT_SUCCESS(openStatus)) {
            open = true;
        }
        return openStatus;
    }
    STDMETHODIMP_(NTSTATUS) Close() override {
        open = false;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) AttachSource(REFIID, PUNKNOWN Source) override {
        if (Source != nullptr) {
            element = reinterpret_cast<PFXAUDIOELEMENT>(Source);
            return element->SetSink(this);
        }
        if (element == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        PFXAUDIOELEMENT old = element;
        element = nullptr;
        return old->SetSink(nullptr);
    }
    STDMETHODIMP_(VOID) PowerChange(ULONG, ULONG) override {}

    STDMETHODIMP_(NTSTATUS) Start() override {
        ++starts;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Stop(ULONG) override {
        ++stops;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Write() override {
        PUCHAR spans[2] = {};
        ULONG bytes[2] = {};
        const NTSTATUS status = source->GetBuffers(&spans[0], &bytes[0], &spans[1], &bytes[1]);
        for (int i = 0; i < 2; ++i) {
            if (spans[i] != nullptr) {
                played.insert(played.end(), spans[i], spans[i] + bytes[i]);
            }
        }
        return status;
    }
    STDMETHODIMP_(NTSTATUS) GetQueued(PULONG Frames) override {
        *Frames = queued;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SetWritePosition(ULONG Frames) override {
        resyncFrames = Frames;
        return resyncStatus;
    }
    STDMETHODIMP_(BOOL) HasRoom(ULONG) override { return room; }
    STDMETHODIMP_(NTSTATUS) GetInfo(PVOID*, PULONG, PWAVEFORMATEX) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) GetWriteOffset(PULONG Bytes) override {
        *Bytes = writeOffset;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SetSource(PRINGSOURCE Source) override {
        source = Source;
        return STATUS_SUCCESS;
    }

    int refs = 0;
    int opens = 0;
    bool open = false;
    NTSTATUS openStatus = STATUS_SUCCESS;
    WAVEFORMATEX format{};
    PFXAUDIOELEMENT element = nullptr;
    PRINGSOURCE source = nullptr;
    std::vector<UCHAR> played;
    int starts = 0;
    int stops = 0;
    ULONG resyncFrames = 0;
    NTSTATUS resyncStatus = STATUS_SUCCESS;
    ULONG writeOffset = 0;
    ULONG queued = 0;
    BOOL room = TRUE;
};

// The engine output stream as the encoder stream sees it: it hands out the
// PCM queued for the next call, in one span or split in two, or renders it
// into a ring on the pull path.
class StandInUpstream : public IFxAudioElement, public IRingSource {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* Object) override {
        *Object = PVOID(static_cast<PFXAUDIOELEMENT>(this));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(NTSTATUS) SetSink(IFxAudioSink* Sink) override {
        sink = Sink;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetBuffers(PUCHAR* First, PULONG FirstBytes, PUCHAR* Second, PULONG SecondBytes) override {
        const ULONG half = split ? ULONG(next.size() / 2) & ~1u : ULONG(next.size());
        *First = next.data();
        *FirstBytes = half;
        *Second = next.data() + half;
        *SecondBytes = ULONG(next.size()) - half;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) FillBlock(PUCHAR Ring, ULONG RingSize, PULONG Position) override {
        return Render(Ring, RingSize, Position);
    }
    STDMETHODIMP_(NTSTATUS) FillSixChannel(PUCHAR Ring, ULONG RingSize, PULONG Position) override {
        return Render(Ring, RingSize, Position);
    }
    NTSTATUS Render(PUCHAR Ring, ULONG RingSize, PULONG Position) {
        for (UCHAR byte : next) {
            Ring[*Position] = byte;
            *Position = (*Position + 1) % RingSize;
        }
        return STATUS_SUCCESS;
    }

    IFxAudioSink* sink = nullptr;
    std::vector<UCHAR> next;
    bool split = false;
};

inline WAVEFORMATEX Pcm(USHORT channels, USHORT bits = 16, ULONG rate = 48000) {
    return {WAVE_FORMAT_PCM, channels, rate, rate * channels * bits / 8, USHORT(channels * bits / 8), bits, 0};
}

inline USHORT Word(const std::vector<UCHAR>& bytes, size_t offset) {
    return USHORT(bytes[offset] | bytes[offset + 1] << 8);
}

// A Stream between the stand-ins; every test ends with the writer's
// references all returned.
template <typename Stream>
class Fixture : public ::testing::Test {
protected:
    void TearDown() override {
        Destroy();
        EXPECT_EQ(writer.refs, 0) << "the writer's references are all returned";
    }

    NTSTATUS Create(WAVEFORMATEX format) {
        stream = new (NonPagedPool, PoolTag("VRND")) Stream(nullptr, &writer);
        stream->NonDelegatingAddRef();
        return stream->Open(&format);
    }
    // Init, then the chain's links in the order the engine output stream
    // makes them.
    void Build(const WAVEFORMATEX& format) {
        ASSERT_EQ(Create(format), STATUS_SUCCESS);
        ASSERT_EQ(Output()->AttachSource(IID_IFxAudioElement, reinterpret_cast<PUNKNOWN>(Element(&upstream))),
                  STATUS_SUCCESS);
        ASSERT_EQ(Slot()->SetSource(&upstream), STATUS_SUCCESS);
    }
    void Destroy() {
        if (stream != nullptr) {
            stream->NonDelegatingRelease();
            stream = nullptr;
        }
    }
    // Init on `format`: an accepted one opens the writer on 16-bit stereo
    // bursts at 48 kHz with the stream as its source, a refused one leaves
    // the writer unopened; either way teardown leaves no pool.
    void ExpectInit(const WAVEFORMATEX& format, NTSTATUS expected) {
        writer = StandInWriter();
        EXPECT_EQ(Create(format), expected);
        if (NT_SUCCESS(expected)) {
            EXPECT_EQ(writer.format.wFormatTag, WAVE_FORMAT_DOLBY_AC3_SPDIF);
            EXPECT_EQ(writer.format.nChannels, 2);
            EXPECT_EQ(writer.format.nSamplesPerSec, 48000u);
            EXPECT_EQ(writer.format.wBitsPerSample, 16);
            EXPECT_EQ(writer.source, static_cast<PRINGSOURCE>(stream));
        } else {
            EXPECT_EQ(writer.opens, 0) << "a refused format leaves the writer unopened";
        }
        Destroy();
        EXPECT_FALSE(writer.open);
        EXPECT_EQ(writer.source, nullptr);
        EXPECT_TRUE(wdk::OutstandingPool().empty());
    }

    // Fails the first, second, ... pool allocation of Init on `format`
    // until it gets through: each failure leaves only the stream object,
    // and nothing once it goes.
    void ExpectEveryPoolFailureInInitLeavesNoPool(const WAVEFORMATEX& format) {
        for (int failAt = 0;; ++failAt) {
            SCOPED_TRACE(failAt);
            writer = StandInWriter();
            int seen = 0;
            wdk::SetPoolAllocationFilter([&](POOL_TYPE, SIZE_T, ULONG Tag) {
                // The stream object itself is not Init's.
                return Tag == PoolTag("VRND") || seen++ != failAt;
            });
            const NTSTATUS status = Create(format);
            wdk::SetPoolAllocationFilter(nullptr);
            if (NT_SUCCESS(status)) {
                EXPECT_GE(failAt, 2) << "the encoder and the ring are both allocated";
                Destroy();
                break;
            }
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(writer.opens, 0);
            for (const wdk::PoolLeak& leak : wdk::OutstandingPool()) {
                EXPECT_EQ(leak.tag, PoolTag("VRND")) << "a failed Init keeps pool";
            }
            Destroy();
            const auto pool = wdk::OutstandingPool();
            EXPECT_TRUE(pool.empty()) << pool.size() << " tags still allocated";
        }
    }

    // Delivers PCM through one push: the writer's Write pulls it.
    NTSTATUS Push(std::vector<UCHAR> pcm) {
        upstream.next = std::move(pcm);
        return Sink()->Write();
    }

    static PFXAUDIOELEMENT Element(StandInUpstream* up) { return up; }
    PANALOGOUTPUT Output() { return stream; }
    PFXAUDIOSINK Sink() { return stream; }
    PFXAUDIOELEMENT Bus() { return stream; }
    POUTPUTSOURCESLOT Slot() { return stream; }
    POUTPUTINFO Info() { return stream; }
    ULONG Queued() {
        ULONG frames = 0;
        EXPECT_EQ(Sink()->GetQueued(&frames), STATUS_SUCCESS);
        return frames;
    }

    StandInWriter writer;
    StandInUpstream upstream;
    Stream* stream = nullptr;
};

}  // namespace encoderstream
