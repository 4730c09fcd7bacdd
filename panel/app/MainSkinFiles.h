// The skin files the main window loads, relative to the skin folder. The
// skin check reads this table beside the toolkit's.
#pragma once

namespace mainskinfiles {

// Names the image files behind the main window's background, shape, volume knob and buttons, and
// gathers them in one table. Drawing code takes the single constants or a button's set of faces,
// while kAll lets a check walk through them without knowing what each is for. The paths are
// appended to the skin folder as they stand, so they carry no leading backslash.
inline constexpr wchar_t kBackground[] = L"main.jpg";
// The driver test expects this image to have the window's exact size and its non-white pixels to
// form the window's region, so it must change together with the background.
inline constexpr wchar_t kMask[] = L"Mask.bmp";
// The master-volume knob's thumb: normal, muted, smart volume on.
inline constexpr wchar_t kKnobNormal[] = L"Common\\btnWheel_gray.png";
inline constexpr wchar_t kKnobMuted[] = L"Common\\btnWheel_mute.png";
inline constexpr wchar_t kKnobSmartVolume[] = L"Common\\btnWheel_blue.png";

// A push button's faces; the pressed face is also the checked one.
struct ButtonImages {
    // The sets below are filled by position, so the order normal, click, over must stay; swapped
    // fields would compile and show the wrong face.
    const wchar_t* normal;
    const wchar_t* click;
    const wchar_t* over;
};
inline constexpr ButtonImages kSmartVolume = {L"Common\\BtnQLV_Normal.png", L"Common\\BtnQLV_Click.png",
                                              L"Common\\BtnQLV_Over.png"};
inline constexpr ButtonImages kMute = {L"Common\\BtnMute_Normal.png", L"Common\\BtnMute_Click.png",
                                       L"Common\\BtnMute_Over.png"};
inline constexpr ButtonImages kMusic = {L"Common\\BtnMusic_Normal.png", L"Common\\BtnMusic_Click.png",
                                        L"Common\\BtnMusic_Over.png"};
inline constexpr ButtonImages kMovie = {L"Common\\BtnMovie_Normal.png", L"Common\\BtnMovie_Click.png",
                                        L"Common\\BtnMovie_Over.png"};
inline constexpr ButtonImages kGame = {L"Common\\BtnGame_Normal.png", L"Common\\BtnGame_Click.png",
                                       L"Common\\BtnGame_Over.png"};
inline constexpr ButtonImages kHifi = {L"Common\\BtnHIFI_Normal.png", L"Common\\BtnHIFI_Click.png",
                                       L"Common\\BtnHIFI_Over.png"};
// The checked Hi-Fi face is spelt as the skin spells it.
inline constexpr wchar_t kHifiChecked[] = L"Common\\BtnHifi_Click.png";
inline constexpr ButtonImages kHookSwitch = {L"Common\\BtnKz_Normal.png", L"Common\\BtnKz_Click.png",
                                             L"Common\\BtnKz_Over.png"};

// Kept by hand: a file added above is not covered by the skin check until it is listed here too.
// It holds the background, the mask, three knobs, three faces for each of seven buttons and the
// separate checked Hi-Fi face, 27 entries in all.
inline constexpr const wchar_t* kAll[] = {kBackground,        kMask,
                                          kKnobNormal,        kKnobMuted,
                                          kKnobSmartVolume,   kSmartVolume.normal,
                                          kSmartVolume.click, kSmartVolume.over,
                                          kMute.normal,       kMute.click,
                                          kMute.over,         kMusic.normal,
                                          kMusic.click,       kMusic.over,
                                          kMovie.normal,      kMovie.click,
                                          kMovie.over,        kGame.normal,
                                          kGame.click,        kGame.over,
                                          kHifi.normal,       kHifi.click,
                                          kHifi.over,         kHifiChecked,
                                          kHookSwitch.normal, kHookSwitch.click,
                                          kHookSwitch.over};

}  // namespace mainskinfiles
