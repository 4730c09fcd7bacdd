// The DMA channels driven through their registers as the driver programs them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <numeric>

#include "card/card.h"
#include "card/dma.h"
#include "card/spdif.h"
#include "ntddk.h"

namespace {

using card::Card;
using card::DmaController;
using card::LoopbackFifo;
using card::ToneSource;

constexpr ULONG kBus = 0x00100000;
constexpr LONGLONG kMs = 10000;
constexpr ULONG kTestTag = 'DTst';

class DmaTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Memory.assign(1 << 20, 0);
        m_Card.Dma().SetBusTranslator([this](ULONG bus, ULONG length) -> PBYTE {
            if (bus < kBus || bus - kBus + ULONGLONG(length) > m_Memory.size()) {
                return nullptr;
            }
            return m_Memory.data() + (bus - kBus);
        });
    }

    void Write8(ULONG reg, ULONG value) { m_Card.WritePort(reg, 1, value); }
    void Write16(ULONG reg, ULONG value) { m_Card.WritePort(reg, 2, value); }
    void Write32(ULONG reg, ULONG value) { m_Card.WritePort(reg, 4, value); }
    ULONG Read32(ULONG reg) { return m_Card.ReadPort(reg, 4); }

    // Programs a channel the way the driver's engine does: address, size and
    // fragment (a half of the buffer), then its start bit.
    void Program(const card::DmaChannel::Layout& layout, ULONG offset, ULONG bytes) {
        Write32(layout.addressRegister, kBus + offset);
        if (layout.dwordCounts) {
            Write32(layout.sizeRegister, bytes / 4 - 1);
            Write32(layout.fragmentRegister, bytes / 8 - 1);
        } else {
            Write16(layout.sizeRegister, bytes / 4 - 1);
            Write16(layout.fragmentRegister, bytes / 8 - 1);
        }
    }
    void Start(UCHAR bit) { Write8(0x40, m_Card.ReadPort(0x40, 1) | bit); }
    void Stop(UCHAR bit) {
        Write8(0x40, m_Card.ReadPort(0x40, 1) & ~bit);
        Write8(0xE1, bit);
        Write8(0xE1, 0);
    }
    ULONG Position(const card::DmaChannel::Layout& layout, ULONG offset) {
        return Read32(layout.addressRegister) - (kBus + offset);
    }
    const card::DmaChannel::Layout& Layout(ULONG id) { return m_Card.Dma().Channel(id)->GetLayout(); }

    std::vector<BYTE> m_Memory;
    Card m_Card;
};

struct PlaybackCase {
    const char* name;
    ULONG channelId;
    std::vector<std::pair<UCHAR, UCHAR>> formatRegisters;
    ULONG bytesPerSecond;
};

void PrintTo(const PlaybackCase& c, std::ostream* os) {
    *os << c.name;
}

class PlaybackRate : public DmaTest, public ::testing::WithParamInterface<PlaybackCase> {};

TEST_P(PlaybackRate, AdvancesAtTheProgrammedByteRateAndPlaysTheBuffer) {
    const PlaybackCase& c = GetParam();
    for (const auto& [reg, value] : c.formatRegisters) {
        Write8(reg, value);
    }
    constexpr ULONG kBytes = 7008;  // a whole number of frames for every case, not a divisor of the rates
    for (ULONG i = 0; i < kBytes; ++i) {
        m_Memory[i] = BYTE(i * 7 + 3);
    }
    const auto& layout = Layout(c.channelId);
    Program(layout, 0, kBytes);
    Start(layout.bit);

    wdk::clock::AdvanceMilliseconds(1000);
    EXPECT_EQ(Position(layout, 0), c.bytesPerSecond % kBytes);
    EXPECT_EQ(m_Card.Dma().Channel(c.channelId)->TransferredBytes(), c.bytesPerSecond);

    const card::PlayedSignal played = m_Card.Dma().TakePlayed(c.channelId);
    ASSERT_EQ(played.bytes.size(), c.bytesPerSecond);
    for (size_t i = 0; i < played.bytes.size(); ++i) {
        ASSERT_EQ(played.bytes[i], m_Memory[i % kBytes]) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PlaybackRate,
    ::testing::Values(PlaybackCase{"Stereo48k16", 0, {{0x43, 0x00}, {0x4B, 0x00}, {0x60, 0x02}}, 192000},
                      PlaybackCase{"Stereo44k16", 0, {{0x43, 0x00}, {0x4B, 0x00}, {0x60, 0x01}}, 176400},
                      PlaybackCase{"Six96k24", 0, {{0x43, 0x02}, {0x4B, 0x08}, {0x60, 0x05}}, 6 * 4 * 96000},
                      PlaybackCase{"Eight192k24", 0, {{0x43, 0x03}, {0x4B, 0x08}, {0x60, 0xC7}}, 8 * 4 * 192000},
                      PlaybackCase{"Digital32k16", 1, {{0x4B, 0x08}, {0x73, 0x00}}, 2 * 2 * 32000},
                      PlaybackCase{"Digital88k24", 1, {{0x4B, 0x02}, {0x73, 0x04}}, 2 * 4 * 88200},
                      PlaybackCase{"Ac97Link", 3, {{0x60, 0x07}, {0x4B, 0x0A}}, 192000}),
    [](const auto& info) { return std::string(info.param.name); });

// Nobody takes what a fast channel plays for seconds: the card keeps its most
// recent part (more than 16 MiB, at most 32 MiB), whole frames, in order.
TEST_F(DmaTest, AnUntakenSignalKeepsItsMostRecentWholeFrames) {
    Write8(0x43, 0x03);
    Write8(0x4B, 0x08);
    Write8(0x60, 0xC7);  // eight channels of 24 bits in 32, 192 kHz: 6,144,000 bytes a second
    constexpr ULONG kBytes = 7008;
    for (ULONG i = 0; i < kBytes; ++i) {
        m_Memory[i] = BYTE(i * 7 + 3);
    }
    Program(Layout(0), 0, kBytes);
    Start(0x10);
    wdk::clock::AdvanceMilliseconds(6100);

    const card::PlayedSignal played = m_Card.Dma().TakePlayed(0);
    const ULONGLONG transferred = m_Card.Dma().Channel(0)->TransferredBytes();
    ASSERT_LT(played.bytes.size(), transferred) << "nothing was dropped";
    EXPECT_GT(played.bytes.size(), size_t(16) << 20);
    EXPECT_LE(played.bytes.size(), size_t(32) << 20);
    EXPECT_EQ(played.bytes.size() % 32, 0u);
    const ULONGLONG first = transferred - played.bytes.size();
    for (size_t i = 0; i < played.bytes.size(); ++i) {
        ASSERT_EQ(played.bytes[i], m_Memory[(first + i) % kBytes]) << "byte " << i;
    }
}

// A restart in another format keeps what the old one played for its own
// take, which says that another signal follows; untaken, the older signals
// are the first to go.
TEST_F(DmaTest, ARestartInAnotherFormatKeepsTheEarlierSignalForItsTake) {
    Write8(0x60, 0x02);  // 48 kHz, 16-bit stereo
    Program(Layout(0), 0, 9600);
    Start(0x10);
    wdk::clock::AdvanceMilliseconds(100);
    Stop(0x10);
    Write8(0x60, 0x05);  // 96 kHz
    Start(0x10);
    wdk::clock::AdvanceMilliseconds(100);

    const card::PlayedSignal first = m_Card.Dma().TakePlayed(0);
    EXPECT_EQ(first.format.sampleRate, 48000u);
    EXPECT_EQ(first.bytes.size(), 19200u);
    EXPECT_TRUE(first.followed);
    const card::PlayedSignal second = m_Card.Dma().TakePlayed(0);
    EXPECT_EQ(second.format.sampleRate, 96000u);
    EXPECT_EQ(second.bytes.size(), 38400u);
    EXPECT_FALSE(second.followed);
    const card::PlayedSignal none = m_Card.Dma().TakePlayed(0);
    EXPECT_EQ(none.format.sampleRate, 96000u);
    EXPECT_TRUE(none.bytes.empty());

    // Nobody takes: the 96 kHz signal goes whole before the bound cuts into
    // the eight-channel one that follows it.
    wdk::clock::AdvanceMilliseconds(100);
    Stop(0x10);
    Write8(0x43, 0x03);
    Write8(0x4B, 0x08);
    Write8(0x60, 0xC7);
    Start(0x10);
    wdk::clock::AdvanceMilliseconds(6100);
    const card::PlayedSignal kept = m_Card.Dma().TakePlayed(0);
    EXPECT_EQ(kept.format.channels, 8u);
    EXPECT_FALSE(kept.followed);
    EXPECT_GT(kept.bytes.size(), size_t(16) << 20);
    EXPECT_LE(kept.bytes.size(), size_t(32) << 20);
}

TEST_F(DmaTest, DataWrittenBehindTheCurrentAddressPlaysOneBufferLater) {
    Write8(0x60, 0x02);
    constexpr ULONG kBytes = 9600;  // 50 ms at 48 kHz 16-bit stereo
    std::vector<BYTE> signal(192000);
    std::iota(signal.begin(), signal.end(), BYTE(1));
    Program(Layout(0), 0, kBytes);
    Start(0x10);

    // A 2 ms writer refills exactly what the chip has read since its last look.
    ULONG last = 0;
    size_t next = 0;
    for (int tick = 0; tick < 500; ++tick) {
        wdk::clock::AdvanceMilliseconds(2);
        const ULONG pos = Position(Layout(0), 0);
        for (ULONG at = last; at != pos; at = (at + 1) % kBytes) {
            m_Memory[at] = next < signal.size() ? signal[next++] : 0;
        }
        last = pos;
    }
    const card::PlayedSignal played = m_Card.Dma().TakePlayed(0);
    ASSERT_EQ(played.bytes.size(), 192000u);
    for (size_t i = kBytes; i < played.bytes.size(); ++i) {
        ASSERT_EQ(played.bytes[i], signal[i - kBytes]) << "byte " << i;
    }
}

TEST_F(DmaTest, FragmentInterruptsArriveAtEachHalfOfTheBuffer) {
    Write8(0x60, 0x02);
    Write16(0x44, 0x0010);
    Program(Layout(0), 0, 9600);  // fragments of 4800 bytes = 25 ms
    Start(0x10);

    for (int fragment = 1; fragment <= 4; ++fragment) {
        wdk::clock::Advance(25 * kMs - 1);
        EXPECT_EQ(m_Card.Interrupts().Status() & 0x10, 0) << "fragment " << fragment;
        wdk::clock::Advance(1);
        EXPECT_EQ(m_Card.Interrupts().Status() & 0x10, 0x10) << "fragment " << fragment;
        EXPECT_TRUE(m_Card.Interrupts().LineAsserted());
        EXPECT_EQ(Position(Layout(0), 0), fragment % 2 ? 4800u : 0u);
        // Acknowledge as the service routine and work item do: mask, unmask.
        Write16(0x44, 0x0000);
        Write16(0x44, 0x0010);
    }
    wdk::clock::AdvanceMilliseconds(900);
    EXPECT_EQ(m_Card.Dma().Channel(0)->FragmentCount(), 40u);
}

TEST_F(DmaTest, DriverStallingAtDispatchLevelSeesPositionAndInterruptMove) {
    Write8(0x60, 0x02);
    Write16(0x44, 0x0010);
    Program(Layout(0), 0, 9600);
    Start(0x10);

    // Stalls at DISPATCH_LEVEL move the clock without running its events; what
    // the driver polls must have moved all the same.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (int i = 0; i < 1000; ++i) {
        KeStallExecutionProcessor(25);
    }
    const ULONG status = m_Card.ReadPort(0x46, 2);
    const ULONG pos = Position(Layout(0), 0);
    KeLowerIrql(old);
    EXPECT_EQ(status & 0x10, 0x10u);
    EXPECT_EQ(pos, 4800u);
}

TEST_F(DmaTest, FormatChangeWhileRunningWaitsForTheNextStart) {
    Write8(0x60, 0x02);
    Program(Layout(0), 0, 9600);
    Start(0x10);
    wdk::clock::AdvanceMilliseconds(10);
    Write8(0x60, 0x05);  // 96 kHz
    wdk::clock::AdvanceMilliseconds(990);
    EXPECT_EQ(Position(Layout(0), 0), 192000u % 9600);
    EXPECT_EQ(m_Card.Dma().Channel(0)->TransferredBytes(), 192000u);

    Stop(0x10);
    EXPECT_EQ(Position(Layout(0), 0), 0u) << "the reset pulse returns the channel to its buffer's start";
    Start(0x10);
    wdk::clock::AdvanceMilliseconds(1010);
    EXPECT_EQ(Position(Layout(0), 0), 384000u * 1010 / 1000 % 9600);
    EXPECT_EQ(m_Card.Dma().Channel(0)->TransferredBytes(), 384000u * 1010 / 1000);
}

TEST_F(DmaTest, StoppedChannelHoldsItsAddressAndMovesNothing) {
    Write8(0x60, 0x02);
    Program(Layout(0), 0, 9600);
    Start(0x10);
    wdk::clock::AdvanceMilliseconds(10);
    Write8(0x40, 0);
    const ULONG held = Position(Layout(0), 0);
    wdk::clock::AdvanceMilliseconds(100);
    EXPECT_EQ(held, 1920u);
    EXPECT_EQ(Position(Layout(0), 0), held);
    EXPECT_EQ(m_Card.Dma().TakePlayed(0).bytes.size(), 1920u);
}

struct ToneCase {
    const char* name;
    ULONG channelId;
    UCHAR reg4A;
    ULONG rateRegister;
    UCHAR rateCode;
    ULONG rate;
    USHORT containerBytes;
};

void PrintTo(const ToneCase& c, std::ostream* os) {
    *os << c.name;
}

class CaptureTone : public DmaTest, public ::testing::WithParamInterface<ToneCase> {};

TEST_P(CaptureTone, DeliversTheToneBitExact) {
    const ToneCase& c = GetParam();
    Write8(0x4A, c.reg4A);
    Write8(c.rateRegister, c.rateCode);
    const auto& layout = Layout(c.channelId);
    const ULONG bytes = 4800 * c.containerBytes / 2;
    Program(layout, 0, bytes);
    ASSERT_TRUE(m_Card.Dma().SetTone(c.channelId, 997.0, 0.5));
    Start(layout.bit);

    // Read what the chip wrote, as the driver's capture copy does.
    std::vector<BYTE> captured;
    ULONG last = 0;
    for (int tick = 0; tick < 100; ++tick) {
        wdk::clock::AdvanceMilliseconds(2);
        const ULONG pos = Position(layout, 0);
        for (ULONG at = last; at != pos; at = (at + 1) % bytes) {
            captured.push_back(m_Memory[at]);
        }
        last = pos;
    }
    const ULONG frameBytes = 2u * c.containerBytes;
    ASSERT_EQ(captured.size(), c.rate / 5 * frameBytes);
    for (ULONG frame = 0; frame < captured.size() / frameBytes; ++frame) {
        const double phase = 2.0 * 3.14159265358979323846 * 997.0 * frame / c.rate;
        const LONG full = LONG(std::lround(0.5 * 2147483647.0 * std::sin(phase)));
        for (ULONG ch = 0; ch < 2; ++ch) {
            const BYTE* p = &captured[frame * frameBytes + ch * c.containerBytes];
            if (c.containerBytes == 2) {
                SHORT v;
                std::memcpy(&v, p, 2);
                ASSERT_EQ(v, SHORT(full >> 16)) << "frame " << frame;
            } else {
                LONG v;
                std::memcpy(&v, p, 4);
                ASSERT_EQ(v, LONG(ULONG(full) & 0xFFFFFF00u)) << "frame " << frame;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, CaptureTone,
                         ::testing::Values(ToneCase{"Aux48k16", 4, 0x00, 0x62, 0x02, 48000, 2},
                                           ToneCase{"Second96k24", 6, 0x08, 0x64, 0x05, 96000, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DmaTest, CaptureRecordsThePlayedSignalLoopedBack) {
    Write8(0x60, 0x02);
    Write8(0x62, 0x02);
    for (ULONG i = 0; i < 9600; ++i) {
        m_Memory[i] = BYTE(i * 13);
    }
    ASSERT_TRUE(m_Card.Dma().SetLoopback(4, 0));
    Program(Layout(0), 0, 9600);
    Program(Layout(4), 0x10000, 9600);
    Start(0x10 | 0x01);
    wdk::clock::AdvanceMilliseconds(40);  // less than a lap of the capture buffer
    const ULONG pos = Position(Layout(4), 0x10000);
    ASSERT_EQ(pos, 7680u);
    EXPECT_TRUE(std::equal(m_Memory.begin(), m_Memory.begin() + pos, m_Memory.begin() + 0x10000));
}

// A loopback recorded at the played rate is the played samples one for one;
// recorded at another rate it is converted: a 1 kHz tone played at 96 kHz
// records as 1 kHz at 48 kHz (every other played frame) and at 44.1 kHz.
TEST(LoopbackFifoTest, ARecordingAtAnotherRateKeepsThePitch) {
    constexpr ULONG kPlayed = 96000;
    std::vector<INT32> tone(2 * kPlayed / 5);
    for (size_t frame = 0; frame < tone.size() / 2; ++frame) {
        tone[2 * frame] = tone[2 * frame + 1] = ToneSource::Sample(1000.0, 0.5, kPlayed, frame);
    }
    struct Case {
        ULONG rate;
        ULONG frames;
    };
    for (const Case c : {Case{96000, 9600}, Case{48000, 4800}, Case{44100, 4410}}) {
        SCOPED_TRACE(c.rate);
        LoopbackFifo fifo(kPlayed);
        fifo.Push(tone.data(), ULONG(tone.size() / 2), 2, kPlayed);
        std::vector<INT32> recorded(2 * size_t(c.frames));
        fifo.Pop(recorded.data(), c.frames, 2, c.rate);
        int crossings = 0;
        for (size_t frame = 1; frame < c.frames; ++frame) {
            crossings += (recorded[2 * (frame - 1)] < 0) != (recorded[2 * frame] < 0);
        }
        EXPECT_NEAR(crossings, 200, 2) << "zero crossings in 0.1 s";
        if (c.rate == 96000 || c.rate == 48000) {
            const size_t step = kPlayed / c.rate;
            for (size_t frame = 0; frame < c.frames; ++frame) {
                ASSERT_EQ(recorded[2 * frame], tone[2 * frame * step]) << "frame " << frame;
            }
        }
    }
}

TEST_F(DmaTest, PlayedSignalRoundTripsThroughAWavFile) {
    Write8(0x60, 0x02);
    Write8(0x62, 0x02);
    for (ULONG i = 0; i < 9600; ++i) {
        m_Memory[i] = BYTE(i * 5 + 1);
    }
    Program(Layout(0), 0, 9600);
    Start(0x10);
    wdk::clock::AdvanceMilliseconds(50);
    const auto path = std::filesystem::temp_directory_path() /
                      ("card_dma_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".wav");
    ASSERT_TRUE(m_Card.Dma().WritePlayedWav(0, path.string()));

    ASSERT_TRUE(m_Card.Dma().SetWavFile(4, path.string(), false));
    std::filesystem::remove(path);
    Program(Layout(4), 0x10000, 9600);
    Start(0x01);
    wdk::clock::AdvanceMilliseconds(40);
    ASSERT_EQ(Position(Layout(4), 0x10000), 7680u);
    EXPECT_TRUE(std::equal(m_Memory.begin(), m_Memory.begin() + 7680, m_Memory.begin() + 0x10000));
}

TEST_F(DmaTest, CompressedStreamIsMarkedNonAudio) {
    Write8(0x73, 0x02);
    Write8(0x74, 0x02);
    Write8(0x76, 0x01);
    Program(Layout(1), 0, 6144);
    Start(0x08);
    wdk::clock::AdvanceMilliseconds(10);
    const card::PlayedSignal played = m_Card.Dma().TakePlayed(1);
    EXPECT_TRUE(played.nonAudio);
    EXPECT_EQ(played.bytes.size(), 1920u);
}

TEST_F(DmaTest, StartOnUnmappedMemoryIsReportedAndTouchesNothing) {
    Write8(0x60, 0x02);
    Write32(0x20, 0x7FFF0000);
    Write32(0x24, 2399);
    Write32(0x28, 1199);
    Start(0x10);
    wdk::clock::AdvanceMilliseconds(10);
    EXPECT_TRUE(m_Card.Dma().Channel(0)->IsFaulted());
    EXPECT_FALSE(m_Card.ProtocolErrors().empty());
    EXPECT_EQ(Read32(0x20), 0x7FFF0000u + 1920);
}

TEST_F(DmaTest, ArenaBlocksAreReachedThroughTheirBusAddress) {
    m_Card.Dma().SetBusTranslator(card::DefaultBusTranslator());
    PBYTE block = static_cast<PBYTE>(ExAllocatePoolWithTag(NonPagedPool, 9600, kTestTag));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5A, 9600);
    const ULONG bus = card::BusAddressOf(block);
    ASSERT_NE(bus, 0u);
    Write8(0x60, 0x02);
    Write32(0x20, bus);
    Write32(0x24, 2399);
    Write32(0x28, 1199);
    Start(0x10);
    wdk::clock::AdvanceMilliseconds(10);
    const card::PlayedSignal played = m_Card.Dma().TakePlayed(0);
    EXPECT_FALSE(m_Card.Dma().Channel(0)->IsFaulted());
    EXPECT_EQ(played.bytes, std::vector<BYTE>(1920, 0x5A));
    Stop(0x10);
    ExFreePoolWithTag(block, kTestTag);
}

// The transmitter sends the first pair of channel 0 (six 24-bit channels in
// 32-bit words here) while the gate is open, channel 1 instead while that
// runs, nothing with the gate closed; each piece keeps its channel status.
TEST_F(DmaTest, TheTransmitterSendsTheFirstPairOfItsChannelWhileTheGateIsOpen) {
    constexpr ULONG kSix = 24 * 480;  // 480 frames of six 32-bit words
    for (ULONG i = 0; i < kSix / 4; ++i) {
        const ULONG word = ((i % 6) << 28) | ((i / 6) << 12) | 0xABC;
        std::memcpy(&m_Memory[i * 4], &word, 4);
    }
    for (ULONG i = 0; i < 1920; ++i) {
        m_Memory[0x8000 + i] = BYTE(i * 5 + 1);
    }
    Write8(0x43, 0x02);
    Write8(0x4B, 0x08);
    Write8(0x60, 0x02);
    Write8(0x73, 0x02);
    Write8(0x75, 0x20);
    Write8(0xC0, 0x20);
    Program(Layout(0), 0, kSix);
    Start(0x10);
    wdk::clock::AdvanceMilliseconds(10);  // 480 frames
    Write8(0xC0, 0x00);
    wdk::clock::AdvanceMilliseconds(10);
    Write8(0xC0, 0x20);
    Write8(0x74, 0x02);
    Write8(0x76, 0x01);
    Program(Layout(1), 0x8000, 1920);
    Start(0x08);
    wdk::clock::AdvanceMilliseconds(10);

    const std::vector<card::SpdifOutPiece> pieces = m_Card.Dma().TakeSpdifOut();
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_FALSE(pieces[0].status.nonAudio);
    EXPECT_EQ(pieces[0].status.sampleRate, 48000u);
    EXPECT_EQ(pieces[0].status.channelStatusRate, 0x20);
    ASSERT_EQ(pieces[0].bytes.size(), 480u * 4) << "the closed gate sent nothing";
    for (ULONG frame = 0; frame < 480; ++frame) {
        for (ULONG side = 0; side < 2; ++side) {
            const USHORT top = USHORT((side << 12) | (frame >> 4));
            const BYTE* at = &pieces[0].bytes[frame * 4 + side * 2];
            ASSERT_EQ(USHORT(at[0] | at[1] << 8), top) << frame << " " << side;
        }
    }
    EXPECT_TRUE(pieces[1].status.nonAudio);
    ASSERT_EQ(pieces[1].bytes.size(), 1920u) << "the digital channel alone";
    EXPECT_TRUE(std::equal(pieces[1].bytes.begin(), pieces[1].bytes.end(), m_Memory.begin() + 0x8000));
    EXPECT_TRUE(m_Card.Dma().TakeSpdifOut().empty());
}

// Nobody takes the transmitter's output for most of a minute: what is kept
// stays bounded (more than 16 MiB, at most 32 MiB and a piece), in pieces of
// the one channel status, all of it the channel's first pair.
TEST_F(DmaTest, AnUntakenTransmitterOutputStaysBounded) {
    constexpr ULONG kBytes = 0x80000;
    for (ULONG i = 0; i < kBytes / 4; ++i) {
        const ULONG word = (i % 8) << 28 | 0x1230000;
        std::memcpy(&m_Memory[i * 4], &word, 4);
    }
    Write8(0x43, 0x03);
    Write8(0x4B, 0x08);
    Write8(0x60, 0xC7);  // eight 32-bit words a frame at 192 kHz: 768,000 bytes a second to send
    Write8(0xC0, 0x20);
    Program(Layout(0), 0, kBytes);
    Start(0x10);
    wdk::clock::AdvanceMilliseconds(50000);

    const std::vector<card::SpdifOutPiece> pieces = m_Card.Dma().TakeSpdifOut();
    size_t kept = 0;
    for (const card::SpdifOutPiece& piece : pieces) {
        EXPECT_EQ(piece.status.channelStatusRate, pieces.front().status.channelStatusRate);
        kept += piece.bytes.size();
        for (size_t at = 0; at + 4 <= piece.bytes.size(); at += 4) {
            ASSERT_EQ(piece.bytes[at + 1], 0x01);
            ASSERT_EQ(piece.bytes[at + 3], 0x11);
        }
    }
    EXPECT_GT(kept, size_t(16) << 20);
    EXPECT_LE(kept, (size_t(32) << 20) + kBytes / 2);
}

}  // namespace
