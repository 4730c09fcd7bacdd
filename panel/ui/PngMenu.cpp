// Owner-drawn image menu: measuring and drawing of its entries.
#include "PngMenu.h"

#include "SkinContext.h"

namespace {

// The width of the text in the menu font, on a DC of our own.
int MenuTextWidth(const CString& text) {
    HDC hdc = ::CreateCompatibleDC(nullptr);
    if (hdc == nullptr)
        return 0;
    NONCLIENTMETRICSW metrics{};
    // Windows reads cbSize to tell which layout of the structure it is given, so it has to be set
    // before the call. If the call fails, font stays null and the text is measured in the DC's
    // default font.
    metrics.cbSize = sizeof metrics;
    HFONT font = nullptr;
    if (::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
        font = ::CreateFontIndirectW(&metrics.lfMenuFont);
    HGDIOBJ old = font ? ::SelectObject(hdc, font) : nullptr;
    SIZE size{};
    ::GetTextExtentPoint32W(hdc, text, text.GetLength(), &size);
    // A font still selected into a DC can't be deleted, so the old one goes back first.
    if (font) {
        ::SelectObject(hdc, old);
        ::DeleteObject(font);
    }
    ::DeleteDC(hdc);
    return size.cx;
}

}  // namespace

CPngMenu::~CPngMenu() {
    for (auto& [number, entry] : m_entries)
        delete entry;
    m_entries.clear();
    DestroyMenu();
}

void CPngMenu::AppendMenuItem(UINT nID, Gdiplus::Image* pImage, const CString& text) {
    // The entry's address becomes the item data that MeasureItem and DrawItem cast back, so it
    // must stay put for as long as the menu has the item. m_entries owns it, and the destructor
    // frees it.
    auto* entry = new Entry{pImage, text};
    m_entries[m_nEntryCount++] = entry;
    AppendMenu(MF_OWNERDRAW, nID, reinterpret_cast<LPCWSTR>(entry));
}

void CPngMenu::MeasureItem(LPMEASUREITEMSTRUCT lpMIS) {
    auto* entry = reinterpret_cast<Entry*>(lpMIS->itemData);
    if (entry == nullptr) {
        lpMIS->itemWidth = 0;
        lpMIS->itemHeight = 20;
        return;
    }
    // Without an image the entry is 24 high and as wide as its text. A 16 by 16 image gives a
    // height of 20 and a width of 20 plus the text.
    UINT imageWidth = 0, imageHeight = 20;
    if (entry->pImage && entry->pImage->GetWidth() != 0) {
        imageWidth = entry->pImage->GetWidth() + 4;
        imageHeight = entry->pImage->GetHeight();
    }
    UINT width = imageWidth + static_cast<UINT>(MenuTextWidth(entry->text));
    if (m_skin.m_nLanguageId == LANG_KOREAN)
        width += 30;
    lpMIS->itemWidth = width;
    lpMIS->itemHeight = imageHeight + 4;
}

void CPngMenu::DrawItem(LPDRAWITEMSTRUCT lpDIS) {
    auto* entry = reinterpret_cast<Entry*>(lpDIS->itemData);
    if (entry == nullptr)
        return;
    const bool selected = (lpDIS->itemState & ODS_SELECTED) && (lpDIS->itemAction & (ODA_DRAWENTIRE | ODA_SELECT));
    CDC* pDC = CDC::FromHandle(lpDIS->hDC);
    CRect item(lpDIS->rcItem);
    pDC->FillSolidRect(&item, RGB(0, 0, 0));
    if (selected)
        pDC->FillSolidRect(&item, RGB(170, 170, 170));

    // The inset of 2 above and below uses up the 4 that MeasureItem adds to the height. In an item
    // starting at x 0, a 16 wide image is drawn at 5 and its text starts at 26.
    CRect content = item;
    content.DeflateRect(2, 2);
    content.left += 3;
    CRect text = content;
    if (entry->pImage) {
        Gdiplus::Graphics g(lpDIS->hDC);
        g.DrawImage(entry->pImage, content.left, content.top, static_cast<INT>(entry->pImage->GetWidth()),
                    static_cast<INT>(entry->pImage->GetHeight()));
        text.left += static_cast<LONG>(entry->pImage->GetWidth()) + 5;
    } else {
        text.left += 5;
    }
    pDC->SetBkMode(TRANSPARENT);
    pDC->SetTextColor(selected ? RGB(0, 0, 0) : RGB(255, 255, 255));
    ::DrawTextW(lpDIS->hDC, entry->text, entry->text.GetLength(), &text, DT_VCENTER | DT_SINGLELINE);
}
