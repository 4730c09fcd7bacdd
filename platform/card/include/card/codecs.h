// The converter chips behind the serial masters. Each keeps the value last
// written to every register so that tests can assert on the chip's state.
#pragma once

#include <array>
#include <map>
#include <string>

#include "card/serial_bus.h"

namespace card {

// How a chip splits an SPI word into register and value.
enum class SpiWordFormat {
    Reg5Data8,       // bits 12..8 register, bit 13 write flag, bits 7..0 value
    Reg7Data8,       // bits 14..8 register, bits 7..0 value
    Reg7Data9,       // bits 15..9 register, bits 8..0 value
    Chip8Reg8Data8,  // 24 bits: chip address, register, value
};

// A DAC, ADC or input device on the SPI and/or two-wire bus.
class SerialCodec final : public SpiTarget, public TwoWireTarget {
public:
    // `chipAddress` is checked for Chip8Reg8Data8 words.
    SerialCodec(Card& card, std::string name, SpiWordFormat format, UCHAR chipAddress = 0);

    const std::string& Name() const { return m_Name; }
    bool HasRegister(ULONG reg) const { return m_Registers.count(reg) != 0; }
    // Last value written to `reg` (0 when never written).
    ULONG Register(ULONG reg) const;
    const std::map<ULONG, ULONG>& Registers() const { return m_Registers; }
    ULONG WriteCount() const { return m_ulWrites; }

    ULONG SpiTransfer(UCHAR control, ULONG word, ULONG bits) override;
    void TwoWireWrite(UCHAR reg, ULONG data, ULONG bits) override;

private:
    Card& m_Card;
    std::string m_Name;
    SpiWordFormat m_Format;
    UCHAR m_bChipAddress;
    std::map<ULONG, ULONG> m_Registers;
    ULONG m_ulWrites = 0;
};

// An AC'97 codec: 64 16-bit registers at even numbers 0x00..0x7E; the vendor id
// words at 0x7C and 0x7E are read-only.
class Ac97Codec {
public:
    static constexpr USHORT kDefaultVendorId1 = 0x5156;
    static constexpr USHORT kDefaultVendorId2 = 0x4C01;

    Ac97Codec(USHORT vendorId1 = kDefaultVendorId1, USHORT vendorId2 = kDefaultVendorId2);

    USHORT Read(UCHAR reg) const;
    void Write(UCHAR reg, USHORT value);
    // For tests: the register as the codec holds it.
    USHORT Register(UCHAR reg) const { return Read(reg); }
    ULONG WriteCount() const { return m_ulWrites; }
    // Without power every register but the vendor ids reads 0 again.
    void PowerLoss();

private:
    std::array<USHORT, 64> m_Registers{};
    ULONG m_ulWrites = 0;
};

}  // namespace card
