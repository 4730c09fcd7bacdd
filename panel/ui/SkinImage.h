// Skin image loading and drawing (alpha, three-part stretch) and text
// conversion between the ANSI code page and UTF-16.
#pragma once

#include <afx.h>

#include <gdiplus.h>

#include <memory>

class CSkinContext;

// A bitmap from the file, or NULL when the path is empty or GDI+ cannot
// read it. The caller owns the bitmap.
Gdiplus::Bitmap* LoadImageFile(const CString& path);
// The same for a file of the skin by its name in the skin folder
// (CSkinContext::SkinFilePath).
std::unique_ptr<Gdiplus::Bitmap> LoadSkinBitmap(const CSkinContext& skin, LPCWSTR name);

// Draws the image into (left, top)-(right, bottom): three-part (caps kept,
// middle stretched) when bThreePart is set and the width differs from the
// image's, else stretched at alpha (half when bHalfAlpha) scaled by
// (100 - nTransparency) / 100. The alpha applies to all three parts, so a
// disabled three-part face fades like any other.
void DrawImageEx(Gdiplus::Graphics* pGraphics, Gdiplus::Image* pImage, int left, int top, int right, int bottom,
                 int nTransparency, BOOL bHalfAlpha, BOOL bThreePart, int leftCap, int rightCap);

// Freshly new[]-allocated conversions; NULL for NULL or empty input or a
// failed conversion. Release with delete[].
wchar_t* AnsiToWideAlloc(const char* text);
wchar_t* AnsiToWideAlloc(const char* text, UINT codePage);
char* WideToAnsiAlloc(const wchar_t* text);
char* WideToAnsiAlloc(const wchar_t* text, UINT codePage);

// The disabled look: red, green and blue each become 0.299 R + 0.587 G +
// 0.114 B, alpha kept.
const Gdiplus::ColorMatrix& GreyscaleMatrix();
