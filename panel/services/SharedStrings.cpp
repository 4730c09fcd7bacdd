// Registered window messages and shared text keys, created before the
// application object runs.
#include "SharedStrings.h"

const UINT WM_LX_APP_MONITOR_MAIN_WND = ::RegisterWindowMessageW(L"LX App Monitor Main Wnd");
const UINT WM_QUORVEL_HIFI = ::RegisterWindowMessageW(L"Quorvel HiFi Message");
const UINT WM_QUORVEL_HIFI_LED = ::RegisterWindowMessageW(L"Quorvel HiFi Led Message");
const UINT WM_QUORVEL_USB_DH = ::RegisterWindowMessageW(L"Quorvel USB DH Message");
const UINT WM_QUORVEL_USB_DH_TO_UI = ::RegisterWindowMessageW(L"Quorvel USB DH Message to ui");
const UINT WM_KESTRO_TRAY_NOTIFICATION = ::RegisterWindowMessageW(L"KestroAudioCenter tray notification");

const CString g_strTipShift2xMode[2] = {L"IDS_TIP_SHIFT_2x_Mode_Music", L"IDS_TIP_SHIFT_2x_Mode_Movie"};
const CString g_strTipShift2xModeMovieCinema = L"IDS_TIP_SHIFT_2x_Mode_Movie_Cinema";
const CString g_strDolbyRoomKeys[3] = {L"IDS_DSP_DH_ROOM_1", L"IDS_DSP_DH_ROOM_2", L"IDS_DSP_DH_ROOM_3"};
const CString g_strDolbyRoomImages[3] = {L"DH1.png", L"DH2.png", L"DH3.png"};
const CString g_strDvsRoomKeys[2] = {L"IDS_DSP_DVS_ROOM_1", L"IDS_DSP_DVS_ROOM_2"};
const CString g_strDvsRoomImages[2] = {L"DVS_1.png", L"DVS_2.png"};
const CString g_strSurroundPairLabels[3] = {L"", L"Ls/Rs", L"Lb/Rb"};
const CString g_strHotKeySection = L"Tiveo_HotKey";
const CString g_strMessageDlgTitle = L"LX_MessageDlg_Wnd_Title";
const CString g_strSpdifInLine = L"SPDIF In";
const CString g_strHeadImagePrefix = L"Head_";
const CString g_strHeadImageSuffix = L".png";
const CString g_strEmptyPresetName;
const CString g_strEmptyPresetPath;
const CString g_strEmptyDspText;
