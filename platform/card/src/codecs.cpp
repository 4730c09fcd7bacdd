// The converter chips behind the serial masters and the registers they keep.
#include "card/codecs.h"

#include "card/card.h"

namespace card {

SerialCodec::SerialCodec(Card& card, std::string name, SpiWordFormat format, UCHAR chipAddress)
    : m_Card(card), m_Name(std::move(name)), m_Format(format), m_bChipAddress(chipAddress) {}

ULONG SerialCodec::Register(ULONG reg) const {
    auto it = m_Registers.find(reg);
    return it != m_Registers.end() ? it->second : 0;
}

ULONG SerialCodec::SpiTransfer(UCHAR control, ULONG word, ULONG bits) {
    bool wide = m_Format == SpiWordFormat::Chip8Reg8Data8;
    if (bits != (wide ? 24u : 16u)) {
        m_Card.ReportProtocolError(m_Name + ": SPI transfer of the wrong width");
        return 0;
    }
    ULONG reg = 0;
    ULONG value = 0;
    switch (m_Format) {
    case SpiWordFormat::Reg5Data8:
        if ((word & 0x2000) == 0) {
            m_Card.ReportProtocolError(m_Name + ": SPI word without the write flag");
            return 0;
        }
        reg = (word >> 8) & 0x1F;
        value = word & 0xFF;
        break;
    case SpiWordFormat::Reg7Data8:
        reg = (word >> 8) & 0x7F;
        value = word & 0xFF;
        break;
    case SpiWordFormat::Reg7Data9:
        reg = (word >> 9) & 0x7F;
        value = word & 0x1FF;
        break;
    case SpiWordFormat::Chip8Reg8Data8:
        if ((word >> 16) != m_bChipAddress) {
            m_Card.ReportProtocolError(m_Name + ": SPI word for another chip address");
            return 0;
        }
        reg = (word >> 8) & 0xFF;
        value = word & 0xFF;
        break;
    }
    m_Registers[reg] = value;
    ++m_ulWrites;
    return 0;
}

void SerialCodec::TwoWireWrite(UCHAR reg, ULONG data, ULONG bits) {
    m_Registers[reg] = data;
    ++m_ulWrites;
}

Ac97Codec::Ac97Codec(USHORT vendorId1, USHORT vendorId2) {
    m_Registers[0x7C / 2] = vendorId1;
    m_Registers[0x7E / 2] = vendorId2;
}

void Ac97Codec::PowerLoss() {
    USHORT vendorId1 = m_Registers[0x7C / 2];
    USHORT vendorId2 = m_Registers[0x7E / 2];
    m_Registers.fill(0);
    m_Registers[0x7C / 2] = vendorId1;
    m_Registers[0x7E / 2] = vendorId2;
}

USHORT Ac97Codec::Read(UCHAR reg) const {
    return m_Registers[(reg & 0x7E) / 2];
}

void Ac97Codec::Write(UCHAR reg, USHORT value) {
    ++m_ulWrites;
    reg &= 0x7E;
    if (reg == 0x7C || reg == 0x7E) {
        return;
    }
    m_Registers[reg / 2] = value;
}

}  // namespace card
