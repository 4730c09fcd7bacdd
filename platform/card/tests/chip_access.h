// Test support: the register primitives and bus sequences the driver uses,
// issued through the HAL's port functions, so that tests drive the card exactly
// as the driver does (locked read-modify-write, SPI waits, AC'97 polling, the
// DSP mailbox and its firmware download).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "card/card.h"
#include "ntddk.h"

namespace cardtest {

class ChipAccess {
public:
    explicit ChipAccess(ULONG_PTR base);

    UCHAR ReadByte(ULONG offset) const;
    USHORT ReadWord(ULONG offset) const;
    ULONG ReadDword(ULONG offset) const;
    // Plain port writes, no lock.
    void PortByte(ULONG offset, UCHAR value);
    void PortWord(ULONG offset, USHORT value);
    void PortDword(ULONG offset, ULONG value);

    // Locked writes: a mask of 0 is refused, a partial mask reads, merges and writes.
    NTSTATUS WriteRegByte(ULONG offset, UCHAR value, UCHAR mask);
    NTSTATUS WriteRegWord(ULONG offset, USHORT value, USHORT mask);
    void WriteRegDword(ULONG offset, ULONG value);

    // Busy-waits `us` microseconds in 1 µs stalls.
    void Delay(ULONG us);
    // Polls the SPI busy bit up to 1024 times; below DISPATCH_LEVEL each pause
    // only gives up the processor and leaves the clock where it is.
    NTSTATUS WaitSpiIdle();
    NTSTATUS WriteSpiWord(USHORT data, UCHAR control);
    NTSTATUS WriteSpiDword(ULONG data, UCHAR control);
    void WriteTwoWireByte(UCHAR reg, UCHAR data, UCHAR device);
    void WriteTwoWireWord(UCHAR reg, USHORT data, UCHAR device);
    NTSTATUS ReadCodecReg(ULONG codec, UCHAR reg, USHORT* value);
    NTSTATUS WriteCodecReg(ULONG codec, UCHAR reg, USHORT value, USHORT mask);

    // DSP mailbox.
    NTSTATUS DspCommand(const std::vector<ULONG>& words);
    NTSTATUS DspRead(ULONG request, ULONG* answer);
    ULONG LastReadyPolls() const { return m_ulReadyPolls; }
    ULONG LastReadBusyPolls() const { return m_ulReadBusyPolls; }

    // GPIO and reset set-up of a DSP board, as the driver's start does.
    void SetUpDspBoard();
    // The firmware download: reset, boot image, project image, application start
    // (two attempts), then the configuration images. True when the application ran.
    bool DownloadDspFirmware(const std::vector<ULONG>& boot, const std::vector<ULONG>& project,
                             const std::vector<std::vector<ULONG>>& configurations);
    void ResetDsp();

private:
    PUCHAR Port(ULONG offset) const { return reinterpret_cast<PUCHAR>(m_Base + offset); }

    ULONG_PTR m_Base;
    KSPIN_LOCK m_Lock;
    ULONG m_ulLastAnswer = 0;
    ULONG m_ulReadyPolls = 0;
    ULONG m_ulReadBusyPolls = 0;
};

// A card of the given board on the machine, reached through ChipAccess.
class CardTest : public ::testing::Test {
protected:
    static constexpr ULONG_PTR kPortBase = 0xD000;
    static constexpr ULONG kVector = 7;

    void TearDown() override;
    card::Card& Attach(USHORT subsystemId, USHORT subsystemVendorId = 0x5E27, card::CardConfig config = {});

    std::unique_ptr<card::Card> m_Card;
    ChipAccess m_Chip{kPortBase};
};

// `count` words of a recognisable pattern, standing in for a firmware image.
std::vector<ULONG> ImageWords(ULONG count, ULONG seed);

}  // namespace cardtest
