// The audio input notice: its layout for two client widths, and the dialog
// itself from its template, without a card, as the system it runs on shows
// it (the same cases run as Windows 7 and as Windows XP): the last block
// only before Windows 7, the hidden edits, the OK button, dragging by the
// text; a screenshot beside the test program.
#include "DlgAudioInputNotice.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "SkinButton.h"
#include "settings_fixture.h"
#include "ui_test.h"

#include <gtest/gtest.h>

using namespace uitest;

namespace {

TEST(AudioInputNoticeLayout, TextWidthFollowsTheClientUpTo600AndTheLastBlockIsOnlyBeforeWindows7) {
    const struct {
        int client;
        int width;
    } widths[] = {{500, 440}, {600, 540}, {622, 540}};
    for (const auto& c : widths) {
        for (BOOL win7 : {TRUE, FALSE}) {
            SCOPED_TRACE(testing::Message() << c.client << (win7 ? " Windows 7" : " XP"));
            CRect rects[CDlgAudioInputNotice::LABELS];
            CPoint icon;
            EXPECT_EQ(CDlgAudioInputNotice::LayoutLabels(c.client, win7, 20, rects, &icon), c.width);
            // Two lines, one each for the next seven, the icon 80 lower,
            // then four lines.
            const int tops[] = {50, 90, 110, 130, 150, 170, 190, 210, 310};
            const int lines[] = {2, 1, 1, 1, 1, 1, 1, 1, 4};
            for (int i = 0; i < 8; ++i)
                EXPECT_EQ(rects[i], CRect(30, tops[i], 30 + c.width, tops[i] + 20 * lines[i])) << i;
            EXPECT_EQ(icon, CPoint((c.client - 20) / 2, 230));
            if (win7)
                EXPECT_TRUE(rects[8].IsRectEmpty());
            else
                EXPECT_EQ(rects[8], CRect(30, 310, 30 + c.width, 390));
        }
    }
    CRect rects[CDlgAudioInputNotice::LABELS];
    CPoint icon;
    CDlgAudioInputNotice::LayoutLabels(500, TRUE, 60, rects, &icon);
    EXPECT_EQ(icon.x, 220);
}

class AudioInputNoticeWindowTest : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        theApp.m_hInstance = ::GetModuleHandleW(nullptr);
        ASSERT_TRUE(theApp.LoadLanguage(0));
        theApp.m_strSkinPath = TIVEOX_SKIN_DIR;
    }
    void TearDown() override {
        AfxDeleteTempMaps();
        SettingsFixture::TearDown();
    }
    GdiplusSession m_gdiplus;
};

TEST_F(AudioInputNoticeWindowTest, TheDialogShowsItsTextsForTheSystemAndIsDraggedByThem) {
    EXPECT_EQ(IsOSWin7OrLater() != FALSE, EXPECT_WINDOWS_7 != 0);
    CDlgAudioInputNotice dialog(nullptr);
    ASSERT_TRUE(dialog.Create(CDlgAudioInputNotice::IDD, nullptr));
    dialog.SetWindowPos(nullptr, 40, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    dialog.ShowWindow(SW_SHOW);
    dialog.UpdateWindow();
    Pump();
    CRect client;
    dialog.GetClientRect(&client);
    const int width = (client.Width() < 600 ? client.Width() : 600) - 60;
    CString title;
    dialog.GetWindowText(title);
    EXPECT_STREQ(title.GetString(), theApp.GetStringByKey(L"IDS_INFORMATION_TITLE").GetString());

    for (int i = 0; i < CDlgAudioInputNotice::LABELS; ++i) {
        SCOPED_TRACE(i);
        CWnd* pEdit = dialog.GetDlgItem(CDlgAudioInputNotice::kFirstEditId + i);
        const bool placed = !(i == 8 && EXPECT_WINDOWS_7);
        EXPECT_EQ(pEdit != nullptr, placed);
        if (!placed) {
            EXPECT_TRUE(dialog.GetLabelRect(i).IsRectEmpty());
            EXPECT_TRUE(dialog.GetLabelText(i).IsEmpty());
            continue;
        }
        EXPECT_FALSE(pEdit->IsWindowVisible());
        EXPECT_EQ(dialog.GetLabelRect(i).Width(), width);
        CString text;
        pEdit->GetWindowText(text);
        EXPECT_STREQ(text.GetString(), dialog.GetLabelText(i).GetString());
    }
    EXPECT_STREQ(dialog.GetLabelText(8).GetString(),
                 EXPECT_WINDOWS_7 ? L"" : theApp.GetStringByKey(L"IDS_DLG_AUDIO_INPUT_NOTICE7").GetString());
    EXPECT_STREQ(dialog.GetLabelText(0).GetString(), theApp.GetStringByKey(L"IDS_DLG_AUDIO_INPUT_NOTICE").GetString());

    CRect ok;
    dialog.GetOkButton().GetWindowRect(&ok);
    dialog.ScreenToClient(&ok);
    EXPECT_EQ(ok, CRect((client.Width() - 80) / 2, 370, (client.Width() - 80) / 2 + 80, 400));
    // The button wears the skin's face: its left edge is drawn unscaled
    // across, stretched only from 26 to 30 rows.
    Gdiplus::Bitmap face((CString(TIVEOX_SKIN_DIR) + L"Common\\Btn1_Normal.png").GetString());
    ASSERT_EQ(face.GetLastStatus(), Gdiplus::Ok);
    Gdiplus::Color expected;
    face.GetPixel(6, 13, &expected);
    dialog.GetOkButton().RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    Pump();
    {
        CClientDC buttonDc(&dialog);
        const COLORREF seen = buttonDc.GetPixel(ok.left + 6, ok.top + 15);
        EXPECT_NEAR(GetRValue(seen), expected.GetR(), 24);
        EXPECT_NEAR(GetGValue(seen), expected.GetG(), 24);
        EXPECT_NEAR(GetBValue(seen), expected.GetB(), 24);
    }

    // A press on a text starts a drag of the box, not of the text.
    CPoint onText = dialog.GetLabelRect(2).CenterPoint();
    dialog.ClientToScreen(&onText);
    EXPECT_EQ(dialog.SendMessageW(WM_NCHITTEST, 0, MAKELPARAM(onText.x, onText.y)), HTCAPTION);

    CRect window;
    dialog.GetWindowRect(&window);
    EXPECT_TRUE(SaveScreenshot(window, EXPECT_WINDOWS_7 ? L"audio_input_notice_7.png" : L"audio_input_notice_xp.png"));
    // The last block is painted only where it is placed: black text there.
    CClientDC dc(&dialog);
    const CRect last(30, 310, 30 + width, 330);
    int dark = 0;
    for (int y = last.top; y < last.bottom; ++y) {
        for (int x = last.left; x < last.left + 200; ++x) {
            const COLORREF c = dc.GetPixel(x, y);
            dark += GetRValue(c) < 64 && GetGValue(c) < 64 && GetBValue(c) < 64;
        }
    }
    if (EXPECT_WINDOWS_7)
        EXPECT_EQ(dark, 0);
    else
        EXPECT_GT(dark, 20);

    // OK ends the notice wherever the pointer is.
    MouseMoveTo(5, 5);
    dialog.GetOkButton().SendMessageW(BM_CLICK);
    Pump();
    EXPECT_FALSE(dialog.IsWindowVisible()) << "OK leaves the notice open";
    dialog.DestroyWindow();
}

}  // namespace
