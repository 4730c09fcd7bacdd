// The UART-control object against the real driver on a board whose HDMI
// controller sits on the card's serial line: a frame written through it
// reaches the controller, and the controller's answer comes back to the
// registered window and through the object.
#include "driverhost.h"

#include <win/machine.h>

#include <cstring>

namespace {

constexpr ULONG kMachineHdmiMessages = 14;

struct HeardMessage {
    std::vector<BYTE> frame;
    bool accepted;
};

// Every frame the controller heard since the card's start, in order.
std::vector<HeardMessage> ControllerMessages() {
    std::vector<HeardMessage> heard;
    for (;;) {
        std::vector<BYTE> data;
        if (win::MachineRequestForTest(kMachineHdmiMessages, ULONG(heard.size()), 0, &data) != 0) {
            return heard;
        }
        const size_t before = heard.size();
        for (size_t at = 0; at + 4 <= data.size();) {
            const size_t length = data[at] | size_t(data[at + 1]) << 8;
            if (at + 4 + length > data.size()) {
                break;
            }
            heard.push_back({std::vector<BYTE>(data.begin() + long(at + 4), data.begin() + long(at + 4 + length)),
                             data[at + 2] == 1});
            at += 4 + length;
        }
        if (heard.size() == before) {
            return heard;
        }
    }
}

using UartTest = DriverHostTest;

TEST_F(UartTest, AFrameReachesTheBoardControllerAndItsAnswerComesBack) {
    ILxUartCtrl* uart = nullptr;
    ASSERT_EQ(instance->QueryInterface(IID_ILxUartCtrl, reinterpret_cast<void**>(&uart)), S_OK);
    window.Queued();

    // The controller's power-on message, framed and checksummed.
    const std::vector<BYTE> powerOn = {0xFB, 0xEF, 0x74, 0x01, 0x01, 0x60};
    const size_t before = ControllerMessages().size();
    ASSERT_EQ(uart->WriteUartData(powerOn.data(), ULONG(powerOn.size())), S_OK);
    const std::vector<WPARAM> got = window.WaitFor(MSG_UART_NOTIFICATION);
    EXPECT_EQ(std::count(got.begin(), got.end(), MSG_UART_NOTIFICATION), 1) << got.size();

    const std::vector<HeardMessage> heard = ControllerMessages();
    ASSERT_EQ(heard.size(), before + 1);
    EXPECT_EQ(heard.back().frame, powerOn);
    EXPECT_TRUE(heard.back().accepted);

    BYTE reply[30] = {};
    ULONG length = sizeof(reply);
    ASSERT_EQ(uart->ReadUartData(reply, &length), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply), length), "OK");

    EXPECT_EQ(uart->Release(), 0u);
}

}  // namespace
