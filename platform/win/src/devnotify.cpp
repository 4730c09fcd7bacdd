// Device-interface arrival and removal messages for the card host's
// interfaces: one watcher thread compares each registration's interface
// list with the one it last saw and sends the window the differences.
#include "win/devio.h"

#include <dbt.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace win {

namespace {

// How often the watcher looks at the card host's interfaces.
constexpr DWORD kWatchIntervalMs = 200;
// A window that does not take a message within this time is passed over.
constexpr UINT kSendTimeoutMs = 5000;

struct Registration {
    HWND hwnd;
    GUID category;
    std::set<std::string> paths;  // as last seen
};

std::mutex g_lock;  // guards the fields below
std::condition_variable g_wake;
std::map<UINT_PTR, Registration> g_registrations;
UINT_PTR g_nextId = 1;
std::thread g_watcher;
bool g_bStopping = false;

std::set<std::string> ListPaths(const GUID& category) {
    std::set<std::string> paths;
    HDEVINFO set = win::SetupDiGetClassDevsA(&category, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return paths;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; win::SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &data); ++i) {
        DWORD needed = 0;
        win::SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
        if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
            continue;
        std::vector<BYTE> buffer(needed);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (win::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr))
            paths.insert(detail->DevicePath);
    }
    win::SetupDiDestroyDeviceInfoList(set);
    return paths;
}

void Send(HWND hwnd, WPARAM event, const GUID& category, const std::string& path) {
    std::vector<BYTE> record(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                             (path.size() + 1) * sizeof(wchar_t));
    auto* header = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(record.data());
    header->dbcc_size = static_cast<DWORD>(record.size());
    header->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    header->dbcc_classguid = category;
    ::MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, header->dbcc_name, static_cast<int>(path.size() + 1));
    DWORD_PTR result = 0;
    ::SendMessageTimeoutW(hwnd, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(header), SMTO_NORMAL, kSendTimeoutMs,
                          &result);
}

void WatchLoop() {
    std::unique_lock<std::mutex> lock(g_lock);
    while (!g_bStopping) {
        g_wake.wait_for(lock, std::chrono::milliseconds(kWatchIntervalMs));
        if (g_bStopping)
            break;
        // Work on a copy: the lists are taken and the windows told without
        // the lock, so a window may register or unregister meanwhile.
        std::map<UINT_PTR, Registration> snapshot = g_registrations;
        lock.unlock();
        for (auto& [id, reg] : snapshot) {
            std::set<std::string> now = ListPaths(reg.category);
            for (const std::string& path : reg.paths)
                if (!now.count(path))
                    Send(reg.hwnd, DBT_DEVICEREMOVECOMPLETE, reg.category, path);
            for (const std::string& path : now)
                if (!reg.paths.count(path))
                    Send(reg.hwnd, DBT_DEVICEARRIVAL, reg.category, path);
            reg.paths = std::move(now);
        }
        lock.lock();
        for (auto& [id, reg] : snapshot) {
            auto it = g_registrations.find(id);
            if (it != g_registrations.end())
                it->second.paths = std::move(reg.paths);
        }
    }
}

// Ends the watcher when the program ends. Made at the first registration,
// so it goes before the seam's own globals that the watcher uses.
struct WatcherOwner {
    ~WatcherOwner() {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_bStopping = true;
        }
        g_wake.notify_all();
        if (g_watcher.joinable())
            g_watcher.join();
    }
};

}  // namespace

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags) {
    auto* filter = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(NotificationFilter);
    if (Flags != DEVICE_NOTIFY_WINDOW_HANDLE || filter == nullptr || !::IsWindow(static_cast<HWND>(hRecipient)) ||
        filter->dbcc_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) ||
        filter->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Registration reg{static_cast<HWND>(hRecipient), filter->dbcc_classguid, ListPaths(filter->dbcc_classguid)};
    static WatcherOwner owner;
    std::lock_guard<std::mutex> guard(g_lock);
    UINT_PTR id = g_nextId++;
    g_registrations.emplace(id, std::move(reg));
    if (!g_watcher.joinable())
        g_watcher = std::thread(WatchLoop);
    return reinterpret_cast<HDEVNOTIFY>(id);
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_registrations.erase(reinterpret_cast<UINT_PTR>(Handle)) == 0) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

}  // namespace win
