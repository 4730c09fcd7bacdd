// The chip's interrupt block: enable word 0x44, status word 0x46, one PCI line.
//
// Each source has a pending latch, set when its event happens (masked or not).
// Status = (pending | level sources) & enable; the line is asserted while the
// status is non-zero. Clearing an enable bit drops that source's latch, which is
// how the driver's service routine acknowledges a source. Level sources (the
// UART's "byte waiting") follow their condition instead of latching.
#pragma once

#include "card/register_file.h"

namespace card {

class Card;

class InterruptController final : public RegisterBlock {
public:
    static constexpr ULONG kEnableRegister = REG_INT_ENABLE;
    static constexpr ULONG kStatusRegister = REG_INT_STATUS;

    // Source bits of 0x44 / 0x46.
    static constexpr USHORT kSourceCaptureDma0 = INT_CAPTURE_DMA0;
    static constexpr USHORT kSourceCaptureDma1 = INT_CAPTURE_DMA1;
    static constexpr USHORT kSourceSpdifCaptureDma = INT_SPDIF_DMA;
    static constexpr USHORT kSourceDigitalDma = INT_DIGITAL_DMA;
    static constexpr USHORT kSourcePlaybackDma = INT_PLAYBACK_DMA;
    static constexpr USHORT kSourceAc97PlaybackDma = INT_AC97_DMA;
    static constexpr USHORT kSourceSpdifIn = INT_SPDIF_IN;
    static constexpr USHORT kSourceGpio = INT_GPIO;
    static constexpr USHORT kSourceUartReceive = INT_UART_RECEIVE;

    explicit InterruptController(Card& card);

    // Latches `sources` (an event happened).
    void Raise(USHORT sources);
    // Level sources: pending while `active`.
    void SetLevel(USHORT sources, bool active);
    // The chip lost power: every source masked and forgotten.
    void PowerLoss();

    USHORT Enable() const { return m_wEnable; }
    USHORT Pending() const { return m_wPending | m_wLevel; }
    USHORT Status() const { return Pending() & m_wEnable; }
    bool LineAsserted() const { return m_bLine; }

    ULONG ReadRegister(ULONG offset, ULONG width) override;
    void WriteRegister(ULONG offset, ULONG width, ULONG value) override;

private:
    void UpdateLine();

    Card& m_Card;
    USHORT m_wEnable = 0;
    USHORT m_wPending = 0;
    USHORT m_wLevel = 0;
    bool m_bLine = false;
};

}  // namespace card
