// Per-thread state of the class layer: the handle maps, the message being
// handled (for Default) and the window being created (for the hook).
#pragma once

#include <afxwin.h>

#include <memory>
#include <unordered_map>

struct AfxThreadState {
    std::unordered_map<HWND, CWnd*> windows;
    std::unordered_map<HWND, std::unique_ptr<CWnd>> tempWindows;
    std::unordered_map<HMENU, CMenu*> menus;
    std::unordered_map<HMENU, std::unique_ptr<CMenu>> tempMenus;
    std::unordered_map<HDC, std::unique_ptr<CDC>> tempDCs;
    std::unordered_map<HGDIOBJ, std::unique_ptr<CGdiObject>> tempGdiObjects;

    MSG lastSentMsg{};
    CWnd* pWndInit = nullptr;
    HHOOK hHookCbt = nullptr;

    // A quit the class layer asked for, until the thread's loop takes it:
    // a system loop the quit reached first (Wine's move loop) may end on it
    // without posting it again.
    BOOL bQuitAsked = FALSE;
    int nQuitCode = 0;

    HWND hWndToolTip = nullptr;   // the filter's tip window
    HWND hWndLastTool = nullptr;  // the window whose tool shows
    UINT_PTR nLastToolId = static_cast<UINT_PTR>(-1);
};

AfxThreadState& AfxGetThreadState();

// The owner of a modal window opened with pParent: the parent's top-level
// window; without a parent, the window the user last worked in above the
// main window (a dialog that opened this one), so that what opened it waits
// for it and comes back in front after it.
HWND AfxModalOwner(CWnd* pParent);
