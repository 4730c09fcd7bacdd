// The machine's USB devices: their nodes under the host controller, their HID
// collections' interfaces, output reports reaching the chips, the chips'
// replies posted to the handle that holds them open, and the unplug hook.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_process.h"
#include "host_test_util.h"

namespace {

using cardhost::MachineOp;

// GUID_DEVINTERFACE_HID, in Windows memory layout.
const cardhost::Guid kHidClass = {0xB2, 0x55, 0x1E, 0x4D, 0x6F, 0xF1, 0xCF, 0x11,
                                  0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30};
constexpr uint32_t kCollectionInformation = 0x000B01A8;
constexpr uint32_t kCollectionDescriptor = 0x000B0193;
constexpr int32_t kDeviceGone = int32_t(0xC00000C0);
constexpr int32_t kNoSuchDevice = int32_t(0xC000000E);

class UsbHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.Start({"--test-hooks", "--usb-device", "w2:4B6E:0103", "--usb-device", "w1:4B6E:0105"}));
        ASSERT_TRUE(host.Connect(&client));
    }

    std::string DeviceList() {
        cardhost::Frame reply;
        EXPECT_TRUE(client.Transact(cardhost::MessageType::EnumDevices, {}, &reply));
        return std::string(reply.payload.begin(), reply.payload.end());
    }

    std::vector<cardhost::InterfaceInfo> HidInterfaces() {
        std::vector<cardhost::InterfaceInfo> interfaces;
        EXPECT_EQ(client.Enumerate(kHidClass, &interfaces), 0);
        return interfaces;
    }

    // Input reports arrive after the reply that caused them: ask until `count` came.
    void WaitInputs(size_t count) {
        WaitUntil([&] {
            if (client.HidInputs().size() >= count)
                return true;
            DeviceList();
            return false;
        });
    }

    CHostProcess host;
    cardhost::Client client;
};

TEST_F(UsbHostTest, EachDeviceIsAnAudioFunctionWithItsHidCollectionUnderTheController) {
    const std::string list = DeviceList();
    for (const char* id : {"USB\\ROOT_HUB\\4&2A0B&0", "USB\\VID_4B6E&PID_0103\\5&1F&0&1", "usbaudio", "USB\\Class_01",
                           "HID\\VID_4B6E&PID_0103\\6&2C&0&0000", "HID\\VID_4B6E&PID_0105\\6&2C&0&0001",
                           "USB Universal Host Controller"})
        EXPECT_NE(list.find(id), std::string::npos) << id;

    const std::vector<cardhost::InterfaceInfo> interfaces = HidInterfaces();
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_EQ(interfaces[0].path, "\\\\?\\hid#vid_4b6e&pid_0103#6&2c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    EXPECT_EQ(interfaces[0].instanceId, "HID\\VID_4B6E&PID_0103\\6&2C&0&0000");
    // The card's own categories hold no HID collection.
    std::vector<cardhost::InterfaceInfo> all;
    ASSERT_EQ(client.Enumerate({}, &all), 0);
    EXPECT_GT(all.size(), 2u);

    // The collections answer their ids and report lengths: 17/17 and 6/5.
    struct Case {
        size_t index;
        uint16_t product;
        uint16_t input;
        uint16_t output;
    };
    for (const Case& c : {Case{0, 0x0103, 17, 17}, Case{1, 0x0105, 6, 5}}) {
        uint64_t handle = 0;
        ASSERT_EQ(client.Open(interfaces[c.index].path, &handle), 0);
        std::vector<uint8_t> information(12);
        uint32_t returned = 0;
        ASSERT_EQ(client.DeviceControl(handle, kCollectionInformation, {}, &information, &returned), 0);
        ASSERT_EQ(returned, 12u);
        EXPECT_EQ(information[6] | information[7] << 8, 0x4B6E);
        EXPECT_EQ(information[8] | information[9] << 8, c.product);
        cardhost::HidCollectionDescriptor layout{};
        std::vector<uint8_t> descriptor(sizeof(layout));
        ASSERT_EQ(client.DeviceControl(handle, kCollectionDescriptor, {}, &descriptor, &returned), 0);
        ASSERT_EQ(returned, sizeof(layout));
        std::memcpy(&layout, descriptor.data(), sizeof(layout));
        EXPECT_EQ(layout.magic, cardhost::kHidDescriptorMagic);
        EXPECT_EQ(layout.inputReportBytes, c.input);
        EXPECT_EQ(layout.outputReportBytes, c.output);
        EXPECT_EQ(client.Close(handle), 0);
    }
}

// The host controller opens by its device name and answers its driver key
// name, the one its node lists: the length first, then the name.
TEST_F(UsbHostTest, TheHostControllerAnswersItsDriverKeyName) {
    constexpr uint32_t kGetDriverKeyName = 0x00220424;
    const std::string key = "{36FC9E60-C465-11CF-8056-444553540000}\\0000";
    EXPECT_NE(DeviceList().find("USB Universal Host Controller"), std::string::npos);
    EXPECT_NE(DeviceList().find(key), std::string::npos);
    uint64_t controller = 0;
    ASSERT_EQ(client.Open("\\\\.\\HCD0", &controller), 0);
    uint64_t second = 0;
    EXPECT_NE(client.Open("\\\\.\\HCD1", &second), 0) << "the machine has one controller";

    std::vector<uint8_t> first(8);
    uint32_t returned = 0;
    ASSERT_EQ(client.DeviceControl(controller, kGetDriverKeyName, {}, &first, &returned), 0);
    uint32_t actual = 0;
    std::memcpy(&actual, first.data(), 4);
    ASSERT_EQ(actual, 4 + 2 * (key.size() + 1));
    std::vector<uint8_t> whole(actual);
    ASSERT_EQ(client.DeviceControl(controller, kGetDriverKeyName, {}, &whole, &returned), 0);
    EXPECT_EQ(returned, actual);
    std::string name;
    for (size_t i = 4; i + 1 < whole.size() && whole[i] != 0; i += 2)
        name += char(whole[i]);
    EXPECT_EQ(name, key);
    // Nothing else is asked of the controller, nor written to it.
    EXPECT_NE(client.DeviceControl(controller, kCollectionInformation, {}, &first, &returned), 0);
    EXPECT_NE(client.HidWrite(controller, std::vector<uint8_t>(17, 0)), 0);
    EXPECT_EQ(client.Close(controller), 0);
}

TEST_F(UsbHostTest, ReportsReachTheChipAndItsRepliesComeBackToTheHandle) {
    const std::vector<cardhost::InterfaceInfo> interfaces = HidInterfaces();
    ASSERT_EQ(interfaces.size(), 2u);
    uint64_t w1 = 0;
    ASSERT_EQ(client.Open(interfaces[1].path, &w1), 0);
    ASSERT_EQ(client.Machine(MachineOp::UsbRegister, 1, 22 | 0xBEEF << 16), 0);

    // A register read of register 22 is answered with its value.
    EXPECT_EQ(client.HidWrite(w1, {0x00, 0x80, 0x00, 0x00, 22 | 0x80}), 0);
    WaitInputs(1);
    ASSERT_EQ(client.HidInputs().size(), 1u);
    EXPECT_EQ(client.HidInputs()[0].first, w1);
    const std::vector<uint8_t>& reply = client.HidInputs()[0].second;
    ASSERT_EQ(reply.size(), 6u);
    EXPECT_EQ(reply[1] & 0xC0, 0xC0);
    EXPECT_EQ(reply[2] | reply[3] << 8, 0xBEEF);
    EXPECT_EQ(reply[4] & 0x3F, 22);
    // A report of the wrong length is refused and reaches nothing.
    EXPECT_NE(client.HidWrite(w1, {0x00, 0x80, 0x00, 0x00, 22 | 0x80, 0x00}), 0);

    // The W2 chip takes its output bits; a GPIO change arrives unasked.
    uint64_t w2 = 0;
    ASSERT_EQ(client.Open(interfaces[0].path, &w2), 0);
    std::vector<uint8_t> bits(17, 0);
    bits[1] = 0x02;
    bits[2] = 0x01;
    bits[3] = 0x85;
    EXPECT_EQ(client.HidWrite(w2, bits), 0);
    std::vector<uint8_t> state;
    ASSERT_EQ(client.Machine(MachineOp::UsbChipState, 0, 0, &state), 0);
    cardhost::UsbChipStatus status{};
    ASSERT_EQ(state.size(), sizeof(status));
    std::memcpy(&status, state.data(), sizeof(status));
    EXPECT_EQ(status.outputBits, 0x85);
    EXPECT_EQ(client.Machine(MachineOp::UsbGpioInputs, 0, 0x05), 0);
    WaitInputs(2);
    ASSERT_EQ(client.HidInputs().size(), 2u);
    EXPECT_EQ(client.HidInputs()[1].first, w2);
    EXPECT_EQ(client.HidInputs()[1].second.at(1), 0x05);

    // A report the chip sends unasked reaches the handle as given; one not
    // of the chip's input length is refused.
    std::vector<uint8_t> unasked(17, 0);
    unasked[2] = 0x43;
    unasked[3] = 0x08;
    unasked[4] = 0x5A;
    EXPECT_EQ(client.Machine(MachineOp::UsbSendReport, 0, 0, nullptr, unasked), 0);
    WaitInputs(3);
    ASSERT_EQ(client.HidInputs().size(), 3u);
    EXPECT_EQ(client.HidInputs()[2].second, unasked);
    EXPECT_NE(client.Machine(MachineOp::UsbSendReport, 1, 0, nullptr, unasked), 0);
}

TEST_F(UsbHostTest, AnUnpluggedDeviceLeavesTheMachineAndItsHandlesFail) {
    std::vector<cardhost::InterfaceInfo> interfaces = HidInterfaces();
    ASSERT_EQ(interfaces.size(), 2u);
    const std::string path = interfaces[0].path;
    uint64_t handle = 0;
    ASSERT_EQ(client.Open(path, &handle), 0);

    ASSERT_EQ(client.Machine(MachineOp::UsbPlug, 0, 0), 0);
    WaitInputs(1);
    ASSERT_EQ(client.HidInputs().size(), 1u);
    EXPECT_EQ(client.HidInputs()[0].first, handle);
    EXPECT_TRUE(client.HidInputs()[0].second.empty());
    EXPECT_EQ(client.HidWrite(handle, std::vector<uint8_t>(17, 0)), kDeviceGone);
    EXPECT_EQ(HidInterfaces().size(), 1u);
    EXPECT_EQ(DeviceList().find("VID_4B6E&PID_0103"), std::string::npos);
    uint64_t again = 0;
    EXPECT_EQ(client.Open(path, &again), kNoSuchDevice);
    EXPECT_EQ(client.Close(handle), 0);

    ASSERT_EQ(client.Machine(MachineOp::UsbPlug, 0, 1), 0);
    EXPECT_EQ(HidInterfaces().size(), 2u);
    ASSERT_EQ(client.Open(path, &again), 0);
    EXPECT_EQ(client.HidWrite(again, std::vector<uint8_t>(17, 0)), 0);
    // Hooks name a device that exists.
    EXPECT_NE(client.Machine(MachineOp::UsbPlug, 2, 0), 0);
    // The W1 chip has no GPIO lines.
    EXPECT_NE(client.Machine(MachineOp::UsbGpioInputs, 1, 1), 0);
}

}  // namespace
