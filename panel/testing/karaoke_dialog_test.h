// What the karaoke dialogs' tests share: real input from their input
// thread (typed text, clicks on a control, waiting for a dialog to come
// up), a dialog that counts the open dialogs while it runs and closes them
// all on request, and a settings folder of its own with the dialogs'
// language, skin and factory files.
#pragma once

#include "DialogTiveoMessage.h"
#include "KestroAudioCenter.h"
#include "SkinButton.h"
#include "TiveoData.h"
#include "TiveoPresetFile.h"
#include "TiveoPresetManager.h"
#include "TiveoProfileStore.h"
#include "settings_fixture.h"
#include "ui_test.h"

#include <shlobj.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace uitest {

inline void TypeText(const wchar_t* text) {
    for (const wchar_t* p = text; *p; ++p) {
        INPUT in[2] = {};
        in[0].type = in[1].type = INPUT_KEYBOARD;
        in[0].ki.wScan = in[1].ki.wScan = *p;
        in[0].ki.dwFlags = KEYEVENTF_UNICODE;
        in[1].ki.dwFlags = KEYEVENTF_UNICODE | KEYEVENTF_KEYUP;
        ::SendInput(2, in, sizeof(INPUT));
    }
}

// The foreground window once it is a karaoke dialog with the control id.
inline HWND WaitForForeground(UINT id, HWND other = nullptr) {
    HWND h = nullptr;
    const bool shown = WaitUntil([&] {
        h = ::GetForegroundWindow();
        return h && h != other && ::IsWindowVisible(h) && ::GetDlgItem(h, static_cast<int>(id)) != nullptr;
    });
    // The caller fails on the miss; what was in front says why.
    if (!shown)
        std::fprintf(stderr,
                     "WaitForForeground: no window with control %u in front; foreground %p; shown, top first:%s\n", id,
                     static_cast<void*>(::GetForegroundWindow()), ShownWindowsTopFirst().c_str());
    return shown ? h : nullptr;
}

inline void ClickControl(HWND dialog, UINT id) {
    ClickWindow(::GetDlgItem(dialog, static_cast<int>(id)));
}

// Waits until the dialog's control has the keyboard focus, so that the keys
// typed next reach it and not the control that had the focus.
inline void WaitForFocus(HWND h, UINT id) {
    HWND target = ::GetDlgItem(h, static_cast<int>(id));
    const DWORD thread = ::GetWindowThreadProcessId(h, nullptr);
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    if (!WaitUntil([&] { return ::GetGUIThreadInfo(thread, &info) && info.hwndFocus == target; }))
        std::fprintf(stderr,
                     "WaitForFocus: control %u (%p) never took the focus; focus %p, active %p; shown, top first:%s\n",
                     id, static_cast<void*>(target), static_cast<void*>(info.hwndFocus),
                     static_cast<void*>(info.hwndActive), ShownWindowsTopFirst().c_str());
}

// Waits until the keyboard focus is inside the window, so that keys typed
// next reach it.
inline void WaitForFocusIn(HWND h) {
    const DWORD thread = ::GetWindowThreadProcessId(h, nullptr);
    WaitUntil([&] {
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        return ::GetGUIThreadInfo(thread, &info) && info.hwndFocus != nullptr &&
               (info.hwndFocus == h || ::IsChild(h, info.hwndFocus));
    });
}

// Clicks the edit and waits until it has the keyboard focus; the keys typed
// next come after the click in the edit's queue.
inline void ClickEdit(HWND h, UINT edit) {
    ClickControl(h, edit);
    WaitForFocus(h, edit);
}

// Selects the focused edit's text as a user does from the keyboard.
inline void SelectAllKeys() {
    Tap(VK_HOME);
    Key(VK_SHIFT, false);
    Tap(VK_END);
    Key(VK_SHIFT, true);
}

// Clicks the edit, selects its text with Home and Shift+End (a click selects
// it only in an edit without the focus; in a focused one it places the
// caret), deletes it and types the text. Deleting first lets a text as long
// as the edit's limit replace one of that length.
inline void ReplaceEditText(HWND h, UINT edit, const wchar_t* text) {
    ClickEdit(h, edit);
    SelectAllKeys();
    Tap(VK_DELETE);
    TypeText(text);
}

// Replaces the edit's text and presses Enter.
inline void CommitEdit(HWND h, UINT edit, const wchar_t* text) {
    ReplaceEditText(h, edit, text);
    Tap(VK_RETURN);
}

inline void SetClipboardText(const wchar_t* text) {
    ASSERT_TRUE(::OpenClipboard(nullptr));
    ::EmptyClipboard();
    const size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    std::memcpy(::GlobalLock(memory), text, bytes);
    ::GlobalUnlock(memory);
    ::SetClipboardData(CF_UNICODETEXT, memory);
    ::CloseClipboard();
}

// Clicks the edit, selects its text and pastes the text over it with Ctrl+V.
inline void Paste(HWND h, UINT edit, const wchar_t* text) {
    SetClipboardText(text);
    ClickEdit(h, edit);
    SelectAllKeys();
    Key(VK_CONTROL, false);
    Tap('V');
    Key(VK_CONTROL, true);
}

// Pastes the text over the edit's and presses Enter.
inline void PasteCommit(HWND h, UINT edit, const wchar_t* text) {
    Paste(h, edit, text);
    Tap(VK_RETURN);
}

// Window texts as standard strings, which the test's messages print.
inline std::wstring TextOf(HWND h) {
    wchar_t text[64] = L"";
    ::GetWindowTextW(h, text, 64);
    return text;
}

inline std::wstring ItemText(HWND dialog, UINT id) {
    return TextOf(::GetDlgItem(dialog, static_cast<int>(id)));
}

template <class T>
inline std::wstring Formatted(const wchar_t* format, T value) {
    CString text;
    text.Format(format, value);
    return text.GetString();
}

inline bool IsShown(HWND dialog, UINT id) {
    return ::IsWindowVisible(::GetDlgItem(dialog, static_cast<int>(id))) != FALSE;
}

// Commits the text with Enter, waits for the edit to show it as the row
// normalises it and for the dialog to have handled all that came before,
// and says whether the dialog is still shown; *pShown gets the edit's text
// then.
inline bool CommitStaysOpen(HWND h, UINT edit, const wchar_t* text, const std::wstring& normalised,
                            std::wstring* pShown) {
    CommitEdit(h, edit, text);
    WaitUntil([&] { return ItemText(h, edit) == normalised; });
    Settle(h);
    *pShown = ItemText(h, edit);
    return ::IsWindowVisible(h) != FALSE;
}

// Presses the thumb, drags it to the point in five steps and releases it;
// the slider handles each step before the next, as it would a hand's.
inline void DragThumbTo(POINT thumb, POINT to) {
    const HWND slider = ::WindowFromPoint(thumb);
    MouseMoveTo(thumb.x, thumb.y);
    MouseButton(MOUSEEVENTF_LEFTDOWN);
    Settle(slider);
    for (int step = 1; step <= 5; ++step) {
        MouseMoveTo(thumb.x + (to.x - thumb.x) * step / 5, thumb.y + (to.y - thumb.y) * step / 5);
        Settle(slider);
    }
    MouseButton(MOUSEEVENTF_LEFTUP);
}

inline void DragThumb(POINT thumb, int dx) {
    DragThumbTo(thumb, {thumb.x + dx, thumb.y});
}

inline std::vector<std::wstring> ListTexts(HWND list) {
    std::vector<std::wstring> texts;
    const int count = static_cast<int>(::SendMessageW(list, LB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        wchar_t text[MAX_PATH] = L"";
        ::SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text));
        texts.push_back(text);
    }
    return texts;
}

// Clicks the row with the text, twice for a double click, and waits until
// the list has handled it.
inline void ClickRow(HWND list, const wchar_t* text, bool twice = false) {
    const LRESULT row =
        ::SendMessageW(list, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(text));
    ASSERT_GE(row, 0) << CString(text).GetString();
    RECT rc;
    ::SendMessageW(list, LB_GETITEMRECT, row, reinterpret_cast<LPARAM>(&rc));
    POINT p = {(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
    ::ClientToScreen(list, &p);
    MouseMoveTo(p.x, p.y);
    if (twice)
        DoubleClick();
    else
        Click();
    Settle(list);
}

// Takes the karaoke message box in front of the dialog, screenshot of both
// first when asked, and answers it by clicking the button; false when none
// came.
inline bool AnswerBox(HWND h, UINT button, const CString& shot = CString()) {
    HWND box = WaitForForeground(CDialogTiveoMessage::kCloseId, h);
    if (box == nullptr || ::GetDlgItem(box, static_cast<int>(button)) == nullptr)
        return false;
    if (!shot.IsEmpty()) {
        ShowPainted(box);
        RECT frame, rc, both;
        ::GetWindowRect(h, &frame);
        ::GetWindowRect(box, &rc);
        ::UnionRect(&both, &frame, &rc);
        SaveScreenshot(both, shot);
    }
    ClickControl(box, button);
    return WaitUntil([&] { return !::IsWindow(box); });
}

// Takes the notice in front of the dialog with its OK button.
inline bool CloseNotice(HWND h, const CString& shot = CString()) {
    return AnswerBox(h, CDialogTiveoMessage::kYesId, shot);
}

}  // namespace uitest

// The profile lists of the user's manual file of the effect; the manual
// entry is the last of the effect's list.
inline TiveoProfileLists ManualFileLists(int effectType) {
    const CString path = GetManualFolder() + FromU16(kTiveoManualFileNames[effectType]);
    CString text;
    EXPECT_TRUE(ReadScrambledTextFile(path, &text)) << path.GetString();
    TiveoProfileLists lists;
    int type = -1;
    std::string error;
    EXPECT_TRUE(TiveoParseProfileXml(ToU16(text), &lists, &type, &error)) << error;
    EXPECT_EQ(type, effectType);
    return lists;
}

const UINT kCloseAllDialogs = WM_APP + 7;

template <class Dialog>
class CCountingDialog : public Dialog {
public:
    using Dialog::Dialog;
    BOOL OnInitDialog() override {
        Dialog::OnInitDialog();
        openWhileRunning = theApp.GetOpenDialogCount();
        return TRUE;
    }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == kCloseAllDialogs) {
            theApp.CloseOpenDialogs();
            return 0;
        }
        return Dialog::WindowProc(message, wParam, lParam);
    }
    std::atomic<INT_PTR> openWhileRunning{-1};
};

// Runs the dialog, lets act() work on it once it is in front with the
// control id, and returns DoModal's result; the dialog must have been alone
// in the open list.
template <class Dialog>
INT_PTR RunKaraokeDialog(Dialog& dlg, UINT id, const std::function<void(HWND)>& act) {
    uitest::InputScript input([&] {
        HWND h = uitest::WaitForForeground(id);
        if (h == nullptr)
            return;
        act(h);
        uitest::WaitUntil([&] { return !::IsWindow(h); });
        if (::IsWindow(h))
            ::PostMessageW(h, WM_COMMAND, IDOK, 0);
        // A case gone wrong can leave a chooser or a box open over the
        // dialog, each in a modal loop of its own: the one in front (the
        // only enabled one) is cancelled until the dialog has ended, so that
        // the run goes on to tell what failed.
        const DWORD thread = ::GetWindowThreadProcessId(h, nullptr);
        for (int i = 0; i < 10 && !uitest::WaitUntil([&] { return !::IsWindow(h); }, 1000); ++i) {
            ::EnumThreadWindows(
                thread,
                [](HWND w, LPARAM) -> BOOL {
                    if (::IsWindowVisible(w) && ::IsWindowEnabled(w))
                        ::PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
                    return TRUE;
                },
                0);
        }
    });
    INT_PTR result = dlg.DoModal();
    EXPECT_EQ(dlg.openWhileRunning.load(), 1);
    EXPECT_EQ(theApp.GetOpenDialogCount(), 0);
    return result;
}

class KaraokeDialogTest : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        theApp.m_hInstance = ::GetModuleHandleW(nullptr);
        ASSERT_TRUE(theApp.LoadLanguage(0));
        theApp.m_strSkinPath = TIVEOX_SKIN_DIR;
        CxSkinButton::LoadSharedImages(theApp);
        theApp.m_strAppPath = m_strAppData + L"app\\";
        m_strFactory = theApp.m_strAppPath + L"Tiveo\\";
        ::SHCreateDirectoryExW(nullptr, m_strFactory, nullptr);
        ::SetCursorPos(5, 5);
    }
    void TearDown() override {
        CTiveoPresetManager::DestroyInstance();
        CTiveoProfileStore::DestroyInstance();
        CxSkinButton::FreeSharedImages();
        AfxDeleteTempMaps();
        ::SetCursorPos(5, 5);
        SettingsFixture::TearDown();
    }
    // The build's factory files into the application's Tiveo folder.
    void CopyFactory(std::initializer_list<const wchar_t*> names) {
        for (const wchar_t* name : names) {
            ASSERT_TRUE(::CopyFileW(CString(FACTORY_DIR) + L"\\" + name, m_strFactory + name, FALSE)) << name;
        }
    }

    uitest::GdiplusSession m_gdiplus;
    CString m_strFactory;
};
