// The HID transport against the chip stand-ins: register reads and the
// device key (W1); output bits, EEPROM, SPI, GPIO and key decoding (W2).
#include "hid/hidtransport.h"

#include "usbdev/hidchip.h"

#include <gtest/gtest.h>

#include "native_wait.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using testwait::WaitUntil;

// Reports to and from a chip; a read waits for the chip's next report.
class ChipPort : public IHidPort {
public:
    explicit ChipPort(usbdev::CHidChip& chip) : m_chip(chip) {}
    bool WriteReport(const uint8_t* report, size_t length, unsigned) override {
        ++m_writes;
        const bool taken = m_chip.Write(usbdev::Report(report, report + length));
        if (m_unplugAfterWrite.exchange(false)) {
            m_chip.Unplug();
        }
        return taken;
    }
    bool ReadReport(uint8_t* report, size_t length) override {
        usbdev::Report r;
        while (!m_cancelled) {
            if (m_chip.Read(&r)) {
                std::copy(r.begin(), r.begin() + std::min(length, r.size()), report);
                return true;
            }
            if (!m_chip.Plugged()) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    void CancelReads() override { m_cancelled = true; }
    void ResumeReads() override { m_cancelled = false; }
    // Writes tried, taken or not.
    int Writes() const { return m_writes; }
    // The chip is pulled once the next report went out to it.
    void UnplugAfterNextWrite() { m_unplugAfterWrite = true; }

private:
    usbdev::CHidChip& m_chip;
    std::atomic<bool> m_cancelled{false};
    std::atomic<int> m_writes{0};
    std::atomic<bool> m_unplugAfterWrite{false};
};

// The events the transport sent, as (message, wParam, lParam).
struct Events {
    std::mutex lock;
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> sent;

    void Attach(LxHIDOwnerState& owner) {
        owner.notify = [this](uint32_t m, uint32_t w, uint32_t l) {
            std::lock_guard<std::mutex> guard(lock);
            sent.emplace_back(m, w, l);
        };
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return sent.size();
    }
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> Take() {
        std::lock_guard<std::mutex> guard(lock);
        auto copy = sent;
        sent.clear();
        return copy;
    }
};

TEST(HidTransportTest, W1ReadsRegistersAndTheKeyOneRequestAtATime) {
    usbdev::CW1Chip chip(0x1B00, 0x0101);
    const uint16_t key[10] = {0x1111, 2, 3, 4, 5, 6, 7, 8, 9, 0xBEEF};
    chip.SetKey(key);
    chip.SetRegister(5, 0x0A0B);
    ChipPort port(chip);
    LxHIDOwnerState owner;
    Events events;
    events.Attach(owner);
    owner.i2cMessage = 0x500;
    LxHIDDevice_W1 w1(&owner, &port, 6);
    w1.SetReplyTimeout(200);
    ASSERT_TRUE(w1.Start());

    uint8_t record[20] = {};
    EXPECT_EQ(w1.ReadKeyWords(record), LxHIDDevice::kS_OK);
    EXPECT_EQ(record[0] | record[1] << 8, 0x1111);
    EXPECT_EQ(record[18] | record[19] << 8, 0xBEEF);

    uint8_t value[2] = {0x77, 0x77};
    const int reads = chip.RegisterReads();
    EXPECT_EQ(w1.I2CRead(64, value, 2), 0);  // refused unsent
    EXPECT_EQ(w1.I2CRead(5, nullptr, 2), 0);
    EXPECT_EQ(chip.RegisterReads(), reads);
    // A reply for another register is dropped: the read times out.
    chip.MisaddressReplies(1);
    EXPECT_EQ(w1.I2CRead(5, value, 2), 0);
    EXPECT_EQ(value[0], 0x77);
    chip.DropReplies(1);
    EXPECT_EQ(w1.I2CRead(5, value, 2), 0);
    ASSERT_EQ(w1.I2CRead(5, value, 2), 1);
    EXPECT_EQ(value[0] | value[1] << 8, 0x0A0B);
    // The misaddressed reply came with no read waiting: it was dropped too,
    // not sent to the client.
    EXPECT_TRUE(events.Take().empty());

    // Concurrent readers each get their own register.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            uint8_t v[2];
            const int reg = 22 + t;
            if (w1.I2CRead(static_cast<uint16_t>(reg), v, 2) != 1 || (v[0] | v[1] << 8) != chip.Register(reg)) {
                ++wrong;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(HidTransportTest, W1MidReadUnplugFailsAndTheReaderEnds) {
    usbdev::CW1Chip chip(0x1B00, 0x0101);
    ChipPort port(chip);
    LxHIDOwnerState owner;
    auto w1 = std::make_unique<LxHIDDevice_W1>(&owner, &port, 6);
    // A reply time-out longer than the case may take: the read can end only
    // with the reader.
    w1->SetReplyTimeout(3600000);
    ASSERT_TRUE(w1->Start());
    chip.DropReplies(1);
    // Pulled once the read's request went out.
    port.UnplugAfterNextWrite();
    uint8_t value[2] = {};
    EXPECT_EQ(w1->I2CRead(3, value, 2), 0);
    EXPECT_EQ(w1->I2CRead(3, value, 2), 0);
    w1.reset();  // joins the reader, which has ended
}

class W2Test : public ::testing::Test {
protected:
    void SetUp() override {
        events.Attach(owner);
        w2.SetReplyTimeout(500);
        ASSERT_TRUE(w2.Start());
    }
    usbdev::CW2Chip chip{0x1B00, 0x0202};
    ChipPort port{chip};
    LxHIDOwnerState owner;
    Events events;
    LxHIDDevice_W2 w2{&owner, &port};
};

TEST_F(W2Test, OutputBitsLedAndBuzzerCommandsReachTheChip) {
    EXPECT_EQ(chip.State().outputBits, 0x80);  // set when the transport starts
    EXPECT_EQ(w2.SetLed(1, 2), 1);
    EXPECT_EQ(w2.SetBuzzer(1), 1);
    EXPECT_EQ(chip.State().outputBits, 0x80 | 0x10 | 0x08 | 0x01);
    EXPECT_EQ(w2.SetLed(0, 2), 1);
    EXPECT_EQ(chip.State().outputBits, 0x80 | 0x10 | 0x01);
    EXPECT_EQ(w2.SetLed(1, 4), 0);
    const uint8_t pattern[6] = {9, 8, 7, 6, 5, 4};
    EXPECT_EQ(w2.SetBuzzerPattern(pattern), 1);
    EXPECT_EQ(chip.State().buzzerPattern[5], 4);
    EXPECT_EQ(w2.SetLedTiming(427, 85), 1);  // 10.0 and 1.99 steps
    EXPECT_EQ(chip.State().ledTiming[0], 10);
    EXPECT_EQ(chip.State().ledTiming[1], 2);
    EXPECT_EQ(w2.SetLedBlink(3, 219, 10), 1);
    EXPECT_EQ(chip.State().ledBlink[2][0], 10);
    EXPECT_EQ(chip.State().ledBlink[2][1], 0);
    EXPECT_EQ(w2.SetLedBlink(0, 1, 1), 0);
}

TEST_F(W2Test, EepromIdsBlocksAndSpiMakeTheRoundTrip) {
    uint16_t first = 0x1234;
    uint16_t second = 0x5678;
    EXPECT_EQ(w2.AccessIds(1, &first, &second), 0);  // blank: no signature
    EXPECT_EQ(first, 0x1234);
    ASSERT_EQ(w2.AccessIds(0, &first, &second), 1);
    uint16_t a = 0;
    uint16_t b = 0;
    ASSERT_EQ(w2.AccessIds(1, &a, &b), 1);
    EXPECT_EQ(std::make_pair(a, b), std::make_pair(first, second));

    // Eleven bytes go as eight at the start register and three at start + 8.
    const int before = chip.State().reportsTaken;
    const uint8_t bytes[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    ASSERT_EQ(w2.I2CWrite(120, bytes, 11), 1);
    EXPECT_EQ(chip.State().reportsTaken - before, 2);
    EXPECT_EQ(chip.Eeprom()[130], 11);

    uint8_t block[30];
    for (int i = 0; i < 30; ++i) {
        block[i] = static_cast<uint8_t>(100 + i);
    }
    uint8_t read[30] = {};
    EXPECT_EQ(w2.AccessBlock1(1, read, 30), 0);  // not valid yet
    ASSERT_EQ(w2.AccessBlock1(0, block, 30), 1);
    ASSERT_EQ(w2.AccessBlock1(1, read, 30), 1);
    EXPECT_EQ(std::vector<uint8_t>(read, read + 30), std::vector<uint8_t>(block, block + 30));
    EXPECT_EQ(w2.AccessBlock1(0, block, 31), 0);
    EXPECT_EQ(w2.AccessBlock3(2, block, 1), 1);
    EXPECT_EQ(w2.AccessBlock1(1, read, 30), 1);  // block 3's bit only
    uint8_t user[3] = {7, 8, 9};
    EXPECT_EQ(w2.AccessUserBytes(0, 22, user, 3), 1);
    EXPECT_EQ(w2.AccessUserBytes(0, 23, user, 3), 0);
    EXPECT_EQ(chip.Eeprom()[225], 8);  // user byte 23 at 202 + 23

    // Two command bytes and one read byte: control 0x43, the byte after the commands.
    const uint8_t answer[3] = {0xC3, 0, 0};
    chip.SetSpiAnswer(answer);
    const uint8_t command[2] = {0x03, 0x10};
    uint8_t got = 0;
    ASSERT_EQ(w2.SpiRead(command, 2, &got, 1), 1);
    EXPECT_EQ(got, 0xC3);
    uint8_t two[2];
    EXPECT_EQ(w2.SpiRead(command, 2, two, 2), 0);  // four bytes in all
    EXPECT_EQ(w2.SpiWrite(command, 1, nullptr, 1), 0);
}

TEST_F(W2Test, GpioChangesReachTheClient) {
    owner.gpioSetMessage = 0x601;
    owner.gpioClearMessage = 0x602;
    chip.SetGpioInputs(0x03);
    EXPECT_TRUE(WaitUntil([&] { return events.Count() >= 2; })) << "the poll did not see the inputs rise";
    chip.SetGpioInputs(0x01);
    EXPECT_TRUE(WaitUntil([&] { return events.Count() >= 3; })) << "the poll did not see an input fall";
    using E = std::tuple<uint32_t, uint32_t, uint32_t>;
    EXPECT_EQ(events.Take(), (std::vector<E>{{0x601, 1, 0}, {0x601, 2, 0}, {0x602, 2, 0}}));
}

// 3 rows every 10 ms: a hold is 17 samples of the key's row.
TEST(HidKeyScanTest, HeldKeysCountHoldsAndShortOnesPresses) {
    usbdev::CW2Chip chip(0x1B00, 0x0202);
    ChipPort port(chip);
    LxHIDOwnerState owner;
    Events events;
    events.Attach(owner);
    owner.keyPressMessage = 0x701;
    owner.keyHoldMessage = 0x702;
    owner.rows = 3;
    owner.columns = 10;
    LxHIDDevice_W2 w2(&owner, &port);
    ASSERT_TRUE(w2.StartPolling());
    EXPECT_EQ(w2.HoldDivisor(), 17u);
    w2.StopPolling();
    // Key 13: row 1, column 2 (bit 3 + 2); its row bit is 1.
    auto sample = [&](bool down) {
        uint8_t r[17] = {};
        r[3] = 0x01;
        const uint16_t word = static_cast<uint16_t>(0x0002 | (down ? 1u << 5 : 0));
        r[7] = static_cast<uint8_t>(word & 0xFF);
        r[8] = static_cast<uint8_t>(word >> 8);
        w2.OnInputReport(r, sizeof(r));
    };
    using E = std::tuple<uint32_t, uint32_t, uint32_t>;
    struct Case {
        int samples;
        std::vector<E> events;
    };
    for (const Case& c :
         {Case{17, {{0x701, 13, 0}}}, Case{18, {{0x702, 13, 1}}}, Case{35, {{0x702, 13, 1}, {0x702, 13, 2}}}}) {
        sample(true);  // the press itself
        for (int i = 0; i < c.samples - 1; ++i) {
            sample(true);
        }
        sample(false);
        EXPECT_EQ(events.Take(), c.events) << c.samples;
    }
}

// An unplug ends the key scan with the reader: the poll thread stops writing
// to the gone device, and a new scan is refused until the next start.
TEST(HidKeyScanTest, AnUnplugEndsThePollThreadWithTheReader) {
    usbdev::CW2Chip chip(0x1B00, 0x0202);
    ChipPort port(chip);
    LxHIDOwnerState owner;
    owner.rows = 3;
    owner.columns = 10;
    LxHIDDevice_W2 w2(&owner, &port);
    ASSERT_TRUE(w2.Start());
    ASSERT_TRUE(w2.StartPolling());
    const int started = port.Writes();
    ASSERT_TRUE(WaitUntil([&] { return port.Writes() >= started + 6; })) << "the rows are not driven";

    chip.Unplug();
    // Quiet once no write came for 100 ms: a running poll thread tries ten.
    bool quiet = false;
    for (int i = 0; i < 20 && !quiet; ++i) {
        const int writes = port.Writes();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        quiet = port.Writes() == writes;
    }
    EXPECT_TRUE(quiet) << "the poll thread writes on to the unplugged chip";
    EXPECT_FALSE(w2.StartPolling());

    chip.Replug();
    ASSERT_TRUE(w2.Start());
    EXPECT_TRUE(w2.StartPolling());
    w2.StopPolling();
}

}  // namespace
