// Tests that the generated skin holds every file the toolkit loads.
#include "MainSkinFiles.h"
#include "PageSkinFiles.h"
#include "SkinFiles.h"
#include "TiveoSkinFiles.h"

#include <afxwin.h>

#include <gdiplus.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct SkinFile {
    std::wstring path;
    std::string kind;
    int width = 0;
    int height = 0;
};

// The skin manifest lists every file the windows load: path, kind, size.
std::vector<SkinFile> ReadManifest() {
    std::ifstream in(TIVEOX_SKIN_MANIFEST);
    std::vector<SkinFile> files;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string path, kind, w, h;
        if (!(fields >> path >> kind >> w >> h) || path[0] == '#')
            continue;
        SkinFile f;
        f.path = CString(path.c_str()).GetString();
        f.kind = kind;
        f.width = kind == "file" ? 0 : std::stoi(w);
        f.height = kind == "file" ? 0 : std::stoi(h);
        files.push_back(f);
    }
    return files;
}

class GdiplusSession {
public:
    GdiplusSession() { Gdiplus::GdiplusStartup(&m_token, &m_input, nullptr); }
    ~GdiplusSession() { Gdiplus::GdiplusShutdown(m_token); }

private:
    Gdiplus::GdiplusStartupInput m_input;
    ULONG_PTR m_token = 0;
};

TEST(SkinFiles, EveryFileTheWindowsNameIsInstalledAndLoads) {
    GdiplusSession gdiplus;
    std::vector<SkinFile> files = ReadManifest();
    ASSERT_GT(files.size(), 200u);
    for (const SkinFile& f : files) {
        // Names are looked up as the program spells them (case differs
        // between callers, as on Windows).
        CString full = CString(TIVEOX_SKIN_DIR) + f.path.c_str();
        SCOPED_TRACE(CString(f.path.c_str()).ToAnsi());
        ASSERT_NE(::GetFileAttributesW(full), INVALID_FILE_ATTRIBUTES);
        CString ext = full.Right(4);
        ext.MakeLower();
        if (ext == L".bmp") {
            // Masks and pictures the windows read with LoadImage.
            HBITMAP h = static_cast<HBITMAP>(::LoadImageW(nullptr, full, IMAGE_BITMAP, 0, 0,
                                                          LR_CREATEDIBSECTION | LR_DEFAULTSIZE | LR_LOADFROMFILE));
            ASSERT_NE(h, nullptr);
            BITMAP bm{};
            ::GetObjectW(h, sizeof bm, &bm);
            EXPECT_EQ(bm.bmWidth, f.width);
            EXPECT_EQ(bm.bmHeight, f.height);
            ::DeleteObject(h);
        } else if (ext == L".png" || ext == L".jpg") {
            Gdiplus::Bitmap image(full);
            ASSERT_EQ(image.GetLastStatus(), Gdiplus::Ok);
            EXPECT_EQ(static_cast<int>(image.GetWidth()), f.width);
            EXPECT_EQ(static_cast<int>(image.GetHeight()), f.height);
        }
    }
}

TEST(SkinFiles, EveryFileTheWindowsTheToolkitThePagesAndTheKaraokeSideNameIsListedAndLoads) {
    GdiplusSession gdiplus;
    std::vector<SkinFile> files = ReadManifest();
    std::vector<const wchar_t*> names(std::begin(skinfiles::kAll), std::end(skinfiles::kAll));
    names.insert(names.end(), std::begin(tiveoskinfiles::kAll), std::end(tiveoskinfiles::kAll));
    names.insert(names.end(), std::begin(pageskinfiles::kAll), std::end(pageskinfiles::kAll));
    names.insert(names.end(), std::begin(mainskinfiles::kAll), std::end(mainskinfiles::kAll));
    for (const wchar_t* name : names) {
        SCOPED_TRACE(CString(name).ToAnsi());
        // Listed as the code spells it, letter case aside.
        bool listed = false;
        for (const SkinFile& f : files)
            listed = listed || CString(f.path.c_str()).CompareNoCase(name) == 0;
        EXPECT_TRUE(listed);
        Gdiplus::Bitmap image((CString(TIVEOX_SKIN_DIR) + name).GetString());
        EXPECT_EQ(image.GetLastStatus(), Gdiplus::Ok);
    }
}

TEST(SkinFiles, MaskCutsTheMainWindowToItsRoundedShape) {
    CString mask = CString(TIVEOX_SKIN_DIR) + L"Mask.bmp";
    HBITMAP h = static_cast<HBITMAP>(
        ::LoadImageW(nullptr, mask, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION | LR_DEFAULTSIZE | LR_LOADFROMFILE));
    ASSERT_NE(h, nullptr);
    CDC dc;
    dc.CreateCompatibleDC(nullptr);
    HGDIOBJ old = dc.SelectObject(h);
    EXPECT_EQ(dc.GetPixel(0, 0), RGB(255, 255, 255));  // corner: cut away
    EXPECT_EQ(dc.GetPixel(599, 319), RGB(255, 255, 255));
    EXPECT_NE(dc.GetPixel(300, 160), RGB(255, 255, 255));  // body: kept
    EXPECT_NE(dc.GetPixel(14, 0), RGB(255, 255, 255));
    dc.SelectObject(old);
    ::DeleteObject(h);
}

TEST(SkinFiles, LayoutFilesGiveTheStatusPanelItsPositions) {
    CString file = CString(TIVEOX_SKIN_DIR) + L"Status\\Position.ini";
    wchar_t value[260] = {};
    ::GetPrivateProfileStringW(L"POS", L"VOLUME_POS", L"", value, 260, file);
    EXPECT_STREQ(value, L"83,90");
    ::GetPrivateProfileStringW(L"POS", L"SPECTRUM_POS", L"", value, 260, file);
    EXPECT_STREQ(value, L"425,48,645,235");
}

TEST(SkinFiles, TheStatusPanelHoldsItsRowsAndItsMeter) {
    // The status rows end at x 462 and the meter at 490; the buttons stand
    // in from the right edge.
    GdiplusSession gdiplus;
    for (const wchar_t* name : {L"Tiveo\\StatusPanel.jpg", L"Status\\StatusPanel_Mask.bmp"}) {
        SCOPED_TRACE(CString(name).ToAnsi());
        Gdiplus::Bitmap image((CString(TIVEOX_SKIN_DIR) + name).GetString());
        ASSERT_EQ(image.GetLastStatus(), Gdiplus::Ok);
        EXPECT_GE(image.GetWidth(), 500u);
        EXPECT_GE(image.GetHeight(), 268u);  // the logo's row
    }
}

}  // namespace
