// The reverb of the karaoke chain on the dialog frame: twelve rows of the
// listener reverb model, levels in millibels, times in seconds. The rows
// take their size from the slider images and their names' painted extents.
#pragma once

#include "DialogTiveoFrame.h"

class CDialogTiveoReverb : public CDialogTiveoFrame {
public:
    static const UINT kCloseId = 1001;
    static const UINT kProfileListId = 3302;
    static const UINT kFirstSliderId = 3310;
    static const UINT kFirstEditId = 3330;
    static const int kRows = 12;
    static const int kSliderLeft = 150;
    static const int kFirstRowTop = 80;
    static const int kRowPitch = 30;
    static const int kEditWidth = 50;
    static const int kEditHeight = 18;
    static const int kLabelLeft = 30;

    explicit CDialogTiveoReverb(CWnd* pParent = nullptr);

    static const TiveoDialogTable& Table();

protected:
    CRect SliderRect(int row) const override;
    CRect EditRect(int row) const override;
    CRect LabelRect(CDC& dc, int row, const CString& text) const override;
    CRect UnitRect(CDC& dc, int row, const CString& text) const override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    // The larger of the track's and the thumb's widths and heights.
    CSize SliderSize() const;
    // The edit column, 3 pixels past the sliders.
    int EditLeft() const;
    // The top of the row's name and unit.
    int TextTop(int row) const;
};
