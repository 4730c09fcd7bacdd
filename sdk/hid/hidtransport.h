// The HID transport behind every HID feature: the report machinery of the
// maker's two chips (LxHIDDevice_W1, register reads and the device key;
// LxHIDDevice_W2, output bits, GPIO, key matrix, EEPROM over I2C, SPI, LED
// and buzzer timing), over a port that carries whole reports. Plain C++ with
// no system header: the access object supplies the port and the owner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>

// The device's report path: a whole output report out, the next input report in.
class IHidPort {
public:
    virtual ~IHidPort() = default;
    // FALSE when the report did not go out within `timeoutMs`.
    virtual bool WriteReport(const uint8_t* report, size_t length, unsigned timeoutMs) = 0;
    // Blocks for the next input report; FALSE once reads are cancelled or
    // the device is gone.
    virtual bool ReadReport(uint8_t* report, size_t length) = 0;
    // Ends a read in progress and every later one, until ResumeReads.
    virtual void CancelReads() = 0;
    virtual void ResumeReads() = 0;
};

// What the transport reads from the access object that owns it; set by the
// features from the client's threads, read by the reader and poll threads.
struct LxHIDOwnerState {
    std::atomic<uint32_t> gpioSetMessage{0};
    std::atomic<uint32_t> gpioClearMessage{0};
    std::atomic<uint32_t> keyPressMessage{0};
    std::atomic<uint32_t> keyHoldMessage{0};
    std::atomic<uint32_t> scanSampleMessage{0};
    std::atomic<uint32_t> i2cMessage{0};
    std::atomic<uint32_t> spiMessage{0};
    std::atomic<uint8_t> rows{0};
    std::atomic<uint8_t> columns{16};
    std::atomic<uint32_t> extraPass{0};
    std::atomic<uint32_t> scanEnabled{0};
    std::atomic<uint16_t> gpioDirection{0};
    std::atomic<uint16_t> gpioOutput{0};
    // The one way events leave the transport (message 0 is never sent).
    std::function<void(uint32_t message, uint32_t wParam, uint32_t lParam)> notify;
    // Milliseconds of the performance counter, for key samples.
    std::function<uint32_t()> milliseconds;
};

class LxHIDDevice {
public:
    static constexpr unsigned kWriteTimeoutMs = 100;
    static constexpr unsigned kReplyTimeoutMs = 2000;
    static constexpr uint32_t kS_OK = 0;
    static constexpr uint32_t kE_FAIL = 0x80004005;

    LxHIDDevice(LxHIDOwnerState* owner, IHidPort* port, size_t inputBytes, size_t outputBytes);
    virtual ~LxHIDDevice();
    LxHIDDevice(const LxHIDDevice&) = delete;
    LxHIDDevice& operator=(const LxHIDDevice&) = delete;

    virtual void ReaderThread();
    virtual void PollThread() {}
    virtual bool Start();
    virtual void Reset();
    virtual bool StartPolling();
    virtual void StopPolling();
    virtual int AccessIds(int type, uint16_t* first, uint16_t* second) { return 0; }
    virtual int AccessBlock1(int type, uint8_t* buffer, uint8_t count) { return 0; }
    virtual int AccessBlock2(int type, uint8_t* buffer, uint8_t count) { return 0; }
    virtual int AccessBlock3(int type, uint8_t* buffer, uint8_t count) { return 0; }
    virtual int AccessUserBytes(int type, uint8_t offset, uint8_t* buffer, uint8_t count) { return 0; }
    virtual int SetBuzzer(int on) { return 0; }
    virtual int SetBuzzerPattern(const uint8_t pattern[6]) { return 0; }
    virtual int SetLed(int on, int led) { return 0; }
    virtual int SetLedTiming(uint16_t t1, uint16_t t2) { return 0; }
    virtual int SetLedBlink(int led, uint16_t t1, uint16_t t2) { return 0; }
    int I2CCommand(uint32_t) { return 0; }
    virtual int I2CWrite(uint16_t reg, const uint8_t* data, uint16_t count) { return 0; }
    virtual int I2CRead(uint16_t reg, uint8_t* buffer, uint16_t count) { return 0; }
    virtual int SpiWrite(const uint8_t* command, uint8_t commandCount, const uint8_t* data, uint8_t dataCount) {
        return 0;
    }
    virtual int SpiRead(const uint8_t* command, uint8_t commandCount, uint8_t* buffer, uint8_t readCount) { return 0; }
    virtual int SetGpioDirection(uint16_t word) { return 1; }
    virtual int SetGpioOutput(uint16_t word) { return 1; }
    virtual uint32_t ReadKeyWords(uint8_t record[20]) { return kE_FAIL; }

    // The reader hands every input report here (the report from byte 0).
    virtual void OnInputReport(const uint8_t* report, size_t length) {}
    // Cleared when the owner goes away: nothing is sent or reported after.
    void DetachOwner();
    uint32_t HoldDivisor() const { return m_holdDivisor; }
    // How long a request waits for its reply (2000 ms unless set).
    void SetReplyTimeout(unsigned ms) { m_replyTimeoutMs = ms; }

    // Every output report at the full output length, under the write lock.
    bool WriteReport(const uint8_t* bytes, size_t length);

protected:
    void Notify(uint32_t message, uint32_t wParam, uint32_t lParam);
    void StopThreads();
    // Waits for a reply flag the reader clears; FALSE on time-out or once
    // the reader has ended (no reply can come then).
    bool WaitReply(std::atomic<bool>& pending, unsigned timeoutMs);
    void SignalReply(std::atomic<bool>& pending);
    void EndReplies();
    void UpdateKeyRow(int row, int firstBit, int columns, uint16_t word);

    std::atomic<LxHIDOwnerState*> m_owner;
    IHidPort* m_port;
    const size_t m_inputBytes;
    const size_t m_outputBytes;
    std::thread m_reader;
    std::atomic<bool> m_readerRunning{false};
    bool m_bReaderEnded = true;  // under m_replyLock
    std::thread m_poller;
    std::atomic<bool> m_pollRunning{false};
    std::mutex m_writeLock;
    std::mutex m_replyLock;
    std::condition_variable m_replied;
    std::mutex m_pollLock;  // wakes the poll thread's sleep early at a stop
    std::condition_variable m_pollWake;
    bool m_bDeviceGone = false;  // under m_pollLock: the reader's read failed on its own
    uint8_t m_gpioShadow = 0;
    uint8_t m_keyState[128] = {};
    uint32_t m_holdCounter[128] = {};
    std::atomic<bool> m_readPending{false};
    std::atomic<uint16_t> m_expectedRegister{0};
    uint8_t m_readData[8] = {};  // written by the reader before it clears the flag
    std::atomic<bool> m_spiPending{false};
    uint8_t m_spiData[3] = {};
    std::mutex m_requestLock;  // one register, I2C or SPI request at a time
    std::atomic<uint32_t> m_holdDivisor{100};
    std::atomic<unsigned> m_pollIntervalMs{32};
    unsigned m_replyTimeoutMs = kReplyTimeoutMs;
};

class LxHIDDevice_W1 : public LxHIDDevice {
public:
    LxHIDDevice_W1(LxHIDOwnerState* owner, IHidPort* port, size_t inputBytes)
        : LxHIDDevice(owner, port, inputBytes, 5) {}
    ~LxHIDDevice_W1() override { StopThreads(); }

    int I2CRead(uint16_t reg, uint8_t* buffer, uint16_t count) override;
    uint32_t ReadKeyWords(uint8_t record[20]) override;
    void OnInputReport(const uint8_t* report, size_t length) override;
};

class LxHIDDevice_W2 : public LxHIDDevice {
public:
    LxHIDDevice_W2(LxHIDOwnerState* owner, IHidPort* port) : LxHIDDevice(owner, port, 17, 17) {}
    ~LxHIDDevice_W2() override { StopThreads(); }

    void PollThread() override;
    bool Start() override;
    void Reset() override;
    bool StartPolling() override;
    int AccessIds(int type, uint16_t* first, uint16_t* second) override;
    int AccessBlock1(int type, uint8_t* buffer, uint8_t count) override { return AccessBlock(0, type, buffer, count); }
    int AccessBlock2(int type, uint8_t* buffer, uint8_t count) override { return AccessBlock(1, type, buffer, count); }
    int AccessBlock3(int type, uint8_t* buffer, uint8_t count) override { return AccessBlock(2, type, buffer, count); }
    int AccessUserBytes(int type, uint8_t offset, uint8_t* buffer, uint8_t count) override;
    int SetBuzzer(int on) override { return SetOutputBits(0x01, on ? 0x01 : 0); }
    int SetBuzzerPattern(const uint8_t pattern[6]) override;
    int SetLed(int on, int led) override;
    int SetLedTiming(uint16_t t1, uint16_t t2) override;
    int SetLedBlink(int led, uint16_t t1, uint16_t t2) override;
    int I2CWrite(uint16_t reg, const uint8_t* data, uint16_t count) override;
    int I2CRead(uint16_t reg, uint8_t* buffer, uint16_t count) override;
    int SpiWrite(const uint8_t* command, uint8_t commandCount, const uint8_t* data, uint8_t dataCount) override;
    int SpiRead(const uint8_t* command, uint8_t commandCount, uint8_t* buffer, uint8_t readCount) override;
    int SetGpioDirection(uint16_t word) override;
    int SetGpioOutput(uint16_t word) override;
    void OnInputReport(const uint8_t* report, size_t length) override;

    int SetOutputBits(uint8_t mask, uint8_t value);
    int SetReportMode(uint8_t mode);

private:
    int Command(std::initializer_list<uint8_t> bytes);
    int AccessBlock(int block, int type, uint8_t* buffer, uint8_t count);

    std::atomic<uint8_t> m_eepromAddress{0xA0};
    std::mutex m_bitsLock;
    uint8_t m_outputBits = 0;
    uint8_t m_lastI2c[17] = {};  // the 0x40 request the trigger repeats
};
