// The tab containers under the main dialog: the music container (main
// settings, mixer, effects, bass management) and the karaoke container
// (karaoke main settings, mixer, karaoke enhancer). Each holds nine tab
// items and keeps its selected tab in the settings INI.
#pragma once

#include <afxwin.h>

#include <memory>
#include <vector>

class CBaseWnd;
class CxSkinButton;

class CTabItem {
public:
    // Out of line, where the button's type is complete.
    explicit CTabItem(int nIndex);
    ~CTabItem();

    const int m_nIndex;
    BOOL m_bEnabled = TRUE;
    std::unique_ptr<CxSkinButton> m_pButton;  // NULL while the tab is not offered
    std::unique_ptr<CWnd> m_pPage;            // NULL until the page is created
};

class CSettingContainer {
public:
    enum { TABS = 9, NO_TAB = 100 };
    enum { SUBPANEL_BLACK = 0, SUBPANEL_BROWN = 1, SUBPANEL_GREEN = 2, SUBPANELS = 3 };

    CSettingContainer();
    // Writes the current tab, then destroys the pages and buttons.
    virtual ~CSettingContainer();
    CSettingContainer(const CSettingContainer&) = delete;
    CSettingContainer& operator=(const CSettingContainer&) = delete;

    // The sub-panel backgrounds, the offered tabs' buttons along the dialog's
    // bottom and the first pages; then the saved tab.
    BOOL Create(CWnd* pDialog, int left, int top, int right, int bottom, CDC* pButtonBackground,
                CDC* pDialogBackground);
    virtual void SelectTab(int nIndex);
    void SelectTabAndSave(UINT nCommandId);
    void ShowContainer(BOOL bShow);
    BOOL IsShown() const { return m_bShown; }
    void RefreshMixerPage();
    // Reloads the page shown, whichever tab it is, from the device.
    void RefreshCurrentPage();
    void EnableTabButtons(BOOL bEnable);
    CWnd* GetMainPage() const { return GetPage(0); }
    CWnd* GetMixerPage() const { return GetPage(1); }
    CWnd* GetEffectPage() const { return GetPage(2); }
    CWnd* GetFlexBassPage() const { return GetPage(4); }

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

    std::vector<std::unique_ptr<CTabItem>> m_arrItems;
    int m_nCurrent = NO_TAB;

protected:
    // One tab of a container's table.
    struct TabRow {
        int nIndex;
        UINT nCommandId;
        LPCWSTR pszCaptionKey;  // NULL: the caption is pszCaption as it stands
        LPCWSTR pszCaption;
        UINT nChildId;
    };

    // indexKey: the [CUSTOMER] key that keeps the selected tab.
    explicit CSettingContainer(LPCWSTR indexKey);

    // The offered tabs in button order.
    virtual int GetOfferedTabs(TabRow* rows) const;
    // The page of a tab, not yet created; the caller owns it.
    virtual CBaseWnd* NewPage(int nIndex) const;
    // Tabs created before the saved one is selected.
    virtual void CreateFirstPages();
    void CreatePage(CTabItem* pItem);

private:
    CTabItem* FindTabItem(int n) const;
    void CreateSubPanels(CDC* pDialogBackground);

    const LPCWSTR m_pszIndexKey;
    CWnd* m_pParent = nullptr;
    BOOL m_bShown = TRUE;
    CRect m_rcPage;
    CDC m_dcSubPanel[SUBPANELS];
    CBitmap m_bmpSubPanel[SUBPANELS];
    HGDIOBJ m_hOldSubPanel[SUBPANELS] = {};
    TabRow m_rows[TABS] = {};
    int m_nRows = 0;
};

class CSettingContainerTiveo : public CSettingContainer {
public:
    CSettingContainerTiveo();

    int GetTabIndexOfCommand(UINT nCommandId) const override;

protected:
    int GetOfferedTabs(TabRow* rows) const override;
    CBaseWnd* NewPage(int nIndex) const override;
    void CreateFirstPages() override;
};
