// The adapter's register primitives and serial masters against the card.
#include "hal7319.h"

#include "driver_fixture.h"

namespace {

class RegisterTest : public DriverTest {
protected:
    void SetUp() override { StartCard(); }

    card::RegisterFile& Registers() { return card->Registers(); }

    // Accesses of the trace at `offset`, reads or writes.
    size_t CountAccesses(ULONG offset, bool write) {
        size_t count = 0;
        for (const auto& access : Registers().Trace()) {
            if (access.Offset == offset && access.Write == write) {
                ++count;
            }
        }
        return count;
    }
};

TEST_F(RegisterTest, MaskZeroIsRefusedAndWritesNothing) {
    Registers().SetTracing(true);
    EXPECT_EQ(Adapter()->WriteRegByte(0x95, 0x12, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Adapter()->WriteRegWord(0xAA, 0x1234, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CountAccesses(0x95, true) + CountAccesses(0xAA, true), 0u);
    // The lock was given back: the next write goes through.
    EXPECT_EQ(Adapter()->WriteRegByte(0x95, 0x12, 0xFF), STATUS_SUCCESS);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(RegisterTest, MaskedWriteMergesWithTheRegister) {
    Registers().Write(0x95, 1, 0xA5);
    ASSERT_EQ(Adapter()->WriteRegByte(0x95, 0x12, 0x0F), STATUS_SUCCESS);
    EXPECT_EQ(Registers().Byte(0x95), 0xA2);
    EXPECT_EQ(Adapter()->ShadowByte(0x95), 0xA2);
}

TEST_F(RegisterTest, WordAndDwordWritesFillTheShadowLittleEndian) {
    ASSERT_EQ(Adapter()->WriteRegWord(REG_GPIO_CHANGE_ENABLE, 0x0234, 0xFFFF), STATUS_SUCCESS);
    EXPECT_EQ(Adapter()->ShadowByte(0xAA), 0x34);
    EXPECT_EQ(Adapter()->ShadowByte(0xAB), 0x02);
    USHORT changeEnable = 0;
    Adapter()->ReadRegWord(REG_GPIO_CHANGE_ENABLE, &changeEnable);
    EXPECT_EQ(changeEnable, 0x0234);

    ASSERT_EQ(Adapter()->WriteRegDword(0xB0, 0x44332211), STATUS_SUCCESS);
    for (ULONG i = 0; i < 4; ++i) {
        EXPECT_EQ(Adapter()->ShadowByte(static_cast<UCHAR>(0xB0 + i)), 0x11 * (i + 1));
    }
}

TEST_F(RegisterTest, WritesPastTheEndOfTheRegisterSpaceAreRefused) {
    ASSERT_EQ(Adapter()->WriteRegByte(0xFC, 0x5A, 0xFF), STATUS_SUCCESS);
    EXPECT_EQ(Adapter()->WriteRegDword(0xFE, 0xDEADBEEF), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Adapter()->WriteRegWord(0xFF, 0xBEEF, 0xFFFF), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Adapter()->ShadowByte(0xFC), 0x5A);
    EXPECT_EQ(Adapter()->ShadowByte(0xFE), 0);
    EXPECT_EQ(Adapter()->ShadowByte(0xFF), 0);
    EXPECT_EQ(Adapter()->WriteRegDword(0xFC, 0x01020304), STATUS_SUCCESS);
}

TEST_F(RegisterTest, SpiGivesUpAfter1024PollsOfAStuckMaster) {
    card->Spi().InjectStuckBusy(true);
    Registers().ClearTrace();
    Registers().SetTracing(true);
    EXPECT_EQ(Adapter()->WriteSpiWord(0x1234, 0x31), STATUS_IO_TIMEOUT);
    EXPECT_EQ(CountAccesses(REG_SPI_CONTROL, false), 1024u);
    EXPECT_EQ(CountAccesses(REG_SPI_CONTROL, true) + CountAccesses(REG_SPI_DATA, true), 0u) << "nothing was sent";
    EXPECT_EQ(Adapter()->WaitSpiIdle(), STATUS_IO_TIMEOUT);

    card->Spi().InjectStuckBusy(false);
    card->Spi().ClearTrace();
    EXPECT_EQ(Adapter()->WriteSpiWord(0x1234, 0x31), STATUS_SUCCESS);
    EXPECT_EQ(Adapter()->WaitSpiIdle(), STATUS_SUCCESS);
    ASSERT_EQ(card->Spi().Trace().size(), 1u);
    EXPECT_EQ(card->Spi().Trace()[0].Word, 0x1234u);
    EXPECT_EQ(card->Spi().Trace()[0].Target, 0x31u);
}

TEST_F(RegisterTest, TwoWireWriteCarriesRegisterAndData) {
    card->TwoWire().ClearTrace();
    EXPECT_EQ(Adapter()->WriteTwoWireByte(0x12, 0xD0, 0x98), STATUS_SUCCESS);
    ASSERT_FALSE(card->TwoWire().Trace().empty());
    const card::BusTransfer& transfer = card->TwoWire().Trace().back();
    EXPECT_EQ(transfer.Target, 0x98u);
    EXPECT_EQ(transfer.Word, (0x12u << 16) | 0xD0);
}

TEST_F(RegisterTest, Ac97ReadRetriesOnceWhenTheCodecDoesNotAnswer) {
    card->Ac97().InjectNeverDone(true);
    Registers().ClearTrace();
    Registers().SetTracing(true);
    USHORT value = 0;
    EXPECT_EQ(Adapter()->ReadCodecReg(0, 0x02, &value), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(CountAccesses(REG_AC97_COMMAND, true), 2u) << "the command goes out a second time";

    Registers().ClearTrace();
    EXPECT_EQ(Adapter()->WriteCodecReg(0, 0x02, 0x0808, 0xFFFF), STATUS_SUCCESS) << "a write reports success";
    EXPECT_EQ(CountAccesses(REG_AC97_COMMAND, true), 2u);
}

TEST_F(RegisterTest, Ac97WriteThenReadReturnsTheCodecsValue) {
    ASSERT_NE(card->Ac97Device(0), nullptr);
    card->Ac97().ClearTrace();
    EXPECT_EQ(Adapter()->WriteCodecReg(0, 0x02, 0x0A0A, 0xFFFF), STATUS_SUCCESS);
    USHORT value = 0;
    EXPECT_EQ(Adapter()->ReadCodecReg(0, 0x02, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x0A0A);

    // A masked write reads the register first and changes only the masked bits.
    EXPECT_EQ(Adapter()->WriteCodecReg(0, 0x02, 0x0001, 0x00FF), STATUS_SUCCESS);
    EXPECT_EQ(Adapter()->ReadCodecReg(0, 0x02, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x0A01);
}

TEST_F(RegisterTest, DelayWaitsOnTheClock) {
    LONGLONG start = wdk::clock::Now();
    Adapter()->Delay(25);
    EXPECT_GE(wdk::clock::Now() - start, 250);
}

TEST_F(RegisterTest, TeardownWaitsForQueuedWork) {
    static int ran;
    ran = 0;
    ASSERT_EQ(Adapter()->QueueWork([](CHAL7319*, PVOID context) { ++*static_cast<int*>(context); }, &ran),
              STATUS_SUCCESS);
    ASSERT_EQ(wdk::iomgr::RemoveDevice(pdo), STATUS_SUCCESS);
    pdo = nullptr;
    EXPECT_EQ(ran, 1) << "the work item ran before the adapter was freed";
}

}  // namespace
