// The equalizer page's state file without a window: the page object with a
// user-preset list that has no window either, saved and loaded on disk, and
// damaged files read into what the page can show.
#include "KestroAudioCenter.h"
#include "SkinComboBox.h"
#include "WndSoundEffect.h"
#include "test_temp_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// Saves and loads the equalizer page's state on disk and checks the preset rules that need no
// window. The fixture's pages share one temporary path, so one page can save and a fresh one load,
// or a test can write raw text and see what the page makes of it. Loading fills the preset array
// and the user list together, and the tests compare both. The later tests use bare pages for the
// built-in table and for the selection kept during a mode. Gains are 16.16 fixed point, so one dB
// is 65536.
constexpr int kDb = 65536;

class SoundEffectIniTest : public ::testing::Test {
protected:
    void SetUp() override { m_strPath = TestTempFile(L"vizuzid"); }
    void TearDown() override { ::DeleteFileW(m_strPath); }

    // A page object with a list of its own, reading this test's file.
    std::unique_ptr<CWndSoundEffect> NewPage() {
        auto page = std::make_unique<CWndSoundEffect>();
        // The test supplies the list itself because no window is created to do so; LoadEqIni fills
        // it and SaveEqIni is run with it.
        page->m_pComboUser = std::make_unique<CxSkinComboBox>();
        page->m_strIniPath = m_strPath;
        return page;
    }
    void WriteFile(const char* text) {
        // Binary mode keeps the \r\n in the text as written; text mode would turn each \n into
        // another \r\n.
        FILE* f = _wfopen(m_strPath, L"wb");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }
    std::string ReadFile() {
        std::string text;
        FILE* f = _wfopen(m_strPath, L"rb");
        // A file that cannot be opened reads as empty text, the same as an empty file.
        if (f == nullptr) {
            return text;
        }
        char buffer[4096];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
            text.append(buffer, n);
        }
        fclose(f);
        return text;
    }
    static const int* ItemBands(CWndSoundEffect& page, int item) {
        // The item data carries the address of the item's band values as an integer, so an index
        // must stay below BANDS.
        return reinterpret_cast<const int*>(static_cast<DWORD_PTR>(page.m_pComboUser->GetItemData(item)));
    }
    static CString ItemText(CWndSoundEffect& page, int item) {
        CString text;
        page.m_pComboUser->GetLBText(item, &text);
        return text;
    }

    CString m_strPath;
};

// Builds a preset whose gains rise by one dB per band, so a shifted or swapped band shows up:
// firstDb -9 gives -9 to 0 over the ten bands. It is allocated with new and the caller takes the
// pointer.
CEqData* Preset(const wchar_t* name, int firstDb) {
    auto* p = new CEqData;
    p->m_strName = name;
    for (int j = 0; j < CWndSoundEffect::BANDS; ++j) {
        p->m_nBands[j] = (firstDb + j) * kDb;
    }
    return p;
}

TEST_F(SoundEffectIniTest, UserPresetsAndThePageStateComeBackAsSaved) {
    // A foreign section is put in first to show that saving keeps what it does not own.
    WriteFile("[OTHER]\r\nKEEP=1\r\n");
    {
        auto page = NewPage();
        page->m_arrUserPresets.Add(Preset(L"Vocal", -9));
        page->m_arrUserPresets.Add(Preset(L"Bob's 'late' mix", 2));
        page->m_arrUserPresets.Add(Preset(L"'quoted'", -20));
        // Numbers from 12 on mean user presets, so 13 is the second one, index 1, which is also
        // the entry selected in the list below.
        page->m_nCurPreset = 13;
        for (int j = 0; j < CWndSoundEffect::BANDS; ++j) {
            page->m_aManualBands[j] = (j - 5) * kDb;
        }
        // Only two of the three presets are listed here; after loading the list has three entries,
        // since it is filled from the saved presets.
        page->m_pComboUser->AddString(L"Vocal");
        page->m_pComboUser->AddString(L"Bob's 'late' mix");
        page->m_pComboUser->SetCurSel(1);
        ASSERT_TRUE(page->SaveEqIni());
    }
    const std::string text = ReadFile();
    // Apostrophes are stored with a backslash before them, and loading must take it away again.
    EXPECT_NE(text.find("EQITEMNAME1=Bob\\'s \\'late\\' mix"), std::string::npos) << text;
    EXPECT_NE(text.find("EQITEMNAME1_Data0=131072"), std::string::npos) << text;
    EXPECT_NE(text.find("KEEP=1"), std::string::npos) << text;
    // No file with the added .new suffix may remain beside the INI after a successful save.
    EXPECT_EQ(::GetFileAttributesW(m_strPath + L".new"), INVALID_FILE_ATTRIBUTES);

    auto page = NewPage();
    page->LoadEqIni();
    ASSERT_EQ(page->m_arrUserPresets.GetSize(), 3);
    const wchar_t* names[] = {L"Vocal", L"Bob's 'late' mix", L"'quoted'"};
    const int firstDb[] = {-9, 2, -20};
    ASSERT_EQ(page->m_pComboUser->GetCount(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(page->m_arrUserPresets[i]->m_strName, names[i]) << i;
        EXPECT_EQ(ItemText(*page, i), names[i]) << i;
        for (int j = 0; j < CWndSoundEffect::BANDS; ++j) {
            EXPECT_EQ(page->m_arrUserPresets[i]->m_nBands[j], (firstDb[i] + j) * kDb) << i << " band " << j;
            EXPECT_EQ(ItemBands(*page, i)[j], (firstDb[i] + j) * kDb) << i << " band " << j;
        }
    }
    EXPECT_EQ(page->m_pComboUser->GetCurSel(), 1);
    EXPECT_EQ(page->m_nCurPreset, 13);
    EXPECT_TRUE(page->m_bCustom);
    for (int j = 0; j < CWndSoundEffect::BANDS; ++j) {
        EXPECT_EQ(page->m_aManualBands[j], (j - 5) * kDb) << j;
    }
    // The name stays empty while the equalizer is off, so it is switched on before asking.
    page->m_bEqOn = TRUE;
    EXPECT_EQ(page->GetCurrentEqName(), L"Bob's 'late' mix");
}

TEST_F(SoundEffectIniTest, ADamagedFileIsReadIntoWhatThePageCanShow) {
    WriteFile(
        "[LXI_EQ]\r\n"
        "CustomerEQCount=1000000000\r\n"
        "CurrentEQMode=1000000\r\n"
        "ComboSelectMode=99\r\n"
        "ComboGain0=65536000\r\nComboGain1=-65536000\r\nComboGain2=99999999999999\r\nComboGain3=-1310720\r\n"
        "EQITEMNAME0=Loud\r\n"
        "EQITEMNAME0_Data0=65536000\r\nEQITEMNAME0_Data1=-65536000\r\nEQITEMNAME0_Data2=1310721\r\n"
        "EQITEMNAME0_Data3=-1310720\r\nEQITEMNAME0_Data4=65536\r\n"
        "EQITEMNAME2=Third\r\n");
    auto page = NewPage();
    // A count of 1000000000 must not cost that many reads. The unsigned tick difference stays
    // right even if the counter wraps.
    const DWORD start = ::GetTickCount();
    page->LoadEqIni();
    EXPECT_LT(::GetTickCount() - start, 5000u);

    // Only items 0 and 2 have names, so the gap is skipped and Third moves up to index 1.
    ASSERT_EQ(page->m_arrUserPresets.GetSize(), 2);
    EXPECT_EQ(page->m_arrUserPresets[1]->m_strName, L"Third");
    // Gains are limited to 20 dB either way: 65536000 is 1000 dB and becomes 20, 1310721 is one
    // unit over 20 * 65536 and is cut to it, and -1310720 is exactly the limit. Bands with no key
    // read 0.
    const int loud[] = {20 * kDb, -20 * kDb, 20 * kDb, -20 * kDb, kDb, 0, 0, 0, 0, 0};
    for (int j = 0; j < CWndSoundEffect::BANDS; ++j) {
        EXPECT_EQ(page->m_arrUserPresets[0]->m_nBands[j], loud[j]) << j;
        EXPECT_EQ(ItemBands(*page, 0)[j], loud[j]) << j;
    }
    // The third gain does not fit in 32 bits and must end at the upper limit instead of wrapping.
    const int gains[] = {20 * kDb, -20 * kDb, 20 * kDb, -20 * kDb, 0, 0, 0, 0, 0, 0};
    for (int j = 0; j < CWndSoundEffect::BANDS; ++j) {
        EXPECT_EQ(page->m_aManualBands[j], gains[j]) << j;
    }
    EXPECT_EQ(page->m_pComboUser->GetCurSel(), -1);
    EXPECT_TRUE(page->m_bCustom);
    page->m_bEqOn = TRUE;
    EXPECT_EQ(page->GetCurrentEqName(), L"USER DEFINE");
}

TEST_F(SoundEffectIniTest, ASelectionOutsideTheListIsIgnored) {
    struct Case {
        const char* select;
        int expected;
    } cases[] = {{"1", 1}, {"-1", -1}, {"2", -1}, {"99", -1}, {"-5", -1}, {"", -1}};
    // With two presets only 0 and 1 can be selected, so 2 is the first index past the end; an
    // empty value selects nothing either.
    for (const Case& c : cases) {
        std::string text = "[LXI_EQ]\r\nCustomerEQCount=2\r\nEQITEMNAME0=A\r\nEQITEMNAME1=B\r\nComboSelectMode=";
        WriteFile((text + c.select + "\r\n").c_str());
        auto page = NewPage();
        page->LoadEqIni();
        EXPECT_EQ(page->m_pComboUser->GetCurSel(), c.expected) << c.select;
    }
}

// With one user preset, 12 is the last number that names one and 13 falls back to USER DEFINE. The
// smallest int is included because subtracting 12 from it would overflow. These numbers differ
// from those of CSoundEffectInstance, where 2 is DANCE and not TREBLE.
TEST_F(SoundEffectIniTest, TheCurrentPresetDecidesTheCustomFlagAndTheName) {
    struct Case {
        const char* mode;
        BOOL custom;
        const wchar_t* name;
    } cases[] = {
        {"0", FALSE, L"DEFAULT"},      {"2", FALSE, L"TREBLE"},      {"8", FALSE, L"CLASSIC"},
        {"11", FALSE, L"HEAVY METAL"}, {"12", TRUE, L"A"},           {"13", TRUE, L"USER DEFINE"},
        {"-1", TRUE, L"USER DEFINE"},  {"-5", TRUE, L"USER DEFINE"}, {"-2147483648", TRUE, L"USER DEFINE"},
    };
    for (const Case& c : cases) {
        std::string text = "[LXI_EQ]\r\nCustomerEQCount=1\r\nEQITEMNAME0=A\r\nCurrentEQMode=";
        WriteFile((text + c.mode + "\r\n").c_str());
        auto page = NewPage();
        page->LoadEqIni();
        EXPECT_EQ(page->m_bCustom, c.custom) << c.mode;
        EXPECT_EQ(page->GetCurrentEqName(), L"") << c.mode;
        page->m_bEqOn = TRUE;
        EXPECT_EQ(page->GetCurrentEqName(), c.name) << c.mode;
    }
}

TEST_F(SoundEffectIniTest, AMissingFileKeepsTheCurrentPresetAndGivesNoPresets) {
    auto page = NewPage();
    page->m_nCurPreset = 5;
    page->LoadEqIni();
    EXPECT_EQ(page->m_nCurPreset, 5);
    EXPECT_FALSE(page->m_bCustom);
    EXPECT_EQ(page->m_arrUserPresets.GetSize(), 0);
    EXPECT_EQ(page->m_pComboUser->GetCurSel(), -1);
}

TEST(SoundEffectPresets, BuiltInRowsAreTheTableInFixedPoint) {
    CWndSoundEffect page;
    EXPECT_EQ(page.m_aPresetBands[0][0], 0);
    // 11.2 * 65536 is 734003.2, and the fraction is dropped.
    EXPECT_EQ(page.m_aPresetBands[1][0], 734003);  // 11.2 dB
    EXPECT_EQ(page.m_aPresetBands[1][6], -655360);
    EXPECT_EQ(page.m_aPresetBands[2][1], -707788);  // -10.8 dB, truncated toward zero
    EXPECT_EQ(page.m_aPresetBands[11][9], -629145);
    EXPECT_EQ(page.m_aPresetBands[8][4], -812646);  // Classic, 500 Hz
}

TEST(SoundEffectPresets, NoPathSavesNothing) {
    CWndSoundEffect page;
    EXPECT_FALSE(page.SaveEqIni());
}

TEST(SoundEffectAppModes, TheSelectionIsKeptWhileAModeRuns) {
    CWndSoundEffect page;
    page.m_nCurPreset = 14;
    page.m_bCustom = TRUE;
    // The arguments are the mode left and the mode entered, with -1 for none. Entering from none
    // saves 14 and TRUE; the different values set afterwards show which selection comes back.
    page.ApplyModelEqPreset(-1, 2);
    page.m_nCurPreset = 3;
    page.m_bCustom = FALSE;
    // From one mode to another the saved selection stays.
    page.ApplyModelEqPreset(2, 0);
    page.m_nCurPreset = 5;
    page.ApplyModelEqPreset(0, -1);
    EXPECT_EQ(page.m_nCurPreset, 14);
    EXPECT_TRUE(page.m_bCustom);
    EXPECT_FALSE(page.m_bSaved);
    // Leaving again with nothing saved changes nothing.
    page.m_nCurPreset = 7;
    page.m_bCustom = FALSE;
    // The save was used up by the previous return to none, so 7 and FALSE must stay.
    page.ApplyModelEqPreset(1, -1);
    EXPECT_EQ(page.m_nCurPreset, 7);
    EXPECT_FALSE(page.m_bCustom);
}

}  // namespace
