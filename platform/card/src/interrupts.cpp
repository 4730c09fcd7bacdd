#include "card/interrupts.h"

#include "card/card.h"

namespace card {

InterruptController::InterruptController(Card& card) : m_Card(card) {
    card.Registers().Claim(kEnableRegister, 4, this);
}

void InterruptController::Raise(USHORT sources) {
    m_wPending |= sources;
    UpdateLine();
}

void InterruptController::SetLevel(USHORT sources, bool active) {
    m_wLevel = active ? (m_wLevel | sources) : (m_wLevel & ~sources);
    UpdateLine();
}

void InterruptController::Connect(ULONG vector) {
    m_ulVector = vector;
    m_bConnected = true;
    m_bLine = false;
    UpdateLine();
}

void InterruptController::Disconnect() {
    if (m_bConnected && m_bLine) {
        wdk::SetInterruptLine(m_ulVector, false);
    }
    m_bConnected = false;
    m_bLine = false;
}

ULONG InterruptController::ReadRegister(ULONG offset, ULONG width) {
    ULONG words = static_cast<ULONG>(m_wEnable) | (static_cast<ULONG>(Status()) << 16);
    return ExtractAccess(kEnableRegister, 4, words, offset, width);
}

void InterruptController::WriteRegister(ULONG offset, ULONG width, ULONG value) {
    // The status word is read-only: sources are acknowledged by masking them.
    ULONG enable = m_wEnable;
    if (!MergeAccess(kEnableRegister, 2, offset, width, value, enable)) {
        return;
    }
    USHORT cleared = m_wEnable & ~static_cast<USHORT>(enable);
    m_wEnable = static_cast<USHORT>(enable);
    m_wPending &= ~cleared;
    UpdateLine();
}

void InterruptController::UpdateLine() {
    bool asserted = Status() != 0;
    if (!m_bConnected) {
        m_bLine = asserted;
        return;
    }
    if (asserted != m_bLine) {
        m_bLine = asserted;
        wdk::SetInterruptLine(m_ulVector, asserted);
    }
}

}  // namespace card
