// The karaoke chain's 10-band equalizer on the dialog frame: ten vertical
// band sliders without edits, gains from -12 to +12 dB with one decimal that
// snap to -12, 0 and +12 within half a decibel. Its texts are drawn with
// GDI+, and Enter closes it like the close button.
#pragma once

#include "DialogTiveoFrame.h"

class CDialogTiveoEQ : public CDialogTiveoFrame {
public:
    static const UINT kCloseId = 1001;
    static const UINT kProfileListId = 3202;
    static const UINT kFirstSliderId = 3210;
    static const int kBands = 10;
    static const int kFirstLeft = 100;
    static const int kTop = 110;
    static const int kBandPitch = 40;

    explicit CDialogTiveoEQ(CWnd* pParent = nullptr);

    static const TiveoDialogTable& Table();

    // Enter reaches the dialog keys, which end the dialog with IDOK.
    BOOL PreTranslateMessage(MSG* pMsg) override;

protected:
    CRect SliderRect(int row) const override;
    void SetUpSlider(int row, CMySlider* pSlider) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnPaint();

private:
    // The larger of the track's and the thumb's widths and heights.
    CSize BandSliderSize() const;

    DECLARE_MESSAGE_MAP()
};
