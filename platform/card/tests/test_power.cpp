// What the chip keeps and loses across the device power states.

#include <gtest/gtest.h>

#include "card/card.h"

namespace {

using card::Card;

class PowerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Memory.assign(9600, 0);
        m_Card.Dma().SetBusTranslator([this](ULONG bus, ULONG length) -> PBYTE {
            return bus == 0x1000 && length <= m_Memory.size() ? m_Memory.data() : nullptr;
        });
        // A configured, playing chip.
        m_Card.WritePort(0x60, 1, 0x02);
        m_Card.WritePort(0x44, 2, 0x0110);
        m_Card.WritePort(0xA8, 2, 0x00C0);
        m_Card.WritePort(0x20, 4, 0x1000);
        m_Card.WritePort(0x24, 4, 2399);
        m_Card.WritePort(0x28, 4, 1199);
        m_Card.WritePort(0x40, 1, 0x10);
        m_Card.WritePort(0xA1, 1, 0x3F);
        m_Card.WritePort(0x72, 1, 0x01);
        wdk::clock::AdvanceMilliseconds(10);
    }

    std::vector<BYTE> m_Memory;
    Card m_Card;
};

TEST_F(PowerTest, LowPowerStatesAboveD3KeepEveryRegister) {
    for (ULONG state : {2u, 3u}) {
        m_Card.Power().SetDeviceState(state);
        m_Card.Power().SetDeviceState(1);
        EXPECT_EQ(m_Card.ReadPort(0x60, 1), 0x02u);
        EXPECT_EQ(m_Card.ReadPort(0x44, 2), 0x0110u);
        EXPECT_EQ(m_Card.ReadPort(0x28, 4), 1199u);
        EXPECT_EQ(m_Card.ReadPort(0x72, 1), 0x01u);
        EXPECT_TRUE(m_Card.UartPort().InUartMode());
    }
    EXPECT_EQ(m_Card.Power().PowerLossCount(), 0u);
}

TEST_F(PowerTest, D3LosesTheChipsRegistersButNotTheFlash) {
    m_Card.Flash().Image()[0] = 0x42;
    m_Card.Power().SetDeviceState(4);
    m_Card.Power().SetDeviceState(1);

    for (ULONG reg : {0x60u, 0x44u, 0xA8u, 0x24u, 0x28u, 0x40u, 0x72u}) {
        EXPECT_EQ(m_Card.ReadPort(reg, 1), 0u) << "register 0x" << std::hex << reg;
    }
    EXPECT_EQ(m_Card.ReadPort(0x20, 4), 0u) << "a stopped, reset channel reads its programmed address";
    EXPECT_FALSE(m_Card.Dma().Channel(0)->IsRunning());
    EXPECT_FALSE(m_Card.UartPort().InUartMode());
    EXPECT_FALSE(m_Card.Interrupts().LineAsserted());
    EXPECT_EQ(m_Card.Flash().Image()[0], 0x42);
    EXPECT_EQ(m_Card.Power().PowerLossCount(), 1u);
}

TEST_F(PowerTest, AnUnpoweredChipIgnoresWritesReadsAllOnesAndReportsTheAccess) {
    m_Card.Power().SetDeviceState(4);
    m_Card.ClearProtocolErrors();
    m_Card.WritePort(0x60, 1, 0x05);
    EXPECT_EQ(m_Card.ReadPort(0x60, 1), 0xFFu);
    EXPECT_EQ(m_Card.ReadPort(0x44, 2), 0xFFFFu);
    EXPECT_EQ(m_Card.ReadPort(0x20, 4), 0xFFFFFFFFu);
    EXPECT_EQ(m_Card.ProtocolErrors().size(), 4u);
    m_Card.Power().SetDeviceState(1);
    m_Card.ClearProtocolErrors();
    EXPECT_EQ(m_Card.ReadPort(0x60, 1), 0u) << "the write in D3 was lost";
    EXPECT_TRUE(m_Card.ProtocolErrors().empty());
}

TEST_F(PowerTest, ReplayingTheRegistersAfterD3PlaysAgain) {
    m_Card.Power().SetDeviceState(4);
    m_Card.Power().SetDeviceState(1);
    // The driver's restore writes back what it last wrote, offset by offset.
    m_Card.WritePort(0x60, 1, 0x02);
    m_Card.WritePort(0x20, 4, 0x1000);
    m_Card.WritePort(0x24, 4, 2399);
    m_Card.WritePort(0x28, 4, 1199);
    m_Card.WritePort(0x40, 1, 0x10);
    wdk::clock::AdvanceMilliseconds(10);
    EXPECT_EQ(m_Card.ReadPort(0x20, 4), 0x1000u + 1920);
}

TEST_F(PowerTest, BusSetsThePowerStateThroughPmcsr) {
    UCHAR capability = 0;
    m_Card.ReadConfig(0x34, &capability, 1);
    ASSERT_EQ(capability, 0x50);
    UCHAR id = 0;
    m_Card.ReadConfig(capability, &id, 1);
    ASSERT_EQ(id, 0x01) << "power management capability";

    const UCHAR d3 = 0x03;
    m_Card.WriteConfig(capability + 4, &d3, 1);
    EXPECT_EQ(m_Card.Power().DeviceState(), 4u);
    EXPECT_EQ(m_Card.Power().PowerLossCount(), 1u);
    const UCHAR d0 = 0x00;
    m_Card.WriteConfig(capability + 4, &d0, 1);
    UCHAR pmcsr = 0xFF;
    m_Card.ReadConfig(capability + 4, &pmcsr, 1);
    EXPECT_EQ(pmcsr & 0x03, 0);
    EXPECT_EQ(m_Card.ReadPort(0x60, 1), 0u);
}

TEST_F(PowerTest, StatesOutsideD0ToD3AreIgnored) {
    m_Card.Power().SetDeviceState(5);
    m_Card.Power().SetDeviceState(0);
    EXPECT_EQ(m_Card.Power().DeviceState(), 1u);
    EXPECT_EQ(m_Card.ReadPort(0x60, 1), 0x02u);
}

}  // namespace
