// The ten-band equalizer page: built-in presets, the user's presets and the
// page state kept in "vizuzid.ini", and the name of the current setting.
// Band values are dB in 16.16 fixed point.
#pragma once

#include "GraphicControls.h"
#include "SkinButton.h"
#include "SkinObjects.h"

#include <afxtempl.h>
#include <gdiplus.h>

#include <memory>

class CMySlider;
class CxSkinComboBox;

class CWndSoundEffect : public CBaseWnd {
public:
    enum {
        BANDS = 10,
        BUILT_IN_PRESETS = 12,
        FIRST_USER_PRESET = 12,
        PRESET_BUTTONS = 13,
        USER_DEFINE_BUTTON = 12,
        MAX_USER_PRESETS = 100,
        kAddId = 1070,
        kDeleteId = 1071,
        kFirstBandSliderId = 2010,
        kNameEditId = 2030,
        kUserListId = 2031,
        kFirstPresetId = 7020,
        kSettingCodeEq = 11,
    };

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

    void ReloadSettings() override;
    void OnQueryEndSession() override { SaveEqIni(); }

    // The page's user actions, as its buttons, list and sliders run them.
    void SelectBuiltInPreset(int nButton);
    void ToggleUserDefine();
    void SelectUserPreset(int nItem);
    void OnBandSliderChanged(CMySlider* pSlider);
    void AddUserPreset();
    void DeleteUserPreset();

    CxSkinButton* GetPresetButton(int nButton) const { return m_arrPresetButtons[nButton].get(); }
    CMySlider* GetBandSlider(int nBand) const { return m_pSliders[nBand].get(); }
    const int* GetBands() const { return m_aBands; }

    std::unique_ptr<CxSkinComboBox> m_pComboUser;  // control 2031
    CString m_strIniPath;
    BOOL m_bEqOn = FALSE;
    int m_nCurPreset = 0;
    int m_aBands[BANDS] = {};
    int m_aManualBands[BANDS] = {};
    int m_aPresetBands[BUILT_IN_PRESETS][BANDS] = {};
    BOOL m_bCustom = FALSE;
    BOOL m_bSaved = FALSE;
    BOOL m_bSavedCustom = FALSE;
    int m_nSavedPreset = 0;
    CTypedPtrArray<CPtrArray, CEqData*> m_arrUserPresets;

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    int OnCreate(LPCREATESTRUCT lpcs);
    void OnDestroy();
    void OnPaint();
    BOOL OnEraseBkgnd(CDC* pDC);
    HBRUSH OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor);

private:
    void CreatePresetButtons();
    void CreateUserPresetControls();
    void CreateBandSliders();
    void InitFromDevice();
    void DrawScale(CDC* pDC);

    // The device's mode as a button (a mode no button has is kept as is).
    static int ButtonOfEqMode(int nEqMode);
    // Keeps the selection when its values are the bands shown, else takes
    // the first built-in or user preset that has them, else none (-1).
    void MatchBands();
    const int* PresetValues(int nPreset) const;
    // Sends a preset's values; the sliders follow only when the device took
    // them.
    void ApplyBands(const int* pBands);
    void TurnEqualizerOn();
    void ShowState();
    void ShowSliders(const int* pBands);
    void FireEqChanged(const CString& text);
    CString SelectedItemText() const;

    void DeleteUserPresets();
    // Refills the list, each item with its own copy of its preset's values.
    void FillUserPresetList();
    void FreeListValues();

    CxSkinButton m_btnAdd;
    CxSkinButton m_btnDelete;
    CEdit m_editName;
    CFont m_fontEdit;
    CBrush m_brEdit;
    // Last, so they go first, in the reverse of this order: the controls
    // before the images and the saved background they draw from, the DC
    // before the bitmap selected into it.
    std::unique_ptr<CBitmap> m_pSavedBitmap;
    std::unique_ptr<CDC> m_pSavedBackground;
    std::unique_ptr<Gdiplus::Bitmap> m_pThumbImage;
    std::unique_ptr<Gdiplus::Bitmap> m_pTrackImage;
    std::unique_ptr<CMySlider> m_pSliders[BANDS];
    std::unique_ptr<CxSkinButton> m_arrPresetButtons[PRESET_BUTTONS];

    DECLARE_MESSAGE_MAP()
};
