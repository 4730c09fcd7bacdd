// The main window: construction of its controls, painting, the buttons, the
// knob, device and jack events, the message dispatch and the exit.
#include "KestroAudioCenterDlg.h"

#include "AppMode.h"
#include "DialogTiveoHotKey.h"
#include "DialogTiveoInfo.h"
#include "DialogTiveoMessage.h"
#include "DialogTiveoSaveAs.h"
#include "DSoundPlay.h"
#include "DrawHelpers.h"
#include "DriverInstance2.h"
#include "DriverMonitor.h"
#include "DriverParamsIODlg.h"
#include "DspFuncSupport.h"
#include "EffectWnd.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "LxiDriverFunc.h"
#include "MainSkinFiles.h"
#include "MessageDlg.h"
#include "MicNotice.h"
#include "MixerPage.h"
#include "MixerSupport.h"
#include "PopupListDlg.h"
#include "SettingContainer.h"
#include "SharedStrings.h"
#include "StatusPanel.h"
#include "TiveoData.h"
#include "TiveoHotKey.h"
#include "TiveoMusicHandler.h"
#include "TiveoPresetFile.h"
#include "TiveoPresetManager.h"
#include "VDeckFunc.h"
#include "WarningDlg.h"
#include "WndListDspFunctions.h"
#include "WndMainSetting.h"
#include "WndTiveoMainSetting.h"
#include "resource.h"

#include "TiveoProfileStore.h"

#include <algorithm>

#include <win/devio.h>

namespace {

// Timer ids of this window. The three polling timers (show request, power check, callback flush)
// keep running until OnDestroy; the silence check, hot key and tray exit kill themselves when they
// fire. OnTimer passes other ids on to the tab strip, so a new id must not collide with one used
// there.
enum : UINT_PTR {
    kTimerShowRequest = 1640,
    kTimerPowerCheck = 1655,
    kTimerCallbackFlush = 1911,
    kTimerSilenceCheck = 2184,
    kTimerHotKey = 2192,
    kTimerTrayExit = 2304,
};

// Command ids. 1010 to 1018 select music tabs and 1019 to 1021 karaoke tabs. 1062 to 1065 are the
// mode buttons: the distance from kCmdMovie is the application mode number, so these four must
// stay consecutive and in step with the APP_MODE_ constants.
enum : UINT {
    kCmdHide = 1001,
    kCmdMinimize = 1002,
    kCmdFirstMusicTab = 1010,
    kCmdLastMusicTab = 1018,
    kCmdFirstTiveoTab = 1019,
    kCmdLastTiveoTab = 1021,
    kCmdMute = 1025,
    kCmdAbout = 1060,
    kCmdSmartVolume = 1061,
    kCmdMovie = 1062,
    kCmdHifi = 1065,
    kCmdHookSwitch = 1066,
    kCmdDriverParams = 32774,
    kCmdRemoteExit = 32900,
    kCmdNothing = 32889,
    kCmdPowerWarning = 10021,
    kIdKnob = 2630,
    kIdBalance = 2631,
};

// Length of the window, counted from the first 0x1001 callback of a burst, in which these
// callbacks are held back and merged.
const int kCallbackHoldOffMs = 50;
// Sent to the open modal dialog just before EndDialog when the tray menu asks for an exit.
const UINT kMsgCloseModal = 1888;

CDriverInstance2* Facade() {
    return CDriverInstance2::GetInstance();
}

// Becomes true on exit, on the driver's shutdown callback and on removal of the device. Handlers
// test it before they show windows or read the device.
BOOL IsExiting() {
    return CDriverMonitor::GetInstance()->IsExiting();
}

// GDI+ hands back an object even for a file it could not read, with the error in its status, so
// the status decides. A failed image is freed and NULL returned; a good one belongs to the caller.
Gdiplus::Image* LoadSkinImage(const CSkinContext& skin, const wchar_t* name) {
    auto* image = Gdiplus::Image::FromFile(skin.SkinFilePath(name));
    if (image != nullptr && image->GetLastStatus() != Gdiplus::Ok) {
        delete image;
        return nullptr;
    }
    return image;
}

// Two positions for one mode button: without and with the hook switch button. With it the others
// move apart to make room: Hi-Fi goes from left edge 520 to 504.
struct ModeButtonLayout {
    RECT plain;
    RECT withHookSwitch;
};
// Music, movie, Hi-Fi, game: the order they are created in.
const ModeButtonLayout kMusicLayout = {{520, 220, 548, 248}, {520, 212, 548, 240}};
const ModeButtonLayout kGameLayout = {{492, 236, 520, 264}, {490, 224, 518, 252}};
const ModeButtonLayout kMovieLayout = {{548, 236, 576, 264}, {550, 224, 578, 252}};
const ModeButtonLayout kHifiLayout = {{520, 252, 548, 280}, {504, 250, 532, 278}};
// Fits beside the shifted Hi-Fi button: that one ends at 532 and this one starts at 536, both with
// their top at 250.
const RECT kHookSwitchRect = {536, 250, 564, 278};

}  // namespace

// Off-screen drawing surface of the size of rect. The shifted origin lets callers draw in the
// coordinates of the target: for a rect starting at (30, 40) the point (30, 40) lands on pixel (0,
// 0) of the bitmap.
CMemDC::CMemDC(CDC* pDC, const CRect& rect) : m_pBitmap(new CBitmap), m_pOldBitmap(nullptr), m_pDC(pDC), m_rect(rect) {
    CreateCompatibleDC(pDC);
    m_pBitmap->CreateCompatibleBitmap(pDC, rect.Width(), rect.Height());
    m_pOldBitmap = SelectObject(m_pBitmap);
    SetViewportOrg(-rect.left, -rect.top);
}

// The drawing reaches the target here, when the object goes out of scope, so pDC has to outlive
// it. A bitmap cannot be deleted while a DC holds it, hence the old one is selected back before
// the delete.
CMemDC::~CMemDC() {
    m_pDC->BitBlt(m_rect.left, m_rect.top, m_rect.Width(), m_rect.Height(), this, m_rect.left, m_rect.top, SRCCOPY);
    SelectObject(m_pOldBitmap);
    delete m_pBitmap;
}

// OnCommand sees the commands before this map does. Ids it answers itself, such as the tray exit
// and the master presets, do not get here.
BEGIN_MESSAGE_MAP(CKestroAudioCenterDlg, CSkinDialog)
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_WM_NCHITTEST()
ON_COMMAND(1001, &CKestroAudioCenterDlg::HideMainWindow)
ON_COMMAND(ID_TRAY_RESTORE, &CKestroAudioCenterDlg::ShowMainWindow)
ON_COMMAND(kCmdRemoteExit, &CKestroAudioCenterDlg::OnRemoteExit)
ON_COMMAND(kCmdPowerWarning, &CKestroAudioCenterDlg::ShowPowerWarning)
ON_WM_DESTROY()
ON_WM_ERASEBKGND()
ON_WM_NCLBUTTONDOWN()
ON_WM_NCLBUTTONUP()
ON_COMMAND(kCmdSmartVolume, &CKestroAudioCenterDlg::OnSmartVolumeButton)
ON_WM_MOVE()
ON_COMMAND(kCmdMute, &CKestroAudioCenterDlg::OnMuteButton)
ON_WM_ACTIVATEAPP()
ON_COMMAND(kCmdHookSwitch, &CKestroAudioCenterDlg::OnHookSwitchButton)
ON_COMMAND_RANGE(kCmdMovie, kCmdHifi, &CKestroAudioCenterDlg::OnAppModeButton)
ON_WM_TIMER()
ON_WM_LBUTTONDOWN()
ON_WM_MOUSEMOVE()
ON_WM_LBUTTONUP()
ON_REGISTERED_MESSAGE(WM_KESTRO_TRAY_NOTIFICATION, &CKestroAudioCenterDlg::OnTrayNotification)
END_MESSAGE_MAP()

CKestroAudioCenterDlg::CKestroAudioCenterDlg(CSkinContext& skin, CWnd* pParent)
    : CSkinDialog(IDD_KESTROAUDIOCENTER_DIALOG, pParent),
      m_skin(skin),
      m_timers{{{kTimerShowRequest, 0},
                {kTimerPowerCheck, 0},
                {kTimerCallbackFlush, 0},
                {kTimerSilenceCheck, 0},
                {kTimerHotKey, 0},
                {kTimerTrayExit, 0}}} {
    m_hIcon = theApp.LoadIcon(IDR_MAINFRAME);
    m_hSmallIcon = theApp.LoadIcon(IDR_MAINFRAME);
    // Creating the dialog sends WM_INITDIALOG at once, so OnInitDialog runs inside this call. The
    // skin reference, the timer table and the icons have to be in place before it.
    Create(IDD_KESTROAUDIOCENTER_DIALOG, pParent);
}

// The knob is given these images by pointer and switched between them; this window owns them. A
// NULL from a failed load is harmless to delete.
CKestroAudioCenterDlg::~CKestroAudioCenterDlg() {
    delete m_pKnobNormal;
    delete m_pKnobMuted;
    delete m_pKnobSmartVolume;
}

// Builds the window in the order its parts depend on each other: skin, device state, status panel,
// volume controls, tab strip, stored presets and hot keys, containers, and at the end the timers
// and notifications that may call back into them.
BOOL CKestroAudioCenterDlg::OnInitDialog() {
    // Before any window of its own or under it reads the skin.
    SetSkinContext(this, m_skin);
    CSkinDialog::OnInitDialog();
    CPageHost::Set(this);

    DWORD silence = 0;
    // Only a value that can be read and equals 1 turns the silence player on. WindowProc ignores
    // WM_SPDIF_ENCODER_STATE while this flag is off, so it is settled before the window's handle
    // is passed on below.
    m_bPlaySilence = Facade()->GetDriverValue("PlaySilence", &silence) && silence == 1;
    NotifySpdifEncoderState(m_hWnd);

    m_trayIcon.Create(this, WM_KESTRO_TRAY_NOTIFICATION, theApp.m_strWindowTitle, m_hSmallIcon, IDR_MENU_TRAY_PRESETS);

    LoadSkin(m_skin.SkinFilePath(mainskinfiles::kBackground), m_skin.SkinFilePath(mainskinfiles::kMask));

    CLxiDriverFunc().RegisterAudioNotification(m_hWnd, &m_hDevNotify);

    SetWindowText(theApp.m_strWindowTitle);
    ModifyStyle(0, WS_SYSMENU | WS_MINIMIZEBOX);
    SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    CClientDC dc(this);
    m_skin.m_nLogPixelsY = dc.GetDeviceCaps(LOGPIXELSY);

    // Starts at 0, the value set if the read leaves it alone. This comes before
    // CreateVolumeButtons, because the mode transition made there looks at the cached upmix value.
    // OnDestroy holds the matching write.
    int upmix = 0;
    CDspFuncSupport::readDdlUpmixPLIIx(&upmix);
    CDspFuncSupport::setDdlUpmixPLIIx(upmix);

    int hookSwitch = 0;
    // A successful read is the test for the hook switch. The result must be known before the
    // buttons are created: it chooses their layout and moves the two volume buttons up by 6
    // pixels.
    if (AccessHookSwitch(FALSE, &hookSwitch)) {
        m_bHookSwitchSupported = TRUE;
        m_nModeButtonShift = 6;
    }

    // Read before CreateVolumeButtons, which checks the button of this mode and applies the mode.
    ReadAppModeSetting(&m_nAppMode);

    m_pStatusPanel = new CStatusPanel(this);
    m_pStatusPanel->Create(CStatusPanel::IDD);
    // The array owns the panels and OnDestroy deletes them through it; m_pStatusPanel is a second
    // pointer to the same object.
    m_panels.Add(m_pStatusPanel);

    // Goes first because it reads the mute state that CreateVolumeButtons shows on the mute
    // button.
    CreateMasterVolumeControls();
    CreateVolumeButtons();

    // Both containers share this area, 426 by 197 pixels, and take turns in it.
    m_rcSettingContainer.SetRect(40, 54, 466, 251);
    // The strip has to exist before the containers: CreateSettingContainers asks it which side is
    // active.
    m_tabStrip.Create(this, 0, 54, 40, 294);
    m_tabStrip.SetSwitchHandler([](CWnd* pDialog, BOOL bKaraoke) {
        auto* pMain = static_cast<CKestroAudioCenterDlg*>(pDialog);
        if (bKaraoke)
            pMain->SwitchToTiveoTab();
        else
            pMain->SwitchToMusicTab();
    });
    // The hot keys, presets and popup lists are loaded before the window is shown, since from then
    // on a key press looks them up in PreTranslateMessage.
    CTiveoProfileStore::GetInstance()->LoadProfiles();
    CTiveoPresetManager::GetInstance()->LoadPresets();
    CTiveoHotKey::GetInstance()->LoadHotKeys();
    CTiveoMusicHandler::GetInstance()->BuildSwitchLists();

    CreateSettingContainers();
    // The knob was created before the smart volume state had been read, with the muted or the
    // normal image. Now that both states are known the right one can be chosen.
    UpdateKnobImage();
    // Nothing remembers where the window stood: it opens with its panels in
    // the middle of the work area, not at the screen's corner, where the
    // status panel above it would be out of sight.
    KeepOnWorkArea(TRUE);

    // A hidden start leaves the main window unshown as well; the tray menu or a show request
    // brings it up later through ShowMainWindow.
    if (theApp.m_bHiddenStart) {
        for (INT_PTR i = 0; i < m_panels.GetSize(); ++i)
            m_panels[i]->ShowWindow(SW_HIDE);
    } else {
        // The panels only appear; the main window, shown last, takes the
        // focus and stands in front of them.
        for (INT_PTR i = 0; i < m_panels.GetSize(); ++i)
            m_panels[i]->ShowWindow(SW_SHOWNOACTIVATE);
        ShowWindow(SW_SHOW);
    }

    // These timers repeat. Every 3 seconds the first looks for a request to show the window, and
    // every 200 ms the second delivers callbacks that were held back.
    if (IsOSVistaOrLater()) {
        StartTimerOnce(kTimerShowRequest, 3000);
        StartTimerOnce(kTimerCallbackFlush, 200);
        if (CDspFuncSupport::isAuxPowerConnected())
            StartTimerOnce(kTimerPowerCheck, 2000);
    }

    // Notifications are switched on after the panels and containers exist, so that the handlers
    // find them.
    Facade()->EnableJackNotify(TRUE);
    Facade()->RegisterNotifyWindow(m_hWnd);
    // A jack plugged since the music handler read the jacks told no window
    // yet: look once more now that the notifications reach this one.
    DoNotifyJackDetect();
    return TRUE;
}

// Returns the slot itself, not a copy, so the callers can store or clear the handle in it. They
// use the result untested: an id passed to them needs an entry in the constructor's timer list.
UINT_PTR* CKestroAudioCenterDlg::TimerHandleOf(UINT_PTR nID) {
    for (TimerHandle& t : m_timers) {
        if (t.id == nID)
            return &t.handle;
    }
    return nullptr;
}

// A timer that already runs keeps its period and its phase; the new period is ignored. To restart
// one, call KillTimerIfRunning first, as the tray exit timer does.
void CKestroAudioCenterDlg::StartTimerOnce(UINT_PTR nID, UINT nElapse) {
    UINT_PTR* pHandle = TimerHandleOf(nID);
    if (*pHandle == 0)
        *pHandle = SetTimer(nID, nElapse, nullptr);
}

// Clearing the slot is what allows StartTimerOnce to start the timer again. A call for a timer
// that is not running does nothing.
void CKestroAudioCenterDlg::KillTimerIfRunning(UINT_PTR nID) {
    UINT_PTR* pHandle = TimerHandleOf(nID);
    if (*pHandle != 0) {
        KillTimer(nID);
        *pHandle = 0;
    }
}

// Takes the start values from the audio callback interface on Vista and later, or from the mixer
// before that, and then creates knob and balance with them. If the mixer does not open, the
// controls still appear, and m_bMixerOpen keeps their handlers away from it.
void CKestroAudioCenterDlg::CreateMasterVolumeControls() {
    if (IsOSVistaOrLater()) {
        // A failed read counts as volume 0, and below as not muted.
        if (!CDspFuncSupport::accessVistaMasterVolume(FALSE, &m_nVolume))
            m_nVolume = 0;
        if (!CDspFuncSupport::accessVistaMasterMute(FALSE, &m_bMute))
            m_bMute = FALSE;
        // The window that receives the callback messages is named before the callback is added.
        // OnDestroy removes the callback again.
        CVDeckFunc::s_VistaSetAudioCallbackMsg(m_hWnd);
        CVDeckFunc::s_VistaAddAudioCallback(CVDeckFunc::GetDefaultDeviceHandle());
    } else {
        char* mixer = CStringToAnsi(theApp.m_strMixerName);
        m_bMixerOpen = Facade()->Open(m_hWnd, mixer);
        // The converted name is an array owned by this method; it is needed only for the Open
        // call.
        delete[] mixer;
        if (m_bMixerOpen) {
            DWORD volume = 0;
            LONG balance = 0;
            if (Facade()->GetMasterVolume(&volume, &balance)) {
                m_nVolume = static_cast<int>(volume);
                m_nBalance = static_cast<int>(balance);
            }
            Facade()->GetMasterMute(&m_bMute);
        }
    }

    // Loaded once and kept for the life of the window, as UpdateKnobImage switches between the
    // three. An image that could not be loaded is NULL.
    m_pKnobNormal = LoadSkinImage(m_skin, mainskinfiles::kKnobNormal);
    m_pKnobMuted = LoadSkinImage(m_skin, mainskinfiles::kKnobMuted);
    m_pKnobSmartVolume = LoadSkinImage(m_skin, mainskinfiles::kKnobSmartVolume);

    const RECT rcKnob = {495, 64, 567, 136};
    m_knob.Create(CMySlider::TYPE_KNOB, rcKnob, this, kIdKnob);
    m_knob.SetSkin(nullptr, nullptr, m_bMute ? m_pKnobMuted : m_pKnobNormal, m_dcBackground.GetSafeHdc(), rcKnob);
    // The scale depends on the system: half volume is 50 on Vista and later and about 32767
    // before. m_nVolume and the knob position are in this same scale, so values pass between them
    // without conversion.
    m_knob.SetRange(0.0f, IsOSVistaOrLater() ? 100.0f : 65535.0f, static_cast<float>(m_nVolume));
    m_knob.EnableToolTip(TRUE);

    m_balance.Create(511, 139, 551, 159, this, m_dcBackground.GetSafeHdc(), kIdBalance);
    m_balance.SetVolume(m_nBalance);
}

// Mute takes precedence: with mute and smart volume both on, the muted image shows.
void CKestroAudioCenterDlg::UpdateKnobImage() {
    if (m_bMute)
        m_knob.SetThumbImage(m_pKnobMuted);
    else if (m_bSmartVolume)
        m_knob.SetThumbImage(m_pKnobSmartVolume);
    else
        m_knob.SetThumbImage(m_pKnobNormal);
}

void CKestroAudioCenterDlg::SetupSkinButton(CxSkinButton& button, UINT nID, const RECT& rc,
                                            const mainskinfiles::ButtonImages& images, const CString& tip) {
    button.Create(L"", WS_CHILD | WS_VISIBLE, rc, this, nID);
    const CString click = m_skin.SkinFilePath(images.click);
    button.SetSkin(L"", m_skin.SkinFilePath(images.normal), click, m_skin.SkinFilePath(images.over), L"", L"", 0, 0, 0);
    // The click image also serves as the checked image, so a button that is on looks held down.
    // CreateModeButtons replaces it for Hi-Fi.
    button.SetCheckedImages(click, click, click, L"");
    button.SetToolTipText(tip);
    // The background DC covers the client area: the button's own position
    // is where its background lies, with no offset.
    button.UpdateBgDC(&m_dcBackground, 0, 0);
}

// Creates the smart volume and mute buttons, then the mode buttons, and puts the stored mode into
// effect. With the hook switch the shift is 6 and the smart volume button spans 184 to 210 from
// top to bottom instead of 190 to 216.
void CKestroAudioCenterDlg::CreateVolumeButtons() {
    const int shift = m_nModeButtonShift;
    const RECT rcSmart = {482, 190 - shift, 528, 216 - shift};
    const RECT rcMute = {538, 190 - shift, 584, 216 - shift};

    SetupSkinButton(m_btnSmartVolume, kCmdSmartVolume, rcSmart, mainskinfiles::kSmartVolume,
                    m_skin.GetStringByKey(L"IDS_STATUS_PANEL_Smart_Volume_1") +
                        m_skin.GetStringByKey(L"IDS_STATUS_PANEL_Smart_Volume_2"));
    int smart = 0;
    // If the driver does not answer, m_bSmartVolume keeps the value it had.
    if (Facade()->GetSmartVolumeEnable(&smart))
        m_bSmartVolume = smart != 0;
    m_btnSmartVolume.SetCheck(m_bSmartVolume);

    SetupSkinButton(m_btnMute, kCmdMute, rcMute, mainskinfiles::kMute, m_skin.GetStringByKey(L"IDS_VOLUME_MUTE"));
    m_btnMute.SetCheck(m_bMute);

    CreateModeButtons();
    // The stored mode is treated as if it had just been switched on, so the upmix value is saved
    // and turned off as for a button press. The music container does not exist yet, so the
    // equalizer part is passed over here.
    ApplyAppModeTransition(APP_MODE_NONE, m_nAppMode);
}

// Creates the four buttons from a table. The id minus kCmdMovie gives the mode whose name becomes
// the tooltip: 1062 gives 0 for movie, 1063 gives 1 for music, 1064 gives 2 for game and 1065
// gives 3 for Hi-Fi.
void CKestroAudioCenterDlg::CreateModeButtons() {
    struct ModeButton {
        CxSkinButton* button;
        UINT id;
        const ModeButtonLayout* layout;
        const mainskinfiles::ButtonImages* images;
    };
    const ModeButton buttons[] = {
        {&m_btnMusic, kCmdMovie + 1, &kMusicLayout, &mainskinfiles::kMusic},
        {&m_btnMovie, kCmdMovie, &kMovieLayout, &mainskinfiles::kMovie},
        {&m_btnHifi, kCmdHifi, &kHifiLayout, &mainskinfiles::kHifi},
        {&m_btnGame, kCmdMovie + 2, &kGameLayout, &mainskinfiles::kGame},
    };
    for (const ModeButton& b : buttons) {
        const RECT& rc = m_bHookSwitchSupported ? b.layout->withHookSwitch : b.layout->plain;
        SetupSkinButton(*b.button, b.id, rc, *b.images, GetAppModeName(static_cast<int>(b.id - kCmdMovie)));
    }
    // Hi-Fi has a checked picture of its own, which replaces the click image given by
    // SetupSkinButton.
    const CString hifiChecked = m_skin.SkinFilePath(mainskinfiles::kHifiChecked);
    m_btnHifi.SetCheckedImages(hifiChecked, hifiChecked, hifiChecked, L"");
    ApplyCheckedMode();
    if (m_bHookSwitchSupported) {
        SetupSkinButton(m_btnHookSwitch, kCmdHookSwitch, kHookSwitchRect, mainskinfiles::kHookSwitch, L"KZ");
        // Stays 0 if the read fails, and the button then starts unchecked.
        int hookSwitch = 0;
        AccessHookSwitch(FALSE, &hookSwitch);
        m_btnHookSwitch.SetCheck(hookSwitch);
    }

    const RECT& rcHifi = m_bHookSwitchSupported ? kHifiLayout.withHookSwitch : kHifiLayout.plain;
    CRect rcClient;
    GetClientRect(&rcClient);
    // The mode caption goes below the Hi-Fi button in a box 60 pixels wide: from 522 to 582,
    // starting at 282, in the plain layout.
    m_rcAppModeLabel.SetRect(rcHifi.left + 2, rcHifi.bottom + 2, rcHifi.left + 62, rcClient.bottom);
}

// Derives the four check marks from m_nAppMode, so at most one button is checked, and none for
// APP_MODE_NONE.
void CKestroAudioCenterDlg::ApplyCheckedMode() {
    m_btnMovie.SetCheck(m_nAppMode == APP_MODE_MOVIE);
    m_btnMusic.SetCheck(m_nAppMode == APP_MODE_MUSIC);
    m_btnGame.SetCheck(m_nAppMode == APP_MODE_GAME);
    m_btnHifi.SetCheck(m_nAppMode == APP_MODE_HIFI);
}

// Creates what is missing and leaves an existing container alone, so a second call does no harm.
// The active tab, where 1 is karaoke, decides which one is visible.
void CKestroAudioCenterDlg::CreateSettingContainers() {
    const CRect& rc = m_rcSettingContainer;
    const BOOL bKaraoke = m_tabStrip.GetActiveTab() == 1;
    if (m_pMusicContainer == nullptr) {
        m_pMusicContainer = new CSettingContainer;
        m_pMusicContainer->Create(this, rc.left, rc.top, rc.right, rc.bottom, &m_dcBackground, &m_dcBackground);
        m_pMusicContainer->ShowContainer(!bKaraoke);
    }
    if (m_pKaraokeContainer == nullptr) {
        m_pKaraokeContainer = new CSettingContainerTiveo;
        m_pKaraokeContainer->Create(this, rc.left, rc.top, rc.right, rc.bottom, &m_dcBackground, &m_dcBackground);
        m_pKaraokeContainer->ShowContainer(bKaraoke);
    }
}

// Hides one side before showing the other, as they share the same area. The mixer page is
// refreshed because its values may have changed while it was hidden. Both containers must exist.
int CKestroAudioCenterDlg::SwitchToTiveoTab() {
    m_tabStrip.SetActiveTab(TRUE);
    m_pMusicContainer->ShowContainer(FALSE);
    m_pKaraokeContainer->ShowContainer(TRUE);
    m_pKaraokeContainer->RefreshMixerPage();
    return 0;
}

// The mirror image of SwitchToTiveoTab, with the same precondition.
int CKestroAudioCenterDlg::SwitchToMusicTab() {
    m_tabStrip.SetActiveTab(FALSE);
    m_pKaraokeContainer->ShowContainer(FALSE);
    m_pMusicContainer->ShowContainer(TRUE);
    m_pMusicContainer->RefreshMixerPage();
    return 0;
}

void CKestroAudioCenterDlg::OnLButtonDown(UINT nFlags, CPoint point) {
    // The strip has first say; a press it does not take goes on to the skin dialog.
    if (!m_tabStrip.OnLButtonDown(nFlags, point))
        CSkinDialog::OnLButtonDown(nFlags, point);
}

void CKestroAudioCenterDlg::OnMouseMove(UINT nFlags, CPoint point) {
    m_tabStrip.OnMouseMove(nFlags, point);
    CSkinDialog::OnMouseMove(nFlags, point);
}

void CKestroAudioCenterDlg::OnLButtonUp(UINT nFlags, CPoint point) {
    m_tabStrip.OnLButtonUp(nFlags, point);
    // Goes straight to the default window procedure and so passes over the skin dialog's own
    // button-up handler.
    Default();
}

BOOL CKestroAudioCenterDlg::IsDialogOpen() const {
    return m_skin.GetOpenDialogCount() != 0;
}

// A dialog the menus open runs only when no other dialog is up, as the
// modal dialog that an exit from the tray ends first.
void CKestroAudioCenterDlg::RunMenuDialog(CDialog& dialog) {
    // Done before the test, so that the menu command brings the application forward even when a
    // dialog is already open and the new one is not run.
    SetForegroundWindow();
    if (IsDialogOpen() || m_pOpenModalDialog != nullptr)
        return;
    // The dialog lives on the caller's stack, so the pointer is valid only while DoModal runs and
    // is cleared right after. Meanwhile it lets a tray exit end the dialog and keeps a second one
    // from starting.
    m_pOpenModalDialog = &dialog;
    dialog.DoModal();
    m_pOpenModalDialog = nullptr;
}

// Does nothing once the exit has begun. A window already on screen is brought forward and
// restored; a hidden one is shown with its panels, unless the power check posts its warning, in
// which case it stays hidden.
void CKestroAudioCenterDlg::ShowMainWindow() {
    if (m_bExitInProgress)
        return;
    if (IsWindowVisible()) {
        SetForegroundWindow();
        ShowWindow(SW_RESTORE);
        return;
    }
    if (WarnIfUnpowered())
        return;
    // The work area may have shrunk while the window was hidden.
    KeepOnWorkArea(FALSE);
    for (INT_PTR i = 0; i < m_panels.GetSize(); ++i) {
        // The panels were not in sight while hidden, so each reads its status again before it
        // appears.
        m_panels[i]->RefreshStatus();
        m_panels[i]->ShowWindow(SW_RESTORE);
        m_panels[i]->Invalidate();
    }
    ShowWindow(SW_RESTORE);
    // A dialog that is still open has to end up in front of the window just restored. The one
    // recorded in m_pOpenModalDialog goes before the skin's list.
    if (m_pOpenModalDialog != nullptr)
        m_pOpenModalDialog->BringWindowToTop();
    else if (CDialog* pTop = m_skin.GetTopOpenDialog())
        pTop->BringWindowToTop();
}

// A power state that cannot be read counts as connected, so no warning comes up. The warning is
// posted, not called, so that the caller returns before the modal dialog runs.
BOOL CKestroAudioCenterDlg::WarnIfUnpowered() {
    int connected = 0;
    if (!CDspFuncSupport::getAuxPowerConnected(&connected) || connected)
        return FALSE;
    PostMessage(WM_COMMAND, kCmdPowerWarning, 0);
    return TRUE;
}

void CKestroAudioCenterDlg::HideMainWindow() {
    // An open dialog keeps its owner on screen; the call is ignored then, and callers cannot rely
    // on the window being hidden.
    if (IsDialogOpen())
        return;
    ShowWindow(SW_HIDE);
    for (INT_PTR i = m_panels.GetSize() - 1; i >= 0; --i)
        m_panels[i]->ShowWindow(SW_HIDE);
}

void CKestroAudioCenterDlg::EnablePanels(BOOL bEnable) {
    // Once closing has begun the panels are about to be deleted and are left alone.
    if (m_bClosing)
        return;
    for (INT_PTR i = m_panels.GetSize() - 1; i >= 0; --i)
        m_panels[i]->EnableWindow(bEnable);
}

void CKestroAudioCenterDlg::RedrawStatusPanel() {
    // The panel pointer is NULL until OnInitDialog has created the panel and again after
    // OnDestroy, while volume and jack code may still call this.
    if (m_pStatusPanel != nullptr)
        m_pStatusPanel->InvalidatePanel(TRUE);
}

void CKestroAudioCenterDlg::RefreshSettingContainers() {
    // After a parameter file the page in sight, not only the mixer, must show
    // the device: a stale environment button would switch off a room that is
    // already off.
    CSettingContainer* containers[] = {m_pMusicContainer, m_pKaraokeContainer};
    for (CSettingContainer* pContainer : containers) {
        if (pContainer != nullptr && pContainer->IsShown())
            pContainer->RefreshCurrentPage();
    }
}

// The base version would call EndDialog, which is meant for modal dialogs. Hiding keeps this
// modeless window alive for the tray icon and takes the panels along.
void CKestroAudioCenterDlg::OnOK() {
    HideMainWindow();
}

// ---------------------------------------------------------------- painting

BOOL CKestroAudioCenterDlg::OnEraseBkgnd(CDC* pDC) {
    CRect rc;
    GetClientRect(&rc);
    // The copy to the screen happens when memDC goes out of scope.
    CMemDC memDC(pDC, rc);
    memDC.BitBlt(0, 0, rc.Width(), rc.Height(), &m_dcBackground, 0, 0, SRCCOPY);
    // Tells Windows the background is done, so it does not fill it with a brush and cause flicker.
    return TRUE;
}

void CKestroAudioCenterDlg::OnPaint() {
    if (IsIconic()) {
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
        CRect rc;
        GetClientRect(&rc);
        // Centres the icon, rounding up: a client area of 37 with an icon of 32 gives (37 - 32 +
        // 1) / 2 = 3.
        const int x = (rc.Width() - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
        const int y = (rc.Height() - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
        dc.DrawIcon(x, y, m_hIcon);
        return;
    }
    // Must be declared before memDC. Locals are destroyed in reverse order, and memDC copies its
    // picture to this DC in its destructor.
    CPaintDC dc(this);
    CRect rc;
    GetClientRect(&rc);
    CMemDC memDC(&dc, rc);
    memDC.BitBlt(0, 0, rc.Width(), rc.Height(), &m_dcBackground, 0, 0, SRCCOPY);
    DrawLabels(&memDC);
}

// Draws the captions that belong to the window itself, not to its controls. The font is a local
// object, so the previous font has to be selected back before the method returns.
void CKestroAudioCenterDlg::DrawLabels(CDC* pDC) {
    m_tabStrip.Draw(pDC);
    pDC->SetBkMode(TRANSPARENT);
    pDC->SetTextColor(m_skin.m_crText);
    CFont font;
    m_skin.CreateSkinFont(font, 85, pDC);
    CFont* pOldFont = pDC->SelectObject(&font);

    // The names are wider than their boxes in this font: centred on the box,
    // they show whole rather than cut at both sides.
    CRect rcMode = m_rcAppModeLabel;
    pDC->DrawText(m_skin.GetStringByKey(L"IDS_STATUS_APPLICATION_MODE"), &rcMode, DT_CENTER | DT_NOCLIP);
    struct Label {
        CxSkinButton* button;
        const wchar_t* key;
    };
    const Label labels[] = {{&m_btnSmartVolume, L"IDS_STATUS_SMART_VOLUME"}, {&m_btnMute, L"IDS_VOLUME_MUTE"}};
    for (const Label& label : labels) {
        // A hidden button gets no caption.
        if (!label.button->IsWindowVisible())
            continue;
        CRect rc;
        label.button->GetWindowRect(&rc);
        ScreenToClient(&rc);
        // Turns the button's own rectangle into the caption box below it. A mute button at (538,
        // 190) to (584, 216) is 26 high, so the box runs from 218 to 244, and widened by 10 on
        // both sides from 528 to 594.
        rc.OffsetRect(0, rc.Height() + 2);
        rc.InflateRect(10, 0);
        pDC->DrawText(m_skin.GetStringByKey(label.key), &rc, DT_CENTER | DT_NOCLIP);
    }
    m_balance.DrawLabels(pDC);
    pDC->SelectObject(pOldFont);
}

// ---------------------------------------------------------------- buttons

void CKestroAudioCenterDlg::OnSmartVolumeButton() {
    // The state to flip is read from the driver, not taken from m_bSmartVolume, so a change made
    // elsewhere is toggled the right way. If the read or the write fails, the button, panel and
    // knob keep what they show.
    int enable = 0;
    if (!Facade()->GetSmartVolumeEnable(&enable))
        return;
    const int newValue = enable ? 0 : 1;
    if (!Facade()->SetSmartVolumeEnable(newValue))
        return;
    m_bSmartVolume = newValue;
    m_btnSmartVolume.SetCheck(m_bSmartVolume);
    if (m_pStatusPanel != nullptr)
        m_pStatusPanel->SetSmartVolume(m_bSmartVolume);
    UpdateKnobImage();
}

void CKestroAudioCenterDlg::OnMuteButton() {
    // While this is set, the volume refresh methods return at once, so a change notice caused by
    // the write below cannot update the controls halfway through. No path leaves the method before
    // the flag is cleared.
    m_bMuteInProgress = TRUE;
    BOOL mute = FALSE;
    if (IsOSVistaOrLater()) {
        if (CDspFuncSupport::accessVistaMasterMute(FALSE, &mute)) {
            // The write takes an address, so the new state needs a variable of its own. The member
            // and the button follow only after the write has succeeded.
            BOOL newMute = !mute;
            if (CDspFuncSupport::accessVistaMasterMute(TRUE, &newMute)) {
                m_bMute = newMute;
                m_btnMute.SetCheck(m_bMute);
                UpdateKnobImage();
                RedrawStatusPanel();
            }
        }
    } else if (m_bMixerOpen && Facade()->GetMasterMute(&mute) && Facade()->SetMasterMute(!mute)) {
        m_bMute = !mute;
        m_btnMute.SetCheck(m_bMute);
        UpdateKnobImage();
        RedrawStatusPanel();
    }
    m_bMuteInProgress = FALSE;
}

void CKestroAudioCenterDlg::OnHookSwitchButton() {
    if (!m_bHookSwitchSupported)
        return;
    // The button does not check itself: the wanted state is the opposite of the one shown, and the
    // check mark moves only when the write has worked.
    int value = m_btnHookSwitch.GetCheck() ? 0 : 1;
    // Needed only for switching on, and started before the switch is written.
    if (value)
        StartHookWardenIfAbsent();
    if (AccessHookSwitch(TRUE, &value)) {
        CDevEventInstance::GetInstance()->FireHookSwitchChanged(value);
        m_btnHookSwitch.SetCheck(value);
    }
}

// Pressing the button of the running mode switches it off; another button replaces the mode. Id
// 1063 gives k = 1: with mode 1 running the result is APP_MODE_NONE, otherwise mode 1. The Hi-Fi
// message in WindowProc comes this way too.
void CKestroAudioCenterDlg::OnAppModeButton(UINT nID) {
    const int k = static_cast<int>(nID - kCmdMovie);
    // The transition needs the mode that is being left as well as the new one, so it is kept
    // before the member changes.
    const int old = m_nAppMode;
    m_nAppMode = k == m_nAppMode ? APP_MODE_NONE : k;
    ApplyCheckedMode();
    ApplyAppModeTransition(old, m_nAppMode);
    if (m_pStatusPanel != nullptr)
        m_pStatusPanel->SelectAppMode(k, FALSE);
    CDevEventInstance::GetInstance()->FireAppModeChanged(nullptr, 0);
}

// Applies the side effects of a mode change: the equalizer preset and the upmix, which is off
// while a mode runs. It takes both modes as arguments and does not change m_nAppMode, which the
// callers set.
void CKestroAudioCenterDlg::ApplyAppModeTransition(int oldMode, int newMode) {
    // The equalizer page keeps the user's preset while a mode runs.
    if (auto* pEffect = dynamic_cast<CEffectWnd*>(m_pMusicContainer ? m_pMusicContainer->GetEffectPage() : nullptr))
        pEffect->GetSoundEffectPage()->ApplyModelEqPreset(oldMode, newMode);
    if (newMode != APP_MODE_NONE) {
        int upmix = 0;
        CDspFuncSupport::getDdlUpmixPLIIxCached(&upmix);
        // The user's value is saved only on the way in from no mode. Example: upmix 1, none to
        // movie saves 1 and sets 0; movie to music finds 0 and must not save it; music to none
        // sets 1 again.
        if (oldMode == APP_MODE_NONE)
            m_bSavedUpmix = upmix;
        if (upmix)
            CDspFuncSupport::setDdlUpmixPLIIx(0);
    } else if (oldMode != APP_MODE_NONE && m_bSavedUpmix) {
        // Restores the upmix if it was on when the first mode began. A saved 0 needs no write.
        CDspFuncSupport::setDdlUpmixPLIIx(m_bSavedUpmix);
    }
}

// ---------------------------------------------------------------- volume

void CKestroAudioCenterDlg::RefreshMasterVolumeVista() {
    // The mute button's handler is at work and updates the controls itself.
    if (m_bMuteInProgress)
        return;
    int volume = 0;
    BOOL mute = FALSE;
    // Both values are read before a control is touched, so a failure leaves the display as it was.
    if (!CDspFuncSupport::accessVistaMasterVolume(FALSE, &volume) ||
        !CDspFuncSupport::accessVistaMasterMute(FALSE, &mute))
        return;
    m_nVolume = volume;
    m_knob.SetPos(static_cast<float>(volume));
    RedrawStatusPanel();
    // The button and the knob image are set only when the mute state has really changed; the knob
    // position follows in any case.
    if (mute != m_bMute) {
        m_bMute = mute;
        m_btnMute.SetCheck(m_bMute);
        UpdateKnobImage();
    }
}

void CKestroAudioCenterDlg::RefreshMasterVolumeXP() {
    // Without an open mixer there is nothing to read; during a mute press OnMuteButton does the
    // updating.
    if (!m_bMixerOpen || m_bMuteInProgress)
        return;
    DWORD volume = 0;
    LONG balance = 0;
    BOOL mute = FALSE;
    if (!Facade()->GetMasterVolume(&volume, &balance) || !Facade()->GetMasterMute(&mute))
        return;
    // The mixer tells of changes from a thread of its own: its message may
    // come between a knob or balance step and the control's posted notice of
    // it, and setting the control then would take the step back before it
    // is written. Only a value the mixer holds apart from the last one
    // written or read here moves a control.
    if (static_cast<int>(volume) != m_nVolume) {
        m_nVolume = static_cast<int>(volume);
        m_knob.SetPos(static_cast<float>(volume));
    }
    if (static_cast<int>(balance) != m_nBalance) {
        m_nBalance = static_cast<int>(balance);
        m_balance.SetVolume(m_nBalance);
    }
    RedrawStatusPanel();
    if (mute != m_bMute) {
        m_bMute = mute;
        m_btnMute.SetCheck(m_bMute);
        UpdateKnobImage();
    }
}

// Writes a knob move to the device. The current volume is read first, so a device that does not
// answer is not written to.
void CKestroAudioCenterDlg::OnVolumeSliderChangedVista(CMySlider* pSlider) {
    int volume = 0;
    if (!CDspFuncSupport::accessVistaMasterVolume(FALSE, &volume))
        return;
    // Starts as the volume the device has, so a notice from another slider than the knob carries
    // no new volume.
    int value = volume;
    if (pSlider == &m_knob)
        value = static_cast<int>(pSlider->m_fValue);
    // The device already has this value, so a write and a repaint would change nothing.
    if (pSlider == &m_knob && value == volume)
        return;
    if (CDspFuncSupport::accessVistaMasterVolume(TRUE, &value)) {
        m_nVolume = value;
        RedrawStatusPanel();
    }
}

// Volume and balance are written together, so a move of one control must supply the other's value:
// the knob uses the remembered balance, the balance control the volume just read from the mixer.
void CKestroAudioCenterDlg::OnVolumeSliderChangedXP(CMySlider* pSlider) {
    if (!m_bMixerOpen)
        return;
    DWORD volume = 0;
    LONG balance = 0;
    if (!Facade()->GetMasterVolume(&volume, &balance))
        return;
    const int value = static_cast<int>(pSlider->m_fValue);
    BOOL bWritten = FALSE;
    if (pSlider == &m_knob) {
        if (value != static_cast<int>(volume)) {
            bWritten = Facade()->SetMasterVolume(static_cast<DWORD>(value), m_nBalance);
            volume = static_cast<DWORD>(value);
        }
    } else {
        // Remembered before the write, so that the next knob step sends this balance along.
        m_nBalance = value;
        if (value != balance)
            bWritten = Facade()->SetMasterVolume(volume, value);
    }
    if (bWritten) {
        // Keeps m_nVolume at the last value written, which RefreshMasterVolumeXP compares with the
        // mixer to tell a change from outside from one made here.
        m_nVolume = static_cast<int>(volume);
        RedrawStatusPanel();
    }
}

// ---------------------------------------------------------------- listeners

void CKestroAudioCenterDlg::OnDeviceStateChanged() {
    if (m_nAppMode != APP_MODE_NONE && m_pStatusPanel != nullptr)
        m_pStatusPanel->SelectAppMode(m_nAppMode, TRUE);
}

// Routes the driver's callbacks that concern this window: volume to the knob, mixer changes to the
// listeners if the line states were updated, and a new default capture device to the karaoke page.
int CKestroAudioCenterDlg::OnCallbackNotify(int code, int, int, int, int) {
    if (code == VDECK_CALLBACK_VOLUME && IsOSVistaOrLater()) {
        RefreshMasterVolumeVista();
    } else if (code == VDECK_CALLBACK_MIXER) {
        if (CMixerSupport::GetInstance()->UpdateLineStates())
            CDevEventInstance::GetInstance()->FireAppModeChanged(nullptr, 0);
    } else if (code == VDECK_CALLBACK_CAPTURE_DEFAULT_CHANGED) {
        if (CWndTiveoMainSetting* pPage = GetKaraokeMainPage())
            pPage->DoSwitchMicInSelect();
    }
    return 0;
}

// NULL while the container is missing or its page 0 is absent or of another type. The callers test
// for this.
CWndTiveoMainSetting* CKestroAudioCenterDlg::GetKaraokeMainPage() const {
    return m_pKaraokeContainer != nullptr ? dynamic_cast<CWndTiveoMainSetting*>(m_pKaraokeContainer->GetPage(0))
                                          : nullptr;
}

// Runs on a mixer message before Vista: takes over volume and mute, then compares the record
// source with the one remembered from the last call and tells the listeners when it has moved.
void CKestroAudioCenterDlg::CheckMixer() {
    RefreshMasterVolumeXP();
    CMixerSupport* pMixer = CMixerSupport::GetInstance();
    if (pMixer->UpdateLineStates())
        CDevEventInstance::GetInstance()->FireAppModeChanged(nullptr, 0);
    // -1 stands for no known source, here and in the remembered value.
    int current = -1;
    if (pMixer->GetRecordSourceIndex(&current)) {
        int remembered = -1;
        BOOL bMic = FALSE;
        pMixer->AccessRememberedValue(&remembered, FALSE);
        pMixer->SelectMicRecord(FALSE, &bMic);
        // Both indexes must be known, so the first check with nothing remembered raises no event:
        // remembered -1 and current 2 is quiet, remembered 1 and current 2 is reported. A selected
        // microphone is left out.
        if (!bMic && current >= 0 && remembered >= 0 && current != remembered)
            CDevEventInstance::GetInstance()->FireAppModeChanged(nullptr, 0);
        if (CWndTiveoMainSetting* pPage = GetKaraokeMainPage())
            pPage->DoSwitchMicInSelect();
    } else {
        // Undoes whatever the failed call may have left in it, so that -1 is remembered and the
        // next readable source is not reported as a change.
        current = -1;
    }
    pMixer->AccessRememberedValue(&current, TRUE);
}

// A setting changed by hand ends the running mode: the buttons are cleared and the transition
// brings back the saved upmix. With no mode running there is nothing to end.
void CKestroAudioCenterDlg::OnSettingChanged(int, CString) {
    if (m_nAppMode == APP_MODE_NONE)
        return;
    const int old = m_nAppMode;
    m_nAppMode = APP_MODE_NONE;
    ApplyCheckedMode();
    ApplyAppModeTransition(old, APP_MODE_NONE);
}

void CKestroAudioCenterDlg::OnLockControls(BOOL lock) {
    const BOOL bEnabled = !lock;
    // A repeated notice of the same state is dropped.
    if (bEnabled == m_bControlsEnabled)
        return;
    m_bControlsEnabled = bEnabled;
    // Knob and balance follow the lock only while smart volume is on. The mute button is not
    // touched by the lock.
    if (m_bSmartVolume) {
        m_knob.EnableWindow(bEnabled);
        m_balance.EnableWindow(bEnabled);
    }
    m_btnSmartVolume.EnableWindow(bEnabled);
    m_btnMovie.EnableWindow(bEnabled);
    m_btnMusic.EnableWindow(bEnabled);
    m_btnGame.EnableWindow(bEnabled);
    m_btnHifi.EnableWindow(bEnabled);
    if (m_bHookSwitchSupported)
        m_btnHookSwitch.EnableWindow(bEnabled);
    if (m_pMusicContainer != nullptr)
        m_pMusicContainer->EnableTabButtons(bEnabled);
}

// Reads the application's converter flag, which OnLxiNotify sets before it tells the listeners.
// Unlike the lock above, this covers knob, balance and mute without a condition.
void CKestroAudioCenterDlg::OnConverterStateChanged() {
    const BOOL bEnabled = !theApp.m_bConverterOn;
    m_btnMovie.EnableWindow(bEnabled);
    m_btnMusic.EnableWindow(bEnabled);
    m_btnGame.EnableWindow(bEnabled);
    m_btnHifi.EnableWindow(bEnabled);
    if (m_bHookSwitchSupported)
        m_btnHookSwitch.EnableWindow(bEnabled);
    m_btnSmartVolume.EnableWindow(bEnabled);
    m_btnMute.EnableWindow(bEnabled);
    m_knob.EnableWindow(bEnabled);
    m_balance.EnableWindow(bEnabled);
}

// ---------------------------------------------------------------- messages

void CKestroAudioCenterDlg::OnSysCommand(UINT nID, LPARAM) {
    // Windows uses the low four bits of the command itself, so they are masked off before the
    // comparison. The keyboard menu command is swallowed, so Alt or F10 does not open the window
    // menu.
    if ((nID & 0xFFF0) != SC_KEYMENU)
        Default();
}

HCURSOR CKestroAudioCenterDlg::OnQueryDragIcon() {
    return static_cast<HCURSOR>(m_hIcon);
}

// The entire window counts as client area, so mouse presses arrive as client messages and reach
// the tab strip.
LRESULT CKestroAudioCenterDlg::OnNcHitTest(CPoint) {
    return HTCLIENT;
}

void CKestroAudioCenterDlg::OnNcLButtonDown(UINT nHitTest, CPoint point) {
    // Kept so that the release can tell a click from a drag.
    m_ptNcPress = point;
    GetWindowRect(&m_rcNcPress);
    CSkinDialog::OnNcLButtonDown(nHitTest, point);
}

void CKestroAudioCenterDlg::OnNcLButtonUp(UINT, CPoint point) {
    // A release at the point of the press was a plain click; nothing has moved, and the panels
    // stay.
    if (point != m_ptNcPress) {
        CRect rc;
        GetWindowRect(&rc);
        for (INT_PTR i = 0; i < m_panels.GetSize(); ++i)
            m_panels[i]->OnParentMoved(rc.left, rc.top, rc.Width(), rc.Height());
    }
    Default();
}

void CKestroAudioCenterDlg::OnMove(int, int) {
    Default();
    // The panels are windows of their own and do not move along by themselves, so each is told the
    // new frame. With no panels yet, during creation, the loop has nothing to do.
    CRect rc;
    GetWindowRect(&rc);
    for (INT_PTR i = 0; i < m_panels.GetSize(); ++i)
        m_panels[i]->OnParentMoved(rc.left, rc.top, rc.Width(), rc.Height());
}

// Moves the window so that it and its panels, taken as one block, lie on the work area of the
// nearest monitor: in the middle, or by the smallest shift that brings them inside.
void CKestroAudioCenterDlg::KeepOnWorkArea(BOOL bCentre) {
    CRect rcMain;
    GetWindowRect(&rcMain);
    CRect rcAll = rcMain;
    for (INT_PTR i = 0; i < m_panels.GetSize(); ++i) {
        CRect rcPanel;
        m_panels[i]->GetWindowRect(&rcPanel);
        // The block is the rectangle around the main window and the panels, since a panel may
        // reach past the window's edge.
        rcAll.UnionRect(&rcAll, &rcPanel);
    }
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (!::GetMonitorInfoW(::MonitorFromRect(&rcAll, MONITOR_DEFAULTTONEAREST), &info)) {
        LXLOG(L"[CKestroAudioCenterDlg::KeepOnWorkArea] no monitor information\n");
        return;
    }
    const CRect rcWork = info.rcWork;
    CPoint shift;
    if (bCentre) {
        // Example: work area 0 to 1920, block 600 wide with its left edge at 100. The target is
        // (1920 - 600) / 2 = 660, so the shift is 560.
        shift.x = rcWork.left + (rcWork.Width() - rcAll.Width()) / 2 - rcAll.left;
        shift.y = rcWork.top + (rcWork.Height() - rcAll.Height()) / 2 - rcAll.top;
    } else {
        // Example: work area 0 to 1920, block 600 wide at 1500. The rightmost place is 1320, so
        // the shift is -180. A block already inside gets 0.
        shift.x = std::max(std::min(rcAll.left, rcWork.right - rcAll.Width()), rcWork.left) - rcAll.left;
        shift.y = std::max(std::min(rcAll.top, rcWork.bottom - rcAll.Height()), rcWork.top) - rcAll.top;
    }
    // Too large for the work area: its top-left corner stays on it.
    if (rcAll.left + shift.x < rcWork.left)
        shift.x = rcWork.left - rcAll.left;
    if (rcAll.top + shift.y < rcWork.top)
        shift.y = rcWork.top - rcAll.top;
    if (shift.x == 0 && shift.y == 0)
        return;
    // The panels follow through OnMove.
    SetWindowPos(nullptr, rcMain.left + shift.x, rcMain.top + shift.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CKestroAudioCenterDlg::OnActivateApp(BOOL, DWORD) {
    Default();
    // Switching to or from another application would otherwise leave the knob's tooltip on the
    // screen.
    m_knob.HideToolTip();
}

LRESULT CKestroAudioCenterDlg::OnTrayNotification(WPARAM wParam, LPARAM lParam) {
    return m_trayIcon.OnTrayNotification(wParam, lParam);
}

// The cases that end in return handle one-shot timers and kill them first, because a handler may
// open a dialog whose message loop would let the timer fire again. The others go on to the default
// handling.
void CKestroAudioCenterDlg::OnTimer(UINT_PTR nIDEvent) {
    switch (nIDEvent) {
    case kTimerShowRequest:
        // The request is a flag in the settings file. It is reset before the window is shown, so
        // it is served once.
        if (::GetPrivateProfileIntW(L"AppMain", L"ShowMainDlg", 0, m_skin.m_strIniPath) != 0) {
            theApp.WriteSetting(L"AppMain", L"ShowMainDlg", L"0");
            if (!IsExiting())
                ShowMainWindow();
        }
        break;
    case kTimerPowerCheck:
        if (::GetPrivateProfileIntW(L"AppMain", L"ExeCalled", 0, m_skin.m_strIniPath) != 0) {
            theApp.WriteSetting(L"AppMain", L"ExeCalled", L"0");
            int connected = 0;
            // Warns only when the state could be read and says unpowered. The window is hidden
            // first and the warning posted, so this handler returns before the dialog opens.
            if (CDspFuncSupport::getAuxPowerConnected(&connected) && !connected) {
                HideMainWindow();
                PostMessage(WM_COMMAND, kCmdPowerWarning, 0);
            }
        }
        break;
    case kTimerCallbackFlush:
        // Delivers one 0x1001 event for however many HandleAudioCallback held back. Without it the
        // last callback of a burst would be lost when no later one follows.
        if (m_bCallbackPending) {
            m_bCallbackPending = FALSE;
            CDevEventInstance::GetInstance()->FireCallbackNotify(0x1001, 0, 0, 0, 0);
        }
        break;
    case kTimerSilenceCheck:
        KillTimerIfRunning(kTimerSilenceCheck);
        // A player whose buffer no longer answers (the card went and came
        // back) is replaced by the one the next 5141 creates.
        if (m_pSilencePlayer != nullptr && !m_pSilencePlayer->IsStatusReadable()) {
            LXLOG(L"[CKestroAudioCenterDlg::OnTimer] the silence player's buffer stopped answering\n");
            DeleteSilencePlayer();
            NotifySpdifEncoderState(m_hWnd);
        }
        return;
    case kTimerHotKey:
        KillTimerIfRunning(kTimerHotKey);
        // The popup is modal, so it does not open over another dialog; the key press is then
        // dropped.
        if (!IsDialogOpen())
            RunHotKeyPopup(m_nHotKeyFunction);
        return;
    case kTimerTrayExit:
        KillTimerIfRunning(kTimerTrayExit);
        // A dialog still open holds a notice of its own: wait for it.
        if (m_skin.GetOpenDialogCount() > 0) {
            // Asks the dialogs to close and looks again after 50 ms, until none is left. The timer
            // was killed above; otherwise StartTimerOnce would not start it anew.
            m_skin.CloseOpenDialogs();
            StartTimerOnce(kTimerTrayExit, 50);
            return;
        }
        // This can destroy the window and with it the object, so the case returns at once and does
        // not go on to Default.
        ExitApplication();
        return;
    default:
        m_tabStrip.OnTimer(nIDEvent);
        break;
    }
    Default();
}

void CKestroAudioCenterDlg::OnLxiNotify(WPARAM code) {
    CDevEventInstance* pEvents = CDevEventInstance::GetInstance();
    switch (code) {
    case MSG_DRIVER_NOTIFICATION:
        pEvents->FireDriverNotify();
        break;
    case MSG_CONVERTER_ON_NOTIFICATION:
    case MSG_CONVERTER_OFF_NOTIFICATION:
        // Set before the listeners are called, since OnConverterStateChanged reads this flag.
        theApp.m_bConverterOn = code == MSG_CONVERTER_ON_NOTIFICATION;
        pEvents->FireConverterStateChanged();
        break;
    case MSG_DEVICE_STATE_NOTIFICATION:
        pEvents->FireDeviceStateChanged();
        break;
    case MSG_POWER_NOTIFICATION: {
        int connected = 0;
        if (CDspFuncSupport::getAuxPowerConnected(&connected) && !connected) {
            // Sent, so the window is gone before the posted warning is handled.
            SendMessage(WM_COMMAND, kCmdHide, 0);
            PostMessage(WM_COMMAND, kCmdPowerWarning, 0);
        }
        break;
    }
    case MSG_JACK_NOTIFICATION:
        DoNotifyJackDetect();
        break;
    default:
        break;
    }
}

// Example across the wrap: start 0xFFFFFFF0 and now 0x00000010 differ by 0x20, which is 32 ms and
// still inside the 50 ms.
BOOL CKestroAudioCenterDlg::IsWithinCallbackHoldOff(DWORD start, DWORD now) {
    // The difference of two tick counts stays right across the wrap.
    return now - start <= static_cast<DWORD>(kCallbackHoldOffMs);
}

// Filters the driver's callbacks before they go to the listeners. Returns 0 for one that is
// ignored or only ends the work, and 1 for one that was handled or held back.
int CKestroAudioCenterDlg::HandleAudioCallback(int code, const int values[4]) {
    if (m_bDialogDestroyed || IsExiting())
        return 0;
    if (code == VDECK_CALLBACK_SHUTDOWN) {
        // From here on IsExiting is true, so later callbacks end at the first test of this method.
        CDriverMonitor::GetInstance()->SetExiting();
        return 0;
    }
    if (code == VDECK_CALLBACK_DEVICE_CHANGED) {
        VDECKHANDLE handle = CVDeckFunc::GetDefaultDeviceHandle();
        if (handle == nullptr)
            return 0;
        NotifySpdifEncoderState(nullptr);
        BYTE info[32] = {};
        // The four callback values are compared as 16 raw bytes with the start of the default
        // device's info, so the listeners hear only of changes to that device.
        if (CVDeckFunc::s_VistaQueryAudioDeviceInfo(handle, 0, info) && memcmp(info, values, 16) == 0)
            CDevEventInstance::GetInstance()->FireDriverNotify();
        return 1;
    }
    if (code == 0x1001) {
        const DWORD now = ::GetTickCount();
        // Merges a burst of 0x1001 callbacks. Example: the first comes at 1000 ms and is held, as
        // are those up to 1050; the flush timer delivers them as one. A callback at 1051 or later
        // goes straight through, clears the pending mark and ends the burst.
        if (!m_bCallbackBurst) {
            m_bCallbackBurst = TRUE;
            m_dwCallbackBurstStart = now;
        }
        if (IsWithinCallbackHoldOff(m_dwCallbackBurstStart, now)) {
            m_bCallbackPending = TRUE;
            return 1;
        }
        m_bCallbackPending = FALSE;
        m_bCallbackBurst = FALSE;
    }
    CDevEventInstance::GetInstance()->FireCallbackNotify(code, values[0], values[1], values[2], values[3]);
    return 1;
}

// Returns 0 when the removal of the application's own device has started the exit, and -1 for
// everything else. The tests are ordered so that lParam is read as a device interface only after
// the driver helper has accepted the message and reported a removal.
LRESULT CKestroAudioCenterDlg::OnDeviceChange(WPARAM wParam, LPARAM lParam) {
    BOOL bArrived = FALSE;
    if (!CLxiDriverFunc().OnDeviceChange(wParam, lParam, &bArrived) || bArrived ||
        !IsOurDevice(reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam)))
        return -1;
    CDriverMonitor::GetInstance()->SetExiting();
    ExitApplication();
    return 0;
}

// Compares vendor, device and the first eight characters of the subsystem id, without regard to
// case. If either id cannot be read or split, the device counts as foreign and the application
// keeps running.
BOOL CKestroAudioCenterDlg::IsOurDevice(const DEV_BROADCAST_DEVICEINTERFACE_W* pInterface) const {
    if (pInterface == nullptr)
        return FALSE;
    CString hardwareId;
    if (!Facade()->GetHardwareId(&hardwareId))
        return FALSE;
    CString vendor, device, subsystem, ourVendor, ourDevice, ourSubsystem;
    if (!SplitHardwareId(pInterface->dbcc_name, &vendor, &device, &subsystem) ||
        !SplitHardwareId(hardwareId, &ourVendor, &ourDevice, &ourSubsystem))
        return FALSE;
    return vendor.CompareNoCase(ourVendor) == 0 && device.CompareNoCase(ourDevice) == 0 &&
           subsystem.Left(8).CompareNoCase(ourSubsystem.Left(8)) == 0;
}

// Sees a message before the message map does. A case that returns swallows it; one that breaks
// leaves it to the base class, and so to the map, as well.
LRESULT CKestroAudioCenterDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_LX_APP_MONITOR_MAIN_WND) {
        if (IsExiting())
            return 0;
        // Clears a stored show request, so that the polling timer does not bring the window up a
        // second time.
        theApp.WriteSetting(L"AppMain", L"ShowMainDlg", L"0");
        SendMessage(WM_COMMAND, ID_TRAY_RESTORE, 0);
        return 1;
    }
    if (message == WM_QUORVEL_HIFI) {
        if (IsExiting())
            return 0;
        OnAppModeButton(kCmdHifi);
    }
    if (message == WM_QUORVEL_USB_DH_TO_UI)
        ForwardHeadphoneChange(wParam, lParam);
    switch (message) {
    case WM_SIZE:
        if (wParam == SIZE_MAXIMIZED) {
            // The window has a fixed skin, so a maximize is turned into an ordinary show and the
            // default handling is skipped.
            ShowMainWindow();
            return 1;
        }
        break;
    case WM_SETTINGCHANGE: {
        // The work area may have changed, so the panels are placed anew against the window. A
        // window whose top-left corner is not inside the positive range is passed over.
        CRect rc;
        GetWindowRect(&rc);
        if (rc.left > 0 && rc.top > 0) {
            for (INT_PTR i = m_panels.GetSize() - 1; i >= 0; --i)
                m_panels[i]->OnParentMoved(rc.left, rc.top, rc.Width(), rc.Height());
        }
        break;
    }
    case WM_QUERYENDSESSION:
        // Saved before the base class is asked, so it is done even if the end of the session is
        // then refused. The listeners are told only once the answer is yes.
        CTiveoMusicHandler::GetInstance()->SaveJackStatus();
        if (!CSkinDialog::WindowProc(message, wParam, lParam))
            return FALSE;
        CDevEventInstance::GetInstance()->FireQueryEndSession();
        return TRUE;
    case WM_POWERBROADCAST:
        // Newer systems no longer send the query, older ones send it first; accepting both saves
        // the jack state in either case.
        if (wParam == PBT_APMQUERYSUSPEND || wParam == PBT_APMSUSPEND)
            CTiveoMusicHandler::GetInstance()->SaveJackStatus();
        break;
    case WM_DEVICECHANGE:
        // 0 means the exit has run, and the object may already be deleted. Nothing of it may be
        // used from here on, so the base class is not called.
        if (OnDeviceChange(wParam, lParam) == 0)
            return 0;
        break;
    case 976:
    case 977:
        CDevEventInstance::GetInstance()->FireMixerChanged();
        if (!IsOSVistaOrLater() && !IsExiting())
            CheckMixer();
        break;
    case WM_SLIDER_CHANGED:
        // The message carries the slider itself; the handlers compare it with the knob to learn
        // which control moved.
        if (IsOSVistaOrLater())
            OnVolumeSliderChangedVista(reinterpret_cast<CMySlider*>(wParam));
        else
            OnVolumeSliderChangedXP(reinterpret_cast<CMySlider*>(wParam));
        break;
    case CWndMainSetting::kMsgHeadphoneChange:
        ForwardHeadphoneChange(wParam, lParam);
        break;
    case WM_SPDIF_ENCODER_STATE:
        if (m_bPlaySilence)
            OnSpdifEncoderState(wParam != 0);
        break;
    case WM_LXI_NOTIFY:
        if (!IsExiting())
            OnLxiNotify(wParam);
        break;
    case WM_CALLBACK_MSG: {
        // The values are copied to a local array. A message without data is handled as four zeros;
        // otherwise lParam must point to at least four ints.
        int values[4] = {};
        if (lParam != 0)
            memcpy(values, reinterpret_cast<const void*>(lParam), sizeof values);
        HandleAudioCallback(static_cast<int>(wParam), values);
        break;
    }
    default:
        break;
    }
    return CSkinDialog::WindowProc(message, wParam, lParam);
}

// Handles the commands that need a check or a dialog first. TRUE ends the handling here; the rest,
// including the tab commands, goes on to the base class and the message map.
BOOL CKestroAudioCenterDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
    const UINT nID = LOWORD(wParam);
    // Keeps the Enter key from acting as the default button.
    if (nID == IDOK)
        return FALSE;
    if (nID == ID_TRAY_EXIT) {
        OnTrayExit();
        return TRUE;
    }
    if (nID >= ID_TRAY_MASTER_PRESET1 && nID <= ID_TRAY_MASTER_PRESET6) {
        // The preset ids are taken as consecutive: the first gives index 0 and the sixth index 5.
        if (!IsDialogOpen())
            SelectMasterPreset(static_cast<int>(nID - ID_TRAY_MASTER_PRESET1));
        return TRUE;
    }
    if (nID == kCmdMinimize) {
        if (!IsDialogOpen())
            ShowWindow(SW_MINIMIZE);
        return TRUE;
    }
    if (nID == kCmdAbout || nID == ID_APP_ABOUT) {
        CDialogTiveoInfo info(this);
        RunMenuDialog(info);
        return TRUE;
    }
    if (nID == ID_TRAY_EDIT_HOTKEY) {
        CDialogTiveoHotKey hotKeys(this);
        RunMenuDialog(hotKeys);
        return TRUE;
    }
    if (nID == kCmdDriverParams) {
        CDriverParamsIODlg dlg(this);
        dlg.DoModal();
        return TRUE;
    }
    if (nID == kCmdNothing)
        return TRUE;
    // The two id ranges meet at 1018 and 1019, so an id belongs to one container only. A missing
    // container leaves the command to the base class.
    if (nID >= kCmdFirstMusicTab && nID <= kCmdLastMusicTab && m_pMusicContainer != nullptr)
        m_pMusicContainer->SelectTabAndSave(nID);
    else if (nID >= kCmdFirstTiveoTab && nID <= kCmdLastTiveoTab && m_pKaraokeContainer != nullptr)
        m_pKaraokeContainer->SelectTabAndSave(nID);
    return CSkinDialog::OnCommand(wParam, lParam);
}

// Catches hot keys for the window and its children before a control sees them. It stands back
// while a dialog is open or the window is hidden.
BOOL CKestroAudioCenterDlg::PreTranslateMessage(MSG* pMsg) {
    if ((pMsg->message == WM_KEYDOWN || pMsg->message == WM_SYSKEYDOWN) && !IsDialogOpen() && IsWindowVisible()) {
        const int key = static_cast<int>(pMsg->wParam);
        m_nHotKeyFunction = CTiveoHotKey::GetInstance()->FindFunctionByKey(key);
        wchar_t className[16] = L"";
        HWND hFocus = ::GetFocus();
        // Typing has to keep working: a key that is reserved at the moment stays with an edit
        // control that has the focus. Other hot keys work from an edit control too.
        const BOOL bEditFocus = hFocus != nullptr && ::GetClassNameW(hFocus, className, 16) &&
                                _wcsicmp(className, L"Edit") == 0 && IsReservedHotKeyNow(key);
        if (!bEditFocus) {
            if (m_nHotKeyFunction != -1) {
                // Takes the focus out of the control in use. The popup then opens from a timer, so
                // its modal loop does not run inside the translation of this message.
                SetFocus();
                StartTimerOnce(kTimerHotKey, 100);
                return TRUE;
            }
            RunHotKeyPopup(-1);
        }
    } else if (pMsg->message == WM_NCLBUTTONDBLCLK) {
        // Swallowed, so a double click on the frame does not maximize the window.
        return TRUE;
    }
    return CSkinDialog::PreTranslateMessage(pMsg);
}

// Fills a list for the function, marks the present state, runs it as a modal popup and applies the
// choice. Returns 0 for a number outside 2001 to 2005, which includes the -1 for no function, and
// 1 otherwise.
int CKestroAudioCenterDlg::RunHotKeyPopup(int nFunction) {
    const int kSwitchMasterPreset = 2001, kSwitchSampleRate = 2002, kSwitchAnalogChannel = 2003,
              kSwitchSmartVolume = 2004, kSwitchMute = 2005;
    if (nFunction < kSwitchMasterPreset || nFunction > kSwitchMute)
        return 0;
    CTiveoMusicHandler* pMusic = CTiveoMusicHandler::GetInstance();
    CPopupListDlg popup(this);
    popup.m_nMaxRows = nFunction == kSwitchMasterPreset ? 5 : 10;
    CString name;
    switch (nFunction) {
    case kSwitchMasterPreset: {
        CTiveoPresetManager* pPresets = CTiveoPresetManager::GetInstance();
        for (int i = 0; i < pPresets->GetPresetCount(); ++i)
            popup.AddItem(pPresets->GetPresetName(i), TRUE);
        popup.SetCurSel(pPresets->GetCurrentIndex());
        break;
    }
    case kSwitchSampleRate:
        // The list has no count: the loop runs until the handler has no name for the index.
        for (int i = 0; pMusic->GetSampleRateName(name, i); ++i)
            popup.AddItem(name, TRUE);
        popup.SetCurSel(pMusic->GetCurrentSampleRateIndex());
        break;
    case kSwitchAnalogChannel:
        // An output the jacks plugged now cannot serve is shown disabled.
        for (int i = 0; pMusic->GetAnalogChannelName(name, i); ++i)
            popup.AddItem(name, pMusic->IsAnalogChannelAvailable(i));
        popup.SetCurSel(pMusic->GetCurrentAnalogChannelIndex());
        break;
    case kSwitchSmartVolume:
        for (int i = 0; pMusic->GetSmartVolumeStateName(name, i); ++i)
            popup.AddItem(name, TRUE);
        popup.SetCurSel(pMusic->FindSmartVolumeState(m_bSmartVolume ? 1 : 0));
        break;
    default:
        for (int i = 0; pMusic->GetMuteStateName(name, i); ++i)
            popup.AddItem(name, TRUE);
        popup.SetCurSel(pMusic->FindMuteState(m_bMute ? 1 : 0));
        break;
    }
    INT_PTR result = IDCANCEL;
    // If another modal dialog is up, the popup is not run and the result stays at cancel, so
    // nothing is applied.
    if (m_pOpenModalDialog == nullptr) {
        popup.m_nFunctionId = nFunction;
        m_pOpenModalDialog = &popup;
        result = popup.DoModal();
        m_pOpenModalDialog = nullptr;
    }
    if (result != IDOK)
        return 1;
    // Example: opened for 2002 and closed with 2005 in m_nFunctionId. The sample rate choice is
    // dropped, and 100 ms later the timer opens the mute popup.
    if (popup.m_nFunctionId != m_nHotKeyFunction) {
        // Another hot key came while the popup was open: its popup next.
        m_nHotKeyFunction = popup.m_nFunctionId;
        StartTimerOnce(kTimerHotKey, 100);
        return 1;
    }
    const int choice = popup.GetCurSel();
    switch (nFunction) {
    case kSwitchMasterPreset:
        SelectMasterPreset(choice);
        break;
    case kSwitchSampleRate:
        ApplySampleRateChoice(choice);
        break;
    case kSwitchAnalogChannel:
        ApplyAnalogChannelChoice(choice);
        break;
    case kSwitchSmartVolume:
        // The button handler can only toggle, so it is called just when the chosen state differs
        // from the present one: choosing on while smart volume is on does nothing. A negative
        // value means the choice has no state.
        if (pMusic->GetSmartVolumeStateValue(choice) >= 0 &&
            (pMusic->GetSmartVolumeStateValue(choice) != 0) != (m_bSmartVolume != FALSE))
            OnSmartVolumeButton();
        break;
    default:
        // The same rule as for smart volume, as OnMuteButton toggles too.
        if (pMusic->GetMuteStateValue(choice) >= 0 && (pMusic->GetMuteStateValue(choice) != 0) != (m_bMute != FALSE))
            OnMuteButton();
        break;
    }
    return 1;
}

namespace {

// The music side's main page once its tab was first shown, else NULL.
CWndMainSetting* MusicMainPage(const CSettingContainer* pContainer) {
    return pContainer != nullptr ? dynamic_cast<CWndMainSetting*>(pContainer->GetPage(0)) : nullptr;
}

// A page shown at the moment reads its settings again.
void ReloadIfVisible(CWnd* pPage) {
    // The cast is not checked, so callers may pass only pages derived from CBaseWnd. NULL, a page
    // without a window and a hidden page are passed over.
    if (pPage != nullptr && pPage->GetSafeHwnd() != nullptr && pPage->IsWindowVisible())
        static_cast<CBaseWnd*>(pPage)->ReloadSettings();
}

}  // namespace

// An index without a rate, such as no selection in the popup, leaves the device as it is.
void CKestroAudioCenterDlg::ApplySampleRateChoice(int i) {
    DWORD rate = 0;
    if (!CTiveoMusicHandler::GetInstance()->GetSampleRateValue(rate, i))
        return;
    CDspFuncSupport::accessSampleRate(TRUE, &rate);
    // The main page's list shows the rate the device now has.
    CWndMainSetting* pPage = MusicMainPage(m_pMusicContainer);
    if (pPage != nullptr && pPage->GetDspFunctionList() != nullptr)
        pPage->GetDspFunctionList()->ReloadSettings();
}

// With a main page the choice goes through its list; without one it is applied directly and the
// status panel redrawn if that worked. The pages read again below are those that show settings of
// the output.
void CKestroAudioCenterDlg::ApplyAnalogChannelChoice(int i) {
    // The page's list applies the entry and keeps its own choice in step.
    if (CWndMainSetting* pPage = MusicMainPage(m_pMusicContainer))
        pPage->SelectJack(i);
    else if (CTiveoMusicHandler::GetInstance()->ApplyAnalogChannel(i))
        RedrawStatusPanel();
    if (m_pMusicContainer != nullptr)
        ReloadIfVisible(m_pMusicContainer->GetFlexBassPage());
    if (m_pKaraokeContainer != nullptr) {
        auto* pMixer = dynamic_cast<CMixerPage*>(m_pKaraokeContainer->GetMixerPage());
        if (pMixer != nullptr && pMixer->IsPlaybackView())
            ReloadIfVisible(pMixer);
    }
}

// The choice is ignored while presets are bypassed. Tray menu and hot-key popup both come this
// way.
void CKestroAudioCenterDlg::SelectMasterPreset(int i) {
    CTiveoPresetManager* pPresets = CTiveoPresetManager::GetInstance();
    if (pPresets->IsBypassTemporarily())
        return;
    // The page asks before a modified working copy is left.
    if (CWndTiveoMainSetting* pPage = GetKaraokeMainPage())
        pPage->SelectPreset(i);
    else
        pPresets->SelectPreset(i);
}

// Called on a jack notification and once at the end of OnInitDialog. It acts only when the status
// differs from the one the music handler holds, so extra calls do no harm.
int CKestroAudioCenterDlg::DoNotifyJackDetect() {
    const int kSwitchAnalogChannel = 2003;
    // The analog-channel popup's entries depend on the jacks.
    auto* pPopup = dynamic_cast<CPopupListDlg*>(m_pOpenModalDialog);
    // Its list was filled for the old jacks, so it is cancelled even before the new status is
    // read.
    if (pPopup != nullptr && pPopup->m_nFunctionId == kSwitchAnalogChannel)
        pPopup->EndDialog(IDCANCEL);
    LxJackChangeInfo jacks{};
    if (!Facade()->GetJackChange(reinterpret_cast<BYTE*>(&jacks), sizeof(jacks)))
        return 1;
    CTiveoMusicHandler* pMusic = CTiveoMusicHandler::GetInstance();
    if (jacks.values[3] != pMusic->GetJackStatus()) {
        // Stored before the displays are refreshed, as they show what follows from the new status.
        pMusic->SetJackStatus(jacks.values[3], true);
        // The panel's output row shows the output the decision may have set;
        // painted now, not after the page's slower refill.
        RedrawStatusPanel();
        // Paints the marked area at once and does not wait for the next paint message.
        if (m_pStatusPanel != nullptr && m_pStatusPanel->IsWindowVisible())
            m_pStatusPanel->UpdateWindow();
        CWndMainSetting* pPage = MusicMainPage(m_pMusicContainer);
        if (pPage != nullptr && pPage->GetDspFunctionList() != nullptr)
            pPage->GetDspFunctionList()->UpdateJackList();
    }
    return 1;
}

void CKestroAudioCenterDlg::ShowPowerWarning() {
    // At most one warning is shown: an open one is found by the dialog class and its title. Making
    // it topmost and then not topmost raises it without keeping it above other applications.
    HWND hOpen = ::FindWindowW(L"#32770", L"LX_MessageDlg_Wnd_Title");
    if (hOpen != nullptr) {
        ::SetForegroundWindow(hOpen);
        ::SetWindowPos(hOpen, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
        ::SetWindowPos(hOpen, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
        return;
    }
    CWarningDlg dlg(this);
    dlg.m_strCaption = m_skin.GetStringByKey(L"IDS_PCIe_Power_UnPlug_TITLE");
    dlg.m_strMessage = m_skin.GetStringByKey(L"IDS_PCIe_Power_UnPlug_MSG");
    dlg.DoModal();
}

// ---------------------------------------------------------------- exit

void CKestroAudioCenterDlg::OnTrayExit() {
    // Marks the exit as one chosen in the tray menu; OnRemoteExit writes 0 to the same setting.
    theApp.WriteSetting(L"CUSTOMER", L"CallTrayIconMenuExit", L"1");
    // A dialog running its own loop (a hot-key popup, or a karaoke dialog a
    // page opened) returns to its caller before the pages go.
    if (m_pOpenModalDialog != nullptr || m_skin.GetOpenDialogCount() > 0) {
        if (m_pOpenModalDialog != nullptr) {
            m_pOpenModalDialog->SendMessage(kMsgCloseModal, 0, 0);
            // EndDialog only marks the dialog as finished; its DoModal returns later, once the
            // messages are processed again. That is why the exit is left to a timer and not made
            // here, under the dialog's own loop.
            m_pOpenModalDialog->EndDialog(IDCANCEL);
        }
        m_skin.CloseOpenDialogs();
        StartTimerOnce(kTimerTrayExit, 50);
        return;
    }
    ExitApplication();
}

void CKestroAudioCenterDlg::OnRemoteExit() {
    // An exit by command has no user to answer, so a modified preset is not asked about.
    m_bSkipSavePrompt = TRUE;
    theApp.WriteSetting(L"CUSTOMER", L"CallTrayIconMenuExit", L"0");
    ExitApplication();
}

// The common end of all exits: closes dialogs, offers to save a modified preset, empties the
// message queue and destroys the window. OnDestroy and PostNcDestroy then free the rest, so
// callers must not use the object afterwards.
void CKestroAudioCenterDlg::ExitApplication() {
    m_bClosing = TRUE;
    if (HWND hTray = ::FindWindowW(L"Shell_TrayWnd", nullptr)) {
        if (HWND hNotify = ::FindWindowExW(hTray, nullptr, L"TrayNotifyWnd", nullptr))
            ::InvalidateRect(hNotify, nullptr, TRUE);
    }
    // The save question and the message loop below dispatch messages, and one of them may ask for
    // the exit again. That second call ends here.
    if (m_bExitInProgress)
        return;
    m_bExitInProgress = TRUE;
    CDriverMonitor::GetInstance()->SetExiting();
    m_skin.CloseOpenDialogs();
    if (!m_bSkipSavePrompt)
        ConfirmSavePresetOnExit();
    MSG msg;
    // Messages already waiting are handled while the pages and panels still exist.
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    DestroyWindow();
}

// Asks only if a preset is selected and its working copy was changed. An ordinary preset is saved
// in place; a master preset is not overwritten by that path but saved under a name the user
// enters.
void CKestroAudioCenterDlg::ConfirmSavePresetOnExit() {
    CTiveoPresetManager* pPresets = CTiveoPresetManager::GetInstance();
    CTiveoData* pWorking = pPresets->GetCurrentPreset();
    const int current = pPresets->GetCurrentIndex();
    if (pWorking == nullptr || !pWorking->IsModified() || current < 0)
        return;
    HideMainWindow();
    const BOOL bMaster = pPresets->IsMasterPreset(current);
    CString message;
    message.Format(theApp
                       .GetStringByKey(bMaster ? L"IDS_TIVEO_MESSAGE_PRESET_master_changed_notify_save"
                                               : L"IDS_TIVEO_MESSAGE_PRESET_changed_notify_save")
                       .GetString(),
                   pWorking->GetName().GetString());
    CDialogTiveoMessage ask(this);
    ask.SetCaption(m_skin.GetStringByKey(L"IDS_MESSAGEBOX_DEFAULT_CAPTION"));
    ask.SetMessage(message);
    if (ask.DoModal() != IDOK)
        return;
    if (!bMaster) {
        pPresets->SaveWorkingToSelected();
        SaveMasterPresetTitle(pWorking);
        return;
    }
    CDialogTiveoSaveAs saveAs(this);
    // Proposes a name that is not taken, so accepting it unchanged does not replace another
    // preset.
    saveAs.SetPresetName(MakeUniquePresetName());
    if (saveAs.DoModal() != IDOK)
        return;
    CString name = saveAs.GetPresetName();
    name.Trim();
    int existing = -1;
    CTiveoData* pTarget = nullptr;
    // For a name in use, the changes are copied into that preset. For a new name the working copy
    // itself takes the name and the file path.
    if (pPresets->FindPreset(name, &existing)) {
        pTarget = pPresets->GetPreset(existing);
        pTarget->CopyFrom(pWorking);
    } else {
        pWorking->SetName(name);
        pWorking->SetFilePath(MakePresetFilePath(name));
        pTarget = pWorking;
    }
    // The modified mark goes only after the file has been written, so a failed save does not pass
    // for a finished one.
    if (SavePresetFile(MakePresetFilePath(name), pTarget)) {
        pWorking->SetModified(FALSE);
        SaveMasterPresetTitle(pTarget);
    }
}

void CKestroAudioCenterDlg::OnDestroy() {
    // From here on EnablePanels leaves the panels alone, which are deleted below.
    m_bClosing = TRUE;
    CPageHost::Set(nullptr);
    CTiveoMusicHandler::GetInstance()->SaveJackStatus();
    // The shell is told while the icon's window still answers; told after,
    // it waits for the window in vain.
    m_trayIcon.RemoveIcon();
    // Switched off before the panels and containers go, as a jack notification would update them.
    Facade()->EnableJackNotify(FALSE);
    KillTimerIfRunning(kTimerShowRequest);
    KillTimerIfRunning(kTimerCallbackFlush);
    KillTimerIfRunning(kTimerPowerCheck);
    KillTimerIfRunning(kTimerSilenceCheck);
    DeleteSilencePlayer();
    CVistaKaraoakeFunc::DeleteInstance();
    // Deletes in reverse order of creation. The status panel is one of these, so its pointer is
    // cleared below and not deleted again; code that tests the pointer then skips the panel.
    for (INT_PTR i = m_panels.GetSize() - 1; i >= 0; --i)
        delete m_panels[i];
    m_panels.RemoveAll();
    m_pStatusPanel = nullptr;
    delete m_pMusicContainer;
    m_pMusicContainer = nullptr;
    delete m_pKaraokeContainer;
    m_pKaraokeContainer = nullptr;
    int upmix = 0;
    // The counterpart of the read in OnInitDialog: hands the cached upmix value over for writing.
    CDspFuncSupport::getDdlUpmixPLIIxCached(&upmix);
    CDspFuncSupport::writeDdlUpmixPLIIx(upmix);
    if (m_hDevNotify != nullptr) {
        win::UnregisterDeviceNotification(m_hDevNotify);
        m_hDevNotify = nullptr;
    }
    if (IsOSVistaOrLater()) {
        CVDeckFunc::s_VistaDeleteAudioCallback(CVDeckFunc::GetDefaultDeviceHandle());
        // Makes HandleAudioCallback drop a callback message that is still under way after the
        // callback was removed.
        m_bDialogDestroyed = TRUE;
        CVDeckFunc::s_VistaSetAudioCallback(nullptr);
    } else if (m_bMixerOpen) {
        Facade()->Close();
    }
    CSkinDialog::OnDestroy();
}

// Runs the silence player while the encoder is on. If there is already a player, it is not
// replaced at once but checked after 500 ms, and deleted by the timer if its buffer no longer
// answers.
void CKestroAudioCenterDlg::OnSpdifEncoderState(BOOL bEncoderOn) {
    if (!bEncoderOn) {
        DeleteSilencePlayer();
        return;
    }
    if (m_pSilencePlayer != nullptr) {
        StartTimerOnce(kTimerSilenceCheck, 500);
        return;
    }
    m_pSilencePlayer = new CSilencePlayerDx;
    if (!m_pSilencePlayer->Create(m_hWnd) || !m_pSilencePlayer->Play()) {
        LXLOG(L"[CKestroAudioCenterDlg::OnSpdifEncoderState] the silence player does not play\n");
        // Deleting a player that failed clears the pointer, so the next message that the encoder
        // is on tries again.
        DeleteSilencePlayer();
    }
}

// Stops the player before freeing it. A second call finds NULL and does nothing, so OnDestroy can
// call it without knowing the state.
void CKestroAudioCenterDlg::DeleteSilencePlayer() {
    if (m_pSilencePlayer == nullptr)
        return;
    m_pSilencePlayer->Stop();
    delete m_pSilencePlayer;
    m_pSilencePlayer = nullptr;
}

void CKestroAudioCenterDlg::ForwardHeadphoneChange(WPARAM wParam, LPARAM lParam) {
    CWnd* pPage = m_pMusicContainer != nullptr ? m_pMusicContainer->GetMainPage() : nullptr;
    // Posted with its parameters unchanged, so the page handles it in its own time. Without a page
    // window the message is dropped.
    if (pPage != nullptr && pPage->GetSafeHwnd() != nullptr)
        pPage->PostMessageW(CWndMainSetting::kMsgHeadphoneChange, wParam, lParam);
}

void CKestroAudioCenterDlg::PostNcDestroy() {
    // The last call the window makes. The object frees itself here, so it must have been created
    // with new and must not be deleted by its creator as well.
    delete this;
}
