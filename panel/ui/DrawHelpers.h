// Drawing and text helpers the panel's windows share: skin-file fallback,
// GDI+ image and text drawing, number-list parsing, the documents folder and
// the operating-system class.
#pragma once

#include <afxwin.h>

#include <gdiplus.h>

// The path, or the same file in the base skin when the chosen skin lacks it.
CString ResolveSkinFile(const CString& path);
// A file of the chosen skin by its name in the skin folder, resolved as above.
CString SkinFilePath(LPCWSTR name);

void DrawImageThreePart(Gdiplus::Graphics* pGraphics, Gdiplus::Image* pImage, int left, int top, int right, int bottom,
                        BOOL bThreePart, int leftCap, int rightCap);
void DrawImageAspectFit(Gdiplus::Graphics* pGraphics, Gdiplus::Image* pImage, RECT rc,
                        Gdiplus::ImageAttributes* pAttributes);
void DrawStringViaBitmap(Gdiplus::Graphics* pGraphics, const CString& text, RECT rc, Gdiplus::Font* pFont,
                         Gdiplus::StringFormat* pFormat, Gdiplus::Brush* pBrush);
SIZE MeasureStringSize(Gdiplus::Graphics* pGraphics, const CString& text, Gdiplus::Font* pFont, int unused,
                       int extraWidth);
void DrawStringAt(Gdiplus::Graphics* pGraphics, int x, int y, const CString& text, Gdiplus::Font* pFont,
                  Gdiplus::Brush* pBrush);

void SplitNumberList(CString text, wchar_t delimiter, CArray<int, int>& numbers);
POINT ParsePointValue(const CString& text);
RECT ParseRectValue(const CString& text);
COLORREF ParseColorValue(const CString& text);

CString GetMyDocumentsFolder();
// 0-3 Windows 9x, 4 NT 4, 5 Windows 2000, 6 XP, 7 Vista/7/8, 20 anything else.
int GetWindowsVersionClass();
int GetWindowsVersionClassCached();
