// The music side's main page: the DSP function list with the output
// settings on the left, the speaker test on the right. It gives both their
// backgrounds and passes the list's notices and refreshes on to the test.
#pragma once

#include "SkinObjects.h"

#include <memory>

class CWndListDspFunctions;
class CWndSpkTest;

class CWndMainSetting : public CBaseWnd {
public:
    enum { kListId = 2400, kSpeakerTestId = 3390 };
    // Posted by the main window when a headphone change is announced; it
    // changes nothing this page shows.
    static const UINT kMsgHeadphoneChange = 1288;

    CWndMainSetting();
    ~CWndMainSetting() override;

    BOOL Create(LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd,
                UINT nID, void* pContext = nullptr) override;
    void ReloadSettings() override;

    CWndListDspFunctions* GetDspFunctionList() const { return m_pList.get(); }
    CWndSpkTest* GetSpeakerTest() const { return m_pSpeakerTest.get(); }
    // A jack entry chosen elsewhere (the main window's popup) applies
    // through the list.
    void SelectJack(int nPosition);

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    int OnCreate(LPCREATESTRUCT lpcs);
    void OnDestroy();
    void OnPaint();

private:
    void OnFunctionSelected(int nFunction);

    CRect m_rcPageRect;
    CDC m_dcPage;
    CBitmap m_bmpPage;
    HGDIOBJ m_hOldPage = nullptr;
    CRect m_rcContent;
    std::unique_ptr<CWndListDspFunctions> m_pList;
    std::unique_ptr<CWndSpkTest> m_pSpeakerTest;

    DECLARE_MESSAGE_MAP()
};
