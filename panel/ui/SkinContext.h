// What the skinned windows draw and read with: the skin folders, the fonts
// and the screen's scale, the text colours, the language, the settings and
// program folders, the texts and the open-dialog list. Nothing registers a
// context: whoever creates a top window gives it one (SetSkinContext), and a
// window finds its own through its parent chain, a popup through its owner.
// The application object is a context and the root for windows outside any
// chain; without one, the toolkit's own defaults are the root.
#pragma once

#include <afxwin.h>

class CSkinContext {
public:
    CSkinContext() = default;
    virtual ~CSkinContext() = default;
    CSkinContext(const CSkinContext&) = delete;
    CSkinContext& operator=(const CSkinContext&) = delete;

    // Texts by key from the selected language's table ("" when missing).
    virtual CString GetStringByKey(const CString& key) const;

    // Open modal dialogs, newest last; the application keeps its main
    // window's panels disabled while any is open.
    virtual void PushOpenDialog(CDialog* pDlg);
    virtual void PopOpenDialog(CDialog* pDlg);
    CDialog* GetTopOpenDialog() const;
    INT_PTR GetOpenDialogCount() const { return m_openDialogs.GetSize(); }
    // Ends every open dialog, newest first.
    void CloseOpenDialogs();

    // Languages whose texts need wider buttons and labels.
    BOOL IsWideTextLanguage() const;
    BOOL IsWideTextLanguageExcept(int langId) const;

    // The path, or the same file in the base skin when the chosen skin
    // lacks it.
    CString ResolveSkinFile(const CString& path) const;
    // A file of the chosen skin by its name in the skin folder, resolved as
    // above.
    CString SkinFilePath(LPCWSTR name) const;

    // The skin's font at a size in tenths of a point as drawn at 96 dots per
    // inch, scaled to the screen's dots per inch.
    BOOL CreateSkinFont(CFont& font, int nPointSize96, CDC* pDC = nullptr) const;

    CString m_strSkinPath;
    // The default skin, where a file the chosen skin lacks is taken from.
    CString m_strBaseSkinPath;
    CString m_strSettingsPath;
    // The settings INI in the settings folder.
    CString m_strIniPath;
    // The program's folder, with a trailing "\".
    CString m_strAppPath;
    int m_nHandCursorId = 5049;
    CString m_pszFontName = L"Tahoma";
    // The face the status panel draws its GDI+ texts in.
    wchar_t m_szFontFace[255] = L"Tahoma";
    CString m_strPixelFontName;
    int m_nFontSize = 90;
    COLORREF m_crText = RGB(192, 192, 192);
    COLORREF m_crTextActive = RGB(255, 255, 255);
    COLORREF m_crTextDisable = RGB(128, 128, 128);
    double m_dScaleX = 1.0;
    double m_dScaleY = 1.0;
    int m_nLogPixelsY = 96;
    int m_nLanguageId = 0;
    CTypedPtrArray<CPtrArray, CDialog*> m_openDialogs;
};

// Gives a window the context it and the windows under or owned by it use.
void SetSkinContext(HWND hWnd, CSkinContext& context);
void SetSkinContext(CWnd* pWnd, CSkinContext& context);
// The context given to the window or to the nearest window above it (its
// parent, or for a popup its owner); the root when none has one, or for a
// window not yet created.
CSkinContext& SkinContextOf(HWND hWnd);
CSkinContext& SkinContextOf(const CWnd* pWnd);
// The application object when it is a context, else the toolkit's defaults.
CSkinContext& RootSkinContext();
