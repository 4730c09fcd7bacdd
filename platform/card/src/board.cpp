// The board designs: the chips on each board's buses and what its pins mean.
#include "card/board.h"

namespace card {

namespace {

struct BoardRow {
    USHORT SubsystemVendorId;
    USHORT SubsystemId;
    BoardDesign Design;
    ULONG DacCount;
    bool Headphone;
    bool Jack;
    USHORT AntiPopMask;
};

constexpr BoardRow kBoards[] = {
    {0x5E27, 0xA101, BoardDesign::DesignA101, 1, false, true, 0x100},
    {0x5E27, 0xA102, BoardDesign::DesignA102, 1, false, true, 0x100},
    {0x5E27, 0xA103, BoardDesign::DesignA103, 2, false, true, 0x100},
    {0x5E27, 0xA10F, BoardDesign::DesignA103, 2, false, true, 0x100},
    {0x5E27, 0xA104, BoardDesign::DesignA104, 2, true, false, 0x031},
    {0x5E27, 0xA105, BoardDesign::DesignA105, 2, false, true, 0x180},
    {0x5E27, 0xA110, BoardDesign::DesignA110, 2, false, true, 0x180},
    {0x5E27, 0xA106, BoardDesign::DesignA107, 1, true, false, 0x001},
    {0x5E27, 0xA107, BoardDesign::DesignA107, 1, true, false, 0x001},
    {0x5E27, 0xA108, BoardDesign::DesignA108, 1, false, false, 0x002},
    {0x5E27, 0xA109, BoardDesign::DesignA10B, 2, false, false, 0x001},
    {0x5E27, 0xA10A, BoardDesign::DesignA10A, 1, true, false, 0x001},
    {0x5E27, 0xA10B, BoardDesign::DesignA10B, 2, true, false, 0x001},
    {0x5E27, 0xA10C, BoardDesign::DesignA10D, 4, true, false, 0x100},
    {0x5E27, 0xA10D, BoardDesign::DesignA10D, 4, false, false, 0x100},
    {0x5E27, 0xA10E, BoardDesign::DesignA10B, 2, true, false, 0x001},
    {0x7284, 0x5550, BoardDesign::None, 4, false, false, 0x100},
    {0x7284, 0x9781, BoardDesign::None, 4, false, false, 0x100},
    {0x7284, 0x9783, BoardDesign::Design7284, 2, false, false, 0x003},
    {0x7284, 0x9787, BoardDesign::Design7284, 2, false, false, 0x003},
    {0x5431, 0x017A, BoardDesign::Design5431, 4, false, false, 0x000},
    {0x14C3, 0x1711, BoardDesign::Design14C3A, 1, false, false, 0x000},
    {0x14C3, 0x1713, BoardDesign::Design14C3B, 1, false, false, 0x100},
};

// SPI chip selects of DAC slots 0..3 on boards whose DACs sit on the SPI bus.
constexpr UCHAR kSpiDacSelects[] = {0x80, 0x90, 0xA0, 0xC0};

BoardChip Spi(std::string name, UCHAR select, SpiWordFormat format, UCHAR chip = 0) {
    return {std::move(name), select, std::nullopt, format, chip};
}

BoardChip TwoWire(std::string name, UCHAR address) {
    return {std::move(name), std::nullopt, address, SpiWordFormat::Reg7Data8, 0};
}

// The DAC whose driver object picks its bus at creation: reachable at two-wire
// address 0x30 and as SPI chip 0x30 behind select 0x9C.
BoardChip BusSelectableDac(std::string name) {
    return {std::move(name), UCHAR{0x9C}, UCHAR{0x30}, SpiWordFormat::Chip8Reg8Data8, 0x30};
}

std::string Dac(ULONG index) {
    return "dac" + std::to_string(index);
}

void AddChips(BoardInfo& board) {
    auto& chips = board.Chips;
    switch (board.Design) {
    case BoardDesign::DesignA101:
    case BoardDesign::DesignA102:
        break;  // the DSP is the only chip on the bus
    case BoardDesign::DesignA103:
        chips.push_back(Spi("codec", 0x8C, SpiWordFormat::Chip8Reg8Data8, 0x9E));
        break;
    case BoardDesign::DesignA10D:
        for (ULONG i = 0; i < board.DacCount; ++i) {
            chips.push_back(Spi(Dac(i), kSpiDacSelects[i], SpiWordFormat::Reg7Data8));
        }
        break;
    case BoardDesign::DesignA10A:
    case BoardDesign::DesignA107:
        // The DAC set depends on the variant the driver senses: carry every chip
        // that either variant addresses.
        for (ULONG i = 0; i < 4; ++i) {
            chips.push_back(TwoWire(Dac(i), static_cast<UCHAR>(0x98 + 2 * i)));
        }
        if (board.Design == BoardDesign::DesignA10A) {
            chips.push_back(BusSelectableDac("dac-aux"));
        }
        break;
    case BoardDesign::DesignA104:
        chips.push_back(TwoWire("dac0", 0x98));
        chips.push_back(BusSelectableDac("dac1"));
        chips.push_back(TwoWire("amp", 0x9C));
        break;
    case BoardDesign::DesignA10B:
        chips.push_back(TwoWire("dac0", 0x9E));
        chips.push_back(BusSelectableDac("dac1"));
        break;
    case BoardDesign::Design7284:
        chips.push_back(Spi("dac0", 0x80, SpiWordFormat::Reg5Data8));
        chips.push_back(BusSelectableDac("dac1"));
        break;
    case BoardDesign::Design5431:
        for (ULONG i = 0; i < board.DacCount; ++i) {
            chips.push_back(Spi(Dac(i), kSpiDacSelects[i], SpiWordFormat::Reg5Data8));
        }
        break;
    case BoardDesign::None:
    case BoardDesign::DesignA105:
    case BoardDesign::DesignA110:
    case BoardDesign::DesignA108:
    case BoardDesign::Design14C3A:
    case BoardDesign::Design14C3B:
        for (ULONG i = 0; i < board.DacCount; ++i) {
            chips.push_back(Spi(Dac(i), kSpiDacSelects[i], SpiWordFormat::Reg5Data8));
        }
        chips.push_back(Spi("adc", 0x30, SpiWordFormat::Reg7Data9));
        if (board.Design == BoardDesign::DesignA105 || board.Design == BoardDesign::DesignA110) {
            chips.push_back(Spi("input0", 0x00, SpiWordFormat::Reg7Data9));
            chips.push_back(Spi("input1", 0x10, SpiWordFormat::Reg7Data9));
        }
        if (board.Design == BoardDesign::DesignA108) {
            chips.push_back(TwoWire("input", 0x34));
        }
        break;
    }
}

bool HeadphoneOnAux(BoardDesign design) {
    return design == BoardDesign::DesignA10B || design == BoardDesign::DesignA10A ||
           design == BoardDesign::DesignA107 || design == BoardDesign::DesignA104;
}

}  // namespace

const char* BoardDesignName(BoardDesign design) {
    switch (design) {
    case BoardDesign::None:
        return "None";
    case BoardDesign::DesignA10B:
        return "DesignA10B";
    case BoardDesign::DesignA10A:
        return "DesignA10A";
    case BoardDesign::DesignA108:
        return "DesignA108";
    case BoardDesign::DesignA107:
        return "DesignA107";
    case BoardDesign::DesignA105:
        return "DesignA105";
    case BoardDesign::DesignA104:
        return "DesignA104";
    case BoardDesign::DesignA103:
        return "DesignA103";
    case BoardDesign::DesignA102:
        return "DesignA102";
    case BoardDesign::DesignA101:
        return "DesignA101";
    case BoardDesign::DesignA10D:
        return "DesignA10D";
    case BoardDesign::DesignA110:
        return "DesignA110";
    case BoardDesign::Design7284:
        return "Design7284";
    case BoardDesign::Design5431:
        return "Design5431";
    case BoardDesign::Design14C3A:
        return "Design14C3A";
    case BoardDesign::Design14C3B:
        return "Design14C3B";
    }
    return "?";
}

std::vector<USHORT> BoardSubsystemIds(USHORT subsystemVendorId) {
    std::vector<USHORT> ids;
    for (const BoardRow& row : kBoards) {
        if (row.SubsystemVendorId == subsystemVendorId && row.Design != BoardDesign::None) {
            ids.push_back(row.SubsystemId);
        }
    }
    return ids;
}

BoardInfo FindBoard(USHORT subsystemVendorId, USHORT subsystemId) {
    BoardInfo board;
    for (const BoardRow& row : kBoards) {
        if (row.SubsystemVendorId == subsystemVendorId && row.SubsystemId == subsystemId) {
            board.Design = row.Design;
            board.DacCount = row.DacCount;
            board.HasHeadphoneSense = row.Headphone;
            board.HasJackSense = row.Jack;
            board.AntiPopMask = row.AntiPopMask;
            break;
        }
    }
    board.HasDsp = board.Design == BoardDesign::DesignA101 || board.Design == BoardDesign::DesignA102;

    if (board.HasDsp) {
        // Four jacks on 0xA4 bits 0..3 and one on 0xA6 bit 1, all pulled high
        // while nothing is plugged.
        for (UCHAR bit = 0; bit < 4; ++bit) {
            board.Jacks.push_back({GpioBank::Aux, bit, true});
        }
        board.Jacks.push_back({GpioBank::Data, 1, true});
    } else if (board.HasJackSense) {
        board.Jacks.push_back({GpioBank::Data, 4, false});
        board.DataInputs &= ~0x0010;
    }
    if (board.HasHeadphoneSense) {
        if (HeadphoneOnAux(board.Design)) {
            board.Headphone = BoardPin{GpioBank::Aux, 0, false};
            board.AuxInputs &= ~0x01;
        } else {
            board.Headphone = BoardPin{GpioBank::Data, 5, false};
            board.DataInputs &= ~0x0020;
        }
    }
    switch (board.Design) {
    case BoardDesign::DesignA101:
        board.RelayMask = 0x80;
        break;
    case BoardDesign::DesignA107:
    case BoardDesign::DesignA104:
        board.RelayMask = 0x82;
        break;
    default:
        break;
    }
    AddChips(board);
    return board;
}

}  // namespace card
