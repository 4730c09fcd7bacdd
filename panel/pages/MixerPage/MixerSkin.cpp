/*
 * Builds the paths of the mixer's button faces and owns its shared GDI+ bitmaps; Load fills the
 * paths first, because the last image is read through one of them.
 */
#include "MixerSkin.h"

#include "DrawHelpers.h"
#include "PageSkinFiles.h"
#include "SkinContext.h"
#include "SkinImage.h"

#include <iterator>

// The loops below index these tables by enum value, so a table and its enum have to grow together.
static_assert(std::size(pageskinfiles::kMixerButtons) == static_cast<size_t>(CMixerSkin::BUTTON_COUNT));
static_assert(std::size(pageskinfiles::kMixerSlider) == static_cast<size_t>(CMixerSkin::IMG_UNMUTE));

CMixerSkin::CMixerSkin() = default;

CMixerSkin::~CMixerSkin() = default;

void CMixerSkin::Load(const CSkinContext& skin) {
    LoadButtonPaths(skin);
    LoadImages(skin);
}

void CMixerSkin::LoadButtonPaths(const CSkinContext& skin) {
    for (int i = 0; i < BUTTON_COUNT; ++i)
        m_strButtons[i] = skin.m_strSkinPath + pageskinfiles::kMixerButtons[i];
}

void CMixerSkin::LoadImages(const CSkinContext& skin) {
    // Bitmap pointers obtained earlier from GetImage are invalid from here on.
    ReleaseImages();
    for (int i = 0; i < IMG_UNMUTE; ++i)
        m_pImages[i] = LoadSkinBitmap(skin, pageskinfiles::kMixerSlider[i]);
    m_pImages[IMG_UNMUTE].reset(LoadImageFile(skin.ResolveSkinFile(m_strButtons[BTN_UNMUTE])));
}

void CMixerSkin::ReleaseImages() {
    for (std::unique_ptr<Gdiplus::Bitmap>& pImage : m_pImages)
        pImage.reset();
}
