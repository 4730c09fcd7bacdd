/*
 * Runs a page where the user picks a sound environment, from a row of picture buttons or a longer
 * list behind a "more" button, and one of several sizes. Clicks arrive in OnCommand, which passes
 * them to SelectEnvironment or SelectSize; these ask the driver first and change the page's own
 * state only when it accepts. ReloadSettings goes the other way, reading the driver and bringing
 * buttons, list and size picture into line with it. Both directions share m_nActiveEnv, where -1
 * means no environment is active, and m_nEnvSize. OnCreate has to build the controls before the
 * first ReloadSettings.
 */
#include "WndEnvironment.h"

#include "DevEvent.h"
#include "DrawHelpers.h"
#include "DriverInstance2.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "PageSkinFiles.h"
#include "SkinComboBox.h"
#include "SkinImage.h"

namespace {

const LPCWSTR kSizeLabelKeys[CWndEnvironment::SIZES] = {L"IDS_TIP_EFFECT_SMALL", L"IDS_TIP_EFFECT_MEDIUM",
                                                        L"IDS_TIP_EFFECT_LARGE"};
// The environments of the "more" list, in its order; 0, 5 and 9 are
// offered nowhere.
const int kListEnvironments[] = {1, 2, 3, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 24, 25, 26};
const int kButtonWidth = 40;
const int kButtonGap = 5;
const int kSizeTop = 105;
const int kSizeStep = 24;

// The string keys count from 1 while environments count from 0, so environment 4 takes its name
// from IDS_GLOBAL_TITLE5.
CString EnvironmentName(const CSkinContext& skin, int nEnvironment) {
    CString key;
    key.Format(L"IDS_GLOBAL_TITLE%d", nEnvironment + 1);
    return skin.GetStringByKey(key);
}

}  // namespace

// Environment ids in button order. None of them is also in kListEnvironments, so an active
// environment belongs either to one of these buttons or to one list row, never to both.
const int CWndEnvironment::kButtonEnvironments[BUTTONS] = {4, 8, 23, 27};

BEGIN_MESSAGE_MAP(CWndEnvironment, CBaseWnd)
ON_WM_CREATE()
ON_WM_DESTROY()
ON_WM_PAINT()
END_MESSAGE_MAP()

CWndEnvironment::CWndEnvironment() = default;

CWndEnvironment::~CWndEnvironment() = default;

// ---------------------------------------------------------------- creation

int CWndEnvironment::OnCreate(LPCREATESTRUCT lpcs) {
    if (CBaseWnd::OnCreate(lpcs) == -1)
        return -1;
    CreateMemDC();
    const CSkinContext& skin = SkinContextOf(this);
    skin.CreateSkinFont(m_fontPage, skin.m_nFontSize);
    CRect client;
    GetClientRect(&client);

    // Centres the row: four buttons of 40 and three gaps of 5 make 175, and the 2 shifts it
    // slightly left. A client width of 400 gives (400 - 175) / 2 - 2 = 110, so the buttons start
    // at 110, 155, 200 and 245. A change to kButtonWidth, kButtonGap or the number of buttons
    // needs a new 175.
    const int firstLeft = (client.Width() - 175) / 2 - 2;
    for (int i = 0; i < BUTTONS; ++i) {
        const int left = firstLeft + i * (kButtonWidth + kButtonGap);
        const CRect rc(left, 24, left + kButtonWidth, 48);
        // Ids run on from kFirstButtonId in index order; OnCommand subtracts that base to get back
        // the index into kButtonEnvironments.
        m_btnEnv[i].Create(L"", WS_CHILD | WS_VISIBLE, rc, this, kFirstButtonId + i);
        m_btnEnv[i].SetSkin(L"", skin.SkinFilePath(pageskinfiles::kEnvButtons[i][0]),
                            skin.SkinFilePath(pageskinfiles::kEnvButtons[i][1]), L"", L"", L"", -1, -1, -1);
        m_btnEnv[i].SetCheckedImages(skin.SkinFilePath(pageskinfiles::kEnvButtons[i][1]), L"", L"", L"");
        m_btnEnv[i].SetToolTipText(EnvironmentName(skin, kButtonEnvironments[i]));
        m_btnEnv[i].UpdateBgDC(m_pBackgroundDC, rc.left, rc.top);
    }

    const CRect rcMore(10, 54, 70, 74);
    const CString more = skin.GetStringByKey(L"IDS_ENVIRONMENT_BTN_MORE");
    m_btnEnv[kMoreIndex].Create(more, WS_CHILD | WS_VISIBLE, rcMore, this, kMoreButtonId);
    m_btnEnv[kMoreIndex].SetDefaultImages(7);
    m_btnEnv[kMoreIndex].SetFontSize(80);
    m_btnEnv[kMoreIndex].SetCheck(BST_UNCHECKED);
    m_btnEnv[kMoreIndex].SetToolTipText(skin.GetStringByKey(L"IDS_ENVIRONMENT_MOREOPTION"));
    m_btnEnv[kMoreIndex].UpdateBgDC(m_pBackgroundDC, rcMore.left, rcMore.top);

    m_pMoreList = CreateSkinComboBox(kMoreListId, CRect(76, 54, client.right - 10, 74));
    for (int environment : kListEnvironments) {
        const int row = m_pMoreList->AddString(EnvironmentName(skin, environment));
        // The row number is not the environment, because the list skips ids: row 3 holds
        // environment 6. Code that reads the selection must therefore go through the item data.
        m_pMoreList->SetItemData(row, static_cast<DWORD_PTR>(environment));
    }
    // Gives the "more" button an environment to apply before the user has opened the list.
    m_pMoreList->SetCurSel(0);

    for (int i = 0; i < SIZES; ++i) {
        m_pSizePictures[i] = LoadSkinBitmap(skin, pageskinfiles::kEnvSizePictures[i]);
        m_strSizeLabels[i] = skin.GetStringByKey(kSizeLabelKeys[i]);
        const CRect rc(12, kSizeTop + kSizeStep * i, 28, kSizeTop + kSizeStep * i + 16);
        m_btnSize[i].Create(L"", WS_CHILD | WS_VISIBLE, rc, this, kFirstSizeId + i);
        m_btnSize[i].SetSkin(L"", skin.SkinFilePath(pageskinfiles::kRadioNormal), L"", L"", L"", L"", -1, -1, -1);
        m_btnSize[i].SetCheckedImages(skin.SkinFilePath(pageskinfiles::kRadioChecked), L"", L"", L"");
        m_btnSize[i].SetToolTipText(m_strSizeLabels[i]);
        m_btnSize[i].UpdateBgDC(m_pBackgroundDC, rc.left, rc.top);
    }
    m_rcSizePicture = CRect(100, kSizeTop, 180, kSizeTop + 48);
    // Comes last because it checks the buttons and searches the filled list; with an empty list,
    // an active list environment would not be found and would show as none.
    ReloadSettings();
    return 0;
}

void CWndEnvironment::OnDestroy() {
    CBaseWnd::OnDestroy();
    for (std::unique_ptr<Gdiplus::Bitmap>& pPicture : m_pSizePictures)
        pPicture.reset();
    m_fontPage.DeleteObject();
    // Once the pointer is reset, the null checks in the list helpers make them answer -1 instead
    // of using a destroyed window.
    if (m_pMoreList != nullptr) {
        m_pMoreList->DestroyWindow();
        m_pMoreList.reset();
    }
}

// ---------------------------------------------------------------- settings

int CWndEnvironment::FindListEnvironment(int nEnvironment) const {
    if (m_pMoreList == nullptr)
        return -1;
    for (int row = 0; row < m_pMoreList->GetCount(); ++row) {
        if (m_pMoreList->GetItemData(row) == nEnvironment)
            return row;
    }
    return -1;
}

// Returns -1 when there is no list or no selected row, which SelectEnvironment ignores.
int CWndEnvironment::SelectedListEnvironment() const {
    const int row = m_pMoreList != nullptr ? m_pMoreList->GetCurSel() : -1;
    return row < 0 ? -1 : m_pMoreList->GetItemData(row);
}

// Checks one button and unchecks the others; kNoneLit clears them all. The loop includes index
// BUTTONS, one past the picture buttons, so the extra button is updated too.
void CWndEnvironment::LightButton(int nIndex) {
    m_nLit = nIndex;
    for (int i = 0; i <= BUTTONS; ++i)
        m_btnEnv[i].SetCheck(i == nIndex ? BST_CHECKED : BST_UNCHECKED);
}

void CWndEnvironment::InvalidateSize() {
    // No background erase is needed, since OnPaint copies a complete image over the client area.
    if (GetSafeHwnd())
        InvalidateRect(&m_rcSizePicture, FALSE);
}

void CWndEnvironment::ShowSize(int nSize) {
    if (nSize != m_nEnvSize) {
        for (int i = 0; i < SIZES; ++i)
            m_btnSize[i].SetCheck(i == nSize ? BST_CHECKED : BST_UNCHECKED);
        m_nEnvSize = nSize;
    }
    InvalidateSize();
}

// Works as a toggle. With 8 active, choosing 23 sends 23 straight away, while choosing 8 again
// sends kEnvironmentOff and leaves m_nActiveEnv at -1. If the driver refuses, the lit button and
// m_nActiveEnv stay as they were and no change is announced.
void CWndEnvironment::SelectEnvironment(int nIndex, int nEnvironment) {
    if (nEnvironment < 0)
        return;
    const BOOL bWasActive = nEnvironment == m_nActiveEnv;
    const BOOL bNoneBefore = m_nActiveEnv < 0;
    if (!CDriverInstance2::GetInstance()->SetEnvironment(bWasActive ? kEnvironmentOff : nEnvironment)) {
        LXLOG(L"[CWndEnvironment::SelectEnvironment] the device refused environment %d", nEnvironment);
        return;
    }
    if (bWasActive) {
        LightButton(kNoneLit);
        m_nActiveEnv = -1;
        InvalidateSize();
    } else {
        LightButton(nIndex);
        m_nActiveEnv = nEnvironment;
        if (bNoneBefore)
            InvalidateSize();
    }
    CDevEventInstance::GetInstance()->FireSettingChanged(nullptr, -1, CString());
}

void CWndEnvironment::SelectSize(int nSize) {
    if (!CDriverInstance2::GetInstance()->SetEnvironmentSize(static_cast<DWORD>(nSize))) {
        LXLOG(L"[CWndEnvironment::SelectSize] the device refused size %d", nSize);
        return;
    }
    CDevEventInstance::GetInstance()->FireSettingChanged(nullptr, -1, CString());
    ShowSize(nSize);
}

// A failed environment read keeps the current buttons and m_nActiveEnv, whereas a failed or
// out-of-range size falls back to 0.
void CWndEnvironment::ReloadSettings() {
    CDriverInstance2* pDriver = CDriverInstance2::GetInstance();
    DWORD environment = 0;
    if (pDriver->GetEnvironment(&environment)) {
        const int id = static_cast<int>(environment);
        int lit = kNoneLit;
        for (int i = 0; i < BUTTONS; ++i) {
            if (kButtonEnvironments[i] == id)
                lit = i;
        }
        // The list is searched only when no picture button matched. Environment 6 selects row 3
        // and lights "more"; environment 5 is in neither place, so nothing is lit and m_nActiveEnv
        // becomes -1.
        const int row = lit == kNoneLit ? FindListEnvironment(id) : -1;
        if (row >= 0) {
            m_pMoreList->SetCurSel(row);
            lit = kMoreIndex;
        }
        LightButton(lit);
        m_nActiveEnv = lit == kNoneLit ? -1 : id;
    }
    DWORD size = 0;
    if (!pDriver->GetEnvironmentSize(&size) || size >= SIZES)
        size = 0;
    ShowSize(static_cast<int>(size));
}

// Paired with OnAfterParamsReload: remembers the list row so it can be put back if the reload
// moves it. A saved -1 restores nothing.
void CWndEnvironment::OnBeforeParamsReload() {
    m_nSavedMoreSel = m_pMoreList != nullptr ? m_pMoreList->GetCurSel() : -1;
}

void CWndEnvironment::OnAfterParamsReload() {
    if (m_nSavedMoreSel >= 0 && m_pMoreList != nullptr && m_pMoreList->GetCurSel() != m_nSavedMoreSel)
        m_pMoreList->SetCurSel(m_nSavedMoreSel);
}

// ---------------------------------------------------------------- messages

BOOL CWndEnvironment::OnCommand(WPARAM wParam, LPARAM lParam) {
    const UINT id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    if (id >= kFirstButtonId && id < kFirstButtonId + BUTTONS && code == BN_CLICKED) {
        const int i = static_cast<int>(id - kFirstButtonId);
        SelectEnvironment(i, kButtonEnvironments[i]);
        return TRUE;
    }
    // Picking a row applies it at once, and the button applies the row already selected. Both take
    // the same path, so clicking "more" while that row's environment is active switches it off.
    if ((id == kMoreButtonId && code == BN_CLICKED) || (id == kMoreListId && code == CBN_SELCHANGE)) {
        SelectEnvironment(kMoreIndex, SelectedListEnvironment());
        return TRUE;
    }
    if (id >= kFirstSizeId && id < kFirstSizeId + SIZES && code == BN_CLICKED) {
        SelectSize(static_cast<int>(id - kFirstSizeId));
        return TRUE;
    }
    return CBaseWnd::OnCommand(wParam, lParam);
}

// ---------------------------------------------------------------- painting

void CWndEnvironment::OnPaint() {
    // Constructed before the early return below, because it validates the update region; without
    // it Windows would keep sending WM_PAINT.
    CPaintDC dc(this);
    CRect rc;
    GetClientRect(&rc);
    if (m_pMemDC == nullptr)
        return;
    if (m_pBackgroundDC != nullptr)
        m_pMemDC->BitBlt(0, 0, rc.Width(), rc.Height(), m_pBackgroundDC, 0, 0, SRCCOPY);
    CDC* pDC = m_pMemDC.get();
    // Embossed separators under the environments and down the right edge.
    CPen dark(PS_SOLID, 2, RGB(60, 60, 60));
    CPen darker(PS_SOLID, 2, RGB(30, 30, 30));
    CPen* pOldPen = pDC->SelectObject(&dark);
    pDC->MoveTo(0, 80);
    pDC->LineTo(rc.right - 2, 80);
    pDC->MoveTo(rc.right - 4, 0);
    pDC->LineTo(rc.right - 4, rc.bottom);
    pDC->SelectObject(&darker);
    pDC->MoveTo(0, 82);
    pDC->LineTo(rc.right - 2, 82);
    pDC->MoveTo(rc.right - 2, 0);
    pDC->LineTo(rc.right - 2, rc.bottom);
    // The local pens must be out of the DC before their destructors run, as GDI does not delete a
    // selected object.
    pDC->SelectObject(pOldPen);

    pDC->SetBkMode(TRANSPARENT);
    CFont* pOldFont = pDC->SelectObject(&m_fontPage);
    const CSkinContext& skin = SkinContextOf(this);
    pDC->SetTextColor(skin.m_crText);
    pDC->TextOut(10, 5, skin.GetStringByKey(L"IDS_ENVIRONMENT_PROMPT"));
    pDC->TextOut(10, 85, skin.GetStringByKey(L"IDS_ENVIRONMENT_SIZE_PROMPT"));
    for (int i = 0; i < SIZES; ++i) {
        // Reaches 2 pixels beyond the 16-pixel radio button above and below, so the text centres
        // on it: for the first row, 103 to 123 around 105 to 121.
        CRect label(32, kSizeTop + kSizeStep * i - 2, 96, kSizeTop + kSizeStep * i + 18);
        pDC->DrawText(m_strSizeLabels[i], &label, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    }
    if (m_nEnvSize >= 0 && m_nEnvSize < SIZES && m_pSizePictures[m_nEnvSize] != nullptr) {
        Gdiplus::Graphics g(pDC->GetSafeHdc());
        const CRect& r = m_rcSizePicture;
        g.DrawImage(m_pSizePictures[m_nEnvSize].get(), Gdiplus::Rect(r.left, r.top, r.Width(), r.Height()));
        CRect label = m_rcSizePicture;
        label.DeflateRect(5, 5);
        pDC->SetTextColor(RGB(80, 80, 255));
        pDC->DrawText(m_strSizeLabels[m_nEnvSize], &label, DT_RIGHT | DT_BOTTOM | DT_SINGLELINE);
    }
    pDC->SelectObject(pOldFont);
    dc.BitBlt(0, 0, rc.Width(), rc.Height(), m_pMemDC.get(), 0, 0, SRCCOPY);
}
