// The HID chip stand-ins: their report formats, state and test hooks.
#include "usbdev/hidchip.h"

#include <gtest/gtest.h>

#include <vector>

namespace usbdev {
namespace {

Report W1Read(int reg) {
    return {0, 0x80, 0, 0, static_cast<uint8_t>(reg | 0x80)};
}

Report W2(std::vector<uint8_t> bytes) {
    Report r(CW2Chip::kReportBytes, 0);
    std::copy(bytes.begin(), bytes.end(), r.begin() + 1);
    return r;
}

TEST(HidChipTest, W1AnswersRegisterReadsAndItsHooksLoseOrMisaddressReplies) {
    CW1Chip chip(0x1B00, 0x0101);
    EXPECT_EQ(chip.OutputReportBytes(), 5u);
    EXPECT_EQ(chip.InputReportBytes(), 6u);
    const uint16_t key[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xABCD};
    chip.SetKey(key);
    EXPECT_EQ(chip.Register(31), 0xABCD);

    ASSERT_TRUE(chip.Write(W1Read(31)));
    Report reply;
    ASSERT_TRUE(chip.Read(&reply));
    EXPECT_EQ(reply, (Report{0, 0xC0, 0xCD, 0xAB, 31, 0}));
    EXPECT_FALSE(chip.Read(&reply));

    EXPECT_FALSE(chip.Write({0, 0x80, 0, 0}));  // not the output length
    chip.MisaddressReplies(1);
    ASSERT_TRUE(chip.Write(W1Read(22)));
    ASSERT_TRUE(chip.Read(&reply));
    EXPECT_EQ(reply[4], 23);
    chip.DropReplies(1);
    ASSERT_TRUE(chip.Write(W1Read(22)));
    EXPECT_EQ(chip.PendingInput(), 0u);
    ASSERT_TRUE(chip.Write(W1Read(22)));
    ASSERT_TRUE(chip.Read(&reply));
    EXPECT_EQ(reply[2], 1);
    EXPECT_EQ(chip.RegisterReads(), 4);

    // Unplugged: nothing taken, queued replies lost; back again after a replug.
    ASSERT_TRUE(chip.Write(W1Read(22)));
    chip.Unplug();
    EXPECT_FALSE(chip.Read(&reply));
    EXPECT_FALSE(chip.Write(W1Read(22)));
    chip.Replug();
    EXPECT_TRUE(chip.Write(W1Read(22)));
    EXPECT_TRUE(chip.Read(&reply));
}

TEST(HidChipTest, W2KeepsOutputsAndAnswersEepromAndSpiTransfers) {
    CW2Chip chip(0x1B00, 0x0202);
    ASSERT_TRUE(chip.Write(W2({0x02, 0x01, 0x87})));
    ASSERT_TRUE(chip.Write(W2({0x09, 0x06, 1, 2, 3, 4, 5, 6})));
    ASSERT_TRUE(chip.Write(W2({0x0F, 0x02, 12, 24})));
    ASSERT_TRUE(chip.Write(W2({0x13, 0x02, 7, 9})));
    ASSERT_TRUE(chip.Write(W2({0x07, 0x02, 0x0F, 0x00})));
    W2State state = chip.State();
    EXPECT_EQ(state.outputBits, 0x87);
    EXPECT_EQ(std::vector<uint8_t>(state.buzzerPattern, state.buzzerPattern + 6),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(state.ledTiming[1], 24);
    EXPECT_EQ(state.ledBlink[1][0], 7);
    EXPECT_EQ(state.gpioDirection, 0x000F);
    EXPECT_EQ(chip.PendingInput(), 0u);  // none of these is answered

    // Eight bytes at 8, then three at 16; read back from 12 at the trigger.
    ASSERT_TRUE(chip.Write(W2({0x40, 0x0E, 0xA0, 8, 0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 0x82, 0x01})));
    ASSERT_TRUE(chip.Write(W2({0x40, 0x0E, 0xA0, 16, 0, 9, 10, 11, 0, 0, 0, 0, 0, 3, 0x82, 0x01})));
    EXPECT_EQ(chip.Eeprom()[18], 11);
    EXPECT_EQ(chip.Eeprom()[19], 0);
    ASSERT_TRUE(chip.Write(W2({0x01, 0x01, 0x43})));
    ASSERT_TRUE(chip.Write(W2({0x40, 0x0E, 0xA1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0x82, 0x01})));
    EXPECT_EQ(chip.PendingInput(), 0u);
    ASSERT_TRUE(chip.Write(W2({0x4E, 0x01, 0x01})));
    Report reply;
    ASSERT_TRUE(chip.Read(&reply));
    EXPECT_EQ(reply[2], 0x43);
    EXPECT_EQ(reply[3], 0x08);
    EXPECT_EQ(Report(reply.begin() + 4, reply.begin() + 12), (Report{5, 6, 7, 8, 9, 10, 11, 0}));

    // Two command bytes and one to read: control 0x43; the answer follows the commands.
    const uint8_t answer[3] = {0x5A, 0x6B, 0x7C};
    chip.SetSpiAnswer(answer);
    ASSERT_TRUE(chip.Write(W2({0x01, 0x01, 0x50})));
    ASSERT_TRUE(chip.Write(W2({0x50, 0x06, 0x03, 0x10, 0x00, 0x43, 0x80, 0x01})));
    ASSERT_TRUE(chip.Read(&reply));
    EXPECT_EQ(reply[2], 0x50);
    EXPECT_EQ(reply[3], 0x04);
    EXPECT_EQ(Report(reply.begin() + 4, reply.begin() + 8), (Report{0x03, 0x10, 0x5A, 0x43}));
    chip.DropReplies(1);
    ASSERT_TRUE(chip.Write(W2({0x50, 0x06, 0x03, 0x21, 0x22, 0x03, 0x80, 0x01})));
    EXPECT_EQ(chip.PendingInput(), 0u);
    state = chip.State();
    EXPECT_EQ(std::vector<uint8_t>(state.spiTransfer, state.spiTransfer + 4),
              (std::vector<uint8_t>{0x03, 0x21, 0x22, 0x03}));

    // An unasked report goes out as given, at the chip's input length only.
    EXPECT_FALSE(chip.SendUnasked(Report(16, 0)));
    Report unasked(17, 0);
    unasked[3] = 0x08;
    unasked[4] = 0x99;
    ASSERT_TRUE(chip.SendUnasked(unasked));
    ASSERT_TRUE(chip.Read(&reply));
    EXPECT_EQ(reply, unasked);
    chip.Unplug();
    EXPECT_FALSE(chip.SendUnasked(unasked));
}

TEST(HidChipTest, W2ReportsGpioChangesAndTheKeysOfDrivenRows) {
    CW2Chip chip(0x1B00, 0x0202);
    chip.SetGpioInputs(0x05);
    Report report;
    ASSERT_TRUE(chip.Read(&report));
    EXPECT_EQ(report[1], 0x05);
    EXPECT_EQ(report[3], 0);
    chip.SetGpioInputs(0x05);  // no change, no report
    EXPECT_EQ(chip.PendingInput(), 0u);

    // Three rows; key (1, 2) down. Samples come only in key-sample mode.
    chip.PressKey(1, 2);
    ASSERT_TRUE(chip.Write(W2({0x05, 0x04, 0x02, 0x00, 0x07, 0x00})));
    EXPECT_EQ(chip.PendingInput(), 0u);
    ASSERT_TRUE(chip.Write(W2({0x01, 0x01, 0x03})));
    struct Case {
        uint8_t rowBits;
        uint16_t word;
    };
    for (const Case& c : {Case{0x01, 0x0001}, Case{0x02, 0x0002 | 1u << (3 + 2)}, Case{0x04, 0x0004}}) {
        ASSERT_TRUE(chip.Write(W2({0x05, 0x04, c.rowBits, 0x00, 0x07, 0x00})));
        ASSERT_TRUE(chip.Read(&report));
        EXPECT_EQ(report[3], 0x01);
        EXPECT_EQ(report[2], 0);
        EXPECT_EQ(report[7] | report[8] << 8, c.word) << int(c.rowBits);
        EXPECT_EQ(report[1], 0x05);
    }
    chip.ReleaseKey(1, 2);
    ASSERT_TRUE(chip.Write(W2({0x05, 0x04, 0x02, 0x00, 0x07, 0x00})));
    ASSERT_TRUE(chip.Read(&report));
    EXPECT_EQ(report[7] | report[8] << 8, 0x0002);
}

}  // namespace
}  // namespace usbdev
