// The karaoke container's first page: the preset choice with save-as and
// the organiser, select-all, the bypass switch, and for each stage of the
// DSP's karaoke chain its switch, its factory profile and its dialog. Every
// change goes into the preset manager's working copy, whose setters send it
// to the driver; only the bypass of the whole chain is sent from here. The
// page works only while a karaoke input (microphone or stereo mix) records.
#pragma once

#include "SkinButton.h"
#include "SkinObjects.h"
#include "TiveoData.h"

#include <memory>

class CxSkinComboBox;

class CWndTiveoMainSetting : public CBaseWnd {
public:
    enum {
        kPresetComboId = 1033,
        kSelectAllId = 2901,
        kBypassId = 2927,
        kSaveAsItem = 1,
        kEditPresetsItem = 2,
    };
    // Per stage, in chain order: HP, LP, compressor, dynamic boost, EQ,
    // reverb.
    static const UINT kCheckIds[TIVEO_STAGE_COUNT];
    static const UINT kComboIds[TIVEO_STAGE_COUNT];
    static const UINT kEditIds[TIVEO_STAGE_COUNT];

    CWndTiveoMainSetting();
    ~CWndTiveoMainSetting() override;

    // The master-preset hot key: FALSE for i outside the list.
    BOOL SelectPreset(int i);
    // The recording input may have changed.
    int DoSwitchMicInSelect();

    BOOL IsKaraokeInputSelected();
    void SwitchMicInSelect();
    void ApplyBypass(BOOL bBypass);
    void RefreshControls();
    void UpdateSelectAll();
    void SetStageEnabled(BOOL bEnable, int nStage);
    void ToggleStage(int nStage);
    void SelectAll(BOOL bCheck);
    void RefreshModifiedMark();
    // TRUE when the pick was carried out, FALSE when it was cancelled.
    BOOL OnPresetSelChange();
    INT_PTR SaveAs();
    void EditPresets();

    CxSkinComboBox* GetPresetCombo() const { return m_pPresetCombo.get(); }
    CxSkinComboBox* GetStageCombo(int nStage) const { return m_pStageCombos[nStage].get(); }
    BOOL IsMicInCurrentSelect() const { return m_bMicInCurrentSelect; }

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    // The stage dialogs run modally; a test replaces them.
    virtual INT_PTR RunStageDialog(int nStage);

    int OnCreate(LPCREATESTRUCT lpcs);
    void OnPaint();
    void OnDestroy();
    // The page itself takes no mouse input.
    void OnLButtonDown(UINT, CPoint) {}
    void OnLButtonUp(UINT, CPoint) {}
    void OnLButtonDblClk(UINT, CPoint) {}
    void OnRButtonDown(UINT, CPoint) {}
    void OnRButtonUp(UINT, CPoint) {}
    void OnMouseMove(UINT, CPoint) {}

private:
    void CreateComboFonts();
    std::unique_ptr<CxSkinComboBox> CreatePageCombo(UINT nID, const RECT& rc);
    void CreateCheckBox(CxSkinButton& button, UINT nID, const RECT& rc, const CString& tip);
    void FillPresetCombo();
    BOOL IsPageDisabled() const;
    // The profile at the stage combo's position into the working copy: its
    // id when bSetIndex, and its values.
    BOOL ApplyProfileAt(int nStage, int nPosition, BOOL bSetIndex);
    void OnProfilePicked(int nStage);
    void OnBypassButton();
    void OpenStageDialog(int nStage);
    void EnableStageRow(int nStage, BOOL bEnable);
    RECT StageLabelRect(int nStage) const;
    void InvalidateLabel(const RECT& rc);
    void DrawLabel(CDC* pDC, const CString& text, const RECT& rc, BOOL bChecked);

    CFont m_fontCombo;
    CFont m_fontComboItalic;
    std::unique_ptr<CxSkinComboBox> m_pPresetCombo;
    CxSkinButton m_btnSelectAll;
    CString m_strSelectAll;
    RECT m_rcSelectAll{};
    CxSkinButton m_btnBypass;
    CxSkinButton m_btnStage[TIVEO_STAGE_COUNT];
    CString m_strStage[TIVEO_STAGE_COUNT];
    std::unique_ptr<CxSkinComboBox> m_pStageCombos[TIVEO_STAGE_COUNT];
    CxSkinButton m_btnEdit[TIVEO_STAGE_COUNT];
    BOOL m_bMicInCurrentSelect = FALSE;

    DECLARE_MESSAGE_MAP()
};
