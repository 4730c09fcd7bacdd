// The board controller's in-circuit programming port on GPIO 0xA6: bit 5 is the
// controller's programming-enable line, bit 6 the clock, bit 7 the data line.
// The enable line follows the chip's 0xA6 output latch whatever the direction
// register says (the board wires it to the latch); clock and data are ordinary
// pins, so the chip reads the controller's data only while bit 7 is an input.
//
// While enable is high the controller takes bits on each rising clock edge,
// most significant first:
//   key       16 bits 0x5AA5, first after enable rises; anything else locks the
//             port until enable drops.
//   commands  16 prefix bits and 7 command bits:
//     0xFD00 / 0x21  set-up: a configuration byte (0xBC arms programming) and one stop bit;
//     0x0000 / 0x21  program: from address 0, each byte as 8 bits and a stop bit;
//                    programming only clears bits, as flash does;
//     0x0000 / 0x26  erase: 8 further bits, then the clock held low for at
//                    least 20 ms erases the whole flash to 0xFF;
//     0x0000 / 0x0A  read: from address 0 the controller drives each byte on
//                    the data line, a bit after each falling clock edge, then
//                    the chip clocks one acknowledge bit of its own.
#pragma once

#include <vector>

#include "wdk/ntdef.h"

namespace card {

class Card;

class FlashPeer {
public:
    static constexpr ULONG kFlashBytes = 16384;
    static constexpr USHORT kEnablePin = 0x20;
    static constexpr USHORT kClockPin = 0x40;
    static constexpr USHORT kDataPin = 0x80;

    // `connected`: the board carries the controller; otherwise nothing listens.
    FlashPeer(Card& card, bool connected);

    // The flash contents (erased: 0xFF); tests may read and change them.
    std::vector<BYTE>& Image() { return m_Flash; }
    const std::vector<BYTE>& Image() const { return m_Flash; }
    ULONG EraseCount() const { return m_ulErases; }
    ULONG BytesProgrammed() const { return m_ulProgrammed; }
    ULONG BytesRead() const { return m_ulRead; }

private:
    enum class State { Off, Key, Command, SetUp, Program, EraseBits, EraseArmed, Read, Locked };

    void OnPinWrite();
    void OnPins(USHORT before, USHORT after);
    void DriveData(bool high);
    void OnRisingEdge(bool data);
    void OnFallingEdge();
    void Begin(State state);

    Card& m_Card;
    USHORT m_wPins = 0;
    std::vector<BYTE> m_Flash;
    State m_State = State::Off;
    ULONGLONG m_ullBits = 0;
    ULONG m_ulCount = 0;
    bool m_bArmed = false;
    ULONG m_ulAddress = 0;
    LONGLONG m_llClockLowSince = 0;
    ULONG m_ulErases = 0;
    ULONG m_ulProgrammed = 0;
    ULONG m_ulRead = 0;
};

}  // namespace card
