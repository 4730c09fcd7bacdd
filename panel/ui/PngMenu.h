// The notification-area icon's owner-drawn pop-up menu: each entry an
// optional image and a text, white on black with a grey highlight.
#pragma once

#include <afxwin.h>

#include "SkinContext.h"

#include <gdiplus.h>

#include <map>

class CPngMenu : public CMenu {
public:
    // The entries measure their texts in the context's language.
    explicit CPngMenu(const CSkinContext& skin) : m_skin(skin) {}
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
    const CSkinContext& m_skin;
    std::map<int, Entry*> m_entries;
    int m_nEntryCount = 0;
};
