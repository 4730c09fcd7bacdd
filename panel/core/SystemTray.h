// The control panel's notification-area icon: its image menu on a right
// click and the default command on a double click, sent to the main window.
#pragma once

#include <afxwin.h>

#include <gdiplus.h>
#include <shellapi.h>

// One master preset as the tray menu lists it.
struct TrayMasterPreset {
    CString name;
    Gdiplus::Image* pIcon;  // owned by the preset manager; may be NULL
};
// Fills up to maxCount presets in preset order and returns how many.
typedef int (*PFN_GET_TRAY_MASTER_PRESETS)(TrayMasterPreset* presets, int maxCount);

class CSystemTray : public CWnd {
public:
    // The menu has command ids for this many presets (32776-32781).
    static const int kMaxMasterPresets = 6;

    CSystemTray() = default;
    ~CSystemTray() override;

    BOOL Create(CWnd* pParent, UINT uCallbackMessage, LPCWSTR szTip, HICON icon, UINT uID);
    LRESULT OnTrayNotification(WPARAM wParam, LPARAM lParam);
    BOOL IsIconAdded() const { return m_bIconAdded; }
    // Takes the icon out of the notification area (the destructor does it
    // when it is still there).
    void RemoveIcon();

    // Where the right-click menu takes its master presets from; none while
    // no source is set.
    static void SetMasterPresetSource(PFN_GET_TRAY_MASTER_PRESETS pfn);

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    BOOL m_bIconAdded = FALSE;
    NOTIFYICONDATAW m_nid{};
    UINT m_nDefaultMenuItem = 0;
    BOOL m_bDefaultMenuItemByPos = TRUE;
};
