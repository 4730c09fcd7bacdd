// The ten-band equalizer page: built-in presets, the user's presets and the
// page state kept in "vizuzid.ini", and the name of the current setting.
// Band values are dB in 16.16 fixed point.
#pragma once

#include "GraphicControls.h"
#include "SkinObjects.h"

#include <afxtempl.h>

class CxSkinComboBox;

class CWndSoundEffect : public CBaseWnd {
public:
    enum { BANDS = 10, BUILT_IN_PRESETS = 12, FIRST_USER_PRESET = 12, MAX_USER_PRESETS = 100 };

    CWndSoundEffect();
    ~CWndSoundEffect() override;

    // "" with the equalizer off; else the built-in preset's name, the user
    // preset's or "USER DEFINE".
    CString GetCurrentEqName();
    // The file is outside input: counts, selections and bands are kept to
    // what the page can show.
    void LoadEqIni();
    // The whole state in one write of the settings writer; nothing without a
    // path.
    BOOL SaveEqIni();
    // The selection is kept while an application mode runs: entering one
    // from none saves it, leaving all modes restores it (-1: no mode).
    void ApplyModelEqPreset(int nPreviousMode, int nNewMode);

    CxSkinComboBox* m_pComboUser = nullptr;  // control 2031
    CString m_strIniPath;
    BOOL m_bEqOn = FALSE;
    int m_nCurPreset = 0;
    int m_aManualBands[BANDS] = {};
    int m_aPresetBands[BUILT_IN_PRESETS][BANDS] = {};
    BOOL m_bCustom = FALSE;
    BOOL m_bSaved = FALSE;
    BOOL m_bSavedCustom = FALSE;
    int m_nSavedPreset = 0;
    CTypedPtrArray<CPtrArray, CEqData*> m_arrUserPresets;

private:
    void DeleteUserPresets();
    // Refills the list, each item with its own copy of its preset's values.
    void FillUserPresetList();
    void FreeListValues();
};
