// The chip's three serial masters and what they carry.
//
// SPI master: 0x98 control, 0x99..0x9C data (up to 32 bits, written as a dword,
// a word or byte by byte). Writing a control byte with bit 0 set starts a
// transfer to the device selected by (control & 0xFC); bit 1 set makes it a
// 24-bit transfer, else 16 bits. Bit 0 of 0x98 reads 1 while the master shifts.
// What the device shifts back is left in the data register.
//
// Two-wire master: 0x91 register, 0x92 data (8 or 16 bits, as last written),
// writing the device address to 0x90 carries (register, data) to that device.
//
// AC'97 link: 0xDC command word {codec << 24 | register << 16 | data}, bit 23 of
// the word marks a read; writing the top byte starts it. 0xD3 bit 0 (read done)
// or bit 1 (write done) rises when the codec has answered; a read leaves the
// value in the low 16 bits of 0xDC. 0xD0 bits 4 and 5 report codecs 0 and 1.
#pragma once

#include <array>
#include <map>
#include <vector>

#include "card/card_timer.h"
#include "card/register_file.h"

namespace card {

class Card;
class Ac97Codec;

// One word carried by a serial master, for golden-trace tests.
struct BusTransfer {
    LONGLONG Time;      // interrupt time when the transfer completed
    ULONG Target;       // SPI: control byte; two-wire: device address; AC'97: codec index
    ULONG Word;         // SPI: data; two-wire: register << 16 | data; AC'97: command word
    ULONG Bits;         // data width in bits
    bool Acknowledged;  // a device took the word
    bool operator==(const BusTransfer&) const = default;
};

// The words a serial master carried, oldest first.
class BusTrace {
public:
    const std::vector<BusTransfer>& Trace() const { return m_Trace; }
    void ClearTrace() { m_Trace.clear(); }

protected:
    std::vector<BusTransfer> m_Trace;
};

// A device on the SPI bus. Returns what it shifts back during the transfer.
class SpiTarget {
public:
    virtual ~SpiTarget() = default;
    virtual ULONG SpiTransfer(UCHAR control, ULONG word, ULONG bits) = 0;
};

// A device on the two-wire bus.
class TwoWireTarget {
public:
    virtual ~TwoWireTarget() = default;
    virtual void TwoWireWrite(UCHAR reg, ULONG data, ULONG bits) = 0;
};

class SpiMaster final : public RegisterBlock, public BusTrace {
public:
    static constexpr ULONG kControlRegister = REG_SPI_CONTROL;
    static constexpr ULONG kDataRegister = REG_SPI_DATA;
    // Time to shift one bit, and the bus time one read of the busy bit takes
    // (100-ns units): a driver polling at PASSIVE_LEVEL, which does not move the
    // clock, still sees the transfer end.
    static constexpr LONGLONG kBitTime = 1;
    static constexpr LONGLONG kStatusReadTime = 10;

    explicit SpiMaster(Card& card);

    // Devices answer the chip select (control & 0xFC).
    void Attach(UCHAR chipSelect, SpiTarget* target);

    bool Busy() const { return m_bBusy || m_bStuckBusy; }
    ULONG Data() const { return m_ulData; }

    // Fault: the busy bit stays set and no transfer reaches a device.
    void InjectStuckBusy(bool stuck);
    // A transfer in flight is lost with the power; the registers read 0.
    void PowerLoss();

    ULONG ReadRegister(ULONG offset, ULONG width) override;
    void WriteRegister(ULONG offset, ULONG width, ULONG value) override;

private:
    void Start(UCHAR control);
    void Complete();

    Card& m_Card;
    std::map<UCHAR, SpiTarget*> m_Targets;
    UCHAR m_bControl = 0;
    ULONG m_ulData = 0;
    bool m_bBusy = false;
    bool m_bStuckBusy = false;
    UCHAR m_bActiveControl = 0;
    ULONG m_ulActiveBits = 0;
    LONGLONG m_llStart = 0;
    LONGLONG m_llPolled = 0;
    CardTimer m_Timer;
};

class TwoWireMaster final : public RegisterBlock, public BusTrace {
public:
    static constexpr ULONG kDeviceRegister = REG_TWI_DEVICE;
    static constexpr ULONG kAddressRegister = REG_TWI_REGISTER;
    static constexpr ULONG kDataRegister = REG_TWI_DATA;

    explicit TwoWireMaster(Card& card);

    void Attach(UCHAR deviceAddress, TwoWireTarget* target);

    ULONG ReadRegister(ULONG offset, ULONG width) override;
    void WriteRegister(ULONG offset, ULONG width, ULONG value) override;

private:
    Card& m_Card;
    std::map<UCHAR, TwoWireTarget*> m_Targets;
    UCHAR m_bDevice = 0;
    UCHAR m_bRegister = 0;
    ULONG m_ulData = 0;
    ULONG m_ulDataBits = 8;
};

class Ac97Link final : public RegisterBlock, public BusTrace {
public:
    static constexpr ULONG kControlRegister = REG_AC97_CONTROL;
    static constexpr ULONG kStatusRegister = REG_AC97_STATUS;
    static constexpr ULONG kCommandRegister = REG_AC97_COMMAND;
    static constexpr UCHAR kReadDone = AC97_READ_DONE;
    static constexpr UCHAR kWriteDone = AC97_WRITE_DONE;
    // Time from the command to the done bit (100-ns units); the driver gives up
    // after 100 µs.
    static constexpr LONGLONG kAnswerTime = 200;

    explicit Ac97Link(Card& card);

    // Puts `codec` on the link at `index` (0 or 1); null removes it.
    void Attach(ULONG index, Ac97Codec* codec);

    UCHAR Status() const { return m_bStatus; }

    // Fault: commands are taken but the done bits never rise.
    void InjectNeverDone(bool never);
    // A command in flight is lost with the power; the registers read 0.
    void PowerLoss();

    ULONG ReadRegister(ULONG offset, ULONG width) override;
    void WriteRegister(ULONG offset, ULONG width, ULONG value) override;

private:
    void Start();
    void Complete();

    Card& m_Card;
    std::array<Ac97Codec*, 2> m_Codecs{};
    UCHAR m_bControl = 0;
    UCHAR m_bStatus = 0;
    ULONG m_ulCommand = 0;
    bool m_bNeverDone = false;
    CardTimer m_Timer;
};

}  // namespace card
