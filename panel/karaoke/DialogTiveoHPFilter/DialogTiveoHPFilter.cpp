/*
 * Puts a single frequency row on the shared effect frame and serves both the high-pass and the
 * low-pass filter with it. The two rules differ in accessor, range, edit length and reset value,
 * while the row's place and the rest of the layout are common. Table turns each rule into a dialog
 * table, and the constructor hands the chosen one to CDialogTiveoFrame, which does the editing.
 * What is added at run time is the window's position, set once the frame has built its controls.
 */
#include "DialogTiveoHPFilter.h"

#include "KestroAudioCenter.h"
#include "MySlider.h"
#include "TiveoData.h"
#include "TiveoEffectRows.h"
#include "TiveoSkinFiles.h"
#include "resource.h"

#include <cstddef>

namespace {

// An int row from 20 to 500 in steps of 1, so three digits are enough. Reset goes to the lowest
// frequency, where a high-pass filter removes least. The texts "20" and "500" fill the range
// notice and must change together with the numeric limits.
const TiveoRowRule kHighPassRow = {&CTiveoData::AccessHPCentreFrequency,
                                   nullptr,
                                   offsetof(TiveoFilterValues, nCentreFrequency),
                                   20,
                                   500,
                                   1,
                                   0,
                                   3,
                                   0,
                                   L"IDS_TIVEO_HP_CENTRE",
                                   L"IDS_TIVEO_HP_CENTRE_TIP",
                                   L"IDS_TIVEO_SUFFIX_Hz",
                                   L"IDS_TIVEO_HP_CENTRE",
                                   L"20",
                                   L"500",
                                   20,
                                   nullptr,
                                   0};

// Runs from 10000 to 20000 and therefore needs five digits. Reset goes to the top, where a
// low-pass filter removes least. Both filters keep their value in a TiveoFilterValues, hence the
// same offset.
const TiveoRowRule kLowPassRow = {&CTiveoData::AccessLPCentreFrequency,
                                  nullptr,
                                  offsetof(TiveoFilterValues, nCentreFrequency),
                                  10000,
                                  20000,
                                  1,
                                  0,
                                  5,
                                  0,
                                  L"IDS_TIVEO_HP_CENTRE",
                                  L"IDS_TIVEO_HP_CENTRE_TIP",
                                  L"IDS_TIVEO_SUFFIX_Hz",
                                  L"IDS_TIVEO_HP_CENTRE",
                                  L"10000",
                                  L"20000",
                                  20000,
                                  nullptr,
                                  0};

// The row index is ignored because each table has one row; a second would get the same ids and
// rectangles.
TiveoRowPlace PlaceRow(int) {
    return {CDialogTiveoHPFilter::kSliderId,
            CDialogTiveoHPFilter::kEditId,
            {130, 76, 290, 96},
            {310, 75, 355, 93},
            {20, 76, 120, 96},
            {358, 76, 388, 96}};
}

// The table stores only the pointer and the count of the rows, so the vector must outlive it and
// must not change afterwards.
TiveoDialogTable MakeTable(int type, LPCWSTR pszTitleKey, const std::vector<TiveoDialogRow>& rows) {
    return {type,
            tiveoskinfiles::kBgHP,
            IDOK,
            pszTitleKey,
            {25, 25, 75, 45},
            rows.data(),
            static_cast<int>(rows.size()),
            CDialogTiveoHPFilter::kProfileListId,
            {130, 25, 290, 45},
            {300, 25, 369, 45},
            CMySlider::TYPE_HORIZONTAL,
            tiveoskinfiles::kSlideBar,
            tiveoskinfiles::kSliderColor,
            tiveoskinfiles::kSliderThumb,
            tiveoskinfiles::kSliderThumbPressed,
            tiveoskinfiles::kSliderThumbHover};
}

}  // namespace

const TiveoDialogTable& CDialogTiveoHPFilter::Table(BOOL bHighPass) {
    // All four are built once, at the first call, and last until the program ends, as the frame's
    // reference to its table requires. The rows come before the tables that point into them.
    static const std::vector<TiveoDialogRow> highRows = BuildTiveoRows(&kHighPassRow, 1, PlaceRow);
    static const std::vector<TiveoDialogRow> lowRows = BuildTiveoRows(&kLowPassRow, 1, PlaceRow);
    static const TiveoDialogTable high = MakeTable(TIVEO_EFFECT_HP, L"IDS_TIVEO_HP_HP", highRows);
    static const TiveoDialogTable low = MakeTable(TIVEO_EFFECT_LP, L"IDS_TIVEO_HP_LP", lowRows);
    return bHighPass ? high : low;
}

CDialogTiveoHPFilter::CDialogTiveoHPFilter(BOOL bHighPass, CWnd* pParent)
    : CDialogTiveoFrame(IDD_TIVEO_DIALOG, pParent, Table(bHighPass)) {}

BOOL CDialogTiveoHPFilter::OnInitDialog() {
    CDialogTiveoFrame::OnInitDialog();
    // Placed last because the position is worked out from the window's size at this moment.
    CentreBelowParent();
    return TRUE;
}

// Over the parent, or the main window when there is none, 22 pixels low.
void CDialogTiveoHPFilter::CentreBelowParent() {
    CWnd* pParent = GetParent();
    if (pParent == nullptr) {
        pParent = AfxGetMainWnd();
    }
    CRect parent;
    if (pParent != nullptr && pParent->GetSafeHwnd() != nullptr) {
        pParent->GetWindowRect(&parent);
    } else {
        ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &parent, 0);
    }
    CRect rc;
    GetWindowRect(&rc);
    // For a parent at 100, 50 of 800 by 600 and a dialog of 400 by 130, x is 100 + 200 = 300 and y
    // is 50 + 235 + 22 = 307. These are screen coordinates, as GetWindowRect gives them.
    const int x = parent.left + (parent.Width() - rc.Width()) / 2;
    const int y = parent.top + (parent.Height() - rc.Height()) / 2 + 22;
    // SWP_NOSIZE makes the call ignore the two zeros, so the dialog keeps its size.
    SetWindowPos(nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}
