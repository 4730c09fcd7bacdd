// The process-wide exiting flag: set once the program has started to end or
// the card's driver went away, so that device notifications are ignored and
// nothing touches the library during shutdown.
#pragma once

#include <afx.h>

class CDriverMonitor {
public:
    // Created on first use; a process-exit handler deletes it.
    static CDriverMonitor* GetInstance();
    static void DestroyInstance();
    virtual ~CDriverMonitor() = default;

    // Never cleared.
    void SetExiting() { m_bExiting = TRUE; }
    BOOL IsExiting() const { return m_bExiting; }

private:
    CDriverMonitor() = default;

    BOOL m_bExiting = FALSE;
};
