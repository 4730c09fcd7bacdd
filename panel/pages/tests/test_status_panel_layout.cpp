// The status panel's layout files and its level meter, without a window: the
// values the files may hold, the decibels the engine reports and the rows
// the meter lights.
#include "StatusPanel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// An INI file of the test's own, removed afterwards.
class IniFile {
public:
    explicit IniFile(const char* text) {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        m_path.Format(L"%sstatus-layout-%lu-%d.ini", temp, ::GetCurrentProcessId(), s_nCount++);
        FILE* f = _wfopen(m_path, L"wb");
        fputs(text, f);
        fclose(f);
    }
    ~IniFile() { ::DeleteFileW(m_path); }
    LPCWSTR Path() const { return m_path; }

private:
    CString m_path;
    static inline int s_nCount = 0;
};

void ExpectPoint(const POINT& pt, int x, int y) {
    EXPECT_EQ(pt.x, x);
    EXPECT_EQ(pt.y, y);
}

void ExpectRect(const RECT& rc, int l, int t, int r, int b) {
    EXPECT_EQ(rc.left, l);
    EXPECT_EQ(rc.top, t);
    EXPECT_EQ(rc.right, r);
    EXPECT_EQ(rc.bottom, b);
}

TEST(StatusPanelLayoutTest, APlacementTakesOnlyPositiveValues) {
    const struct {
        const char* text;
        int expand, x, y;
    } cases[] = {
        {"STATUS_PANEL_OFFSET=0,5\r\nSTATUS_PANEL_EXPAND_Y=-3\r\n", 253, 7, 11},
        {"STATUS_PANEL_OFFSET=5,0\r\nSTATUS_PANEL_EXPAND_Y=0\r\n", 253, 7, 11},
        {"STATUS_PANEL_OFFSET=4,9,2\r\nSTATUS_PANEL_EXPAND_Y=abc\r\n", 253, 7, 11},
        {"STATUS_PANEL_OFFSET=4,9\r\nSTATUS_PANEL_EXPAND_Y=200\r\n", 200, 4, 9},
        {"[OTHER]\r\nSTATUS_PANEL_OFFSET=4,9\r\nSTATUS_PANEL_EXPAND_Y=200\r\n", 253, 7, 11},
        {"", 253, 7, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        IniFile file(c.text);
        CPanelPlacement placement;
        ReadPanelPlacement(file.Path(), &placement);
        EXPECT_EQ(placement.nExpandHeight, c.expand);
        ExpectPoint(placement.ptOffset, c.x, c.y);
    }
}

TEST(StatusPanelLayoutTest, RowPositionsNeedTwoPositiveNumbersAndTheMeterExactlyFour) {
    IniFile file(
        "[POS]\r\nVOLUME_POS=90,100\r\nDSP_MODE_POS=0,5\r\nEQ_EFFECT_POS=-1,7\r\n"
        "OUTPUT_DEVICE_POS=130\r\nSPECTRUM_POS=10,20,300\r\n");
    CStatusLayout layout;
    ReadStatusLayout(file.Path(), &layout);
    ExpectPoint(layout.ptVolume, 90, 100);
    ExpectPoint(layout.ptDspMode, 120, 95);
    ExpectPoint(layout.ptEqEffect, 120, 160);
    ExpectPoint(layout.ptOutputDevice, 120, 206);
    ExpectRect(layout.rcSpectrum, 170, 48, 490, 235);

    IniFile five("[POS]\r\nSPECTRUM_POS=1,2,3,4,5\r\n");
    ReadStatusLayout(five.Path(), &layout);
    ExpectRect(layout.rcSpectrum, 170, 48, 490, 235);

    IniFile four("[POS]\r\nSPECTRUM_POS=20,230,200,260\r\n");
    ReadStatusLayout(four.Path(), &layout);
    ExpectRect(layout.rcSpectrum, 20, 230, 200, 260);
}

TEST(LevelMeterTest, EngineValuesBecomeWholeDecibelsFromMinus40To0) {
    const struct {
        int raw, db;
    } cases[] = {{2 * 65536, 0},     {-50 * 65536, -40},     {-65535, 0}, {-65536, -1},
                 {-40 * 65536, -40}, {-39 * 65536 - 1, -39}, {0, 0},      {-20 * 65536 + 1, -19}};
    for (const auto& c : cases)
        EXPECT_EQ(CLevelMeter::LevelFromFixed(c.raw), c.db) << c.raw;
}

TEST(LevelMeterTest, RowsLightWhereTheLevelIsAboveTheirThreshold) {
    // -40 lights nothing, -39 row 0 only, 0 rows 0..19, never row 20 or up.
    EXPECT_FALSE(CLevelMeter::IsLit(-40, 0));
    EXPECT_TRUE(CLevelMeter::IsLit(-39, 0));
    EXPECT_FALSE(CLevelMeter::IsLit(-39, 1));
    for (int k = 0; k < 20; ++k)
        EXPECT_TRUE(CLevelMeter::IsLit(0, k)) << k;
    for (int k = 20; k < 23; ++k)
        EXPECT_FALSE(CLevelMeter::IsLit(0, k)) << k;
}

TEST(LevelMeterTest, TheDefaultRectangleHas23RowsSevenPixelsApartTheTopOneCut) {
    const RECT rc = {170, 48, 490, 235};
    ASSERT_EQ(CLevelMeter::CountRows(rc), 23);
    for (int k = 0; k < 22; ++k) {
        const RECT seg = CLevelMeter::SegmentRect(rc, 0, k);
        EXPECT_EQ(seg.bottom, 235 - 7 * k) << k;
        EXPECT_EQ(seg.bottom - seg.top, 6) << k;  // a one-pixel gap above
    }
    const RECT top = CLevelMeter::SegmentRect(rc, 0, 22);
    EXPECT_EQ(top.top, 48 + 28);
    EXPECT_EQ(top.bottom - top.top, 5);
    // Ten bars of pitch 30, each 22 wide.
    const RECT last = CLevelMeter::SegmentRect(rc, 9, 0);
    EXPECT_EQ(last.left, 170 + 9 * 30);
    EXPECT_EQ(last.right - last.left, 22);
}

TEST(LevelMeterTest, ARectangleTooLowForOnePixelARowDrawsNoRows) {
    const RECT cases[] = {
        {20, 230, 200, 260},  // 30 pixels: 2 below the free top
        {0, 0, 100, 47},      // 19 pixels of rows
        {0, 0, 100, 28},      // nothing below the free top
        {0, 50, 100, 10},     // upside down
    };
    for (const RECT& rc : cases)
        EXPECT_EQ(CLevelMeter::CountRows(rc), 0) << rc.bottom - rc.top;
    EXPECT_EQ(CLevelMeter::CountRows(RECT{0, 0, 100, 48}), 20);
}

}  // namespace
