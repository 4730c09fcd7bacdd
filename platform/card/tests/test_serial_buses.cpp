// SPI, two-wire and AC'97 transfers as the driver issues them: what each bus
// carries, what the chips behind it keep, and the injected bus faults.
#include "chip_access.h"

#include <cstdio>

namespace cardtest {
namespace {

using card::BusTransfer;

TEST_F(CardTest, SpiWordReachesTheDacAndTheTrace) {
    card::Card& card = Attach(0x5678, 0x1234);  // unknown board: SPI DACs and ADC
    ASSERT_EQ(m_Chip.WriteSpiWord(0x2102, 0x81), STATUS_SUCCESS);
    EXPECT_EQ(m_Chip.ReadByte(0x98) & 1, 1);  // still shifting
    ASSERT_EQ(m_Chip.WriteSpiWord(0x23E3, 0x91), STATUS_SUCCESS);
    ASSERT_EQ(m_Chip.WriteSpiWord(0x0E01, 0x31), STATUS_SUCCESS);
    ASSERT_EQ(m_Chip.WaitSpiIdle(), STATUS_SUCCESS);

    const auto& trace = card.Spi().Trace();
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0].Target, 0x81u);
    EXPECT_EQ(trace[0].Word, 0x2102u);
    EXPECT_EQ(trace[0].Bits, 16u);
    EXPECT_TRUE(trace[0].Acknowledged);
    EXPECT_EQ(trace[1].Target, 0x91u);
    EXPECT_EQ(trace[2].Target, 0x31u);
    EXPECT_EQ(card.Chip("dac0")->Register(1), 0x02u);
    EXPECT_EQ(card.Chip("dac1")->Register(3), 0xE3u);
    EXPECT_EQ(card.Chip("adc")->Register(7), 0x001u);  // 7-bit register, 9-bit value
    EXPECT_TRUE(card.ProtocolErrors().empty());
}

TEST_F(CardTest, SpiBusyEndsWhilePollingWithoutTheClock) {
    card::Card& card = Attach(0x5678, 0x1234);
    m_Chip.PortWord(0x99, 0x2102);
    m_Chip.PortByte(0x98, 0x81);
    LONGLONG start = wdk::clock::Now();
    ULONG polls = 0;
    while ((m_Chip.ReadByte(0x98) & 1) != 0 && polls < 1024) {
        ++polls;
    }
    EXPECT_LT(polls, 4u);
    EXPECT_EQ(wdk::clock::Now(), start);
    EXPECT_EQ(card.Chip("dac0")->Register(1), 0x02u);
}

TEST_F(CardTest, SpiTransferWrittenByteByByte) {
    card::Card& card = Attach(0xA103);
    m_Chip.WriteRegByte(0x9B, 0x9E, 0xFF);
    m_Chip.WriteRegByte(0x9A, 0x09, 0xFF);
    m_Chip.WriteRegByte(0x99, 0x18, 0xFF);
    m_Chip.WriteRegByte(0x98, 0x8F, 0xFF);
    ASSERT_EQ(m_Chip.WaitSpiIdle(), STATUS_SUCCESS);
    ASSERT_EQ(m_Chip.WriteSpiDword(0x9E0A20, 0x8F), STATUS_SUCCESS);
    ASSERT_EQ(m_Chip.WaitSpiIdle(), STATUS_SUCCESS);

    std::vector<BusTransfer> expected = {
        {0, 0x8F, 0x9E0918, 24, true},
        {0, 0x8F, 0x9E0A20, 24, true},
    };
    std::vector<BusTransfer> trace = card.Spi().Trace();
    for (auto& transfer : trace) {
        transfer.Time = 0;
    }
    EXPECT_EQ(trace, expected);
    EXPECT_EQ(card.Chip("codec")->Register(9), 0x18u);
    EXPECT_EQ(card.Chip("codec")->Register(0x0A), 0x20u);
}

TEST_F(CardTest, SpiStuckBusyTimesOutAndCarriesNothing) {
    card::Card& card = Attach(0x5678, 0x1234);
    card.Spi().InjectStuckBusy(true);
    EXPECT_EQ(m_Chip.WriteSpiWord(0x2102, 0x81), STATUS_IO_TIMEOUT);
    EXPECT_TRUE(card.Spi().Trace().empty());
    EXPECT_EQ(card.Chip("dac0")->WriteCount(), 0u);

    card.Spi().InjectStuckBusy(false);
    EXPECT_EQ(m_Chip.WriteSpiWord(0x2102, 0x81), STATUS_SUCCESS);
    EXPECT_EQ(m_Chip.WaitSpiIdle(), STATUS_SUCCESS);
    EXPECT_EQ(card.Spi().Trace().size(), 1u);
}

TEST_F(CardTest, SpiTransferStartedWhileBusyIsAProtocolError) {
    card::Card& card = Attach(0x5678, 0x1234);
    m_Chip.PortWord(0x99, 0x2102);
    m_Chip.PortByte(0x98, 0x81);
    m_Chip.PortWord(0x99, 0x2103);
    m_Chip.PortByte(0x98, 0x81);
    EXPECT_EQ(card.ProtocolErrors().size(), 2u);
}

TEST_F(CardTest, TwoWireWritesReachTheirDevices) {
    card::Card& card = Attach(0xA104);
    m_Chip.WriteTwoWireByte(0x10, 0xE7, 0x98);
    m_Chip.WriteTwoWireByte(0x11, 0xE7, 0x98);
    m_Chip.WriteTwoWireWord(0x02, 0x0142, 0x9C);
    m_Chip.WriteTwoWireByte(0x01, 0x81, 0x44);  // nobody at 0x44

    std::vector<BusTransfer> trace = card.TwoWire().Trace();
    for (auto& transfer : trace) {
        transfer.Time = 0;
    }
    std::vector<BusTransfer> expected = {
        {0, 0x98, 0x1000E7, 8, true},
        {0, 0x98, 0x1100E7, 8, true},
        {0, 0x9C, 0x020142, 16, true},
        {0, 0x44, 0x010081, 8, false},
    };
    EXPECT_EQ(trace, expected);
    EXPECT_EQ(card.Chip("dac0")->Register(0x10), 0xE7u);
    EXPECT_EQ(card.Chip("dac0")->Register(0x11), 0xE7u);
    EXPECT_EQ(card.Chip("amp")->Register(0x02), 0x0142u);
}

TEST_F(CardTest, BusSelectableDacKeepsOneRegisterSetForBothBuses) {
    card::Card& card = Attach(0xA10B);
    m_Chip.WriteTwoWireByte(0x03, 0xB4, 0x30);
    ASSERT_EQ(m_Chip.WriteSpiDword(0x300181, 0x9F), STATUS_SUCCESS);
    ASSERT_EQ(m_Chip.WaitSpiIdle(), STATUS_SUCCESS);
    const card::SerialCodec* dac = card.Chip("dac1");
    EXPECT_EQ(dac->Register(0x03), 0xB4u);
    EXPECT_EQ(dac->Register(0x01), 0x81u);
    // A word for another chip address on the same select is refused.
    ASSERT_EQ(m_Chip.WriteSpiDword(0x9E0181, 0x9F), STATUS_SUCCESS);
    ASSERT_EQ(m_Chip.WaitSpiIdle(), STATUS_SUCCESS);
    EXPECT_EQ(dac->Register(0x01), 0x81u);
    EXPECT_EQ(card.ProtocolErrors().size(), 1u);
}

// One write per converter chip type, as its driver object words it.
struct ChipWrite {
    USHORT Vendor;
    USHORT Subsystem;
    bool Spi;
    UCHAR Target;  // SPI control byte or two-wire device address
    ULONG Word;    // SPI data, or two-wire register << 8 | data
    const char* Chip;
    ULONG Register;
    ULONG Value;
};

class ChipDecode : public CardTest, public ::testing::WithParamInterface<ChipWrite> {};

TEST_P(ChipDecode, ChipKeepsTheRegisterItWasSent) {
    const ChipWrite& c = GetParam();
    card::Card& card = Attach(c.Subsystem, c.Vendor);
    if (c.Spi) {
        ASSERT_EQ(c.Word > 0xFFFF ? m_Chip.WriteSpiDword(c.Word, c.Target)
                                  : m_Chip.WriteSpiWord(static_cast<USHORT>(c.Word), c.Target),
                  STATUS_SUCCESS);
        ASSERT_EQ(m_Chip.WaitSpiIdle(), STATUS_SUCCESS);
    } else {
        m_Chip.WriteTwoWireByte(static_cast<UCHAR>(c.Word >> 8), static_cast<UCHAR>(c.Word), c.Target);
    }
    const card::SerialCodec* chip = card.Chip(c.Chip);
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->WriteCount(), 1u);
    EXPECT_EQ(chip->Register(c.Register), c.Value);
    EXPECT_TRUE(card.ProtocolErrors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Chips, ChipDecode,
    ::testing::Values(ChipWrite{0x5E27, 0xA10D, true, 0x81, 0x92D1, "dac0", 0x12, 0xD1},     // SPI DAC, restore word
                      ChipWrite{0x5E27, 0xA10D, true, 0x91, 0x1401, "dac1", 0x14, 0x01},     // SPI DAC, format word
                      ChipWrite{0x14C3, 0x1713, true, 0x81, 0x208D, "dac0", 0x00, 0x8D},     // flagged-register DAC
                      ChipWrite{0x5E27, 0xA105, true, 0x01, 0x0602, "input0", 0x03, 0x002},  // 7+9-bit input device
                      ChipWrite{0x5E27, 0xA105, true, 0x11, 0x2A10, "input1", 0x15, 0x010},
                      ChipWrite{0x5E27, 0xA103, true, 0x8F, 0x9E0CE0, "codec", 0x0C, 0xE0},  // 24-bit codec
                      ChipWrite{0x5E27, 0xA10B, false, 0x9E, 0x08C0, "dac0", 0x08, 0xC0},    // two-wire DAC
                      ChipWrite{0x5E27, 0xA108, false, 0x34, 0x2A10, "input", 0x2A, 0x10},
                      ChipWrite{0x5E27, 0xA107, false, 0x9C, 0x0301, "dac2", 0x03, 0x01}),
    [](const ::testing::TestParamInfo<ChipWrite>& info) {
        char name[40];
        std::snprintf(name, sizeof(name), "Subsystem%04X_%s_%02X", info.param.Subsystem, info.param.Chip,
                      info.param.Target);
        return std::string(name);
    });

TEST_F(CardTest, Ac97WriteReadsBack) {
    card::Card& card = Attach(0xA10B);
    EXPECT_EQ(m_Chip.ReadByte(0xD0) & 0x30, 0x10);  // codec 0 only

    EXPECT_EQ(m_Chip.WriteCodecReg(0, 0x62, 0x180F, 0xFFFF), STATUS_SUCCESS);
    EXPECT_EQ(m_Chip.WriteCodecReg(0, 0x62, 0x0080, 0x0080), STATUS_SUCCESS);  // read-modify-write
    USHORT value = 0;
    EXPECT_EQ(m_Chip.ReadCodecReg(0, 0x62, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x188F);
    EXPECT_EQ(card.Ac97Device(0)->Register(0x62), 0x188F);

    value = 0;
    EXPECT_EQ(m_Chip.ReadCodecReg(0, 0x7C, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, card::Ac97Codec::kDefaultVendorId1);
    m_Chip.WriteCodecReg(0, 0x7E, 0x1234, 0xFFFF);  // read-only
    value = 0;
    EXPECT_EQ(m_Chip.ReadCodecReg(0, 0x7E, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, card::Ac97Codec::kDefaultVendorId2);

    std::vector<ULONG> commands;
    for (const auto& transfer : card.Ac97().Trace()) {
        commands.push_back(transfer.Word);
    }
    std::vector<ULONG> expected = {0x0062180F, 0x00E20000, 0x0062188F, 0x00E20000, 0x00FC0000, 0x007E1234, 0x00FE0000};
    EXPECT_EQ(commands, expected);
    EXPECT_TRUE(card.ProtocolErrors().empty());
}

TEST_F(CardTest, Ac97SecondCodecWhenTheBoardCarriesIt) {
    card::CardConfig config;
    config.Ac97Codecs = 0x03;
    card::Card& card = Attach(0xA10B, 0x5E27, config);
    EXPECT_EQ(m_Chip.ReadByte(0xD0) & 0x30, 0x30);
    m_Chip.WriteCodecReg(1, 0x6A, 0x0040, 0xFFFF);
    EXPECT_EQ(card.Ac97Device(1)->Register(0x6A), 0x0040);
    EXPECT_EQ(card.Ac97Device(0)->Register(0x6A), 0);
}

// A stall at DISPATCH_LEVEL moves the clock without running its events; the
// done bit must still be there when the driver looks.
TEST_F(CardTest, Ac97DoneBitSeenWhenPolledAtDispatchLevel) {
    card::Card& card = Attach(0xA10B);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    m_Chip.PortDword(0xDC, 0x0062180F);
    KeStallExecutionProcessor(50);
    UCHAR status = m_Chip.ReadByte(0xD3);
    KeLowerIrql(irql);
    EXPECT_EQ(status & 2, 2);
    EXPECT_EQ(card.Ac97Device(0)->Register(0x62), 0x180F);
}

struct NeverDoneCase {
    ULONG Codec;
    bool Inject;
};

class Ac97NeverDone : public CardTest, public ::testing::WithParamInterface<NeverDoneCase> {};

TEST_P(Ac97NeverDone, ReadTimesOutAfterTwoCommands) {
    card::Card& card = Attach(0xA10B);  // codec 1 absent
    card.Ac97().InjectNeverDone(GetParam().Inject);
    LONGLONG start = wdk::clock::Now();
    USHORT value = 0;
    EXPECT_EQ(m_Chip.ReadCodecReg(GetParam().Codec, 0x26, &value), STATUS_UNSUCCESSFUL);
    EXPECT_GE(wdk::clock::Now() - start, 2 * 1000);  // two waits of 100 µs
    EXPECT_EQ(card.Ac97().Trace().size(), 2u);
    EXPECT_EQ(m_Chip.ReadByte(0xD3) & 3, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, Ac97NeverDone, ::testing::Values(NeverDoneCase{0, true}, NeverDoneCase{1, false}),
                         [](const ::testing::TestParamInfo<NeverDoneCase>& info) {
                             return info.param.Inject ? std::string("InjectedOnCodec0") : std::string("AbsentCodec1");
                         });

}  // namespace
}  // namespace cardtest
