#include "SettingContainer.h"

#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "PageSettings.h"
#include "SkinButton.h"

namespace {

constexpr wchar_t kSection[] = L"CUSTOMER";
constexpr UINT kFirstMusicCommand = 1010;
constexpr UINT kFirstTiveoCommand = 1019;

BOOL IsTabIndex(int n) {
    return n >= 0 && n < CSettingContainer::TABS;
}

}  // namespace

CSettingContainer::CSettingContainer() : CSettingContainer(L"SETTING_INDEX") {}

CSettingContainer::CSettingContainer(LPCWSTR indexKey) : m_pszIndexKey(indexKey) {
    for (int n = 0; n < TABS; ++n)
        m_arrItems.Add(new CTabItem(n));
}

CSettingContainer::~CSettingContainer() {
    DestroyAll();
    SaveTabIndex(m_nCurrent);
}

CSettingContainerTiveo::CSettingContainerTiveo() : CSettingContainer(L"SETTING_TIVEO_INDEX") {}

CTabItem* CSettingContainer::FindTabItem(int n) const {
    for (INT_PTR i = 0; i < m_arrItems.GetSize(); ++i) {
        if (m_arrItems[i]->m_nIndex == n)
            return m_arrItems[i];
    }
    return nullptr;
}

CTabItem* CSettingContainer::GetTabItem(int n) const {
    return IsTabIndex(n) ? FindTabItem(n) : nullptr;
}

CWnd* CSettingContainer::GetPage(int n) const {
    CTabItem* pItem = GetTabItem(n);
    return pItem ? pItem->m_pPage : nullptr;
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
    case kFirstTiveoCommand + 2:
        return 3;
    default:
        return -1;
    }
}

int CSettingContainer::ReadSavedTabIndex() const {
    const int n = ReadIniNumber(theApp.m_strIniPath, kSection, m_pszIndexKey, 0);
    if (IsTabIndex(n))
        return n;
    LXLOG(L"[CSettingContainer::ReadSavedTabIndex] %s = %d names no tab; the main tab is selected\n", m_pszIndexKey, n);
    return 0;
}

void CSettingContainer::SaveTabIndex(int nIndex) const {
    if (!IsTabIndex(nIndex))
        return;
    CString value;
    value.Format(L"%d", nIndex);
    theApp.WriteSetting(kSection, m_pszIndexKey, value);
}

void CSettingContainer::DestroyAll() {
    for (INT_PTR i = 0; i < m_arrItems.GetSize(); ++i) {
        CTabItem* pItem = m_arrItems[i];
        if (pItem->m_pPage) {
            pItem->m_pPage->DestroyWindow();
            delete pItem->m_pPage;
        }
        if (pItem->m_pButton) {
            pItem->m_pButton->DestroyWindow();
            delete pItem->m_pButton;
        }
        delete pItem;
    }
    m_arrItems.RemoveAll();
}
