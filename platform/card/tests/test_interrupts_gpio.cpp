// The interrupt block and the GPIO pins: latches, masking, the line on the
// machine, and jacks plugged on the board side.
#include "chip_access.h"

#include <gtest/gtest-spi.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace cardtest {
namespace {

using card::GpioBank;
using card::InterruptController;

// A service routine in the manner of the driver's: read the status, mask what it
// finds, claim the interrupt when there was anything.
struct ServiceRecord {
    ChipAccess* Chip;
    std::vector<USHORT> Seen;
};

BOOLEAN ServiceCard(PKINTERRUPT, PVOID context) {
    auto* record = static_cast<ServiceRecord*>(context);
    USHORT status = record->Chip->ReadWord(0x46);
    if (status == 0) {
        return FALSE;
    }
    record->Seen.push_back(status);
    record->Chip->PortWord(0x44, static_cast<USHORT>(record->Chip->ReadWord(0x44) & ~status));
    return TRUE;
}

class InterruptTest : public CardTest {
protected:
    void SetUp() override {
        CardTest::SetUp();
        Attach(0xA101);
    }
    bool Line() const { return wdk::IsInterruptLineAsserted(kVector); }
    // ServiceCard on the card's line, shared and level-triggered as the driver connects it.
    NTSTATUS Connect(ServiceRecord& record, PKINTERRUPT* interrupt) {
        return IoConnectInterrupt(interrupt, ServiceCard, &record, nullptr, kVector, 5, 5, LevelSensitive, TRUE, 1,
                                  FALSE);
    }
};

TEST_F(InterruptTest, StatusIsPendingUnderEnableAndDrivesTheLine) {
    m_Chip.WriteRegWord(0x44, 0x0100, 0xFFFF);
    m_Card->Interrupts().Raise(InterruptController::kSourceSpdifIn | InterruptController::kSourceCaptureDma0);

    EXPECT_EQ(m_Chip.ReadWord(0x46), 0x0100);
    EXPECT_TRUE(Line());

    // Masking acknowledges: the latch of 0x0100 goes, the masked DMA source stays.
    m_Chip.WriteRegWord(0x44, 0, 0x0100);
    EXPECT_EQ(m_Chip.ReadWord(0x46), 0);
    EXPECT_FALSE(Line());
    m_Chip.WriteRegWord(0x44, 0x0101, 0x0101);
    EXPECT_EQ(m_Chip.ReadWord(0x46), 0x0001);
    EXPECT_TRUE(Line());
}

TEST_F(InterruptTest, StatusRegisterIgnoresWrites) {
    m_Chip.WriteRegWord(0x44, 0x0800, 0xFFFF);
    m_Card->Interrupts().Raise(InterruptController::kSourceGpio);
    m_Chip.PortWord(0x46, 0xFFFF);
    m_Chip.PortWord(0x46, 0);
    EXPECT_EQ(m_Chip.ReadWord(0x46), 0x0800);
}

TEST_F(InterruptTest, EventWhileMaskedIsSeenAfterUnmask) {
    m_Chip.WriteRegWord(0x44, 0x0800, 0xFFFF);
    m_Card->Interrupts().Raise(InterruptController::kSourceGpio);
    m_Chip.WriteRegWord(0x44, 0, 0x0800);  // the service routine masks it
    m_Card->Interrupts().Raise(InterruptController::kSourceGpio);
    EXPECT_FALSE(Line());
    m_Chip.WriteRegByte(0x45, 0x08, 0x08);  // the work item unmasks it
    EXPECT_EQ(m_Chip.ReadWord(0x46), 0x0800);
    EXPECT_TRUE(Line());
}

TEST_F(InterruptTest, LevelSourceFollowsItsCondition) {
    m_Chip.WriteRegWord(0x44, 0x1000, 0xFFFF);
    m_Card->Interrupts().SetLevel(InterruptController::kSourceUartReceive, true);
    EXPECT_EQ(m_Chip.ReadWord(0x46), 0x1000);
    // Masking does not clear a level source: it is back once unmasked.
    m_Chip.WriteRegWord(0x44, 0, 0x1000);
    m_Chip.WriteRegWord(0x44, 0x1000, 0x1000);
    EXPECT_EQ(m_Chip.ReadWord(0x46), 0x1000);
    m_Card->Interrupts().SetLevel(InterruptController::kSourceUartReceive, false);
    EXPECT_EQ(m_Chip.ReadWord(0x46), 0);
    EXPECT_FALSE(Line());
}

// Sets enable bits as the driver's work items do: under the interrupt's lock.
struct EnableWrite {
    ChipAccess* Chip;
    USHORT Bits;
};

void UnmaskSynchronized(PKINTERRUPT interrupt, ChipAccess& chip, USHORT bits) {
    EnableWrite write{&chip, bits};
    KeSynchronizeExecution(
        interrupt,
        [](PVOID context) -> BOOLEAN {
            auto* w = static_cast<EnableWrite*>(context);
            w->Chip->PortWord(0x44, static_cast<USHORT>(w->Chip->ReadWord(0x44) | w->Bits));
            return TRUE;
        },
        &write);
}

TEST_F(InterruptTest, ConnectedServiceRoutineRunsAndQuietensTheCard) {
    ServiceRecord record{&m_Chip, {}};
    PKINTERRUPT interrupt = nullptr;
    ASSERT_EQ(Connect(record, &interrupt), STATUS_SUCCESS);
    m_Chip.WriteRegWord(0xAA, 0x0003, 0x0003);
    UnmaskSynchronized(interrupt, m_Chip, 0x0800);

    m_Card->PlugJack(4, true);
    EXPECT_EQ(record.Seen, std::vector<USHORT>{0x0800});
    EXPECT_FALSE(Line());

    // Unplugged while masked: seen once the source is unmasked again.
    m_Card->PlugJack(4, false);
    EXPECT_EQ(record.Seen.size(), 1u);
    UnmaskSynchronized(interrupt, m_Chip, 0x0800);
    EXPECT_EQ(record.Seen.size(), 2u);
    EXPECT_FALSE(Line());
    IoDisconnectInterrupt(interrupt);
}

// A card event raising the line while a work item holds the interrupt's lock
// and is about to unmask a source: the raiser spins for that lock, so it must
// not hold any lock the unmasking write needs. The writer waits for the line
// to rise before it writes, so the two meet every run; in the wrong order
// the raiser's spin outlasts the kernel layer's limit, which stops the run
// with a finding that names the interrupt's lock.
TEST_F(InterruptTest, RaiseWhileASynchronizedWriterHoldsTheInterruptLockIsServicedAfterIt) {
    ServiceRecord record{&m_Chip, {}};
    PKINTERRUPT interrupt = nullptr;
    ASSERT_EQ(Connect(record, &interrupt), STATUS_SUCCESS);
    UnmaskSynchronized(interrupt, m_Chip, InterruptController::kSourceGpio);

    struct Writer {
        ChipAccess* Chip;
        std::atomic<bool> Holding{false};
    } writer{&m_Chip};
    std::thread workItem([&] {
        KeSynchronizeExecution(
            interrupt,
            [](PVOID context) -> BOOLEAN {
                auto* w = static_cast<Writer*>(context);
                w->Holding = true;
                while (!wdk::IsInterruptLineAsserted(kVector)) {
                    std::this_thread::yield();
                }
                w->Chip->PortWord(0x44, static_cast<USHORT>(w->Chip->ReadWord(0x44) | 0x0100));
                return TRUE;
            },
            &writer);
    });
    while (!writer.Holding) {
        std::this_thread::yield();
    }
    card::CardTimer timer(*m_Card);
    timer.Start(10, [this] { m_Card->Interrupts().Raise(InterruptController::kSourceGpio); });
    wdk::clock::AdvanceMicroseconds(1);
    workItem.join();

    EXPECT_EQ(record.Seen, std::vector<USHORT>{0x0800});
    EXPECT_EQ(m_Chip.ReadWord(0x44), 0x0100);
    EXPECT_FALSE(Line());
    IoDisconnectInterrupt(interrupt);
}

// The service routine read-modify-writes the enable word: any other writer
// racing it without the interrupt's lock can bring back a source it masked.
TEST_F(InterruptTest, EnableWritesOutsideTheInterruptLockAreFindingsWhileConnected) {
    m_Chip.WriteRegWord(0x44, 0x0100, 0x0100);  // nothing connected yet
    ServiceRecord record{&m_Chip, {}};
    PKINTERRUPT interrupt = nullptr;
    ASSERT_EQ(Connect(record, &interrupt), STATUS_SUCCESS);
    EXPECT_NONFATAL_FAILURE(m_Chip.WriteRegWord(0x44, 0x0800, 0x0800), "outside the interrupt-sync lock");
    EXPECT_NONFATAL_FAILURE(m_Chip.WriteRegByte(0x45, 0, 0x08), "outside the interrupt-sync lock");
    UnmaskSynchronized(interrupt, m_Chip, 0x1000);
    m_Chip.WriteRegByte(0x46, 0, 0xFF);  // the status word is not the enable word
    IoDisconnectInterrupt(interrupt);
    m_Chip.WriteRegWord(0x44, 0, 0xFFFF);
    EXPECT_TRUE(wdk::VerifierFindings().size() == 2u);
}

// Losing power clears the enable word in the chip itself: no writer races the
// service routine, and a latched event is gone when power returns.
TEST_F(InterruptTest, PowerLossWhileConnectedDropsEventsWithoutAFinding) {
    ServiceRecord record{&m_Chip, {}};
    PKINTERRUPT interrupt = nullptr;
    ASSERT_EQ(Connect(record, &interrupt), STATUS_SUCCESS);
    m_Card->Interrupts().Raise(InterruptController::kSourceGpio);
    m_Card->Power().SetDeviceState(4);
    m_Card->Power().SetDeviceState(1);
    EXPECT_EQ(m_Card->Interrupts().Enable(), 0u);
    UnmaskSynchronized(interrupt, m_Chip, InterruptController::kSourceGpio);
    EXPECT_TRUE(record.Seen.empty()) << "an event from before the power loss";
    EXPECT_TRUE(wdk::VerifierFindings().empty());
    IoDisconnectInterrupt(interrupt);
}

TEST_F(InterruptTest, DetachedCardLeavesTheLineLow) {
    m_Chip.WriteRegWord(0x44, 0x0800, 0xFFFF);
    m_Card->Interrupts().Raise(InterruptController::kSourceGpio);
    ASSERT_TRUE(Line());
    m_Card->Detach();
    EXPECT_FALSE(Line());
    EXPECT_EQ(m_Chip.ReadByte(0xE6), 0xFF);  // nothing answers the ports any more
}

TEST_F(CardTest, GpioReadsDrivenOutputsAndBoardInputs) {
    card::Card& card = Attach(0xA101);
    // Direction: bits 5..8 driven by the chip; bit 6 latched high.
    m_Chip.WriteRegWord(0xA8, 0x1E0, 0x1FF);
    m_Chip.WriteRegWord(0xA6, 0x0040, 0x01E0);
    USHORT levels = m_Chip.ReadWord(0xA6);
    EXPECT_EQ(levels & 0x1E0, 0x0040);
    EXPECT_EQ(levels & 0x0002, 0x0002);  // jack input pulled high: nothing plugged
    // A latch bit on an input pin does not reach the pin.
    m_Chip.WriteRegWord(0xA6, 0, 0x0002);
    EXPECT_EQ(m_Chip.ReadWord(0xA6) & 0x0002, 0x0002);
    EXPECT_EQ(card.Gpio().OutputLatch() & 0x0002, 0);
    EXPECT_EQ(m_Chip.ReadByte(0xA4), 0xFF);
    m_Chip.PortByte(0xA4, 0);  // input-only register
    EXPECT_EQ(m_Chip.ReadByte(0xA4), 0xFF);
}

// How each design senses its jacks and headphones, and the enables its driver sets.
struct SenseCase {
    USHORT Subsystem;
    bool Headphone;  // plug the headphones, else jack `Index`
    ULONG Index;
    ULONG EnableRegister;  // change enable the driver sets for that pin
    USHORT EnableValue;
    ULONG EnableWidth;
    ULONG LevelRegister;  // where the driver reads the level
    UCHAR LevelBit;
    bool PluggedLevel;
};

class JackSense : public CardTest, public ::testing::WithParamInterface<SenseCase> {};

TEST_P(JackSense, PlugRaisesGpioInterruptWithThePinLevel) {
    const SenseCase& c = GetParam();
    card::Card& card = Attach(c.Subsystem);
    if (c.EnableWidth == 2) {
        m_Chip.WriteRegWord(c.EnableRegister, c.EnableValue, c.EnableValue);
    } else {
        m_Chip.WriteRegByte(c.EnableRegister, static_cast<UCHAR>(c.EnableValue), 0xFF);
    }
    m_Chip.WriteRegWord(0x44, 0x0800, 0x0800);
    ASSERT_EQ(m_Chip.ReadWord(0x46), 0);

    ASSERT_TRUE(c.Headphone ? card.PlugHeadphone(true) : card.PlugJack(c.Index, true));
    EXPECT_EQ(m_Chip.ReadWord(0x46), 0x0800);
    EXPECT_TRUE(wdk::IsInterruptLineAsserted(kVector));
    EXPECT_EQ(((m_Chip.ReadByte(c.LevelRegister) >> c.LevelBit) & 1) != 0, c.PluggedLevel);

    // The service routine masks the source; unplugging meanwhile is kept for later.
    m_Chip.WriteRegWord(0x44, 0, 0x0800);
    EXPECT_FALSE(wdk::IsInterruptLineAsserted(kVector));
    ASSERT_TRUE(c.Headphone ? card.PlugHeadphone(false) : card.PlugJack(c.Index, false));
    EXPECT_EQ(((m_Chip.ReadByte(c.LevelRegister) >> c.LevelBit) & 1) != 0, !c.PluggedLevel);
    m_Chip.WriteRegWord(0x44, 0x0800, 0x0800);
    EXPECT_EQ(m_Chip.ReadWord(0x46), 0x0800);
}

INSTANTIATE_TEST_SUITE_P(
    Designs, JackSense,
    ::testing::Values(SenseCase{0xA101, false, 4, 0xAA, 0x0003, 2, 0xA6, 1, false},  // DSP board, 0xA6 bit 1
                      SenseCase{0xA102, false, 0, 0xA5, 0x0F, 1, 0xA4, 0, false},    // DSP board, 0xA4 bit 0
                      SenseCase{0xA103, false, 0, 0xAA, 0x0010, 2, 0xA6, 4, true},
                      SenseCase{0xA110, false, 0, 0xAA, 0x0010, 2, 0xA6, 4, true},
                      SenseCase{0xA104, true, 0, 0xA5, 0x01, 1, 0xA4, 0, true},
                      SenseCase{0xA10C, true, 0, 0xAA, 0x0020, 2, 0xA6, 5, true}),
    [](const ::testing::TestParamInfo<SenseCase>& info) {
        char name[32];
        std::snprintf(name, sizeof(name), "Subsystem%04X_%s%u", info.param.Subsystem,
                      info.param.Headphone ? "Headphone" : "Jack", info.param.Index);
        return std::string(name);
    });

TEST_F(CardTest, PinChangeWithoutItsEnableRaisesNothing) {
    card::Card& card = Attach(0xA101);
    m_Chip.WriteRegWord(0x44, 0x0800, 0x0800);
    m_Chip.WriteRegWord(0xAA, 0x0001, 0xFFFF);  // enables 0xA6 bit 0 only
    card.PlugJack(4, true);                     // 0xA6 bit 1
    EXPECT_EQ(m_Chip.ReadWord(0x46), 0);
    EXPECT_FALSE(card.PlugJack(5, true));    // the DSP boards have five jacks
    EXPECT_FALSE(card.PlugHeadphone(true));  // and no headphone sense
}

TEST_F(CardTest, DspBoardJackBitmapFollowsThePlugs) {
    card::Card& card = Attach(0xA101);
    for (ULONG jack = 0; jack < 5; ++jack) {
        card.PlugJack(jack, true);
    }
    // The driver's bitmap: 0x20 for 0xA6 bit 1 low, 0x08..0x01 for 0xA4 bits 3..0 low.
    UCHAR aux = m_Chip.ReadByte(0xA4);
    USHORT data = m_Chip.ReadWord(0xA6);
    ULONG bitmap = ((data & 0x02) == 0 ? 0x20 : 0) | (~aux & 0x0F);
    EXPECT_EQ(bitmap, 0x2Fu);
}

}  // namespace
}  // namespace cardtest
