// The chip's device power states as the PCI bus sets them (1 = D0 ... 4 = D3).
// In D1 and D2 the chip keeps every register. Entering D3 cuts its power: every
// register returns to its power-on value, the DMA channels stop, the UART leaves
// UART mode, the S/PDIF receiver forgets its selection and pending interrupts
// are dropped; the board controller's flash keeps its contents. The driver
// restores what it needs from its own copy after the return to D0.
#pragma once

#include <functional>
#include <vector>

#include "wdk/ntdef.h"

namespace card {

class Card;

class PowerControl {
public:
    explicit PowerControl(Card& card) : m_Card(card) {}

    ULONG DeviceState() const { return m_ulState; }
    // The bus moves the device to `state`; values outside 1..4 are ignored.
    void SetDeviceState(ULONG state);
    // `reset` runs whenever the chip loses power; blocks register their own.
    void OnPowerLoss(std::function<void()> reset);
    ULONG PowerLossCount() const { return m_ulLosses; }

private:
    Card& m_Card;
    ULONG m_ulState = 1;
    ULONG m_ulLosses = 0;
    std::vector<std::function<void()>> m_Resets;
};

}  // namespace card
