// The chip's GPIO block: pin levels, output latch, direction and change interrupts.
#include "card/gpio.h"

#include "card/card.h"

namespace card {

namespace {
constexpr ULONG kAuxLevels = REG_GPIO_AUX;
constexpr ULONG kAuxChangeEnable = REG_GPIO_AUX_CHANGE_ENABLE;
constexpr ULONG kData = REG_GPIO_DATA;
constexpr ULONG kDirection = REG_GPIO_DIRECTION;
constexpr ULONG kChangeEnable = REG_GPIO_CHANGE_ENABLE;
}  // namespace

GpioPort::GpioPort(Card& card) : m_Card(card) {
    card.Registers().Claim(kFirstRegister, kRegisterCount, this);
}

USHORT GpioPort::Levels() const {
    return static_cast<USHORT>((m_wLatch & m_wDirection) | (m_wInputs & ~m_wDirection));
}

bool GpioPort::Level(GpioBank bank, ULONG bit) const {
    return bank == GpioBank::Aux ? ((m_bAuxInputs >> bit) & 1) != 0 : ((Levels() >> bit) & 1) != 0;
}

void GpioPort::Observe(PinObserver observer) {
    m_Observers.push_back(std::move(observer));
}

void GpioPort::SetInputs(GpioBank bank, USHORT mask, USHORT levels) {
    Card::Guard guard(m_Card);
    if (bank == GpioBank::Aux) {
        UCHAR before = m_bAuxInputs;
        m_bAuxInputs = static_cast<UCHAR>((m_bAuxInputs & ~mask) | (levels & mask));
        if (((before ^ m_bAuxInputs) & m_bAuxChangeEnable) != 0) {
            m_Card.Interrupts().Raise(InterruptController::kSourceGpio);
        }
        return;
    }
    USHORT before = Levels();
    m_wInputs = static_cast<USHORT>((m_wInputs & ~mask) | (levels & mask));
    // Only pins the board drives can signal a change.
    USHORT changed = static_cast<USHORT>((before ^ Levels()) & ~m_wDirection);
    if ((changed & m_wChangeEnable) != 0) {
        m_Card.Interrupts().Raise(InterruptController::kSourceGpio);
    }
    NotifyLevels(before);
}

ULONG GpioPort::ReadRegister(ULONG offset, ULONG width) {
    ULONG value = 0;
    value |= ExtractAccess(kAuxLevels, 1, m_bAuxInputs, offset, width);
    value |= ExtractAccess(kAuxChangeEnable, 1, m_bAuxChangeEnable, offset, width);
    value |= ExtractAccess(kData, 2, Levels(), offset, width);
    value |= ExtractAccess(kDirection, 2, m_wDirection, offset, width);
    value |= ExtractAccess(kChangeEnable, 2, m_wChangeEnable, offset, width);
    return value;
}

void GpioPort::WriteRegister(ULONG offset, ULONG width, ULONG value) {
    USHORT before = Levels();
    MergeAccess(kAuxChangeEnable, 1, offset, width, value, m_bAuxChangeEnable);
    MergeAccess(kData, 2, offset, width, value, m_wLatch);
    MergeAccess(kDirection, 2, offset, width, value, m_wDirection);
    MergeAccess(kChangeEnable, 2, offset, width, value, m_wChangeEnable);
    // 0xA4 holds input levels only; writes to it are lost.
    NotifyLevels(before);
}

void GpioPort::NotifyLevels(USHORT before) {
    USHORT after = Levels();
    if (after == before) {
        return;
    }
    for (size_t i = 0; i < m_Observers.size(); ++i) {
        PinObserver observer = m_Observers[i];
        observer(before, after);
    }
}

}  // namespace card
