// The MIXER tab of both setting containers: a row of vertical strips, one per
// source line of the card's mixer (before Vista) or recording endpoint (from
// Vista on), in a playback and a record view, and one per speaker channel
// with its trim level on the playback side.
#pragma once

#include "MixerLayout.h"
#include "MixerSkin.h"
#include "SkinObjects.h"
#include "SpkAdvanceFunc.h"
#include "VDeckFunc.h"

#include <afxcmn.h>

#include <mmsystem.h>

#include <memory>

#include <vdeck/RarezE8.h>

// Only declared here, while the members below hold these types in unique_ptr. The constructor and
// destructor must therefore be defined where both classes are complete, in a source file that
// includes their headers.
class CMySlider;
class CxSkinButton;

// Per-strip state lies in parallel arrays with a count beside them: one group for playback lines,
// one for record lines, one for Vista endpoints. An index k has to mean the same strip throughout
// a group, so a strip that is added, dropped or moved must change in each array of that group and
// in its count.
class CMixerPage : public CBaseWnd {
public:
    // Apart from the three page-wide buttons at 2380 to 2382, the values lie at least 20 apart. An
    // ID made of a base plus a strip index stays unique only while the index is below 20: 2200 +
    // 20 would already be ID_REC_SELECT.
    enum {
        ID_RESET = 2380,
        ID_TAB_PLAYBACK = 2381,
        ID_TAB_RECORD = 2382,
        ID_PLAY_VOLUME = 2050,
        ID_PLAY_BALANCE = 2080,
        ID_PLAY_MUTE = 2200,
        ID_CHANNEL_LEVEL = 2180,
        ID_REC_VOLUME = 2120,
        ID_REC_BALANCE = 2150,
        ID_REC_SELECT = 2220,
        ID_REC_MONITOR = 2320,
        ID_REC_ADVANCED = 2350,
        ID_EP_VOLUME = 2240,
        ID_EP_DEFAULT = 2260,
        ID_EP_MONITOR = 2280,
        ID_EP_ADVANCED = 2300,
    };
    enum { VIEW_NONE = 0, VIEW_PLAYBACK = 1, VIEW_RECORD = 2 };
    static constexpr int kMaxStrips = mixerlayout::kMaxStrips;
    static constexpr UINT_PTR kLoopbackToolId = 10;

    CMixerPage();
    ~CMixerPage() override;

    // The sub-panels the two views are drawn over; set before Create.
    void SetSubPanels(CDC* pGreen, CDC* pBrown);
    BOOL Create(LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd,
                UINT nID, void* pContext = nullptr) override;
    void ReloadSettings() override;
    void OnDeviceStateChanged() override;
    int OnCallbackNotify(int code, int p1, int p2, int p3, int p4) override;

    // FALSE does not imply the record view, since m_nView starts as VIEW_NONE; compare GetView()
    // with VIEW_RECORD for that.
    BOOL IsPlaybackView() const { return m_nView == VIEW_PLAYBACK; }
    int GetView() const { return m_nView; }
    int GetPlaybackCount() const { return m_nPlaybackCount; }
    int GetRecordCount() const { return m_nRecordCount; }
    // The card mixer's line behind record strip k.
    DWORD GetRecordLineId(int k) const { return k >= 0 && k < m_nRecordCount ? m_dwRecordId[k] : 0; }
    int GetChannelStripCount() const { return m_nChannelStrips; }
    int GetVistaCount() const { return m_nVistaCount; }
    // The record strip of the analog loopback source, -1 when there is none.
    int GetAltStrip() const { return m_nAltStrip; }

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // These handlers are not virtual: MFC reaches them through the message map, so a new one needs
    // its map entry too. WindowProc above sees a message before the map does.
    int OnCreate(LPCREATESTRUCT lpcs);
    void OnDestroy();
    void OnPaint();
    BOOL OnEraseBkgnd(CDC* pDC);
    void OnShowWindow(BOOL bShow, UINT nStatus);
    DECLARE_MESSAGE_MAP()

private:
    void BuildTabButtons();
    BOOL OpenMixer(LPCWSTR pszName);
    void BuildPlaybackStrips();
    void BuildRecordStrips();
    void BuildVistaRecordStrips();
    void ReleaseVistaEndpoints();
    void DestroyStripControls();
    void DestroyVistaControls();
    void RebuildChannelLevels();
    void RefreshChannelLevels();
    void ResetChannelLevels();
    void RefreshSliders();
    void RefreshButtons();
    void RefreshVistaVolumes();
    void RefreshVistaMonitors();
    void RefreshVistaDefaults();
    void RefreshVistaActivation();
    void ApplyView();
    void RedrawBackground();
    void PaintStrips(CDC* pDC);
    void ResetPlaybackVolumes();
    void ResetRecordVolumes();
    void ResetVistaRecordVolumes();
    BOOL OnStripButton(UINT nID);
    void OnSliderChanged(CMySlider* pSlider);
    BOOL HasAdvancedUnits(VDECKHANDLE handle);
    void ApplyMicRule(BOOL bRuleFirst);
    void InvalidateLed(BOOL bRecordView, int k);
    void AddLoopbackTool(const RECT& rcCaption);
    void RelayToLoopbackTool(UINT message, WPARAM wParam, LPARAM lParam);

    // The three factories hand ownership to the caller. A result that is not stored in one of the
    // members below takes its control object with it at once.
    std::unique_ptr<CMySlider> NewVolumeSlider(UINT nID, POINT strip, BOOL bRecord, CDC* pBackground);
    std::unique_ptr<CMySlider> NewBalanceSlider(UINT nID, POINT strip, CDC* pBackground);
    std::unique_ptr<CxSkinButton> NewStripButton(UINT nID, RECT rc, CMixerSkin::Button off, CMixerSkin::Button on,
                                                 LPCWSTR tipKey, CDC* pBackground);

    BOOL m_bVista = FALSE;
    mixerlayout::StripOrigin m_origin{};
    BOOL m_bVisible = FALSE;
    RECT m_rcPageArea{};
    // Raw pointers: unlike the two bitmaps below, these DCs are not freed with the members, and
    // they must stay valid for as long as the page draws from them.
    CDC* m_pGreenDC = nullptr;
    CDC* m_pBrownDC = nullptr;
    std::unique_ptr<Gdiplus::Bitmap> m_pGreenPanel;
    std::unique_ptr<Gdiplus::Bitmap> m_pBrownPanel;
    int m_nView = VIEW_NONE;
    std::unique_ptr<CxSkinButton> m_pReset;
    std::unique_ptr<CxSkinButton> m_pTabPlayback[2];
    std::unique_ptr<CxSkinButton> m_pTabRecord[2];
    // Owns the shared bitmaps that GetImage hands out as raw pointers. Members are destroyed in
    // reverse order, so the strip controls declared below go before these images do; keep that
    // order if a control holds on to one.
    CMixerSkin m_skin;
    CSpkAdvanceFunc m_spk;
    int m_nChannelStrips = 0;
    std::unique_ptr<CMySlider> m_pChannel[CSpkAdvanceFunc::CHANNELS];

    int m_nVistaCount = 0;
    CString m_strVistaName[kMaxStrips];
    // Two entries for each possible strip, unlike the arrays around it, so its index runs up to
    // kMaxStrips * 2 - 1.
    CString m_strVistaRow[kMaxStrips * 2];
    BOOL m_bVistaAdvanced[kMaxStrips] = {};
    VDECKHANDLE m_hVista[kMaxStrips] = {};
    int m_nVistaFormFactor[kMaxStrips] = {};
    GUID m_guidVista[kMaxStrips] = {};
    std::unique_ptr<CMySlider> m_pVistaVolume[kMaxStrips];
    std::unique_ptr<CxSkinButton> m_pVistaDefault[kMaxStrips];
    std::unique_ptr<CxSkinButton> m_pVistaMonitor[kMaxStrips];
    std::unique_ptr<CxSkinButton> m_pVistaAdvanced[kMaxStrips];
    CVistaRecordFunc m_names;

    // A plain winmm handle: destroying the member does not close it, and overwriting it while open
    // would lose the device.
    HMIXER m_hMixer = nullptr;
    // Bounds the valid entries of the record arrays; GetRecordLineId answers 0 from this index on.
    int m_nRecordCount = 0;
    DWORD m_dwRecordId[kMaxStrips] = {};
    DWORD m_dwRecordType[kMaxStrips] = {};
    CString m_strRecordName[kMaxStrips];
    CString m_strRecordLabel[kMaxStrips];
    std::unique_ptr<CMySlider> m_pRecVolume[kMaxStrips];
    std::unique_ptr<CMySlider> m_pRecBalance[kMaxStrips];
    std::unique_ptr<CxSkinButton> m_pRecSelect[kMaxStrips];
    std::unique_ptr<CxSkinButton> m_pRecMonitor[kMaxStrips];
    std::unique_ptr<CxSkinButton> m_pRecAdvanced[kMaxStrips];
    int m_nPlaybackCount = 0;
    DWORD m_dwPlaybackId[kMaxStrips] = {};
    DWORD m_dwPlaybackType[kMaxStrips] = {};
    CString m_strPlaybackName[kMaxStrips];
    CString m_strPlaybackLabel[kMaxStrips];
    std::unique_ptr<CMySlider> m_pPlayVolume[kMaxStrips];
    std::unique_ptr<CMySlider> m_pPlayBalance[kMaxStrips];
    std::unique_ptr<CxSkinButton> m_pPlayMute[kMaxStrips];
    int m_nAltStrip = -1;
    // The loopback strip's caption explains itself in a tip, relayed by hand
    // so that it answers only in the record view.
    CToolTipCtrl m_toolTip;
    // m_toolTip is constructed with the page but has no window until its own Create has succeeded.
    BOOL m_bToolTipCreated = FALSE;
    RECT m_rcTool{};
    CFont m_fontLongChannel;
    CFont m_fontEndpoint;
    // Room for 259 characters and the terminating null.
    WCHAR m_szMixerName[MAX_PATH] = {};
};
