// What the application object asks of the program built on it: the start-up
// that creates the main window, the exit, and the main window's panels. The
// program registers itself before the framework starts the application, so
// the application object never names the main window.
#pragma once

#include <afxwin.h>

class CAppProgram {
public:
    virtual BOOL InitInstance() = 0;
    virtual int ExitInstance() = 0;
    // The main window's panels, disabled while a modal dialog is open.
    virtual void EnablePanels(BOOL bEnable) = 0;
    // The application mode the main window holds, -1 for none.
    virtual int GetCurrentAppMode() = 0;
    // The equalizer preset name of the effects page, FALSE without one.
    virtual BOOL GetEffectPageEqName(CString& name) = 0;

    // The program, or NULL (the application object on its own: it starts
    // nothing and has no panels).
    static void Set(CAppProgram* pProgram);
    static CAppProgram* Get();

protected:
    ~CAppProgram() = default;
};
