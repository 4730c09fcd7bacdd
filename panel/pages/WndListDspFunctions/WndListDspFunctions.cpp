/*
 * Lets the user pick the system input, sample rate, analog output and S/PDIF output, and keeps the
 * sound functions in step with those choices. OnCreate builds the lists and ReloadSettings brings
 * the output and rate controls in line with the device. A list choice arrives in OnCommand, is
 * tried on the device first and stored in the members only when taken; a refused one puts the old
 * row back. Changes of input or analog output also run RefreshDspFunctions, which settles the
 * functions for the new route, and events and posted messages tell the rest of the program. The
 * system input list exists only from Vista on.
 */
#include "WndListDspFunctions.h"

#include "DevEvent.h"
#include "DlgAudioInputNotice.h"
#include "DrawHelpers.h"
#include "DriverInstance2.h"
#include "DspFuncSupport.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "OutputDspStatus.h"
#include "PageSkinFiles.h"
#include "SkinComboBox.h"
#include "SkinImage.h"
#include "TiveoMusicHandler.h"

namespace {

const wchar_t kChannelConfigKey[] = L"Software\\DezirAD\\ChannelConfig\\";
const COLORREF kWhite = RGB(255, 255, 255);
const COLORREF kGrey = RGB(128, 128, 128);
// The output codes each system input keeps states for.
const int kStatusCodes[] = {256, 257, 258, 259, 260, 512, 513};
const LPCWSTR kTitleKeys[4] = {L"IDS_DSP_FUNC_TITLE_System_Input", L"IDS_DSP_FUNC_TITLE_Sample_Rate",
                               L"IDS_DSP_FUNC_TITLE_Analog_Out", L"IDS_DSP_FUNC_TITLE_SPDIF_Out"};

// nBit is matched against the mask of KeptFunctionsBeforeVista, while nCode goes to
// checkDspFunctionAllowed, which is used from Vista on. pAccess reads into pValue when bSet is
// FALSE and writes from it when TRUE.
struct DspFunction {
    int nBit;
    BOOL (*pAccess)(BOOL bSet, DWORD* pValue);
    int nCode;
};
// In the order the functions are checked.
const DspFunction kFunctions[] = {
    {CWndListDspFunctions::FUNC_SHIFTER, CDspFuncSupport::accessVirtualSpeakerEnable, DSP_FUNC_VIRTUAL_SPEAKER},
    {CWndListDspFunctions::FUNC_PLIIX, CDspFuncSupport::accessPLIIxEnable, DSP_FUNC_PLIIX},
    {CWndListDspFunctions::FUNC_NEO_PC, CDspFuncSupport::accessDTSNeoPCEnable, DSP_FUNC_NEO_PC},
    {CWndListDspFunctions::FUNC_DOLBY_HEADPHONE, CDspFuncSupport::accessDolbyHeadphoneEnable, DSP_FUNC_DOLBY_HEADPHONE},
    {CWndListDspFunctions::FUNC_DOLBY_VIRTUAL_SPEAKER, CDspFuncSupport::accessDolbyVirtualSpeakerEnable,
     DSP_FUNC_DOLBY_VIRTUAL_SPEAKER},
};

}  // namespace

BEGIN_MESSAGE_MAP(CWndListDspFunctions, CBaseWnd)
ON_WM_CREATE()
ON_WM_DESTROY()
ON_WM_PAINT()
END_MESSAGE_MAP()

CWndListDspFunctions::CWndListDspFunctions() = default;

// Puts the DC's first bitmap back. The members are destroyed after this body, and GDI would not
// delete m_bmpSaved while it is still selected.
CWndListDspFunctions::~CWndListDspFunctions() {
    if (m_hOldSaved != nullptr)
        ::SelectObject(m_dcSaved.GetSafeHdc(), m_hOldSaved);
}

// ---------------------------------------------------------------- rules

int CWndListDspFunctions::KeptFunctionsBeforeVista(int nOutputType) {
    // Type 0 keeps Dolby Headphone and type 1 Dolby Virtual Speaker, never both. An unknown type
    // keeps nothing, and RefreshDspFunctions then switches all five functions off.
    switch (nOutputType) {
    case 0:
        return FUNC_SHIFTER | FUNC_PLIIX | FUNC_NEO_PC | FUNC_DOLBY_HEADPHONE;
    case 1:
        return FUNC_SHIFTER | FUNC_PLIIX | FUNC_NEO_PC | FUNC_DOLBY_VIRTUAL_SPEAKER;
    case 2:
    case 3:
    case 4:
        return FUNC_SHIFTER | FUNC_PLIIX | FUNC_NEO_PC;
    default:
        return 0;
    }
}

// The two encoded S/PDIF modes outrank the analog type: mode 16 gives the Dolby Digital code
// whatever nOutputType is. Other modes, such as 0 and 256, leave the choice to the type.
int CWndListDspFunctions::OutputCode(int nSpdifMode, int nOutputType) {
    if (nSpdifMode == 16)
        return OUTPUT_CODE_SPDIF_DOLBY_DIGITAL;
    if (nSpdifMode == 32)
        return OUTPUT_CODE_SPDIF_DTS;
    return OutputTypeToCode(nOutputType);
}

// The first value is written only if the key exists already, while the second creates the key if
// needed, so on a profile without the key ChannelSetting alone is written. OnCommand calls this
// after the device has taken the output, so a failed write loses only the record.
void CWndListDspFunctions::RecordChannelSetting(int nPosition) {
    const DWORD zero = 0;
    HKEY hKey = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kChannelConfigKey, 0, KEY_SET_VALUE, &hKey) == ERROR_SUCCESS) {
        ::RegSetValueExW(hKey, L"FPAutoDetect", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof zero);
        ::RegCloseKey(hKey);
    }
    const DWORD position = static_cast<DWORD>(nPosition);
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, kChannelConfigKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hKey,
                          nullptr) == ERROR_SUCCESS) {
        ::RegSetValueExW(hKey, L"ChannelSetting", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&position),
                         sizeof position);
        ::RegCloseKey(hKey);
    }
}

// ---------------------------------------------------------------- creation

int CWndListDspFunctions::OnCreate(LPCREATESTRUCT lpcs) {
    if (CBaseWnd::OnCreate(lpcs) == -1)
        return -1;
    m_bVista = IsOSVistaOrLater();
    CreateMemDC();
    m_pBackground.reset(LoadImageFile(SkinContextOf(this).SkinFilePath(pageskinfiles::kSubPanels[0])));
    CRect client;
    GetClientRect(&client);
    // The window's own pixels, the page's starting background.
    CClientDC dc(this);
    m_dcSaved.CreateCompatibleDC(&dc);
    // Made from the window's DC, since a new memory DC holds a monochrome bitmap and would hand
    // out another one.
    m_bmpSaved.CreateCompatibleBitmap(&dc, client.Width(), client.Height());
    m_hOldSaved = ::SelectObject(m_dcSaved.GetSafeHdc(), m_bmpSaved.GetSafeHandle());
    if (m_pBackgroundDC != nullptr)
        m_dcSaved.BitBlt(0, 0, client.Width(), client.Height(), m_pBackgroundDC, 0, 0, SRCCOPY);
    SkinContextOf(this).CreateSkinFont(m_fontTitle, 84);

    CTiveoMusicHandler::GetInstance()->BuildSwitchLists();
    if (m_bVista) {
        m_nTitleTops[0] = 14;
        CreateSystemInput(32);
        m_nTitleTops[1] = 66;
        CreateSampleRate(82);
        m_nTitleTops[2] = 116;
        CreateAnalogOut(132);
        m_nTitleTops[3] = 166;
        CreateSpdifOut(162);
    } else {
        m_nTitleTops[0] = -1;
        m_nTitleTops[1] = 20;
        CreateSampleRate(36);
        m_nTitleTops[2] = 70;
        CreateAnalogOut(86);
        m_nTitleTops[3] = 120;
        CreateSpdifOut(116);
    }
    BuildOutputStatus();
    ReloadSettings();
    return 0;
}

// Rows follow the index order of CDspFuncSupport, so a row number can be passed straight to
// setVistaSpeakerChannelIndex and compared with m_nSystemInput. The channel value sits in the item
// data.
void CWndListDspFunctions::CreateSystemInput(int nTop) {
    m_pSystemInput = CreateSkinComboBox(kSystemInputId, CRect(23, nTop, 186, nTop + 20));
    const int count = CDspFuncSupport::getVistaSpeakerChannelCount();
    for (int i = 0; i < count; ++i) {
        const int value = CDspFuncSupport::getVistaSpeakerChannelValue(i);
        CString name;
        CDspFuncSupport::getChannelName(&name, value);
        const int row = m_pSystemInput->AddString(name);
        m_pSystemInput->SetItemData(row, static_cast<DWORD_PTR>(value));
    }
    m_nSystemInput = CDspFuncSupport::getVistaSpeakerChannelIndex();
    m_pSystemInput->SetCurSel(m_nSystemInput);

    const CRect rc(188, nTop, 211, nTop + 20);
    m_btnInformation.Create(L"", WS_CHILD | WS_VISIBLE, rc, this, kInformationId);
    m_btnInformation.SetSkin(SkinContextOf(this).SkinFilePath(pageskinfiles::kDspListInformation), L"", L"", L"", L"",
                             L"", 1, 0, 0);
    m_btnInformation.SetToolTipText(SkinContextOf(this).GetStringByKey(L"IDS_INFORMATION_TITLE"));
    m_btnInformation.UpdateBgDC(&m_dcSaved, rc.left, rc.top);
}

// Entries whose name or value can't be read are left out, so rows may not match the handler's
// indexes: if entry 1 of 3 fails, entry 2 is added as the second row. The rate is therefore kept
// as item data and looked up there. The selection is left to SyncSampleRate.
void CWndListDspFunctions::CreateSampleRate(int nTop) {
    m_pSampleRate = CreateSkinComboBox(kSampleRateId, CRect(23, nTop, 209, nTop + 20));
    CTiveoMusicHandler* pHandler = CTiveoMusicHandler::GetInstance();
    for (int i = 0; i < pHandler->GetSampleRateCount(); ++i) {
        CString name;
        DWORD value = 0;
        if (!pHandler->GetSampleRateName(name, i) || !pHandler->GetSampleRateValue(value, i))
            continue;
        const int row = m_pSampleRate->AddString(name);
        m_pSampleRate->SetItemData(row, value);
    }
}

// Each entry gets a row even when its item is missing (type -1), because the other methods use the
// row number as the handler's position. With type and position stored here, the SyncAnalogOut call
// that follows in ReloadSettings finds no change and posts nothing, unless the device has moved on
// in between.
void CWndListDspFunctions::CreateAnalogOut(int nTop) {
    m_pAnalogOut = CreateSkinComboBox(kAnalogOutId, CRect(23, nTop, 209, nTop + 20));
    m_pAnalogOut->ResetContent();
    int frontPanel = 0;
    // Remembered so that OnAnalogOutSelected leaves the front panel alone on a device that could
    // not report it here.
    m_bFrontPanelReadable = CDriverInstance2::GetInstance()->GetFrontPanelEnable(&frontPanel);
    CTiveoMusicHandler* pHandler = CTiveoMusicHandler::GetInstance();
    for (int i = 0; i < pHandler->GetAnalogChannelCount(); ++i) {
        CString name;
        const TIVEO_ANALOG_CHANNEL_ITEM* pItem = nullptr;
        pHandler->GetAnalogChannelName(name, i);
        pHandler->GetAnalogChannelItem(&pItem, i);
        const int row = m_pAnalogOut->AddString(name);
        m_pAnalogOut->SetItemData(row, static_cast<DWORD_PTR>(pItem != nullptr ? pItem->nOutputType : -1));
        m_pAnalogOut->SetItemFlags(row, pHandler->IsAnalogChannelAvailable(i) ? 1 : 0);
    }
    SetAnalogOutColours();
    m_nOutputType = CDspFuncSupport::getAnalogChannelIndex();
    m_nAnalogPosition = pHandler->FindAnalogChannelIndex(m_nOutputType);
    m_pAnalogOut->SetCurSel(m_nAnalogPosition);
}

void CWndListDspFunctions::CreateSpdifOut(int nTop) {
    const CRect rc(23, nTop, 45, nTop + 22);
    m_btnSpdifOut.Create(L"", WS_CHILD | WS_VISIBLE, rc, this, kSpdifOutId);
    m_btnSpdifOut.SetSkin(L"", SkinContextOf(this).SkinFilePath(pageskinfiles::kCheckUnchecked), L"",
                          SkinContextOf(this).SkinFilePath(pageskinfiles::kCheckOver), L"", L"", -1, -1, -1);
    m_btnSpdifOut.SetCheckedImages(SkinContextOf(this).SkinFilePath(pageskinfiles::kCheckChecked), L"",
                                   SkinContextOf(this).SkinFilePath(pageskinfiles::kCheckCheckedOver), L"");
    m_btnSpdifOut.UpdateBgDC(&m_dcSaved, rc.left, rc.top);
}

// Gives each system input its own list, with one record per code in kStatusCodes; before Vista a
// single list serves. Once the lists exist a further call changes nothing, so saved states survive
// it.
void CWndListDspFunctions::BuildOutputStatus() {
    if (m_pOutputStatus != nullptr)
        return;
    m_nOutputStatusCount = m_bVista ? CDspFuncSupport::getVistaSpeakerChannelCount() : 1;
    if (m_nOutputStatusCount <= 0)
        return;
    m_pOutputStatus = std::make_unique<COutputDspStatusList[]>(m_nOutputStatusCount);
    for (int i = 0; i < m_nOutputStatusCount; ++i) {
        for (int code : kStatusCodes) {
            auto pRecord = std::make_unique<COutputDspStatus>(code);
            // The list owns the record once Add returns true; a refused one is freed by its
            // unique_ptr.
            if (m_pOutputStatus[i].Add(pRecord.get()))
                pRecord.release();
        }
    }
}

void CWndListDspFunctions::OnDestroy() {
    CBaseWnd::OnDestroy();
    for (std::unique_ptr<CxSkinComboBox>* ppList : {&m_pSystemInput, &m_pSampleRate, &m_pAnalogOut}) {
        if (*ppList != nullptr) {
            (*ppList)->DestroyWindow();
            ppList->reset();
        }
    }
}

// ---------------------------------------------------------------- state

void CWndListDspFunctions::ReloadSettings() {
    SyncAnalogOut();
    m_btnSpdifOut.SetCheck(CDspFuncSupport::getSpdifOutputMode() != 0 ? BST_CHECKED : BST_UNCHECKED);
    SyncSampleRate();
    if (GetSafeHwnd())
        Invalidate(FALSE);
}

void CWndListDspFunctions::OnDeviceStateChanged() {
    SyncAnalogOut();
}

// Follows an input changed elsewhere. Unlike OnSystemInputSelected it neither saves nor restores
// function states, and the comparison with the stored index stops a notification without a change
// before any refresh or event.
void CWndListDspFunctions::OnDriverNotify() {
    if (!m_bVista || m_pSystemInput == nullptr)
        return;
    const int index = CDspFuncSupport::getVistaSpeakerChannelIndex();
    if (index == m_nSystemInput)
        return;
    m_nSystemInput = index;
    m_pSystemInput->SetCurSel(index);
    RefreshDspFunctions();
    CDevEventInstance::GetInstance()->FireSettingChanged(nullptr, -1, CString());
}

COutputDspStatusList* CWndListDspFunctions::StatusOf(int nIndex) const {
    // An unreadable system input (-1) has no states kept.
    if (m_pOutputStatus == nullptr || nIndex < 0 || nIndex >= m_nOutputStatusCount)
        return nullptr;
    return &m_pOutputStatus[nIndex];
}

void CWndListDspFunctions::SetAnalogOutColours() {
    CTiveoMusicHandler* pHandler = CTiveoMusicHandler::GetInstance();
    BOOL bAny = FALSE;
    for (int i = 0; i < pHandler->GetAnalogChannelCount(); ++i)
        bAny = bAny || pHandler->IsAnalogChannelAvailable(i);
    m_pAnalogOut->SetTextColors(bAny ? kWhite : kGrey, kGrey);
}

// Refreshes availability and looks the position up again from the stored type, without setting the
// device's output. The loop stops at the shorter of the two counts, so neither side is read past
// its end.
void CWndListDspFunctions::UpdateJackList() {
    if (m_pAnalogOut == nullptr)
        return;
    CTiveoMusicHandler* pHandler = CTiveoMusicHandler::GetInstance();
    for (int i = 0; i < m_pAnalogOut->GetCount() && i < pHandler->GetAnalogChannelCount(); ++i)
        m_pAnalogOut->SetItemFlags(i, pHandler->IsAnalogChannelAvailable(i) ? 1 : 0);
    m_nAnalogPosition = pHandler->FindAnalogChannelIndex(m_nOutputType);
    m_pAnalogOut->SetCurSel(m_nAnalogPosition);
    SetAnalogOutColours();
    m_pAnalogOut->CloseDropDown();
}

// Runs the same path as a user's choice but not through OnCommand, so RecordChannelSetting is not
// called. A refused position is undone in OnAnalogOutSelected.
void CWndListDspFunctions::SelectJack(int nPosition) {
    if (m_pAnalogOut == nullptr)
        return;
    m_pAnalogOut->SetCurSel(nPosition);
    OnAnalogOutSelected(nPosition);
}

// Takes over an output changed outside this page. Positions are compared, not types, so
// m_nOutputType also stays as it is when the position is the same.
void CWndListDspFunctions::SyncAnalogOut() {
    if (m_pAnalogOut == nullptr)
        return;
    const int type = CDspFuncSupport::getAnalogChannelIndex();
    const int position = CTiveoMusicHandler::GetInstance()->FindAnalogChannelIndex(type);
    if (position == m_nAnalogPosition)
        return;
    m_nAnalogPosition = position;
    m_nOutputType = type;
    RefreshDspFunctions();
    // Posted, not sent, so the parent handles it after the new row has been selected below.
    if (CWnd* pParent = GetParent())
        pParent->PostMessage(WM_DSPLIST_NOTIFY, kNotifyAnalogOut, 0);
    m_pAnalogOut->SetCurSel(position);
}

// Before Vista, a function the output rules out is written off without being read, and an allowed
// one also goes off if its state can't be read. With output type 1, Dolby Headphone is missing
// from the mask and gets a 0, while the other four stay as they are if readable. The output must
// already be set on the device, since the type is read from there.
void CWndListDspFunctions::RefreshDspFunctions() {
    if (m_bVista) {
        for (const DspFunction& f : kFunctions) {
            CDspFuncSupport::checkDspFunctionAllowed(f.nCode);
            DWORD on = 0;
            f.pAccess(FALSE, &on);
        }
    } else {
        const int kept = KeptFunctionsBeforeVista(CDspFuncSupport::getAnalogChannelIndex());
        for (const DspFunction& f : kFunctions) {
            DWORD on = 0;
            // A function stays only where the output allows it and its state
            // can be read.
            if ((kept & f.nBit) != 0 && f.pAccess(FALSE, &on))
                continue;
            DWORD off = 0;
            f.pAccess(TRUE, &off);
        }
    }
    CDevEventInstance::GetInstance()->FireDspFunctionChanged();
}

// Returns TRUE only when the device took a new output, which is how OnCommand knows to record it.
// Choosing the current position does nothing.
BOOL CWndListDspFunctions::OnAnalogOutSelected(int nPosition) {
    if (nPosition == m_nAnalogPosition)
        return FALSE;
    const TIVEO_ANALOG_CHANNEL_ITEM* pItem = nullptr;
    if (!CTiveoMusicHandler::GetInstance()->GetAnalogChannelItem(&pItem, nPosition) || pItem == nullptr ||
        !CDspFuncSupport::setAnalogChannelByType(pItem->nOutputType)) {
        LXLOG(L"[CWndListDspFunctions::OnAnalogOutSelected] position %d refused; %d stays", nPosition,
              m_nAnalogPosition);
        m_pAnalogOut->SetCurSel(m_nAnalogPosition);
        return FALSE;
    }
    // Stored before the refresh and the event, so a SyncAnalogOut set off by them finds the new
    // position and stops.
    m_nAnalogPosition = nPosition;
    m_nOutputType = pItem->nOutputType;
    CDriverInstance2* pDriver = CDriverInstance2::GetInstance();
    int frontPanel = 0;
    if (m_bFrontPanelReadable && pDriver->GetFrontPanelEnable(&frontPanel) && frontPanel != pItem->bFrontPanel)
        pDriver->SetFrontPanelEnable(pItem->bFrontPanel);
    // Comes before RefreshDspFunctions, so that the refresh has the last word on whether Dolby
    // Headphone may stay on.
    DWORD headphone = 0;
    if (pDriver->GetDolbyHeadphoneEnable(&headphone) && static_cast<int>(headphone) != pItem->bDolbyHeadphone)
        pDriver->SetDolbyHeadphoneEnable(pItem->bDolbyHeadphone);
    RefreshDspFunctions();
    if (CWnd* pParent = GetParent())
        pParent->PostMessage(WM_DSPLIST_NOTIFY, kNotifyAnalogOut, 0);
    CDevEventInstance::GetInstance()->FireDeviceStateChanged();
    return TRUE;
}

void CWndListDspFunctions::OnSystemInputSelected(int nIndex) {
    if (nIndex == m_nSystemInput)
        return;
    // The function states are filed by input and output code. They are saved before the switch,
    // while the device still holds those of the old input. Going from input 0 to 2 in S/PDIF mode
    // 16 saves in list 0 and restores from list 2, both under the Dolby Digital code.
    const int code = OutputCode(CDspFuncSupport::getSpdifOutputMode(), m_nOutputType);
    if (COutputDspStatusList* pShown = StatusOf(m_nSystemInput))
        pShown->Save(code);
    if (!CDspFuncSupport::setVistaSpeakerChannelIndex(nIndex)) {
        LXLOG(L"[CWndListDspFunctions::OnSystemInputSelected] input %d refused; %d stays", nIndex, m_nSystemInput);
        m_pSystemInput->SetCurSel(m_nSystemInput);
        return;
    }
    m_nSystemInput = nIndex;
    COutputDspStatusList* pNew = StatusOf(nIndex);
    if (pNew != nullptr && pNew->Restore(code)) {
        if (CWnd* pParent = GetParent())
            pParent->PostMessage(WM_DSPLIST_NOTIFY, kNotifyRestored, kSpeakerTestFunction);
    }
    RefreshDspFunctions();
    CDevEventInstance::GetInstance()->FireSettingChanged(nullptr, -1, CString());
}

// Falls back to the first row when the remembered rate is not listed, and to no selection in an
// empty list. Nothing is written to the device.
void CWndListDspFunctions::SelectRememberedRate() {
    for (int i = 0; i < m_pSampleRate->GetCount(); ++i) {
        if (static_cast<DWORD>(m_pSampleRate->GetItemData(i)) == m_dwRememberedRate) {
            m_pSampleRate->SetCurSel(i);
            return;
        }
    }
    m_pSampleRate->SetCurSel(m_pSampleRate->GetCount() > 0 ? 0 : -1);
}

void CWndListDspFunctions::SyncSampleRate() {
    if (m_pSampleRate == nullptr)
        return;
    const int mode = CDspFuncSupport::getSpdifOutputMode();
    // Outside modes 0, 4 and 256, in mode 16 for example, the list is locked and shows the
    // remembered rate, which is not overwritten whatever the device reports meanwhile. In an open
    // mode a rate the list lacks clears the selection.
    const BOOL bEnabled = mode == 0 || mode == 4 || mode == 256;
    m_pSampleRate->EnableWindow(bEnabled);
    DWORD rate = 0;
    if (!CDriverInstance2::GetInstance()->GetSampleRate(&rate))
        rate = 8;
    if (!bEnabled) {
        SelectRememberedRate();
        return;
    }
    m_dwRememberedRate = rate;
    int found = -1;
    for (int i = 0; i < m_pSampleRate->GetCount(); ++i) {
        if (static_cast<DWORD>(m_pSampleRate->GetItemData(i)) == rate)
            found = i;
    }
    m_pSampleRate->SetCurSel(found);
}

void CWndListDspFunctions::OnSampleRateSelected(int nItem) {
    if (nItem < 0 || nItem >= m_pSampleRate->GetCount())
        return;
    const DWORD rate = static_cast<DWORD>(m_pSampleRate->GetItemData(nItem));
    if (rate == m_dwRememberedRate)
        return;
    // The rate is remembered only once the device takes it, so after a refusal
    // SelectRememberedRate brings back the previous row.
    if (CDriverInstance2::GetInstance()->SetSampleRate(rate)) {
        m_dwRememberedRate = rate;
        return;
    }
    LXLOG(L"[CWndListDspFunctions::OnSampleRateSelected] rate %lu refused", rate);
    SelectRememberedRate();
}

void CWndListDspFunctions::OnSpdifOutClicked() {
    // The check mark is turned by hand. ReloadSettings shows any mode other than 0 as checked, so
    // a click in mode 16 gives 0, and the next one gives 256, not 16.
    const BOOL bOn = m_btnSpdifOut.GetCheck() == BST_UNCHECKED;
    m_btnSpdifOut.SetCheck(bOn ? BST_CHECKED : BST_UNCHECKED);
    m_btnSpdifOut.Invalidate(FALSE);
    const int mode = bOn ? 256 : 0;
    CDspFuncSupport::setSpdifOutputModeAndNotify(mode);
    CDevEventInstance::GetInstance()->FireOutputModeChanged(mode);
    CDevEventInstance::GetInstance()->FireDspFunctionChanged();
    NotifySpdifEncoderState(nullptr);
}

void CWndListDspFunctions::ShowAudioInputNotice() {
    CDlgAudioInputNotice notice(nullptr);
    notice.DoModal();
}

BOOL CWndListDspFunctions::OnCommand(WPARAM wParam, LPARAM) {
    const UINT id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    if (code == CBN_SELCHANGE) {
        if (id == kAnalogOutId && m_pAnalogOut != nullptr) {
            const int position = m_pAnalogOut->GetCurSel();
            if (OnAnalogOutSelected(position))
                RecordChannelSetting(position);
        } else if (id == kSystemInputId && m_pSystemInput != nullptr) {
            OnSystemInputSelected(m_pSystemInput->GetCurSel());
        } else if (id == kSampleRateId && m_pSampleRate != nullptr) {
            OnSampleRateSelected(m_pSampleRate->GetCurSel());
        }
    } else if (code == BN_CLICKED) {
        if (id == kInformationId)
            ShowAudioInputNotice();
        else if (id == kSpdifOutId)
            OnSpdifOutClicked();
    }
    // Commands stop here, handled or not; none is passed on to CBaseWnd.
    return TRUE;
}

// ---------------------------------------------------------------- drawing

void CWndListDspFunctions::DrawTitle(CDC* pDC, LPCWSTR key, int nTop, int nLeft) {
    const CString text = SkinContextOf(this).GetStringByKey(key);
    pDC->TextOut(nLeft, nTop, text);
}

void CWndListDspFunctions::OnPaint() {
    CPaintDC dc(this);
    CRect rc;
    GetClientRect(&rc);
    if (m_pMemDC == nullptr)
        return;
    m_pMemDC->BitBlt(0, 0, rc.Width(), rc.Height(), &m_dcSaved, 0, 0, SRCCOPY);
    {
        // The block ends the Graphics object before GDI draws text on the same DC, so the two do
        // not mix.
        Gdiplus::Graphics g(m_pMemDC->GetSafeHdc());
        g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
        if (m_pBackground != nullptr)
            g.DrawImage(m_pBackground.get(), 0, 0, rc.Width(), rc.Height());
        Gdiplus::SolidBrush panel(Gdiplus::Color(255, 15, 15, 15));
        g.FillRectangle(&panel, 18, 8, rc.Width() - 26, rc.Height() - 16);
    }
    // White at alpha 200 over the dark panel.
    const HGDIOBJ hOldFont = ::SelectObject(m_pMemDC->GetSafeHdc(), m_fontTitle.GetSafeHandle());
    m_pMemDC->SetBkMode(TRANSPARENT);
    m_pMemDC->SetTextColor(RGB(202, 202, 202));
    for (int i = 0; i < 4; ++i) {
        // The last title starts at 50 to clear the check box, which spans 23 to 45.
        if (m_nTitleTops[i] >= 0)
            DrawTitle(m_pMemDC.get(), kTitleKeys[i], m_nTitleTops[i], i == 3 ? 50 : 23);
    }
    ::SelectObject(m_pMemDC->GetSafeHdc(), hOldFont);
    dc.BitBlt(0, 0, rc.Width(), rc.Height(), m_pMemDC.get(), 0, 0, SRCCOPY);
}
