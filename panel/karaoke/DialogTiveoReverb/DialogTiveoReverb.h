// The reverb of the karaoke chain on the dialog frame: twelve rows of the
// listener reverb model, levels in millibels, times in seconds.
#pragma once

#include "DialogTiveoFrame.h"

class CDialogTiveoReverb : public CDialogTiveoFrame {
public:
    static const UINT kCloseId = 1001;
    static const UINT kProfileListId = 3302;
    static const UINT kFirstSliderId = 3310;
    static const UINT kFirstEditId = 3330;
    static const int kRows = 12;

    explicit CDialogTiveoReverb(CWnd* pParent = nullptr);

    static const TiveoDialogTable& Table();

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
};
