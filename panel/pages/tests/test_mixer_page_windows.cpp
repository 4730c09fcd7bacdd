// The mixer page as a window on a dialog-sized parent, on Vista's road: the
// card's recording endpoints from the stand-in endpoint library over a card
// host in the test, the two views, make-default, the endpoint list rebuilt
// when the library reports a change, and the strips' LEDs on screen.
#include "fake_card_fixture.h"

#include "DevEvent.h"
#include "DspFuncSupport.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "MixerPage.h"
#include "MixerSupport.h"
#include "SkinButton.h"
#include "VDeckFunc.h"
#include "stub_vdeck.h"
#include "ui_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace uitest;

namespace {

GUID EndpointGuid(int n) {
    return {0x7D1A5E00u + static_cast<unsigned>(n), 0x1B00, 0x7319, {0, 0, 0, 0, 0, 0, 0, 0}};
}

StubEndpoint Endpoint(int flow, DWORD formFactor, const char* name, int n) {
    StubEndpoint e{};
    e.flow = flow;
    e.type = formFactor;
    strncpy(e.name, name, sizeof e.name - 1);
    e.guid = EndpointGuid(n);
    return e;
}

// Two microphones ahead of the S/PDIF input in the library's order.
const std::vector<StubEndpoint> kCardEndpoints = {
    Endpoint(0, 4, "Microphone (TiveoX)", 0), Endpoint(0, 4, "Front Microphone (TiveoX)", 1),
    Endpoint(0, 8, "S/PDIF In (TiveoX)", 2),  Endpoint(0, 10, "Stereo Mix (TiveoX)", 3),
    Endpoint(1, 1, "Speakers (TiveoX)", 4),
};

const COLORREF kGreenBackground = RGB(20, 90, 40);
const COLORREF kBrownBackground = RGB(90, 60, 20);
const CRect kPage(40, 54, 40 + 426, 54 + 197);

class MixerPageVistaTest : public FakeCardFixture {
protected:
    void SetUp() override {
        FakeCardFixture::SetUp();
        ASSERT_TRUE(IsOSVistaOrLater());
        ASSERT_NE(CVDeckFunc::EnsureLoaded(), nullptr);
        theApp.m_hInstance = ::GetModuleHandleW(nullptr);
        ASSERT_TRUE(theApp.LoadLanguage(0));
        theApp.m_strSkinPath = TIVEOX_SKIN_DIR;
        CxSkinButton::LoadSharedImages();
        ASSERT_TRUE(m_dialog.CreateEx(0, AfxRegisterWndClass(0), L"dialog", WS_POPUP | WS_VISIBLE,
                                      CRect(50, 50, 50 + 650, 50 + 330), nullptr, 0));
        CClientDC dc(&m_dialog);
        for (int i = 0; i < 2; ++i) {
            m_dc[i].CreateCompatibleDC(&dc);
            m_bitmap[i].CreateCompatibleBitmap(&dc, kPage.Width(), kPage.Height());
            m_old[i] = ::SelectObject(m_dc[i].GetSafeHdc(), m_bitmap[i].GetSafeHandle());
            m_dc[i].FillSolidRect(CRect(0, 0, kPage.Width(), kPage.Height()),
                                  i == 0 ? kGreenBackground : kBrownBackground);
        }
    }
    void TearDown() override {
        if (m_page.GetSafeHwnd())
            m_page.DestroyWindow();
        for (int i = 0; i < 2; ++i)
            ::SelectObject(m_dc[i].GetSafeHdc(), m_old[i]);
        if (m_dialog.GetSafeHwnd())
            m_dialog.DestroyWindow();
        CxSkinButton::FreeSharedImages();
        CMixerSupport::DeleteInstance();
        CVistaKaraoakeFunc::DeleteInstance();
        AfxDeleteTempMaps();
        FakeCardFixture::TearDown();
    }
    int32_t Driver(CFakeCardHost::Ioctl& r) override {
        KSPROPERTY p;
        if (PropertyOf(r, &p) && AnswerIdentification(p, r))
            return 0;
        r.output.assign(r.output.size(), 0);
        return 0;
    }
    static void SetEndpoints(const std::vector<StubEndpoint>& endpoints, int defaultCapture) {
        StubExport<PFN_StubSetEndpoints>("StubSetEndpoints")(endpoints.data(), static_cast<int>(endpoints.size()),
                                                             defaultCapture, -1);
    }
    static int OpenHandles() { return StubExport<PFN_StubOpenHandles>("StubOpenHandles")(); }
    void CreatePage() {
        m_page.SetSubPanels(&m_dc[0], &m_dc[1]);
        ASSERT_TRUE(m_page.Create(nullptr, nullptr, WS_CHILD, kPage, &m_dialog, 10006));
        m_page.ReloadSettings();
        m_page.ShowWindow(SW_SHOW);
        PumpUntil([] { return false; }, 100);
    }
    void Command(UINT nID) {
        m_page.SendMessage(WM_COMMAND, MAKEWPARAM(nID, BN_CLICKED), 0);
        PumpUntil([] { return false; }, 50);
    }
    UINT Checked(UINT nID) {
        auto* pButton = static_cast<CxSkinButton*>(m_page.GetDlgItem(nID));
        return pButton != nullptr ? pButton->GetCheck() : 99;
    }
    static GUID DefaultCaptureGuid() {
        VDECKHANDLE h = nullptr;
        GUID guid{};
        if (CVDeckFunc::s_VistaGetDefaultAudioDeviceHandle(&h, 0) && h != nullptr) {
            CVDeckFunc::s_VistaQueryAudioDeviceInfo(h, VDECK_INFO_GUID, &guid);
            CVDeckFunc::s_VistaCloseAudioDeviceHandle(&h);
        }
        return guid;
    }
    // The screen pixel at the centre of an element of endpoint strip j.
    COLORREF PixelOf(int j, mixerlayout::Element element) {
        const RECT rc = mixerlayout::GetElementRect(mixerlayout::GetStripAt(TRUE, TRUE, j), element);
        CPoint pt((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
        m_page.ClientToScreen(&pt);
        return ScreenPixel(pt.x, pt.y);
    }
    static COLORREF SkinPixel(LPCWSTR file) {
        Gdiplus::Bitmap image((CString(TIVEOX_SKIN_DIR) + file).GetString());
        Gdiplus::Color c;
        image.GetPixel(static_cast<INT>(image.GetWidth() / 2), static_cast<INT>(image.GetHeight() / 2), &c);
        return RGB(c.GetR(), c.GetG(), c.GetB());
    }

    CWnd m_dialog;
    CDC m_dc[2];
    CBitmap m_bitmap[2];
    HGDIOBJ m_old[2] = {};
    CMixerPage m_page;
};

TEST_F(MixerPageVistaTest, RecordStripsStandSpdifFirstAndMakeDefaultMovesTheDefaultEndpointOnce) {
    SetEndpoints(kCardEndpoints, 0);
    CreatePage();
    EXPECT_TRUE(m_page.IsPlaybackView());
    EXPECT_EQ(m_page.GetVistaCount(), 4);
    // The endpoint strips belong to the record view.
    EXPECT_FALSE(m_page.GetDlgItem(CMixerPage::ID_EP_DEFAULT)->IsWindowVisible());
    Command(CMixerPage::ID_TAB_RECORD);
    ASSERT_EQ(m_page.GetView(), CMixerPage::VIEW_RECORD);
    EXPECT_TRUE(m_page.GetDlgItem(CMixerPage::ID_EP_DEFAULT)->IsWindowVisible());

    // S/PDIF, microphone, front microphone, stereo mix; the microphone is
    // the default.
    EXPECT_EQ(Checked(CMixerPage::ID_EP_DEFAULT + 0), 0u);
    EXPECT_EQ(Checked(CMixerPage::ID_EP_DEFAULT + 1), 1u);
    EXPECT_EQ(Checked(CMixerPage::ID_EP_DEFAULT + 2), 0u);
    EXPECT_EQ(Checked(CMixerPage::ID_EP_DEFAULT + 3), 0u);

    Command(CMixerPage::ID_EP_DEFAULT + 0);
    EXPECT_TRUE(::IsEqualGUID(DefaultCaptureGuid(), EndpointGuid(2)));
    EXPECT_EQ(Checked(CMixerPage::ID_EP_DEFAULT + 0), 1u);
    EXPECT_EQ(Checked(CMixerPage::ID_EP_DEFAULT + 1), 0u);

    Command(CMixerPage::ID_EP_DEFAULT + 2);
    EXPECT_TRUE(::IsEqualGUID(DefaultCaptureGuid(), EndpointGuid(1)));
    EXPECT_EQ(Checked(CMixerPage::ID_EP_DEFAULT + 0), 0u);
    EXPECT_EQ(Checked(CMixerPage::ID_EP_DEFAULT + 2), 1u);
}

TEST_F(MixerPageVistaTest, TheLitLedFollowsTheDefaultEndpointOnScreen) {
    SetEndpoints(kCardEndpoints, 0);
    CreatePage();
    Command(CMixerPage::ID_TAB_RECORD);
    m_page.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    PumpUntil([] { return false; }, 100);
    const COLORREF red = SkinPixel(L"Mixer\\Slider\\SliderLED_Red.png");
    const COLORREF black = SkinPixel(L"Mixer\\Slider\\SliderLED_Black.png");
    EXPECT_TRUE(Near(PixelOf(1, mixerlayout::ELEM_LED), red, 12));
    EXPECT_TRUE(Near(PixelOf(0, mixerlayout::ELEM_LED), black, 12));
    Command(CMixerPage::ID_EP_DEFAULT + 0);
    m_page.UpdateWindow();
    PumpUntil([] { return false; }, 100);
    EXPECT_TRUE(Near(PixelOf(0, mixerlayout::ELEM_LED), red, 12));
    EXPECT_TRUE(Near(PixelOf(1, mixerlayout::ELEM_LED), black, 12));
    CRect shot = kPage;
    m_dialog.ClientToScreen(&shot);
    SaveScreenshot(shot, CString(SCREENSHOT_DIR) + L"mixer_page_record_vista.png");
}

TEST_F(MixerPageVistaTest, AChangedEndpointListRebuildsTheStripsAndKeepsNoStaleHandle) {
    SetEndpoints(kCardEndpoints, 0);
    const int before = OpenHandles();
    CreatePage();
    EXPECT_EQ(OpenHandles(), before + 4);
    SetEndpoints({kCardEndpoints[0], kCardEndpoints[3]}, 0);
    CDevEventInstance::GetInstance()->FireCallbackNotify(5, 0, 0, 0, 0);
    EXPECT_EQ(m_page.GetVistaCount(), 2);
    EXPECT_EQ(OpenHandles(), before + 2);
    EXPECT_EQ(m_page.GetDlgItem(CMixerPage::ID_EP_DEFAULT + 2), nullptr);
    m_page.DestroyWindow();
    EXPECT_EQ(OpenHandles(), before);
}

}  // namespace
