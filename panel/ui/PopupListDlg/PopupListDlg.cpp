// The fading hot-key popup list.
#include "PopupListDlg.h"

#include "DrawHelpers.h"
#include "SkinContext.h"
#include "SkinFiles.h"
#include "SkinImage.h"
#include "SkinListBox.h"
#include "ToolkitIds.h"

#include <algorithm>

namespace {

const int kRowHeight = 24;
const int kWidth = 200;

// One lookup is shared by all lists. PreTranslateMessage reads it at each key press, so a change
// also reaches a list that is already open.
CPopupListDlg::PFN_FIND_HOT_KEY_FUNCTION g_pfnFindHotKeyFunction = nullptr;

}  // namespace

BEGIN_MESSAGE_MAP(CPopupListDlg, CSkinDialog)
ON_WM_DESTROY()
ON_WM_TIMER()
ON_WM_VSCROLL()
ON_LBN_SELCHANGE(IDC_POPUP_LIST, &CPopupListDlg::OnListSelChange)
ON_LBN_DBLCLK(IDC_POPUP_LIST, &CPopupListDlg::OnListChosen)
ON_CONTROL(CxSkinListBox::LBN_CLICKED, IDC_POPUP_LIST, &CPopupListDlg::OnListChosen)
ON_WM_MOVE()
ON_WM_MOVING()
END_MESSAGE_MAP()

CPopupListDlg::CPopupListDlg(CWnd* pParent) : CSkinDialog(IDD_POPUP_LIST, pParent) {}

void CPopupListDlg::SetHotKeyLookup(PFN_FIND_HOT_KEY_FUNCTION pfn) {
    g_pfnFindHotKeyFunction = pfn;
}

// Defined here because the header only forward-declares CxSkinListBox, and unique_ptr needs the
// complete type to delete it.
CPopupListDlg::~CPopupListDlg() = default;

// The entries are copied into the list box once, in OnInitDialog, so they have to be added before
// the dialog is run.
void CPopupListDlg::AddItem(LPCWSTR text, int nFlags) {
    m_entries.push_back(Entry{text, nFlags});
}

// Before the dialog opens there is no list box. The index is then only remembered, and
// OnInitDialog applies it.
int CPopupListDlg::SetCurSel(int nIndex) {
    m_nSel = nIndex;
    if (m_pList && m_pList->GetSafeHwnd())
        return m_pList->SetCurSel(nIndex);
    return nIndex;
}

BOOL CPopupListDlg::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    // While any popup is open the main window's panels stay disabled.
    SkinContextOf(this).PushOpenDialog(this);

    CreateFonts();
    auto skin = [this](LPCWSTR name) { return SkinContextOf(this).SkinFilePath(name); };
    m_pList = std::make_unique<CxSkinListBox>();
    m_pList->SetMargins(2, 2, 2, 2);
    m_pList->SetItemHeight(kRowHeight);
    m_pList->SetTextColors(RGB(255, 255, 255), RGB(0, 0, 0));
    m_pList->m_crTextDisabled = RGB(80, 80, 80);
    m_pList->SetListImages(skin(skinfiles::kPopupListFrame), L"", skin(skinfiles::kPopupListHighlight));
    m_pList->SetFrameBottomHeight(2);
    m_pList->SetHighlightColor(RGB(16, 42, 69));
    m_pList->SetFont(&m_fontNormal, nullptr);
    m_pList->SetScrollBarImages(skin(skinfiles::kListScrollTrack), skin(skinfiles::kListScrollThumb), L"", L"");
    // The empty rectangle is provisional: LayOut sizes the list box once the number of rows is
    // known.
    m_pList->Create(nullptr, L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, CRect(0, 0, 0, 0), this, IDC_POPUP_LIST);
    m_pList->ResetContent();
    for (size_t i = 0; i < m_entries.size(); ++i) {
        m_pList->AddString(m_entries[i].text);
        m_pList->SetItemFlags(static_cast<int>(i), m_entries[i].flags);
    }
    m_pList->SetCurSel(m_nSel);

    LayOut();

    // This must follow LayOut, whose CenterWindow can send WM_MOVE and make OnMove start the same
    // timer at one second. With the pointer resting on the popup, five ticks use up the grace and
    // the sixth starts the fade, after 30 seconds. With the pointer elsewhere the first tick does.
    SetTimer(IDLE_TIMER, 5000, nullptr);
    m_nAlpha = 255;
    m_nGrace = 5;

    // Redrawing is switched off around the style change only on a shown
    // window: switching it back on marks a hidden one visible without
    // showing it, and the dialog would never appear.
    const BOOL visible = IsWindowVisible();
    if (visible)
        SetRedraw(FALSE);
    ModifyStyleEx(0, WS_EX_LAYERED);
    SetLayeredWindowAttributes(0, 255, LWA_ALPHA);
    if (visible)
        SetRedraw(TRUE);
    return TRUE;
}

void CPopupListDlg::LayOut() {
    const int rows = std::min(m_nMaxRows, static_cast<int>(m_entries.size()));
    // Ten rows give a height of 276. The list box gets 244 of it, 4 more than its rows take.
    const int width = kWidth, height = rows * kRowHeight + 36;
    CClientDC dc(this);
    // The old bitmap must be out of the DC before it can be deleted, so the DC's original one is
    // selected back first.
    if (m_dcBackground.GetSafeHdc()) {
        ::SelectObject(m_dcBackground, m_hOldBackground);
        m_dcBackground.DeleteDC();
        m_bmpBackground.DeleteObject();
    }
    m_dcBackground.CreateCompatibleDC(&dc);
    // Made from the window's DC, because a new memory DC holds a monochrome bitmap and would yield
    // another monochrome one.
    m_bmpBackground.CreateCompatibleBitmap(&dc, width, height);
    m_hOldBackground = ::SelectObject(m_dcBackground, m_bmpBackground);
    m_nSkinWidth = width;
    m_nSkinHeight = height;
    if (Gdiplus::Bitmap* pImage = LoadImageFile(SkinContextOf(this).SkinFilePath(skinfiles::kHotkeyPopupBg))) {
        // Top and bottom 50 pixels kept, the middle stretched; each band
        // stretched to the full width.
        const int iw = static_cast<int>(pImage->GetWidth()), ih = static_cast<int>(pImage->GetHeight());
        Gdiplus::Graphics g(m_dcBackground.GetSafeHdc());
        g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
        g.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);
        g.DrawImage(pImage, Gdiplus::Rect(0, 0, width, 50), 0, 0, iw, 50, Gdiplus::UnitPixel);
        g.DrawImage(pImage, Gdiplus::Rect(0, 50, width, height - 100), 0, 50, iw, ih - 100, Gdiplus::UnitPixel);
        g.DrawImage(pImage, Gdiplus::Rect(0, height - 50, width, 50), 0, ih - 50, iw, 50, Gdiplus::UnitPixel);
        delete pImage;
    }
    m_pList->MoveWindow(16, 16, width - 32, height - 32);
    m_pList->Refresh();
    SetWindowPos(nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    SetRoundRegion(12);
    // Centring uses the window's current size, so it comes after SetWindowPos.
    CenterWindow();
}

void CPopupListDlg::OnOK() {
    // Read while the list box still exists: OnDestroy frees it, and callers then get the choice
    // from m_nSel through GetCurSel.
    m_nSel = m_pList ? m_pList->GetCurSel() : m_nSel;
    EndDialog(IDOK);
}

void CPopupListDlg::RestoreOpacity() {
    if (m_nAlpha == 255)
        return;
    // Left running, the fade timer would go on lowering the restored opacity at its next tick.
    KillTimer(FADE_TIMER);
    m_nAlpha = 255;
    SetLayeredWindowAttributes(0, 255, LWA_ALPHA);
}

// Setting a timer with an ID already in use replaces it, so each call restarts the countdown. A
// grace of 0 lets the first tick start the fade even under the pointer, while 5 at 1000 ms holds
// it off for six seconds there.
void CPopupListDlg::Idle(int grace, UINT period) {
    m_nGrace = grace;
    SetTimer(IDLE_TIMER, period, nullptr);
}

BOOL CPopupListDlg::PreTranslateMessage(MSG* pMsg) {
    // Messages pass here before they reach the list box, so mouse activity over the child window
    // counts as well.
    if (pMsg->message >= WM_MOUSEMOVE && pMsg->message <= WM_MOUSEWHEEL &&
        (pMsg->hwnd == m_hWnd || ::IsChild(m_hWnd, pMsg->hwnd))) {
        RestoreOpacity();
        Idle(5, 1000);
    }
    if (pMsg->message == WM_KEYDOWN || pMsg->message == WM_SYSKEYDOWN) {
        const int function =
            g_pfnFindHotKeyFunction != nullptr ? g_pfnFindHotKeyFunction(static_cast<int>(pMsg->wParam)) : -1;
        // The key of the list's own function is passed on as usual. Another function's key closes
        // with IDOK just as a choice does, so the changed m_nFunctionId is what tells the two
        // apart.
        if (function != -1 && function != m_nFunctionId) {
            m_nFunctionId = function;
            EndDialog(IDOK);
            return TRUE;
        }
    }
    return CSkinDialog::PreTranslateMessage(pMsg);
}

void CPopupListDlg::OnTimer(UINT_PTR nIDEvent) {
    if (nIDEvent == IDLE_TIMER) {
        CPoint pt;
        ::GetCursorPos(&pt);
        CRect rc;
        GetWindowRect(&rc);
        if (rc.PtInRect(pt) && m_nGrace > 0) {
            --m_nGrace;
            return;
        }
        KillTimer(IDLE_TIMER);
        SetTimer(FADE_TIMER, 100, nullptr);
    } else if (nIDEvent == FADE_TIMER) {
        // Opacity drops from 255 to 15 in twelve ticks and the thirteenth cancels the dialog,
        // about 1.3 seconds in all. The test also keeps the subtraction from wrapping the BYTE
        // below zero.
        if (m_nAlpha <= 20) {
            KillTimer(FADE_TIMER);
            OnCancel();
            return;
        }
        m_nAlpha = static_cast<BYTE>(m_nAlpha - 20);
        SetLayeredWindowAttributes(0, m_nAlpha, LWA_ALPHA);
    }
}

void CPopupListDlg::OnListSelChange() {
    RestoreOpacity();
    // With no grace left, a selection change buys five seconds wherever the pointer is.
    Idle(0, 5000);
}

void CPopupListDlg::OnVScroll(UINT, UINT, CScrollBar*) {
    Idle(0, 5000);
    Default();
}

void CPopupListDlg::OnMove(int, int) {
    Default();
    Idle(5, 1000);
}

void CPopupListDlg::OnMoving(UINT, LPRECT) {
    Default();
    Idle(5, 1000);
}

void CPopupListDlg::OnDestroy() {
    CSkinDialog::OnDestroy();
    // Balances the PushOpenDialog in OnInitDialog, which keeps the main window's panels disabled.
    SkinContextOf(this).PopOpenDialog(this);
    if (m_pList) {
        // WM_DESTROY reaches a parent before its children, so the list box window still exists
        // here and is destroyed before its object is freed.
        m_pList->DestroyWindow();
        m_pList.reset();
    }
}
