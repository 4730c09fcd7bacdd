#include "MixerSkin.h"

#include "DrawHelpers.h"
#include "KestroAudioCenter.h"
#include "PageSkinFiles.h"
#include "SkinImage.h"

#include <iterator>

static_assert(std::size(pageskinfiles::kMixerButtons) == static_cast<size_t>(CMixerSkin::BUTTON_COUNT));
static_assert(std::size(pageskinfiles::kMixerSlider) == static_cast<size_t>(CMixerSkin::IMG_UNMUTE));

CMixerSkin::CMixerSkin() = default;

CMixerSkin::~CMixerSkin() {
    ReleaseImages();
}

void CMixerSkin::Load() {
    LoadButtonPaths();
    LoadImages();
}

void CMixerSkin::LoadButtonPaths() {
    for (int i = 0; i < BUTTON_COUNT; ++i)
        m_strButtons[i] = theApp.m_strSkinPath + pageskinfiles::kMixerButtons[i];
}

void CMixerSkin::LoadImages() {
    ReleaseImages();
    for (int i = 0; i < IMG_UNMUTE; ++i)
        m_pImages[i] = LoadImageFile(SkinFilePath(pageskinfiles::kMixerSlider[i]));
    m_pImages[IMG_UNMUTE] = LoadImageFile(ResolveSkinFile(m_strButtons[BTN_UNMUTE]));
}

void CMixerSkin::ReleaseImages() {
    for (Gdiplus::Bitmap*& pImage : m_pImages) {
        delete pImage;
        pImage = nullptr;
    }
}
