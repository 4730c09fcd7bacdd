// Helpers the toolkit's window tests share: screen read-back, expected pixels
// of skin images, real input through SendInput and bounded waits.
#pragma once

#include <afxwin.h>

#include <gdiplus.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace uitest {

inline COLORREF ScreenPixel(int x, int y) {
    HDC screen = ::GetDC(nullptr);
    COLORREF c = ::GetPixel(screen, x, y);
    ::ReleaseDC(nullptr, screen);
    return c;
}

// The image's pixel at (x, y) drawn over bg, at alpha scaled by factor.
inline COLORREF Blended(Gdiplus::Bitmap& image, int x, int y, COLORREF bg, double factor = 1.0) {
    Gdiplus::Color c;
    image.GetPixel(x, y, &c);
    const double a = c.GetA() * factor / 255.0;
    auto mix = [&](BYTE fg, BYTE back) { return static_cast<BYTE>(fg * a + back * (1.0 - a) + 0.5); };
    return RGB(mix(c.GetR(), GetRValue(bg)), mix(c.GetG(), GetGValue(bg)), mix(c.GetB(), GetBValue(bg)));
}

inline bool Near(COLORREF a, COLORREF b, int tolerance = 3) {
    return std::abs(GetRValue(a) - GetRValue(b)) <= tolerance && std::abs(GetGValue(a) - GetGValue(b)) <= tolerance &&
           std::abs(GetBValue(a) - GetBValue(b)) <= tolerance;
}

inline void Pump() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // As the program's loop: the window and its parents see the
        // message first (dialog keys, tips).
        if (!CWnd::WalkPreTranslateTree(nullptr, &msg)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
}

// Pumps messages until done() holds or about timeoutMs passed.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    const ULONGLONG end = ::GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    while (!done()) {
        if (::GetTickCount64() > end)
            return false;
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        Pump();
    }
    return true;
}

// Re-checks done() from an input thread until it holds or about timeoutMs
// passed; the caller reports the miss.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    const ULONGLONG end = ::GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    while (!done()) {
        if (::GetTickCount64() > end)
            return false;
        ::Sleep(10);
    }
    return true;
}

inline void MouseMoveTo(int x, int y) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dx = x * 65535 / (::GetSystemMetrics(SM_CXSCREEN) - 1);
    in.mi.dy = y * 65535 / (::GetSystemMetrics(SM_CYSCREEN) - 1);
    in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    ::SendInput(1, &in, sizeof in);
}

inline void MouseButton(DWORD flag) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flag;
    ::SendInput(1, &in, sizeof in);
}

inline void Key(WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    ::SendInput(1, &in, sizeof in);
}

inline void Tap(WORD vk) {
    Key(vk, false);
    Key(vk, true);
}

// A copy of the screen under the rectangle; the caller deletes it.
inline HBITMAP CaptureScreen(const RECT& rc) {
    const int w = rc.right - rc.left, h = rc.bottom - rc.top;
    HDC screen = ::GetDC(nullptr);
    HDC mem = ::CreateCompatibleDC(screen);
    HBITMAP bitmap = ::CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = ::SelectObject(mem, bitmap);
    ::BitBlt(mem, 0, 0, w, h, screen, rc.left, rc.top, SRCCOPY);
    ::SelectObject(mem, old);
    ::DeleteDC(mem);
    ::ReleaseDC(nullptr, screen);
    return bitmap;
}

// The screen under the rectangle, row by row, as 0x00RRGGBB values.
inline std::vector<DWORD> ScreenPixels(const RECT& rc) {
    const int w = rc.right - rc.left, h = rc.bottom - rc.top;
    std::vector<DWORD> pixels(size_t(w) * size_t(h));
    HBITMAP bitmap = CaptureScreen(rc);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC screen = ::GetDC(nullptr);
    ::GetDIBits(screen, bitmap, 0, static_cast<UINT>(h), pixels.data(), &info, DIB_RGB_COLORS);
    ::ReleaseDC(nullptr, screen);
    ::DeleteObject(bitmap);
    return pixels;
}

// The screen under the rectangle as a PNG file.
inline bool SaveScreenshot(const RECT& rc, const CString& path) {
    HBITMAP bitmap = CaptureScreen(rc);
    UINT count = 0, size = 0;
    Gdiplus::GetImageEncodersSize(&count, &size);
    std::vector<BYTE> buffer(size);
    auto* encoders = reinterpret_cast<Gdiplus::ImageCodecInfo*>(buffer.data());
    Gdiplus::GetImageEncoders(count, size, encoders);
    bool saved = false;
    for (UINT i = 0; i < count; ++i) {
        if (CString(encoders[i].MimeType) == L"image/png") {
            Gdiplus::Bitmap image(bitmap, nullptr);
            saved = image.Save(path, &encoders[i].Clsid, nullptr) == Gdiplus::Ok;
        }
    }
    ::DeleteObject(bitmap);
    return saved;
}

// Input sent from a second thread while this one pumps: the system's modal
// loops (window drag) run inside the pumping thread.
class InputScript {
public:
    explicit InputScript(std::function<void()> steps)
        : m_thread([this, steps] {
              steps();
              m_done = true;
          }) {}
    ~InputScript() { m_thread.join(); }
    bool Finished() const { return m_done; }

private:
    volatile bool m_done = false;
    std::thread m_thread;
};

class GdiplusSession {
public:
    GdiplusSession() { Gdiplus::GdiplusStartup(&m_token, &m_input, nullptr); }
    ~GdiplusSession() { Gdiplus::GdiplusShutdown(m_token); }

private:
    Gdiplus::GdiplusStartupInput m_input;
    ULONG_PTR m_token = 0;
};

// A plain top-level window of one colour, lying beneath the window under
// test so that cut-away parts show it.
class CColourWnd : public CWnd {
public:
    explicit CColourWnd(COLORREF colour) : m_colour(colour) {}
    BOOL OnEraseBkgnd(CDC* pDC) {
        CRect rc;
        GetClientRect(&rc);
        pDC->FillSolidRect(&rc, m_colour);
        return TRUE;
    }
    COLORREF m_colour;
    DECLARE_MESSAGE_MAP()
};

// For its life, the system's handler of http addresses adds each address it
// is given to a file, a line each, in place of a browser, which comes back
// after.
class WebAddressRecorder {
public:
    explicit WebAddressRecorder(const CString& file) {
        wchar_t previous[MAX_PATH] = L"";
        LONG size = sizeof previous;
        if (::RegQueryValueW(HKEY_CLASSES_ROOT, kHandlerKey, previous, &size) != ERROR_SUCCESS)
            return;
        m_strPrevious = previous;
        m_bSet = Set(L"C:\\windows\\system32\\cmd.exe /c echo %1>>\"" + file + L"\"");
    }
    ~WebAddressRecorder() {
        if (m_bSet)
            Set(m_strPrevious);
    }
    WebAddressRecorder(const WebAddressRecorder&) = delete;
    WebAddressRecorder& operator=(const WebAddressRecorder&) = delete;
    bool IsSet() const { return m_bSet; }

private:
    static bool Set(const CString& command) {
        HKEY key = nullptr;
        if (::RegCreateKeyExW(HKEY_CLASSES_ROOT, kHandlerKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
            ERROR_SUCCESS)
            return false;
        const bool set = ::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.GetString()),
                                          (command.GetLength() + 1) * sizeof(wchar_t)) == ERROR_SUCCESS;
        ::RegCloseKey(key);
        return set;
    }
    static constexpr const wchar_t* kHandlerKey = L"http\\shell\\open\\command";
    CString m_strPrevious;
    bool m_bSet = false;
};

}  // namespace uitest
