// General-purpose I/O of the chip.
//
//   0xA6 (16 bits)  data: a read gives the pin levels, a write sets the output
//                   latch; a pin is driven from the latch while its bit is set in
//   0xA8 (16 bits)  direction (1 = output), otherwise the board drives it.
//   0xAA (16 bits)  change interrupt enable for the 0xA6 input pins.
//   0xA4 (8 bits)   levels of further input pins (read only).
//   0xA5 (8 bits)   change interrupt enable for the 0xA4 pins.
//
// A level change of an input pin whose change enable is set raises interrupt
// source 0x0800. What each pin means depends on the board design (board.h).
#pragma once

#include <functional>
#include <vector>

#include "card/register_file.h"

namespace card {

class Card;

enum class GpioBank { Data /*0xA6*/, Aux /*0xA4*/ };

class GpioPort final : public RegisterBlock {
public:
    static constexpr ULONG kFirstRegister = REG_GPIO_AUX;
    static constexpr ULONG kRegisterCount = 8;  // 0xA4 .. 0xAB

    // Called with the 0xA6 pin levels before and after every change.
    using PinObserver = std::function<void(USHORT before, USHORT after)>;

    explicit GpioPort(Card& card);

    // Board side: the levels the board puts on input pins (for a pin set as an
    // output the chip's latch wins). Only the bits in `mask` change.
    void SetInputs(GpioBank bank, USHORT mask, USHORT levels);

    USHORT Levels() const;  // 0xA6 pin levels
    UCHAR AuxLevels() const { return m_bAuxInputs; }
    bool Level(GpioBank bank, ULONG bit) const;
    USHORT OutputLatch() const { return m_wLatch; }
    USHORT Direction() const { return m_wDirection; }
    USHORT ChangeEnable() const { return m_wChangeEnable; }
    UCHAR AuxChangeEnable() const { return m_bAuxChangeEnable; }
    // True when the chip drives `bit` of 0xA6 (its direction bit is set).
    bool IsOutput(ULONG bit) const { return (m_wDirection >> bit) & 1; }

    void Observe(PinObserver observer);

    ULONG ReadRegister(ULONG offset, ULONG width) override;
    void WriteRegister(ULONG offset, ULONG width, ULONG value) override;

private:
    void NotifyLevels(USHORT before);

    Card& m_Card;
    USHORT m_wInputs = 0xFFFF;
    USHORT m_wLatch = 0;
    USHORT m_wDirection = 0;
    USHORT m_wChangeEnable = 0;
    UCHAR m_bAuxInputs = 0xFF;
    UCHAR m_bAuxChangeEnable = 0;
    std::vector<PinObserver> m_Observers;
};

}  // namespace card
