// The HID access object and its features against the card host's USB
// devices: the maker's I/O chip (17-byte reports) and register chip (5/6),
// reached through the seam's HID calls; the chips' state read back with the
// host's hooks.
#include "LxHID.h"
#include "device/lxdevice.h"
#include "identification/identification.h"

#include <win/devio.h>
#include <win/machine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The USB category of the maker's products 0-3, 259 and 260: the host's two
// devices are 259 and 260.
constexpr GUID kUsbCategory = {0xB745305A, 0xBD1E, 0x4084, {0xB7, 0xC4, 0xF6, 0x7B, 0x93, 0x15, 0x5B, 0xA7}};
constexpr ULONG kUsbPlug = 25;
constexpr ULONG kUsbGpioInputs = 26;
constexpr ULONG kUsbKey = 27;
constexpr ULONG kUsbReplyFault = 28;
constexpr ULONG kUsbChipState = 29;
constexpr ULONG kUsbEeprom = 30;
constexpr ULONG kUsbRegister = 31;
constexpr ULONG kUsbSpiAnswer = 32;
constexpr ULONG kW2 = 0;  // the host's first --usb-device
constexpr ULONG kW1 = 1;

constexpr UINT kArrival = WM_APP + 1;
constexpr UINT kRemoval = WM_APP + 2;
constexpr UINT kGpioSet = WM_APP + 3;
constexpr UINT kGpioClear = WM_APP + 4;
constexpr UINT kKeyPress = WM_APP + 5;
constexpr UINT kKeyHold = WM_APP + 6;
constexpr UINT kScanSample = WM_APP + 7;

#pragma pack(push, 1)
struct ChipStatus {
    uint32_t plugged;
    uint32_t reportsTaken;
    uint8_t reportMode;
    uint8_t outputBits;
    uint16_t gpioOutput;
    uint16_t gpioDirection;
    uint8_t gpioInputs;
    uint8_t buzzerPattern[6];
    uint8_t ledTiming[2];
    uint8_t ledBlink[3][2];
};
#pragma pack(pop)

ChipStatus Chip(ULONG device) {
    std::vector<BYTE> data;
    ChipStatus status{};
    EXPECT_EQ(win::MachineRequestForTest(kUsbChipState, device, 0, &data), 0);
    if (data.size() == sizeof(status)) {
        std::memcpy(&status, data.data(), sizeof(status));
    }
    return status;
}

std::vector<BYTE> Eeprom() {
    std::vector<BYTE> data;
    EXPECT_EQ(win::MachineRequestForTest(kUsbEeprom, kW2, 0, &data), 0);
    return data;
}

struct Message {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

class HidTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* runDir = std::getenv("TIVEOX_DRIVER_RUN_DIR");
        ASSERT_NE(runDir, nullptr) << "the fixture names the card host's run folder";
        win::CardHostSettings settings;
        settings.address = "127.0.0.1";
        settings.portFile = std::string(runDir) + "\\port";
        settings.secretFile = std::string(runDir) + "\\secret";
        win::UseCardHost(settings);
        for (ULONG device : {kW2, kW1}) {
            ASSERT_EQ(win::MachineRequestForTest(kUsbPlug, device, 1), 0);
        }
        device = new CLxDevice;
        device->AddRef();
        ASSERT_EQ(device->QueryInterface(kUsbCategory, reinterpret_cast<void**>(&category)), S_OK);
        hwnd = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        ASSERT_NE(hwnd, nullptr);
    }

    void TearDown() override {
        if (category != nullptr) {
            category->Release();
        }
        if (device != nullptr) {
            device->Release();
        }
        DestroyWindow(hwnd);
    }

    ILxDeviceInstance* Instance(int index) {
        ILxDeviceInstance* instance = nullptr;
        EXPECT_EQ(category->GetInstance(index, &instance), S_OK);
        if (instance == nullptr) {
            throw std::runtime_error("no such instance");
        }
        return instance;
    }

    // The HID object of the category's row, opened on the test's window.
    ILxHID* OpenHid(ILxDeviceInstance* instance) {
        ILxHID* hid = nullptr;
        EXPECT_EQ(instance->QueryInterface(IID_ILxHID, reinterpret_cast<void**>(&hid)), S_OK);
        if (hid != nullptr) {
            EXPECT_EQ(hid->Open(hwnd, nullptr, kArrival, kRemoval), S_OK);
        }
        return hid;
    }

    template <class Interface>
    Interface* Feature(ILxHID* hid, const IID& iid) {
        Interface* feature = nullptr;
        EXPECT_EQ(hid->QueryInterface(iid, reinterpret_cast<void**>(&feature)), S_OK);
        return feature;
    }

    // The test window's messages of the next `ms` milliseconds.
    std::vector<Message> Messages(int ms) {
        std::vector<Message> got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_POSTMESSAGE);
            MSG msg;
            while (PeekMessageA(&msg, hwnd, WM_APP, WM_APP + 100, PM_REMOVE)) {
                got.push_back({msg.message, msg.wParam, msg.lParam});
            }
        }
        return got;
    }

    // The window's messages until one satisfies `until`, or `ms` milliseconds.
    template <class Until>
    std::vector<Message> MessagesUntil(Until until, int ms) {
        std::vector<Message> got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_POSTMESSAGE);
            MSG msg;
            while (PeekMessageA(&msg, hwnd, WM_APP, WM_APP + 100, PM_REMOVE)) {
                got.push_back({msg.message, msg.wParam, msg.lParam});
                if (until(got.back())) {
                    return got;
                }
            }
        }
        return got;
    }

    static size_t Count(const std::vector<Message>& got, UINT message) {
        return static_cast<size_t>(
            std::count_if(got.begin(), got.end(), [message](const Message& m) { return m.message == message; }));
    }

    CLxDevice* device = nullptr;
    ILxDeviceCategory* category = nullptr;
    HWND hwnd = nullptr;
};

// The maker's devices with the class driver, and the machine's USB host
// controller named by the node of the driver key it reports. (An instance
// asks for that name only once its function's filter answers the set; the
// host's USB functions have no driver with filters.)
TEST_F(HidTest, TheUsbCategoryListsTheMakersDevicesWithTheClassDriver) {
    int count = 0;
    ASSERT_EQ(category->GetInstanceCount(&count), S_OK);
    ASSERT_EQ(count, 2);
    ILxDeviceInstance* instance = Instance(0);
    char id[512] = "";
    EXPECT_EQ(instance->GetHardwareId(id), S_OK);
    EXPECT_STREQ(id, "USB\\VID_4B6E&PID_0103\\5&1F&0&1");
    EXPECT_EQ(instance->CheckUsbAudioService(), S_OK);
    char controller[64] = "unchanged";
    EXPECT_TRUE(GetUsbHostControllerName(controller, sizeof(controller)));
    EXPECT_STREQ(controller, "USB Universal Host Controller");
    EXPECT_EQ(instance->Release(), 0u);
}

TEST_F(HidTest, TheIoChipsFeaturesReachItAndItsEventsReachTheWindow) {
    ILxDeviceInstance* instance = Instance(0);
    ILxHID* hid = OpenHid(instance);
    ASSERT_NE(hid, nullptr);
    std::vector<Message> got = Messages(300);
    ASSERT_EQ(Count(got, kArrival), 1u);
    EXPECT_EQ(Chip(kW2).outputBits & 0x80, 0x80);  // set when the transport starts

    // LEDs and the buzzer are output bits.
    auto* led = Feature<ILxLEDControl>(hid, IID_ILxLEDControl);
    auto* buzzer = Feature<ILxBuzzer>(hid, IID_ILxBuzzer);
    ASSERT_TRUE(led != nullptr && buzzer != nullptr);
    EXPECT_EQ(led->SetLed(TRUE, 2), S_OK);
    EXPECT_EQ(buzzer->SetBuzzer(TRUE), S_OK);
    EXPECT_EQ(Chip(kW2).outputBits, 0x80 | 0x18 | 0x01);
    EXPECT_EQ(buzzer->SetBuzzer(FALSE), S_OK);
    EXPECT_EQ(led->SetLed(FALSE, 2), S_OK);
    EXPECT_EQ(Chip(kW2).outputBits, 0x80 | 0x10);
    EXPECT_EQ(led->SetLed(TRUE, 4), E_FAIL);
    // A feature answers its own IID only; a second request is the same object.
    IUnknown* unknown = nullptr;
    EXPECT_EQ(buzzer->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), E_NOINTERFACE);
    EXPECT_EQ(unknown, nullptr);
    auto* again = Feature<ILxBuzzer>(hid, IID_ILxBuzzer);
    EXPECT_EQ(again, buzzer);
    again->Release();

    // EEPROM ids and blocks round trip; an 11-byte write goes as 8 + 3.
    auto* burn = Feature<ILxBurn>(hid, IID_ILxBurn);
    ASSERT_NE(burn, nullptr);
    USHORT first = 0x1234;
    USHORT second = 0xABCD;
    EXPECT_EQ(burn->AccessIds(0, &first, &second), S_OK);
    USHORT readFirst = 0;
    USHORT readSecond = 0;
    EXPECT_EQ(burn->AccessIds(1, &readFirst, &readSecond), S_OK);
    EXPECT_EQ(readFirst, 0x1234);
    EXPECT_EQ(readSecond, 0xABCD);
    BYTE block[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(burn->AccessBlock1(0, block, sizeof(block)), S_OK);
    BYTE back[11] = {};
    EXPECT_EQ(burn->AccessBlock1(1, back, sizeof(back)), S_OK);
    EXPECT_EQ(std::memcmp(back, block, sizeof(block)), 0);
    const std::vector<BYTE> eeprom = Eeprom();
    ASSERT_EQ(eeprom.size(), 256u);
    EXPECT_EQ(std::memcmp(eeprom.data() + 12, block, sizeof(block)), 0);
    EXPECT_EQ(eeprom[0], 'L');
    EXPECT_EQ(burn->AccessBlock1(1, back, 31), E_FAIL);  // block 1 holds 30 bytes

    // SPI: two command bytes and one read byte make control 0x43.
    auto* spi = Feature<ILxSPIControl>(hid, IID_ILxSPIControl);
    ASSERT_NE(spi, nullptr);
    ASSERT_EQ(win::MachineRequestForTest(kUsbSpiAnswer, kW2, 0x5A3C77), 0);
    const BYTE command[2] = {0x0B, 0x80};
    BYTE answer = 0;
    EXPECT_EQ(spi->SpiRead(command, 2, &answer, 1), S_OK);
    EXPECT_EQ(answer, 0x77);                                  // the slave's first byte
    EXPECT_EQ(spi->SpiRead(command, 2, &answer, 2), E_FAIL);  // four bytes do not fit

    // A GPIO line that comes on is a GPIO-set message with its mask.
    EXPECT_EQ(hid->SetGpioMessages(kGpioSet, kGpioClear), S_OK);
    ASSERT_EQ(win::MachineRequestForTest(kUsbGpioInputs, kW2, 0x04), 0);
    got = Messages(300);
    ASSERT_EQ(Count(got, kGpioSet), 1u);
    EXPECT_EQ(std::find_if(got.begin(), got.end(), [](const Message& m) { return m.message == kGpioSet; })->wParam, 4u);
    ASSERT_EQ(win::MachineRequestForTest(kUsbGpioInputs, kW2, 0), 0);

    // Key scan: 3 rows at 10 ms; a short press of row 1, column 2 is key 1 x 4 + 2 + 1.
    auto* keys = Feature<ILxKeyScan>(hid, IID_ILxKeyScan);
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(keys->SetKeyMessages(kKeyPress, kKeyHold), S_OK);
    const uint32_t taken = Chip(kW2).reportsTaken;
    for (auto [rows, columns] : {std::pair<BYTE, BYTE>{8, 9}, {6, 20}, {0, 26}}) {
        EXPECT_EQ(keys->StartKeyScan(rows, columns, 0), E_INVALIDARG) << int(rows) << "x" << int(columns);
    }
    EXPECT_EQ(Chip(kW2).reportsTaken, taken);
    // The key is let go as soon as a sample of its row shows it (row bit 1,
    // column bit 3 + 2), well before the 17 samples of a hold.
    auto* gpio = Feature<ILxGPIOControl>(hid, IID_ILxGPIOControl);
    ASSERT_NE(gpio, nullptr);
    EXPECT_EQ(gpio->SetScanSampleMessage(kScanSample), S_OK);
    ASSERT_EQ(keys->StartKeyScan(3, 4, 0), S_OK);
    ASSERT_EQ(win::MachineRequestForTest(kUsbKey, kW2, 1 | 2 << 8 | 1 << 16), 0);
    got = MessagesUntil([](const Message& m) { return m.message == kScanSample && (m.wParam & 0x22) == 0x22; }, 10000);
    ASSERT_EQ(win::MachineRequestForTest(kUsbKey, kW2, 1 | 2 << 8), 0);
    got = MessagesUntil([](const Message& m) { return m.message == kKeyPress || m.message == kKeyHold; }, 10000);
    EXPECT_EQ(keys->StopKeyScan(), S_OK);
    ASSERT_EQ(Count(got, kKeyPress), 1u);
    EXPECT_EQ(std::find_if(got.begin(), got.end(), [](const Message& m) { return m.message == kKeyPress; })->wParam,
              7u);
    EXPECT_EQ(Count(got, kKeyHold), 0u);

    for (IUnknown* feature : std::initializer_list<IUnknown*>{led, buzzer, burn, spi, keys, gpio}) {
        EXPECT_EQ(feature->Release(), 0u);
    }
    EXPECT_EQ(hid->Release(), 0u);
    EXPECT_EQ(instance->Release(), 0u);
}

TEST_F(HidTest, TheRegisterChipGivesTheDeviceKeyAndRefusesWhatItCannotRead) {
    ILxDeviceInstance* instance = Instance(1);
    for (uint32_t i = 0; i < 10; ++i) {
        ASSERT_EQ(win::MachineRequestForTest(kUsbRegister, kW1, (22 + i) | (0x1100 + i) << 16), 0);
    }
    ILxMireKey* key = nullptr;
    ASSERT_EQ(instance->QueryInterface(IID_ILxMireKey, reinterpret_cast<void**>(&key)), S_OK);
    LxDeviceKey words{};
    ASSERT_EQ(key->GetKey(&words), S_OK);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(words.words[i], 0x1100 + i) << i;
    }
    EXPECT_EQ(key->GetKey(nullptr), S_OK);

    // Register 64 is refused without a report; a reply naming another
    // register is ignored and the read gives up after 2000 ms.
    ILxHID* hid = OpenHid(instance);
    ASSERT_NE(hid, nullptr);
    auto* i2c = Feature<ILxI2CControl>(hid, IID_ILxI2CControl);
    ASSERT_NE(i2c, nullptr);
    const uint32_t reads = Chip(kW1).reportsTaken;
    BYTE value[2] = {};
    EXPECT_EQ(i2c->I2CRead(64, value, 2), E_FAIL);
    EXPECT_EQ(Chip(kW1).reportsTaken, reads);
    EXPECT_EQ(i2c->I2CCommand(0), E_FAIL);
    ASSERT_EQ(win::MachineRequestForTest(kUsbReplyFault, kW1, 1 | 1 << 16), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(i2c->I2CRead(22, value, 2), E_FAIL);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::milliseconds(6000));
    EXPECT_EQ(i2c->I2CRead(22, value, 2), S_OK);
    EXPECT_EQ(value[0] | value[1] << 8, 0x1100);
    // The W2-only operations fail on this chip; the GPIO words succeed unsent.
    auto* gpio = Feature<ILxGPIOControl>(hid, IID_ILxGPIOControl);
    ASSERT_NE(gpio, nullptr);
    EXPECT_EQ(gpio->SetGpioOutput(0x0003), S_OK);
    auto* burn = Feature<ILxBurn>(hid, IID_ILxBurn);
    USHORT first = 1;
    USHORT second = 2;
    EXPECT_EQ(burn->AccessIds(1, &first, &second), E_FAIL);

    // Once the HID object goes, its features fail.
    EXPECT_EQ(key->Release(), 0u);
    EXPECT_EQ(hid->Release(), 0u);
    EXPECT_EQ(gpio->SetGpioOutput(0x0001), E_FAIL);
    EXPECT_EQ(i2c->I2CRead(22, value, 2), E_FAIL);
    for (IUnknown* feature : std::initializer_list<IUnknown*>{i2c, gpio, burn}) {
        EXPECT_EQ(feature->Release(), 0u);
    }
    EXPECT_EQ(instance->Release(), 0u);
}

TEST_F(HidTest, AnUnpluggedDeviceIsRemovedAtRefreshAndArrivesAgainOnceBack) {
    ILxDeviceInstance* instance = Instance(0);
    ILxHID* hid = OpenHid(instance);
    ASSERT_NE(hid, nullptr);
    ASSERT_EQ(Count(Messages(300), kArrival), 1u);
    auto* led = Feature<ILxLEDControl>(hid, IID_ILxLEDControl);
    ASSERT_NE(led, nullptr);
    auto* burn = Feature<ILxBurn>(hid, IID_ILxBurn);
    ASSERT_NE(burn, nullptr);

    ASSERT_EQ(win::MachineRequestForTest(kUsbPlug, kW2, 0), 0);
    // Mid-read the device goes: the read fails, nothing hangs.
    BYTE block[8] = {};
    EXPECT_EQ(burn->AccessBlock2(1, block, sizeof(block)), E_FAIL);
    EXPECT_EQ(hid->Refresh(0, 0), S_OK);
    EXPECT_EQ(hid->Refresh(0, 0), S_OK);
    std::vector<Message> got = Messages(300);
    EXPECT_EQ(Count(got, kRemoval), 1u);
    EXPECT_EQ(Count(got, kArrival), 0u);
    EXPECT_EQ(led->SetLed(TRUE, 1), E_FAIL);

    ASSERT_EQ(win::MachineRequestForTest(kUsbPlug, kW2, 1), 0);
    EXPECT_EQ(hid->Refresh(0, 0), S_OK);
    got = Messages(300);
    EXPECT_EQ(Count(got, kArrival), 1u);
    EXPECT_EQ(led->SetLed(TRUE, 1), S_OK);

    // Closed, it tells nothing more.
    EXPECT_EQ(hid->Close(), S_OK);
    EXPECT_EQ(led->SetLed(TRUE, 1), E_FAIL);
    EXPECT_EQ(burn->Release(), 0u);
    EXPECT_EQ(led->Release(), 0u);
    EXPECT_EQ(hid->Release(), 0u);
    EXPECT_EQ(instance->Release(), 0u);
}

TEST_F(HidTest, WithoutItsHidDeviceAnInstanceGetsNoArrivalAndItsFeaturesFail) {
    ILxDeviceInstance* instance = Instance(1);
    ASSERT_EQ(win::MachineRequestForTest(kUsbPlug, kW1, 0), 0);
    ILxHID* hid = OpenHid(instance);
    ASSERT_NE(hid, nullptr);
    EXPECT_EQ(Count(Messages(200), kArrival), 0u);
    auto* keys = Feature<ILxKeyScan>(hid, IID_ILxKeyScan);
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(keys->StartKeyScan(3, 4, 0), E_FAIL);
    EXPECT_EQ(keys->StopKeyScan(), S_OK);
    EXPECT_EQ(keys->SetKeyMessages(kKeyPress, kKeyHold), E_FAIL);
    ILxMireKey* key = nullptr;
    ASSERT_EQ(instance->QueryInterface(IID_ILxMireKey, reinterpret_cast<void**>(&key)), S_OK);
    LxDeviceKey words{};
    words.words[0] = 0x5555;
    EXPECT_EQ(key->GetKey(&words), E_FAIL);
    EXPECT_EQ(words.words[0], 0x5555);
    EXPECT_EQ(key->Release(), 0u);
    EXPECT_EQ(keys->Release(), 0u);
    EXPECT_EQ(hid->Release(), 0u);
    EXPECT_EQ(instance->Release(), 0u);
}

}  // namespace
