// The board controller's in-circuit programming port on the GPIO pins.
#include "card/flash_peer.h"

#include <algorithm>
#include <utility>

#include "card/card.h"
#include "wdk/sim.h"

namespace card {

namespace {

constexpr ULONG kKey = 0x5AA5;
constexpr ULONG kSetUpPrefix = 0xFD00;
constexpr ULONG kProgramCommand = 0x21;
constexpr ULONG kEraseCommand = 0x26;
constexpr ULONG kReadCommand = 0x0A;
constexpr UCHAR kArmProgramming = 0xBC;
constexpr LONGLONG kErasePulse = 200000;  // 20 ms

}  // namespace

FlashPeer::FlashPeer(Card& card, bool connected) : m_Card(card), m_Flash(kFlashBytes, 0xFF) {
    if (!connected) {
        return;
    }
    // The enable line is open drain: it reads back what the latch drives, so a
    // read-modify-write of 0xA6 keeps it where it was.
    card.Gpio().SetInputs(GpioBank::Data, kEnablePin, 0);
    // Data and direction writes both move the pins.
    card.Registers().Observe(0xA6, 1, [this](ULONG, ULONG, ULONG) { OnPinWrite(); });
    card.Registers().Observe(0xA8, 1, [this](ULONG, ULONG, ULONG) { OnPinWrite(); });
}

void FlashPeer::OnPinWrite() {
    GpioPort& gpio = m_Card.Gpio();
    gpio.SetInputs(GpioBank::Data, kEnablePin, gpio.OutputLatch() & kEnablePin);
    const USHORT pins = USHORT((gpio.Levels() & (kClockPin | kDataPin)) | (gpio.OutputLatch() & kEnablePin));
    const USHORT before = std::exchange(m_wPins, pins);
    if (before != pins) {
        OnPins(before, pins);
    }
}

void FlashPeer::DriveData(bool high) {
    m_Card.Gpio().SetInputs(GpioBank::Data, kDataPin, high ? kDataPin : 0);
}

void FlashPeer::Begin(State state) {
    m_State = state;
    m_ullBits = 0;
    m_ulCount = 0;
}

void FlashPeer::OnPins(USHORT before, USHORT after) {
    const USHORT changed = before ^ after;
    if (changed & kEnablePin) {
        DriveData(true);
        m_bArmed = false;
        Begin((after & kEnablePin) ? State::Key : State::Off);
        return;
    }
    if (m_State == State::Off || !(changed & kClockPin)) {
        return;
    }
    if (after & kClockPin) {
        OnRisingEdge((after & kDataPin) != 0);
    } else {
        OnFallingEdge();
    }
}

void FlashPeer::OnRisingEdge(bool data) {
    if (m_State == State::EraseArmed) {
        if (wdk::clock::Now() - m_llClockLowSince >= kErasePulse) {
            std::fill(m_Flash.begin(), m_Flash.end(), 0xFF);
            ++m_ulErases;
        }
        Begin(State::Command);
        return;
    }
    if (m_State == State::Read) {
        // Bits 1-8 are the controller's; the ninth is the chip's acknowledge.
        if (++m_ulCount == 9) {
            ++m_ulAddress;
            ++m_ulRead;
            m_ulCount = 0;
        }
        return;
    }

    m_ullBits = (m_ullBits << 1) | (data ? 1 : 0);
    ++m_ulCount;
    switch (m_State) {
    case State::Key:
        if (m_ulCount == 16) {
            Begin(m_ullBits == kKey ? State::Command : State::Locked);
        }
        break;
    case State::Command:
        if (m_ulCount == 23) {
            const ULONG prefix = ULONG(m_ullBits >> 7);
            const ULONG command = ULONG(m_ullBits & 0x7F);
            m_ulAddress = 0;
            if (prefix == kSetUpPrefix && command == kProgramCommand) {
                Begin(State::SetUp);
            } else if (prefix == 0 && command == kProgramCommand) {
                Begin(State::Program);
            } else if (prefix == 0 && command == kEraseCommand) {
                Begin(State::EraseBits);
            } else if (prefix == 0 && command == kReadCommand) {
                Begin(State::Read);
            } else {
                Begin(State::Locked);
            }
        }
        break;
    case State::SetUp:
        if (m_ulCount == 9) {
            m_bArmed = UCHAR(m_ullBits >> 1) == kArmProgramming;
            Begin(State::Command);
        }
        break;
    case State::Program:
        if (m_ulCount == 9) {
            if (m_bArmed && m_ulAddress < m_Flash.size()) {
                m_Flash[m_ulAddress] &= UCHAR(m_ullBits >> 1);
                ++m_ulProgrammed;
            }
            ++m_ulAddress;
            m_ullBits = 0;
            m_ulCount = 0;
        }
        break;
    case State::EraseBits:
        if (m_ulCount == 8) {
            Begin(State::EraseArmed);
        }
        break;
    default:
        break;
    }
}

void FlashPeer::OnFallingEdge() {
    if (m_State == State::EraseArmed) {
        m_llClockLowSince = wdk::clock::Now();
    } else if (m_State == State::Read && m_ulCount < 8) {
        const UCHAR byte = m_ulAddress < m_Flash.size() ? m_Flash[m_ulAddress] : 0xFF;
        DriveData(((byte >> (7 - m_ulCount)) & 1) != 0);
    } else if (m_State == State::Read) {
        DriveData(true);  // the acknowledge clock: the chip has the line again
    }
}

}  // namespace card
