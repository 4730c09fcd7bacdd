// The small translucent list shown in the middle of the screen for a hot
// key: pick a choice by mouse or keyboard; left alone it fades away, and
// another function's hot key closes it for that function's list.
#pragma once

#include "SkinDialog.h"

#include <memory>
#include <vector>

class CxSkinListBox;

class CPopupListDlg : public CSkinDialog {
public:
    enum { IDLE_TIMER = 1, FADE_TIMER = 2 };
    struct Entry {
        CString text;
        int flags;
    };

    explicit CPopupListDlg(CWnd* pParent);
    ~CPopupListDlg() override;

    void AddItem(LPCWSTR text, int nFlags);
    int SetCurSel(int nIndex);
    int GetCurSel() const { return m_nSel; }

    BOOL OnInitDialog() override;
    void OnOK() override;
    BOOL PreTranslateMessage(MSG* pMsg) override;

    // The hot-key function a key press stands for, -1 for none.
    typedef int (*PFN_FIND_HOT_KEY_FUNCTION)(int key);
    // Where every list looks a pressed key up; while none is set, no key
    // ends a list.
    static void SetHotKeyLookup(PFN_FIND_HOT_KEY_FUNCTION pfn);

    int m_nFunctionId = -1;
    BYTE m_nAlpha = 255;
    int m_nGrace = 0;
    int m_nMaxRows = 10;
    int m_nSel = -1;
    std::vector<Entry> m_entries;
    std::unique_ptr<CxSkinListBox> m_pList;

protected:
    void OnDestroy();
    void OnTimer(UINT_PTR nIDEvent);
    void OnVScroll(UINT nSBCode, UINT nPos, CScrollBar* pScrollBar);
    void OnListSelChange();
    void OnListChosen() { OnOK(); }
    void OnMove(int x, int y);
    void OnMoving(UINT nSide, LPRECT lpRect);

private:
    void LayOut();
    void RestoreOpacity();
    void Idle(int grace, UINT period);

    DECLARE_MESSAGE_MAP()
};
