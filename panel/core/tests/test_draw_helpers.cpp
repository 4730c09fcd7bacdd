// Skin-file fallback, number parsing and the GDI+ drawing helpers.
#include "DrawHelpers.h"
#include "KestroAudioCenter.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(NumberLists, ParseExactlyTheExpectedCount) {
    struct PointCase {
        const wchar_t* text;
        POINT p;
    };
    const PointCase points[] = {
        {L"12,34", {12, 34}}, {L"12", {0, 0}}, {L"1,2,3", {0, 0}}, {L"x,7", {0, 7}}, {L"", {0, 0}}};
    for (const PointCase& c : points) {
        POINT p = ParsePointValue(c.text);
        EXPECT_EQ(p.x, c.p.x) << CString(c.text).ToAnsi();
        EXPECT_EQ(p.y, c.p.y) << CString(c.text).ToAnsi();
    }
    struct RectCase {
        const wchar_t* text;
        RECT rc;
    };
    const RectCase rects[] = {{L"1,2,3,4", {1, 2, 3, 4}},
                              {L"1,2,3,4,5", {0, 0, 0, 0}},
                              {L"1,2,3", {0, 0, 0, 0}},
                              {L"-5, 6,7 ,8", {-5, 6, 7, 8}}};
    for (const RectCase& c : rects) {
        CRect rc = ParseRectValue(c.text);
        EXPECT_EQ(rc, c.rc) << CString(c.text).ToAnsi();
    }
    struct ColourCase {
        const wchar_t* text;
        COLORREF colour;
    };
    const ColourCase colours[] = {{L"1,2,3", RGB(1, 2, 3)},
                                  {L"300,0,0", RGB(44, 0, 0)},
                                  {L"10,20", RGB(255, 255, 255)},
                                  {L"1,2,3,4", RGB(255, 255, 255)},
                                  {L"", RGB(255, 255, 255)}};
    for (const ColourCase& c : colours)
        EXPECT_EQ(ParseColorValue(c.text), c.colour) << CString(c.text).ToAnsi();

    CArray<int, int> numbers;
    SplitNumberList(L"4;;x;9", L';', numbers);
    ASSERT_EQ(numbers.GetSize(), 4);
    EXPECT_EQ(numbers[0], 4);
    EXPECT_EQ(numbers[1], 0);
    EXPECT_EQ(numbers[2], 0);
    EXPECT_EQ(numbers[3], 9);
}

TEST(SkinFiles, MissingFilesComeFromTheBaseSkin) {
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    CString root;
    root.Format(L"%spanel-skin-%lu\\", temp, ::GetCurrentProcessId());
    theApp.m_strBaseSkinPath = root + L"Skin\\";
    theApp.m_strSkinPath = root + L"Dark\\";
    ::CreateDirectoryW(root, nullptr);
    ::CreateDirectoryW(theApp.m_strSkinPath, nullptr);
    CString own = theApp.m_strSkinPath + L"main.jpg";
    HANDLE h = ::CreateFileW(own, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ::CloseHandle(h);

    EXPECT_EQ(theApp.ResolveSkinFile(own), own);
    EXPECT_EQ(theApp.ResolveSkinFile(theApp.m_strSkinPath + L"Common\\Btn1_Normal.png"),
              theApp.m_strBaseSkinPath + L"Common\\Btn1_Normal.png");
    EXPECT_EQ(theApp.ResolveSkinFile(theApp.m_strBaseSkinPath + L"nothing.png"),
              theApp.m_strBaseSkinPath + L"nothing.png");
    EXPECT_EQ(theApp.ResolveSkinFile(L"C:\\elsewhere\\missing.png"), L"C:\\elsewhere\\missing.png");

    ::DeleteFileW(own);
    ::RemoveDirectoryW(theApp.m_strSkinPath);
    ::RemoveDirectoryW(root);
}

class GdiplusSession {
public:
    GdiplusSession() { Gdiplus::GdiplusStartup(&m_token, &m_input, nullptr); }
    ~GdiplusSession() { Gdiplus::GdiplusShutdown(m_token); }

private:
    ULONG_PTR m_token = 0;
    Gdiplus::GdiplusStartupInput m_input;
};

const Gdiplus::ARGB kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kYellow = 0xFFFFFF00,
                    kBlack = 0xFF000000;

Gdiplus::ARGB At(Gdiplus::Bitmap& b, int x, int y) {
    Gdiplus::Color c;
    b.GetPixel(x, y, &c);
    return c.GetValue();
}

// A rectangle narrower than the face crops the middle: the source columns
// after the left cap appear one to one, and the caps stay whole.
TEST(ThreePartImages, NarrowerRectangleCropsTheMiddle) {
    GdiplusSession gdiplus;
    Gdiplus::Bitmap face(10, 4, PixelFormat32bppARGB);
    for (int x = 0; x < 10; ++x)
        for (int y = 0; y < 4; ++y)
            face.SetPixel(x, y, Gdiplus::Color(x < 2 ? kRed : x >= 8 ? kBlue : x == 3 ? kYellow : kGreen));
    Gdiplus::Bitmap canvas(8, 4, PixelFormat32bppARGB);
    Gdiplus::Graphics g(&canvas);
    g.Clear(Gdiplus::Color(kBlack));
    g.SetInterpolationMode(Gdiplus::InterpolationModeNearestNeighbor);
    DrawImageThreePart(&g, &face, 0, 0, 6, 4, TRUE, 2, 2);
    const Gdiplus::ARGB cropped[8] = {kRed, kRed, kGreen, kYellow, kBlue, kBlue, kBlack, kBlack};
    for (int x = 0; x < 8; ++x)
        EXPECT_EQ(At(canvas, x, 1), cropped[x]) << "x " << x;

    // Without three parts the whole face is squeezed: the caps shrink.
    g.Clear(Gdiplus::Color(kBlack));
    DrawImageThreePart(&g, &face, 0, 0, 5, 4, FALSE, 2, 2);
    EXPECT_EQ(At(canvas, 0, 1), kRed);
    EXPECT_NE(At(canvas, 1, 1), kRed);
    EXPECT_EQ(At(canvas, 4, 1), kBlue);
    EXPECT_NE(At(canvas, 3, 1), kBlue);
    EXPECT_EQ(At(canvas, 5, 1), kBlack);
}

TEST(AspectFit, CentresTheImageInTheRectangle) {
    GdiplusSession gdiplus;
    Gdiplus::Bitmap image(4, 2, PixelFormat32bppARGB);
    Gdiplus::Graphics(&image).Clear(Gdiplus::Color(kRed));
    Gdiplus::Bitmap canvas(20, 20, PixelFormat32bppARGB);
    Gdiplus::Graphics g(&canvas);
    g.Clear(Gdiplus::Color(kBlack));
    g.SetInterpolationMode(Gdiplus::InterpolationModeNearestNeighbor);
    DrawImageAspectFit(&g, &image, RECT{0, 0, 20, 20}, nullptr);  // 20 x 10, rows 5-14
    EXPECT_EQ(At(canvas, 10, 3), kBlack);
    EXPECT_EQ(At(canvas, 10, 7), kRed);
    EXPECT_EQ(At(canvas, 10, 12), kRed);
    EXPECT_EQ(At(canvas, 10, 16), kBlack);
    g.Clear(Gdiplus::Color(kBlack));
    DrawImageAspectFit(&g, &image, RECT{0, 0, 20, 4}, nullptr);  // 8 x 4, columns 6-13
    EXPECT_EQ(At(canvas, 4, 2), kBlack);
    EXPECT_EQ(At(canvas, 8, 2), kRed);
    EXPECT_EQ(At(canvas, 11, 2), kRed);
    EXPECT_EQ(At(canvas, 15, 2), kBlack);
}

TEST(Strings, DrawnTextLandsInItsRectangle) {
    GdiplusSession gdiplus;
    Gdiplus::Bitmap canvas(200, 40, PixelFormat32bppARGB);
    Gdiplus::Graphics g(&canvas);
    g.Clear(Gdiplus::Color(kBlack));
    Gdiplus::Font font(L"Tahoma", 12, Gdiplus::FontStyleRegular, Gdiplus::UnitPixel);
    ASSERT_EQ(font.GetLastStatus(), Gdiplus::Ok);
    Gdiplus::RectF probe;
    ASSERT_EQ(g.MeasureString(L"Master", 6, &font, Gdiplus::PointF(0, 0), &probe), Gdiplus::Ok);
    Gdiplus::SolidBrush white(Gdiplus::Color(0xFFFFFFFF));
    SIZE size = MeasureStringSize(&g, L"Master", &font, 0, 20);
    SIZE bare = MeasureStringSize(&g, L"Master", &font, 0, 0);
    EXPECT_EQ(size.cx, bare.cx + 20);
    EXPECT_GT(bare.cx, 20);
    DrawStringAt(&g, 30, 10, L"Master", &font, &white);
    int lit = 0, outside = 0;
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 200; ++x) {
            bool on = At(canvas, x, y) != kBlack;
            bool inside = x >= 30 && x < 30 + size.cx && y >= 10 && y < 10 + size.cy;
            lit += on && inside;
            outside += on && !inside;
        }
    }
    EXPECT_GT(lit, 20);
    EXPECT_EQ(outside, 0);
}

TEST(System, VersionClassAndDocumentsFolder) {
    OSVERSIONINFOW vi{};
    vi.dwOSVersionInfoSize = sizeof vi;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ::GetVersionExW(&vi);
#pragma GCC diagnostic pop
    int expected = vi.dwMajorVersion == 6 ? 7 : vi.dwMajorVersion == 5 ? (vi.dwMinorVersion == 0 ? 5 : 6) : 20;
    EXPECT_EQ(GetWindowsVersionClass(), expected);
    EXPECT_EQ(GetWindowsVersionClassCached(), expected);
    testing::Test::RecordProperty("windows_version",
                                  std::to_string(vi.dwMajorVersion) + "." + std::to_string(vi.dwMinorVersion));
    CString documents = GetMyDocumentsFolder();
    EXPECT_EQ(documents.Right(1), L"\\");
    EXPECT_NE(::GetFileAttributesW(documents), INVALID_FILE_ATTRIBUTES) << documents.ToAnsi();
}

}  // namespace
