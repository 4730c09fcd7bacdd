// The flat combo box.
#include "FlatComboBox.h"

#include "SkinContext.h"
#include "LxLog.h"

// Paints its own frames and arrow over a system combo box and adds typed-text completion and
// deletion of user modes. Painting lets the system draw first and then covers it; between paints,
// mouse moves start a short timer whose ticks compare the pointer, focus and button state and
// redraw the frames when the look changes. The m_bPainted flag, shared by those ticks, records
// that the raised look is already on screen. Colours are read from the system at construction and
// refreshed when the system reports a change.
IMPLEMENT_DYNAMIC(CCJFlatComboBox, CComboBox)

BEGIN_MESSAGE_MAP(CCJFlatComboBox, CComboBox)
ON_WM_MOUSEMOVE()
ON_WM_LBUTTONDOWN()
ON_WM_LBUTTONUP()
ON_WM_TIMER()
ON_WM_PAINT()
ON_CONTROL_REFLECT_EX(CBN_SETFOCUS, &CCJFlatComboBox::OnSetFocus)
ON_CONTROL_REFLECT_EX(CBN_KILLFOCUS, &CCJFlatComboBox::OnKillFocus)
ON_CONTROL_REFLECT_EX(CBN_EDITUPDATE, &CCJFlatComboBox::OnEditUpdate)
ON_WM_SYSCOLORCHANGE()
END_MESSAGE_MAP()

CCJFlatComboBox::CCJFlatComboBox()
    : m_nButtonWidth(::GetSystemMetrics(SM_CXHTHUMB)),
      m_clrHighlight(::GetSysColor(COLOR_BTNHIGHLIGHT)),
      m_clrShadow(::GetSysColor(COLOR_BTNSHADOW)) {}

// Draws frames only, through a DC of its own, so it can be called outside WM_PAINT and leaves the
// text and the arrow alone. The two colours are for the outer frame; the button's frame follows
// nState.
void CCJFlatComboBox::DrawCombo(int nState, COLORREF clrTopLeft, COLORREF clrBottomRight) {
    CRect rc;
    GetClientRect(&rc);
    CDC* pDC = GetDC();
    const BOOL enabled = IsWindowEnabled();
    pDC->Draw3dRect(&rc, clrTopLeft, clrBottomRight);
    rc.DeflateRect(1, 1);
    const COLORREF inner = enabled ? m_clrFace : m_clrHighlight;
    pDC->Draw3dRect(&rc, inner, inner);
    rc.DeflateRect(1, 1);
    CRect button = rc;
    button.left = button.right - m_nButtonWidth;
    pDC->Draw3dRect(&button, m_clrFace, m_clrFace);
    button.DeflateRect(1, 1);
    pDC->Draw3dRect(&button, m_clrFace, m_clrFace);
    if (enabled) {
        // Gives back the rows the deflate took but not the columns. With a 17-pixel button in a
        // 100 by 20 client area, the frame goes from (82,3)-(97,17) to (82,2)-(97,18).
        button.InflateRect(0, 1);
        if (nState == STATE_FLAT) {
            pDC->Draw3dRect(&button, m_clrHighlight, m_clrHighlight);
            // The second frame starts one pixel further left, which makes the left edge two pixels
            // thick.
            button.left -= 1;
            pDC->Draw3dRect(&button, m_clrHighlight, m_clrHighlight);
        } else if (nState == STATE_RAISED) {
            pDC->Draw3dRect(&button, m_clrHighlight, m_clrShadow);
        } else {
            // Pressed: the frame moves one pixel down and right and its light and dark sides swap,
            // so the button looks sunk.
            button.OffsetRect(1, 1);
            pDC->Draw3dRect(&button, m_clrShadow, m_clrHighlight);
        }
    }
    ReleaseDC(pDC);
}

void CCJFlatComboBox::DrawArrow() {
    CRect rc;
    GetClientRect(&rc);
    rc.DeflateRect(1, 1);
    rc.left = rc.right - m_nButtonWidth;
    const BOOL enabled = IsWindowEnabled();
    CDC* pDC = GetDC();
    pDC->FillSolidRect(&rc, enabled ? RGB(100, 100, 100) : RGB(200, 200, 200));
    const int w = rc.Width();
    // A triangle pointing down, sized from the button. For a button 17 wide with top 1 and bottom
    // 19, the corners are (4,8), (7,12) and (11,8), with x counted from the button's left edge.
    const POINT triangle[3] = {{rc.left + w / 4, (rc.top + rc.bottom) / 2 - 2},
                               {rc.left + w / 2 - 1, rc.top + (rc.bottom - rc.top) * 3 / 4 - 2},
                               {rc.left + w * 3 / 4 - 1, (rc.top + rc.bottom) / 2 - 2}};
    const COLORREF colour = enabled ? RGB(50, 50, 50) : RGB(120, 120, 120);
    CBrush brush(colour);
    CPen pen(PS_SOLID, 1, colour);
    CBrush* pOldBrush = pDC->SelectObject(&brush);
    CPen* pOldPen = pDC->SelectObject(&pen);
    pDC->Polygon(triangle, 3);
    // The old brush and pen go back first, because the local ones are destroyed on return and must
    // not still be selected in the DC.
    pDC->SelectObject(pOldBrush);
    pDC->SelectObject(pOldPen);
    ReleaseDC(pDC);
}

BOOL CCJFlatComboBox::PointerInside() const {
    CPoint pt;
    ::GetCursorPos(&pt);
    CRect rc;
    GetWindowRect(&rc);
    return rc.PtInRect(pt);
}

// Called on mouse moves and timer ticks. The timer keeps running while the pointer is inside or
// the focus is here, since a tick is what notices the pointer leaving; the other branches stop it.
void CCJFlatComboBox::TimerLogic() {
    if (m_bLBtnDown) {
        KillTimer(HOVER_TIMER);
        if (m_bPainted) {
            DrawCombo(STATE_PRESSED, m_clrShadow, m_clrHighlight);
            m_bPainted = FALSE;
        }
    } else if (PointerInside() || m_bHasFocus) {
        // Raised once, not at every tick.
        if (!m_bPainted) {
            m_bPainted = TRUE;
            DrawCombo(STATE_RAISED, m_clrShadow, m_clrHighlight);
        }
    } else {
        KillTimer(HOVER_TIMER);
        if (m_bPainted) {
            DrawCombo(STATE_FLAT, m_clrFace, m_clrFace);
            m_bPainted = FALSE;
        }
    }
}

void CCJFlatComboBox::OnMouseMove(UINT, CPoint) {
    // Setting a timer with the same id restarts it, so repeated moves do not pile up timers.
    SetTimer(HOVER_TIMER, 10);
    TimerLogic();
    Default();
}

void CCJFlatComboBox::OnLButtonDown(UINT, CPoint) {
    m_bLBtnDown = TRUE;
    Default();
}

void CCJFlatComboBox::OnLButtonUp(UINT, CPoint) {
    m_bLBtnDown = FALSE;
    Invalidate(TRUE);
    Default();
}

void CCJFlatComboBox::OnTimer(UINT_PTR nIDEvent) {
    if (nIDEvent == HOVER_TIMER)
        TimerLogic();
    else
        Default();
}

void CCJFlatComboBox::OnPaint() {
    // Strips the system's own edges, which the flat frames replace. Once they are gone the call
    // changes nothing, so later paints do not recalculate the frame.
    ModifyStyleEx(WS_EX_DLGMODALFRAME | WS_EX_CLIENTEDGE | WS_EX_STATICEDGE, 0, SWP_FRAMECHANGED);
    // The system paint comes first, as it would cover the arrow and frames if it ran after them.
    // The arrow's fill precedes DrawCombo because the button frames lie on top of it.
    Default();
    DrawArrow();
    if (PointerInside() || m_bHasFocus)
        DrawCombo(STATE_RAISED, m_clrShadow, m_clrHighlight);
    else
        DrawCombo(STATE_FLAT, m_clrFace, m_clrFace);
}

BOOL CCJFlatComboBox::OnSetFocus() {
    m_bHasFocus = TRUE;
    DrawCombo(STATE_RAISED, m_clrShadow, m_clrHighlight);
    // FALSE lets the parent window receive the notification too.
    return FALSE;
}

BOOL CCJFlatComboBox::OnKillFocus() {
    m_bHasFocus = FALSE;
    DrawCombo(STATE_FLAT, m_clrFace, m_clrFace);
    return FALSE;
}

BOOL CCJFlatComboBox::OnEditUpdate() {
    if (!m_bAutoComplete)
        return FALSE;
    CString text;
    GetWindowText(text);
    const int n = text.GetLength();
    const DWORD sel = GetEditSel();
    const bool validSel = sel != static_cast<DWORD>(CB_ERR);
    const int start = LOWORD(sel), end = HIWORD(sel);
    // A match replaces the edit text with the whole entry. Without one, the typed text and
    // selection are put back.
    if (SelectString(-1, text) == CB_ERR) {
        SetWindowText(text);
        if (validSel)
            SetEditSel(start, end);
    }
    // With the caret at the end, the completed part is selected so the next key overwrites it:
    // "Ro" completed to "Rock" has n = 2 and selects "ck". With the caret inside the text, the
    // selection stays where the user had it.
    if (end < n && validSel)
        SetEditSel(start, end);
    else
        SetEditSel(n, -1);
    return FALSE;
}

void CCJFlatComboBox::OnSysColorChange() {
    Default();
    m_clrHighlight = ::GetSysColor(COLOR_BTNHIGHLIGHT);
    m_clrShadow = ::GetSysColor(COLOR_BTNSHADOW);
    m_clrFace = ::GetSysColor(COLOR_BTNFACE);
}

// The settings path must already end in a backslash, as none is added: entry "Night" gives
// "PARAMS_Night.DAT" directly after it. Two dots in a row are refused anywhere in the name.
CString CCJFlatComboBox::ModeFilePath(const CSkinContext& skin, const CString& entry) {
    if (entry.IsEmpty() || entry.FindOneOf(L"\\/:") >= 0 || entry.Find(L"..") >= 0)
        return CString();
    return skin.m_strSettingsPath + L"PARAMS_" + entry + L".DAT";
}

void CCJFlatComboBox::DeleteSelectedMode() {
    const int index = GetCurSel();
    // Covers no selection (-1) and also the first entry, which cannot be deleted here.
    if (index <= 0)
        return;
    CString entry;
    // Read before DeleteString, after which the index would refer to the following entry.
    GetLBText(index, entry);
    if (entry.IsEmpty())
        return;
    if (AfxMessageBox(SkinContextOf(this).GetStringByKey(L"IDS_APPMODE_DELETE_PROMPT"), MB_YESNO) != IDYES)
        return;
    DeleteString(static_cast<UINT>(index));
    const CString path = ModeFilePath(SkinContextOf(this), entry);
    if (path.IsEmpty()) {
        LXLOG(L"[CCJFlatComboBox::DeleteSelectedMode] \"%s\" is not a plain file name; no file deleted\n",
              entry.GetString());
        return;
    }
    ::DeleteFileW(path);
}

BOOL CCJFlatComboBox::PreTranslateMessage(MSG* pMsg) {
    // TRUE ends the handling here, so Alt plus a character is not dispatched.
    if (pMsg->message == WM_SYSCHAR)
        return TRUE;
    // The key is still passed on to the base class afterwards, so an edit field also acts on it.
    if (pMsg->message == WM_KEYDOWN && pMsg->wParam == VK_DELETE)
        DeleteSelectedMode();
    return CComboBox::PreTranslateMessage(pMsg);
}
