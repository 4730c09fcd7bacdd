// The list a skinned combo box drops below its face: ordinary rows under a
// block of command rows, closed by a choice, Enter, Escape or focus loss.
#pragma once

#include "SkinListBox.h"

#define WM_DROPLIST_SELECT  (WM_USER + 0x32)
#define WM_DROPLIST_COMMAND (WM_USER + 0x33)
#define WM_DROPLIST_CLOSED  (WM_USER + 0x34)

class CxSkinDropList : public CxSkinListBox {
    DECLARE_DYNAMIC(CxSkinDropList)
public:
    ~CxSkinDropList() override;

    BOOL Create(CWnd* pOwner, int nWidth, int nHeight);
    BOOL AddCommandItem(DWORD_PTR value, LPCWSTR text);
    int GetCount() const override;
    void Refresh() override {}
    BOOL PreTranslateMessage(MSG* pMsg) override;

    int GetCommandCount() const { return static_cast<int>(m_commands.size()); }
    int GetOrdinaryCount() const { return CxSkinListBox::GetCount(); }

    int m_nHotCommand = -1;
    std::vector<std::unique_ptr<CSkinListItem>> m_commands;

protected:
    void OnPaint();
    void OnMouseMove(UINT nFlags, CPoint point);
    void OnLButtonDown(UINT nFlags, CPoint point);
    void OnKillFocus(CWnd* pNewWnd);
    void OnShowWindow(BOOL bShow, UINT nStatus);
    void OnKeyDown(UINT nChar, UINT nRepCnt, UINT nFlags);

private:
    void HideAndRepaintBeneath();
    void PlaceRow(CSkinListItem* p, int& y);
    void Post(UINT message, WPARAM wParam) const;

    DECLARE_MESSAGE_MAP()
};
