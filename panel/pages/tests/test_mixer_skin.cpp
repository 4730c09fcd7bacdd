// The mixer page's images: which file each face and bitmap comes from, and
// what an incomplete or damaged skin leaves (nothing to draw, never a crash).
#include "KestroAudioCenter.h"
#include "MixerLayout.h"
#include "MixerSkin.h"
#include "ui_test.h"

#include <gtest/gtest.h>

using namespace uitest;

namespace {

CString SkinDir() {
    return TIVEOX_SKIN_DIR;
}

// A skin folder of this test's own under the temporary folder, with the
// mixer's sub-folders; removed with what it holds.
class TempSkin {
public:
    TempSkin() {
        // GetTempPathW ends its path with a backslash, so the folder name follows directly. The
        // process id keeps test programs running side by side out of each other's folder. The name
        // ends in a backslash too, because file names are appended to it as they are.
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        m_dir.Format(L"%smixerskin-%lu\\", temp, ::GetCurrentProcessId());
        ::CreateDirectoryW(m_dir, nullptr);
        ::CreateDirectoryW(m_dir + L"Mixer", nullptr);
        ::CreateDirectoryW(m_dir + L"Mixer\\Slider", nullptr);
    }
    ~TempSkin() {
        // RemoveDirectoryW removes only empty folders, so the files go first and then the folders
        // from the innermost outwards. A file put there without an entry in m_files would keep its
        // folder in place.
        for (const CString& file : m_files)
            ::DeleteFileW(file);
        ::RemoveDirectoryW(m_dir + L"Mixer\\Slider");
        ::RemoveDirectoryW(m_dir + L"Mixer");
        ::RemoveDirectoryW(m_dir);
    }
    const CString& Dir() const { return m_dir; }
    // The name is relative to the skin folder and keeps its sub-folder, which the constructor must
    // have made. A failed copy is reported and leaves this function before the file is recorded,
    // but the calling test goes on.
    void CopyFromSkin(LPCWSTR name) {
        ASSERT_TRUE(::CopyFileW(SkinDir() + name, m_dir + name, FALSE));
        m_files.push_back(m_dir + name);
    }
    void Write(LPCWSTR name, const char* text) {
        CFile file(m_dir + name, CFile::modeCreate | CFile::modeWrite);
        // strlen leaves out the terminating zero, so the file holds just the text. The file closes
        // when the function returns, before a skin is loaded from it.
        file.Write(text, static_cast<UINT>(strlen(text)));
        m_files.push_back(m_dir + name);
    }

private:
    CString m_dir;
    // Full paths of the files made here, the destructor's list of what to delete.
    std::vector<CString> m_files;
};

// The tests point the global theApp at other skin folders. Both paths are saved before each test
// and put back after it, also when an assertion ends the test early, so that later tests see the
// paths they expect.
class MixerSkinTest : public testing::Test {
protected:
    void SetUp() override {
        m_skin = theApp.m_strSkinPath;
        m_base = theApp.m_strBaseSkinPath;
    }
    void TearDown() override {
        theApp.m_strSkinPath = m_skin;
        theApp.m_strBaseSkinPath = m_base;
    }
    // As a member of the fixture it is built before the test body and outlives the skins and
    // bitmaps local to it. GDI+ objects must be gone before GDI+ shuts down.
    GdiplusSession m_gdiplus;

private:
    CString m_skin;
    CString m_base;
};

// Same size and the same pixels at a spread of points: two faces of one
// size (the LEDs, the tracks) differ in colour.
void ExpectSameImage(Gdiplus::Bitmap* pImage, const CString& file) {
    // The assertions leave only this helper, so a null image or a differing size is reported
    // without touching pixels, and the caller's loop moves on to the next file.
    ASSERT_NE(pImage, nullptr);
    Gdiplus::Bitmap expected(file.GetString());
    ASSERT_EQ(expected.GetLastStatus(), Gdiplus::Ok);
    ASSERT_EQ(pImage->GetWidth(), expected.GetWidth());
    ASSERT_EQ(pImage->GetHeight(), expected.GetHeight());
    const UINT w = expected.GetWidth();
    const UINT h = expected.GetHeight();
    // Nine points at the quarters of each side; for a width of 25 the columns are 6, 12 and 18.
    // They lie inside any image that is not empty.
    for (UINT y : {h / 4, h / 2, 3 * h / 4}) {
        for (UINT x : {w / 4, w / 2, 3 * w / 4}) {
            Gdiplus::Color a, b;
            pImage->GetPixel(static_cast<INT>(x), static_cast<INT>(y), &a);
            expected.GetPixel(static_cast<INT>(x), static_cast<INT>(y), &b);
            // GetValue holds alpha along with the colour, so a difference in transparency counts
            // too.
            EXPECT_EQ(a.GetValue(), b.GetValue()) << "at " << x << "," << y;
        }
    }
}

// Button faces are checked by path, since the skin hands them out as file names; the images below
// are checked as loaded bitmaps.
const struct {
    CMixerSkin::Button button;
    LPCWSTR file;
} kButtons[] = {
    {CMixerSkin::BTN_MUTE, L"Mixer\\Mute.png"},
    {CMixerSkin::BTN_UNMUTE, L"Mixer\\UnMute.png"},
    {CMixerSkin::BTN_RECORD_OFF, L"Mixer\\BtnRec_Off.png"},
    {CMixerSkin::BTN_RECORD_ON, L"Mixer\\BtnRec_On.png"},
    {CMixerSkin::BTN_MONITOR_OFF, L"Mixer\\Monitor_off.png"},
    {CMixerSkin::BTN_MONITOR_ON, L"Mixer\\Monitor_on.png"},
    {CMixerSkin::BTN_ADVANCE_NORMAL, L"Mixer\\Advance_Normal.png"},
    {CMixerSkin::BTN_ADVANCE_CLICK, L"Mixer\\Advance_Click.png"},
};

// SliderTrack_V_Black.png stands here twice, once for each side's track, and UnMute.png is a
// button face as well as an image.
const struct {
    CMixerSkin::Image image;
    LPCWSTR file;
} kImages[] = {
    {CMixerSkin::IMG_STRIP_PANEL, L"Mixer\\Slider\\SliderPanel.png"},
    {CMixerSkin::IMG_LED_BLACK, L"Mixer\\Slider\\SliderLED_Black.png"},
    {CMixerSkin::IMG_LED_GREEN, L"Mixer\\Slider\\SliderLED_Green.png"},
    {CMixerSkin::IMG_LED_RED, L"Mixer\\Slider\\SliderLED_Red.png"},
    {CMixerSkin::IMG_TRACK_H, L"Mixer\\Slider\\SliderTrack_H_Normal.png"},
    {CMixerSkin::IMG_THUMB_H, L"Mixer\\Slider\\ThumbBtn_H.png"},
    {CMixerSkin::IMG_THUMB_H_GREY, L"Mixer\\Slider\\ThumbBtn_H_gray.png"},
    {CMixerSkin::IMG_TRACK_V_BLACK, L"Mixer\\Slider\\SliderTrack_V_Black.png"},
    {CMixerSkin::IMG_TRACK_V_GREEN, L"Mixer\\Slider\\SliderTrack_V_Green.png"},
    {CMixerSkin::IMG_THUMB_V_GREEN, L"Mixer\\Slider\\ThumbBtn_V_Green.png"},
    {CMixerSkin::IMG_TRACK_V_BLACK_RECORD, L"Mixer\\Slider\\SliderTrack_V_Black.png"},
    {CMixerSkin::IMG_TRACK_V_RED, L"Mixer\\Slider\\SliderTrack_V_Red.png"},
    {CMixerSkin::IMG_THUMB_V_RED, L"Mixer\\Slider\\ThumbBtn_V_Red.png"},
    {CMixerSkin::IMG_THUMB_V_GREY, L"Mixer\\Slider\\ThumbBtn_V_Gray.png"},
    {CMixerSkin::IMG_UNMUTE, L"Mixer\\UnMute.png"},
};

TEST_F(MixerSkinTest, EveryFaceAndImageComesFromItsOwnFileOfTheSkin) {
    theApp.m_strSkinPath = SkinDir();
    // With no default skin to fall back on, whatever loads must come from the folder set above.
    theApp.m_strBaseSkinPath.Empty();
    CMixerSkin skin;
    for (const auto& b : kButtons)
        EXPECT_TRUE(skin.ButtonPath(b.button).IsEmpty());
    skin.Load(theApp);
    for (const auto& b : kButtons) {
        SCOPED_TRACE(CString(b.file).ToAnsi());
        EXPECT_EQ(skin.ButtonPath(b.button), SkinDir() + b.file);
        // A path alone does not prove that the file exists, since ButtonPath also names files that
        // the skin lacks.
        EXPECT_NE(::GetFileAttributesW(skin.ButtonPath(b.button)), INVALID_FILE_ATTRIBUTES);
    }
    for (const auto& i : kImages) {
        SCOPED_TRACE(CString(i.file).ToAnsi());
        ExpectSameImage(skin.GetImage(i.image), SkinDir() + i.file);
    }
    // The playback and the record side each own their black track.
    EXPECT_NE(skin.GetImage(CMixerSkin::IMG_TRACK_V_BLACK), skin.GetImage(CMixerSkin::IMG_TRACK_V_BLACK_RECORD));
}

TEST_F(MixerSkinTest, UnreadableOrMissingFilesLeaveNoImageAndTheOthersStillLoad) {
    // Declared ahead of the skin and so destroyed after it. GDI+ keeps a file locked while a
    // bitmap opened from it lives, and a locked file could not be deleted.
    TempSkin temp;
    temp.CopyFromSkin(L"Mixer\\Slider\\SliderLED_Red.png");
    temp.CopyFromSkin(L"Mixer\\UnMute.png");
    // This file exists but cannot be decoded, which covers the unreadable case; the files never
    // copied cover the missing one.
    temp.Write(L"Mixer\\Slider\\SliderPanel.png", "not an image");
    theApp.m_strSkinPath = temp.Dir();
    theApp.m_strBaseSkinPath.Empty();
    CMixerSkin skin;
    skin.Load(theApp);
    // Mute.png was not copied, yet the skin still gives its path in the chosen folder.
    EXPECT_EQ(skin.ButtonPath(CMixerSkin::BTN_MUTE), temp.Dir() + L"Mixer\\Mute.png");
    for (const auto& i : kImages) {
        SCOPED_TRACE(CString(i.file).ToAnsi());
        // Just the two copied files can give an image; the other 13 of the 15 entries must be
        // null.
        const bool readable = i.image == CMixerSkin::IMG_LED_RED || i.image == CMixerSkin::IMG_UNMUTE;
        if (readable)
            ExpectSameImage(skin.GetImage(i.image), temp.Dir() + i.file);
        else
            EXPECT_EQ(skin.GetImage(i.image), nullptr);
    }
    // After the release GetImage must answer null, also for the two images that had loaded, and
    // not a pointer to a deleted bitmap.
    skin.ReleaseImages();
    for (const auto& i : kImages)
        EXPECT_EQ(skin.GetImage(i.image), nullptr);
}

TEST_F(MixerSkinTest, FilesTheChosenSkinLacksComeFromTheDefaultSkin) {
    TempSkin temp;
    temp.CopyFromSkin(L"Mixer\\Slider\\SliderLED_Red.png");
    theApp.m_strSkinPath = temp.Dir();
    // The fallback works file by file: the red LED is in the chosen folder, while the green LED
    // and the unmute image are found only in the default skin.
    theApp.m_strBaseSkinPath = SkinDir();
    CMixerSkin skin;
    skin.Load(theApp);
    ExpectSameImage(skin.GetImage(CMixerSkin::IMG_LED_RED), temp.Dir() + L"Mixer\\Slider\\SliderLED_Red.png");
    ExpectSameImage(skin.GetImage(CMixerSkin::IMG_LED_GREEN), SkinDir() + L"Mixer\\Slider\\SliderLED_Green.png");
    ExpectSameImage(skin.GetImage(CMixerSkin::IMG_UNMUTE), SkinDir() + L"Mixer\\UnMute.png");
}

TEST_F(MixerSkinTest, StripImagesFitTheRectanglesTheyAreDrawnInto) {
    // Drawn at their own size, never squeezed into a strip.
    theApp.m_strSkinPath = SkinDir();
    theApp.m_strBaseSkinPath.Empty();
    CMixerSkin skin;
    skin.Load(theApp);
    // Only sizes are compared, so the strip can stand at the origin.
    const POINT strip = {0, 0};
    // Three button faces share ELEM_BUTTON and must therefore all have the same size.
    const struct {
        LPCWSTR file;
        mixerlayout::Element element;
    } cases[] = {
        {L"Mixer\\Slider\\SliderPanel.png", mixerlayout::ELEM_PANEL},
        {L"Mixer\\Slider\\SliderLED_Green.png", mixerlayout::ELEM_LED},
        {L"Mixer\\Mute.png", mixerlayout::ELEM_BUTTON},
        {L"Mixer\\UnMute.png", mixerlayout::ELEM_BUTTON},
        {L"Mixer\\BtnRec_On.png", mixerlayout::ELEM_BUTTON},
        {L"Mixer\\Monitor_on.png", mixerlayout::ELEM_MONITOR},
        {L"Mixer\\Advance_Normal.png", mixerlayout::ELEM_ADVANCED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(CString(c.file).ToAnsi());
        // Opened straight from the file, because the skin gives button faces only as paths.
        Gdiplus::Bitmap image((SkinDir() + c.file).GetString());
        ASSERT_EQ(image.GetLastStatus(), Gdiplus::Ok);
        const RECT rc = mixerlayout::GetElementRect(strip, c.element);
        EXPECT_EQ(static_cast<LONG>(image.GetWidth()), rc.right - rc.left);
        EXPECT_EQ(static_cast<LONG>(image.GetHeight()), rc.bottom - rc.top);
    }
    // The loop would still pass if the image and the layout changed together; this pins the
    // panel's width itself, as loaded through the skin.
    EXPECT_EQ(skin.GetImage(CMixerSkin::IMG_STRIP_PANEL)->GetWidth(), 25u);
}

}  // namespace
