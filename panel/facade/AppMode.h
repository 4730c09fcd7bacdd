// The application modes: their numbers and names, the current mode as the
// settings INI keeps it, and the Hi-Fi toggle of the command line.
#pragma once

#include <afxwin.h>

// Modes 0-3; -1 is none, the user's own settings.
enum { APP_MODE_NONE = -1, APP_MODE_MOVIE = 0, APP_MODE_MUSIC = 1, APP_MODE_GAME = 2, APP_MODE_HIFI = 3 };

// "MOVIE", "MUSIC", "GAME", "Hi-Fi"; empty for any other index.
CString GetAppModeName(int mode);
// [CUSTOMER] APP_MODE of the settings INI.
void WriteAppModeSetting(int mode);
// FALSE when APP_MODE is missing, which means no mode.
BOOL ReadAppModeSetting(int* pMode);
// The file the user's own settings are kept in while a mode is current.
CString GetUserParamsPath();
// "HiFiMode" on the command line: Hi-Fi on from the user's settings (saved
// first), or off back to them.
void ToggleHiFiModeFromCommandLine();
