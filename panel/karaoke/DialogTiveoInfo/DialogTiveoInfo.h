// The information panel: the card's and the system's audio components with
// their versions, the program's name and version, and the maker's web
// address. Nothing here changes a setting; the whole window drags.
#pragma once

#include "SkinButton.h"
#include "SkinDialog.h"
#include "WebSiteBtn.h"

#include <gdiplus.h>

#include <memory>
#include <vector>

class CLogo {
public:
    explicit CLogo(Gdiplus::Bitmap* pImage) : m_pImage(pImage) {}

    std::unique_ptr<Gdiplus::Bitmap> m_pImage;
    BOOL m_bVisible = TRUE;
};

class CDialogTiveoInfo : public CSkinDialog {
public:
    // The rows, top to bottom, and the controls' ids.
    enum {
        ROW_3D_ENGINE,
        ROW_DRIVER_VERSION,
        ROW_CONTROLLER,
        ROW_DIRECTX,
        ROW_HOOK_SERVICE,
        ROW_ASIO,
        ROWS,
        kWebsiteId = 5062,
        kFrameId = 3700,
        kFirstValueId = 3601
    };

    explicit CDialogTiveoInfo(CWnd* pParent);
    ~CDialogTiveoInfo() override;

    // The newer of two dotted versions, compared number by number from the
    // left; the second when they are equal.
    static CString NewerVersion(const CString& first, const CString& second);
    // The address the button shows for a [WEB] Website value: without its
    // leading "http://".
    static CString WebsiteShownText(const CString& value);
    // The address the button opens for its text: an http or https address,
    // never another scheme.
    static CString WebsiteOpenAddress(const CString& shown);

    const CString& GetValue(int row) const { return m_strValues[row]; }
    CString GetWebsiteText() const;

protected:
    BOOL OnInitDialog() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnPaint();
    void OnDestroy();
    HBRUSH OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor);
    LRESULT OnNcHitTest(CPoint point);

private:
    void LoadInfo();
    void CreateControls();
    void DrawInfo(CDC* pDC);
    CString SystemLibraryPath(LPCWSTR folder, LPCWSTR name) const;
    CString ReadHookServiceVersion() const;
    CString ReadDirectXVersion() const;
    CString ProgramVersion() const;

    BOOL m_bInOpenDialogList = TRUE;
    CFont m_fontDialog;
    // In row order of the table: 3D engine, driver version, controller,
    // DirectX, hook service, ASIO.
    CString m_strValues[ROWS];
    CString m_strLabels[ROWS];
    CxSkinButton m_btnClose;
    CWebSiteBtn m_btnWebsite;
    std::vector<CLogo> m_logos;
    CBrush m_brushButton;
    std::unique_ptr<CStatic> m_pFrame;
    std::unique_ptr<CStatic> m_pValueStatics[ROWS];

    DECLARE_MESSAGE_MAP()
};
