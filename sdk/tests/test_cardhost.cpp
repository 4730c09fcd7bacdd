// The seam as installed, against the real card host running its test driver:
// the settings the installation wrote lead to the host, whose filters are
// listed, opened and asked through the port-class layer; an event the driver
// sets and a block it maps reach this process.
#include "transport/kstransport.h"

#include <win/devio.h>

#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// {6994AD04-93EF-11D0-A3CC-00A0C9223196}
constexpr GUID KSCATEGORY_AUDIO = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {8C134960-51AD-11CF-878A-94F801C10000}
constexpr GUID KSPROPSETID_Pin = {0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
constexpr ULONG KSPROPERTY_PIN_CTYPES = 1;
constexpr ULONG KSPROPERTY_PIN_DATAFLOW = 2;
constexpr ULONG KSPIN_DATAFLOW_IN = 1;
constexpr ULONG KSPIN_DATAFLOW_OUT = 2;

struct KSP_PIN {
    KSPROPERTY Property;
    ULONG PinId;
    ULONG Reserved;
};
static_assert(sizeof(KSP_PIN) == 32);

// The private codes of the card host's test driver and the block it maps.
constexpr DWORD IOCTL_HOSTTEST_SIGNAL_EVENT = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_HOSTTEST_MAP_BLOCK = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr size_t kMappedBlockBytes = 8192;

constexpr char kInstanceIdPrefix[] = "PCI\\VEN_1B00&DEV_7319&SUBSYS_A1015E27&REV_00\\";

struct Listed {
    std::string path;
    std::string instanceId;
};

// Every interface of a category, as a program walks them.
std::vector<Listed> ListInterfaces(const GUID& category) {
    std::vector<Listed> listed;
    HDEVINFO hDevInfo = win::SetupDiGetClassDevsA(&category, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (hDevInfo == INVALID_HANDLE_VALUE) {
        return listed;
    }
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    for (DWORD index = 0; win::SetupDiEnumDeviceInterfaces(hDevInfo, nullptr, &category, index, &data); ++index) {
        DWORD cbDetail = 0;
        win::SetupDiGetDeviceInterfaceDetailA(hDevInfo, &data, nullptr, 0, &cbDetail, nullptr);
        std::vector<BYTE> block(cbDetail);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(block.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SP_DEVINFO_DATA devInfo{};
        devInfo.cbSize = sizeof(devInfo);
        char instanceId[512] = "";
        EXPECT_TRUE(win::SetupDiGetDeviceInterfaceDetailA(hDevInfo, &data, detail, cbDetail, nullptr, &devInfo));
        EXPECT_TRUE(win::SetupDiGetDeviceInstanceIdA(hDevInfo, &devInfo, instanceId, sizeof(instanceId), nullptr));
        listed.push_back({detail->DevicePath, instanceId});
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    win::SetupDiDestroyDeviceInfoList(hDevInfo);
    return listed;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class CardHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        win::CardHostSettings settings;
        ASSERT_EQ(win::ReadCardHostSettings(HKEY_LOCAL_MACHINE, win::kCardHostKey, &settings), ERROR_SUCCESS);
        ASSERT_NE(GetFileAttributesA(settings.portFile.c_str()), INVALID_FILE_ATTRIBUTES)
            << "no card host runs: configure the Windows tree with -DTIVEOX_CARDHOST=<native "
               "build>/platform/host/cardhost after building the native tree (scripts/test-windows does)";
    }
};

TEST_F(CardHostTest, ListsTheCardsFiltersByCategory) {
    const std::vector<Listed> topology = ListInterfaces(KSCATEGORY_TOPOLOGY);
    ASSERT_EQ(topology.size(), 1u);
    EXPECT_TRUE(EndsWith(topology[0].path, "#{dda54a40-1e4c-11d1-a050-405705c10000}\\topology")) << topology[0].path;
    EXPECT_EQ(topology[0].instanceId.rfind(kInstanceIdPrefix, 0), 0u) << topology[0].instanceId;

    // Both filters are audio filters of the one card.
    const std::vector<Listed> audio = ListInterfaces(KSCATEGORY_AUDIO);
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_NE(EndsWith(audio[0].path, "\\wave"), EndsWith(audio[1].path, "\\wave"));
    EXPECT_EQ(audio[0].instanceId, topology[0].instanceId);
    EXPECT_EQ(audio[1].instanceId, topology[0].instanceId);
}

class OpenWaveFilterTest : public CardHostTest {
protected:
    void SetUp() override {
        CardHostTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        for (const Listed& item : ListInterfaces(KSCATEGORY_AUDIO)) {
            if (EndsWith(item.path, "\\wave")) {
                m_hFilter = win::CreateFileA(item.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL, nullptr);
            }
        }
        ASSERT_NE(m_hFilter, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        if (m_hFilter != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(win::CloseHandle(m_hFilter));
        }
    }

    HANDLE m_hFilter = INVALID_HANDLE_VALUE;
};

TEST_F(OpenWaveFilterTest, ThePortAnswersPinPropertiesAndSizeQueries) {
    // A size query fails with ERROR_MORE_DATA and says what it needs.
    KSPROPERTY count{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
    DWORD returned = 0xFFFF;
    SetLastError(0);
    EXPECT_FALSE(
        win::DeviceIoControl(m_hFilter, IOCTL_KS_PROPERTY, &count, sizeof(count), nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(returned, sizeof(ULONG));

    ULONG pins = 0;
    ASSERT_TRUE(win::DeviceIoControl(m_hFilter, IOCTL_KS_PROPERTY, &count, sizeof(count), &pins, sizeof(pins),
                                     &returned, nullptr));
    EXPECT_EQ(returned, sizeof(ULONG));
    EXPECT_EQ(pins, 4u);

    struct Case {
        ULONG pin;
        ULONG dataflow;
    };
    for (const Case& c : {Case{0, KSPIN_DATAFLOW_IN}, Case{2, KSPIN_DATAFLOW_OUT}}) {
        KSP_PIN request{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET}, c.pin, 0};
        ULONG dataflow = 0;
        ASSERT_TRUE(win::DeviceIoControl(m_hFilter, IOCTL_KS_PROPERTY, &request, sizeof(request), &dataflow,
                                         sizeof(dataflow), &returned, nullptr))
            << "pin " << c.pin;
        EXPECT_EQ(dataflow, c.dataflow) << "pin " << c.pin;
    }

    // A pin the filter lacks is the driver's error, with nothing returned.
    KSP_PIN missing{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET}, 9, 0};
    ULONG dataflow = 0;
    EXPECT_FALSE(win::DeviceIoControl(m_hFilter, IOCTL_KS_PROPERTY, &missing, sizeof(missing), &dataflow,
                                      sizeof(dataflow), &returned, nullptr));
    EXPECT_EQ(returned, 0u);
}

TEST_F(OpenWaveFilterTest, AnEventTheDriverSetsIsSetHere) {
    HANDLE hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(hEvent, nullptr);
    ASSERT_TRUE(win::RegisterEventHandle(hEvent));
    ULONGLONG value = reinterpret_cast<ULONG_PTR>(hEvent);
    DWORD returned = 0;
    ASSERT_TRUE(win::DeviceIoControl(m_hFilter, IOCTL_HOSTTEST_SIGNAL_EVENT, &value, sizeof(value), nullptr, 0,
                                     &returned, nullptr));
    // The signal may trail the reply; it comes from the host, not from a timer here.
    EXPECT_EQ(WaitForSingleObject(hEvent, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(win::CloseHandle(hEvent));
}

TEST_F(OpenWaveFilterTest, ABlockTheDriverMapsIsReadHere) {
    ULONGLONG address = 0;
    DWORD returned = 0;
    ASSERT_TRUE(win::DeviceIoControl(m_hFilter, IOCTL_HOSTTEST_MAP_BLOCK, nullptr, 0, &address, sizeof(address),
                                     &returned, nullptr));
    ASSERT_EQ(returned, sizeof(address));
    ASSERT_NE(address, 0u);
    const auto* block = reinterpret_cast<const BYTE*>(static_cast<ULONG_PTR>(address));
    for (size_t i : {size_t(0), size_t(1), size_t(255), size_t(256), kMappedBlockBytes - 1}) {
        EXPECT_EQ(block[i], static_cast<BYTE>(i)) << "byte " << i;
    }
}

}  // namespace
