// Helpers the list, combo and popup tests share: generated skin images
// written as PNG files, and an owner window that records notifications.
#pragma once

#include "ui_test.h"

#include <filesystem>
#include <string>
#include <vector>

namespace uitest {

// A w x h image of one colour saved as PNG.
inline void SavePng(const std::wstring& path, int w, int h, Gdiplus::ARGB colour) {
    Gdiplus::Bitmap bmp(w, h, PixelFormat32bppARGB);
    Gdiplus::Graphics(&bmp).Clear(Gdiplus::Color(colour));
    const CLSID png = {0x557cf406, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
    bmp.Save(path.c_str(), &png, nullptr);
}

// A fresh folder under the temporary folder.
inline std::wstring TempFolder(const wchar_t* name) {
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    std::wstring dir = std::wstring(temp) + name + L"\\";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

struct Note {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const Note&) const = default;
};

// Paints one colour and records WM_COMMAND and the messages it is told to.
class CRecordingHost : public CWnd {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_COMMAND || message == WM_VSCROLL || (message >= record.first && message <= record.second))
            notes.push_back({message, wParam, lParam});
        if (message == WM_ERASEBKGND) {
            CRect rc;
            GetClientRect(&rc);
            ::FillRect(reinterpret_cast<HDC>(wParam), &rc, static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH)));
            return TRUE;
        }
        return CWnd::WindowProc(message, wParam, lParam);
    }
    std::vector<Note> notes;
    std::pair<UINT, UINT> record{0, 0};
};

}  // namespace uitest
