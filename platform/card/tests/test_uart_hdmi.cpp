// The UART and the HDMI controller on it, driven as the driver's link does.

#include <gtest/gtest.h>

#include <string>

#include "card/card.h"
#include "ntddk.h"

namespace {

using card::Card;

constexpr LONGLONG kUs = 10;

class UartTest : public ::testing::Test {
protected:
    UCHAR Status() { return UCHAR(m_Card.ReadPort(0xA1, 1)); }

    void Command(BYTE command) { m_Card.WritePort(0xA1, 1, command); }

    // Waits for output-ready as the driver's byte writer does, then writes.
    void Send(BYTE byte) {
        while (Status() & 0x40) {
            wdk::clock::Advance(25 * kUs);
        }
        m_Card.WritePort(0xA0, 1, byte);
    }
    void Send(const std::vector<BYTE>& bytes) {
        for (BYTE b : bytes) {
            Send(b);
        }
    }

    // Everything received, read until the FIFO is empty.
    std::string Drain() {
        std::string text;
        while (!(Status() & 0x80)) {
            text.push_back(char(m_Card.ReadPort(0xA0, 1)));
        }
        return text;
    }

    void OpenUartMode() {
        Command(0xFF);
        wdk::clock::AdvanceMilliseconds(1);
        Drain();
        Command(0x3F);
        wdk::clock::AdvanceMilliseconds(1);
        ASSERT_EQ(Drain(), "\xFE");
    }

    static card::CardConfig HdmiBoard() {
        card::CardConfig config;
        config.Pci.SubsystemId = 0xA108;
        return config;
    }

    Card m_Card{HdmiBoard()};
};

TEST_F(UartTest, ResetAndUartModeAreAcknowledgedThroughTheReceiveInterrupt) {
    m_Card.WritePort(0x44, 2, 0x1000);
    Command(0xFF);
    EXPECT_EQ(Status() & 0x80, 0x80) << "the answer takes a moment";
    wdk::clock::Advance(10 * kUs);
    EXPECT_EQ(Status() & 0x80, 0);
    EXPECT_EQ(m_Card.Interrupts().Status() & 0x1000, 0x1000);
    EXPECT_EQ(m_Card.ReadPort(0xA0, 1), 0xFEu);
    EXPECT_EQ(m_Card.Interrupts().Status() & 0x1000, 0) << "the source follows the waiting byte";

    Command(0x3F);
    wdk::clock::Advance(10 * kUs);
    EXPECT_EQ(m_Card.ReadPort(0xA0, 1), 0xFEu);
    EXPECT_TRUE(m_Card.UartPort().InUartMode());

    Command(0xFF);  // leaves UART mode without an answer
    wdk::clock::AdvanceMilliseconds(1);
    EXPECT_EQ(Status() & 0x80, 0x80);
    EXPECT_FALSE(m_Card.UartPort().InUartMode());
}

TEST_F(UartTest, LinkOpenedByStallingPollsAtDispatchLevelGetsItsAnswers) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The open step: UART mode, then poll for the acknowledge every 25 us.
    Command(0x3F);
    int polls = 0;
    while ((Status() & 0x80) && polls < 2000) {
        KeStallExecutionProcessor(25);
        ++polls;
    }
    const ULONG ack = m_Card.ReadPort(0xA0, 1);
    // A framed message, each byte after output-ready, then the reply.
    for (BYTE b : {0xFB, 0xEF, 0x74, 0x01, 0x01, 0x60}) {
        while (Status() & 0x40) {
            KeStallExecutionProcessor(25);
        }
        m_Card.WritePort(0xA0, 1, b);
    }
    for (int i = 0; i < 400; ++i) {
        KeStallExecutionProcessor(25);
    }
    const std::string reply = Drain();
    KeLowerIrql(old);
    EXPECT_EQ(polls, 1);
    EXPECT_EQ(ack, 0xFEu);
    EXPECT_EQ(reply, "OK");
}

TEST_F(UartTest, UartWithoutAcknowledgeLeavesTheModeCommandUnanswered) {
    m_Card.UartPort().SetAcknowledge(false);
    Command(0x3F);
    wdk::clock::AdvanceMilliseconds(50);
    EXPECT_EQ(Status() & 0x80, 0x80);
}

TEST_F(UartTest, HdmiFormatMessageIsAnsweredOk) {
    OpenUartMode();
    m_Card.WritePort(0x44, 2, 0x1000);
    // 6 channels, 48 kHz, 24 bits, PCM, mode 0.
    Send({0xFB, 0xEF, 0x54, 0x05, 0x00, 0x02, 0x02, 0xC0, 0x00, 0x07});
    wdk::clock::AdvanceMilliseconds(5);
    EXPECT_EQ(m_Card.Interrupts().Status() & 0x1000, 0x1000);
    EXPECT_EQ(Drain(), "OK");

    const auto& format = m_Card.UartPort().Controller().Format();
    EXPECT_EQ(format.sampleRate, 48000u);
    EXPECT_EQ(format.channels, 6);
    EXPECT_EQ(format.bitsCode, 0xC0);
    ASSERT_EQ(m_Card.UartPort().Controller().Messages().size(), 1u);
    EXPECT_TRUE(m_Card.UartPort().Controller().Messages()[0].accepted);
}

struct ReplyCase {
    const char* name;
    std::vector<BYTE> message;
    std::vector<BYTE> noise;
    bool silent;
    std::string reply;
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class HdmiReply : public UartTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(HdmiReply, AnswersAsTheControllerWould) {
    const ReplyCase& c = GetParam();
    OpenUartMode();
    m_Card.UartPort().InjectNoise(c.noise);
    m_Card.UartPort().SetControllerSilent(c.silent);
    Send(c.message);
    wdk::clock::AdvanceMilliseconds(10);
    EXPECT_EQ(Drain(), c.reply);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, HdmiReply,
    ::testing::Values(
        ReplyCase{"PowerOn", {0xFB, 0xEF, 0x74, 0x01, 0x01, 0x60}, {}, false, "OK"},
        ReplyCase{"BadChecksum", {0xFB, 0xEF, 0x54, 0x05, 0x00, 0x02, 0x02, 0xC0, 0x00, 0x08}, {}, false, "NCOK"},
        ReplyCase{"UnknownRate", {0xFB, 0xEF, 0x54, 0x05, 0x00, 0x03, 0x02, 0xC0, 0x00, 0x08}, {}, false, "NCOK"},
        ReplyCase{"UnknownCommand", {0xFB, 0xEF, 0x51, 0x00, 0x3B}, {}, false, "NCOK"},
        ReplyCase{"Noise", {0xFB, 0xEF, 0x74, 0x01, 0x01, 0x60}, {0x12, 0x34, 0x56}, false, "\x12\x34\x56OK"},
        ReplyCase{"NoReply", {0xFB, 0xEF, 0x74, 0x01, 0x01, 0x60}, {}, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UartTest, BytesWrittenWhileTheTransmitterIsBusyAreLost) {
    OpenUartMode();
    for (BYTE b : {0xFB, 0xEF, 0x74, 0x01, 0x01, 0x60}) {
        m_Card.WritePort(0xA0, 1, b);  // no wait for output-ready
    }
    wdk::clock::AdvanceMilliseconds(10);
    EXPECT_EQ(m_Card.UartPort().OverrunCount(), 5u);
    EXPECT_EQ(Drain(), "");
    EXPECT_FALSE(m_Card.UartPort().Controller().PoweredOn());
}

TEST_F(UartTest, FifoKeepsSixteenBytes) {
    OpenUartMode();
    std::vector<BYTE> bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = BYTE('a' + i);
    }
    m_Card.UartPort().InjectReceived(bytes);
    wdk::clock::AdvanceMilliseconds(10);
    EXPECT_EQ(Drain(), "abcdefghijklmnop");
}

}  // namespace
