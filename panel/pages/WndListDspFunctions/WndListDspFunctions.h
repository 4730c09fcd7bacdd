// The output settings beside the speaker test: the system input (Vista and
// later), the S/PDIF sample rate, the analog output channels and the S/PDIF
// out switch. After every output change it switches off the DSP functions
// the new output does not allow and tells its parent page and the listeners.
#pragma once

#include "SkinButton.h"
#include "SkinObjects.h"

#include <gdiplus.h>

#include <memory>

class COutputDspStatusList;
class CxSkinComboBox;

// Posted to the parent page: wParam 210 after the analog output changed,
// 201 with lParam 2425 after a system-input change put saved states back.
#define WM_DSPLIST_NOTIFY (WM_USER + 200)

class CWndListDspFunctions : public CBaseWnd {
public:
    enum {
        kAnalogOutId = 2401,
        kSystemInputId = 2406,
        kInformationId = 2407,
        kSampleRateId = 2428,
        kSpdifOutId = 2431,
        kNotifyAnalogOut = 210,
        kNotifyRestored = 201,
        kSpeakerTestFunction = 2425,
    };
    // The DSP functions this page keeps consistent with the output, as bits.
    enum {
        FUNC_SHIFTER = 1,
        FUNC_PLIIX = 2,
        FUNC_NEO_PC = 4,
        FUNC_DOLBY_HEADPHONE = 8,
        FUNC_DOLBY_VIRTUAL_SPEAKER = 16,
    };

    CWndListDspFunctions();
    ~CWndListDspFunctions() override;

    void ReloadSettings() override;
    void OnDeviceStateChanged() override;
    void OnDriverNotify() override;

    // After a jack change: which analog outputs are offered, and the current.
    void UpdateJackList();
    // Selects list position i and applies it as a user's choice would,
    // without the registry record.
    void SelectJack(int nPosition);

    // The functions that may stay on before Vista for an analog output type.
    static int KeptFunctionsBeforeVista(int nOutputType);
    // The output code a system input's states are kept under.
    static int OutputCode(int nSpdifMode, int nOutputType);
    // Records the analog-out choice for other programs in the current user's
    // registry: FPAutoDetect 0 only where the key exists, then ChannelSetting.
    static void RecordChannelSetting(int nPosition);

    CxSkinComboBox* GetAnalogOutList() const { return m_pAnalogOut.get(); }
    CxSkinComboBox* GetSampleRateList() const { return m_pSampleRate.get(); }
    CxSkinComboBox* GetSystemInputList() const { return m_pSystemInput.get(); }
    CxSkinButton& GetSpdifOutSwitch() { return m_btnSpdifOut; }

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    // The information box runs modally; a test may watch it.
    virtual void ShowAudioInputNotice();

    int OnCreate(LPCREATESTRUCT lpcs);
    void OnDestroy();
    void OnPaint();

private:
    void CreateSystemInput(int nTop);
    void CreateSampleRate(int nTop);
    void CreateAnalogOut(int nTop);
    void CreateSpdifOut(int nTop);
    void BuildOutputStatus();
    void SetAnalogOutColours();
    BOOL OnAnalogOutSelected(int nPosition);
    void OnSystemInputSelected(int nIndex);
    void OnSampleRateSelected(int nItem);
    void OnSpdifOutClicked();
    void SyncAnalogOut();
    void SyncSampleRate();
    void SelectRememberedRate();
    void RefreshDspFunctions();
    COutputDspStatusList* StatusOf(int nIndex) const;
    void DrawTitle(CDC* pDC, LPCWSTR key, int nTop, int nLeft);

    std::unique_ptr<CxSkinComboBox> m_pSystemInput;
    std::unique_ptr<CxSkinComboBox> m_pSampleRate;
    std::unique_ptr<CxSkinComboBox> m_pAnalogOut;
    CxSkinButton m_btnSpdifOut;
    CxSkinButton m_btnInformation;
    int m_nSystemInput = -1;
    int m_nAnalogPosition = -1;
    int m_nOutputType = -1;
    DWORD m_dwRememberedRate = 0;
    BOOL m_bFrontPanelReadable = FALSE;
    BOOL m_bVista = FALSE;
    std::unique_ptr<COutputDspStatusList[]> m_pOutputStatus;
    int m_nOutputStatusCount = 0;
    std::unique_ptr<Gdiplus::Bitmap> m_pBackground;
    CDC m_dcSaved;
    CBitmap m_bmpSaved;
    HGDIOBJ m_hOldSaved = nullptr;
    CFont m_fontTitle;
    // Title tops for the four blocks (system input, rate, analog, S/PDIF).
    int m_nTitleTops[4] = {};

    DECLARE_MESSAGE_MAP()
};
