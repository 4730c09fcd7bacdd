// The S/PDIF receiver's lock and rate registers and the transmitter's latches.
#include "card/spdif.h"

#include "card/card.h"
#include "card/dma.h"

namespace card {

namespace {

UCHAR ChannelStatusCode(ULONG rate) {
    switch (rate) {
    case 44100:
        return 0;
    case 48000:
        return 2;
    case 32000:
        return 3;
    case 88200:
        return 8;
    case 96000:
        return 10;
    case 176400:
        return 12;
    case 192000:
        return 14;
    default:
        return 1;  // not indicated
    }
}

UCHAR MeasuredClass(ULONG rate) {
    if (rate == 44100 || rate == 88200 || rate == 176400) {
        return 0x40;
    }
    return rate >= 96000 ? 0x00 : 0x80;
}

}  // namespace

SpdifReceiver::SpdifReceiver(Card& card) : m_Card(card) {
    for (ULONG reg : {REG_SPDIF_IN_STATUS, REG_SPDIF_IN_SELECT, REG_SPDIF_IN_MEASURED, REG_SPDIF_IN_STATUS_RATE}) {
        card.Registers().Claim(reg, 1, this);
    }
}

ULONG SpdifReceiver::ReadRegister(ULONG offset, ULONG width) {
    ULONG value = 0;
    for (ULONG i = 0; i < width; ++i) {
        value |= ULONG(ReadByte(offset + i)) << (8 * i);
    }
    return value;
}

UCHAR SpdifReceiver::ReadByte(ULONG offset) const {
    const Input& in = m_Inputs[m_bSelect & 1];
    switch (offset) {
    case 0x71:
        return UCHAR((in.locked ? 0x10 : 0) | (m_bChanged ? 0x80 : 0));
    case 0x72:
        return m_bSelect;
    case 0x78:
        return in.locked && m_bMeasuredOnly ? UCHAR(0x01 | MeasuredClass(in.rate)) : 0;
    case 0x7B:
        return in.locked && !m_bMeasuredOnly ? ChannelStatusCode(in.rate) : 0;
    default:
        return 0;
    }
}

void SpdifReceiver::WriteRegister(ULONG offset, ULONG width, ULONG value) {
    for (ULONG i = 0; i < width; ++i) {
        const ULONG reg = offset + i;
        const UCHAR byte = UCHAR(value >> (8 * i));
        if (reg == 0x71 && (byte & 0x80)) {
            m_bChanged = false;
        } else if (reg == 0x72) {
            // Switching inputs is the driver's own doing and raises nothing.
            m_bSelect = byte;
        }
    }
}

void SpdifReceiver::SetInput(ULONG input, bool locked, ULONG sampleRate) {
    Card::Guard guard(m_Card);
    Input& in = m_Inputs[input & 1];
    const bool changed = in.locked != locked || (locked && in.rate != sampleRate);
    in.locked = locked;
    in.rate = sampleRate;
    if (changed && (input & 1) == (m_bSelect & 1u)) {
        m_bChanged = true;
        m_Card.Interrupts().Raise(kSpdifInChangeSource);
    }
}

void SpdifReceiver::SetMeasuredRateOnly(bool measured) {
    Card::Guard guard(m_Card);
    m_bMeasuredOnly = measured;
}

bool SpdifReceiver::SelectedLocked() const {
    return m_Inputs[m_bSelect & 1].locked;
}

ULONG SpdifReceiver::SelectedRate() const {
    return m_Inputs[m_bSelect & 1].rate;
}

void SpdifReceiver::PowerLoss() {
    m_bSelect = 0;
    m_bChanged = false;
}

SpdifTransmitterState ReadSpdifTransmitter(const RegisterFile& registers) {
    return SpdifTransmitterState{
        RateFromCode(registers.Byte(0x73) & 7),
        UCHAR(registers.Byte(0x75) & 0xF0),
        (registers.Byte(0x74) & 0x02) && (registers.Byte(0x76) & 0x01),
        (registers.Byte(0xC0) & 0x20) != 0,
    };
}

}  // namespace card
