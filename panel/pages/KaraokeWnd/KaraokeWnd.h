// The karaoke enhancer page: the master karaoke switch with reset, the
// microphone effect (echo strength or one of five magic voices), key shift,
// vocal cancellation and, where the device has it, a separate microphone
// echo. The user's key-shift and vocal-cancel choices live in the settings
// INI, so the master switch can turn them off in the device and back on.
#pragma once

#include "MyEdit.h"
#include "SkinButton.h"
#include "SkinObjects.h"

#include <gdiplus.h>

#include <memory>

class CMySlider;

// The device's karaoke switches and levels; every set tells the listeners.
enum {
    KARAOKE_ENABLE = 0,
    KARAOKE_MIC_EFFECT_ENABLE = 1,
    KARAOKE_MIC_EFFECT_GAIN = 2,
    KARAOKE_KEYSHIFT_ENABLE = 3,
    KARAOKE_KEYSHIFT_LEVEL = 4,
    KARAOKE_VOCALCANCEL_ENABLE = 5,
    KARAOKE_VOCALCANCEL_LEVEL = 6,
};
BOOL AccessKaraokeSwitch(BOOL bSet, int nKind, int* pValue);
BOOL AccessKaraokeLevel(BOOL bSet, int nKind, int* pValue);

class CKaraokeWnd : public CBaseWnd {
public:
    enum {
        kVocalCancelId = 5001,
        kKeyShiftId = 5002,
        kResetId = 5005,
        kKaraokeId = 5006,
        kMicEffectId = 5007,
        kEchoModeId = 5008,
        kMagicModeId = 5009,
        kFirstMagicId = 5010,
        MAGIC_TYPES = 5,
        kMicEchoId = 5317,
        kMicGainSliderId = 2034,
        kVocalSliderId = 2035,
        kKeyShiftSliderId = 2036,
        kMicEchoSliderId = 5318,
        kVocalEditId = 3800,
        kKeyShiftEditId = 3801,
    };

    CKaraokeWnd();
    ~CKaraokeWnd() override;

    void ReloadSettings() override;
    virtual void LayoutControls();
    int OnCallbackNotify(int code, int p1, int p2, int p3, int p4) override;
    void OnMixerChanged() override;

    // The key-shift level as the edit shows it: "+3 #", "-2 b", "0".
    static CString FormatKeyShift(int nLevel);
    // A typed level: trimmed, "#" and "b" dropped; FALSE for a text the
    // edit refuses.
    static BOOL ParseLevel(UINT nEditId, CString text, int* pValue);

    BOOL IsCompact() const { return m_bCompact; }
    BOOL HasMicEcho() const { return m_bMicEchoPresent; }
    CMySlider* GetSlider(UINT nID) const;
    CMyEdit& GetEdit(UINT nID) { return nID == kVocalEditId ? m_editVocal : m_editKeyShift; }
    int GetKeyShiftLevel() const { return m_nKeyShiftLevel; }
    int GetVocalCancelLevel() const { return m_nVocalLevel; }
    int GetMicEchoGain() const { return m_nMicEchoGain; }

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    int OnCreate(LPCREATESTRUCT lpcs);
    void OnDestroy();
    void OnPaint();
    // The range notice; a test counts it.
    virtual void ShowRangeNotice(UINT nEditId);

    void OnKaraokeSwitch();
    void OnReset();
    void OnMicEffectSwitch();
    void OnMicEchoSwitch();
    void OnMode(int nMode);
    void OnMagicVoiceType(int nType);
    void OnKeyShiftSwitch();
    void OnVocalCancelSwitch();
    // A switch the settings keep: sent, then stored and written only when
    // the device took it.
    void ToggleRecordedSwitch(int nKind, BOOL* pbSwitch, CxSkinButton& button, void (*write)(int));
    void OnSliderChanged(CMySlider* pSlider);
    // TRUE when the text was refused and the notice shown.
    BOOL OnEditCommit(CMyEdit* pEdit);

private:
    void CreateButtons();
    void CreateSliders();
    void CreateMicEcho();
    void CreateEdits();
    std::unique_ptr<CMySlider> NewSlider(UINT nID, float fMin, float fMax);
    void CreateCheckBox(CxSkinButton& button, UINT nID, const RECT& rc, BOOL bFullSet);

    BOOL IsInputMissing() const;
    // Before switching an effect on: the microphone notice, and on Vista the
    // microphone made the default recording device. FALSE: cancelled.
    BOOL PrepareMicInput(BOOL bSelectBeforeVista);
    void CheckMicEchoInput();

    void UpdateControlStates();
    void UpdateSliders();
    void UpdateEdits();
    void UpdateMicEchoRow();
    void DrawLabels(CDC* pDC, BOOL bRestoreBackground);
    void DrawLabel(CDC* pDC, const CString& text, const CRect& rc, UINT format, BOOL bActive, BOOL bRestore);
    void DrawGainBox(CDC* pDC, const CRect& rc, int nValue, BOOL bActive, BOOL bRestore, int nTextDrop = 0);
    void RedrawLabels();

    BOOL IsMicEffectRowOn() const { return m_bKaraoke && m_nMicEffectEnable; }
    BOOL IsVocalRowOn() const { return m_bKaraoke && m_bVocalCancel; }
    BOOL IsKeyShiftRowOn() const { return m_bKaraoke && m_bKeyShift; }
    BOOL IsMicEchoRowOn() const { return m_bKaraoke && m_nMicEchoEnable; }

    // Switches and levels.
    BOOL m_bKaraoke = FALSE;
    BOOL m_bKeyShift = FALSE;
    BOOL m_bVocalCancel = FALSE;
    int m_nMicEffectEnable = 0;
    int m_nMicEffectRemembered = 0;
    BOOL m_bMicEffectRead = FALSE;
    int m_nMode = -1;
    int m_nMicGain = 0;
    int m_nMagicType = 0;
    int m_nKeyShiftLevel = 0;
    int m_nVocalLevel = 0;
    BOOL m_bMicEchoPresent = FALSE;
    int m_nMicEchoEnable = 0;
    int m_nMicEchoRemembered = 0;
    int m_nMicEchoGain = 0;
    BOOL m_bCompact = FALSE;

    // Controls and their places.
    CxSkinButton m_btnKaraoke;
    CxSkinButton m_btnReset;
    CxSkinButton m_btnMicEffect;
    CxSkinButton m_btnEchoMode;
    CxSkinButton m_btnMagicMode;
    CxSkinButton m_btnMagic[MAGIC_TYPES];
    CxSkinButton m_btnKeyShift;
    CxSkinButton m_btnVocalCancel;
    CxSkinButton m_btnMicEcho;
    // The sliders' images, before the sliders that draw with them.
    std::unique_ptr<Gdiplus::Bitmap> m_pTrack;
    std::unique_ptr<Gdiplus::Bitmap> m_pActiveTrack;
    std::unique_ptr<Gdiplus::Bitmap> m_pThumb;
    std::unique_ptr<Gdiplus::Bitmap> m_pThumbDisabled;
    std::unique_ptr<CMySlider> m_pMicGainSlider;
    std::unique_ptr<CMySlider> m_pKeyShiftSlider;
    std::unique_ptr<CMySlider> m_pVocalSlider;
    std::unique_ptr<CMySlider> m_pMicEchoSlider;
    CMyEdit m_editVocal;
    CMyEdit m_editKeyShift;
    int m_nBase = 50;
    int m_nCheckSize = 22;
    CRect m_rcMicLow, m_rcMicSlider, m_rcMicHigh, m_rcMicBox;
    CRect m_rcKeyLow, m_rcKeySlider, m_rcKeyHigh, m_rcKeyEdit;
    CRect m_rcVocalLow, m_rcVocalSlider, m_rcVocalHigh, m_rcVocalEdit;
    CRect m_rcEchoLow, m_rcEchoSlider, m_rcEchoHigh, m_rcEchoBox;
    CRect m_rcKaraoke, m_rcReset, m_rcMicEffect, m_rcEchoMode, m_rcMagicMode, m_rcMagic[MAGIC_TYPES];
    CRect m_rcKeyShift, m_rcVocalCancel, m_rcMicEcho;

    DECLARE_MESSAGE_MAP()
};
