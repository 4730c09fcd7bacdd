// The status panel that sits above the main window: the karaoke preset, the
// equalizer preset, the output, the master volume and a ten-band level meter;
// the main window's close, minimise and information buttons, a web link and
// the arrow that slides it open. It also keeps the application mode: the
// mode files it loads and the user's settings it keeps meanwhile.
#pragma once

#include <afxwin.h>

#include "DevEvent.h"
#include "SkinButton.h"
#include "SkinDialog.h"

#include <gdiplus.h>

#include <memory>

// Where the panel draws its rows and its meter ("Status\Position.ini" [POS]).
struct CStatusLayout {
    POINT ptVolume = {83, 90};
    POINT ptDspMode = {120, 95};
    POINT ptEqEffect = {120, 160};
    POINT ptOutputDevice = {120, 206};
    RECT rcSpectrum = {170, 48, 490, 235};
};

// How the panel follows the main window (the skin's "Position.ini").
struct CPanelPlacement {
    int nExpandHeight = 253;
    POINT ptOffset = {7, 11};
};

// "x,y" with both numbers above 0; otherwise FALSE and *pt is left alone.
BOOL ParsePanelPoint(const CString& text, POINT* pt);
// Exactly four numbers separated by commas; otherwise FALSE and *rc is left
// alone.
BOOL ParsePanelRect(const CString& text, RECT* rc);
// Missing keys and malformed values keep what *pLayout holds.
void ReadStatusLayout(LPCWSTR lpszIniPath, CStatusLayout* pLayout);
void ReadPanelPlacement(LPCWSTR lpszIniPath, CPanelPlacement* pPlacement);

// The ten-band level meter the panel draws: whole decibels -40..0 from the
// engine's 16.16 values, rows from the bottom, lit where a band is louder
// than the row's threshold.
class CLevelMeter {
public:
    enum { BANDS = 10, MIN_DB = -40, TOP_FREE = 28, LIT_ROWS = 20 };

    CLevelMeter();
    ~CLevelMeter();
    CLevelMeter(const CLevelMeter&) = delete;
    CLevelMeter& operator=(const CLevelMeter&) = delete;

    // Nothing is drawn before the meter is bound to its window.
    void Bind(CWnd* pOwner, const RECT& rc);
    // Reads the engine's levels; invalidates the meter when a whole-decibel
    // level changed. A failed read changes nothing.
    void Update();
    // TRUE when a whole-decibel level changed.
    BOOL SetLevels(const int raw[BANDS]);
    int GetLevel(int nBand) const { return m_nLevels[nBand]; }
    void Draw(Gdiplus::Graphics* pGraphics) const;

    // 16.16 decibels to whole decibels, toward zero, within -40..0.
    static int LevelFromFixed(int raw);
    // Rows the rectangle holds; 0 when it is too low for one pixel a row.
    static int CountRows(const RECT& rc);
    // The segment of bar nBar in row nRow (0 the bottom row).
    static RECT SegmentRect(const RECT& rc, int nBar, int nRow);
    static BOOL IsLit(int nLevel, int nRow) { return nLevel > MIN_DB + 2 * nRow; }

private:
    CWnd* m_pOwner = nullptr;
    RECT m_rc = {};
    int m_nLevels[BANDS] = {};
    std::unique_ptr<Gdiplus::SolidBrush> m_pUnlitBrush;
};

class CStatusPanel : public CActivePanel, public CDevEventNotify {
public:
    enum { IDD = 150 };
    enum { ID_INFORMATION = 1060, ID_CLOSE = 1001, ID_MINIMIZE = 1002, ID_EXPAND = 1003, ID_WEBLINK = 1004 };
    enum { TIMER_METER = 256 };

    explicit CStatusPanel(CWnd* pParent);
    ~CStatusPanel() override;

    void InvalidatePanel(BOOL bErase);
    void SetSmartVolume(BOOL bOn);
    void SetExpanded(BOOL bExpand);
    BOOL IsExpanded() const { return m_bExpanded; }
    const CPanelPlacement& GetPlacement() const { return m_placement; }
    const CStatusLayout& GetLayout() const { return m_layout; }
    const CString& GetWebAddress() const { return m_strWebAddress; }

    // Selects, re-applies (bForce) or, for the current mode again, leaves an
    // application mode; writes APP_MODE.
    void SelectAppMode(int nMode, BOOL bForce);
    int GetCurrentAppMode() const { return m_nAppMode; }
    // The mode file for the mode and speaker configuration, empty for none.
    static CString GetAppModeFileName(int nMode, int nSpeakerConfig);

    // CActivePanel
    void OnParentMoved(int x, int y, int cx, int cy) override;
    void MoveParentTo(LPRECT rcPanel) override;
    void RefreshStatus() override;

    // CDevEventNotify
    void OnDeviceStateChanged() override;
    void OnOutputModeChanged(int mode) override;
    void OnDspFunctionChanged() override;
    void OnSettingChanged(int item, CString text) override;
    void OnStatusItemChanged(int item, CString text) override;
    void OnConverterStateChanged() override;

    BOOL PreTranslateMessage(MSG* pMsg) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

    void OnPaint();
    BOOL OnEraseBkgnd(CDC* pDC);
    void OnTimer(UINT_PTR nIDEvent);
    void OnDestroy();

private:
    void ApplyAppMode(BOOL bFirstSelection);
    void RestoreUserParams();
    void ReadAppModeAtStart();
    void CreateButtons();
    void SetupButton(CxSkinButton& button, UINT nID, const RECT& rc, LPCWSTR normal, LPCWSTR down, LPCWSTR over,
                     LPCWSTR icon, const CString& tip);
    void SetArrowIcon();
    void StayBehindMainWindow();
    void ReadWebAddress();
    // Paints what is waiting, so the windows uncovered by a move do not stay
    // blank; never from inside itself.
    void PumpPaintMessages(BOOL bStopAtParent);
    void DrawStatus(Gdiplus::Graphics* pGraphics);
    void DrawConverterScreen(Gdiplus::Graphics* pGraphics);
    void DrawVolume(Gdiplus::Graphics* pGraphics, int nVolume, BOOL bMute);
    void DrawPresetRow(Gdiplus::Graphics* pGraphics);
    void DrawOutputRow(Gdiplus::Graphics* pGraphics);
    void DrawBackgroundImage(LPCWSTR name, int x, int y);

    // The main window the panel follows; the panel is not owned by it, so
    // that it can stand behind it.
    CWnd* m_pMainWindow = nullptr;
    BOOL m_bHiddenWithMain = FALSE;
    CxSkinButton m_btnInformation;
    CxSkinButton m_btnClose;
    CxSkinButton m_btnMinimize;
    CxSkinButton m_btnExpand;
    CxSkinButton m_btnWebLink;
    CString m_strWebAddress;
    CLevelMeter m_meter;
    BOOL m_bExpanded = FALSE;
    CPanelPlacement m_placement;
    CStatusLayout m_layout;
    RECT m_rcParent = {};
    RECT m_rcStatus = {67, 67, 462, 267};
    UINT_PTR m_nMeterTimer = 0;
    std::unique_ptr<Gdiplus::Image> m_pVolumeFilled;
    std::unique_ptr<Gdiplus::Image> m_pVolumeEmpty;
    std::unique_ptr<Gdiplus::Image> m_pSmartVolumeLine;
    BOOL m_bSmartVolumeLineLoaded = FALSE;
    BOOL m_bSmartVolume = FALSE;
    int m_nVolumeRange = 100;
    int m_nVolumeMin = 0;
    std::unique_ptr<Gdiplus::Image> m_pConverterScreen;
    CString m_strEqName;
    BOOL m_bSpdifActive = FALSE;
    BOOL m_bAnalogActive = TRUE;
    int m_nAppMode = -1;
    BOOL m_bPumpingPaint = FALSE;

    DECLARE_MESSAGE_MAP()
};
