// Resource ids of the skinned toolkit's own dialogs (panel/ui/res/Toolkit.rc).
#pragma once

// The skinned message box.
#define IDD_MESSAGE_DLG 7450
// The popup list and its list box.
#define IDD_POPUP_LIST 7500
#define IDC_POPUP_LIST 7501
