// The chip's interrupt block: enable and status words and the line they drive.
#include "card/interrupts.h"

#include <string>

#include "card/card.h"
#include "wdk/sim.h"

namespace card {

InterruptController::InterruptController(Card& card) : m_Card(card) {
    card.Registers().Claim(kEnableRegister, 4, this);
}

void InterruptController::Raise(USHORT sources) {
    Card::Guard guard(m_Card);
    m_wPending |= sources;
    UpdateLine();
}

void InterruptController::SetLevel(USHORT sources, bool active) {
    Card::Guard guard(m_Card);
    m_wLevel = active ? (m_wLevel | sources) : (m_wLevel & ~sources);
    UpdateLine();
}

ULONG InterruptController::ReadRegister(ULONG offset, ULONG width) {
    ULONG words = static_cast<ULONG>(m_wEnable) | (static_cast<ULONG>(Status()) << 16);
    return ExtractAccess(kEnableRegister, 4, words, offset, width);
}

void InterruptController::PowerLoss() {
    m_wEnable = 0;
    m_wPending = 0;
    UpdateLine();
}

void InterruptController::WriteRegister(ULONG offset, ULONG width, ULONG value) {
    // The status word is read-only: sources are acknowledged by masking them.
    ULONG enable = m_wEnable;
    if (!MergeAccess(kEnableRegister, 2, offset, width, value, enable)) {
        return;
    }
    // The service routine masks sources in this word: every other writer
    // must hold the interrupt's spin lock, or the two read-modify-writes mix.
    if (!wdk::InterruptLineSynchronized(m_Card.Vector())) {
        wdk::ReportVerifierFinding(
            "card: interrupt enable register written outside the interrupt-sync lock while "
            "line " +
            std::to_string(m_Card.Vector()) + " is connected");
    }
    USHORT cleared = m_wEnable & ~static_cast<USHORT>(enable);
    m_wEnable = static_cast<USHORT>(enable);
    m_wPending &= ~cleared;
    UpdateLine();
}

void InterruptController::UpdateLine() {
    // The machine hears of it when the outermost Card::Guard is released.
    m_bLine = Status() != 0;
    m_Card.m_bLineWanted.store(m_bLine);
}

}  // namespace card
