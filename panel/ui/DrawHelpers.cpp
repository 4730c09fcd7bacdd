// GDI+ drawing helpers, number parsing and system folders.
#include "DrawHelpers.h"

#include "LxLog.h"
#include "SkinContext.h"

#include <memory>

namespace {

// Holds the result for GetWindowsVersionClassCached. 20 is both the start value and the class of
// an unlisted system, so the cache counts as filled only once it holds something else.
int g_nVersionClass = 20;

const wchar_t kShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

}  // namespace

void DrawImageAt(Gdiplus::Graphics& g, Gdiplus::Image* pImage, int x, int y) {
    if (pImage != nullptr)
        g.DrawImage(pImage, x, y, static_cast<int>(pImage->GetWidth()), static_cast<int>(pImage->GetHeight()));
}

// Stretches an image sideways while its ends keep their width: the left and right caps are copied
// at leftCap and rightCap pixels and the middle absorbs the difference. The height is scaled to
// the target in every case. The target and the image both have to be at least as wide as the two
// caps together.
void DrawImageThreePart(Gdiplus::Graphics* pGraphics, Gdiplus::Image* pImage, int left, int top, int right, int bottom,
                        BOOL bThreePart, int leftCap, int rightCap) {
    if (pGraphics == nullptr || pImage == nullptr)
        return;
    const int w = right - left;
    const int h = bottom - top;
    const int iw = static_cast<int>(pImage->GetWidth());
    const int ih = static_cast<int>(pImage->GetHeight());
    if (w == iw || !bThreePart) {
        pGraphics->DrawImage(pImage, left, top, w, h);
        return;
    }
    pGraphics->DrawImage(pImage, Gdiplus::Rect(left, top, leftCap, h), 0, 0, leftCap, ih, Gdiplus::UnitPixel);
    const int middle = w - leftCap - rightCap;
    // A wider target stretches the whole source middle; a narrower one takes just as many source
    // pixels as it shows, so the pattern is cropped, not squeezed. With caps of 10 and an image
    // 100 wide, a target of 150 stretches 80 pixels to 130, while a target of 60 copies 40 pixels
    // to 40.
    const int sourceMiddle = w > iw ? iw - leftCap - rightCap : middle;
    pGraphics->DrawImage(pImage, Gdiplus::Rect(left + leftCap, top, middle, h), leftCap, 0, sourceMiddle, ih,
                         Gdiplus::UnitPixel);
    pGraphics->DrawImage(pImage, Gdiplus::Rect(left + w - rightCap, top, rightCap, h), iw - rightCap, 0, rightCap, ih,
                         Gdiplus::UnitPixel);
}

void DrawImageAspectFit(Gdiplus::Graphics* pGraphics, Gdiplus::Image* pImage, RECT rc,
                        Gdiplus::ImageAttributes* pAttributes) {
    if (pGraphics == nullptr || pImage == nullptr)
        return;
    const int iw = static_cast<int>(pImage->GetWidth());
    const int ih = static_cast<int>(pImage->GetHeight());
    if (iw == 0 || ih == 0)
        return;
    const int rw = rc.right - rc.left;
    const int rh = rc.bottom - rc.top;
    Gdiplus::Rect target;
    // Compares the aspect ratios by cross-multiplying in 64 bits, which avoids the rounding of a
    // division. True means the height is the limit: a 200x100 image in a 300x100 target gives
    // 20000 < 30000, so it is drawn 200 wide and starts 50 pixels in.
    if (static_cast<long long>(rh) * iw < static_cast<long long>(ih) * rw) {
        int width = iw * rh / ih;
        target = Gdiplus::Rect(rc.left + (rw - width) / 2, rc.top, width, rh);
    } else {
        int height = ih * rw / iw;
        target = Gdiplus::Rect(rc.left, rc.top + (rh - height) / 2, rw, height);
    }
    if (pAttributes)
        pGraphics->DrawImage(pImage, target, 0, 0, iw, ih, Gdiplus::UnitPixel, pAttributes);
    else
        pGraphics->DrawImage(pImage, target);
}

// Draws the text into a transparent bitmap the size of rc and lays that over the target, so text
// outside rc is cut off.
void DrawStringViaBitmap(Gdiplus::Graphics* pGraphics, const CString& text, RECT rc, Gdiplus::Font* pFont,
                         Gdiplus::StringFormat* pFormat, Gdiplus::Brush* pBrush) {
    const int w = rc.right - rc.left;
    const int h = rc.bottom - rc.top;
    if (pGraphics == nullptr || w <= 0 || h <= 0)
        return;
    auto bitmap = std::make_unique<Gdiplus::Bitmap>(w, h, PixelFormat32bppARGB);
    {
        // The inner scope ends this Graphics before the bitmap is used as a source. Single-bit
        // glyph pixels are either set or absent, so no smoothed edges are blended into the
        // background.
        Gdiplus::Graphics g(bitmap.get());
        g.SetTextRenderingHint(Gdiplus::TextRenderingHintSingleBitPerPixelGridFit);
        g.DrawString(text, text.GetLength(), pFont,
                     Gdiplus::RectF(0, 0, static_cast<Gdiplus::REAL>(w), static_cast<Gdiplus::REAL>(h)), pFormat,
                     pBrush);
    }
    pGraphics->DrawImage(bitmap.get(), rc.left, rc.top, w, h);
}

// Fractions of a pixel are cut off, and extraWidth is added to the width alone. The unnamed int
// has no effect.
SIZE MeasureStringSize(Gdiplus::Graphics* pGraphics, const CString& text, Gdiplus::Font* pFont, int, int extraWidth) {
    Gdiplus::RectF bounds;
    pGraphics->MeasureString(text, text.GetLength(), pFont, Gdiplus::PointF(0, 0), &bounds);
    return SIZE{static_cast<LONG>(bounds.Width) + extraWidth, static_cast<LONG>(bounds.Height)};
}

void DrawStringAt(Gdiplus::Graphics* pGraphics, int x, int y, const CString& text, Gdiplus::Font* pFont,
                  Gdiplus::Brush* pBrush) {
    // The 20 extra pixels keep the layout rectangle wider than the measured text, whose width was
    // rounded down, so the last word does not wrap or get clipped.
    SIZE size = MeasureStringSize(pGraphics, text, pFont, 0, 20);
    Gdiplus::StringFormat format;
    format.SetAlignment(Gdiplus::StringAlignmentNear);
    DrawStringViaBitmap(pGraphics, text, RECT{x, y, x + size.cx, y + size.cy}, pFont, &format, pBrush);
}

// Works on its own copy of the text. An empty field between delimiters counts as 0, but a trailing
// delimiter adds nothing: "1,,2" gives 1, 0, 2 and "1,2," gives 1, 2.
void SplitNumberList(CString text, wchar_t delimiter, CArray<int, int>& numbers) {
    while (!text.IsEmpty()) {
        int pos = text.Find(delimiter);
        if (pos < 0)
            break;
        numbers.Add(_wtoi(text.Left(pos)));
        text = text.Mid(pos + 1);
    }
    if (!text.IsEmpty())
        numbers.Add(_wtoi(text));
}

// A count other than two gives the origin, not a partly filled point.
POINT ParsePointValue(const CString& text) {
    CArray<int, int> n;
    SplitNumberList(text, L',', n);
    return n.GetSize() == 2 ? POINT{n[0], n[1]} : POINT{0, 0};
}

RECT ParseRectValue(const CString& text) {
    CArray<int, int> n;
    SplitNumberList(text, L',', n);
    return n.GetSize() == 4 ? RECT{n[0], n[1], n[2], n[3]} : RECT{0, 0, 0, 0};
}

// Needs exactly three numbers, otherwise the colour is white. Components are masked, not clamped,
// so 256 becomes 0.
COLORREF ParseColorValue(const CString& text) {
    CArray<int, int> n;
    SplitNumberList(text, L',', n);
    if (n.GetSize() != 3)
        return RGB(255, 255, 255);
    return RGB(n[0] & 0xFF, n[1] & 0xFF, n[2] & 0xFF);
}

CString GetMyDocumentsFolder() {
    wchar_t value[MAX_PATH] = {};
    HKEY hKey = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, KEY_READ, &hKey) == ERROR_SUCCESS) {
        DWORD type = 0;
        // One character is held back for the terminator written below, because a registry string
        // may be stored without one.
        DWORD size = sizeof value - sizeof(wchar_t);
        if (::RegQueryValueExW(hKey, L"Personal", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) !=
                ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ))
            value[0] = L'\0';
        else
            value[size / sizeof(wchar_t)] = L'\0';
        ::RegCloseKey(hKey);
    }
    CString text(value);
    // Expands the first %NAME% of the path: "%USERPROFILE%\Documents" becomes the variable's
    // value, then "\Documents", then a closing backslash. A path without a percent sign just gets
    // the backslash.
    int first = text.Find(L'%');
    if (text.IsEmpty() || first < 0)
        return text + L"\\";
    int second = text.Find(L'%', first + 1);
    if (second > first) {
        wchar_t expanded[MAX_PATH] = {};
        DWORD n = ::GetEnvironmentVariableW(text.Mid(first + 1, second - first - 1), expanded, MAX_PATH);
        if (n > 0 && n < MAX_PATH)
            return CString(expanded) + text.Mid(second + 1) + L"\\";
    }
    return text;
}

int GetWindowsVersionClass() {
    const OSVERSIONINFOW vi = QueryWindowsVersion();
    if (vi.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS && vi.dwMajorVersion == 4) {
        if (vi.dwMinorVersion == 0)
            return 0;
        // Windows 98 is 4.10, and its second edition is told apart by the A in the service pack
        // string.
        if (vi.dwMinorVersion == 10)
            return vi.szCSDVersion[1] == L'A' ? 2 : 1;
        if (vi.dwMinorVersion == 90)
            return 3;
    } else if (vi.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        if (vi.dwMajorVersion <= 4)
            return 4;
        if (vi.dwMajorVersion == 5)
            return vi.dwMinorVersion == 0 ? 5 : 6;
        // Major version 6 runs from Vista to 8.1, all one class here.
        if (vi.dwMajorVersion == 6)
            return 7;
    }
    return 20;
}

int GetWindowsVersionClassCached() {
    // A class of 20 is asked for again at each call, because it looks the same as an unfilled
    // cache.
    if (g_nVersionClass == 20)
        g_nVersionClass = GetWindowsVersionClass();
    return g_nVersionClass;
}
