// The DSP function list page's rules without a card: the functions that may
// stay on before Vista per analog output, the output code a system input's
// states are kept under, the registry record of the analog-out choice; and
// the page's window without a card: its lists empty, no saved states read
// for an unreadable system input.
#include "DspFuncSupport.h"
#include "KestroAudioCenter.h"
#include "OutputDspStatus.h"
#include "SkinButton.h"
#include "SkinComboBox.h"
#include "WndListDspFunctions.h"
#include "settings_fixture.h"
#include "ui_test.h"

#include "page_host.h"

#include <gtest/gtest.h>

using namespace uitest;

namespace {

using Page = CWndListDspFunctions;

TEST(ListDspFunctionsRules, TheFunctionsEachAnalogOutputKeepsBeforeVista) {
    const int all3 = Page::FUNC_SHIFTER | Page::FUNC_PLIIX | Page::FUNC_NEO_PC;
    const struct {
        int type;
        int kept;
    } cases[] = {{0, all3 | Page::FUNC_DOLBY_HEADPHONE},
                 {1, all3 | Page::FUNC_DOLBY_VIRTUAL_SPEAKER},
                 {2, all3},
                 {3, all3},
                 {4, all3},
                 {5, 0},
                 {-1, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(Page::KeptFunctionsBeforeVista(c.type), c.kept) << c.type;
}

TEST(ListDspFunctionsRules, TheOutputCodeOfTheEncodersAndTheAnalogTypes) {
    const struct {
        int spdif;
        int type;
        int code;
    } cases[] = {{16, 3, 512}, {32, 0, 513}, {0, 0, 256}, {256, 4, 260}, {4, 2, 258}, {0, 5, 32}, {0, -1, 32}};
    for (const auto& c : cases)
        EXPECT_EQ(Page::OutputCode(c.spdif, c.type), c.code) << c.spdif << " " << c.type;
}

class ChannelSettingTest : public ::testing::Test {
protected:
    static constexpr wchar_t kKey[] = L"Software\\DezirAD\\ChannelConfig";
    void SetUp() override { ::RegDeleteKeyW(HKEY_CURRENT_USER, kKey); }
    void TearDown() override { ::RegDeleteKeyW(HKEY_CURRENT_USER, kKey); }
    static bool Read(LPCWSTR name, DWORD* value) {
        DWORD size = sizeof *value;
        return ::RegGetValueW(HKEY_CURRENT_USER, kKey, name, RRF_RT_REG_DWORD, nullptr, value, &size) == ERROR_SUCCESS;
    }
};

// Without the key only ChannelSetting is written (and makes the key); with
// it FPAutoDetect is cleared too.
TEST_F(ChannelSettingTest, FPAutoDetectOnlyWhereTheKeyExistsChannelSettingAlways) {
    Page::RecordChannelSetting(3);
    DWORD value = 99;
    EXPECT_FALSE(Read(L"FPAutoDetect", &value));
    ASSERT_TRUE(Read(L"ChannelSetting", &value));
    EXPECT_EQ(value, 3u);

    HKEY hKey = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_SET_VALUE, &hKey), ERROR_SUCCESS);
    const DWORD one = 1;
    ::RegSetValueExW(hKey, L"FPAutoDetect", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    ::RegCloseKey(hKey);
    Page::RecordChannelSetting(1);
    ASSERT_TRUE(Read(L"FPAutoDetect", &value));
    EXPECT_EQ(value, 0u);
    ASSERT_TRUE(Read(L"ChannelSetting", &value));
    EXPECT_EQ(value, 1u);
}

// The page with its information box counted instead of shown.
class CCountingListPage : public CWndListDspFunctions {
public:
    int notices = 0;

protected:
    void ShowAudioInputNotice() override { ++notices; }
};

class ListDspFunctionsWindowTest : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        m_host.Create(m_parent, CRect(60, 60, 60 + 230, 60 + 240));
        ASSERT_FALSE(HasFatalFailure());
    }
    void TearDown() override {
        if (m_page.GetSafeHwnd())
            m_page.DestroyWindow();
        m_host.Destroy();
        SettingsFixture::TearDown();
    }

    GdiplusSession m_gdiplus;
    CWnd m_parent;
    TestPageHost m_host;
    CDC& m_background = m_host.background;
    CCountingListPage m_page;
};

// Without a card: the page shows its blocks at the Vista positions with
// nothing to list, and a system-input choice from the unreadable input (-1)
// reads no kept states and changes nothing.
TEST_F(ListDspFunctionsWindowTest, WithoutACardTheBlocksStandAndNothingIsChosen) {
    m_page.m_pBackgroundDC = &m_background;
    ASSERT_TRUE(m_page.Create(nullptr, nullptr, WS_CHILD | WS_VISIBLE, CRect(0, 0, 210, 230), &m_parent, 2400));
    Pump();
    ASSERT_NE(m_page.GetSystemInputList(), nullptr);
    const struct {
        CWnd* window;
        int top;
    } blocks[] = {{m_page.GetSystemInputList(), 32},
                  {m_page.GetSampleRateList(), 82},
                  {m_page.GetAnalogOutList(), 132},
                  {&m_page.GetSpdifOutSwitch(), 162}};
    for (const auto& b : blocks) {
        CRect rc;
        b.window->GetWindowRect(&rc);
        m_page.ScreenToClient(&rc);
        EXPECT_EQ(rc.top, b.top);
        EXPECT_EQ(rc.left, 23);
    }
    // The endpoint's channel table is listed, none of it current; no
    // analog output is offered.
    EXPECT_EQ(m_page.GetSystemInputList()->GetCount(), CDspFuncSupport::getVistaSpeakerChannelCount());
    EXPECT_EQ(m_page.GetSystemInputList()->GetCurSel(), -1);
    EXPECT_EQ(m_page.GetAnalogOutList()->GetCount(), 0);
    // Choosing an input from the unreadable one: nothing is kept for -1,
    // the refused choice goes back.
    m_page.GetSystemInputList()->SetCurSel(1);
    m_page.SendMessageW(WM_COMMAND, MAKEWPARAM(CWndListDspFunctions::kSystemInputId, CBN_SELCHANGE), 0);
    EXPECT_EQ(m_page.GetSystemInputList()->GetCurSel(), -1);
    m_page.SendMessageW(WM_COMMAND, MAKEWPARAM(CWndListDspFunctions::kAnalogOutId, CBN_SELCHANGE), 0);
    // The information button opens the audio input notice.
    m_page.SendMessageW(WM_COMMAND, MAKEWPARAM(CWndListDspFunctions::kInformationId, BN_CLICKED), 0);
    EXPECT_EQ(m_page.notices, 1);
    MSG msg;
    EXPECT_FALSE(::PeekMessageW(&msg, m_parent.GetSafeHwnd(), WM_DSPLIST_NOTIFY, WM_DSPLIST_NOTIFY, PM_REMOVE));
    CRect screen(0, 0, 210, 230);
    m_page.ClientToScreen(&screen);
    EXPECT_TRUE(SaveScreenshot(screen, L"list_dsp_functions_no_card.png"));
}

}  // namespace
