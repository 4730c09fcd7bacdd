// The compressor and the dynamic boost of the karaoke chain, twins on the
// dialog frame with five rows each: threshold, ratio, attack, release and
// soft knee. The dynamic boost's ratio is a float with one decimal that a
// commit truncates to that decimal.
#pragma once

#include "DialogTiveoFrame.h"

class CDialogTiveoCompressor : public CDialogTiveoFrame {
public:
    static const UINT kProfileListId = 3106;
    static const UINT kFirstSliderId = 3101;
    static const UINT kFirstEditId = 3110;

    explicit CDialogTiveoCompressor(CWnd* pParent = nullptr);

    static const TiveoDialogTable& Table();
};

class CDialogTiveoDynamic : public CDialogTiveoFrame {
public:
    explicit CDialogTiveoDynamic(CWnd* pParent = nullptr);

    static const TiveoDialogTable& Table();

protected:
    double CommittedValue(int row, double typed) const override;
};
