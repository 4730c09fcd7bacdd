// The control panel's main window: the skinned dialog with the master-volume
// knob, the smart-volume, mute and application-mode buttons, the optional
// hook-switch button and the notification-area icon; and the double-buffer
// DC it paints through.
#pragma once

#include <afxwin.h>

#include "DevEvent.h"
#include "MainSkinFiles.h"
#include "PageHost.h"
#include "MySlider.h"
#include "PellarTiveoTab.h"
#include "SkinButton.h"
#include "SkinDialog.h"
#include "SystemTray.h"

#include <dbt.h>
#include <gdiplus.h>

#include <array>

class CSettingContainer;
class CSilencePlayerDx;
class CSettingContainerTiveo;
class CStatusPanel;
class CWndTiveoMainSetting;

// Sent by the Vista endpoint library: wParam the code, lParam four 32-bit
// values.
const UINT WM_CALLBACK_MSG = 15673;

// Paints into a back buffer and copies it to the target on destruction.
class CMemDC : public CDC {
public:
    CMemDC(CDC* pDC, const CRect& rect);
    ~CMemDC() override;
    CMemDC(const CMemDC&) = delete;
    CMemDC& operator=(const CMemDC&) = delete;

private:
    CBitmap* m_pBitmap;
    CBitmap* m_pOldBitmap;
    CDC* m_pDC;
    CRect m_rect;
};

class CKestroAudioCenterDlg : public CSkinDialog, public CDevEventNotify, public CPageHost {
public:
    // The window and everything it opens read the skin, texts and folders
    // through the given context.
    CKestroAudioCenterDlg(CSkinContext& skin, CWnd* pParent);
    ~CKestroAudioCenterDlg() override;

    void ShowMainWindow();
    void HideMainWindow();
    void EnablePanels(BOOL bEnable);
    BOOL IsHookSwitchSupported() const { return m_bHookSwitchSupported; }
    void RedrawStatusPanel() override;
    int GetMasterVolume() const override { return m_nVolume; }
    BOOL IsMasterMuted() const override { return m_bMute; }
    void RefreshSettingContainers() override;
    void ExitApplication();
    int DoNotifyJackDetect();
    void ShowPowerWarning();
    int GetCurrentAppMode() const { return m_nAppMode; }
    CSettingContainer* GetMusicContainer() const { return m_pMusicContainer; }
    // The karaoke container's main page, or NULL.
    CWndTiveoMainSetting* GetKaraokeMainPage() const;
    int SwitchToTiveoTab();
    int SwitchToMusicTab();

    void OnAppModeButton(UINT nID);
    void ApplyAppModeTransition(int oldMode, int newMode);
    void OnSmartVolumeButton();
    void OnMuteButton();
    void OnHookSwitchButton();
    void OnTrayExit();
    void OnRemoteExit();
    int RunHotKeyPopup(int nFunction);
    void SelectMasterPreset(int i);
    void ApplySampleRateChoice(int i);
    void ApplyAnalogChannelChoice(int i);

    // CDevEventNotify
    void OnDeviceStateChanged() override;
    int OnCallbackNotify(int code, int p1, int p2, int p3, int p4) override;
    void OnSettingChanged(int item, CString text) override;
    void OnLockControls(BOOL lock) override;
    void OnConverterStateChanged() override;

    BOOL PreTranslateMessage(MSG* pMsg) override;

    // Whether a volume callback at tick count now still falls into the
    // burst that began at start.
    static BOOL IsWithinCallbackHoldOff(DWORD start, DWORD now);

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void PostNcDestroy() override;

    void OnPaint();
    BOOL OnEraseBkgnd(CDC* pDC);
    void OnDestroy();
    void OnTimer(UINT_PTR nIDEvent);
    void OnSysCommand(UINT nID, LPARAM lParam);
    LRESULT OnNcHitTest(CPoint point);
    void OnNcLButtonDown(UINT nHitTest, CPoint point);
    void OnNcLButtonUp(UINT nHitTest, CPoint point);
    void OnMove(int x, int y);
    void OnActivateApp(BOOL bActive, DWORD dwThreadID);
    void OnLButtonDown(UINT nFlags, CPoint point);
    void OnMouseMove(UINT nFlags, CPoint point);
    void OnLButtonUp(UINT nFlags, CPoint point);
    HCURSOR OnQueryDragIcon();
    LRESULT OnTrayNotification(WPARAM wParam, LPARAM lParam);

private:
    void CreateMasterVolumeControls();
    void CreateVolumeButtons();
    void CreateModeButtons();
    void CreateSettingContainers();
    // Moves the window so that it and its panels lie on the work area of
    // the nearest monitor; centred there on request.
    void KeepOnWorkArea(BOOL bCentre);
    void UpdateKnobImage();
    void DrawLabels(CDC* pDC);
    void RefreshMasterVolumeVista();
    void RefreshMasterVolumeXP();
    void OnVolumeSliderChangedVista(CMySlider* pSlider);
    void OnVolumeSliderChangedXP(CMySlider* pSlider);
    void OnLxiNotify(WPARAM code);
    // Before Vista, after the card mixer told of a change.
    void CheckMixer();
    int HandleAudioCallback(int code, const int values[4]);
    LRESULT OnDeviceChange(WPARAM wParam, LPARAM lParam);
    BOOL IsOurDevice(const DEV_BROADCAST_DEVICEINTERFACE_W* pInterface) const;
    void ConfirmSavePresetOnExit();
    BOOL IsDialogOpen() const;
    void RunMenuDialog(CDialog& dialog);
    void StartTimerOnce(UINT_PTR nID, UINT nElapse);
    void KillTimerIfRunning(UINT_PTR nID);
    void ApplyCheckedMode();
    void SetupSkinButton(CxSkinButton& button, UINT nID, const RECT& rc, const mainskinfiles::ButtonImages& images,
                         const CString& tip);
    // Hides the window when the card reports no auxiliary power and asks for
    // the warning; FALSE when the card has power or cannot be asked.
    BOOL WarnIfUnpowered();
    // Message 5141: keeps the card's S/PDIF encoder fed while it is on.
    void OnSpdifEncoderState(BOOL bEncoderOn);
    void DeleteSilencePlayer();
    // Message 1288 and the headphone announcement go on to the music side's
    // main page.
    void ForwardHeadphoneChange(WPARAM wParam, LPARAM lParam);

    // The main window's timers, each with the handle it runs under (0 while
    // it does not run).
    struct TimerHandle {
        UINT_PTR id;
        UINT_PTR handle;
    };
    UINT_PTR* TimerHandleOf(UINT_PTR nID);

    CSkinContext& m_skin;
    std::array<TimerHandle, 6> m_timers;
    // The volume callbacks' hold-off: the start of the open burst and
    // whether a call of it still waits for the flush timer.
    BOOL m_bCallbackBurst = FALSE;
    DWORD m_dwCallbackBurstStart = 0;
    BOOL m_bCallbackPending = FALSE;
    // Set by OnDestroy: later callback messages find no window to act on.
    BOOL m_bDialogDestroyed = FALSE;
    BOOL m_bPlaySilence = FALSE;
    CSilencePlayerDx* m_pSilencePlayer = nullptr;
    HICON m_hIcon = nullptr;
    HICON m_hSmallIcon = nullptr;
    BOOL m_bClosing = FALSE;
    CDialog* m_pOpenModalDialog = nullptr;
    CSystemTray m_trayIcon;
    CPoint m_ptNcPress;
    CRect m_rcNcPress;
    CTypedPtrArray<CPtrArray, CActivePanel*> m_panels;
    CStatusPanel* m_pStatusPanel = nullptr;
    CRect m_rcSettingContainer;
    CSettingContainer* m_pMusicContainer = nullptr;
    CSettingContainerTiveo* m_pKaraokeContainer = nullptr;
    CPellar_TiveoTab m_tabStrip;
    CMySlider m_knob;
    CMasterVolumeCtrlSet m_balance;
    Gdiplus::Image* m_pKnobNormal = nullptr;
    Gdiplus::Image* m_pKnobMuted = nullptr;
    Gdiplus::Image* m_pKnobSmartVolume = nullptr;
    CxSkinButton m_btnMute;
    BOOL m_bMixerOpen = FALSE;
    int m_nVolume = 0;
    int m_nBalance = 0;
    BOOL m_bMute = FALSE;
    BOOL m_bMuteInProgress = FALSE;
    CxSkinButton m_btnMovie;
    CxSkinButton m_btnMusic;
    CxSkinButton m_btnGame;
    CxSkinButton m_btnHifi;
    CxSkinButton m_btnHookSwitch;
    CxSkinButton m_btnSmartVolume;
    BOOL m_bHookSwitchSupported = FALSE;
    int m_nModeButtonShift = 0;
    CRect m_rcAppModeLabel;
    BOOL m_bSmartVolume = FALSE;
    int m_nAppMode = -1;
    BOOL m_bSavedUpmix = FALSE;
    BOOL m_bControlsEnabled = TRUE;
    BOOL m_bExitInProgress = FALSE;
    BOOL m_bSkipSavePrompt = FALSE;
    int m_nHotKeyFunction = -1;
    HDEVNOTIFY m_hDevNotify = nullptr;

    DECLARE_MESSAGE_MAP()
};
