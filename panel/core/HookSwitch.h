// The karaoke hook switch, kept by the driver and reached over the
// low-latency channel.
#pragma once

#include <afx.h>

// Reads (bSet FALSE: *pValue becomes 1 when on, else 0) or writes *pValue;
// TRUE when the driver answered the command.
BOOL AccessHookSwitch(BOOL bSet, int* pValue);
