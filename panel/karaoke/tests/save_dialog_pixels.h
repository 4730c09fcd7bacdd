// What the karaoke dialogs on the save dialog's background show on screen:
// the background's size and a plain spot of it, and an answer button's
// normal, over and down faces as the real pointer moves onto it and
// presses it. Run from the input thread while the dialog shows.
#pragma once

#include "TiveoSkinFiles.h"
#include "ui_test.h"

#include <gtest/gtest.h>

struct SaveDialogPixels {
    bool sized = false;
    COLORREF plain = 0, expectedPlain = 1;
    COLORREF faces[3] = {}, expected[3] = {};

    void Probe(HWND h, UINT buttonId) {
        using namespace uitest;
        const CString skin = TIVEOX_SKIN_DIR;
        Gdiplus::Bitmap background(skin + tiveoskinfiles::kBgSave);
        Gdiplus::Bitmap normal(skin + tiveoskinfiles::kButtonNormal);
        Gdiplus::Bitmap over(skin + tiveoskinfiles::kButtonOver);
        Gdiplus::Bitmap down(skin + tiveoskinfiles::kButtonDown);
        RECT box, button;
        ::GetWindowRect(h, &box);
        ::GetWindowRect(::GetDlgItem(h, static_cast<int>(buttonId)), &button);
        sized = box.right - box.left == static_cast<int>(background.GetWidth()) &&
                box.bottom - box.top == static_cast<int>(background.GetHeight());
        // A spot of plain background between the texts and the buttons.
        ShowPainted(h);
        plain = ScreenPixel(box.left + 20, box.top + 97);
        Gdiplus::Color c;
        background.GetPixel(20, 97, &c);
        expectedPlain = RGB(c.GetR(), c.GetG(), c.GetB());
        // The face near its top right corner, clear of text and icon.
        const int fx = button.right - button.left - 6, fy = 3;
        background.GetPixel(button.left - box.left + fx, button.top - box.top + fy, &c);
        const COLORREF bg = RGB(c.GetR(), c.GetG(), c.GetB());
        Gdiplus::Bitmap* images[3] = {&normal, &over, &down};
        for (int i = 0; i < 3; ++i) {
            expected[i] = Blended(*images[i],
                                  fx * static_cast<int>(images[i]->GetWidth()) / (button.right - button.left), fy, bg);
        }
        auto face = [&] { return ScreenPixel(button.left + fx, button.top + fy); };
        faces[0] = face();
        MouseMoveTo(button.left + 10, button.bottom - 4);
        WaitUntil([&] { return Near(face(), expected[1]); });
        faces[1] = face();
        MouseButton(MOUSEEVENTF_LEFTDOWN);
        WaitUntil([&] { return Near(face(), expected[2]); });
        faces[2] = face();
        // Released away from the button: no click.
        MouseMoveTo(5, 5);
        MouseButton(MOUSEEVENTF_LEFTUP);
    }

    void Check() const {
        using uitest::Near;
        EXPECT_TRUE(sized);
        EXPECT_TRUE(Near(plain, expectedPlain)) << std::hex << plain << " " << expectedPlain;
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(Near(faces[i], expected[i])) << i << ": " << std::hex << faces[i] << " " << expected[i];
        }
    }
};
