// The S/PDIF receiver's status registers and change interrupt, and the
// transmitter's latches.

#include <gtest/gtest.h>

#include <algorithm>

#include "card/card.h"

namespace {

using card::Card;

class SpdifTest : public ::testing::Test {
protected:
    UCHAR Read(ULONG reg) { return UCHAR(m_Card.ReadPort(reg, 1)); }
    void Write(ULONG reg, ULONG value) { m_Card.WritePort(reg, 1, value); }
    USHORT Status() { return USHORT(m_Card.ReadPort(0x46, 2)); }

    Card m_Card;
};

TEST_F(SpdifTest, RateChangeRaisesTheInterruptUntilAcknowledged) {
    m_Card.WritePort(0x44, 2, 0x0100);
    m_Card.SpdifIn().SetInput(0, true, 44100);
    EXPECT_EQ(Status() & 0x0100, 0x0100);
    EXPECT_EQ(Read(0x71) & 0x90, 0x90) << "locked, changed";
    EXPECT_EQ(Read(0x7B) & 0x0F, 0);

    // The driver's acknowledge: mask the source, write bit 7 of 0x71, unmask.
    m_Card.WritePort(0x44, 2, 0);
    Write(0x71, Read(0x71) | 0x80);
    m_Card.WritePort(0x44, 2, 0x0100);
    EXPECT_EQ(Read(0x71) & 0x80, 0);
    EXPECT_EQ(Status() & 0x0100, 0);

    m_Card.SpdifIn().SetInput(0, true, 96000);
    EXPECT_EQ(Status() & 0x0100, 0x0100);
    EXPECT_EQ(Read(0x7B) & 0x0F, 10);

    m_Card.WritePort(0x44, 2, 0);
    Write(0x71, 0x80);
    m_Card.WritePort(0x44, 2, 0x0100);
    m_Card.SpdifIn().SetInput(0, true, 96000);
    EXPECT_EQ(Status() & 0x0100, 0) << "the same rate again is no change";
    m_Card.SpdifIn().SetInput(0, false, 96000);
    EXPECT_EQ(Status() & 0x0100, 0x0100) << "losing lock is a change";
    EXPECT_EQ(Read(0x71) & 0x10, 0);
}

TEST_F(SpdifTest, ReportsTheSelectedInputOnly) {
    m_Card.WritePort(0x44, 2, 0x0100);
    m_Card.SpdifIn().SetInput(1, true, 192000);
    EXPECT_EQ(Status() & 0x0100, 0) << "input 1 is not selected";
    EXPECT_EQ(Read(0x71) & 0x10, 0);
    Write(0x72, 0x01);
    EXPECT_EQ(Read(0x71) & 0x10, 0x10);
    EXPECT_EQ(Read(0x7B) & 0x0F, 14);
}

struct MeasuredCase {
    ULONG rate;
    UCHAR reg78;
};

void PrintTo(const MeasuredCase& c, std::ostream* os) {
    *os << c.rate << " Hz";
}

class SpdifMeasured : public SpdifTest, public ::testing::WithParamInterface<MeasuredCase> {};

TEST_P(SpdifMeasured, WithoutChannelStatusTheRateClassIsIn78) {
    m_Card.SpdifIn().SetMeasuredRateOnly(true);
    m_Card.SpdifIn().SetInput(0, true, GetParam().rate);
    EXPECT_EQ(Read(0x78), GetParam().reg78);
}

INSTANTIATE_TEST_SUITE_P(Rates, SpdifMeasured,
                         ::testing::Values(MeasuredCase{96000, 0x01}, MeasuredCase{44100, 0x41},
                                           MeasuredCase{48000, 0x81}));

TEST_F(SpdifTest, CaptureChannelRunsAtTheReceiverRate) {
    std::vector<BYTE> memory(8192);
    m_Card.Dma().SetBusTranslator([&](ULONG bus, ULONG length) -> PBYTE {
        return bus == 0x1000 && length <= memory.size() ? memory.data() : nullptr;
    });
    m_Card.SpdifIn().SetInput(0, true, 96000);
    m_Card.WritePort(0x4A, 1, 0x20);  // 32-bit words
    m_Card.WritePort(0x10, 4, 0x1000);
    m_Card.WritePort(0x14, 2, 8192 / 4 - 1);
    m_Card.WritePort(0x16, 2, 8192 / 8 - 1);
    m_Card.WritePort(0x40, 1, 0x04);
    wdk::clock::AdvanceMilliseconds(1000);
    EXPECT_EQ(m_Card.ReadPort(0x10, 4), 0x1000u + 96000 * 8 % 8192);
    EXPECT_EQ(m_Card.Dma().Channel(8)->TransferredBytes(), 96000u * 8);
}

TEST_F(SpdifTest, UnlockedReceiverRecordsSilence) {
    std::vector<BYTE> memory(4800, 0xEE);
    m_Card.Dma().SetBusTranslator([&](ULONG bus, ULONG length) -> PBYTE {
        return bus == 0x1000 && length <= memory.size() ? memory.data() : nullptr;
    });
    ASSERT_TRUE(m_Card.Dma().SetTone(8, 1000.0, 0.9));
    m_Card.WritePort(0x10, 4, 0x1000);
    m_Card.WritePort(0x14, 2, 4800 / 4 - 1);
    m_Card.WritePort(0x16, 2, 4800 / 8 - 1);
    m_Card.WritePort(0x40, 1, 0x04);
    wdk::clock::AdvanceMilliseconds(10);
    ASSERT_EQ(m_Card.ReadPort(0x10, 4), 0x1000u + 1920);
    EXPECT_TRUE(std::all_of(memory.begin(), memory.begin() + 1920, [](BYTE b) { return b == 0; }));

    m_Card.SpdifIn().SetInput(0, true, 48000);
    wdk::clock::AdvanceMilliseconds(10);
    ASSERT_EQ(m_Card.ReadPort(0x10, 4), 0x1000u + 3840);
    EXPECT_FALSE(std::all_of(memory.begin() + 1920, memory.begin() + 3840, [](BYTE b) { return b == 0; }));
}

TEST_F(SpdifTest, TransmitterFollowsItsLatchesAndGate) {
    Write(0x73, 0x05);
    Write(0x75, 0xA0);
    Write(0x74, 0x02);
    Write(0x76, 0x01);
    card::SpdifTransmitterState tx = card::ReadSpdifTransmitter(m_Card.Registers());
    EXPECT_EQ(tx.sampleRate, 96000u);
    EXPECT_EQ(tx.channelStatusRate, 0xA0);
    EXPECT_TRUE(tx.nonAudio);
    EXPECT_FALSE(tx.gateOpen);
    Write(0xC0, 0x20);
    EXPECT_TRUE(card::ReadSpdifTransmitter(m_Card.Registers()).gateOpen);
}

}  // namespace
