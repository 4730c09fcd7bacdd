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
#include "EncoderStreamStandIns.h"
#include "wdk/sim.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

using encoderstream::Pcm;
using encoderstream::StandInUpstream;
using encoderstream::StandInWriter;
using encoderstream::Word;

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

class DtsStreamTest : public encoderstream::Fixture<CDtsEncoderStream> {
protected:
    NTSTATUS Create(USHORT bits = 16) { return Fixture::Create(Pcm(6, bits)); }
    void Build(USHORT bits = 16) { Fixture::Build(Pcm(6, bits)); }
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
        ExpectInit(Pcm(c.channels, c.bits, c.rate), c.status);
    }
}

TEST_F(DtsStreamTest, EveryPoolFailureInInitLeavesNoPool) {
    ExpectEveryPoolFailureInInitLeavesNoPool(Pcm(6, 32));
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
