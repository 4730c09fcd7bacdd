// The notification-area icon's owner-drawn pop-up menu: each entry an
// optional image and a text, white on black with a grey highlight.
#pragma once

#include <afxwin.h>

#include <gdiplus.h>

#include <map>

class CPngMenu : public CMenu {
public:
    CPngMenu() = default;
    ~CPngMenu() override;

    // Appends an owner-drawn entry; the menu keeps the image pointer but not
    // the image, which the caller frees.
    void AppendMenuItem(UINT nID, Gdiplus::Image* pImage, const CString& text);

    void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) override;
    void MeasureItem(LPMEASUREITEMSTRUCT lpMeasureItemStruct) override;

    struct Entry {
        Gdiplus::Image* pImage;
        CString text;
    };

private:
    std::map<int, Entry*> m_entries;
    int m_nEntryCount = 0;
};
