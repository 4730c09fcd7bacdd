// Registered window messages shared with other programs, and the text keys
// and image names several pages share.
#pragma once

#include <afx.h>

// Registered once at program start; the same number in every process of
// the desktop.
extern const UINT WM_LX_APP_MONITOR_MAIN_WND;   // show the main window
extern const UINT WM_QUORVEL_HIFI;              // act as the Hi-Fi mode button
extern const UINT WM_QUORVEL_HIFI_LED;          // Hi-Fi selection, to others
extern const UINT WM_QUORVEL_USB_DH;            // Dolby Headphone enable, to others
extern const UINT WM_QUORVEL_USB_DH_TO_UI;      // Dolby Headphone, from others
extern const UINT WM_KESTRO_TRAY_NOTIFICATION;  // the tray icon's callback

extern const CString g_strTipShift2xMode[2];
extern const CString g_strTipShift2xModeMovieCinema;
extern const CString g_strDolbyRoomKeys[3];
extern const CString g_strDolbyRoomImages[3];
extern const CString g_strDvsRoomKeys[2];
extern const CString g_strDvsRoomImages[2];
extern const CString g_strSurroundPairLabels[3];
extern const CString g_strHotKeySection;
extern const CString g_strMessageDlgTitle;
extern const CString g_strSpdifInLine;
extern const CString g_strHeadImagePrefix;
extern const CString g_strHeadImageSuffix;
extern const CString g_strEmptyPresetName;
extern const CString g_strEmptyPresetPath;
extern const CString g_strEmptyDspText;
