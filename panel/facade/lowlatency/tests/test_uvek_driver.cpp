// The channel client against the real driver on the card host, with the
// device-path record the control panel's facade hands out. One host runs
// with the channel's system group on, one with a check key of its own and
// one without the system group.
#include "DriverInstance2.h"
#include "UvekClient.h"
#include "uvek_test_support.h"

#include <win/devio.h>
#include <win/machine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr ULONG kMachineRemoveCard = 17;
constexpr ULONG kMachineInsertCard = 18;
constexpr ULONG kHookSwitchCommand = 2;
constexpr ULONG kRead = 1;
constexpr ULONG kWrite = 2;

class UvekDriver : public ::testing::Test {
protected:
    void SetUp() override {
        ClearUvekLog();
        SetUvekLogSink(CaptureUvekLog);
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        CDriverInstance2* facade = CDriverInstance2::GetInstance();
        ASSERT_NE(facade->GetAudio(), nullptr);
        ASSERT_TRUE(facade->GetDeviceInterfaceDetail(&record));
    }
    void TearDown() override {
        CDriverInstance2::DestroyInstance();
        CoUninitialize();
        SetUvekLogSink(nullptr);
    }

    // The hook switch through a group-1 connection: {2, operation, 4, value}.
    HRESULT HookSwitch(IUvekDev* device, ULONG operation, ULONG* value) {
        IUvekConnection* connection = nullptr;
        HRESULT hr = device->AcquireConnection(&connection, 1);
        if (FAILED(hr)) {
            return hr;
        }
        ULONG block[4] = {kHookSwitchCommand, operation, 4, *value};
        hr = connection->SendCommand(reinterpret_cast<UvekCommandBlock*>(block), sizeof(block));
        *value = block[3];
        connection->Release();
        return hr;
    }

    // The key the installation wrote, replaced for one open.
    static void WriteCheckKey(ULONGLONG key) {
        HKEY hKey = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\TiveoX", 0, nullptr, 0,
                                  KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &hKey, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExA(hKey, "UvekCheckKey", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&key), sizeof(key)),
                  ERROR_SUCCESS);
        RegCloseKey(hKey);
    }

    // The card host's log, which holds the driver's lines: its run folder
    // lies beside the installation's prefix.
    static std::string HostLog() {
        const char* prefix = std::getenv("WINEPREFIX");
        EXPECT_NE(prefix, nullptr);
        std::string path = "Z:" + std::string(prefix != nullptr ? prefix : "") + "/../run/cardhost.log";
        std::replace(path.begin(), path.end(), '/', '\\');
        std::ifstream file(path, std::ios::binary);
        EXPECT_TRUE(file.is_open()) << path;
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // The driver's freshness lines after `from` bytes of its log: late
    // tokens only.
    static void ExpectOnlyLateTokens(size_t from) {
        const std::string log = HostLog();
        ::ExpectOnlyLateTokens(log.substr(std::min(from, log.size())));
    }

    LxDevicePathRecord record{};
};

using UvekDriverTest = UvekDriver;
using UvekCheckKeyTest = UvekDriver;

// A host outside the installation, which the library's own seam does not
// reach: the record is made from the seam's interface list, as the library
// makes it.
class UvekWithoutSystemGroupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearUvekLog();
        SetUvekLogSink(CaptureUvekLog);
        const char* runDir = std::getenv("TIVEOX_DRIVER_RUN_DIR");
        ASSERT_NE(runDir, nullptr) << "the fixture names the card host's run folder";
        win::CardHostSettings settings;
        settings.address = "127.0.0.1";
        settings.portFile = std::string(runDir) + "\\port";
        settings.secretFile = std::string(runDir) + "\\secret";
        win::UseCardHost(settings);

        HDEVINFO set =
            win::SetupDiGetClassDevsA(&kTopologyCategory, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        for (DWORD i = 0; win::SetupDiEnumDeviceInterfaces(set, nullptr, &kTopologyCategory, i, &data); ++i) {
            BYTE block[600] = {};
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(block);
            detail->cbSize = sizeof(*detail);
            if (win::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof(block), nullptr, nullptr) &&
                std::strstr(detail->DevicePath, "\\aa_topology") != nullptr) {
                record.cbSize = sizeof(record);
                std::strncpy(record.DevicePath, detail->DevicePath, sizeof(record.DevicePath) - 1);
            }
        }
        win::SetupDiDestroyDeviceInfoList(set);
        ASSERT_EQ(record.cbSize, sizeof(record)) << "no analog topology filter";
    }
    void TearDown() override { SetUvekLogSink(nullptr); }

    LxDevicePathRecord record{};
};

TEST_F(UvekDriverTest, TheFacadesRecordOpensTheChannelWithATokenOfTheDriversKey) {
    ASSERT_EQ(record.cbSize, sizeof(record));
    const size_t logged = HostLog().size();
    EXPECT_NE(std::strstr(record.DevicePath, "\\aa_topology"), nullptr) << record.DevicePath;
    EXPECT_EQ(ReadUvekCheckKey(), UVEK_DEFAULT_CHECK_KEY);

    IUvekDev* device = nullptr;
    ASSERT_EQ(OpenUvekDevice(&device, &record), S_OK);
    device->Release();
    BYTE version[4] = {};
    GUID identifier{};
    ASSERT_EQ(CreateUvekDevice(&device, record.DevicePath, &LXCATEGORY_LxAudio, version, &identifier), S_OK);
    device->Release();
    const BYTE expected[4] = {1, 0, 0, 5};
    EXPECT_EQ(std::memcmp(version, expected, sizeof(expected)), 0);
    EXPECT_TRUE(IsEqualGUID(identifier, LXCATEGORY_LxAudio));
    ExpectOnlyLateTokens(logged);

    // A token made with another key is refused; the open still succeeds.
    WriteCheckKey(UVEK_DEFAULT_CHECK_KEY ^ 1);
    ASSERT_EQ(OpenUvekDevice(&device, &record), S_OK);
    device->Release();
    WriteCheckKey(UVEK_DEFAULT_CHECK_KEY);
    EXPECT_TRUE(Logged("CUvekDev::Handshake the driver refused the freshness token"));

    LxDevicePathRecord small = record;
    small.cbSize = 515;
    EXPECT_EQ(OpenUvekDevice(&device, &small), E_INVALIDARG);
    EXPECT_EQ(device, nullptr);
}

// The hook switch the driver keeps in its settings survives the device
// starting again (the card removed and put back).
TEST_F(UvekDriverTest, TheHookSwitchIsWrittenReadAndKeptOverARestart) {
    IUvekDev* device = nullptr;
    ASSERT_EQ(OpenUvekDevice(&device, &record), S_OK);
    ULONG value = 0;
    ASSERT_EQ(HookSwitch(device, kWrite, &value), S_OK);
    value = 7;
    ASSERT_EQ(HookSwitch(device, kRead, &value), S_OK);
    EXPECT_EQ(value, 0u);
    value = 1;
    ASSERT_EQ(HookSwitch(device, kWrite, &value), S_OK);
    device->Release();

    ASSERT_EQ(win::MachineRequestForTest(kMachineRemoveCard, 0, 0), 0);
    ASSERT_EQ(win::MachineRequestForTest(kMachineInsertCard, 0, 0), 0);
    ASSERT_EQ(OpenUvekDevice(&device, &record), S_OK);
    value = 0;
    ASSERT_EQ(HookSwitch(device, kRead, &value), S_OK);
    EXPECT_EQ(value, 1u);
    value = 0;
    EXPECT_EQ(HookSwitch(device, kWrite, &value), S_OK);
    device->Release();
}

// A playback ring of the driver: granted in the format asked, mapped into
// this process, and moving once it runs.
TEST_F(UvekDriverTest, APlaybackRingIsGrantedMappedAndRuns) {
    IUvekDev* device = nullptr;
    ASSERT_EQ(OpenUvekDevice(&device, &record), S_OK);
    IUvekConnection* connection = nullptr;
    ASSERT_EQ(device->AcquireConnection(&connection, 1), S_OK);
    UvekStreamFormat format{2, 8000, 4, 16, 1};
    IUvekDma* dma = nullptr;
    ASSERT_EQ(connection->AcquireDma(1, &format, 2048, &dma, nullptr, nullptr), S_OK);
    EXPECT_EQ(format.Channels, 2u);
    EXPECT_EQ(format.BlockAlign, 4u);
    const ULONG frames = dma->GetDmaSize();
    EXPECT_EQ(frames, 2048u);
    IUvekDma* second = nullptr;
    EXPECT_EQ(connection->AcquireDma(1, &format, 2048, &second, nullptr, nullptr), E_FAIL);

    std::vector<BYTE> silence(size_t(frames - 1) * 4, 0);
    ASSERT_EQ(dma->Transfer(silence.data(), frames - 1), S_OK);
    ASSERT_EQ(dma->Start(), S_OK);
    EXPECT_TRUE(testwait::WaitUntil([&] { return dma->GetAvailable() != 0; })) << "the driver's position moves";
    EXPECT_EQ(dma->Stop(), S_OK);
    dma->Release();
    connection->Release();
    device->Release();
}

TEST_F(UvekCheckKeyTest, TheInstalledKeyIsTheDriversOwn) {
    EXPECT_EQ(ReadUvekCheckKey(), 0x0123456789ABCDEFull);
    const size_t logged = HostLog().size();
    IUvekDev* device = nullptr;
    ASSERT_EQ(OpenUvekDevice(&device, &record), S_OK);
    device->Release();
    ExpectOnlyLateTokens(logged);
}

TEST_F(UvekWithoutSystemGroupTest, TheOpenFailsWithALine) {
    IUvekDev* device = nullptr;
    EXPECT_EQ(OpenUvekDevice(&device, &record), E_FAIL);
    EXPECT_EQ(device, nullptr);
    EXPECT_TRUE(Logged("CUvekDev::Handshake the driver does not answer the greeting"));
}

}  // namespace
