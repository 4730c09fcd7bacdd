// What a page asks of the window that holds its container: the main dialog
// registers itself while it exists, so the pages need not know its class.
#pragma once

class CPageHost {
public:
    virtual void RedrawStatusPanel() = 0;

    // The main dialog while it exists, NULL after.
    static void Set(CPageHost* pHost);

protected:
    ~CPageHost() = default;
};

// Redraws the status panel when a main dialog exists.
void RedrawHostStatusPanel();
