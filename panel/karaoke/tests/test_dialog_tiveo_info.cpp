// The information panel: the hook service row from the stand-in libraries
// put in the Windows folder, the rows without a card, the web address as the
// settings give it, and a real click on it reaching the system's handler of
// web addresses (a recorder the test registers in place of the browser).
#include "DialogTiveoInfo.h"
#include "KestroAudioCenter.h"
#include "SkinButton.h"
#include "karaoke_dialog_test.h"
#include "ui_test.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace uitest;

namespace {

TEST(TiveoInfoText, VersionsCompareNumberByNumberAndAddressesStayOnTheWeb) {
    const struct {
        const wchar_t* first;
        const wchar_t* second;
        const wchar_t* newer;
    } versions[] = {{L"1.9.0.00", L"2.0.0.00", L"2.0.0.00"},
                    {L"2.0.0.00", L"1.9.0.00", L"2.0.0.00"},
                    {L"1.10.0.00", L"1.9.0.00", L"1.10.0.00"},
                    {L"3.1", L"3.1.0.00", L"3.1.0.00"},
                    {L"1.2.3.04", L"1.2.3.04", L"1.2.3.04"}};
    for (const auto& v : versions)
        EXPECT_STREQ(CDialogTiveoInfo::NewerVersion(v.first, v.second).GetString(), v.newer) << v.first;

    const struct {
        const wchar_t* setting;
        const wchar_t* shown;
        const wchar_t* opened;
    } addresses[] = {
        {L"http://www.example.com/audio", L"www.example.com/audio", L"http://www.example.com/audio"},
        {L"www.example.com", L"www.example.com", L"http://www.example.com"},
        {L"https://secure.example.com", L"https://secure.example.com", L"https://secure.example.com"},
        {L"HTTPS://secure.example.com", L"HTTPS://secure.example.com", L"HTTPS://secure.example.com"},
        // Another scheme is only ever a host name under http.
        {L"file:///c:/windows/system32/calc.exe", L"file:///c:/windows/system32/calc.exe",
         L"http://file:///c:/windows/system32/calc.exe"},
    };
    for (const auto& a : addresses) {
        const CString shown = CDialogTiveoInfo::WebsiteShownText(a.setting);
        EXPECT_STREQ(shown.GetString(), a.shown) << a.setting;
        EXPECT_STREQ(CDialogTiveoInfo::WebsiteOpenAddress(shown).GetString(), a.opened) << a.setting;
    }
}

class TiveoInfoTest : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        theApp.m_hInstance = ::GetModuleHandleW(nullptr);
        ASSERT_TRUE(theApp.LoadLanguage(0));
        theApp.m_strSkinPath = TIVEOX_SKIN_DIR;
        CxSkinButton::LoadSharedImages(theApp);
        wchar_t windows[MAX_PATH] = L"";
        ::GetWindowsDirectoryW(windows, MAX_PATH);
        m_strSystem = CString(windows) + L"\\system\\";
        ::SetCursorPos(5, 5);
    }
    void TearDown() override {
        RemoveHookServices();
        m_recorder.reset();
        CxSkinButton::FreeSharedImages();
        AfxDeleteTempMaps();
        SettingsFixture::TearDown();
    }
    // The stand-ins as the two hook service libraries; NULL leaves one out.
    void InstallHookServices(const wchar_t* first, const wchar_t* second) {
        RemoveHookServices();
        if (first != nullptr) {
            ASSERT_TRUE(::CopyFileW(CString(HOOKSVC_DIR) + L"\\" + first, m_strSystem + L"TapSvc.dll", FALSE));
        }
        if (second != nullptr) {
            ASSERT_TRUE(::CopyFileW(CString(HOOKSVC_DIR) + L"\\" + second, m_strSystem + L"TapSvc2.dll", FALSE));
        }
    }
    void RemoveHookServices() {
        ::DeleteFileW(m_strSystem + L"TapSvc.dll");
        ::DeleteFileW(m_strSystem + L"TapSvc2.dll");
    }
    // Opens the panel, runs act() on it from the input thread, closes it.
    void Run(const std::function<void(HWND)>& act) {
        CCountingDialog<CDialogTiveoInfo> info(nullptr);
        InputScript input([&] {
            HWND h = WaitForForeground(CDialogTiveoInfo::kWebsiteId);
            if (h == nullptr)
                return;
            act(h);
            ClickControl(h, IDOK);
            WaitUntil([&] { return !::IsWindow(h); });
            if (::IsWindow(h))
                ::PostMessageW(h, WM_COMMAND, IDCANCEL, 0);
        });
        EXPECT_EQ(info.DoModal(), IDOK);
        EXPECT_EQ(info.openWhileRunning.load(), 1);
        EXPECT_EQ(theApp.GetOpenDialogCount(), 0);
    }

    GdiplusSession m_gdiplus;
    CString m_strSystem;
    std::optional<uitest::WebAddressRecorder> m_recorder;
};

TEST_F(TiveoInfoTest, TheHookServiceRowShowsTheNewerLibraryOrNotAvailable) {
    const struct {
        const wchar_t* first;
        const wchar_t* second;
        const wchar_t* shown;
    } cases[] = {{L"hooksvc19.dll", L"hooksvc20.dll", L"2.0.0.00"},
                 {L"hooksvc20.dll", L"hooksvc19.dll", L"2.0.0.00"},
                 {L"hooksvc19.dll", nullptr, L"N/A"},
                 {nullptr, nullptr, L"N/A"}};
    for (const auto& c : cases) {
        InstallHookServices(c.first, c.second);
        std::wstring hook, asio, controller, directx;
        Run([&](HWND h) {
            hook = ItemText(h, CDialogTiveoInfo::kFirstValueId + CDialogTiveoInfo::ROW_HOOK_SERVICE);
            asio = ItemText(h, CDialogTiveoInfo::kFirstValueId + CDialogTiveoInfo::ROW_ASIO);
            controller = ItemText(h, CDialogTiveoInfo::kFirstValueId + CDialogTiveoInfo::ROW_CONTROLLER);
            directx = ItemText(h, CDialogTiveoInfo::kFirstValueId + CDialogTiveoInfo::ROW_DIRECTX);
        });
        EXPECT_EQ(hook, c.shown) << (c.first ? c.first : L"-") << " " << (c.second ? c.second : L"-");
        EXPECT_EQ(asio, L"N/A");
        EXPECT_EQ(controller, L"Pellar Audio Processing Unit");
        // The test prefix is Windows 7.
        EXPECT_EQ(directx, L"DirectX 11");
    }
}

TEST_F(TiveoInfoTest, TheAddressFromTheSettingsOpensInTheWebHandlerOnAClick) {
    ASSERT_TRUE(
        ::WritePrivateProfileStringW(L"WEB", L"Website", L"http://www.example.com/kestro", theApp.m_strIniPath));
    const CString recorded = m_strAppData + L"opened.txt";
    m_recorder.emplace(recorded);
    ASSERT_TRUE(m_recorder->IsSet());
    InstallHookServices(L"hooksvc19.dll", L"hooksvc20.dll");
    std::wstring shown;
    Run([&](HWND h) {
        shown = ItemText(h, CDialogTiveoInfo::kWebsiteId);
        RECT rc;
        ::GetWindowRect(h, &rc);
        ShowPainted(h);
        SaveScreenshot(rc, CString(SCREENSHOT_DIR) + L"\\info-panel.png");
        ClickControl(h, CDialogTiveoInfo::kWebsiteId);
        WaitUntil([&] { return ::GetFileAttributesW(recorded) != INVALID_FILE_ATTRIBUTES; });
    });
    EXPECT_EQ(shown, L"www.example.com/kestro");
    FILE* f = _wfopen(recorded, L"rb");
    ASSERT_NE(f, nullptr) << "the click opened nothing";
    char line[256] = "";
    fgets(line, sizeof line, f);
    fclose(f);
    EXPECT_EQ(std::string(line).substr(0, 29), "http://www.example.com/kestro");
}

// The value boxes are see-through over the panel's own painting: the panel
// painted again on its own (a window passing over part of it, a redraw of
// its own) still shows every value on the screen, not the bare boxes.
TEST_F(TiveoInfoTest, EachValueStaysOnTheScreenWhenThePanelPaintsAgain) {
    InstallHookServices(L"hooksvc19.dll", L"hooksvc20.dll");
    std::vector<int> darkBefore(CDialogTiveoInfo::ROWS), darkAfter(CDialogTiveoInfo::ROWS);
    // The value's dark text pixels inside its box, on the screen.
    auto darkPixels = [](HWND box) {
        RECT rc{};
        ::GetClientRect(box, &rc);
        ::MapWindowPoints(box, nullptr, reinterpret_cast<POINT*>(&rc), 2);
        int dark = 0;
        for (DWORD pixel : ScreenPixels(rc))
            dark += (GetRValue(pixel) + GetGValue(pixel) + GetBValue(pixel)) < 3 * 96;
        return dark;
    };
    std::vector<std::wstring> values(CDialogTiveoInfo::ROWS);
    Run([&](HWND h) {
        ShowPainted(h);
        for (int i = 0; i < CDialogTiveoInfo::ROWS; ++i) {
            values[i] = ItemText(h, CDialogTiveoInfo::kFirstValueId + i);
            darkBefore[i] = darkPixels(::GetDlgItem(h, CDialogTiveoInfo::kFirstValueId + i));
        }
        // The panel alone, as when a change of its own shape or a redraw
        // that leaves the children out paints it.
        ::RedrawWindow(h, nullptr, nullptr, RDW_INVALIDATE | RDW_NOCHILDREN);
        ShowPainted(h);
        for (int i = 0; i < CDialogTiveoInfo::ROWS; ++i)
            darkAfter[i] = darkPixels(::GetDlgItem(h, CDialogTiveoInfo::kFirstValueId + i));
    });
    for (int i = 0; i < CDialogTiveoInfo::ROWS; ++i) {
        // Without a card the driver's rows are empty.
        if (values[i].empty())
            continue;
        EXPECT_GT(darkBefore[i], 10) << "row " << i << " shows its value";
        EXPECT_GT(darkAfter[i], 10) << "row " << i << " shows its value after the panel painted again";
    }
}

}  // namespace
