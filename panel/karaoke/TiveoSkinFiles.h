// The skin files the karaoke dialogs and the preset manager load, relative
// to the skin folder. The skin check reads this table beside the toolkit's.
#pragma once

namespace tiveoskinfiles {

inline constexpr wchar_t kBgSave[] = L"Tiveo\\Bg_Save.png";
inline constexpr wchar_t kButtonNormal[] = L"Tiveo\\button_no.png";
inline constexpr wchar_t kButtonDown[] = L"Tiveo\\button_dn.png";
inline constexpr wchar_t kButtonOver[] = L"Tiveo\\button_mo.png";
// The answer buttons' icon: the skin leaves it clear, so that the caption
// stands alone on the face (the close glyph is the Common folder's).
inline constexpr wchar_t kButtonIcon[] = L"Tiveo\\IconClose_Normal.png";
// The effect dialogs' horizontal sliders and the compressor's background.
inline constexpr wchar_t kBgSpeci[] = L"Tiveo\\Bg_Speci.png";
inline constexpr wchar_t kSlideBar[] = L"Tiveo\\slideBar.png";
inline constexpr wchar_t kSliderColor[] = L"Tiveo\\Slider_color.png";
inline constexpr wchar_t kSliderThumb[] = L"Tiveo\\slider_thumb.png";
// The filter dialog's thumb while pressed and while hovered.
inline constexpr wchar_t kSliderThumbPressed[] = L"Tiveo\\slider_thumb2.png";
inline constexpr wchar_t kSliderThumbHover[] = L"Tiveo\\slider_thumb3.png";
// The filter's and the reverb's backgrounds.
inline constexpr wchar_t kBgHP[] = L"Tiveo\\Bg_HP.png";
inline constexpr wchar_t kDialogReverb[] = L"Tiveo\\DialogReverb.png";
// The preset organiser's and the file chooser's background.
inline constexpr wchar_t kDialogPreset[] = L"Tiveo\\DialogPreset.png";
// The equalizer's background and its vertical band sliders.
inline constexpr wchar_t kDialogEQ[] = L"Tiveo\\DialogEQ.png";
inline constexpr wchar_t kSlideBarV[] = L"Tiveo\\SlideBarV.png";
inline constexpr wchar_t kSliderColorV[] = L"Tiveo\\Slider_colorV.png";
inline constexpr wchar_t kSliderThumbV[] = L"Tiveo\\slider_thumbV.png";
// The hot-key dialog's background.
inline constexpr wchar_t kDialogHotKey[] = L"Tiveo\\DialogHotKey.png";
// The five master presets' icons, in master order.
inline constexpr const wchar_t* kMasterIcons[] = {L"Tiveo\\green.png", L"Tiveo\\orange.png", L"Tiveo\\blue.png",
                                                  L"Tiveo\\icon_2.png", L"Tiveo\\icon_3.png"};

// The information panel's background and its logos, top to bottom.
inline constexpr wchar_t kInfoPanel[] = L"Info\\InfoPanel.jpg";
inline constexpr const wchar_t* kInfoLogos[] = {L"Info\\Pellar.png", L"Info\\VivantEM-3.png", L"Info\\VivantEQ-3.png",
                                                L"Info\\VivantQLV-3.png", L"Info\\Cantor-FX-3.png"};

inline constexpr const wchar_t* kAll[] = {
    kBgSave,         kButtonNormal,   kButtonDown,   kButtonOver,         kBgSpeci,          kSlideBar,
    kSliderColor,    kSliderThumb,    kBgHP,         kDialogReverb,       kDialogEQ,         kSlideBarV,
    kDialogPreset,   kSliderColorV,   kSliderThumbV, kMasterIcons[0],     kMasterIcons[1],   kMasterIcons[2],
    kMasterIcons[3], kMasterIcons[4], kDialogHotKey, kInfoPanel,          kInfoLogos[0],     kInfoLogos[1],
    kInfoLogos[2],   kInfoLogos[3],   kInfoLogos[4], kSliderThumbPressed, kSliderThumbHover, kButtonIcon};

}  // namespace tiveoskinfiles
