// Audio device-interface notifications for the main window.
#include "LxiDriverFunc.h"

#include <win/devio.h>

namespace {

const GUID kKsCategoryAudio = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

}  // namespace

BOOL CLxiDriverFunc::RegisterAudioNotification(HWND hRecipient, HDEVNOTIFY* phNotify) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = 32;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kKsCategoryAudio;
    // The card's interfaces come and go with the card host, which the seam
    // watches in place of the system's broadcasts.
    HDEVNOTIFY h = win::RegisterDeviceNotificationW(hRecipient, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (h == nullptr)
        return FALSE;
    *phNotify = h;
    return TRUE;
}

BOOL CLxiDriverFunc::OnDeviceChange(WPARAM wParam, LPARAM lParam, BOOL* pArrived) {
    if (wParam != DBT_DEVICEARRIVAL && wParam != DBT_DEVICEREMOVECOMPLETE)
        return FALSE;
    auto* header = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
    if (header == nullptr || header->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        !::IsEqualGUID(header->dbcc_classguid, kKsCategoryAudio))
        return FALSE;
    *pArrived = wParam == DBT_DEVICEARRIVAL ? 1 : 0;
    return TRUE;
}
