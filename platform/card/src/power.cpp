// The chip's device power states and what a power loss takes with it.
#include "card/power.h"

#include <utility>

#include "card/card.h"

namespace card {

namespace {
constexpr ULONG kD0 = 1;
constexpr ULONG kD3 = 4;
}  // namespace

void PowerControl::SetDeviceState(ULONG state) {
    if (state < kD0 || state > kD3) {
        return;
    }
    Card::Guard guard(m_Card);
    const ULONG previous = std::exchange(m_ulState, state);
    if (state == kD3 && previous != kD3) {
        ++m_ulLosses;
        for (auto& reset : m_Resets) {
            reset();
        }
    }
}

void PowerControl::OnPowerLoss(std::function<void()> reset) {
    Card::Guard guard(m_Card);
    m_Resets.push_back(std::move(reset));
}

}  // namespace card
