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
    static constexpr ULONG kEnableRegister = 0x44;
    static constexpr ULONG kStatusRegister = 0x46;

    // Source bits of 0x44 / 0x46.
    static constexpr USHORT kSourceCaptureDma0 = 0x0001;
    static constexpr USHORT kSourceCaptureDma1 = 0x0002;
    static constexpr USHORT kSourceSpdifCaptureDma = 0x0004;
    static constexpr USHORT kSourceDigitalDma = 0x0008;
    static constexpr USHORT kSourcePlaybackDma = 0x0010;
    static constexpr USHORT kSourceAc97PlaybackDma = 0x0020;
    static constexpr USHORT kSourceSpdifIn = 0x0100;
    static constexpr USHORT kSourceGpio = 0x0800;
    static constexpr USHORT kSourceUartReceive = 0x1000;

    explicit InterruptController(Card& card);

    // Latches `sources` (an event happened).
    void Raise(USHORT sources);
    // Level sources: pending while `active`.
    void SetLevel(USHORT sources, bool active);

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
