// The advanced settings of one record source: its extra switches as check
// buttons, each written at once. CMixerProperty lists the switches of a line
// of the card's mixer (before Vista); CMixerPropertyVistaUnit the units the
// endpoint library reports for a recording endpoint (from Vista on). Both
// run modally on the skinned message box's window and close button.
#pragma once

#include "DevEvent.h"
#include "MessageDlg.h"
#include "MixerPropertyRows.h"

#include <mmsystem.h>

#include <memory>

#include <vdeck/RarezE8.h>

class CMixerProperty : public CMessageDlg {
public:
    enum { ID_FIRST_SWITCH = 2620 };

    explicit CMixerProperty(CWnd* pParent = nullptr);
    ~CMixerProperty() override;

    BOOL OnInitDialog() override;
    // Gets or sets the single value of control nSlot of the line; FALSE (and
    // the dialog's mixer handle closed) when the line is gone.
    BOOL AccessControl(BOOL bSet, int nSlot, int* pnValue);

    // Set by the page before DoModal.
    DWORD m_dwDstType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
    DWORD m_dwLineId = 0;
    DWORD m_dwComponentType = 0;
    WCHAR m_szMixerName[MAX_PATH] = {};

    int m_nControlCount = 0;
    CFont m_font;
    struct Slot {
        BOOL bShown = FALSE;
        CString strLabel;
        RECT rcLabel{};
        int nButtonId = 0;
        MIXERCONTROLW control{};
        std::unique_ptr<CxSkinButton> pButton;
    };
    Slot m_slots[mixerproperty::kMaxControlSlots];
    HMIXER m_hMixer = nullptr;

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnPaint();
    HBRUSH OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor);
    void OnDestroy();

private:
    BOOL BuildRows();
    void RefreshChecks();

    DECLARE_MESSAGE_MAP()
};

class CMixerPropertyVistaUnit : public CMessageDlg, public CDevEventNotify {
public:
    enum { ID_FIRST_UNIT = 3000 };

    explicit CMixerPropertyVistaUnit(CWnd* pParent = nullptr);
    ~CMixerPropertyVistaUnit() override;

    BOOL OnInitDialog() override;
    // The endpoint library's monitoring-and-units change: the checks follow.
    int OnCallbackNotify(int code, int p1, int p2, int p3, int p4) override;
    // The row label of unit slot i.
    CString GetLabel(int i) const;

    int m_nUnitCount = 0;
    // Set by the page before DoModal.
    VDECKHANDLE m_hEndpoint = nullptr;
    int m_nFormFactor = -1;
    struct Slot {
        int nButtonId = 0;
        BOOL bShown = FALSE;
        CString strName;
        RECT rcLabel{};
        std::unique_ptr<CxSkinButton> pButton;
    };
    Slot m_slots[mixerproperty::kMaxUnitSlots];
    CFont m_font;

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnPaint();
    HBRUSH OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor);
    void OnDestroy();

private:
    void RefreshChecks();

    DECLARE_MESSAGE_MAP()
};
