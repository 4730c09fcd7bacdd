// The notification-area icon and its image menu under a real desktop:
// adding and removing the icon, the menu's entries and pixels, real clicks
// on an item, Esc, and the double-click default command.
#include "KestroAudioCenter.h"
#include "PngMenu.h"
#include "SystemTray.h"
#include "TiveoPresetManager.h"
#include "resource.h"
#include "ui_test.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

// Opens the tray icon's menu on a live desktop and checks its entries, its pixels and the commands
// that reach the main window. The menu is modal: the callback message sent to the tray window does
// not return until the menu closes. A helper thread therefore finds the menu, reads it and closes
// it by click or Esc while the test's own thread waits in the send. The chosen command may still
// be queued afterwards, so cases call Pump before they read m_commands. The last case needs no
// window and measures entries directly.
const UINT kCallback = WM_APP + 35;

// The main window stand-in: records the commands it receives.
class CMainWnd : public CWnd {
public:
    // Keeps the command id from the low word and returns TRUE, so that MFC treats the command as
    // handled and looks no further.
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override {
        m_commands.push_back(LOWORD(wParam));
        return TRUE;
    }
    std::vector<UINT> m_commands;
};

// Five presets, each with its own colour as icon.
const Gdiplus::ARGB kPresetColours[] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFF00FFFF};
// Owns the bitmaps that the presets only point to. They must outlive an open menu and be gone
// before GDI+ shuts down.
std::vector<std::unique_ptr<Gdiplus::Bitmap>> g_presetIcons;

// Lends out pointers into g_presetIcons, which SetUp must have filled with five bitmaps first. No
// entry at or past maxCount is written.
int FivePresets(TrayMasterPreset* presets, int maxCount) {
    for (int i = 0; i < 5 && i < maxCount; ++i) {
        presets[i].name.Format(L"Preset %d", i + 1);
        presets[i].pIcon = g_presetIcons[static_cast<size_t>(i)].get();
    }
    return 5;
}

// The pop-up menu window once it shows; NULL when none did.
HWND WaitForMenuWindow() {
    HWND menu = nullptr;
    uitest::WaitUntil([&] {
        // "#32768" is the window class of Windows' own menus. The search covers the whole desktop,
        // so a menu opened by another program would be found too.
        menu = ::FindWindowW(L"#32768", nullptr);
        return menu != nullptr && ::IsWindowVisible(menu);
    });
    // Checked again because the wait may have run out rather than succeeded.
    return menu != nullptr && ::IsWindowVisible(menu) ? menu : nullptr;
}

class Tray : public testing::Test {
protected:
    void SetUp() override {
        // GDI+ must be running before the first bitmap below is made.
        Gdiplus::GdiplusStartup(&m_token, &m_input, nullptr);
        theApp.m_hInstance = ::GetModuleHandleW(nullptr);
        theApp.SetModulePaths();
        ASSERT_TRUE(theApp.LoadLanguage(0));
        g_presetIcons.clear();
        for (Gdiplus::ARGB c : kPresetColours) {
            auto icon = std::make_unique<Gdiplus::Bitmap>(16, 16, PixelFormat32bppARGB);
            // One solid colour per icon lets a single pixel from its middle show which preset was
            // drawn.
            Gdiplus::Graphics(icon.get()).Clear(Gdiplus::Color(c));
            g_presetIcons.push_back(std::move(icon));
        }
        CSystemTray::SetMasterPresetSource(&FivePresets);
        ASSERT_TRUE(m_main.CreateEx(0, nullptr, L"main", WS_POPUP | WS_VISIBLE, 700, 700, 40, 40, nullptr, nullptr));
        theApp.m_pMainWnd = &m_main;
        m_icon = ::LoadIconW(theApp.m_hInstance, MAKEINTRESOURCEW(IDR_MAINFRAME));
        ASSERT_NE(m_icon, nullptr);
        uitest::MouseMoveTo(100, 100);
    }
    void TearDown() override {
        theApp.m_pMainWnd = nullptr;
        m_main.DestroyWindow();
        CSystemTray::SetMasterPresetSource(nullptr);
        // Destroying a bitmap calls into GDI+, so the icons go before the shutdown on the next
        // line.
        g_presetIcons.clear();
        Gdiplus::GdiplusShutdown(m_token);
    }
    void Pump() {
        MSG msg;
        // Handles what is already queued and returns without waiting for more.
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            ::DispatchMessageW(&msg);
    }

    ULONG_PTR m_token = 0;
    Gdiplus::GdiplusStartupInput m_input;
    CMainWnd m_main;
    HICON m_icon = nullptr;
};

TEST_F(Tray, IconIsAddedAndRemovedWithTheObject) {
    // Declared outside the block so that the same request can be repeated after the tray object is
    // gone.
    NOTIFYICONDATAW probe{};
    {
        CSystemTray tray;
        std::wstring longTip(100, L't');
        ASSERT_TRUE(tray.Create(&m_main, kCallback, longTip.c_str(), m_icon, IDR_MENU_TRAY_PRESETS));
        EXPECT_TRUE(tray.IsIconAdded());
        // The V1 size announces the older structure, whose tip holds 64 characters with its
        // terminator. The shell knows an icon by window and id, so the modify request succeeds
        // only while that pair is registered.
        probe.cbSize = NOTIFYICONDATAW_V1_SIZE;
        probe.hWnd = m_main.m_hWnd;
        probe.uID = IDR_MENU_TRAY_PRESETS;
        probe.uFlags = NIF_TIP;
        lstrcpynW(probe.szTip, L"still there", 64);
        EXPECT_TRUE(::Shell_NotifyIconW(NIM_MODIFY, &probe));  // the area knows the icon
    }
    EXPECT_FALSE(::Shell_NotifyIconW(NIM_MODIFY, &probe));  // gone with the object
}

TEST_F(Tray, DoubleClickSendsTheDefaultCommandAndOtherIconsAreIgnored) {
    CSystemTray tray;
    ASSERT_TRUE(tray.Create(&m_main, kCallback, L"TiveoX", m_icon, IDR_MENU_TRAY));
    // The callback carries the icon's id in wParam and the mouse message in lParam.
    EXPECT_EQ(::SendMessageW(tray.m_hWnd, kCallback, IDR_MENU_TRAY, WM_LBUTTONDBLCLK), 1);
    EXPECT_EQ(m_main.m_commands, std::vector<UINT>{ID_TRAY_RESTORE});
    // Another icon's id gives 0, so the right-click opens no menu. The tray's own id gives 1 even
    // for a mouse move that does nothing.
    EXPECT_EQ(::SendMessageW(tray.m_hWnd, kCallback, IDR_MENU_TRAY + 1, WM_RBUTTONUP), 0);
    EXPECT_EQ(::SendMessageW(tray.m_hWnd, kCallback, IDR_MENU_TRAY, WM_MOUSEMOVE), 1);
    Pump();
    EXPECT_EQ(m_main.m_commands, std::vector<UINT>{ID_TRAY_RESTORE});
}

// What the helper thread saw of the open menu.
struct MenuView {
    std::vector<UINT> ids;
    std::vector<RECT> items;
    // The first is "Exit" before the pointer moves, the second "Restore" under the pointer, and
    // the third "Exit" again at that same moment.
    COLORREF normalBackground = 0, selectedBackground = 0, otherBackground = 0;
    // Read at left + 13 and top + 10, the middle of a 16 x 16 icon drawn at 5, 2.
    std::vector<COLORREF> iconCentres;
    bool whiteText = false;
};

// Opens the menu by the right-button callback; the helper thread reads it
// and then either clicks item `click` or presses Esc (click < 0).
MenuView RunMenu(CSystemTray& tray, int click) {
    MenuView view;
    // The helper writes into view by reference, so view may be read or returned only after the
    // join below.
    std::thread helper([&] {
        HWND menuWnd = WaitForMenuWindow();
        if (menuWnd == nullptr)
            return;
        // Asks the menu window for its menu handle, through which the entries can be counted and
        // located.
        HMENU hMenu = reinterpret_cast<HMENU>(::SendMessageW(menuWnd, MN_GETHMENU, 0, 0));
        int count = ::GetMenuItemCount(hMenu);
        for (int i = 0; i < count; ++i) {
            RECT rc{};
            ::GetMenuItemRect(nullptr, hMenu, static_cast<UINT>(i), &rc);
            view.ids.push_back(::GetMenuItemID(hMenu, i));
            view.items.push_back(rc);
        }
        // The code below uses entries 3 to 7, the presets, and 8, "Exit", so it needs at least
        // nine.
        if (view.items.size() < 9)
            return;
        uitest::ShowPainted(menuWnd);
        // Preset icons: 16 x 16 at the item's left + 5, top + 2.
        for (int i = 3; i < 8; ++i)
            view.iconCentres.push_back(uitest::ScreenPixel(view.items[i].left + 13, view.items[i].top + 10));
        const RECT& exit = view.items[8];
        // Taken near the right-hand corner, clear of the text, so that it shows the background
        // alone.
        view.normalBackground = uitest::ScreenPixel(exit.right - 3, exit.top + 2);
        for (int x = exit.left + 5; x < exit.right && !view.whiteText; ++x)
            for (int y = exit.top; y < exit.bottom && !view.whiteText; ++y)
                view.whiteText = uitest::ScreenPixel(x, y) == RGB(255, 255, 255);
        // Point at "Restore": it turns grey, "Exit" stays black.
        const RECT& restore = view.items[0];
        uitest::MouseMoveTo((restore.left + restore.right) / 2, (restore.top + restore.bottom) / 2);
        // The highlight is painted some time after the pointer moves. If the wait runs out, the
        // next line records whatever colour is there and the caller's check fails.
        uitest::WaitUntil(
            [&] { return uitest::ScreenPixel(restore.right - 3, restore.top + 2) == RGB(170, 170, 170); });
        view.selectedBackground = uitest::ScreenPixel(restore.right - 3, restore.top + 2);
        view.otherBackground = uitest::ScreenPixel(exit.right - 3, exit.top + 2);
        if (click >= 0) {
            const RECT& rc = view.items[static_cast<size_t>(click)];
            uitest::ClickAt((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
        } else {
            uitest::Tap(VK_ESCAPE);
        }
    });
    // Blocks in the menu's own message loop until the helper has closed the menu.
    EXPECT_EQ(::SendMessageW(tray.m_hWnd, kCallback, IDR_MENU_TRAY_PRESETS, WM_RBUTTONUP), 1);
    helper.join();
    return view;
}

TEST_F(Tray, RightClickMenuListsPresetsDrawsImagesAndSendsTheClickedCommand) {
    CSystemTray tray;
    ASSERT_TRUE(tray.Create(&m_main, kCallback, L"TiveoX", m_icon, IDR_MENU_TRAY_PRESETS));
    // Entry 4 is the second preset, since the presets start at index 3; its id is 32777, the
    // command expected at the end.
    MenuView view = RunMenu(tray, 4);  // "Preset 2"
    const std::vector<UINT> ids = {32887, 32771, 32775, 32776, 32777, 32778, 32779, 32780, 32888};
    EXPECT_EQ(view.ids, ids);
    // Stops here on a wrong count, because the lines below index into the entries.
    ASSERT_EQ(view.items.size(), 9u);
    EXPECT_EQ(view.items[0].bottom - view.items[0].top, 24);  // no image: 20 + 4
    EXPECT_EQ(view.items[3].bottom - view.items[3].top, 20);  // 16-pixel image + 4
    const COLORREF icons[] = {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255), RGB(255, 255, 0), RGB(0, 255, 255)};
    ASSERT_EQ(view.iconCentres.size(), 5u);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(view.iconCentres[i], icons[i]) << "preset " << i;
    EXPECT_EQ(view.normalBackground, RGB(0, 0, 0));
    EXPECT_TRUE(view.whiteText);
    EXPECT_EQ(view.selectedBackground, RGB(170, 170, 170));
    EXPECT_EQ(view.otherBackground, RGB(0, 0, 0));
    Pump();
    EXPECT_EQ(m_main.m_commands, std::vector<UINT>{32777});
}

// The preset manager registers itself as the menu's source: the five master
// presets with the skin's icons.
TEST_F(Tray, ThePresetManagerListsTheFiveMastersWithTheirIcons) {
    // The skin folder is set before the manager is asked for, as its icons come from there.
    // SKIN_DIR has no closing backslash, so one is added.
    theApp.m_strSkinPath = CString(SKIN_DIR) + L"\\";
    CTiveoPresetManager* manager = CTiveoPresetManager::GetInstance();
    ASSERT_EQ(manager->GetMasterPresetCount(), 5);
    const wchar_t* names[] = {L"ballad", L"ballad_Pro", L"Rock", L"Rock_Pro", L"Special"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(manager->GetMasterPresetNames()[i], names[i]);
        EXPECT_NE(manager->GetMasterPresetIcons()[i], nullptr) << i;
    }
    CSystemTray tray;
    ASSERT_TRUE(tray.Create(&m_main, kCallback, L"TiveoX", m_icon, IDR_MENU_TRAY_PRESETS));
    MenuView view = RunMenu(tray, -1);
    // Destroyed only after the menu has closed, because the menu draws the manager's icons, and
    // before TearDown shuts GDI+ down.
    CTiveoPresetManager::DestroyInstance();
    const std::vector<UINT> ids = {32887, 32771, 32775, 32776, 32777, 32778, 32779, 32780, 32888};
    EXPECT_EQ(view.ids, ids);
    // green.png, orange.png, blue.png, icon_2.png and icon_3.png.
    const COLORREF icons[] = {RGB(0x40, 0xC0, 0x60), RGB(0xE0, 0x90, 0x30), RGB(0x3A, 0x8E, 0xE0),
                              RGB(0xC0, 0x50, 0xC0), RGB(0xE0, 0xD0, 0x40)};
    ASSERT_EQ(view.iconCentres.size(), 5u);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(view.iconCentres[i], icons[i]) << "master " << i;
    Pump();
    EXPECT_TRUE(m_main.m_commands.empty());
}

TEST_F(Tray, EscapeClosesTheMenuWithoutACommand) {
    CSystemTray tray;
    ASSERT_TRUE(tray.Create(&m_main, kCallback, L"TiveoX", m_icon, IDR_MENU_TRAY_PRESETS));
    MenuView view = RunMenu(tray, -1);
    EXPECT_EQ(view.ids.size(), 9u);
    Pump();
    EXPECT_TRUE(m_main.m_commands.empty());
}

TEST_F(Tray, NoPresetSourceNoPresetItems) {
    // Takes away the source that SetUp installed. Ids 32776 to 32780 then drop out, and the other
    // four entries keep theirs.
    CSystemTray::SetMasterPresetSource(nullptr);
    CSystemTray tray;
    ASSERT_TRUE(tray.Create(&m_main, kCallback, L"TiveoX", m_icon, IDR_MENU_TRAY_PRESETS));
    std::vector<UINT> ids;
    std::thread helper([&] {
        HWND menuWnd = WaitForMenuWindow();
        if (menuWnd == nullptr)
            return;
        HMENU hMenu = reinterpret_cast<HMENU>(::SendMessageW(menuWnd, MN_GETHMENU, 0, 0));
        for (int i = 0; i < ::GetMenuItemCount(hMenu); ++i)
            ids.push_back(::GetMenuItemID(hMenu, i));
        ::PostMessageW(menuWnd, WM_KEYDOWN, VK_ESCAPE, 0);
    });
    ::SendMessageW(tray.m_hWnd, kCallback, IDR_MENU_TRAY_PRESETS, WM_RBUTTONUP);
    // The helper fills ids, so they are compared only after it has finished.
    helper.join();
    EXPECT_EQ(ids, (std::vector<UINT>{32887, 32771, 32775, 32888}));
}

// Entries measure from their image and text; a Korean interface widens them.
TEST(ImageMenu, MeasuresImagesTextsAndKoreanWidth) {
    ULONG_PTR token = 0;
    Gdiplus::GdiplusStartupInput input;
    Gdiplus::GdiplusStartup(&token, &input, nullptr);
    {
        // The inner block destroys the menu and both bitmaps before GDI+ shuts down below.
        Gdiplus::Bitmap image(16, 12, PixelFormat32bppARGB);
        Gdiplus::Bitmap empty(0, 0, PixelFormat32bppARGB);
        CPngMenu menu(theApp);
        ASSERT_TRUE(menu.CreatePopupMenu());
        menu.AppendMenuItem(1, nullptr, L"Restore");
        menu.AppendMenuItem(2, &image, L"Restore");
        menu.AppendMenuItem(3, &empty, L"Restore");
        // Builds the request Windows sends for an owner-drawn entry, with itemData taken from the
        // menu itself, so the menu never has to be shown.
        auto measure = [&](UINT id) {
            MENUITEMINFOW info{};
            info.cbSize = sizeof info;
            info.fMask = MIIM_DATA;
            ::GetMenuItemInfoW(menu.m_hMenu, id, FALSE, &info);
            MEASUREITEMSTRUCT mis{};
            mis.CtlType = ODT_MENU;
            mis.itemID = id;
            mis.itemData = info.dwItemData;
            menu.MeasureItem(&mis);
            return mis;
        };
        // Set before measuring, because the width depends on the interface language.
        theApp.m_nLanguageId = 9;
        MEASUREITEMSTRUCT plain = measure(1);
        MEASUREITEMSTRUCT withImage = measure(2);
        EXPECT_EQ(plain.itemHeight, 24u);
        // The image's height replaces the plain entry's instead of being a minimum: 12 + 4 gives
        // 16, less than the 24 of an entry without one.
        EXPECT_EQ(withImage.itemHeight, 16u);   // the image's height + 4
        EXPECT_EQ(measure(3).itemHeight, 24u);  // an image of width 0 counts as none
        EXPECT_EQ(measure(3).itemWidth, plain.itemWidth);
        // The image adds its own width and 4 more: 16 + 4 = 20.
        EXPECT_EQ(withImage.itemWidth, plain.itemWidth + 20);
        EXPECT_GT(plain.itemWidth, 20u);
        // 0x12 is 18, Korean, which widens the same entry by 30.
        theApp.m_nLanguageId = 0x12;
        EXPECT_EQ(measure(1).itemWidth, plain.itemWidth + 30);

        // Left without item data, which MeasureItem takes as a separator: no width of its own and
        // a height of 20.
        MEASUREITEMSTRUCT separator{};
        separator.CtlType = ODT_MENU;
        menu.MeasureItem(&separator);
        EXPECT_EQ(separator.itemWidth, 0u);
        EXPECT_EQ(separator.itemHeight, 20u);
    }
    Gdiplus::GdiplusShutdown(token);
}

}  // namespace
