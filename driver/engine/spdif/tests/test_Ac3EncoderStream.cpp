// CAc3EncoderStream between stand-ins for the engine output stream and the
// output writer: format refusals, pool failures, the burst stream and its
// channel layout, the ring's accounting on both data paths, and the links.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

#include "Ac3Checker.h"
#include "Ac3EncoderStream.h"
#include "EncoderStreamStandIns.h"
#include "wdk/sim.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

using encoderstream::Pcm;
using encoderstream::StandInUpstream;
using encoderstream::StandInWriter;
using encoderstream::Word;

// Frames of 16-bit PCM, a sine of its own frequency in each listed channel.
std::vector<UCHAR> Tones(ULONG channels, ULONG first, ULONG frames, const std::vector<double>& freq) {
    std::vector<SHORT> samples(size_t(frames) * channels, 0);
    for (ULONG n = 0; n < frames; ++n) {
        for (ULONG ch = 0; ch < channels; ++ch) {
            if (freq[ch] > 0) {
                samples[size_t(n) * channels + ch] =
                    SHORT(std::lround(12000 * std::sin(2 * kPi * freq[ch] * double(first + n) / 48000.0)));
            }
        }
    }
    std::vector<UCHAR> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

class EncoderStreamTest : public encoderstream::Fixture<CAc3EncoderStream> {
protected:
    NTSTATUS Create(USHORT channels) { return Fixture::Create(Pcm(channels)); }
    void Build(USHORT channels) { Fixture::Build(Pcm(channels)); }
};

TEST_F(EncoderStreamTest, InitTakesSixteenBitPcmAtFortyEightKilohertzOnly) {
    struct Case {
        USHORT channels, bits;
        ULONG rate;
        NTSTATUS status;
    } cases[] = {
        {2, 16, 48000, STATUS_SUCCESS},           {4, 16, 48000, STATUS_SUCCESS},
        {6, 16, 48000, STATUS_SUCCESS},           {2, 24, 48000, STATUS_INVALID_PARAMETER},
        {6, 32, 48000, STATUS_INVALID_PARAMETER}, {2, 16, 44100, STATUS_INVALID_PARAMETER},
        {8, 16, 48000, STATUS_INVALID_PARAMETER}, {1, 16, 48000, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " ch " << c.bits << " bits " << c.rate);
        ExpectInit(Pcm(c.channels, c.bits, c.rate), c.status);
    }
}

TEST_F(EncoderStreamTest, EveryPoolFailureInInitLeavesNoPool) {
    ExpectEveryPoolFailureInInitLeavesNoPool(Pcm(6));
}

TEST_F(EncoderStreamTest, AWriterThatFailsToOpenFailsInitAndTakesNothing) {
    writer.openStatus = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(Create(6), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(writer.source, nullptr);
    Destroy();
    EXPECT_TRUE(wdk::OutstandingPool().empty());
}

// Six input channels, a tone in each, in calls of 256 frames: one burst every
// 6144 bytes after the zero first frame, each a sound 640 kb/s AC-3 frame
// whose channels decode in place.
TEST_F(EncoderStreamTest, BurstsFollowAZeroFirstFrameWithChannelsInPlace) {
    struct Case {
        USHORT channels;
        std::vector<double> freq;  // per input channel
        std::vector<double> want;  // per decoded channel (L C R Ls Rs LFE); 0 for silence
    } cases[] = {
        // Input order L R C LFE Ls Rs.
        {6, {500, 700, 900, 60, 1300, 1500}, {500, 900, 700, 1300, 1500, 60}},
        {4, {500, 700, 1300, 1500}, {500, 0, 700, 1300, 1500, 0}},
        {2, {500, 700}, {500, 0, 700, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        writer = StandInWriter();
        Build(c.channels);
        const ULONG frames = 1536 * 5;
        for (ULONG n = 0; n < frames; n += 256) {
            ASSERT_EQ(Push(Tones(c.channels, n, 256, c.freq)), STATUS_SUCCESS);
        }
        const std::vector<UCHAR>& out = writer.played;
        ASSERT_EQ(out.size(), size_t(frames) * 4) << "one output frame per input frame";
        for (size_t i = 0; i < 6144; ++i) {
            ASSERT_EQ(out[i], 0) << "byte " << i << " of the first frame";
        }
        ac3check::Decoder decoder;
        std::vector<double> decoded[6];
        for (size_t burst = 6144; burst < out.size(); burst += 6144) {
            EXPECT_EQ(Word(out, burst), IEC61937_PA);
            EXPECT_EQ(Word(out, burst + 2), IEC61937_PB);
            EXPECT_EQ(Word(out, burst + 4), 1);
            EXPECT_EQ(Word(out, burst + 6), 20480);
            std::vector<uint16_t> words(AC3_FRAME_WORDS);
            for (size_t w = 0; w < words.size(); ++w) {
                words[w] = Word(out, burst + 8 + 2 * w);
            }
            EXPECT_EQ(words[0], 0x0B77);
            for (size_t i = burst + 8 + 2 * AC3_FRAME_WORDS; i < burst + 6144; ++i) {
                ASSERT_EQ(out[i], 0) << "stuffing at " << i - burst;
            }
            const ac3check::Frame f = ac3check::CheckFrame(words.data(), &decoder);
            ASSERT_EQ(f.error, "");
            EXPECT_EQ(f.acmod, 7);
            EXPECT_EQ(f.lfeon, 1);
            for (int ch = 0; ch < 6; ++ch) {
                decoded[ch].insert(decoded[ch].end(), f.pcm[ch].begin(), f.pcm[ch].end());
            }
        }
        // Each decoded channel carries its own tone and nothing of the others.
        for (int ch = 0; ch < 6; ++ch) {
            double total = 0, at = 0;
            const double f = c.want[ch];
            double re = 0, im = 0;
            for (size_t n = 1536; n < decoded[ch].size(); ++n) {
                total += decoded[ch][n] * decoded[ch][n];
                re += decoded[ch][n] * std::cos(2 * kPi * f * double(n) / 48000.0);
                im += decoded[ch][n] * std::sin(2 * kPi * f * double(n) / 48000.0);
            }
            const double count = double(decoded[ch].size() - 1536);
            if (f == 0) {
                EXPECT_LT(10 * std::log10(total / count + 1e-30), -100) << "channel " << ch << " is silent";
                continue;
            }
            at = 2 * (re * re + im * im) / (count * count);
            EXPECT_GT(at / (total / count), 0.9) << "channel " << ch << " holds its own tone";
        }
        Destroy();
    }
}

TEST_F(EncoderStreamTest, ThreeHundredFramesEncodeOneBlockAndLeaveFortyFour) {
    Build(6);
    upstream.split = true;
    ASSERT_EQ(Push(Tones(6, 0, 300, {500, 0, 0, 0, 0, 0})), STATUS_SUCCESS);
    EXPECT_EQ(Queued(), 44u);
    // The position counts what the writer holds too.
    writer.queued = 1000;
    EXPECT_EQ(Queued(), 1044u);
    writer.queued = 0;
    EXPECT_EQ(writer.played.size(), 1200u);
    ULONG offset = 0;
    EXPECT_EQ(Info()->GetWriteOffset(&offset), STATUS_SUCCESS);
    EXPECT_EQ(offset, 300u * 12);
    // Another 600 frames make two blocks waiting: both are encoded.
    ASSERT_EQ(Push(Tones(6, 300, 600, {500, 0, 0, 0, 0, 0})), STATUS_SUCCESS);
    EXPECT_EQ(Queued(), 44u + 600 - 512);
}

// What is wrong with the 6144-byte burst at byte `burst` of the output;
// empty when it carries a whole, sound AC-3 frame and zero stuffing.
std::string BurstError(const std::vector<UCHAR>& out, size_t burst, ac3check::Decoder* decoder) {
    if (Word(out, burst) != IEC61937_PA || Word(out, burst + 2) != IEC61937_PB || Word(out, burst + 4) != 1 ||
        Word(out, burst + 6) != 20480) {
        return "no AC-3 preamble";
    }
    std::vector<uint16_t> words(AC3_FRAME_WORDS);
    for (size_t w = 0; w < words.size(); ++w) {
        words[w] = Word(out, burst + 8 + 2 * w);
    }
    for (size_t i = burst + 8 + 2 * AC3_FRAME_WORDS; i < burst + 6144; ++i) {
        if (out[i] != 0) {
            return "stuffing not zero at " + std::to_string(i - burst);
        }
    }
    return ac3check::CheckFrame(words.data(), decoder).error;
}

// Calls of uneven size, as a host whose ticks come late makes them, on both
// data paths: every burst handed out is a whole, sound frame. A late call
// brings several blocks at once, and a call whose output starts early in a
// burst may bring enough to begin the frame that burst's half holds next.
TEST_F(EncoderStreamTest, LateCallsStillHandOutWholeBursts) {
    struct Case {
        const char* name;
        std::vector<ULONG> first;  // frames per call, once
        std::vector<ULONG> then;   // then repeated to the end
    } cases[] = {
        {"ticks of 10 ms", {}, {480}},
        {"a tick 30 ms late now and then", {}, {480, 480, 480, 1440, 480}},
        {"one tick 42 ms late, then 5 ms", {2040}, {240}},
        {"late from early in a burst", {256, 256, 256, 256, 256, 256, 256, 256, 1280}, {256}},
    };
    const std::vector<double> tones = {500, 700, 900, 60, 1300, 1500};
    for (bool pull : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (pull ? ", pull path" : ", push path"));
            writer = StandInWriter();
            Build(6);
            std::vector<UCHAR> pulled(1536 * 4 * 12);
            ULONG position = 0;
            const ULONG frames = 1536 * 10;
            for (ULONG n = 0, call = 0; n < frames; ++call) {
                const ULONG planned =
                    call < c.first.size() ? c.first[call] : c.then[(call - c.first.size()) % c.then.size()];
                const ULONG count = std::min(planned, frames - n);
                if (pull) {
                    upstream.next = Tones(6, n, count, tones);
                    ASSERT_EQ(Bus()->FillBlock(pulled.data(), ULONG(pulled.size()), &position), STATUS_SUCCESS);
                } else {
                    ASSERT_EQ(Push(Tones(6, n, count, tones)), STATUS_SUCCESS);
                }
                n += count;
            }
            EXPECT_EQ(stream->DroppedFrames(), 0u);
            const std::vector<UCHAR> out =
                pull ? std::vector<UCHAR>(pulled.begin(), pulled.begin() + position) : writer.played;
            ASSERT_EQ(out.size(), size_t(frames) * 4);
            ac3check::Decoder decoder;
            for (size_t burst = 6144; burst + 6144 <= out.size(); burst += 6144) {
                EXPECT_EQ(BurstError(out, burst, &decoder), "") << "burst at byte " << burst;
            }
            Destroy();
        }
    }
}

TEST_F(EncoderStreamTest, AnOverfullPushKeepsUnreadFramesAndDropsTheRest) {
    Build(2);
    const std::vector<double> tone = {500, 700};
    // 2100 frames into a 2048-frame ring: 52 dropped. One frame of six
    // blocks is encoded; the next would clear the half this call hands out.
    ASSERT_EQ(Push(Tones(2, 0, 2100, tone)), STATUS_SUCCESS);
    EXPECT_EQ(stream->DroppedFrames(), 52u);
    EXPECT_EQ(Queued(), 2048u - 1536);
    EXPECT_EQ(writer.played.size(), 2100u * 4) << "output still follows input";
    EXPECT_TRUE(Sink()->HasRoom(1536));
    EXPECT_FALSE(Sink()->HasRoom(1537));
    // The kept frames encode in order: the ring was not written over.
    while (Queued() >= 256) {
        ASSERT_EQ(Push({}), STATUS_SUCCESS);
    }
    EXPECT_EQ(Queued(), 0u);
    EXPECT_EQ(stream->DroppedFrames(), 52u);
}

TEST_F(EncoderStreamTest, APushBeyondTheBurstRingCountsTheOutputItCannotHandOut) {
    Build(2);
    // 4000 frames: the PCM ring keeps 2048, the burst ring hands out 3072.
    const ULONG ringFrames = AC3_BURST_RING_BYTES / 4;
    wdk::ClearLog();
    ASSERT_EQ(Push(Tones(2, 0, 4000, {500, 700})), STATUS_SUCCESS);
    EXPECT_EQ(writer.played.size(), size_t(ringFrames) * 4);
    EXPECT_EQ(stream->DroppedOutputFrames(), 4000u - ringFrames);
    EXPECT_EQ(stream->DroppedFrames(), 4000u - 2048);
    const std::vector<std::string> log = wdk::LogLines();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) { return line.find("output frames dropped") != line.npos; }),
              1);
}

TEST_F(EncoderStreamTest, AFullRingStillEncodes) {
    Build(2);
    ASSERT_EQ(Push(Tones(2, 0, 255, {500, 700})), STATUS_SUCCESS);
    EXPECT_EQ(Queued(), 255u);
    // Exactly fills the ring's free space: a full ring is not an empty one.
    ASSERT_EQ(Push(Tones(2, 255, 2048 - 255, {500, 700})), STATUS_SUCCESS);
    EXPECT_EQ(stream->DroppedFrames(), 0u);
    EXPECT_EQ(Queued(), 2048u - 1536);
}

TEST_F(EncoderStreamTest, CanAcceptNeedsRingRoomAndTheControlsYes) {
    Build(6);
    EXPECT_TRUE(Sink()->HasRoom(5000)) << "an empty ring takes any call";
    ASSERT_EQ(Push(Tones(6, 0, 200, {500, 0, 0, 0, 0, 0})), STATUS_SUCCESS);
    EXPECT_TRUE(Sink()->HasRoom(1848));
    EXPECT_FALSE(Sink()->HasRoom(1849));
    writer.room = FALSE;
    EXPECT_FALSE(Sink()->HasRoom(1));
}

TEST_F(EncoderStreamTest, ResyncPassesTheFramesOnAndRestartsTheRingAtTheWriter) {
    Build(6);
    ASSERT_EQ(Push(Tones(6, 0, 200, {500, 0, 0, 0, 0, 0})), STATUS_SUCCESS);
    writer.resyncStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(Sink()->SetWritePosition(77), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Queued(), 200u) << "a refused resync changes nothing";
    writer.resyncStatus = STATUS_SUCCESS;
    writer.writeOffset = 4 * 3000;  // beyond one ring of 2048 frames
    EXPECT_EQ(Sink()->SetWritePosition(77), STATUS_SUCCESS);
    EXPECT_EQ(writer.resyncFrames, 77u);
    EXPECT_EQ(Queued(), 0u);
    ULONG offset = 0;
    Info()->GetWriteOffset(&offset);
    EXPECT_EQ(offset, (3000u - 2048) * 12);
}

TEST_F(EncoderStreamTest, LinksAreSetOnceAndClearedOnce) {
    StandInUpstream other;
    ASSERT_EQ(Create(2), STATUS_SUCCESS);
    PUNKNOWN up = reinterpret_cast<PUNKNOWN>(Element(&upstream));
    EXPECT_EQ(Output()->AttachSource(IID_IFxAudioSink, up), STATUS_UNSUCCESSFUL) << "only the element's IID";
    EXPECT_EQ(Output()->AttachSource(IID_IFxAudioElement, NULL), STATUS_UNSUCCESSFUL) << "nothing to disconnect";
    EXPECT_EQ(Output()->AttachSource(IID_IFxAudioElement, up), STATUS_SUCCESS);
    EXPECT_EQ(upstream.sink, static_cast<PFXAUDIOSINK>(stream));
    EXPECT_EQ(writer.element, static_cast<PFXAUDIOELEMENT>(stream)) << "the writer sees the stream as its element";
    EXPECT_EQ(Output()->AttachSource(IID_IFxAudioElement, reinterpret_cast<PUNKNOWN>(Element(&other))),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(other.sink, nullptr);

    // The control came from the writer's attach; a second one is refused.
    EXPECT_EQ(Bus()->SetSink(&writer), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Slot()->SetSource(&upstream), STATUS_SUCCESS);
    EXPECT_EQ(Slot()->SetSource(&other), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Slot()->SetSource(NULL), STATUS_SUCCESS);
    EXPECT_EQ(Slot()->SetSource(NULL), STATUS_UNSUCCESSFUL);

    EXPECT_EQ(Sink()->Start(), STATUS_SUCCESS);
    EXPECT_EQ(Sink()->Stop(0), STATUS_SUCCESS);
    EXPECT_EQ(writer.starts, 1);
    EXPECT_EQ(writer.stops, 1);

    EXPECT_EQ(Output()->AttachSource(IID_IFxAudioElement, NULL), STATUS_SUCCESS);
    EXPECT_EQ(upstream.sink, nullptr);
    EXPECT_EQ(writer.element, nullptr);
    EXPECT_EQ(Bus()->SetSink(NULL), STATUS_UNSUCCESSFUL) << "the writer's detach cleared the control";
    ULONG frames = 5;
    EXPECT_EQ(Sink()->GetQueued(&frames), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(Sink()->Start(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Sink()->Write(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Sink()->SetWritePosition(0), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(Sink()->HasRoom(1));
    PUCHAR a, b;
    ULONG na, nb;
    EXPECT_EQ(stream->GetBuffers(&a, &na, &b, &nb), STATUS_UNSUCCESSFUL) << "no data without an upstream";

    PVOID object = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(stream->NonDelegatingQueryInterface(IID_IRenderHub, &object), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(object, nullptr);
}

TEST_F(EncoderStreamTest, ThePullPathEncodesWhatTheMixerRendersIntoTheCallersBuffer) {
    Build(2);
    std::vector<UCHAR> buffer(1000, 0xAA);
    ULONG position = 900;
    upstream.next = Tones(2, 0, 300, {500, 700});
    EXPECT_EQ(Bus()->FillBlock(buffer.data(), ULONG(buffer.size()), &position), STATUS_SUCCESS);
    EXPECT_EQ(Queued(), 44u);
    EXPECT_EQ(position, (900u + 1200) % 1000) << "the caller's offset wraps";
    // The first output frame is zero: every byte was written, wrapping.
    for (UCHAR byte : buffer) {
        ASSERT_EQ(byte, 0);
    }
    // Four channels go to the mixer's quad fill, which this one lacks.
    Destroy();
    writer = StandInWriter();
    Build(4);
    EXPECT_EQ(Bus()->FillBlock(buffer.data(), ULONG(buffer.size()), &position), STATUS_NOT_IMPLEMENTED);
}

}  // namespace
