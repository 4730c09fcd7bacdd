// The card's mixers as the system's WinMM mixer functions present them,
// made from the card's topology filters the way the system translates
// kernel streaming to mixers: destinations from the output bridge pins,
// sources from the input pins that reach them, controls from the volume,
// mute, AGC (on/off), loudness and multiplexer nodes on each path, values
// through the audio properties of those nodes. Only the card's mixers are
// listed (none without a card host); the system's own mixers are never
// reached through these functions.
#pragma once

#include <windows.h>
#include <mmsystem.h>

namespace win {

UINT mixerGetNumDevs();
MMRESULT mixerGetDevCapsA(UINT_PTR uMxId, LPMIXERCAPSA pmxcaps, UINT cbmxcaps);
// CALLBACK_WINDOW owners get MM_MIXM_CONTROL_CHANGE when any opener of the
// same mixer in this process changes a control, and within a few tenths of
// a second when another client of the driver changes one.
MMRESULT mixerOpen(LPHMIXER phmx, UINT uMxId, DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen);
MMRESULT mixerClose(HMIXER hmx);
MMRESULT mixerGetLineInfoA(HMIXEROBJ hmxobj, LPMIXERLINEA pmxl, DWORD fdwInfo);
MMRESULT mixerGetLineControlsA(HMIXEROBJ hmxobj, LPMIXERLINECONTROLSA pmxlc, DWORD fdwControls);
MMRESULT mixerGetControlDetailsA(HMIXEROBJ hmxobj, LPMIXERCONTROLDETAILS pmxcd, DWORD fdwDetails);
MMRESULT mixerSetControlDetails(HMIXEROBJ hmxobj, LPMIXERCONTROLDETAILS pmxcd, DWORD fdwDetails);

// The passes the watcher of other clients' changes has finished: a change
// made before a pass began is told once that pass is done.
ULONG MixerWatchPassesForTest();

}  // namespace win
