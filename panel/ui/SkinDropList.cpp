// The drop list of the skinned combo box.
#include "SkinDropList.h"

#include "MySlider.h"

#include <algorithm>

// Runs a popup window that shows command rows, a separator and ordinary rows in one scrolling
// column. Showing it rebuilds the background and takes the focus; painting then gives each row its
// rectangle, and the mouse handlers test against those rectangles. The arrow keys move through
// both blocks by way of m_nHot and m_nHotCommand, where the handlers set one and put the other at
// -1. Hiding sends WM_DROPLIST_CLOSED at once, while a choice is posted, so the owner hears of the
// closing first and of the choice afterwards.
IMPLEMENT_DYNAMIC(CxSkinDropList, CxSkinListBox)

BEGIN_MESSAGE_MAP(CxSkinDropList, CxSkinListBox)
ON_WM_PAINT()
ON_WM_MOUSEMOVE()
ON_WM_LBUTTONDOWN()
ON_WM_KILLFOCUS()
ON_WM_SHOWWINDOW()
ON_WM_KEYDOWN()
END_MESSAGE_MAP()

CxSkinDropList::~CxSkinDropList() = default;

BOOL CxSkinDropList::Create(CWnd* pOwner, int nWidth, int nHeight) {
    return CreateEx(WS_EX_TOOLWINDOW, AfxRegisterWndClass(0), L"Combo_DropList", WS_POPUP, 0, 0, nWidth, nHeight,
                    pOwner->GetSafeHwnd(), nullptr);
}

// A value or a text already in use, compared without regard to case, is refused. The row takes its
// fonts, colours and images from the list as they are now, so those are set first.
BOOL CxSkinDropList::AddCommandItem(DWORD_PTR value, LPCWSTR text) {
    for (const std::unique_ptr<CSkinListItem>& p : m_commands)
        if (p->dwCommandData == value || p->strText.CompareNoCase(text) == 0)
            return FALSE;
    std::unique_ptr<CSkinListItem> p = NewRow(text, nullptr);
    p->dwCommandData = value;
    m_commands.push_back(std::move(p));
    return TRUE;
}

// The separator counts as a row only when it has rows on both sides: 2 commands and 3 ordinary
// rows give 6, 2 commands alone give 2. The base class derives the scroll range from this number.
int CxSkinDropList::GetCount() const {
    const int ordinary = GetOrdinaryCount(), commands = GetCommandCount();
    return ordinary + commands + (ordinary && commands ? 1 : 0);
}

void CxSkinDropList::Post(UINT message, WPARAM wParam) const {
    if (m_pOwner)
        m_pOwner->PostMessage(message, wParam, reinterpret_cast<LPARAM>(m_hWnd));
}

BOOL CxSkinDropList::PreTranslateMessage(MSG* pMsg) {
    if (pMsg->message == WM_KEYDOWN && pMsg->hwnd == m_hWnd) {
        if (pMsg->wParam == VK_RETURN) {
            // Hiding comes first, so the owner handles WM_DROPLIST_CLOSED while m_nSel still holds
            // the earlier choice.
            ShowWindow(SW_HIDE);
            if (m_nHot >= 0 && m_nHot < GetOrdinaryCount()) {
                m_nSel = m_nHot;
                Post(WM_DROPLIST_SELECT, 1);
            } else if (m_nHotCommand >= 0 && m_nHotCommand < GetCommandCount()) {
                Post(WM_DROPLIST_COMMAND, m_commands[m_nHotCommand]->dwCommandData);
            }
        } else if (pMsg->wParam == VK_ESCAPE) {
            ShowWindow(SW_HIDE);
        }
    }
    // This passes over the base list's own key handling, which would swallow the arrow keys before
    // OnKeyDown gets them.
    return CWnd::PreTranslateMessage(pMsg);
}

// Rows partly in view keep their full size, and rows outside get zero size, which the hit tests
// skip. With the top at 2 and rows of 20, a row at y = -17 still shows one line and a row at -18
// shows none. y advances either way, so later rows keep their places.
void CxSkinDropList::PlaceRow(CSkinListItem* p, int& y) {
    p->x = m_rcRows.left;
    p->y = y;
    if (m_rcRows.top - m_nItemHeight < y && y < m_rcRows.bottom) {
        p->width = m_nRowWidth;
        p->height = m_nItemHeight;
    } else {
        p->width = p->height = 0;
    }
    y += m_nItemHeight;
}

void CxSkinDropList::OnPaint() {
    CPaintDC dc(this);
    if (!m_pBgDC)
        return;
    CRect client;
    GetClientRect(&client);
    CDC mem;
    mem.CreateCompatibleDC(&dc);
    CBitmap bmp;
    bmp.CreateCompatibleBitmap(&dc, std::max(1, client.Width()), std::max(1, client.Height()));
    HGDIOBJ old = mem.SelectObject(bmp.GetSafeHandle());
    mem.BitBlt(0, 0, client.Width(), client.Height(), m_pBgDC.get(), 0, 0, SRCCOPY);
    ClearTools();
    int y = m_rcRows.top - m_nScrollOffset;
    for (size_t i = 0; i < m_commands.size(); ++i) {
        CSkinListItem* p = m_commands[i].get();
        PlaceRow(p, y);
        if (p->height)
            p->Draw(&mem, static_cast<int>(i) == m_nHotCommand);
    }
    if (!m_rows.empty()) {
        if (!m_commands.empty()) {
            CSkinListItem separator;
            PlaceRow(&separator, y);
            if (separator.height)
                separator.Draw(&mem, FALSE);
        }
        for (size_t i = 0; i < m_rows.size(); ++i) {
            CSkinListItem* p = m_rows[i].get();
            PlaceRow(p, y);
            if (p->height) {
                p->Draw(&mem, static_cast<int>(i) == m_nHot);
                AddTool(p);
            }
        }
    } else if (!m_strEmptyText.IsEmpty()) {
        const std::unique_ptr<CSkinListItem> p = NewRow(m_strEmptyText, nullptr);
        PlaceRow(p.get(), y);
        if (p->height)
            p->Draw(&mem, FALSE);
    }
    Present(&dc, &mem);
    mem.SelectObject(old);
}

void CxSkinDropList::OnMouseMove(UINT, CPoint point) {
    if (m_rcRows.PtInRect(point)) {
        const int hotBefore = m_nHot, commandBefore = m_nHotCommand;
        bool changed = false;
        for (size_t i = 0; i < m_rows.size() && !changed; ++i) {
            CSkinListItem* p = m_rows[i].get();
            // bHighlighted is set by the last drawing, so the row already lit is left alone; a
            // disabled row leaves the highlight where it was.
            if (p->height > 0 && p->GetRect().PtInRect(point) && !p->bHighlighted && p->bEnabled) {
                m_nHot = static_cast<int>(i);
                m_nHotCommand = -1;
                changed = true;
            }
        }
        for (size_t i = 0; i < m_commands.size() && !changed; ++i) {
            CSkinListItem* p = m_commands[i].get();
            if (p->height > 0 && p->GetRect().PtInRect(point) && !p->bHighlighted) {
                m_nHotCommand = static_cast<int>(i);
                m_nHot = -1;
                changed = true;
            }
        }
        if (changed && (hotBefore != m_nHot || commandBefore != m_nHotCommand))
            InvalidateRect(&m_rcRows, FALSE);
    }
    Default();
}

void CxSkinDropList::HideAndRepaintBeneath() {
    ShowWindow(SW_HIDE);
    // What lay under the list is repainted before the owner hears of the
    // choice.
    MSG msg;
    // A NULL window takes the paints of every window of this thread, and the loop ends once none
    // is pending.
    while (::PeekMessageW(&msg, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE))
        ::DispatchMessageW(&msg);
}

void CxSkinDropList::OnLButtonDown(UINT, CPoint point) {
    if (m_rcRows.PtInRect(point)) {
        for (size_t i = 0; i < m_rows.size(); ++i) {
            CSkinListItem* p = m_rows[i].get();
            if (!p->HitTest(point))
                continue;
            if (!p->bEnabled)
                break;
            HideAndRepaintBeneath();
            m_nSel = static_cast<int>(i);
            Post(WM_DROPLIST_SELECT, 1);
            return;
        }
        for (const std::unique_ptr<CSkinListItem>& p : m_commands) {
            if (!p->HitTest(point))
                continue;
            HideAndRepaintBeneath();
            Post(WM_DROPLIST_COMMAND, p->dwCommandData);
            return;
        }
    }
    Default();
}

void CxSkinDropList::OnKillFocus(CWnd*) {
    Default();
    ShowWindow(SW_HIDE);
}

void CxSkinDropList::OnShowWindow(BOOL bShow, UINT) {
    Default();
    if (!bShow) {
        if (m_pOwner)
            m_pOwner->SendMessage(WM_DROPLIST_CLOSED, 0, reinterpret_cast<LPARAM>(m_hWnd));
        return;
    }
    // With command rows nothing is lit at first, so the first Down goes to the top command;
    // otherwise the list opens at the selection and Layout scrolls to it.
    m_nHot = m_commands.empty() ? m_nSel : -1;
    m_nHotCommand = -1;
    FreeBackground();
    Layout();
    SetFocus();
}

void CxSkinDropList::OnKeyDown(UINT nChar, UINT, UINT) {
    const int commands = GetCommandCount(), ordinary = GetOrdinaryCount();
    const int before = m_nHot, commandBefore = m_nHotCommand;
    auto nextEnabled = [&](int from, int dir) {
        for (int i = from + dir; i >= 0 && i < ordinary; i += dir)
            if (m_rows[i]->bEnabled)
                return i;
        return from;
    };
    if (nChar == VK_UP) {
        if (m_nHot > 0) {
            m_nHot = nextEnabled(m_nHot, -1);
            if (m_nItemHeight * m_nHot < m_nScrollOffset)
                m_nScrollOffset = m_nItemHeight * m_nHot;
        } else if (m_nHot == 0 && commands) {
            m_nHot = -1;
            m_nHotCommand = commands - 1;
        } else if (m_nHot < 0 && m_nHotCommand > 0) {
            --m_nHotCommand;
        }
    } else if (nChar == VK_DOWN) {
        // From nothing lit, Down runs through the commands and then enters the ordinary rows at 0;
        // Up from row 0 goes back to the last command.
        if (m_nHot < 0 && m_nHotCommand < commands - 1) {
            ++m_nHotCommand;
        } else if (m_nHot < 0 && ordinary) {
            m_nHot = 0;
            m_nHotCommand = -1;
        } else if (m_nHot >= 0) {
            m_nHot = nextEnabled(m_nHot, 1);
            // Command rows and the separator lie above the ordinary rows.
            const int needed = (m_nHot + commands + (commands ? 1 : 0) + 1) * m_nItemHeight - m_rcRows.Height();
            // Row 4 under 2 commands, with rows of 20 in an area of 100, needs (4 + 2 + 1 + 1) *
            // 20 - 100 = 60; an offset already beyond that stays.
            m_nScrollOffset = std::max(m_nScrollOffset, needed);
        }
    }
    if (before != m_nHot || commandBefore != m_nHotCommand) {
        m_nScrollOffset = std::clamp(m_nScrollOffset, 0, ScrollMax());
        ScrollBarTo(ScrollMax() - m_nScrollOffset);
        InvalidateRect(&m_rcRows, FALSE);
    }
    Default();
}
