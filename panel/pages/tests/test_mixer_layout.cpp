// The mixer page's geometry and the choices it makes without a window: strip
// rectangles in both views and on both systems, caption boxes by length, the
// tab and reset buttons, the endpoints' order and the volumes a reset gives.
#include "MixerLayout.h"

#include <gtest/gtest.h>

#include <vector>

using namespace mixerlayout;

namespace {

// Non-fatal checks, so one wrong rectangle reports all its wrong edges at once. A failure is
// reported at a line in here, which is why the looping callers add a trace naming their case.
void ExpectRect(const RECT& rc, LONG l, LONG t, LONG r, LONG b) {
    EXPECT_EQ(rc.left, l);
    EXPECT_EQ(rc.top, t);
    EXPECT_EQ(rc.right, r);
    EXPECT_EQ(rc.bottom, b);
}

// x grows by a fixed pitch from the first strip, and y stays put. Playback strip 2 before Vista is
// 12 + 2 * 38 = 88; on Vista strip 3 is 32 + 3 * 45 = 167 in both views.
TEST(MixerLayout, StripsStandAtTheirSystemsOriginAndPitch) {
    const struct {
        BOOL bVista;
        BOOL bRecord;
        int k;
        LONG x;
        LONG y;
    } cases[] = {
        {FALSE, FALSE, 0, 12, 30}, {FALSE, FALSE, 2, 88, 30}, {FALSE, TRUE, 2, 90, 30},
        {TRUE, FALSE, 0, 32, 25},  {TRUE, FALSE, 3, 167, 25}, {TRUE, TRUE, 3, 167, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "vista " << c.bVista << " record " << c.bRecord << " strip " << c.k);
        const POINT at = GetStripAt(c.bVista, c.bRecord, c.k);
        EXPECT_EQ(at.x, c.x);
        EXPECT_EQ(at.y, c.y);
    }
}

TEST(MixerLayout, EachElementKeepsItsPlaceInTheStrip) {
    // Elements are placed relative to this point, so the panel's top is 30 + 32 = 62. The advanced
    // button starts at x = 113, exactly where the monitor button ends.
    const POINT s = GetStripAt(FALSE, FALSE, 2);  // (88, 30)
    ExpectRect(GetElementRect(s, ELEM_LEFT_TEXT), 85, 42, 98, 55);
    ExpectRect(GetElementRect(s, ELEM_RIGHT_TEXT), 106, 42, 119, 55);
    ExpectRect(GetElementRect(s, ELEM_BALANCE), 90, 52, 111, 61);
    ExpectRect(GetElementRect(s, ELEM_PANEL), 88, 62, 113, 160);
    ExpectRect(GetElementRect(s, ELEM_LED), 96, 65, 104, 73);
    ExpectRect(GetElementRect(s, ELEM_VOLUME), 94, 74, 108, 140);
    ExpectRect(GetElementRect(s, ELEM_BUTTON), 94, 143, 107, 155);
    ExpectRect(GetElementRect(s, ELEM_MONITOR), 88, 161, 113, 176);
    ExpectRect(GetElementRect(s, ELEM_ADVANCED), 113, 161, 123, 176);
}

// Five characters still fit the 30 wide box; the sixth gives a 45 wide one that starts 5 further
// left. Record captions drop by 15, from 162 to 177, which puts them just under the monitor
// button's bottom edge at 176.
TEST(MixerLayout, CaptionsWidenPastFiveCharactersAndRecordOnesStandLower) {
    const POINT s = {100, 30};
    const struct {
        int nChars;
        BOOL bRecord;
        LONG l, t, r, b;
    } cases[] = {
        {3, FALSE, 100, 162, 130, 188}, {5, FALSE, 100, 162, 130, 188}, {6, FALSE, 95, 162, 140, 188},
        {12, FALSE, 95, 162, 140, 188}, {5, TRUE, 100, 177, 130, 203},  {6, TRUE, 95, 177, 140, 203},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nChars << " characters, record " << c.bRecord);
        ExpectRect(GetCaptionRect(s, c.nChars, c.bRecord), c.l, c.t, c.r, c.b);
    }
}

// Here the wide box already starts at five characters, not six. It moves left by 5 with an
// advanced button and by 8 without; the narrow box ignores the button. Row 1 lies 12 below row 0,
// so the 26 high boxes overlap.
TEST(MixerLayout, EndpointCaptionRowsShiftLeftByTheirLengthAndTheAdvancedButton) {
    const POINT s = {77, 25};
    const struct {
        int nRow;
        int nChars;
        BOOL bAdvanced;
        LONG l, t, r, b;
    } cases[] = {
        {0, 4, TRUE, 77, 172, 107, 198},  {0, 4, FALSE, 77, 172, 107, 198}, {0, 5, TRUE, 72, 172, 117, 198},
        {0, 5, FALSE, 69, 172, 114, 198}, {1, 9, FALSE, 69, 184, 114, 210}, {1, 0, TRUE, 77, 184, 107, 210},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.nRow << ", " << c.nChars << " characters, advanced "
                                        << c.bAdvanced);
        ExpectRect(GetEndpointCaptionRect(s, c.nRow, c.nChars, c.bAdvanced), c.l, c.t, c.r, c.b);
    }
}

// Tabs are 80 or 110 wide with a gap of 20 either way: 90 to 110, and 140 to 160. Reset keeps its
// left edge at 300 and grows only to the right, from 45 to 69.
TEST(MixerLayout, TabsWidenForTheLongerLanguageAndResetForWideText) {
    ExpectRect(GetTabRect(FALSE, FALSE, 0x09), 10, 12, 90, 40);
    ExpectRect(GetTabRect(FALSE, TRUE, 0x09), 110, 12, 190, 40);
    ExpectRect(GetTabRect(TRUE, FALSE, 0x19), 30, 12, 140, 40);
    ExpectRect(GetTabRect(TRUE, TRUE, 0x19), 160, 12, 270, 40);
    ExpectRect(GetResetRect(FALSE), 300, 18, 345, 38);
    ExpectRect(GetResetRect(TRUE), 300, 18, 369, 38);
}

// The result holds input indices, not form factors. Only the first endpoint of each preferred kind
// moves forward; a duplicate stays among the rest in input order. So {1, 2, 4, 8, 4} gives 3, 2,
// 1, 0, and the second 4 comes last.
TEST(MixerLayout, EndpointsStandSpdifFirstThenMicrophoneThenLineThenTheRest) {
    const struct {
        std::vector<int> formFactors;
        std::vector<int> order;
    } cases[] = {
        {{4, 4, 8}, {2, 0, 1}}, {{1, 2, 4, 8, 4}, {3, 2, 1, 0, 4}}, {{1, 1}, {0, 1}}, {{8, 8, 2}, {0, 2, 1}}, {{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.formFactors));
        int order[kMaxStrips] = {};
        const int n = OrderEndpoints(c.formFactors.data(), static_cast<int>(c.formFactors.size()), order);
        // Only the first n entries count; the empty case must return 0.
        EXPECT_EQ(std::vector<int>(order, order + n), c.order);
    }
}

TEST(MixerLayout, MoreEndpointsThanStripsAreCutToTheStripCount) {
    // A library that reports more endpoints than the page has strips (or a
    // negative count) must not run past the page's tables.
    std::vector<int> formFactors(kMaxStrips + 10, 1);
    // Were it considered, this entry would take first place, so order[0] == 0 below shows that the
    // cut comes before the sorting.
    formFactors[kMaxStrips + 5] = kFormFactorSpdif;  // beyond the strips: never looked at
    int order[kMaxStrips + 10];
    // -1 is no valid index, so any write past the strip count shows up in the last loop.
    std::fill(std::begin(order), std::end(order), -1);
    EXPECT_EQ(OrderEndpoints(formFactors.data(), static_cast<int>(formFactors.size()), order), kMaxStrips);
    for (int i = 0; i < kMaxStrips; ++i)
        EXPECT_EQ(order[i], i);
    for (int i = kMaxStrips; i < kMaxStrips + 10; ++i)
        EXPECT_EQ(order[i], -1);
    EXPECT_EQ(OrderEndpoints(formFactors.data(), -3, order), 0);
}

TEST(MixerLayout, ResetGivesTheMicrophoneFivePercentAndEveryOtherSourceFullScale) {
    // Five percent of 65535 is 3276.75, and the fraction is dropped.
    EXPECT_EQ(GetResetRecordVolume(0x1003), 3276);
    for (DWORD type : {0x1001u, 0x1002u, 0x1004u, 0x1005u, 0x1008u, 0x100Au})
        EXPECT_EQ(GetResetRecordVolume(type), 65535) << std::hex << type;
    // Endpoints take a 0 to 1 scalar instead of a 16-bit volume, with the same five percent for
    // the microphone.
    EXPECT_FLOAT_EQ(GetResetEndpointScalar(4), 0.05f);
    for (int formFactor : {0, 1, 2, 3, 5, 8})
        EXPECT_FLOAT_EQ(GetResetEndpointScalar(formFactor), 1.0f) << formFactor;
}

}  // namespace
