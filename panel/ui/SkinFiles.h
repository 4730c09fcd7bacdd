// The skin files the toolkit loads, relative to the skin folder. The skin
// check reads this table, so a file the controls name but the skin lacks
// fails a test.
#pragma once

namespace skinfiles {

// Holds the skin's picture names as compile-time wide strings and gathers them in one array that
// can be walked without naming each. SetUpSkinListBox, for one, passes such constants through
// CSkinContext::SkinFilePath to get the path it loads from. Being inline, the constants are shared
// by the translation units that include them.
inline constexpr wchar_t kBtn1Normal[] = L"Common\\Btn1_Normal.png";
inline constexpr wchar_t kBtn1Down[] = L"Common\\Btn1_Down.png";
inline constexpr wchar_t kBtn1Disable[] = L"Common\\Btn1_Disable.png";
inline constexpr wchar_t kBtn1Over[] = L"Common\\Btn1_Over.png";
inline constexpr wchar_t kBtn1Power[] = L"Common\\Btn1_Power.png";
// The state suffixes differ between the button sets: this one and Btn7 use Click where Btn1 and
// Btn5 use Down, and only Btn1 has Disable and Power. A name can therefore not be put together
// from set and state.
inline constexpr wchar_t kBtn3Normal[] = L"Common\\Btn3_Normal.png";
inline constexpr wchar_t kBtn3Click[] = L"Common\\Btn3_Click.png";
inline constexpr wchar_t kBtn3Over[] = L"Common\\Btn3_Over.png";
inline constexpr wchar_t kBtn7Normal[] = L"Common\\Btn7_Normal.png";
inline constexpr wchar_t kBtn7Click[] = L"Common\\Btn7_Click.png";
inline constexpr wchar_t kBtn7Over[] = L"Common\\Btn7_Over.png";
inline constexpr wchar_t kBtn5Normal[] = L"Common\\Btn5_Normal.png";
inline constexpr wchar_t kBtn5Down[] = L"Common\\Btn5_Down.png";
inline constexpr wchar_t kBtn5Over[] = L"Common\\Btn5_Over.png";
inline constexpr wchar_t kIconClose[] = L"Common\\IconClose_Normal.png";
inline constexpr wchar_t kDialog[] = L"Common\\Dialog.png";

inline constexpr wchar_t kComboFace[] = L"Tiveo\\ComboBox\\Drop-down-menu.png";
inline constexpr wchar_t kComboArrowNormal[] = L"Tiveo\\ComboBox\\Button_down_N.png";
inline constexpr wchar_t kComboArrowClick[] = L"Tiveo\\ComboBox\\Button_down_C.png";
inline constexpr wchar_t kComboArrowHover[] = L"Tiveo\\ComboBox\\Button_down_H.png";
inline constexpr wchar_t kComboArrowDisable[] = L"Tiveo\\ComboBox\\Button_down_D.png";
inline constexpr wchar_t kListFrame[] = L"Tiveo\\ComboBox\\DropDownMenu_bg.png";
inline constexpr wchar_t kListHighlight[] = L"Tiveo\\ComboBox\\DropDownMenu_highlight.png";
// CxSkinListBox::Layout makes a scroll bar only when both the track and the thumb have loaded.
inline constexpr wchar_t kListScrollTrack[] = L"Tiveo\\ComboBox\\DropDownMenu_sliderbar.png";
inline constexpr wchar_t kListScrollThumb[] = L"Tiveo\\ComboBox\\DropDownMenu_shuttle.png";
inline constexpr wchar_t kPopupListFrame[] = L"Tiveo\\ComboBox\\PopupList_bg.png";
inline constexpr wchar_t kPopupListHighlight[] = L"Tiveo\\ComboBox\\PopupList_highlight.png";
inline constexpr wchar_t kHotkeyPopupBg[] = L"Tiveo\\HotkeyPopupBg.png";
inline constexpr wchar_t kMasterBalance[] = L"Mixer\\Slider\\master_balance.png";
inline constexpr wchar_t kMasterBalanceThumb[] = L"Mixer\\Slider\\master_balance_thumb.png";

// The array is filled by hand, so a constant added above is covered by a walk of the table only
// once it is listed here too. The size follows from the list, 30 entries for 30 constants.
inline constexpr const wchar_t* kAll[] = {
    kBtn1Normal,      kBtn1Down,        kBtn1Disable,        kBtn1Over,      kBtn1Power,     kBtn3Normal,
    kBtn3Click,       kBtn3Over,        kBtn7Normal,         kBtn7Click,     kBtn7Over,      kBtn5Normal,
    kBtn5Down,        kBtn5Over,        kIconClose,          kDialog,        kComboFace,     kComboArrowNormal,
    kComboArrowClick, kComboArrowHover, kComboArrowDisable,  kListFrame,     kListHighlight, kListScrollTrack,
    kListScrollThumb, kPopupListFrame,  kPopupListHighlight, kHotkeyPopupBg, kMasterBalance, kMasterBalanceThumb};

}  // namespace skinfiles
