// CDtsEncoderStream between stand-ins for the engine output stream and the
// output writer: format refusals, pool failures, the burst stream with its
// zero first frame and channels in place, the ring's accounting, Resync and
// the links.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "DtsEncoderStream.h"
#include "DtsPeer.h"
#include "wdk/sim.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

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

WAVEFORMATEX Pcm(USHORT channels, USHORT bits = 16, ULONG rate = 48000) {
    return {WAVE_FORMAT_PCM, channels, rate, rate * channels * bits / 8, USHORT(channels * bits / 8), bits, 0};
}

// Frames of 6-channel PCM in 16-bit or 32-bit containers, a sine of its own
// frequency in each channel that has one.
std::vector<UCHAR> Tones(USHORT bits, ULONG first, ULONG frames, const std::vector<double>& freq) {
    std::vector<UCHAR> bytes(size_t(frames) * 6 * (bits / 8));
    for (ULONG n = 0; n < frames; ++n) {
        for (ULONG ch = 0; ch < 6; ++ch) {
            const double v = freq[ch] > 0 ? 0.3 * std::sin(2 * kPi * freq[ch] * double(first + n) / 48000.0) : 0.0;
            const size_t at = size_t(n) * 6 + ch;
            if (bits == 16) {
                const SHORT s = SHORT(std::lround(v * 32767.0));
                std::memcpy(bytes.data() + at * 2, &s, 2);
            } else {
                const LONG s = LONG(std::lround(v * 2147483647.0));
                std::memcpy(bytes.data() + at * 4, &s, 4);
            }
        }
    }
    return bytes;
}

USHORT Word(const std::vector<UCHAR>& bytes, size_t offset) {
    return USHORT(bytes[offset] | bytes[offset + 1] << 8);
}

class DtsStreamTest : public ::testing::Test {
protected:
    void TearDown() override {
        Destroy();
        EXPECT_EQ(writer.refs, 0) << "the writer's references are all returned";
    }

    NTSTATUS Create(USHORT bits = 16) {
        stream = new (NonPagedPool, 'DNRV') CDtsEncoderStream(nullptr, &writer);
        stream->NonDelegatingAddRef();
        WAVEFORMATEX format = Pcm(6, bits);
        return stream->Open(&format);
    }
    void Build(USHORT bits = 16) {
        ASSERT_EQ(Create(bits), STATUS_SUCCESS);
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
    CDtsEncoderStream* stream = nullptr;
};

TEST_F(DtsStreamTest, InitTakesSixChannelsAtFortyEightKilohertzInSixteenOrThirtyTwoBits) {
    struct Case {
        USHORT channels, bits;
        ULONG rate;
        NTSTATUS status;
    } cases[] = {
        {6, 16, 48000, STATUS_SUCCESS},           {6, 32, 48000, STATUS_SUCCESS},
        {6, 24, 48000, STATUS_INVALID_PARAMETER}, {6, 8, 48000, STATUS_INVALID_PARAMETER},
        {2, 16, 48000, STATUS_INVALID_PARAMETER}, {8, 32, 48000, STATUS_INVALID_PARAMETER},
        {6, 16, 44100, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " ch " << c.bits << " bits " << c.rate);
        writer = StandInWriter();
        stream = new (NonPagedPool, 'DNRV') CDtsEncoderStream(nullptr, &writer);
        stream->NonDelegatingAddRef();
        WAVEFORMATEX format = Pcm(c.channels, c.bits, c.rate);
        EXPECT_EQ(stream->Open(&format), c.status);
        if (NT_SUCCESS(c.status)) {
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
}

TEST_F(DtsStreamTest, EveryPoolFailureInInitLeavesNoPool) {
    for (int failAt = 0;; ++failAt) {
        SCOPED_TRACE(failAt);
        writer = StandInWriter();
        stream = new (NonPagedPool, 'DNRV') CDtsEncoderStream(nullptr, &writer);
        stream->NonDelegatingAddRef();
        int seen = 0;
        wdk::SetPoolAllocationFilter([&](POOL_TYPE, SIZE_T, ULONG) { return seen++ != failAt; });
        WAVEFORMATEX format = Pcm(6, 32);
        const NTSTATUS status = stream->Open(&format);
        wdk::SetPoolAllocationFilter(nullptr);
        if (NT_SUCCESS(status)) {
            EXPECT_GE(failAt, 2) << "the encoder and the ring are both allocated";
            Destroy();
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(writer.opens, 0);
        // Only the stream object itself is left before it goes.
        for (const wdk::PoolLeak& leak : wdk::OutstandingPool()) {
            EXPECT_EQ(leak.tag, ULONG('DNRV')) << "a failed Init keeps pool";
        }
        Destroy();
        const auto pool = wdk::OutstandingPool();
        EXPECT_TRUE(pool.empty()) << pool.size() << " tags still allocated";
    }
}

// A tone in each input channel, in 2 ms calls and in uneven late ones: the
// first 512 frames give a zero burst period, then every 2048 bytes is a
// burst whose frame decodes with each tone in its own channel.
TEST_F(DtsStreamTest, BurstsFollowAZeroFirstFrameWithChannelsInPlace) {
    const std::vector<double> tones = {500, 700, 900, 60, 1300, 1500};  // FL FR FC LFE BL BR
    struct Case {
        USHORT bits;
        std::vector<ULONG> calls;  // frames per call, repeated
    } cases[] = {{16, {96}}, {32, {96}}, {16, {480, 512, 96, 300, 17}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, first call " << c.calls[0]);
        writer = StandInWriter();
        Build(c.bits);
        const ULONG frames = 512 * 40;
        for (ULONG n = 0, call = 0; n < frames; ++call) {
            const ULONG count = std::min(c.calls[call % c.calls.size()], frames - n);
            ASSERT_EQ(Push(Tones(c.bits, n, count, tones)), STATUS_SUCCESS);
            n += count;
        }
        EXPECT_EQ(stream->DroppedFrames(), 0u);
        const std::vector<UCHAR>& out = writer.played;
        ASSERT_EQ(out.size(), size_t(frames) * 4) << "one output frame per input frame";
        for (size_t i = 0; i < DTS_BURST_BYTES; ++i) {
            ASSERT_EQ(out[i], 0) << "byte " << i << " of the first frame";
        }
        std::vector<uint8_t> elementary;
        for (size_t burst = DTS_BURST_BYTES; burst < out.size(); burst += DTS_BURST_BYTES) {
            ASSERT_EQ(Word(out, burst), 0xF872);
            ASSERT_EQ(Word(out, burst + 2), 0x4E1F);
            ASSERT_EQ(Word(out, burst + 4), 11);
            ASSERT_EQ(Word(out, burst + 6), 16248);
            const auto frame = dtspeer::FrameOf(out.data() + burst);
            elementary.insert(elementary.end(), frame.begin(), frame.end());
        }
        const dtspeer::Decoded decoded = dtspeer::DecodeAvcodec(elementary);
        ASSERT_EQ(decoded.errors, 0);
        ASSERT_EQ(decoded.frames, 39);
        for (int tone = 0; tone < 6; ++tone) {
            // Each channel's strongest frequency is its own tone.
            const auto& pcm = decoded.pcm[size_t(tone)];
            double best = 0.0, bestLevel = -1.0;
            for (double f : tones) {
                double re = 0.0, im = 0.0;
                for (size_t n = 4096; n < 4096 + 9600; ++n) {
                    re += pcm[n] * std::cos(2 * kPi * f * double(n) / 48000.0);
                    im += pcm[n] * std::sin(2 * kPi * f * double(n) / 48000.0);
                }
                if (re * re + im * im > bestLevel) {
                    bestLevel = re * re + im * im;
                    best = f;
                }
            }
            EXPECT_EQ(best, tones[size_t(tone)]) << "channel " << tone;
        }
        Destroy();
    }
}

TEST_F(DtsStreamTest, FramesEncodeOnceFiveHundredTwelveWaitAndThePositionCountsTheRest) {
    Build(32);
    upstream.split = true;
    ASSERT_EQ(Push(Tones(32, 0, 300, {500, 0, 0, 0, 0, 0})), STATUS_SUCCESS);
    EXPECT_EQ(Queued(), 300u);
    writer.queued = 1000;
    EXPECT_EQ(Queued(), 1300u) << "the position counts what the writer holds too";
    writer.queued = 0;
    ULONG offset = 0;
    EXPECT_EQ(Info()->GetWriteOffset(&offset), STATUS_SUCCESS);
    EXPECT_EQ(offset, 300u * 24);
    ASSERT_EQ(Push(Tones(32, 300, 300, {500, 0, 0, 0, 0, 0})), STATUS_SUCCESS);
    EXPECT_EQ(Queued(), 88u);
    EXPECT_EQ(writer.played.size(), 600u * 4);
    EXPECT_EQ(Word(writer.played, 2048), 0xF872) << "the first frame is handed out from frame 512 on";
}

TEST_F(DtsStreamTest, AnOverfullPushKeepsUnreadFramesAndDropsTheRest) {
    Build(16);
    const std::vector<double> tone = {500, 0, 0, 0, 0, 0};
    // 2100 frames into a 2048-frame ring: 52 dropped, one frame encoded;
    // each later call encodes one more.
    ASSERT_EQ(Push(Tones(16, 0, 2100, tone)), STATUS_SUCCESS);
    EXPECT_EQ(stream->DroppedFrames(), 52u);
    EXPECT_EQ(Queued(), 2048u - 512);
    EXPECT_EQ(writer.played.size(), size_t(DTS_STREAM_BURST_RING)) << "one call hands out at most the burst ring";
    EXPECT_TRUE(Sink()->HasRoom(512));
    EXPECT_FALSE(Sink()->HasRoom(513));
    while (Queued() >= 512) {
        ASSERT_EQ(Push({}), STATUS_SUCCESS);
    }
    EXPECT_EQ(Queued(), 0u);
}

TEST_F(DtsStreamTest, ResyncPassesTheFramesOnAndDropsBufferedPcm) {
    Build(16);
    ASSERT_EQ(Push(Tones(16, 0, 200, {500, 0, 0, 0, 0, 0})), STATUS_SUCCESS);
    writer.resyncStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(Sink()->SetWritePosition(77), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Queued(), 200u) << "a refused resync changes nothing";
    writer.resyncStatus = STATUS_SUCCESS;
    EXPECT_EQ(Sink()->SetWritePosition(77), STATUS_SUCCESS);
    EXPECT_EQ(writer.resyncFrames, 77u);
    EXPECT_EQ(Queued(), 0u);
    ULONG offset = 0;
    Info()->GetWriteOffset(&offset);
    EXPECT_EQ(offset, 200u * 12) << "the ring goes on from where it was written";
    EXPECT_TRUE(Sink()->HasRoom(2048));
}

TEST_F(DtsStreamTest, LinksAreSetOnceAndClearedOnceAndNothingIsPulled) {
    StandInUpstream other;
    ASSERT_EQ(Create(), STATUS_SUCCESS);
    PUNKNOWN up = reinterpret_cast<PUNKNOWN>(Element(&upstream));
    EXPECT_EQ(Output()->AttachSource(IID_IFxAudioSink, up), STATUS_UNSUCCESSFUL) << "only the element's IID";
    EXPECT_EQ(Output()->AttachSource(IID_IFxAudioElement, NULL), STATUS_UNSUCCESSFUL) << "nothing to disconnect";
    EXPECT_EQ(Output()->AttachSource(IID_IFxAudioElement, up), STATUS_SUCCESS);
    EXPECT_EQ(upstream.sink, static_cast<PFXAUDIOSINK>(stream));
    EXPECT_EQ(writer.element, static_cast<PFXAUDIOELEMENT>(stream));
    EXPECT_EQ(Output()->AttachSource(IID_IFxAudioElement, reinterpret_cast<PUNKNOWN>(Element(&other))),
              STATUS_UNSUCCESSFUL)
        << "connect twice";
    EXPECT_EQ(other.sink, nullptr);
    EXPECT_EQ(Bus()->SetSink(&writer), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Slot()->SetSource(&upstream), STATUS_SUCCESS);
    EXPECT_EQ(Slot()->SetSource(&other), STATUS_UNSUCCESSFUL);

    std::vector<UCHAR> buffer(4096);
    ULONG position = 0;
    EXPECT_EQ(Bus()->FillBlock(buffer.data(), ULONG(buffer.size()), &position), STATUS_NOT_IMPLEMENTED);

    EXPECT_EQ(Sink()->Start(), STATUS_SUCCESS);
    EXPECT_EQ(Sink()->Stop(0), STATUS_SUCCESS);
    EXPECT_EQ(writer.starts, 1);
    EXPECT_EQ(writer.stops, 1);

    EXPECT_EQ(Output()->AttachSource(IID_IFxAudioElement, NULL), STATUS_SUCCESS);
    EXPECT_EQ(upstream.sink, nullptr);
    EXPECT_EQ(writer.element, nullptr);
    ULONG frames = 5;
    EXPECT_EQ(Sink()->GetQueued(&frames), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(Sink()->Start(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Sink()->SetWritePosition(0), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(Sink()->HasRoom(1));
    PUCHAR a, b;
    ULONG na, nb;
    EXPECT_EQ(stream->GetBuffers(&a, &na, &b, &nb), STATUS_UNSUCCESSFUL) << "no data without an upstream";
}

TEST_F(DtsStreamTest, UninitFreesTheEncoderAndNoDataCallFollows) {
    Build(16);
    ASSERT_EQ(Push(Tones(16, 0, 600, {500, 0, 0, 0, 0, 0})), STATUS_SUCCESS);
    EXPECT_EQ(Output()->Close(), STATUS_SUCCESS);
    EXPECT_FALSE(writer.open);
    upstream.next = Tones(16, 600, 600, {500, 0, 0, 0, 0, 0});
    PUCHAR a, b;
    ULONG na, nb;
    EXPECT_EQ(stream->GetBuffers(&a, &na, &b, &nb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(na + nb, 0u);
}

}  // namespace
