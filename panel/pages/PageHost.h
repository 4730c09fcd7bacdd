// What a page or panel asks of the window that holds it: the main dialog
// registers itself while it exists, so the pages need not know its class.
#pragma once

#include <afxwin.h>

class CPageHost {
public:
    virtual void RedrawStatusPanel() = 0;
    // The master volume as the main window shows it: 0..100 on Vista and
    // later, 0..65535 before.
    virtual int GetMasterVolume() const = 0;
    virtual BOOL IsMasterMuted() const = 0;
    // The shown container's page re-reads the device after a snapshot load.
    virtual void RefreshSettingContainers() = 0;

    // The main dialog while it exists, NULL after.
    static void Set(CPageHost* pHost);
    static CPageHost* Get();

protected:
    ~CPageHost() = default;
};

// Redraws the status panel when a main dialog exists.
void RedrawHostStatusPanel();
