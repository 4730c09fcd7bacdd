// Resource ids of the control panel program.
#pragma once

#define IDR_MAINFRAME   130
#define IDC_CURSOR_HAND 5049
// The main window.
#define IDD_KESTROAUDIOCENTER_DIALOG 102
// The empty template of the karaoke dialogs; their controls are made at run time.
#define IDD_TIVEO_DIALOG        7451
#define IDD_TIVEO_EQ            3201
#define IDD_TIVEO_REVERB        3301
#define IDD_TIVEO_IMPORT_EXPORT 3500

// The status panel above the main window; its controls are made at run time.
#define IDD_STATUS_PANEL 150

// Notification-area menus: the plain one and the one with hot keys and
// master presets.
#define IDR_MENU_TRAY         484
#define IDR_MENU_TRAY_PRESETS 485

#define ID_APP_ABOUT           32771
#define ID_TRAY_EDIT_HOTKEY    32775
#define ID_TRAY_MASTER_PRESET1 32776
#define ID_TRAY_MASTER_PRESET6 32781
#define ID_TRAY_RESTORE        32887
#define ID_TRAY_EXIT           32888
