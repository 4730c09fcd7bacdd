// Skin image loading, alpha and three-part drawing, and text conversions.
#include "SkinImage.h"

#include "SkinContext.h"

namespace {

// The colour matrix of alpha drawing: the identity, with the alpha factor in
// its fourth diagonal cell written before each drawing. UI thread only.
Gdiplus::ColorMatrix g_alphaMatrix = {{
    {1, 0, 0, 0, 0},
    {0, 1, 0, 0, 0},
    {0, 0, 1, 0, 0},
    {0, 0, 0, 1, 0},
    {0, 0, 0, 0, 1},
}};

// Loads skin pictures through GDI+, draws them faded or in three parts, and converts text between
// a code page and UTF-16. DrawImageEx settles the alpha once and then draws either the whole
// picture or three slices through DrawPart, which takes a full-height slice of the source in
// pixels and stretches it into the target. The conversions first ask for the length and then fill
// a buffer made for it; the overloads without a code page use CP_ACP.
void DrawPart(Gdiplus::Graphics* g, Gdiplus::Image* image, int x, int y, int w, int h, int sx, int sw, int sh,
              Gdiplus::ImageAttributes* attr) {
    g->DrawImage(image, Gdiplus::Rect(x, y, w, h), sx, 0, sw, sh, Gdiplus::UnitPixel, attr);
}

}  // namespace

Gdiplus::Bitmap* LoadImageFile(const CString& path) {
    if (path.IsEmpty())
        return nullptr;
    auto* bitmap = new Gdiplus::Bitmap(path.GetString());
    // The GDI+ constructor reports a failure only through its status, so an unreadable file still
    // gives an object, which has to be deleted here. A bitmap that loads keeps its file open for
    // as long as it lives.
    if (bitmap->GetLastStatus() != Gdiplus::Ok) {
        delete bitmap;
        return nullptr;
    }
    return bitmap;
}

std::unique_ptr<Gdiplus::Bitmap> LoadSkinBitmap(const CSkinContext& skin, LPCWSTR name) {
    return std::unique_ptr<Gdiplus::Bitmap>(LoadImageFile(skin.SkinFilePath(name)));
}

void DrawImageEx(Gdiplus::Graphics* pGraphics, Gdiplus::Image* pImage, int left, int top, int right, int bottom,
                 int nTransparency, BOOL bHalfAlpha, BOOL bThreePart, int leftCap, int rightCap) {
    if (pGraphics == nullptr || pImage == nullptr)
        return;
    const int width = right - left;
    const int height = bottom - top;
    const int iw = static_cast<int>(pImage->GetWidth());
    const int ih = static_cast<int>(pImage->GetHeight());

    float alpha = bHalfAlpha ? 0.5f : 1.0f;
    const bool plain = !bHalfAlpha && nTransparency < 1;
    // The two fades multiply: nTransparency 40 with bHalfAlpha gives 60 * 0.5 / 100 = 0.3. Zero or
    // less adds no fade.
    if (nTransparency > 0)
        alpha = static_cast<float>(100 - nTransparency) * alpha / 100.0f;
    Gdiplus::ImageAttributes attributes;
    Gdiplus::ImageAttributes* attr = nullptr;
    if (!plain) {
        g_alphaMatrix.m[3][3] = alpha;
        attributes.SetColorMatrix(&g_alphaMatrix, Gdiplus::ColorMatrixFlagsDefault, Gdiplus::ColorAdjustTypeBitmap);
        attr = &attributes;
    }

    // A picture 30 wide with caps of 10, drawn 100 wide, gives parts of 10, 80 and 10, the middle
    // stretched from 10 source pixels. At equal widths a single drawing gives the same result.
    if (bThreePart && width != iw) {
        DrawPart(pGraphics, pImage, left, top, leftCap, height, 0, leftCap, ih, attr);
        DrawPart(pGraphics, pImage, left + leftCap, top, width - leftCap - rightCap, height, leftCap,
                 iw - leftCap - rightCap, ih, attr);
        DrawPart(pGraphics, pImage, left + width - rightCap, top, rightCap, height, iw - rightCap, rightCap, ih, attr);
        return;
    }
    if (attr == nullptr) {
        pGraphics->DrawImage(pImage, left, top, width, height);
        return;
    }
    DrawPart(pGraphics, pImage, left, top, width, height, 0, iw, ih, attr);
}

wchar_t* AnsiToWideAlloc(const char* text, UINT codePage) {
    if (text == nullptr || *text == '\0')
        return nullptr;
    // A length of -1 makes the count include the terminator: "abc" gives 4.
    int n = ::MultiByteToWideChar(codePage, 0, text, -1, nullptr, 0);
    if (n <= 0)
        return nullptr;
    auto* out = new wchar_t[static_cast<size_t>(n)];
    if (::MultiByteToWideChar(codePage, 0, text, -1, out, n) <= 0) {
        delete[] out;
        return nullptr;
    }
    return out;
}

wchar_t* AnsiToWideAlloc(const char* text) {
    return AnsiToWideAlloc(text, CP_ACP);
}

char* WideToAnsiAlloc(const wchar_t* text, UINT codePage) {
    if (text == nullptr || *text == L'\0')
        return nullptr;
    int n = ::WideCharToMultiByte(codePage, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return nullptr;
    auto* out = new char[static_cast<size_t>(n) + 1];
    if (::WideCharToMultiByte(codePage, 0, text, -1, out, n, nullptr, nullptr) <= 0) {
        delete[] out;
        return nullptr;
    }
    out[n] = '\0';
    return out;
}

char* WideToAnsiAlloc(const wchar_t* text) {
    return WideToAnsiAlloc(text, CP_ACP);
}

// GDI+ multiplies the colour as a row vector, so each row is one source channel's share in the
// results: pure red 255 becomes 76 in all three.
const Gdiplus::ColorMatrix& GreyscaleMatrix() {
    static const Gdiplus::ColorMatrix matrix = {{
        {0.299f, 0.299f, 0.299f, 0.0f, 0.0f},
        {0.587f, 0.587f, 0.587f, 0.0f, 0.0f},
        {0.114f, 0.114f, 0.114f, 0.0f, 0.0f},
        {0.0f, 0.0f, 0.0f, 1.0f, 0.0f},
        {0.0f, 0.0f, 0.0f, 0.0f, 1.0f},
    }};
    return matrix;
}
