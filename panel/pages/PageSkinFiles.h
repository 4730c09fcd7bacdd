// The skin files the pages and their dialogs load, relative to the skin
// folder. The skin check reads this table.
#pragma once

namespace pageskinfiles {

// CNoticeDlg appends this straight to m_strSkinPath, so an entry must not start with a backslash.
// The doubled backslash in the source is a single one in the path. A constant added to this header
// is not picked up by kAll by itself; it needs its own entry there.
inline constexpr wchar_t kNoticeDialog[] = L"Common\\Dialog3.jpg";
// The karaoke main page's check boxes, bypass button and edit buttons.
inline constexpr wchar_t kCheckUnchecked[] = L"Tiveo\\Check_un.png";
// Hover face of the unchecked box only. The checked box has kCheckCheckedOver, so the face depends
// on both the hover and the check state.
inline constexpr wchar_t kCheckOver[] = L"Tiveo\\Check_over.png";
inline constexpr wchar_t kCheckChecked[] = L"Tiveo\\Check_ck.png";
// Spelled with a small c, unlike the files before it. Windows file systems ignore case by default,
// so both spellings work there, but a case-sensitive comparison of these paths would need the
// exact form.
inline constexpr wchar_t kCheckCheckedOver[] = L"Tiveo\\check_ck_over.png";
inline constexpr wchar_t kCheckCheckedDisabled[] = L"Tiveo\\check_ck_di.png";
// The file numbers stand for states: Button_1 is normal, Button_2 is hover and Button_3 is
// pressed. The disabled face breaks the pattern with a name of its own.
inline constexpr wchar_t kBypassNormal[] = L"Tiveo\\Button_1.png";
inline constexpr wchar_t kBypassOver[] = L"Tiveo\\Button_2.png";
inline constexpr wchar_t kBypassPressed[] = L"Tiveo\\Button_3.png";
inline constexpr wchar_t kBypassDisabled[] = L"Tiveo\\button_mo.png";
// An edit button has a face and a pen as separate images, each with a normal and a disabled form.
// Both have to change together when the button is enabled or disabled, or a greyed face would
// carry an active pen.
inline constexpr wchar_t kEditNormal[] = L"Common\\Btn11_Normal.png";
inline constexpr wchar_t kEditDisabled[] = L"Common\\Btn11_disable.png";
// Kept in a different folder from the button face it belongs to, so replacing the edit button's
// look touches two folders.
inline constexpr wchar_t kPen[] = L"Tiveo\\Pen.png";
inline constexpr wchar_t kPenDisabled[] = L"Tiveo\\Pen_disable.png";

// The tab containers' sub-panels: black, brown, green.
inline constexpr const wchar_t* kSubPanels[] = {L"subPanel_Black.png", L"subPanel_Brown.png", L"subPanel_Green.png"};
// The music/karaoke switch: backgrounds (music side, karaoke side), then the
// karaoke and music faces (on, off, hover on the music side, hover on the
// karaoke side).
inline constexpr const wchar_t* kModeTab[] = {
    L"Tiveo\\subPanel_tab1.png", L"Tiveo\\subPanel_tab2.png", L"Tiveo\\Kara_On.png",  L"Tiveo\\Kara_Off.png",
    L"Tiveo\\Kara_over_1.png",   L"Tiveo\\Kara_over_2.png",   L"Tiveo\\Music_On.png", L"Tiveo\\Music_Off.png",
    L"Tiveo\\Music_over_1.png",  L"Tiveo\\Music_over_2.png"};

// The flex bass page: the room and its overlay while off, the headphone
// (small, large), the crossover slider's track and active track, and the
// shared slider thumbs; the speakers small and large: front left, front
// right, side left, side right, back left, back right, centre, subwoofer.
inline constexpr wchar_t kFlexRoom[] = L"bass\\FlexBass_BG.png";
// A separate overlay lets one room picture serve both the on and the off state.
inline constexpr wchar_t kFlexSceneMask[] = L"bass\\SceneMask.png";
inline constexpr wchar_t kFlexHeadphone[] = L"bass\\headphone.png";
// The headphone's two sizes are separate constants, while the speakers have theirs as the two
// columns of kFlexSpeakers. Code that picks a size by index therefore needs its own choice for the
// headphone.
inline constexpr wchar_t kFlexHeadphoneLarge[] = L"bass\\Headphone_Large.png";
inline constexpr wchar_t kFlexTrack[] = L"bass\\ScrollBar.png";
// Belongs with kFlexTrack. The thumb that goes with the two is the shared kSliderThumb, not a file
// from the bass folder.
inline constexpr wchar_t kFlexActiveTrack[] = L"bass\\ColorBar.png";
// More than one slider uses this thumb, so a new picture has to suit all of them. The folder is
// written common here and Common elsewhere; under Windows' usual case-insensitive lookup that is
// the same folder.
inline constexpr wchar_t kSliderThumb[] = L"common\\slider_Thumb.png";
inline constexpr wchar_t kSliderThumbDisabled[] = L"common\\slider_Thumb_di.png";
// Indexed by speaker, then by size with 0 for small and 1 for large: [5][1] is RB_Large.png, the
// large back right speaker. The subwoofer names one file in both columns, so code can index by
// size without treating row 7 apart. For the same reason kAll lists only [7][0]. The row order is
// part of the table's contract; moving a row would show the wrong speaker without any compile
// error.
inline constexpr const wchar_t* kFlexSpeakers[8][2] = {
    {L"bass\\L_Small.png", L"bass\\L_Large.png"},           {L"bass\\R_Small.png", L"bass\\R_Large.png"},
    {L"bass\\LS_Small.png", L"bass\\LS_Large.png"},         {L"bass\\RS_Small.png", L"bass\\RS_Large.png"},
    {L"bass\\LB_Small.png", L"bass\\LB_Large.png"},         {L"bass\\RB_Small.png", L"bass\\RB_Large.png"},
    {L"bass\\Center_Small.png", L"bass\\Center_Large.png"}, {L"bass\\Subwoofer.png", L"bass\\Subwoofer.png"}};

// The room effect page: the four environment buttons (normal, lit), the
// three room size pictures and the shared radio button faces.
inline constexpr const wchar_t* kEnvButtons[4][2] = {{L"SoundEffect\\Env1.png", L"SoundEffect\\Env1_click.png"},
                                                     {L"SoundEffect\\Env2.png", L"SoundEffect\\Env2_click.png"},
                                                     {L"SoundEffect\\Env3.png", L"SoundEffect\\Env3_click.png"},
                                                     {L"SoundEffect\\Env4.png", L"SoundEffect\\Env4_click.png"}};
// The index counts from 0 while the file names count from 1, so [0] is EnvSize_1.bmp and [2] is
// EnvSize_3.bmp. The rows of kEnvButtons are shifted in the same way: [3][1] is Env4_click.png.
inline constexpr const wchar_t* kEnvSizePictures[3] = {L"SoundEffect\\EnvSize_1.bmp", L"SoundEffect\\EnvSize_2.bmp",
                                                       L"SoundEffect\\EnvSize_3.bmp"};
// The radio faces are shared, so a change here is not limited to the room effect page.
inline constexpr wchar_t kRadioNormal[] = L"Common\\RadioBtn_Normal.png";
inline constexpr wchar_t kRadioChecked[] = L"Common\\RadioBtn_Checked.png";

// The equalizer page: the band sliders' track and thumb, and the user
// presets' add and delete buttons (faces, icons).
inline constexpr wchar_t kEqSliderTrack[] = L"SoundEffect\\SliderTrack_Black.png";
// The equalizer has its own thumb; changing kSliderThumb does not affect the bands, and changing
// this one does not affect the shared sliders.
inline constexpr wchar_t kEqSliderThumb[] = L"SoundEffect\\Thumb.png";
// The add and delete buttons share these three faces and differ only in the icon, so an edited
// face changes both buttons at once.
inline constexpr wchar_t kSmallButtonNormal[] = L"Common\\Btn8_Normal.png";
inline constexpr wchar_t kSmallButtonDown[] = L"Common\\Btn8_Click.png";
inline constexpr wchar_t kSmallButtonOver[] = L"Common\\Btn8_Over.png";
// Only one picture per icon: the normal, pressed and hover states are told apart by the face
// behind it, not by the icon.
inline constexpr wchar_t kIconPlus[] = L"Common\\Btn8_Icon_Plus.png";
inline constexpr wchar_t kIconMinus[] = L"Common\\Btn8_Icon_Minus.png";

// The karaoke enhancer page: the shared slider track and its active part, and
// the magic voices' icons (normal, pressed): monster, cartoon, male, female.
inline constexpr wchar_t kSliderTrack[] = L"common\\slider_nor.png";
// Covers the active part of kSliderTrack, so the two pictures have to be replaced as a pair to
// keep lining up. Both use the small-c spelling of the common folder, as kSliderThumb does.
inline constexpr wchar_t kSliderActiveTrack[] = L"common\\slider_clr.png";
// Indexed by voice, then 0 for normal and 1 for pressed: [2][1] is IconMale_Click.png. The row is
// the voice's only identity here, so the order must match the one the page uses.
inline constexpr const wchar_t* kMagicVoiceIcons[4][2] = {
    {L"Karaoke\\IconMonster_Normal.png", L"Karaoke\\IconMonster_Click.png"},
    {L"Karaoke\\IconCartoon_Normal.png", L"Karaoke\\IconCartoon_Click.png"},
    {L"Karaoke\\IconMale_Normal.png", L"Karaoke\\IconMale_Click.png"},
    {L"Karaoke\\IconFemale_Normal.png", L"Karaoke\\IconFemale_Click.png"}};
// The speaker test page: the room, the headphone scene and its overlay, the
// play and stop buttons (normal, pressed), and per spot its normal and
// playing image in spot order: front left, front right, side left, side
// right, back left, back right, centre, subwoofer, headphone left and right.
inline constexpr wchar_t kSpkTestRoom[] = L"Dsp\\SpeakerTest\\SpeakerTest_scene.png";
// An alternative to kSpkTestRoom rather than a layer over it; kSpkTestHeadphoneTop is the layer
// that goes with this scene.
inline constexpr wchar_t kSpkTestHeadphoneScene[] = L"Dsp\\SpeakerTest\\SPKTest_HP.png";
inline constexpr wchar_t kSpkTestHeadphoneTop[] = L"Dsp\\SpeakerTest\\HP_top_Normal.png";
// Column 0 is normal and 1 is pressed, so a pressed flag of 0 or 1 can serve as the index. The
// file names say checked for the pressed picture, while the spots' second column says Click.
inline constexpr const wchar_t* kSpkTestPlay[2] = {L"Dsp\\SpeakerTest\\Icon_2_normal.png",
                                                   L"Dsp\\SpeakerTest\\Icon_2_checked.png"};
// Same column order as kSpkTestPlay. The file numbers are what separates the two buttons: Icon_2
// is play and Icon_3 is stop.
inline constexpr const wchar_t* kSpkTestStop[2] = {L"Dsp\\SpeakerTest\\Icon_3_normal.png",
                                                   L"Dsp\\SpeakerTest\\Icon_3_checked.png"};
// Indexed by spot, then 0 for normal and 1 for playing: [6][1] is Center_Click.png and [8][0] is
// HP_Left_Normal.png. Rows 0 to 7 follow the speaker order of kFlexSpeakers, and the headphone
// sides come after them as 8 and 9. The second index differs between the tables: here it is the
// playing state, there it is the size.
inline constexpr const wchar_t* kSpkTestSpots[10][2] = {
    {L"Dsp\\SpeakerTest\\L_Normal.png", L"Dsp\\SpeakerTest\\L_Click.png"},
    {L"Dsp\\SpeakerTest\\R_Normal.png", L"Dsp\\SpeakerTest\\R_Click.png"},
    {L"Dsp\\SpeakerTest\\Ls_Normal.png", L"Dsp\\SpeakerTest\\Ls_Click.png"},
    {L"Dsp\\SpeakerTest\\Rs_Normal.png", L"Dsp\\SpeakerTest\\Rs_Click.png"},
    {L"Dsp\\SpeakerTest\\Lb_Normal.png", L"Dsp\\SpeakerTest\\Lb_Click.png"},
    {L"Dsp\\SpeakerTest\\Rb_Normal.png", L"Dsp\\SpeakerTest\\Rb_Click.png"},
    {L"Dsp\\SpeakerTest\\Center_Normal.png", L"Dsp\\SpeakerTest\\Center_Click.png"},
    {L"Dsp\\SpeakerTest\\Sub_Normal.png", L"Dsp\\SpeakerTest\\Sub_Click.png"},
    {L"Dsp\\SpeakerTest\\HP_Left_Normal.png", L"Dsp\\SpeakerTest\\HP_Left_Click.png"},
    {L"Dsp\\SpeakerTest\\HP_Right_Normal.png", L"Dsp\\SpeakerTest\\HP_Right_Click.png"}};

// The DSP function list page's information button.
inline constexpr wchar_t kDspListInformation[] = L"DSP\\List\\icon_Notice.png";

// The audio input notice: its panel, its icon and the OK button's faces
// (normal, down, over).
inline constexpr wchar_t kAudioInputNoticePanel[] = L"Info\\InfoPanel.jpg";
// Easily confused with kDspListInformation, which lies in the same folder: that one is
// icon_Notice.png, this one Icon_info.png.
inline constexpr wchar_t kAudioInputNoticeIcon[] = L"DSP\\List\\Icon_info.png";
// The pressed face is at index 1 and the hover face at index 2, the same order as in the mixer's
// view tabs. The bypass button's numbered files run the other way round, with hover before
// pressed.
inline constexpr const wchar_t* kAudioInputNoticeOk[3] = {L"Common\\Btn1_Normal.png", L"Common\\Btn1_Down.png",
                                                          L"Common\\Btn1_Over.png"};

// The status panel's row and meter positions (not an image).
inline constexpr wchar_t kStatusLayout[] = L"Status\\Position.ini";
// The status panel: background and mask, the images drawn into it, the
// volume stick, the smart-volume line, the converter screen and the buttons.
inline constexpr wchar_t kStatusPanel[] = L"Tiveo\\StatusPanel.jpg";
// The panel itself is a JPEG, a format without an alpha channel, so the mask is a bitmap of its
// own. A panel picture with a different size or outline needs a mask redrawn to match.
inline constexpr wchar_t kStatusPanelMask[] = L"Status\\StatusPanel_Mask.bmp";
inline constexpr wchar_t kStatusTitle[] = L"TiveoX\\TiveoX.png";
inline constexpr wchar_t kStatusLogo[] = L"Status\\Logo_db_Tiveo.png";
// The _1 file is the filled stick and the _2 file the empty one. They are two states of one
// drawing, so they should keep the same dimensions.
inline constexpr wchar_t kVolumeStickFilled[] = L"Status\\VolumeStick_1.png";
inline constexpr wchar_t kVolumeStickEmpty[] = L"Status\\VolumeStick_2.png";
inline constexpr wchar_t kSmartVolumeLine[] = L"Status\\SmartVol_Line.png";
// Lies in the Common folder although it is listed with the status panel's images, most of which
// come from the Status folder.
inline constexpr wchar_t kConverterScreen[] = L"Common\\Convertor_Blue_screen.jpg";
// One set of faces carries the close, minimize and information icons, so a change to a face shows
// on each of those buttons.
inline constexpr wchar_t kWindowButtonNormal[] = L"Common\\Btn5_Normal.png";
inline constexpr wchar_t kWindowButtonDown[] = L"Common\\Btn5_Down.png";
inline constexpr wchar_t kWindowButtonOver[] = L"Common\\Btn5_Over.png";
// Close and minimize have a single icon each; for them only the face behind the icon changes with
// the button's state.
inline constexpr wchar_t kIconClose[] = L"Common\\IconClose_Normal.png";
inline constexpr wchar_t kIconMinimize[] = L"Common\\IconMinimize_Normal.png";
inline constexpr wchar_t kIconInfo[] = L"Common\\IconInfo_Normal.png";
// The information icon changes with the state as well, so its face and its icon have to be
// switched in step: kWindowButtonDown goes with this one and kWindowButtonOver with kIconInfoOver.
inline constexpr wchar_t kIconInfoDown[] = L"Common\\IconInfo_Click.png";
inline constexpr wchar_t kIconInfoOver[] = L"Common\\IconInfo_Over.png";
// The face carries the button's state and the arrow its direction, kept as separate pictures.
// Three faces and two arrows thus give six looks from five files.
inline constexpr wchar_t kArrowButtonNormal[] = L"Common\\Btn6_Normal.png";
inline constexpr wchar_t kArrowButtonDown[] = L"Common\\Btn6_Down.png";
inline constexpr wchar_t kArrowButtonOver[] = L"Common\\Btn6_Over.png";
// The Down in this name is the arrow's direction, while in kArrowButtonDown it is the pressed
// state.
inline constexpr wchar_t kArrowDown[] = L"Common\\BtnMenuArrow_Down.png";
inline constexpr wchar_t kArrowUp[] = L"Common\\BtnMenuArrow_Up.png";

// The mixer page: its strip buttons' faces (mute, unmute, record off and on,
// monitoring off and on, advanced normal and pressed), then the strips'
// shared images (panel, LEDs black, green and red, horizontal track and
// thumbs, vertical playback track, active track and thumb, vertical record
// track, active track and thumb, disabled vertical thumb).
inline constexpr const wchar_t* kMixerButtons[] = {
    L"Mixer\\Mute.png",        L"Mixer\\UnMute.png",     L"Mixer\\BtnRec_Off.png",     L"Mixer\\BtnRec_On.png",
    L"Mixer\\Monitor_off.png", L"Mixer\\Monitor_on.png", L"Mixer\\Advance_Normal.png", L"Mixer\\Advance_Click.png"};
// The mixer page's view tabs: normal, pressed (and lit), hover.
inline constexpr const wchar_t* kMixerPlaybackTab[] = {L"Mixer\\Btn15_Normal.png", L"Mixer\\Btn15_Click.png",
                                                       L"Mixer\\Btn15_Over.png"};
inline constexpr const wchar_t* kMixerRecordTab[] = {L"Mixer\\Btn16_Normal.png", L"Mixer\\Btn16_Click.png",
                                                     L"Mixer\\Btn16_Over.png"};
// Indexed by position: 0 is the panel, 1 to 3 the LEDs, 4 to 6 the horizontal slider, 7 to 9 the
// playback slider, 10 to 12 the record slider and 13 the disabled vertical thumb. Within both
// vertical groups the order is track, active track, thumb, so the record image is the playback
// index plus 3: 9 is ThumbBtn_V_Green.png and 12 is ThumbBtn_V_Red.png. Positions 7 and 10 name
// the same black track, which keeps the groups parallel. Inserting an entry shifts every index
// after it.
inline constexpr const wchar_t* kMixerSlider[] = {
    L"Mixer\\Slider\\SliderPanel.png",          L"Mixer\\Slider\\SliderLED_Black.png",
    L"Mixer\\Slider\\SliderLED_Green.png",      L"Mixer\\Slider\\SliderLED_Red.png",
    L"Mixer\\Slider\\SliderTrack_H_Normal.png", L"Mixer\\Slider\\ThumbBtn_H.png",
    L"Mixer\\Slider\\ThumbBtn_H_gray.png",      L"Mixer\\Slider\\SliderTrack_V_Black.png",
    L"Mixer\\Slider\\SliderTrack_V_Green.png",  L"Mixer\\Slider\\ThumbBtn_V_Green.png",
    L"Mixer\\Slider\\SliderTrack_V_Black.png",  L"Mixer\\Slider\\SliderTrack_V_Red.png",
    L"Mixer\\Slider\\ThumbBtn_V_Red.png",       L"Mixer\\Slider\\ThumbBtn_V_Gray.png"};

// The mixer page's advanced settings dialogs.
inline constexpr wchar_t kMixerAdvanceDialog[] = L"Tiveo\\Bg_Mixer_adv.png";

// A flat list for code that has to go through the images one by one. It is kept by hand: tables
// are written out element by element, so a new constant, or a new element in a table, also needs a
// line here. The compiler rejects an index past a table's end but not a forgotten entry. Left out
// are kStatusLayout, an INI file, and kFlexSpeakers[7][1], which repeats [7][0]. Paths are not
// unique, since kMixerSlider[7] and [10] are the same file, so a count of entries is not a count
// of files.
inline constexpr const wchar_t* kAll[] = {kNoticeDialog,
                                          kCheckUnchecked,
                                          kCheckOver,
                                          kCheckChecked,
                                          kCheckCheckedOver,
                                          kCheckCheckedDisabled,
                                          kBypassNormal,
                                          kBypassOver,
                                          kBypassPressed,
                                          kBypassDisabled,
                                          kEditNormal,
                                          kEditDisabled,
                                          kPen,
                                          kPenDisabled,
                                          kSubPanels[0],
                                          kSubPanels[1],
                                          kSubPanels[2],
                                          kModeTab[0],
                                          kModeTab[1],
                                          kModeTab[2],
                                          kModeTab[3],
                                          kModeTab[4],
                                          kModeTab[5],
                                          kModeTab[6],
                                          kModeTab[7],
                                          kModeTab[8],
                                          kModeTab[9],
                                          kFlexRoom,
                                          kFlexSceneMask,
                                          kFlexHeadphone,
                                          kFlexHeadphoneLarge,
                                          kFlexTrack,
                                          kFlexActiveTrack,
                                          kSliderThumb,
                                          kSliderThumbDisabled,
                                          kFlexSpeakers[0][0],
                                          kFlexSpeakers[0][1],
                                          kFlexSpeakers[1][0],
                                          kFlexSpeakers[1][1],
                                          kFlexSpeakers[2][0],
                                          kFlexSpeakers[2][1],
                                          kFlexSpeakers[3][0],
                                          kFlexSpeakers[3][1],
                                          kFlexSpeakers[4][0],
                                          kFlexSpeakers[4][1],
                                          kFlexSpeakers[5][0],
                                          kFlexSpeakers[5][1],
                                          kFlexSpeakers[6][0],
                                          kFlexSpeakers[6][1],
                                          kFlexSpeakers[7][0],
                                          kEnvButtons[0][0],
                                          kEnvButtons[0][1],
                                          kEnvButtons[1][0],
                                          kEnvButtons[1][1],
                                          kEnvButtons[2][0],
                                          kEnvButtons[2][1],
                                          kEnvButtons[3][0],
                                          kEnvButtons[3][1],
                                          kEnvSizePictures[0],
                                          kEnvSizePictures[1],
                                          kEnvSizePictures[2],
                                          kRadioNormal,
                                          kRadioChecked,
                                          kEqSliderTrack,
                                          kEqSliderThumb,
                                          kSmallButtonNormal,
                                          kSmallButtonDown,
                                          kSmallButtonOver,
                                          kIconPlus,
                                          kIconMinus,
                                          kSliderTrack,
                                          kSliderActiveTrack,
                                          kMagicVoiceIcons[0][0],
                                          kMagicVoiceIcons[0][1],
                                          kMagicVoiceIcons[1][0],
                                          kMagicVoiceIcons[1][1],
                                          kMagicVoiceIcons[2][0],
                                          kMagicVoiceIcons[2][1],
                                          kMagicVoiceIcons[3][0],
                                          kMagicVoiceIcons[3][1],
                                          kSpkTestRoom,
                                          kSpkTestHeadphoneScene,
                                          kSpkTestHeadphoneTop,
                                          kSpkTestPlay[0],
                                          kSpkTestPlay[1],
                                          kSpkTestStop[0],
                                          kSpkTestStop[1],
                                          kSpkTestSpots[0][0],
                                          kSpkTestSpots[0][1],
                                          kSpkTestSpots[1][0],
                                          kSpkTestSpots[1][1],
                                          kSpkTestSpots[2][0],
                                          kSpkTestSpots[2][1],
                                          kSpkTestSpots[3][0],
                                          kSpkTestSpots[3][1],
                                          kSpkTestSpots[4][0],
                                          kSpkTestSpots[4][1],
                                          kSpkTestSpots[5][0],
                                          kSpkTestSpots[5][1],
                                          kSpkTestSpots[6][0],
                                          kSpkTestSpots[6][1],
                                          kSpkTestSpots[7][0],
                                          kSpkTestSpots[7][1],
                                          kSpkTestSpots[8][0],
                                          kSpkTestSpots[8][1],
                                          kSpkTestSpots[9][0],
                                          kSpkTestSpots[9][1],
                                          kAudioInputNoticePanel,
                                          kAudioInputNoticeIcon,
                                          kAudioInputNoticeOk[0],
                                          kAudioInputNoticeOk[1],
                                          kAudioInputNoticeOk[2],
                                          kDspListInformation,
                                          kStatusPanel,
                                          kStatusPanelMask,
                                          kStatusTitle,
                                          kStatusLogo,
                                          kVolumeStickFilled,
                                          kVolumeStickEmpty,
                                          kSmartVolumeLine,
                                          kConverterScreen,
                                          kWindowButtonNormal,
                                          kWindowButtonDown,
                                          kWindowButtonOver,
                                          kIconClose,
                                          kIconMinimize,
                                          kIconInfo,
                                          kIconInfoDown,
                                          kIconInfoOver,
                                          kArrowButtonNormal,
                                          kArrowButtonDown,
                                          kArrowButtonOver,
                                          kArrowDown,
                                          kArrowUp,
                                          kMixerButtons[0],
                                          kMixerButtons[1],
                                          kMixerButtons[2],
                                          kMixerButtons[3],
                                          kMixerButtons[4],
                                          kMixerButtons[5],
                                          kMixerButtons[6],
                                          kMixerButtons[7],
                                          kMixerSlider[0],
                                          kMixerSlider[1],
                                          kMixerSlider[2],
                                          kMixerSlider[3],
                                          kMixerSlider[4],
                                          kMixerSlider[5],
                                          kMixerSlider[6],
                                          kMixerSlider[7],
                                          kMixerSlider[8],
                                          kMixerSlider[9],
                                          kMixerSlider[10],
                                          kMixerSlider[11],
                                          kMixerSlider[12],
                                          kMixerSlider[13],
                                          kMixerPlaybackTab[0],
                                          kMixerPlaybackTab[1],
                                          kMixerPlaybackTab[2],
                                          kMixerRecordTab[0],
                                          kMixerRecordTab[1],
                                          kMixerRecordTab[2],
                                          kMixerAdvanceDialog};

}  // namespace pageskinfiles
