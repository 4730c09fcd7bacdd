// The tab containers under the main dialog: the music container (main
// settings, mixer, effects, bass management) and the karaoke container
// (karaoke main settings, mixer, karaoke enhancer). Each holds nine tab
// items and keeps its selected tab in the settings INI.
#pragma once

#include <afxtempl.h>
#include <afxwin.h>

class CxSkinButton;

class CTabItem : public CObject {
public:
    explicit CTabItem(int nIndex) : m_nIndex(nIndex) {}

    const int m_nIndex;
    BOOL m_bEnabled = TRUE;
    CxSkinButton* m_pButton = nullptr;  // NULL while the tab is not offered
    CWnd* m_pPage = nullptr;            // NULL until the page is created
};

class CSettingContainer {
public:
    enum { TABS = 9, NO_TAB = 100 };

    CSettingContainer();
    // Writes the current tab, then destroys the pages and buttons.
    virtual ~CSettingContainer();
    CSettingContainer(const CSettingContainer&) = delete;
    CSettingContainer& operator=(const CSettingContainer&) = delete;

    // The item of index n, NULL for n outside 0..8.
    CTabItem* GetTabItem(int n) const;
    CWnd* GetPage(int n) const;
    // The tab a tab button's command selects, -1 for none.
    virtual int GetTabIndexOfCommand(UINT nCommandId) const;
    // The saved tab; a missing or damaged value gives the main tab.
    int ReadSavedTabIndex() const;
    // Only a tab index is kept: no selection (-1, or none yet) writes nothing.
    void SaveTabIndex(int nIndex) const;
    void DestroyAll();

    CTypedPtrArray<CObArray, CTabItem*> m_arrItems;
    int m_nCurrent = NO_TAB;

protected:
    // indexKey: the [CUSTOMER] key that keeps the selected tab.
    explicit CSettingContainer(LPCWSTR indexKey);

private:
    CTabItem* FindTabItem(int n) const;

    const LPCWSTR m_pszIndexKey;
};

class CSettingContainerTiveo : public CSettingContainer {
public:
    CSettingContainerTiveo();

    int GetTabIndexOfCommand(UINT nCommandId) const override;
};
