/*
 * Describes the reverb dialog as a table of rows and works out where each row stands. A row rule
 * ties a CTiveoData accessor to a field of TiveoReverbValues by its byte offset, along with range,
 * step and text keys; BuildTiveoRows joins the rules with the control ids from PlaceRow. The
 * constructor hands the finished table to CDialogTiveoFrame. The rectangle overrides measure the
 * track and thumb images, so these must be loaded before a rectangle is asked for.
 */
#include "DialogTiveoReverb.h"

#include "MySlider.h"
#include "SkinComboBox.h"
#include "TiveoData.h"
#include "TiveoEffectRows.h"
#include "TiveoSkinFiles.h"
#include "resource.h"

#include <algorithm>
#include <cstddef>

namespace {

// Fills the integer accessor and leaves the float one null, with step 1 and no decimals. The
// values are positional and must follow the member order of TiveoRowRule. The length is the
// character count of the longer bound text, 6 for "-10000" and 3 for "100"; input is 1 for the
// rows whose range goes below zero and 0 for the others.
#define TIVEO_REVERB_INT(field, access, lo, hi, length, input, name, tip, unit, loText, hiText)                   \
    {                                                                                                             \
        &CTiveoData::access, nullptr, offsetof(TiveoReverbValues, field), lo, hi, 1, 0, length, input, name, tip, \
            unit, name, loText, hiText, lo, nullptr, 0                                                            \
    }
// The float counterpart: the integer accessor is null and input is fixed at 2. Step and decimals
// have to agree, 0.001 with 3 and 0.1 with 1, or a step would not show in the text. The length
// counts the point too, so "20.000" needs 6.
#define TIVEO_REVERB_FLOAT(field, access, lo, hi, step, decimals, length, name, tip, unit, loText, hiText)         \
    {                                                                                                              \
        nullptr, &CTiveoData::access, offsetof(TiveoReverbValues, field), lo, hi, step, decimals, length, 2, name, \
            tip, unit, name, loText, hiText, lo, nullptr, 0                                                        \
    }

// Every row resets to its minimum; the bounds' texts carry the row's decimals.
const TiveoRowRule kReverbRows[CDialogTiveoReverb::kRows] = {
    TIVEO_REVERB_INT(nReverb, AccessReverbReverb, -10000, 2000, 6, 1, L"IDS_TIVEO_REVERB_TITLE_REVERB",
                     L"IDS_TIVEO_REVERB_REVERB_TIP", L"IDS_TIVEO_SUFFIX_mb", L"-10000", L"2000"),
    TIVEO_REVERB_FLOAT(fReverbDelay, AccessReverbReverbDelay, 0, 0.1f, 0.001f, 3, 5,
                       L"IDS_TIVEO_REVERB_TITLE_REVERB_DELAY", L"IDS_TIVEO_REVERB_REVERB_DELAY_TIP",
                       L"IDS_TIVEO_SUFFIX_sec", L"0.000", L"0.100"),
    TIVEO_REVERB_INT(nReflections, AccessReverbReflections, -10000, 1000, 6, 1, L"IDS_TIVEO_REVERB_TITLE_REFLECTION",
                     L"IDS_TIVEO_REVERB_REFLECTION_TIP", L"IDS_TIVEO_SUFFIX_mb", L"-10000", L"1000"),
    TIVEO_REVERB_FLOAT(fReflectionsDelay, AccessReverbReflectionsDelay, 0, 0.3f, 0.001f, 3, 5,
                       L"IDS_TIVEO_REVERB_TITLE_REFLECTION_DELAY", L"IDS_TIVEO_REVERB_REFLECTION_DELAY_TIP",
                       L"IDS_TIVEO_SUFFIX_sec", L"0.000", L"0.300"),
    TIVEO_REVERB_FLOAT(fDecayTime, AccessReverbDecayTime, 0.1f, 20, 0.001f, 3, 6, L"IDS_TIVEO_REVERB_TITLE_DECAY_TIME",
                       L"IDS_TIVEO_REVERB_DECAY_TIME_TIP", L"IDS_TIVEO_SUFFIX_sec", L"0.100", L"20.000"),
    TIVEO_REVERB_FLOAT(fDecayRatio, AccessReverbDecayRatio, 0.1f, 2, 0.01f, 2, 4, L"IDS_TIVEO_REVERB_TITLE_DECAY_HF",
                       L"IDS_TIVEO_REVERB_DECAY_HF_RATIO_TIP", nullptr, L"0.10", L"2.00"),
    TIVEO_REVERB_INT(nHFReference, AccessReverbHFReference, 20, 20000, 5, 0, L"IDS_TIVEO_REVERB_TITLE_HF_REFERENCE",
                     L"IDS_TIVEO_REVERB_HF_REFERENCE_TIP", L"IDS_TIVEO_SUFFIX_Hz", L"20", L"20000"),
    TIVEO_REVERB_INT(nDiffusion, AccessReverbDiffusion, 0, 100, 3, 0, L"IDS_TIVEO_REVERB_TITLE_DIFFUSION",
                     L"IDS_TIVEO_REVERB_DIFFUSION_TIP", L"%", L"0", L"100"),
    TIVEO_REVERB_INT(nDensity, AccessReverbDensity, 0, 100, 3, 0, L"IDS_TIVEO_REVERB_TITLE_DENSITY",
                     L"IDS_TIVEO_REVERB_DENSITY_TIP", L"%", L"0", L"100"),
    TIVEO_REVERB_INT(nRoom, AccessReverbRoom, -10000, 0, 6, 1, L"IDS_TIVEO_REVERB_TITLE_ROOM",
                     L"IDS_TIVEO_REVERB_ROOM_TIP", L"IDS_TIVEO_SUFFIX_mb", L"-10000", L"0"),
    TIVEO_REVERB_INT(nRoomHF, AccessReverbRoomHF, -10000, 0, 6, 1, L"IDS_TIVEO_REVERB_TITLE_ROOMH",
                     L"IDS_TIVEO_REVERB_ROOM_HF_TIP", L"IDS_TIVEO_SUFFIX_mb", L"-10000", L"0"),
    TIVEO_REVERB_FLOAT(fRoomRolloffFactor, AccessReverbRoomRolloffFactor, 0, 10, 0.1f, 1, 4,
                       L"IDS_TIVEO_REVERB_TITLE_ROOMR", L"IDS_TIVEO_REVERB_ROOM_ROLLOFF_FACTOR_TIP", nullptr, L"0.0",
                       L"10.0"),
};

#undef TIVEO_REVERB_INT
#undef TIVEO_REVERB_FLOAT

// The rows' places follow the slider images and the painted names; the
// dialog works them out (SliderRect, EditRect, LabelRect, UnitRect).
TiveoRowPlace PlaceRow(int i) {
    // Ids follow the row order: the last row, 11, gets slider 3321 and edit 3341. The slider ids
    // would run into the edit ids at a 21st row.
    return {CDialogTiveoReverb::kFirstSliderId + i, CDialogTiveoReverb::kFirstEditId + i, {}, {}, {}, {}};
}

}  // namespace

const TiveoDialogTable& CDialogTiveoReverb::Table() {
    // The table keeps a bare pointer into this vector, so the vector is built first, is constant
    // and lives as long as the table. Both are made on the first call and shared by later dialogs.
    static const std::vector<TiveoDialogRow> rows = BuildTiveoRows(kReverbRows, kRows, PlaceRow);
    static const TiveoDialogTable table = {TIVEO_EFFECT_REVERB,
                                           tiveoskinfiles::kDialogReverb,
                                           kCloseId,
                                           L"IDS_TIVEO_REVERB_TITLE_REVERB",
                                           {30, 25, 80, 45},
                                           rows.data(),
                                           kRows,
                                           kProfileListId,
                                           {100, 25, 260, 45},
                                           {280, 25, 349, 45},
                                           CMySlider::TYPE_HORIZONTAL,
                                           tiveoskinfiles::kSlideBar,
                                           tiveoskinfiles::kSliderColor,
                                           tiveoskinfiles::kSliderThumb,
                                           nullptr,
                                           nullptr};
    return table;
}

// Table() is static and touches no member, so it can be called here before the base class is
// constructed.
CDialogTiveoReverb::CDialogTiveoReverb(CWnd* pParent) : CDialogTiveoFrame(IDD_TIVEO_REVERB, pParent, Table()) {}

// Dereferences both images without a check. The two maxima are taken separately: a track of 200 by
// 6 with a thumb of 14 by 20 gives 200 by 20, enough for either image.
CSize CDialogTiveoReverb::SliderSize() const {
    return CSize(static_cast<int>(std::max(m_pTrack->GetWidth(), m_pThumb->GetWidth())),
                 static_cast<int>(std::max(m_pTrack->GetHeight(), m_pThumb->GetHeight())));
}

// With sliders 200 wide the edits start at 150 + 200 + 3 = 353, so a wider skin image moves the
// edits and units to the right.
int CDialogTiveoReverb::EditLeft() const {
    return kSliderLeft + SliderSize().cx + 3;
}

// A name or unit starts 8 pixels above its slider's middle, about half a
// line of the dialog font, so that it stands level with the thumb.
int CDialogTiveoReverb::TextTop(int row) const {
    // For sliders 20 high, row 2 gives 10 + 80 - 8 + 60 = 142; that slider runs from 140 to 160
    // with its middle at 150.
    return SliderSize().cy / 2 + kFirstRowTop - 8 + kRowPitch * row;
}

CRect CDialogTiveoReverb::SliderRect(int row) const {
    return CRect(CPoint(kSliderLeft, kFirstRowTop + kRowPitch * row), SliderSize());
}

// Shares its top with the slider but has a fixed height of 18, whatever the images measure, which
// leaves 12 pixels to the next row's edit.
CRect CDialogTiveoReverb::EditRect(int row) const {
    const int top = kFirstRowTop + kRowPitch * row;
    return CRect(EditLeft(), top, EditLeft() + kEditWidth, top + kEditHeight);
}

// The extent depends on the font selected into the DC, so the caller selects the painting font
// first. A name has 120 pixels, from 30 to 150, before it reaches the slider column.
CRect CDialogTiveoReverb::LabelRect(CDC& dc, int row, const CString& text) const {
    return CRect(CPoint(kLabelLeft, TextTop(row)), dc.GetTextExtent(text));
}

// Measured with the DC's current font as well. With sliders 200 wide the unit starts at 353 + 50 +
// 3 = 406.
CRect CDialogTiveoReverb::UnitRect(CDC& dc, int row, const CString& text) const {
    return CRect(CPoint(EditLeft() + kEditWidth + 3, TextTop(row)), dc.GetTextExtent(text));
}

LRESULT CDialogTiveoReverb::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // A press anywhere on the dialog ends the profile list's inline edit.
    if ((message == WM_LBUTTONDOWN || message == WM_NCLBUTTONDOWN) && m_pProfileList != nullptr) {
        // Non-client presses count too, since a press arrives that way wherever the hit test
        // reports a caption. The list may not exist yet, hence the null test, and the message
        // still goes on to the frame, so the press keeps its usual effect.
        m_pProfileList->ShowEditBox(FALSE);
    }
    return CDialogTiveoFrame::WindowProc(message, wParam, lParam);
}
