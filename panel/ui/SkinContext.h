// What the skinned controls draw with: the skin folders, the font and the
// screen's scale, the text colours, the language, and the application's texts
// and open-dialog list. The application object is the context: it registers
// itself when it is constructed, so the controls never name it. Without an
// application (the toolkit on its own) the controls get these defaults.
#pragma once

#include <afxwin.h>

class CSkinContext {
public:
    CSkinContext();
    virtual ~CSkinContext();
    CSkinContext(const CSkinContext&) = delete;
    CSkinContext& operator=(const CSkinContext&) = delete;

    // Texts by key from the selected language's table ("" when missing).
    virtual CString GetStringByKey(const CString& key) const;
    // Open modal dialogs, newest last; the application keeps its main
    // window's panels disabled while any is open.
    virtual void PushOpenDialog(CDialog* pDlg);
    virtual void PopOpenDialog(CDialog* pDlg);

    CString m_strSkinPath;
    // The default skin, where a file the chosen skin lacks is taken from.
    CString m_strBaseSkinPath;
    CString m_strSettingsPath;
    int m_nHandCursorId = 5049;
    CString m_pszFontName = L"Tahoma";
    int m_nFontSize = 90;
    COLORREF m_crText = RGB(192, 192, 192);
    COLORREF m_crTextActive = RGB(255, 255, 255);
    COLORREF m_crTextDisable = RGB(128, 128, 128);
    double m_dScaleX = 1.0;
    double m_dScaleY = 1.0;
    int m_nLogPixelsY = 96;
    int m_nLanguageId = 0;
};

// The registered context (the application object), else the defaults.
CSkinContext& SkinContext();
