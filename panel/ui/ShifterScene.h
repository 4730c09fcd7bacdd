// The speaker-shifter scene: the listener's head, the speakers around it and
// the volume panel with its level bar. The owner window places, hit-tests
// and draws them.
#pragma once

#include "GraphicControls.h"
#include "SkinObjects.h"

// The listener's head at the centre of the scene.
class CShifterHead : public CBaseObj {
public:
    // Shows the head centred on (x, y); FALSE when the normal image is
    // missing.
    BOOL Create(int x, int y, CString normal, CString hover);
};

// One speaker of the scene; its type is the channel it plays.
class CShifterSpeaker : public CBaseObj {
public:
    // Shows the speaker of channel nChannel centred on (x, y); FALSE when the
    // normal image is missing.
    BOOL Create(UINT nChannel, int x, int y, CString normal, CString hover, CString pressed);
};

// The volume panel: a vertical level bar over the panel's rectangle, which
// the owner moves and draws.
class CShifterVolumePanel : public CBasePanel {
public:
    void SetStatus(int nStatus) override { m_nStatus = nStatus; }

    // Places the panel and its level bar; the bar spans nMin..nMax and
    // starts at nPos. FALSE when nPos is outside the range.
    BOOL Create(CWnd* pOwner, int x1, int y1, int x2, int y2, int nID, int nMin, int nMax, int nPos);

    CGraphicSlider m_slider;
};
