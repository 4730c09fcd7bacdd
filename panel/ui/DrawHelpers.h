// Drawing and text helpers the panel's windows share: GDI+ image and text drawing, number-list parsing, the documents
// folder and the operating-system class.
#pragma once

#include <afxwin.h>

#include <gdiplus.h>

// The image at its own size with its top-left corner at x, y; nothing for
// NULL.
void DrawImageAt(Gdiplus::Graphics& g, Gdiplus::Image* pImage, int x, int y);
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
