// What the record source's switch dialogs show: which switches get a row,
// how each is labelled, where its row stands, and how many rows there can be.
#pragma once

#include <afxwin.h>

#include <mmsystem.h>

namespace mixerproperty {

// The slots the dialogs have: switches of a line past these get no row.
inline constexpr int kMaxControlSlots = 5;
inline constexpr int kMaxUnitSlots = 10;

// The language table key of a known switch name (compared case-blind), or
// empty: the name is shown as it is.
CString GetSwitchLabelKey(const CString& name);

// A line control gets a row unless it is the volume, mute or multiplexer or
// its name says monitoring (the strip has its own button for that).
BOOL IsShownControl(DWORD dwControlType, const CString& name);
// An endpoint unit gets a row unless it is the monitoring unit.
BOOL IsShownUnit(const CString& name);

struct Row {
    RECT rcButton;
    RECT rcLabel;
};
// The nShown-th row (from 0) of shown switches.
Row GetRow(int nShown);

// A unit name from the endpoint library's ANSI buffer of cchBuffer bytes,
// which it need not terminate.
CString UnitNameFromAnsi(const char* buffer, size_t cchBuffer);

}  // namespace mixerproperty
