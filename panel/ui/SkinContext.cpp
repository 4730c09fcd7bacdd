// The skin context, its open-dialog list and its lookup through the windows.
#include "SkinContext.h"

namespace {

// The window property that holds a window's context.
const wchar_t kContextProperty[] = L"TiveoX.SkinContext";

// The next window up the chain: a child's parent, a top window's owner.
HWND NextUp(HWND hWnd) {
    // GA_PARENT of a top window would be the desktop, and a child has no owner, so each kind needs
    // its own call to keep the walk going.
    if ((::GetWindowLongPtrW(hWnd, GWL_STYLE) & WS_CHILD) != 0)
        return ::GetAncestor(hWnd, GA_PARENT);
    return ::GetWindow(hWnd, GW_OWNER);
}

}  // namespace

CString CSkinContext::GetStringByKey(const CString&) const {
    return CString();
}

void CSkinContext::PushOpenDialog(CDialog* pDlg) {
    m_openDialogs.Add(pDlg);
}

void CSkinContext::PopOpenDialog(CDialog* pDlg) {
    // Only the first match goes, from whatever position it holds; a dialog that is not in the list
    // changes nothing.
    for (INT_PTR i = 0; i < m_openDialogs.GetSize(); ++i) {
        if (m_openDialogs[i] == pDlg) {
            m_openDialogs.RemoveAt(i);
            break;
        }
    }
}

CDialog* CSkinContext::GetTopOpenDialog() const {
    const INT_PTR n = m_openDialogs.GetSize();
    return n == 0 ? nullptr : m_openDialogs[n - 1];
}

void CSkinContext::CloseOpenDialogs() {
    // Counting down keeps the remaining indexes valid if a dialog takes itself off the end of the
    // list while it is being ended.
    for (INT_PTR i = m_openDialogs.GetSize() - 1; i >= 0; --i)
        m_openDialogs[i]->EndDialog(IDCANCEL);
}

BOOL CSkinContext::IsWideTextLanguage() const {
    // The default id 0 counts as wide too, since only 9 and 4 are excluded.
    return m_nLanguageId != 9 && m_nLanguageId != 4;
}

BOOL CSkinContext::IsWideTextLanguageExcept(int langId) const {
    return IsWideTextLanguage() && m_nLanguageId != langId;
}

CString CSkinContext::ResolveSkinFile(const CString& path) const {
    CString result = path;
    // Without a base skin, or for a path already inside it, there is nothing to fall back to. The
    // base file itself is not checked, so the result may still name a missing file.
    if (m_strBaseSkinPath.IsEmpty() || path.Find(m_strBaseSkinPath) >= 0)
        return result;
    if (::GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES && !m_strSkinPath.IsEmpty())
        result.Replace(m_strSkinPath, m_strBaseSkinPath);
    return result;
}

CString CSkinContext::SkinFilePath(LPCWSTR name) const {
    // The two parts are joined as they are, so the separator must already be in one of them.
    return ResolveSkinFile(m_strSkinPath + name);
}

BOOL CSkinContext::CreateSkinFont(CFont& font, int nPointSize96, CDC* pDC) const {
    const int logPixelsY = m_nLogPixelsY != 0 ? m_nLogPixelsY : 96;
    // CreatePointFont scales by the device's dots per inch, and this division cancels that. At 120
    // dots, 90 becomes 90 * 96 / 120 = 72, and 7.2 points there are 12 pixels, the same as 9
    // points at 96.
    return font.CreatePointFont(nPointSize96 * 96 / logPixelsY, m_pszFontName, pDC);
}

void SetSkinContext(HWND hWnd, CSkinContext& context) {
    if (hWnd != nullptr)
        ::SetPropW(hWnd, kContextProperty, &context);
}

void SetSkinContext(CWnd* pWnd, CSkinContext& context) {
    if (pWnd != nullptr)
        SetSkinContext(pWnd->GetSafeHwnd(), context);
}

CSkinContext& SkinContextOf(HWND hWnd) {
    const DWORD process = ::GetCurrentProcessId();
    for (HWND h = hWnd; h != nullptr && ::IsWindow(h); h = NextUp(h)) {
        DWORD owner = 0;
        ::GetWindowThreadProcessId(h, &owner);
        // The property is a pointer, which means nothing outside the process that set it, so the
        // walk ends at the first foreign window.
        if (owner != process)
            break;
        if (auto* pContext = static_cast<CSkinContext*>(::GetPropW(h, kContextProperty)))
            return *pContext;
    }
    return RootSkinContext();
}

CSkinContext& SkinContextOf(const CWnd* pWnd) {
    if (pWnd == nullptr)
        return RootSkinContext();
    if (pWnd->GetSafeHwnd() != nullptr)
        return SkinContextOf(pWnd->GetSafeHwnd());
    // A dialog not yet created takes the context of the window it is to
    // belong to.
    if (const auto* pDlg = dynamic_cast<const CDialog*>(pWnd))
        return SkinContextOf(pDlg->m_pParentWnd);
    return RootSkinContext();
}

CSkinContext& RootSkinContext() {
    if (auto* pContext = dynamic_cast<CSkinContext*>(AfxGetApp()))
        return *pContext;
    static CSkinContext defaults;
    return defaults;
}
