// The skin files the toolkit loads, relative to the skin folder. The skin
// check reads this table, so a file the controls name but the skin lacks
// fails a test.
#pragma once

namespace skinfiles {

inline constexpr wchar_t kBtn1Normal[] = L"Common\\Btn1_Normal.png";
inline constexpr wchar_t kBtn1Down[] = L"Common\\Btn1_Down.png";
inline constexpr wchar_t kBtn1Disable[] = L"Common\\Btn1_Disable.png";
inline constexpr wchar_t kBtn1Over[] = L"Common\\Btn1_Over.png";
inline constexpr wchar_t kBtn1Power[] = L"Common\\Btn1_Power.png";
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

inline constexpr const wchar_t* kAll[] = {kBtn1Normal, kBtn1Down, kBtn1Disable, kBtn1Over,  kBtn1Power, kBtn3Normal,
                                          kBtn3Click,  kBtn3Over, kBtn7Normal,  kBtn7Click, kBtn7Over,  kBtn5Normal,
                                          kBtn5Down,   kBtn5Over, kIconClose,   kDialog};

}  // namespace skinfiles
