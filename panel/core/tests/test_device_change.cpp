// Audio device-interface broadcasts: registration and decoding.
// The in-process card host first: its Winsock header precedes windows.h.
#include "fakecardhost.h"
#include "test_wait.h"

#include "LxiDriverFunc.h"

#include <gtest/gtest.h>
#include <win/devio.h>

#include <memory>
#include <string>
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
    EXPECT_TRUE(win::UnregisterDeviceNotification(notify));
    ::DestroyWindow(hwnd);
}

}  // namespace

namespace {

struct Decoded {
    BOOL handled;
    BOOL arrived;
    std::wstring path;
};
std::vector<Decoded> g_decoded;

LRESULT CALLBACK DecodingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_DEVICECHANGE) {
        CLxiDriverFunc func;
        BOOL arrived = -1;
        BOOL handled = func.OnDeviceChange(wParam, lParam, &arrived);
        g_decoded.push_back({handled, arrived, reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam)->dbcc_name});
        return TRUE;
    }
    return ::DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Pumps the window's messages until n notices were decoded, up to the
// case's watchdog.
bool WaitForDecoded(size_t n) {
    const ULONGLONG end = testwait::WatchdogDeadline();
    while (g_decoded.size() < n && ::GetTickCount64() < end) {
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            ::DispatchMessageW(&msg);
    }
    return g_decoded.size() >= n;
}

// The card host stopping and starting again reaches a registered window as
// the removal and the arrival of the card's interface.
TEST(DeviceChange, CardHostStopAndStartAreRemovalAndArrival) {
    const char path[] = "\\\\?\\root#media#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\topology";
    auto host = std::make_unique<CFakeCardHost>();
    host->AddInterface(kKsCategoryAudio, path, "ROOT\\MEDIA\\0000");
    win::UseCardHost(host->Settings());
    WNDCLASSW wc{};
    wc.lpfnWndProc = DecodingProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"DeviceChangeTest";
    ::RegisterClassW(&wc);
    HWND hwnd =
        ::CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, wc.hInstance, nullptr);
    CLxiDriverFunc func;
    HDEVNOTIFY notify = nullptr;
    ASSERT_TRUE(func.RegisterAudioNotification(hwnd, &notify));

    host.reset();
    ASSERT_TRUE(WaitForDecoded(1));
    host = std::make_unique<CFakeCardHost>();
    host->AddInterface(kKsCategoryAudio, path, "ROOT\\MEDIA\\0000");
    win::UseCardHost(host->Settings());
    ASSERT_TRUE(WaitForDecoded(2));

    const std::wstring expected(path, path + sizeof path - 1);
    EXPECT_TRUE(g_decoded[0].handled);
    EXPECT_EQ(g_decoded[0].arrived, 0);
    EXPECT_EQ(g_decoded[0].path, expected);
    EXPECT_TRUE(g_decoded[1].handled);
    EXPECT_EQ(g_decoded[1].arrived, 1);
    EXPECT_EQ(g_decoded[1].path, expected);
    win::UnregisterDeviceNotification(notify);
    ::DestroyWindow(hwnd);
}

}  // namespace
