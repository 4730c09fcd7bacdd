/*
 * Draws the status panel that stands directly behind the main window and keeps the two windows
 * placed relative to each other. OnInitDialog prepares background, buttons, layout and meter timer
 * in that order; later changes arrive through the notification methods, which update members and
 * invalidate, and OnPaint draws the result. Position runs both ways, OnParentMoved placing the
 * panel and MoveParentTo the main window, with m_bLocked held while the panel moves itself.
 * Choosing an application mode loads a settings file into the device between a pair of reload
 * events, and the user's own settings are kept in a separate file for the way back.
 */
#include "StatusPanel.h"

#include "AppMode.h"
#include "DrawHelpers.h"
#include "DriverInstance2.h"
#include "DspFuncSupport.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "PageHost.h"
#include "PageSkinFiles.h"
#include "SoundEffectInstance.h"
#include "TiveoData.h"
#include "TiveoMusicHandler.h"
#include "TiveoPresetManager.h"
#include "WebSiteBtn.h"

#include <shellapi.h>

#include <algorithm>

namespace {

const wchar_t kCustomerSection[] = L"CUSTOMER";
const wchar_t kPanelOpenKey[] = L"STATUS_PANEL_OPEN";
constexpr int kButtonSize = 27;
constexpr int kSlideSteps = 37;
constexpr int kSlideDivisions = 40;
constexpr int kExpandedParentDrop = 130;
constexpr int kEnglish = 9;
constexpr int kChinese = 4;
const Gdiplus::Color kLabelColor(0xFF1E1E1E);
const Gdiplus::Color kAccentColor(0xFF3EB0F9);
const Gdiplus::Color kPlainColor(0xFF000000);

// NULL for a file GDI+ cannot read.
std::unique_ptr<Gdiplus::Image> LoadImage(const CSkinContext& skin, LPCWSTR name) {
    // FromFile can hand back an object whose loading failed, so its status is checked as well;
    // callers then need to test for NULL alone.
    std::unique_ptr<Gdiplus::Image> pImage(Gdiplus::Image::FromFile(skin.SkinFilePath(name)));
    if (pImage != nullptr && pImage->GetLastStatus() != Gdiplus::Ok)
        pImage.reset();
    return pImage;
}

CString ReadIniValue(LPCWSTR path, LPCWSTR section, LPCWSTR key) {
    // Room for 259 characters and the terminator; a longer value is cut. A missing key or file
    // reads as an empty string.
    wchar_t value[260] = {};
    ::GetPrivateProfileStringW(section, key, L"", value, 260, path);
    return value;
}

// Point sizes keep their pixel size whatever the screen's dots per inch.
Gdiplus::Font* MakeFont(const CSkinContext& skin, float points, INT style) {
    // At 120 dots per inch 8 points become 6.4, and 6.4 * 120 / 72 gives the same 10.67 pixels as
    // 8 * 96 / 72. The caller owns the font and deletes it.
    const int logPixels = skin.m_nLogPixelsY > 0 ? skin.m_nLogPixelsY : 96;
    return new Gdiplus::Font(skin.m_szFontFace, points * 96.0f / static_cast<float>(logPixels), style,
                             Gdiplus::UnitPoint);
}

BOOL IsWebAddress(const CString& text) {
    CString lower = text;
    lower.MakeLower();
    return (lower.Left(7) == L"http://" && lower.GetLength() > 7) ||
           (lower.Left(8) == L"https://" && lower.GetLength() > 8);
}

}  // namespace

// ---------------------------------------------------------------- layout files

BOOL ParsePanelPoint(const CString& text, POINT* pt) {
    CArray<int, int> n;
    SplitNumberList(text, L',', n);
    // The point is written only when exactly two positive numbers were found, so a missing or
    // malformed entry leaves the caller's default in place.
    if (n.GetSize() != 2 || n[0] <= 0 || n[1] <= 0)
        return FALSE;
    *pt = POINT{n[0], n[1]};
    return TRUE;
}

BOOL ParsePanelRect(const CString& text, RECT* rc) {
    CArray<int, int> n;
    SplitNumberList(text, L',', n);
    // Zero and negative coordinates pass here, unlike in a point; the count of four alone decides,
    // and any other count leaves the caller's rectangle untouched.
    if (n.GetSize() != 4)
        return FALSE;
    *rc = RECT{n[0], n[1], n[2], n[3]};
    return TRUE;
}

// The layout must hold its defaults on entry, because each entry that is absent or does not parse
// keeps the value it had.
void ReadStatusLayout(LPCWSTR lpszIniPath, CStatusLayout* pLayout) {
    ParsePanelPoint(ReadIniValue(lpszIniPath, L"POS", L"VOLUME_POS"), &pLayout->ptVolume);
    ParsePanelPoint(ReadIniValue(lpszIniPath, L"POS", L"DSP_MODE_POS"), &pLayout->ptDspMode);
    ParsePanelPoint(ReadIniValue(lpszIniPath, L"POS", L"EQ_EFFECT_POS"), &pLayout->ptEqEffect);
    ParsePanelPoint(ReadIniValue(lpszIniPath, L"POS", L"OUTPUT_DEVICE_POS"), &pLayout->ptOutputDevice);
    ParsePanelRect(ReadIniValue(lpszIniPath, L"POS", L"SPECTRUM_POS"), &pLayout->rcSpectrum);
}

void ReadPanelPlacement(LPCWSTR lpszIniPath, CPanelPlacement* pPlacement) {
    const CString expand = ReadIniValue(lpszIniPath, L"", L"STATUS_PANEL_EXPAND_Y");
    // Text that is not a number makes _wtoi return 0, so it keeps the default height just as zero
    // or a negative value does.
    if (!expand.IsEmpty() && _wtoi(expand) > 0)
        pPlacement->nExpandHeight = _wtoi(expand);
    ParsePanelPoint(ReadIniValue(lpszIniPath, L"", L"STATUS_PANEL_OFFSET"), &pPlacement->ptOffset);
}

// ---------------------------------------------------------------- CLevelMeter

CLevelMeter::CLevelMeter() : m_pUnlitBrush(std::make_unique<Gdiplus::SolidBrush>(Gdiplus::Color(0x3C, 0, 0, 0))) {
    CDriverInstance2::GetInstance()->SetMiscSetting(1);
}

CLevelMeter::~CLevelMeter() = default;

// Takes a copy of the rectangle, so the layout has to be read before this call. Until an owner is
// bound Draw paints nothing and Update invalidates nothing.
void CLevelMeter::Bind(CWnd* pOwner, const RECT& rc) {
    m_pOwner = pOwner;
    m_rc = rc;
}

int CLevelMeter::LevelFromFixed(int raw) {
    // A raw -655360 gives -10 and -65535 gives 0. Positive levels are clamped to 0 and very low
    // ones to MIN_DB.
    const int db = raw / 65536;  // C++ division rounds toward zero
    return std::clamp(db, static_cast<int>(MIN_DB), 0);
}

BOOL CLevelMeter::SetLevels(const int raw[BANDS]) {
    BOOL bChanged = FALSE;
    for (int i = 0; i < BANDS; ++i) {
        const int level = LevelFromFixed(raw[i]);
        // Whole decibels are compared, so a raw change that stays within the same decibel causes
        // no repaint.
        if (level != m_nLevels[i]) {
            m_nLevels[i] = level;
            bChanged = TRUE;
        }
    }
    return bChanged;
}

void CLevelMeter::Update() {
    int raw[BANDS] = {};
    // A failed read leaves the bars at their last levels instead of dropping them.
    if (!CDriverInstance2::GetInstance()->GetMiscSettings(raw))
        return;
    if (SetLevels(raw) && m_pOwner != nullptr && m_pOwner->GetSafeHwnd() != nullptr)
        m_pOwner->InvalidateRect(&m_rc, FALSE);
}

int CLevelMeter::CountRows(const RECT& rc) {
    const int top = rc.top + TOP_FREE;
    // The row height is rounded down, so a height that LIT_ROWS does not divide evenly yields more
    // than LIT_ROWS rows; the loop below counts until the top is reached, and SegmentRect trims
    // the last row there.
    const int h = (rc.bottom - top) / LIT_ROWS;
    // A rectangle too low for one pixel a row draws nothing.
    if (rc.bottom <= top || h < 1)
        return 0;
    int rows = 0;
    while (rc.bottom - rows * h > top)
        ++rows;
    return rows;
}

RECT CLevelMeter::SegmentRect(const RECT& rc, int nBar, int nRow) {
    const int top = rc.top + TOP_FREE;
    const int h = (rc.bottom - top) / LIT_ROWS;
    // Twenty pixels at the right stay free and the rest is shared out evenly; each bar then gives
    // up 8 pixels of its pitch as the gap to the next.
    const int pitch = (rc.right - 20 - rc.left) / BANDS;
    RECT seg;
    seg.left = rc.left + nBar * pitch;
    seg.right = seg.left + pitch - 8;
    seg.top = std::max(static_cast<int>(rc.bottom - (nRow + 1) * h + 1), top);
    seg.bottom = rc.bottom - nRow * h;
    return seg;
}

void CLevelMeter::Draw(Gdiplus::Graphics* pGraphics) const {
    if (m_pOwner == nullptr)
        return;
    const int rows = CountRows(m_rc);
    for (int k = 0; k < rows; ++k) {
        // The alpha rises with the row, 5 at the bottom and 130 at row 10, so a lit bar grows
        // stronger toward its top. Segments above the level use the one translucent black brush.
        const Gdiplus::SolidBrush lit(Gdiplus::Color(static_cast<BYTE>(5 + (250 * k) / 20), 137, 201, 242));
        for (int i = 0; i < BANDS; ++i) {
            const RECT seg = SegmentRect(m_rc, i, k);
            const Gdiplus::Brush* pBrush =
                IsLit(m_nLevels[i], k) ? static_cast<const Gdiplus::Brush*>(&lit) : m_pUnlitBrush.get();
            pGraphics->FillRectangle(pBrush, static_cast<INT>(seg.left), static_cast<INT>(seg.top),
                                     static_cast<INT>(seg.right - seg.left), static_cast<INT>(seg.bottom - seg.top));
        }
    }
}

// ---------------------------------------------------------------- CStatusPanel

BEGIN_MESSAGE_MAP(CStatusPanel, CActivePanel)
ON_WM_PAINT()
ON_WM_ERASEBKGND()
ON_WM_TIMER()
ON_WM_DESTROY()
END_MESSAGE_MAP()

// Made without an owner: an owned window always stands above its owner, and
// the panel stands partly behind the main window. Showing the main window
// again refreshes and repaints every panel itself, so no redraw waits for
// the owner's opening.
CStatusPanel::CStatusPanel(CWnd* pParent) : CActivePanel(IDD, nullptr), m_pMainWindow(pParent) {
    // Read before the window exists, because OnInitDialog already needs the offset and the height
    // to place the panel.
    ReadPanelPlacement(SkinContextOf(this).m_strSkinPath + L"Position.ini", &m_placement);
    // DrawVolume divides the master volume by this range: with 65535, a volume of 32768 fills half
    // of the stick.
    if (!IsOSVistaOrLater())
        m_nVolumeRange = 65535;
    ReadAppModeAtStart();
}

CStatusPanel::~CStatusPanel() {
    // Destroyed here, while the window still reaches this class's handlers.
    if (GetSafeHwnd() != nullptr)
        DestroyWindow();
}

BOOL CStatusPanel::OnInitDialog() {
    CActivePanel::OnInitDialog();
    const CSkinContext& skin = SkinContextOf(this);
    LoadSkin(skin.SkinFilePath(pageskinfiles::kStatusPanel), skin.SkinFilePath(pageskinfiles::kStatusPanelMask));
    // Title and logo are painted into the background DC once, after LoadSkin and before
    // CreateButtons passes that DC to the buttons. OnPaint then brings them out with its first
    // BitBlt.
    DrawBackgroundImage(pageskinfiles::kStatusTitle, 76, 10);
    DrawBackgroundImage(pageskinfiles::kStatusLogo, 58, 268);
    // The area InvalidatePanel marks for repainting; title, logo and window buttons lie at least
    // partly outside it.
    m_rcStatus = RECT{67, 67, 462, 267};

    m_bExpanded = ReadIniValue(skin.m_strIniPath, kCustomerSection, kPanelOpenKey).CompareNoCase(L"true") == 0;
    if (CWnd* pParent = m_pMainWindow) {
        CRect rc;
        pParent->GetWindowRect(&rc);
        if (m_bExpanded) {
            // A panel that starts open needs room above, so a main window at y = 100 goes to 230.
            // The moved rectangle is then passed to OnParentMoved directly, which places the panel
            // without waiting for a move message.
            rc.OffsetRect(0, kExpandedParentDrop);
            pParent->SetWindowPos(nullptr, rc.left, rc.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        OnParentMoved(rc.left, rc.top, rc.Width(), rc.Height());
    }

    CreateButtons();
    ReadStatusLayout(skin.SkinFilePath(pageskinfiles::kStatusLayout), &m_layout);
    ReadWebAddress();

    // Bound only after ReadStatusLayout, since the meter keeps its own copy of the rectangle.
    m_meter.Bind(this, m_layout.rcSpectrum);
    if (m_nMeterTimer == 0)
        m_nMeterTimer = SetTimer(TIMER_METER, 150);

    m_pVolumeFilled = LoadImage(skin, pageskinfiles::kVolumeStickFilled);
    m_pVolumeEmpty = LoadImage(skin, pageskinfiles::kVolumeStickEmpty);
    m_bSmartVolume = FALSE;
    int smart = 0;
    // The line image is loaded only if the device answers. DrawVolume takes the loaded flag as its
    // sign to show the captions as well, so without the image the whole smart volume part stays
    // away.
    if (CDriverInstance2::GetInstance()->GetSmartVolumeEnable(&smart)) {
        m_bSmartVolume = smart != 0;
        m_pSmartVolumeLine = LoadImage(skin, pageskinfiles::kSmartVolumeLine);
        m_bSmartVolumeLineLoaded = m_pSmartVolumeLine != nullptr;
    }
    m_pConverterScreen = LoadImage(skin, pageskinfiles::kConverterScreen);
    RefreshStatus();
    return TRUE;
}

void CStatusPanel::DrawBackgroundImage(LPCWSTR name, int x, int y) {
    const std::unique_ptr<Gdiplus::Image> pImage = LoadImage(SkinContextOf(this), name);
    if (pImage == nullptr || m_dcBackground.GetSafeHdc() == nullptr)
        return;
    Gdiplus::Graphics graphics(m_dcBackground.GetSafeHdc());
    // Width and height are given outright, so GDI+ draws pixel for pixel and does not scale by the
    // resolution stored in the image file.
    graphics.DrawImage(pImage.get(), x, y, static_cast<INT>(pImage->GetWidth()), static_cast<INT>(pImage->GetHeight()));
}

void CStatusPanel::SetupButton(CxSkinButton& button, UINT nID, const RECT& rc, LPCWSTR normal, LPCWSTR down,
                               LPCWSTR over, LPCWSTR icon, const CString& tip) {
    button.Create(L"", WS_CHILD | WS_VISIBLE, rc, this, nID);
    // SetSkin takes the icon first and then the three button states, an order that differs from
    // this method's own parameters.
    button.SetSkin(SkinContextOf(this).SkinFilePath(icon), SkinContextOf(this).SkinFilePath(normal),
                   SkinContextOf(this).SkinFilePath(down), SkinContextOf(this).SkinFilePath(over), L"", L"", 0, 0, 0);
    button.SetToolTipText(tip);
    // The background DC covers the client area: no offset.
    button.UpdateBgDC(&m_dcBackground, 0, 0);
}

void CStatusPanel::CreateButtons() {
    CRect rcClient;
    GetClientRect(&rcClient);
    const int w = kButtonSize, h = kButtonSize;
    const int R = rcClient.right, B = rcClient.bottom;
    // The row is laid out from the right edge: in a client area 500 wide, close spans 458 to 485,
    // minimize 429 to 456 and information 400 to 427, each shift being the width plus a 2-pixel
    // gap.
    CRect rc(R - 15 - w, 8, R - 15, 8 + h);
    const CSkinContext& skin = SkinContextOf(this);
    SetupButton(m_btnClose, ID_CLOSE, rc, pageskinfiles::kWindowButtonNormal, pageskinfiles::kWindowButtonDown,
                pageskinfiles::kWindowButtonOver, pageskinfiles::kIconClose, skin.GetStringByKey(L"IDS_CLOSE"));
    rc.OffsetRect(-(w + 2), 0);
    SetupButton(m_btnMinimize, ID_MINIMIZE, rc, pageskinfiles::kWindowButtonNormal, pageskinfiles::kWindowButtonDown,
                pageskinfiles::kWindowButtonOver, pageskinfiles::kIconMinimize, skin.GetStringByKey(L"IDS_MINIMIZE"));
    rc.OffsetRect(-(w + 2), 0);
    SetupButton(m_btnInformation, ID_INFORMATION, rc, pageskinfiles::kWindowButtonNormal,
                pageskinfiles::kWindowButtonDown, pageskinfiles::kWindowButtonOver, pageskinfiles::kIconInfo,
                skin.GetStringByKey(L"IDS_INFORMATION_TITLE"));
    m_btnInformation.SetIconDown(skin.SkinFilePath(pageskinfiles::kIconInfoDown));
    m_btnInformation.SetIconOver(skin.SkinFilePath(pageskinfiles::kIconInfoOver));

    const CRect rcArrow(R - 16 - w, B - 10 - h, R - 16, B - 10);
    // m_bExpanded was read from the INI before this runs, so the arrow starts out matching the
    // saved state.
    SetupButton(m_btnExpand, ID_EXPAND, rcArrow, pageskinfiles::kArrowButtonNormal, pageskinfiles::kArrowButtonDown,
                pageskinfiles::kArrowButtonOver, m_bExpanded ? pageskinfiles::kArrowDown : pageskinfiles::kArrowUp,
                L"");

    const CRect rcLink(12, 12, 64, 64);
    m_btnWebLink.Create(L"", WS_CHILD | WS_VISIBLE, rcLink, this, ID_WEBLINK);
    m_btnWebLink.SetTextOnly(TRUE);
    m_btnWebLink.UpdateBgDC(&m_dcBackground, 0, 0);
}

void CStatusPanel::ReadWebAddress() {
    // Set first, so both early returns below leave a usable address.
    m_strWebAddress = kMakerWebAddress;
    const CString value = ReadIniValue(SkinContextOf(this).m_strIniPath, L"WEB", L"Website");
    if (value.IsEmpty())
        return;
    // The link is opened by the shell: anything but a web address (a
    // program, a document, a share) is not ours to start.
    if (!IsWebAddress(value)) {
        LXLOG(L"[CStatusPanel::ReadWebAddress] [WEB] Website is not a web address; the default stays\n");
        return;
    }
    m_strWebAddress = value;
}

void CStatusPanel::ReadAppModeAtStart() {
    // Nothing is loaded: the driver still holds the previous run's settings.
    const CString value = ReadIniValue(SkinContextOf(this).m_strIniPath, kCustomerSection, L"APP_MODE");
    // An empty value is caught before _wtoi, which would turn it into the number 0. The range test
    // then reduces numbers that are not a mode to none.
    const int mode = value.IsEmpty() ? APP_MODE_NONE : _wtoi(value);
    m_nAppMode = mode >= APP_MODE_MOVIE && mode <= APP_MODE_HIFI ? mode : APP_MODE_NONE;
}

void CStatusPanel::InvalidatePanel(BOOL bErase) {
    // The notifications may arrive while there is no window; the members are then updated all the
    // same and drawn at the next paint.
    if (GetSafeHwnd() != nullptr)
        InvalidateRect(&m_rcStatus, bErase);
}

void CStatusPanel::SetSmartVolume(BOOL bOn) {
    // Changes what is drawn and nothing else: the device is not written here.
    m_bSmartVolume = bOn;
    InvalidatePanel(TRUE);
}

// ---------------------------------------------------------------- commands and keys

BOOL CStatusPanel::OnCommand(WPARAM wParam, LPARAM lParam) {
    const UINT nID = LOWORD(wParam);
    switch (nID) {
    // Stops here, so that Enter does not reach the dialog's default OK handling, which would end
    // the dialog.
    case IDOK:
        return FALSE;
    case ID_CLOSE:
    case ID_MINIMIZE:
    case ID_INFORMATION:
        // The main window carries these out. SendMessage returns only once it has finished, so the
        // panel must expect its own state to have changed by then.
        if (CWnd* pParent = m_pMainWindow)
            pParent->SendMessage(WM_COMMAND, nID, 0);
        return TRUE;
    case ID_EXPAND:
        // While the converter is on, the panel stays folded and the link stays dead.
        if (!theApp.m_bConverterOn)
            SetExpanded(!m_bExpanded);
        return TRUE;
    case ID_WEBLINK:
        if (!theApp.m_bConverterOn)
            ::ShellExecuteW(nullptr, L"open", m_strWebAddress, nullptr, nullptr, SW_SHOWDEFAULT);
        return TRUE;
    default:
        return CActivePanel::OnCommand(wParam, lParam);
    }
}

BOOL CStatusPanel::PreTranslateMessage(MSG* pMsg) {
    // Keyboard commands and hot keys belong to the main window.
    if (pMsg->message == WM_KEYDOWN || pMsg->message == WM_SYSKEYDOWN) {
        // Posted rather than sent, so the key goes through the message loop again with the main
        // window as its target. TRUE is returned even without a main window, and the panel itself
        // acts on no key.
        if (CWnd* pParent = m_pMainWindow)
            pParent->PostMessage(pMsg->message, pMsg->wParam, pMsg->lParam);
        return TRUE;
    }
    return CActivePanel::PreTranslateMessage(pMsg);
}

// ---------------------------------------------------------------- following the main window

void CStatusPanel::PumpPaintMessages(BOOL bStopAtParent) {
    // Dispatching a paint can lead to another window move and so back here; the flag keeps that
    // from starting a second loop inside the first.
    if (m_bPumpingPaint)
        return;
    m_bPumpingPaint = TRUE;
    const HWND hParent = m_pMainWindow != nullptr ? m_pMainWindow->GetSafeHwnd() : nullptr;
    MSG msg;
    // PM_REMOVE does not take a WM_PAINT out of the queue; it goes away once its window has been
    // validated. The loop therefore depends on each paint handler validating its window, as
    // CPaintDC does.
    while (::PeekMessageW(&msg, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE)) {
        ::DispatchMessageW(&msg);
        if (bStopAtParent && msg.hwnd == hParent)
            break;
    }
    m_bPumpingPaint = FALSE;
}

void CStatusPanel::OnParentMoved(int x, int y, int cx, int cy) {
    // m_rcParent still holds the previous position here. If that was the far-off place of a
    // minimised window, pumping ends as soon as the main window has painted itself; otherwise all
    // pending paints are worked off.
    PumpPaintMessages(m_rcParent.left < -10000);
    m_rcParent = RECT{x, y, x + cx, y + cy};
    if (GetSafeHwnd() == nullptr)
        return;
    // The panel stands behind the main window, not on it: a minimised main
    // window takes it along out of sight. Minimised windows stand at -32000
    // unless the system arranges them on the screen, where the panel must
    // not follow either.
    const HWND hMain = m_pMainWindow != nullptr ? m_pMainWindow->GetSafeHwnd() : nullptr;
    if (x < -10000 || (hMain != nullptr && ::IsIconic(hMain))) {
        // Noted only if the panel was visible, so that one hidden for another reason does not
        // appear when the main window comes back.
        if (IsWindowVisible()) {
            ShowWindow(SW_HIDE);
            m_bHiddenWithMain = TRUE;
        }
        return;
    }
    // With an offset of 20 and a height of 130, a main window at y = 500 puts the folded panel at
    // 480 and the open one at 350.
    const int top = y - m_placement.ptOffset.y - (m_bExpanded ? m_placement.nExpandHeight : 0);
    // Our own move must not drag the main window back.
    const BOOL bLocked = m_bLocked;
    // The old value is put back afterwards rather than FALSE, so a call arriving during a slide
    // does not lift the lock SetExpanded holds.
    m_bLocked = TRUE;
    SetWindowPos(m_pMainWindow, x - m_placement.ptOffset.x, top, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    m_bLocked = bLocked;
    // Shown only after the move above, so the panel does not flash up at its old place.
    if (m_bHiddenWithMain) {
        m_bHiddenWithMain = FALSE;
        ShowWindow(SW_SHOWNOACTIVATE);
    }
}

LRESULT CStatusPanel::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // A click works the panel without activating it, which would raise it
    // over the main window.
    if (message == WM_MOUSEACTIVATE)
        return MA_NOACTIVATE;
    // Whatever else raises the panel, it stays right behind the main window.
    if (message == WM_WINDOWPOSCHANGING && m_pMainWindow != nullptr && m_pMainWindow->GetSafeHwnd() != nullptr) {
        // The system applies the WINDOWPOS as it stands after this message, so replacing
        // hwndInsertAfter redirects the call itself. With SWP_NOZORDER that member is ignored and
        // can be left alone.
        auto* pPos = reinterpret_cast<WINDOWPOS*>(lParam);
        if ((pPos->flags & SWP_NOZORDER) == 0)
            pPos->hwndInsertAfter = m_pMainWindow->GetSafeHwnd();
    }
    const LRESULT result = CActivePanel::WindowProc(message, wParam, lParam);
    // Activated all the same (a button taking the focus): back behind.
    if (message == WM_ACTIVATE && LOWORD(wParam) != WA_INACTIVE)
        StayBehindMainWindow();
    return result;
}

void CStatusPanel::StayBehindMainWindow() {
    // Neither call below moves, resizes or activates a window, so both positions and the focus
    // stay as they are.
    if (m_pMainWindow == nullptr || m_pMainWindow->GetSafeHwnd() == nullptr)
        return;
    // The main window is raised over the panel rather than the panel put
    // under it, so that the display's stacking follows as well.
    ::SetWindowPos(m_pMainWindow->GetSafeHwnd(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    ::SetWindowPos(m_hWnd, m_pMainWindow->GetSafeHwnd(), 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void CStatusPanel::MoveParentTo(LPRECT rcPanel) {
    PumpPaintMessages(FALSE);
    CWnd* pParent = m_pMainWindow;
    // A minimised main window is left where it is; the panel's coordinates say nothing about where
    // it should return to.
    if (pParent == nullptr || m_rcParent.left < -10000 || pParent->IsIconic())
        return;
    // The reverse of the sums in OnParentMoved: an open panel at 350 with offset 20 and height 130
    // gives a main window at 500. Change one side and the other must follow, or the windows drift
    // apart with each move.
    const int x = rcPanel->left + m_placement.ptOffset.x;
    const int y = rcPanel->top + m_placement.ptOffset.y + (m_bExpanded ? m_placement.nExpandHeight : 0);
    pParent->SetWindowPos(nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// ---------------------------------------------------------------- sliding

void CStatusPanel::SetArrowIcon() {
    m_btnExpand.SetIcon(
        SkinContextOf(this).SkinFilePath(m_bExpanded ? pageskinfiles::kArrowDown : pageskinfiles::kArrowUp));
    m_btnExpand.Invalidate();
}

void CStatusPanel::SetExpanded(BOOL bExpand) {
    m_bExpanded = bExpand;
    // Saved before the window test, so the choice is kept even when there is no window to slide.
    theApp.WriteSetting(kCustomerSection, kPanelOpenKey, bExpand ? L"true" : L"false");
    if (GetSafeHwnd() == nullptr)
        return;
    SetArrowIcon();
    RefreshStatus();

    // Held for the whole slide: the panel moves alone here, and the main window must not be taken
    // along.
    m_bLocked = TRUE;
    CRect rcStart;
    GetWindowRect(&rcStart);
    // Negative is upward: opening raises the panel out from behind the main window, folding lowers
    // it again.
    const double d = bExpand ? -m_placement.nExpandHeight : m_placement.nExpandHeight;
    CWnd* pParent = m_pMainWindow;
    for (int i = 1; i <= kSlideSteps; ++i) {
        // The steps cover 37 of 40 parts, and the move after the loop jumps the rest. For a height
        // of 120 each step is 3 pixels, step 37 stands at 111 and the last move ends at 120. Each
        // position is computed from the start, so rounding does not add up.
        const int dy = static_cast<int>(i * (d / kSlideDivisions));
        SetWindowPos(nullptr, rcStart.left, rcStart.top + dy, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        // The loop fetches no messages, so both windows are painted directly at each step;
        // otherwise the uncovered parts would stay stale until the end.
        UpdateWindow();
        if (pParent != nullptr)
            pParent->UpdateWindow();
        ::Sleep(3);
    }
    SetWindowPos(nullptr, rcStart.left, rcStart.top + static_cast<int>(d), 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    m_bLocked = FALSE;
    StayBehindMainWindow();

    // Clicks made while the panel slid were aimed at where things were.
    MSG msg;
    // The range runs from WM_MOUSEMOVE to WM_XBUTTONDBLCLK, and the NULL window takes in every
    // window of this thread, the main window included.
    while (::PeekMessageW(&msg, nullptr, 0x200, 0x20D, PM_REMOVE)) {
    }
}

// ---------------------------------------------------------------- device state

void CStatusPanel::RefreshStatus() {
    int format = 0;
    const BOOL bRead = CDriverInstance2::GetInstance()->GetOutputFormat(&format);
    // Formats 4 and 256 light both outputs, 16 and 32 only S/PDIF, and the others only the analog
    // one. A failed read counts as analog.
    m_bSpdifActive = bRead && (format == 4 || format == 16 || format == 32 || format == 256);
    m_bAnalogActive = !m_bSpdifActive || (format != 16 && format != 32);
    CSoundEffectInstance::GetInstance()->GetCurrentEqName(&m_strEqName);
    InvalidatePanel(TRUE);
}

void CStatusPanel::OnDeviceStateChanged() {
    RefreshStatus();
}

void CStatusPanel::OnOutputModeChanged(int) {
    RefreshStatus();
}

void CStatusPanel::OnDspFunctionChanged() {
    RefreshStatus();
}

void CStatusPanel::OnStatusItemChanged(int item, CString text) {
    // Item 11 brings an equalizer name, and empty text means that the name has to be looked up
    // again. Item 10 needs just a repaint, and other items change nothing on the panel.
    if (item == 11) {
        if (text.IsEmpty())
            CSoundEffectInstance::GetInstance()->GetCurrentEqName(&m_strEqName);
        else
            m_strEqName = text;
        InvalidatePanel(TRUE);
    } else if (item == 10) {
        InvalidatePanel(TRUE);
    }
}

void CStatusPanel::OnConverterStateChanged() {
    // Folded here because the arrow button does nothing while the converter is on. SetExpanded
    // also saves the folded state, so switching the converter off does not open the panel again.
    if (theApp.m_bConverterOn && m_bExpanded)
        SetExpanded(FALSE);
    InvalidatePanel(TRUE);
}

// ---------------------------------------------------------------- application modes

CString CStatusPanel::GetAppModeFileName(int nMode, int nSpeakerConfig) {
    // Rows follow the mode number, columns the speakers: headphones, 4, 2, 6 and 8 channels.
    static const wchar_t* const kFiles[4][5] = {
        {L"DVDHeadphone.dat", L"DVD4CH.dat", L"DVD2CH.dat", L"DVD6CH.dat", L"DVD8CH.dat"},
        {L"MusicHeadphone.dat", L"Music4CH.dat", L"Music2CH.dat", L"Music6CH.dat", L"Music8CH.dat"},
        {L"GameHeadphone.dat", L"Game4CH.dat", L"Game2CH.dat", L"Game6CH.dat", L"Game8CH.dat"},
        {L"Hifi.dat", L"Hifi.dat", L"Hifi.dat", L"Hifi.dat", L"Hifi.dat"}};
    if (nMode < APP_MODE_MOVIE || nMode > APP_MODE_HIFI)
        return CString();
    // Answered before the speaker configuration is looked at, so this mode gets its file even when
    // the configuration is unknown.
    if (nMode == APP_MODE_HIFI)
        return kFiles[nMode][0];
    int column;
    // The whole code is compared, not its low byte, hence the separate case for 0x140004. A code
    // without a column gives an empty name, and ApplyAppMode then loads nothing.
    switch (nSpeakerConfig) {
    case 1:
        column = 0;
        break;
    case 3:
    case 5:
        column = 1;
        break;
    case 4:
    case 0x140004:
        column = 2;
        break;
    case 6:
        column = 3;
        break;
    case 7:
        column = 4;
        break;
    default:
        return CString();
    }
    return kFiles[nMode][column];
}

void CStatusPanel::SelectAppMode(int nMode, BOOL bForce) {
    const int prev = m_nAppMode;
    // Choosing the mode that is already on switches it off and brings back the user's settings,
    // unless bForce asks for it to be loaded again. Going from none to movie saves the user's
    // settings and loads the movie file, movie to game only loads, and game chosen twice restores.
    if (nMode != prev || bForce) {
        m_nAppMode = nMode;
        ApplyAppMode(prev == APP_MODE_NONE);
    } else {
        RestoreUserParams();
        m_nAppMode = APP_MODE_NONE;
    }
    WriteAppModeSetting(m_nAppMode);
    InvalidatePanel(TRUE);
}

void CStatusPanel::ApplyAppMode(BOOL bFirstSelection) {
    if (m_nAppMode == APP_MODE_NONE)
        return;
    CDriverInstance2* pFacade = CDriverInstance2::GetInstance();
    CDevEventInstance* pEvents = CDevEventInstance::GetInstance();
    // Every load is bracketed, so the listeners always see a pair.
    pEvents->FireBeforeParamsReload();
    // Saved only when coming from no mode. Between two modes the device holds the first mode's
    // settings, and saving those would overwrite the user's own.
    if (bFirstSelection && !pFacade->SaveParamsFile(GetUserParamsPath()))
        LXLOG(L"[CStatusPanel::ApplyAppMode] the user's settings were not saved\n");
    int config = -1;
    // Reset on failure, so that a value left behind by a failed call is not taken for a
    // configuration.
    if (!pFacade->GetSpeakerConfig(&config))
        config = -1;
    const CString name = GetAppModeFileName(m_nAppMode, config);
    if (!name.IsEmpty()) {
        CString folder;
        folder.Format(L"%s\\AppMode\\", SkinContextOf(this).m_strAppPath.GetString());
        CString path;
        path.Format(L"%s\\%s", folder.GetString(), name.GetString());
        if (!pFacade->LoadParamsFile(path))
            LXLOG(L"[CStatusPanel::ApplyAppMode] %s did not load\n", path.GetString());
        // Pages and status are brought up to date before the closing event, so its listeners find
        // them already showing the new settings.
        if (CPageHost* pHost = CPageHost::Get())
            pHost->RefreshSettingContainers();
        RefreshStatus();
    }
    pEvents->FireAfterParamsReload();
}

void CStatusPanel::RestoreUserParams() {
    CDevEventInstance* pEvents = CDevEventInstance::GetInstance();
    pEvents->FireBeforeParamsReload();
    // A failure is only logged: the refresh and the closing event follow all the same, so the
    // pages show what the device really holds and the pair of events stays complete.
    if (!CDriverInstance2::GetInstance()->LoadParamsFile(GetUserParamsPath()))
        LXLOG(L"[CStatusPanel::RestoreUserParams] the user's settings did not load\n");
    if (CPageHost* pHost = CPageHost::Get())
        pHost->RefreshSettingContainers();
    RefreshStatus();
    pEvents->FireAfterParamsReload();
}

void CStatusPanel::OnSettingChanged(int item, CString text) {
    // A single changed setting means the device no longer matches the mode, so just the mark is
    // dropped. The user's file is not loaded; the mode's settings stay with the change, and the
    // next mode chosen saves them as the user's.
    if (m_nAppMode != APP_MODE_NONE) {
        m_nAppMode = APP_MODE_NONE;
        WriteAppModeSetting(APP_MODE_NONE);
        InvalidatePanel(TRUE);
    }
    OnStatusItemChanged(item, text);
}

// ---------------------------------------------------------------- painting

BOOL CStatusPanel::OnEraseBkgnd(CDC*) {
    // OnPaint covers the whole client area from its own bitmap, so erasing first would only add
    // flicker.
    return TRUE;
}

void CStatusPanel::OnPaint() {
    CPaintDC dc(this);
    CRect rc;
    GetClientRect(&rc);
    CDC memDC;
    memDC.CreateCompatibleDC(&dc);
    CBitmap bitmap;
    bitmap.CreateCompatibleBitmap(&dc, rc.Width(), rc.Height());
    CBitmap* pOld = memDC.SelectObject(&bitmap);
    memDC.BitBlt(0, 0, rc.Width(), rc.Height(), &m_dcBackground, 0, 0, SRCCOPY);
    {
        // The inner block ends the Graphics object before memDC is copied, so that its drawing has
        // been flushed to the bitmap by then.
        Gdiplus::Graphics graphics(memDC.GetSafeHdc());
        graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
        DrawStatus(&graphics);
    }
    dc.BitBlt(0, 0, rc.Width(), rc.Height(), &memDC, 0, 0, SRCCOPY);
    // The bitmap is declared after memDC and so destroyed before it, and GDI does not delete a
    // bitmap that is still selected into a DC.
    memDC.SelectObject(pOld);
}

void CStatusPanel::DrawStatus(Gdiplus::Graphics* pGraphics) {
    CPageHost* pHost = CPageHost::Get();
    // Volume and mute come from the page host at each paint; without one the panel shows its bare
    // background.
    if (pHost == nullptr)
        return;
    if (theApp.m_bConverterOn) {
        DrawConverterScreen(pGraphics);
        return;
    }
    m_meter.Draw(pGraphics);

    const CSkinContext& skin = SkinContextOf(this);
    const BOOL bEnglish = skin.m_nLanguageId == kEnglish;
    Gdiplus::Font* pLabelFont = MakeFont(skin, bEnglish ? 7.5f : 8.0f, Gdiplus::FontStyleBold);
    Gdiplus::SolidBrush labelBrush(kLabelColor);
    const int labelX = bEnglish ? 300 : 305;
    const int labelY[3] = {bEnglish ? 84 : 82, bEnglish ? 134 : 133, bEnglish ? 184 : 183};
    const wchar_t* const labels[3] = {L"IDS_STATUS_PANEL_PRESET_MODE", L"IDS_STATUS_PANEL_EQ_MODE",
                                      L"IDS_STATUS_PANEL_OUTPUT_DEVICE"};
    for (int i = 0; i < 3; ++i)
        DrawStringAt(pGraphics, labelX, labelY[i], skin.GetStringByKey(labels[i]), pLabelFont, &labelBrush);
    delete pLabelFont;

    DrawVolume(pGraphics, pHost->GetMasterVolume(), pHost->IsMasterMuted());
    DrawPresetRow(pGraphics);
    if (!m_strEqName.IsEmpty()) {
        Gdiplus::Font* pFont = MakeFont(skin, 8.0f, Gdiplus::FontStyleRegular);
        Gdiplus::SolidBrush accent(kAccentColor);
        DrawStringAt(pGraphics, m_layout.ptEqEffect.x, m_layout.ptEqEffect.y, m_strEqName, pFont, &accent);
        delete pFont;
    }
    DrawOutputRow(pGraphics);
}

void CStatusPanel::DrawConverterScreen(Gdiplus::Graphics* pGraphics) {
    if (m_pConverterScreen != nullptr)
        pGraphics->DrawImage(m_pConverterScreen.get(), 64, 64, 397, 197);
    const CSkinContext& skin = SkinContextOf(this);
    Gdiplus::Font* pFont = MakeFont(skin, 10.0f, Gdiplus::FontStyleRegular);
    Gdiplus::SolidBrush white(Gdiplus::Color(0xFFFFFFFF));
    DrawStringAt(pGraphics, 144, 104, skin.GetStringByKey(L"IDS_CONVERTOR_TITLE"), pFont, &white);
    const CString prompt = skin.GetStringByKey(L"IDS_CONVERTOR_PROMPT");
    // Drawn into a box so that a long prompt wraps at 270 pixels, while the title above is a
    // single line.
    const Gdiplus::RectF box(144.0f, 144.0f, 270.0f, 50.0f);
    pGraphics->DrawString(prompt, prompt.GetLength(), pFont, box, nullptr, &white);
    delete pFont;
}

void CStatusPanel::DrawVolume(Gdiplus::Graphics* pGraphics, int nVolume, BOOL bMute) {
    const int x = m_layout.ptVolume.x, y = m_layout.ptVolume.y;
    const CSkinContext& skin = SkinContextOf(this);
    Gdiplus::Font* pFont = MakeFont(skin, 8.0f, Gdiplus::FontStyleRegular);
    Gdiplus::StringFormat centred;
    centred.SetAlignment(Gdiplus::StringAlignmentCenter);
    centred.SetLineAlignment(Gdiplus::StringAlignmentCenter);
    Gdiplus::SolidBrush muteBrush(bMute ? Gdiplus::Color(0xFFFF0000) : kPlainColor);
    const CString mute = skin.GetStringByKey(L"IDS_VOLUME_MUTE");
    pGraphics->DrawString(mute, mute.GetLength(), pFont,
                          Gdiplus::RectF(static_cast<float>(x - 23), static_cast<float>(y - 16), 60.0f, 16.0f),
                          &centred, &muteBrush);

    int H = 0, W = 0;
    if (m_pVolumeEmpty != nullptr) {
        H = static_cast<int>(m_pVolumeEmpty->GetHeight());
        W = static_cast<int>(m_pVolumeEmpty->GetWidth());
        pGraphics->DrawImage(m_pVolumeEmpty.get(), x, y, W, H);
    }
    if (m_pVolumeFilled != nullptr) {
        const int filledH = static_cast<int>(m_pVolumeFilled->GetHeight());
        const int filledW = static_cast<int>(m_pVolumeFilled->GetWidth());
        H = filledH;
        if (W == 0)
            W = filledW;
        // For a stick 100 high, volume 32768 of 65535 gives 50: the lower half of the filled image
        // is drawn over the empty one, starting at y + 50. The product is taken in 64 bits so that
        // it cannot overflow.
        const int f = m_nVolumeRange > 0 ? static_cast<int>(static_cast<long long>(H) * nVolume / m_nVolumeRange) : 0;
        if (f > 0)
            pGraphics->DrawImage(m_pVolumeFilled.get(), Gdiplus::Rect(x, y + H - f, filledW, f), 0, H - f, filledW, f,
                                 Gdiplus::UnitPixel);
    }

    if (m_bSmartVolumeLineLoaded) {
        if (m_bSmartVolume) {
            const int lineW = static_cast<int>(m_pSmartVolumeLine->GetWidth());
            const int lineH = static_cast<int>(m_pSmartVolumeLine->GetHeight());
            const int span = m_nVolumeRange - m_nVolumeMin;
            const int filled = span > 0 ? static_cast<int>(static_cast<long long>(H) * nVolume / span) : 0;
            // Centred across the stick, whichever of the two is wider, and set 5 pixels above the
            // computed level.
            pGraphics->DrawImage(m_pSmartVolumeLine.get(), x + W / 2 - lineW / 2, y + H - filled - 5, lineW, lineH);
        }
        Gdiplus::SolidBrush brush(m_bSmartVolume ? kAccentColor : kPlainColor);
        const BOOL bChinese = skin.m_nLanguageId == kChinese;
        DrawStringAt(pGraphics, x - 8, y + H + 1,
                     bChinese ? skin.GetStringByKey(L"IDS_STATUS_PANEL_Smart_Volume_1") : CString(L"Smart"), pFont,
                     &brush);
        DrawStringAt(pGraphics, x - 12, y + H + 13,
                     bChinese ? skin.GetStringByKey(L"IDS_STATUS_PANEL_Smart_Volume_2") : CString(L"Volume"), pFont,
                     &brush);
    }
    delete pFont;
}

void CStatusPanel::DrawPresetRow(Gdiplus::Graphics* pGraphics) {
    CTiveoData* pPreset = CTiveoPresetManager::GetInstance()->GetCurrentPreset();
    if (pPreset == nullptr)
        return;
    const CString name = pPreset->GetName();
    const BOOL bModified = pPreset->IsModified();
    const int x = m_layout.ptDspMode.x, y = m_layout.ptDspMode.y;
    // An edited preset gives up 12 pixels of its box, which leaves room for the "*" after the
    // name.
    const float boxWidth = bModified ? 104.0f : 116.0f;
    Gdiplus::Font* pFont = MakeFont(SkinContextOf(this), 8.0f, Gdiplus::FontStyleRegular);
    Gdiplus::SolidBrush accent(kAccentColor);
    Gdiplus::StringFormat format;
    format.SetTrimming(Gdiplus::StringTrimmingEllipsisCharacter);
    format.SetFormatFlags(Gdiplus::StringFormatFlagsNoWrap);
    const float height = pFont->GetHeight(pGraphics) + 2.0f;
    const Gdiplus::RectF box(static_cast<float>(x), static_cast<float>(y), boxWidth, height);
    // The name is cut and given its ellipsis here: not every GDI+ honours
    // the format's trimming, and the "*" goes right after what shows.
    auto measure = [&](const CString& text) {
        // Measured in a layout 10000 wide, so the result is the text's full width and not what the
        // box would cut it to.
        Gdiplus::RectF bounds;
        pGraphics->MeasureString(text, text.GetLength(), pFont,
                                 Gdiplus::RectF(static_cast<float>(x), static_cast<float>(y), 10000.0f, height),
                                 &format, &bounds);
        return bounds.Width;
    };
    CString shown = name;
    float width = measure(shown);
    // Drops one character at a time from the end: "ABCDEF" is tried as "ABCDE" and then "ABCD",
    // each with the ellipsis. At n = 0 the ellipsis alone is left and the loop ends, even if that
    // is still too wide.
    for (int n = name.GetLength() - 1; width > boxWidth && n >= 0; --n) {
        shown = name.Left(n) + L"\x2026";
        width = measure(shown);
    }
    pGraphics->DrawString(shown, shown.GetLength(), pFont, box, &format, &accent);
    if (bModified) {
        // Drawn from its origin rather than into a 10-pixel box: a GDI+ that
        // counts the glyph's side bearings against so narrow a box draws
        // nothing.
        width = std::min(width, boxWidth);
        pGraphics->DrawString(L"*", 1, pFont, Gdiplus::PointF(static_cast<float>(x) + width, static_cast<float>(y)),
                              &accent);
    }
    delete pFont;
}

void CStatusPanel::DrawOutputRow(Gdiplus::Graphics* pGraphics) {
    const int x = m_layout.ptOutputDevice.x, y = m_layout.ptOutputDevice.y;
    const CSkinContext& skin = SkinContextOf(this);
    Gdiplus::Font* pFont = MakeFont(skin, 8.0f, Gdiplus::FontStyleRegular);
    Gdiplus::SolidBrush accent(kAccentColor);
    Gdiplus::SolidBrush plain(kPlainColor);
    DrawStringAt(pGraphics, x, y, skin.GetStringByKey(L"IDS_DSP_FUNC_TITLE_SPDIF_Out"), pFont,
                 m_bSpdifActive ? &accent : &plain);
    CTiveoMusicHandler* pMusic = CTiveoMusicHandler::GetInstance();
    CString name;
    // A negative index or a failed lookup leaves out the analog line; the S/PDIF line above is
    // drawn in either case.
    const int index = pMusic->FindAnalogChannelIndex(CDspFuncSupport::getAnalogChannelIndex());
    if (index >= 0 && pMusic->GetAnalogChannelName(name, index)) {
        // A name of 18 characters stays whole; one of 19 shows its first 16 and three dots.
        if (name.GetLength() > 18)
            name = name.Left(16) + L"...";
        DrawStringAt(pGraphics, x, y + 13, name, pFont, m_bAnalogActive ? &accent : &plain);
    }
    delete pFont;
}

// ---------------------------------------------------------------- timer, destroy

void CStatusPanel::OnTimer(UINT_PTR nIDEvent) {
    if (nIDEvent == TIMER_METER) {
        m_meter.Update();
        return;
    }
    // Timers other than the meter's go on to the default handling with the message as it came.
    Default();
}

void CStatusPanel::OnDestroy() {
    if (m_nMeterTimer != 0) {
        KillTimer(TIMER_METER);
        // Cleared so that OnInitDialog starts a new timer if the dialog is created again.
        m_nMeterTimer = 0;
    }
    CActivePanel::OnDestroy();
    m_pVolumeFilled.reset();
    m_pVolumeEmpty.reset();
    m_pSmartVolumeLine.reset();
    // Must fall together with the image, because DrawVolume checks this flag and then uses
    // m_pSmartVolumeLine without a test of its own.
    m_bSmartVolumeLineLoaded = FALSE;
    m_pConverterScreen.reset();
}
