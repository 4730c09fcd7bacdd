// The USB HID chip stand-ins: the register chip (W1) and the I/O chip (W2).
#include "usbdev/hidchip.h"

#include <algorithm>

namespace usbdev {

namespace {

// W1: a register read request and the status of a register reply.
constexpr uint8_t kW1ReadRequest = 0x80;
constexpr uint8_t kW1RegisterReply = 0xC0;

// W2 commands (byte 1 of an output report) and reply flags (byte 3).
constexpr uint8_t kW2ReportMode = 0x01;
constexpr uint8_t kW2OutputBits = 0x02;
constexpr uint8_t kW2GpioOutput = 0x05;
constexpr uint8_t kW2GpioDirection = 0x07;
constexpr uint8_t kW2BuzzerPattern = 0x09;
constexpr uint8_t kW2LedTiming = 0x0F;
constexpr uint8_t kW2LedBlink1 = 0x11;
constexpr uint8_t kW2LedBlink3 = 0x15;
constexpr uint8_t kW2I2c = 0x40;
constexpr uint8_t kW2I2cTrigger = 0x4E;
constexpr uint8_t kW2Spi = 0x50;
constexpr uint8_t kFlagKeySample = 0x01;
constexpr uint8_t kFlagSpiReply = 0x04;
constexpr uint8_t kFlagI2cReply = 0x08;
constexpr uint8_t kEepromWrite = 0xA0;
constexpr uint8_t kEepromRead = 0xA1;
constexpr uint8_t kModeKeySamples = 3;
constexpr int kDirectKeyRow = 4;

}  // namespace

bool CHidChip::Write(const Report& report) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_bPlugged || report.size() != OutputReportBytes() || report[0] != 0) {
        return false;
    }
    OnOutput(report);
    return true;
}

bool CHidChip::Read(Report* report) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_bPlugged || m_input.empty()) {
        return false;
    }
    *report = std::move(m_input.front());
    m_input.pop_front();
    return true;
}

size_t CHidChip::PendingInput() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_input.size();
}

void CHidChip::Unplug() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bPlugged = false;
    m_input.clear();
}

void CHidChip::Replug() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bPlugged = true;
}

bool CHidChip::Plugged() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bPlugged;
}

void CHidChip::DropReplies(int count) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_drop = count;
}

void CHidChip::MisaddressReplies(int count) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_misaddress = count;
}

bool CHidChip::SendUnasked(const Report& report) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_bPlugged || report.size() != InputReportBytes() || report[0] != 0) {
        return false;
    }
    m_input.push_back(report);
    return true;
}

void CHidChip::Reply(Report report) {
    if (m_drop > 0) {
        --m_drop;
        return;
    }
    m_input.push_back(std::move(report));
}

void CHidChip::Send(Report report) {
    if (m_bPlugged) {
        m_input.push_back(std::move(report));
    }
}

bool CHidChip::TakeMisaddress() {
    if (m_misaddress == 0) {
        return false;
    }
    --m_misaddress;
    return true;
}

void CW1Chip::SetRegister(int index, uint16_t value) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (index >= 0 && index < kRegisters) {
        m_registers[index] = value;
    }
}

uint16_t CW1Chip::Register(int index) {
    std::lock_guard<std::mutex> guard(m_lock);
    return index >= 0 && index < kRegisters ? m_registers[index] : 0;
}

void CW1Chip::SetKey(const uint16_t words[10]) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::copy(words, words + 10, m_registers + kKeyRegister);
}

int CW1Chip::RegisterReads() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_reads;
}

// {0, 0x80, 0, 0, register | 0x80} asks for a register; the reply carries
// its value and number.
void CW1Chip::OnOutput(const Report& report) {
    if (report[1] != kW1ReadRequest || (report[4] & 0x80) == 0) {
        return;
    }
    ++m_reads;
    int index = report[4] & 0x3F;
    if (TakeMisaddress()) {
        index = (index + 1) % kRegisters;
    }
    const uint16_t value = m_registers[index];
    Reply({0, kW1RegisterReply, static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8),
           static_cast<uint8_t>(index), 0});
}

Report CW2Chip::Input(uint8_t type, uint8_t flags) {
    Report report(kReportBytes, 0);
    report[1] = m_state.gpioInputs;
    report[2] = type;
    report[3] = flags;
    return report;
}

void CW2Chip::SetGpioInputs(uint8_t bits) {
    std::lock_guard<std::mutex> guard(m_lock);
    bits &= 0x0F;
    if (bits == m_state.gpioInputs) {
        return;
    }
    m_state.gpioInputs = bits;
    Send(Input(m_state.reportMode, 0));
}

void CW2Chip::PressKey(int row, int column) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (row >= 0 && row < 16 && column >= 0 && column < 16) {
        m_pressed[row][column] = true;
    }
}

void CW2Chip::ReleaseKey(int row, int column) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (row >= 0 && row < 16 && column >= 0 && column < 16) {
        m_pressed[row][column] = false;
    }
}

void CW2Chip::SetSpiAnswer(const uint8_t bytes[3]) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::copy(bytes, bytes + 3, m_spiAnswer);
}

W2State CW2Chip::State() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state;
}

std::vector<uint8_t> CW2Chip::Eeprom() {
    std::lock_guard<std::mutex> guard(m_lock);
    return std::vector<uint8_t>(m_eeprom, m_eeprom + kEepromBytes);
}

void CW2Chip::SetEeprom(int address, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (size_t i = 0; i < bytes.size() && address + static_cast<int>(i) < kEepromBytes; ++i) {
        m_eeprom[address + static_cast<int>(i)] = bytes[i];
    }
}

// The rows are the low direction bits the host drives; a driven row's bit
// is set in the word, and its pressed columns follow from bit `rows` on.
// Without rows the word carries the direct keys from bit 0.
void CW2Chip::SampleKeys() {
    if (m_state.reportMode != kModeKeySamples) {
        return;
    }
    int rows = 0;
    while (rows < 16 && (m_state.gpioDirection >> rows & 1) != 0) {
        ++rows;
    }
    uint16_t word = 0;
    if (rows == 0) {
        for (int c = 0; c < 16; ++c) {
            word |= static_cast<uint16_t>(m_pressed[kDirectKeyRow][c] ? 1u << c : 0u);
        }
    }
    for (int j = 0; j < rows; ++j) {
        if ((m_state.gpioOutput >> j & 1) == 0) {
            continue;
        }
        word |= static_cast<uint16_t>(1u << j);
        for (int c = 0; rows + c < 16; ++c) {
            word |= static_cast<uint16_t>(m_pressed[j][c] ? 1u << (rows + c) : 0u);
        }
    }
    Report report = Input(0, kFlagKeySample);
    report[7] = static_cast<uint8_t>(word & 0xFF);
    report[8] = static_cast<uint8_t>(word >> 8);
    Send(std::move(report));
}

void CW2Chip::OnOutput(const Report& r) {
    ++m_state.reportsTaken;
    const uint8_t command = r[1];
    const uint8_t length = r[2];
    auto word = [&r](int at) { return static_cast<uint16_t>(r[at] | r[at + 1] << 8); };
    switch (command) {
    case kW2ReportMode:
        m_state.reportMode = r[3];
        break;
    case kW2OutputBits:
        m_state.outputBits = r[3];
        break;
    case kW2GpioOutput:
        m_state.gpioOutput = word(3);
        if (length == 4) {
            m_state.gpioDirection = word(5);
            SampleKeys();
        }
        break;
    case kW2GpioDirection:
        m_state.gpioDirection = word(3);
        break;
    case kW2BuzzerPattern:
        std::copy(r.begin() + 3, r.begin() + 9, m_state.buzzerPattern);
        break;
    case kW2LedTiming:
        m_state.ledTiming[0] = r[3];
        m_state.ledTiming[1] = r[4];
        break;
    case kW2LedBlink1:
    case kW2LedBlink1 + 2:
    case kW2LedBlink3: {
        const int led = (command - kW2LedBlink1) / 2;
        m_state.ledBlink[led][0] = r[3];
        m_state.ledBlink[led][1] = r[4];
        break;
    }
    case kW2I2c: {
        const int address = word(4);
        const int count = std::min<int>(r[14], 8);
        if (r[3] == kEepromWrite) {
            for (int i = 0; i < count && address + i < kEepromBytes; ++i) {
                m_eeprom[address + i] = r[6 + i];
            }
        } else if (r[3] == kEepromRead) {
            m_readAddress = address;
            m_readCount = count;
        }
        break;
    }
    case kW2I2cTrigger:
        if (m_readAddress >= 0) {
            Report reply = Input(m_state.reportMode, kFlagI2cReply);
            for (int i = 0; i < m_readCount && m_readAddress + i < kEepromBytes; ++i) {
                reply[4 + i] = m_eeprom[m_readAddress + i];
            }
            m_readAddress = -1;
            Reply(std::move(reply));
        }
        break;
    case kW2Spi: {
        // Bytes 4-6 of the reply: the command bytes as sent, then the slave's answer.
        const uint8_t control = r[6];
        std::copy(r.begin() + 3, r.begin() + 7, m_state.spiTransfer);
        const int commandBytes = (control & 0x40) != 0 ? 2 : 1;
        Report reply = Input(m_state.reportMode, kFlagSpiReply);
        for (int i = 0; i < 3; ++i) {
            reply[4 + i] = i < commandBytes ? r[3 + i] : m_spiAnswer[i - commandBytes];
        }
        reply[7] = control;
        Reply(std::move(reply));
        break;
    }
    default:
        break;
    }
}

}  // namespace usbdev
