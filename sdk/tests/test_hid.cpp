// The HID access object and its features against the card host's USB
// devices: the maker's I/O chip (17-byte reports) and register chip (5/6),
// reached through the seam's HID calls; the chips' state read back with the
// host's hooks.
#include "LxHID.h"
#include "device/lxdevice.h"
#include "identification/identification.h"

#include <win/devio.h>
#include <win/hid.h>
#include <win/machine.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include "test_wait.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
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
constexpr ULONG kUsbSendReport = 33;
constexpr ULONG kW2 = 0;  // the host's first --usb-device
constexpr ULONG kW1 = 1;

constexpr UINT kArrival = WM_APP + 1;
constexpr UINT kRemoval = WM_APP + 2;
constexpr UINT kGpioSet = WM_APP + 3;
constexpr UINT kGpioClear = WM_APP + 4;
constexpr UINT kKeyPress = WM_APP + 5;
constexpr UINT kKeyHold = WM_APP + 6;
constexpr UINT kScanSample = WM_APP + 7;
constexpr UINT kI2cData = WM_APP + 8;
constexpr UINT kSpiData = WM_APP + 9;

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
    uint8_t spiTransfer[4];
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

// A report the chip sends unasked.
void SendUnasked(ULONG device, const std::vector<BYTE>& report) {
    std::vector<BYTE> none;
    ASSERT_EQ(win::MachineRequestForTest(kUsbSendReport, device, 0, report, &none), 0);
}

// The threads of this process.
size_t ThreadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    size_t count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        count += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
    }
    CloseHandle(snapshot);
    return count;
}

// The thread count once it settles at `expected`, or what it is when the
// case's watchdog fires.
size_t ThreadCountSettled(size_t expected) {
    size_t count = 0;
    testwait::WaitUntil([&] {
        count = ThreadCount();
        return count == expected;
    });
    return count;
}

// The events the HID object hands to its callback (from its reader thread).
struct CallbackEvents {
    std::mutex lock;
    std::vector<Message> got;
};
CallbackEvents g_callbackEvents;

void CALLBACK RecordEvent(UINT message, DWORD wParam, DWORD lParam) {
    std::lock_guard<std::mutex> guard(g_callbackEvents.lock);
    g_callbackEvents.got.push_back({message, wParam, static_cast<LPARAM>(lParam)});
}

// The callback's events once `count` have come, or after `ms` milliseconds.
std::vector<Message> CallbackEventsTaken(size_t count, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(g_callbackEvents.lock);
            if (g_callbackEvents.got.size() >= count || std::chrono::steady_clock::now() >= end) {
                std::vector<Message> got;
                got.swap(g_callbackEvents.got);
                return got;
            }
        }
        Sleep(10);
    }
}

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
    // A register report nobody asked for is I2C-data; one without both
    // status bits is no register report.
    EXPECT_EQ(i2c->SetI2CMessage(kI2cData), S_OK);
    SendUnasked(kW1, {0, 0x80, 0x34, 0x12, 22, 0});
    SendUnasked(kW1, {0, 0xC0, 0x34, 0x12, 22, 0});
    std::vector<Message> got = MessagesUntil([](const Message& m) { return m.message == kI2cData; }, 3000);
    const std::vector<Message> late = Messages(100);
    got.insert(got.end(), late.begin(), late.end());
    ASSERT_EQ(Count(got, kI2cData), 1u);
    const Message data = *std::find_if(got.begin(), got.end(), [](const Message& m) { return m.message == kI2cData; });
    EXPECT_EQ(data.wParam, 0x161234C0u);  // bytes 1-4
    EXPECT_EQ(data.lParam, 0);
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

// 3 rows driven 10 ms apart make the hold divisor 17: a held key sends a
// hold after every 17 samples of its row that follow the one showing the
// press, and no press when it is let go.
TEST_F(HidTest, AHeldKeyCountsAHoldEverySeventeenSamplesOfItsRow) {
    ILxDeviceInstance* instance = Instance(0);
    ILxHID* hid = OpenHid(instance);
    ASSERT_NE(hid, nullptr);
    auto* keys = Feature<ILxKeyScan>(hid, IID_ILxKeyScan);
    auto* gpio = Feature<ILxGPIOControl>(hid, IID_ILxGPIOControl);
    ASSERT_TRUE(keys != nullptr && gpio != nullptr);
    EXPECT_EQ(keys->SetKeyMessages(kKeyPress, kKeyHold), S_OK);
    EXPECT_EQ(gpio->SetScanSampleMessage(kScanSample), S_OK);
    ASSERT_EQ(keys->StartKeyScan(3, 10, 0), S_OK);
    // Row 2 (row bit 2), column 3 (bit 3 + 3): key 2 x 10 + 3 + 1.
    constexpr WPARAM kRowBit = 0x04;
    constexpr WPARAM kKeyBit = 0x40;
    constexpr WPARAM kKey = 24;
    ASSERT_EQ(win::MachineRequestForTest(kUsbKey, kW2, 2 | 3 << 8 | 1 << 16), 0);
    std::vector<Message> got =
        MessagesUntil([](const Message& m) { return m.message == kKeyHold && m.lParam == 2; }, 20000);
    ASSERT_EQ(win::MachineRequestForTest(kUsbKey, kW2, 2 | 3 << 8), 0);
    const std::vector<Message> after = MessagesUntil(
        [](const Message& m) { return m.message == kScanSample && (m.wParam & (kRowBit | kKeyBit)) == kRowBit; },
        10000);
    got.insert(got.end(), after.begin(), after.end());
    const std::vector<Message> late = Messages(100);
    got.insert(got.end(), late.begin(), late.end());
    EXPECT_EQ(keys->StopKeyScan(), S_OK);

    size_t seen = 0;  // samples of the row that show the key
    LPARAM holds = 0;
    for (const Message& m : got) {
        if (m.message == kScanSample && (m.wParam & (kRowBit | kKeyBit)) == (kRowBit | kKeyBit)) {
            ++seen;
        } else if (m.message == kKeyHold) {
            EXPECT_EQ(m.wParam, kKey);
            EXPECT_EQ(m.lParam, holds + 1);
            holds = m.lParam;
            EXPECT_EQ(seen, 17 * size_t(holds) + 1) << "hold " << holds;
        }
    }
    EXPECT_GE(holds, 2);
    EXPECT_EQ(holds, LPARAM((seen - 1) / 17));
    EXPECT_EQ(Count(got, kKeyPress), 0u);

    for (IUnknown* feature : std::initializer_list<IUnknown*>{keys, gpio}) {
        EXPECT_EQ(feature->Release(), 0u);
    }
    EXPECT_EQ(hid->Release(), 0u);
    EXPECT_EQ(instance->Release(), 0u);
}

// LED timing and blink, the buzzer pattern and the user bytes reach the I/O
// chip; replies nobody asked for reach the client as I2C-data and SPI-data,
// by window or by callback, once the chip is in the reply's report mode.
TEST_F(HidTest, TheIoChipsTimingPatternUserBytesAndUnaskedRepliesReachTheClient) {
    ILxDeviceInstance* instance = Instance(0);
    ILxHID* hid = OpenHid(instance);
    ASSERT_NE(hid, nullptr);
    auto* led = Feature<ILxLEDControl>(hid, IID_ILxLEDControl);
    auto* buzzer = Feature<ILxBuzzer>(hid, IID_ILxBuzzer);
    auto* burn = Feature<ILxBurn>(hid, IID_ILxBurn);
    auto* spi = Feature<ILxSPIControl>(hid, IID_ILxSPIControl);
    auto* i2c = Feature<ILxI2CControl>(hid, IID_ILxI2CControl);
    ASSERT_TRUE(led != nullptr && buzzer != nullptr && burn != nullptr && spi != nullptr && i2c != nullptr);

    // Timing steps of 42.67 ms, blink steps of 21.85 ms, rounded.
    EXPECT_EQ(led->SetLedTiming(213, 85), S_OK);
    EXPECT_EQ(led->SetLedBlink(2, 219, 33), S_OK);
    EXPECT_EQ(led->SetLedBlink(4, 219, 33), E_FAIL);
    // The pattern's values go as one byte each.
    EXPECT_EQ(buzzer->SetBuzzerPattern(9, 8, 7, 6, 5, 0x104), S_OK);
    ChipStatus chip = Chip(kW2);
    EXPECT_EQ(chip.ledTiming[0], 5);
    EXPECT_EQ(chip.ledTiming[1], 2);
    EXPECT_EQ(chip.ledBlink[1][0], 10);
    EXPECT_EQ(chip.ledBlink[1][1], 2);
    EXPECT_EQ(chip.ledBlink[2][0], 0);
    EXPECT_EQ(std::vector<BYTE>(chip.buzzerPattern, chip.buzzerPattern + 6), (std::vector<BYTE>{9, 8, 7, 6, 5, 4}));

    // User bytes 20-22 live at 222.
    BYTE user[3] = {0xA1, 0xA2, 0xA3};
    EXPECT_EQ(burn->AccessUserBytes(0, 20, user, 3), S_OK);
    const std::vector<BYTE> eeprom = Eeprom();
    ASSERT_EQ(eeprom.size(), 256u);
    EXPECT_EQ(std::vector<BYTE>(eeprom.begin() + 222, eeprom.begin() + 225), (std::vector<BYTE>{0xA1, 0xA2, 0xA3}));
    BYTE back[3] = {};
    EXPECT_EQ(burn->AccessUserBytes(1, 20, back, 3), S_OK);
    EXPECT_EQ(std::memcmp(back, user, 3), 0);
    // Bytes past user byte 24 and null buffers are refused unsent.
    const BYTE command[1] = {0x02};
    const BYTE data[2] = {0x31, 0x32};
    const uint32_t taken = Chip(kW2).reportsTaken;
    for (HRESULT hr :
         {burn->AccessUserBytes(0, 23, user, 3), burn->AccessUserBytes(1, 0, nullptr, 1),
          burn->AccessBlock1(0, nullptr, 4), burn->AccessIds(1, nullptr, nullptr), i2c->I2CRead(0, nullptr, 1),
          i2c->I2CWrite(0, nullptr, 1), spi->SpiRead(command, 1, nullptr, 1), spi->SpiWrite(nullptr, 1, data, 1)}) {
        EXPECT_EQ(hr, E_FAIL);
    }
    EXPECT_EQ(Chip(kW2).reportsTaken, taken);

    // An SPI write's reply comes back unasked. The chip still answers in the
    // I2C mode the reads left, so the first reply only sets the SPI mode.
    EXPECT_EQ(spi->SetSpiMessage(kSpiData), S_OK);
    ASSERT_EQ(win::MachineRequestForTest(kUsbSpiAnswer, kW2, 0x00C2C1), 0);
    EXPECT_EQ(Chip(kW2).reportMode, 0x43);
    EXPECT_EQ(spi->SpiWrite(command, 1, data, 2), S_OK);
    std::vector<Message> got = Messages(300);
    EXPECT_EQ(Count(got, kSpiData), 0u);
    chip = Chip(kW2);
    EXPECT_EQ(chip.reportMode, 0x50);
    EXPECT_EQ(std::vector<BYTE>(chip.spiTransfer, chip.spiTransfer + 4), (std::vector<BYTE>{0x02, 0x31, 0x32, 0x03}));
    EXPECT_EQ(spi->SpiWrite(command, 1, data, 2), S_OK);
    got = MessagesUntil([](const Message& m) { return m.message == kSpiData; }, 3000);
    ASSERT_EQ(Count(got, kSpiData), 1u);
    EXPECT_EQ(got.back().wParam, 0xC2C102u);  // the command byte, then the slave's two
    EXPECT_EQ(got.back().lParam, 0);
    EXPECT_EQ(spi->SpiWrite(command, 2, data, 2), E_FAIL);  // four bytes in all

    // Opened again with a callback and no window: the events come to it.
    EXPECT_EQ(hid->Open(nullptr, RecordEvent, kArrival, kRemoval), S_OK);
    std::vector<Message> events = CallbackEventsTaken(1, 2000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, kArrival);
    EXPECT_EQ(i2c->SetI2CMessage(kI2cData), S_OK);
    std::vector<BYTE> reply(17, 0);
    reply[2] = 0x50;  // an I2C reply flagged in another mode: the mode is set, nothing sent
    reply[3] = 0x08;
    SendUnasked(kW2, reply);
    EXPECT_TRUE(CallbackEventsTaken(1, 300).empty());
    EXPECT_EQ(Chip(kW2).reportMode, 0x43);
    reply[2] = 0x43;
    for (int i = 0; i < 8; ++i) {
        reply[4 + i] = BYTE(0x11 * (i + 1));
    }
    SendUnasked(kW2, reply);
    events = CallbackEventsTaken(1, 2000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, kI2cData);
    EXPECT_EQ(events[0].wParam, 0x44332211u);
    EXPECT_EQ(DWORD(events[0].lParam), 0x88776655u);
    EXPECT_TRUE(Messages(100).empty());
    EXPECT_EQ(hid->Close(), S_OK);

    for (IUnknown* feature : std::initializer_list<IUnknown*>{led, buzzer, burn, spi, i2c}) {
        EXPECT_EQ(feature->Release(), 0u);
    }
    EXPECT_EQ(hid->Release(), 0u);
    EXPECT_EQ(instance->Release(), 0u);
}

// The device unplugged while a request waits for its reply: the reader's
// reads all end, its thread ends, the request fails at once rather than at
// its 2000 ms time-out, and later calls fail too.
TEST_F(HidTest, AnUnplugEndsTheReadersReadsItsThreadAndARequestInFlight) {
    const size_t threads = ThreadCount();
    ILxDeviceInstance* instance = Instance(0);
    ILxHID* hid = OpenHid(instance);
    ASSERT_NE(hid, nullptr);
    ASSERT_EQ(Count(Messages(300), kArrival), 1u);
    EXPECT_EQ(ThreadCountSettled(threads + 1), threads + 1);  // the reader
    EXPECT_EQ(win::HidReadsInFlightForTest(), 128u);
    auto* burn = Feature<ILxBurn>(hid, IID_ILxBurn);
    auto* led = Feature<ILxLEDControl>(hid, IID_ILxLEDControl);
    ASSERT_TRUE(burn != nullptr && led != nullptr);

    ASSERT_EQ(win::MachineRequestForTest(kUsbReplyFault, kW2, 1), 0);
    const uint32_t taken = Chip(kW2).reportsTaken;
    HRESULT hr = S_OK;
    std::chrono::steady_clock::time_point ended;
    std::thread request([&] {
        BYTE block[8] = {};
        hr = burn->AccessBlock2(1, block, sizeof(block));
        ended = std::chrono::steady_clock::now();
    });
    // The flags byte's read is out (mode, request, trigger) and its reply lost.
    testwait::WaitUntil([&] { return Chip(kW2).reportsTaken >= taken + 3; });
    EXPECT_EQ(Chip(kW2).reportsTaken, taken + 3);
    const auto unplugged = std::chrono::steady_clock::now();
    ASSERT_EQ(win::MachineRequestForTest(kUsbPlug, kW2, 0), 0);
    request.join();
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_LT(ended - unplugged, std::chrono::milliseconds(1500));
    EXPECT_EQ(win::HidReadsInFlightForTest(), 0u);
    EXPECT_EQ(ThreadCountSettled(threads), threads);
    EXPECT_EQ(led->SetLed(TRUE, 1), E_FAIL);

    EXPECT_EQ(hid->Refresh(0, 0), S_OK);
    EXPECT_EQ(Count(Messages(300), kRemoval), 1u);
    EXPECT_EQ(ThreadCount(), threads);
    for (IUnknown* feature : std::initializer_list<IUnknown*>{burn, led}) {
        EXPECT_EQ(feature->Release(), 0u);
    }
    EXPECT_EQ(hid->Release(), 0u);
    EXPECT_EQ(instance->Release(), 0u);
}

// A key scan running when the device is unplugged ends with the reader: its
// poll thread stops at once, not at the next Refresh, and no new scan starts.
TEST_F(HidTest, AnUnplugEndsARunningKeyScan) {
    const size_t threads = ThreadCount();
    ILxDeviceInstance* instance = Instance(0);
    ILxHID* hid = OpenHid(instance);
    ASSERT_NE(hid, nullptr);
    ASSERT_EQ(Count(Messages(300), kArrival), 1u);
    auto* keys = Feature<ILxKeyScan>(hid, IID_ILxKeyScan);
    ASSERT_NE(keys, nullptr);
    ASSERT_EQ(keys->StartKeyScan(3, 10, 0), S_OK);
    EXPECT_EQ(ThreadCountSettled(threads + 2), threads + 2);  // the reader and the poll thread

    ASSERT_EQ(win::MachineRequestForTest(kUsbPlug, kW2, 0), 0);
    EXPECT_EQ(ThreadCountSettled(threads), threads);
    EXPECT_EQ(keys->StartKeyScan(3, 10, 0), E_FAIL);
    EXPECT_EQ(ThreadCount(), threads);

    EXPECT_EQ(hid->Refresh(0, 0), S_OK);
    EXPECT_EQ(Count(Messages(300), kRemoval), 1u);
    EXPECT_EQ(keys->Release(), 0u);
    EXPECT_EQ(hid->Release(), 0u);
    EXPECT_EQ(instance->Release(), 0u);
}

}  // namespace
