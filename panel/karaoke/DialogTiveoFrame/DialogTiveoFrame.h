// The frame of the karaoke effect dialogs: a modal skinned window that edits
// one effect of the working preset through a table of parameter rows (a
// slider with a numeric edit each), a profile list whose last row is the
// user's manual entry, and a reset button shown on that row. Every change
// goes to the working preset, and through it to the driver, at once: there
// is no cancel, and closing by the button, Esc or Enter gives IDOK.
#pragma once

#include "SkinButton.h"
#include "SkinDialog.h"

#include <gdiplus.h>

#include <functional>
#include <memory>
#include <vector>

class CMyEdit;
class CMySlider;
class CTiveoData;
class CxSkinComboBox;

// Where a parameter row lies and which ids it has.
struct TiveoRowPlace {
    UINT nSliderId;
    UINT nEditId;
    RECT rcSlider;
    RECT rcEdit;
    RECT rcLabel;
    RECT rcUnit;
};

// What a parameter row holds apart from its place. Int rows have
// pfnAccessInt, float rows pfnAccessFloat or, for one band of a banded
// effect, pfnAccessBand with nBand; the accessor sends the value to the
// driver and stores it in the working preset. nValueOffset is where the
// value lies in the effect's profile values (int32_t or float as the row).
// The texts are language keys; the minimum and maximum texts fill the range
// notice.
struct TiveoRowRule {
    BOOL (CTiveoData::*pfnAccessInt)(int*, BOOL);
    BOOL (CTiveoData::*pfnAccessFloat)(float*, BOOL);
    size_t nValueOffset;
    float fMin;
    float fMax;
    float fStep;
    // Shown decimals of a float row's edit and slider.
    UINT nDecimals;
    int nEditLength;
    // CMyEdit::SetInputType: 0 digits, 1 a leading minus, 2 one point.
    int nInputType;
    LPCWSTR pszLabelKey;
    LPCWSTR pszTipKey;
    // NULL for a row without a unit; a text without the "IDS_" prefix is
    // shown as it is.
    LPCWSTR pszUnitKey;
    LPCWSTR pszCaptionKey;
    LPCWSTR pszMinText;
    LPCWSTR pszMaxText;
    float fReset;
    BOOL (CTiveoData::*pfnAccessBand)(float*, UINT, BOOL);
    UINT nBand;
};

// One parameter row: a slider with a numeric edit, or a slider alone when
// nEditId is 0.
struct TiveoDialogRow : TiveoRowPlace, TiveoRowRule {};

// What a dialog on the frame shows: the effect it edits, its background and
// title, its close button's id (IDOK, or an id that closes like it), its
// rows, the profile list and the reset button, and its sliders' kind and
// images (skin files).
struct TiveoDialogTable {
    int nEffectType;
    LPCWSTR pszBackground;
    UINT nCloseId;
    LPCWSTR pszTitleKey;
    RECT rcTitle;
    const TiveoDialogRow* pRows;
    int nRows;
    UINT nProfileListId;
    RECT rcProfileList;
    RECT rcReset;
    int nSliderType;
    LPCWSTR pszTrack;
    LPCWSTR pszActiveTrack;
    LPCWSTR pszThumb;
    // The thumb's pressed and hover faces; NULL: the thumb stands for both.
    LPCWSTR pszThumbPressed;
    LPCWSTR pszThumbHover;
};

class CDialogTiveoFrame : public CSkinDialog {
public:
    static const UINT kResetId = 5005;
    static const UINT kFirstTipId = 100;

    CDialogTiveoFrame(UINT nIDTemplate, CWnd* pParent, const TiveoDialogTable& table);
    ~CDialogTiveoFrame() override;

    BOOL PreTranslateMessage(MSG* pMsg) override;

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnPaint();
    void OnDestroy();
    // Paints the client area off screen: the background, then draw()'s
    // additions, shown in one go.
    void PaintOverBackground(const std::function<void(CDC&)>& draw);

    // The row's value as the edit shows it ("%d", or the row's decimals).
    CString FormatRowValue(int row, double value) const;
    // The committed text as the row's type reads it: leading decimal digits
    // with a sign for int rows (0 without digits), a decimal number for
    // float rows.
    double ParseRowText(int row, const CString& text) const;
    // FALSE, after the range notice, for a commit the row refuses.
    virtual BOOL CheckRange(int row);
    // The value an accepted commit stores, from the typed one; a float row
    // then takes it as its slider rounds it.
    virtual double CommittedValue(int row, double typed) const;
    // Where the row's slider lies; the table's rectangle.
    virtual CRect SliderRect(int row) const;
    // Where the row's edit lies; the table's rectangle.
    virtual CRect EditRect(int row) const;
    // Where the row's label text is drawn, measured in the paint's DC and
    // font; the table's rectangle. The label's tool tip covers it.
    virtual CRect LabelRect(CDC& dc, int row, const CString& text) const;
    // Where the row's unit text is drawn; the table's rectangle.
    virtual CRect UnitRect(CDC& dc, int row, const CString& text) const;
    // Called once the row's slider has its skin and range.
    virtual void SetUpSlider(int row, CMySlider* pSlider);

    const TiveoDialogTable& m_table;
    BOOL m_bInOpenDialogList = TRUE;
    CxSkinButton m_btnClose;
    CxSkinButton m_btnReset;
    std::unique_ptr<CxSkinComboBox> m_pProfileList;
    CString m_strTitle;
    CRect m_rcTitle;
    // The label rectangles as last painted, which the label tips cover.
    std::vector<CRect> m_rcLabels;
    CFont m_fontDialog;
    std::unique_ptr<Gdiplus::Bitmap> m_pTrack;
    std::unique_ptr<Gdiplus::Bitmap> m_pActiveTrack;
    std::unique_ptr<Gdiplus::Bitmap> m_pThumb;
    std::unique_ptr<Gdiplus::Bitmap> m_pThumbPressed;
    std::unique_ptr<Gdiplus::Bitmap> m_pThumbHover;
    std::vector<std::unique_ptr<CMySlider>> m_sliders;
    std::vector<std::unique_ptr<CMyEdit>> m_edits;

private:
    void CreateRows();
    void CreateProfileList();
    void CreateResetButton();
    void CreateLabelTips();
    int FindRow(WPARAM control, BOOL bEdit) const;
    // The profile position the list's selected row stands for; -1 for none.
    int GetSelectedPosition() const;
    int GetManualPosition() const;
    void SelectPosition(int position);
    void ShowSelectedProfile();
    void ShowRowValue(int row, double value);
    // The slider's position; int rows truncate it toward zero.
    double GetSliderValue(int row) const;
    // The title, the labels and the units in the dialog font.
    void DrawTexts(CDC& dc);
    void OnProfileSelChange();
    // Before a slider move or an accepted commit: a factory profile turns
    // into the manual entry, which takes every row's current value.
    void SwitchToManual(BOOL bFromSliders);
    void StoreRowValue(int row, double value);
    void OnSliderChanged(WPARAM slider);
    void OnEditCommit(int row);
    void OnReset();

    DECLARE_MESSAGE_MAP()
};
