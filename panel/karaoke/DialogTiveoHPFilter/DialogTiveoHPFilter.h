// The high-pass or the low-pass filter of the karaoke chain on the dialog
// frame: one row, the filter's centre frequency. It opens centred over its
// parent and a little lower, clear of the page's title.
#pragma once

#include "DialogTiveoFrame.h"

class CDialogTiveoHPFilter : public CDialogTiveoFrame {
public:
    static const UINT kProfileListId = 3002;
    static const UINT kSliderId = 3003;
    static const UINT kEditId = 3006;

    explicit CDialogTiveoHPFilter(BOOL bHighPass, CWnd* pParent = nullptr);

    static const TiveoDialogTable& Table(BOOL bHighPass);

protected:
    BOOL OnInitDialog() override;

private:
    void CentreBelowParent();
};
