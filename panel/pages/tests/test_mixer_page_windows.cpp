// The mixer page as a window on a dialog-sized parent, on Vista's road: the
// card's recording endpoints from the stand-in endpoint library over a card
// host in the test, the two views, make-default, the endpoint list rebuilt
// when the library reports a change, the strips' LEDs on screen, and the
// units dialog of an endpoint's advanced button under real clicks.
#include "fake_card_fixture.h"

#include "DevEvent.h"
#include "DspFuncSupport.h"
#include "KestroAudioCenter.h"
#include "LxLog.h"
#include "MixerPage.h"
#include "MixerProperty.h"
#include "MixerSupport.h"
#include "MySlider.h"
#include "PageSkinFiles.h"
#include "SkinButton.h"
#include "VDeckFunc.h"
#include "stub_vdeck.h"
#include "ui_test.h"

#include <commctrl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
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

// The parent stands in for the main window: the library's callbacks reach
// the listeners through the broadcaster, as the main window relays them.
class CCallbackRelayWnd : public CWnd {
protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_CALLBACK_MSG) {
            int values[4] = {};
            if (lParam != 0)
                std::memcpy(values, reinterpret_cast<const void*>(lParam), sizeof values);
            CDevEventInstance::GetInstance()->FireCallbackNotify(static_cast<int>(wParam), values[0], values[1],
                                                                 values[2], values[3]);
            return 0;
        }
        return CWnd::WindowProc(message, wParam, lParam);
    }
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
        CxSkinButton::LoadSharedImages(theApp);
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
    static void SetLevels(int endpoint, float volume, BOOL readable, BOOL monitor) {
        StubExport<PFN_StubSetLevels>("StubSetLevels")(endpoint, volume, readable, monitor);
    }
    static BOOL RaiseCallback(int code, int endpoint) {
        return StubExport<PFN_StubRaiseCallback>("StubRaiseCallback")(code, endpoint);
    }
    CMySlider* Slider(int j) { return static_cast<CMySlider*>(m_page.GetDlgItem(CMixerPage::ID_EP_VOLUME + j)); }
    void CreatePage() {
        m_page.SetSubPanels(&m_dc[0], &m_dc[1]);
        ASSERT_TRUE(m_page.Create(nullptr, nullptr, WS_CHILD, kPage, &m_dialog, 10006));
        m_page.ReloadSettings();
        m_page.ShowWindow(SW_SHOW);
        PumpIdle();
    }
    void Command(UINT nID) {
        m_page.SendMessage(WM_COMMAND, MAKEWPARAM(nID, BN_CLICKED), 0);
        PumpIdle();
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

    CCallbackRelayWnd m_dialog;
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
    PumpIdle();
    const COLORREF red = SkinPixel(L"Mixer\\Slider\\SliderLED_Red.png");
    const COLORREF black = SkinPixel(L"Mixer\\Slider\\SliderLED_Black.png");
    EXPECT_TRUE(Near(PixelOf(1, mixerlayout::ELEM_LED), red, 12));
    EXPECT_TRUE(Near(PixelOf(0, mixerlayout::ELEM_LED), black, 12));
    Command(CMixerPage::ID_EP_DEFAULT + 0);
    m_page.UpdateWindow();
    PumpIdle();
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

// An endpoint whose volume cannot be read gets an inactive slider at 50;
// once it reads again a refresh makes the slider active.
TEST_F(MixerPageVistaTest, AnUnreadableEndpointVolumeGivesAnInactiveSliderAtFifty) {
    SetEndpoints(kCardEndpoints, 0);
    SetLevels(0, 0.8f, TRUE, FALSE);
    SetLevels(1, 0.2f, FALSE, FALSE);
    CreatePage();
    Command(CMixerPage::ID_TAB_RECORD);
    // Strips: S/PDIF, microphone, front microphone, stereo mix.
    EXPECT_EQ(Slider(1)->m_fValue, 80.0f);
    EXPECT_TRUE(Slider(1)->IsActive());
    EXPECT_EQ(Slider(2)->m_fValue, 50.0f);
    EXPECT_FALSE(Slider(2)->IsActive());
    SetLevels(1, 0.2f, TRUE, FALSE);
    m_page.ReloadSettings();
    EXPECT_TRUE(Slider(2)->IsActive());
    EXPECT_EQ(Slider(2)->m_fValue, 20.0f);
}

// What another program changes comes back through the library's callbacks,
// relayed by the parent: volume (0x1001), monitoring (0x1002) and the default
// endpoint (2). Each refreshes its controls only.
TEST_F(MixerPageVistaTest, EndpointCallbacksBringOtherProgramsChangesToTheStrips) {
    SetEndpoints(kCardEndpoints, 0);
    CreatePage();
    Command(CMixerPage::ID_TAB_RECORD);
    ASSERT_EQ(CVDeckFunc::s_VistaSetAudioCallbackMsg(m_dialog.GetSafeHwnd()), 1);
    ASSERT_EQ(Slider(1)->m_fValue, 50.0f);

    SetLevels(0, 0.3f, TRUE, TRUE);
    SetLevels(3, 0.5f, TRUE, TRUE);
    ASSERT_TRUE(RaiseCallback(0x1001, 0));
    EXPECT_EQ(Slider(1)->m_fValue, 30.0f);
    EXPECT_EQ(Checked(CMixerPage::ID_EP_MONITOR + 3), 0u) << "a volume change reads no monitoring";
    ASSERT_TRUE(RaiseCallback(0x1002, 3));
    EXPECT_EQ(Checked(CMixerPage::ID_EP_MONITOR + 1), 1u);
    EXPECT_EQ(Checked(CMixerPage::ID_EP_MONITOR + 3), 1u);

    StubExport<PFN_StubSetDefault>("StubSetDefault")(0, 2);
    EXPECT_EQ(Checked(CMixerPage::ID_EP_DEFAULT + 1), 1u) << "nothing moves before the callback";
    ASSERT_TRUE(RaiseCallback(2, 2));
    EXPECT_EQ(Checked(CMixerPage::ID_EP_DEFAULT + 0), 1u);
    EXPECT_EQ(Checked(CMixerPage::ID_EP_DEFAULT + 1), 0u);
    CVDeckFunc::s_VistaSetAudioCallbackMsg(nullptr);
}

// The loopback strip's caption tells what it is when the pointer rests on
// it in the record view.
TEST_F(MixerPageVistaTest, TheLoopbackCaptionShowsItsTipInTheRecordView) {
    std::vector<StubEndpoint> endpoints = kCardEndpoints;
    endpoints.push_back(Endpoint(0, 10, "ALT Loopback (TiveoX)", 5));
    SetEndpoints(endpoints, 0);
    CreatePage();
    const int alt = m_page.GetAltStrip();
    ASSERT_GE(alt, 0);
    Command(CMixerPage::ID_TAB_RECORD);
    m_page.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    PumpIdle();
    const RECT rc = mixerlayout::GetEndpointCaptionRect(mixerlayout::GetStripAt(TRUE, TRUE, alt), 0, 3, FALSE);
    CPoint pt((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
    m_page.ClientToScreen(&pt);
    MouseMoveTo(pt.x - 1, pt.y);
    MouseMoveTo(pt.x, pt.y);
    auto tip = [] {
        for (HWND h : uitest::TopWindows(TOOLTIPS_CLASSW)) {
            wchar_t text[64] = L"";
            ::GetWindowTextW(h, text, 64);
            if (::GetWindowThreadProcessId(h, nullptr) == ::GetCurrentThreadId() && ::IsWindowVisible(h) &&
                std::wstring(text) == L"Analog Loopback Transformation")
                return true;
        }
        return false;
    };
    EXPECT_TRUE(WaitUntil([&] {
        PumpIdle();
        return tip();
    })) << "no tip over strip "
        << alt;
    MouseMoveTo(5, 5);
}

// A real click on the dialog's control, from the input thread.
void ClickControl(HWND parent, UINT id) {
    ClickWindow(::GetDlgItem(parent, static_cast<int>(id)));
}

HWND WaitForWindow(LPCWSTR title) {
    HWND h = nullptr;
    WaitUntil([&] {
        h = ::FindWindowW(nullptr, title);
        return h != nullptr && ::IsWindowVisible(h);
    });
    return h != nullptr && ::IsWindowVisible(h) ? h : nullptr;
}

// Where a row's check button stands in the dialog; top -1 when it has none.
LONG RowTop(HWND dialog, UINT id) {
    HWND button = ::GetDlgItem(dialog, static_cast<int>(id));
    if (button == nullptr)
        return -1;
    RECT rc;
    ::GetWindowRect(button, &rc);
    POINT pt = {rc.left, rc.top};
    ::ScreenToClient(dialog, &pt);
    return pt.y;
}

// The units dialog's check of unit i, read while it runs; -1 without one.
int UnitCheck(int i) {
    auto* pDlg = dynamic_cast<CMixerPropertyVistaUnit*>(theApp.GetTopOpenDialog());
    if (pDlg == nullptr || pDlg->m_slots[i].pButton == nullptr)
        return -1;
    return static_cast<int>(pDlg->m_slots[i].pButton->GetCheck());
}

// A spot of the advanced dialogs below two rows and clear of the close
// button.
const POINT kEmptySpot = {200, 180};

COLORREF SkinPixelAt(LPCWSTR file, POINT pt) {
    Gdiplus::Bitmap image((CString(TIVEOX_SKIN_DIR) + file).GetString());
    Gdiplus::Color c;
    image.GetPixel(pt.x, pt.y, &c);
    return RGB(c.GetR(), c.GetG(), c.GetB());
}

class MixerUnitsDialogTest : public MixerPageVistaTest {
protected:
    void SetUp() override {
        MixerPageVistaTest::SetUp();
        // The texts from the language file beside the test program (a bare
        // file name would be looked for in the Windows folder).
        wchar_t path[MAX_PATH] = L"";
        ::GetModuleFileNameW(nullptr, path, MAX_PATH);
        theApp.m_strAppPath = path;
        theApp.m_strAppPath = theApp.m_strAppPath.Left(theApp.m_strAppPath.ReverseFind(L'\\') + 1);
        ASSERT_TRUE(theApp.LoadLanguage(0));
        ASSERT_FALSE(theApp.GetStringByKey(L"IDS_MIXER_RECORD_ADVANCE").IsEmpty());
        ASSERT_TRUE(CVDeckFunc::s_VistaSetAudioCallbackMsg(m_dialog.GetSafeHwnd()));
        ::SetCursorPos(5, 5);
    }
    static void SetUnits(int endpoint, const std::vector<std::string>& names) {
        std::vector<const char*> texts;
        for (const std::string& name : names)
            texts.push_back(name.c_str());
        StubExport<PFN_StubSetUnits>("StubSetUnits")(endpoint, texts.data(), static_cast<int>(texts.size()));
    }
    static int UnitWrites(StubUnitWrite* last) { return StubExport<PFN_StubUnitWrites>("StubUnitWrites")(last); }
    // The record view's advanced button of endpoint strip j clicked; act()
    // works on the dialog once it is in front, then closes it with its
    // close button.
    void RunUnitsDialog(int j, const std::function<void(HWND)>& act) {
        std::atomic<bool> closed{false};
        HWND page = m_page.GetSafeHwnd();
        InputScript script([&] {
            ClickControl(page, CMixerPage::ID_EP_ADVANCED + static_cast<UINT>(j));
            HWND h = WaitForWindow(L"Vista Record Advance");
            if (h == nullptr)
                return;
            act(h);
            ClickControl(h, 1001);
            closed = WaitUntil([&] { return !::IsWindow(h); });
        });
        EXPECT_TRUE(PumpUntil([&] { return script.Finished(); }));
        EXPECT_TRUE(closed.load()) << "the dialog did not come up or did not close";
    }
};

// The microphone's units: a boost (on) under a name the dialog labels with
// its own text, the monitoring unit, which has its own strip button, and an
// AGC switch (off).
TEST_F(MixerUnitsDialogTest, ListsTheUnitsButMonitoringAndAClickWritesTheNewValue) {
    SetEndpoints(kCardEndpoints, 0);
    SetUnits(0, {"Mic Boost On", "monitoring", "AGC"});
    StubExport<PFN_StubSetUnitEnable>("StubSetUnitEnable")(0, 0, TRUE);
    CreatePage();
    Command(CMixerPage::ID_TAB_RECORD);
    // The microphone is strip 1, behind the S/PDIF input.
    ASSERT_NE(m_page.GetDlgItem(CMixerPage::ID_EP_ADVANCED + 1), nullptr);
    StubUnitWrite before{};
    const int writesBefore = UnitWrites(&before);

    LONG tops[3] = {};
    int checks[3] = {};
    CString labels[3];
    int writes = 0;
    StubUnitWrite last{};
    int clickedCheck = -1, afterCallback = -1;
    SIZE size{};
    COLORREF backgroundPixel = 0;
    RunUnitsDialog(1, [&](HWND h) {
        for (int i = 0; i < 3; ++i) {
            tops[i] = RowTop(h, CMixerPropertyVistaUnit::ID_FIRST_UNIT + static_cast<UINT>(i));
            checks[i] = UnitCheck(i);
        }
        if (auto* pDlg = dynamic_cast<CMixerPropertyVistaUnit*>(theApp.GetTopOpenDialog())) {
            for (int i = 0; i < 3; ++i)
                labels[i] = pDlg->GetLabel(i);
        }
        ShowPainted(h);
        RECT rc;
        ::GetWindowRect(h, &rc);
        size = {rc.right - rc.left, rc.bottom - rc.top};
        SaveScreenshot(rc, CString(SCREENSHOT_DIR) + L"mixer_units_dialog_vista.png");
        POINT empty = kEmptySpot;
        ::ClientToScreen(h, &empty);
        backgroundPixel = ScreenPixel(empty.x, empty.y);

        // A real click on the AGC switch writes it on.
        ClickControl(h, CMixerPropertyVistaUnit::ID_FIRST_UNIT + 2);
        WaitUntil([&] { return UnitWrites(nullptr) > writesBefore; });
        writes = UnitWrites(&last) - writesBefore;
        clickedCheck = UnitCheck(2);

        // Another program switches the boost off and the library tells.
        StubExport<PFN_StubSetUnitEnable>("StubSetUnitEnable")(0, 0, FALSE);
        StubExport<PFN_StubRaiseCallback>("StubRaiseCallback")(0x1002, 0);
        WaitUntil([&] { return UnitCheck(0) == 0; });
        afterCallback = UnitCheck(0);
    });
    // The dialog stands on its skin: its size and a spot no row covers.
    EXPECT_EQ(size.cx, 360);
    EXPECT_EQ(size.cy, 260);
    EXPECT_TRUE(Near(backgroundPixel, SkinPixelAt(pageskinfiles::kMixerAdvanceDialog, kEmptySpot), 6));
    EXPECT_EQ(tops[0], 45);
    EXPECT_EQ(tops[1], -1) << "the monitoring unit has no row";
    EXPECT_EQ(tops[2], 75);
    EXPECT_STREQ(labels[0].GetString(), theApp.GetStringByKey(L"IDS_TIVEO_MIXER_MIC_BOOST").GetString());
    EXPECT_EQ(checks[0], 1);
    EXPECT_EQ(checks[2], 0);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(last.endpoint, 0);
    EXPECT_EQ(last.unit, 2);
    EXPECT_EQ(last.value, TRUE);
    EXPECT_EQ(clickedCheck, 1);
    EXPECT_EQ(afterCallback, 0) << "the 0x1002 callback brings the boost's check back to the endpoint's value";
}

// Twelve units, none of them monitoring: only the dialog's ten slots get a
// row, and a name filling the library's whole buffer is kept whole.
TEST_F(MixerUnitsDialogTest, UnitsPastTheTenSlotsGetNoRowAndAFullBufferNameIsKeptWhole) {
    SetEndpoints(kCardEndpoints, 0);
    std::vector<std::string> names;
    names.push_back(std::string(VDECK_NAME_BYTES, 'N'));
    for (int i = 1; i < 12; ++i)
        names.push_back("Switch " + std::to_string(i));
    SetUnits(2, names);
    CreatePage();
    Command(CMixerPage::ID_TAB_RECORD);
    // The S/PDIF input is strip 0.
    ASSERT_NE(m_page.GetDlgItem(CMixerPage::ID_EP_ADVANCED + 0), nullptr);
    std::vector<LONG> tops;
    int unitCount = 0, nameLength = 0;
    RunUnitsDialog(0, [&](HWND h) {
        for (UINT i = 0; i < 12; ++i)
            tops.push_back(RowTop(h, CMixerPropertyVistaUnit::ID_FIRST_UNIT + i));
        if (auto* pDlg = dynamic_cast<CMixerPropertyVistaUnit*>(theApp.GetTopOpenDialog())) {
            unitCount = pDlg->m_nUnitCount;
            nameLength = pDlg->m_slots[0].strName.GetLength();
        }
    });
    ASSERT_EQ(tops.size(), 12u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(tops[static_cast<size_t>(i)], 45 + 30 * i) << "unit " << i;
    EXPECT_EQ(tops[10], -1);
    EXPECT_EQ(tops[11], -1);
    EXPECT_EQ(unitCount, 10);
    EXPECT_EQ(nameLength, VDECK_NAME_BYTES);
}

}  // namespace
