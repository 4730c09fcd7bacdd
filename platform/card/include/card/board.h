// Board designs: which chips a board carries on its buses and what its GPIO pins
// mean. The subsystem ids of the PCI identity select the design.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "card/gpio.h"
#include "card/codecs.h"

namespace card {

enum class BoardDesign {
    None,  // a card whose subsystem ids are not in the board table
    DesignA10B,
    DesignA10A,
    DesignA108,
    DesignA107,
    DesignA105,
    DesignA104,
    DesignA103,
    DesignA102,
    DesignA101,
    DesignA10D,
    DesignA110,
    Design7284,
    Design5431,
    Design14C3A,
    Design14C3B,
};

const char* BoardDesignName(BoardDesign design);

// One GPIO input the board drives.
struct BoardPin {
    GpioBank Bank;
    UCHAR Bit;
    bool ActiveLow;  // the pin reads 0 when its condition holds
};

// One converter chip: its SPI chip select (control & 0xFC) and/or two-wire
// address, and how it decodes SPI words. A chip wired to both buses keeps one
// register set.
struct BoardChip {
    std::string Name;
    std::optional<UCHAR> SpiSelect;
    std::optional<UCHAR> TwoWireAddress;
    SpiWordFormat Format;
    UCHAR ChipAddress;  // for Chip8Reg8Data8
};

struct BoardInfo {
    BoardDesign Design = BoardDesign::None;
    ULONG DacCount = 4;
    bool HasHeadphoneSense = false;
    bool HasJackSense = false;
    bool HasDsp = false;

    // Jack sense inputs in the order of Card::PlugJack's index.
    std::vector<BoardPin> Jacks;
    std::optional<BoardPin> Headphone;
    USHORT RelayMask = 0;    // 0xA6 bits that switch the output relays
    USHORT AntiPopMask = 0;  // 0xA6 bits that unmute the outputs when driven high
    // DSP mailbox pins of 0xA6: gate (driven by the chip, low while a command is
    // framed), ready (the DSP takes a word) and read-busy.
    static constexpr UCHAR kMailboxGateBit = 6;
    static constexpr UCHAR kDspReadyBit = 4;
    static constexpr UCHAR kDspReadBusyBit = 2;

    // Input levels of the pins at power-on (nothing plugged).
    USHORT DataInputs = 0xFFFF;
    UCHAR AuxInputs = 0xFF;
    // AC'97 codecs present (bit 0 codec 0, bit 1 codec 1).
    UCHAR Ac97Codecs = 0x01;

    std::vector<BoardChip> Chips;
};

// The board of subsystem (vendor, id); an unknown pair gives the design None.
BoardInfo FindBoard(USHORT subsystemVendorId, USHORT subsystemId);
// The subsystem ids the table gives a design for under `subsystemVendorId`,
// in the table's order.
std::vector<USHORT> BoardSubsystemIds(USHORT subsystemVendorId);

}  // namespace card
