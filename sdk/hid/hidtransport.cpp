// The HID transport: the reader and poll threads, the report formats of the
// two chips, key-matrix decoding and the EEPROM, SPI and register requests.
#include "hid/hidtransport.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kMaxReport = 32;

// W2 commands and reply flags.
constexpr uint8_t kReportMode = 0x01;
constexpr uint8_t kOutputBits = 0x02;
constexpr uint8_t kGpioOutput = 0x05;
constexpr uint8_t kGpioDirection = 0x07;
constexpr uint8_t kBuzzerPattern = 0x09;
constexpr uint8_t kLedTiming = 0x0F;
constexpr uint8_t kLedBlink1 = 0x11;
constexpr uint8_t kI2cTransfer = 0x40;
constexpr uint8_t kI2cTrigger = 0x4E;
constexpr uint8_t kSpiTransfer = 0x50;
constexpr uint8_t kModeKeySamples = 3;
constexpr uint8_t kModeI2c = 0x43;
constexpr uint8_t kModeSpi = 0x50;
constexpr uint8_t kFlagKeySample = 0x01;
constexpr uint8_t kFlagSpi = 0x04;
constexpr uint8_t kFlagI2c = 0x08;
constexpr uint8_t kStartBit = 0x80;
constexpr int kDirectKeyRow = 4;
constexpr unsigned kI2cTriggerDelayMs = 5;
constexpr unsigned kKeyWordGapMs = 10;

// The configuration EEPROM.
constexpr uint16_t kSignatureAddress = 0;
constexpr uint16_t kFlagsAddress = 3;
constexpr uint16_t kIdsAddress = 8;
constexpr uint16_t kBlockAddress[3] = {12, 42, 102};
constexpr uint8_t kBlockBytes[3] = {30, 60, 16};
constexpr uint16_t kUserAddress = 202;
constexpr int kUserBytes = 25;
constexpr uint8_t kSignature[2] = {0x4C, 0x58};  // "LX"

// W1 register reads and the device key.
constexpr int kW1Registers = 64;
constexpr uint16_t kKeyRegister = 22;
constexpr int kKeyWords = 10;

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void SleepMs(unsigned ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

LxHIDDevice::LxHIDDevice(LxHIDOwnerState* owner, IHidPort* port, size_t inputBytes, size_t outputBytes)
    : m_owner(owner), m_port(port), m_inputBytes(std::min(inputBytes, kMaxReport)), m_outputBytes(outputBytes) {
    LxHIDDevice::Reset();
}

LxHIDDevice::~LxHIDDevice() {
    StopThreads();
}

void LxHIDDevice::Reset() {
    m_gpioShadow = 0;
    std::fill(std::begin(m_keyState), std::end(m_keyState), 0);
    std::fill(std::begin(m_holdCounter), std::end(m_holdCounter), 0);
    m_readPending = false;
    m_spiPending = false;
    m_holdDivisor = 100;
    m_pollIntervalMs = 32;
}

void LxHIDDevice::DetachOwner() {
    m_owner = nullptr;
}

// Reads are cancelled and both threads joined; none is ever killed, so none
// dies holding the write lock.
void LxHIDDevice::StopThreads() {
    StopPolling();
    m_readerRunning = false;
    if (m_port != nullptr) {
        m_port->CancelReads();
    }
    if (m_reader.joinable()) {
        m_reader.join();
    }
}

bool LxHIDDevice::Start() {
    StopThreads();
    if (m_port == nullptr) {
        return false;
    }
    m_port->ResumeReads();
    {
        std::lock_guard<std::mutex> guard(m_pollLock);
        m_bDeviceGone = false;
    }
    m_readerRunning = true;
    {
        std::lock_guard<std::mutex> guard(m_replyLock);
        m_bReaderEnded = false;
    }
    try {
        m_reader = std::thread([this] { ReaderThread(); });
    } catch (const std::system_error&) {
        m_readerRunning = false;
        EndReplies();
        return false;
    }
    return true;
}

// Nothing reads replies any more: a request waiting for one fails now
// rather than at its time-out.
void LxHIDDevice::EndReplies() {
    {
        std::lock_guard<std::mutex> guard(m_replyLock);
        m_bReaderEnded = true;
    }
    m_replied.notify_all();
}

void LxHIDDevice::ReaderThread() {
    uint8_t report[kMaxReport];
    while (m_readerRunning) {
        std::memset(report, 0, sizeof(report));
        if (!m_port->ReadReport(report, m_inputBytes)) {
            break;
        }
        OnInputReport(report, m_inputBytes);
    }
    EndReplies();
    // A read that failed with nobody stopping the reader: the device is gone,
    // and the poll thread ends too rather than writing to it.
    if (m_readerRunning) {
        {
            std::lock_guard<std::mutex> guard(m_pollLock);
            m_bDeviceGone = true;
            m_pollRunning = false;
        }
        m_pollWake.notify_all();
    }
}

bool LxHIDDevice::StartPolling() {
    LxHIDOwnerState* owner = m_owner;
    if (owner == nullptr) {
        return false;
    }
    const unsigned rows = owner->rows;
    m_holdDivisor = rows == 0 ? 1 : 1 + 500 / (rows * m_pollIntervalMs);
    if (m_poller.joinable()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_pollLock);
        if (m_bDeviceGone) {
            return false;
        }
        m_pollRunning = true;
    }
    try {
        m_poller = std::thread([this] { PollThread(); });
    } catch (const std::system_error&) {
        m_pollRunning = false;
        return false;
    }
    return true;
}

void LxHIDDevice::StopPolling() {
    {
        std::lock_guard<std::mutex> guard(m_pollLock);
        m_pollRunning = false;
    }
    m_pollWake.notify_all();
    if (m_poller.joinable()) {
        m_poller.join();
    }
}

bool LxHIDDevice::WriteReport(const uint8_t* bytes, size_t length) {
    if (m_owner.load() == nullptr || m_port == nullptr || length > m_outputBytes) {
        return false;
    }
    std::vector<uint8_t> report(m_outputBytes, 0);
    std::memcpy(report.data(), bytes, length);
    std::lock_guard<std::mutex> guard(m_writeLock);
    return m_port->WriteReport(report.data(), report.size(), kWriteTimeoutMs);
}

void LxHIDDevice::Notify(uint32_t message, uint32_t wParam, uint32_t lParam) {
    LxHIDOwnerState* owner = m_owner;
    if (message != 0 && owner != nullptr && owner->notify) {
        owner->notify(message, wParam, lParam);
    }
}

bool LxHIDDevice::WaitReply(std::atomic<bool>& pending, unsigned timeoutMs) {
    std::unique_lock<std::mutex> lock(m_replyLock);
    m_replied.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [this, &pending] { return !pending.load() || m_bReaderEnded; });
    return !pending.load();
}

void LxHIDDevice::SignalReply(std::atomic<bool>& pending) {
    {
        std::lock_guard<std::mutex> guard(m_replyLock);
        pending = false;
    }
    m_replied.notify_all();
}

// A key released before the hold threshold is a press; one held counts a
// hold every `divisor` samples.
void LxHIDDevice::UpdateKeyRow(int row, int firstBit, int columns, uint16_t word) {
    LxHIDOwnerState* owner = m_owner;
    if (owner == nullptr || columns == 0 ||
        (owner->scanEnabled == 0 && owner->keyPressMessage == 0 && owner->keyHoldMessage == 0)) {
        return;
    }
    const uint32_t divisor = m_holdDivisor;
    for (int i = 0; i < columns; ++i) {
        const int k = row * columns + i;
        if (k < 0 || k >= 128) {
            return;
        }
        const int bit = firstBit + i;
        const uint8_t d = bit < 16 ? static_cast<uint8_t>(word >> bit & 1) : 0;
        if (d != m_keyState[k]) {
            if (d == 0 && m_holdCounter[k] < divisor) {
                Notify(owner->keyPressMessage, static_cast<uint32_t>(k + 1), 0);
            }
            m_keyState[k] = d;
            m_holdCounter[k] = 0;
        } else if (d == 1) {
            ++m_holdCounter[k];
            if (m_holdCounter[k] % divisor == 0) {
                Notify(owner->keyHoldMessage, static_cast<uint32_t>(k + 1), m_holdCounter[k] / divisor);
            }
        }
    }
}

// One 16-bit register; requests are served one at a time.
int LxHIDDevice_W1::I2CRead(uint16_t reg, uint8_t* buffer, uint16_t count) {
    if (buffer == nullptr || count == 0 || reg >= kW1Registers) {
        return 0;
    }
    std::lock_guard<std::mutex> request(m_requestLock);
    m_expectedRegister = reg;
    m_readPending = true;
    const uint8_t ask[5] = {0x00, 0x80, 0x00, 0x00, static_cast<uint8_t>(reg | 0x80)};
    if (!WriteReport(ask, sizeof(ask))) {
        m_readPending = false;
        return 0;
    }
    if (!WaitReply(m_readPending, m_replyTimeoutMs)) {
        m_readPending = false;
        return 0;
    }
    std::memcpy(buffer, m_readData, std::min<uint16_t>(count, 2));
    return 1;
}

uint32_t LxHIDDevice_W1::ReadKeyWords(uint8_t record[20]) {
    uint8_t words[2 * kKeyWords];
    for (int i = 0; i < kKeyWords; ++i) {
        if (!I2CRead(static_cast<uint16_t>(kKeyRegister + i), words + 2 * i, 2)) {
            return kE_FAIL;
        }
        SleepMs(kKeyWordGapMs);
    }
    std::memcpy(record, words, sizeof(words));
    return kS_OK;
}

void LxHIDDevice_W1::OnInputReport(const uint8_t* report, size_t length) {
    if (length < 5 || (report[1] & 0xC0) != 0xC0) {
        return;
    }
    if (m_readPending) {
        // A reply for another register is dropped; the request times out.
        if ((report[4] & 0x3F) == m_expectedRegister) {
            m_readData[0] = report[2];
            m_readData[1] = report[3];
            SignalReply(m_readPending);
        }
        return;
    }
    LxHIDOwnerState* owner = m_owner;
    if (owner != nullptr) {
        Notify(owner->i2cMessage, Le32(report + 1), 0);
    }
}

void LxHIDDevice_W2::Reset() {
    LxHIDDevice::Reset();
    m_eepromAddress = 0xA0;
    std::lock_guard<std::mutex> guard(m_bitsLock);
    m_outputBits = 0;
}

bool LxHIDDevice_W2::Start() {
    if (!LxHIDDevice::Start()) {
        return false;
    }
    SetOutputBits(kStartBit, kStartBit);
    return true;
}

int LxHIDDevice_W2::Command(std::initializer_list<uint8_t> bytes) {
    uint8_t report[17] = {};
    std::copy(bytes.begin(), bytes.end(), report + 1);
    return WriteReport(report, sizeof(report)) ? 1 : 0;
}

int LxHIDDevice_W2::SetOutputBits(uint8_t mask, uint8_t value) {
    std::lock_guard<std::mutex> guard(m_bitsLock);
    m_outputBits = static_cast<uint8_t>((m_outputBits & ~mask) | value);
    return Command({kOutputBits, 0x01, m_outputBits});
}

int LxHIDDevice_W2::SetReportMode(uint8_t mode) {
    return Command({kReportMode, 0x01, mode});
}

int LxHIDDevice_W2::SetGpioDirection(uint16_t word) {
    return Command({kGpioDirection, 0x02, static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)});
}

int LxHIDDevice_W2::SetGpioOutput(uint16_t word) {
    return Command({kGpioOutput, 0x02, static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)});
}

int LxHIDDevice_W2::SetBuzzerPattern(const uint8_t p[6]) {
    return Command({kBuzzerPattern, 0x06, p[0], p[1], p[2], p[3], p[4], p[5]});
}

int LxHIDDevice_W2::SetLed(int on, int led) {
    if (led < 1 || led > 3) {
        return 0;
    }
    const auto enable = static_cast<uint8_t>(0x04 << (2 * (led - 1)));
    const auto onBit = static_cast<uint8_t>(0x02 << (2 * (led - 1)));
    return SetOutputBits(enable, enable) && SetOutputBits(onBit, on ? onBit : 0) ? 1 : 0;
}

// Timing units: 42.67 ms a step (held in single precision).
int LxHIDDevice_W2::SetLedTiming(uint16_t t1, uint16_t t2) {
    auto step = [](uint16_t v) { return static_cast<uint8_t>(static_cast<int>(v / 42.67f + 0.5)); };
    return Command({kLedTiming, 0x02, step(t1), step(t2)});
}

// Blink units: 21.85 ms a step, in single precision for the first value and
// double for the second, as the chip's firmware expects them rounded.
int LxHIDDevice_W2::SetLedBlink(int led, uint16_t t1, uint16_t t2) {
    if (led < 1 || led > 3) {
        return 0;
    }
    const auto first = static_cast<uint8_t>(static_cast<int>(t1 / 21.85f + 0.5));
    const auto second = static_cast<uint8_t>(static_cast<int>(t2 / 21.85 + 0.5));
    return Command({static_cast<uint8_t>(kLedBlink1 + 2 * (led - 1)), 0x02, first, second});
}

// Up to eight bytes a report, each report at the register of its first byte.
int LxHIDDevice_W2::I2CWrite(uint16_t reg, const uint8_t* data, uint16_t count) {
    if (data == nullptr || count == 0) {
        return 0;
    }
    for (uint16_t sent = 0; sent < count;) {
        const uint16_t n = std::min<uint16_t>(8, static_cast<uint16_t>(count - sent));
        const auto at = static_cast<uint16_t>(reg + sent);
        uint8_t report[17] = {
            0, kI2cTransfer, 0x0E, m_eepromAddress, static_cast<uint8_t>(at & 0xFF), static_cast<uint8_t>(at >> 8)};
        std::memcpy(report + 6, data + sent, n);
        report[14] = static_cast<uint8_t>(n);
        report[15] = 0x82;
        report[16] = 0x01;
        if (!WriteReport(report, sizeof(report))) {
            return 0;
        }
        sent = static_cast<uint16_t>(sent + n);
    }
    return 1;
}

int LxHIDDevice_W2::I2CRead(uint16_t reg, uint8_t* buffer, uint16_t count) {
    if (buffer == nullptr || count == 0) {
        return 0;
    }
    std::lock_guard<std::mutex> request(m_requestLock);
    for (uint16_t done = 0; done < count;) {
        const uint16_t n = std::min<uint16_t>(8, static_cast<uint16_t>(count - done));
        const auto at = static_cast<uint16_t>(reg + done);
        m_readPending = true;
        uint8_t ask[17] = {0,
                           kI2cTransfer,
                           0x0E,
                           static_cast<uint8_t>(m_eepromAddress | 1),
                           static_cast<uint8_t>(at & 0xFF),
                           static_cast<uint8_t>(at >> 8)};
        ask[14] = static_cast<uint8_t>(n);
        ask[15] = 0x82;
        ask[16] = 0x01;
        // The trigger keeps the request's bytes from 4 on.
        uint8_t trigger[17];
        std::memcpy(trigger, ask, sizeof(trigger));
        trigger[1] = kI2cTrigger;
        trigger[2] = 0x01;
        trigger[3] = 0x01;
        const bool sent = SetReportMode(kModeI2c) && WriteReport(ask, sizeof(ask));
        if (sent) {
            SleepMs(kI2cTriggerDelayMs);
        }
        if (!sent || !WriteReport(trigger, sizeof(trigger)) || !WaitReply(m_readPending, m_replyTimeoutMs)) {
            m_readPending = false;
            return 0;
        }
        std::memcpy(buffer + done, m_readData, n);
        done = static_cast<uint16_t>(done + n);
    }
    return 1;
}

int LxHIDDevice_W2::AccessIds(int type, uint16_t* first, uint16_t* second) {
    switch (type) {
    case 0: {
        if (first == nullptr || second == nullptr || !I2CWrite(kSignatureAddress, kSignature, 2)) {
            return 0;
        }
        const uint32_t value = static_cast<uint32_t>(*second) << 16 | *first;
        uint8_t bytes[4];
        std::memcpy(bytes, &value, 4);
        uint8_t back[4] = {};
        return I2CWrite(kIdsAddress, bytes, 4) && I2CRead(kIdsAddress, back, 4) && std::memcmp(bytes, back, 4) == 0 ? 1
                                                                                                                    : 0;
    }
    case 1: {
        uint8_t signature[2] = {};
        uint8_t ids[4] = {};
        if (first == nullptr || second == nullptr || !I2CRead(kSignatureAddress, signature, 2) ||
            std::memcmp(signature, kSignature, 2) != 0 || !I2CRead(kIdsAddress, ids, 4)) {
            return 0;
        }
        *first = static_cast<uint16_t>(ids[0] | ids[1] << 8);
        *second = static_cast<uint16_t>(ids[2] | ids[3] << 8);
        return 1;
    }
    case 2: {
        const uint8_t zeros[2] = {};
        return I2CWrite(kSignatureAddress, zeros, 2);
    }
    default:
        return 0;
    }
}

int LxHIDDevice_W2::AccessBlock(int block, int type, uint8_t* buffer, uint8_t count) {
    uint8_t flags = 0;
    if (buffer == nullptr || count == 0 || count > kBlockBytes[block] || !I2CRead(kFlagsAddress, &flags, 1)) {
        return 0;
    }
    const auto valid = static_cast<uint8_t>(1 << block);
    switch (type) {
    case 0: {
        flags |= valid;
        std::vector<uint8_t> back(count);
        return I2CWrite(kFlagsAddress, &flags, 1) && I2CWrite(kBlockAddress[block], buffer, count) &&
                       I2CRead(kBlockAddress[block], back.data(), count) && std::memcmp(back.data(), buffer, count) == 0
                   ? 1
                   : 0;
    }
    case 1:
        return (flags & valid) != 0 ? I2CRead(kBlockAddress[block], buffer, count) : 0;
    case 2:
        flags = static_cast<uint8_t>(flags & ~valid);
        return I2CWrite(kFlagsAddress, &flags, 1);
    default:
        return 0;
    }
}

int LxHIDDevice_W2::AccessUserBytes(int type, uint8_t offset, uint8_t* buffer, uint8_t count) {
    if (buffer == nullptr || count == 0 || offset + count > kUserBytes) {
        return 0;
    }
    const auto address = static_cast<uint16_t>(kUserAddress + offset);
    if (type == 0) {
        std::vector<uint8_t> back(count);
        return I2CWrite(address, buffer, count) && I2CRead(address, back.data(), count) &&
                       std::memcmp(back.data(), buffer, count) == 0
                   ? 1
                   : 0;
    }
    return type == 1 ? I2CRead(address, buffer, count) : 0;
}

namespace {

// The SPI counts: one or two command bytes, one or two data bytes, three at most.
bool SpiCountsFit(const uint8_t* command, uint8_t commandCount, const uint8_t* data, uint8_t dataCount) {
    return command != nullptr && data != nullptr && commandCount >= 1 && commandCount <= 2 && dataCount >= 1 &&
           dataCount <= 2 && commandCount + dataCount <= 3;
}

uint8_t SpiControl(uint8_t commandCount, uint8_t dataCount) {
    return static_cast<uint8_t>(commandCount + dataCount + (commandCount == 2 ? 0x40 : 0));
}

}  // namespace

int LxHIDDevice_W2::SpiWrite(const uint8_t* command, uint8_t commandCount, const uint8_t* data, uint8_t dataCount) {
    if (!SpiCountsFit(command, commandCount, data, dataCount)) {
        return 0;
    }
    uint8_t x[3] = {};
    std::memcpy(x, command, commandCount);
    std::memcpy(x + commandCount, data, dataCount);
    return Command({kSpiTransfer, 0x06, x[0], x[1], x[2], SpiControl(commandCount, dataCount), 0x80, 0x01});
}

int LxHIDDevice_W2::SpiRead(const uint8_t* command, uint8_t commandCount, uint8_t* buffer, uint8_t readCount) {
    if (!SpiCountsFit(command, commandCount, buffer, readCount)) {
        return 0;
    }
    std::lock_guard<std::mutex> request(m_requestLock);
    m_spiPending = true;
    uint8_t x[3] = {};
    std::memcpy(x, command, commandCount);
    const bool sent = SetReportMode(kModeSpi) &&
                      Command({kSpiTransfer, 0x06, x[0], x[1], x[2], SpiControl(commandCount, readCount), 0x80, 0x01});
    const bool replied = sent && WaitReply(m_spiPending, m_replyTimeoutMs);
    if (replied) {
        std::memcpy(buffer, m_spiData, readCount);
    }
    m_spiPending = false;
    return replied ? 1 : 0;
}

bool LxHIDDevice_W2::StartPolling() {
    StopPolling();
    m_pollIntervalMs = 10;
    return LxHIDDevice::StartPolling();
}

// Drives the matrix rows one after another; the chip samples each row.
void LxHIDDevice_W2::PollThread() {
    LxHIDOwnerState* owner = m_owner;
    if (owner == nullptr || owner->rows == 0) {
        return;
    }
    SetOutputBits(kStartBit, kStartBit);
    SetReportMode(kModeKeySamples);
    auto pause = [this] {
        std::unique_lock<std::mutex> lock(m_pollLock);
        m_pollWake.wait_for(lock, std::chrono::milliseconds(m_pollIntervalMs.load()),
                            [this] { return !m_pollRunning; });
    };
    auto drive = [this](uint16_t output, uint16_t direction) {
        Command({kGpioOutput, 0x04, static_cast<uint8_t>(output & 0xFF), static_cast<uint8_t>(output >> 8),
                 static_cast<uint8_t>(direction & 0xFF), static_cast<uint8_t>(direction >> 8)});
    };
    while (m_pollRunning) {
        const unsigned rows = owner->rows;
        const auto direction = static_cast<uint16_t>(owner->gpioDirection | ((1u << rows) - 1));
        for (unsigned j = 0; j < rows && m_pollRunning; ++j) {
            drive(static_cast<uint16_t>(owner->gpioOutput | (1u << j)), direction);
            pause();
        }
        if (owner->extraPass != 0 && m_pollRunning) {
            drive(owner->gpioOutput, direction);
            pause();
        }
    }
}

void LxHIDDevice_W2::OnInputReport(const uint8_t* r, size_t length) {
    LxHIDOwnerState* owner = m_owner;
    if (length < 17 || owner == nullptr) {
        return;
    }
    // GPIO: set for any of the four lines that came on, clear for lines 0
    // and 1 that went off. Line 3 is never kept, so it is reported each time.
    const uint8_t inputs = r[1] & 0x0F;
    for (int i = 0; i < 4; ++i) {
        const int now = inputs >> i & 1;
        if (now == (m_gpioShadow >> i & 1)) {
            continue;
        }
        if (now != 0) {
            Notify(owner->gpioSetMessage, 1u << i, 0);
        } else if (i < 2) {
            Notify(owner->gpioClearMessage, 1u << i, 0);
        }
    }
    m_gpioShadow = inputs & 0x07;

    const uint8_t type = r[2];
    const uint8_t flags = r[3];
    if ((flags & kFlagKeySample) != 0) {
        if (type > 3) {
            SetReportMode(kModeKeySamples);
        } else {
            const auto word = static_cast<uint16_t>(r[7 - type] | r[8 - type] << 8);
            Notify(owner->scanSampleMessage, word, owner->milliseconds ? owner->milliseconds() : 0);
            const int rows = owner->rows;
            const int columns = owner->columns;
            if (rows == 0) {
                UpdateKeyRow(kDirectKeyRow, 0, columns, word);
            } else {
                for (int j = 0; j < rows; ++j) {
                    if ((word >> j & 1) != 0) {
                        UpdateKeyRow(j, rows, columns, word);
                    }
                }
                if (owner->extraPass != 0) {
                    UpdateKeyRow(rows + 1, rows, columns, word);
                }
            }
        }
    }
    if ((flags & kFlagI2c) != 0) {
        if (type != kModeI2c) {
            SetReportMode(kModeI2c);
        } else if (m_readPending) {
            std::memcpy(m_readData, r + 4, 8);
            SignalReply(m_readPending);
        } else {
            Notify(owner->i2cMessage, Le32(r + 4), Le32(r + 8));
        }
    }
    if ((flags & kFlagSpi) != 0) {
        if (type != kModeSpi) {
            SetReportMode(kModeSpi);
        } else if (m_spiPending) {
            const int skip = (r[7] & 0x40) != 0 ? 2 : 1;
            std::memcpy(m_spiData, r + 4 + skip, static_cast<size_t>(3 - skip));
            SignalReply(m_spiPending);
        } else {
            Notify(owner->spiMessage, static_cast<uint32_t>(r[4] | r[5] << 8 | r[6] << 16), 0);
        }
    }
}
