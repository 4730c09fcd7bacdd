/*
 * Two dialogs described almost wholly by data: each class hands its base, CDialogTiveoFrame, one
 * static table and adds next to no code. A rule array gives accessors, ranges and string keys,
 * PlaceRow adds control ids and rectangles, and BuildTiveoRows joins both into rows that MakeTable
 * wraps with title, images and profile list. The tables are built on first use and stay for the
 * program's life, because the table points into the row vector. The dynamic boost also overrides
 * how a typed value is committed.
 */
#include "DialogTiveoCompressor.h"

#include "MySlider.h"
#include "TiveoData.h"
#include "TiveoEffectRows.h"
#include "TiveoSkinFiles.h"
#include "resource.h"

#include <cmath>
#include <cstddef>
#include <iterator>

namespace {

// Zero-based position of the ratio in kDynamicRows, tested by CommittedValue; if that row moves,
// this must move with it.
const int kRatioRow = 1;

// The order of the entries is the order on screen, since the index picks ids and height in
// PlaceRow. Limits stand here twice, as numbers and as text (-100 and L"-100"), so both must
// change together.
const TiveoRowRule kCompressorRows[] = {
    {&CTiveoData::AccessCompressorThreshold, nullptr, offsetof(TiveoCompressorValues, nThreshold), -100, 23, 1, 0, 4, 1,
     L"IDS_TIVEO_COMPR_THRESH", L"IDS_TIVEO_COMPR_THRESH_TIP", L"IDS_TIVEO_SUFFIX_db", L"IDS_TIVEO_COMPR_THRESH",
     L"-100", L"23", 0, nullptr, 0},
    {&CTiveoData::AccessCompressorRatio, nullptr, offsetof(TiveoCompressorValues, nRatio), 1, 100, 1, 0, 3, 0,
     L"IDS_TIVEO_COMPR_RATIO", L"IDS_TIVEO_COMPR_RATIO_TIP", nullptr, L"IDS_TIVEO_COMPR_RATIO", L"1", L"100", 1,
     nullptr, 0},
    {&CTiveoData::AccessCompressorAttack, nullptr, offsetof(TiveoCompressorValues, nAttack), 1, 1000, 1, 0, 4, 0,
     L"IDS_TIVEO_COMPR_ATTACK", L"IDS_TIVEO_COMPR_ATTACK_TIP", L"IDS_TIVEO_SUFFIX_ms", L"IDS_TIVEO_COMPR_ATTACK", L"1",
     L"1000", 300, nullptr, 0},
    {&CTiveoData::AccessCompressorRelease, nullptr, offsetof(TiveoCompressorValues, nRelease), 10, 30000, 1, 0, 5, 0,
     L"IDS_TIVEO_COMPR_RELEAST", L"IDS_TIVEO_COMPR_RELEAST_TIP", L"IDS_TIVEO_SUFFIX_ms", L"IDS_TIVEO_COMPR_RELEAST",
     L"10", L"30000", 400, nullptr, 0},
    {&CTiveoData::AccessCompressorSoftKnee, nullptr, offsetof(TiveoCompressorValues, nSoftKnee), 0, 24, 1, 0, 2, 0,
     L"IDS_TIVEO_COMPR_SOFT", L"IDS_TIVEO_COMPR_SOFT_TIP", L"IDS_TIVEO_SUFFIX_db", L"IDS_TIVEO_COMPR_SOFT", L"0", L"24",
     0, nullptr, 0},
};

// The ratio is the one row that fills the second accessor slot and leaves the first null, because
// its value is a float; the others do the reverse.
const TiveoRowRule kDynamicRows[] = {
    {&CTiveoData::AccessDynamicBoostThreshold, nullptr, offsetof(TiveoDynamicBoostValues, nThreshold), -100, 23, 1, 0,
     4, 1, L"IDS_TIVEO_COMPR_THRESH", L"IDS_TIVEO_DYNAMIC_THRESH_TIP", L"IDS_TIVEO_SUFFIX_db",
     L"IDS_TIVEO_COMPR_THRESH", L"-100", L"23", -100, nullptr, 0},
    {nullptr, &CTiveoData::AccessDynamicBoostRatio, offsetof(TiveoDynamicBoostValues, fRatio), 1, 10, 0.1f, 1, 4, 2,
     L"IDS_TIVEO_DYNAMIC_RATIO", L"IDS_TIVEO_DYNAMIC_RATIO_TIP", nullptr, L"IDS_TIVEO_DYNAMIC_RATIO", L"1.0", L"10.0",
     1, nullptr, 0},
    {&CTiveoData::AccessDynamicBoostAttack, nullptr, offsetof(TiveoDynamicBoostValues, nAttack), 1, 1000, 1, 0, 4, 0,
     L"IDS_TIVEO_COMPR_ATTACK", L"IDS_TIVEO_DYNAMIC_ATTACK_TIP", L"IDS_TIVEO_SUFFIX_ms", L"IDS_TIVEO_COMPR_ATTACK",
     L"1", L"1000", 300, nullptr, 0},
    {&CTiveoData::AccessDynamicBoostRelease, nullptr, offsetof(TiveoDynamicBoostValues, nRelease), 10, 30000, 1, 0, 5,
     0, L"IDS_TIVEO_COMPR_RELEAST", L"IDS_TIVEO_DYNAMIC_RELEAST_TIP", L"IDS_TIVEO_SUFFIX_ms",
     L"IDS_TIVEO_COMPR_RELEAST", L"10", L"30000", 400, nullptr, 0},
    {&CTiveoData::AccessDynamicBoostSoftKnee, nullptr, offsetof(TiveoDynamicBoostValues, nSoftKnee), 0, 24, 1, 0, 2, 0,
     L"IDS_TIVEO_DYNAMIC_SOFT", L"IDS_TIVEO_DYNAMIC_SOFT_TIP", L"IDS_TIVEO_SUFFIX_db", L"IDS_TIVEO_COMPR_SOFT", L"0",
     L"24", 0, nullptr, 0},
};

// Five rows 30 pixels apart under the profile list.
TiveoRowPlace PlaceRow(int i) {
    // Row 4 gets y = 120, so its slider spans 195 to 215 with the ids 3105 and 3114. A sixth row
    // would take slider id 3106, which is already kProfileListId.
    const LONG y = 30 * i;
    return {CDialogTiveoCompressor::kFirstSliderId + i,
            CDialogTiveoCompressor::kFirstEditId + i,
            {130, 75 + y, 290, 95 + y},
            {310, 75 + y, 355, 93 + y},
            {20, 75 + y, 120, 95 + y},
            {358, 77 + y, 388, 95 + y}};
}

// The table keeps rows.data() and not a copy, so the caller must pass a vector that outlives the
// table and is not resized.
TiveoDialogTable MakeTable(int type, LPCWSTR pszTitleKey, const std::vector<TiveoDialogRow>& rows) {
    return {type,
            tiveoskinfiles::kBgSpeci,
            IDOK,
            pszTitleKey,
            {25, 15, 75, 35},
            rows.data(),
            static_cast<int>(rows.size()),
            CDialogTiveoCompressor::kProfileListId,
            {130, 15, 290, 35},
            {300, 15, 369, 35},
            CMySlider::TYPE_HORIZONTAL,
            tiveoskinfiles::kSlideBar,
            tiveoskinfiles::kSliderColor,
            tiveoskinfiles::kSliderThumb,
            nullptr,
            nullptr};
}

}  // namespace

const TiveoDialogTable& CDialogTiveoCompressor::Table() {
    // Must be initialised before the table, which takes its address; being static and const, its
    // storage stays put.
    static const std::vector<TiveoDialogRow> rows =
        BuildTiveoRows(kCompressorRows, static_cast<int>(std::size(kCompressorRows)), PlaceRow);
    static const TiveoDialogTable table = MakeTable(TIVEO_EFFECT_COMPRESSOR, L"IDS_TIVEO_COMPR_COMPRES", rows);
    return table;
}

// Table() is static, so it can be called here while the base class is still to be constructed.
CDialogTiveoCompressor::CDialogTiveoCompressor(CWnd* pParent) : CDialogTiveoFrame(IDD_TIVEO_DIALOG, pParent, Table()) {}

const TiveoDialogTable& CDialogTiveoDynamic::Table() {
    static const std::vector<TiveoDialogRow> rows =
        BuildTiveoRows(kDynamicRows, static_cast<int>(std::size(kDynamicRows)), PlaceRow);
    static const TiveoDialogTable table = MakeTable(TIVEO_EFFECT_DYNAMIC_BOOST, L"IDS_TIVEO_DYNAMIC_BOOSTER", rows);
    return table;
}

CDialogTiveoDynamic::CDialogTiveoDynamic(CWnd* pParent) : CDialogTiveoFrame(IDD_TIVEO_DIALOG, pParent, Table()) {}

// The ratio keeps its first decimal, truncated: 2.79 stores 2.7.
double CDialogTiveoDynamic::CommittedValue(int row, double typed) const {
    // Cuts towards zero instead of rounding: 9.99 becomes 99.9, then 99, then 9.9. The other rows
    // pass through unchanged.
    return row == kRatioRow ? std::trunc(typed * 10) / 10 : typed;
}
