/*
 * Manages a row of tab buttons and the page windows they bring up, one page visible at a time.
 * Create prepares the page backgrounds, asks for the offered tabs, makes their buttons, builds
 * some pages ahead and selects the saved tab; SelectTab builds a remaining page when it is first
 * needed. The Tiveo container shares this machinery and differs in its tabs, command ids, pages
 * and settings key. A tab index stays the same whether or not the tab is offered, and tabs without
 * a button cannot become current.
 */
#include "SettingContainer.h"

#include "DrawHelpers.h"
#include "DriverInstance2.h"
#include "EffectWnd.h"
#include "KaraokeWnd.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "MixerPage.h"
#include "PageSettings.h"
#include "PageSkinFiles.h"
#include "SkinButton.h"
#include "SkinImage.h"
#include "SkinObjects.h"
#include "WndFlexSetting.h"
#include "WndMainSetting.h"
#include "WndTiveoMainSetting.h"

#include <iterator>
#include <memory>

namespace {

constexpr wchar_t kSection[] = L"CUSTOMER";
constexpr UINT kFirstMusicCommand = 1010;
constexpr UINT kFirstTiveoCommand = 1019;

BOOL IsTabIndex(int n) {
    return n >= 0 && n < CSettingContainer::TABS;
}

static_assert(std::size(pageskinfiles::kSubPanels) == CSettingContainer::SUBPANELS);
// With a client height of 600 the buttons span y = 565 to 589, leaving 11 pixels below them.
const int kTabHeight = 24;
const int kTabGap = 8;
const int kTabRowFromBottom = 35;
const int kTabRowLeft = 50;

}  // namespace

CTabItem::CTabItem(int nIndex) : m_nIndex(nIndex) {}

CTabItem::~CTabItem() = default;

CSettingContainer::CSettingContainer() : CSettingContainer(L"SETTING_INDEX") {}

// An item exists for each index from the start; its button and page stay null until Create and
// CreatePage fill them.
CSettingContainer::CSettingContainer(LPCWSTR indexKey) : m_pszIndexKey(indexKey) {
    for (int n = 0; n < TABS; ++n)
        m_arrItems.push_back(std::make_unique<CTabItem>(n));
}

CSettingContainer::~CSettingContainer() {
    // Pages go first because they hold pointers to the sub-panel DCs, which are members of this
    // object. The current index is not touched by this and can still be saved afterwards.
    DestroyAll();
    SaveTabIndex(m_nCurrent);
    for (int i = 0; i < SUBPANELS; ++i) {
        // GDI does not delete a bitmap that is selected into a DC, so the original one is put back
        // before the members are destroyed.
        if (m_hOldSubPanel[i] != nullptr)
            ::SelectObject(m_dcSubPanel[i].GetSafeHdc(), m_hOldSubPanel[i]);
    }
}

CSettingContainerTiveo::CSettingContainerTiveo() : CSettingContainer(L"SETTING_TIVEO_INDEX") {}

CTabItem* CSettingContainer::FindTabItem(int n) const {
    for (const std::unique_ptr<CTabItem>& pItem : m_arrItems) {
        if (pItem->m_nIndex == n)
            return pItem.get();
    }
    return nullptr;
}

CTabItem* CSettingContainer::GetTabItem(int n) const {
    // Out-of-range indexes, such as the -1 for an unknown command, give null rather than a search.
    return IsTabIndex(n) ? FindTabItem(n) : nullptr;
}

CWnd* CSettingContainer::GetPage(int n) const {
    CTabItem* pItem = GetTabItem(n);
    return pItem ? pItem->m_pPage.get() : nullptr;
}

int CSettingContainer::GetTabIndexOfCommand(UINT nCommandId) const {
    if (nCommandId >= kFirstMusicCommand && nCommandId < kFirstMusicCommand + TABS)
        return static_cast<int>(nCommandId - kFirstMusicCommand);
    return -1;
}

int CSettingContainerTiveo::GetTabIndexOfCommand(UINT nCommandId) const {
    switch (nCommandId) {
    case kFirstTiveoCommand:
        return 0;
    case kFirstTiveoCommand + 1:
        return 1;
    // Command ids run on without a gap but tab indexes do not: 1021 is tab 3. The pairs must match
    // the rows in GetOfferedTabs.
    case kFirstTiveoCommand + 2:
        return 3;
    default:
        return -1;
    }
}

int CSettingContainer::ReadSavedTabIndex() const {
    const int n = ReadIniNumber(SkinContextOf(m_pParent).m_strIniPath, kSection, m_pszIndexKey, 0);
    // This checks the range only. A saved tab that is valid but not offered today is handled by
    // SelectTab.
    if (IsTabIndex(n))
        return n;
    LXLOG(L"[CSettingContainer::ReadSavedTabIndex] %s = %d names no tab; the main tab is selected\n", m_pszIndexKey, n);
    return 0;
}

void CSettingContainer::SaveTabIndex(int nIndex) const {
    // An invalid index leaves the stored value as it was.
    if (!IsTabIndex(nIndex))
        return;
    CString value;
    value.Format(L"%d", nIndex);
    theApp.WriteSetting(kSection, m_pszIndexKey, value);
}

void CSettingContainer::DestroyAll() {
    for (std::unique_ptr<CTabItem>& pItem : m_arrItems) {
        if (pItem->m_pPage) {
            // The window is destroyed while the object is still whole; in a base class destructor
            // the page's own overrides would no longer be reached.
            pItem->m_pPage->DestroyWindow();
            pItem->m_pPage.reset();
        }
        if (pItem->m_pButton) {
            pItem->m_pButton->DestroyWindow();
            pItem->m_pButton.reset();
        }
        pItem.reset();
    }
    m_arrItems.clear();
}

// ---------------------------------------------------------------- windows

int CSettingContainer::GetOfferedTabs(TabRow* rows) const {
    // The caller's array must hold up to four rows. Each row has the tab index, the button's
    // command id, a caption key or else a literal caption, and the page's child window id.
    int n = 0;
    rows[n++] = {0, kFirstMusicCommand, L"IDS_MENU_MAIN", nullptr, 10007};
    rows[n++] = {1, kFirstMusicCommand + 1, L"IDS_MENU_MIXER", nullptr, 10006};
    rows[n++] = {2, kFirstMusicCommand + 2, L"IDS_MENU_EFFECT", nullptr, 10002};
    BOOL bFlexBass = FALSE;
    // The call's return value decides whether the row is added, whatever it writes to bFlexBass.
    if (CDriverInstance2::GetInstance()->GetFlexBassEnable(&bFlexBass))
        rows[n++] = {4, kFirstMusicCommand + 4, nullptr, L"FlexBass", 10005};
    return n;
}

int CSettingContainerTiveo::GetOfferedTabs(TabRow* rows) const {
    int n = 0;
    rows[n++] = {0, kFirstTiveoCommand, L"IDS_MENU_MAIN", nullptr, 10007};
    rows[n++] = {1, kFirstTiveoCommand + 1, L"IDS_MENU_MIXER", nullptr, 10006};
    BOOL bKaraoke = FALSE;
    if (CDriverInstance2::GetInstance()->GetKaraokeEnable(&bKaraoke))
        rows[n++] = {3, kFirstTiveoCommand + 2, L"IDS_MENU_KARA_ENHANCER", nullptr, 10001};
    return n;
}

// A tab no container offers gets the empty page.
CBaseWnd* CSettingContainer::NewPage(int nIndex) const {
    // The caller owns the returned object; its window is not created yet.
    if (nIndex == 0)
        return new CWndMainSetting;
    if (nIndex == 1)
        return new CMixerPage;
    if (nIndex == 2)
        return new CEffectWnd;
    if (nIndex == 4)
        return new CWndFlexSetting;
    return new CBaseWnd;
}

CBaseWnd* CSettingContainerTiveo::NewPage(int nIndex) const {
    if (nIndex == 0)
        return new CWndTiveoMainSetting;
    if (nIndex == 1)
        return new CMixerPage;
    if (nIndex == 3)
        return new CKaraokeWnd;
    return new CBaseWnd;
}

void CSettingContainer::CreateFirstPages() {
    // The other pages wait until SelectTab needs them. CreatePage ignores a tab that is not
    // offered, so no check is needed here.
    CreatePage(GetTabItem(1));
    CreatePage(GetTabItem(2));
}

void CSettingContainerTiveo::CreateFirstPages() {
    // The karaoke page, tab 3, is left to its first selection.
    CreatePage(GetTabItem(1));
    CreatePage(GetTabItem(0));
}

void CSettingContainer::CreateSubPanels(CDC* pDialogBackground) {
    const int width = m_rcPage.Width();
    const int height = m_rcPage.Height();
    for (int i = 0; i < SUBPANELS; ++i) {
        m_bmpSubPanel[i].CreateCompatibleBitmap(pDialogBackground, width, height);
        m_dcSubPanel[i].CreateCompatibleDC(pDialogBackground);
        // A new memory DC holds only a 1x1 bitmap, so the real one must be selected before
        // anything is drawn. The old handle is kept for the destructor.
        m_hOldSubPanel[i] = ::SelectObject(m_dcSubPanel[i].GetSafeHdc(), m_bmpSubPanel[i].GetSafeHandle());
        // Copying from the page's corner makes pixel (0, 0) of the panel the dialog pixel under
        // the page's top left, so the page appears to lie on the dialog.
        m_dcSubPanel[i].BitBlt(0, 0, width, height, pDialogBackground, m_rcPage.left, m_rcPage.top, SRCCOPY);
        // The translucent sub-panel over the dialog's own pixels.
        std::unique_ptr<Gdiplus::Bitmap> pImage(
            CreateBitmapFromFile(SkinContextOf(m_pParent).SkinFilePath(pageskinfiles::kSubPanels[i])));
        // Without the image file the panel remains a plain copy of the dialog background.
        if (pImage != nullptr) {
            Gdiplus::Graphics g(m_dcSubPanel[i].GetSafeHdc());
            g.DrawImage(pImage.get(), 0, 0, static_cast<INT>(pImage->GetWidth()),
                        static_cast<INT>(pImage->GetHeight()));
        }
    }
}

BOOL CSettingContainer::Create(CWnd* pDialog, int left, int top, int right, int bottom, CDC* pButtonBackground,
                               CDC* pDialogBackground) {
    m_pParent = pDialog;
    m_rcPage.SetRect(left, top, right, bottom);
    CreateSubPanels(pDialogBackground);

    // The rows must be known before any page is built, since CreatePage looks up the child id in
    // them.
    m_nRows = GetOfferedTabs(m_rows);
    const int width = SkinContextOf(m_pParent).IsWideTextLanguage() ? 90 : 70;
    CRect client;
    pDialog->GetClientRect(&client);
    // At width 70 the first button spans x = 50 to 120 and the second 128 to 198; at width 90 they
    // are 50 to 140 and 148 to 238.
    CRect rc(client.left + kTabRowLeft, client.bottom - kTabRowFromBottom, client.left + kTabRowLeft + width,
             client.bottom - kTabRowFromBottom + kTabHeight);
    for (int i = 0; i < m_nRows; ++i) {
        const TabRow& row = m_rows[i];
        // The item is used unchecked below, so each row's index must lie within TABS.
        CTabItem* pItem = GetTabItem(row.nIndex);
        const CString caption = row.pszCaptionKey != nullptr
                                    ? SkinContextOf(m_pParent).GetStringByKey(row.pszCaptionKey)
                                    : CString(row.pszCaption);
        auto pButton = std::make_unique<CxSkinButton>();
        pButton->Create(caption, WS_CHILD | WS_VISIBLE, rc, pDialog, row.nCommandId);
        pButton->SetSkin(L"", L"", L"", L"", L"", L"", 1, 0, 0);
        pButton->UpdateBgDC(pButtonBackground, 0, 0);
        pItem->m_pButton = std::move(pButton);
        rc.OffsetRect(width + kTabGap, 0);
    }
    CreateFirstPages();
    // Comes last because SelectTab accepts only a tab that has its button.
    SelectTab(ReadSavedTabIndex());
    return TRUE;
}

void CSettingContainer::CreatePage(CTabItem* pItem) {
    // An existing page is kept, which lets SelectTab call this on each switch.
    if (pItem == nullptr || pItem->m_pPage != nullptr || m_pParent == nullptr)
        return;
    const TabRow* pRow = nullptr;
    for (int i = 0; i < m_nRows; ++i) {
        if (m_rows[i].nIndex == pItem->m_nIndex)
            pRow = &m_rows[i];
    }
    if (pRow == nullptr)
        return;
    std::unique_ptr<CBaseWnd> pPage(NewPage(pItem->m_nIndex));
    // The backgrounds are set before the window is created, so they are already there for messages
    // sent during creation.
    pPage->m_pBackgroundDC = &m_dcSubPanel[SUBPANEL_BLACK];
    if (auto* pMixer = dynamic_cast<CMixerPage*>(pPage.get()))
        pMixer->SetSubPanels(&m_dcSubPanel[SUBPANEL_GREEN], &m_dcSubPanel[SUBPANEL_BROWN]);
    // Created without WS_VISIBLE, the page stays hidden until SelectTab shows it.
    if (!pPage->Create(nullptr, nullptr, WS_CHILD, m_rcPage, m_pParent, pRow->nChildId)) {
        LXLOG(L"[CSettingContainer::CreatePage] tab %d: the page window cannot be created\n", pItem->m_nIndex);
        // The page object is freed on return and the item's page stays null, so the next selection
        // of this tab tries again.
        return;
    }
    pItem->m_pPage = std::move(pPage);
}

void CSettingContainer::SelectTab(int nIndex) {
    if (nIndex == m_nCurrent)
        return;
    CTabItem* pItem = GetTabItem(nIndex);
    if (pItem == nullptr)
        return;
    if (pItem->m_pButton == nullptr) {
        // A tab not offered falls back to the main tab; before the buttons
        // exist the main tab has none either, and nothing is selected.
        if (nIndex != 0)
            SelectTab(0);
        return;
    }
    pItem->m_pButton->SetCheck(TRUE);
    CreatePage(pItem);
    // If the page is missing or the item is disabled, the tab still becomes current, with its
    // button checked and no page shown. Settings are reloaded before showing, so the page does not
    // appear with old values.
    if (pItem->m_pPage != nullptr && pItem->m_bEnabled) {
        static_cast<CBaseWnd*>(pItem->m_pPage.get())->ReloadSettings();
        pItem->m_pPage->ShowWindow(SW_SHOW);
    }
    // The old page is hidden only after the new one is shown, which avoids a moment with no page.
    // m_nCurrent must still hold the old index here.
    if (CTabItem* pPrevious = GetTabItem(m_nCurrent)) {
        if (pPrevious->m_pButton != nullptr)
            pPrevious->m_pButton->SetCheck(FALSE);
        if (pPrevious->m_pPage != nullptr)
            pPrevious->m_pPage->ShowWindow(SW_HIDE);
    }
    m_nCurrent = nIndex;
}

void CSettingContainer::SelectTabAndSave(UINT nCommandId) {
    const int nIndex = GetTabIndexOfCommand(nCommandId);
    // An unknown command gives -1, which both calls ignore.
    SelectTab(nIndex);
    SaveTabIndex(nIndex);
}

void CSettingContainer::ShowContainer(BOOL bShow) {
    if (bShow == m_bShown)
        return;
    m_bShown = bShow;
    const int nShow = bShow ? SW_SHOW : SW_HIDE;
    // All buttons follow the container, but only the current page does; the others are already
    // hidden.
    for (const std::unique_ptr<CTabItem>& pItem : m_arrItems) {
        if (pItem->m_pButton != nullptr)
            pItem->m_pButton->ShowWindow(nShow);
    }
    if (CWnd* pPage = GetPage(m_nCurrent))
        pPage->ShowWindow(nShow);
}

void CSettingContainer::RefreshMixerPage() {
    // A mixer page that is not current needs no refresh, as SelectTab reloads it when it is next
    // chosen.
    if (m_nCurrent == 1) {
        if (auto* pPage = static_cast<CBaseWnd*>(GetPage(1)))
            pPage->ReloadSettings();
    }
}

void CSettingContainer::RefreshCurrentPage() {
    CTabItem* pItem = GetTabItem(m_nCurrent);
    // The cast holds because pages come only from NewPage, which returns CBaseWnd objects.
    if (pItem != nullptr && pItem->m_pPage != nullptr && pItem->m_bEnabled)
        static_cast<CBaseWnd*>(pItem->m_pPage.get())->ReloadSettings();
}

void CSettingContainer::EnableTabButtons(BOOL bEnable) {
    for (const std::unique_ptr<CTabItem>& pItem : m_arrItems) {
        // Buttons of disabled items are left alone, so passing TRUE does not bring them back.
        if (pItem->m_bEnabled && pItem->m_pButton != nullptr)
            pItem->m_pButton->EnableWindow(bEnable);
    }
}
