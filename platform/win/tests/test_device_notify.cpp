// Device-interface arrival and removal messages for a window: interfaces the
// card host adds, all of them leaving with the host, and coming back with it.
#include "fakecardhost.h"

#include <dbt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

const GUID kKsCategoryAudio = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const GUID kKsCategoryRender = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const char kTopology[] = "\\\\?\\root#media#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\topology";
const char kWave[] = "\\\\?\\root#media#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave";

struct Event {
    WPARAM kind;
    std::string path;
};
std::vector<Event> g_events;

LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_DEVICECHANGE) {
        auto* header = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
        EXPECT_EQ(header->dbcc_devicetype, static_cast<DWORD>(DBT_DEVTYP_DEVICEINTERFACE));
        EXPECT_TRUE(::IsEqualGUID(header->dbcc_classguid, kKsCategoryAudio));
        char path[512] = {};
        ::WideCharToMultiByte(CP_ACP, 0, header->dbcc_name, -1, path, sizeof path, nullptr, nullptr);
        g_events.push_back({wParam, path});
        return TRUE;
    }
    return ::DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Pumps until n messages arrived, for at most rounds of 20 ms.
bool WaitForEvents(size_t n, int rounds = 1000) {
    for (int i = 0; i < rounds && g_events.size() < n; ++i) {
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            ::DispatchMessageW(&msg);
    }
    return g_events.size() >= n;
}

TEST(DeviceNotify, InterfacesArriveAndLeaveWithTheCardHost) {
    auto host = std::make_unique<CFakeCardHost>();
    host->AddInterface(kKsCategoryAudio, kTopology, "ROOT\\MEDIA\\0000");
    host->AddInterface(kKsCategoryRender, kWave, "ROOT\\MEDIA\\0000");
    win::UseCardHost(host->Settings());

    WNDCLASSW wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"DeviceNotifyTest";
    ::RegisterClassW(&wc);
    HWND hwnd =
        ::CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(hwnd, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kKsCategoryAudio;
    EXPECT_EQ(win::RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_SERVICE_HANDLE), nullptr);
    HDEVNOTIFY notify = win::RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(notify, nullptr);

    // A new interface of the class arrives; the one present at registration
    // and one of another class are not announced.
    host->AddInterface(kKsCategoryAudio, kWave, "ROOT\\MEDIA\\0000");
    ASSERT_TRUE(WaitForEvents(1));
    EXPECT_EQ(g_events[0].kind, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
    EXPECT_EQ(g_events[0].path, kWave);

    // The host stops: both interfaces leave.
    host.reset();
    ASSERT_TRUE(WaitForEvents(3));
    std::vector<std::string> removed;
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(g_events[i].kind, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));
        removed.push_back(g_events[i].path);
    }
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{kTopology, kWave}));

    // A host starts again: its interface arrives.
    host = std::make_unique<CFakeCardHost>();
    host->AddInterface(kKsCategoryAudio, kTopology, "ROOT\\MEDIA\\0000");
    win::UseCardHost(host->Settings());
    ASSERT_TRUE(WaitForEvents(4));
    EXPECT_EQ(g_events[3].kind, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
    EXPECT_EQ(g_events[3].path, kTopology);

    EXPECT_TRUE(win::UnregisterDeviceNotification(notify));
    EXPECT_FALSE(win::UnregisterDeviceNotification(notify));
    host->AddInterface(kKsCategoryAudio, kWave, "ROOT\\MEDIA\\0000");
    EXPECT_FALSE(WaitForEvents(5, 50));  // unregistered: nothing in five watch rounds
    ::DestroyWindow(hwnd);
}

}  // namespace
