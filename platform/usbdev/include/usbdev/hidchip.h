// The maker's two USB HID chips as stand-ins the card host attaches to a USB
// device node: report in, report out, with hooks for tests (unplug and
// replug, GPIO inputs, keys, lost or misaddressed replies, the chip's state).
// Reports begin with the report id (0), as they travel on the HID path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace usbdev {

using Report = std::vector<uint8_t>;

class CHidChip {
public:
    CHidChip(uint16_t vendorId, uint16_t productId) : m_vendorId(vendorId), m_productId(productId) {}
    virtual ~CHidChip() = default;
    CHidChip(const CHidChip&) = delete;
    CHidChip& operator=(const CHidChip&) = delete;

    uint16_t VendorId() const { return m_vendorId; }
    uint16_t ProductId() const { return m_productId; }
    virtual size_t OutputReportBytes() const = 0;
    virtual size_t InputReportBytes() const = 0;

    // One output report from the host; false (and nothing done) when the
    // chip is unplugged or the report is not the chip's output length.
    bool Write(const Report& report);
    // The oldest input report the chip has for the host; false when none.
    bool Read(Report* report);
    size_t PendingInput();

    // Hooks. An unplugged chip takes no reports and loses what it queued.
    void Unplug();
    void Replug();
    bool Plugged();
    // The next `count` replies to requests are lost.
    void DropReplies(int count);
    // The next `count` register replies name another register (W1).
    void MisaddressReplies(int count);
    // An input report the chip sends unasked; false when unplugged or not
    // the chip's input length.
    bool SendUnasked(const Report& report);

protected:
    virtual void OnOutput(const Report& report) = 0;
    // Queues a reply to a request, unless replies are being dropped.
    void Reply(Report report);
    // Queues an input report that is no reply (a GPIO change, a key sample).
    void Send(Report report);
    bool TakeMisaddress();

    std::mutex m_lock;  // held across Write and the hooks

private:
    const uint16_t m_vendorId;
    const uint16_t m_productId;
    bool m_bPlugged = true;
    int m_drop = 0;
    int m_misaddress = 0;
    std::deque<Report> m_input;
};

// The register chip: 5-byte output, 6-byte input; 16-bit registers 0-63,
// the device key in registers 22-31.
class CW1Chip : public CHidChip {
public:
    using CHidChip::CHidChip;
    static constexpr int kRegisters = 64;
    static constexpr int kKeyRegister = 22;

    size_t OutputReportBytes() const override { return 5; }
    size_t InputReportBytes() const override { return 6; }

    void SetRegister(int index, uint16_t value);
    uint16_t Register(int index);
    void SetKey(const uint16_t words[10]);
    int RegisterReads();

private:
    void OnOutput(const Report& report) override;

    uint16_t m_registers[kRegisters] = {};
    int m_reads = 0;
};

// What the W2 chip holds, for tests.
struct W2State {
    uint8_t reportMode = 0;
    uint8_t outputBits = 0;
    uint16_t gpioOutput = 0;
    uint16_t gpioDirection = 0;
    uint8_t gpioInputs = 0;
    uint8_t buzzerPattern[6] = {};
    uint8_t ledTiming[2] = {};
    uint8_t ledBlink[3][2] = {};
    uint8_t spiTransfer[4] = {};  // the last SPI transfer's three bytes and control
    int reportsTaken = 0;
};

// The I/O chip: 17-byte reports both ways; output bits, GPIO words and
// inputs, a key matrix sampled on the rows the host drives, a 256-byte
// EEPROM on I2C 0xA0/0xA1, an SPI slave, LED and buzzer commands.
class CW2Chip : public CHidChip {
public:
    using CHidChip::CHidChip;
    static constexpr size_t kReportBytes = 17;
    static constexpr int kEepromBytes = 256;

    size_t OutputReportBytes() const override { return kReportBytes; }
    size_t InputReportBytes() const override { return kReportBytes; }

    // The four GPIO input lines (bits 0-3); a change sends an input report.
    void SetGpioInputs(uint8_t bits);
    // A key of the matrix held down (or let go); it shows in the samples of
    // its row while the host drives that row.
    void PressKey(int row, int column);
    void ReleaseKey(int row, int column);
    // The bytes the SPI slave answers a read with.
    void SetSpiAnswer(const uint8_t bytes[3]);
    W2State State();
    std::vector<uint8_t> Eeprom();
    void SetEeprom(int address, const std::vector<uint8_t>& bytes);

private:
    void OnOutput(const Report& report) override;
    Report Input(uint8_t type, uint8_t flags);
    void SampleKeys();

    W2State m_state;
    uint8_t m_eeprom[kEepromBytes] = {};
    bool m_pressed[16][16] = {};
    uint8_t m_spiAnswer[3] = {};
    // The I2C read the host asked for, answered at its trigger.
    int m_readAddress = -1;
    int m_readCount = 0;
};

}  // namespace usbdev
