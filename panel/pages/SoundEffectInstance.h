// The equalizer's mode numbers as preset names, and the name of the preset in
// use that the status panel shows.
#pragma once

#include <afxwin.h>

class CSoundEffectInstance {
public:
    // The process's instance, created on first use and deleted at exit.
    static CSoundEffectInstance* GetInstance();
    virtual ~CSoundEffectInstance() = default;
    CSoundEffectInstance(const CSoundEffectInstance&) = delete;
    CSoundEffectInstance& operator=(const CSoundEffectInstance&) = delete;

    void GetUserDefineName(CString* out) const;
    // Modes 0-11 have built-in names; any other is "USER DEFINE".
    BOOL GetPresetName(int nEqMode, CString* out) const;
    // The effect page's preset while no application mode runs; else the
    // device's mode, empty with the equalizer off or unreadable.
    void GetCurrentEqName(CString* out) const;

private:
    CSoundEffectInstance() = default;
    static void DestroyInstance();
};
