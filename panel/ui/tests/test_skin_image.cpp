// Skin image loading, alpha and three-part drawing, and text conversions.
#include "SkinImage.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class GdiplusSession {
public:
    GdiplusSession() { Gdiplus::GdiplusStartup(&m_token, &m_input, nullptr); }
    ~GdiplusSession() { Gdiplus::GdiplusShutdown(m_token); }

private:
    ULONG_PTR m_token = 0;
    Gdiplus::GdiplusStartupInput m_input;
};

const Gdiplus::ARGB kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kYellow = 0xFFFFFF00,
                    kBlack = 0xFF000000, kWhite = 0xFFFFFFFF;

// A 10 x 4 face: two red cap columns on the left, two blue on the right, a
// green column, a yellow one and green again between.
std::unique_ptr<Gdiplus::Bitmap> MakeFace() {
    auto face = std::make_unique<Gdiplus::Bitmap>(10, 4, PixelFormat32bppARGB);
    for (int x = 0; x < 10; ++x) {
        Gdiplus::ARGB c = x < 2 ? kRed : x >= 8 ? kBlue : x == 3 ? kYellow : kGreen;
        for (int y = 0; y < 4; ++y)
            face->SetPixel(x, y, Gdiplus::Color(c));
    }
    return face;
}

struct Canvas {
    explicit Canvas(int w, int h) : bitmap(w, h, PixelFormat32bppARGB), g(&bitmap) {
        g.Clear(Gdiplus::Color(kBlack));
        g.SetInterpolationMode(Gdiplus::InterpolationModeNearestNeighbor);
        g.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);
    }
    Gdiplus::ARGB At(int x, int y) {
        Gdiplus::Color c;
        bitmap.GetPixel(x, y, &c);
        return c.GetValue();
    }
    Gdiplus::Bitmap bitmap;
    Gdiplus::Graphics g;
};

TEST(SkinImage, LoadsAFileAndAnswersNullForNoFile) {
    GdiplusSession gdiplus;
    EXPECT_EQ(LoadImageFile(L""), nullptr);
    EXPECT_EQ(LoadImageFile(L"C:\\no\\such\\image.png"), nullptr);
    std::unique_ptr<Gdiplus::Bitmap> main(LoadImageFile(CString(TIVEOX_SKIN_DIR) + L"main.jpg"));
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->GetWidth(), 600u);
    EXPECT_EQ(main->GetHeight(), 320u);
}

// White drawn over black: the red channel is the alpha the image was drawn at.
TEST(SkinImage, AlphaFromHalfAlphaAndTransparency) {
    GdiplusSession gdiplus;
    Gdiplus::Bitmap white(4, 4, PixelFormat32bppARGB);
    Gdiplus::Graphics(&white).Clear(Gdiplus::Color(kWhite));
    struct Case {
        int transparency;
        BOOL half;
        BOOL threePart;
        int width;
        int expected;
    };
    const Case cases[] = {
        {0, FALSE, FALSE, 4, 255},  // plain
        {1, FALSE, FALSE, 4, 252},  // 0.99
        {0, TRUE, FALSE, 4, 127},   // 0.5
        {20, TRUE, FALSE, 4, 102},  // 0.4: a disabled face with transparency 20
        {0, TRUE, TRUE, 4, 127},    // three-part at the image's width draws it once
        {0, TRUE, TRUE, 12, 127},   // and a three-part face fades as well
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "transparency " << c.transparency << " half " << c.half << " width "
                                        << c.width);
        Canvas canvas(16, 4);
        DrawImageEx(&canvas.g, &white, 0, 0, c.width, 4, c.transparency, c.half, c.threePart, 1, 1);
        for (int x : {0, c.width / 2, c.width - 1}) {
            int red = (canvas.At(x, 1) >> 16) & 0xFF;
            EXPECT_NEAR(red, c.expected, 1) << "x " << x;
        }
        EXPECT_EQ(canvas.At(c.width, 1), kBlack);
    }
}

TEST(SkinImage, ThreePartKeepsTheCapsAndStretchesTheMiddle) {
    GdiplusSession gdiplus;
    auto face = MakeFace();
    Canvas canvas(20, 4);
    DrawImageEx(&canvas.g, face.get(), 0, 0, 20, 4, 0, FALSE, TRUE, 2, 2);
    // Caps at their own width; the six middle columns spread over sixteen,
    // so the one yellow column covers two or three pixels.
    for (int x : {0, 1})
        EXPECT_EQ(canvas.At(x, 2), kRed) << "x " << x;
    for (int x : {18, 19})
        EXPECT_EQ(canvas.At(x, 2), kBlue) << "x " << x;
    int yellow = 0, green = 0;
    for (int x = 2; x < 18; ++x) {
        yellow += canvas.At(x, 2) == kYellow;
        green += canvas.At(x, 2) == kGreen;
    }
    EXPECT_GE(yellow, 2);
    EXPECT_LE(yellow, 3);
    EXPECT_EQ(yellow + green, 16);
}

TEST(SkinImage, ConversionsAllocateAndRefuseEmptyText) {
    EXPECT_EQ(AnsiToWideAlloc(nullptr), nullptr);
    EXPECT_EQ(AnsiToWideAlloc(""), nullptr);
    EXPECT_EQ(WideToAnsiAlloc(nullptr), nullptr);
    EXPECT_EQ(WideToAnsiAlloc(L""), nullptr);
    std::unique_ptr<wchar_t[]> wide(AnsiToWideAlloc("Stereo Mix"));
    ASSERT_NE(wide, nullptr);
    EXPECT_STREQ(wide.get(), L"Stereo Mix");
    std::unique_ptr<char[]> narrow(WideToAnsiAlloc(L"Line In"));
    ASSERT_NE(narrow, nullptr);
    EXPECT_STREQ(narrow.get(), "Line In");
    std::unique_ptr<wchar_t[]> utf8(AnsiToWideAlloc("\xC3\xA9t\xC3\xA9", CP_UTF8));
    ASSERT_NE(utf8, nullptr);
    EXPECT_STREQ(utf8.get(), L"\u00E9t\u00E9");
    std::unique_ptr<char[]> back(WideToAnsiAlloc(L"\u00E9t\u00E9", CP_UTF8));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back.get(), "\xC3\xA9t\xC3\xA9");
}

}  // namespace
