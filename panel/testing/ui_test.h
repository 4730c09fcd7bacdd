// Helpers the toolkit's window tests share: screen read-back, expected pixels
// of skin images, real input through SendInput and waits bounded by the
// case's watchdog.
#pragma once

#include <afxwin.h>

#include <gdiplus.h>

#include <gtest/gtest.h>

#include "SkinContext.h"
#include "test_wait.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <memory>
#include <string>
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

using testwait::kUntilWatchdog;
using testwait::WaitDeadline;
using testwait::WaitForObject;
using testwait::WaitUntil;

// The top-level windows from the top down, of one class when given, shown
// or hidden, as one snapshot. A walk by FindWindowEx lists the desktop's
// windows again at each step and ends early when the window it stands on was
// destroyed meanwhile: a dialog that just closed hides those behind it.
inline std::vector<HWND> TopWindows(const wchar_t* cls = nullptr) {
    struct Search {
        const wchar_t* cls;
        std::vector<HWND> found;
    } search = {cls, {}};
    ::EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            wchar_t name[64] = L"";
            if (s->cls == nullptr || (::GetClassNameW(h, name, 64) && std::wcscmp(name, s->cls) == 0))
                s->found.push_back(h);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The shown top-level windows from the top down, each with its class, title,
// process, owner, state and place: which one covers a point, and whose it
// is, for a failure's report.
inline std::string ShownWindowsTopFirst() {
    std::string shown;
    for (HWND h : TopWindows()) {
        if (!::IsWindowVisible(h))
            continue;
        char cls[64] = "", title[64] = "", line[256];
        ::GetClassNameA(h, cls, sizeof cls);
        ::GetWindowTextA(h, title, sizeof title);
        RECT rc{};
        ::GetWindowRect(h, &rc);
        DWORD pid = 0;
        ::GetWindowThreadProcessId(h, &pid);
        std::snprintf(line, sizeof line, " %p %s \"%s\" pid %lu owner %p %s (%ld,%ld)-(%ld,%ld);",
                      static_cast<void*>(h), cls, title, pid, static_cast<void*>(::GetWindow(h, GW_OWNER)),
                      ::IsWindowEnabled(h) ? "enabled" : "disabled", rc.left, rc.top, rc.right, rc.bottom);
        shown += line;
    }
    return shown;
}

// Pumps messages until done() holds, or timeoutMs passed when given.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = kUntilWatchdog) {
    const ULONGLONG end = WaitDeadline(timeoutMs);
    while (!done()) {
        if (::GetTickCount64() > end)
            return false;
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        Pump();
    }
    return true;
}

// Pumps until this thread has handled all it was sent, posted and given as
// input so far, and what the display reported meanwhile.
inline void PumpIdle() {
    do {
        Pump();
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT);
    } while (HIWORD(::GetQueueStatus(QS_INPUT | QS_POSTMESSAGE | QS_SENDMESSAGE | QS_PAINT)) != 0);
}

// Waits until the thread of the window, in this program or another, has
// handled the input and the messages posted to it so far. A thread takes a
// paint only when it has neither left: a spot of the window made invalid
// here is painted after them. The window must be shown.
inline bool Settle(HWND window) {
    RECT spot = {0, 0, 1, 1};
    if (!::InvalidateRect(window, &spot, FALSE))
        return false;
    return WaitUntil([&] { return !::IsWindow(window) || !::GetUpdateRect(window, nullptr, FALSE); });
}

// The window of the tree under `window` that a thread paints last: Wine
// looks for a window to paint from the top of the z-order down, a parent
// before its children, so the last shown window of that walk is painted
// only once no window before it waits for a paint.
inline HWND LastPaintedWindow(HWND window) {
    HWND last = window;
    for (;;) {
        HWND shown = nullptr;
        for (HWND h = ::GetWindow(last, GW_CHILD); h != nullptr; h = ::GetWindow(h, GW_HWNDNEXT)) {
            RECT rc{};
            if (::IsWindowVisible(h) && ::GetClientRect(h, &rc) && !::IsRectEmpty(&rc))
                shown = h;
        }
        if (shown == nullptr)
            return last;
        last = shown;
    }
}

// Waits until what the window's thread has drawn so far is on the screen,
// the window's shown controls with it, from an input thread or for another
// program's window. The thread paints a spot of the window it paints last
// twice over, so that every paint before is done (a spot of the window
// itself would be painted ahead of its children's pending paints); Wine
// puts a program's drawing on the screen when one of its threads finds its
// queue empty, which this thread does for this program's windows, and the
// window's own thread as it goes back to waiting for another program's.
inline void ShowPainted(HWND window) {
    const HWND last = LastPaintedWindow(window);
    Settle(last);
    Settle(last);
    MSG msg;
    ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
}

// Where the test last put the pointer, in screen pixels. Every button and
// wheel event carries it: the X server reports each warp of its pointer to
// the program whose window lies under it, and Wine turns a report that
// program takes late into a move back to that older place, so an event
// without a place of its own could land where the pointer was before.
inline POINT& PointerTarget() {
    static POINT target{};
    return target;
}

inline INPUT PointerInput(DWORD flags, DWORD data = 0) {
    const POINT& pt = PointerTarget();
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dx = pt.x * 65535 / (::GetSystemMetrics(SM_CXSCREEN) - 1);
    in.mi.dy = pt.y * 65535 / (::GetSystemMetrics(SM_CYSCREEN) - 1);
    in.mi.mouseData = data;
    in.mi.dwFlags = flags | MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    return in;
}

// A press where the last one was, within the double-click time, would be a
// double click: it lands 3 pixels to the side instead, as a hand's second
// press does, so that two clicks in a row stay two clicks without the test
// waiting on the clock. The sides alternate, keeping the presses near.
inline void PlacePress() {
    static POINT last{};
    static DWORD lastTime = 0;
    static bool any = false;
    static int side = 3;
    POINT& pt = PointerTarget();
    const DWORD now = ::GetTickCount();
    if (any && now - lastTime <= ::GetDoubleClickTime() && std::abs(pt.x - last.x) <= 2 &&
        std::abs(pt.y - last.y) <= 2) {
        pt.x = last.x + side;
        side = -side;
    }
    last = pt;
    lastTime = now;
    any = true;
}

inline void MouseMoveTo(int x, int y) {
    PointerTarget() = {x, y};
    INPUT in = PointerInput(0);
    ::SendInput(1, &in, sizeof in);
}

// Puts the pointer at `at` and keeps it there, pumping, until done() holds:
// a late report of an older warp moves Wine's pointer back to that place
// (see PointerTarget), where a hand on the mouse would have stayed put.
inline bool HoldPointerUntil(POINT at, const std::function<bool()>& done) {
    MouseMoveTo(at.x, at.y);
    return PumpUntil([&] {
        POINT now{};
        if (::GetCursorPos(&now) && (std::abs(now.x - at.x) > 1 || std::abs(now.y - at.y) > 1))
            MouseMoveTo(at.x, at.y);
        return done();
    });
}

// A button pressed or released where the pointer was put.
inline void MouseButton(DWORD flag) {
    if (flag & (MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_RIGHTDOWN | MOUSEEVENTF_MIDDLEDOWN))
        PlacePress();
    INPUT in = PointerInput(flag);
    ::SendInput(1, &in, sizeof in);
}

// A left click where the pointer was put.
inline void Click() {
    PlacePress();
    INPUT in[2] = {PointerInput(MOUSEEVENTF_LEFTDOWN), PointerInput(MOUSEEVENTF_LEFTUP)};
    ::SendInput(2, in, sizeof(INPUT));
}

// A double click where the pointer was put: both presses carry one time,
// however late a loaded machine sends the second.
inline void DoubleClick() {
    PlacePress();
    INPUT in[4] = {PointerInput(MOUSEEVENTF_LEFTDOWN), PointerInput(MOUSEEVENTF_LEFTUP), {}, {}};
    in[0].mi.time = in[1].mi.time = ::GetTickCount();
    in[2] = in[0];
    in[3] = in[1];
    ::SendInput(4, in, sizeof(INPUT));
}

inline void ClickAt(int x, int y) {
    MouseMoveTo(x, y);
    Click();
}

// A click in the middle of the window, once it shows (a control shown after
// its dialog's first paint, say) and no other window lies over that spot (a
// window another program shows for a moment).
inline void ClickWindow(HWND window) {
    RECT rc{};
    ::GetWindowRect(window, &rc);
    const POINT at = {(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
    const HWND root = ::GetAncestor(window, GA_ROOT);
    // The click goes all the same, and the case fails on what it misses;
    // what covered the point says why.
    if (!WaitUntil([&] { return ::IsWindowVisible(window) && ::GetAncestor(::WindowFromPoint(at), GA_ROOT) == root; }))
        std::fprintf(stderr, "ClickWindow: %p %s; under (%ld,%ld): %p; shown, top first:%s\n",
                     static_cast<void*>(window), ::IsWindowVisible(window) ? "shown" : "hidden", at.x, at.y,
                     static_cast<void*>(::WindowFromPoint(at)), ShownWindowsTopFirst().c_str());
    ClickAt(at.x, at.y);
}

// Drags a window by a press at `from` that starts the system's move loop, to
// `to` in `steps` moves, and lets go. The loop takes the pointer's place as
// it starts as the drag's start: the moves wait for it. The display reports
// each warp of its pointer back as a move of its own, and a report the loop
// took after the next step would put the window back a step: each step waits
// for the window to stand where it leads. False when the press started no
// move loop or the window did not follow.
inline bool DragWindow(POINT from, POINT to, int steps) {
    const HWND window = ::GetAncestor(::WindowFromPoint(from), GA_ROOT);
    const DWORD thread = ::GetWindowThreadProcessId(window, nullptr);
    RECT start{};
    ::GetWindowRect(window, &start);
    MouseMoveTo(from.x, from.y);
    MouseButton(MOUSEEVENTF_LEFTDOWN);
    bool followed = WaitUntil([&] {
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        return ::GetGUIThreadInfo(thread, &info) && (info.flags & GUI_INMOVESIZE) != 0;
    });
    for (int i = 1; i <= steps && followed; ++i) {
        const POINT at = {from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps};
        MouseMoveTo(at.x, at.y);
        followed = WaitUntil([&] {
            RECT now{};
            ::GetWindowRect(window, &now);
            return now.left - start.left == at.x - from.x && now.top - start.top == at.y - from.y;
        });
    }
    MouseButton(MOUSEEVENTF_LEFTUP);
    return followed;
}

// A wheel turn of delta where the pointer was put.
inline void MouseWheel(int delta) {
    INPUT in = PointerInput(MOUSEEVENTF_WHEEL, static_cast<DWORD>(delta));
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

// A copy of the rectangle of what a device context draws on; the caller
// deletes it.
inline HBITMAP CopyOfDc(HDC source, const RECT& rc) {
    const int w = rc.right - rc.left, h = rc.bottom - rc.top;
    HDC mem = ::CreateCompatibleDC(source);
    HBITMAP bitmap = ::CreateCompatibleBitmap(source, w, h);
    HGDIOBJ old = ::SelectObject(mem, bitmap);
    ::BitBlt(mem, 0, 0, w, h, source, rc.left, rc.top, SRCCOPY);
    ::SelectObject(mem, old);
    ::DeleteDC(mem);
    return bitmap;
}

// A copy of the screen under the rectangle; the caller deletes it.
inline HBITMAP CaptureScreen(const RECT& rc) {
    HDC screen = ::GetDC(nullptr);
    HBITMAP bitmap = CopyOfDc(screen, rc);
    ::ReleaseDC(nullptr, screen);
    return bitmap;
}

// The rectangle of what a device context draws on, row by row, as
// 0x00RRGGBB values.
inline std::vector<DWORD> DcPixels(HDC source, const RECT& rc) {
    const int w = rc.right - rc.left, h = rc.bottom - rc.top;
    std::vector<DWORD> pixels(size_t(w) * size_t(h));
    HBITMAP bitmap = CopyOfDc(source, rc);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    ::GetDIBits(source, bitmap, 0, static_cast<UINT>(h), pixels.data(), &info, DIB_RGB_COLORS);
    ::DeleteObject(bitmap);
    return pixels;
}

// The screen under the rectangle, row by row, as 0x00RRGGBB values.
inline std::vector<DWORD> ScreenPixels(const RECT& rc) {
    HDC screen = ::GetDC(nullptr);
    std::vector<DWORD> pixels = DcPixels(screen, rc);
    ::ReleaseDC(nullptr, screen);
    return pixels;
}

// Waits until the screen shows what the window has drawn into its client
// area: the display takes a program's drawing after the drawing, later on a
// loaded machine. The window must lie uncovered.
inline bool ScreenShows(HWND window) {
    RECT client{};
    ::GetClientRect(window, &client);
    RECT screen = client;
    ::MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&screen), 2);
    return WaitUntil([&] {
        HDC dc = ::GetDC(window);
        std::vector<DWORD> drawn = DcPixels(dc, client);
        ::ReleaseDC(window, dc);
        std::vector<DWORD> shown = ScreenPixels(screen);
        for (size_t i = 0; i < drawn.size(); ++i) {
            if ((drawn[i] ^ shown[i]) & 0xFFFFFF)
                return false;
        }
        return true;
    });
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

// A window test's own skin context: the toolkit's defaults, the skin
// folders and settings folder the test sets, and the texts it gives by key.
// The test gives it to the windows it creates (SetSkinContext) and to the
// helpers that take one.
class CTestSkinContext : public CSkinContext {
public:
    CString GetStringByKey(const CString& key) const override {
        CString text;
        return m_texts.Lookup(key, text) ? text : CString();
    }
    CMapStringToString m_texts;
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
