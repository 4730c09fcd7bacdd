// The mixer page's images: the faces of its strip buttons (as paths; each
// button loads its own) and the bitmaps every strip shares: panel, LEDs,
// slider tracks and thumbs. Loaded once with the page's window; a skin
// change takes effect with a new page.
#pragma once

#include <afx.h>

#include <gdiplus.h>

#include <memory>

#include "SkinContext.h"

class CMixerSkin {
public:
    // The button faces, in the order of pageskinfiles::kMixerButtons.
    enum Button {
        BTN_MUTE,
        BTN_UNMUTE,
        BTN_RECORD_OFF,
        BTN_RECORD_ON,
        BTN_MONITOR_OFF,
        BTN_MONITOR_ON,
        BTN_ADVANCE_NORMAL,
        BTN_ADVANCE_CLICK,
        BUTTON_COUNT
    };
    // The shared bitmaps, in the order of pageskinfiles::kMixerSlider; the
    // unmute image comes last, from the unmute button's path.
    enum Image {
        IMG_STRIP_PANEL,
        IMG_LED_BLACK,
        IMG_LED_GREEN,
        IMG_LED_RED,
        IMG_TRACK_H,
        IMG_THUMB_H,
        IMG_THUMB_H_GREY,
        IMG_TRACK_V_BLACK,
        IMG_TRACK_V_GREEN,
        IMG_THUMB_V_GREEN,
        IMG_TRACK_V_BLACK_RECORD,
        IMG_TRACK_V_RED,
        IMG_THUMB_V_RED,
        IMG_THUMB_V_GREY,
        IMG_UNMUTE,
        IMAGE_COUNT
    };

    CMixerSkin();
    virtual ~CMixerSkin();
    CMixerSkin(const CMixerSkin&) = delete;
    CMixerSkin& operator=(const CMixerSkin&) = delete;

    // The mixer's button paths and images from the context's skin.
    void Load(const CSkinContext& skin);
    void LoadButtonPaths(const CSkinContext& skin);
    // Needs the button paths (the unmute image is read from its button's
    // face). A file GDI+ cannot read leaves its image NULL: nothing is drawn
    // for it.
    void LoadImages(const CSkinContext& skin);
    void ReleaseImages();

    const CString& ButtonPath(Button button) const { return m_strButtons[button]; }
    Gdiplus::Bitmap* GetImage(Image image) const { return m_pImages[image].get(); }

private:
    CString m_strButtons[BUTTON_COUNT];
    std::unique_ptr<Gdiplus::Bitmap> m_pImages[IMAGE_COUNT];
};
