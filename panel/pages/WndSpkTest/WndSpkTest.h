// The speaker test page: a picture of the room with one spot per speaker of
// the current configuration. A click on a spot plays that speaker's clip on
// its channel alone; the play button walks through every shown speaker in a
// fixed order and the stop button ends the walk. The player reports the end
// of each clip with WM_LOWLATENCY_END carrying that play's serial number.
#pragma once

#include "SkinButton.h"
#include "SkinObjects.h"

#include <afxcmn.h>

#include <gdiplus.h>

#include <memory>

class CWavePlayerUVEK;
class CWavePlayerDx;

class CWndSpkTest : public CBaseWnd {
public:
    enum { kPlayId = 8011, kStopId = 8012, SPOTS = 10, kFirstToolId = 10 };
    enum {
        SPOT_FRONT_LEFT,
        SPOT_FRONT_RIGHT,
        SPOT_SIDE_LEFT,
        SPOT_SIDE_RIGHT,
        SPOT_BACK_LEFT,
        SPOT_BACK_RIGHT,
        SPOT_CENTRE,
        SPOT_SUBWOOFER,
        SPOT_HEADPHONE_LEFT,
        SPOT_HEADPHONE_RIGHT
    };

    CWndSpkTest();
    ~CWndSpkTest() override;

    void ReloadSettings() override;
    // Lays out the spots and their tips for the speaker mode and redraws.
    void ShowSpeakerMode(int nMode);

    // The page's mode for the device: 6 with the S/PDIF encoder on, else by
    // the speaker configuration: 1 headphone, 2, 4, 6 or 8 channels.
    static int SpeakerModeFromConfig(int nConfig, BOOL bEncoderOn);
    // Whether the spot is shown in the speaker mode.
    static BOOL IsSpotInMode(int nSpot, int nMode);
    // The output channel the spot's clip goes to.
    static int SpotChannel(int nSpot);
    // The channel count handed to the player in the speaker mode.
    static int PlayerChannels(int nMode);
    // The next shown spot after `nSpot` in the walk order, wrapping round;
    // -1 when none is shown.
    static int NextWalkSpot(int nSpot, const BOOL* pbPresent);
    // The spot's hot rectangle in page coordinates.
    static CRect SpotRect(int nSpot);

    int GetSpeakerMode() const { return m_nSpeakerMode; }
    int GetPlayingSpot() const { return m_nPlaying; }
    BOOL IsWalking() const { return m_bWalking; }
    // The low-latency player, once the page plays with it.
    const CWavePlayerUVEK* GetPlayerUVEK() const { return m_pPlayerUVEK.get(); }
    BOOL IsSpotPresent(int nSpot) const { return m_abPresent[nSpot]; }
    CToolTipCtrl& GetToolTip() { return m_toolTip; }

protected:
    // The player chosen once for the system: the low-latency player on
    // Vista and later, the DirectSound player before.
    virtual void CreatePlayer();
    // Starts the clip on `nChannel` of an `nChannels`-channel stream; FALSE
    // when nothing plays, else the play's serial number in *pSerial.
    virtual BOOL StartClip(int nChannel, int nChannels, WPARAM* pSerial);
    virtual void StopClip();

    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    int OnCreate(LPCREATESTRUCT lpcs);
    void OnPaint();
    BOOL OnSetCursor(CWnd* pWnd, UINT nHitTest, UINT message);
    void OnLButtonDown(UINT nFlags, CPoint point);
    LRESULT OnClipEnd(WPARAM wParam, LPARAM lParam);

private:
    void LoadImages();
    void CreateButton(CxSkinButton& button, UINT nId, const CRect& rc, const wchar_t* const* ppFaces, LPCWSTR tipKey);
    void UpdateToolTips();
    void PlaySpot(int nSpot);
    void OnPlay();
    void OnStop();
    int SpotAt(CPoint point) const;

    int m_nSpeakerMode = 2;
    BOOL m_abPresent[SPOTS] = {};
    int m_nPlaying = -1;
    BOOL m_bWalking = FALSE;
    // The serial number of the play the page waits for; an end message of
    // any other play is left over from one already stopped or replaced.
    WPARAM m_CurrentSerial = 0;
    BOOL m_bWaitingForEnd = FALSE;
    BOOL m_bLowLatency = FALSE;
    std::unique_ptr<CWavePlayerUVEK> m_pPlayerUVEK;
    std::unique_ptr<CWavePlayerDx> m_pPlayerDx;
    CxSkinButton m_btnPlay;
    CxSkinButton m_btnStop;
    CToolTipCtrl m_toolTip;
    std::unique_ptr<Gdiplus::Bitmap> m_pRoom;
    std::unique_ptr<Gdiplus::Bitmap> m_pHeadphoneScene;
    std::unique_ptr<Gdiplus::Bitmap> m_pHeadphoneTop;
    std::unique_ptr<Gdiplus::Bitmap> m_pSpots[SPOTS][2];

    DECLARE_MESSAGE_MAP()
};
