// The bass management page of the music side: flex bass on and off, the
// crossover frequency to the subwoofer, and small or large for each speaker
// group, with a picture of the room at the chosen sizes. Every change goes
// to the device through the facade at once.
#pragma once

#include "MyEdit.h"
#include "MySlider.h"
#include "SkinButton.h"
#include "SkinObjects.h"

#include <gdiplus.h>

#include <memory>

class CxSkinComboBox;

class CWndFlexSetting : public CBaseWnd {
public:
    enum {
        kOnId = 5006,
        kResetId = 5005,
        kCrossoverSliderId = 8000,
        kCrossoverEditId = 2501,
        kMinCrossover = 50,
        kMaxCrossover = 250,
        kResetCrossover = 120,
    };
    // The size drop-downs: front, side, centre, back and headphone.
    enum { GROUP_FRONT, GROUP_SIDE, GROUP_CENTRE, GROUP_BACK, GROUP_HEADPHONE, GROUP_COUNT };
    static const UINT kSizeComboIds[GROUP_COUNT];

    CWndFlexSetting();
    ~CWndFlexSetting() override;

    void ReloadSettings() override;

    // The page's speaker mode for the device's speaker configuration: 1
    // headphone, 2, 4, 6 or 8 channels.
    static int SpeakerModeFromConfig(int nConfig);
    // Whether a group's drop-down is offered in the speaker mode.
    static BOOL IsGroupShown(int nGroup, int nMode);

    BOOL IsFlexOn() const { return m_bFlexOn; }
    int GetCrossover() const { return m_nCrossover; }
    int GetSpeakerMode() const { return m_nSpeakerMode; }
    CxSkinComboBox* GetSizeCombo(int nGroup) const { return m_pSizeCombos[nGroup].get(); }
    CMyEdit& GetCrossoverEdit() { return m_editCrossover; }
    CMySlider* GetCrossoverSlider() const { return m_pSlider.get(); }

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    // The range notice runs modally; a test may watch it.
    virtual void ShowRangeNotice();

    int OnCreate(LPCREATESTRUCT lpcs);
    void OnDestroy();
    void OnPaint();
    void OnLButtonUp(UINT, CPoint) {}
    void OnMouseMove(UINT, CPoint) {}

private:
    void LoadImages();
    void CreateButtons();
    void OnFlexButton();
    void OnReset();
    void OnSizeChanged(int nGroup);
    void OnSliderChanged();
    void OnEditCommit();
    void SetCrossover(int nHertz);
    void ShowCrossover(int nHertz);
    // Small when the group's drop-down is shown with item 0, else large.
    BOOL IsShownSmall(int nGroup) const;
    void DrawLfePart(CDC* pDC);
    void DrawGroupLabels(CDC* pDC);
    void DrawRoom(CDC* pDC);
    void InvalidateRoom();

    BOOL m_bFlexOn = FALSE;
    int m_nCrossover = kMinCrossover;
    int m_nSizes[GROUP_COUNT] = {};
    int m_nSpeakerMode = 2;
    CxSkinButton m_btnOn;
    CxSkinButton m_btnReset;
    std::unique_ptr<CMySlider> m_pSlider;
    CMyEdit m_editCrossover;
    std::unique_ptr<CxSkinComboBox> m_pSizeCombos[GROUP_COUNT];
    // The room, the overlay while off, and per speaker its small and large
    // pictures.
    // The page's skin images; the slider draws with the last four.
    std::unique_ptr<Gdiplus::Bitmap> m_pRoom;
    std::unique_ptr<Gdiplus::Bitmap> m_pSceneMask;
    std::unique_ptr<Gdiplus::Bitmap> m_pSpeakers[8][2];
    std::unique_ptr<Gdiplus::Bitmap> m_pHeadphone[2];
    std::unique_ptr<Gdiplus::Bitmap> m_pTrack;
    std::unique_ptr<Gdiplus::Bitmap> m_pActiveTrack;
    std::unique_ptr<Gdiplus::Bitmap> m_pThumb;
    std::unique_ptr<Gdiplus::Bitmap> m_pThumbDisabled;

    DECLARE_MESSAGE_MAP()
};
