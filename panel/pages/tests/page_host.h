// What a page window needs without the program: the language, the skin and
// the shared button faces, and a top-level window standing in for the main
// dialog with a memory DC of its size, filled with one colour, as the
// background the pages copy.
#pragma once

#include "KestroAudioCenter.h"
#include "SkinButton.h"

#include <afxwin.h>

#include <gtest/gtest.h>

class TestPageHost {
public:
    // The window at rc (screen), shown; TIVEOX_SKIN_DIR is the test's skin.
    void Create(CWnd& window, const CRect& rc, COLORREF fill = RGB(40, 40, 40)) {
        theApp.m_hInstance = ::GetModuleHandleW(nullptr);
        ASSERT_TRUE(theApp.LoadLanguage(0));
        theApp.m_strSkinPath = TIVEOX_SKIN_DIR;
        CxSkinButton::LoadSharedImages(theApp);
        ASSERT_TRUE(window.CreateEx(0, AfxRegisterWndClass(0), L"page host", WS_POPUP | WS_VISIBLE, rc, nullptr, 0));
        m_pWindow = &window;
        CClientDC dc(&window);
        background.CreateCompatibleDC(&dc);
        m_bitmap.CreateCompatibleBitmap(&dc, rc.Width(), rc.Height());
        m_old = ::SelectObject(background.GetSafeHdc(), m_bitmap.GetSafeHandle());
        background.FillSolidRect(CRect(0, 0, rc.Width(), rc.Height()), fill);
    }
    // After the pages: the background, the window, the shared faces.
    void Destroy() {
        if (m_old != nullptr)
            ::SelectObject(background.GetSafeHdc(), m_old);
        m_old = nullptr;
        if (m_pWindow != nullptr && m_pWindow->GetSafeHwnd())
            m_pWindow->DestroyWindow();
        CxSkinButton::FreeSharedImages();
        AfxDeleteTempMaps();
    }

    CDC background;

private:
    CWnd* m_pWindow = nullptr;
    CBitmap m_bitmap;
    HGDIOBJ m_old = nullptr;
};
