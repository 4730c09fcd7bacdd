// The speaker-shifter scene objects.
#include "ShifterScene.h"

namespace {
// The type the scene's owner tells the head by.
const UINT kHeadType = 0;
}  // namespace

BOOL CShifterHead::Create(int x, int y, CString normal, CString hover) {
    Init(kHeadType, x, y);
    SetState(STATE_NORMAL);
    return SetImages(normal, hover, L"NULL", L"NULL", L"NULL", -1, -1);
}

// nChannel goes in as the object's type, the place where the head passes kHeadType.
BOOL CShifterSpeaker::Create(UINT nChannel, int x, int y, CString normal, CString hover, CString pressed) {
    Init(nChannel, x, y);
    SetState(STATE_NORMAL);
    return SetImages(normal, hover, L"NULL", pressed, L"NULL", -1, -1);
}

BOOL CShifterVolumePanel::Create(CWnd* pOwner, int x1, int y1, int x2, int y2, int nID, int nMin, int nMax, int nPos) {
    SetPanelRect(x1, y1, x2, y2, nID);
    m_slider.Create(pOwner, x1, y1, x2, y2, nID, CGraphicSlider::ORIENT_VERTICAL, L"");
    // The range has to be set first, because SetPos judges nPos by it and its answer is the only
    // result returned: with 0 to 10, a position of 12 gives FALSE.
    m_slider.SetRange(nMin, nMax);
    return m_slider.SetPos(nPos, FALSE);
}
