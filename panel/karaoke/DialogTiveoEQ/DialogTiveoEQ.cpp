/*
 * Sets up the equalizer's sliders from a table of band rules and paints the scale around them. The
 * table goes to the frame in the constructor, while the overrides SliderRect and SetUpSlider
 * supply the placement and behaviour that depend on the loaded images. SliderRect and OnPaint both
 * measure through BandSliderSize, which keeps the frequency labels and decibel marks aligned with
 * the sliders when the images change size.
 */
#include "DialogTiveoEQ.h"

#include "DrawHelpers.h"
#include "KestroAudioCenter.h"
#include "MySlider.h"
#include "SkinComboBox.h"
#include "TiveoData.h"
#include "TiveoEffectRows.h"
#include "TiveoSkinFiles.h"
#include "resource.h"

#include <algorithm>
#include <cstddef>
#include <vector>

// WM_PAINT is taken here; messages without an entry go on to the map of CDialogTiveoFrame.
BEGIN_MESSAGE_MAP(CDialogTiveoEQ, CDialogTiveoFrame)
ON_WM_PAINT()
END_MESSAGE_MAP()

namespace {

// Used both as row texts and as the labels painted under the sliders. The index is the band
// number, so the order must match the gains, and a missing entry would be a null pointer.
const wchar_t* const kBandLabels[CDialogTiveoEQ::kBands] = {L"32", L"63", L"125", L"250", L"500",
                                                            L"1K", L"2K", L"4K",  L"8K",  L"16K"};

// A band's gain: one decimal, reset to 0 dB, no edit and so no notice texts.
TiveoRowRule BandRule(int band) {
    // Both plain accessors are null; a band goes through AccessEQBand with its number in the last
    // field. The offset counts floats from fGain, so band 3 lies 12 bytes after the first gain.
    return {nullptr,
            nullptr,
            offsetof(TiveoEQValues, fGain) + sizeof(float) * band,
            -12,
            12,
            0.1f,
            1,
            0,
            0,
            kBandLabels[band],
            nullptr,
            nullptr,
            nullptr,
            L"-12.0",
            L"12.0",
            0,
            &CTiveoData::AccessEQBand,
            static_cast<UINT>(band)};
}

// The table's slider rectangles are replaced at run time by the images' size.
TiveoRowPlace PlaceBand(int band) {
    // Bands 0 to 9 get the ids 3210 to 3219. The 0 stands where other dialogs give an edit id.
    return {CDialogTiveoEQ::kFirstSliderId + band, 0, {}, {}, {}, {}};
}

}  // namespace

const TiveoDialogTable& CDialogTiveoEQ::Table() {
    // The lambda runs once, at the first call, and the static vector then keeps alive the rows
    // that the table points to.
    static const std::vector<TiveoDialogRow> rows = [] {
        TiveoRowRule rules[kBands];
        for (int band = 0; band < kBands; ++band) {
            rules[band] = BandRule(band);
        }
        return BuildTiveoRows(rules, kBands, PlaceBand);
    }();
    static const TiveoDialogTable table = {TIVEO_EFFECT_EQ,
                                           tiveoskinfiles::kDialogEQ,
                                           kCloseId,
                                           L"IDS_TIVEO_MAIN_EQ",
                                           {30, 25, 80, 45},
                                           rows.data(),
                                           kBands,
                                           kProfileListId,
                                           {240, 25, 400, 45},
                                           {420, 25, 489, 45},
                                           CMySlider::TYPE_VERTICAL,
                                           tiveoskinfiles::kSlideBarV,
                                           tiveoskinfiles::kSliderColorV,
                                           tiveoskinfiles::kSliderThumbV,
                                           nullptr,
                                           nullptr};
    return table;
}

CDialogTiveoEQ::CDialogTiveoEQ(CWnd* pParent) : CDialogTiveoFrame(IDD_TIVEO_EQ, pParent, Table()) {}

CSize CDialogTiveoEQ::BandSliderSize() const {
    // Width and height are compared separately: a track of 8 x 200 and a thumb of 20 x 12 give 20
    // x 200. Both images must be loaded before this is called.
    return CSize(static_cast<int>(std::max(m_pTrack->GetWidth(), m_pThumb->GetWidth())),
                 static_cast<int>(std::max(m_pTrack->GetHeight(), m_pThumb->GetHeight())));
}

CRect CDialogTiveoEQ::SliderRect(int row) const {
    const CSize size = BandSliderSize();
    // Band 0 starts at x = 100 and band 9 at 460; images wider than the pitch of 40 would make
    // neighbours overlap.
    const int left = kFirstLeft + kBandPitch * row;
    return CRect(left, kTop, left + size.cx, kTop + size.cy);
}

// The tip shows the gain itself; a gain within half a decibel of either end
// or of 0 dB takes that value exactly.
void CDialogTiveoEQ::SetUpSlider(int, CMySlider* pSlider) {
    pSlider->EnableToolTip(TRUE);
    pSlider->m_bPercent = FALSE;
    // Repeats the limits in BandRule, so the two change together. With the snap points below, a
    // gain of 0.3 becomes 0 while 0.7 stays.
    pSlider->SetRange(-12.0f, 12.0f, 0.0f);
    pSlider->AddSnapPoint(-12.0f, 0.5f);
    pSlider->AddSnapPoint(0.0f, 0.5f);
    pSlider->AddSnapPoint(12.0f, 0.5f);
}

BOOL CDialogTiveoEQ::PreTranslateMessage(MSG* pMsg) {
    // Names CSkinDialog on purpose: going through CDialogTiveoFrame could change what Enter does.
    return CSkinDialog::PreTranslateMessage(pMsg);
}

// Messages come through here before the message map, some of them before the controls exist, hence
// the null check on the list. The press is still passed on, so normal handling follows.
LRESULT CDialogTiveoEQ::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // A press anywhere on the dialog ends the profile list's inline edit.
    if ((message == WM_LBUTTONDOWN || message == WM_NCLBUTTONDOWN) && m_pProfileList != nullptr) {
        m_pProfileList->ShowEditBox(FALSE);
    }
    return CDialogTiveoFrame::WindowProc(message, wParam, lParam);
}

void CDialogTiveoEQ::OnPaint() {
    PaintOverBackground([this](CDC& dc) {
        Gdiplus::Graphics graphics(dc.GetSafeHdc());
        graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
        // Keeps the text 12 pixels high to suit the pixel coordinates below: 96 dpi gives 9 points
        // and 144 dpi gives 6, both 12 pixels.
        const Gdiplus::REAL points = 864.0f / static_cast<Gdiplus::REAL>(SkinContextOf(this).m_nLogPixelsY);
        Gdiplus::Font bold(SkinContextOf(this).m_pszFontName, points, Gdiplus::FontStyleBold, Gdiplus::UnitPoint);
        Gdiplus::Font regular(SkinContextOf(this).m_pszFontName, points, Gdiplus::FontStyleRegular, Gdiplus::UnitPoint);
        Gdiplus::SolidBrush white(Gdiplus::Color(255, 255, 255, 255));
        const CSize band = BandSliderSize();
        const int h = band.cy, w = band.cx;
        const CString dB = SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_EQ_dB");
        CString plus, minus;
        // The 12 is fixed text and does not follow the range in SetUpSlider by itself.
        plus.Format(L"+ 12 %s", dB.GetString());
        minus.Format(L"- 12 %s", dB.GetString());
        DrawStringAt(&graphics, 30, 25, m_strTitle, &bold, &white);
        DrawStringAt(&graphics, 30, kTop, plus, &regular, &white);
        DrawStringAt(&graphics, 30, kTop + h - 20, minus, &regular, &white);
        // The three words stand level with the slider's top, middle and bottom: for h = 200 at y =
        // 110, 200 and 290.
        DrawStringAt(&graphics, 500, kTop, SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_EQ_Boost"), &regular, &white);
        DrawStringAt(&graphics, 500, kTop + h / 2 - 10, SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_EQ_Neutral"),
                     &regular, &white);
        DrawStringAt(&graphics, 500, kTop + h - 20, SkinContextOf(this).GetStringByKey(L"IDS_TIVEO_EQ_Cut"), &regular,
                     &white);
        Gdiplus::StringFormat centred;
        centred.SetAlignment(Gdiplus::StringAlignmentCenter);
        for (int i = 0; i < kBands; ++i) {
            // An empty rectangle acts as a point: centred alignment spreads the label evenly about
            // the slider's middle. With w = 20, band 9 is centred on x = 470.
            const Gdiplus::RectF at(static_cast<Gdiplus::REAL>(kFirstLeft + w / 2 + kBandPitch * i),
                                    static_cast<Gdiplus::REAL>(kTop + h + 8), 0, 0);
            graphics.DrawString(kBandLabels[i], -1, &regular, at, &centred, &white);
        }
    });
}
