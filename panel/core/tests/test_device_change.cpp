// Audio device-interface broadcasts: registration and decoding.
#include "LxiDriverFunc.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

const GUID kKsCategoryAudio = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const GUID kOtherCategory = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

TEST(DeviceChange, OnlyAudioInterfaceArrivalAndRemovalCount) {
    struct Case {
        WPARAM event;
        DWORD type;
        const GUID* category;
        BOOL result;
        BOOL arrived;  // -1: left untouched
    };
    const Case cases[] = {
        {DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE, &kKsCategoryAudio, TRUE, 1},
        {DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_DEVICEINTERFACE, &kKsCategoryAudio, TRUE, 0},
        {DBT_DEVICEQUERYREMOVE, DBT_DEVTYP_DEVICEINTERFACE, &kKsCategoryAudio, FALSE, -1},
        {DBT_DEVICEARRIVAL, DBT_DEVTYP_VOLUME, &kKsCategoryAudio, FALSE, -1},
        {DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE, &kOtherCategory, FALSE, -1},
    };
    CLxiDriverFunc func;
    for (const Case& c : cases) {
        std::vector<BYTE> record(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) + 128);
        auto* header = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(record.data());
        header->dbcc_size = static_cast<DWORD>(record.size());
        header->dbcc_devicetype = c.type;
        header->dbcc_classguid = *c.category;
        wcscpy(header->dbcc_name, L"\\\\?\\ROOT#MEDIA#0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave");
        BOOL arrived = -1;
        EXPECT_EQ(func.OnDeviceChange(c.event, reinterpret_cast<LPARAM>(header), &arrived), c.result) << c.event;
        EXPECT_EQ(arrived, c.arrived) << c.event;
    }
}

TEST(DeviceChange, WindowRegistersForAudioInterfaces) {
    HWND hwnd = ::CreateWindowExW(0, L"STATIC", L"devices", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    CLxiDriverFunc func;
    HDEVNOTIFY notify = nullptr;
    ASSERT_TRUE(func.RegisterAudioNotification(hwnd, &notify));
    EXPECT_NE(notify, nullptr);
    EXPECT_TRUE(::UnregisterDeviceNotification(notify));
    ::DestroyWindow(hwnd);
}

}  // namespace
