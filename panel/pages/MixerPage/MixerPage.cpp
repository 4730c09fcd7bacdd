/*
 * Runs the mixer page: it builds a column of child controls per mixer line or recording endpoint,
 * keeps them in step with the hardware, and paints the panels, lamps and captions around them.
 * Before Vista the strips come from a mixer handle; from Vista on the record view is filled from
 * endpoint handles and the playback view shows speaker channel levels. A control's ID is its
 * range's first ID plus the strip index, so commands and slider messages are traced back by
 * subtraction. Changes made elsewhere arrive as mixer messages or through OnCallbackNotify and are
 * read back into the controls. SetSubPanels belongs before window creation.
 */
#include "MixerPage.h"

#include "DevEvent.h"
#include "DrawHelpers.h"
#include "DriverInstance2.h"
#include "DriverMonitor.h"
#include "DspFuncSupport.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "MixerProperty.h"
#include "MixerSupport.h"
#include "MySlider.h"
#include "PageSkinFiles.h"
#include "SkinButton.h"
#include "SkinImage.h"

#include <windowsx.h>

#include <algorithm>
#include <cmath>

using namespace mixerlayout;

namespace {

const DWORD kSpeakers = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
const DWORD kWaveIn = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
const COLORREF kTextGrey = RGB(120, 120, 120);
const UINT kCaptionFormat = DT_CENTER | DT_VCENTER | DT_WORDBREAK | DT_WORD_ELLIPSIS;
// The codes OnCallbackNotify tells apart: the first makes it read again which endpoint is the
// default, the second rebuild the endpoint strips, the third read the volumes again and the fourth
// the monitoring states.
const int kVistaCallbackDefault = 2;
const int kVistaCallbackList = 5;
const int kVistaCallbackVolume = 0x1001;
const int kVistaCallbackMonitor = 0x1002;
// Endpoint callbacks are registered once per process: the library keeps
// them across page windows.
BOOL s_bVistaCallbacksAdded = FALSE;

// Drops the fraction of the slider's position. A missing slider reads as 0, so callers can pass
// the result of get() without a test.
int SliderValue(const CMySlider* pSlider) {
    return pSlider != nullptr ? static_cast<int>(pSlider->m_fValue) : 0;
}

// Tests the half-open range from first to first + count: with first = 100 and count = 3, IDs 100
// to 102 pass. A count of 0 matches nothing, which is how OnStripButton and OnSliderChanged keep
// out of strip arrays that have not been filled.
BOOL InRange(UINT nID, UINT first, int count) {
    return nID >= first && nID < first + static_cast<UINT>(count);
}

// Stretches the image to the rectangle. A skin image that is not there draws nothing, so callers
// pass GetImage results straight in.
void DrawSkinImage(Gdiplus::Graphics& g, Gdiplus::Bitmap* pImage, const RECT& rc) {
    if (pImage != nullptr)
        g.DrawImage(pImage, static_cast<INT>(rc.left), static_cast<INT>(rc.top), static_cast<INT>(rc.right - rc.left),
                    static_cast<INT>(rc.bottom - rc.top));
}

// The window goes first, through the control's own WM_DESTROY: the object's
// destructor would only detach it and destroy the bare handle.
template <typename T>
void DestroyControl(std::unique_ptr<T>& pControl) {
    // An empty slot is normal: not every strip has every control, and the teardown loops walk the
    // full arrays rather than the strips in use.
    if (pControl == nullptr)
        return;
    if (pControl->GetSafeHwnd())
        pControl->DestroyWindow();
    pControl.reset();
}

}  // namespace

// Commands, slider messages and mixer messages are not listed here: OnCommand and WindowProc are
// overridden for them.
BEGIN_MESSAGE_MAP(CMixerPage, CBaseWnd)
ON_WM_CREATE()
ON_WM_DESTROY()
ON_WM_PAINT()
ON_WM_ERASEBKGND()
ON_WM_SHOWWINDOW()
END_MESSAGE_MAP()

CMixerPage::CMixerPage() : m_bVista(IsOSVistaOrLater()), m_origin(GetStripOrigin(m_bVista)) {}

// The mixer and endpoint handles are closed in OnDestroy, not here.
CMixerPage::~CMixerPage() = default;

// Keeps the two pointers without copying the DCs, so both must outlive the page's use of them.
// Call it before Create: OnCreate cuts the backgrounds of tabs and sliders from these DCs, and
// controls already made do not pick up a later change. NewVolumeSlider also draws strip panels
// into them.
void CMixerPage::SetSubPanels(CDC* pGreen, CDC* pBrown) {
    m_pGreenDC = pGreen;
    m_pBrownDC = pBrown;
}

BOOL CMixerPage::Create(LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, const RECT& rect,
                        CWnd* pParentWnd, UINT nID, void* pContext) {
    // Stored before the base call because WM_CREATE is handled inside it.
    m_rcPageArea = rect;
    return CBaseWnd::Create(lpszClassName, lpszWindowName, dwStyle, rect, pParentWnd, nID, pContext);
}

// The order matters: skin images are loaded before the strips that use them, and the strips are
// built before the view is applied. A mixer that cannot be opened does not fail creation; the page
// then comes up without line strips.
int CMixerPage::OnCreate(LPCREATESTRUCT lpcs) {
    if (CBaseWnd::OnCreate(lpcs) == -1)
        return -1;
    const CSkinContext& skin = SkinContextOf(this);
    m_pGreenPanel = LoadSkinBitmap(skin, pageskinfiles::kSubPanels[2]);
    m_pBrownPanel = LoadSkinBitmap(skin, pageskinfiles::kSubPanels[1]);
    m_skin.Load(skin);
    m_nView = VIEW_PLAYBACK;
    if (m_pGreenDC != nullptr)
        m_pBackgroundDC = m_pGreenDC;
    skin.CreateSkinFont(m_fontPage, 72);
    // PaintStrips changes to this font for channel names of six characters or more.
    skin.CreateSkinFont(m_fontLongChannel, m_bVista ? 68 : 66);
    skin.CreateSkinFont(m_fontEndpoint, 76);
    BuildTabButtons();
    if (!m_bVista)
        OpenMixer(theApp.m_strMixerName);
    // The names have to be loaded before the endpoint strips are built: that step looks up each
    // opened endpoint's GUID in them and then writes the list back.
    m_names.SetIniFilePath(skin.m_strIniPath);
    m_names.LoadDeviceNames();
    if (m_bVista)
        BuildVistaRecordStrips();
    // BuildPlaybackStrips gives the mute buttons no check; their first state comes from
    // RefreshButtons. The view is still playback here, so the record strips are left to ApplyView.
    RefreshSliders();
    RefreshButtons();
    ApplyView();
    return 0;
}

// Makes two complete pairs of tabs, one with its background cut from the green DC and one from the
// brown, since a button's background is set once here. ApplyView shows the pair that fits the view
// and hides the other. Both pairs use the same two IDs, so OnCommand need not know which pair was
// pressed.
void CMixerPage::BuildTabButtons() {
    CDC* backgrounds[2] = {m_pGreenDC, m_pBrownDC};
    const CSkinContext& skin = SkinContextOf(this);
    for (int i = 0; i < 2; ++i) {
        for (int record = 0; record < 2; ++record) {
            const RECT rc = GetTabRect(m_bVista, record, skin.m_nLanguageId);
            auto pButton = std::make_unique<CxSkinButton>();
            const UINT nID = record ? ID_TAB_RECORD : ID_TAB_PLAYBACK;
            pButton->Create(skin.GetStringByKey(record ? L"IDS_MIXER_LBL_RECORD_Txt" : L"IDS_MIXER_LBL_PLAYBACK_Txt"),
                            WS_CHILD, rc, this, nID);
            LPCWSTR const* faces = record ? pageskinfiles::kMixerRecordTab : pageskinfiles::kMixerPlaybackTab;
            pButton->SetSkin(L"", skin.SkinFilePath(faces[0]), skin.SkinFilePath(faces[1]), skin.SkinFilePath(faces[2]),
                             L"", L"", -1, -1, -1);
            pButton->SetCheckedImages(skin.SkinFilePath(faces[1]), L"", L"", L"");
            pButton->SetToolTipText(skin.GetStringByKey(record ? L"IDS_MIXER_LBL_RECORD" : L"IDS_MIXER_LBL_PLAYBACK"));
            pButton->SetFontSize(80);
            pButton->SetTextColor(RGB(0xC8, 0xC8, 0xC8));
            pButton->SetCheckedTextColor(RGB(0x14, 0x14, 0x14));
            if (backgrounds[i] != nullptr)
                pButton->UpdateBgDC(backgrounds[i], rc.left, rc.top);
            (record ? m_pTabRecord : m_pTabPlayback)[i] = std::move(pButton);
        }
    }
    // A single reset button serves both views; OnCommand looks at m_nView to decide what it
    // resets.
    const RECT rcReset = GetResetRect(skin.IsWideTextLanguage());
    m_pReset = std::make_unique<CxSkinButton>();
    m_pReset->Create(skin.GetStringByKey(L"IDS_RESET"), WS_CHILD | WS_VISIBLE, rcReset, this, ID_RESET);
    m_pReset->SetDefaultImages(7);
    m_pReset->SetFontSize(80);
    m_pReset->SetCheckedTextColor(0);
    if (m_pGreenDC != nullptr)
        m_pReset->UpdateBgDC(m_pGreenDC, rcReset.left, rcReset.top);
}

// Returns a vertical slider owned by the caller, red for recording and green for playback. Range,
// position and active state are left to the caller. The rectangle is both the place on the page
// and the area taken from pBackground, so that DC must use the page's coordinates. The panel drawn
// into pBackground stays there after the call.
std::unique_ptr<CMySlider> CMixerPage::NewVolumeSlider(UINT nID, POINT strip, BOOL bRecord, CDC* pBackground) {
    const RECT rc = GetElementRect(strip, ELEM_VOLUME);
    // The strip's panel goes into the view's background first: the slider
    // copies what lies under it.
    if (pBackground != nullptr) {
        // The Graphics object ends with this block, before the slider is given the DC: GDI+ may
        // hold drawing back until the object is flushed or destroyed.
        Gdiplus::Graphics g(pBackground->GetSafeHdc());
        DrawSkinImage(g, m_skin.GetImage(CMixerSkin::IMG_STRIP_PANEL), GetElementRect(strip, ELEM_PANEL));
    }
    auto pSlider = std::make_unique<CMySlider>();
    pSlider->Create(CMySlider::TYPE_VERTICAL, rc, this, nID);
    Gdiplus::Bitmap* pTrack =
        m_skin.GetImage(bRecord ? CMixerSkin::IMG_TRACK_V_BLACK_RECORD : CMixerSkin::IMG_TRACK_V_BLACK);
    Gdiplus::Bitmap* pActive = m_skin.GetImage(bRecord ? CMixerSkin::IMG_TRACK_V_RED : CMixerSkin::IMG_TRACK_V_GREEN);
    Gdiplus::Bitmap* pThumb = m_skin.GetImage(bRecord ? CMixerSkin::IMG_THUMB_V_RED : CMixerSkin::IMG_THUMB_V_GREEN);
    pSlider->SetSkin(pTrack, pActive, pThumb, pBackground != nullptr ? pBackground->GetSafeHdc() : nullptr, rc);
    // A record line or endpoint whose volume cannot be read keeps its strip with an inactive
    // slider, which needs the grey thumb. A playback line in the same state gets no strip at all.
    if (bRecord)
        pSlider->SetThumbDisableImage(m_skin.GetImage(CMixerSkin::IMG_THUMB_V_GREY));
    return pSlider;
}

// Balance runs from 0 to 100 with 50 as the centre, the value the resets write too. The slider
// starts at 50, and the caller moves it when the line reports a balance.
std::unique_ptr<CMySlider> CMixerPage::NewBalanceSlider(UINT nID, POINT strip, CDC* pBackground) {
    const RECT rc = GetElementRect(strip, ELEM_BALANCE);
    auto pSlider = std::make_unique<CMySlider>();
    pSlider->Create(CMySlider::TYPE_HORIZONTAL, rc, this, nID);
    pSlider->SetSkin(m_skin.GetImage(CMixerSkin::IMG_TRACK_H), nullptr, m_skin.GetImage(CMixerSkin::IMG_THUMB_H),
                     pBackground != nullptr ? pBackground->GetSafeHdc() : nullptr, rc);
    pSlider->SetThumbDisableImage(m_skin.GetImage(CMixerSkin::IMG_THUMB_H_GREY));
    pSlider->SetShowActiveTrack(FALSE);
    pSlider->SetRange(0.0f, 100.0f, 50.0f);
    return pSlider;
}

// The button is created hidden and without a caption; its tooltip is its text. Unchecked shows the
// off picture and checked the on picture, so the callers' SetCheck decides what is seen.
std::unique_ptr<CxSkinButton> CMixerPage::NewStripButton(UINT nID, RECT rc, CMixerSkin::Button off,
                                                         CMixerSkin::Button on, LPCWSTR tipKey, CDC* pBackground) {
    auto pButton = std::make_unique<CxSkinButton>();
    pButton->Create(L"", WS_CHILD, rc, this, nID);
    pButton->SetSkin(L"", m_skin.ButtonPath(off), L"NULL", L"", L"", L"", 1, -1, -1);
    pButton->SetCheckedImages(m_skin.ButtonPath(on), L"", L"", L"");
    pButton->SetToolTipText(SkinContextOf(this).GetStringByKey(tipKey));
    if (pBackground != nullptr)
        pButton->UpdateBgDC(pBackground, rc.left, rc.top);
    return pButton;
}

// Makes pszName the mixer in use and rebuilds the playback strips, as line IDs belong to one
// mixer. Asking for the mixer already open, in any letter case, changes nothing and gives TRUE.
// The record strips are dropped as well, but they come back with the next ApplyView, not here.
BOOL CMixerPage::OpenMixer(LPCWSTR pszName) {
    if (m_bVista || pszName == nullptr || pszName[0] == L'\0')
        return FALSE;
    if (m_hMixer != nullptr && IsSameTextNoCase(pszName, m_szMixerName))
        return TRUE;
    MixerCloseDevice(&m_hMixer);
    if (!MixerOpenDevice(&m_hMixer, GetSafeHwnd(), pszName)) {
        LXLOG(L"[CMixerPage::OpenMixer] %s cannot be opened\n", pszName);
        // m_szMixerName is overwritten only after a successful open, so here it still names the
        // mixer used before. Opening that one again keeps the existing strips and their line IDs
        // usable, although the result is FALSE.
        if (m_szMixerName[0] != L'\0')
            MixerOpenDevice(&m_hMixer, GetSafeHwnd(), m_szMixerName);
        return FALSE;
    }
    wcsncpy_s(m_szMixerName, pszName, _TRUNCATE);
    // Has to come first: BuildPlaybackStrips returns at once while m_nPlaybackCount is not 0, and
    // this call sets it to 0.
    DestroyStripControls();
    BuildPlaybackStrips();
    return TRUE;
}

// Makes a strip for each source line of the speaker destination whose volume can be read.
// m_nPlaybackCount is set at the very end, so a failed enumeration leaves it at 0: later calls may
// try again, and commands for these strips are refused until then.
void CMixerPage::BuildPlaybackStrips() {
    if (m_nPlaybackCount != 0 || m_hMixer == nullptr)
        return;
    int n = 0;
    if (!MixerGetSourceCount(m_hMixer, kSpeakers, &n))
        return;
    // The arrays below hold kMaxStrips entries, so further lines are left out; a negative count
    // becomes 0.
    n = std::clamp(n, 0, kMaxStrips);
    CString names[kMaxStrips];
    DWORD ids[kMaxStrips] = {};
    DWORD types[kMaxStrips] = {};
    if (!MixerEnumSourceLines(m_hMixer, kSpeakers, n, names, ids, types))
        return;
    int k = 0;
    for (int i = 0; i < n; ++i) {
        int volume = 0;
        // -1 stands for a line without a balance: its slider is made inactive and stays at 50.
        int balance = -1;
        if (!MixerAccessSourceVolume(m_hMixer, kSpeakers, FALSE, ids[i], &volume, &balance))
            continue;
        m_dwPlaybackId[k] = ids[i];
        m_dwPlaybackType[k] = types[i];
        m_strPlaybackName[k] = names[i];
        m_strPlaybackLabel[k] = GetMixerSourceLabel(types[i], names[i], TRUE);
        const POINT strip = GetStripAt(m_bVista, FALSE, k);
        m_pPlayVolume[k] = NewVolumeSlider(ID_PLAY_VOLUME + k, strip, FALSE, m_pGreenDC);
        m_pPlayVolume[k]->SetRange(0.0f, 65535.0f, static_cast<float>(volume));
        // The division is in whole percent, so a volume of 655 gives 0 and switches the tooltip
        // off, while 656 gives 1 and leaves it on.
        m_pPlayVolume[k]->EnableToolTip(volume * 100 / 65535 != 0);
        m_pPlayBalance[k] = NewBalanceSlider(ID_PLAY_BALANCE + k, strip, m_pGreenDC);
        m_pPlayBalance[k]->SetActive(balance != -1);
        if (balance != -1)
            m_pPlayBalance[k]->SetPos(static_cast<float>(balance));
        m_pPlayMute[k] = NewStripButton(ID_PLAY_MUTE + k, GetElementRect(strip, ELEM_BUTTON), CMixerSkin::BTN_MUTE,
                                        CMixerSkin::BTN_UNMUTE, L"IDS_VOLUME_MUTE", m_pGreenDC);
        ++k;
    }
    m_nPlaybackCount = k;
}

// ApplyView calls this each time, but once strips exist the count ends it at once. Unlike a
// playback line, a record line whose volume cannot be read still gets a strip, with inactive
// sliders, so it can still be selected. What is left out is decided by IsShownMixerSource instead.
void CMixerPage::BuildRecordStrips() {
    if (m_bVista || m_nRecordCount != 0 || m_hMixer == nullptr)
        return;
    int n = 0;
    if (!MixerGetSourceCount(m_hMixer, kWaveIn, &n))
        return;
    n = std::clamp(n, 0, kMaxStrips);
    CString names[kMaxStrips];
    DWORD ids[kMaxStrips] = {};
    DWORD types[kMaxStrips] = {};
    if (!MixerEnumSourceLines(m_hMixer, kWaveIn, n, names, ids, types))
        return;
    int k = 0;
    for (int i = 0; i < n; ++i) {
        int volume = 0;
        int balance = -1;
        const BOOL bRead = MixerAccessSourceVolume(m_hMixer, kWaveIn, FALSE, ids[i], &volume, &balance);
        if (!IsShownMixerSource(types[i], names[i]))
            continue;
        m_dwRecordId[k] = ids[i];
        m_dwRecordType[k] = types[i];
        m_strRecordName[k] = names[i];
        m_strRecordLabel[k] = GetMixerSourceLabel(types[i], names[i], FALSE);
        // Remembers the strip whose caption gets the loopback tooltip. The search is
        // case-sensitive and uses the mixer's own name, not the label drawn; with several matches
        // the last one counts.
        if (names[i].Find(L"ALT") >= 0)
            m_nAltStrip = k;
        const POINT strip = GetStripAt(m_bVista, TRUE, k);
        m_pRecVolume[k] = NewVolumeSlider(ID_REC_VOLUME + k, strip, TRUE, m_pBrownDC);
        // 32767 is about the middle of the range, a resting place for a volume that could not be
        // read.
        m_pRecVolume[k]->SetRange(0.0f, 65535.0f, static_cast<float>(bRead ? volume : 32767));
        m_pRecVolume[k]->SetActive(bRead);
        m_pRecVolume[k]->EnableToolTip(bRead && volume * 100 / 65535 != 0);
        m_pRecBalance[k] = NewBalanceSlider(ID_REC_BALANCE + k, strip, m_pBrownDC);
        m_pRecBalance[k]->SetActive(bRead && balance != -1);
        if (bRead && balance != -1)
            m_pRecBalance[k]->SetPos(static_cast<float>(balance));
        // The three buttons depend on the line's details, so a line without them has sliders only.
        // RefreshButtons and OnStripButton therefore test these pointers before use.
        MIXERLINEW line{};
        if (MixerGetSourceLineInfo(m_hMixer, kWaveIn, ids[i], &line)) {
            m_pRecSelect[k] =
                NewStripButton(ID_REC_SELECT + k, GetElementRect(strip, ELEM_BUTTON), CMixerSkin::BTN_RECORD_OFF,
                               CMixerSkin::BTN_RECORD_ON, L"IDS_MIXER_Tip_Record_Select", m_pBrownDC);
            // This read only finds out whether the line has a monitoring switch; the value is
            // dropped, and RefreshButtons sets the button's check.
            int monitoring = 0;
            if (MixerAccessMonitoring(m_hMixer, line, FALSE, &monitoring))
                m_pRecMonitor[k] =
                    NewStripButton(ID_REC_MONITOR + k, GetElementRect(strip, ELEM_MONITOR), CMixerSkin::BTN_MONITOR_OFF,
                                   CMixerSkin::BTN_MONITOR_ON, L"IDS_MIXER_RECORD_MONITOR", m_pBrownDC);
            if (MixerHasAdvancedControls(m_hMixer, line))
                m_pRecAdvanced[k] = NewStripButton(ID_REC_ADVANCED + k, GetElementRect(strip, ELEM_ADVANCED),
                                                   CMixerSkin::BTN_ADVANCE_NORMAL, CMixerSkin::BTN_ADVANCE_CLICK,
                                                   L"IDS_MIXER_RECORD_ADVANCE", m_pBrownDC);
        }
        ++k;
    }
    m_nRecordCount = k;
}

// The callback is taken off before its handle is closed, as it is registered on that handle. The
// loop covers the whole array, and nulling each slot makes a second call do nothing.
void CMixerPage::ReleaseVistaEndpoints() {
    for (VDECKHANDLE& handle : m_hVista) {
        if (handle == nullptr)
            continue;
        CVDeckFunc::s_VistaDeleteAudioCallback(handle);
        CVDeckFunc::s_VistaCloseAudioDeviceHandle(&handle);
        handle = nullptr;
    }
}

// Walks all kMaxStrips slots rather than m_nVistaCount, so controls left from a longer earlier
// list go as well.
void CMixerPage::DestroyVistaControls() {
    for (int j = 0; j < kMaxStrips; ++j) {
        DestroyControl(m_pVistaVolume[j]);
        DestroyControl(m_pVistaDefault[j]);
        DestroyControl(m_pVistaMonitor[j]);
        DestroyControl(m_pVistaAdvanced[j]);
    }
}

// Tells whether the advanced dialog would have something to show beyond monitoring, which has its
// own button on the strip. Three units, one of them named Monitoring, leave 2 and give TRUE;
// Monitoring alone leaves 0 and gives FALSE. One such unit at most is taken off, and a failed
// count gives FALSE.
BOOL CMixerPage::HasAdvancedUnits(VDECKHANDLE handle) {
    int count = 0;
    if (!CVDeckFunc::s_VistaGetUnitCount(handle, 1, &count) || count <= 0)
        return FALSE;
    int shown = count;
    for (int i = 0; i < count; ++i) {
        char name[VDECK_NAME_BYTES] = {};
        int value = 0;
        CVDeckFunc::s_VistaGetUnitName(handle, 1, i, name, &value);
        // Ends the text by force in case the name filled the whole buffer.
        name[VDECK_NAME_BYTES - 1] = '\0';
        if (AnsiToCString(name).CompareNoCase(L"Monitoring") == 0) {
            --shown;
            break;
        }
    }
    return shown > 0;
}

// Rebuilds the record view from nothing, at creation and again when the endpoint list changes.
// Handles and form factors are first collected in the library's order, then put into strip order
// and named, and controls are made last. Old handles and controls go first and the count is set to
// 0, so an early return leaves an empty page rather than strips with closed handles.
void CMixerPage::BuildVistaRecordStrips() {
    ReleaseVistaEndpoints();
    DestroyVistaControls();
    m_nVistaCount = 0;
    CString id;
    ParseHardwareId(id);
    // A heap copy that the library calls below need until the loop over the indexes is done, so it
    // is freed on the early return and again after that loop.
    char* text = CStringToAnsi(id);
    int n = 0;
    const BOOL bCounted = CVDeckFunc::s_VistaGetNumberAudioDevices(0, &n, text) != 0;
    if (!bCounted) {
        delete[] text;
        return;
    }
    // The page has thirty strips; endpoints past them are not shown.
    n = std::clamp(n, 0, kMaxStrips);
    GUID defaultGuid{};
    VDECKHANDLE hDefault = nullptr;
    // The default endpoint is opened just to read its GUID and closed again; its strip is found
    // later by comparing GUIDs, not handles.
    if (CVDeckFunc::s_VistaGetDefaultAudioDeviceHandle(&hDefault, 0) && hDefault != nullptr) {
        DWORD formFactor = 0;
        CVDeckFunc::s_VistaQueryAudioDeviceInfo(hDefault, VDECK_INFO_DEVICE_TYPE, &formFactor);
        CVDeckFunc::s_VistaQueryAudioDeviceInfo(hDefault, VDECK_INFO_GUID, &defaultGuid);
        CVDeckFunc::s_VistaCloseAudioDeviceHandle(&hDefault);
    }
    VDECKHANDLE handles[kMaxStrips] = {};
    int formFactors[kMaxStrips] = {};
    for (int i = 0; i < n; ++i) {
        // -1 matches none of the form factors that are moved to the front, so an endpoint that
        // fails to open stands among the rest. It keeps a strip position with a null handle, which
        // the later loops skip.
        formFactors[i] = -1;
        if (!CVDeckFunc::s_VistaGetAudioDeviceHandleByIndex(&handles[i], 0, i, text) || handles[i] == nullptr) {
            handles[i] = nullptr;
            continue;
        }
        DWORD formFactor = 0;
        CVDeckFunc::s_VistaQueryAudioDeviceInfo(handles[i], VDECK_INFO_DEVICE_TYPE, &formFactor);
        formFactors[i] = static_cast<int>(formFactor);
    }
    delete[] text;
    // order maps a strip to a library index. Form factors {2, 4, 8, 4} give {2, 1, 0, 3}: the
    // S/PDIF endpoint first, then the first microphone, the line-level one and the second
    // microphone. Strip 0 then takes handles[2].
    int order[kMaxStrips] = {};
    m_nVistaCount = OrderEndpoints(formFactors, n, order);
    m_nAltStrip = -1;
    for (int j = 0; j < m_nVistaCount; ++j) {
        m_hVista[j] = handles[order[j]];
        m_nVistaFormFactor[j] = formFactors[order[j]];
        // The GUID and texts are cleared before the null test, so a strip whose endpoint did not
        // open shows nothing from an earlier list.
        m_guidVista[j] = GUID{};
        m_strVistaName[j].Empty();
        // The caption rows lie in pairs: strip j has entries 2 * j and 2 * j + 1, so strip 3 has 6
        // and 7. The name goes into the first of the pair; the second stays empty here.
        m_strVistaRow[2 * j].Empty();
        m_strVistaRow[2 * j + 1].Empty();
        if (m_hVista[j] == nullptr)
            continue;
        char name[VDECK_NAME_BYTES] = {};
        CVDeckFunc::s_VistaQueryAudioDeviceInfo(m_hVista[j], VDECK_INFO_GUID, &m_guidVista[j]);
        CVDeckFunc::s_VistaQueryAudioDeviceInfo(m_hVista[j], VDECK_INFO_NAME, name);
        name[VDECK_NAME_BYTES - 1] = '\0';
        // The name is settled in steps: one saved for this GUID wins over the library's, and a
        // label from GetEndpointLabel, where there is one, replaces either.
        CString display;
        if (!m_names.FindDeviceName(m_guidVista[j], display))
            display = AnsiToCString(name);
        CString label;
        if (GetEndpointLabel(&label, m_nVistaFormFactor[j], display))
            display = label;
        m_strVistaName[j] = display;
        m_strVistaRow[2 * j] = display;
        if (display.Find(L"ALT") >= 0)
            m_nAltStrip = j;
    }
    m_names.SetDeviceList(m_guidVista, m_strVistaName, m_nVistaCount);
    m_names.SaveRecordDeviceNames();

    const BOOL bFirstBuild = !s_bVistaCallbacksAdded;
    // A rebuild can happen while the record view is open, so the new controls take their
    // visibility from m_nView here instead of waiting for ApplyView.
    const DWORD show = m_nView == VIEW_RECORD ? WS_VISIBLE : 0;
    for (int j = 0; j < m_nVistaCount; ++j) {
        const VDECKHANDLE h = m_hVista[j];
        if (h == nullptr)
            continue;
        // Each rebuild closed the handles it had and deleted their
        // callbacks: the new handles need theirs.
        CVDeckFunc::s_VistaAddAudioCallback(h);
        const POINT strip = GetStripAt(TRUE, TRUE, j);
        m_pVistaVolume[j] = NewVolumeSlider(ID_EP_VOLUME + j, strip, TRUE, m_pBrownDC);
        float scalar = 0.0f;
        // The second argument gives the direction: FALSE reads into scalar and TRUE writes it.
        // s_VistaSetAudioMonitor is used the same way.
        if (CVDeckFunc::s_VistaSetMasterVolumeScalar(h, FALSE, &scalar)) {
            // The slider works in whole percent. Rounding turns a scalar of 0.296 into 30, where
            // SliderValue's truncation alone would make it 29.
            m_pVistaVolume[j]->SetRange(0.0f, 100.0f, std::round(scalar * 100.0f));
            m_pVistaVolume[j]->EnableToolTip(TRUE);
        } else {
            // A volume that cannot be read rests at 50 with the slider inactive;
            // RefreshVistaActivation can switch it on later.
            m_pVistaVolume[j]->SetRange(0.0f, 100.0f, 50.0f);
            m_pVistaVolume[j]->SetActive(FALSE);
        }
        m_pVistaDefault[j] =
            NewStripButton(ID_EP_DEFAULT + j, GetElementRect(strip, ELEM_BUTTON), CMixerSkin::BTN_RECORD_OFF,
                           CMixerSkin::BTN_RECORD_ON, L"IDS_MIXER_Tip_Record_Select", m_pBrownDC);
        m_pVistaDefault[j]->SetCheck(IsEqualGUID(m_guidVista[j], defaultGuid) ? 1 : 0);
        BOOL monitor = FALSE;
        // The monitoring button exists only where the state can be read, so a null m_pVistaMonitor
        // entry means there is nothing to toggle.
        if (CVDeckFunc::s_VistaSetAudioMonitor(h, FALSE, &monitor)) {
            m_pVistaMonitor[j] =
                NewStripButton(ID_EP_MONITOR + j, GetElementRect(strip, ELEM_MONITOR), CMixerSkin::BTN_MONITOR_OFF,
                               CMixerSkin::BTN_MONITOR_ON, L"IDS_MIXER_RECORD_MONITOR", m_pBrownDC);
            m_pVistaMonitor[j]->SetCheck(monitor ? 1 : 0);
        }
        // Kept beyond this loop because PaintStrips needs it to place the captions of a strip with
        // an advanced button.
        m_bVistaAdvanced[j] = HasAdvancedUnits(h);
        if (m_bVistaAdvanced[j])
            m_pVistaAdvanced[j] =
                NewStripButton(ID_EP_ADVANCED + j, GetElementRect(strip, ELEM_ADVANCED), CMixerSkin::BTN_ADVANCE_NORMAL,
                               CMixerSkin::BTN_ADVANCE_CLICK, L"IDS_MIXER_RECORD_ADVANCE", m_pBrownDC);
        for (CWnd* pControl :
             {static_cast<CWnd*>(m_pVistaVolume[j].get()), static_cast<CWnd*>(m_pVistaDefault[j].get()),
              static_cast<CWnd*>(m_pVistaMonitor[j].get()), static_cast<CWnd*>(m_pVistaAdvanced[j].get())}) {
            if (pControl != nullptr)
                pControl->ShowWindow(show ? SW_SHOW : SW_HIDE);
        }
    }
    if (bFirstBuild)
        s_bVistaCallbacksAdded = TRUE;
}

// Takes down the mixer strips of both views. Zeroing the counts makes InRange refuse further
// commands for them and lets both build methods run again. The channel sliders are not touched;
// they belong to RebuildChannelLevels.
void CMixerPage::DestroyStripControls() {
    for (int k = 0; k < kMaxStrips; ++k) {
        DestroyControl(m_pPlayVolume[k]);
        DestroyControl(m_pPlayBalance[k]);
        DestroyControl(m_pPlayMute[k]);
        DestroyControl(m_pRecVolume[k]);
        DestroyControl(m_pRecBalance[k]);
        DestroyControl(m_pRecSelect[k]);
        DestroyControl(m_pRecMonitor[k]);
        DestroyControl(m_pRecAdvanced[k]);
    }
    m_nPlaybackCount = 0;
    m_nRecordCount = 0;
}

// Follows a change in the number of speaker channels. With the same count the sliders are kept and
// only moved; otherwise all are destroyed and made again, so going from 2 to 6 channels gives six
// new ones. The count is capped at CHANNELS, the bound taken for the slider array.
void CMixerPage::RebuildChannelLevels() {
    m_spk.Reload();
    const int c = std::min(m_spk.GetChannelCount(), static_cast<int>(CSpkAdvanceFunc::CHANNELS));
    if (c == m_nChannelStrips) {
        RefreshChannelLevels();
        return;
    }
    for (std::unique_ptr<CMySlider>& pSlider : m_pChannel)
        DestroyControl(pSlider);
    // Before Vista the channel strips stand to the right of the playback lines: with four lines,
    // channel strip 0 takes place 4. On Vista there are no such lines and they start at place 0.
    const int first = m_bVista ? 0 : m_nPlaybackCount;
    for (int k = 0; k < c; ++k) {
        const POINT strip = GetStripAt(m_bVista, FALSE, first + k);
        m_pChannel[k] = NewVolumeSlider(ID_CHANNEL_LEVEL + k, strip, FALSE, m_pGreenDC);
        // These sliders hold decibels, up to +12, not a share of full scale, so the percent form
        // is switched off.
        m_pChannel[k]->m_bPercent = FALSE;
        // Strip k does not have to be channel k: GetChannelMap names the channel behind it.
        // RefreshChannelLevels, OnSliderChanged and PaintStrips use the same map; if one of them
        // differed, a slider would move another channel than its caption names.
        m_pChannel[k]->SetRange(static_cast<float>(CSpkAdvanceFunc::LEVEL_FLOOR_DB), 12.0f,
                                static_cast<float>(m_spk.GetLevelDb(m_spk.GetChannelMap()[k])));
        m_pChannel[k]->EnableToolTip(TRUE);
        m_pChannel[k]->ShowWindow(m_nView == VIEW_PLAYBACK ? SW_SHOW : SW_HIDE);
    }
    m_nChannelStrips = c;
}

// Reloads the stored levels and moves the sliders there are. A changed channel count goes
// unnoticed here; that takes RebuildChannelLevels.
void CMixerPage::RefreshChannelLevels() {
    m_spk.Reload();
    for (int k = 0; k < m_nChannelStrips; ++k) {
        if (m_pChannel[k] != nullptr)
            m_pChannel[k]->SetPos(static_cast<float>(m_spk.GetLevelDb(m_spk.GetChannelMap()[k])));
    }
}

void CMixerPage::ResetChannelLevels() {
    m_spk.ResetLevels();
    RefreshChannelLevels();
}

// Reads the strips of the shown view only; the hidden view catches up in ApplyView. A position is
// set just when it differs, because a drag on this page also comes back as a mixer message and
// would otherwise set the slider a second time. A line that cannot be read keeps its last
// position.
void CMixerPage::RefreshSliders() {
    if (m_bVista || m_hMixer == nullptr)
        return;
    const BOOL bRecord = m_nView == VIEW_RECORD;
    const int count = bRecord ? m_nRecordCount : m_nPlaybackCount;
    for (int k = 0; k < count; ++k) {
        int volume = 0;
        int balance = -1;
        const DWORD id = bRecord ? m_dwRecordId[k] : m_dwPlaybackId[k];
        if (!MixerAccessSourceVolume(m_hMixer, bRecord ? kWaveIn : kSpeakers, FALSE, id, &volume, &balance))
            continue;
        CMySlider* pVolume = (bRecord ? m_pRecVolume[k] : m_pPlayVolume[k]).get();
        CMySlider* pBalance = (bRecord ? m_pRecBalance[k] : m_pPlayBalance[k]).get();
        if (pVolume != nullptr && SliderValue(pVolume) != volume)
            pVolume->SetPos(static_cast<float>(volume));
        if (pBalance != nullptr && balance != -1 && SliderValue(pBalance) != balance)
            pBalance->SetPos(static_cast<float>(balance));
    }
}

// The lamps are painted by the page from the buttons' checks and are not controls, so changing a
// check does not redraw them. Callers pair SetCheck with this call.
void CMixerPage::InvalidateLed(BOOL bRecordView, int k) {
    if (k < 0)
        return;
    const RECT rc = GetElementRect(GetStripAt(m_bVista, bRecordView, k), ELEM_LED);
    InvalidateRect(&rc, FALSE);
}

// Brings the buttons of the shown view in line with the mixer, repainting a lamp only where a
// check changed. It runs on mixer messages, so a change made in another program shows up here too.
void CMixerPage::RefreshButtons() {
    if (m_bVista || m_hMixer == nullptr)
        return;
    if (m_nView != VIEW_RECORD) {
        for (int k = 0; k < m_nPlaybackCount; ++k) {
            int mute = 0;
            if (m_pPlayMute[k] == nullptr || !MixerAccessSourceMute(m_hMixer, FALSE, m_dwPlaybackId[k], &mute))
                continue;
            // The mute button's check is the reverse of mute: a muted line gives 0, an audible one
            // 1. PaintStrips reads it the same way for the lamp.
            const UINT audible = mute ? 0 : 1;
            if (m_pPlayMute[k]->GetCheck() != audible) {
                m_pPlayMute[k]->SetCheck(audible);
                InvalidateLed(FALSE, k);
            }
        }
        return;
    }
    // The mux holds the ID of the selected line. Comparing every strip with it unchecks the old
    // one and checks the new one in the same pass.
    DWORD selected = 0;
    MixerAccessRecordMux(m_hMixer, FALSE, &selected);
    for (int k = 0; k < m_nRecordCount; ++k) {
        if (m_pRecSelect[k] != nullptr) {
            const UINT check = m_dwRecordId[k] == selected ? 1 : 0;
            if (m_pRecSelect[k]->GetCheck() != check) {
                m_pRecSelect[k]->SetCheck(check);
                InvalidateLed(TRUE, k);
            }
        }
        MIXERLINEW line{};
        int monitoring = 0;
        if (m_pRecMonitor[k] != nullptr && MixerGetSourceLineInfo(m_hMixer, kWaveIn, m_dwRecordId[k], &line) &&
            MixerAccessMonitoring(m_hMixer, line, FALSE, &monitoring))
            m_pRecMonitor[k]->SetCheck(monitoring ? 1 : 0);
    }
}

// Rounds exactly as the builder does, so a volume that stayed the same compares equal and the
// slider is left alone. An endpoint that cannot be read keeps its position; greying it out is the
// work of RefreshVistaActivation.
void CMixerPage::RefreshVistaVolumes() {
    for (int j = 0; j < m_nVistaCount; ++j) {
        float scalar = 0.0f;
        if (m_hVista[j] == nullptr || m_pVistaVolume[j] == nullptr ||
            !CVDeckFunc::s_VistaSetMasterVolumeScalar(m_hVista[j], FALSE, &scalar))
            continue;
        const float pos = std::round(scalar * 100.0f);
        if (m_pVistaVolume[j]->m_fValue != pos)
            m_pVistaVolume[j]->SetPos(pos);
    }
}

// Strips that got no monitoring button when they were built are passed over until the next
// rebuild.
void CMixerPage::RefreshVistaMonitors() {
    for (int j = 0; j < m_nVistaCount; ++j) {
        BOOL monitor = FALSE;
        if (m_hVista[j] == nullptr || m_pVistaMonitor[j] == nullptr ||
            !CVDeckFunc::s_VistaSetAudioMonitor(m_hVista[j], FALSE, &monitor))
            continue;
        const UINT check = monitor ? 1 : 0;
        if (m_pVistaMonitor[j]->GetCheck() != check)
            m_pVistaMonitor[j]->SetCheck(check);
    }
}

// Compares each strip's GUID with the default's, so one pass clears the old mark and sets the new
// one. If no default can be had, the marks stay as they are.
void CMixerPage::RefreshVistaDefaults() {
    GUID defaultGuid{};
    VDECKHANDLE hDefault = nullptr;
    if (!CVDeckFunc::s_VistaGetDefaultAudioDeviceHandle(&hDefault, 0) || hDefault == nullptr)
        return;
    CVDeckFunc::s_VistaQueryAudioDeviceInfo(hDefault, VDECK_INFO_GUID, &defaultGuid);
    CVDeckFunc::s_VistaCloseAudioDeviceHandle(&hDefault);
    for (int j = 0; j < m_nVistaCount; ++j) {
        if (m_pVistaDefault[j] == nullptr)
            continue;
        const UINT check = IsEqualGUID(m_guidVista[j], defaultGuid) ? 1 : 0;
        if (m_pVistaDefault[j]->GetCheck() != check) {
            m_pVistaDefault[j]->SetCheck(check);
            InvalidateLed(TRUE, j);
        }
    }
}

// Reads each volume just to learn whether it can be read and drops the value; RefreshVistaVolumes
// moves the sliders. A strip with no handle counts as unreadable.
void CMixerPage::RefreshVistaActivation() {
    for (int j = 0; j < m_nVistaCount; ++j) {
        float scalar = 0.0f;
        if (m_pVistaVolume[j] == nullptr)
            continue;
        const BOOL bRead =
            m_hVista[j] != nullptr && CVDeckFunc::s_VistaSetMasterVolumeScalar(m_hVista[j], FALSE, &scalar);
        m_pVistaVolume[j]->SetActive(bRead);
        m_pVistaVolume[j]->EnableToolTip(bRead);
    }
}

// Brings controls and background in line with m_nView, which the caller sets beforehand. It does
// not ask for a repaint of the page, so callers that change a page already on screen follow it
// with Invalidate.
void CMixerPage::ApplyView() {
    const BOOL bRecord = m_nView == VIEW_RECORD;
    // If the view's own DC was not supplied, the background used so far stays.
    if (bRecord ? m_pBrownDC != nullptr : m_pGreenDC != nullptr)
        m_pBackgroundDC = bRecord ? m_pBrownDC : m_pGreenDC;
    for (int i = 0; i < 2; ++i) {
        // Pair 0 has the green background and pair 1 the brown, so the index to show follows from
        // the view. The checks are set on both pairs, so the hidden pair is right when its turn
        // comes.
        const BOOL bShown = i == (bRecord ? 1 : 0);
        if (m_pTabPlayback[i] != nullptr) {
            m_pTabPlayback[i]->SetCheck(bRecord ? 0 : 1);
            m_pTabPlayback[i]->ShowWindow(bShown ? SW_SHOW : SW_HIDE);
        }
        if (m_pTabRecord[i] != nullptr) {
            m_pTabRecord[i]->SetCheck(bRecord ? 1 : 0);
            m_pTabRecord[i]->ShowWindow(bShown ? SW_SHOW : SW_HIDE);
        }
    }
    // Comes before the loops below so that strips made just now are shown or hidden with the rest.
    BuildRecordStrips();
    if (!m_bVista) {
        // These two read only the view in m_nView, so this is where values that changed while the
        // view was hidden are picked up.
        RefreshSliders();
        RefreshButtons();
        for (int k = 0; k < kMaxStrips; ++k) {
            for (CWnd* pControl :
                 {static_cast<CWnd*>(m_pPlayVolume[k].get()), static_cast<CWnd*>(m_pPlayBalance[k].get()),
                  static_cast<CWnd*>(m_pPlayMute[k].get())}) {
                if (pControl != nullptr)
                    pControl->ShowWindow(bRecord ? SW_HIDE : SW_SHOW);
            }
            for (CWnd* pControl :
                 {static_cast<CWnd*>(m_pRecVolume[k].get()), static_cast<CWnd*>(m_pRecBalance[k].get()),
                  static_cast<CWnd*>(m_pRecSelect[k].get()), static_cast<CWnd*>(m_pRecMonitor[k].get()),
                  static_cast<CWnd*>(m_pRecAdvanced[k].get())}) {
                if (pControl != nullptr)
                    pControl->ShowWindow(bRecord ? SW_SHOW : SW_HIDE);
            }
        }
    } else {
        for (int j = 0; j < kMaxStrips; ++j) {
            for (CWnd* pControl :
                 {static_cast<CWnd*>(m_pVistaVolume[j].get()), static_cast<CWnd*>(m_pVistaDefault[j].get()),
                  static_cast<CWnd*>(m_pVistaMonitor[j].get()), static_cast<CWnd*>(m_pVistaAdvanced[j].get())}) {
                if (pControl != nullptr)
                    pControl->ShowWindow(bRecord ? SW_SHOW : SW_HIDE);
            }
        }
    }
    // The channel sliders belong to the playback view on every system, so they stand outside the
    // branch above.
    for (const std::unique_ptr<CMySlider>& pSlider : m_pChannel) {
        if (pSlider != nullptr)
            pSlider->ShowWindow(bRecord ? SW_HIDE : SW_SHOW);
    }
    if (m_pReset != nullptr)
        m_pReset->ShowWindow(SW_SHOW);
    RedrawBackground();
}

// Composes the view's background and its panel image into m_pMemDC, from which OnPaint and
// OnEraseBkgnd copy. It must run again whenever the view changes, or they would go on showing the
// old one. Strips are not drawn here; PaintStrips adds them at paint time.
void CMixerPage::RedrawBackground() {
    if (m_pMemDC == nullptr || m_pBackgroundDC == nullptr)
        return;
    CRect rc;
    GetClientRect(&rc);
    m_pMemDC->BitBlt(0, 0, rc.Width(), rc.Height(), m_pBackgroundDC, 0, 0, SRCCOPY);
    Gdiplus::Bitmap* pPanel = (m_nView == VIEW_RECORD ? m_pBrownPanel : m_pGreenPanel).get();
    if (pPanel != nullptr) {
        Gdiplus::Graphics g(m_pMemDC->GetSafeHdc());
        g.DrawImage(pPanel, 0, 0, static_cast<INT>(pPanel->GetWidth()), static_cast<INT>(pPanel->GetHeight()));
    }
}

void CMixerPage::ReloadSettings() {
    // RedrawBackground does nothing without m_pMemDC, so it is made before ApplyView gets there.
    if (m_pMemDC == nullptr)
        CreateMemDC();
    // Holds painting back while sliders are moved or remade. The Invalidate at the end then paints
    // the page once, which is needed because nothing was drawn in between.
    SetRedraw(FALSE);
    RebuildChannelLevels();
    if (m_bVista) {
        RefreshVistaVolumes();
        RefreshVistaMonitors();
        RefreshVistaDefaults();
        RefreshVistaActivation();
    } else {
        RefreshSliders();
        RefreshButtons();
    }
    SetRedraw(TRUE);
    ApplyView();
    Invalidate(FALSE);
}

// A device change can alter the number of channels, hence the rebuild rather than a refresh. It is
// skipped while the page is hidden or shows the record view, where no channel strips are seen.
void CMixerPage::OnDeviceStateChanged() {
    if (!m_bVisible || m_nView != VIEW_PLAYBACK)
        return;
    RebuildChannelLevels();
    RedrawBackground();
    Invalidate(FALSE);
}

int CMixerPage::OnCallbackNotify(int code, int, int, int, int) {
    // A notification can still arrive while the program is ending or after the window has gone;
    // touching the controls then would fail, so it is dropped.
    if (CDriverMonitor::GetInstance()->IsExiting() || !GetSafeHwnd())
        return 0;
    switch (code) {
    case kVistaCallbackDefault:
        RefreshVistaDefaults();
        // The default has already moved at this point, so the rule is judged on the new input and
        // takes FALSE, unlike the call in OnStripButton that comes before the change.
        if (CVistaKaraoakeFunc::GetInstance()->GetCallbackTarget() != nullptr)
            ApplyMicRule(FALSE);
        break;
    case kVistaCallbackList:
        CVistaKaraoakeFunc::DeleteInstance();
        BuildVistaRecordStrips();
        // The builder shows the new controls itself, but panels, lamps and captions are painted by
        // the page and need this repaint.
        if (m_nView == VIEW_RECORD)
            Invalidate(FALSE);
        break;
    case kVistaCallbackVolume:
        RefreshVistaVolumes();
        break;
    case kVistaCallbackMonitor:
        RefreshVistaMonitors();
        break;
    default:
        break;
    }
    return 0;
}

// The record input left the microphone: its karaoke effects go off.
// bMakeDefault: the Vista form, checked before the default changes, where
// without the vocal effects the microphone effect goes off whenever it is on.
void CMixerPage::ApplyMicRule(BOOL bMakeDefault) {
    // bRule is TRUE when something other than the microphone is recorded. With the vocal effects
    // only the echo is looked at and bMakeDefault plays no part. Without them, bMakeDefault = TRUE
    // turns the microphone effect off even when bRule is FALSE. Both effects are read first and
    // written only if they are on.
    const BOOL bRule = !IsMicRecordSelected();
    CDriverInstance2* pDriver = CDriverInstance2::GetInstance();
    if (CDspFuncSupport::getVocalFxState()) {
        int echo = 0;
        if (bRule && pDriver->GetMicEchoEnable(&echo) && echo)
            pDriver->SetMicEchoEnable(0);
        return;
    }
    int effect = 0;
    if ((bRule || bMakeDefault) && pDriver->GetMicEffectEnable(&effect) && effect)
        pDriver->SetMicEffectEnable(0);
}

void CMixerPage::ResetPlaybackVolumes() {
    // The guards sit in the loop condition: on Vista, or without a mixer, the body does not run at
    // all and RefreshSliders returns as well. The sliders move by reading the lines back, not from
    // the values written here.
    for (int k = 0; !m_bVista && m_hMixer != nullptr && k < m_nPlaybackCount; ++k) {
        int volume = kFullVolume;
        int balance = 50;
        MixerAccessSourceVolume(m_hMixer, kSpeakers, TRUE, m_dwPlaybackId[k], &volume, &balance);
    }
    RefreshSliders();
}

void CMixerPage::ResetRecordVolumes() {
    for (int k = 0; !m_bVista && m_hMixer != nullptr && k < m_nRecordCount; ++k) {
        // The component type picks the value: a line of type 0x1003 goes to 3276, others to 65535,
        // all with the balance at the centre.
        int volume = GetResetRecordVolume(m_dwRecordType[k]);
        int balance = 50;
        MixerAccessSourceVolume(m_hMixer, kWaveIn, TRUE, m_dwRecordId[k], &volume, &balance);
    }
    RefreshSliders();
}

void CMixerPage::ResetVistaRecordVolumes() {
    for (int j = 0; m_bVista && j < m_nVistaCount; ++j) {
        if (m_hVista[j] == nullptr)
            continue;
        float scalar = GetResetEndpointScalar(m_nVistaFormFactor[j]);
        // The slider moves only after a successful write, so a refused reset leaves it at the old
        // volume. A scalar of 0.05, for instance, puts it at 5.
        if (CVDeckFunc::s_VistaSetMasterVolumeScalar(m_hVista[j], TRUE, &scalar) && m_pVistaVolume[j] != nullptr)
            m_pVistaVolume[j]->SetPos(std::round(scalar * 100.0f));
    }
}

BOOL CMixerPage::OnCommand(WPARAM wParam, LPARAM lParam) {
    const UINT nID = LOWORD(wParam);
    switch (nID) {
    case ID_RESET:
        if (m_nView == VIEW_PLAYBACK) {
            ResetChannelLevels();
            ResetPlaybackVolumes();
        } else {
            // Both are called without a test for the system: the first does nothing on Vista and
            // the second nothing before it.
            ResetRecordVolumes();
            ResetVistaRecordVolumes();
        }
        return TRUE;
    case ID_TAB_PLAYBACK:
    case ID_TAB_RECORD: {
        const int view = nID == ID_TAB_PLAYBACK ? VIEW_PLAYBACK : VIEW_RECORD;
        if (view != m_nView) {
            m_nView = view;
            // ApplyView shows the channel sliders but does not read their levels, so they are
            // brought up to date first.
            if (view == VIEW_PLAYBACK)
                RefreshChannelLevels();
            ApplyView();
            Invalidate(FALSE);
        } else {
            // The view shown stays as it is; only the pressed tab of the
            // shown pair keeps its check.
            CxSkinButton* pTab = (view == VIEW_PLAYBACK ? m_pTabPlayback[0] : m_pTabRecord[1]).get();
            if (pTab != nullptr)
                pTab->SetCheck(TRUE);
        }
        return TRUE;
    }
    default:
        if (OnStripButton(nID))
            return TRUE;
        return CBaseWnd::OnCommand(wParam, lParam);
    }
}

// Returns TRUE when the command has been dealt with; FALSE passes it on to the base class, as when
// the pressed line or endpoint is already the chosen one. The device is written first and the
// button's check follows only if that worked, so a refused change leaves the button showing the
// real state.
BOOL CMixerPage::OnStripButton(UINT nID) {
    CDevEventInstance* pEvents = CDevEventInstance::GetInstance();
    if (InRange(nID, ID_PLAY_MUTE, m_nPlaybackCount)) {
        const int k = static_cast<int>(nID - ID_PLAY_MUTE);
        // The state is read from the mixer, not from the button. A muted line reads 1, so next is
        // 0; once that is written the button gets check 1, meaning audible.
        int mute = 0;
        if (MixerAccessSourceMute(m_hMixer, FALSE, m_dwPlaybackId[k], &mute)) {
            int next = mute ? 0 : 1;
            if (MixerAccessSourceMute(m_hMixer, TRUE, m_dwPlaybackId[k], &next) && m_pPlayMute[k] != nullptr)
                m_pPlayMute[k]->SetCheck(next ? 0 : 1);
        }
        InvalidateLed(FALSE, k);
        return TRUE;
    }
    if (InRange(nID, ID_REC_MONITOR, m_nRecordCount)) {
        const int k = static_cast<int>(nID - ID_REC_MONITOR);
        MIXERLINEW line{};
        int value = 0;
        if (MixerGetSourceLineInfo(m_hMixer, kWaveIn, m_dwRecordId[k], &line) &&
            MixerAccessMonitoring(m_hMixer, line, FALSE, &value)) {
            int next = value ? 0 : 1;
            if (MixerAccessMonitoring(m_hMixer, line, TRUE, &next) && m_pRecMonitor[k] != nullptr)
                m_pRecMonitor[k]->SetCheck(next ? 1 : 0);
        }
        pEvents->FireAppModeChanged(nullptr, 0);
        return TRUE;
    }
    if (InRange(nID, ID_REC_SELECT, m_nRecordCount)) {
        const int k = static_cast<int>(nID - ID_REC_SELECT);
        // The old selection is kept because its lamp has to be repainted too: moving from strip 1
        // to strip 3 invalidates both lamps.
        DWORD selected = 0;
        MixerAccessRecordMux(m_hMixer, FALSE, &selected);
        if (selected == m_dwRecordId[k])
            return FALSE;
        DWORD target = m_dwRecordId[k];
        if (MixerAccessRecordMux(m_hMixer, TRUE, &target)) {
            for (int i = 0; i < m_nRecordCount; ++i) {
                if (m_pRecSelect[i] == nullptr)
                    continue;
                if (m_dwRecordId[i] == selected)
                    InvalidateLed(TRUE, i);
                m_pRecSelect[i]->SetCheck(i == k ? 1 : 0);
            }
            InvalidateLed(TRUE, k);
        }
        // Has to follow the mux write, so that the rule is judged on the newly selected line.
        ApplyMicRule(FALSE);
        pEvents->FireAppModeChanged(nullptr, 0);
        return TRUE;
    }
    if (InRange(nID, ID_REC_ADVANCED, m_nRecordCount)) {
        const int k = static_cast<int>(nID - ID_REC_ADVANCED);
        // The dialog is given the mixer's name rather than the page's handle. What it changes
        // comes back to the page as mixer messages, like a change from any other program.
        CMixerProperty dlg(this);
        dlg.m_dwDstType = kWaveIn;
        dlg.m_dwLineId = m_dwRecordId[k];
        dlg.m_dwComponentType = m_dwRecordType[k];
        wcsncpy_s(dlg.m_szMixerName, m_szMixerName, _TRUNCATE);
        dlg.DoModal();
        return TRUE;
    }
    if (InRange(nID, ID_EP_ADVANCED, m_nVistaCount)) {
        const int k = static_cast<int>(nID - ID_EP_ADVANCED);
        if (m_hVista[k] == nullptr)
            return FALSE;
        CMixerPropertyVistaUnit dlg(this);
        dlg.m_hEndpoint = m_hVista[k];
        dlg.m_nFormFactor = m_nVistaFormFactor[k];
        dlg.DoModal();
        return TRUE;
    }
    if (InRange(nID, ID_EP_DEFAULT, m_nVistaCount)) {
        const int k = static_cast<int>(nID - ID_EP_DEFAULT);
        if (m_pVistaDefault[k] != nullptr && m_pVistaDefault[k]->GetCheck())
            return FALSE;
        ApplyMicRule(TRUE);
        pEvents->FireAppModeChanged(nullptr, 0);
        if (m_hVista[k] == nullptr)
            return FALSE;
        if (CVDeckFunc::s_VistaSetDefaultAudioDevice(m_hVista[k])) {
            // The marks are moved here without waiting for the library's notification; when that
            // comes, RefreshVistaDefaults finds the checks already right and repaints nothing.
            for (int j = 0; j < m_nVistaCount; ++j) {
                if (m_pVistaDefault[j] != nullptr && m_pVistaDefault[j]->GetCheck() && j != k) {
                    m_pVistaDefault[j]->SetCheck(0);
                    InvalidateLed(TRUE, j);
                }
            }
            if (m_pVistaDefault[k] != nullptr)
                m_pVistaDefault[k]->SetCheck(1);
            InvalidateLed(TRUE, k);
        }
        return TRUE;
    }
    if (InRange(nID, ID_EP_MONITOR, m_nVistaCount)) {
        const int k = static_cast<int>(nID - ID_EP_MONITOR);
        if (m_pVistaMonitor[k] != nullptr && m_hVista[k] != nullptr) {
            // Here the next state comes from the button's check, which RefreshVistaMonitors keeps
            // current, and not from a fresh read as in the mixer branch.
            BOOL value = m_pVistaMonitor[k]->GetCheck() ? FALSE : TRUE;
            if (CVDeckFunc::s_VistaSetAudioMonitor(m_hVista[k], TRUE, &value))
                m_pVistaMonitor[k]->SetCheck(value ? 1 : 0);
        }
        pEvents->FireAppModeChanged(nullptr, 0);
        return TRUE;
    }
    return FALSE;
}

// The mixer takes volume and balance in one call, so moving either slider also sends the other's
// present position. Dragging a volume to 40000 with the balance at 30 writes 40000 and 30. A line
// without a balance has its slider at 50 and sends that.
void CMixerPage::OnSliderChanged(CMySlider* pSlider) {
    const UINT nID = static_cast<UINT>(pSlider->GetDlgCtrlID());
    const int value = SliderValue(pSlider);
    const BOOL bPlayVolume = InRange(nID, ID_PLAY_VOLUME, m_nPlaybackCount);
    const BOOL bPlayBalance = InRange(nID, ID_PLAY_BALANCE, m_nPlaybackCount);
    if (bPlayVolume || bPlayBalance) {
        const int k = static_cast<int>(nID - (bPlayVolume ? ID_PLAY_VOLUME : ID_PLAY_BALANCE));
        int volume = bPlayVolume ? value : SliderValue(m_pPlayVolume[k].get());
        int balance = bPlayBalance ? value : SliderValue(m_pPlayBalance[k].get());
        MixerAccessSourceVolume(m_hMixer, kSpeakers, TRUE, m_dwPlaybackId[k], &volume, &balance);
        return;
    }
    const BOOL bRecVolume = InRange(nID, ID_REC_VOLUME, m_nRecordCount);
    const BOOL bRecBalance = InRange(nID, ID_REC_BALANCE, m_nRecordCount);
    if (bRecVolume || bRecBalance) {
        const int k = static_cast<int>(nID - (bRecVolume ? ID_REC_VOLUME : ID_REC_BALANCE));
        int volume = bRecVolume ? value : SliderValue(m_pRecVolume[k].get());
        int balance = bRecBalance ? value : SliderValue(m_pRecBalance[k].get());
        MixerAccessSourceVolume(m_hMixer, kWaveIn, TRUE, m_dwRecordId[k], &volume, &balance);
        return;
    }
    if (InRange(nID, ID_CHANNEL_LEVEL, m_nChannelStrips)) {
        // Levels are stored in whole decibels and the fraction is cut toward zero, so a slider at
        // -3.7 stores -3.
        m_spk.SetLevelDb(m_spk.GetChannelMap()[nID - ID_CHANNEL_LEVEL], value);
        return;
    }
    if (InRange(nID, ID_EP_VOLUME, m_nVistaCount)) {
        const int k = static_cast<int>(nID - ID_EP_VOLUME);
        if (m_hVista[k] != nullptr) {
            // Turns percent back into the library's scale from 0 to 1: 37 becomes 0.37.
            float scalar = static_cast<float>(value) / 100.0f;
            CVDeckFunc::s_VistaSetMasterVolumeScalar(m_hVista[k], TRUE, &scalar);
        }
    }
}

LRESULT CMixerPage::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_SLIDER_CHANGED:
        // wParam carries the slider's own pointer, from which OnSliderChanged gets the ID.
        if (wParam != 0)
            OnSliderChanged(reinterpret_cast<CMySlider*>(wParam));
        return 0;
    case MM_MIXM_LINE_CHANGE:
    case MM_MIXM_CONTROL_CHANGE:
        // Messages from a mixer closed in the meantime may still be in the queue, so only those of
        // the current handle count. The second test keeps a wParam of 0 from matching when no
        // mixer is open.
        if (reinterpret_cast<HMIXER>(wParam) == m_hMixer && m_hMixer != nullptr) {
            RefreshButtons();
            RefreshSliders();
        }
        return 0;
    case WM_TIMER:
        return 0;
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
        // The tooltip just gets to see the message; the base class still handles it afterwards.
        RelayToLoopbackTool(message, wParam, lParam);
        return CBaseWnd::WindowProc(message, wParam, lParam);
    default:
        return CBaseWnd::WindowProc(message, wParam, lParam);
    }
}

void CMixerPage::OnShowWindow(BOOL bShow, UINT) {
    // OnDeviceStateChanged reads this flag to leave a hidden page alone.
    m_bVisible = bShow;
}

BOOL CMixerPage::OnEraseBkgnd(CDC* pDC) {
    if (m_pMemDC != nullptr) {
        CRect rc;
        GetClientRect(&rc);
        pDC->BitBlt(0, 0, rc.Width(), rc.Height(), m_pMemDC.get(), 0, 0, SRCCOPY);
    }
    // TRUE tells Windows that the background is done, so no class brush fills it and the page does
    // not flicker. Without m_pMemDC nothing is drawn here, and OnPaint then covers the whole
    // client area.
    return TRUE;
}

// Paints in one of two ways. With m_pMemDC the ready background is copied to the window and the
// strips are drawn on top. Without it, background and strips are put together in a temporary
// bitmap that is copied over in one go.
void CMixerPage::OnPaint() {
    CPaintDC dc(this);
    CRect rc;
    GetClientRect(&rc);
    CDC offscreen;
    CBitmap bitmap;
    CDC* pTarget = &dc;
    HGDIOBJ hOld = nullptr;
    if (m_pMemDC == nullptr) {
        offscreen.CreateCompatibleDC(&dc);
        bitmap.CreateCompatibleBitmap(&dc, rc.Width(), rc.Height());
        // The DC's first bitmap is kept so it can be selected back at the end: bitmap is destroyed
        // before offscreen, and GDI does not delete a bitmap still selected into a DC.
        hOld = ::SelectObject(offscreen.GetSafeHdc(), bitmap.GetSafeHandle());
        if (m_pBackgroundDC != nullptr)
            offscreen.BitBlt(0, 0, rc.Width(), rc.Height(), m_pBackgroundDC, 0, 0, SRCCOPY);
        pTarget = &offscreen;
    } else {
        dc.BitBlt(0, 0, rc.Width(), rc.Height(), m_pMemDC.get(), 0, 0, SRCCOPY);
    }
    PaintStrips(pTarget);
    if (m_pMemDC == nullptr) {
        dc.BitBlt(0, 0, rc.Width(), rc.Height(), &offscreen, 0, 0, SRCCOPY);
        ::SelectObject(offscreen.GetSafeHdc(), hOld);
    }
}

// Draws what is not a child control: side letters, panels, lamps and captions. It reads nothing
// from the devices; lamps follow the buttons' checks and texts come from the names stored by the
// builders. Positions come from the layout functions that also placed the controls, so the two
// stay together.
void CMixerPage::PaintStrips(CDC* pDC) {
    Gdiplus::Graphics g(pDC->GetSafeHdc());
    pDC->SetBkMode(TRANSPARENT);
    pDC->SetTextColor(kTextGrey);
    CFont* pOldFont = pDC->SelectObject(&m_fontPage);
    const BOOL bRecord = m_nView == VIEW_RECORD;
    auto drawCaption = [&](const CString& text, RECT rc) { pDC->DrawText(text, &rc, kCaptionFormat); };
    if (!bRecord) {
        for (int k = 0; k < m_nPlaybackCount; ++k) {
            const POINT s = GetStripAt(m_bVista, FALSE, k);
            RECT rcL = GetElementRect(s, ELEM_LEFT_TEXT);
            RECT rcR = GetElementRect(s, ELEM_RIGHT_TEXT);
            pDC->DrawText(L"L", &rcL, DT_CENTER);
            pDC->DrawText(L"R", &rcR, DT_CENTER);
            DrawSkinImage(g, m_skin.GetImage(CMixerSkin::IMG_STRIP_PANEL), GetElementRect(s, ELEM_PANEL));
            // The check means audible, so the lamp goes dark only for a button that exists and is
            // unchecked.
            const BOOL bMuted = m_pPlayMute[k] != nullptr && !m_pPlayMute[k]->GetCheck();
            DrawSkinImage(g, m_skin.GetImage(bMuted ? CMixerSkin::IMG_LED_BLACK : CMixerSkin::IMG_LED_GREEN),
                          GetElementRect(s, ELEM_LED));
            drawCaption(m_strPlaybackLabel[k], GetCaptionRect(s, m_strPlaybackLabel[k].GetLength(), FALSE));
        }
        // Must give the same start as in RebuildChannelLevels, or the panels and captions would
        // stand apart from their sliders.
        const int first = m_bVista ? 0 : m_nPlaybackCount;
        for (int k = 0; k < m_nChannelStrips; ++k) {
            const POINT s = GetStripAt(m_bVista, FALSE, first + k);
            DrawSkinImage(g, m_skin.GetImage(CMixerSkin::IMG_STRIP_PANEL), GetElementRect(s, ELEM_PANEL));
            DrawSkinImage(g, m_skin.GetImage(CMixerSkin::IMG_LED_GREEN), GetElementRect(s, ELEM_LED));
            // A channel strip has no mute button, so a greyed picture of one fills its place.
            if (Gdiplus::Bitmap* pUnmute = m_skin.GetImage(CMixerSkin::IMG_UNMUTE)) {
                const RECT rc = GetElementRect(s, ELEM_BUTTON);
                Gdiplus::ImageAttributes grey;
                grey.SetColorMatrix(&GreyscaleMatrix());
                g.DrawImage(pUnmute, Gdiplus::Rect(rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top), 0, 0,
                            static_cast<INT>(pUnmute->GetWidth()), static_cast<INT>(pUnmute->GetHeight()),
                            Gdiplus::UnitPixel, &grey);
            }
            CString name;
            m_spk.GetChannelName(&name, m_spk.GetChannelMap()[k]);
            RECT rc = GetCaptionRect(s, name.GetLength(), FALSE);
            // The box is widened on both sides: a five-character name gains 5 pixels each side, 10
            // in all, while six characters or more gain 20 in all and use the other font. The page
            // font is selected again afterwards for the next strip.
            const BOOL bShort = name.GetLength() < 6;
            ::InflateRect(&rc, bShort ? 5 : 10, 0);
            pDC->SelectObject(bShort ? &m_fontPage : &m_fontLongChannel);
            drawCaption(name, rc);
            pDC->SelectObject(&m_fontPage);
        }
    } else if (!m_bVista) {
        for (int k = 0; k < m_nRecordCount; ++k) {
            const POINT s = GetStripAt(FALSE, TRUE, k);
            RECT rcL = GetElementRect(s, ELEM_LEFT_TEXT);
            RECT rcR = GetElementRect(s, ELEM_RIGHT_TEXT);
            pDC->DrawText(L"L", &rcL, DT_CENTER);
            pDC->DrawText(L"R", &rcR, DT_CENTER);
            DrawSkinImage(g, m_skin.GetImage(CMixerSkin::IMG_STRIP_PANEL), GetElementRect(s, ELEM_PANEL));
            // A strip that got no select button is drawn with its lamp lit.
            const BOOL bSelected = m_pRecSelect[k] == nullptr || m_pRecSelect[k]->GetCheck();
            DrawSkinImage(g, m_skin.GetImage(bSelected ? CMixerSkin::IMG_LED_RED : CMixerSkin::IMG_LED_BLACK),
                          GetElementRect(s, ELEM_LED));
            const RECT rcCaption = GetCaptionRect(s, m_strRecordLabel[k].GetLength(), TRUE);
            drawCaption(m_strRecordLabel[k], rcCaption);
            // The tooltip is attached while painting because the caption's rectangle is worked out
            // here. Repeated paints cost nothing, as the method returns once the tool exists.
            if (k == m_nAltStrip)
                AddLoopbackTool(rcCaption);
        }
    } else {
        pDC->SelectObject(&m_fontEndpoint);
        for (int j = 0; j < m_nVistaCount; ++j) {
            const POINT s = GetStripAt(TRUE, TRUE, j);
            DrawSkinImage(g, m_skin.GetImage(CMixerSkin::IMG_STRIP_PANEL), GetElementRect(s, ELEM_PANEL));
            const BOOL bDefault = m_pVistaDefault[j] == nullptr || m_pVistaDefault[j]->GetCheck();
            DrawSkinImage(g, m_skin.GetImage(bDefault ? CMixerSkin::IMG_LED_RED : CMixerSkin::IMG_LED_BLACK),
                          GetElementRect(s, ELEM_LED));
            for (int row = 0; row < 2; ++row) {
                const CString& text = m_strVistaRow[2 * j + row];
                const RECT rcCaption = GetEndpointCaptionRect(s, row, text.GetLength(), m_bVistaAdvanced[j]);
                drawCaption(text, rcCaption);
                if (j == m_nAltStrip && row == 0)
                    AddLoopbackTool(rcCaption);
            }
        }
    }
    // The caller's font goes back in, so that none of the page's fonts stays selected in a DC that
    // outlives this call.
    pDC->SelectObject(pOldFont);
}

// Works once: m_bToolTipCreated is set at the end, so a tooltip window that could not be made is
// tried again at the next paint. The rectangle given on the successful call is also kept in
// m_rcTool for RelayToLoopbackTool.
void CMixerPage::AddLoopbackTool(const RECT& rcCaption) {
    if (m_bToolTipCreated)
        return;
    if (!m_toolTip.Create(this)) {
        LXLOG(L"[CMixerPage::AddLoopbackTool] the tooltip window was not made\n");
        return;
    }
    // No TTF_SUBCLASS: the page relays the mouse itself, in the record view only.
    TOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    ti.hwnd = GetSafeHwnd();
    ti.uId = kLoopbackToolId;
    ti.rect = rcCaption;
    // The field is not const, but adding a tool only reads the text, so the literal is not written
    // to.
    ti.lpszText = const_cast<LPWSTR>(L"Analog Loopback Transformation");
    m_toolTip.SendMessage(TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    m_toolTip.Activate(TRUE);
    m_rcTool = rcCaption;
    m_bToolTipCreated = TRUE;
}

void CMixerPage::RelayToLoopbackTool(UINT message, WPARAM wParam, LPARAM lParam) {
    // For these mouse messages lParam holds client coordinates, as m_rcTool does. The macros keep
    // the sign, so a drag to the left of the window gives a negative x and not a huge one.
    const POINT pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    if (!m_bToolTipCreated || m_nView != VIEW_RECORD || !::PtInRect(&m_rcTool, pt))
        return;
    // RelayEvent wants a whole MSG, while WindowProc has only its parts, so one is put together.
    // Its pt field is in screen coordinates, unlike lParam, and is therefore filled from the
    // cursor position.
    MSG msg{GetSafeHwnd(), message, wParam, lParam, static_cast<DWORD>(::GetMessageTime()), {}};
    ::GetCursorPos(&msg.pt);
    m_toolTip.RelayEvent(&msg);
}

// WM_DESTROY reaches a parent before its children are destroyed, so the controls still have
// windows and DestroyControl can take them down in order. The endpoint callbacks are removed
// before the sliders they would refresh, and the mixer is closed after its strips are gone.
void CMixerPage::OnDestroy() {
    CBaseWnd::OnDestroy();
    ReleaseVistaEndpoints();
    DestroyVistaControls();
    DestroyStripControls();
    for (std::unique_ptr<CMySlider>& pSlider : m_pChannel)
        DestroyControl(pSlider);
    m_nChannelStrips = 0;
    DestroyControl(m_pReset);
    for (int i = 0; i < 2; ++i) {
        DestroyControl(m_pTabPlayback[i]);
        DestroyControl(m_pTabRecord[i]);
    }
    MixerCloseDevice(&m_hMixer);
    m_pGreenPanel.reset();
    m_pBrownPanel.reset();
}
