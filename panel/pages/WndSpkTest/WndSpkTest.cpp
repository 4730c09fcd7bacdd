/*
 * Plays a test clip through one speaker at a time, either for the spot clicked or on a walk round
 * the spots shown. ReloadSettings turns the driver's speaker configuration into a mode, and
 * ShowSpeakerMode turns the mode into m_abPresent, which drawing, hit testing, tool tips and the
 * walk all read. The walk needs no timer: PlaySpot starts a clip, and its end message brings
 * OnClipEnd, which starts the next. A clip's serial number ties an end message to the play it
 * belongs to.
 */
#include "WndSpkTest.h"

#include "Asio2Impl.h"
#include "DrawHelpers.h"
#include "DriverInstance2.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "PageSkinFiles.h"
#include "SkinImage.h"
#include "SpkTest.h"

#include <windowsx.h>

#include <initializer_list>

namespace {

struct Spot {
    RECT rc;
    // Zero-based channel handed to the player. The headphone spots reuse channels 0 and 1, so a
    // channel does not identify a spot.
    int nChannel;
    // The speaker modes that show the spot, as a bit per mode number.
    unsigned modes;
};
// Mode n sets bit n, so {4, 6, 8} gives 16 + 64 + 256 = 0x150. IsSpotInMode tests the same bit.
constexpr unsigned Modes(std::initializer_list<int> list) {
    unsigned bits = 0;
    for (int mode : list)
        bits |= 1u << mode;
    return bits;
}
// A row's position is its spot number, which also indexes m_abPresent, m_pSpots and the image
// paths and appears as a value in the two order tables below. Moving a row means changing all of
// them together.
const Spot kSpots[CWndSpkTest::SPOTS] = {
    {{53, 41, 67, 60}, 0, Modes({2, 4, 6, 8})}, {{104, 41, 117, 60}, 1, Modes({2, 4, 6, 8})},
    {{3, 61, 35, 99}, 6, Modes({4, 6, 8})},     {{135, 56, 167, 94}, 7, Modes({4, 6, 8})},
    {{38, 75, 66, 123}, 4, Modes({8})},         {{102, 75, 130, 123}, 5, Modes({8})},
    {{74, 29, 96, 39}, 2, Modes({6, 8})},       {{115, 55, 136, 73}, 3, Modes({6, 8})},
    {{64, 65, 73, 80}, 0, Modes({1})},          {{99, 65, 108, 80}, 1, Modes({1})},
};
// Front left, centre, front right, subwoofer, side right, back right, back
// left, side left, headphone left, headphone right.
const int kWalkOrder[CWndSpkTest::SPOTS] = {0, 6, 1, 7, 3, 5, 4, 2, 8, 9};
// The order the spots' tips are added in: headphone, front, side, centre and
// subwoofer, back.
const int kTipOrder[CWndSpkTest::SPOTS] = {8, 9, 0, 1, 2, 3, 6, 7, 4, 5};
const POINT kHeadphoneTopAt = {68, 49};
const CRect kPlayButton(90, 127, 126, 145);
const CRect kStopButton(130, 127, 166, 145);

}  // namespace

BEGIN_MESSAGE_MAP(CWndSpkTest, CBaseWnd)
ON_WM_CREATE()
ON_WM_PAINT()
ON_WM_SETCURSOR()
ON_WM_LBUTTONDOWN()
ON_MESSAGE(WM_LOWLATENCY_END, &CWndSpkTest::OnClipEnd)
END_MESSAGE_MAP()

CWndSpkTest::CWndSpkTest() = default;

CWndSpkTest::~CWndSpkTest() {
    if (m_pPlayerUVEK != nullptr)
        m_pPlayerUVEK->Stop();
}

// ---------------------------------------------------------------- the table

int CWndSpkTest::SpeakerModeFromConfig(int nConfig, BOOL bEncoderOn) {
    // An active encoder overrides the configuration, so nConfig is not looked at.
    if (bEncoderOn)
        return 6;
    switch (nConfig) {
    case 1:
        return 1;
    case 3:
    case 5:
        return 4;
    case 6:
        return 6;
    case 7:
        return 8;
    // A configuration without a case of its own, 0 included, is shown as stereo.
    default:
        return 2;
    }
}

BOOL CWndSpkTest::IsSpotInMode(int nSpot, int nMode) {
    // The check guards both the table index and the shift. A mode in range that no row lists, such
    // as 0 or 3, has no spots.
    if (nSpot < 0 || nSpot >= SPOTS || nMode < 0 || nMode > 8)
        return FALSE;
    return (kSpots[nSpot].modes & (1u << nMode)) != 0;
}

int CWndSpkTest::SpotChannel(int nSpot) {
    return kSpots[nSpot].nChannel;
}

// Mode 1 still plays as two channels, since its two spots use channels 0 and 1.
int CWndSpkTest::PlayerChannels(int nMode) {
    return nMode == 4 || nMode == 6 || nMode == 8 ? nMode : 2;
}

// Searches the walk order from the place after nSpot, wrapping round. With spots 0 to 3 present, 0
// skips the absent 6 and gives 1, then come 3 and 2, and 2 wraps back to 0. The last step looks at
// nSpot itself, so a lone present spot is its own successor; -1 means that none is present.
int CWndSpkTest::NextWalkSpot(int nSpot, const BOOL* pbPresent) {
    int place = 0;
    for (int i = 0; i < SPOTS; ++i) {
        if (kWalkOrder[i] == nSpot)
            place = i;
    }
    for (int step = 1; step <= SPOTS; ++step) {
        const int next = kWalkOrder[(place + step) % SPOTS];
        if (pbPresent[next])
            return next;
    }
    return -1;
}

CRect CWndSpkTest::SpotRect(int nSpot) {
    return CRect(kSpots[nSpot].rc);
}

// ---------------------------------------------------------------- creation

void CWndSpkTest::CreatePlayer() {
    // Just one of the two players is created. StartClip and StopClip tell which by testing the
    // pointers for null.
    m_bLowLatency = IsOSVistaOrLater();
    if (m_bLowLatency)
        m_pPlayerUVEK = std::make_unique<CWavePlayerUVEK>(theApp.m_hInstance);
    else
        m_pPlayerDx = std::make_unique<CWavePlayerDx>(theApp.m_hInstance);
}

void CWndSpkTest::LoadImages() {
    const CSkinContext& skin = SkinContextOf(this);
    m_pRoom.reset(LoadImageFile(skin.SkinFilePath(pageskinfiles::kSpkTestRoom)));
    m_pHeadphoneScene.reset(LoadImageFile(skin.SkinFilePath(pageskinfiles::kSpkTestHeadphoneScene)));
    m_pHeadphoneTop.reset(LoadImageFile(skin.SkinFilePath(pageskinfiles::kSpkTestHeadphoneTop)));
    // Face 0 is the idle picture, face 1 the one shown while the spot plays.
    for (int i = 0; i < SPOTS; ++i) {
        m_pSpots[i][0].reset(LoadImageFile(skin.SkinFilePath(pageskinfiles::kSpkTestSpots[i][0])));
        m_pSpots[i][1].reset(LoadImageFile(skin.SkinFilePath(pageskinfiles::kSpkTestSpots[i][1])));
    }
}

void CWndSpkTest::CreateButton(CxSkinButton& button, UINT nId, const CRect& rc, const wchar_t* const* ppFaces,
                               LPCWSTR tipKey) {
    button.Create(L"", WS_CHILD | WS_VISIBLE, rc, this, nId);
    button.SetSkin(L"", SkinContextOf(this).SkinFilePath(ppFaces[0]), SkinContextOf(this).SkinFilePath(ppFaces[1]), L"",
                   L"", L"", -1, -1, -1);
    button.SetToolTipText(SkinContextOf(this).GetStringByKey(tipKey));
    button.UpdateBgDC(m_pBackgroundDC, rc.left, rc.top);
}

int CWndSpkTest::OnCreate(LPCREATESTRUCT lpcs) {
    if (CBaseWnd::OnCreate(lpcs) == -1)
        return -1;
    CreateMemDC();
    CreatePlayer();
    CreateButton(m_btnPlay, kPlayId, kPlayButton, pageskinfiles::kSpkTestPlay, L"IDS_TIVEO_SPEAKER_TEST_TIP_PLAY");
    CreateButton(m_btnStop, kStopId, kStopButton, pageskinfiles::kSpkTestStop, L"IDS_TIVEO_SPEAKER_TEST_TIP_STOP");
    LoadImages();
    // Comes last because it needs the window for the tool tips and the redraw.
    ReloadSettings();
    return 0;
}

// ---------------------------------------------------------------- settings

void CWndSpkTest::ReloadSettings() {
    // The clip stops before the mode can change, because its channel count and its lit spot belong
    // to the old mode. This happens even if the configuration then cannot be read.
    OnStop();
    CDriverInstance2* pDriver = CDriverInstance2::GetInstance();
    int format = 0;
    // The format counts only after a successful query; a failed one is taken as encoder off.
    const BOOL bEncoderOn = pDriver->GetOutputFormat(&format) && (format == 16 || format == 32);
    int config = 0;
    if (!pDriver->GetSpeakerConfig(&config)) {
        LXLOG(L"[CWndSpkTest::ReloadSettings] the speaker configuration cannot be read; the spots stay");
        return;
    }
    ShowSpeakerMode(SpeakerModeFromConfig(config, bEncoderOn));
}

// May run without a window: the mode and the present spots are stored anyway, and only tips and
// redraw are left out.
void CWndSpkTest::ShowSpeakerMode(int nMode) {
    m_nSpeakerMode = nMode;
    for (int i = 0; i < SPOTS; ++i)
        m_abPresent[i] = IsSpotInMode(i, m_nSpeakerMode);
    UpdateToolTips();
    if (GetSafeHwnd())
        Invalidate(FALSE);
}

void CWndSpkTest::UpdateToolTips() {
    if (!GetSafeHwnd())
        return;
    if (!m_toolTip.GetSafeHwnd()) {
        m_toolTip.Create(this, TTS_ALWAYSTIP);
        m_toolTip.SetMaxTipWidth(300);
        m_toolTip.SetDelayTime(200);
        m_toolTip.Activate(TRUE);
    }
    // Tips of all spots go first, so that spots gone from the new mode lose theirs and the
    // remaining ones are not registered twice. The ids must match those used in AddTool below.
    for (int i = 0; i < SPOTS; ++i)
        m_toolTip.DelTool(this, kFirstToolId + i);
    const CString text = SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_SPEAKER_TEST_TIP_SPEAKER");
    for (int spot : kTipOrder) {
        if (m_abPresent[spot]) {
            const CRect rc = SpotRect(spot);
            m_toolTip.AddTool(this, text, &rc, kFirstToolId + spot);
        }
    }
}

// ---------------------------------------------------------------- playing

BOOL CWndSpkTest::StartClip(int nChannel, int nChannels, WPARAM* pSerial) {
    // On failure pSerial is left untouched. After a successful start it receives the number that
    // OnClipEnd later compares with the end message's wParam.
    if (m_pPlayerUVEK != nullptr) {
        if (!m_pPlayerUVEK->Play(nChannel, nChannels, 0, m_hWnd))
            return FALSE;
        *pSerial = m_pPlayerUVEK->Serial();
        return TRUE;
    }
    if (m_pPlayerDx != nullptr) {
        if (!m_pPlayerDx->Play(nChannel, nChannels, 0, m_hWnd))
            return FALSE;
        *pSerial = m_pPlayerDx->Serial();
        return TRUE;
    }
    return FALSE;
}

void CWndSpkTest::StopClip() {
    if (m_pPlayerUVEK != nullptr)
        m_pPlayerUVEK->Stop();
    if (m_pPlayerDx != nullptr)
        m_pPlayerDx->Stop();
}

void CWndSpkTest::PlaySpot(int nSpot) {
    // The spot is marked as playing before the start, and the failure branch below takes that
    // back.
    m_nPlaying = nSpot;
    Invalidate(FALSE);
    WPARAM serial = 0;
    m_bWaitingForEnd = StartClip(SpotChannel(nSpot), PlayerChannels(m_nSpeakerMode), &serial);
    if (!m_bWaitingForEnd) {
        // Nothing will report an end: the spot goes dark and a walk ends.
        LXLOG(L"[CWndSpkTest::PlaySpot] spot %d (channel %d of %d) does not play", nSpot, SpotChannel(nSpot),
              PlayerChannels(m_nSpeakerMode));
        m_bWalking = FALSE;
        m_nPlaying = -1;
        Invalidate(FALSE);
        return;
    }
    m_CurrentSerial = serial;
}

void CWndSpkTest::OnPlay() {
    if (m_bWalking)
        return;
    m_bWalking = TRUE;
    // The start spot is not checked against m_abPresent. It is present in every mode
    // SpeakerModeFromConfig returns: the headphone spot in 1, front left in 2, 4, 6 and 8.
    PlaySpot(m_nSpeakerMode == 1 ? SPOT_HEADPHONE_LEFT : SPOT_FRONT_LEFT);
}

void CWndSpkTest::OnStop() {
    // Both flags are cleared before the player stops, so an end message that still arrives is
    // dropped by OnClipEnd and cannot continue the walk.
    m_bWalking = FALSE;
    m_bWaitingForEnd = FALSE;
    StopClip();
    m_nPlaying = -1;
    if (GetSafeHwnd())
        Invalidate(FALSE);
}

LRESULT CWndSpkTest::OnClipEnd(WPARAM wParam, LPARAM) {
    // The end of a play already stopped or replaced would cut the current
    // clip short or skip a walk step.
    if (!m_bWaitingForEnd || wParam != m_CurrentSerial)
        return 0;
    m_bWaitingForEnd = FALSE;
    StopClip();
    if (m_bWalking) {
        const int next = NextWalkSpot(m_nPlaying, m_abPresent);
        const int first = m_nSpeakerMode == 1 ? SPOT_HEADPHONE_LEFT : SPOT_FRONT_LEFT;
        // Reaching the start spot again means the round is complete. In mode 2 the walk plays 0,
        // then 1, and the next would be 0, so it ends after two clips.
        if (next != -1 && next != first) {
            PlaySpot(next);
            return 0;
        }
        m_bWalking = FALSE;
    }
    m_nPlaying = -1;
    Invalidate(FALSE);
    return 0;
}

// ---------------------------------------------------------------- input

int CWndSpkTest::SpotAt(CPoint point) const {
    // Where rectangles overlap, the lower spot number wins. In mode 6 the point (135, 60) lies in
    // both spot 3 and spot 7, and 3 is returned. PtInRect leaves out the right and bottom edges.
    for (int i = 0; i < SPOTS; ++i) {
        if (m_abPresent[i] && SpotRect(i).PtInRect(point))
            return i;
    }
    return -1;
}

void CWndSpkTest::OnLButtonDown(UINT, CPoint point) {
    // Clicks are ignored during a walk. Otherwise a click may replace a clip still playing, whose
    // late end message then fails the serial check.
    if (m_bWalking)
        return;
    const int spot = SpotAt(point);
    if (spot != -1)
        PlaySpot(spot);
}

BOOL CWndSpkTest::OnSetCursor(CWnd* pWnd, UINT nHitTest, UINT message) {
    // WM_SETCURSOR carries no coordinates, so the position is fetched and converted to client
    // coordinates, which the spot rectangles use.
    CPoint point;
    ::GetCursorPos(&point);
    ScreenToClient(&point);
    if (SpotAt(point) != -1 && m_hHandCursor != nullptr) {
        ::SetCursor(m_hHandCursor);
        return TRUE;
    }
    return CBaseWnd::OnSetCursor(pWnd, nHitTest, message);
}

BOOL CWndSpkTest::OnCommand(WPARAM wParam, LPARAM lParam) {
    if (HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
        case kPlayId:
            OnPlay();
            return TRUE;
        case kStopId:
            OnStop();
            return TRUE;
        default:
            break;
        }
    }
    return CBaseWnd::OnCommand(wParam, lParam);
}

// The tool tip sees the mouse messages first, and they still go on to the base class and the
// message map.
LRESULT CWndSpkTest::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
        if (m_toolTip.GetSafeHwnd()) {
            CRect rc;
            GetClientRect(&rc);
            // The coordinate is signed and relative to the client area. Two pixels past the right
            // edge still count as inside; beyond that the tip is switched off.
            if (GET_X_LPARAM(lParam) < rc.Width() + 2) {
                m_toolTip.Activate(TRUE);
                MSG msg = {m_hWnd, message, wParam, lParam, 0, {}};
                m_toolTip.RelayEvent(&msg);
            } else {
                m_toolTip.Activate(FALSE);
            }
        }
        break;
    default:
        break;
    }
    return CBaseWnd::WindowProc(message, wParam, lParam);
}

// ---------------------------------------------------------------- drawing

void CWndSpkTest::OnPaint() {
    // Constructed before the early return below, because it validates the update region; otherwise
    // Windows would keep sending WM_PAINT.
    CPaintDC dc(this);
    CRect rc;
    GetClientRect(&rc);
    if (m_pMemDC == nullptr)
        return;
    if (m_pBackgroundDC != nullptr)
        m_pMemDC->BitBlt(0, 0, rc.Width(), rc.Height(), m_pBackgroundDC, 0, 0, SRCCOPY);
    {
        // The inner scope destroys the Graphics object before the final BitBlt reads the same
        // memory DC. Composing there first avoids flicker.
        Gdiplus::Graphics g(m_pMemDC->GetSafeHdc());
        if (m_nSpeakerMode == 1) {
            DrawImageAt(g, m_pHeadphoneScene.get(), 0, 0);
            DrawImageAt(g, m_pHeadphoneTop.get(), kHeadphoneTopAt.x, kHeadphoneTopAt.y);
        } else {
            DrawImageAt(g, m_pRoom.get(), 0, 0);
        }
        for (int i = 0; i < SPOTS; ++i) {
            // With nothing playing m_nPlaying is -1 and matches no spot, so the present ones are
            // all drawn idle.
            if (i == m_nPlaying)
                DrawImageAt(g, m_pSpots[i][1].get(), kSpots[i].rc.left, kSpots[i].rc.top);
            else if (m_abPresent[i])
                DrawImageAt(g, m_pSpots[i][0].get(), kSpots[i].rc.left, kSpots[i].rc.top);
        }
    }
    dc.BitBlt(0, 0, rc.Width(), rc.Height(), m_pMemDC.get(), 0, 0, SRCCOPY);
}
