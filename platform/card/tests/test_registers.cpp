// The card's identity, its board selection and the register file as the driver
// reaches it through the port functions.
#include "chip_access.h"

#include <cstdio>

namespace cardtest {
namespace {

using card::BoardDesign;
using card::GpioBank;

TEST_F(CardTest, PresentsItsIdentityAndResources) {
    card::Card& card = Attach(0xA101);
    EXPECT_EQ(card.HardwareId(), "PCI\\VEN_1B00&DEV_7319&SUBSYS_A1015E27&REV_00");
    card::CardResources resources = card.Resources();
    EXPECT_GE(resources.IoPortLength, 0xE8u);
    EXPECT_TRUE(resources.InterruptShared);
    EXPECT_TRUE(resources.InterruptLevelTriggered);

    EXPECT_EQ(m_Chip.ReadByte(0xE6), 15);
    EXPECT_EQ(m_Chip.ReadByte(0xE4), 6);
    m_Chip.PortByte(0xE6, 13);  // identity registers ignore writes
    EXPECT_EQ(m_Chip.ReadByte(0xE6), 15);
}

TEST_F(CardTest, BusReportsIdsAndConfigurationSpace) {
    card::Card& card = Attach(0xA103);
    std::vector<std::string> hardwareIds = {"PCI\\VEN_1B00&DEV_7319&SUBSYS_A1035E27&REV_00",
                                            "PCI\\VEN_1B00&DEV_7319&SUBSYS_A1035E27",
                                            "PCI\\VEN_1B00&DEV_7319&CC_040100", "PCI\\VEN_1B00&DEV_7319&CC_0401"};
    EXPECT_EQ(card.Pci().HardwareIds(), hardwareIds);
    EXPECT_EQ(card.Pci().CompatibleIds().front(), "PCI\\VEN_1B00&DEV_7319&REV_00");

    UCHAR header[64] = {};
    ASSERT_EQ(card.ReadConfig(0, header, sizeof(header)), sizeof(header));
    EXPECT_EQ(header[0] | (header[1] << 8), 0x1B00);
    EXPECT_EQ(header[2] | (header[3] << 8), 0x7319);
    EXPECT_EQ(header[0x0B], 0x04);  // multimedia
    EXPECT_EQ(header[0x0A], 0x01);  // audio
    EXPECT_EQ(header[0x10] | (header[0x11] << 8), kPortBase | 1);
    EXPECT_EQ(header[0x2C] | (header[0x2D] << 8), 0x5E27);
    EXPECT_EQ(header[0x2E] | (header[0x2F] << 8), 0xA103);
    EXPECT_EQ(header[0x3C], kVector);

    // The driver sets the latency timer; identity bytes stay as they are.
    UCHAR latency = 0x20;
    EXPECT_EQ(card.WriteConfig(0x0D, &latency, 1), 1u);
    USHORT vendor = 0xFFFF;
    card.WriteConfig(0x00, &vendor, 2);
    ASSERT_EQ(card.ReadConfig(0, header, sizeof(header)), sizeof(header));
    EXPECT_EQ(header[0x0D], 0x20);
    EXPECT_EQ(header[0] | (header[1] << 8), 0x1B00);
    EXPECT_EQ(card.ReadConfig(0xFF, header, 4), 1u);
}

TEST_F(CardTest, RevisionAndVariantFollowTheConfiguration) {
    card::CardConfig config;
    config.RevisionCode = 12;
    config.VariantCode = 4;
    config.Pci.Revision = 0x1A;
    card::Card& card = Attach(0xA10B, 0x5E27, config);
    EXPECT_EQ(card.HardwareId(), "PCI\\VEN_1B00&DEV_7319&SUBSYS_A10B5E27&REV_1A");
    EXPECT_EQ(m_Chip.ReadByte(0xE6), 12);
    EXPECT_EQ(m_Chip.ReadByte(0xE4), 4);
}

struct BoardCase {
    USHORT Vendor;
    USHORT Subsystem;
    BoardDesign Design;
    ULONG DacCount;
    bool Headphone;
    bool Jack;
    bool Dsp;
    const char* FirstChip;  // null: no converter chip on a bus
};

class BoardSelection : public CardTest, public ::testing::WithParamInterface<BoardCase> {};

TEST_P(BoardSelection, SubsystemIdsSelectTheBoardDesign) {
    const BoardCase& c = GetParam();
    card::Card& card = Attach(c.Subsystem, c.Vendor);
    EXPECT_EQ(card.Board().Design, c.Design) << card::BoardDesignName(card.Board().Design);
    EXPECT_EQ(card.Board().DacCount, c.DacCount);
    EXPECT_EQ(card.Board().HasHeadphoneSense, c.Headphone);
    EXPECT_EQ(card.Board().HasJackSense, c.Jack);
    EXPECT_EQ(card.Dsp() != nullptr, c.Dsp);
    if (c.FirstChip != nullptr) {
        EXPECT_NE(card.Chip(c.FirstChip), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Boards, BoardSelection,
    ::testing::Values(BoardCase{0x5E27, 0xA101, BoardDesign::DesignA101, 1, false, true, true, nullptr},
                      BoardCase{0x5E27, 0xA102, BoardDesign::DesignA102, 1, false, true, true, nullptr},
                      BoardCase{0x5E27, 0xA10F, BoardDesign::DesignA103, 2, false, true, false, "codec"},
                      BoardCase{0x5E27, 0xA106, BoardDesign::DesignA107, 1, true, false, false, "dac0"},
                      BoardCase{0x5E27, 0xA10E, BoardDesign::DesignA10B, 2, true, false, false, "dac1"},
                      BoardCase{0x5E27, 0xA10C, BoardDesign::DesignA10D, 4, true, false, false, "dac3"},
                      BoardCase{0x7284, 0x9787, BoardDesign::Design7284, 2, false, false, false, "dac1"},
                      BoardCase{0x14C3, 0x1713, BoardDesign::Design14C3B, 1, false, false, false, "adc"},
                      BoardCase{0x1234, 0x5678, BoardDesign::None, 4, false, false, false, "adc"}),
    [](const ::testing::TestParamInfo<BoardCase>& info) {
        char name[32];
        std::snprintf(name, sizeof(name), "Subsystem%04X_%04X", info.param.Vendor, info.param.Subsystem);
        return std::string(name);
    });

struct MaskedWrite {
    ULONG Offset;
    ULONG Width;
    ULONG Before;
    ULONG Value;
    ULONG Mask;
    ULONG After;
};

class LockedWrite : public CardTest, public ::testing::WithParamInterface<MaskedWrite> {};

// The driver's locked writer reads, merges under the mask and writes back, on
// plain latched registers and on claimed ones alike.
TEST_P(LockedWrite, ReadModifyWriteKeepsTheBitsOutsideTheMask) {
    const MaskedWrite& c = GetParam();
    card::Card& card = Attach(0xA101);
    if (c.Width == 1) {
        m_Chip.PortByte(c.Offset, static_cast<UCHAR>(c.Before));
    } else {
        m_Chip.PortWord(c.Offset, static_cast<USHORT>(c.Before));
    }
    card.Registers().SetTracing(true);

    NTSTATUS status = c.Width == 1
                          ? m_Chip.WriteRegByte(c.Offset, static_cast<UCHAR>(c.Value), static_cast<UCHAR>(c.Mask))
                          : m_Chip.WriteRegWord(c.Offset, static_cast<USHORT>(c.Value), static_cast<USHORT>(c.Mask));
    ASSERT_EQ(status, STATUS_SUCCESS);

    const auto& trace = card.Registers().Trace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_FALSE(trace[0].Write);
    EXPECT_EQ(trace[0].Offset, c.Offset);
    EXPECT_EQ(trace[0].Value, c.Before);
    EXPECT_TRUE(trace[1].Write);
    EXPECT_EQ(trace[1].Value, c.After);
    EXPECT_EQ(c.Width == 1 ? m_Chip.ReadByte(c.Offset) : m_Chip.ReadWord(c.Offset), c.After);
}

INSTANTIATE_TEST_SUITE_P(Registers, LockedWrite,
                         ::testing::Values(MaskedWrite{0xD8, 1, 0xA5, 0x12, 0x0F, 0xA2},  // plain register
                                           MaskedWrite{0x50, 1, 0x00, 0x82, 0x82, 0x82},
                                           MaskedWrite{0xA8, 2, 0xFE00, 0x01E0, 0x01FF, 0xFFE0},  // GPIO direction
                                           MaskedWrite{0x44, 2, 0x0900, 0x0100, 0x0100, 0x0900}),
                         [](const ::testing::TestParamInfo<MaskedWrite>& info) {
                             char name[16];
                             std::snprintf(name, sizeof(name), "Register%02X", info.param.Offset);
                             return std::string(name);
                         });

TEST_F(CardTest, LockedWriteWithAnEmptyMaskTouchesNothing) {
    card::Card& card = Attach(0xA101);
    card.Registers().SetTracing(true);
    EXPECT_EQ(m_Chip.WriteRegByte(0xD8, 0x12, 0), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(card.Registers().Trace().empty());
    // The lock was released: the next locked write goes through.
    EXPECT_EQ(m_Chip.WriteRegByte(0xD8, 0x12, 0xFF), STATUS_SUCCESS);
}

TEST_F(CardTest, AccessSpanningBlocksReachesEachRegister) {
    card::Card& card = Attach(0xA101);
    // 0x42..0x43 are plain, 0x44..0x45 the interrupt enable word.
    m_Chip.PortDword(0x42, 0x0800AABB);
    EXPECT_EQ(card.Registers().Word(0x42), 0xAABB);
    EXPECT_EQ(card.Interrupts().Enable(), 0x0800);
    EXPECT_EQ(m_Chip.ReadDword(0x42), 0x0800AABBu);

    // A word at 0xA5 covers the 0xA4-pin change enable and the low GPIO byte.
    m_Chip.PortWord(0xA5, 0x400F);
    EXPECT_EQ(card.Gpio().AuxChangeEnable(), 0x0F);
    EXPECT_EQ(card.Gpio().OutputLatch() & 0xFF, 0x40);
}

TEST_F(CardTest, PlainRegistersLatchWhatTheDriverOnlySets) {
    card::Card& card = Attach(0xA103);
    m_Chip.WriteRegByte(0x50, 0x82, 0x82);
    m_Chip.WriteRegByte(0x95, 0x00, 0x01);
    m_Chip.WriteRegDword(0xD4, 0x11DA0011);
    EXPECT_EQ(card.Registers().Byte(0x50), 0x82);
    EXPECT_EQ(card.Registers().Byte(0x95), 0x00);
    EXPECT_EQ(card.Registers().Dword(0xD4), 0x11DA0011u);
    EXPECT_EQ(m_Chip.ReadByte(0xD6), 0xDA);
}

}  // namespace
}  // namespace cardtest
