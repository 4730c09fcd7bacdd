// The effects tab's page: the room effect page on the left and the
// equalizer page on the right, over the same background.
#pragma once

#include "SkinObjects.h"
#include "WndEnvironment.h"
#include "WndSoundEffect.h"

class CEffectWnd : public CBaseWnd {
public:
    enum { kEnvironmentId = 10004, kSoundEffectId = 10003 };

    CEffectWnd();
    ~CEffectWnd() override;

    void ReloadSettings() override;

    CWndEnvironment* GetEnvironmentPage() { return &m_wndEnvironment; }
    CWndSoundEffect* GetSoundEffectPage() { return &m_wndSoundEffect; }

protected:
    int OnCreate(LPCREATESTRUCT lpcs);

private:
    CWndEnvironment m_wndEnvironment;
    CWndSoundEffect m_wndSoundEffect;

    DECLARE_MESSAGE_MAP()
};
