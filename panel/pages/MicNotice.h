// Whether the microphone notice is shown (the settings INI's [KARAOKE]
// SHOW_MIC_NOTICE), small INI number helpers, and the card's headset hook
// switch through the driver's low-latency channel.
#pragma once

#include <afxwin.h>

// TRUE unless the user asked not to be reminded again (a stored 0).
BOOL GetShowMicNotice();
void SetShowMicNotice(int nValue);

// TRUE and the value's decimal reading when the key (or the default) gave
// characters; FALSE otherwise.
BOOL ReadIniInt(CString strSection, CString strKey, CString strDefault, CString strFile, int* pValue);
// Writes "%d" through the settings writer.
BOOL WriteIniInt(CString strSection, CString strKey, CString strFile, int nValue);

// Reads (bSet FALSE: *pValue 1 when the switch is on, else 0) or sets the
// hook switch. FALSE, *pValue untouched, without the low-latency channel;
// FALSE and 0 for a get the driver refuses.
BOOL AccessHookSwitch(BOOL bSet, int* pValue);
