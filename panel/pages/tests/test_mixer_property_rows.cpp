// The record source's switch dialogs without a window: which switches get a
// row, their labels and places, and unit names read from a buffer the
// endpoint library need not terminate.
#include "MixerPropertyRows.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace mixerproperty;

namespace {

// The whole name decides, without regard to case: "MICROPHONE BOOST" finds the boost key, while
// "Microphone Boost 2" gives an empty key, as does an empty name. Two different names, "Mic Boost
// On" and "Microphone Boost", share one key.
TEST(MixerPropertyRows, KnownSwitchesGetTheirLabelKeyWhateverTheCaseAndOthersKeepTheirName) {
    const struct {
        LPCWSTR name;
        LPCWSTR key;
    } cases[] = {
        {L"Use Mono Microphone", L"IDS_TIVEO_MIXER_MONO_MICROPHONE"},
        {L"Mic Boost On", L"IDS_TIVEO_MIXER_MIC_BOOST"},
        {L"Microphone Boost", L"IDS_TIVEO_MIXER_MIC_BOOST"},
        {L"MICROPHONE BOOST", L"IDS_TIVEO_MIXER_MIC_BOOST"},
        {L"mix with wave on", L"IDS_TIVEO_MIXER_MIX_WITH_WAVE"},
        {L"Microphone Boost 2", L""},
        {L"AGC", L""},
        {L"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(CString(c.name).ToAnsi());
        EXPECT_EQ(GetSwitchLabelKey(c.name), CString(c.key));
    }
}

// Type and name both count. Volume, mute and multiplexer controls stay out by type, but an ONOFF
// control is shown or hidden by its name: "Line Monitoring" goes, "Microphone Boost" stays.
TEST(MixerPropertyRows, VolumeMuteMultiplexerAndMonitoringControlsGetNoRow) {
    const struct {
        DWORD type;
        LPCWSTR name;
        BOOL shown;
    } cases[] = {
        {MIXERCONTROL_CONTROLTYPE_VOLUME, L"Volume", FALSE},
        {MIXERCONTROL_CONTROLTYPE_MUTE, L"Mute", FALSE},
        {MIXERCONTROL_CONTROLTYPE_MUX, L"Recording Source", FALSE},
        {MIXERCONTROL_CONTROLTYPE_ONOFF, L"Monitoring", FALSE},
        {MIXERCONTROL_CONTROLTYPE_ONOFF, L"Line Monitoring", FALSE},
        {MIXERCONTROL_CONTROLTYPE_ONOFF, L"Microphone Boost", TRUE},
        {MIXERCONTROL_CONTROLTYPE_BOOLEAN, L"Use Mono Microphone", TRUE},
        {MIXERCONTROL_CONTROLTYPE_ONOFF, L"Mix with Wave On", TRUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(CString(c.name).ToAnsi());
        EXPECT_EQ(IsShownControl(c.type, c.name), c.shown);
    }
}

TEST(MixerPropertyRows, TheMonitoringUnitInAnyCaseGetsNoRow) {
    for (LPCWSTR name : {L"Monitoring", L"monitoring", L"MONITORING"})
        EXPECT_FALSE(IsShownUnit(name)) << CString(name).ToAnsi();
    // Only the exact word hides a unit, so "Monitoring 2" keeps its row, and so does a unit
    // without a name.
    for (LPCWSTR name : {L"Microphone Boost", L"Monitoring 2", L""})
        EXPECT_TRUE(IsShownUnit(name)) << CString(name).ToAnsi();
}

TEST(MixerPropertyRows, RowsStartAt45AndStandThirtyApart) {
    const struct {
        int n;
        LONG y;
    } cases[] = {{0, 45}, {1, 75}, {4, 165}, {9, 315}};
    // The top is 45 + 30 * n, so row 9 starts at 45 + 270 = 315. The button is 22 by 22; the label
    // begins 8 to its right and 2 lower, and is 250 wide.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        const Row row = GetRow(c.n);
        EXPECT_EQ(row.rcButton.left, 35);
        EXPECT_EQ(row.rcButton.top, c.y);
        EXPECT_EQ(row.rcButton.right, 57);
        EXPECT_EQ(row.rcButton.bottom, c.y + 22);
        EXPECT_EQ(row.rcLabel.left, 65);
        EXPECT_EQ(row.rcLabel.top, c.y + 2);
        EXPECT_EQ(row.rcLabel.right, 315);
        EXPECT_EQ(row.rcLabel.bottom, c.y + 24);
    }
}

TEST(MixerPropertyRows, AUnitNameFillingItsWholeBufferEndsAtTheBuffer) {
    // The buffer sits in a larger block whose next bytes are not text: a
    // name read past the buffer would pick them up.
    char block[16];
    std::memset(block, 'X', sizeof block);
    std::memcpy(block, "Boost!!!", 8);
    EXPECT_EQ(UnitNameFromAnsi(block, 8), CString(L"Boost!!!"));
    // The length is an upper limit: a zero byte inside the buffer ends the name earlier, here
    // after three characters.
    EXPECT_EQ(UnitNameFromAnsi("Mic\0junk", 8), CString(L"Mic"));
    // Zero length and a null pointer both give an empty name; with a length of 0 the text in the
    // block must not show up.
    EXPECT_EQ(UnitNameFromAnsi(block, 0), CString());
    EXPECT_EQ(UnitNameFromAnsi(nullptr, 8), CString());
}

}  // namespace
